/*
 * Checks how miniscript expressions behave inside wsh() and tr(): which ones the parser refuses
 * and with what message, and what the accepted ones report and expand to. Each text goes through
 * the fixture's Parse, which resets the shared key store and error before it calls the parser, so
 * both describe the latest parse only. Tests on accepted texts then step down from the outer
 * descriptor to its miniscript part and compare sizes, warnings, texts and scripts with values
 * written out by hand.
 */
#include <chainparams.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <key_io.h>
#include <script/descriptor_miniscript.h>
#include <script/descriptor_parser.h>
#include <test/script/descriptor_test_util.h>
#include <test/script/miniscript_text_test_util.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Hex(const CScript& script) { return HexEncode(std::span<const uint8_t>{script.data(), script.size()}); }

class MiniscriptDescriptors : public ::testing::Test
{
protected:
    // The same few keys are prepared as compressed hex for wsh() and as x-only hex for tr()
    // leaves, with two extended keys for ranges and multipath steps.
    void SetUp() override
    {
        SelectChainParams(ChainType::MAIN);
        A = KeyHex(FixedKey(1).GetPubKey());
        B = KeyHex(FixedKey(2).GetPubKey());
        XA = KeyHex(FixedKey(1).GetPubKey(), /*xonly=*/true);
        XB = KeyHex(FixedKey(2).GetPubKey(), /*xonly=*/true);
        XC = KeyHex(FixedKey(3).GetPubKey(), /*xonly=*/true);
        EA = Kep32Text("1:m").ext_pub;
        EB = Kep32Text("2:m").ext_pub;
    }

    std::vector<std::unique_ptr<Descriptor>> Parse(const std::string& text)
    {
        // The error starts with a text no parser message equals, so a failure that left it unset
        // would show up in the comparison.
        error = "caller's text";
        out = FlatSigningProvider{};
        return ParseDescriptor(text, out, error, /*require_checksum=*/false);
    }

    /** The error of a failed parse; "(accepted)" when it succeeded. */
    std::string Error(const std::string& text) { return Parse(text).empty() ? error : "(accepted)"; }

    /** The single descriptor of text, which must parse. */
    std::unique_ptr<Descriptor> One(const std::string& text)
    {
        auto descs = Parse(text);
        EXPECT_EQ(descs.size(), 1U) << text << ": " << error;
        // Returns null when nothing was parsed, so that the ASSERT_TRUE in the calling test ends
        // it before the pointer is used.
        return descs.empty() ? nullptr : std::move(descs[0]);
    }

    static const DescriptorImpl& Sub(const Descriptor& desc, size_t i = 0)
    {
        // Both the cast to a reference and at() throw on a mismatch, so a descriptor of another
        // shape fails the test instead of giving a bad reference.
        return *dynamic_cast<const DescriptorImpl&>(desc).SubDescriptors().at(i);
    }

    static const MiniscriptDescriptor& AsMiniscript(const DescriptorImpl& desc)
    {
        return dynamic_cast<const MiniscriptDescriptor&>(desc);
    }

    std::string A, B, XA, XB, XC, EA, EB;
    // Filled by the latest parse, including private keys written in the text. A test that needs
    // them must use them before it parses again.
    FlatSigningProvider out;
    std::string error;
};

