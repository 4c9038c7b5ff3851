// Headers a peer sends: checked whole before anything is stored, held in a low-work pre-sync while
// their chain is cheap, then accepted into the block index and followed by direct block fetches.
// Also the one sender of "getheaders" and the anti-DoS work threshold. Message-handler thread.
#include <net_processing_impl.h>

#include <chain.h>
#include <consensus/validation.h>
#include <logging.h>
#include <protocol.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <mutex>

namespace {

// The validity bits hold a level, not separate flags, so a block at BLOCK_VALID_CHAIN also passes
// a test for BLOCK_VALID_TREE. A failure mark on the block or on an ancestor overrides whatever
// level it reached.
bool ValidUpTo(const CBlockIndex& block, BlockStatus level)
{
    if (block.nStatus & (BLOCK_FAILED_VALID | BLOCK_FAILED_CHILD)) return false;
    return (block.nStatus & BLOCK_VALID_MASK) >= level;
}

// Compares each header with the one before it. One header passes trivially, and the link from the
// first header to our index is left to the caller's lookup.
bool IsContinuous(const std::vector<CBlockHeader>& headers)
{
    for (size_t i{1}; i < headers.size(); ++i) {
        if (headers[i].hashPrevBlock != headers[i - 1].GetHash()) return false;
    }
    return true;
}

} // namespace

// Runs a message through stages that may each end it: the empty answer, the whole-message checks,
// a running pre-sync, the lookup of the parent, and the work threshold. Only headers that pass
// them reach the block index; then the peer's state is updated and blocks are requested.
void PeerManagerImpl::ProcessHeadersMessage(CNode& pfrom, Peer& peer, std::vector<CBlockHeader>&& headers, bool via_compact_block)
{
    if (headers.empty()) {
        const std::lock_guard lock{peer.m_low_work_sync_mutex};
        if (peer.m_low_work_sync) {
            // An empty answer means the peer has no more to give, so an unfinished pre-sync can
            // never reach the threshold. Its statistics go with it, or this peer could remain the
            // best one on record.
            peer.m_low_work_sync.reset();
            const std::lock_guard presync_lock{m_presync_mutex};
            m_presync_stats.erase(peer.m_id);
        }
        // An empty answer is still the answer to our request.
        peer.m_last_getheaders_time = {};
        return;
    }
    // Both checks run before any header reaches the pre-sync state or the index.
    if (!HasValidProofOfWork(headers, m_chainparams.consensus)) {
        Misbehaving(peer, "header with invalid proof of work");
        return;
    }
    if (!IsContinuous(headers)) {
        Misbehaving(peer, "non-continuous headers sequence");
        return;
    }
    // Taken now because the pre-sync below may replace the vector with fewer or more headers,
    // while full_message must tell what the peer sent.
    const size_t count{headers.size()};
    const bool full_message{count == m_opts.max_headers_result};

    bool already_validated_work{false};
    bool sync_running{false};
    {
        const std::lock_guard lock{peer.m_low_work_sync_mutex};
        // May exchange the headers for ones whose chain has proven its work, in which case the
        // threshold test below is skipped.
        already_validated_work = IsContinuationOfLowWorkHeadersSync(peer, pfrom, headers);
        // The pre-sync consumed the message and has nothing ready to store yet.
        if (headers.empty()) return;
        sync_running = peer.m_low_work_sync != nullptr;
    }

    const CBlockIndex* chain_start_header{nullptr};
    {
        const std::lock_guard lock{cs_main};
        chain_start_header = m_chainman.m_blockman.LookupBlockIndex(headers[0].hashPrevBlock);
    }
    if (chain_start_header == nullptr) {
        HandleUnconnectingHeaders(pfrom, peer, headers);
        return;
    }
    // Connecting headers count as the answer to our last request. Without this reset the follow-up
    // request below could be refused for up to 120 seconds.
    peer.m_last_getheaders_time = {};

    bool received_new_header{false};
    {
        const std::lock_guard lock{cs_main};
        const CBlockIndex* last{m_chainman.m_blockman.LookupBlockIndex(headers.back().GetHash())};
        received_new_header = last == nullptr;
        const CBlockIndex* best{m_chainman.m_best_header};
        // A last header on the best header chain or the active chain has passed the work test
        // before. With the best header at height 900 and the last one at 880, the ancestor at 880
        // must be that same entry; a fork at 880 fails.
        if (last != nullptr && ((best != nullptr && best->GetAncestor(last->nHeight) == last) || m_chainman.ActiveChain().Includes(last))) {
            already_validated_work = true;
        }
    }
    if (pfrom.HasPermission(NetPermissionFlags::NoBan)) already_validated_work = true;

    // When true, the headers were moved into a new pre-sync or dropped, and none may be stored.
    if (!already_validated_work && TryLowWorkHeadersSync(peer, pfrom, *chain_start_header, headers)) return;

    BlockValidationState state;
    const CBlockIndex* last_accepted{nullptr};
    // The flag promises that the work was checked: by the pre-sync, by the threshold, by the
    // header being known, or waived through the NoBan permission.
    const bool accepted{m_chainman.ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state, &last_accepted)};
    if (!accepted && state.IsInvalid()) {
        // A peer we chose repeating a block we hold invalid may mean that we are the one who is
        // wrong, hence a visible warning. Inbound peers could fill the log with it at will.
        if (pfrom.m_conn_type != ConnectionType::INBOUND && state.GetResult() == BlockValidationResult::BLOCK_KNOWN_INVALID) {
            LogWarning("%s (received from peer=%i). If this happens with all peers, consider database corruption (that -reindex may "
                       "fix) or a potential consensus incompatibility.",
                       state.GetDebugMessage(), pfrom.GetId());
        }
        MaybePunishNodeForBlock(pfrom.GetId(), state, via_compact_block, "invalid header received");
        return;
    }
    Assert(last_accepted != nullptr);
    if (accepted && received_new_header) LogBlockHeader(*last_accepted, pfrom, false);

    // A full message suggests there is more. A running pre-sync sends its own requests with its
    // own locator, so a second one here would interfere.
    if (full_message && !sync_running) {
        if (RequestHeadersIfIdle(pfrom, BuildLocator(last_accepted), peer)) {
            LogDebug(KXLog::NET, "more getheaders (%d) to end to peer=%d\n", last_accepted->nHeight, pfrom.GetId());
        }
    }
    UpdatePeerStateForReceivedHeaders(pfrom, peer, *last_accepted, received_new_header, full_message);
    HeadersDirectFetchBlocks(pfrom, peer, *last_accepted);
}

