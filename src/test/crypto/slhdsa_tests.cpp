/*
 * Exercises the public SLH-DSA interface, from parameter lookup through key generation and signing
 * to verification, over the six SHA-2 parameter sets. Tests that sign take their keys from
 * constant seeds, so a given set yields the same key pair each time. Signing with an empty addrnd
 * is deterministic and signing with n bytes of it is hedged, and the byte-for-byte comparisons
 * depend on knowing which applies. Two parameterised suites run one body over several sets. The
 * last test repeats signing and verification on four threads and compares the outcome with results
 * computed beforehand on one.
 */
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <crypto/hmac_sha512.h>
#include <crypto/sha256.h>
#include <crypto/slhdsa.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes FromText(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string Sha256Hex(std::span<const unsigned char> bytes)
{
    unsigned char digest[32];
    CSHA256{}.Write(bytes.data(), bytes.size()).Finalize(digest);
    return HexEncode(digest);
}

/** "SHA2_256s" for "SLH-DSA-SHA2-256s": test names allow no dashes. */
std::string TestName(const SlhDsaParams& params)
{
    // This relies on the set names ending in a four-character suffix, three digits and a letter.
    // The suffix is what keeps the generated test names distinct, as gtest requires.
    const std::string name = params.name;
    return "SHA2_" + name.substr(name.size() - 4);
}

// The recorded signature hashes cover these exact bytes, so a change to either constant
// invalidates them.
const Bytes REGISTRY_CONTEXT = FromText("zeltar/zltm-pq");
const Bytes MESSAGE = FromText("zeltar registry test message");

// Byte i holds i modulo 256, so a shorter context is a prefix of a longer one.
Bytes ContextOfLength(size_t size)
{
    Bytes context(size);
    for (size_t i = 0; i < size; ++i) context[i] = static_cast<unsigned char>(i);
    return context;
}

/** The key pair from SK.seed = n x 00, SK.prf = n x 01, PK.seed = n x 02. */
struct FixedKeys {
    // gtest's ASSERT macros return from the enclosing function and cannot be used in a
    // constructor. A failed KeyGen is therefore recorded as a failure while the test carries on
    // with whatever the outputs hold.
    explicit FixedKeys(const SlhDsaParams& params)
        : sk_seed(params.n, 0x00), sk_prf(params.n, 0x01), pk_seed(params.n, 0x02)
    {
        EXPECT_TRUE(params.KeyGen(sk_seed, sk_prf, pk_seed, secret_key, public_key));
    }
    Bytes sk_seed, sk_prf, pk_seed;
    SlhDsaSecretKey secret_key;
    Bytes public_key;
};

TEST(SlhDsaParams, FindReturnsEachSetForItsExactNameOnly)
{
    // Expected values are addresses: Find has to return the global record itself, not an equal
    // copy. Letter case, a trailing space and the empty string all count as a different name.
    const std::array<std::pair<std::string_view, const SlhDsaParams*>, 10> cases{{
        {"SLH-DSA-SHA2-128s", &SLH_DSA_SHA2_128s},
        {"SLH-DSA-SHA2-128f", &SLH_DSA_SHA2_128f},
        {"SLH-DSA-SHA2-192s", &SLH_DSA_SHA2_192s},
        {"SLH-DSA-SHA2-192f", &SLH_DSA_SHA2_192f},
        {"SLH-DSA-SHA2-256s", &SLH_DSA_SHA2_256s},
        {"SLH-DSA-SHA2-256f", &SLH_DSA_SHA2_256f},
        {"slh-dsa-sha2-256s", nullptr},
        {"SLH-DSA-SHA2-256s ", nullptr},
        {"", nullptr},
        {"SLH-DSA-SHAKE-256s", nullptr},
    }};
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(SlhDsaParams::Find(name), expected) << '"' << name << '"';
    }
    // A prefix of a name is not the name.
    EXPECT_EQ(SlhDsaParams::Find(std::string_view{"SLH-DSA-SHA2-256sX", 16}), nullptr);
}

