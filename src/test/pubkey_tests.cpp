/*
 * Tests public keys and what is built on them: lax DER signature parsing, key encodings,
 * verification, key IDs, stream reading, taproot tweaks, extended keys and ElligatorSwift
 * decoding. Expected values come from fixture tables, fixed constants and signatures made on the
 * spot by the library. Many cases use the curve generator, which is the public key of secret key
 * 1, so a signature by that secret verifies under a key written out as hex. The tests share only
 * constants and small hex helpers, so their order does not matter.
 */
#include <pubkey.h>

#include <streams.h>

#include <test/data/key_fixtures.h>
#include <test/data/key_vectors.h>
#include <test/util/hexbytes.h>

#include <secp256k1.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// R and S are 32 bytes with a first byte below 0x80, so strict DER needs no zero byte in front of
// them. ORDER is the smallest value too large to be a signature scalar.
const std::string R = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
const std::string S = "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40";
const std::string ORDER = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
const std::string ZERO64(128, '0');

// The library's signature struct is opaque, so signatures are compared in their compact form: 32
// bytes of r, then 32 bytes of s.
std::string Hex64(const secp256k1_ecdsa_signature& sig)
{
    std::array<unsigned char, 64> compact;
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact.data(), &sig);
    return ToHexText(compact);
}

TEST(ParseLaxDerSignature, AcceptsOldEncodingsAndRejectsBrokenStructure)
{
    struct Case {
        const char* name;
        std::string der;
        // A result of 1 says only that the structure could be read. Values out of range also give
        // 1, with r and s both set to zero.
        int result;
        std::string compact; // r then s, for result 1
    };
    // The strict case has length 0x44 = 68 = 2 + 32 + 2 + 32. Zero bytes in front are dropped,
    // both in integers and in long-form lengths, so 00000020 reads as 32. 01000000 has no leading
    // zero to drop and is refused for its four significant bytes. A 33-byte r starting with 01
    // still has 33 bytes after dropping zeros, which is too many, so the signature becomes zero.
    // The integer 81 is read as unsigned and padded to 32 bytes.
    const Case cases[] = {
        {"empty", "", 0, ""},
        {"not a sequence", "31440220" + R + "0220" + S, 0, ""},
        {"sequence without length", "30", 0, ""},
        {"strict DER", "30440220" + R + "0220" + S, 1, R + S},
        {"sequence length 81 ff ignored", "3081ff0220" + R + "0220" + S, 1, R + S},
        {"sequence length bytes missing", "3082ff", 0, ""},
        {"33-byte r led by zero", "30450221" "00" + R + "0220" + S, 1, R + S},
        {"33-byte r not led by zero", "30450221" "01" + R + "0220" + S, 1, ZERO64},
        {"long-form length with zero bytes", "3047" "0284" "00000020" + R + "0220" + S, 1, R + S},
        {"four significant length bytes", "3047" "0284" "01000000" + R + "0220" + S, 0, ""},
        {"long-form length bytes missing", "3006" "0284" "0000", 0, ""},
        {"trailing bytes after s", "30440220" + R + "0220" + S + "0101", 1, R + S},
        {"short negative-looking integers", "3006" "0201" "81" "0201" "7f", 1, std::string(62, '0') + "81" + std::string(62, '0') + "7f"},
        {"r equal to the group order", "30440220" + ORDER + "0220" + S, 1, ZERO64},
        {"s equal to the group order", "30440220" + R + "0220" + ORDER, 1, ZERO64},
        {"r longer than the input", "30440221" + R, 0, ""},
        {"s longer than the input", "30440220" + R + "0221" + S, 0, ""},
        {"huge long-form length", "3008" "0283" "ffffff" + R, 0, ""},
        {"missing s", "30220220" + R, 0, ""},
        {"s without tag", "30440220" + R + "0320" + S, 0, ""},
    };
    for (const Case& c : cases) {
        // Exactly sized, so a read past the end shows under the address sanitizer.
        const std::vector<unsigned char> der = HexBytes(c.der);
        secp256k1_ecdsa_signature sig;
        const int result = ParseLaxDerSignature(&sig, der.data(), der.size());
        EXPECT_EQ(result, c.result) << c.name;
        // The output is defined on every return; on failure it is the all-zero signature.
        EXPECT_EQ(Hex64(sig), c.result ? c.compact : ZERO64) << c.name;
    }
}

} // namespace

