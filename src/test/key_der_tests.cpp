/*
 * Tests the DER form of a private key in both directions. The writing side is compared with a byte
 * layout assembled by hand from the curve constants, for compressed and uncompressed keys, and the
 * result is loaded back with and without the check against a public key. The reading side goes
 * straight to the parser with a table of short inputs, which shows how little of the structure it
 * looks at: the prefix, the version and the secret.
 */
#include <key.h>
#include <key_der.h>

#include <test/util/hexbytes.h>

#include <secp256k1.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

// SEC 2 secp256k1 constants.
const std::string P_HEX = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
// The group order. A valid secret lies between 1 and this value minus one, so the two neighbours
// below serve as the last accepted and a refused value.
const std::string N_HEX = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
const std::string N_MINUS_1_HEX = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
const std::string N_PLUS_1_HEX = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142";
const std::string GX_HEX = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string GY_HEX = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
const std::string SECRET_HEX = "c9a293c34be6be57c3a75dc1d94913f4a5d50efee38e74ddc832cdeb8799b990";
const std::string ONE_HEX = std::string(62, '0') + "01";

/** The DER form written out from its table by hand, for secret and its public key. */
std::string ExpectedDer(const std::string& secret, const std::string& pub, bool compressed)
{
    // The compressed generator carries only its x coordinate. The uncompressed one adds 32 bytes
    // for y, which is why the inner length grows from 0x82 = 130 to 0xa2 = 162.
    const std::string parameters = "302c06072a8648ce3d0101022100" + P_HEX + "3006040100040107" +
                                   (compressed ? "042102" + GX_HEX : "044104" + GX_HEX + GY_HEX) + "022100" + N_HEX + "020101";
    // The outer length 0xd3 is 211 bytes: 3 for the version, 34 for the secret, 136 for the
    // parameters and 38 for the public key. With three header bytes that makes 214. The
    // uncompressed form has 0x0113 = 275 bytes and a four-byte header, 279 in all.
    if (compressed) return "3081d302010104 20" + secret + "a08185308182020101" + parameters + "a124032200" + pub;
    return "308201130201010420" + secret + "a081a53081a2020101" + parameters + "a144034200" + pub;
}

struct ParseResult {
    bool ok;
    std::array<unsigned char, 32> secret;
};

// Fills the output with 0xEE first, so a parser that left it untouched can be told from one that
// cleared it.
ParseResult Parse(const std::vector<unsigned char>& input)
{
    ParseResult result;
    result.secret.fill(0xEE);
    result.ok = ParsePrivateKeyDer(secp256k1_context_static, result.secret.data(), input.data(), input.size());
    return result;
}

} // namespace

TEST(CKey, PrivateKeyDerFollowsTheLayoutAndLoadsBack)
{
    for (const bool compressed : {true, false}) {
        CKey key;
        const std::vector<unsigned char> secret = HexBytes(SECRET_HEX);
        key.Set(secret.begin(), secret.end(), compressed);
        const CPubKey pubkey = key.GetPubKey();
        const CPrivKey der = key.GetPrivKey();
        EXPECT_EQ(der.size(), compressed ? CKey::COMPRESSED_SIZE : CKey::SIZE);
        // Compared as hex text, so a mismatch prints something readable.
        EXPECT_EQ(ToHexText(der), ToHexText(HexBytes(ExpectedDer(SECRET_HEX, ToHexText(std::vector<unsigned char>(pubkey.begin(), pubkey.end())), compressed))));

        CKey loaded;
        ASSERT_TRUE(loaded.Load(der, pubkey));
        EXPECT_EQ(loaded, key);
        EXPECT_EQ(loaded.IsCompressed(), compressed);
        CKey skipped;
        // The last argument skips the comparison with the public key; the mismatched case below
        // shows the difference it makes.
        ASSERT_TRUE(skipped.Load(der, pubkey, true));
        EXPECT_EQ(skipped, key);

        // Another key's public key fails the check, yet the secret stays loaded.
        const CPubKey other = GenerateRandomKey(compressed).GetPubKey();
        CKey mismatched;
        EXPECT_FALSE(mismatched.Load(der, other, false));
        EXPECT_TRUE(mismatched.IsValid());
        EXPECT_EQ(mismatched, key);
        EXPECT_TRUE(mismatched.Load(der, other, true));
    }

    // Starts from a valid key to show that a failed parse invalidates what was there. Skipping the
    // public key check does not skip the parse.
    CKey cleared = GenerateRandomKey();
    CPrivKey junk{0x30, 0x00};
    EXPECT_FALSE(cleared.Load(junk, cleared.GetPubKey(), true));
    EXPECT_FALSE(cleared.IsValid());
}

