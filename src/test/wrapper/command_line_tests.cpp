// The wrapper run end to end with a recorded exec call: texts, exit statuses, command words and the
// choice of the multiprocess executables.
#include <wrapper/command_line.h>

#include <clientversion.h>
#include <common/license.h>
#include <test/util/file_helpers.h>
#include <test/util/temporary_home.h>
#include <test/wrapper/exec_recorder.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

const std::string ARGV0{"./build/src/zeltar"};

const std::string USAGE{
    "Usage: zeltar [OPTIONS] COMMAND...\n"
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
    "  help           Show full help message.\n"};

const std::string ADDITIONAL{
    "\n"
    "Additional less commonly used commands:\n"
    "  bench [ARGS]      Run bench command, equivalent to running 'bench_zeltar [ARGS]'.\n"
    "  chainstate [ARGS] Run zeltar kernel chainstate util, equivalent to running 'zeltar-chainstate [ARGS]'.\n"
    "  test [ARGS]       Run unit tests, equivalent to running 'test_zeltar [ARGS]'.\n"
    "  test-gui [ARGS]   Run GUI unit tests, equivalent to running 'test_zeltar-qt [ARGS]'.\n"};

const std::string HINT{"\nRun 'zeltar help' to see additional commands (e.g. for testing and debugging).\n"};

std::string ErrorText(const std::string& message, const std::string& argv0 = ARGV0)
{
    return "Error: " + message + "\nTry '" + argv0 + " --help' for more information.\n";
}

std::string VersionText()
{
    return "Zeltar version " + FullVersionWithCommit() + "\n" + WrapParagraph(BuildLicenseInfo(), 79, 0) + "\n";
}

struct Outcome {
    std::optional<int> status; //!< unset when a program was started
    std::string out;
    std::string err;
    std::vector<ExecCall> calls;
};

std::vector<const char*> ArgumentVector(const std::string& argv0, const std::vector<std::string>& args)
{
    std::vector<const char*> argv{argv0.c_str()};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    return argv;
}

/** The arguments bracketed, for a case's trace: empty ones stay visible. */
std::string Bracketed(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& arg : args) text += "[" + arg + "]";
    return text;
}

/**
 * Runs the wrapper with a recorder for the exec call and both standard streams captured. HOME
 * points at an empty directory, so no configuration of the machine's user takes part.
 */
class WrapperRun : public ::testing::Test
{
protected:
    Outcome Run(const std::vector<std::string>& args, const std::string& argv0 = ARGV0)
    {
        ExecRecorder recorder{ExecRecorder::StartingAnything()};
        const std::vector<const char*> argv{ArgumentVector(argv0, args)};
        Outcome outcome;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            outcome.status = RunWrapper(static_cast<int>(argv.size()), argv.data(), recorder.Function());
        } catch (const ProgramStarted&) {
        }
        outcome.out = testing::internal::GetCapturedStdout();
        outcome.err = testing::internal::GetCapturedStderr();
        outcome.calls = recorder.Calls();
        return outcome;
    }

    /** The started program's file name and its arguments after argv[0]; fails unless exactly one program was started. */
    std::pair<std::string, std::vector<std::string>> Started(const std::vector<std::string>& args)
    {
        const Outcome outcome{Run(args)};
        EXPECT_FALSE(outcome.status.has_value()) << outcome.err;
        if (outcome.calls.size() != 1) {
            ADD_FAILURE() << outcome.calls.size() << " exec calls";
            return {};
        }
        const ExecCall& call{outcome.calls.front()};
        EXPECT_EQ(call.argv.at(0), call.file);
        return {fs::PathToUtf8String(fs::PathFromUtf8String(call.file).filename()), {call.argv.begin() + 1, call.argv.end()}};
    }

    /** A data directory whose zeltar.conf holds the text (none when empty); its path replaces "<d>" in the arguments. */
    std::vector<std::string> WithDataDir(const std::string& conf, std::vector<std::string> args)
    {
        const fs::path file{m_datadir.path() / "zeltar.conf"};
        if (conf.empty()) {
            std::error_code ignored;
            fs::remove(file, ignored);
        } else {
            EXPECT_TRUE(WriteRaw(file, conf));
        }
        for (std::string& arg : args) {
            if (const size_t at{arg.find("<d>")}; at != std::string::npos) arg.replace(at, 3, fs::PathToUtf8String(m_datadir.path()));
        }
        return args;
    }

    TemporaryHome m_home;
    TempDir m_datadir;
};

