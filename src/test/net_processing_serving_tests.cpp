/*
 * Checks what a node sends back when a peer asks it for transactions and blocks. Most tests queue
 * inventory entries with Serve, which also runs the handler, then read the answers in wire order
 * with Next and compare the payloads with a fresh serialisation. Where the right answer is silence
 * or a disconnect, they look at the Sent total, the node's disconnect flag and the captured log.
 * Edge cases come from editing block index fields, relay state or the clock, with the mutex of the
 * edited state held, so that no long real chain is needed. The last fixture skips the queue and
 * calls the block handler directly, over a chain where activation really runs and can fail.
 */
#include <net_processing_impl.h>

#include <blockencodings.h>
#include <chain.h>
#include <logging.h>
#include <merkleblock.h>
#include <protocol.h>
#include <test/util/log_capture.h>
#include <test/util/peerman_serving_fixture.h>
#include <test/util/peerman_validated_chain.h>
#include <test/util/tcp_pair.h>
#include <tinyformat.h>
#include <tx_ser_params.h>
#include <txmempool.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;
using tinyformat::FormatToString;
using PeerManagerServing = PeerManagerServingTest;

// One call consumes the leading transactions plus a single block and leaves the rest queued. None
// of the three transactions exists anywhere, so they come back as notfound entries, which makes
// the split between the two calls visible.
TEST_F(PeerManagerServing, TransactionsGoInBulkThenOneBlockPerCall)
{
    CNode* node{Serving(CT::INBOUND, "1.2.3.1")};
    m_setup->StartTxRelay(node->GetId());
    const CBlockIndex* first{StoreOnTip()};
    const CBlockIndex* second{StoreOnTip()};
    const CInv tx1{MSG_TX, TaggedHash(1)}, tx2{MSG_WTX, TaggedHash(2)}, tx3{MSG_TX, TaggedHash(3)};
    // Of these five entries the first call takes tx1, tx2 and the first block, so 5 - 3 = 2 stay
    // queued.
    Serve(node, {tx1, tx2, CInv{MSG_BLOCK, first->GetBlockHash()}, tx3, CInv{MSG_BLOCK, second->GetBlockHash()}});
    EXPECT_EQ(Pending(node), 2u) << "the third transaction and the second block wait";
    // The block arrives ahead of the notfound although the transactions were queued first: missing
    // entries are gathered during the call and reported together at its end.
    const V1Message block{Next(0)};
    EXPECT_EQ(block.type, "block");
    EXPECT_EQ(block.payload, Bytes(TX_SER_NO_WITNESS(*m_blocks[first->GetBlockHash()])));
    const V1Message not_found{Next(0)};
    ASSERT_EQ(not_found.type, "notfound");
    EXPECT_EQ(Entries(ParseInventory(not_found.payload)), Entries({tx1, tx2})) << "entries unchanged and in order";

    // Without new entries this just runs the handler again on the two left over, tx3 and the
    // second block.
    Serve(node);
    EXPECT_EQ(Pending(node), 0u);
    EXPECT_EQ(Next(0).type, "block") << "the second call serves the block after the transaction";
    EXPECT_EQ(Entries(ParseInventory(Next(0).payload)), Entries({tx3}));
}

