/*
 * Checks how an offence by a peer becomes a punishment in two steps. Misbehaving or
 * MaybePunishNodeForBlock only sets a mark on the peer, and MaybeDiscourageAndDisconnect later
 * consumes it and decides between doing nothing, disconnecting, and also discouraging the address.
 * The mark is a flag under the peer's own mutex, so offences before a punishment merge into one.
 * The tests read the mark, the disconnect request, the ban manager and the log, and cover marks
 * set by a second thread.
 */
#include <net_processing_impl.h>

#include <banman.h>
#include <consensus/validation.h>
#include <logging.h>
#include <netbase.h>
#include <test/util/peerman_fixture.h>
#include <tinyformat.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using CT = ConnectionType;
using BVR = BlockValidationResult;
using tinyformat::FormatToString;

class PeerManagerMisbehavior : public PeerManagerTest
{
protected:
    // The fixture is rebuilt with a ban manager, since most tests ask it about discouragement. One
    // test resets without it to cover its absence.
    PeerManagerMisbehavior() { Reset({}, /*with_banman=*/true); }

    // Takes the port as well, so that two connections can share an address. InitializeNode
    // registers the peer; PeerOf depends on that.
    CNode* ConnectAt(CT type, const std::string& ip, uint16_t port, NetPermissionFlags permissions = NetPermissionFlags::None,
                     bool inbound_onion = false)
    {
        CNode* node{AddNode(type, CAddress{LookupNumeric(ip, port), NODE_NETWORK, 0}, permissions, 0, inbound_onion)};
        peerman().InitializeNode(*node, TEST_LOCAL_SERVICES);
        return node;
    }

    Peer& PeerOf(const CNode* node) { return *peerman().GetPeerRef(node->GetId()); }

    // Looks at the mark without consuming it, under the mutex that guards it.
    bool Pending(const CNode* node)
    {
        Peer& peer{PeerOf(node)};
        std::lock_guard lock{peer.m_misbehaviour_mutex};
        return peer.m_discourage_pending;
    }

    // True means that the peer is to be disconnected. False covers both "no mark" and "marked but
    // spared", so tests tell these apart by the log.
    bool Punish(CNode* node) { return peerman().MaybeDiscourageAndDisconnect(*node, PeerOf(node)); }
};

TEST_F(PeerManagerMisbehavior, OneMarkOnePunishmentAndTheMarkIsConsumed)
{
    CNode* node{ConnectAt(CT::INBOUND, "1.2.3.4", 5000)};
    EXPECT_FALSE(Punish(node)) << "no mark";
    EXPECT_FALSE(node->m_disconnect_requested);

    peerman().Misbehaving(PeerOf(node), "");
    peerman().Misbehaving(PeerOf(node), "inv message size = 50001");
    const std::string plain{FormatToString("Misbehaving: peer=%d", node->GetId())};
    // The line break directly after the id keeps this from matching the second offence, whose line
    // goes on with a colon.
    EXPECT_EQ(m_log.Count(plain + "\n"), 1u) << "nothing after the id without a text";
    EXPECT_EQ(m_log.Count(plain + ": inv message size = 50001"), 1u);

    EXPECT_TRUE(Punish(node));
    EXPECT_FALSE(Pending(node));
    // The mark is a flag and not a counter, so the first call has used up both offences.
    EXPECT_FALSE(Punish(node)) << "two offences, one punishment";
    EXPECT_EQ(m_log.Count(FormatToString("Disconnecting and discouraging peer %d!", node->GetId())), 1u);
    EXPECT_TRUE(node->m_disconnect_requested);
    EXPECT_TRUE(m_setup->m_banman->IsDiscouraged(node->m_addr));
    EXPECT_FALSE(m_setup->m_banman->IsBanned(node->m_addr)) << "discouraged, not banned";

    CNode* other{ConnectAt(CT::OUTBOUND_FULL_RELAY, "5.6.7.8", 8333)};
    // Takes an id instead of a peer and marks without a text, so its log line also ends after the
    // id.
    peerman().UnitTestMisbehaving(other->GetId());
    EXPECT_TRUE(Pending(other));
    EXPECT_EQ(m_log.Count(FormatToString("Misbehaving: peer=%d\n", other->GetId())), 1u);
}

