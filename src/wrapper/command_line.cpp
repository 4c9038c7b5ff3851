// The wrapper's parser, its executable choice and texts, and the run of the program.
#include <wrapper/command_line.h>

#include <clientversion.h>
#include <common/args.h>
#include <common/license.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/strencodings.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace {

// One row per command word. The strings are literals, so a pointer copied from a row into an
// argument list stays valid until the exec.
struct CommandWord {
    std::string_view word;
    const char* executable;
    // Null when the program has a single form, which also spares ProgramArguments the call to
    // UseMultiprocessExecutables.
    const char* multiprocess_executable;
    /** Null when the executable takes no fixed argument. */
    const char* fixed_argument;
};

// Only gui and node have a multiprocess form; only they need the decision.
constexpr CommandWord COMMAND_WORDS[]{
    {"gui", "zeltar-qt", "zeltar-gui", nullptr},
    {"node", "zeltard", "zeltar-node", nullptr},
    {"rpc", "zeltar-cli", nullptr, "-named"},
    {"wallet", "zeltar-wallet", nullptr, nullptr},
};

// Writes by length and without a format string, so a percent sign in an option or error text is
// printed as it stands.
void WriteText(FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
}

/** The argument list of the program the command word names. */
std::vector<const char*> ProgramArguments(const WrapperCommandLine& command_line)
{
    for (const CommandWord& entry : COMMAND_WORDS) {
        if (entry.word != command_line.command) continue;
        // The null test comes first, so for rpc and wallet no configuration file is read and -m or
        // -M has no effect: "-m rpc" still starts zeltar-cli.
        const bool multiprocess{entry.multiprocess_executable != nullptr && UseMultiprocessExecutables(command_line)};
        std::vector<const char*> args{multiprocess ? entry.multiprocess_executable : entry.executable};
        // Goes ahead of the user's own arguments: "rpc stop" becomes "zeltar-cli -named stop".
        if (entry.fixed_argument != nullptr) args.push_back(entry.fixed_argument);
        args.insert(args.end(), command_line.command_args.begin(), command_line.command_args.end());
        return args;
    }
    // Reached when no row matches the word. RunWrapper turns the exception into a message and
    // status 1.
    throw std::runtime_error{tinyformat::FormatToString("Unrecognized command: '%s'", std::string{command_line.command})};
}

} // namespace

// One pass from index 1, since index 0 is the program's own name. Arguments belong to the wrapper
// until the first command word, and to the started program after it. For "-m node -v" the result
// is multiprocess true, command "node" and "-v" in command_args, with version_requested still
// false.
WrapperCommandLine ParseWrapperCommandLine(int argc, const char* const argv[])
{
    WrapperCommandLine command_line;
    command_line.command_args.reserve(argc > 0 ? argc : 0);
    for (int i{1}; i < argc; ++i) {
        const std::string_view arg{argv[i]};
        // Has to be the first test: otherwise a -h or an unknown dash option meant for the started
        // program would be taken or refused here.
        if (!command_line.command.empty()) {
            command_line.command_args.push_back(argv[i]);
        } else if (arg.empty()) {
            // Must be skipped before the front() call below, which is undefined on an empty view.
            // An empty word could not serve as the command either, because empty means that none
            // was found yet.
            continue;
        } else if (arg == "-m" || arg == "--multiprocess") {
            // The last choice wins, so "-m -M" ends up monolithic.
            command_line.multiprocess = true;
        } else if (arg == "-M" || arg == "--monolithic") {
            command_line.multiprocess = false;
        } else if (arg == "-v" || arg == "--version") {
            command_line.version_requested = true;
        } else if (arg == "-h" || arg == "--help" || arg == "help") {
            command_line.help_requested = true;
        } else if (arg.front() == '-') {
            throw std::runtime_error{tinyformat::FormatToString("Unknown option: %s", argv[i])};
        } else {
            command_line.command = arg;
        }
    }
    return command_line;
}

bool UseMultiprocessExecutables(const WrapperCommandLine& command_line)
{
    // An explicit choice is final and leaves the started program's options and configuration
    // unread.
    if (command_line.multiprocess) return *command_line.multiprocess;

    // No option registered: every option of the started program passes as a plain value.
    ArgsManager args;
    args.SetUnregisteredFlags(ANY_VALUE);
    // The null fills the slot of the program name, so the user's arguments begin at index 1 as in
    // a real argument array.
    std::vector<const char*> argv{nullptr};
    argv.insert(argv.end(), command_line.command_args.begin(), command_line.command_args.end());
    std::string error;
    // A failure only warns, because this parse merely picks the executable. The started program
    // gets the same arguments and judges them itself.
    if (!args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) {
        WriteText(stderr, tinyformat::FormatToString("Warning: failed to parse subcommand command line options: %s\n", error));
    }
    // The files are read whole and closed here, so nothing stays open across the exec.
    if (!args.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) {
        WriteText(stderr, tinyformat::FormatToString("Warning: failed to parse subcommand config: %s\n", error));
    }
    // Follows the reading of the files and precedes the lookups, so that settings in the selected
    // chain's section are in view when the three options are asked for.
    args.SelectNetworkSection(args.GetSelectedChainName());
    // One of the three is enough: "node -ipcbind=unix" starts zeltar-node without -m.
    return args.IsOptionSet("-ipcbind") || args.IsOptionSet("-ipcconnect") || args.IsOptionSet("-ipcfd");
}

