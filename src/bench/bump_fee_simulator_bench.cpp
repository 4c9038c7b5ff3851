// The bump-fee simulator at its 500-transaction cap: building it from the pool and one simulation.
#include <node/bump_fee_simulator.h>

#include <random.h>
#include <test/util/txmempool.h>
#include <txmempool.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

using namespace mempool_test;

namespace {

constexpr size_t CLUSTERS{10};
constexpr size_t CLUSTER_SIZE{50};

/** Ten 50-transaction clusters, binary trees and chains in turn, at random fees; every unspent output is asked for. */
void BumpFeeSimulatorAt500(benchmark::State& state)
{
    PoolWithSignals fixture{kernel::MemPoolOptions{}, false};
    TxMaker maker;
    FastRandomContext rng{true};
    std::vector<COutPoint> requested;
    for (size_t c{0}; c < CLUSTERS; ++c) {
        std::vector<CTransactionRef> cluster{maker.Root()};
        while (cluster.size() < CLUSTER_SIZE) {
            const size_t i{cluster.size()};
            const COutPoint spent{c % 2 == 0 ? COutPoint{cluster[(i - 1) / 2]->GetHash(), static_cast<uint32_t>((i - 1) % 2)}
                                             : COutPoint{cluster.back()->GetHash(), 0}};
            cluster.push_back(maker.Spend({spent}));
        }
        for (const CTransactionRef& tx : cluster) Add(*fixture.pool, tx, AddArgs{.fee = static_cast<CAmount>(rng.Below(1'000))});
        for (const CTransactionRef& tx : cluster) {
            for (uint32_t n{0}; n < tx->vout.size(); ++n) {
                if (!fixture.pool->IsSpent(COutPoint{tx->GetHash(), n})) requested.emplace_back(tx->GetHash(), n);
            }
        }
    }
    const CFeeRate target{5'000};
    for (auto _ : state) {
        node::BumpFeeSimulator simulator{*fixture.pool, requested};
        const auto bump_fees{simulator.PerOutpointBumpFees(target)};
        if (bump_fees.size() != requested.size()) std::abort(); // over the cap the figure would mean nothing
        benchmark::DoNotOptimize(bump_fees);
    }
    state.counters["requested_outpoints"] = static_cast<double>(requested.size());
}

} // namespace

BENCHMARK(BumpFeeSimulatorAt500)->Unit(benchmark::kMillisecond);
