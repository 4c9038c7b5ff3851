// The serialization framework: the encoding rules that turn values into bytes and back for every
// record the node stores, sends, hashes or signs, over any stream with write/read/ignore of byte
// spans. Records list their fields once (SERIALIZE_METHODS) for writing, reading and size counting.
// Stateless; every failure is a StreamError (a std::ios_base::failure) and leaves the record partly
// read, to be discarded by the caller.
#ifndef ZELTAR_SERIALIZE_H
#define ZELTAR_SERIALIZE_H

#include <prevector.h>
#include <span.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

/** The largest CompactSize a range-checked read accepts. */
static constexpr uint64_t COMPACT_SIZE_LIMIT = 0x02000000;

/** Bytes of element storage a container reader may allocate beyond what the stream has delivered. */
static constexpr unsigned int VECTOR_ALLOC_STEP = 5'000'000;

/**
 * Failure of a stream or a decoder. libstdc++ appends ": iostream error" to the text of a plain
 * std::ios_base::failure; callers and peers see the bare text, so what() returns it unchanged.
 */
class StreamError : public std::ios_base::failure
{
    std::runtime_error m_text; // shares its buffer on copy, so copying cannot throw

public:
    explicit StreamError(const char* text) : std::ios_base::failure(text, std::io_errc::stream), m_text(text) {}
    explicit StreamError(const std::string& text) : std::ios_base::failure(text, std::io_errc::stream), m_text(text) {}
    const char* what() const noexcept override { return m_text.what(); }
};

/** Tag selecting the constructors that read a record straight from a stream. */
struct deserialize_type {
};
constexpr deserialize_type deserialize{};

/** Byte-sized element types that containers move as raw bytes. */
template <typename B>
concept ByteType = std::same_as<B, unsigned char> || std::same_as<B, char> || std::same_as<B, std::byte>;

/** Integers serialized as exactly their own width, little-endian. */
template <typename I>
concept FixedWidthInteger = std::integral<I> && (sizeof(I) == 1 || sizeof(I) == 2 || sizeof(I) == 4 || sizeof(I) == 8);

//
// Fixed-width little-endian fields.
//
template <std::unsigned_integral U>
constexpr U ToLittleEndian(U v)
{
    if constexpr (std::endian::native == std::endian::big) {
        if constexpr (sizeof(U) == 2) return __builtin_bswap16(v);
        if constexpr (sizeof(U) == 4) return __builtin_bswap32(v);
        if constexpr (sizeof(U) == 8) return __builtin_bswap64(v);
    }
    return v;
}

template <typename Stream, std::unsigned_integral U>
inline void WriteLittleEndian(Stream& s, U v)
{
    v = ToLittleEndian(v);
    s.write(std::as_bytes(std::span{&v, 1}));
}

template <std::unsigned_integral U, typename Stream>
inline U ReadLittleEndian(Stream& s)
{
    U v;
    s.read(std::as_writable_bytes(std::span{&v, 1}));
    return ToLittleEndian(v);
}

template <typename Stream> inline void ser_writedata8(Stream& s, uint8_t v) { WriteLittleEndian(s, v); }
template <typename Stream> inline void ser_writedata16(Stream& s, uint16_t v) { WriteLittleEndian(s, v); }
template <typename Stream> inline void ser_writedata32(Stream& s, uint32_t v) { WriteLittleEndian(s, v); }
template <typename Stream> inline void ser_writedata64(Stream& s, uint64_t v) { WriteLittleEndian(s, v); }
template <typename Stream> inline uint8_t ser_readdata8(Stream& s) { return ReadLittleEndian<uint8_t>(s); }
template <typename Stream> inline uint16_t ser_readdata16(Stream& s) { return ReadLittleEndian<uint16_t>(s); }
template <typename Stream> inline uint32_t ser_readdata32(Stream& s) { return ReadLittleEndian<uint32_t>(s); }
template <typename Stream> inline uint64_t ser_readdata64(Stream& s) { return ReadLittleEndian<uint64_t>(s); }

