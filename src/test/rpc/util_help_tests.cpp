// The generated help text: summary line, whole help of a sample method, the two-column layout,
// argument and result layouts, and the example-line builders. Expected texts are written by hand.
#include <rpc/util.h>

#include <test/util/error_text.h>
#include <test/util/rpc_doc_check.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED{RPCArg::Presence::REQUIRED};
constexpr auto MAY_OMIT{RPCArg::Presence::MAY_OMIT};

// Builds the smallest method the tests need: the name is "m" and the result is a single number
// described as "d", so expected texts differ only through the arguments, description and examples
// passed in. With the default empty examples, the help gets no Examples heading.
RPCMethod Method(std::vector<RPCArg> args, std::string description = "Does m.", std::string examples = "")
{
    return RPCMethod{"m", std::move(description), std::move(args), RPCResult{RType::NUM, "", "d"}, RPCExamples{std::move(examples)}};
}

// Renders the whole help and keeps what comes before the first line feed. A check that fails in
// any later section therefore throws here too, even though only the summary is compared. Without a
// line feed, find gives npos and substr returns the complete text.
std::string SummaryLine(const RPCMethod& method)
{
    const std::string help{method.ToString()};
    return help.substr(0, help.find('\n'));
}

// Keeps the left column only, so an expected list shows nesting, commas and indentation without
// depending on how wide the padding is.
std::vector<std::string> LeftTexts(const Sections& sections)
{
    std::vector<std::string> lefts;
    for (const HelpSection& entry : sections.m_entries) lefts.push_back(entry.m_left);
    return lefts;
}

TEST(RPCHelpSummary, ParenthesesEncloseEachOptionalRun)
{
    EXPECT_EQ(SummaryLine(Method({{"a", Type::NUM, MAY_OMIT, "d"}})), "m ( a )");
    // A required argument ends the current group: a opens and closes one, b stands outside, and c
    // opens another. An argument with a Default value counts as optional here, just like one that
    // may be omitted.
    EXPECT_EQ(SummaryLine(Method({{"a", Type::NUM, MAY_OMIT, "d"}, {"b", Type::NUM, REQUIRED, "d"}, {"c", Type::NUM, RPCArg::Default{1}, "d"}})),
              "m ( a ) b ( c )");
    // Three optional arguments in a row share one pair of parentheses. Inside it, each container
    // is sketched by its content: a hex member shows "hex", a number shows n, an object with
    // user-chosen keys but no described members shows {,...}, and an array shows its element
    // followed by "...".
    EXPECT_EQ(SummaryLine(Method({{"s", Type::STR, REQUIRED, "d"},
                                  {"o", Type::OBJ, MAY_OMIT, "d", {{"k", Type::STR_HEX, REQUIRED, "d"}, {"n", Type::NUM, REQUIRED, "d"}}},
                                  {"u", Type::OBJ_USER_KEYS, MAY_OMIT, "d", std::vector<RPCArg>{}},
                                  {"l", Type::ARR, MAY_OMIT, "d", {{"e", Type::STR, REQUIRED, "d"}}}})),
              R"(m "s" ( {"k":"hex","n":n} {,...} ["e",...] ))");
}

TEST(RPCHelpSummary, HiddenArgumentsLeaveTheHelpButStillCount)
{
    RPCArgOptions hidden;
    hidden.hidden_in_help = true;
    // The hidden argument sits in the middle on purpose. Both h and the visible z after it are
    // absent from the summary and from the Arguments section, so the help ends at the first hidden
    // argument.
    const RPCMethod method{Method({{"a", Type::NUM, REQUIRED, "first"}, {"h", Type::NUM, MAY_OMIT, "hidden", hidden}, {"z", Type::NUM, MAY_OMIT, "later"}})};
    EXPECT_EQ(method.ToString(), "m a\n\nDoes m.\n\nArguments:\n1. a    (numeric, required) first\n\nResult:\nn    (numeric) d\n");
    // The accepted count covers hidden arguments as well: three values are valid although the help
    // shows only one.
    EXPECT_TRUE(method.AcceptsArgCount(3));
}

