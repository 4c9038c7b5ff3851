// Runs a program with its three standard streams on pipes: the caller hands it input, collects
// its output and error output whole, and reads its exit code. Used by the command runner behind
// the external signer. One Popen per run, used by one thread; failures raise the exceptions below.
#ifndef ZELTAR_UTIL_SUBPROCESS_H
#define ZELTAR_UTIL_SUBPROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace subprocess {

/** A failed system call: "<operation>: <FormatSystemError(err)>". */
class OSError : public std::runtime_error
{
public:
    OSError(const std::string& operation, int err);
};

/** The program could not be started; carries the system's error number. */
class CalledProcessError : public std::runtime_error
{
public:
    CalledProcessError(const std::string& message, int error_code);
    int retcode;
};

/** Everything read from one output stream of the child. */
struct Buffer {
    std::vector<char> buf;
    size_t length{0};
};

namespace detail {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

/** Reads to end of file into buf, doubling it whenever a read fills it, then cuts it to the data. */
size_t read_until_eof(std::FILE* stream, std::vector<char>& buf);

} // namespace detail

/**
 * Starts the program at once: the words go to posix_spawnp as its argv, unchanged (no shell, no
 * quoting); the first is looked up on PATH. The child inherits the environment and no descriptor
 * but its three pipes; it starts in a process group of its own, with the default SIGPIPE action
 * and no blocked signal, whatever this process ignores or blocks.
 */
class Popen
{
public:
    explicit Popen(const std::vector<std::string>& words);
    /** Closes what is still open, then reaps the child if wait_for_exit did not. */
    ~Popen();
    Popen(const Popen&) = delete;
    Popen& operator=(const Popen&) = delete;

    /** Queues text for the child's input; communicate sends it while it reads the outputs. */
    void write_input(const std::string& text);

    /**
     * Sends the queued input, closes the child's input and reads both outputs to end of file,
     * which comes once the child (and anything it started) has closed them. The input is written
     * while the outputs are read, so a child that answers before reading everything cannot stall.
     */
    std::pair<Buffer, Buffer> communicate();

    /** Waits for the child to end: its exit code, or 128 plus the signal that killed it. */
    int wait_for_exit();

    /**
     * Like communicate, but gives up at the deadline (nothing, the child left running) and keeps
     * of each output only the text before its first line feed, so memory stays bounded whatever
     * the child writes. A lost input raises OSError once both outputs have ended.
     */
    std::optional<std::pair<std::string, std::string>> communicate_first_lines(std::chrono::steady_clock::time_point deadline);

    /** As wait_for_exit, but nothing when the child still runs at the deadline. */
    std::optional<int> wait_for_exit_until(std::chrono::steady_clock::time_point deadline);

    /** Kills the child's whole process group, closes every pipe and reaps the child; idempotent. */
    void kill();

private:
    void execute_process(const std::vector<std::string>& words, int child_input, int child_output, int child_error);
    void record_exit_status(int status);

    detail::FilePtr m_input;
    detail::FilePtr m_output;
    detail::FilePtr m_error;
    std::string m_pending_input;
    pid_t m_pid{-1};
    bool m_reaped{false};
    int m_exit_code{-1};
};

} // namespace subprocess

#endif // ZELTAR_UTIL_SUBPROCESS_H
