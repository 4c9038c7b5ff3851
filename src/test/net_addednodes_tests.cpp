/*
 * Checks the list of added nodes: which entries count as duplicates, how rows are matched to open
 * connections, and how the dialling loop works through the unconnected ones. The loop runs on the
 * test's own thread with a scripted interrupt: each sleep is recorded and passed to m_hook, and a
 * hook that returns false ends the loop. Dials are recorded too, and m_outcome decides whether
 * they succeed. A test calls Make before it uses m_connman, and sets start-up entries in m_options
 * before that.
 */
#include <net_node.h>

#include <netbase.h>
#include <test/util/connman_socket_access.h>
#include <test/util/outbound_connman.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class AddedNodes : public OutboundFixture
{
protected:
    std::string WithDefaultPort(const std::string& ip) const { return ip + ":" + std::to_string(m_params->defaultPort); }
    void AddEntries(int n, bool use_v2 = false)
    {
        for (int i{1}; i <= n; ++i) ASSERT_TRUE(m_connman->AddAddedNode({tinyformat::FormatToString("10.0.0.%d", i), use_v2}));
    }
    std::vector<std::string> DialedTexts() const
    {
        std::vector<std::string> out;
        for (const DialRecord& dial : m_connman->Dials()) out.push_back(dial.dest);
        return out;
    }
    static std::vector<std::string> Range(int from, int to)
    {
        std::vector<std::string> out;
        for (int i{from}; i <= to; ++i) out.push_back(tinyformat::FormatToString("10.0.0.%d", i));
        return out;
    }
};

TEST_F(AddedNodes, DuplicatesAreRefusedByTextOrByNumericAddressAndPort)
{
    Make();
    struct Step {
        std::string text;
        bool added;
    };
    for (const Step& step : {Step{"1.2.3.4", true}, Step{"1.2.3.4", false}, Step{WithDefaultPort("1.2.3.4"), false},
                             Step{"1.2.3.4:9999", true}, Step{"peer.example", true}, Step{"peer.example", false},
                             Step{"peer.example:9999", true}, Step{"[2a00:1450::1]", true}, Step{WithDefaultPort("[2a00:1450::1]"), false}}) {
        EXPECT_EQ(m_connman->AddAddedNode({step.text, true}), step.added) << step.text;
    }
    // Added in the other order, the port written out first, the bare address is the duplicate.
    EXPECT_TRUE(m_connman->AddAddedNode({WithDefaultPort("5.6.7.8"), false}));
    EXPECT_FALSE(m_connman->AddAddedNode({"5.6.7.8", false}));
}

TEST_F(AddedNodes, RemovingTakesOnlyTheFirstOfTwoIdenticalStartUpEntries)
{
    // Start-up entries may repeat, unlike those passed to AddAddedNode; that is how the list comes
    // to hold the same text twice.
    m_options.m_added_node_texts = {"5.6.7.8", "peer.example", "5.6.7.8"};
    Make();
    EXPECT_TRUE(m_connman->DropAddedNode("5.6.7.8"));
    std::vector<std::string> left;
    for (const AddedNodeStatus& row : m_connman->ListAddedNodes(true)) left.push_back(row.m_entry.m_text);
    EXPECT_EQ(left, (std::vector<std::string>{"peer.example", "5.6.7.8"}));
    EXPECT_FALSE(m_connman->DropAddedNode(WithDefaultPort("5.6.7.8"))) << "removal compares texts exactly";
    EXPECT_FALSE(m_connman->DropAddedNode("absent.example"));
}

TEST_F(AddedNodes, ListingMatchesNumbersByAddressAndPortAndNamesByDisplayName)
{
    Make();
    for (const char* text : {"1.2.3.4", "5.6.7.8:1000", "9.9.9.9", "peer.example", "other.example"}) {
        ASSERT_TRUE(m_connman->AddAddedNode({text, false}));
    }
    // An entry without a port stands for the default port, so this peer matches 1.2.3.4. Inbound
    // connections count as well.
    AddPeer(ConnectionType::INBOUND, CService{LookupNumeric("1.2.3.4"), m_params->defaultPort});
    AddPeer(ConnectionType::MANUAL, LookupNumeric("5.6.7.8:1000"));
    AddPeer(ConnectionType::MANUAL, LookupNumeric("9.9.9.9:1000")); // another port: not this entry
    // The address has nothing in common with the entry; only the display name in the last argument
    // links the two.
    AddPeer(ConnectionType::MANUAL, LookupNumeric("20.0.0.1:5000"), NODE_NETWORK, "peer.example");

    const std::vector<AddedNodeStatus> all{m_connman->ListAddedNodes(true)};
    // Stops the test on a wrong size, since the loop below indexes the rows by position, in the
    // order the entries were added.
    ASSERT_EQ(all.size(), 5U);
    struct Want {
        std::string text;
        bool connected;
        bool inbound;
        std::string resolved;
    };
    const std::vector<Want> wanted{{"1.2.3.4", true, true, WithDefaultPort("1.2.3.4")},
                                   {"5.6.7.8:1000", true, false, "5.6.7.8:1000"},
                                   {"9.9.9.9", false, false, ""},
                                   {"peer.example", true, false, "20.0.0.1:5000"},
                                   {"other.example", false, false, ""}};
    for (size_t i{0}; i < wanted.size(); ++i) {
        SCOPED_TRACE(wanted[i].text);
        EXPECT_EQ(all[i].m_entry.m_text, wanted[i].text);
        EXPECT_EQ(all[i].m_connected, wanted[i].connected);
        EXPECT_EQ(all[i].m_is_inbound, wanted[i].inbound);
        EXPECT_EQ(all[i].m_resolved.IsValid() ? all[i].m_resolved.ToStringAddrPort() : "", wanted[i].resolved);
    }

    std::vector<std::string> unconnected;
    for (const AddedNodeStatus& row : m_connman->ListAddedNodes(false)) unconnected.push_back(row.m_entry.m_text);
    EXPECT_EQ(unconnected, (std::vector<std::string>{"9.9.9.9", "other.example"}));
}

