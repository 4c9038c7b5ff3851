#include <net_node.h>

#include <netbase.h>
#include <protocol.h>
#include <test/util/connman_fixture.h>
#include <test/util/connman_socket_access.h>
#include <test/util/outbound_connman.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** The networks and proxies of many draws. */
std::set<std::pair<std::optional<Network>, std::string>> Draws(const CConnman& connman)
{
    std::set<std::pair<std::optional<Network>, std::string>> seen;
    for (int i{0}; i < 64; ++i) {
        std::optional<Proxy> proxy{Proxy{}};
        const std::optional<Network> net{connman.ChoosePrivateBroadcastNetwork(proxy)};
        seen.emplace(net, proxy ? proxy->ToString() : "none");
    }
    return seen;
}

using Seen = std::set<std::pair<std::optional<Network>, std::string>>;

class PrivateBroadcast : public OutboundFixture
{
protected:
    /** Runs the thread body on a thread of its own until stopped with InterruptThreads. */
    void StartThread()
    {
        m_thread = std::thread{[this] {
            ConnmanSocketTestAccess::ThreadPrivateBroadcast(*m_connman);
            m_done = true;
        }};
    }
    /** True when the thread ended within ten seconds of the interrupt. */
    bool InterruptAndJoin()
    {
        m_connman->InterruptThreads();
        const auto deadline{std::chrono::steady_clock::now() + 10s};
        while (!m_done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        const bool ended{m_done};
        if (ended) m_thread.join();
        return ended;
    }
    void AddI2PAddresses(int n) { ASSERT_TRUE(m_addrman->Add(PrivacyAddresses(5, n), LookupNumeric("60.0.0.1"))); }
    ~PrivateBroadcast() override
    {
        if (m_thread.joinable()) {
            m_connman->InterruptThreads();
            m_thread.join();
        }
    }

    std::thread m_thread;
    std::atomic<bool> m_done{false};
};

TEST_F(PrivateBroadcast, OnlyTorAndI2PCarryThemAndClearnetOnlyAfterAnOnionHandshake)
{
    Make();
    {
        const ReachableScope only{{NET_I2P}};
        EXPECT_EQ(Draws(*m_connman), (Seen{{NET_I2P, "none"}}));
    }
    {
        const ReachableScope only{{NET_ONION, NET_IPV4}};
        EXPECT_EQ(Draws(*m_connman), (Seen{{NET_ONION, "none"}})) << "no onion handshake yet";
    }
    {
        const ReachableScope only{{NET_IPV4, NET_IPV6}};
        ConnmanSocketTestAccess::OnionHandshakeSeen(*m_connman) = true;
        EXPECT_EQ(Draws(*m_connman), (Seen{{std::nullopt, "none"}})) << "clearnet alone is never a candidate";
    }
}

TEST_F(PrivateBroadcast, PendingCountSaturatesAtZero)
{
    Make();
    m_connman->AddPendingBroadcastConnections(2);
    EXPECT_EQ(m_connman->SubPendingBroadcastConnections(5), 0U);
    EXPECT_EQ(ConnmanSocketTestAccess::BroadcastToOpen(*m_connman), 0U);
    m_connman->AddPendingBroadcastConnections(3);
    EXPECT_EQ(m_connman->SubPendingBroadcastConnections(1), 2U);
}

TEST_F(PrivateBroadcast, WithoutTorOrI2PAWarningEveryFiveSeconds)
{
    const ReachableScope only{{NET_IPV4}};
    Make();
    m_connman->AddPendingBroadcastConnections(1);
    StopAtSleep(1);
    ConnmanSocketTestAccess::ThreadPrivateBroadcast(*m_connman);
    EXPECT_EQ(m_log.Count("Unable to open -privatebroadcast connections: neither Tor nor I2P is reachable"), 2U);
    EXPECT_EQ(m_interrupt->Sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 5s}));
    EXPECT_TRUE(m_connman->Dials().empty());
}

