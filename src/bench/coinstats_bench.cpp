// UTXO set statistics over a LevelDB coins database of 1,000,000 coins with each hash type, a bare
// MuHash3072 insert of a 60-byte record, and the loading of a 1,000,000-coin snapshot (coins per
// second and the process's peak resident size).
#include <kernel/coinstats.h>

#include <bench/resident_memory.h>
#include <crypto/muhash.h>
#include <node/utxo_snapshot.h>
#include <random.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <test/util/snapshot_chain.h>
#include <test/util/test_chain.h>
#include <txdb.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <fstream>
#include <memory>

namespace {

constexpr size_t BENCH_COINS{1'000'000};

/** 1,000,000 coins with scripts of 22 to 34 bytes, one or two per txid, at heights 1..110. */
SnapshotCoins BenchCoins()
{
    FastRandomContext rng{/*fDeterministic=*/true};
    SnapshotCoins coins;
    while (coins.size() < BENCH_COINS) {
        uint256 hash;
        rng.FillBytes(std::span{hash.begin(), hash.size()});
        const Txid txid{Txid::FromUint256(hash)};
        const uint32_t outputs{1 + rng.Below<uint32_t>(2)};
        for (uint32_t n = 0; n < outputs && coins.size() < BENCH_COINS; ++n) {
            std::vector<unsigned char> script(22 + rng.Below<size_t>(13));
            rng.FillBytes(script);
            script[0] = 0x00; // never OP_RETURN
            CScript script_pub_key;
            script_pub_key.assign(script.begin(), script.end());
            coins.emplace(COutPoint{txid, n}, Coin{CTxOut{static_cast<CAmount>(1 + rng.Below<uint64_t>(1'000'000)), script_pub_key},
                                                   1 + rng.Below<int>(110), n == 0 && rng.Bits(1) == 1});
        }
    }
    return coins;
}

/** A regtest node whose chain reaches the genesis block, and an on-disk coins database holding the bench coins. */
struct StatsFixture {
    TestChain chain;
    TempDir dir;
    std::unique_ptr<CCoinsViewDB> db;

    StatsFixture()
    {
        db = std::make_unique<CCoinsViewDB>(DBParams{.path = dir.path() / "chainstate", .cache_size = 8 << 20, .obfuscate = true}, CoinsDBOptions{});
        CCoinsViewCache cache{db.get()};
        for (const auto& [outpoint, coin] : BenchCoins()) cache.EmplaceUncheckedCoin(COutPoint{outpoint}, Coin{coin});
        cache.SetBestBlockHash(chain.params().genesis.GetHash());
        cache.FlushToBase();
        // One walk first, so the first timed run does not meet the writes' compaction or a cold cache.
        kernel::ComputeUTXOStats(kernel::CoinStatsHashType::NONE, db.get(), chain.chainman().m_blockman);
    }
};

StatsFixture& Stats()
{
    static StatsFixture fixture;
    return fixture;
}

void ComputeUTXOStatsPerCoin(benchmark::State& state, kernel::CoinStatsHashType type)
{
    StatsFixture& fixture{Stats()};
    for (auto _ : state) {
        const auto stats{kernel::ComputeUTXOStats(type, fixture.db.get(), fixture.chain.chainman().m_blockman)};
        benchmark::DoNotOptimize(stats->hash_serialized);
    }
    state.counters["us_per_coin"] =
        benchmark::Counter(static_cast<double>(BENCH_COINS) / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(ComputeUTXOStatsPerCoin, NONE, kernel::CoinStatsHashType::NONE)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(ComputeUTXOStatsPerCoin, HASH_SERIALIZED, kernel::CoinStatsHashType::HASH_SERIALIZED)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(ComputeUTXOStatsPerCoin, MUHASH, kernel::CoinStatsHashType::MUHASH)->Unit(benchmark::kMillisecond)->Iterations(3);

void MuHash3072InsertRecord60(benchmark::State& state)
{
    MuHash3072 hash;
    std::array<unsigned char, 60> record{};
    uint32_t counter{0};
    for (auto _ : state) {
        record[0] = static_cast<unsigned char>(++counter);
        record[1] = static_cast<unsigned char>(counter >> 8);
        hash.Insert(record);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(MuHash3072InsertRecord60);

/** Sets the process's peak resident size (VmHWM) back to the current size. */
void ResetPeakResidentSize()
{
    std::ofstream{"/proc/self/clear_refs"} << "5";
}

/** Activation of a snapshot of the bench coins, listed by a changed regtest record at block 110. */
void SnapshotLoad(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto coins{std::make_unique<SnapshotCoins>(BenchCoins())};
        HashWriter set_hash;
        for (const auto& [outpoint, coin] : *coins) kernel::SerializeCoinForHash(set_hash, outpoint, coin);
        TestChain chain{ChangedRegTest([&](CChainParams& params) { params.assumeutxoData[0].hashSerialized = set_hash.GetHash(); })};
        ChainstateManager& chainman{chain.chainman()};
        {
            std::lock_guard lock{cs_main};
            chainman.m_total_coinstip_cache = size_t{450} << 20;
            chainman.m_total_coinsdb_cache = size_t{8} << 20;
            chainman.CurrentChainstate().m_coinstip_cache_bytes = chainman.m_total_coinstip_cache;
        }
        chain.PrepareActivation();
        const std::vector<CBlock> blocks{MakeAssumeutxoChain(chainman, 110)};
        for (const CBlock& block : blocks) chain.IndexHeader(block);
        const fs::path path{chain.datadir() / "utxo.dat"};
        {
            AutoFile file{fsbridge::fopen(path, "wb")};
            file << node::SnapshotMetadata{chain.params().messageStart, chain.params().chainType, blocks.back().GetHash(), coins->size()};
            WriteSnapshotBody(file, *coins);
        }
        coins.reset();
        AutoFile file{fsbridge::fopen(path, "rb")};
        node::SnapshotMetadata metadata{chain.params().messageStart, chain.params().chainType};
        metadata.Unserialize(file);
        // The peak from here on is the load's own.
        ResetPeakResidentSize();
        const double rss_before_kib{bench::StatusKiB("VmRSS")};
        const auto start{std::chrono::steady_clock::now()};
        state.ResumeTiming();
        const auto result{chainman.ActivateSnapshot(file, metadata, /*in_memory=*/false)};
        state.PauseTiming();
        const std::chrono::duration<double> elapsed{std::chrono::steady_clock::now() - start};
        if (!result) state.SkipWithError(result.error().original.c_str());
        state.counters["coins_per_s"] = static_cast<double>(BENCH_COINS) / elapsed.count();
        state.counters["peak_rss_MiB"] = bench::StatusKiB("VmHWM") / 1024;
        state.counters["rss_before_MiB"] = rss_before_kib / 1024;
        state.ResumeTiming();
    }
}
BENCHMARK(SnapshotLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
