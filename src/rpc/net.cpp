// The network command group: the peer listing (getpeerinfo, getconnectioncount, ping), the manual
// connection commands (addnode, disconnectnode, getaddednodeinfo, addconnection, sendmsgtopeer), the
// network state (getnetworkinfo, getnettotals, setnetworkactive), the ban list (setban, listbanned,
// clearbanned), the address manager's views (getnodeaddresses, getaddrmaninfo, addpeeraddress,
// getrawaddrman) and the group's method table.
#include <rpc/net.h>

#include <addrman.h>
#include <addrman_impl.h>
#include <banman.h>
#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <net.h>
#include <net_local.h>
#include <net_node.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <net_types.h>
#include <netbase.h>
#include <node/connection_types.h>
#include <node/context.h>
#include <node/warnings.h>
#include <protocol.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/reachable_networks.h>
#include <util/semaphore.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

using RType = RPCResult::Type;

/** Reported as "version" whatever this node's release: clients of the parent software pick their decoding by it. */
constexpr int NETWORK_INFO_BASE_VERSION{310000};

// Builds the list of connection types for the getpeerinfo help. Entries are joined with ",\n" and
// the last one has no ending, because the caller adds the closing ".\n" itself. The returned
// reference stays valid until exit, since the string is a function-local static.
const std::string& ConnectionTypeDocs()
{
    // The array size is written out, so adding an entry means raising the 7. One entry too many
    // fails to compile, but one too few compiles: the missing element becomes an empty view and
    // the joined text then ends in a stray ",\n".
    static const std::string docs{util::Join(std::array<std::string_view, 7>{
                                                 "outbound-full-relay (default automatic connections)",
                                                 "block-relay-only (does not relay transactions or addresses)",
                                                 "inbound (initiated by the peer)",
                                                 "manual (added via addnode RPC or -addnode/-connect configuration options)",
                                                 "addr-fetch (short-lived automatic connection for soliciting addresses)",
                                                 "feeler (short-lived automatic connection for testing addresses)",
                                                 "private-broadcast (short-lived automatic connection for broadcasting privacy-sensitive transactions)",
                                             },
                                             ",\n")};
    return docs;
}

// Works like ConnectionTypeDocs, for the transport field of getpeerinfo: joined once, returned by
// reference, and closed with ".\n" by the caller. The words before the brackets should stay in
// step with what TransportTypeName returns, since that is the value clients see next to this text.
const std::string& TransportTypeDocs()
{
    // Here too the size is fixed by hand and has to match the number of entries, or the text gains
    // an empty last item.
    static const std::string docs{util::Join(std::array<std::string_view, 3>{
                                                 "detecting (peer could be v1 or v2)",
                                                 "v1 (plaintext transport protocol)",
                                                 "v2 (KEP324 encrypted transport protocol)",
                                             },
                                             ",\n")};
    return docs;
}

// The permission texts come from a table that another unit owns. Joining them on the first call
// rather than in a namespace-scope constant means the result doesn't depend on which unit's
// statics are initialised first.
const std::string& PermissionDocs()
{
    static const std::string docs{util::Join(NET_PERMISSION_DOCS, ",\n")};
    return docs;
}

/** The text start-up announces: the same options read through the same formatter, already checked there. */
std::string NodeUserAgent()
{
    // The options are read again on each call and nothing is cached here, so the text follows the
    // arguments as they stand at that moment.
    return FormatUserAgent(CLIENT_NAME, CLIENT_VERSION, globalArgs.GetOptionList("-uacomment"));
}

// Turns a per-message-type byte counter into a JSON object for getpeerinfo, for both the sent and
// the received side. Types with a zero count are left out, which the help text promises to
// clients: {addr: 0, ping: 64} becomes {"ping": 64}. If all counts are zero the result is an empty
// object, not null.
UniValue BytesPerMessageType(const std::map<std::string, uint64_t>& counts)
{
    UniValue result{UniValue::VOBJ};
    for (const auto& [type, bytes] : counts) {
        // The map holds each type once and iterates in key order, so the object has no duplicate
        // keys and its keys come out sorted by name.
        if (bytes != 0) result.AppendKeyValue(type, bytes);
    }
    return result;
}

// Like the other command functions of this group, this one does no work itself: it returns a
// description (name, help, arguments, result shape, examples) together with the handler. The
// handler is a lambda without captures, so it carries no state between calls and gets what it
// needs from the request's context.
RPCMethod getconnectioncount()
{
    return RPCMethod{
        "getconnectioncount",
        "Returns the number of connections to other nodes.\n",
        {},
        RPCResult{RType::NUM, "", "The connection count"},
        RPCExamples{HelpCliCommand("getconnectioncount", "") + HelpCurlCommand("getconnectioncount", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureNodeConnman(node)};
            // Counts inbound and outbound peers together, the same figure getnetworkinfo gives as
            // "connections". The braces make the compiler refuse a conversion that could lose part
            // of the count.
            return uint64_t{connman.GetNodeCount(ConnectionDirection::Both)};
        },
    };
}

