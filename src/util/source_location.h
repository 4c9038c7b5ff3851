// Where a log call or a check stands in the source: the calling function's short name and the
// compiler's position record (file as the build recorded it, e.g. "./util/check.cpp"; line).
// A plain value; copy and pass it freely between threads.
#ifndef ZELTAR_UTIL_SOURCE_LOCATION_H
#define ZELTAR_UTIL_SOURCE_LOCATION_H

#include <cstdint>
#include <source_location>
#include <string_view>

class SourceLocation
{
public:
    /** The position record defaults to the caller's, so a call site passes only __func__. */
    explicit SourceLocation(std::string_view func, std::source_location loc = std::source_location::current())
        : m_func{func}, m_loc{loc} {}

    std::string_view file_name() const { return m_loc.file_name(); }
    std::uint_least32_t line() const { return m_loc.line(); }
    std::string_view function_name_short() const { return m_func; }
    /** The full signature of the enclosing function. */
    std::string_view function_name() const { return m_loc.function_name(); }
    const std::source_location& location() const { return m_loc; }

private:
    std::string_view m_func;
    std::source_location m_loc;
};

#endif // ZELTAR_UTIL_SOURCE_LOCATION_H
