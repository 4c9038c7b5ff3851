// A node context whose components are owned elsewhere (test chains, pools, signals): lent in by
// reference and handed back before the context is destroyed, so the owners outlive it. Also a
// peer manager that records what the broadcast and block fetches ask of it. Test-only; the recorder
// is thread-safe.
#ifndef ZELTAR_TEST_UTIL_LENT_NODE_CONTEXT_H
#define ZELTAR_TEST_UTIL_LENT_NODE_CONTEXT_H

#include <net_processing.h>
#include <node/context.h>
#include <policy/fees/block_policy_estimator.h>
#include <txmempool.h>
#include <validation.h>
#include <validationinterface.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

class LentNodeContext
{
public:
    node::NodeContext node;

    LentNodeContext() = default;
    ~LentNodeContext()
    {
        // The chain interface may point into the lent components: it goes first.
        node.chain_interface.reset();
        (void)node.chainman.release();
        (void)node.mempool.release();
        (void)node.fee_estimator.release();
        (void)node.validation_signals.release();
        (void)node.peerman.release();
    }
    LentNodeContext(const LentNodeContext&) = delete;
    LentNodeContext& operator=(const LentNodeContext&) = delete;

    LentNodeContext& Chainman(ChainstateManager& chainman) { return Lend(node.chainman, chainman); }
    LentNodeContext& Mempool(CTxMemPool& mempool) { return Lend(node.mempool, mempool); }
    LentNodeContext& FeeEstimator(CBlockPolicyEstimator& estimator) { return Lend(node.fee_estimator, estimator); }
    LentNodeContext& Signals(ValidationSignals& signals) { return Lend(node.validation_signals, signals); }
    /** Null takes the lent peer manager back: the node then has none. */
    LentNodeContext& Peerman(PeerManager* peerman)
    {
        (void)node.peerman.release();
        node.peerman.reset(peerman);
        return *this;
    }

private:
    template <typename T>
    LentNodeContext& Lend(std::unique_ptr<T>& member, T& object)
    {
        (void)member.release();
        member.reset(&object);
        return *this;
    }
};

/** Records every relay, private broadcast and block fetch, from any thread; fetches fail with the text given to RefuseFetches. */
class RecordingPeerManager : public PeerManager
{
public:
    void RelayTransaction(const Txid& txid, const Wtxid& wtxid) override
    {
        std::lock_guard lock{m_mutex};
        m_relayed.emplace_back(txid, wtxid);
    }
    void InitiateTxBroadcastPrivate(const CTransactionRef& tx) override
    {
        std::lock_guard lock{m_mutex};
        m_private.push_back(tx);
    }
    util::Expected<void, std::string> FetchBlock(NodeId peer_id, const CBlockIndex& block_index) override
    {
        std::lock_guard lock{m_mutex};
        m_fetched.emplace_back(peer_id, &block_index);
        if (!m_fetch_refusal.empty()) return util::Unexpected{m_fetch_refusal};
        return {};
    }
    // The rest of the interface: the tests that use the recorder never reach it.
    void StartScheduledTasks(CScheduler&) override {}
    bool GetNodeStateStats(NodeId, CNodeStateStats&) const override { return false; }
    std::vector<node::OrphanListEntry> GetOrphanTransactions() override { return {}; }
    PeerManagerInfo GetInfo() const override { return {}; }
    std::vector<PrivateBroadcast::TxBroadcastInfo> GetPrivateBroadcastInfo() const override { return {}; }
    std::vector<CTransactionRef> AbortPrivateBroadcast(const uint256&) override { return {}; }
    void SendPings() override {}
    void SetBestBlock(int, std::chrono::seconds) override {}
    void UnitTestMisbehaving(NodeId) override {}
    void CheckForStaleTipAndEvictPeers() override {}
    void UpdateLastBlockAnnounceTime(NodeId, int64_t) override {}
    ServiceFlags GetDesirableServiceFlags(ServiceFlags) const override { return NODE_NONE; }
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return false; }
    bool SendMessages(CNode*) override { return true; }

    void RefuseFetches(std::string refusal)
    {
        std::lock_guard lock{m_mutex};
        m_fetch_refusal = std::move(refusal);
    }
    std::vector<std::pair<NodeId, const CBlockIndex*>> Fetched() const
    {
        std::lock_guard lock{m_mutex};
        return m_fetched;
    }
    std::vector<std::pair<Txid, Wtxid>> Relayed() const
    {
        std::lock_guard lock{m_mutex};
        return m_relayed;
    }
    std::vector<CTransactionRef> Private() const
    {
        std::lock_guard lock{m_mutex};
        return m_private;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<Txid, Wtxid>> m_relayed;
    std::vector<CTransactionRef> m_private;
    std::vector<std::pair<NodeId, const CBlockIndex*>> m_fetched;
    std::string m_fetch_refusal;
};

#endif // ZELTAR_TEST_UTIL_LENT_NODE_CONTEXT_H
