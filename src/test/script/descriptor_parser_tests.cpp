/*
 * Feeds descriptor texts to ParseDescriptor and checks what comes back: the exact error text on
 * failure, or the number of descriptors, their rewritten text, tree shape and scripts on success.
 * The fixture holds four extended public keys that the tests splice into texts, plus one key store
 * and one error string shared by the parses of a test. Tables of refused and accepted texts go
 * through Error(), which folds a parse into one string to compare. A later parse overwrites the
 * error, so it has to be read first, while the fixture does not empty the key store between
 * parses.
 */
#include <chainparams.h>
#include <key_io.h>
#include <script/descriptor_parser.h>
#include <test/data/descriptor_scripts.h>
#include <test/util/hexbytes.h>
#include <test/script/descriptor_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

/** Compressed hex keys over FixedKey(1..n), comma-separated. */
std::string HexKeys(int n)
{
    std::string keys;
    // The comma goes before each key but the first, so HexKeys(2) gives "key1,key2" and the caller
    // writes the comma after the threshold. The fill is i cast to one byte, so an n above 255
    // would wrap round.
    for (int i = 1; i <= n; ++i) keys += (i > 1 ? "," : "") + KeyHex(FixedKey(static_cast<unsigned char>(i)).GetPubKey());
    return keys;
}

class DescriptorParsing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // EncodeDestination and DecodeExtPubKey take no chain argument, so the tests rely on the
        // chain selected here.
        SelectChainParams(ChainType::MAIN);
        A = Kep32Text("1:m").ext_pub;
        B = Kep32Text("2:m").ext_pub;
        C = Kep32Text("3:m").ext_pub;
        D = Kep32Text("4:m").ext_pub;
    }

    std::vector<std::unique_ptr<Descriptor>> Parse(const std::string& text, bool require_checksum = false)
    {
        // A marker that shows whether the parser wrote an error at all: if it is still there after
        // a refusal, no reason was given. The sign of failure is the empty result, not this
        // string.
        error = "caller's text";
        return ParseDescriptor(text, out, error, require_checksum);
    }

    /** The error of a failed parse; "(accepted)" when it succeeded. */
    std::string Error(const std::string& text)
    {
        // The parse runs in the condition, before error is read, so the text returned belongs to
        // this parse.
        return Parse(text).empty() ? error : "(accepted)";
    }

    // A cast to a reference throws std::bad_cast for another descriptor type, so a wrong class
    // fails the test instead of yielding a null. The result refers to the argument, which must
    // outlive it.
    static const TRDescriptor& AsTr(const Descriptor& desc) { return dynamic_cast<const TRDescriptor&>(desc); }

    std::string A, B, C, D;
    // Parse() does not clear it, so an exact count of keys needs a clear() first or no earlier
    // private keys in the same test. GoogleTest builds a new fixture for each test.
    FlatSigningProvider out;
    std::string error;
};

