/*
 * Checks the ML-KEM polynomial arithmetic against slow, direct formulas: rounded division, true
 * residues, schoolbook products and bit-by-bit sums. Where the input range is small enough the
 * tests walk all of it; elsewhere they draw polynomials or bytes from generators with fixed seeds,
 * so a failure can be repeated. Expected coefficients are brought into 0..Q-1 before comparison,
 * so a result that is merely congruent modulo Q fails.
 */
#include <crypto/mlkem_poly.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace {

using namespace mlkem;

Poly RandomPoly(std::mt19937& rng)
{
    std::uniform_int_distribution<int> coefficient{0, Q - 1};
    Poly f;
    for (auto& c : f) c = static_cast<int16_t>(coefficient(rng));
    return f;
}

// Reduces after each multiplication, so the running product stays far below the int64_t limit. The
// plain loop is enough for exponents that reach only 255 here.
int64_t PowMod(int64_t base, unsigned exponent)
{
    int64_t result{1};
    for (unsigned i = 0; i < exponent; ++i) result = result * base % Q;
    return result;
}

// Mirrors the low seven bits: 1 becomes 64 and 3 becomes 96, so zetas[1] is 17^64 = 1729 modulo
// 3329.
unsigned BitReverse7(unsigned i)
{
    unsigned r{0};
    for (unsigned b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
    return r;
}

TEST(MlKemTables, EqualPowersOfSeventeen)
{
    const auto& zetas{Zetas()};
    const auto& gammas{Gammas()};
    EXPECT_EQ((std::vector<int16_t>{zetas.begin(), zetas.begin() + 4}), (std::vector<int16_t>{1, 1729, 2580, 3289}));
    EXPECT_EQ((std::vector<int16_t>{gammas.begin(), gammas.begin() + 4}), (std::vector<int16_t>{17, 3312, 2761, 568}));
    for (unsigned i = 0; i < 128; ++i) {
        EXPECT_EQ(zetas[i], PowMod(17, BitReverse7(i))) << i;
        EXPECT_EQ(gammas[i], PowMod(17, 2 * BitReverse7(i) + 1)) << i;
    }
}

TEST(MlKemTables, ThreadsSeeOneCopy)
{
    std::vector<const int16_t*> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
        // Each thread writes its own element of a vector that is not resized, so no lock is
        // needed, and the joins come before the reads. The index is captured by value because the
        // loop variable moves on while threads run.
        threads.emplace_back([&seen, t] { seen[t] = Zetas().data(); });
    }
    for (auto& th : threads) th.join();
    for (const int16_t* p : seen) EXPECT_EQ(p, Zetas().data());
}

TEST(MlKemArithmetic, CompressAndDecompressMatchRoundedDivision)
{
    for (unsigned d : {1u, 4u, 5u, 10u, 11u}) {
        for (uint32_t x = 0; x < Q; ++x) {
            // Adding Q before dividing by 2Q rounds to nearest. For d=1, x=832 gives 6657/6658 = 0
            // and x=833 gives 6661/6658 = 1; x=2497 gives 2, which the final modulo wraps to 0.
            const uint32_t expected{((x << (d + 1)) + Q) / (2 * Q) % (1u << d)};
            ASSERT_EQ(Compress(d, static_cast<int16_t>(x)), expected) << "d=" << d << " x=" << x;
        }
        for (uint32_t y = 0; y < (1u << d); ++y) {
            // round(q·y / 2^d), halves up
            const uint32_t expected{(2 * Q * y + (1u << d)) / (1u << (d + 1))};
            ASSERT_EQ(Decompress(d, static_cast<uint16_t>(y)), static_cast<int16_t>(expected)) << "d=" << d << " y=" << y;
        }
    }
    // Half of 3329 is 1664.5, so 1665 pins the upward rounding.
    EXPECT_EQ(Decompress(1, 1), 1665);
}

TEST(MlKemArithmetic, ReductionsEqualTrueResidueOverWholeRange)
{
    // Every input the lattice code can produce lies below 2·q^2 < 2^25.
    for (uint32_t x = 0; x < (1u << 25); ++x) {
        if (DivideByQ(x) != x / Q || ReduceModQ(x) != static_cast<int16_t>(x % Q)) {
            FAIL() << "x=" << x;
        }
    }
    for (int32_t x = -Q; x < Q; ++x) {
        // C++ remainders take the sign of the dividend, hence the added Q: -1 becomes 3328, while
        // -3329 becomes 0.
        ASSERT_EQ(CorrectNegative(static_cast<int16_t>(x)), (x % Q + Q) % Q) << x;
    }
    for (int32_t a = 0; a < Q; ++a) {
        for (int32_t b = 0; b < Q; ++b) {
            const auto a16{static_cast<int16_t>(a)}, b16{static_cast<int16_t>(b)};
            // The quotient handed to MulConstModQ is taken from its second factor, b, and has to
            // match that factor.
            if (AddModQ(a16, b16) != (a + b) % Q || SubModQ(a16, b16) != (a - b + Q) % Q ||
                MulModQ(a16, b16) != a * b % Q || MulConstModQ(a16, b16, QuotientOf(b16)) != a * b % Q) {
                FAIL() << "a=" << a << " b=" << b;
            }
        }
    }
}