TEST(RPCHelpSummary, QuotedOnelineDescriptionOfANumberFailsOnlyUnderDocCheck)
{
    RPCArgOptions quoted;
    quoted.oneline_description = "\"n\"";
    const RPCMethod number{Method({{"n", Type::NUM, REQUIRED, "d", quoted}})};
    const RPCMethod text{Method({{"n", Type::STR, REQUIRED, "d", quoted}})};
    // This must run before the guard below is created. Without the doc check, the quoted text of a
    // numeric argument is printed as it stands.
    EXPECT_EQ(SummaryLine(number), "m \"n\"");
    // The guard stays in force until the end of the test, so both expectations after it run with
    // the check enabled.
    const DocCheckOn doc_check;
    EXPECT_NE(ErrorText([&] { number.ToString(); }).find("non-string RPC arg \"n\" quotes oneline_description:\n\"n\""), std::string::npos);
    // Quotes are right for a string argument, so the same one-line text passes with the check on.
    EXPECT_EQ(SummaryLine(text), "m \"n\"");
}

TEST(RPCHelpText, SampleMethodByteExact)
{
    // The description has leading spaces and trailing line feeds to show that both are trimmed.
    // The arguments mix a required one, the two kinds of default, a plain optional one and an
    // options object whose members get a section of their own.
    const RPCMethod method{
        "sample",
        "  Does a sample thing.\n\n",
        {
            {"label", Type::STR, REQUIRED, "The label"},
            {"count", Type::NUM, RPCArg::DefaultText{"all"}, "How many"},
            {"mode", Type::STR, RPCArg::Default{"fast"}, "The mode"},
            {"extra", Type::BOOL, MAY_OMIT, "Extra output"},
            {"options", Type::OBJ_NAMED_PARAMS, MAY_OMIT, "",
             {
                 {"fee_rate", Type::AMOUNT, MAY_OMIT, "Fee rate"},
                 {"inputs", Type::ARR, MAY_OMIT, "Inputs", {{"txid", Type::STR_HEX, REQUIRED, "Id"}}},
             }},
        },
        RPCResult{RType::OBJ, "", "", {{RType::STR, "name", "The name"}, {RType::NUM, "size", true, "Size"}}},
        RPCExamples{HelpCliCommand("sample", "\"x\"")},
    };
    // Each section sets its own column, four characters after its longest left text. In Arguments
    // that is "5. options" with 10 characters, so the right texts start at 14. In Named Arguments
    // it is the indented "txid", with 14, giving 18, and in Result the "name" line with 17, giving
    // 21. The last result member has no comma, while array elements in arguments keep theirs.
    const std::string expected{
        "sample \"label\" ( count \"mode\" extra {\"fee_rate\":amount,\"inputs\":[\"txid\",...],...} )\n"
        "\n"
        "Does a sample thing.\n"
        "\n"
        "Arguments:\n"
        "1. label      (string, required) The label\n"
        "2. count      (numeric, optional, default=all) How many\n"
        "3. mode       (string, optional, default=\"fast\") The mode\n"
        "4. extra      (boolean, optional) Extra output\n"
        "5. options    (json object, optional) Options object that can be used to pass named arguments, listed below.\n"
        "\n"
        "Named Arguments:\n"
        "fee_rate          (numeric or string, optional) Fee rate\n"
        "inputs            (json array, optional) Inputs\n"
        "     [\n"
        "       \"txid\",    (string, required) Id\n"
        "       ...\n"
        "     ]\n"
        "\n"
        "Result:\n"
        "{                    (json object)\n"
        "  \"name\" : \"str\",    (string) The name\n"
        "  \"size\" : n         (numeric, optional) Size\n"
        "}\n"
        "\n"
        "Examples:\n"
        "> zeltar-cli sample \"x\"\n"};
    EXPECT_EQ(method.ToString(), expected);
}

TEST(RPCHelpText, HeadingsOnlyForWhatExistsAndNoLeadingLineFeed)
{
    const std::string bare{Method({}).ToString()};
    EXPECT_EQ(bare, "m\n\nDoes m.\n\nResult:\nn    (numeric) d\n");
    EXPECT_EQ(bare.find("Arguments"), std::string::npos);
    EXPECT_EQ(bare.find("Examples"), std::string::npos);
    // A line feed at the start of the description is refused by an internal check instead of being
    // trimmed like the leading spaces of the sample method. The search looks for the condition
    // text inside the error, so the words around it may change.
    EXPECT_NE(ErrorText([] { Method({}, "\nDoes m.").ToString(); }).find("!m_description.starts_with('\\n')"), std::string::npos);
}

