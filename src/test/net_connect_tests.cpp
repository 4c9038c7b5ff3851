/*
 * Exercises how CConnman opens outbound connections: ConnectNode itself, then
 * OpenNetworkConnection and the smaller openers such as AddConnection, ProcessAddrFetch and
 * PerformReconnections. Most attempts run over real loopback sockets, with a Listener to take
 * them, a RefusingPort to turn them down, or a microsocks proxy or scripted I2P bridge in between.
 * ConnectTest ties the manager to an InitRecorder, and results are read from the returned nodes,
 * the log, the address manager and the free slots. The resolver, the proxy table and the local
 * addresses are shared by the whole process, so tests restore them or sit in suites of their own.
 */
#include <net_node.h>

#include <addrman.h>
#include <addrman_impl.h>
#include <banman.h>
#include <i2p.h>
#include <net_local.h>
#include <netbase.h>
#include <test/util/connman_fixture.h>
#include <test/util/connman_socket_access.h>
#include <test/util/microsocks.h>
#include <test/util/refusing_port.h>
#include <test/util/scripted_sam_bridge.h>
#include <util/sock.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Access = ConnmanSocketTestAccess;
using Then = SamAnswer::Then;

constexpr const char* ONION{"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"};

/** A listening socket on a loopback address; connections wait in its backlog until taken. */
class Listener
{
public:
    // Port 0 lets the system pick a free port, which is then read back from the socket into
    // m_service. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
    // constructor.
    explicit Listener(const std::string& ip = "127.0.0.1")
    {
        const CService bind{LookupNumeric(ip, 0)};
        m_sock = CreateSockOS(bind.IsIPv6() ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_storage storage{};
        socklen_t len{sizeof(storage)};
        bind.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len);
        EXPECT_EQ(m_sock->Bind(reinterpret_cast<sockaddr*>(&storage), len), 0);
        EXPECT_EQ(m_sock->Listen(16), 0);
        m_service = GetBindAddress(*m_sock);
    }
    uint16_t port() const { return m_service.GetPort(); }
    const CService& service() const { return m_service; }
    /** The next waiting connection and its peer address, or null after the wait. */
    std::unique_ptr<Sock> Take(CService& from, std::chrono::milliseconds wait = 5s) const
    {
        // A timeout is not an error of Wait: it shows only in occurred staying 0, so both are
        // checked before Accept.
        Sock::Event occurred{0};
        if (!m_sock->Wait(wait, Sock::RECV, &occurred) || occurred == 0) return nullptr;
        sockaddr_storage storage{};
        socklen_t len{sizeof(storage)};
        std::unique_ptr<Sock> sock{m_sock->Accept(reinterpret_cast<sockaddr*>(&storage), &len)};
        // The caller's address is written only for an accepted connection; after a null result it
        // still holds its earlier value.
        if (sock) from.SetSockAddr(reinterpret_cast<sockaddr*>(&storage), len);
        return sock;
    }

private:
    std::unique_ptr<Sock> m_sock;
    CService m_service;
};

/** Answers the names of the table; everything else only as a numeric address. */
class TestResolver
{
public:
    // The current resolver is saved in the initializer list, before the body replaces it, so that
    // the destructor can put it back. Instances must therefore end in the reverse order of their
    // creation, as they do as local variables.
    explicit TestResolver(std::map<std::string, std::vector<CNetAddr>> names) : m_saved{g_resolver}
    {
        // The flag that permits lookups is ignored, and the fallback forbids them, so a name
        // outside the table yields no address instead of a query to a real name server.
        g_resolver = [names = std::move(names)](const std::string& name, bool) {
            const auto it{names.find(name)};
            return it != names.end() ? it->second : ResolveWithGetAddrInfo(name, /*allow_lookup=*/false);
        };
    }
    ~TestResolver() { g_resolver = m_saved; }
    TestResolver(const TestResolver&) = delete;
    TestResolver& operator=(const TestResolver&) = delete;

private:
    ResolverFn m_saved;
};

/** Records, for every node announced to the peer manager, how many nodes the list held then. */
class InitRecorder : public FinalizeRecorder
{
public:
    // Set by the ConnectTest constructor; it must point to the manager before the first node is
    // announced, since InitializeNode dereferences it unchecked.
    CConnman* connman{nullptr};
    std::vector<std::pair<NodeId, size_t>> initialized;
    void InitializeNode(const CNode& node, ServiceFlags) override
    {
        // The count is taken during the call, which is what reveals the order: 0 for a first node
        // means that it was announced before it entered the list.
        initialized.emplace_back(node.GetId(), connman->GetNodeCount(ConnectionDirection::Both));
    }
};

CNetAddr Ip(const std::string& text) { return LookupNumeric(text); }
CAddress Target(const std::string& ip, uint16_t port, int64_t time = 100'000'000)
{
    return CAddress{CService{Ip(ip), port}, NODE_NONE, time};
}

class ConnectTest : public ConnmanSocketFixture
{
protected:
    // The recorder gets its manager before the manager gets the recorder, so no announcement can
    // meet a null pointer.
    ConnectTest()
    {
        m_init.connman = m_connman.get();
        m_options.m_msgproc = &m_init;
        m_connman->ApplyOptions(m_options);
        GetLogger().EnableCategoryFlags(KXLog::PROXY);
    }
    // The manager must go first. It belongs to the base class and would otherwise outlive m_init,
    // a member of this class that it still points to through its options. The log category is
    // global and is switched off again for later tests.
    ~ConnectTest() override
    {
        m_connman.reset();
        GetLogger().DisableCategoryFlags(KXLog::PROXY);
    }

