// Both ends of a connection on 127.0.0.1: non-blocking, made by the node's own socket factory; or
// as plain blocking descriptors, for code that takes a descriptor.
#ifndef ZELTAR_TEST_UTIL_TCP_PAIR_H
#define ZELTAR_TEST_UTIL_TCP_PAIR_H

#include <util/sock.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

/** The accepted end first, then the connecting one, as blocking descriptors the caller closes. */
inline std::pair<int, int> LoopbackTcpDescriptors()
{
    const int listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length{sizeof(address)};
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const int server{::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)};
    EXPECT_GE(server, 0);
    ::close(listener);
    return {server, client};
}

#endif // ZELTAR_TEST_UTIL_TCP_PAIR_H
