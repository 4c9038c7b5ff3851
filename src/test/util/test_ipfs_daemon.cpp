#include <test/util/test_ipfs_daemon.h>

#include <univalue.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const std::filesystem::path DAEMON_DIR{ZELTAR_TEST_IPFS_DIR};

/** Reads one line from fd within the time limit; empty on timeout or end of file. */
std::string ReadLine(int fd, std::chrono::seconds limit)
{
    const auto deadline{std::chrono::steady_clock::now() + limit};
    std::string line;
    char byte;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&entry, 1, 100) <= 0) continue;
        if (read(fd, &byte, 1) != 1) break;
        if (byte == '\n') return line;
        line += byte;
    }
    return {};
}

/** A raw request to the daemon itself; returns the whole reply. Test set-up only. */
std::string RawExchange(uint16_t port, const std::string& request)
{
    const int fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char piece[4096];
        for (ssize_t n; (n = recv(fd, piece, sizeof(piece), 0)) > 0;) reply.append(piece, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

} // namespace

bool TestIPFSDaemon::IsInstalled()
{
    return std::filesystem::exists(DAEMON_DIR / "node_modules" / "ipfs" / "src" / "cli.js");
}

bool TestIPFSDaemon::MaySkip()
{
    const char* ci{std::getenv("CI")};
    const bool in_ci{ci != nullptr && std::string_view{ci} != "" && std::string_view{ci} != "false"};
    return !in_ci && !IsInstalled();
}

TestIPFSDaemon::TestIPFSDaemon()
{
    if (!IsInstalled()) {
        m_failure = "the test IPFS daemon is not installed: run test/ipfs/install.sh";
        return;
    }
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) {
        m_failure = "pipe failed";
        return;
    }
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        m_failure = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const std::string script{(DAEMON_DIR / "start_daemon.mjs").native()};
    const char* argv[]{"node", script.c_str(), nullptr};
    const int spawned{posix_spawnp(&m_pid, "node", &actions, &attributes, const_cast<char**>(argv), environ)};
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(to_child[0]);
    close(from_child[1]);
    m_stdin = to_child[1];
    if (spawned != 0) {
        m_pid = -1;
        close(from_child[0]);
        m_failure = "cannot start node: " + std::to_string(spawned);
        return;
    }
    const std::string line{ReadLine(from_child[0], std::chrono::seconds{90})};
    close(from_child[0]);
    UniValue ports;
    if (line.empty() || !ports.Read(line) || !ports.IsObject()) {
        m_failure = "the test IPFS daemon did not start: '" + line + "'";
        return;
    }
    m_forwarder_port = ports["forwarder"].GetInt<uint16_t>();
    m_api_port = ports["api"].GetInt<uint16_t>();
}

TestIPFSDaemon::~TestIPFSDaemon()
{
    if (m_stdin >= 0) close(m_stdin);
    if (m_pid > 0) {
        // Closing its input makes the script stop the daemon and remove the repository.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
            usleep(50000);
        }
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

std::optional<std::string> TestIPFSDaemon::AddContent(const std::string& content, bool pin) const
{
    const std::string boundary{"zeltar-test-boundary"};
    const std::string body{"--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"content\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n"};
    const std::string request{"POST /api/v0/add?cid-version=1&cid-base=base32" + std::string{pin ? "" : "&pin=false"} +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(m_api_port) + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body};
    const std::string reply{RawExchange(m_api_port, request)};
    const size_t open{reply.find('{')};
    const size_t end{reply.rfind('}')};
    UniValue added;
    if (open == std::string::npos || end == std::string::npos || !added.Read(std::string_view{reply}.substr(open, end - open + 1))) {
        return std::nullopt;
    }
    if (!added["Hash"].IsStr()) return std::nullopt;
    return added["Hash"].GetStr();
}