    /** Puts a node from ConnectNode into the list, so that the manager deletes it. */
    CNode* Keep(CNode* node)
    {
        // Null passes through, so a test can wrap ConnectNode directly and assert on the result
        // afterwards.
        if (node) m_connman->AddNode(node);
        return node;
    }
    /** An outbound node on a socket of a fresh loopback pair, at ip:port. */
    CNode* AddNodeAt(const std::string& ip, uint16_t port, ConnectionType type, const std::string& dest = "")
    {
        auto [ours, theirs]{LoopbackTcpPair()};
        // Our half of the pair goes into the node; the other half is kept here so that the
        // connection does not look closed by the peer during the test.
        m_peers.push_back(std::move(theirs));
        auto* node{new CNode(m_connman->GetNewNodeId(), std::shared_ptr<Sock>{std::move(ours)}, Target(ip, port), 0, 0, CService{},
                             dest, type, false, 0)};
        // ConnectNode returns its nodes with one reference, so a node built by hand gets the same
        // before it enters the list.
        node->AddRef();
        m_connman->AddNode(node);
        return node;
    }
    size_t NodeCount() const { return m_connman->GetNodeCount(ConnectionDirection::Both); }
    // Searches only the entries that are not in the tried table, which is enough for addresses
    // that were added but have not had a successful connection. A missing entry fails the test
    // without stopping it and returns a default AddrInfo.
    AddrInfo EntryOf(const CService& service)
    {
        for (const auto& [info, location] : m_addrman->ListEntries(/*from_tried=*/false)) {
            if (static_cast<const CService&>(info) == service) return info;
        }
        ADD_FAILURE() << "no entry for " << service.ToStringAddrPort();
        return {};
    }

    InitRecorder m_init;
    std::vector<std::unique_ptr<Sock>> m_peers;
};

// ---- Refusals ----

TEST_F(ConnectTest, RefusesAnAddressOfOursAndOneAlreadyConnected)
{
    // The address is registered as local by hand. The inner block releases the mutex before
    // ConnectNode has to consult the same table.
    const CService ours{Ip("203.0.114.9"), 18444};
    {
        const std::lock_guard lock{g_local_addresses_mutex};
        g_local_addresses[ours] = LocalAddressInfo{SCORE_MANUAL, 18444};
    }
    EXPECT_EQ(Access::ConnectNode(*m_connman, CAddress{ours, NODE_NONE, 0}, nullptr, false, ConnectionType::OUTBOUND_FULL_RELAY, false), nullptr);
    RemoveLocal(ours);
    EXPECT_EQ(m_log.Count("trying"), 0U) << "refused before the attempt";

    // The existing node is a full-relay one and the new attempt a feeler: the same address and
    // port is refused whatever the two types are.
    AddNodeAt("127.0.0.2", 8333, ConnectionType::OUTBOUND_FULL_RELAY);
    EXPECT_EQ(Access::ConnectNode(*m_connman, Target("127.0.0.2", 8333), nullptr, false, ConnectionType::FEELER, false), nullptr);
    EXPECT_EQ(m_log.Count("Failed to open new connection to 127.0.0.2:8333, already connected"), 1U);
    EXPECT_EQ(NodeCount(), 1U);
}

TEST_F(ConnectTest, OneConnectedOrInvalidResolvedAddressAbortsTheWholeAttempt)
{
    Listener listener;
    const uint16_t port{listener.port()};
    AddNodeAt("127.0.0.2", port, ConnectionType::OUTBOUND_FULL_RELAY);
    const TestResolver resolver{{{"three.test", {Ip("127.0.0.1"), Ip("127.0.0.2"), Ip("127.0.0.3")}},
                                 {"bad.test", {Ip("127.0.0.1"), CNetAddr{}}}}};
    const std::string three{"three.test:" + std::to_string(port)};
    const std::string bad{"bad.test:" + std::to_string(port)};
    for (int round{0}; round < 4; ++round) {
        // The shuffle puts the bad result anywhere; no order may connect to the good ones first.
        EXPECT_EQ(Access::ConnectNode(*m_connman, CAddress{}, three.c_str(), false, ConnectionType::MANUAL, false), nullptr);
        EXPECT_EQ(Access::ConnectNode(*m_connman, CAddress{}, bad.c_str(), false, ConnectionType::MANUAL, false), nullptr);
    }
    EXPECT_EQ(m_log.Count("Not opening a connection to " + three + ", already connected to 127.0.0.2:" + std::to_string(port)), 4U);
    EXPECT_EQ(m_log.Count("Resolver returned invalid address " + CService{CNetAddr{}, port}.ToStringAddrPort() + " for " + bad), 4U);
    CService from;
    // A completed connection waits in the backlog even if the other side has closed it since, so
    // one look at the end covers all the attempts above.
    EXPECT_EQ(listener.Take(from, 200ms), nullptr) << "no connection at all";
    EXPECT_EQ(NodeCount(), 1U);
}

TEST_F(ConnectTest, TryingLineNamesTransportTypeAndAge)
{
    // The port refuses, so each attempt ends right after the line under test has been logged, and
    // no node is left to make the next case count as already connected.
    const RefusingPort refusing;
    const uint16_t closed{refusing.port()};
    // 7200 seconds are the 2.0 hours expected below. The manual case passes the same old address
    // but also a destination text, and must then report 0.0 hours instead.
    const int64_t two_hours_ago{GetTimeSeconds() - 7200};
    const struct {
        bool v2;
        ConnectionType type;
        bool with_dest;
        std::string expected;
    } cases[]{
        {true, ConnectionType::OUTBOUND_FULL_RELAY, false, "trying v2 connection (outbound-full-relay) to 127.0.0.1:%d, lastseen=2.0hrs"},
        {false, ConnectionType::BLOCK_RELAY, false, "trying v1 connection (block-relay-only) to 127.0.0.1:%d, lastseen=2.0hrs"},
        {false, ConnectionType::MANUAL, true, "trying v1 connection (manual) to 127.0.0.1:%d, lastseen=0.0hrs"},
    };
    for (const auto& c : cases) {
        const std::string dest{"127.0.0.1:" + std::to_string(closed)};
        EXPECT_EQ(Access::ConnectNode(*m_connman, Target("127.0.0.1", closed, two_hours_ago), c.with_dest ? dest.c_str() : nullptr, false,
                                      c.type, c.v2),
                  nullptr);
        // The closed port is known only at run time, so it is filled into the expected text here.
        // A count of 1 also ensures that no case logs the line of another.
        EXPECT_EQ(m_log.Count(tinyformat::FormatToString(c.expected.c_str(), closed)), 1U) << c.expected;
    }
}

