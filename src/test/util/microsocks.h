// A real microsocks SOCKS5 proxy on a loopback address, started for one test and stopped (by its
// own pid) at the end of it. Tests that need one skip when the program is missing.
#ifndef ZELTAR_TEST_UTIL_MICROSOCKS_H
#define ZELTAR_TEST_UTIL_MICROSOCKS_H

#include <netbase.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

inline constexpr const char* MICROSOCKS{"/usr/bin/microsocks"};

/** A port of the IPv4 loopback address with nothing listening (just released by the kernel). */
inline uint16_t FreeLoopbackPort(const std::string& ip = "127.0.0.1")
{
    const int fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &sin.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    socklen_t len{sizeof(sin)};
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    ::close(fd);
    return ntohs(sin.sin_port);
}

class Microsocks
{
public:
    /** Listens on ip (IPv4 loopback); extra arguments such as "-b" (outgoing address) or "-u"/"-P" follow. */
    explicit Microsocks(std::vector<std::string> extra = {}, std::string ip = "127.0.0.1")
        : m_ip{std::move(ip)}, m_port{FreeLoopbackPort(m_ip)}
    {
        std::vector<std::string> args{MICROSOCKS, "-i", m_ip, "-p", std::to_string(m_port)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Its per-client lines would clutter the test output.
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&m_pid, MICROSOCKS, &quiet, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&quiet);
        // Ready once it accepts a connection.
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{10}};
        while (m_pid > 0 && !m_ready && std::chrono::steady_clock::now() < deadline) {
            const int fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(m_port);
            ::inet_pton(AF_INET, m_ip.c_str(), &sin.sin_addr);
            m_ready = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
            ::close(fd);
            if (!m_ready) std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
    }
    ~Microsocks()
    {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    Microsocks(const Microsocks&) = delete;
    Microsocks& operator=(const Microsocks&) = delete;
    bool ready() const { return m_ready; }
    Proxy proxy(bool randomize = false) const
    {
        Proxy p;
        p.proxy = LookupNumeric(m_ip, m_port);
        p.m_randomize_credentials = randomize;
        return p;
    }

private:
    std::string m_ip;
    uint16_t m_port;
    pid_t m_pid{-1};
    bool m_ready{false};
};

#define SKIP_WITHOUT_MICROSOCKS()                                                                              \
    if (::access(MICROSOCKS, X_OK) != 0) GTEST_SKIP() << "microsocks is not installed (contrib/install-deps.sh installs it)"

#endif // ZELTAR_TEST_UTIL_MICROSOCKS_H
