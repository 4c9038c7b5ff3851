/*
 * Checks secret keys and what is built on them (ECDSA, compact and Schnorr signatures,
 * extended-key derivation, ElligatorSwift secrets and locked memory) against fixed vectors and by
 * setting private results against public ones. Hex fixtures pass through small helpers into keys
 * and hashes, and results are turned back into hex or byte vectors so that a mismatch prints as
 * readable text. The tests share the global signing context: it must be running on entry, and the
 * test that stops it has to start it again before it ends. Tests that measure locked memory
 * install a scoped pool before they make a key.
 */
#include <key.h>

#include <crypto/sha256.h>
#include <hash.h>
#include <pubkey.h>
#include <random.h>
#include <support/lockedpool.h>
#include <test/data/key_fixtures.h>
#include <test/data/key_vectors.h>
#include <test/util/hexbytes.h>
#include <test/util/locked_pool.h>

#include <secp256k1.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Order n of the secp256k1 group, big-endian. Valid secrets run from 1 to n - 1, so this is the
// smallest value above zero that a key must refuse.
const std::string ORDER_HEX = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// The outcome of Set is not reported here: a bad secret gives an invalid key, so a caller that
// feeds in fixture text asserts IsValid itself.
CKey KeyFromHex(const std::string& hex, bool compressed = true)
{
    const std::vector<unsigned char> bytes = HexBytes(hex);
    CKey key;
    key.Set(bytes.begin(), bytes.end(), compressed);
    return key;
}

uint256 U256(const std::string& hex) { return uint256{HexBytes(hex)}; }

// 2 + 62 hex digits make 32 bytes: 01 followed by 31 zero bytes. It serves as a fixed input where
// the content does not matter.
const uint256 ONE = U256("01" + std::string(62, '0'));

// The value differs from call to call, so tests that use it check relations between results and
// not fixed outputs.
uint256 RandomHash()
{
    uint256 hash;
    FillRandomBytes(std::span<unsigned char>{hash.begin(), 32});
    return hash;
}

std::vector<unsigned char> Bytes(const CPubKey& key) { return {key.begin(), key.end()}; }

} // namespace

namespace {
/** Death-test children start without the signing context (see the test main); this gives them one. */
void StartSigningContextIfNeeded()
{
    // ECC_Start asserts that the pointer is null, so it must not run over a live context: the
    // child would then die of that assertion and not of the failure under test.
    if (!secp256k1_context_sign) ECC_Start();
}
} // namespace

// The death statement runs in a child process, so the parent keeps its own context. The helper
// makes sure that the child has one context, which makes the explicit ECC_Start the second. The
// pattern matches the text of the failed assertion.
TEST(SigningContext, SecondStartStopsTheProgram)
{
    EXPECT_DEATH(
        {
            StartSigningContextIfNeeded();
            ECC_Start();
        },
        "secp256k1_context_sign == nullptr");
}

// The order matters: the guard may be built only once the pointer is null, because starting over a
// live context aborts. Its destructor clears the pointer again, which in turn is what the closing
// ECC_Start needs. Leaving out that last call would break later tests that sign.
TEST(SigningContext, StopClearsThePointerAndANewGuardWorks)
{
    ASSERT_NE(secp256k1_context_sign, nullptr);
    ECC_Stop();
    EXPECT_EQ(secp256k1_context_sign, nullptr);
    ECC_Stop(); // nothing left to destroy
    {
        const SigningContextGuard guard;
        EXPECT_NE(secp256k1_context_sign, nullptr);
        std::vector<unsigned char> sig;
        const CKey key = GenerateRandomKey();
        EXPECT_TRUE(key.Sign(RandomHash(), sig));
    }
    EXPECT_EQ(secp256k1_context_sign, nullptr);
    ECC_Start(); // back to the state main set up
}

