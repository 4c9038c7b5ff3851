/*
 * Drives the peer manager's timed upkeep: when pings go out and time out, when a stale tip leads
 * to a request for one more outbound peer, and which surplus outbound peer is dropped. The fixture
 * connects peers, sets their fields directly and supplies the time, so a limit can be tested
 * exactly and one step beyond. Results are read from the peer's end of the socket, from node and
 * peer fields and from captured log lines. Pings are read from the newest socket, so a ping has to
 * be read before another peer connects. The last two tests add a scheduler thread and concurrent
 * ping requests.
 */
#include <net_processing_impl.h>

#include <crypto/common.h>
#include <logging.h>
#include <netbase.h>
#include <node/blockstorage.h>
#include <scheduler.h>
#include <test/util/connman_fixture.h>
#include <test/util/connman_socket_access.h>
#include <test/util/mock_time.h>
#include <test/util/peer_messages.h>
#include <test/util/peerman_fixture.h>
#include <test/util/wait_for.h>
#include <tinyformat.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;
using tinyformat::FormatToString;

constexpr std::chrono::seconds NOW{1'700'000'000};
// The same instant as NOW, as pings are timed in microseconds while the stale tip and eviction
// checks work in seconds.
constexpr std::chrono::microseconds T0{NOW};

// Fills the address fields directly, without parsing a name. The bytes are arbitrary; the eviction
// test only needs an address whose network is NET_ONION.
CNetAddr OnionAddress()
{
    CNetAddr addr;
    addr.m_net = NET_ONION;
    addr.m_addr.assign(size_t{32}, uint8_t{0xab});
    return addr;
}

class PeerManagerKeepAlive : public PeerManagerTest
{
protected:
    // The node must be known to the peer manager, since the result of GetPeerRef is dereferenced
    // unchecked. The reference holds no ownership and is good only while the peer manager keeps
    // that peer.
    Peer& PeerOf(const CNode* node) { return *peerman().GetPeerRef(node->GetId()); }
    // Comparing this total before and after a call shows that nothing was sent, without a read on
    // the socket that would find no message.
    uint64_t BytesSent() { return m_setup->m_connman->GetTotalBytesSent(); }

    /** A peer past its handshake whose ping exchange is under test. */
    CNode* PingPeer(int common_version)
    {
        CNode* node{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
        node->m_common_version = common_version;
        return node;
    }

    /** The nonce of the ping the peer reads next, or nothing for an empty one. */
    std::optional<uint64_t> ReadPing()
    {
        // Reads from the socket added last, so it speaks for the peer connected most recently.
        const auto [type, payload]{ReadPeerMessage(*m_peer_socks.back())};
        EXPECT_EQ(type, "ping");
        if (payload.empty()) return std::nullopt;
        EXPECT_EQ(payload.size(), 8u);
        // A payload of another length has already failed the check above; returning nothing keeps
        // ReadLE64 from reading past its end.
        return payload.size() == 8 ? std::optional{ReadLE64(payload.data())} : std::nullopt;
    }

    /** Fully connected outbound peers in a connection manager that wants none beyond two full-relay ones. */
    std::vector<CNode*> ExtraPeers(CT type, size_t count)
    {
        // The limit of 2 makes a third automatic peer surplus, which is what the eviction code
        // looks for.
        m_setup->ChangeConnmanOptions([](CConnman::Options& options) { options.m_automatic_limit = 2; });
        std::vector<CNode*> nodes;
        for (size_t i{0}; i < count; ++i) {
            nodes.push_back(Connect(type, FormatToString("1.2.3.%d", i + 1)));
            nodes.back()->m_handshake_done = true;
        }
        return nodes;
    }

    /** How many lines logged after the first `from` contain the text. */
    size_t CountSince(size_t from, std::string_view text) const
    {
        // The log keeps lines of earlier cases, in which the same node ids occur again after a
        // reset. Counting from a size noted just before the call under test leaves those out.
        // `from` must not exceed the present number of lines.
        const std::vector<std::string>& lines{m_log.lines()};
        return static_cast<size_t>(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                                                 [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    /** A fresh setup; its chain is made on the real clock, as block checks compare with it. */
    void ResetAtNow()
    {
        m_time.Set(0s);
        Reset({});
        m_time.Set(NOW);
    }

    // The check takes no time argument and reads the mocked clock, so the clock is set first. It
    // is called without cs_main held, unlike EvictExtraOutboundPeers.
    void CheckStaleTip(std::chrono::seconds now)
    {
        m_time.Set(now);
        peerman().CheckForStaleTipAndEvictPeers();
    }

    // Members are built after the base class, so the base fixture is constructed before this clock
    // takes effect, and the mock ends before the base is torn down.
    MockTimeScope m_time{NOW};
};

// A ping is due when more than 120 s have passed since the last one was sent and no nonce is
// outstanding. A request through SendPings overrides both conditions.
TEST_F(PeerManagerKeepAlive, PingsFollowTheLastPingSentAndARequestReplacesTheNonce)
{
    CNode* node{PingPeer(70016)};
    Peer& peer{PeerOf(node)};
    peerman().MaybeSendPing(*node, peer, T0);
    const std::optional<uint64_t> first{ReadPing()};
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(*first, 0u);
    EXPECT_EQ(peer.m_ping_nonce, *first);
    EXPECT_EQ(peer.m_ping_sent_time.load(), T0);

    const uint64_t sent{BytesSent()};
    // 1000 s is far beyond the 120 s interval but short of the 1200 s timeout, so only the
    // outstanding nonce holds the next ping back.
    peerman().MaybeSendPing(*node, peer, T0 + 1000s);
    EXPECT_EQ(BytesSent(), sent) << "one ping outstanding at a time";

    // Zero means that no ping is outstanding. Clearing the field by hand takes the place of a pong
    // message.
    peer.m_ping_nonce = 0; // the pong came 60 s after the ping
    peerman().MaybeSendPing(*node, peer, T0 + 120s);
    EXPECT_EQ(BytesSent(), sent) << "120 s after the ping, not later";
    // The interval must be exceeded, not just reached: one microsecond more is enough.
    peerman().MaybeSendPing(*node, peer, T0 + 120s + 1us);
    const std::optional<uint64_t> second{ReadPing()};
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(peer.m_ping_sent_time.load(), T0 + 120s + 1us) << "counted from the ping, not the pong";

    peerman().SendPings();
    EXPECT_TRUE(peer.m_ping_requested);
    // Less than 10 s after the second ping, whose nonce is still outstanding, so nothing but the
    // request can cause this one. Sending it also clears the request.
    peerman().MaybeSendPing(*node, peer, T0 + 130s);
    const std::optional<uint64_t> requested{ReadPing()};
    ASSERT_TRUE(requested.has_value());
    EXPECT_EQ(peer.m_ping_nonce, *requested) << "the outstanding nonce is replaced";
    EXPECT_FALSE(peer.m_ping_requested);
}

// A nonce is sent only to versions above 60000. At 60000 the ping is empty and the stored nonce
// stays 0, which reads as "nothing outstanding", so the timeout has nothing to measure.
TEST_F(PeerManagerKeepAlive, OldPeersGetEmptyPingsAndAreNeverTimedOut)
{
    for (const int version : {60000, 60001}) {
        CNode* node{PingPeer(version)};
        Peer& peer{PeerOf(node)};
        peerman().MaybeSendPing(*node, peer, T0);
        const std::optional<uint64_t> nonce{ReadPing()};
        EXPECT_EQ(nonce.has_value(), version == 60001) << version;
        EXPECT_EQ(peer.m_ping_nonce, nonce.value_or(0)) << version;
        // 5000 s exceeds both limits. With a nonce outstanding the 1200 s timeout applies and the
        // peer is dropped; without one the 120 s interval applies and the next ping goes out.
        peerman().MaybeSendPing(*node, peer, T0 + 5000s);
        EXPECT_EQ(bool{node->m_disconnect_requested}, version == 60001) << version;
        if (version == 60000) { EXPECT_FALSE(ReadPing().has_value()) << "another empty ping instead of a timeout"; }
    }
}

// Two conditions must hold for a disconnect: the ping has been unanswered for more than 1200 s,
// and the connection is older than the configured peer timeout. The first peer tests the one
// limit, the second peer the other.
TEST_F(PeerManagerKeepAlive, UnansweredPingTimesOutOnlyAfterTheGracePeriod)
{
    CNode* node{PingPeer(70016)};
    Peer& peer{PeerOf(node)};
    peerman().MaybeSendPing(*node, peer, T0);
    ReadPing();
    peerman().MaybeSendPing(*node, peer, T0 + 1200s);
    EXPECT_FALSE(node->m_disconnect_requested);
    // The wait is logged with its microseconds, so the smallest possible excess shows up as
    // 1200.000001s.
    peerman().MaybeSendPing(*node, peer, T0 + 1200s + 1us);
    EXPECT_TRUE(node->m_disconnect_requested);
    EXPECT_EQ(m_log.Count(FormatToString("ping timeout: 1200.000001s, disconnecting peer=%d", node->GetId())), 1u);

    // Raises the grace period above the ping timeout, so that for the next peer the grace period
    // is the later of the two limits.
    m_setup->ChangeConnmanOptions([](CConnman::Options& options) { options.m_peer_timeout = 5000s; });
    CNode* young{PingPeer(70016)};
    Peer& young_peer{PeerOf(young)};
    peerman().MaybeSendPing(*young, young_peer, T0);
    ReadPing();
    // The peer connected at NOW. At 1300 s its ping is overdue but the connection is young. At
    // 5000.5 s the age counts as 5000 whole seconds, which does not exceed 5000; 5001 s does.
    for (const std::chrono::microseconds now : {T0 + 1300s, T0 + 5000s + 500ms}) {
        peerman().MaybeSendPing(*young, young_peer, now);
        EXPECT_FALSE(young->m_disconnect_requested) << "inside the grace period, in whole seconds: " << now.count();
    }
    peerman().MaybeSendPing(*young, young_peer, T0 + 5001s);
    EXPECT_TRUE(young->m_disconnect_requested);
}

// The check may be called often but evaluates the tip only when the clock is past
// m_stale_tip_check_time, and then moves that time to 600 s ahead. The tip is stale when its last
// update is more than 1800 s old.
TEST_F(PeerManagerKeepAlive, StaleTipAsksForOneMoreOutboundPeerAtMostEveryTenMinutes)
{
    // Without automatic outbound connections no extra peer is asked for, as the "no automatic
    // outbound" case of the next test shows.
    m_setup->ChangeConnmanOptions([](CConnman::Options& options) { options.m_use_addrman_outgoing = true; });
    // The field is read under cs_main, held just for the copy.
    const auto check_time{[&] {
        std::lock_guard lock{cs_main};
        return peerman().m_stale_tip_check_time;
    }};
    const std::string stale{"Potential stale tip detected, will try using extra outbound peer"};
    peerman().m_last_tip_update = NOW - 1800s;
    CheckStaleTip(NOW);
    EXPECT_EQ(check_time(), NOW + 600s) << "the first check runs at once";
    EXPECT_EQ(m_log.Count(stale), 0u) << "three spacings exactly are not stale yet";
    EXPECT_FALSE(m_setup->m_connman->GetTryNewOutboundPeer());

    // The tip is now 2400 s old and would count as stale, so the missing log line proves that the
    // check was skipped: the time equals the stored one and is not past it.
    CheckStaleTip(NOW + 600s);
    EXPECT_EQ(m_log.Count(stale), 0u) << "not before ten minutes have passed";
    // One second later the check runs. The age is 1800 + 601 = 2401 s, and the next check is due
    // after NOW + 601 + 600.
    CheckStaleTip(NOW + 601s);
    EXPECT_EQ(m_log.Count(stale + " (last tip update: 2401 seconds ago)"), 1u);
    EXPECT_TRUE(m_setup->m_connman->GetTryNewOutboundPeer());
    EXPECT_EQ(check_time(), NOW + 1201s);

    // At the next check this update is 202 s old, so the flag set by the previous check is
    // withdrawn.
    peerman().m_last_tip_update = NOW + 1000s;
    CheckStaleTip(NOW + 1202s);
    EXPECT_FALSE(m_setup->m_connman->GetTryNewOutboundPeer()) << "a fresh tip clears the flag";
    EXPECT_EQ(m_log.Count(stale), 1u);

    // Zero stands for "never updated". It is replaced by the current time instead of being taken
    // as an age of decades, so a node that has just started does not report a stale tip.
    peerman().m_last_tip_update = 0s;
    CheckStaleTip(NOW + 1803s);
    EXPECT_EQ(peerman().m_last_tip_update.load(), NOW + 1803s) << "no tip update yet counts from now";
    EXPECT_EQ(m_log.Count(stale), 1u);
}

// Each condition is switched on alone while the tip is old enough to be stale, so that condition
// by itself must account for the missing request.
TEST_F(PeerManagerKeepAlive, NothingInFlightLoadingOrNetworkOffPreventsTheStaleTipRequest)
{
    m_setup->ChangeConnmanOptions([](CConnman::Options& options) { options.m_use_addrman_outgoing = true; });
    node::BlockManager& blockman{m_setup->m_chain.chain.chainman().m_blockman};
    CNode* downloading{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    // prevent(true) sets up the condition and prevent(false) removes it again, so that it cannot
    // hide the effect of the next case.
    struct Case {
        std::string name;
        std::function<void(bool)> prevent;
    };
    // The block in flight is removed by disconnecting its peer, so that case can run only once and
    // nothing after it may use `downloading`.
    const std::vector<Case> cases{
        {"block in flight", [&](bool on) { on ? m_setup->RequestBlock(downloading->GetId(), Tip()) : m_setup->Disconnect(downloading); }},
        {"importing", [&](bool on) { blockman.m_importing = on; }},
        {"reindexing", [&](bool on) { blockman.m_all_blockfiles_indexed = !on; }},
        {"network off", [&](bool on) { m_setup->m_connman->SetNetworkActive(!on); }},
        {"no automatic outbound", [&](bool on) { m_setup->ChangeConnmanOptions([on](CConnman::Options& o) { o.m_use_addrman_outgoing = !on; }); }},
    };
    std::chrono::seconds now{NOW};
    for (const Case& c : cases) {
        // Steps of 601 s get past the ten-minute gap between checks. With 600 s the check would be
        // skipped and the case would prove nothing.
        now += 601s;
        peerman().m_last_tip_update = now - 3000s;
        // Starting from a set flag shows that the prevented check actively clears it.
        m_setup->m_connman->SetTryNewOutboundPeer(true);
        c.prevent(true);
        CheckStaleTip(now);
        EXPECT_EQ(m_log.Count("Potential stale tip detected"), 0u) << c.name;
        EXPECT_FALSE(m_setup->m_connman->GetTryNewOutboundPeer()) << c.name;
        c.prevent(false);
    }
    // The tip time of the last case is kept, so the tip is 3601 s old here.
    CheckStaleTip(now + 601s);
    EXPECT_EQ(m_log.Count("Potential stale tip detected"), 1u) << "and without any of them it fires";
}

// The switch is one-way: once the tip is less than 12000 s old, m_initial_sync_finished is set and
// stays set.
TEST_F(PeerManagerKeepAlive, ExtraBlockRelayPeersAreEnabledOnceNearTheTip)
{
    const std::chrono::seconds tip_time{int64_t{Tip()->nTime}};
    const auto finished{[&] {
        std::lock_guard lock{cs_main};
        return peerman().m_initial_sync_finished;
    }};
    // The later time has to come first, since the flag could not be seen unset after the check at
    // 11999 s. The clock then steps back by one second.
    CheckStaleTip(tip_time + 12000s);
    EXPECT_FALSE(finished()) << "twenty spacings behind";
    CheckStaleTip(tip_time + 11999s);
    EXPECT_TRUE(finished());
    // A repeated check finds the flag set and logs nothing, which keeps the count below at 1.
    CheckStaleTip(tip_time + 11999s);
    EXPECT_EQ(m_log.Count("enabling extra block-relay-only peers"), 1u);
}

// The two newest of three peers are compared. The newest goes unless it brought a block more
// recently than the second newest, and the one chosen is spared if it is too young or is
// downloading a block.
TEST_F(PeerManagerKeepAlive, ExtraBlockRelayOnlyPeerIsTheNewestUnlessItBringsBlocks)
{
    // The peers connect at NOW, so `age` is both the time added for the eviction and the age of
    // each connection. `in_flight` concerns the newer peer.
    struct Case {
        std::string name;
        std::chrono::seconds newer_last_block, older_last_block, age;
        bool in_flight;
        std::optional<size_t> dropped; // 1 the older, 2 the newer
    };
    // An age of exactly 30 s is enough here, whereas the full-relay test below needs more than 30
    // s. Equal block times, as in the first row, count against the newer peer.
    const std::vector<Case> cases{
        {"no blocks", 0s, 0s, 30s, false, 2},
        {"newer brought a block later", NOW - 10s, NOW - 20s, 40s, false, 1},
        {"older brought a block later", NOW - 20s, NOW - 10s, 40s, false, 2},
        {"newer too young", 0s, 0s, 29s, false, std::nullopt},
        {"newer downloading", 0s, 0s, 100s, true, std::nullopt},
    };
    for (const Case& c : cases) {
        ResetAtNow();
        const std::vector<CNode*> nodes{ExtraPeers(CT::BLOCK_RELAY, 3)};
        nodes[2]->m_last_block_time = c.newer_last_block;
        nodes[1]->m_last_block_time = c.older_last_block;
        if (c.in_flight) m_setup->RequestBlock(nodes[2]->GetId(), Tip());
        // Taken after the setup, so that only lines of the eviction itself are counted.
        const size_t logged{m_log.lines().size()};
        {
            std::lock_guard lock{cs_main};
            peerman().EvictExtraOutboundPeers(NOW + c.age);
        }
        // An empty `dropped` equals no index, so such a case expects all three nodes to stay. The
        // index also serves as the node id in the log texts, which relies on ids starting at 0
        // after a reset.
        for (size_t i{0}; i < nodes.size(); ++i) EXPECT_EQ(bool{nodes[i]->m_disconnect_requested}, c.dropped == i) << c.name << " node " << i;
        // When nobody is dropped, node 2 fills in, so that the text can still be built; it is then
        // expected zero times.
        const std::string disconnect{FormatToString("disconnecting extra block-relay-only peer=%d (last block received at time %d)",
                                                    c.dropped.value_or(2), nodes[c.dropped.value_or(2)]->m_last_block_time.load().count())};
        // In the cases without a drop the newest peer is the one chosen and then kept, hence the
        // fixed id 2.
        const std::string keep{FormatToString("keeping block-relay-only peer=2 chosen for eviction (connect time: %d, blocks_in_flight: %d)",
                                              NOW.count(), c.in_flight ? 1 : 0)};
        EXPECT_EQ(CountSince(logged, disconnect), c.dropped ? 1u : 0u) << c.name;
        EXPECT_EQ(CountSince(logged, keep), c.dropped ? 0u : 1u) << c.name;
    }
}

// The peer with the oldest block announcement is chosen, and on a tie the newer one. Protected
// peers and the only peer of a network are passed over in the choice; youth or a download spares
// the peer after it was chosen.
TEST_F(PeerManagerKeepAlive, ExtraFullRelayPeerIsTheOneWithTheOldestAnnouncement)
{
    struct Case {
        std::string name;
        std::array<int64_t, 3> announced;
        bool third_onion, third_protected, third_in_flight;
        std::chrono::seconds age;
        std::optional<size_t> dropped;
    };
    // With {100, 50, 50} nodes 1 and 2 tie and node 2 goes; if it is protected, node 1 is next. In
    // the onion row node 2 has the oldest time, 0, but is alone in its network, so node 1 goes
    // with 50.
    const std::vector<Case> cases{
        {"tie to the newer", {100, 50, 50}, false, false, false, 31s, 2},
        {"exactly 30 s", {100, 50, 50}, false, false, false, 30s, std::nullopt},
        {"protected", {100, 50, 50}, false, true, false, 31s, 1},
        {"only onion peer", {100, 50, 0}, true, false, false, 31s, 1},
        {"downloading", {100, 50, 0}, false, false, true, 100s, std::nullopt},
    };
    for (const Case& c : cases) {
        ResetAtNow();
        m_setup->ChangeConnmanOptions([](CConnman::Options& options) { options.m_automatic_limit = 2; });
        std::vector<CNode*> nodes;
        for (size_t i{0}; i < 3; ++i) {
            const bool onion{i == 2 && c.third_onion};
            const CAddress addr{onion ? CService{OnionAddress(), 8333} : LookupNumeric(FormatToString("1.2.3.%d", i + 1), 8333), NODE_NETWORK, 0};
            nodes.push_back(AddNode(CT::OUTBOUND_FULL_RELAY, addr, NetPermissionFlags::None));
            // Has to come before the announcement time and the State() access below, which work on
            // the state created here.
            peerman().InitializeNode(*nodes.back(), TEST_LOCAL_SERVICES);
            nodes.back()->m_handshake_done = true;
            peerman().UpdateLastBlockAnnounceTime(nodes.back()->GetId(), c.announced[i]);
            // The counts per network are raised by hand to match the nodes: three in one network,
            // or two plus one onion. They decide whether a peer is the only one of its network.
            ++ConnmanSocketTestAccess::NetworkCounts(*m_setup->m_connman)[addr.GetNetwork()];
        }
        if (c.third_protected) {
            // The flag and the number of protected peers belong together, so both are changed
            // under one lock.
            std::lock_guard lock{cs_main};
            State(nodes[2]).m_chain_sync.m_protected = true;
            ++peerman().m_outbound_peers_with_protect_from_disconnect;
        }
        if (c.third_in_flight) m_setup->RequestBlock(nodes[2]->GetId(), Tip());
        // Set beforehand to tell the outcomes apart: an eviction clears it, while a peer that is
        // kept leaves it set.
        m_setup->m_connman->SetTryNewOutboundPeer(true);
        const size_t logged{m_log.lines().size()};
        {
            std::lock_guard lock{cs_main};
            peerman().EvictExtraOutboundPeers(NOW + c.age);
        }
        for (size_t i{0}; i < nodes.size(); ++i) EXPECT_EQ(bool{nodes[i]->m_disconnect_requested}, c.dropped == i) << c.name << " node " << i;
        EXPECT_EQ(m_setup->m_connman->GetTryNewOutboundPeer(), !c.dropped) << c.name << ": an eviction clears the flag";
        if (c.dropped) {
            EXPECT_EQ(CountSince(logged, FormatToString("disconnecting extra outbound peer=%d (last block announcement received at time %d)", *c.dropped,
                                                 c.announced[*c.dropped])),
                      1u)
                << c.name;
        } else {
            EXPECT_EQ(CountSince(logged, FormatToString("keeping outbound peer=2 chosen for eviction (connect time: %d, blocks_in_flight: %d)", NOW.count(),
                                                 c.third_in_flight ? 1 : 0)),
                      1u)
                << c.name;
        }
    }
}

// The scheduler works on the steady clock, which is not mocked, while the check itself reads the
// mocked time. The queue is first examined with no thread running, so that neither task can start
// meanwhile.
TEST_F(PeerManagerKeepAlive, StaleTipCheckRunsEveryFortyFiveSecondsOnTheScheduler)
{
    CScheduler scheduler;
    const auto before{std::chrono::steady_clock::now()};
    peerman().StartScheduledTasks(scheduler);
    std::chrono::steady_clock::time_point first, last;
    ASSERT_EQ(scheduler.GetQueueInfo(first, last), 2u);
    // The due time was computed between the two clock readings, so it is bracketed from both sides
    // instead of compared for equality.
    EXPECT_GE(first, before + 45s);
    EXPECT_LE(first, std::chrono::steady_clock::now() + 45s);
    EXPECT_GE(last, before + 600s) << "the re-announcement comes later";

    scheduler.serviceThread = std::thread{[&] { scheduler.runTasks(); }};
    // Brings the queued tasks 45 s closer, which makes the first one due at once without a real
    // wait.
    scheduler.AdvanceTime(45s);
    const auto advanced{std::chrono::steady_clock::now()};
    // The check ran on the scheduler's thread, so its effect is polled. NOW + 600 s is what a
    // first check at the mocked time leaves behind.
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lock{cs_main};
        return peerman().m_stale_tip_check_time == NOW + 600s;
    }));
    EXPECT_TRUE(WaitFor([&] { return scheduler.GetQueueInfo(first, last) == 2 && first >= advanced + 45s; })) << "and again 45 s later";
    // The thread uses the local scheduler by reference and must have ended before that object is
    // destroyed.
    scheduler.stopAndJoin();
}

// Pings requested from RPC threads and read for statistics while the message handler sends them.
TEST_F(PeerManagerKeepAlive, PingRequestsFromOtherThreads)
{
    CNode* node{PingPeer(70016)};
    Peer& peer{PeerOf(node)};
    std::atomic<bool> done{false};
    std::thread rpc{[&] {
        for (int i = 0; i < 200; ++i) {
            peerman().SendPings();
            CNodeStateStats stats;
            peerman().GetNodeStateStats(node->GetId(), stats);
        }
        done = true;
    }};
    std::chrono::microseconds now{T0};
    // Runs for as long as the other thread does, so the number of rounds varies and the checks at
    // the end are relative to `now`.
    while (!done) {
        now += 1s;
        peerman().MaybeSendPing(*node, peer, now);
        // With the nonce cleared in each round no ping can reach the 1200 s timeout, however many
        // one-second rounds go by. The final check for a disconnect depends on this.
        peer.m_ping_nonce = 0;
    }
    rpc.join();
    // After the join nobody else can set the flag again, so one more request and one more send
    // give a definite result, although just 1 s has passed.
    peerman().SendPings();
    peerman().MaybeSendPing(*node, peer, now + 1s);
    EXPECT_FALSE(peer.m_ping_requested);
    EXPECT_EQ(peer.m_ping_sent_time.load(), now + 1s);
    EXPECT_FALSE(node->m_disconnect_requested);
}

} // namespace