// Feeds the message to the peer's pre-sync, asks for the next part and refreshes the progress
// statistics. On success the headers become those released for validation, possibly none. On
// failure they stay as they were and the caller treats them as an ordinary message.
bool PeerManagerImpl::IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& pfrom, std::vector<CBlockHeader>& headers)
{
    if (!peer.m_low_work_sync) return false;
    HeadersSyncState& sync{*peer.m_low_work_sync};
    // The second argument tells whether the message was full; a shorter one means the peer's chain
    // ends here.
    HeadersSyncState::ProcessingResult result{sync.ProcessNextHeaders(headers, headers.size() == m_opts.max_headers_result)};
    // Must precede the request below, which would otherwise be held back by the time of the
    // request just answered.
    if (result.success) peer.m_last_getheaders_time = {};
    if (result.request_more) {
        const CBlockLocator locator{sync.NextRequestLocator()};
        if (!locator.vHave.empty() && RequestHeadersIfIdle(pfrom, locator, peer)) {
            LogDebug(KXLog::NET, "more getheaders (from %s) to peer=%d\n", locator.vHave.front().ToString(), pfrom.GetId());
        }
    }

    if (sync.GetPhase() == HeadersSyncState::Phase::FINAL) {
        // Destroys the object that `sync` refers to, so it must not be used from here on; `result`
        // is a separate object and still holds the validated headers.
        peer.m_low_work_sync.reset();
        const std::lock_guard lock{m_presync_mutex};
        m_presync_stats.erase(peer.m_id);
    } else {
        // The work is recorded in both remaining phases, the height and time only during the
        // first, so the optional part also tells the phases apart.
        HeadersPresyncStats stats{sync.PresyncWork(), std::nullopt};
        if (sync.GetPhase() == HeadersSyncState::Phase::PRESYNC) {
            stats.second.emplace(sync.PresyncHeight(), std::chrono::duration_cast<std::chrono::seconds>(sync.PresyncTime().time_since_epoch()));
        }
        const std::lock_guard lock{m_presync_mutex};
        m_presync_stats[peer.m_id] = stats;
        const auto best_it{m_presync_stats.find(m_presync_best_peer)};
        bool best_updated{false};
        // The peer recorded as best has finished, given up or was never set, so the whole map is
        // searched again. It cannot be empty, as this peer's entry was just written.
        if (best_it == m_presync_stats.end()) {
            // The best one left: the greatest entry takes over, the smaller id at a tie.
            NodeId best_peer{-1};
            const HeadersPresyncStats* best_stats{nullptr};
            for (const auto& [id, entry] : m_presync_stats) {
                if (best_stats == nullptr || entry > *best_stats) {
                    best_peer = id;
                    best_stats = &entry;
                }
            }
            m_presync_best_peer = best_peer;
            best_updated = best_peer == peer.m_id;
        } else if (best_it->first == peer.m_id || stats > best_it->second) {
            m_presync_best_peer = peer.m_id;
            best_updated = true;
        }
        // Progress is signalled only for the leading peer, and only while it is in the first
        // phase.
        if (best_updated && stats.second.has_value()) m_presync_signal_pending = true;
    }

    if (result.success) headers.swap(result.validated_headers);
    return result.success;
}

