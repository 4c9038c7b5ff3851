// The node's side of the interfaces that chain clients, block producers, the graphical program, RPC
// callers and signer users hold: each object references the node context (never owns it) and reads
// the members it needs at the moment of a call.

#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/rpc.h>

#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <clientversion.h>
#include <coins.h>
#include <common/args.h>
#include <common/settings.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <external_signer.h>
#include <httprpc.h>
#include <httpserver.h>
#include <index/blockfilterindex.h>
#include <init.h>
#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <kernel/context.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <logging.h>
#include <mapport.h>
#include <net_node.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/blockstorage.h>
#include <node/bump_fee_simulator.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/transaction.h>
#include <node/types.h>
#include <node/warnings.h>
#include <policy/fees/block_policy_estimator.h>
#include <policy/rbf.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/sign.h>
#include <script/verify_flags.h>
#include <script_check.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <validationinterface.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using interfaces::BlockFilterElements;
using interfaces::Chain;
using interfaces::FoundBlock;
using interfaces::Handler;
using interfaces::SettingsAction;
using interfaces::SettingsUpdate;

namespace node {
namespace {

// Holds one signer by value, so the object does not depend on the list the signer was enumerated
// into. externalSignerList moves each signer it finds into such an object.
class ExternalSignerImpl : public interfaces::ExternalSigner
{
public:
    explicit ExternalSignerImpl(::ExternalSigner signer) : m_signer{std::move(signer)} {}
    std::string getName() override { return m_signer.m_name; }

private:
    ::ExternalSigner m_signer;
};

class RpcImpl : public interfaces::Rpc
{
public:
    explicit RpcImpl(NodeContext& node) : m_node{node} {}

    UniValue executeRpc(UniValue request, std::string uri, std::string user) override
    {
        JSONRPCRequest req;
        // Handlers reach the node's components through this pointer, so it has to be set before
        // the request is executed. The URI and user name are taken as the caller gives them.
        req.context = &m_node;
        req.uri = std::move(uri);
        req.auth_user = std::move(user);
        // ExecuteHTTPRPC needs a status to work with; it is dropped here, and the caller gets the
        // returned value alone.
        HTTPStatusCode status{HTTP_OK};
        return ExecuteHTTPRPC(request, req, status);
    }

private:
    NodeContext& m_node;
};

/**
 * Keeps a copy of a chain client's command in the RPC table, so that several clients may register
 * one name. Worker threads read the wrapped pointer while a disconnect may clear it, hence atomic;
 * the table itself may change only while the RPC server is stopped.
 */
class RpcHandlerImpl : public Handler
{
public:
    // m_command is the copy the table points at, while m_wrapped_command points at the client's
    // own command, whose handler does the work. The client's command therefore has to stay alive
    // until disconnect.
    explicit RpcHandlerImpl(const CRPCCommand& command) : m_command{command}, m_wrapped_command{&command}
    {
        // Only the copy's handler is replaced; its name and other fields stay as the client gave
        // them. The lambda captures this, so the object must keep its address, which the deleted
        // copy operations below ensure.
        m_command.handler = [this](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
            const CRPCCommand* const wrapped{m_wrapped_command.load()};
            // Null after disconnect. False says that this command did not take the request, so
            // another one of the same name may.
            if (!wrapped) return false;
            try {
                return wrapped->handler(request, result, last_handler);
            } catch (const UniValue& error) {
                // Another client's command of the same name may own the request's wallet.
                const UniValue& code{error["code"]};
                // With two clients under one name, a wallet-not-found from the first becomes false
                // and the second is asked. From the last handler the same error goes on to the
                // caller, so it is not lost when no client owns the wallet. Other errors are
                // rethrown at once.
                if (!last_handler && code.IsNum() && code.GetInt<int>() == RPC_WALLET_NOT_FOUND) return false;
                throw;
            }
        };
        g_rpc_table.appendCommand(m_command.name, &m_command);
    }
    // The table holds a pointer into this object, so the entry has to leave the table before
    // m_command is destroyed.
    ~RpcHandlerImpl() override { disconnect(); }
    RpcHandlerImpl(const RpcHandlerImpl&) = delete;
    RpcHandlerImpl& operator=(const RpcHandlerImpl&) = delete;

    void disconnect() override
    {
        // Only the call that finds a non-null pointer drops the command, so an explicit disconnect
        // followed by the destructor removes the entry once.
        if (m_wrapped_command.exchange(nullptr)) g_rpc_table.dropCommand(m_command.name, &m_command);
    }

private:
    CRPCCommand m_command;
    std::atomic<const CRPCCommand*> m_wrapped_command;
};

/**
 * A connected or disconnected block as a chain client's receiver gets it. Its position in the
 * block files is left out: no receiver reads it, and reading it takes cs_main, which the thread
 * connecting the next block holds for most of each block, so each receiver would wait in turn
 * while the connecting thread waits for the receivers' queue to shorten.
 */
interfaces::BlockInfo ReceiverBlockInfo(const CBlockIndex* index, const CBlock* data)
{
    // Without an index entry there is no hash or height to read here, so the kernel helper makes
    // the record from the data alone.
    if (!index) return kernel::MakeBlockInfo(nullptr, data);
    // Fixed once the entry is in the block index: readable without the lock.
    interfaces::BlockInfo info{*index->phashBlock};
    // The first block has no predecessor and gets a null prev_hash. The record points at the
    // index's hashes and at the block instead of copying them, so a receiver that needs the block
    // after the call has to copy it.
    info.prev_hash = index->pprev ? index->pprev->phashBlock : nullptr;
    info.height = index->nHeight;
    info.chain_time_max = index->nMaxTime;
    info.data = data;
    return info;
}

/** Turns validation events into calls on a chain client's receiver. */
class NotificationsProxy : public CValidationInterface
{
public:
    // Shares ownership of the receiver, which thus lives as long as the proxy even if the client
    // drops its own reference.
    explicit NotificationsProxy(std::shared_ptr<Chain::Notifications> notifications) : m_notifications{std::move(notifications)} {}

    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t /*mempool_sequence*/) override
    {
        m_notifications->transactionAddedToMempool(tx.m_tx);
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t /*mempool_sequence*/) override
    {
        m_notifications->transactionRemovedFromMempool(tx, reason);
    }
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        // The block is lent for the length of the call: the event's shared pointer keeps it alive,
        // and the receiver gets no share of it.
        m_notifications->blockConnected(role, ReceiverBlockInfo(index, block.get()));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        m_notifications->blockDisconnected(ReceiverBlockInfo(index, block.get()));
    }
    void UpdatedBlockTip(const CBlockIndex* /*new_tip*/, const CBlockIndex* /*fork*/, bool /*initial_download*/) override
    {
        // The receiver learns that the tip moved but not where to; it has to ask the chain
        // interface for the new one.
        m_notifications->updatedBlockTip();
    }
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override
    {
        m_notifications->chainStateFlushed(role, locator);
    }

private:
    std::shared_ptr<Chain::Notifications> m_notifications;
};

// Ties a receiver's registration to the life of a handler object: the constructor registers a
// proxy with the validation signals, and disconnect or destruction removes it. The signals are
// held by reference and have to outlive the handler.
class NotificationsHandlerImpl : public Handler
{
public:
    NotificationsHandlerImpl(ValidationSignals& signals, std::shared_ptr<Chain::Notifications> notifications)
        : m_signals{signals}, m_proxy{std::make_shared<NotificationsProxy>(std::move(notifications))}
    {
        m_signals.RegisterSharedValidationInterface(m_proxy);
    }
    ~NotificationsHandlerImpl() override { disconnect(); }
    NotificationsHandlerImpl(const NotificationsHandlerImpl&) = delete;
    NotificationsHandlerImpl& operator=(const NotificationsHandlerImpl&) = delete;