// NoBan and manual peers keep their connection. Peers at a local address are disconnected, but the
// address is not discouraged, as it may be shared by others, such as inbound onion peers arriving
// through a local proxy.
TEST_F(PeerManagerMisbehavior, ProtectedAndLocalPeersAreSparedDiscouragement)
{
    struct Case {
        std::string name;
        CT type;
        std::string ip;
        NetPermissionFlags permissions;
        bool inbound_onion;
        std::string log; // followed by the id and "!"
        bool disconnected;
    };
    // The last two rows share type, address and permissions; the onion flag alone changes the
    // wording.
    const std::vector<Case> cases{
        {"noban", CT::INBOUND, "1.2.3.4", NetPermissionFlags::NoBan, false, "Not punishing noban peer ", false},
        {"manual", CT::MANUAL, "1.2.3.5", NetPermissionFlags::None, false, "Not punishing manually connected peer ", false},
        {"local", CT::INBOUND, "127.0.0.1", NetPermissionFlags::None, false, "Warning: disconnecting but not discouraging local peer ", true},
        {"onion", CT::INBOUND, "127.0.0.1", NetPermissionFlags::None, true, "Warning: disconnecting but not discouraging inbound onion peer ",
         true},
    };
    for (const Case& c : cases) {
        CNode* node{ConnectAt(c.type, c.ip, 7000, c.permissions, c.inbound_onion)};
        const std::string text{c.log + FormatToString("%d!", node->GetId())};
        peerman().Misbehaving(PeerOf(node), "");
        EXPECT_EQ(Punish(node), c.disconnected) << c.name;
        EXPECT_EQ(m_log.Count(text), 1u) << c.name;
        EXPECT_EQ(bool{node->m_disconnect_requested}, c.disconnected) << c.name;
        EXPECT_FALSE(m_setup->m_banman->IsDiscouraged(node->m_addr)) << c.name;
        EXPECT_FALSE(Pending(node)) << c.name << ": consumed whatever follows";
        EXPECT_FALSE(Punish(node)) << c.name;
        // Only peers that remain connected can offend again, so the second round is limited to
        // them.
        if (c.disconnected) continue;
        peerman().Misbehaving(PeerOf(node), "");
        EXPECT_FALSE(Punish(node)) << c.name;
        EXPECT_EQ(m_log.Count(text), 2u) << c.name << ": a later offence logs again";
    }
    // The warnings say "discouraging local peer" or "discouraging inbound onion peer" and do not
    // match; only the line of a real discouragement would.
    EXPECT_EQ(m_log.Count("discouraging peer"), 0u);
}

// Discouragement goes by address and ignores the port, so it also reaches a connection that did
// nothing wrong itself.
TEST_F(PeerManagerMisbehavior, DiscouragementDisconnectsEveryConnectionFromTheAddress)
{
    CNode* offender{ConnectAt(CT::INBOUND, "1.2.3.4", 5000)};
    CNode* same_address{ConnectAt(CT::INBOUND, "1.2.3.4", 5001)};
    CNode* elsewhere{ConnectAt(CT::INBOUND, "1.2.3.5", 5000)};
    peerman().Misbehaving(PeerOf(offender), "mutated block");
    EXPECT_TRUE(Punish(offender));
    EXPECT_TRUE(offender->m_disconnect_requested);
    EXPECT_TRUE(same_address->m_disconnect_requested);
    EXPECT_FALSE(elsewhere->m_disconnect_requested);
    // Port 1 belongs to none of the connections, which shows that the port plays no part in the
    // lookup.
    EXPECT_TRUE(m_setup->m_banman->IsDiscouraged(LookupNumeric("1.2.3.4", 1)));
    EXPECT_FALSE(m_setup->m_banman->IsDiscouraged(elsewhere->m_addr));

    // The reset replaces the setup, so the nodes from above must not be used after it. Without a
    // ban manager nothing can be remembered, yet the peer is still disconnected.
    Reset({});
    ASSERT_EQ(peerman().m_banman, nullptr);
    CNode* without_banman{ConnectAt(CT::INBOUND, "1.2.3.4", 5000)};
    peerman().Misbehaving(PeerOf(without_banman), "");
    EXPECT_TRUE(Punish(without_banman));
    EXPECT_TRUE(without_banman->m_disconnect_requested);
}

