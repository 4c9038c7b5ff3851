#include <httpserver_head.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

using namespace std::string_view_literals;

TEST(RequestHead, EndIsTheFirstEmptyLine)
{
    const struct {
        std::string_view bytes;
        std::optional<size_t> end;
    } cases[]{
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", 27},
        {"GET / HTTP/1.1\nHost: x\n\nbody", 24},
        {"GET / HTTP/1.1\r\nHost: x\n\r\n", 26},
        // libevent's lines are C strings: a line that starts with a NUL is empty to it.
        {"GET / HTTP/1.1\r\nHost: x\r\n\0junk\r\nX: y\r\n\r\n"sv, 32},
        {"GET / HTTP/1.1\r\nHost: x\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r", std::nullopt},
        {"", std::nullopt},
        // An empty request line ends the head too; libevent refuses it.
        {"\r\nGET / HTTP/1.1\r\n\r\n", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(FindRequestHeadEnd(c.bytes), c.end) << c.bytes;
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
