/*
 * Tests the connection manager's node list: adding, counting, finding, marking, removing and
 * deleting nodes. Disconnecting merely sets a flag on a node. Leaving the list is a separate step
 * through RemoveNode, and DeleteNode then reports the node to the event interface and frees it,
 * once its references are returned. The fixture builds a manager with fixed seeds and a recorder
 * for those reports, and Add puts nodes straight into the list without connecting. Ids count up
 * from 0 in order of insertion, which many expectations rely on.
 */
#include <net_node.h>

#include <addrman.h>
#include <chainparams.h>
#include <logging.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/interface_ui.h>
#include <test/util/connman_fixture.h>
#include <test/util/log_capture.h>
#include <test/util/tcp_pair.h>
#include <util/asmap.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

// Deleting a peer manager through the interface would skip its own destructor.
static_assert(!std::is_destructible_v<NetEventsInterface>);

namespace {

// handshake and marked set the two flags that decide whether a node counts as fully connected. An
// empty name means the node goes by its address.
struct NodeSpec {
    ConnectionType type;
    std::string ip;
    uint16_t port;
    bool handshake;
    bool marked;
    std::string name{};
    uint64_t nonce{0};
};

class NodeListTest : public ::testing::Test
{
protected:
    NodeListTest()
    {
        SelectChainParams(ChainType::REGTEST);
        std::vector<std::byte> loaded{DecodeAsmap(fs::path{ZELTAR_TEST_DATA_DIR} / "asmap_test.map")};
        // The span is taken before the vector is moved. Moving hands over the same heap buffer, so
        // the view still points at live data.
        const std::span<const std::byte> view{loaded};
        m_netgroup = std::make_unique<NetGroupManager>(view, std::move(loaded));
        m_addrman = std::make_unique<AddrMan>(*m_netgroup, true, 0);
        m_connman = std::make_unique<CConnman>(1, 2, *m_addrman, *m_netgroup, GetChainParams(), true,
                                               std::make_shared<CThreadInterrupt>());
        CConnman::Options opts;
        opts.m_automatic_limit = 125;
        opts.m_msgproc = &m_events;
        m_connman->ApplyOptions(opts);
        auto [ours, theirs]{LoopbackTcpPair()};
        m_sock = std::move(ours);
        m_peer = std::move(theirs);
    }
    ~NodeListTest() override { g_log_ip_addresses = false; }

    CNode* Add(const NodeSpec& spec)
    {
        const NodeId id{m_connman->GetNewNodeId()};
        // The manager owns the node after AddNode and frees it in DeleteNode or in its own
        // destructor. The AddRef below stands for the list's reference, which a test must release
        // itself after RemoveNode.
        auto* node{new CNode(id, m_sock, CAddress{LookupNumeric(spec.ip, spec.port), NODE_NETWORK, 0}, 0, spec.nonce,
                             CService{}, spec.name, spec.type, false, 0)};
        // Both flags are set before the node enters the list, so concurrent readers do not see it
        // half prepared.
        node->m_handshake_done = spec.handshake;
        node->m_disconnect_requested = spec.marked;
        node->AddRef();
        m_connman->AddNode(node);
        return node;
    }

    std::vector<CNode*> AddAll(const std::vector<NodeSpec>& specs)
    {
        std::vector<CNode*> nodes;
        for (const NodeSpec& spec : specs) nodes.push_back(Add(spec));
        return nodes;
    }

