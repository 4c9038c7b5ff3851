// Every miniscript fragment and wrapper through text, type, script and back: the expected scripts
// are written out by hand from the fragment encodings, the types from the type rules.
#include <script/miniscript_parser.h>

#include <chainparams.h>
#include <test/script/miniscript_text_test_util.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace miniscript_text_test;
using miniscript::Fragment;
using miniscript::Type;
using miniscript::operator""_mst;

constexpr MiniscriptContext WSH{MiniscriptContext::P2WSH};
constexpr MiniscriptContext TAP{MiniscriptContext::TAPSCRIPT};
const std::string H32{"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};
const std::string H20{"0123456789abcdef0123456789abcdef01234567"};

// Limits a case to one context when the fragment or its type exists in just one of them; the loop
// in the test skips the other.
enum class Where { BOTH, WSH_ONLY, TAP_ONLY };

struct FragmentCase {
    const char* text;
    /** Hex with <A>, <B>, <C> for key pushes, <hF> for the hash of key 1, <H32> and <H20>. */
    const char* script;
    // Compared after masking both contexts' types down to the type letters, so one value must hold
    // in P2WSH and in tapscript unless the case is bound to one.
    Type letters;
    /** The printed form when it differs from the text. */
    const char* printed{nullptr};
    Where where{Where::BOTH};
};

std::string ExpandScript(const std::string& pattern, MiniscriptContext ctx)
{
    // The push opcode equals the key length: 0x21 for a 33-byte compressed key in P2WSH, 0x20 for
    // a 32-byte x-only key in tapscript. The key hash below is taken over those same
    // context-dependent bytes, so it differs between the contexts too.
    const std::string push{miniscript::IsTapscript(ctx) ? "20" : "21"};
    const uint160 key_hash{Hash160(ParseHex(KeyText(1, ctx)))};
    const std::vector<std::pair<std::string, std::string>> names{
        {"<A>", push + KeyText(1, ctx)},
        {"<B>", push + KeyText(2, ctx)},
        {"<C>", push + KeyText(3, ctx)},
        {"<hF>", HexEncode(std::span<const unsigned char>{key_hash.begin(), key_hash.size()})},
        {"<H32>", H32},
        {"<H20>", H20},
    };
    std::string out{pattern};
    for (const auto& [name, value] : names) {
        // The search restarts from the front after each replacement. It ends because a value is
        // plain hex and can never contain a placeholder again.
        for (size_t at = out.find(name); at != std::string::npos; at = out.find(name)) out.replace(at, name.size(), value);
    }
    return out;
}

TEST(MiniscriptFragments, EveryFragmentEncodesTypesAndDecodesBack)
{
    SelectChainParams(ChainType::MAIN);
    // Numbers are minimal little-endian script numbers: 144 is 0x90, whose top bit would read as a
    // sign, so it is pushed as 02 90 00. 500000000 is 0x1dcd6500 and becomes 04 00 65 cd 1d. Under
    // v: a trailing ac turns into ad, while after a lock 69 is appended.
    const std::vector<FragmentCase> cases{
        {"0", "00", "Bzudems"_mst},
        {"1", "51", "Bzufm"_mst},
        {"pk(A)", "<A>ac", "Bonduems"_mst},
        {"c:pk_k(A)", "<A>ac", "Bonduems"_mst, "pk(A)"},
        {"pkh(F)", "76a914<hF>88ac", "Bnduems"_mst},
        {"c:pk_h(F)", "76a914<hF>88ac", "Bnduems"_mst, "pkh(F)"},
        {"older(144)", "029000b2", "Bzfm"_mst},
        {"after(500000000)", "040065cd1db1", "Bzfm"_mst},
        {"sha256(<H32>)", "82012088a820<H32>87", "Bonudm"_mst},
        {"hash256(<H32>)", "82012088aa20<H32>87", "Bonudm"_mst},
        {"ripemd160(<H20>)", "82012088a614<H20>87", "Bonudm"_mst},
        {"hash160(<H20>)", "82012088a914<H20>87", "Bonudm"_mst},
        {"and_v(v:pk(A),pk(B))", "<A>ad<B>ac", "Bnufms"_mst},
        {"and_v(v:older(144),pk(A))", "029000b269<A>ac", "Bonums"_mst},
        {"and_b(pk(A),s:pk(B))", "<A>ac7c<B>ac9a", "Bnudems"_mst},
        {"and_b(pk(A),a:pk(B))", "<A>ac6b<B>ac6c9a", "Bnudems"_mst},
        {"or_b(pk(A),s:pk(B))", "<A>ac7c<B>ac9b", "Bduems"_mst},
        {"t:or_c(pk(A),v:pk(B))", "<A>ac64<B>ad6851", "Bufms"_mst},
        {"or_d(pk(A),pk(B))", "<A>ac7364<B>ac68", "Bduems"_mst},
        {"or_i(pk(A),pk(B))", "63<A>ac67<B>ac68", "Bdums"_mst},
        {"andor(pk(A),pk(B),pk(C))", "<A>ac64<C>ac67<B>ac68", "Bduems"_mst},
        {"and_n(pk(A),pk(B))", "<A>ac640067<B>ac68", "Bduems"_mst},
        {"thresh(2,pk(A),s:pk(B),s:pk(C))", "<A>ac7c<B>ac937c<C>ac935287", "Bduems"_mst},
        {"multi(2,A,B,C)", "52<A><B><C>53ae", "Bnudems"_mst, nullptr, Where::WSH_ONLY},
        {"multi_a(2,A,B,C)", "<A>ac<B>ba<C>ba529c", "Budems"_mst, nullptr, Where::TAP_ONLY},
        // d: is u only in tapscript, where its argument must be exactly 1.
        {"dv:older(144)", "7663029000b26968", "Bondem"_mst, nullptr, Where::WSH_ONLY},
        {"dv:older(144)", "7663029000b26968", "Bonduem"_mst, nullptr, Where::TAP_ONLY},
        {"j:pk(A)", "829263<A>ac68", "Bondums"_mst},
        {"n:pk(A)", "<A>ac92", "Bonduems"_mst},
        {"tv:pk(A)", "<A>ad51", "Bonufms"_mst},
        {"l:pk(A)", "630067<A>ac68", "Bdums"_mst},
        {"u:pk(A)", "63<A>ac670068", "Bdums"_mst},
    };
    // Type bits outside these letters are not held against the table. They are still checked
    // further down, where the decoded node's full type must equal the parsed one's.
    const Type letters_mask{"BVKWzondufesm"_mst};
    // A pkh script holds just the hash of its key, so printing the key again after decoding needs
    // a provider that can map the hash back.
    const FlatSigningProvider provider{ProviderKnowing({1, 2, 3})};
    for (const FragmentCase& c : cases) {
        for (const MiniscriptContext ctx : {WSH, TAP}) {
            if ((c.where == Where::WSH_ONLY && ctx == TAP) || (c.where == Where::TAP_ONLY && ctx == WSH)) continue;
            // The key letters are filled first, then ExpandScript replaces the hash placeholders
            // that the text shares with the script patterns.
            const std::string text{ExpandScript(WithKeys(c.text, ctx), ctx)};
            const std::string printed{c.printed ? ExpandScript(WithKeys(c.printed, ctx), ctx) : text};
            const std::string where{std::string{c.text} + (ctx == TAP ? " in tapscript" : " in P2WSH")};
            const ParsedText parsed{text, ctx};
            // This has to be an ASSERT, since the checks that follow dereference the node.
            ASSERT_TRUE(parsed.node) << where;
            EXPECT_EQ((parsed.node->NodeType() & letters_mask).Bits(), c.letters.Bits()) << where;
            EXPECT_EQ(parsed.Text(), printed) << where;
            const CScript script{parsed.Script()};
            EXPECT_EQ(ScriptHex(script), ExpandScript(c.script, ctx)) << where;
            // ScriptSize is computed from the tree, so it is held against the length of the script
            // really built.
            EXPECT_EQ(parsed.node->ScriptSize(), script.size()) << where;

            const DecodedScript decoded{script, ctx, provider};
            ASSERT_TRUE(decoded.node) << where;
            // Decoding sees only the script and cannot know which spelling was typed: c:pk_k(A)
            // and pk(A) give the same bytes, hence the comparison with the normal form.
            EXPECT_EQ(decoded.Text(), printed) << where;
            EXPECT_EQ(decoded.node->NodeType(), parsed.node->NodeType()) << where;
            EXPECT_TRUE(decoded.Script() == script) << where;
        }
    }
}

TEST(MiniscriptFragments, FragmentsTheContextForbidsAreRefused)
{
    SelectChainParams(ChainType::MAIN);
    EXPECT_FALSE(ParsedText(WithKeys("multi(1,A)", TAP), TAP).node);
    EXPECT_FALSE(ParsedText(WithKeys("multi_a(1,A)", WSH), WSH).node);

    // Nor can such a node be built, so neither the encoder nor the printer ever meets one.
    using Node = miniscript::Node<uint32_t>;
    // Builds the node directly, without the parser, and returns the text of the failed check, or
    // "no error" if construction went through.
    const auto message = [](MiniscriptContext ctx, Fragment fragment) -> std::string {
        try {
            const Node node{ctx, fragment, std::vector<uint32_t>{0}, 1};
        } catch (const NonFatalCheckError& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_NE(message(TAP, Fragment::MULTI).find("!IsTapscript(ms_ctx)"), std::string::npos);
    // The plain condition is a substring of the negated one, so finding it proves little alone.
    // The next check rules out the negated form, and this one rules out "no error".
    EXPECT_NE(message(WSH, Fragment::MULTI_A).find("IsTapscript(ms_ctx)"), std::string::npos);
    EXPECT_EQ(message(WSH, Fragment::MULTI_A).find("!IsTapscript(ms_ctx)"), std::string::npos);
}

} // namespace
