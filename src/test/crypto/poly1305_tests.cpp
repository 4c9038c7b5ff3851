/*
 * Tests the Poly1305 authenticator in its scalar and AVX2 forms against published tags and against
 * a second implementation written here with different limb sizes. Each test runs once per form:
 * SetUp selects it for the process and TearDown selects the AVX2 setting again. Tag feeds a
 * message in two parts, so that split positions exercise the buffering between Update calls, and
 * ReferenceTag handles the same message in a single pass. One test also looks at the raw bytes of
 * the object to see that key material is wiped.
 */
#include <crypto/poly1305.h>

#include <test/crypto/cipher_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <random>
#include <string>

namespace {

/** Runs a test with Poly1305 one block at a time and in AVX2 lanes (skipped without AVX2). */
class Poly1305Test : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        // The returned text names the form really in use. Asking for AVX2 on a processor without
        // it yields another name, and the test is skipped rather than run as scalar a second time.
        const std::string text{Poly1305SelectImplementation(GetParam())};
        if (GetParam() && text != "avx2(4way)") GTEST_SKIP() << "no AVX2 on this processor";
    }
    void TearDown() override { Poly1305SelectImplementation(true); }
};

// Assembles the bytes from the highest down, so neither the alignment of p nor the byte order of
// the machine matters.
uint64_t Le64(const unsigned char* p)
{
    uint64_t v{0};
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

/** The tag computed another way: radix 2^44 limbs, the whole message at once. */
Bytes ReferenceTag(const Bytes& key, const Bytes& message)
{
    using u128 = unsigned __int128;
    // Limbs of 44, 44 and 42 bits add up to the 130 bits of the modulus 2^130 - 5.
    constexpr uint64_t M44{0xfffffffffff}, M42{0x3ffffffffff};
    const uint64_t k0{Le64(key.data())}, k1{Le64(key.data() + 8)};
    // Cuts r at bits 44 and 88 and clamps it in the same step; the masks hold the clear bits that
    // Poly1305 requires in r.
    const uint64_t r0{k0 & 0xffc0fffffff}, r1{((k0 >> 44) | (k1 << 20)) & 0xfffffc0ffff}, r2{(k1 >> 24) & 0x00ffffffc0f};
    // Products such as h1 * r2 have weight 2^(44 + 88) = 2^132. As 2^130 is congruent to 5, 2^132
    // is congruent to 20, so they fold back to the lowest limb with factor 20.
    const uint64_t s1{r1 * 20}, s2{r2 * 20};
    uint64_t h0{0}, h1{0}, h2{0};
    for (size_t at = 0; at < message.size(); at += 16) {
        unsigned char block[17]{};
        const size_t n{std::min<size_t>(16, message.size() - at)};
        std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(at), n, block);
        // The marker bit follows the last message byte. A full block gets it at bit 128, through
        // block[16]; a final block of 3 bytes gets it at bit 24, inside t0, and block[16] stays
        // zero.
        block[n] = 1;
        const uint64_t t0{Le64(block)}, t1{Le64(block + 8)};
        h0 += t0 & M44;
        h1 += ((t0 >> 44) | (t1 << 20)) & M44;
        h2 += ((t1 >> 24) & M42) | (uint64_t{block[16]} << 40);
        const u128 d0{u128{h0} * r0 + u128{h1} * s2 + u128{h2} * s1};
        u128 d1{u128{h0} * r1 + u128{h1} * r0 + u128{h2} * s2};
        u128 d2{u128{h0} * r2 + u128{h1} * r1 + u128{h2} * r0};
        h0 = static_cast<uint64_t>(d0) & M44;
        d1 += static_cast<uint64_t>(d0 >> 44);
        h1 = static_cast<uint64_t>(d1) & M44;
        d2 += static_cast<uint64_t>(d1 >> 44);
        h2 = static_cast<uint64_t>(d2) & M42;
        // What passes bit 130 comes back at the bottom times 5.
        h0 += static_cast<uint64_t>(d2 >> 42) * 5;
        h1 += h0 >> 44;
        h0 &= M44;
    }
    // The loop above carries only partly, so these passes send the remaining carries through all
    // limbs and round from the top to the bottom.
    for (int round = 0; round < 2; ++round) {
        h2 += h1 >> 44, h1 &= M44;
        h0 += (h2 >> 42) * 5, h2 &= M42;
        h1 += h0 >> 44, h0 &= M44;
    }
    // g is h + 5 - 2^130, that is h minus the modulus. If its top limb did not go negative, h was
    // at least the modulus and g replaces it. For h = 2^130 - 5 the sum h + 5 is exactly 2^130,
    // and g becomes 0.
    uint64_t g0{h0 + 5}, g1{h1 + (g0 >> 44)};
    g0 &= M44;
    const uint64_t g2{h2 + (g1 >> 44) - (uint64_t{1} << 42)};
    g1 &= M44;
    if ((g2 >> 63) == 0) h0 = g0, h1 = g1, h2 = g2;
    const uint64_t p0{Le64(key.data() + 16)}, p1{Le64(key.data() + 24)};
    h0 += p0 & M44;
    h1 += (((p0 >> 44) | (p1 << 20)) & M44) + (h0 >> 44);
    h0 &= M44;
    h2 += (p1 >> 24) + (h1 >> 44);
    h1 &= M44;
    // The second half of the key has been added, and the sum is kept modulo 2^128: shifting h2
    // left by 24 pushes the bits above 127 out of hi.
    const uint64_t lo{h0 | (h1 << 44)}, hi{(h1 >> 20) | (h2 << 24)};
    Bytes tag(16);
    for (int i = 0; i < 8; ++i) tag[i] = static_cast<unsigned char>(lo >> (8 * i)), tag[8 + i] = static_cast<unsigned char>(hi >> (8 * i));
    return tag;
}

