/*
 * Checks what a traced thread leaves in the log and on standard error, which exceptions come out
 * of it, and the text of an exception report. RunTraced runs a body on a new thread and turns
 * whatever escapes into a string for the tests to compare, while the log and standard error are
 * captured around it. Expected reports are built with ProgramPath, because they contain the path
 * of the running test binary.
 */
#include <util/thread.h>

#include <logging.h>
#include <test/util/log_capture.h>
#include <util/exception.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace {
std::string ProgramPath()
{
    char buffer[4096]{};
    const ssize_t len{::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1)};
    // readlink adds no terminator, so the string is built from the returned length; a failure (-1)
    // gives an empty string.
    return std::string(buffer, len > 0 ? static_cast<size_t>(len) : 0);
}

/** Runs TraceThread on a fresh thread; returns the text of what escaped it, if anything. */
std::string RunTraced(std::function<void()> body)
{
    std::string escaped{"nothing"};
    // The handlers sit inside the new thread because an exception that leaves a std::thread's
    // function ends the process. The join makes it valid to read the result afterwards without a
    // lock.
    std::thread{[&] {
        try {
            util::TraceThread("scheduler", std::move(body));
        } catch (const std::exception& e) {
            escaped = e.what();
        } catch (...) {
            escaped = "non-standard";
        }
    }}.join();
    return escaped;
}
} // namespace

TEST(TraceThread, LogsStartAndExitUnderTheThreadsName)
{
    LogCapture capture;
    GetLogger().m_log_threadnames = true;
    EXPECT_EQ(RunTraced([] { LogInfo("working"); }), "nothing");
    // The setting belongs to the shared logger, and the tests below expect lines without the
    // "[scheduler]" prefix.
    GetLogger().m_log_threadnames = false;
    const std::vector<std::string> expected{
        "[scheduler] scheduler thread start\n",
        "[scheduler] working\n",
        "[scheduler] scheduler thread exit\n",
    };
    EXPECT_EQ(capture.lines(), expected);
}

TEST(TraceThread, ReportsAndRethrowsAStandardException)
{
    LogCapture capture;
    testing::internal::CaptureStderr();
    const std::string escaped{RunTraced([] { throw std::runtime_error{"boom"}; })};
    const std::string err{testing::internal::GetCapturedStderr()};

    EXPECT_EQ(escaped, "boom");
    const std::string report{"EXCEPTION: std::runtime_error       \nboom       \n" + ProgramPath() + " in scheduler       \n"};
    EXPECT_EQ(err, "\n\n************************\n" + report + "\n");
    // Only the start line and the report: a body that throws gets no exit line.
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0], "scheduler thread start\n");
    // One log call, one line: the report's inner line feeds are escaped in the log.
    const std::string logged{"EXCEPTION: std::runtime_error       \\x0aboom       \\x0a" + ProgramPath() + " in scheduler       \n"};
    EXPECT_EQ(capture.lines()[1], "[warning] \\x0a\\x0a************************\\x0a" + logged);
}

TEST(TraceThread, ReportsANonStandardException)
{
    LogCapture capture;
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunTraced([] { throw 42; }), "non-standard");
    const std::string err{testing::internal::GetCapturedStderr()};
    const std::string report{"UNKNOWN EXCEPTION       \n" + ProgramPath() + " in scheduler       \n"};
    EXPECT_EQ(err, "\n\n************************\n" + report + "\n");
    EXPECT_EQ(capture.Count("thread exit"), 0u);
}

TEST(FormatExceptionReport, TopLevelPlaceNames)
{
    const std::invalid_argument error{"bad option"};
    EXPECT_EQ(FormatExceptionReport(&error, "AppInit()"),
              "EXCEPTION: std::invalid_argument       \nbad option       \n" + ProgramPath() + " in AppInit()       \n");
    // A null pointer means there is no std::exception to describe, so one line replaces the type
    // and the message.
    EXPECT_EQ(FormatExceptionReport(nullptr, "Runaway exception"), "UNKNOWN EXCEPTION       \n" + ProgramPath() + " in Runaway exception       \n");
}