    // The order of these members matters, as they are destroyed in reverse. The manager's
    // destructor reports remaining nodes to m_events and holds references to the address manager
    // and the netgroup, so it must go first.
    FinalizeRecorder m_events;
    std::unique_ptr<NetGroupManager> m_netgroup;
    std::unique_ptr<AddrMan> m_addrman;
    std::unique_ptr<CConnman> m_connman;
    std::shared_ptr<Sock> m_sock;
    std::unique_ptr<Sock> m_peer;
};

using CT = ConnectionType;

// Two full-relay peers have finished the handshake, one of them marked, giving 2. The extra counts
// leave out marked nodes: two usable block-relay peers just fill the limit of 2, and a third gives
// 1 extra.
TEST_F(NodeListTest, CountsByDirectionAndType)
{
    AddAll({
        {CT::INBOUND, "1.2.3.4", 1, true, false},
        {CT::INBOUND, "1.2.3.5", 1, false, false},
        {CT::OUTBOUND_FULL_RELAY, "10.0.0.1", 1, true, false},
        {CT::OUTBOUND_FULL_RELAY, "10.0.0.2", 1, false, false},
        {CT::OUTBOUND_FULL_RELAY, "10.0.0.3", 1, true, true},
        {CT::BLOCK_RELAY, "10.0.1.1", 1, true, false},
        {CT::BLOCK_RELAY, "10.0.1.2", 1, true, false},
        {CT::BLOCK_RELAY, "10.0.1.3", 1, true, true},
        {CT::FEELER, "10.0.2.1", 1, true, false},
    });
    EXPECT_EQ(m_connman->GetNodeCount(ConnectionDirection::Both), 9u);
    EXPECT_EQ(m_connman->GetNodeCount(ConnectionDirection::In), 2u);
    EXPECT_EQ(m_connman->GetNodeCount(ConnectionDirection::Out), 7u);
    // Counted with the handshake only, marked or not.
    EXPECT_EQ(m_connman->CountFullOutboundPeers(), 2);
    // Below the limits (8 and 2): nothing extra, and the marked ones never count.
    EXPECT_EQ(m_connman->CountExtraFullOutboundPeers(), 0);
    EXPECT_EQ(m_connman->CountExtraBlockRelayPeers(), 0);
    Add({CT::BLOCK_RELAY, "10.0.1.4", 1, true, false});
    EXPECT_EQ(m_connman->CountExtraBlockRelayPeers(), 1);
    for (int i{0}; i < 8; ++i) Add({CT::OUTBOUND_FULL_RELAY, "10.0.3." + std::to_string(i), 1, true, false});
    EXPECT_EQ(m_connman->CountExtraFullOutboundPeers(), 1);

    std::vector<std::string> anchors;
    for (const CAddress& addr : m_connman->ListBlockRelayOnlyPeers()) anchors.push_back(addr.ToStringAddrPort());
    EXPECT_EQ(anchors, (std::vector<std::string>{"10.0.1.1:1", "10.0.1.2:1", "10.0.1.3:1", "10.0.1.4:1"}));
}

TEST_F(NodeListTest, AlreadyConnectedAndIncomingNonce)
{
    AddAll({
        {CT::OUTBOUND_FULL_RELAY, "10.0.0.1", 8333, false, false, "", 100},
        {CT::MANUAL, "10.0.0.2", 8333, false, false, "peer.example:8333", 200},
        {CT::INBOUND, "10.0.0.3", 8333, false, false, "", 300},
        {CT::PRIVATE_BROADCAST, "10.0.0.4", 8333, false, false, "", 400},
        {CT::BLOCK_RELAY, "10.0.0.5", 8333, true, false, "", 500},
    });
    EXPECT_TRUE(m_connman->AlreadyConnectedToAddressPort(LookupNumeric("10.0.0.1", 8333)));
    EXPECT_FALSE(m_connman->AlreadyConnectedToAddressPort(LookupNumeric("10.0.0.1", 8334)));
    EXPECT_TRUE(m_connman->AlreadyConnectedToAddress(LookupNumeric("10.0.0.1", 8334)));
    EXPECT_FALSE(m_connman->AlreadyConnectedToAddress(LookupNumeric("10.0.0.9", 8333)));
    // The host lookup compares the node's whole name. An unnamed node is found by its address and
    // port, but a named one is not found by its numeric address.
    EXPECT_TRUE(m_connman->AlreadyConnectedToHost("peer.example:8333"));
    EXPECT_TRUE(m_connman->AlreadyConnectedToHost("10.0.0.1:8333"));
    EXPECT_FALSE(m_connman->AlreadyConnectedToHost("peer.example"));
    EXPECT_FALSE(m_connman->AlreadyConnectedToHost("10.0.0.2:8333"));

    // A nonce is refused when it belongs to an outbound connection still in its handshake, since
    // we would then be talking to ourselves. Inbound and private broadcast nodes, finished
    // handshakes and unknown nonces pass.
    EXPECT_FALSE(m_connman->CheckIncomingNonce(100));
    EXPECT_FALSE(m_connman->CheckIncomingNonce(200));
    EXPECT_TRUE(m_connman->CheckIncomingNonce(300));
    EXPECT_TRUE(m_connman->CheckIncomingNonce(400));
    EXPECT_TRUE(m_connman->CheckIncomingNonce(500));
    EXPECT_TRUE(m_connman->CheckIncomingNonce(999));
}

TEST_F(NodeListTest, ForNodeAndForEachNodeSeeOnlyFullyConnectedNodes)
{
    const auto nodes{AddAll({
        {CT::OUTBOUND_FULL_RELAY, "10.0.0.1", 1, true, false},
        {CT::OUTBOUND_FULL_RELAY, "10.0.0.2", 1, false, false},
        {CT::INBOUND, "10.0.0.3", 1, true, true},
        {CT::INBOUND, "10.0.0.4", 1, true, false},
    })};
    auto yes{[](CNode*) { return true; }};
    EXPECT_TRUE(m_connman->ForNode(nodes[0]->GetId(), yes));
    EXPECT_FALSE(m_connman->ForNode(nodes[1]->GetId(), yes));
    EXPECT_FALSE(m_connman->ForNode(nodes[2]->GetId(), yes));
    EXPECT_FALSE(m_connman->ForNode(999, yes));
    // For a fully connected node the result is the callback's own, so false does not prove that
    // the node is absent.
    EXPECT_FALSE(m_connman->ForNode(nodes[0]->GetId(), [](CNode*) { return false; }));
    EXPECT_FALSE(CConnman::NodeFullyConnected(nullptr));

    std::vector<NodeId> seen;
    m_connman->ForEachNode([&](CNode* pnode) {
        seen.push_back(pnode->GetId());
        // The node-list mutex is recursive: the callback may use the list again.
        EXPECT_EQ(m_connman->GetNodeCount(ConnectionDirection::Both), 4u);
        EXPECT_TRUE(m_connman->ForNode(pnode->GetId(), [](CNode*) { return true; }));
    });
    EXPECT_EQ(seen, (std::vector<NodeId>{nodes[0]->GetId(), nodes[3]->GetId()}));
}

TEST_F(NodeListTest, DisconnectFormsOnlyMark)
{
    LogCapture capture;
    LogCategoryOn net{KXLog::NET};
    const auto nodes{AddAll({
        {CT::INBOUND, "10.1.0.1", 1, true, false},
        {CT::INBOUND, "10.1.0.2", 1, true, false},
        {CT::INBOUND, "10.2.0.1", 1, true, false},
        {CT::MANUAL, "10.3.0.1", 8333, true, false, "peer.example:8333"},
        {CT::INBOUND, "10.4.0.1", 5, true, false},
        {CT::INBOUND, "10.4.0.1", 6, true, false},
    })};
    EXPECT_FALSE(m_connman->DisconnectNode(NodeId{999}));
    EXPECT_TRUE(m_connman->DisconnectNode(nodes[2]->GetId()));
    EXPECT_EQ(capture.Count("disconnect by id, disconnecting peer=2"), 1u);

    EXPECT_TRUE(m_connman->DisconnectNode(CSubNet{LookupNumeric("10.1.0.0", 0), 16}));
    EXPECT_EQ(capture.Count("disconnect by subnet match, disconnecting peer=0"), 1u);
    EXPECT_EQ(capture.Count("disconnect by subnet match, disconnecting peer=1"), 1u);
    EXPECT_FALSE(m_connman->DisconnectNode(CSubNet{LookupNumeric("10.9.0.0", 0), 16}));

    // The name must match in full, including the port.
    EXPECT_FALSE(m_connman->DisconnectNode(std::string{"peer.example"}));
    EXPECT_TRUE(m_connman->DisconnectNode(std::string{"peer.example:8333"}));
    EXPECT_EQ(capture.Count("disconnect by address match, disconnecting peer=3"), 1u);

    g_log_ip_addresses = true;
    // The cast to CNetAddr selects the overload that ignores ports, so the nodes on ports 5 and 6
    // are both marked. A single address is treated as a /32 subnet.
    EXPECT_TRUE(m_connman->DisconnectNode(static_cast<const CNetAddr&>(LookupNumeric("10.4.0.1", 0))));
    EXPECT_EQ(capture.Count("disconnect by subnet=10.4.0.1/32 match, disconnecting peer=4, peeraddr=10.4.0.1:5"), 1u);
    EXPECT_EQ(capture.Count("disconnect by subnet=10.4.0.1/32 match, disconnecting peer=5, peeraddr=10.4.0.1:6"), 1u);

    for (const CNode* node : nodes) EXPECT_TRUE(node->m_disconnect_requested) << node->GetId();
    // Marked nodes stay in the list and are not finalized until they are removed and deleted.
    EXPECT_EQ(m_connman->GetNodeCount(ConnectionDirection::Both), 6u);
    EXPECT_TRUE(m_events.Finalized().empty());
}

TEST_F(NodeListTest, StatisticsListEveryNodeWithItsAs)
{
    AddAll({
        {CT::INBOUND, "1.2.3.4", 1, true, true},
        {CT::BLOCK_RELAY, "9.9.9.9", 2, false, false},
    });
    // Starts with five elements to show that the call replaces old contents instead of appending.
    std::vector<CNodeStats> stats(5);
    m_connman->GetNodeStats(stats);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].nodeid, 0);
    EXPECT_EQ(stats[0].m_mapped_as, 64512u);
    EXPECT_TRUE(stats[0].m_inbound);
    EXPECT_EQ(stats[1].nodeid, 1);
    EXPECT_EQ(stats[1].m_mapped_as, 0u);
    EXPECT_EQ(stats[1].m_conn_type, CT::BLOCK_RELAY);
}