    void disconnect() override
    {
        // m_proxy doubles as the connected flag. It is null after the first disconnect, so the
        // destructor's later call ends here instead of unregistering twice.
        if (!m_proxy) return;
        m_signals.UnregisterSharedValidationInterface(m_proxy);
        m_proxy.reset();
    }

private:
    ValidationSignals& m_signals;
    std::shared_ptr<NotificationsProxy> m_proxy;
};

/**
 * Fills the request from the entry; false, with nothing touched, for a null entry. The block read
 * comes last and runs without cs_main, so every other value describes the chain as it was under
 * the lock.
 */
bool FillBlock(const CBlockIndex* index, const FoundBlock& block, std::unique_lock<RecursiveMutex>& lock, const CChain& active,
               const BlockManager& blockman)
{
    if (!index) return false;
    // The request is a set of output pointers, and a null one means that the caller does not want
    // that value.
    if (block.m_hash) *block.m_hash = index->GetBlockHash();
    if (block.m_height) *block.m_height = index->nHeight;
    if (block.m_time) *block.m_time = index->nTime;
    if (block.m_max_time) *block.m_max_time = index->nMaxTime;
    if (block.m_mtp_time) *block.m_mtp_time = index->GetMedianTimePast();
    // The active chain's block at this height differs from the entry when the entry lies on a
    // fork: a stale block at height 100 is compared with the active block 100 and gives false.
    if (block.m_in_active_chain) *block.m_in_active_chain = active[index->nHeight] == index;
    if (block.m_locator) *block.m_locator = BuildLocator(index);
    if (block.m_next_block) {
        // Only a block of the active chain below the tip has a next block. For others next is null
        // and the nested request stays untouched. The nested result is ignored, so the lack of a
        // next block does not fail the outer lookup.
        const CBlockIndex* const next{active[index->nHeight] == index ? active[index->nHeight + 1] : nullptr};
        FillBlock(next, *block.m_next_block, lock, active, blockman);
    }
    if (block.m_data) {
        Assert(lock.mutex() == &cs_main);
        // Other threads can take cs_main during the slow disk read. The mutex is recursive and
        // this gives up one level, so a caller that already held it keeps it throughout the read.
        lock.unlock();
        // A failed read, as of a pruned block, shows as an empty block while found still becomes
        // true. A caller that asks for data has to check the block as well as the result.
        if (!blockman.ReadBlock(*block.m_data, *index)) *block.m_data = CBlock{};
        lock.lock();
    }
    block.found = true;
    return true;
}

/** Checks handed-over inputs on the script-check workers; the checks complete before the copies they read go. */
class ScriptCheckVerifier final : public SignedInputVerifier
{
public:
    ScriptCheckVerifier(CCheckQueue<CScriptCheck>& queue, SignatureCache& signature_cache) : m_signature_cache{signature_cache}, m_control{queue} {}

    void Add(std::shared_ptr<const CTransaction> tx, const std::vector<unsigned int>& inputs, PrecomputedTransactionData& txdata) override
    {
        std::vector<CScriptCheck> checks;
        checks.reserve(inputs.size());
        // Makes one check for each listed input, so inputs 0 and 2 give two checks. The output
        // being spent comes from txdata, and at() throws for an index beyond its end. txdata goes
        // in by pointer, so the caller has to keep it until the checks are complete.
        for (const unsigned int i : inputs) {
            checks.emplace_back(txdata.m_spent_outputs.at(i), *tx, m_signature_cache, i, StandardScriptVerifyFlags, /*cache_store=*/true, &txdata);
        }
        // Moves the shared pointer, not the transaction, so the checks built above still refer to
        // the same object. The vector holds it until the verifier is destroyed.
        m_transactions.push_back(std::move(tx));
        m_control.Add(std::move(checks));
    }
    // The queue hands back a value only for a failing check, so an empty result means success.
    bool Complete() override { return !m_control.Complete().has_value(); }

private:
    SignatureCache& m_signature_cache;
    std::vector<std::shared_ptr<const CTransaction>> m_transactions;
    // Declared last so that it is destroyed first: it waits for outstanding checks while
    // m_transactions still holds the transactions they read.
    CCheckQueueControl<CScriptCheck> m_control;
};

// Gives chain clients their view of the chain, pool, fees, settings and notifications. Lookups in
// the block index take cs_main themselves. Methods that use the pool or the fee estimator test for
// it and fall back to a neutral answer, while the chain-state manager, the arguments and the
// validation signals are asserted.
class ChainImpl : public Chain
{
public:
    explicit ChainImpl(NodeContext& node) : m_node{node} {}

