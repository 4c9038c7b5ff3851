// Trickling transaction announcements: one inventory step for each of 100 handshaken outbound
// peers, each with the same 10,000 pooled transactions queued and its timer due (per pass: the
// mining-order heap over the queue, the filters, and one "inv" of 120 entries per peer).
#include <bench/peerman_bench_peers.h>
#include <net_processing_impl.h>

#include <test/util/mempool_accept.h>
#include <test/util/peerman_setup.h>
#include <txmempool.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace {

constexpr int PEERS{100};
constexpr int QUEUED{10'000};

void PeerManagerTrickleQueuedTransactions(benchmark::State& state)
{
    PeerManagerSetup setup;
    BenchPeers peers{setup};
    std::vector<Wtxid> pooled;
    for (int i{0}; i < QUEUED; ++i) {
        // Fees of their own, so that the heap has an order to find.
        const CAmount fee{1'000 + (i * 7'919) % 50'000};
        const CTransactionRef tx{MakeTransactionRef(mempool_test::SpendAnyone({setup.m_chain.AddCoin(100'000)}, {100'000 - fee}))};
        if (setup.m_chain.Accept(tx).m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
            state.SkipWithError("pool acceptance");
            return;
        }
        pooled.push_back(tx->GetWitnessHash());
    }
    std::vector<CNode*> nodes;
    for (int i{0}; i < PEERS; ++i) {
        CNode* node{peers.Add(BenchPeers::Address(i), {.discard_sends = true})};
        if (node == nullptr) {
            state.SkipWithError("socketpair");
            return;
        }
        setup.m_peerman->GetPeerRef(node->GetId())->m_uses_wtxid = true;
        ++setup.m_peerman->m_wtxid_relay_peers;
        setup.StartTxRelay(node->GetId()).m_wants_tx_relay = true;
        nodes.push_back(node);
    }
    const std::chrono::microseconds now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
    for (auto _ : state) {
        state.PauseTiming();
        for (CNode* node : nodes) {
            TxRelay& relay{*setup.m_peerman->GetPeerRef(node->GetId())->GetTxRelay()};
            const std::lock_guard lock{relay.m_inventory_mutex};
            relay.m_inventory_to_send.insert(pooled.begin(), pooled.end());
            relay.m_known_inventory.Reset();
            relay.m_next_inv_time = std::chrono::microseconds{1};
        }
        state.ResumeTiming();
        const std::lock_guard lock{cs_main};
        for (CNode* node : nodes) {
            Peer& peer{*setup.m_peerman->GetPeerRef(node->GetId())};
            setup.m_peerman->SendInventory(*node, peer, *setup.m_peerman->State(node->GetId()), now);
        }
    }
    state.SetItemsProcessed(state.iterations() * PEERS);
}

} // namespace

BENCHMARK(PeerManagerTrickleQueuedTransactions)->Unit(benchmark::kMillisecond);