TEST_F(NodeListTest, ConnectionCountSignalsOnlyOnChange)
{
    CNodeUIInterface ui;
    std::vector<int> counts;
    const kyxsignals::scoped_connection conn{ui.ConnectNotifyConnectionCountChanged([&](int count) { counts.push_back(count); })};
    CConnman::Options opts;
    opts.m_ui = &ui;
    // Given again because these options start from defaults, and DeleteNode below reports to this
    // interface.
    opts.m_msgproc = &m_events;
    m_connman->ApplyOptions(opts);
    // The list is empty and the last known count is zero, so no signal goes out. Five calls in
    // this test yield three signals.
    m_connman->NotifyNumConnectionsChanged();
    CNode* first{Add({CT::INBOUND, "10.0.0.1", 1, true, false})};
    m_connman->NotifyNumConnectionsChanged();
    m_connman->NotifyNumConnectionsChanged();
    Add({CT::INBOUND, "10.0.0.2", 1, true, false});
    m_connman->NotifyNumConnectionsChanged();
    ASSERT_TRUE(m_connman->RemoveNode(first));
    first->Release();
    m_connman->DeleteNode(first);
    m_connman->NotifyNumConnectionsChanged();
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 1}));
}

// The count starts at 1 from Add and rises to 2 here. RemoveNode takes the node off the list
// without touching the count, so the test gives both references back itself before DeleteNode.
TEST_F(NodeListTest, RemovedNodeStaysUsableWhileReferencedAndIsFinalizedOnce)
{
    CNode* node{Add({CT::OUTBOUND_FULL_RELAY, "10.0.0.1", 1, true, false})};
    node->AddRef();
    ASSERT_TRUE(m_connman->RemoveNode(node));
    EXPECT_FALSE(m_connman->RemoveNode(node));
    node->Release();
    // Still referenced: readable after leaving the list.
    EXPECT_EQ(node->GetRefCount(), 1);
    EXPECT_EQ(node->LogPeer(), "peer=0");
    node->Release();
    EXPECT_EQ(node->GetRefCount(), 0);
    m_connman->DeleteNode(node);
    EXPECT_EQ(m_events.Finalized(), (std::map<NodeId, int>{{0, 1}}));

    EXPECT_DEATH(m_connman->DeleteNode(nullptr), "pnode");

    // The manager's destructor finalizes what is left in the list, each once.
    Add({CT::INBOUND, "10.0.0.2", 1, true, false});
    Add({CT::INBOUND, "10.0.0.3", 1, true, false});
    m_connman.reset();
    EXPECT_EQ(m_events.Finalized(), (std::map<NodeId, int>{{0, 1}, {1, 1}, {2, 1}}));
}