namespace {
// The group generator G (SEC 2), compressed and in full.
const std::string G_X{"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
const std::string G_Y{"483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"};
// y of -G, the odd root for the same x.
const std::string MINUS_G_Y{"b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777"};
// x^3 + 7 has no square root modulo p for x = 0.
const std::string NO_POINT_X(64, '0');

CPubKey Key(const std::string& hex)
{
    const std::vector<unsigned char> bytes = HexBytes(hex);
    return CPubKey{bytes};
}

// Covers only the bytes in use, so an invalid key gives an empty vector.
std::vector<unsigned char> Bytes(const CPubKey& key)
{
    return {key.begin(), key.end()};
}
} // namespace

TEST(CPubKey, LengthComesFromTheHeader)
{
    struct Case {
        std::string hex;
        unsigned int size;
    };
    // The first byte fixes the length: 02 and 03 ask for 33 bytes, 04, 06 and 07 for 65. Any other
    // length or header gives size 0. Nothing here looks at the curve, so IsValid says only that
    // header and length agree.
    const std::vector<Case> cases{
        {"02" + G_X, 33},
        {"03" + G_X, 33},
        {"04" + G_X + G_Y, 65},
        {"06" + G_X + G_Y, 65},
        {"07" + G_X + MINUS_G_Y, 65},
        {"04" + G_X, 0},         // header asks for 65
        {"02" + G_X + G_Y, 0},   // header asks for 33
        {"05" + G_X + G_Y, 0},   // no such header
        {"", 0},
    };
    for (const auto& c : cases) {
        const CPubKey key = Key(c.hex);
        EXPECT_EQ(key.size(), c.size) << c.hex;
        EXPECT_EQ(key.IsValid(), c.size != 0) << c.hex;
        EXPECT_EQ(key.IsCompressed(), c.size == 33) << c.hex;
        if (c.size) {
            EXPECT_EQ(Bytes(key), HexBytes(c.hex));
        }
    }
    EXPECT_FALSE(CPubKey().IsValid());
}

TEST(CPubKey, FullValidityAsksTheCurve)
{
    EXPECT_TRUE(Key("02" + G_X).IsFullyValid());
    EXPECT_TRUE(Key("04" + G_X + G_Y).IsFullyValid());
    EXPECT_TRUE(Key("07" + G_X + MINUS_G_Y).IsFullyValid());
    // Keeps 31 bytes of y and sets the last to 00. Header and length still fit, but the point is
    // off the curve, which only the full check notices.
    EXPECT_FALSE(Key("04" + G_X + MINUS_G_Y.substr(0, 62) + "00").IsFullyValid());
    EXPECT_FALSE(Key("02" + NO_POINT_X).IsFullyValid());
    // Hybrid header whose parity contradicts y.
    EXPECT_FALSE(Key("06" + G_X + MINUS_G_Y).IsFullyValid());
    EXPECT_FALSE(CPubKey().IsFullyValid());
}

TEST(CPubKey, DecompressGivesTheFullPointOrLeavesTheKey)
{
    CPubKey even = Key("02" + G_X);
    ASSERT_TRUE(even.Decompress());
    EXPECT_EQ(Bytes(even), HexBytes("04" + G_X + G_Y));

    // The same x as above with the other parity header, so the result has to be the other root,
    // the y of -G.
    CPubKey odd = Key("03" + G_X);
    ASSERT_TRUE(odd.Decompress());
    EXPECT_EQ(Bytes(odd), HexBytes("04" + G_X + MINUS_G_Y));

    // A hybrid key already has both coordinates. Decompressing turns it into the plain 04 form, so
    // its bytes change though the point does not.
    CPubKey hybrid = Key("06" + G_X + G_Y);
    ASSERT_TRUE(hybrid.Decompress());
    EXPECT_EQ(Bytes(hybrid), HexBytes("04" + G_X + G_Y));

    // No y exists for this x, so the call fails and must leave the compressed bytes as they were.
    CPubKey off_curve = Key("02" + NO_POINT_X);
    EXPECT_FALSE(off_curve.Decompress());
    EXPECT_EQ(Bytes(off_curve), HexBytes("02" + NO_POINT_X));

    CPubKey invalid;
    EXPECT_FALSE(invalid.Decompress());
    EXPECT_FALSE(invalid.IsValid());
}

TEST(CPubKey, EqualityAndOrderLookOnlyAtBytesInUse)
{
    // Same header and bytes in use: equal whatever lies behind them.
    CPubKey a = Key("04" + G_X + G_Y);
    CPubKey b = Key("02" + G_X);
    // Writes 33 bytes over a 65-byte key. Whatever remains behind them must not take part in
    // comparisons.
    a.Set(b.begin(), b.end());
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b || b < a);

