/*
 * Checks the node's clocks and its date conversions against exact values. The clock tests set a
 * mock value through static calls and clear it before they end, because a value left behind would
 * still be in force for later tests in the process. The conversion tests walk tables of input and
 * expected result and print the input when a row fails. Timestamps are seconds since 1970-01-01
 * UTC, and the first second of year 0 and the last of year 9999 recur in the formatting and
 * parsing tables as the ends of the range.
 */
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

using namespace std::chrono_literals;

namespace {

TEST(NodeClock, MockTimeReplacesTheSystemClockUntilCleared)
{
    // Read before the node clock, so an unmocked node clock cannot show less.
    const auto before{std::chrono::system_clock::now().time_since_epoch()};
    const auto real{NodeClock::now().time_since_epoch()};
    EXPECT_GE(real, before);
    EXPECT_EQ(CurrentMockTime(), 0s);

    SetMockTime(1000s);
    // The count is in nanoseconds: 1000 s times 10^9.
    EXPECT_EQ(NodeClock::now().time_since_epoch().count(), 1'000'000'000'000);
    EXPECT_EQ(GetTimeSeconds(), 1000);
    EXPECT_EQ(CurrentMockTime(), 1000s);

    // Zero means no mock time rather than the epoch, so the clock moves on from the earlier real
    // reading.
    SetMockTime(0s);
    EXPECT_EQ(CurrentMockTime(), 0s);
    EXPECT_GE(NodeClock::now().time_since_epoch(), real);
}

TEST(NodeClockDeathTest, NegativeMockTimeStopsTheProgram)
{
    // The statement runs in a child process, so the mock time of this process stays untouched.
    EXPECT_DEATH(SetMockTime(-1s), "Assertion `mock_time_in >= 0s' failed");
}

TEST(MockableSteadyClock, MockValueInMilliseconds)
{
    MockableSteadyClock::SetMockTime(1500ms);
    EXPECT_EQ(MockableSteadyClock::now().time_since_epoch(), 1'500'000'000ns);
    MockableSteadyClock::UnsetMockTime();
    const auto a{MockableSteadyClock::now()};
    // Two quick readings may be equal, hence no strict comparison.
    EXPECT_LE(a, MockableSteadyClock::now());
    EXPECT_NE(a.time_since_epoch(), 1'500'000'000ns);
}

TEST(MillisecondsToTimeval, TruncatesTowardZero)
{
    // Both parts carry the sign: -1500 ms is -1 s and -500'000 us. For -1 ms the seconds are 0 and
    // only the microseconds show the sign.
    const std::pair<int64_t, std::pair<long, long>> cases[]{
        {1500, {1, 500'000}}, {-1500, {-1, -500'000}}, {0, {0, 0}}, {999, {0, 999'000}}, {-1, {0, -1000}}};
    for (const auto& [ms, want] : cases) {
        const timeval tv{MillisecondsToTimeval(ms)};
        EXPECT_EQ(tv.tv_sec, want.first) << ms;
        EXPECT_EQ(tv.tv_usec, want.second) << ms;
    }
}

TEST(FormatIso8601DateTime, CalendarAroundTheEpochAndLeapDays)
{
    const std::pair<int64_t, std::string> cases[]{
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {951'782'400, "2000-02-29T00:00:00Z"},
        {1'234'567'890, "2009-02-13T23:31:30Z"},
        {253'402'300'799, "9999-12-31T23:59:59Z"},
        {-62'167'219'200, "0000-01-01T00:00:00Z"},
        {-62'167'219'201, "-001-12-31T23:59:59Z"},
        {4'107'542'400, "2100-03-01T00:00:00Z"}, // 2100 is no leap year
    };
    for (const auto& [t, want] : cases) EXPECT_EQ(FormatIso8601DateTime(t), want) << t;
    EXPECT_EQ(FormatIso8601Date(951'782'400), "2000-02-29");
    // Days round down, not toward zero: -1 / 86'400 truncated would give day 0 and so 1970-01-01.
    EXPECT_EQ(FormatIso8601Date(-1), "1969-12-31");
    // The ends of the 64-bit range neither overflow nor crash.
    EXPECT_FALSE(FormatIso8601DateTime(INT64_MIN).empty());
    EXPECT_FALSE(FormatIso8601DateTime(INT64_MAX).empty());
}

TEST(FormatRfc1123DateTime, YearsZeroToNineThousandNineHundredNinetyNine)
{
    // Years outside 0 to 9999 give an empty string, one second past either end being enough. The
    // row for -86'400 checks that the weekday steps back from Thursday to Wednesday before the
    // epoch.
    const std::pair<int64_t, std::string> cases[]{
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951'782'400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {-62'167'219'200, "Sat, 01 Jan 0000 00:00:00 GMT"},
        {253'402'300'799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {-86'400, "Wed, 31 Dec 1969 00:00:00 GMT"},
        {253'402'300'800, ""},
        {-62'167'219'201, ""},
        {INT64_MAX, ""},
        {INT64_MIN, ""},
    };
    for (const auto& [t, want] : cases) EXPECT_EQ(FormatRfc1123DateTime(t), want) << t;
}

TEST(ParseIso8601DateTime, StrictFormAndRealDates)
{
    // The date must exist, but the time fields need only be two digits each: 24:00:00 adds 86'400
    // to 946'684'800 and lands on the next day. Signs and spaces do not count as digits.
    const std::pair<std::string, std::optional<int64_t>> cases[]{
        {"2000-02-29T00:00:00Z", 951'782'400},
        {"1970-01-01T00:00:00Z", 0},
        {"2000-01-01T24:00:00Z", 946'771'200},
        {"0000-01-01T00:00:00Z", -62'167'219'200},
        {"9999-12-31T23:59:59Z", 253'402'300'799},
        {"2000-01-01T99:99:99Z", 946'684'800 + 99 * 3600 + 99 * 60 + 99},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2001-02-29T00:00:00Z", std::nullopt},
        {"2000-04-31T00:00:00Z", std::nullopt},
        {"2000-13-01T00:00:00Z", std::nullopt},
        {"2000-00-01T00:00:00Z", std::nullopt},
        {"2000-01-00T00:00:00Z", std::nullopt},
        {"2000-01-01t00:00:00Z", std::nullopt},
        {"2000-01-01T00:00:00z", std::nullopt},
        {"2000-01-01T00:00:00", std::nullopt},
        {"2000-01-01T00:00:00ZZ", std::nullopt},
        {"2000-01-01T+1:00:00Z", std::nullopt},
        {"2000-01-01T 1:00:00Z", std::nullopt},
        {"-200-01-01T00:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ParseIso8601DateTime(text), want) << text;
    for (const int64_t t : {int64_t{0}, int64_t{951'782'400}, int64_t{-62'167'219'200}, int64_t{253'402'300'799}}) {
        EXPECT_EQ(ParseIso8601DateTime(FormatIso8601DateTime(t)), t);
    }
}

} // namespace