// Full relay gets up to 8 and block relay up to 2 of what is left, and one more slot is added for
// the outbound total. A limit of 125 gives 8 + 2 + 1 = 11 and leaves 114 inbound, while 9 gives 8
// + 1 + 1 = 10 and none inbound. Negative limits act as zero.
TEST_F(NodeListTest, LimitsFromTheAutomaticLimit)
{
    struct Case {
        int limit;
        int full, block, outbound, inbound;
    };
    const std::vector<Case> cases{
        {125, 8, 2, 11, 114}, {10, 8, 2, 11, 0}, {9, 8, 1, 10, 0}, {0, 0, 0, 1, 0}, {-5, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        CConnman::Options opts;
        opts.m_automatic_limit = c.limit;
        m_connman->ApplyOptions(opts);
        EXPECT_EQ(m_connman->GetMaxOutboundFullRelay(), c.full);
        EXPECT_EQ(m_connman->GetMaxOutboundBlockRelay(), c.block);
        EXPECT_EQ(m_connman->GetAutomaticOutboundLimit(), c.outbound);
        EXPECT_EQ(m_connman->GetMaxInbound(), c.inbound);
    }
}

TEST_F(NodeListTest, LocalServicesAndNetworkSwitch)
{
    CConnman::Options opts;
    opts.m_local_services = ServiceFlags(NODE_NETWORK | NODE_WITNESS);
    CNodeUIInterface ui;
    std::vector<bool> changes;
    const kyxsignals::scoped_connection conn{ui.ConnectNotifyNetworkActiveChanged([&](bool active) { changes.push_back(active); })};
    opts.m_ui = &ui;
    m_connman->ApplyOptions(opts);
    m_connman->AddLocalServices(NODE_P2P_V2);
    m_connman->RemoveLocalServices(NODE_NETWORK);
    EXPECT_EQ(m_connman->GetLocalServices(), ServiceFlags(NODE_WITNESS | NODE_P2P_V2));

    // Each call is logged, but the signal fires on a real change: four calls give four lines and
    // two signals, as the network starts active.
    LogCapture capture;
    m_connman->SetNetworkActive(true);
    m_connman->SetNetworkActive(false);
    m_connman->SetNetworkActive(false);
    m_connman->SetNetworkActive(true);
    EXPECT_EQ(capture.Count("SetNetworkActive: true"), 2u);
    EXPECT_EQ(capture.Count("SetNetworkActive: false"), 2u);
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));
    EXPECT_FALSE(m_connman->GetNetworkActive() == false);
}

