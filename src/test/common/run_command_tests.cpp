/*
 * Runs real child processes through RunCommandParseJSON, most of them short shell scripts, and
 * checks the parsed answer or the exact error text. ErrorOf turns an expected exception into a
 * string to compare. Since a call must also clean up after itself, OpenDescriptors, Zombies and
 * Ended read /proc to look for leaked descriptors, unreaped children and surviving processes.
 * Zombies counts across the whole test process, so a child left by one test can fail a later one.
 */
#include <common/run_command.h>

#include <test/util/file_helpers.h>
#include <univalue.h>
#include <util/subprocess.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::vector<std::string> Script(const std::string& script)
{
    return {"/bin/sh", "-c", script};
}

/** The error text of the exception the call raises, or "<no exception>". */
template <typename Exception, typename Fn>
std::string ErrorOf(Fn&& fn)
{
    try {
        fn();
    } catch (const Exception& e) {
        return e.what();
    }
    return "<no exception>";
}

size_t OpenDescriptors()
{
    size_t count{0};
    // The iteration holds a descriptor of its own that gets counted too, so the number is useful
    // just for comparing two calls.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator{"/proc/self/fd"}) ++count;
    return count;
}

/** Children of this process that have ended but were never reaped. */
size_t Zombies()
{
    size_t count{0};
    const std::string own_pid{std::to_string(::getpid())};
    for (const auto& entry : fs::directory_iterator{"/proc"}) {
        std::ifstream stat{entry.path() / "stat"};
        std::string line;
        // Entries that aren't processes have no such file, and a process can vanish between the
        // listing and this read.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...; comm may hold blanks, so read from its closing parenthesis.
        const size_t close{line.rfind(')')};
        // The state stands two characters after the parenthesis and the parent's id four after it:
        // in "812 (my sh) Z 700 1" they are 'Z' and "700 1". The length check keeps substr from
        // throwing on a short line.
        if (close == std::string::npos || close + 4 > line.size()) continue;
        const char state{line[close + 2]};
        const std::string rest{line.substr(close + 4)};
        // Compares the whole field up to the blank, so parent 7001 isn't taken for 700.
        if (state == 'Z' && rest.substr(0, rest.find(' ')) == own_pid) ++count;
    }
    return count;
}

/** True once the process is gone or only a zombie (of someone else), waiting up to five seconds. */
bool Ended(pid_t pid)
{
    for (int i{0}; i < 500; ++i) {
        std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
        std::string line;
        if (!std::getline(stat, line)) return true;
        const size_t close{line.rfind(')')};
        // A killed process whose parent has gone stays a zombie until its new parent reaps it,
        // which this test can't control, so that state counts as ended.
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(RunCommandParseJSON, EmptyCommandIsNull)
{
    EXPECT_TRUE(RunCommandParseJSON({}).IsNull());
    EXPECT_TRUE(RunCommandParseJSON({}, "input").IsNull());
}

TEST(RunCommandParseJSON, FirstLineOfOutputIsTheAnswer)
{
    const UniValue result{RunCommandParseJSON(Script(R"sh(printf '{"success": true, "n": 2}\nnot json\n')sh"))};
    ASSERT_TRUE(result.IsObject());
    EXPECT_EQ(result.Write(), R"sh({"success":true,"n":2})sh");

    // Since parsing stops at the first line, JSON spread over several lines fails with just its
    // opening brace as the text.
    EXPECT_EQ(ErrorOf<std::runtime_error>([] { RunCommandParseJSON(Script(R"sh(printf '{\n  "a": 1\n}\n')sh")); }), "Unable to parse JSON: {");
    EXPECT_EQ(ErrorOf<std::runtime_error>([] { RunCommandParseJSON(Script("exit 0")); }), "Unable to parse JSON: ");
}

// The script prints valid JSON and still fails: the exit status is checked before the output is
// parsed. The message quotes the first line of stderr and drops the rest.
TEST(RunCommandParseJSON, NonZeroExitComesBeforeTheOutput)
{
    const std::string script{R"sh(echo '{"ok": 1}'; echo 'first problem' >&2; echo 'second problem' >&2; exit 2)sh"};
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { RunCommandParseJSON(Script(script)); }),
              "RunCommandParseJSON error: process(/bin/sh -c " + script + ") returned 2: first problem\n");
}