// The cases share one queue, so the counts build on each other: what one step leaves behind is
// part of the next expectation until the queue is cleared by hand.
TEST_F(PeerManagerServing, QueueEdgesDropPauseInterruptAndNoRelay)
{
    CNode* node{Serving(CT::INBOUND, "1.2.3.1")};
    m_setup->StartTxRelay(node->GetId());
    const CBlockIndex* block{StoreOnTip()};
    // The first type is neither a transaction nor a block. Dropping it ends the call, so the valid
    // block behind it is not reached: 2 - 1 = 1 entry stays and nothing is sent.
    Serve(node, {CInv{MSG_CMPCT_BLOCK + 100, TaggedHash(1)}, CInv{MSG_BLOCK, block->GetBlockHash()}});
    EXPECT_EQ(Pending(node), 1u) << "an entry of neither kind is dropped alone";
    EXPECT_EQ(Sent(), 0u);

    // The block left from the step above plus the new transaction make 2. Had the pause been
    // ignored, the block would have gone out.
    node->m_pause_send = true;
    Serve(node, {CInv{MSG_TX, TaggedHash(2)}});
    EXPECT_EQ(Pending(node), 2u) << "a paused send side takes nothing";
    node->m_pause_send = false;

    {
        // The leftover block has to go before the interrupt case, or the count of 2 below would be
        // 3. The queue is guarded by its own mutex, not by cs_main.
        const std::lock_guard lock{PeerOf(node).m_getdata_mutex};
        PeerOf(node).m_pending_getdata.clear();
    }
    // Both transactions are unknown, so an uninterrupted call would consume them and answer
    // notfound. The flag is lowered again afterwards because the block-relay case needs a call
    // that runs.
    m_interrupt = true;
    Serve(node, {CInv{MSG_TX, TaggedHash(2)}, CInv{MSG_TX, TaggedHash(3)}});
    EXPECT_EQ(Pending(node), 2u) << "the interrupt removes nothing";
    EXPECT_EQ(Sent(), 0u) << "and sends no notfound";
    m_interrupt = false;

    // StartTxRelay is not called for this peer. Its transaction requests are still taken off the
    // queue, otherwise they would sit in front of later block requests for good.
    CNode* block_relay{Serving(CT::BLOCK_RELAY, "1.2.3.2")};
    Serve(block_relay, {CInv{MSG_TX, TaggedHash(2)}, CInv{MSG_WTX, TaggedHash(3)}});
    EXPECT_EQ(Pending(block_relay), 0u);
    EXPECT_EQ(Sent(), 0u) << "a peer without a relay record gets neither tx nor notfound";
}