    // Header first: an 03 key sorts after every 02 key, then bytes compare unsigned.
    std::map<CPubKey, int> keys;
    // The values give the expected position, and the keys go in out of order so that the map has
    // to sort them. With signed bytes ff would count as -1 and come before 00, which would swap
    // positions 1 and 2. The keys need not be points, since ordering never asks the curve.
    keys[Key("03" + std::string(64, '0'))] = 3;
    keys[Key("02" + std::string(64, 'f'))] = 2;
    keys[Key("02" + std::string(62, '0') + "80")] = 1;
    keys[Key("04" + G_X + G_Y)] = 4;
    int expected = 1;
    for (const auto& [key, order] : keys) EXPECT_EQ(order, expected++);

    CPubKey x, y;
    EXPECT_TRUE(x == y);
    y.Set(b.begin(), b.begin()); // an empty range makes the key invalid as well
    EXPECT_TRUE(x == y);
}

namespace {
/** A signature over hash by secret key 1 from the library itself, as DER, with S low or in its high twin. */
std::vector<unsigned char> SignWithKeyOne(const uint256& hash, bool high_s)
{
    unsigned char secret[32] = {};
    // The secret is big-endian, so setting the last byte makes it the number 1, and the matching
    // public key is G.
    secret[31] = 1;
    // Signing needs a created context. The serialising, negating and parsing below work with the
    // library's static one.
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_ecdsa_signature sig;
    EXPECT_TRUE(secp256k1_ecdsa_sign(ctx, &sig, hash.begin(), secret, nullptr, nullptr));
    secp256k1_context_destroy(ctx);
    // The library signs with low S, so the high twin has to be made by hand. In compact form S is
    // the second half, starting at byte 32.
    if (high_s) {
        unsigned char compact[64];
        secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &sig);
        // S is a valid scalar, so negating it gives n - S.
        EXPECT_TRUE(secp256k1_ec_seckey_negate(secp256k1_context_static, compact + 32));
        EXPECT_TRUE(secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, compact));
    }
    // The largest DER signature has 72 bytes: 2 for the sequence, then twice 2 + 33 for integers
    // that need a zero in front.
    std::vector<unsigned char> der(72);
    // Goes in as the room available and comes back as the length written, to which the buffer is
    // then cut.
    size_t len = der.size();
    secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, der.data(), &len, &sig);
    der.resize(len);
    return der;
}

