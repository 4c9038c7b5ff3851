#include <util/string.h>

#include <stdexcept>
#include <utility>

namespace util {

LineReader::LineReader(std::span<const std::byte> buffer, size_t max_line_length)
    : m_start{buffer.data()}, m_end{buffer.data() + buffer.size()}, m_max_line_length{max_line_length}, m_position{buffer.data()}
{
}

std::optional<std::string> LineReader::NextLine()
{
    const std::byte* const line_start{m_position};
    for (const std::byte* it{line_start}; it != m_end; ++it) {
        if (*it == std::byte{'\n'}) {
            m_position = it + 1;
            std::string_view line{reinterpret_cast<const char*>(line_start), static_cast<size_t>(m_position - line_start)};
            constexpr std::string_view whitespace{" \t\n\v\f\r"};
            const size_t first{line.find_first_not_of(whitespace)};
            if (first == std::string_view::npos) return std::string{};
            return std::string{line.substr(first, line.find_last_not_of(whitespace) + 1 - first)};
        }
        // The line feed itself does not count against the limit.
        if (static_cast<size_t>(it - line_start) + 1 > m_max_line_length) {
            throw std::runtime_error{"max_line_length exceeded by LineReader"};
        }
    }
    // No complete line: the position stays at its start so ReadExactly can take the rest.
    return std::nullopt;
}

std::string LineReader::ReadExactly(size_t count)
{
    if (count > BytesLeft()) throw std::runtime_error{"Not enough data in buffer"};
    std::string out{reinterpret_cast<const char*>(m_position), count};
    m_position += count;
    return out;
}

void ReplaceAllInPlace(std::string& str, std::string_view search, std::string_view substitute)
{
    if (search.empty()) return;
    std::string out;
    size_t from{0};
    for (size_t found{str.find(search)}; found != std::string::npos; found = str.find(search, from)) {
        out.append(str, from, found - from);
        out.append(substitute);
        from = found + search.size();
    }
    if (from == 0) return;
    out.append(str, from);
    str = std::move(out);
}

} // namespace util
