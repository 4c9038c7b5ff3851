// Catching up with a peer: one "headers" message of 2,000 new regtest headers connecting to the
// tip (proof-of-work and continuity checks, the work threshold, acceptance into the index; per
// message), and one send-loop pass over 125 handshaken outbound peers with nothing due (per peer).
#include <bench/peerman_bench_peers.h>
#include <net_processing_impl.h>

#include <test/util/header_chain.h>
#include <test/util/peerman_setup.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int PEERS{125};
constexpr size_t HEADERS_PER_MESSAGE{2'000};

void PeerManagerProcessHeadersMessage(benchmark::State& state)
{
    // Without the block-index consistency check that tests run after every acceptance.
    PeerManagerSetup setup{{}, false, [](ChainstateManager::Options& options) { options.check_block_index = 0; }};
    BenchPeers peers{setup};
    CNode* node{peers.Add(BenchPeers::Address(0))};
    if (node == nullptr) {
        state.SkipWithError("socketpair");
        return;
    }
    Peer& peer{*setup.m_peerman->GetPeerRef(node->GetId())};
    const CBlockHeader tip{setup.m_chain.Tip()->GetBlockHeader()};
    const Consensus::Params& consensus{setup.m_chain.chain.consensus()};
    uint32_t salt{0};
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<CBlockHeader> headers{MakeHeaders(tip, HEADERS_PER_MESSAGE, consensus, ++salt)};
        state.ResumeTiming();
        setup.m_peerman->ProcessHeadersMessage(*node, peer, std::move(headers), false);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(HEADERS_PER_MESSAGE));
}

void PeerManagerSendMessagesIdlePass(benchmark::State& state)
{
    PeerManagerSetup setup;
    BenchPeers peers{setup};
    std::vector<CNode*> nodes;
    const std::chrono::microseconds far_future{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch()) + std::chrono::hours{24}};
    for (int i{0}; i < PEERS; ++i) {
        CNode* node{peers.Add(BenchPeers::Address(i))};
        if (node == nullptr) {
            state.SkipWithError("socketpair");
            return;
        }
        nodes.push_back(node);
        // Idle: the next ping is a day away, headers sync already runs, and the peer has our tip.
        setup.m_peerman->GetPeerRef(node->GetId())->m_ping_sent_time = far_future;
        {
            const std::lock_guard lock{cs_main};
            CNodeState& node_state{*setup.m_peerman->State(node->GetId())};
            node_state.m_sync_started = true;
            ++setup.m_peerman->m_sync_started_count;
            node_state.m_best_known_block = setup.m_chain.Tip();
        }
        const std::lock_guard lock{setup.m_peerman->m_tx_download_mutex};
        setup.m_peerman->m_txdownload.ConnectedPeer(node->GetId(), {.m_preferred = true, .m_relay_permissions = false, .m_wtxid_relay = true});
    }
    const uint64_t sent_before{setup.m_connman->GetTotalBytesSent()};
    for (auto _ : state) {
        for (CNode* node : nodes) benchmark::DoNotOptimize(setup.m_peerman->SendMessages(node));
    }
    if (setup.m_connman->GetTotalBytesSent() != sent_before) state.SkipWithError("an idle pass sent something");
    state.SetItemsProcessed(state.iterations() * PEERS);
}

} // namespace

BENCHMARK(PeerManagerProcessHeadersMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(PeerManagerSendMessagesIdlePass)->Unit(benchmark::kMicrosecond);
