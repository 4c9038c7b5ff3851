// A request's head (its request line and header fields) read from the bytes a client sent, before
// libevent sees them, so the server can judge a request before taking in its body. The fields are
// parsed as libevent parses them: a line ends at a line feed, a carriage return before it dropped,
// and ends for good at a NUL; a field's name is everything before its first colon; its value loses
// leading spaces and trailing spaces and tabs; a line starting with a space or tab continues the
// field before it. Plain values, no thread concerns.
#ifndef ZELTAR_HTTPSERVER_HEAD_H
#define ZELTAR_HTTPSERVER_HEAD_H

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/** Header names are compared this way. */
bool EqualIgnoringASCIICase(std::string_view a, std::string_view b);

/**
 * The bytes of a head are looked through this far for its end: a head whose lines, without their
 * ends, add up to at most the largest header size libevent takes is never longer.
 */
inline constexpr size_t MAX_REQUEST_HEAD_BYTES{32768};

/** One head as sent. Views into the bytes it was parsed from (or into joined, for continued fields). */
struct RequestHeadText {
    std::string_view method;
    std::string_view uri;
    std::string_view version;
    /** The request line as sent, without its line end. */
    std::string_view request_line;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    /** Values of fields continued on later lines, which are not one stretch of the bytes. */
    std::deque<std::string> joined;
};

/**
 * Finds the end of a head in bytes that arrive a piece at a time, looking at each line once, and
 * measures it as libevent does: the lengths of its lines without their ends, the line that ends
 * the head included. A head whose measure goes beyond the limit libevent is given (its maximum
 * header size), or would go beyond it whatever the rest of the head holds, is too long.
 */
class RequestHeadScanner
{
public:
    enum class Result { INCOMPLETE, COMPLETE, TOO_LONG };

    explicit RequestHeadScanner(size_t max_size) : m_max_size{max_size} {}

    /**
     * Looks at the lines of bytes that it has not seen. bytes: the start of what the client sent
     * for this head (at least as much as the last call saw); buffered: all that it sent so far.
     */
    Result Scan(std::string_view bytes, size_t buffered);
    /** The head's size, its closing line included, once Scan found it COMPLETE. */
    size_t HeadSize() const { return m_scanned; }
    /** For the next request. */
    void Reset();

private:
    size_t m_max_size;
    // The bytes of the whole lines looked at, none of which ended the head (or, once complete, the head).
    size_t m_scanned{0};
    // Their measure.
    size_t m_measured{0};
    bool m_complete{false};
};

/**
 * The head in bytes (a whole head as RequestHeadScanner found it); none when its request line
 * lacks a method, a URI or a version, or a field line has no colon or continues no field.
 */
std::optional<RequestHeadText> ParseRequestHead(std::string_view bytes);

/** Whether two Content-Length fields give different lengths, which frame the body two ways. */
bool HasConflictingContentLengths(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

/** Whether the fields announce a body (a transfer coding, or a length other than 0). */
bool AnnouncesBody(std::span<const std::pair<std::string_view, std::string_view>> fields);

/**
 * The credentials of an Authorization field's value under scheme: the value's leading spaces and
 * tabs skipped, the scheme compared without case, then at least one space; the rest as sent.
 * None for another scheme or nothing after it.
 */
std::optional<std::string_view> AuthorizationCredentials(std::string_view value, std::string_view scheme);

/** The same request line without a body: what libevent is given of a request refused by its head. */
std::string BodilessRequestHead(const RequestHeadText& head);

#endif // ZELTAR_HTTPSERVER_HEAD_H