struct TextCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

TEST_F(WrapperRun, PrintsItsTextsAndStartsNothing)
{
    const std::vector<TextCase> cases{
        {{}, 1, USAGE + HINT, ""},
        {{""}, 1, USAGE + HINT, ""},
        {{"help"}, 0, USAGE + ADDITIONAL, ""},
        {{"help", "gui"}, 0, USAGE + ADDITIONAL, ""},
        {{"-h", "gui"}, 0, USAGE + ADDITIONAL, ""},
        {{"--help"}, 0, USAGE + ADDITIONAL, ""},
        {{"-v", "gui"}, 0, VersionText(), ""},
        {{"-v", "-h"}, 0, VersionText(), ""},
        {{"--version", "tx"}, 0, VersionText(), ""},
        {{"-help"}, 1, "", ErrorText("Unknown option: -help")},
        {{"-?"}, 1, "", ErrorText("Unknown option: -?")},
        {{"-"}, 1, "", ErrorText("Unknown option: -")},
        {{"--Help"}, 1, "", ErrorText("Unknown option: --Help")},
        {{"-V", "gui"}, 1, "", ErrorText("Unknown option: -V")},
        {{"tx"}, 1, "", ErrorText("Unrecognized command: 'tx'")},
        {{"bench"}, 1, "", ErrorText("Unrecognized command: 'bench'")},
        {{"test-gui"}, 1, "", ErrorText("Unrecognized command: 'test-gui'")},
        {{"Node"}, 1, "", ErrorText("Unrecognized command: 'Node'")},
        {{"-x"}, 1, "", ErrorText("Unknown option: -x")},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(Bracketed(c.args));
        const Outcome outcome{Run(c.args)};
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_TRUE(outcome.calls.empty());
    }
}

TEST_F(WrapperRun, ProgramNameIsTheFileNameOfTheFirstArgument)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"./build/src/zeltar", "zeltar"},
        {"zeltar", "zeltar"},
        {"/opt/zeltar/bin/zeltar.exe", "zeltar.exe"},
        {"../zeltar-0.3", "zeltar-0.3"},
    };
    for (const auto& [argv0, name] : cases) {
        SCOPED_TRACE(argv0);
        const Outcome outcome{Run({}, argv0)};
        EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')), "Usage: " + name + " [OPTIONS] COMMAND...");
        EXPECT_EQ(outcome.out.substr(outcome.out.rfind("Run '")), "Run '" + name + " help' to see additional commands (e.g. for testing and debugging).\n");
    }
    // The error text names the first argument as given, not the program name.
    EXPECT_EQ(Run({"-x"}, "/opt/zeltar/bin/zeltar.exe").err, ErrorText("Unknown option: -x", "/opt/zeltar/bin/zeltar.exe"));
}

TEST_F(WrapperRun, FirstArgumentThatIsNotUtf8IsAnError)
{
    const Outcome outcome{Run({}, "./\xff")};
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("Cannot convert character sequence"), std::string::npos) << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with("Error: ")) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with("\nTry './\xff --help' for more information.\n")) << outcome.err;
}

TEST(ParseWrapperCommandLine, KeepsEverythingAfterTheCommandWordUntouched)
{
    const std::vector<const char*> argv{"zeltar", "", "-m", "gui", "-v", "-h", "", "help", "--monolithic", "-x"};
    const WrapperCommandLine parsed{ParseWrapperCommandLine(static_cast<int>(argv.size()), argv.data())};
    EXPECT_EQ(parsed.multiprocess, true);
    EXPECT_FALSE(parsed.version_requested);
    EXPECT_FALSE(parsed.help_requested);
    EXPECT_EQ(parsed.command, "gui");
    // The very pointers the process was given: nothing is copied.
    EXPECT_EQ(parsed.command_args, (std::vector<const char*>{argv.begin() + 4, argv.end()}));
}

