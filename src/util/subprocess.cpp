#include <util/subprocess.h>

#include <util/syserror.h>

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>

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
    pid_t pid;
    err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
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
    m_reaped = true;
    if (WIFEXITED(status)) {
        m_exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        m_exit_code = 128 + WTERMSIG(status);
    }
    return m_exit_code;
}

} // namespace subprocess
