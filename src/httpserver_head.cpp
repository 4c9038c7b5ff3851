#include <httpserver_head.h>

#include <algorithm>
#include <cstring>

bool EqualIgnoringASCIICase(std::string_view a, std::string_view b)
{
    const auto lower{[](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }};
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&lower](char x, char y) { return lower(x) == lower(y); });
}

namespace {

/** The line's text as libevent's C strings hold it: up to a NUL, without the carriage return before the line feed. */
std::string_view LineText(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const size_t nul{line.find('\0')}; nul != std::string_view::npos) line = line.substr(0, nul);
    return line;
}

std::string_view TrimValue(std::string_view value)
{
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

} // namespace

RequestHeadScanner::Result RequestHeadScanner::Scan(std::string_view bytes, size_t buffered)
{
    if (m_complete) return Result::COMPLETE;
    while (m_scanned < bytes.size()) {
        const size_t feed{bytes.find('\n', m_scanned)};
        if (feed == std::string_view::npos) break;
        // libevent's line: up to the line feed, without a carriage return just before it.
        size_t length{feed - m_scanned};
        if (length > 0 && bytes[feed - 1] == '\r') --length;
        const bool empty{length == 0 || bytes[m_scanned] == '\0'};
        m_measured += length;
        m_scanned = feed + 1;
        if (m_measured > m_max_size) return Result::TOO_LONG;
        if (empty) {
            // An empty request line ends the head as well; libevent then refuses it.
            m_complete = true;
            return Result::COMPLETE;
        }
    }
    // What has arrived of the next line counts already, as libevent counts it, but for a carriage
    // return at its end, which the line feed may follow: the head as a whole is what libevent gets.
    size_t partial{std::max(buffered, bytes.size()) - m_scanned};
    if (partial > 0 && buffered <= bytes.size() && bytes.back() == '\r') --partial;
    if (m_measured + partial > m_max_size) return Result::TOO_LONG;
    return Result::INCOMPLETE;
}

void RequestHeadScanner::Reset()
{
    m_scanned = 0;
    m_measured = 0;
    m_complete = false;
}

std::optional<RequestHeadText> ParseRequestHead(std::string_view bytes)
{
    RequestHeadText head;
    size_t start{0};
    bool first{true};
    while (start < bytes.size()) {
        size_t feed{bytes.find('\n', start)};
        if (feed == std::string_view::npos) feed = bytes.size();
        const std::string_view line{LineText(bytes.substr(start, feed - start))};
        start = feed + 1;
        if (first) {
            first = false;
            std::string_view text{line};
            while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
            head.request_line = text;
            // libevent's own limits: the shortest line it takes, a method, a URI and a version.
            if (text.size() < std::string_view{"GET / HTTP/1.0"}.size()) return std::nullopt;
            const size_t space{text.find(' ')};
            if (space == std::string_view::npos || space == 0) return std::nullopt;
            const size_t last{text.rfind(' ')};
            if (last <= space + 1) return std::nullopt;
            head.method = text.substr(0, space);
            head.uri = text.substr(space + 1, last - space - 1);
            head.version = text.substr(last + 1);
            continue;
        }
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            if (head.fields.empty()) return std::nullopt;
            std::string_view more{line};
            while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
            while (!more.empty() && (more.back() == ' ' || more.back() == '\t')) more.remove_suffix(1);
            std::string& value{head.joined.emplace_back(head.fields.back().second)};
            value += ' ';
            value += more;
            head.fields.back().second = value;
            continue;
        }
        const size_t colon{line.find(':')};
        if (colon == std::string_view::npos) return std::nullopt;
        head.fields.emplace_back(line.substr(0, colon), TrimValue(line.substr(colon + 1)));
    }
    if (first) return std::nullopt;
    return head;
}

bool HasConflictingContentLengths(const std::vector<std::pair<std::string_view, std::string_view>>& fields)
{
    std::optional<std::string_view> length;
    for (const auto& [key, value] : fields) {
        if (!EqualIgnoringASCIICase(key, "Content-Length")) continue;
        if (length && *length != value) return true;
        length = value;
    }
    return false;
}

bool AnnouncesBody(std::span<const std::pair<std::string_view, std::string_view>> fields)
{
    for (const auto& [key, value] : fields) {
        if (EqualIgnoringASCIICase(key, "Transfer-Encoding")) return true;
        if (EqualIgnoringASCIICase(key, "Content-Length") && value != "0") return true;
    }
    return false;
}

std::string BodilessRequestHead(const RequestHeadText& head)
{
    std::string text{head.request_line};
    text += "\r\nContent-Length: 0\r\n\r\n";
    return text;
}

std::optional<std::string_view> AuthorizationCredentials(std::string_view value, std::string_view scheme)
{
    // The field's value may start with optional whitespace, spaces and tabs alike, which the
    // parse of the head (as libevent's) keeps but for the spaces.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (value.size() <= scheme.size() + 1 || !EqualIgnoringASCIICase(value.substr(0, scheme.size()), scheme) || value[scheme.size()] != ' ') return std::nullopt;
    return value.substr(scheme.size() + 1);
}