// Only asks for the pings and answers null at once, without waiting for a reply. The measured
// times show up later in getpeerinfo: "pingwait" while a ping is outstanding, then "pingtime" and
// "minping".
RPCMethod ping()
{
    return RPCMethod{
        "ping",
        "Requests that a ping be sent to all other nodes, to measure ping time.\n"
        "Results are provided in getpeerinfo.\n"
        "Ping command is handled in queue with all other commands, so it measures processing backlog, not just network ping.\n",
        {},
        RPCResult{RType::NULL_VALUE, "", ""},
        RPCExamples{HelpCliCommand("ping", "") + HelpCurlCommand("ping", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // Pings belong to the peer manager, not the connection manager, so this command needs
            // only the former and doesn't check for the latter.
            EnsureNodePeerman(node).SendPings();
            return UniValue{};
        },
    };
}

// Joins two sources into one object per peer. The connection manager supplies a list of CNodeStats
// (addresses, byte counts, times, transport), and the peer manager supplies a CNodeStateStats for
// each id in it (services, sync heights, relay state). The two are read one after the other, so
// the figures of one peer can be from slightly different moments. A field added to the object also
// needs its entry in the result description above the handler.
RPCMethod getpeerinfo()
{
    return RPCMethod{
        "getpeerinfo",
        "Returns data about each connected network peer as a json array of objects.",
        {},
        RPCResult{
            RType::ARR, "", "",
            {
                {RType::OBJ, "", "",
                 {
                     {RType::NUM, "id", "Peer index"},
                     {RType::STR, "addr", "(host:port) The IP address/hostname optionally followed by :port of the peer"},
                     {RType::STR, "addrbind", /*optional=*/true, "(ip:port) Bind address of the connection to the peer"},
                     {RType::STR, "addrlocal", /*optional=*/true, "(ip:port) Local address as reported by the peer"},
                     {RType::STR, "network", "Network (" + util::Join(GetNetworkNames(/*append_unroutable=*/true), ", ") + ")"},
                     {RType::NUM, "mapped_as", /*optional=*/true,
                      "Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for diversifying\n"
                      "peer selection (only displayed if the -asmap config option is set)"},
                     {RType::STR_HEX, "services", "The services offered"},
                     {RType::ARR, "servicesnames", "the services offered, in human-readable form",
                      {
                          {RType::STR, "SERVICE_NAME", "the service name if it is recognised"},
                      }},
                     {RType::BOOL, "relaytxes", "Whether we relay transactions to this peer"},
                     {RType::NUM, "last_inv_sequence", "Mempool sequence number of this peer's last INV"},
                     {RType::NUM, "inv_to_send", "How many txs we have queued to announce to this peer"},
                     {RType::TIMESTAMP, "lastsend", "The " + UNIX_EPOCH_TIME + " of the last send"},
                     {RType::TIMESTAMP, "lastrecv", "The " + UNIX_EPOCH_TIME + " of the last receive"},
                     {RType::TIMESTAMP, "last_transaction", "The " + UNIX_EPOCH_TIME + " of the last valid transaction received from this peer"},
                     {RType::TIMESTAMP, "last_block", "The " + UNIX_EPOCH_TIME + " of the last block received from this peer"},
                     {RType::NUM, "bytessent", "The total bytes sent"},
                     {RType::NUM, "bytesrecv", "The total bytes received"},
                     {RType::TIMESTAMP, "conntime", "The " + UNIX_EPOCH_TIME + " of the connection"},
                     {RType::NUM, "timeoffset", "The time offset in seconds"},
                     {RType::NUM, "pingtime", /*optional=*/true, "The last ping time in seconds, if any"},
                     {RType::NUM, "minping", /*optional=*/true, "The minimum observed ping time in seconds, if any"},
                     {RType::NUM, "pingwait", /*optional=*/true, "The duration in seconds of an outstanding ping (if non-zero)"},
                     {RType::NUM, "version", "The peer version, such as 70001"},
                     {RType::STR, "subver", "The string version"},
                     {RType::BOOL, "inbound", "Inbound (true) or Outbound (false)"},
                     {RType::BOOL, "kep152_hb_to", "Whether we selected peer as (compact blocks) high-bandwidth peer"},
                     {RType::BOOL, "kep152_hb_from", "Whether peer selected us as (compact blocks) high-bandwidth peer"},
                     {RType::NUM, "presynced_headers", "The current height of header pre-synchronization with this peer, or -1 if no low-work sync is in progress"},
                     {RType::NUM, "synced_headers", "The last header we have in common with this peer"},
                     {RType::NUM, "synced_blocks", "The last block we have in common with this peer"},
                     {RType::ARR, "inflight", "",
                      {
                          {RType::NUM, "n", "The heights of blocks we're currently asking from this peer"},
                      }},
                     {RType::BOOL, "addr_relay_enabled", "Whether we participate in address relay with this peer"},
                     {RType::NUM, "addr_processed", "The total number of addresses processed, excluding those dropped due to rate limiting"},
                     {RType::NUM, "addr_rate_limited", "The total number of addresses dropped due to rate limiting"},
                     {RType::ARR, "permissions", "Any special permissions that have been granted to this peer",
                      {
                          {RType::STR, "permission_type", PermissionDocs() + ".\n"},
                      }},
                     {RType::NUM, "minfeefilter", "The minimum fee rate for transactions this peer accepts"},
                     {RType::OBJ_ANY_KEYS, "bytessent_per_msg", "",
                      {
                          {RType::NUM, "msg", "The total bytes sent aggregated by message type\n"
                                              "When a message type is not listed in this json object, the bytes sent are 0.\n"
                                              "Only known message types can appear as keys in the object."},
                      }},
                     {RType::OBJ_ANY_KEYS, "bytesrecv_per_msg", "",
                      {
                          {RType::NUM, "msg", std::string{"The total bytes received aggregated by message type\n"
                                                          "When a message type is not listed in this json object, the bytes received are 0.\n"
                                                          "Only known message types can appear as keys in the object and all bytes received\n"
                                                          "of unknown message types are listed under '"} +
                                                  OTHER_MESSAGE_TYPE + "'."},
                      }},
                     {RType::STR, "connection_type", "Type of connection: \n" + ConnectionTypeDocs() + ".\n"
                                                     "Please note this output is unlikely to be stable in upcoming releases as we iterate to\n"
                                                     "best capture connection behaviors."},
                     {RType::STR, "transport_protocol_type", "Type of transport protocol: \n" + TransportTypeDocs() + ".\n"},
                     {RType::STR, "session_id", "The session ID for this connection, or \"\" if there is none (\"v2\" transport protocol only).\n"},
                 }},
            }},
        RPCExamples{HelpCliCommand("getpeerinfo", "") + HelpCurlCommand("getpeerinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // Both components before anything is read: a node without a peer manager fails as a whole.
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureNodeConnman(node)};
            const PeerManager& peerman{EnsureNodePeerman(node)};

            std::vector<CNodeStats> all_stats;
            // Fills a local list first, and the loop then works on that list alone. Peers may
            // connect or leave while the loop runs: a new one is missing from this answer, and one
            // that left is dropped by the state lookup below.
            connman.GetNodeStats(all_stats);

            UniValue result{UniValue::VARR};
            for (const CNodeStats& stats : all_stats) {
                // Declared inside the loop so that each peer starts from a fresh state, and
                // nothing read for the previous peer can show up in this one's object.
                CNodeStateStats state;
                // A peer that left after the snapshot has no processing state: it is simply not listed.
                if (!peerman.GetNodeStateStats(stats.nodeid, state)) continue;

                UniValue obj{UniValue::VOBJ};
                // The braces around the type, here and in the lines below, settle which number
                // type goes into the JSON value and reject a narrowing conversion at compile time.
                // Changing a source field to a wider type therefore breaks the build here instead
                // of cutting values.
                obj.AppendKeyValue("id", int64_t{stats.nodeid});
                obj.AppendKeyValue("addr", stats.m_addr_name);
                // The bind address and the local address below are left out when unknown, not sent
                // as empty strings. The result description marks both as optional, and the two
                // places have to agree.
                if (stats.m_addr_bind.IsValid()) obj.AppendKeyValue("addrbind", stats.m_addr_bind.ToStringAddrPort());
                if (!stats.m_addr_local.empty()) obj.AppendKeyValue("addrlocal", stats.m_addr_local);
                obj.AppendKeyValue("network", GetNetworkName(stats.m_network));
                // An AS number of 0 stands for "no mapping", so the key is left out rather than
                // shown as 0.
                if (stats.m_mapped_as != 0) obj.AppendKeyValue("mapped_as", uint64_t{stats.m_mapped_as});
                // Sixteen hex digits padded with zeros, so the width is the same for any set of
                // flags: 0x409 is shown as "0000000000000409". The next line gives the same flags
                // as names.
                obj.AppendKeyValue("services", tinyformat::FormatToString("%016x", uint64_t{state.m_services}));
                obj.AppendKeyValue("servicesnames", ServiceFlagsToUniValue(state.m_services));
                obj.AppendKeyValue("relaytxes", state.m_relays_txs);
                obj.AppendKeyValue("last_inv_sequence", state.m_last_inv_sequence);
                obj.AppendKeyValue("inv_to_send", int64_t{state.m_inventory_to_send_count});
                // The stored values are durations or time points with a unit in their type, and
                // count() drops that unit. The help promises seconds, so a change of the field's
                // unit would alter the output without a compile error.
                obj.AppendKeyValue("lastsend", int64_t{stats.m_last_send.count()});
                obj.AppendKeyValue("lastrecv", int64_t{stats.m_last_recv.count()});
                obj.AppendKeyValue("last_transaction", int64_t{stats.m_last_tx_time.count()});
                obj.AppendKeyValue("last_block", int64_t{stats.m_last_block_time.count()});
                obj.AppendKeyValue("bytessent", stats.m_send_bytes_total);
                obj.AppendKeyValue("bytesrecv", stats.m_recv_bytes_total);
                obj.AppendKeyValue("conntime", int64_t{stats.m_connected_time.count()});
                obj.AppendKeyValue("timeoffset", int64_t{state.m_time_offset.count()});
                // Ping times are kept in microseconds and reported in seconds; dividing by the
                // floating-point 1e6 keeps the fraction, so 25000 becomes 0.025. A time of 0 means
                // no ping has been measured yet, and the key is then left out.
                if (stats.m_last_ping_time.count() > 0) obj.AppendKeyValue("pingtime", stats.m_last_ping_time.count() / 1e6);
                // The minimum marks "nothing measured" in another way than the last ping time: it
                // starts at the largest int64 value so that any real measurement is smaller.
                // Without this test a new peer would show a minimum of about 9.2e12 seconds.
                if (stats.m_min_ping_time.count() != std::numeric_limits<int64_t>::max()) {
                    obj.AppendKeyValue("minping", stats.m_min_ping_time.count() / 1e6);
                }
                // Present only while a ping is unanswered: 1500000 microseconds of waiting is
                // shown as 1.5. A peer can have "pingtime" from an earlier round and "pingwait"
                // from the current one at the same time.
                if (state.m_ping_wait.count() > 0) obj.AppendKeyValue("pingwait", state.m_ping_wait.count() / 1e6);
                obj.AppendKeyValue("version", int64_t{stats.m_version});
                obj.AppendKeyValue("subver", stats.m_clean_user_agent);
                obj.AppendKeyValue("inbound", stats.m_inbound);
                obj.AppendKeyValue("kep152_hb_to", stats.m_compact_hb_to);
                obj.AppendKeyValue("kep152_hb_from", stats.m_compact_hb_from);
                obj.AppendKeyValue("presynced_headers", state.m_presync_height);
                obj.AppendKeyValue("synced_headers", int64_t{state.m_sync_height});
                obj.AppendKeyValue("synced_blocks", int64_t{state.m_common_height});
                // Collects the heights of the blocks requested from this peer. The "inflight" key
                // is there even when nothing is requested, with an empty array, so clients needn't
                // test for it.
                UniValue heights{UniValue::VARR};
                for (const int height : state.m_heights_in_flight) heights.PushBack(int64_t{height});
                // The array is moved into the object to spare a copy; `heights` must not be read
                // after this line. The same goes for the other moved arrays and objects in this
                // file.
                obj.AppendKeyValue("inflight", std::move(heights));
                obj.AppendKeyValue("addr_relay_enabled", state.m_addr_relay_enabled);
                obj.AppendKeyValue("addr_processed", state.m_addr_processed);
                obj.AppendKeyValue("addr_rate_limited", state.m_addr_rate_limited);
                UniValue permissions{UniValue::VARR};
                for (const std::string& permission : NetPermissionsToStrings(stats.m_permission_flags)) permissions.PushBack(permission);
                obj.AppendKeyValue("permissions", std::move(permissions));
                // Goes through the same amount formatting as the fee rates in getnetworkinfo, so a
                // peer's filter can be compared directly with this node's own "relayfee".
                obj.AppendKeyValue("minfeefilter", AmountToUniValue(state.m_feefilter_received));
                // Both counters pass through BytesPerMessageType, so a message type missing from
                // the object means zero bytes. The sum of these entries can differ from the totals
                // above only by what the two sets of counters record, not by entries dropped here.
                obj.AppendKeyValue("bytessent_per_msg", BytesPerMessageType(stats.mapSendBytesPerMsgType));
                obj.AppendKeyValue("bytesrecv_per_msg", BytesPerMessageType(stats.mapRecvBytesPerMsgType));
                obj.AppendKeyValue("connection_type", ConnectionTypeName(stats.m_conn_type));
                obj.AppendKeyValue("transport_protocol_type", TransportTypeName(stats.m_transport_type));
                obj.AppendKeyValue("session_id", stats.m_session_id);
                result.PushBack(std::move(obj));
            }
            return result;
        },
    };
}

/** Bit 11 of the local services: every v2 check of the manual commands tests exactly this. */
bool NodeOffersV2(const CConnman& connman)
{
    // Masking leaves one bit, and comparing with 0 turns it into a bool whatever the other
    // services are: 0xC09 has the bit 0x800 and gives true, 0x409 lacks it and gives false. The
    // services are read on each call, so the answer isn't remembered between commands.
    return (connman.GetLocalServices() & NODE_P2P_V2) != 0;
}

// One command with three actions chosen by a word. "onetry" makes a single connection attempt,
// while "add" and "remove" only edit the connection manager's list of added nodes. The order is:
// check the word, find the components, settle the transport, then act, so a bad call is refused
// before it has changed anything.
RPCMethod addnode()
{
    return RPCMethod{
        "addnode",
        "Attempts to add or remove a node from the addnode list.\n"
        "Or try a connection to a node once.\n"
        "Nodes added using addnode (or -connect) are protected from DoS disconnection and are not required to be\n"
        "full nodes/support SegWit as other outbound peers are (though such peers will not be synced from).\n" +
            tinyformat::FormatToString("Addnode connections are limited to %u at a time", MAX_ADDNODE_CONNECTIONS) +
            " and are counted separately from the -maxconnections limit.\n",
        {
            {"node", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The IP address/hostname optionally followed by :port of the peer to connect to"},
            {"command", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "'add' to add a node to the list, 'remove' to remove a node from the list, 'onetry' to try a connection to the node once"},
            {"v2transport", RPCArg::Type::BOOL, RPCArg::DefaultText{"set by -v2transport"}, "Attempt to connect using KEP324 v2 transport protocol (ignored for 'remove' command)"},
        },
        RPCResult{RType::NULL_VALUE, "", ""},
        RPCExamples{HelpCliCommand("addnode", "\"192.168.0.6:1618\" \"onetry\" true") +
                    HelpCurlCommand("addnode", "\"192.168.0.6:1618\", \"onetry\", true")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // The word is tested before the node context is touched, so a misspelt command gives
            // the usage text even where no connection manager exists. That text is thrown as a
            // plain runtime_error, not as a JSON-RPC error object with a code of its own. The
            // comparison is exact: "Add" or "add " is refused.
            const std::string_view command{self.ArgValue<std::string_view>(1)};
            if (command != "onetry" && command != "add" && command != "remove") throw std::runtime_error{self.ToString()};

            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureNodeConnman(node)};
            // Copied into a std::string because the one-time attempt below passes c_str(), and a
            // string_view promises no terminating zero.
            const std::string node_text{self.ArgValue<std::string_view>(0)};
            // Read once and used both as the default and in the check, so the two can't disagree
            // within one call.
            const bool node_v2{NodeOffersV2(connman)};
            // Without the third argument the node's own capability decides, which means an omitted
            // argument can't trip the check below. An explicit false passes on any node; an
            // explicit true passes only if the node offers v2.
            const bool use_v2{self.OptionalArgValue<bool>(2).value_or(node_v2)};
            // Checked for every command word, "remove" included, before anything changes.
            if (use_v2 && !node_v2) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Error: v2transport requested but not enabled (see -v2transport)");

            // The target is the text, so the CAddress is passed empty. The semaphore grant is
            // empty as well, which means this command hands over no connection slot, and a failure
            // isn't to be counted against the address. The connection is of type MANUAL and isn't
            // put on the added-node list by this branch.
            if (command == "onetry") {
                // The outcome is not reported: a refused or failed attempt answers null as well.
                connman.OpenNetworkConnection(CAddress{}, /*count_failure=*/false, SemaphoreGrant{}, node_text.c_str(), ConnectionType::MANUAL, use_v2);
                return UniValue{};
            }
            // Stores the text together with the chosen transport. The command doesn't open a
            // connection itself, so null means the entry was accepted, not that the peer has been
            // reached.
            if (command == "add") {
                if (!connman.AddAddedNode({node_text, use_v2})) throw MakeJSONRPCErrorObject(RPC_CLIENT_NODE_ALREADY_ADDED, "Error: Node already added");
                return UniValue{};
            }
            // The entry is looked up by its text alone, and the transport given with the command
            // plays no part in finding it. The text should therefore be written as it was when the
            // node was added. This line asks only for the list entry to go; disconnectnode is the
            // command for closing a connection.
            if (!connman.DropAddedNode(node_text)) {
                throw MakeJSONRPCErrorObject(RPC_CLIENT_NODE_NOT_ADDED, "Error: Node could not be removed. It has not been added previously.");
            }
            return UniValue{};
        },
    };
}

// Finds one peer either by connection name or by id and asks the connection manager to drop it.
// Which lookup is used depends on which arguments are present, as the branches below decide: "a:1"
// alone goes by name, "" with 5 goes by id 5, and "a:1" with 5 is refused.
RPCMethod disconnectnode()
{
    return RPCMethod{
        "disconnectnode",
        "Immediately disconnects from the specified peer node.\n"
        "\nStrictly one out of 'address' and 'nodeid' can be provided to identify the node.\n"
        "\nTo disconnect by nodeid, either set 'address' to the empty string, or call using the named 'nodeid' argument only.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::DefaultText{"fallback to nodeid"}, "The IP address/port of the node"},
            {"nodeid", RPCArg::Type::NUM, RPCArg::DefaultText{"fallback to address"}, "The node ID (see getpeerinfo for node IDs)"},
        },
        RPCResult{RType::NULL_VALUE, "", ""},
        RPCExamples{HelpCliCommand("disconnectnode", "\"192.168.0.6:1618\"") + HelpCliCommand("disconnectnode", "\"\" 1") +
                    HelpCurlCommand("disconnectnode", "\"192.168.0.6:1618\"") + HelpCurlCommand("disconnectnode", "\"\", 1")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureNodeConnman(node)};
            // Kept as optionals because "not given" and "given but empty" differ here. An empty
            // address is accepted as a placeholder in front of a node id, for callers who pass
            // arguments by position.
            const std::optional<std::string_view> address{self.OptionalArgValue<std::string_view>(0)};
            const std::optional<int64_t> nodeid{self.OptionalArgValue<int64_t>(1)};

            // Left without a value on purpose of the branches below: two of them assign it and the
            // third throws, so it is set whenever the test after them is reached. A new branch has
            // to keep to that.
            bool found;
            if (address && !nodeid) {
                // The connection name is compared byte for byte: the text is not parsed.
                found = connman.DisconnectNode(std::string{*address});
            } else if (nodeid && (!address || address->empty())) {
                // The braces pick the overload that takes a NodeId, as distinct from the ones for
                // a name, an address or a subnet that this file also calls.
                found = connman.DisconnectNode(NodeId{*nodeid});
            } else {
                // Reached in two cases: neither argument was given, or a non-empty address came
                // together with an id. Both are errors, because the command wouldn't know which
                // peer is meant.
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMS, "Only one of address and nodeid should be provided.");
            }
            // The same error serves both lookups. It tells the caller that no peer matched, so a
            // repeated call for a peer that has already gone ends here rather than in a silent
            // null.
            if (!found) throw MakeJSONRPCErrorObject(RPC_CLIENT_NODE_NOT_CONNECTED, "Node not found in connected nodes");
            return UniValue{};
        },
    };
}

