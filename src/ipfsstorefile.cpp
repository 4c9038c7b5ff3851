#include <ipfsstorefile.h>

#include <logging.h>
#include <random.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t FILE_VERSION{1};
// Each attempt draws a fresh 16-bit suffix; names taken by leftovers of earlier crashes are skipped.
constexpr int MAX_TEMPORARY_NAME_ATTEMPTS{64};

std::span<const std::byte> AsBytes(const std::string& text) { return std::as_bytes(std::span{text.data(), text.size()}); }

} // namespace

IPFSStoreFile::IPFSStoreFile(fs::path path, std::string magic, std::string log_tag, bool check_magic_first)
    : m_path{std::move(path)}, m_magic{std::move(magic)}, m_log_tag{std::move(log_tag)}, m_check_magic_first{check_magic_first}
{
}

void IPFSStoreFile::SetOwnerOnlyPerms(const fs::path& path) const
{
    std::error_code error;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    if (error) LogInfo("%s could not set 0600 on %s: %s", m_log_tag, fs::PathToUtf8String(path), error.message());
}

IPFSStoreFile::LoadResult IPFSStoreFile::Load(const RecordReader& read_records)
{
    const std::string path_text{fs::PathToUtf8String(m_path)};
    // From here on only a complete, checked read clears the mark.
    m_keep_unreadable = true;
    const int fd{::open(m_path.c_str(), O_RDONLY | O_CLOEXEC)};
    std::FILE* const stream{fd == -1 ? nullptr : ::fdopen(fd, "rb")};
    if (stream == nullptr) {
        const int error{errno};
        if (fd != -1) ::close(fd);
        if (error == ENOENT) {
            m_keep_unreadable = false;
            return LoadResult::Absent;
        }
        // Anything else (a permission, a loop, an I/O error) may hide a good file: keep it.
        LogInfo("%s load error: %s", m_log_tag, tinyformat::FormatToString("cannot open %s: %s", path_text, FormatSystemError(error)));
        return LoadResult::Unreadable;
    }
    AutoFile file{stream};
    try {
        HashVerifier<AutoFile> verifier{file};
        std::array<char, 4> magic;
        uint32_t version{0};
        verifier >> magic;
        if (!m_check_magic_first) verifier >> version;
        if (std::string_view{magic.data(), magic.size()} != m_magic) {
            LogInfo("%s bad magic in %s", m_log_tag, path_text);
            return LoadResult::Unreadable;
        }
        if (m_check_magic_first) verifier >> version;
        if (version != FILE_VERSION) {
            LogInfo("%s unknown version %u in %s", m_log_tag, version, path_text);
            return LoadResult::Unreadable;
        }
        uint32_t count{0};
        verifier >> count;
        read_records(verifier, count);
        uint256 checksum;
        file >> checksum;
        if (checksum != verifier.GetHash()) {
            LogInfo("%s checksum mismatch in %s", m_log_tag, path_text);
            return LoadResult::Unreadable;
        }
    } catch (const std::exception& e) {
        LogInfo("%s load error: %s", m_log_tag, e.what());
        return LoadResult::Unreadable;
    }
    m_keep_unreadable = false;
    return LoadResult::Loaded;
}

bool IPFSStoreFile::KeepUnreadableFile()
{
    fs::path kept{m_path};
    kept += ".bad";
    std::error_code error;
    for (int n = 1; fs::exists(fs::symlink_status(kept, error)); ++n) {
        kept = m_path;
        kept += tinyformat::FormatToString(".bad.%d", n);
    }
    if (::rename(m_path.c_str(), kept.c_str()) != 0) {
        // Gone since the load: nothing left to keep.
        if (errno == ENOENT) return true;
        LogInfo("%s cannot keep unreadable %s: %s", m_log_tag, fs::PathToUtf8String(m_path), FormatSystemError(errno));
        return false;
    }
    LogInfo("%s kept unreadable %s as %s", m_log_tag, fs::PathToUtf8String(m_path), fs::PathToUtf8String(kept));
    return true;
}

bool IPFSStoreFile::Save(uint32_t count, const RecordWriter& write_records)
{
    // Exclusive creation with mode 0600: a file already at the drawn name is neither truncated nor
    // used, and key material is never readable by others, whatever the umask.
    fs::path temp_path;
    int fd{-1};
    FastRandomContext rng;
    for (int attempt = 0; attempt < MAX_TEMPORARY_NAME_ATTEMPTS && fd == -1; ++attempt) {
        temp_path = m_path;
        temp_path += tinyformat::FormatToString(".%04x", rng.Bits(16));
        fd = ::open(temp_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd == -1 && errno != EEXIST) break;
    }
    std::FILE* stream{fd == -1 ? nullptr : ::fdopen(fd, "wb")};
    if (stream == nullptr) {
        if (fd != -1) {
            ::close(fd);
            ::unlink(temp_path.c_str());
        }
        LogInfo("%s cannot open %s for write", m_log_tag, fs::PathToUtf8String(temp_path));
        return false;
    }
    (void)::fchmod(fd, S_IRUSR | S_IWUSR);
    AutoFile file{stream};
    auto discard = [&] {
        file.Close();
        ::unlink(temp_path.c_str());
        return false;
    };
    try {
        HashingWriter<AutoFile> writer{file};
        writer.write(AsBytes(m_magic));
        writer << FILE_VERSION << count;
        write_records(writer);
        file << writer.GetHash();
    } catch (const std::exception& e) {
        LogInfo("%s serialise error: %s", m_log_tag, e.what());
        return discard();
    }
    if (!file.Commit()) return discard();
    SyncDone(SyncStep::TemporaryFileCommitted, temp_path);
    if (file.Close() != 0) {
        ::unlink(temp_path.c_str());
        return false;
    }
    SetOwnerOnlyPerms(temp_path);
    if (m_keep_unreadable) {
        if (!KeepUnreadableFile()) {
            ::unlink(temp_path.c_str());
            return false;
        }
        m_keep_unreadable = false;
    }
    if (!RenameReplacing(temp_path, m_path)) {
        ::unlink(temp_path.c_str());
        return false;
    }
    CommitDirectory(m_path.parent_path());
    SyncDone(SyncStep::DirectoryCommitted, m_path.parent_path());
    SetOwnerOnlyPerms(m_path);
    return true;
}