// Both keys hold the same secret and differ only in the form flag. VerifyPubKey must therefore
// look at the form as well as the secret: the 65-byte key fails for the compressed secret and the
// 33-byte key for the uncompressed one.
TEST(SigningContext, SanityCheckAndKeyFormCheck)
{
    EXPECT_TRUE(ECC_InitSanityCheck());
    const CKey compressed = GenerateRandomKey(true);
    const CKey uncompressed = KeyFromHex(ToHexText(std::span{reinterpret_cast<const unsigned char*>(compressed.data()), 32}), false);
    // Decompress rewrites this copy in place from 33 to 65 bytes; the point it stands for stays
    // the same.
    CPubKey full = compressed.GetPubKey();
    ASSERT_TRUE(full.Decompress());
    EXPECT_TRUE(compressed.VerifyPubKey(compressed.GetPubKey()));
    EXPECT_FALSE(compressed.VerifyPubKey(full));
    EXPECT_TRUE(uncompressed.VerifyPubKey(full));
    EXPECT_FALSE(uncompressed.VerifyPubKey(compressed.GetPubKey()));
    EXPECT_FALSE(compressed.VerifyPubKey(GenerateRandomKey().GetPubKey()));
}

// A tagged hash begins with the SHA256 of its tag written twice. Those 64 bytes fill one SHA256
// block, so a hasher can be kept at that state and copied for each use.
TEST(TapTweakHasher, HoldsTheTagHashTwiceAndStaysPrimed)
{
    unsigned char tag_hash[32];
    CSHA256().Write(reinterpret_cast<const unsigned char*>("TapTweak"), 8).Finalize(tag_hash);
    uint256 expected;
    CSHA256().Write(tag_hash, 32).Write(tag_hash, 32).Finalize(expected.begin());
    EXPECT_EQ(TAPTWEAK_HASHER.GetSHA256(), expected);

    // Data goes into a copy. Were the shared hasher written to, later users would start from a
    // changed state and get different tweaks.
    HashWriter used{TAPTWEAK_HASHER};
    used << ONE;
    EXPECT_NE(used.GetSHA256(), expected);
    EXPECT_EQ(TAPTWEAK_HASHER.GetSHA256(), expected);
}

// RFC 6979 derives the nonce from the secret and the hash, so signatures repeat and can be
// compared byte for byte. A non-zero test case adds input and thereby changes the nonce. Grinding
// tries again with a counter until R is low, that is, until its top bit is clear and DER needs no
// padding byte.
TEST(CKey, SignMatchesAnIndependentRfc6979Signer)
{
    for (const auto& row : key_fixtures::ECDSA_ROWS) {
        const CKey key = KeyFromHex(row.secret);
        ASSERT_TRUE(key.IsValid()) << row.secret;
        const uint256 hash = U256(row.hash);
        std::vector<unsigned char> sig;
        ASSERT_TRUE(key.Sign(hash, sig, false, 0));
        EXPECT_EQ(ToHexText(sig), row.plain) << row.secret;
        ASSERT_TRUE(key.Sign(hash, sig, false, 5));
        EXPECT_EQ(ToHexText(sig), row.test_case_5) << row.secret;
        ASSERT_TRUE(key.Sign(hash, sig, true, 0));
        EXPECT_EQ(ToHexText(sig), row.ground) << row.secret;
        // With grinding the test case is overwritten by the counter.
        ASSERT_TRUE(key.Sign(hash, sig, true, 7));
        EXPECT_EQ(ToHexText(sig), row.ground) << row.secret;

        const std::vector<unsigned char> plain = HexBytes(row.plain);
        // Parsing DER does not use the signing tables, so the static context is enough.
        secp256k1_ecdsa_signature parsed;
        ASSERT_TRUE(secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &parsed, plain.data(), plain.size()));
        EXPECT_EQ(SigHasLowR(&parsed), !row.plain_r_high) << row.secret;
        // Here sig still holds the ground signature of the last Sign call, not the plain one that
        // was just parsed.
        EXPECT_TRUE(key.GetPubKey().Verify(hash, sig));
    }
    // Guards the fixtures: if no plain R were high, the rows would not show grinding change a
    // signature.
    EXPECT_TRUE(std::any_of(std::begin(key_fixtures::ECDSA_ROWS), std::end(key_fixtures::ECDSA_ROWS), [](const auto& r) { return r.plain_r_high; }));

    std::vector<unsigned char> sig{1, 2, 3};
    EXPECT_FALSE(CKey().Sign(ONE, sig));
    EXPECT_FALSE(CKey().SignCompact(ONE, sig));
}