TEST(SlhDsaParams, RecordsMatchTheParameterTable)
{
    struct Row {
        const SlhDsaParams* params;
        uint32_t n, h, d, h_prime, a, k, m, signature_size;
    };
    const std::array<Row, 6> rows{{
        {&SLH_DSA_SHA2_128s, 16, 63, 7, 9, 12, 14, 30, 7856},
        {&SLH_DSA_SHA2_128f, 16, 66, 22, 3, 6, 33, 34, 17088},
        {&SLH_DSA_SHA2_192s, 24, 63, 7, 9, 14, 17, 39, 16224},
        {&SLH_DSA_SHA2_192f, 24, 66, 22, 3, 8, 33, 42, 35664},
        {&SLH_DSA_SHA2_256s, 32, 64, 8, 8, 14, 22, 47, 29792},
        {&SLH_DSA_SHA2_256f, 32, 68, 17, 4, 9, 35, 49, 49856},
    }};
    for (const Row& row : rows) {
        const SlhDsaParams& p = *row.params;
        SCOPED_TRACE(p.name);
        EXPECT_EQ(p.n, row.n);
        EXPECT_EQ(p.h, row.h);
        EXPECT_EQ(p.d, row.d);
        EXPECT_EQ(p.h_prime, row.h_prime);
        EXPECT_EQ(p.a, row.a);
        EXPECT_EQ(p.k, row.k);
        EXPECT_EQ(p.lg_w, 4U);
        EXPECT_EQ(p.m, row.m);
        EXPECT_EQ(p.signature_size, row.signature_size);
        EXPECT_EQ(p.h, p.d * p.h_prime);
        // With lg_w = 4 each of the n bytes gives two base-16 digits, and the checksum adds three.
        // For n = 16 the checksum can reach 32 * 15 = 480, which is more than two such digits can
        // hold.
        const uint32_t len = 2 * p.n + 3;
        EXPECT_EQ(p.Len(), len);
        EXPECT_EQ(p.public_key_size, 2 * p.n);
        EXPECT_EQ(p.SecretKeySize(), 4 * p.n);
        // In units of n bytes this is the randomiser, k FORS parts of one secret and a path nodes,
        // h authentication nodes across all layers, and d WOTS+ signatures. For SHA2_128s: 1 + 14
        // * 13 + 63 + 7 * 35 = 491, and 491 * 16 = 7856.
        EXPECT_EQ(p.signature_size, (1 + p.k * (1 + p.a) + p.h + p.d * len) * p.n);
        // The three digest parts are rounded up to whole bytes separately. For SHA2_128s, 168, 54
        // and 9 bits take 21 + 7 + 2 = 30 bytes, whereas rounding their sum of 231 bits would give
        // 29.
        EXPECT_EQ(p.m, (p.k * p.a + 7) / 8 + (p.h - p.h_prime + 7) / 8 + (p.h_prime + 7) / 8);
        EXPECT_EQ(SlhDsaParams::Find(p.name), &p);
    }
}

TEST(SlhDsaKeyGen, RefusesWrongSeedLengthsAndLeavesOutputsUntouched)
{
    for (const SlhDsaParams* params : {&SLH_DSA_SHA2_128f, &SLH_DSA_SHA2_256s}) {
        const uint32_t n = params->n;
        for (size_t bad_size : {size_t{n - 1}, size_t{n + 1}, size_t{0}}) {
            // One seed at a time has a bad length while the other two stay valid, so a missing
            // check on any single seed shows up.
            for (int position = 0; position < 3; ++position) {
                std::array<Bytes, 3> seeds{Bytes(n, 7), Bytes(n, 8), Bytes(n, 9)};
                seeds[position].assign(bad_size, 5);
                // The outputs start with recognisable contents, so clearing or partly filling them
                // before the refusal would be noticed.
                SlhDsaSecretKey secret_key{0xaa, 0xbb, 0xcc};
                Bytes public_key{0xdd, 0xee};
                EXPECT_FALSE(params->KeyGen(seeds[0], seeds[1], seeds[2], secret_key, public_key))
                    << params->name << " seed " << position << " of " << bad_size << " bytes";
                EXPECT_EQ(secret_key, (SlhDsaSecretKey{0xaa, 0xbb, 0xcc}));
                EXPECT_EQ(public_key, (Bytes{0xdd, 0xee}));
            }
        }
    }
}