TEST(ParseWrapperCommandLine, ReadsItsOwnOptions)
{
    struct Case {
        std::vector<const char*> args;
        std::optional<bool> multiprocess;
        bool version;
        bool help;
        std::string command;
    };
    const std::vector<Case> cases{
        {{}, std::nullopt, false, false, ""},
        {{"-m", "-M", "gui"}, false, false, false, "gui"},
        {{"-M", "--multiprocess", "node"}, true, false, false, "node"},
        {{"--monolithic"}, false, false, false, ""},
        {{"-v", "-h", "rpc"}, std::nullopt, true, true, "rpc"},
        {{"--version"}, std::nullopt, true, false, ""},
        {{"help", "wallet"}, std::nullopt, false, true, "wallet"},
        {{"", "", "tx"}, std::nullopt, false, false, "tx"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"zeltar"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const WrapperCommandLine parsed{ParseWrapperCommandLine(static_cast<int>(argv.size()), argv.data())};
        EXPECT_EQ(parsed.multiprocess, c.multiprocess);
        EXPECT_EQ(parsed.version_requested, c.version);
        EXPECT_EQ(parsed.help_requested, c.help);
        EXPECT_EQ(parsed.command, c.command);
        EXPECT_TRUE(parsed.command_args.empty());
    }
    const std::vector<const char*> unknown{"zeltar", "-mM", "gui"};
    try {
        ParseWrapperCommandLine(static_cast<int>(unknown.size()), unknown.data());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown option: -mM");
    }
}

using Arguments = std::vector<std::string>;

struct StartCase {
    Arguments args;
    std::string executable;
    Arguments passed;
};

TEST_F(WrapperRun, CommandWordsNameTheirExecutables)
{
    const std::vector<StartCase> cases{
        {{"gui", "a", "b"}, "zeltar-qt", {"a", "b"}},
        {{"-m", "gui"}, "zeltar-gui", {}},
        {{"-m", "-M", "gui"}, "zeltar-qt", {}},
        {{"node"}, "zeltard", {}},
        {{"-m", "node"}, "zeltar-node", {}},
        {{"rpc", "-regtest", "getblockcount"}, "zeltar-cli", {"-named", "-regtest", "getblockcount"}},
        {{"-m", "rpc"}, "zeltar-cli", {"-named"}},
        {{"wallet"}, "zeltar-wallet", {}},
        {{"-m", "wallet", "info"}, "zeltar-wallet", {"info"}},
        {{"gui", "-v", "-h"}, "zeltar-qt", {"-v", "-h"}},
        {{"", "node", "", "a b", "help"}, "zeltard", {"", "a b", "help"}},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(Bracketed(c.args));
        EXPECT_EQ(Started(c.args), std::make_pair(c.executable, c.passed));
    }
}

TEST_F(WrapperRun, IpcOptionsSelectTheMultiprocessExecutable)
{
    struct Case {
        std::string conf;
        Arguments args;
        std::string executable;
    };
    const std::vector<Case> cases{
        {"", {"node", "-ipcbind=unix"}, "zeltar-node"},
        {"", {"-M", "node", "-ipcbind=unix"}, "zeltard"},
        {"", {"node", "-noipcbind"}, "zeltar-node"},
        {"", {"gui", "-ipcconnect=unix"}, "zeltar-gui"},
        {"", {"node", "--ipcfd=3"}, "zeltar-node"},
        // The started program's options end at its first word without a dash.
        {"", {"node", "-datadir=<d>", "x", "-ipcconnect=unix"}, "zeltard"},
        {"ipcfd=3\n", {"node", "-datadir=<d>"}, "zeltar-node"},
        {"ipcfd=3\n", {"-M", "node", "-datadir=<d>"}, "zeltard"},
        {"[regtest]\nipcfd=3\n", {"node", "-datadir=<d>", "-regtest"}, "zeltar-node"},
        {"[test]\nipcfd=3\n", {"node", "-datadir=<d>", "-regtest"}, "zeltard"},
        {"[test]\nipcbind=unix\n", {"gui", "-datadir=<d>", "-testnet"}, "zeltar-gui"},
        {"ipcbind=unix\n", {"node", "-datadir=<d>", "-noipcbind"}, "zeltar-node"},
        {"rpcport=1\n", {"node", "-datadir=<d>"}, "zeltard"},
    };
    for (const Case& c : cases) {
        const Arguments args{WithDataDir(c.conf, c.args)};
        SCOPED_TRACE(c.conf + Bracketed(args));
        EXPECT_EQ(Started(args).first, c.executable);
    }
}

TEST_F(WrapperRun, ConflictingChainsEndTheDecision)
{
    const Outcome outcome{Run({"node", "-regtest", "-testnet"})};
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, ErrorText("Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one."));
    EXPECT_TRUE(outcome.calls.empty());

    // With -m or -M nothing is read: the arguments go to the program as they are.
    EXPECT_EQ(Started({"-m", "node", "-regtest", "-testnet"}), std::make_pair(std::string{"zeltar-node"}, Arguments{"-regtest", "-testnet"}));
    EXPECT_EQ(Started({"-M", "node", "-regtest", "-testnet"}), std::make_pair(std::string{"zeltard"}, Arguments{"-regtest", "-testnet"}));
}

