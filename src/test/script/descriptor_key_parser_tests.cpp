/*
 * Feeds key expression texts to ParseKeyExpression and checks the resulting providers, their
 * written form, the expression counter and the exact error messages. The fixture holds the state
 * that a parse changes: each test goes through Parse, or through Error, which calls it and turns
 * the outcome into one string. Accepted texts are mostly checked by printing the keys again,
 * refused ones by tables of text and message. The tests move from single keys with origins and
 * paths to private keys and then to musig() with its participants.
 */
#include <chainparams.h>
#include <key_io.h>
#include <script/descriptor_key_parser.h>
#include <test/script/descriptor_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using enum ParseScriptContext;

// The test framework builds a new fixture for each test, so no keys or errors leak between tests.
// Within one test, however, the private keys collected in out stay across parses.
class KeyExpressionParsing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainType::MAIN);
        xpub = Kep32Text("1:m").ext_pub;
        // The first key has two names: xpub for the single key tests, a as the first of the three
        // distinct musig() participants.
        a = xpub;
        b = Kep32Text("2:m").ext_pub;
        c = Kep32Text("3:m").ext_pub;
    }

    /** Parses text from a fresh counter into out; the error stays empty on success. */
    std::vector<std::unique_ptr<PubkeyProvider>> Parse(const std::string& text, ParseScriptContext ctx = TOP)
    {
        // The error and the counter start over with each call, so indexes are relative to one
        // text. The provider out is not cleared, and a test that counts its keys has to do so
        // itself.
        error.clear();
        counter = 0;
        return ParseKeyExpression(counter, std::span<const char>{text.data(), text.size()}, ctx, out, error);
    }

    /** The error of a failed parse; "(accepted)" when it succeeded. */
    std::string Error(const std::string& text, ParseScriptContext ctx = TOP)
    {
        const auto result = Parse(text, ctx);
        if (!result.empty()) return "(accepted)";
        // A refused text must not use up an expression index. This is checked for each error case
        // of each test, and the text is added to the message because the helper hides the calling
        // row.
        EXPECT_EQ(counter, 0U) << text;
        return error;
    }

    std::string xpub, a, b, c;
    uint32_t counter{0};
    FlatSigningProvider out;
    std::string error;
};

TEST_F(KeyExpressionParsing, OriginAndRangeShareOneIndex)
{
    const auto keys = Parse("[d34db33f/44'/0'/0']" + xpub + "/1/*");
    ASSERT_EQ(keys.size(), 1U);
    // The origin wrapper and the extended key inside it are two providers but one expression, so
    // the counter stands at 1 and not 2.
    EXPECT_EQ(counter, 1U);
    EXPECT_NE(dynamic_cast<const OriginPubkeyProvider*>(keys[0].get()), nullptr);
    EXPECT_EQ(keys[0]->m_expr_index, 0U);
    EXPECT_TRUE(keys[0]->IsRange());
    EXPECT_EQ(keys[0]->ToString(), "[d34db33f/44'/0'/0']" + xpub + "/1/*");
    // The wrapped extended key writes its cache entry under the same index.
    FlatSigningProvider derived;
    DescriptorCache cache;
    ASSERT_TRUE(keys[0]->GetPubKey(0, EMPTY_SIGNING_PROVIDER, derived, nullptr, &cache));
    CExtPubKey parent;
    // The lookup uses index 0, the one the wrapper reports. It would fail if the inner key had
    // been given an index of its own.
    EXPECT_TRUE(cache.GetCachedParentExtPubKey(0, parent));
}

TEST_F(KeyExpressionParsing, MultipathGivesOneKeyPerItem)
{
    const auto keys = Parse(xpub + "/<0;1>/*");
    ASSERT_EQ(keys.size(), 2U);
    EXPECT_EQ(counter, 1U);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(dynamic_cast<const KEP32PubkeyProvider*>(keys[i].get()), nullptr);
        EXPECT_EQ(keys[i]->m_expr_index, 0U);
        EXPECT_EQ(keys[i]->ToString(), xpub + "/" + std::to_string(i) + "/*");
    }
    // 0 and 0h are different steps, since the hardened one has the top bit set, so this is no
    // duplicate and the marker stays with its own item.
    const auto mixed = Parse(xpub + "/<0;0h>");
    ASSERT_EQ(mixed.size(), 2U);
    EXPECT_EQ(mixed[1]->ToString(), xpub + "/0h");
    // Steps are stored as numbers, so leading zeros are lost on printing: 01 becomes 1 and 007
    // becomes 7.
    EXPECT_EQ(Parse("[d34db33f/01/2]" + xpub + "/007")[0]->ToString(), "[d34db33f/1/2]" + xpub + "/7");
}