//
// Size counting: a sink that only adds up what a write would produce.
//
class SizeComputer
{
    size_t m_size{0};

public:
    void write(std::span<const std::byte> src) { m_size += src.size(); }
    /** Counts n bytes without producing them. */
    void seek(size_t n) { m_size += n; }
    template <typename T>
    SizeComputer& operator<<(const T& obj);
    size_t size() const { return m_size; }
};

//
// CompactSize: 1, 3, 5 or 9 bytes, only the shortest form accepted.
//
constexpr unsigned int GetCompactSizeLength(uint64_t n)
{
    if (n < 253) return 1;
    if (n <= 0xFFFF) return 3;
    if (n <= 0xFFFFFFFF) return 5;
    return 9;
}

template <typename Stream>
void WriteCompactSize(Stream& os, uint64_t n)
{
    std::array<uint8_t, 9> buf;
    size_t len;
    if (n < 253) {
        buf[0] = static_cast<uint8_t>(n);
        len = 1;
    } else if (n <= 0xFFFF) {
        buf[0] = 253;
        const uint16_t v = ToLittleEndian(static_cast<uint16_t>(n));
        std::memcpy(&buf[1], &v, 2);
        len = 3;
    } else if (n <= 0xFFFFFFFF) {
        buf[0] = 254;
        const uint32_t v = ToLittleEndian(static_cast<uint32_t>(n));
        std::memcpy(&buf[1], &v, 4);
        len = 5;
    } else {
        buf[0] = 255;
        const uint64_t v = ToLittleEndian(n);
        std::memcpy(&buf[1], &v, 8);
        len = 9;
    }
    os.write(std::as_bytes(std::span{buf.data(), len}));
}

inline void WriteCompactSize(SizeComputer& os, uint64_t n) { os.seek(GetCompactSizeLength(n)); }

/** Reads a CompactSize; the range check (off only for values that are not sizes) caps it at COMPACT_SIZE_LIMIT. */
template <typename Stream>
uint64_t ReadCompactSize(Stream& is, bool range_check = true)
{
    const uint8_t first = ser_readdata8(is);
    uint64_t n;
    if (first < 253) {
        return first;
    } else if (first == 253) {
        n = ser_readdata16(is);
        if (n < 253) throw StreamError("non-canonical ReadCompactSize()");
        return n;
    } else if (first == 254) {
        n = ser_readdata32(is);
        if (n < 0x10000) throw StreamError("non-canonical ReadCompactSize()");
    } else {
        n = ser_readdata64(is);
        if (n < 0x100000000) throw StreamError("non-canonical ReadCompactSize()");
    }
    if (range_check && n > COMPACT_SIZE_LIMIT) throw StreamError("ReadCompactSize(): size too large");
    return n;
}

//
// VarInt: base 128, most significant group first, every continuation group stored minus one, so
// each value has exactly one encoding.
//
enum class VarIntMode { DEFAULT, NONNEGATIVE_SIGNED };

template <VarIntMode Mode, typename I>
constexpr void CheckVarIntMode()
{
    static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
    static_assert(Mode != VarIntMode::DEFAULT || std::is_unsigned_v<I>, "unsigned type for the default mode");
    static_assert(Mode != VarIntMode::NONNEGATIVE_SIGNED || std::is_signed_v<I>, "signed type for the signed mode");
}

template <VarIntMode Mode = VarIntMode::DEFAULT, typename Stream, typename I>
void WriteVarInt(Stream& os, I value)
{
    CheckVarIntMode<Mode, I>();
    if constexpr (Mode == VarIntMode::NONNEGATIVE_SIGNED) Assert(value >= 0);
    auto n = static_cast<std::make_unsigned_t<I>>(value);
    std::array<uint8_t, (sizeof(I) * 8 + 6) / 7> tmp;
    size_t len = 0;
    while (true) {
        tmp[len] = static_cast<uint8_t>((n & 0x7F) | (len ? 0x80 : 0x00));
        if (n <= 0x7F) break;
        n = (n >> 7) - 1;
        len++;
    }
    // Produced least significant group first; the wire carries the most significant first.
    std::reverse(tmp.begin(), tmp.begin() + len + 1);
    os.write(std::as_bytes(std::span{tmp.data(), len + 1}));
}

