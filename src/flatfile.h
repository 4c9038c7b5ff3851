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
#include <string>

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
    /** Whether a filter is set; cheap enough for every read. */
    static bool HasOpenedFileFilter();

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

#endif // ZELTAR_FLATFILE_H
