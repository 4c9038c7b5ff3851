// The miniscript text form: wrappers and the printed normal form, argument syntax, the running
// size estimate against the context limits, and trees too deep for any recursion.
#include <script/miniscript_parser.h>

#include <chainparams.h>
#include <script/descriptor_key_parser.h>
#include <test/script/miniscript_text_test_util.h>
#include <test/script/small_stack_thread.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace miniscript_text_test;
using miniscript::Fragment;

constexpr MiniscriptContext P2WSH_CONTEXT{MiniscriptContext::P2WSH};
constexpr MiniscriptContext TAPSCRIPT_CONTEXT{MiniscriptContext::TAPSCRIPT};

/** Key texts with private keys and extended keys are read for the main chain. */
class MiniscriptText : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::MAIN); }
};

// One input text and its expected outcome. Both strings go through WithKeys, so key letters stand
// for the same keys on both sides.
struct TextCase {
    const char* text;
    /** The printed normal form; null when the parse must fail. */
    const char* printed;
    MiniscriptContext ctx{P2WSH_CONTEXT};
};

// The ASSERT in here returns from this helper only: after an unexpected parse failure the rest of
// the table is skipped, but the calling test goes on.
void CheckTextCases(const std::vector<TextCase>& cases)
{
    for (const TextCase& c : cases) {
        const ParsedText parsed{WithKeys(c.text, c.ctx), c.ctx};
        if (!c.printed) {
            EXPECT_FALSE(parsed.node) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed.node) << c.text;
        EXPECT_EQ(parsed.Text(), WithKeys(c.printed, c.ctx)) << c.text;
    }
}

TEST_F(MiniscriptText, WrappersAndTheNormalForm)
{
    // A successful parse does not promise a well-typed tree: vcv:pk_k(A) puts v: on a key
    // expression and still prints back, while a doubled v is refused. It also keeps its c:,
    // because pk() is printed only where c: sits directly on pk_k. For or_i(0,0) both l:0 and u:0
    // would fit, and l: is the one printed.
    CheckTextCases({
        {"vv:pk(A)", nullptr},
        {"vcv:pk_k(A)", "vcv:pk_k(A)"},
        {"l:pk(A)", "l:pk(A)"},
        {"u:pk(A)", "u:pk(A)"},
        {"t:pk(A)", "t:pk(A)"},
        {"andor(pk(A),pk(B),0)", "and_n(pk(A),pk(B))"},
        {"and_n(pk(A),pk(B))", "and_n(pk(A),pk(B))"},
        {"c:pk_k(A)", "pk(A)"},
        {"c:pk_h(A)", "pkh(A)"},
        {"vc:pk_k(A)", "v:pk(A)"},
        {"asc:pk_h(A)", "as:pkh(A)"},
        // One colon: what follows it is read as a fragment, never as more wrappers.
        {"a:s:c:pk_h(A)", nullptr},
        {"or_i(0,0)", "l:0"},
        {"and_v(v:pk(A),1)", "tv:pk(A)"},
        {"or_i(1,0)", "u:1"},
        {":pk(A)", nullptr},
        {"0x", nullptr},
        {"", nullptr},
        {"x:pk(A)", nullptr},
    });

    // Reduces a tree to the root's fragment and those of its direct children. value() throws on a
    // failed parse, so the dereference after it is reached only with a node.
    const auto shape = [](const std::string& text) {
        const ParsedText parsed{WithKeys(text, P2WSH_CONTEXT), P2WSH_CONTEXT};
        std::vector<Fragment> fragments;
        for (const MsNode& sub : parsed.node.value().subs) fragments.push_back(sub.fragment);
        return std::make_pair(parsed.node->fragment, fragments);
    };
    using Shape = std::pair<Fragment, std::vector<Fragment>>;
    // l:, u:, t: and and_n have no fragment of their own; they expand to or_i(0,X), or_i(X,0),
    // and_v(X,1) and andor(X,Y,0). pk(A) shows up as C_WRAPPER because it is itself short for
    // c:pk_k(A).
    EXPECT_EQ(shape("l:pk(A)"), (Shape{Fragment::OR_I, {Fragment::CONST_0, Fragment::C_WRAPPER}}));
    EXPECT_EQ(shape("u:pk(A)"), (Shape{Fragment::OR_I, {Fragment::C_WRAPPER, Fragment::CONST_0}}));
    EXPECT_EQ(shape("t:pk(A)"), (Shape{Fragment::AND_V, {Fragment::C_WRAPPER, Fragment::CONST_1}}));
    EXPECT_EQ(shape("and_n(pk(A),pk(B))"), (Shape{Fragment::ANDOR, {Fragment::C_WRAPPER, Fragment::C_WRAPPER, Fragment::CONST_0}}));
    // The letter nearest the colon is applied first.
    EXPECT_EQ(shape("sc:pk_k(A)"), (Shape{Fragment::S_WRAPPER, {Fragment::C_WRAPPER}}));
}

