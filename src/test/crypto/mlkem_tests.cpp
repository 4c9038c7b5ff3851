/*
 * Checks key generation, encapsulation and decapsulation for three ML-KEM parameter sets against
 * fixed digests, repeated runs and a separately computed rejection secret. Generate makes a key
 * pair from two seeds, which are counting bytes where a test wants fixed input and random bytes in
 * the round trip. Encaps turns the encapsulation key and a message seed into a shared secret and a
 * ciphertext, and Decaps takes that ciphertext back with the decapsulation key. The Check methods
 * report bad input by returning false, while the operations themselves stop the process on a wrong
 * size.
 */
#include <crypto/mlkem.h>

#include <crypto/hex_base.h>
#include <crypto/mlkem_sponge.h>
#include <crypto/sha256.h>
#include <crypto/sha3.h>

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Seed = std::array<unsigned char, 32>;

// The thread test picks from this array with % 3, so a further entry takes part there only if that
// divisor grows too.
const MlKemParams* const ALL_SETS[]{&ML_KEM_512, &ML_KEM_768, &ML_KEM_1024};

std::string Sha256Hex(std::span<const unsigned char> data)
{
    unsigned char digest[32];
    CSHA256{}.Write(data.data(), data.size()).Finalize(digest);
    return HexEncode(digest);
}

// Bytes run upward and wrap modulo 256: Counting(0x20) gives 0x20 to 0x3f, so Counting(0) and
// Counting(32) have no byte in common.
Seed Counting(unsigned char first)
{
    Seed s;
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<unsigned char>(first + i);
    return s;
}

Seed RandomSeed(std::mt19937& rng)
{
    // The standard distributions are not defined for character types, so an int is drawn and then
    // narrowed.
    std::uniform_int_distribution<int> byte{0, 255};
    Seed s;
    for (auto& b : s) b = static_cast<unsigned char>(byte(rng));
    return s;
}

struct KeyPair {
    Bytes ek;
    MlKemSecretBytes dk;
};

KeyPair Generate(const MlKemParams& p, const Seed& d, const Seed& z)
{
    KeyPair keys;
    p.KeyGen(d, z, keys.ek, keys.dk);
    return keys;
}

/** SHAKE256(z ‖ c), the secret implicit rejection must return. */
Seed RejectionSecret(std::span<const unsigned char> z, std::span<const unsigned char> c)
{
    mlkem::Shake256Sponge sponge;
    // The order counts: z goes in before c, and Finish closes the input before output is squeezed.
    sponge.Absorb(z).Absorb(c).Finish();
    Seed out;
    sponge.Squeeze(out);
    return out;
}

TEST(MlKemParams, FindMatchesExactNamesOnly)
{
    EXPECT_EQ(MlKemParams::Find("ML-KEM-512"), &ML_KEM_512);
    EXPECT_EQ(MlKemParams::Find("ML-KEM-768"), &ML_KEM_768);
    EXPECT_EQ(MlKemParams::Find("ML-KEM-1024"), &ML_KEM_1024);
    // Near misses: lower case, a trailing space, an empty name, one character too few and one too
    // many.
    for (const char* name : {"ml-kem-768", "ML-KEM-768 ", "", "ML-KEM-76", "ML-KEM-7680"}) {
        EXPECT_EQ(MlKemParams::Find(name), nullptr) << '"' << name << '"';
    }
}

