// Where the wrapper looks for the program it starts, in temporary layouts, with a recorded exec call.
#include <wrapper/launch.h>

#include <test/util/file_helpers.h>
#include <test/wrapper/exec_recorder.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

namespace {

/** A temporary installation: the wrapper's file at <t>/bin/zeltar and whatever executables a test places. */
class Layout
{
public:
    // The wrapper's file is left empty because no test runs it; it only has to exist so that a
    // path to it can be resolved.
    Layout()
    {
        fs::create_directories(Path("bin"));
        EXPECT_TRUE(WriteRaw(Path("bin/zeltar"), ""));
    }

    fs::path Path(const std::string& relative) const { return m_root.path() / fs::PathFromUtf8String(relative); }
    std::string Text(const std::string& relative) const { return fs::PathToUtf8String(Path(relative)); }

    // The mode is set with chmod after writing, so the umask of the test run cannot change it. The
    // script's text never runs: the recorder asks access() about the file and goes no further.
    void Place(const std::string& relative, mode_t mode = 0755) const
    {
        fs::create_directories(Path(relative).parent_path());
        EXPECT_TRUE(WriteRaw(Path(relative), "#!/bin/sh\n"));
        EXPECT_EQ(::chmod(Text(relative).c_str(), mode), 0);
    }

    // Exactly one of started and error is filled by a launch: started when an exec succeeded,
    // otherwise the error text. The attempts are filled in both cases, so a test can check the
    // order of the search as well as its end.
    struct Result {
        std::optional<ExecCall> started;
        std::string error; //!< the thrown error's text, or "returned" when the launch returned
        std::vector<std::string> attempts;
    };

