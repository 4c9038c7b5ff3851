// Key expressions inferred from script key bytes: which keys each context takes, and origins.
#include <script/descriptor_inference.h>

#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <script/descriptor_impl.h>
#include <script/descriptor_parser.h>
#include <script/taproot_builder.h>
#include <util/strencodings.h>
#include <test/script/signing_test_util.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

constexpr std::array CONTEXTS{ParseScriptContext::TOP, ParseScriptContext::P2SH, ParseScriptContext::P2WPKH,
                              ParseScriptContext::P2WSH, ParseScriptContext::P2TR};

/** The key bytes with the header byte replaced. */
CPubKey WithHeader(const CPubKey& key, unsigned char header)
{
    std::vector<unsigned char> bytes(key.begin(), key.end());
    bytes[0] = header;
    return CPubKey{bytes};
}

std::string Hex(const CPubKey& key) { return HexEncode(std::span<const unsigned char>{key.begin(), key.size()}); }

TEST(KeyInference, ContextsTakeCompressedEverywhereAndUncompressedAtTopAndP2SH)
{
    const CPubKey compressed{FixedKey(1).GetPubKey()};
    const CPubKey uncompressed{FixedKey(1, /*compressed=*/false).GetPubKey()};
    const FlatSigningProvider none;
    for (const ParseScriptContext ctx : CONTEXTS) {
        const bool outer{ctx == ParseScriptContext::TOP || ctx == ParseScriptContext::P2SH};
        for (const unsigned char header : {0x02, 0x03}) {
            const auto key{InferKeyExpression(WithHeader(compressed, header), ctx, none)};
            ASSERT_TRUE(key);
            EXPECT_EQ(key->ToString(), Hex(WithHeader(compressed, header)));
            EXPECT_EQ(key->m_expr_index, 0U);
        }
        EXPECT_EQ(InferKeyExpression(uncompressed, ctx, none) != nullptr, outer) << static_cast<int>(ctx);
        for (const unsigned char hybrid : {0x06, 0x07}) EXPECT_FALSE(InferKeyExpression(WithHeader(uncompressed, hybrid), ctx, none));
        // Lengths their header does not announce.
        EXPECT_FALSE(InferKeyExpression(WithHeader(uncompressed, 0x02), ctx, none));
        EXPECT_FALSE(InferKeyExpression(WithHeader(compressed, 0x04), ctx, none));
        EXPECT_FALSE(InferKeyExpression(CPubKey{}, ctx, none));
    }
}

TEST(KeyInference, KnownOriginsWrapTheKeyWithHardenedMarkersH)
{
    const CPubKey key{FixedKey(2).GetPubKey()};
    const KeyOrigin origin{{0xd3, 0x4d, 0xb3, 0x3f}, {0x8000002c, 1}};
    FlatSigningProvider provider;
    provider.origins[key.GetID()] = {key, origin};
    const auto inferred{InferKeyExpression(key, ParseScriptContext::P2WSH, provider)};
    ASSERT_TRUE(inferred);
    EXPECT_EQ(inferred->ToString(), "[d34db33f/44h/1]" + Hex(key));
    EXPECT_EQ(inferred->m_expr_index, 0U);
}

TEST(KeyInference, XOnlyKeysNeverFailAndTakeTheEvenThenTheOddOrigin)
{
    const CPubKey even{WithHeader(FixedKey(3).GetPubKey(), 0x02)};
    const CPubKey odd{WithHeader(even, 0x03)};
    const XOnlyPubKey x{even};
    const std::string x_hex{Hex(even).substr(2)};
    const KeyOrigin even_origin{{1, 2, 3, 4}, {0x80000000}};
    const KeyOrigin odd_origin{{5, 6, 7, 8}, {7}};

    FlatSigningProvider provider;
    EXPECT_EQ(InferXOnlyKeyExpression(x, provider)->ToString(), x_hex);
    provider.origins[odd.GetID()] = {odd, odd_origin};
    EXPECT_EQ(InferXOnlyKeyExpression(x, provider)->ToString(), "[05060708/7]" + x_hex);
    provider.origins[even.GetID()] = {even, even_origin};
    EXPECT_EQ(InferXOnlyKeyExpression(x, provider)->ToString(), "[01020304/0h]" + x_hex);

    // x is taken as it is, even when no point has it.
    const XOnlyPubKey off_curve{std::vector<unsigned char>(32, 0xff)};
    EXPECT_EQ(InferXOnlyKeyExpression(off_curve, FlatSigningProvider{})->ToString(), std::string(64, 'f'));
}

} // namespace