// Reports on the list that "addnode add" fills, with the current connection of each entry if it
// has one. The whole list is fetched first and then narrowed to the requested node, so the
// single-node and the all-nodes answers are built by the same loop and both are arrays.
RPCMethod getaddednodeinfo()
{
    return RPCMethod{
        "getaddednodeinfo",
        "Returns information about the given added node, or all added nodes\n"
        "(note that onetry addnodes are not listed here)\n",
        {
            {"node", RPCArg::Type::STR, RPCArg::DefaultText{"all nodes"}, "If provided, return information about this specific node, otherwise all nodes are returned."},
        },
        RPCResult{RType::ARR, "", "",
                  {
                      {RType::OBJ, "", "",
                       {
                           {RType::STR, "addednode", "The node IP address or name (as provided to addnode)"},
                           {RType::BOOL, "connected", "If connected"},
                           {RType::ARR, "addresses", "Only when connected = true",
                            {
                                {RType::OBJ, "", "",
                                 {
                                     {RType::STR, "address", "The zeltar server IP and port we're connected to"},
                                     {RType::STR, "connected", "connection, inbound or outbound"},
                                 }},
                            }},
                       }},
                  }},
        RPCExamples{HelpCliCommand("getaddednodeinfo", "\"192.168.0.201\"") + HelpCurlCommand("getaddednodeinfo", "\"192.168.0.201\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureNodeConnman(node)};
            // Connected entries are asked for explicitly, because otherwise the list would lack
            // the very nodes whose "connected" value is true.
            std::vector<AddedNodeStatus> statuses{connman.ListAddedNodes(/*include_connected=*/true)};

            if (const std::optional<std::string_view> wanted{self.OptionalArgValue<std::string_view>(0)}) {
                // The text has to equal the one passed to addnode, byte for byte. An entry added
                // as "host:1618" isn't found by "host", although both may lead to the same peer.
                const auto found{std::find_if(statuses.begin(), statuses.end(), [&](const AddedNodeStatus& status) { return status.m_entry.m_text == *wanted; })};
                if (found == statuses.end()) throw MakeJSONRPCErrorObject(RPC_CLIENT_NODE_NOT_ADDED, "Error: Node has not been added.");
                // Narrows the list to the match. The braces copy the element into an initializer
                // list before the vector drops its old contents, so it's fine that the iterator
                // points into the vector being assigned. The iterator is invalid afterwards.
                statuses = {*found};
            }

            UniValue result{UniValue::VARR};
            for (const AddedNodeStatus& status : statuses) {
                UniValue entry{UniValue::VOBJ};
                entry.AppendKeyValue("addednode", status.m_entry.m_text);
                entry.AppendKeyValue("connected", status.m_connected);
                // Every entry gets an "addresses" array, empty for a node that isn't connected. A
                // connected node has exactly one element in it, built from the resolved address
                // and the direction.
                UniValue addresses{UniValue::VARR};
                // The resolved address and the direction describe a live connection, so they are
                // read only when there is one.
                if (status.m_connected) {
                    UniValue address{UniValue::VOBJ};
                    address.AppendKeyValue("address", status.m_resolved.ToStringAddrPort());
                    address.AppendKeyValue("connected", std::string{status.m_is_inbound ? "inbound" : "outbound"});
                    addresses.PushBack(std::move(address));
                }
                entry.AppendKeyValue("addresses", std::move(addresses));
                result.PushBack(std::move(entry));
            }
            return result;
        },
    };
}

// Lets a test open an outbound connection of a chosen automatic type, which addnode can't do
// because its connections are manual ones. The checks run in the order chain, type word, node
// components, transport, capacity, and the first that fails decides the error. The answer repeats
// the address and type and says nothing about whether the peer completed a handshake.
RPCMethod addconnection()
{
    return RPCMethod{
        "addconnection",
        "Open an outbound connection to a specified node. This RPC is for testing only.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The IP address and port to attempt connecting to."},
            {"connection_type", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Type of connection to open (\"outbound-full-relay\", \"block-relay-only\", \"addr-fetch\" or \"feeler\")."},
            {"v2transport", RPCArg::Type::BOOL, RPCArg::Presence::REQUIRED, "Attempt to connect using KEP324 v2 transport protocol"},
        },
        RPCResult{RType::OBJ, "", "",
                  {
                      {RType::STR, "address", "Address of newly added connection."},
                      {RType::STR, "connection_type", "Type of connection opened."},
                  }},
        RPCExamples{HelpCliCommand("addconnection", "\"192.168.0.6:1618\" \"outbound-full-relay\" true") +
                    HelpCurlCommand("addconnection", "\"192.168.0.6:1618\", \"outbound-full-relay\", true")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // Before anything else, the type word included.
            if (GetChainParams().chainType != ChainType::REGTEST) throw std::runtime_error{"addconnection is for regression testing (-regtest mode) only."};

            const std::string address{self.ArgValue<std::string_view>(0)};
            // Surrounding white space is removed before the comparison, so " feeler " is accepted.
            // The trimmed text is what the answer returns, whereas the address is returned as it
            // came in.
            const std::string type_text{util::TrimStringView(self.ArgValue<std::string_view>(1))};
            // Gets its value in each accepted branch below, and the last branch throws, so it
            // isn't read unset. Inbound, manual and private-broadcast connections have no word
            // here and end in that last branch.
            ConnectionType conn_type;
            if (type_text == "outbound-full-relay") {
                conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
            } else if (type_text == "block-relay-only") {
                conn_type = ConnectionType::BLOCK_RELAY;
            } else if (type_text == "addr-fetch") {
                conn_type = ConnectionType::ADDR_FETCH;
            } else if (type_text == "feeler") {
                conn_type = ConnectionType::FEELER;
            } else {
                // An unknown word yields the full usage text, as in addnode, but wrapped in an
                // error object with the invalid-parameter code, so clients see a different code
                // than for a bad addnode command.
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, self.ToString());
            }
            // Required here, in contrast to addnode, so there is no fallback to the node's own
            // setting and a test states the transport it wants.
            const bool use_v2{self.ArgValue<bool>(2)};

            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureNodeConnman(node)};
            // The same capability test as in addnode, with its own wording. A false argument skips
            // it, so v1 connections can be requested whether or not the node offers v2.
            if (use_v2 && !NodeOffersV2(connman)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Error: Adding v2transport connections requires -v2transport init flag to be set.");
            }
            // True whatever the connect attempt gives: only a refused slot or type fails.
            if (!connman.AddConnection(address, conn_type, use_v2)) {
                throw MakeJSONRPCErrorObject(RPC_CLIENT_NODE_CAPACITY_REACHED, "Error: Already at capacity for specified connection type.");
            }

            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("address", address);
            result.AppendKeyValue("connection_type", type_text);
            return result;
        },
    };
}