    /** Launches zeltard with the wrapper's file at the given place and the first argument given. */
    Result Launch(ExecRecorder recorder, const std::string& argv0, const std::string& wrapper = "bin/zeltar") const
    {
        // The list has no closing null, unlike the argv handed to ExecCandidate below. The
        // recorder reads up to a null pointer, so the launch has to add one. The empty last
        // argument shows that an empty string is passed on and not dropped.
        const std::vector<const char*> args{"zeltard", "-printtoconsole", ""};
        Result result;
        try {
            // The function made here points back at this recorder, which is a parameter and so
            // outlives the launch. Calling Function() on a recorder that is moved or destroyed
            // afterwards would leave that pointer dangling.
            LaunchExecutableFrom(Path(wrapper), args, argv0, recorder.Function());
            result.error = "returned";
        } catch (const ProgramStarted& started) {
            // ProgramStarted does not derive from std::exception, so a started program cannot end
            // up in the error branch below.
            result.started = started.call;
        } catch (const std::exception& e) {
            result.error = e.what();
        }
        for (const ExecCall& call : recorder.Calls()) result.attempts.push_back(call.file);
        return result;
    }

private:
    TempDir m_root;
};

// Checks the order by removing the front places one at a time. With first = 1 the libexec file is
// missing, so the search tries libexec, gets ENOENT, then starts bin/daemon/zeltard: two attempts,
// which is first + 1.
TEST(LaunchExecutable, PrefersLibexecThenDaemonThenTheWrappersFolder)
{
    const std::vector<std::string> places{"libexec/zeltard", "bin/daemon/zeltard", "bin/zeltard"};
    // Each layout holds its place and every later one: the earliest existing candidate wins.
    for (size_t first{0}; first < places.size(); ++first) {
        SCOPED_TRACE(places[first]);
        const Layout layout;
        for (size_t i{first}; i < places.size(); ++i) layout.Place(places[i]);
        const Layout::Result result{layout.Launch(ExecRecorder::LookingAtFiles(), layout.Text("bin/zeltar"))};
        ASSERT_TRUE(result.started.has_value()) << result.error;
        EXPECT_EQ(result.started->file, layout.Text(places[first]));
        // The child sees the path it was found under, then its arguments whole.
        EXPECT_EQ(result.started->argv, (std::vector<std::string>{layout.Text(places[first]), "-printtoconsole", ""}));
        EXPECT_EQ(result.attempts.size(), first + 1);
    }
}

// A first argument without a slash means the shell found the wrapper through PATH, so the bare
// program name is tried after the three places beside the wrapper. The recorder notes the call
// before its lookup, which is why both the last attempt and argv[0] read "zeltard" and not the
// full path found.
TEST(LaunchExecutable, StartedByBareNameFallsBackToThePath)
{
    const Layout layout;
    layout.Place("path/zeltard");
    const Layout::Result result{layout.Launch(ExecRecorder::LookingAtFiles({layout.Path("path")}), "zeltar")};
    ASSERT_TRUE(result.started.has_value()) << result.error;
    EXPECT_EQ(result.attempts, (std::vector<std::string>{layout.Text("libexec/zeltard"), layout.Text("bin/daemon/zeltard"), layout.Text("bin/zeltard"), "zeltard"}));
    EXPECT_EQ(result.started->argv, (std::vector<std::string>{"zeltard", "-printtoconsole", ""}));
}

// The wrapper sits in tools here, so the libexec folder next to it must not be tried although it
// holds a startable file. Two attempts remain: the daemon folder, then the wrapper's own.
TEST(LaunchExecutable, LibexecOnlyBesideABinFolder)
{
    const Layout layout;
    layout.Place("libexec/zeltard");
    layout.Place("tools/zeltard");
    ASSERT_TRUE(WriteRaw(layout.Path("tools/zeltar"), ""));
    const Layout::Result result{layout.Launch(ExecRecorder::LookingAtFiles(), layout.Text("tools/zeltar"), "tools/zeltar")};
    ASSERT_TRUE(result.started.has_value()) << result.error;
    EXPECT_EQ(result.attempts, (std::vector<std::string>{layout.Text("tools/daemon/zeltard"), layout.Text("tools/zeltard")}));
}

// The wrapper is named through elsewhere/links, a link to bin. Taken literally, its folder is
// called links and has no libexec beside it; the file is found only once the link has been
// followed to bin.
TEST(LaunchExecutable, TheWrappersFolderIsResolvedThroughLinks)
{
    const Layout layout;
    layout.Place("libexec/zeltard");
    fs::create_directories(layout.Path("elsewhere"));
    fs::create_directory_symlink(layout.Path("bin"), layout.Path("elsewhere/links"));
    const Layout::Result result{layout.Launch(ExecRecorder::LookingAtFiles(), "zeltar", "elsewhere/links/zeltar")};
    ASSERT_TRUE(result.started.has_value()) << result.error;
    EXPECT_EQ(result.started->file, layout.Text("libexec/zeltard"));
}

// Mode 0644 makes access() answer EACCES, for root too, since no execute bit is set. Only a
// missing file lets the search go on, so the two startable files further down are never attempted
// and the user sees the permission problem.
TEST(LaunchExecutable, ACandidateThatCannotStartEndsTheSearch)
{
    const Layout layout;
    layout.Place("libexec/zeltard", 0644);
    layout.Place("bin/daemon/zeltard");
    layout.Place("bin/zeltard");
    const Layout::Result result{layout.Launch(ExecRecorder::LookingAtFiles(), layout.Text("bin/zeltar"))};
    EXPECT_FALSE(result.started.has_value());
    EXPECT_EQ(result.error, "execvp failed to execute '" + layout.Text("libexec/zeltard") + "': Permission denied");
    EXPECT_EQ(result.attempts, (std::vector<std::string>{layout.Text("libexec/zeltard")}));
}

TEST(LaunchExecutable, NothingFoundNamesTheLastCandidate)
{
    const Layout layout;
    // Started through a path: the wrapper's folder is the last place, PATH is never searched.
    layout.Place("path/zeltard");
    // The file in path would start if the bare name were tried, so an empty started and three
    // attempts together prove that it was not.
    Layout::Result result{layout.Launch(ExecRecorder::LookingAtFiles({layout.Path("path")}), layout.Text("bin/zeltar"))};
    EXPECT_FALSE(result.started.has_value());
    EXPECT_EQ(result.error, "execvp failed to execute '" + layout.Text("bin/zeltard") + "': No such file or directory");
    EXPECT_EQ(result.attempts.size(), 3U);

    // Started by bare name with nothing on PATH either: the error names the bare name.
    result = layout.Launch(ExecRecorder::LookingAtFiles(), "zeltar");
    EXPECT_EQ(result.error, "execvp failed to execute 'zeltard': No such file or directory");
    EXPECT_EQ(result.attempts.size(), 4U);
}

// An empty wrapper path rules out the places beside it, and the slash in "./zeltar" rules out the
// bare name. The launch then returns without an exec or an exception, so its caller must be ready
// to carry on.
TEST(LaunchExecutable, ReturnsWhenNoCandidateApplies)
{
    // No folder is known and the wrapper was not started by search: nothing to try.
    const std::vector<const char*> args{"zeltard"};
    ExecRecorder recorder{ExecRecorder::LookingAtFiles()};
    LaunchExecutableFrom("", args, "./zeltar", recorder.Function());
    EXPECT_TRUE(recorder.Calls().empty());
}

// A real exec never returns 0, so a plain function plays that part. The text is compared because
// std::system_error derives from std::runtime_error and would be caught here as well.
TEST(ExecCandidate, AnExecThatReturnsOtherwiseIsAnError)
{
    std::vector<const char*> argv{"zeltard", nullptr};
    const ExecFunction returns_zero{[](const char*, const char* const*) { return 0; }};
    try {
        ExecCandidate(argv, "/nonexistent/zeltard", /*allow_not_found=*/true, returns_zero);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "execvp returned unexpectedly");
    }
}

// No exec function is passed, so the real one is used. The path must not exist on the test
// machine, or the test process itself would be replaced. The same ENOENT gives false when a
// missing file is allowed and an exception when it is not.
TEST(ExecCandidate, TheRealExecPassesOverAMissingFileOnlyWhenAllowed)
{
    std::vector<const char*> argv{"zeltard", nullptr};
    EXPECT_FALSE(ExecCandidate(argv, "/nonexistent/zeltard", /*allow_not_found=*/true));
    try {
        ExecCandidate(argv, "/nonexistent/zeltard", /*allow_not_found=*/false);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_STREQ(e.what(), "execvp failed to execute '/nonexistent/zeltard': No such file or directory");
    }
}

// The argument names a file that does not exist, so a result built from it could not match. On
// Linux /proc/self/exe links to the running program, and canonical() follows that link to the
// file.
TEST(WrapperExecutablePath, IsTheRunningProgramsFileWhateverTheFirstArgument)
{
    EXPECT_EQ(WrapperExecutablePath("somewhere/zeltar"), fs::canonical("/proc/self/exe"));
}

} // namespace
