/*
 * Exercises the process helpers against the real system: commands run in a real shell, and their
 * outcome is read from captured log lines or from the shell's output. Several commands inspect
 * their own process through /proc and report a problem by exit code, which then shows up as a
 * logged failure. Calls that change process-wide state, such as SetupProcessEnvironment or pinning
 * to a CPU, run in EXPECT_EXIT children so that later tests are unaffected.
 */
#include <common/system.h>

#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

/** What /bin/sh -c prints for the command. */
std::string ShellOutput(const std::string& command)
{
    // The pipe is read until fread returns 0 and only then closed, so the command can write all
    // its output. Appending by count keeps any NUL bytes.
    std::string output;
    FILE* pipe{::popen(command.c_str(), "r")};
    // A marker text instead of an empty one, so a failed start cannot pass for a command that
    // printed nothing.
    if (pipe == nullptr) return "<popen failed>";
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

TEST(RunCommand, LogsOnlyFailuresWithExitCodeOrSignal)
{
    LogCapture capture;
    runCommand("");
    runCommand("exit 0");
    EXPECT_TRUE(capture.lines().empty());

    runCommand("exit 3");
    // $$ is the shell's own process id, so the shell kills itself. Death by a signal is reported
    // as 128 plus its number: 128 + 9 = 137.
    runCommand("kill -9 $$");
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0], "[warning] runCommand error: system(exit 3) returned 3\n");
    EXPECT_EQ(capture.lines()[1], "[warning] runCommand error: system(kill -9 $$) returned 137\n");
}

TEST(RunCommand, ManyThreadsAtOnceAllFinish)
{
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int code{1}; code <= 8; ++code) {
        // The code is captured by value because the loop variable changes while the threads run.
        // The short sleep makes the commands overlap.
        threads.emplace_back([code] { runCommand("sleep 0.05; exit " + std::to_string(code)); });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(capture.lines().size(), 8u);
    for (int code{1}; code <= 8; ++code) {
        // The threads may log in any order, so each line is counted by its text instead of being
        // looked up by position.
        EXPECT_EQ(capture.Count("system(sleep 0.05; exit " + std::to_string(code) + ") returned " + std::to_string(code) + "\n"), 1u);
    }
}

TEST(RunCommand, ChildGetsNoStrayDescriptorDefaultSigpipeAndNoBlockedSignals)
{
    // The test process ignores SIGPIPE as the programs do; block a signal too.
    struct sigaction current {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    // An ignored signal stays ignored across exec, so the SIGPIPE check below proves something
    // only if the parent really ignores it.
    ASSERT_EQ(current.sa_handler, SIG_IGN);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    // Opened without O_CLOEXEC, so a child would normally inherit it. A number of at least 3 keeps
    // it apart from the standard streams.
    const int stray{::open("/dev/null", O_RDONLY)};
    ASSERT_GE(stray, 3);

    LogCapture capture;
    const std::string fd_dir{"/proc/$$/fd/"};
    // Looking for descriptor 2 first proves that the /proc path works; otherwise a missing stray
    // descriptor would mean nothing.
    runCommand("[ -e " + fd_dir + "2 ] || exit 6; [ -e " + fd_dir + std::to_string(stray) + " ] && exit 5; exit 0");
    // SigIgn is a hexadecimal mask in which signal n has bit n - 1. SIGPIPE is 13, so its bit is 1
    // << 12 = 0x1000.
    runCommand("ign=$(sed -n 's/^SigIgn:\t//p' /proc/$$/status); [ $((0x$ign & 0x1000)) -eq 0 ] || exit 7");
    runCommand("blk=$(sed -n 's/^SigBlk:\t//p' /proc/$$/status); [ $((0x$blk)) -eq 0 ] || exit 8");
    ::close(stray);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // A check that failed would have logged a line with its exit code, 5 to 8, which names the
    // broken rule.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{});
}

TEST(ShellQuote, ShellGivesBackTheExactText)
{
    const std::vector<std::string> texts{
        "",
        "plain",
        "it's",
        "''",
        "'",
        "a'b'c",
        "$HOME ${PATH} $(id) $$",
        "`id`",
        "a; exit 9",
        "two\nlines\n",
        "\"double\" \\back\\",
        "tab\there * ? [a] ~ # & | < > ( ) !",
        std::string{"\x80\xff\xc3\xa9 high bytes"},
    };
    for (const std::string& text : texts) {
        // printf with %s adds no newline and interprets no escapes in its argument, so the output
        // must equal the text byte for byte.
        EXPECT_EQ(ShellOutput("printf %s " + ShellQuote(text)), text) << text;
    }
    // A single quote cannot be escaped inside single quotes: the quoting is closed, an escaped
    // quote added, and the quoting opened again.
    EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

TEST(ProcessEnvironment, NewFilesAreOwnerOnly)
{
    TempDir dir;
    const std::string path{fs::PathToUtf8String(dir.path() / "made")};
    // The file is requested with 0666 and must end up as 0600, so the group and other bits have to
    // be masked out. _Exit ends the child without running destructors or exit handlers.
    EXPECT_EXIT(
        {
            SetupProcessEnvironment();
            const int fd{::open(path.c_str(), O_CREAT | O_WRONLY, 0666)};
            struct stat st {};
            const bool owner_only{fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 0777) == 0600};
            std::_Exit(owner_only ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ProcessEnvironment, MissingLocaleDoesNotAbort)
{
    const char* old{std::getenv("LC_ALL")};
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved{old ? std::optional<std::string>{old} : std::nullopt};
    ::setenv("LC_ALL", "xx_XX.UTF-8", 1);
    // The locale really is missing here, so the child meets the failure it must survive.
    EXPECT_THROW((void)std::locale(""), std::runtime_error);
    // If the bad locale were still in effect, the uncaught exception would abort the child instead
    // of letting it exit with 0.
    EXPECT_EXIT(
        {
            SetupProcessEnvironment();
            (void)std::locale("");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    if (saved) {
        ::setenv("LC_ALL", saved->c_str(), 1);
    } else {
        ::unsetenv("LC_ALL");
    }
}

TEST(ProcessEnvironment, MachineFigures)
{
    EXPECT_TRUE(SetupSocketLibrary());
    EXPECT_GE(GetProcessorCount(), 1);
    // The child pins itself to CPU 0, so the count must follow the affinity mask and not the
    // machine. Exit code 2 separates a failed pinning from a wrong count.
    EXPECT_EXIT(
        {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(0, &one);
            if (sched_setaffinity(0, sizeof(one), &one) != 0) std::_Exit(2);
            std::_Exit(GetProcessorCount() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    const std::optional<size_t> memory{GetTotalPhysicalMemory()};
    ASSERT_TRUE(memory.has_value());
    EXPECT_GT(*memory, 0u);

    const auto first{GetProcessUptime()};
    const auto second{GetProcessUptime()};
    EXPECT_GT(first.count(), 0);
    // Equality is allowed because both readings can fall within one clock tick.
    EXPECT_LE(first, second);
}

TEST(PercentDecode, DecodesOnlyCompleteEscapes)
{
    // In "%%41" the first percent sign is followed by "%4", not two hex digits, so it is copied
    // and "%41" then decodes to "A". A plus sign is not turned into a space.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a%20b", "a b"},
        {"%4a", "J"},
        {"%4A", "J"},
        {"%zz", "%zz"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%%41", "%A"},
        {"%00", std::string(1, '\0')},
        {"a+b", "a+b"},
        {"%2fwallet%2F..", "/wallet/.."},
        {"%e2%82%ac", "\xe2\x82\xac"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(PercentDecode(input), expected) << input;
    }
}

} // namespace
