// Bare LevelDB opened with the wrapper's own options: the yardstick the database benchmarks
// compare the wrapper and the stores built on it against. One thread per handle.
#ifndef ZELTAR_BENCH_RAW_LEVELDB_H
#define ZELTAR_BENCH_RAW_LEVELDB_H

#include <dbwrapper.h>
#include <util/fs.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>

#include <cstddef>
#include <memory>
#include <stdexcept>

// Owns the database handle and the helper objects its options point to. Copying is deleted because
// two owners would free the same pointers.
class RawDB
{
public:
    RawDB(const fs::path& path, size_t cache_bytes) : m_options{GetLevelDBOptions(cache_bytes)}
    {
        leveldb::DB* db{nullptr};
        if (!leveldb::DB::Open(m_options, fs::PathToUtf8String(path), &db).ok()) throw std::runtime_error{"open failed"};
        m_db.reset(db);
        m_read_options.verify_checksums = true;
        m_iterator_options.verify_checksums = true;
        // A scan leaves the block cache alone, so it does not push out blocks that point reads
        // rely on.
        m_iterator_options.fill_cache = false;
    }
    ~RawDB()
    {
        // The database must close first: it still uses the filter policy, log and cache, which
        // LevelDB leaves to the caller to free.
        m_db.reset();
        delete m_options.filter_policy;
        delete m_options.info_log;
        delete m_options.block_cache;
    }
    RawDB(const RawDB&) = delete;
    RawDB& operator=(const RawDB&) = delete;

    leveldb::DB& db() { return *m_db; }
    // Null for both ends means the entire key range.
    void Compact() { m_db->CompactRange(nullptr, nullptr); }
    const leveldb::ReadOptions& read_options() const { return m_read_options; }
    const leveldb::ReadOptions& iterator_options() const { return m_iterator_options; }

private:
    leveldb::Options m_options;
    leveldb::ReadOptions m_read_options;
    leveldb::ReadOptions m_iterator_options;
    std::unique_ptr<leveldb::DB> m_db;
};

#endif // ZELTAR_BENCH_RAW_LEVELDB_H