template <VarIntMode Mode = VarIntMode::DEFAULT, typename I, typename Stream>
I ReadVarInt(Stream& is)
{
    CheckVarIntMode<Mode, I>();
    constexpr I max = std::numeric_limits<I>::max();
    I n = 0;
    while (true) {
        const uint8_t b = ser_readdata8(is);
        if (n > (max >> 7)) throw StreamError("ReadVarInt(): size too large");
        n = static_cast<I>((n << 7) | (b & 0x7F));
        if (!(b & 0x80)) return n;
        if (n == max) throw StreamError("ReadVarInt(): size too large");
        n++;
    }
}

//
// Formatters: applied to one field with Using<Formatter>(field).
//
template <typename Formatter, typename T>
class Wrapper
{
    static_assert(std::is_lvalue_reference_v<T>, "wraps a reference to the field");
    T m_object;

public:
    explicit Wrapper(T obj) : m_object(obj) {}
    template <typename Stream>
    void Serialize(Stream& s) const { Formatter().Ser(s, m_object); }
    template <typename Stream>
    void Unserialize(Stream& s) { Formatter().Unser(s, m_object); }
};

template <typename Formatter, typename T>
static inline Wrapper<Formatter, T&> Using(T&& t) { return Wrapper<Formatter, T&>(t); }

template <VarIntMode Mode>
struct VarIntFormatter {
    template <typename Stream, typename I>
    void Ser(Stream& s, I v) { WriteVarInt<Mode>(s, v); }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v) { v = ReadVarInt<Mode, I>(s); }
};

#define VARINT_MODE(obj, mode) Using<VarIntFormatter<mode>>(obj)
#define VARINT(obj) Using<VarIntFormatter<VarIntMode::DEFAULT>>(obj)

/** An unsigned value in exactly Bytes bytes, little-endian unless BigEndian. */
template <int Bytes, bool BigEndian = false>
struct CustomUintFormatter {
    static_assert(Bytes > 0 && Bytes <= 8);
    static constexpr uint64_t MAX = Bytes == 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (8 * Bytes)) - 1;

    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        if constexpr (std::is_signed_v<I>) {
            if (v < 0) throw StreamError("CustomUintFormatter value out of range");
        }
        if (static_cast<uint64_t>(v) > MAX) throw StreamError("CustomUintFormatter value out of range");
        const uint64_t raw = static_cast<uint64_t>(v);
        std::array<uint8_t, Bytes> buf;
        for (int i = 0; i < Bytes; i++) buf[BigEndian ? Bytes - 1 - i : i] = static_cast<uint8_t>(raw >> (8 * i));
        s.write(std::as_bytes(std::span{buf}));
    }

    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        static_assert(std::numeric_limits<I>::max() >= MAX && std::numeric_limits<I>::min() <= 0, "field too narrow");
        std::array<uint8_t, Bytes> buf;
        s.read(std::as_writable_bytes(std::span{buf}));
        uint64_t raw = 0;
        for (int i = 0; i < Bytes; i++) raw |= uint64_t{buf[BigEndian ? Bytes - 1 - i : i]} << (8 * i);
        v = static_cast<I>(raw);
    }
};

/** An integer field written as CompactSize; reading refuses values beyond the field's type. */
struct LimitedCompactSizeFormatter {
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        static_assert(std::is_unsigned_v<I>);
        const uint64_t n = ReadCompactSize(s);
        if (n > std::numeric_limits<I>::max()) throw StreamError("CompactSize exceeds limit of type");
        v = static_cast<I>(n);
    }

    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        static_assert(std::is_unsigned_v<I>);
        WriteCompactSize(s, v);
    }
};

