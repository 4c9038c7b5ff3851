#include <streams.h>

#include <util/fs.h>
#include <util/obfuscation.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr size_t FILE_BYTES{64 << 20};
constexpr std::array<std::byte, 8> KEY_BYTES{std::byte{0x3c}, std::byte{0x91}, std::byte{0x07}, std::byte{0xe2},
                                             std::byte{0x5a}, std::byte{0xc4}, std::byte{0x18}, std::byte{0x6f}};

/** In memory where possible: disk writeback left over from one run would slow the next one down. */
fs::path BenchFile()
{
    // The process id in the name keeps two benchmark runs at the same time off each other's file.
    const std::filesystem::path dir{std::filesystem::is_directory("/dev/shm") ? std::filesystem::path{"/dev/shm"} : std::filesystem::temp_directory_path()};
    return fs::path{dir / ("zeltar_bench_autofile_" + std::to_string(::getpid()))};
}

/** 64 MiB in 1,000-byte records through a 65,536-byte BufferedFileWriter, as the block writer does. */
void WriteThroughBufferedFileWriter(benchmark::State& state)
{
    const Obfuscation key{state.range(0) ? Obfuscation{KEY_BYTES} : Obfuscation{}};
    const fs::path path{BenchFile()};
    std::vector<std::byte> record(1000, std::byte{0x5a});
    for (auto _ : state) {
        AutoFile file{fsbridge::fopen(path, "wb"), key};
        {
            BufferedFileWriter writer{file, 65536};
            // The loop stops at the first total that reaches the limit: 67,109 records, or
            // 67,109,000 bytes for a limit of 67,108,864.
            for (size_t written{0}; written < FILE_BYTES; written += record.size()) writer.write(record);
            // The writer may still hold a partly filled buffer, so it is flushed and its scope
            // ended before the file is closed below.
            writer.flush();
        }
        // Buffered output can fail as late as the close, so its result is checked too.
        if (file.Close() != 0) state.SkipWithError("close failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_BYTES));
    std::filesystem::remove(path);
}
BENCHMARK(WriteThroughBufferedFileWriter)->ArgName("keyed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

/** 64 MiB read back through AutoFile::read in 4,096-byte pieces. */
void ReadThroughAutoFile(benchmark::State& state)
{
    const Obfuscation key{state.range(0) ? Obfuscation{KEY_BYTES} : Obfuscation{}};
    const fs::path path{BenchFile()};
    {
        AutoFile file{fsbridge::fopen(path, "wb"), key};
        std::vector<std::byte> chunk(65536, std::byte{0x5a});
        for (size_t written{0}; written < FILE_BYTES; written += chunk.size()) file.write(chunk);
    }
    std::vector<std::byte> piece(4096);
    for (auto _ : state) {
        AutoFile file{fsbridge::fopen(path, "rb"), key};
        // 16,384 pieces of 4,096 bytes make exactly 64 MiB, so no read asks for bytes past the
        // end. A piece size that does not divide FILE_BYTES would.
        for (size_t read{0}; read < FILE_BYTES; read += piece.size()) file.read(piece);
        benchmark::DoNotOptimize(piece.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_BYTES));
    std::filesystem::remove(path);
}
BENCHMARK(ReadThroughAutoFile)->ArgName("keyed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void ObfuscationApply(benchmark::State& state)
{
    const Obfuscation key{KEY_BYTES};
    std::vector<std::byte> data(static_cast<size_t>(state.range(0)), std::byte{0x11});
    size_t offset{0};
    for (auto _ : state) {
        // The offset moves on by one each time, so successive calls start at a different byte of
        // the eight-byte key instead of repeating the aligned case.
        key.Apply(data, offset++);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(ObfuscationApply)->Arg(64)->Arg(65536);

/** The yardstick for ObfuscationApply: copying the same span. */
void MemcpySameSpan(benchmark::State& state)
{
    std::vector<std::byte> source(static_cast<size_t>(state.range(0)), std::byte{0x11});
    std::vector<std::byte> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler treat the copied bytes as read; otherwise it could drop copies that
        // the next iteration overwrites.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(MemcpySameSpan)->Arg(64)->Arg(65536);

} // namespace
