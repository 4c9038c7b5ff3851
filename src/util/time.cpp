#include <util/time.h>

#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <atomic>

using namespace std::chrono_literals;

namespace {

std::atomic<int64_t> g_mock_time_seconds{0};
std::atomic<int64_t> g_mock_steady_time_ms{0};

constexpr int64_t SECONDS_PER_DAY{86400};

struct CivilDate {
    int64_t year;
    unsigned month; // 1..12
    unsigned day;   // 1..31
};

// Days from 1970-01-01 to a proleptic Gregorian date and back, counted in 400-year eras of 146,097
// days; the era's year starts in March so that the leap day is its last day.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2;
    const int64_t era{(year >= 0 ? year : year - 399) / 400};
    const int64_t year_of_era{year - era * 400};
    const int64_t day_of_year{(153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1};
    const int64_t day_of_era{year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year};
    return era * 146097 + day_of_era - 719468;
}

CivilDate CivilFromDays(int64_t days)
{
    days += 719468;
    const int64_t era{(days >= 0 ? days : days - 146096) / 146097};
    const int64_t day_of_era{days - era * 146097};
    const int64_t year_of_era{(day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365};
    const int64_t day_of_year{day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100)};
    const int64_t month_from_march{(5 * day_of_year + 2) / 153};
    const unsigned day{static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1)};
    const unsigned month{static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9)};
    return {year_of_era + era * 400 + (month <= 2), month, day};
}

struct CalendarFields {
    int64_t days; // since 1970-01-01, rounded toward minus infinity
    CivilDate date;
    int hour;
    int minute;
    int second;
};

CalendarFields SplitTime(int64_t time)
{
    // Floor division without forming days * 86400, which could overflow at the ends of the range.
    int64_t days{time / SECONDS_PER_DAY};
    int64_t seconds_of_day{time % SECONDS_PER_DAY};
    if (seconds_of_day < 0) {
        seconds_of_day += SECONDS_PER_DAY;
        --days;
    }
    const int s{static_cast<int>(seconds_of_day)};
    return {days, CivilFromDays(days), s / 3600, s % 3600 / 60, s % 60};
}

bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month)
{
    constexpr unsigned DAYS[]{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : DAYS[month - 1];
}

} // namespace

NodeClock::time_point NodeClock::now() noexcept
{
    const int64_t mock_seconds{g_mock_time_seconds.load(std::memory_order_relaxed)};
    const time_point ret{mock_seconds != 0 ? time_point{std::chrono::seconds{mock_seconds}}
                                           : time_point{std::chrono::system_clock::now().time_since_epoch()}};
    Assert(ret > time_point{});
    return ret;
}

MockableSteadyClock::time_point MockableSteadyClock::now() noexcept
{
    const int64_t mock_ms{g_mock_steady_time_ms.load(std::memory_order_relaxed)};
    if (mock_ms != 0) return time_point{std::chrono::milliseconds{mock_ms}};
    return time_point{std::chrono::steady_clock::now().time_since_epoch()};
}

void MockableSteadyClock::SetMockTime(std::chrono::milliseconds mock_time_in)
{
    Assert(mock_time_in >= 0s);
    g_mock_steady_time_ms.store(mock_time_in.count(), std::memory_order_relaxed);
}

void MockableSteadyClock::UnsetMockTime() { g_mock_steady_time_ms.store(0, std::memory_order_relaxed); }

int64_t GetTimeSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()).count();
}

void SetMockTime(std::chrono::seconds mock_time_in)
{
    Assert(mock_time_in >= 0s);
    g_mock_time_seconds.store(mock_time_in.count(), std::memory_order_relaxed);
}

std::chrono::seconds CurrentMockTime() { return std::chrono::seconds{g_mock_time_seconds.load(std::memory_order_relaxed)}; }

struct timeval MillisecondsToTimeval(int64_t milliseconds)
{
    struct timeval tv {};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(milliseconds / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((milliseconds % 1000) * 1000);
    return tv;
}

std::string FormatIso8601DateTime(int64_t time)
{
    const CalendarFields f{SplitTime(time)};
    return tinyformat::FormatToString("%04i-%02u-%02uT%02i:%02i:%02iZ", f.date.year, f.date.month, f.date.day, f.hour, f.minute, f.second);
}

std::string FormatIso8601Date(int64_t time)
{
    const CalendarFields f{SplitTime(time)};
    return tinyformat::FormatToString("%04i-%02u-%02u", f.date.year, f.date.month, f.date.day);
}

std::string FormatRfc1123DateTime(int64_t time)
{
    // The first second of the year 0000 to the last second of 9999.
    if (time < -62'167'219'200 || time > 253'402'300'799) return {};
    constexpr const char* WEEKDAYS[]{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"}; // 1970-01-01 was a Thursday
    constexpr const char* MONTHS[]{"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const CalendarFields f{SplitTime(time)};
    const int64_t weekday{((f.days % 7) + 7) % 7};
    return tinyformat::FormatToString("%03s, %02u %03s %04i %02i:%02i:%02i GMT", WEEKDAYS[weekday], f.date.day,
                                      MONTHS[f.date.month - 1], f.date.year, f.hour, f.minute, f.second);
}

std::optional<int64_t> ParseIso8601DateTime(std::string_view text)
{
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    const auto year{ParseIntegral<uint16_t>(text.substr(0, 4))};
    const auto month{ParseIntegral<uint8_t>(text.substr(5, 2))};
    const auto day{ParseIntegral<uint8_t>(text.substr(8, 2))};
    const auto hour{ParseIntegral<uint8_t>(text.substr(11, 2))};
    const auto minute{ParseIntegral<uint8_t>(text.substr(14, 2))};
    const auto second{ParseIntegral<uint8_t>(text.substr(17, 2))};
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month)) return std::nullopt;
    return DaysFromCivil(*year, *month, *day) * SECONDS_PER_DAY + *hour * 3600 + *minute * 60 + *second;
}