//
// Declarations of every overload first, so that the container templates find each other whatever
// the nesting order.
//
template <typename Stream, FixedWidthInteger I> void Serialize(Stream& s, I a);
template <typename Stream, FixedWidthInteger I> void Unserialize(Stream& s, I& a);

template <typename Stream, ByteType B, size_t N> void Serialize(Stream& s, const B (&a)[N]);
template <typename Stream, ByteType B, size_t N> void Unserialize(Stream& s, B (&a)[N]);
template <typename Stream, typename T, size_t N> void Serialize(Stream& s, const std::array<T, N>& a);
template <typename Stream, typename T, size_t N> void Unserialize(Stream& s, std::array<T, N>& a);
template <typename Stream, typename B, size_t E> requires ByteType<std::remove_const_t<B>> void Serialize(Stream& s, std::span<B, E> span);
template <typename Stream, ByteType B, size_t E> void Unserialize(Stream& s, std::span<B, E> span);

template <typename Stream, typename C, typename Tr, typename A> void Serialize(Stream& s, const std::basic_string<C, Tr, A>& str);
template <typename Stream, typename C, typename Tr, typename A> void Unserialize(Stream& s, std::basic_string<C, Tr, A>& str);
template <typename Stream, unsigned int N, typename T> void Serialize(Stream& s, const prevector<N, T>& v);
template <typename Stream, unsigned int N, typename T> void Unserialize(Stream& s, prevector<N, T>& v);
template <typename Stream, typename T, typename A> void Serialize(Stream& s, const std::vector<T, A>& v);
template <typename Stream, typename T, typename A> void Unserialize(Stream& s, std::vector<T, A>& v);
template <typename Stream, typename K, typename V> void Serialize(Stream& s, const std::pair<K, V>& item);
template <typename Stream, typename K, typename V> void Unserialize(Stream& s, std::pair<K, V>& item);
template <typename Stream, typename K, typename V, typename C, typename A> void Serialize(Stream& s, const std::map<K, V, C, A>& m);
template <typename Stream, typename K, typename V, typename C, typename A> void Unserialize(Stream& s, std::map<K, V, C, A>& m);
template <typename Stream, typename K, typename C, typename A> void Serialize(Stream& s, const std::set<K, C, A>& m);
template <typename Stream, typename K, typename C, typename A> void Unserialize(Stream& s, std::set<K, C, A>& m);
template <typename Stream, typename T> void Serialize(Stream& s, const std::shared_ptr<const T>& p);
template <typename Stream, typename T> void Unserialize(Stream& s, std::shared_ptr<const T>& p);

/** Records with their own Serialize/Unserialize members. */
template <typename Stream, typename T>
    requires requires(Stream& s, const T& t) { t.Serialize(s); }
void Serialize(Stream& s, const T& a)
{
    a.Serialize(s);
}

template <typename Stream, typename T>
    requires requires(Stream& s, T& t) { t.Unserialize(s); }
void Unserialize(Stream& s, T&& a)
{
    a.Unserialize(s);
}

/** Writes and reads an element through the overloads above, for formatters and containers. */
struct DefaultFormatter {
    template <typename Stream, typename T>
    static void Ser(Stream& s, const T& t) { Serialize(s, t); }
    template <typename Stream, typename T>
    static void Unser(Stream& s, T& t) { Unserialize(s, t); }
};

/** A vector whose elements each go through an element formatter. */
template <typename Formatter>
struct VectorFormatter {
    template <typename Stream, typename V>
    void Ser(Stream& s, const V& v)
    {
        Formatter formatter;
        WriteCompactSize(s, v.size());
        for (const auto& elem : v) formatter.Ser(s, elem);
    }

