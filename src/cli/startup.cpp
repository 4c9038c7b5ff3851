/*
 * Takes zeltar-cli from raw arguments to the point where a command can run. AppInitRPC drives it:
 * it registers the options through SetupCliArgs, parses the command line, answers help and version
 * requests, then checks the data directory, reads the configuration and selects the chain,
 * printing the reason and returning 1 at the first failure. Beside that path, a pair of functions
 * carries a libevent error from the log callback to ordinary code through one shared slot, and
 * another masks the password in argv.
 */
#include <cli/startup.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/license.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

// These constants have internal linkage and feed the help texts, apart from the log level, so
// changing one alters what the help promises and not how an option behaves.
constexpr bool DEFAULT_NAMED{false};
constexpr const char* DEFAULT_COLOR_SETTING{"auto"};
constexpr int DEFAULT_MAX_TRIES{1000000};
constexpr int MAX_NETINFO_LEVEL{4};
// libevent's EVENT_LOG_ERR.
constexpr int LIBEVENT_LOG_ERROR{3};

// Disengaged means that no error is pending; an engaged but empty string is still an error, one
// that came without a text.
std::optional<std::string> g_libevent_error;

} // namespace

// Fills the table that the command line is parsed against, so it must run before ParseCommandLine.
// No option is read here.
void SetupCliArgs(ArgsManager& args)
{
    RegisterHelpOptions(args);

    // The RPC ports, in the order of chains below. The -rpcport help picks them by index, 0 for
    // main up to 4 for regtest, and the -rpcwallet example uses index 0, so a new or moved chain
    // must be carried through both arrays, the loop bound and that help text.
    uint16_t ports[5];
    const ChainType chains[5]{ChainType::MAIN, ChainType::TESTNET, ChainType::TESTNET4, ChainType::SIGNET, ChainType::REGTEST};
    for (int i{0}; i < 5; ++i) ports[i] = CreateBaseChainParams(chains[i])->rpcPort;

    args.AddArg("-version", "Print version and exit", ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-conf=<file>",
                tinyformat::FormatToString("Specify configuration file. Relative paths will be prefixed by datadir location. (default: %s)", ZELTAR_CONF_FILENAME),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-datadir=<dir>", "Specify data directory", ANY_VALUE | NO_NEGATION, CAT_OPTIONS);
    args.AddArg("-generate",
                tinyformat::FormatToString("Generate blocks, equivalent to RPC getnewaddress followed by RPC generatetoaddress. Optional positional integer "
                                           "arguments are number of blocks to generate (default: %s) and maximum iterations to try (default: %d), equivalent to "
                                           "RPC generatetoaddress nblocks and maxtries arguments. Example: zeltar-cli -generate 4 1000",
                                           DEFAULT_NBLOCKS, DEFAULT_MAX_TRIES),
                ANY_VALUE, CAT_CLI_COMMANDS);
    args.AddArg("-addrinfo", "Get the number of addresses known to the node, per network and total.", ANY_VALUE, CAT_CLI_COMMANDS);
    args.AddArg("-getinfo", "Get general information from the remote server. Note that unlike server-side RPC calls, the output of -getinfo is the result of multiple non-atomic requests. Some entries in the output may represent results from different states (e.g. wallet balance may be as of a different block from the chain state reported)",
                ANY_VALUE, CAT_CLI_COMMANDS);
    args.AddArg("-netinfo",
                tinyformat::FormatToString("Get network peer connection information from the remote server. An optional argument from 0 to %d can be passed for different peers listings (default: 0). "
                                           "If a non-zero value is passed, an additional \"outonly\" (or \"o\") argument can be passed to see outbound peers only. "
                                           "Pass \"help\" (or \"h\") for detailed help documentation.",
                                           MAX_NETINFO_LEVEL),
                ANY_VALUE, CAT_CLI_COMMANDS);

    RegisterChainOptions(args);

    args.AddArg("-color=<when>",
                tinyformat::FormatToString("Color setting for CLI output (default: %s). Valid values: always, auto (add color codes when standard output is connected to a terminal and OS is not Windows), never. Only applies to the output of -getinfo.",
                                           DEFAULT_COLOR_SETTING),
                ANY_VALUE | NO_NEGATION, CAT_OPTIONS);
    args.AddArg("-named", tinyformat::FormatToString("Pass named instead of positional arguments (default: %s)", DEFAULT_NAMED), ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-rpcclienttimeout=<n>",
                tinyformat::FormatToString("Timeout in seconds during HTTP requests, or 0 for no timeout. (default: %d)", DEFAULT_HTTP_CLIENT_TIMEOUT),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-rpcconnect=<ip>", tinyformat::FormatToString("Send commands to node running on <ip> (default: %s)", DEFAULT_RPCCONNECT), ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-rpccookiefile=<loc>", "Location of the auth cookie. Relative paths will be prefixed by a net-specific datadir location. (default: data dir)",
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-rpcpassword=<pw>", "Password for JSON-RPC connections", ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-rpcport=<port>",
                tinyformat::FormatToString("Connect to JSON-RPC on <port> (default: %u, testnet: %u, testnet4: %u, signet: %u, regtest: %u)",
                                           ports[0], ports[1], ports[2], ports[3], ports[4]),
                ANY_VALUE | PER_NETWORK, CAT_OPTIONS);
    args.AddArg("-rpcuser=<user>", "Username for JSON-RPC connections", ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-rpcwait", "Wait for RPC server to start", ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-rpcwaittimeout=<n>",
                tinyformat::FormatToString("Timeout in seconds to wait for the RPC server to start, or 0 for no timeout. (default: %d)", DEFAULT_WAIT_CLIENT_TIMEOUT),
                ANY_VALUE | NO_NEGATION, CAT_OPTIONS);
    args.AddArg("-rpcwallet=<walletname>",
                tinyformat::FormatToString("Send RPC for non-default wallet on RPC server (needs to exactly match corresponding -wallet option passed to zeltard). "
                                           "This changes the RPC endpoint used, e.g. http://%s:%u/wallet/<walletname>",
                                           DEFAULT_RPCCONNECT, ports[0]),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-stdin", "Read extra arguments from standard input, one per line until EOF/Ctrl-D (recommended for sensitive information such as passphrases). "
                          "When combined with -stdinrpcpass, the first line from standard input is used for the RPC password.",
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-stdinrpcpass", "Read RPC password from standard input as a single line. When combined with -stdin, the first line from standard input is used for the "
                                 "RPC password. When combined with -stdinwalletpassphrase, -stdinrpcpass consumes the first line, and -stdinwalletpassphrase consumes the second.",
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-stdinwalletpassphrase", "Read wallet passphrase from standard input as a single line. When combined with -stdin, the first line from standard input is "
                                          "used for the wallet passphrase.",
                ANY_VALUE, CAT_OPTIONS);
    // CreateClientInit below matches the last sentence of this help: its object returns a null
    // ipcHandle.
    args.AddArg("-ipcconnect=<address>",
                "Connect to zeltar-node through IPC socket instead of TCP socket to execute requests. Valid <address> values are 'auto' to try to connect to default "
                "socket path at <datadir>/node.sock but fall back to TCP if it is not available, 'unix' to connect to the default socket and fail if it isn't "
                "available, or 'unix:<socket path>' to connect to a socket at a nonstandard path. -noipcconnect can be specified to use TCP only. Default value: auto. "
                "This build has no IPC support: 'auto' and -noipcconnect use TCP, and any other value fails",
                ANY_VALUE, CAT_IPC);
}

// CONTINUE_EXECUTION tells the caller to run the command; 0 or 1 is an exit code, and the text for
// the user has then been printed. The options end up in the process-wide globalArgs and can still
// be read after the return.
int AppInitRPC(int argc, char* argv[])
{
    ArgsManager& args{globalArgs};
    SetupCliArgs(args);
    std::string error;
    if (!args.ParseCommandLine(argc, argv, error)) {
        std::fputs(tinyformat::FormatToString("Error parsing command line arguments: %s\n", error).c_str(), stderr);
        return 1;
    }
    // Answered before the data directory and the configuration are looked at, so help and version
    // work even when those are broken or absent. A bare call, with argc at 1, takes this branch as
    // well and is told apart again below.
    if (argc < 2 || IsHelpRequested(args) || args.GetOptionBoolOr("-version", false)) {
        std::string text{std::string{PACKAGE_NAME} + " RPC client version " + FullVersionWithCommit() + "\n"};
        // -version wins over a help option when both are given: the licence text then follows the
        // version line in place of the option table.
        if (args.GetOptionBoolOr("-version", false)) {
            text += WrapParagraph(BuildLicenseInfo(), 79, 0);
        } else {
            text += "\n"
                    "The zeltar-cli utility provides a command line interface to interact with a " PACKAGE_NAME " RPC server.\n"
                    "\n"
                    "It can be used to query network information, manage wallets, create or broadcast transactions, and control the " PACKAGE_NAME " server.\n"
                    "\n"
                    "Use the \"help\" command to list all commands. Use \"help <command>\" to show help for that command.\n"
                    "The -named option allows you to specify parameters using the key=value format, eliminating the need to pass unused positional parameters.\n"
                    "\n"
                    "Usage: zeltar-cli [options] <command> [params]\n"
                    "or:    zeltar-cli [options] -named <command> [name=value]...\n"
                    "or:    zeltar-cli [options] help\n"
                    "or:    zeltar-cli [options] help <command>\n"
                    "\n"
                    "\n";
            text += args.BuildHelpMessage();
        }
        std::fputs(text.c_str(), stdout);
        // A bare call shows the whole help but is still a usage error, so it returns 1 and adds a
        // line on stderr, while an explicit -version returns 0.
        if (argc < 2) {
            std::fputs("Error: too few parameters\n", stderr);
            return 1;
        }
        return 0;
    }
    // Before the first use of -datadir, which would throw on a name that is not UTF-8.
    if (const std::optional<std::string> refusal{NonUtf8ConfigPathText(args)}) {
        std::fputs(tinyformat::FormatToString("Error: %s\n", *refusal).c_str(), stderr);
        return 1;
    }
    // Comes before the configuration is read, so a mistyped directory is reported by name and not
    // as a configuration error.
    if (!DataDirOptionValid(args)) {
        std::fputs(tinyformat::FormatToString("Error: Specified data directory \"%s\" does not exist.\n", args.GetOptionStringOr("-datadir", "")).c_str(), stderr);
        return 1;
    }
    // Must precede the chain selection, so that the chain is chosen with the settings of the file
    // taken into account.
    if (!args.ReadConfigFiles(error, true)) {
        std::fputs(tinyformat::FormatToString("Error reading configuration file: %s\n", error).c_str(), stderr);
        return 1;
    }
    // Both the lookup of the chain and its selection are inside the try block, so an exception
    // from either becomes a message and exit code 1.
    try {
        SelectBaseChainParams(args.GetSelectedChainType());
    } catch (const std::exception& e) {
        std::fputs(tinyformat::FormatToString("Error: %s\n", e.what()).c_str(), stderr);
        return 1;
    }
    // As the node judges it: through another user's link, that user's configuration and cookie
    // would choose where the commands and their passphrases go.
    fs::path datadir;
    // The folder depends on the chain, so this follows SelectBaseChainParams. If the call throws,
    // datadir stays empty and the link check below is skipped.
    try {
        datadir = args.GetNetDataDir();
    } catch (const std::exception&) {
        // No home to name a default from: only a caller that never needs the folder gets here.
    }
    if (!datadir.empty()) {
        // A returned text is the reason to refuse. The path tested is the one for the selected
        // chain, while the message names the base directory.
        if (const std::optional<std::string> refusal{ForeignLinkOnWayRefusal(datadir)}) {
            std::fputs(tinyformat::FormatToString("Error: Specified data directory \"%s\" cannot be used. %s.\n", fs::PathToUtf8String(args.GetBaseDataDir()), *refusal).c_str(),
                       stderr);
            return 1;
        }
    }
    return CONTINUE_EXECUTION;
}

void OnLibeventLog(int severity, const char* message)
{
    // Further errors are dropped until TakeLibeventError empties the slot. A null message is kept
    // as an empty string, so the failure itself is not lost.
    if (severity >= LIBEVENT_LOG_ERROR && !g_libevent_error) g_libevent_error = message ? message : "";
}

// Swapping with an empty optional hands the message over and clears the slot in one step. If
// errors A and B were logged, the first call returns A and the next returns nothing, as B was not
// kept.
std::optional<std::string> TakeLibeventError()
{
    std::optional<std::string> error;
    error.swap(g_libevent_error);
    return error;
}

// Run it after the options are parsed: the value is destroyed in argv itself, so code that needs
// the password must already hold a copy. The length is kept, so -rpcpassword=abc becomes
// -rpcpassword=xxx and the terminator stays in place.
void HideRpcPasswordArguments(int argc, char* argv[])
{
    for (int i{1}; i < argc; ++i) {
        char* argument{argv[i]};
        // The first argument that starts with neither sign is taken as the command, and what
        // follows belongs to it, so the scan ends there. An empty argument ends it too.
        if (argument[0] != '-' && argument[0] != '/') break;
        for (const std::string_view prefix : {"-rpcpassword=", "--rpcpassword="}) {
            // Only the prefix is compared, and its size is also the offset of the value. An empty
            // value gives a length of 0, and nothing is written.
            if (std::strncmp(argument, prefix.data(), prefix.size()) == 0) {
                char* value{argument + prefix.size()};
                std::memset(value, 'x', std::strlen(value));
            }
        }
    }
}

// Both names are ignored. Each call makes a new object, which the caller owns.
std::unique_ptr<ZeltarBasicInit> CreateClientInit(const std::string&, const std::string&)
{
    // No inter-process transport exists in this system, so the object holds no facility.
    return std::make_unique<ZeltarBasicInit>();
}
