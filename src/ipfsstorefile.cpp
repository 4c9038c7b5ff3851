/*
 * Reads and writes one checksummed file of records, leaving the records themselves to callbacks of
 * the store. Load and Save pass the same fields in the same order through a hashing stream, so a
 * change to one needs the same change in the other. They share m_load_failure: Load clears or sets
 * it, and Save refuses to write while it is set. A save fills a temporary file, syncs and closes
 * it, and only then puts it in place of the old one.
 */
#include <ipfsstorefile.h>

#include <logging.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>

#include <algorithm>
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

// The type is part of the format: it is serialised as four bytes, and another width would shift
// the count and all that follows.
constexpr uint32_t FILE_VERSION{1};

// Lets the magic be written as bare characters; streaming the string with << would put a length in
// front, which Load does not expect. The span borrows the text.
std::span<const std::byte> AsBytes(const std::string& text) { return std::as_bytes(std::span{text.data(), text.size()}); }

} // namespace

IPFSStoreFile::IPFSStoreFile(fs::path path, std::string magic, std::string log_tag, bool check_magic_first)
    : m_path{std::move(path)}, m_magic{std::move(magic)}, m_log_tag{std::move(log_tag)}, m_check_magic_first{check_magic_first}
{
}

void IPFSStoreFile::SetOwnerOnlyPerms(const fs::path& path) const
{
    std::error_code error;
    // The error_code overload does not throw, so a refused change costs a log line and the save
    // still counts as done.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    if (error) LogInfo("%s could not set 0600 on %s: %s", m_log_tag, fs::PathToUtf8String(path), error.message());
}

IPFSStoreFile::LoadResult IPFSStoreFile::Unreadable(std::string reason)
{
    // Logged first, because the next line moves the text away.
    LogInfo("%s %s", m_log_tag, reason);
    m_load_failure = std::move(reason);
    return LoadResult::Unreadable;
}

IPFSStoreFile::LoadResult IPFSStoreFile::Load(const RecordReader& read_records)
{
    const std::string path_text{fs::PathToUtf8String(m_path)};
    // A new load starts afresh: if it succeeds or finds no file, saving is allowed again.
    m_load_failure.reset();
    // A FIFO, device or link there is refused, never waited on or followed.
    const auto opened{OpenForReading(m_path, Readable::RegularFile, FinalLink::Refuse)};
    // Three outcomes are told apart: an error, success with a null stream for a missing file, and
    // success with an open one. Only the missing file leaves later saves possible without a
    // successful read.
    if (opened && *opened == nullptr) return LoadResult::Absent;
    if (!opened) {
        // Anything else (a permission, a link, an I/O error) may hide a good file: keep it.
        return Unreadable("load error: " + tinyformat::FormatToString("cannot open %s: %s", path_text, opened.error().original));
    }
    AutoFile file{*opened};
    try {
        HashVerifier<AutoFile> verifier{file};
        std::array<char, 4> magic;
        uint32_t version{0};
        verifier >> magic;
        // With the flag unset, a file of just 4 bytes fails at this read and ends as a load error,
        // whatever its magic says.
        if (!m_check_magic_first) verifier >> version;
        if (std::string_view{magic.data(), magic.size()} != m_magic) return Unreadable("bad magic in " + path_text);
        if (m_check_magic_first) verifier >> version;
        if (version != FILE_VERSION) return Unreadable(tinyformat::FormatToString("unknown version %u in %s", version, path_text));
        uint32_t count{0};
        verifier >> count;
        // Count and records are not yet verified at this point. The callback must consume exactly
        // the records written, or the checksum below is read from the wrong place.
        read_records(verifier, count);
        uint256 checksum;
        // Read from the file rather than through the verifier, since the checksum does not cover
        // itself.
        file >> checksum;
        if (checksum != verifier.GetHash()) return Unreadable("checksum mismatch in " + path_text);
    } catch (const std::exception& e) {
        // A file cut short ends here because AutoFile throws when it runs out of data; so does
        // anything the callback throws.
        return Unreadable(std::string{"load error: "} + e.what());
    }
    return LoadResult::Loaded;
}

bilingual_str IPFSStoreFile::UnreadableFileError(const std::string& store_name) const
{
    fs::path aside{m_path};
    // The += operator appends to the name without a separator, giving
    // "ipfs_pintracker.dat.damaged" in the same directory.
    aside += ".damaged";
    return tinyformat::FormatBilingual("The %s file %s failed its checks (%s) and was left as it is. To start with an empty %s, move the file "
                                       "aside (for example to %s) and start again; keep the moved file, what it holds cannot be made again.",
                                       store_name, fs::QuotedPath(m_path), m_load_failure.value_or("unknown"), store_name, fs::QuotedPath(aside));
}

