#include <httpserver_peer.h>

#include <test/util/tcp_pair.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

/** Waits until what the client did has reached the server's socket: input, or with POLLRDHUP its end. */
void AwaitArrival(int server, short events = POLLIN)
{
    pollfd p{.fd = server, .events = events, .revents = 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
}

} // namespace

TEST(PollPeer, TellsAClientThatFinishedSendingFromOneThatWasReset)
{
    EXPECT_EQ(PollPeer(-1), PeerState::GONE);
    {
        const auto [server, client]{LoopbackTcpDescriptors()};
        EXPECT_EQ(PollPeer(server), PeerState::OPEN);
        // Input not yet read is not an end.
        const std::string request{"GET / HTTP/1.1\r\n\r\n"};
        ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        AwaitArrival(server);
        EXPECT_EQ(PollPeer(server), PeerState::OPEN);
        // The end is seen behind input still unread, which a peek would find instead.
        ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
        AwaitArrival(server, POLLRDHUP);
        EXPECT_EQ(PollPeer(server), PeerState::INPUT_ENDED);
        // A client that finished sending still reads.
        ASSERT_EQ(::send(server, "x", 1, 0), 1);
        char byte;
        EXPECT_EQ(::recv(client, &byte, 1, 0), 1);
        ::close(client);
        ::close(server);
    }
    {
        const auto [server, client]{LoopbackTcpDescriptors()};
        const linger reset{.l_onoff = 1, .l_linger = 0};
        ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
        ::close(client);
        AwaitArrival(server);
        EXPECT_EQ(PollPeer(server), PeerState::GONE);
        // Still gone once a read has taken the reset's error.
        char byte;
        EXPECT_LT(::recv(server, &byte, 1, MSG_DONTWAIT), 0);
        EXPECT_EQ(PollPeer(server), PeerState::GONE);
        ::close(server);
    }
}
