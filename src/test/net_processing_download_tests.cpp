/*
 * Checks which blocks a peer is asked for, how requests in flight are booked, and when a slow peer
 * is dropped. Tests build headers without block data on the current tip, give handshaken peers a
 * best known block, and mostly call the manager's download functions directly. The bookings live
 * in two places that must agree, the global mapBlocksInFlight and each peer's own state, along
 * with a count of peers being downloaded from. Time is set by hand starting from NOW, so limits
 * can be tested to the microsecond. Manager calls that read or change this state are made with
 * cs_main held.
 */
#include <net_processing_impl.h>

#include <chain.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <test/util/peerman_sync_fixture.h>
#include <tinyformat.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;
using tinyformat::FormatToString;

// Adds short forms of the download calls that take cs_main themselves, and turns block lists into
// heights so that expectations can be written as ranges.
class PeerManagerDownload : public PeerManagerSyncTest
{
protected:
    // count is an upper limit. staller is written only when some peer is found to hold up the
    // window, so callers start it at -1 and can tell that nobody was named.
    std::vector<const CBlockIndex*> NextBlocks(CNode* node, unsigned int count, NodeId& staller)
    {
        const std::lock_guard lock{cs_main};
        std::vector<const CBlockIndex*> blocks;
        peerman().FindNextBlocksToDownload(PeerOf(node), count, blocks, staller);
        return blocks;
    }

    // Heights alone do not tell branches apart, so this suits tests in which the peer's chain is
    // already fixed.
    static std::vector<int> Heights(const std::vector<const CBlockIndex*>& blocks)
    {
        std::vector<int> heights;
        for (const CBlockIndex* block : blocks) heights.push_back(block->nHeight);
        return heights;
    }

    // Both ends are included, so Range(11, 49) has 39 entries. A last below first gives an empty
    // list.
    static std::vector<int> Range(int first, int last)
    {
        std::vector<int> heights;
        for (int h{first}; h <= last; ++h) heights.push_back(h);
        return heights;
    }

    // True means a new entry was booked, false that this peer already had one for the block.
    bool Mark(CNode* node, const CBlockIndex* block)
    {
        const std::lock_guard lock{cs_main};
        return peerman().MarkBlockRequested(node->GetId(), *block);
    }
};