TEST_F(NodeListTest, RandomizerIsKeyedAndWritesTheId)
{
    // Uses the seeds 1 and 2 given to the manager in the fixture. Writing the id first gives each
    // purpose its own hash stream from the same seeds.
    SipHasher expected{1, 2};
    expected.WriteUint64(HASHER_ID_NET_GROUP);
    EXPECT_EQ(m_connman->GetDeterministicRandomizer(HASHER_ID_NET_GROUP).Finalize(), expected.Finalize());
    EXPECT_NE(m_connman->GetDeterministicRandomizer(HASHER_ID_LOCAL_NONCE).Finalize(), expected.Finalize());
    EXPECT_NE(HASHER_ID_LOCAL_NONCE, HASHER_ID_NETWORK_KEY);
    EXPECT_EQ(m_connman->GetNewNodeId(), 0);
    EXPECT_EQ(m_connman->GetNewNodeId(), 1);
}

// Readers on eight threads while the test adds and deletes nodes; meant for the thread sanitizer.
TEST_F(NodeListTest, ConcurrentReadersWhileNodesComeAndGo)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t{0}; t < 8; ++t) {
        readers.emplace_back([&, t] {
            std::vector<CNodeStats> stats;
            while (!stop) {
                const NodeId id{t % 4};
                m_connman->ForNode(id, [](CNode* pnode) { return pnode->m_version.load() == 0; });
                m_connman->GetNodeStats(stats);
                // Marks nodes while other threads read them. The ids 0 to 7 may not exist yet, in
                // which case nothing happens.
                m_connman->DisconnectNode(NodeId{t});
                m_connman->ForEachNode([](CNode* pnode) { pnode->LogPeer(); });
            }
        });
    }
    std::vector<CNode*> removed;
    // Odd rounds remove their node, 100 in total. Even ones stay in the list until the manager is
    // destroyed, so 100 nodes are finalized at the check below.
    for (int round{0}; round < 200; ++round) {
        CNode* node{Add({CT::INBOUND, "10.0.0." + std::to_string(round % 250), 1, true, false})};
        if (round % 2 == 1) {
            ASSERT_TRUE(m_connman->RemoveNode(node));
            node->CloseSocketDisconnect();
            node->Release();
            // Deletion waits until the readers have been joined, because one of them may still be
            // using a node that has left the list.
            removed.push_back(node);
        }
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    for (CNode* node : removed) {
        // With the readers finished, a count above zero would mean that one of them kept a
        // reference.
        EXPECT_EQ(node->GetRefCount(), 0);
        m_connman->DeleteNode(node);
    }
    EXPECT_EQ(m_events.Finalized().size(), 100u);
}

} // namespace
