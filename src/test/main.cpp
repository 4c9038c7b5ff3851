#include <key.h>
#include <random.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

int main(int argc, char** argv)
{
    // As in the programs: writing to a closed pipe is an EPIPE error, not the death of the process.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    // CTest starts a process per test (and death tests one more): the start-up seeding's 100 ms
    // stretch would be most of each one's run. Its output is as unpredictable when it is short.
    SetStartupStretchForTest(std::chrono::milliseconds{1});
    // Keys sign only while the signing context exists, as between start-up and shutdown of the node.
    // A death-test child starts without it: some children check the process as start-up leaves it,
    // before any random draw (and the context's randomisation draws); children that sign make their own.
    std::optional<SigningContextGuard> signing_context;
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) signing_context.emplace();
    // Death tests fork; "threadsafe" re-executes the binary so threads started by other tests are safe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Children that end without unwinding (death tests, killed helpers) leave their temporary
    // directories behind; they inherit TMPDIR, so one root per run, removed here, takes them all.
    std::optional<std::filesystem::path> run_root;
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
        std::string pattern{(std::filesystem::temp_directory_path() / "zt_XXXXXX").native()};
        // Traversable by others: some tests hand a directory inside it to an unprivileged child.
        if (::mkdtemp(pattern.data()) != nullptr && ::chmod(pattern.c_str(), 0711) == 0 &&
            ::setenv("TMPDIR", pattern.c_str(), 1) == 0) {
            run_root = pattern;
        }
    }
    const int result{RUN_ALL_TESTS()};
    if (run_root) {
        std::error_code ignored;
        std::filesystem::remove_all(*run_root, ignored);
    }
    return result;
}
