#include <interfaces/mining.h>

#include <chain.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/types.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Mining: the block producers' side of the node.

namespace node {

class BlockTemplateImpl : public interfaces::BlockTemplate
{
public:
    BlockTemplateImpl(BlockAssembler::Options assemble_options, std::unique_ptr<CBlockTemplate> block_template, NodeContext& node)
        : m_assemble_options{std::move(assemble_options)}, m_block_template{std::move(block_template)}, m_node{node}
    {
        Assert(m_block_template);
    }

    CBlockHeader blockHeader() override
    {
        std::lock_guard lock{m_block_mutex};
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
        return BlockMerklePath(m_block_template->block, 0);
    }

    bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) override
    {
        std::shared_ptr<const CBlock> block;
        {
            std::lock_guard lock{m_block_mutex};
            SetCoinbaseAndHeader(m_block_template->block, std::move(coinbase), version, timestamp, nonce);
            block = std::make_shared<const CBlock>(m_block_template->block);
        }
        return chainman().ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, /*new_block=*/nullptr);
    }

    std::unique_ptr<interfaces::BlockTemplate> waitNext(TemplateWaitOptions options) override
    {
        // Without m_block_mutex: the wait reads only the previous-block hash and the fees, which
        // submitSolution never writes.
        std::unique_ptr<CBlockTemplate> next{WaitForBetterTemplate(chainman(), notifications(), m_node.mempool.get(), *m_block_template, options,
                                                                   m_assemble_options, m_interrupt_wait)};
        if (!next) return nullptr;
        return std::make_unique<BlockTemplateImpl>(m_assemble_options, std::move(next), m_node);
    }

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
        if (options.block_reserved_weight && *options.block_reserved_weight < MINIMUM_BLOCK_RESERVED_WEIGHT) {
            throw std::runtime_error(tinyformat::FormatToString("block_reserved_weight (%zu) must be at least %u weight units", *options.block_reserved_weight,
                                               MINIMUM_BLOCK_RESERVED_WEIGHT));
        }
        MillisecondsDouble until_first_tip{MillisecondsDouble::max()};
        std::optional<interfaces::BlockRef> tip{WaitForTipChange(chainman(), notifications(), uint256{}, until_first_tip, m_interrupt_mining)};
        if (!tip) return nullptr;
        if (cooldown) {
            // A template on a stale tip wastes work: wait until the node has caught up.
            while (chainman().IsInitialBlockDownload()) {
                MillisecondsDouble round{1000};
                tip = WaitForTipChange(chainman(), notifications(), tip->hash, round, m_interrupt_mining);
                if (!tip || chainman().m_interrupt || TakeInterrupt()) return nullptr;
            }
            if (!CooldownWhileHeadersAhead(chainman(), notifications(), tip->hash, m_interrupt_mining)) return nullptr;
        }
        const BlockAssembler::Options assemble_options{AssemblerOptions(options, *Assert(m_node.args))};
        std::unique_ptr<CBlockTemplate> block_template{BlockAssembler{chainman().ActiveChainstate(), m_node.mempool.get(), assemble_options}.CreateNewBlock()};
        return std::make_unique<BlockTemplateImpl>(assemble_options, std::move(block_template), m_node);
    }

    void interruptWaits() override { WakeWaiters(notifications(), m_interrupt_mining); }

    bool checkBlock(const CBlock& block, const BlockCheckOptions& options, std::string& reason, std::string& debug) override
    {
        std::lock_guard lock{cs_main};
        const BlockValidationState state{TestBlockValidity(chainman().ActiveChainstate(), block, options.check_pow, options.check_merkle_root)};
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

} // namespace node

namespace interfaces {

std::unique_ptr<Mining> MakeMining(node::NodeContext& context, bool wait_loaded)
{
    if (wait_loaded) {
        node::KernelNotifications& notifications{*Assert(context.notifications)};
        const util::SignalInterrupt& shutdown{*Assert(context.shutdown_signal)};
        std::unique_lock lock{notifications.m_tip_mutex};
        notifications.m_tip_changed.wait(lock, [&] { return notifications.m_chainstate_ready || static_cast<bool>(shutdown); });
        if (shutdown) return nullptr;
    }
    return std::make_unique<node::MinerImpl>(context);
}

} // namespace interfaces
