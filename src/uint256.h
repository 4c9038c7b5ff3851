// Hash blobs: uint256 (32 bytes) and uint160 (20 bytes) hold hashes, transaction and block ids and
// key hashes as opaque bytes in the order hashes produce them. They are compared bytewise, hashed,
// serialized raw and shown as hex of the reversed bytes; never computed with (see arith_uint256).
// Plain values: copy freely, share read-only.
#ifndef ZELTAR_UINT256_H
#define ZELTAR_UINT256_H

#include <span.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

template <unsigned int BITS>
class fixed_blob
{
    static_assert(BITS % 8 == 0, "whole bytes only");

protected:
    static constexpr int WIDTH = BITS / 8;
    std::array<uint8_t, WIDTH> m_data;

    /** The blob whose text form is hex, or nothing unless hex is exactly 2 * WIDTH hex digits. */
    static bool ParseHexExact(std::string_view hex, fixed_blob& out);

public:
    constexpr fixed_blob() : m_data{} {}

    /** Exactly WIDTH bytes; any other length is a programming error that stops the program. */
    explicit fixed_blob(std::span<const unsigned char> vch)
    {
        Assert(vch.size() == WIDTH);
        std::copy(vch.begin(), vch.end(), m_data.begin());
    }

    constexpr bool IsNull() const
    {
        return std::all_of(m_data.begin(), m_data.end(), [](uint8_t b) { return b == 0; });
    }

    constexpr void SetNull() { m_data.fill(0); }

    /** -1, 0 or 1 by a bytewise comparison from the first stored byte (not the numeric order). */
    int Compare(const fixed_blob& other) const
    {
        const int c = std::memcmp(m_data.data(), other.m_data.data(), WIDTH);
        return (c > 0) - (c < 0);
    }

    friend bool operator==(const fixed_blob& a, const fixed_blob& b) { return a.Compare(b) == 0; }
    friend bool operator!=(const fixed_blob& a, const fixed_blob& b) { return a.Compare(b) != 0; }
    friend bool operator<(const fixed_blob& a, const fixed_blob& b) { return a.Compare(b) < 0; }

    /** Lower-case hex of the bytes from the last stored to the first. */
    std::string ToHex() const;
    std::string ToString() const;

    constexpr const unsigned char* data() const { return m_data.data(); }
    constexpr unsigned char* data() { return m_data.data(); }
    constexpr unsigned char* begin() { return m_data.data(); }
    constexpr unsigned char* end() { return m_data.data() + WIDTH; }
    constexpr const unsigned char* begin() const { return m_data.data(); }
    constexpr const unsigned char* end() const { return m_data.data() + WIDTH; }
    static constexpr unsigned int size() { return WIDTH; }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(std::span{m_data}));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s.read(std::as_writable_bytes(std::span{m_data}));
    }
};

/** 160-bit blob: key and script hashes. */
class uint160 : public fixed_blob<160>
{
public:
    constexpr uint160() = default;
    explicit uint160(std::span<const unsigned char> vch) : fixed_blob<160>(vch) {}
};

/** 256-bit blob: transaction and block ids and other SHA-256 based hashes. */
class uint256 : public fixed_blob<256>
{
public:
    constexpr uint256() = default;
    explicit uint256(std::span<const unsigned char> vch) : fixed_blob<256>(vch) {}

    /** The value whose text form is str: exactly 64 hex digits, either case; anything else gives nothing. */
    static std::optional<uint256> FromHex(std::string_view str);
    /**
     * The lenient form of start-up options: an optional lower-case "0x", then up to 64 hex
     * digits, taken as if padded with zeros on the left (so "" is zero). Anything else gives nothing.
     */
    static std::optional<uint256> FromPaddedHex(std::string_view str);
};

#endif // ZELTAR_UINT256_H
