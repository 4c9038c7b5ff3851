// The process-wide debug logger: categories and levels, the line format of the debug log,
// the early buffer, per-source-location rate limiting, and LogFormatted behind every log call.
// Any thread may log at any time; the logger is created on first use and never destroyed.
// Its seven output flags and m_file_path are set by start-up before other threads log.
#ifndef ZELTAR_LOGGING_H
#define ZELTAR_LOGGING_H

#include <tinyformat.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/source_location.h>
#include <util/string.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

/** One entry of the category list. */
struct LogCategoryState {
    std::string category;
    bool active;
};

namespace KXLog {
/** A mask of log categories: one bit per category, all bits set for all of them. */
using LogFlags = uint64_t;

inline constexpr LogFlags NONE{0};
inline constexpr LogFlags NET{1ULL << 0};
inline constexpr LogFlags TOR{1ULL << 1};
inline constexpr LogFlags MEMPOOL{1ULL << 2};
inline constexpr LogFlags HTTP{1ULL << 3};
inline constexpr LogFlags BENCH{1ULL << 4};
inline constexpr LogFlags ZMQ{1ULL << 5};
inline constexpr LogFlags WALLETDB{1ULL << 6};
inline constexpr LogFlags RPC{1ULL << 7};
inline constexpr LogFlags ESTIMATEFEE{1ULL << 8};
inline constexpr LogFlags ADDRMAN{1ULL << 9};
inline constexpr LogFlags SELECTCOINS{1ULL << 10};
inline constexpr LogFlags REINDEX{1ULL << 11};
inline constexpr LogFlags CMPCTBLOCK{1ULL << 12};
inline constexpr LogFlags RAND{1ULL << 13};
inline constexpr LogFlags PRUNE{1ULL << 14};
inline constexpr LogFlags PROXY{1ULL << 15};
inline constexpr LogFlags MEMPOOLREJ{1ULL << 16};
inline constexpr LogFlags LIBEVENT{1ULL << 17};
inline constexpr LogFlags COINDB{1ULL << 18};
inline constexpr LogFlags QT{1ULL << 19};
inline constexpr LogFlags LEVELDB{1ULL << 20};
inline constexpr LogFlags VALIDATION{1ULL << 21};
inline constexpr LogFlags I2P{1ULL << 22};
inline constexpr LogFlags IPC{1ULL << 23};
// Bit 24 belongs to no category; operators' tools know the numbering below.
inline constexpr LogFlags BLOCKSTORAGE{1ULL << 25};
inline constexpr LogFlags TXRECONCILIATION{1ULL << 26};
inline constexpr LogFlags SCAN{1ULL << 27};
inline constexpr LogFlags TXPACKAGES{1ULL << 28};
inline constexpr LogFlags KERNEL{1ULL << 29};
inline constexpr LogFlags PRIVATEBROADCAST{1ULL << 30};
inline constexpr LogFlags ALL{~uint64_t{0}};

namespace detail {
/** The process logger's enabled categories: static, so the debug-call guard is a single load. */
inline constinit std::atomic<LogFlags> g_process_log_categories{NONE};
} // namespace detail

enum class Level : int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
};

inline constexpr Level DEFAULT_LOG_LEVEL{Level::Debug};
inline constexpr uint64_t DEFAULT_MAX_LOG_BUFFER{1'000'000};
/** Per-location budget and window of the rate limiter that start-up installs. */
inline constexpr uint64_t RATELIMIT_MAX_BYTES{1'048'576};
inline constexpr std::chrono::seconds RATELIMIT_WINDOW{3600};

/** One formatted message on its way from LogFormatted to the logger. */
struct LogEntry {
    LogFlags category;
    Level level;
    bool should_ratelimit;
    SourceLocation source_loc;
    std::string message;
};

/**
 * Per-source-location byte budgets for rate-limited lines, refilled once per window by a
 * scheduled task. Thread-safe; its mutex is taken after the logger's, never before.
 */
class LogRateLimiter
{
public:
    /** Runs the task every period; the limiter hands it its own window end. */
    using SchedulerFunction = std::function<void(std::function<void()>, std::chrono::milliseconds)>;

    enum class Status {
        UNSUPPRESSED,
        NEWLY_SUPPRESSED,
        STILL_SUPPRESSED,
    };

    /** Builds a limiter and schedules its Reset every window; the task keeps only a weak reference. */
    static std::shared_ptr<LogRateLimiter> Create(const SchedulerFunction& scheduler_func, uint64_t max_bytes, std::chrono::seconds reset_window);

    /** Charges one decorated line to its source location. */
    Status ChargeBytes(const SourceLocation& source_loc, std::string_view line);
    /** Ends a window: every budget is refilled and each cut-off location is reported. */
    void Reset();
    /** True while some location is cut off in the current window. */
    bool SuppressionsActive() const { return m_suppression_active.load(); }

    const uint64_t m_max_bytes;
    const std::chrono::seconds m_reset_window;

private:
    LogRateLimiter(uint64_t max_bytes, std::chrono::seconds reset_window);

