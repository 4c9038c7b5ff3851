/*
 * Checks SHA3-256 through CSHA3_256, and the KeccakF1600 permutation on its own. The class is
 * compared with fixed digests under every split of the input and must abort when Finalize gets an
 * output of the wrong size. For the permutation, Sponge does the absorbing, padding and squeezing
 * itself, so that SHA3-512 and SHAKE vectors test KeccakF1600 at other rates and with another
 * domain byte.
 */
#include <crypto/sha3.h>

#include <test/crypto/hash_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct Sha3Hasher {
    using Hasher = CSHA3_256;
    // The rate of SHA3-256: the 200-byte state less twice the 32-byte digest, 200 - 64 = 136.
    static constexpr size_t BLOCK{136};
    static void Write(CSHA3_256& h, std::span<const unsigned char> s) { h.Write(s); }
    static Bytes Finalize(CSHA3_256& h)
    {
        // Finalize asserts the exact size of the span it is given, so the buffer is sized first.
        Bytes out(CSHA3_256::OUTPUT_SIZE);
        h.Finalize(out);
        return out;
    }
};

TEST(Sha3_256, PublishedDigestsUnderEverySplit)
{
    // Lengths 7 and 8 lie at the edge of a 64-bit lane. 135 leaves one byte of the block for all
    // the padding, 136 fills the block so that padding takes another, and 137 puts one message
    // byte into the second block.
    ExpectDigestsUnderEverySplit<Sha3Hasher>({
        {"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {kTwoBlock448, "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
        {kTwoBlock896, "916f6061fe879741ca6469b43971dfdb28b1a32dc36cb3254e812be27aad1d18"},
        {kMillionA, "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
        {Pattern(1), "5d53469f20fef4f8eab52b88044ede69c77a6a68a60728609fc4a65ff531e7d0"},
        {Pattern(7), "59b1add388b7d625d2797894a4d88c7554a796a5a3d8ae232bf5f86bd72d5756"},
        {Pattern(8), "eb4d0f2add0f6d0b26f0c65dbe71fe617cc6b43fb403649e82cc8bab41195f4e"},
        {Pattern(135), "fded8fd9d6551c601eeb3b7c6bc5e5cfd8aad1d015b7e9aaa9c9b9475231d5e2"},
        {Pattern(136), "cf3ccff92480a29160c2d38317c430e14749bfee1788106957dfe73f8c4930e5"},
        {Pattern(137), "ce9d7dc90913ee5d92745019479a5352c6d6279bef18ed07dc0a83ee8084daca"},
    });
}

TEST(KeccakF1600, PermutesTheZeroState)
{
    // A zero state does not stay zero, since each round mixes in a constant.
    uint64_t lanes[25]{};
    KeccakF1600(lanes);
    EXPECT_EQ(lanes[0], 0xF1258F7940E1DDE7u);
    EXPECT_EQ(lanes[1], 0x84D5CCF933C0478Au);
}

/** A byte-at-a-time sponge over KeccakF1600, the way the ML-KEM code builds its own. */
Bytes Sponge(size_t rate, unsigned char domain, std::span<const unsigned char> message, size_t out_len)
{
    uint64_t lanes[25]{};
    // Lanes are little-endian: byte 10 goes into lane 1, shifted left by 16 bits. The widening to
    // 64 bits comes before the shift, which can reach 56 and would not fit an int.
    const auto xor_byte = [&](size_t i, unsigned char b) { lanes[i / 8] ^= uint64_t{b} << (8 * (i % 8)); };
    size_t pos{0};
    for (unsigned char b : message) {
        xor_byte(pos++, b);
        // Permuting as soon as a block is full keeps pos below rate, so there is room for the
        // domain byte after the loop. A message of exactly one rate ends with pos 0 and gets a
        // block of padding only.
        if (pos == rate) {
            KeccakF1600(lanes);
            pos = 0;
        }
    }
    xor_byte(pos, domain);
    // With a message one byte short of the rate, both padding values meet in the last byte: 71
    // bytes at rate 72 give 0x06 ^ 0x80 = 0x86. An assignment here would lose the domain byte.
    xor_byte(rate - 1, 0x80);
    KeccakF1600(lanes);
    Bytes out;
    for (pos = 0; out.size() < out_len; ++pos) {
        // Permutes again only when another byte is wanted. A 200-byte output at rate 168 takes 168
        // bytes from the first state and 32 from the second.
        if (pos == rate) {
            KeccakF1600(lanes);
            pos = 0;
        }
        out.push_back(static_cast<unsigned char>(lanes[pos / 8] >> (8 * (pos % 8))));
    }
    return out;
}

TEST(KeccakF1600, SpongeReproducesSha3AndShake)
{
    struct Case {
        const char* name;
        size_t rate;
        unsigned char domain;
        size_t message_len;
        std::string output_hex; // SHAKE outputs run past one rate to cover squeezing
    };
    // Each function is tried with an empty message and with one byte less than its rate, the rate
    // itself and one byte more. The domain byte is 0x06 for SHA-3 and 0x1f for SHAKE.
    const Case cases[]{
        {"SHA3-512", 72, 0x06, 0, "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
        {"SHA3-512", 72, 0x06, 71, "3ccc850d53a1287af7b4560b2ef0d43eb5d9a80d62a0e9cf1dbc040135921104d4395168e90bfc871773ebb34bca1bd67056e1cc7dc7a48ff7c3167d389f117c"},
        {"SHA3-512", 72, 0x06, 72, "5d63f2bbe971a983ac6847480106e4e1264ee3a0befd79954914e1d86e795b2e18238f12fc5e46cb9cc78efdec610a93647cc04e1c23d8caaa6a58c21dd26c07"},
        {"SHA3-512", 72, 0x06, 73, "921d9b7b2b0f3066a1646dbb058c979cb3925dec0f8c269faaa7f9648e73465ae55ec527257d5d5e1cfdbf5d6799bea1004b6186f5108c74e3b92fe924166558"},
        {"SHAKE128", 168, 0x1f, 0, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef263cb1eea988004b93103cfb0aeefd2a686e01fa4a58e8a3639ca8a1e3f9ae57e235b8cc873c23dc62b8d260169afa2f75ab916a58d974918835d25e6a435085b2badfd6dfaac359a5efbb7bcc4b59d538df9a04302e10c8bc1cbf1a0b3a5120ea17cda7cfad765f5623474d368ccca8af0007cd9f5e4c849f167a580b14aabdefaee7eef47cb0fca9767be1fda69419df"},
        {"SHAKE128", 168, 0x1f, 167, "1e552791cc4e93a0d4a8dc47ae49228c2faa869e40e628f6ace477aec3f1ca7aefe1c1245cf82c265168ad2985121aedd72335ae1187a36742c746cf2b40cb30b7c994c5ea9e44c40f2014686bc7ab0237ad3973e48dd88d48c8bc8b28be98c7729a946670a0788211c3b239fdcb95d51b6120463c631286817cda1dbc9f3e3c376e40fc2d6ba3d4df72d12177de6efccb84dd15f9f2687065b8ad00217c27e75b7d11c5214b731ed3fc45350ef44832"},
        {"SHAKE128", 168, 0x1f, 168, "f15277eb61c4908d44a2853f3cde071ae2ed7a23461fbe162a1a98cf6875059c06ffeebfca31afd9976e5592a3e7e5e94a665a8befa4b64a7f089cc0f357240320ad264522532b1759b38ec23b950e7af66e0a7515a7d233174ebb03300ad106b25f5405327efb384502fcb438f45553e1fed3387262b2641868dc9871903536fcd83d0776558a6efb637c906b17a4bddd9168c14854fd2afc0cbc09019d044e3a90e321231c3a61f4a0d48742c073be"},
        {"SHAKE128", 168, 0x1f, 169, "015be3338c986d9846affa0f94b4afc2a76bc289c709e1a596ec9eccf090a773e4d69101b3a0516bfc556ffb886673b491f447926204119fed2933aea2d6091a805c2509e9b3b0e6b2670a436c036049ee97e003772876d06e184ab322b1ae899cfc605fec5edfe41642829a2dd3ec89c66033ee5132ba179e99a0d9967d49edbd9e05f9887f10740f0808a20a1271f1031a174dcfff1b6e14fec88077e01f87c28944926abb73c38fa9579350f549a1"},
        {"SHAKE256", 136, 0x1f, 0, "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be141e96616fb13957692cc7edd0b45ae3dc07223c8e92937bef84bc0eab862853349ec75546f58fb7c2775c38462c5010d846c185c15111e595522a6bcd16cf86f3d122109e3b1fdd943b6aec468a2d62"},
        {"SHAKE256", 136, 0x1f, 135, "c45dae624ad8a2f5aa7bac9d7557737fd91c96eedb70a6be5574d57a844eade07f4056bf081a1098101cea8132188c422136feb4687d1e2209f3fd28bedfb8f4468cba8501763511f507c9c14537403bf7804a89607b4c3f5afd484ec0c411c61e61d8784b2a0cb281ef9f44a4e32732adaba131875b0e34d587d1e63fea83b177a04230d041b8f96e77d6d9a7c14281"},
        {"SHAKE256", 136, 0x1f, 136, "b7ff4073b3f5a8eabd6e17705ca7f6761a31058f9df781a6a47e3a3063b9d67a757e8dbf043dac48d2154e46d59c0b9e8bc36ba035153691fbe83b9eff5dae4a0aa01d73c984c49adc271297af1baa96931f24ef47a11781fed7722a293e223647e4be704fd5d63ee4e15a4a7cf7ad586b561b840e6225e6aae344dbe9a15fb155e4fa2ab7d7df09be06d83195c8892a"},
        {"SHAKE256", 136, 0x1f, 137, "01d90952c642a5eb2a8fc9d713f843a45d7ac05132dddcb2efc9bebc27e37bcbe42130c36f3540250ab11796980e773683f28d07f0f838606fb9c45e452bd38fb9ed42c8994cbad998a1971cf3d7bc763f40cb04fefe876a20c27ece851d489539e1eaa5ecd62bb20bdad6526819462c6e4efb71a45c5b46dd012647abd1d899a03d1b514fb93828a21bc9368bc24fe6"},
    };
    for (const Case& c : cases) {
        // The expected text also sets how much to squeeze, two hex digits to a byte: 128 digits
        // ask SHA3-512 for 64 bytes.
        const Bytes out{Sponge(c.rate, c.domain, Pattern(c.message_len), c.output_hex.size() / 2)};
        EXPECT_EQ(ToHex(out), c.output_hex) << c.name << " of " << c.message_len << " bytes";
    }
}

TEST(Sha3_256DeathTest, FinalizeRejectsWrongOutputSize)
{
    // One byte too few and one too many, so a check for a minimum size alone would not pass.
    for (size_t size : {31u, 33u}) {
        CSHA3_256 hasher;
        Bytes out(size);
        // gtest runs the statement in a child process, so the abort ends only the child and the
        // loop goes on. The message is a regular expression, hence the escaped parentheses, and it
        // expects the wording of the glibc assert.
        EXPECT_DEATH(hasher.Finalize(out), "Assertion `output.size\\(\\) == OUTPUT_SIZE' failed") << size;
    }
}

} // namespace