TEST(MlKemParams, RecordsAndSizesFollowTheStandard)
{
    struct Row {
        const MlKemParams* set;
        std::string name;
        uint32_t k, eta1, eta2, du, dv;
        size_t ek, dk, c;
    };
    // The sizes follow from the parameters: ek = 384k + 32, dk = 768k + 96 and c = 32(du * k +
    // dv). For k = 3, du = 10, dv = 4 that is 1152 + 32 = 1184, 2304 + 96 = 2400 and 32 * 34 =
    // 1088.
    const Row rows[]{
        {&ML_KEM_512, "ML-KEM-512", 2, 3, 2, 10, 4, 800, 1632, 768},
        {&ML_KEM_768, "ML-KEM-768", 3, 2, 2, 10, 4, 1184, 2400, 1088},
        {&ML_KEM_1024, "ML-KEM-1024", 4, 2, 2, 11, 5, 1568, 3168, 1568},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.set->name, r.name);
        EXPECT_EQ(r.set->k, r.k);
        EXPECT_EQ(r.set->eta1, r.eta1);
        EXPECT_EQ(r.set->eta2, r.eta2);
        EXPECT_EQ(r.set->du, r.du);
        EXPECT_EQ(r.set->dv, r.dv);
        EXPECT_EQ(r.set->EncapsKeySize(), r.ek);
        EXPECT_EQ(r.set->DecapsKeySize(), r.dk);
        EXPECT_EQ(r.set->CiphertextSize(), r.c);
    }
    EXPECT_EQ(MlKemParams::SHARED_SECRET_SIZE, 32u);
}

TEST(MlKemKeyGen, KeysAreDeterministicAndLaidOutAsSpecified)
{
    for (const MlKemParams* p : ALL_SETS) {
        SCOPED_TRACE(p->name);
        const Seed d{Counting(0)}, z{Counting(32)};
        // Outputs that start out too long and full of junk are replaced, not appended to.
        Bytes ek(5000, 0xAA);
        MlKemSecretBytes dk(7, 0xBB);
        p->KeyGen(d, z, ek, dk);
        ASSERT_EQ(ek.size(), p->EncapsKeySize());
        ASSERT_EQ(dk.size(), p->DecapsKeySize());

        // The decapsulation key is four parts end to end: 384k bytes of encoded secret vector, the
        // whole ek, its SHA3-256 hash and z. For k = 3 they start at 0, 1152, 2336 and 2368, and
        // the key ends at 2400. The checks below take the last two parts from the end, so they
        // hold for each k.
        const size_t pke{384 * size_t{p->k}};
        EXPECT_EQ(Bytes(dk.begin() + pke, dk.begin() + pke + ek.size()), ek);
        unsigned char ek_hash[32];
        CSHA3_256{}.Write(ek).Finalize(ek_hash);
        EXPECT_EQ(Bytes(dk.end() - 64, dk.end() - 32), Bytes(std::begin(ek_hash), std::end(ek_hash)));
        EXPECT_EQ(Bytes(dk.end() - 32, dk.end()), Bytes(z.begin(), z.end()));

        const KeyPair again{Generate(*p, d, z)};
        EXPECT_EQ(again.ek, ek);
        EXPECT_EQ(again.dk, dk);
        // z stays the same here, so the difference in ek comes from d alone.
        const KeyPair other_d{Generate(*p, Counting(1), z)};
        EXPECT_NE(other_d.ek, ek);

        EXPECT_TRUE(p->CheckEncapsKey(ek));
        // Given a good key, only the length of a ciphertext can make it unacceptable; every byte
        // value is allowed, so both extremes pass.
        EXPECT_TRUE(p->CheckDecapsInput(dk, Bytes(p->CiphertextSize(), 0)));
        EXPECT_TRUE(p->CheckDecapsInput(dk, Bytes(p->CiphertextSize(), 0xFF)));
    }
}