uint256 HashOf(const std::string& text)
{
    return Hash(std::span{reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}
} // namespace

TEST(CPubKey, VerifyIsLaxAboutEncodingAndSignOfS)
{
    const uint256 hash = HashOf("message");
    const CPubKey key = Key("02" + G_X);
    const CPubKey full = Key("04" + G_X + G_Y);
    const CPubKey hybrid = Key("06" + G_X + G_Y);
    const std::vector<unsigned char> low = SignWithKeyOne(hash, false);
    const std::vector<unsigned char> high = SignWithKeyOne(hash, true);
    ASSERT_NE(low, high);

    EXPECT_TRUE(key.Verify(hash, low));
    EXPECT_TRUE(full.Verify(hash, low));
    EXPECT_TRUE(hybrid.Verify(hash, low));
    // High S verifies as well. Whoever wants one accepted form per signature has to call CheckLowS
    // in addition.
    EXPECT_TRUE(key.Verify(hash, high));
    EXPECT_FALSE(key.Verify(HashOf("other"), low));
    // This key is -G: the same x, but another point and so another key.
    EXPECT_FALSE(Key("03" + G_X).Verify(hash, low));

    // A long-form sequence length and bytes after S still verify.
    std::vector<unsigned char> long_form{0x30, 0x81};
    // Skips only the leading 30 of the original, so its own length byte follows the 81. A start of
    // 30 44 becomes 30 81 44.
    long_form.insert(long_form.end(), low.begin() + 1, low.end());
    EXPECT_TRUE(key.Verify(hash, long_form));
    std::vector<unsigned char> trailing = low;
    trailing.insert(trailing.end(), {0x01, 0x02});
    EXPECT_TRUE(key.Verify(hash, trailing));
    EXPECT_FALSE(key.Verify(hash, std::vector<unsigned char>{0x30, 0x00}));
    EXPECT_FALSE(key.Verify(hash, {}));

    // Every header byte that names no encoding refuses, whatever follows.
    for (int header = 0; header < 256; ++header) {
        // Leaves out the headers that do name an encoding and tries the rest. The other 32 bytes
        // stay those of a real key, so only the header can be the cause of the refusal.
        if (CPubKey::SizeFromHeader(header) != 0) continue;
        std::vector<unsigned char> bytes = HexBytes("02" + G_X);
        bytes[0] = static_cast<unsigned char>(header);
        CPubKey invalid;
        invalid.Set(bytes.begin(), bytes.end());
        EXPECT_FALSE(invalid.Verify(hash, low)) << header;
    }
}

TEST(CPubKey, CheckLowSWantsParsableLowS)
{
    const uint256 hash = HashOf("message");
    // The check needs neither key nor hash. It looks at the encoding and at S alone, so a true
    // result says nothing about whether the signature verifies.
    EXPECT_TRUE(CPubKey::CheckLowS(SignWithKeyOne(hash, false)));
    EXPECT_FALSE(CPubKey::CheckLowS(SignWithKeyOne(hash, true)));
    EXPECT_FALSE(CPubKey::CheckLowS(HexBytes("00 01 02")));
    EXPECT_FALSE(CPubKey::CheckLowS({}));
}

TEST(CPubKey, IdIsHash160OfTheBytesInUse)
{
    // RIPEMD-160(SHA-256(key)) from Python's hashlib.
    EXPECT_EQ(ToHexText(Key("02" + G_X).GetID()), "751e76e8199196d454941c45d1b3a323f1433bd6");
    // The same point in its long form has a different ID, so a key must keep the form it was first
    // used in.
    EXPECT_EQ(ToHexText(Key("04" + G_X + G_Y).GetID()), "91b24bf9f5288532960ac687abb035127b1d28a5");
    // An invalid key hashes no bytes.
    EXPECT_EQ(ToHexText(CPubKey().GetID()), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
}

TEST(CPubKey, HashIsDoubleSha256OfTheBytesInUse)
{
    // From Python's hashlib.
    EXPECT_EQ(ToHexText(Key("02" + G_X).GetHash()), "b1cd0a4eb6d1cea5eb288fb4474ac403eab044004cc48f12bcb4ca8346d487e1");
    EXPECT_EQ(ToHexText(CPubKey().GetHash()), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
}

TEST(CPubKey, ReadingTakesTheStoredLengthAndSkipsOversizedOnes)
{
    // On a stream a key is a length followed by that many bytes. The cases check both the key and
    // how much is left, since a wrong count would shift whatever is read next.
    const std::vector<unsigned char> g33{HexBytes("02" + G_X)};
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        bool valid;
        size_t left;
    };
    std::vector<unsigned char> header04{g33};
    // The stored length of 33 is honoured and the bytes are consumed, but the 04 header asks for
    // 65, so the key ends up invalid and the stream still stands at the right place.
    header04[0] = 0x04;
    // One length byte plus 66 data bytes. 66 is one more than the longest key, so the data is
    // skipped and not stored.
    std::vector<unsigned char> long66(67, 0x02);
    long66[0] = 66;
    std::vector<unsigned char> long66_more{long66};
    // A byte behind the skipped data shows that the skip stops exactly at its end.
    long66_more.push_back(0xee);
    auto with_length = [](std::vector<unsigned char> bytes) {
        // The size is taken before the insertion, so the prefix does not count itself. One byte is
        // enough as a length for values below 253.
        bytes.insert(bytes.begin(), static_cast<unsigned char>(bytes.size()));
        return bytes;
    };
    const Case cases[]{
        {"compressed", with_length(g33), true, 0},
        {"33 bytes under the 04 header", with_length(header04), false, 0},
        {"66 bytes skipped to the end", long66, false, 0},
        {"66 bytes skipped, one left", long66_more, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataStream s{std::span<const unsigned char>{c.bytes}};
        CPubKey key;
        s >> key;
        EXPECT_EQ(key.IsValid(), c.valid);
        EXPECT_EQ(s.size(), c.left);
        if (c.valid) {
            EXPECT_EQ(ToHexText(std::vector<unsigned char>(key.begin(), key.end())), ToHexText(g33));
        }
    }

    // Announces 66 bytes but supplies 10. The length byte is already read when the skip fails,
    // hence the 10 left.
    std::vector<unsigned char> short66(11, 0x02);
    short66[0] = 66;
    DataStream truncated{std::span<const unsigned char>{short66}};
    EXPECT_TRUE(FailsWithStreamError([&] { CPubKey k; truncated >> k; }, "DataStream::ignore(): end of data"));
    EXPECT_EQ(truncated.size(), 10u) << "a failed skip consumes nothing";

    // The prefix fe introduces a four-byte little-endian length: 01 00 00 02 is 0x02000001. It is
    // refused while the length is read, before any key bytes are asked for.
    DataStream huge{std::span<const unsigned char>{HexBytes("fe 01000002")}};
    EXPECT_TRUE(FailsWithStreamError([&] { CPubKey k; huge >> k; }, "ReadCompactSize(): size too large"));
}

TEST(XOnlyPubKey, TapTweakMatchesIndependentTaggedHashes)
{
    const XOnlyPubKey internal{HexBytes(key_fixtures::TAPROOT_INTERNAL)};
    const uint256 zero;
    const uint256 root{HexBytes(key_fixtures::TAPROOT_ROOT)};
    for (const auto& row : key_fixtures::TAPROOT_ROWS) {
        const std::string name = row.root;
        // A null pointer means no script tree, while a pointer to zero is a root of 32 zero bytes
        // that goes into the hash. The two must give different tweaks.
        const uint256* merkle_root = name == "none" ? nullptr : name == "zero" ? &zero : &root;
        EXPECT_EQ(ToHexText(internal.ComputeTapTweakHash(merkle_root)), row.tweak) << name;
        const auto tweaked = internal.CreateTapTweak(merkle_root);
        ASSERT_TRUE(tweaked) << name;
        EXPECT_EQ(ToHexText(tweaked->first), row.output) << name;
        EXPECT_EQ(tweaked->second, row.parity) << name;
        // The check takes the root by reference, so the row without a root can only be created,
        // not checked.
        if (merkle_root) {
            EXPECT_TRUE(tweaked->first.CheckTapTweak(internal, *merkle_root, tweaked->second)) << name;
            // The parity is part of the commitment: the right output key with the wrong parity bit
            // fails.
            EXPECT_FALSE(tweaked->first.CheckTapTweak(internal, *merkle_root, !tweaked->second)) << name;
        }
    }
    EXPECT_NE(internal.ComputeTapTweakHash(nullptr), internal.ComputeTapTweakHash(&zero));

    // An internal key that is no point: no tweak to create or check.
    const XOnlyPubKey no_point{HexBytes(std::string(64, 'f'))};
    EXPECT_FALSE(no_point.IsFullyValid());
    EXPECT_FALSE(no_point.CreateTapTweak(&root));
    const auto tweaked = internal.CreateTapTweak(&root);
    ASSERT_TRUE(tweaked);
    EXPECT_FALSE(tweaked->first.CheckTapTweak(no_point, root, tweaked->second));
    EXPECT_FALSE(tweaked->first.CheckTapTweak(no_point, root, !tweaked->second));
}

TEST(XOnlyPubKey, CandidatesAreEvenThenOdd)
{
    const XOnlyPubKey key{HexBytes(G_X)};
    EXPECT_TRUE(key.IsFullyValid());
    EXPECT_EQ(Bytes(key.ToEvenCPubKey()), HexBytes("02" + G_X));
    // An x-only key has lost its parity, so a lookup by full key or key ID has to try both forms.
    // The IDs must come in the same order as the keys, since they are compared by index.
    const std::vector<CPubKey> keys = key.CandidatePubKeys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(Bytes(keys[0]), HexBytes("02" + G_X));
    EXPECT_EQ(Bytes(keys[1]), HexBytes("03" + G_X));
    const std::vector<CKeyID> ids = key.CandidateKeyIDs();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], keys[0].GetID());
    EXPECT_EQ(ids[1], keys[1].GetID());
    // Going from a full key to an x-only one drops the header, so even the 03 form gives the same
    // key.
    EXPECT_EQ(XOnlyPubKey{Key("03" + G_X)}, key);
}

namespace {
/** The 74-byte body of a published 78-byte extended public key. */
std::vector<unsigned char> PublishedExtPub(size_t chain_step)
{
    return HexBytes(key_vectors::CHAIN_1[chain_step].ext_pub_payload);
}

// Only a pointer is handed over, with no length, so the payload must hold the full 78 bytes.
CExtPubKey DecodeExtPub(const std::vector<unsigned char>& payload)
{
    CExtPubKey key;
    key.DecodeWithVersion(payload.data());
    return key;
}
} // namespace

TEST(CExtPubKey, EncodingsRoundTripAndDecodingInvalidatesOnlyTheKey)
{
    for (size_t step = 0; step < std::size(key_vectors::CHAIN_1); ++step) {
        const std::vector<unsigned char> payload = PublishedExtPub(step);
        const CExtPubKey key = DecodeExtPub(payload);
        ASSERT_TRUE(key.pubkey.IsFullyValid()) << step;
        std::vector<unsigned char> out(78);
        key.EncodeWithVersion(out.data());
        EXPECT_EQ(out, payload) << step;
        key.Encode(out.data());
        // Encode writes the same data without the four version bytes, 78 - 4 = 74, so the result
        // is compared with the payload from byte 4 on.
        EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + 74), std::vector<unsigned char>(payload.begin() + 4, payload.end()));
    }

    struct Case {
        const char* name;
        // The layout is version 0 to 3, depth 4, parent fingerprint 5 to 8, child number 9 to 12,
        // chain code 13 to 44 and key 45 to 77. Offset 45 therefore hits the key's header and 46
        // its x.
        size_t offset; // into the 78-byte form
        std::vector<unsigned char> bytes;
        size_t step;
    };
    // Two cases break the key itself. The other two break the rule that a key of depth 0 has no
    // parent, so its fingerprint and child number must be zero; the key bytes are fine there and
    // are made invalid all the same.
    const Case cases[] = {
        {"uncompressed header", 45, {0x04}, 1},
        {"x of no point", 46, std::vector<unsigned char>(32, 0x00), 1},
        {"master with child 1", 9, {0x00, 0x00, 0x00, 0x01}, 0},
        {"master with a fingerprint", 5, {0x00, 0x00, 0x01, 0x00}, 0},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> payload = PublishedExtPub(c.step);
        std::copy(c.bytes.begin(), c.bytes.end(), payload.begin() + c.offset);
        const CExtPubKey key = DecodeExtPub(payload);
        // An invalid key is the only sign of failure, so callers have to check it. The other
        // fields still hold what the payload said.
        EXPECT_FALSE(key.pubkey.IsValid()) << c.name;
        EXPECT_EQ(std::vector<unsigned char>(key.version, key.version + 4), std::vector<unsigned char>(payload.begin(), payload.begin() + 4));
        EXPECT_EQ(key.nDepth, payload[4]) << c.name;
        EXPECT_EQ(std::vector<unsigned char>(key.vchFingerprint, key.vchFingerprint + 4), std::vector<unsigned char>(payload.begin() + 5, payload.begin() + 9)) << c.name;
        // The child number is big-endian: 00 00 00 01 is 1.
        EXPECT_EQ(key.nChild, uint32_t(payload[9]) << 24 | uint32_t(payload[10]) << 16 | uint32_t(payload[11]) << 8 | payload[12]) << c.name;
        EXPECT_EQ(ToHexText(key.chaincode), ToHexText(std::vector<unsigned char>(payload.begin() + 13, payload.begin() + 45))) << c.name;
    }
}

