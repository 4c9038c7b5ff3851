/*
 * Checks the bookkeeping the peer manager does around a connection: what construction sets up,
 * which records a new peer gets, and what is taken back when it leaves, followed by smaller policy
 * rules. The tests set counters, flags and maps directly, as message handling would, and then
 * watch what InitializeNode, FinalizeNode and the helpers make of them. That state is split over
 * several locks: cs_main for node states and blocks in flight, m_tx_download_mutex for transaction
 * downloads, m_presync_mutex for header presync statistics. A peer must be initialised before it
 * is finalised, and flags must agree with their counters; the death tests show the process
 * stopping when these rules are broken.
 */
#include <net_processing_impl.h>

#include <addrman.h>
#include <addrman_impl.h>
#include <chain.h>
#include <consensus/validation.h>
#include <logging.h>
#include <test/util/connman_fixture.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/peerman_fixture.h>
#include <test/util/tcp_pair.h>
#include <tinyformat.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;

// Fixes the default options and shows that the reconciliation tracker and the fixed random seed
// appear only when their option is set.
TEST_F(PeerManagerTest, OptionsDefaultsAndWhatConstructionMakes)
{
    const PeerManagerOptions defaults;
    EXPECT_EQ(std::tuple(defaults.ignore_incoming_txs, defaults.reconcile_txs, defaults.max_extra_txs, defaults.capture_messages,
                         defaults.deterministic_rng, defaults.max_headers_result, defaults.private_broadcast),
              std::tuple(false, false, 100u, false, false, 2000u, false));
    EXPECT_EQ(peerman().m_opts.max_extra_txs, 100u);
    EXPECT_EQ(peerman().m_txreconciliation, nullptr);
    EXPECT_EQ(peerman().m_best_height, -1);
    EXPECT_EQ(peerman().m_block_stall_timeout.load(), 2s);

    // The tracker pointer stays null without this option, so code using it has to check for null
    // first.
    PeerManagerOptions reconciling;
    reconciling.reconcile_txs = true;
    const auto with_tracker{m_setup->MakePeerManager(reconciling)};
    ASSERT_NE(with_tracker->m_txreconciliation, nullptr);
    // Pre-registration creates our half of the salt, and RegisterPeer succeeds only for an id that
    // went through it.
    const uint64_t salt{with_tracker->m_txreconciliation->PreRegisterPeer(7)};
    EXPECT_NE(salt, 0u);
    EXPECT_EQ(with_tracker->m_txreconciliation->RegisterPeer(7, true, TXRECONCILIATION_VERSION, 1), ReconciliationRegisterResult::REGISTERED);

    PeerManagerOptions deterministic;
    deterministic.deterministic_rng = true;
    const auto first{m_setup->MakePeerManager(deterministic)};
    const auto second{m_setup->MakePeerManager(deterministic)};
    // Two managers with the fixed seed yield the same first number. The unseeded pair below could
    // agree only by a chance of one in 2^64.
    EXPECT_EQ(first->m_rng.Next64(), second->m_rng.Next64());
    const auto random_first{m_setup->MakePeerManager({})};
    const auto random_second{m_setup->MakePeerManager({})};
    EXPECT_NE(random_first->m_rng.Next64(), random_second->m_rng.Next64());
}

// Another thread holds cs_main for the whole construction, so a constructor that took the lock
// would hang. The counts afterwards show that it opened no connections, sent nothing and scheduled
// nothing.
TEST_F(PeerManagerTest, ConstructionTouchesNeitherNetworkChainNorScheduler)
{
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder{[&] {
        std::lock_guard lock{cs_main};
        held.set_value();
        release.get_future().wait();
    }};
    // Waits until the lock is really held; otherwise construction could finish first and the test
    // would pass without proving anything.
    held.get_future().wait();
    auto made{std::async(std::launch::async, [&] { return m_setup->MakePeerManager({}); })};
    // The bounded wait turns a blocked constructor into a failed expectation instead of a hung
    // test.
    const bool finished{made.wait_for(10s) == std::future_status::ready};
    // The lock is released before the result is checked, so that even a blocked construction can
    // finish and both threads can be joined.
    release.set_value();
    holder.join();
    EXPECT_TRUE(finished) << "construction waited for cs_main";
    made.get();

    EXPECT_EQ(m_setup->m_connman->GetNodeCount(ConnectionDirection::Both), 0u);
    EXPECT_EQ(m_setup->m_connman->GetTotalBytesSent(), 0u);
    std::chrono::steady_clock::time_point first, last;
    EXPECT_EQ(m_setup->m_chain.scheduler.GetQueueInfo(first, last), 0u);
    EXPECT_EQ(m_setup->m_chain.signals.PendingCallbackCount(), 0u);
}

