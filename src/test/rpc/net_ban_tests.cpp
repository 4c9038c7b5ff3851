// The ban-list and address-manager commands as the RPC server runs them from the network group, over
// a real ban manager (its file in a temporary directory), a deterministic address manager grouping
// by the test asmap and a connection manager (not started) that filters through that ban manager.
#include <rpc/net.h>

#include <addrman.h>
#include <addrman_impl.h>
#include <banman.h>
#include <chainparams.h>
#include <net_node.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/context.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/addrman_entries.h>
#include <test/util/connman_fixture.h>
#include <test/util/file_helpers.h>
#include <test/util/lend_member.h>
#include <test/util/mock_time.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/reachable_networks.h>
#include <util/threadinterrupt.h>

#include <univalue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The mocked Unix time, in seconds, at which each test starts. The expected JSON spells out values
// derived from it, such as 2000086400 for T + 86'400, so changing T means changing those literals
// too.
constexpr int64_t T{2'000'000'000};

/** One request as the server runs it, so a plain error arrives as -1; a null node is no context. */
UniValue CallNet(const std::string& method, const std::string& params, node::NodeContext* node)
{
    JSONRPCRequest request;
    request.method = method;
    // Left unset for a null node, which is how the tests reach the -32603 answer.
    if (node != nullptr) request.context = node;
    EXPECT_TRUE(request.params.Read(params)) << params;
    // The search covers the network group alone, so a misspelt method or one from another group
    // ends in the logic_error below instead of passing for an RPC refusal. The iterator is
    // compared with the end of a second call, so both calls must refer to the same table.
    const auto command{std::ranges::find(NetworkRPCCommands(), method, &CRPCCommand::name)};
    if (command == NetworkRPCCommands().end()) throw std::logic_error{"no network command " + method};
    UniValue result;
    RunRPCCommand(*command, request, result, /*last_handler=*/true);
    return result;
}

// Builds a table of its own from the same command group, so the usage text can be compared word
// for word with what a misused command throws.
std::string HelpText(const std::string& method)
{
    CRPCTable table;
    AppendNetworkCommands(table);
    return table.helpText(method, JSONRPCRequest{});
}

/** A context whose components are the fixture's, handed back before it goes. */
struct LentContext {
    node::NodeContext node;
    // Runs before the node member is destroyed, so the context no longer holds components that
    // belong to someone else. It also takes back members that were never lent or were already
    // taken back by a test.
    ~LentContext()
    {
        TakeBack(node.banman);
        TakeBack(node.addrman);
        TakeBack(node.connman);
    }
};

// Member order matters here. Each component is built from those declared above it, and destruction
// runs in reverse, so the context goes first and lets go of the managers while they still exist.
class BanAddrmanCommands : public ::testing::Test
{
protected:
    BanAddrmanCommands()
    {
        CConnman::Options options;
        options.m_msgproc = &m_events;
        // The connection manager consults this same ban manager, which is why a ban made through
        // setban also hides the address from getnodeaddresses.
        options.m_banman = &m_banman;
        m_connman.ApplyOptions(options);
        LendTo(m_context.node.banman, m_banman);
        LendTo(m_context.node.addrman, m_addrman);
        LendTo(m_context.node.connman, m_connman);
    }

    // Catches nothing: a refused command throws out of the test body and fails the test.
    UniValue Ok(const std::string& method, const std::string& params = "[]") { return CallNet(method, params, &m_context.node); }
    // Gives the refusal as "code: message", for example "-30: Invalid IP address", and "no error"
    // if the command succeeds.
    std::string Error(const std::string& method, const std::string& params = "[]")
    {
        return RPCErrorText([&] { CallNet(method, params, &m_context.node); });
    }
    std::string Banned() { return Ok("listbanned").Write(); }
    /** The "address/prefix" of every listed ban, in list order. */
    std::vector<std::string> BannedAddresses()
    {
        std::vector<std::string> addresses;
        const UniValue list{Ok("listbanned")};
        for (size_t i = 0; i < list.Size(); ++i) addresses.push_back(list[i]["address"].GetStr());
        return addresses;
    }
    CNode* AddPeer(const std::string& ip)
    {
        // The peer has no socket and the manager's threads are not running, so it exists just to
        // be matched by address. Nothing acts on its disconnect flag, which the test can therefore
        // read after a ban.
        auto* node{new CNode(m_connman.GetNewNodeId(), nullptr, CAddress{CService{addrman_test::Ip(ip), 8333}, NODE_NETWORK, 0}, 0, 0,
                             CService{}, "", ConnectionType::INBOUND, false, 0, CNodeOptions{})};
        node->AddRef();
        m_connman.AddNode(node);
        return node;
    }

    // The connection manager below is made with the chain's parameters.
    struct Regtest {
        // Must run before m_connman is initialised, because GetChainParams() there needs a
        // selected chain. Being the first member ensures that.
        Regtest() { SelectChainParams(ChainType::REGTEST); }
    } m_regtest;
    // Set ahead of the managers, so that whatever time they read while being built is already the
    // mocked one.
    MockTimeScope m_clock{std::chrono::seconds{T}};
    TempDir m_dir;
    std::unique_ptr<NetGroupManager> m_netgroup{addrman_test::TestAsmapManager()};
    // The deterministic key makes buckets and positions repeatable, and lets a test compute a slot
    // itself with DeterministicKey(). A check ratio of 0 turns the internal consistency checks
    // off.
    AddrMan m_addrman{*m_netgroup, /*deterministic=*/true, /*check_ratio=*/0};
    // The last argument is the ban length in seconds used when setban gives none: one day.
    BanMan m_banman{m_dir.path() / "banlist", nullptr, 86'400};
    FinalizeRecorder m_events;
    // Keeps using the address manager and the group manager given here, so both have to be
    // declared above it.
    CConnman m_connman{1, 2, m_addrman, *m_netgroup, GetChainParams(), true, std::make_shared<CThreadInterrupt>()};
    LentContext m_context;
};

// --- Ban list ---

TEST_F(BanAddrmanCommands, ListsBansInSubnetOrderWithTheirTimes)
{
    EXPECT_EQ(Banned(), "[]");
    EXPECT_TRUE(Ok("setban", R"(["192.168.0.6", "add", 3600])").IsNull());
    // No length given, so the manager's default of 86'400 seconds applies and the ban ends at
    // 2000086400.
    EXPECT_TRUE(Ok("setban", R"(["10.0.0.0/8", "add"])").IsNull());
    EXPECT_TRUE(Ok("setban", R"(["10.1.0.0/16", "add"])").IsNull());
    const std::string day{R"("ban_created":2000000000,"banned_until":2000086400,"ban_duration":86400,"time_remaining":86400})"};
    // The first ban added is listed last: order follows the subnet, not the time of the call. A
    // single IPv4 address is stored and shown as a /32.
    EXPECT_EQ(Banned(), R"([{"address":"10.0.0.0/8",)" + day + R"(,{"address":"10.1.0.0/16",)" + day +
                            R"(,{"address":"192.168.0.6/32","ban_created":2000000000,"banned_until":2000003600,"ban_duration":3600,"time_remaining":3600}])");

    // After 100 of the 3600 seconds, 3500 remain. The duration is the span from creation to end,
    // so it does not shrink with the clock.
    m_clock.Set(std::chrono::seconds{T + 100});
    EXPECT_EQ(Ok("listbanned")[2]["time_remaining"].GetInt<int64_t>(), 3500);
    EXPECT_EQ(Ok("listbanned")[2]["ban_duration"].GetInt<int64_t>(), 3600);

    // A ban ending at this very second is listed with nothing left; one second on it is swept.
    m_clock.Set(std::chrono::seconds{T + 3600});
    EXPECT_EQ(Ok("listbanned")[2]["time_remaining"].GetInt<int64_t>(), 0);
    // A ban in its final second no longer counts as banning, so this add is accepted instead of
    // answering -23. The new ban ends at T + 3660, and the listing at T + 3661 drops it while the
    // two day-long bans stay.
    EXPECT_TRUE(Ok("setban", R"(["192.168.0.6", "add", 60])").IsNull());
    m_clock.Set(std::chrono::seconds{T + 3661});
    EXPECT_EQ(BannedAddresses(), (std::vector<std::string>{"10.0.0.0/8", "10.1.0.0/16"}));
}

TEST_F(BanAddrmanCommands, TheDefaultLengthIsTheBanManagersOwn)
{
    BanMan short_bans{m_dir.path() / "short", nullptr, 600};
    // The slot is emptied of the fixture's manager before another one is lent to it.
    TakeBack(m_context.node.banman);
    LendTo(m_context.node.banman, short_bans);
    EXPECT_TRUE(Ok("setban", R"(["1.2.3.4", "add"])").IsNull());
    // The length is 600 and not the fixture's 86'400, so the default comes from the manager in the
    // context and not from a constant in the command.
    EXPECT_EQ(Ok("listbanned")[0]["ban_duration"].GetInt<int64_t>(), 600);
}

TEST_F(BanAddrmanCommands, BantimeForms)
{
    struct Case {
        std::string extra; // arguments after the subnet and the word
        int64_t banned_until;
    };
    // Zero, negative and null times all fall back to the default length. A positive time is added
    // to now unless the flag makes it absolute, and an absolute time equal to now is still
    // accepted. The largest int64 would overflow when added to T, so the end is held at the
    // maximum.
    const std::vector<Case> cases{
        {"", T + 86'400},
        {", 0", T + 86'400},
        {", -5", T + 86'400},
        {", 500", T + 500},
        {", 2000000500, true", T + 500},
        {", 2000000000, true", T},
        {", 9223372036854775807", std::numeric_limits<int64_t>::max()},
        {", null, null", T + 86'400},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(Ok("setban", R"(["1.2.3.4", "add")" + c.extra + "]").IsNull()) << c.extra;
        const UniValue ban{Ok("listbanned")[0]};
        EXPECT_EQ(ban["banned_until"].GetInt<int64_t>(), c.banned_until) << c.extra;
        EXPECT_EQ(ban["time_remaining"].GetInt<int64_t>(), c.banned_until - T) << c.extra;
        // Without this removal the next case would be refused as already banned, and list entry 0
        // would still be this case's ban.
        EXPECT_TRUE(Ok("setban", R"(["1.2.3.4", "remove"])").IsNull());
    }
    // The flag with no time, or with one before now, refuses before anything is stored.
    for (const std::string past : {R"(["1.2.3.4", "add", 1999999999, true])", R"(["1.2.3.4", "add", 0, true])",
                                   R"(["1.2.3.4", "add", null, true])"}) {
        EXPECT_EQ(Error("setban", past), "-8: Error: Absolute timestamp is in the past") << past;
    }
    EXPECT_EQ(Banned(), "[]");
}

TEST_F(BanAddrmanCommands, SetbanRefusals)
{
    const std::string help{HelpText("setban")};
    // Pins the start of the usage text, so the comparisons below cannot pass on an empty or
    // unrelated string.
    ASSERT_TRUE(help.starts_with("setban \"subnet\" \"command\" ( bantime absolute )\n")) << help;
    LentContext bare;
    // The command word is matched exactly: other letter case, a trailing space or an empty word
    // all yield the usage text.
    for (const std::string word : {"ADD", "Remove", "add ", ""}) {
        const std::string params{R"(["1.2.3.4", ")" + word + R"("])"};
        EXPECT_EQ(Error("setban", params), "-1: " + help) << word;
        // The same answer without a ban manager shows that the word is checked before the manager
        // is looked up.
        EXPECT_EQ(RPCErrorText([&] { CallNet("setban", params, &bare.node); }), "-1: " + help) << word;
    }
    // A host name is not resolved, an IPv4 prefix stops at 32, and neither side of the slash may
    // be empty. Adding and removing parse the text alike, so both refuse it with the same error.
    for (const std::string text : {"example.com", "10.0.0.0/33", "1.2.3.4.5", "", "10.0.0.1/", "/8"}) {
        for (const std::string word : {"add", "remove"}) {
            EXPECT_EQ(Error("setban", R"([")" + text + R"(", ")" + word + R"("])"), "-30: Error: Invalid IP/Subnet") << text << " " << word;
        }
    }

    EXPECT_TRUE(Ok("setban", R"(["10.0.0.0/8", "add"])").IsNull());
    EXPECT_EQ(Error("setban", R"(["10.0.0.1", "add"])"), "-23: Error: IP/Subnet already banned");
    // Repeating a ban with a different length is refused too; it neither extends nor replaces the
    // first one.
    EXPECT_EQ(Error("setban", R"(["10.0.0.0/8", "add", 999999])"), "-23: Error: IP/Subnet already banned");
    // A netmask is a subnet too, and a range inside a banned range is a ban of its own.
    EXPECT_EQ(Error("setban", R"(["10.0.0.0/255.0.0.0", "add"])"), "-23: Error: IP/Subnet already banned");
    EXPECT_TRUE(Ok("setban", R"(["10.1.0.0/16", "add"])").IsNull());
    EXPECT_EQ(BannedAddresses(), (std::vector<std::string>{"10.0.0.0/8", "10.1.0.0/16"}));
}

TEST_F(BanAddrmanCommands, SingleAddressInFc00BecomesCjdnsWhileCjdnsIsReachable)
{
    // The set of reachable networks is global, and the test relies on CJDNS being in it at the
    // start.
    ASSERT_TRUE(g_reachable_networks.Contains(NET_CJDNS));
    EXPECT_TRUE(Ok("setban", R"(["fc00::1", "add"])").IsNull());
    {
        // Puts CJDNS back when the scope ends, however it ends, since the set outlives this test
        // and others depend on it.
        struct CjdnsUnreachable {
            CjdnsUnreachable() { g_reachable_networks.Remove(NET_CJDNS); }
            ~CjdnsUnreachable() { g_reachable_networks.Add(NET_CJDNS); }
        } unreachable;
        // With CJDNS unreachable the same text is read as plain IPv6, a different key from the ban
        // just stored, so it is not refused as a duplicate.
        EXPECT_TRUE(Ok("setban", R"(["fc00::1", "add"])").IsNull());
    }
    // The CJDNS ban is of the exact address, the IPv6 one a /128.
    EXPECT_EQ(BannedAddresses(), (std::vector<std::string>{"fc00::1/128", "fc00::1"}));
    EXPECT_EQ(Error("setban", R"(["fc00::1", "add"])"), "-23: Error: IP/Subnet already banned");
    // CJDNS is reachable again, so the text names the CJDNS ban once more. That one is removed and
    // the IPv6 /128 remains.
    EXPECT_TRUE(Ok("setban", R"(["fc00::1", "remove"])").IsNull());
    EXPECT_EQ(BannedAddresses(), (std::vector<std::string>{"fc00::1/128"}));
}

TEST_F(BanAddrmanCommands, RemovalNeedsTheExactSubnet)
{
    EXPECT_TRUE(Ok("setban", R"(["10.0.0.0/8", "add"])").IsNull());
    // Being covered by a banned range is enough to refuse an add, but not to remove anything: the
    // stored subnet itself has to be named.
    EXPECT_EQ(Error("setban", R"(["10.0.0.1", "remove"])"),
              "-30: Error: Unban failed. Requested address/subnet was not previously manually banned.");
    EXPECT_TRUE(Ok("setban", R"(["10.0.0.0/8", "remove"])").IsNull());
    EXPECT_EQ(Banned(), "[]");
    EXPECT_EQ(Error("setban", R"(["10.0.0.0/8", "remove"])"),
              "-30: Error: Unban failed. Requested address/subnet was not previously manually banned.");

    // Expired and not yet swept: still there to remove.
    EXPECT_TRUE(Ok("setban", R"(["1.2.3.4", "add", 60])").IsNull());
    // The ban ended at T + 60. No listing has run since, so its entry has not been swept yet.
    m_clock.Set(std::chrono::seconds{T + 120});
    EXPECT_TRUE(Ok("setban", R"(["1.2.3.4", "remove"])").IsNull());

    // The list is already empty here, and clearing it still succeeds.
    EXPECT_TRUE(Ok("clearbanned").IsNull());
    EXPECT_TRUE(Ok("setban", R"(["1.2.3.4", "add"])").IsNull());
    EXPECT_TRUE(Ok("setban", R"(["5.6.7.0/24", "add"])").IsNull());
    EXPECT_TRUE(Ok("clearbanned").IsNull());
    EXPECT_EQ(Banned(), "[]");
}

TEST_F(BanAddrmanCommands, EveryChangeIsOnDiskWhenTheCallReturns)
{
    EXPECT_TRUE(Ok("setban", R"(["1.2.3.4", "add"])").IsNull());
    // Reads the file through a second manager while m_banman is still alive. What it finds was
    // written during the call, not by m_banman being destroyed.
    const auto stored{[&] {
        banmap_t bans;
        BanMan{m_dir.path() / "banlist", nullptr, 86'400}.GetBanned(bans);
        return bans.size();
    }};
    EXPECT_EQ(stored(), 1U);
    EXPECT_TRUE(Ok("clearbanned").IsNull());
    EXPECT_EQ(stored(), 0U);
}

TEST_F(BanAddrmanCommands, BanMarksCoveredPeersForDisconnectionAndRemovalLeavesThem)
{
    CNode* inside{AddPeer("10.1.2.3")};
    CNode* single{AddPeer("5.6.7.8")};
    CNode* outside{AddPeer("11.0.0.1")};
    EXPECT_TRUE(Ok("setban", R"(["10.0.0.0/8", "add"])").IsNull());
    EXPECT_TRUE(inside->m_disconnect_requested);
    EXPECT_FALSE(single->m_disconnect_requested);
    EXPECT_TRUE(Ok("setban", R"(["5.6.7.8", "add"])").IsNull());
    EXPECT_TRUE(single->m_disconnect_requested);
    EXPECT_FALSE(outside->m_disconnect_requested);

    // Reset by hand, so that a removal or a clear that marked peers again would show up below.
    inside->m_disconnect_requested = false;
    EXPECT_TRUE(Ok("setban", R"(["10.0.0.0/8", "remove"])").IsNull());
    EXPECT_TRUE(Ok("clearbanned").IsNull());
    EXPECT_FALSE(inside->m_disconnect_requested);
    EXPECT_FALSE(outside->m_disconnect_requested);

    // No connection manager: the ban is stored all the same.
    TakeBack(m_context.node.connman);
    EXPECT_TRUE(Ok("setban", R"(["11.0.0.0/8", "add"])").IsNull());
    EXPECT_TRUE(Ok("setban", R"(["12.0.0.1", "add"])").IsNull());
    EXPECT_EQ(BannedAddresses(), (std::vector<std::string>{"11.0.0.0/8", "12.0.0.1/32"}));
    EXPECT_FALSE(outside->m_disconnect_requested);
}

TEST_F(BanAddrmanCommands, MissingComponents)
{
    LentContext bare;
    const auto error{[](const std::string& method, const std::string& params, node::NodeContext* node) {
        return RPCErrorText([&] { CallNet(method, params, node); });
    }};
    // The malformed subnet "bad" also gets -20 and not -30, so the ban manager is looked up before
    // the subnet is parsed.
    const std::vector<std::pair<std::string, std::string>> ban_calls{
        {"setban", R"(["1.2.3.4", "add"])"}, {"setban", R"(["bad", "remove"])"}, {"listbanned", "[]"}, {"clearbanned", "[]"}};
    for (const auto& [method, params] : ban_calls) {
        EXPECT_EQ(error(method, params, &bare.node), "-20: Error: Ban database not loaded") << method << params;
        EXPECT_EQ(error(method, params, nullptr), "-32603: Node context not found") << method;
    }

    const std::string no_addrman{"-31: Error: Address manager functionality missing or disabled"};
    const std::string no_p2p{"-31: Error: Peer-to-peer functionality missing or disabled"};
    // The address "bad" would be refused with -30, but the missing address manager is reported
    // first.
    const std::vector<std::pair<std::string, std::string>> addrman_calls{
        {"addpeeraddress", R"(["bad", 8333])"}, {"getaddrmaninfo", "[]"}, {"getrawaddrman", "[]"}};
    for (const auto& [method, params] : addrman_calls) {
        EXPECT_EQ(error(method, params, &bare.node), no_addrman) << method;
        EXPECT_EQ(error(method, params, nullptr), "-32603: Node context not found") << method;
    }
    // A count of -1 has an error of its own, -8, yet the missing connection manager is reported
    // ahead of it.
    EXPECT_EQ(error("getnodeaddresses", "[-1]", &bare.node), no_p2p);
    EXPECT_EQ(error("getnodeaddresses", "[]", nullptr), "-32603: Node context not found");

    // With an address manager alone, the two that read the connection manager stop there.
    LendTo(bare.node.addrman, m_addrman);
    EXPECT_EQ(error("getrawaddrman", "[]", &bare.node), no_p2p);
    EXPECT_EQ(error("getnodeaddresses", "[]", &bare.node), no_p2p);
    EXPECT_EQ(error("getaddrmaninfo", "[]", &bare.node), "no error");
    EXPECT_EQ(error("addpeeraddress", R"(["1.2.3.4", 8333])", &bare.node), "no error");
}

// --- Address manager ---

TEST_F(BanAddrmanCommands, AddPeerAddressAnswers)
{
    EXPECT_EQ(Ok("addpeeraddress", R"(["1.2.3.4", 8333])").Write(), R"({"success":true})");
    // A duplicate is not an RPC error: the call returns normally, with success false and a reason.
    EXPECT_EQ(Ok("addpeeraddress", R"(["1.2.3.4", 8333])").Write(), R"({"error":"failed-adding-to-new","success":false})");
    EXPECT_EQ(Ok("addpeeraddress", R"(["127.0.0.1", 8333])").Write(), R"({"error":"failed-adding-to-new","success":false})");
    // Asking for the tried table does not change the reason. An address enters the new table
    // first, and an unroutable one already fails there.
    EXPECT_EQ(Ok("addpeeraddress", R"(["192.168.1.1", 8333, true])").Write(), R"({"error":"failed-adding-to-new","success":false})");
    EXPECT_EQ(Error("addpeeraddress", R"(["example.com", 8333])"), "-30: Invalid IP address");
    EXPECT_EQ(Error("addpeeraddress", R"(["1.2.3.4:8333", 8333])"), "-30: Invalid IP address");
    // One past each end of the 16-bit port range, refused while the number is converted.
    for (const std::string port : {"65536", "-1"}) {
        EXPECT_EQ(Error("addpeeraddress", R"(["1.2.3.4", )" + port + "]"), "-1: JSON integer out of range") << port;
    }
    EXPECT_EQ(Ok("addpeeraddress", R"(["5.6.7.8", 8333, true])").Write(), R"({"success":true})");
    EXPECT_EQ(m_addrman.Count(NET_IPV4, /*in_new=*/true), 1U);
    EXPECT_EQ(m_addrman.Count(NET_IPV4, /*in_new=*/false), 1U);

    const std::vector<std::pair<AddrInfo, EntryLocation>> entries{m_addrman.ListEntries(/*from_tried=*/false)};
    ASSERT_EQ(entries.size(), 1U);
    // The two flags are 1 and 8, hence the services value 9 that other tests expect in the JSON.
    EXPECT_EQ(entries[0].first.nServices, uint64_t{NODE_NETWORK | NODE_WITNESS});
    EXPECT_EQ(entries[0].first.nTime, T);
    // The command records each address as its own source.
    EXPECT_EQ(entries[0].first.srcAddr, static_cast<const CNetAddr&>(entries[0].first));
}

TEST_F(BanAddrmanCommands, TriedSlotTakenLeavesTheAddressNew)
{
    // Two addresses of one group that the deterministic key puts into the same tried slot.
    const auto tried_slot{[&](const std::string& ip) {
        // The source can be left empty because the tried slot is computed from the address and
        // port, the key and the group, never from the source.
        const AddrInfo info{CAddress{CService{addrman_test::Ip(ip), 8333}, NODE_NETWORK, 0}, CNetAddr{}};
        const int bucket{info.ComputeTriedBucket(addrman_test::DeterministicKey(), *m_netgroup)};
        return std::pair{bucket, info.ComputeBucketPosition(addrman_test::DeterministicKey(), false, bucket)};
    }};
    std::map<std::pair<int, int>, std::string> seen;
    std::string first, second;
    for (int i = 1; second.empty(); ++i) {
        const std::string ip{tinyformat::FormatToString("1.2.%d.%d", i / 250, i % 250 + 1)};
        const auto [it, fresh]{seen.emplace(tried_slot(ip), ip)};
        // When emplace finds the slot taken, the iterator points at the earlier address, which
        // makes the pair. Filling second ends the loop.
        if (!fresh) std::tie(first, second) = std::pair{it->second, ip};
    }
    EXPECT_EQ(Ok("addpeeraddress", R"([")" + first + R"(", 8333, true])").Write(), R"({"success":true})");
    EXPECT_EQ(Ok("addpeeraddress", R"([")" + second + R"(", 8333, true])").Write(), R"({"error":"failed-adding-to-tried","success":false})");
    // The refused address is not lost: it was added to new before the move to tried failed, so
    // both addresses are counted.
    EXPECT_EQ(Ok("getaddrmaninfo")["ipv4"].Write(), R"({"new":1,"tried":1,"total":2})");
    EXPECT_EQ(m_addrman.ListEntries(/*from_tried=*/false).at(0).first.ToStringAddr(), second);
}

TEST_F(BanAddrmanCommands, NodeAddressesFilterByCountNetworkBansAndAge)
{
    EXPECT_EQ(Ok("getnodeaddresses").Write(), "[]");
    ASSERT_EQ(Ok("addpeeraddress", R"(["1.2.3.4", 8333])").Write(), R"({"success":true})");
    ASSERT_EQ(Ok("addpeeraddress", R"(["5.6.7.8", 8333])").Write(), R"({"success":true})");
    // Collects into a multiset because the order of the answer is not fixed, while a repeated
    // address would still show.
    const auto addresses{[&](const std::string& params) {
        std::multiset<std::string> found;
        const UniValue list{Ok("getnodeaddresses", params)};
        for (size_t i = 0; i < list.Size(); ++i) found.insert(list[i]["address"].GetStr());
        return found;
    }};
    // With no count, or a null one, a single address is returned. Zero means no limit, and a count
    // above what is stored gives all there is.
    EXPECT_EQ(Ok("getnodeaddresses").Size(), 1U);
    EXPECT_EQ(Ok("getnodeaddresses", "[null]").Size(), 1U);
    const UniValue all{Ok("getnodeaddresses", "[0]")};
    ASSERT_EQ(all.Size(), 2U);
    for (size_t i = 0; i < all.Size(); ++i) {
        EXPECT_EQ(all[i].GetKeys(), (std::vector<std::string>{"time", "services", "address", "port", "network"}));
        EXPECT_EQ(all[i]["time"].GetInt<int64_t>(), T);
        EXPECT_EQ(all[i]["services"].Write(), "9");
        EXPECT_EQ(all[i]["port"].Write(), "8333");
        EXPECT_EQ(all[i]["network"].GetStr(), "ipv4");
    }
    const std::multiset<std::string> both{"1.2.3.4", "5.6.7.8"};
    EXPECT_EQ(addresses("[0]"), both);
    EXPECT_EQ(addresses("[5]"), both);
    EXPECT_EQ(addresses(R"([0, "IPv4"])"), both);
    EXPECT_EQ(addresses(R"([0, "ipv6"])"), std::multiset<std::string>{});
    EXPECT_EQ(addresses(R"([0, null])"), both);
    // Network names ignore letter case, but only public names are accepted. "internal" names a
    // class the node uses itself, and "Tor" is no alias for onion.
    for (const std::string name : {"internal", "not_publicly_routable", "Tor", ""}) {
        EXPECT_EQ(Error("getnodeaddresses", R"([0, ")" + name + R"("])"), "-8: Network not recognized: " + name) << name;
    }
    EXPECT_EQ(Error("getnodeaddresses", "[-1]"), "-8: Address count out of range");

    EXPECT_TRUE(Ok("setban", R"(["1.2.3.4", "add"])").IsNull());
    EXPECT_EQ(addresses("[0]"), std::multiset<std::string>{"5.6.7.8"});
    // Discouragement is kept apart from the ban list, yet it hides an address from this command
    // just as a ban does.
    m_banman.Discourage(addrman_test::Ip("5.6.7.8"));
    EXPECT_EQ(addresses("[0]"), std::multiset<std::string>{});
    EXPECT_TRUE(Ok("clearbanned").IsNull());

    // At 31 days the stored times are too old for getnodeaddresses. The entries themselves stay,
    // as the two commands that report on the tables show.
    m_clock.Set(std::chrono::seconds{T + 31 * 86'400});
    EXPECT_EQ(addresses("[0]"), std::multiset<std::string>{});
    EXPECT_EQ(Ok("getaddrmaninfo")["all_networks"]["total"].GetInt<int>(), 2);
    EXPECT_EQ(Ok("getrawaddrman")["new"].Size(), 2U);
}

TEST_F(BanAddrmanCommands, SixToFourAddressReportsItsIpv4Class)
{
    // A 6to4 address carries an IPv4 address after its 2002 prefix: 102:304 is the bytes 1, 2, 3,
    // 4. It prints as IPv6 but is classed, and filtered, as ipv4.
    ASSERT_EQ(Ok("addpeeraddress", R"(["2002:102:304::1", 8333])").Write(), R"({"success":true})");
    const UniValue all{Ok("getnodeaddresses", "[0]")};
    ASSERT_EQ(all.Size(), 1U);
    EXPECT_EQ(all[0]["address"].GetStr(), "2002:102:304::1");
    EXPECT_EQ(all[0]["network"].GetStr(), "ipv4");
    EXPECT_EQ(Ok("getnodeaddresses", R"([0, "ipv4"])").Size(), 1U);
}

TEST_F(BanAddrmanCommands, AddrmanInfoCountsEveryNetworkInOrder)
{
    const std::string zeros{R"({"new":0,"tried":0,"total":0})"};
    EXPECT_EQ(Ok("getaddrmaninfo").Write(), R"({"ipv4":)" + zeros + R"(,"ipv6":)" + zeros + R"(,"onion":)" + zeros + R"(,"i2p":)" + zeros +
                                                R"(,"cjdns":)" + zeros + R"(,"all_networks":)" + zeros + "}");
    ASSERT_EQ(Ok("addpeeraddress", R"(["1.2.3.4", 8333])").Write(), R"({"success":true})");
    ASSERT_EQ(Ok("addpeeraddress", R"(["5.6.7.8", 8333, true])").Write(), R"({"success":true})");
    // 2001:db8::/32 is reserved for documentation and not routable, so this address adds nothing
    // to the ipv6 count below.
    ASSERT_EQ(Ok("addpeeraddress", R"(["2001:db8::1", 8333])").Write(), R"({"error":"failed-adding-to-new","success":false})");
    ASSERT_EQ(Ok("addpeeraddress", R"(["2a00::1", 8333])").Write(), R"({"success":true})");
    const UniValue info{Ok("getaddrmaninfo")};
    EXPECT_EQ(info["ipv4"].Write(), R"({"new":1,"tried":1,"total":2})");
    EXPECT_EQ(info["ipv6"].Write(), R"({"new":1,"tried":0,"total":1})");
    EXPECT_EQ(info["onion"].Write(), zeros);
    EXPECT_EQ(info["all_networks"].Write(), R"({"new":2,"tried":1,"total":3})");
}

TEST_F(BanAddrmanCommands, RawAddrmanKeysAreTheListedLocations)
{
    EXPECT_EQ(Ok("getrawaddrman").Write(), R"({"new":{},"tried":{}})");
    ASSERT_EQ(Ok("addpeeraddress", R"(["1.2.3.4", 8333])").Write(), R"({"success":true})");
    ASSERT_EQ(Ok("addpeeraddress", R"(["5.6.7.8", 8333, true])").Write(), R"({"success":true})");
    const UniValue raw{Ok("getrawaddrman")};
    EXPECT_EQ(raw.GetKeys(), (std::vector<std::string>{"new", "tried"}));
    for (const bool tried : {false, true}) {
        const UniValue& table{raw[tried ? "tried" : "new"]};
        // Read straight from the address manager, as the reference for the bucket and position
        // that make up the JSON key.
        const std::vector<std::pair<AddrInfo, EntryLocation>> entries{m_addrman.ListEntries(tried)};
        ASSERT_EQ(table.Size(), 1U);
        ASSERT_EQ(entries.size(), 1U);
        const EntryLocation& where{entries[0].second};
        EXPECT_EQ(table.GetKeys()[0], std::to_string(where.bucket) + "/" + std::to_string(where.position));
        const UniValue& entry{table[0]};
        const std::string ip{tried ? "5.6.7.8" : "1.2.3.4"};
        // The test asmap maps 1.2.0.0/16 and 5.6.0.0/16; the numbers sit where the handler puts them.
        EXPECT_EQ(entry.GetKeys(), (std::vector<std::string>{"address", "mapped_as", "port", "services", "time", "network", "source",
                                                              "source_network", "source_mapped_as"}));
        // Each address was its own source, so both sides map to the same number.
        const std::string as_number{tried ? "64513" : "64512"};
        EXPECT_EQ(entry["mapped_as"].Write(), as_number);
        EXPECT_EQ(entry["source_mapped_as"].Write(), as_number);
        EXPECT_EQ(entry["address"].GetStr(), ip);
        EXPECT_EQ(entry["source"].GetStr(), ip);
        EXPECT_EQ(entry["port"].Write(), "8333");
        EXPECT_EQ(entry["services"].Write(), "9");
        EXPECT_EQ(entry["time"].GetInt<int64_t>(), T);
        EXPECT_EQ(entry["network"].GetStr(), "ipv4");
        EXPECT_EQ(entry["source_network"].GetStr(), "ipv4");
    }
}

TEST_F(BanAddrmanCommands, AnEntryInThreeNewBucketsIsListedUnderEachKey)
{
    // Announcements of one address from sources of many groups, each newer than the last, until
    // the manager's draws give it a third new-table slot.
    const CService target{addrman_test::Ip("1.2.3.4"), 8333};
    int64_t time{T - 100};
    for (int source = 1; source < 250; ++source) {
        const std::optional<EntryLocation> where{m_addrman.LocateEntry(target)};
        if (where && where->ref_count == 3) break;
        // Newer than the stored time but within its update interval, so the stored time stays.
        ++time;
        m_addrman.Add({CAddress{target, NODE_NETWORK, time}}, addrman_test::Ip(tinyformat::FormatToString("%d.%d.1.1", 20 + source % 200, source)));
    }
    std::vector<std::string> keys;
    for (const auto& [info, location] : m_addrman.ListEntries(/*from_tried=*/false)) {
        keys.push_back(std::to_string(location.bucket) + "/" + std::to_string(location.position));
    }
    // Also catches the loop running out of sources before the third slot was reached.
    ASSERT_EQ(keys.size(), 3U);
    const UniValue table{Ok("getrawaddrman")["new"]};
    EXPECT_EQ(table.GetKeys(), keys);
    // The three keys refer to one stored entry, so their contents are identical.
    EXPECT_EQ(table[1].Write(), table[0].Write());
    EXPECT_EQ(table[2].Write(), table[0].Write());
    // The first source, outside the asmap, names the entry's source: a number for one side only.
    EXPECT_EQ(table[0]["source"].GetStr(), "21.1.1.1");
    EXPECT_EQ(table[0].GetKeys(), (std::vector<std::string>{"address", "mapped_as", "port", "services", "time", "network", "source",
                                                            "source_network"}));
}

TEST_F(BanAddrmanCommands, RawAddrmanWithoutAsmapHasNoMappedNumbers)
{
    NetGroupManager plain{{}, {}};
    AddrMan addrman{plain, true, 0};
    // Built over the same group manager as the local address manager, since getrawaddrman asks the
    // connection manager for the mapped numbers.
    CConnman connman{1, 2, addrman, plain, GetChainParams(), true, std::make_shared<CThreadInterrupt>()};
    TakeBack(m_context.node.addrman);
    TakeBack(m_context.node.connman);
    LendTo(m_context.node.addrman, addrman);
    LendTo(m_context.node.connman, connman);
    ASSERT_EQ(Ok("addpeeraddress", R"(["1.2.3.4", 8333])").Write(), R"({"success":true})");
    EXPECT_EQ(Ok("getrawaddrman")["new"][0].GetKeys(),
              (std::vector<std::string>{"address", "port", "services", "time", "network", "source", "source_network"}));
    // The two managers are locals and end with this body, before the fixture's context does, so
    // the context gives them up here.
    TakeBack(m_context.node.addrman);
    TakeBack(m_context.node.connman);
}

TEST_F(BanAddrmanCommands, AnswersMatchTheirDocumentedResults)
{
    // While this object lives, each answer is also checked against the result its help documents.
    // The calls below therefore cover both shapes of addpeeraddress and non-empty lists.
    const DocCheckOn check;
    ASSERT_EQ(Ok("addpeeraddress", R"(["1.2.3.4", 8333])").Write(), R"({"success":true})");
    ASSERT_EQ(Ok("addpeeraddress", R"(["1.2.3.4", 8333])").Write(), R"({"error":"failed-adding-to-new","success":false})");
    ASSERT_EQ(Ok("addpeeraddress", R"(["5.6.7.8", 8333, true])").Write(), R"({"success":true})");
    // A range that covers neither stored address, so getnodeaddresses still returns both.
    ASSERT_TRUE(Ok("setban", R"(["9.9.9.0/24", "add"])").IsNull());
    EXPECT_EQ(Ok("listbanned").Size(), 1U);
    EXPECT_EQ(Ok("getnodeaddresses", "[0]").Size(), 2U);
    // Five networks and the all_networks total.
    EXPECT_EQ(Ok("getaddrmaninfo").Size(), 6U);
    EXPECT_EQ(Ok("getrawaddrman").Size(), 2U);
    EXPECT_TRUE(Ok("clearbanned").IsNull());
}

} // namespace
