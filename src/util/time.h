// The node's clocks and time texts. NodeClock is the wall clock every component reads so tests can
// freeze it (mock time); MockableSteadyClock is the monotonic clock with its own mock value.
// Both mock values are process-wide atomics: any thread may read the clocks or set them.
#ifndef ZELTAR_UTIL_TIME_H
#define ZELTAR_UTIL_TIME_H

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <sys/time.h>

/** The system clock, or the mock time when one is set. */
struct NodeClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<NodeClock>;
    static constexpr bool is_steady{false};

    /** After the Unix epoch: a clock reading before it is a broken invariant and stops the program. */
    static time_point now() noexcept;
};

/** The monotonic clock, or its mock value when one is set (only tests set it). */
struct MockableSteadyClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MockableSteadyClock>;
    static constexpr bool is_steady{true};

    static time_point now() noexcept;
    /** Must not be negative; 0 turns mocking off. */
    static void SetMockTime(std::chrono::milliseconds mock_time_in);
    static void UnsetMockTime();
};

/** NodeClock::now in whole seconds since the epoch. */
int64_t GetTimeSeconds();

/**
 * The latest mock time (seconds): two hours (the most a block may run ahead of the clock) before
 * the last time a block header can hold (2^32 - 1), so blocks can still be made at it. Its
 * nanoseconds leave about 156 years below the 64-bit limit for the durations the node adds.
 */
inline constexpr int64_t MAX_MOCK_TIME{std::numeric_limits<uint32_t>::max() - int64_t{2 * 60 * 60}};

/**
 * Replaces the node's notion of now with the given seconds since the epoch; 0 turns mocking off.
 * A negative value is a caller's bug and stops the program, so outside input is checked before.
 */
void SetMockTime(std::chrono::seconds mock_time_in);

/** The mock time, 0 when not mocked. */
std::chrono::seconds CurrentMockTime();

/** A millisecond timeout as the socket API's time value, both fields truncated toward zero. */
struct timeval MillisecondsToTimeval(int64_t milliseconds);

/** "2000-02-29T00:00:00Z" for a time in seconds since the epoch (UTC, proleptic Gregorian). */
std::string FormatIso8601DateTime(int64_t time);
/** "2000-02-29": the day that contains the time. */
std::string FormatIso8601Date(int64_t time);
/** "Tue, 29 Feb 2000 00:00:00 GMT"; empty outside the years 0000 to 9999. */
std::string FormatRfc1123DateTime(int64_t time);

/**
 * Reads exactly "YYYY-MM-DDThh:mm:ssZ". The date must exist; hour, minute and second are added as
 * offsets (hour 24 is midnight of the next day).
 */
std::optional<int64_t> ParseIso8601DateTime(std::string_view text);

#endif // ZELTAR_UTIL_TIME_H
