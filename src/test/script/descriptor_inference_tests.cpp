// Key expressions inferred from script key bytes: which keys each context takes, and origins.
#include <script/descriptor_inference.h>

#include <addresstype.h>
#include <chainparams.h>
#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <random.h>
#include <script/descriptor_impl.h>
#include <script/descriptor_parser.h>
#include <script/solver.h>
#include <script/taproot_builder.h>
#include <util/strencodings.h>
#include <test/script/signing_test_util.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// Tests loop over this list to try one key in several contexts. The first two entries also take
// uncompressed keys, while the three witness contexts take compressed keys only.
constexpr std::array CONTEXTS{ParseScriptContext::TOP, ParseScriptContext::P2SH, ParseScriptContext::P2WPKH,
                              ParseScriptContext::P2WSH, ParseScriptContext::P2TR};

/** The key bytes with the header byte replaced. */
CPubKey WithHeader(const CPubKey& key, unsigned char header)
{
    // The key must not be empty, since its first byte is overwritten. The length stays as it was,
    // so a 65-byte key given header 0x02 no longer fits the 33 bytes that header announces, and
    // CPubKey then holds an invalid key.
    std::vector<unsigned char> bytes(key.begin(), key.end());
    bytes[0] = header;
    return CPubKey{bytes};
}

// Two lowercase digits per byte, header first: 66 digits for a compressed key, 130 for an
// uncompressed one. Dropping the first two digits of a compressed key leaves its x coordinate,
// which the tests below rely on.
std::string Hex(const CPubKey& key) { return HexEncode(std::span<const unsigned char>{key.begin(), key.size()}); }

TEST(KeyInference, ContextsTakeCompressedEverywhereAndUncompressedAtTopAndP2SH)
{
    const CPubKey compressed{FixedKey(1).GetPubKey()};
    const CPubKey uncompressed{FixedKey(1, /*compressed=*/false).GetPubKey()};
    const FlatSigningProvider none;
    for (const ParseScriptContext ctx : CONTEXTS) {
        // Marks the contexts where the uncompressed key is expected to be accepted. It is compared
        // with the inference result further down, so both acceptance and refusal are checked.
        const bool outer{ctx == ParseScriptContext::TOP || ctx == ParseScriptContext::P2SH};
        // Both headers name a point on the curve, because a point and its negation share the same
        // x. The header is therefore the only thing that varies here.
        for (const unsigned char header : {0x02, 0x03}) {
            const auto key{InferKeyExpression(WithHeader(compressed, header), ctx, none)};
            ASSERT_TRUE(key);
            EXPECT_EQ(key->ToString(), Hex(WithHeader(compressed, header)));
            EXPECT_EQ(key->m_expr_index, 0U);
        }
        EXPECT_EQ(InferKeyExpression(uncompressed, ctx, none) != nullptr, outer) << static_cast<int>(ctx);
        // Hybrid keys have the 65 bytes of an uncompressed key but header 0x06 or 0x07. They are
        // refused even at the top level and in P2SH, where the same coordinates under 0x04 are
        // accepted.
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
    // The top bit of a path step marks it as hardened: 0x8000002c is 44 with that bit set and
    // prints as 44h, while 1 prints as plain 1.
    const KeyOrigin origin{{0xd3, 0x4d, 0xb3, 0x3f}, {0x8000002c, 1}};
    FlatSigningProvider provider;
    // Origins are looked up by key ID, the hash of the serialized key, so the entry must be filed
    // under the ID of the very key that is inferred.
    provider.origins[key.GetID()] = {key, origin};
    const auto inferred{InferKeyExpression(key, ParseScriptContext::P2WSH, provider)};
    ASSERT_TRUE(inferred);
    EXPECT_EQ(inferred->ToString(), "[d34db33f/44h/1]" + Hex(key));
    EXPECT_EQ(inferred->m_expr_index, 0U);
}

TEST(KeyInference, XOnlyKeysNeverFailAndTakeTheEvenThenTheOddOrigin)
{
    // Forcing the header to 0x02 fixes the parity, whichever one the generated key has. The next
    // line then gives the other point with the same x.
    const CPubKey even{WithHeader(FixedKey(3).GetPubKey(), 0x02)};
    const CPubKey odd{WithHeader(even, 0x03)};
    const XOnlyPubKey x{even};
    const std::string x_hex{Hex(even).substr(2)};
    const KeyOrigin even_origin{{1, 2, 3, 4}, {0x80000000}};
    const KeyOrigin odd_origin{{5, 6, 7, 8}, {7}};

    FlatSigningProvider provider;
    EXPECT_EQ(InferXOnlyKeyExpression(x, provider)->ToString(), x_hex);
    // The odd origin goes in alone first, which shows that it is found when the even one is
    // missing. Once the even origin is added below, it takes precedence. Adding them the other way
    // round would leave the fallback untested.
    provider.origins[odd.GetID()] = {odd, odd_origin};
    EXPECT_EQ(InferXOnlyKeyExpression(x, provider)->ToString(), "[05060708/7]" + x_hex);
    provider.origins[even.GetID()] = {even, even_origin};
    EXPECT_EQ(InferXOnlyKeyExpression(x, provider)->ToString(), "[01020304/0h]" + x_hex);

    // x is taken as it is, even when no point has it.
    const XOnlyPubKey off_curve{std::vector<unsigned char>(32, 0xff)};
    // An x of 32 bytes 0xff is larger than the field prime of secp256k1, so it cannot be a
    // coordinate. The expression still prints the 64 digits unchanged.
    EXPECT_EQ(InferXOnlyKeyExpression(off_curve, FlatSigningProvider{})->ToString(), std::string(64, 'f'));
}

} // namespace

