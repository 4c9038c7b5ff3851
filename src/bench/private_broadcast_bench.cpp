// The private-broadcast queue's whole-queue walks with 1,000 queued transactions: a pick (which
// also records itself) and the staleness scan, per call.
#include <private_broadcast.h>

#include <primitives/transaction.h>
#include <script/script.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdint>
#include <memory>

namespace {

constexpr int QUEUED{1000};

std::unique_ptr<PrivateBroadcast> FilledQueue()
{
    auto queue{std::make_unique<PrivateBroadcast>()};
    for (int i{0}; i < QUEUED; ++i) {
        CMutableTransaction mtx;
        uint256 prev;
        prev.begin()[0] = static_cast<uint8_t>(i);
        prev.begin()[1] = static_cast<uint8_t>(i >> 8);
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
        mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
        queue->Add(MakeTransactionRef(std::move(mtx)));
    }
    return queue;
}

CService Address()
{
    in_addr addr{};
    addr.s_addr = htonl(0x7f000001);
    return CService{addr, 9000};
}

void PrivateBroadcastPick(benchmark::State& state)
{
    // A fresh queue every round of picks, so every entry has been picked about once: the state a
    // queue is in while its transactions go out.
    std::unique_ptr<PrivateBroadcast> queue;
    NodeId node{0};
    const CService address{Address()};
    for (auto _ : state) {
        if (node % QUEUED == 0) {
            state.PauseTiming();
            queue = FilledQueue();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(queue->PickTxForSend(node++, address));
    }
}
BENCHMARK(PrivateBroadcastPick)->Unit(benchmark::kMicrosecond);

void PrivateBroadcastGetStale(benchmark::State& state)
{
    const auto queue{FilledQueue()};
    const CService address{Address()};
    for (NodeId node{0}; node < 3 * QUEUED; ++node) {
        queue->PickTxForSend(node, address);
        if (node % 2 == 0) queue->NodeConfirmedReception(node);
    }
    for (auto _ : state) benchmark::DoNotOptimize(queue->GetStale());
}
BENCHMARK(PrivateBroadcastGetStale)->Unit(benchmark::kMicrosecond);

} // namespace