TEST(SlhDsaKeyGen, KeysHoldTheSeedsAndTheRootDependsOnSkSeedAndPkSeedOnly)
{
    for (const SlhDsaParams* params : {&SLH_DSA_SHA2_128f, &SLH_DSA_SHA2_192f, &SLH_DSA_SHA2_256f}) {
        SCOPED_TRACE(params->name);
        const uint32_t n = params->n;
        const FixedKeys keys{*params};
        ASSERT_EQ(keys.secret_key.size(), 4 * n);
        ASSERT_EQ(keys.public_key.size(), 2 * n);
        const Bytes root(keys.public_key.begin() + n, keys.public_key.end());
        // The secret key is SK.seed, SK.prf, PK.seed and PK.root in that order, n bytes each, and
        // so carries the whole public key as its second half.
        Bytes expected_secret = keys.sk_seed;
        for (const Bytes* part : {&keys.sk_prf, &keys.pk_seed, &root}) {
            expected_secret.insert(expected_secret.end(), part->begin(), part->end());
        }
        EXPECT_EQ(Bytes(keys.secret_key.begin(), keys.secret_key.end()), expected_secret);
        EXPECT_EQ(Bytes(keys.public_key.begin(), keys.public_key.begin() + n), keys.pk_seed);

        // Outputs are replaced, whatever they held before.
        SlhDsaSecretKey secret_key(300, 0x77);
        // 300 bytes exceed the largest secret key, 4 * 32 = 128, and 3 bytes fall short of the
        // smallest public key, 2 * 16 = 32. One output therefore has to shrink and the other to
        // grow.
        Bytes public_key(3, 0x77);
        ASSERT_TRUE(params->KeyGen(keys.sk_seed, keys.sk_prf, keys.pk_seed, secret_key, public_key));
        EXPECT_EQ(secret_key, keys.secret_key);
        EXPECT_EQ(public_key, keys.public_key);

        // Generates a key pair from the given seeds and returns just the root, the second half of
        // the public key, so that a changed PK.seed is not noticed merely because the first half
        // repeats it.
        const auto root_with = [&](const Bytes& sk_seed, const Bytes& sk_prf, const Bytes& pk_seed) {
            SlhDsaSecretKey sk;
            Bytes pk;
            EXPECT_TRUE(params->KeyGen(sk_seed, sk_prf, pk_seed, sk, pk));
            return Bytes(pk.begin() + n, pk.end());
        };
        Bytes changed = keys.sk_seed;
        changed[n - 1] ^= 1;
        EXPECT_NE(root_with(changed, keys.sk_prf, keys.pk_seed), root);
        changed = keys.pk_seed;
        changed[0] ^= 0x80;
        EXPECT_NE(root_with(keys.sk_seed, keys.sk_prf, changed), root);
        // SK.prf feeds the signing randomiser and not the tree, so changing it must leave the root
        // alone, unlike the two changes above.
        changed = keys.sk_prf;
        changed[0] ^= 1;
        EXPECT_EQ(root_with(keys.sk_seed, changed, keys.pk_seed), root);
    }
}

