/*
 * Checks address, subnet and service parsing, the proxy tables, direct TCP connections and the
 * SOCKS5 client, the last two against real sockets on loopback. Lookup tests pass in a recording
 * resolver, so they can check both the result and whether the resolver was asked. Connection tests
 * start a server on a kernel-chosen port, drive the client from the test, then compare the
 * returned socket, what the server recorded and how often a log line appeared. The
 * reachable-network set, proxy tables, timeouts and SOCKS5 interrupt are shared by the whole
 * process: tests put most of them back, but proxy entries stay set once a test has stored them.
 */
#include <netbase.h>

#include <logging.h>
#include <netaddress.h>
#include <test/util/log_capture.h>
#include <test/util/microsocks.h>
#include <test/util/refusing_port.h>
#include <util/reachable_networks.h>
#include <util/sock.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(LookupHost, ReadsNumericAddressesOnly)
{
    const struct {
        std::string text;
        std::string addr; // empty: no result
    } cases[]{
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"[::1]", "::1"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"localhost", ""},
        {std::string{"1.2.3.4\0x", 9}, ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto addr{LookupHost(c.text, false)};
        // No result is turned into "", so one comparison covers both the accepted and the refused
        // rows.
        EXPECT_EQ(addr ? addr->ToStringAddr() : "", c.addr) << c.text;
    }
    // An IPv6 address gains brackets once a port is printed after it, since the port's colon could
    // not be told from the others.
    EXPECT_EQ(LookupNumeric("::1", 8332).ToStringAddrPort(), "[::1]:8332");
    EXPECT_EQ(LookupNumeric("127.5.5.5", 1).ToStringAddrPort(), "127.5.5.5:1");
    EXPECT_FALSE(LookupNumeric("foo", 1).IsValid());
    EXPECT_TRUE(LookupHost("0.0.0.0", false)->IsBindAny());
    EXPECT_TRUE(LookupHost("::", false)->IsBindAny());
    EXPECT_FALSE(LookupHost("127.0.0.1", false)->IsBindAny());
}

TEST(LookupSubNet, PrefixAndNetmaskFormsAgree)
{
    const struct {
        std::string text;
        std::string subnet; // empty: not valid
    } cases[]{
        {"1.2.3.0/24", "1.2.3.0/24"},
        {"1.2.3.0/255.255.255.0", "1.2.3.0/24"},
        {"1.2.3.4/24", "1.2.3.0/24"},
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"127.0.0.1", "127.0.0.1/32"},
        {"::1", "::1/128"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"::/0", "::/0"},
        {"fe80::/10", "fe80::/10"},
        {"1.2.3.4/33", ""},
        {"::1/129", ""},
        {"1.2.3.4/255.0.255.0", ""},
        {"1.2.3.4/ffff::", ""},
        {"1.2.3.4/", ""},
        {"1.2.3.4/-1", ""},
        {"foo", ""},
    };
    for (const auto& c : cases) {
        const CSubNet subnet{LookupSubNet(c.text)};
        EXPECT_EQ(subnet.IsValid() ? subnet.ToString() : "", c.subnet) << c.text;
    }
    const CSubNet net{LookupSubNet("1.2.3.0/24")};
    EXPECT_TRUE(net.Match(*LookupHost("1.2.3.250", false)));
    EXPECT_FALSE(net.Match(*LookupHost("1.2.4.1", false)));
    EXPECT_FALSE(net.Match(*LookupHost("::ffff:1.2.4.1", false)));
    EXPECT_FALSE(LookupSubNet("::/0").Match(CNetAddr{})); // the invalid placeholder matches nothing
    // A zero-length prefix covers addresses of its own family alone: the IPv4 one does not take in
    // an IPv6 address.
    EXPECT_FALSE(LookupSubNet("0.0.0.0/0").Match(*LookupHost("::2", false)));
}

TEST(FlipIPv6ToCJDNSIfReachable, FollowsTheReachableSet)
{
    // Both are valid IPv6 texts that differ in the first byte. An address starting with fc is the
    // one that can become CJDNS; fd stays IPv6 even while CJDNS is reachable.
    const CService fc{LookupNumeric("fc00::1", 9)};
    const CService other{LookupNumeric("fd00::1", 9)};
    EXPECT_EQ(FlipIPv6ToCJDNSIfReachable(fc).m_net, NET_CJDNS);
    EXPECT_EQ(FlipIPv6ToCJDNSIfReachable(other).m_net, NET_IPV6);
    // The set is shared by the process, so the Add() below has to follow. A later subnet test
    // expects "fc00::1" to turn into CJDNS and would break if the network stayed removed.
    g_reachable_networks.Remove(NET_CJDNS);
    EXPECT_EQ(FlipIPv6ToCJDNSIfReachable(fc).m_net, NET_IPV6);
    g_reachable_networks.Add(NET_CJDNS);
    EXPECT_EQ(FlipIPv6ToCJDNSIfReachable(fc).ToStringAddrPort(), "[fc00::1]:9");
}

// ---- Lookups through the replaceable resolver ----

/** A resolver that records its calls and answers from a fixed list. */
struct FakeResolver {
    std::vector<CNetAddr> answer;
    std::vector<std::string> calls;
    // The returned function holds a pointer to this object, so its calls are recorded here and a
    // changed answer takes effect at once. The object must therefore outlive the function and stay
    // where it is. The bool argument is ignored.
    ResolverFn Fn()
    {
        return [this](const std::string& name, bool) {
            calls.push_back(name);
            return answer;
        };
    }
};

// The result is dereferenced without a check, so text must be a literal address that parses
// without a lookup.
CNetAddr Numeric(const std::string& text) { return *LookupHost(text, false); }