// The message names the smallest part that is at fault and not the whole expression. In the
// timelock case this is the inner and_v, without the v:pk in front of it.
TEST_F(MiniscriptDescriptors, SanityMessagesNameTheRefusedSubExpression)
{
    // Stands for a 32-byte hash as 64 hex digits; this local name has nothing to do with keys.
    const std::string H(64, 'a');
    std::string chain;
    // Builds five nested 20-of-20 multisigs. Each needs 20 signatures and one dummy element, so a
    // witness has at least 105 elements. The fills run from 1 to 100 without repeating, so that
    // the duplicate key check does not answer first.
    for (int m = 0; m < 5; ++m) {
        std::string multi = "multi(20";
        for (int i = 1; i <= 20; ++i) multi += "," + KeyHex(FixedKey(static_cast<unsigned char>(m * 20 + i)).GetPubKey());
        multi += ")";
        chain = m == 0 ? multi : "and_v(v:" + multi + "," + chain + ")";
    }
    // The first case is a type error, as and_v needs a first argument made by v:, and it reads "is
    // invalid". In the timelock case older(144) counts blocks, while 4194305 is 4194304 + 1 and
    // has the bit that selects seconds.
    const struct {
        std::string inner;
        std::string error;
    } cases[]{
        {"and_v(pk(" + A + "),pk(" + B + "))", "and_v(pk(" + A + "),pk(" + B + ")) is invalid"},
        {"or_d(sha256(" + H + "),pk(" + A + "))", "or_d(sha256(" + H + "),pk(" + A + ")) is not sane: malleable witnesses exist"},
        {"sha256(" + H + ")", "sha256(" + H + ") is not sane: witnesses without signature exist"},
        {"and_v(v:pk(" + A + "),and_v(v:older(144),older(4194305)))",
         "and_v(v:older(144),older(4194305)) is not sane: contains mixes of timelocks expressed in blocks and seconds"},
        {"and_v(v:pk(" + A + "),pk(" + A + "))", "and_v(v:pk(" + A + "),pk(" + A + ")) is not sane: contains duplicate public keys"},
        {chain, chain + " is not sane: needs witnesses that may exceed resource limits"},
        {"and_v(v:pk(" + A + "),0)", "and_v(v:pk(" + A + "),0) is not satisfiable"},
        // Keys are named by their public text, whatever the expression wrote.
        {"and_v(v:pk(" + EncodeSecret(FixedKey(1)) + "),0)", "and_v(v:pk(" + A + "),0) is not satisfiable"},
    };
    for (const auto& c : cases) EXPECT_EQ(Error("wsh(" + c.inner + ")"), c.error) << c.inner;
}

// Covers where a miniscript may stand, and how multipath steps of several keys are matched: the
// first alternatives go together, then the second ones, so the lists need equal lengths.
TEST_F(MiniscriptDescriptors, PlacementAndMultipathAlignment)
{
    const std::string ms = "and_v(v:pk(" + A + "),pk(" + B + "))";
    const std::string foo = "foo(" + A + ")";
    const struct {
        std::string text;
        std::string error;
    } cases[]{
        {ms, "Miniscript expressions can only be used in wsh or tr."},
        {"sh(" + ms + ")", "Miniscript expressions can only be used in wsh or tr."},
        {"sh(" + foo + ")", "A function is needed within P2SH"},
        {"wsh(" + foo + ")", "A function is needed within P2WSH"},
        {foo, "'" + foo + "' is not a valid descriptor function"},
        {"tr(" + XC + "," + foo + ")", "'" + foo + "' is not a valid descriptor function"},
        {"and_v(v:pk(zz),pk(" + B + "))", "key 'zz' is not valid"},
        {"wsh(and_v(v:pk(" + EA + "/<0;1>/*),pk(" + EB + "/<0;1;2>/*)))", "Miniscript: Multipath derivation paths have mismatched lengths"},
        // Alternative 1 repeats the key, alternative 0 does not.
        {"wsh(and_v(v:pk(" + EA + "/<0;1>/*),pk(" + EA + "/<2;1>/*)))",
         "and_v(v:pk(" + EA + "/0/*),pk(" + EA + "/2/*)) is not sane: contains duplicate public keys"},
        {"wsh(" + ms + ")", "(accepted)"},
    };
    for (const auto& c : cases) EXPECT_EQ(Error(c.text), c.error) << c.text;

    // A pkh() leaf under tr() is read as miniscript; the cast inside AsMiniscript throws if it
    // became another descriptor type.
    const auto leaf = One("tr(" + XC + ",pkh(" + XA + "))");
    ASSERT_TRUE(leaf);
    EXPECT_NO_THROW((void)AsMiniscript(Sub(*leaf)));

    // The second key has no multipath step and is repeated in both results. Each result must own
    // its tree and its keys, hence the pointer comparisons.
    const auto two = Parse("wsh(and_v(v:pk(" + EA + "/<0;1>/*),pk(" + B + ")))");
    ASSERT_EQ(two.size(), 2U);
    const auto& first = AsMiniscript(Sub(*two[0]));
    const auto& second = AsMiniscript(Sub(*two[1]));
    EXPECT_NE(&first.Root(), &second.Root());
    EXPECT_NE(first.PubkeyArgs()[1].get(), second.PubkeyArgs()[1].get());
    for (size_t i = 0; i < 2; ++i) {
        const auto& ms_desc = AsMiniscript(Sub(*two[i]));
        EXPECT_EQ(ms_desc.PubkeyArgs()[0]->ToString(), EA + "/" + std::to_string(i) + "/*");
        EXPECT_EQ(ms_desc.PubkeyArgs()[1]->ToString(), B);
        // The repeated key keeps its expression index 1 in both alternatives.
        EXPECT_EQ(ms_desc.PubkeyArgs()[1]->m_expr_index, 1U);
    }
}

