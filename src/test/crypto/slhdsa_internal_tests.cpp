/*
 * Tests the layers beneath the public SLH-DSA operations: the 22-byte address, the hashes keyed by
 * it, the splitting of the message digest, and the internal key generation, signing and
 * verification. Hash results are compared with plain SHA-256 or SHA-512 over a buffer built by
 * hand from padded seed, address and input. The last test ties the internal functions to the
 * public ones by encoding context and message itself and expecting identical signatures.
 */
#include <crypto/sha256.h>
#include <crypto/sha512.h>
#include <crypto/slhdsa_hash.h>
#include <crypto/slhdsa_internal.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(SlhDsaAddress, FieldsSitAtTheirBytesAndTypeChangeClearsTheTail)
{
    SlhDsaAddress adrs;
    adrs.SetLayer(0x05);
    adrs.SetTree(0x0102030405060708);
    // The type must be set before the three words that follow, because setting it zeroes bytes 10
    // to 21.
    adrs.SetTypeAndClear(SlhDsaAddressType::FORS_TREE);
    adrs.SetKeyPair(0x11121314);
    adrs.SetTreeHeight(0x21222324);
    adrs.SetTreeIndex(0x31323334);
    // Byte 0 is the layer, 1 to 8 the tree, 9 the type, 10 to 13 the key pair, 14 to 17 the tree
    // height and 18 to 21 the tree index, with the numbers big-endian.
    const std::array<unsigned char, 22> expected{0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x03, 0x11,
                                                 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34};
    EXPECT_EQ(Bytes(adrs.Bytes().begin(), adrs.Bytes().end()), Bytes(expected.begin(), expected.end()));
    EXPECT_EQ(adrs.GetKeyPair(), 0x11121314U);
    EXPECT_EQ(adrs.GetTreeIndex(), 0x31323334U);

    adrs.SetTypeAndClear(SlhDsaAddressType::WOTS_PRF);
    Bytes cleared(expected.begin(), expected.begin() + 10);
    cleared[9] = 0x05;
    cleared.resize(22, 0);
    EXPECT_EQ(Bytes(adrs.Bytes().begin(), adrs.Bytes().end()), cleared);
}

TEST(SlhDsaHashContext, HashesEqualTheirDefinitionsOverThePaddedSeed)
{
    // F and PRF always on SHA-256; H and T_l on SHA-512 once n exceeds 16.
    for (const SlhDsaParams* params : {&SLH_DSA_SHA2_128s, &SLH_DSA_SHA2_192f, &SLH_DSA_SHA2_256s}) {
        SCOPED_TRACE(params->name);
        const uint32_t n = params->n;
        const Bytes pk_seed(n, 0xa5), sk_seed(n, 0x3c);
        const SlhDsaHashContext ctx{*params, pk_seed, sk_seed};
        SlhDsaAddress adrs;
        adrs.SetLayer(3);
        adrs.SetTree(77);
        adrs.SetTypeAndClear(SlhDsaAddressType::TREE);
        adrs.SetTreeIndex(9);
        Bytes input(3 * n);
        for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<unsigned char>(i * 7);

        // The seed is zero-padded to 64 bytes, one full SHA-256 block, so the address starts the
        // second block. The digest is cut to its first n bytes.
        const auto sha256 = [&](const Bytes& tail) {
            Bytes data = pk_seed;
            data.resize(64, 0);
            data.insert(data.end(), adrs.Bytes().begin(), adrs.Bytes().end());
            data.insert(data.end(), tail.begin(), tail.end());
            unsigned char digest[32];
            CSHA256{}.Write(data.data(), data.size()).Finalize(digest);
            return Bytes(digest, digest + n);
        };
        // The same construction with SHA-512 pads to its 128-byte block: for n = 24, 104 zero
        // bytes follow the seed.
        const auto sha512 = [&](const Bytes& tail) {
            Bytes data = pk_seed;
            data.resize(128, 0);
            data.insert(data.end(), adrs.Bytes().begin(), adrs.Bytes().end());
            data.insert(data.end(), tail.begin(), tail.end());
            unsigned char digest[64];
            CSHA512{}.Write(data.data(), data.size()).Finalize(digest);
            return Bytes(digest, digest + n);
        };
        // The two lambdas have unrelated types, so one branch names std::function to give the
        // conditional a common type.
        const auto tweaked = n == 16 ? std::function<Bytes(const Bytes&)>{sha256} : sha512;

        Bytes out(n);
        ctx.F(adrs, input.data(), out.data());
        EXPECT_EQ(out, sha256(Bytes(input.begin(), input.begin() + n)));
        // PRF takes no input argument: it hashes the secret seed that the context was constructed
        // with.
        ctx.PRF(adrs, out.data());
        EXPECT_EQ(out, sha256(sk_seed));
        ctx.H(adrs, input.data(), out.data());
        EXPECT_EQ(out, tweaked(Bytes(input.begin(), input.begin() + 2 * n)));
        ctx.T(adrs, input.data(), input.size(), out.data());
        EXPECT_EQ(out, tweaked(input));
    }
}

