#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv)
{
    // As in the programs: writing to a closed pipe is an EPIPE error, not the death of the process.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests fork; "threadsafe" re-executes the binary so threads started by other tests are safe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