    std::optional<int> activeHeight() override
    {
        std::lock_guard lock{cs_main};
        // An empty chain has a negative tip height, which becomes an empty optional so that
        // clients do not take it for a block's height.
        const int height{chainman().ActiveChain().TipHeight()};
        if (height < 0) return std::nullopt;
        return height;
    }
    uint256 getBlockHash(int height) override
    {
        std::lock_guard lock{cs_main};
        // The height has to lie in the active chain. Outside it the lookup gives null, which the
        // check turns into an exception instead of a null dereference.
        const CBlockIndex* const block{CHECK_NONFATAL(chainman().ActiveChain()[height])};
        return block->GetBlockHash();
    }
    bool blockDataAtHeight(int height) override
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* const block{chainman().ActiveChain()[height]};
        // Unlike in getBlockHash, a height outside the chain is an ordinary false here. A pruned
        // block is still in the chain but lacks the data flag.
        return block && (block->nStatus & BLOCK_HAVE_DATA) && block->nTx > 0;
    }
    std::optional<int> locatorForkHeight(const CBlockLocator& locator) override
    {
        std::lock_guard lock{cs_main};
        if (const CBlockIndex* const fork{chainman().ActiveChainstate().FindLocatorFork(locator)}) return fork->nHeight;
        return std::nullopt;
    }
    bool blockFilterIndexExists(BlockFilterType filter_type) override { return GetBlockFilterIndex(filter_type) != nullptr; }
    std::optional<bool> blockFilterMatches(BlockFilterType filter_type, const uint256& block_hash, const BlockFilterElements& filter_set) override
    {
        // Three causes lead to an empty answer: no index of this type, a block the node does not
        // know, and a filter the index cannot supply. The caller has to read it as unknown, not as
        // no match.
        const BlockFilterIndex* const index{GetBlockFilterIndex(filter_type)};
        if (index == nullptr) return std::nullopt;
        const CBlockIndex* block_index;
        {
            std::lock_guard lock{cs_main};
            block_index = chainman().m_blockman.LookupBlockIndex(block_hash);
            if (block_index == nullptr) return std::nullopt;
        }
        // Block index entries are never freed while the node runs: the read needs no cs_main.
        BlockFilter filter;
        if (!index->LookupFilter(block_index, filter)) return std::nullopt;
        // Block filters can match by accident but do not miss an element they contain. False
        // therefore lets the caller skip the block, while true only means that the block has to be
        // searched.
        return filter.GetFilter().MatchAny(filter_set);
    }
    bool findBlock(const uint256& hash, const FoundBlock& block) override
    {
        // A unique_lock and not a lock_guard, because FillBlock releases and retakes cs_main when
        // block data is asked for. An unknown hash gives a null entry, which FillBlock reports as
        // false.
        std::unique_lock lock{cs_main};
        return FillBlock(chainman().m_blockman.LookupBlockIndex(hash), block, lock, chainman().ActiveChain(), chainman().m_blockman);
    }
    bool findActiveTip(const FoundBlock& tip) override
    {
        std::unique_lock lock{cs_main};
        const CChain& active{chainman().ActiveChain()};
        return FillBlock(active.Tip(), tip, lock, active, chainman().m_blockman);
    }
    bool firstBlockAtTimeAndHeight(int64_t min_time, int min_height, const FoundBlock& block) override
    {
        std::unique_lock lock{cs_main};
        const CChain& active{chainman().ActiveChain()};
        return FillBlock(active.FindEarliestAtLeast(min_time, min_height), block, lock, active, chainman().m_blockman);
    }
    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const FoundBlock& ancestor_out) override
    {
        std::unique_lock lock{cs_main};
        const CBlockIndex* const block{chainman().m_blockman.LookupBlockIndex(block_hash)};
        // An unknown block and a height at which it has no ancestor both end in null, so the
        // caller sees the same false for either.
        const CBlockIndex* const ancestor{block ? block->GetAncestor(ancestor_height) : nullptr};
        return FillBlock(ancestor, ancestor_out, lock, chainman().ActiveChain(), chainman().m_blockman);
    }
    bool ancestorByHash(const uint256& block_hash, const uint256& ancestor_hash, const FoundBlock& ancestor_out) override
    {
        std::unique_lock lock{cs_main};
        const CBlockIndex* const block{chainman().m_blockman.LookupBlockIndex(block_hash)};
        const CBlockIndex* ancestor{chainman().m_blockman.LookupBlockIndex(ancestor_hash)};
        // The ancestor is found by its own hash, then confirmed by walking back from the block to
        // the same height. If a block at 120 has a different entry at height 100 than the given
        // one, the given one is on another branch and is dropped.
        if (block && ancestor && block->GetAncestor(ancestor->nHeight) != ancestor) ancestor = nullptr;
        return FillBlock(ancestor, ancestor_out, lock, chainman().ActiveChain(), chainman().m_blockman);
    }
    bool commonAncestor(const uint256& block_hash1, const uint256& block_hash2, const FoundBlock& ancestor_out,
                        const FoundBlock& block1_out, const FoundBlock& block2_out) override
    {
        std::unique_lock lock{cs_main};
        const BlockManager& blockman{chainman().m_blockman};
        const CChain& active{chainman().ActiveChain()};
        const CBlockIndex* const block1{blockman.LookupBlockIndex(block_hash1)};
        const CBlockIndex* const block2{blockman.LookupBlockIndex(block_hash2)};
        // Needs both blocks. Each block is still reported through its own request, so the found
        // flags tell the caller which hash was unknown.
        const CBlockIndex* const ancestor{block1 && block2 ? FindCommonAncestor(block1, block2) : nullptr};
        // Every request is attempted, in this order, whatever the earlier ones gave.
        const bool ancestor_found{FillBlock(ancestor, ancestor_out, lock, active, blockman)};
        const bool block1_found{FillBlock(block1, block1_out, lock, active, blockman)};
        const bool block2_found{FillBlock(block2, block2_out, lock, active, blockman)};
        return ancestor_found && block1_found && block2_found;
    }
    void lookupCoins(std::map<COutPoint, Coin>& coins) override { FindCoins(m_node, coins); }
    double progressOfBlock(const uint256& block_hash) override
    {
        std::lock_guard lock{cs_main};
        return chainman().GuessVerificationProgress(chainman().m_blockman.LookupBlockIndex(block_hash));
    }
    bool blocksAvailable(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* block{chainman().m_blockman.LookupBlockIndex(block_hash)};
        if (!block) return false;
        // Starts the walk at the lower of the block and max_height. With a block at 100,
        // max_height 80 and min_height 50, it tests the 31 blocks from 80 down to and including
        // 50.
        if (max_height && block->nHeight >= *max_height) block = block->GetAncestor(*max_height);
        for (; block; block = block->pprev) {
            if (!(block->nStatus & BLOCK_HAVE_DATA)) return false;
            if (block->nHeight <= min_height) return true;
        }
        // A min_height below the first block ends here: the walk runs past that block, whose pprev
        // is null, without finding data absent.
        return true;
    }
    RBFTransactionState replaceabilitySignal(const CTransaction& tx) override
    {
        // Without a pool there are no unconfirmed ancestors to examine, so the answer rests on the
        // transaction's own signal.
        if (!m_node.mempool) return IsRBFOptInWithoutMempool(tx);
        std::lock_guard lock{m_node.mempool->m_pool_mutex};
        return IsRBFOptIn(tx, *m_node.mempool);
    }
    bool inMempool(const Txid& txid) override
    {
        return m_node.mempool && m_node.mempool->exists(txid);
    }
    bool hasMempoolDescendants(const Txid& txid) override
    {
        if (!m_node.mempool) return false;
        return m_node.mempool->HasDescendantsInPool(txid);
    }
    bool submitTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, TxBroadcast method, std::string& err_string,
                           const std::set<Txid>& unpaid_parents) override
    {
        // Reduces the outcome to accepted or not, with the reason in err_string. The call does not
        // wait for the validation callbacks, so a client may return from here before its receiver
        // hears of the transaction.
        return BroadcastTransaction(m_node, tx, err_string, max_tx_fee, method, /*wait_callback=*/false, unpaid_parents) == TransactionError::OK;
    }
    void mempoolAncestry(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t* ancestor_size, CAmount* ancestor_fees) override
    {
        // Set before the pool test, so a node without a pool reports zero for both. The optional
        // size and fee outputs are not written then, so the caller has to initialise them.
        ancestors = cluster_count = 0;
        if (!m_node.mempool) return;
        m_node.mempool->AncestryCounts(txid, ancestors, cluster_count, ancestor_size, ancestor_fees);
    }
    std::map<COutPoint, CAmount> perOutpointBumpFees(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override
    {
        if (!m_node.mempool) {
            std::map<COutPoint, CAmount> bump_fees;
            // Without a pool there is no unconfirmed parent to pay for, so each outpoint costs
            // nothing extra. The entries are still made, because an absent key means that the cost
            // could not be worked out.
            for (const COutPoint& outpoint : outpoints) bump_fees.emplace(outpoint, 0);
            return bump_fees;
        }
        std::map<COutPoint, CAmount> bump_fees{BumpFeeSimulator{*m_node.mempool, outpoints}.PerOutpointBumpFees(target_feerate)};
        // A map as large as the request is complete. For a single outpoint a second pass would
        // only repeat the same simulation.
        if (bump_fees.size() >= outpoints.size() || outpoints.size() < 2) return bump_fees;
        // The clusters together are too big to simulate at once: each parent's own cluster may not be,
        // so every parent is costed apart and one that still cannot be is left out.
        std::map<Txid, std::vector<COutPoint>> by_parent;
        // Outputs of one transaction share its cluster, so they can be costed together: outpoints
        // a:0, a:1 and b:0 need two simulations, not three.
        for (const COutPoint& outpoint : outpoints) by_parent[outpoint.hash].push_back(outpoint);
        for (const auto& [txid, parent_outpoints] : by_parent) {
            // merge adds only keys the map does not have yet, so costs from the first pass are
            // kept.
            bump_fees.merge(BumpFeeSimulator{*m_node.mempool, parent_outpoints}.PerOutpointBumpFees(target_feerate));
        }
        return bump_fees;
    }
    std::optional<CAmount> combinedBumpFee(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override
    {
        // Zero means that there is nothing to pay for; an empty optional can come only from the
        // simulator.
        if (!m_node.mempool) return 0;
        return BumpFeeSimulator{*m_node.mempool, outpoints}.CombinedBumpFee(target_feerate);
    }
    void mempoolAncestryLimits(unsigned int& ancestor_limit, unsigned int& descendant_limit) override
    {
        // A node without a pool answers with the default limits and not with zero, which a client
        // would read as no unconfirmed chains allowed.
        const kernel::MemPoolLimits limits{m_node.mempool ? m_node.mempool->m_opts.limits : kernel::MemPoolLimits{}};
        ancestor_limit = static_cast<unsigned int>(limits.ancestor_count);
        descendant_limit = static_cast<unsigned int>(limits.descendant_count);
    }
    util::Result<void> checkMempoolLimits(const CTransactionRef& tx) override
    {
        // The default result is success: without a pool there is no cluster that the transaction
        // could overfill.
        if (!m_node.mempool) return {};
        if (!m_node.mempool->CheckClusterLimitsFor(tx)) {
            return util::Error{UntranslatedText("too many unconfirmed transactions in cluster")};
        }
        return {};
    }
    CFeeRate smartFeeEstimate(int num_blocks, bool conservative, FeeCalculation* calc) override
    {
        // A zero rate stands for no estimate. calc is not written in this case, so the caller must
        // not rely on it.
        if (!m_node.fee_estimator) return {};
        return m_node.fee_estimator->estimateSmartFee(num_blocks, calc, conservative);
    }
    unsigned int maxEstimateTarget() override
    {
        if (!m_node.fee_estimator) return 0;
        // The long horizon tracks the furthest confirmation targets, so its maximum bounds the
        // num_blocks worth asking for.
        return m_node.fee_estimator->MaxTrackedTarget(FeeEstimateHorizon::LONG_HALFLIFE);
    }
    CFeeRate mempoolMinimumFee() override
    {
        if (!m_node.mempool) return {};
        // The pool raises its minimum rate when it has to evict for space, so the rate is asked
        // for against the configured maximum size.
        return m_node.mempool->GetMinFee(m_node.mempool->m_opts.max_size_bytes);
    }
    // The three relay rates go through PoolOptions, so a node without a pool gives the default
    // rates instead of zero.
    CFeeRate minRelayFeeRate() override { return PoolOptions().min_relay_feerate; }
    CFeeRate incrementalRelayFeeRate() override { return PoolOptions().incremental_relay_feerate; }
    CFeeRate dustRelayFeeRate() override { return PoolOptions().dust_relay_feerate; }
    bool anyBlocksPruned() override
    {
        std::lock_guard lock{cs_main};
        return chainman().m_blockman.m_have_pruned;
    }
    std::optional<int> pruneHeight() override
    {
        std::lock_guard lock{cs_main};
        return GetPruneHeight(chainman().m_blockman, chainman().ActiveChain());
    }
    bool readyToBroadcast() override
    {
        // While blocks are being loaded or the initial download runs, the node's view of spent
        // coins can be far behind, so clients should hold their transactions back.
        return !chainman().m_blockman.IsLoadingBlocks() && !chainman().IsInitialBlockDownload();
    }
    size_t blockNotificationsPending() override { return m_node.validation_signals ? m_node.validation_signals->PendingBlockEventCount() : 0; }
    bool blocksBehindHeaders() override
    {
        // One ahead is the block being connected, as a miner's own new block is.
        const std::optional<int> ahead{chainman().BlocksAheadOfTip()};
        // A distance of 1 gives false and 2 gives true; an unknown distance counts as not behind.
        return ahead && *ahead > 1;
    }
    bool inInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }
    // A node context without a shutdown signal (a test's) is never stopping.
    bool shutdownRequested() override { return m_node.shutdown_signal && ShutdownRequested(m_node); }
    void initMessage(const std::string& message) override { g_node_ui_interface.InitMessage(message); }
    void initWarning(const bilingual_str& message) override { ReportInitWarning(message); }
    void initError(const bilingual_str& message) override { ReportInitError(message); }
    void showProgress(const std::string& title, int progress, bool resume_possible) override
    {
        g_node_ui_interface.ShowProgress(title, progress, resume_possible);
    }
    std::unique_ptr<Handler> subscribeNotifications(std::shared_ptr<Notifications> notifications) override
    {
        // The returned handler carries the subscription: dropping it ends the events, so the
        // client has to keep it.
        return std::make_unique<NotificationsHandlerImpl>(validation_signals(), std::move(notifications));
    }
    void waitForNotificationsIfTipChanged(const uint256& old_tip) override
    {
        // A client whose tip is still the current one returns without waiting; a null hash skips
        // the comparison and goes on to wait. The lock ends with this block because queued
        // handlers may need cs_main, and waiting for them with it held might not end.
        if (!old_tip.IsNull()) {
            std::lock_guard lock{cs_main};
            const CBlockIndex* const tip{chainman().ActiveChain().Tip()};
            if (tip && tip->GetBlockHash() == old_tip) return;
        }
        validation_signals().SyncWithValidationInterfaceQueue();
    }
    void waitForPendingNotifications() override { validation_signals().SyncWithValidationInterfaceQueue(); }
    std::unique_ptr<Handler> registerRpc(const CRPCCommand& command) override { return std::make_unique<RpcHandlerImpl>(command); }
    bool deprecatedRpcEnabled(const std::string& method) override { return DeprecatedRPCEnabled(method); }
    UniValue readSetting(const std::string& name) override { return args().LookupSetting(name); }
    std::vector<UniValue> readSettingsList(const std::string& name) override { return args().LookupSettingList(name); }
    UniValue readRwSetting(const std::string& name) override
    {
        // The value is copied out while the store is held, so no reference to it escapes. An
        // absent setting reads as null.
        return args().WithSettingsStore([&](const common::SettingsStore& store) {
            const auto it{store.rw_settings.find(name)};
            return it == store.rw_settings.end() ? UniValue{} : it->second;
        });
    }
    bool updateRwSettingWith(const std::string& name, const SettingsUpdate& update_function) override
    {
        // Reading, changing and putting back happen in one hold of the store, so two clients
        // updating the same setting do not overwrite each other's change. The file is written
        // after the hold, because StoreSettingsFile takes the lock itself.
        const std::optional<SettingsAction> action{args().WithSettingsStore([&](common::SettingsStore& store) {
            auto& settings{store.rw_settings};
            if (const auto it{settings.find(name)}; it != settings.end()) {
                std::optional<SettingsAction> result{update_function(it->second)};
                // A null value means the setting is absent.
                if (it->second.IsNull()) settings.erase(it);
                return result;
            }
            // For an absent setting the callback starts from null, and the result is stored only
            // if the callback filled it in. Looking at an absent setting thus creates no entry.
            UniValue value;
            std::optional<SettingsAction> result{update_function(value)};
            if (!value.IsNull()) settings[name] = std::move(value);
            return result;
        })};
        if (!action) return false;
        // The change stays in memory and counts as a success; it reaches the file with whichever
        // write of the store comes next.
        if (*action == SettingsAction::SKIP_WRITE) return true;
        return args().StoreSettingsFile();
    }
    bool overwriteRwSetting(const std::string& name, UniValue value, SettingsAction action) override
    {
        // updateRwSettingWith calls the function once on either of its paths, so the captured
        // value can be moved out.
        return updateRwSettingWith(name, [&](UniValue& setting) {
            setting = std::move(value);
            return action;
        });
    }
    bool removeRwSetting(const std::string& name, SettingsAction action) override
    {
        // updateRwSettingWith treats null as absent, so overwriting with null erases the entry.
        return overwriteRwSetting(name, UniValue{}, action);
    }
    void replayMempoolTransactions(Notifications& notifications) override
    {
        if (!m_node.mempool) return;
        // cs_main comes before the pool lock, as in FindCoins; threads taking the two in opposite
        // orders could deadlock. With both held no transaction enters or leaves during the replay.
        // The receiver runs on this thread under both locks, so it must not wait for a thread that
        // needs either.
        std::lock_guard main_lock{cs_main};
        std::lock_guard pool_lock{m_node.mempool->m_pool_mutex};
        for (const CTxMemPoolEntry* const entry : m_node.mempool->AllEntries()) {
            notifications.transactionAddedToMempool(entry->GetSharedTx());
        }
    }
    bool firstUsableChainstateFlag() override
    {
        std::lock_guard lock{cs_main};
        // True when the active chainstate came from a snapshot, which its recorded snapshot block
        // hash shows.
        return chainman().ActiveChainstate().m_from_snapshot_blockhash.has_value();
    }
    std::optional<Txid> mempoolSpender(const COutPoint& outpoint) override
    {
        if (!m_node.mempool) return std::nullopt;
        std::lock_guard lock{m_node.mempool->m_pool_mutex};
        // The spender belongs to the pool, so its id is copied out under the lock; the pointer
        // must not be used once the lock is released.
        const CTransaction* spender{m_node.mempool->GetSpendingTx(outpoint)};
        if (!spender) return std::nullopt;
        return spender->GetHash();
    }
    NodeContext* context() override { return &m_node; }
    std::unique_ptr<SignedInputVerifier> makeSignedInputVerifier() override
    {
        // Null and not an assertion, so a caller has to be ready to do without a verifier.
        if (!m_node.chainman) return nullptr;
        // The verifier works on the manager's own queue and signature cache by reference, so it
        // has to be gone before the manager is destroyed.
        return std::make_unique<ScriptCheckVerifier>(chainman().m_script_check_queue, chainman().m_validation_cache.m_signature_cache);
    }
    void setPruneLock(const std::string& name, int first_kept_height) override
    {
        std::lock_guard lock{cs_main};
        chainman().m_blockman.SetPruneLock(name, node::PruneLock{.first_kept_height = first_kept_height});
    }
    void removePruneLock(const std::string& name) override
    {
        std::lock_guard lock{cs_main};
        chainman().m_blockman.RemovePruneLock(name);
    }

private:
    // These accessors assert, so a call before start-up has filled the member, or after shutdown
    // has cleared it, stops the program instead of following a null pointer. Methods that can do
    // without a component test the member themselves.
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    ArgsManager& args() { return *Assert(m_node.args); }
    ValidationSignals& validation_signals() { return *Assert(m_node.validation_signals); }
    /** The pool's settings, or the defaults a node without a pool would start it with. */
    const kernel::MemPoolOptions& PoolOptions() const
    {
        // Static, so the returned reference stays valid after the call.
        static const kernel::MemPoolOptions defaults{};
        return m_node.mempool ? m_node.mempool->m_opts : defaults;
    }

    NodeContext& m_node;
};

} // namespace
} // namespace node

