/*
 * Drives connections through the connection manager's accept path and checks which peers get in,
 * with what permissions, and who has to make room. In the TCP tests Listen opens a loopback
 * socket, Arrive connects a client and runs its admission on the test's own thread, and NodeFrom
 * looks up the resulting node, so the outcome is settled once Arrive returns. Refusals leave no
 * node and are told apart by their log texts. Changes to m_options reach the manager through
 * ApplyOptions or Start. The I2P test talks to a scripted bridge and runs the real accept thread,
 * so it polls for results instead.
 */
#include <net_node.h>

#include <banman.h>
#include <i2p.h>
#include <net_local.h>
#include <netbase.h>
#include <scheduler.h>
#include <test/util/connman_fixture.h>
#include <test/util/connman_socket_access.h>
#include <test/util/scripted_sam_bridge.h>
#include <util/sock.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Access = ConnmanSocketTestAccess;
using Then = SamAnswer::Then;

class AcceptTest : public ConnmanSocketFixture
{
protected:
    /** Inbound slots: the automatic limit less the eleven automatic outbound ones. */
    void SetMaxInbound(int n)
    {
        // For n = 3 the automatic limit becomes 14, and 14 - 11 leaves 3 inbound slots. The whole
        // of m_options is applied, so options a test has already set there go along.
        m_options.m_automatic_limit = 11 + n;
        m_connman->ApplyOptions(m_options);
        // A failed ASSERT returns from this helper only; the calling test runs on with the failure
        // recorded.
        ASSERT_EQ(m_connman->GetMaxInbound(), n);
    }
    /** A listening socket on 127.0.0.1 with these permissions; returns its address. */
    CService Listen(NetPermissionFlags permissions = NetPermissionFlags::None)
    {
        bilingual_str error;
        // Port 0 lets the system pick a free port, so no fixed one can be in use already. EXPECT
        // stands here because ASSERT needs a function returning void.
        EXPECT_TRUE(Access::BindListenPort(*m_connman, LookupNumeric("127.0.0.1", 0), error, permissions)) << error.original;
        // The listener just bound is taken from the end of the list, and its port is known only by
        // asking the socket.
        return GetBindAddress(*Access::ListenSockets(*m_connman).back().sock);
    }
    /** Connects a client from the loopback address from to the listener, then runs its admission. */
    CService Arrive(const std::string& from, const CService& to)
    {
        std::unique_ptr<Sock> client{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        EXPECT_EQ(client->Bind(reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
        sockaddr_storage storage{};
        socklen_t len{sizeof(storage)};
        to.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len);
        client->Connect(reinterpret_cast<sockaddr*>(&storage), len);
        // Read before client is moved away. It includes the chosen port and so identifies this one
        // connection in the log and in NodeFrom.
        const CService client_addr{GetBindAddress(*client)};
        m_clients.push_back(std::move(client));
        for (const ListenSocket& listen : Access::ListenSockets(*m_connman)) {
            if (GetBindAddress(*listen.sock) != to) continue;
            EXPECT_TRUE(listen.sock->Wait(5s, Sock::RECV));
            Access::AcceptConnection(*m_connman, listen);
        }
        return client_addr;
    }
    size_t InboundCount() const { return m_connman->GetNodeCount(ConnectionDirection::In); }
    // Compares only the address and port of m_addr, not its service flags. Null means that no node
    // matches, which is how a refused peer shows. No reference is taken, so the pointer is good
    // only until the node is deleted.
    CNode* NodeFrom(const CService& addr)
    {
        CNode* found{nullptr};
        Access::ForAllNodes(*m_connman, [&](CNode* node) {
            if (static_cast<const CService&>(node->m_addr) == addr) found = node;
        });
        return found;
    }

    // Keeps the client ends open for the whole test; a client destroyed at the end of Arrive would
    // close the connection under the node being checked.
    std::vector<std::unique_ptr<Sock>> m_clients;
};

TEST_F(AcceptTest, AnAcceptedPeerBecomesAnInboundNode)
{
    SetMaxInbound(3);
    const CService listen{Listen()};
    // The v1 pass has to come first, because the service bit added for the second pass is not
    // taken back. Both peers stay connected and fit into the three slots.
    for (const bool v2 : {false, true}) {
        SCOPED_TRACE(v2);
        if (v2) m_connman->AddLocalServices(NODE_P2P_V2);
        const CService client{Arrive(v2 ? "127.0.0.3" : "127.0.0.2", listen)};
        EXPECT_EQ(m_log.Count("connection from " + client.ToStringAddrPort() + " accepted"), 1U);
        CNode* node{NodeFrom(client)};
        ASSERT_NE(node, nullptr);
        EXPECT_TRUE(node->IsInboundConn());
        EXPECT_EQ(node->m_addr_bind, listen);
        EXPECT_EQ(node->m_addr.nServices, NODE_NONE);
        EXPECT_FALSE(node->m_prefer_evict);
        EXPECT_FALSE(node->m_inbound_onion);
        EXPECT_EQ(node->GetRefCount(), 1);
        EXPECT_EQ(node->m_keyed_net_group, m_connman->KeyedNetGroupOf(client));
        // A v2 responder also serves v1 peers, so the local bit alone decides.
        EXPECT_EQ(dynamic_cast<V2Transport*>(node->m_transport.get()) != nullptr, v2);
        // The expected key covers the client's network class and the listener's address and port,
        // but not the client's own address, so both passes expect the same value.
        EXPECT_EQ(node->m_network_key, SipHasher(1, 2)
                                           .WriteUint64(HASHER_ID_NETWORK_KEY)
                                           .WriteUint64(client.GetNetClass())
                                           .Write(listen.GetAddrBytes())
                                           .WriteUint64(listen.GetPort())
                                           .Finalize());
    }
}

// The order of the cases matters, since each admitted peer takes a slot: the inbound count is 0
// after the first two refusals, then 1, 2 and 3.
TEST_F(AcceptTest, RefusalsAndTheirTexts)
{
    SetMaxInbound(3);
    BanMan banman{m_dir.path() / "banlist", nullptr, 3600};
    banman.Ban(LookupNumeric("127.0.0.5"));
    banman.Discourage(LookupNumeric("127.0.0.6"));
    m_options.m_banman = &banman;
    // SetMaxInbound applied the options before the ban manager was in them, so they are applied
    // once more.
    m_connman->ApplyOptions(m_options);
    const CService listen{Listen()};
    const CService noban_listen{Listen(NetPermissionFlags::NoBan)};

    // The system still completes the client's connect, so the refusal comes from the manager and
    // not from the socket.
    m_connman->SetNetworkActive(false);
    const CService off{Arrive("127.0.0.2", listen)};
    EXPECT_EQ(m_log.Count("connection from " + off.ToStringAddrPort() + " dropped: not accepting new connections"), 1U);
    m_connman->SetNetworkActive(true);

    const CService banned{Arrive("127.0.0.5", listen)};
    EXPECT_EQ(m_log.Count("connection from " + banned.ToStringAddrPort() + " dropped (banned)"), 1U);
    EXPECT_EQ(InboundCount(), 0U);

    // noban on the listening socket lets the same address in.
    const CService whitebound{Arrive("127.0.0.5", noban_listen)};
    ASSERT_NE(NodeFrom(whitebound), nullptr);
    EXPECT_TRUE(NodeFrom(whitebound)->HasPermission(NetPermissionFlags::NoBan));

    // One inbound now; a discouraged peer still finds two free slots, then only one.
    const CService discouraged{Arrive("127.0.0.6", listen)};
    ASSERT_NE(NodeFrom(discouraged), nullptr);
    EXPECT_TRUE(NodeFrom(discouraged)->m_prefer_evict);
    const CService turned_away{Arrive("127.0.0.6", listen)};
    EXPECT_EQ(m_log.Count("connection from " + turned_away.ToStringAddrPort() + " dropped (discouraged)"), 1U);
    EXPECT_EQ(InboundCount(), 2U);

    // Full, and three candidates are too few to evict one.
    Arrive("127.0.0.7", listen);
    ASSERT_EQ(InboundCount(), 3U);
    Arrive("127.0.0.8", listen);
    EXPECT_EQ(m_log.Count("failed to find an eviction candidate - connection dropped (full)"), 1U);
    EXPECT_EQ(InboundCount(), 3U);
    // banman is a local and the manager holds a pointer to it. The fixture's members outlive the
    // test body, so the manager is destroyed here first.
    m_connman.reset();
}

TEST_F(AcceptTest, AnOnionBindIgnoresAddressWhitelistsButExpandsImplicit)
{
    SetMaxInbound(3);
    const CService onion_listen{Listen(NetPermissionFlags::Implicit)};
    const CService plain_listen{Listen(NetPermissionFlags::Implicit)};
    // Can be filled only after Listen, which is what reveals the port the onion listener got.
    m_options.m_onion_binds = {onion_listen};
    m_options.m_inbound_whitelist = {WhitelistPermissions{NetPermissionFlags::BloomFilter, LookupSubNet("127.0.0.0/8")}};
    m_options.m_whitelist_relay = true;
    m_connman->ApplyOptions(m_options);

    const CNode* onion{NodeFrom(Arrive("127.0.0.2", onion_listen))};
    const CNode* plain{NodeFrom(Arrive("127.0.0.2", plain_listen))};
    ASSERT_NE(onion, nullptr);
    ASSERT_NE(plain, nullptr);
    using F = NetPermissionFlags;
    // The flags are compared for equality, so a BloomFilter bit taken from the whitelist would
    // fail the onion case, and a missing one the plain case.
    const F implicit{F::Relay | F::Mempool | F::NoBan};
    EXPECT_TRUE(onion->m_inbound_onion);
    EXPECT_EQ(onion->ConnectedThroughNetwork(), NET_ONION);
    EXPECT_EQ(onion->m_permission_flags, implicit);
    EXPECT_FALSE(plain->m_inbound_onion);
    EXPECT_EQ(plain->m_permission_flags, implicit | F::BloomFilter);
    // NET_ONION goes into the hash in place of the client's own class, although the client
    // connects from a loopback address.
    EXPECT_EQ(onion->m_network_key, SipHasher(1, 2)
                                        .WriteUint64(HASHER_ID_NETWORK_KEY)
                                        .WriteUint64(NET_ONION)
                                        .Write(onion_listen.GetAddrBytes())
                                        .WriteUint64(onion_listen.GetPort())
                                        .Finalize());
}

TEST_F(AcceptTest, AFullManagerEvictsOneInboundAndAdmitsTheNewcomerAtOnce)
{
    // Twenty are protected before the ratio step: the twenty-first is the first that can go.
    SetMaxInbound(21);
    const CService listen{Listen()};
    std::vector<std::unique_ptr<Sock>> peers(21);
    // These nodes are added without going through admission and fill the limit of 21 exactly, so
    // the next arrival has to displace one.
    for (int i{0}; i < 21; ++i) AddTcpNode(ConnectionType::INBOUND, "10.0.0." + std::to_string(i + 1), false, peers[i]);
    std::unique_ptr<Sock> outbound_peer;
    // An outbound node stands by to show that eviction passes it over; it is not part of
    // InboundCount.
    AddTcpNode(ConnectionType::OUTBOUND_FULL_RELAY, "10.0.1.1", false, outbound_peer);

    const CService newcomer{Arrive("127.0.0.2", listen)};
    ASSERT_NE(NodeFrom(newcomer), nullptr) << "admitted in the same step";
    EXPECT_EQ(InboundCount(), 22U) << "one above the limit until the next disconnection pass";
    // Eviction only sets a flag at first: 21 nodes plus the newcomer make 22, and DisconnectNodes
    // brings that back to 21.
    std::vector<CNode*> marked;
    Access::ForAllNodes(*m_connman, [&](CNode* node) {
        if (node->m_disconnect_requested) marked.push_back(node);
    });
    ASSERT_EQ(marked.size(), 1U);
    EXPECT_TRUE(marked.front()->IsInboundConn());
    EXPECT_EQ(m_log.Count("selected inbound connection for eviction, " + marked.front()->DisconnectMsg()), 1U);

    // The marked node no longer counts as a candidate; the pass removes it.
    Access::DisconnectNodes(*m_connman);
    EXPECT_EQ(InboundCount(), 21U);
}

TEST_F(AcceptTest, AChosenNodeThatLeftMeanwhileEvictsNobody)
{
    std::unique_ptr<Sock> staying_peer, leaving_peer;
    CNode* staying{AddTcpNode(ConnectionType::INBOUND, "10.0.0.1", false, staying_peer)};
    CNode* leaving{AddTcpNode(ConnectionType::INBOUND, "10.0.0.2", false, leaving_peer)};
    // The id is saved first because DeleteNode leaves the pointer dangling. Marking goes by id, so
    // a node that has left is simply not found.
    const NodeId gone{leaving->GetId()};
    // What another thread may do between the choice and the marking.
    ASSERT_TRUE(m_connman->RemoveNode(leaving));
    m_connman->DeleteNode(leaving);

    EXPECT_FALSE(Access::MarkNodeForEviction(*m_connman, gone));
    EXPECT_FALSE(staying->m_disconnect_requested) << "nobody else pays for the one that left";
    EXPECT_EQ(m_log.Count("selected inbound connection for eviction"), 0U);
    // The same call with a live id does mark the node, so the refusal above was due to the missing
    // one.
    EXPECT_TRUE(Access::MarkNodeForEviction(*m_connman, staying->GetId()));
    EXPECT_TRUE(staying->m_disconnect_requested);
}

TEST(I2PAcceptWait, GrowsBySecondsUpToFiveMinutes)
{
    // One second is added per step and the result is capped: 299 s gives 300 s, and 300 s stays
    // there.
    const struct {
        std::chrono::seconds now;
        std::chrono::seconds next;
    } cases[]{{1s, 2s}, {2s, 3s}, {299s, 300s}, {300s, 300s}};
    for (const auto& c : cases) EXPECT_EQ(CConnman::NextI2PAcceptWait(c.now), c.next) << c.now.count();
    EXPECT_EQ(CConnman::I2P_ACCEPT_FIRST_WAIT, 1s);
}

// ---- The I2P accept loop ----

std::vector<unsigned char> Key(unsigned char seed)
{
    std::vector<unsigned char> key(391 + 256 + 32, 0x11);
    // The seed changes the first byte only, which is enough to give each key its own destination
    // and address.
    key[0] = seed;
    const unsigned char certificate[]{5, 0, 4, 0, 7, 0, 0};
    // The seven bytes fill offsets 384 to 390, so they end exactly where Destination cuts the key,
    // at 391.
    std::copy(std::begin(certificate), std::end(certificate), key.begin() + 384);
    return key;
}
std::vector<unsigned char> Destination(unsigned char seed)
{
    const std::vector<unsigned char> key{Key(seed)};
    return {key.begin(), key.begin() + 391};
}
std::string Text(const std::vector<unsigned char>& bytes) { return i2p::I2PBase64Swap(Base64Encode(bytes)); }

// Sets the I2P proxy for the rest of the process: a suite of its own.
class I2PAcceptLoopTest : public AcceptTest
{
};

TEST_F(I2PAcceptLoopTest, StartListensAdvertisesAdmitsAndWithdrawsAfterFailures)
{
    ScriptedSamBridge bridge;
    bridge.SetAnswer("HELLO VERSION", {"HELLO REPLY RESULT=OK VERSION=3.1"});
    bridge.SetAnswer("DEST GENERATE", {"DEST REPLY PUB=" + Text(Destination(1)) + " PRIV=" + Text(Key(1))});
    bridge.SetAnswer("SESSION CREATE", {"SESSION STATUS RESULT=OK DESTINATION=" + Text(Key(1))});
    // Each successful accept reports the same peer, seed 3, while our own destination uses seed 1.
    bridge.SetAnswer("STREAM ACCEPT", {"STREAM STATUS RESULT=OK", Text(Destination(3)) + "\n", Then::SILENT});
    CScheduler scheduler;

    // Without the option there is no session and no thread.
    m_options.m_accept_i2p = false;
    // The proxy is set before the first start, so the missing session there is due to the option
    // and not to a missing proxy.
    ASSERT_TRUE(SetProxy(NET_I2P, bridge.proxy()));
    {
        CConnman plain{1, 2, *m_addrman, m_netgroup, GetChainParams(), true, std::make_shared<CThreadInterrupt>()};
        m_options.m_automatic_limit = 0;
        ASSERT_TRUE(plain.Start(scheduler, m_options));
        EXPECT_FALSE(Access::I2PAcceptThreadStarted(plain));
        EXPECT_FALSE(Access::I2PListenSession(plain));
    }

    m_options.m_accept_i2p = true;
    // Replaces the limit of 0 used above. Accepts may succeed several times before the answer is
    // changed, so there is room for more than one node.
    SetMaxInbound(8);
    ASSERT_TRUE(m_connman->Start(scheduler, m_options));
    ASSERT_TRUE(Access::I2PListenSession(*m_connman));
    EXPECT_TRUE(Access::I2PAcceptThreadStarted(*m_connman));

    const CService ours{i2p::I2PDestinationToAddress(Destination(1)), 0};
    const CService peer{i2p::I2PDestinationToAddress(Destination(3)), 0};
    // One deadline serves both polling loops, so together they wait at most about 20 seconds. The
    // checks after each loop tell success from a timeout.
    const auto deadline{std::chrono::steady_clock::now() + 20s};
    while (InboundCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_GE(InboundCount(), 1U);
    EXPECT_TRUE(fs::exists(globalArgs.GetNetDataDir() / "i2p_private_key")) << "a persistent session";
    // Later accepts fail: the loop stops advertising us.
    bridge.SetAnswer("STREAM ACCEPT", {"STREAM STATUS RESULT=I2P_ERROR"});
    while (m_log.Count("RemoveLocal(" + ours.ToStringAddrPort() + ")") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(m_log.Count("RemoveLocal(" + ours.ToStringAddrPort() + ")"), 1U);
    EXPECT_FALSE(IsLocal(ours));

    Access::ForAllNodes(*m_connman, [&](CNode* node) {
        EXPECT_TRUE(node->IsInboundConn());
        EXPECT_EQ(static_cast<const CService&>(node->m_addr), peer);
        EXPECT_EQ(node->m_addr_bind, ours);
        EXPECT_EQ(node->m_permission_flags, NetPermissionFlags::None);
    });
    // Joined before the session goes: a crash or a sanitizer report here would show the opposite.
    m_connman.reset();
    // Counted after the manager is gone, so no accept thread can still add to the log.
    EXPECT_EQ(m_log.Count("AddLocal(" + ours.ToStringAddrPort() + ",4)"), 1U) << "advertised once";
}

} // namespace
