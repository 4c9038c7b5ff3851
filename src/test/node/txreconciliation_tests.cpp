/*
 * Exercises the per-peer handshake of TxReconciliationTracker: PreRegisterPeer hands out a local
 * salt, RegisterPeer combines it with the peer's salt into two keys, and ForgetPeer drops what is
 * held for that id. The fixture tests check results and log text together, so they run with a
 * capture and the reconciliation log category on. The other tests leave the log alone; where exact
 * keys matter they script the salt source, otherwise they compare two trackers or share one
 * between threads.
 */
#include <node/txreconciliation.h>

#include <logging.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

/** A tracker whose local salts are taken from a list, in order. */
struct ScriptedSalts {
    // Declared before the tracker so that it is filled first and destroyed last; the salt source
    // below reads it.
    std::deque<uint64_t> salts;
    // The lambda holds this, so the object must stay where it was built: a copied tracker would
    // still draw from the original's list.
    TxReconciliationTracker tracker{TXRECONCILIATION_VERSION, [this] {
                                        // Calling front() on an empty deque is undefined, so a
                                        // test must supply at least one salt for each draw.
                                        const uint64_t salt{salts.front()};
                                        salts.pop_front();
                                        return salt;
                                    }};
    explicit ScriptedSalts(std::deque<uint64_t> s) : salts{std::move(s)} {}
};

// The capture and the category come before the tracker, so both are in place for its whole
// lifetime.
struct TrackerFixture : ::testing::Test {
    LogCapture log;
    LogCategoryOn category{KXLog::TXRECONCILIATION};
    TxReconciliationTracker tracker{TXRECONCILIATION_VERSION};

    // A fatal failure here makes gtest skip the test body, so no test counts lines in a capture
    // that never started.
    void SetUp() override { ASSERT_TRUE(log.started()); }
};

} // namespace

TEST_F(TrackerFixture, RegistrationNeedsAPreRegistration)
{
    EXPECT_EQ(tracker.RegisterPeer(0, /*is_peer_inbound=*/true, 1, 7), ReconciliationRegisterResult::NO_PREREGISTRATION);
    EXPECT_FALSE(tracker.PeerIsRegistered(0));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TrackerFixture, VersionZeroIsRejectedAndThePreRegistrationStays)
{
    tracker.PreRegisterPeer(3);
    EXPECT_EQ(tracker.RegisterPeer(3, false, 0, 7), ReconciliationRegisterResult::VERSION_REJECTED);
    EXPECT_FALSE(tracker.PeerIsRegistered(3));
    // The match is case-sensitive: the "Pre-register peer=3" line does not count as "Register
    // peer=".
    EXPECT_EQ(log.Count("Register peer="), 0U);
    // Still pre-registered: a later acceptable "sendtxrcncl" registers it.
    EXPECT_EQ(tracker.RegisterPeer(3, false, 1, 7), ReconciliationRegisterResult::REGISTERED);
}

TEST_F(TrackerFixture, RegisteringAgreesOnVersionOneAndLogs)
{
    const struct {
        NodeId peer;
        bool inbound;
        uint32_t version;
        std::string line;
    } cases[]{
        {1, true, 1, "[txreconciliation] Register peer=1 (inbound=1)\n"},
        {2, false, 2, "[txreconciliation] Register peer=2 (inbound=0)\n"},
        {3, false, 0xffffffff, "[txreconciliation] Register peer=3 (inbound=0)\n"},
    };
    // Versions above 1, up to the largest uint32_t, must register just as 1 does. The three peers
    // share one tracker and one log, hence the distinct ids.
    for (const auto& c : cases) {
        tracker.PreRegisterPeer(c.peer);
        EXPECT_EQ(tracker.RegisterPeer(c.peer, c.inbound, c.version, 7), ReconciliationRegisterResult::REGISTERED) << c.peer;
        EXPECT_TRUE(tracker.PeerIsRegistered(c.peer));
        const auto state{tracker.GetPeerStateForTest(c.peer)};
        ASSERT_TRUE(state.has_value());
        // We initiate towards peers we connected to: inbound peer 1 gives false, outbound peers 2
        // and 3 give true.
        EXPECT_EQ(state->initiator, !c.inbound) << c.peer;
        EXPECT_EQ(log.Count(c.line), 1U) << c.line;
        EXPECT_EQ(log.Count("Pre-register peer=" + std::to_string(c.peer) + "\n"), 1U);
    }
}

