// A plain blocking HTTP/1.1 client for tests that talk to the real server on loopback.
#ifndef ZELTAR_TEST_UTIL_HTTP_CLIENT_H
#define ZELTAR_TEST_UTIL_HTTP_CLIENT_H

#include <netaddress.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct Response {
    int status{0};
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    size_t HeaderCount(const std::string& name, const std::string& value) const
    {
        size_t n{0};
        for (const auto& [k, v] : headers) n += (k == name && v == value);
        return n;
    }
};

/** A plain blocking HTTP/1.1 client over one TCP connection. */
class Client
{
public:
    explicit Client(const CService& server, const char* source = nullptr)
    {
        const bool v6{server.IsIPv6()};
        m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) throw std::runtime_error{"socket"};
        timeval tv{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_storage ss{};
        socklen_t len;
        const std::string host{server.ToStringAddr()};
        if (v6) {
            auto* sin6{reinterpret_cast<sockaddr_in6*>(&ss)};
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(server.GetPort());
            ::inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr);
            len = sizeof(*sin6);
        } else {
            auto* sin{reinterpret_cast<sockaddr_in*>(&ss)};
            sin->sin_family = AF_INET;
            sin->sin_port = htons(server.GetPort());
            ::inet_pton(AF_INET, host.c_str(), &sin->sin_addr);
            len = sizeof(*sin);
            if (source != nullptr) {
                sockaddr_in local{};
                local.sin_family = AF_INET;
                ::inet_pton(AF_INET, source, &local.sin_addr);
                if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) throw std::runtime_error{"bind"};
            }
        }
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error{"connect"};
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Close()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    /** Closes with a reset instead of the orderly end: a client that has certainly gone. */
    void Reset()
    {
        const linger abort_at_once{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof(abort_at_once));
        Close();
    }
    /** Ends the sending half only (as nc -N does); the client still reads. */
    void FinishSending() { ::shutdown(m_fd, SHUT_WR); }
    /** Everything the server sends until it closes, or until the receive time-out. */
    std::string ReadToEnd()
    {
        while (Fill()) {
        }
        return std::exchange(m_buffer, {});
    }
    uint16_t LocalPort() const
    {
        sockaddr_storage ss{};
        socklen_t len{sizeof(ss)};
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len);
        return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    void SendRaw(const std::string& data)
    {
        size_t sent{0};
        while (sent < data.size()) {
            const ssize_t n{::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL)};
            if (n <= 0) return; // the server may close early (limits); the reply is still read
            sent += static_cast<size_t>(n);
        }
    }
    void Send(const std::string& method, const std::string& uri, const std::string& body = "", const std::string& extra_headers = "")
    {
        SendRaw(method + " " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    /** Reads one response; status 0 when the connection closed first. */
    Response Read(bool head = false)
    {
        Response r;
        size_t end;
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) return r;
        }
        std::string head_text{m_buffer.substr(0, end)};
        m_buffer.erase(0, end + 4);
        size_t line_end{head_text.find("\r\n")};
        const std::string status_line{head_text.substr(0, line_end)};
        r.status = std::stoi(status_line.substr(9, 3));
        size_t length{0};
        while (line_end != std::string::npos) {
            const size_t next{head_text.find("\r\n", line_end + 2)};
            const std::string line{head_text.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2)};
            const size_t colon{line.find(':')};
            std::string name{line.substr(0, colon)};
            std::string value{line.substr(colon + 2)};
            if (name == "Content-Length") length = std::stoul(value);
            r.headers.emplace_back(std::move(name), std::move(value));
            line_end = next;
        }
        if (head) return r;
        while (m_buffer.size() < length) {
            if (!Fill()) break;
        }
        r.body = m_buffer.substr(0, length);
        m_buffer.erase(0, std::min(length, m_buffer.size()));
        return r;
    }
    Response Request(const std::string& method, const std::string& uri, const std::string& body = "")
    {
        Send(method, uri, body);
        return Read(method == "HEAD");
    }
    /** True when the server closed the connection (whatever it sent first) within the receive time-out. */
    bool ClosedByServer()
    {
        char chunk[4096];
        for (;;) {
            const ssize_t n{::recv(m_fd, chunk, sizeof(chunk), 0)};
            if (n == 0) return true;
            if (n < 0) return false;
        }
    }
    int fd() const { return m_fd; }

private:
    bool Fill()
    {
        char chunk[65536];
        const ssize_t n{::recv(m_fd, chunk, sizeof(chunk), 0)};
        if (n <= 0) return false;
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }
    int m_fd{-1};
    std::string m_buffer;
};

#endif // ZELTAR_TEST_UTIL_HTTP_CLIENT_H