    template <typename Stream, typename V>
    void Unser(Stream& s, V& v)
    {
        Formatter formatter;
        v.clear();
        const uint64_t n = ReadCompactSize(s);
        // Reserve in bounded steps so a forged count costs at most one step of memory.
        constexpr size_t step = std::max<size_t>(1, VECTOR_ALLOC_STEP / sizeof(typename V::value_type));
        uint64_t allocated = 0;
        while (allocated < n) {
            allocated = std::min<uint64_t>(n, allocated + step);
            v.reserve(allocated);
            while (v.size() < allocated) {
                v.emplace_back();
                formatter.Unser(s, v.back());
            }
        }
    }
};

namespace ser_detail {
/** Reads n raw elements into a resizable byte container, growing by at most VECTOR_ALLOC_STEP bytes at a time. */
template <typename Stream, typename V>
void ReadBytesStepwise(Stream& s, V& v, uint64_t n)
{
    uint64_t i = 0;
    while (i < n) {
        const auto chunk = static_cast<size_t>(std::min<uint64_t>(n - i, VECTOR_ALLOC_STEP));
        v.resize(i + chunk);
        s.read(std::as_writable_bytes(std::span{v.data() + i, chunk}));
        i += chunk;
    }
}
} // namespace ser_detail

//
// Definitions.
//
template <typename Stream, FixedWidthInteger I>
void Serialize(Stream& s, I a)
{
    if constexpr (std::is_same_v<I, bool>) {
        ser_writedata8(s, a ? 1 : 0);
    } else {
        WriteLittleEndian(s, static_cast<std::make_unsigned_t<I>>(a));
    }
}

template <typename Stream, FixedWidthInteger I>
void Unserialize(Stream& s, I& a)
{
    if constexpr (std::is_same_v<I, bool>) {
        a = ser_readdata8(s) != 0;
    } else {
        a = static_cast<I>(ReadLittleEndian<std::make_unsigned_t<I>>(s));
    }
}

template <typename Stream, ByteType B, size_t N>
void Serialize(Stream& s, const B (&a)[N])
{
    s.write(std::as_bytes(std::span{a}));
}

template <typename Stream, ByteType B, size_t N>
void Unserialize(Stream& s, B (&a)[N])
{
    s.read(std::as_writable_bytes(std::span{a}));
}

template <typename Stream, typename T, size_t N>
void Serialize(Stream& s, const std::array<T, N>& a)
{
    if constexpr (ByteType<T>) {
        s.write(std::as_bytes(std::span{a}));
    } else {
        for (const auto& elem : a) Serialize(s, elem);
    }
}

template <typename Stream, typename T, size_t N>
void Unserialize(Stream& s, std::array<T, N>& a)
{
    if constexpr (ByteType<T>) {
        s.read(std::as_writable_bytes(std::span{a}));
    } else {
        for (auto& elem : a) Unserialize(s, elem);
    }
}

/** Raw bytes, no length prefix. */
template <typename Stream, typename B, size_t E>
    requires ByteType<std::remove_const_t<B>>
void Serialize(Stream& s, std::span<B, E> span)
{
    s.write(std::as_bytes(span));
}

template <typename Stream, ByteType B, size_t E>
void Unserialize(Stream& s, std::span<B, E> span)
{
    s.read(std::as_writable_bytes(span));
}

template <typename Stream, typename C, typename Tr, typename A>
void Serialize(Stream& s, const std::basic_string<C, Tr, A>& str)
{
    static_assert(ByteType<C>);
    WriteCompactSize(s, str.size());
    if (!str.empty()) s.write(std::as_bytes(std::span{str.data(), str.size()}));
}

template <typename Stream, typename C, typename Tr, typename A>
void Unserialize(Stream& s, std::basic_string<C, Tr, A>& str)
{
    static_assert(ByteType<C>);
    str.clear();
    // Grown in steps like byte vectors, so a forged length cannot make us allocate 32 MiB up front.
    ser_detail::ReadBytesStepwise(s, str, ReadCompactSize(s));
}

