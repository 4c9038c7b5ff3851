/*
 * Turns bytes into polynomials modulo q, multiplies them through the NTT and packs the results
 * back into bytes. SampleNTT output already counts as NTT-domain data, whereas SamplePolyCBD,
 * DecodeMessage and DecompressPoly give plain coefficients that must pass through NTT before
 * MultiplyNTTsAdd. InverseNTT brings accumulated products back. The arithmetic corrects by q at
 * most once per step, so it relies on inputs already in 0 … q−1 and leaves its outputs there.
 */
#include <crypto/mlkem_poly.h>

#include <crypto/mlkem_sponge.h>
#include <util/check.h>

#include <algorithm>

namespace mlkem {
namespace {

struct TwiddleTables {
    std::array<int16_t, 128> zetas;
    std::array<int16_t, 128> gammas;
    std::array<uint16_t, 128> zeta_quotients;
};

// Mirrors the low seven bits of i: 6 (0000110) becomes 48 (0110000).
unsigned BitReverse7(unsigned i)
{
    unsigned r{0};
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
    return r;
}

TwiddleTables MakeTables()
{
    // 17 is a primitive 256-th root of unity mod q; exponents reach 2·127 + 1.
    std::array<int16_t, 256> powers{};
    powers[0] = 1;
    for (size_t e = 1; e < powers.size(); ++e) powers[e] = MulModQ(powers[e - 1], 17);
    TwiddleTables tables{};
    for (unsigned i = 0; i < 128; ++i) {
        tables.zetas[i] = powers[BitReverse7(i)];
        // The odd exponents give the constants of the factors X^2 − gamma. They come in opposite
        // pairs: gammas[0] is 17 and gammas[1] is 17^129 = 3312, which is −17.
        tables.gammas[i] = powers[2 * BitReverse7(i) + 1];
        tables.zeta_quotients[i] = QuotientOf(tables.zetas[i]);
    }
    return tables;
}

const TwiddleTables& Tables()
{
    // A function-local static is initialised once; other threads wait until it is done.
    static const TwiddleTables tables{MakeTables()};
    return tables;
}

} // namespace

const std::array<int16_t, 128>& Zetas() { return Tables().zetas; }
const std::array<int16_t, 128>& Gammas() { return Tables().gammas; }

namespace {

// One layer per length, so that the inner loop has a fixed count the compiler can vectorise.
template <size_t LEN>
void ForwardLayer(Poly& f, size_t& k, const TwiddleTables& tables)
{
    for (size_t start = 0; start < N; start += 2 * LEN) {
        const int16_t zeta{tables.zetas[k]};
        const uint16_t quotient{tables.zeta_quotients[k]};
        // k runs on across the layers: LEN 128 uses entry 1, LEN 64 entries 2 and 3, and LEN 2
        // entries 64 to 127.
        ++k;
        for (size_t j = start; j < start + LEN; ++j) {
            const int16_t t{MulConstModQ(f[j + LEN], zeta, quotient)};
            // The upper half is written first because the line after it overwrites f[j], which
            // both results need.
            f[j + LEN] = SubModQ(f[j], t);
            f[j] = AddModQ(f[j], t);
        }
    }
}

template <size_t LEN>
void InverseLayer(Poly& f, size_t& k, const TwiddleTables& tables)
{
    for (size_t start = 0; start < N; start += 2 * LEN) {
        const int16_t zeta{tables.zetas[k]};
        const uint16_t quotient{tables.zeta_quotients[k]};
        // Walks the table backwards, so the entry used for a block is minus the inverse of the
        // zeta NTT used there; subtracting lower from upper below cancels that sign.
        --k;
        for (size_t j = start; j < start + LEN; ++j) {
            const int16_t t{f[j]};
            f[j] = AddModQ(t, f[j + LEN]);
            f[j + LEN] = MulConstModQ(SubModQ(f[j + LEN], t), zeta, quotient);
        }
    }
}

} // namespace

// Stops at LEN 2, because q has 256th but no 512th roots of unity. The result is 128 linear
// remainders held as coefficient pairs, not 256 independent values.
void NTT(Poly& f)
{
    const TwiddleTables& tables{Tables()};
    size_t k{1};
    ForwardLayer<128>(f, k, tables);
    ForwardLayer<64>(f, k, tables);
    ForwardLayer<32>(f, k, tables);
    ForwardLayer<16>(f, k, tables);
    ForwardLayer<8>(f, k, tables);
    ForwardLayer<4>(f, k, tables);
    ForwardLayer<2>(f, k, tables);
}

void InverseNTT(Poly& f)
{
    const TwiddleTables& tables{Tables()};
    size_t k{127};
    InverseLayer<2>(f, k, tables);
    InverseLayer<4>(f, k, tables);
    InverseLayer<8>(f, k, tables);
    InverseLayer<16>(f, k, tables);
    InverseLayer<32>(f, k, tables);
    InverseLayer<64>(f, k, tables);
    InverseLayer<128>(f, k, tables);
    constexpr int16_t INVERSE_OF_128{3303};
    constexpr uint16_t QUOTIENT{QuotientOf(INVERSE_OF_128)};
    // Each of the seven layers doubles the values, leaving a factor of 2^7 = 128. 3303 · 128 =
    // 422784 = 127q + 1, so this multiplication removes it.
    for (auto& c : f) c = MulConstModQ(c, INVERSE_OF_128, QUOTIENT);
}

// Multiplies each pair as (a0 + a1·X)(b0 + b1·X) modulo X^2 − gammas[i]. acc must hold valid
// coefficients beforehand, such as zeros for a fresh sum.
void MultiplyNTTsAdd(Poly& acc, const Poly& f, const Poly& g)
{
    const auto& gammas{Gammas()};
    for (size_t i = 0; i < N / 2; ++i) {
        const uint32_t a0{static_cast<uint16_t>(f[2 * i])}, a1{static_cast<uint16_t>(f[2 * i + 1])};
        const uint32_t b0{static_cast<uint16_t>(g[2 * i])}, b1{static_cast<uint16_t>(g[2 * i + 1])};
        // Each sum stays below 2·q^2, inside ReduceModQ's exact range.
        const uint32_t a1b1{static_cast<uint16_t>(ReduceModQ(a1 * b1))};
        // a1·b1 is reduced beforehand because a triple product can reach about 3.7·10^10, which
        // overflows 32 bits.
        const int16_t c0{ReduceModQ(a0 * b0 + a1b1 * static_cast<uint32_t>(gammas[i]))};
        const int16_t c1{ReduceModQ(a0 * b1 + a1 * b0)};
        acc[2 * i] = AddModQ(acc[2 * i], c0);
        acc[2 * i + 1] = AddModQ(acc[2 * i + 1], c1);
    }
}

void AddTo(Poly& acc, const Poly& f)
{
    for (size_t i = 0; i < N; ++i) acc[i] = AddModQ(acc[i], f[i]);
}

void SubtractFrom(Poly& acc, const Poly& f)
{
    for (size_t i = 0; i < N; ++i) acc[i] = SubModQ(acc[i], f[i]);
}

void ByteEncode(unsigned d, const Poly& f, std::span<unsigned char> out)
{
    Assert(out.size() == 32 * d);
    if (d == 12) {
        // Keys are all 12-bit: two values per three bytes.
        for (size_t i = 0; i < N / 2; ++i) {
            const auto low{static_cast<uint16_t>(f[2 * i])}, high{static_cast<uint16_t>(f[2 * i + 1])};
            out[3 * i] = static_cast<unsigned char>(low);
            // The middle byte takes the top four bits of low and the bottom four of high: 0x123
            // and 0xABC become 23 C1 AB.
            out[3 * i + 1] = static_cast<unsigned char>((low >> 8) | (high << 4));
            out[3 * i + 2] = static_cast<unsigned char>(high >> 4);
        }
        return;
    }
    // The shifts depend only on d, never on the values.
    uint64_t acc{0};
    unsigned bits{0};
    size_t pos{0};
    for (size_t i = 0; i < N; ++i) {
        // At most seven bits are left over here. Values are not masked, so one of 2^d or more
        // would corrupt its neighbour.
        acc |= uint64_t{static_cast<uint16_t>(f[i])} << bits;
        bits += d;
        while (bits >= 8) {
            out[pos++] = static_cast<unsigned char>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

void ByteDecode(unsigned d, std::span<const unsigned char> in, Poly& f)
{
    Assert(in.size() == 32 * d);
    if (d == 12) {
        // A 12-bit value lies below 2q, so one masked subtraction reduces it.
        for (size_t i = 0; i < N / 2; ++i) {
            const auto low{static_cast<int16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0F) << 8))};
            const auto high{static_cast<int16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4))};
            // low − q lies in −3329 … 766, within CorrectNegative's range; 3330 becomes 1.
            f[2 * i] = CorrectNegative(static_cast<int16_t>(low - Q));
            f[2 * i + 1] = CorrectNegative(static_cast<int16_t>(high - Q));
        }
        return;
    }
    const uint64_t mask{(uint64_t{1} << d) - 1};
    uint64_t acc{0};
    unsigned bits{0};
    size_t pos{0};
    for (size_t i = 0; i < N; ++i) {
        // Refills just enough for one value, so the 256·d bits use up the input exactly, without
        // reading past it.
        while (bits < d) {
            acc |= uint64_t{in[pos++]} << bits;
            bits += 8;
        }
        f[i] = static_cast<int16_t>(acc & mask);
        acc >>= d;
        bits -= d;
    }
}