TEST_F(ConnectTest, GetDefaultPortIsZeroOnlyForI2P)
{
    // The chain's port is also the answer for an empty host and for a name that has not been
    // resolved; nothing is looked up to decide it.
    const uint16_t chain_port{GetChainParams().defaultPort};
    const struct {
        std::string host;
        uint16_t port;
    } cases[]{
        {"ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p", 0},
        {ONION, chain_port},
        {"127.0.0.1", chain_port},
        {"seed.example.test", chain_port},
        {"", chain_port},
    };
    for (const auto& c : cases) EXPECT_EQ(m_connman->GetDefaultPort(c.host), c.port) << c.host;
}

// ---- Node values ----

TEST_F(ConnectTest, DirectNodeCarriesItsDerivedValues)
{
    Listener listener;
    // The range covers both peers below, yet the flags are expected on the manual one only.
    m_options.m_outbound_whitelist = {WhitelistPermissions{NetPermissionFlags::Download | NetPermissionFlags::Addr, LookupSubNet("127.0.0.0/8")}};
    m_connman->ApplyOptions(m_options);

    // Both made before either enters the list, which would refuse the second as already connected.
    CNode* full{Access::ConnectNode(*m_connman, Target("127.0.0.1", listener.port()), nullptr, true, ConnectionType::OUTBOUND_FULL_RELAY, false)};
    CNode* manual{Access::ConnectNode(*m_connman, Target("127.0.0.1", listener.port()), nullptr, true, ConnectionType::MANUAL, true)};
    Keep(full);
    Keep(manual);
    // Checked only after both went through Keep: if one is null and the test returns here, the
    // other is already in the list and will be deleted with it.
    ASSERT_NE(full, nullptr);
    ASSERT_NE(manual, nullptr);

    // The listener hands out connections in the order they were made, so this loop must visit the
    // nodes in the order of the two ConnectNode calls. Swapped, each node would be compared with
    // the other's address.
    for (CNode* node : {full, manual}) {
        SCOPED_TRACE(node->GetId());
        EXPECT_EQ(node->GetRefCount(), 1);
        CService from;
        ASSERT_NE(listener.Take(from), nullptr);
        // The bind address is our end of this very connection.
        EXPECT_EQ(node->m_addr_bind, from);
        // The nonce is a keyed hash of the node id, so it can be recomputed. The seeds 1 and 2
        // have to match those the fixture gives its manager.
        EXPECT_EQ(node->GetLocalNonce(), SipHasher(1, 2).WriteUint64(HASHER_ID_LOCAL_NONCE).WriteUint64(node->GetId()).Finalize());
        EXPECT_EQ(node->m_keyed_net_group, m_connman->KeyedNetGroupOf(Ip("127.0.0.1")));
        EXPECT_EQ(node->m_addr_name, "127.0.0.1:" + std::to_string(listener.port()));
        EXPECT_TRUE(node->m_dest.empty());
    }
    EXPECT_NE(full->m_addr_bind.GetPort(), manual->m_addr_bind.GetPort());
    // The key leaves the port out: both connections leave through one local address.
    EXPECT_EQ(full->m_network_key, manual->m_network_key);
    EXPECT_EQ(full->m_network_key, SipHasher(1, 2)
                                       .WriteUint64(HASHER_ID_NETWORK_KEY)
                                       .WriteUint64(Ip("127.0.0.1").GetNetClass())
                                       .Write(Ip("127.0.0.1").GetAddrBytes())
                                       .WriteUint64(0)
                                       .Finalize());
    // The outbound whitelist matches the full-relay peer's address as well, but an automatic
    // connection gets nothing from it.
    EXPECT_EQ(full->m_permission_flags, NetPermissionFlags::None);
    EXPECT_EQ(manual->m_permission_flags, NetPermissionFlags::Download | NetPermissionFlags::Addr);
    EXPECT_NE(dynamic_cast<V1Transport*>(full->m_transport.get()), nullptr);
    EXPECT_NE(dynamic_cast<V2Transport*>(manual->m_transport.get()), nullptr);
}

// ---- Ways to connect ----

// The proxy table cannot be emptied again: the tests that fill it have suites of their own, so a
// process per suite keeps the table of the other suites empty.
class ConnectNetworkProxyTest : public ConnectTest
{
};

TEST_F(ConnectNetworkProxyTest, ThroughTheProxyOfTheTargetsNetwork)
{
    SKIP_WITHOUT_MICROSOCKS();
    // It connects onwards from 127.0.0.2, so the listener tells its connections from ours.
    Microsocks socks{{"-b", "127.0.0.2"}};
    ASSERT_TRUE(socks.ready());
    Listener listener;
    const CAddress target{Target("127.0.0.1", listener.port())};
    // A loopback peer's network is the unroutable one.
    ASSERT_EQ(target.GetNetwork(), NET_UNROUTABLE);
    // The proxy is looked up by the network of the target. ConnectNode receives no proxy argument
    // here, so this entry is the only way it can learn of one.
    ASSERT_TRUE(SetProxy(NET_UNROUTABLE, socks.proxy()));

    CNode* node{Keep(Access::ConnectNode(*m_connman, target, nullptr, false, ConnectionType::OUTBOUND_FULL_RELAY, false))};
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(m_log.Count("Using proxy: " + socks.proxy().ToString() + " to connect to " + target.ToStringAddrPort()), 1U);
    CService from;
    EXPECT_NE(listener.Take(from), nullptr);
    EXPECT_EQ(from.ToStringAddr(), "127.0.0.2");
    // The node keeps the address of the target, not that of the proxy its socket is connected to.
    EXPECT_EQ(node->m_addr, target);
    EXPECT_EQ(node->m_addr_bind, GetBindAddress(*node->m_sock)) << "our end of the connection to the proxy";
}

class ConnectNameProxyTest : public ConnectTest
{
};