/** multi or multi_a over n keys, all the key of fill 1. */
std::string KeyList(const std::string& name, int k, size_t n, MiniscriptContext ctx)
{
    std::string text{name + "(" + std::to_string(k)};
    // Repeating one key is enough here, as parsing does not refuse duplicates.
    for (size_t i = 0; i < n; ++i) text += "," + KeyText(1, ctx);
    return text + ")";
}

TEST_F(MiniscriptText, ArgumentSyntax)
{
    // One digit short of a 32-byte hash. With a "g" appended the length is right but the digit is
    // not, so length and digits are tested apart.
    const std::string h63(63, 'a');
    const std::string upper{"AB01" + std::string(60, 'F')};
    const std::string lower{"ab01" + std::string(60, 'f')};
    // Lock values run from 1 to 2147483647, which is 2^31 - 1. Signs, blanks and trailing
    // characters are refused, but leading zeros are accepted and dropped in print. A threshold
    // must lie between 1 and the number of its arguments.
    CheckTextCases({
        {"after(0)", nullptr},
        {"after(2147483648)", nullptr},
        {"after(2147483647)", "after(2147483647)"},
        {"after(+5)", nullptr},
        {"after( 5)", nullptr},
        {"after(-1)", nullptr},
        {"after(5x)", nullptr},
        {"after(007)", "after(7)"},
        {"older(1)", "older(1)"},
        {"thresh(0,pk(A))", nullptr},
        {"thresh(,pk(A))", nullptr},
        {"thresh(3,pk(A),s:pk(B))", nullptr},
        {"thresh(2,pk(A),s:pk(B)", nullptr},
        {"thresh(1,pk(A))", "thresh(1,pk(A))"},
        {"thresh(02,pk(A),s:pk(B))", "thresh(2,pk(A),s:pk(B))"},
        {"multi(1,A)", nullptr, TAPSCRIPT_CONTEXT},
        {"multi_a(1,A)", nullptr, P2WSH_CONTEXT},
        {"multi(0,A)", nullptr},
        {"multi(2,A)", nullptr},
        {"multi(1,A,)", nullptr},
        {"multi(1,A,B)", "multi(1,A,B)"},
        {"multi_a(2,A,B,C)", "multi_a(2,A,B,C)", TAPSCRIPT_CONTEXT},
        {"and_v(v:pk(A),pk(B)", nullptr},
        {"and_v(v:pk(A)pk(B))", nullptr},
        {"pk(A))", nullptr},
    });
    for (const MiniscriptContext ctx : {P2WSH_CONTEXT, TAPSCRIPT_CONTEXT}) {
        EXPECT_FALSE(ParsedText("sha256(" + h63 + ")", ctx).node);
        EXPECT_FALSE(ParsedText("sha256(" + h63 + "g)", ctx).node);
        EXPECT_FALSE(ParsedText("ripemd160(" + lower + ")", ctx).node);
        // Hex digits are accepted in either case and printed in lower case, so the normal form
        // does not depend on how the hash was typed.
        EXPECT_EQ(ParsedText("sha256(" + upper + ")", ctx).Text(), "sha256(" + lower + ")");
        EXPECT_EQ(ParsedText("hash160(" + upper.substr(0, 40) + ")", ctx).Text(), "hash160(" + lower.substr(0, 40) + ")");
    }
    // The key limits from both sides: 20 passes and 21 fails for multi, 999 passes and 1000 fails
    // for multi_a.
    EXPECT_TRUE(ParsedText(KeyList("multi", 1, 20, P2WSH_CONTEXT), P2WSH_CONTEXT).node);
    EXPECT_FALSE(ParsedText(KeyList("multi", 1, 21, P2WSH_CONTEXT), P2WSH_CONTEXT).node);
    const ParsedText multi_a{KeyList("multi_a", 999, 999, TAPSCRIPT_CONTEXT), TAPSCRIPT_CONTEXT};
    ASSERT_TRUE(multi_a.node);
    EXPECT_EQ(multi_a.node->keys.size(), 999U);
    EXPECT_FALSE(ParsedText(KeyList("multi_a", 1, 1000, TAPSCRIPT_CONTEXT), TAPSCRIPT_CONTEXT).node);
}

