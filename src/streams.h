// Streams of the serialization framework: DataStream (an owned, wiped byte buffer read from the
// front), SpanReader (reads borrowed bytes), ByteVectorWriter (writes into a caller's vector), and
// the file streams AutoFile (an owned C file with an optional XOR key), the readers BufferedFile
// and ChunkedFileReader, and BufferedFileWriter.
// A stream is used by one thread at a time; the borrowing ones need what they borrow to outlive them.
#ifndef ZELTAR_STREAMS_H
#define ZELTAR_STREAMS_H

#include <memusage.h>
#include <serialize.h>
#include <span.h>
#include <support/cleanse.h>
#include <util/obfuscation.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

/**
 * Wipes every block before handing it back to Base, so released stream buffers (database batches)
 * hold no data; growing releases the old block, so that is wiped too.
 */
template <typename T, typename Base = std::allocator<T>>
struct zero_after_free_allocator {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = zero_after_free_allocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };

    zero_after_free_allocator() noexcept = default;
    template <typename U, typename UBase>
    zero_after_free_allocator(const zero_after_free_allocator<U, UBase>&) noexcept {}

    T* allocate(size_t n) { return Base{}.allocate(n); }
    void deallocate(T* p, size_t n) noexcept
    {
        if (p != nullptr) WipeMemory(p, sizeof(T) * n);
        Base{}.deallocate(p, n);
    }

    template <typename U, typename UBase>
    friend bool operator==(const zero_after_free_allocator&, const zero_after_free_allocator<U, UBase>&) noexcept { return true; }
};

/**
 * A byte buffer with a read position: writes append, reads take from the front. A stream read to its
 * end empties itself, so buffers written and drained in turns stay small.
 */
class DataStream
{
public:
    using vector_type = std::vector<std::byte, zero_after_free_allocator<std::byte>>;
    using value_type = vector_type::value_type;
    using size_type = vector_type::size_type;
    using reference = vector_type::reference;
    using const_reference = vector_type::const_reference;
    using iterator = vector_type::iterator;
    using const_iterator = vector_type::const_iterator;

    DataStream() = default;
    explicit DataStream(std::span<const uint8_t> bytes) : DataStream{std::as_bytes(bytes)} {}
    explicit DataStream(std::span<const std::byte> bytes) : vch(bytes.begin(), bytes.end()) {}
    /** Takes a filled buffer over without copying it. */
    explicit DataStream(vector_type&& bytes) noexcept : vch(std::move(bytes)) {}

    /** The unread bytes as text. */
    std::string str() const { return std::string{reinterpret_cast<const char*>(data()), size()}; }

    // The container view covers the unread bytes only.
    const_iterator begin() const { return vch.begin() + m_read_pos; }
    iterator begin() { return vch.begin() + m_read_pos; }
    const_iterator end() const { return vch.end(); }
    iterator end() { return vch.end(); }
    size_type size() const { return vch.size() - m_read_pos; }
    bool empty() const { return vch.size() == m_read_pos; }
    value_type* data() { return vch.data() + m_read_pos; }
    const value_type* data() const { return vch.data() + m_read_pos; }
    reference operator[](size_type pos) { return vch[pos + m_read_pos]; }
    const_reference operator[](size_type pos) const { return vch[pos + m_read_pos]; }
    void resize(size_type n, value_type c = value_type{}) { vch.resize(n + m_read_pos, c); }
    void reserve(size_type n) { vch.reserve(n + m_read_pos); }
    /** What the buffer holds on the heap, allocator overhead included, as the connection manager accounts it. */
    uint64_t EstimatedMemoryUsage() const noexcept
    {
        return 32 + HeapAllocationUsage(vch.capacity());
    }
    void clear()
    {
        vch.clear();
        m_read_pos = 0;
    }

    void write(std::span<const value_type> src)
    {
        if (src.empty()) return;
        const size_t old_size{vch.size()};
        vch.resize(old_size + src.size());
        std::memcpy(vch.data() + old_size, src.data(), src.size());
    }

    /** Fills dst completely or throws "DataStream::read(): end of data" without consuming anything. */
    void read(std::span<value_type> dst)
    {
        if (dst.empty()) return;
        const std::optional<uint64_t> next{NextReadPos(dst.size())};
        if (!next) throw StreamError("DataStream::read(): end of data");
        std::memcpy(dst.data(), vch.data() + m_read_pos, dst.size());
        Advance(*next);
    }

    /** Skips n bytes or throws "DataStream::ignore(): end of data" without consuming anything. */
    void ignore(size_t n)
    {
        if (n == 0) return;
        const std::optional<uint64_t> next{NextReadPos(n)};
        if (!next) throw StreamError("DataStream::ignore(): end of data");
        Advance(*next);
    }

    template <typename T>
    DataStream& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    template <typename T>
    DataStream& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

private:
    vector_type vch;
    /** Offset of the next unread byte in vch. */
    uint64_t m_read_pos{0};

