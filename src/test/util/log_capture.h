// Starts the process-wide logger for one test with a callback that records every finished
// line (and optionally a debug log file), and puts the logger back to buffering afterwards.
// Count may run while other threads log; read lines() once the logging threads are joined.
// A death-test child sends its lines to standard error instead (LogToStandardError).
#ifndef ZELTAR_TEST_UTIL_LOG_CAPTURE_H
#define ZELTAR_TEST_UTIL_LOG_CAPTURE_H

#include <logging.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class LogCapture
{
public:
    explicit LogCapture(const fs::path& file = {})
    {
        KXLog::Logger& logger{GetLogger()};
        logger.ResetToBuffering();
        logger.SetRateLimiter(nullptr);
        logger.m_print_to_console = false;
        logger.m_print_to_file = !file.empty();
        logger.m_file_path = file;
        logger.m_log_timestamps = false;
        logger.m_log_threadnames = false;
        logger.m_log_sourcelocations = false;
        logger.m_always_print_category_level = false;
        logger.PushBackCallback([this](const std::string& line) {
            const std::lock_guard lock{m_mutex};
            m_lines.push_back(line);
        });
        m_started = bool{logger.StartLogging()};
    }
    ~LogCapture()
    {
        KXLog::Logger& logger{GetLogger()};
        logger.ResetToBuffering();
        logger.SetRateLimiter(nullptr);
        logger.m_print_to_file = false;
        logger.m_file_path = fs::path{};
        logger.m_log_timestamps = true;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool started() const { return m_started; }
    const std::vector<std::string>& lines() const { return m_lines; }
    /** How many recorded lines contain the text. */
    size_t Count(std::string_view text) const
    {
        const std::lock_guard lock{m_mutex};
        return static_cast<size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    bool m_started{false};
};

/** Turns one debug category of the process logger on for one scope. */
class LogCategoryOn
{
public:
    explicit LogCategoryOn(KXLog::LogFlags flags) : m_flags{flags} { GetLogger().EnableCategoryFlags(m_flags); }
    ~LogCategoryOn() { GetLogger().DisableCategoryFlags(m_flags); }
    LogCategoryOn(const LogCategoryOn&) = delete;
    LogCategoryOn& operator=(const LogCategoryOn&) = delete;

private:
    KXLog::LogFlags m_flags;
};

/** For a death-test child: finished log lines go to standard error, where the parent looks for them. */
inline void LogToStandardError()
{
    KXLog::Logger& logger{GetLogger()};
    logger.m_log_timestamps = false;
    logger.PushBackCallback([](const std::string& line) { std::fputs(line.c_str(), stderr); });
    logger.StartLogging();
}

#endif // ZELTAR_TEST_UTIL_LOG_CAPTURE_H