// A transaction can be served from two places, the pool and the most recent block. The pool lookup
// also depends on the peer's sequence mark, so the same request is first refused and then answered
// once the mark has moved.
TEST_F(PeerManagerServing, TransactionsComeFromThePoolBeforeTheMarkOrFromTheRecentBlock)
{
    CNode* node{Serving(CT::INBOUND, "1.2.3.1")};
    TxRelay& relay{m_setup->StartTxRelay(node->GetId())};
    mempool_test::AcceptChain& chain{m_setup->m_chain};
    const CTransactionRef pooled{MakeTransactionRef(mempool_test::SpendAnyone({chain.AddCoin(100'000)}, {90'000}))};
    ASSERT_EQ(chain.Accept(pooled).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    // Sets up the check further down that serving the transaction takes it out of the unbroadcast
    // set.
    chain.pool->RecordUnbroadcast(pooled->GetHash());
    ASSERT_TRUE(chain.pool->IsUnbroadcastTx(pooled->GetHash()));

    // The mark still has its starting value, so the pool entry counts as newer than anything this
    // peer was told about and is reported as missing.
    Serve(node, {CInv{MSG_WTX, pooled->GetWitnessHash().ToUint256()}});
    EXPECT_EQ(Next(0).type, "notfound") << "pooled after our last announcement";
    {
        // Moving the mark up to the pool's current sequence puts the entry before it, as an
        // announcement would, without having to send an inv.
        const std::lock_guard lock{relay.m_inventory_mutex};
        relay.m_inv_sequence_mark = chain.pool->CurrentSequence();
    }
    struct Case {
        uint32_t type;
        bool witness;
    };
    // MSG_TX and MSG_WITNESS_TX look the transaction up by txid and MSG_WTX by wtxid. Of the
    // three, plain MSG_TX alone strips the witness from the answer.
    for (const Case& c : {Case{MSG_TX, false}, Case{MSG_WITNESS_TX, true}, Case{MSG_WTX, true}}) {
        const uint256 id{c.type == MSG_WTX ? pooled->GetWitnessHash().ToUint256() : pooled->GetHash().ToUint256()};
        Serve(node, {CInv{c.type, id}});
        const V1Message tx{Next(0)};
        EXPECT_EQ(tx.type, "tx");
        EXPECT_EQ(tx.payload, c.witness ? Bytes(TX_SER_WITH_WITNESS(*pooled)) : Bytes(TX_SER_NO_WITNESS(*pooled))) << c.type;
    }
    EXPECT_FALSE(chain.pool->IsUnbroadcastTx(pooled->GetHash())) << "a served transaction has been broadcast";

    // This transaction never enters the pool, so an answer can come from nowhere but the recent
    // block.
    const CTransactionRef confirmed{WitnessTx(5)};
    SetRecent(std::make_shared<const CBlock>(chain.chain.MakeBlock(Tip(), {CMutableTransaction{*confirmed}})));
    // The transaction has a witness, so its two ids differ. The first two requests use the
    // matching id for their type; the last two swap them and must miss, giving two tx messages and
    // one notfound with two entries.
    Serve(node, {CInv{MSG_WTX, confirmed->GetWitnessHash().ToUint256()}, CInv{MSG_TX, confirmed->GetHash().ToUint256()},
                 CInv{MSG_TX, confirmed->GetWitnessHash().ToUint256()}, CInv{MSG_WTX, confirmed->GetHash().ToUint256()}});
    EXPECT_EQ(Next(0).payload, Bytes(TX_SER_WITH_WITNESS(*confirmed)));
    EXPECT_EQ(Next(0).payload, Bytes(TX_SER_NO_WITNESS(*confirmed)));
    const V1Message not_found{Next(0)};
    EXPECT_EQ(not_found.type, "notfound");
    EXPECT_EQ(ParseInventory(not_found.payload).size(), 2u) << "a txid matches txid keys only, a wtxid wtxid keys only";
}

// Three block requests that must be ignored without a disconnect: an unknown hash, a known header
// without stored data, and a stored block off the main chain that is too old.
TEST_F(PeerManagerServing, UnknownUnstoredAndOldSideBlocksGetSilence)
{
    CNode* node{Serving(CT::INBOUND, "1.2.3.1")};
    CBlockIndex* side{StoreOnTip()};
    {
        // Back to the parent: the stored block is a side block thirty days older than the best header.
        const std::lock_guard lock{cs_main};
        // Only the tip pointers move back; the side block keeps its index entry and its data, so
        // the refusal cannot be blamed on missing data.
        m_setup->m_chain.chainstate().m_chain.SetTipIndex(side->pprev);
        m_setup->m_chain.chain.chainman().m_best_header = side->pprev;
        // 30 x 86,400 = 2,592,000 s is the first age at which a side block is refused; at one
        // second less it would still pass the age rule.
        side->nTime = side->pprev->nTime - 2'592'000;
    }
    CBlockIndex* without_data{HeaderTipOn(Tip(), 1)};
    {
        const std::lock_guard lock{cs_main};
        // With the data bit cleared the handler has to stop before it tries to read, because a
        // failed read would disconnect the peer.
        without_data->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA);
    }
    Serve(node, {CInv{MSG_BLOCK, TaggedHash(9)}});
    Serve(node, {CInv{MSG_BLOCK, without_data->GetBlockHash()}});
    Serve(node, {CInv{MSG_WITNESS_BLOCK, side->GetBlockHash()}});
    EXPECT_EQ(Sent(), 0u);
    EXPECT_FALSE(node->m_disconnect_requested);
    // The count is 1 for three requests because the other two give up before the main-chain rule
    // that logs this line.
    EXPECT_EQ(m_log.Count(FormatToString("ProcessGetBlockData: ignoring request from peer=%i for old block that isn't in the main chain",
                                         node->GetId())),
              1u);
}

// Once the upload target is used up, a peer asking for a historical block or a filtered block is
// disconnected, unless it has the Download permission. Ordinary recent blocks are still served.
TEST_F(PeerManagerServing, TheUploadTargetRefusesHistoricalAndFilteredBlocks)
{
    CBlockIndex* old_block{StoreOnTip()};
    CBlockIndex* recent{StoreOnTip()};
    // A third block serves as the tip and best header, the point from which the ages of the other
    // two are measured.
    StoreOnTip();
    {
        const std::lock_guard lock{cs_main};
        m_setup->m_chain.chain.chainman().m_best_header = Tip();
        // The limit is one week, 7 x 86,400 = 604,800 s, and has to be exceeded: old_block at
        // 604,801 s is historical, recent at exactly 604,800 s is not.
        old_block->nTime = Tip()->nTime - 604'801;
        recent->nTime = Tip()->nTime - 604'800;
    }
    // The smallest target above zero counts as reached before any block has been served, which the
    // assertion below confirms.
    m_setup->ChangeConnmanOptions([](CConnman::Options& options) { options.m_upload_target = 1; });
    ASSERT_TRUE(m_setup->m_connman->OutboundTargetReached(true));

    struct Case {
        const CBlockIndex* block;
        uint32_t type;
        NetPermissionFlags permissions;
        bool refused;
    };
    // The second and third cases use the same block, so the filtered type by itself causes that
    // refusal, whatever the block's age. The last two repeat refused requests with the permission
    // added.
    const std::vector<Case> cases{
        {old_block, MSG_BLOCK, NetPermissionFlags::None, true},
        {recent, MSG_BLOCK, NetPermissionFlags::None, false},
        {recent, MSG_FILTERED_BLOCK, NetPermissionFlags::None, true},
        {old_block, MSG_BLOCK, NetPermissionFlags::Download, false},
        {recent, MSG_FILTERED_BLOCK, NetPermissionFlags::Download, false},
    };
    int n{0};
    for (const Case& c : cases) {
        // Each case needs its own peer: a refusal sets the disconnect flag for good, and the
        // peer's own text in the log line keeps the counts of different cases apart.
        CNode* node{Serving(CT::INBOUND, FormatToString("1.2.3.%d", ++n), TEST_LOCAL_SERVICES, c.permissions)};
        const size_t before{Sent()};
        Serve(node, {CInv{c.type, c.block->GetBlockHash()}});
        EXPECT_EQ(node->m_disconnect_requested.load(), c.refused) << n;
        EXPECT_EQ(m_log.Count(FormatToString("historical block serving limit reached, %s", node->DisconnectMsg())), c.refused ? 1u : 0u) << n;
        // A permitted filtered request also sends nothing, since these peers have loaded no
        // filter, so the byte count says something for plain blocks only.
        if (c.type == MSG_BLOCK) {
            EXPECT_EQ(Sent() > before, !c.refused) << n;
        }
    }
}

// Pins the depth limit of a node that offers limited history, and shows the two ways around it:
// the NoBan permission on the peer, or a node that offers the full chain.
TEST_F(PeerManagerServing, ALimitedNodeServesTwoHundredNinetyBlocksBelowItsTip)
{
    const CBlockIndex* deep{StoreOnTip()};
    CBlockIndex* served{StoreOnTip()};
    // With 290 headers on top, served lies 290 below the tip and is still allowed, while its
    // parent deep lies 291 below and is refused.
    HeaderTipOn(served, 290);
    const ServiceFlags limited{static_cast<ServiceFlags>(NODE_NETWORK_LIMITED | NODE_WITNESS)};
    CNode* node{Serving(CT::INBOUND, "1.2.3.1", limited)};
    Serve(node, {CInv{MSG_BLOCK, served->GetBlockHash()}});
    EXPECT_EQ(Next(0).type, "block");
    EXPECT_FALSE(node->m_disconnect_requested);
    Serve(node, {CInv{MSG_BLOCK, deep->GetBlockHash()}});
    EXPECT_TRUE(node->m_disconnect_requested);
    EXPECT_EQ(m_log.Count(FormatToString("Ignore block request below NODE_NETWORK_LIMITED threshold, %s", node->DisconnectMsg())), 1u);

    // A new connection is needed because the first one is already marked for disconnection.
    CNode* noban{Serving(CT::INBOUND, "1.2.3.2", limited, NetPermissionFlags::NoBan)};
    Serve(noban, {CInv{MSG_BLOCK, deep->GetBlockHash()}});
    EXPECT_FALSE(noban->m_disconnect_requested);
    // The argument of Next picks the peer by order of connection, so 1 is the NoBan peer and 2
    // below is the full node's peer.
    EXPECT_EQ(Next(1).type, "block");
    CNode* full{Serving(CT::INBOUND, "1.2.3.3")};
    Serve(full, {CInv{MSG_BLOCK, deep->GetBlockHash()}});
    EXPECT_EQ(Next(2).type, "block") << "a full node serves any depth";
}

// The same stored block is requested as a plain, a witness and a filtered block, and the requested
// type alone decides the serialisation.
TEST_F(PeerManagerServing, BlockFormsFollowTheRequestedType)
{
    CNode* node{Serving(CT::INBOUND, "1.2.3.1")};
    TxRelay& relay{m_setup->StartTxRelay(node->GetId())};
    const CTransactionRef a{WitnessTx(1)}, b{WitnessTx(2)}, c{WitnessTx(3)};
    const CBlockIndex* stored{StoreOnTip({a, b, c})};
    const CBlock& block{*m_blocks[stored->GetBlockHash()]};

    Serve(node, {CInv{MSG_BLOCK, stored->GetBlockHash()}});
    EXPECT_EQ(Next(0).payload, Bytes(TX_SER_NO_WITNESS(block)));
    Serve(node, {CInv{MSG_WITNESS_BLOCK, stored->GetBlockHash()}});
    EXPECT_EQ(Next(0).payload, Bytes(TX_SER_WITH_WITNESS(block)));

    const size_t before_filter{Sent()};
    // Transaction relay is running for this peer but its filter pointer is still null, so the
    // request is dropped without a message or a notfound.
    Serve(node, {CInv{MSG_FILTERED_BLOCK, stored->GetBlockHash()}});
    EXPECT_EQ(Sent(), before_filter) << "without a filter nothing";
    {
        const std::lock_guard lock{relay.m_filter_mutex};
        // A false positive rate of one in a million for 10 elements keeps the unmatched b from
        // slipping in by chance. UPDATE_NONE stops matches from adding further elements to the
        // filter.
        relay.m_peer_filter = std::make_unique<PeerBloomFilter>(10, 0.000'001, 0, PeerBloomFilter::UPDATE_NONE);
        // Inserting c before a makes the order check below meaningful: the answers follow the
        // block, not the filter.
        relay.m_peer_filter->insert(MakeUCharSpan(c->GetHash().ToUint256()));
        relay.m_peer_filter->insert(MakeUCharSpan(a->GetHash().ToUint256()));
    }
    Serve(node, {CInv{MSG_FILTERED_BLOCK, stored->GetBlockHash()}});
    const V1Message merkle{Next(0)};
    EXPECT_EQ(merkle.type, "merkleblock");
    // A merkleblock starts with the 80-byte header (4 + 32 + 32 + 4 + 4 + 4). The partial merkle
    // tree behind it is not compared here.
    EXPECT_EQ(std::vector<uint8_t>(merkle.payload.begin(), merkle.payload.begin() + 80), Bytes(static_cast<const CBlockHeader&>(block)));
    EXPECT_EQ(Next(0).payload, Bytes(TX_SER_NO_WITNESS(*a))) << "matched transactions in block order";
    EXPECT_EQ(Next(0).payload, Bytes(TX_SER_NO_WITNESS(*c)));
}

// Witness blocks go out as the raw bytes from the block file, since the stored form equals the
// witness wire form. The recent block is answered from memory without touching the file.
TEST_F(PeerManagerServing, TheStoredBytesAreServedForWitnessBlocksAndTheRecentBlockFromMemory)
{
    CNode* node{Serving(CT::INBOUND, "1.2.3.1")};
    CBlockIndex* stored{StoreOnTip({WitnessTx(1)})};
    node::BlockManager::ReadRawBlockResult raw{
        m_setup->m_chain.chain.chainman().m_blockman.ReadRawBlock(FlatFilePos{stored->nFile, stored->nDataPos})};
    ASSERT_TRUE(raw.has_value());
    Serve(node, {CInv{MSG_WITNESS_BLOCK, stored->GetBlockHash()}});
    const V1Message served{Next(0)};
    EXPECT_EQ(served.payload.size(), raw->size());
    EXPECT_TRUE(std::equal(served.payload.begin(), served.payload.end(), reinterpret_cast<const uint8_t*>(raw->data())));

    // A recent block that is not what the files hold: the answer proves where it came from.
    auto recent{std::make_shared<CBlock>(*m_blocks[stored->GetBlockHash()])};
    SetRecent(recent);
    {
        const std::lock_guard lock{cs_main};
        // One byte off, the stored position no longer leads to a readable block. A read from disk
        // would therefore fail and disconnect, so a correct answer without a disconnect must have
        // come from memory.
        stored->nDataPos += 1;
    }
    Serve(node, {CInv{MSG_BLOCK, stored->GetBlockHash()}});
    EXPECT_EQ(Next(0).payload, Bytes(TX_SER_NO_WITNESS(*recent)));
    EXPECT_FALSE(node->m_disconnect_requested);
}

// A compact block request gets a compact block only when the block is at most 5 below the tip and
// the tip itself is recent; otherwise the full block with witnesses is sent instead.
TEST_F(PeerManagerServing, CompactBlocksOnlyNearARecentTip)
{
    CBlockIndex* deep{StoreOnTip({WitnessTx(1)})};
    CBlockIndex* near{StoreOnTip({WitnessTx(2)})};
    CBlockIndex* recent{StoreOnTip({WitnessTx(3)})};
    // Four headers above recent put it 4 below the tip, near 5 and deep 6, one on each side of the
    // limit and one well inside it.
    CBlockIndex* tip{HeaderTipOn(recent, 4)};
    SetRecent(m_blocks[recent->GetBlockHash()]);
    CNode* node{Serving(CT::INBOUND, "1.2.3.1")};

    // The clock is set 60 s past the tip's time so that the tip counts as recent and depth alone
    // decides the next three answers.
    m_time.Set(std::chrono::seconds{tip->nTime + 60});
    Serve(node, {CInv{MSG_CMPCT_BLOCK, recent->GetBlockHash()}});
    V1Message message{Next(0)};
    EXPECT_EQ(message.type, "cmpctblock");
    // A compact block carries a random nonce that changes its short ids, so byte equality shows
    // the cached object was sent and not a newly built one.
    EXPECT_EQ(message.payload, Bytes(*peerman().m_recent_compact_block)) << "the recent compact block itself";

    Serve(node, {CInv{MSG_CMPCT_BLOCK, near->GetBlockHash()}});
    message = Next(0);
    EXPECT_EQ(message.type, "cmpctblock") << "5 below the tip";
    DataStream stream{message.payload};
    CBlockHeaderAndShortTxIDs compact;
    stream >> compact;
    EXPECT_EQ(compact.header.GetHash(), near->GetBlockHash());
    // The two transactions are the coinbase and the one passed to StoreOnTip.
    EXPECT_EQ(compact.TxCount(), 2u);

    Serve(node, {CInv{MSG_CMPCT_BLOCK, deep->GetBlockHash()}});
    message = Next(0);
    EXPECT_EQ(message.type, "block") << "6 below the tip";
    EXPECT_EQ(message.payload, Bytes(TX_SER_WITH_WITNESS(*m_blocks[deep->GetBlockHash()])));

    // The chain is unchanged and recent is still only 4 below the tip. The clock alone has moved
    // more than 20 block spacings past the tip, which is enough to fall back to a full block.
    m_time.Set(std::chrono::seconds{tip->nTime + 20 * consensus().powTargetSpacing + 1});
    Serve(node, {CInv{MSG_CMPCT_BLOCK, recent->GetBlockHash()}});
    EXPECT_EQ(Next(0).type, "block") << "an old tip";
}

// After a peer fetches the last block of a getblocks batch it is sent an inv of the tip, which
// prompts it to ask for the next batch. This happens for the remembered hash only, and once.
TEST_F(PeerManagerServing, TheContinuationBlockIsFollowedByAnInvOfTheTip)
{
    CBlockIndex* continuation{StoreOnTip()};
    CBlockIndex* tip{StoreOnTip()};
    CNode* node{Serving(CT::INBOUND, "1.2.3.1")};
    {
        const std::lock_guard lock{PeerOf(node).m_announce_mutex};
        PeerOf(node).m_getblocks_continuation = continuation->GetBlockHash();
    }
    // Any other block must not set off the inv. If it did, the inv would be read in place of the
    // second block below.
    Serve(node, {CInv{MSG_BLOCK, tip->GetBlockHash()}});
    EXPECT_EQ(Next(0).type, "block");
    Serve(node, {CInv{MSG_BLOCK, continuation->GetBlockHash()}});
    EXPECT_EQ(Next(0).type, "block");
    const V1Message inv{Next(0)};
    EXPECT_EQ(inv.type, "inv");
    EXPECT_EQ(Entries(ParseInventory(inv.payload)), Entries({CInv{MSG_BLOCK, tip->GetBlockHash()}}));
    // The hash is cleared after use, so asking for the same block again would not repeat the inv.
    EXPECT_TRUE(PeerOf(node).m_getblocks_continuation.IsNull());
}

// The index still claims the data is there, so a failed read means damaged storage and not
// pruning. The peer is dropped because it would otherwise wait for an answer that cannot come.
TEST_F(PeerManagerServing, AnUnreadableBlockDisconnectsAtErrorLevel)
{
    CBlockIndex* stored{StoreOnTip({WitnessTx(1)})};
    {
        const std::lock_guard lock{cs_main};
        stored->nDataPos += 1;
    }
    CNode* node{Serving(CT::INBOUND, "1.2.3.1")};
    Serve(node, {CInv{MSG_BLOCK, stored->GetBlockHash()}});
    EXPECT_TRUE(node->m_disconnect_requested);
    EXPECT_EQ(m_log.Count(FormatToString("Cannot load block from disk, %s", node->DisconnectMsg())), 1u);
    EXPECT_EQ(Sent(), 0u);
}

TEST_F(PeerManagerServing, ABlockPrunedBeforeItCouldBeReadDisconnectsQuietly)
{
    // Pruning removes the file and clears the entry's data bit under cs_main; here it strikes
    // between the serving checks and the read, when the read finds the file gone.
    const std::filesystem::path file{m_setup->m_chain.chain.datadir() / "blocks" / "blk00000.dat"};
    // Stays null until a block is stored, so that log lines from before the first request leave
    // the callback without effect.
    CBlockIndex* pruning{nullptr};
    KXLog::Logger& logger{GetLogger()};
    // The callback runs on the logging thread in the middle of the failed open. That places the
    // simulated pruning exactly between the checks and the error handling, with no second thread
    // or sleep.
    const auto prune_on_failed_open{logger.PushBackCallback([&](const std::string& line) {
        if (pruning == nullptr || line.find("Unable to open file") == std::string::npos) return;
        // The logger's lock is held here, so cs_main is not taken (lock order); this thread is
        // the only one touching the entry.
        pruning->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
        // A missing data bit counts as pruning only together with this flag; without it the read
        // failure would be reported as a disk error.
        m_setup->m_chain.chain.chainman().m_blockman.m_have_pruned = true;
    })};
    int n{0};
    // The two types take different read paths, a parsed block for MSG_BLOCK and raw bytes for
    // MSG_WITNESS_BLOCK, and both have to recognise pruning.
    for (const uint32_t type : {MSG_BLOCK, MSG_WITNESS_BLOCK}) {
        pruning = StoreOnTip({WitnessTx(type)});
        CNode* node{Serving(CT::INBOUND, FormatToString("1.2.3.%d", ++n))};
        // The block must be stored before the file is moved away, and the file moved back
        // afterwards, because the next round writes its block to it.
        std::filesystem::rename(file, file.string() + ".pruned");
        Serve(node, {CInv{type, pruning->GetBlockHash()}});
        std::filesystem::rename(file.string() + ".pruned", file);
        EXPECT_TRUE(node->m_disconnect_requested) << type;
        EXPECT_EQ(m_log.Count(FormatToString("Block was pruned before it could be read, %s", node->DisconnectMsg())), 1u) << type;
    }
    // The callback refers to local variables, so it has to be removed before they go out of scope.
    logger.DeleteCallback(prune_on_failed_open);
    EXPECT_EQ(m_log.Count("Cannot load block from disk"), 0u);
    EXPECT_EQ(Sent(), 0u);
}

// Requests run while another thread swaps the recent block and extends the chain. The order of
// events varies from run to run, so the test checks one thing that holds for all of them: one
// message per request.
TEST_F(PeerManagerServing, ServingRacesANewRecentBlockAndAnAdvancingChain)
{
    CNode* node{Serving(CT::INBOUND, "1.2.3.1")};
    std::vector<std::shared_ptr<const CBlock>> recent;
    for (int i{0}; i < 4; ++i) recent.push_back(m_blocks[StoreOnTip({WitnessTx(static_cast<uint32_t>(i))})->GetBlockHash()]);
    SetRecent(recent.back());
    std::atomic<bool> done{false};
    std::thread replacer{[&] {
        for (int i{0}; i < 200; ++i) {
            SetRecent(recent[static_cast<size_t>(i) % recent.size()]);
            // This adds 200 / 20 = 10 blocks, so the requested ones sink below the compact limit
            // during the run. The answer's type may change, but the number of messages does not.
            if (i % 20 == 0) StoreOnTip();
        }
        done = true;
    }};
    // A plain counter is enough: the reader thread alone writes it, and it is read after that
    // thread has been joined.
    size_t served{0};
    // Draining the socket while requests are running keeps the connection from filling up, which
    // could pause sending and leave requests unanswered.
    std::thread reader{[&] {
        while (ReadMessage(*m_peer_socks[0])) ++served;
    }};
    int requests{0};
    // The minimum of 50 makes sure both request types and all four blocks are used even when the
    // other thread finishes early.
    while (!done || requests < 50) {
        const uint256 hash{recent[static_cast<size_t>(requests) % recent.size()]->GetHash()};
        Serve(node, {CInv{requests % 2 ? MSG_CMPCT_BLOCK : MSG_WITNESS_BLOCK, hash}});
        ++requests;
    }
    replacer.join();
    // Deleting the node closes our end: the reader sees the end of the stream.
    m_setup->Disconnect(node);
    reader.join();
    EXPECT_EQ(served, static_cast<size_t>(requests)) << "every request answered with one message";
}

/** Serving over a chain that really activates: a received block that is not yet connected. */
class PeerManagerServingActivation : public ::testing::Test
{
protected:
    // The node owns one end of a loopback connection and the test keeps the other, so answers are
    // read as real bytes from a socket.
    PeerManagerServingActivation()
    {
        EXPECT_TRUE(m_chain.Mine(2));
        auto [ours, theirs]{LoopbackTcpPair()};
        m_far_end = std::move(theirs);
        m_node = m_chain.AddPeer(std::shared_ptr<Sock>{std::move(ours)}, "1.2.3.4", TEST_LOCAL_SERVICES);
    }

    // Calls the block handler without going through the request queue, so the result is down to
    // that one function.
    void Request(const CBlockIndex* block) { m_chain.peerman().ProcessGetBlockData(*m_node, m_chain.PeerOf(*m_node), CInv{MSG_BLOCK, block->GetBlockHash()}); }

    // Declared before the chain so that it is built first and destroyed last, and therefore also
    // captures what is logged while the chain starts and stops.
    LogCapture m_log;
    LogCategoryOn m_net{KXLog::NET};
    PeerManagerValidatedChain m_chain;
    std::unique_ptr<Sock> m_far_end;
    CNode* m_node{nullptr};
};

// A block can be stored and yet not be the tip because activation has not caught up. The request
// itself has to trigger that activation, as the tip changes between the two checks around it.
TEST_F(PeerManagerServingActivation, AReceivedBlockIsConnectedBeforeItIsServed)
{
    CBlockIndex* received{m_chain.Receive(1)};
    ASSERT_NE(m_chain.Tip(), received);
    Request(received);
    EXPECT_EQ(m_chain.Tip(), received);
    CBlock stored;
    // The expected bytes are read back from disk because the test has only the index entry, not
    // the block.
    ASSERT_TRUE(m_chain.chain().chainman().m_blockman.ReadBlock(stored, *received));
    const std::optional<V1Message> answer{ReadMessage(*m_far_end)};
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, "block");
    EXPECT_EQ(answer->payload, Bytes(TX_SER_NO_WITNESS(stored)));
    EXPECT_EQ(m_log.Count("failed to activate chain"), 0u);
}

// When activation fails, the error is logged and the handler carries on to its ordinary rules,
// which then refuse the block. The peer gets no bytes.
TEST_F(PeerManagerServingActivation, AFailedActivationIsLoggedAndTheBlockStaysUnserved)
{
    CBlockIndex* received{m_chain.Receive(1)};
    {
        // Connecting it then fails to read it: a system failure, not an invalid block.
        const std::lock_guard lock{cs_main};
        received->nDataPos += 1;
    }
    Request(received);
    EXPECT_NE(m_chain.Tip(), received);
    EXPECT_EQ(m_log.Count("failed to activate chain (Failed to read block.)"), 1u);
    // The failed read during connection is also reported as a fatal error to the node, exactly
    // once.
    EXPECT_EQ(m_chain.chain().notifications().FatalErrors().size(), 1u);
    EXPECT_EQ(m_log.Count(FormatToString("ProcessGetBlockData: ignoring request from peer=%i for old block that isn't in the main chain", m_node->GetId())),
              1u)
        << "still off the active chain, and not valid enough for the side-chain rule";
    EXPECT_EQ(m_chain.connman().GetTotalBytesSent(), 0u);
}

} // namespace