// A compact signature is one header byte and 64 bytes of R and S. The header is 27 plus the
// recovery id (0 to 3), plus 4 for a compressed key: 27 to 30 or 31 to 34. Recovery reads the form
// back from that byte.
TEST(CKey, CompactSignaturesRecoverTheSignerInItsForm)
{
    for (const bool compressed : {false, true}) {
        const CKey key = GenerateRandomKey(compressed);
        const uint256 hash = RandomHash();
        std::vector<unsigned char> sig;
        ASSERT_TRUE(key.SignCompact(hash, sig));
        ASSERT_EQ(sig.size(), 65u);
        EXPECT_GE(sig[0], compressed ? 31 : 27);
        EXPECT_LE(sig[0], compressed ? 34 : 30);
        CPubKey recovered;
        ASSERT_TRUE(recovered.RecoverCompact(hash, sig));
        EXPECT_EQ(recovered, key.GetPubKey());
        EXPECT_EQ(recovered.IsCompressed(), compressed);

        // One byte too few and one too many: recovery must refuse both lengths before it looks at
        // the content.
        std::vector<unsigned char> short_sig(sig.begin(), sig.end() - 1);
        std::vector<unsigned char> long_sig = sig;
        long_sig.push_back(0);
        EXPECT_FALSE(recovered.RecoverCompact(hash, short_sig));
        EXPECT_FALSE(recovered.RecoverCompact(hash, long_sig));
    }

    // Header arithmetic wraps on the byte: every value returns, and 0 reads as 32 (recovery id 1, compressed).
    const CKey key = GenerateRandomKey();
    const uint256 hash = RandomHash();
    std::vector<unsigned char> sig;
    ASSERT_TRUE(key.SignCompact(hash, sig));
    for (int header = 0; header < 256; ++header) {
        sig[0] = static_cast<unsigned char>(header);
        CPubKey out;
        // Not every recovery id leads to a valid key, so failure is allowed. What must agree is
        // the outcome and, on success, the key bytes.
        const bool ok = out.RecoverCompact(hash, sig);
        // Maps the header to its equal in 27 to 34, as only the low three bits of the difference
        // count. For 35, 8 & 7 is 0, giving 27; for 26, -1 & 7 is 7, giving 34.
        sig[0] = static_cast<unsigned char>(27 + ((header - 27) & 7));
        CPubKey same;
        EXPECT_EQ(ok, same.RecoverCompact(hash, sig)) << header;
        if (ok) {
            EXPECT_EQ(Bytes(out), Bytes(same)) << header;
        }
    }
    sig[0] = 0;
    CPubKey zero_header;
    const bool zero_ok = zero_header.RecoverCompact(hash, sig);
    sig[0] = 32;
    CPubKey id_one;
    EXPECT_EQ(zero_ok, id_one.RecoverCompact(hash, sig));
    if (zero_ok) {
        EXPECT_EQ(zero_header, id_one);
        EXPECT_TRUE(zero_header.IsCompressed());
    }
}