namespace interfaces {

std::unique_ptr<ExternalSigner> MakeExternalSigner(::ExternalSigner signer)
{
    return std::make_unique<node::ExternalSignerImpl>(std::move(signer));
}

std::unique_ptr<Rpc> MakeRpc(node::NodeContext& node) { return std::make_unique<node::RpcImpl>(node); }

// The object keeps a reference to the context, which therefore has to outlive it.
std::unique_ptr<Chain> MakeChain(node::NodeContext& node) { return std::make_unique<node::ChainImpl>(node); }

} // namespace interfaces

// Mining: the block producers' side of the node.

namespace node {
namespace {

// Owns one block template and the mutex that lets callers read it while a solution is submitted.
// The getters return copies, since a reference would be read after the mutex is released. waitNext
// leaves this template as it is and returns a new object for the better one.
class BlockTemplateImpl : public interfaces::BlockTemplate
{
public:
    BlockTemplateImpl(BlockAssembler::Options assemble_options, std::unique_ptr<CBlockTemplate> block_template, NodeContext& node)
        : m_assemble_options{std::move(assemble_options)}, m_block_template{std::move(block_template)}, m_node{node}
    {
        // Tested once here. The pointer is const and cannot become null later, so the methods
        // below use it without a test.
        Assert(m_block_template);
    }