TEST_F(DescriptorParsing, PlacementOfFunctions)
{
    const std::string raw_hex = "00";
    const std::string address = EncodeDestination(PKHash(FixedKey(1).GetPubKey()));
    // In the first three rows text follows a complete descriptor or argument, and the marker set
    // by Parse() survives. An unknown function is quoted back at top level, but inside sh() or
    // wsh() the error names the enclosing script type instead.
    const struct {
        std::string text;
        std::string error;
    } cases[]{
        {"pk(" + A + "),pk(" + B + ")", "caller's text"},
        {"sh(wpkh(" + A + "),pk(" + B + "))", "caller's text"},
        {"pk(" + A + "))", "caller's text"},
        {"sh(wsh(pkh(" + A + ")))", "(accepted)"},
        {"wsh(wpkh(" + A + "))", "Can only have wpkh() at top level or inside sh()"},
        {"wsh(combo(" + A + "))", "Can only have combo() at top level"},
        {"tr(" + A + ",wsh(pk(" + B + ")))", "Can only have wsh() at top level or inside sh()"},
        {"sh(sh(pk(" + A + ")))", "Can only have sh() at top level"},
        {"sh(tr(" + A + "))", "Can only have tr at top level"},
        {"sh(rawtr(" + A + "))", "Can only have rawtr at top level"},
        {"sh(raw(" + raw_hex + "))", "Can only have raw() at top level"},
        {"sh(addr(" + address + "))", "Can only have addr() at top level"},
        {"tr(" + A + ",multi(1," + B + "))", "Can only have multi/sortedmulti at top level, in sh(), or in wsh()"},
        {"multi_a(1," + A + ")", "Can only have multi_a/sortedmulti_a inside tr()"},
        {"wsh(sortedmulti_a(1," + A + "))", "Can only have multi_a/sortedmulti_a inside tr()"},
        {"foo(" + A + ")", "'foo(" + A + ")' is not a valid descriptor function"},
        {"sh(foo(" + A + "))", "A function is needed within P2SH"},
        {"wsh(foo(" + A + "))", "A function is needed within P2WSH"},
        {"tr(" + A + ",pkh(" + B + "))", "(accepted)"},
        {"pk(musig(" + A + "," + B + "))", "pk(): musig() is only allowed in tr() and rawtr()"},
        {"tr(musig(" + A + "," + B + ")/0/*)", "(accepted)"},
        {"tr(" + C + ",pk(musig(" + A + "," + B + ")))", "(accepted)"},
        {"rawtr(musig(" + A + "," + B + "))", "(accepted)"},
    };
    for (const auto& c : cases) EXPECT_EQ(Error(c.text), c.error) << c.text;

    // The same pk() yields an x-only key as a tr() leaf and a full key at top level. This vector
    // owns the node that the reference below points into.
    const auto leaf = Parse("tr(" + A + ",pk(" + B + "))");
    ASSERT_EQ(leaf.size(), 1U);
    const auto& pk = dynamic_cast<const PKDescriptor&>(*AsTr(*leaf[0]).SubDescriptors()[0]);
    EXPECT_TRUE(pk.IsXOnly());
    // The parsed vector is a temporary that dies at the end of the statement, so the cast and the
    // question must stay in one expression.
    EXPECT_FALSE(dynamic_cast<const PKDescriptor&>(*Parse("pk(" + A + ")")[0]).IsXOnly());
}

TEST_F(DescriptorParsing, MultisigLimits)
{
    // Sixteen keys just break the sh() limit: each takes 34 bytes with its length byte, and
    // threshold, count and opcode add 3, so 16 * 34 + 3 = 547 exceeds 520. Fifteen keys give 513
    // and pass.
    const std::string k16 = HexKeys(16);
    std::string k999, k1000;
    // The first 999 passes fill k999 and the last puts a single key into k1000, which the next
    // line extends to 1000 keys. Each key brings its own leading comma, so the table writes
    // "multi_a(1" without one.
    for (int i = 0; i < 1000; ++i) (i < 999 ? k999 : k1000) += "," + KeyHex(FixedKey(1).GetPubKey());
    k1000 = k999 + k1000;
    // Key limits depend on the place: four keys are refused bare but accepted in sh() and wsh(). A
    // threshold may have a leading zero, but neither a sign nor a space.
    const struct {
        std::string text;
        std::string error;
    } cases[]{
        {"multi(2," + A + ")", "Multisig threshold cannot be larger than the number of keys; threshold is 2 but only 1 keys specified"},
        {"multi(0," + A + ")", "Multisig threshold cannot be 0, must be at least 1"},
        {"multi(1)", "Cannot have 0 keys in multisig; must have between 1 and 20 keys, inclusive"},
        {"multi(01," + A + ")", "(accepted)"},
        {"multi(+1," + A + ")", "Multi threshold '+1' is not valid"},
        {"multi( 1," + A + ")", "Multi threshold ' 1' is not valid"},
        {"multi(1," + A + "}{x)", "Multi: expected ',', got '}'"},
        {"multi(1,x)", "Multi: key 'x' is not valid"},
        {"multi(1," + A + "," + B + "," + C + "," + D + ")", "Cannot have 4 pubkeys in bare multisig; only at most 3 pubkeys"},
        {"sh(multi(1," + A + "," + B + "," + C + "," + D + "))", "(accepted)"},
        {"wsh(multi(1," + A + "," + B + "," + C + "," + D + "))", "(accepted)"},
        {"sh(multi(1," + k16 + "))", "P2SH script is too large, 547 bytes is larger than 520 bytes"},
        {"sh(multi(1," + HexKeys(15) + "))", "(accepted)"},
        {"wsh(multi(1," + k16 + "))", "(accepted)"},
        {"wsh(multi(1," + HexKeys(21) + "))", "Cannot have 21 keys in multisig; must have between 1 and 20 keys, inclusive"},
        {"tr(" + A + ",multi_a(1" + k999 + "))", "(accepted)"},
        {"tr(" + A + ",multi_a(1" + k1000 + "))", "Cannot have 1000 keys in multi_a; must have between 1 and 999 keys, inclusive"},
        {"wsh(multi(1," + A + "/<0;1>," + B + "/<0;1;2>))", "multi(): Multipath derivation paths have mismatched lengths"},
    };
    for (const auto& c : cases) EXPECT_EQ(Error(c.text), c.error) << c.text.substr(0, 80);
    const auto one = Parse("multi(01," + A + ")");
    ASSERT_EQ(one.size(), 1U);
    // The threshold is kept as a number, so "01" is written back as "1" and the checksum covers
    // the rewritten text.
    EXPECT_EQ(one[0]->ToString(), AppendDescriptorChecksum("multi(1," + A + ")"));
}

