/*
 * Checks the Keccak-based functions of ML-KEM against published digests, the separate SHA3-256
 * class and stored fixtures. Inputs come from a fixed byte pattern, and most fixtures hold the
 * SHA-256 of an output instead of the output itself. RunSponge drives a sponge directly with
 * chosen piece sizes, while G, J, H, PRF and MatrixXof are called through their own interfaces.
 * Lengths cluster around the sponge rates, where padding and block changes happen.
 */
#include <crypto/mlkem_sponge.h>

#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <crypto/sha3.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using namespace mlkem;

// The fixtures below were made once with Python's hashlib over this message pattern.
std::vector<unsigned char> Message(size_t n)
{
    // The stored digests depend on this exact pattern, so changing it invalidates them. The cast
    // keeps the low byte: i=9 gives 284, stored as 28.
    std::vector<unsigned char> m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 31 + 5);
    return m;
}

std::string Sha256Hex(std::span<const unsigned char> data)
{
    unsigned char digest[32];
    CSHA256{}.Write(data.data(), data.size()).Finalize(digest);
    return HexEncode(digest);
}

/** Absorbs in pieces of the given size and squeezes in pieces of another, to cross lane and block edges. */
template <typename Sponge>
std::vector<unsigned char> RunSponge(std::span<const unsigned char> in, size_t out_len, size_t in_piece, size_t out_piece)
{
    // The order is fixed: absorb everything, Finish once, then squeeze. Both piece sizes must be
    // non-zero or the loops would not advance. Empty input skips Absorb entirely, so Finish then
    // acts on a fresh sponge.
    Sponge sponge;
    for (size_t p = 0; p < in.size(); p += in_piece) sponge.Absorb(in.subspan(p, std::min(in_piece, in.size() - p)));
    sponge.Finish();
    std::vector<unsigned char> out(out_len);
    for (size_t p = 0; p < out_len; p += out_piece) {
        // Successive calls have to continue the same output stream, since the pieces are laid end
        // to end and compared as one.
        sponge.Squeeze(std::span{out}.subspan(p, std::min(out_piece, out_len - p)));
    }
    return out;
}