TEST_F(ConnectNameProxyTest, AnUnresolvedNameNeedsTheNameProxy)
{
    SKIP_WITHOUT_MICROSOCKS();
    // Without this check a name proxy set earlier would make the first attempt below succeed, and
    // the test would fail for a reason unrelated to the code.
    if (HaveNameProxy()) GTEST_SKIP() << "an earlier test in this process set the name proxy";
    Listener listener;
    // With an empty table only numeric addresses resolve, so "localhost" gives no result even
    // though the system knows it.
    const TestResolver resolver{{}};
    const std::string dest{"localhost:" + std::to_string(listener.port())};
    // Both calls ask for failures to be counted, but a destination known only as a name has no
    // address to record, so the address manager must keep its size.
    const size_t entries{m_addrman->Count()};

    // There is neither a resolved address nor a name proxy yet, so the attempt ends without
    // reaching the listener.
    EXPECT_EQ(Access::ConnectNode(*m_connman, CAddress{}, dest.c_str(), true, ConnectionType::MANUAL, false), nullptr);
    CService from;
    EXPECT_EQ(listener.Take(from, 100ms), nullptr);

    Microsocks socks;
    ASSERT_TRUE(socks.ready());
    ASSERT_TRUE(SetNameProxy(socks.proxy()));
    // Our resolver does not know "localhost"; the proxy resolves it itself.
    CNode* node{Keep(Access::ConnectNode(*m_connman, CAddress{}, dest.c_str(), true, ConnectionType::MANUAL, false))};
    ASSERT_NE(node, nullptr);
    EXPECT_NE(listener.Take(from), nullptr);
    EXPECT_EQ(node->m_dest, dest);
    // The name was resolved by the proxy and the result did not come back to us: the node can be
    // identified by m_dest only.
    EXPECT_FALSE(node->m_addr.IsValid());
    EXPECT_EQ(m_addrman->Count(), entries);
}

TEST_F(ConnectTest, AnAttemptIsChargedOnlyWhenTheProxyAnswered)
{
    SKIP_WITHOUT_MICROSOCKS();
    // Asks for credentials we do not send: it answers, but never connects onwards.
    Microsocks refusing{{"-u", "user", "-P", "pass"}};
    ASSERT_TRUE(refusing.ready());
    const RefusingPort nobody;
    Proxy dead;
    // Nothing accepts connections on this port, so this proxy fails before it can say anything
    // about a target.
    dead.proxy = LookupNumeric("127.0.0.1", nobody.port());

    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial(ONION));
    const int64_t now{GetTimeSeconds()};
    std::vector<CAddress> targets;
    // One onion address with three ports makes three separate entries, so every case below can
    // read back its own result.
    for (const uint16_t port : {1001, 1002, 1003}) targets.emplace_back(CService{onion, port}, NODE_NETWORK, now - 3600);
    ASSERT_TRUE(m_addrman->Add(targets, Ip("5.6.7.8")));

    // The proxy's answer decides whether the time of the attempt is stored, and count_failure then
    // decides whether the counter rises. So the first case sets both, the second only the time,
    // and the third, whose proxy is dead, neither. The table holds references into targets, which
    // must not grow from here on.
    const struct {
        const CAddress& target;
        const Proxy& proxy;
        bool count_failure;
        bool attempted;
        int counted;
    } cases[]{
        {targets[0], refusing.proxy(), true, true, 1},
        {targets[1], refusing.proxy(), false, true, 0},
        {targets[2], dead, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.ToStringAddrPort());
        EXPECT_EQ(Access::ConnectNode(*m_connman, c.target, nullptr, c.count_failure, ConnectionType::OUTBOUND_FULL_RELAY, false, c.proxy), nullptr);
        // Read again after each attempt, because EntryOf returns a copy that does not follow later
        // changes.
        const AddrInfo info{EntryOf(c.target)};
        EXPECT_EQ(info.timeLastAttempt != 0, c.attempted);
        EXPECT_EQ(info.nAttemptCount, c.counted);
    }
}

// ---- I2P ----

class ConnectI2PTest : public ConnectTest
{
protected:
    // Scripts a bridge on which every step succeeds; tests replace single answers to make one step
    // fail. DEST GENERATE hands out Key(1) and SESSION CREATE Key(2), so an address derived from
    // the result tells which reply was used.
    ConnectI2PTest()
    {
        m_bridge.SetAnswer("HELLO VERSION", {"HELLO REPLY RESULT=OK VERSION=3.1"});
        m_bridge.SetAnswer("DEST GENERATE", {"DEST REPLY PUB=" + Text(Destination(1)) + " PRIV=" + Text(Key(1))});
        m_bridge.SetAnswer("SESSION CREATE", {"SESSION STATUS RESULT=OK DESTINATION=" + Text(Key(2))});
        m_bridge.SetAnswer("NAMING LOOKUP", {"NAMING REPLY RESULT=OK NAME=x VALUE=" + Text(Destination(3))});
        // After the OK the bridge keeps quiet, because on success the same socket turns into the
        // stream to the peer.
        m_bridge.SetAnswer("STREAM CONNECT", {"STREAM STATUS RESULT=OK", "", Then::SILENT});
        EXPECT_TRUE(SetProxy(NET_I2P, m_bridge.proxy()));
    }

