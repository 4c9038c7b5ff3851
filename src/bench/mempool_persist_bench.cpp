// "mempool.dat" on a pool filled to 300 MB of DynamicMemoryUsage (singletons and 25-chains): the
// copy under the pool lock and the write, both as the dump's own log line reports them, beside one
// keyed single-buffer write of the same bytes on the same disk; then the read back through the
// loader with an acceptance that takes nothing. Apart: a file of signed spends loaded through the
// real acceptance into an empty pool whose chain state holds their coins.
#include <node/mempool_persist.h>

#include <bench/key_signer.h>
#include <random.h>
#include <streams.h>
#include <test/script/script_test_util.h>
#include <test/util/log_capture.h>
#include <test/util/mempool_accept.h>
#include <test/util/test_chain.h>
#include <test/util/txmempool.h>
#include <txmempool.h>
#include <util/obfuscation.h>
#include <validation_mempool_accept.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace mempool_test;

namespace {

constexpr int64_t FULL_POOL_BYTES{300'000'000};
constexpr size_t CHAIN_LENGTH{25};

using BenchClock = std::chrono::steady_clock;

double SecondsSince(BenchClock::time_point start) { return std::chrono::duration<double>(BenchClock::now() - start).count(); }

/** On the build machine's disk, not in memory: the figure is the disk write path. */
fs::path BenchDir()
{
    const fs::path dir{std::filesystem::temp_directory_path() / ("zeltar_bench_mempool_persist_" + std::to_string(::getpid()))};
    std::filesystem::create_directories(dir);
    return dir;
}

std::unique_ptr<PoolWithSignals> FullPool()
{
    auto fixture{std::make_unique<PoolWithSignals>(kernel::MemPoolOptions{}, false)};
    CTxMemPool& pool{*fixture->pool};
    TxMaker maker;
    FastRandomContext rng{true};
    int64_t time{0};
    auto args = [&] { return AddArgs{.fee = 200 + static_cast<CAmount>(rng.Below(50'000)), .time = ++time}; };
    for (size_t c{0}; static_cast<int64_t>(pool.DynamicMemoryUsage()) < FULL_POOL_BYTES; ++c) {
        if (c % 2 == 0) {
            AddAll(pool, Chain(maker, CHAIN_LENGTH), args());
        } else {
            for (size_t i{0}; i < CHAIN_LENGTH; ++i) Add(pool, maker.Root(), args());
        }
    }
    std::lock_guard lock{pool.m_pool_mutex};
    while (!pool.m_txgraph->DoWork(POST_CHANGE_COST)) {}
    return fixture;
}

/** The dump's figures as its closing log line states them. */
struct DumpLine {
    double copy_seconds{0};
    double dump_seconds{0};
    long long bytes{0};
};

bool ParseDumpLine(const std::vector<std::string>& lines, DumpLine& out)
{
    for (const std::string& line : lines) {
        if (std::sscanf(line.c_str(), "Dumped mempool: %lfs to copy, %lfs to dump, %lld bytes dumped to file", &out.copy_seconds,
                        &out.dump_seconds, &out.bytes) == 3) {
            return true;
        }
    }
    return false;
}

/** The same bytes with the same key through one AutoFile in one write, opened and closed alike. */
double SingleBufferWriteSeconds(const fs::path& path, std::vector<std::byte> bytes, const Obfuscation& key)
{
    const auto start{BenchClock::now()};
    AutoFile file{fsbridge::fopen(path, "wb"), key};
    file.write_buffer(bytes);
    if (file.Close() != 0) return 0;
    return SecondsSince(start);
}

void MempoolPersistDumpAndLoad(benchmark::State& state)
{
    const fs::path dir{BenchDir()};
    const fs::path dump_path{dir / "mempool.dat"};
    const auto fixture{FullPool()};
    const CTxMemPool& pool{*fixture->pool};
    const double entries{static_cast<double>(pool.size())};
    TestChain chain;
    for (auto _ : state) {
        LogCapture log;
        if (!node::DumpMempool(pool, dump_path, fsbridge::fopen, /*skip_file_commit=*/true)) {
            state.SkipWithError("dump failed");
            break;
        }
        DumpLine dumped;
        if (!ParseDumpLine(log.lines(), dumped)) {
            state.SkipWithError("no dump line");
            break;
        }
        std::vector<std::byte> bytes(static_cast<size_t>(dumped.bytes));
        {
            AutoFile file{fsbridge::fopen(dump_path, "rb")};
            file.read(bytes);
        }
        Obfuscation key;
        {
            SpanReader header{std::span{bytes}.subspan(8, 9)};
            header >> key;
        }
        const double single_seconds{SingleBufferWriteSeconds(dir / "single.dat", std::move(bytes), key)};

        auto target{std::make_unique<PoolWithSignals>(kernel::MemPoolOptions{}, false)};
        const auto load_start{BenchClock::now()};
        node::LoadMempool(*target->pool, dump_path, chain.chainstate(), {.use_current_time = true},
                          [](Chainstate&, const CTransactionRef&, int64_t) { return false; });
        const double load_seconds{SecondsSince(load_start)};

        state.counters["entries"] = entries;
        state.counters["file_MB"] = static_cast<double>(dumped.bytes) / 1e6;
        state.counters["copy_us_per_tx"] = dumped.copy_seconds * 1e6 / entries;
        state.counters["dump_MB_per_s"] = static_cast<double>(dumped.bytes) / 1e6 / dumped.dump_seconds;
        state.counters["single_write_MB_per_s"] = static_cast<double>(dumped.bytes) / 1e6 / single_seconds;
        state.counters["dump_vs_single_write"] = single_seconds / dumped.dump_seconds;
        state.counters["load_tx_per_s"] = entries / load_seconds;
    }
    std::filesystem::remove_all(dir);
}

/** Every transaction needs a funded, signed spend, so this file is smaller than the full pool above. */
void MempoolPersistLoadAccepted(benchmark::State& state)
{
    constexpr size_t TXS{50'000};
    constexpr CAmount VALUE{100'000};
    const fs::path dir{BenchDir()};
    const fs::path dump_path{dir / "mempool.dat"};
    const KeySigner signer;
    const CScript p2wpkh{PayToWitnessKeyHash(signer.PubKey())};
    AcceptChain source;
    AcceptChain target;
    for (size_t i{0}; i < TXS; ++i) {
        const COutPoint coin{source.AddCoin(VALUE, p2wpkh)};
        target.AddCoin(VALUE, p2wpkh);
        const CTransactionRef tx{MakeTransactionRef(TestChain::SpendP2wpkh(signer, {coin}, VALUE, {CTxOut{VALUE - 1000, p2wpkh}}))};
        if (source.Accept(tx).m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
            state.SkipWithError("source pool refused a spend");
            return;
        }
    }
    if (!node::DumpMempool(*source.pool, dump_path, fsbridge::fopen, /*skip_file_commit=*/true)) {
        state.SkipWithError("dump failed");
        return;
    }
    for (auto _ : state) {
        LogCapture log;
        const auto load_start{BenchClock::now()};
        const bool loaded{node::LoadMempool(*target.pool, dump_path, target.chainstate(), {})};
        const double load_seconds{SecondsSince(load_start)};
        if (!loaded || target.pool->size() != TXS) {
            state.SkipWithError("not every spend was accepted again");
            break;
        }
        state.counters["entries"] = static_cast<double>(TXS);
        state.counters["load_accepted_tx_per_s"] = static_cast<double>(TXS) / load_seconds;
    }
    std::filesystem::remove_all(dir);
}

} // namespace

BENCHMARK(MempoolPersistDumpAndLoad)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolPersistLoadAccepted)->Iterations(1)->Unit(benchmark::kMillisecond);