// The pointer selects the signing key: null signs with the key itself, a zero hash applies the
// tweak without a script tree, and another hash tweaks by that root. The two tweaked signatures
// are also tried on a key that must reject them.
TEST(CKey, SignSchnorrTweaksByTheRootPointer)
{
    const CKey key = GenerateRandomKey();
    const XOnlyPubKey internal{key.GetPubKey()};
    const uint256 hash = RandomHash();
    const uint256 aux = RandomHash();
    const uint256 zero;
    const uint256 root = RandomHash();
    std::array<unsigned char, 64> sig;

    ASSERT_TRUE(key.SignSchnorr(hash, sig, nullptr, aux));
    EXPECT_TRUE(internal.VerifySchnorr(hash, sig));

    ASSERT_TRUE(key.SignSchnorr(hash, sig, &zero, aux));
    // Null has a different meaning on this side: CreateTapTweak(nullptr) still tweaks, without a
    // root, and so matches the zero hash given to SignSchnorr, not its null.
    const auto key_only = internal.CreateTapTweak(nullptr);
    ASSERT_TRUE(key_only);
    EXPECT_TRUE(key_only->first.VerifySchnorr(hash, sig));
    EXPECT_FALSE(internal.VerifySchnorr(hash, sig));

    ASSERT_TRUE(key.SignSchnorr(hash, sig, &root, aux));
    const auto with_root = internal.CreateTapTweak(&root);
    ASSERT_TRUE(with_root);
    EXPECT_TRUE(with_root->first.VerifySchnorr(hash, sig));
    EXPECT_FALSE(key_only->first.VerifySchnorr(hash, sig));

    // An invalid keypair leaves the output as it was.
    std::array<unsigned char, 64> untouched;
    // A non-zero pattern also exposes a call that clears the buffer when it fails.
    untouched.fill(0xAB);
    EXPECT_FALSE(KeyPair().SignSchnorr(hash, untouched, aux));
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](unsigned char b) { return b == 0xAB; }));
}

// Verification runs for each row against its expected outcome. Rows that carry a secret are also
// signed and must reproduce the signature exactly.
TEST(KeyPair, SignsThePublishedVectors)
{
    int signed_rows = 0;
    for (const auto& row : key_vectors::SCHNORR_ROWS) {
        const uint256 msg = U256(row.message);
        const std::vector<unsigned char> expected = HexBytes(row.signature);
        const XOnlyPubKey pubkey{HexBytes(row.public_key)};
        EXPECT_EQ(pubkey.VerifySchnorr(msg, expected), row.valid) << row.index;
        if (!row.secret_key) continue;
        const CKey key = KeyFromHex(row.secret_key);
        ASSERT_TRUE(key.IsValid()) << row.index;
        // Just the x coordinate is compared, so a secret whose public point has an odd y still
        // matches.
        EXPECT_EQ(XOnlyPubKey{key.GetPubKey()}, pubkey) << row.index;
        std::array<unsigned char, 64> sig;
        // The null root leaves the key untweaked, and the fixed auxiliary value makes the
        // signature repeatable.
        ASSERT_TRUE(key.ComputeKeyPair(nullptr).SignSchnorr(msg, sig, U256(row.aux_rand))) << row.index;
        EXPECT_EQ(ToHexText(sig), row.signature) << row.index;
        ++signed_rows;
    }
    // Keeps the test from passing when the loop has signed too little, for instance if the table
    // lost its secrets.
    EXPECT_GE(signed_rows, 4);
}


// A length other than 64 is a caller's error that stops the program, in verification too, where a
// false result might be expected. The parentheses are escaped because the expected text is a
// regular expression.
TEST(KeyPair, WrongSignatureLengthsStopTheProgram)
{
    std::array<unsigned char, 63> short_sig{};
    EXPECT_DEATH(
        {
            StartSigningContextIfNeeded();
            GenerateRandomKey().ComputeKeyPair(nullptr).SignSchnorr(ONE, short_sig, ONE);
        },
        "sig.size\\(\\) == 64");
    EXPECT_DEATH(
        {
            StartSigningContextIfNeeded();
            XOnlyPubKey{GenerateRandomKey().GetPubKey()}.VerifySchnorr(ONE, short_sig);
        },
        "sig.size\\(\\) == 64");
}