// Answers made once by an independent implementation (contrib/testgen/slhdsa_fixtures.mjs) from
// FixedKeys and MESSAGE: deterministic under REGISTRY_CONTEXT, hedged with addrnd = n x 5a under
// ContextOfLength(255).
struct KnownAnswer {
    const SlhDsaParams* params;
    // Hex of the last n bytes of the public key; the first n are the PK.seed that FixedKeys
    // already fixes.
    const char* root;
    // A hash stands for the whole signature, which runs to 49856 bytes for the largest set.
    const char* deterministic_sha256;
    const char* hedged_sha256;
};

const KnownAnswer KNOWN_ANSWERS[]{
    {&SLH_DSA_SHA2_128s, "763d5eda4ad3dbcbac3dc92e0cc6a885",
     "41315ac176316cbb853cab0c8ef2b2f6c2d1274c62c3c8cdbe494e3abb16b09a",
     "cc55dd8c3ca63c2d6ece0bfd3d0b210e05fec433658d2788a8f75922b0efcabc"},
    {&SLH_DSA_SHA2_128f, "b68b99a58f72008d2dba820ca2508f72",
     "18e26834fd654692cdde510ce692ba2344ee7fffd7912cce5e2675dc5dc368c1",
     "24a243a52172da239bef0dd1d4d3d7652a6ffbbe40fd874f7e63c070234b6d3c"},
    {&SLH_DSA_SHA2_192s, "fe3f2ac629c43429e66af58507801d7f565ae807b6f8af15",
     "cb8fbab07433e81c5e1cc06018db94ae4fb8e8a9c68f9b7d74e6cf7696701ffe",
     "48b740ece80c723f9cb89f3831246849e19f4b6268f649ed35068d55adddea9d"},
    {&SLH_DSA_SHA2_192f, "d465741c5692296dd8a0eb7cfb9019a08a276ef5deb18430",
     "ae48b80baf83c89a1178a52d0f533b93ccd68bd2463bbf7230c741d50fe8dc96",
     "be9b3fe34dc996c5cb5a9ceaac76fd8d08764c0d2318eb8598113ba1825da739"},
    {&SLH_DSA_SHA2_256s, "45072a63986223096c1e5137f27a79749dbd57bee6eed321edde5ceb3add227a",
     "a755fb35aa4cf2f4a0c2b4014a92c2f8fb8c6e1f57717cfdabc7aa1d5bd79c38",
     "2ac2a18b75f6b31094f202d728735fab2e28e7bca9761649143fdb4cf2c251c8"},
    {&SLH_DSA_SHA2_256f, "a067cb6e1fec7ea665d03fd66ea50be9e25c2b204a5816f3595db4f81c122f2a",
     "8ef4e563244516e546c86f1171f8f97c7a21f1afca324b9fb05ccb321e0464d7",
     "2d7ff46c887c7b6ecbe392f5476b5b02fd55331df86789fd67d35020ed38a7d5"},
};

// gtest finds this overload by argument-dependent lookup when it prints a parameter. Without it
// the struct would be shown as raw bytes, pointer values included.
void PrintTo(const KnownAnswer& answer, std::ostream* os) { *os << answer.params->name; }

// The empty fixture exists to give the suite its parameter type and the name shared by TEST_P and
// the instantiation.
class SlhDsaKnownAnswer : public ::testing::TestWithParam<KnownAnswer>
{
};

TEST_P(SlhDsaKnownAnswer, KeysAndSignaturesMatchAndVerify)
{
    const KnownAnswer& answer = GetParam();
    const SlhDsaParams& params = *answer.params;
    const FixedKeys keys{params};
    // The root is compared before anything is signed, so an error in key generation can be told
    // apart from one in signing.
    EXPECT_EQ(HexEncode(std::span{keys.public_key}.subspan(params.n)), answer.root);

    const auto deterministic = params.Sign(MESSAGE, REGISTRY_CONTEXT, keys.secret_key, {});
    ASSERT_TRUE(deterministic);
    EXPECT_EQ(deterministic->size(), params.signature_size);
    // Verification alone would not be enough, since a signer and a verifier that share the same
    // mistake still agree with each other.
    EXPECT_EQ(Sha256Hex(*deterministic), answer.deterministic_sha256);
    EXPECT_TRUE(params.Verify(MESSAGE, *deterministic, REGISTRY_CONTEXT, keys.public_key));

    // 255 is the largest length that fits the single length byte of the encoded message.
    const Bytes long_context = ContextOfLength(255);
    const auto hedged = params.Sign(MESSAGE, long_context, keys.secret_key, Bytes(params.n, 0x5a));
    ASSERT_TRUE(hedged);
    EXPECT_EQ(Sha256Hex(*hedged), answer.hedged_sha256);
    EXPECT_TRUE(params.Verify(MESSAGE, *hedged, long_context, keys.public_key));
}

