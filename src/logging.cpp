/*
 * Formats the process log and sends its lines to a file, the console and registered callbacks. A
 * line enters through LogLine or LogPrintStrLocked, which take m_mutex and hand it to
 * LogPrintStr_; that escapes the text, then either queues it while m_buffering is set or
 * decorates, charges and writes it. StartLogging opens the file and replays the queue, so it has
 * to run before anything is output. LogRateLimiter keeps a byte budget per source location and
 * holds back file output only. Its mutex is taken after the logger's, so code holding it must not
 * log.
 */
#include <logging.h>

#include <crypto/siphash.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <sys/stat.h>

namespace {
using KXLog::Level;
using KXLog::LogFlags;

const std::map<std::string, LogFlags, std::less<>> BuildCategoriesByName()
{
    static constexpr std::pair<const char*, LogFlags> ROWS[]{
        {"net", KXLog::NET},
        {"tor", KXLog::TOR},
        {"mempool", KXLog::MEMPOOL},
        {"http", KXLog::HTTP},
        {"bench", KXLog::BENCH},
        {"zmq", KXLog::ZMQ},
        {"walletdb", KXLog::WALLETDB},
        {"rpc", KXLog::RPC},
        {"estimatefee", KXLog::ESTIMATEFEE},
        {"addrman", KXLog::ADDRMAN},
        {"selectcoins", KXLog::SELECTCOINS},
        {"reindex", KXLog::REINDEX},
        {"cmpctblock", KXLog::CMPCTBLOCK},
        {"rand", KXLog::RAND},
        {"prune", KXLog::PRUNE},
        {"proxy", KXLog::PROXY},
        {"mempoolrej", KXLog::MEMPOOLREJ},
        {"libevent", KXLog::LIBEVENT},
        {"coindb", KXLog::COINDB},
        {"qt", KXLog::QT},
        {"leveldb", KXLog::LEVELDB},
        {"validation", KXLog::VALIDATION},
        {"i2p", KXLog::I2P},
        {"ipc", KXLog::IPC},
        {"blockstorage", KXLog::BLOCKSTORAGE},
        {"txreconciliation", KXLog::TXRECONCILIATION},
        {"scan", KXLog::SCAN},
        {"txpackages", KXLog::TXPACKAGES},
        {"kernel", KXLog::KERNEL},
        {"privatebroadcast", KXLog::PRIVATEBROADCAST},
    };
    std::map<std::string, LogFlags, std::less<>> by_name;
    for (const auto& [name, flag] : ROWS) by_name.emplace(name, flag);
    return by_name;
}

std::unordered_map<LogFlags, std::string> BuildCategoriesByFlag(const std::map<std::string, LogFlags, std::less<>>& by_name)
{
    std::unordered_map<LogFlags, std::string> by_flag;
    for (const auto& [name, flag] : by_name) {
        const bool inserted{by_flag.emplace(flag, name).second};
        // Two names for one flag would leave the flag without a single name to print, so start-up
        // stops on it.
        Assert(inserted);
    }
    return by_flag;
}

// The position is the numeric value of the Level: ParseLogLevel turns an index into a Level and
// LevelIndex goes the other way, so the order must follow the enumeration.
constexpr std::array<std::string_view, 5> LEVEL_NAMES{"trace", "debug", "info", "warning", "error"};

/** Settable thresholds: warning and error would silence lines that are always written. */
std::optional<Level> ParseSettableLevel(std::string_view name)
{
    const auto level{ParseLogLevel(name)};
    if (!level || *level > Level::Info) return std::nullopt;
    return level;
}

/** The estimated heap size of a string: nothing while it fits the string's inline storage. */
uint64_t StringMemoryEstimate(size_t length)
{
    // Length plus 16, rounded up to a multiple of 16: 16 gives 32, 17 gives 48 and 100 gives 128.
    return length <= 15 ? 0 : ((length + 31) / 16) * 16;
}

uint64_t MemoryEstimate(const KXLog::Logger::BufferedLine& line)
{
    // Uses sizes and not capacities, so a line is worth the same when it leaves the buffer as when
    // it entered, and the running total comes out even.
    return 160 + StringMemoryEstimate(line.str.size()) + StringMemoryEstimate(line.threadname.size());
}

void WriteToStream(FILE* stream, std::string_view text)
{
    // Write errors are deliberately not checked: a failing log write loses only that line.
    std::fwrite(text.data(), 1, text.size(), stream);
}

/** The level's index into LEVEL_NAMES; a value outside the enumeration is a caller's bug. */
int32_t LevelIndex(Level level)
{
    const auto index{static_cast<int32_t>(level)};
    Assert(index >= 0 && index < static_cast<int32_t>(LEVEL_NAMES.size()));
    return index;
}

/** The date-time text changes once a second: each thread keeps the last one it made. */
const std::string& CachedIso8601DateTime(int64_t seconds)
{
    // Per thread, so no lock is needed. The returned reference holds the text only until the same
    // thread asks for another second.
    thread_local int64_t cached_seconds{std::numeric_limits<int64_t>::min()};
    thread_local std::string cached_text;
    if (seconds != cached_seconds) {
        cached_text = FormatIso8601DateTime(seconds);
        cached_seconds = seconds;
    }
    return cached_text;
}

std::string_view ShortFileName(std::string_view file_name)
{
    if (file_name.starts_with("./")) file_name.remove_prefix(2);
    return file_name;
}
} // namespace