TEST_F(PrivateBroadcast, AnInactiveNetworkIsPolledEveryFiveSeconds)
{
    const ReachableScope only{{NET_I2P}};
    Make();
    AddI2PAddresses(1);
    m_connman->AddPendingBroadcastConnections(1);
    m_connman->SetNetworkActive(false);
    StopAtSleep(2);
    ConnmanSocketTestAccess::ThreadPrivateBroadcast(*m_connman);
    EXPECT_EQ(m_interrupt->Sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 5s, 5s}));
    EXPECT_TRUE(m_connman->Dials().empty());
}

TEST_F(PrivateBroadcast, AfterAHundredBadPicksEachFurtherOnePausesHalfASecond)
{
    const ReachableScope only{{NET_I2P}};
    Make(); // an empty manager only has invalid picks
    m_connman->AddPendingBroadcastConnections(1);
    StopAtSleep(2);
    ConnmanSocketTestAccess::ThreadPrivateBroadcast(*m_connman);
    EXPECT_EQ(m_log.Count("Connections needed but addrman keeps returning bad addresses, will retry"), 3U);
    EXPECT_EQ(m_interrupt->Sleeps(), (std::vector<std::chrono::nanoseconds>{500ms, 500ms, 500ms}));
    EXPECT_TRUE(m_connman->Dials().empty());
}

