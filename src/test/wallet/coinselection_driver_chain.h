// A chain interface for the selection-driver and rescan tests that passes every call to the node's
// real one, except that it counts the pool queries of grouping, can withhold the combined bump fee
// (which the real pool always computes) and can run a hook on each shutdown query (where a scan can
// be held), on the query of the first block after a time (where an attach's catch-up is about to start), on a build's first and last queries (where the pool can change under it) and on each
// submission and coins look-up (where the pool can change between the wallet's looks and the
// node's). Set up on the test thread before the wallet uses it; the hooks run on the caller's thread.
#ifndef ZELTAR_TEST_WALLET_COINSELECTION_DRIVER_CHAIN_H
#define ZELTAR_TEST_WALLET_COINSELECTION_DRIVER_CHAIN_H

#include <interfaces/chain.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet {

class ForwardingChain final : public interfaces::Chain
{
public:
    explicit ForwardingChain(interfaces::Chain& real) : m_real{real} {}

    bool withhold_combined_bump_fee{false};
    /** Left out of the per-outpoint bump fees, as for a cluster too big to simulate. */
    std::set<COutPoint> withheld_bump_fees;
    size_t ancestry_calls{0};
    size_t limit_calls{0};
    size_t combined_bump_fee_calls{0};
    /** Runs before each shutdown query is passed on. */
    std::function<void()> on_shutdown_query;
    /** Run before the dust rate and the pool-limits queries are passed on: a build's first and
     *  last questions to the node. */
    std::function<void()> on_dust_rate_query;
    std::function<void()> on_limits_check;
    /** Run before each submission or coins look-up is passed on. */
    std::function<void()> on_submit;
    std::function<void()> on_coins_lookup;
    /** Run before the query of the first block after a time is passed on: where an attach has
     *  read the tip and not yet its catch-up's first block. */
    std::function<void()> on_first_block_at_time;

