/*
 * Feeds whole cmpctblock messages through the receive path and checks which reaction follows:
 * silence, punishment, getheaders, a getblocktxn for the gaps, a getdata for the full block, or
 * completion from the pool alone. What is missing is steered by PoolTxs, which makes as many
 * transactions as its first argument says and puts the first few, as many as the second says, in
 * the pool. Since the coinbase takes position 0, the transaction at place i of the list sits at
 * i+1 in the block. Next and NextBlockTxnRequest pick a peer by the order in which Serving created
 * it, so that order matters in each test.
 */
#include <net_processing_impl.h>

#include <blockencodings.h>
#include <chain.h>
#include <logging.h>
#include <protocol.h>
#include <test/util/peerman_blockmsgs_fixture.h>
#include <tinyformat.h>
#include <validation.h>
#include <validation_header_refusal.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using CT = ConnectionType;
using tinyformat::FormatToString;

class CompactBlockMessages : public PeerManagerBlockMessagesTest
{
protected:
    /** The indexes of a "getblocktxn" the peer at `index` must receive next. */
    std::vector<uint16_t> NextBlockTxnRequest(size_t index, const uint256& hash)
    {
        const V1Message message{Next(index)};
        EXPECT_EQ(message.type, "getblocktxn");
        BlockTransactionsRequest request;
        // Reading the request undoes the difference encoding, so callers compare absolute
        // positions in the block.
        DataStream{message.payload} >> request;
        EXPECT_EQ(request.block_hash, hash);
        return request.indexes;
    }

    /** Occupies the peer with `count` requests of header-only blocks beside the tip. */
    void FillRequests(const CNode* node, int count)
    {
        CBlockIndex* side{HeadersOnTip(count)};
        // Walks back from the last new header through its parents, so a count of 16 occupies the
        // peer with 16 different blocks. With a count of 0 nothing is requested.
        for (; count > 0; --count, side = side->pprev) m_setup->RequestBlock(node->GetId(), side);
    }
};

TEST_F(CompactBlockMessages, BlocksWithoutAKnownParentOrWorkAreNotTaken)
{
    CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    CBlock orphan{BlockOn(PoolTxs(1, 1))};
    orphan.hashPrevBlock = TaggedHash(7);
    // The new parent hash changes the header's hash, so the proof of work has to be found again.
    m_setup->m_chain.chain.Grind(orphan);
    Receive(node, "cmpctblock", CompactOf(orphan));
    EXPECT_EQ(Sent(), 0u) << "nothing during initial download";

    LeaveInitialDownload();
    Receive(node, "cmpctblock", CompactOf(orphan));
    EXPECT_EQ(Next(0).type, "getheaders");
    const size_t after_first{Sent()};
    Receive(node, "cmpctblock", CompactOf(orphan));
    EXPECT_EQ(Sent(), after_first) << "at most one getheaders per two minutes";
    // One second past the 120-second limit, so the same message leads to a getheaders again.
    m_time.Set(std::chrono::seconds{GetTimeSeconds()} + std::chrono::seconds{121});
    Receive(node, "cmpctblock", CompactOf(orphan));
    EXPECT_EQ(Next(0).type, "getheaders");

    // A tip 150 blocks on leaves a block on genesis below the work threshold.
    CBlockIndex* genesis{Tip()};
    HeaderTipOn(Tip(), 150);
    // The parent is known this time, so only the work threshold can stop the block. The parent is
    // passed explicitly because BlockOn would otherwise build on the current tip.
    const CBlock low{BlockOn(PoolTxs(1, 1), genesis)};
    const size_t before_low{Sent()};
    Receive(node, "cmpctblock", CompactOf(low));
    EXPECT_EQ(m_log.Count(FormatToString("Ignoring low-work compact block from peer %d", node->GetId())), 1u);
    EXPECT_EQ(Lookup(low.GetHash()), nullptr) << "the header is not taken either";
    EXPECT_EQ(Sent(), before_low);
    EXPECT_FALSE(Marked(node));
}

