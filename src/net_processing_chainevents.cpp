// What validation tells the peer manager and what follows from it: new tips queue block
// announcements, connected blocks move the stall timeout and the transaction-download state, checked
// blocks punish or promote their sender, and a new block whose proof of work checks out goes to the
// high-bandwidth peers as a compact block before it is fully validated.
#include <net_processing_impl.h>

#include <consensus/validation.h>
#include <deploymentstatus.h>
#include <logging.h>
#include <protocol.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>

#include <future>
#include <map>
#include <utility>
#include <vector>

namespace {
/** From this common version on, a peer takes an unvalidated compact block without punishing us for it. */
constexpr int INVALID_CB_NO_BAN_VERSION{70'015};
/** At most this many peers announce new blocks to us by compact block right away. */
constexpr size_t MAX_HB_COMPACT_PEERS{3};
} // namespace

void PeerManagerImpl::UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload)
{
    SetBestBlock(pindexNew->nHeight, std::chrono::seconds{pindexNew->nTime});
    if (fInitialDownload) return;

    // Predecessor links never change once set, so the walk needs no cs_main.
    std::vector<uint256> hashes;
    for (const CBlockIndex* walk{pindexNew}; walk != nullptr && walk != pindexFork && hashes.size() < MAX_HEADERS_ANNOUNCED; walk = walk->pprev) {
        hashes.push_back(walk->GetBlockHash());
    }
    {
        const std::lock_guard lock{m_peer_mutex};
        for (const auto& [id, peer] : m_peers) {
            const std::lock_guard announce_lock{peer->m_announce_mutex};
            peer->m_blocks_to_announce.insert(peer->m_blocks_to_announce.end(), hashes.rbegin(), hashes.rend());
        }
    }
    m_connman.NudgeMessageHandler();
}

void PeerManagerImpl::BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block, const CBlockIndex*)
{
    // A background chain state's progress counts too: the stale-tip check asks whether we are syncing at all.
    m_last_tip_update = std::chrono::seconds{GetTimeSeconds()};
    DecayBlockStallTimeout();
    if (role.historical || m_chainman.IsInitialBlockDownload()) return;
    const std::lock_guard lock{m_tx_download_mutex};
    m_txdownload.BlockConnected(block);
}

void PeerManagerImpl::BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex*)
{
    const std::lock_guard lock{m_tx_download_mutex};
    m_txdownload.BlockDisconnected();
}

void PeerManagerImpl::ActiveTipChange(const CBlockIndex&, bool is_ibd)
{
    // Rejections judged against the old tip may pass against the new one.
    if (is_ibd) return;
    const std::lock_guard lock{m_tx_download_mutex};
    m_txdownload.ActiveTipChange();
}

void PeerManagerImpl::BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state)
{
    const std::lock_guard lock{cs_main};
    const uint256 hash{block->GetHash()};
    const auto source{m_block_sources.find(hash)};
    if (state.IsInvalid()) {
        if (source != m_block_sources.end() && State(source->second.first) != nullptr) {
            MaybePunishNodeForBlock(source->second.first, state, /*via_compact_block=*/!source->second.second);
        }
    } else if (state.IsValid() && !m_chainman.IsInitialBlockDownload() && mapBlocksInFlight.count(hash) == mapBlocksInFlight.size()) {
        // A peer that delivered the one block we waited for is fast enough to send the next ones unasked.
        if (source != m_block_sources.end()) MaybeSetPeerAsAnnouncingHeaderAndIDs(source->second.first);
    }
    if (source != m_block_sources.end()) m_block_sources.erase(source);
}

