// Polynomial arithmetic of ML-KEM over Z_q[X]/(X^256 + 1), q = 3329: reductions, NTT and its
// inverse, NTT-domain products, Compress/Decompress, ByteEncode/ByteDecode and the two samplers.
// Used by crypto/mlkem. Everything but SampleNTT (which reads public data) runs in constant
// time: no division, remainder or branch on coefficient values. The twiddle tables are filled
// once, thread-safely; all other state belongs to the caller.
#ifndef ZELTAR_CRYPTO_MLKEM_POLY_H
#define ZELTAR_CRYPTO_MLKEM_POLY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace mlkem {

constexpr int32_t Q{3329};
constexpr size_t N{256};

/** 256 coefficients, each kept in 0 … q−1 between steps. */
using Poly = std::array<int16_t, N>;

/** floor(x / q) by multiply and shift; exact for every x below 2^25, which covers 2·(q−1)^2. */
constexpr uint32_t DivideByQ(uint32_t x)
{
    return static_cast<uint32_t>((uint64_t{x} * 20642679u) >> 36);
}

/** x mod q for x below 2^25. */
constexpr int16_t ReduceModQ(uint32_t x)
{
    return static_cast<int16_t>(x - DivideByQ(x) * static_cast<uint32_t>(Q));
}

// The helpers below stay in 16-bit arithmetic so that loops over whole polynomials vectorise.

/** Adds q when x is negative, by mask. x must lie in −q … q−1. */
constexpr int16_t CorrectNegative(int16_t x)
{
    return static_cast<int16_t>(x + ((x >> 15) & Q));
}

constexpr int16_t AddModQ(int16_t a, int16_t b) { return CorrectNegative(static_cast<int16_t>(a + b - Q)); }
constexpr int16_t SubModQ(int16_t a, int16_t b) { return CorrectNegative(static_cast<int16_t>(a - b)); }
constexpr int16_t MulModQ(int16_t a, int16_t b)
{
    return ReduceModQ(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

/**
 * b·w mod q for a fixed w, given w_quotient = floor(w·2^16 / q). The quotient estimate
 * (b·w_quotient) >> 16 is at most one short of floor(b·w / q), so b·w minus estimate·q lies
 * in 0 … 2q−1: its low 16 bits are exact and one masked subtraction finishes.
 */
constexpr int16_t MulConstModQ(int16_t b, int16_t w, uint16_t w_quotient)
{
    const auto ub{static_cast<uint16_t>(b)};
    const auto estimate{static_cast<uint16_t>((uint32_t{ub} * w_quotient) >> 16)};
    const auto r{static_cast<uint16_t>(static_cast<uint16_t>(ub * static_cast<uint16_t>(w)) -
                                       static_cast<uint16_t>(estimate * static_cast<uint16_t>(Q)))};
    return CorrectNegative(static_cast<int16_t>(r - Q));
}

/** floor(w·2^16 / q), for MulConstModQ; computed once per constant, never on secrets. */
constexpr uint16_t QuotientOf(int16_t w)
{
    return static_cast<uint16_t>((static_cast<uint32_t>(w) << 16) / Q);
}

/** Compress_d(x) = round(2^d·x / q) mod 2^d, as ((x·2^(d+1) + q) / 2) / q. */
constexpr uint16_t Compress(unsigned d, int16_t x)
{
    const uint32_t numerator{(static_cast<uint32_t>(x) << (d + 1)) + Q};
    return static_cast<uint16_t>(DivideByQ(numerator >> 1) & ((1u << d) - 1));
}

/** Decompress_d(y) = round(q·y / 2^d), y below 2^d. */
constexpr int16_t Decompress(unsigned d, uint16_t y)
{
    return static_cast<int16_t>((uint32_t{y} * Q + (1u << (d - 1))) >> d);
}

/** zetas[i] = 17^BitRev7(i) mod q. */
const std::array<int16_t, 128>& Zetas();
/** gammas[i] = 17^(2·BitRev7(i) + 1) mod q. */
const std::array<int16_t, 128>& Gammas();

void NTT(Poly& f);
void InverseNTT(Poly& f);
/** acc += f ∘ g in the NTT domain. */
void MultiplyNTTsAdd(Poly& acc, const Poly& f, const Poly& g);
void AddTo(Poly& acc, const Poly& f);
void SubtractFrom(Poly& acc, const Poly& f);

/** ByteEncode_d of 256 values below 2^d (or below q for d = 12) into 32·d bytes. */
void ByteEncode(unsigned d, const Poly& f, std::span<unsigned char> out);
/** ByteDecode_d of 32·d bytes; values are reduced modulo q only for d = 12. */
void ByteDecode(unsigned d, std::span<const unsigned char> in, Poly& f);
/** True when every 12-bit value in the 384 bytes is below q (public data: may exit early). */
bool IsCanonicalEncoding12(std::span<const unsigned char> in);

void CompressPoly(unsigned d, Poly& f);
void DecompressPoly(unsigned d, Poly& f);

/** The message polynomial: each bit of the 32 bytes becomes 0 or (q + 1) / 2. */
void DecodeMessage(std::span<const unsigned char, 32> m, Poly& f);
/** ByteEncode_1(Compress_1(w)). */
void EncodeMessage(const Poly& w, std::span<unsigned char, 32> m);

/** SampleNTT from the SHAKE128 stream of ρ ‖ j ‖ i; the only routine here that branches on values. */
void SampleNTT(std::span<const unsigned char, 32> rho, uint8_t j, uint8_t i, Poly& f);
/** SamplePolyCBD_eta of 64·eta bytes, eta 2 or 3. */
void SamplePolyCBD(unsigned eta, std::span<const unsigned char> in, Poly& f);

} // namespace mlkem

#endif // ZELTAR_CRYPTO_MLKEM_POLY_H