TEST_F(WrapperRun, UnreadableOptionsOrConfigurationOnlyWarn)
{
    const std::string missing{fs::PathToUtf8String(m_datadir.path() / "missing")};
    Outcome outcome{Run({"node", "-datadir=" + missing})};
    EXPECT_EQ(outcome.err, "Warning: failed to parse subcommand config: specified data directory \"" + missing + "\" does not exist.\n");
    ASSERT_EQ(outcome.calls.size(), 1U);
    EXPECT_EQ(fs::PathFromUtf8String(outcome.calls[0].file).filename(), "zeltard");

    outcome = Run({"node", "-includeconf=other.conf", "-ipcbind=unix"});
    EXPECT_TRUE(outcome.err.starts_with("Warning: failed to parse subcommand command line options: -includeconf cannot be used from commandline; -includeconf="))
        << outcome.err;
    ASSERT_EQ(outcome.calls.size(), 1U);
    EXPECT_EQ(fs::PathFromUtf8String(outcome.calls[0].file).filename(), "zeltar-node");
}

TEST_F(WrapperRun, IncludesOnTheProgramsCommandLineNeverAbortTheDecision)
{
    // The program reports its own option error; the wrapper only warns and starts it.
    const std::string datadir{"-datadir=" + fs::PathToUtf8String(m_datadir.path())};
    const std::vector<std::pair<std::string, Arguments>> cases{
        {"zeltard", {"node", datadir, "-includeconf=x"}},
        {"zeltar-qt", {"gui", datadir, "-includeconf"}},
        {"zeltard", {"node", datadir, "-noincludeconf=0"}},
        {"zeltard", {"node", "-includeconf=x"}},
    };
    const fs::path default_dir{m_home.path() / ".zeltar"};
    ASSERT_TRUE(fs::create_directories(default_dir));
    for (const bool with_file : {false, true}) {
        for (const fs::path& dir : {m_datadir.path(), default_dir}) {
            std::error_code ignored;
            fs::remove(dir / "zeltar.conf", ignored);
            if (with_file) {
                ASSERT_TRUE(WriteRaw(dir / "zeltar.conf", ""));
            }
        }
        for (const auto& [program, args] : cases) {
            SCOPED_TRACE(Bracketed(args) + (with_file ? " with an empty configuration file" : " without a configuration file"));
            const Outcome outcome{Run(args)};
            EXPECT_FALSE(outcome.status.has_value()) << outcome.err;
            EXPECT_TRUE(outcome.err.starts_with("Warning: failed to parse subcommand command line options: -includeconf cannot be used from commandline; -includeconf="))
                << outcome.err;
            ASSERT_EQ(outcome.calls.size(), 1U);
            EXPECT_EQ(fs::PathToUtf8String(fs::PathFromUtf8String(outcome.calls[0].file).filename()), program);
            EXPECT_EQ(Arguments(outcome.calls[0].argv.begin() + 1, outcome.calls[0].argv.end()), Arguments(args.begin() + 1, args.end()));
        }
    }
}

TEST_F(WrapperRun, RpcAndWalletReadNoConfiguration)
{
    // A directory in the configuration file's place makes every read fail.
    const Arguments datadir{WithDataDir("", {"-datadir=<d>"})};
    ASSERT_TRUE(fs::create_directory(m_datadir.path() / "zeltar.conf"));
    for (const std::string word : {"rpc", "wallet"}) {
        SCOPED_TRACE(word);
        const Outcome outcome{Run({word, datadir[0]})};
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.calls.size(), 1U);
    }
    // The same layout does warn when the decision reads it.
    const Outcome node{Run({"node", datadir[0]})};
    EXPECT_EQ(node.err, "Warning: failed to parse subcommand config: Config file \"" + fs::PathToUtf8String(m_datadir.path() / "zeltar.conf") +
                            "\" is a directory.\n");
}

} // namespace
