#include <flatfile_readers.h>

#include <logging.h>
#include <util/fs_helpers.h>
#include <util/sqlite_open_files.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

struct FlatFileReaders::Descriptor {
    const int fd;
    const FileIdentity identity;
    const fs::path path;
    /** Set for a stream the test seam handed out, which owns fd. */
    std::FILE* const stream{nullptr};

    Descriptor(int descriptor, const FileIdentity& file, fs::path name) : fd{descriptor}, identity{file}, path{std::move(name)} {}
    explicit Descriptor(std::FILE* file) : fd{::fileno(file)}, stream{file} {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // A wallet may have been opened at this file since; its locks must outlive this close.
    ~Descriptor() { stream ? CloseKeepingSQLiteLocks(stream) : CloseKeepingSQLiteLocks(fd); }
};

FlatFileReaders::FlatFileReaders(const FlatFileSeq& seq, size_t capacity) : m_seq{seq}, m_capacity{capacity} {}

FlatFileReaders::~FlatFileReaders() = default;

FlatFileReaders::File FlatFileReaders::Open(int file_number)
{
    File file;
    if (file_number < 0) return file;
    if (FlatFileSeq::HasOpenedFileFilter()) {
        // The filter is handed every stream opened: each reader then takes a stream of its own.
        if (std::FILE* stream{m_seq.Open(FlatFilePos{file_number, 0}, /*read_only=*/true)}) file.m_descriptor = std::make_shared<const Descriptor>(stream);
        return file;
    }
    const auto find{[&] { return std::find_if(m_kept.begin(), m_kept.end(), [&](const Kept& k) { return k.file_number == file_number; }); }};
    std::shared_ptr<const Descriptor> kept;
    uint64_t forgotten;
    {
        std::lock_guard lock{m_mutex};
        if (const auto it{find()}; it != m_kept.end()) {
            std::rotate(m_kept.begin(), it, it + 1);
            kept = m_kept.front().descriptor;
        }
        forgotten = m_forgotten;
    }
    if (kept) {
        // The name is judged at every open, as the file helper would judge it: a file removed or
        // replaced since, a name swapped for a link elsewhere, or a file a wallet loaded since holds,
        // is let go and the name opened anew (and refused in the helper's words).
        struct stat st{};
        if (::stat(kept->path.c_str(), &st) == 0 && FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == kept->identity &&
            !IsOpenSQLiteFile(kept->identity)) {
            file.m_descriptor = std::move(kept);
            return file;
        }
        std::shared_ptr<const Descriptor> dropped;
        std::lock_guard lock{m_mutex};
        if (const auto it{find()}; it != m_kept.end() && it->descriptor == kept) {
            dropped = std::move(it->descriptor);
            m_kept.erase(it);
        }
        forgotten = m_forgotten;
    }
    const fs::path path{kept ? kept->path : m_seq.FileName(FlatFilePos{file_number, 0})};
    kept.reset();
    // Operators move old files to other disks and leave a link in their place: a final link is followed.
    const auto opened{OpenDescriptorForReading(path, Readable::RegularFile, FinalLink::Follow)};
    if (!opened || *opened == -1) {
        if (!opened) {
            LogError("Unable to open file %s: %s", fs::PathToUtf8String(path), util::ErrorString(opened).original);
        } else {
            LogError("Unable to open file %s", fs::PathToUtf8String(path));
        }
        return file;
    }
    struct stat st{};
    const bool stated{::fstat(*opened, &st) == 0};
    file.m_descriptor = std::make_shared<const Descriptor>(*opened, FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}, path);
    std::shared_ptr<const Descriptor> evicted;
    std::lock_guard lock{m_mutex};
    // Removed or replaced since the open began: this reader may end on it, no later one.
    if (!stated || m_forgotten != forgotten || m_capacity == 0) return file;
    // Another reader opened it meanwhile: one descriptor per file is kept.
    if (const auto it{find()}; it != m_kept.end()) {
        // Its own descriptor closes once the lock is let go: no close under the table's lock.
        evicted = std::exchange(file.m_descriptor, it->descriptor);
        return file;
    }
    if (m_kept.size() == m_capacity) {
        evicted = std::move(m_kept.back().descriptor);
        m_kept.pop_back();
    }
    m_kept.insert(m_kept.begin(), Kept{file_number, file.m_descriptor});
    return file;
}

FlatFileReaders::ReadResult FlatFileReaders::File::Read(uint64_t offset, std::span<std::byte> dst) const
{
    if (!m_descriptor) return ReadResult::Failed;
    size_t done{0};
    while (done < dst.size()) {
        const ssize_t got{::pread(m_descriptor->fd, dst.data() + done, dst.size() - done, static_cast<off_t>(offset + done))};
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got == 0) {
            return ReadResult::EndOfFile;
        } else if (errno != EINTR) {
            return ReadResult::Failed;
        }
    }
    return ReadResult::Done;
}

void FlatFileReaders::Forget(int file_number)
{
    std::shared_ptr<const Descriptor> dropped;
    std::lock_guard lock{m_mutex};
    ++m_forgotten;
    const auto it{std::find_if(m_kept.begin(), m_kept.end(), [&](const Kept& k) { return k.file_number == file_number; })};
    if (it == m_kept.end()) return;
    dropped = std::move(it->descriptor);
    m_kept.erase(it);
}

void FlatFileReaders::ForgetAll()
{
    std::vector<Kept> dropped;
    std::lock_guard lock{m_mutex};
    ++m_forgotten;
    dropped.swap(m_kept);
}

size_t FlatFileReaders::KeptCount() const
{
    std::lock_guard lock{m_mutex};
    return m_kept.size();
}
