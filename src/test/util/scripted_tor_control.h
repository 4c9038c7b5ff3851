// A Tor control port for tests on 127.0.0.1, answering commands from a table keyed by the
// command's first word. One thread serves one connection at a time (a new one replaces the old),
// records every command line with its connection and the time each connection came, and answers
// each line from the table; a command without an entry gets no answer. Answerers run on the
// port's thread under its lock, so they must not call the port. The table may change while it
// runs; records are read from the test thread. One test owns it.
#ifndef ZELTAR_TEST_UTIL_SCRIPTED_TOR_CONTROL_H
#define ZELTAR_TEST_UTIL_SCRIPTED_TOR_CONTROL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct TorAnswer {
    TorAnswer() = default;
    TorAnswer(std::string text, bool close_after = false) : reply{std::move(text)}, close{close_after} {}
    /** Reply lines, each ended by "\r\n" when sent; empty: no reply. */
    std::string reply;
    /** Close the connection after the reply, as tor does after a refused AUTHENTICATE. */
    bool close{false};
};

struct TorCommand {
    /** 1 for the first connection. */
    int connection;
    std::string line;
};

class ScriptedTorControl
{
public:
    using Clock = std::chrono::steady_clock;
    using Answerer = std::function<TorAnswer(const std::string& line)>;

    ScriptedTorControl()
    {
        m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        ::listen(m_listen_fd, 8);
        socklen_t len{sizeof(sin)};
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&sin), &len);
        m_port = ntohs(sin.sin_port);
        m_thread = std::thread{[this] { Serve(); }};
    }
    ~ScriptedTorControl()
    {
        {
            std::lock_guard lock{m_mutex};
            m_stop = true;
        }
        m_thread.join();
        if (m_conn_fd >= 0) ::close(m_conn_fd);
        ::close(m_listen_fd);
    }
    ScriptedTorControl(const ScriptedTorControl&) = delete;
    ScriptedTorControl& operator=(const ScriptedTorControl&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    void Answer(const std::string& keyword, const std::string& reply) { Answer(keyword, TorAnswer{reply}); }
    void Answer(const std::string& keyword, TorAnswer answer)
    {
        Answer(keyword, [answer = std::move(answer)](const std::string&) { return answer; });
    }
    void Answer(const std::string& keyword, Answerer answerer)
    {
        std::lock_guard lock{m_mutex};
        m_table[keyword] = std::move(answerer);
    }

    std::vector<TorCommand> Commands() const
    {
        std::lock_guard lock{m_mutex};
        return m_commands;
    }
    /** The command lines of one connection, or of all when connection is 0. */
    std::vector<std::string> Lines(int connection = 0) const
    {
        std::vector<std::string> lines;
        for (const TorCommand& c : Commands()) {
            if (connection == 0 || c.connection == connection) lines.push_back(c.line);
        }
        return lines;
    }
    std::vector<Clock::time_point> ConnectionTimes() const
    {
        std::lock_guard lock{m_mutex};
        return m_connection_times;
    }
    /** Waits up to timeout for done, which is given the commands so far. */
    bool WaitFor(const std::function<bool(const std::vector<TorCommand>&)>& done, Clock::duration timeout = std::chrono::seconds{10})
    {
        std::unique_lock lock{m_mutex};
        return m_cv.wait_for(lock, timeout, [&] { return done(m_commands); });
    }
    bool WaitForConnections(size_t count, Clock::duration timeout = std::chrono::seconds{10})
    {
        std::unique_lock lock{m_mutex};
        return m_cv.wait_for(lock, timeout, [&] { return m_connection_times.size() >= count; });
    }
    /** Waits until a command beginning with the text has come. */
    bool WaitForCommand(const std::string& start, Clock::duration timeout = std::chrono::seconds{10})
    {
        return WaitFor([&](const std::vector<TorCommand>& commands) {
            for (const TorCommand& c : commands) {
                if (c.line.starts_with(start)) return true;
            }
            return false;
        }, timeout);
    }
    /** Waits until the client has closed count connections; whatever it sent before is recorded. */
    bool WaitForHangUps(size_t count, Clock::duration timeout = std::chrono::seconds{10})
    {
        std::unique_lock lock{m_mutex};
        return m_cv.wait_for(lock, timeout, [&] { return m_hang_ups >= count; });
    }
    /** Closes the current connection from this end. */
    void CloseConnection()
    {
        std::lock_guard lock{m_mutex};
        m_close_requested = true;
    }

private:
    void CloseLocked()
    {
        if (m_conn_fd >= 0) ::close(m_conn_fd);
        m_conn_fd = -1;
        m_received.clear();
    }

    void SendAll(const std::string& bytes)
    {
        size_t sent{0};
        while (m_conn_fd >= 0 && sent < bytes.size()) {
            const ssize_t n{::send(m_conn_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL)};
            if (n <= 0) {
                if (errno == EINTR) continue;
                CloseLocked();
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }

    /** Answers every complete line received, until an answer closes the connection. */
    void AnswerLines()
    {
        size_t end;
        while ((end = m_received.find('\n')) != std::string::npos) {
            std::string line{m_received.substr(0, end)};
            m_received.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            m_commands.push_back({static_cast<int>(m_connection_times.size()), line});
            m_cv.notify_all();
            const auto entry{m_table.find(line.substr(0, line.find(' ')))};
            if (entry == m_table.end()) continue;
            const TorAnswer answer{entry->second(line)};
            if (!answer.reply.empty()) SendAll(answer.reply + "\r\n");
            if (answer.close) {
                CloseLocked();
                return;
            }
        }
    }

    void Serve()
    {
        std::unique_lock lock{m_mutex};
        while (!m_stop) {
            if (m_close_requested) {
                CloseLocked();
                m_close_requested = false;
            }
            pollfd fds[2]{{m_listen_fd, POLLIN, 0}, {m_conn_fd, POLLIN, 0}};
            lock.unlock();
            // A short slice, so the stop and close requests are seen soon.
            ::poll(fds, m_conn_fd >= 0 ? 2 : 1, 10);
            lock.lock();
            if (fds[0].revents & POLLIN) {
                const int fd{::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC)};
                if (fd >= 0) {
                    CloseLocked();
                    m_conn_fd = fd;
                    m_connection_times.push_back(Clock::now());
                    m_cv.notify_all();
                }
                continue;
            }
            if (m_conn_fd < 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n{::recv(m_conn_fd, buf, sizeof(buf), 0)};
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                CloseLocked();
                ++m_hang_ups;
                m_cv.notify_all();
                continue;
            }
            m_received.append(buf, static_cast<size_t>(n));
            AnswerLines();
        }
    }

    int m_listen_fd{-1};
    uint16_t m_port{0};
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_conn_fd{-1};
    bool m_stop{false};
    bool m_close_requested{false};
    size_t m_hang_ups{0};
    std::map<std::string, Answerer> m_table;
    std::string m_received;
    std::vector<TorCommand> m_commands;
    std::vector<Clock::time_point> m_connection_times;
    std::thread m_thread;
};

#endif // ZELTAR_TEST_UTIL_SCRIPTED_TOR_CONTROL_H
