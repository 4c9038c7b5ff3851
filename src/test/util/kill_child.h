// A child process that runs one child-only test of this test binary again (through
// /proc/self/exe and a gtest filter), talks to its parent over a pipe, and can be killed with
// SIGKILL to show what survives a crash. The child-only test skips itself unless the variable
// ZELTAR_TEST_CHILD_DIR names its working directory; it writes report lines to descriptor
// ZELTAR_TEST_CHILD_FD. One parent thread owns a ChildProcess.
#ifndef ZELTAR_TEST_UTIL_KILL_CHILD_H
#define ZELTAR_TEST_UTIL_KILL_CHILD_H

#include <util/fs.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

inline constexpr int CHILD_REPORT_FD{3};
inline constexpr uid_t UNPRIVILEGED_ID{65534};

class ChildProcess
{
public:
    /** Starts the binary again with only the named test, in dir. */
    ChildProcess(const std::string& test_name, const fs::path& dir)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error{"pipe2 failed"};
        m_read_fd = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 onto the report descriptor clears close-on-exec there only.
        posix_spawn_file_actions_adddup2(&actions, fds[1], CHILD_REPORT_FD);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "ZELTAR_TEST_CHILD_", 18) != 0 && !IsShardVariable(*e)) env_text.emplace_back(*e);
        }
        env_text.push_back("ZELTAR_TEST_CHILD_DIR=" + dir.native());
        env_text.push_back("ZELTAR_TEST_CHILD_FD=" + std::to_string(CHILD_REPORT_FD));
        std::vector<char*> envp;
        for (std::string& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string filter{"--gtest_filter=" + test_name};
        std::string exe{"/proc/self/exe"};
        char* argv[]{exe.data(), filter.data(), nullptr};
        const int res{posix_spawn(&m_pid, "/proc/self/exe", &actions, nullptr, argv, envp.data())};
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (res != 0) {
            ::close(m_read_fd);
            throw std::runtime_error{"posix_spawn failed"};
        }
    }
    ~ChildProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
        ::close(m_read_fd);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /** The next report line, or nullopt when the child closed the pipe or the deadline passed. */
    std::optional<std::string> ReadLine(std::chrono::seconds deadline = std::chrono::seconds{120})
    {
        const auto until{std::chrono::steady_clock::now() + deadline};
        while (true) {
            const size_t nl{m_buffer.find('\n')};
            if (nl != std::string::npos) {
                std::string line{m_buffer.substr(0, nl)};
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())};
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{m_read_fd, POLLIN, 0};
            const int ready{::poll(&pfd, 1, static_cast<int>(left.count()))};
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t got{::read(m_read_fd, chunk, sizeof(chunk))};
            if (got <= 0) return std::nullopt;
            m_buffer.append(chunk, static_cast<size_t>(got));
        }
    }

    void Kill() { ::kill(m_pid, SIGKILL); }

    /** The raw wait status; the child is reaped. */
    int Wait()
    {
        int status{0};
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return status;
    }

private:
    /** The child runs one named test: sharding would filter it away. */
    static bool IsShardVariable(const char* entry)
    {
        for (const char* name : {"GTEST_SHARD_INDEX=", "GTEST_TOTAL_SHARDS=", "GTEST_SHARD_STATUS_FILE="}) {
            if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
        }
        return false;
    }

    pid_t m_pid{-1};
    int m_read_fd{-1};
    std::string m_buffer;
};

/** In a child-only test: its directory, or nullopt in an ordinary run (the test then skips). */
inline std::optional<fs::path> ChildDirectory()
{
    const char* dir{std::getenv("ZELTAR_TEST_CHILD_DIR")};
    if (dir == nullptr) return std::nullopt;
    return fs::path{std::filesystem::path{dir}};
}

/** Writes one report line to the parent. */
inline void ReportToParent(const std::string& line)
{
    const std::string text{line + "\n"};
    size_t done{0};
    while (done < text.size()) {
        const ssize_t n{::write(CHILD_REPORT_FD, text.data() + done, text.size() - done)};
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

/** Root ignores file modes: a child that checks them first becomes the unprivileged user. */
inline bool DropRootIfRoot()
{
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) == 0 &&
           ::setresuid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) == 0;
}

/** Gives the directory to the unprivileged user when running as root, so a dropped child can use it. */
inline bool HandDirectoryToChild(const fs::path& dir)
{
    if (::geteuid() != 0) return true;
    return ::chown(dir.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID) == 0;
}

#endif // ZELTAR_TEST_UTIL_KILL_CHILD_H
