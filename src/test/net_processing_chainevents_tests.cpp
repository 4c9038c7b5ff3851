/*
 * Drives chain events through a validated chain with connected peers and checks how the peer
 * manager reacts: announcement queues, stall timeout, transaction download filters, punishment of
 * a bad block's source, the list of high-bandwidth compact block peers, and compact blocks sent at
 * once. Blocks enter through Mine, Submit, or ReceiveFork followed by Activate; some tests call a
 * handler directly to set arguments the chain would not produce. Results are read from the peer
 * manager's state under its locks and from the messages arriving at the peers' ends. Table-driven
 * tests rebuild the whole setup with Make, so no case inherits state from the one before.
 */
#include <consensus/validation.h>
#include <net_processing_impl.h>
#include <test/util/connman_socket_access.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/peerman_chainevents_fixture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <list>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tinyformat::FormatToString;

// A regtest block adds about 2 to the chain work, so a minimum of 2^200 cannot be reached and the
// node stays in initial download however many blocks a test mines.
const TestChain::AdjustOptions IN_INITIAL_DOWNLOAD{[](ChainstateManager::Options& options) { options.minimum_chain_work = arith_uint256{1} << 200; }};

/** The "sendcmpct" payloads: high-bandwidth flag, then version 2. */
const std::vector<uint8_t> SENDCMPCT_HIGH{1, 2, 0, 0, 0, 0, 0, 0, 0};
// Differs from the payload above in the first byte alone; the eight bytes after it are the
// version, least significant byte first.
const std::vector<uint8_t> SENDCMPCT_LOW{0, 2, 0, 0, 0, 0, 0, 0, 0};

// Keeps the order of arrival. Comparing the result with a one-element list also proves that no
// other message was sent.
std::vector<std::string> Types(const std::vector<V1Message>& messages)
{
    std::vector<std::string> types;
    for (const V1Message& message : messages) types.push_back(message.type);
    return types;
}

// For checks where messages of other types may be present as well.
size_t CountOf(const std::vector<V1Message>& messages, const std::string& type)
{
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const V1Message& message) { return message.type == type; }));
}

// Holds one chain with its peer manager and gives locked access to the state the tests look at.
class ChainEventsTest : public ::testing::Test
{
protected:
    void Make(const CChainParams::RegTestOptions& regtest = {}, const TestChain::AdjustOptions& adjust = {}, const PeerManagerOptions& opts = {})
    {
        // The old instance is destroyed before the new one is built; a plain assignment would have
        // both alive for a while. Nodes connected earlier belong to the old instance and have to
        // be connected again.
        m_f.reset();
        m_f = std::make_unique<PeerManagerChainEvents>(regtest, adjust, opts);
    }

    PeerManagerImpl& peerman() { return m_f->peerman(); }

    // Returns a copy made under the lock, so the caller can compare it while holding nothing.
    std::vector<uint256> Queued(const CNode* node)
    {
        const PeerRef peer{peerman().GetPeerRef(node->GetId())};
        const std::lock_guard lock{peer->m_announce_mutex};
        return peer->m_blocks_to_announce;
    }

    // Looks the state up by id and dereferences the result, so the node must still be connected.
    CNodeState& State(const CNode* node)
    {
        const std::lock_guard lock{cs_main};
        return *peerman().State(node->GetId());
    }

