// Unsigned fixed-width integers for hashes treated as numbers: block and chain work, proof-of-work
// targets and their retargeting. All arithmetic wraps modulo 2^BITS with no overflow flag; the
// retarget relies on that exact wrap. Values are plain data: copy freely, share read-only.
#ifndef ZELTAR_ARITH_UINT256_H
#define ZELTAR_ARITH_UINT256_H

#include <cstdint>
#include <stdexcept>
#include <string>

class uint256;

class uint_error : public std::runtime_error
{
public:
    explicit uint_error(const std::string& str) : std::runtime_error(str) {}
};

/** BITS / 32 words, least significant first; laid out little-endian they are the bytes of a blob. */
template <unsigned int BITS>
class arith_uint
{
    static_assert(BITS > 0 && BITS % 32 == 0, "whole 32-bit words only");

protected:
    static constexpr int WIDTH = BITS / 32;
    uint32_t pn[WIDTH];

public:
    arith_uint()
    {
        for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    }

    arith_uint(uint64_t b)
    {
        pn[0] = static_cast<uint32_t>(b);
        pn[1] = static_cast<uint32_t>(b >> 32);
        for (int i = 2; i < WIDTH; i++) pn[i] = 0;
    }

    arith_uint& operator=(uint64_t b)
    {
        pn[0] = static_cast<uint32_t>(b);
        pn[1] = static_cast<uint32_t>(b >> 32);
        for (int i = 2; i < WIDTH; i++) pn[i] = 0;
        return *this;
    }

    arith_uint operator~() const
    {
        arith_uint ret;
        for (int i = 0; i < WIDTH; i++) ret.pn[i] = ~pn[i];
        return ret;
    }

    arith_uint operator-() const
    {
        arith_uint ret{~*this};
        ++ret;
        return ret;
    }