    CBlockHeader blockHeader() override
    {
        std::lock_guard lock{m_block_mutex};
        // Takes just the header part of the block, so the transactions are not copied.
        return static_cast<const CBlockHeader&>(m_block_template->block);
    }
    CBlock templateBlock() override
    {
        std::lock_guard lock{m_block_mutex};
        return m_block_template->block;
    }
    std::vector<CAmount> txFees() override
    {
        std::lock_guard lock{m_block_mutex};
        return m_block_template->tx_fees;
    }
    std::vector<int64_t> txSigOps() override
    {
        std::lock_guard lock{m_block_mutex};
        return m_block_template->tx_sigops_costs;
    }
    CoinbaseTemplate coinbaseTemplate() override
    {
        std::lock_guard lock{m_block_mutex};
        return m_block_template->coinbase;
    }
    std::vector<uint256> coinbaseMerklePath() override
    {
        std::lock_guard lock{m_block_mutex};
        // Position 0 is the coinbase. The path holds the sibling hashes from there to the root, so
        // a miner can change the coinbase and recompute the root without the other transactions.
        // Four transactions give 2 hashes; a coinbase alone gives none.
        return BlockMerklePath(m_block_template->block, 0);
    }

    bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) override
    {
        std::shared_ptr<const CBlock> block;
        {
            std::lock_guard lock{m_block_mutex};
            // Writes the solution into the template itself, so later reads show the last submitted
            // coinbase and header, and a second submission replaces the first.
            SetCoinbaseAndHeader(m_block_template->block, std::move(coinbase), version, timestamp, nonce);
            // Validation gets an immutable copy, as it may keep the block while the next
            // submission rewrites the template. The mutex is released before validation starts, so
            // readers of the template do not wait for it.
            block = std::make_shared<const CBlock>(m_block_template->block);
        }
        // The block is processed although it was not requested from a peer. The result says
        // whether it was processed, not whether it joined the active chain.
        return chainman().ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, /*new_block=*/nullptr);
    }

    std::unique_ptr<interfaces::BlockTemplate> waitNext(TemplateWaitOptions options) override
    {
        // Without m_block_mutex: the wait reads only the previous-block hash and the fees, which
        // submitSolution never writes.
        std::unique_ptr<CBlockTemplate> next{WaitForBetterTemplate(chainman(), notifications(), m_node.mempool.get(), *m_block_template, options,
                                                                   m_assemble_options, m_interrupt_wait)};
        // Nothing better came before the wait ended, so the caller can go on with this template.
        if (!next) return nullptr;
        // The new object gets the same assembly options, so repeated waitNext calls keep building
        // on the terms of the first template.
        return std::make_unique<BlockTemplateImpl>(m_assemble_options, std::move(next), m_node);
    }

    // Passes this template's own flag; other templates and the miner object have flags of their
    // own.
    void interruptWait() override { WakeWaiters(notifications(), m_interrupt_wait); }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    KernelNotifications& notifications() { return *Assert(m_node.notifications); }