    // Builds 391 + 256 + 32 = 679 bytes. The certificate takes the 7 bytes from offset 384 and so
    // ends at 391, where Destination cuts off the public part. The seed in the first byte makes
    // keys, and the addresses derived from them, differ.
    static std::vector<unsigned char> Key(unsigned char seed)
    {
        std::vector<unsigned char> key(391 + 256 + 32, 0x11);
        key[0] = seed;
        const unsigned char certificate[]{5, 0, 4, 0, 7, 0, 0};
        std::copy(std::begin(certificate), std::end(certificate), key.begin() + 384);
        return key;
    }
    static std::vector<unsigned char> Destination(unsigned char seed)
    {
        const std::vector<unsigned char> key{Key(seed)};
        return {key.begin(), key.begin() + 391};
    }
    // I2P's Base64 uses - and ~ where the standard alphabet has + and /, hence the swap after
    // encoding.
    static std::string Text(const std::vector<unsigned char>& bytes) { return i2p::I2PBase64Swap(Base64Encode(bytes)); }
    // The port is 0, the same value GetDefaultPort gives for I2P hosts.
    static CAddress I2PTarget(unsigned char seed)
    {
        return CAddress{CService{i2p::I2PDestinationToAddress(Destination(seed)), 0}, NODE_NONE, 100'000'000};
    }
    /** The session ids of the connects the bridge saw, in order. */
    std::vector<std::string> ConnectIds()
    {
        std::vector<std::string> ids;
        for (const std::string& line : m_bridge.Lines("STREAM CONNECT")) {
            // In "STREAM CONNECT ID=ab12 SILENT=false" the marker is at 15, so from is 18; the
            // next space is at 22 and the id is 4 characters long. If the id ends the line, find
            // returns npos and substr simply stops at the end.
            const size_t from{line.find("ID=") + 3};
            ids.push_back(line.substr(from, line.find(' ', from) - from));
        }
        return ids;
    }
    // The ids of the sessions set up at the bridge, oldest first. Comparing them with ConnectIds
    // shows which session carried which connection.
    std::vector<std::string> CreatedIds()
    {
        std::vector<std::string> ids;
        for (const std::string& line : m_bridge.Lines("SESSION CREATE")) {
            const size_t from{line.find("ID=") + 3};
            ids.push_back(line.substr(from, line.find(' ', from) - from));
        }
        return ids;
    }

    ScriptedSamBridge m_bridge;
};

TEST_F(ConnectI2PTest, TheListeningSessionServesAllButPrivateBroadcasts)
{
    Access::I2PListenSession(*m_connman) =
        std::make_unique<i2p::sam::Session>(m_dir.path() / "i2p_private_key", m_bridge.proxy(), m_interrupt);

    CNode* full{Keep(Access::ConnectNode(*m_connman, I2PTarget(7), nullptr, false, ConnectionType::OUTBOUND_FULL_RELAY, false))};
    ASSERT_NE(full, nullptr);
    CNode* broadcast{Keep(Access::ConnectNode(*m_connman, I2PTarget(8), nullptr, false, ConnectionType::PRIVATE_BROADCAST, false))};
    ASSERT_NE(broadcast, nullptr);

    // The first connect must carry the id of the first session created and the second connect the
    // id of the other one. Sharing a session would give both peers the same I2P address of ours.
    const std::vector<std::string> created{CreatedIds()};
    ASSERT_EQ(created.size(), 2U) << "the listening session, then one transient session";
    EXPECT_EQ(ConnectIds(), (std::vector<std::string>{created[0], created[1]}));
    // Both sessions got the bridge's DESTINATION (Key(2)); the node's bind address is what the connection reports.
    const CService own{i2p::I2PDestinationToAddress(Destination(2)), 0};
    EXPECT_EQ(broadcast->m_addr_bind, own);
    EXPECT_TRUE(broadcast->m_addr_bind.IsI2P());
    EXPECT_EQ(Access::I2PSessionPoolSize(*m_connman), 0U) << "a successful transient session stays with its node";
}

TEST_F(ConnectI2PTest, AFailedTransientSessionIsPooledUpToTen)
{
    // The bridge works and only the peer is out of reach, so the session itself is still good and
    // worth keeping for the next attempt.
    m_bridge.SetAnswer("STREAM CONNECT", {"STREAM STATUS RESULT=CANT_REACH_PEER"});
    EXPECT_EQ(Access::ConnectNode(*m_connman, I2PTarget(7), nullptr, false, ConnectionType::OUTBOUND_FULL_RELAY, false), nullptr);
    EXPECT_EQ(Access::I2PSessionPoolSize(*m_connman), 1U);
    // The pooled session is reused: no second creation.
    EXPECT_EQ(Access::ConnectNode(*m_connman, I2PTarget(7), nullptr, false, ConnectionType::OUTBOUND_FULL_RELAY, false), nullptr);
    EXPECT_EQ(CreatedIds().size(), 1U);
    EXPECT_EQ(Access::I2PSessionPoolSize(*m_connman), 1U);

    // Ten more, as other opening threads would have returned meanwhile: the pool is full on return.
    for (int i{0}; i < 10; ++i) Access::PoolI2PSession(*m_connman, std::make_unique<i2p::sam::Session>(m_bridge.proxy(), m_interrupt));
    ASSERT_EQ(Access::I2PSessionPoolSize(*m_connman), 11U);
    // The attempt takes one of the 11 sessions, which leaves 10. When it fails and wants to return
    // the session, the pool is already at its limit, so the size stays 10.
    EXPECT_EQ(Access::ConnectNode(*m_connman, I2PTarget(7), nullptr, false, ConnectionType::OUTBOUND_FULL_RELAY, false), nullptr);
    EXPECT_EQ(Access::I2PSessionPoolSize(*m_connman), 10U) << "destroyed instead of returned";
    // Still a single creation: the session taken was the one already set up, not one of the ten
    // added by hand, which would have had to be created at the bridge first.
    EXPECT_EQ(CreatedIds().size(), 1U);
}

TEST_F(ConnectI2PTest, AnAttemptIsChargedOnlyWhenTheBridgeAnswered)
{
    const int64_t now{GetTimeSeconds()};
    const std::vector<CAddress> targets{CAddress{I2PTarget(7), NODE_NETWORK, now - 60}, CAddress{I2PTarget(9), NODE_NETWORK, now - 60}};
    ASSERT_TRUE(m_addrman->Add(targets, Ip("5.6.7.8")));

    // A peer that cannot be reached is a verdict about the target, so it is charged as with a
    // proxy that answered.
    m_bridge.SetAnswer("STREAM CONNECT", {"STREAM STATUS RESULT=CANT_REACH_PEER"});
    EXPECT_EQ(Access::ConnectNode(*m_connman, targets[0], nullptr, true, ConnectionType::OUTBOUND_FULL_RELAY, false), nullptr);
    EXPECT_EQ(EntryOf(targets[0]).nAttemptCount, 1);

    m_bridge.SetAnswer("STREAM CONNECT", {"STREAM STATUS RESULT=I2P_ERROR"});
    EXPECT_EQ(Access::ConnectNode(*m_connman, targets[1], nullptr, true, ConnectionType::OUTBOUND_FULL_RELAY, false), nullptr);
    EXPECT_EQ(EntryOf(targets[1]).timeLastAttempt, 0) << "the bridge failed, not the peer";
}

