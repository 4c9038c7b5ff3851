// Inbound admission on the socket thread: CreateNodeFromAcceptedSocket fills the 114 inbound slots
// of -maxconnections=125, then one more newcomer makes it evict. Reported per admission; the
// sockets are fresh unconnected TCP sockets, so only the admission itself is measured.
#include <net_node.h>

#include <addrman.h>
#include <chainparams.h>
#include <netbase.h>
#include <netgroup.h>
#include <test/util/connman_socket_access.h>
#include <util/chaintype.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <benchmark/benchmark.h>

#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Callbacks that do no work of their own, so the figure holds the connection manager's cost and
// not that of message processing.
class NoEvents final : public NetEventsInterface
{
public:
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return false; }
    bool SendMessages(CNode*) override { return true; }
};

void CreateNodeFromAcceptedSocketToTheLimitAndOneEviction(benchmark::State& state)
{
    SelectChainParams(ChainType::REGTEST);
    const NetGroupManager netgroup{{}, {}};
    AddrMan addrman{netgroup, true, 0};
    NoEvents events;
    CConnman::Options options;
    options.m_automatic_limit = 125;
    options.m_msgproc = &events;
    options.m_use_addrman_outgoing = false;
    const CService bind{LookupNumeric("127.0.0.1", 18444)};
    std::vector<CService> peers;
    for (int i{0}; i < 115; ++i) peers.push_back(LookupNumeric("10." + std::to_string(i % 50) + "." + std::to_string(i) + ".1", 40000));

    int64_t admissions{0};
    for (auto _ : state) {
        // The limit is reached only by filling an empty manager, so each pass needs a new one; it
        // and its sockets are made with the clock stopped.
        state.PauseTiming();
        auto connman{std::make_unique<CConnman>(1, 2, addrman, netgroup, GetChainParams(), true, std::make_shared<CThreadInterrupt>())};
        connman->ApplyOptions(options);
        std::vector<std::unique_ptr<Sock>> socks;
        for (size_t i{0}; i < peers.size(); ++i) socks.push_back(CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        state.ResumeTiming();
        for (size_t i{0}; i < peers.size(); ++i) {
            // The socket is moved out of socks, which is why that vector is built anew each pass.
            ConnmanSocketTestAccess::CreateNodeFromAcceptedSocket(*connman, std::move(socks[i]), NetPermissionFlags::None, bind, peers[i]);
        }
        state.PauseTiming();
        admissions += static_cast<int64_t>(peers.size());
        // Destroyed with the clock stopped, so that tearing down the connections is not counted as
        // admission.
        connman.reset();
        state.ResumeTiming();
    }
    // Each pass adds 115 admissions, the evicting one included.
    state.SetItemsProcessed(admissions);
}
BENCHMARK(CreateNodeFromAcceptedSocketToTheLimitAndOneEviction)->Unit(benchmark::kMicrosecond);

} // namespace