TEST_F(KeyExpressionParsing, PathErrors)
{
    // A step is a number below 2147483648, because the top bit marks it as hardened. So 2147483648
    // is a valid uint32 but out of range, while 4294967296 is no uint32 at all. The items 1h and
    // 1' are both 1 + 2147483648 = 2147483649, hence the duplicate with that number. A star counts
    // as a range just at the end of the text; before another step it is read as a number and
    // fails.
    const struct {
        std::string text;
        std::string error;
    } cases[]{
        {xpub + "/<0;1>/<2;3>", "Multiple multipath key path specifiers found"},
        {"[d34db33f/<0;1>]" + xpub, "Key path value '<0;1>' specifies multipath in a section where multipath is not allowed"},
        {xpub + "/<1;1>", "Duplicated key path value 1 in multipath specifier"},
        {xpub + "/<1h;1'>", "Duplicated key path value 2147483649 in multipath specifier"},
        {xpub + "/<1>", "Multipath key path specifiers must have at least two items"},
        {xpub + "/<>", "Multipath key path specifiers must have at least two items"},
        {xpub + "/2147483648", "Key path value 2147483648 is out of range"},
        {xpub + "/4294967296", "Key path value '4294967296' is not a valid uint32"},
        {xpub + "/1H", "Key path value '1H' is not a valid uint32"},
        {xpub + "/", "Key path value '' is not a valid uint32"},
        {xpub + "/*/1", "Key path value '*' is not a valid uint32"},
        {xpub + "/+1", "Key path value '+1' is not a valid uint32"},
        {xpub + "/<0;x>", "Key path value 'x' is not a valid uint32"},
    };
    // Inside this loop c is the table row and hides the fixture's key of the same name.
    for (const auto& c : cases) EXPECT_EQ(Error(c.text), c.error) << c.text;
}

TEST_F(KeyExpressionParsing, ApostropheFlagTakesTheLastMarker)
{
    // A key remembers one marker style for its whole text, origin included. With 0h in the origin
    // and 1' in the path, the path is read later, so both print with the apostrophe.
    const struct {
        std::string text;
        std::string written;
    } cases[]{
        {"[d34db33f/0h]" + xpub + "/1'/*", "[d34db33f/0']" + xpub + "/1'/*"},
        {"[d34db33f/0']" + xpub + "/1h/*", "[d34db33f/0h]" + xpub + "/1h/*"},
        // The range suffix is read before the path.
        {xpub + "/1'/*h", xpub + "/1'/*'"},
    };
    for (const auto& c : cases) {
        const auto keys = Parse(c.text);
        ASSERT_EQ(keys.size(), 1U) << c.text << ": " << error;
        EXPECT_EQ(keys[0]->ToString(), c.written);
    }
}

