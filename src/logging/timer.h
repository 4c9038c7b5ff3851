// A scoped timer that writes a start line and, when its scope ends, a line with the elapsed time
// to the debug log; long disk operations wrap themselves in one. Owned by the stack of the timed
// scope and used by one thread; the logger it writes to takes its own lock.
#ifndef ZELTAR_LOGGING_TIMER_H
#define ZELTAR_LOGGING_TIMER_H

#include <logging.h>
#include <tinyformat.h>
#include <util/source_location.h>
#include <util/time.h>

#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <utility>

namespace KXLog {

/** TimeType is the unit of the printed elapsed time: std::chrono::milliseconds or std::chrono::seconds. */
template <typename TimeType>
    requires std::same_as<TimeType, std::chrono::milliseconds> || std::same_as<TimeType, std::chrono::seconds>
class Timer
{
public:
    /** category ALL writes at info level, rate limited; any other category at debug level when enabled. */
    Timer(std::string prefix, std::string title, LogFlags category, bool message_on_completion)
        : m_prefix{std::move(prefix)}, m_title{std::move(title)}, m_category{category}, m_message_on_completion{message_on_completion}
    {
        if (WillWrite()) Log(tinyformat::FormatToString("%s started", m_title));
        // Set only now, so the start line carries no time.
        m_start = MockableSteadyClock::now();
    }

    ~Timer()
    {
        // Also when the scope is left by an exception: the closing line is how an operator sees it ended.
        if (WillWrite()) Log(m_message_on_completion ? tinyformat::FormatToString("%s completed", m_title) : std::string{"completed"});
    }

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void Log(const std::string& message)
    {
        // The source location is this function's, not the timed code's: all ALL timers share one rate-limit budget.
        if (m_category == ALL) {
            LogFormatted(SourceLocation{__func__}, ALL, Level::Info, true, "%s\n", LineText(message));
        } else if (WillLog(m_category, Level::Debug)) {
            LogFormatted(SourceLocation{__func__}, m_category, Level::Debug, false, "%s\n", LineText(message));
        }
    }

private:
    /** Lets a timer in a disabled category skip building its texts. */
    bool WillWrite() const { return m_category == ALL || WillLog(m_category, Level::Debug); }

    std::string LineText(const std::string& message) const
    {
        if (!m_start) return tinyformat::FormatToString("%s: %s", m_prefix, message);
        const std::chrono::nanoseconds elapsed{MockableSteadyClock::now() - *m_start};
        if constexpr (std::same_as<TimeType, std::chrono::milliseconds>) {
            return tinyformat::FormatToString("%s: %s (%.2fms)", m_prefix, message, static_cast<double>(elapsed.count()) / 1'000'000.0);
        } else {
            return tinyformat::FormatToString("%s: %s (%.2fs)", m_prefix, message, static_cast<double>(elapsed.count()) / 1'000'000'000.0);
        }
    }

    std::optional<MockableSteadyClock::time_point> m_start;
    const std::string m_prefix;
    const std::string m_title;
    const LogFlags m_category;
    const bool m_message_on_completion;
};

} // namespace KXLog

#endif // ZELTAR_LOGGING_TIMER_H
