// Block download scheduling: which blocks to ask which peer for inside the download window, the
// book of every request in flight (mapBlocksInFlight and each peer's list, kept in step), and the
// rules by which the send loop finds stalling and slow peers. Everything here runs under cs_main
// except FetchBlock, which takes it; the stall timeout is an atomic changed by compare-and-exchange.
#include <net_processing_impl.h>

#include <chain.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <limits>
#include <mutex>

namespace {

std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

} // namespace

// A limited peer counts too; CollectBlocksToFetch skips the blocks that lie too deep for it.
bool PeerManagerImpl::CanServeBlocks(const Peer& peer) { return peer.m_remote_services & (NODE_NETWORK | NODE_NETWORK_LIMITED); }

bool PeerManagerImpl::CanServeWitnesses(const Peer& peer) { return peer.m_remote_services & NODE_WITNESS; }

// Enters the request in the peer's list and in mapBlocksInFlight, whose entry keeps the list
// iterator. A block may be in flight from several peers but once per peer: a repeat changes
// nothing and returns false. A non-null position also creates the PartiallyDownloadedBlock and
// receives the address of the iterator inside the map entry, valid until that entry is erased. On
// a repeat it gets the existing entry, whose partial block may be null.
bool PeerManagerImpl::MarkBlockRequested(NodeId nodeid, const CBlockIndex& block, std::list<InFlightBlock>::iterator** position)
{
    AssertLockHeld(cs_main);
    const uint256 hash{block.GetBlockHash()};
    CNodeState* state{State(nodeid)};
    Assert(state != nullptr);
    auto [it, end]{mapBlocksInFlight.equal_range(hash)};
    for (; it != end; ++it) {
        if (it->second.first == nodeid) {
            if (position) *position = &it->second.second;
            return false;
        }
    }
    const auto list_it{state->m_blocks_in_flight.insert(
        state->m_blocks_in_flight.end(), InFlightBlock{&block, position ? std::make_unique<PartiallyDownloadedBlock>(&m_mempool) : nullptr})};
    // The peer goes from idle to downloading, so its clock starts and it is counted.
    // RemoveBlockRequest takes the count back when the list empties.
    if (state->m_blocks_in_flight.size() == 1) {
        state->m_download_started = NowMicros();
        ++m_peers_downloading_from;
    }
    const auto map_it{mapBlocksInFlight.emplace(hash, std::make_pair(nodeid, list_it))};
    if (position) *position = &map_it->second.second;
    return true;
}

// Without from_peer the requests of all peers for this block are dropped, with it just that
// peer's. A hash that is not in flight changes nothing.
void PeerManagerImpl::RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer)
{
    AssertLockHeld(cs_main);
    auto [it, end]{mapBlocksInFlight.equal_range(hash)};
    while (it != end) {
        const auto [node_id, list_it]{it->second};
        if (from_peer && *from_peer != node_id) {
            ++it;
            continue;
        }
        CNodeState* state{State(node_id)};
        // Requests must be removed before their peer's state is, or this fails.
        Assert(state != nullptr);
        // The oldest request was answered: the next one's timeout counts from now.
        if (state->m_blocks_in_flight.begin() == list_it) state->m_download_started = std::max(state->m_download_started, NowMicros());
        state->m_blocks_in_flight.erase(list_it);
        if (state->m_blocks_in_flight.empty()) --m_peers_downloading_from;
        // A removed request may let the window move, so a stall has to be measured afresh.
        state->m_stall_started = std::chrono::microseconds{0};
        it = mapBlocksInFlight.erase(it);
    }
}