// Compares the work of the chain up to the last header, as claimed by the headers, with the
// threshold. With 1'000 at the parent, 50 claimed and a threshold of 1'100, the total of 1'050 is
// too little: a full message starts a pre-sync, a shorter one is dropped since nothing is expected
// to follow.
bool PeerManagerImpl::TryLowWorkHeadersSync(Peer& peer, CNode& pfrom, const CBlockIndex& chain_start_header, std::vector<CBlockHeader>& headers)
{
    const arith_uint256 total_work{chain_start_header.nChainWork + CalculateClaimedHeadersWork(headers)};
    // Computed before the pre-sync mutex is taken, because it locks cs_main, which comes first in
    // the lock order.
    const arith_uint256 threshold{HeadersWorkThreshold()};
    if (total_work >= threshold) return false;
    if (headers.size() == m_opts.max_headers_result) {
        // A full message may be the start of a long chain: its work is proven before it is stored.
        const std::lock_guard lock{peer.m_low_work_sync_mutex};
        peer.m_low_work_sync = std::make_unique<HeadersSyncState>(peer.m_id, m_chainparams.consensus, m_chainparams.headersSyncParams,
                                                                  &chain_start_header, threshold);
        (void)IsContinuationOfLowWorkHeadersSync(peer, pfrom, headers);
    } else {
        LogDebug(KXLog::NET, "Ignoring low-work chain (height=%u) from peer=%d\n", chain_start_header.nHeight + headers.size(), pfrom.GetId());
    }
    // Emptied in both cases, so that no caller can store these headers by mistake.
    headers = {};
    return true;
}

// The greater of two floors: a little below our tip's work, and the configured minimum chain work.
// The second decides while we have no tip or are far behind.
arith_uint256 PeerManagerImpl::HeadersWorkThreshold()
{
    const std::lock_guard lock{cs_main};
    arith_uint256 near_tip_work{0};
    if (const CBlockIndex* tip{m_chainman.ActiveChain().Tip()}) {
        const arith_uint256 margin{GetBlockProof(*tip) * ANTI_DOS_WORK_BUFFER_BLOCKS};
        // The type is unsigned, so the margin is capped to keep the difference from wrapping. With
        // a block proof of 50 the margin is 7'200: tip work 10'000 gives 2'800, tip work 5'000
        // gives 0.
        near_tip_work = tip->nChainWork - std::min(margin, tip->nChainWork);
    }
    return std::max(near_tip_work, m_chainman.MinimumChainWork());
}