TEST_F(CompactBlockMessages, AnInvalidHeaderIsPunished)
{
    CNode* node{Serving(CT::INBOUND, "1.2.3.1")};
    // The block arrives with valid proof of work, so the loop below steps the nonce until the
    // check fails. Everything else about the header stays as it was.
    CBlock block{BlockOn(PoolTxs(1, 1))};
    while (CheckProofOfWork(block.GetHash(), block.nBits, consensus())) ++block.nNonce;
    Receive(node, "cmpctblock", CompactOf(block));
    EXPECT_TRUE(Marked(node));
    EXPECT_EQ(m_log.Count("Misbehaving: peer=" + std::to_string(node->GetId()) + ": invalid header via cmpctblock"), 1u);
    EXPECT_EQ(InFlight(block.GetHash()), 0u);
}

TEST_F(CompactBlockMessages, AHeaderRefusedWithoutAVerdictEndsTheMessageQuietly)
{
    CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    const CBlock block{BlockOn(PoolTxs(2, 1))};
    // Makes validation turn down this one header without calling it invalid, so the peer must not
    // be blamed. The hook is global and captures the local block by reference, so it has to be
    // cleared before the test ends or a later call would use a dead object.
    g_refuse_header_for_testing = [&](const CBlockHeader& header) { return header.GetHash() == block.GetHash(); };
    Receive(node, "cmpctblock", CompactOf(block));
    g_refuse_header_for_testing = {};
    EXPECT_EQ(Sent(), 0u);
    EXPECT_FALSE(Marked(node));
    EXPECT_EQ(InFlight(block.GetHash()), 0u);
    EXPECT_EQ(Lookup(block.GetHash()), nullptr);

    Receive(node, "cmpctblock", CompactOf(block));
    // Position 0 is the coinbase and 1 comes from the pool, which leaves only 2 to ask for.
    EXPECT_EQ(NextBlockTxnRequest(0, block.GetHash()), std::vector<uint16_t>{2}) << "the same block is handled once validation judges it";
}

TEST_F(CompactBlockMessages, StoredAndOldBlocksOnlyAnswerOurOwnRequest)
{
    CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    CNode* other{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    CBlockIndex* parent{Tip()};
    const CBlockIndex* stored{StoreOnTip()};
    m_setup->RequestBlock(node->GetId(), stored);
    Receive(node, "cmpctblock", CompactOf(*m_blocks[stored->GetBlockHash()]));
    EXPECT_EQ(Sent(), 0u) << "stored data needs nothing, even when we asked for it";

    // A sibling of the tip has no more work than the tip.
    const CBlock sibling{BlockOn(PoolTxs(1, 1), parent)};
    // Nobody asked this peer for the sibling, so the block is not fetched. The message still puts
    // the header in the index, which the Lookup below depends on.
    Receive(other, "cmpctblock", CompactOf(sibling));
    EXPECT_EQ(Sent(), 0u);
    m_setup->RequestBlock(node->GetId(), Lookup(sibling.GetHash()));
    // Now the block answers our own request. It is not worth rebuilding without more work than the
    // tip, so the full block is asked for instead.
    Receive(node, "cmpctblock", CompactOf(sibling));
    const V1Message getdata{Next(0)};
    EXPECT_EQ(getdata.type, "getdata");
    EXPECT_EQ(Entries(ParseInventory(getdata.payload)), Entries({CInv{MSG_WITNESS_BLOCK, sibling.GetHash()}}));

    // Once stored and pruned: more work than the tip, yet no data and a known transaction count.
    const CBlock pruned{BlockOn(PoolTxs(1, 1))};
    CBlockIndex* pruned_entry{m_setup->m_chain.chain.Receive(pruned)};
    {
        const std::lock_guard lock{cs_main};
        m_setup->m_chain.chain.chainman().m_blockman.m_have_pruned = true;
        // Clearing only the data flag leaves the transaction count in the entry, and that count is
        // what tells a block we once had from one known by its header alone.
        pruned_entry->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA);
    }
    const size_t before_pruned{Sent()};
    Receive(other, "cmpctblock", CompactOf(pruned));
    EXPECT_EQ(Sent(), before_pruned) << "not requested from this peer";
    PeerOf(node).m_remote_services = NODE_NETWORK;
    m_setup->RequestBlock(node->GetId(), pruned_entry);
    Receive(node, "cmpctblock", CompactOf(pruned));
    EXPECT_EQ(Entries(ParseInventory(Next(0).payload)), Entries({CInv{MSG_BLOCK, pruned.GetHash()}})) << "no witness flag for a peer without it";
}