// The network side and the validation side each hold the manager through a different base class,
// and both must lead to the same object and its peer map.
TEST_F(PeerManagerTest, BothBasesReachTheOneImplementation)
{
    NetEventsInterface& events{peerman()};
    CValidationInterface& listener{peerman()};
    EXPECT_EQ(dynamic_cast<NetEventsInterface*>(&listener), &events);

    // AddNode creates the connection without telling the peer manager, unlike Connect, so
    // InitializeNode can be called here through the interface.
    CNode* node{AddNode(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    const NodeId id{node->GetId()};
    events.InitializeNode(*node, TEST_LOCAL_SERVICES);
    EXPECT_NE(peerman().GetPeerRef(id), nullptr);
    EXPECT_FALSE(events.HasAllDesirableServiceFlags(NODE_NETWORK_LIMITED));
    EXPECT_TRUE(events.HasAllDesirableServiceFlags(TEST_LOCAL_SERVICES));
    m_setup->Disconnect(node);
    EXPECT_EQ(peerman().GetPeerRef(id), nullptr);

    // Deleted through the listener base it runs the whole destructor (the sanitizers check the size).
    std::unique_ptr<CValidationInterface> owned_as_listener{m_setup->MakePeerManager({}).release()};
    owned_as_listener.reset();
}

// Compares the bytes on the socket with a frame built by hand, for no argument, one argument and
// several arguments that are joined without separators.
TEST_F(PeerManagerTest, MakeAndPushMessageSendsExactlyTheSerialisations)
{
    CNode* node{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    const Sock& peer{*m_peer_socks.back()};
    struct Case {
        std::string type;
        std::function<void()> push;
        std::vector<unsigned char> payload;
    };
    // Integers are little-endian, so 0x0102030405060708 becomes 8 7 6 5 4 3 2 1. The string is
    // preceded by its length, so the last case takes 4 + 1 + 2 + 1 = 8 bytes.
    const std::vector<Case> cases{
        {"verack", [&] { peerman().MakeAndPushMessage(*node, "verack"); }, {}},
        {"ping", [&] { peerman().MakeAndPushMessage(*node, "ping", uint64_t{0x0102030405060708}); }, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"feefilter", [&] { peerman().MakeAndPushMessage(*node, "feefilter", uint32_t{7}, std::string{"ab"}, uint8_t{9}); },
         {7, 0, 0, 0, 2, 'a', 'b', 9}},
    };
    for (const Case& c : cases) {
        c.push();
        const std::vector<uint8_t> expected{V1Frame(c.type, c.payload)};
        // No more than the expected length is read. Surplus bytes from one case would turn up at
        // the start of the next one.
        EXPECT_EQ(ReadUpTo(peer, expected.size()), expected) << c.type;
    }
}

// A new peer gets a Peer and a CNodeState. A repeated call for the same id must keep both, since
// replacing them would lose flags that global counters already include.
TEST_F(PeerManagerTest, InitializeNodeMakesBothRecordsOnce)
{
    CNode* bloom{AddNode(CT::INBOUND, "1.2.3.4", NetPermissionFlags::BloomFilter)};
    peerman().InitializeNode(*bloom, TEST_LOCAL_SERVICES);
    const PeerRef first_peer{peerman().GetPeerRef(bloom->GetId())};
    ASSERT_NE(first_peer, nullptr);
    // The permission adds the bloom service to what this peer is offered, on top of the services
    // passed in.
    EXPECT_EQ(first_peer->m_local_services, TEST_LOCAL_SERVICES | NODE_BLOOM);
    EXPECT_EQ(NODE_BLOOM, 4u);
    CNodeState* first_state{&State(bloom)};
    first_state->m_preferred_download = true;
    // The counter is raised with the flag because FinalizeNode subtracts according to the flag,
    // and a mismatch would stop the process at teardown.
    ++peerman().m_num_preferred_download_peers;

    // Passing different services shows that the second call changes nothing, not even the fields
    // it was given.
    peerman().InitializeNode(*bloom, NODE_NONE);
    EXPECT_EQ(peerman().GetPeerRef(bloom->GetId()), first_peer);
    EXPECT_EQ(&State(bloom), first_state);
    EXPECT_TRUE(first_state->m_preferred_download);
    EXPECT_EQ(first_peer->m_local_services, TEST_LOCAL_SERVICES | NODE_BLOOM);

    for (const CT type : {CT::INBOUND, CT::OUTBOUND_FULL_RELAY, CT::MANUAL, CT::FEELER, CT::BLOCK_RELAY, CT::ADDR_FETCH, CT::PRIVATE_BROADCAST}) {
        const CNode* node{Connect(type, "5.6.7.8")};
        const PeerRef peer{peerman().GetPeerRef(node->GetId())};
        EXPECT_EQ(peer->m_inbound, type == CT::INBOUND) << ConnectionTypeName(type);
        EXPECT_EQ(peer->m_local_services, TEST_LOCAL_SERVICES) << ConnectionTypeName(type);
        // Relay state and the known-address filter are created later in a peer's life, so right
        // after connection they are null for every type.
        EXPECT_EQ(peer->GetTxRelay(), nullptr);
        EXPECT_EQ(peer->m_addr_known, nullptr);
    }
}

// The leaving peer is given a share in each counter and map, some of it overlapping with the
// staying peer. After it goes, its share alone must be missing; after the second departure
// everything is empty.
TEST_F(PeerManagerTest, FinalizeNodeDropsOnlyThatPeersShare)
{
    PeerManagerOptions opts;
    opts.reconcile_txs = true;
    // The tracker is created only with this option, so the manager is rebuilt before any peer
    // connects.
    Reset(opts);
    const std::vector<CBlock> blocks{m_setup->m_chain.chain.Extend(Tip(), 2)};
    const CBlockIndex* shared{m_setup->m_chain.chain.Lookup(blocks[0].GetHash())};
    const CBlockIndex* own{m_setup->m_chain.chain.Lookup(blocks[1].GetHash())};

    CNode* leaving{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    CNode* staying{Connect(CT::OUTBOUND_FULL_RELAY, "5.6.7.8")};
    const NodeId id{leaving->GetId()};
    // The first block is in flight from both peers and the second from the leaving one alone. Of
    // three entries one must survive, and the count of downloading peers falls from 2 to 1.
    m_setup->RequestBlock(id, shared);
    m_setup->RequestBlock(id, own);
    m_setup->RequestBlock(staying->GetId(), shared);
    {
        // Each flag is set together with its counter, because FinalizeNode relies on the flags to
        // know how much to subtract.
        std::lock_guard lock{cs_main};
        CNodeState& state{*peerman().State(id)};
        state.m_sync_started = true;
        ++peerman().m_sync_started_count;
        state.m_preferred_download = true;
        ++peerman().m_num_preferred_download_peers;
        state.m_chain_sync.m_protected = true;
        ++peerman().m_outbound_peers_with_protect_from_disconnect;
    }
    peerman().GetPeerRef(id)->m_uses_wtxid = true;
    ++peerman().m_wtxid_relay_peers;
    const Wtxid announced{Wtxid::FromUint256(TaggedHash(9))};
    {
        std::lock_guard lock{peerman().m_tx_download_mutex};
        // The download manager has its own record of the peer, which must exist before an
        // announcement from it can be added.
        peerman().m_txdownload.ConnectedPeer(id, {.m_preferred = true, .m_relay_permissions = false, .m_wtxid_relay = true});
        peerman().m_txdownload.AddTxAnnouncement(id, announced, 0us);
    }
    peerman().m_txreconciliation->PreRegisterPeer(id);
    ASSERT_EQ(peerman().m_txreconciliation->RegisterPeer(id, false, 1, 5), ReconciliationRegisterResult::REGISTERED);
    {
        std::lock_guard lock{peerman().m_presync_mutex};
        peerman().m_presync_stats[id] = {arith_uint256{5}, std::nullopt};
        peerman().m_presync_stats[staying->GetId()] = {arith_uint256{6}, std::nullopt};
    }

    m_setup->Disconnect(leaving);

    {
        std::lock_guard lock{cs_main};
        EXPECT_EQ(peerman().State(id), nullptr);
        EXPECT_EQ(peerman().m_sync_started_count, 0);
        EXPECT_EQ(peerman().m_num_preferred_download_peers, 0);
        EXPECT_EQ(peerman().m_outbound_peers_with_protect_from_disconnect, 0);
        EXPECT_EQ(peerman().m_peers_downloading_from, 1);
        ASSERT_EQ(peerman().mapBlocksInFlight.size(), 1u);
        // The shared block stays in the map under the staying peer: removal goes by peer, not by
        // block hash.
        EXPECT_EQ(peerman().mapBlocksInFlight.begin()->first, shared->GetBlockHash());
        EXPECT_EQ(peerman().mapBlocksInFlight.begin()->second.first, staying->GetId());
    }
    EXPECT_EQ(peerman().GetPeerRef(id), nullptr);
    EXPECT_EQ(peerman().m_wtxid_relay_peers, 0);
    {
        std::lock_guard lock{peerman().m_tx_download_mutex};
        // An hour is far beyond any request delay, so an empty result means the announcement is
        // gone and not merely postponed.
        EXPECT_TRUE(peerman().m_txdownload.GetRequestsToSend(id, 1h).empty());
    }
    EXPECT_FALSE(peerman().m_txreconciliation->PeerIsRegistered(id));
    {
        std::lock_guard lock{peerman().m_presync_mutex};
        EXPECT_FALSE(peerman().m_presync_stats.contains(id));
        EXPECT_TRUE(peerman().m_presync_stats.contains(staying->GetId()));
    }
    EXPECT_EQ(m_log.Count(tinyformat::FormatToString("Cleared nodestate for peer=%d", id)), 1u);

    const NodeId last{staying->GetId()};
    m_setup->Disconnect(staying);
    std::lock_guard lock{cs_main};
    // With the last peer gone, every map and counter has to be back at its empty value;
    // FinalizeNode itself insists on this too.
    EXPECT_TRUE(peerman().m_node_states.empty());
    EXPECT_TRUE(peerman().mapBlocksInFlight.empty());
    EXPECT_EQ(peerman().m_peers_downloading_from, 0);
    EXPECT_EQ(m_log.Count(tinyformat::FormatToString("Cleared nodestate for peer=%d", last)), 1u);
}

// When a peer leaves, its address may get a fresh last-seen time. Inbound, block-relay and private
// broadcast peers are left out, as is any peer that did not finish the handshake.
TEST_F(PeerManagerTest, DepartureMarksOnlyChosenRelayPeersConnected)
{
    MockTimeScope time{std::chrono::seconds{1'700'000'000}};
    // Starting one day back (86,400 s) makes an update easy to tell from an untouched entry.
    const int64_t earlier{1'700'000'000 - 86'400};
    struct Case {
        CT type;
        bool handshake;
        bool marked;
    };
    const std::vector<Case> cases{
        {CT::OUTBOUND_FULL_RELAY, true, true}, {CT::MANUAL, true, true},        {CT::FEELER, true, true},
        {CT::ADDR_FETCH, true, true},          {CT::INBOUND, true, false},      {CT::BLOCK_RELAY, true, false},
        {CT::PRIVATE_BROADCAST, true, false},  {CT::OUTBOUND_FULL_RELAY, false, false},
    };
    for (size_t i{0}; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        // A separate address per case keeps a time set by one case from being mistaken for the
        // result of another.
        const std::string ip{"5.6.7." + std::to_string(i + 1)};
        const CService service{LookupNumeric(ip, 8333)};
        ASSERT_TRUE(m_setup->m_addrman->Add({CAddress{service, NODE_NETWORK, earlier}}, LookupNumeric("9.9.9.9")));
        CNode* node{Connect(c.type, ip)};
        // The last case differs from the first in this flag alone, which isolates the handshake
        // rule.
        node->m_handshake_done = c.handshake;
        m_setup->Disconnect(node);
        int64_t stored{0};
        for (const auto& [info, location] : m_setup->m_addrman->ListEntries(false)) {
            if (CService{info} == service) stored = info.nTime;
        }
        EXPECT_EQ(stored, c.marked ? 1'700'000'000 : earlier) << ConnectionTypeName(c.type) << " handshake " << c.handshake;
    }
}

// A private broadcast connection that ends without a confirmed delivery must be replaced, but only
// while a transaction is still waiting to be sent.
TEST_F(PeerManagerTest, UnconfirmedPrivateBroadcastAsksForOneMoreConnection)
{
    CNode* unconfirmed{Connect(CT::PRIVATE_BROADCAST, "1.2.3.4")};
    CNode* confirmed{Connect(CT::PRIVATE_BROADCAST, "5.6.7.8")};
    CNode* full_relay{Connect(CT::OUTBOUND_FULL_RELAY, "5.6.7.9")};
    EXPECT_FALSE(peerman().NeedsReplacementConnection(*unconfirmed)) << "nothing queued";

    ASSERT_TRUE(peerman().m_private_broadcast.Add(NumberedTx(1)));
    // The same single transaction is given to both private connections. One of them confirms it,
    // yet the other still counts as failed.
    ASSERT_TRUE(peerman().m_private_broadcast.PickTxForSend(unconfirmed->GetId(), unconfirmed->m_addr).has_value());
    ASSERT_TRUE(peerman().m_private_broadcast.PickTxForSend(confirmed->GetId(), confirmed->m_addr).has_value());
    peerman().m_private_broadcast.NodeConfirmedReception(confirmed->GetId());
    EXPECT_TRUE(peerman().NeedsReplacementConnection(*unconfirmed));
    EXPECT_FALSE(peerman().NeedsReplacementConnection(*confirmed));
    EXPECT_FALSE(peerman().NeedsReplacementConnection(*full_relay));

    // Subtracting nothing reads the count of connections still wanted.
    const size_t before{m_setup->m_connman->SubPendingBroadcastConnections(0)};
    // Neither a confirmed delivery nor an ordinary peer may raise the number of wanted
    // connections, so these two leave first and the count is checked before the last one goes.
    m_setup->Disconnect(confirmed);
    m_setup->Disconnect(full_relay);
    EXPECT_EQ(m_setup->m_connman->SubPendingBroadcastConnections(0), before);
    m_setup->Disconnect(unconfirmed);
    EXPECT_EQ(m_setup->m_connman->SubPendingBroadcastConnections(0), before + 1);
}

// A peer's best known block moves to an announced block with at least as much work. A hash that is
// not in the index yet is remembered and resolved once its header is known.
TEST_F(PeerManagerTest, BlockAvailabilityFollowsAnnouncementsAndWork)
{
    TestChain& chain{m_setup->m_chain.chain};
    const CBlockIndex* tip{Tip()};
    const CNode* node{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    const NodeId id{node->GetId()};
    // The block is built but not added to the index, so its hash is unknown at first.
    const CBlock next{chain.MakeBlock(tip)};
    {
        std::lock_guard lock{cs_main};
        peerman().UpdateBlockAvailability(id, next.GetHash());
        EXPECT_EQ(peerman().State(id)->m_pending_announce_hash, next.GetHash());
        EXPECT_EQ(peerman().State(id)->m_best_known_block, nullptr);
        peerman().RefreshBestKnownBlock(id);
        EXPECT_EQ(peerman().State(id)->m_pending_announce_hash, next.GetHash()) << "still unknown: stays pending";
    }
    // Indexing the header is what lets the next refresh turn the pending hash into a block.
    const CBlockIndex* next_index{chain.IndexHeader(next)};
    // It has the same parent and therefore the same total work as next, which is what the
    // equal-work case needs.
    const CBlockIndex* sibling{chain.IndexHeader(chain.MakeBlock(tip))};
    std::lock_guard lock{cs_main};
    CNodeState& state{*peerman().State(id)};
    peerman().RefreshBestKnownBlock(id);
    EXPECT_EQ(state.m_best_known_block, next_index);
    EXPECT_TRUE(state.m_pending_announce_hash.IsNull());

    peerman().UpdateBlockAvailability(id, tip->pprev->GetBlockHash());
    EXPECT_EQ(state.m_best_known_block, next_index) << "less work is not taken";
    // A pending hash that resolves to less work is discarded as well; were it kept, it would be
    // looked up again on each refresh.
    state.m_pending_announce_hash = tip->GetBlockHash();
    peerman().RefreshBestKnownBlock(id);
    EXPECT_EQ(state.m_best_known_block, next_index);
    EXPECT_TRUE(state.m_pending_announce_hash.IsNull());
    peerman().UpdateBlockAvailability(id, sibling->GetBlockHash());
    EXPECT_EQ(state.m_best_known_block, sibling) << "equal work is taken";

    EXPECT_TRUE(PeerManagerImpl::PeerKnowsHeader(&state, tip->pprev));
    EXPECT_TRUE(PeerManagerImpl::PeerKnowsHeader(&state, sibling));
    // The best known block is now the sibling. A peer is assumed to know the ancestors of that
    // block, and next_index is on the other branch.
    EXPECT_FALSE(PeerManagerImpl::PeerKnowsHeader(&state, next_index));
    // A header we sent counts as known too, even when the peer never announced it.
    state.m_best_header_sent = next_index;
    EXPECT_TRUE(PeerManagerImpl::PeerKnowsHeader(&state, next_index));
    // Both pointers of a new state are null, so the check must answer false without following
    // them.
    CNodeState blank;
    EXPECT_FALSE(PeerManagerImpl::PeerKnowsHeader(&blank, tip));
}

// The question is whether at least one connected outbound peer was asked for the block. An inbound
// request does not count, and a block-relay connection counts as outbound.
TEST_F(PeerManagerTest, BlockRequestedFromOutboundCountsExistingOutboundPeersOnly)
{
    const std::vector<CBlock> blocks{m_setup->m_chain.chain.Extend(Tip(), 2)};
    const CBlockIndex* first{m_setup->m_chain.chain.Lookup(blocks[0].GetHash())};
    const CBlockIndex* second{m_setup->m_chain.chain.Lookup(blocks[1].GetHash())};
    const CNode* inbound{Connect(CT::INBOUND, "1.2.3.4")};
    const CNode* outbound{Connect(CT::BLOCK_RELAY, "5.6.7.8")};
    // One inbound request makes the first block in flight, which by itself must not be enough.
    m_setup->RequestBlock(inbound->GetId(), first);
    std::lock_guard lock{cs_main};
    EXPECT_FALSE(peerman().IsBlockRequestedFromOutbound(first->GetBlockHash()));
    EXPECT_FALSE(peerman().IsBlockRequestedFromOutbound(second->GetBlockHash()));
    m_setup->RequestBlock(outbound->GetId(), first);
    EXPECT_TRUE(peerman().IsBlockRequestedFromOutbound(first->GetBlockHash()));

    // A request naming a peer that is gone does not count.
    std::list<InFlightBlock> orphaned;
    // The map stores an iterator into a peer's list, so a local list stands in for the list of a
    // peer that does not exist.
    orphaned.push_back(InFlightBlock{second, nullptr});
    const auto stray{peerman().mapBlocksInFlight.emplace(second->GetBlockHash(), std::make_pair(NodeId{99}, orphaned.begin()))};
    EXPECT_FALSE(peerman().IsBlockRequestedFromOutbound(second->GetBlockHash()));
    // Peer 99 never leaves, so nothing else would remove this entry, and its iterator would
    // outlive the local list.
    peerman().mapBlocksInFlight.erase(stray);
}

/** Compact bits whose block proof is exactly `work`, so work converts to seconds one to one at a 600 s spacing. */
uint32_t BitsWithProof(uint64_t work)
{
    // Proof is about 2^256 / target. For work = 600, 2^32 / 600 = 7,158,278, which fits the
    // compact form's three-byte mantissa unchanged. Going back, 2^32 / 7,158,278 = 600.00007,
    // which rounds down to exactly 600.
    arith_uint256 target{arith_uint256{1} << 224};
    target *= arith_uint256{(uint64_t{1} << 32) / work};
    return target.GetCompact();
}

// Covers four independent rules at their exact limits: serving side blocks, fetching blocks
// directly, recognising limited peers and refusing transactions.
TEST_F(PeerManagerTest, PolicyFunctions)
{
    ChainstateManager& chainman{m_setup->m_chain.chain.chainman()};
    // The cases below point the chain manager at a local block, so the real best header is kept
    // here to be put back.
    CBlockIndex* saved_best_header;
    {
        std::lock_guard lock{cs_main};
        saved_best_header = chainman.m_best_header;
    }
    constexpr uint32_t BASE_TIME{1'600'000'000};
    const arith_uint256 base_work{arith_uint256{1} << 40};
    CBlockIndex best;
    best.nHeight = 1000;
    best.nBits = BitsWithProof(600);
    ASSERT_EQ(GetBlockProof(best), arith_uint256{600});

    struct ServeCase {
        std::string label;
        uint32_t status;
        int64_t seconds_behind;
        uint64_t work_behind;
        bool have_best_header;
        bool served;
    };
    constexpr uint32_t SCRIPTS{BLOCK_VALID_SCRIPTS | BLOCK_HAVE_DATA};
    // Age is measured twice, by time and by work, and reaching 2,592,000 s on either measure is
    // enough to refuse. Each pair of limit cases leaves the other measure at zero.
    const std::vector<ServeCase> serve_cases{
        {"recent", SCRIPTS, 10, 0, true, true},
        {"failed", SCRIPTS | BLOCK_FAILED_VALID, 10, 0, true, false},
        {"below script validity", BLOCK_VALID_CHAIN | BLOCK_HAVE_DATA, 10, 0, true, false},
        {"2,591,999 s by time", SCRIPTS, 2'591'999, 0, true, true},
        {"2,592,000 s by time", SCRIPTS, 2'592'000, 0, true, false},
        {"2,591,999 s by work", SCRIPTS, 0, 2'591'999, true, true},
        {"2,592,000 s by work", SCRIPTS, 0, 2'592'000, true, false},
        {"no best header", SCRIPTS, 10, 0, false, false},
    };
    {
        std::lock_guard lock{cs_main};
        // The tip belongs to the active chain, where the age limits for side blocks do not apply.
        EXPECT_TRUE(peerman().MayServeBlock(Tip()));
        for (const ServeCase& c : serve_cases) {
            // A local index entry is not part of the active chain, so the side-block rules apply
            // to it.
            CBlockIndex block;
            block.nHeight = 999;
            block.nStatus = c.status;
            block.nTime = BASE_TIME;
            block.nChainWork = base_work;
            best.nTime = static_cast<uint32_t>(BASE_TIME + c.seconds_behind);
            // The gap in seconds is the work gap x 600 s spacing / the best header's proof of 600.
            // A gap of 2,592,000 units is therefore 2,592,000 s.
            best.nChainWork = base_work + arith_uint256{c.work_behind};
            chainman.m_best_header = c.have_best_header ? &best : nullptr;
            EXPECT_EQ(peerman().MayServeBlock(&block), c.served) << c.label;
        }
        // The pointer must not be left on the local block, which is gone when the test ends.
        chainman.m_best_header = saved_best_header;
    }

    const int64_t tip_time{Tip()->nTime};
    // The limit is 20 x 600 = 12,000 s after the tip's time and excludes the end point: 11,999 s
    // is allowed, 12,000 s is not.
    MockTimeScope time{std::chrono::seconds{tip_time + 20 * 600 - 1}};
    EXPECT_TRUE(peerman().DirectFetchAllowed());
    time.Set(std::chrono::seconds{tip_time + 20 * 600});
    EXPECT_FALSE(peerman().DirectFetchAllowed());

    // 1024 is the limited-history bit, 1 the full-network bit and 8 the witness bit. A peer is
    // limited when 1024 is set without 1, so 1025 is not limited, while 1032 = 1024 + 8 is.
    for (const auto& [services, limited] : {std::pair{1024u, true}, {1025u, false}, {0u, false}, {1032u, true}}) {
        Peer peer{0, NODE_NONE, false};
        peer.m_remote_services = static_cast<ServiceFlags>(services);
        EXPECT_EQ(PeerManagerImpl::IsLimitedPeer(peer), limited) << services;
    }

    PeerManagerOptions blocks_only;
    blocks_only.ignore_incoming_txs = true;
    const auto blocks_only_peerman{m_setup->MakePeerManager(blocks_only)};
    struct RejectCase {
        CT type;
        NetPermissionFlags permissions;
        bool relaying_node_rejects;
        bool blocks_only_rejects;
    };
    // Feelers and block-relay connections refuse transactions whatever their permissions. For the
    // other types a blocks-only node refuses too, unless the peer has the Relay permission, which
    // ForceRelay includes.
    const std::vector<RejectCase> reject_cases{
        {CT::FEELER, NetPermissionFlags::Relay, true, true},
        {CT::BLOCK_RELAY, NetPermissionFlags::Relay, true, true},
        {CT::OUTBOUND_FULL_RELAY, NetPermissionFlags::None, false, true},
        {CT::INBOUND, NetPermissionFlags::None, false, true},
        {CT::INBOUND, NetPermissionFlags::Relay, false, false},
        {CT::MANUAL, NetPermissionFlags::ForceRelay, false, false},
    };
    for (const RejectCase& c : reject_cases) {
        const CNode* node{AddNode(c.type, "1.2.3.4", c.permissions)};
        EXPECT_EQ(peerman().RejectIncomingTxs(*node), c.relaying_node_rejects) << ConnectionTypeName(c.type);
        EXPECT_EQ(blocks_only_peerman->RejectIncomingTxs(*node), c.blocks_only_rejects) << ConnectionTypeName(c.type);
        // These peers came from AddNode and would be unknown at teardown, where finalising an
        // unknown peer stops the process.
        peerman().InitializeNode(*node, TEST_LOCAL_SERVICES);
    }
}

// Rejected transactions are kept for rebuilding compact blocks, in a ring that grows to its limit
// and then overwrites the oldest entry.
TEST_F(PeerManagerTest, ExtraTransactionRingKeepsTheNewestUpToItsLimit)
{
    PeerManagerOptions none;
    none.max_extra_txs = 0;
    const auto keeps_none{m_setup->MakePeerManager(none)};
    // A limit of zero must return early, since there is no slot to write and no size to wrap
    // around.
    keeps_none->AddToCompactExtraTransactions(NumberedTx(1));
    EXPECT_TRUE(keeps_none->m_extra_txns.empty());

    PeerManagerOptions three;
    three.max_extra_txs = 3;
    const auto keeps_three{m_setup->MakePeerManager(three)};
    std::vector<CTransactionRef> txs;
    // With three slots the fourth transaction replaces the first, so the slots then hold numbers
    // 4, 2 and 3.
    for (uint32_t n{1}; n <= 4; ++n) {
        txs.push_back(NumberedTx(n));
        keeps_three->AddToCompactExtraTransactions(txs.back());
    }
    ASSERT_EQ(keeps_three->m_extra_txns.size(), 3u);
    for (const auto& [slot, tx] : {std::pair{0, txs[3]}, {1, txs[1]}, {2, txs[2]}}) {
        EXPECT_EQ(keeps_three->m_extra_txns[slot].first, tx->GetWitnessHash()) << slot;
        EXPECT_EQ(keeps_three->m_extra_txns[slot].second, tx) << slot;
    }
    // The next write goes to slot 4 mod 3 = 1, which holds number 2, now the oldest.
    EXPECT_EQ(keeps_three->m_extra_txns_next, 1u);

    // The largest limit the option accepts: ten rejections cost ten entries, not a ring of four billion.
    PeerManagerOptions most;
    most.max_extra_txs = 4'294'967'295;
    const auto keeps_most{m_setup->MakePeerManager(most)};
    TxValidationState invalid;
    invalid.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-negative");
    for (uint32_t n{1}; n <= 10; ++n) {
        // ProcessInvalidTx works on download state guarded by this mutex, so the caller has to
        // hold it.
        std::lock_guard lock{keeps_most->m_tx_download_mutex};
        keeps_most->ProcessInvalidTx(0, NumberedTx(n), invalid, /*first_time_failure=*/true);
    }
    ASSERT_EQ(keeps_most->m_extra_txns.size(), 10u);
    // NumberedTx puts its number in the lock time, so slot 9 must hold the tenth transaction.
    EXPECT_EQ(keeps_most->m_extra_txns[9].second->nLockTime, 10u);
    // Growth by doubling: room for sixteen at most.
    EXPECT_LE(keeps_most->m_extra_txns.capacity(), 16u);
    EXPECT_EQ(keeps_most->m_extra_txns_next, 10u);
}

/** Death tests re-run the test in a child that dies: it removes the chain's directory first. */
class PeerManagerDeathTest : public PeerManagerTest
{
protected:
    // In this style the child process starts again and runs the test from the beginning, which
    // avoids forking while other threads may hold locks.
    PeerManagerDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // A process that aborts runs no destructors, so the directory the child created for its own
    // chain would otherwise be left on disk.
    void ForgetDataDir() { std::filesystem::remove_all(m_setup->m_chain.chain.datadir()); }
};

// Each death statement runs in the child process alone. The parent's counters stay correct, so its
// later steps and its teardown work normally.
TEST_F(PeerManagerDeathTest, FinalizeNodeStopsOnBrokenInvariants)
{
    // AddNode leaves the peer without any record, which is the broken precondition for the first
    // case.
    CNode* unknown{AddNode(CT::INBOUND, "1.2.3.4")};
    EXPECT_DEATH(
        {
            ForgetDataDir();
            peerman().FinalizeNode(*unknown);
        },
        "peer != nullptr");
    // The parent still has to tear this peer down, and that needs the record it lacked above.
    peerman().InitializeNode(*unknown, TEST_LOCAL_SERVICES);

    CNode* downloading{Connect(CT::OUTBOUND_FULL_RELAY, "5.6.7.8")};
    const std::vector<CBlock> blocks{m_setup->m_chain.chain.Extend(Tip(), 1)};
    // This request raises the count of downloading peers to 1. The child sets it to 0, so the
    // disconnect takes it to -1 and fails the check.
    m_setup->RequestBlock(downloading->GetId(), m_setup->m_chain.chain.Lookup(blocks[0].GetHash()));
    EXPECT_DEATH(
        {
            ForgetDataDir();
            peerman().m_peers_downloading_from = 0;
            m_setup->Disconnect(downloading);
        },
        "m_peers_downloading_from >= 0");

    // The false count matches no peer's flag, so nothing subtracts it. It is noticed when the last
    // peer is finalised and all totals must be zero.
    EXPECT_DEATH(
        {
            ForgetDataDir();
            peerman().m_num_preferred_download_peers = 1;
            m_setup.reset();
        },
        "m_num_preferred_download_peers == 0");
}

// Peer ids are not reused, so a new peer must find no announcements stored under its id. Any that
// exist would mean an earlier cleanup was missed.
TEST_F(PeerManagerDeathTest, InitializeNodeChecksTheDownloadManagerHoldsNothingForTheId)
{
    CNode* node{AddNode(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    // The inner scope lets go of the download mutex before InitializeNode, which looks into the
    // same download manager, is called.
    EXPECT_DEATH(
        {
            ForgetDataDir();
            {
                std::lock_guard lock{peerman().m_tx_download_mutex};
                peerman().m_txdownload.ConnectedPeer(node->GetId(), {.m_preferred = true, .m_relay_permissions = false, .m_wtxid_relay = true});
                peerman().m_txdownload.AddTxAnnouncement(node->GetId(), Wtxid::FromUint256(TaggedHash(3)), 0us);
            }
            peerman().InitializeNode(*node, TEST_LOCAL_SERVICES);
        },
        "m_txrequest.Count\\(nodeid\\) == 0");
    // In the parent no announcement was ever added, so the same call succeeds, and it gives the
    // peer the record that teardown needs.
    peerman().InitializeNode(*node, TEST_LOCAL_SERVICES);
}

} // namespace