std::string WrapperUsageText(const std::string& program_name)
{
    return tinyformat::FormatToString(
        "Usage: %s [OPTIONS] COMMAND...\n"
        "\n"
        "Options:\n"
        "  -m, --multiprocess     Run multiprocess binaries zeltar-node, zeltar-gui.\n"
        "  -M, --monolithic       Run monolithic binaries zeltard, zeltar-qt. (Default behavior)\n"
        "  -v, --version          Show version information\n"
        "  -h, --help             Show full help message\n"
        "\n"
        "Commands:\n"
        "  gui [ARGS]     Start GUI, equivalent to running 'zeltar-qt [ARGS]' or 'zeltar-gui [ARGS]'.\n"
        "  node [ARGS]    Start node, equivalent to running 'zeltard [ARGS]' or 'zeltar-node [ARGS]'.\n"
        "  rpc [ARGS]     Call RPC method, equivalent to running 'zeltar-cli -named [ARGS]'.\n"
        "  wallet [ARGS]  Call wallet command, equivalent to running 'zeltar-wallet [ARGS]'.\n"
        "  tx [ARGS]      Manipulate hex-encoded transactions, equivalent to running 'zeltar-tx [ARGS]'.\n"
        "  help           Show full help message.\n",
        program_name);
}

std::string WrapperAdditionalCommandsText()
{
    return tinyformat::FormatToString(
        "\n"
        "Additional less commonly used commands:\n"
        "  bench [ARGS]      Run bench command, equivalent to running 'bench_zeltar [ARGS]'.\n"
        "  chainstate [ARGS] Run zeltar kernel chainstate util, equivalent to running 'zeltar-chainstate [ARGS]'.\n"
        "  test [ARGS]       Run unit tests, equivalent to running 'test_zeltar [ARGS]'.\n"
        "  test-gui [ARGS]   Run GUI unit tests, equivalent to running 'test_zeltar-qt [ARGS]'.\n");
}

std::string WrapperHintText(const std::string& program_name)
{
    return tinyformat::FormatToString("\nRun '%s help' to see additional commands (e.g. for testing and debugging).\n", program_name);
}

std::string WrapperVersionText()
{
    // Only the licence text is wrapped, at 79 columns with no indent; the version line stays
    // whole.
    return tinyformat::FormatToString("%s\n%s\n", "Zeltar version " + FullVersionWithCommit(), WrapParagraph(BuildLicenseInfo(), 79, 0));
}

int RunWrapper(int argc, const char* const argv[], const ExecFunction& exec)
{
    // A process may be started with no argument at all; its texts then name an empty program.
    const char* const argv0{argc > 0 && argv[0] != nullptr ? argv[0] : ""};
    // Parsing, the choice of executable and the launch all run inside this block, so an exception
    // from them becomes a message and status 1 instead of ending the process abruptly.
    try {
        const WrapperCommandLine command_line{ParseWrapperCommandLine(argc, argv)};
        // Version outranks help and a command word: "-v node" prints the version and starts
        // nothing.
        if (command_line.version_requested) {
            WriteText(stdout, WrapperVersionText());
            return 0;
        }
        // The texts show the file name alone, "zeltar" for "/usr/bin/zeltar", while the error
        // message below uses the first argument in full.
        const std::string program_name{fs::PathToUtf8String(fs::PathFromUtf8String(argv0).filename())};
        if (command_line.help_requested || command_line.command.empty()) {
            WriteText(stdout, WrapperUsageText(program_name));
            WriteText(stdout, command_line.help_requested ? WrapperAdditionalCommandsText() : WrapperHintText(program_name));
            // Both cases print the usage, but a missing command word counts as an error, so a
            // calling script sees status 1.
            return command_line.help_requested ? 0 : 1;
        }
        // When the real exec succeeds, the new program replaces this process and nothing after
        // this call runs.
        LaunchExecutable(ProgramArguments(command_line), argv0, exec);
        return 0;
    } catch (const std::exception& e) {
        WriteText(stderr, tinyformat::FormatToString("Error: %s\nTry '%s --help' for more information.\n", e.what(), argv0));
        return 1;
    }
}
