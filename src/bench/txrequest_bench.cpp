/*
 * Measures a transaction request tracker that already carries 625,000 announcements. Both
 * benchmarks build that load before the timed loop and then drive the tracker with times counted
 * from START, so no result depends on the real clock. One takes a fresh transaction through its
 * whole life in each iteration and needs the tracker back at its starting size; the other asks for
 * work while there is none to hand out.
 */
#include <txrequest.h>

#include <uint256.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

using namespace std::chrono_literals;

namespace {

constexpr int PEERS{125};
constexpr int ANNOUNCEMENTS_PER_PEER{5'000};
constexpr std::chrono::microseconds START{1'000'000'000us};

uint256 HashOf(uint64_t n, uint8_t tag)
{
    uint256 hash;
    // The low byte comes first, so n = 258 gives bytes 2 and 1. The tag in the last byte keeps the
    // ids of the base load (0) apart from those of the timed loop (1), which start from the same
    // counts.
    for (int i = 0; i < 8; i++) hash.begin()[i] = static_cast<unsigned char>(n >> (8 * i));
    hash.begin()[31] = tag;
    return hash;
}

/**
 * A busy node: 5,000 transactions, each announced by all 125 peers and requested from one of
 * them (answer due in a minute), the other 124 announcements ready candidates.
 */
std::unique_ptr<TxRequestTracker> BusyTracker()
{
    auto tracker{std::make_unique<TxRequestTracker>()};
    for (uint64_t tx = 0; tx < ANNOUNCEMENTS_PER_PEER; tx++) {
        const GenTxid id{Wtxid::FromUint256(HashOf(tx, 0))};
        for (NodeId peer = 0; peer < PEERS; peer++) tracker->ReceivedInv(peer, id, peer % 4 == 0, START);
    }
    for (NodeId peer = 0; peer < PEERS; peer++) {
        for (const GenTxid& id : tracker->GetRequestable(peer, START)) tracker->RequestedTx(peer, id.ToUint256(), START + 60s);
    }
    return tracker;
}

/** One transaction's road through the tracker: announced, offered, requested, answered. */
void TxRequestAnnounceRequestRespond(benchmark::State& state)
{
    const auto tracker{BusyTracker()};
    uint64_t tx{0};
    auto now{START};
    for (auto _ : state) {
        const NodeId peer{static_cast<NodeId>(tx % PEERS)};
        const GenTxid id{Wtxid::FromUint256(HashOf(tx++, 1))};
        now += 1us;
        tracker->ReceivedInv(peer, id, true, now);
        const auto requestable{tracker->GetRequestable(peer, now)};
        benchmark::DoNotOptimize(requestable.data());
        tracker->RequestedTx(peer, id.ToUint256(), now + 60s);
        tracker->ReceivedResponse(peer, id.ToUint256());
    }
    // A leftover announcement per iteration would make the load grow while it is being measured.
    if (tracker->Size() != size_t{PEERS} * ANNOUNCEMENTS_PER_PEER) state.SkipWithError("announcements left behind");
    // Time per tracker call: four per iteration.
    state.counters["per_call"] = benchmark::Counter(4.0 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(TxRequestAnnounceRequestRespond)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void TxRequestGetRequestableNothingDue(benchmark::State& state)
{
    const auto tracker{BusyTracker()};
    NodeId peer{0};
    for (auto _ : state) {
        // One second on, the requests due at START + 60s are still open, so no peer may be offered
        // anything.
        const auto requestable{tracker->GetRequestable(peer, START + 1s)};
        if (!requestable.empty()) state.SkipWithError("something was due");
        peer = (peer + 1) % PEERS;
    }
}
BENCHMARK(TxRequestGetRequestableNothingDue)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace
