/*
 * Pins help output down to its spaces and newlines, and checks which command lines count as asking
 * for help. The tests register options on a local ArgsManager, in some cases feed it words through
 * Parse, then compare BuildHelpMessage or IsHelpRequested with literal expectations. Registration
 * comes first, because the message is built from what has been registered. No state is shared
 * between the tests.
 */
#include <common/args.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Puts a program name in front because ParseCommandLine takes an argv-style array whose first
// entry is not an option. The vector is a copy, so a caller can still print its own words without
// "prog". The error text is dropped; callers see success or failure alone.
bool Parse(ArgsManager& args, std::vector<const char*> words)
{
    words.insert(words.begin(), "prog");
    std::string error;
    return args.ParseCommandLine(static_cast<int>(words.size()), words.data(), error);
}

TEST(FormatHelpOption, OptionLineThenIndentedTextThenBlankLine)
{
    EXPECT_EQ(FormatHelpOption("-datadir=<dir>", "Specify data directory"), "  -datadir=<dir>\n       Specify data directory\n\n");
    EXPECT_EQ(FormatHelpHeading("Options:"), "Options:\n\n");
}

TEST(FormatHelpOption, LongTextWrapsAt72ThenAt65)
{
    // Three words add 9 + 2 + 9 = 20 characters, so fifteen rounds give exactly 300 and the text
    // ends in a space. The comparison at the end therefore also needs that last space to survive
    // wrapping.
    std::string text;
    for (int i{0}; text.size() < 300; ++i) text += (i % 3 == 0 ? "wrapping " : i % 3 == 1 ? "a " : "sentence ");
    text.resize(300);

    const std::string help{FormatHelpOption("-x", text)};
    ASSERT_TRUE(help.starts_with("  -x\n"));
    ASSERT_TRUE(help.ends_with("\n\n"));
    std::vector<std::string> lines;
    // Cuts the 5 characters of "  -x\n" from the front and the 2 closing newlines from the back, 7
    // in all. With both newlines left in, getline would yield an empty line and the indent check
    // would fail.
    std::istringstream stream{help.substr(5, help.size() - 7)};
    for (std::string line; std::getline(stream, line);) {
        ASSERT_TRUE(line.starts_with("       ")) << line;
        lines.push_back(line.substr(7));
    }
    ASSERT_GE(lines.size(), 4u);
    std::string rejoined;
    for (size_t i{0}; i < lines.size(); ++i) {
        // Sizes here exclude the 7 spaces of indent cut off above.
        const size_t limit{i == 0 ? 72u : 65u};
        EXPECT_LE(lines[i].size(), limit) << i;
        // Greedy: the next word would not have fitted on this line.
        if (i + 1 < lines.size()) {
            // Length of the first word on the following line, or of that whole line when it holds
            // a single word.
            const size_t next_word{lines[i + 1].find(' ') == std::string::npos ? lines[i + 1].size() : lines[i + 1].find(' ')};
            EXPECT_GT(lines[i].size() + 1 + next_word, limit) << i;
        }
        // A wrap replaces one space with a newline, so joining with single spaces must restore the
        // input exactly.
        rejoined += (i ? " " : "") + lines[i];
    }
    // The first line is 70 characters, three rounds of 20 plus "wrapping a"; adding " sentence"
    // would make 79. Under a limit of 65 it would stop at 59.
    EXPECT_GT(lines[0].size(), 65u);
    EXPECT_EQ(rejoined, text);
}