TEST_F(MiniscriptText, RefusedKeyKeepsTheKeyParsersMessage)
{
    for (const std::string& key : std::vector<std::string>{"nokey", "04" + std::string(128, '1'), "[d34db33f]"}) {
        // The bad key comes second, so the parser has already accepted a key when it meets the
        // error.
        const ParsedText parsed{"and_v(v:pk(" + KeyText(1, P2WSH_CONTEXT) + "),pk(" + key + "))", P2WSH_CONTEXT};
        EXPECT_FALSE(parsed.node) << key;
        FlatSigningProvider out;
        std::string error;
        uint32_t counter{0};
        // The same text handed straight to the key parser must fail as well; its message is the
        // reference for the one the miniscript parser kept.
        EXPECT_TRUE(ParseKeyExpression(counter, key, ParseScriptContext::P2WSH, out, error).empty());
        EXPECT_EQ(parsed.parser.m_key_error, error);
        // Without this, two empty messages would count as a match.
        EXPECT_FALSE(error.empty());
    }
}

/** and_v(v:pk(K), ... and_v(v:1, ... and_v(v:after(1), ... pk(K)))) with the levels given. */
std::string Chain(size_t pk_levels, size_t one_levels, size_t after_levels, MiniscriptContext ctx)
{
    // In P2WSH a pk level takes 35 bytes, in tapscript 34; v:1 takes 2 and v:after(1) takes 3.
    // and_v itself adds no opcode, so the script size is the sum of the levels plus the final pk.
    const std::string key{KeyText(1, ctx)};
    std::string text;
    for (size_t i = 0; i < pk_levels; ++i) text += "and_v(v:pk(" + key + "),";
    for (size_t i = 0; i < one_levels; ++i) text += "and_v(v:1,";
    for (size_t i = 0; i < after_levels; ++i) text += "and_v(v:after(1),";
    return text + "pk(" + key + ")" + std::string(pk_levels + one_levels + after_levels, ')');
}