// Decides whether this peer's chain is worth fetching from and where to start, then leaves the
// choice of blocks to CollectBlocksToFetch. count is the size the list may reach, not the number
// to add. staller is written only when another request blocks the window, so the caller must
// initialise it.
void PeerManagerImpl::FindNextBlocksToDownload(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& blocks, NodeId& staller)
{
    AssertLockHeld(cs_main);
    if (count == 0) return;
    blocks.reserve(blocks.size() + count);
    CNodeState* state{State(peer.m_id)};
    Assert(state != nullptr);
    RefreshBestKnownBlock(peer.m_id);
    const CBlockIndex* best_known{state->m_best_known_block};
    const CBlockIndex* tip{m_chainman.ActiveChain().Tip()};
    // A chain with less work than ours would not become active, so its blocks are not fetched;
    // equal work passes.
    if (best_known == nullptr || tip == nullptr || best_known->nChainWork < tip->nChainWork ||
        best_known->nChainWork < m_chainman.MinimumChainWork()) {
        return;
    }
    const Chainstate& active{m_chainman.ActiveChainstate()};
    if (active.m_from_snapshot_blockhash && active.m_assumeutxo == Assumeutxo::UNVALIDATED) {
        const CBlockIndex* snapshot_base{active.SnapshotBase()};
        // A chain that leaves ours below the snapshot base could only be adopted by reorganising
        // past that base.
        if (best_known->GetAncestor(snapshot_base->nHeight) != snapshot_base) {
            LogDebug(KXLog::NET, "Not downloading blocks from peer=%d, which doesn't have the snapshot block in its best chain.\n", peer.m_id);
            return;
        }
    }
    const CBlockIndex* fork_point{FindCommonAncestor(best_known, tip)};
    // The cached start may lie above the fork point, because CollectBlocksToFetch moves it over
    // blocks that are stored but not yet connected. With the fork at 100 and blocks stored up to
    // 130 it stays at 130. It falls back to the fork point when unset, when our tip has overtaken
    // it, or when the peer has switched to a branch without it.
    if (state->m_last_common_block == nullptr || fork_point->nChainWork > state->m_last_common_block->nChainWork ||
        best_known->GetAncestor(state->m_last_common_block->nHeight) != state->m_last_common_block) {
        state->m_last_common_block = fork_point;
    }
    if (state->m_last_common_block == best_known) return;
    CollectBlocksToFetch(blocks, peer, state, state->m_last_common_block, count, state->m_last_common_block->nHeight + BLOCK_DOWNLOAD_WINDOW,
                         &m_chainman.ActiveChain(), &staller);
}

// Tops up a list that may already hold blocks, up to count in all. The peer must have target_block
// in its best chain, as the blocks asked for are that block's ancestors.
void PeerManagerImpl::TryDownloadingHistoricalBlocks(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& blocks,
                                                     const CBlockIndex* from_tip, const CBlockIndex* target_block)
{
    AssertLockHeld(cs_main);
    Assert(from_tip);
    Assert(target_block);
    if (blocks.size() >= count) return;
    blocks.reserve(count);
    CNodeState* state{State(peer.m_id)};
    Assert(state != nullptr);
    if (state->m_best_known_block == nullptr || state->m_best_known_block->GetAncestor(target_block->nHeight) != target_block) return;
    // No active chain: these blocks sit below the snapshot base, which the active chain already holds.
    CollectBlocksToFetch(blocks, peer, state, from_tip, count, std::min(from_tip->nHeight + BLOCK_DOWNLOAD_WINDOW, target_block->nHeight),
                         nullptr, nullptr);
}

