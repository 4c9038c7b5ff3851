/*
 * Feeds clock offsets into TimeOffsets and checks the median and the clock warning drawn from it.
 * Samples enter through Add, MedianOffset condenses them, and WarnIfOutOfSync turns the median
 * into a return value, a log line and an entry in node::Warnings. TimeOffsets works on the
 * Warnings object it is given, so that object is created first and destroyed last. LogCapture lets
 * tests count the lines written.
 */
#include <node/timeoffsets.h>

#include <logging.h>
#include <node/warnings.h>
#include <test/util/log_capture.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Compared in full with both the log and the warnings list, so a change of wording has to be made
// here as well.
const std::string CLOCK_WARNING{
    "Your computer's date and time appear to be more than 10 minutes out of sync with the network, this may lead to "
    "consensus failure. After you've confirmed your computer's clock, this message should no longer appear when you "
    "restart your node. Without a restart, it should stop showing automatically after you've connected to a sufficient "
    "number of new outbound peers, which may take some time. You can inspect the `timeoffset` field of the `getpeerinfo` "
    "and `getnetworkinfo` RPC methods to get more info."};

struct TimeOffsetsFixture : ::testing::Test {
    node::Warnings warnings;
    TimeOffsets offsets{warnings};

    void AddAll(const std::vector<std::chrono::seconds>& samples)
    {
        for (const auto sample : samples) offsets.Add(sample);
    }
    // Counts an entry of any kind, so it speaks for the clock warning only while nothing else
    // raises one.
    bool ClockWarningActive() const { return !warnings.ListMessages().empty(); }
};

} // namespace

TEST_F(TimeOffsetsFixture, MedianNeedsFiveSamples)
{
    // An offset of an hour is far beyond the limit, so only the number of samples keeps the
    // warning away.
    AddAll({3600s, 3600s, 3600s, 3600s});
    EXPECT_EQ(offsets.MedianOffset(), 0s);
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    EXPECT_FALSE(ClockWarningActive());

    offsets.Add(3600s);
    EXPECT_EQ(offsets.MedianOffset(), 3600s);
    EXPECT_TRUE(offsets.WarnIfOutOfSync());
    EXPECT_TRUE(ClockWarningActive());
}

TEST(TimeOffsets, MedianIsTheUpperMiddleOfTheSortedSamples)
{
    // The median is the element at index n / 2 after sorting, with no averaging for an even n. Six
    // samples from 1 to 6 give index 3, which is 4; the last row sorts to -3, 0, 1, 7, 9 and gives
    // index 2, which is 1.
    const struct {
        std::vector<std::chrono::seconds> samples;
        std::chrono::seconds median;
    } cases[]{
        {{-700s, -700s, -700s, 0s, 0s}, -700s},
        {{0s, -700s, 0s, -700s, -700s}, -700s},
        {{1s, 2s, 3s, 4s, 5s, 6s}, 4s},
        {{6s, 5s, 4s, 3s, 2s, 1s}, 4s},
        {{9s, -3s, 7s, 0s, 1s}, 1s},
    };
    for (const auto& c : cases) {
        node::Warnings warnings;
        TimeOffsets offsets{warnings};
        for (const auto sample : c.samples) offsets.Add(sample);
        EXPECT_EQ(offsets.MedianOffset(), c.median) << c.samples.size() << " samples, first " << c.samples.front().count();
    }
}

TEST(TimeOffsets, WarningOnlyBeyondTenMinutesEitherWay)
{
    // Exactly 600 seconds still counts as in sync, in both directions.
    const struct {
        std::chrono::seconds offset;
        bool warns;
    } cases[]{{601s, true}, {600s, false}, {-600s, false}, {-601s, true}, {-700s, true}, {0s, false}};
    for (const auto& c : cases) {
        node::Warnings warnings;
        TimeOffsets offsets{warnings};
        // Five is the fewest samples that yield a median, and equal ones make it the offset
        // itself.
        for (int i = 0; i < 5; ++i) offsets.Add(c.offset);
        EXPECT_EQ(offsets.WarnIfOutOfSync(), c.warns) << c.offset.count();
        EXPECT_EQ(warnings.ListMessages().size(), c.warns ? 1U : 0U) << c.offset.count();
    }
}