// Sends one message with a caller-supplied type and body to one connected peer. The arguments are
// checked and decoded first, then the message is built, and only then is the peer looked up, so
// bad input is reported as such even if the peer id is wrong too.
RPCMethod sendmsgtopeer()
{
    return RPCMethod{
        "sendmsgtopeer",
        "Send a p2p message to a peer specified by id.\n"
        "The message type and body must be provided, the message header will be generated.\n"
        "This RPC is for testing only.",
        {
            {"peer_id", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The peer to send the message to."},
            {"msg_type", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, tinyformat::FormatToString("The message type (maximum length %i)", MessageHeader::MESSAGE_TYPE_SIZE)},
            {"msg", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The serialized message body to send, in hex, without a message header"},
        },
        RPCResult{RType::OBJ, "", "", std::vector<RPCResult>{}},
        RPCExamples{HelpCliCommand("sendmsgtopeer", "0 \"addr\" \"ffffff\"") + HelpCurlCommand("sendmsgtopeer", "0, \"addr\", \"ffffff\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // Read as a 64-bit signed number, the form in which getpeerinfo shows the "id" field.
            // An id that belongs to no peer isn't refused here but by the failed send further
            // down.
            const NodeId peer_id{self.ArgValue<const UniValue&>(0).GetInt<int64_t>()};
            const std::string_view msg_type{self.ArgValue<std::string_view>(1)};
            // The limit is inclusive: a type of exactly MESSAGE_TYPE_SIZE characters passes.
            // Length is the only test, so a type this node doesn't know goes through as well,
            // which lets tests send such messages.
            if (msg_type.size() > MessageHeader::MESSAGE_TYPE_SIZE) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, tinyformat::FormatToString("Error: msg_type too long, max length is %i", MessageHeader::MESSAGE_TYPE_SIZE));
            }
            // An empty optional means the text wasn't valid hex. It has to be told apart from an
            // empty but valid body, which is why the optional is tested and not the size of the
            // vector.
            std::optional<std::vector<unsigned char>> payload{TryParseHex<unsigned char>(self.ArgValue<std::string_view>(2))};
            if (!payload) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Error parsing input for msg");

            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureNodeConnman(node)};
            // Takes over the decoded bytes, so `payload` must not be used afterwards. The type is
            // copied into a string of its own, which makes the message independent of the
            // request's text.
            CSerializedNetMsg msg{std::move(*payload), std::string{msg_type}};
            // Only a peer past its handshake and not being dropped gets it; the transport adds the header.
            const bool sent{connman.ForNode(peer_id, [&](CNode* pnode) {
                // The peer pointer is used only inside this callback and shouldn't be stored, as
                // nothing here keeps the peer alive beyond it. The message is moved out, so the
                // callback is fit to run for one peer only.
                connman.PushMessage(pnode, std::move(msg));
                return true;
            })};
            // The callback itself returns true without condition, so false can only come from
            // ForNode not having run it for a suitable peer. Success means the message was handed
            // to the connection manager, not that the peer has received it.
            if (!sent) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Error: Could not send message to peer");
            // An empty object and not null, in line with the declared result type. Most other
            // commands of the group that only act, such as addnode and ping, answer null.
            return UniValue{UniValue::VOBJ};
        },
    };
}