    std::optional<int> activeHeight() override { return m_real.activeHeight(); }
    uint256 getBlockHash(int height) override { return m_real.getBlockHash(height); }
    bool blockDataAtHeight(int height) override { return m_real.blockDataAtHeight(height); }
    std::optional<int> locatorForkHeight(const CBlockLocator& locator) override { return m_real.locatorForkHeight(locator); }
    bool blockFilterIndexExists(BlockFilterType filter_type) override { return m_real.blockFilterIndexExists(filter_type); }
    std::optional<bool> blockFilterMatches(BlockFilterType filter_type, const uint256& block_hash,
                                           const interfaces::BlockFilterElements& filter_set) override
    {
        return m_real.blockFilterMatches(filter_type, block_hash, filter_set);
    }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override { return m_real.findBlock(hash, block); }
    bool findActiveTip(const interfaces::FoundBlock& tip) override { return m_real.findActiveTip(tip); }
    bool firstBlockAtTimeAndHeight(int64_t min_time, int min_height, const interfaces::FoundBlock& block) override
    {
        if (on_first_block_at_time) on_first_block_at_time();
        return m_real.firstBlockAtTimeAndHeight(min_time, min_height, block);
    }
    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const interfaces::FoundBlock& ancestor_out) override
    {
        return m_real.findAncestorByHeight(block_hash, ancestor_height, ancestor_out);
    }
    bool ancestorByHash(const uint256& block_hash, const uint256& ancestor_hash, const interfaces::FoundBlock& ancestor_out) override
    {
        return m_real.ancestorByHash(block_hash, ancestor_hash, ancestor_out);
    }
    bool commonAncestor(const uint256& block_hash1, const uint256& block_hash2, const interfaces::FoundBlock& ancestor_out,
                        const interfaces::FoundBlock& block1_out, const interfaces::FoundBlock& block2_out) override
    {
        return m_real.commonAncestor(block_hash1, block_hash2, ancestor_out, block1_out, block2_out);
    }
    void lookupCoins(std::map<COutPoint, Coin>& coins) override
    {
        if (on_coins_lookup) on_coins_lookup();
        m_real.lookupCoins(coins);
    }
    double progressOfBlock(const uint256& block_hash) override { return m_real.progressOfBlock(block_hash); }
    bool blocksAvailable(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        return m_real.blocksAvailable(block_hash, min_height, max_height);
    }
    RBFTransactionState replaceabilitySignal(const CTransaction& tx) override { return m_real.replaceabilitySignal(tx); }
    bool inMempool(const Txid& txid) override { return m_real.inMempool(txid); }
    bool hasMempoolDescendants(const Txid& txid) override { return m_real.hasMempoolDescendants(txid); }
    bool submitTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, node::TxBroadcast method, std::string& err_string,
                           const std::set<Txid>& unpaid_parents) override
    {
        if (on_submit) on_submit();
        return m_real.submitTransaction(tx, max_tx_fee, method, err_string, unpaid_parents);
    }
    void mempoolAncestry(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t* ancestor_size, CAmount* ancestor_fees) override
    {
        ++ancestry_calls;
        m_real.mempoolAncestry(txid, ancestors, cluster_count, ancestor_size, ancestor_fees);
    }
    std::map<COutPoint, CAmount> perOutpointBumpFees(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override
    {
        std::map<COutPoint, CAmount> bump_fees{m_real.perOutpointBumpFees(outpoints, target_feerate)};
        for (const COutPoint& outpoint : withheld_bump_fees) bump_fees.erase(outpoint);
        return bump_fees;
    }
    std::optional<CAmount> combinedBumpFee(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override
    {
        ++combined_bump_fee_calls;
        if (withhold_combined_bump_fee) return std::nullopt;
        return m_real.combinedBumpFee(outpoints, target_feerate);
    }
    void mempoolAncestryLimits(unsigned int& ancestor_limit, unsigned int& descendant_limit) override
    {
        ++limit_calls;
        m_real.mempoolAncestryLimits(ancestor_limit, descendant_limit);
    }
    util::Result<void> checkMempoolLimits(const CTransactionRef& tx) override
    {
        if (on_limits_check) on_limits_check();
        return m_real.checkMempoolLimits(tx);
    }
    CFeeRate smartFeeEstimate(int num_blocks, bool conservative, FeeCalculation* calc) override
    {
        return m_real.smartFeeEstimate(num_blocks, conservative, calc);
    }
    unsigned int maxEstimateTarget() override { return m_real.maxEstimateTarget(); }
    CFeeRate mempoolMinimumFee() override { return m_real.mempoolMinimumFee(); }
    CFeeRate minRelayFeeRate() override { return m_real.minRelayFeeRate(); }
    CFeeRate incrementalRelayFeeRate() override { return m_real.incrementalRelayFeeRate(); }
    CFeeRate dustRelayFeeRate() override
    {
        if (on_dust_rate_query) on_dust_rate_query();
        return m_real.dustRelayFeeRate();
    }
    bool anyBlocksPruned() override { return m_real.anyBlocksPruned(); }
    std::optional<int> pruneHeight() override { return m_real.pruneHeight(); }
    bool readyToBroadcast() override { return m_real.readyToBroadcast(); }
    bool inInitialBlockDownload() override { return m_real.inInitialBlockDownload(); }
    bool shutdownRequested() override
    {
        if (on_shutdown_query) on_shutdown_query();
        return m_real.shutdownRequested();
    }
    void initMessage(const std::string& message) override { m_real.initMessage(message); }
    void initWarning(const bilingual_str& message) override { m_real.initWarning(message); }
    void initError(const bilingual_str& message) override { m_real.initError(message); }
    void showProgress(const std::string& title, int progress, bool resume_possible) override
    {
        m_real.showProgress(title, progress, resume_possible);
    }
    std::unique_ptr<interfaces::Handler> subscribeNotifications(std::shared_ptr<Notifications> notifications) override
    {
        return m_real.subscribeNotifications(std::move(notifications));
    }
    void waitForNotificationsIfTipChanged(const uint256& old_tip) override { m_real.waitForNotificationsIfTipChanged(old_tip); }
    void waitForPendingNotifications() override { m_real.waitForPendingNotifications(); }
    std::unique_ptr<interfaces::Handler> registerRpc(const CRPCCommand& command) override { return m_real.registerRpc(command); }
    bool deprecatedRpcEnabled(const std::string& method) override { return m_real.deprecatedRpcEnabled(method); }
    UniValue readSetting(const std::string& name) override { return m_real.readSetting(name); }
    std::vector<UniValue> readSettingsList(const std::string& name) override { return m_real.readSettingsList(name); }
    UniValue readRwSetting(const std::string& name) override { return m_real.readRwSetting(name); }
    bool updateRwSettingWith(const std::string& name, const interfaces::SettingsUpdate& update_function) override
    {
        return m_real.updateRwSettingWith(name, update_function);
    }
    bool overwriteRwSetting(const std::string& name, UniValue value, interfaces::SettingsAction action) override
    {
        return m_real.overwriteRwSetting(name, std::move(value), action);
    }
    bool removeRwSetting(const std::string& name, interfaces::SettingsAction action) override { return m_real.removeRwSetting(name, action); }
    void replayMempoolTransactions(Notifications& notifications) override { m_real.replayMempoolTransactions(notifications); }
    bool firstUsableChainstateFlag() override { return m_real.firstUsableChainstateFlag(); }
    std::optional<Txid> mempoolSpender(const COutPoint& outpoint) override { return m_real.mempoolSpender(outpoint); }
    node::NodeContext* context() override { return m_real.context(); }

private:
    interfaces::Chain& m_real;
};

} // namespace wallet

#endif // ZELTAR_TEST_WALLET_COINSELECTION_DRIVER_CHAIN_H