TEST(RPCHelpSections, RightColumnLayout)
{
    struct Case {
        std::string label;
        std::vector<HelpSection> entries;
        std::string expected;
    };
    // The column is the longest left text plus four, so "bbb" puts the right texts at 7 and a lone
    // "a" puts them at 5. A continuation line loses its own leading spaces and is padded to the
    // column, but a line that follows an empty one starts at 0.
    const std::vector<Case> cases{
        {"column after the longest left text", {{"a", "x"}, {"bbb", "y"}}, "a      x\nbbb    y\n"},
        {"no trailing spaces without right text", {{"a", "x"}, {"bbb", ""}}, "a      x\nbbb\n"},
        {"continuation under the column", {{"a", "x\n   y"}}, "a    x\n     y\n"},
        {"final line feed gives a line of spaces", {{"a", "x\n"}}, "a    x\n     \n"},
        {"empty line, then column 0", {{"a", "x\n\ny"}}, "a    x\n     \ny\n"},
    };
    for (const Case& c : cases) {
        Sections sections;
        for (const HelpSection& entry : c.entries) sections.AddEntry(entry);
        EXPECT_EQ(sections.ToString(), c.expected) << c.label;
    }
    Sections bad;
    // The entry is accepted when added; the line feed in the left text is refused only when the
    // sections are rendered.
    bad.AddEntry({"a\nb", "x"});
    EXPECT_THROW(bad.ToString(), NonFatalCheckError);
    Sections narrow;
    // Pushing the entry directly and setting the width by hand makes the column narrower than the
    // text. With a width of 1 the column is 1 + 4 = 5, so only "abcde" is kept before the right
    // text "r".
    narrow.m_entries.push_back({"abcdefgh", "r"});
    narrow.m_left_width = 1;
    EXPECT_EQ(narrow.ToString(), "abcder\n");
}

TEST(RPCHelpSections, ArgumentLayouts)
{
    Sections scalar;
    // A scalar has no inner layout, so nothing is added for it. Only containers produce lines
    // here.
    scalar.AddArg({"n", Type::NUM, REQUIRED, "d"});
    EXPECT_TRUE(scalar.m_entries.empty());

    Sections user_keys;
    // With no members described, user-chosen keys still give a "..." line, because the caller may
    // add keys. The plain object below has a fixed set of members and shows just its braces.
    user_keys.AddArg({"u", Type::OBJ_USER_KEYS, REQUIRED, "d", std::vector<RPCArg>{}});
    EXPECT_EQ(LeftTexts(user_keys), (std::vector<std::string>{"     {", "       ...", "     }"}));
    Sections object;
    object.AddArg({"o", Type::OBJ, REQUIRED, "d", std::vector<RPCArg>{}});
    EXPECT_EQ(LeftTexts(object), (std::vector<std::string>{"     {", "     }"}));

    Sections array;
    array.AddArg({"a", Type::ARR, REQUIRED, "d", {{"n", Type::NUM, REQUIRED, "element"}}});
    // The widest left text is "       ..." (10 characters), so the column starts at 14.
    EXPECT_EQ(array.ToString(), "     [\n       n,     (numeric, required) element\n       ...\n     ]\n");

    RPCArgOptions typed;
    // The first text replaces the value in the left column and the second replaces the type word
    // in the right column, so both have to be present.
    typed.type_text = {"\"typed\"", "special"};
    Sections members;
    members.AddArg({"o", Type::OBJ, REQUIRED, "d",
                    {{"s", Type::STR, REQUIRED, ""}, {"n", Type::NUM, MAY_OMIT, ""}, {"b", Type::BOOL, REQUIRED, ""},
                     {"a", Type::AMOUNT, REQUIRED, ""}, {"h", Type::STR_HEX, REQUIRED, ""}, {"r", Type::RANGE, REQUIRED, ""},
                     {"t", Type::STR, REQUIRED, "", typed},
                     {"inner", Type::OBJ, REQUIRED, "", {{"x", Type::NUM, REQUIRED, ""}}}}});
    // Braces are indented by 5, members by 7 and members of the inner object by 9. Each member
    // line ends in a comma, including the last, and only the outermost closing brace has none.
    EXPECT_EQ(LeftTexts(members), (std::vector<std::string>{
                                      "     {", R"(       "s": "str",)", R"(       "n": n,)", R"(       "b": bool,)",
                                      R"(       "a": amount,)", R"(       "h": "hex",)", R"(       "r": n or [n,n],)",
                                      R"(       "t": "typed",)", R"(       "inner": {)", R"(         "x": n,)", "       },", "     }"}));
    // An empty description must leave no space after the closing parenthesis.
    EXPECT_EQ(members.m_entries.at(2).m_right, "(numeric, optional)");
    EXPECT_EQ(members.m_entries.at(7).m_right, "(special, required)");

    Sections aliased;
    // A name with alternatives separated by "|" is refused for a member of an object.
    EXPECT_THROW(aliased.AddArg({"o", Type::OBJ, REQUIRED, "d", {{"x|y", Type::NUM, REQUIRED, ""}}}), NonFatalCheckError);
    RPCArgOptions one_text;
    one_text.type_text = {"only"};
    // With a single type text the second one cannot be read, which shows up as std::out_of_range
    // and not as a failed internal check.
    EXPECT_THROW(RPCArg("n", Type::NUM, REQUIRED, "d", one_text).ToHelpDescription(true), std::out_of_range);
}

