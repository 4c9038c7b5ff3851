/*
 * Checks how listening sockets are bound, reported, advertised and closed, using real sockets on
 * the loopback interface. Held ports provoke bind errors, while a replaced CreateSock sends binds
 * for other addresses to loopback without the manager noticing. Single steps are called through
 * Access, and whole runs go through Start() and the stop sequence. The local address table, the
 * listen and discover flags and the forced port belong to the process, so the fixture resets them
 * around each test.
 */
#include <net_node.h>

#include <clientversion.h>
#include <net_local.h>
#include <node/interface_ui.h>
#include <scheduler.h>
#include <test/util/connman_fixture.h>
#include <test/util/connman_socket_access.h>
#include <test/util/message_box_recorder.h>
#include <util/sock.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using Access = ConnmanSocketTestAccess;

/** Binds every address on loopback instead: how a test binds "our" routable or any-address. */
class LoopbackBindSock final : public Sock
{
public:
    // Takes over the descriptor of the given socket, which is left empty.
    explicit LoopbackBindSock(Sock&& sock) : Sock{std::move(sock)} {}
    int Bind(const sockaddr* addr, socklen_t len) const override
    {
        // Both family and length must fit before the bytes are read as an IPv4 address.
        if (addr->sa_family == AF_INET && len == sizeof(sockaddr_in)) {
            sockaddr_in loopback;
            std::memcpy(&loopback, addr, sizeof(loopback));
            loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return Sock::Bind(reinterpret_cast<const sockaddr*>(&loopback), len);
        }
        if (addr->sa_family == AF_INET6 && len == sizeof(sockaddr_in6)) {
            sockaddr_in6 loopback;
            std::memcpy(&loopback, addr, sizeof(loopback));
            // Likewise [::] becomes [::1] on the same port, so a held IPv6 loopback port makes the
            // any-address bind fail.
            loopback.sin6_addr = in6addr_loopback;
            return Sock::Bind(reinterpret_cast<const sockaddr*>(&loopback), len);
        }
        // Anything else goes through unchanged, and the system decides.
        return Sock::Bind(addr, len);
    }
};

// Swaps CreateSock for the lifetime of the object. Code that calls CreateSockOS directly, such as
// HoldPort, is not affected.
class LoopbackBinds
{
public:
    LoopbackBinds()
    {
        CreateSock = [](int domain, int type, int protocol) -> std::unique_ptr<Sock> {
            std::unique_ptr<Sock> sock{CreateSockOS(domain, type, protocol)};
            // Null is passed on, so a missing address family looks the same as without the
            // wrapper.
            if (!sock) return nullptr;
            return std::make_unique<LoopbackBindSock>(std::move(*sock));
        };
    }
    ~LoopbackBinds() { CreateSock = m_saved; }

private:
    // Saved before the constructor body replaces CreateSock, so that the destructor can restore
    // it.
    const std::function<std::unique_ptr<Sock>(int, int, int)> m_saved{CreateSock};
};