// Walks up the peer's best chain from start and appends blocks that are neither stored nor in
// flight, until the list holds count or the window ends. With a null active_chain,
// m_last_common_block is left alone. The caller must have checked that m_best_known_block is set.
void PeerManagerImpl::CollectBlocksToFetch(std::vector<const CBlockIndex*>& blocks, const Peer& peer, CNodeState* state,
                                           const CBlockIndex* start, unsigned int count, int window_end, const CChain* active_chain,
                                           NodeId* staller)
{
    AssertLockHeld(cs_main);
    const CBlockIndex* best_known{state->m_best_known_block};
    // One height past the window is visited on purpose: getting there shows that nothing inside is
    // left to request. With window_end 1,000 and a peer at 5,000 the walk ends at 1,001.
    const int max_height{std::min(best_known->nHeight, window_end + 1)};
    const bool limited{IsLimitedPeer(peer)};
    const bool witness{CanServeWitnesses(peer)};
    NodeId waiting_for{-1};
    std::vector<const CBlockIndex*> successors;
    const CBlockIndex* cursor{start};
    while (cursor->nHeight < max_height) {
        // One ancestor lookup per step, then back along pprev.
        const int wanted{static_cast<int>(count) - static_cast<int>(blocks.size())};
        // With 1,000 heights left and 16 blocks wanted the step is 128; with 40 left it is 40. The
        // step never passes the peer's best block, so GetAncestor finds a block.
        const int step{std::min(max_height - cursor->nHeight, std::max(wanted, 128))};
        successors.resize(static_cast<size_t>(step));
        cursor = best_known->GetAncestor(cursor->nHeight + step);
        successors[static_cast<size_t>(step) - 1] = cursor;
        for (size_t i{static_cast<size_t>(step) - 1}; i > 0; --i) successors[i - 1] = successors[i]->pprev;

        for (const CBlockIndex* block : successors) {
            if ((block->nStatus & (BLOCK_FAILED_VALID | BLOCK_FAILED_CHILD)) || (block->nStatus & BLOCK_VALID_MASK) < BLOCK_VALID_TREE) {
                return; // the peer's chain is invalid
            }
            // Heights only rise from here, so no later block could be fetched from this peer
            // either.
            if (!witness && block->nHeight >= m_chainparams.consensus.segwitHeight) return;
            if ((block->nStatus & BLOCK_HAVE_DATA) || (active_chain && active_chain->Includes(block))) {
                // A non-zero m_chain_tx_count means the data of all ancestors has arrived too, so
                // the common block does not jump over a gap.
                if (active_chain && block->m_chain_tx_count != 0) state->m_last_common_block = block;
                continue;
            }
            if (const auto in_flight{mapBlocksInFlight.find(block->GetBlockHash())}; in_flight != mapBlocksInFlight.end()) {
                // Remembers a peer for the lowest block in flight; if several peers were asked for
                // it, one of them is taken.
                if (waiting_for == -1) waiting_for = in_flight->second.first;
                continue;
            }
            // staller becomes -1 if the walk passed no block in flight. It is left untouched if
            // this call found blocks or the peer would be waiting for itself.
            if (block->nHeight > window_end) {
                // The window is full of others' requests: the first one in it holds us up.
                if (blocks.empty() && waiting_for != peer.m_id && staller) *staller = waiting_for;
                return;
            }
            // Skips instead of stopping, since later blocks are nearer the peer's tip and may be
            // within its depth.
            if (limited && best_known->nHeight - block->nHeight > NODE_NETWORK_LIMITED_ALLOWED_DEPTH) continue;
            blocks.push_back(block);
            if (blocks.size() == count) return;
        }
    }
}

// A zero m_stall_started means no stall. With a timeout of 4 seconds, a stall begun 5 seconds ago
// disconnects the peer and raises the timeout to 8, or to the maximum if that is lower. Raising it
// keeps a slow link of our own from costing us one peer after another.
bool PeerManagerImpl::DisconnectIfStalling(CNode& node, CNodeState& state, std::chrono::microseconds now)
{
    const std::chrono::seconds timeout{m_block_stall_timeout.load()};
    if (state.m_stall_started == std::chrono::microseconds{0} || state.m_stall_started >= now - timeout) return false;
    LogInfo("Peer is stalling block download, %s", node.DisconnectMsg());
    node.m_disconnect_requested = true;
    const std::chrono::seconds raised{std::min(2 * timeout, BLOCK_STALLING_TIMEOUT_MAX)};
    std::chrono::seconds expected{timeout};
    // Only the exchange that wins reports; a concurrent change by decay stays.
    if (raised != timeout && m_block_stall_timeout.compare_exchange_strong(expected, raised)) {
        LogDebug(KXLog::NET, "Increased stalling timeout temporarily to %d seconds\n", raised.count());
    }
    return true;
}

// The allowance is one block spacing plus half a spacing for each other downloading peer, as they
// share our bandwidth. At 600 seconds a lone peer gets 600 and one of three gets 600 * (1 + 0.5 *
// 2) = 1,200. This peer has a request in flight and so is itself counted, hence the minus one.
bool PeerManagerImpl::DisconnectIfBlockDownloadTimedOut(CNode& node, const CNodeState& state, std::chrono::microseconds now)
{
    if (state.m_blocks_in_flight.empty()) return false;
    const int others{m_peers_downloading_from - 1};
    const double spacing_micros{static_cast<double>(m_chainparams.consensus.powTargetSpacing) * 1'000'000.0};
    const double deadline{static_cast<double>(state.m_download_started.count()) + spacing_micros * (1.0 + 0.5 * others)};
    if (static_cast<double>(now.count()) <= deadline) return false;
    LogInfo("Timeout downloading block %s, %s", state.m_blocks_in_flight.front().m_block->GetBlockHash().ToString(), node.DisconnectMsg());
    node.m_disconnect_requested = true;
    return true;
}