TEST_F(MiniscriptDescriptors, OlderWarningsInVisitOrder)
{
    // The largest lock value is 65535 in either unit. With the seconds bit added, 4194304 + 65535
    // = 4259839 is still quiet and 4259840 warns. In the last case the second argument's warning
    // comes before the first's.
    const struct {
        std::string lock;
        std::vector<std::string> warnings;
    } cases[]{
        {"older(65535)", {}},
        {"older(65536)", {"height-based relative locktime: older(65536) > 65535 blocks is unsafe"}},
        {"older(4259840)", {"time-based relative locktime: older(4259840) > (65535 * 512) seconds is unsafe"}},
        {"older(4259839)", {}},
        {"and_v(v:older(65536),older(65537))",
         {"height-based relative locktime: older(65537) > 65535 blocks is unsafe",
          "height-based relative locktime: older(65536) > 65535 blocks is unsafe"}},
    };
    for (const auto& c : cases) {
        const auto desc = One("wsh(and_v(v:pk(" + A + ")," + c.lock + "))");
        ASSERT_TRUE(desc);
        EXPECT_EQ(desc->Warnings(), c.warnings) << c.lock;
        // A clone has to give the same warnings in the same order.
        EXPECT_EQ(Sub(*desc).Clone()->Warnings(), c.warnings) << c.lock;
    }
}

TEST_F(MiniscriptDescriptors, FiguresAndText)
{
    const std::string inner = "and_v(v:pk(" + A + "),pk(" + B + "))";
    const auto desc = One("wsh(" + inner + ")");
    ASSERT_TRUE(desc);
    const auto& wsh = dynamic_cast<const DescriptorImpl&>(*desc);
    const auto& node = Sub(*desc);
    // Each key takes 34 bytes, a push byte and 33 of key, plus one opcode: 2 * 35 = 70. The v:
    // adds no byte, since it merges into the signature check.
    EXPECT_EQ(node.ScriptSize(), 70);
    // Two signatures of up to 72 bytes, each with a length byte: 2 * 73 = 146. The miniscript
    // alone gives no weight; its wrapper does.
    EXPECT_EQ(node.MaxSatisfactionSize(true), 146);
    EXPECT_EQ(node.MaxSatisfactionWeight(true), std::nullopt);
    EXPECT_EQ(node.MaxSatisfactionElems(), 2);
    EXPECT_EQ(wsh.ScriptSize(), 34);
    // The wsh() adds the witness script and its length byte: 146 + 1 + 70 = 217. Witness bytes
    // weigh one unit each, so the weight is the same, and the script is the third element.
    EXPECT_EQ(wsh.MaxSatisfactionSize(true), 217);
    EXPECT_EQ(wsh.MaxSatisfactionWeight(true), 217);
    EXPECT_EQ(wsh.MaxSatisfactionElems(), 3);
    EXPECT_TRUE(node.IsSolvable());
    EXPECT_TRUE(desc->IsSolvable());

    // The text is the normal form: the c: of pk_k is implied.
    const auto written = One("wsh(and_v(vc:pk_k(" + A + "),c:pk_k(" + B + ")))");
    ASSERT_TRUE(written);
    const std::string text = written->ToString();
    // ToString appends a checksum after '#', which is cut off before comparing.
    EXPECT_EQ(text.substr(0, text.find('#')), "wsh(" + inner + ")");

    const std::string secret = EncodeSecret(FixedKey(1));
    const auto priv = One("wsh(and_v(v:pk(" + secret + "),pk(" + B + ")))");
    ASSERT_TRUE(priv);
    std::string priv_text;
    // The private key comes from out, where parsing the text just before has put it.
    EXPECT_TRUE(priv->ToPrivateString(out, priv_text));
    EXPECT_EQ(priv_text.substr(0, priv_text.find('#')), "wsh(and_v(v:pk(" + secret + "),pk(" + B + ")))");
    // Without the private key the text is written all the same, and the answer is false.
    EXPECT_FALSE(priv->ToPrivateString(FlatSigningProvider{}, priv_text));
    EXPECT_EQ(priv_text.substr(0, priv_text.find('#')), "wsh(" + inner + ")");
}

