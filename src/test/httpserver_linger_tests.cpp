#include <httpserver_linger.h>

#include <test/util/tcp_pair.h>

#include <gtest/gtest.h>

#include <event2/event.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace {

/** Closes the server's end as libevent does: its sending side shut first. */
void CloseAsLibeventDoes(int fd)
{
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

} // namespace

TEST(LingeringClose, ClientGetsAllThatWasSentThoughItsOwnInputWasNotRead)
{
    event_base* base{event_base_new()};
    {
        // Nothing unread, nothing unacknowledged: closing at once loses nothing.
        const auto [server, client]{LoopbackTcpDescriptors()};
        EXPECT_FALSE(LingerBeforeClose(base, server));
        CloseAsLibeventDoes(server);
        ::close(client);
    }
    const auto [server, client]{LoopbackTcpDescriptors()};
    // The client sent something the server never reads, and has not yet read what it was sent,
    // more than the sockets' buffers hold at once.
    const std::string unread(64 << 10, 'c');
    ASSERT_EQ(::send(client, unread.data(), unread.size(), 0), static_cast<ssize_t>(unread.size()));
    const std::string answer(8 << 20, 'a');
    size_t sent{0};
    for (ssize_t n; (n = ::send(server, answer.data() + sent, answer.size() - sent, MSG_DONTWAIT)) > 0;) sent += static_cast<size_t>(n);
    ASSERT_GT(sent, 0U);
    EXPECT_TRUE(LingerBeforeClose(base, server));
    EXPECT_EQ(LingeringSocketCount(), 1U);
    CloseAsLibeventDoes(server);
    const auto start{std::chrono::steady_clock::now()};
    // The loop ends once the lingering socket is closed: it has no other event.
    std::thread loop{[base] { event_base_dispatch(base); }};
    size_t received{0};
    char chunk[65536];
    for (ssize_t n; (n = ::recv(client, chunk, sizeof(chunk), 0)) > 0;) received += static_cast<size_t>(n);
    EXPECT_EQ(received, sent);
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, LINGER_TIME);
    EXPECT_EQ(LingeringSocketCount(), 0U);
    ::close(client);
    event_base_free(base);
}

TEST(LingeringClose, StopClosesLingeringSocketsAtOnce)
{
    event_base* base{event_base_new()};
    const auto [server, client]{LoopbackTcpDescriptors()};
    ASSERT_EQ(::send(client, "x", 1, 0), 1);
    EXPECT_TRUE(LingerBeforeClose(base, server));
    CloseAsLibeventDoes(server);
    int closed{0};
    SetLingeringSocketClosedCallback([&closed] { ++closed; });
    CloseLingeringSockets();
    SetLingeringSocketClosedCallback({});
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(LingeringSocketCount(), 0U);
    char byte;
    // Its input unread, the close resets the connection.
    EXPECT_LE(::recv(client, &byte, 1, 0), 0);
    ::close(client);
    event_base_free(base);
}