TEST(MlKemKnownAnswer, MatchesIndependentReference)
{
    // Made once by a separate transcription of the standard's pseudocode (Python, hashlib),
    // cross-checked against an unrelated ML-KEM library; d = 00…1f, z = 20…3f, m = 40…5f.
    struct Vector {
        const MlKemParams* set;
        // Keys and ciphertexts run to kilobytes and are kept as SHA-256 digests; the 32-byte
        // shared secrets are kept whole.
        std::string ek_sha256, dk_sha256, c_sha256, K;
        std::string K_when_last_byte_flipped;
    };
    const Vector vectors[]{
        {&ML_KEM_512, "3ae268dccc5456ac0d0f9b39257dc48fe081383b97c400512d712b739762daee",
         "17fb29b8c4baf74fb81eea15ffd583b3e37f5a5b8dcf6db96c72c3b3751d6f17",
         "81efe667826848514dcae46fc10cfd34f7b95ed6900e094f727c9e7cccc34df2",
         "14cace3e48771b316676afad2cfcfe8488daaa4fad954e57236caa3f24a42cf7",
         "868ea52b3a2016898c1983b05fe96b6bd4d9b5b2c655520217fc3cdd2889ae85"},
        {&ML_KEM_768, "0b7934c83125c788995e2ba6bd761e33046b3e40571be53e023309a29f398cc9",
         "dac268bde6a8dd238e9887117d6b664e7a7a9350ad6b7c08a948e504809572a5",
         "dbf4e9aa48b078ad46ec1c9c47bda8c2d2fec9d0e7a21bd48d2238a2abedb856",
         "9cddd089ffe70e3996e76f7c8d06746df34d07e8657bc0fcf2bb0e1c3084aea1",
         "7d194c520c0dc58f59ee1712f1242d3cbfbf8cee04bf1d7b64b56904cca784f0"},
        {&ML_KEM_1024, "c7b8fa0aa471d5ae18922d6ccad5b31e1d84f92ae723abfd13747018740a8530",
         "3a2a676c5a242ee683cb6097c8f3e64fbef4d90267f9250ec2beab8f99621fad",
         "7c89743960f7c3d17bb69572e49de14fe0990c9113a0706963a8f4c7b39afcdf",
         "0ad8d1ea1b8dd788979b4379581218df9321bdce5567eca42ae6be7d395f1a54",
         "3c48f252142c999bac85d157cc049c556f8015ec6dd6ee36329f20d9e307eca4"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.set->name);
        const KeyPair keys{Generate(*v.set, Counting(0x00), Counting(0x20))};
        EXPECT_EQ(Sha256Hex(keys.ek), v.ek_sha256);
        EXPECT_EQ(Sha256Hex(keys.dk), v.dk_sha256);
        Seed K;
        Bytes c;
        v.set->Encaps(keys.ek, Counting(0x40), K, c);
        EXPECT_EQ(Sha256Hex(c), v.c_sha256);
        EXPECT_EQ(HexEncode(K), v.K);
        EXPECT_EQ(HexEncode(v.set->Decaps(keys.dk, c)), v.K);
        // One flipped bit makes the ciphertext invalid, yet Decaps reports no error: it returns a
        // different secret, fixed by z and the changed ciphertext.
        c.back() ^= 0x80;
        EXPECT_EQ(HexEncode(v.set->Decaps(keys.dk, c)), v.K_when_last_byte_flipped);
    }
}

TEST(MlKemRoundTrip, DecapsRecoversTheEncapsulatedSecret)
{
    std::mt19937 rng{42};
    for (const MlKemParams* p : ALL_SETS) {
        SCOPED_TRACE(p->name);
        for (int round = 0; round < 10; ++round) {
            // The two RandomSeed arguments may be evaluated in either order, so which draw becomes
            // d can differ between compilers. The round trip holds for any seeds, but fixed
            // expected values could not be tied to these keys.
            const KeyPair keys{Generate(*p, RandomSeed(rng), RandomSeed(rng))};
            const Seed m{RandomSeed(rng)};
            Seed K, K_again;
            Bytes c, c_again;
            p->Encaps(keys.ek, m, K, c);
            ASSERT_EQ(c.size(), p->CiphertextSize());
            ASSERT_TRUE(p->CheckDecapsInput(keys.dk, c));
            EXPECT_EQ(p->Decaps(keys.dk, c), K);
            // A short leftover buffer shows that Encaps replaces the old contents and that the
            // ciphertext depends on ek and m alone.
            c_again.assign(3, 0x55);
            p->Encaps(keys.ek, m, K_again, c_again);
            EXPECT_EQ(K_again, K);
            EXPECT_EQ(c_again, c);
        }
    }
}

