// A stand-in for the wrapper's exec call: records every attempt and either "starts" the first
// one or answers as execvp would from the files that exist, without replacing the test process.
// One recorder per test; not shared between threads.
#ifndef ZELTAR_TEST_WRAPPER_EXEC_RECORDER_H
#define ZELTAR_TEST_WRAPPER_EXEC_RECORDER_H

#include <util/fs.h>
#include <wrapper/launch.h>

#include <cerrno>
#include <string>
#include <vector>

#include <unistd.h>

struct ExecCall {
    std::string file;
    std::vector<std::string> argv;
};

/** Thrown where a successful exec would never return. */
struct ProgramStarted {
    ExecCall call;
};

class ExecRecorder
{
public:
    /** Every call succeeds (throws ProgramStarted). */
    static ExecRecorder StartingAnything() { return ExecRecorder{true}; }
    /** A call succeeds only for an executable file; a bare name is looked up in search_path. */
    static ExecRecorder LookingAtFiles(std::vector<fs::path> search_path = {})
    {
        ExecRecorder recorder{false};
        recorder.m_search_path = std::move(search_path);
        return recorder;
    }

    ExecFunction Function()
    {
        return [this](const char* file, const char* const* argv) { return Exec(file, argv); };
    }

    const std::vector<ExecCall>& Calls() const { return m_calls; }

private:
    explicit ExecRecorder(bool start_anything) : m_start_anything{start_anything} {}

    int Exec(const char* file, const char* const* argv)
    {
        ExecCall call{file, {}};
        for (const char* const* arg{argv}; *arg != nullptr; ++arg) call.argv.emplace_back(*arg);
        m_calls.push_back(call);
        if (m_start_anything) throw ProgramStarted{call};

        std::string path{file};
        if (path.find('/') == std::string::npos) {
            path.clear();
            for (const fs::path& dir : m_search_path) {
                const std::string candidate{fs::PathToUtf8String(dir / fs::PathFromUtf8String(file))};
                if (::access(candidate.c_str(), F_OK) == 0) {
                    path = candidate;
                    break;
                }
            }
            if (path.empty()) {
                errno = ENOENT;
                return -1;
            }
        }
        // access() answers as exec would: ENOENT for a missing file, EACCES without execute permission.
        if (::access(path.c_str(), X_OK) != 0) return -1;
        throw ProgramStarted{call};
    }

    bool m_start_anything;
    std::vector<fs::path> m_search_path;
    std::vector<ExecCall> m_calls;
};

#endif // ZELTAR_TEST_WRAPPER_EXEC_RECORDER_H
