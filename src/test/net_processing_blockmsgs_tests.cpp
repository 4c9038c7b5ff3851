/*
 * Hands raw peer messages to the peer manager and checks the outcome: replies at the peer's end of
 * a connection, log lines, stored headers and blocks, and whether the sender is marked for
 * punishment. A test opens a peer with Serving, passes a payload to Receive, then reads the reply
 * with Next or asks the fixture what changed. Chain, peers and log are shared through the fixture,
 * so blocks, requests and planted state must be in place before the message arrives. One test
 * builds its own chain and peer manager, because it needs a minimum chain work above zero.
 */
#include <net_processing_impl.h>

#include <blockencodings.h>
#include <chain.h>
#include <chainparams.h>
#include <logging.h>
#include <protocol.h>
#include <test/util/header_chain.h>
#include <test/util/peerman_blockmsgs_fixture.h>
#include <test/util/tcp_pair.h>
#include <test/util/test_chain.h>
#include <tinyformat.h>
#include <tx_ser_params.h>
#include <util/chaintype.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using CT = ConnectionType;
using tinyformat::FormatToString;

class BlockMessages : public PeerManagerBlockMessagesTest
{
protected:
    // Must match the logged text exactly, peer id included, so that a count of 1 ties the
    // punishment to this peer and this reason.
    std::string MisbehavingLine(const CNode* node, const std::string& reason)
    {
        return FormatToString("Misbehaving: peer=%d: %s", node->GetId(), reason);
    }

    /** A "headers" payload; each entry's transaction count is `tx_count`. */
    static std::vector<uint8_t> HeadersPayload(const std::vector<CBlockHeader>& headers, uint64_t tx_count = 0)
    {
        std::vector<uint8_t> payload;
        // The writer grows the vector as it goes. Two headers with a count of 0 give 1 + 2 * (80 +
        // 1) = 163 bytes.
        ByteVectorWriter writer{payload, 0};
        WriteCompactSize(writer, headers.size());
        for (const CBlockHeader& header : headers) {
            writer << header;
            WriteCompactSize(writer, tx_count);
        }
        return payload;
    }

    // Witnesses are included; without them the receiver could not check the witness commitment and
    // would take an honest block for a changed one.
    std::vector<uint8_t> BlockPayload(const CBlock& block) { return Bytes(TX_SER_WITH_WITNESS(block)); }

    /** The block with the witness of its second transaction changed: same header, wrong commitment. */
    static CBlock WithChangedWitness(const CBlock& block)
    {
        // The block needs a second transaction with at least one input. The header's merkle root
        // covers txids, which leave witnesses out, so the proof of work still holds and the
        // witness commitment alone fails.
        CBlock mutated{block};
        CMutableTransaction tx{*mutated.vtx[1]};
        tx.vin[0].scriptWitness.stack = {{0x09}};
        mutated.vtx[1] = MakeTransactionRef(std::move(tx));
        return mutated;
    }

    BlockTransactions NextBlockTxn(size_t index)
    {
        // Takes the next message waiting at that peer's end. Repeated calls with index 0 return
        // successive replies, so the index does not count messages. A wrong type fails the test
        // but decoding still goes on.
        const V1Message message{Next(index)};
        EXPECT_EQ(message.type, "blocktxn");
        BlockTransactions answer;
        DataStream stream{message.payload};
        stream >> answer;
        return answer;
    }
};

TEST_F(BlockMessages, WhileBlocksAreLoadedOnlyGetblocktxnIsHandled)
{
    CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    // Has to come before the messages: the peer is set up normally and then finds the node busy
    // loading.
    SetLoadingBlocks(true);
    for (const std::string type : {"headers", "block", "cmpctblock", "blocktxn"}) {
        // An empty payload: reading anything would throw.
        Receive(node, type, {});
        EXPECT_EQ(m_log.Count(FormatToString("Unexpected %s message received from peer %d", type, node->GetId())), 1u) << type;
    }
    // The hash is unknown, so the request ends in a log line from its own handler. That line shows
    // the message got past the loading check that stopped the four types above.
    Receive(node, "getblocktxn", Bytes(BlockTransactionsRequest{TaggedHash(3), {0}}));
    EXPECT_EQ(m_log.Count(FormatToString("Peer %d sent us a getblocktxn for a block we don't have", node->GetId())), 1u);
    EXPECT_EQ(Sent(), 0u);
    EXPECT_FALSE(Marked(node));
}

