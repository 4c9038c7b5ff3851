#include <key.h>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

int main(int argc, char** argv)
{
    // As in the programs: writing to a closed pipe is an EPIPE error, not the death of the process.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    // Keys sign only while the signing context exists, as between start-up and shutdown of the node.
    // A death-test child starts without it: some children check the process as start-up leaves it,
    // before any random draw (and the context's randomisation draws); children that sign make their own.
    std::optional<SigningContextGuard> signing_context;
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) signing_context.emplace();
    // Death tests fork; "threadsafe" re-executes the binary so threads started by other tests are safe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