TEST(MlKemNtt, ProductsMatchNegacyclicSchoolbookProducts)
{
    std::mt19937 rng{1};
    for (int round = 0; round < 3; ++round) {
        const Poly f{RandomPoly(rng)}, g{RandomPoly(rng)};
        // 64 bits are needed because sums are reduced only at the comparison: 256 products of up
        // to 3328^2 can reach about 2.8e9, beyond int32_t.
        std::vector<int64_t> expected(N, 0);
        for (size_t i = 0; i < N; ++i) {
            for (size_t j = 0; j < N; ++j) {
                const int64_t product{int64_t{f[i]} * g[j]};
                // X^256 = −1
                if (i + j < N) {
                    expected[i + j] += product;
                } else {
                    // Terms past the top degree wrap with a minus sign: i=200 and j=100 subtract
                    // from coefficient 44.
                    expected[i + j - N] -= product;
                }
            }
        }
        // h starts at zero, so what MultiplyNTTsAdd leaves in it is the product alone.
        Poly f_hat{f}, g_hat{g}, h{};
        NTT(f_hat);
        NTT(g_hat);
        MultiplyNTTsAdd(h, f_hat, g_hat);
        InverseNTT(h);
        for (size_t i = 0; i < N; ++i) ASSERT_EQ(h[i], ((expected[i] % Q) + Q) % Q) << i;

        Poly back{f};
        NTT(back);
        InverseNTT(back);
        EXPECT_EQ(back, f);
    }
}

TEST(MlKemEncoding, RoundTripsAndPacksLowBitsFirst)
{
    std::mt19937 rng{2};
    for (unsigned d : {1u, 4u, 5u, 10u, 11u, 12u}) {
        // Twelve bits can hold values up to 4095, but decoding reduces them modulo Q, so only
        // values below Q survive the round trip.
        const uint32_t limit{d == 12 ? uint32_t{Q} : 1u << d};
        std::uniform_int_distribution<uint32_t> value{0, limit - 1};
        Poly f;
        for (auto& c : f) c = static_cast<int16_t>(value(rng));
        // Forces the largest allowed value into the input, which the random draw might miss.
        f[0] = static_cast<int16_t>(limit - 1);
        std::vector<unsigned char> bytes(32 * d);
        ByteEncode(d, f, bytes);
        Poly back;
        ByteDecode(d, bytes, back);
        EXPECT_EQ(back, f) << "d=" << d;
    }
    Poly f{};
    f[0] = 1;
    f[1] = 2;
    std::vector<unsigned char> bytes(384);
    ByteEncode(12, f, bytes);
    // Two coefficients share three bytes. The 1 fills byte 0 and leaves the low nibble of byte 1
    // zero; the low nibble of the 2 goes into the high nibble of byte 1, giving 0x20.
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[1], 0x20);
    EXPECT_EQ(bytes[2], 0x00);
}

TEST(MlKemEncoding, DecodeReducesOnlyTwelveBitValues)
{
    std::vector<unsigned char> all_ones(32 * 12, 0xFF);
    Poly f;
    ByteDecode(12, all_ones, f);
    for (auto c : f) ASSERT_EQ(c, 4095 - Q);
    all_ones.resize(32 * 11);
    ByteDecode(11, all_ones, f);
    for (auto c : f) ASSERT_EQ(c, 2047);

    // 3328 is the largest canonical value; 3329 is not.
    std::vector<unsigned char> block(384, 0);
    EXPECT_TRUE(IsCanonicalEncoding12(block));
    // Byte 1 is shared: its low nibble is the top of the first value and its high nibble the
    // bottom of the second.
    block[1] = 0x0D;
    block[2] = 0xD0; // 0xD00 = 3328 in both halves
    EXPECT_TRUE(IsCanonicalEncoding12(block));
    block[1] = 0x1D; // high half 0xD01 = 3329
    EXPECT_FALSE(IsCanonicalEncoding12(block));
    block[0] = 0x01;
    block[1] = 0x0D; // low half 0xD01 = 3329
    EXPECT_FALSE(IsCanonicalEncoding12(block));
}

TEST(MlKemEncoding, MessageSurvivesNoiseBelowAQuarterOfQ)
{
    std::array<unsigned char, 32> m;
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<unsigned char>(i * 37 + 11);
    Poly f;
    DecodeMessage(m, f);
    for (size_t i = 0; i < N; ++i) EXPECT_EQ(f[i], ((m[i / 8] >> (i % 8)) & 1) * 1665);
    // A set bit decodes to 1665. Adding 831 gives 2496, the last value that rounds to 1, and
    // subtracting 832 gives 833, the first that does.
    for (int16_t noise : {-832, -1, 1, 831}) {
        Poly noisy{f};
        // Subtracting Q ahead of positive noise keeps the sum within -Q..Q-1, the range tested for
        // CorrectNegative: 1665 + 831 - 3329 = -833, which becomes 2496.
        for (auto& c : noisy) c = CorrectNegative(static_cast<int16_t>(c + noise - (noise > 0 ? Q : 0)));
        std::array<unsigned char, 32> back;
        EncodeMessage(noisy, back);
        EXPECT_EQ(back, m) << noise;
    }
}

TEST(MlKemSampling, CbdEqualsBitSumDifferences)
{
    std::mt19937 rng{3};
    std::uniform_int_distribution<int> byte{0, 255};
    for (unsigned eta : {2u, 3u}) {
        std::vector<unsigned char> in(64 * eta);
        for (auto& b : in) b = static_cast<unsigned char>(byte(rng));
        Poly f;
        SamplePolyCBD(eta, in, f);
        const auto bit{[&](size_t i) { return (in[i / 8] >> (i % 8)) & 1; }};
        for (size_t i = 0; i < N; ++i) {
            int x{0}, y{0};
            for (size_t j = 0; j < eta; ++j) {
                // Each coefficient takes 2·eta consecutive bits, the first half added and the
                // second subtracted. With eta=3, coefficient 1 uses bits 6 to 8 minus bits 9 to
                // 11.
                x += bit(2 * i * eta + j);
                y += bit(2 * i * eta + eta + j);
            }
            ASSERT_EQ(f[i], (x - y + Q) % Q) << "eta=" << eta << " i=" << i;
        }
    }
}

} // namespace