TEST_F(KeyExpressionParsing, KeyFormsByContext)
{
    const std::string compressed = KeyHex(FixedKey(1).GetPubKey());
    const std::string uncompressed = KeyHex(FixedKey(1, false).GetPubKey());
    const std::string xonly = KeyHex(FixedKey(1).GetPubKey(), true);
    // The prefix is refused before any curve check, so either hybrid marker serves.
    std::string hybrid6 = uncompressed;
    // Uncompressed keys start with the byte 04, so changing the second hex digit turns the prefix
    // into 06 or 07 and leaves the coordinates as they were.
    hybrid6[1] = '6';
    std::string hybrid7 = uncompressed;
    hybrid7[1] = '7';
    const std::string invalid = "Pubkey '" + xonly + "' is invalid";
    // Each row gives the expected outcome of the three encodings of one key in one context. The
    // x-only form is accepted just in P2TR, and uncompressed keys just in TOP and P2SH.
    const struct {
        ParseScriptContext ctx;
        std::string compressed, uncompressed, xonly;
    } cases[]{
        {TOP, "(accepted)", "(accepted)", invalid},
        {P2SH, "(accepted)", "(accepted)", invalid},
        {P2WPKH, "(accepted)", "Uncompressed keys are not allowed", invalid},
        {P2WSH, "(accepted)", "Uncompressed keys are not allowed", invalid},
        {P2TR, "(accepted)", "Uncompressed keys are not allowed", "(accepted)"},
        {MUSIG, "(accepted)", "Uncompressed keys are not allowed", invalid},
    };
    for (const auto& c : cases) {
        // Names the context in failure messages, as the rows share the same texts.
        SCOPED_TRACE(static_cast<int>(c.ctx));
        EXPECT_EQ(Error(compressed, c.ctx), c.compressed);
        EXPECT_EQ(Error(uncompressed, c.ctx), c.uncompressed);
        EXPECT_EQ(Error(xonly, c.ctx), c.xonly);
        EXPECT_EQ(Error(hybrid6, c.ctx), "Hybrid public keys are not allowed");
        EXPECT_EQ(Error(hybrid7, c.ctx), "Hybrid public keys are not allowed");
    }
    // In P2TR the key prints in the form it was written: the compressed text is not shortened to
    // x-only.
    EXPECT_EQ(Parse(xonly, P2TR)[0]->ToString(), xonly);
    EXPECT_EQ(Parse(compressed, P2TR)[0]->ToString(), compressed);

    EXPECT_EQ(Error(" " + compressed), "Key ' " + compressed + "' is invalid due to whitespace");
    EXPECT_EQ(Error(compressed + "\t"), "Key '" + compressed + "\t' is invalid due to whitespace");
    EXPECT_EQ(Error(compressed + "/0"), "key '" + compressed + "' is not valid");
    EXPECT_EQ(Error(""), "No key provided");
    EXPECT_EQ(Error("02" + std::string(64, '0')), "Pubkey '02" + std::string(64, '0') + "' is invalid");
}

TEST_F(KeyExpressionParsing, PrivateKeysEnterTheProvider)
{
    const CKey key = FixedKey(5);
    const auto in_tr = Parse(EncodeSecret(key), P2TR);
    ASSERT_EQ(in_tr.size(), 1U);
    // A private key carries no public form to keep, so the context picks it: x-only in P2TR, the
    // 33-byte key in P2WPKH below.
    EXPECT_EQ(in_tr[0]->ToString(), KeyHex(key.GetPubKey(), true));
    // The provider files the secret under the ID of the full public key, even though the
    // expression prints the x-only one.
    EXPECT_EQ(out.keys.at(key.GetPubKey().GetID()), key);
    const auto in_wpkh = Parse(EncodeSecret(key), P2WPKH);
    EXPECT_EQ(in_wpkh[0]->ToString(), KeyHex(key.GetPubKey()));
    EXPECT_EQ(Error(EncodeSecret(FixedKey(5, false)), P2WPKH), "Uncompressed keys are not allowed");
    EXPECT_EQ(Error(EncodeSecret(FixedKey(5, false)), P2SH), "(accepted)");

    // Key 5 is still in the provider from the parses above; without clearing it, the count of one
    // below would fail.
    out.keys.clear();
    const auto xprv = Parse(std::string(Kep32Text("2:m").ext_prv) + "/0h/*");
    ASSERT_EQ(xprv.size(), 1U);
    EXPECT_EQ(xprv[0]->ToString(), b + "/0h/*");
    EXPECT_EQ(out.keys.size(), 1U);
    EXPECT_EQ(out.keys.begin()->first, DecodeExtPubKey(b).pubkey.GetID());
}

TEST_F(KeyExpressionParsing, OriginErrors)
{
    // A fingerprint is 4 bytes, so exactly 8 hex digits: the length is tested first, then the
    // digits. After an origin the rest is read as a single key, which is why musig() is refused
    // there.
    const struct {
        std::string text;
        std::string error;
    } cases[]{
        {"[d34db33f]]" + xpub, "Multiple ']' characters found for a single pubkey"},
        {"d34db33f]" + xpub, "Key origin start '[ character expected but not found, got 'd' instead"},
        {"]" + xpub, "Key origin start '[ character expected but not found, got ']' instead"},
        {"[d34db33]" + xpub, "Fingerprint is not 4 bytes (7 characters instead of 8 characters)"},
        {"[d34db33g]" + xpub, "Fingerprint 'd34db33g' is not hex"},
        {"[d34db33f]", "No key provided"},
        {"[d34db33f]musig(" + a + "," + b + ")", "key 'musig(" + a + "," + b + ")' is not valid"},
    };
    // P2TR is the context that allows musig(), so the refusal in the last row comes from the
    // origin and not from the context.
    for (const auto& c : cases) EXPECT_EQ(Error(c.text, P2TR), c.error) << c.text;
}