TEST_F(BlockMessages, HeadersAreCountedBeforeTheyAreRead)
{
    CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    std::vector<uint8_t> oversized;
    ByteVectorWriter writer{oversized, 0};
    // One more than the 2'000 headers accepted further down. The payload is this count and nothing
    // else, so a handler that read headers first would run out of data instead of reporting the
    // size.
    WriteCompactSize(writer, 2'001);
    Receive(node, "headers", oversized);
    EXPECT_TRUE(Marked(node)) << "punished on the count alone; no header follows it";
    EXPECT_EQ(m_log.Count(MisbehavingLine(node, "headers message size = 2001")), 1u);

    // A second peer, since the first is already marked and could not show that a full message goes
    // unpunished.
    CNode* honest{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    const std::vector<CBlockHeader> full{MakeHeaders(Tip()->GetBlockHeader(), 2'000, consensus())};
    Receive(honest, "headers", HeadersPayload(full));
    EXPECT_NE(Lookup(full.back().GetHash()), nullptr);
    // Continues from the last of the 2'000 headers, so it connects to a header the node has just
    // accepted.
    const std::vector<CBlockHeader> counted{MakeHeaders(full.back(), 1, consensus())};
    Receive(honest, "headers", HeadersPayload(counted, 7));
    EXPECT_NE(Lookup(counted.back().GetHash()), nullptr) << "a transaction count is read and ignored";
    EXPECT_FALSE(Marked(honest));

    // An empty list still reaches header processing: it answers our request.
    PeerOf(honest).m_last_getheaders_time = NodeClock::now();
    // The request time was set to now beforehand; otherwise the cleared value expected below would
    // be there from the start and prove nothing.
    Receive(honest, "headers", HeadersPayload({}));
    EXPECT_EQ(PeerOf(honest).m_last_getheaders_time, NodeClock::time_point{});
}

TEST_F(BlockMessages, PresyncProgressIsTakenAfterTheMessage)
{
    CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    const HeadersPresyncStats stats{arith_uint256{5}, std::make_pair(int64_t{42}, std::chrono::seconds{1'234})};
    {
        // The lock ends with this block, before Receive runs the handler on the same thread and
        // the handler reads these statistics.
        const std::lock_guard lock{peerman().m_presync_mutex};
        peerman().m_presync_stats[node->GetId()] = stats;
        peerman().m_presync_best_peer = node->GetId();
    }
    peerman().m_presync_signal_pending = true;
    Receive(node, "headers", HeadersPayload({}));
    EXPECT_FALSE(peerman().m_presync_signal_pending) << "the pending signal is consumed once";
    const std::lock_guard lock{peerman().m_presync_mutex};
    EXPECT_EQ(peerman().m_presync_stats.at(node->GetId()), stats) << "the statistics are only read";
}

// On regtest the consensus minimum work is zero, so validation never reports pre-sync progress:
// this chain asks for more, and its own peer manager sees every report.
TEST(BlockMessagesPresync, ProgressIsReportedAfterTheMessageWithoutLocks)
{
    SelectChainParams(ChainType::REGTEST);
    // A regtest block at the lowest difficulty adds 2 to the chain work, so 2^40, about 1.1
    // trillion, stays far out of this chain's reach.
    mempool_test::AcceptChain chain{{}, 3, ChangedRegTest([](CChainParams& params) {
        params.consensus.nMinimumChainWork = ArithToUint256(arith_uint256{1} << 40);
    })};
    const std::unique_ptr<NetGroupManager> netgroup{TestAsmapGroups()};
    AddrMan addrman{*netgroup, true, 0};
    CConnman connman{1, 2, addrman, *netgroup, chain.chain.params(), true, std::make_shared<CThreadInterrupt>()};
    node::Warnings warnings;
    std::unique_ptr<PeerManager> made{PeerManager::make(connman, addrman, nullptr, chain.chain.chainman(), *chain.pool, warnings, {})};
    // The factory returns the interface; the cast gives access to the pre-sync members and to
    // ProcessMessage, which the test calls directly.
    auto& peerman{static_cast<PeerManagerImpl&>(*made)};
    auto [ours, theirs]{LoopbackTcpPair()};
    CNode node{0, std::shared_ptr<Sock>{std::move(ours)}, CAddress{LookupNumeric("1.2.3.1", 8333), NODE_NETWORK, 0}, 0, 0, CService{}, "",
               ConnectionType::OUTBOUND_FULL_RELAY, false, 0, CNodeOptions{}};
    peerman.InitializeNode(node, TEST_LOCAL_SERVICES);
    // No version exchange takes place here, so the fields it would fill are set by hand.
    node.m_version = PROTOCOL_VERSION;
    node.m_handshake_done = true;
    const PeerRef peer{peerman.GetPeerRef(node.GetId())};
    {
        const std::lock_guard lock{peerman.m_presync_mutex};
        // Peer 1 has more work (9 against 5) but peer 2 is named best. A report of 42 and 1'234
        // therefore shows that the recorded best peer decides, not the first entry or the largest
        // work.
        peerman.m_presync_stats[1] = {arith_uint256{9}, std::make_pair(int64_t{7}, std::chrono::seconds{1'000})};
        peerman.m_presync_stats[2] = {arith_uint256{5}, std::make_pair(int64_t{42}, std::chrono::seconds{1'234})};
        peerman.m_presync_best_peer = 2;
    }
    const std::atomic<bool> interrupt{false};
    const auto receive_empty_headers{[&] {
        // The single zero byte is the count of an empty header list. A new stream is made for each
        // call because reading uses it up.
        DataStream empty_headers{std::vector<uint8_t>{0x00}};
        peerman.ProcessMessage(*peer, node, "headers", empty_headers, std::chrono::microseconds{0}, interrupt);
    }};
    // Ordinary header tips go to the same notifications, so these are filtered out before
    // counting.
    const auto presync_reports{[&] {
        std::vector<TestChainNotifications::HeaderTip> reports;
        for (const auto& tip : chain.chain.notifications().HeaderTips()) {
            if (tip.presync) reports.push_back(tip);
        }
        return reports;
    }};
    receive_empty_headers();
    // Statistics and best peer are already in place; the pending flag by itself decides whether a
    // report goes out.
    EXPECT_TRUE(presync_reports().empty()) << "no signal, no report";

    peerman.m_presync_signal_pending = true;
    receive_empty_headers();
    const auto tips{presync_reports()};
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(std::make_pair(tips[0].height, tips[0].time), std::make_pair(int64_t{42}, int64_t{1'234})) << "the best pre-syncing peer's";
    // The notification recorded whether cs_main was held when it arrived; it must not be, so that
    // a receiver is free to take it.
    EXPECT_FALSE(tips[0].cs_main_held);
    EXPECT_FALSE(peerman.m_presync_signal_pending);
    // Pairs with InitializeNode and runs while the node and the peer manager both still exist.
    peerman.FinalizeNode(node);
}

TEST_F(BlockMessages, AMutatedBlockIsPunishedAndTheRealOneTakenLater)
{
    StoreOnTip();
    CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    CNode* other{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    // One pool transaction after the coinbase gives the second transaction that WithChangedWitness
    // needs.
    const CBlock block{BlockOn(PoolTxs(1, 0))};
    CBlockIndex* entry{m_setup->m_chain.chain.IndexHeader(block)};
    // The same block is requested from both peers, so the test can tell dropping one peer's
    // request from dropping the block's requests altogether.
    m_setup->RequestBlock(node->GetId(), entry);
    m_setup->RequestBlock(other->GetId(), entry);

    Receive(node, "block", BlockPayload(WithChangedWitness(block)));
    EXPECT_EQ(m_log.Count(FormatToString("Received mutated block from peer=%d", node->GetId())), 1u);
    EXPECT_TRUE(Marked(node));
    EXPECT_EQ(m_log.Count(MisbehavingLine(node, "mutated block")), 1u);
    EXPECT_FALSE(InFlightFrom(block.GetHash(), node));
    EXPECT_TRUE(InFlightFrom(block.GetHash(), other)) << "another peer may still deliver it";
    EXPECT_FALSE(Stored(block.GetHash()));

    // The changed block had the same hash, so had it been recorded as failed, the real block would
    // now be refused.
    Receive(other, "block", BlockPayload(block));
    EXPECT_TRUE(Stored(block.GetHash()));
    EXPECT_FALSE(Marked(other));

    // Without a coinbase in front, a 64-byte transaction could pose as an inner merkle node.
    CMutableTransaction tx64;
    tx64.vin.emplace_back(COutPoint{Txid::FromUint256(TaggedHash(8)), 0});
    // The size adds up to 64: version 4, input count 1, input 36 + 1 + 4, output count 1, output 8
    // + 1 + 4, lock time 4. The four one-byte opcodes fill the last bytes needed.
    tx64.vout.emplace_back(1, CScript{} << OP_TRUE << OP_TRUE << OP_TRUE << OP_TRUE);
    ASSERT_EQ(GetSerializeSize(TX_SER_NO_WITNESS(CTransaction{tx64})), 64u);
    CBlock sixty_four{BlockOn({})};
    // Replaces the coinbase as well, leaving the 64-byte transaction alone in the block.
    sixty_four.vtx = {MakeTransactionRef(std::move(tx64))};
    m_setup->m_chain.chain.Grind(sixty_four);
    CNode* third{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.3")};
    Receive(third, "block", BlockPayload(sixty_four));
    EXPECT_EQ(m_log.Count(MisbehavingLine(third, "mutated block")), 1u);
}

TEST_F(BlockMessages, ABlockWithoutAKnownParentIsNotTestedForMutation)
{
    CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    CBlock block{WithChangedWitness(BlockOn(PoolTxs(1, 0)))};
    // This parent is in no index, and the changed header needs new proof of work, hence the
    // grinding after it.
    block.hashPrevBlock = TaggedHash(5);
    m_setup->m_chain.chain.Grind(block);
    Receive(node, "block", BlockPayload(block));
    EXPECT_EQ(m_log.Count("Received mutated block"), 0u);
    EXPECT_FALSE(Marked(node));
    // The block went on to ordinary processing rather than being dropped at the mutation check.
    EXPECT_EQ(m_log.Count(FormatToString("received block %s peer=%d", block.GetHash().ToString(), node->GetId())), 1u);
}

TEST_F(BlockMessages, ARequestFromAnyPeerForcesProcessing)
{
    // Taken before two more blocks are stored. A block on this parent is one above it while the
    // tip is two above it, hence the smaller work.
    CBlockIndex* parent{Tip()};
    StoreOnTip();
    StoreOnTip();
    CNode* node{Serving(CT::INBOUND, "1.2.3.1")};
    CNode* other{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};

    // Blocks beside the tip's parent have less work: kept only when somebody asked for them.
    const CBlock unrequested{BlockOn({}, parent)};
    Receive(node, "block", BlockPayload(unrequested));
    EXPECT_FALSE(Stored(unrequested.GetHash()));

    const CBlock requested{BlockOn({}, parent)};
    // The request belongs to one peer and the delivery below comes from the other.
    m_setup->RequestBlock(other->GetId(), m_setup->m_chain.chain.IndexHeader(requested));
    {
        const std::lock_guard lock{cs_main};
        // Planted with the flag false. If the delivery replaced the entry, both the peer id and
        // possibly the flag would differ at the end.
        peerman().m_block_sources.emplace(requested.GetHash(), std::make_pair(other->GetId(), false));
    }
    Receive(node, "block", BlockPayload(requested));
    EXPECT_TRUE(Stored(requested.GetHash())) << "requested from another peer";
    const std::lock_guard lock{cs_main};
    EXPECT_EQ(peerman().m_block_sources.at(requested.GetHash()), std::make_pair(other->GetId(), false)) << "the first source stays";
}

TEST_F(BlockMessages, OnlyABlockAboveTheWorkThresholdHasShownItsWork)
{
    CBlockIndex* genesis{Tip()};
    // The tip is now at height 150, so the threshold equals the work at height 150 - 144 = 6. The
    // block on genesis is at height 1 and falls under it; the later one, at height 151, clears it.
    HeaderTipOn(Tip(), 150);
    CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    // 144 tip blocks' worth of work below the tip: a block on genesis lies far under it.
    const CBlock low{BlockOn({}, genesis)};
    Receive(node, "block", BlockPayload(low));
    EXPECT_EQ(Lookup(low.GetHash()), nullptr) << "not even its header is stored: the work was not shown";

    const CBlock high{BlockOn({})};
    Receive(node, "block", BlockPayload(high));
    EXPECT_TRUE(Stored(high.GetHash())) << "on the tip the work is shown";
}

TEST_F(BlockMessages, GetblocktxnIsAnsweredFromMemoryFromDiskOrWithTheWholeBlock)
{
    CNode* node{Serving(CT::INBOUND, "1.2.3.1")};
    // Coinbase plus two pool transactions, so index 2 is the last valid one.
    const CBlock recent{BlockOn(PoolTxs(2, 0))};
    // Puts the block in memory without storing it, so an answer can come from nowhere else.
    SetRecent(std::make_shared<const CBlock>(recent));
    Receive(node, "getblocktxn", Bytes(BlockTransactionsRequest{recent.GetHash(), {2}}));
    EXPECT_EQ(Ids(NextBlockTxn(0).transactions), Ids({recent.vtx[2]})) << "the recent block is not even stored";

    std::vector<const CBlockIndex*> stored;
    // Twelve blocks put the first 11 below the tip and the second 10 below it, one on either side
    // of the depth limit.
    for (int i{0}; i < 12; ++i) stored.push_back(StoreOnTip(PoolTxs(1, 0)));
    const CBlockIndex* ten_deep{stored[1]};
    ASSERT_EQ(Tip()->nHeight - ten_deep->nHeight, 10);
    Receive(node, "getblocktxn", Bytes(BlockTransactionsRequest{ten_deep->GetBlockHash(), {0, 1}}));
    EXPECT_EQ(Ids(NextBlockTxn(0).transactions), Ids(m_blocks[ten_deep->GetBlockHash()]->vtx));

    const CBlockIndex* eleven_deep{stored[0]};
    Receive(node, "getblocktxn", Bytes(BlockTransactionsRequest{eleven_deep->GetBlockHash(), {1}}));
    EXPECT_EQ(m_log.Count(FormatToString("Peer %d sent us a getblocktxn for a block > %i deep", node->GetId(), 10)), 1u);
    {
        const std::lock_guard lock{PeerOf(node).m_getdata_mutex};
        // Beyond the limit the request is turned into a queued request for the whole block with
        // witnesses. Nothing is sent until Serve works through that queue.
        EXPECT_EQ(Entries({PeerOf(node).m_pending_getdata.begin(), PeerOf(node).m_pending_getdata.end()}),
                  Entries({CInv{MSG_WITNESS_BLOCK, eleven_deep->GetBlockHash()}}));
    }
    Serve(node);
    const V1Message whole{Next(0)};
    EXPECT_EQ(whole.type, "block");
    EXPECT_EQ(whole.payload, BlockPayload(*m_blocks[eleven_deep->GetBlockHash()]));

    // Earlier replies are already counted, so the check at the end compares with this number
    // instead of zero.
    const size_t before{Sent()};
    Receive(node, "getblocktxn", Bytes(BlockTransactionsRequest{TaggedHash(9), {0}}));
    EXPECT_EQ(m_log.Count(FormatToString("Peer %d sent us a getblocktxn for a block we don't have", node->GetId())), 1u);
    // Index 0 is valid, yet the request fails as a whole: there is no partial answer.
    Receive(node, "getblocktxn", Bytes(BlockTransactionsRequest{Tip()->GetBlockHash(), {0, 2}}));
    EXPECT_TRUE(Marked(node)) << "index 2 of a block of two transactions";
    EXPECT_EQ(m_log.Count(MisbehavingLine(node, "getblocktxn with out-of-bounds tx indices")), 1u);
    EXPECT_EQ(Sent(), before);
}

TEST_F(BlockMessages, AnUnreadableRecentBlockIsNotAnswered)
{
    CNode* node{Serving(CT::INBOUND, "1.2.3.1")};
    StoreOnTip(PoolTxs(1, 0));
    // The tip's block is the one to be damaged; its parent, stored before it, stays readable for
    // the last step.
    const CBlockIndex* damaged{StoreOnTip(PoolTxs(1, 0))};
    const std::filesystem::path file{m_setup->m_chain.chain.datadir() / "blocks" / FormatToString("blk%05u.dat", damaged->nFile)};
    // Cuts the file 20 bytes into the block, inside its 80-byte header, so reading it back must
    // fail.
    std::filesystem::resize_file(file, damaged->nDataPos + 20);

    Receive(node, "getblocktxn", Bytes(BlockTransactionsRequest{damaged->GetBlockHash(), {0}}));
    EXPECT_EQ(Sent(), 0u);
    // The failure is on our own disk, so the peer is not blamed for asking.
    EXPECT_FALSE(Marked(node));
    EXPECT_GE(m_log.Count("while reading"), 1u) << "the block manager's line";

    Receive(node, "getblocktxn", Bytes(BlockTransactionsRequest{damaged->pprev->GetBlockHash(), {0}}));
    EXPECT_EQ(NextBlockTxn(0).transactions.size(), 1u) << "the node goes on serving";
}

} // namespace
