/*
 * Feeds header batches straight into the peer manager's header handling and checks what comes out:
 * index entries, per-peer state, log lines and the bytes sent to the peer. A typical test
 * handshakes a peer, builds headers on a chosen parent, passes them to Process and reads the
 * results. State carries over between the steps of a test, such as indexed headers, clock, log
 * counts and blocks in flight, so the order of the steps matters. Log checks count matching lines
 * since the test began, so peer ids or hashes in the text keep the steps apart.
 */
#include <net_processing_impl.h>

#include <chain.h>
#include <logging.h>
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

// Fixture shared by the tests here. It wraps the call under test and the two questions asked most
// often afterwards: was the header stored, and is the peer due for discouragement.
class PeerManagerHeaders : public PeerManagerSyncTest
{
protected:
    // Puts the mocked clock one minute past the tip's time; tests that step the clock count on
    // from there.
    PeerManagerHeaders() { m_time.Set(std::chrono::seconds{Tip()->nTime + 60}); }

    // Calls the handler directly, without a network message or its parsing. The node must come
    // from Handshaken, because its Peer entry is looked up here. The headers are taken by value
    // and moved on, so a caller can send the same vector again.
    void Process(CNode* node, std::vector<CBlockHeader> headers, bool via_compact_block = false)
    {
        peerman().ProcessHeadersMessage(*node, PeerOf(node), std::move(headers), via_compact_block);
    }

    // True for header-only entries too, and for entries off the active chain; it does not mean
    // that the block was received.
    bool Indexed(const uint256& hash) { return m_setup->m_chain.chain.Lookup(hash) != nullptr; }
    // Reads the pending flag under the mutex that guards it. The flag is set by a misbehaviour
    // report, so it shows a punishment before any disconnect takes place.
    bool Marked(CNode* node)
    {
        Peer& peer{PeerOf(node)};
        const std::lock_guard lock{peer.m_misbehaviour_mutex};
        return peer.m_discourage_pending;
    }
    CBlockHeader TipHeader() { return Tip()->GetBlockHeader(); }
    CBlockHeader GenesisHeader() { return m_setup->m_chain.chain.params().genesis; }

    /** Headers on the tip made the active chain (as header-only entries), so that a short fork is cheap. */
    void LongActiveChain(size_t count)
    {
        // The last number is a salt: different salts on the same parent give different chains. 100
        // keeps this chain apart from the ones the tests build with small salts.
        const std::vector<CBlockHeader> headers{MakeHeaders(TipHeader(), count, consensus(), 100)};
        BlockValidationState state;
        const CBlockIndex* last{nullptr};
        // The first true says that the work was checked already, so these headers are stored
        // without the low-work test that a peer's headers go through.
        ASSERT_TRUE(m_setup->m_chain.chain.chainman().ProcessNewBlockHeaders(headers, true, state, &last)) << state.ToString();
        const std::lock_guard lock{cs_main};
        // Moves just the active chain's tip pointer; no block is connected or has data. The
        // const_cast is needed because the header call hands back a pointer to const.
        m_setup->m_chain.chainstate().m_chain.SetTipIndex(const_cast<CBlockIndex*>(last));
    }

};