namespace {
std::vector<std::byte> AsBytes(const std::vector<unsigned char>& v)
{
    std::vector<std::byte> out;
    for (const unsigned char b : v) out.push_back(std::byte{b});
    return out;
}

std::string SecretHex(const CKey& key) { return ToHexText(std::span{reinterpret_cast<const unsigned char*>(key.data()), key.size()}); }

// Encode receives a bare pointer, so the buffer must have its full EXTKEY_SIZE before the call.
std::vector<unsigned char> Encoded(const CExtKey& key)
{
    std::vector<unsigned char> out(EXTKEY_SIZE);
    key.Encode(out.data());
    return out;
}

std::vector<unsigned char> Encoded(const CExtPubKey& key)
{
    std::vector<unsigned char> out(EXTKEY_SIZE);
    key.Encode(out.data());
    return out;
}

/** The 74-byte body of a 78-byte payload given in hex. */
std::vector<unsigned char> Body(const char* payload_hex)
{
    const std::vector<unsigned char> payload = HexBytes(payload_hex);
    // Drops the four version bytes. In the rest, byte 0 is the depth, 1 to 4 the parent
    // fingerprint, 5 to 8 the child number, 9 to 40 the chain code and 41 to 73 the key. For a
    // private key, byte 41 is zero padding and the secret starts at 42.
    return {payload.begin() + 4, payload.end()};
}

// Decode gets no length, so body must hold all 74 bytes. Bad content shows up as an invalid key in
// the result.
CExtKey DecodeExtKey(const std::vector<unsigned char>& body)
{
    CExtKey key;
    key.Decode(body.data());
    return key;
}

/** Walks a chain from its first (master) step, checking every child's private and public forms. */
template <typename Steps>
void CheckChain(const Steps& steps, const std::vector<uint32_t>& children, const char* name)
{
    // steps[i + 1] is the result of deriving children[i], so steps needs at least one entry more
    // than children.
    CExtKey key = DecodeExtKey(Body(steps[0].ext_prv));
    // A failed ASSERT leaves this helper only; the calling test goes on with its next chain.
    ASSERT_TRUE(key.key.IsValid()) << name;
    EXPECT_EQ(Encoded(key), Body(steps[0].ext_prv)) << name;
    EXPECT_EQ(Encoded(key.Neuter()), Body(steps[0].ext_pub)) << name;
    for (size_t i = 0; i < children.size(); ++i) {
        CExtKey child;
        ASSERT_TRUE(key.Derive(child, children[i])) << name << " step " << i + 1;
        const std::vector<unsigned char> prv = Body(steps[i + 1].ext_prv);
        // The full comparison further down covers depth and fingerprint too; checking them first
        // shows which field went wrong.
        EXPECT_EQ(child.nDepth, prv[0]) << name << " step " << i + 1;
        EXPECT_EQ(std::vector<unsigned char>(child.vchFingerprint, child.vchFingerprint + 4), std::vector<unsigned char>(prv.begin() + 1, prv.begin() + 5));
        EXPECT_EQ(child.nChild, children[i]);
        EXPECT_EQ(Encoded(child), prv) << name << " step " << i + 1;
        EXPECT_EQ(Encoded(child.Neuter()), Body(steps[i + 1].ext_pub)) << name << " step " << i + 1;
        // The child becomes the next parent, so each step also depends on the ones before it.
        key = child;
    }
}

// Holds pointers into fixture text and owns nothing, so the tables must outlive it.
struct PublishedStep {
    const char* ext_prv;
    const char* ext_pub;
};
// Takes N from the array type and appends to children, which must therefore arrive empty. Entry 0
// is the master and has no child number of use here, so N entries give N steps and N - 1 children.
template <size_t N>
std::vector<PublishedStep> Published(const key_vectors::DerivationStep (&chain)[N], std::vector<uint32_t>& children)
{
    std::vector<PublishedStep> steps;
    for (size_t i = 0; i < N; ++i) {
        steps.push_back({chain[i].ext_prv_payload, chain[i].ext_pub_payload});
        if (i > 0) children.push_back(chain[i].child);
    }
    return steps;
}
} // namespace

