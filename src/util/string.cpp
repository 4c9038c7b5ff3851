#include <util/string.h>

#include <array>
#include <stdexcept>
#include <utility>

namespace util {
namespace {
/**
 * Calls on_field(begin, end) with the offsets of every field; the one rule behind the three
 * split forms, so they always agree.
 */
template <typename OnField>
void ForEachSplitField(std::string_view text, std::string_view separators, bool include_sep, OnField&& on_field)
{
    // One table lookup per byte instead of a search of the separator set.
    std::array<bool, 256> is_separator{};
    for (const char c : separators) is_separator[static_cast<unsigned char>(c)] = true;
    size_t field_start{0};
    for (size_t i{0}; i < text.size(); ++i) {
        if (!is_separator[static_cast<unsigned char>(text[i])]) continue;
        on_field(field_start, include_sep ? i + 1 : i);
        field_start = i + 1;
    }
    on_field(field_start, text.size());
}
} // namespace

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
            const std::string_view line{reinterpret_cast<const char*>(line_start), static_cast<size_t>(m_position - line_start)};
            return std::string{TrimStringView(line)};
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

std::string_view TrimStringView(std::string_view str, std::string_view pattern)
{
    if (pattern.empty()) return str;
    const size_t first{str.find_first_not_of(pattern)};
    if (first == std::string_view::npos) return str.substr(str.size());
    return str.substr(first, str.find_last_not_of(pattern) + 1 - first);
}

std::vector<std::span<const char>> SplitToSpans(std::span<const char> text, std::string_view separators, bool include_sep)
{
    std::vector<std::span<const char>> fields;
    ForEachSplitField(std::string_view{text.data(), text.size()}, separators, include_sep,
                              [&](size_t begin, size_t end) { fields.push_back(text.subspan(begin, end - begin)); });
    return fields;
}

std::vector<std::string_view> SplitToViews(std::string_view text, std::string_view separators, bool include_sep)
{
    std::vector<std::string_view> fields;
    ForEachSplitField(text, separators, include_sep,
                              [&](size_t begin, size_t end) { fields.push_back(text.substr(begin, end - begin)); });
    return fields;
}

std::vector<std::string> SplitString(std::string_view text, std::string_view separators, bool include_sep)
{
    std::vector<std::string> fields;
    ForEachSplitField(text, separators, include_sep,
                              [&](size_t begin, size_t end) { fields.emplace_back(text.substr(begin, end - begin)); });
    return fields;
}

} // namespace util