/** Writes a 12-bit value at coefficient index of a byte-encoded vector. */
void SetCoefficient12(Bytes& ek, size_t index, unsigned value)
{
    // Two coefficients share three bytes, so index 767 starts at 3 * 383 = 1149. An even index
    // owns the first byte and the low nibble of the second, an odd one the high nibble of the
    // second and the whole third. Writing 3329 = 0xD01 at index 0 stores 0x01 and then nibble 0xD;
    // at index 1 it stores nibble 0x1 and then 0xD0. The masks keep the neighbour's nibble, so
    // only one coefficient changes.
    const size_t p{3 * (index / 2)};
    if (index % 2 == 0) {
        ek[p] = static_cast<unsigned char>(value);
        ek[p + 1] = static_cast<unsigned char>((ek[p + 1] & 0xF0) | (value >> 8));
    } else {
        ek[p + 1] = static_cast<unsigned char>((ek[p + 1] & 0x0F) | ((value & 0x0F) << 4));
        ek[p + 2] = static_cast<unsigned char>(value >> 4);
    }
}

TEST(MlKemCheckEncapsKey, RejectsWrongLengthsAndUnreducedValues)
{
    const MlKemParams& p{ML_KEM_768};
    const KeyPair keys{Generate(p, Counting(7), Counting(9))};
    ASSERT_TRUE(p.CheckEncapsKey(keys.ek));
    EXPECT_FALSE(p.CheckEncapsKey(std::span{keys.ek}.first(1183)));
    Bytes longer{keys.ek};
    longer.push_back(0);
    EXPECT_FALSE(p.CheckEncapsKey(longer));
    EXPECT_FALSE(p.CheckEncapsKey({}));

    // Coefficients 0 and 1 share the first 3-byte group; 766 and 767 the last.
    for (size_t index : {0, 1, 384, 385, 766, 767}) {
        // Coefficients are taken modulo 3329, so 3329 is the smallest value to refuse and 4095 the
        // largest that fits 12 bits. The largest reduced value, 3328, must still pass below.
        for (unsigned value : {3329u, 4095u}) {
            Bytes ek{keys.ek};
            SetCoefficient12(ek, index, value);
            EXPECT_FALSE(p.CheckEncapsKey(ek)) << index << " = " << value;
        }
        Bytes ek{keys.ek};
        SetCoefficient12(ek, index, 3328);
        EXPECT_TRUE(p.CheckEncapsKey(ek)) << index;
    }

    // ρ is not examined.
    Bytes ek{keys.ek};
    // The last 32 bytes hold ρ, after the 1152 bytes of coefficients, and have no range to
    // violate.
    for (size_t i = ek.size() - 32; i < ek.size(); ++i) ek[i] = 0xFF;
    EXPECT_TRUE(p.CheckEncapsKey(ek));
}

TEST(MlKemCheckDecapsInput, RejectsWrongLengthsAndTamperedKey)
{
    const MlKemParams& p{ML_KEM_768};
    const KeyPair keys{Generate(p, Counting(3), Counting(5))};
    // A plain byte vector, so that the altered copies below can be made from it directly.
    const Bytes dk(keys.dk.begin(), keys.dk.end());
    const Bytes c(1088, 0x11);
    ASSERT_TRUE(p.CheckDecapsInput(dk, c));
    EXPECT_FALSE(p.CheckDecapsInput(dk, Bytes(1087, 0x11)));
    EXPECT_FALSE(p.CheckDecapsInput(dk, Bytes(1089, 0x11)));
    EXPECT_FALSE(p.CheckDecapsInput(std::span{dk}.first(2399), c));
    Bytes longer{dk};
    longer.push_back(0);
    EXPECT_FALSE(p.CheckDecapsInput(longer, c));
    // With k = 3 the embedded ek fills bytes 1152 to 2335 and its hash bytes 2336 to 2367. A flip
    // on either side makes the stored hash disagree with the one computed from ek.
    for (size_t at : {2336, 2367, 1152, 2335}) { // first and last byte of H(ek); inside the embedded ek
        Bytes tampered{dk};
        tampered[at] ^= 0x01;
        EXPECT_FALSE(p.CheckDecapsInput(tampered, c)) << at;
    }
}