TEST_F(MiniscriptDescriptors, ScriptsAndStoredKeysPerContext)
{
    const CPubKey key_a = FixedKey(1).GetPubKey();
    const CPubKey key_b = FixedKey(2).GetPubKey();

    const auto wsh = One("wsh(and_v(v:pk(" + A + "),pk(" + B + ")))");
    ASSERT_TRUE(wsh);
    std::vector<CScript> scripts;
    FlatSigningProvider expanded;
    ASSERT_TRUE(wsh->Expand(0, FlatSigningProvider{}, scripts, expanded));
    // Written by hand: 21 pushes the 33 key bytes, ad is the signature check that must succeed,
    // and ac is the one that leaves its result. The output script commits to the single SHA256 of
    // these bytes.
    const std::vector<unsigned char> witness_script = HexBytes("21" + A + "ad21" + B + "ac");
    uint256 script_hash;
    CSHA256().Write(witness_script.data(), witness_script.size()).Finalize(script_hash.begin());
    ASSERT_EQ(scripts.size(), 1U);
    EXPECT_EQ(Hex(scripts[0]), "0020" + HexEncode(script_hash));
    const CScript ws = HexScript("21" + A + "ad21" + B + "ac");
    ASSERT_EQ(expanded.scripts.count(CScriptID(ws)), 1U);
    EXPECT_EQ(expanded.scripts.at(CScriptID(ws)), ws);
    EXPECT_EQ(expanded.pubkeys.at(key_a.GetID()), key_a);
    EXPECT_EQ(expanded.pubkeys.at(key_b.GetID()), key_b);

    const auto tr = One("tr(" + XC + ",and_v(v:pk(" + XA + "),pk(" + XB + ")))");
    ASSERT_TRUE(tr);
    scripts.clear();
    FlatSigningProvider leaf_out;
    // Expands the leaf alone, so the result is the bare leaf script, with no hash around it. Keys
    // are pushed with 20, as x-only keys have 32 bytes.
    ASSERT_TRUE(Sub(*tr).Expand(0, FlatSigningProvider{}, scripts, leaf_out));
    ASSERT_EQ(scripts.size(), 1U);
    EXPECT_EQ(Hex(scripts[0]), "20" + XA + "ad20" + XB + "ac");
    for (const std::string& x : {XA, XB}) {
        const std::vector<unsigned char> x_bytes = HexBytes(x);
        // In a leaf the keys are filed under the hash of their 32 x-only bytes, not under the id
        // of the full 33-byte key, which the last check confirms is absent.
        const CKeyID id{Hash160(x_bytes)};
        ASSERT_EQ(leaf_out.pubkeys.count(id), 1U) << x;
        EXPECT_EQ(KeyHex(leaf_out.pubkeys.at(id), /*xonly=*/true), x);
    }
    EXPECT_EQ(leaf_out.pubkeys.count(key_a.GetID()), 0U);
}

} // namespace