TEST(RPCHelpSections, ResultLayouts)
{
    // Renders a result as the outermost value with no indentation. Tests that also look at the
    // right column, or need another outer type, fill their own Sections.
    const auto lefts{[](const RPCResult& result) {
        Sections sections;
        result.ToSections(sections, OuterType::TOP_LEVEL, 0);
        return LeftTexts(sections);
    }};
    using Lines = std::vector<std::string>;
    Sections hidden;
    // An empty elision text removes the entry completely, without leaving a "..." line.
    RPCResult{RType::NUM, "k", "d", {}, RPCResultOptions{.elision_text = ""}}.ToSections(hidden, OuterType::IN_OBJECT, 2);
    EXPECT_TRUE(hidden.m_entries.empty());
    // Only empty elisions in a list would hide what they stand for.
    EXPECT_THROW(lefts({RType::ARR, "", "", {{RType::NUM, "", "n", {}, RPCResultOptions{.elision_text = ""}}, {RType::STR, "", "s"}}}),
                 NonFatalCheckError);
    Sections elided;
    RPCResult{RType::NUM, "k", "d", {}, RPCResultOptions{.elision_text = "more"}}.ToSections(elided, OuterType::IN_OBJECT, 2);
    // A non-empty elision text replaces the key and value with "..." and takes the place of the
    // description "d" on the right.
    EXPECT_EQ(LeftTexts(elided), (Lines{"  ...,"}));
    EXPECT_EQ(elided.m_entries.at(0).m_right, "more");

    Sections empty_object;
    // An object without members collapses to "{}" on one line, so the right column has to say that
    // it is empty.
    RPCResult{RType::ARR, "", "", {{RType::OBJ, "", "", std::vector<RPCResult>{}}}}.ToSections(empty_object, OuterType::TOP_LEVEL, 0);
    EXPECT_EQ(LeftTexts(empty_object), (Lines{"[", "  {}", "  ...", "]"}));
    EXPECT_EQ(empty_object.m_entries.at(1).m_right, "(empty JSON object)");

    // The explicit elision supplies the "..." that an array would otherwise add itself, so it
    // appears once. The tuple below has a fixed length: it gets no "..." and no comma after its
    // last element.
    EXPECT_EQ(lefts({RType::ARR, "", "", {{RType::NUM, "", "n"}, {RType::ELISION, "", "more"}}}), (Lines{"[", "  n,", "  ...", "]"}));
    EXPECT_EQ(lefts({RType::ARR_TUPLE, "", "", {{RType::NUM, "", "n"}, {RType::STR, "", "s"}}}), (Lines{"[", "  n,", R"(  "str")", "]"}));
    EXPECT_EQ(lefts({RType::OBJ_ANY_KEYS, "", "", {{RType::NUM, "key", "n"}}}), (Lines{"{", R"(  "key" : n,)", "  ...", "}"}));
    EXPECT_EQ(lefts({RType::OBJ, "", "", {{RType::TIMESTAMP, "t", "n"}, {RType::BOOL, "b", "n"}, {RType::NULL_VALUE, "z", "n"}}}),
              (Lines{"{", R"(  "t" : xxx,)", R"(  "b" : true|false,)", "  null", "}"}));

    // The extra parentheses keep the commas inside the braces from being read as separators
    // between macro arguments.
    EXPECT_EQ((RPCResults{RPCResult{RType::UNDOCUMENTED, "", ""}}.ToHelpText()), "");
    // An undocumented result is skipped between its neighbours, and a condition goes into the
    // heading in parentheses.
    EXPECT_EQ((RPCResults{{"verbose=0", RType::STR, "", "d"}, {RType::UNDOCUMENTED, "", ""}, {"verbose=1", RType::NUM, "", "e"}}.ToHelpText()),
              "\nResult (verbose=0):\n\"str\"    (string) d\n\nResult (verbose=1):\nn    (numeric) e\n");
    Sections undocumented;
    // Rendering an undocumented result directly is an error, so ToHelpText has to leave such
    // results out before it gets that far.
    EXPECT_THROW(RPCResult(RType::UNDOCUMENTED, "", "").ToSections(undocumented, OuterType::TOP_LEVEL, 0), NonFatalCheckError);
}