TEST(SlhDsaSplitDigest, KeepsExactlyTheTreeAndLeafBits)
{
    struct Case {
        const SlhDsaParams* params;
        uint32_t tree_bits;
    };
    const Case cases[]{
        {&SLH_DSA_SHA2_128s, 54}, {&SLH_DSA_SHA2_128f, 63}, {&SLH_DSA_SHA2_192s, 54},
        {&SLH_DSA_SHA2_192f, 63}, {&SLH_DSA_SHA2_256s, 56}, {&SLH_DSA_SHA2_256f, 64},
    };
    for (const Case& c : cases) {
        const SlhDsaParams& p = *c.params;
        SCOPED_TRACE(p.name);
        ASSERT_EQ(p.h - p.h_prime, c.tree_bits);
        const Bytes ones(p.m, 0xff);
        const slhdsa::DigestParts parts = slhdsa::SplitDigest(p, ones);
        // Shifting a 64-bit value by 64 is undefined in C++, so the 64-bit tree index of SHA2_256f
        // needs its own branch.
        const uint64_t all_tree = c.tree_bits == 64 ? UINT64_MAX : (uint64_t{1} << c.tree_bits) - 1;
        EXPECT_EQ(parts.tree, all_tree);
        EXPECT_EQ(parts.leaf, (1U << p.h_prime) - 1);
        // The pointer comparison shows that md is a view into the digest passed in, not a copy, so
        // that buffer must outlive the parts.
        EXPECT_EQ(parts.md.data(), ones.data());
        EXPECT_EQ(parts.md.size(), (p.k * p.a + 7) / 8);
    }

    // Byte i holds i, except that the top two of the 56 tree bits (in byte 21) and the top
    // seven of the 16 leaf bits (in byte 28) are set and must fall away.
    Bytes counting(SLH_DSA_SHA2_128s.m);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<unsigned char>(i);
    counting[21] = 0xd5;
    counting[28] = 0xff;
    // The 30 bytes divide into 21 for md, 7 for the tree and 2 for the leaf. The tree keeps 54
    // bits, so its first byte 0xd5 becomes 0x15. The leaf keeps 9 bits, so 0xff1d becomes 0x11d.
    const slhdsa::DigestParts parts = slhdsa::SplitDigest(SLH_DSA_SHA2_128s, counting);
    EXPECT_EQ(parts.md.size(), 21U);
    EXPECT_EQ(parts.tree, 0x15161718191a1bU);
    EXPECT_EQ(parts.leaf, 0x11dU);
}

TEST(SlhDsaInternal, PublicOperationsSignTheEncodedMessage)
{
    const SlhDsaParams& p = SLH_DSA_SHA2_128f;
    const Bytes sk_seed(p.n, 4), sk_prf(p.n, 5), pk_seed(p.n, 6);
    SlhDsaSecretKey secret_key;
    Bytes public_key;
    ASSERT_TRUE(p.KeyGen(sk_seed, sk_prf, pk_seed, secret_key, public_key));
    Bytes root(p.n);
    slhdsa::KeyGenInternal(p, sk_seed, pk_seed, root.data());
    EXPECT_EQ(root, Bytes(public_key.begin() + p.n, public_key.end()));

    const Bytes message{'m', 's', 'g'};
    const Bytes context{'c', 't', 'x'};
    // The encoding is a zero byte, the context length, the context and then the message. The
    // internal functions take these bytes as given, while Sign builds them.
    const Bytes m_prime{0x00, 0x03, 'c', 't', 'x', 'm', 's', 'g'};
    const auto internal = slhdsa::SignInternal(p, m_prime, secret_key, {});
    ASSERT_TRUE(internal);
    EXPECT_EQ(p.Sign(message, context, secret_key, {}), internal);
    EXPECT_TRUE(slhdsa::VerifyInternal(p, m_prime, *internal, public_key));
    // Without a context the encoding still carries the two leading bytes.
    EXPECT_FALSE(slhdsa::VerifyInternal(p, message, *internal, public_key));
    const Bytes empty_context_m_prime{0x00, 0x00, 'm', 's', 'g'};
    EXPECT_EQ(p.Sign(message, {}, secret_key, {}), slhdsa::SignInternal(p, empty_context_m_prime, secret_key, {}));
}

} // namespace