TEST_F(PeerManagerDownload, RequestsAreBookedOncePerPeerAndAnsweringTheOldestRestartsTheClock)
{
    CNode* node{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    CNode* other{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    const CBlockIndex* last{HeadersOnTip(3)};
    // With three headers on the tip, first, second and last stand one, two and three above it.
    const CBlockIndex* first{last->GetAncestor(last->nHeight - 2)};
    const CBlockIndex* second{last->GetAncestor(last->nHeight - 1)};
    EXPECT_TRUE(Mark(node, first));
    EXPECT_FALSE(Mark(node, first)) << "one entry per block and peer";
    EXPECT_TRUE(Mark(other, first)) << "another peer may hold the same block";
    // The clock moves before the second booking, so a start time overwritten by later requests
    // would show up as NOW + 10s.
    m_time.Set(NOW + 10s);
    EXPECT_TRUE(Mark(node, second));
    {
        const std::lock_guard lock{cs_main};
        // Passing a place for the position is what marks the request as a compact-block one. On a
        // repeat the call returns false but still hands back the existing entry, so a caller can
        // continue with its partial block.
        std::list<InFlightBlock>::iterator* position{nullptr};
        EXPECT_TRUE(peerman().MarkBlockRequested(node->GetId(), *last, &position));
        ASSERT_NE(position, nullptr);
        EXPECT_NE((*position)->m_partial_block, nullptr) << "a compact-block request carries its partial block";
        std::list<InFlightBlock>::iterator* again{nullptr};
        EXPECT_FALSE(peerman().MarkBlockRequested(node->GetId(), *last, &again));
        EXPECT_EQ(again, position);
    }
    CNodeState& state{State(node)};
    EXPECT_EQ(state.m_download_started, std::chrono::microseconds{NOW});
    // This counts peers, not requests: one peer holds three blocks and the other holds one, which
    // gives two peers and four entries.
    EXPECT_EQ(peerman().m_peers_downloading_from, 2);
    EXPECT_EQ(peerman().mapBlocksInFlight.size(), 4u);

    const std::lock_guard lock{cs_main};
    // Set by hand so that the reset is visible: an arriving block clears the stall whether or not
    // it was the oldest request.
    state.m_stall_started = std::chrono::microseconds{NOW};
    m_time.Set(NOW + 100s);
    peerman().RemoveBlockRequest(second->GetBlockHash(), node->GetId());
    EXPECT_EQ(state.m_download_started, std::chrono::microseconds{NOW}) << "a newer block does not restart the clock";
    EXPECT_EQ(state.m_stall_started, 0us);
    m_time.Set(NOW + 200s);
    // The first block heads this peer's list, so the time allowed for the next one starts now, at
    // NOW + 200s. Removing the second block at NOW + 100s had left the head, and so the clock,
    // alone.
    peerman().RemoveBlockRequest(first->GetBlockHash(), node->GetId());
    EXPECT_EQ(state.m_download_started, std::chrono::microseconds{NOW + 200s}) << "the oldest one does";
    EXPECT_EQ(peerman().mapBlocksInFlight.count(first->GetBlockHash()), 1u) << "the other peer's request stays";
    // Without a peer id the block's requests are dropped for every holder. That clears this peer's
    // last entry and, in the next call, the one the other peer still has.
    peerman().RemoveBlockRequest(last->GetBlockHash(), std::nullopt);
    peerman().RemoveBlockRequest(first->GetBlockHash(), std::nullopt);
    EXPECT_TRUE(state.m_blocks_in_flight.empty());
    EXPECT_TRUE(peerman().mapBlocksInFlight.empty());
    EXPECT_EQ(peerman().m_peers_downloading_from, 0);
}

TEST_F(PeerManagerDownload, TheWalkStaysInsideTheWindowAndSkipsWhatThePeerCannotServe)
{
    // Long enough to reach past the download window, so the length of the chain is not what limits
    // the walk.
    const CBlockIndex* best{HeadersOnTip(1'100)};
    const int tip{Tip()->nHeight};
    struct Case {
        const char* name;
        ServiceFlags services;
        int failed_height; // 0: none
        std::vector<int> heights;
    };
    // The case with a failed block must stay last: the mark is put on headers that all cases share
    // and is never taken off again.
    const std::vector<Case> cases{
        {"the first sixteen", WITNESS_SERVICES, 0, Range(tip + 1, tip + 16)},
        {"no witness data, all above the segwit height", NODE_NETWORK, 0, {}},
        {"a failed block ends the walk", WITNESS_SERVICES, tip + 4, Range(tip + 1, tip + 3)},
    };
    int n{0};
    for (const Case& c : cases) {
        if (c.failed_height != 0) {
            const std::lock_guard lock{cs_main};
            // GetAncestor on a const index returns a const one, though the entry itself is
            // mutable. Marking tip + 4 leaves tip + 1 to tip + 3 to be asked for.
            const_cast<CBlockIndex*>(best->GetAncestor(c.failed_height))->nStatus |= BLOCK_FAILED_VALID;
        }
        // A new peer for each case keeps the position reached by an earlier walk from affecting
        // the next one.
        CNode* node{Handshaken(CT::OUTBOUND_FULL_RELAY, FormatToString("1.2.3.%d", ++n), c.services)};
        SetBestKnown(node, best);
        NodeId staller{-1};
        EXPECT_EQ(Heights(NextBlocks(node, 16, staller)), c.heights) << c.name;
        EXPECT_EQ(staller, -1) << c.name;
    }
}

TEST_F(PeerManagerDownload, AWindowFullOfAnotherPeersRequestsNamesItTheStaller)
{
    const CBlockIndex* best{HeadersOnTip(1'100)};
    const int tip{Tip()->nHeight};
    CNode* owner{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    CNode* asker{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    // Every block in the window is booked by one peer, so the asker finds nothing free, and the
    // blocks beyond are out of reach until the window moves.
    for (int height{tip + 1}; height <= tip + BLOCK_DOWNLOAD_WINDOW; ++height) m_setup->RequestBlock(owner->GetId(), best->GetAncestor(height));
    SetBestKnown(asker, best);
    NodeId staller{-1};
    EXPECT_TRUE(NextBlocks(asker, 16, staller).empty());
    EXPECT_EQ(staller, owner->GetId());

    // The send pass records the stall once; later passes keep its start.
    ASSERT_TRUE(peerman().SendMessages(asker));
    EXPECT_EQ(State(owner).m_stall_started, std::chrono::microseconds{NOW});
    // If a later pass overwrote the start, a peer that keeps stalling would never reach its
    // timeout.
    m_time.Set(NOW + 1s);
    ASSERT_TRUE(peerman().SendMessages(asker));
    EXPECT_EQ(State(owner).m_stall_started, std::chrono::microseconds{NOW});
    EXPECT_EQ(m_log.Count(FormatToString("Stall started peer=%d", owner->GetId())), 1u);
    EXPECT_TRUE(State(asker).m_blocks_in_flight.empty());

    // Three seconds after the stall began is past the starting timeout of two. The check is made
    // in the stalling peer's own send pass, not in that of the peer left waiting.
    m_time.Set(NOW + 3s);
    ASSERT_TRUE(peerman().SendMessages(owner));
    EXPECT_TRUE(owner->m_disconnect_requested);
    EXPECT_EQ(m_log.Count(FormatToString("Peer is stalling block download, %s", owner->DisconnectMsg())), 1u);
}

TEST_F(PeerManagerDownload, ALimitedPeerIsAskedOnlyForBlocksItStillKeeps)
{
    // The number of headers is worked out from the tip so that the best block lands exactly on
    // height 10,000.
    const CBlockIndex* best{HeadersOnTip(10'000 - Tip()->nHeight)};
    ASSERT_EQ(best->nHeight, 10'000);
    CNode* node{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.1", static_cast<ServiceFlags>(NODE_NETWORK_LIMITED | NODE_WITNESS))};
    SetBestKnown(node, best);
    {
        const std::lock_guard lock{cs_main};
        // The walk continues from the last common block, so it begins at 9,701. Blocks 9,701 to
        // 9,714 lie too deep for a limited peer and are passed over without ending the walk, and
        // 9,715, at 285 below the best block, is the first one taken.
        peerman().State(node->GetId())->m_last_common_block = best->GetAncestor(9'700);
    }
    NodeId staller{-1};
    const std::vector<const CBlockIndex*> blocks{NextBlocks(node, 16, staller)};
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.front()->nHeight, 9'715) << "9,714 lies 286 below its best block";
}

TEST_F(PeerManagerDownload, HistoricalBlocksStayBelowTheTarget)
{
    const CBlockIndex* best{HeadersOnTip(100)};
    const CBlockIndex* start{best->GetAncestor(10)};
    CBlockIndex* target{const_cast<CBlockIndex*>(best->GetAncestor(50))};
    {
        // The snapshot chain state already holds its base.
        const std::lock_guard lock{cs_main};
        target->nStatus |= BLOCK_HAVE_DATA;
    }
    CNode* node{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    SetBestKnown(node, best);
    const std::lock_guard lock{cs_main};
    std::vector<const CBlockIndex*> blocks;
    // Up to 100 blocks are allowed but only 39 lie strictly between start and target, so here the
    // target sets the end. With a limit of 16 below, the limit does.
    peerman().TryDownloadingHistoricalBlocks(PeerOf(node), 100, blocks, start, target);
    EXPECT_EQ(Heights(blocks), Range(11, 49));
    blocks.clear();
    peerman().TryDownloadingHistoricalBlocks(PeerOf(node), 16, blocks, start, target);
    EXPECT_EQ(Heights(blocks), Range(11, 26));

    CNode* elsewhere{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    // This branch climbs higher than the target's height of 50, so the refusal comes from the
    // target not being an ancestor, not from a chain that is too short.
    peerman().State(elsewhere->GetId())->m_best_known_block = m_builder.AddHeaders(Tip(), 60);
    blocks.clear();
    peerman().TryDownloadingHistoricalBlocks(PeerOf(elsewhere), 16, blocks, start, target);
    EXPECT_TRUE(blocks.empty()) << "its chain lacks the target";
}

TEST_F(PeerManagerDownload, StallsDoubleTheTimeoutUpToSixtyFourAndConnectedBlocksDecayIt)
{
    const CBlockIndex* block{HeadersOnTip(1)};
    std::vector<int64_t> timeouts;
    // A fresh peer is needed each round because the one before has been told to disconnect. The
    // timeout is shared by all peers, which is how it grows from round to round.
    for (int i{0}; i < 7; ++i) {
        CNode* node{Handshaken(CT::OUTBOUND_FULL_RELAY, FormatToString("1.2.3.%d", i + 1))};
        Mark(node, block);
        // Read before the calls below, because a disconnect raises it. In the first round it is 2
        // s: at NOW + 2s the peer is kept, one microsecond later it is dropped and the timeout
        // becomes 4 s.
        const std::chrono::seconds timeout{peerman().m_block_stall_timeout.load()};
        const std::lock_guard lock{cs_main};
        CNodeState& state{*peerman().State(node->GetId())};
        state.m_stall_started = std::chrono::microseconds{NOW};
        EXPECT_FALSE(peerman().DisconnectIfStalling(*node, state, std::chrono::microseconds{NOW + timeout}));
        EXPECT_TRUE(peerman().DisconnectIfStalling(*node, state, std::chrono::microseconds{NOW + timeout} + 1us));
        EXPECT_TRUE(node->m_disconnect_requested);
        timeouts.push_back(peerman().m_block_stall_timeout.load().count());
    }
    EXPECT_EQ(timeouts, (std::vector<int64_t>{4, 8, 16, 32, 64, 64, 64}));
    // Three rounds end at 64 but only the one that got there from 32 changed the value, so each
    // step is logged once.
    for (const int raised : {4, 8, 16, 32, 64}) {
        EXPECT_EQ(m_log.Count(FormatToString("Increased stalling timeout temporarily to %d seconds", raised)), 1u) << raised;
    }

    std::vector<int64_t> decayed;
    // Each step keeps 85% and cuts to whole seconds: 64 gives 54.4, so 54, and 54 gives 45.9, so
    // 45. From 2 the result would be 1.7, which the floor of 2 s holds back.
    for (int i{0}; i < 18; ++i) {
        peerman().DecayBlockStallTimeout();
        decayed.push_back(peerman().m_block_stall_timeout.load().count());
    }
    EXPECT_EQ(decayed, (std::vector<int64_t>{54, 45, 38, 32, 27, 22, 18, 15, 12, 10, 8, 6, 5, 4, 3, 2, 2, 2}));
    EXPECT_EQ(m_log.Count("Decreased stalling timeout to 2 seconds"), 1u);
}

TEST_F(PeerManagerDownload, WithThreePeersDownloadingTheOldestRequestTimesOutAfterTwoSpacings)
{
    const CBlockIndex* last{HeadersOnTip(3)};
    std::vector<CNode*> nodes;
    for (int i{0}; i < 3; ++i) {
        nodes.push_back(Handshaken(CT::OUTBOUND_FULL_RELAY, FormatToString("1.2.3.%d", i + 1)));
        // The first peer gets the last block, which is why its hash appears in the expected log
        // line. Each peer holds a different block, and the clock stands at NOW for all bookings.
        Mark(nodes.back(), last->GetAncestor(last->nHeight - i));
    }
    ASSERT_EQ(peerman().m_peers_downloading_from, 3);
    const std::lock_guard lock{cs_main};
    CNodeState& state{*peerman().State(nodes[0]->GetId())};
    // One block spacing of 600 s is allowed, plus half a spacing for each other peer being
    // downloaded from: 600 * (1 + 2 * 0.5) = 1200 s. The limit itself is still in time.
    const std::chrono::microseconds deadline{std::chrono::microseconds{NOW} + 1200s};
    EXPECT_FALSE(peerman().DisconnectIfBlockDownloadTimedOut(*nodes[0], state, deadline));
    EXPECT_TRUE(peerman().DisconnectIfBlockDownloadTimedOut(*nodes[0], state, deadline + 1us));
    EXPECT_TRUE(nodes[0]->m_disconnect_requested);
    EXPECT_EQ(m_log.Count(FormatToString("Timeout downloading block %s, %s", last->GetBlockHash().ToString(), nodes[0]->DisconnectMsg())), 1u);
}

TEST_F(PeerManagerDownload, TheSingleHeadersSyncPeerTimesOutUnlessItsBestHeaderIsRecent)
{
    // Headers two days old: the sync is still running.
    m_time.Set(std::chrono::seconds{Tip()->nTime} + 48h);
    const std::chrono::microseconds now{std::chrono::seconds{GetTimeSeconds()}};
    CNode* preferred{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.9")};
    {
        const std::lock_guard lock{cs_main};
        // Another preferred peer makes it possible to give up the sync peer, as there is somebody
        // to turn to. The flag and the counter are changed together to keep them consistent.
        peerman().State(preferred->GetId())->m_preferred_download = true;
        ++peerman().m_num_preferred_download_peers;
    }
    int n{0};
    for (const NetPermissionFlags permissions : {NetPermissionFlags::None, NetPermissionFlags::NoBan}) {
        CNode* node{Handshaken(CT::OUTBOUND_FULL_RELAY, FormatToString("1.2.3.%d", ++n), WITNESS_SERVICES, permissions)};
        Peer& peer{PeerOf(node)};
        // The deadline and the sync role are set directly, so only the timeout check is exercised.
        // Both rounds start with exactly one sync running, which is why the first has to undo its
        // count.
        peer.m_headers_sync_deadline = now + 10s;
        const std::lock_guard lock{cs_main};
        CNodeState& state{*peerman().State(node->GetId())};
        state.m_sync_started = true;
        ++peerman().m_sync_started_count;
        EXPECT_FALSE(peerman().CheckHeadersSyncTimeout(*node, peer, state, now + 10s));
        const bool noban{permissions == NetPermissionFlags::NoBan};
        // A peer with the NoBan permission stays connected but loses the role, so the call returns
        // false although the deadline has passed.
        EXPECT_EQ(peerman().CheckHeadersSyncTimeout(*node, peer, state, now + 10s + 1us), !noban);
        EXPECT_EQ(bool{node->m_disconnect_requested}, !noban);
        if (noban) {
            EXPECT_EQ(m_log.Count(FormatToString("Timeout downloading headers from noban peer, not %s", node->DisconnectMsg())), 1u);
            EXPECT_FALSE(state.m_sync_started) << "another peer may take the role";
            EXPECT_EQ(peer.m_headers_sync_deadline, 0us);
            EXPECT_EQ(peerman().m_sync_started_count, 0);
        } else {
            EXPECT_EQ(m_log.Count(FormatToString("Timeout downloading headers, %s", node->DisconnectMsg())), 1u);
            // Its finalisation would take the count down; another sync is tested next.
            state.m_sync_started = false;
            --peerman().m_sync_started_count;
        }
    }

    // The clock goes back so that the tip is 23 hours old, inside the one-day limit for a recent
    // header. The time passed to the check is a separate argument and lies 100 hours beyond the
    // deadline, so only the header's age can spare this peer.
    m_time.Set(std::chrono::seconds{Tip()->nTime} + 23h);
    CNode* recent{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.3")};
    Peer& peer{PeerOf(recent)};
    peer.m_headers_sync_deadline = now;
    const std::lock_guard lock{cs_main};
    CNodeState& state{*peerman().State(recent->GetId())};
    state.m_sync_started = true;
    ++peerman().m_sync_started_count;
    EXPECT_FALSE(peerman().CheckHeadersSyncTimeout(*recent, peer, state, now + 100h));
    EXPECT_EQ(peer.m_headers_sync_deadline, std::chrono::microseconds::max()) << "a recent best header ends the deadline";
    EXPECT_FALSE(recent->m_disconnect_requested);
}

TEST_F(PeerManagerDownload, FetchBlockAsksTheNamedPeerAloneAndLeavesNothingBehindOnFailure)
{
    const CBlockIndex* block{HeadersOnTip(1)};
    CNode* first{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    CNode* second{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    CNode* named{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.3")};
    CNode* pre_segwit{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.4", NODE_NETWORK)};
    Mark(first, block);
    Mark(second, block);

    // Success becomes an empty string, so both outcomes can be compared in the same way.
    const auto error{[&](NodeId id) {
        const util::Expected<void, std::string> result{peerman().FetchBlock(id, *block)};
        return result.has_value() ? std::string{} : result.error();
    }};
    // The import flag is cleared again right after its check, as it would otherwise hide the
    // failures tested next.
    m_setup->m_chain.chain.chainman().m_blockman.m_importing = true;
    EXPECT_EQ(error(named->GetId()), "Loading blocks ...");
    m_setup->m_chain.chain.chainman().m_blockman.m_importing = false;
    EXPECT_EQ(error(9'999), "Peer does not exist");
    EXPECT_EQ(error(pre_segwit->GetId()), "Pre-SegWit peer");
    EXPECT_EQ(peerman().mapBlocksInFlight.size(), 2u) << "these failures change nothing";

    EXPECT_EQ(error(named->GetId()), "");
    {
        const std::lock_guard lock{cs_main};
        // A block can be booked by several peers, so the map holds a range per hash. The range end
        // right after the first entry means that exactly one booking is left.
        auto [it, end]{peerman().mapBlocksInFlight.equal_range(block->GetBlockHash())};
        ASSERT_NE(it, end);
        EXPECT_EQ(it->second.first, named->GetId());
        EXPECT_EQ(std::next(it), end) << "the earlier requests are dropped";
    }
    // The sockets are kept in the order the peers were opened, so index 2 belongs to the third
    // one. A peer added ahead of it would shift this index.
    const std::optional<V1Message> getdata{ReadUntil(*m_peer_socks[2], "getdata")};
    ASSERT_TRUE(getdata.has_value());
    const std::vector<CInv> inventory{ParseInventory(getdata->payload)};
    ASSERT_EQ(inventory.size(), 1u);
    EXPECT_EQ(inventory[0].type, uint32_t{MSG_WITNESS_BLOCK});
    EXPECT_EQ(inventory[0].hash, block->GetBlockHash());
    EXPECT_EQ(m_log.Count(FormatToString("Requesting block %s from peer=%d", block->GetBlockHash().ToString(), named->GetId())), 1u);

    CNode* connecting{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.5")};
    // Services are filled in by hand because no handshake has run. Without the witness flag the
    // call would stop at the pre-SegWit check and never reach the connection state.
    PeerOf(connecting).m_remote_services = WITNESS_SERVICES;
    EXPECT_EQ(error(connecting->GetId()), "Peer not fully connected");
    // The booking made by the successful fetch above is gone too: requests for the block held by
    // others are dropped even when the new peer then turns out not to be ready.
    EXPECT_TRUE(peerman().mapBlocksInFlight.empty()) << "no request is left booked for a peer that was never asked";
    EXPECT_TRUE(State(connecting).m_blocks_in_flight.empty());
    EXPECT_EQ(peerman().m_peers_downloading_from, 0);
}

TEST_F(PeerManagerDownload, WhileASnapshotIsUnvalidatedOnlyPeersWithItsBaseAreAsked)
{
    CBlockIndex* base{Tip()};
    // This branch forks off one block below the base and ends nine above it, so it is the missing
    // ancestor that counts here, not a lack of height.
    const CBlockIndex* without_base{m_builder.AddHeaders(base->pprev, 10)};
    const CBlockIndex* with_base{HeadersOnTip(10)};
    {
        // The chain state we had becomes the background one, validating up to the snapshot's base.
        const std::lock_guard lock{cs_main};
        ChainstateManager& chainman{m_setup->m_chain.chain.chainman()};
        // The target is set while this chain state is still the current one. Once the snapshot is
        // added below, the active chain state is a different object.
        chainman.CurrentChainstate().SetTargetBlock(base);
        auto snapshot{std::make_unique<Chainstate>(m_setup->m_chain.pool.get(), chainman.m_blockman, chainman, base->GetBlockHash())};
        snapshot->m_assumeutxo = Assumeutxo::UNVALIDATED;
        // The snapshot's chain starts out with its tip at the base, so blocks wanted for it begin
        // one above.
        snapshot->m_chain.SetTipIndex(base);
        chainman.m_chainstates.push_back(std::move(snapshot));
        ASSERT_EQ(chainman.ActiveChainstate().SnapshotBase(), base);
    }
    CNode* lacking{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    CNode* having{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    SetBestKnown(lacking, without_base);
    SetBestKnown(having, with_base);
    NodeId staller{-1};
    EXPECT_TRUE(NextBlocks(lacking, 16, staller).empty());
    EXPECT_EQ(m_log.Count(FormatToString("Not downloading blocks from peer=%d, which doesn't have the snapshot block in its best chain.",
                                         lacking->GetId())),
              1u);
    // Sixteen blocks were allowed, but the peer's chain ends ten above the base.
    EXPECT_EQ(Heights(NextBlocks(having, 16, staller)), Range(base->nHeight + 1, base->nHeight + 10));
}

} // namespace
