// A real tor for tests: network off (DisableNetwork 1), no SOCKS listener, and a control port on
// 127.0.0.1 that tor picks itself, in a temporary data directory of its own. It authenticates
// controllers with its cookie, a hashed password or nothing. It ends with the object, or with the
// test process if that dies first. One test thread owns it.
#ifndef ZELTAR_TEST_UTIL_OFFLINE_TOR_H
#define ZELTAR_TEST_UTIL_OFFLINE_TOR_H

#include <test/util/file_helpers.h>
#include <util/subprocess.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Starts a private tor process for a test and reports how to reach it or why it did not come up.
// The OfflineTor constructor writes a configuration, spawns tor and then polls until tor has
// published its control address, has exited or has used up its time. The result is left in two
// strings: address() is filled on success, failure() otherwise, so a caller checks failure()
// first. The macros at the end do that check and deal with machines that have no tor. For password
// authentication, HashTorPassword runs first and its result goes to the constructor.
extern char** environ;

inline constexpr const char* TOR_PROGRAM{"/usr/sbin/tor"};

inline bool InCI()
{
    const char* ci{std::getenv("CI")};
    // The null test must come first, because a string_view cannot be built from a null pointer.
    // Unset, empty and "false" give false; other values, even "0", give true.
    return ci != nullptr && std::string_view{ci} != "" && std::string_view{ci} != "false";
}

/** The HashedControlPassword text of `tor --hash-password`; nullopt when tor fails. */
inline std::optional<std::string> HashTorPassword(const std::string& password)
{
    try {
        subprocess::Popen tor{{TOR_PROGRAM, "--hash-password", password, "--quiet"}};
        const auto [out, err]{tor.communicate()};
        if (tor.wait_for_exit() != 0) return std::nullopt;
        std::string text{out.buf.begin(), out.buf.begin() + static_cast<std::ptrdiff_t>(out.length)};
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // A zero exit status alone is not enough: output without this prefix is also reported as
        // nullopt, so it never reaches a configuration line.
        if (!text.starts_with("16:")) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

class OfflineTor
{
public:
    enum class Auth { COOKIE, PASSWORD, NONE };

    /** With Auth::PASSWORD, hashed_password is a HashTorPassword result. */
    explicit OfflineTor(Auth auth = Auth::COOKIE, const std::string& hashed_password = {})
    {
        const fs::path data{m_dir.path() / "data"};
        ::mkdir(data.c_str(), 0700);
        const fs::path port_file{m_dir.path() / "control_port"};
        const fs::path torrc{m_dir.path() / "torrc"};
        const fs::path defaults{m_dir.path() / "torrc-defaults"};
        // Passed as --defaults-torrc, this empty file keeps the machine's own default settings out
        // of the test.
        std::ofstream empty_defaults{defaults};
        {
            // The inner scope closes and thereby flushes the stream before tor is spawned and
            // reads the file.
            std::ofstream config{torrc};
            config << "DisableNetwork 1\n"
                   << "SocksPort 0\n"
                   << "ControlPort 127.0.0.1:auto\n"
                   << "ControlPortWriteToFile " << port_file.native() << "\n"
                   << "DataDirectory " << data.native() << "\n"
                   << "__OwningControllerProcess " << ::getpid() << "\n"
                   << "Log notice stdout\n";
            if (auth == Auth::COOKIE) config << "CookieAuthentication 1\n";
            if (auth == Auth::PASSWORD) config << "HashedControlPassword " << hashed_password << "\n";
        }
        const fs::path log{m_dir.path() / "tor.log"};
        std::vector<std::string> args{TOR_PROGRAM, "-f", torrc.native(), "--defaults-torrc", defaults.native()};
        std::vector<char*> argv;
        // These pointers refer into the strings of args, so args must not change until the spawn
        // call returns.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Runs after stdout has been redirected, so stderr ends up in the same log.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // The pid is unspecified after a failed spawn; -1 makes the loop below and the destructor
        // skip it.
        if (::posix_spawn(&m_pid, TOR_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);

        // Ready once it has written its control address ("PORT=127.0.0.1:<port>").
        using namespace std::chrono_literals;
        const auto deadline{std::chrono::steady_clock::now() + 60s};
        while (m_pid > 0 && m_address.empty() && std::chrono::steady_clock::now() < deadline) {
            std::string line;
            // Reopened on each pass, since tor creates the file only later; while it is missing
            // the line stays empty.
            std::getline(std::ifstream{port_file}, line);
            if (line.starts_with("PORT=")) {
                m_address = line.substr(5);
            } else if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                // tor has exited and is now reaped, so its pid may be reused and must not be
                // signalled later.
                m_pid = -1;
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        // Reached after a failed spawn, an early exit or a timeout; after a timeout m_pid is still
        // set and the destructor stops tor.
        if (m_address.empty()) {
            std::string text;
            std::getline(std::ifstream{log}, text, '\0');
            m_failure = "tor did not open its control port:\n" + text;
        }
    }
    ~OfflineTor()
    {
        // Also guards against kill(-1), which would signal every process the user may signal.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    OfflineTor(const OfflineTor&) = delete;
    OfflineTor& operator=(const OfflineTor&) = delete;

    /** Empty when tor runs. */
    const std::string& failure() const { return m_failure; }
    const std::string& address() const { return m_address; }

private:
    // Destroyed after the destructor body has waited for tor to exit, so the directory outlives
    // the process using it.
    TempDir m_dir;
    pid_t m_pid{-1};
    std::string m_address;
    std::string m_failure;
};

// FAIL and GTEST_SKIP return from the enclosing function, so this belongs directly in a test body
// or another void function.
#define SKIP_WITHOUT_TOR()                                                                                      \
    if (::access(TOR_PROGRAM, X_OK) != 0) {                                                                     \
        if (InCI()) FAIL() << "tor is not installed (contrib/install-deps.sh installs it)";                     \
        GTEST_SKIP() << "tor is not installed (contrib/install-deps.sh installs it)";                           \
    }

/** Skips (fails in CI) without tor, then starts one with the constructor's arguments. */
#define START_OFFLINE_TOR(name, ...)                                                                            \
    SKIP_WITHOUT_TOR()                                                                                          \
    OfflineTor name{__VA_ARGS__};                                                                               \
    ASSERT_EQ(name.failure(), "")

#endif // ZELTAR_TEST_UTIL_OFFLINE_TOR_H
