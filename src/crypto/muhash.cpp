#include <crypto/muhash.h>

#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <uint256.h>
#include <util/check.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

/** (c0, c1, c2) += a * b */
inline void MultiplyAdd3(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t a, uint64_t b)
{
    const u128 t{u128{a} * b};
    const uint64_t tl{static_cast<uint64_t>(t)};
    uint64_t th{static_cast<uint64_t>(t >> 64)};
    c0 += tl;
    th += (c0 < tl);
    c1 += th;
    c2 += (c1 < th);
}

/** (c0, c1, c2) += (d0, d1, d2) * n */
inline void MultiplySmallAdd3(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t d0, uint64_t d1, uint64_t d2, uint64_t n)
{
    u128 t{u128{d0} * n + c0};
    c0 = static_cast<uint64_t>(t);
    t >>= 64;
    t += u128{d1} * n + c1;
    c1 = static_cast<uint64_t>(t);
    t >>= 64;
    c2 = static_cast<uint64_t>(t) + d2 * n + c2;
}

/** (c0, c1, c2) += x */
inline void AddWord3(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t x)
{
    c0 += x;
    const uint64_t carry{c0 < x};
    c1 += carry;
    c2 += (c1 < carry);
}

/** Takes the low word out of the accumulator and shifts it down. */
inline uint64_t Extract3(uint64_t& c0, uint64_t& c1, uint64_t& c2)
{
    const uint64_t low{c0};
    c0 = c1;
    c1 = c2;
    c2 = 0;
    return low;
}

// The inverse works on signed numbers in 50 limbs of 62 bits (value = sum limb i * 2^(62 i));
// every limb but the top one is kept in [0, 2^62) and the top one carries the sign.
constexpr int SIGNED_LIMBS{50};
constexpr uint64_t M62{~uint64_t{0} >> 2};
using Signed62 = int64_t[SIGNED_LIMBS];
// p = -1103717 + 2^34 * 2^(62 * 49); the limbs between are zero.
constexpr int64_t MODULUS_LOW{-static_cast<int64_t>(BigNum3072::MAX_PRIME_DIFF)};
constexpr int64_t MODULUS_TOP{int64_t{1} << 34};
constexpr uint64_t MODULUS_INV62{0x70a1421da087d93}; // p^-1 mod 2^62

/** -x^-1 mod 256 for odd x = 2i + 1 at index i. */
constexpr uint8_t NEGATED_INVERSES[128]{
    255, 85, 51, 73, 199, 93, 59, 17, 15, 229, 195, 89, 215, 237, 203, 33,
    31, 117, 83, 105, 231, 125, 91, 49, 47, 5, 227, 121, 247, 13, 235, 65,
    63, 149, 115, 137, 7, 157, 123, 81, 79, 37, 3, 153, 23, 45, 11, 97,
    95, 181, 147, 169, 39, 189, 155, 113, 111, 69, 35, 185, 55, 77, 43, 129,
    127, 213, 179, 201, 71, 221, 187, 145, 143, 101, 67, 217, 87, 109, 75, 161,
    159, 245, 211, 233, 103, 253, 219, 177, 175, 133, 99, 249, 119, 141, 107, 193,
    191, 21, 243, 9, 135, 29, 251, 209, 207, 165, 131, 25, 151, 173, 139, 225,
    223, 53, 19, 41, 167, 61, 27, 241, 239, 197, 163, 57, 183, 205, 171, 1,
};

struct Transition {
    int64_t u, v, q, r;
};

/** 62 divsteps on the low bits of f (odd) and g, in variable time; returns the new eta.
 *  Afterwards f' * 2^62 = u f + v g and g' * 2^62 = q f + r g. */
