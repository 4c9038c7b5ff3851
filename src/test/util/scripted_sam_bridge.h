// A SAM bridge for tests on 127.0.0.1: each connection gets a thread that reads request lines,
// records them, and answers each from a table keyed by the request's first two words; an answer
// can then pipe the stream (echo), stay silent, or close. The table may be changed while the
// bridge runs; records are read from the test thread. One test owns a bridge.
#ifndef ZELTAR_TEST_UTIL_SCRIPTED_SAM_BRIDGE_H
#define ZELTAR_TEST_UTIL_SCRIPTED_SAM_BRIDGE_H

#include <netaddress.h>
#include <netbase.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct SamAnswer {
    enum class Then {
        NEXT,   // read the next request line
        ECHO,   // the connection is a stream now: send back whatever arrives
        SILENT, // read and drop everything until the client closes
        CLOSE,  // close the connection
    };
    SamAnswer() = default;
    SamAnswer(std::string reply, std::string send = {}, Then after = Then::NEXT)
        : line{std::move(reply)}, then_send{std::move(send)}, then{after} {}
    /** The reply line without its line feed; empty: no reply at all. */
    std::string line;
    /** Raw bytes sent right after the line, such as an incoming peer's destination and data. */
    std::string then_send;
    Then then{Then::NEXT};
};

struct SamRequest {
    size_t connection;
    std::string line;
};

class ScriptedSamBridge
{
public:
    ScriptedSamBridge()
    {
        m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        ::listen(m_listen_fd, 64);
        socklen_t len{sizeof(sin)};
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&sin), &len);
        m_port = ntohs(sin.sin_port);
        m_thread = std::thread{[this] { AcceptLoop(); }};
    }
    ~ScriptedSamBridge()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen_fd);
    }
    ScriptedSamBridge(const ScriptedSamBridge&) = delete;
    ScriptedSamBridge& operator=(const ScriptedSamBridge&) = delete;

    uint16_t port() const { return m_port; }
    Proxy proxy() const
    {
        Proxy p;
        p.proxy = LookupNumeric("127.0.0.1", m_port);
        return p;
    }

    /** Sets the answer to requests beginning with command (two words, as "STREAM CONNECT"). */
    void SetAnswer(const std::string& command, SamAnswer answer)
    {
        std::lock_guard lock{m_mutex};
        m_answers[command] = std::move(answer);
    }

    std::vector<SamRequest> Requests()
    {
        std::lock_guard lock{m_mutex};
        return m_requests;
    }
    /** The request lines that begin with prefix, in arrival order. */
    std::vector<std::string> Lines(const std::string& prefix = "")
    {
        std::lock_guard lock{m_mutex};
        std::vector<std::string> lines;
        for (const SamRequest& r : m_requests) {
            if (r.line.starts_with(prefix)) lines.push_back(r.line);
        }
        return lines;
    }
    /** Every request line of one connection, in order. */
    std::vector<std::string> LinesOf(size_t connection)
    {
        std::lock_guard lock{m_mutex};
        std::vector<std::string> lines;
        for (const SamRequest& r : m_requests) {
            if (r.connection == connection) lines.push_back(r.line);
        }
        return lines;
    }
    /** The connection of the last request that begins with prefix. */
    std::optional<size_t> ConnectionOf(const std::string& prefix)
    {
        std::lock_guard lock{m_mutex};
        for (auto it{m_requests.rbegin()}; it != m_requests.rend(); ++it) {
            if (it->line.starts_with(prefix)) return it->connection;
        }
        return std::nullopt;
    }
    /** Waits (up to 20 s) until n requests beginning with prefix arrived. */
    bool WaitForLines(const std::string& prefix, size_t n)
    {
        std::unique_lock lock{m_mutex};
        return m_cv.wait_for(lock, std::chrono::seconds{20}, [&] {
            return static_cast<size_t>(std::count_if(m_requests.begin(), m_requests.end(), [&](const SamRequest& r) { return r.line.starts_with(prefix); })) >= n;
        });
    }
    /** Ends one connection from the bridge's side: the client reads end of stream. */
    void CloseConnection(size_t connection)
    {
        std::lock_guard lock{m_mutex};
        if (connection < m_fds.size() && m_fds[connection] >= 0) ::shutdown(m_fds[connection], SHUT_RDWR);
    }

private:
    void AcceptLoop()
    {
        std::vector<std::thread> workers;
        while (!m_stop) {
            pollfd p{m_listen_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const int fd{::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC)};
            if (fd < 0) continue;
            size_t index;
            {
                std::lock_guard lock{m_mutex};
                index = m_fds.size();
                m_fds.push_back(fd);
            }
            workers.emplace_back([this, fd, index] {
                Serve(fd, index);
                std::lock_guard lock{m_mutex};
                m_fds[index] = -1;
                ::close(fd);
            });
        }
        for (std::thread& w : workers) w.join();
    }

    /** Reads into buffer until it holds a line; false on close or stop. */
    bool ReadLine(int fd, std::string& buffer, std::string& line) const
    {
        while (!m_stop) {
            const size_t nl{buffer.find('\n')};
            if (nl != std::string::npos) {
                line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return true;
            }
            if (!ReadSome(fd, buffer)) return false;
        }
        return false;
    }
    /** False on close, error or stop; true when bytes arrived or the wait ran out. */
    bool ReadSome(int fd, std::string& buffer) const
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) return !m_stop;
        char chunk[4096];
        const ssize_t n{::recv(fd, chunk, sizeof(chunk), 0)};
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }
    static void SendAll(int fd, const std::string& data) { (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

    void Serve(int fd, size_t index)
    {
        std::string buffer;
        std::string line;
        while (ReadLine(fd, buffer, line)) {
            SamAnswer answer;
            {
                std::lock_guard lock{m_mutex};
                m_requests.push_back({index, line});
                m_cv.notify_all();
                const size_t second_space{line.find(' ', line.find(' ') + 1)};
                const auto it{m_answers.find(line.substr(0, second_space))};
                if (it == m_answers.end()) return;
                answer = it->second;
            }
            if (!answer.line.empty()) SendAll(fd, answer.line + "\n");
            if (!answer.then_send.empty()) SendAll(fd, answer.then_send);
            switch (answer.then) {
            case SamAnswer::Then::NEXT: break;
            case SamAnswer::Then::CLOSE: return;
            case SamAnswer::Then::ECHO:
                while (true) {
                    if (!buffer.empty()) SendAll(fd, buffer);
                    buffer.clear();
                    if (!ReadSome(fd, buffer)) return;
                }
            case SamAnswer::Then::SILENT:
                while (ReadSome(fd, buffer)) buffer.clear();
                return;
            }
        }
    }

    int m_listen_fd{-1};
    uint16_t m_port{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, SamAnswer> m_answers;
    std::vector<SamRequest> m_requests;
    std::vector<int> m_fds;
    std::thread m_thread;
};

#endif // ZELTAR_TEST_UTIL_SCRIPTED_SAM_BRIDGE_H
