// The network group through each command's HandleRequest with a test node context over a real
// connection manager's node list: the table and help listing, the peer listing with a real peer
// manager and with a double whose figures the test chooses, the missing-component errors, the
// network state's groups and lock, the traffic totals and the network switch, and the help texts.
#include <rpc/net.h>

#include <common/args.h>
#include <common/settings.h>
#include <interfaces/chain.h>
#include <net_local.h>
#include <net_node.h>
#include <net_processing.h>
#include <node/context.h>
#include <node/warnings.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <sync.h>
#include <test/util/lend_member.h>
#include <test/util/file_helpers.h>
#include <test/util/connman_fixture.h>
#include <test/util/lent_node_context.h>
#include <test/util/outbound_connman.h>
#include <test/util/peerman_fixture.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
#include <util/check.h>
#include <util/reachable_networks.h>
#include <validation.h>

#include <univalue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;


/** The context's borrowed components go back to their owners before it is destroyed. */
struct NetContext {
    // Holds lent components: LendTo fills the members and TakeBack empties them again, so a test
    // object never becomes the context's to delete.
    node::NodeContext node;

    NetContext() = default;
    // TakeBack also runs on members that were never lent or were already taken back, because many
    // tests build an empty context or lend only one component. A newly lent member needs its own
    // line here, or the context would destroy an object that it merely borrowed.
    ~NetContext()
    {
        TakeBack(node.connman);
        TakeBack(node.peerman);
        TakeBack(node.mempool);
        TakeBack(node.warnings);
    }
    // Two copies would both claim the same borrowed components and give them back twice, so
    // copying is ruled out.
    NetContext(const NetContext&) = delete;
    NetContext& operator=(const NetContext&) = delete;
};

/** Runs one command of the group as the table would: a fresh definition serves the request. */
UniValue Call(const std::string& method, const std::string& params, node::NodeContext* node)
{
    // The group is searched by exact name, so a test reaches the handler directly and needs no
    // command table.
    for (const CRPCCommand& command : NetworkRPCCommands()) {
        if (command.name != method) continue;
        JSONRPCRequest request;
        request.method = method;
        // With a null node the request carries no context at all, which is how tests provoke "Node
        // context not found". An empty NetContext is the other case: the context is there but its
        // components are missing.
        if (node != nullptr) request.context = node;
        // The parameters come as JSON text and must parse as one array, such as ["x", "add"]. Text
        // that does not parse marks the test as failed, but the handler still runs.
        EXPECT_TRUE(request.params.Read(params)) << params;
        UniValue result;
        command.handler(request, result, /*last_handler=*/true);
        return result;
    }
    // The failure is recorded here because the null value returned next would look like a valid
    // answer: ping answers null too.
    ADD_FAILURE() << "no command " << method;
    return {};
}

// Gets a command's help text by giving it five arguments, more than the group's commands take, so
// the argument count is refused before the values matter. That happens before the node context is
// looked up, so a null node is enough.
std::string HelpOf(const std::string& method)
{
    try {
        Call(method, R"(["x", "y", "z", "w", "v"])", nullptr);
    } catch (const HelpResult& help) {
        return help.what();
    } catch (const std::exception& e) {
        // Another exception is turned into marked text instead of escaping, so a comparison with
        // the expected help fails and shows what was thrown.
        return std::string{"not help: "} + e.what();
    }
    return "no help";
}

/** A peer manager whose per-peer figures the test sets; unknown peers answer false. */
class ChosenStatsPeerManager : public RecordingPeerManager
{
public:
    bool GetNodeStateStats(NodeId nodeid, CNodeStateStats& stats) const override
    {
        // Notes whether the calling thread holds cs_main at the moment of the query. Both query
        // methods overwrite the same flag, so it describes the latest query only.
        m_cs_main_held_in_query = cs_main.IsHeldByCurrentThread();
        const auto found{m_stats.find(nodeid)};
        // Answering false leaves the caller's stats untouched. The peer listing then drops that
        // peer, which the merge test relies on.
        if (found == m_stats.end()) return false;
        stats = found->second;
        return true;
    }
    PeerManagerInfo GetInfo() const override
    {
        m_cs_main_held_in_query = cs_main.IsHeldByCurrentThread();
        return m_info;
    }
    void SendPings() override { ++m_pings; }

    // Keyed by node id. A connected peer appears in getpeerinfo only once a test has put an entry
    // here.
    std::map<NodeId, CNodeStateStats> m_stats;
    PeerManagerInfo m_info;
    std::atomic<int> m_pings{0};
    // Mutable because the const query methods write it, and atomic because the cs_main test also
    // runs a command on a second thread.
    mutable std::atomic<bool> m_cs_main_held_in_query{false};
};

/** Sets a forced option for one object's life. */
class ForcedOption
{
public:
    // The option is forced under its name with a leading dash, while m_name keeps the bare name:
    // "deprecatedrpc" is set as "-deprecatedrpc".
    ForcedOption(std::string name, const std::string& value) : m_name{std::move(name)} { globalArgs.ForceSetOption("-" + m_name, value); }
    ~ForcedOption()
    {
        // The store is keyed by the name without the dash, so the bare name is erased. The entry
        // is removed and not put back to an earlier value, so two objects for one option must not
        // overlap.
        globalArgs.WithSettingsStore([this](common::SettingsStore& store) { store.forced_values.erase(m_name); });
    }
    // The end of a copy would erase the option while the first object still counted on it.
    ForcedOption(const ForcedOption&) = delete;
    ForcedOption& operator=(const ForcedOption&) = delete;

private:
    std::string m_name;
};

// Fixture with a context that borrows the connection manager, peer manager, mempool and warnings
// of PeerManagerTest. Tests call Ok when they expect an answer and Error when they expect a
// failure. The components are shared with the fixture, so a test can change a peer or a counter
// directly and see it in the next answer.
class NetCommands : public PeerManagerTest
{
protected:
    NetCommands()
    {
        LendTo(m_context.node.connman, *m_setup->m_connman);
        LendTo(m_context.node.peerman, peerman());
        LendTo(m_context.node.mempool, *m_setup->m_chain.pool);
        LendTo(m_context.node.warnings, m_setup->m_warnings);
    }

    // An error thrown by the command is not caught here, so it ends the test as a failure.
    UniValue Ok(const std::string& method, const std::string& params = "[]") { return Call(method, params, &m_context.node); }
    // Gives "code: message" for a JSON-RPC error and "no error" when the call succeeds. A null
    // node here means the fixture's own context; a test that wants no context at all has to use
    // Call with nullptr.
    std::string Error(const std::string& method, const std::string& params = "[]", node::NodeContext* node = nullptr)
    {
        return RPCErrorText([&] { Call(method, params, node != nullptr ? node : &m_context.node); });
    }

    /** Swaps the real peer manager for the double. */
    void UseChosenStats()
    {
        // The real manager must be given back before the double takes its place, as the context
        // does not own it. peerman() still reaches the real one, so peers can go on being
        // initialised there.
        TakeBack(m_context.node.peerman);
        LendTo(m_context.node.peerman, m_chosen);
    }