// ---- OpenNetworkConnection ----

TEST_F(ConnectTest, OpenNetworkConnectionRefusals)
{
    Listener listener;
    const uint16_t port{listener.port()};
    // The manager keeps a plain pointer to this local object, which sets the order of the cleanup
    // at the end of the test.
    BanMan banman{m_dir.path() / "banlist", nullptr, 3600};
    banman.Ban(Ip("127.0.0.3"));
    banman.Discourage(Ip("127.0.0.4"));
    m_options.m_banman = &banman;
    m_connman->ApplyOptions(m_options);
    // One node serves two cases: its address is refused on a different port, and its destination
    // text is refused when given as a name.
    AddNodeAt("127.0.0.5", 1, ConnectionType::OUTBOUND_FULL_RELAY, "five.test:1");
    const CService ours{Ip("127.0.0.6"), port};
    {
        const std::lock_guard lock{g_local_addresses_mutex};
        g_local_addresses[ours] = LocalAddressInfo{SCORE_MANUAL, port};
    }

    const struct {
        std::string what;
        CAddress addr;
        std::string dest;
    } cases[]{
        {"banned", Target("127.0.0.3", port), ""},
        {"discouraged", Target("127.0.0.4", port), ""},
        {"connected on another port", Target("127.0.0.5", port), ""},
        {"ours", CAddress{ours, NODE_NONE, 0}, ""},
        {"destination connected under that name", CAddress{}, "five.test:1"},
    };
    for (const auto& c : cases) {
        CSemaphore slots{1};
        SemaphoreGrant grant{slots};
        // std::move alone moves nothing. The grant may leave this variable only once the
        // connection is accepted, so that a refused caller can use its slot for another candidate.
        EXPECT_FALSE(m_connman->OpenNetworkConnection(c.addr, false, std::move(grant), c.dest.empty() ? nullptr : c.dest.c_str(),
                                                      ConnectionType::OUTBOUND_FULL_RELAY, false))
            << c.what;
        EXPECT_TRUE(grant) << "a refusal leaves the grant with the caller: " << c.what;
    }
    // The table of local addresses is global, so the entry would otherwise still be there for
    // later tests.
    RemoveLocal(ours);
    // A banned address is still reachable by name: the operator asked for it.
    Listener banned_listener{"127.0.0.3"};
    const std::string by_name{"127.0.0.3:" + std::to_string(banned_listener.port())};
    EXPECT_TRUE(m_connman->OpenNetworkConnection(CAddress{}, false, SemaphoreGrant{}, by_name.c_str(), ConnectionType::MANUAL, false));

    // Two switches that stop every attempt are tried in turn, each undone afterwards. The target
    // has a listener and is not connected, so nothing else would refuse it.
    m_connman->SetNetworkActive(false);
    EXPECT_FALSE(m_connman->OpenNetworkConnection(Target("127.0.0.1", port), false, SemaphoreGrant{}, nullptr, ConnectionType::MANUAL, false));
    m_connman->SetNetworkActive(true);
    m_interrupt->operator()();
    EXPECT_FALSE(m_connman->OpenNetworkConnection(Target("127.0.0.1", port), false, SemaphoreGrant{}, nullptr, ConnectionType::MANUAL, false));
    m_interrupt->Reset();

    // The node added by hand and the one opened by name; every refusal left the list alone.
    EXPECT_EQ(NodeCount(), 2U);
    // Destroys the manager while banman still exists. Left to the fixture, this would happen after
    // the local object is gone.
    m_connman.reset();
}

