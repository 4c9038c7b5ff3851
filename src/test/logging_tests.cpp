/*
 * Tests the logger from the text of a single line up to the files, pipes and callbacks that
 * receive it. A message is escaped, given its prefixes by DecorateLine, and then either held in a
 * buffer until StartLogging succeeds or sent out at once. Many tests therefore log before and
 * after StartLogging and compare both results. Most build their own Logger; those that use the
 * LogInfo, LogDebug or LogFormatted calls share the global one through LogCapture and must put
 * back the options and categories they change.
 */
#include <logging.h>

#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <bit>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>
#include <sys/stat.h>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using KXLog::Level;
using namespace std::chrono_literals;

// Source positions with chosen file names and lines; defined at the end of this file.
SourceLocation NetLine12InF();
// Both definitions follow a #line directive, which sets the file name and line that SourceLocation
// picks up. Nothing may come between a directive and its function, or 12 and 30 shift. They stand
// last because a #line renumbers everything after it.
SourceLocation OtherFileLine30InG();

namespace {
// 2024-05-01T12:00:00Z plus 42 microseconds.
const KXLog::Logger::SystemClock::time_point MAY_FIRST_NOON_42US{std::chrono::seconds{1'714'564'800} + 42us};

// The order of the fields matters: the table below sets them by designated initializers, which
// must follow it, and once by position as {true, true, true, true, true}.
struct DecorateOptions {
    bool timestamps{false};
    bool micros{false};
    bool threadnames{false};
    bool sourcelocations{false};
    bool always_category_level{false};
};

enum class Position { Net12, OtherFile30, Empty };

SourceLocation MakeLocation(Position position)
{
    switch (position) {
    case Position::Net12: return NetLine12InF();
    case Position::OtherFile30: return OtherFileLine30InG();
    case Position::Empty: return SourceLocation{"F", std::source_location{}};
    }
    // Reached only for a value outside the enum, since each enumerator returns above.
    return NetLine12InF();
}

/** The debug log file's text after its five separating line feeds. */
std::string AfterSeparator(const std::string& file_text)
{
    EXPECT_EQ(file_text.substr(0, 5), "\n\n\n\n\n");
    // substr(5) throws on a text shorter than five bytes, so such a text yields an empty string
    // and the expectation above reports the failure.
    return file_text.size() >= 5 ? file_text.substr(5) : std::string{};
}

/** A logger that writes to a callback only, with every prefix option off. */
class CallbackLogger
{
public:
    CallbackLogger()
    {
        logger.m_log_timestamps = false;
        // The callback captures this, so a CallbackLogger must not be copied or moved: the copied
        // callback would still append to the first object's lines.
        logger.PushBackCallback([this](const std::string& line) { lines.push_back(line); });
        // Started at once, so that lines reach the callback directly and not through the early
        // buffer.
        EXPECT_TRUE(logger.StartLogging());
    }
    KXLog::Logger logger;
    std::vector<std::string> lines;
};

/** Counts how often it is evaluated, to show a skipped log call never builds its arguments. */
int CountedArgument(int& evaluations)
{
    ++evaluations;
    return evaluations;
}

/** Reinterprets a format literal checked for M arguments as one for N, to reach the run-time check. */
template <unsigned N, unsigned M>
util::ConstevalFormatString<N> UncheckedFormat(util::ConstevalFormatString<M> fmt)
{
    // std::bit_cast compiles only when both types have the same size and are trivially copyable,
    // so a format type whose layout depended on N would be caught at build time.
    return std::bit_cast<util::ConstevalFormatString<N>>(fmt);
}
} // namespace

TEST(LogDecorateLine, LineFormatOverOptionFlags)
{
    struct Case {
        const char* name;
        DecorateOptions options;
        KXLog::LogFlags category;
        Level level;
        std::string text;
        const char* thread;
        Position position;
        // 0s means that no mock time is set; other values are printed in addition to the real
        // time, and only when timestamps are on.
        std::chrono::seconds mocktime;
        std::string expected;
    };
    const DecorateOptions plain{};
    // The category prefix leaves out what is implied. Debug is the implied level of a named
    // category, so NET at debug gives "[net]" while info and trace are spelled out. Info is the
    // implied level without a category, so ALL and NONE at info give nothing, and a warning gives
    // only "[warning]". With always_category_level both parts are printed, and ALL and NONE both
    // read "all".
    const Case cases[]{
        {"adds one line feed", plain, KXLog::ALL, Level::Info, "hello", "", Position::Net12, 0s, "hello\n"},
        {"keeps exactly one line feed", plain, KXLog::ALL, Level::Info, "hello\n", "", Position::Net12, 0s, "hello\n"},
        {"keeps inner line feed", plain, KXLog::ALL, Level::Info, "a\nb", "", Position::Net12, 0s, "a\nb\n"},
        {"empty message", plain, KXLog::ALL, Level::Info, "", "", Position::Net12, 0s, "\n"},
        {"empty message keeps prefixes", {.always_category_level = true}, KXLog::NET, Level::Debug, "", "", Position::Net12, 0s, "[net:debug] \n"},
        {"uncategorised info", plain, KXLog::ALL, Level::Info, "m", "", Position::Net12, 0s, "m\n"},
        {"no category info", plain, KXLog::NONE, Level::Info, "m", "", Position::Net12, 0s, "m\n"},
        {"uncategorised error", plain, KXLog::ALL, Level::Error, "m", "", Position::Net12, 0s, "[error] m\n"},
        {"uncategorised warning", plain, KXLog::ALL, Level::Warning, "m", "", Position::Net12, 0s, "[warning] m\n"},
        {"net debug", plain, KXLog::NET, Level::Debug, "m", "", Position::Net12, 0s, "[net] m\n"},
        {"net trace", plain, KXLog::NET, Level::Trace, "m", "", Position::Net12, 0s, "[net:trace] m\n"},
        {"net info", plain, KXLog::NET, Level::Info, "m", "", Position::Net12, 0s, "[net:info] m\n"},
        {"always: uncategorised info", {.always_category_level = true}, KXLog::ALL, Level::Info, "m", "", Position::Net12, 0s, "[all:info] m\n"},
        {"always: no category error", {.always_category_level = true}, KXLog::NONE, Level::Error, "m", "", Position::Net12, 0s, "[all:error] m\n"},
        {"always: net debug", {.always_category_level = true}, KXLog::NET, Level::Debug, "m", "", Position::Net12, 0s, "[net:debug] m\n"},
        {"timestamp with micros", {.timestamps = true, .micros = true}, KXLog::ALL, Level::Info, "m", "", Position::Net12, 0s, "2024-05-01T12:00:00.000042Z m\n"},
        {"timestamp without micros", {.timestamps = true}, KXLog::ALL, Level::Info, "m", "", Position::Net12, 0s, "2024-05-01T12:00:00Z m\n"},
        {"mock time shown beside real time", {.timestamps = true}, KXLog::ALL, Level::Info, "m", "", Position::Net12, 1s,
         "2024-05-01T12:00:00Z (mocktime: 1970-01-01T00:00:01Z) m\n"},
        {"mock time without timestamps", plain, KXLog::ALL, Level::Info, "m", "", Position::Net12, 1s, "m\n"},
        {"unnamed thread", {.threadnames = true}, KXLog::ALL, Level::Info, "m", "", Position::Net12, 0s, "[unknown] m\n"},
        {"named thread", {.threadnames = true}, KXLog::ALL, Level::Info, "m", "msghand", Position::Net12, 0s, "[msghand] m\n"},
        {"source location loses ./", {.sourcelocations = true}, KXLog::ALL, Level::Info, "m", "", Position::Net12, 0s, "[net:12] [F] m\n"},
        {"other file name shown whole", {.sourcelocations = true}, KXLog::ALL, Level::Info, "m", "", Position::OtherFile30, 0s, "[src/other:30] [G] m\n"},
        {"empty source position", {.sourcelocations = true}, KXLog::ALL, Level::Info, "m", "", Position::Empty, 0s, "[:0] [F] m\n"},
        {"everything, in order", {true, true, true, true, true}, KXLog::NET, Level::Info, "text", "msghand", Position::Net12, 1s,
         "2024-05-01T12:00:00.000042Z (mocktime: 1970-01-01T00:00:01Z) [msghand] [net:12] [F] [net:info] text\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh logger for each case, so no option carries over to the next.
        KXLog::Logger logger;
        logger.m_log_timestamps = c.options.timestamps;
        logger.m_log_time_micros = c.options.micros;
        logger.m_log_threadnames = c.options.threadnames;
        logger.m_log_sourcelocations = c.options.sourcelocations;
        logger.m_always_print_category_level = c.options.always_category_level;
        // Thread name, time and mock time are passed in and not read from the system, which makes
        // the expected text exact.
        EXPECT_EQ(logger.DecorateLine(c.text, c.category, c.level, MakeLocation(c.position), c.thread, MAY_FIRST_NOON_42US, c.mocktime), c.expected);
    }
}

TEST(LogDecorateLine, TimestampPrefixAlone)
{
    KXLog::Logger logger;
    // A new logger prints timestamps, but without the microseconds.
    EXPECT_EQ(logger.TimestampPrefix(MAY_FIRST_NOON_42US, 0s), "2024-05-01T12:00:00Z ");
    logger.m_log_time_micros = true;
    // 42 + 999'957 = 999'999 microseconds, the last one before the next second: the fraction fills
    // all six digits and nothing is rounded up.
    EXPECT_EQ(logger.TimestampPrefix(MAY_FIRST_NOON_42US + 999'957us, 0s), "2024-05-01T12:00:00.999999Z ");
    logger.m_log_timestamps = false;
    // With timestamps off the prefix is empty, even with microseconds on and a mock time given.
    EXPECT_EQ(logger.TimestampPrefix(MAY_FIRST_NOON_42US, 1s), "");
}

TEST(LogDecorateLineDeathTest, CategoryWithoutNameStopsTheProgram)
{
    KXLog::Logger logger;
    // 0x1000000 is bit 24, which no category uses. The statement runs in a child process, so the
    // abort does not end the test run; the second argument is a regular expression, hence the
    // escaped parentheses.
    EXPECT_DEATH(logger.CategoryLevelPrefix(0x1000000, Level::Debug), "it != LOG_CATEGORIES_BY_FLAG.end\\(\\)");
    // Two flags combined are not a key of the map either: a line has exactly one category, or ALL
    // or NONE.
    EXPECT_DEATH(logger.CategoryLevelPrefix(KXLog::NET | KXLog::TOR, Level::Debug), "it != LOG_CATEGORIES_BY_FLAG.end\\(\\)");
    EXPECT_DEATH(LogLevelName(static_cast<Level>(5)), "Assertion");
}

TEST(EscapeLogText, ControlBytesEscapedTextKept)
{
    // Control bytes and 0x7f become \x and two hex digits, except one line feed at the very end:
    // "two ends\n\n" keeps its last feed and shows the first as \x0a. Other bytes from 0x80 up
    // pass unchanged, so UTF-8 text stays readable. The NUL case gives its length, 3 + 1 + 3 = 7,
    // because a string built from the bare literal would stop at the NUL.
    const std::pair<std::string, std::string> cases[]{
        {"a\rb", "a\\x0db"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"one\ntwo", "one\\x0atwo"},
        {"ends\n", "ends\n"},
        {"two ends\n\n", "two ends\\x0a\n"},
        {"\n", "\n"},
        {"\nfirst", "\\x0afirst"},
        {"crlf\r\n", "crlf\\x0d\n"},
        {"tab\there", "tab\\x09here"},
        {std::string{"nul\0end", 7}, "nul\\x00end"},
        {"\x1f\x20\x80\xff", "\\x1f \x80\xff"},
        {"", ""},
        // A caller's own backslash, so that its literal "\x0a" reads apart from an escaped line feed.
        {"a\\x0aFORGED", "a\\x5cx0aFORGED"},
        {"C:\\dir\\", "C:\\x5cdir\\x5c"},
        // The Unicode line separators, in UTF-8, also between other escapes and before the final line feed.
        {"w\xc2\x85x", "w\\u0085x"},
        {"\xe2\x80\xa8", "\\u2028"},
        {"\r\xe2\x80\xa9\n", "\\x0d\\u2029\n"},
        {"\xe2\x80\xa8\xe2\x80\xa8", "\\u2028\\u2028"},
        // Their neighbours, a cut-off form and the bare byte 0x85 stay as they are.
        {"\xe2\x80\xa7\xe2\x80\xaa\xc2\x84\xc2\xa0", "\xe2\x80\xa7\xe2\x80\xaa\xc2\x84\xc2\xa0"},
        {"end\xe2\x80", "end\xe2\x80"},
        {"\x85\xa8", "\x85\xa8"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(EscapeLogText(in), out);
}

TEST(LogPrintStr, EscapesBeforeDecorating)
{
    CallbackLogger sink;
    // The inner line feed comes out as \x0a here, whereas DecorateLine alone keeps it, so the
    // escaping has to happen before the line is decorated. The final feed is added afterwards and
    // stays a real one.
    sink.logger.LogPrintStrLocked("a\rb\x7f\xc3\xa9\nc", SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "a\\x0db\\x7f\xc3\xa9\\x0ac\n");
}

TEST(LogPrintStr, MockTimeAtTheCallIsShownBesideRealTime)
{
    KXLog::Logger logger;
    std::vector<std::string> lines;
    logger.PushBackCallback([&](const std::string& line) { lines.push_back(line); });
    SetMockTime(1s);
    // Logged before StartLogging, so this line waits in the buffer. The mock time is cleared
    // before the replay, so it can appear in the output only if it was stored with the line.
    logger.LogPrintStrLocked("buffered", SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
    SetMockTime(0s);
    logger.LogPrintStrLocked("unmocked", SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
    ASSERT_TRUE(logger.StartLogging());
    SetMockTime(1s);
    logger.LogPrintStrLocked("live", SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
    SetMockTime(0s);

    ASSERT_EQ(lines.size(), 3u);
    // The first stamp is the real clock's, never the mock time.
    const std::string year{FormatIso8601DateTime(GetTimeSeconds()).substr(0, 4)};
    EXPECT_EQ(lines[0].substr(0, 4), year);
    // "2024-05-01T12:00:00Z" has 20 characters, so substr(20) skips the real time, whatever it is,
    // and keeps the rest.
    EXPECT_EQ(lines[0].substr(20), " (mocktime: 1970-01-01T00:00:01Z) buffered\n");
    EXPECT_EQ(lines[1].substr(20), " unmocked\n");
    EXPECT_EQ(lines[2].substr(20), " (mocktime: 1970-01-01T00:00:01Z) live\n");
}

TEST(LogCategories, ListedByNameWithFlagsBothWays)
{
    KXLog::Logger logger;
    const auto categories{logger.ListCategories()};
    ASSERT_EQ(categories.size(), 30u);
    EXPECT_EQ(categories.front().category, "addrman");
    EXPECT_EQ(categories.back().category, "zmq");
    // Gives the index of a name in the list; a name that is not found gives 30, the size of the
    // list.
    auto position = [&](std::string_view name) {
        return std::find_if(categories.begin(), categories.end(), [&](const auto& c) { return c.category == name; }) - categories.begin();
    };
    // The list is in alphabetical order: "prox" sorts before "prun", and a name sorts before a
    // longer one that begins with it.
    EXPECT_LT(position("proxy"), position("prune"));
    EXPECT_LT(position("mempool"), position("mempoolrej"));
    // The first three names with their separators take 9 + 7 + 14 = 30 characters; that this
    // equals the number of categories is chance.
    EXPECT_EQ(logger.CategoryNamesText().substr(0, 30), "addrman, bench, blockstorage, ");
    // Warning and error are missing because they cannot be set as a threshold.
    EXPECT_EQ(KXLog::Logger::LevelNamesText(), "info, debug, trace");

    // Every flag maps back to its name; bit 24 has none.
    for (const auto& [name, flag] : LOG_CATEGORIES_BY_NAME) {
        // Each category owns a single bit, so a mask can hold any combination of them.
        EXPECT_EQ(std::popcount(flag), 1) << name;
        const auto it{LOG_CATEGORIES_BY_FLAG.find(flag)};
        ASSERT_NE(it, LOG_CATEGORIES_BY_FLAG.end()) << name;
        EXPECT_EQ(it->second, name);
    }
    // As many flags as names, so no two names share a bit.
    EXPECT_EQ(LOG_CATEGORIES_BY_FLAG.size(), 30u);
    EXPECT_EQ(LOG_CATEGORIES_BY_FLAG.count(0x1000000), 0u);
    // Bit 25, directly above the unused bit 24.
    EXPECT_EQ(LOG_CATEGORIES_BY_NAME.at("blockstorage"), 0x2000000u);
    EXPECT_EQ(LOG_CATEGORIES_BY_NAME.at("privatebroadcast"), 0x40000000u);
}

TEST(LogCategories, ParseMatchesWholeExactNames)
{
    // A name must match as a whole and in case: "mempool" is not taken for the start of
    // "mempoolrej", and a trailing space is enough to fail. "1" and "all" both select every
    // category, but "0" and "none" are not accepted as their opposite.
    const std::pair<const char*, std::optional<KXLog::LogFlags>> cases[]{
        {"mempoolrej", 0x10000},
        {"mempool", 0x4},
        {"net", 0x1},
        {"ipc", 0x800000},
        {"Net", std::nullopt},
        {"net ", std::nullopt},
        {"0", std::nullopt},
        {"none", std::nullopt},
        {"", KXLog::ALL},
        {"1", KXLog::ALL},
        {"all", KXLog::ALL},
    };
    for (const auto& [name, flags] : cases) EXPECT_EQ(ParseLogCategory(name), flags) << '"' << name << '"';
}

TEST(LogLevels, SettableLevelsAndThresholds)
{
    // Parsing accepts all five level names, in lower case only, and no numbers. Which of them may
    // serve as a threshold is decided by the setters tested below.
    const std::pair<const char*, std::optional<Level>> parse_cases[]{
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info}, {"warning", Level::Warning},
        {"error", Level::Error}, {"Info", std::nullopt}, {"", std::nullopt}, {"2", std::nullopt},
    };
    for (const auto& [name, level] : parse_cases) EXPECT_EQ(ParseLogLevel(name), level) << name;

    KXLog::Logger logger;
    // The parser knows "warning" and "error", but the setter refuses them: as thresholds they
    // would hide info lines, which must always pass.
    EXPECT_FALSE(logger.SetGlobalLevel("warning"));
    EXPECT_FALSE(logger.SetGlobalLevel("error"));
    EXPECT_FALSE(logger.SetGlobalLevel("verbose"));
    // The three refused calls left the default in place.
    EXPECT_EQ(logger.GetGlobalLevel(), Level::Debug);

    // Info and above pass whatever is enabled; with defaults an enabled category keeps debug only.
    EXPECT_TRUE(logger.AcceptsCategoryLevel(KXLog::NET, Level::Info));
    // The level would pass, but no category is enabled yet.
    EXPECT_FALSE(logger.AcceptsCategoryLevel(KXLog::NET, Level::Debug));
    EXPECT_TRUE(logger.EnableCategoryByName("net"));
    EXPECT_TRUE(logger.AcceptsCategoryLevel(KXLog::NET, Level::Debug));
    // Trace lies below the global threshold, which is still debug.
    EXPECT_FALSE(logger.AcceptsCategoryLevel(KXLog::NET, Level::Trace));

    EXPECT_TRUE(logger.SetCategoryLevel("net", "trace"));
    EXPECT_TRUE(logger.AcceptsCategoryLevel(KXLog::NET, Level::Trace));
    // An unknown category and a level that cannot be a threshold are both refused, whichever of
    // the two is wrong.
    EXPECT_FALSE(logger.SetCategoryLevel("Net", "trace"));
    EXPECT_FALSE(logger.SetCategoryLevel("tor", "warning"));

    EXPECT_TRUE(logger.SetGlobalLevel("info"));
    EXPECT_TRUE(logger.EnableCategoryByName("tor"));
    // Enabling a category is not enough: tor has no level of its own, so the global info applies
    // and hides its debug lines.
    EXPECT_FALSE(logger.AcceptsCategoryLevel(KXLog::TOR, Level::Debug));
    // A per-category entry wins over the global level.
    EXPECT_TRUE(logger.AcceptsCategoryLevel(KXLog::NET, Level::Trace));
    // "all" keys only lines whose own category is all.
    EXPECT_TRUE(logger.SetCategoryLevel("all", "trace"));
    // Tor does not pick up the trace level set for "all"; it still follows the global info.
    EXPECT_FALSE(logger.AcceptsCategoryLevel(KXLog::TOR, Level::Trace));
    EXPECT_TRUE(logger.AcceptsCategoryLevel(KXLog::ALL, Level::Trace));
}

TEST(LogCategories, EnableAndDisableByName)
{
    KXLog::Logger logger;
    // Shrinking the debug log is the default only while no category is enabled.
    EXPECT_TRUE(logger.ShrinkByDefault());
    EXPECT_TRUE(logger.EnableCategoryByName("1"));
    const auto categories{logger.ListCategories()};
    EXPECT_EQ(std::count_if(categories.begin(), categories.end(), [](const auto& c) { return c.active; }), 30);
    EXPECT_FALSE(logger.ShrinkByDefault());

    EXPECT_TRUE(logger.DisableCategoryByName("all"));
    EXPECT_EQ(logger.GetCategoryMask(), KXLog::NONE);
    // A name that is not known returns false and leaves the mask as it was.
    EXPECT_FALSE(logger.EnableCategoryByName("Net"));
    EXPECT_EQ(logger.GetCategoryMask(), KXLog::NONE);
    EXPECT_TRUE(logger.EnableCategoryByName("mempool"));
    EXPECT_TRUE(logger.EnableCategoryByName("rpc"));
    EXPECT_TRUE(logger.DisableCategoryByName("mempool"));
    // Disabling clears just the bit of mempool, so rpc stays on.
    EXPECT_EQ(logger.GetCategoryMask(), KXLog::RPC);
    // One enabled bit of the mask is enough: rpc is on and net is off.
    EXPECT_TRUE(logger.IsCategoryEnabled(KXLog::RPC | KXLog::NET));
}

TEST(LogCategories, DisabledDebugCallDoesNotEvaluateArguments)
{
    LogCapture capture;
    KXLog::Logger& logger{GetLogger()};
    // The global logger is shared with other tests, so its categories are cleared first to start
    // from a known state.
    logger.DisableCategoryFlags(KXLog::ALL);
    int evaluations{0};
    LogDebug(KXLog::NET, "value %d", CountedArgument(evaluations));
    LogTrace(KXLog::NET, "value %d", CountedArgument(evaluations));
    EXPECT_EQ(evaluations, 0);

    logger.EnableCategoryFlags(KXLog::NET);
    LogDebug(KXLog::NET, "value %d", CountedArgument(evaluations));
    // Net is enabled at the default debug level, so the debug call above runs its argument and
    // this trace call does not: one evaluation in total.
    LogTrace(KXLog::NET, "value %d", CountedArgument(evaluations));
    // Cleared before the assertions, because a failing ASSERT leaves the test at once and would
    // pass the enabled category on to later tests.
    logger.DisableCategoryFlags(KXLog::ALL);
    EXPECT_EQ(evaluations, 1);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "[net] value 1\n");
}

TEST(LogEarlyBuffer, KeepsLimitThenDropsOldestAndReplaysOnStart)
{
    TempDir dir;
    KXLog::Logger logger;
    logger.m_log_timestamps = false;
    logger.m_print_to_file = true;
    logger.m_file_path = dir.path() / "debug.log";

    // From an unnamed thread, so each line is estimated at exactly 160 bytes.
    std::thread{[&] {
        for (int i = 0; i < 6'251; ++i) {
            logger.LogPrintStrLocked("line " + std::to_string(i), SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
        }
    }}.join();
    ASSERT_TRUE(logger.StartLogging());

    // The debug log is close-on-exec like every descriptor.
    const auto fds{DescriptorsOpenOn(logger.m_file_path)};
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);

    // The notice comes before the replayed lines, at the place where the lost line would have
    // stood.
    std::string expected{"Early logging buffer overflowed, 1 log lines discarded.\n"};
    for (int i = 1; i < 6'251; ++i) expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(AfterSeparator(ReadRaw(logger.m_file_path)), expected);
}

TEST(LogEarlyBuffer, AllLinesKeptAtExactLimit)
{
    TempDir dir;
    KXLog::Logger logger;
    logger.m_log_timestamps = false;
    logger.m_print_to_file = true;
    logger.m_file_path = dir.path() / "debug.log";
    std::thread{[&] {
        // 6'250 lines of 160 bytes are exactly 1'000'000, and a buffer at the limit is still
        // allowed.
        for (int i = 0; i < 6'250; ++i) logger.LogPrintStrLocked("l" + std::to_string(i), SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
    }}.join();
    ASSERT_TRUE(logger.StartLogging());
    const std::string text{AfterSeparator(ReadRaw(logger.m_file_path))};
    EXPECT_EQ(text.find("overflowed"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6'250);
    EXPECT_EQ(text.substr(0, 3), "l0\n");
}

TEST(LogEarlyBuffer, LineLargerThanTheLimitRemovesEverythingAndItself)
{
    KXLog::Logger logger;
    logger.m_log_timestamps = false;
    std::vector<std::string> lines;
    logger.PushBackCallback([&](const std::string& line) { lines.push_back(line); });
    for (int i = 0; i < 3; ++i) logger.LogPrintStrLocked("short", SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
    // The text alone has the size of the limit and the estimate adds more to it, so the buffer
    // stays too large even after the three short lines are gone. The new line is then dropped as
    // well, which makes 4.
    logger.LogPrintStrLocked(std::string(1'000'000, 'h'), SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
    ASSERT_TRUE(logger.StartLogging());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Early logging buffer overflowed, 4 log lines discarded.\n");
}

TEST(LogStart, UnopenableFileKeepsBufferingThenStartsLater)
{
    TempDir dir;
    KXLog::Logger logger;
    logger.m_log_timestamps = false;
    logger.m_print_to_file = true;
    // missing_dir is not created, so the file cannot be opened.
    logger.m_file_path = dir.path() / "missing_dir" / "debug.log";
    logger.LogPrintStrLocked("before", SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
    EXPECT_FALSE(logger.StartLogging());
    // The failed start changed nothing: this line joins "before" in the buffer, and a later start
    // with a usable path replays both in order.
    logger.LogPrintStrLocked("still buffered", SourceLocation{__func__}, KXLog::ALL, Level::Info, false);

    logger.m_file_path = dir.path() / "debug.log";
    ASSERT_TRUE(logger.StartLogging());
    logger.LogPrintStrLocked("live", SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
    EXPECT_EQ(AfterSeparator(ReadRaw(logger.m_file_path)), "before\nstill buffered\nlive\n");
}

TEST(LogStart, AppendsSeparatorEveryRunAndNothingWithoutFile)
{
    TempDir dir;
    const fs::path path{dir.path() / "debug.log"};
    ASSERT_TRUE(WriteRaw(path, "old run\n"));
    {
        // The inner scope ends the life of this logger before the file is read.
        KXLog::Logger logger;
        logger.m_log_timestamps = false;
        logger.m_print_to_file = true;
        logger.m_file_path = path;
        ASSERT_TRUE(logger.StartLogging());
        logger.LogPrintStrLocked("new run", SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
    }
    // Six line feeds in a row: the one that ended the old line and the five of the separator.
    EXPECT_EQ(ReadRaw(path), "old run\n\n\n\n\n\nnew run\n");

    // Print to file off: the path is never opened, no separator is written.
    KXLog::Logger logger;
    // m_print_to_file is left at its default, off; setting a path does not turn it on.
    logger.m_log_timestamps = false;
    logger.m_file_path = dir.path() / "unused.log";
    std::vector<std::string> lines;
    logger.PushBackCallback([&](const std::string& line) { lines.push_back(line); });
    logger.LogPrintStrLocked("buffered", SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
    ASSERT_TRUE(logger.StartLogging());
    EXPECT_FALSE(fs::exists(logger.m_file_path));
    EXPECT_EQ(lines, std::vector<std::string>{"buffered\n"});
}

TEST(LogStart, ForgedLinesInAMessageStayInItsOwnLine)
{
    // A caller's text that carries line feeds, like an RPC method name sent by a client.
    const std::string forged{"x\nFORGED-LINE injected\r\n2026-01-01T00:00:00Z [warning] forged"};
    // Each line feed and carriage return of the text above is shown as an escape, so a reader or a
    // tool that splits the log by lines sees one entry.
    const std::string escaped{"x\\x0aFORGED-LINE injected\\x0d\\x0a2026-01-01T00:00:00Z [warning] forged"};
    TempDir dir;
    KXLog::Logger logger;
    logger.m_log_timestamps = false;
    logger.m_print_to_file = true;
    logger.m_file_path = dir.path() / "debug.log";
    logger.LogPrintStrLocked("buffered " + forged, SourceLocation{__func__}, KXLog::ALL, Level::Warning, false);
    ASSERT_TRUE(logger.StartLogging());
    // Both ways into the file are covered: the line above goes through the buffer, this one
    // straight to the file. Its extra feed at the end is the normal line end and is not escaped or
    // doubled.
    logger.LogPrintStrLocked("live " + forged + "\n", SourceLocation{__func__}, KXLog::ALL, Level::Warning, false);
    EXPECT_EQ(AfterSeparator(ReadRaw(logger.m_file_path)), "[warning] buffered " + escaped + "\n[warning] live " + escaped + "\n");
}

TEST(LogStart, NoOutputDropsLines)
{
    KXLog::Logger logger;
    logger.m_log_timestamps = false;
    logger.LogPrintStrLocked("dropped", SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
    // Ends the buffering without any output, so the line above is discarded and not replayed.
    logger.StartWithoutOutput();
    std::vector<std::string> lines;
    // With no callback and no file this line is dropped for good: the callback added next receives
    // only what is logged after it.
    logger.LogLine(KXLog::LogEntry{KXLog::ALL, Level::Info, false, SourceLocation{__func__}, "not kept"});
    logger.PushBackCallback([&](const std::string& line) { lines.push_back(line); });
    logger.LogLine(KXLog::LogEntry{KXLog::ALL, Level::Error, false, SourceLocation{__func__}, "kept"});
    EXPECT_EQ(lines, std::vector<std::string>{"[error] kept\n"});
}

TEST(LogConcurrency, LinesFromManyThreadsNeverInterleave)
{
    TempDir dir;
    KXLog::Logger logger;
    logger.m_log_timestamps = false;
    logger.m_log_threadnames = true;
    logger.m_print_to_file = true;
    logger.m_file_path = dir.path() / "debug.log";
    ASSERT_TRUE(logger.StartLogging());

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value, since the loop goes on changing it while the thread runs; the
        // logger is shared by reference.
        threads.emplace_back([&logger, t] {
            // The name appears in the prefix, so every line tells which thread wrote it.
            util::SetInternalThreadName("worker" + std::to_string(t));
            for (int i = 0; i < 300; ++i) {
                logger.LogPrintStrLocked(std::string(100, static_cast<char>('a' + t)), SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const std::string text{AfterSeparator(ReadRaw(logger.m_file_path))};
    size_t count{0};
    for (size_t start = 0; start < text.size();) {
        const size_t end{text.find('\n', start)};
        ASSERT_NE(end, std::string::npos);
        const std::string line{text.substr(start, end - start)};
        // "[worker" has 7 characters, so index 7 is the thread's number; a single digit is enough
        // for 0 to 7.
        const int t{line[7] - '0'};
        // Prefix and letter both depend on t, so a piece of another thread's line would show up as
        // a difference.
        EXPECT_EQ(line, "[worker" + std::to_string(t) + "] " + std::string(100, static_cast<char>('a' + t)));
        ++count;
        start = end + 1;
    }
    // 8 threads with 300 lines each: none of the 2,400 lines is lost.
    EXPECT_EQ(count, 8u * 300u);
}

TEST(LogFormatted, FormatErrorsBecomeAnErrorLineAtTheCallsCategoryAndLevel)
{
    LogCapture capture;
    KXLog::Logger& logger{GetLogger()};
    // Without this option a net debug line would show only "[net]" and the level could not be
    // checked.
    logger.m_always_print_category_level = true;

    const std::string one_arg{"x"};
    // The format is checked for two arguments but relabelled for one, so it compiles and fails
    // only at run time. The exception does not reach the caller: its text and the raw format
    // string are logged instead.
    LogFormatted(SourceLocation{__func__}, KXLog::NET, Level::Debug, false, UncheckedFormat<1>(util::ConstevalFormatString<2>{"%s %s"}), one_arg);
    LogFormatted(SourceLocation{__func__}, KXLog::ALL, Level::Warning, true, UncheckedFormat<2>(util::ConstevalFormatString<1>{"%d"}), 1, 2);
    // Reset before the ASSERT below, which could leave the test early with the shared logger still
    // changed.
    logger.m_always_print_category_level = false;

    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0], "[net:debug] Error \"tinyformat: Too many conversion specifiers in format string\" while formatting log message: %s %s\n");
    EXPECT_EQ(capture.lines()[1], "[all:warning] Error \"tinyformat: Not enough conversion specifiers in format string\" while formatting log message: %d\n");
}

TEST(LogFormatted, PercentSignsAndTrailingLineFeed)
{
    LogCapture capture;
    // The text passes through the formatter even without arguments, so a plain percent sign has to
    // be doubled.
    LogInfo("100%% sure");
    LogInfo("same line");
    LogInfo("same line\n");
    LogInfo("%s=%d", std::string_view{"height"}, 42);
    ASSERT_EQ(capture.lines().size(), 4u);
    EXPECT_EQ(capture.lines()[0], "100% sure\n");
    EXPECT_EQ(capture.lines()[1], "same line\n");
    EXPECT_EQ(capture.lines()[2], capture.lines()[1]);
    EXPECT_EQ(capture.lines()[3], "height=42\n");
}

TEST(LogFormatted, FormatErrorCarriesTheCallersSourceLocation)
{
    LogCapture capture;
    KXLog::Logger& logger{GetLogger()};
    logger.m_log_sourcelocations = true;
    // __LINE__ + 1 is the line of the call, so the call must stay directly below this one.
    const int line_of_call{__LINE__ + 1};
    LogFormatted(SourceLocation{__func__}, KXLog::ALL, Level::Error, true, UncheckedFormat<0>(util::ConstevalFormatString<1>{"%s"}));
    logger.m_log_sourcelocations = false;
    ASSERT_EQ(capture.lines().size(), 1u);
    // TestBody is the method that holds the code of a gtest TEST, and so the value of __func__
    // here.
    EXPECT_EQ(capture.lines()[0], "[test/logging_tests.cpp:" + std::to_string(line_of_call) + "] [TestBody] [error] Error \"tinyformat: Too many conversion specifiers in format string\" while formatting log message: %s\n");
}

TEST(LogShrinkDebugFile, KeepsLastTenMillionBytesOnlyAboveEleven)
{
    TempDir dir;
    std::string contents(11'000'001, '\0');
    // The letters repeat every 23 bytes, so a tail cut a few bytes too early or too late does not
    // compare equal.
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>('a' + (i % 23));

    KXLog::Logger logger;
    logger.m_file_path = dir.path() / "debug.log";

    // Exactly 11'000'000 bytes is not yet too large, and the file stays as it is.
    ASSERT_TRUE(WriteRaw(logger.m_file_path, std::string_view{contents}.substr(0, 11'000'000)));
    logger.ShrinkDebugFile();
    EXPECT_EQ(fs::file_size(logger.m_file_path), 11'000'000u);

    // One byte more triggers the shrink: 11'000'001 - 10'000'000 = 1'000'001 bytes go from the
    // front, which is the offset compared below.
    ASSERT_TRUE(WriteRaw(logger.m_file_path, contents));
    logger.ShrinkDebugFile();
    EXPECT_TRUE(ReadRaw(logger.m_file_path) == contents.substr(1'000'001));
    // Nothing is left beside the log.
    EXPECT_EQ(std::distance(fs::directory_iterator{dir.path()}, fs::directory_iterator{}), 1);

    // A missing log is no error, and shrinking does not create it.
    logger.m_file_path = dir.path() / "absent.log";
    logger.ShrinkDebugFile();
    EXPECT_FALSE(fs::exists(logger.m_file_path));
}

TEST(LogShrinkDebugFile, ThroughTheOperatorsLinkTheTargetShrinksAndTheLinkStays)
{
    TempDir dir;
    fs::create_directory(dir.path() / "logs");
    const fs::path target{dir.path() / "logs" / "zeltard.log"};
    std::string contents(11'000'001, '\0');
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>('a' + (i % 23));
    ASSERT_TRUE(WriteRaw(target, contents));
    KXLog::Logger logger;
    logger.m_file_path = dir.path() / "debug.log";
    // The first argument is what the link points to, the second the link itself.
    fs::create_symlink(target, logger.m_file_path);
    // A link at the name earlier versions wrote the tail through: its target is never written.
    ASSERT_TRUE(WriteRaw(dir.path() / "precious", "precious"));
    fs::create_symlink(dir.path() / "precious", dir.path() / "debug.log.shrink");

    logger.ShrinkDebugFile();
    EXPECT_TRUE(fs::is_symlink(logger.m_file_path));
    // Read through the target's own path, to show that the real file was shortened and not
    // replaced by a new one at the link's place.
    EXPECT_TRUE(ReadRaw(target) == contents.substr(1'000'001));
    EXPECT_EQ(ReadRaw(dir.path() / "precious"), "precious");
    // Both directories are checked, the one with the link and the one with the target.
    EXPECT_TRUE(TemporariesIn(dir.path()).empty());
    EXPECT_TRUE(TemporariesIn(dir.path() / "logs").empty());
}

TEST(LogStart, TheUsersPipeFifoOrDeviceTakesTheLogAndARefusalSaysWhy)
{
    TempDir dir;
    KXLog::Logger logger;
    logger.m_log_timestamps = false;
    logger.m_print_to_file = true;
    // Turns a result into text that can be compared; success gives an empty string.
    const auto error_of{[](const util::Result<void>& result) { return result ? std::string{} : result.error().original; }};

    // A FIFO nobody reads fails at once, and the logger keeps buffering.
    const fs::path fifo{dir.path() / "collector.fifo"};
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    logger.m_file_path = fifo;
    logger.LogPrintStrLocked("early", SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
    logger.ShrinkDebugFile();
    // POSIX makes a blocking open of a FIFO for writing wait until a reader comes, so reporting
    // the error at once means that the open did not block.
    EXPECT_EQ(error_of(logger.StartLogging()), "it is a FIFO without a reader");

    // With a collector reading, the buffered line and a live one reach it; nothing is shrunk.
    const int reader{::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_NE(reader, -1);
    logger.ShrinkDebugFile();
    ASSERT_TRUE(logger.StartLogging());
    logger.LogPrintStrLocked("live", SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
    char got[64]{};
    // Both lines were written before this read, so one call returns them all. read gives -1 on
    // failure, so n is tested before it is converted to an unsigned size.
    const ssize_t n{::read(reader, got, sizeof(got) - 1)};
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "\n\n\n\n\nearly\nlive\n");
    // Takes the logger back to buffering, so the same object can be started again on the next
    // path.
    logger.ResetToBuffering();
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(fifo));

    // A pipe, as /dev/stdout is under a supervisor, and a character device.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // The entry under /proc/self/fd opens the write end of the pipe by path, the way a configured
    // /dev/stdout would.
    for (const fs::path& path : {fs::path{"/proc/self/fd"} / std::to_string(pipe_fds[1]), fs::path{"/dev/null"}}) {
        SCOPED_TRACE(path.native());
        logger.m_file_path = path;
        logger.ShrinkDebugFile();
        // gtest evaluates the streamed part only when the assertion fails, so StartLogging runs a
        // second time just to fetch the reason.
        ASSERT_TRUE(logger.StartLogging()) << error_of(logger.StartLogging());
        logger.LogPrintStrLocked("to the pipe", SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
        logger.ResetToBuffering();
    }
    char piped[64]{};
    const ssize_t p{::read(pipe_fds[0], piped, sizeof(piped) - 1)};
    // The text appears once: the second round of the loop went to /dev/null.
    EXPECT_EQ(std::string(piped, p > 0 ? static_cast<size_t>(p) : 0), "\n\n\n\n\nto the pipe\n");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    // The operator's link is the log's place.
    ASSERT_TRUE(WriteRaw(dir.path() / "real.log", "earlier\n"));
    logger.m_file_path = dir.path() / "debug.log";
    fs::create_symlink(dir.path() / "real.log", logger.m_file_path);
    // Logged while buffering, so the line arrives after the separator, behind what the target
    // already held.
    logger.LogPrintStrLocked("line", SourceLocation{__func__}, KXLog::ALL, Level::Info, false);
    ASSERT_TRUE(logger.StartLogging());
    EXPECT_EQ(ReadRaw(dir.path() / "real.log"), "earlier\n\n\n\n\n\nline\n");
    EXPECT_TRUE(fs::is_symlink(logger.m_file_path));
    logger.ResetToBuffering();

    // A directory, and another user's file, which that user would read.
    logger.m_file_path = dir.path();
    EXPECT_EQ(error_of(logger.StartLogging()), "it is a directory");
    // Only root can give a file to another user, so for others the test ends here with a note;
    // everything above has already been checked.
    if (::geteuid() != 0) {
        std::cout << "[  NOTE    ] another user's file case skipped: only root can give a file away\n";
        return;
    }
    const fs::path theirs{dir.path() / "theirs.log"};
    ASSERT_TRUE(WriteRaw(theirs, "theirs\n"));
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    logger.m_file_path = theirs;
    EXPECT_EQ(error_of(logger.StartLogging()), "it belongs to another user");
    // The refusal comes before anything is written: not even the separator was added.
    EXPECT_EQ(ReadRaw(theirs), "theirs\n");
}

#line 12 "./net"
SourceLocation NetLine12InF() { return SourceLocation{"F"}; }
#line 30 "src/other"
SourceLocation OtherFileLine30InG() { return SourceLocation{"G"}; }