    /** The read position after taking n bytes, or nothing when that passes the end or overflows. */
    std::optional<uint64_t> NextReadPos(size_t n) const
    {
        uint64_t next;
        if (__builtin_add_overflow(m_read_pos, uint64_t{n}, &next) || next > vch.size()) return std::nullopt;
        return next;
    }

    void Advance(uint64_t next)
    {
        if (next == vch.size()) {
            clear();
        } else {
            m_read_pos = next;
        }
    }
};

/** Reads from borrowed bytes, shrinking its view from the front. */
class SpanReader
{
    std::span<const std::byte> m_data;

public:
    explicit SpanReader(std::span<const unsigned char> data) : m_data{std::as_bytes(data)} {}
    explicit SpanReader(std::span<const std::byte> data) : m_data{data} {}

    size_t size() const { return m_data.size(); }
    bool empty() const { return m_data.empty(); }

    /** Fills dst completely or throws "SpanReader::read(): end of data" without consuming anything. */
    void read(std::span<std::byte> dst)
    {
        if (dst.empty()) return;
        if (dst.size() > m_data.size()) throw StreamError("SpanReader::read(): end of data");
        std::memcpy(dst.data(), m_data.data(), dst.size());
        m_data = m_data.subspan(dst.size());
    }

    void ignore(size_t n)
    {
        if (n > m_data.size()) throw StreamError("SpanReader::ignore(): end of data");
        m_data = m_data.subspan(n);
    }

    template <typename T>
    SpanReader& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }
};

/** Writes into a caller's byte vector from nPos on, overwriting and then appending. */
class ByteVectorWriter
{
    std::vector<unsigned char>& vchData;
    size_t nPos;

public:
    ByteVectorWriter(std::vector<unsigned char>& vchDataIn, size_t nPosIn) : vchData{vchDataIn}, nPos{nPosIn} {}

    /** Serializes args at once, as with operator<< for each. */
    template <typename... Args>
    ByteVectorWriter(std::vector<unsigned char>& vchDataIn, size_t nPosIn, Args&&... args) : ByteVectorWriter{vchDataIn, nPosIn}
    {
        SerializeMany(*this, args...);
    }

    void write(std::span<const std::byte> src)
    {
        Assert(nPos <= vchData.size());
        if (src.size() <= vchData.size() - nPos) {
            unsigned char* const dst{vchData.data() + nPos};
            // Refilling a reused buffer writes mostly fields of a few bytes: copied inline rather
            // than through a library call.
            if (src.size() <= 16) {
                for (size_t i{0}; i < src.size(); ++i) dst[i] = static_cast<unsigned char>(src[i]);
            } else {
                std::memcpy(dst, src.data(), src.size());
            }
        } else {
            const size_t overwrite{vchData.size() - nPos};
            if (overwrite != 0) std::memcpy(vchData.data() + nPos, src.data(), overwrite);
            vchData.insert(vchData.end(), UCharCast(src.data()) + overwrite, UCharCast(src.data()) + src.size());
        }
        nPos += src.size();
    }

    /** The position of the next write: after a refill from 0, the length of what was written. */
    size_t pos() const { return nPos; }

    template <typename T>
    ByteVectorWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
};

/**
 * An owned C file with an optional XOR key and a tracked position: the byte at file offset p is
 * stored as the plain byte XOR key byte (p mod 8). Every short read or failed write raises a
 * StreamError with a fixed text. The position is asked from the C library only at construction
 * and after seeks; with a key, reading and writing need it.
 */
class AutoFile
{
    std::FILE* m_file;
    Obfuscation m_obfuscation;
    std::optional<int64_t> m_position;

public:
    explicit AutoFile(std::FILE* file, const Obfuscation& obfuscation = {});
    /** Closes a file still owned; a failing close is logged, never raised. */
    ~AutoFile();
    AutoFile(const AutoFile&) = delete;
    AutoFile& operator=(const AutoFile&) = delete;

    bool HasFile() const { return m_file != nullptr; }
    /** Keys every later read and write (formats whose key follows a plain header); all-zero turns it off. */
    void SetObfuscation(const Obfuscation& obfuscation) { m_obfuscation = obfuscation; }
    /** Whether a read met the end of the file; false without a file. */
    bool feof() const { return m_file != nullptr && std::feof(m_file) != 0; }
    /** Gives up the file and closes it: the C library's result, 0 when none was owned. */
    int Close();
    /** Gives up the file without closing it: null when none was owned. */
    std::FILE* Release() { return std::exchange(m_file, nullptr); }

    /** Reads up to dst's size; a short count is no error here. */
    size_t ReadRaw(std::span<std::byte> dst);
    void read(std::span<std::byte> dst);
    void ignore(size_t num_bytes);
    /** The caller's bytes stay unchanged; keyed data goes through a scratch buffer. */
    void write(std::span<const std::byte> src);
    /** Masks src in place before writing it (also when the write fails): pass scratch buffers only. */
    void write_buffer(std::span<std::byte> src);
    /** Origin 0 from the start, 1 from the current position, 2 from the end; the position is known afterwards. */
    void seek(int64_t offset, int origin);
    /** The tracked position, without asking the C library or needing a file. */
    int64_t tell() const;
    int64_t size();
    /** Flushes and syncs the file; false without a file. */
    bool Commit();
    /** Cuts the file to length; the tracked position stays. False without a file. */
    bool TruncateTo(unsigned int length);

