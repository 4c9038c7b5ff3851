#include <util/subprocess.h>

#include <util/syserror.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <thread>

extern char** environ;

namespace subprocess {
namespace {

constexpr size_t READ_CAPACITY{8192};

/** The system's text for an error number, without the number; empty for 0. */
std::string last_error_text(int err)
{
    if (err == 0) return {};
    const char* text{strerrordesc_np(err)};
    return text != nullptr ? text : "Unknown error " + std::to_string(err);
}

/** A descriptor closed when it goes out of scope, also when construction throws half-way. */
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd{fd} {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return m_fd; }
    int Release() { return std::exchange(m_fd, -1); }
    void Reset()
    {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd{-1};
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe MakePipe()
{
    int fds[2];
    // Close-on-exec on both ends: the child receives only what posix_spawn dup2s onto 0, 1 and 2.
    if (pipe2(fds, O_CLOEXEC) != 0) throw OSError{"pipe2", errno};
    return {UniqueFd{fds[0]}, UniqueFd{fds[1]}};
}

detail::FilePtr file_from_handle(UniqueFd& fd, const char* mode)
{
    std::FILE* file{fdopen(fd.Get(), mode)};
    if (file == nullptr) throw OSError{"fdopen", errno};
    fd.Release();
    return detail::FilePtr{file};
}

/** Writes all of text or throws: a short write must not pass for a complete request. */
void WriteAll(std::FILE* stream, const std::string& text)
{
    size_t written{0};
    while (written < text.size()) {
        written += std::fwrite(text.data() + written, 1, text.size() - written, stream);
        if (written == text.size()) break;
        if (errno != EINTR) throw OSError{"fwrite", errno};
        std::clearerr(stream);
    }
}

} // namespace

OSError::OSError(const std::string& operation, int err) : std::runtime_error{operation + ": " + FormatSystemError(err)} {}

CalledProcessError::CalledProcessError(const std::string& message, int error_code)
    : std::runtime_error{message}, retcode{error_code}
{
}

size_t detail::read_until_eof(std::FILE* stream, std::vector<char>& buf)
{
    if (buf.empty()) buf.resize(READ_CAPACITY);
    size_t total{0};
    while (true) {
        total += std::fread(buf.data() + total, 1, buf.size() - total, stream);
        if (total == buf.size()) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (std::ferror(stream)) {
            if (errno == EINTR) {
                std::clearerr(stream);
                continue;
            }
            // A truncated answer must not pass for a complete one.
            throw OSError{"fread", errno};
        }
        buf.resize(total);
        return total;
    }
}

Popen::Popen(const std::vector<std::string>& words)
{
    Pipe input{MakePipe()};
    Pipe output{MakePipe()};
    Pipe error{MakePipe()};
    m_input = file_from_handle(input.write, "w");
    m_output = file_from_handle(output.read, "r");
    m_error = file_from_handle(error.read, "r");
    execute_process(words, input.read.Get(), output.write.Get(), error.write.Get());
    // The child holds its own copies now. Dropping ours at once means the readers see end of file
    // as soon as the child and its descendants close theirs; no thread has to wait for the exit.
}

void Popen::execute_process(const std::vector<std::string>& words, int child_input, int child_output, int child_error)
{
    if (words.empty()) throw CalledProcessError{"CreateProcess failed: " + last_error_text(EINVAL), EINVAL};

    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int err{posix_spawn_file_actions_init(&actions)}; err != 0) throw OSError{"posix_spawn_file_actions_init", err};
    int err{posix_spawn_file_actions_adddup2(&actions, child_input, STDIN_FILENO)};
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, child_output, STDOUT_FILENO);
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, child_error, STDERR_FILENO);
    if (err != 0) {
        posix_spawn_file_actions_destroy(&actions);
        throw OSError{"posix_spawn_file_actions_adddup2", err};
    }
    // A process group of its own lets kill() reach whatever the child starts; the signal
    // dispositions and mask of this process (SIGPIPE ignored) are no business of the child.
    posix_spawnattr_t attr;
    if (err = posix_spawnattr_init(&attr); err != 0) {
        posix_spawn_file_actions_destroy(&actions);
        throw OSError{"posix_spawnattr_init", err};
    }
    sigset_t default_signals, empty_mask;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    sigemptyset(&empty_mask);
    err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (err == 0) err = posix_spawnattr_setpgroup(&attr, 0);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &default_signals);
    if (err == 0) err = posix_spawnattr_setsigmask(&attr, &empty_mask);
    if (err != 0) {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        throw OSError{"posix_spawnattr_setflags", err};
    }
    pid_t pid;
    err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw CalledProcessError{"CreateProcess failed: " + last_error_text(err), err};
    m_pid = pid;
}