void PeerManagerImpl::MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId nodeid)
{
    AssertLockHeld(cs_main);
    // Compact blocks are rebuilt from our pool; a node that takes no transactions has none to offer.
    if (m_opts.ignore_incoming_txs) return;
    const CNodeState* state{State(nodeid)};
    const PeerRef peer{GetPeerRef(nodeid)};
    if (state == nullptr || !state->m_provides_cmpct) return;

    int outbound_hb_peers{0};
    for (auto it{m_hb_compact_peers.begin()}; it != m_hb_compact_peers.end(); ++it) {
        if (*it == nodeid) {
            m_hb_compact_peers.splice(m_hb_compact_peers.end(), m_hb_compact_peers, it);
            return;
        }
        if (const PeerRef listed{GetPeerRef(*it)}; listed && !listed->m_inbound) ++outbound_hb_peers;
    }
    if (peer && peer->m_inbound && m_hb_compact_peers.size() >= MAX_HB_COMPACT_PEERS && outbound_hb_peers == 1) {
        // The one outbound high-bandwidth peer is the one we chose; an inbound newcomer must not push it out.
        const PeerRef front{GetPeerRef(m_hb_compact_peers.front())};
        if (front && !front->m_inbound) m_hb_compact_peers.splice(m_hb_compact_peers.begin(), m_hb_compact_peers, std::next(m_hb_compact_peers.begin()));
    }

    m_connman.ForNode(nodeid, [this](CNode* pnode) {
        AssertLockHeld(cs_main);
        if (m_hb_compact_peers.size() >= MAX_HB_COMPACT_PEERS) {
            m_connman.ForNode(m_hb_compact_peers.front(), [this](CNode* displaced) {
                MakeAndPushMessage(*displaced, NetMsgType::SENDCMPCT, /*high_bandwidth=*/false, CMPCTBLOCKS_VERSION);
                displaced->m_compact_hb_to = false;
                return true;
            });
            m_hb_compact_peers.pop_front();
        }
        MakeAndPushMessage(*pnode, NetMsgType::SENDCMPCT, /*high_bandwidth=*/true, CMPCTBLOCKS_VERSION);
        pnode->m_compact_hb_to = true;
        m_hb_compact_peers.push_back(pnode->GetId());
        return true;
    });
}

void PeerManagerImpl::NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& pblock)
{
    // Built before any lock: the short ids hash every transaction, and the map takes a search per id.
    auto compact_block{std::make_shared<const CBlockHeaderAndShortTxIDs>(*pblock, FastRandomContext{}.Next64())};
    auto block_txs{std::make_unique<std::map<uint256, CTransactionRef>>()};
    for (const CTransactionRef& tx : pblock->vtx) {
        block_txs->emplace(tx->GetHash().ToUint256(), tx);
        if (tx->HasWitness()) block_txs->emplace(tx->GetWitnessHash().ToUint256(), tx);
    }
    // The previous block's records, freed once the locks are released.
    std::shared_ptr<const CBlock> previous_block;
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> previous_compact_block;
    std::unique_ptr<const std::map<uint256, CTransactionRef>> previous_txs;

    const std::lock_guard lock{cs_main};
    if (pindex->nHeight <= m_highest_fast_announce) return;
    m_highest_fast_announce = pindex->nHeight;
    if (!DeploymentActiveAfter(pindex->pprev, m_chainparams.consensus, Consensus::DEPLOYMENT_SEGWIT)) return;

    const uint256 hash{pblock->GetHash()};
    // Serialised at the first recipient and only once; a failure to build is rethrown at every use.
    std::shared_future<CSerializedNetMsg> message{std::async(std::launch::deferred, [&compact_block] {
        CSerializedNetMsg msg;
        msg.m_type = NetMsgType::CMPCTBLOCK;
        ByteVectorWriter{msg.data, 0, *compact_block};
        return msg;
    })};
    {
        const std::lock_guard recent_lock{m_recent_block_mutex};
        m_recent_block_hash = hash;
        previous_block = std::exchange(m_recent_block, pblock);
        previous_compact_block = std::exchange(m_recent_compact_block, compact_block);
        previous_txs = std::exchange(m_recent_block_txs, std::move(block_txs));
    }

    m_connman.ForEachNode([&](CNode* pnode) {
        AssertLockHeld(cs_main);
        if (pnode->m_common_version < INVALID_CB_NO_BAN_VERSION || pnode->m_disconnect_requested) return;
        CNodeState* state{State(pnode->GetId())};
        if (state == nullptr) return;
        RefreshBestKnownBlock(pnode->GetId());
        if (state->m_wants_hb_compact_blocks && !PeerKnowsHeader(state, pindex) && PeerKnowsHeader(state, pindex->pprev)) {
            LogDebug(KXLog::NET, "%s sending header-and-ids %s to peer=%d\n", "PeerManager::NewPoWValidBlock", hash.ToString(), pnode->GetId());
            CSerializedNetMsg copy{message.get()};
            m_connman.PushMessage(pnode, std::move(copy));
            state->m_best_header_sent = pindex;
        }
    });
}
