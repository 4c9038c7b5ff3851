// Writing a UTXO snapshot of 1,000,000 coins from an on-disk coins database: the file writer
// alone, the yardstick of a bare cursor walk serializing the coins into memory, and a "latest"
// dump end to end (flush, statistics walk, write); coins per second and peak resident size.
#include <rpc/txoutset.h>

#include <bench/resident_memory.h>
#include <chain.h>
#include <coins.h>
#include <random.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <test/util/test_chain.h>
#include <txdb.h>
#include <univalue.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>

namespace {

constexpr size_t BENCH_COINS{1'000'000};

/** A regtest chain whose active chain state's coins database (on disk) holds 1,000,000 coins at the genesis block. */
struct SnapshotFixture {
    TestChain chain;
    TempDir dir;

    SnapshotFixture()
    {
        std::lock_guard lock{cs_main};
        Chainstate& chainstate{chain.chainstate()};
        // The database is on disk and wiped first, so it holds nothing but the coins inserted
        // below.
        chainstate.InitCoinsDB(8 << 20, /*in_memory=*/false, /*should_wipe=*/true);
        chainstate.InitCoinsCache(size_t{400} << 20);
        FastRandomContext rng{/*fDeterministic=*/true};
        CCoinsViewCache& tip{chainstate.CoinsTip()};
        // Only the inner loop advances i, and it also stops at the total, so a last transaction
        // that draws two outputs cannot push the count past 1,000,000.
        for (size_t i{0}; i < BENCH_COINS;) {
            uint256 hash;
            rng.FillBytes(std::span{hash.begin(), hash.size()});
            const uint32_t outputs{1 + rng.Below<uint32_t>(2)};
            for (uint32_t n = 0; n < outputs && i < BENCH_COINS; ++n, ++i) {
                // Scripts are 22 to 34 bytes long.
                std::vector<unsigned char> script(22 + rng.Below<size_t>(13));
                rng.FillBytes(script);
                // With a first byte of 0x00 no script can begin with OP_RETURN, which would mark
                // its output unspendable.
                script[0] = 0x00;
                CScript script_pub_key;
                script_pub_key.assign(script.begin(), script.end());
                tip.InsertCoin(COutPoint{Txid::FromUint256(hash), n},
                            Coin{CTxOut{static_cast<CAmount>(1 + rng.Below<uint64_t>(1'000'000)), script_pub_key}, 1, false}, /*possible_overwrite=*/false);
            }
        }
        // Must come before the flush, which writes the best block together with the coins; the
        // snapshot takes its base block from there.
        tip.SetBestBlockHash(chain.Genesis()->GetBlockHash());
        // Wiping the cache sends later reads to the database and keeps the cached coins out of the
        // measured memory.
        chainstate.ForceFlushStateToDisk(/*wipe_cache=*/true);
    }
};

// Filled once, on the first call, and shared by the three benchmarks, which read the coins without
// changing them.
SnapshotFixture& Fixture()
{
    static SnapshotFixture fixture;
    return fixture;
}

void ResetPeakResidentSize()
{
    // On Linux, writing 5 here lowers the recorded peak (VmHWM) to the current resident size;
    // otherwise filling the fixture would dominate each figure. The temporary stream is flushed
    // and closed at the end of the statement. If the file cannot be opened, the peak simply stays
    // as it was.
    std::ofstream{"/proc/self/clear_refs"} << "5";
}

// Each iteration overwrites the counters, so the last one is what gets printed. The rate assumes
// that all 1,000,000 coins were handled: 2 seconds give 500,000 per second.
void Report(benchmark::State& state, double seconds)
{
    state.counters["coins_per_s"] = static_cast<double>(BENCH_COINS) / seconds;
    state.counters["peak_rss_MiB"] = bench::StatusKiB("VmHWM") / 1024;
}

void WriteSnapshotFile(benchmark::State& state)
{
    SnapshotFixture& fixture{Fixture()};
    Chainstate& chainstate{fixture.chain.chainstate()};
    for (auto _ : state) {
        state.PauseTiming();
        // The flush and the statistics walk happen here with the clock stopped, which leaves only
        // the file writer in the figure.
        const UTXOSnapshotSource source{PrepareUTXOSnapshot(chainstate, [] {})};
        const fs::path path{fixture.dir.path() / "write.dat"};
        fs::remove(path);
        AutoFile file{fsbridge::fopen(path, "wb")};
        ResetPeakResidentSize();
        const auto start{std::chrono::steady_clock::now()};
        state.ResumeTiming();
        benchmark::DoNotOptimize(WriteUTXOSnapshot(chainstate, *source.cursor, source.stats, *source.base, file, path, path, [] {}));
        state.PauseTiming();
        Report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.ResumeTiming();
    }
}
BENCHMARK(WriteSnapshotFile)->Unit(benchmark::kMillisecond)->Iterations(3);

/** What the writer cannot beat: the cursor walk and the coin encoding, into memory. */
void CursorWalkSerializeInMemory(benchmark::State& state)
{
    SnapshotFixture& fixture{Fixture()};
    Chainstate& chainstate{fixture.chain.chainstate()};
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<CCoinsViewCursor> cursor;
        {
            // The lock covers only the creation of the cursor. A LevelDB iterator keeps the view
            // of the moment it was made, so the walk needs no lock.
            std::lock_guard lock{cs_main};
            cursor = chainstate.CoinsDB().NewCursor();
        }
        DataStream stream;
        stream.reserve(BENCH_COINS * 48);
        const auto start{std::chrono::steady_clock::now()};
        state.ResumeTiming();
        COutPoint key;
        Coin coin;
        for (; cursor->Valid(); cursor->Next()) {
            if (!cursor->GetKey(key) || !cursor->GetValue(coin)) break;
            stream << key.hash;
            // The output index is 0 or 1 here and takes a single byte.
            WriteCompactSize(stream, key.n);
            stream << coin;
        }
        benchmark::DoNotOptimize(stream.size());
        state.PauseTiming();
        Report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.ResumeTiming();
    }
}
BENCHMARK(CursorWalkSerializeInMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

/** Flush, statistics walk and write, as a "latest" dump does them. */
void LatestDumpEndToEnd(benchmark::State& state)
{
    SnapshotFixture& fixture{Fixture()};
    Chainstate& chainstate{fixture.chain.chainstate()};
    for (auto _ : state) {
        const fs::path path{fixture.dir.path() / "latest.dat"};
        state.PauseTiming();
        fs::remove(path);
        ResetPeakResidentSize();
        const auto start{std::chrono::steady_clock::now()};
        state.ResumeTiming();
        // Unlike in WriteSnapshotFile, this runs with the clock going, so the flush and the
        // statistics walk count. The fixture has already written its coins, which leaves the flush
        // little to do.
        const UTXOSnapshotSource source{PrepareUTXOSnapshot(chainstate, [] {})};
        AutoFile file{fsbridge::fopen(path, "wb")};
        benchmark::DoNotOptimize(WriteUTXOSnapshot(chainstate, *source.cursor, source.stats, *source.base, file, path, path, [] {}));
        state.PauseTiming();
        Report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.ResumeTiming();
    }
}
BENCHMARK(LatestDumpEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
