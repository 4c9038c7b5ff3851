#include <httpserver_head.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

using namespace std::string_view_literals;

namespace {
constexpr size_t LIBEVENT_MAX_HEADERS{8192};

/** The scanner's verdict and head size for bytes given whole, and for the same bytes given one at a time. */
std::pair<RequestHeadScanner::Result, size_t> ScanWhole(std::string_view bytes)
{
    RequestHeadScanner scanner{LIBEVENT_MAX_HEADERS};
    const auto result{scanner.Scan(bytes, bytes.size())};
    return {result, result == RequestHeadScanner::Result::COMPLETE ? scanner.HeadSize() : 0};
}

std::pair<RequestHeadScanner::Result, size_t> ScanByteByByte(std::string_view bytes)
{
    RequestHeadScanner scanner{LIBEVENT_MAX_HEADERS};
    auto result{RequestHeadScanner::Result::INCOMPLETE};
    for (size_t n{1}; n <= bytes.size() && result == RequestHeadScanner::Result::INCOMPLETE; ++n) result = scanner.Scan(bytes.substr(0, n), n);
    return {result, result == RequestHeadScanner::Result::COMPLETE ? scanner.HeadSize() : 0};
}
} // namespace

TEST(RequestHead, EndIsTheFirstEmptyLine)
{
    using enum RequestHeadScanner::Result;
    const struct {
        std::string_view bytes;
        RequestHeadScanner::Result result;
        size_t end;
    } cases[]{
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", COMPLETE, 27},
        {"GET / HTTP/1.1\nHost: x\n\nbody", COMPLETE, 24},
        {"GET / HTTP/1.1\r\nHost: x\n\r\n", COMPLETE, 26},
        // libevent's lines are C strings: a line that starts with a NUL is empty to it.
        {"GET / HTTP/1.1\r\nHost: x\r\n\0junk\r\nX: y\r\n\r\n"sv, COMPLETE, 32},
        {"GET / HTTP/1.1\r\nHost: x\r\n", INCOMPLETE, 0},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r", INCOMPLETE, 0},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\r\n\r\n", COMPLETE, 30},
        {"", INCOMPLETE, 0},
        // An empty request line ends the head too; libevent refuses it.
        {"\r\nGET / HTTP/1.1\r\n\r\n", COMPLETE, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScanWhole(c.bytes), std::pair(c.result, c.end)) << c.bytes;
        EXPECT_EQ(ScanByteByByte(c.bytes), std::pair(c.result, c.end)) << c.bytes;
    }
}

TEST(RequestHead, MeasuredAsLibeventMeasuresIt)
{
    using enum RequestHeadScanner::Result;
    // libevent adds up the lines without their ends, the request line and the closing line
    // included, and takes a head whose sum is at most its limit.
    const auto head{[](size_t measure, std::string_view end_of_line, std::string_view filler) {
        const std::string request_line{"POST / HTTP/1.1"};
        std::string bytes{request_line};
        bytes += end_of_line;
        size_t measured{request_line.size()};
        // Short lines, whose ends weigh more than their text, then one long line for the rest.
        while (measured + filler.size() + 3 < measure) {
            bytes.append(filler).append(end_of_line);
            measured += filler.size();
        }
        bytes.append("X:").append(measure - measured - 2, 'a').append(end_of_line).append(end_of_line);
        return bytes;
    }};
    for (const std::string_view end_of_line : {"\r\n"sv, "\n"sv}) {
        for (const std::string_view filler : {"Host: x"sv, ":"sv}) {
            const std::string largest{head(LIBEVENT_MAX_HEADERS, end_of_line, filler)};
            EXPECT_EQ(ScanWhole(largest), std::pair(COMPLETE, largest.size()));
            EXPECT_EQ(ScanByteByByte(largest), std::pair(COMPLETE, largest.size()));
            EXPECT_LE(largest.size(), MAX_REQUEST_HEAD_BYTES);
            const std::string beyond{head(LIBEVENT_MAX_HEADERS + 1, end_of_line, filler)};
            EXPECT_EQ(ScanWhole(beyond).first, TOO_LONG);
            EXPECT_EQ(ScanByteByByte(beyond).first, TOO_LONG);
        }
    }
    // A head cut off: what has arrived of a line counts (bar a carriage return its line feed may
    // follow), so it is too long before its end comes.
    const std::string long_line{"GET / HTTP/1.1\r\nX: " + std::string(LIBEVENT_MAX_HEADERS, 'a')};
    EXPECT_EQ(ScanWhole(long_line).first, TOO_LONG);
    RequestHeadScanner scanner{LIBEVENT_MAX_HEADERS};
    EXPECT_EQ(scanner.Scan(std::string_view{long_line}.substr(0, 100), long_line.size()), TOO_LONG);
    // A line ending in a NUL-led line still counts the NUL line's length.
    const std::string nul_end{std::string{"GET / HTTP/1.1\r\nX: "}.append(LIBEVENT_MAX_HEADERS - 20, 'a').append("\r\n\0bcdef\r\n"sv)};
    EXPECT_EQ(ScanWhole(nul_end).first, TOO_LONG);
}