INSTANTIATE_TEST_SUITE_P(AllSets, SlhDsaKnownAnswer, ::testing::ValuesIn(KNOWN_ANSWERS),
                         [](const auto& param_info) { return TestName(*param_info.param.params); });

TEST(SlhDsaSign, EmptyContextMatchesIndependentImplementation)
{
    const FixedKeys keys{SLH_DSA_SHA2_128f};
    const auto signature = SLH_DSA_SHA2_128f.Sign(MESSAGE, {}, keys.secret_key, {});
    ASSERT_TRUE(signature);
    // With an empty context the signed bytes are 00 00 followed by the message, a case that
    // neither signature column of KNOWN_ANSWERS covers.
    EXPECT_EQ(Sha256Hex(*signature), "04d85e4a02ef8c86992b0e24403cecaa7b86f02dc7ed76595a3131fedb12fecb");
    EXPECT_TRUE(SLH_DSA_SHA2_128f.Verify(MESSAGE, *signature, {}, keys.public_key));
}

TEST(SlhDsaSign, RefusesWrongSizesAndAcceptsTheLongestContext)
{
    const SlhDsaParams& params = SLH_DSA_SHA2_128f;
    const uint32_t n = params.n;
    const FixedKeys keys{params};
    // Plain copies of the key let the table hold variants one byte too short and one byte too
    // long.
    const Bytes sk(keys.secret_key.begin(), keys.secret_key.end());
    Bytes sk_short(sk.begin(), sk.end() - 1);
    Bytes sk_long = sk;
    sk_long.push_back(0);

    struct Case {
        const char* what;
        Bytes context, secret_key, addrnd;
    };
    // Each case breaks one size and keeps the other arguments valid. An empty addrnd is not
    // listed, because it is a legal request for a deterministic signature.
    const Case refused[]{
        {"256-byte context", ContextOfLength(256), sk, {}},
        {"secret key of 4n - 1 bytes", {}, sk_short, {}},
        {"secret key of 4n + 1 bytes", {}, sk_long, {}},
        {"addrnd of n - 1 bytes", {}, sk, Bytes(n - 1, 3)},
        {"addrnd of n + 1 bytes", {}, sk, Bytes(n + 1, 3)},
    };
    for (const Case& c : refused) {
        // A refusal is an empty optional, so the check needs no look at any signature bytes.
        EXPECT_FALSE(params.Sign(MESSAGE, c.context, c.secret_key, c.addrnd)) << c.what;
    }
    const auto accepted = params.Sign(MESSAGE, ContextOfLength(255), sk, {});
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(params.Verify(MESSAGE, *accepted, ContextOfLength(255), keys.public_key));
}

