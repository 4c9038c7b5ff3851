// A loopback TCP port that refuses every connection: bound but never listening, and held for the
// object's life, so no other test's listener can take it over while a test dials it.
#ifndef ZELTAR_TEST_UTIL_REFUSING_PORT_H
#define ZELTAR_TEST_UTIL_REFUSING_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

class RefusingPort
{
public:
    RefusingPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len{sizeof(addr)};
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (m_fd >= 0) ::close(m_fd);
            throw std::runtime_error{"cannot reserve a loopback port"};
        }
        m_port = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(m_fd); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    uint16_t port() const { return m_port; }

private:
    int m_fd{-1};
    uint16_t m_port{0};
};

#endif // ZELTAR_TEST_UTIL_REFUSING_PORT_H
