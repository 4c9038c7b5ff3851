/*
 * Turns a possibly absent node component into a reference or a thrown JSON-RPC error, so a handler
 * can use the result without a null check. The accessors that take a std::any unwrap it to the
 * node context and then call the accessor that takes the node, so both forms report a missing
 * component alike. The null tests end in one helper template, which does the throwing.
 * PrepareNextBlockIndex stands apart: it works out header values for a block on a given tip and
 * copies them into a record the caller owns.
 */
#include <rpc/server_util.h>

#include <chain.h>
#include <node/context.h>
#include <node/miner.h>
#include <pow.h>
#include <primitives/block.h>
#include <rpc/protocol.h>
#include <rpc/request.h>

#include <memory>
#include <string>

namespace {

/** The component the member points to, or the error for a missing one. */
template <typename T>
T& EnsureMember(T* member, RPCErrorCode code, const std::string& message)
{
    if (!member) throw MakeJSONRPCErrorObject(code, message);
    return *member;
}

// Borrows from the owning pointer: the node keeps ownership, and the reference is good for as long
// as the node keeps that component.
template <typename T>
T& EnsureMember(const std::unique_ptr<T>& member, RPCErrorCode code, const std::string& message)
{
    return EnsureMember(member.get(), code, message);
}

} // namespace

node::NodeContext& EnsureAnyNodeContext(const std::any& context)
{
    // The pointer form of any_cast yields null for an empty std::any or another stored type
    // instead of throwing std::bad_any_cast. The result points at the stored pointer, so there are
    // two nulls to rule out, a failed cast and a stored null, and both end in the same error.
    node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)};
    return EnsureMember(node ? *node : nullptr, RPC_INTERNAL_ERROR, "Node context not found");
}

CTxMemPool& EnsureNodeMempool(const node::NodeContext& node)
{
    return EnsureMember(node.mempool, RPC_CLIENT_MEMPOOL_DISABLED, "Mempool disabled or instance not found");
}

CTxMemPool& EnsureAnyNodeMempool(const std::any& context)
{
    return EnsureNodeMempool(EnsureAnyNodeContext(context));
}

BanMan& EnsureNodeBanman(const node::NodeContext& node)
{
    return EnsureMember(node.banman, RPC_DATABASE_ERROR, "Error: Ban database not loaded");
}

BanMan& EnsureAnyNodeBanman(const std::any& context)
{
    return EnsureNodeBanman(EnsureAnyNodeContext(context));
}

ArgsManager& EnsureNodeArgs(const node::NodeContext& node)
{
    return EnsureMember(node.args, RPC_INTERNAL_ERROR, "Node args not found");
}

ArgsManager& EnsureAnyNodeArgs(const std::any& context)
{
    return EnsureNodeArgs(EnsureAnyNodeContext(context));
}

ChainstateManager& EnsureNodeChainman(const node::NodeContext& node)
{
    return EnsureMember(node.chainman, RPC_INTERNAL_ERROR, "Node chainman not found");
}

ChainstateManager& EnsureAnyNodeChainman(const std::any& context)
{
    return EnsureNodeChainman(EnsureAnyNodeContext(context));
}

CBlockPolicyEstimator& EnsureNodeFeeEstimator(const node::NodeContext& node)
{
    return EnsureMember(node.fee_estimator, RPC_INTERNAL_ERROR, "Fee estimation disabled");
}

CBlockPolicyEstimator& EnsureAnyNodeFeeEstimator(const std::any& context)
{
    return EnsureNodeFeeEstimator(EnsureAnyNodeContext(context));
}

AddrMan& EnsureNodeAddrman(const node::NodeContext& node)
{
    return EnsureMember(node.addrman, RPC_CLIENT_P2P_DISABLED, "Error: Address manager functionality missing or disabled");
}

AddrMan& EnsureAnyNodeAddrman(const std::any& context)
{
    return EnsureNodeAddrman(EnsureAnyNodeContext(context));
}

CConnman& EnsureNodeConnman(const node::NodeContext& node)
{
    return EnsureMember(node.connman, RPC_CLIENT_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
}

PeerManager& EnsureNodePeerman(const node::NodeContext& node)
{
    return EnsureMember(node.peerman, RPC_CLIENT_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
}

interfaces::Mining& EnsureNodeMining(const node::NodeContext& node)
{
    return EnsureMember(node.mining_interface, RPC_INTERNAL_ERROR, "Node miner not found");
}

void PrepareNextBlockIndex(const CBlockIndex& tip, const Consensus::Params& params, CBlockIndex& next)
{
    CBlockHeader header{};
    header.hashPrevBlock = tip.GetBlockHash();
    node::UpdateTime(header, params, &tip);
    // Asked after UpdateTime, with the header whose time is already set, so the work is worked out
    // for the same time that the record receives below.
    header.nBits = NextWorkRequired(&tip, header, params);
    // The record only links back for reads; nothing writes through it.
    next.pprev = const_cast<CBlockIndex*>(&tip);
    next.nTime = header.nTime;
    next.nBits = header.nBits;
    next.nNonce = 0;
    // A tip at height 100 gives a record at height 101.
    next.nHeight = tip.nHeight + 1;
}