TEST(SlhDsaSign, EmptyAddrndIsDeterministicWithPkSeedAsRandomness)
{
    const SlhDsaParams& params = SLH_DSA_SHA2_128f;
    const FixedKeys keys{params};
    const auto first = params.Sign(MESSAGE, REGISTRY_CONTEXT, keys.secret_key, {});
    const auto second = params.Sign(MESSAGE, REGISTRY_CONTEXT, keys.secret_key, {});
    // PK.seed takes the place of an empty addrnd, so passing it explicitly must reproduce the
    // deterministic signature byte for byte.
    const auto with_pk_seed = params.Sign(MESSAGE, REGISTRY_CONTEXT, keys.secret_key, keys.pk_seed);
    ASSERT_TRUE(first && second && with_pk_seed);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(*first, *with_pk_seed);

    // Different addrnd values change the randomiser at the start of the signature and with it the
    // digest being signed. Both signatures still verify, because Verify is not given addrnd and
    // finds the randomiser in the signature.
    const auto hedged_a = params.Sign(MESSAGE, REGISTRY_CONTEXT, keys.secret_key, Bytes(params.n, 0x11));
    const auto hedged_b = params.Sign(MESSAGE, REGISTRY_CONTEXT, keys.secret_key, Bytes(params.n, 0x12));
    ASSERT_TRUE(hedged_a && hedged_b);
    EXPECT_NE(*hedged_a, *hedged_b);
    EXPECT_NE(*hedged_a, *first);
    EXPECT_TRUE(params.Verify(MESSAGE, *hedged_a, REGISTRY_CONTEXT, keys.public_key));
    EXPECT_TRUE(params.Verify(MESSAGE, *hedged_b, REGISTRY_CONTEXT, keys.public_key));
}

TEST(SlhDsaSign, RandomiserIsHmacOfOptRandAndEncodedMessage)
{
    for (const SlhDsaParams* params : {&SLH_DSA_SHA2_128f, &SLH_DSA_SHA2_192f, &SLH_DSA_SHA2_256f}) {
        const uint32_t n = params->n;
        const FixedKeys keys{*params};
        // Deterministic with the empty context (M′ = 00 00 ‖ message), hedged with a context.
        const std::pair<Bytes, Bytes> variants[]{{Bytes{}, Bytes{}}, {REGISTRY_CONTEXT, Bytes(n, 0x33)}};
        for (const auto& [context, addrnd] : variants) {
            SCOPED_TRACE(std::string{params->name} + " context " + std::to_string(context.size()) + " addrnd " +
                         std::to_string(addrnd.size()));
            const auto signature = params->Sign(MESSAGE, context, keys.secret_key, addrnd);
            ASSERT_TRUE(signature);
            // Rebuilds the HMAC input by hand: addrnd or its substitute, then the encoded message.
            // For the registry context the two bytes in between are 00 0e, as it is 14 characters
            // long.
            Bytes input = addrnd.empty() ? keys.pk_seed : addrnd;
            input.push_back(0x00);
            input.push_back(static_cast<unsigned char>(context.size()));
            input.insert(input.end(), context.begin(), context.end());
            input.insert(input.end(), MESSAGE.begin(), MESSAGE.end());
            // 64 bytes hold the longer of the two tags, that of HMAC-SHA-512; HMAC-SHA-256 fills
            // the first 32. Either way the first n bytes are compared.
            unsigned char tag[64];
            // The hash follows the security level: SHA-256 for n = 16 and SHA-512 for n = 24 and
            // 32.
            if (n == 16) {
                HmacSha256{keys.sk_prf.data(), n}.Write(input.data(), input.size()).Finalize(tag);
            } else {
                HmacSha512{keys.sk_prf.data(), n}.Write(input.data(), input.size()).Finalize(tag);
            }
            // The randomiser is the first n bytes of the signature. Hex on both sides keeps a
            // mismatch readable.
            EXPECT_EQ(HexEncode(std::span{*signature}.first(n)), HexEncode(std::span{tag, n}));
        }
    }
}

