// One full "inv" (50,000 entries) handed to ProcessMessage with 125 peers connected: fresh
// transaction ids (the download manager takes the first 5,000 from a peer without the relay
// permission and turns the rest away, or takes all 50,000 from one with it) and unknown block
// hashes (availability, one header request at most). Per message; cs_main and the download mutex
// are held throughout.
#include <bench/peerman_bench_peers.h>
#include <net_processing_impl.h>

#include <protocol.h>
#include <streams.h>
#include <test/util/peerman_setup.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int PEERS{125};
constexpr uint32_t ENTRIES{50'000};
constexpr node::TxDownloadConnectionInfo OUTBOUND_WTXID_PEER{.m_preferred = true, .m_relay_permissions = false, .m_wtxid_relay = true};

/** 125 outbound peers past the handshake on socket pairs, relaying by wtxid. */
class ConnectedPeers
{
public:
    explicit ConnectedPeers(PeerManagerSetup& setup) : m_setup{setup}, m_peers{setup}
    {
        for (int i{0}; i < PEERS; ++i) {
            CNode* node{m_peers.Add(BenchPeers::Address(i, 30))};
            if (node == nullptr) return;
            node->m_version = PROTOCOL_VERSION;
            node->m_common_version = PROTOCOL_VERSION;
            Peer& peer{*setup.m_peerman->GetPeerRef(node->GetId())};
            peer.m_uses_wtxid = true;
            ++setup.m_peerman->m_wtxid_relay_peers;
            setup.StartTxRelay(node->GetId());
            const std::lock_guard lock{setup.m_peerman->m_tx_download_mutex};
            setup.m_peerman->m_txdownload.ConnectedPeer(node->GetId(), OUTBOUND_WTXID_PEER);
            m_nodes.push_back(node);
        }
    }

    bool complete() const { return m_nodes.size() == PEERS; }
    CNode& sender() { return *m_nodes.front(); }
    Peer& sender_peer() { return *m_setup.m_peerman->GetPeerRef(sender().GetId()); }

    /** The "inv" payload: `type` entries numbered from `first`. */
    static DataStream Inventory(uint32_t type, uint32_t first)
    {
        std::vector<CInv> inventory;
        inventory.reserve(ENTRIES);
        for (uint32_t i{first}; i < first + ENTRIES; ++i) {
            uint256 hash;
            std::memcpy(hash.begin(), &i, sizeof(i));
            hash.begin()[31] = static_cast<unsigned char>(type);
            inventory.emplace_back(type, hash);
        }
        DataStream payload;
        payload << inventory;
        return payload;
    }

    void Receive(DataStream& payload)
    {
        const std::chrono::microseconds now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
        m_setup.m_peerman->ProcessMessage(sender_peer(), sender(), "inv", payload, now, m_interrupt);
    }

private:
    PeerManagerSetup& m_setup;
    BenchPeers m_peers;
    std::vector<CNode*> m_nodes;
    std::atomic<bool> m_interrupt{false};
};

/** ProcessMessage of one full "inv" of `type` per iteration, fresh entries each time; `reset` runs untimed before each. */
void TimeFullInv(benchmark::State& state, PeerManagerSetup& setup, uint32_t type, const std::function<void(ConnectedPeers&)>& reset)
{
    ConnectedPeers peers{setup};
    if (!peers.complete()) {
        state.SkipWithError("socketpair");
        return;
    }
    uint32_t first{0};
    for (auto _ : state) {
        state.PauseTiming();
        reset(peers);
        DataStream payload{ConnectedPeers::Inventory(type, first)};
        first += ENTRIES;
        state.ResumeTiming();
        peers.Receive(payload);
    }
    state.SetItemsProcessed(state.iterations() * ENTRIES);
}

void PeerManagerInvFreshTransactionIds(benchmark::State& state)
{
    PeerManagerSetup setup;
    {
        const std::lock_guard lock{cs_main};
        setup.m_chain.chain.chainman().UpdateIBDStatus();
    }
    if (setup.m_chain.chain.chainman().IsInitialBlockDownload()) {
        state.SkipWithError("still in initial block download: announcements would not reach the download manager");
        return;
    }
    // Argument 1: the sender has the relay permission, so all 50,000 enter the request tracker.
    node::TxDownloadConnectionInfo sender_info{.m_preferred = true, .m_relay_permissions = state.range(0) != 0, .m_wtxid_relay = true};
    TimeFullInv(state, setup, MSG_WTX, [&](ConnectedPeers& peers) {
        // A fresh download record: the ids of the previous round would fill the peer's quota.
        const std::lock_guard lock{setup.m_peerman->m_tx_download_mutex};
        setup.m_peerman->m_txdownload.DisconnectedPeer(peers.sender().GetId());
        setup.m_peerman->m_txdownload.ConnectedPeer(peers.sender().GetId(), sender_info);
    });
}

void PeerManagerInvUnknownBlocks(benchmark::State& state)
{
    PeerManagerSetup setup;
    TimeFullInv(state, setup, MSG_BLOCK, [](ConnectedPeers&) {});
}

} // namespace

BENCHMARK(PeerManagerInvFreshTransactionIds)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PeerManagerInvUnknownBlocks)->Unit(benchmark::kMillisecond);
