// Both ends of a connection on 127.0.0.1, non-blocking, made by the node's own socket factory.
#ifndef ZELTAR_TEST_UTIL_TCP_PAIR_H
#define ZELTAR_TEST_UTIL_TCP_PAIR_H

#include <util/sock.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

/** The connecting end first, then the accepted one; a failed step is a test failure. */
inline std::pair<std::unique_ptr<Sock>, std::unique_ptr<Sock>> LoopbackTcpPair()
{
    using namespace std::chrono_literals;
    auto listener{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    EXPECT_EQ(listener->Bind(reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listener->Listen(1), 0);
    EXPECT_EQ(listener->GetSockName(reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto client{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (client->Connect(reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        EXPECT_EQ(errno, EINPROGRESS);
    }
    Sock::Event occurred{0};
    EXPECT_TRUE(listener->Wait(10s, Sock::RECV, &occurred));
    EXPECT_TRUE(client->Wait(10s, Sock::SEND, &occurred));
    auto accepted{listener->Accept(nullptr, nullptr)};
    EXPECT_NE(accepted, nullptr);
    return {std::move(client), std::move(accepted)};
}

#endif // ZELTAR_TEST_UTIL_TCP_PAIR_H