    arith_uint& operator^=(const arith_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) pn[i] ^= b.pn[i];
        return *this;
    }
    arith_uint& operator&=(const arith_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) pn[i] &= b.pn[i];
        return *this;
    }
    arith_uint& operator|=(const arith_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) pn[i] |= b.pn[i];
        return *this;
    }
    arith_uint& operator^=(uint64_t b)
    {
        pn[0] ^= static_cast<uint32_t>(b);
        pn[1] ^= static_cast<uint32_t>(b >> 32);
        return *this;
    }
    arith_uint& operator|=(uint64_t b)
    {
        pn[0] |= static_cast<uint32_t>(b);
        pn[1] |= static_cast<uint32_t>(b >> 32);
        return *this;
    }

    arith_uint& operator<<=(unsigned int shift);
    arith_uint& operator>>=(unsigned int shift);

    arith_uint& operator+=(const arith_uint& b)
    {
        uint64_t carry = 0;
        for (int i = 0; i < WIDTH; i++) {
            const uint64_t n = carry + pn[i] + b.pn[i];
            pn[i] = static_cast<uint32_t>(n);
            carry = n >> 32;
        }
        return *this;
    }
    arith_uint& operator-=(const arith_uint& b) { return *this += -b; }
    arith_uint& operator+=(uint64_t b) { return *this += arith_uint(b); }
    arith_uint& operator-=(uint64_t b) { return *this -= arith_uint(b); }

    arith_uint& operator*=(uint32_t b32);
    arith_uint& operator*=(const arith_uint& b);
    /** Throws uint_error "Division by zero" for a zero divisor, leaving this value unchanged. */
    arith_uint& operator/=(const arith_uint& b);

    arith_uint& operator++()
    {
        int i = 0;
        while (i < WIDTH && ++pn[i] == 0) i++;
        return *this;
    }
    arith_uint operator++(int)
    {
        const arith_uint ret = *this;
        ++(*this);
        return ret;
    }
    arith_uint& operator--()
    {
        int i = 0;
        while (i < WIDTH && --pn[i] == UINT32_MAX) i++;
        return *this;
    }
    arith_uint operator--(int)
    {
        const arith_uint ret = *this;
        --(*this);
        return ret;
    }

    /** -1, 0 or 1 by numeric order. */
    int CompareTo(const arith_uint& b) const;
    bool EqualTo(uint64_t b) const;

    /** Approximate value; above 2^53 the double rounds. */
    double GetDouble() const;

    /** 64 lower-case hex digits, most significant first (the text of the blob with these bytes). */
    std::string ToHex() const;
    std::string ToString() const;

    unsigned int size() const { return sizeof(pn); }

    /** Position of the highest set bit plus one; 0 for zero. */
    unsigned int bits() const;

    uint64_t Low64() const { return pn[0] | (uint64_t{pn[1]} << 32); }

    friend arith_uint operator+(const arith_uint& a, const arith_uint& b) { return arith_uint(a) += b; }
    friend arith_uint operator-(const arith_uint& a, const arith_uint& b) { return arith_uint(a) -= b; }
    friend arith_uint operator*(const arith_uint& a, const arith_uint& b) { return arith_uint(a) *= b; }
    friend arith_uint operator/(const arith_uint& a, const arith_uint& b) { return arith_uint(a) /= b; }
    friend arith_uint operator|(const arith_uint& a, const arith_uint& b) { return arith_uint(a) |= b; }
    friend arith_uint operator&(const arith_uint& a, const arith_uint& b) { return arith_uint(a) &= b; }
    friend arith_uint operator^(const arith_uint& a, const arith_uint& b) { return arith_uint(a) ^= b; }
    friend arith_uint operator>>(const arith_uint& a, int shift) { return arith_uint(a) >>= shift; }
    friend arith_uint operator<<(const arith_uint& a, int shift) { return arith_uint(a) <<= shift; }
    friend arith_uint operator*(const arith_uint& a, uint32_t b) { return arith_uint(a) *= b; }
    friend bool operator==(const arith_uint& a, const arith_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) {
            if (a.pn[i] != b.pn[i]) return false;
        }
        return true;
    }
    friend bool operator>(const arith_uint& a, const arith_uint& b) { return a.CompareTo(b) > 0; }
    friend bool operator<(const arith_uint& a, const arith_uint& b) { return a.CompareTo(b) < 0; }
    friend bool operator>=(const arith_uint& a, const arith_uint& b) { return a.CompareTo(b) >= 0; }
    friend bool operator<=(const arith_uint& a, const arith_uint& b) { return a.CompareTo(b) <= 0; }
    friend bool operator==(const arith_uint& a, uint64_t b) { return a.EqualTo(b); }
};

/** 256-bit unsigned integer: eight words with the byte layout of a uint256. */
class arith_uint256 : public arith_uint<256>
{
public:
    arith_uint256() = default;
    arith_uint256(const arith_uint<256>& b) : arith_uint<256>(b) {}
    arith_uint256(uint64_t b) : arith_uint<256>(b) {}

    /**
     * Sets the number from the compact form of proof-of-work targets: size byte, sign bit 0x00800000
     * and a 23-bit mantissa, value mantissa x 256^(size - 3). Never fails: negative and overflowing
     * inputs are reported through the optional flags and the number is still set, keeping only the
     * bits below 2^256.
     */
    arith_uint256& SetFromCompact(uint32_t compact, bool* negative = nullptr, bool* overflow = nullptr);

    /** The normalised compact form; only the three most significant bytes survive. */
    uint32_t GetCompact(bool negative = false) const;

    friend uint256 ArithToUint256(const arith_uint256& a);
    friend arith_uint256 UintToArith256(const uint256& a);
};

/** The blob with the number's bytes, least significant first. */
uint256 ArithToUint256(const arith_uint256& a);
/** The number whose bytes, least significant first, are the blob's. */
arith_uint256 UintToArith256(const uint256& a);

#endif // ZELTAR_ARITH_UINT256_H