TEST_F(CompactBlockMessages, ABlockWhollyInThePoolIsCompletedWithoutARoundTrip)
{
    LogCategoryOn cmpctblock{KXLog::CMPCTBLOCK};
    CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    const CBlock block{BlockOn(PoolTxs(3, 3))};
    // With three of three transactions in the pool and the coinbase sent along, no gap is left, so
    // the block is completed within this one message.
    Receive(node, "cmpctblock", CompactOf(block));
    EXPECT_EQ(Sent(), 0u) << "no getblocktxn";
    EXPECT_TRUE(Stored(block.GetHash()));
    EXPECT_EQ(InFlight(block.GetHash()), 0u);
    // A count of zero shows that the completion found the peer's own request still registered.
    EXPECT_EQ(m_log.Count("sent us block transactions for block we weren't expecting"), 0u);
    EXPECT_EQ(State(node).m_last_block_announcement, GetTimeSeconds()) << "a new header with more work than the tip";
}

TEST_F(CompactBlockMessages, MissingTransactionsAreAskedInOrderAndTheAnswerCompletesTheBlock)
{
    CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    const std::vector<CTransactionRef> made{PoolTxs(4, 2)};
    // The two missing transactions (not in the pool) at positions 1 and 3.
    const std::vector<CTransactionRef> txs{made[2], made[0], made[3], made[1]};
    // Behind the coinbase the order is made[2], made[0], made[3], made[1] at positions 1 to 4, so
    // pooled and missing transactions alternate and a wrong offset would show in the indexes.
    const CBlock block{BlockOn(txs)};
    Receive(node, "cmpctblock", CompactOf(block));
    EXPECT_EQ(NextBlockTxnRequest(0, block.GetHash()), (std::vector<uint16_t>{1, 3}));
    EXPECT_TRUE(InFlightFrom(block.GetHash(), node));

    // The repeat must leave the partial block alone, as the answer below still has to complete it.
    Receive(node, "cmpctblock", CompactOf(block));
    EXPECT_EQ(m_log.Count("Peer sent us compact block we were already syncing!"), 1u);

    BlockTransactions answer;
    answer.block_hash = block.GetHash();
    // The transactions carry no positions of their own, so they must follow the order of the
    // requested indexes, 1 and then 3.
    answer.transactions = {block.vtx[1], block.vtx[3]};
    Receive(node, "blocktxn", Bytes(answer));
    EXPECT_TRUE(Stored(block.GetHash()));
    EXPECT_EQ(InFlight(block.GetHash()), 0u);
    EXPECT_FALSE(Marked(node));
}

