/*
 * Names, opens, grows and flushes the numbered files of one directory. Allocate and Flush get
 * their handles from Open, so file creation, link following and the opened-file filter apply to
 * them as well, and both close the handle before returning. A sequence keeps no file open between
 * calls; the filter is shared by all sequences in the process.
 */
#include <flatfile.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

std::string FlatFilePos::ToString() const
{
    return tinyformat::FormatToString("FlatFilePos(nFile=%i, nPos=%i)", nFile, nPos);
}

FlatFileSeq::FlatFileSeq(fs::path dir, const char* prefix, size_t chunk_size, DiskSpaceCheck disk_space_check)
    : m_dir{std::move(dir)}, m_prefix{prefix}, m_chunk_size{chunk_size},
      m_disk_space_check{disk_space_check ? std::move(disk_space_check) : DiskSpaceCheck{[](const fs::path& d, uint64_t n) { return HasEnoughDiskSpace(d, n); }}}
{
    // Allocate divides by the chunk size.
    if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
}

fs::path FlatFileSeq::FileName(const FlatFilePos& pos) const
{
    // With prefix "blk", file 7 becomes "blk00007.dat"; numbers above 99999 simply make the name
    // longer.
    return m_dir / fs::PathFromUtf8String(tinyformat::FormatToString("%s%05u.dat", m_prefix, pos.nFile));
}

namespace {
std::mutex g_opened_file_filter_mutex;
FlatFileSeq::OpenedFileFilter g_opened_file_filter;
// Read without the mutex at every kept-descriptor read.
std::atomic<bool> g_opened_file_filter_set{false};
} // namespace

bool FlatFileSeq::HasOpenedFileFilter()
{
    // Relaxed order is enough because the flag only says whether a filter is set; Open fetches the
    // filter itself under the mutex.
    return g_opened_file_filter_set.load(std::memory_order_relaxed);
}

void FlatFileSeq::SetOpenedFileFilter(OpenedFileFilter filter)
{
    std::lock_guard lock{g_opened_file_filter_mutex};
    // The flag is taken before the move, after which filter no longer reliably tells whether it
    // held anything.
    g_opened_file_filter_set = bool{filter};
    g_opened_file_filter = std::move(filter);
}

FILE* FlatFileSeq::Open(const FlatFilePos& pos, bool read_only) const
{
    if (pos.IsNull()) return nullptr;
    const fs::path path{FileName(pos)};
    fs::create_directories(path.parent_path());
    // Operators move old files to other disks and leave a link in their place: a final link is followed.
    const auto opened{read_only ? OpenForReading(path, Readable::RegularFile, FinalLink::Follow)
                                : OpenForUpdating(path, FinalLink::Follow, /*create=*/true)};
    if (!opened) {
        LogError("Unable to open file %s: %s", fs::PathToUtf8String(path), util::ErrorString(opened).original);
        return nullptr;
    }
    FILE* file{*opened};
    if (file == nullptr) {
        LogError("Unable to open file %s", fs::PathToUtf8String(path));
        return nullptr;
    }
    // Seeking past the end succeeds, so a position beyond the file's data is not noticed here.
    if (pos.nPos != 0 && ::fseeko(file, pos.nPos, SEEK_SET) != 0) {
        LogError("Unable to seek to position %u of %s", pos.nPos, fs::PathToUtf8String(path));
        if (std::fclose(file) != 0) LogError("Unable to close file %s", fs::PathToUtf8String(path));
        return nullptr;
    }
    OpenedFileFilter filter;
    {
        // Copied under the lock but called after its release, so a slow filter does not hold up
        // other threads and one that opens files itself does not deadlock. The caller receives the
        // filter's result in place of file.
        std::lock_guard lock{g_opened_file_filter_mutex};
        filter = g_opened_file_filter;
    }
    return filter ? filter(path, file) : file;
}

size_t FlatFileSeq::Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const
{
    // A result of 0 covers no growth needed, too little space and a failed open or close; only the
    // space case sets this flag.
    out_of_space = false;
    // Both ends are rounded up to whole chunks. With chunks of 100 and nPos 250, adding 30 stays
    // within 3 chunks and returns 0; adding 60 needs 4, so the increase is 400 - 250 = 150.
    const unsigned int old_chunks{static_cast<unsigned int>((pos.nPos + m_chunk_size - 1) / m_chunk_size)};
    const unsigned int new_chunks{static_cast<unsigned int>((pos.nPos + add_size + m_chunk_size - 1) / m_chunk_size)};
    if (new_chunks <= old_chunks) return 0;

    const size_t new_end{new_chunks * m_chunk_size};
    const size_t increase{new_end - pos.nPos};
    // Asked before Open, which would create the file even if the space were then refused.
    if (!m_disk_space_check(m_dir, increase)) {
        out_of_space = true;
        return 0;
    }
    FILE* file{Open(pos)};
    if (file == nullptr) return 0;
    LogDebug(KXLog::VALIDATION, "Pre-allocating up to position 0x%x in %s%05u.dat\n", new_end, m_prefix, pos.nFile);
    PreallocateFileRange(file, pos.nPos, static_cast<unsigned int>(increase));
    if (std::fclose(file) != 0) {
        LogError("Cannot close file %s%05u.dat after extending it with %u bytes", m_prefix, pos.nFile, increase);
        return 0;
    }
    return increase;
}

bool FlatFileSeq::Flush(const FlatFilePos& pos, bool finalize) const
{
    // Opened at offset 0, as flushing needs no position; pos.nPos serves only as the final length
    // when finalize is set.
    FILE* file{Open(FlatFilePos{pos.nFile, 0})};
    if (file == nullptr) {
        LogError("%s: failed to open file %d\n", "Flush", pos.nFile);
        return false;
    }
    const auto close_after_failure{[&] {
        if (std::fclose(file) != 0) LogError("Failed to close file %d", pos.nFile);
        return false;
    }};
    // Truncation precedes the commit so that the shortened length is made durable with the data.
    if (finalize && !TruncateFile(file, pos.nPos)) {
        LogError("%s: failed to truncate file %d\n", "Flush", pos.nFile);
        return close_after_failure();
    }
    // After a failed fsync the kernel may have dropped the dirty pages, so the failure is final:
    // no retry could make the data durable.
    if (!FileCommit(file)) {
        LogError("%s: failed to commit file %d\n", "Flush", pos.nFile);
        return close_after_failure();
    }
    // On POSIX systems syncing a file does not cover its directory entry, so a newly created file
    // might otherwise be missing after a crash.
    CommitDirectory(m_dir);
    if (std::fclose(file) != 0) {
        LogError("Failed to close file %d after flush", pos.nFile);
        return false;
    }
    return true;
}
