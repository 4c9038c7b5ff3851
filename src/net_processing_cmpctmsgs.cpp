// A compact block a peer sends us: whether its header is worth taking, whether to rebuild it, from
// whom to ask the missing transactions and when to fetch the whole block instead. Message-handler
// thread; cs_main is taken three times and released before headers or blocks reach validation.
#include <net_processing_impl.h>

#include <blockencodings.h>
#include <chain.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <deploymentstatus.h>
#include <logging.h>
#include <primitives/block.h>
#include <protocol.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>

#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace {
/** Peers that may rebuild one block at a time; a fourth only tries the pool. */
constexpr size_t MAX_CMPCTBLOCKS_INFLIGHT_PER_BLOCK{3};
/** Blocks further ahead of our chain cannot be rebuilt: their parents' transactions are not in the pool. */
constexpr int MAX_CMPCTBLOCK_DEPTH{2};

bool ValidTransactions(const CBlockIndex& block)
{
    if (block.nStatus & (BLOCK_FAILED_VALID | BLOCK_FAILED_CHILD)) return false;
    return (block.nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TRANSACTIONS;
}
} // namespace

void PeerManagerImpl::HandleCmpctBlock(CNode& node, Peer& peer, const ReceivedMessage& msg)
{
    const NodeId id{node.GetId()};
    if (m_chainman.m_blockman.IsLoadingBlocks()) {
        LogDebug(KXLog::NET, "Unexpected cmpctblock message received from peer %d\n", id);
        return;
    }
    CBlockHeaderAndShortTxIDs cmpctblock;
    msg.m_payload >> cmpctblock;
    const uint256 hash{cmpctblock.header.GetHash()};

    bool received_new_header{false};
    const CBlockIndex* prev{nullptr};
    {
        const std::lock_guard lock{cs_main};
        prev = m_chainman.m_blockman.LookupBlockIndex(cmpctblock.header.hashPrevBlock);
        if (prev == nullptr) {
            // During initial download the headers sync brings the chain; asking here would only race it.
            if (!m_chainman.IsInitialBlockDownload()) RequestHeadersIfIdle(node, BuildLocator(m_chainman.m_best_header), peer);
            return;
        }
        if (prev->nChainWork + GetBlockProof(cmpctblock.header.nBits) < HeadersWorkThreshold()) {
            LogDebug(KXLog::NET, "Ignoring low-work compact block from peer %d\n", id);
            return;
        }
        received_new_header = m_chainman.m_blockman.LookupBlockIndex(hash) == nullptr;
    }

    const CBlockIndex* pindex{nullptr};
    BlockValidationState state;
    if (!m_chainman.ProcessNewBlockHeaders(std::span{&cmpctblock.header, 1}, /*min_pow_checked=*/true, state, &pindex)) {
        if (state.IsInvalid()) {
            const std::lock_guard lock{cs_main};
            MaybePunishNodeForBlock(id, state, /*via_compact_block=*/true, "invalid header via cmpctblock");
            return;
        }
        // Refused without a verdict (validation could not judge it now): nothing to act on, and the
        // peer is not at fault.
        if (pindex == nullptr) return;
    }
    Assert(pindex);
    if (received_new_header) LogBlockHeader(*pindex, node, /*via_compact_block=*/true);

    bool complete_from_partial{false};
    bool as_header_announcement{false};
    bool reconstructed{false};
    auto block{std::make_shared<CBlock>()};
    {
        const std::lock_guard lock{cs_main};
        UpdateBlockAvailability(id, hash);
        CNodeState* node_state{State(id)};
        Assert(node_state != nullptr);
        const CChain& active_chain{m_chainman.ActiveChain()};
        const CBlockIndex* tip{active_chain.Tip()};
        if (received_new_header && pindex->nChainWork > tip->nChainWork) node_state->m_last_block_announcement = GetTimeSeconds();
        if (pindex->nStatus & BLOCK_HAVE_DATA) return;

        auto [first, end]{mapBlocksInFlight.equal_range(hash)};
        const size_t already_in_flight{static_cast<size_t>(std::distance(first, end))};
        const bool first_in_flight{already_in_flight == 0 || first->second.first == id};
        bool requested_from_this_peer{false};
        for (auto it{first}; it != end; ++it) {
            if (it->second.first == id) {
                requested_from_this_peer = true;
                break;
            }
        }
        const CInv full_block{MSG_BLOCK | (CanServeWitnesses(peer) ? INV_WITNESS_FLAG : 0), hash};

        // Not worth rebuilding, or once stored and pruned: only our own request is still owed an answer.
        if (pindex->nChainWork <= tip->nChainWork || pindex->nTx != 0) {
            if (requested_from_this_peer) PushInventoryMessage(node, NetMsgType::GETDATA, {full_block});
            return;
        }
        if (already_in_flight == 0 && !DirectFetchAllowed()) return;

        if (pindex->nHeight > active_chain.TipHeight() + MAX_CMPCTBLOCK_DEPTH) {
            if (requested_from_this_peer) {
                PushInventoryMessage(node, NetMsgType::GETDATA, {full_block});
                return;
            }
            as_header_announcement = true;
        } else if ((already_in_flight < MAX_CMPCTBLOCKS_INFLIGHT_PER_BLOCK && node_state->m_blocks_in_flight.size() < MAX_BLOCKS_IN_TRANSIT_PER_PEER) ||
                   requested_from_this_peer) {
            std::list<InFlightBlock>::iterator* position{nullptr};
            if (!MarkBlockRequested(id, *pindex, &position)) {
                if ((*position)->m_partial_block) {
                    LogDebug(KXLog::NET, "Peer sent us compact block we were already syncing!\n");
                    return;
                }
                (*position)->m_partial_block = std::make_unique<PartiallyDownloadedBlock>(&m_mempool);
            }
            PartiallyDownloadedBlock& partial{*(*position)->m_partial_block};
            const ReadStatus status{partial.InitData(cmpctblock, m_extra_txns)};
            if (status == ReadStatus::INVALID) {
                RemoveBlockRequest(hash, id);
                Misbehaving(peer, "invalid compact block");
                return;
            }
            if (status == ReadStatus::FAILED) {
                // Short-id trouble may be honest: the first peer asked owes us the block anyway.
                if (first_in_flight) {
                    PushInventoryMessage(node, NetMsgType::GETDATA, {full_block});
                } else {
                    RemoveBlockRequest(hash, id);
                }
                return;
            }
            BlockTransactionsRequest request;
            for (size_t i{0}; i < cmpctblock.TxCount(); ++i) {
                if (!partial.HasTx(i)) request.indexes.push_back(static_cast<uint16_t>(i));
            }
            if (request.indexes.empty()) {
                complete_from_partial = true;
            } else {
                request.block_hash = pindex->GetBlockHash();
                // A later peer is asked too only when it is a high-bandwidth peer we chose and the
                // block is not left to inbound peers alone: they may be the ones stalling it.
                const bool ask_second{node.m_compact_hb_to &&
                                      (!node.IsInboundConn() || already_in_flight <= 1 || IsBlockRequestedFromOutbound(hash))};
                if (first_in_flight || ask_second) {
                    PushBlockTxnRequest(node, NetMsgType::GETBLOCKTXN, request);
                } else {
                    RemoveBlockRequest(hash, id);
                }
            }
        } else {
            // Too many reconstructions already: try the pool alone, with no round trip.
            PartiallyDownloadedBlock temporary{&m_mempool};
            if (temporary.InitData(cmpctblock, m_extra_txns) != ReadStatus::OK) return;
            const bool check_witness_root{DeploymentActiveAfter(prev, m_chainparams.consensus, Consensus::DEPLOYMENT_SEGWIT)};
            reconstructed = temporary.FillBlock(*block, {}, check_witness_root) == ReadStatus::OK;
        }
    }

    if (complete_from_partial) {
        BlockTransactions none;
        none.block_hash = hash;
        ProcessCompactBlockTxns(node, peer, none);
        return;
    }
    if (as_header_announcement) {
        ProcessHeadersMessage(node, peer, {cmpctblock.header}, /*via_compact_block=*/true);
        return;
    }
    if (reconstructed) {
        {
            const std::lock_guard lock{cs_main};
            m_block_sources.emplace(hash, std::make_pair(id, false));
        }
        ValidateReceivedBlock(node, block, /*force_processing=*/true, /*min_pow_checked=*/true);
        const std::lock_guard lock{cs_main};
        // Whoever else was asked for it need not answer now.
        if (ValidTransactions(*pindex)) RemoveBlockRequest(hash, std::nullopt);
    }
}