TEST(RunCommandParseJSON, WordsAndInputArriveUnchanged)
{
    // The word "sh" after the script becomes $0, so "two words" is $1 and $# is 1. A word split at
    // its blank would give 2.
    const UniValue words{RunCommandParseJSON({"/bin/sh", "-c", R"sh(printf '["%s", %d]' "$1" $#)sh", "sh", "two words"})};
    EXPECT_EQ(words.Write(), R"sh(["two words",1])sh");

    // The explicit length 16 keeps the text past the null byte. The 200,000 further bytes exceed a
    // default Linux pipe buffer of 64 KiB, so the input can't go over in a single write.
    const std::string input{std::string{"a\0b\n\xff\x80 'q' \"d\"\r\n", 16} + std::string(200'000, 'z')};
    const UniValue echoed{RunCommandParseJSON(Script(R"sh(printf '"%s"\n' "$(od -An -tx1 -v | tr -d ' \n')")sh"), input)};
    std::string hex;
    // Taken as unsigned so that bytes such as 0xff don't give a negative index.
    for (unsigned char c : input) {
        constexpr char digits[]{"0123456789abcdef"};
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    EXPECT_EQ(echoed.GetStr(), hex);

    // Empty input is an immediate end of file, not an open pipe the child waits on.
    const UniValue nothing{RunCommandParseJSON(Script(R"sh(printf '%d\n' "$(wc -c)")sh"), "", 20s)};
    EXPECT_EQ(nothing.GetInt<int>(), 0);
}

// The child writes 1 MiB before it reads anything. A parent that sent all its input first would
// block on a full pipe while the child blocked on the other, so both directions must be served
// together. The script exits with 3 if the input arrives incomplete.
TEST(RunCommandParseJSON, LargeOutputBeforeLargeInputCompletes)
{
    const std::string script{R"sh(printf '"'; head -c 1048576 /dev/zero | tr '\0' a; printf '"\n'; [ "$(wc -c)" -eq 1048576 ] || exit 3)sh"};
    const UniValue result{RunCommandParseJSON(Script(script), std::string(1 << 20, 'i'), 60s)};
    EXPECT_EQ(result.GetStr(), std::string(1 << 20, 'a'));
}

TEST(RunCommandParseJSON, LostInputIsAnErrorAndTheChildIsReaped)
{
    const std::string error{ErrorOf<subprocess::OSError>([] { RunCommandParseJSON(Script("echo '{}'"), std::string(1 << 20, 'i'), 60s); })};
    // The write is buffered, so the broken pipe can surface either while writing or at the closing
    // flush.
    EXPECT_TRUE(error.starts_with("fwrite: ") || error.starts_with("fclose: ")) << error;
    EXPECT_EQ(Zombies(), 0u);
}

TEST(RunCommandParseJSON, ChildOwnsDefaultSignalsAndAProcessGroup)
{
    // In the SigIgn mask signal n is bit n-1, so 0x1000 is signal 13, SIGPIPE; the child must not
    // inherit it as ignored. Field 5 of stat is the process group, which equals the shell's own
    // pid when it leads its group.
    const UniValue result{RunCommandParseJSON(Script(
        R"sh(ign=$(sed -n 's/^SigIgn:\t//p' /proc/$$/status); blk=$(sed -n 's/^SigBlk:\t//p' /proc/$$/status); printf '[%d, %d, %d, %s]\n' $((0x$ign & 0x1000)) $((0x$blk)) $$ "$(cut -d' ' -f5 /proc/$$/stat)")sh"))};
    ASSERT_TRUE(result.IsArray());
    EXPECT_EQ(result[0].GetInt<int>(), 0);
    EXPECT_EQ(result[1].GetInt<int>(), 0);
    EXPECT_EQ(result[2].GetInt<int>(), result[3].GetInt<int>());
}

TEST(RunCommandParseJSON, TimeoutKillsTheWholeGroup)
{
    TempDir dir;
    const fs::path pid_file{dir.path() / "grandchild"};
    // The grandchild holds the output pipe, so waiting for end of file alone would never end.
    const std::string script{"sleep 30 & echo $! > " + fs::PathToUtf8String(pid_file) + "; wait"};
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { RunCommandParseJSON(Script(script), "", 1s); }),
              "RunCommandParseJSON error: process(/bin/sh -c " + script + ") timed out after 1 seconds\n");
    // Far below the grandchild's 30 seconds: the call did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(Zombies(), 0u);
    std::ifstream pid_in{pid_file};
    pid_t grandchild{0};
    ASSERT_TRUE(pid_in >> grandchild);
    // Killing the shell alone would leave the sleep running, so its end shows that the signal
    // reached the whole group.
    EXPECT_TRUE(Ended(grandchild));
}

TEST(RunCommandParseJSON, MissingProgramCannotStart)
{
    const std::string error{ErrorOf<subprocess::CalledProcessError>([] { RunCommandParseJSON({"/nonexistent/zeltar-signer", "enumerate"}); })};
    EXPECT_TRUE(error.starts_with("CreateProcess failed: ")) << error;
}

TEST(RunCommandParseJSON, ManyRunsLeaveNoDescriptorOrZombie)
{
    const size_t descriptors{OpenDescriptors()};
    for (int run{0}; run < 100; ++run) {
        try {
            // Covers success, a failing exit, unparsable output, a program that can't start and a
            // child that ignores its 262,144 bytes of input, 20 times each. Case 0 alone returns
            // normally; the others throw, and the handler drops the error because just the
            // leftovers count here.
            switch (run % 5) {
            case 0: RunCommandParseJSON(Script("echo '[1]'")); break;
            case 1: RunCommandParseJSON(Script("echo oops >&2; exit 4")); break;
            case 2: RunCommandParseJSON(Script("echo 'not json'")); break;
            case 3: RunCommandParseJSON({"/nonexistent/zeltar-signer"}); break;
            case 4: RunCommandParseJSON(Script("exit 0"), std::string(1 << 18, 'i')); break;
            }
        } catch (const std::exception&) {
        }
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(Zombies(), 0u);
}

} // namespace