TEST_F(PrivateBroadcast, ThreeWantedThreeOpenedThenTheThreadWaits)
{
    const ReachableScope only{{NET_I2P}};
    Make();
    AddI2PAddresses(5);
    m_connman->m_outcome = [](const DialRecord&) { return true; };
    m_connman->AddPendingBroadcastConnections(3);
    StartThread();
    ASSERT_TRUE(m_connman->WaitForDials(3));
    ASSERT_TRUE(WaitForLog("remaining connections to open: 0"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(m_connman->Dials().size(), 3U) << "nothing more is wanted";
    EXPECT_FALSE(m_done);
    ASSERT_TRUE(InterruptAndJoin()) << "the interrupt wakes the wait for work";

    for (const int remaining : {2, 1, 0}) {
        EXPECT_EQ(m_log.Count(tinyformat::FormatToString("; remaining connections to open: %d", remaining)), 1U) << remaining;
    }
    EXPECT_EQ(m_log.Count("Socket connected to "), 3U);
    for (const DialRecord& dial : m_connman->Dials()) {
        EXPECT_EQ(dial.type, ConnectionType::PRIVATE_BROADCAST);
        EXPECT_TRUE(dial.addr.IsI2P());
        EXPECT_TRUE(dial.count_failure);
        EXPECT_TRUE(dial.had_grant);
        EXPECT_TRUE(dial.dest.empty());
        EXPECT_FALSE(dial.proxy);
        EXPECT_FALSE(dial.use_v2) << "the seeds offer no v2";
    }
}

TEST_F(PrivateBroadcast, AFailedAttemptIsRetriedAfterATenthOfASecond)
{
    const ReachableScope only{{NET_I2P}};
    Make();
    AddI2PAddresses(5);
    int attempts{0};
    m_connman->m_outcome = [&](const DialRecord&) { return ++attempts > 1; };
    m_connman->AddPendingBroadcastConnections(1);
    StartThread();
    ASSERT_TRUE(m_connman->WaitForDials(2));
    // The interrupt adds a wanted connection, so the last count is read first.
    ASSERT_TRUE(WaitForLog("remaining connections to open: 0"));
    ASSERT_TRUE(InterruptAndJoin());
    const std::string first{m_connman->Dials()[0].addr.ToStringAddrPort()};
    EXPECT_EQ(m_log.Count("Failed to connect to " + first + ", will retry to a different address; remaining connections to open: 1"), 1U);
    EXPECT_EQ(m_interrupt->Sleeps(), (std::vector<std::chrono::nanoseconds>{100ms}));
    EXPECT_EQ(m_log.Count("remaining connections to open: 0"), 1U);
}

TEST_F(PrivateBroadcast, SixtyFourLiveConnectionsBlockTheThreadUntilOneEnds)
{
    const ReachableScope only{{NET_I2P}};
    Make();
    AddI2PAddresses(5);
    m_connman->m_outcome = [](const DialRecord&) { return true; };
    CSemaphore& slots{ConnmanSocketTestAccess::BroadcastSlots(*m_connman)};
    std::vector<SemaphoreGrant> held;
    for (int i{0}; i < CConnman::MAX_PRIVATE_BROADCAST_SLOTS; ++i) held.emplace_back(slots);
    m_connman->AddPendingBroadcastConnections(2);
    StartThread();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(m_connman->Dials().empty()) << "every slot is taken";
    held.pop_back();
    ASSERT_TRUE(m_connman->WaitForDials(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_connman->Dials().size(), 1U) << "the new connection holds the freed slot";
    ASSERT_TRUE(InterruptAndJoin()) << "the interrupt wakes the wait for a slot";
    EXPECT_EQ(m_connman->Dials().size(), 1U);
}

// The connection manager's flag follows the verack sent to an outbound onion peer, so the flag
// outlives that connection.
class OnionHandshake : public ConnmanSocketFixture
{
};

TEST_F(OnionHandshake, AVerackToAnOutboundOnionPeerTrustsTorForClearnet)
{
    constexpr const char* ONION{"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"};
    CNode* inbound{AddNodeWithSocket(nullptr, ConnectionType::INBOUND, "127.0.0.1", false, "", /*inbound_onion=*/true)};
    m_connman->PushMessage(inbound, CSerializedNetMsg{{}, NetMsgType::VERACK});
    CNode* outbound{AddNodeWithSocket(nullptr, ConnectionType::OUTBOUND_FULL_RELAY, ONION, false)};
    m_connman->PushMessage(outbound, CSerializedNetMsg{{}, NetMsgType::PING});
    EXPECT_FALSE(ConnmanSocketTestAccess::OnionHandshakeSeen(*m_connman));
    m_connman->PushMessage(outbound, CSerializedNetMsg{{}, NetMsgType::VERACK});
    EXPECT_TRUE(ConnmanSocketTestAccess::OnionHandshakeSeen(*m_connman));
}

// Sets the process-wide Tor proxy, which cannot be unset: a suite of its own.
class PrivateBroadcastTorProxy : public OutboundFixture
{
};

TEST_F(PrivateBroadcastTorProxy, AfterAnOnionHandshakeClearnetPeersAreReachedThroughTor)
{
    Make();
    Proxy tor;
    tor.proxy = LookupNumeric("127.0.0.1:9050");
    ASSERT_TRUE(SetProxy(NET_ONION, tor));
    const ReachableScope only{{NET_ONION, NET_IPV4}};
    EXPECT_EQ(Draws(*m_connman), (Seen{{NET_ONION, "none"}}));
    ConnmanSocketTestAccess::OnionHandshakeSeen(*m_connman) = true;
    EXPECT_EQ(Draws(*m_connman), (Seen{{NET_ONION, "none"}, {NET_IPV4, "127.0.0.1:9050"}}));
}

/**
 * A SOCKS5 responder on 127.0.0.1 that grants every CONNECT to a domain name and then stays on
 * the line as that peer, recording the names asked for.
 */
class OnionSocksResponder
{
public:
    OnionSocksResponder()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        EXPECT_EQ(::listen(m_listen, 16), 0);
        socklen_t len{sizeof(sin)};
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&sin), &len);
        m_port = ntohs(sin.sin_port);
        m_thread = std::thread{[this] { Serve(); }};
    }
    ~OnionSocksResponder()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
        for (const int fd : m_peers) ::close(fd);
    }
    OnionSocksResponder(const OnionSocksResponder&) = delete;
    OnionSocksResponder& operator=(const OnionSocksResponder&) = delete;

    uint16_t Port() const { return m_port; }
    std::vector<std::string> Names() const
    {
        const std::lock_guard lock{m_mutex};
        return m_names;
    }