TEST_F(MiniscriptText, SizeEstimateMatchesTheScript)
{
    // These inputs sit where a number's encoding grows. 17 has no single-byte opcode and takes 2
    // bytes, 128 needs a sign byte and takes 3 with its push, and 8388608 is 0x800000 and takes 5.
    std::string thresh17{"thresh(17"};
    for (int i = 0; i < 17; ++i) thresh17 += i == 0 ? ",pk(" + KeyText(1, P2WSH_CONTEXT) + ")" : ",s:pk(" + KeyText(1, P2WSH_CONTEXT) + ")";
    thresh17 += ")";
    std::string thresh128{"thresh(128"};
    for (int i = 0; i < 128; ++i) thresh128 += ",1";
    thresh128 += ")";
    // Parse itself asserts that its running estimate equals the tree's ScriptSize.
    for (const std::string& text : {std::string{"older(128)"}, std::string{"older(8388608)"}, thresh17, thresh128, KeyList("multi", 17, 17, P2WSH_CONTEXT)}) {
        const ParsedText parsed{text, P2WSH_CONTEXT};
        ASSERT_TRUE(parsed.node) << text;
        EXPECT_EQ(parsed.node->ScriptSize(), parsed.Script().size()) << text;
    }

    // pk() is 34 bytes in P2WSH and 33 in tapscript (plus its OP_CHECKSIG).
    const std::string tap_3600{Chain(104, 15, 0, TAPSCRIPT_CONTEXT)};
    const ParsedText in_tapscript{tap_3600, TAPSCRIPT_CONTEXT};
    ASSERT_TRUE(in_tapscript.node);
    // 104 * 34 + 15 * 2 + 34 = 3600. The same levels in P2WSH come to 104 * 35 + 30 + 35 = 3705,
    // which is over the limit.
    EXPECT_EQ(in_tapscript.Script().size(), 3600U);
    EXPECT_FALSE(ParsedText(Chain(104, 15, 0, P2WSH_CONTEXT), P2WSH_CONTEXT).node);

    const ParsedText wsh_3600{Chain(101, 15, 0, P2WSH_CONTEXT), P2WSH_CONTEXT};
    ASSERT_TRUE(wsh_3600.node);
    EXPECT_EQ(wsh_3600.Script().size(), 3600U);
    // Trading one v:1 for a v:after(1) adds exactly one byte to the 3600-byte script, the smallest
    // step over the P2WSH limit.
    const std::string text_3601{Chain(101, 14, 1, P2WSH_CONTEXT)};
    EXPECT_FALSE(ParsedText(text_3601, P2WSH_CONTEXT).node);
    // The same text in tapscript is one byte shorter per pk().
    const ParsedText shorter{Chain(101, 14, 1, TAPSCRIPT_CONTEXT), TAPSCRIPT_CONTEXT};
    ASSERT_TRUE(shorter.node);
    EXPECT_EQ(shorter.Script().size(), 3601U - 102U);
}

// Carries the input to RunDeep and the results back. The defaults describe failure, so an early
// return in RunDeep makes the test's expectations fail.
struct DeepRun {
    std::string text;
    bool parsed{false};
    std::string printed;
    size_t script_size{0};
    bool decoded_same_script{false};
    size_t decoded_text_size{0};
};

void* RunDeep(void* arg)
{
    auto& run{*static_cast<DeepRun*>(arg)};
    {
        // The trees live inside this inner block, so their destruction also runs on the small
        // stack and must not recurse either.
        const ParsedText parsed{run.text, TAPSCRIPT_CONTEXT};
        run.parsed = parsed.node.has_value();
        if (!run.parsed) return nullptr;
        run.printed = parsed.Text();
        const CScript script{parsed.Script()};
        run.script_size = script.size();
        // An empty provider is enough: the one key stands in the script itself and not as a hash.
        const FlatSigningProvider provider;
        const DecodedScript decoded{script, TAPSCRIPT_CONTEXT, provider};
        if (!decoded.node) return nullptr;
        run.decoded_same_script = decoded.Script() == script;
        run.decoded_text_size = decoded.Text().size();
    }
    return nullptr;
}

TEST_F(MiniscriptText, DeepTreesNeedNoCallStack)
{
    constexpr size_t DEPTH{100'000};
    DeepRun run;
    for (size_t i = 0; i < DEPTH; ++i) run.text += "and_v(v:1,";
    run.text += "pk(" + KeyText(1, TAPSCRIPT_CONTEXT) + ")" + std::string(DEPTH, ')');

    // 256 KiB over 100,000 levels leaves fewer than 3 bytes a level, so a call per level cannot
    // fit in parsing, printing, encoding, decoding or destruction.
    ASSERT_NO_FATAL_FAILURE(RunOnSmallStack(256 * 1024, RunDeep, &run));

    EXPECT_TRUE(run.parsed);
    // Each v:1 level is the two bytes 51 69, and the final pk is a push byte, 32 key bytes and
    // OP_CHECKSIG, 34 in all. At 200,034 bytes the script also shows that the 3600-byte bound does
    // not apply to tapscript.
    EXPECT_EQ(run.script_size, 2 * DEPTH + 34);
    // Compared as a bool, so a mismatch does not print two strings of more than a million
    // characters.
    EXPECT_TRUE(run.printed == run.text);
    // Decoding groups and_v chains from the left: the same script, a differently nested text.
    EXPECT_TRUE(run.decoded_same_script);
    // Regrouping moves the parentheses but keeps the same pieces and the same number of and_v
    // calls, so the length must not change.
    EXPECT_EQ(run.decoded_text_size, run.text.size());
}

} // namespace