// One 64-byte HMAC output supplies both values: the left half is the secret, the right half the
// chain code. A master has no parent, hence the zero depth, child number and fingerprint.
TEST(CExtKey, SeedIsHmacSha512KeyedWithTheNetworkText)
{
    for (const auto& row : key_fixtures::SEED_ROWS) {
        CExtKey key;
        key.SetSeed(AsBytes(HexBytes(row.seed)));
        ASSERT_TRUE(key.key.IsValid()) << row.seed;
        EXPECT_TRUE(key.key.IsCompressed());
        EXPECT_EQ(SecretHex(key.key), row.secret) << row.seed;
        EXPECT_EQ(ToHexText(key.chaincode), row.chain_code) << row.seed;
        EXPECT_EQ(key.nDepth, 0);
        EXPECT_EQ(key.nChild, 0u);
        EXPECT_EQ(std::vector<unsigned char>(key.vchFingerprint, key.vchFingerprint + 4), std::vector<unsigned char>(4, 0));
    }
}

TEST(CExtKey, DerivesThePublishedChainsFromTheirMasters)
{
    std::vector<uint32_t> c1, c2, c3, c4;
    const auto s1 = Published(key_vectors::CHAIN_1, c1);
    const auto s2 = Published(key_vectors::CHAIN_2, c2);
    const auto s3 = Published(key_vectors::CHAIN_3, c3);
    const auto s4 = Published(key_vectors::CHAIN_4, c4);
    CheckChain(s1, c1, "vector 1");
    CheckChain(s2, c2, "vector 2");
    CheckChain(s3, c3, "vector 3");
    CheckChain(s4, c4, "vector 4");
}

TEST(CExtKey, DerivesOurChainsAsAnIndependentProgramDoes)
{
    // Spans let two chains of different lengths share one loop.
    for (const auto& [steps, path, name] : {std::tuple{std::span{key_fixtures::CHAIN_A}, std::span{key_fixtures::CHAIN_A_PATH}, "chain A"},
                                            std::tuple{std::span{key_fixtures::CHAIN_B}, std::span{key_fixtures::CHAIN_B_PATH}, "chain B"}}) {
        std::vector<PublishedStep> published;
        for (const auto& step : steps) published.push_back({step.ext_prv, step.ext_pub});
        CheckChain(published, std::vector<uint32_t>(path.begin(), path.end()), name);
    }
    // The masters of the chains are those of their seeds.
    CExtKey master;
    master.SetSeed(AsBytes(HexBytes(key_fixtures::SEED_ROWS[1].seed)));
    EXPECT_EQ(Encoded(master), Body(key_fixtures::CHAIN_A[0].ext_prv));
}

// Child numbers below 0x80000000 can be derived from the public key alone; the numbers used
// include both ends of that range. The private and the public route start at one master and must
// meet at the same public child.
TEST(CExtKey, PublicDerivationOfNormalChildrenAgrees)
{
    CExtKey master;
    master.SetSeed(AsBytes(HexBytes(key_fixtures::SEED_ROWS[2].seed)));
    for (const uint32_t child_number : {0u, 1u, 0x7FFFFFFFu}) {
        CExtKey child;
        ASSERT_TRUE(master.Derive(child, child_number));
        CExtPubKey public_child;
        uint256 tweak;
        ASSERT_TRUE(master.Neuter().Derive(public_child, child_number, &tweak));
        EXPECT_EQ(public_child, child.Neuter());
        // The output may be the parent itself, so Derive must not overwrite a parent field that it
        // still needs.
        CExtKey in_place = master;
        ASSERT_TRUE(in_place.Derive(in_place, child_number));
        EXPECT_EQ(in_place, child);
        CExtPubKey public_in_place = master.Neuter();
        ASSERT_TRUE(public_in_place.Derive(public_in_place, child_number));
        EXPECT_EQ(public_in_place, public_child);
        // The tweak is IL: the child secret minus the parent's, so IL times G plus the parent key is the child.
        CKey il;
        // Set refuses zero and values from n upwards, so the validity check also proves the range
        // of the tweak.
        il.Set(tweak.begin(), tweak.end(), true);
        ASSERT_TRUE(il.IsValid());
        unsigned char sum[32];
        std::memcpy(sum, master.key.data(), 32);
        // Adds modulo n in place: a parent secret of 5 and a tweak of n - 2 would give 3.
        ASSERT_TRUE(secp256k1_ec_seckey_tweak_add(secp256k1_context_static, sum, tweak.begin()));
        EXPECT_EQ(ToHexText(std::span{sum}), SecretHex(child.key));
    }
}