// Asks for the headers between our best one and the peer's, from a locator of our best header. The
// received headers themselves are not stored; the peer is expected to send them again in its
// answer.
void PeerManagerImpl::HandleUnconnectingHeaders(CNode& pfrom, Peer& peer, const std::vector<CBlockHeader>& headers)
{
    const CBlockIndex* best_header{nullptr};
    {
        const std::lock_guard lock{cs_main};
        best_header = m_chainman.m_best_header;
    }
    if (RequestHeadersIfIdle(pfrom, BuildLocator(best_header), peer)) {
        LogDebug(KXLog::NET, "received header %s: missing prev block %s, sending getheaders (%d) to end (peer=%d)\n",
                 headers[0].GetHash().ToString(), headers[0].hashPrevBlock.ToString(), best_header ? best_header->nHeight : -1, pfrom.GetId());
    }
    // Peers that announce blocks one header at a time race our own chain: never punished.
    const std::lock_guard lock{cs_main};
    // Remembers the last hash though it may be unknown to us, so the peer can be credited with the
    // block once its header is in the index.
    UpdateBlockAvailability(pfrom.GetId(), headers.back().GetHash());
}

void PeerManagerImpl::UpdatePeerStateForReceivedHeaders(CNode& pfrom, Peer& /*peer*/, const CBlockIndex& last_header, bool received_new_header,
                                                        bool may_have_more_headers)
{
    const std::lock_guard lock{cs_main};
    CNodeState* state{State(pfrom.GetId())};
    Assert(state != nullptr);
    // Must come first, since the tests below read m_best_known_block.
    UpdateBlockAvailability(pfrom.GetId(), last_header.GetBlockHash());
    const CBlockIndex* tip{m_chainman.ActiveChain().Tip()};
    // Only a new header with more work than our tip counts as fresh news; repeating known headers
    // does not renew the time.
    if (received_new_header && tip != nullptr && last_header.nChainWork > tip->nChainWork) state->m_last_block_announcement = GetTimeSeconds();

    const bool outbound_relay{pfrom.m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY || pfrom.m_conn_type == ConnectionType::BLOCK_RELAY};
    // A full message may be followed by more work, so the peer is judged only once its chain seems
    // to have ended.
    if (m_chainman.IsInitialBlockDownload() && !may_have_more_headers && state->m_best_known_block != nullptr &&
        state->m_best_known_block->nChainWork < m_chainman.MinimumChainWork() && outbound_relay) {
        // An outbound slot is too scarce for a peer whose whole chain cannot get us out of initial download.
        LogInfo("outbound peer headers chain has insufficient work, %s", pfrom.DisconnectMsg());
        pfrom.m_disconnect_requested = true;
    }
    if (!pfrom.m_disconnect_requested && pfrom.m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY && state->m_best_known_block != nullptr &&
        m_outbound_peers_with_protect_from_disconnect < MAX_OUTBOUND_PEERS_TO_PROTECT_FROM_DISCONNECT && tip != nullptr &&
        state->m_best_known_block->nChainWork >= tip->nChainWork && !state->m_chain_sync.m_protected) {
        LogDebug(KXLog::NET, "Protecting outbound peer=%d from eviction\n", pfrom.GetId());
        // The flag makes a peer count once towards the limit of four, however many headers it
        // sends later.
        state->m_chain_sync.m_protected = true;
        ++m_outbound_peers_with_protect_from_disconnect;
    }
}

