// The periodic stale-tip check with 125 fully connected outbound full-relay peers, all but the
// wanted eight extra and too young to drop: every run walks the whole node list under cs_main and
// picks one candidate, so the figure is the check's cost at a full node list (per call).
#include <net_processing_impl.h>

#include <test/util/connman_socket_access.h>
#include <test/util/peerman_setup.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace {

constexpr int PEERS{125};

void PeerManagerCheckForStaleTipAndEvictPeers(benchmark::State& state)
{
    PeerManagerSetup setup;
    std::vector<std::unique_ptr<Sock>> peer_ends;
    for (int i{0}; i < PEERS; ++i) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            state.SkipWithError("socketpair");
            return;
        }
        peer_ends.push_back(std::make_unique<Sock>(fds[1]));
        CNode* node{setup.AddNode(ConnectionType::OUTBOUND_FULL_RELAY,
                                  "20.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), std::make_shared<Sock>(fds[0]))};
        setup.m_peerman->InitializeNode(*node, TEST_LOCAL_SERVICES);
        setup.m_peerman->UpdateLastBlockAnnounceTime(node->GetId(), i);
        node->m_handshake_done = true;
    }
    ConnmanSocketTestAccess::NetworkCounts(*setup.m_connman)[NET_IPV4] = PEERS;
    for (auto _ : state) setup.m_peerman->CheckForStaleTipAndEvictPeers();
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(PeerManagerCheckForStaleTipAndEvictPeers)->Unit(benchmark::kMicrosecond);
