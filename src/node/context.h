// The node's component record: what RPC handlers and the node's interfaces reach through one
// pointer. Start-up fills the members and shutdown clears them; a null member is a component that
// does not exist. Read by any thread while the node runs; only start-up and shutdown write it.
#ifndef ZELTAR_NODE_CONTEXT_H
#define ZELTAR_NODE_CONTEXT_H

#include <functional>

class AddrMan;
class ArgsManager;
class BanMan;
class CBlockPolicyEstimator;
class CConnman;
class ChainstateManager;
class CTxMemPool;
class PeerManager;
namespace interfaces {
class Mining;
} // namespace interfaces

namespace node {

struct NodeContext {
    // Components, not owned here: start-up decides who owns each.
    ArgsManager* args{nullptr};
    AddrMan* addrman{nullptr};
    BanMan* banman{nullptr};
    CConnman* connman{nullptr};
    CTxMemPool* mempool{nullptr};
    CBlockPolicyEstimator* fee_estimator{nullptr};
    PeerManager* peerman{nullptr};
    ChainstateManager* chainman{nullptr};
    interfaces::Mining* mining{nullptr};

    /** Asks the node to shut down; true when the request was taken. */
    std::function<bool()> shutdown_request;
    /** Called by long-running RPC handlers between steps; throws once the RPC server is interrupted. */
    std::function<void()> rpc_interruption_point;
};

} // namespace node

#endif // ZELTAR_NODE_CONTEXT_H