// Detects what ByteDecode would silently reduce: an encoded 3329 would decode to 0.
bool IsCanonicalEncoding12(std::span<const unsigned char> in)
{
    Assert(in.size() == 384);
    for (size_t p = 0; p < in.size(); p += 3) {
        const unsigned low{in[p] | ((in[p + 1] & 0x0Fu) << 8)};
        const unsigned high{(in[p + 1] >> 4) | (unsigned{in[p + 2]} << 4)};
        if (low >= Q || high >= Q) return false;
    }
    return true;
}

// Works in place, leaving values below 2^d. The top of the range wraps: with d = 10, 3328 rounds
// to 1024 and is masked to 0.
void CompressPoly(unsigned d, Poly& f)
{
    for (auto& c : f) c = static_cast<int16_t>(Compress(d, c));
}

// Recovers only an approximation: with d = 4, 1664 compresses to 8, which returns as 1665.
void DecompressPoly(unsigned d, Poly& f)
{
    for (auto& c : f) c = Decompress(d, static_cast<uint16_t>(c));
}

void DecodeMessage(std::span<const unsigned char, 32> m, Poly& f)
{
    constexpr int16_t HALF_Q{(Q + 1) / 2};
    for (size_t i = 0; i < 32; ++i) {
        for (unsigned b = 0; b < 8; ++b) {
            const int16_t bit{static_cast<int16_t>((m[i] >> b) & 1)};
            // −bit is all zeros or all ones, so the mask selects 0 or 1665 without branching on a
            // message bit.
            f[8 * i + b] = static_cast<int16_t>(-bit & HALF_Q);
        }
    }
}