// Reads the traffic totals, the clock and the upload limit from the connection manager, one call
// after another. No lock is held across these calls here, so under traffic the figures may belong
// to slightly different moments.
RPCMethod getnettotals()
{
    return RPCMethod{
        "getnettotals",
        "Returns information about network traffic, including bytes in, bytes out,\n"
        "and current system time.",
        {},
        RPCResult{RType::OBJ, "", "",
                  {
                      {RType::NUM, "totalbytesrecv", "Total bytes received"},
                      {RType::NUM, "totalbytessent", "Total bytes sent"},
                      {RType::TIMESTAMP, "timemillis", "Current system " + UNIX_EPOCH_TIME + " in milliseconds"},
                      {RType::OBJ, "uploadtarget", "",
                       {
                           {RType::NUM, "timeframe", "Length of the measuring timeframe in seconds"},
                           {RType::NUM, "target", "Target in bytes"},
                           {RType::BOOL, "target_reached", "True if target is reached"},
                           {RType::BOOL, "serve_historical_blocks", "True if serving historical blocks"},
                           {RType::NUM, "bytes_left_in_cycle", "Bytes left in current time cycle"},
                           {RType::NUM, "time_left_in_cycle", "Seconds left in current time cycle"},
                       }},
                  }},
        RPCExamples{HelpCliCommand("getnettotals", "") + HelpCurlCommand("getnettotals", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureNodeConnman(node)};

            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("totalbytesrecv", connman.GetTotalBytesRecv());
            result.AppendKeyValue("totalbytessent", connman.GetTotalBytesSent());
            // The system clock on purpose: a mock time set for tests must not show here.
            const auto since_epoch{std::chrono::system_clock::now().time_since_epoch()};
            // The clock's own tick length varies between platforms, so the value is first brought
            // to nanoseconds and then divided. Integer division cuts the rest off:
            // 1700000000123456789 ns becomes 1700000000123 ms.
            result.AppendKeyValue("timemillis", int64_t{std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 1'000'000});

            // Describes the limit on uploaded bytes per time cycle. Durations are given as plain
            // counts, and the help text states seconds for them, so the units of the manager's
            // getters matter here.
            UniValue target{UniValue::VOBJ};
            target.AppendKeyValue("timeframe", int64_t{connman.GetUploadTimeframe().count()});
            target.AppendKeyValue("target", connman.GetUploadTarget());
            // The same question is asked twice with a different flag. With false it's about the
            // target as a whole, with true about the limit that applies to serving historical
            // blocks.
            target.AppendKeyValue("target_reached", connman.OutboundTargetReached(/*historical_block_serving_limit=*/false));
            // Negated, because the limit being reached means such blocks are no longer served. If
            // only the historical limit has been reached, the answer shows "target_reached" false
            // and "serve_historical_blocks" false together.
            target.AppendKeyValue("serve_historical_blocks", !connman.OutboundTargetReached(/*historical_block_serving_limit=*/true));
            target.AppendKeyValue("bytes_left_in_cycle", connman.GetUploadBytesLeftInCycle());
            target.AppendKeyValue("time_left_in_cycle", int64_t{connman.GetUploadTimeLeftInCycle().count()});
            result.AppendKeyValue("uploadtarget", std::move(target));
            return result;
        },
    };
}

// Describes the "warnings" field of getnetworkinfo in the form the running node will use. The
// handler tests the same deprecation switch before it formats the value, and the two have to stay
// together, or the description would promise an array while a string is returned, or the other way
// round.
RPCResult NetworkInfoWarningsDoc()
{
    // With the switch on, the field is a single string; otherwise it is an array with one string
    // per warning.
    if (DeprecatedRPCEnabled("warnings")) {
        return RPCResult{RType::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"};
    }
    return RPCResult{RType::ARR, "warnings", "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as a single string)",
                     {
                         {RType::STR, "", "warning"},
                     }};
}

// Gathers one overview from several components. Unlike most commands here it doesn't insist on
// them: without a connection manager, a peer manager or a mempool the related keys are left out
// and the rest is still returned. Clients therefore can't rely on those keys in a partly started
// node. The warnings object is the exception, as it is required.
RPCMethod getnetworkinfo()
{
    return RPCMethod{
        "getnetworkinfo",
        "Returns an object containing various state info regarding P2P networking.\n",
        {},
        RPCResult{
            RType::OBJ, "", "",
            {
                {RType::NUM, "version", "Kyxa Core base version (>=310000 since Zeltar 0.2.3) reported so Kyxa-RPC clients use the modern getblockchaininfo deserialize path; see zeltar_version for the native Zeltar version"},
                {RType::NUM, "zeltar_version", "the native Zeltar Core version (10000*major + 100*minor + 1*build)"},
                {RType::STR, "subversion", "the server subversion string"},
                {RType::NUM, "protocolversion", "the protocol version"},
                {RType::STR_HEX, "localservices", "the services we offer to the network"},
                {RType::ARR, "localservicesnames", "the services we offer to the network, in human-readable form",
                 {
                     {RType::STR, "SERVICE_NAME", "the service name"},
                 }},
                {RType::BOOL, "localrelay", "true if transaction relay is requested from peers"},
                {RType::NUM, "timeoffset", "the time offset"},
                {RType::NUM, "connections", "the total number of connections"},
                {RType::NUM, "connections_in", "the number of inbound connections"},
                {RType::NUM, "connections_out", "the number of outbound connections"},
                {RType::BOOL, "networkactive", "whether p2p networking is enabled"},
                {RType::ARR, "networks", "information per network",
                 {
                     {RType::OBJ, "", "",
                      {
                          {RType::STR, "name", "network (" + util::Join(GetNetworkNames(), ", ") + ")"},
                          {RType::BOOL, "limited", "is the network limited using -onlynet?"},
                          {RType::BOOL, "reachable", "is the network reachable?"},
                          {RType::STR, "proxy", "(\"host:port\") the proxy that is used for this network, or empty if none"},
                          {RType::BOOL, "proxy_randomize_credentials", "Whether randomized credentials are used"},
                      }},
                 }},
                {RType::NUM, "relayfee", "minimum relay fee rate for transactions in " + std::string{CURRENCY_UNIT} + "/kvB"},
                {RType::NUM, "incrementalfee", "minimum fee rate increment for mempool limiting or replacement in " + std::string{CURRENCY_UNIT} + "/kvB"},
                {RType::ARR, "localaddresses", "list of local addresses",
                 {
                     {RType::OBJ, "", "",
                      {
                          {RType::STR, "address", "network address"},
                          {RType::NUM, "port", "network port"},
                          {RType::NUM, "score", "relative score"},
                      }},
                 }},
                NetworkInfoWarningsDoc(),
            }},
        RPCExamples{HelpCliCommand("getnetworkinfo", "") + HelpCurlCommand("getnetworkinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // Held for the whole answer; each component below takes its own lock only after this one.
            std::lock_guard lock{cs_main};
            UniValue result{UniValue::VOBJ};
            // Two version numbers go out side by side: this one is the fixed compatibility
            // constant, the next is the node's actual client version. Raising the release changes
            // only the second.
            result.AppendKeyValue("version", int64_t{NETWORK_INFO_BASE_VERSION});
            result.AppendKeyValue("zeltar_version", int64_t{CLIENT_VERSION});
            result.AppendKeyValue("subversion", NodeUserAgent());
            result.AppendKeyValue("protocolversion", int64_t{PROTOCOL_VERSION});
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // Tested in place of an Ensure call, so a missing connection manager shortens the
            // answer and doesn't fail it.
            if (node.connman) {
                const ServiceFlags services{node.connman->GetLocalServices()};
                result.AppendKeyValue("localservices", tinyformat::FormatToString("%016x", uint64_t{services}));
                result.AppendKeyValue("localservicesnames", ServiceFlagsToUniValue(services));
            }
            if (node.peerman) {
                const PeerManagerInfo info{node.peerman->GetInfo()};
                // The peer manager stores the opposite sense (ignoring incoming transactions),
                // hence the negation: a node that ignores them reports "localrelay" false.
                result.AppendKeyValue("localrelay", !info.ignores_incoming_txs);
                result.AppendKeyValue("timeoffset", int64_t{info.median_outbound_time_offset.count()});
            }
            // The connection manager is tested a second time, which puts these keys after the peer
            // manager's. Merging the two blocks would change the order of the keys in the answer.
            if (node.connman) {
                result.AppendKeyValue("networkactive", node.connman->GetNetworkActive());
                // Three separate counts. If a peer connects or leaves between them, "connections"
                // need not equal the sum of the other two.
                result.AppendKeyValue("connections", uint64_t{node.connman->GetNodeCount(ConnectionDirection::Both)});
                result.AppendKeyValue("connections_in", uint64_t{node.connman->GetNodeCount(ConnectionDirection::In)});
                result.AppendKeyValue("connections_out", uint64_t{node.connman->GetNodeCount(ConnectionDirection::Out)});
            }

            UniValue networks{UniValue::VARR};
            // Walks the network enumeration by number up to, but not including, NET_MAX, so a
            // network added to the enumeration appears without a change here. The two values
            // skipped below are classes of addresses and not networks a peer could be reached
            // over.
            for (int n = 0; n < NET_MAX; ++n) {
                const Network network{static_cast<Network>(n)};
                if (network == NET_UNROUTABLE || network == NET_INTERNAL) continue;
                UniValue entry{UniValue::VOBJ};
                entry.AppendKeyValue("name", GetNetworkName(network));
                // "limited" and "reachable" are opposites, both taken from the same set of
                // reachable networks, so a network missing from that set shows true and false.
                entry.AppendKeyValue("limited", !g_reachable_networks.Contains(network));
                entry.AppendKeyValue("reachable", g_reachable_networks.Contains(network));
                // A network without a proxy still gets both proxy keys, with an empty string and
                // false, so each entry has the same five keys.
                const std::optional<Proxy> proxy{GetProxy(network)};
                entry.AppendKeyValue("proxy", proxy ? proxy->ToString() : std::string{});
                entry.AppendKeyValue("proxy_randomize_credentials", proxy ? proxy->m_randomize_credentials : false);
                networks.PushBack(std::move(entry));
            }
            result.AppendKeyValue("networks", std::move(networks));

            // Both fee rates come from the mempool's options and are given per 1000 virtual bytes,
            // as the help text states.
            if (node.mempool) {
                result.AppendKeyValue("relayfee", AmountToUniValue(node.mempool->m_opts.min_relay_feerate.GetFeePerK()));
                result.AppendKeyValue("incrementalfee", AmountToUniValue(node.mempool->m_opts.incremental_relay_feerate.GetFeePerK()));
            }

            UniValue local_addresses{UniValue::VARR};
            // Called on the class and not on node.connman, so the local addresses are listed even
            // in a node without a connection manager. The loop runs over the returned collection,
            // which the range-for keeps alive until it ends.
            for (const auto& [address, info] : CConnman::CopyLocalAddresses()) {
                UniValue entry{UniValue::VOBJ};
                entry.AppendKeyValue("address", address.ToStringAddr());
                entry.AppendKeyValue("port", uint64_t{info.port});
                entry.AppendKeyValue("score", int64_t{info.score});
                local_addresses.PushBack(std::move(entry));
            }
            result.AppendKeyValue("localaddresses", std::move(local_addresses));

            // The same switch as in NetworkInfoWarningsDoc, so value and description take the same
            // form. The dereference is guarded by the check macro: a null warnings pointer ends
            // the call with an error instead of being followed.
            const bool deprecated_warnings{DeprecatedRPCEnabled("warnings")};
            result.AppendKeyValue("warnings", node::FormatWarningsForRPC(*CHECK_NONFATAL(node.warnings), deprecated_warnings));
            return result;
        },
    };
}

// Switches networking for the whole node. The handler hands the flag to the connection manager and
// then answers with the state that manager reports.
RPCMethod setnetworkactive()
{
    return RPCMethod{
        "setnetworkactive",
        "Disable/enable all p2p network activity.\n",
        {
            {"state", RPCArg::Type::BOOL, RPCArg::Presence::REQUIRED, "true to enable networking, false to disable"},
        },
        RPCResult{RType::BOOL, "", "The value that was passed in"},
        RPCExamples{""},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureNodeConnman(node)};
            connman.SetNetworkActive(self.ArgValue<bool>(0));
            // Read back rather than repeated from the argument. Should another request switch the
            // state in between, the answer shows the later state.
            return connman.GetNetworkActive();
        },
    };
}

