#include <logging.h>

#include <util/threadnames.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
/** A temporary directory for one benchmark run, removed afterwards. */
fs::path MakeBenchDir()
{
    std::string pattern{(std::filesystem::temp_directory_path() / "zeltar_bench_XXXXXX").native()};
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path{pattern};
}

std::atomic<uint64_t> g_categories_yardstick{0};
fs::path g_dir;
int g_raw_fd{-1};

const std::string LINE_TEXT{"UpdateTip: new best=00000000000000000002a7c4c1e48d76c5a37902165a270156b7a8d72728a054 height=840000"};
} // namespace

// (a) The guard of a debug call whose category is off ...
static void LogDisabledDebugCall(benchmark::State& state)
{
    GetLogger().DisableCategoryFlags(KXLog::ALL);
    int evaluations{0};
    for (auto _ : state) {
        LogDebug(KXLog::NET, "peer=%d %s", ++evaluations, LINE_TEXT);
        benchmark::ClobberMemory();
    }
    if (evaluations != 0) state.SkipWithError("arguments were evaluated");
}
BENCHMARK(LogDisabledDebugCall);

// ... against a bare relaxed atomic load and bit test.
static void YardstickRelaxedLoadAndBitTest(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize((g_categories_yardstick.load(std::memory_order_relaxed) & KXLog::NET) != 0);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(YardstickRelaxedLoadAndBitTest);

// (b) One info line with timestamps and thread names to the unbuffered debug log ...
static void LogInfoLineToFile(benchmark::State& state)
{
    KXLog::Logger& logger{GetLogger()};
    if (state.thread_index() == 0) {
        g_dir = MakeBenchDir();
        logger.ResetToBuffering();
        logger.m_print_to_console = false;
        logger.m_print_to_file = true;
        logger.m_log_timestamps = true;
        logger.m_log_time_micros = true;
        logger.m_log_threadnames = true;
        logger.m_file_path = g_dir / "debug.log";
        if (!logger.StartLogging()) std::abort();
    }
    util::SetInternalThreadName("bench" + std::to_string(state.thread_index()));
    for (auto _ : state) {
        LogInfo("%s", LINE_TEXT);
    }
    if (state.thread_index() == 0) {
        logger.ResetToBuffering();
        logger.m_print_to_file = false;
        std::filesystem::remove_all(g_dir);
    }
}
BENCHMARK(LogInfoLineToFile)->Threads(1)->Threads(8)->UseRealTime();

// ... against a bare write(2) of the finished line to a file opened for appending.
static void YardstickBareWrite(benchmark::State& state)
{
    const std::string line{"2024-05-01T12:00:00.000042Z [bench0] " + LINE_TEXT + "\n"};
    if (state.thread_index() == 0) {
        g_dir = MakeBenchDir();
        g_raw_fd = ::open((g_dir / "raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (g_raw_fd == -1) std::abort();
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(g_raw_fd, line.data(), line.size()));
    }
    if (state.thread_index() == 0) {
        ::close(g_raw_fd);
        std::filesystem::remove_all(g_dir);
    }
}
BENCHMARK(YardstickBareWrite)->Threads(1)->Threads(8)->UseRealTime();

// (c) Escaping and the timestamp prefix, the per-line work besides the write.
static void LogEscapeAndTimestampPrefix(benchmark::State& state)
{
    KXLog::Logger logger;
    logger.m_log_time_micros = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(EscapeLogText(LINE_TEXT));
        benchmark::DoNotOptimize(logger.TimestampPrefix(KXLog::Logger::SystemClock::now(), std::chrono::seconds{0}));
    }
}
BENCHMARK(LogEscapeAndTimestampPrefix);
