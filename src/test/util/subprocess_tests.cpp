#include <util/subprocess.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct RunResult {
    std::string output;
    std::string error;
    int exit_code;
};

RunResult RunChild(const std::vector<std::string>& words, const std::string& input = {})
{
    subprocess::Popen child{words};
    if (!input.empty()) child.write_input(input);
    auto [output, error] = child.communicate();
    EXPECT_EQ(output.length, output.buf.size());
    EXPECT_EQ(error.length, error.buf.size());
    return {std::string(output.buf.begin(), output.buf.end()), std::string(error.buf.begin(), error.buf.end()), child.wait_for_exit()};
}

TEST(Popen, WordsReachTheChildUnchanged)
{
    const std::vector<std::string> words{"two words", "say \"hi\"", "a\"b", "C:\\Program Files\\tool.exe", "a b\\", "", "cr\r", "tab\there", "--chain"};
    std::vector<std::string> command{"printf", "%s\\0"};
    command.insert(command.end(), words.begin(), words.end());
    const RunResult result{RunChild(command)};
    std::string expected;
    for (const std::string& word : words) expected += word + '\0';
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.exit_code, 0);
}

TEST(Popen, CollectsLongOutputWholeAndInOrder)
{
    // "0001\n" ... "4000\n": 20,000 bytes, past two doublings of the read buffer.
    const RunResult result{RunChild({"seq", "-w", "1", "4000"})};
    std::string expected;
    for (int i{1}; i <= 4000; ++i) {
        const std::string number{std::to_string(i)};
        expected += std::string(4 - number.size(), '0') + number + '\n';
    }
    ASSERT_EQ(result.output.size(), 20'000u);
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.error, "");
}

TEST(Popen, SilentChildGivesEmptyBuffers)
{
    const RunResult result{RunChild({"true"})};
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.exit_code, 0);
}

TEST(Popen, SeparatesErrorOutputAndKeepsExitCode)
{
    const RunResult result{RunChild({"sh", "-c", "echo out; echo err >&2; exit 7"})};
    EXPECT_EQ(result.output, "out\n");
    EXPECT_EQ(result.error, "err\n");
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(RunChild({"sh", "-c", "kill -9 $$"}).exit_code, 128 + 9);
}

TEST(Popen, InputReachesTheChildFollowedByEndOfFile)
{
    // cat ends only at end of file, so its exit proves the input was closed.
    EXPECT_EQ(RunChild({"cat"}, "{\"method\": \"enumerate\"}\n").output, "{\"method\": \"enumerate\"}\n");
    EXPECT_EQ(RunChild({"cat"}).output, "");
    // Far more than a pipe holds in both directions: writing and reading must overlap.
    std::string large;
    for (int i{0}; large.size() < 1'000'000; ++i) large += std::to_string(i) + ' ';
    EXPECT_EQ(RunChild({"cat"}, large).output, large);
}

TEST(Popen, UnstartableProgramRaisesCalledProcessError)
{
    const struct {
        std::vector<std::string> words;
        std::string text;
        int code;
    } cases[]{
        {{"zeltar-no-such-program", "--version"}, "CreateProcess failed: No such file or directory", ENOENT},
        {{}, "CreateProcess failed: Invalid argument", EINVAL},
    };
    for (const auto& c : cases) {
        try {
            subprocess::Popen child{c.words};
            ADD_FAILURE() << "started " << c.text;
        } catch (const subprocess::CalledProcessError& e) {
            EXPECT_EQ(std::string{e.what()}, c.text);
            EXPECT_EQ(e.retcode, c.code);
        }
    }
}

TEST(Popen, InputForAnExitedChildRaisesOSError)
{
    // A large input fails while it is written; a small one sits in the stream's buffer until the
    // close sends it. Either way the child never got it, and the caller must learn so.
    const struct {
        size_t input_size;
        bool wait_first;
        std::string operation;
    } cases[]{{1'000'000, false, "fwrite: "}, {10, true, "fclose: "}};
    for (const auto& c : cases) {
        subprocess::Popen child{{"true"}};
        if (c.wait_first) {
            EXPECT_EQ(child.wait_for_exit(), 0);
        }
        child.write_input(std::string(c.input_size, 'x'));
        try {
            child.communicate();
            ADD_FAILURE() << "no error for " << c.operation;
        } catch (const subprocess::OSError& e) {
            const std::string text{e.what()};
            EXPECT_EQ(text.rfind(c.operation, 0), 0u) << text;
            EXPECT_NE(text.find("(" + std::to_string(EPIPE) + ")"), std::string::npos) << text;
        }
        EXPECT_EQ(child.wait_for_exit(), 0);
    }
}

} // namespace
