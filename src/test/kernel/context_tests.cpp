// The kernel context's once-per-process set-up and the environment check. The set-up is global,
// so the checks that construct contexts run in a child process.
#include <kernel/context.h>

#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void ConstructTwoContexts()
{
    size_t lines{0};
    {
        // Capturing starts before the first context so that its set-up line is seen; the second
        // context must not add another.
        const LogCapture capture;
        const kernel::Context first;
        const kernel::Context second;
        for (const std::string& line : capture.lines()) {
            if (line.find("Using the '") != std::string::npos && line.find("' SHA256 implementation") != std::string::npos) ++lines;
        }
    }
    // The parent's EXPECT_EXIT matches its pattern against the child's stderr, so the count is
    // printed there.
    std::fprintf(stderr, "implementation lines: %zu\n", lines);
    std::_Exit(lines == 1 ? 0 : 1);
}

TEST(KernelContext, OnlyTheFirstContextDoesTheGlobalSetUp)
{
    EXPECT_EXIT(ConstructTwoContexts(), ::testing::ExitedWithCode(0), "implementation lines: 1");
}

TEST(KernelContext, EnvironmentCheckReportsAFailingRandomSource)
{
    EXPECT_TRUE(kernel::CheckEnvironment());
    const kernel::SelfTests saved{kernel::g_self_tests};
    kernel::g_self_tests.os_random = [] { return false; };
    const util::Result<void> checked{kernel::CheckEnvironment()};
    // The table is global, so it is restored before the assertions: a failing ASSERT_FALSE returns
    // at once and would leave the failing source in place for later tests.
    kernel::g_self_tests = saved;
    ASSERT_FALSE(checked);
    EXPECT_EQ(util::ErrorString(checked).original, "OS cryptographic RNG sanity check failure. Aborting.");
}

} // namespace