template <typename Stream, unsigned int N, typename T>
void Serialize(Stream& s, const prevector<N, T>& v)
{
    static_assert(ByteType<T>, "only byte prevectors are serialized");
    WriteCompactSize(s, v.size());
    if (!v.empty()) s.write(std::as_bytes(std::span{v.data(), v.size()}));
}

template <typename Stream, unsigned int N, typename T>
void Unserialize(Stream& s, prevector<N, T>& v)
{
    static_assert(ByteType<T>, "only byte prevectors are serialized");
    v.clear();
    ser_detail::ReadBytesStepwise(s, v, ReadCompactSize(s));
}

template <typename Stream, typename T, typename A>
void Serialize(Stream& s, const std::vector<T, A>& v)
{
    if constexpr (ByteType<T>) {
        WriteCompactSize(s, v.size());
        if (!v.empty()) s.write(std::as_bytes(std::span{v.data(), v.size()}));
    } else {
        static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no serialization");
        VectorFormatter<DefaultFormatter>().Ser(s, v);
    }
}

template <typename Stream, typename T, typename A>
void Unserialize(Stream& s, std::vector<T, A>& v)
{
    if constexpr (ByteType<T>) {
        v.clear();
        ser_detail::ReadBytesStepwise(s, v, ReadCompactSize(s));
    } else {
        static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no serialization");
        VectorFormatter<DefaultFormatter>().Unser(s, v);
    }
}

template <typename Stream, typename K, typename V>
void Serialize(Stream& s, const std::pair<K, V>& item)
{
    Serialize(s, item.first);
    Serialize(s, item.second);
}

template <typename Stream, typename K, typename V>
void Unserialize(Stream& s, std::pair<K, V>& item)
{
    Unserialize(s, item.first);
    Unserialize(s, item.second);
}

template <typename Stream, typename K, typename V, typename C, typename A>
void Serialize(Stream& s, const std::map<K, V, C, A>& m)
{
    WriteCompactSize(s, m.size());
    for (const auto& entry : m) Serialize(s, entry);
}

/** A repeated key is dropped and the first value kept, without error: stored files rely on it. */
template <typename Stream, typename K, typename V, typename C, typename A>
void Unserialize(Stream& s, std::map<K, V, C, A>& m)
{
    m.clear();
    const uint64_t n = ReadCompactSize(s);
    for (uint64_t i = 0; i < n; i++) {
        std::pair<std::remove_const_t<K>, V> item;
        Unserialize(s, item);
        m.insert(m.end(), std::move(item));
    }
}

template <typename Stream, typename K, typename C, typename A>
void Serialize(Stream& s, const std::set<K, C, A>& m)
{
    WriteCompactSize(s, m.size());
    for (const auto& key : m) Serialize(s, key);
}

/** A repeated element is dropped without error, like repeated map keys. */
template <typename Stream, typename K, typename C, typename A>
void Unserialize(Stream& s, std::set<K, C, A>& m)
{
    m.clear();
    const uint64_t n = ReadCompactSize(s);
    for (uint64_t i = 0; i < n; i++) {
        K key;
        Unserialize(s, key);
        m.insert(m.end(), std::move(key));
    }
}

template <typename Stream, typename T>
void Serialize(Stream& s, const std::shared_ptr<const T>& p)
{
    Serialize(s, *p);
}

/** Builds a new shared record from the stream; T needs a (deserialize_type, Stream&) constructor. */
template <typename Stream, typename T>
void Unserialize(Stream& s, std::shared_ptr<const T>& p)
{
    p = std::make_shared<const T>(deserialize, s);
}

template <typename T>
SizeComputer& SizeComputer::operator<<(const T& obj)
{
    Serialize(*this, obj);
    return *this;
}

/** The number of bytes obj serializes to. */
template <typename T>
size_t GetSerializeSize(const T& obj)
{
    return (SizeComputer() << obj).size();
}

//
// Field lists.
//
template <typename Stream, typename... Args>
void SerializeMany(Stream& s, const Args&... args)
{
    (Serialize(s, args), ...);
}

