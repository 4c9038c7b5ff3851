/*
 * Checks a scoped timer that logs one line when it starts and another with the elapsed time when
 * its scope ends. The fixture holds the clock at a known value and captures the log, so durations
 * are exact and lines can be compared as text. Tests run timers in short scopes, move the clock by
 * hand and then read the captured lines or, for rate limiting, the log file.
 */
#include <logging/timer.h>

#include <logging.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Moves on from the current mocked time, so steps add up: from 10000 ms, two steps of 1500 ms lead
// to 13000 ms. The clock must already be mocked, or real time would be the base.
void AdvanceClock(std::chrono::milliseconds by)
{
    const auto now{std::chrono::duration_cast<std::chrono::milliseconds>(MockableSteadyClock::now().time_since_epoch())};
    MockableSteadyClock::SetMockTime(now + by);
}

/** Mocks the steady clock and captures lines with category and level tags; puts everything back after. */
class TimerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MockableSteadyClock::SetMockTime(10'000ms);
        GetLogger().m_always_print_category_level = true;
        GetLogger().m_log_sourcelocations = true;
        // The former mask was saved when the fixture was constructed, before this call clears it.
        GetLogger().DisableCategoryFlags(KXLog::ALL);
    }
    void TearDown() override
    {
        MockableSteadyClock::UnsetMockTime();
        // Enabling only adds categories, so they are cleared first; otherwise one switched on by a
        // test would stay on.
        GetLogger().DisableCategoryFlags(KXLog::ALL);
        GetLogger().EnableCategoryFlags(m_categories_before);
    }

    /** The captured line without its source-location tag ("[file:line] [function] "). */
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const std::string& line : m_capture.lines()) {
            // The marker is 8 characters long and is cut off with all that precedes it. A line
            // without it is kept whole.
            const size_t after_function{line.find("] [Log] ")};
            texts.push_back(after_function == std::string::npos ? line : line.substr(after_function + 8));
        }
        return texts;
    }

    /** How many lines of the debug log file, where the rate limiter acts, contain the text. */
    size_t CountInFile(std::string_view text) const
    {
        const std::string file_text{ReadRaw(m_dir.path() / "debug.log")};
        size_t count{0};
        // Counts occurrences, which equals the number of lines as long as the text appears once in
        // each.
        for (size_t at{file_text.find(text)}; at != std::string::npos; at = file_text.find(text, at + 1)) ++count;
        return count;
    }

    const KXLog::LogFlags m_categories_before{GetLogger().GetCategoryMask()};
    // Must stay above m_capture: members are built in this order and the capture needs the path.
    // They are destroyed in reverse, so the capture goes before the directory.
    TempDir m_dir;
    LogCapture m_capture{m_dir.path() / "debug.log"};
};

template <typename Unit>
void TimeScope(KXLog::LogFlags category, bool message_on_completion, std::chrono::milliseconds length)
{
    KXLog::Timer<Unit> timer{"P", "T", category, message_on_completion};
    // The timer is destroyed on return, after this step, so it reports exactly this length.
    AdvanceClock(length);
}

TEST_F(TimerTest, WritesStartAndElapsedTimeInItsUnit)
{
    GetLogger().EnableCategoryFlags(KXLog::BENCH);
    TimeScope<std::chrono::milliseconds>(KXLog::BENCH, true, 1500ms);
    TimeScope<std::chrono::seconds>(KXLog::BENCH, true, 1500ms);
    TimeScope<std::chrono::milliseconds>(KXLog::BENCH, false, 1500ms);
    // The same 1500 ms reads 1500.00ms or 1.50s depending on the unit. With message_on_completion
    // false, the closing line leaves out the message T.
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "[bench:debug] P: T started\n",
                           "[bench:debug] P: T completed (1500.00ms)\n",
                           "[bench:debug] P: T started\n",
                           "[bench:debug] P: T completed (1.50s)\n",
                           "[bench:debug] P: T started\n",
                           "[bench:debug] P: completed (1500.00ms)\n",
                       }));
    // The source location is the timer's own.
    for (const std::string& line : m_capture.lines()) EXPECT_NE(line.find("logging/timer.h:"), std::string::npos) << line;
    // Texts passes untagged lines through unchanged, so the presence of the tag is checked here.
    for (const std::string& line : m_capture.lines()) EXPECT_NE(line.find("] [Log] "), std::string::npos) << line;
}

TEST_F(TimerTest, ADisabledCategoryWritesNothingUntilEnabled)
{
    TimeScope<std::chrono::milliseconds>(KXLog::BENCH, true, 5ms);
    EXPECT_TRUE(m_capture.lines().empty());

    GetLogger().EnableCategoryFlags(KXLog::BENCH);
    TimeScope<std::chrono::milliseconds>(KXLog::BENCH, true, 5ms);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"[bench:debug] P: T started\n", "[bench:debug] P: T completed (5.00ms)\n"}));
}

TEST_F(TimerTest, CategoryAllWritesAtInfoLevelWithDebugOff)
{
    ASSERT_EQ(GetLogger().GetCategoryMask(), KXLog::NONE);
    TimeScope<std::chrono::seconds>(KXLog::ALL, true, 2000ms);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"[all:info] P: T started\n", "[all:info] P: T completed (2.00s)\n"}));
}

TEST_F(TimerTest, OnlyCategoryAllIsRateLimited)
{
    std::function<void()> window_end;
    // The callback stores the task that ends the window, and the test never runs it, so the window
    // stays open throughout.
    GetLogger().SetRateLimiter(KXLog::LogRateLimiter::Create([&](std::function<void()> task, std::chrono::milliseconds) { window_end = std::move(task); },
                                                             300, 3600s));
    constexpr int TIMERS{20};
    for (int i{0}; i < TIMERS; ++i) TimeScope<std::chrono::milliseconds>(KXLog::ALL, true, 1ms);
    // Each timer writes two lines, so 40 are attempted. Some must get through before the limit and
    // some must be dropped.
    const size_t all_lines{CountInFile("[all:info] P: T")};
    EXPECT_GT(all_lines, 0u);
    EXPECT_LT(all_lines, size_t{2 * TIMERS});
    EXPECT_EQ(CountInFile("Excessive logging detected"), 1u);

    // The limiter is already suppressing lines at this point, yet all 40 debug lines must arrive.
    GetLogger().EnableCategoryFlags(KXLog::BENCH);
    for (int i{0}; i < TIMERS; ++i) TimeScope<std::chrono::milliseconds>(KXLog::BENCH, true, 1ms);
    EXPECT_EQ(CountInFile("[bench:debug] P: T"), size_t{2 * TIMERS});
}

TEST_F(TimerTest, AScopeLeftByAnExceptionStillWritesItsClosingLine)
{
    // The exception unwinds the stack and so destroys the timer after the clock has moved by 7 ms.
    const auto timed_failure{[] {
        KXLog::Timer<std::chrono::milliseconds> timer{"P", "T", KXLog::ALL, true};
        AdvanceClock(7ms);
        throw std::runtime_error{"disk gone"};
    }};
    EXPECT_THROW(timed_failure(), std::runtime_error);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"[all:info] P: T started\n", "[all:info] P: T completed (7.00ms)\n"}));
}

} // namespace