const std::map<std::string, KXLog::LogFlags, std::less<>> LOG_CATEGORIES_BY_NAME{BuildCategoriesByName()};
// Relies on the map above being built first, which the order of definition within one source file
// guarantees.
const std::unordered_map<KXLog::LogFlags, std::string> LOG_CATEGORIES_BY_FLAG{BuildCategoriesByFlag(LOG_CATEGORIES_BY_NAME)};

std::optional<KXLog::LogFlags> ParseLogCategory(std::string_view name)
{
    if (name.empty() || name == "1" || name == "all") return KXLog::ALL;
    const auto it{LOG_CATEGORIES_BY_NAME.find(name)};
    if (it == LOG_CATEGORIES_BY_NAME.end()) return std::nullopt;
    return it->second;
}

std::optional<KXLog::Level> ParseLogLevel(std::string_view name)
{
    for (size_t i = 0; i < LEVEL_NAMES.size(); ++i) {
        if (LEVEL_NAMES[i] == name) return static_cast<Level>(i);
    }
    return std::nullopt;
}

std::string LogLevelName(KXLog::Level level)
{
    return std::string{LEVEL_NAMES[static_cast<size_t>(LevelIndex(level))]};
}

namespace {
struct LineSeparator {
    std::string_view utf8;
    std::string_view escape;
};
/** Editors, viewers and many line readers end a line at these code points as at a line feed. */
constexpr std::array<LineSeparator, 3> LINE_SEPARATORS{{{"\xc2\x85", "\\u0085"}, {"\xe2\x80\xa8", "\\u2028"}, {"\xe2\x80\xa9", "\\u2029"}}};
} // namespace

// Copies unchanged stretches in one go: run_start marks the first byte not yet copied, and an
// escape flushes the stretch before it. Text that needs no escape is copied whole by the last
// append. Bytes of other UTF-8 characters pass through.
std::string EscapeLogText(std::string_view str)
{
    static constexpr char HEX[]{"0123456789abcdef"};
    std::string out;
    out.reserve(str.size());
    size_t run_start{0};
    for (size_t i = 0; i < str.size();) {
        const auto c{static_cast<unsigned char>(str[i])};
        const char hex[4]{'\\', 'x', HEX[c >> 4], HEX[c & 0xF]};
        std::string_view escape;
        size_t length{1};
        // Only the final line feed ends the line: one inside would let a caller's text forge a line.
        // The backslash is escaped too, so a caller's literal "\x0a" never reads as an escape.
        if ((c < 0x20 && !(c == '\n' && i + 1 == str.size())) || c == 0x7F || c == '\\') {
            // Points into hex, which lives only for this pass of the loop, so it is appended
            // before the pass ends. The text a, line feed, b, line feed becomes a\x0ab and the
            // closing line feed.
            escape = {hex, sizeof(hex)};
        } else if (c == 0xC2 || c == 0xE2) {
            for (const LineSeparator& separator : LINE_SEPARATORS) {
                if (str.substr(i).starts_with(separator.utf8)) {
                    escape = separator.escape;
                    length = separator.utf8.size();
                }
            }
        }
        if (escape.empty()) {
            ++i;
            continue;
        }
        out.append(str, run_start, i - run_start).append(escape);
        i += length;
        run_start = i;
    }
    out.append(str, run_start, str.size() - run_start);
    return out;
}