    NetContext m_context;
    ChosenStatsPeerManager m_chosen;
};

// Checks the rows in table order, with fourteen in "network" and four in "hidden", then what
// appending them does to a command table.
TEST(NetworkTable, AllEighteenRowsInOrderAndHelpListing)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (const CRPCCommand& command : NetworkRPCCommands()) entries.emplace_back(command.category, command.name);
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                           {"network", "getconnectioncount"}, {"network", "ping"}, {"network", "getpeerinfo"},
                           {"network", "addnode"}, {"network", "disconnectnode"}, {"network", "getaddednodeinfo"},
                           {"network", "getnettotals"}, {"network", "getnetworkinfo"}, {"network", "setban"},
                           {"network", "listbanned"}, {"network", "clearbanned"}, {"network", "setnetworkactive"},
                           {"network", "getnodeaddresses"}, {"network", "getaddrmaninfo"}, {"hidden", "addconnection"},
                           {"hidden", "addpeeraddress"}, {"hidden", "sendmsgtopeer"}, {"hidden", "getrawaddrman"}}));

    CRPCTable table;
    // A table may start with commands of its own, so the names present beforehand are noted and
    // only the difference is compared.
    const std::vector<std::string> before{table.commandNames()};
    AppendNetworkCommands(table);
    std::vector<std::string> added;
    for (const std::string& name : table.commandNames()) {
        if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
    }
    // The names come out alphabetically here, unlike the handler order checked above, and the
    // hidden commands are among them.
    EXPECT_EQ(added, (std::vector<std::string>{"addconnection", "addnode", "addpeeraddress", "clearbanned", "disconnectnode",
                                               "getaddednodeinfo", "getaddrmaninfo", "getconnectioncount", "getnettotals",
                                               "getnetworkinfo", "getnodeaddresses", "getpeerinfo", "getrawaddrman", "listbanned",
                                               "ping", "sendmsgtopeer", "setban", "setnetworkactive"}));
    // The hidden four are callable but not listed.
    const std::string listing{table.helpText("", JSONRPCRequest{})};
    // Only the end of the listing is compared, so sections in front of it may change freely, but
    // the Network section has to stay last.
    EXPECT_TRUE(listing.ends_with("\n\n== Network ==\naddnode \"node\" \"command\" ( v2transport )\nclearbanned\n"
                                  "disconnectnode ( \"address\" nodeid )\ngetaddednodeinfo ( \"node\" )\ngetaddrmaninfo\n"
                                  "getconnectioncount\ngetnettotals\ngetnetworkinfo\ngetnodeaddresses ( count \"network\" )\n"
                                  "getpeerinfo\nlistbanned\nping\nsetban \"subnet\" \"command\" ( bantime absolute )\n"
                                  "setnetworkactive state")) << listing;
}

TEST_F(NetCommands, NoPeers)
{
    EXPECT_EQ(Ok("getpeerinfo").Write(), "[]");
    EXPECT_EQ(Ok("getconnectioncount").Write(), "0");
    // With nobody to ping the command still succeeds, and its answer is null as it is with peers.
    EXPECT_TRUE(Ok("ping").IsNull());
}

