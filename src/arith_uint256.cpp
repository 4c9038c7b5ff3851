#include <arith_uint256.h>

#include <uint256.h>
#include <util/check.h>

#include <algorithm>
#include <cstring>

template <unsigned int BITS>
arith_uint<BITS>& arith_uint<BITS>::operator<<=(unsigned int shift)
{
    arith_uint a(*this);
    for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    if (shift >= BITS) return *this;
    const int k = shift / 32;
    const int s = shift % 32;
    for (int i = 0; i + k < WIDTH; i++) {
        pn[i + k] |= a.pn[i] << s;
        if (s != 0 && i + k + 1 < WIDTH) pn[i + k + 1] |= a.pn[i] >> (32 - s);
    }
    return *this;
}

template <unsigned int BITS>
arith_uint<BITS>& arith_uint<BITS>::operator>>=(unsigned int shift)
{
    arith_uint a(*this);
    for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    if (shift >= BITS) return *this;
    const int k = shift / 32;
    const int s = shift % 32;
    for (int i = k; i < WIDTH; i++) {
        pn[i - k] |= a.pn[i] >> s;
        if (s != 0 && i - k - 1 >= 0) pn[i - k - 1] |= a.pn[i] << (32 - s);
    }
    return *this;
}

template <unsigned int BITS>
arith_uint<BITS>& arith_uint<BITS>::operator*=(uint32_t b32)
{
    uint64_t carry = 0;
    for (int i = 0; i < WIDTH; i++) {
        const uint64_t n = carry + uint64_t{b32} * pn[i];
        pn[i] = static_cast<uint32_t>(n);
        carry = n >> 32;
    }
    return *this;
}

template <unsigned int BITS>
arith_uint<BITS>& arith_uint<BITS>::operator*=(const arith_uint& b)
{
    arith_uint a;
    for (int j = 0; j < WIDTH; j++) {
        uint64_t carry = 0;
        for (int i = 0; i + j < WIDTH; i++) {
            const uint64_t n = carry + a.pn[i + j] + uint64_t{pn[j]} * b.pn[i];
            a.pn[i + j] = static_cast<uint32_t>(n);
            carry = n >> 32;
        }
    }
    *this = a;
    return *this;
}

template <unsigned int BITS>
arith_uint<BITS>& arith_uint<BITS>::operator/=(const arith_uint& b)
{
    arith_uint div = b;
    arith_uint num = *this;
    const int div_bits = div.bits();
    // Checked before the quotient is cleared, so a failed division leaves the value as it was.
    if (div_bits == 0) throw uint_error("Division by zero");
    const int num_bits = num.bits();
    *this = arith_uint{};
    if (div_bits > num_bits) return *this;
    int shift = num_bits - div_bits;
    div <<= shift;
    while (shift >= 0) {
        if (num >= div) {
            num -= div;
            pn[shift / 32] |= (1U << (shift & 31));
        }
        div >>= 1;
        shift--;
    }
    return *this;
}

template <unsigned int BITS>
int arith_uint<BITS>::CompareTo(const arith_uint& b) const
{
    for (int i = WIDTH - 1; i >= 0; i--) {
        if (pn[i] < b.pn[i]) return -1;
        if (pn[i] > b.pn[i]) return 1;
    }
    return 0;
}

template <unsigned int BITS>
bool arith_uint<BITS>::EqualTo(uint64_t b) const
{
    for (int i = WIDTH - 1; i >= 2; i--) {
        if (pn[i]) return false;
    }
    return pn[1] == (b >> 32) && pn[0] == (b & 0xffffffffU);
}

template <unsigned int BITS>
double arith_uint<BITS>::GetDouble() const
{
    double ret = 0.0;
    double fact = 1.0;
    for (int i = 0; i < WIDTH; i++) {
        ret += fact * pn[i];
        fact *= 4294967296.0;
    }
    return ret;
}

template <unsigned int BITS>
unsigned int arith_uint<BITS>::bits() const
{
    for (int pos = WIDTH - 1; pos >= 0; pos--) {
        if (pn[pos]) {
            for (int nbits = 31; nbits > 0; nbits--) {
                if (pn[pos] & (1U << nbits)) return 32 * pos + nbits + 1;
            }
            return 32 * pos + 1;
        }
    }
    return 0;
}

template <unsigned int BITS>
std::string arith_uint<BITS>::ToHex() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(BITS / 4);
    for (int i = WIDTH - 1; i >= 0; i--) {
        for (int shift = 28; shift >= 0; shift -= 4) text.push_back(digits[(pn[i] >> shift) & 0xf]);
    }
    return text;
}

template <unsigned int BITS>
std::string arith_uint<BITS>::ToString() const
{
    return ToHex();
}

template class arith_uint<256>;

// The wide instance serves only multiplication, division and the bit count.
template arith_uint<6144>& arith_uint<6144>::operator*=(const arith_uint<6144>&);
template arith_uint<6144>& arith_uint<6144>::operator/=(const arith_uint<6144>&);
template unsigned int arith_uint<6144>::bits() const;

arith_uint256& arith_uint256::SetFromCompact(uint32_t compact, bool* negative, bool* overflow)
{
    const int size = compact >> 24;
    uint32_t word = compact & 0x007fffff;
    if (size <= 3) {
        word >>= 8 * (3 - size);
        *this = word;
    } else {
        *this = word;
        *this <<= 8 * (size - 3);
    }
    if (negative) *negative = word != 0 && (compact & 0x00800000) != 0;
    if (overflow) {
        *overflow = word != 0 && ((size > 34) || (word > 0xff && size > 33) || (word > 0xffff && size > 32));
    }
    return *this;
}

uint32_t arith_uint256::GetCompact(bool negative) const
{
    int size = (bits() + 7) / 8;
    uint32_t nCompact = 0;
    if (size <= 3) {
        nCompact = static_cast<uint32_t>(Low64() << 8 * (3 - size));
    } else {
        nCompact = static_cast<uint32_t>((*this >> 8 * (size - 3)).Low64());
    }
    // The mantissa is signed: a set top bit moves the value one byte down so it never reads as negative.
    if (nCompact & 0x00800000) {
        nCompact >>= 8;
        size++;
    }
    Assert((nCompact & ~0x007fffffU) == 0);
    nCompact |= static_cast<uint32_t>(size) << 24;
    if (negative && (nCompact & 0x007fffff) != 0) nCompact |= 0x00800000;
    return nCompact;
}

uint256 ArithToUint256(const arith_uint256& a)
{
    uint256 b;
    for (int i = 0; i < arith_uint256::WIDTH; i++) {
        const uint32_t word = a.pn[i];
        for (int j = 0; j < 4; j++) b.data()[4 * i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
    return b;
}

arith_uint256 UintToArith256(const uint256& a)
{
    arith_uint256 b;
    for (int i = 0; i < arith_uint256::WIDTH; i++) {
        const unsigned char* p = a.data() + 4 * i;
        b.pn[i] = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    }
    return b;
}