void EncodeMessage(const Poly& w, std::span<unsigned char, 32> m)
{
    for (size_t i = 0; i < 32; ++i) {
        unsigned byte{0};
        // Coefficients 833 … 2496 give 1 and the rest 0, so a bit survives noise of up to 831
        // either way.
        for (unsigned b = 0; b < 8; ++b) byte |= unsigned{Compress(1, w[8 * i + b])} << b;
        m[i] = static_cast<unsigned char>(byte);
    }
}

void SampleNTT(std::span<const unsigned char, 32> rho, uint8_t j, uint8_t i, Poly& f)
{
    MatrixXof xof{rho, j, i};
    // The rate is a multiple of 3, so no candidate straddles two blocks.
    static_assert(MatrixXof::BLOCK_BYTES % 3 == 0);
    unsigned char block[MatrixXof::BLOCK_BYTES];
    // Every candidate is stored and kept by advancing the count, which spares a hard-to-predict
    // branch; the two spare slots take what lands past the 256th accepted value.
    int16_t accepted[N + 2];
    size_t filled{0};
    while (filled < N) {
        xof.SqueezeBlock(block);
        for (size_t p = 0; p < sizeof(block) && filled < N; p += 3) {
            const unsigned first{block[p] | ((block[p + 1] & 0x0Fu) << 8)};
            const unsigned second{(block[p + 1] >> 4) | (unsigned{block[p + 2]} << 4)};
            accepted[filled] = static_cast<int16_t>(first);
            // A rejected candidate adds 0, so the next one overwrites its slot. Dropping values
            // instead of reducing them keeps the result uniform. A block holds 112 candidates, so
            // at least three blocks are read.
            filled += first < Q;
            accepted[filled] = static_cast<int16_t>(second);
            filled += second < Q;
        }
    }
    std::copy(accepted, accepted + N, f.begin());
}

void SamplePolyCBD(unsigned eta, std::span<const unsigned char> in, Poly& f)
{
    Assert(in.size() == 64 * eta);
    // The else branch below assumes 3, so other values must stop here.
    Assert(eta == 2 || eta == 3);
    if (eta == 2) {
        // Four bits per coefficient: two summed for x, two for y.
        for (size_t w = 0; w < N / 8; ++w) {
            const uint32_t t{in[4 * w] | (uint32_t{in[4 * w + 1]} << 8) | (uint32_t{in[4 * w + 2]} << 16) |
                             (uint32_t{in[4 * w + 3]} << 24)};
            // Adds neighbouring bits in two-bit fields; a sum is at most 2, so nothing carries
            // over. Bits 1100 give x = 0, y = 2 and the coefficient −2, stored as 3327.
            const uint32_t sums{(t & 0x55555555u) + ((t >> 1) & 0x55555555u)};
            for (unsigned c = 0; c < 8; ++c) {
                const auto x{static_cast<int32_t>((sums >> (4 * c)) & 3)};
                const auto y{static_cast<int32_t>((sums >> (4 * c + 2)) & 3)};
                f[8 * w + c] = CorrectNegative(static_cast<int16_t>(x - y));
            }
        }
    } else {
        // Six bits per coefficient: three summed for x, three for y.
        for (size_t w = 0; w < N / 4; ++w) {
            const uint32_t t{in[3 * w] | (uint32_t{in[3 * w + 1]} << 8) | (uint32_t{in[3 * w + 2]} << 16)};
            // The mask keeps every third bit, and sums of at most 3 fit their three-bit fields.
            const uint32_t sums{(t & 0x249249u) + ((t >> 1) & 0x249249u) + ((t >> 2) & 0x249249u)};
            for (unsigned c = 0; c < 4; ++c) {
                const auto x{static_cast<int32_t>((sums >> (6 * c)) & 7)};
                const auto y{static_cast<int32_t>((sums >> (6 * c + 3)) & 7)};
                f[4 * w + c] = CorrectNegative(static_cast<int16_t>(x - y));
            }
        }
    }
}

} // namespace mlkem
