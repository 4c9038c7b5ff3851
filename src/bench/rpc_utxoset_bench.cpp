// The walks of the coins database behind scantxoutset and gettxoutsetinfo, over an on-disk LevelDB
// set of 1,000,000 coins: the scan for 100 scripts against a bare cursor walk of the same set
// (coins per second), and gettxoutsetinfo "none" against the statistics walk it wraps. With
// ZELTAR_BENCH_SCAN_COINS=<count> in the environment one more scan runs over a set of that size
// (about 60 bytes of temporary disk per coin, removed at exit).
#include <rpc/scan.h>
#include <rpc/utxoset.h>

#include <coins.h>
#include <interfaces/chain.h>
#include <kernel/coinstats.h>
#include <random.h>
#include <script/script.h>
#include <test/util/lent_node_context.h>
#include <test/util/rpc_call.h>
#include <test/util/test_chain.h>
#include <txdb.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t BENCH_COINS{1'000'000};
constexpr size_t WANTED_SCRIPTS{100};
/** One coin in this many pays one of the wanted scripts. */
constexpr uint64_t WANTED_SHARE{1'000};

CScript RandomScript(FastRandomContext& rng)
{
    std::vector<unsigned char> bytes(22 + rng.Below<size_t>(13));
    rng.FillBytes(bytes);
    bytes[0] = 0x00; // never OP_RETURN
    CScript script;
    script.assign(bytes.begin(), bytes.end());
    return script;
}

/**
 * A regtest chain state at genesis whose coins database is on disk and holds `count` random coins,
 * written a slice at a time so that even a large set never sits in memory whole.
 */
struct CoinsSet {
    TestChain chain;
    LentNodeContext ctx;
    std::set<CScript> wanted;
    size_t count;

    explicit CoinsSet(size_t coins) : count{coins}
    {
        FastRandomContext rng{/*fDeterministic=*/true};
        std::vector<CScript> scripts;
        while (wanted.size() < WANTED_SCRIPTS) wanted.insert(RandomScript(rng));
        scripts.assign(wanted.begin(), wanted.end());
        std::lock_guard lock{cs_main};
        Chainstate& chainstate{chain.chainstate()};
        chainstate.InitCoinsDB(8 << 20, /*in_memory=*/false, /*should_wipe=*/true);
        chainstate.InitCoinsCache(64 << 20);
        constexpr size_t SLICE{250'000};
        for (size_t written{0}; written < count;) {
            CCoinsViewCache& tip{chainstate.CoinsTip()};
            for (const size_t end{std::min(count, written + SLICE)}; written < end; ++written) {
                uint256 hash;
                rng.FillBytes(std::span{hash.begin(), hash.size()});
                const CScript script{rng.Below(WANTED_SHARE) == 0 ? scripts[rng.Below(scripts.size())] : RandomScript(rng)};
                tip.EmplaceUncheckedCoin(COutPoint{Txid::FromUint256(hash), 0},
                                         Coin{CTxOut{static_cast<CAmount>(1 + rng.Below<uint64_t>(1'000'000)), script}, 1 + rng.Below<int>(110), false});
            }
            tip.SetBestBlockHash(chain.params().genesis.GetHash());
            tip.FlushToBase();
        }
        ctx.Chainman(chain.chainman());
    }
    CCoinsViewDB& db() { return chain.chainstate().CoinsDB(); }
};

CoinsSet& MillionCoins()
{
    static const std::unique_ptr<CoinsSet> set{[] {
        auto made{std::make_unique<CoinsSet>(BENCH_COINS)};
        // One walk first, so the first timed run does not meet the writes' compaction.
        kernel::ComputeUTXOStats(kernel::CoinStatsHashType::NONE, &made->db(), made->chain.chainman().m_blockman);
        return made;
    }()};
    return *set;
}

void CoinsPerSecond(benchmark::State& state, size_t coins)
{
    state.counters["coins_per_s"] = benchmark::Counter(static_cast<double>(coins), benchmark::Counter::kIsIterationInvariantRate);
}

void Scan(benchmark::State& state, CoinsSet& set)
{
    std::atomic<int> progress{0};
    const std::atomic<bool> abort{false};
    size_t found{0};
    for (auto _ : state) {
        const std::unique_ptr<CCoinsViewCursor> cursor{set.db().NewCursor()};
        int64_t count{0};
        std::map<COutPoint, Coin> results;
        if (!ScanCoinsForScripts(progress, abort, count, *cursor, set.wanted, results, {})) state.SkipWithError("the scan failed");
        found = results.size();
        benchmark::DoNotOptimize(count);
    }
    CoinsPerSecond(state, set.count);
    state.counters["found"] = static_cast<double>(found);
}

void ScanCoinsForScriptsHundredScripts(benchmark::State& state)
{
    Scan(state, MillionCoins());
}
BENCHMARK(ScanCoinsForScriptsHundredScripts)->Unit(benchmark::kMillisecond)->Iterations(5);

/** The floor under any scan: every entry read and decoded, nothing compared. */
void CursorWalkKeyAndValue(benchmark::State& state)
{
    CoinsSet& set{MillionCoins()};
    for (auto _ : state) {
        const std::unique_ptr<CCoinsViewCursor> cursor{set.db().NewCursor()};
        COutPoint key;
        Coin coin;
        for (; cursor->Valid(); cursor->Next()) {
            if (!cursor->GetKey(key) || !cursor->GetValue(coin)) state.SkipWithError("an unreadable entry");
        }
        benchmark::DoNotOptimize(coin);
    }
    CoinsPerSecond(state, set.count);
}
BENCHMARK(CursorWalkKeyAndValue)->Unit(benchmark::kMillisecond)->Iterations(5);

void GetTxOutSetInfoNone(benchmark::State& state)
{
    CoinsSet& set{MillionCoins()};
    for (auto _ : state) {
        const UniValue info{CallRPC(&gettxoutsetinfo, "[\"none\"]", &set.ctx.node)};
        if (info["txouts"].GetInt<size_t>() != set.count) state.SkipWithError("a wrong count");
    }
    CoinsPerSecond(state, set.count);
}
BENCHMARK(GetTxOutSetInfoNone)->Unit(benchmark::kMillisecond)->Iterations(5);

void ComputeUTXOStatsNone(benchmark::State& state)
{
    CoinsSet& set{MillionCoins()};
    for (auto _ : state) {
        const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::NONE, &set.db(), set.chain.chainman().m_blockman)};
        benchmark::DoNotOptimize(stats->coins_count);
    }
    CoinsPerSecond(state, set.count);
}
BENCHMARK(ComputeUTXOStatsNone)->Unit(benchmark::kMillisecond)->Iterations(5);

/** The large scan, only when its size is given: the set takes minutes to write and much disk. */
const bool LARGE_SCAN_REGISTERED{[] {
    const char* coins{std::getenv("ZELTAR_BENCH_SCAN_COINS")};
    if (!coins) return false;
    const size_t count{std::stoul(coins)};
    benchmark::RegisterBenchmark("ScanCoinsForScriptsLargeSet", [count](benchmark::State& state) {
        static const std::unique_ptr<CoinsSet> set{std::make_unique<CoinsSet>(count)};
        Scan(state, *set);
    })->Unit(benchmark::kMillisecond)->Iterations(1);
    return true;
}()};

} // namespace
