// The peer manager's per-transaction and per-connection bookkeeping with 125 peers, each with a
// relay record past its handshake: RelayTransaction of one fresh transaction (per call), and
// InitializeNode plus FinalizeNode of one more peer among them (per pair).
#include <net_processing_impl.h>

#include <test/util/peerman_setup.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace {

constexpr int PEERS{125};

struct ConnectedPeers {
    PeerManagerSetup setup;
    std::vector<CNode*> nodes;
    // Far ends of the socket pairs, held open for as long as their nodes are in use.
    std::vector<std::unique_ptr<Sock>> peer_ends;

    ConnectedPeers()
    {
        for (int i{0}; i < PEERS; ++i) nodes.push_back(AddNode(i));
        for (CNode* node : nodes) {
            setup.m_peerman->InitializeNode(*node, TEST_LOCAL_SERVICES);
            // Needs the peer record that InitializeNode has just made for this id.
            setup.StartTxRelay(node->GetId());
        }
    }

    CNode* AddNode(int i)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
        peer_ends.push_back(std::make_unique<Sock>(fds[1]));
        return setup.AddNode(ConnectionType::INBOUND, "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                             std::make_shared<Sock>(fds[0]));
    }
};

void PeerManagerRelayTransaction(benchmark::State& state)
{
    ConnectedPeers peers;
    uint64_t n{0};
    for (auto _ : state) {
        // A new id each call, as a repeated one could be dropped as already known.
        const Txid txid{Txid::FromUint256(ArithToUint256(arith_uint256{++n}))};
        // The shift puts the counter in the upper half, so no wtxid equals a txid: the third call
        // uses 3 and 3 times 2^128.
        const Wtxid wtxid{Wtxid::FromUint256(ArithToUint256(arith_uint256{n} << 128))};
        peers.setup.m_peerman->RelayTransaction(txid, wtxid);
    }
    state.SetItemsProcessed(state.iterations());
}

void PeerManagerInitializeAndFinalizeNode(benchmark::State& state)
{
    ConnectedPeers peers;
    for (auto _ : state) {
        state.PauseTiming();
        CNode* node{peers.AddNode(PEERS)};
        state.ResumeTiming();
        peers.setup.m_peerman->InitializeNode(*node, TEST_LOCAL_SERVICES);
        peers.setup.m_peerman->FinalizeNode(*node);
        state.PauseTiming();
        // Taken off the connection manager's list before the delete, which would otherwise leave a
        // dangling pointer there.
        peers.setup.m_connman->RemoveNode(node);
        delete node;
        // Closes the far end that AddNode pushed last; without this each pass would leave one more
        // descriptor open.
        peers.peer_ends.pop_back();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(PeerManagerRelayTransaction)->Unit(benchmark::kMicrosecond);
BENCHMARK(PeerManagerInitializeAndFinalizeNode)->Unit(benchmark::kMicrosecond);
