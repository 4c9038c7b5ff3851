// Byte-view helpers over std::span: the streams move std::byte while most callers hold unsigned
// char. Pure functions over borrowed memory; the viewed bytes must outlive the returned span.
#ifndef ZELTAR_SPAN_H
#define ZELTAR_SPAN_H

#include <cstddef>
#include <span>
#include <utility>

inline unsigned char* UCharCast(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
inline const unsigned char* UCharCast(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
inline unsigned char* UCharCast(unsigned char* p) { return p; }
inline const unsigned char* UCharCast(const unsigned char* p) { return p; }
inline unsigned char* UCharCast(char* p) { return reinterpret_cast<unsigned char*>(p); }
inline const unsigned char* UCharCast(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

/** The bytes of any contiguous container, read-only. */
template <typename V>
auto MakeByteSpan(const V& v) noexcept
{
    return std::as_bytes(std::span{v});
}

/** The bytes of any contiguous container, writable. */
template <typename V>
auto MakeWritableByteSpan(V&& v) noexcept
{
    return std::as_writable_bytes(std::span{std::forward<V>(v)});
}

/** The bytes of any contiguous container of byte-sized elements, as unsigned char. */
template <typename V>
std::span<const unsigned char> MakeUCharSpan(const V& v) noexcept
{
    const auto bytes = MakeByteSpan(v);
    return {UCharCast(bytes.data()), bytes.size()};
}

#endif // ZELTAR_SPAN_H