TEST_F(KeyExpressionParsing, MuSigIndexesAndAlternatives)
{
    const auto ranged = Parse("musig(" + a + "," + b + ")/0/*", P2TR);
    ASSERT_EQ(ranged.size(), 1U) << error;
    // Participants take their indexes first: a gets 0, b gets 1, the aggregate gets 2, and the
    // counter ends at 3.
    EXPECT_EQ(ranged[0]->m_expr_index, 2U);
    EXPECT_EQ(counter, 3U);
    EXPECT_TRUE(ranged[0]->IsRange());
    EXPECT_EQ(ranged[0]->ToString(), "musig(" + a + "," + b + ")/0/*");

    const auto two_paths = Parse("musig(" + a + "," + b + ")/<0;1>", P2TR);
    ASSERT_EQ(two_paths.size(), 2U);
    EXPECT_EQ(two_paths[1]->ToString(), "musig(" + a + "," + b + ")/1");
    EXPECT_EQ(two_paths[1]->m_expr_index, 2U);

    // With the multipath inside a participant the whole musig() is repeated per item; b has a
    // single form and appears in both results.
    const auto two_participants = Parse("musig(" + a + "/<0;1>," + b + ")", P2TR);
    ASSERT_EQ(two_participants.size(), 2U);
    EXPECT_EQ(two_participants[0]->ToString(), "musig(" + a + "/0," + b + ")");
    EXPECT_EQ(two_participants[1]->ToString(), "musig(" + a + "/1," + b + ")");
    EXPECT_EQ(Parse("musig(" + a + ")", P2TR).size(), 1U);
}

TEST_F(KeyExpressionParsing, MuSigErrors)
{
    const std::string k = KeyHex(FixedKey(1).GetPubKey());
    // Errors found inside the parentheses or in the derivation carry the "musig(): " prefix.
    // Derivation after the ")" applies to the aggregate public key, so hardened steps are refused,
    // and the participants must be extended keys without ranges of their own. Multipath
    // participants need equal counts: 2 items against 3 is a mismatch. A second ")" is refused
    // before the participants are read, so a nested musig() reaches its own error just when one
    // ")" is left out.
    const struct {
        std::string text;
        std::string error;
    } cases[]{
        {"musig(" + a + "/<0;1>," + b + ")/<2;3>", "musig(): Cannot have multipath participant keys if musig() is also multipath"},
        {"musig(" + a + "/<0;1>," + b + "/<0;1;2>)", "musig(): Multipath derivation paths have mismatched lengths"},
        {"musig(musig(" + a + "," + b + ")," + c + ")", "Too many ')' in musig() expression"},
        {"musig(musig(" + a + "," + b + ")", "musig(): musig() is only allowed in tr() and rawtr()"},
        {"musig()", "musig(): Must contain key expressions"},
        {"musig(" + a + "," + b + ",)", "musig(): No key provided"},
        {"musig(" + k + "," + b + ")/0", "musig(): derivation requires all participants to be xpubs or xprvs"},
        {"musig(" + a + "/*," + b + ")/0", "musig(): Cannot have ranged participant keys if musig() also has derivation"},
        {"musig(" + a + "," + b + ")/0'", "musig(): cannot have hardened derivation steps"},
        {"musig(" + a + "," + b + ")/*h", "musig(): Cannot have hardened child derivation"},
        {"musig(" + a + "," + b + ")/x", "musig(): Key path value 'x' is not a valid uint32"},
        {"musig(" + a + "," + b, "Invalid musig() expression"},
        {"musig(" + a + "}" + b + ")", "musig(): expected ',', got '}'"},
        // Text after ")" that is no derivation would silently drop a range.
        {"musig(" + a + "," + b + ")*", "Invalid musig() expression"},
        {"musig(" + a + "," + b + ")0", "Invalid musig() expression"},
    };
    for (const auto& c : cases) EXPECT_EQ(Error(c.text, P2TR), c.error) << c.text;
    // The same text that P2TR accepts is refused here by its context alone, and without the
    // prefix, since no outer musig() passes the error on.
    EXPECT_EQ(Error("musig(" + a + "," + b + ")", P2WSH), "musig() is only allowed in tr() and rawtr()");
}

} // namespace