private:
    static bool ReadExactly(int fd, uint8_t* out, size_t n) { return ::recv(fd, out, n, MSG_WAITALL) == static_cast<ssize_t>(n); }
    static bool WriteAll(int fd, const std::vector<uint8_t>& bytes)
    {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    void Serve()
    {
        while (!m_stop) {
            pollfd pfd{m_listen, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            const int fd{::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC)};
            if (fd < 0) continue;
            const timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            std::string name;
            if (Handshake(fd, name)) {
                const std::lock_guard lock{m_mutex};
                m_names.push_back(name);
                m_peers.push_back(fd);
            } else {
                ::close(fd);
            }
        }
    }

    static bool Handshake(int fd, std::string& name)
    {
        uint8_t greeting[2];
        if (!ReadExactly(fd, greeting, 2) || greeting[0] != 5) return false;
        std::vector<uint8_t> methods(greeting[1]);
        if (!methods.empty() && !ReadExactly(fd, methods.data(), methods.size())) return false;
        if (!WriteAll(fd, {5, 0})) return false;
        uint8_t head[5];
        if (!ReadExactly(fd, head, 5) || head[1] != 1 || head[3] != 3) return false;
        name.resize(head[4]);
        uint8_t port[2];
        if (!ReadExactly(fd, reinterpret_cast<uint8_t*>(name.data()), name.size()) || !ReadExactly(fd, port, 2)) return false;
        return WriteAll(fd, {5, 0, 0, 1, 127, 0, 0, 1, port[0], port[1]});
    }

    int m_listen{-1};
    uint16_t m_port{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_names;
    std::vector<int> m_peers;
};

TEST_F(PrivateBroadcastTorProxy, ThreeWantedThreeConnectedThroughALoopbackTorStandIn)
{
    OnionSocksResponder responder;
    Proxy tor;
    tor.proxy = CService{LookupNumeric("127.0.0.1"), responder.Port()};
    ASSERT_TRUE(SetProxy(NET_ONION, tor));
    const ReachableScope only{{NET_ONION}};
    Make();
    m_connman->m_pass_through = true;
    ASSERT_TRUE(m_addrman->Add(PrivacyAddresses(4, 40), LookupNumeric("60.0.0.1")));
    m_connman->AddPendingBroadcastConnections(3);
    std::atomic<bool> done{false};
    std::thread runner{[&] {
        ConnmanSocketTestAccess::ThreadPrivateBroadcast(*m_connman);
        done = true;
    }};
    EXPECT_TRUE(WaitForLog("remaining connections to open: 0"));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done) << "it waits for more work";
    m_connman->InterruptThreads();
    runner.join();

    for (const int remaining : {2, 1, 0}) {
        EXPECT_EQ(m_log.Count(tinyformat::FormatToString("; remaining connections to open: %d\n", remaining)), 1U) << remaining;
    }
    EXPECT_EQ(m_log.Count("Socket connected to "), 3U);
    int connected{0};
    {
        const std::lock_guard lock{ConnmanSocketTestAccess::NodesMutex(*m_connman)};
        for (const CNode* node : ConnmanSocketTestAccess::Nodes(*m_connman)) {
            EXPECT_EQ(node->m_conn_type, ConnectionType::PRIVATE_BROADCAST);
            EXPECT_TRUE(node->m_addr.IsTor());
            ++connected;
        }
    }
    EXPECT_EQ(connected, 3);
    const std::vector<std::string> names{responder.Names()};
    EXPECT_GE(names.size(), 3U);
    for (const std::string& name : names) EXPECT_TRUE(name.ends_with(".onion")) << name;
}

} // namespace