    const BlockAssembler::Options m_assemble_options;
    /** Guards the block of m_block_template: submitSolution rewrites it while other callers may read it. */
    std::mutex m_block_mutex;
    const std::unique_ptr<CBlockTemplate> m_block_template;
    /** Read and written under the notifications' m_tip_mutex. */
    bool m_interrupt_wait{false};
    NodeContext& m_node;
};

// Hands block producers the tip, templates and block checks. Its waits share m_interrupt_mining,
// while each template it returns carries a separate flag, so interruptWaits does not set the flag
// of a template's waitNext.
class MinerImpl : public interfaces::Mining
{
public:
    explicit MinerImpl(NodeContext& node) : m_node{node} {}

    bool isTestChain() override { return chainman().GetParams().chainType != ChainType::MAIN; }
    bool isInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }
    std::optional<interfaces::BlockRef> getTip() override { return CurrentTipRef(chainman()); }

    std::optional<interfaces::BlockRef> waitTipChanged(uint256 current_tip, MillisecondsDouble timeout) override
    {
        return WaitForTipChange(chainman(), notifications(), current_tip, timeout, m_interrupt_mining);
    }

    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const BlockCreateOptions& options, bool cooldown) override
    {
        // Tested before the first wait, so a bad option fails at once and not after the chain has
        // loaded. An unset option passes and is settled with the assembler options below.
        if (options.block_reserved_weight && *options.block_reserved_weight < MINIMUM_BLOCK_RESERVED_WEIGHT) {
            throw std::runtime_error(tinyformat::FormatToString("block_reserved_weight (%zu) must be at least %u weight units", *options.block_reserved_weight,
                                               MINIMUM_BLOCK_RESERVED_WEIGHT));
        }
        MillisecondsDouble until_first_tip{MillisecondsDouble::max()};
        // A null hash differs from that of a real tip, so the wait is over as soon as there is a
        // tip. The timeout is the largest value the type holds, which leaves the wait without a
        // practical time limit.
        std::optional<interfaces::BlockRef> tip{WaitForTipChange(chainman(), notifications(), uint256{}, until_first_tip, m_interrupt_mining)};
        if (!tip) return nullptr;
        if (cooldown) {
            // A template on a stale tip wastes work: wait until the node has caught up.
            while (chainman().IsInitialBlockDownload()) {
                // Short rounds bound how long the end of the download can go unnoticed while the
                // tip stays put. Declared inside the loop, so each round gets the full 1000 ms.
                MillisecondsDouble round{1000};
                tip = WaitForTipChange(chainman(), notifications(), tip->hash, round, m_interrupt_mining);
                // An ended wait, a stopping node and an interrupt of this object give null,
                // whereas a bad option throws, so the caller can tell being stopped from being
                // refused.
                if (!tip || chainman().m_interrupt || TakeInterrupt()) return nullptr;
            }
            // Leaving the initial download is not enough: headers can still be ahead of the tip,
            // and a template built now would soon be stale.
            if (!CooldownWhileHeadersAhead(chainman(), notifications(), tip->hash, m_interrupt_mining)) return nullptr;
        }
        const BlockAssembler::Options assemble_options{AssemblerOptions(options, *Assert(m_node.args))};
        // The pool goes in as a plain pointer, null on a node without one.
        std::unique_ptr<CBlockTemplate> block_template{BlockAssembler{chainman().ActiveChainstate(), m_node.mempool.get(), assemble_options}.CreateNewBlock()};
        return std::make_unique<BlockTemplateImpl>(assemble_options, std::move(block_template), m_node);
    }

    void interruptWaits() override { WakeWaiters(notifications(), m_interrupt_mining); }

    bool checkBlock(const CBlock& block, const BlockCheckOptions& options, std::string& reason, std::string& debug) override
    {
        std::lock_guard lock{cs_main};
        // cs_main is held throughout, so the tip the block is tested against cannot move. With the
        // two options off, a block can be tested before it is solved or before its merkle root is
        // set.
        const BlockValidationState state{TestBlockValidity(chainman().ActiveChainstate(), block, options.check_pow, options.check_merkle_root)};
        // Both texts are overwritten on success too, so they do not carry over from an earlier
        // call.
        reason = state.GetRejectReason();
        debug = state.GetDebugMessage();
        return state.IsValid();
    }

    NodeContext* context() override { return &m_node; }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    KernelNotifications& notifications() { return *Assert(m_node.notifications); }

    /** Consumes an interrupt that came after the last wait looked: one interrupt ends one wait. */
    bool TakeInterrupt()
    {
        std::lock_guard lock{notifications().m_tip_mutex};
        return std::exchange(m_interrupt_mining, false);
    }

    /** Read and written under the notifications' m_tip_mutex. */
    bool m_interrupt_mining{false};
    NodeContext& m_node;
};

} // namespace
} // namespace node

namespace interfaces {

std::unique_ptr<Mining> MakeMining(node::NodeContext& context, bool wait_loaded)
{
    if (wait_loaded) {
        node::KernelNotifications& notifications{*Assert(context.notifications)};
        const util::SignalInterrupt& shutdown{*Assert(context.shutdown_signal)};
        std::unique_lock lock{notifications.m_tip_mutex};
        // Waiting for readiness alone could leave the caller here for good when the node stops
        // before its chain state is loaded, so the predicate tests shutdown as well.
        notifications.m_tip_changed.wait(lock, [&] { return notifications.m_chainstate_ready || static_cast<bool>(shutdown); });
        // Shutdown wins even when the chain state is ready, so a caller that asked to wait has to
        // handle null.
        if (shutdown) return nullptr;
    }
    return std::make_unique<node::MinerImpl>(context);
}

} // namespace interfaces

// Node: the front end's side of the node, running the start-up steps and reading the components.

namespace node {
namespace {

// Serves a front end through a context pointer that setContext can replace, where the other
// interface objects hold a reference. Questions to the pool, connection manager or ban manager are
// answered with zero, false or an empty value while that component does not exist; questions about
// the chain assert the chain-state manager.
class NodeImpl : public interfaces::Node
{
public:
    explicit NodeImpl(NodeContext& context) : m_context{&context} {}

    void initLoggingFromArgs() override { SetUpLogging(args()); }
    void applyParameterInteraction() override { InitParameterInteraction(args()); }
    bilingual_str getWarnings() override
    {
        bilingual_str joined;
        bool first{true};
        // The separator is HTML, for a front end that shows rich text. It goes between messages
        // only, so two messages give one rule and a single one gives none. Both language versions
        // are joined in step.
        for (const bilingual_str& message : Assert(m_context->warnings)->ListMessages()) {
            if (!first) {
                joined.original += "<hr />";
                joined.translated += "<hr />";
            }
            joined.original += message.original;
            joined.translated += message.translated;
            first = false;
        }
        return joined;
    }
    int getExitStatus() override { return Assert(m_context)->exit_code.load(); }
    uint64_t logCategoryMask() override { return GetLogger().GetCategoryMask(); }
    bool baseInitialize() override
    {
        try {
            // The steps run in order and the first failure ends them: parameters are settled
            // before the kernel checks, the directories are locked once these pass, and the
            // interfaces come last, when the context holds the warnings and the kernel and curve
            // contexts.
            if (!AppInitProcessSetup(args(), m_context->exit_code)) return false;
            if (!AppInitParameterInteraction(args())) return false;
            m_context->warnings = std::make_unique<Warnings>();
            // The old curve context goes first: only one may exist at a time.
            m_context->curve_context.reset();
            m_context->kernel_context = std::make_unique<kernel::Context>();
            m_context->curve_context = std::make_unique<SigningContextGuard>();
            if (!AppInitKernelChecks(*m_context->kernel_context)) return false;
            if (!AppInitDirectoryLocks()) return false;
            return AppInitNodeInterfaces(*m_context);
        } catch (const SettingValueError& e) {
            // A bad setting value can be thrown from within a step; it is reported here, and the
            // report's result becomes the result of this call.
            return ReportSettingValueError(args(), e);
        }
    }
    bool runAppInitMain(interfaces::BlockAndHeaderTipInfo* tip_info) override
    {
        try {
            if (AppInitMain(*Assert(m_context), tip_info)) return true;
        } catch (const SettingValueError& e) {
            ReportSettingValueError(args(), e);
        }
        // Reached both when the step returns false and when a setting error was reported.
        // getExitStatus later gives this code to the front end.
        m_context->exit_code.exchange(1);
        return false;
    }
    void runAppShutdown() override { Shutdown(*Assert(m_context)); }
    void startShutdown() override
    {
        NodeContext& ctx{*Assert(m_context)};
        // A failed request is only logged, and the components are interrupted all the same.
        if (!Assert(ctx.shutdown_request)()) LogError("Failed to send shutdown signal\n");
        InterruptNode(ctx);
    }
    bool shutdownRequested() override { return ShutdownRequested(*Assert(m_context)); }