TEST(RequestHead, LinesAndFieldsAsLibeventReadsThem)
{
    const auto head{ParseRequestHead("POST /wallet/w?x=1 HTTP/1.1  \r\nHost: x\r\nX-Key:  a b \t\r\nx-key: second\r\n"
                                     "Folded: one\r\n \t two \r\nNamed : v\r\nNul: a\0b\r\nEmpty:\r\n\r\n"sv)};
    ASSERT_TRUE(head);
    EXPECT_EQ(head->method, "POST");
    EXPECT_EQ(head->uri, "/wallet/w?x=1");
    EXPECT_EQ(head->version, "HTTP/1.1");
    EXPECT_EQ(head->request_line, "POST /wallet/w?x=1 HTTP/1.1");
    const std::vector<std::pair<std::string_view, std::string_view>> fields{
        {"Host", "x"}, {"X-Key", "a b"}, {"x-key", "second"}, {"Folded", "one two"}, {"Named ", "v"}, {"Nul", "a"}, {"Empty", ""}};
    EXPECT_EQ(head->fields, fields);
    EXPECT_EQ(BodilessRequestHead(*head), "POST /wallet/w?x=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
}

TEST(RequestHead, HeadsLibeventRefusesAreNotRead)
{
    for (const std::string_view bytes : {
             "GET /\r\n\r\n"sv,                          // no version
             "OPTIONS  HTTP/1.1\r\n\r\n"sv,              // no URI
             "GET/index.html/HTTP/1.1\r\n\r\n"sv,        // no space at all
             "G / H\r\n\r\n"sv,                          // shorter than any request line libevent takes
             "GET / HTTP/1.1\r\nNo colon here\r\n\r\n"sv,
             " continued: nothing\r\n\r\n"sv,
             "GET / HTTP/1.1\r\n folded: first\r\n\r\n"sv,
             "\r\n"sv,
         }) {
        EXPECT_FALSE(ParseRequestHead(bytes)) << bytes;
    }
}

TEST(RequestHead, BodyFraming)
{
    using Fields = std::vector<std::pair<std::string_view, std::string_view>>;
    EXPECT_FALSE(HasConflictingContentLengths(Fields{{"Content-Length", "5"}, {"content-length", "5"}}));
    EXPECT_TRUE(HasConflictingContentLengths(Fields{{"Content-Length", "5"}, {"CONTENT-LENGTH", "6"}}));
    EXPECT_FALSE(AnnouncesBody(Fields{}));
    EXPECT_FALSE(AnnouncesBody(Fields{{"Content-Length", "0"}}));
    EXPECT_TRUE(AnnouncesBody(Fields{{"content-length", "1"}}));
    EXPECT_TRUE(AnnouncesBody(Fields{{"Transfer-Encoding", "chunked"}}));
}

TEST(RequestHead, AuthorizationCredentials)
{
    const struct {
        std::string_view value;
        std::optional<std::string_view> credentials;
    } cases[]{
        {"Basic abc", "abc"},
        {"basic abc", "abc"},
        {"BaSiC abc", "abc"},
        {"\tBasic abc", "abc"},
        {" \t Basic  abc ", " abc "},
        {"Basic\tabc", std::nullopt},
        {"Basicabc", std::nullopt},
        {"Basic", std::nullopt},
        {"Basic ", std::nullopt},
        {"Digest abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AuthorizationCredentials(c.value, "Basic"), c.credentials) << c.value;
}
