// The periodic stale-tip check with 125 fully connected outbound full-relay peers, all but the
// wanted eight extra and too young to drop: every run walks the whole node list under cs_main and
// picks one candidate, so the figure is the check's cost at a full node list (per call).
#include <bench/peerman_bench_peers.h>
#include <net_processing_impl.h>

#include <test/util/connman_socket_access.h>
#include <test/util/peerman_setup.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int PEERS{125};

void PeerManagerCheckForStaleTipAndEvictPeers(benchmark::State& state)
{
    PeerManagerSetup setup;
    BenchPeers peers{setup};
    for (int i{0}; i < PEERS; ++i) {
        CNode* node{peers.Add(BenchPeers::Address(i))};
        if (node == nullptr) {
            state.SkipWithError("socketpair");
            return;
        }
        setup.m_peerman->UpdateLastBlockAnnounceTime(node->GetId(), i);
    }
    ConnmanSocketTestAccess::NetworkCounts(*setup.m_connman)[NET_IPV4] = PEERS;
    for (auto _ : state) setup.m_peerman->CheckForStaleTipAndEvictPeers();
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(PeerManagerCheckForStaleTipAndEvictPeers)->Unit(benchmark::kMicrosecond);
