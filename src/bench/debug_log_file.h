// The debug log written to a file in a fresh temporary directory, as in a running node, for
// benchmarks whose cost includes logging; back to buffering and the directory removed at the end.
#ifndef ZELTAR_BENCH_DEBUG_LOG_FILE_H
#define ZELTAR_BENCH_DEBUG_LOG_FILE_H

#include <logging.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

class BenchDebugLogFile
{
public:
    BenchDebugLogFile() : m_logger{GetLogger()}
    {
        std::string dir_pattern{(std::filesystem::temp_directory_path() / "zeltar_bench_XXXXXX").native()};
        if (::mkdtemp(dir_pattern.data()) == nullptr) std::abort();
        m_dir = dir_pattern;
        m_logger.ResetToBuffering();
        m_logger.m_print_to_console = false;
        m_logger.m_print_to_file = true;
        m_logger.m_file_path = m_dir / "debug.log";
        if (!m_logger.StartLogging()) std::abort();
    }
    ~BenchDebugLogFile()
    {
        m_logger.ResetToBuffering();
        m_logger.m_print_to_file = false;
        std::filesystem::remove_all(m_dir);
    }
    BenchDebugLogFile(const BenchDebugLogFile&) = delete;
    BenchDebugLogFile& operator=(const BenchDebugLogFile&) = delete;

    KXLog::Logger& logger() { return m_logger; }

private:
    KXLog::Logger& m_logger;
    std::filesystem::path m_dir;
};

#endif // ZELTAR_BENCH_DEBUG_LOG_FILE_H
