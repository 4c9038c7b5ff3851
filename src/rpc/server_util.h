// How RPC handlers reach node components: each accessor returns the component or throws the
// JSON-RPC error object with the fixed code and text for a missing one, never a null pointer.
// Pure reads of pointers that start-up sets; no locks. Any thread.
#ifndef ZELTAR_RPC_SERVER_UTIL_H
#define ZELTAR_RPC_SERVER_UTIL_H

#include <any>

class AddrMan;
class ArgsManager;
class BanMan;
class CBlockIndex;
class CBlockPolicyEstimator;
class CConnman;
class ChainstateManager;
class CTxMemPool;
class PeerManager;
namespace Consensus {
struct Params;
} // namespace Consensus
namespace interfaces {
class Mining;
} // namespace interfaces
namespace node {
struct NodeContext;
} // namespace node

/** The node context a request carries; -32603 "Node context not found" unless it holds exactly a non-null NodeContext*. */
node::NodeContext& EnsureAnyNodeContext(const std::any& context);

CTxMemPool& EnsureNodeMempool(const node::NodeContext& node);
CTxMemPool& EnsureAnyNodeMempool(const std::any& context);
BanMan& EnsureNodeBanman(const node::NodeContext& node);
BanMan& EnsureAnyNodeBanman(const std::any& context);
ArgsManager& EnsureNodeArgs(const node::NodeContext& node);
ArgsManager& EnsureAnyNodeArgs(const std::any& context);
ChainstateManager& EnsureNodeChainman(const node::NodeContext& node);
ChainstateManager& EnsureAnyNodeChainman(const std::any& context);
CBlockPolicyEstimator& EnsureNodeFeeEstimator(const node::NodeContext& node);
CBlockPolicyEstimator& EnsureAnyNodeFeeEstimator(const std::any& context);
AddrMan& EnsureNodeAddrman(const node::NodeContext& node);
AddrMan& EnsureAnyNodeAddrman(const std::any& context);
CConnman& EnsureNodeConnman(const node::NodeContext& node);
PeerManager& EnsureNodePeerman(const node::NodeContext& node);
interfaces::Mining& EnsureNodeMining(const node::NodeContext& node);

/**
 * Fills `next` as the index record of an empty block on `tip`: parent, height, the time a template
 * would get now, the work it would need, nonce 0; other fields keep the caller's values. The caller
 * holds whatever lock guards `tip`.
 */
void PrepareNextBlockIndex(const CBlockIndex& tip, const Consensus::Params& params, CBlockIndex& next);

#endif // ZELTAR_RPC_SERVER_UTIL_H