// Runs four faulty batches, each from a new peer. Whatever the fault, the peer is marked, a single
// reason is logged and no header of the batch is stored.
TEST_F(PeerManagerHeaders, ProofOfWorkThenContinuityAreCheckedBeforeAnythingIsStored)
{
    struct Case {
        const char* name;
        std::vector<CBlockHeader> headers;
        const char* text;
    };
    // The final false asks for headers that miss their target.
    std::vector<CBlockHeader> bad_and_broken{MakeHeaders(TipHeader(), 2, consensus(), 2, false)};
    // A new parent hash changes the header's own hash, which might then meet the target by chance.
    // The nonce is stepped until it misses again, so this header has both faults for certain.
    bad_and_broken[1].hashPrevBlock = TaggedHash(9);
    while (CheckProofOfWork(bad_and_broken[1].GetHash(), bad_and_broken[1].nBits, consensus())) ++bad_and_broken[1].nNonce;
    // Two valid children of the same tip: the second names the tip as its parent, not the first
    // header, which breaks the sequence.
    std::vector<CBlockHeader> broken{MakeHeaders(TipHeader(), 1, consensus(), 3)};
    broken.push_back(MakeHeaders(TipHeader(), 1, consensus(), 4)[0]);
    std::vector<CBlockHeader> bad_last{MakeHeaders(TipHeader(), 3, consensus(), 5)};
    // Restarts the nonce search for a failing hash on the last header alone. The two before it
    // stay valid, which shows that the whole batch is checked before its first header is stored.
    bad_last.back().nNonce = 0;
    while (CheckProofOfWork(bad_last.back().GetHash(), bad_last.back().nBits, consensus())) ++bad_last.back().nNonce;
    const std::vector<Case> cases{
        {"one header missing its target", MakeHeaders(TipHeader(), 1, consensus(), 1, false), "header with invalid proof of work"},
        {"the last of three missing its target", bad_last, "header with invalid proof of work"},
        {"missing the target and not continuous", bad_and_broken, "header with invalid proof of work"},
        {"not continuous", broken, "non-continuous headers sequence"},
    };
    int n{0};
    for (const Case& c : cases) {
        CNode* node{Handshaken(CT::OUTBOUND_FULL_RELAY, FormatToString("1.2.3.%d", ++n))};
        Process(node, c.headers);
        EXPECT_TRUE(Marked(node)) << c.name;
        // For the batch with both faults, this text shows that proof of work is checked before
        // continuity.
        EXPECT_EQ(m_log.Count(FormatToString("Misbehaving: peer=%d: %s", node->GetId(), c.text)), 1u) << c.name;
        for (const CBlockHeader& header : c.headers) EXPECT_FALSE(Indexed(header.GetHash())) << c.name;
    }
}

