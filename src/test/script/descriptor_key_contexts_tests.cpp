// The miniscript key contexts of descriptors: key text by text kind, key order and duplicates,
// and keys recognised in scripts.
#include <script/descriptor_key_contexts.h>
#include <script/descriptor_key_parser.h>

#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <hash.h>
#include <script/keyorigin.h>
#include <test/data/kep32_texts.h>
#include <test/script/descriptor_test_util.h>
#include <test/script/miniscript_text_test_util.h>
#include <test/script/signing_test_util.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using TextKind = DescriptorImpl::TextKind;

/** The key expressions of the texts, indexed in order; private keys enter out. */
std::vector<std::unique_ptr<PubkeyProvider>> ParseKeys(const std::vector<std::string>& texts, FlatSigningProvider& out)
{
    std::vector<std::unique_ptr<PubkeyProvider>> keys;
    // ParseKeyExpression advances the index it is handed, so three plain texts get the indexes 0,
    // 1 and 2.
    uint32_t index{0};
    for (const std::string& text : texts) {
        std::string error;
        // P2WSH is the context for each text here, so an uncompressed key would be refused.
        auto parsed{ParseKeyExpression(index, text, ParseScriptContext::P2WSH, out, error)};
        EXPECT_EQ(parsed.size(), 1U) << text << ": " << error;
        // A text that fails to parse records a test failure but leaves no slot, which would shift
        // the positions of the later keys. Callers therefore check the size before they index into
        // the list. For a multipath text this would keep just the first alternative.
        if (!parsed.empty()) keys.push_back(std::move(parsed.front()));
    }
    return keys;
}

TEST(StringMakerText, EachKindWritesItsKeyText)
{
    // The chain must be selected before any secret or extended key is encoded or parsed, because
    // their text prefixes depend on it.
    SelectChainParams(ChainType::MAIN);
    const CKey secret{FixedKey(4)};
    const std::string pub_hex{HexEncode(secret.GetPubKey())};
    const std::string other_hex{HexEncode(FixedKey(5).GetPubKey())};
    const std::string hardened_prv{std::string{KEP32_TEXTS[0].ext_prv} + "/0h/*"};
    FlatSigningProvider text_keys;
    // Key 0 is public with an origin, key 1 is a single private key, and key 2 is an extended
    // private key with a hardened step. The secrets of keys 1 and 2 land in text_keys, which later
    // plays the provider that knows them.
    const auto keys{ParseKeys({"[d34db33f/44h]" + other_hex, EncodeSecret(secret), hardened_prv}, text_keys)};
    ASSERT_EQ(keys.size(), 3U);
    const FlatSigningProvider empty;

    bool has_priv{false};
    // Asking for private text from a provider without the secret is no error: the key falls back
    // to its public form and the flag stays false.
    const StringMaker public_only{&empty, keys, TextKind::PRIVATE, nullptr};
    EXPECT_EQ(public_only.KeyToText(1, has_priv), pub_hex);
    EXPECT_FALSE(has_priv);
    const StringMaker with_keys{&text_keys, keys, TextKind::PRIVATE, nullptr};
    // Key 0 was given as a public key, so even the provider filled by the parse has no secret for
    // it, and its public text comes back.
    EXPECT_EQ(with_keys.KeyToText(0, has_priv), "[d34db33f/44h]" + other_hex);
    EXPECT_FALSE(has_priv);
    EXPECT_EQ(with_keys.KeyToText(1, has_priv), EncodeSecret(secret));
    EXPECT_TRUE(has_priv);
    // Only ever set: a later key without a private key leaves it set.
    EXPECT_EQ(with_keys.KeyToText(0, has_priv), "[d34db33f/44h]" + other_hex);
    EXPECT_TRUE(has_priv);

    // Normalizing key 2 means deriving past the /0h step, which takes the private key. The empty
    // provider yields no text at all, while text_keys makes the same call succeed.
    EXPECT_EQ(StringMaker(&empty, keys, TextKind::NORMALIZED, nullptr).KeyToText(2, has_priv), std::nullopt);
    EXPECT_TRUE(StringMaker(&text_keys, keys, TextKind::NORMALIZED, nullptr).KeyToText(2, has_priv).has_value());
    // The same key 0 written in two kinds: COMPAT turns the marker of 44h into an apostrophe,
    // PUBLIC keeps the h. Neither needs a provider here, hence the null pointer.
    EXPECT_EQ(StringMaker(nullptr, keys, TextKind::COMPAT, nullptr).KeyToText(0, has_priv), "[d34db33f/44']" + other_hex);
    EXPECT_EQ(StringMaker(nullptr, keys, TextKind::PUBLIC, nullptr).KeyToText(0, has_priv), "[d34db33f/44h]" + other_hex);
    // The list holds keys 0 to 2, so index 3 is the first one past the end and must throw rather
    // than read beyond the list.
    EXPECT_THROW(StringMaker(nullptr, keys, TextKind::PUBLIC, nullptr).KeyToText(3, has_priv), std::out_of_range);
}

} // namespace