TEST(LookupHost, LookupsFlagSpecialNamesAndTheSystemResolver)
{
    EXPECT_EQ(LookupHost("[::1]", false)->ToStringAddr(), "::1");
    EXPECT_FALSE(LookupHost("", true));
    EXPECT_EQ(LookupHost("1.2.3.4", false)->ToStringAddr(), "1.2.3.4");
    EXPECT_FALSE(LookupHost("localhost", false));
    // Answered from the hosts file: no DNS server is asked.
    const std::vector<CNetAddr> local{LookupHost("localhost", 0, true)};
    // A search instead of a full comparison, because the hosts file may also map localhost to ::1,
    // in either order.
    EXPECT_NE(std::find(local.begin(), local.end(), Numeric("127.0.0.1")), local.end());

    FakeResolver fake;
    // With an answer in place, a NUL-bearing name that did reach the resolver would resolve, and
    // the checks below would fail on the result as well as on the call count.
    fake.answer = {Numeric("9.9.9.9")};
    // The length is given so the NUL stays inside the string: 7 + 1 + 4 = 12. The next two lines
    // do the same with 10 and 8, covering the service and the numeric entry points.
    EXPECT_FALSE(LookupHost(std::string{"example\0.com", 12}, true, fake.Fn()));
    EXPECT_TRUE(LookupService(std::string{"1.2.3.4\0:5", 10}, 1, true, 0, fake.Fn()).empty());
    EXPECT_FALSE(LookupNumeric(std::string{"1.2.3.4\0", 8}, 1, fake.Fn()).IsValid());
    EXPECT_TRUE(fake.calls.empty()) << "a NUL must be refused before the resolver";

    const std::string onion{"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"};
    const std::string i2p{"udhdrtrcetjm5sxzskjyr5ztpeszydbh4dpl3pl4utgqqw2v4jna.b32.i2p"};
    // Lookups are off here, yet both names give an address, because it is decoded from the text
    // itself. With ":9" added, the port in the text wins over the fallback port 1.
    for (const std::string& special : {onion, i2p}) {
        const auto addr{LookupHost(special, false, fake.Fn())};
        ASSERT_TRUE(addr) << special;
        EXPECT_EQ(addr->ToStringAddr(), special);
        EXPECT_EQ(LookupService(special + ":9", 1, false, fake.Fn())->GetPort(), 9);
    }
    EXPECT_EQ(LookupHost(onion, false, fake.Fn())->m_net, NET_ONION);
    EXPECT_EQ(LookupHost(i2p, false, fake.Fn())->m_net, NET_I2P);
    EXPECT_TRUE(fake.calls.empty()) << "special names must not reach the resolver";
}

TEST(LookupHost, InternalResultsAreSkippedAndTheLimitCountsTheRest)
{
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternal("seed.example"));
    FakeResolver fake;
    // The internal address stands first, so code that took the first answer without skipping it
    // would fail at once.
    fake.answer = {internal, Numeric("1.2.3.4"), Numeric("5.6.7.8")};
    EXPECT_EQ(LookupHost("seed", true, fake.Fn())->ToStringAddr(), "1.2.3.4");
    const struct {
        unsigned int max;
        std::vector<std::string> want;
    } cases[]{
        {1, {"1.2.3.4"}},
        {2, {"1.2.3.4", "5.6.7.8"}},
        {0, {"1.2.3.4", "5.6.7.8"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const CNetAddr& a : LookupHost("seed", c.max, true, fake.Fn())) got.push_back(a.ToStringAddr());
        EXPECT_EQ(got, c.want) << c.max;
        got.clear();
        // The same limit has to hold when a port is parsed off first; the port is left out of the
        // comparison so both calls can share one expected list.
        for (const CService& s : LookupService("seed:7", 1, true, c.max, fake.Fn())) got.push_back(s.ToStringAddr());
        EXPECT_EQ(got, c.want) << c.max;
    }
}