    bool settingGivenOnCommandLine(const std::string& name) override
    {
        return args().WithSettingsStore([&](const common::SettingsStore& store) {
            const auto it{store.command_line_values.find(name)};
            // An option can be present with an empty list of values; only one with a value counts
            // as given.
            return it != store.command_line_values.end() && !it->second.empty();
        });
    }
    UniValue readSetting(const std::string& name) override { return args().LookupPersistentSetting(name); }
    bool storeSetting(const std::string& name, const UniValue& value) override
    {
        args().WithSettingsStore([&](common::SettingsStore& store) {
            // Null means remove, as in updateRwSettingWith, so no null values are left in the
            // store.
            if (value.IsNull()) {
                store.rw_settings.erase(name);
            } else {
                store.rw_settings[name] = value;
            }
        });
        // Written outside the registry's lock, which the write takes itself.
        return args().StoreSettingsFile();
    }
    void forceSettingValue(const std::string& name, const UniValue& value) override
    {
        // Changes memory only: the settings file is not written here, so the forced value does not
        // last beyond this run by itself.
        args().WithSettingsStore([&](common::SettingsStore& store) {
            if (value.IsNull()) {
                store.forced_values.erase(name);
            } else {
                store.forced_values[name] = value;
            }
        });
    }
    bool clearStoredSettings(std::vector<std::string>* errors) override
    {
        // Without a copy the user's settings would be lost for good: no copy, no clearing.
        if (!args().StoreSettingsFile(errors, /*backup=*/true)) return false;
        // Cleared in memory first, because the write that follows stores what memory holds. From
        // then on only the backup has the user's settings.
        args().WithSettingsStore([](common::SettingsStore& store) { store.rw_settings.clear(); });
        return args().StoreSettingsFile(errors);
    }

    void setPortMapping(bool enable) override { StartMapPort(enable); }
    std::optional<Proxy> readProxySettings(Network net) override { return GetProxy(net); }
    size_t peerCount(ConnectionDirection flags) override
    {
        return m_context->connman ? m_context->connman->GetNodeCount(flags) : 0;
    }
    bool collectPeerStats(NodesStats& stats) override
    {
        stats.clear();
        if (!m_context->connman) return false;
        std::vector<CNodeStats> records;
        m_context->connman->GetNodeStats(records);
        stats.reserve(records.size());
        // Each record starts with its state marked as not filled; that changes below only if there
        // is a peer manager and cs_main was free.
        for (CNodeStats& record : records) stats.emplace_back(std::move(record), false, CNodeStateStats{});
        if (m_context->peerman) {
            // A front end polling its peer list must not stall behind block validation.
            std::unique_lock lock{cs_main, std::try_to_lock};
            // When the lock is taken elsewhere the call still succeeds with the connection figures
            // alone, so the front end has to look at each record's flag before using its state.
            if (lock.owns_lock()) {
                for (auto& [record, filled, state] : stats) filled = m_context->peerman->GetNodeStateStats(record.nodeid, state);
            }
        }
        return true;
    }
    bool bannedList(banmap_t& banmap) override
    {
        if (!m_context->banman) return false;
        m_context->banman->GetBanned(banmap);
        return true;
    }
    bool banSubnet(const CNetAddr& net_addr, int64_t ban_time_offset) override
    {
        if (!m_context->banman) return false;
        // The offset counts from now and not from the epoch: 86400 bans for one day.
        m_context->banman->Ban(net_addr, ban_time_offset, /*since_unix_epoch=*/false);
        return true;
    }
    bool unbanSubnet(const CSubNet& ip) override
    {
        if (!m_context->banman) return false;
        m_context->banman->Unban(ip);
        return true;
    }
    bool disconnectPeerByAddress(const CNetAddr& net_addr) override
    {
        return m_context->connman && m_context->connman->DisconnectNode(net_addr);
    }
    bool disconnectPeerById(NodeId id) override { return m_context->connman && m_context->connman->DisconnectNode(id); }
    std::vector<std::unique_ptr<interfaces::ExternalSigner>> externalSignerList() override
    {
        const std::string command{args().GetOptionStringOr("-signer", "")};
        // With no signer command there is nothing to enumerate, so the list is empty and no error
        // is raised.
        if (command.empty()) return {};
        std::vector<::ExternalSigner> signers;
        ::ExternalSigner::Enumerate(command, signers, ChainTypeName(GetChainParams().chainType));
        std::vector<std::unique_ptr<interfaces::ExternalSigner>> result;
        result.reserve(signers.size());
        // Moves each signer into its wrapper, so the local list can go while the results live on.
        for (::ExternalSigner& signer : signers) result.push_back(std::make_unique<ExternalSignerImpl>(std::move(signer)));
        return result;
    }
    int64_t bytesReceived() override
    {
        return m_context->connman ? static_cast<int64_t>(m_context->connman->GetTotalBytesRecv()) : 0;
    }
    int64_t bytesSent() override { return m_context->connman ? static_cast<int64_t>(m_context->connman->GetTotalBytesSent()) : 0; }
    size_t mempoolTxCount() override { return m_context->mempool ? m_context->mempool->size() : 0; }
    size_t mempoolMemoryUsage() override { return m_context->mempool ? m_context->mempool->DynamicMemoryUsage() : 0; }
    size_t mempoolMemoryLimit() override
    {
        return m_context->mempool ? static_cast<size_t>(m_context->mempool->m_opts.max_size_bytes) : 0;
    }
    bool bestHeaderTip(int& height, int64_t& block_time) override
    {
        std::lock_guard lock{cs_main};
        // Both outputs come from one entry under one lock, so they belong together. Without a best
        // header they are left as they were.
        const CBlockIndex* const best_header{chainman().m_best_header};
        if (!best_header) return false;
        height = best_header->nHeight;
        block_time = int64_t{best_header->nTime};
        return true;
    }
    int chainTipHeight() override
    {
        std::lock_guard lock{cs_main};
        // Negative while the chain is empty; activeHeight of the chain interface turns the same
        // case into an empty optional.
        return chainman().ActiveChain().TipHeight();
    }
    LocalAddressMap localAddressMap() override
    {
        if (!m_context->connman) return {};
        // The addresses come from a static function that needs no object; the test above makes a
        // node without a connection manager report none.
        return CConnman::CopyLocalAddresses();
    }
    uint256 tipBlockHash() override
    {
        {
            std::lock_guard lock{cs_main};
            // The hash is copied under the lock. Without a tip the genesis hash from the chain
            // parameters is given, so the caller has a real block's hash before the chain is
            // loaded.
            if (const CBlockIndex* const tip{chainman().ActiveChain().Tip()}) return tip->GetBlockHash();
        }
        return chainman().GetParams().genesis.GetHash();
    }
    int64_t tipBlockTime() override
    {
        std::lock_guard lock{cs_main};
        // The same fallback as in tipBlockHash, so both describe the genesis block while there is
        // no tip. In two separate calls they can still belong to different tips, as the lock is
        // released in between.
        if (const CBlockIndex* const tip{chainman().ActiveChain().Tip()}) return tip->nTime;
        return chainman().GetParams().genesis.nTime;
    }
    double syncProgress() override
    {
        std::lock_guard lock{cs_main};
        return chainman().GuessVerificationProgress(chainman().ActiveChain().Tip());
    }
    bool inInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }
    bool blocksLoading() override
    {
        return chainman().m_blockman.IsLoadingBlocks();
    }
    void setNetworkEnabled(bool active) override
    {
        if (m_context->connman) m_context->connman->SetNetworkActive(active);
    }
    bool networkEnabled() override { return m_context->connman && m_context->connman->GetNetworkActive(); }
    CFeeRate dustRelayFeeRate() override
    {
        if (!m_context->mempool) return CFeeRate{kernel::DEFAULT_DUST_RELAY_TX_FEE};
        return m_context->mempool->m_opts.dust_relay_feerate;
    }
    UniValue runRpcCommand(const std::string& command, const UniValue& params, const std::string& uri) override
    {
        JSONRPCRequest request;
        // Goes straight to the RPC table and not through the HTTP entry point that RpcImpl uses.
        // Nothing is caught here, so an error thrown during dispatch reaches the caller.
        request.context = m_context;
        request.params = params;
        request.method = command;
        request.uri = uri;
        return g_rpc_table.dispatch(request);
    }
    std::vector<std::string> rpcCommandNames() override { return g_rpc_table.commandNames(); }
    std::optional<Coin> unspentCoin(const COutPoint& output) override
    {
        std::lock_guard lock{cs_main};
        // Reads the chain's coin cache and not the pool, so an output spent only by a pool
        // transaction is still returned. The test below keeps a spent entry from counting as a
        // coin.
        std::optional<Coin> coin{chainman().ActiveChainstate().CoinsTip().GetCoin(output)};
        if (coin && coin->IsSpent()) return std::nullopt;
        return coin;
    }
    TransactionError submitTransaction(CTransactionRef tx, CAmount max_tx_fee, std::string& err_string) override
    {
        // Passes the error code on as it is, where the chain interface reduces it to true or
        // false.
        return BroadcastTransaction(*Assert(m_context), std::move(tx), err_string, max_tx_fee, TxBroadcast::MEMPOOL_AND_RELAY,
                                    /*wait_callback=*/false);
    }
    // The context only points at the loader and does not own it. A node without a wallet loader
    // must not be asked, as the assertion would stop it.
    interfaces::WalletLoader& walletLoader() override { return *Assert(m_context->wallet_loader); }