TEST(MlKemSponge, EmptyInputGivesPublishedDigests)
{
    EXPECT_EQ(HexEncode(RunSponge<Shake128Sponge>({}, 32, 1, 32)),
              "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
    EXPECT_EQ(HexEncode(RunSponge<Shake256Sponge>({}, 32, 1, 32)),
              "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
    // Squeezes just 16 of the 64 digest bytes, so a request shorter than the full digest must
    // still give its leading bytes.
    EXPECT_EQ(HexEncode(RunSponge<Sha3_512Sponge>({}, 16, 1, 16)), "a69f73cca23a9ac5c8b567dc185a756e");
}

TEST(MlKemSponge, HEqualsSha3_256)
{
    // SHA3-256 absorbs 136 bytes per block, so 135 leaves one byte for padding, 136 pushes the
    // padding into a block of its own and 137 starts a second data block. 7 and 8 do the same
    // around a 64-bit lane.
    for (size_t len : {0, 1, 7, 8, 135, 136, 137, 1184}) {
        const auto msg{Message(len)};
        unsigned char expected[32], actual[32];
        CSHA3_256{}.Write(msg).Finalize(expected);
        H(msg, actual);
        EXPECT_EQ(HexEncode(actual), HexEncode(expected)) << len;
    }
}

TEST(MlKemSponge, OutputsAroundTheRatesMatchFixtures)
{
    struct Case {
        std::string function;
        size_t in_len;
        size_t out_len;
        std::string sha256_of_output;
    };
    // The rates are 72 bytes for G, 136 for J and SHAKE256, and 168 for SHAKE128, and each is met
    // from one below to one above. For the SHAKE functions the output length varies as well: one
    // byte more than the rate needs another permutation while squeezing.
    const Case cases[]{
        {"G", 71, 64, "c975cc2671d28abb1986976c09854ad0b53e4f04fdb64893aa066f39c4164c8d"},
        {"G", 72, 64, "8ce7342d1db3cb1cbfdcd9eef1e9b58a6616c588d6282c5e503dc95a84b76bfd"},
        {"G", 73, 64, "6628114ae33ddf0c0eaaa7d95e9f3bbc5c192ed97f772f3c46174628f9d13c07"},
        {"J", 135, 32, "b807604861b6919f8ef0640b7ec65d847855e879fcaad279af12f8d4af2e6b97"},
        {"J", 136, 32, "535bb80c9e30eda07200772019c7352619da2f07591c8bb3db51e95258fb45ca"},
        {"J", 137, 32, "132ad6ac44a267f8df879d26b2559c6d6ccf625aed76790ca5d57ab74bf5cdce"},
        {"SHAKE128", 167, 167, "29cd9760c455d104bca2ad89c3ec540b7131738b29ca93e2277bd1a7838d0d75"},
        {"SHAKE128", 167, 168, "7fc9b5c40cd670acd1e4b3a3d2bd50d866429ba8e86867559b84fc65745e4a7b"},
        {"SHAKE128", 167, 169, "5e094a77536d4cd5ef00bd67368f865f3c84cabc74e37ac52060a08c8ff5ede2"},
        {"SHAKE128", 168, 167, "4cf6291e29640a9813097111910ec00d63cbdce6d3db6887171aa941ad1e4079"},
        {"SHAKE128", 168, 168, "5697084ca70e7aba27bc5949170967ad291107a6c714bcb4b006d3fccc18580c"},
        {"SHAKE128", 168, 169, "55ce6e70f110b43d99295a110f08ea7dfbe90e2d9affaf6bd1abdcf72f630d7b"},
        {"SHAKE128", 169, 167, "83f3ae074837da967fabfba579fbb98fe2a209026e74c033729402ad8728a016"},
        {"SHAKE128", 169, 168, "d2eeedc54d71542cd040bba6300f815cde2fbe73a6a0f64412888d9d31a72ea7"},
        {"SHAKE128", 169, 169, "22ebac17343c53869396587f5c2138907598da0b41c0e2e98701588bc91cc264"},
        {"SHAKE256", 135, 135, "93d877633be3bef338b53e5f48356296fa94bfbb5908b19d29746ff32704f953"},
        {"SHAKE256", 135, 136, "05470f55c5b9275390fb460499a8f86391d3c8a885cc85d4aa213295397e311d"},
        {"SHAKE256", 135, 137, "98a1172b4e045bb26e04004737888ec41cc8918bd9ac4d21e5340bb92a1c1948"},
        {"SHAKE256", 136, 135, "173634351fc094f12c238a7911a1e681beb4a3b37b65ba69bce9c267fefe6c38"},
        {"SHAKE256", 136, 136, "c12e7c3a4e7b49d53218f596d2f627f4456a63ffc5f330dd03e83213b067c78e"},
        {"SHAKE256", 136, 137, "d0bfd999e48b8018c96a46630c3e12da379f4be50b3227f7ac84969837a3a051"},
        {"SHAKE256", 137, 135, "f51c4a6f2d4da21317a0bccf20769ac325bf95fd9d01d69da8cef27ec1fe059a"},
        {"SHAKE256", 137, 136, "ba73e96d23d7871d2cd6161854daa2d942834336ac8c97014f7c8e9345c22515"},
        {"SHAKE256", 137, 137, "5242cb8d26e48fe258615abd4e6eaddaf85ab9c734f50799d41fc2b08d01fe07"},
    };
    // Whole lanes at once, single bytes, and odd pieces that start lanes at every offset.
    const std::pair<size_t, size_t> splits[]{{1000, 1000}, {1, 1}, {7, 13}, {13, 7}};
    for (const auto& c : cases) {
        const auto msg{Message(c.in_len)};
        SCOPED_TRACE(c.function + " in " + std::to_string(c.in_len) + " out " + std::to_string(c.out_len));
        if (c.function == "G") {
            // G over a split input, as its callers pass it.
            std::array<unsigned char, 64> out;
            // A 71-byte message is passed as 35 and 36 bytes, so the second part begins in the
            // middle of a lane and must continue where the first ended.
            G(std::span{msg}.first(c.in_len / 2), std::span{msg}.subspan(c.in_len / 2), out);
            EXPECT_EQ(Sha256Hex(out), c.sha256_of_output);
        } else if (c.function == "J") {
            std::array<unsigned char, 32> out;
            // The first argument takes 32 bytes, so an input for J must be at least that long; of
            // 135 bytes, 103 are left for the second.
            J(std::span{msg}.first(32), std::span{msg}.subspan(32), out);
            EXPECT_EQ(Sha256Hex(out), c.sha256_of_output);
        }
        // 1000 exceeds every length in the table, so RunSponge caps it to a single piece.
        for (const auto& [in_piece, out_piece] : splits) {
            std::vector<unsigned char> out;
            // G and J cases run through the bare sponges too, against the same digest. This shows
            // that G equals SHA3-512 of its joined parts, and J the first 32 bytes of SHAKE256.
            if (c.function == "G") out = RunSponge<Sha3_512Sponge>(msg, c.out_len, in_piece, out_piece);
            if (c.function == "J" || c.function == "SHAKE256") {
                out = RunSponge<Shake256Sponge>(msg, c.out_len, in_piece, out_piece);
            }
            if (c.function == "SHAKE128") out = RunSponge<Shake128Sponge>(msg, c.out_len, in_piece, out_piece);
            EXPECT_EQ(Sha256Hex(out), c.sha256_of_output) << in_piece << "/" << out_piece;
        }
    }
}

TEST(MlKemSponge, PrfAndMatrixStreamMatchFixtures)
{
    const auto seed{Message(32)};
    // The fixed-extent span needs a count of exactly 32, and it only views seed, which therefore
    // has to outlive it.
    const std::span<const unsigned char, 32> s{seed.data(), 32};
    struct Case {
        unsigned eta;
        uint8_t counter;
        std::string sha256_of_output;
    };
    // The seed is the same throughout, so the cases differ only in eta and the counter byte. Eta
    // also sets the output length, 128 bytes for 2 and 192 for 3.
    const Case cases[]{
        {2, 0, "02804cb371347f51b035f91234ab227002343ceb4ec035ff40dca8d589236387"},
        {2, 5, "09318f139d0a6aaadf4a5767e733c286c163639bab3cbfacc2ade252ebc64ba7"},
        {3, 0, "6b20dd4c4bf572a0b319a743d703df44b91bf965645b958b33704da7dd33b542"},
        {3, 5, "6b266fedc7eb7cea2ab2d5f6e13c169827493b6e26b39567620a46caff98e8f3"},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> out(64 * c.eta);
        PRF(c.eta, s, c.counter, out);
        EXPECT_EQ(Sha256Hex(out), c.sha256_of_output) << c.eta << " " << int{c.counter};
    }

    // Three blocks of SHAKE128(ρ ‖ j ‖ i) with j = 2, i = 1: the column index comes first.
    MatrixXof xof{s, 2, 1};
    std::vector<unsigned char> stream(3 * MatrixXof::BLOCK_BYTES);
    for (size_t b = 0; b < 3; ++b) {
        // The object keeps its place between calls, so blocks must be taken in order. subspan
        // yields a span of run-time size, and first with a constant turns it back into one whose
        // size is part of the type.
        xof.SqueezeBlock(std::span{stream}.subspan(b * MatrixXof::BLOCK_BYTES).first<MatrixXof::BLOCK_BYTES>());
    }
    EXPECT_EQ(Sha256Hex(stream), "acba14a156c58c869dd46ee392ddffcb5548d42e06ec9447b228f06e2191ec02");
}

} // namespace