TEST_F(DescriptorParsing, TaprootTrees)
{
    const auto bare = Parse("tr(" + A + ")");
    ASSERT_EQ(bare.size(), 1U);
    EXPECT_TRUE(AsTr(*bare[0]).Depths().empty());
    const auto one = Parse("tr(" + A + ",pk(" + B + "))");
    // The list {0} means one leaf at depth 0, unlike the empty list of a tr() without scripts.
    EXPECT_EQ(AsTr(*one[0]).Depths(), std::vector<int>{0});
    const auto three = Parse("tr(" + A + ",{pk(" + B + "),{pk(" + C + "),pk(" + A + ")}})");
    ASSERT_EQ(three.size(), 1U);
    // Depths follow the leaves in text order: B sits inside one pair of braces, C and A inside
    // two.
    EXPECT_EQ(AsTr(*three[0]).Depths(), (std::vector<int>{1, 2, 2}));
    const auto& leaves = AsTr(*three[0]).SubDescriptors();
    // The internal key takes index 0, so the leaves start at 1. The maximum is therefore 3
    // although the text has four key expressions.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(leaves[i]->PubkeyArgs()[0]->m_expr_index, i + 1);
    EXPECT_EQ(three[0]->GetMaxKeyExpr(), 3U);

    // Builds a tree whose deepest leaves lie at depth levels: nested(2) gives
    // {{pk(B),pk(C)},pk(D)}. The argument must be at least 1, or the closing brace after C has no
    // partner.
    auto nested = [&](int levels) {
        std::string tree = std::string(levels, '{') + "pk(" + B + "),pk(" + C + ")}";
        for (int i = 1; i < levels; ++i) tree += ",pk(" + D + ")}";
        return "tr(" + A + "," + tree + ")";
    };
    const struct {
        std::string text;
        std::string error;
    } cases[]{
        {"tr(" + A + ",{pk(" + B + ")})", "tr(): expected ',' after script expression"},
        {"tr(" + A + ",pk(" + B + "),pk(" + C + "))", "tr(): expected ')' after script expression"},
        {"tr(" + A + ",)", "'' is not a valid descriptor function"},
        {"tr(" + A + ";pk(" + B + "))", "tr(): key '" + A + ";pk(" + B + ")' is not valid"},
        {"tr(" + A + ",{pk(" + B + "),pk(" + C + "),pk(" + D + ")})", "tr(): expected '}' after script expression"},
        {nested(128), "(accepted)"},
        {nested(129), "tr() supports at most 128 nesting levels"},
        {"tr(" + A + "/<0;1>/*,pk(" + B + "/<0;1;2>/*))", "tr(): Multipath internal key mismatches multipath subscripts lengths"},
        {"tr(" + A + ",{pk(" + B + "/<0;1>/*),pk(" + C + "/<0;1;2>/*)})", "tr(): Multipath subscripts have mismatched lengths"},
        {"tr(x)", "tr(): key 'x' is not valid"},
        {"tr(" + A + ")(" + B + ")", "tr: expected ',', got ')'"},
        {"rawtr(" + A + "," + B + ")", "rawtr(): only one key expected."},
        {"rawtr(x)", "rawtr(): key 'x' is not valid"},
        {"raw()", "Raw script is not hex"},
        {"raw(0)", "Raw script is not hex"},
        {"addr(x)", "Address is not valid"},
        {"pkh(x)", "pkh(): key 'x' is not valid"},
        {"wpkh(" + KeyHex(FixedKey(1, false).GetPubKey()) + ")", "wpkh(): Uncompressed keys are not allowed"},
        {"combo()", "combo(): No key provided"},
    };
    for (const auto& c : cases) EXPECT_EQ(Error(c.text), c.error) << c.text.substr(0, 80);

    const auto multipath = Parse("tr(" + A + "/<0;1>/*,{pk(" + B + "/<0;1>/*),pk(" + C + ")})");
    ASSERT_EQ(multipath.size(), 2U);
    for (size_t i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(multipath[i]->ToString(), AppendDescriptorChecksum("tr(" + A + "/" + n + "/*,{pk(" + B + "/" + n + "/*),pk(" + C + ")})"));
        // Both alternatives keep the same numbering: internal key 0, B 1, C 2. C has no multipath
        // step and is repeated unchanged in each.
        EXPECT_EQ(AsTr(*multipath[i]).SubDescriptors()[1]->PubkeyArgs()[0]->m_expr_index, 2U);
    }
}