Popen::~Popen()
{
    m_input.reset();
    m_output.reset();
    m_error.reset();
    if (m_pid > 0 && !m_reaped) {
        int status;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void Popen::write_input(const std::string& text)
{
    m_pending_input += text;
}

std::pair<Buffer, Buffer> Popen::communicate()
{
    const auto start_reader{[](std::FILE* stream) {
        return std::async(std::launch::async, [stream] {
            Buffer buffer;
            if (stream != nullptr) buffer.length = detail::read_until_eof(stream, buffer.buf);
            return buffer;
        });
    }};
    std::future<Buffer> output_reader{start_reader(m_output.get())};
    std::future<Buffer> error_reader{start_reader(m_error.get())};

    std::exception_ptr write_failure;
    if (m_input) {
        try {
            WriteAll(m_input.get(), std::exchange(m_pending_input, {}));
            // fclose flushes what stdio still buffers; its failure (EPIPE included) loses input.
            if (std::fclose(m_input.release()) != 0) throw OSError{"fclose", errno};
        } catch (...) {
            m_input.reset();
            write_failure = std::current_exception();
        }
    }
    // The readers end once the child closes its outputs; wait for both before reporting anything.
    Buffer output{output_reader.get()};
    Buffer error{error_reader.get()};
    if (write_failure) std::rethrow_exception(write_failure);
    return {std::move(output), std::move(error)};
}

int Popen::wait_for_exit()
{
    if (m_reaped) return m_exit_code;
    int status;
    while (waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) throw OSError{"waitpid", errno};
    }
    record_exit_status(status);
    return m_exit_code;
}

void Popen::record_exit_status(int status)
{
    m_reaped = true;
    if (WIFEXITED(status)) {
        m_exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        m_exit_code = 128 + WTERMSIG(status);
    }
}

std::optional<std::pair<std::string, std::string>> Popen::communicate_first_lines(std::chrono::steady_clock::time_point deadline)
{
    struct Output {
        detail::FilePtr& file;
        std::string first_line{};
        bool line_complete{false};
    };
    Output outputs[]{{m_output}, {m_error}};
    std::string input{std::exchange(m_pending_input, {})};
    size_t input_written{0};
    std::exception_ptr write_failure;

    const auto close_input{[&] {
        // Nothing is buffered in the stream (all writes go to the descriptor), so fclose only closes.
        if (std::fclose(m_input.release()) != 0 && !write_failure) write_failure = std::make_exception_ptr(OSError{"fclose", errno});
    }};
    if (m_input) {
        if (input.empty()) {
            close_input();
        } else if (fcntl(fileno(m_input.get()), F_SETFL, fcntl(fileno(m_input.get()), F_GETFL) | O_NONBLOCK) != 0) {
            throw OSError{"fcntl", errno};
        }
    }

    char buffer[65536];
    while (m_input || m_output || m_error) {
        const auto remaining{std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())};
        if (remaining.count() <= 0) return std::nullopt;

        pollfd fds[3];
        nfds_t count{0};
        if (m_input) fds[count++] = {fileno(m_input.get()), POLLOUT, 0};
        for (Output& output : outputs) {
            if (output.file) fds[count++] = {fileno(output.file.get()), POLLIN, 0};
        }
        const int ready{poll(fds, count, static_cast<int>(std::min<int64_t>(remaining.count(), 60'000)))};
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw OSError{"poll", errno};
        }
        for (nfds_t i{0}; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (m_input && fds[i].fd == fileno(m_input.get())) {
                const size_t chunk{std::min<size_t>(input.size() - input_written, sizeof(buffer))};
                const ssize_t written{write(fds[i].fd, input.data() + input_written, chunk)};
                if (written < 0) {
                    if (errno == EAGAIN || errno == EINTR) continue;
                    // The child stopped reading (EPIPE included): the request did not arrive whole.
                    write_failure = std::make_exception_ptr(OSError{"fwrite", errno});
                    m_input.reset();
                    continue;
                }
                input_written += static_cast<size_t>(written);
                if (input_written == input.size()) close_input();
                continue;
            }
            for (Output& output : outputs) {
                if (!output.file || fds[i].fd != fileno(output.file.get())) continue;
                const ssize_t got{read(fds[i].fd, buffer, sizeof(buffer))};
                if (got < 0) {
                    if (errno == EAGAIN || errno == EINTR) break;
                    throw OSError{"fread", errno};
                }
                if (got == 0) {
                    output.file.reset();
                    break;
                }
                if (!output.line_complete) {
                    const std::string_view text{buffer, static_cast<size_t>(got)};
                    const size_t line_end{text.find('\n')};
                    output.first_line.append(text.substr(0, line_end));
                    output.line_complete = line_end != std::string_view::npos;
                }
                break;
            }
        }
    }
    if (write_failure) std::rethrow_exception(write_failure);
    return std::make_pair(std::move(outputs[0].first_line), std::move(outputs[1].first_line));
}

std::optional<int> Popen::wait_for_exit_until(std::chrono::steady_clock::time_point deadline)
{
    if (m_reaped) return m_exit_code;
    auto pause{std::chrono::milliseconds{1}};
    while (true) {
        int status;
        const pid_t result{waitpid(m_pid, &status, WNOHANG)};
        if (result == m_pid) {
            record_exit_status(status);
            return m_exit_code;
        }
        if (result < 0 && errno != EINTR) throw OSError{"waitpid", errno};
        const auto now{std::chrono::steady_clock::now()};
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds{20});
    }
}

void Popen::kill()
{
    // The group's id stays taken until the child is reaped, so the signal cannot reach a stranger.
    if (m_pid > 0 && !m_reaped) ::kill(-m_pid, SIGKILL);
    m_input.reset();
    m_output.reset();
    m_error.reset();
    if (m_pid > 0 && !m_reaped) {
        int status;
        while (waitpid(m_pid, &status, 0) < 0) {
            if (errno != EINTR) return;
        }
        record_exit_status(status);
    }
}

} // namespace subprocess
