/*
 * Checks how the log rate limiter charges bytes to a source location and what the log shows once a
 * budget runs out. The first two tests drive LogRateLimiter directly with a budget of 10 bytes;
 * the last installs one in the global logger and compares the whole debug log. ManualScheduler
 * takes the place of a timer: Create hands it the window-end task, and a window ends when a test
 * calls that task. The small logging functions sit on lines of their own, so each one has its own
 * budget.
 */
#include <logging.h>

#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/source_prefix.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

using KXLog::Level;
using KXLog::LogRateLimiter;
using namespace std::chrono_literals;

namespace {
// Each function below is one source location of the limiter's table.
constexpr int KILOBYTE_LINE{__LINE__ + 1};
void LogKilobyteLine(char fill) { LogInfo("%s", std::string(1023, fill)); }
void LogFromElsewhere() { LogInfo("elsewhere"); }
// The false argument takes this call out of rate limiting.
void LogUnlimited() { LogFormattedAt(KXLog::ALL, Level::Info, false, "%s", std::string(1023, 'u')); }

std::string Repeat(const std::string& line, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i) text += line;
    return text;
}

/** Records the window-end task instead of scheduling it. */
struct ManualScheduler {
    std::function<void()> task;
    std::chrono::milliseconds period{0};
    LogRateLimiter::SchedulerFunction Function()
    {
        // The lambda holds a pointer to this object, so a ManualScheduler must stay in place until
        // Create has called it.
        return [this](std::function<void()> t, std::chrono::milliseconds p) {
            task = std::move(t);
            period = p;
        };
    }
};

SourceLocation LocationA() { return SourceLocation{"A"}; }
// Two calls on one line share a budget, whatever their function names.
SourceLocation LocationB1() { return SourceLocation{"B1"}; } SourceLocation LocationB2() { return SourceLocation{"B2"}; }
} // namespace

TEST(LogRateLimiter, ChargesPerFileAndLine)
{
    ManualScheduler scheduler;
    const auto limiter{LogRateLimiter::Create(scheduler.Function(), 10, 60s)};
    EXPECT_EQ(scheduler.period, 60'000ms);
    EXPECT_EQ(limiter->ChargeBytes(LocationA(), "1234"), LogRateLimiter::Status::UNSUPPRESSED);
    EXPECT_EQ(limiter->ChargeBytes(LocationA(), "123456"), LogRateLimiter::Status::UNSUPPRESSED);
    EXPECT_FALSE(limiter->SuppressionsActive());
    // 4 + 6 bytes use the budget of 10 exactly and still pass; the eleventh byte suppresses the
    // location.
    EXPECT_EQ(limiter->ChargeBytes(LocationA(), "1"), LogRateLimiter::Status::NEWLY_SUPPRESSED);
    EXPECT_TRUE(limiter->SuppressionsActive());
    EXPECT_EQ(limiter->ChargeBytes(LocationA(), ""), LogRateLimiter::Status::STILL_SUPPRESSED);

    EXPECT_EQ(limiter->ChargeBytes(LocationB1(), "123456"), LogRateLimiter::Status::UNSUPPRESSED);
    // 6 + 6 = 12 bytes on the shared line exceed 10, although each name alone logged only 6.
    EXPECT_EQ(limiter->ChargeBytes(LocationB2(), "123456"), LogRateLimiter::Status::NEWLY_SUPPRESSED);

    LogCapture capture;
    scheduler.task();
    EXPECT_FALSE(limiter->SuppressionsActive());
    EXPECT_EQ(limiter->ChargeBytes(LocationA(), "1234567890"), LogRateLimiter::Status::UNSUPPRESSED);
    // One restart line for each suppressed position, A and B.
    EXPECT_EQ(capture.lines().size(), 2u);
}

TEST(LogRateLimiter, ScheduledTaskOutlivesTheLimiterHarmlessly)
{
    ManualScheduler scheduler;
    auto limiter{LogRateLimiter::Create(scheduler.Function(), 10, 60s)};
    limiter.reset();
    scheduler.task();

    // Create calls the scheduler itself, so an empty one throws here and not at the window's end.
    EXPECT_THROW(LogRateLimiter::Create(LogRateLimiter::SchedulerFunction{}, 10, 60s), std::bad_function_call);
}

TEST(LogRateLimiter, SuppressesFileOutputOfOneLocationUntilTheWindowEnds)
{
    TempDir dir;
    LogCapture capture{dir.path() / "debug.log"};
    ASSERT_TRUE(capture.started());
    ManualScheduler scheduler;
    GetLogger().SetRateLimiter(LogRateLimiter::Create(scheduler.Function(), KXLog::RATELIMIT_MAX_BYTES, KXLog::RATELIMIT_WINDOW));
    EXPECT_EQ(scheduler.period, 3'600'000ms);

    // Never charged, however much.
    for (int i = 0; i < 2'000; ++i) LogUnlimited();
    // 1,024 lines of 1,024 bytes reach the budget exactly.
    for (int i = 0; i < 1'024; ++i) LogKilobyteLine('a');
    // The line that breaks the budget is still written, right after the warning, yet its 1,024
    // bytes count as dropped: with the three 'c' lines that makes the 4096 in the restart message.
    LogKilobyteLine('b');
    for (int i = 0; i < 3; ++i) LogKilobyteLine('c');
    LogFromElsewhere();
    scheduler.task();
    for (int i = 0; i < 1'024; ++i) LogKilobyteLine('d');

    // KILOBYTE_LINE is __LINE__ + 1, so LogKilobyteLine must stay directly below that constant.
    const std::string location{SOURCE_PREFIX + "test/logging_ratelimit_tests.cpp:" + std::to_string(KILOBYTE_LINE) + " (LogKilobyteLine)"};
    const std::string warning{"[*] [warning] Excessive logging detected from " + location +
                              ": >1048576 bytes logged during the last time window of 3600s. Suppressing logging to disk from this "
                              "source location until time window resets. Console logging unaffected. Last log entry.\n"};
    const std::string restart{"[warning] Restarting logging from " + location + ": 4096 bytes were dropped during the last 3600s.\n"};
    auto kilobyte = [](char fill) { return std::string(1023, fill) + "\n"; };

    const std::string expected_file{"\n\n\n\n\n" + Repeat(kilobyte('u'), 2'000) + Repeat(kilobyte('a'), 1'024) + warning +
                                    "[*] " + kilobyte('b') + "[*] elsewhere\n" + restart + Repeat(kilobyte('d'), 1'024)};
    // Compared as a whole; printed only in part when it differs.
    const std::string file_text{ReadRaw(dir.path() / "debug.log")};
    EXPECT_TRUE(file_text == expected_file) << "file size " << file_text.size() << " expected " << expected_file.size();

    // The callbacks (like the console) also got the suppressed lines.
    EXPECT_EQ(capture.Count(std::string(1023, 'c')), 3u);
    // Before the first 'c' line come the 2,000 'u' lines, the 1,024 'a' lines, the warning and the
    // 'b' line.
    EXPECT_EQ(capture.lines()[2'000 + 1'024 + 2], "[*] " + kilobyte('c'));
    EXPECT_EQ(capture.lines().size(), 2'000u + 1'024 + 2 + 3 + 1 + 1 + 1'024);
}