/** A listening socket holding a loopback port of the family; port 0 when the family is missing. */
std::pair<std::unique_ptr<Sock>, uint16_t> HoldPort(int family)
{
    std::unique_ptr<Sock> sock{CreateSockOS(family, SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) return {nullptr, 0};
    // Zeroed, so the port is 0 and the system picks a free one at bind.
    sockaddr_storage storage{};
    socklen_t len;
    if (family == AF_INET6) {
        const int one{1};
        // Keeps the socket to IPv6, so it does not take the port on IPv4 as well.
        sock->SetSockOpt(IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        auto* addr{reinterpret_cast<sockaddr_in6*>(&storage)};
        addr->sin6_family = AF_INET6;
        addr->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    } else {
        auto* addr{reinterpret_cast<sockaddr_in*>(&storage)};
        addr->sin_family = AF_INET;
        addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    }
    // Any failed step gives the same empty result as a missing family. On success the port stays
    // taken only as long as the caller keeps the socket.
    if (sock->Bind(reinterpret_cast<sockaddr*>(&storage), len) != 0 || sock->Listen(1) != 0) return {nullptr, 0};
    // The port is known only after binding, so it is read back from the socket.
    if (sock->GetSockName(reinterpret_cast<sockaddr*>(&storage), &len) != 0) return {nullptr, 0};
    CService bound;
    bound.SetSockAddr(reinterpret_cast<sockaddr*>(&storage), len);
    return {std::move(sock), bound.GetPort()};
}

/** Whether the IPv4 any-address could be bound on the port right now. */
bool IPv4AnyFree(uint16_t port)
{
    std::unique_ptr<Sock> sock{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    // The socket closes on return and frees the port again, so the answer holds for this moment
    // only.
    return sock->Bind(reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

/**
 * Holds an IPv6 loopback port whose IPv4 any-address is free too: a port chosen for IPv6 alone may
 * be in use on IPv4 by another process.
 */
std::pair<std::unique_ptr<Sock>, uint16_t> HoldIPv6PortFreeOnIPv4()
{
    for (int attempt{0}; attempt < 50; ++attempt) {
        auto held{HoldPort(AF_INET6)};
        // Without IPv6 loopback another attempt would not help, so this gives up at once.
        if (!held.first) return held;
        // If IPv4 is taken, held goes out of scope here and its port is released before the next
        // attempt.
        if (IPv4AnyFree(held.second)) return held;
    }
    return {nullptr, 0};
}

class ListenTest : public ConnmanSocketFixture
{
protected:
    ListenTest()
    {
        ResetLocal();
        m_options.m_ui = &g_node_ui_interface;
        // The base fixture has already built the manager, so the changed options have to be
        // applied again.
        m_connman->ApplyOptions(m_options);
    }
    ~ListenTest() override
    {
        ResetLocal();
        // ForceSetOption("-port") stores its value under "port"; left in place, it would change
        // the port in later tests.
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("port"); });
    }
    static void ResetLocal()
    {
        // The lock is needed for the address table, which the manager also uses.
        const std::lock_guard lock{g_local_addresses_mutex};
        g_local_addresses.clear();
        g_listen = true;
        g_discover = true;
    }
};

TEST_F(ListenTest, HeldPortGivesTheAlreadyRunningTextInBothLanguages)
{
    const auto [holder, port]{HoldPort(AF_INET)};
    ASSERT_NE(holder, nullptr);
    const TranslateFn saved{g_translation_hook};
    // Marks translated text: the prefix goes on the format string before the values are filled in,
    // so the result is "T:" followed by the whole message.
    g_translation_hook = [](const char* text) { return std::string{"T:"} + text; };
    bilingual_str error;
    const bool bound{Access::BindListenPort(*m_connman, CService{LookupNumeric("127.0.0.1", port)}, error, NetPermissionFlags::None)};
    // Restored before the first check, so a failing expectation cannot leave the hook set.
    g_translation_hook = saved;
    EXPECT_FALSE(bound);
    const std::string text{tinyformat::FormatToString("Unable to bind to 127.0.0.1:%d on this computer. %s is probably already running.",
                                                      port, PACKAGE_FULL_NAME)};
    EXPECT_EQ(error.original, text);
    EXPECT_EQ(error.translated, "T:" + text);
    EXPECT_EQ(m_log.Count(text), 1U);

    // Any other bind error names the system's reason.
    EXPECT_FALSE(Access::BindListenPort(*m_connman, CService{LookupNumeric("8.8.8.8", port)}, error, NetPermissionFlags::None));
    EXPECT_EQ(error.original,
              "Unable to bind to 8.8.8.8 on this computer (bind returned error " + NetworkErrorString(EADDRNOTAVAIL) + ")");
    // Neither failed attempt may leave a socket behind.
    EXPECT_TRUE(Access::ListenSockets(*m_connman).empty());
}

TEST_F(ListenTest, StartFailsWhenABindAddressCannotBeBound)
{
    const auto [holder, port]{HoldPort(AF_INET)};
    ASSERT_NE(holder, nullptr);
    MessageBoxRecorder boxes;
    CScheduler scheduler;
    m_options.m_binds = {LookupNumeric("127.0.0.1", port)};
    EXPECT_FALSE(m_connman->Start(scheduler, m_options));
    // The specific bind error comes first, then the general one, because no socket at all could be
    // bound.
    ASSERT_EQ(boxes.boxes().size(), 2U);
    EXPECT_NE(boxes.boxes()[0].message.original.find("is probably already running."), std::string::npos);
    EXPECT_EQ(boxes.boxes()[0].style, CNodeUIInterface::STYLE_ERROR);
    EXPECT_EQ(boxes.boxes()[1].message.original, "Failed to listen on any port. Use -listen=0 if you want this.");
    EXPECT_EQ(boxes.boxes()[1].style, CNodeUIInterface::STYLE_ERROR);
    EXPECT_FALSE(Access::SocketThreadStarted(*m_connman));
}

TEST_F(ListenTest, AnyAddressesToleratePlainIPv6FailureOnly)
{
    LoopbackBinds loopback;
    const auto [v6_holder, port]{HoldIPv6PortFreeOnIPv4()};
    if (!v6_holder) GTEST_SKIP() << "no IPv6 loopback on this host";
    globalArgs.ForceSetOption("-port", std::to_string(port));
    MessageBoxRecorder boxes;
    m_options.m_bind_any = true;
    EXPECT_TRUE(Access::BindAll(*m_connman, m_options));
    EXPECT_EQ(Access::ListenSockets(*m_connman).size(), 1U);
    EXPECT_EQ(m_log.Count(tinyformat::FormatToString("Unable to bind to [::]:%d on this computer.", port)), 1U);
    EXPECT_EQ(m_log.Count(tinyformat::FormatToString("Bound to 0.0.0.0:%d", port)), 1U);
    // The any-address of IPv6 may fail quietly; the user hears nothing of it.
    EXPECT_TRUE(boxes.boxes().empty());

    const auto [v4_holder, v4_port]{HoldPort(AF_INET)};
    globalArgs.ForceSetOption("-port", std::to_string(v4_port));
    // A fresh manager, because the first one already holds a listening socket. Now the IPv4 port
    // is taken, and that failure must be reported whatever happens on IPv6.
    CConnman second{1, 2, *m_addrman, m_netgroup, GetChainParams(), true, std::make_shared<CThreadInterrupt>()};
    second.ApplyOptions(m_options);
    EXPECT_FALSE(Access::BindAll(second, m_options));
    // The recorder was still empty after the first part, so this one box comes from the second
    // manager.
    EXPECT_EQ(boxes.boxes().size(), 1U);
}

TEST_F(ListenTest, RoutableBindJoinsTheTableOnlyWhenItMayBeAdvertised)
{
    LoopbackBinds loopback;
    struct Case {
        bool discover;
        int flags;
        NetPermissionFlags permissions;
        bool advertised;
    };
    // Advertising needs discovery on, no BIND_DONT_ADVERTISE and no NoBan permission. The second
    // case shows that the Relay permission does not prevent it.
    const Case cases[]{
        {true, BIND_REPORT_ERROR, NetPermissionFlags::None, true},
        {true, BIND_NONE, NetPermissionFlags::Relay, true},
        {false, BIND_REPORT_ERROR, NetPermissionFlags::None, false},
        {true, BIND_REPORT_ERROR | BIND_DONT_ADVERTISE, NetPermissionFlags::None, false},
        {true, BIND_REPORT_ERROR, NetPermissionFlags::NoBan, false},
    };
    // With port 0 each case gets its own free port, so all the sockets can stay open together.
    const CService routable{LookupNumeric("8.8.8.8", 0)};
    for (const Case& c : cases) {
        ResetLocal();
        // Must follow ResetLocal(), which turns discovery on again.
        g_discover = c.discover;
        EXPECT_TRUE(Access::BindAndAdvertise(*m_connman, routable, c.flags, c.permissions));
        EXPECT_EQ(IsLocal(routable), c.advertised) << c.flags << " " << c.discover;
        if (c.advertised) {
            EXPECT_EQ(CConnman::CopyLocalAddresses().at(routable).score, SCORE_BIND);
        }
    }
    // Every case binds, whether or not its address is advertised.
    EXPECT_EQ(m_log.Count("Bound to 8.8.8.8:0"), std::size(cases));
    EXPECT_EQ(Access::ListenSockets(*m_connman).size(), std::size(cases));
}

TEST_F(ListenTest, StartedManagerServesItsSocketAndStopClosesIt)
{
    CScheduler scheduler;
    m_options.m_binds = {LookupNumeric("127.0.0.1", 0)};
    ASSERT_TRUE(m_connman->Start(scheduler, m_options));
    ASSERT_EQ(Access::ListenSockets(*m_connman).size(), 1U);
    sockaddr_in addr{};
    socklen_t len{sizeof(addr)};
    // The manager was given port 0, so the clients need the real port read from the socket.
    ASSERT_EQ(Access::ListenSockets(*m_connman).front().sock->GetSockName(reinterpret_cast<sockaddr*>(&addr), &len), 0);

    const auto connect{[&] {
        std::unique_ptr<Sock> client{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
        // The connect may still be under way on return; EINPROGRESS is therefore no failure, while
        // an immediate refusal gives null.
        if (client->Connect(reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS) return std::unique_ptr<Sock>{};
        return client;
    }};
    // Until inbound admission exists the "net" thread takes the connection and closes it.
    std::unique_ptr<Sock> client{connect()};
    ASSERT_NE(client, nullptr);
    // Nothing to read means the connection was closed without a single byte being sent.
    EXPECT_TRUE(ReadUpTo(*client, 1).empty());

    // The order matters: threads are told to stop, then awaited, and only then are the sockets
    // closed, so that no thread still uses them.
    m_connman->InterruptThreads();
    m_connman->JoinThreads();
    m_connman->StopNodes();
    EXPECT_TRUE(Access::ListenSockets(*m_connman).empty());
    std::unique_ptr<Sock> refused{connect()};
    // Null means the refusal came at once. Otherwise the socket becomes writable when the attempt
    // ends, and SO_ERROR holds the outcome.
    if (refused) {
        Sock::Event occurred{0};
        refused->Wait(10s, Sock::SEND, &occurred);
        int err{0};
        socklen_t err_len{sizeof(err)};
        refused->GetSockOpt(SOL_SOCKET, SO_ERROR, &err, &err_len);
        EXPECT_EQ(err, ECONNREFUSED);
    }
}

} // namespace