TEST_F(TrackerFixture, SecondRegistrationIsADuplicateAndKeepsTheFirstKeys)
{
    tracker.PreRegisterPeer(5);
    ASSERT_EQ(tracker.RegisterPeer(5, true, 1, 100), ReconciliationRegisterResult::REGISTERED);
    const auto first{tracker.GetPeerStateForTest(5)};
    ASSERT_TRUE(first.has_value());

    // Both the direction and the remote salt differ from the first call, so an overwrite would
    // show up as initiator turning true or as changed keys.
    EXPECT_EQ(tracker.RegisterPeer(5, false, 1, 200), ReconciliationRegisterResult::DUPLICATE_REGISTRATION);
    const auto after{tracker.GetPeerStateForTest(5)};
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->salt_k0, first->salt_k0);
    EXPECT_EQ(after->salt_k1, first->salt_k1);
    EXPECT_FALSE(after->initiator);
    EXPECT_EQ(log.Count("Register peer=5"), 1U);
}

TEST_F(TrackerFixture, ForgetLogsOnlyForATrackedPeer)
{
    tracker.ForgetPeer(9);
    EXPECT_TRUE(log.lines().empty());

    tracker.PreRegisterPeer(9);
    tracker.ForgetPeer(9);
    EXPECT_EQ(log.Count("[txreconciliation] Forget txreconciliation state of peer=9\n"), 1U);
    // Forgetting also discards a bare pre-registration, so the peer has to start over.
    EXPECT_EQ(tracker.RegisterPeer(9, true, 1, 7), ReconciliationRegisterResult::NO_PREREGISTRATION);

    tracker.PreRegisterPeer(10);
    ASSERT_EQ(tracker.RegisterPeer(10, true, 1, 7), ReconciliationRegisterResult::REGISTERED);
    tracker.ForgetPeer(10);
    EXPECT_FALSE(tracker.PeerIsRegistered(10));
    EXPECT_EQ(log.Count("Forget txreconciliation state of peer=10\n"), 1U);
    tracker.ForgetPeer(10);
    // One line for peer 9 and one for peer 10; the calls that found nothing to forget added none.
    EXPECT_EQ(log.Count("Forget txreconciliation state"), 2U);
}

TEST(TxReconciliationTracker, SecondPreRegistrationKeepsTheFirstSalt)
{
    // The second entry gives a repeated pre-registration something to draw; if it replaced the
    // stored salt, the keys checked below would differ.
    ScriptedSalts scripted{{1, 0x0123456789abcdef}};
    EXPECT_EQ(scripted.tracker.PreRegisterPeer(4), 1U);
    EXPECT_EQ(scripted.tracker.PreRegisterPeer(4), 1U);
    ASSERT_EQ(scripted.tracker.RegisterPeer(4, false, 1, 2), ReconciliationRegisterResult::REGISTERED);
    // Keys of the salts 1 and 2: the second draw never took the first one's place.
    EXPECT_EQ(scripted.tracker.GetPeerStateForTest(4)->salt_k0, 0x5a63d27439e052a4U);
}

