#include <util/sqlite_open_files.h>

#include <tinyformat.h>

#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
using FileKey = std::pair<uint64_t, uint64_t>;

FileKey KeyOf(const FileIdentity& identity) { return {identity.device, identity.inode}; }

/** A descriptor opened outside SQLite on a file in the table, closed with its database. */
struct KeptDescriptor {
    std::FILE* file;
    int fd;
};

std::mutex g_open_files_mutex;
// Data file identity -> the name SQLite opened it under, for the journals named after it.
std::map<FileKey, fs::path> g_open_files;
std::multimap<FileKey, KeptDescriptor> g_kept_descriptors;
// File identity -> the descriptor holding the flock handed over for it.
std::map<FileKey, int> g_handed_over_locks;

int CloseKept(const KeptDescriptor& kept)
{
    return kept.file ? std::fclose(kept.file) : ::close(kept.fd);
}

/** The data file whose entry covers key (its own or its journal's). Under g_open_files_mutex. */
const FileKey* EntryCovering(const FileKey& key)
{
    if (const auto it{g_open_files.find(key)}; it != g_open_files.end()) return &it->first;
    // SQLite keeps the journal of an exclusive connection open between transactions; any name
    // of it (a hard link too) is recognised by what is at the journal's name right now.
    for (const auto& [data_key, data_file] : g_open_files) {
        for (const std::string_view suffix : {"-journal", "-wal", "-shm"}) {
            struct stat st{};
            const std::string name{data_file.native() + std::string{suffix}};
            if (::lstat(name.c_str(), &st) == 0 && FileKey{st.st_dev, st.st_ino} == key) return &data_key;
        }
    }
    return nullptr;
}

std::optional<FileKey> KeyAtPath(const fs::path& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileKey{st.st_dev, st.st_ino};
}

int CloseOrKeep(const KeptDescriptor& kept)
{
    struct stat st{};
    std::lock_guard lock{g_open_files_mutex};
    if (::fstat(kept.file ? ::fileno(kept.file) : kept.fd, &st) == 0) {
        if (const FileKey* entry{EntryCovering({st.st_dev, st.st_ino})}) {
            g_kept_descriptors.emplace(*entry, kept);
            return 0;
        }
    }
    return CloseKept(kept);
}
} // namespace

bool RegisterOpenSQLiteFile(const FileIdentity& identity, const fs::path& data_file)
{
    std::lock_guard lock{g_open_files_mutex};
    return g_open_files.emplace(KeyOf(identity), data_file).second;
}

void UnregisterOpenSQLiteFile(const FileIdentity& identity)
{
    const FileKey key{KeyOf(identity)};
    std::lock_guard lock{g_open_files_mutex};
    g_open_files.erase(key);
    const auto [first, last]{g_kept_descriptors.equal_range(key)};
    for (auto it{first}; it != last; ++it) CloseKept(it->second);
    g_kept_descriptors.erase(first, last);
}

bool IsOpenSQLiteFile(const FileIdentity& identity)
{
    std::lock_guard lock{g_open_files_mutex};
    return EntryCovering(KeyOf(identity)) != nullptr;
}

bool IsOpenSQLiteDataFile(const fs::path& path)
{
    const std::optional<FileKey> key{KeyAtPath(path)};
    if (!key) return false;
    std::lock_guard lock{g_open_files_mutex};
    return g_open_files.contains(*key);
}

bool IsOpenSQLiteFile(const fs::path& path)
{
    const std::optional<FileKey> key{KeyAtPath(path)};
    if (!key) return false;
    std::lock_guard lock{g_open_files_mutex};
    return EntryCovering(*key) != nullptr;
}

bilingual_str OpenSQLiteFileReason(const fs::path& path)
{
    return UntranslatedText(tinyformat::FormatToString("'%s' is the database of a loaded wallet", fs::PathToEscapedText(path)));
}

int CloseKeepingSQLiteLocks(int fd)
{
    return fd >= 0 ? CloseOrKeep({nullptr, fd}) : 0;
}

int CloseKeepingSQLiteLocks(std::FILE* file)
{
    return file ? CloseOrKeep({file, -1}) : 0;
}

HandedOverLock::HandedOverLock(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    // A duplicate shares the open file description, and with it the flock.
    const int shared{::fcntl(fd, F_DUPFD_CLOEXEC, 0)};
    if (shared == -1) return;
    const FileIdentity identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    {
        std::lock_guard lock{g_open_files_mutex};
        if (g_handed_over_locks.emplace(KeyOf(identity), shared).second) {
            m_identity = identity;
            m_fd = shared;
            return;
        }
    }
    ::close(shared);
}

HandedOverLock::~HandedOverLock() { Release(); }

HandedOverLock::HandedOverLock(HandedOverLock&& other) noexcept : m_identity{other.m_identity}, m_fd{other.m_fd}
{
    other.m_identity.reset();
    other.m_fd = -1;
}

HandedOverLock& HandedOverLock::operator=(HandedOverLock&& other) noexcept
{
    if (this != &other) {
        Release();
        m_identity = other.m_identity;
        m_fd = other.m_fd;
        other.m_identity.reset();
        other.m_fd = -1;
    }
    return *this;
}

void HandedOverLock::Release() noexcept
{
    if (!m_identity) return;
    bool still_ours{false};
    {
        std::lock_guard lock{g_open_files_mutex};
        const auto it{g_handed_over_locks.find(KeyOf(*m_identity))};
        if (it != g_handed_over_locks.end() && it->second == m_fd) {
            g_handed_over_locks.erase(it);
            still_ours = true;
        }
    }
    if (still_ours) CloseKeepingSQLiteLocks(m_fd);
    m_identity.reset();
    m_fd = -1;
}

int TakeHandedOverLock(const FileIdentity& identity)
{
    std::lock_guard lock{g_open_files_mutex};
    const auto it{g_handed_over_locks.find(KeyOf(identity))};
    if (it == g_handed_over_locks.end()) return -1;
    const int fd{it->second};
    g_handed_over_locks.erase(it);
    return fd;
}