namespace {

/** The descriptor text without its checksum. */
std::string Bare(const Descriptor& desc)
{
    const std::string text{desc.ToString()};
    // When there is no '#', find returns npos and substr keeps the whole text.
    return text.substr(0, text.find('#'));
}

CScript ScriptOf(const std::string& hex)
{
    const std::vector<unsigned char> bytes{ParseHex(hex)};
    CScript script;
    // The bytes are inserted as they stand. Streaming them with << would put a push opcode in
    // front and yield a different script.
    script.insert(script.end(), bytes.begin(), bytes.end());
    return script;
}

/** The output script of a parsed descriptor at position 0; its signing data lands in provider. */
CScript Expanded(const std::string& text, FlatSigningProvider& provider)
{
    std::string error;
    FlatSigningProvider keys;
    const auto descs{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
    // A function that returns a value cannot use ASSERT, so a parse failure is recorded here and
    // the next check returns an empty script.
    EXPECT_EQ(descs.size(), 1U) << text << ": " << error;
    std::vector<CScript> scripts;
    // The order matters: descs[0] is touched only once the list is known not to be empty, and
    // scripts is counted only after Expand has filled it.
    if (descs.empty() || !descs[0]->Expand(0, keys, scripts, provider) || scripts.size() != 1) return {};
    return scripts[0];
}

std::string Addr(const CScript& script)
{
    CTxDestination dest;
    EXPECT_TRUE(ExtractDestination(script, dest));
    // The encoding depends on the globally selected chain, so a test has to call SelectChainParams
    // before it builds expected addresses.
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
    // Builds a provider that can turn key hashes back into these public keys. It holds no origins
    // and no scripts.
    const auto knowing = [](std::initializer_list<CPubKey> keys) {
        FlatSigningProvider provider;
        for (const CPubKey& key : keys) provider.pubkeys.emplace(key.GetID(), key);
        return provider;
    };
    const auto hash_hex = [](const CPubKey& key) { const CKeyID id{key.GetID()}; return HexEncode(std::span<const unsigned char>{id.begin(), 20}); };

    // One inference case: the script, what the provider knows about it, and the expected text
    // without checksum. The name only labels failures.
    struct Row {
        std::string name;
        CScript script;
        FlatSigningProvider provider;
        std::string expected;
    };
    std::vector<Row> rows;
    // DUP HASH160, a push of 20 bytes (0x14), the key hash, EQUALVERIFY CHECKSIG. The script holds
    // only the hash, so pkh() can be inferred only if the provider supplies the key; otherwise the
    // address form remains.
    const CScript p2pkh{ScriptOf("76a914" + hash_hex(a) + "88ac")};
    rows.push_back({"p2pkh, unknown key", p2pkh, {}, Addr(p2pkh)});
    rows.push_back({"p2pkh, known key", p2pkh, knowing({a}), "pkh(" + A + ")"});
    FlatSigningProvider with_origin{knowing({a})};
    with_origin.origins[a.GetID()] = {a, origin};
    rows.push_back({"p2pkh, known origin", p2pkh, with_origin, "pkh([d34db33f/44h/1]" + A + ")"});
    const CScript p2wpkh_u{ScriptOf("0014" + hash_hex(u))};
    // The provider knows the key behind the hash, but a witness key hash takes compressed keys
    // only, so the result falls back to the address.
    rows.push_back({"p2wpkh, uncompressed key", p2wpkh_u, knowing({u}), Addr(p2wpkh_u)});
    const std::string hybrid{"06" + U.substr(2)};
    // Reads as 1, a push of 65 bytes (0x41), the key, 1, CHECKMULTISIG. The hybrid key rules out
    // multi(), and a bare multisig has no address, which leaves raw().
    rows.push_back({"bare multisig with a hybrid key", ScriptOf("5141" + hybrid + "51ae"), {}, "raw(5141" + hybrid + "51ae)"});
    const CScript p2wpkh{ScriptOf("0014" + hash_hex(a))};
    FlatSigningProvider redeem_known{knowing({a})};
    const CScript p2sh{GetScriptForDestination(ScriptHash{p2wpkh})};
    redeem_known.scripts.emplace(CScriptID{p2wpkh}, p2wpkh);
    rows.push_back({"p2sh-p2wpkh, known key", p2sh, redeem_known, "sh(wpkh(" + A + "))"});
    FlatSigningProvider redeem_only;
    redeem_only.scripts.emplace(CScriptID{p2wpkh}, p2wpkh);
    // The redeem script is found but the key inside it is not. The whole output then becomes
    // addr(); no partly resolved sh() around an address is produced.
    rows.push_back({"p2sh-p2wpkh, unknown key", p2sh, redeem_only, Addr(p2sh)});
    rows.push_back({"op_return", ScriptOf("6a"), {}, "raw(6a)"});
    rows.push_back({"anchor", ScriptOf("51024e73"), {}, Addr(ScriptOf("51024e73"))});
    const CScript v2{ScriptOf("5220" + XA)};
    rows.push_back({"witness version 2", v2, {}, Addr(v2)});
    // With no tree known for the output key, the 32 bytes are taken as the final output key, hence
    // rawtr() and not tr().
    rows.push_back({"p2tr without spend data", ScriptOf("5120" + XA), {}, "rawtr(" + XA + ")"});
    const CScript off_curve{ScriptOf("5120" + std::string(64, 'f'))};
    rows.push_back({"p2tr off the curve", off_curve, {}, Addr(off_curve)});
    FlatSigningProvider tree;
    // Expanding the descriptor also fills the provider with the taproot tree, which inference
    // needs to get from the output key back to the internal key and leaf.
    const CScript pk_leaf{Expanded("tr(" + XC + ",pk(" + XA + "))", tree)};
    // Expansion records each key as its own origin; only the tree is wanted here.
    tree.origins.clear();
    rows.push_back({"tapscript pk leaf", pk_leaf, tree, "tr(" + XC + ",pk(" + XA + "))"});
    FlatSigningProvider multi_tree;
    const CScript multi_a{Expanded("tr(" + XC + ",multi_a(1," + XB + "," + XA + "))", multi_tree)};
    multi_tree.origins.clear();
    rows.push_back({"tapscript multi_a leaf", multi_a, multi_tree, "tr(" + XC + ",multi_a(1," + XB + "," + XA + "))"});
    TaprootBuilder other_version;
    // The leaf script is a plain key check (push of 32 bytes, x, CHECKSIG), but its leaf version
    // is 0xc2 where tapscript uses 0xc0. The tree therefore has no descriptor form even though it
    // is known. The output key exists only after FinishWithInternalKey.
    other_version.AddLeaf(0, ParseHex("20" + XA + "ac"), 0xc2).FinishWithInternalKey(XOnlyPubKey{ParseHex(XC)});
    const XOnlyPubKey other_output{other_version.GetOutputKey()};
    FlatSigningProvider other_tree;
    other_tree.taproot_trees.emplace(other_output, other_version);
    const std::string other_x{HexEncode(std::span<const unsigned char>{other_output.begin(), 32})};
    rows.push_back({"leaf of version c2", ScriptOf("5120" + other_x), other_tree, "rawtr(" + other_x + ")"});
    FlatSigningProvider odd_origin;
    const CPubKey odd_key{ParseHex("03" + XA)};
    odd_origin.origins[odd_key.GetID()] = {odd_key, origin};
    // The script carries only x, so the origin stored under the 0x03 form of the key has to be
    // found through that x.
    rows.push_back({"x-only origin under 03", ScriptOf("5120" + XA), odd_origin, "rawtr([d34db33f/44h/1]" + XA + ")"});
    FlatSigningProvider ms_known;
    const CScript ms_wsh{Expanded("wsh(and_v(v:pk(" + A + "),pk(" + B + ")))", ms_known)};
    FlatSigningProvider ms_scripts_only;
    // Only the scripts are passed on. Both pk() fragments carry their full keys in the witness
    // script, so no public key lookup is needed.
    ms_scripts_only.scripts = ms_known.scripts;
    rows.push_back({"p2wsh miniscript", ms_wsh, ms_scripts_only, "wsh(and_v(v:pk(" + A + "),pk(" + B + ")))"});
    FlatSigningProvider pkh_unknown;
    const CScript pkh_wsh{Expanded("wsh(and_v(v:pk(" + A + "),pkh(" + B + ")))", pkh_unknown)};
    // The pkh() fragment leaves only the hash of B in the witness script. Without the public keys
    // that hash cannot be turned back into a key, so the output stays an address although its
    // witness script is known.
    pkh_unknown.pubkeys.clear();
    rows.push_back({"p2wsh miniscript, pk_h key unknown", pkh_wsh, pkh_unknown, Addr(pkh_wsh)});
    FlatSigningProvider uncompressed_ws;
    const CScript bare_u{ScriptOf("41" + U + "ac")};
    // CScriptID is the RIPEMD-160 of the script's SHA-256. The witness program is that SHA-256, so
    // hashing it once more with RIPEMD-160 leads to this same entry.
    uncompressed_ws.scripts.emplace(CScriptID{bare_u}, bare_u);
    const CScript wsh_u{GetScriptForDestination(WitnessV0ScriptHash{bare_u})};
    rows.push_back({"wsh(pk(uncompressed))", wsh_u, uncompressed_ws, Addr(wsh_u)});

    for (const Row& row : rows) {
        const auto desc{InferDescriptor(row.script, row.provider)};
        ASSERT_TRUE(desc) << row.name;
        EXPECT_EQ(Bare(*desc), row.expected) << row.name;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // Expansion gets an empty provider, so the descriptor itself must hold everything needed
        // to rebuild the script.
        ASSERT_TRUE(desc->Expand(0, FlatSigningProvider{}, scripts, out)) << row.name;
        ASSERT_EQ(scripts.size(), 1U) << row.name;
        EXPECT_EQ(scripts[0], row.script) << row.name;
        // Inferred keys all carry expression index 0, so the maximum stays 0 even for rows with
        // two keys, such as multi_a.
        EXPECT_EQ(desc->GetMaxKeyExpr(), 0U) << row.name;
    }

    // The leaf forms are the fixed classes, not miniscript.
    const auto leaf_of = [](const CScript& script, const SigningProvider& provider) -> const DescriptorImpl& {
        // Keeps the last inferred descriptor alive, because the lambda returns a reference into
        // it. Each call replaces it, so a reference or pointer from an earlier call must not be
        // used after the next one.
        static std::unique_ptr<Descriptor> keep;
        keep = InferDescriptor(script, provider);
        return *dynamic_cast<const DescriptorImpl&>(*keep).SubDescriptors().at(0);
    };
    // This pointer refers into the descriptor kept by leaf_of, so its checks have to come before
    // the second call below.
    const auto* pk = dynamic_cast<const PKDescriptor*>(&leaf_of(pk_leaf, tree));
    ASSERT_NE(pk, nullptr);
    EXPECT_TRUE(pk->IsXOnly());
    EXPECT_NE(dynamic_cast<const MultiADescriptor*>(&leaf_of(multi_a, multi_tree)), nullptr);
}

/** A compressed key whose header is valid but whose x belongs to no point of the curve. */
CPubKey OffCurveKey()
{
    // The loop has no bound of its own. It ends early because roughly half of all x values belong
    // to no point. The search order is fixed, so each call returns the same key.
    for (unsigned char fill = 1;; ++fill) {
        std::vector<unsigned char> bytes(33, fill);
        bytes[0] = 0x02;
        const CPubKey key{bytes};
        // IsFullyValid tests the curve equation. IsValid would not do, since it looks only at the
        // size the header announces.
        if (!key.IsFullyValid()) return key;
    }
}

/** Empty when text parses (with its checksum) into one descriptor that expands to script; the failure otherwise. */
std::string ParseBackError(const std::string& text, const CScript& script)
{
    std::string error;
    FlatSigningProvider keys;
    // The checksum is required here, so callers must pass the full text from ToString and not the
    // shortened one from Bare.
    const auto descs{ParseDescriptor(text, keys, error, /*require_checksum=*/true)};
    if (descs.size() != 1) return text + ": " + error;
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    // Expansion uses the keys collected while parsing. The count is tested before scripts[0] is
    // read.
    if (!descs[0]->Expand(0, keys, scripts, out) || scripts.size() != 1 || scripts[0] != script) return text + ": expands to another script";
    return "";
}

FlatSigningProvider Knowing(std::initializer_list<CPubKey> keys, std::initializer_list<CScript> scripts = {})
{
    FlatSigningProvider provider;
    for (const CPubKey& key : keys) provider.pubkeys.emplace(key.GetID(), key);
    for (const CScript& script : scripts) {
        provider.scripts.emplace(CScriptID{script}, script);
        // A witness script is looked up by the RIPEMD-160 of its SHA-256.
        const WitnessV0ScriptHash program{script};
        uint160 id;
        CRIPEMD160().Write(program.begin(), 32).Finalize(id.begin());
        provider.scripts.emplace(CScriptID{id}, script);
    }
    return provider;
}

TEST(DescriptorInference, KeysOffTheCurveAreNotInferredAsKeys)
{
    SelectChainParams(ChainType::MAIN);
    const CPubKey off{OffCurveKey()};
    const CPubKey a{FixedKey(1).GetPubKey()};
    const std::string OFF{Hex(off)}, A{Hex(a)};
    // One valid key sits beside the bad one: a single key off the curve must be enough to keep the
    // whole multisig from being inferred.
    const CScript multi{GetScriptForMultisig(1, {a, off})};
    const CScript wsh_multi{GetScriptForDestination(WitnessV0ScriptHash{multi})};
    const CScript sh_multi{GetScriptForDestination(ScriptHash{multi})};
    const CScript pkh{GetScriptForDestination(PKHash{off})};
    const CScript wpkh{GetScriptForDestination(WitnessV0KeyHash{off})};
    // A push of 33 bytes (0x21), A, CHECKSIGVERIFY, then a push of OFF and CHECKSIG. With two good
    // keys this would be and_v(v:pk(A),pk(OFF)).
    const CScript miniscript{ScriptOf("21" + A + "ad21" + OFF + "ac")};
    const CScript wsh_miniscript{GetScriptForDestination(WitnessV0ScriptHash{miniscript})};
    // The providers supply the key or inner script each row would need, so only the curve check
    // stands in the way of a more specific form. Scripts with an address fall back to addr(), the
    // others to raw().
    const struct {
        std::string name;
        CScript script;
        FlatSigningProvider provider;
        std::string expected;
    } rows[]{
        {"pk", ScriptOf("21" + OFF + "ac"), {}, "raw(21" + OFF + "ac)"},
        {"pkh, key known", pkh, Knowing({off}), Addr(pkh)},
        {"wpkh, key known", wpkh, Knowing({off}), Addr(wpkh)},
        {"bare multisig", multi, {}, "raw(" + HexEncode(std::span<const unsigned char>{multi.data(), multi.size()}) + ")"},
        {"p2wsh multisig", wsh_multi, Knowing({}, {multi}), Addr(wsh_multi)},
        {"p2sh multisig", sh_multi, Knowing({}, {multi}), Addr(sh_multi)},
        {"p2wsh miniscript", wsh_miniscript, Knowing({}, {miniscript}), Addr(wsh_miniscript)},
    };
    for (const auto& row : rows) {
        const auto desc{InferDescriptor(row.script, row.provider)};
        ASSERT_TRUE(desc) << row.name;
        EXPECT_EQ(Bare(*desc), row.expected) << row.name;
        // The fallback text must itself be a valid descriptor that leads back to the same script.
        EXPECT_EQ(ParseBackError(desc->ToString(), row.script), "") << row.name;
    }
    // Header and length are correct for a compressed key, so the refusal in these contexts comes
    // from the curve check alone.
    for (const ParseScriptContext ctx : CONTEXTS) EXPECT_FALSE(InferKeyExpression(off, ctx, FlatSigningProvider{}));
}

TEST(DescriptorInference, KeysOnTheCurveStillInferAsKeys)
{
    SelectChainParams(ChainType::MAIN);
    const CPubKey g{HexBytes("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};
    const CPubKey odd{HexBytes("03c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5")};
    const CPubKey uncompressed{FixedKey(2, /*compressed=*/false).GetPubKey()};
    // The keys cover both compressed headers and the uncompressed form. When key is g itself, the
    // multisig below holds the same key twice, and that duplicate must survive inference too.
    for (const CPubKey& key : {g, odd, FixedKey(3).GetPubKey(), uncompressed}) {
        const std::string K{Hex(key)};
        const bool compressed{key.IsCompressed()};
        const CScript multi{GetScriptForMultisig(1, {g, key})};
        struct Row {
            std::string name;
            CScript script;
            FlatSigningProvider provider;
            std::string expected;
        };
        std::vector<Row> rows{
            {"pk", GetScriptForRawPubKey(key), {}, "pk(" + K + ")"},
            {"pkh", GetScriptForDestination(PKHash{key}), Knowing({key}), "pkh(" + K + ")"},
            {"multi", multi, {}, "multi(1," + Hex(g) + "," + K + ")"},
            {"sh(multi)", GetScriptForDestination(ScriptHash{multi}), Knowing({}, {multi}), "sh(multi(1," + Hex(g) + "," + K + "))"},
        };
        // Witness scripts take compressed keys only.
        if (compressed) {
            rows.push_back({"wpkh", GetScriptForDestination(WitnessV0KeyHash{key}), Knowing({key}), "wpkh(" + K + ")"});
            rows.push_back({"wsh(multi)", GetScriptForDestination(WitnessV0ScriptHash{multi}), Knowing({}, {multi}),
                            "wsh(multi(1," + Hex(g) + "," + K + "))"});
        }
        for (const Row& row : rows) {
            const auto desc{InferDescriptor(row.script, row.provider)};
            ASSERT_TRUE(desc) << row.name << " " << K;
            EXPECT_EQ(Bare(*desc), row.expected) << row.name;
            EXPECT_EQ(ParseBackError(desc->ToString(), row.script), "") << row.name;
        }
    }
}

/** Output scripts of the fixed forms over keys drawn from a pool that mixes good and bad keys. */
class RandomScripts
{
public:
    RandomScripts()
    {
        // Compressed keys land at even positions and uncompressed ones at odd positions, so
        // keys[1] used below is uncompressed. With the three bad keys the pool holds nine.
        for (unsigned char fill = 1; fill <= 3; ++fill) {
            keys.push_back(FixedKey(fill).GetPubKey());
            keys.push_back(FixedKey(fill, /*compressed=*/false).GetPubKey());
        }
        keys.push_back(OffCurveKey());
        std::vector<unsigned char> bytes(65, 0x11);
        bytes[0] = 0x04;
        keys.emplace_back(bytes); // off the curve, uncompressed
        bytes = std::vector<unsigned char>(keys[1].begin(), keys[1].end());
        // Byte 64 is the last byte of y, so its low bit is the parity: an even y gives header
        // 0x06, an odd one 0x07. The header thus agrees with the point.
        bytes[0] = 0x06 | (bytes[64] & 1);
        keys.emplace_back(bytes); // hybrid
    }

    /** A script and a provider that knows each of its keys and inner scripts by chance. */
    std::pair<CScript, FlatSigningProvider> Make()
    {
        FlatSigningProvider provider;
        // Drawn before the case is chosen, so the provider may hold keys of an inner script that
        // the last two cases then discard.
        const CScript inner{Inner(provider)};
        switch (rng.Below(6)) {
        case 0: return {inner, provider};
        // Braced initializers are evaluated left to right, so Wrapped has added the inner script
        // to the provider before the pair takes its copy.
        case 1: return {Wrapped(GetScriptForDestination(ScriptHash{inner}), inner, provider), provider};
        case 2: return {Wrapped(GetScriptForDestination(WitnessV0ScriptHash{inner}), inner, provider), provider};
        case 3: {
            // The two wrappings draw separately, so the provider may know both scripts, only the
            // outer or inner one, or neither. With a chance of 3 in 4 each, both are known 9 times
            // in 16.
            const CScript wsh{Wrapped(GetScriptForDestination(WitnessV0ScriptHash{inner}), inner, provider)};
            return {Wrapped(GetScriptForDestination(ScriptHash{wsh}), wsh, provider), provider};
        }
        case 4: {
            std::vector<unsigned char> x(32);
            rng.FillBytes(x);
            if (rng.Below(2) == 0) {
                const CPubKey& key{Key(provider)};
                // Skips the header byte and takes the 32 bytes of x, which sit at the same place
                // in compressed and uncompressed keys. The pool's bad keys can be drawn here too.
                x.assign(key.begin() + 1, key.begin() + 33);
            }
            return {GetScriptForDestination(WitnessV1Taproot{XOnlyPubKey{x}}), provider};
        }
        default: {
            // Not empty: the empty script infers to raw(), a text the parser refuses (still open).
            std::vector<unsigned char> bytes(1 + rng.Below(39));
            rng.FillBytes(bytes);
            return {CScript(bytes.data(), bytes.data() + bytes.size()), provider};
        }
        }
    }

private:
    const CPubKey& Key(FlatSigningProvider& provider)
    {
        // The reference stays valid because the pool is not changed after construction.
        const CPubKey& key{keys[rng.Below(keys.size())]};
        // Each draw records the key half of the time. A key drawn twice gets a second chance, and
        // emplace leaves an existing entry alone.
        if (rng.Below(2) == 0) provider.pubkeys.emplace(key.GetID(), key);
        return key;
    }

    CScript Wrapped(const CScript& outer, const CScript& inner, FlatSigningProvider& provider)
    {
        // In three of four cases the provider learns the inner script; otherwise the output has to
        // be inferred from its hash alone.
        if (rng.Below(4) != 0) provider.Merge(Knowing({}, {inner}));
        return outer;
    }

    CScript Inner(FlatSigningProvider& provider)
    {
        switch (rng.Below(5)) {
        case 0: return GetScriptForRawPubKey(Key(provider));
        case 1: return GetScriptForDestination(PKHash{Key(provider)});
        case 2: return GetScriptForDestination(WitnessV0KeyHash{Key(provider)});
        case 3: {
            // and_v(v:pk(A),pk(B)) as a witness script.
            const CPubKey& a{Key(provider)};
            // A and B are drawn independently and may be the same key, so scripts with a repeated
            // key also occur.
            const CPubKey& b{Key(provider)};
            return CScript{} << std::vector<unsigned char>(a.begin(), a.end()) << OP_CHECKSIGVERIFY << std::vector<unsigned char>(b.begin(), b.end())
                            << OP_CHECKSIG;
        }
        default: {
            std::vector<CPubKey> multi(1 + rng.Below(3));
            for (CPubKey& key : multi) key = Key(provider);
            // Below(n) yields 0 to n - 1, so the threshold lies between 1 and the number of keys,
            // which is itself 1 to 3.
            return GetScriptForMultisig(1 + rng.Below(multi.size()), multi);
        }
        }
    }

    // The fixed seed makes each run draw the same sequence, so a round number in a failure message
    // can be reproduced.
    FastRandomContext rng{uint256{std::vector<unsigned char>(32, 0x1d)}};
    std::vector<CPubKey> keys;
};

TEST(DescriptorInference, EveryRandomInferenceParsesBack)
{
    SelectChainParams(ChainType::MAIN);
    // One generator serves all rounds, so the script of a given round depends on the draws made
    // before it.
    RandomScripts random;
    int failures{0};
    std::string first_error;
    for (int round = 0; round < 10'000; ++round) {
        const auto [script, provider] = random.Make();
        const std::string error{ParseBackError(InferDescriptor(script, provider)->ToString(), script)};
        if (error.empty()) continue;
        // Counts each failure but keeps only the first message, so a broad breakage does not flood
        // the output.
        if (failures++ == 0) first_error = "round " + std::to_string(round) + ": " + error;
    }
    EXPECT_EQ(failures, 0) << first_error;
}

} // namespace