// Expected keys computed with Python's hashlib (contrib/testgen/txreconciliation_salts.py).
TEST(TxReconciliationTracker, KeysFromTheTaggedHashOfTheOrderedSalts)
{
    const struct {
        uint64_t local;
        uint64_t remote;
        uint64_t k0;
        uint64_t k1;
    } cases[]{
        {1, 2, 0x5a63d27439e052a4, 0xc8daf59f8d6921b9},
        {2, 1, 0x5a63d27439e052a4, 0xc8daf59f8d6921b9},
        {0x0123456789abcdef, 0xfedcba9876543210, 0x0f20583ed3b1cacc, 0xfae571f9fb65ed2a},
        {0xfedcba9876543210, 0x0123456789abcdef, 0x0f20583ed3b1cacc, 0xfae571f9fb65ed2a},
    };
    // Rows come in pairs with the salts swapped and the keys unchanged: (1, 2) and (2, 1) both
    // give k0 0x5a63d27439e052a4. Neither side therefore needs to know whose salt goes first.
    for (const auto& c : cases) {
        ScriptedSalts scripted{{c.local}};
        ASSERT_EQ(scripted.tracker.PreRegisterPeer(0), c.local);
        ASSERT_EQ(scripted.tracker.RegisterPeer(0, true, 1, c.remote), ReconciliationRegisterResult::REGISTERED);
        const auto state{scripted.tracker.GetPeerStateForTest(0)};
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->salt_k0, c.k0) << std::hex << c.local;
        EXPECT_EQ(state->salt_k1, c.k1) << std::hex << c.local;
    }
}

TEST(TxReconciliationTracker, BothSidesDeriveTheSameKeys)
{
    TxReconciliationTracker ours{TXRECONCILIATION_VERSION};
    TxReconciliationTracker theirs{TXRECONCILIATION_VERSION};
    // Each side knows the other under its own peer id; we opened the connection.
    const uint64_t our_salt{ours.PreRegisterPeer(11)};
    const uint64_t their_salt{theirs.PreRegisterPeer(22)};
    // With equal salts the order would not matter, and matching keys would say nothing about how
    // they are sorted.
    ASSERT_NE(our_salt, their_salt);
    ASSERT_EQ(ours.RegisterPeer(11, /*is_peer_inbound=*/false, 1, their_salt), ReconciliationRegisterResult::REGISTERED);
    ASSERT_EQ(theirs.RegisterPeer(22, /*is_peer_inbound=*/true, 1, our_salt), ReconciliationRegisterResult::REGISTERED);

    const auto our_state{ours.GetPeerStateForTest(11)};
    const auto their_state{theirs.GetPeerStateForTest(22)};
    ASSERT_TRUE(our_state && their_state);
    EXPECT_EQ(our_state->salt_k0, their_state->salt_k0);
    EXPECT_EQ(our_state->salt_k1, their_state->salt_k1);
    EXPECT_TRUE(our_state->initiator);
    EXPECT_FALSE(their_state->initiator);
}

TEST(TxReconciliationTracker, ConcurrentPeersOnDistinctIds)
{
    TxReconciliationTracker tracker{TXRECONCILIATION_VERSION};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&tracker, t] {
            for (NodeId i = 0; i < 200; ++i) {
                // Ids never overlap between threads, as each uses 200 out of a block of 1000:
                // thread 3 covers 3000 to 3199.
                const NodeId peer{t * 1000 + i};
                const uint64_t salt{tracker.PreRegisterPeer(peer)};
                // Flipping the lowest bit yields a remote salt that always differs from the local
                // one.
                EXPECT_EQ(tracker.RegisterPeer(peer, i % 2 == 0, 1, salt ^ 1), ReconciliationRegisterResult::REGISTERED);
                EXPECT_TRUE(tracker.PeerIsRegistered(peer));
                if (i % 3 != 0) tracker.ForgetPeer(peer);
            }
        });
    }
    // Joining first ensures that all updates are finished before the final check, and that no
    // thread outlives the tracker it references.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) {
        // Only multiples of 3 were kept, 0 to 198, which leaves 67 registered peers per thread.
        for (NodeId i = 0; i < 200; ++i) EXPECT_EQ(tracker.PeerIsRegistered(t * 1000 + i), i % 3 == 0);
    }
}
