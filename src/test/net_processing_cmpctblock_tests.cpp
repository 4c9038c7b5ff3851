/*
 * Checks how a peer manager answers getblocktxn, writes that request itself and uses blocktxn
 * answers to finish a compact block. The cases call the manager's methods directly, then compare
 * the messages sent, the log, the number of requests in flight and the discouragement flag. Those
 * about blocktxn answers start from Announced, because a request can only be registered for a
 * header that is in the index. RequestCompact registers a request with a partial block to fill,
 * while the fixture's RequestBlock stands for a plain full-block request, and the manager treats
 * the same answer differently for each.
 */
#include <net_processing_impl.h>

#include <blockencodings.h>
#include <chain.h>
#include <logging.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/peerman_serving_fixture.h>
#include <tinyformat.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using CT = ConnectionType;
using tinyformat::FormatToString;

class PeerManagerCompactBlocks : public PeerManagerServingTest
{
protected:
    /** A block of three made-up transactions on the tip, its header in the index, not stored. */
    CBlock Announced()
    {
        TestChain& chain{m_setup->m_chain.chain};
        CBlock block{chain.MakeBlock(Tip(), {CMutableTransaction{*WitnessTx(1)}, CMutableTransaction{*WitnessTx(2)}})};
        // RequestCompact dereferences this entry, so Announced has to run first. A second call
        // would replace it.
        m_entry = chain.IndexHeader(block);
        return block;
    }

    /** The peer's request of the block as a compact block, its partial block waiting for every non-coinbase transaction. */
    void RequestCompact(const CNode* node, const CBlock& block)
    {
        const std::lock_guard lock{cs_main};
        std::list<InFlightBlock>::iterator* position{nullptr};
        // The manager hands back the list position of the new request through the pointer, which
        // is how the partial block is reached below. A fatal assertion leaves only this helper, so
        // the calling test would still run on.
        ASSERT_TRUE(peerman().MarkBlockRequested(node->GetId(), *m_entry, &position));
        ASSERT_EQ((*position)->m_partial_block->InitData(CBlockHeaderAndShortTxIDs{block, 5}, {}), ReadStatus::OK);
    }

    // Counts requests over all peers: a block asked from two peers gives 2. It does not tell which
    // peer holds them.
    size_t InFlight(const uint256& hash)
    {
        const std::lock_guard lock{cs_main};
        return peerman().mapBlocksInFlight.count(hash);
    }

    bool Marked(CNode* node)
    {
        const std::lock_guard lock{PeerOf(node).m_misbehaviour_mutex};
        return PeerOf(node).m_discourage_pending;
    }

    // Leaves out the coinbase, which the compact block carries itself. The rest must stay in block
    // order, since the gaps are filled one after another.
    static BlockTransactions Missing(const CBlock& block)
    {
        BlockTransactions answer;
        answer.block_hash = block.GetHash();
        answer.transactions.assign(block.vtx.begin() + 1, block.vtx.end());
        return answer;
    }

    // Index entry of the block last made by Announced, null before that. The chain's index owns
    // it.
    CBlockIndex* m_entry{nullptr};
};

