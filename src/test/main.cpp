#include <key.h>

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv)
{
    // As in the programs: writing to a closed pipe is an EPIPE error, not the death of the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Keys sign only while the signing context exists, as between start-up and shutdown of the node.
    const SigningContextGuard signing_context;
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests fork; "threadsafe" re-executes the binary so threads started by other tests are safe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