TEST(LookupService, PortsAndNumericOnlyWithLookupsOff)
{
    // The fallback port is 1, which shows where a row's port came from. An unbracketed "::1" is
    // read whole as an address and not as host ":" plus port 1, and 65536 is one past the largest
    // port.
    const struct {
        std::string text;
        std::string service; // empty: no result
    } cases[]{
        {"1.2.3.4:1618", "1.2.3.4:1618"},
        {"1.2.3.4", "1.2.3.4:1"},
        {"[::1]:5", "[::1]:5"},
        {"[::1]", "[::1]:1"},
        {"::1", "[::1]:1"},
        {"1.2.3.4:x", ""},
        {"1.2.3.4:65536", ""},
        {"localhost:5", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto service{LookupService(c.text, 1, false)};
        EXPECT_EQ(service ? service->ToStringAddrPort() : "", c.service) << c.text;
    }
    EXPECT_FALSE(LookupNumeric("host.example", 1).IsValid());
    // A port in the text takes precedence over the port argument here as well.
    EXPECT_EQ(LookupNumeric("1.2.3.4:9", 1).ToStringAddrPort(), "1.2.3.4:9");
}

TEST(LookupSubNet, SuffixIsPlainDecimalOrANetmask)
{
    EXPECT_EQ(LookupSubNet("1.2.3.0/24"), LookupSubNet("1.2.3.0/255.255.255.0"));
    EXPECT_EQ(LookupSubNet("1.2.3.4"), CSubNet{Numeric("1.2.3.4")});
    // Two of these aim at integer wrap-around: 4294967320 is 2^32 + 24 and 280 is 256 + 24, so a
    // parser that cut the number to 32 or 8 bits would read a valid /24. The others try signs,
    // spaces, letters, a second slash and a length above 32.
    for (const char* bad : {"1.2.3.4/abc", "1.2.3.4/+24", "1.2.3.4/ 24", "1.2.3.4/24 ", "1.2.3.4/33", "1.2.3.4/4294967320", "1.2.3.4/280", "1.2.3.4/1/2"}) {
        EXPECT_FALSE(LookupSubNet(bad).IsValid()) << bad;
    }
    // The given length, 10 characters and the NUL, keeps the NUL in the text; the same text
    // without it is a valid subnet.
    EXPECT_FALSE(LookupSubNet(std::string{"1.2.3.0/24\0", 11}).IsValid());

    const CNetAddr fc_ipv6{Numeric("fc00::1")};
    // The copy keeps the same address bytes and changes the network tag alone, so the comparisons
    // below turn on the tag.
    CNetAddr fc_cjdns{fc_ipv6};
    fc_cjdns.m_net = NET_CJDNS;
    const CSubNet cjdns{LookupSubNet("fc00::1")};
    EXPECT_EQ(cjdns, CSubNet{fc_cjdns});
    EXPECT_TRUE(cjdns.Match(fc_cjdns));
    // The set is consulted while the subnet is parsed, so the cjdns value built above keeps its
    // network, while the same text parsed now stays IPv6. The network is added back before any
    // check is made.
    g_reachable_networks.Remove(NET_CJDNS);
    const CSubNet ipv6{LookupSubNet("fc00::1")};
    g_reachable_networks.Add(NET_CJDNS);
    EXPECT_EQ(ipv6, CSubNet{fc_ipv6});
    EXPECT_NE(cjdns, ipv6);
}

// ---- Network names and ports ----

TEST(GetNetworkName, EveryNetworkAndTheHelpList)
{
    // Position in the array is the numeric value of the network, which the loop below relies on;
    // inserting or reordering a network means moving the names with it.
    const std::array<const char*, NET_MAX> names{"not_publicly_routable", "ipv4", "ipv6", "onion", "i2p", "cjdns", "internal"};
    for (int n{0}; n < NET_MAX; ++n) EXPECT_EQ(GetNetworkName(static_cast<Network>(n)), names[n]) << n;
    const std::vector<std::string> five{"ipv4", "ipv6", "onion", "i2p", "cjdns"};
    // The default equals passing false. "internal" appears in neither list, and the flag adds
    // "not_publicly_routable" at the end.
    EXPECT_EQ(GetNetworkNames(), five);
    EXPECT_EQ(GetNetworkNames(false), five);
    std::vector<std::string> six{five};
    six.push_back("not_publicly_routable");
    EXPECT_EQ(GetNetworkNames(true), six);
    // Each listed name parses back to its network.
    for (const std::string& name : five) EXPECT_EQ(GetNetworkName(ParseNetwork(name)), name);
}

// gtest runs suites whose names end in DeathTest ahead of the others, which puts the fork before
// the tests that start threads.
TEST(GetNetworkNameDeathTest, BeyondTheLastNetworkStopsTheProgram)
{
    // Value 7 is one past the seven named networks, 0 to 6. The call runs in a child process, so
    // its abort leaves the test run alive, and the text is matched against what the child wrote to
    // stderr.
    EXPECT_DEATH(GetNetworkName(static_cast<Network>(7)), "net < NET_MAX");
}

TEST(IsBadPort, ExactlyTheListedPorts)
{
    const std::set<uint16_t> bad{
        1, 7, 9, 11, 13, 15, 17, 19, 20, 21, 22, 23, 25, 37, 42, 43, 53, 69, 77, 79, 87, 95, 101, 102, 103,
        104, 109, 110, 111, 113, 115, 117, 119, 123, 135, 137, 139, 143, 161, 179, 389, 427, 465, 512, 513,
        514, 515, 526, 530, 531, 532, 540, 548, 554, 556, 563, 587, 601, 636, 989, 990, 993, 995, 1719,
        1720, 1723, 2049, 3306, 3389, 3659, 4045, 5060, 5061, 5432, 5900, 6000, 6566, 6665, 6666, 6667,
        6668, 6669, 6697, 10080, 27017};
    // A set drops repeated values, so a port typed twice in place of another would show up here as
    // a smaller size.
    ASSERT_EQ(bad.size(), 85U);
    size_t flagged{0};
    // The counter is wider than a port on purpose: a uint16_t would go from 65535 back to 0 and
    // the loop would not end.
    for (uint32_t port{0}; port <= 0xFFFF; ++port) {
        const bool is_bad{IsBadPort(static_cast<uint16_t>(port))};
        EXPECT_EQ(is_bad, bad.count(static_cast<uint16_t>(port)) == 1) << port;
        flagged += is_bad;
    }
    EXPECT_EQ(flagged, 85U);
    EXPECT_FALSE(IsBadPort(0));
    EXPECT_FALSE(IsBadPort(1618));
}

// ---- The proxy table ----

Proxy AddressProxy(const std::string& text, bool randomize = false)
{
    Proxy p;
    p.proxy = LookupNumeric(text);
    p.m_randomize_credentials = randomize;
    return p;
}

// A record that names a socket path and no address. The tests expect it to print its path, yet to
// be invalid, refused by both tables and unable to connect.
Proxy PathProxy()
{
    Proxy p;
    p.m_unix_socket_path = "/tmp/tor.sock";
    p.m_is_unix_socket = true;
    return p;
}

TEST(ProxyTable, SetGetAndRecognise)
{
    EXPECT_FALSE(IsUnixSocketPath("/tmp/tor.sock"));
    EXPECT_EQ(UNIX_SOCKET_ADDRESS_PREFIX, "unix:");
    EXPECT_FALSE(Proxy{}.IsValid());
    EXPECT_FALSE(PathProxy().IsValid());
    EXPECT_EQ(PathProxy().ToString(), "/tmp/tor.sock");
    EXPECT_EQ(AddressProxy("127.0.0.1:9050").ToString(), "127.0.0.1:9050");
    EXPECT_EQ(AddressProxy("[::1]:9050").ToString(), "[::1]:9050");

    // NET_I2P is left unset by every test here.
    EXPECT_FALSE(GetProxy(NET_I2P));
    // Refusals are tried while the onion entry is still empty, so the checks that follow can tell
    // a refused record from a stored one.
    EXPECT_FALSE(SetProxy(NET_ONION, Proxy{}));
    EXPECT_FALSE(SetProxy(NET_ONION, PathProxy()));
    EXPECT_FALSE(GetProxy(NET_ONION));
    EXPECT_FALSE(IsProxy(Numeric("127.0.0.1")));

    // These entries stay in the table for the rest of the process. The checks above need an empty
    // onion entry, so a test that stores one must not run before this one.
    ASSERT_TRUE(SetProxy(NET_ONION, AddressProxy("127.0.0.1:9050", true)));
    EXPECT_FALSE(SetProxy(NET_ONION, PathProxy())); // a refused record leaves the entry as it was
    const auto onion{GetProxy(NET_ONION)};
    ASSERT_TRUE(onion);
    EXPECT_EQ(onion->ToString(), "127.0.0.1:9050");
    EXPECT_TRUE(onion->m_randomize_credentials);
    // The other network gets a different address and the opposite flag, so an entry stored under
    // the wrong network would be noticed.
    ASSERT_TRUE(SetProxy(NET_IPV4, AddressProxy("127.0.0.2:1080", false)));
    EXPECT_FALSE(GetProxy(NET_IPV4)->m_randomize_credentials);
    EXPECT_TRUE(IsProxy(Numeric("127.0.0.1")));
    EXPECT_TRUE(IsProxy(LookupNumeric("127.0.0.2:9"))); // the port is not compared
    EXPECT_FALSE(IsProxy(Numeric("127.0.0.3")));
    EXPECT_FALSE(IsProxy(Numeric("::1")));
}

TEST(ProxyTable, TheNameProxyFollowsTheSameRules)
{
    // Expects that nothing has set the name proxy earlier in the process; once it is set below it
    // stays set.
    EXPECT_FALSE(HaveNameProxy());
    EXPECT_FALSE(GetNameProxy());
    EXPECT_FALSE(SetNameProxy(Proxy{}));
    EXPECT_FALSE(SetNameProxy(PathProxy()));
    EXPECT_FALSE(HaveNameProxy());
    ASSERT_TRUE(SetNameProxy(AddressProxy("127.0.0.5:9050", true)));
    EXPECT_TRUE(HaveNameProxy());
    EXPECT_EQ(GetNameProxy()->ToString(), "127.0.0.5:9050");
    EXPECT_TRUE(GetNameProxy()->m_randomize_credentials);
    EXPECT_FALSE(SetNameProxy(PathProxy()));
    EXPECT_EQ(GetNameProxy()->ToString(), "127.0.0.5:9050");
    EXPECT_FALSE(IsProxy(Numeric("127.0.0.5"))) << "the name proxy is not a per-network proxy";
}

TEST(ProxyTableDeathTest, NetworkOutOfRangeStopsTheProgram)
{
    // NET_MAX is the first value outside the table. The child process makes the call, so the
    // parent's proxy table is left as it was.
    EXPECT_DEATH(SetProxy(NET_MAX, AddressProxy("127.0.0.1:9050")), "net >= 0 && net < NET_MAX");
}

// ---- Loopback helpers ----

/** A listening IPv4 socket on 127.0.0.1 with a kernel-chosen port. */
class Listener
{
public:
    // The address structure starts zeroed, so bind() sees port 0 and the kernel picks a free port.
    // getsockname() then reads the chosen number back, turned from network to host byte order for
    // m_port. The checks are EXPECT because gtest's ASSERT macros return from the function and
    // cannot be used in a constructor.
    explicit Listener(int backlog = 16)
    {
        // Close-on-exec keeps the port from being held open by a program the tests start, such as
        // the real proxy.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        EXPECT_EQ(::listen(m_fd, backlog), 0);
        socklen_t len{sizeof(sin)};
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sin), &len);
        m_port = ntohs(sin.sin_port);
    }
    ~Listener() { Close(); }
    // Two copies would both close the same descriptor, and the second close could hit one that has
    // been reused since.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    void Close()
    {
        // Setting -1 afterwards makes a second call harmless, which matters because the destructor
        // calls this too.
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    int fd() const { return m_fd; }
    uint16_t port() const { return m_port; }
    CService service() const { return LookupNumeric("127.0.0.1", m_port); }
    /** The next connection, waiting up to two seconds; -1 when none came. */
    int Accept() const
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) return -1;
        // The caller owns the returned descriptor and has to close it.
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd{-1};
    uint16_t m_port{0};
};