TEST_F(ConnectTest, OpenNetworkConnectionHandsTheGrantAndCountsTheNetwork)
{
    Listener listener;
    const CAddress peer{Target("127.0.0.1", listener.port())};
    // One slot per case, so a round could still get its grant if an earlier one had not been
    // returned; the check after the loop finds such a loss.
    CSemaphore slots{3};
    const struct {
        ConnectionType type;
        unsigned counted;
    } cases[]{{ConnectionType::OUTBOUND_FULL_RELAY, 1}, {ConnectionType::MANUAL, 1}, {ConnectionType::BLOCK_RELAY, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(ConnectionTypeName(c.type));
        SemaphoreGrant grant{slots};
        ASSERT_TRUE(m_connman->OpenNetworkConnection(peer, false, std::move(grant), nullptr, c.type, false));
        EXPECT_FALSE(grant) << "the grant moved into the node";
        // The manual round expects 1 again after the full-relay round, so removing a node must
        // also have lowered the count. Block-relay connections are left out of it.
        EXPECT_EQ(Access::NetworkCounts(*m_connman)[peer.GetNetwork()], c.counted);
        // Announced once, before it entered the list.
        ASSERT_FALSE(m_init.initialized.empty());
        EXPECT_EQ(m_init.initialized.back().second, 0U);
        EXPECT_EQ(NodeCount(), 1U);
        // This only asks for the disconnect; DisconnectNodes then removes the node. Without both
        // steps the next round would be refused as already connected.
        EXPECT_TRUE(m_connman->DisconnectNode(peer.ToStringAddrPort()));
        Access::DisconnectNodes(*m_connman);
    }
    EXPECT_EQ(m_init.initialized.size(), 3U);
    // Each grant went back when its node was removed.
    EXPECT_TRUE(slots.try_wait() && slots.try_wait() && slots.try_wait());
}

// ---- Small openers ----

TEST_F(ConnectTest, AddConnectionRefusesTypesLimitsAndMissingSlots)
{
    Listener listener;
    const std::string dest{"127.0.0.1:" + std::to_string(listener.port())};
    Access::MakeOutboundSlots(*m_connman, 11);
    for (const ConnectionType type : {ConnectionType::INBOUND, ConnectionType::MANUAL, ConnectionType::PRIVATE_BROADCAST}) {
        EXPECT_FALSE(m_connman->AddConnection(dest, type, false)) << ConnectionTypeName(type);
    }
    // The three types are turned down before any node is created, although 11 slots are free and
    // the destination would accept.
    EXPECT_EQ(m_init.initialized.size(), 0U);

    // These nodes hold no grants, so the refusal below comes from the number of block-relay nodes
    // and not from a lack of slots.
    for (int i{0}; i < m_connman->GetMaxOutboundBlockRelay(); ++i) AddNodeAt("127.0.0.9", 100 + i, ConnectionType::BLOCK_RELAY);
    EXPECT_FALSE(m_connman->AddConnection(dest, ConnectionType::BLOCK_RELAY, false)) << "at its limit";
    EXPECT_TRUE(m_connman->AddConnection(dest, ConnectionType::OUTBOUND_FULL_RELAY, false));
    EXPECT_EQ(m_init.initialized.size(), 1U);

    // True whatever the connection does: this one fails.
    const RefusingPort refusing;
    const std::string closed{"127.0.0.1:" + std::to_string(refusing.port())};
    // The failed attempt also gives its slot back, which the count of free slots further down
    // relies on.
    EXPECT_TRUE(m_connman->AddConnection(closed, ConnectionType::FEELER, false));
    EXPECT_EQ(m_init.initialized.size(), 1U);

    // Only free slots limit feelers and address fetches.
    std::vector<SemaphoreGrant> held;
    while (true) {
        // The second argument makes the constructor try instead of wait, so the loop ends once the
        // slots are used up. The vector keeps the grants alive for the two refusals after it.
        SemaphoreGrant grant{Access::OutboundSlots(*m_connman), true};
        if (!grant) break;
        held.push_back(std::move(grant));
    }
    // Of the 11 slots one is in the full-relay node; the failed feeler and the nodes added by hand
    // hold none, which leaves 10.
    EXPECT_EQ(held.size(), 10U) << "one slot moved into the full-relay node";
    EXPECT_FALSE(m_connman->AddConnection(closed, ConnectionType::FEELER, false));
    EXPECT_FALSE(m_connman->AddConnection(closed, ConnectionType::ADDR_FETCH, false));
}

TEST_F(ConnectTest, ProcessAddrFetchOpensOneAndDropsItWithoutASlot)
{
    Listener listener;
    const std::string dest{"127.0.0.1:" + std::to_string(listener.port())};
    // With a single slot the first successful fetch uses up everything, which forces the later
    // calls into the case without a slot.
    Access::MakeOutboundSlots(*m_connman, 1);
    m_connman->AddAddrFetch(dest);
    const RefusingPort refusing;
    m_connman->AddAddrFetch("127.0.0.1:" + std::to_string(refusing.port()));
    m_connman->AddAddrFetch("dropped.test");

    // Each call handles at most one entry, taken from the front, so two of the three texts are
    // still queued afterwards.
    m_connman->ProcessAddrFetch();
    ASSERT_EQ(NodeCount(), 1U);
    EXPECT_EQ(Access::AddrFetchQueue(*m_connman).size(), 2U);
    // The only slot is in that node: the next text is popped and dropped.
    m_connman->ProcessAddrFetch();
    EXPECT_EQ(Access::AddrFetchQueue(*m_connman), std::deque<std::string>{"dropped.test"});
    EXPECT_EQ(NodeCount(), 1U);
    m_connman->ProcessAddrFetch();
    EXPECT_TRUE(Access::AddrFetchQueue(*m_connman).empty());
    // One call more on the empty queue, which must do nothing.
    m_connman->ProcessAddrFetch();

    CService from;
    ASSERT_NE(listener.Take(from), nullptr);
    EXPECT_EQ(m_log.Count("trying v1 connection (addr-fetch) to " + dest), 1U);
    // The refusing port would have logged its own line had it been tried, so a single line proves
    // that a missing slot stops the attempt before it starts.
    EXPECT_EQ(m_log.Count("trying"), 1U) << "the dropped texts were never tried";
}

TEST_F(ConnectTest, PerformReconnectionsDrainsTheQueueInV1WithoutCountingFailures)
{
    SKIP_WITHOUT_MICROSOCKS();
    Microsocks refusing{{"-u", "user", "-P", "pass"}};
    ASSERT_TRUE(refusing.ready());
    Listener listener;
    // Both slots go into the queued entries, so any slot that is free after the run was released
    // by one of them.
    CSemaphore slots{2};
    const int64_t now{GetTimeSeconds()};
    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial(ONION));
    const CAddress failing{CService{onion, 1004}, NODE_NETWORK, now - 60};
    ASSERT_TRUE(m_addrman->Add({failing}, Ip("5.6.7.8")));

    Access::QueueReconnection(*m_connman, ReconnectionInfo{Target("127.0.0.1", listener.port()), SemaphoreGrant{slots}, "",
                                                           ConnectionType::OUTBOUND_FULL_RELAY, false, std::nullopt});
    // This proxy answers but refuses. That is the case in which an attempt is recorded, and so the
    // only one that can show whether failures are being counted.
    Access::QueueReconnection(*m_connman, ReconnectionInfo{failing, SemaphoreGrant{slots}, "", ConnectionType::OUTBOUND_FULL_RELAY, false, refusing.proxy()});
    EXPECT_FALSE(slots.try_wait());

    // Unlike ProcessAddrFetch, one call works through the whole queue, and the failing entry is
    // not queued again.
    m_connman->PerformReconnections();
    EXPECT_EQ(Access::ReconnectionCount(*m_connman), 0U);
    ASSERT_EQ(NodeCount(), 1U);
    EXPECT_EQ(m_log.Count("trying v1 connection (outbound-full-relay) to 127.0.0.1:" + std::to_string(listener.port())), 1U);
    // A stored time together with a counter of 0 is the mark of an attempt made with failure
    // counting off.
    EXPECT_NE(EntryOf(failing).timeLastAttempt, 0) << "tried";
    EXPECT_EQ(EntryOf(failing).nAttemptCount, 0) << "but not counted";
    EXPECT_TRUE(slots.try_wait()) << "the failed retry released its grant";
    EXPECT_FALSE(slots.try_wait()) << "the other one is in the node";
}

// ---- Whitelists ----