// Adds or removes one ban, for either a single address or a subnet. The text is parsed into
// exactly one of two variables, and `is_subnet` selects that one in each later step, so the other
// stays at its default and unused. A ban manager is required, but a connection manager isn't:
// without it a ban is recorded and nobody is disconnected.
RPCMethod setban()
{
    return RPCMethod{
        "setban",
        "Attempts to add or remove an IP/Subnet from the banned list.\n",
        {
            {"subnet", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The IP/Subnet (see getpeerinfo for nodes IP) with an optional netmask (default is /32 = single IP)"},
            {"command", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "'add' to add an IP/Subnet to the list, 'remove' to remove an IP/Subnet from the list"},
            {"bantime", RPCArg::Type::NUM, RPCArg::Default{0}, "time in seconds how long (or until when if [absolute] is set) the IP is banned (0 or empty means using the default time of 24h which can also be overwritten by the -bantime startup argument)"},
            {"absolute", RPCArg::Type::BOOL, RPCArg::Default{false}, "If set, the bantime must be an absolute timestamp expressed in " + UNIX_EPOCH_TIME},
        },
        RPCResult{RType::NULL_VALUE, "", ""},
        RPCExamples{HelpCliCommand("setban", "\"192.168.0.6\" \"add\" 86400") + HelpCliCommand("setban", "\"192.168.0.0/24\" \"add\"") +
                    HelpCurlCommand("setban", "\"192.168.0.6\", \"add\", 86400")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // As in addnode, the word is checked before anything else and an unknown one throws
            // the usage text as a plain runtime_error.
            const std::string_view command{self.ArgValue<std::string_view>(1)};
            if (command != "add" && command != "remove") throw std::runtime_error{self.ToString()};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            BanMan& banman{EnsureNodeBanman(node)};

            // Any "/" makes the text a subnet; a single address is never looked up by name.
            const std::string subnet_text{self.ArgValue<std::string_view>(0)};
            const bool is_subnet{subnet_text.find('/') != std::string::npos};
            CSubNet subnet;
            CNetAddr address;
            if (is_subnet) {
                // A failed parse isn't reported at this point. It leaves an invalid subnet, and
                // the common validity check below turns that into the error; a failed address
                // lookup is caught the same way because `address` then keeps its default value.
                subnet = LookupSubNet(subnet_text);
            } else if (const std::optional<CNetAddr> found{LookupHost(subnet_text, /*allow_lookup=*/false)}) {
                // The helper works on address and port, so a port of 0 is supplied, and assigning
                // to a CNetAddr keeps only the address part. The conversion treats the address the
                // same way as addpeeraddress does, so that a ban is filed under the network class
                // the node uses for it.
                address = FlipIPv6ToCJDNSIfReachable(CService{*found, 0});
            }
            // Tests only the variable in use. Testing both would refuse every call, since one of
            // them is left at its default.
            if (is_subnet ? !subnet.IsValid() : !address.IsValid()) {
                throw MakeJSONRPCErrorObject(RPC_CLIENT_INVALID_IP_OR_SUBNET, "Error: Invalid IP/Subnet");
            }

            // The order within this branch matters: duplicate check, then time check, then the
            // ban, and the disconnect last. Each error is thrown before the ban list is changed.
            if (command == "add") {
                if (is_subnet ? banman.IsBanned(subnet) : banman.IsBanned(address)) {
                    throw MakeJSONRPCErrorObject(RPC_CLIENT_NODE_ALREADY_ADDED, "Error: IP/Subnet already banned");
                }
                // Either a duration or an end time, depending on the fourth argument. The declared
                // default of 0 means the node's standard ban time, as the help text says.
                const int64_t bantime{self.ArgValue<const UniValue&>(2).GetInt<int64_t>()};
                bool absolute{false};
                if (self.ArgValue<bool>(3)) {
                    // The comparison is strict: at time 1000 a timestamp of 999 is refused and
                    // 1000 is accepted. It also means that the default of 0 can't be combined with
                    // the absolute flag, because 0 lies in the past. Durations aren't compared
                    // with the clock.
                    if (bantime < GetTimeSeconds()) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Error: Absolute timestamp is in the past");
                    absolute = true;
                }
                if (is_subnet) {
                    // The ban is recorded before the peers are dropped. The other way round, a
                    // dropped peer could connect again in the gap before the ban takes effect.
                    banman.Ban(subnet, bantime, absolute);
                    if (node.connman) node.connman->DisconnectNode(subnet);
                } else {
                    // The same order as for a subnet. Here the address overload of the disconnect
                    // is used, so the port plays no role in which connections are closed.
                    banman.Ban(address, bantime, absolute);
                    if (node.connman) node.connman->DisconnectNode(address);
                }
                return UniValue{};
            }
            // Only an entry for exactly this subnet goes, expired or not; nobody is reconnected.
            if (!(is_subnet ? banman.Unban(subnet) : banman.Unban(address))) {
                // The code is the one used above for unreadable text, so a client can tell "no
                // such ban" from "not an address" by the message only.
                throw MakeJSONRPCErrorObject(RPC_CLIENT_INVALID_IP_OR_SUBNET, "Error: Unban failed. Requested address/subnet was not previously manually banned.");
            }
            return UniValue{};
        },
    };
}

// Lists the ban entries with two derived values, the length of the ban and the time left. The ban
// manager fills a local map, and the answer is built from that copy.
RPCMethod listbanned()
{
    return RPCMethod{
        "listbanned",
        "List all manually banned IPs/Subnets.\n",
        {},
        RPCResult{RType::ARR, "", "",
                  {
                      {RType::OBJ, "", "",
                       {
                           {RType::STR, "address", "The IP/Subnet of the banned node"},
                           {RType::TIMESTAMP, "ban_created", "The " + UNIX_EPOCH_TIME + " the ban was created"},
                           {RType::TIMESTAMP, "banned_until", "The " + UNIX_EPOCH_TIME + " the ban expires"},
                           {RType::TIMESTAMP, "ban_duration", "The ban duration, in seconds"},
                           {RType::TIMESTAMP, "time_remaining", "The time remaining until the ban expires, in seconds"},
                       }},
                  }},
        RPCExamples{HelpCliCommand("listbanned", "") + HelpCurlCommand("listbanned", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            BanMan& banman{EnsureAnyNodeBanman(request.context)};
            banmap_t bans;
            // Fills the local map; bans added or removed after this call don't affect the answer
            // being built.
            banman.GetBanned(bans);
            // One reading for every entry: a ban ending at this second shows 0 remaining.
            const int64_t now{GetTimeSeconds()};

            UniValue result{UniValue::VARR};
            for (const auto& [subnet, entry] : bans) {
                UniValue ban{UniValue::VOBJ};
                ban.AppendKeyValue("address", subnet.ToString());
                ban.AppendKeyValue("ban_created", entry.m_create_time);
                ban.AppendKeyValue("banned_until", entry.m_ban_until);
                // Both derived values are differences in seconds. A ban created at 1000 and ending
                // at 87400 has a duration of 86400, and at time 1600 it has 85800 remaining.
                ban.AppendKeyValue("ban_duration", entry.m_ban_until - entry.m_create_time);
                ban.AppendKeyValue("time_remaining", entry.m_ban_until - now);
                result.PushBack(std::move(ban));
            }
            return result;
        },
    };
}

RPCMethod clearbanned()
{
    return RPCMethod{
        "clearbanned",
        "Clear all banned IPs.\n",
        {},
        RPCResult{RType::NULL_VALUE, "", ""},
        RPCExamples{HelpCliCommand("clearbanned", "") + HelpCurlCommand("clearbanned", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // Removes the bans in one call and answers null, so the caller isn't told how many
            // there were. Like "setban remove", it changes only the list and opens no connection
            // to the peers concerned.
            EnsureAnyNodeBanman(request.context).ClearBanned();
            return UniValue{};
        },
    };
}

// The network names for the help texts of getnodeaddresses, getaddrmaninfo and getrawaddrman,
// joined once. The list is taken without the unroutable entry, which getpeerinfo adds for its own
// field because a peer may fall into that class.
const std::string& NetworkNamesText()
{
    static const std::string names{util::Join(GetNetworkNames(), ", ")};
    return names;
}

// Returns a selection of the addresses this node knows, through the connection manager and not
// straight from the address manager. Arguments are checked before any address is fetched.
RPCMethod getnodeaddresses()
{
    return RPCMethod{
        "getnodeaddresses",
        "Return known addresses, after filtering for quality and recency.\n"
        "These can potentially be used to find new peers in the network.\n"
        "The total number of addresses known to the node may be higher.",
        {
            {"count", RPCArg::Type::NUM, RPCArg::Default{1}, "The maximum number of addresses to return. Specify 0 to return all known addresses."},
            {"network", RPCArg::Type::STR, RPCArg::DefaultText{"all networks"}, "Return only addresses of the specified network. Can be one of: " + NetworkNamesText() + "."},
        },
        RPCResult{RType::ARR, "", "",
                  {
                      {RType::OBJ, "", "",
                       {
                           {RType::TIMESTAMP, "time", "The " + UNIX_EPOCH_TIME + " when the node was last seen"},
                           {RType::NUM, "services", "The services offered by the node"},
                           {RType::STR, "address", "The address of the node"},
                           {RType::NUM, "port", "The port number of the node"},
                           {RType::STR, "network", "The network (" + NetworkNamesText() + ") the node connected through"},
                       }},
                  }},
        RPCExamples{HelpCliCommand("getnodeaddresses", "8") + HelpCliCommand("getnodeaddresses", "4 \"i2p\"") +
                    HelpCliCommand("-named getnodeaddresses", "network=onion count=12") + HelpCurlCommand("getnodeaddresses", "8") +
                    HelpCurlCommand("getnodeaddresses", "4, \"i2p\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            const int count{self.ArgValue<const UniValue&>(0).GetInt<int>()};
            // Has to come before the cast to size_t below: there a -1 would turn into the largest
            // size_t value and act as "no limit". Zero passes and means all known addresses.
            if (count < 0) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Address count out of range");
            std::optional<Network> network;
            if (const std::optional<std::string_view> name{self.OptionalArgValue<std::string_view>(1)}) {
                // The parser reports an unknown name by returning NET_UNROUTABLE, so that value is
                // treated as an error and can't be used as a filter. Without a name the optional
                // stays empty and all networks are included.
                network = ParseNetwork(*name);
                if (*network == NET_UNROUTABLE) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, tinyformat::FormatToString("Network not recognized: %s", *name));
                }
            }

            UniValue result{UniValue::VARR};
            // The percentage limit is 0, which leaves the count as the only limit the caller sets.
            // Filtering is switched on, which is why the answer can hold fewer addresses than the
            // node knows, even for a count of 0.
            for (const CAddress& addr : connman.GetAddresses(static_cast<size_t>(count), /*max_pct=*/0, network, /*filtered=*/true)) {
                UniValue entry{UniValue::VOBJ};
                entry.AppendKeyValue("time", addr.nTime);
                // Given as a plain number, whereas getpeerinfo and getnetworkinfo show service
                // flags as hex text. Clients reading both need to handle the two forms.
                entry.AppendKeyValue("services", addr.nServices);
                entry.AppendKeyValue("address", addr.ToStringAddr());
                entry.AppendKeyValue("port", uint64_t{addr.GetPort()});
                entry.AppendKeyValue("network", GetNetworkName(addr.GetNetClass()));
                result.PushBack(std::move(entry));
            }
            return result;
        },
    };
}

// Puts an address into the address manager for a test. It is added to the `new` table first, and
// only if that worked and `tried` is set is it moved on to the `tried` table. A refused placement
// is reported inside the result, while an address that can't be parsed throws.
RPCMethod addpeeraddress()
{
    return RPCMethod{
        "addpeeraddress",
        "Add the address of a potential peer to an address manager table. This RPC is for testing only.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The IP address of the peer"},
            {"port", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The port of the peer"},
            {"tried", RPCArg::Type::BOOL, RPCArg::Default{false}, "If true, attempt to add the peer to the tried addresses table"},
        },
        RPCResult{RType::OBJ, "", "",
                  {
                      {RType::BOOL, "success", "whether the peer address was successfully added to the address manager table"},
                      {RType::STR, "error", /*optional=*/true, "error description, if the address could not be added"},
                  }},
        RPCExamples{HelpCliCommand("addpeeraddress", "\"1.2.3.4\" 1618 true") + HelpCurlCommand("addpeeraddress", "\"1.2.3.4\", 1618, true")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            AddrMan& addrman{EnsureAnyNodeAddrman(request.context)};
            const std::string address_text{self.ArgValue<std::string_view>(0)};
            // Converted straight to a 16-bit unsigned type, so the range of a port, 0 to 65535, is
            // set by the type and there is no separate check.
            const uint16_t port{self.ArgValue<const UniValue&>(1).GetInt<uint16_t>()};
            const bool tried{self.ArgValue<bool>(2)};

            UniValue result{UniValue::VOBJ};
            // Name lookup is switched off, so only a literal address is accepted and no DNS query
            // leaves the node.
            const std::optional<CNetAddr> parsed{LookupHost(address_text, /*allow_lookup=*/false)};
            if (!parsed) throw MakeJSONRPCErrorObject(RPC_CLIENT_INVALID_IP_OR_SUBNET, "Invalid IP address");

            // The entry is completed with assumed values: the network and witness service flags
            // and the current time as last seen. The caller can't set these, so every address
            // added here looks like a freshly seen full node.
            const CAddress address{FlipIPv6ToCJDNSIfReachable(CService{*parsed, port}), static_cast<uint64_t>(NODE_NETWORK | NODE_WITNESS), GetTimeSeconds()};
            // Its own source, so the placement is that of a peer announcing itself.
            bool success{addrman.Add({address}, address, std::chrono::seconds{0})};
            // Three outcomes. Not added: "failed-adding-to-new" and false. Added but the move
            // refused: "failed-adding-to-tried" and false. Otherwise true without an error text.
            // Good() is evaluated only when `tried` is set, because of the short-circuit.
            if (!success) {
                result.AppendKeyValue("error", std::string{"failed-adding-to-new"});
            } else if (tried && !addrman.Good(address, GetTimeSeconds())) {
                result.AppendKeyValue("error", std::string{"failed-adding-to-tried"});
                // Reports failure for the request as a whole. The first step isn't undone here, so
                // the address may remain in the `new` table after this answer.
                success = false;
            }
            result.AppendKeyValue("success", success);
            return result;
        },
    };
}

// Gives the number of entries per network and overall, split by table. The counting is the same
// for each network and for the total, so one local lambda builds all of the objects.
RPCMethod getaddrmaninfo()
{
    return RPCMethod{
        "getaddrmaninfo",
        "Provides information about the node's address manager by returning the number of addresses in the `new` and `tried` tables and their sum for all networks.\n",
        {},
        RPCResult{RType::OBJ_ANY_KEYS, "", "json object with network type as keys",
                  {
                      {RType::OBJ, "network", "the network (" + NetworkNamesText() + ", all_networks)",
                       {
                           {RType::NUM, "new", "number of addresses in the new table, which represent potential peers the node has discovered but hasn't yet successfully connected to."},
                           {RType::NUM, "tried", "number of addresses in the tried table, which represent peers the node has successfully connected to in the past."},
                           {RType::NUM, "total", "total number of addresses in both new/tried tables"},
                       }},
                  }},
        RPCExamples{HelpCliCommand("getaddrmaninfo", "") + HelpCurlCommand("getaddrmaninfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            AddrMan& addrman{EnsureAnyNodeAddrman(request.context)};
            // Each count takes the manager's lock on its own: the figures need not add up under change.
            const auto counts{[&](std::optional<Network> network) {
                UniValue obj{UniValue::VOBJ};
                // The second argument chooses the table: true counts `new`, false counts `tried`,
                // and leaving it out, as in the third line, counts both.
                obj.AppendKeyValue("new", uint64_t{addrman.Count(network, /*in_new=*/true)});
                obj.AppendKeyValue("tried", uint64_t{addrman.Count(network, /*in_new=*/false)});
                obj.AppendKeyValue("total", uint64_t{addrman.Count(network)});
                return obj;
            }};
            UniValue result{UniValue::VOBJ};
            // The same range and the same two exclusions as in getnetworkinfo, so both commands
            // list the same networks. A change to the exclusions should be made in both.
            for (int n = 0; n < NET_MAX; ++n) {
                const Network network{static_cast<Network>(n)};
                if (network == NET_UNROUTABLE || network == NET_INTERNAL) continue;
                result.AppendKeyValue(GetNetworkName(network), counts(network));
            }
            // An empty optional means no network filter. This is a count of its own and not the
            // sum of the objects above.
            result.AppendKeyValue("all_networks", counts(std::nullopt));
            return result;
        },
    };
}

// Describes one address manager entry: the address itself and, with the "source" keys, the address
// it was learnt from. The connection manager is needed only to look up AS numbers for the two.
UniValue AddrInfoToJSON(const AddrInfo& info, const CConnman& connman)
{
    UniValue obj{UniValue::VOBJ};
    obj.AppendKeyValue("address", info.ToStringAddr());
    // 0 means no AS is known for the address, and the key is then left out, as in getpeerinfo. The
    // variable lives only within this statement, so it can't be mixed up with the source's number
    // below.
    if (const uint32_t mapped_as{connman.GetMappedAS(info)}; mapped_as != 0) obj.AppendKeyValue("mapped_as", uint64_t{mapped_as});
    obj.AppendKeyValue("port", uint64_t{info.GetPort()});
    obj.AppendKeyValue("services", info.nServices);
    obj.AppendKeyValue("time", info.nTime);
    obj.AppendKeyValue("network", GetNetworkName(info.GetNetClass()));
    // The source has no port key, because only an address is shown for it. For an entry added
    // through addpeeraddress it equals the entry's own address.
    obj.AppendKeyValue("source", info.srcAddr.ToStringAddr());
    obj.AppendKeyValue("source_network", GetNetworkName(info.srcAddr.GetNetClass()));
    if (const uint32_t source_as{connman.GetMappedAS(info.srcAddr)}; source_as != 0) obj.AppendKeyValue("source_mapped_as", uint64_t{source_as});
    return obj;
}

// Turns one table into an object with a key for each occupied place. Keys name the place and not
// the address, so an address listed at two places appears twice, each time with its full
// description.
UniValue AddrTableToJSON(const std::vector<std::pair<AddrInfo, EntryLocation>>& entries, const CConnman& connman)
{
    UniValue table{UniValue::VOBJ};
    for (const auto& [info, location] : entries) {
        // Bucket 12, position 5 gives the key "12/5". The place is unique within a table but not
        // across the two, so the tables have to stay in separate objects.
        table.AppendKeyValue(tinyformat::FormatToString("%d/%d", location.bucket, location.position), AddrInfoToJSON(info, connman));
    }
    return table;
}

// Dumps both address manager tables for inspection. Nothing is filtered or limited, so the answer
// grows with the number of entries.
RPCMethod getrawaddrman()
{
    return RPCMethod{
        "getrawaddrman",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n"
        "\n"
        "Returns information on all address manager entries for the new and tried tables.\n",
        {},
        RPCResult{RType::OBJ_ANY_KEYS, "", "",
                  {
                      {RType::OBJ_ANY_KEYS, "table", "buckets with addresses in the address manager table ( new, tried )",
                       {
                           {RType::OBJ, "bucket/position", "the location in the address manager table (<bucket>/<position>)",
                            {
                                {RType::STR, "address", "The address of the node"},
                                {RType::NUM, "mapped_as", /*optional=*/true, "Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for diversifying peer selection (only displayed if the -asmap config option is set)"},
                                {RType::NUM, "port", "The port number of the node"},
                                {RType::STR, "network", "The network (" + NetworkNamesText() + ") of the address"},
                                {RType::NUM, "services", "The services offered by the node"},
                                {RType::TIMESTAMP, "time", "The " + UNIX_EPOCH_TIME + " when the node was last seen"},
                                {RType::STR, "source", "The address that relayed the address to us"},
                                {RType::STR, "source_network", "The network (" + NetworkNamesText() + ") of the source address"},
                                {RType::NUM, "source_mapped_as", /*optional=*/true, "Mapped AS (Autonomous System) number at the end of the BGP route to the source, used for diversifying peer selection (only displayed if the -asmap config option is set)"},
                            }},
                       }},
                  }},
        RPCExamples{HelpCliCommand("getrawaddrman", "") + HelpCurlCommand("getrawaddrman", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            AddrMan& addrman{EnsureAnyNodeAddrman(request.context)};
            // Fetched before the tables are read, so a node without a connection manager is
            // refused early, although it serves only the AS lookup.
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            UniValue result{UniValue::VOBJ};
            // The tables are listed by two calls. An address that moves from `new` to `tried` in
            // between can show up in both objects of one answer.
            result.AppendKeyValue("new", AddrTableToJSON(addrman.ListEntries(/*from_tried=*/false), connman));
            result.AppendKeyValue("tried", AddrTableToJSON(addrman.ListEntries(/*from_tried=*/true), connman));
            return result;
        },
    };
}

/** One row of the group's method table; the definition stays null until its method is built. */
struct NetworkMethodRow {
    // The expected name, compared with the name the built command carries. It isn't used to create
    // the command.
    std::string_view method;
    // Passed to the command when it is built; the table below uses "network" and, for the testing
    // and inspection commands, "hidden".
    std::string_view category;
    // A pointer to one of the functions above that return an RPCMethod, so the table itself is a
    // compile-time constant and builds no help text.
    RPCMethod (*definition)();
};

// The group's order and categories are part of its interface: later methods fill their own rows.
constexpr std::array<NetworkMethodRow, 18> NETWORK_METHOD_ROWS{{
    {"getconnectioncount", "network", &getconnectioncount},
    {"ping", "network", &ping},
    {"getpeerinfo", "network", &getpeerinfo},
    {"addnode", "network", &addnode},
    {"disconnectnode", "network", &disconnectnode},
    {"getaddednodeinfo", "network", &getaddednodeinfo},
    {"getnettotals", "network", &getnettotals},
    {"getnetworkinfo", "network", &getnetworkinfo},
    {"setban", "network", &setban},
    {"listbanned", "network", &listbanned},
    {"clearbanned", "network", &clearbanned},
    {"setnetworkactive", "network", &setnetworkactive},
    {"getnodeaddresses", "network", &getnodeaddresses},
    {"getaddrmaninfo", "network", &getaddrmaninfo},
    {"addconnection", "hidden", &addconnection},
    {"addpeeraddress", "hidden", &addpeeraddress},
    {"sendmsgtopeer", "hidden", &sendmsgtopeer},
    {"getrawaddrman", "hidden", &getrawaddrman},
}};

// Builds the command objects in the order of the rows. The name of a command comes from its
// definition, so the check in the loop is what ties each row's text to the function next to it.
std::vector<CRPCCommand> BuildNetworkCommands()
{
    std::vector<CRPCCommand> commands;
    for (const NetworkMethodRow& row : NETWORK_METHOD_ROWS) {
        // An empty row is passed over, so the result may be shorter than the table and its indexes
        // need not match the row numbers.
        if (row.definition == nullptr) continue;
        commands.emplace_back(std::string{row.category}, row.definition);
        // A definition in the wrong row would reorder the group's help and table silently.
        CHECK_NONFATAL(commands.back().name == row.method);
    }
    // Pointers to elements may be taken only after this point: while the vector grows, its
    // elements can move to other memory.
    return commands;
}

} // namespace

// Shared by getpeerinfo and getnetworkinfo, and placed outside the unnamed namespace so that other
// units can call it too. The order of the names is the order in which ServiceFlagsToStrings
// returns them.
UniValue ServiceFlagsToUniValue(uint64_t flags)
{
    UniValue names{UniValue::VARR};
    for (const std::string& name : ServiceFlagsToStrings(flags)) names.PushBack(name);
    return names;
}

// Gives read-only access to the group's commands. The first call builds the list and runs the name
// checks, so a mismatch between a row and its definition shows up at that call.
std::span<const CRPCCommand> NetworkRPCCommands()
{
    // A function-local static: concurrent first calls build the list once; it lives until exit.
    static const std::vector<CRPCCommand> commands{BuildNetworkCommands()};
    // The span only refers to the vector. That is sound because the vector is static and const, so
    // its elements neither move nor disappear while the program runs.
    return commands;
}

// Enters each command into the given table under its own name. The table receives pointers and not
// copies, so they must refer to the static list.
void AppendNetworkCommands(CRPCTable& table)
{
    // The loop variable has to be a reference. With a copy, the address passed on would be that of
    // a local object that is gone after each round.
    for (const CRPCCommand& command : NetworkRPCCommands()) table.appendCommand(command.name, &command);
}