/** Echoes every connection back until the peer closes or the server stops. */
class EchoServer
{
public:
    // The thread starts in the constructor body, when all members, including those declared after
    // the listener, are already built. It accepts connections and hands each to a worker; both
    // loops poll for 50 ms at a time so that they notice m_stop soon after it is set.
    EchoServer()
    {
        m_thread = std::thread{[this] {
            std::vector<std::thread> workers;
            while (!m_stop) {
                pollfd p{m_listener.fd(), POLLIN, 0};
                if (::poll(&p, 1, 50) != 1) continue;
                const int fd{::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC)};
                if (fd < 0) continue;
                // fd is copied into the worker, since the variable ends with this pass of the loop
                // while the worker runs on. The worker closes it.
                workers.emplace_back([this, fd] {
                    char buf[512];
                    while (!m_stop) {
                        pollfd q{fd, POLLIN, 0};
                        if (::poll(&q, 1, 50) != 1) continue;
                        const ssize_t n{::recv(fd, buf, sizeof(buf), 0)};
                        // Zero bytes means the peer closed, a negative count an error; both end
                        // the worker, as does a short send. MSG_NOSIGNAL turns a write to a closed
                        // peer into an error instead of a SIGPIPE that would end the test process.
                        if (n <= 0 || ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
                    }
                    ::close(fd);
                });
            }
            // Workers use this object's m_stop, so they have to finish first; destroying a thread
            // that was not joined would also terminate the program.
            for (std::thread& w : workers) w.join();
        }};
    }
    ~EchoServer()
    {
        // Must come before join(): the accept loop ends only when it sees this flag.
        m_stop = true;
        m_thread.join();
    }
    uint16_t port() const { return m_listener.port(); }

private:
    Listener m_listener{64};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/** Sends text and reads the same number of bytes back within the deadline. */
std::string RoundTrip(const Sock& sock, const std::string& text)
{
    // Left untriggered, and it concerns the send alone; the read below heeds the SOCKS5 interrupt
    // instead. Each half has its own five seconds.
    CThreadInterrupt interrupt;
    sock.SendComplete(std::span<const char>{text.data(), text.size()}, std::chrono::seconds{5}, interrupt);
    std::string back(text.size(), '\0');
    // A failed read gives "", which no caller sends, so it cannot pass for an echo.
    if (InterruptibleRecv(reinterpret_cast<uint8_t*>(back.data()), back.size(), std::chrono::seconds{5}, sock) != IntrRecvError::OK) return "";
    return back;
}

// ---- Direct connections ----

TEST(ConnectDirectly, ToAListenerIsConnectedNonBlockingAndWithoutNagle)
{
    Listener listener;
    const auto sock{ConnectDirectly(listener.service(), false)};
    ASSERT_TRUE(sock);
    const int peer{listener.Accept()};
    ASSERT_GE(peer, 0);
    std::string err;
    EXPECT_TRUE(sock->IsConnected(err)) << err;
    int nodelay{0};
    socklen_t len{sizeof(nodelay)};
    ASSERT_EQ(sock->GetSockOpt(IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    char byte;
    EXPECT_EQ(sock->Recv(&byte, 1, 0), -1); // nothing sent yet: a blocking socket would hang here
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    const CService local{GetBindAddress(*sock)};
    EXPECT_EQ(local.ToStringAddr(), "127.0.0.1");
    EXPECT_NE(local.GetPort(), 0);
    // Both ends must agree on the connection: the port the peer sees as remote has to be the one
    // GetBindAddress() reported as local.
    sockaddr_in peer_remote{};
    socklen_t peer_len{sizeof(peer_remote)};
    ASSERT_EQ(::getpeername(peer, reinterpret_cast<sockaddr*>(&peer_remote), &peer_len), 0);
    EXPECT_EQ(local.GetPort(), ntohs(peer_remote.sin_port));
    ::close(peer);
}

TEST(ConnectDirectly, FailuresAreNullWithTheirLogLines)
{
    LogCapture log;
    ASSERT_TRUE(log.started());
    const RefusingPort refusing;
    const CService closed{LookupNumeric("127.0.0.1", refusing.port())};
    const std::string closed_text{closed.ToStringAddrPort()};
    // Leaves out the reason that follows in the log line, so the count does not depend on the
    // system's error text.
    const std::string refused{"connect() to " + closed_text + " failed"};

    // An automatic connection logs only in the net category.
    EXPECT_FALSE(ConnectDirectly(closed, false));
    EXPECT_EQ(log.Count(refused), 0U);
    {
        // The block limits the category to one attempt. The manual attempt after it runs with the
        // category off again, so its line must come from the higher log level.
        LogCategoryOn net{KXLog::NET};
        EXPECT_FALSE(ConnectDirectly(closed, false));
        EXPECT_EQ(log.Count(refused), 1U);
    }
    EXPECT_FALSE(ConnectDirectly(closed, true));
    EXPECT_EQ(log.Count(refused), 2U) << "a manual connection logs at info level";

    // An onion address has no socket family to dial, so the attempt ends while creating the
    // socket, before any connect(). The port comes from the text, not from the 0.
    const CService onion{*LookupService("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion:9050", 0, false)};
    EXPECT_FALSE(ConnectDirectly(onion, true));
    EXPECT_EQ(log.Count("Cannot create a socket for connecting to " + onion.ToStringAddrPort()), 1U);

    // Nothing proxies here, so a dead proxy and a path record both fail at once.
    EXPECT_FALSE(AddressProxy(closed_text).Connect());
    EXPECT_FALSE(PathProxy().Connect());
}

TEST(ConnectDirectly, AFullAcceptQueueTimesOutAfterTheSetTimeout)
{
    LogCapture log;
    LogCategoryOn net{KXLog::NET};
    Listener listener{0};
    // The timeout is a process-wide setting. It is put back before the first check, and nothing in
    // between can leave the test early.
    const int saved{g_connect_timeout_ms};
    g_connect_timeout_ms = 200;
    // Backlog 0 holds at most one connection, so after two the next handshake cannot finish.
    const auto first{ConnectDirectly(listener.service(), false)};
    const auto second{ConnectDirectly(listener.service(), false)};
    const std::string timed_out{"connection attempt to " + listener.service().ToStringAddrPort() + " timed out"};
    // Counted only now: the second attempt may already have timed out and logged the same line,
    // which is also why neither of the first two is checked.
    const size_t before{log.Count(timed_out)};
    const auto start{std::chrono::steady_clock::now()};
    const auto third{ConnectDirectly(listener.service(), false)};
    const auto elapsed{std::chrono::steady_clock::now() - start};
    g_connect_timeout_ms = saved;
    EXPECT_FALSE(third);
    EXPECT_EQ(log.Count(timed_out), before + 1);
    // Slightly less than the 200 ms that were set, leaving room for timer rounding.
    EXPECT_GE(elapsed, std::chrono::milliseconds{150});
    EXPECT_LT(elapsed, std::chrono::milliseconds{DEFAULT_CONNECT_TIMEOUT}) << "the lowered timeout applies";
}

TEST(GetBindAddress, AClosedDescriptorLogsAndGivesAnInvalidService)
{
    LogCapture log;
    // A high number just closed: far from the numbers the process hands out next, so nothing reuses it.
    const int number{::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 900)};
    // fcntl() returns the lowest free number from 900 up, or -1 where the process limit is 900 or
    // lower, and then the test stops here.
    ASSERT_GE(number, 900);
    ::close(number);
    const Sock closed{number};
    EXPECT_FALSE(GetBindAddress(closed).IsValid());
    EXPECT_EQ(log.Count("getsockname failed"), 1U);
}


// ---- SOCKS5 ----

/** Restores the SOCKS5 step deadline and clears the interrupt when a test ends. */
struct Socks5Settings {
    // Read when the object is created, so it has to be declared before the test changes the
    // deadline. The destructor also runs when an ASSERT leaves the test early; an interrupt left
    // set would cut short the reads of later tests.
    std::chrono::milliseconds saved{g_socks5_recv_timeout};
    ~Socks5Settings()
    {
        g_socks5_recv_timeout = saved;
        g_socks5_interrupt.Reset();
    }
};

TEST(InterruptibleRecv, FillsTheBufferOrSaysWhyNot)
{
    Socks5Settings settings;
    // Success requires the whole of want to arrive: 2 bytes of 4 end in Timeout, while asking for
    // 0 succeeds with nothing sent. The interrupt is looked at before the data, so it wins even
    // with all 4 bytes waiting.
    const struct {
        const char* name;
        size_t waiting; // bytes the peer has sent
        bool close_peer;
        bool interrupt;
        size_t want;
        IntrRecvError result;
    } cases[]{
        {"all there", 4, false, false, 4, IntrRecvError::OK},
        {"nothing asked", 0, false, false, 0, IntrRecvError::OK},
        {"interrupt wins over data", 4, false, true, 4, IntrRecvError::Interrupted},
        {"interrupt while waiting", 0, false, true, 4, IntrRecvError::Interrupted},
        {"peer closed", 0, true, false, 4, IntrRecvError::Disconnected},
        {"too few before the deadline", 2, false, false, 4, IntrRecvError::Timeout},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // From here sock owns fds[0], so only the other end is closed by hand.
        const Sock sock{fds[0]};
        ASSERT_TRUE(sock.SetNonBlocking());
        const uint8_t data[4]{1, 2, 3, 4};
        // With waiting at 0 this sends nothing and returns 0, so the same check serves the rows
        // without data.
        ASSERT_EQ(::send(fds[1], data, c.waiting, MSG_NOSIGNAL), static_cast<ssize_t>(c.waiting));
        // Ending the write side gives the reader an end of stream while the descriptor stays open
        // for the close() below.
        if (c.close_peer) ::shutdown(fds[1], SHUT_WR);
        // Raised before the read begins in both interrupt rows, so their outcome does not depend
        // on timing.
        if (c.interrupt) g_socks5_interrupt();
        uint8_t buf[4]{};
        EXPECT_EQ(InterruptibleRecv(buf, c.want, std::chrono::milliseconds{100}, sock), c.result) << c.name;
        if (c.result == IntrRecvError::OK) {
            EXPECT_EQ(std::memcmp(buf, data, c.want), 0) << c.name;
        }
        // Reset for each row, or the rows after an interrupted one would be interrupted too.
        g_socks5_interrupt.Reset();
        ::close(fds[1]);
    }
}

/** What a scripted proxy answers on one connection. */
struct ProxyScript {
    std::vector<uint8_t> method; // answer to the greeting; empty: close instead
    // Sent only when the chosen method is 0x02, after the username and password have been read.
    std::vector<uint8_t> auth_answer;
    std::vector<uint8_t> reply; // answer to the connect request; empty: stay silent
};

/** What a scripted proxy saw on one connection. */
struct ProxySeen {
    std::vector<uint8_t> greeting;
    // Set as soon as the first two bytes of the credentials arrive, so false means that the client
    // sent none.
    bool auth{false};
    std::string username;
    std::string password;
    // True only for a request starting 05 01 00 03, that is version 5, connect, reserved zero,
    // address given as a name. dest and port are filled in either way.
    bool request{false};
    std::string dest;
    uint16_t port{0};
};

/** A SOCKS5 server on 127.0.0.1 that answers each connection from its script, one thread each. */
class ScriptedProxy
{
public:
    // Same threading as EchoServer: one accept loop, one worker for each connection. A worker
    // plays the script through Serve(), closes the connection and only then files its record, so a
    // record in m_seen means that the server is done with that client.
    explicit ScriptedProxy(ProxyScript script) : m_script{std::move(script)}
    {
        m_thread = std::thread{[this] {
            std::vector<std::thread> workers;
            while (!m_stop) {
                pollfd p{m_listener.fd(), POLLIN, 0};
                if (::poll(&p, 1, 50) != 1) continue;
                const int fd{::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC)};
                if (fd < 0) continue;
                workers.emplace_back([this, fd] {
                    // Serve() does not look at m_stop, so this five-second limit on each read is
                    // what lets the worker end, and the destructor return, when a client stays
                    // connected and silent.
                    const timeval tv{5, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                    ProxySeen seen;
                    // Serve() may return at any step; whatever it had noted by then is still
                    // recorded, which is how tests see where a client stopped.
                    Serve(fd, seen);
                    ::close(fd);
                    std::lock_guard lock{m_mutex};
                    m_seen.push_back(std::move(seen));
                    m_cv.notify_all();
                });
            }
            for (std::thread& w : workers) w.join();
        }};
    }
    ~ScriptedProxy()
    {
        m_stop = true;
        m_thread.join();
    }
    Proxy proxy(bool randomize) const { return AddressProxy(m_listener.service().ToStringAddrPort(), randomize); }
    CService service() const { return m_listener.service(); }
    /** Every connection's record once n connections have ended (the client closed them). */
    std::vector<ProxySeen> Seen(size_t n)
    {
        std::unique_lock lock{m_mutex};
        // The predicate is checked before waiting, so records filed earlier count. After ten
        // seconds the copy may hold fewer than n entries, so callers have to check how many they
        // got. Entries are in the order the workers finished, not the order of connecting.
        m_cv.wait_for(lock, std::chrono::seconds{10}, [&] { return m_seen.size() >= n; });
        return m_seen;
    }

private:
    // Appends exactly len bytes to out, looping because recv() may deliver fewer at a time. A
    // length of 0 succeeds without reading. On end of stream, error or timeout it returns false,
    // with out already enlarged and the unread part zero.
    static bool Read(int fd, size_t len, std::vector<uint8_t>& out)
    {
        const size_t start{out.size()};
        out.resize(start + len);
        size_t got{0};
        while (got < len) {
            const ssize_t n{::recv(fd, out.data() + start + got, len - got, 0)};
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }
    static void Write(int fd, const std::vector<uint8_t>& data) { (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }
    static std::string Text(const std::vector<uint8_t>& bytes, size_t from) { return {bytes.begin() + from, bytes.end()}; }

    // Walks through the server side of a SOCKS5 handshake: greeting, optional credentials, connect
    // request, reply. Lengths sent by the client decide how much is read next.
    void Serve(int fd, ProxySeen& seen) const
    {
        std::vector<uint8_t> in;
        // The second byte is the number of methods offered. For 05 02 00 02 the first read takes
        // two bytes, the next in[1] = 2 more, and the greeting recorded is all four.
        if (!Read(fd, 2, in) || !Read(fd, in[1], in)) return;
        seen.greeting = in;
        if (m_script.method.empty()) return;
        Write(fd, m_script.method);
        // A script's method answer must be empty or at least two bytes long, since its second byte
        // is read here. After a method the client rejects, the read of the request below fails
        // once the client closes.
        if (m_script.method[1] == 0x02) {
            std::vector<uint8_t> auth;
            if (!Read(fd, 2, auth)) return;
            seen.auth = true;
            if (!Read(fd, auth[1], auth)) return;
            seen.username = Text(auth, 2);
            std::vector<uint8_t> pass;
            // The password has its own length byte, so the text starts at index 1; the username
            // above follows a version and a length byte and starts at 2.
            if (!Read(fd, 1, pass) || !Read(fd, pass[0], pass)) return;
            seen.password = Text(pass, 1);
            Write(fd, m_script.auth_answer);
        }
        std::vector<uint8_t> head;
        // Five bytes reach as far as the name's length, head[4]. This layout holds for requests
        // that give the destination as a name, the form the tests expect.
        if (!Read(fd, 5, head)) return;
        std::vector<uint8_t> dest;
        std::vector<uint8_t> port;
        if (!Read(fd, head[4], dest) || !Read(fd, 2, port)) return;
        seen.request = head[0] == 0x05 && head[1] == 0x01 && head[2] == 0x00 && head[3] == 0x03;
        seen.dest = Text(dest, 0);
        // The port arrives high byte first: 0x20 and 0x8D give 32 * 256 + 141 = 8333.
        seen.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
        if (m_script.reply.empty()) {
            std::vector<uint8_t> rest;
            // The result is not needed: the read merely keeps the connection open until the client
            // closes it or the receive limit passes.
            Read(fd, 1, rest); // until the client gives up
            return;
        }
        Write(fd, m_script.reply);
    }

    // Constant after construction, so the workers can read it at the same time without the mutex,
    // which guards m_seen.
    const ProxyScript m_script;
    Listener m_listener{64};
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<ProxySeen> m_seen;
    std::thread m_thread;
};

const std::vector<uint8_t> NO_AUTH{0x05, 0x00};
const std::vector<uint8_t> USER_PASS{0x05, 0x02};
const std::vector<uint8_t> AUTH_OK{0x01, 0x00};
const std::vector<uint8_t> GRANTED{0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1F, 0x90};

TEST(Socks5, EachProxyAnswerGivesItsResultAndLine)
{
    Socks5Settings settings;
    LogCapture log;
    ASSERT_TRUE(log.started());
    LogCategoryOn net{KXLog::NET};
    const auto reply_code{[](uint8_t code) { return std::vector<uint8_t>{0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }};
    // The granted rows differ in the bound address because the client has to read past it: 4
    // bytes, 16 bytes, or a length byte and that many, where the empty name has length 0. In the
    // cut-short rows the server closes after its last byte, so the client meets an end of stream
    // and need not wait for a deadline.
    const struct {
        const char* name;
        ProxyScript script;
        bool credentials; // given to Socks5 directly
        bool ok;
        std::string line; // the line the outcome logs
    } cases[]{
        {"granted, IPv4 bound address", {NO_AUTH, {}, GRANTED}, false, true, "SOCKS5 connected localhost"},
        {"granted, IPv6 bound address", {NO_AUTH, {}, {0x05, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}}, false, true, "SOCKS5 connected localhost"},
        {"granted, empty name then the port", {NO_AUTH, {}, {0x05, 0, 0, 0x03, 0, 0x12, 0x34}}, false, true, "SOCKS5 connected localhost"},
        {"method ff", {{0x05, 0xFF}, {}, {}}, false, false, "Proxy requested wrong authentication method ff"},
        {"method 02 unasked", {USER_PASS, {}, {}}, false, false, "Proxy requested wrong authentication method 02"},
        {"version 04", {{0x04, 0x00}, {}, {}}, false, false, "Proxy failed to initialize"},
        {"no greeting answer", {{}, {}, {}}, false, false, "Socks5() connect to localhost:80 failed: InterruptibleRecv() timeout or other failure"},
        {"reply 05", {NO_AUTH, {}, reply_code(0x05)}, false, false, "Socks5() connect to localhost:80 failed: connection refused"},
        {"reply f6", {NO_AUTH, {}, reply_code(0xF6)}, false, false, "Socks5() connect to localhost:80 failed: onion service invalid address"},
        {"reply 09", {NO_AUTH, {}, reply_code(0x09)}, false, false, "Socks5() connect to localhost:80 failed: unknown (0x09)"},
        {"reply f8", {NO_AUTH, {}, reply_code(0xF8)}, false, false, "Socks5() connect to localhost:80 failed: unknown (0xf8)"},
        {"answer version 04", {NO_AUTH, {}, {0x04, 0, 0, 0x01, 0, 0, 0, 0, 0, 0}}, false, false, "Proxy failed to accept request"},
        {"reserved 01", {NO_AUTH, {}, {0x05, 0, 0x01, 0x01, 0, 0, 0, 0, 0, 0}}, false, false, "Error: malformed proxy response"},
        {"address type 05", {NO_AUTH, {}, {0x05, 0, 0, 0x05, 0, 0, 0, 0, 0, 0}}, false, false, "Error: malformed proxy response"},
        {"bound address cut short", {NO_AUTH, {}, {0x05, 0, 0, 0x01, 127, 0}}, false, false, "Error reading from proxy"},
        {"bound port missing", {NO_AUTH, {}, {0x05, 0, 0, 0x03, 2, 'a', 'b'}}, false, false, "Error reading from proxy"},
        {"answer head cut short", {NO_AUTH, {}, {0x05, 0}}, false, false, "Error while reading proxy response"},
        {"credentials refused", {USER_PASS, {0x01, 0x01}, {}}, true, false, "Proxy authentication unsuccessful"},
    };
    for (const auto& c : cases) {
        ScriptedProxy server{c.script};
        const bool with_auth{c.credentials};
        const ProxyCredentials auth{"user", "pass"};
        // Several rows share a line and one capture serves them all, so each row checks for one
        // more than before.
        const size_t before{log.Count(c.line)};
        bool proxy_failed{false};
        std::unique_ptr<Sock> sock;
        if (with_auth) {
            // ConnectThroughProxy() has no parameter for given credentials, so this row connects
            // to the proxy itself and runs the handshake on that socket.
            sock = ConnectDirectly(server.service(), true);
            ASSERT_TRUE(sock);
            EXPECT_EQ(Socks5("localhost", 80, &auth, *sock), c.ok) << c.name;
            // After refusing the credentials, Serve() still tries to read a request; closing the
            // client ends that read at once.
            sock.reset();
        } else {
            sock = ConnectThroughProxy(server.proxy(false), "localhost", 80, proxy_failed);
            EXPECT_EQ(sock != nullptr, c.ok) << c.name;
        }
        // The flag reports a proxy that could not be reached. A handshake that goes wrong after
        // connecting leaves it false.
        EXPECT_FALSE(proxy_failed) << c.name << ": the proxy itself worked";
        EXPECT_EQ(log.Count(c.line), before + 1) << c.name << " should log: " << c.line;
        sock.reset();
        const auto seen{server.Seen(1)};
        ASSERT_EQ(seen.size(), 1U) << c.name;
        // With credentials the client offers two methods, 00 and 02; without them it offers 00
        // alone. That is why an answer of 02 counts as wrong in the row without credentials.
        const std::vector<uint8_t> greeting{with_auth ? std::vector<uint8_t>{0x05, 0x02, 0x00, 0x02} : std::vector<uint8_t>{0x05, 0x01, 0x00}};
        EXPECT_EQ(seen[0].greeting, greeting) << c.name;
        // Rows that fail before the connect request have no destination to compare.
        if (seen[0].request) {
            EXPECT_EQ(seen[0].dest, "localhost") << c.name;
            EXPECT_EQ(seen[0].port, 80) << c.name;
        }
    }
}

TEST(Socks5, ASilentConnectAnswerFailsQuietlyAfterTheStepDeadline)
{
    Socks5Settings settings;
    // Set after settings has saved the old value, which its destructor puts back.
    g_socks5_recv_timeout = std::chrono::milliseconds{300};
    ScriptedProxy server{{NO_AUTH, {}, {}}};
    LogCapture log;
    const auto sock{ConnectDirectly(server.service(), true)};
    ASSERT_TRUE(sock);
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_FALSE(Socks5("127.0.0.1", 80, nullptr, *sock));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{250});
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST(Socks5, LengthLimitsOfNameAndCredentials)
{
    Socks5Settings settings;
    LogCapture log;
    {
        ScriptedProxy server{{NO_AUTH, {}, GRANTED}};
        bool failed{false};
        // The name's length travels in one byte, so 255 is the longest that fits and 256 below
        // must be refused.
        const std::string longest(255, 'a');
        EXPECT_TRUE(ConnectThroughProxy(server.proxy(false), longest, 8333, failed));
        const std::string too_long(256, 'a');
        EXPECT_FALSE(ConnectThroughProxy(server.proxy(false), too_long, 8333, failed));
        EXPECT_FALSE(failed);
        EXPECT_EQ(log.Count("Hostname too long"), 1U);
        const auto seen{server.Seen(2)};
        ASSERT_EQ(seen.size(), 2U);
        size_t sent_name{0};
        size_t silent{0};
        // The two records can arrive in either order, so they are sorted by content: one carries
        // the long name, the other has no greeting at all.
        for (const ProxySeen& s : seen) {
            if (s.request && s.dest == longest) ++sent_name;
            if (s.greeting.empty()) ++silent;
        }
        EXPECT_EQ(sent_name, 1U);
        EXPECT_EQ(silent, 1U) << "nothing may be sent for a name that does not fit";
    }
    {
        ScriptedProxy server{{USER_PASS, AUTH_OK, GRANTED}};
        const auto sock{ConnectDirectly(server.service(), true)};
        ASSERT_TRUE(sock);
        const ProxyCredentials auth{std::string(256, 'u'), "p"};
        EXPECT_FALSE(Socks5("localhost", 80, &auth, *sock));
        EXPECT_EQ(log.Count("Proxy username or password too long"), 1U);
        // The server is still waiting for credentials at this point; closing lets its worker file
        // the record without sitting out the receive limit.
        sock->Close();
        const auto seen{server.Seen(1)};
        ASSERT_EQ(seen.size(), 1U);
        // The greeting has already gone out when the lengths are checked, unlike a name that is
        // too long, which is refused before anything is sent.
        EXPECT_EQ(seen[0].greeting, (std::vector<uint8_t>{0x05, 0x02, 0x00, 0x02}));
        EXPECT_FALSE(seen[0].auth) << "the credentials must not be sent";
    }
}

/** The counter of an isolation credential "<16 hex digits>-<n>", and its prefix; nullopt otherwise. */
std::optional<std::pair<std::string, uint64_t>> Isolation(const std::string& text)
{
    // 18 characters is the minimum: 16 hex digits, the hyphen and one counter digit. Checking the
    // size first also makes the index valid.
    if (text.size() < 18 || text[16] != '-') return std::nullopt;
    const std::string prefix{text.substr(0, 17)};
    // The prefix keeps its hyphen, which the range leaves out. "0123456789abcdef-42" gives
    // "0123456789abcdef-" and 42; upper-case hex digits are refused.
    if (!std::all_of(prefix.begin(), prefix.end() - 1, [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); })) return std::nullopt;
    const std::string digits{text.substr(17)};
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(c); })) return std::nullopt;
    // At least one digit is left here thanks to the size check, so std::stoull has something to
    // parse; it throws for a value beyond 64 bits.
    return std::make_pair(prefix, std::stoull(digits));
}

TEST(ConnectThroughProxy, RandomizedCredentialsCountUpUnderOnePrefix)
{
    ScriptedProxy server{{USER_PASS, AUTH_OK, GRANTED}};
    bool failed{false};
    EXPECT_TRUE(ConnectThroughProxy(server.proxy(true), "localhost", 80, failed));
    EXPECT_TRUE(ConnectThroughProxy(server.proxy(true), "localhost", 80, failed));
    const auto seen{server.Seen(2)};
    ASSERT_EQ(seen.size(), 2U);
    std::vector<std::pair<std::string, uint64_t>> ids;
    for (const ProxySeen& s : seen) {
        EXPECT_EQ(s.greeting, (std::vector<uint8_t>{0x05, 0x02, 0x00, 0x02}));
        EXPECT_EQ(s.username, s.password);
        const auto id{Isolation(s.username)};
        ASSERT_TRUE(id) << s.username;
        ids.push_back(*id);
    }
    // Records come in the order the workers finished, so they are put in counter order before the
    // two are compared.
    std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(ids[0].first, ids[1].first);
    // A step of exactly one holds because nothing else in the process connects with random
    // credentials between the two calls.
    EXPECT_EQ(ids[1].second, ids[0].second + 1);
}

TEST(ConnectThroughProxy, SixteenThreadsGetDistinctIsolationCredentials)
{
    ScriptedProxy server{{USER_PASS, AUTH_OK, GRANTED}};
    std::atomic<int> connected{0};
    std::vector<std::thread> threads;
    for (int i{0}; i < 16; ++i) {
        threads.emplace_back([&] {
            bool failed{false};
            // The returned socket is a temporary that closes at the end of the condition, which
            // also ends the connection on the server side.
            if (ConnectThroughProxy(server.proxy(true), "localhost", 80, failed)) ++connected;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(connected, 16);
    std::set<std::string> names;
    std::set<std::string> prefixes;
    for (const ProxySeen& s : server.Seen(16)) {
        const auto id{Isolation(s.username)};
        ASSERT_TRUE(id) << s.username;
        names.insert(s.username);
        prefixes.insert(id->first);
    }
    // Sixteen different names show that no two threads drew the same counter value, and a single
    // prefix that it is not made anew for each connection.
    EXPECT_EQ(names.size(), 16U);
    EXPECT_EQ(prefixes.size(), 1U);
}

// ---- Through microsocks ----

TEST(Microsocks, ConnectsByNameAndCarriesDataBothWays)
{
    SKIP_WITHOUT_MICROSOCKS();
    Microsocks socks;
    ASSERT_TRUE(socks.ready());
    EchoServer echo;
    // The server asks for no credentials here, so the connection has to work whether or not the
    // client offers random ones.
    for (const bool randomize : {false, true}) {
        bool failed{false};
        // "localhost" goes to the proxy as a name; it resolves it from its hosts file.
        const auto sock{ConnectThroughProxy(socks.proxy(randomize), "localhost", echo.port(), failed)};
        ASSERT_TRUE(sock) << randomize;
        EXPECT_FALSE(failed);
        EXPECT_EQ(RoundTrip(*sock, "ping through the proxy"), "ping through the proxy") << randomize;
    }
}

TEST(Microsocks, RefusedCredentialsAndADeadProxyAreToldApart)
{
    SKIP_WITHOUT_MICROSOCKS();
    // The proxy accepts this one pair, so the random credentials sent by the first attempt below
    // are refused.
    Microsocks socks{{"-u", "user", "-P", "pass"}};
    ASSERT_TRUE(socks.ready());
    EchoServer echo;
    LogCapture log;
    bool failed{false};
    EXPECT_FALSE(ConnectThroughProxy(socks.proxy(true), "127.0.0.1", echo.port(), failed));
    EXPECT_EQ(log.Count("Proxy authentication unsuccessful"), 1U);
    EXPECT_FALSE(failed) << "the proxy answered: it is not a dead proxy";

    const RefusingPort refusing;
    // Three ways for the proxy itself to be unreachable: a refused connection, a socket path and a
    // record without an address. All of them must set the flag that the refused credentials above
    // left false.
    const struct {
        const char* name;
        Proxy proxy;
    } dead[]{
        {"nothing listening", AddressProxy("127.0.0.1:" + std::to_string(refusing.port()))},
        {"path record", PathProxy()},
        {"no address", Proxy{}},
    };
    for (const auto& d : dead) {
        // A fresh flag for each row, so that one row's true cannot stand in for the next.
        bool dead_failed{false};
        EXPECT_FALSE(ConnectThroughProxy(d.proxy, "127.0.0.1", echo.port(), dead_failed)) << d.name;
        EXPECT_TRUE(dead_failed) << d.name;
    }
}

TEST(Microsocks, SixteenThreadsAtOnce)
{
    SKIP_WITHOUT_MICROSOCKS();
    Microsocks socks;
    ASSERT_TRUE(socks.ready());
    EchoServer echo;
    std::atomic<int> carried{0};
    std::vector<std::thread> threads;
    for (int i{0}; i < 16; ++i) {
        // i is copied because the loop goes on changing it while the threads run; the other
        // variables are shared and outlive the threads, which are joined below.
        threads.emplace_back([&, i] {
            bool failed{false};
            const auto sock{ConnectThroughProxy(socks.proxy(true), "127.0.0.1", echo.port(), failed)};
            // Each thread sends its own text, so data that crossed over between connections would
            // not match.
            const std::string text{"thread " + std::to_string(i)};
            if (sock && RoundTrip(*sock, text) == text) ++carried;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(carried, 16);
}

} // namespace