TEST(SlhDsaVerify, RefusesLongContextEvenWhereItsWrappedLengthWouldMatch)
{
    // A 256-byte context would encode its length as 0x00, so M′ would equal that of the
    // context followed by the message under the empty context: a signature of the latter
    // must not pass for the former.
    const SlhDsaParams& params = SLH_DSA_SHA2_128f;
    const FixedKeys keys{params};
    const Bytes context = ContextOfLength(256);
    Bytes joined = context;
    joined.insert(joined.end(), MESSAGE.begin(), MESSAGE.end());
    const auto signature = params.Sign(joined, {}, keys.secret_key, {});
    ASSERT_TRUE(signature);
    // The signature has to be valid for the joined message first, or the refusal below would prove
    // nothing about the context length.
    ASSERT_TRUE(params.Verify(joined, *signature, {}, keys.public_key));
    EXPECT_FALSE(params.Verify(MESSAGE, *signature, context, keys.public_key));
}

/** One input to Verify, altered by a case of the rejection table. */
struct VerifyInput {
    // The members own their bytes, so altering one copy leaves the valid original intact for the
    // next case.
    Bytes message, signature, context, public_key;
};

class SlhDsaVerifyRejects : public ::testing::TestWithParam<const SlhDsaParams*>
{
};

TEST_P(SlhDsaVerifyRejects, MalformedOrAlteredInputs)
{
    const SlhDsaParams& p = *GetParam();
    const uint32_t n = p.n;
    const FixedKeys keys{p};
    const auto signature = p.Sign(MESSAGE, REGISTRY_CONTEXT, keys.secret_key, Bytes(n, 0x44));
    ASSERT_TRUE(signature);
    const VerifyInput good{MESSAGE, *signature, REGISTRY_CONTEXT, keys.public_key};
    // The unaltered input must verify, otherwise every rejection below would pass for the wrong
    // reason.
    ASSERT_TRUE(p.Verify(good.message, good.signature, good.context, good.public_key));

    // A signature is the randomiser, the FORS part and then d XMSS signatures, from layer 0
    // upwards. For SHA2_128f the FORS part is 33 * 7 * 16 = 3696 bytes, so ht_start is 3712. Each
    // XMSS signature is (35 + 3) * 16 = 608 bytes, which puts last_layer at 3712 + 21 * 608 =
    // 16480, and 608 more bytes end at 17088.
    const size_t fors_start = n;
    const size_t ht_start = n + p.ForsSignatureSize();
    const size_t last_layer = ht_start + (p.d - 1) * p.XmssSignatureSize();
    // Within one XMSS signature the WOTS+ values come first and the authentication path follows,
    // so this size is also the offset of the path.
    const size_t wots_size = p.Len() * n;
    // The offset is captured by value because the returned function runs long after flip has
    // returned; a reference to the parameter would dangle.
    const auto flip = [](size_t offset) {
        return [offset](VerifyInput& in) { in.signature[offset] ^= 0x01; };
    };
    // Each case makes one change. The flipped offsets touch every section of the signature,
    // including its first and last byte, so a verifier that left a section out of its computation
    // would accept at least one of them.
    const std::pair<const char*, std::function<void(VerifyInput&)>> cases[]{
        {"signature one byte shorter", [](VerifyInput& in) { in.signature.pop_back(); }},
        {"signature one byte longer", [](VerifyInput& in) { in.signature.push_back(0); }},
        {"public key of 2n - 1 bytes", [](VerifyInput& in) { in.public_key.pop_back(); }},
        {"public key of 2n + 1 bytes", [](VerifyInput& in) { in.public_key.push_back(0); }},
        {"different message", [](VerifyInput& in) { in.message.back() ^= 0x20; }},
        {"message one byte longer", [](VerifyInput& in) { in.message.push_back(0); }},
        {"different context", [](VerifyInput& in) { in.context.back() ^= 0x01; }},
        {"empty context", [](VerifyInput& in) { in.context.clear(); }},
        {"256-byte context", [](VerifyInput& in) { in.context = ContextOfLength(256); }},
        {"bit flipped in R", flip(0)},
        {"bit flipped in the first FORS secret", flip(fors_start)},
        {"bit flipped in the last FORS authentication node", flip(ht_start - 1)},
        {"bit flipped in layer 0 WOTS+ values", flip(ht_start + wots_size / 2)},
        {"bit flipped in layer 0 authentication path", flip(ht_start + wots_size)},
        {"bit flipped in top layer WOTS+ values", flip(last_layer)},
        {"bit flipped in top layer authentication path", flip(p.signature_size - 1)},
        {"bit flipped in PK.seed", [](VerifyInput& in) { in.public_key[0] ^= 0x01; }},
        {"bit flipped in PK.root", [n](VerifyInput& in) { in.public_key[2 * n - 1] ^= 0x80; }},
    };
    for (const auto& [what, alter] : cases) {
        VerifyInput in = good;
        alter(in);
        EXPECT_FALSE(p.Verify(in.message, in.signature, in.context, in.public_key)) << what;
    }
}