namespace {

using miniscript::MiniscriptContext;
using namespace miniscript_text_test;
constexpr MiniscriptContext WSH{MiniscriptContext::P2WSH};
constexpr MiniscriptContext TAP{MiniscriptContext::TAPSCRIPT};

/** The first alternative of every key the parse read, in order: the descriptor's key list. */
std::vector<std::unique_ptr<PubkeyProvider>> FirstAlternatives(const ParsedText& parsed)
{
    std::vector<std::unique_ptr<PubkeyProvider>> keys;
    // The keys are cloned because the parser keeps owning its own, and the list must hold
    // providers of its own. An entry without alternatives would throw in at(0).
    for (const auto& entry : parsed.parser.m_keys) keys.push_back(entry.at(0)->Clone());
    return keys;
}

// Printing a tree asks the StringMaker for the text of each key index in a node, so the behaviour
// of single keys carries over to whole expressions, including the private key flag and the case
// without text.
TEST(StringMakerText, TreesPrintInEachKind)
{
    SelectChainParams(ChainType::MAIN);
    const CKey secret{FixedKey(4)};
    const std::string other_hex{HexEncode(FixedKey(5).GetPubKey())};
    const std::string hardened_prv{std::string{KEP32_TEXTS[0].ext_prv} + "/0h/*"};
    const std::string hardened_pub{std::string{KEP32_TEXTS[0].ext_pub} + "/0h/*"};
    const ParsedText parsed{"and_v(v:pk(" + EncodeSecret(secret) + "),pk([d34db33f/44h]" + other_hex + "))", WSH};
    ASSERT_TRUE(parsed.node);
    // The position in this list is the index the nodes refer to: 0 is the private key inside v:pk,
    // 1 is the key with the origin.
    const auto keys{FirstAlternatives(parsed)};
    const std::string pub_hex{HexEncode(secret.GetPubKey())};
    const FlatSigningProvider empty;

    bool has_priv{false};
    EXPECT_EQ(parsed.node->ToString(StringMaker{&empty, keys, TextKind::PRIVATE, nullptr}, has_priv),
              "and_v(v:pk(" + pub_hex + "),pk([d34db33f/44h]" + other_hex + "))");
    EXPECT_FALSE(has_priv);
    // One private key in the tree is enough to set the flag, although the second key is written in
    // its public form.
    EXPECT_EQ(parsed.node->ToString(StringMaker{&parsed.out, keys, TextKind::PRIVATE, nullptr}, has_priv),
              "and_v(v:pk(" + EncodeSecret(secret) + "),pk([d34db33f/44h]" + other_hex + "))");
    EXPECT_TRUE(has_priv);
    // Printing sets the flag but does not clear it, so it is reset here; otherwise the check after
    // the COMPAT text would see the value left by the PRIVATE one.
    has_priv = false;
    EXPECT_EQ(parsed.node->ToString(StringMaker{nullptr, keys, TextKind::COMPAT, nullptr}, has_priv),
              "and_v(v:pk(" + pub_hex + "),pk([d34db33f/44']" + other_hex + "))");
    EXPECT_FALSE(has_priv);

    // One key that cannot be normalized leaves the whole tree without text.
    const ParsedText hardened{"and_v(v:pk(" + hardened_prv + "),pk(" + other_hex + "))", WSH};
    ASSERT_TRUE(hardened.node);
    const auto hardened_keys{FirstAlternatives(hardened)};
    // The second key is plain hex and would have a text; the missing private key of the first
    // alone makes the result empty.
    EXPECT_EQ(hardened.node->ToString(StringMaker{&empty, hardened_keys, TextKind::NORMALIZED, nullptr}, has_priv), std::nullopt);
    const auto normalized{hardened.node->ToString(StringMaker{&hardened.out, hardened_keys, TextKind::NORMALIZED, nullptr}, has_priv)};
    ASSERT_TRUE(normalized);
    // Main chain extended public keys start with "xpub", so finding it shows that the private text
    // was replaced by a public one. The derived key itself is not compared.
    EXPECT_NE(normalized->find("xpub"), std::string::npos);
    // PUBLIC writes the path as it was given and derives nothing, so the provider that failed for
    // NORMALIZED is enough here.
    EXPECT_EQ(hardened.node->ToString(StringMaker{&empty, hardened_keys, TextKind::PUBLIC, nullptr}, has_priv),
              "and_v(v:pk(" + hardened_pub + "),pk(" + other_hex + "))");
    // The flag is still false after the NORMALIZED print that had the private key at hand: using a
    // secret to derive is not the same as writing it.
    EXPECT_FALSE(has_priv);
}

/** Whether the parsed tree's root is clear of duplicate keys. */
bool NoDuplicates(const std::string& text, MiniscriptContext ctx = WSH)
{
    const ParsedText parsed{text, ctx};
    // This check lives in the helper because a failed parse also returns false. Without it, a
    // caller expecting duplicates would pass on a text that did not parse.
    EXPECT_TRUE(parsed.node) << text << ": " << parsed.parser.m_key_error;
    return parsed.node && parsed.node->NoDuplicateKeys();
}

TEST(KeyParserKeys, DuplicatesAreKeysWithOnePositionZeroKey)
{
    SelectChainParams(ChainType::MAIN);
    const std::string a{KeyText(1, WSH)};
    const std::string b{KeyText(2, WSH)};
    const std::string xpub{KEP32_TEXTS[0].ext_pub};
    // An extended key without a path stands for its own public key, so this hex names the same key
    // as the xpub text and must count as its duplicate.
    const std::string xpub_hex{HexEncode(DecodeExtPubKey(xpub).pubkey)};
    EXPECT_FALSE(NoDuplicates("and_v(v:pk(" + a + "),pk(" + a + "))"));
    EXPECT_TRUE(NoDuplicates("and_v(v:pk(" + a + "),pk(" + b + "))"));
    EXPECT_FALSE(NoDuplicates("and_v(v:pk(" + xpub + "),pkh(" + xpub_hex + "))"));
    EXPECT_TRUE(NoDuplicates("and_v(v:pk(" + xpub + "/0/*),pk(" + xpub + "/1/*))"));
    EXPECT_FALSE(NoDuplicates("and_v(v:pk(" + xpub + "/0/*),pk(" + xpub + "/0/*))"));
    EXPECT_FALSE(NoDuplicates("multi_a(1," + KeyText(1, TAP) + "," + KeyText(1, TAP) + ")", TAP));

    // An absent key (a hardened step without its private key) orders first.
    const ParsedText parsed{"and_v(v:pk(" + xpub + "/0h/*),pk(" + a + "))", WSH};
    ASSERT_TRUE(parsed.node);
    // KeyCompare is a strict "orders before": true one way, false the other way, and false for a
    // key against itself. Sorting and duplicate detection both depend on that.
    EXPECT_TRUE(parsed.parser.KeyCompare(0, 1));
    EXPECT_FALSE(parsed.parser.KeyCompare(1, 0));
    EXPECT_FALSE(parsed.parser.KeyCompare(1, 1));
    EXPECT_EQ(parsed.parser.KeyToText(1), a);
    EXPECT_THROW(parsed.parser.KeyToText(2), std::out_of_range);
    EXPECT_THROW(parsed.parser.KeyCompare(0, 2), std::out_of_range);
}

TEST(KeyParserKeys, HardenedKeysCompareByTheirPrivateKeysOrTheirText)
{
    SelectChainParams(ChainType::MAIN);
    const std::string prv1{Kep32Text("1:m").ext_prv};
    const std::string prv2{Kep32Text("2:m").ext_prv};
    const std::string pub1{Kep32Text("1:m").ext_pub};
    const std::string pub2{Kep32Text("2:m").ext_pub};
    // Both keys get a hardened step, so neither can be derived from an extended public key alone.
    const auto pair = [](const std::string& x, const std::string& y) { return "and_v(v:pk(" + x + "/0h/*),pk(" + y + "/0h/*))"; };
    EXPECT_TRUE(NoDuplicates(pair(prv1, prv2)));
    EXPECT_FALSE(NoDuplicates(pair(prv1, prv1)));
    // Neither key can be derived here, so both are absent. They must still count as different,
    // which is why their texts decide.
    EXPECT_TRUE(NoDuplicates(pair(pub1, pub2)));
    // Derived with the text's own private key: the public form of the same key is the same key.
    EXPECT_FALSE(NoDuplicates(pair(prv1, pub1)));

    // Comparing derives into a scratch output: the parse returns only the text's private keys.
    const ParsedText parsed{pair(prv1, prv2), WSH};
    EXPECT_EQ(parsed.out.keys.size(), 2U);
    EXPECT_TRUE(parsed.out.pubkeys.empty());
    EXPECT_TRUE(parsed.out.origins.empty());
}

TEST(KeyParserKeys, EveryMultipathAlternativeIsCheckedForDuplicates)
{
    SelectChainParams(ChainType::MAIN);
    const std::string xpub{KEP32_TEXTS[0].ext_pub};
    const auto pair = [&](const std::string& x, const std::string& y) { return "and_v(v:pk(" + xpub + x + "),pk(" + xpub + y + "))"; };
    EXPECT_FALSE(NoDuplicates(pair("/<0;1>/*", "/<2;1>/*")));
    EXPECT_FALSE(NoDuplicates(pair("/<0;1>/*", "/<0;2>/*")));
    EXPECT_FALSE(NoDuplicates(pair("/1/*", "/<0;1>/*")));
    EXPECT_TRUE(NoDuplicates(pair("/<0;1>/*", "/<2;3>/*")));
    EXPECT_TRUE(NoDuplicates(pair("/0/*", "/<1;2>/*")));
    // Unaligned counts: only the first alternative is compared (the descriptor parser refuses them).
    EXPECT_TRUE(NoDuplicates(pair("/<0;1>/*", "/<2;3;1>/*")));
}

struct DecodeCase {
    const char* what;
    std::string script;
    MiniscriptContext ctx;
    bool decodes;
};

TEST(KeyParserKeys, DecodingRefusesWhatIsNoMiniscriptOrHasUnknownKeys)
{
    SelectChainParams(ChainType::MAIN);
    // The two hex digits in front are the push opcode, which is the length in bytes: 0x21 is 33
    // for a compressed key, 0x20 is 32 for an x-only key, 0x41 is 65 for an uncompressed key.
    const std::string a{"21" + KeyText(1, WSH)};
    const std::string b{"21" + KeyText(2, WSH)};
    const std::string xa{"20" + KeyText(1, TAP)};
    const std::string uncompressed{"41" + HexEncode(FixedKey(1, /*compressed=*/false).GetPubKey())};
    // Builds the script DUP HASH160 <20 bytes> EQUALVERIFY CHECKSIG. It holds just the hash, so
    // the decoder has to ask the provider for the key.
    const auto key_hash = [](unsigned char fill) {
        const CKeyID id{FixedKey(fill).GetPubKey().GetID()};
        return "76a914" + HexEncode(std::span<const unsigned char>{id.begin(), id.size()}) + "88ac";
    };
    const auto repeat = [](const std::string& s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // The cases sit in pairs around a boundary. Script numbers are little endian with a sign bit:
    // 2147483647 is ffffff7f and fits four bytes, while 2147483648 needs a fifth zero byte to stay
    // positive. In multi, 0114 pushes 20 and 0115 pushes 21.
    const std::vector<DecodeCase> cases{
        {"VERIFY form", a + "ad" + b + "ac", WSH, true},
        {"CHECKSIG OP_VERIFY", a + "ac69" + b + "ac", WSH, false},
        {"minimal push of 5", "55b2", WSH, true},
        {"push 4c 01 05", "4c0105b2", WSH, false},
        {"older(0)", "00b2", WSH, false},
        {"older(2147483647)", "04ffffff7fb2", WSH, true},
        {"older(2147483648)", "050000008000b2", WSH, false},
        {"thresh k = 0", a + "ac0087", WSH, false},
        {"multi with 20 keys", "51" + repeat(a, 20) + "0114ae", WSH, true},
        {"multi with 21 keys", "51" + repeat(a, 21) + "0115ae", WSH, false},
        {"multi in tapscript", "51" + xa + "51ae", TAP, false},
        {"multi_a in P2WSH", a + "ac519c", WSH, false},
        {"33-byte pk_k in tapscript", a + "ac", TAP, false},
        {"32-byte pk_k in P2WSH", xa + "ac", WSH, false},
        {"65-byte pk_k in P2WSH", uncompressed + "ac", WSH, false},
        {"pk_h of a known key", key_hash(1), WSH, true},
        {"pk_h of an unknown key", key_hash(4), WSH, false},
        {"pk_h of a known key in tapscript", "76a914" + HexEncode(Hash160(ParseHex(KeyText(1, TAP)))) + "88ac", TAP, true},
    };
    // Keys 1 to 3 are known, so key_hash(1) can be resolved and key_hash(4) cannot.
    const FlatSigningProvider provider{ProviderKnowing({1, 2, 3})};
    for (const DecodeCase& c : cases) {
        const DecodedScript decoded{HexScript(c.script), c.ctx, provider};
        EXPECT_EQ(decoded.node.has_value(), c.decodes) << c.what;
    }

    // A 3,600-byte P2WSH script decodes; one more byte is refused before it is read.
    const std::string body{repeat(a + "ad", 101) + repeat("5169", 15) + a + "ac"};
    const CScript limit{HexScript(body)};
    ASSERT_EQ(limit.size(), 3600U);
    EXPECT_TRUE(DecodedScript(limit, WSH, provider).node);
    const CScript over{HexScript("51b169" + body.substr(4))};
    ASSERT_EQ(over.size(), 3601U);
    EXPECT_FALSE(DecodedScript(over, WSH, provider).node);
}

TEST(KeyParserKeys, DecodedKeysAreFixedKeysInScriptOrder)
{
    SelectChainParams(ChainType::MAIN);
    // 999 distinct x coordinates: decoding does not test that they are points.
    std::string script;
    std::vector<std::string> xs;
    for (int i = 0; i < 999; ++i) {
        std::string x(60, 'a');
        // Thirty fixed bytes and the two-byte index make 32 bytes; i = 998 ends in 03e6. Both
        // bytes are needed since the count exceeds 256.
        x += HexEncode(std::vector<unsigned char>{static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)});
        xs.push_back(x);
        // In multi_a the first key is followed by CHECKSIG (ac) and each later one by CHECKSIGADD
        // (ba).
        script += "20" + x + (i == 0 ? "ac" : "ba");
    }
    // Pushes the two bytes e7 03, little endian for 0x03e7 = 999, and compares with NUMEQUAL: the
    // threshold equals the number of keys.
    script += "02e7039c";
    const FlatSigningProvider no_keys;
    const DecodedScript decoded{HexScript(script), TAP, no_keys};
    ASSERT_TRUE(decoded.node);
    ASSERT_EQ(decoded.parser.m_keys.size(), 999U);
    // The node lists its keys in script order (the decoder meets them last first).
    for (uint32_t i = 0; i < 999; ++i) {
        EXPECT_EQ(decoded.parser.KeyToText(decoded.node->keys[i]), xs[i]);
        EXPECT_EQ(decoded.parser.m_keys[i].at(0)->m_expr_index, 0U);
    }
    // Decoded keys take no expression index: all of them carry 0 and the counter does not move,
    // unlike keys parsed from text.
    EXPECT_EQ(decoded.key_counter, 0U);

    // A key whose origin the provider knows is wrapped with it.
    FlatSigningProvider provider{ProviderKnowing({1, 2})};
    const CPubKey known{FixedKey(2).GetPubKey()};
    // Setting the top bit marks a step as hardened, so 44 | 0x80000000 prints as 44h while the
    // plain 1 prints as 1. Only key 2 gets an origin, so key 1 must come out bare.
    provider.origins.emplace(known.GetID(), std::make_pair(known, KeyOrigin{{0xd3, 0x4d, 0xb3, 0x3f}, {44 | 0x80000000U, 1}}));
    const DecodedScript with_origin{HexScript("21" + KeyText(1, WSH) + "ad21" + KeyText(2, WSH) + "ac"), WSH, provider};
    ASSERT_TRUE(with_origin.node);
    EXPECT_EQ(with_origin.Text(), "and_v(v:pk(" + KeyText(1, WSH) + "),pk([d34db33f/44h/1]" + KeyText(2, WSH) + "))");
    EXPECT_TRUE(with_origin.node->NoDuplicateKeys());
}

} // namespace
