#include <net_processing_impl.h>

#include <chain.h>
#include <logging.h>
#include <kernel/mempool_options.h>
#include <netbase.h>
#include <node/blockstorage.h>
#include <node/txdownloadman.h>
#include <node/warnings.h>
#include <protocol.h>
#include <test/util/block_index_builder.h>
#include <test/util/peerman_received_fixture.h>
#include <test/util/tcp_pair.h>
#include <test/util/test_chain.h>
#include <tinyformat.h>
#include <tx_ser_params.h>
#include <txmempool.h>
#include <util/translation.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;
using tinyformat::FormatToString;

/** A hash of its own for every number and salt. */
uint256 NumberedHash(uint32_t n, uint8_t salt = 0x5a)
{
    uint256 hash;
    std::memcpy(hash.begin(), &n, sizeof(n));
    hash.begin()[31] = salt;
    return hash;
}

std::vector<CInv> Invs(uint32_t type, size_t count, uint8_t salt = 0x5a)
{
    std::vector<CInv> invs;
    invs.reserve(count);
    for (uint32_t i{0}; i < count; ++i) invs.emplace_back(type, NumberedHash(i, salt));
    return invs;
}

/** The headers of a "headers" payload; each must be followed by a zero transaction count. */
std::vector<CBlockHeader> ParseHeaders(const std::vector<uint8_t>& payload)
{
    DataStream stream{payload};
    const uint64_t count{ReadCompactSize(stream)};
    std::vector<CBlockHeader> headers;
    for (uint64_t i{0}; i < count; ++i) {
        CBlockHeader header;
        stream >> header;
        EXPECT_EQ(ReadCompactSize(stream), 0u);
        headers.push_back(header);
    }
    EXPECT_TRUE(stream.empty());
    return headers;
}

class PeerManagerInvMessages : public PeerManagerReceivedTest
{
protected:
    PeerManagerInvMessages() : m_privatebroadcast{KXLog::PRIVATEBROADCAST} {}

    ChainstateManager& chainman() { return m_setup->m_chain.chain.chainman(); }

    uint256 PendingAnnounce(const CNode* node)
    {
        const std::lock_guard lock{cs_main};
        return peerman().State(node->GetId())->m_pending_announce_hash;
    }

    const CBlockIndex* BestHeaderSent(const CNode* node)
    {
        const std::lock_guard lock{cs_main};
        return peerman().State(node->GetId())->m_best_header_sent;
    }

    bool KnowsTx(const CNode* node, const uint256& hash)
    {
        TxRelay* relay{PeerOf(node).GetTxRelay()};
        const std::lock_guard lock{relay->m_inventory_mutex};
        return relay->m_known_inventory.Contains(std::span<const unsigned char>{hash.begin(), uint256::size()});
    }

    std::vector<GenTxid> Requests(const CNode* node, std::chrono::microseconds at)
    {
        const std::lock_guard lock{peerman().m_tx_download_mutex};
        return peerman().m_txdownload.GetRequestsToSend(node->GetId(), at);
    }

    std::vector<uint256> BlocksToInv(const CNode* node)
    {
        const std::lock_guard lock{PeerOf(node).m_announce_mutex};
        return PeerOf(node).m_blocks_to_inv;
    }

    uint256 Continuation(const CNode* node)
    {
        const std::lock_guard lock{PeerOf(node).m_announce_mutex};
        return PeerOf(node).m_getblocks_continuation;
    }

    /** Our active chain from `from` to `to`, both included. */
    std::vector<uint256> ActiveHashes(int from, int to)
    {
        const std::lock_guard lock{cs_main};
        std::vector<uint256> hashes;
        for (int height{from}; height <= to; ++height) hashes.push_back(chainman().ActiveChain()[height]->GetBlockHash());
        return hashes;
    }

    void AdvanceClock(std::chrono::seconds by) { m_time.Set(std::chrono::seconds{GetTimeSeconds()} + by); }

    LogCategoryOn m_privatebroadcast;
};