TEST_F(CompactBlockMessages, FarAheadBlocksAreFetchedWholeOrTakenAsAnnouncements)
{
    const std::vector<CBlock> between{m_setup->m_chain.chain.Extend(Tip(), 2)};
    // Two headers lie between, so this block is three above the tip. Its only transaction is in
    // the pool, which leaves the distance as the reason it is not rebuilt.
    const CBlock ahead{BlockOn(PoolTxs(1, 1), Lookup(between.back().GetHash()))};
    CNode* asked{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    CNode* announcer{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    m_setup->m_chain.chain.IndexHeader(ahead);
    m_setup->RequestBlock(asked->GetId(), Lookup(ahead.GetHash()));

    Receive(asked, "cmpctblock", CompactOf(ahead));
    EXPECT_EQ(Entries(ParseInventory(Next(0).payload)), Entries({CInv{MSG_WITNESS_BLOCK, ahead.GetHash()}}));

    // As a header announcement it leads to the direct fetch of the blocks up to it, oldest first.
    Receive(announcer, "cmpctblock", CompactOf(ahead));
    const V1Message getdata{Next(1)};
    EXPECT_EQ(getdata.type, "getdata");
    // The announced block itself is left out of the fetch because it is already in flight from the
    // other peer.
    EXPECT_EQ(Entries(ParseInventory(getdata.payload)), Entries({CInv{MSG_WITNESS_BLOCK, between[0].GetHash()},
                                                                 CInv{MSG_WITNESS_BLOCK, between[1].GetHash()}}));
    EXPECT_FALSE(InFlightFrom(ahead.GetHash(), announcer));
}

TEST_F(CompactBlockMessages, InvalidCompactBlocksArePunishedAndFailuresFallBack)
{
    CNode* first{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    CNode* second{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    const CBlock block{BlockOn(PoolTxs(2, 0))};

    CBlockHeaderAndShortTxIDs empty{block, 11};
    empty.short_ids.clear();
    // Without short ids and prefilled transactions the message describes a block with no
    // transactions at all, not even a coinbase.
    empty.prefilled.clear();
    // This peer goes before the others so that its removed request leaves the block free, and the
    // next peer is then truly the first in flight.
    Receive(second, "cmpctblock", Bytes(empty));
    EXPECT_TRUE(Marked(second));
    EXPECT_EQ(m_log.Count("invalid compact block"), 1u);
    EXPECT_EQ(InFlight(block.GetHash()), 0u) << "its request is removed";

    // Two equal short ids cannot be told apart: honest trouble, never punished.
    CBlockHeaderAndShortTxIDs clash{block, 11};
    clash.short_ids[1] = clash.short_ids[0];
    Receive(first, "cmpctblock", Bytes(clash));
    EXPECT_EQ(Entries(ParseInventory(Next(0).payload)), Entries({CInv{MSG_WITNESS_BLOCK, block.GetHash()}})) << "first in flight";
    EXPECT_TRUE(InFlightFrom(block.GetHash(), first));
    CNode* third{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.3")};
    const size_t before{Sent()};
    // The same clash from a peer that is not first in line brings no getdata, since the full block
    // is already on its way from the first.
    Receive(third, "cmpctblock", Bytes(clash));
    EXPECT_EQ(Sent(), before);
    EXPECT_FALSE(InFlightFrom(block.GetHash(), third)) << "a later peer's request is removed";
    EXPECT_FALSE(Marked(first));
    EXPECT_FALSE(Marked(third));
}

TEST_F(CompactBlockMessages, BusyBlocksAndPeersOnlyGetTheOptimisticReconstruction)
{
    struct Case {
        const char* name;
        int others_in_flight;
        int peer_requests;
    };
    // Each case reaches one limit alone: three requests for the same block, or 16 blocks from the
    // same peer. In the second case only one other peer has the block, so the limit per block
    // stays out of play.
    for (const Case& c : {Case{"three peers have the block", 3, 0}, Case{"the peer has 16 blocks in flight", 1, 16}}) {
        SCOPED_TRACE(c.name);
        const CBlock missing{BlockOn(PoolTxs(2, 1))};
        const CBlock whole{BlockOn(PoolTxs(2, 2))};
        CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.4.1")};
        FillRequests(node, c.peer_requests);
        std::vector<CNode*> others;
        for (int i{0}; i < c.others_in_flight; ++i) others.push_back(Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3." + std::to_string(i + 1)));
        for (const CBlock* block : {&missing, &whole}) {
            // The header has to be in the index before a request can be registered, so both blocks
            // are known before the peer sends them.
            CBlockIndex* entry{m_setup->m_chain.chain.IndexHeader(*block)};
            for (const CNode* other : others) m_setup->RequestBlock(other->GetId(), entry);
        }
        const size_t before{Sent()};
        Receive(node, "cmpctblock", CompactOf(missing));
        EXPECT_EQ(Sent(), before) << "no round trip for a missing transaction";
        // The count equals the other peers' requests, so the attempt left no request of its own
        // behind.
        EXPECT_EQ(InFlight(missing.GetHash()), others.size());
        EXPECT_FALSE(Stored(missing.GetHash()));

        // The limits forbid asking for more, not using what is at hand: with both transactions in
        // the pool the block is rebuilt and stored although this peer has no request for it.
        Receive(node, "cmpctblock", CompactOf(whole));
        EXPECT_EQ(Sent(), before);
        EXPECT_TRUE(Stored(whole.GetHash()));
        EXPECT_EQ(InFlight(whole.GetHash()), 0u) << "every peer's request ends";
        {
            const std::lock_guard lock{cs_main};
            ASSERT_TRUE(peerman().m_block_sources.contains(whole.GetHash()));
            EXPECT_EQ(peerman().m_block_sources.at(whole.GetHash()), std::make_pair(node->GetId(), false)) << "a rebuilt block";
        }
        for (CNode* other : others) m_setup->Disconnect(other);
        m_setup->Disconnect(node);
        m_peer_socks.clear();
    }
}

TEST_F(CompactBlockMessages, ALaterPeerIsAskedOnlyAsAChosenHighBandwidthPeer)
{
    struct Case {
        const char* name;
        bool high_bandwidth;
        CT type;
        std::vector<CT> in_flight_from;
        bool asked;
    };
    // A peer not chosen for high bandwidth is never asked while another has the block. A chosen
    // outbound peer is asked even beside two inbound ones. For a chosen inbound peer the last of
    // the three places is open only if an outbound peer already holds one: two inbound holders
    // refuse it, one inbound and one outbound let it in.
    const std::vector<Case> cases{
        {"outbound high-bandwidth", true, CT::OUTBOUND_FULL_RELAY, {CT::INBOUND, CT::INBOUND}, true},
        {"outbound low-bandwidth", false, CT::OUTBOUND_FULL_RELAY, {CT::OUTBOUND_FULL_RELAY}, false},
        {"inbound, one peer has it", true, CT::INBOUND, {CT::INBOUND}, true},
        {"inbound, two inbound peers have it", true, CT::INBOUND, {CT::INBOUND, CT::INBOUND}, false},
        {"inbound, an outbound peer has it", true, CT::INBOUND, {CT::INBOUND, CT::OUTBOUND_FULL_RELAY}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CNode*> earlier;
        for (size_t i{0}; i < c.in_flight_from.size(); ++i) earlier.push_back(Serving(c.in_flight_from[i], "1.2.3." + std::to_string(i + 1)));
        CNode* node{Serving(c.type, "1.2.4.1")};
        // Set by hand before the message arrives, since the decision reads it while handling the
        // compact block.
        node->m_compact_hb_to = c.high_bandwidth;
        const CBlock block{BlockOn(PoolTxs(2, 1))};
        CBlockIndex* entry{m_setup->m_chain.chain.IndexHeader(block)};
        for (const CNode* other : earlier) m_setup->RequestBlock(other->GetId(), entry);

        const size_t before{Sent()};
        Receive(node, "cmpctblock", CompactOf(block));
        if (c.asked) {
            // The earlier peers were created first, so the tested peer's index equals their
            // number. The block has one transaction in the pool and one missing, at position 2.
            EXPECT_EQ(NextBlockTxnRequest(earlier.size(), block.GetHash()), std::vector<uint16_t>{2});
        } else {
            EXPECT_EQ(Sent(), before);
        }
        EXPECT_EQ(InFlightFrom(block.GetHash(), node), c.asked);
        // With two earlier peers this gives 3 when the new one is asked and 2 when it is not.
        EXPECT_EQ(InFlight(block.GetHash()), earlier.size() + (c.asked ? 1 : 0)) << "the earlier requests stay";
        for (CNode* other : earlier) m_setup->Disconnect(other);
        m_setup->Disconnect(node);
        // Emptied so that in the next pass peer indexes start at zero again, which the index taken
        // from the number of earlier peers relies on.
        m_peer_socks.clear();
    }
}

} // namespace
