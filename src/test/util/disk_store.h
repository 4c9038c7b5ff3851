// A store on a temporary on-disk database that can be closed to read, through plain LevelDB,
// what it really wrote. Works for any store constructed as (path, cache size, memory-only).
// Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_DISK_STORE_H
#define ZELTAR_TEST_UTIL_DISK_STORE_H

#include <test/util/file_helpers.h>
#include <test/util/raw_leveldb.h>
#include <util/fs.h>

#include <map>
#include <memory>
#include <string>

template <typename Store>
class DiskStore
{
public:
    explicit DiskStore(const std::string& name) : m_path{m_dir.path() / name} { Reopen(); }

    Store& db() { return *m_db; }
    const fs::path& path() const { return m_path; }
    void Close() { m_db.reset(); }
    void Reopen() { m_db = std::make_unique<Store>(m_path, 1 << 20, false); }

    /** Every entry as stored, read with a raw iterator while the store is closed. */
    std::map<std::string, std::string> Raw()
    {
        Close();
        std::map<std::string, std::string> entries{RawEntries(m_path)};
        Reopen();
        return entries;
    }

private:
    TempDir m_dir;
    fs::path m_path;
    std::unique_ptr<Store> m_db;
};

#endif // ZELTAR_TEST_UTIL_DISK_STORE_H