    struct Stats {
        uint64_t available_bytes;
        uint64_t dropped_bytes{0};
    };
    /** Two log calls on one line share a budget: only file name and line form the key. */
    struct SourceLocationHasher {
        size_t operator()(const SourceLocation& loc) const;
    };
    struct SourceLocationEqual {
        bool operator()(const SourceLocation& a, const SourceLocation& b) const
        {
            return a.line() == b.line() && a.file_name() == b.file_name();
        }
    };
    using StatsMap = std::unordered_map<SourceLocation, Stats, SourceLocationHasher, SourceLocationEqual>;

    std::mutex m_mutex;
    StatsMap m_source_locations;
    std::atomic<bool> m_suppression_active{false};
};

class Logger
{
public:
    using SystemClock = std::chrono::system_clock;
    using PrintCallback = std::function<void(const std::string&)>;

    /** A line kept until the file is open: the undecorated, escaped text and what decorates it. */
    struct BufferedLine {
        SystemClock::time_point now;
        std::chrono::seconds mocktime;
        std::string str;
        std::string threadname;
        SourceLocation source_loc;
        LogFlags category;
        Level level;
    };

private:
    mutable std::mutex m_mutex;

    FILE* m_fileout{nullptr};
    std::deque<BufferedLine> m_msgs_before_open;
    bool m_buffering{true};
    uint64_t m_max_buffer_memusage{DEFAULT_MAX_LOG_BUFFER};
    uint64_t m_cur_buffer_memusage{0};
    uint64_t m_buffer_lines_discarded{0};

    std::shared_ptr<LogRateLimiter> m_limiter;
    std::unordered_map<LogFlags, Level> m_category_log_levels;
    std::atomic<Level> m_log_level{DEFAULT_LOG_LEVEL};
    std::atomic<LogFlags> m_own_categories{NONE};
    /** The enabled mask: the logger's own, or for the process logger one WillLog reads directly. */
    std::atomic<LogFlags>& m_categories;

    std::list<PrintCallback> m_print_callbacks;

    bool AcceptsEnabledCategoryLevel(LogFlags category, Level level) const;
    void AppendTimestampPrefix(std::string& out, SystemClock::time_point now, std::chrono::seconds mocktime) const;
    void AppendCategoryLevelPrefix(std::string& out, LogFlags category, Level level) const;
    bool HasOutputLocked() const;

public:
    bool m_print_to_console{false};
    bool m_print_to_file{false};
    bool m_log_timestamps{true};
    bool m_log_time_micros{false};
    bool m_log_threadnames{false};
    bool m_log_sourcelocations{false};
    bool m_always_print_category_level{false};

    fs::path m_file_path;

    Logger() : m_categories{m_own_categories} {}
    /** The process logger keeps its mask where WillLog finds it without a guard. */
    struct ProcessLoggerTag {
    };
    explicit Logger(ProcessLoggerTag);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger();

    /** The entry of LogFormatted: drops the line when the logger has no output at all. */
    void LogLine(LogEntry entry);
    void LogPrintStrLocked(std::string_view str, SourceLocation&& source_loc, LogFlags category, Level level, bool should_ratelimit);
    /** Writes one line; the caller holds the logger mutex. */
    void LogPrintStr_(std::string_view str, SourceLocation&& source_loc, LogFlags category, Level level, bool should_ratelimit);

    /** Info and above always; lower levels when the category is enabled and the level reaches its threshold. */
    bool AcceptsCategoryLevel(LogFlags category, Level level) const
    {
        if (level >= Level::Info) return true;
        if (!IsCategoryEnabled(category)) return false;
        return AcceptsEnabledCategoryLevel(category, level);
    }
    bool IsCategoryEnabled(LogFlags category) const { return (m_categories.load(std::memory_order_relaxed) & category) != 0; }
    LogFlags GetCategoryMask() const { return m_categories.load(); }
    void EnableCategoryFlags(LogFlags flags) { m_categories.fetch_or(flags); }
    void DisableCategoryFlags(LogFlags flags) { m_categories.fetch_and(~flags); }
    bool EnableCategoryByName(std::string_view name);
    bool DisableCategoryByName(std::string_view name);
    /** Accepts trace, debug and info only. */
    bool SetGlobalLevel(std::string_view level_name);
    Level GetGlobalLevel() const { return m_log_level.load(); }
    /** Per-category threshold; trace, debug and info only. */
    bool SetCategoryLevel(std::string_view category_name, std::string_view level_name);

    /** Every category in name order, with whether it is enabled. */
    std::vector<LogCategoryState> ListCategories() const;
    std::string CategoryNamesText() const;
    /** The settable levels, most severe first: "info, debug, trace". */
    static std::string LevelNamesText();
    bool ShrinkByDefault() const { return m_categories.load() == NONE; }

    /**
     * Opens the file (when printing to it) and replays the early buffer; the reason ("it is not a
     * regular file", "it belongs to another user", the system's text) when the file cannot be
     * opened, and the logger keeps buffering.
     */
    util::Result<void> StartLogging();
    void StartWithoutOutput();
    /** Back to buffering: closes the file, drops callbacks and buffered lines. */
    void ResetToBuffering();
    /** Keeps only the last 10,000,000 bytes of a file over 11,000,000 bytes. */
    void ShrinkDebugFile();
    void SetRateLimiter(std::shared_ptr<LogRateLimiter> limiter);