// split may be anything from 0 to the message length; at either end one of the two updates is
// empty.
Bytes Tag(const Bytes& key, const Bytes& message, size_t split)
{
    Poly1305 poly1305{B(key)};
    poly1305.Update(B(message).first(split)).Update(B(message).subspan(split));
    Bytes tag(Poly1305::TAGLEN);
    poly1305.Finalize(W(tag));
    return tag;
}

TEST_P(Poly1305Test, ReproducesRfc8439TagWithMessageSplitAnywhere)
{
    // RFC 8439 section 2.5.2.
    const Bytes key{FromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b")};
    const Bytes message{AsBytes("Cryptographic Forum Research Group")};
    for (size_t split = 0; split <= message.size(); ++split) {
        EXPECT_EQ(ToHex(Tag(key, message, split)), "a8061dc1305136c6c22b8baf0c0127a9") << "split " << split;
    }
}

TEST_P(Poly1305Test, ReducesAccumulatorNearTheModulus)
{
    // Accumulators at or just past 2^130 - 5, where the carries and the final conditional
    // subtraction decide the tag (the first three from RFC 8439 appendix A.3).
    struct Case {
        const char* key;
        const char* message;
        const char* tag;
    };
    // In the first case r = 2 and the block with its marker is 2^129 - 1, so the product is 2^130
    // - 2, which reduces to 3. In the second the product is 2^129 + 4, and adding the pad 2^128 -
    // 1 modulo 2^128 leaves 3.
    const Case cases[]{
        {"0200000000000000000000000000000000000000000000000000000000000000",
         "ffffffffffffffffffffffffffffffff", "03000000000000000000000000000000"},
        {"02000000000000000000000000000000ffffffffffffffffffffffffffffffff",
         "02000000000000000000000000000000", "03000000000000000000000000000000"},
        {"0100000000000000000000000000000000000000000000000000000000000000",
         "fffffffffffffffffffffffffffffffff0ffffffffffffffffffffffffffffff11000000000000000000000000000000",
         "05000000000000000000000000000000"},
        // r = 1: h = (2^128 + 2^128 - 1) + (2^128 + 2^128 - 2) = 2^130 - 3, reduced to 2.
        {"0100000000000000000000000000000000000000000000000000000000000000",
         "fffffffffffffffffffffffffffffffffeffffffffffffffffffffffffffffff", "02000000000000000000000000000000"},
    };
    for (const Case& c : cases) {
        const Bytes message{FromHex(c.message)};
        EXPECT_EQ(ToHex(Tag(FromHex(c.key), message, message.size() / 2)), c.tag) << c.message;
    }
}

TEST_P(Poly1305Test, LeavesNoKeyMaterialBehind)
{
    // The object lives in a buffer of its own so what it leaves there can be inspected.
    const Bytes key{Pattern(32)};
    const Bytes message{Pattern(21)}; // leaves bytes waiting in the buffer
    alignas(Poly1305) unsigned char storage[sizeof(Poly1305)];
    // Looks at every byte of the object, so any member left non-zero fails the check.
    const auto all_zero = [&] { return std::all_of(std::begin(storage), std::end(storage), [](unsigned char b) { return b == 0; }); };

    Poly1305* finalized{new (storage) Poly1305{B(key)}};
    finalized->Update(B(message));
    Bytes tag(16);
    finalized->Finalize(W(tag));
    // Checked before the destructor runs, so the wiping must have been done by Finalize itself.
    EXPECT_TRUE(all_zero());
    finalized->~Poly1305();

    Poly1305* abandoned{new (storage) Poly1305{B(key)}};
    abandoned->Update(B(message));
    // Without a Finalize call the destructor has to do the wiping. It is called by hand because
    // placement new leaves the object's lifetime to the test.
    abandoned->~Poly1305();
    EXPECT_TRUE(all_zero());
}

TEST_P(Poly1305Test, MatchesAnIndependentComputationOnLongAndUnevenMessages)
{
    // Lengths around the block size, the four-block groups and the point where lanes take over;
    // messages of all ones and keys with every clamped bit set push each limb to its bound.
    const size_t sizes[]{0, 1, 15, 16, 17, 63, 64, 65, 255, 256, 257, 319, 320, 1023, 1024, 1040, 4099, 65536 + 15};
    std::mt19937_64 rng{20261231};
    const auto random_bytes = [&](size_t n) {
        Bytes out(n);
        for (unsigned char& b : out) b = static_cast<unsigned char>(rng());
        return out;
    };
    for (size_t size : sizes) {
        for (int variant = 0; variant < 4; ++variant) {
            // Variants 0 and 1 use random keys and messages, 2 a random key with a message of all
            // ones, and 3 all ones for both. Variant 0 splits in the middle, the others at random.
            const Bytes key{variant == 3 ? Bytes(32, 0xff) : random_bytes(32)};
            const Bytes message{variant >= 2 ? Bytes(size, 0xff) : random_bytes(size)};
            const Bytes expected{ReferenceTag(key, message)};
            // The modulus is size + 1 so that a split at the very end can occur as well.
            const size_t split{variant == 0 || size == 0 ? size / 2 : static_cast<size_t>(rng() % (size + 1))};
            EXPECT_EQ(ToHex(Tag(key, message, split)), ToHex(expected)) << "size " << size << " variant " << variant << " split " << split;
            // Many small updates keep blocks in the buffer between calls.
            Poly1305 poly1305{B(key)};
            // As 7 and 16 share no factor, longer messages meet the block boundary at every
            // offset. The last step takes what remains, and an empty message gets no Update at
            // all.
            for (size_t at = 0; at < size; at += 7) poly1305.Update(B(message).subspan(at, std::min<size_t>(7, size - at)));
            Bytes tag(Poly1305::TAGLEN);
            poly1305.Finalize(W(tag));
            EXPECT_EQ(ToHex(tag), ToHex(expected)) << "size " << size << " variant " << variant << " in steps of 7";
        }
    }
}

// Bool supplies false and true; the function gives the two runs readable names, which may hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(Each, Poly1305Test, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) { return param_info.param ? "Avx2Lanes" : "Scalar"; });

} // namespace
