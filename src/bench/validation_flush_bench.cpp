// A chain state's flush to an on-disk coins database (LevelDB in a temporary directory): emptying a
// cache of 1,000,000 dirty coins (FORCE_FLUSH, MB/s of coin records), and syncing 10,000 dirty coins
// (FORCE_SYNC) out of a cache of 1,000,000 entries beside a cache that holds only those 10,000. The
// sync's cost must follow the dirty entries, not the cache size. Wall-clock times: LevelDB compacts
// on a thread of its own (the sync's setup is compacted before the timed syncs).
#include <validation.h>

#include <coins.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <test/util/test_chain.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

namespace {

constexpr size_t FLUSHED_COINS{1'000'000};
constexpr size_t DIRTY_COINS{10'000};

/** A test chain whose active chain state keeps its coins on disk, with a budget no flush here reaches. */
class DiskCoinsChain
{
public:
    DiskCoinsChain()
    {
        std::lock_guard lock{cs_main};
        Chainstate& cs{chainstate()};
        cs.InitCoinsDB(size_t{8} << 20, /*in_memory=*/false, /*should_wipe=*/false);
        cs.InitCoinsCache(size_t{8} << 30);
    }
    Chainstate& chainstate() { return m_chain.chainstate(); }
    /** Reopens the coins database, which compacts it: the timed writes do not wait for the setup's compaction. */
    void Compact()
    {
        std::lock_guard lock{cs_main};
        chainstate().CoinsDB().ResizeDBCache(size_t{8} << 20);
    }
    uint256 GenesisHash() const { return m_chain.params().genesis.GetHash(); }

    /** Adds `count` coins of random outpoints paying a witness v0 key hash; the serialized bytes of their records. */
    size_t AddCoins(std::mt19937_64& rng, size_t count, std::vector<COutPoint>* outpoints = nullptr)
    {
        std::lock_guard lock{cs_main};
        CCoinsViewCache& tip{chainstate().CoinsTip()};
        size_t bytes{0};
        for (size_t i{0}; i < count; ++i) {
            std::vector<unsigned char> id(32);
            for (auto& b : id) b = static_cast<unsigned char>(rng());
            const COutPoint outpoint{Txid::FromUint256(uint256{id}), static_cast<uint32_t>(rng() % 4)};
            std::vector<unsigned char> script{0x00, 0x14};
            for (int b{0}; b < 20; ++b) script.push_back(static_cast<unsigned char>(rng()));
            Coin coin{CTxOut{static_cast<CAmount>(rng() % 10'000'000'000), CScript(script.data(), script.data() + script.size())}, 800'000, false};
            // 'C', the txid and a one-byte output index.
            bytes += 34 + GetSerializeSize(coin);
            if (outpoints) outpoints->push_back(outpoint);
            tip.InsertCoin(outpoint, std::move(coin), /*possible_overwrite=*/false);
        }
        tip.SetBestBlockHash(GenesisHash());
        return bytes;
    }

    /** Changes the value of each coin, making its cache entry dirty again. */
    void Touch(const std::vector<COutPoint>& outpoints, CAmount value)
    {
        std::lock_guard lock{cs_main};
        CCoinsViewCache& tip{chainstate().CoinsTip()};
        for (const COutPoint& outpoint : outpoints) {
            Coin coin{tip.AccessCoin(outpoint)};
            coin.out.nValue = value;
            tip.InsertCoin(outpoint, std::move(coin), /*possible_overwrite=*/true);
        }
    }

    bool Flush(FlushStateMode mode)
    {
        BlockValidationState state;
        return chainstate().FlushStateToDisk(state, mode);
    }

private:
    TestChain m_chain{CChainParams::RegTestOptions{}, [](ChainstateManager::Options& options) { options.coins_db.compact_on_open = true; }};
};

void FlushStateForceFlushOfAMillionDirtyCoins(benchmark::State& state)
{
    DiskCoinsChain chain;
    std::mt19937_64 rng{5};
    size_t bytes{0};
    for (auto _ : state) {
        state.PauseTiming();
        bytes += chain.AddCoins(rng, FLUSHED_COINS);
        state.ResumeTiming();
        if (!chain.Flush(FlushStateMode::FORCE_FLUSH)) state.SkipWithError("flush failed");
    }
    state.counters["coins/s"] = benchmark::Counter(static_cast<double>(FLUSHED_COINS * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(FlushStateForceFlushOfAMillionDirtyCoins)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

/** The argument is the cache's entry count; DIRTY_COINS of them are dirty at each sync. */
void FlushStateForceSyncOfTenThousandDirtyCoins(benchmark::State& state)
{
    DiskCoinsChain chain;
    std::mt19937_64 rng{6};
    chain.AddCoins(rng, static_cast<size_t>(state.range(0)) - DIRTY_COINS);
    std::vector<COutPoint> dirty;
    chain.AddCoins(rng, DIRTY_COINS, &dirty);
    if (!chain.Flush(FlushStateMode::FORCE_SYNC)) state.SkipWithError("first sync failed");
    chain.Compact();
    CAmount value{1};
    for (auto _ : state) {
        state.PauseTiming();
        chain.Touch(dirty, value++);
        state.ResumeTiming();
        if (!chain.Flush(FlushStateMode::FORCE_SYNC)) state.SkipWithError("sync failed");
    }
    state.counters["cached"] = static_cast<double>(chain.chainstate().CoinsTip().CachedEntryCount());
}
BENCHMARK(FlushStateForceSyncOfTenThousandDirtyCoins)
    ->Arg(static_cast<int64_t>(DIRTY_COINS))
    ->Arg(static_cast<int64_t>(FLUSHED_COINS))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->UseRealTime();

} // namespace
