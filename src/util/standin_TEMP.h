// TEMPORARY stand-ins until the formatter/time and hash branches land. Delete before finishing.
#ifndef ZELTAR_UTIL_STANDIN_TEMP_H
#define ZELTAR_UTIL_STANDIN_TEMP_H
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

class SourceLocation
{
public:
    // The default argument is evaluated where the constructor is called, so the location is the
    // caller's. The function name is kept as a view, so func must outlive the object, as a string
    // literal does.
    SourceLocation(const char* func, std::source_location loc = std::source_location::current()) : m_func{func}, m_loc{loc} {}
    std::string_view file_name() const { return m_loc.file_name(); }
    std::uint_least32_t line() const { return m_loc.line(); }
    std::string_view function_name_short() const { return m_func; }
private:
    std::string_view m_func;
    std::source_location m_loc;
};

inline std::string FormatIso8601DateTime(int64_t t)
{
    time_t tt = t; tm ts; gmtime_r(&tt, &ts);
    char buf[64]; strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &ts); return buf;
}
inline std::atomic<int64_t> g_standin_mock{0};
inline std::chrono::seconds CurrentMockTime() { return std::chrono::seconds{g_standin_mock.load()}; }
inline void SetMockTime(std::chrono::seconds s) { g_standin_mock = s.count(); }

#include <sstream>
#include <stdexcept>
#include <atomic>
namespace util {
// N is not compared with the specifiers here: consteval only forces the text to be a compile-time
// constant. A mismatch surfaces at run time, as a format_error from Fmt.
template <unsigned N>
struct ConstevalFormatString {
    const char* const fmt;
    consteval ConstevalFormatString(const char* str) : fmt{str} {}
};
}
namespace tinyformat {
class format_error : public std::runtime_error { public: explicit format_error(const std::string& w) : std::runtime_error{w} {} };
namespace standin {
// Ends the recursion: with no arguments left, only plain text and "%%" may remain, and any other
// "%" throws.
inline void Fmt(std::ostringstream& out, const char* f) {
    for (; *f; ++f) { if (*f == '%') { if (f[1] == '%') { out << '%'; ++f; continue; } throw format_error("tinyformat: Too many conversion specifiers in format string"); } out << *f; }
}
// Copies text up to the next specifier, streams v there and recurses with the remaining arguments.
// Digits and dots are skipped without effect and the conversion letter is not looked at, so "%02d"
// with 7 gives "7".
template <typename T, typename... R>
void Fmt(std::ostringstream& out, const char* f, const T& v, const R&... r) {
    for (; *f; ++f) { if (*f == '%') { if (f[1] == '%') { out << '%'; ++f; continue; }
        ++f; while (*f == '0' || (*f >= '1' && *f <= '9') || *f == '.') ++f; out << v; return Fmt(out, f + 1, r...); } out << *f; }
    throw format_error("tinyformat: Not enough conversion specifiers in format string");
}
}
template <typename... Args>
std::string FormatToString(util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args) { std::ostringstream o; standin::Fmt(o, fmt.fmt, args...); return o.str(); }
}
#endif