    std::list<PrintCallback>::iterator PushBackCallback(PrintCallback callback);
    void DeleteCallback(std::list<PrintCallback>::iterator it);

    /** The debug-log line: timestamp, thread, source location, category and level, text, one line feed. */
    std::string DecorateLine(std::string_view str, LogFlags category, Level level, const SourceLocation& source_loc,
                             std::string_view thread_name, SystemClock::time_point now, std::chrono::seconds mocktime) const;
    std::string TimestampPrefix(SystemClock::time_point now, std::chrono::seconds mocktime) const;
    std::string CategoryLevelPrefix(LogFlags category, Level level) const;
};
} // namespace KXLog

/** Name to flag, in byte-wise name order; walked to list the categories. */
extern const std::map<std::string, KXLog::LogFlags, std::less<>> LOG_CATEGORIES_BY_NAME;
/** Flag to name, for the line prefix. */
extern const std::unordered_map<KXLog::LogFlags, std::string> LOG_CATEGORIES_BY_FLAG;

/** The process-wide logger, created once on first use and never destroyed. */
inline KXLog::Logger& GetLogger()
{
    // Built in static storage and never destroyed: threads may still log while static
    // destructors run.
    struct Storage {
        Storage() { new (bytes) KXLog::Logger{KXLog::Logger::ProcessLoggerTag{}}; }
        alignas(KXLog::Logger) unsigned char bytes[sizeof(KXLog::Logger)];
    };
    static Storage storage;
    return *std::launder(reinterpret_cast<KXLog::Logger*>(storage.bytes));
}

/** Whether log lines show peer IP addresses (-logips); set once at start-up, read anywhere. */
extern std::atomic<bool> g_log_ip_addresses;

/** The guard of every debug and trace call: one atomic load and bit test when the category is off. */
inline bool WillLog(KXLog::LogFlags category, KXLog::Level level)
{
    // The same test as AcceptsCategoryLevel, without touching the logger while the category is off.
    if (level >= KXLog::Level::Info) return true;
    if ((KXLog::detail::g_process_log_categories.load(std::memory_order_relaxed) & category) == 0) return false;
    return GetLogger().AcceptsCategoryLevel(category, level);
}

/** "", "1" and "all" give every category; other names are matched exactly. */
std::optional<KXLog::LogFlags> ParseLogCategory(std::string_view name);
std::optional<KXLog::Level> ParseLogLevel(std::string_view name);
std::string LogLevelName(KXLog::Level level);
/**
 * Control bytes other than a final line feed, 0x7F and the backslash become "\x%02x"; the line
 * separators U+0085, U+2028 and U+2029 become "\u0085", "\u2028" and "\u2029"; all else is kept.
 */
std::string EscapeLogText(std::string_view str);

/** The message logged in place of one whose format text did not fit its arguments. */
std::string FormatErrorLogMessage(const tinyformat::format_error& error, const char* fmt);

/** Formats one log call and hands it to the logger; a format error never fails the call. */
template <typename... Args>
void LogFormatted(SourceLocation&& source_loc, KXLog::LogFlags category, KXLog::Level level, bool should_ratelimit,
                  util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    std::string message;
    try {
        message = tinyformat::FormatToString(fmt, args...);
    } catch (const tinyformat::format_error& e) {
        message = FormatErrorLogMessage(e, fmt.fmt);
    }
    GetLogger().LogLine(KXLog::LogEntry{category, level, should_ratelimit, std::move(source_loc), std::move(message)});
}

/** A log call with explicit category, level and rate limiting, at the caller's source location. */
#define LogFormattedAt(category, level, should_ratelimit, ...) \
    LogFormatted(SourceLocation{__func__}, (category), (level), (should_ratelimit), __VA_ARGS__)

#define LogInfo(...) LogFormattedAt(KXLog::ALL, KXLog::Level::Info, true, __VA_ARGS__)
#define LogWarning(...) LogFormattedAt(KXLog::ALL, KXLog::Level::Warning, true, __VA_ARGS__)
#define LogError(...) LogFormattedAt(KXLog::ALL, KXLog::Level::Error, true, __VA_ARGS__)

// The guard comes before the arguments, so a disabled category never evaluates them.
#define LogDebug(category, ...)                                                        \
    do {                                                                               \
        if (WillLog((category), KXLog::Level::Debug)) {                                \
            LogFormattedAt((category), KXLog::Level::Debug, false, __VA_ARGS__);       \
        }                                                                              \
    } while (0)

#define LogTrace(category, ...)                                                        \
    do {                                                                               \
        if (WillLog((category), KXLog::Level::Trace)) {                                \
            LogFormattedAt((category), KXLog::Level::Trace, false, __VA_ARGS__);       \
        }                                                                              \
    } while (0)

#endif // ZELTAR_LOGGING_H