    // The registrations from here on follow one pattern: the callback is connected to the
    // process-wide signals, not to this context, and the connection is wrapped in a handler for
    // the caller. A callback runs on the thread that raises the signal, which need not be the
    // front end's own.
    std::unique_ptr<Handler> onInitMessage(InitMessageFn fn) override
    {
        return interfaces::MakeConnectionHandler(g_node_ui_interface.ConnectInitMessage(fn));
    }
    std::unique_ptr<Handler> onMessageBox(MessageBoxFn fn) override
    {
        return interfaces::MakeConnectionHandler(g_node_ui_interface.ConnectThreadSafeMessageBox(fn));
    }
    std::unique_ptr<Handler> onQuestion(QuestionFn fn) override
    {
        return interfaces::MakeConnectionHandler(g_node_ui_interface.ConnectThreadSafeQuestion(fn));
    }
    std::unique_ptr<Handler> onProgress(ShowProgressFn fn) override
    {
        return interfaces::MakeConnectionHandler(g_node_ui_interface.ConnectShowProgress(fn));
    }
    std::unique_ptr<Handler> onInitWallet(InitWalletFn fn) override
    {
        return interfaces::MakeConnectionHandler(g_node_ui_interface.ConnectInitWallet(fn));
    }
    std::unique_ptr<Handler> onConnectionCountChanged(NotifyConnectionCountChangedFn fn) override
    {
        return interfaces::MakeConnectionHandler(g_node_ui_interface.ConnectNotifyConnectionCountChanged(fn));
    }
    std::unique_ptr<Handler> onNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) override
    {
        return interfaces::MakeConnectionHandler(g_node_ui_interface.ConnectNotifyNetworkActiveChanged(fn));
    }
    std::unique_ptr<Handler> onAlertsChanged(NotifyAlertsChangedFn fn) override
    {
        return interfaces::MakeConnectionHandler(g_node_ui_interface.ConnectNotifyAlertsChanged(fn));
    }
    std::unique_ptr<Handler> onBanListChanged(NotifyBanListChangedFn fn) override
    {
        return interfaces::MakeConnectionHandler(g_node_ui_interface.ConnectNotifyBanListChanged(fn));
    }
    std::unique_ptr<Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) override
    {
        return interfaces::MakeConnectionHandler(g_node_ui_interface.ConnectNotifyBlockTip(
            [fn](SynchronizationState state, const CBlockIndex& block, double verification_progress) {
                // Height, time and hash are copied into a small value, so the front end does not
                // handle index entries. The lambda keeps its own copy of fn, since the parameter
                // ends with the registration call.
                fn(state, interfaces::BlockTip{block.nHeight, int64_t{block.nTime}, block.GetBlockHash()}, verification_progress);
            }));
    }
    std::unique_ptr<Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) override
    {
        return interfaces::MakeConnectionHandler(g_node_ui_interface.ConnectNotifyHeaderTip(
            [fn](SynchronizationState state, int64_t height, int64_t timestamp, bool presync) {
                // The signal carries no hash, so the tip goes out with a null one that a receiver
                // must not look up. The height is narrowed from 64 bits to int, which holds values
                // up to 2147483647.
                fn(state, interfaces::BlockTip{static_cast<int>(height), timestamp, uint256{}}, presync);
            }));
    }

    NodeContext* context() override { return m_context; }
    // Later calls use the new context, but handlers already registered are not affected, as they
    // are connected to the process-wide signals.
    void setContext(NodeContext* context) override { m_context = context; }

    std::string userAgent() override
    {
        // The peer manager announces the text start-up built from the same, already checked, options.
        if (!m_context->peerman) return {};
        return FormatUserAgent(CLIENT_NAME, CLIENT_VERSION, args().GetOptionList("-uacomment"));
    }

private:
    // Two assertions, because the context pointer can be set to null through setContext and the
    // context's own arguments pointer starts as null.
    ArgsManager& args() { return *Assert(Assert(m_context)->args); }
    ChainstateManager& chainman() { return *Assert(m_context->chainman); }

    NodeContext* m_context;
};

} // namespace
} // namespace node

namespace interfaces {

// The context has to outlive the object, or be replaced through setContext before it goes.
std::unique_ptr<Node> MakeNode(node::NodeContext& context) { return std::make_unique<node::NodeImpl>(context); }

} // namespace interfaces