void IPFSStoreFile::RemoveStaleTemporaryFiles() const
{
    const std::string prefix{fs::PathToUtf8String(m_path.filename()) + "."};
    const auto is_temporary_name{[&](const std::string& name) {
        // For "ipfs_pintracker.dat" the prefix has 20 characters, so a match has 24: a name ending
        // in ".0a3f" fits, while ".0A3F" and ".damaged" do not.
        if (name.size() != prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) return false;
        return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }};
    std::error_code error;
    // Both the constructor and increment report through error instead of throwing; a directory
    // that cannot be read just ends the loop.
    for (fs::directory_iterator it{m_path.parent_path(), error}, end; !error && it != end; it.increment(error)) {
        const fs::path found{it->path()};
        if (!is_temporary_name(fs::PathToUtf8String(found.filename()))) continue;
        // Only a regular file: a FIFO, link or directory of that name is no leftover of ours.
        if (auto removed{RemoveRegularFile(found)}; removed) {
            LogInfo("%s removed stale temporary file %s", m_log_tag, fs::PathToUtf8String(found));
        } else {
            LogInfo("%s cannot remove stale temporary file %s: %s", m_log_tag, fs::PathToUtf8String(found), removed.error().original);
        }
    }
    // The leading :: picks the free function; without it the name would resolve to this member,
    // which takes no argument.
    if (const int removed{::RemoveStaleTemporaryFiles(m_path)}; removed > 0) {
        LogInfo("%s removed %d stale temporary files of %s", m_log_tag, removed, fs::PathToUtf8String(m_path));
    }
}

util::Result<void> IPFSStoreFile::Save(uint32_t count, const RecordWriter& write_records)
{
    const auto failed{[](std::string reason) { return util::Error{UntranslatedText(std::move(reason))}; }};
    if (m_load_failure) {
        LogInfo("%s not writing %s: it failed its checks when it was loaded", m_log_tag, fs::PathToUtf8String(m_path));
        return failed("it failed its checks when it was loaded");
    }
    // Exclusive creation with mode 0600: a file already at the drawn name is neither truncated nor
    // used, and key material is never readable by others, whatever the umask.
    auto temp{CreateTemporaryFile(m_path, OWNER_ONLY_FILE_PERMS)};
    std::FILE* stream{temp ? temp->TakeStream() : nullptr};
    if (stream == nullptr) {
        // When temp is set the file was created but gave no stream, so the reason is in errno,
        // which must be read before another call changes it.
        const std::string reason{temp ? FormatSystemError(errno) : temp.error().original};
        LogInfo("%s cannot open a temporary file for %s: %s", m_log_tag, fs::PathToUtf8String(m_path), reason);
        return failed(reason);
    }
    const fs::path temp_path{temp->Path()};
    (void)::fchmod(::fileno(stream), S_IRUSR | S_IWUSR);
    AutoFile file{stream};
    auto discard = [&](std::string reason) -> util::Result<void> {
        file.Close();
        return failed(std::move(reason));
    };
    try {
        HashingWriter<AutoFile> writer{file};
        writer.write(AsBytes(m_magic));
        // The count is not compared with what write_records writes; the caller has to make them
        // agree.
        writer << FILE_VERSION << count;
        write_records(writer);
        // Goes to the file directly, matching how Load reads it.
        file << writer.GetHash();
    } catch (const std::exception& e) {
        LogInfo("%s serialise error: %s", m_log_tag, e.what());
        return discard(e.what());
    }
    // The contents must be on disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (!file.Commit()) return discard("the temporary file could not be synced");
    SyncDone(SyncStep::TemporaryFileCommitted, temp_path);
    // Until Place succeeds the old file is untouched, so a failure up to here loses only the new
    // contents.
    if (file.Close() != 0) return failed("the temporary file could not be closed");
    if (auto placed{temp->Place()}; !placed) {
        LogInfo("%s cannot replace %s: %s", m_log_tag, fs::PathToUtf8String(m_path), placed.error().original);
        return placed;
    }
    SyncDone(SyncStep::DirectoryCommitted, m_path.parent_path());
    SetOwnerOnlyPerms(m_path);
    return {};
}
