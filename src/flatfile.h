// Numbered, append-only data files in one directory that grow by pre-allocated chunks: the block
// and undo files of block storage and the filter files of the filter index. FlatFilePos addresses
// a byte of such a sequence. A FlatFileSeq is immutable and holds no open file, so threads may
// share it; callers serialise their writes to one file and close every stream Open hands them.
#ifndef ZELTAR_FLATFILE_H
#define ZELTAR_FLATFILE_H

#include <serialize.h>
#include <util/fs.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

struct FlatFilePos {
    int nFile{-1};
    unsigned int nPos{0};

    FlatFilePos() = default;
    FlatFilePos(int file, unsigned int pos) : nFile{file}, nPos{pos} {}

    bool IsNull() const { return nFile == -1; }
    void SetNull() { *this = FlatFilePos{}; }
    friend bool operator==(const FlatFilePos&, const FlatFilePos&) = default;

    std::string ToString() const;

    // The number as a non-negative signed VarInt, then the offset: how indexes store a position.
    SERIALIZE_METHODS(FlatFilePos, obj) { READWRITE(VARINT_MODE(obj.nFile, VarIntMode::NONNEGATIVE_SIGNED), VARINT(obj.nPos)); }
};

class FlatFileSeq
{
public:
    /** Whether the volume of a directory has room for more bytes (beyond a fixed reserve). */
    using DiskSpaceCheck = std::function<bool(const fs::path& dir, uint64_t additional_bytes)>;

    /** Throws std::invalid_argument for a zero chunk size. The check defaults to the volume's real free space. */
    FlatFileSeq(fs::path dir, const char* prefix, size_t chunk_size, DiskSpaceCheck disk_space_check = {});

    /** The path of the position's file: the prefix, the number in at least five digits, ".dat". */
    fs::path FileName(const FlatFilePos& pos) const;

    /**
     * The position's file, positioned at its offset, or null (a null position, a failed open or
     * seek, anything but a regular file). A final link is followed. Creates the directory; for
     * writing creates a missing file, never through a link.
     */
    FILE* Open(const FlatFilePos& pos, bool read_only = false) const;

    /**
     * Test seam, for every sequence of the process: given each stream Open is about to hand out
     * (positioned) and its path, returns the stream to hand out instead, owning the one it was
     * given. An empty filter (the default) hands out what was opened.
     */
    using OpenedFileFilter = std::function<FILE*(const fs::path& path, FILE* file)>;
    static void SetOpenedFileFilter(OpenedFileFilter filter);

    /**
     * Grows pos's file to the next chunk boundary when appending add_size bytes at pos crosses
     * one; returns the bytes added (0 when none were needed or the file failed). When the volume
     * lacks room, sets out_of_space and leaves the file alone.
     */
    size_t Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const;

    /** Syncs pos's file and its directory to disk, first cutting it to pos.nPos when finalizing. */
    bool Flush(const FlatFilePos& pos, bool finalize = false) const;

private:
    const fs::path m_dir;
    const std::string m_prefix;
    const size_t m_chunk_size;
    const DiskSpaceCheck m_disk_space_check;
};

/**
 * Read descriptors of a sequence's files, kept open between reads so that a file's name is opened
 * (and judged by the file helper) once, not at every read. At most `capacity` files stay open, the
 * most recently read. A read is a pread on the shared descriptor, so readers never share a file
 * position, and the table's lock is held only to look a file up, never across an open or a read.
 * A read sees every byte written to the file before it (writers use streams of their own).
 * Each Open judges the name again with one stat: a file removed or replaced since, or a name
 * swapped for a link elsewhere, is let go and the name opened anew through the file helper. The
 * node removes a file only after Forget, so its space is freed at the removal; a reader already
 * under way ends on the old file. A descriptor is closed as the file helper closes one, never
 * dropping a lock SQLite holds on the same file.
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

#endif // ZELTAR_FLATFILE_H
