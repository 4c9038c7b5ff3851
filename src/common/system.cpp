#include <common/system.h>

#include <logging.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <locale>
#include <stdexcept>

extern char** environ;

namespace {

/** Taken while static data are initialised, before main runs. */
const std::chrono::steady_clock::time_point g_process_start{std::chrono::steady_clock::now()};

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/**
 * The shell's exit code, 128 plus the signal that ended it, or -1 when it could not be started.
 * The child gets the default SIGPIPE action, an empty signal mask and no descriptor beyond the
 * standard three, whatever this process holds or ignores.
 */
int RunShell(const std::string& command)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t default_signals, empty_mask;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    sigemptyset(&empty_mask);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return -1;
    }
    bool ready{posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0 &&
               posix_spawnattr_setsigdefault(&attr, &default_signals) == 0 &&
               posix_spawnattr_setsigmask(&attr, &empty_mask) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0};
    pid_t pid{-1};
    char shell[]{"/bin/sh"};
    char dash_c[]{"-c"};
    char* argv[]{shell, dash_c, const_cast<char*>(command.c_str()), nullptr};
    if (ready) ready = posix_spawn(&pid, shell, &actions, &attr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (!ready) return -1;

    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

void SetupProcessEnvironment()
{
    // A standard descriptor the parent closed would be the next file opened (the data directory's
    // lock, a database), and what is printed to it would land there. Taken in order, the lowest
    // free number is the closed one; inherited by children as their standard descriptors are.
    for (int fd{STDIN_FILENO}; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)open("/dev/null", O_RDWR);
    }
    umask(077);
    // A write to a closed pipe or socket is then an EPIPE error, not the death of the process.
    signal(SIGPIPE, SIG_IGN);
    try {
        // Throws when the locale named by the environment is not installed.
        (void)std::locale("");
    } catch (const std::runtime_error&) {
        setenv("LC_ALL", "C.UTF-8", 1);
    }
}

bool SetupSocketLibrary()
{
    return true;
}

int GetProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int count{CPU_COUNT(&set)};
    return count > 0 ? count : 1;
}

std::optional<size_t> GetTotalPhysicalMemory()
{
    const long pages{sysconf(_SC_PHYS_PAGES)};
    const long page_size{sysconf(_SC_PAGE_SIZE)};
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    return static_cast<size_t>(pages) * static_cast<size_t>(page_size);
}

std::chrono::nanoseconds GetProcessUptime()
{
    return std::chrono::steady_clock::now() - g_process_start;
}

void runCommand(const std::string& command)
{
    if (command.empty()) return;
    const int result{RunShell(command)};
    if (result != 0) LogWarning("runCommand error: system(%s) returned %d", command, result);
}

namespace {

/** text as one single-quoted shell word, each apostrophe written as the given words. */
std::string SingleQuotedWord(std::string_view text, std::string_view apostrophe)
{
    std::string quoted{"'"};
    quoted.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\'') {
            quoted += apostrophe;
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

} // namespace

std::string ShellQuote(std::string_view text)
{
    return SingleQuotedWord(text, "'\\''");
}

std::string ShellWordForAdvice(std::string_view text)
{
    return SingleQuotedWord(text, "'\"'\"'");
}

std::string PercentDecode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i{0}; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high{HexDigitValue(text[i + 1])};
            const int low{HexDigitValue(text[i + 2])};
            if (high >= 0 && low >= 0) {
                decoded += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        decoded += text[i];
    }
    return decoded;
}