// Depth is a single byte: 254 may still lead to 255, but one more step would wrap to 0, so Derive
// returns false and leaves its output alone. The table then damages a good body in one place at a
// time; Decode must still fill in the other fields.
TEST(CExtKey, DepthLimitAndDecodingInvalidateOnlyTheKey)
{
    CExtKey key = DecodeExtKey(Body(key_vectors::CHAIN_1[1].ext_prv_payload));
    key.nDepth = 254;
    CExtKey child;
    ASSERT_TRUE(key.Derive(child, 3));
    EXPECT_EQ(child.nDepth, 255);
    const CExtKey before = child;
    CExtKey grandchild = before;
    EXPECT_FALSE(child.Derive(grandchild, 3));
    EXPECT_EQ(grandchild, before);

    struct Case {
        const char* name;
        size_t offset; // into the 74-byte form
        std::vector<unsigned char> bytes;
        // Entry of CHAIN_1 to damage: 0 is the master, whose child number and fingerprint must be
        // zero; 1 is a derived key.
        size_t step;
    };
    const Case cases[] = {
        {"byte 41 is 01", 41, {0x01}, 1},
        {"master with child 1", 5, {0x00, 0x00, 0x00, 0x01}, 0},
        {"master with a fingerprint", 1, {0x01, 0x00, 0x00, 0x00}, 0},
        {"secret equal to n", 42, HexBytes(ORDER_HEX), 1},
        {"secret above n", 42, std::vector<unsigned char>(32, 0xFF), 1},
        {"secret zero", 42, std::vector<unsigned char>(32, 0x00), 1},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> body = Body(key_vectors::CHAIN_1[c.step].ext_prv_payload);
        // The patch must stay inside the body: offset 42 plus 32 bytes ends exactly at 74.
        std::copy(c.bytes.begin(), c.bytes.end(), body.begin() + c.offset);
        const CExtKey decoded = DecodeExtKey(body);
        EXPECT_FALSE(decoded.key.IsValid()) << c.name;
        EXPECT_EQ(decoded.nDepth, body[0]) << c.name;
        EXPECT_EQ(std::vector<unsigned char>(decoded.vchFingerprint, decoded.vchFingerprint + 4), std::vector<unsigned char>(body.begin() + 1, body.begin() + 5)) << c.name;
        // The child number is big-endian: 80 00 00 01 reads as 0x80000001. The casts keep the
        // shifts unsigned, as a byte of 0x80 or more shifted by 24 does not fit an int.
        EXPECT_EQ(decoded.nChild, uint32_t(body[5]) << 24 | uint32_t(body[6]) << 16 | uint32_t(body[7]) << 8 | body[8]) << c.name;
        EXPECT_EQ(ToHexText(decoded.chaincode), ToHexText(std::vector<unsigned char>(body.begin() + 9, body.begin() + 41))) << c.name;
    }
}

