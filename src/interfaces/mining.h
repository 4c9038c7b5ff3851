// The interface through which block producers reach the node: the tip, waits for a new tip,
// block templates and the next, better template, block checks and solved-block submission. The
// mining RPCs rely on the order of the virtual operations. Every operation may be called from any
// thread; a template may be shared by several callers.
#ifndef ZELTAR_INTERFACES_MINING_H
#define ZELTAR_INTERFACES_MINING_H

#include <consensus/amount.h>
#include <interfaces/types.h>
#include <node/miner.h>
#include <node/types.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

/** One assembled block template; the block changes only through submitSolution. */
class BlockTemplate
{
public:
    virtual ~BlockTemplate() = default;

    virtual CBlockHeader blockHeader() = 0;
    virtual CBlock templateBlock() = 0;
    /** One element per transaction after the coinbase. */
    virtual std::vector<CAmount> txFees() = 0;
    virtual std::vector<int64_t> txSigOps() = 0;
    virtual node::CoinbaseTemplate coinbaseTemplate() = 0;
    /** The merkle branch of the coinbase. */
    virtual std::vector<uint256> coinbaseMerklePath() = 0;
    /** Puts the solution into the block and hands the block to validation; whether it was taken. */
    virtual bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) = 0;
    /** A new template once the tip changes or the fees rise by the threshold; null at the deadline, on shutdown or interrupt. */
    virtual std::unique_ptr<BlockTemplate> waitNext(node::TemplateWaitOptions options = {}) = 0;
    /** Ends the running (or the next) waitNext of this template. */
    virtual void interruptWait() = 0;
};

class Mining
{
public:
    virtual ~Mining() = default;

    virtual bool isTestChain() = 0;
    virtual bool isInitialBlockDownload() = 0;
    virtual std::optional<BlockRef> getTip() = 0;
    /** The tip once it differs from current_tip or the timeout passed; none on shutdown or interrupt. */
    virtual std::optional<BlockRef> waitTipChanged(uint256 current_tip, node::MillisecondsDouble timeout = node::MillisecondsDouble::max()) = 0;
    /**
     * A template on the tip; with cooldown, first waits out initial download and a header lead.
     * Null on shutdown or interrupt; throws std::runtime_error for a reserved weight below the floor.
     */
    virtual std::unique_ptr<BlockTemplate> createNewBlock(const node::BlockCreateOptions& options = {}, bool cooldown = true) = 0;
    /** Ends the running (or the next) wait of this object. */
    virtual void interruptWaits() = 0;
    /** Whether the block is valid on the tip; an invalid one is reported through reason and debug, never thrown. */
    virtual bool checkBlock(const CBlock& block, const node::BlockCheckOptions& options, std::string& reason, std::string& debug) = 0;
    virtual node::NodeContext* context() { return nullptr; }
};

/**
 * A mining object over the context. With wait_loaded, first blocks until the chain state is loaded
 * and returns null when shutdown comes first.
 */
std::unique_ptr<Mining> MakeMining(node::NodeContext& node, bool wait_loaded);

} // namespace interfaces

#endif // ZELTAR_INTERFACES_MINING_H