TEST_F(PeerManagerInvMessages, InvOfFiftyThousandIsProcessedOneMoreIsMisbehaviourAndNothingElse)
{
    int n{0};
    for (const size_t count : {size_t{50'000}, size_t{50'001}}) {
        CNode* node{Ready(CT::OUTBOUND_FULL_RELAY, FormatToString("1.2.3.%d", ++n))};
        const uint256 last_triggering{peerman().m_last_inv_block_hash};
        const size_t sent{Sent()};
        const std::vector<CInv> invs{Invs(MSG_BLOCK, count, static_cast<uint8_t>(n))};
        Receive(node, "inv", invs);
        const bool oversized{count > 50'000};
        EXPECT_EQ(Discouraged(node), oversized) << count;
        EXPECT_EQ(m_log.Count(FormatToString("Misbehaving: peer=%d: inv message size = %u", node->GetId(), count)), oversized ? 1u : 0u);
        if (oversized) {
            EXPECT_TRUE(PendingAnnounce(node).IsNull()) << "no entry was looked at";
            EXPECT_EQ(peerman().m_last_inv_block_hash, last_triggering);
            EXPECT_EQ(Sent(), sent);
        } else {
            EXPECT_EQ(PendingAnnounce(node), invs.back().hash);
            EXPECT_EQ(peerman().m_last_inv_block_hash, invs.back().hash);
            EXPECT_EQ(NextTo(node).type, "getheaders");
        }
    }
}

TEST_F(PeerManagerInvMessages, OnlyTheNegotiatedTransactionIdFormIsProcessed)
{
    LeaveInitialDownload();
    int n{0};
    for (const bool wtxid : {true, false}) {
        CNode* node{Ready(CT::OUTBOUND_FULL_RELAY, FormatToString("1.2.3.%d", ++n), NetPermissionFlags::None, TEST_LOCAL_SERVICES, wtxid)};
        const CInv by_txid{MSG_TX, NumberedHash(1, n)}, by_wtxid{MSG_WTX, NumberedHash(2, n)}, witness{MSG_WITNESS_TX, NumberedHash(3, n)};
        Receive(node, "inv", std::vector{by_txid, by_wtxid, witness});
        const CInv& taken{wtxid ? by_wtxid : by_txid};
        const CInv& skipped{wtxid ? by_txid : by_wtxid};
        for (const CInv& inv : {taken, witness}) {
            EXPECT_EQ(m_log.Count(FormatToString("got inv: %s new peer=%d", inv.ToString(), node->GetId())), 1u) << inv.ToString();
            EXPECT_TRUE(KnowsTx(node, inv.hash));
        }
        EXPECT_EQ(m_log.Count(skipped.hash.ToString()), 0u) << "skipped without a word";
        EXPECT_FALSE(KnowsTx(node, skipped.hash));
        std::vector<uint256> requested;
        for (const GenTxid& gtxid : Requests(node, Now() + 1min)) requested.push_back(gtxid.ToUint256());
        std::sort(requested.begin(), requested.end());
        std::vector<uint256> expected{taken.hash, witness.hash};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(requested, expected) << "wtxid relay " << wtxid;
    }
}

TEST_F(PeerManagerInvMessages, InInitialDownloadTransactionsOnlyMarkThePeerAsKnowingThem)
{
    ASSERT_TRUE(chainman().IsInitialBlockDownload());
    CNode* node{Ready(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    const CInv inv{MSG_WTX, NumberedHash(1)};
    Receive(node, "inv", std::vector{inv});
    EXPECT_TRUE(KnowsTx(node, inv.hash));
    EXPECT_EQ(m_log.Count("got inv:"), 0u);
    EXPECT_TRUE(Requests(node, Now() + 1min).empty());
}

TEST_F(PeerManagerInvMessages, ATransactionWhereNoneMayComeDisconnectsAndDropsTheRest)
{
    int n{0};
    for (const CT type : {CT::BLOCK_RELAY, CT::FEELER, CT::OUTBOUND_FULL_RELAY}) {
        CNode* node{Ready(type, FormatToString("1.2.3.%d", ++n))};
        const CInv before{MSG_BLOCK, NumberedHash(1, n)}, tx{MSG_WTX, NumberedHash(2, n)}, after{MSG_BLOCK, NumberedHash(3, n)};
        Receive(node, "inv", std::vector{before, tx, after});
        const bool rejected{type != CT::OUTBOUND_FULL_RELAY};
        EXPECT_EQ(node->m_disconnect_requested, rejected) << ConnectionTypeName(type);
        EXPECT_EQ(m_log.Count(FormatToString("transaction (%s) inv sent in violation of protocol, %s", tx.hash.ToString(), node->DisconnectMsg())),
                  rejected ? 1u : 0u);
        EXPECT_EQ(PendingAnnounce(node), rejected ? before.hash : after.hash) << "the rest is dropped";
        EXPECT_FALSE(Discouraged(node)) << "a violation is no misbehaviour";
    }
}

TEST_F(PeerManagerInvMessages, UnknownTypesAreOnlyLoggedAndTheInterruptStopsTheLoop)
{
    CNode* node{Ready(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    const std::vector<CInv> unknown{{MSG_FILTERED_BLOCK, NumberedHash(1)}, {MSG_CMPCT_BLOCK, NumberedHash(2)},
                                    {MSG_WITNESS_BLOCK, NumberedHash(3)}, {0x1234, NumberedHash(4)}};
    Receive(node, "inv", unknown);
    for (const CInv& inv : unknown) {
        EXPECT_EQ(m_log.Count(FormatToString("Unknown inv type \"%s\" received from peer=%d", inv.ToString(), node->GetId())), 1u);
    }
    EXPECT_FALSE(node->m_disconnect_requested);
    EXPECT_FALSE(Discouraged(node));
    EXPECT_TRUE(PendingAnnounce(node).IsNull());

    m_interrupt = true;
    Receive(node, "inv", std::vector<CInv>{{MSG_BLOCK, NumberedHash(5)}});
    EXPECT_EQ(m_log.Count("got inv:"), 0u);
    EXPECT_TRUE(PendingAnnounce(node).IsNull());
}

TEST_F(PeerManagerInvMessages, UnknownBlocksSendOneGetheadersAtOurBestHeaderAndRememberTheLast)
{
    CNode* node{Ready(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    const CBlockIndex* known{Tip()};
    const std::vector<CInv> invs{{MSG_BLOCK, NumberedHash(1)}, {MSG_BLOCK, known->GetBlockHash()}, {MSG_BLOCK, NumberedHash(2)},
                                 {MSG_BLOCK, NumberedHash(3)}};
    const size_t sent{Sent()};
    Receive(node, "inv", invs);
    EXPECT_EQ(m_log.Count(FormatToString("got inv: %s have peer=%d", invs[1].ToString(), node->GetId())), 1u);
    EXPECT_EQ(m_log.Count(FormatToString("got inv: %s new peer=%d", invs[3].ToString(), node->GetId())), 1u);
    const V1Message message{NextTo(node)};
    ASSERT_EQ(message.type, "getheaders");
    const CBlockIndex* best{chainman().m_best_header};
    EXPECT_EQ(ParseGetHeaders(message.payload).locator, LocatorHashes(best));
    EXPECT_TRUE(ParseGetHeaders(message.payload).stop.IsNull());
    EXPECT_EQ(Sent() - sent, 24 + message.payload.size()) << "one getheaders, not one per block";
    EXPECT_EQ(peerman().m_last_inv_block_hash, invs[3].hash);
    EXPECT_TRUE(PeerOf(node).m_inv_getheaders_sent);
    EXPECT_EQ(m_log.Count(FormatToString("getheaders (%d) %s to peer=%d", best->nHeight, invs[3].hash.ToString(), node->GetId())), 1u);
}

TEST_F(PeerManagerInvMessages, AnotherPeerAnnouncingTheSameBlockStartsNoSecondSyncUnlessItSyncs)
{
    const std::vector<CInv> block{{MSG_BLOCK, NumberedHash(1)}};
    CNode* first{Ready(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    Receive(first, "inv", block);
    EXPECT_EQ(NextTo(first).type, "getheaders");

    const size_t sent{Sent()};
    CNode* second{Ready(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    Receive(second, "inv", block);
    EXPECT_FALSE(PeerOf(second).m_inv_getheaders_sent);
    Receive(first, "inv", std::vector<CInv>{{MSG_BLOCK, NumberedHash(2)}});
    EXPECT_EQ(Sent(), sent) << "neither the same block elsewhere nor a second one from a peer that already started";
    EXPECT_EQ(peerman().m_last_inv_block_hash, block[0].hash);

    CNode* syncing{Ready(CT::OUTBOUND_FULL_RELAY, "1.2.3.3")};
    StartSync(syncing);
    Receive(syncing, "inv", block);
    EXPECT_EQ(NextTo(syncing).type, "getheaders");
    EXPECT_FALSE(PeerOf(syncing).m_inv_getheaders_sent) << "a sync peer leaves the announcement trigger alone";
}

TEST_F(PeerManagerInvMessages, NoGetheadersWithinTwoMinutesOfTheLast)
{
    CNode* node{Ready(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    StartSync(node);
    Receive(node, "inv", std::vector<CInv>{{MSG_BLOCK, NumberedHash(1)}});
    EXPECT_EQ(NextTo(node).type, "getheaders");
    AdvanceClock(120s);
    const size_t sent{Sent()};
    Receive(node, "inv", std::vector<CInv>{{MSG_BLOCK, NumberedHash(2)}});
    EXPECT_EQ(Sent(), sent);
    AdvanceClock(1s);
    Receive(node, "inv", std::vector<CInv>{{MSG_BLOCK, NumberedHash(3)}});
    EXPECT_EQ(NextTo(node).type, "getheaders");
}

TEST_F(PeerManagerInvMessages, KnownBlocksAndBlocksAnnouncedWhileLoadingStartNoSync)
{
    CNode* node{Ready(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    const size_t sent{Sent()};
    Receive(node, "inv", std::vector<CInv>{{MSG_BLOCK, Tip()->GetBlockHash()}});
    chainman().m_blockman.m_importing = true;
    Receive(node, "inv", std::vector<CInv>{{MSG_BLOCK, NumberedHash(1)}});
    chainman().m_blockman.m_importing = false;
    EXPECT_EQ(Sent(), sent);
    EXPECT_FALSE(PeerOf(node).m_inv_getheaders_sent);
    EXPECT_EQ(PendingAnnounce(node), NumberedHash(1)) << "availability is still recorded";
}

TEST_F(PeerManagerInvMessages, GetdataEntriesJoinTheBackOfTheQueueAndAreServedFromTheFront)
{
    CNode* node{Ready(CT::INBOUND, "1.2.3.1")};
    const CInv first{MSG_BLOCK, StoreOnTip()->GetBlockHash()}, second{MSG_BLOCK, StoreOnTip()->GetBlockHash()},
        third{MSG_BLOCK, StoreOnTip()->GetBlockHash()};
    Receive(node, "getdata", std::vector{first, second});
    EXPECT_EQ(m_log.Count(FormatToString("received getdata (2 invsz) peer=%d", node->GetId())), 1u);
    EXPECT_EQ(m_log.Count(FormatToString("received getdata for: %s peer=%d", first.ToString(), node->GetId())), 1u);
    EXPECT_EQ(NextTo(node).payload, Bytes(TX_SER_NO_WITNESS(*m_blocks[first.hash])));
    EXPECT_EQ(Pending(node), 1u);

    Receive(node, "getdata", std::vector{third});
    EXPECT_EQ(NextTo(node).payload, Bytes(TX_SER_NO_WITNESS(*m_blocks[second.hash]))) << "the older entry first";
    Receive(node, "getdata", std::vector<CInv>{});
    EXPECT_EQ(m_log.Count(FormatToString("received getdata (0 invsz) peer=%d", node->GetId())), 1u);
    EXPECT_EQ(m_log.Count("received getdata for:"), 2u);
    EXPECT_EQ(NextTo(node).payload, Bytes(TX_SER_NO_WITNESS(*m_blocks[third.hash])));
    EXPECT_EQ(Pending(node), 0u);
}

TEST_F(PeerManagerInvMessages, GetdataOfFiftyThousandIsQueuedOneMoreIsMisbehaviourAndQueuesNothing)
{
    int n{0};
    for (const size_t count : {size_t{50'000}, size_t{50'001}}) {
        CNode* node{Ready(CT::INBOUND, FormatToString("1.2.3.%d", ++n))};
        Receive(node, "getdata", Invs(MSG_BLOCK, count));
        const bool oversized{count > 50'000};
        EXPECT_EQ(Discouraged(node), oversized);
        EXPECT_EQ(m_log.Count(FormatToString("Misbehaving: peer=%d: getdata message size = %u", node->GetId(), count)), oversized ? 1u : 0u);
        EXPECT_EQ(Pending(node), oversized ? 0u : count - 1) << "one unknown block is taken per call";
    }
}

TEST_F(PeerManagerInvMessages, APrivateBroadcastConnectionGetsOnlyItsTransactionThenAPing)
{
    const CTransactionRef tx{WitnessTx(1)};
    ASSERT_TRUE(peerman().m_private_broadcast.Add(tx));
    const CInv wanted{MSG_TX, tx->GetHash().ToUint256()};

    CNode* unpicked{Ready(CT::PRIVATE_BROADCAST, "1.2.3.1")};
    Receive(unpicked, "getdata", std::vector{wanted});
    EXPECT_TRUE(unpicked->m_disconnect_requested);
    EXPECT_EQ(m_log.Count(FormatToString("Disconnecting: got GETDATA without sending an INV, %s", unpicked->LogPeer())), 1u);

    struct Case {
        const char* what;
        std::vector<CInv> request;
    };
    const std::vector<Case> unexpected{
        {"by wtxid", {CInv{MSG_WTX, tx->GetWitnessHash().ToUint256()}}},
        {"in witness form", {CInv{MSG_WITNESS_TX, wanted.hash}}},
        {"twice", {wanted, wanted}},
        {"another transaction", {CInv{MSG_TX, NumberedHash(1)}}},
        {"nothing", {}},
    };
    int n{1};
    for (const Case& c : unexpected) {
        CNode* node{Ready(CT::PRIVATE_BROADCAST, FormatToString("1.2.3.%d", ++n))};
        ASSERT_TRUE(peerman().m_private_broadcast.PickTxForSend(node->GetId(), node->m_addr));
        const size_t sent{Sent()};
        Receive(node, "getdata", c.request);
        EXPECT_TRUE(node->m_disconnect_requested) << c.what;
        EXPECT_EQ(m_log.Count(FormatToString("Disconnecting: got an unexpected GETDATA message, %s", node->LogPeer())), 1u) << c.what;
        EXPECT_EQ(Sent(), sent) << c.what;
        EXPECT_EQ(Pending(node), 0u) << "never queued";
    }

    CNode* node{Ready(CT::PRIVATE_BROADCAST, "1.2.3.99")};
    ASSERT_TRUE(peerman().m_private_broadcast.PickTxForSend(node->GetId(), node->m_addr));
    Receive(node, "getdata", std::vector{wanted});
    EXPECT_FALSE(node->m_disconnect_requested);
    const V1Message sent_tx{NextTo(node)};
    EXPECT_EQ(sent_tx.type, "tx");
    EXPECT_EQ(sent_tx.payload, Bytes(TX_SER_WITH_WITNESS(*tx)));
    EXPECT_EQ(NextTo(node).type, "ping") << "its pong proves the reception";
    EXPECT_NE(PeerOf(node).m_ping_nonce, 0u);
}

TEST_F(PeerManagerInvMessages, LocatorsOfMoreThan101HashesDisconnect)
{
    int n{0};
    for (const char* type : {"getblocks", "getheaders"}) {
        for (const size_t size : {size_t{101}, size_t{102}}) {
            CNode* node{Ready(CT::INBOUND, FormatToString("1.2.3.%d", ++n))};
            const std::vector<uint256> locator(size, Tip()->GetBlockHash());
            ReceiveLocator(node, type, locator);
            const bool oversized{size > 101};
            EXPECT_EQ(node->m_disconnect_requested, oversized) << type << " " << size;
            EXPECT_EQ(m_log.Count(FormatToString("%s locator size %d > 101, %s", type, size, node->DisconnectMsg())), oversized ? 1u : 0u);
            EXPECT_FALSE(Discouraged(node));
        }
    }
}

TEST_F(PeerManagerInvMessages, GetblocksQueuesFiveHundredAndRemembersTheContinuation)
{
    HeaderTipOn(Tip(), 1'000);
    const uint256 genesis{ActiveHashes(0, 0).front()};
    CNode* node{Ready(CT::INBOUND, "1.2.3.1")};
    ReceiveLocator(node, "getblocks", {genesis});
    const std::vector<uint256> expected{ActiveHashes(1, 500)};
    EXPECT_EQ(BlocksToInv(node), expected);
    EXPECT_EQ(Continuation(node), expected.back());
    EXPECT_EQ(m_log.Count(FormatToString("getblocks 1 to end limit 500 from peer=%d", node->GetId())), 1u);
    EXPECT_EQ(m_log.Count(FormatToString(" getblocks stopping at limit 500 %s", expected.back().ToString())), 1u);

    CNode* stopping{Ready(CT::INBOUND, "1.2.3.2")};
    const uint256 stop{ActiveHashes(10, 10).front()};
    ReceiveLocator(stopping, "getblocks", {NumberedHash(1), ActiveHashes(3, 3).front(), genesis}, stop);
    EXPECT_EQ(BlocksToInv(stopping), ActiveHashes(4, 9)) << "from the first known locator hash up to the stop";
    EXPECT_TRUE(Continuation(stopping).IsNull());
    EXPECT_EQ(m_log.Count(FormatToString(" getblocks stopping at 10 %s", stop.ToString())), 1u);

    CNode* at_tip{Ready(CT::INBOUND, "1.2.3.3")};
    ReceiveLocator(at_tip, "getblocks", {Tip()->GetBlockHash()});
    EXPECT_TRUE(BlocksToInv(at_tip).empty());
    EXPECT_EQ(m_log.Count(FormatToString("getblocks -1 to end limit 500 from peer=%d", at_tip->GetId())), 1u);
}

/**
 * A second peer manager over a pruning chain of nominally stored blocks, sharing the fixture's
 * connection and address managers, with one peer outside the node list.
 */
class PruningPeerManager
{
public:
    explicit PruningPeerManager(PeerManagerSetup& setup, int height)
        : m_chain{CChainParams::RegTest({}), {}, [](node::BlockManager::Options& options) { options.prune_target_bytes = 550ULL << 20; }}
    {
        m_pool = std::make_unique<CTxMemPool>(m_pool_options, m_pool_error);
        BlockIndexBuilder builder{m_chain};
        CBlockIndex* tip{builder.AddReceived(m_chain.Genesis(), height)};
        builder.Connect(*tip);
        std::unique_ptr<PeerManager> made{
            PeerManager::make(*setup.m_connman, *setup.m_addrman, nullptr, m_chain.chainman(), *m_pool, m_warnings, PeerManagerOptions{})};
        m_peerman.reset(static_cast<PeerManagerImpl*>(made.release()));
        auto [ours, theirs]{LoopbackTcpPair()};
        m_far_end = std::move(theirs);
        m_node = std::make_unique<CNode>(setup.m_connman->GetNewNodeId(), std::shared_ptr<Sock>{std::move(ours)},
                                         CAddress{LookupNumeric("1.2.9.1", 8333), NODE_NETWORK, 0}, 0, 0, CService{}, "",
                                         ConnectionType::INBOUND, false, 0, CNodeOptions{});
        m_peerman->InitializeNode(*m_node, TEST_LOCAL_SERVICES);
        m_node->m_version = PROTOCOL_VERSION;
        m_node->m_handshake_done = true;
    }
    ~PruningPeerManager() { m_peerman->FinalizeNode(*m_node); }
    PruningPeerManager(const PruningPeerManager&) = delete;
    PruningPeerManager& operator=(const PruningPeerManager&) = delete;

    CBlockIndex* At(int height)
    {
        const std::lock_guard lock{cs_main};
        return m_chain.chainman().ActiveChain()[height];
    }

    /** The hashes queued for announcement by a "getblocks" from `locator_height`. */
    std::vector<uint256> GetBlocks(int locator_height)
    {
        Peer& peer{*m_peerman->GetPeerRef(m_node->GetId())};
        {
            const std::lock_guard lock{peer.m_announce_mutex};
            peer.m_blocks_to_inv.clear();
        }
        DataStream payload{Bytes(int32_t{PROTOCOL_VERSION}, std::vector{At(locator_height)->GetBlockHash()}, uint256{})};
        m_peerman->ProcessMessage(peer, *m_node, "getblocks", payload, 0us, m_interrupt);
        const std::lock_guard lock{peer.m_announce_mutex};
        return peer.m_blocks_to_inv;
    }

private:
    TestChain m_chain;
    kernel::MemPoolOptions m_pool_options;
    bilingual_str m_pool_error;
    std::unique_ptr<CTxMemPool> m_pool;
    node::Warnings m_warnings;
    std::unique_ptr<PeerManagerImpl> m_peerman;
    std::unique_ptr<Sock> m_far_end;
    std::unique_ptr<CNode> m_node;
    std::atomic<bool> m_interrupt{false};
};

TEST_F(PeerManagerInvMessages, APruningNodeAnnouncesOnlyStoredBlocksAboveThePruneWindow)
{
    PruningPeerManager pruning{*m_setup, 300};
    // Regtest blocks come every 600 s: the window is 288 - 6 = 282 blocks below the tip at 300.
    const std::vector<uint256> above{pruning.GetBlocks(18)};
    ASSERT_EQ(above.size(), 282u);
    EXPECT_EQ(above.front(), pruning.At(19)->GetBlockHash());
    EXPECT_TRUE(pruning.GetBlocks(17).empty()) << "height 18 lies at the window's edge";
    EXPECT_EQ(m_log.Count(FormatToString(" getblocks stopping, pruned or too old block at 18 %s", pruning.At(18)->GetBlockHash().ToString())), 1u);
    {
        const std::lock_guard lock{cs_main};
        pruning.At(100)->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA);
    }
    EXPECT_EQ(pruning.GetBlocks(18).size(), 81u) << "up to the first block no longer stored";
    EXPECT_EQ(m_log.Count(FormatToString(" getblocks stopping, pruned or too old block at 100 %s", pruning.At(100)->GetBlockHash().ToString())), 1u);
}

TEST_F(PeerManagerInvMessages, GetblocksAnswersEvenWhenTheChainCannotBeActivated)
{
    const uint256 genesis{Tip()->GetBlockHash()};
    const CBlockIndex* stored{StoreOnTip()};
    // Received nominally, without block files: activation fails reading it.
    CBlockIndex* unreadable{m_builder.AddReceived(Tip(), 1)};
    {
        const std::lock_guard lock{cs_main};
        m_setup->m_chain.chainstate().TryAddBlockIndexCandidate(unreadable);
    }
    CNode* node{Ready(CT::INBOUND, "1.2.3.1")};
    ReceiveLocator(node, "getblocks", {genesis});
    EXPECT_EQ(m_log.Count("failed to activate chain ("), 1u);
    EXPECT_EQ(BlocksToInv(node), std::vector{stored->GetBlockHash()});
}

TEST_F(PeerManagerInvMessages, GetheadersWalksTheActiveChainUpToTwoThousandOrTheStop)
{
    HeaderTipOn(Tip(), 2'100);
    const uint256 genesis{ActiveHashes(0, 0).front()};
    struct Case {
        const char* what;
        std::vector<uint256> locator;
        uint256 stop;
        int first_height; // -1: no header
        int last_height;
        int best_sent_height;
    };
    const int tip_height{Tip()->nHeight};
    const std::vector<Case> cases{
        {"full answer", {genesis}, {}, 1, 2'000, 2'000},
        {"up to the stop", {NumberedHash(1), genesis}, ActiveHashes(3, 3).front(), 1, 3, 3},
        {"empty locator names one block", {}, ActiveHashes(5, 5).front(), 5, 5, 5},
        {"locator at our tip", {Tip()->GetBlockHash()}, {}, -1, -1, tip_height},
        {"the end of the chain", {ActiveHashes(2'000, 2'000).front()}, {}, 2'001, tip_height, tip_height},
    };
    int n{0};
    for (const Case& c : cases) {
        CNode* node{Ready(CT::INBOUND, FormatToString("1.2.3.%d", ++n))};
        ReceiveLocator(node, "getheaders", c.locator, c.stop);
        const V1Message message{NextTo(node)};
        ASSERT_EQ(message.type, "headers") << c.what;
        const std::vector<CBlockHeader> headers{ParseHeaders(message.payload)};
        std::vector<uint256> hashes;
        for (const CBlockHeader& header : headers) hashes.push_back(header.GetHash());
        EXPECT_EQ(hashes, c.first_height < 0 ? std::vector<uint256>{} : ActiveHashes(c.first_height, c.last_height)) << c.what;
        if (c.first_height < 0) { EXPECT_EQ(message.payload, std::vector<uint8_t>{0}); }
        ASSERT_NE(BestHeaderSent(node), nullptr);
        EXPECT_EQ(BestHeaderSent(node)->nHeight, c.best_sent_height) << c.what;
    }
}

TEST_F(PeerManagerInvMessages, GetheadersWithoutAnAnswer)
{
    CBlockIndex* genesis{Tip()};
    StoreOnTip();
    CBlockIndex* side{m_builder.AddHeader(genesis)};
    CNode* node{Ready(CT::INBOUND, "1.2.3.1")};
    const size_t sent{Sent()};
    ReceiveLocator(node, "getheaders", {}, NumberedHash(1));
    ReceiveLocator(node, "getheaders", {}, side->GetBlockHash());
    EXPECT_EQ(m_log.Count(FormatToString("HandleGetHeaders: ignoring request from peer=%d for old block header that isn't in the main chain",
                                         node->GetId())),
              1u);
    chainman().m_blockman.m_importing = true;
    ReceiveLocator(node, "getheaders", {Tip()->GetBlockHash()});
    chainman().m_blockman.m_importing = false;
    EXPECT_EQ(m_log.Count(FormatToString("Ignoring getheaders from peer=%d while importing/reindexing", node->GetId())), 1u);
    EXPECT_EQ(Sent(), sent);
    EXPECT_EQ(BestHeaderSent(node), nullptr);
    EXPECT_FALSE(node->m_disconnect_requested);
}

class PeerManagerInvMessagesMinimumWork : public PeerManagerInvMessages
{
protected:
    PeerManagerInvMessagesMinimumWork()
    {
        // m_builder is left on the replaced chain: these tests do not use it.
        m_setup.reset();
        m_setup = std::make_unique<PeerManagerSetup>(PeerManagerOptions{}, false,
                                                     [](ChainstateManager::Options& options) { options.minimum_chain_work = arith_uint256{1} << 200; });
    }
};

TEST_F(PeerManagerInvMessagesMinimumWork, BelowTheMinimumWorkGetheadersIsAnsweredEmptyUnlessPermitted)
{
    for (const NetPermissionFlags permissions : {NetPermissionFlags::None, NetPermissionFlags::Download}) {
        const bool permitted{permissions == NetPermissionFlags::Download};
        CNode* node{Ready(CT::INBOUND, permitted ? "1.2.3.2" : "1.2.3.1", permissions)};
        ReceiveLocator(node, "getheaders", {ActiveHashes(0, 0).front()});
        const V1Message message{NextTo(node)};
        ASSERT_EQ(message.type, "headers");
        EXPECT_EQ(ParseHeaders(message.payload).size(), permitted ? static_cast<size_t>(Tip()->nHeight) : 0u);
        EXPECT_EQ(m_log.Count(FormatToString(
                      "Ignoring getheaders from peer=%d because active chain has too little work; sending empty response", node->GetId())),
                  permitted ? 0u : 1u);
        if (!permitted) {
            EXPECT_EQ(BestHeaderSent(node), nullptr) << "an empty answer tells the peer nothing of our chain";
        }
    }
}

TEST_F(PeerManagerInvMessages, NotfoundOfAtMost5016EntriesReleasesOurRequests)
{
    LeaveInitialDownload();
    struct Case {
        size_t entries;
        uint32_t type_of_ours;
        bool released;
    };
    int n{0};
    for (const Case& c : {Case{5'016, MSG_WTX, true}, Case{5'017, MSG_WTX, false}, Case{5'016, MSG_BLOCK, false}}) {
        CNode* asked{Ready(CT::OUTBOUND_FULL_RELAY, FormatToString("1.2.3.%d", ++n))};
        CNode* other{Ready(CT::INBOUND, FormatToString("1.2.4.%d", n))};
        const CInv ours{MSG_WTX, NumberedHash(1, n)};
        Receive(asked, "inv", std::vector{ours});
        Receive(other, "inv", std::vector{ours});
        ASSERT_EQ(Requests(asked, Now()).size(), 1u) << "the preferred peer is asked first";

        std::vector<CInv> notfound{Invs(MSG_WTX, c.entries - 1, static_cast<uint8_t>(100 + n))};
        notfound.insert(notfound.begin() + notfound.size() / 2, CInv{c.type_of_ours, ours.hash});
        Receive(asked, "notfound", notfound);
        EXPECT_EQ(Requests(other, Now() + 10s).size(), c.released ? 1u : 0u) << c.entries << " entries";
    }
}

TEST_F(PeerManagerInvMessages, MempoolRequestsNeedTheBloomServiceAndUploadRoomUnlessPermitted)
{
    struct Case {
        bool bloom_offered;
        bool target_reached;
        NetPermissionFlags permissions;
        const char* refusal; // nullptr: taken
        bool disconnected;
    };
    constexpr const char* NO_BLOOM{"mempool request with bloom filters disabled, "};
    constexpr const char* NO_ROOM{"mempool request with bandwidth limit reached, "};
    using P = NetPermissionFlags;
    const std::vector<Case> cases{
        {false, false, P::None, NO_BLOOM, true},     {false, false, P::NoBan, NO_BLOOM, false}, {false, false, P::Mempool, nullptr, false},
        {true, true, P::None, NO_ROOM, true},        {true, true, P::NoBan, NO_ROOM, false},    {true, true, P::Mempool, nullptr, false},
        {true, false, P::None, nullptr, false},      {false, true, P::Mempool, nullptr, false},
    };
    int n{0};
    for (const Case& c : cases) {
        m_setup->ChangeConnmanOptions([&](CConnman::Options& options) { options.m_upload_target = c.target_reached ? 1 : 0; });
        if (c.target_reached) m_setup->m_connman->CountBytesSent(2);
        ASSERT_EQ(m_setup->m_connman->OutboundTargetReached(false), c.target_reached);
        const ServiceFlags ours{c.bloom_offered ? static_cast<ServiceFlags>(TEST_LOCAL_SERVICES | NODE_BLOOM) : TEST_LOCAL_SERVICES};
        CNode* node{Ready(CT::INBOUND, FormatToString("1.2.3.%d", ++n), c.permissions, ours)};
        Receive(node, "mempool");
        const std::string case_text{FormatToString("case %d", n)};
        EXPECT_EQ(node->m_disconnect_requested, c.disconnected) << case_text;
        TxRelay* relay{PeerOf(node).GetTxRelay()};
        {
            const std::lock_guard lock{relay->m_inventory_mutex};
            EXPECT_EQ(relay->m_mempool_requested, c.refusal == nullptr) << case_text;
        }
        for (const char* text : {NO_BLOOM, NO_ROOM}) {
            EXPECT_EQ(m_log.Count(text + node->DisconnectMsg()), text == c.refusal && c.disconnected ? 1u : 0u) << case_text;
        }
    }
}

} // namespace
