// Kept read descriptors of a flat-file sequence's files (block storage's block and undo files):
// the name is opened through the file helper once per file, not once per read. Thread-safe: one
// mutex for the table, never held across an open, a read or a close.
#ifndef ZELTAR_FLATFILE_READERS_H
#define ZELTAR_FLATFILE_READERS_H

#include <flatfile.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

/**
 * Read descriptors of a sequence's files, kept open between reads so that a file's name is opened
 * (and judged by the file helper) once, not at every read. At most `capacity` files stay open, the
 * most recently read. A read is a pread on the shared descriptor, so readers never share a file
 * position, and the table's lock is held only to look a file up, never across an open or a read.
 * A read sees every byte written to the file before it (writers use streams of their own).
 * Each Open judges the name again with one stat: a file removed or replaced since, a name
 * swapped for a link elsewhere, or a file a wallet loaded since holds, is let go and the name
 * opened anew through the file helper. The node removes a file between two Forget calls, so its
 * space is freed at the removal; a reader already under way ends on the old file. A descriptor
 * is closed as the file helper closes one, never dropping a lock SQLite holds on the same file.
 */
class FlatFileReaders
{
    struct Descriptor;

public:
    enum class ReadResult {
        Done,
        /** The file ends before the last byte asked for. */
        EndOfFile,
        Failed,
    };

    /** A file of the sequence, open for reads while this lives. */
    class File
    {
    public:
        /** False when the file is missing or was refused (logged as FlatFileSeq::Open logs it). */
        explicit operator bool() const { return m_descriptor != nullptr; }
        /** Fills dst with the file's bytes from offset on. */
        ReadResult Read(uint64_t offset, std::span<std::byte> dst) const;

    private:
        friend class FlatFileReaders;
        std::shared_ptr<const Descriptor> m_descriptor;
    };

    /** seq must outlive this. */
    FlatFileReaders(const FlatFileSeq& seq, size_t capacity);
    ~FlatFileReaders();
    FlatFileReaders(const FlatFileReaders&) = delete;
    FlatFileReaders& operator=(const FlatFileReaders&) = delete;

    /** The file, kept open or opened now; empty for a negative number or a file that cannot be opened. */
    File Open(int file_number);
    /** Lets go of the file's descriptor (before the file is removed or replaced). */
    void Forget(int file_number);
    void ForgetAll();
    /** The number of files held open now. */
    size_t KeptCount() const;

private:
    struct Kept {
        int file_number;
        std::shared_ptr<const Descriptor> descriptor;
    };

    const FlatFileSeq& m_seq;
    const size_t m_capacity;
    mutable std::mutex m_mutex;
    /** Most recently read first; guarded by m_mutex. */
    std::vector<Kept> m_kept;
    /** Counts Forget calls, so an open that overlapped one is not kept; guarded by m_mutex. */
    uint64_t m_forgotten{0};
};

#endif // ZELTAR_FLATFILE_READERS_H