// The three sets cover n = 16, 24 and 32, and so both choices of hash.
INSTANTIATE_TEST_SUITE_P(Sets, SlhDsaVerifyRejects,
                         ::testing::Values(&SLH_DSA_SHA2_128f, &SLH_DSA_SHA2_192f, &SLH_DSA_SHA2_256s),
                         [](const auto& param_info) { return TestName(*param_info.param); });

TEST(SlhDsa, ConcurrentCallsGiveTheSingleThreadResults)
{
    const SlhDsaParams& params = SLH_DSA_SHA2_128f;
    const FixedKeys keys{params};
    // The messages differ, so a signature made for one must fail for the other three. An empty
    // addrnd in the calls below makes signatures repeatable, which the comparison across threads
    // needs.
    const std::vector<Bytes> messages{FromText("a"), FromText("b"), FromText("c"), FromText("d")};
    std::vector<Bytes> expected;
    for (const Bytes& message : messages) {
        expected.push_back(*params.Sign(message, REGISTRY_CONTEXT, keys.secret_key, {}));
    }

    // Each thread signs every message and verifies every signature against every message.
    struct Outcome {
        std::vector<Bytes> signatures;
        // Neighbouring elements of a vector<bool> can share a byte, so threads writing to one
        // common vector would race. Each thread fills its own Outcome instead.
        std::vector<bool> verdicts;
    };
    std::array<Outcome, 4> outcomes;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < outcomes.size(); ++t) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs. Everything captured by reference outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            Outcome& out = outcomes[t];
            for (size_t i = 0; i < messages.size(); ++i) {
                // Thread t starts at message t and wraps round, so thread 1 takes b, c, d, a. At
                // the same step the threads work on different messages, which makes state shared
                // between calls more likely to show.
                const size_t m = (i + t) % messages.size();
                // A refused call is stored as an empty signature and then fails the comparison on
                // the main thread, instead of an empty optional being dereferenced here.
                out.signatures.push_back(params.Sign(messages[m], REGISTRY_CONTEXT, keys.secret_key, {}).value_or(Bytes{}));
                for (size_t s = 0; s < messages.size(); ++s) {
                    out.verdicts.push_back(params.Verify(messages[m], expected[s], REGISTRY_CONTEXT, keys.public_key));
                }
            }
        });
    }
    // All threads must finish before their outcomes are read, and destroying a std::thread that is
    // still joinable terminates the process.
    for (std::thread& thread : threads) thread.join();

    for (size_t t = 0; t < outcomes.size(); ++t) {
        for (size_t i = 0; i < messages.size(); ++i) {
            const size_t m = (i + t) % messages.size();
            EXPECT_EQ(outcomes[t].signatures[i], expected[m]) << "thread " << t << " message " << m;
            for (size_t s = 0; s < messages.size(); ++s) {
                // Verdicts were appended in rows of four, one row per step. For thread 1, step 2
                // handles message 3, so in its row, entries 8 to 11, just entry 2 * 4 + 3 = 11 may
                // be true.
                EXPECT_EQ(outcomes[t].verdicts[i * messages.size() + s], s == m)
                    << "thread " << t << " message " << m << " signature " << s;
            }
        }
    }
}

} // namespace
