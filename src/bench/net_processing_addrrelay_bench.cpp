// One "addr" message of 1,000 fresh addresses from one inbound peer while 125 peers take part in
// address relay: the bucket, the sanitising, the known-address filter, the ban checks and the
// address manager's insertion. A message that large is never forwarded, so the figure is the
// storing path; reported per address.
#include <bench/peerman_bench_peers.h>
#include <net_processing_impl.h>

#include <test/util/peerman_setup.h>
#include <tinyformat.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int PEERS{125};
constexpr size_t ADDRESSES{1000};

void PeerManagerProcessAddrs(benchmark::State& state)
{
    PeerManagerSetup setup{{}, /*with_banman=*/true};
    BenchPeers peers{setup};
    std::vector<CNode*> nodes;
    for (int i{0}; i < PEERS; ++i) {
        CNode* node{peers.Add(BenchPeers::Address(i), {.type = i == 0 ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY})};
        if (node == nullptr) {
            state.SkipWithError("socketpair");
            return;
        }
        setup.m_peerman->SetupAddressRelay(*setup.m_peerman->GetPeerRef(node->GetId()));
        nodes.push_back(node);
    }
    CNode& sender{*nodes.front()};
    const PeerRef peer{setup.m_peerman->GetPeerRef(sender.GetId())};
    const std::atomic<bool> interrupt{false};
    uint32_t next{0};
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<CAddress> addrs;
        addrs.reserve(ADDRESSES);
        for (size_t i{0}; i < ADDRESSES; ++i, ++next) {
            // Spread over /16 groups like real gossip, so the address manager's buckets are not one.
            const std::string ip{tinyformat::FormatToString("%d.%d.%d.%d", 30 + (next >> 23 & 0x3f), next & 0xff, next >> 8 & 0xff,
                                                            (next >> 16 & 0x7f) + 1)};
            addrs.emplace_back(LookupNumeric(ip, 8333), NODE_NETWORK | NODE_WITNESS, GetTimeSeconds());
        }
        peer->m_addr_tokens = 1000.0;
        state.ResumeTiming();
        setup.m_peerman->ProcessAddrs("addr", sender, *peer, std::move(addrs), interrupt);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ADDRESSES));
}

} // namespace

BENCHMARK(PeerManagerProcessAddrs)->Unit(benchmark::kMicrosecond);