// Runs each result code through both directions and both delivery paths. A compact block spares
// the sender for consensus failures and mutation, but not for a bad header or a bad predecessor.
TEST_F(PeerManagerMisbehavior, BlockResultCodesToMarks)
{
    CNode* inbound{ConnectAt(CT::INBOUND, "1.2.3.4", 5000)};
    CNode* outbound{ConnectAt(CT::OUTBOUND_FULL_RELAY, "1.2.3.5", 8333)};
    // An id that no connection has, for the calls about a peer that is already gone.
    const NodeId missing{99};
    // Expected marks for: inbound full block, inbound compact, outbound full block, outbound compact.
    struct Case {
        BVR result;
        std::array<bool, 4> marks;
    };
    // A block already known to be invalid marks just the outbound peer that sent it in full.
    const std::vector<Case> cases{
        {BVR::BLOCK_UNSET, {false, false, false, false}},
        {BVR::BLOCK_CONSENSUS, {true, false, true, false}},
        {BVR::BLOCK_KNOWN_INVALID, {false, false, true, false}},
        {BVR::BLOCK_BAD_HEADER, {true, true, true, true}},
        {BVR::BLOCK_MUTATED, {true, false, true, false}},
        {BVR::BLOCK_PREV_MISSING, {true, true, true, true}},
        {BVR::BLOCK_PREV_INVALID, {true, true, true, true}},
        {BVR::BLOCK_TIME_TOO_NEW, {false, false, false, false}},
        {BVR::BLOCK_LOW_WORK_HEADER, {false, false, false, false}},
        {static_cast<BVR>(9), {false, false, false, false}},
    };
    for (const Case& c : cases) {
        BlockValidationState state;
        // For BLOCK_UNSET the state stays as constructed and is never made invalid.
        if (c.result != BVR::BLOCK_UNSET) state.Invalid(c.result, "reason");
        const std::string code{FormatToString("code %d", static_cast<int>(c.result))};
        size_t slot{0};
        // The loop order has to match the order of `marks`, because `slot` simply counts up
        // through both loops.
        for (CNode* node : {inbound, outbound}) {
            for (const bool via_compact : {false, true}) {
                // Code and path make each text unique for a node, so counts over the whole log
                // stay at 0 or 1, as in "code 3 via 1".
                const std::string message{FormatToString("%s via %d", code, via_compact)};
                {
                    std::lock_guard lock{cs_main};
                    peerman().MaybePunishNodeForBlock(node->GetId(), state, via_compact, message);
                }
                const bool marked{c.marks[slot++]};
                EXPECT_EQ(Pending(node), marked) << message << " peer=" << node->GetId();
                EXPECT_EQ(m_log.Count(FormatToString("Misbehaving: peer=%d: %s", node->GetId(), message)), marked ? 1u : 0u) << message;
                // This text is also part of the "Misbehaving" line, so it is found once whether
                // the peer was marked or the reason was merely logged.
                EXPECT_EQ(m_log.Count(FormatToString("peer=%d: %s", node->GetId(), message)), 1u) << message << ": one line either way";
                Peer& peer{PeerOf(node)};
                std::lock_guard lock{peer.m_misbehaviour_mutex};
                // Cleared by hand so that the next combination starts unmarked. Punishing the peer
                // would disconnect it.
                peer.m_discourage_pending = false;
            }
        }
        const size_t lines{m_log.lines().size()};
        {
            std::lock_guard lock{cs_main};
            peerman().MaybePunishNodeForBlock(missing, state, false, code + " missing");
            peerman().MaybePunishNodeForBlock(inbound->GetId(), state, false, "");
        }
        // Differs from the outbound column for a known invalid block: that mark depends on the
        // peer's direction, which is unknown for a missing peer, so the text is logged instead.
        const bool marks_missing{c.result == BVR::BLOCK_CONSENSUS || c.result == BVR::BLOCK_MUTATED || c.result == BVR::BLOCK_BAD_HEADER ||
                                 c.result == BVR::BLOCK_PREV_MISSING || c.result == BVR::BLOCK_PREV_INVALID};
        EXPECT_EQ(m_log.Count(FormatToString("peer=%d: %s missing", missing, code)), marks_missing ? 0u : 1u) << code;
        // Each row adds exactly one line. For BLOCK_CONSENSUS the missing peer gives 0 and the
        // inbound one 1; for BLOCK_TIME_TOO_NEW it is 1 and 0.
        EXPECT_EQ(m_log.lines().size(), lines + (marks_missing ? 0 : 1) + (c.marks[0] ? 1 : 0))
            << code << ": a missing peer logs nothing when marked; no text, no line unless marked";
        Peer& peer{PeerOf(inbound)};
        std::lock_guard lock{peer.m_misbehaviour_mutex};
        // The call with the empty text may have marked the inbound peer again.
        peer.m_discourage_pending = false;
    }
}

// Marks come from the validating thread while the message handler consumes them.
TEST_F(PeerManagerMisbehavior, MarksFromAnotherThreadAreConsumedOnce)
{
    // NoBan keeps the peer connected through any number of punishments, and each consumed mark
    // leaves one log line to count.
    CNode* node{ConnectAt(CT::INBOUND, "1.2.3.4", 5000, NetPermissionFlags::NoBan)};
    BlockValidationState state;
    state.Invalid(BVR::BLOCK_CONSENSUS, "bad-txns");
    std::atomic<bool> done{false};
    std::thread validating{[&] {
        for (int i = 0; i < 500; ++i) {
            std::lock_guard lock{cs_main};
            peerman().MaybePunishNodeForBlock(node->GetId(), state, false, "");
        }
        done = true;
    }};
    size_t consumed{0};
    while (!done) {
        // Marking right before punishing ensures that each round finds a mark. Marks from the
        // other thread merge with it or wait for the next round, so they never add a line of their
        // own.
        peerman().Misbehaving(PeerOf(node), "");
        Punish(node);
        ++consumed;
    }
    validating.join();
    // Merges with a mark the other thread may have left, so the final call accounts for exactly
    // one more line.
    peerman().Misbehaving(PeerOf(node), "");
    EXPECT_FALSE(Punish(node));
    EXPECT_FALSE(Pending(node));
    EXPECT_FALSE(node->m_disconnect_requested);
    EXPECT_EQ(m_log.Count("Not punishing noban peer"), consumed + 1);
}

using PeerManagerMisbehaviorDeathTest = PeerManagerMisbehavior;

TEST_F(PeerManagerMisbehaviorDeathTest, UnitTestMisbehavingOfAnUnknownPeerStops)
{
    // This style runs the test again in a fresh child process instead of continuing in a forked
    // copy, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression matched against the child's error output, hence
    // the escaped parentheses.
    EXPECT_DEATH(peerman().UnitTestMisbehaving(12345), "GetPeerRef\\(peer_id\\)");
}

} // namespace
