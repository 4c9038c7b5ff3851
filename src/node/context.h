// The node's component record: what RPC handlers and the node's interfaces reach through one
// pointer. Start-up fills the members and shutdown clears them; a null member is a component that
// does not exist. Destroying the record first destroys the peer-to-peer components, users before
// what they use (peer manager, connection manager, ban manager, address manager, network groups),
// then the other members it owns in reverse declaration order.
// Read by any thread while the node runs; only start-up and shutdown write it.
#ifndef ZELTAR_NODE_CONTEXT_H
#define ZELTAR_NODE_CONTEXT_H

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class AddrMan;
class ArgsManager;
class BanMan;
class BaseIndex;
class CBlockPolicyEstimator;
class CConnman;
class ChainstateManager;
class CScheduler;
class CTxMemPool;
class NetGroupManager;
class PeerManager;
class SigningContextGuard;
class TorController;
class ValidationSignals;
namespace interfaces {
class Chain;
class ChainClient;
class Init;
class Mining;
class WalletLoader;
} // namespace interfaces
namespace kernel {
class Context;
} // namespace kernel
namespace util {
class SignalInterrupt;
} // namespace util

namespace node {

class KernelNotifications;
class Warnings;

// Plain pointers are not owned (args, init_interface, shutdown_signal, index_list, wallet_loader).
struct NodeContext {
    std::unique_ptr<kernel::Context> kernel_context;
    /** Keeps the process-wide signing context of the curve library alive. */
    std::unique_ptr<SigningContextGuard> curve_context;
    interfaces::Init* init_interface{nullptr};
    /** Asks the node to shut down; true when the request was taken. */
    std::function<bool()> shutdown_request;
    util::SignalInterrupt* shutdown_signal{nullptr};
    std::unique_ptr<AddrMan> addrman;
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<CTxMemPool> mempool;
    std::unique_ptr<const NetGroupManager> netgroupman;
    std::unique_ptr<CBlockPolicyEstimator> fee_estimator;
    std::unique_ptr<PeerManager> peerman;
    std::unique_ptr<TorController> tor_control;
    std::unique_ptr<ChainstateManager> chainman;
    std::unique_ptr<BanMan> banman;
    ArgsManager* args{nullptr};
    std::vector<BaseIndex*> index_list;
    std::unique_ptr<interfaces::Chain> chain_interface;
    /** Driven in list order through start-up and shutdown; destroyed before the chain interface. */
    std::vector<std::unique_ptr<interfaces::ChainClient>> chain_clients;
    std::unique_ptr<interfaces::Mining> mining_interface;
    /** The loader among chain_clients, for the GUI. */
    interfaces::WalletLoader* wallet_loader{nullptr};
    std::unique_ptr<CScheduler> scheduler;
    /** Called by long-running RPC handlers between steps; throws once the RPC server is interrupted. */
    std::function<void()> rpc_interruption_point{[] {}};
    std::unique_ptr<KernelNotifications> notifications;
    std::unique_ptr<ValidationSignals> validation_signals;
    std::atomic<int> exit_code{0};
    std::unique_ptr<Warnings> warnings;
    /** The "initload" thread; shutdown joins it, and a joinable one at destruction ends the process. */
    std::thread load_thread;

    NodeContext();
    ~NodeContext();
    NodeContext(const NodeContext&) = delete;
    NodeContext& operator=(const NodeContext&) = delete;
};

} // namespace node

#endif // ZELTAR_NODE_CONTEXT_H