int64_t Divsteps62(int64_t eta, uint64_t f, uint64_t g, Transition& t)
{
    uint64_t u{1}, v{0}, q{0}, r{1};
    int left{62};
    while (true) {
        // Even g: halve it (by doubling f's row instead) as many times as it has zero low bits.
        const int zeros{std::countr_zero(g | (~uint64_t{0} << left))};
        g >>= zeros;
        u <<= zeros;
        v <<= zeros;
        eta -= zeros;
        left -= zeros;
        if (left == 0) break;
        if (eta < 0) {
            const uint64_t old_f{f}, old_u{u}, old_v{v};
            eta = -eta;
            f = g;
            u = q;
            v = r;
            g = -old_f;
            q = -old_u;
            r = -old_v;
        }
        // Cancel up to 8 low bits of g at once with one multiple of f, as long as no swap is due.
        const int limit{static_cast<int>(std::min<int64_t>({eta + 1, left, 8}))};
        const uint64_t mask{(~uint64_t{0} >> (64 - limit))};
        const uint64_t w{(g * NEGATED_INVERSES[(f >> 1) & 127]) & mask};
        g += f * w;
        q += u * w;
        r += v * w;
    }
    t = {static_cast<int64_t>(u), static_cast<int64_t>(v), static_cast<int64_t>(q), static_cast<int64_t>(r)};
    return eta;
}

/** (d, e) = t (d, e) / 2^62 mod p, keeping both in (-2p, p). */
void UpdateDE(Signed62& d, Signed62& e, const Transition& t)
{
    const int64_t d_sign{d[SIGNED_LIMBS - 1] >> 63}, e_sign{e[SIGNED_LIMBS - 1] >> 63};
    // Adding p for each negative input puts the sum in (-2^62 p, 2^62 p) before the correction below.
    int64_t md{(t.u & d_sign) + (t.v & e_sign)};
    int64_t me{(t.q & d_sign) + (t.r & e_sign)};
    i128 cd{i128{t.u} * d[0] + i128{t.v} * e[0]};
    i128 ce{i128{t.q} * d[0] + i128{t.r} * e[0]};
    // Subtract the multiple of p that clears the low 62 bits.
    md -= static_cast<int64_t>((MODULUS_INV62 * static_cast<uint64_t>(cd) + static_cast<uint64_t>(md)) & M62);
    me -= static_cast<int64_t>((MODULUS_INV62 * static_cast<uint64_t>(ce) + static_cast<uint64_t>(me)) & M62);
    cd += i128{MODULUS_LOW} * md;
    ce += i128{MODULUS_LOW} * me;
    cd >>= 62;
    ce >>= 62;
    for (int i = 1; i < SIGNED_LIMBS; ++i) {
        cd += i128{t.u} * d[i] + i128{t.v} * e[i];
        ce += i128{t.q} * d[i] + i128{t.r} * e[i];
        if (i == SIGNED_LIMBS - 1) {
            cd += i128{MODULUS_TOP} * md;
            ce += i128{MODULUS_TOP} * me;
        }
        d[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cd) & M62);
        e[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(ce) & M62);
        cd >>= 62;
        ce >>= 62;
    }
    d[SIGNED_LIMBS - 1] = static_cast<int64_t>(cd);
    e[SIGNED_LIMBS - 1] = static_cast<int64_t>(ce);
}

/** (f, g) = t (f, g) / 2^62 over the first len limbs; the division is exact. */
void UpdateFG(Signed62& f, Signed62& g, int len, const Transition& t)
{
    i128 cf{i128{t.u} * f[0] + i128{t.v} * g[0]};
    i128 cg{i128{t.q} * f[0] + i128{t.r} * g[0]};
    cf >>= 62;
    cg >>= 62;
    for (int i = 1; i < len; ++i) {
        cf += i128{t.u} * f[i] + i128{t.v} * g[i];
        cg += i128{t.q} * f[i] + i128{t.r} * g[i];
        f[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cf) & M62);
        g[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cg) & M62);
        cf >>= 62;
        cg >>= 62;
    }
    f[len - 1] = static_cast<int64_t>(cf);
    g[len - 1] = static_cast<int64_t>(cg);
}

/** Carries every limb but the top one into [0, 2^62). */
void Normalize(Signed62& x)
{
    for (int i = 0; i < SIGNED_LIMBS - 1; ++i) {
        x[i + 1] += x[i] >> 62;
        x[i] &= static_cast<int64_t>(M62);
    }
}