TEST_F(TimeOffsetsFixture, KeepsTheLatestFiftySamplesAndLogsEachAddition)
{
    LogCapture log;
    ASSERT_TRUE(log.started());
    // Addition lines belong to the NET category and would otherwise not be written.
    LogCategoryOn net{KXLog::NET};

    // 25 samples of +3600 then 25 of -700: the upper middle is +3600 until the 51st sample pushes
    // out the first +3600.
    for (int i = 0; i < 25; ++i) offsets.Add(3600s);
    for (int i = 0; i < 25; ++i) offsets.Add(-700s);
    EXPECT_EQ(offsets.MedianOffset(), 3600s);
    // The window now holds 26 samples of -700 and 24 of +3600, so index 25 falls on the last -700.
    offsets.Add(-700s);
    EXPECT_EQ(offsets.MedianOffset(), -700s);

    EXPECT_EQ(log.Count("Added time offset +3600s, total samples 1\n"), 1U);
    // The 50th and the 51st sample both report a total of 50, because the oldest is dropped before
    // the total is logged.
    EXPECT_EQ(log.Count("Added time offset -700s, total samples 50\n"), 2U);
    EXPECT_EQ(log.Count("total samples 51"), 0U);
}

TEST_F(TimeOffsetsFixture, NoAdditionLineWithoutTheNetCategory)
{
    LogCapture log;
    ASSERT_TRUE(log.started());
    offsets.Add(5s);
    EXPECT_EQ(log.Count("Added time offset"), 0U);
}

TEST_F(TimeOffsetsFixture, ClockWarningTextLoggingAndClearing)
{
    LogCapture log;
    ASSERT_TRUE(log.started());
    AddAll({-700s, -700s, -700s, 0s, 0s});

    EXPECT_TRUE(offsets.WarnIfOutOfSync());
    // A repeated check must not add a second entry to the list.
    EXPECT_TRUE(offsets.WarnIfOutOfSync());
    ASSERT_EQ(warnings.ListMessages().size(), 1U);
    EXPECT_EQ(warnings.ListMessages()[0], UntranslatedText(CLOCK_WARNING));
    // Logged at warning level on every check while out of sync.
    EXPECT_EQ(log.Count(CLOCK_WARNING), 2U);
    EXPECT_EQ(log.Count("[warning] " + CLOCK_WARNING), 2U);

    // Three samples of -700 and five of 0 put index 4 on a zero, which ends the warning.
    AddAll({0s, 0s, 0s});
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    EXPECT_FALSE(ClockWarningActive());
    EXPECT_EQ(log.Count(CLOCK_WARNING), 2U);
}

TEST_F(TimeOffsetsFixture, ActiveClockWarningKeepsItsFirstMessage)
{
    const bilingual_str earlier{UntranslatedText("earlier clock message")};
    // Raised under the code WarnIfOutOfSync uses itself, so its own attempt finds the warning
    // already active.
    ASSERT_TRUE(warnings.Raise(node::WarningCode::CLOCK_SKEW, earlier));
    AddAll({700s, 700s, 700s, 700s, 700s});
    // The return value describes the median, not whether a new warning was entered.
    EXPECT_TRUE(offsets.WarnIfOutOfSync());
    ASSERT_EQ(warnings.ListMessages().size(), 1U);
    EXPECT_EQ(warnings.ListMessages()[0], earlier);
}

TEST_F(TimeOffsetsFixture, ConcurrentAddersAndReaders)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is copied, as the loop variable changes while threads run. The rest is
        // captured by reference and stays valid because the threads are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Even threads add 0 to 199 and odd ones 0 to -199, so the median stays well
                // inside the bound checked below, also while it is still 0 for want of samples.
                offsets.Add(std::chrono::seconds{(t % 2 == 0 ? 1 : -1) * (i % 1300)});
                const auto median{offsets.MedianOffset()};
                EXPECT_LE(std::chrono::abs(median), 1299s);
                offsets.WarnIfOutOfSync();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Whatever the interleaving, the last check decides; the list agrees with a fresh check.
    EXPECT_EQ(offsets.WarnIfOutOfSync(), ClockWarningActive());
}