std::string FormatErrorLogMessage(const tinyformat::format_error& error, const char* fmt)
{
    std::string message{"Error \""};
    message.append(error.what()).append("\" while formatting log message: ").append(fmt);
    return message;
}

namespace KXLog {
LogRateLimiter::LogRateLimiter(uint64_t max_bytes, std::chrono::seconds reset_window)
    : m_max_bytes{max_bytes}, m_reset_window{reset_window}
{
}

std::shared_ptr<LogRateLimiter> LogRateLimiter::Create(const SchedulerFunction& scheduler_func, uint64_t max_bytes, std::chrono::seconds reset_window)
{
    std::shared_ptr<LogRateLimiter> limiter{new LogRateLimiter{max_bytes, reset_window}};
    // Weak: the scheduled task must not keep a replaced limiter alive.
    std::weak_ptr<LogRateLimiter> weak_limiter{limiter};
    auto end_window = [weak_limiter] {
        if (auto live{weak_limiter.lock()}) live->Reset();
    };
    scheduler_func(end_window, std::chrono::milliseconds{reset_window});
    return limiter;
}

size_t LogRateLimiter::SourceLocationHasher::operator()(const SourceLocation& loc) const
{
    // Hashes the characters of the file name and not the pointer, so equal names stored at
    // different addresses give equal hashes.
    const std::string_view file{loc.file_name()};
    return static_cast<size_t>(SipHasher{0, 0}
                                   .WriteUint64(loc.line())
                                   .Write(std::span{reinterpret_cast<const unsigned char*>(file.data()), file.size()})
                                   .Finalize());
}

// Keeps one budget per source location and window. With 100 bytes allowed, lines of 60 and 50
// bytes give UNSUPPRESSED with 40 left, then NEWLY_SUPPRESSED with 50 counted as dropped; a
// further 10 bytes give STILL_SUPPRESSED and 60 dropped. NEWLY_SUPPRESSED thus comes once per
// location and window, which keeps the warning from repeating.
LogRateLimiter::Status LogRateLimiter::ChargeBytes(const SourceLocation& source_loc, std::string_view line)
{
    std::lock_guard<std::mutex> lock{m_mutex};
    // Only a location new to this window gets a full budget; for a known one try_emplace leaves
    // its figures alone.
    Stats& stats{m_source_locations.try_emplace(source_loc, Stats{m_max_bytes}).first->second};
    const uint64_t size{line.size()};
    if (stats.dropped_bytes > 0) {
        if (size > stats.available_bytes) {
            stats.available_bytes = 0;
            stats.dropped_bytes += size;
        } else {
            stats.available_bytes -= size;
        }
        return Status::STILL_SUPPRESSED;
    }
    if (size > stats.available_bytes) {
        // Cannot be zero here, as the size exceeds an unsigned budget; a non-zero count is what
        // marks the location as suppressed.
        stats.dropped_bytes = size;
        stats.available_bytes = 0;
        m_suppression_active = true;
        return Status::NEWLY_SUPPRESSED;
    }
    stats.available_bytes -= size;
    return Status::UNSUPPRESSED;
}

void LogRateLimiter::Reset()
{
    StatsMap ended_window;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        // Emptying the map renews every budget, since ChargeBytes makes fresh entries. The old
        // ones are kept aside to be reported after the unlock.
        ended_window.swap(m_source_locations);
        m_suppression_active = false;
    }
    // Logged without the limiter's mutex: the logger's mutex must come first.
    for (const auto& [source_loc, stats] : ended_window) {
        if (stats.dropped_bytes == 0) continue;
        LogFormattedAt(ALL, Level::Warning, false,
                       "Restarting logging from %s:%d (%s): %d bytes were dropped during the last %ss.",
                       source_loc.file_name(), source_loc.line(), source_loc.function_name_short(),
                       stats.dropped_bytes, m_reset_window.count());
    }
}

