// The connection manager's two per-peer walks over 125 idle nodes: one message-handler pass with
// a peer manager that does nothing (the handler never waits, so each pass follows the last), and
// GetNodeStats as the peer RPC calls it.
#include <net_node.h>

#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <netbase.h>
#include <netgroup.h>
#include <scheduler.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int NODES{125};

class IdleEvents final : public NetEventsInterface
{
public:
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    // True reports more work waiting, which is what keeps the handler from sleeping between
    // passes.
    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return true; }
    bool SendMessages(CNode*) override
    {
        // Runs on the handler thread; the release pairs with the acquire loads in
        // MessageHandlerPass125, which tells passes apart by this counter alone.
        m_sends.fetch_add(1, std::memory_order_release);
        return true;
    }
    std::atomic<uint64_t> m_sends{0};
};

/** A manager holding 125 inbound nodes, each with a socket pair end, in a temporary data directory. */
struct IdleNodes {
    // The process id keeps benchmark processes running side by side out of each other's directory.
    const fs::path dir{std::filesystem::temp_directory_path() / ("zeltar_bench_net_" + std::to_string(::getpid()))};
    NetGroupManager netgroup{{}, {}};
    AddrMan addrman{netgroup, true, 0};
    IdleEvents events;
    std::unique_ptr<CConnman> connman;
    // The far ends stay open here, as closing one would look to its node like a disconnect.
    std::vector<std::unique_ptr<Sock>> peers;

    IdleNodes()
    {
        SelectChainParams(ChainType::REGTEST);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        globalArgs.ForceSetOption("-datadir", fs::PathToUtf8String(dir));
        // Must follow the option change, so that a path cached earlier does not outlive it.
        globalArgs.ForgetCachedPaths();
        connman = std::make_unique<CConnman>(1, 2, addrman, netgroup, GetChainParams(), true, std::make_shared<CThreadInterrupt>());
        for (int i{0}; i < NODES; ++i) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) continue;
            peers.push_back(std::make_unique<Sock>(fds[1]));
            auto* node{new CNode(connman->GetNewNodeId(), std::make_shared<Sock>(fds[0]),
                                 CAddress{LookupNumeric("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 8333), NODE_NETWORK, 0},
                                 0, 0, CService{}, "", ConnectionType::INBOUND, false, 0)};
            // Set by hand, since no version exchange takes place on these sockets.
            node->m_handshake_done = true;
            // Taken before AddNode, so the node is already referenced once the manager can reach
            // it.
            node->AddRef();
            connman->AddNode(node);
        }
    }
    ~IdleNodes()
    {
        // The manager goes first, while the events object, the address manager and the far socket
        // ends still exist.
        connman.reset();
        std::filesystem::remove_all(dir);
    }
};

void MessageHandlerPass125(benchmark::State& state)
{
    IdleNodes idle;
    CScheduler scheduler;
    CConnman::Options options;
    options.m_automatic_limit = 125;
    options.m_msgproc = &idle.events;
    options.m_use_addrman_outgoing = false;
    idle.connman->Start(scheduler, options);
    for (auto _ : state) {
        // A pass sends once per node, so 125 more sends make up one pass: from 1,000 the loop
        // waits for 1,125. Starting in the middle of a pass is fine, as the rest of it and the
        // start of the next add up to the same work.
        const uint64_t target{idle.events.m_sends.load(std::memory_order_acquire) + NODES};
        // Spins without sleeping, since a wake-up delay would be added to the figure.
        while (idle.events.m_sends.load(std::memory_order_acquire) < target) {
        }
    }
    // The handler loops until interrupted, so joining first would not return; both must happen
    // before idle, which the thread uses, is destroyed.
    idle.connman->InterruptThreads();
    idle.connman->JoinThreads();
}
BENCHMARK(MessageHandlerPass125)->Unit(benchmark::kMicrosecond);

void GetNodeStats125(benchmark::State& state)
{
    // The manager is not started here, so no handler thread competes with the walk.
    IdleNodes idle;
    std::vector<CNodeStats> stats;
    for (auto _ : state) {
        idle.connman->GetNodeStats(stats);
        benchmark::DoNotOptimize(stats.data());
    }
}
BENCHMARK(GetNodeStats125)->Unit(benchmark::kMicrosecond);

} // namespace
