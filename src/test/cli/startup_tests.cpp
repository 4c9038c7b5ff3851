#include <cli/startup.h>

#include <common/args.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadTestFile(const std::string& name)
{
    std::ifstream file{std::string{ZELTAR_TEST_DATA_DIR} + "/" + name};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/** The help text with its line wrapping undone, for checking whole sentences. */
std::string Unwrapped(std::string text)
{
    std::string out;
    for (size_t i{0}; i < text.size(); ++i) {
        if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == ' ') {
            while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

TEST(CliStartup, HelpListsTheOptionTableUnderItsHeadings)
{
    ArgsManager args;
    SetupCliArgs(args);
    const std::string help{args.BuildHelpMessage()};
    EXPECT_EQ(help, ReadTestFile("cli_help.txt"));
    const std::string flat{Unwrapped(help)};
    EXPECT_NE(flat.find("Connect to JSON-RPC on <port> (default: 1617, testnet: 11617, testnet4: 21617, signet: 31617, regtest: 41617)"),
              std::string::npos);
    EXPECT_NE(flat.find("Timeout in seconds during HTTP requests, or 0 for no timeout. (default: 900)"), std::string::npos);
}

TEST(CliStartup, OptionsCarryTheirFlags)
{
    ArgsManager args;
    SetupCliArgs(args);
    const struct {
        const char* name;
        uint32_t flags;
    } rows[]{
        {"-version", ANY_VALUE}, {"-conf", ANY_VALUE}, {"-datadir", ANY_VALUE | NO_NEGATION}, {"-generate", ANY_VALUE},
        {"-addrinfo", ANY_VALUE}, {"-getinfo", ANY_VALUE}, {"-netinfo", ANY_VALUE}, {"-color", ANY_VALUE | NO_NEGATION},
        {"-named", ANY_VALUE}, {"-rpcclienttimeout", ANY_VALUE}, {"-rpcconnect", ANY_VALUE}, {"-rpccookiefile", ANY_VALUE},
        {"-rpcpassword", ANY_VALUE}, {"-rpcport", ANY_VALUE | PER_NETWORK}, {"-rpcuser", ANY_VALUE}, {"-rpcwait", ANY_VALUE},
        {"-rpcwaittimeout", ANY_VALUE | NO_NEGATION}, {"-rpcwallet", ANY_VALUE}, {"-stdin", ANY_VALUE}, {"-stdinrpcpass", ANY_VALUE},
        {"-stdinwalletpassphrase", ANY_VALUE}, {"-ipcconnect", ANY_VALUE},
    };
    for (const auto& row : rows) EXPECT_EQ(args.GetOptionFlags(row.name), row.flags) << row.name;
}

TEST(CliStartup, PasswordArgumentsAreOverwrittenUpToTheCommand)
{
    char program[]{"zeltar-cli"}, first[]{"-rpcpassword=s3cret"}, second[]{"--rpcpassword=ab"}, other[]{"-rpcuser=u"},
        command[]{"echo"}, after[]{"-rpcpassword=kept"};
    char* argv[]{program, first, second, other, command, after};
    HideRpcPasswordArguments(6, argv);
    EXPECT_STREQ(argv[1], "-rpcpassword=xxxxxx");
    EXPECT_STREQ(argv[2], "--rpcpassword=xx");
    EXPECT_STREQ(argv[3], "-rpcuser=u");
    EXPECT_STREQ(argv[5], "-rpcpassword=kept");
}

} // namespace