TEST_F(AddedNodes, EightOfTenAreDialledHalfASecondApartTheRestOnLaterPasses)
{
    Make();
    AddEntries(10, /*use_v2=*/true);
    m_connman->m_outcome = [](const DialRecord&) { return true; };
    // Short sleeps just continue. The first 60 s sleep comes after eight dials and frees two
    // slots; the second comes after ten and stops the loop.
    m_interrupt->m_hook = [&](size_t, std::chrono::nanoseconds length) {
        if (length != 60s) return true;
        if (m_connman->Dials().size() == 10) return false;
        // Two connections end: their slots free up, their entries stay connected in this picture.
        const std::lock_guard lock{ConnmanSocketTestAccess::NodesMutex(*m_connman)};
        size_t freed{0};
        for (CNode* node : ConnmanSocketTestAccess::Nodes(*m_connman)) {
            if (freed < 2 && node->m_outbound_grant) {
                node->m_outbound_grant.Release();
                ++freed;
            }
        }
        return true;
    };
    ConnmanSocketTestAccess::RunAddedConnections(*m_connman);

    EXPECT_EQ(DialedTexts(), Range(1, 10));
    std::vector<std::chrono::nanoseconds> expected(8, 500ms);
    expected.push_back(60s);
    expected.insert(expected.end(), {500ms, 500ms, 60s});
    EXPECT_EQ(m_interrupt->Sleeps(), expected);
    for (const DialRecord& dial : m_connman->Dials()) {
        EXPECT_EQ(dial.type, ConnectionType::MANUAL);
        EXPECT_FALSE(dial.count_failure);
        EXPECT_TRUE(dial.had_grant);
        EXPECT_TRUE(dial.use_v2);
        // The entry is handed over as text in dest, so the address field stays unset.
        EXPECT_FALSE(dial.addr.IsValid());
        EXPECT_FALSE(dial.proxy);
    }
}

TEST_F(AddedNodes, WhenEveryAttemptFailsAllTenAreDialledInOnePass)
{
    Make();
    AddEntries(10);
    // Sleeps are counted from zero, so index 10 is the eleventh: the 60 s pause after ten
    // half-second ones. Failed dials keep no slot, which lets ten entries pass through eight
    // slots.
    StopAtSleep(10);
    ConnmanSocketTestAccess::RunAddedConnections(*m_connman);
    EXPECT_EQ(DialedTexts(), Range(1, 10));
    std::vector<std::chrono::nanoseconds> expected(10, 500ms);
    expected.push_back(60s);
    EXPECT_EQ(m_interrupt->Sleeps(), expected);
    for (const DialRecord& dial : m_connman->Dials()) EXPECT_FALSE(dial.use_v2);
}

TEST_F(AddedNodes, WithoutEntriesTheThreadOnlyWakesEveryTwoSeconds)
{
    Make();
    // Each sleep queues one reconnection, three in all. The loop ends at the third sleep, so the
    // last one is never dialled and two dials remain.
    m_interrupt->m_hook = [&](size_t index, auto) {
        ConnmanSocketTestAccess::QueueReconnection(*m_connman, ReconnectionInfo{CAddress{}, SemaphoreGrant{}, "10.7.7.7", ConnectionType::MANUAL, false});
        return index < 2;
    };
    ConnmanSocketTestAccess::RunAddedConnections(*m_connman);
    EXPECT_EQ(m_interrupt->Sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 2s, 2s}));
    EXPECT_EQ(m_connman->Dials().size(), 2U) << "only the reconnections, one per wake-up";
}

TEST_F(AddedNodes, AFailedEighthAttemptWithSevenSlotsHeldEndsThePassAndReturnsItsSlot)
{
    Make();
    AddEntries(3);
    CSemaphore& slots{ConnmanSocketTestAccess::AddedSlots(*m_connman)};
    std::vector<SemaphoreGrant> held;
    // Seven of the eight slots are taken here, which leaves the loop a single one to work with.
    for (int i{0}; i < 7; ++i) held.emplace_back(slots);
    bool slot_back{false};
    m_interrupt->m_hook = [&](size_t, std::chrono::nanoseconds length) {
        // The temporary grant tries for a slot without blocking and gives it back at the end of
        // the statement, so the probe changes nothing. It succeeds only if the failed attempt has
        // released its slot by the long pause.
        if (length == 60s) slot_back = static_cast<bool>(SemaphoreGrant{slots, /*try_acquire=*/true});
        return length != 60s;
    };
    ConnmanSocketTestAccess::RunAddedConnections(*m_connman);
    EXPECT_EQ(DialedTexts(), (std::vector<std::string>{"10.0.0.1"})) << "the pass ends without a slot";
    EXPECT_EQ(m_interrupt->Sleeps(), (std::vector<std::chrono::nanoseconds>{500ms, 60s}));
    EXPECT_TRUE(slot_back) << "the failed attempt's slot went back";
}

} // namespace