TEST(ParsePrivateKeyDer, TakesOnlyTheSecretAndRefusesBrokenPrefixes)
{
    // A well-formed body after the length (37 = 0x25 bytes): version, secret header, secret.
    const std::string body = "020101" "0420" + SECRET_HEX;
    const std::string right = SECRET_HEX;
    struct Case {
        const char* name;
        std::string der;
        bool ok;
        std::string secret; // when ok
    };
    // The declared length need only fit into the bytes that follow, so 00 and 05 pass before a
    // 37-byte body. In the 82 00 d3 case the padding is 0xd3 - 0x25 = 174 bytes, two hex digits
    // each. A secret shorter than 32 bytes is padded with zeros on the left, so the single byte 01
    // becomes ONE_HEX.
    const Case cases[] = {
        {"empty", "", false, ""},
        {"lone 30", "30", false, ""},
        {"first byte 31", "3181" "25" + body, false, ""},
        {"short-form length 00", "3000" + body, false, ""},
        {"short-form length 25", "3025" + body, false, ""},
        {"short-form length 7f", "307f" + body, false, ""},
        {"long form with no length bytes", "3080" + body, false, ""},
        {"three length bytes", "3083000025" + body, false, ""},
        {"long form ff", "30ff" + body, false, ""},
        {"ends inside the length", "3082", false, ""},
        {"ends inside the two-byte length", "308200", false, ""},
        {"declared length above the rest", "3081" "26" + body, false, ""},
        {"declared length equal to the rest", "3081" "25" + body, true, right},
        {"declared length smaller than the rest", "3081" "05" + body + "ffff", true, right},
        {"declared length 0", "3081" "00" + body, true, right},
        {"non-minimal 81 05", "3081" "05" + body, true, right},
        {"non-minimal 82 00 d3", "308200d3" + body + std::string(2 * (0xd3 - 0x25), 'a'), true, right},
        {"version 0", "3081" "25" "020100" "0420" + SECRET_HEX, false, ""},
        {"version 1 in two bytes", "3081" "26" "02020001" "0420" + SECRET_HEX, false, ""},
        {"tag 03 for the secret", "3081" "25" "020101" "0320" + SECRET_HEX, false, ""},
        {"no room for the version", "3081" "00" "0201", false, ""},
        {"ends after the version", "3081" "03" "020101", false, ""},
        {"ends after the tag", "3081" "04" "02010104", false, ""},
        {"secret length 33", "3081" "26" "020101" "0421" "00" + SECRET_HEX, false, ""},
        {"secret length 81", "3081" "26" "020101" "0481" "20" + SECRET_HEX, false, ""},
        {"secret length 0", "3081" "05" "020101" "0400", false, ""},
        {"31-byte secret right-aligned", "3081" "24" "020101" "041f" + SECRET_HEX.substr(2), true, "00" + SECRET_HEX.substr(2)},
        {"one-byte secret", "3081" "06" "020101" "0401" "01", true, ONE_HEX},
        {"ends inside the secret", "3081" "24" "020101" "0420" + SECRET_HEX.substr(2), false, ""},
        {"secret zero", "3081" "25" "020101" "0420" + std::string(64, '0'), false, ""},
        {"secret n", "3081" "25" "020101" "0420" + N_HEX, false, ""},
        {"secret n + 1", "3081" "25" "020101" "0420" + N_PLUS_1_HEX, false, ""},
        {"secret n - 1", "3081" "25" "020101" "0420" + N_MINUS_1_HEX, true, N_MINUS_1_HEX},
        {"any tail", "3081" "25" + body + "deadbeef00", true, right},
    };
    for (const Case& c : cases) {
        // Exactly sized, so a read past the end shows under the address sanitizer.
        const ParseResult result = Parse(HexBytes(c.der));
        EXPECT_EQ(result.ok, c.ok) << c.name;
        // A refusal must leave 32 zero bytes, neither the 0xEE filling nor part of a secret.
        EXPECT_EQ(ToHexText(result.secret), c.ok ? c.secret : std::string(64, '0')) << c.name;
    }
}