TEST_F(DescriptorParsing, ChecksumAndPrivateKeys)
{
    const std::string payload = "pkh(" + A + ")";
    const std::string with_checksum = AppendDescriptorChecksum(payload);
    EXPECT_EQ(Parse(with_checksum).size(), 1U);
    EXPECT_EQ(Parse(with_checksum, true).size(), 1U);
    // The comparison stops after the 18 characters of the fixed prefix, leaving the rest of the
    // message unpinned.
    EXPECT_EQ(Error(payload + "#" + std::string(8, 'q')).substr(0, 18), "Provided checksum ");
    EXPECT_EQ(Error("pkh(\t" + A + ")"), "Invalid characters in payload");
    EXPECT_TRUE(Parse(payload, true).empty());
    EXPECT_EQ(error, "Missing checksum");

    const std::string xprv_a = Kep32Text("1:m").ext_prv;
    const std::string xprv_b = Kep32Text("2:m").ext_prv;
    const auto alternatives = Parse("wsh(multi(1," + xprv_a + "/<0;1>/*," + xprv_b + "/7))");
    ASSERT_EQ(alternatives.size(), 2U);
    EXPECT_EQ(alternatives[0]->ToString(), AppendDescriptorChecksum("wsh(multi(1," + A + "/0/*," + B + "/7))"));
    EXPECT_EQ(alternatives[1]->ToString(), AppendDescriptorChecksum("wsh(multi(1," + A + "/1/*," + B + "/7))"));
    // One private key is stored per extended key in the text, not per alternative, so two
    // alternatives still give 2. The IDs checked below are those of the extended keys themselves,
    // not of derived children.
    EXPECT_EQ(out.keys.size(), 2U);
    EXPECT_TRUE(out.keys.count(DecodeExtPubKey(A).pubkey.GetID()));
    EXPECT_TRUE(out.keys.count(DecodeExtPubKey(B).pubkey.GetID()));

    // The caution of the header: a failed parse can leave the keys it had read.
    out.keys.clear();
    // The wsh() part is complete, so the first key is already stored when ",x" fails the parse. B
    // is public and adds nothing, hence a count of 1.
    EXPECT_TRUE(Parse("wsh(multi(2," + xprv_a + "," + B + ")),x").empty());
    EXPECT_EQ(out.keys.size(), 1U);
    EXPECT_TRUE(out.keys.count(DecodeExtPubKey(A).pubkey.GetID()));
}

TEST_F(DescriptorParsing, EveryClassEndToEnd)
{
    for (const auto& c : DESCRIPTOR_SCRIPTS) {
        SCOPED_TRACE(c.text);
        const auto parsed = Parse(c.text);
        // Guards the index used next; a failed parse gives size 0 and stops here even for
        // alternative 0, printing the parser's error.
        ASSERT_GT(parsed.size(), c.alternative) << error;
        const Descriptor& desc = *parsed[c.alternative];
        EXPECT_EQ(desc.ToString(), AppendDescriptorChecksum(c.written));
        for (int pos = 0; pos < 2; ++pos) {
            std::vector<CScript> scripts;
            FlatSigningProvider expanded;
            // Expansion gets no private keys, so the rows must be derivable from what the
            // descriptor itself holds.
            ASSERT_TRUE(desc.Expand(pos, EMPTY_SIGNING_PROVIDER, scripts, expanded));
            std::string hex;
            // A descriptor may expand to several scripts; they are joined with single spaces to
            // match the form of the table.
            for (const auto& script : scripts) hex += (hex.empty() ? "" : " ") + ToHexText(script);
            EXPECT_EQ(hex, c.scripts[pos]) << "position " << pos;
        }
    }
}

} // namespace