// Requests the blocks between our active chain and the announced header at once, if our tip is
// recent and the header has at least as much work as the tip. It walks back from the header to the
// fork point, then requests forward from there.
void PeerManagerImpl::HeadersDirectFetchBlocks(CNode& pfrom, const Peer& peer, const CBlockIndex& last_header)
{
    const std::lock_guard lock{cs_main};
    const CChain& active_chain{m_chainman.ActiveChain()};
    const CBlockIndex* tip{active_chain.Tip()};
    if (!DirectFetchAllowed() || !ValidUpTo(last_header, BLOCK_VALID_TREE) || tip == nullptr || tip->nChainWork > last_header.nChainWork) {
        return;
    }
    CNodeState* state{State(pfrom.GetId())};
    Assert(state != nullptr);
    const bool witness{CanServeWitnesses(peer)};
    std::vector<const CBlockIndex*> to_fetch;
    const CBlockIndex* walk{&last_header};
    // The bound lets one block more than the limit be collected. With 17 missing blocks the walk
    // still ends on our chain, and the request loop stops at 16; with 18 it ends short of our
    // chain and nothing is fetched here.
    while (walk != nullptr && !active_chain.Includes(walk) && to_fetch.size() <= MAX_BLOCKS_IN_TRANSIT_PER_PEER) {
        // Skips blocks we have, blocks already requested from some peer, and segwit blocks this
        // peer could not deliver with their witnesses.
        if (!(walk->nStatus & BLOCK_HAVE_DATA) && !mapBlocksInFlight.contains(walk->GetBlockHash()) &&
            (walk->nHeight < m_chainparams.consensus.segwitHeight || witness)) {
            to_fetch.push_back(walk);
        }
        walk = walk->pprev;
    }
    if (!active_chain.Includes(walk)) {
        // Too far from our chain to guess the blocks: the download walk takes it on.
        LogDebug(KXLog::NET, "Large reorg, won't direct fetch to %s (%d)\n", last_header.GetBlockHash().ToString(), last_header.nHeight);
        return;
    }
    std::vector<CInv> getdata;
    // Oldest first, so blocks can be connected as they arrive and it is the newest that wait when
    // the limit is reached.
    for (auto it{to_fetch.rbegin()}; it != to_fetch.rend(); ++it) {
        // Earlier requests count as well: with 14 blocks in flight, two more are asked for.
        if (state->m_blocks_in_flight.size() >= MAX_BLOCKS_IN_TRANSIT_PER_PEER) break;
        const CBlockIndex* block{*it};
        getdata.emplace_back(MSG_BLOCK | (witness ? INV_WITNESS_FLAG : 0), block->GetBlockHash());
        MarkBlockRequested(pfrom.GetId(), *block);
        LogDebug(KXLog::NET, "Requesting block %s from peer=%d\n", block->GetBlockHash().ToString(), pfrom.GetId());
    }
    if (getdata.size() > 1) {
        LogDebug(KXLog::NET, "Downloading blocks toward %s (%d) via headers direct fetch\n", last_header.GetBlockHash().ToString(),
                 last_header.nHeight);
    }
    if (getdata.empty()) return;
    // A compact block saves the most when it is the one block we wait for.
    if (!m_opts.ignore_incoming_txs && state->m_provides_cmpct && getdata.size() == 1 && mapBlocksInFlight.size() == 1 &&
        last_header.pprev != nullptr && ValidUpTo(*last_header.pprev, BLOCK_VALID_CHAIN)) {
        getdata[0] = CInv{MSG_CMPCT_BLOCK, last_header.GetBlockHash()};
    }
    PushInventoryMessage(pfrom, "getdata", getdata);
}

// The shared gate for "getheaders" to a peer. On false nothing was sent and the time is unchanged,
// so callers log a request only on true.
bool PeerManagerImpl::RequestHeadersIfIdle(CNode& pfrom, const CBlockLocator& locator, Peer& peer)
{
    const NodeClock::time_point now{NodeClock::now()};
    // At exactly 120 seconds the answer is still false. A reset time lies at the clock's epoch, so
    // after an answer the next request passes at once.
    if (now - peer.m_last_getheaders_time <= HEADERS_RESPONSE_TIME) return false;
    MakeAndPushMessage(pfrom, "getheaders", int32_t{PROTOCOL_VERSION}, locator.vHave, uint256{});
    peer.m_last_getheaders_time = now;
    return true;
}

// During initial download headers arrive in great numbers, so they go to the debug category;
// afterwards a new header is rare enough for the normal log.
void PeerManagerImpl::LogBlockHeader(const CBlockIndex& index, const CNode& peer, bool via_compact_block)
{
    const char* prefix{via_compact_block ? "cmpctblock " : ""};
    if (m_chainman.IsInitialBlockDownload()) {
        LogDebug(KXLog::VALIDATION, "Saw new %sheader hash=%s height=%d %s\n", prefix, index.GetBlockHash().ToString(), index.nHeight,
                 peer.LogPeer());
    } else {
        LogInfo("Saw new %sheader hash=%s height=%d %s", prefix, index.GetBlockHash().ToString(), index.nHeight, peer.LogPeer());
    }
}