TEST(CExtPubKey, DerivationStopsAtDepth255)
{
    CExtPubKey key = DecodeExtPub(PublishedExtPub(0));
    // The depth is stored in one byte. From 254 one more step is possible; a step from 255 would
    // wrap round to 0 and look like a master key.
    key.nDepth = 254;
    CExtPubKey child;
    ASSERT_TRUE(key.Derive(child, 7));
    EXPECT_EQ(child.nDepth, 255);
    const CKeyID parent_id = key.pubkey.GetID();
    // A child names its parent by the first four bytes of the parent's key ID.
    EXPECT_EQ(std::vector<unsigned char>(child.vchFingerprint, child.vchFingerprint + 4), std::vector<unsigned char>(parent_id.begin(), parent_id.begin() + 4));

    const CExtPubKey before = child;
    // Filled beforehand with a known value, so a failed derivation that wrote anything would show.
    CExtPubKey grandchild = before;
    EXPECT_FALSE(child.Derive(grandchild, 7));
    EXPECT_EQ(grandchild, before);
    EXPECT_EQ(grandchild.nDepth, 255);
}

TEST(CExtPubKey, HardenedDerivationAndUncompressedEncodingStopTheProgram)
{
    const CExtPubKey key = DecodeExtPub(PublishedExtPub(0));
    CExtPubKey child;
    // Child numbers from 0x80000000 up are hardened and need the private key, so a public key
    // cannot derive them. The pattern allows two spellings of the parameter in the message.
    EXPECT_DEATH(key.Derive(child, 0x80000000), "nChild >> 31|child_number >> 31");
    CExtPubKey uncompressed = key;
    // The long form is a valid key but has 65 bytes, and the encoding has room for exactly 33.
    ASSERT_TRUE(uncompressed.pubkey.Decompress());
    unsigned char code[EXTKEY_SIZE];
    EXPECT_DEATH(uncompressed.Encode(code), "pubkey.size\\(\\) == CPubKey::COMPRESSED_SIZE");
}