TEST(CKey, EllSwiftPartiesAgreeOnTheSecret)
{
    const CKey ours = GenerateRandomKey();
    const CKey theirs = GenerateRandomKey();
    std::array<std::byte, 32> entropy;
    FillRandomBytes(entropy);
    const EllSwiftPubKey our_encoding = ours.EllSwiftCreate(entropy);
    FillRandomBytes(entropy);
    const EllSwiftPubKey their_encoding = theirs.EllSwiftCreate(entropy);
    // Many encodings stand for one point, so the entropy alters the encoding but not the key it
    // decodes to.
    EXPECT_EQ(our_encoding.Decode(), ours.GetPubKey());

    // Each side passes the other's encoding first and its own second. The flag tells who
    // initiated, so that both hash the encodings in one order; with the wrong flag the order flips
    // and the secret differs.
    const ECDHSecret initiator = ours.ComputeEllSwiftECDHSecret(their_encoding, our_encoding, true);
    const ECDHSecret responder = theirs.ComputeEllSwiftECDHSecret(our_encoding, their_encoding, false);
    EXPECT_EQ(initiator, responder);
    EXPECT_NE(initiator, ours.ComputeEllSwiftECDHSecret(their_encoding, our_encoding, false));
}

TEST(CKey, EllSwiftCreateWantsExactly32BytesOfEntropy)
{
    const std::array<std::byte, 31> short_entropy{};
    EXPECT_DEATH(
        {
            StartSigningContextIfNeeded();
            GenerateRandomKey().EllSwiftCreate(short_entropy);
        },
        "entropy.size\\(\\) == 32");
}

namespace {
bool AllZero(const unsigned char* p, size_t n)
{
    return std::all_of(p, p + n, [](unsigned char b) { return b == 0; });
}
} // namespace

// An unset key holds no block, and a copy gets a block of its own, so usage goes 0, 32, 64. The
// raw pointers outlive the keys: they may be read only while the pool exists and before a new key
// reuses the blocks.
TEST(CKey, SecretsLiveInLockedBlocksThatAreWipedOnRelease)
{
    const ScopedTestPool pool{true};
    const unsigned char* first = nullptr;
    const unsigned char* second = nullptr;
    {
        CKey key;
        EXPECT_EQ(pool.Stats().used, 0u);
        key.MakeNewKey(true);
        EXPECT_EQ(pool.Stats().used, 32u);
        EXPECT_EQ(pool.Stats().chunks_used, 1u);
        const CKey copy = key;
        EXPECT_EQ(pool.Stats().used, 64u);
        EXPECT_EQ(pool.Stats().chunks_used, 2u);
        first = reinterpret_cast<const unsigned char*>(key.data());
        second = reinterpret_cast<const unsigned char*>(copy.data());
        ASSERT_NE(first, second);
        // Without this, the zero check after release would also pass for a block that was never
        // filled.
        EXPECT_FALSE(AllZero(first, 32));
    }
    EXPECT_EQ(pool.Stats().used, 0u);
    // The arena keeps its pages, so the released blocks can be looked at: both wiped.
    EXPECT_TRUE(AllZero(first, 32));
    EXPECT_TRUE(AllZero(second, 32));

    for (const std::vector<unsigned char>& bad : {std::vector<unsigned char>(32, 0), HexBytes(ORDER_HEX)}) {
        CKey key = GenerateRandomKey(false);
        // The refused Set must also release the secret the key already held, which brings usage
        // back to 0. The form flag keeps its old value, false, although true was passed.
        key.Set(bad.begin(), bad.end(), true);
        EXPECT_FALSE(key.IsValid());
        EXPECT_FALSE(key.IsCompressed());
        EXPECT_EQ(pool.Stats().used, 0u);
    }
}

TEST(CKey, AnExhaustedPoolThrowsBadAlloc)
{
    // With false the pool cannot supply memory, unlike the one in the test above.
    const ScopedTestPool pool{false};
    CKey key;
    // Constructing the key allocates nothing, so the exception comes from MakeNewKey, and the key
    // must still read as unset.
    EXPECT_THROW(key.MakeNewKey(true), std::bad_alloc);
    EXPECT_FALSE(key.IsValid());
}