Logger::Logger(ProcessLoggerTag) : m_categories{detail::g_process_log_categories} {}

Logger::~Logger()
{
    if (m_fileout) std::fclose(m_fileout);
}

bool Logger::AcceptsEnabledCategoryLevel(LogFlags category, Level level) const
{
    Level threshold{m_log_level.load()};
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        const auto it{m_category_log_levels.find(category)};
        if (it != m_category_log_levels.end()) threshold = it->second;
    }
    return level >= threshold;
}

bool Logger::HasOutputLocked() const
{
    // Buffering counts as an output because StartLogging prints those lines later. The caller
    // holds m_mutex.
    return m_buffering || m_print_to_console || m_print_to_file || !m_print_callbacks.empty();
}

void Logger::LogLine(LogEntry entry)
{
    std::lock_guard<std::mutex> lock{m_mutex};
    if (!HasOutputLocked()) return;
    LogPrintStr_(entry.message, std::move(entry.source_loc), entry.category, entry.level, entry.should_ratelimit);
}

// Takes the lock itself, so it must not be called with m_mutex held: a std::mutex cannot be locked
// twice by one thread. Unlike LogLine it goes on without asking whether there is an output.
void Logger::LogPrintStrLocked(std::string_view str, SourceLocation&& source_loc, LogFlags category, Level level, bool should_ratelimit)
{
    std::lock_guard<std::mutex> lock{m_mutex};
    LogPrintStr_(str, std::move(source_loc), category, level, should_ratelimit);
}

// Runs with m_mutex held. source_loc is moved from only on the buffering path, which returns, so
// the rest may still read it.
void Logger::LogPrintStr_(std::string_view str, SourceLocation&& source_loc, LogFlags category, Level level, bool should_ratelimit)
{
    // Done before the queue, whose lines StartLogging decorates without escaping; a second pass
    // would escape the backslashes of the first.
    std::string escaped{EscapeLogText(str)};

    if (m_buffering) {
        // Time, mock time and thread name are taken now, because the line is formatted later and
        // perhaps by another thread. Whether it may be rate limited is not recorded: replayed
        // lines are not charged.
        BufferedLine buffered{SystemClock::now(), CurrentMockTime(), std::move(escaped), util::GetInternalThreadName(),
                              std::move(source_loc), category, level};
        m_cur_buffer_memusage += MemoryEstimate(buffered);
        m_msgs_before_open.push_back(std::move(buffered));
        // Discards from the oldest end; a single line larger than the whole limit ends up
        // discarding itself too.
        while (m_cur_buffer_memusage > m_max_buffer_memusage) {
            if (m_msgs_before_open.empty()) {
                m_cur_buffer_memusage = 0;
                break;
            }
            m_cur_buffer_memusage -= MemoryEstimate(m_msgs_before_open.front());
            m_msgs_before_open.pop_front();
            ++m_buffer_lines_discarded;
        }
        return;
    }

    std::string line{DecorateLine(escaped, category, level, source_loc, util::GetInternalThreadName(), SystemClock::now(), CurrentMockTime())};

    bool keep_out_of_file{false};
    if (should_ratelimit && m_limiter) {
        switch (m_limiter->ChargeBytes(source_loc, line)) {
        case LogRateLimiter::Status::UNSUPPRESSED:
            break;
        // keep_out_of_file stays false, so the line that crossed the budget still reaches the
        // file, right after the warning. The warning passes false for rate limiting and so cannot
        // come back to this switch.
        case LogRateLimiter::Status::NEWLY_SUPPRESSED:
            // The mutex is held already: write the warning through this same function.
            LogPrintStr_(tinyformat::FormatToString(
                             "Excessive logging detected from %s:%d (%s): >%d bytes logged during the last time window of %is. "
                             "Suppressing logging to disk from this source location until time window resets. "
                             "Console logging unaffected. Last log entry.",
                             source_loc.file_name(), source_loc.line(), source_loc.function_name_short(),
                             m_limiter->m_max_bytes, m_limiter->m_reset_window.count()),
                         SourceLocation{__func__}, ALL, Level::Warning, false);
            break;
        case LogRateLimiter::Status::STILL_SUPPRESSED:
            keep_out_of_file = true;
            break;
        }
    }
    // Marks lines from every source while some location is suppressed, telling a reader of the
    // file that entries may be absent. Added after the charge, so these 4 bytes are not counted.
    if (m_limiter && m_limiter->SuppressionsActive()) line.insert(0, "[*] ");

    if (m_print_to_console) {
        WriteToStream(stdout, line);
        std::fflush(stdout);
    }
    // Called with m_mutex held: a callback that logs, or adds or removes callbacks, would block on
    // itself. Lines kept out of the file still arrive here.
    for (const auto& callback : m_print_callbacks) callback(line);
    if (m_print_to_file && !keep_out_of_file) {
        // StartLogging opens the file only if m_print_to_file was set by then; switching it on
        // afterwards fails here.
        Assert(m_fileout != nullptr);
        WriteToStream(m_fileout, line);
    }
}