TEST_F(PeerManagerCompactBlocks, GetblocktxnIsAnsweredInOrderOrPunished)
{
    LogCategoryOn cmpctblock{KXLog::CMPCTBLOCK};
    CNode* node{Serving(CT::INBOUND, "1.2.3.1")};
    const CBlock block{m_setup->m_chain.chain.MakeBlock(Tip(), {CMutableTransaction{*WitnessTx(1)}, CMutableTransaction{*WitnessTx(2)}})};

    // The falling order and the coinbase index are deliberate: an answer built by walking the
    // block would give 0 before 2 and fail the payload check. The request is passed as an object,
    // so the wire encoding, which cannot express falling indexes, plays no part.
    BlockTransactionsRequest request{block.GetHash(), {2, 0}};
    peerman().SendBlockTransactions(*node, PeerOf(node), block, request);
    V1Message answer{Next(0)};
    EXPECT_EQ(answer.type, "blocktxn");
    BlockTransactions expected{request};
    expected.transactions = {block.vtx[2], block.vtx[0]};
    EXPECT_EQ(answer.payload, Bytes(expected)) << "the requested transactions in the request's order";
    // The logged size sums only the two serialized transactions with their witnesses, not the
    // block hash or the count that travel with them.
    const size_t size{GetSerializeSize(TX_SER_WITH_WITNESS(*block.vtx[2])) + GetSerializeSize(TX_SER_WITH_WITNESS(*block.vtx[0]))};
    EXPECT_EQ(m_log.Count(FormatToString("Peer %d sent us a GETBLOCKTXN for block %s, sending a BLOCKTXN with %u txns. (%u bytes)", node->GetId(),
                                         block.GetHash().ToString(), 2u, size)),
              1u);

    peerman().SendBlockTransactions(*node, PeerOf(node), block, BlockTransactionsRequest{block.GetHash(), {}});
    answer = Next(0);
    EXPECT_EQ(answer.payload, Bytes(BlockTransactions{BlockTransactionsRequest{block.GetHash(), {}}})) << "zero transactions";
    EXPECT_FALSE(Marked(node));

    const size_t before{Sent()};
    // Three transactions allow the indexes 0 to 2. Index 0 is valid here, yet nothing is sent, so
    // one bad index refuses the whole request rather than shortening the answer.
    peerman().SendBlockTransactions(*node, PeerOf(node), block, BlockTransactionsRequest{block.GetHash(), {0, 3}});
    EXPECT_TRUE(Marked(node)) << "a last index equal to the transaction count";
    EXPECT_EQ(m_log.Count("getblocktxn with out-of-bounds tx indices"), 1u);
    EXPECT_EQ(Sent(), before);
}

TEST_F(PeerManagerCompactBlocks, ARequestIsWrittenAsDifferences)
{
    CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    const uint256 hash{TaggedHash(4)};
    peerman().PushBlockTxnRequest(*node, NetMsgType::GETBLOCKTXN, BlockTransactionsRequest{hash, {0, 1, 5}});
    const V1Message request{Next(0)};
    EXPECT_EQ(request.type, "getblocktxn");
    std::vector<uint8_t> expected{hash.begin(), hash.end()};
    // After the hash comes the count 3, then each index as its distance from the previous one less
    // one: 0 gives 0, 1 gives 1-0-1=0 and 5 gives 5-1-1=3.
    expected.insert(expected.end(), {0x03, 0x00, 0x00, 0x03});
    EXPECT_EQ(request.payload, expected);

    const size_t before{Sent()};
    try {
        // The second index would be written as 2-2-1=-1, which has no encoding. Serialization
        // throws before the message reaches the socket, so the sent count must not move.
        peerman().PushBlockTxnRequest(*node, NetMsgType::GETBLOCKTXN, BlockTransactionsRequest{hash, {2, 2}});
        ADD_FAILURE() << "a non-increasing list was written";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string{e.what()}.find("differential value overflow"), std::string::npos);
    }
    EXPECT_EQ(Sent(), before);
}