TEST(MlKemDecaps, ChangedCiphertextYieldsJOfZAndCiphertext)
{
    for (const MlKemParams* p : ALL_SETS) {
        SCOPED_TRACE(p->name);
        const KeyPair keys{Generate(*p, Counting(0x10), Counting(0x30))};
        Seed K;
        Bytes c;
        p->Encaps(keys.ek, Counting(0x50), K, c);
        // The ciphertext is c1, k polynomials at du bits per coefficient, followed by c2. For
        // ML-KEM-768 that is 32 * 10 * 3 = 960 bytes, so the loop touches bytes 0, 481, 959, 960
        // and 1087: both ends and the inside of c1, and both ends of c2.
        const size_t c1_size{32 * size_t{p->du} * p->k};
        // A view into keys.dk, not a copy, so keys must outlive it.
        const std::span<const unsigned char> z{std::span{keys.dk}.last(32)};
        for (size_t at : {size_t{0}, c1_size / 2 + 1, c1_size - 1, c1_size, c.size() - 1}) {
            Bytes changed{c};
            changed[at] ^= 0x04;
            const Seed expected{RejectionSecret(z, changed)};
            EXPECT_EQ(p->Decaps(keys.dk, changed), expected) << at;
            // The second call shows that rejection is deterministic: the same bad ciphertext gives
            // the same secret each time.
            EXPECT_EQ(p->Decaps(keys.dk, changed), expected) << at;
            EXPECT_NE(expected, K);
        }
    }
}

TEST(MlKemDeathTest, WrongSizesStopTheProcess)
{
    const MlKemParams& p{ML_KEM_768};
    const KeyPair keys{Generate(p, Counting(0), Counting(32))};
    Seed K;
    Bytes c;
    p.Encaps(keys.ek, Counting(64), K, c);
    Bytes short_c{c};
    short_c.pop_back();
    // Each statement runs in a child process, so the abort leaves this one running. The patterns
    // match the text of the assertions, parameter names included, so renaming a parameter or
    // rewording a condition in the implementation means changing them here. One argument at a time
    // has the wrong size, which ties each death to its own assertion.
    EXPECT_DEATH(p.Encaps(std::span{keys.ek}.first(1183), Counting(64), K, c), "Assertion `ek.size\\(\\) == EncapsKeySize\\(\\)'");
    EXPECT_DEATH(p.Decaps(std::span{keys.dk}.first(2399), c), "Assertion `dk.size\\(\\) == DecapsKeySize\\(\\)'");
    EXPECT_DEATH(p.Decaps(keys.dk, short_c), "Assertion `c.size\\(\\) == CiphertextSize\\(\\)'");
}

TEST(MlKemThreads, ConcurrentCallsMatchSingleThreadResults)
{
    struct Result {
        Bytes ek, c;
        Seed K, decapsulated;
        bool operator==(const Result&) const = default;
    };
    // One complete job, derived from the seed alone: d, z and m start at seed, seed + 1 and seed +
    // 2. It captures nothing and keeps its data in locals, so threads share only the library
    // itself.
    const auto run{[](const MlKemParams& p, unsigned char seed) {
        Result r;
        MlKemSecretBytes dk;
        p.KeyGen(Counting(seed), Counting(seed + 1), r.ek, dk);
        p.Encaps(r.ek, Counting(seed + 2), r.K, r.c);
        r.decapsulated = p.Decaps(dk, r.c);
        return r;
    }};
    constexpr int THREADS{8};
    std::vector<Result> expected;
    // Reference results are computed before any thread starts, so they cannot be affected by
    // concurrent calls.
    for (int t = 0; t < THREADS; ++t) expected.push_back(run(*ALL_SETS[t % 3], static_cast<unsigned char>(t)));

    // Sized before the threads start: each thread appends only to its own inner vector, so no lock
    // is needed. Growing the outer vector meanwhile would move the elements under them.
    std::vector<std::vector<Result>> seen(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Each thread walks all jobs from a different start so that different sets overlap.
            for (int i = 0; i < THREADS; ++i) {
                // Thread 3 at step 6 runs job 9 % 8 = 1. The final comparison uses the same
                // formula to find the expected result for seen[t][i].
                const int job{(t + i) % THREADS};
                seen[t].push_back(run(*ALL_SETS[job % 3], static_cast<unsigned char>(job)));
            }
        });
    }
    // The results may be read only once every thread has been joined.
    for (auto& th : threads) th.join();
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < THREADS; ++i) EXPECT_TRUE(seen[t][i] == expected[(t + i) % THREADS]) << t << "/" << i;
    }
}

} // namespace