TEST(RPCHelpExamples, FixedLines)
{
    EXPECT_EQ(HelpCliCommand("getblock", "\"h\""), "> zeltar-cli getblock \"h\"\n");
    EXPECT_EQ(HelpCurlCommand("getblock", "\"h\""),
              R"(> curl --user myusername --data-binary '{"jsonrpc": "2.0", "id": "curltest", "method": "getblock", "params": ["h"]}' -H 'content-type: application/json' http://127.0.0.1:1617/)"
              "\n");
    // The key "a" is given twice. The later value 2 replaces 1 but keeps the first position, so
    // "a" still comes before "b".
    EXPECT_EQ(HelpNamedCurlCommand("m", {{"a", 1}, {"b", "x"}, {"a", 2}}),
              R"(> curl --user myusername --data-binary '{"jsonrpc": "2.0", "id": "curltest", "method": "m", "params": {"a":2,"b":"x"}}' -H 'content-type: application/json' http://127.0.0.1:1617/)"
              "\n");
    UniValue list{UniValue::VARR};
    list.PushBack(1);
    // Values are quoted only when they need it: list=[1] and label=plain stay bare. In "it's" the
    // single quote closes the quoted text, is written with a backslash, and a new quoted part is
    // opened.
    EXPECT_EQ(HelpNamedCliCommand("m", {{"n", 5}, {"flag", true}, {"list", list}, {"label", "plain"}, {"text", "two words"}, {"q", "it's"}, {"d", "say \"hi\""}}),
              R"(> zeltar-cli -named m n=5 flag=true list=[1] label=plain text='two words' q='it'\''s' d='say "hi"')"
              "\n");
}

// Runs a command through the shell and returns what it writes to standard output. A pipe that
// cannot be opened yields a fixed text, which makes the comparison in the caller fail; the exit
// status is not examined.
std::string ShellOutput(const std::string& command)
{
    FILE* pipe{popen(command.c_str(), "r")};
    if (!pipe) return "popen failed";
    std::string output;
    // Reading stops when fread returns 0. Each block is appended by its length, so output longer
    // than 256 bytes is put together from several reads and needs no terminating zero.
    std::array<char, 256> buffer;
    while (const size_t got{fread(buffer.data(), 1, buffer.size(), pipe)}) output.append(buffer.data(), got);
    pclose(pipe);
    return output;
}

TEST(RPCHelpExamples, NamedCliValuesSurviveTheShell)
{
    const std::string prefix{"> zeltar-cli -named m v="};
    for (const std::string value : {"it's", "two words", "a $HOME b", "say \"hi\"", "''", "x 'y' `id` $(id) \\n ;|&"}) {
        const std::string line{HelpNamedCliCommand("m", {{"v", value}})};
        // This has to stop the test on failure, since the substring below relies on the line being
        // at least as long as the prefix.
        ASSERT_TRUE(line.starts_with(prefix)) << line;
        // Cuts off the prefix and the final line feed, leaving only the value as it would be typed
        // in a shell.
        const std::string written{line.substr(prefix.size(), line.size() - prefix.size() - 1)};
        // printf repeats its format for each argument, so lost quoting is visible: "two words"
        // split in two would come back as "twowords". Expanded variables or executed substitutions
        // would change the text as well.
        EXPECT_EQ(ShellOutput("printf %s " + written), value) << written;
    }
}

} // namespace