// Returns true only if the peer is being disconnected. A deadline of NEVER means the check is over
// for this peer, which happens once our best header is recent.
bool PeerManagerImpl::CheckHeadersSyncTimeout(CNode& node, Peer& peer, CNodeState& state, std::chrono::microseconds now)
{
    constexpr std::chrono::microseconds NEVER{std::chrono::microseconds::max()};
    if (!state.m_sync_started || peer.m_headers_sync_deadline == NEVER) return false;
    const CBlockIndex* best{m_chainman.m_best_header};
    if (best != nullptr && NodeClock::time_point{std::chrono::seconds{best->nTime}} > NodeClock::now() - RECENT_BEST_HEADER_AGE) {
        peer.m_headers_sync_deadline = NEVER;
        return false;
    }
    // Only the single syncing peer is timed out, and only when a preferred peer could take over.
    if (now <= peer.m_headers_sync_deadline || m_sync_started_count != 1 || int{state.m_preferred_download} >= m_num_preferred_download_peers) {
        return false;
    }
    if (!node.HasPermission(NetPermissionFlags::NoBan)) {
        LogInfo("Timeout downloading headers, %s", node.DisconnectMsg());
        node.m_disconnect_requested = true;
        return true;
    }
    LogInfo("Timeout downloading headers from noban peer, not %s", node.DisconnectMsg());
    // Gives up the sync role instead of the connection, so that another peer can be chosen for
    // headers sync.
    state.m_sync_started = false;
    --m_sync_started_count;
    peer.m_headers_sync_deadline = std::chrono::microseconds{0};
    return false;
}

// Undoes the raises of DisconnectIfStalling in steps of 15 percent, cut to whole seconds: 64
// becomes 54, then 45. If the value changed since it was loaded, the exchange fails and this step
// is dropped.
void PeerManagerImpl::DecayBlockStallTimeout()
{
    std::chrono::seconds old_timeout{m_block_stall_timeout.load()};
    if (old_timeout == BLOCK_STALLING_TIMEOUT_DEFAULT) return;
    std::chrono::seconds new_timeout{static_cast<int64_t>(static_cast<double>(old_timeout.count()) * 0.85)};
    if (new_timeout <= std::chrono::seconds{1}) new_timeout = BLOCK_STALLING_TIMEOUT_DEFAULT;
    if (m_block_stall_timeout.compare_exchange_strong(old_timeout, new_timeout)) {
        LogDebug(KXLog::NET, "Decreased stalling timeout to %d seconds\n", new_timeout.count());
    }
}

// Asks one given peer for a block, outside the window scheduling. An error is returned as text,
// and no request is left in the books.
util::Expected<void, std::string> PeerManagerImpl::FetchBlock(NodeId peer_id, const CBlockIndex& block_index)
{
    if (m_chainman.m_blockman.IsLoadingBlocks()) return util::Unexpected{std::string{"Loading blocks ..."}};
    const PeerRef peer{GetPeerRef(peer_id)};
    if (!peer) return util::Unexpected{std::string{"Peer does not exist"}};
    if (!CanServeWitnesses(*peer)) return util::Unexpected{std::string{"Pre-SegWit peer"}};

    const uint256 hash{block_index.GetBlockHash()};
    const std::lock_guard lock{cs_main};
    // The peer may have been finalised since it was looked up.
    if (State(peer_id) == nullptr) return util::Unexpected{std::string{"Peer does not exist"}};
    // Clears the requests of all peers for this block, so MarkBlockRequested cannot meet a repeat
    // and its result needs no check.
    RemoveBlockRequest(hash, std::nullopt);
    MarkBlockRequested(peer_id, block_index);
    const bool sent{m_connman.ForNode(peer_id, [&](CNode* node) {
        PushInventoryMessage(*node, "getdata", {CInv{MSG_WITNESS_BLOCK, hash}});
        return true;
    })};
    if (!sent) {
        // A request nobody will answer would keep every other peer from fetching the block.
        RemoveBlockRequest(hash, peer_id);
        return util::Unexpected{std::string{"Peer not fully connected"}};
    }
    LogDebug(KXLog::NET, "Requesting block %s from peer=%d\n", hash.ToString(), peer_id);
    return {};
}