template <typename Stream, typename... Args>
inline void UnserializeMany(Stream& s, Args&&... args)
{
    (Unserialize(s, args), ...);
}

struct ActionSerialize {
    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, const Args&... args) { SerializeMany(s, args...); }
};

struct ActionUnserialize {
    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, Args&&... args) { UnserializeMany(s, args...); }
};

/**
 * Declares Serialize and Unserialize members driven by one field list:
 *   SERIALIZE_METHODS(CRecord, obj) { READWRITE(obj.a, obj.b); }
 * Inside, obj is const while writing, so the same list serves both directions.
 */
#define SERIALIZE_METHODS(cls, obj)                                                        \
    template <typename Stream>                                                             \
    void Serialize(Stream& s) const                                                        \
    {                                                                                      \
        static_assert(std::is_same_v<const cls&, decltype(*this)>, "wrong class name");    \
        SerializationOps(*this, s, ActionSerialize{});                                     \
    }                                                                                      \
    template <typename Stream>                                                             \
    void Unserialize(Stream& s)                                                            \
    {                                                                                      \
        static_assert(std::is_same_v<cls&, decltype(*this)>, "wrong class name");          \
        SerializationOps(*this, s, ActionUnserialize{});                                   \
    }                                                                                      \
    template <typename Stream, typename Type, typename Operation>                          \
    static void SerializationOps(Type& obj, Stream& s, Operation ser_action)

#define READWRITE(...) (ser_action.SerReadWriteMany(s, __VA_ARGS__))

/** The base-class view of a record, for records that serialize as their base. */
template <typename Out, typename In>
Out& AsBase(In& x)
{
    static_assert(std::is_base_of_v<Out, In>);
    return x;
}
template <typename Out, typename In>
const Out& AsBase(const In& x)
{
    static_assert(std::is_base_of_v<Out, In>);
    return x;
}

//
// Parameters: a wrapped stream carries a parameter that nested reads and writes can look up by type.
//
template <typename SubStream, typename Params>
class SerParamsStream
{
    const Params& m_params;
    SubStream& m_substream;

public:
    SerParamsStream(SubStream& substream, const Params& params) : m_params{params}, m_substream{substream} {}

    template <typename U>
    SerParamsStream& operator<<(const U& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
    template <typename U>
    SerParamsStream& operator>>(U&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    void write(std::span<const std::byte> src) { m_substream.write(src); }
    void read(std::span<std::byte> dst) { m_substream.read(dst); }
    void ignore(size_t num) { m_substream.ignore(num); }
    bool empty() const { return m_substream.empty(); }
    size_t size() const { return m_substream.size(); }

    /** This stream's parameter when P is its type; otherwise the answer of the stream it wraps. */
    template <typename P>
    const auto& GetParams() const
    {
        if constexpr (std::is_same_v<P, Params>) {
            return m_params;
        } else {
            return m_substream.template GetParams<P>();
        }
    }
};

template <typename SubStream, typename Params>
SerParamsStream(SubStream&, const Params&) -> SerParamsStream<SubStream, Params>;

/** A value paired with a parameter; (un)serializing it wraps the stream so nested code sees the parameter. */
template <typename Params, typename T>
class ParamsWrapper
{
    const Params m_params;
    T& m_object;

public:
    explicit ParamsWrapper(const Params& params, T& obj) : m_params{params}, m_object{obj} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        SerParamsStream ss{s, m_params};
        SerializeMany(ss, m_object);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        SerParamsStream ss{s, m_params};
        UnserializeMany(ss, m_object);
    }
};

/** Gives a parameter record the call form params(obj), returning the wrapper. */
#define SER_PARAMS_OPFUNC                                                  \
    template <typename T>                                                  \
    auto operator()(T&& t) const                                           \
    {                                                                      \
        return ParamsWrapper<std::remove_cvref_t<decltype(*this)>, std::remove_reference_t<T>>{*this, t}; \
    }

#endif // ZELTAR_SERIALIZE_H