TEST(BuildHelpMessage, CategoriesInOrderHiddenNeverDebugOnlyOnRequest)
{
    ArgsManager args;
    args.AddArg("-rpcport=<port>", "Listen for RPC", ANY_VALUE, CAT_RPC_SERVER);
    args.AddArg("-zeta", "Last by name", ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-alpha", "First by name", ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-secretdebug", "Debug only", ANY_VALUE | HELP_DEBUG_ONLY, CAT_OPTIONS);
    // Lacks HELP_DEBUG_ONLY, so it shows up in the normal message too, but without its category's
    // heading: there it follows straight after -zeta. The heading appears once debug help is
    // requested.
    args.AddArg("-walletdebug", "Wallet testing", ANY_VALUE, CAT_WALLET_DEBUG);
    args.AddArg("-walletcrash", "Wallet crash", ANY_VALUE | HELP_DEBUG_ONLY, CAT_WALLET_DEBUG);
    args.AddArg("-help-debug", "More help", ANY_VALUE, CAT_DEBUG_TEST);
    args.AddHiddenOptions({"-hidden"});

    const std::string normal{
        "Options:\n\n"
        "  -alpha\n       First by name\n\n"
        "  -zeta\n       Last by name\n\n"
        "  -walletdebug\n       Wallet testing\n\n"
        "Debugging/Testing options:\n\n"
        "  -help-debug\n       More help\n\n"
        "RPC server options:\n\n"
        "  -rpcport=<port>\n       Listen for RPC\n\n"};
    EXPECT_EQ(args.BuildHelpMessage(), normal);

    // The same object is parsed and asked again, so the difference between the two messages comes
    // from -help-debug alone.
    ASSERT_TRUE(Parse(args, {"-help-debug"}));
    const std::string debug{
        "Options:\n\n"
        "  -alpha\n       First by name\n\n"
        "  -secretdebug\n       Debug only\n\n"
        "  -zeta\n       Last by name\n\n"
        "Wallet debugging/testing options:\n\n"
        "  -walletcrash\n       Wallet crash\n\n"
        "  -walletdebug\n       Wallet testing\n\n"
        "Debugging/Testing options:\n\n"
        "  -help-debug\n       More help\n\n"
        "RPC server options:\n\n"
        "  -rpcport=<port>\n       Listen for RPC\n\n"};
    EXPECT_EQ(args.BuildHelpMessage(), debug);
}

TEST(BuildHelpMessage, EveryHeadingText)
{
    const std::vector<std::pair<OptionsCategory, std::string>> headings{
        {CAT_OPTIONS, "Options:"},
        {CAT_CONNECTION, "Connection options:"},
        {CAT_WALLET, "Wallet options:"},
        {CAT_ZEROMQ, "ZeroMQ notification options:"},
        {CAT_DEBUG_TEST, "Debugging/Testing options:"},
        {CAT_CHAIN_SELECTION, "Chain selection options:"},
        {CAT_NODE_RELAY, "Node relay options:"},
        {CAT_BLOCK_CREATION, "Block creation options:"},
        {CAT_RPC_SERVER, "RPC server options:"},
        {CAT_UI, "UI Options:"},
        {CAT_COMMANDS, "Commands:"},
        {CAT_REGISTER_COMMANDS, "Register Commands:"},
        {CAT_CLI_COMMANDS, "CLI Commands:"},
        {CAT_IPC, "IPC interprocess connection options:"},
    };
    // A new manager per category leaves one option to print, which also shows that categories
    // without options print no heading.
    for (const auto& [category, heading] : headings) {
        ArgsManager args;
        args.AddArg("-x", "t", ANY_VALUE, category);
        EXPECT_EQ(args.BuildHelpMessage(), heading + "\n\n  -x\n       t\n\n");
    }
    // Command words are listed under their heading like options.
    ArgsManager args;
    args.AddCommand("getinfo", "Get info");
    EXPECT_EQ(args.BuildHelpMessage(), "Commands:\n\n  getinfo\n       Get info\n\n");
}

TEST(RegisterHelpOptions, HelpListedItsAliasesHidden)
{
    ArgsManager args;
    RegisterHelpOptions(args);
    // The aliases carry the same flags as -help, so being hidden affects the listing and not
    // whether they are known.
    EXPECT_EQ(args.GetOptionFlags("-help"), ANY_VALUE);
    EXPECT_EQ(args.GetOptionFlags("-h"), ANY_VALUE);
    EXPECT_EQ(args.GetOptionFlags("-?"), ANY_VALUE);
    EXPECT_EQ(args.BuildHelpMessage(), "Options:\n\n  -help\n       Print this help message and exit (also -h or -?)\n\n");
}

TEST(IsHelpRequested, AnyHelpSpelling)
{
    const std::vector<std::pair<std::vector<const char*>, bool>> cases{
        {{}, false},
        {{"-other"}, false},
        {{"-?"}, true},
        {{"-h"}, true},
        {{"-help"}, true},
        {{"--help"}, true},
        {{"/?"}, true},
        {{"-help-debug"}, true},
    };
    // A fresh manager per case keeps a help word from one case out of the next.
    for (const auto& [argv, expected] : cases) {
        ArgsManager args;
        RegisterHelpOptions(args);
        args.AddArg("-help-debug", "", ANY_VALUE, CAT_DEBUG_TEST);
        args.AddArg("-other", "", ANY_VALUE, CAT_OPTIONS);
        ASSERT_TRUE(Parse(args, argv));
        EXPECT_EQ(IsHelpRequested(args), expected) << ::testing::PrintToString(argv);
    }
}

} // namespace
