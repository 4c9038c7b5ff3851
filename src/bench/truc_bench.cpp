// TrucSingleChecks per call: a version-3 child of a lone version-3 pool parent (arg 0, every check
// runs and passes) and a second child of a parent that has one (arg 1, the sibling is found).
#include <policy/truc.h>

#include <test/util/txmempool.h>

#include <benchmark/benchmark.h>

#include <mutex>
#include <set>

namespace {

using namespace mempool_test;

CTransactionRef Version3(const CTransactionRef& tx)
{
    CMutableTransaction mtx{*tx};
    mtx.version = TRUC_TX_VERSION;
    return MakeTransactionRef(std::move(mtx));
}

void TrucSingleChecksPerCall(benchmark::State& state)
{
    const bool with_sibling{state.range(0) == 1};
    PoolWithSignals fixture{kernel::MemPoolOptions{}, false};
    CTxMemPool& pool{*fixture.pool};
    TxMaker maker;
    const CTransactionRef parent{Version3(maker.Root())};
    AddAll(pool, {parent});
    if (with_sibling) AddAll(pool, {Version3(maker.Spend({COutPoint{parent->GetHash(), 1}}))});
    const CTransactionRef child{Version3(maker.Spend({COutPoint{parent->GetHash(), 0}}))};
    std::lock_guard lock{pool.m_pool_mutex};
    const CTxMemPool::Entries parents{pool.GetEntry(parent->GetHash())};
    const std::set<Txid> no_conflicts;
    for (auto _ : state) {
        const auto result{TrucSingleChecks(pool, child, parents, no_conflicts, 100)};
        if (result.has_value() != with_sibling || (with_sibling && !result->second)) state.SkipWithError("unexpected verdict");
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(with_sibling ? "sibling found" : "lone parent, passes");
}
BENCHMARK(TrucSingleChecksPerCall)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

} // namespace