    template <typename T>
    AutoFile& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    template <typename T>
    AutoFile& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }
};

/**
 * A ring buffer over an AutoFile for scanning block files (import, reindex): the last `rewind` bytes
 * before the read position stay buffered so the reader can step back, and an optional limit stops
 * reads at a position. Positions count bytes from where the reader started. The file must outlive
 * the reader; one thread.
 */
class BufferedFile
{
    AutoFile& m_src;
    std::vector<std::byte> m_buf;
    /** Stream position just past the bytes read from the file. */
    uint64_t nSrcPos{0};
    /** Stream position of the next byte handed out; never above nSrcPos. */
    uint64_t m_read_pos{0};
    uint64_t m_read_limit{std::numeric_limits<uint64_t>::max()};
    const uint64_t m_rewind;

    /** Reads the next piece of the file into the ring, never over the rewind window; throws at the end. */
    void Fill();
    /** Copies n bytes into dst, or passes over them when dst is null. */
    void ReadOrSkip(std::byte* dst, size_t n);

public:
    /** rewind must be smaller than size; throws StreamError when the file is not open. */
    BufferedFile(AutoFile& file, uint64_t size, uint64_t rewind);

    /** Every byte read from the file was handed out, and the file is at its end. */
    bool eof() const { return m_read_pos == nSrcPos && m_src.feof(); }
    uint64_t GetPos() const { return m_read_pos; }
    /** Moves to pos if it is still buffered, else to the nearest buffered end; false when clamped. */
    bool SetPos(uint64_t pos);
    /** Reads may not pass pos (the default removes the limit); false when pos is behind the read position. */
    bool SetLimit(uint64_t pos = std::numeric_limits<uint64_t>::max());
    /**
     * Advances to the next occurrence of byte, leaving it as the next byte read; true when found.
     * Asks stop before each read from the file (a source may never end) and returns false once it
     * answers true.
     */
    bool FindByte(std::byte byte, const std::function<bool()>& stop);
    /** Advances to pos (not behind the read position), reading through the buffer. */
    void SkipTo(uint64_t pos);

    void read(std::span<std::byte> dst) { ReadOrSkip(dst.data(), dst.size()); }

    template <typename T>
    BufferedFile& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }
};

/**
 * A forward-only read buffer over an AutoFile, for reading records front to back (undo data). A
 * request the buffer cannot serve goes straight from the file into the destination, then the
 * buffer is refilled. The file must outlive the reader; one thread.
 */
class ChunkedFileReader
{
    AutoFile& m_src;
    const size_t m_capacity;
    std::vector<std::byte> m_buf;
    size_t m_buf_pos{0};

    void ReadBeyondBuffer(std::span<std::byte> dst);

public:
    /** Starts empty: the first read goes to the file, then the buffer fills. */
    ChunkedFileReader(AutoFile& file, size_t size) : m_src{file}, m_capacity{size} { m_buf.reserve(size); }

    void read(std::span<std::byte> dst)
    {
        // Undo records are read field by field: the common case must be one inlined copy.
        if (dst.size() <= m_buf.size() - m_buf_pos) {
            std::copy_n(m_buf.data() + m_buf_pos, dst.size(), dst.data());
            m_buf_pos += dst.size();
            return;
        }
        ReadBeyondBuffer(dst);
    }

    template <typename T>
    ChunkedFileReader& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }
};

/**
 * Collects small writes into one buffer and hands it to an AutoFile whenever it is full, so the
 * file sees one write (and one in-place XOR) per buffer. Call flush before the writer goes away:
 * only flush reports a failure to write the last part; the destructor can merely log it.
 */
class BufferedFileWriter
{
    AutoFile& m_dst;
    std::vector<std::byte> m_buf;
    size_t m_buf_pos{0};

public:
    /** size must be positive; file must outlive the writer. */
    BufferedFileWriter(AutoFile& file, uint32_t size);
    ~BufferedFileWriter();
    BufferedFileWriter(const BufferedFileWriter&) = delete;
    BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

    void write(std::span<const std::byte> src)
    {
        // Most serialized fields fit in the free space: one copy and no loop.
        if (src.size() < m_buf.size() - m_buf_pos) {
            std::copy_n(src.data(), src.size(), m_buf.data() + m_buf_pos);
            m_buf_pos += src.size();
            return;
        }
        WriteLarge(src);
    }

    /** Hands the filled part of the buffer to the file; a failure raises. */
    void flush();

    template <typename T>
    BufferedFileWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

private:
    void WriteLarge(std::span<const std::byte> src);
};

#endif // ZELTAR_STREAMS_H