namespace {

/** The descriptor text without its checksum. */
std::string Bare(const Descriptor& desc)
{
    const std::string text{desc.ToString()};
    return text.substr(0, text.find('#'));
}

CScript ScriptOf(const std::string& hex)
{
    const std::vector<unsigned char> bytes{ParseHex(hex)};
    CScript script;
    script.insert(script.end(), bytes.begin(), bytes.end());
    return script;
}

/** The output script of a parsed descriptor at position 0; its signing data lands in provider. */
CScript Expanded(const std::string& text, FlatSigningProvider& provider)
{
    std::string error;
    FlatSigningProvider keys;
    const auto descs{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
    EXPECT_EQ(descs.size(), 1U) << text << ": " << error;
    std::vector<CScript> scripts;
    if (descs.empty() || !descs[0]->Expand(0, keys, scripts, provider) || scripts.size() != 1) return {};
    return scripts[0];
}

std::string Addr(const CScript& script)
{
    CTxDestination dest;
    EXPECT_TRUE(ExtractDestination(script, dest));
    return "addr(" + EncodeDestination(dest) + ")";
}

TEST(DescriptorInference, MostSpecificFormAndItsRoundTrip)
{
    SelectChainParams(ChainType::MAIN);
    const CPubKey a{FixedKey(1).GetPubKey()};
    const CPubKey b{FixedKey(2).GetPubKey()};
    const CPubKey u{FixedKey(1, /*compressed=*/false).GetPubKey()};
    const std::string A{Hex(a)}, B{Hex(b)}, U{Hex(u)};
    const std::string XA{A.substr(2)}, XB{B.substr(2)}, XC{Hex(FixedKey(3).GetPubKey()).substr(2)};
    const KeyOrigin origin{{0xd3, 0x4d, 0xb3, 0x3f}, {0x8000002c, 1}};
    const auto knowing = [](std::initializer_list<CPubKey> keys) {
        FlatSigningProvider provider;
        for (const CPubKey& key : keys) provider.pubkeys.emplace(key.GetID(), key);
        return provider;
    };
    const auto hash_hex = [](const CPubKey& key) { const CKeyID id{key.GetID()}; return HexEncode(std::span<const unsigned char>{id.begin(), 20}); };

    struct Row {
        std::string name;
        CScript script;
        FlatSigningProvider provider;
        std::string expected;
    };
    std::vector<Row> rows;
    const CScript p2pkh{ScriptOf("76a914" + hash_hex(a) + "88ac")};
    rows.push_back({"p2pkh, unknown key", p2pkh, {}, Addr(p2pkh)});
    rows.push_back({"p2pkh, known key", p2pkh, knowing({a}), "pkh(" + A + ")"});
    FlatSigningProvider with_origin{knowing({a})};
    with_origin.origins[a.GetID()] = {a, origin};
    rows.push_back({"p2pkh, known origin", p2pkh, with_origin, "pkh([d34db33f/44h/1]" + A + ")"});
    const CScript p2wpkh_u{ScriptOf("0014" + hash_hex(u))};
    rows.push_back({"p2wpkh, uncompressed key", p2wpkh_u, knowing({u}), Addr(p2wpkh_u)});
    const std::string hybrid{"06" + U.substr(2)};
    rows.push_back({"bare multisig with a hybrid key", ScriptOf("5141" + hybrid + "51ae"), {}, "raw(5141" + hybrid + "51ae)"});
    const CScript p2wpkh{ScriptOf("0014" + hash_hex(a))};
    FlatSigningProvider redeem_known{knowing({a})};
    const CScript p2sh{GetScriptForDestination(ScriptHash{p2wpkh})};
    redeem_known.scripts.emplace(CScriptID{p2wpkh}, p2wpkh);
    rows.push_back({"p2sh-p2wpkh, known key", p2sh, redeem_known, "sh(wpkh(" + A + "))"});
    FlatSigningProvider redeem_only;
    redeem_only.scripts.emplace(CScriptID{p2wpkh}, p2wpkh);
    rows.push_back({"p2sh-p2wpkh, unknown key", p2sh, redeem_only, Addr(p2sh)});
    rows.push_back({"op_return", ScriptOf("6a"), {}, "raw(6a)"});
    rows.push_back({"anchor", ScriptOf("51024e73"), {}, Addr(ScriptOf("51024e73"))});
    const CScript v2{ScriptOf("5220" + XA)};
    rows.push_back({"witness version 2", v2, {}, Addr(v2)});
    rows.push_back({"p2tr without spend data", ScriptOf("5120" + XA), {}, "rawtr(" + XA + ")"});
    const CScript off_curve{ScriptOf("5120" + std::string(64, 'f'))};
    rows.push_back({"p2tr off the curve", off_curve, {}, Addr(off_curve)});
    FlatSigningProvider tree;
    const CScript pk_leaf{Expanded("tr(" + XC + ",pk(" + XA + "))", tree)};
    // Expansion records each key as its own origin; only the tree is wanted here.
    tree.origins.clear();
    rows.push_back({"tapscript pk leaf", pk_leaf, tree, "tr(" + XC + ",pk(" + XA + "))"});
    FlatSigningProvider multi_tree;
    const CScript multi_a{Expanded("tr(" + XC + ",multi_a(1," + XB + "," + XA + "))", multi_tree)};
    multi_tree.origins.clear();
    rows.push_back({"tapscript multi_a leaf", multi_a, multi_tree, "tr(" + XC + ",multi_a(1," + XB + "," + XA + "))"});
    TaprootBuilder other_version;
    other_version.AddLeaf(0, ParseHex("20" + XA + "ac"), 0xc2).FinishWithInternalKey(XOnlyPubKey{ParseHex(XC)});
    const XOnlyPubKey other_output{other_version.GetOutputKey()};
    FlatSigningProvider other_tree;
    other_tree.taproot_trees.emplace(other_output, other_version);
    const std::string other_x{HexEncode(std::span<const unsigned char>{other_output.begin(), 32})};
    rows.push_back({"leaf of version c2", ScriptOf("5120" + other_x), other_tree, "rawtr(" + other_x + ")"});
    FlatSigningProvider odd_origin;
    const CPubKey odd_key{ParseHex("03" + XA)};
    odd_origin.origins[odd_key.GetID()] = {odd_key, origin};
    rows.push_back({"x-only origin under 03", ScriptOf("5120" + XA), odd_origin, "rawtr([d34db33f/44h/1]" + XA + ")"});
    FlatSigningProvider ms_known;
    const CScript ms_wsh{Expanded("wsh(and_v(v:pk(" + A + "),pk(" + B + ")))", ms_known)};
    FlatSigningProvider ms_scripts_only;
    ms_scripts_only.scripts = ms_known.scripts;
    rows.push_back({"p2wsh miniscript", ms_wsh, ms_scripts_only, "wsh(and_v(v:pk(" + A + "),pk(" + B + ")))"});
    FlatSigningProvider pkh_unknown;
    const CScript pkh_wsh{Expanded("wsh(and_v(v:pk(" + A + "),pkh(" + B + ")))", pkh_unknown)};
    pkh_unknown.pubkeys.clear();
    rows.push_back({"p2wsh miniscript, pk_h key unknown", pkh_wsh, pkh_unknown, Addr(pkh_wsh)});
    FlatSigningProvider uncompressed_ws;
    const CScript bare_u{ScriptOf("41" + U + "ac")};
    uncompressed_ws.scripts.emplace(CScriptID{bare_u}, bare_u);
    const CScript wsh_u{GetScriptForDestination(WitnessV0ScriptHash{bare_u})};
    rows.push_back({"wsh(pk(uncompressed))", wsh_u, uncompressed_ws, Addr(wsh_u)});

    for (const Row& row : rows) {
        const auto desc{InferDescriptor(row.script, row.provider)};
        ASSERT_TRUE(desc) << row.name;
        EXPECT_EQ(Bare(*desc), row.expected) << row.name;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(desc->Expand(0, FlatSigningProvider{}, scripts, out)) << row.name;
        ASSERT_EQ(scripts.size(), 1U) << row.name;
        EXPECT_EQ(scripts[0], row.script) << row.name;
        EXPECT_EQ(desc->GetMaxKeyExpr(), 0U) << row.name;
    }

    // The leaf forms are the fixed classes, not miniscript.
    const auto leaf_of = [](const CScript& script, const SigningProvider& provider) -> const DescriptorImpl& {
        static std::unique_ptr<Descriptor> keep;
        keep = InferDescriptor(script, provider);
        return *dynamic_cast<const DescriptorImpl&>(*keep).SubDescriptors().at(0);
    };
    const auto* pk = dynamic_cast<const PKDescriptor*>(&leaf_of(pk_leaf, tree));
    ASSERT_NE(pk, nullptr);
    EXPECT_TRUE(pk->IsXOnly());
    EXPECT_NE(dynamic_cast<const MultiADescriptor*>(&leaf_of(multi_a, multi_tree)), nullptr);
}

} // namespace