TEST(CExtPubKey, OrderLooksOnlyAtKeyAndChainCode)
{
    const CExtPubKey a = DecodeExtPub(PublishedExtPub(1));
    CExtPubKey b = a;
    // Changes every field outside key and chain code. The set treats two entries as the same when
    // neither sorts before the other, so it keeps only one.
    b.version[0] ^= 1;
    b.nDepth = 9;
    b.vchFingerprint[0] ^= 1;
    b.nChild = 12345;
    std::set<CExtPubKey> keys{a, b};
    EXPECT_EQ(keys.size(), 1u);
    CExtPubKey c = a;
    // The key is unchanged, so the chain code alone must make this a new entry.
    c.chaincode = uint256{};
    keys.insert(c);
    EXPECT_EQ(keys.size(), 2u);
    keys.insert(DecodeExtPub(PublishedExtPub(2)));
    EXPECT_EQ(keys.size(), 3u);
}

TEST(EllSwiftPubKey, AnyStringDecodesToAValidKey)
{
    std::vector<std::vector<std::byte>> inputs{std::vector<std::byte>(64, std::byte{0}), std::vector<std::byte>(64, std::byte{0xFF})};
    for (int i = 0; i < 8; ++i) {
        std::vector<std::byte> random(64);
        // Despite the name the bytes are fixed by a formula, so each run sees the same inputs. For
        // i = 1 and j = 4 it gives 64 + 148 + 1 = 213.
        for (size_t j = 0; j < random.size(); ++j) random[j] = std::byte(static_cast<unsigned char>(i * 64 + j * 37 + (j >> 2)));
        inputs.push_back(random);
    }
    for (const auto& input : inputs) {
        const CPubKey key = EllSwiftPubKey{input}.Decode();
        EXPECT_TRUE(key.IsFullyValid());
        EXPECT_TRUE(key.IsCompressed());
    }
    // Any content will do, but the length must be 64. One byte less stops the program in the
    // constructor, before decoding.
    const std::vector<std::byte> short_input(63);
    EXPECT_DEATH(EllSwiftPubKey{short_input}, "ellswift.size\\(\\) == SIZE");
}