    /** Whether the download manager would skip an announcement of it (confirmed or rejected lately). */
    bool DownloadSkips(const GenTxid& gtxid)
    {
        // The download manager has no lock of its own in these tests; this mutex has to be held
        // around calls to it.
        const std::lock_guard lock{peerman().m_tx_download_mutex};
        // An unknown peer: the answer comes from the filters alone and nothing is recorded.
        return peerman().m_txdownload.AddTxAnnouncement(/*peer=*/1'000, gtxid, 0us);
    }

    bool Misbehaved(const CNode* node)
    {
        const PeerRef peer{peerman().GetPeerRef(node->GetId())};
        const std::lock_guard lock{peer->m_misbehaviour_mutex};
        // Reads the pending mark, not a disconnection: the peer is still there after it has been
        // marked.
        return peer->m_discourage_pending;
    }

    std::list<NodeId> HighBandwidthPeers()
    {
        // A copy in list order, oldest first, which is the order in which entries are displaced.
        const std::lock_guard lock{cs_main};
        return peerman().m_hb_compact_peers;
    }

    LogCapture m_log;
    // The expected log lines belong to the net category and would not be written with it switched
    // off. Both log members come before the chain, so they outlive it when the fixture is
    // destroyed.
    LogCategoryOn m_net{KXLog::NET};
    std::unique_ptr<PeerManagerChainEvents> m_f{std::make_unique<PeerManagerChainEvents>()};
};

TEST_F(ChainEventsTest, ANewTipIsQueuedForEveryPeerAndWakesTheHandlerOutsideInitialDownload)
{
    for (const bool initial_download : {false, true}) {
        SCOPED_TRACE(initial_download);
        Make({}, initial_download ? IN_INITIAL_DOWNLOAD : TestChain::AdjustOptions{});
        CNode* outbound{m_f->Connect(ConnectionType::OUTBOUND_FULL_RELAY, "1.1.1.1")};
        CNode* inbound{m_f->Connect(ConnectionType::INBOUND, "2.2.2.2")};
        // The wake-up flag must start out clear, or the check at the end could see one left by
        // connecting the peers.
        ASSERT_FALSE(ConnmanSocketTestAccess::HandlerWoken(m_f->connman()));

        ASSERT_TRUE(m_f->Mine(1));
        // Confirms the premise of the case before anything is concluded from it.
        ASSERT_EQ(m_f->chainman().IsInitialBlockDownload(), initial_download);
        const CBlockIndex* tip{m_f->Tip()};
        // Height and block time follow the tip in both cases; the queues and the wake-up depend on
        // initial download.
        EXPECT_EQ(peerman().m_best_height.load(), 1);
        EXPECT_EQ(peerman().m_best_block_time.load(), std::chrono::seconds{tip->nTime});
        const std::vector<uint256> expected{initial_download ? std::vector<uint256>{} : std::vector<uint256>{tip->GetBlockHash()}};
        EXPECT_EQ(Queued(outbound), expected);
        EXPECT_EQ(Queued(inbound), expected);
        EXPECT_EQ(ConnmanSocketTestAccess::HandlerWoken(m_f->connman()), !initial_download);
    }
}

TEST_F(ChainEventsTest, AReorganisationOfTwentyBlocksQueuesTheEightNewestOldestFirst)
{
    ASSERT_TRUE(m_f->Mine(2));
    const CBlockIndex* fork_point{m_f->Tip()};
    ASSERT_TRUE(m_f->Mine(20));
    // Connected after the first 22 blocks, so the queues hold nothing but what the reorganisation
    // adds.
    CNode* first{m_f->Connect(ConnectionType::OUTBOUND_FULL_RELAY, "1.1.1.1")};
    CNode* second{m_f->Connect(ConnectionType::INBOUND, "2.2.2.2")};

    // The old branch reaches height 22 and the fork, 21 blocks on height 2, reaches 23. Its
    // greater work makes Activate switch over.
    const std::vector<CBlockIndex*> fork{m_f->ReceiveFork(fork_point, 21)};
    ASSERT_TRUE(m_f->Activate());
    ASSERT_EQ(m_f->Tip(), fork.back());

    std::vector<uint256> expected;
    // With 21 fork blocks and a limit of eight this runs from index 13 to 20, which is heights 16
    // to 23.
    for (size_t i{fork.size() - MAX_HEADERS_ANNOUNCED}; i < fork.size(); ++i) expected.push_back(fork[i]->GetBlockHash());
    EXPECT_EQ(Queued(first), expected);
    EXPECT_EQ(Queued(second), expected);
    EXPECT_EQ(peerman().m_best_height.load(), fork.back()->nHeight);
}

TEST_F(ChainEventsTest, ConnectedBlocksDecayTheStallTimeoutDownToItsDefault)
{
    peerman().m_block_stall_timeout = 64s;
    std::vector<int64_t> seen;
    // One block at a time, so that each step of the decay is seen.
    for (int i{0}; i < 17; ++i) {
        ASSERT_TRUE(m_f->Mine(1));
        seen.push_back(peerman().m_block_stall_timeout.load().count());
    }
    // Each value is 0.85 times the one before, rounded down: 64 gives 54.4, so 54, then 45.9, so
    // 45. At the end 3 gives 2.55, so 2, and the next step would give 1.7 but is held at the
    // default of 2.
    const std::vector<int64_t> expected{54, 45, 38, 32, 27, 22, 18, 15, 12, 10, 8, 6, 5, 4, 3, 2, 2};
    EXPECT_EQ(seen, expected);
    // Stops before the last entry. The value 2 occurs twice but must be logged once, because the
    // last block no longer changes the timeout.
    for (size_t i{0}; i + 1 < expected.size(); ++i) {
        EXPECT_EQ(m_log.Count(FormatToString("Decreased stalling timeout to %d seconds", expected[i])), 1u) << expected[i];
    }
}

TEST_F(ChainEventsTest, EveryConnectedBlockMovesTheTipTimeAndOnlyActiveOnesOutsideInitialDownloadReachTheDownloadManager)
{
    struct Case {
        bool historical;
        bool initial_download;
        bool download_hears;
    };
    // The four combinations of the two flags; a block reaches the download manager in just one of
    // them.
    for (const Case& c : {Case{false, false, true}, Case{true, false, false}, Case{false, true, false}, Case{true, true, false}}) {
        SCOPED_TRACE(testing::Message() << "historical " << c.historical << ", initial download " << c.initial_download);
        Make({}, c.initial_download ? IN_INITIAL_DOWNLOAD : TestChain::AdjustOptions{});
        ASSERT_TRUE(m_f->Mine(1));
        ASSERT_EQ(m_f->chainman().IsInitialBlockDownload(), c.initial_download);
        // Built but not submitted. It goes straight to the handler, because the chain itself would
        // not report a new tip block as historical.
        const std::shared_ptr<const CBlock> block{m_f->MakeBlock()};
        // With the clock fixed, the recorded tip time can be compared exactly.
        const MockTimeScope now{std::chrono::seconds{1'800'000'000}};
        peerman().BlockConnected(kernel::ChainstateRole{.validated = true, .historical = c.historical}, block, m_f->Tip());
        EXPECT_EQ(peerman().m_last_tip_update.load(), std::chrono::seconds{1'800'000'000});
        // The coinbase serves as a probe: its id is in the filter of confirmed transactions only
        // if the download manager was told of this block.
        EXPECT_EQ(DownloadSkips(block->vtx[0]->GetHash()), c.download_hears);
    }
}

TEST_F(ChainEventsTest, DisconnectedBlocksAndTipChangesResetTheDownloadManagersFilters)
{
    // The fork point is height 2 and the block to be lost is height 3, so a fork of two blocks, up
    // to height 4, is enough to replace it.
    ASSERT_TRUE(m_f->Mine(2));
    const CBlockIndex* fork_point{m_f->Tip()};
    ASSERT_TRUE(m_f->Mine(1));
    CBlock reorganised_away;
    // Read back from disk to learn the coinbase id of the block that Mine made.
    ASSERT_TRUE(m_f->chainman().m_blockman.ReadBlock(reorganised_away, *m_f->Tip()));
    const Txid confirmed{reorganised_away.vtx[0]->GetHash()};
    EXPECT_TRUE(DownloadSkips(confirmed)) << "a connected block's transactions count as had";

    // The coin it spends does not exist. That does not matter, since the rejection is reported by
    // hand and no mempool sees the transaction.
    const CTransactionRef rejected{MakeTransactionRef(TestChain::SpendAnyoneCanSpend(COutPoint{Txid::FromUint256(TaggedHash(7)), 0}, 1'000))};
    // A lambda because the rejection is needed twice: the reorganisation empties the filter, and
    // the last check needs a filled one.
    const auto reject{[&] {
        TxValidationState state;
        state.Invalid(TxValidationResult::TX_CONSENSUS, "bad");
        const std::lock_guard lock{peerman().m_tx_download_mutex};
        peerman().m_txdownload.MempoolRejectedTx(rejected, state, /*nodeid=*/1'000, /*first_time_failure=*/true);
    }};
    reject();
    // Looked up by witness hash, the id under which this rejection was recorded. Without this
    // check the later negative one could pass on an entry that was never there.
    ASSERT_TRUE(DownloadSkips(rejected->GetWitnessHash()));

    const std::vector<CBlockIndex*> fork{m_f->ReceiveFork(fork_point, 2)};
    ASSERT_TRUE(m_f->Activate());
    ASSERT_EQ(m_f->Tip(), fork.back());
    EXPECT_FALSE(DownloadSkips(confirmed)) << "the block went away";
    EXPECT_FALSE(DownloadSkips(rejected->GetWitnessHash())) << "judged against the old tip";

    reject();
    // Called directly with the initial download flag set, which this chain, with its zero minimum
    // work, would not pass on its own.
    peerman().ActiveTipChange(*m_f->Tip(), /*is_ibd=*/true);
    EXPECT_TRUE(DownloadSkips(rejected->GetWitnessHash())) << "nothing happens during initial download";
}

/** A block on the tip whose coinbase pays more than the subsidy: valid until it is connected. */
std::shared_ptr<const CBlock> Overpaying(PeerManagerChainEvents& f)
{
    // MakeBlock hands out a constant block, so the changes are made to a copy.
    auto block{std::make_shared<CBlock>(*f.MakeBlock())};
    CMutableTransaction coinbase{*block->vtx[0]};
    // One unit too much is enough. The limit is subsidy plus fees, and fees are known only once
    // the inputs are looked up while connecting.
    coinbase.vout[0].nValue += 1;
    block->vtx[0] = MakeTransactionRef(std::move(coinbase));
    // Has to follow the change to the coinbase: a new coinbase id means a new merkle root, and so
    // a header that needs new proof of work.
    f.chain().Grind(*block);
    return block;
}

TEST_F(ChainEventsTest, AnInvalidBlockPunishesItsSourceOnlyWhenKnownConnectedAndNotViaCompactBlock)
{
    enum class Source { NONE, MAY_PUNISH, VIA_COMPACT, DEPARTED };
    struct Case {
        Source source;
        bool punished;
    };
    // One case per source. Only a recorded, still connected sender whose entry allows punishment
    // is marked.
    for (const Case& c : {Case{Source::NONE, false}, Case{Source::MAY_PUNISH, true}, Case{Source::VIA_COMPACT, false}, Case{Source::DEPARTED, false}}) {
        SCOPED_TRACE(static_cast<int>(c.source));
        Make();
        ASSERT_TRUE(m_f->Mine(1));
        CNode* sender{m_f->Connect(ConnectionType::OUTBOUND_FULL_RELAY, "1.1.1.1")};
        CNode* bystander{m_f->Connect(ConnectionType::OUTBOUND_FULL_RELAY, "2.2.2.2")};
        const std::shared_ptr<const CBlock> block{Overpaying(*m_f)};
        if (c.source != Source::NONE) {
            const std::lock_guard lock{cs_main};
            // The second value says whether the sender may be punished; a block rebuilt from a
            // compact block is entered with false.
            peerman().m_block_sources.emplace(block->GetHash(), std::make_pair(sender->GetId(), c.source != Source::VIA_COMPACT));
        }
        // Taken before the disconnection. The reference keeps the peer object alive, so its mark
        // can still be read after the peer has left.
        const PeerRef sender_peer{peerman().GetPeerRef(sender->GetId())};
        if (c.source == Source::DEPARTED) m_f->Disconnect(sender);

        m_f->Submit(block);
        // The block failed to connect and the tip stayed where it was, so what follows tests the
        // failure path.
        ASSERT_NE(m_f->Tip()->GetBlockHash(), block->GetHash());
        {
            const std::lock_guard lock{sender_peer->m_misbehaviour_mutex};
            EXPECT_EQ(sender_peer->m_discourage_pending, c.punished);
        }
        EXPECT_FALSE(Misbehaved(bystander));
        const std::lock_guard lock{cs_main};
        // The entry is gone whatever the outcome, so the map does not grow with blocks already
        // judged.
        EXPECT_TRUE(peerman().m_block_sources.empty());
    }
}

TEST_F(ChainEventsTest, AValidBlockPromotesItsSourceOnlyWhenItWasTheOneBlockInFlight)
{
    enum class InFlight { NOTHING, ONLY_THIS, THIS_AND_ANOTHER };
    struct Case {
        InFlight in_flight;
        bool initial_download;
        bool promoted;
    };
    // Having nothing in flight does not prevent promotion, a second block in flight from any peer
    // does, and so does initial download.
    for (const Case& c : {Case{InFlight::NOTHING, false, true}, Case{InFlight::ONLY_THIS, false, true}, Case{InFlight::THIS_AND_ANOTHER, false, false},
                          Case{InFlight::ONLY_THIS, true, false}}) {
        SCOPED_TRACE(testing::Message() << "in flight " << static_cast<int>(c.in_flight) << ", initial download " << c.initial_download);
        Make({}, c.initial_download ? IN_INITIAL_DOWNLOAD : TestChain::AdjustOptions{});
        ASSERT_TRUE(m_f->Mine(1));
        CNode* source{m_f->Connect(ConnectionType::OUTBOUND_FULL_RELAY, "1.1.1.1")};
        CNode* other{m_f->Connect(ConnectionType::OUTBOUND_FULL_RELAY, "2.2.2.2")};
        // Without this the source could not be promoted in any case.
        State(source).m_provides_cmpct = true;

        const std::shared_ptr<const CBlock> block{m_f->MakeBlock()};
        // Requests are recorded against index entries, so the header is indexed before the block
        // itself is submitted.
        const CBlockIndex* entry{m_f->chain().IndexHeader(*block)};
        const CBlockIndex* sibling{m_f->chain().IndexHeader(*m_f->MakeBlock())};
        {
            const std::lock_guard lock{cs_main};
            if (c.in_flight != InFlight::NOTHING) peerman().MarkBlockRequested(source->GetId(), *entry);
            // Requested from the other peer: what counts is all blocks in flight, not those of the
            // source alone.
            if (c.in_flight == InFlight::THIS_AND_ANOTHER) peerman().MarkBlockRequested(other->GetId(), *sibling);
            peerman().m_block_sources.emplace(block->GetHash(), std::make_pair(source->GetId(), true));
        }
        ASSERT_TRUE(m_f->Submit(block));
        ASSERT_EQ(m_f->Tip(), entry);

        const std::vector<V1Message> sent{m_f->Sent(source)};
        if (c.promoted) {
            // The comparison covers the full list, so the peer gets this one message and nothing
            // else.
            ASSERT_EQ(Types(sent), std::vector<std::string>{"sendcmpct"});
            EXPECT_EQ(sent[0].payload, SENDCMPCT_HIGH);
            EXPECT_EQ(HighBandwidthPeers(), std::list<NodeId>{source->GetId()});
        } else {
            EXPECT_EQ(CountOf(sent, "sendcmpct"), 0u);
            EXPECT_TRUE(HighBandwidthPeers().empty());
        }
        EXPECT_EQ(source->m_compact_hb_to.load(), c.promoted);
        const std::lock_guard lock{cs_main};
        EXPECT_TRUE(peerman().m_block_sources.empty());
    }
}

TEST_F(ChainEventsTest, AHighBandwidthNewcomerDisplacesTheOldestButNeverTheLastOutboundPeer)
{
    constexpr ConnectionType OUT{ConnectionType::OUTBOUND_FULL_RELAY};
    constexpr ConnectionType IN{ConnectionType::INBOUND};
    struct Case {
        // Oldest first; the position doubles as the index used by the fields below.
        std::vector<ConnectionType> listed;
        /** The type of a new peer, or the index of a listed one asking again. */
        std::variant<ConnectionType, size_t> candidate;
        /** Indexes into listed + candidate. */
        std::vector<size_t> after;
        // The index that drops out of the list, or nothing if there was room or the candidate was
        // already listed.
        std::optional<size_t> displaced;
        std::optional<size_t> departed{};
    };
    // The list holds three. In the first case an inbound peer joins {0, 1, 2}: 0 is the oldest but
    // the one outbound peer, so 1 goes and {0, 2, 3} remains. In the third the newcomer is
    // outbound itself, and in the fourth 1 is outbound too, so 0 may go. The fifth still has room.
    // In the sixth a listed peer asks again and moves to the end without any message.
    const std::vector<Case> cases{
        {{OUT, IN, IN}, IN, {0, 2, 3}, 1},
        {{IN, OUT, IN}, IN, {1, 2, 3}, 0},
        {{OUT, IN, IN}, OUT, {1, 2, 3}, 0},
        {{OUT, OUT, IN}, IN, {1, 2, 3}, 0},
        {{IN, IN}, IN, {0, 1, 2}, std::nullopt},
        {{OUT, IN, IN}, size_t{1}, {0, 2, 1}, std::nullopt},
        // A departed peer counts as neither and leaves the list without a message.
        {{OUT, IN, IN}, IN, {1, 2, 3}, 0, 0},
    };
    for (size_t n{0}; n < cases.size(); ++n) {
        const Case& c{cases[n]};
        SCOPED_TRACE(n);
        Make();
        std::vector<CNode*> nodes;
        for (size_t i{0}; i < c.listed.size(); ++i) nodes.push_back(m_f->Connect(c.listed[i], FormatToString("10.0.0.%d", i + 1)));
        if (const auto* type{std::get_if<ConnectionType>(&c.candidate)}) nodes.push_back(m_f->Connect(*type, "10.0.0.99"));
        // Either the listed node the index points to or the newcomer just added at the end.
        CNode* candidate{nodes[std::holds_alternative<size_t>(c.candidate) ? std::get<size_t>(c.candidate) : nodes.size() - 1]};
        {
            // The list is filled by hand, so its order is exactly that of the case and no messages
            // from building it are in the way.
            const std::lock_guard lock{cs_main};
            for (CNode* node : nodes) peerman().State(node->GetId())->m_provides_cmpct = true;
            for (size_t i{0}; i < c.listed.size(); ++i) {
                peerman().m_hb_compact_peers.push_back(nodes[i]->GetId());
                nodes[i]->m_compact_hb_to = true;
            }
        }
        // Comes after the list is filled, so the id of a peer that no longer exists is in it when
        // the newcomer asks.
        if (c.departed) m_f->Disconnect(nodes[*c.departed]);

        {
            const std::lock_guard lock{cs_main};
            peerman().MaybeSetPeerAsAnnouncingHeaderAndIDs(candidate->GetId());
        }

        std::list<NodeId> expected;
        // Indexes past the listed peers stand for the newcomer.
        for (const size_t i : c.after) expected.push_back(i < c.listed.size() ? nodes[i]->GetId() : candidate->GetId());
        EXPECT_EQ(HighBandwidthPeers(), expected);
        const bool repeat{std::holds_alternative<size_t>(c.candidate)};
        for (size_t i{0}; i < nodes.size(); ++i) {
            // The node is gone, so neither its messages nor its flag can be looked at.
            if (c.departed == i) continue;
            SCOPED_TRACE(testing::Message() << "node " << i);
            const std::vector<V1Message> sent{m_f->Sent(nodes[i])};
            if (nodes[i] == candidate && !repeat) {
                ASSERT_EQ(Types(sent), std::vector<std::string>{"sendcmpct"});
                EXPECT_EQ(sent[0].payload, SENDCMPCT_HIGH);
                EXPECT_TRUE(nodes[i]->m_compact_hb_to);
            } else if (c.displaced == i) {
                ASSERT_EQ(Types(sent), std::vector<std::string>{"sendcmpct"});
                EXPECT_EQ(sent[0].payload, SENDCMPCT_LOW);
                EXPECT_FALSE(nodes[i]->m_compact_hb_to);
            } else {
                EXPECT_TRUE(sent.empty());
                // Those not involved keep the flag they were given, and a listed peer that asks
                // again keeps it too.
                EXPECT_EQ(nodes[i]->m_compact_hb_to.load(), i < c.listed.size());
            }
        }
    }
}

TEST_F(ChainEventsTest, NoHighBandwidthRequestInBlocksOnlyModeOrToAPeerWithoutCompactBlocks)
{
    for (const bool blocks_only : {true, false}) {
        SCOPED_TRACE(blocks_only);
        // Each round breaks one condition and keeps the other: first blocks-only mode with a peer
        // that has compact blocks, then normal mode with a peer that lacks them.
        Make({}, {}, PeerManagerOptions{.ignore_incoming_txs = blocks_only});
        CNode* node{m_f->Connect(ConnectionType::OUTBOUND_FULL_RELAY, "1.1.1.1")};
        const std::lock_guard lock{cs_main};
        peerman().State(node->GetId())->m_provides_cmpct = blocks_only;
        peerman().MaybeSetPeerAsAnnouncingHeaderAndIDs(node->GetId());
        EXPECT_TRUE(peerman().m_hb_compact_peers.empty());
        EXPECT_TRUE(m_f->Sent(node).empty());
        EXPECT_FALSE(node->m_compact_hb_to);
    }
}

// Adds peers that qualify for a compact block at once, so a test can take away one condition at a
// time.
class NewPoWValidBlockTest : public ChainEventsTest
{
protected:
    /** A peer that wants high-bandwidth compact blocks and has our tip. */
    CNode* Eager(ConnectionType type, const std::string& ip, int common_version = PROTOCOL_VERSION)
    {
        CNode* node{m_f->Connect(type, ip, common_version)};
        CNodeState& state{State(node)};
        const std::lock_guard lock{cs_main};
        state.m_wants_hb_compact_blocks = true;
        // Records the current tip, so call this after mining. Once another block is connected the
        // entry is out of date and the peer counts as lacking that block too.
        state.m_best_known_block = m_f->chainman().ActiveChain().Tip();
        return node;
    }

    size_t SendLogs(const CNode* node, const uint256& hash)
    {
        // The message carries block hash and peer id, so a count of 1 means one send of this block
        // to this peer.
        return m_log.Count(FormatToString("%s sending header-and-ids %s to peer=%d", "PeerManager::NewPoWValidBlock", hash.ToString(), node->GetId()));
    }
};

TEST_F(NewPoWValidBlockTest, ANewBlockGoesOnceAsOneCompactBlockToThePeersThatWantItAndLackOnlyIt)
{
    ASSERT_TRUE(m_f->Mine(2));
    CNode* outbound{Eager(ConnectionType::OUTBOUND_FULL_RELAY, "1.1.1.1")};
    CNode* inbound{Eager(ConnectionType::INBOUND, "2.2.2.2")};
    // Together with the four below, a peer that misses out for one reason of its own: here a
    // protocol version too low.
    CNode* old_version{Eager(ConnectionType::INBOUND, "3.3.3.3", 70'014)};
    CNode* low_bandwidth{Eager(ConnectionType::INBOUND, "4.4.4.4")};
    CNode* announced_it{Eager(ConnectionType::INBOUND, "5.5.5.5")};
    CNode* behind{Eager(ConnectionType::INBOUND, "6.6.6.6")};
    CNode* marked{Eager(ConnectionType::INBOUND, "7.7.7.7")};
    const std::shared_ptr<const CBlock> block{m_f->MakeBlock()};
    {
        const std::lock_guard lock{cs_main};
        peerman().State(low_bandwidth->GetId())->m_wants_hb_compact_blocks = false;
        // Announced before we had its header: known once the header is in our index.
        peerman().State(announced_it->GetId())->m_pending_announce_hash = block->GetHash();
        // Lacks the parent as well as the new block, so it could not connect the compact block.
        peerman().State(behind->GetId())->m_best_known_block = m_f->chainman().ActiveChain().Tip()->pprev;
        marked->m_disconnect_requested = true;
    }

    ASSERT_TRUE(m_f->Submit(block));
    const CBlockIndex* entry{m_f->Tip()};
    ASSERT_EQ(entry->GetBlockHash(), block->GetHash());

    const std::vector<V1Message> to_outbound{m_f->Sent(outbound)};
    const std::vector<V1Message> to_inbound{m_f->Sent(inbound)};
    ASSERT_EQ(Types(to_outbound), std::vector<std::string>{"cmpctblock"});
    ASSERT_EQ(Types(to_inbound), std::vector<std::string>{"cmpctblock"});
    // The short ids depend on the nonce, so equal bytes show the compact form was built once and
    // shared.
    EXPECT_EQ(to_outbound[0].payload, to_inbound[0].payload) << "one compact form, one nonce, for all";
    DataStream payload{to_outbound[0].payload};
    CBlockHeaderAndShortTxIDs compact;
    payload >> compact;
    EXPECT_EQ(compact.header.GetHash(), block->GetHash());
    for (CNode* node : {outbound, inbound}) {
        // Recorded as the last header sent, so the send loop can tell that this block was already
        // announced to the peer.
        EXPECT_EQ(State(node).m_best_header_sent, entry);
        EXPECT_EQ(SendLogs(node, block->GetHash()), 1u);
    }
    for (CNode* node : {old_version, low_bandwidth, announced_it, behind, marked}) {
        SCOPED_TRACE(node->GetId());
        // Counts one type because these peers may be sent other messages; the log check confirms
        // that no send was tried.
        EXPECT_EQ(CountOf(m_f->Sent(node), "cmpctblock"), 0u);
        EXPECT_EQ(SendLogs(node, block->GetHash()), 0u);
    }

    {
        const std::lock_guard lock{peerman().m_recent_block_mutex};
        EXPECT_EQ(peerman().m_recent_block_hash, block->GetHash());
        // Compares pointers: the block that was submitted is kept, not a copy of it.
        EXPECT_EQ(peerman().m_recent_block, block);
        ASSERT_NE(peerman().m_recent_compact_block, nullptr);
        std::vector<uint8_t> recent_bytes;
        // The stored compact form, serialised again, must give the very bytes the peers received.
        ByteVectorWriter{recent_bytes, 0, *peerman().m_recent_compact_block};
        EXPECT_EQ(recent_bytes, to_outbound[0].payload);
        ASSERT_NE(peerman().m_recent_block_txs, nullptr);
        const CTransactionRef& coinbase{block->vtx[0]};
        // The coinbase carries a witness, so its two ids differ. One transaction therefore gives
        // two map entries, found under either id.
        ASSERT_NE(coinbase->GetHash().ToUint256(), coinbase->GetWitnessHash().ToUint256());
        EXPECT_EQ(peerman().m_recent_block_txs->size(), 2u);
        EXPECT_EQ(peerman().m_recent_block_txs->at(coinbase->GetHash().ToUint256()), coinbase);
        EXPECT_EQ(peerman().m_recent_block_txs->at(coinbase->GetWitnessHash().ToUint256()), coinbase);
    }

    // A competitor at the same height: the height is announced already.
    const std::shared_ptr<const CBlock> sibling{m_f->MakeBlock(entry->pprev)};
    const CBlockIndex* sibling_entry{m_f->chain().IndexHeader(*sibling)};
    // Called directly, so that nothing but the height check stands between this block and the
    // peers.
    peerman().NewPoWValidBlock(sibling_entry, sibling);
    EXPECT_TRUE(m_f->Sent(outbound).empty());
    EXPECT_TRUE(m_f->Sent(inbound).empty());
    const std::lock_guard lock{peerman().m_recent_block_mutex};
    EXPECT_EQ(peerman().m_recent_block_hash, block->GetHash());
}

TEST_F(NewPoWValidBlockTest, BlocksBelowTheSegwitHeightAreNotAnnouncedAtOnce)
{
    // Segwit starts at height 4. After two mined blocks, the first one submitted is at height 3
    // and the second at height 4.
    Make(RegTestWithHeights({{Consensus::DEPLOYMENT_SEGWIT, 4}}));
    ASSERT_TRUE(m_f->Mine(2));
    CNode* node{Eager(ConnectionType::OUTBOUND_FULL_RELAY, "1.1.1.1")};
    const std::shared_ptr<const CBlock> below{m_f->MakeBlock()};
    ASSERT_TRUE(m_f->Submit(below));
    EXPECT_TRUE(m_f->Sent(node).empty());
    {
        const std::lock_guard lock{peerman().m_recent_block_mutex};
        // Nothing was kept for later requests either: the handler stopped before storing the
        // block.
        EXPECT_EQ(peerman().m_recent_block, nullptr);
    }

    {
        const std::lock_guard lock{cs_main};
        // Brings the peer up to the new tip. Otherwise it would lack the parent of the next block
        // and be passed over for that, whatever the height.
        peerman().State(node->GetId())->m_best_known_block = m_f->chainman().ActiveChain().Tip();
    }
    const std::shared_ptr<const CBlock> at{m_f->MakeBlock()};
    ASSERT_TRUE(m_f->Submit(at));
    // Same peer and same setup as before; the height is what makes the difference.
    EXPECT_EQ(Types(m_f->Sent(node)), std::vector<std::string>{"cmpctblock"});
    EXPECT_EQ(SendLogs(node, at->GetHash()), 1u);
}

} // namespace
