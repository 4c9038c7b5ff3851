// A loopback HTTP responder for client tests and benchmarks: it listens on 127.0.0.1 at a free
// port, hands each accepted connection to a script on a thread of its own, and records the request
// heads it read. Scripts give the replies a real daemon never sends: fixed bytes, silence, early
// close, a reply cut short. Header-only so the benchmarks can use it too. Thread-safe.
#ifndef ZELTAR_TEST_UTIL_SCRIPTED_HTTP_RESPONDER_H
#define ZELTAR_TEST_UTIL_SCRIPTED_HTTP_RESPONDER_H

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

class ScriptedHttpResponder
{
public:
    class Connection;
    using Script = std::function<void(Connection&)>;

    class Connection
    {
    public:
        Connection(ScriptedHttpResponder& owner, int fd) : m_owner{owner}, m_fd{fd} {}
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        ~Connection() { Close(); }

        /** Reads up to the blank line that ends the request head and records it. */
        std::string ReadRequest()
        {
            std::string head;
            char piece[1024];
            while (head.find("\r\n\r\n") == std::string::npos && WaitReadable(std::chrono::seconds{5})) {
                const ssize_t n{recv(m_fd, piece, sizeof(piece), 0)};
                if (n <= 0) break;
                head.append(piece, static_cast<size_t>(n));
            }
            m_owner.Record(head);
            return head;
        }
        /** Reads and drops at least this many bytes of whatever the client sends. */
        void Discard(size_t bytes)
        {
            char piece[4096];
            while (bytes > 0 && WaitReadable(std::chrono::seconds{5})) {
                const ssize_t n{recv(m_fd, piece, sizeof(piece), 0)};
                if (n <= 0) return;
                bytes -= std::min(bytes, static_cast<size_t>(n));
            }
        }
        void Send(std::string_view bytes)
        {
            while (!bytes.empty()) {
                const ssize_t n{send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)};
                if (n <= 0) return;
                bytes.remove_prefix(static_cast<size_t>(n));
            }
        }
        /** Holds the connection open without a word until the client closes it or the responder stops. */
        void WaitForClientClose()
        {
            char byte;
            while (WaitReadable(std::chrono::seconds{30})) {
                if (recv(m_fd, &byte, 1, 0) <= 0) return;
            }
        }
        /** Closes with a reset, so a client still sending gets an error. */
        void Reset()
        {
            linger hard{.l_onoff = 1, .l_linger = 0};
            setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            Close();
        }
        void Close()
        {
            if (m_fd >= 0) close(m_fd);
            m_fd = -1;
        }

    private:
        /** Waits in short slices so that stopping the responder ends every script promptly. */
        bool WaitReadable(std::chrono::milliseconds limit)
        {
            const auto deadline{std::chrono::steady_clock::now() + limit};
            while (m_fd >= 0 && !m_owner.m_stopping && std::chrono::steady_clock::now() < deadline) {
                pollfd entry{.fd = m_fd, .events = POLLIN, .revents = 0};
                if (poll(&entry, 1, 20) != 0) return true;
            }
            return false;
        }
        ScriptedHttpResponder& m_owner;
        int m_fd;
    };

    explicit ScriptedHttpResponder(Script script) : m_script{std::move(script)}
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length{sizeof(address)};
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(m_listener, 64) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("responder: cannot listen on loopback");
        }
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread{[this] { AcceptLoop(); }};
    }
    ScriptedHttpResponder(const ScriptedHttpResponder&) = delete;
    ScriptedHttpResponder& operator=(const ScriptedHttpResponder&) = delete;
    ~ScriptedHttpResponder()
    {
        m_stopping = true;
        m_acceptor.join();
        close(m_listener);
        std::vector<std::thread> handlers;
        {
            std::lock_guard lock{m_mutex};
            handlers.swap(m_handlers);
        }
        for (auto& handler : handlers) handler.join();
    }

    uint16_t Port() const { return m_port; }
    /** Refuses every later connection at once, like a daemon that went away. Callable from a script. */
    void StopListening()
    {
        m_listening = false;
        shutdown(m_listener, SHUT_RDWR);
    }
    std::vector<std::string> Requests() const
    {
        std::lock_guard lock{m_mutex};
        return m_requests;
    }

    /** Reads the request, sends the bytes, closes. */
    static Script Reply(std::string bytes)
    {
        return [bytes = std::move(bytes)](Connection& connection) {
            connection.ReadRequest();
            connection.Send(bytes);
        };
    }
    /** Reads the request, sends the bytes, then stays quiet until the client gives up. */
    static Script ReplyThenSilence(std::string bytes)
    {
        return [bytes = std::move(bytes)](Connection& connection) {
            connection.ReadRequest();
            connection.Send(bytes);
            connection.WaitForClientClose();
        };
    }

private:
    void AcceptLoop()
    {
        while (!m_stopping && m_listening) {
            pollfd entry{.fd = m_listener, .events = POLLIN, .revents = 0};
            if (poll(&entry, 1, 20) <= 0) continue;
            const int fd{accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)};
            if (fd < 0) continue;
            std::lock_guard lock{m_mutex};
            m_handlers.emplace_back([this, fd] {
                Connection connection{*this, fd};
                m_script(connection);
            });
        }
    }
    void Record(std::string head)
    {
        std::lock_guard lock{m_mutex};
        m_requests.push_back(std::move(head));
    }

    Script m_script;
    int m_listener{-1};
    uint16_t m_port{0};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_listening{true};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<std::thread> m_handlers;
    std::thread m_acceptor;
};

#endif // ZELTAR_TEST_UTIL_SCRIPTED_HTTP_RESPONDER_H