TEST_F(PeerManagerCompactBlocks, UnexpectedInvalidAndRepeatedAnswers)
{
    CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    const CBlock block{Announced()};
    peerman().ProcessCompactBlockTxns(*node, PeerOf(node), Missing(block));
    m_setup->RequestBlock(node->GetId(), m_entry);
    // A request now exists, but without a partial block there is nothing to fill. The answer
    // counts as unexpected, goes unpunished and leaves the full-block request in place.
    peerman().ProcessCompactBlockTxns(*node, PeerOf(node), Missing(block));
    EXPECT_EQ(m_log.Count(FormatToString("Peer %d sent us block transactions for block we weren't expecting", node->GetId())), 2u)
        << "nothing in flight, then only a full-block request";
    EXPECT_FALSE(Marked(node));
    EXPECT_EQ(InFlight(block.GetHash()), 1u);

    CNode* invalid{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    RequestCompact(invalid, block);
    BlockTransactions too_few{Missing(block)};
    // One transaction for two gaps can never fit, whatever its content, so this is punished as
    // invalid.
    too_few.transactions.pop_back();
    peerman().ProcessCompactBlockTxns(*invalid, PeerOf(invalid), too_few);
    EXPECT_TRUE(Marked(invalid));
    EXPECT_EQ(m_log.Count("invalid compact block/non-matching block transactions"), 1u);
    EXPECT_EQ(InFlight(block.GetHash()), 1u) << "the invalid peer's request is gone, the other stays";
}

TEST_F(PeerManagerCompactBlocks, AFailedFillAsksTheFirstPeerForTheFullBlockAndDropsALaterOne)
{
    const CBlock block{Announced()};
    CNode* first{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    CNode* second{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    RequestCompact(first, block);
    RequestCompact(second, block);
    BlockTransactions wrong{Missing(block)};
    // The count is right but the content is not, so the gaps are filled and the result does not
    // match the header. That takes the fallback path instead of the invalid one.
    wrong.transactions[0] = WitnessTx(9);

    // The later peer answers while the first peer's request is still open, so only its own request
    // is dropped and the count goes from 2 to 1.
    peerman().ProcessCompactBlockTxns(*second, PeerOf(second), wrong);
    EXPECT_EQ(m_log.Count(FormatToString("Peer %d sent us a compact block but it failed to reconstruct, waiting on first download to complete",
                                         second->GetId())),
              1u);
    EXPECT_EQ(InFlight(block.GetHash()), 1u);

    peerman().ProcessCompactBlockTxns(*first, PeerOf(first), wrong);
    const V1Message getdata{Next(0)};
    EXPECT_EQ(getdata.type, "getdata");
    EXPECT_EQ(Entries(ParseInventory(getdata.payload)), Entries({CInv{MSG_WITNESS_BLOCK, block.GetHash()}}));
    EXPECT_EQ(InFlight(block.GetHash()), 1u) << "the first request stays for the full block";

    // Even the right transactions come too late: the failed attempt used up the partial block. The
    // repeat is punished and ends the request that was waiting for the full block.
    peerman().ProcessCompactBlockTxns(*first, PeerOf(first), Missing(block));
    EXPECT_TRUE(Marked(first));
    EXPECT_EQ(m_log.Count("previous compact block reconstruction attempt failed"), 1u);
    EXPECT_EQ(m_log.Count(FormatToString("Peer %d sent compact block transactions multiple times", first->GetId())), 1u);
    EXPECT_EQ(InFlight(block.GetHash()), 0u);
    EXPECT_FALSE(Marked(second));
}

TEST_F(PeerManagerCompactBlocks, AFilledBlockIsValidatedAndEndsEveryRequest)
{
    const CBlock block{Announced()};
    CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    CNode* other{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    RequestCompact(node, block);
    m_setup->RequestBlock(other->GetId(), m_entry);
    peerman().ProcessCompactBlockTxns(*node, PeerOf(node), Missing(block));
    EXPECT_FALSE(Marked(node));
    EXPECT_EQ(InFlight(block.GetHash()), 0u) << "the new block ends the other peer's request too";
    EXPECT_EQ(node->m_last_block_time.load(), std::chrono::seconds{GetTimeSeconds()});
    // Taken only after the InFlight check, which locks cs_main itself.
    const std::lock_guard lock{cs_main};
    EXPECT_TRUE(m_entry->nStatus & BLOCK_HAVE_DATA);
    const auto source{peerman().m_block_sources.find(block.GetHash())};
    ASSERT_NE(source, peerman().m_block_sources.end());
    // The flag is false for a block rebuilt from a compact block.
    EXPECT_EQ(source->second, std::make_pair(node->GetId(), false));
}

TEST_F(PeerManagerCompactBlocks, AKnownBlockErasesItsSourceAndLeavesTheRequests)
{
    const CBlockIndex* stored{StoreOnTip()};
    CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    m_setup->RequestBlock(node->GetId(), stored);
    {
        const std::lock_guard lock{cs_main};
        // Plants a source entry so that its removal can be observed.
        peerman().m_block_sources.emplace(stored->GetBlockHash(), std::make_pair(node->GetId(), true));
    }
    // The block is already stored, so validation reports nothing new: the peer's last block time
    // stays at zero and its request stays in flight, unlike after a newly completed block.
    peerman().ValidateReceivedBlock(*node, m_blocks[stored->GetBlockHash()], true, true);
    EXPECT_EQ(node->m_last_block_time.load(), std::chrono::seconds{0});
    EXPECT_EQ(InFlight(stored->GetBlockHash()), 1u);
    const std::lock_guard lock{cs_main};
    EXPECT_EQ(peerman().m_block_sources.count(stored->GetBlockHash()), 0u);
}

} // namespace