void Logger::AppendTimestampPrefix(std::string& out, SystemClock::time_point now, std::chrono::seconds mocktime) const
{
    if (!m_log_timestamps) return;
    const int64_t nanos{std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()};
    const std::string& date_time{CachedIso8601DateTime(nanos / 1'000'000'000)};
    if (m_log_time_micros && !date_time.empty()) {
        out.append(date_time, 0, date_time.size() - 1);
        int64_t micros{(nanos % 1'000'000'000) / 1000};
        char digits[8]{'.', '0', '0', '0', '0', '0', '0', 'Z'};
        // Fills from the right and stops when nothing is left: 4205 microseconds become .004205Z,
        // the zeros being there already.
        for (int i = 6; i >= 1 && micros != 0; --i) {
            digits[i] = static_cast<char>('0' + micros % 10);
            micros /= 10;
        }
        out.append(digits, sizeof(digits));
    } else {
        out.append(date_time);
    }
    if (mocktime > std::chrono::seconds{0}) {
        out.append(" (mocktime: ").append(FormatIso8601DateTime(mocktime.count())).append(")");
    }
    out += ' ';
}

std::string Logger::TimestampPrefix(SystemClock::time_point now, std::chrono::seconds mocktime) const
{
    std::string prefix;
    AppendTimestampPrefix(prefix, now, mocktime);
    return prefix;
}

// An uncategorised line gets no prefix at info level and [warning] at warning; for the net
// category, debug gives [net] and info gives [net:info]. With m_always_print_category_level set,
// name and level are both written, as in [all:info].
void Logger::AppendCategoryLevelPrefix(std::string& out, LogFlags category, Level level) const
{
    const bool uncategorised{category == NONE || category == ALL};
    std::string_view name{"all"};
    if (!uncategorised) {
        const auto it{LOG_CATEGORIES_BY_FLAG.find(category)};
        // A combination of flags other than ALL has no entry, so a line must carry a single
        // category.
        Assert(it != LOG_CATEGORIES_BY_FLAG.end());
        name = it->second;
    }
    const std::string_view level_name{LEVEL_NAMES[static_cast<size_t>(LevelIndex(level))]};
    if (m_always_print_category_level) {
        out.append("[").append(name).append(":").append(level_name).append("] ");
    } else if (uncategorised) {
        if (level != Level::Info) out.append("[").append(level_name).append("] ");
    } else if (level == Level::Debug) {
        out.append("[").append(name).append("] ");
    } else {
        out.append("[").append(name).append(":").append(level_name).append("] ");
    }
}

std::string Logger::CategoryLevelPrefix(LogFlags category, Level level) const
{
    std::string prefix;
    AppendCategoryLevelPrefix(prefix, category, level);
    return prefix;
}

// Takes the time and thread name as arguments instead of asking for them, so that StartLogging can
// pass the values stored with a queued line.
std::string Logger::DecorateLine(std::string_view str, LogFlags category, Level level, const SourceLocation& source_loc,
                                 std::string_view thread_name, SystemClock::time_point now, std::chrono::seconds mocktime) const
{
    std::string line;
    // Room for the usual prefixes, so the line is built with one allocation.
    line.reserve(str.size() + thread_name.size() + 96);
    AppendTimestampPrefix(line, now, mocktime);
    if (m_log_threadnames) {
        line.append("[").append(thread_name.empty() ? std::string_view{"unknown"} : thread_name).append("] ");
    }
    if (m_log_sourcelocations) {
        line.append("[").append(ShortFileName(source_loc.file_name())).append(":").append(std::to_string(source_loc.line()));
        line.append("] [").append(source_loc.function_name_short()).append("] ");
    }
    AppendCategoryLevelPrefix(line, category, level);
    line.append(str);
    // Adds the line feed only if it is absent; with inner ones already escaped, one call gives one
    // line.
    if (str.empty() || str.back() != '\n') line += '\n';
    return line;
}

bool Logger::EnableCategoryByName(std::string_view name)
{
    const auto flags{ParseLogCategory(name)};
    if (!flags) return false;
    EnableCategoryFlags(*flags);
    return true;
}

bool Logger::DisableCategoryByName(std::string_view name)
{
    const auto flags{ParseLogCategory(name)};
    if (!flags) return false;
    DisableCategoryFlags(*flags);
    return true;
}

bool Logger::SetGlobalLevel(std::string_view level_name)
{
    const auto level{ParseSettableLevel(level_name)};
    if (!level) return false;
    m_log_level = *level;
    return true;
}

bool Logger::SetCategoryLevel(std::string_view category_name, std::string_view level_name)
{
    const auto category{ParseLogCategory(category_name)};
    const auto level{ParseSettableLevel(level_name)};
    if (!category || !level) return false;
    std::lock_guard<std::mutex> lock{m_mutex};
    m_category_log_levels[*category] = *level;
    return true;
}

std::vector<LogCategoryState> Logger::ListCategories() const
{
    std::vector<LogCategoryState> categories;
    categories.reserve(LOG_CATEGORIES_BY_NAME.size());
    for (const auto& [name, flag] : LOG_CATEGORIES_BY_NAME) {
        categories.push_back(LogCategoryState{name, IsCategoryEnabled(flag)});
    }
    return categories;
}

std::string Logger::CategoryNamesText() const
{
    std::string text;
    for (const auto& category : ListCategories()) {
        if (!text.empty()) text += ", ";
        text += category.category;
    }
    return text;
}

std::string Logger::LevelNamesText()
{
    return "info, debug, trace";
}

util::Result<void> Logger::StartLogging()
{
    std::lock_guard<std::mutex> lock{m_mutex};
    Assert(m_buffering);
    Assert(m_fileout == nullptr);

    if (m_print_to_file) {
        Assert(!m_file_path.empty());
        // The operator's choice: a link to the log's place, a pipe, a FIFO a collector reads, or
        // /dev/null. A FIFO without a reader fails at once, never waited on; another user's file
        // is refused, as that user would read the log.
        const auto opened{OpenForAppending(m_file_path, FinalLink::Follow, AppendTo::UserLog)};
        // m_buffering is still set at this point, so after a failure lines go on being queued and
        // a further call is possible.
        if (!opened) return util::Error{opened.error()};
        m_fileout = *opened;
        // Unbuffered: each line reaches the file in one write, in order.
        std::setbuf(m_fileout, nullptr);
        // Separates this run from the previous one in the same file.
        WriteToStream(m_fileout, "\n\n\n\n\n");
    }
    // Cleared before the notice below, which would otherwise join the queue. The lock is held to
    // the end, so lines from other threads come after the replayed ones.
    m_buffering = false;

    if (m_buffer_lines_discarded > 0) {
        LogPrintStr_(tinyformat::FormatToString("Early logging buffer overflowed, %d log lines discarded.\n", m_buffer_lines_discarded),
                     SourceLocation{__func__}, ALL, Level::Info, false);
    }
    while (!m_msgs_before_open.empty()) {
        // Refers into the list and is dead after pop_front, so the line is built first.
        const BufferedLine& buffered{m_msgs_before_open.front()};
        const std::string line{DecorateLine(buffered.str, buffered.category, buffered.level, buffered.source_loc,
                                            buffered.threadname, buffered.now, buffered.mocktime)};
        m_msgs_before_open.pop_front();
        if (m_print_to_file) WriteToStream(m_fileout, line);
        if (m_print_to_console) WriteToStream(stdout, line);
        for (const auto& callback : m_print_callbacks) callback(line);
    }
    m_cur_buffer_memusage = 0;
    if (m_print_to_console) std::fflush(stdout);
    return {};
}

void Logger::StartWithoutOutput()
{
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        Assert(m_buffering);
        Assert(m_print_callbacks.empty());
    }
    // With both off, StartLogging opens no file and so has no way to fail, and its replay just
    // empties the queue.
    m_print_to_console = false;
    m_print_to_file = false;
    (void)StartLogging();
}

void Logger::ResetToBuffering()
{
    std::lock_guard<std::mutex> lock{m_mutex};
    m_buffering = true;
    if (m_fileout != nullptr) std::fclose(m_fileout);
    m_fileout = nullptr;
    // Iterators handed out by PushBackCallback die here and must not reach DeleteCallback
    // afterwards.
    m_print_callbacks.clear();
    m_max_buffer_memusage = DEFAULT_MAX_LOG_BUFFER;
    m_cur_buffer_memusage = 0;
    m_buffer_lines_discarded = 0;
    m_msgs_before_open.clear();
}

void Logger::SetRateLimiter(std::shared_ptr<LogRateLimiter> limiter)
{
    std::lock_guard<std::mutex> lock{m_mutex};
    m_limiter = std::move(limiter);
}

// The iterator is the handle for DeleteCallback; in a std::list it survives the adding and
// removing of others.
std::list<Logger::PrintCallback>::iterator Logger::PushBackCallback(PrintCallback callback)
{
    std::lock_guard<std::mutex> lock{m_mutex};
    m_print_callbacks.push_back(std::move(callback));
    return std::prev(m_print_callbacks.end());
}

void Logger::DeleteCallback(std::list<PrintCallback>::iterator it)
{
    std::lock_guard<std::mutex> lock{m_mutex};
    // Callbacks run under the same mutex, so once this returns the removed one is neither running
    // nor called again.
    m_print_callbacks.erase(it);
}

// Keeps the last 10,000,000 bytes of a log above 11,000,000, the gap sparing a rewrite for each
// small growth. The result is a new file under the old name, so a stream opened earlier would go
// on writing to the old one: run it before StartLogging.
void Logger::ShrinkDebugFile()
{
    constexpr size_t SHRINK_ABOVE{11'000'000};
    constexpr size_t KEEP_BYTES{10'000'000};

    Assert(!m_file_path.empty());
    // Read through a link as the log is written; anything but a regular file is left alone.
    const auto opened{OpenForReading(m_file_path, Readable::RegularFile, FinalLink::Follow)};
    if (!opened || *opened == nullptr) return;
    FILE* file{*opened};
    struct stat st{};
    if (::fstat(::fileno(file), &st) != 0 || static_cast<uintmax_t>(st.st_size) <= SHRINK_ABOVE) {
        std::fclose(file);
        return;
    }

    std::vector<char> tail(KEEP_BYTES);
    // The size test above ensures that the offset lies inside the file. The tail may begin in the
    // middle of a line.
    if (std::fseek(file, -static_cast<long>(KEEP_BYTES), SEEK_END) != 0) {
        LogWarning("Failed to shrink debug log file: fseek(...) failed");
        std::fclose(file);
        return;
    }
    const size_t read{std::fread(tail.data(), 1, tail.size(), file)};
    std::fclose(file);

    // The tail is made afresh in the log's own folder (the link's target's, when the name is a
    // link) and moved over the log, so a crash never leaves the log empty and nothing at a
    // temporary name is ever written through. Only the file just read is replaced.
    std::error_code ec;
    const fs::path log_file{fs::canonical(m_file_path, ec)};
    struct stat now{};
    // Device and inode identify the file: if the name now leads to another one, say after a
    // rotation, it is left alone.
    if (ec || ::lstat(log_file.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return;
    (void)MakeFileWithContents(log_file, std::string_view{tail.data(), read});
}
} // namespace KXLog

std::atomic<bool> g_log_ip_addresses{false};