// Follows one peer through both phases of the low-work sync, then compares peers whose short
// chains are ignored, let through or already known. The steps share one index, so they cannot be
// reordered freely.
TEST_F(PeerManagerHeaders, LowWorkChainsArePresyncedOrIgnoredAndAnEmptyAnswerEndsThePresync)
{
    // With equal work per block, 2,200 new blocks put the threshold at 2,056 blocks' work or more,
    // above a 2,000-block fork from genesis but below one of 4,000.
    LongActiveChain(2'200);
    // The threshold is the tip's work less 144 blocks': a fork of 2,000 from genesis stays below it.
    const arith_uint256 tip_work{Tip()->nChainWork};
    EXPECT_EQ(peerman().HeadersWorkThreshold(), tip_work - GetBlockProof(*Tip()) * 144);

    CNode* syncing{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    // 2,000 headers fill a message, so the peer may have more. That is why the low-work chain
    // starts a pre-sync and is not simply ignored.
    const std::vector<CBlockHeader> fork{MakeHeaders(GenesisHeader(), 2'000, consensus(), 8)};
    Process(syncing, fork);
    for (const CBlockHeader& header : fork) ASSERT_FALSE(Indexed(header.GetHash()));
    {
        const std::lock_guard lock{PeerOf(syncing).m_low_work_sync_mutex};
        EXPECT_NE(PeerOf(syncing).m_low_work_sync, nullptr);
    }
    {
        const std::lock_guard lock{peerman().m_presync_mutex};
        ASSERT_TRUE(peerman().m_presync_stats.contains(syncing->GetId()));
        const HeadersPresyncStats& stats{peerman().m_presync_stats.at(syncing->GetId())};
        // The second member holds height and time during the first phase and is empty once the
        // re-download begins.
        ASSERT_TRUE(stats.second.has_value());
        EXPECT_EQ(stats.second->first, 2'000);
        EXPECT_EQ(stats.second->second, std::chrono::seconds{fork.back().nTime});
        EXPECT_EQ(peerman().m_presync_best_peer, syncing->GetId());
    }
    // Reads the signal and clears it in one step, so that the check after the second peer sees
    // only a newly raised one.
    EXPECT_TRUE(peerman().m_presync_signal_pending.exchange(false));
    EXPECT_EQ(m_log.Count(FormatToString("more getheaders (from %s) to peer=%d", fork.back().GetHash().ToString(), syncing->GetId())), 1u);
    // The last socket is the far end of the newest peer, so this read has to come before the next
    // handshake.
    const std::optional<V1Message> request{ReadUntil(*m_peer_socks.back(), "getheaders")};
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(ParseGetHeaders(request->payload).locator.front(), fork.back().GetHash());

    // Equal statistics do not take the best place from the peer that holds it.
    CNode* second{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    Process(second, fork);
    {
        const std::lock_guard lock{peerman().m_presync_mutex};
        EXPECT_EQ(peerman().m_presync_best_peer, syncing->GetId());
    }
    EXPECT_FALSE(peerman().m_presync_signal_pending);

    // The next full message feeds the running pre-sync; with the threshold reached it re-downloads.
    const std::vector<CBlockHeader> more{MakeHeaders(fork.back(), 2'000, consensus(), 10)};
    // 2,000 + 2,000 headers pass the threshold. The first phase does not store headers, so even
    // now the chain is unknown to the index and has to be fetched again from genesis.
    Process(syncing, more);
    EXPECT_EQ(m_log.Count(FormatToString("more getheaders (from %s) to peer=%d", GenesisHeader().GetHash().ToString(), syncing->GetId())), 1u)
        << "the re-download starts at the chain start";
    EXPECT_FALSE(Indexed(more.back().GetHash()));
    {
        const std::lock_guard lock{peerman().m_presync_mutex};
        EXPECT_FALSE(peerman().m_presync_stats.at(syncing->GetId()).second.has_value()) << "past the first phase";
    }

    // Ten headers are not a full message, so nothing more is expected and no pre-sync starts.
    // Genesis has height 0, hence height=10 in the log.
    const std::vector<CBlockHeader> short_fork{MakeHeaders(GenesisHeader(), 10, consensus(), 9)};
    CNode* plain{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.3")};
    Process(plain, short_fork);
    EXPECT_EQ(m_log.Count(FormatToString("Ignoring low-work chain (height=10) from peer=%d", plain->GetId())), 1u);
    EXPECT_FALSE(Indexed(short_fork.back().GetHash()));
    EXPECT_FALSE(Marked(plain)) << "a cheap chain is no offence";

    // This has to follow the plain peer's case: once the noban peer has sent the fork, its headers
    // are indexed and the earlier check would fail.
    CNode* noban{Handshaken(CT::INBOUND, "1.2.3.4", WITNESS_SERVICES, NetPermissionFlags::NoBan)};
    Process(noban, short_fork);
    EXPECT_TRUE(Indexed(short_fork.back().GetHash())) << "a noban peer skips the work test";

    // Headers of our own chain: their last one is known on it, so no work test.
    std::vector<CBlockHeader> ours;
    // Same length and height as the ignored fork, so the only difference is that these blocks lie
    // on the active chain.
    for (int height{1}; height <= 10; ++height) ours.push_back(Tip()->GetAncestor(height)->GetBlockHeader());
    CNode* known{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.5")};
    Process(known, ours);
    EXPECT_EQ(m_log.Count(FormatToString("Ignoring low-work chain (height=10) from peer=%d", known->GetId())), 0u);
    EXPECT_FALSE(Marked(known));

    // Makes a request look outstanding, so that its reset by the empty message can be seen.
    PeerOf(syncing).m_last_getheaders_time = NodeClock::now();
    Process(syncing, {});
    {
        const std::lock_guard lock{PeerOf(syncing).m_low_work_sync_mutex};
        EXPECT_EQ(PeerOf(syncing).m_low_work_sync, nullptr);
    }
    {
        const std::lock_guard lock{peerman().m_presync_mutex};
        EXPECT_FALSE(peerman().m_presync_stats.contains(syncing->GetId()));
        // Only the answering peer's statistics are dropped; the second peer's pre-sync goes on.
        EXPECT_TRUE(peerman().m_presync_stats.contains(second->GetId()));
    }
    EXPECT_EQ(PeerOf(syncing).m_last_getheaders_time, NodeClock::time_point{}) << "the empty answer is the answer to our request";
}

// Sends the same unconnecting batch at set times and checks when a new request goes out. The log
// line comes with the request, so its count stands for the number of requests.
TEST_F(PeerManagerHeaders, UnconnectingHeadersAskAtMostEvery120SecondsAndAreNeverPunished)
{
    CNode* node{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    // A changed time gives the parent a hash that is not in the index, while the headers built on
    // it are valid in themselves.
    CBlockHeader orphan_parent{TipHeader()};
    orphan_parent.nTime += 1000;
    const std::vector<CBlockHeader> headers{MakeHeaders(orphan_parent, 3, consensus(), 1)};
    const std::string line{FormatToString("received header %s: missing prev block %s, sending getheaders (%d) to end (peer=%d)",
                                          headers[0].GetHash().ToString(), headers[0].hashPrevBlock.ToString(), Tip()->nHeight, node->GetId())};
    const std::chrono::seconds start{GetTimeSeconds()};
    struct Step {
        std::chrono::seconds after;
        size_t lines;
    };
    // The wait must exceed 120 seconds since the last request sent, not since the last message.
    // Asked at 0, the node stays silent at 60 and 120 and asks at 121; 241 is exactly 120 later
    // and silent, 242 asks again.
    for (const Step step : {Step{0s, 1}, Step{60s, 1}, Step{120s, 1}, Step{121s, 2}, Step{241s, 2}, Step{242s, 3}}) {
        m_time.Set(start + step.after);
        Process(node, headers);
        EXPECT_EQ(m_log.Count(line), step.lines) << step.after.count();
    }
    for (size_t i{0}; i < 3; ++i) {
        const std::optional<V1Message> request{ReadMessage(*m_peer_socks.back())};
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->type, "getheaders");
        const GetHeadersPayload payload{ParseGetHeaders(request->payload)};
        EXPECT_EQ(payload.version, 70016);
        // The locator starts at our own tip, since none of the received headers was stored.
        EXPECT_EQ(payload.locator.front(), Tip()->GetBlockHash());
        EXPECT_EQ(payload.stop, uint256{});
    }
    EXPECT_FALSE(Marked(node));
    EXPECT_FALSE(Indexed(headers.back().GetHash()));
    // The last hash is remembered for the peer even though no index entry exists for it yet.
    EXPECT_EQ(State(node).m_pending_announce_hash, headers.back().GetHash());
}

// Checks how the "Saw new header" line depends on initial download and log category, then how the
// size of a message decides whether more is requested.
TEST_F(PeerManagerHeaders, AcceptedHeadersAreLoggedAndAFullConnectingMessageAsksForMore)
{
    CNode* node{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    ASSERT_TRUE(m_setup->m_chain.chain.chainman().IsInitialBlockDownload());
    const std::vector<CBlockHeader> quiet{MakeHeaders(TipHeader(), 2, consensus(), 1)};
    Process(node, quiet);
    EXPECT_TRUE(Indexed(quiet.back().GetHash()));
    EXPECT_EQ(m_log.Count("Saw new header"), 0u) << "a debug line of the validation category during initial download";
    {
        // Switches the category on for this block; the same kind of message now leaves a line
        // although initial download still runs.
        LogCategoryOn validation{KXLog::VALIDATION};
        const std::vector<CBlockHeader> seen{MakeHeaders(TipHeader(), 2, consensus(), 2)};
        Process(node, seen);
        EXPECT_EQ(m_log.Count(FormatToString("Saw new header hash=%s height=%d peer=%d", seen.back().GetHash().ToString(),
                                             Tip()->nHeight + 2, node->GetId())),
                  1u);
    }
    {
        const std::lock_guard lock{cs_main};
        // Leaves initial download, which the quiet case above depended on and the info line below
        // must not be in.
        m_setup->m_chain.chain.chainman().UpdateIBDStatus();
    }
    ASSERT_FALSE(m_setup->m_chain.chain.chainman().IsInitialBlockDownload());

    // The parent sits two above the tip, so the last header of the full message is at the tip's
    // height + 2,002.
    const CBlockIndex* parent{m_setup->m_chain.chain.Lookup(quiet.back().GetHash())};
    const std::vector<CBlockHeader> full{MakeHeaders(quiet.back(), 2'000, consensus(), 3)};
    Process(node, full);
    EXPECT_TRUE(Indexed(full.back().GetHash()));
    EXPECT_EQ(m_log.Count(FormatToString("Saw new header hash=%s height=%d peer=%d", full.back().GetHash().ToString(), parent->nHeight + 2'000,
                                         node->GetId())),
              1u)
        << "an info line once out of initial download";
    EXPECT_EQ(m_log.Count(FormatToString("more getheaders (%d) to end to peer=%d", parent->nHeight + 2'000, node->GetId())), 1u);

    // Called directly with true, which selects the compact-block wording of the line.
    peerman().LogBlockHeader(*parent, *node, true);
    EXPECT_EQ(m_log.Count(FormatToString("Saw new cmpctblock header hash=%s height=%d peer=%d", quiet.back().GetHash().ToString(),
                                         parent->nHeight, node->GetId())),
              1u);

    // One short of a full message: the peer has nothing more.
    PeerOf(node).m_last_getheaders_time = {};
    Process(node, MakeHeaders(full.back(), 1'999, consensus(), 4));
    // The bare prefix matches such lines for any height, so the one counted is still that of the
    // full message.
    EXPECT_EQ(m_log.Count("more getheaders ("), 1u);
}

// Sends a header whose index entry is already marked as failed. An outbound peer is warned about
// and marked; an inbound peer that does the same gets neither.
TEST_F(PeerManagerHeaders, AHeaderMarkedInvalidWarnsAndPunishesOnlyOutboundPeers)
{
    const std::vector<CBlockHeader> headers{MakeHeaders(TipHeader(), 1, consensus(), 1)};
    CNode* first{Handshaken(CT::INBOUND, "1.2.3.1")};
    // The header must first be stored as valid, because the failure flag is set on its index
    // entry.
    Process(first, headers);
    {
        const std::lock_guard lock{cs_main};
        ChainstateManager& chainman{m_setup->m_chain.chain.chainman()};
        chainman.m_blockman.LookupBlockIndex(headers[0].GetHash())->nStatus |= BLOCK_FAILED_VALID;
        // Otherwise the best header could still point at the entry just marked as failed.
        chainman.m_best_header = Tip();
    }
    for (const CT type : {CT::INBOUND, CT::OUTBOUND_FULL_RELAY}) {
        CNode* node{Handshaken(type, type == CT::INBOUND ? "1.2.3.2" : "1.2.3.3")};
        Process(node, headers);
        const bool outbound{type != CT::INBOUND};
        EXPECT_EQ(m_log.Count(FormatToString("(received from peer=%d). If this happens with all peers, consider database corruption (that "
                                             "-reindex may fix) or a potential consensus incompatibility.",
                                             node->GetId())),
                  outbound ? 1u : 0u);
        EXPECT_EQ(Marked(node), outbound);
        EXPECT_EQ(m_log.Count(FormatToString("Misbehaving: peer=%d: invalid header received", node->GetId())), outbound ? 1u : 0u);
    }
}

// Checks the state kept per peer: best known block, time of the last announcement, and the
// protection given to outbound peers that know our tip.
TEST_F(PeerManagerHeaders, PeerStateFollowsTheHeadersAndAtMostFourOutboundPeersAreProtected)
{
    CNode* announcer{Handshaken(CT::INBOUND, "1.2.3.1")};
    // Moves the clock past the handshake so that the recorded time can be told from it.
    m_time.Set(std::chrono::seconds{GetTimeSeconds() + 5});
    const std::vector<CBlockHeader> headers{MakeHeaders(TipHeader(), 1, consensus(), 1)};
    Process(announcer, headers);
    EXPECT_EQ(State(announcer).m_last_block_announcement, GetTimeSeconds());
    EXPECT_EQ(State(announcer).m_best_known_block->GetBlockHash(), headers[0].GetHash());

    // The whole active chain up to the tip, so a peer sending it has shown as much work as we
    // have.
    std::vector<CBlockHeader> ours;
    for (int height{1}; height <= Tip()->nHeight; ++height) ours.push_back(Tip()->GetAncestor(height)->GetBlockHeader());
    std::vector<CNode*> outbound;
    for (int i{0}; i < 5; ++i) {
        outbound.push_back(Handshaken(CT::OUTBOUND_FULL_RELAY, FormatToString("1.2.4.%d", i + 1)));
        Process(outbound.back(), ours);
    }
    CNode* block_relay{Handshaken(CT::BLOCK_RELAY, "1.2.5.1")};
    Process(block_relay, ours);
    EXPECT_EQ(State(block_relay).m_last_block_announcement, 0) << "nothing new";
    for (int i{0}; i < 5; ++i) {
        // All five sent the same headers, so the order of arrival decides: indexes 0 to 3 are
        // protected and index 4 finds the four places taken.
        EXPECT_EQ(State(outbound[i]).m_chain_sync.m_protected, i < 4) << i;
        EXPECT_EQ(m_log.Count(FormatToString("Protecting outbound peer=%d from eviction", outbound[i]->GetId())), i < 4 ? 1u : 0u);
    }
    EXPECT_FALSE(State(block_relay).m_chain_sync.m_protected);
    EXPECT_EQ(peerman().m_outbound_peers_with_protect_from_disconnect, 4);
    EXPECT_FALSE(outbound[0]->m_disconnect_requested) << "a zero minimum work is always met";
}

// Rebuilds the setup with a minimum chain work that the short test chain cannot reach, so that
// peers can be judged to have too little.
class PeerManagerHeadersMinimumWork : public PeerManagerHeaders
{
protected:
    PeerManagerHeadersMinimumWork()
    {
        // m_builder is left on the replaced chain: these tests do not use it.
        m_setup.reset();
        m_setup = std::make_unique<PeerManagerSetup>(PeerManagerOptions{}, false,
                                                     [](ChainstateManager::Options& options) { options.minimum_chain_work = arith_uint256{1} << 200; });
        // The clock is set again because the tip now belongs to the new setup.
        m_time.Set(std::chrono::seconds{Tip()->nTime + 60});
    }
};

// Sends the same short chain from four connection types. Full-relay and block-relay outbound peers
// are dropped; inbound and manual ones stay connected.
TEST_F(PeerManagerHeadersMinimumWork, InInitialDownloadOutboundRelayPeersWithTooLittleWorkAreDropped)
{
    ASSERT_TRUE(m_setup->m_chain.chain.chainman().IsInitialBlockDownload());
    std::vector<CBlockHeader> ours;
    for (int height{1}; height <= Tip()->nHeight; ++height) ours.push_back(Tip()->GetAncestor(height)->GetBlockHeader());
    int n{0};
    for (const CT type : {CT::OUTBOUND_FULL_RELAY, CT::BLOCK_RELAY, CT::INBOUND, CT::MANUAL}) {
        CNode* node{Handshaken(type, FormatToString("1.2.3.%d", ++n))};
        Process(node, ours);
        const bool dropped{type == CT::OUTBOUND_FULL_RELAY || type == CT::BLOCK_RELAY};
        EXPECT_EQ(bool{node->m_disconnect_requested}, dropped) << n;
        EXPECT_EQ(m_log.Count(FormatToString("outbound peer headers chain has insufficient work, %s", node->DisconnectMsg())), dropped ? 1u : 0u);
        EXPECT_FALSE(State(node).m_chain_sync.m_protected) << "a dropped peer is not protected";
    }
    // A full message may have more behind it: no verdict yet.
    CNode* more{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.9", WITNESS_SERVICES, NetPermissionFlags::NoBan)};
    Process(more, MakeHeaders(TipHeader(), 2'000, consensus(), 7));
    EXPECT_FALSE(more->m_disconnect_requested);
}

// Pins both limits of the direct fetch: 16 blocks per request, and no request at all when the new
// branch is too long.
TEST_F(PeerManagerHeaders, DirectFetchAsksForAtMostSixteenOldestFirst)
{
    CNode* node{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    // With 17 headers, indexes 0 to 15 are requested and the newest is left for later.
    const std::vector<CBlockHeader> headers{MakeHeaders(TipHeader(), 17, consensus(), 1)};
    Process(node, headers);
    const std::optional<V1Message> getdata{ReadUntil(*m_peer_socks.back(), "getdata")};
    ASSERT_TRUE(getdata.has_value());
    const std::vector<CInv> inventory{ParseInventory(getdata->payload)};
    ASSERT_EQ(inventory.size(), 16u);
    for (size_t i{0}; i < inventory.size(); ++i) {
        EXPECT_EQ(inventory[i].type, uint32_t{MSG_WITNESS_BLOCK}) << i;
        EXPECT_EQ(inventory[i].hash, headers[i].GetHash()) << i;
    }
    EXPECT_EQ(State(node).m_blocks_in_flight.size(), 16u);
    EXPECT_EQ(m_log.Count(FormatToString("Requesting block %s from peer=%d", headers[0].GetHash().ToString(), node->GetId())), 1u);
    EXPECT_EQ(m_log.Count(FormatToString("Downloading blocks toward %s (%d) via headers direct fetch", headers.back().GetHash().ToString(),
                                         Tip()->nHeight + 17)),
              1u);

    CNode* far{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    // One more than the 17 above is enough to count as a large reorg, even though this branch
    // merely extends the tip.
    const std::vector<CBlockHeader> reorg{MakeHeaders(TipHeader(), 18, consensus(), 2)};
    // Counted after the handshake, so that its messages do not blur the check that nothing is
    // sent.
    const size_t sent{Sent()};
    Process(far, reorg);
    EXPECT_EQ(m_log.Count(FormatToString("Large reorg, won't direct fetch to %s (%d)", reorg.back().GetHash().ToString(), Tip()->nHeight + 18)), 1u);
    EXPECT_EQ(Sent(), sent);
    EXPECT_TRUE(State(far).m_blocks_in_flight.empty());
}

// Three peers each announce a different block on the tip, and the inventory type of the resulting
// request is compared.
TEST_F(PeerManagerHeaders, ACompactBlockIsAskedForOnlyAsTheSingleBlockInFlight)
{
    // The tip's block as connection leaves it: received and valid up to its scripts.
    for (int height{1}; height <= Tip()->nHeight; ++height) {
        CBlockIndex* block{Tip()->GetAncestor(height)};
        m_builder.Receive(*block);
        const std::lock_guard lock{cs_main};
        // The validity level is a number held in the masked bits, so it is cleared before the new
        // one is set; the other status flags are kept. A compact block is requested only on a
        // sufficiently validated parent.
        block->nStatus = (block->nStatus & ~static_cast<uint32_t>(BLOCK_VALID_MASK)) | BLOCK_VALID_SCRIPTS;
    }
    struct Case {
        bool provides_cmpct;
        uint32_t expected;
    };
    // The second compact-block peer finds the first one's block in flight.
    const std::vector<Case> cases{{false, MSG_WITNESS_BLOCK}, {true, MSG_CMPCT_BLOCK}, {true, MSG_WITNESS_BLOCK}};
    uint32_t salt{0};
    for (const Case& c : cases) {
        CNode* node{Handshaken(CT::OUTBOUND_FULL_RELAY, FormatToString("1.2.3.%d", ++salt))};
        {
            const std::lock_guard lock{cs_main};
            // Set by hand in place of the peer's own message, and before Process, which reads it
            // when choosing the type.
            peerman().State(node->GetId())->m_provides_cmpct = c.provides_cmpct;
        }
        // The salt is also the peer's number, so the three blocks differ and none counts as
        // already requested.
        Process(node, MakeHeaders(TipHeader(), 1, consensus(), salt));
        const std::optional<V1Message> getdata{ReadUntil(*m_peer_socks.back(), "getdata")};
        ASSERT_TRUE(getdata.has_value()) << salt;
        const std::vector<CInv> inventory{ParseInventory(getdata->payload)};
        ASSERT_EQ(inventory.size(), 1u);
        EXPECT_EQ(inventory[0].type, c.expected) << salt;
        if (salt == 1) {
            // Out of the way, so that the compact case is alone in flight.
            const std::lock_guard lock{cs_main};
            peerman().RemoveBlockRequest(inventory[0].hash, std::nullopt);
        }
    }
}

} // namespace