/** Adds p when mask is all ones, nothing when it is zero. */
void AddModulusMasked(Signed62& x, int64_t mask)
{
    x[0] += MODULUS_LOW & mask;
    x[SIGNED_LIMBS - 1] += MODULUS_TOP & mask;
    Normalize(x);
}

} // namespace

void BigNum3072::SetToOne()
{
    limbs[0] = 1;
    std::fill(limbs + 1, limbs + LIMBS, 0);
}

void BigNum3072::FromBytes(const unsigned char data[BYTE_SIZE])
{
    for (int i = 0; i < LIMBS; ++i) limbs[i] = ReadLE64(data + 8 * i);
}

void BigNum3072::ToBytes(unsigned char out[BYTE_SIZE]) const
{
    for (int i = 0; i < LIMBS; ++i) WriteLE64(out + 8 * i, limbs[i]);
}

bool BigNum3072::IsAtLeastModulus() const
{
    if (limbs[0] < ~uint64_t{0} - MAX_PRIME_DIFF + 1) return false;
    return std::all_of(limbs + 1, limbs + LIMBS, [](uint64_t limb) { return limb == ~uint64_t{0}; });
}

void BigNum3072::SubtractModulus()
{
    // value - p = value + 1103717 - 2^3072: add and drop the carry out of the top limb.
    uint64_t carry{MAX_PRIME_DIFF};
    for (int i = 0; i < LIMBS && carry != 0; ++i) {
        limbs[i] += carry;
        carry = limbs[i] < carry;
    }
}

void BigNum3072::Multiply(const BigNum3072& b)
{
    uint64_t c0{0}, c1{0}, c2{0};
    BigNum3072 result;
    // Product scanning; the part of column i + 48 (above 2^3072) folds onto column i times 1103717.
    for (int i = 0; i < LIMBS - 1; ++i) {
        uint64_t d0{0}, d1{0}, d2{0};
        for (int k = i + 1; k < LIMBS; ++k) MultiplyAdd3(d0, d1, d2, limbs[k], b.limbs[i + LIMBS - k]);
        MultiplySmallAdd3(c0, c1, c2, d0, d1, d2, MAX_PRIME_DIFF);
        for (int k = 0; k <= i; ++k) MultiplyAdd3(c0, c1, c2, limbs[k], b.limbs[i - k]);
        result.limbs[i] = Extract3(c0, c1, c2);
    }
    for (int k = 0; k < LIMBS; ++k) MultiplyAdd3(c0, c1, c2, limbs[k], b.limbs[LIMBS - 1 - k]);
    result.limbs[LIMBS - 1] = Extract3(c0, c1, c2);

    // What is left is a multiple of 2^3072: fold it in times 1103717.
    const uint64_t high0{c0}, high1{c1};
    c0 = 0;
    c1 = 0;
    c2 = 0;
    MultiplySmallAdd3(c0, c1, c2, high0, high1, 0, MAX_PRIME_DIFF);
    for (int i = 0; i < LIMBS; ++i) {
        AddWord3(c0, c1, c2, result.limbs[i]);
        result.limbs[i] = Extract3(c0, c1, c2);
    }
    Assert(c1 == 0);
    Assert(c0 == 0 || c0 == 1);

    if (result.IsAtLeastModulus()) result.SubtractModulus();
    // A carried 2^3072 is worth 1103717; result is below p here, so adding it cannot overflow.
    if (c0 == 1) result.SubtractModulus();
    *this = result;
}