// Uses the real peer manager, so the listing depends on the peer being known to both the
// connection manager and the peer manager.
TEST_F(NetCommands, RealPeerManagerListsInitialisedPeersAndPings)
{
    CNode* outbound{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    const UniValue peers{Ok("getpeerinfo")};
    ASSERT_EQ(peers.Size(), 1U) << peers.Write();
    EXPECT_EQ(peers[0]["id"].GetInt<int64_t>(), outbound->GetId());
    EXPECT_EQ(peers[0]["connection_type"].GetStr(), "outbound-full-relay");
    EXPECT_EQ(peers[0]["mapped_as"].GetInt<int64_t>(), 64512);
    EXPECT_EQ(Ok("getconnectioncount").Write(), "1");

    EXPECT_TRUE(Ok("ping").IsNull());
    // The command answers without waiting for a reply; its effect is a request flag on the peer's
    // record, which is what can be checked here.
    EXPECT_TRUE(peerman().GetPeerRef(outbound->GetId())->m_ping_requested);
}

// Fills the connection's own fields and the peer manager's figures with distinct values, so that a
// key reading the wrong field shows up.
TEST_F(NetCommands, PeerObjectHasEveryKeyInOrderWithTheRecordsValues)
{
    UseChosenStats();
    CNodeOptions options;
    // One flag is set but two permissions are expected, "noban" and "download", because NoBan
    // includes the download permission.
    options.permission_flags = NetPermissionFlags::NoBan;
    options.use_v2transport = false;
    // Built by hand because the test needs a chosen bind address, connection name and permission
    // flag. The bind address is what makes "addrbind" appear.
    auto* node{new CNode(m_setup->m_connman->GetNewNodeId(), nullptr, CAddress{LookupNumeric("1.2.3.4", 8333), NODE_NETWORK, 0}, 0, 0,
                         LookupNumeric("127.0.0.1", 18444), "1.2.3.4:8333", CT::MANUAL, false, 0, std::move(options))};
    // The reference is taken before the node goes into the shared list, so it is already counted
    // when other code can find it.
    node->AddRef();
    m_setup->m_connman->AddNode(node);
    peerman().InitializeNode(*node, TEST_LOCAL_SERVICES);
    node->SetAddrLocal(LookupNumeric("5.6.7.8", 1618));
    // Ping times are kept in microseconds and answered in seconds: 1'500'000us becomes 1.5, and
    // the 250'000us below becomes 0.25.
    node->m_last_ping_time = 1'500'000us;
    node->m_min_ping_time = 250'000us;

    CNodeStateStats stats;
    // Bits 0, 3 and 20 give 0x1 + 0x8 + 0x100000 = 0x100009, printed as sixteen hex digits. Bit 20
    // has no name, so it is expected as "UNKNOWN[2^20]".
    stats.m_services = static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | (uint64_t{1} << 20));
    stats.m_ping_wait = 1'500'000us;
    // An amount in the smallest unit, answered with eight decimals: 100 becomes 0.00000100.
    stats.m_feefilter_received = 100;
    // Deliberately not ascending, so the expected [7,5] shows that the heights keep their given
    // order.
    stats.m_heights_in_flight = {7, 5};
    stats.m_sync_height = 9;
    stats.m_common_height = 8;
    stats.m_relays_txs = true;
    stats.m_last_inv_sequence = 3;
    stats.m_inventory_to_send_count = 2;
    stats.m_addr_processed = 11;
    stats.m_addr_rate_limited = 4;
    stats.m_time_offset = -5s;
    m_chosen.m_stats[node->GetId()] = stats;

    const UniValue peers{Ok("getpeerinfo")};
    ASSERT_EQ(peers.Size(), 1U) << peers.Write();
    const UniValue& peer{peers[0]};
    // All 41 keys are compared in order, including those whose values depend on the clock and are
    // therefore not compared below.
    EXPECT_EQ(peer.GetKeys(),
              (std::vector<std::string>{"id", "addr", "addrbind", "addrlocal", "network", "mapped_as", "services", "servicesnames",
                                        "relaytxes", "last_inv_sequence", "inv_to_send", "lastsend", "lastrecv", "last_transaction",
                                        "last_block", "bytessent", "bytesrecv", "conntime", "timeoffset", "pingtime", "minping",
                                        "pingwait", "version", "subver", "inbound", "kep152_hb_to", "kep152_hb_from",
                                        "presynced_headers", "synced_headers", "synced_blocks", "inflight", "addr_relay_enabled",
                                        "addr_processed", "addr_rate_limited", "permissions", "minfeefilter", "bytessent_per_msg",
                                        "bytesrecv_per_msg", "connection_type", "transport_protocol_type", "session_id"}));
    // Values are compared as written JSON, so strings carry their quotes and amounts their exact
    // decimals. "presynced_headers" is -1 because the stats above leave that field at its default.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"addr", R"("1.2.3.4:8333")"},
        {"addrbind", R"("127.0.0.1:18444")"},
        {"addrlocal", R"("5.6.7.8:1618")"},
        {"network", R"("ipv4")"},
        {"mapped_as", "64512"},
        {"services", R"("0000000000100009")"},
        {"servicesnames", R"(["NETWORK","WITNESS","UNKNOWN[2^20]"])"},
        {"relaytxes", "true"},
        {"last_inv_sequence", "3"},
        {"inv_to_send", "2"},
        {"timeoffset", "-5"},
        {"pingtime", "1.5"},
        {"minping", "0.25"},
        {"pingwait", "1.5"},
        {"inbound", "false"},
        {"presynced_headers", "-1"},
        {"synced_headers", "9"},
        {"synced_blocks", "8"},
        {"inflight", "[7,5]"},
        {"addr_processed", "11"},
        {"addr_rate_limited", "4"},
        {"permissions", R"(["noban","download"])"},
        {"minfeefilter", "0.00000100"},
        {"connection_type", R"("manual")"},
        {"transport_protocol_type", R"("v1")"},
        {"session_id", R"("")"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(peer[key].Write(), value) << key;
}

TEST_F(NetCommands, PeerRecordMergeLeavesOutWhatItsRulesSay)
{
    UseChosenStats();
    // Both in the node list; only the first has processing figures.
    CNode* listed{Connect(CT::INBOUND, "9.9.9.9")};
    // This peer gets no entry in m_stats, so the double answers false for it and the listing below
    // has one element, not two.
    Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4");
    // Zero means that no ping was measured. The shortest ping time is left at its initial value,
    // which is likewise treated as unmeasured.
    listed->m_last_ping_time = 0us;
    CNodeStateStats fresh;
    fresh.m_ping_wait = 0us;
    m_chosen.m_stats[listed->GetId()] = fresh;

    const UniValue peers{Ok("getpeerinfo")};
    ASSERT_EQ(peers.Size(), 1U) << peers.Write();
    const UniValue& peer{peers[0]};
    EXPECT_EQ(peer["id"].GetInt<int64_t>(), listed->GetId());
    // Any-address bind, no reported address, no AS mapping, no ping measured or outstanding.
    for (const char* absent : {"addrbind", "addrlocal", "mapped_as", "pingtime", "minping", "pingwait"}) {
        // FindKey needs somewhere to store the index; only whether the key was found matters here.
        size_t position;
        EXPECT_FALSE(peer.FindKey(absent, position)) << absent;
    }
    // The full object has 41 keys and the six optional ones above are missing, which leaves 35.
    // This catches an extra key that the list of absent ones would not.
    EXPECT_EQ(peer.Size(), 35U);
    // Heights that are not yet known are answered as -1 and stay in the object, unlike the ping
    // times, which are left out.
    EXPECT_EQ(peer["presynced_headers"].Write(), "-1");
    EXPECT_EQ(peer["synced_headers"].Write(), "-1");
    EXPECT_EQ(peer["synced_blocks"].Write(), "-1");
    EXPECT_EQ(peer["inflight"].Write(), "[]");
    EXPECT_EQ(peer["services"].GetStr(), "0000000000000000");
    EXPECT_EQ(peer["permissions"].Write(), "[]");
    EXPECT_EQ(peer["inbound"].Write(), "true");
    EXPECT_EQ(peer["transport_protocol_type"].GetStr(), "v1");
}

TEST_F(NetCommands, PingTimesAtTheirLimits)
{
    UseChosenStats();
    // The first row holds the unmeasured values: zero for the last ping and the wait, the largest
    // duration for the shortest ping. The second row sits one step inside each limit, so all three
    // keys appear: 1us is 1e-06 seconds, and the largest value less one is about 9223372036854.775
    // seconds.
    struct Case {
        std::chrono::microseconds last_ping;
        std::chrono::microseconds min_ping;
        std::chrono::microseconds ping_wait;
        std::string pingtime, minping, pingwait; // "" for absent
    } const cases[]{
        {0us, std::chrono::microseconds::max(), 0us, "", "", ""},
        {1us, std::chrono::microseconds{std::numeric_limits<int64_t>::max() - 1}, 1us, "1e-06", "9223372036854.775", "1e-06"},
        {1'500'000us, 1'500'000us, 1'500'000us, "1.5", "1.5", "1.5"},
    };
    CNode* node{Connect(CT::OUTBOUND_FULL_RELAY, "9.9.9.9")};
    for (const Case& c : cases) {
        node->m_last_ping_time = c.last_ping;
        node->m_min_ping_time = c.min_ping;
        CNodeStateStats stats;
        stats.m_ping_wait = c.ping_wait;
        // The whole entry is replaced in each round, so nothing carries over from the row before.
        m_chosen.m_stats[node->GetId()] = stats;
        // Copied out of the answer, because the array it comes from is a temporary that ends with
        // this statement.
        const UniValue peer{Ok("getpeerinfo")[0]};
        for (const auto& [key, want] : {std::pair{"pingtime", c.pingtime}, std::pair{"minping", c.minping}, std::pair{"pingwait", c.pingwait}}) {
            size_t position;
            if (want.empty()) {
                EXPECT_FALSE(peer.FindKey(key, position)) << key << " " << c.last_ping.count();
            } else {
                // Stops the test at once, since the next line reads the key that was just looked
                // for.
                ASSERT_TRUE(peer.FindKey(key, position)) << key << " " << c.last_ping.count();
                // Compared as doubles, not as text. Near 9.2e12 neighbouring doubles lie about
                // 0.002 apart, so the digits cut from the expected text after .775 do not matter.
                EXPECT_DOUBLE_EQ(peer[key].GetReal(), std::stod(want)) << key;
            }
        }
    }
}

TEST_F(NetCommands, PerMessageCountsKeepOnlyNonZeroInKeyOrder)
{
    UseChosenStats();
    CNode* node{Connect(CT::OUTBOUND_FULL_RELAY, "9.9.9.9")};
    // Default figures are enough here: without an entry the peer would not be listed at all.
    m_chosen.m_stats[node->GetId()] = CNodeStateStats{};
    {
        // The send counters are guarded by this mutex. The block ends the lock before the command
        // runs, since the handler reads the same counters.
        std::lock_guard lock{node->m_send_mutex};
        node->mapSendBytesPerMsgType["version"] = 126;
        node->mapSendBytesPerMsgType["verack"] = 24;
        // An explicit zero must disappear like a missing entry. The other two are inserted as
        // version, then verack, and come out in key order.
        node->mapSendBytesPerMsgType["addr"] = 0;
    }
    const UniValue peer{Ok("getpeerinfo")[0]};
    // The receive map starts with every known type at 0: none of them shows.
    EXPECT_EQ(peer["bytessent_per_msg"].Write(), R"({"verack":24,"version":126})");
    EXPECT_EQ(peer["bytesrecv_per_msg"].Write(), "{}");
}

// Tells two failures apart: a context that lacks a component gives -31, and a request without a
// context gives -32603.
TEST_F(NetCommands, MissingComponents)
{
    const std::string p2p_missing{"-31: Error: Peer-to-peer functionality missing or disabled"};
    const std::string no_context{"-32603: Node context not found"};

    NetContext without_connman;
    for (const char* method : {"getpeerinfo", "getconnectioncount", "getnettotals"}) {
        EXPECT_EQ(Error(method, "[]", &without_connman.node), p2p_missing) << method;
    }
    // Kept out of the loop because this command needs an argument; without one it would answer
    // with its help and never reach the missing component.
    EXPECT_EQ(Error("setnetworkactive", "[true]", &without_connman.node), p2p_missing);

    // A node list with a peer but no peer manager: the listing fails as a whole, the count answers.
    Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4");
    NetContext without_peerman;
    LendTo(without_peerman.node.connman, *m_setup->m_connman);
    // The connection manager is lent and has a peer, so this error can only come from the missing
    // peer manager. The peer is not listed with half its fields.
    EXPECT_EQ(Error("getpeerinfo", "[]", &without_peerman.node), p2p_missing);
    EXPECT_EQ(Error("ping", "[]", &without_peerman.node), p2p_missing);
    // Counting needs the connection manager alone, so it still answers.
    EXPECT_EQ(Call("getconnectioncount", "[]", &without_peerman.node).Write(), "1");

    for (const char* method : {"getpeerinfo", "getconnectioncount", "ping", "getnettotals", "getnetworkinfo"}) {
        EXPECT_EQ(RPCErrorText([&] { Call(method, "[]", nullptr); }), no_context) << method;
    }
    EXPECT_EQ(RPCErrorText([&] { Call("setnetworkactive", "[true]", nullptr); }), no_context);
}

// Checks key order and values with one inbound and two outbound peers, the block-relay peer
// counting as outbound.
TEST_F(NetCommands, NetworkInfoKeysInHandlerOrder)
{
    // The four bits are 0x1, 0x8, 0x400 and 0x800, which add up to 0xc09, the value expected in
    // "localservices".
    m_setup->m_connman->AddLocalServices(static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_NETWORK_LIMITED | NODE_P2P_V2));
    Connect(CT::INBOUND, "9.9.9.9");
    Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4");
    Connect(CT::BLOCK_RELAY, "5.6.7.8");
    const UniValue info{Ok("getnetworkinfo")};
    EXPECT_EQ(info.GetKeys(), (std::vector<std::string>{"version", "zeltar_version", "subversion", "protocolversion", "localservices",
                                                        "localservicesnames", "localrelay", "timeoffset", "networkactive", "connections",
                                                        "connections_in", "connections_out", "networks", "relayfee", "incrementalfee",
                                                        "localaddresses", "warnings"}));
    const std::vector<std::pair<std::string, std::string>> expected{
        {"version", "310000"},
        {"zeltar_version", "302"},
        {"subversion", R"("/Zlettin:0.3.2/")"},
        {"protocolversion", "70016"},
        {"localservices", R"("0000000000000c09")"},
        {"localservicesnames", R"(["NETWORK","WITNESS","NETWORK_LIMITED","P2P_V2"])"},
        {"localrelay", "true"},
        {"timeoffset", "0"},
        {"networkactive", "true"},
        {"connections", "3"},
        {"connections_in", "1"},
        {"connections_out", "2"},
        {"relayfee", "0.00000100"},
        {"incrementalfee", "0.00000100"},
        {"warnings", "[]"},
    };
    // The keys left out of this list, "networks" and "localaddresses", hold nested values and are
    // checked apart from the plain ones.
    for (const auto& [key, value] : expected) EXPECT_EQ(info[key].Write(), value) << key;

    std::vector<std::string> names;
    for (const UniValue& network : info["networks"].GetValues()) {
        names.push_back(network["name"].GetStr());
        EXPECT_EQ(network.GetKeys(), (std::vector<std::string>{"name", "limited", "reachable", "proxy", "proxy_randomize_credentials"}));
        // The two fields must always be opposites, whichever networks happen to be reachable in
        // this process.
        EXPECT_EQ(network["limited"].GetBool(), !network["reachable"].GetBool());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns"}));

    // Forced only now, after the checks above have seen "warnings" as an array. With the option
    // on, the same key holds a single string.
    ForcedOption deprecated{"deprecatedrpc", "warnings"};
    EXPECT_EQ(Ok("getnetworkinfo")["warnings"].Write(), R"("")");
}

TEST_F(NetCommands, NetworksFollowTheReachableSetAndLocalAddressesTheTable)
{
    // Both are process-wide: each change is undone when the test ends, whatever it found.
    struct Restore {
        // Both members are read when restore is declared, so that has to come before the first
        // change further down.
        bool ipv6_reachable{g_reachable_networks.Contains(NET_IPV6)};
        LocalAddressMap local{CConnman::CopyLocalAddresses()};
        ~Restore()
        {
            // Added back only if it was reachable at the start, so the test never makes a network
            // reachable that was not.
            if (ipv6_reachable) g_reachable_networks.Add(NET_IPV6);
            const std::lock_guard lock{g_local_addresses_mutex};
            g_local_addresses = local;
        }
    } restore;
    g_reachable_networks.Remove(NET_IPV6);
    {
        // The block releases the mutex before the command runs, because the command needs the same
        // table.
        const std::lock_guard lock{g_local_addresses_mutex};
        g_local_addresses.clear();
        g_local_addresses[LookupNumeric("5.6.7.8", 0)] = LocalAddressInfo{SCORE_BIND, 1618};
        g_local_addresses[LookupNumeric("1.2.3.4", 0)] = LocalAddressInfo{SCORE_MANUAL, 18444};
    }
    const UniValue info{Ok("getnetworkinfo")};
    // The networks come in a fixed order with ipv6 second. A removed network is still listed,
    // marked as limited and not reachable.
    const UniValue& ipv6{info["networks"][1]};
    EXPECT_EQ(ipv6["name"].GetStr(), "ipv6");
    EXPECT_EQ(std::pair(ipv6["limited"].GetBool(), ipv6["reachable"].GetBool()), std::pair(true, false));
    EXPECT_EQ(info["localaddresses"].Write(),
              R"([{"address":"1.2.3.4","port":18444,"score":4},{"address":"5.6.7.8","port":1618,"score":2}])");
}

TEST_F(NetCommands, NetworkInfoLeavesOutTheGroupsOfMissingComponents)
{
    // Each row names a component, a function that removes it from a fully lent context, and the
    // keys that must vanish with it.
    struct Case {
        std::string label;
        void (*drop)(node::NodeContext&);
        std::vector<std::string> absent;
    } const cases[]{
        {"connman", [](node::NodeContext& n) { TakeBack(n.connman); },
         {"localservices", "localservicesnames", "networkactive", "connections", "connections_in", "connections_out"}},
        {"peerman", [](node::NodeContext& n) { TakeBack(n.peerman); }, {"localrelay", "timeoffset"}},
        {"mempool", [](node::NodeContext& n) { TakeBack(n.mempool); }, {"relayfee", "incrementalfee"}},
    };
    // The complete key list is taken from a real answer, so this test needs no second copy of it.
    const std::vector<std::string> all{Ok("getnetworkinfo").GetKeys()};
    for (const Case& c : cases) {
        // A fresh context in each round, so that just one component is missing at a time.
        NetContext context;
        LendTo(context.node.connman, *m_setup->m_connman);
        LendTo(context.node.peerman, peerman());
        LendTo(context.node.mempool, *m_setup->m_chain.pool);
        LendTo(context.node.warnings, m_setup->m_warnings);
        c.drop(context.node);
        std::vector<std::string> want;
        for (const std::string& key : all) {
            // Filtering the full list keeps its order, so the comparison also shows that the
            // remaining keys did not move.
            if (std::find(c.absent.begin(), c.absent.end(), key) == c.absent.end()) want.push_back(key);
        }
        EXPECT_EQ(Call("getnetworkinfo", "[]", &context.node).GetKeys(), want) << c.label;
    }

    // Warnings are not optional like the other three: their absence is an internal check failure
    // and not a shorter answer. The peer manager and mempool are missing here too, which the
    // handler accepts.
    NetContext no_warnings;
    LendTo(no_warnings.node.connman, *m_setup->m_connman);
    try {
        Call("getnetworkinfo", "[]", &no_warnings.node);
        ADD_FAILURE() << "no internal-check failure";
    } catch (const NonFatalCheckError& e) {
        // The check's message quotes the failed expression, which proves that it was this
        // component and no other.
        EXPECT_NE(std::string{e.what()}.find("node.warnings"), std::string::npos) << e.what();
    }
}

TEST_F(NetCommands, NetworkInfoHoldsCsMainForTheWholeCall)
{
    // The double records whether cs_main was held when the handler queried it, which the real
    // manager would not reveal.
    UseChosenStats();
    Ok("getnetworkinfo");
    EXPECT_TRUE(m_chosen.m_cs_main_held_in_query);

    // Two signals order the threads: "holding" says that the lock is taken, "release" lets the
    // holder drop it. Without the first, the command might start before the lock was held.
    std::promise<void> holding;
    std::promise<void> release;
    std::thread holder{[&] {
        std::lock_guard lock{cs_main};
        holding.set_value();
        release.get_future().wait();
    }};
    holding.get_future().wait();
    // The launch policy forces a separate thread. A deferred call would not start until get(), and
    // the wait below would then not report a timeout.
    std::future<UniValue> answer{std::async(std::launch::async, [&] { return Ok("getnetworkinfo"); })};
    // The answer cannot come while another thread holds cs_main; a wrong order would show here.
    EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
    // Has to be reached even if the wait above gave the wrong result, so that check must not end
    // the test: the holder would stay blocked and its thread unjoined.
    release.set_value();
    holder.join();
    // Once the lock is free the waiting call finishes normally, so it was only delayed.
    EXPECT_EQ(answer.get()["version"].Write(), "310000");
}

TEST_F(NetCommands, NetTotalsWithoutUploadTarget)
{
    m_setup->m_connman->CountBytesReceived(40);
    m_setup->m_connman->CountBytesSent(25);
    // The clock is read before and after the call in the answer's own unit, milliseconds, so the
    // reported time can be bounded without fixing the clock.
    const auto before{std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()};
    const UniValue totals{Ok("getnettotals")};
    const auto after{std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()};
    EXPECT_EQ(totals.GetKeys(), (std::vector<std::string>{"totalbytesrecv", "totalbytessent", "timemillis", "uploadtarget"}));
    EXPECT_EQ(totals["totalbytesrecv"].Write(), "40");
    EXPECT_EQ(totals["totalbytessent"].Write(), "25");
    EXPECT_GE(totals["timemillis"].GetInt<int64_t>(), before);
    EXPECT_LE(totals["timemillis"].GetInt<int64_t>(), after);
    // With no target set, zero means unlimited: the target is not reached, old blocks are still
    // served, and the remaining bytes and time are zero.
    EXPECT_EQ(totals["uploadtarget"].Write(),
              R"({"timeframe":86400,"target":0,"target_reached":false,"serve_historical_blocks":true,"bytes_left_in_cycle":0,"time_left_in_cycle":0})");
}

TEST_F(NetCommands, SetNetworkActiveAnswersTheFlagAfterTheCall)
{
    // The answer is the state after the switch, not the previous one. Repeating the same value
    // below changes nothing and gives the same answer.
    EXPECT_EQ(Ok("setnetworkactive", "[false]").Write(), "false");
    EXPECT_FALSE(m_setup->m_connman->GetNetworkActive());
    EXPECT_EQ(Ok("getnetworkinfo")["networkactive"].Write(), "false");
    EXPECT_EQ(Ok("setnetworkactive", "[false]").Write(), "false");
    EXPECT_EQ(Ok("setnetworkactive", "[true]").Write(), "true");
    EXPECT_TRUE(m_setup->m_connman->GetNetworkActive());
    // Only the error code is compared, so the wording of the type error may change.
    EXPECT_EQ(Error("setnetworkactive", R"(["x"])").substr(0, 4), "-3: ");
}

TEST_F(NetCommands, AnswersFitTheirDocumentation)
{
    // Has to be alive during the calls below, so that it covers every answer of this test.
    DocCheckOn doc_check;
    UseChosenStats();
    CNode* node{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    // The smallest measured ping, so that the optional ping keys appear and are covered as well;
    // zero would leave them out.
    node->m_last_ping_time = 1us;
    node->m_min_ping_time = 1us;
    CNodeStateStats stats;
    stats.m_ping_wait = 1us;
    m_chosen.m_stats[node->GetId()] = stats;
    for (const char* method : {"getpeerinfo", "getconnectioncount", "ping", "getnettotals", "getnetworkinfo"}) {
        EXPECT_EQ(Error(method), "no error") << method;
    }
    EXPECT_EQ(Error("setnetworkactive", "[true]"), "no error");
}

/** The text of the plain error a call throws (the table reports it as -1), or what it threw instead. */
std::string PlainErrorText(const std::function<void()>& call)
{
    // JSON-RPC errors are thrown as UniValue, which is no standard exception, so they need a
    // handler of their own. Their text gets a prefix, so a coded error can never equal the plain
    // text that a test expects.
    try {
        call();
    } catch (const UniValue& error) {
        return "JSON-RPC error " + error.Write();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// Adds what the commands for manual connections need: nodes with a chosen connection name and
// parameter arrays built from values.
class ManualCommands : public NetCommands
{
protected:
    /** A node in the list under this connection name, known to the peer manager. */
    CNode* Named(ConnectionType type, const std::string& ip, const std::string& name)
    {
        // The name is passed separately from the address, because disconnectnode compares the name
        // as text. The bind address is left empty.
        auto* node{new CNode(m_setup->m_connman->GetNewNodeId(), nullptr, CAddress{LookupNumeric(ip, 8333), NODE_NETWORK, 0}, 0, 0, CService{},
                             name, type, false, 0)};
        node->AddRef();
        m_setup->m_connman->AddNode(node);
        peerman().InitializeNode(*node, TEST_LOCAL_SERVICES);
        return node;
    }

    // Building the array from values lets Write do the escaping, so a word with a line break still
    // gives valid JSON.
    static UniValue Params(const std::vector<UniValue>& values)
    {
        UniValue params{UniValue::VARR};
        for (const UniValue& value : values) params.PushBack(value);
        return params;
    }
};

TEST_F(ManualCommands, AddnodeWordsAreExactAndComeBeforeTheConnectionManager)
{
    const std::string help{HelpOf("addnode")};
    ASSERT_TRUE(help.starts_with("addnode \"node\" \"command\" ( v2transport )\n")) << help;
    // Has no connection manager. A wrong word must give the same help text here as with the full
    // context, which shows that the word is checked first.
    NetContext empty;
    // Near misses in letter case, a trailing space or a line break, and the empty word: nothing is
    // trimmed or folded.
    for (const char* word : {"ADD", "Add", "add ", "onetry\n", ""}) {
        const std::string params{UniValue{Params({"1.2.3.4", std::string{word}})}.Write()};
        EXPECT_EQ(PlainErrorText([&] { Call("addnode", params, &m_context.node); }), help) << word;
        EXPECT_EQ(PlainErrorText([&] { Call("addnode", params, &empty.node); }), help) << word;
    }
}

TEST_F(ManualCommands, V2RequestsNeedTheNodesV2Bit)
{
    // The v2 check comes before the command word is acted on, so even a removal is refused while
    // the node lacks the bit.
    EXPECT_EQ(Error("addnode", R"(["x", "remove", true])"), "-8: Error: v2transport requested but not enabled (see -v2transport)");
    EXPECT_EQ(Error("addnode", R"(["x", "add", true])"), "-8: Error: v2transport requested but not enabled (see -v2transport)");
    EXPECT_EQ(Error("addconnection", R"(["127.0.0.1:1", "feeler", true])"),
              "-8: Error: Adding v2transport connections requires -v2transport init flag to be set.");
    // The refused add must not have left an entry behind.
    EXPECT_EQ(Ok("getaddednodeinfo").Write(), "[]");

    m_setup->m_connman->AddLocalServices(NODE_P2P_V2);
    // The same call now passes the v2 check and fails later, because "x" was never added.
    EXPECT_EQ(Error("addnode", R"(["x", "remove", true])"), "-24: Error: Node could not be removed. It has not been added previously.");
    EXPECT_TRUE(Ok("addnode", R"(["x", "add"])").IsNull());
    // No third argument was given, so the entry took its v2 setting from the node's own services,
    // which now include the bit.
    EXPECT_EQ(m_setup->m_connman->ListAddedNodes(true).at(0).m_entry, (AddedNodeEntry{"x", true}));
}

TEST_F(ManualCommands, AddAndRemoveChangeOnlyTheList)
{
    // Taken from the chain parameters, so the test does not depend on which port that chain uses.
    const std::string default_port{std::to_string(GetChainParams().defaultPort)};
    EXPECT_TRUE(Ok("addnode", R"(["127.0.0.1:18444", "add"])").IsNull());
    EXPECT_EQ(Error("addnode", R"(["127.0.0.1:18444", "add"])"), "-23: Error: Node already added");
    EXPECT_TRUE(Ok("addnode", R"(["127.0.0.1:)" + default_port + R"(", "add"])").IsNull());
    // The same numeric service, written without the default port.
    EXPECT_EQ(Error("addnode", R"(["127.0.0.1", "add"])"), "-23: Error: Node already added");
    // The .invalid ending is reserved and never resolves, so adding a name cannot depend on a
    // lookup.
    EXPECT_TRUE(Ok("addnode", R"(["a.invalid", "add"])").IsNull());
    EXPECT_TRUE(Ok("addnode", R"(["b.invalid", "add"])").IsNull());
    // Adding only puts entries in the list; none of the adds above opened a connection.
    EXPECT_EQ(Ok("getconnectioncount").Write(), "0");

    CNode* connected{Named(CT::MANUAL, "127.0.0.1", "127.0.0.1:18444")};
    EXPECT_TRUE(Ok("addnode", R"(["127.0.0.1:18444", "remove"])").IsNull());
    // Removing the entry does not disconnect a peer of the same name; that is left to
    // disconnectnode.
    EXPECT_FALSE(connected->m_disconnect_requested);
    EXPECT_EQ(Error("addnode", R"(["127.0.0.1:18444", "remove"])"), "-24: Error: Node could not be removed. It has not been added previously.");
    std::vector<std::string> left;
    for (const AddedNodeStatus& status : m_setup->m_connman->ListAddedNodes(true)) left.push_back(status.m_entry.m_text);
    // The remaining entries keep the order in which they were added and the text with which they
    // were added.
    EXPECT_EQ(left, (std::vector<std::string>{"127.0.0.1:" + default_port, "a.invalid", "b.invalid"}));
}

TEST_F(ManualCommands, AddedNodeInfoShowsEachEntrysConnection)
{
    EXPECT_EQ(Ok("getaddednodeinfo").Write(), "[]");
    // Naming an entry that does not exist is an error, while listing everything with no entries
    // gives an empty array.
    EXPECT_EQ(Error("getaddednodeinfo", R"(["x"])"), "-24: Error: Node has not been added.");
    for (const char* text : {"1.2.3.4:8333", "5.6.7.8:8333", "9.9.9.9:8333"}) Ok("addnode", std::string{"[\""} + text + "\", \"add\"]");
    // An entry counts as connected even when the peer opened the connection. The direction is
    // reported, so this one shows "inbound" and the manual one "outbound".
    Connect(CT::INBOUND, "1.2.3.4");
    Connect(CT::MANUAL, "5.6.7.8");
    EXPECT_EQ(Ok("getaddednodeinfo").Write(),
              R"([{"addednode":"1.2.3.4:8333","connected":true,"addresses":[{"address":"1.2.3.4:8333","connected":"inbound"}]},)"
              R"({"addednode":"5.6.7.8:8333","connected":true,"addresses":[{"address":"5.6.7.8:8333","connected":"outbound"}]},)"
              R"({"addednode":"9.9.9.9:8333","connected":false,"addresses":[]}])");
    EXPECT_EQ(Ok("getaddednodeinfo", R"(["9.9.9.9:8333"])").Write(), R"([{"addednode":"9.9.9.9:8333","connected":false,"addresses":[]}])");
    EXPECT_EQ(Error("getaddednodeinfo", R"(["9.9.9.9"])"), "-24: Error: Node has not been added.");
}

TEST_F(ManualCommands, DisconnectNodeByNameOrId)
{
    CNode* by_name{Named(CT::MANUAL, "1.2.3.4", "1.2.3.4:8333")};
    CNode* by_id{Named(CT::OUTBOUND_FULL_RELAY, "5.6.7.8", "5.6.7.8:8333")};
    const std::string id{std::to_string(by_id->GetId())};
    // An empty or null address next to an id counts as not given, so the id decides. An empty
    // address alone is searched for as a name and gives -29, while no argument at all gives
    // -32602. A null "marked" means that neither peer may be touched.
    struct Case {
        std::string params;
        std::string error; // "" when the call succeeds
        CNode* marked;
    } const cases[]{
        {R"(["1.2.3.4:8333"])", "", by_name},
        {"[\"\", " + id + "]", "", by_id},
        {"[null, " + id + "]", "", by_id},
        {"[\"x\", " + id + "]", "-32602: Only one of address and nodeid should be provided.", nullptr},
        {"[]", "-32602: Only one of address and nodeid should be provided.", nullptr},
        {R"([""])", "-29: Node not found in connected nodes", nullptr},
        // Compared as written, not parsed: the same address in another form is not found.
        {R"(["1.2.3.4"])", "-29: Node not found in connected nodes", nullptr},
        {"[null, 999]", "-29: Node not found in connected nodes", nullptr},
    };
    for (const Case& c : cases) {
        // The flag stays set once requested, so both are cleared before each case.
        by_name->m_disconnect_requested = false;
        by_id->m_disconnect_requested = false;
        EXPECT_EQ(Error("disconnectnode", c.params), c.error.empty() ? "no error" : c.error) << c.params;
        // Both peers are checked every time, so a case that marks the wrong one, or marks one
        // despite an error, is caught.
        EXPECT_EQ(by_name->m_disconnect_requested, c.marked == by_name) << c.params;
        EXPECT_EQ(by_id->m_disconnect_requested, c.marked == by_id) << c.params;
    }
}

TEST_F(ManualCommands, OnetryDialsOnceAsAManualConnectionWithoutASlot)
{
    // This test uses a connection manager of its own that records each dial, in place of the
    // fixture's.
    NetGroupManager netgroup{{}, {}};
    AddrMan addrman{netgroup, true, 0};
    ServiceRuleEvents events;
    RecordingConnman connman{1, 2, addrman, netgroup, GetChainParams(), true, std::make_shared<CThreadInterrupt>()};
    CConnman::Options options;
    options.m_automatic_limit = 125;
    options.m_msgproc = &events;
    connman.ApplyOptions(options);
    // Each attempt is reported as a success without being carried out, so the first part opens no
    // connection.
    connman.m_outcome = [](const DialRecord&) { return true; };
    NetContext context;
    LendTo(context.node.connman, connman);

    EXPECT_TRUE(Call("addnode", R"(["127.0.0.1:9", "onetry"])", &context.node).IsNull());
    // Comes after the first call on purpose: that dial is expected without v2. The second takes v2
    // as its default from the new bit, and the third turns it off by argument.
    connman.AddLocalServices(NODE_P2P_V2);
    EXPECT_TRUE(Call("addnode", R"(["[::1]:9", "onetry"])", &context.node).IsNull());
    EXPECT_TRUE(Call("addnode", R"(["[::1]:9", "onetry", false])", &context.node).IsNull());
    const std::vector<DialRecord> dials{connman.Dials()};
    // The size has to be right before the loop, which uses the same index for the expected list.
    ASSERT_EQ(dials.size(), 3U);
    const std::vector<std::pair<std::string, bool>> expected{{"127.0.0.1:9", false}, {"[::1]:9", true}, {"[::1]:9", false}};
    for (size_t i{0}; i < dials.size(); ++i) {
        // The target is passed on as text in dest, so the address field stays invalid. The dial
        // uses no slot grant and does not count a failure.
        EXPECT_FALSE(dials[i].addr.IsValid()) << i;
        EXPECT_FALSE(dials[i].count_failure) << i;
        EXPECT_FALSE(dials[i].had_grant) << i;
        EXPECT_EQ(dials[i].type, CT::MANUAL) << i;
        EXPECT_FALSE(dials[i].proxy) << i;
        EXPECT_EQ(std::pair(dials[i].dest, dials[i].use_v2), expected[i]) << i;
    }
    // A one-time attempt leaves no entry in the list of added nodes.
    EXPECT_EQ(Call("getaddednodeinfo", "[]", &context.node).Write(), "[]");

    // The real attempt: nothing while network activity is off, nothing twice to one name.
    connman.m_pass_through = true;
    const size_t before{connman.GetNodeCount(ConnectionDirection::Both)};
    connman.SetNetworkActive(false);
    // The command answers null although nothing was dialled: onetry does not report whether the
    // attempt led to a connection.
    EXPECT_TRUE(Call("addnode", R"(["127.0.0.1:9", "onetry"])", &context.node).IsNull());
    connman.SetNetworkActive(true);
    EXPECT_TRUE(Call("addnode", R"(["127.0.0.1:9", "onetry"])", &context.node).IsNull());
    EXPECT_EQ(connman.GetNodeCount(ConnectionDirection::Both), before);
    TakeBack(context.node.connman);
}

TEST_F(ManualCommands, AddConnectionChecksChainThenTypeThenV2ThenCapacity)
{
    const std::string help{HelpOf("addconnection")};
    ASSERT_TRUE(help.starts_with("addconnection \"address\" \"connection_type\" v2transport\n")) << help;
    {
        SelectChainParams(ChainType::SIGNET);
        // The chain selection is process-wide. The destructor puts regtest back when the block
        // ends, however it ends, so the checks below and later tests run on it again.
        struct BackToRegtest {
            ~BackToRegtest() { SelectChainParams(ChainType::REGTEST); }
        } back;
        NetContext empty;
        // One type is unsupported and the other valid, both with v2 requested and no connection
        // manager. All get the chain error, so the chain is checked before the rest.
        for (const char* type : {"inbound", "feeler"}) {
            const std::string params{std::string{R"(["127.0.0.1:1", ")"} + type + R"(", true])"};
            EXPECT_EQ(PlainErrorText([&] { Call("addconnection", params, &empty.node); }), "addconnection is for regression testing (-regtest mode) only.");
        }
    }
    // The v2 bit is not set and v2 is requested, yet the answer is the help text: the type is
    // checked first. Here the help comes as a coded -8 error, where addnode throws it as a plain
    // one.
    for (const char* type : {"inbound", "manual", "private-broadcast", "FEELER", "feeler-"}) {
        const std::string params{std::string{R"(["127.0.0.1:1", ")"} + type + R"(", true])"};
        EXPECT_EQ(Error("addconnection", params), "-8: " + help)
            << type;
    }
    // Stripped of surrounding whitespace before the v2 check; -34 without a free slot or at the type's limit.
    EXPECT_EQ(Error("addconnection", R"(["127.0.0.1:1", " feeler\t", true])"),
              "-8: Error: Adding v2transport connections requires -v2transport init flag to be set.");
    // Two listed peers of this type bring it to its limit. The call then declines v2, as it would
    // otherwise stop at the v2 check before reaching capacity.
    Connect(CT::BLOCK_RELAY, "1.2.3.4");
    Connect(CT::BLOCK_RELAY, "5.6.7.8");
    EXPECT_EQ(Error("addconnection", R"(["127.0.0.1:1", "block-relay-only", false])"), "-34: Error: Already at capacity for specified connection type.");
}

TEST_F(ManualCommands, SendMsgToPeerChecksTypeThenPayloadThenPeer)
{
    CNode* node{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    // The far end of the connection just made, from which the bytes that were sent are read back
    // below.
    const std::unique_ptr<Sock>& peer_end{m_peer_socks.back()};
    const std::string id{std::to_string(node->GetId())};
    NetContext empty;
    // Run with and without a connection manager: both give the same errors, so type and payload
    // are checked before the manager is looked up.
    for (node::NodeContext* context : {&m_context.node, &empty.node}) {
        EXPECT_EQ(RPCErrorText([&] { Call("sendmsgtopeer", "[" + id + R"(, "abcdefghijklm", ""])", context); }), "-8: Error: msg_type too long, max length is 12");
        // Not hex, an odd number of digits, a 0x prefix, and a space inside a byte. A space
        // between whole bytes is accepted, as "ff ff" shows further down.
        for (const char* payload : {"zz", "fff", "0x00", "f f"}) {
            EXPECT_EQ(RPCErrorText([&] { Call("sendmsgtopeer", "[" + id + R"(, "ping", ")" + payload + R"("])", context); }), "-8: Error parsing input for msg") << payload;
        }
    }
    // Type and payload are valid here, so the call gets as far as the missing connection manager.
    EXPECT_EQ(RPCErrorText([&] { Call("sendmsgtopeer", "[" + id + R"(, "ping", ""])", &empty.node); }), "-31: Error: Peer-to-peer functionality missing or disabled");
    // Still in its handshake, then an unknown id.
    EXPECT_EQ(Error("sendmsgtopeer", "[" + id + R"(, "abcdefghijkl", ""])"), "-1: Error: Could not send message to peer");
    EXPECT_EQ(Error("sendmsgtopeer", R"([999, "abcdefghijkl", ""])"), "-1: Error: Could not send message to peer");

    // The same call failed above only because the handshake was unfinished; setting the flag is
    // enough to let it through.
    node->m_handshake_done = true;
    EXPECT_EQ(Ok("sendmsgtopeer", "[" + id + R"(, "abcdefghijkl", ""])").Write(), "{}");
    EXPECT_EQ(Ok("sendmsgtopeer", "[" + id + R"(, "", "ff ff"])").Write(), "{}");
    // Two messages with 24-byte headers, the first with no payload and the second with two bytes,
    // make 50 bytes.
    const std::vector<uint8_t> wire{ReadUpTo(*peer_end, 24 + 24 + 2)};
    ASSERT_EQ(wire.size(), 50U);
    // In a v1 header the type follows the four start bytes and takes twelve, so it spans offsets 4
    // to 16 from the message's start.
    const auto type_at{[&](size_t start) { return std::string(wire.begin() + start + 4, wire.begin() + start + 16); }};
    EXPECT_EQ(type_at(0), "abcdefghijkl");
    // An empty type is sent as twelve zero bytes, while the twelve-letter type above fills the
    // field with no terminator.
    EXPECT_EQ(type_at(24), std::string(12, '\0'));
    // The second payload starts at 48, after the first header and the second one.
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 48, wire.end()), (std::vector<uint8_t>{0xff, 0xff}));
}

TEST_F(ManualCommands, MissingComponents)
{
    NetContext empty;
    // Each parameter set is valid, so the calls get past the argument checks and fail on the
    // component or the context.
    const std::vector<std::pair<std::string, std::string>> calls{
        {"addnode", R"(["1.2.3.4", "add"])"},
        {"disconnectnode", R"(["1.2.3.4"])"},
        {"getaddednodeinfo", "[]"},
        {"addconnection", R"(["1.2.3.4:1", "feeler", false])"},
        {"sendmsgtopeer", R"([0, "ping", ""])"},
    };
    for (const auto& [method, params] : calls) {
        EXPECT_EQ(RPCErrorText([&] { Call(method, params, &empty.node); }), "-31: Error: Peer-to-peer functionality missing or disabled") << method;
        EXPECT_EQ(RPCErrorText([&] { Call(method, params, nullptr); }), "-32603: Node context not found") << method;
    }
}

/** The help texts checked in under src/test/data/rpc_net_help, one file per command. New texts are
 *  written by ZELTAR_WRITE_HELP_TEXTS=<dir> ./build/src/test/test_zeltar --gtest_filter=NetworkHelp.*
 *  and checked in only after each line was read against the method's documented wording. */
TEST(NetworkHelp, TextsEqualTheCheckedInTexts)
{
    // When unset, the test only compares. When set, it also writes the current texts into that
    // directory.
    const char* write_to{std::getenv("ZELTAR_WRITE_HELP_TEXTS")};
    const auto read{[&](const std::string& name) {
        // A file's name up to its first "_" is its method.
        if (write_to != nullptr) {
            // The text is produced at this moment, so options in force now shape it.
            // "getnetworkinfo_deprecated_warnings" is cut to "getnetworkinfo"; a name without "_"
            // is used whole, since substr then runs to the end.
            std::ofstream{std::string{write_to} + "/" + name + ".txt", std::ios::binary} << HelpOf(name.substr(0, name.find('_')));
        }
        // Always read from the checked-in directory, even while writing elsewhere, so new texts do
        // not make the test pass by themselves. A file that cannot be opened gives empty text and
        // so a mismatch.
        std::ifstream file{std::string{ZELTAR_TEST_DATA_DIR} + "/rpc_net_help/" + name + ".txt", std::ios::binary};
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }};
    for (const char* method : {"getconnectioncount", "ping", "getpeerinfo", "getnettotals", "setnetworkactive", "addnode",
                               "disconnectnode", "getaddednodeinfo", "addconnection", "sendmsgtopeer", "setban", "listbanned",
                               "clearbanned", "getnodeaddresses", "getaddrmaninfo", "addpeeraddress", "getrawaddrman"}) {
        EXPECT_EQ(HelpOf(method), read(method)) << method;
    }
    // Kept out of the loop because this command has two texts, one without and one with the
    // deprecated option.
    EXPECT_EQ(HelpOf("getnetworkinfo"), read("getnetworkinfo"));
    // Must stay in force for the next line, both for the comparison and for a text that may be
    // written there.
    ForcedOption deprecated{"deprecatedrpc", "warnings"};
    EXPECT_EQ(HelpOf("getnetworkinfo"), read("getnetworkinfo_deprecated_warnings"));
}

} // namespace