TEST_F(ConnectTest, WhitelistEntriesAreOredAndTheImplicitMarkerExpands)
{
    using F = NetPermissionFlags;
    const std::vector<WhitelistPermissions> entries{{F::BloomFilter, LookupSubNet("10.0.0.0/8")},
                                                    {F::Addr, LookupSubNet("10.1.0.0/16")},
                                                    {F::Implicit, LookupSubNet("10.1.2.0/24")},
                                                    {F::Download, LookupSubNet("192.168.0.0/16")}};
    const struct {
        std::string what;
        std::optional<CNetAddr> addr;
        bool forcerelay;
        bool relay;
        uint32_t expected;
    } cases[]{
        {"two entries", Ip("10.1.9.9"), false, true, 0x2 | 0x80},
        {"implicit, relay on", Ip("10.1.2.3"), false, true, 0x2 | 0x80 | 0x8 | 0x20 | 0x50},
        {"implicit, forcerelay", Ip("10.1.2.3"), true, false, 0x2 | 0x80 | 0xC | 0x20 | 0x50},
        {"implicit, neither", Ip("10.1.2.3"), false, false, 0x2 | 0x80 | 0x20 | 0x50},
        {"no match", Ip("172.16.0.1"), false, true, 0},
        {"no address", std::nullopt, false, true, 0},
    };
    for (const auto& c : cases) {
        m_options.m_whitelist_forcerelay = c.forcerelay;
        m_options.m_whitelist_relay = c.relay;
        m_connman->ApplyOptions(m_options);
        F flags{F::None};
        m_connman->ApplyWhitelistPermissions(flags, c.addr, entries);
        EXPECT_EQ(static_cast<uint32_t>(flags), c.expected) << c.what;
    }
    // A marker already in the flags expands even without an address.
    m_options.m_whitelist_relay = false;
    // The forcerelay option is still false from the last case, so the marker gives just 0x20 |
    // 0x50 = 0x70.
    m_connman->ApplyOptions(m_options);
    F flags{F::Implicit};
    m_connman->ApplyWhitelistPermissions(flags, std::nullopt, entries);
    EXPECT_EQ(static_cast<uint32_t>(flags), 0x20U | 0x50U);
}

// ---- The private-broadcast retry ----

TEST_F(ConnectTest, APrivateBroadcastRetryLeavesThroughTheSameProxy)
{
    SKIP_WITHOUT_MICROSOCKS();
    Microsocks socks{{"-b", "127.0.0.2"}, "127.0.0.2"};
    ASSERT_TRUE(socks.ready());
    Listener listener;
    // A single slot can be followed from the first node into the queued retry; were it released on
    // the way, try_wait would succeed.
    CSemaphore slots{1};
    const CAddress peer{Target("127.0.0.1", listener.port())};

    ASSERT_TRUE(m_connman->OpenNetworkConnection(peer, false, SemaphoreGrant{slots}, nullptr, ConnectionType::PRIVATE_BROADCAST,
                                                 /*use_v2transport=*/true, socks.proxy()));
    CService from;
    std::unique_ptr<Sock> first{listener.Take(from)};
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(from.ToStringAddr(), "127.0.0.2");

    CNode* node{Access::FirstNode(*m_connman)};
    ASSERT_NE(node, nullptr);
    // The v2 handshake begins with our key, so waiting for sent bytes ensures that the peer has
    // something to read before it hangs up.
    ASSERT_TRUE(PassUntil([&] { return node->m_send_bytes_total > 0; }));
    // A v1-only peer reads the key it cannot parse and hangs up.
    ASSERT_EQ(ReadUpTo(*first, node->m_send_bytes_total).size(), node->m_send_bytes_total);
    // Everything sent has been read by now, so the close reaches the node as an orderly end of the
    // stream. With unread data it would arrive as a connection reset.
    first.reset();
    ASSERT_TRUE(PassUntil([&] { return node->m_disconnect_requested.load(); }));
    // Removing the node is what queues the retry and passes the slot on to it; until then the node
    // still holds both.
    Access::DisconnectNodes(*m_connman);
    ASSERT_EQ(Access::ReconnectionCount(*m_connman), 1U);
    EXPECT_FALSE(slots.try_wait()) << "the slot waits in the retry";

    m_connman->PerformReconnections();
    std::unique_ptr<Sock> second{listener.Take(from)};
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(from.ToStringAddr(), "127.0.0.2") << "the retry must not connect directly";
    // One retry means one connection: no second attempt may follow, neither directly nor through
    // the proxy.
    EXPECT_EQ(listener.Take(from, 200ms), nullptr);
    ASSERT_EQ(NodeCount(), 1U);
    CNode* retry{Access::FirstNode(*m_connman)};
    EXPECT_EQ(retry->m_conn_type, ConnectionType::PRIVATE_BROADCAST);
    // The first attempt used v2 and failed before the peer answered, so the retry falls back to
    // v1.
    EXPECT_NE(dynamic_cast<V1Transport*>(retry->m_transport.get()), nullptr);
    // The proxy has to travel with the retry. This suite leaves the proxy table empty, so without
    // the override the connection would go out directly and reveal our own address.
    ASSERT_TRUE(retry->m_proxy_override);
    EXPECT_EQ(retry->m_proxy_override->ToString(), socks.proxy().ToString());
}

// The name ends in DeathTest because gtest runs such suites before all others, while the process
// still has few threads that a fork could disturb.
class ConnectNodeDeathTest : public ConnectTest
{
};

TEST_F(ConnectNodeDeathTest, AnInboundTypeStopsTheProgram)
{
    // The statement runs in a child process, so the abort leaves this manager untouched and the
    // second check can use it. The text is matched against the child's error output, so a crash
    // for another reason does not pass.
    EXPECT_DEATH(Access::ConnectNode(*m_connman, Target("127.0.0.1", 1), nullptr, false, ConnectionType::INBOUND, false),
                 "conn_type != ConnectionType::INBOUND");
    EXPECT_DEATH(m_connman->OpenNetworkConnection(Target("127.0.0.1", 1), false, SemaphoreGrant{}, nullptr, ConnectionType::INBOUND, false),
                 "conn_type != ConnectionType::INBOUND");
}

} // namespace