BigNum3072 BigNum3072::Inverse() const
{
    Signed62 f{}, g{}, d{}, e{};
    f[0] = MODULUS_LOW;
    f[SIGNED_LIMBS - 1] = MODULUS_TOP;
    for (int i = 0; i < SIGNED_LIMBS; ++i) {
        const int bit{62 * i}, limb{bit / 64}, offset{bit % 64};
        uint64_t value{limbs[limb] >> offset};
        if (offset > 2 && limb + 1 < LIMBS) value |= limbs[limb + 1] << (64 - offset);
        g[i] = static_cast<int64_t>(value & M62);
    }
    e[0] = 1;

    int64_t eta{-1};
    int len{SIGNED_LIMBS};
    while (true) {
        Transition t;
        eta = Divsteps62(eta, static_cast<uint64_t>(f[0]), static_cast<uint64_t>(g[0]), t);
        UpdateDE(d, e, t);
        UpdateFG(f, g, len, t);
        if (g[0] == 0 && std::all_of(g + 1, g + len, [](int64_t limb) { return limb == 0; })) break;
        // Drop a top limb that both f and g only use for sign extension.
        const int64_t f_top{f[len - 1]}, g_top{g[len - 1]};
        if (len > 1 && ((f_top ^ (f_top >> 63)) | (g_top ^ (g_top >> 63))) == 0) {
            f[len - 2] = static_cast<int64_t>(static_cast<uint64_t>(f[len - 2]) | (static_cast<uint64_t>(f_top) << 62));
            g[len - 2] = static_cast<int64_t>(static_cast<uint64_t>(g[len - 2]) | (static_cast<uint64_t>(g_top) << 62));
            --len;
        }
    }

    // f is +1 or -1 and d the inverse up to that sign; bring d from (-2p, p) into [0, p).
    AddModulusMasked(d, d[SIGNED_LIMBS - 1] >> 63);
    const int64_t negate{f[len - 1] >> 63};
    for (int64_t& limb : d) limb = (limb ^ negate) - negate;
    Normalize(d);
    AddModulusMasked(d, d[SIGNED_LIMBS - 1] >> 63);

    BigNum3072 out;
    u128 acc{0};
    int bits{0}, next{0};
    for (int i = 0; i < SIGNED_LIMBS; ++i) {
        acc |= u128{static_cast<uint64_t>(d[i])} << bits;
        bits += 62;
        while (bits >= 64 && next < LIMBS) {
            out.limbs[next++] = static_cast<uint64_t>(acc);
            acc >>= 64;
            bits -= 64;
        }
    }
    return out;
}

void BigNum3072::Divide(const BigNum3072& b)
{
    if (IsAtLeastModulus()) SubtractModulus();
    BigNum3072 divisor{b};
    if (divisor.IsAtLeastModulus()) divisor.SubtractModulus();
    Multiply(divisor.Inverse());
    if (IsAtLeastModulus()) SubtractModulus();
}

BigNum3072 MuHash3072::MapToBigNum(std::span<const unsigned char> in)
{
    unsigned char hash[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(in.data(), in.size()).Finalize(hash);
    std::byte expanded[BigNum3072::BYTE_SIZE];
    ChaCha20Core{std::as_bytes(std::span{hash})}.Keystream(expanded);
    BigNum3072 number;
    number.FromBytes(reinterpret_cast<const unsigned char*>(expanded));
    return number;
}

MuHash3072::MuHash3072() noexcept
{
    m_numerator.SetToOne();
    m_denominator.SetToOne();
}

MuHash3072::MuHash3072(std::span<const unsigned char> in) noexcept
{
    m_numerator = MapToBigNum(in);
    m_denominator.SetToOne();
}

MuHash3072& MuHash3072::Insert(std::span<const unsigned char> in) noexcept
{
    m_numerator.Multiply(MapToBigNum(in));
    return *this;
}

MuHash3072& MuHash3072::Remove(std::span<const unsigned char> in) noexcept
{
    m_denominator.Multiply(MapToBigNum(in));
    return *this;
}

MuHash3072& MuHash3072::operator*=(const MuHash3072& mul) noexcept
{
    m_numerator.Multiply(mul.m_numerator);
    m_denominator.Multiply(mul.m_denominator);
    return *this;
}

MuHash3072& MuHash3072::operator/=(const MuHash3072& div) noexcept
{
    m_numerator.Multiply(div.m_denominator);
    m_denominator.Multiply(div.m_numerator);
    return *this;
}

void MuHash3072::Finalize(uint256& out) noexcept
{
    m_numerator.Divide(m_denominator);
    m_denominator.SetToOne();
    unsigned char bytes[BigNum3072::BYTE_SIZE];
    m_numerator.ToBytes(bytes);
    CSHA256().Write(bytes, sizeof(bytes)).Finalize(out.data());
}
