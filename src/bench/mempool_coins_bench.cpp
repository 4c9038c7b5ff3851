// The coins view over the pool against a plain cache hit, and the reorganisation queue.
#include <coins.h>
#include <kernel/disconnected_transactions.h>
#include <txmempool.h>

#include <test/util/txmempool.h>

#include <benchmark/benchmark.h>

#include <vector>

using namespace mempool_test;

namespace {

// Serves both as the number of outpoints prepared and as the divisor that wraps the lookup index,
// so the two must stay equal.
constexpr size_t ENTRIES{10'000};

void MempoolCoinsViewGetCoin(benchmark::State& state)
{
    PoolWithSignals fixture{kernel::MemPoolOptions{}, false};
    TxMaker maker;
    std::vector<COutPoint> outpoints;
    // The stored outpoint names output 1 of each pool transaction. The view's backing store is
    // CoinsViewEmpty, so the coin can only come from the pool.
    for (size_t i{0}; i < ENTRIES; ++i) outpoints.emplace_back(Add(*fixture.pool, maker.Root()).GetTx().GetHash(), 1);
    CCoinsViewMemPool view{&CoinsViewEmpty::Get(), *fixture.pool};
    size_t i{0};
    for (auto _ : state) benchmark::DoNotOptimize(view.GetCoin(outpoints[i++ % ENTRIES]));
}

void CoinsCacheAccessCoinHit(benchmark::State& state)
{
    CCoinsViewCache cache{&CoinsViewEmpty::Get()};
    TxMaker maker;
    std::vector<COutPoint> outpoints;
    for (size_t i{0}; i < ENTRIES; ++i) {
        const auto tx{maker.Root()};
        outpoints.emplace_back(tx->GetHash(), 1);
        // Reading vout[1] requires that every root has at least two outputs, and index 1 matches
        // the outpoint stored just above.
        cache.InsertCoin(outpoints.back(), Coin{tx->vout[1], 1, false}, false);
    }
    size_t i{0};
    for (auto _ : state) benchmark::DoNotOptimize(cache.AccessCoin(outpoints[i++ % ENTRIES]));
}

void DisconnectedAddAndTakeAll(benchmark::State& state)
{
    TxMaker maker;
    std::vector<std::vector<CTransactionRef>> blocks(10);
    for (auto& block : blocks) {
        for (size_t i{0}; i < 4'000; ++i) block.push_back(maker.Root());
    }
    for (auto _ : state) {
        // Built inside the loop so that each pass starts with an empty queue. Its construction and
        // destruction are therefore timed too.
        DisconnectedBlockTransactions queue{20'000'000};
        for (const auto& block : blocks) benchmark::DoNotOptimize(queue.AddFromBlock(block));
        benchmark::DoNotOptimize(queue.TakeAll());
    }
    // 10 blocks of 4,000 transactions make 40,000 items per pass; this literal must follow any
    // change to those two counts.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 40'000);
}

} // namespace

BENCHMARK(MempoolCoinsViewGetCoin)->Unit(benchmark::kNanosecond);
BENCHMARK(CoinsCacheAccessCoinHit)->Unit(benchmark::kNanosecond);
BENCHMARK(DisconnectedAddAndTakeAll)->Unit(benchmark::kMillisecond);
