/*
 * Fetches peer and network information in one batch and lays it out as a fixed-width dashboard.
 * BuildRequest parses the level and the outonly argument into members that later steer what is
 * listed. HandleReply checks the answers and feeds each peer to ReadPeer, which counts it, stores
 * a row if one is wanted and widens the columns; only after the last peer are the widths final and
 * the tables formatted. Counts, rows and widths accumulate in the handler, so one instance serves
 * one reply. Wrongly typed or missing required members surface as exceptions, while optional ones
 * fall back to values that print as blanks or marks.
 */
#include <cli/netinfo.h>

#include <clientversion.h>
#include <common/args.h>
#include <rpc/request.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <zeltar-build-config.h>

#include <algorithm>
#include <cmath>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

constexpr int REPLY_ID{1};
// Both ids serve twice: as the request's "id" in the batch and as the answer's index once
// OrderBatchReplies has run.
constexpr int ID_PEERINFO{0};
constexpr int ID_NETWORKINFO{1};
// The first server version whose getpeerinfo and getnetworkinfo carry every member read here.
constexpr int MIN_SERVER_VERSION{209900};
// Equals the length of the heading " asmap ", so numbers and heading take up the same room.
constexpr size_t ASMAP_WIDTH{7};
// The largest ping of six digits, which leaves at least one space in its column of seven.
constexpr int64_t LONGEST_PING_MS{999999};

/** Decimal text in the classic locale: a leading minus, no grouping. */
template <typename T>
std::string NumberText(T value)
{
    // A stream prints a one-byte integer as a character, so T has to be a wider type; the callers
    // pass int and int64_t.
    std::ostringstream stream;
    // A global locale with digit grouping would otherwise put separators into the numbers, and
    // these texts are also measured for the column widths.
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}

// The index found here is used both for NETINFO_NETWORKS and as the column of m_peer_counts, so
// the order of that table ties the two together. A name not in the table gives no index, and
// callers skip the entry.
std::optional<size_t> NetworkId(std::string_view long_name)
{
    for (size_t id{0}; id < NETINFO_NETWORKS.size(); ++id) {
        if (NETINFO_NETWORKS[id].long_name == long_name) return id;
    }
    return std::nullopt;
}

// Condenses service names to one character each, in the server's order: NETWORK, WITNESS,
// NETWORK_LIMITED, P2P_V2 becomes "nwl2". The letters are explained in HelpText, which has to
// change along with them.
std::string ServiceLetters(const UniValue& names)
{
    std::string letters;
    if (names.IsNull()) return letters;
    for (const UniValue& name_value : names.GetValues()) {
        const std::string& name{name_value.GetStr()};
        // Two names need their own mark: by its first letter NETWORK_LIMITED would look the same
        // as NETWORK, and P2P_V2 would lose its version.
        if (name == "NETWORK_LIMITED") {
            letters += 'l';
        } else if (name == "P2P_V2") {
            letters += '2';
        } else if (!name.empty()) {
            letters += AsciiToLower(name.substr(0, 1));
        }
    }
    return letters;
}

// The long form for level 0, where there is room for words: NETWORK_LIMITED and P2P_V2 become
// "network limited, p2p v2".
std::string FormatServiceNames(const UniValue& names)
{
    if (names.IsNull()) return "";
    std::vector<std::string> texts;
    for (const UniValue& name : names.GetValues()) texts.push_back(name.GetStr());
    std::string text{AsciiToLower(util::Join(texts, ", "))};
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

std::string PingText(double seconds)
{
    // ReadPeer stores -1 for a ping the server did not report, so an unknown time prints as a
    // blank and not as zero.
    if (seconds < 0) return "";
    // std::round rounds half away from zero.
    const double ms{std::round(seconds * 1000)};
    // Compared while still a double, so that a huge value is not converted to an integer that
    // cannot hold it. 0.1234 s prints as 123, 999.999 s as 999999, and 1000 s as "-".
    if (ms > LONGEST_PING_MS) return "-";
    return NumberText(static_cast<int64_t>(ms));
}

// Shortens the server's names to at most six characters, the width of the type column. A type not
// known here gives a blank cell, so the row is still printed.
std::string ConnectionTypeText(std::string_view type)
{
    if (type == "outbound-full-relay") return "full";
    if (type == "block-relay-only") return "block";
    if (type == "manual") return "manual";
    if (type == "feeler") return "feeler";
    if (type == "addr-fetch") return "addr";
    if (type == "private-broadcast") return "priv";
    return "";
}

// The suffix carries its own leading space and is empty for the main chain, so the title needs no
// special case.
std::string ChainSuffix()
{
    switch (globalArgs.GetSelectedChainType()) {
    case ChainType::MAIN: return "";
    case ChainType::TESTNET: return " testnet";
    case ChainType::TESTNET4: return " testnet4";
    case ChainType::SIGNET: return " signet";
    case ChainType::REGTEST: return " regtest";
    }
    return "";
}

// Only the pieces that mention MAX_NETINFO_LEVEL go through the formatter; in the others a percent
// sign would need no doubling. The column legend describes what FormatPeerListing,
// ConnectionTypeText and ServiceLetters print, so a change to those belongs here too.
std::string HelpText()
{
    std::string text;
    text +=
        "-netinfo (level [outonly]) | help\n"
        "\n"
        "Returns a network peer connections dashboard with information from the remote server.\n"
        "This human-readable interface will change regularly and is not intended to be a stable API.\n"
        "Under the hood, -netinfo fetches the data by calling getpeerinfo and getnetworkinfo.\n";
    text += tinyformat::FormatToString(
        "An optional argument from 0 to %d can be passed for different peers listings; values above %d up to 255 are parsed as %d.\n",
        MAX_NETINFO_LEVEL, MAX_NETINFO_LEVEL, MAX_NETINFO_LEVEL);
    text +=
        "If that argument is passed, an optional additional \"outonly\" argument may be passed to obtain the listing with outbound peers only.\n"
        "Pass \"help\" or \"h\" to see this detailed help documentation.\n"
        "If more than two arguments are passed, only the first two are read and parsed.\n"
        "Suggestion: use -netinfo with the Linux watch(1) command for a live dashboard; see example below.\n"
        "\n"
        "Arguments:\n";
    text += tinyformat::FormatToString(
        "1. level (integer 0-%d, optional)  Specify the info level of the peers dashboard (default 0):\n",
        MAX_NETINFO_LEVEL);
    text +=
        "                                  0 - Peer counts for each reachable network as well as for block relay peers\n"
        "                                      and manual peers, and the list of local addresses and ports\n"
        "                                  1 - Like 0 but preceded by a peers listing (without address and version columns)\n"
        "                                  2 - Like 1 but with an address column\n"
        "                                  3 - Like 1 but with a version column\n"
        "                                  4 - Like 1 but with both address and version columns\n"
        "2. outonly (\"outonly\" or \"o\", optional) Return the peers listing with outbound peers only, i.e. to save screen space\n"
        "                                        when a node has many inbound peers. Only valid if a level is passed.\n"
        "\n"
        "help (\"help\" or \"h\", optional) Print this help documentation instead of the dashboard.\n"
        "\n"
        "Result:\n"
        "\n";
    text += tinyformat::FormatToString(
        "* The peers listing in levels 1-%d displays all of the peers sorted by direction and minimum ping time:\n"
        "\n",
        MAX_NETINFO_LEVEL);
    text +=
        "  Column   Description\n"
        "  ------   -----------\n"
        "  <->      Direction\n"
        "           \"in\"  - inbound connections are those initiated by the peer\n"
        "           \"out\" - outbound connections are those initiated by us\n"
        "  type     Type of peer connection\n"
        "           \"full\"   - full relay, the default\n"
        "           \"block\"  - block relay; like full relay but does not relay transactions or addresses\n"
        "           \"manual\" - peer we manually added using RPC addnode or the -addnode/-connect config options\n"
        "           \"feeler\" - short-lived connection for testing addresses\n"
        "           \"addr\"   - address fetch; short-lived connection for requesting addresses\n"
        "           \"priv\"   - private broadcast; short-lived connection for broadcasting our transactions\n"
        "  net      Network the peer connected through (\"ipv4\", \"ipv6\", \"onion\", \"i2p\", \"cjdns\", or \"npr\" (not publicly routable))\n"
        "  serv     Services offered by the peer\n"
        "           \"n\" - NETWORK: peer can serve the full block chain\n"
        "           \"b\" - BLOOM: peer can handle bloom-filtered connections (see KEP 111)\n"
        "           \"w\" - WITNESS: peer can be asked for blocks and transactions with witness data (SegWit)\n"
        "           \"c\" - COMPACT_FILTERS: peer can handle basic block filter requests (see KEPs 157 and 158)\n"
        "           \"l\" - NETWORK_LIMITED: peer limited to serving only the last 288 blocks (~2 days)\n"
        "           \"2\" - P2P_V2: peer supports version 2 P2P transport protocol, as defined in KEP 324\n"
        "           \"u\" - UNKNOWN: unrecognized bit flag\n"
        "  v        Version of transport protocol used for the connection\n"
        "  mping    Minimum observed ping time, in milliseconds (ms)\n"
        "  ping     Last observed ping time, in milliseconds (ms)\n"
        "  send     Time since last message sent to the peer, in seconds\n"
        "  recv     Time since last message received from the peer, in seconds\n"
        "  txn      Time since last novel transaction received from the peer and accepted into our mempool, in minutes\n"
        "           \"*\" - we do not relay transactions to this peer (getpeerinfo \"relaytxes\" is false)\n"
        "  blk      Time since last novel block passing initial validity checks received from the peer, in minutes\n"
        "  hb       High-bandwidth KEP152 compact block relay\n"
        "           \".\" (to)   - we selected the peer as a high-bandwidth peer\n"
        "           \"*\" (from) - the peer selected us as a high-bandwidth peer\n"
        "  addrp    Total number of addresses processed, excluding those dropped due to rate limiting\n"
        "           \".\" - we do not relay addresses to this peer (getpeerinfo \"addr_relay_enabled\" is false)\n"
        "  addrl    Total number of addresses dropped due to rate limiting\n"
        "  age      Duration of connection to the peer, in minutes\n"
        "  asmap    Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for diversifying\n"
        "           peer selection (only displayed if the -asmap config option is set)\n"
        "  id       Peer index, in increasing order of peer connections since node startup\n"
        "  address  IP address and port of the peer\n"
        "  version  Peer version and subversion concatenated, e.g. \"70016/Mokrin:21.0.0/\"\n"
        "\n"
        "* The peer counts table displays the number of peers for each reachable network as well as\n"
        "  the number of block relay peers and manual peers.\n"
        "\n"
        "* The local addresses table lists each local address broadcast by the node, the port, and the score.\n"
        "\n"
        "Examples:\n"
        "\n"
        "Peer counts table of reachable networks and list of local addresses\n"
        "> zeltar-cli -netinfo\n"
        "\n"
        "The same, preceded by a peers listing without address and version columns\n"
        "> zeltar-cli -netinfo 1\n"
        "\n"
        "Full dashboard\n";
    text += tinyformat::FormatToString(
        "> zeltar-cli -netinfo %d\n"
        "\n",
        MAX_NETINFO_LEVEL);
    text +=
        "Full dashboard, but with outbound peers only\n";
    text += tinyformat::FormatToString(
        "> zeltar-cli -netinfo %d outonly\n"
        "\n",
        MAX_NETINFO_LEVEL);
    text +=
        "Full live dashboard, adjust --interval or --no-title as needed (Linux)\n";
    text += tinyformat::FormatToString(
        "> watch --interval 1 --no-title zeltar-cli -netinfo %d\n"
        "\n",
        MAX_NETINFO_LEVEL);
    text +=
        "See this help\n"
        "> zeltar-cli -netinfo help\n";
    return text;
}

/** A member that may be missing: absent or null gives the fallback, anything else the reader's value or type error. */
template <typename T>
T OptionalMember(const UniValue& entry, const std::string& key, T fallback, T (*read)(const UniValue&))
{
    // Null and absent look the same here. A member that is present with the wrong type is not
    // replaced by the fallback: the reader throws.
    const UniValue& value{entry[key]};
    return value.IsNull() ? fallback : read(value);
}

// Plain functions instead of lambdas, because OptionalMember deduces T from a function pointer,
// and a lambda would not match that parameter.
int64_t ReadInt64(const UniValue& value) { return value.GetInt<int64_t>(); }
int ReadInt(const UniValue& value) { return value.GetInt<int>(); }
double ReadReal(const UniValue& value) { return value.GetReal(); }
bool ReadBool(const UniValue& value) { return value.GetBool(); }
std::string ReadString(const UniValue& value) { return value.GetStr(); }

/** now - moment, wrapping like the machine's subtraction: a server's extreme time is no undefined behaviour. */
int64_t TimeDifference(int64_t now, int64_t moment)
{
    // Unsigned subtraction wraps where signed overflow would be undefined. For now = 100 and the
    // lowest int64_t as the moment, the result is -9223372036854775708.
    return static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(moment));
}
/** Empty when the moment is unknown (0); else the seconds since it, negative for the future. */
std::string SecondsSince(int64_t now, int64_t moment) { return moment == 0 ? "" : NumberText(TimeDifference(now, moment)); }
/** The same in whole minutes, truncated toward zero. */
std::string MinutesSince(int64_t now, int64_t moment) { return moment == 0 ? "" : NumberText(TimeDifference(now, moment) / 60); }

} // namespace

// The help text is built with the object, so a temporary handler is enough to print it without any
// server call.
NetinfoRequestHandler::NetinfoRequestHandler() : m_help_text{HelpText()} {}

UniValue NetinfoRequestHandler::BuildRequest(const std::string&, const std::vector<std::string>& args)
{
    if (!args.empty()) {
        // The level must parse as a uint8_t in base 10. Other text gives no value and is refused
        // with a hint to the help.
        const std::optional<uint8_t> level{ParseIntegral<uint8_t>(args[0], 10)};
        if (!level) {
            throw std::runtime_error(tinyformat::FormatToString(
                "invalid -netinfo level argument: %s\nFor more information, run: zeltar-cli -netinfo help", args[0]));
        }
        // A level above the maximum is lowered to it, not refused.
        m_level = std::min(*level, MAX_NETINFO_LEVEL);
    }
    if (args.size() > 1) {
        // Checked before the spelling, so at level 0 any second argument gets the message about
        // the level. At that level there is no peers listing to restrict.
        if (m_level == 0) {
            throw std::runtime_error(tinyformat::FormatToString(
                "invalid -netinfo outonly argument: %s\nThe outonly argument is only valid for a level greater than 0 (the first "
                "argument). For more information, run: zeltar-cli -netinfo help",
                args[1]));
        }
        if (args[1] != "o" && args[1] != "outonly") {
            throw std::runtime_error(tinyformat::FormatToString(
                "invalid -netinfo outonly argument: %s\nFor more information, run: zeltar-cli -netinfo help", args[1]));
        }
        // Arguments after the second are not looked at.
        m_outbound_only = true;
    }
    UniValue batch{UniValue::VARR};
    batch.PushBack(MakeJSONRPCRequestObject("getpeerinfo", UniValue{}, UniValue{ID_PEERINFO}));
    batch.PushBack(MakeJSONRPCRequestObject("getnetworkinfo", UniValue{}, UniValue{ID_NETWORKINFO}));
    return batch;
}

// Works in two stages: every peer on a known network is counted, then a row is read and stored for
// those that will be listed. FormatPeerListing relies on the widths updated here, so all peers
// must have passed through before it runs.
void NetinfoRequestHandler::ReadPeer(const UniValue& entry, int64_t now)
{
    const std::optional<size_t> network_id{NetworkId(entry["network"].GetStr())};
    // A peer on an unknown network has no column to be counted in, so it is left out of the totals
    // and the listing as well.
    if (!network_id) return;
    const bool outbound{!entry["inbound"].GetBool()};
    // Missing means true, so a server that does not report it does not cause the "*" mark in the
    // txn column.
    const bool tx_relay{OptionalMember(entry, "relaytxes", true, ReadBool)};
    const std::string& connection_type{entry["connection_type"].GetStr()};

    // Rows of m_peer_counts are 0 for inbound, 1 for outbound and 2 for both, in the order of
    // ROW_LABELS. An outbound onion peer raises four cells: onion and ALL_NETWORKS in row 1, and
    // the same two in row 2.
    const size_t direction{outbound ? 1u : 0u};
    ++m_peer_counts[direction][*network_id];
    ++m_peer_counts[direction][ALL_NETWORKS];
    ++m_peer_counts[2][*network_id];
    ++m_peer_counts[2][ALL_NETWORKS];
    if (connection_type == "block-relay-only") ++m_block_relay_count;
    if (connection_type == "manual") ++m_manual_count;
    // Placed after the counting, so outonly shortens the listing but leaves the peer counts
    // complete. For peers not listed, the members below are not read, and a bad value there raises
    // no error.
    if ((m_outbound_only && !outbound) || m_level == 0) return;

    // Read in this order, so the first bad member is the one reported.
    const int id{entry["id"].GetInt<int>()};
    // Zero stands for no mapping: such a peer gets an empty asmap cell and does not by itself make
    // the column appear.
    const int mapped_as{OptionalMember(entry, "mapped_as", 0, ReadInt)};
    const int version{entry["version"].GetInt<int>()};
    // T is named explicitly because the literal 0 is an int and would conflict with the int64_t of
    // the reader during deduction.
    const int64_t addr_processed{OptionalMember<int64_t>(entry, "addr_processed", 0, ReadInt64)};
    const int64_t addr_rate_limited{OptionalMember<int64_t>(entry, "addr_rate_limited", 0, ReadInt64)};
    const int64_t conntime{entry["conntime"].GetInt<int64_t>()};
    const int64_t last_block{entry["last_block"].GetInt<int64_t>()};
    const int64_t last_recv{entry["lastrecv"].GetInt<int64_t>()};
    const int64_t last_send{entry["lastsend"].GetInt<int64_t>()};
    const int64_t last_transaction{entry["last_transaction"].GetInt<int64_t>()};
    // The fallback of -1 prints as a blank and, being below any real ping, puts the peer ahead of
    // the others in its direction.
    const double min_ping{OptionalMember(entry, "minping", -1.0, ReadReal)};
    const double ping{OptionalMember(entry, "pingtime", -1.0, ReadReal)};
    std::string addr{entry["addr"].GetStr()};
    std::string services{ServiceLetters(entry["servicesnames"])};
    std::string subver{entry["subver"].GetStr()};
    std::string transport{OptionalMember<std::string>(entry, "transport_protocol_type", "v1", ReadString)};
    const bool addr_relay_enabled{OptionalMember(entry, "addr_relay_enabled", false, ReadBool)};
    const bool hb_from{entry["kep152_hb_from"].GetBool()};
    const bool hb_to{entry["kep152_hb_to"].GetBool()};
    // Stored as text because its length sets the column width. Whole minutes are cut, not rounded:
    // a connection of 150 seconds shows 2.
    std::string age{MinutesSince(now, conntime)};

    // One extra character keeps a gap before the version, since the row format has no space
    // between those two columns. All widths must be taken before the strings are moved into the
    // row below.
    m_addr_width = std::max(m_addr_width, addr.size() + 1);
    m_addr_processed_width = std::max(m_addr_processed_width, NumberText(addr_processed).size());
    m_addr_rate_limited_width = std::max(m_addr_rate_limited_width, NumberText(addr_rate_limited).size());
    m_id_width = std::max(m_id_width, NumberText(id).size());
    m_age_width = std::max(m_age_width, age.size());
    m_services_width = std::max(m_services_width, services.size());
    // One mapped peer is enough to show the column for all rows.
    if (mapped_as != 0) m_asmap_shown = true;

    // Designated initializers have to follow the declaration order of the members in NetinfoPeer.
    // The strings that were measured above are moved from here and must not be read afterwards.
    m_listed_peers.push_back(NetinfoPeer{
        .addr = std::move(addr),
        .subver = std::move(subver),
        .connection_type = connection_type,
        .network = std::string{NETINFO_NETWORKS[*network_id].short_name},
        .age = std::move(age),
        .services = std::move(services),
        .transport = std::move(transport),
        .min_ping = min_ping,
        .ping = ping,
        .addr_processed = addr_processed,
        .addr_rate_limited = addr_rate_limited,
        .last_block = last_block,
        .last_recv = last_recv,
        .last_send = last_send,
        .last_transaction = last_transaction,
        .id = id,
        .mapped_as = mapped_as,
        .version = version,
        .addr_relay_enabled = addr_relay_enabled,
        .hb_from = hb_from,
        .hb_to = hb_to,
        .outbound = outbound,
        .tx_relay = tx_relay,
    });
}

std::string NetinfoRequestHandler::FormatPeerListing(int64_t now)
{
    // Inbound peers come first, then outbound, each group by rising minimum ping. Equal pings have
    // no guaranteed order, because std::sort is not stable.
    std::sort(m_listed_peers.begin(), m_listed_peers.end(), [](const NetinfoPeer& a, const NetinfoPeer& b) {
        if (a.outbound != b.outbound) return b.outbound;
        return a.min_ping < b.min_ping;
    });
    const bool address_shown{m_level == 2 || m_level == 4};
    const bool version_shown{m_level == 3 || m_level == 4};
    // A width of zero together with an empty text makes the column vanish, so one row format
    // serves all levels.
    const size_t addr_width{address_shown ? m_addr_width : 0};

    // The heading has to match the row format column by column: for example "  mping" takes the
    // seven characters of %7s. Columns of variable width use the same members in both places.
    std::string text{tinyformat::FormatToString("<->   type   net %*s  v  mping   ping send recv  txn  blk  hb %*s%*s%*s ",
                                                m_services_width, "serv", m_addr_processed_width, "addrp",
                                                m_addr_rate_limited_width, "addrl", m_age_width, "age")};
    if (m_asmap_shown) text += " asmap ";
    text += tinyformat::FormatToString("%*s %-*s%s\n", m_id_width, "id", addr_width, address_shown ? "address" : "",
                                       version_shown ? "version" : "");
    for (const NetinfoPeer& peer : m_listed_peers) {
        // Shows just the digit: "v2" gives 2. A transport name of another shape leaves the cell
        // blank.
        const bool versioned_transport{peer.transport.size() == 2 && peer.transport[0] == 'v'};
        std::string version;
        if (version_shown) {
            version = NumberText(peer.version) + peer.subver;
            // Version 0 with an empty subver carries no information, so the cell is blanked
            // instead of showing a lone 0.
            if (version == "0") version.clear();
        }
        // tinyformat formats by the type of the argument, so %*i also accepts the asmap text,
        // including the empty one. When the column is hidden, its width is 0 and it takes no room.
        // The "*" and "." marks appear only where there is no time or count to show, so a real
        // figure takes precedence over them.
        text += tinyformat::FormatToString(
            "%3s %6s %5s %*s %2s%7s%7s%5s%5s%5s%5s  %2s %*s%*s%*s%*i %*s %-*s%s\n",
            peer.outbound ? "out" : "in",
            ConnectionTypeText(peer.connection_type),
            peer.network,
            m_services_width, peer.services,
            std::string(1, versioned_transport ? peer.transport[1] : ' '),
            PingText(peer.min_ping),
            PingText(peer.ping),
            SecondsSince(now, peer.last_send),
            SecondsSince(now, peer.last_recv),
            peer.last_transaction != 0 ? MinutesSince(now, peer.last_transaction) : peer.tx_relay ? "" : "*",
            MinutesSince(now, peer.last_block),
            tinyformat::FormatToString("%s%s", peer.hb_to ? "." : " ", peer.hb_from ? "*" : " "),
            m_addr_processed_width, peer.addr_processed != 0 ? NumberText(peer.addr_processed) : peer.addr_relay_enabled ? "" : ".",
            m_addr_rate_limited_width, peer.addr_rate_limited != 0 ? NumberText(peer.addr_rate_limited) : "",
            m_age_width, peer.age,
            m_asmap_shown ? ASMAP_WIDTH : 0, m_asmap_shown && peer.mapped_as != 0 ? NumberText(peer.mapped_as) : "",
            m_id_width, peer.id,
            addr_width, address_shown ? peer.addr : "",
            version);
    }
    // The units row repeats the services width, so that "ms" ends below "mping" however many
    // service letters a peer has.
    text += tinyformat::FormatToString("                %*s         ms     ms  sec  sec  min  min                %*s\n\n",
                                       m_services_width, "", m_age_width, "min");
    return text;
}

// Picks the columns once while writing the heading and keeps their ids in shown; the rows then
// walk the same list, so figures and headings cannot get out of step.
std::string NetinfoRequestHandler::FormatPeerCounts(const UniValue& networkinfo) const
{
    std::string text{"     "};
    std::vector<size_t> shown;
    // Columns follow the server's order and use its names. Unreachable networks get none, but
    // peers counted there are still part of the total column.
    for (const UniValue& network : networkinfo["networks"].GetArray().GetValues()) {
        if (!network["reachable"].GetBool()) continue;
        const std::string& name{network["name"].GetStr()};
        const std::optional<size_t> id{NetworkId(name)};
        if (!id) continue;
        text += tinyformat::FormatToString("%8s", name);
        shown.push_back(*id);
    }
    // These two table entries are added only when they have peers, so that the usual table stays
    // narrow while the columns still account for such peers.
    for (const size_t id : {size_t{0}, size_t{6}}) {
        if (m_peer_counts[2][id] == 0) continue;
        text += tinyformat::FormatToString("%8s", NETINFO_NETWORKS[id].short_name);
        shown.push_back(id);
    }
    text += "   total   block";
    // The manual heading and its figure depend on the same test, so they appear together or not at
    // all.
    if (m_manual_count != 0) text += "  manual";

    constexpr const char* ROW_LABELS[]{"in", "out", "total"};
    for (size_t row{0}; row < m_peer_counts.size(); ++row) {
        // The labels are padded to five characters, the same indent with which the heading line
        // starts.
        text += tinyformat::FormatToString("\n%-5s", ROW_LABELS[row]);
        for (const size_t id : shown) text += tinyformat::FormatToString("%8i", m_peer_counts[row][id]);
        text += tinyformat::FormatToString("   %5i", m_peer_counts[row][ALL_NETWORKS]);
        // The block relay and manual counts are not split by direction, so each is printed once,
        // on the "out" row.
        if (row == 1) {
            text += tinyformat::FormatToString("   %5i", m_block_relay_count);
            if (m_manual_count != 0) text += tinyformat::FormatToString("   %5i", m_manual_count);
        }
    }
    return text;
}

// The order of the steps matters: errors, then the server version, then all peers, then the text.
// The report is returned as a string result, which CommandLineRPC prints unquoted.
UniValue NetinfoRequestHandler::HandleReply(const UniValue& batch_reply)
{
    std::vector<UniValue> answers{OrderBatchReplies(batch_reply)};
    // A short batch: a missing getnetworkinfo answer has no result and fails the type checks below.
    if (answers.size() < 2) answers.resize(2);
    const UniValue& peer_answer{answers[ID_PEERINFO]};
    const UniValue& network_answer{answers[ID_NETWORKINFO]};
    // An error is passed on as the reply itself, so CommandLineRPC formats it like that of an
    // ordinary call. If both requests failed, the one from getpeerinfo is shown.
    if (!peer_answer["error"].IsNull()) return peer_answer;
    if (!network_answer["error"].IsNull()) return network_answer;

    const UniValue& networkinfo{network_answer["result"]};
    // Checked before any peer is read, so an older server gets this clear message and not a type
    // error about some missing member.
    if (networkinfo["version"].GetInt<int>() < MIN_SERVER_VERSION) {
        throw std::runtime_error("-netinfo requires zeltard server to be running v0.21.0 and up");
    }
    // Taken once, so that the ages and idle times in all rows refer to the same moment.
    const int64_t now{GetTimeSeconds()};
    for (const UniValue& entry : peer_answer["result"].GetArray().GetValues()) ReadPeer(entry, now);

    // From level 1 on, the node's services appear as letters in this title; at level 0 they follow
    // the counts as words instead.
    std::string text{tinyformat::FormatToString(
        "%s client %s%s - server %i%s%s\n\n", PACKAGE_NAME, FullVersionString(), ChainSuffix(),
        networkinfo["protocolversion"].GetInt<int>(), networkinfo["subversion"].GetStr(),
        m_level == 0 ? std::string{} : tinyformat::FormatToString(" - services %s", ServiceLetters(networkinfo["localservicesnames"])))};
    // With outonly and no outbound peers the list is empty, and the heading is left out along with
    // the rows.
    if (m_level > 0 && !m_listed_peers.empty()) text += FormatPeerListing(now);
    text += FormatPeerCounts(networkinfo);
    if (m_level == 0) text += tinyformat::FormatToString("\n\nLocal services: %s", FormatServiceNames(networkinfo["localservicesnames"]));

    text += "\n\nLocal addresses";
    // GetArray throws if the member is missing or is no array, so "n/a" stands for a list that is
    // present but empty.
    const UniValue& local_addresses{networkinfo["localaddresses"].GetArray()};
    if (local_addresses.Empty()) {
        text += ": n/a\n";
    } else {
        size_t width{0};
        // The first pass finds the longest address plus one character, so that the port and score
        // columns line up below each other.
        for (const UniValue& address : local_addresses.GetValues()) width = std::max(width, address["address"].GetStr().size() + 1);
        for (const UniValue& address : local_addresses.GetValues()) {
            text += tinyformat::FormatToString("\n%-*s    port %6i    score %6i", width, address["address"].GetStr(),
                                               address["port"].GetInt<int>(), address["score"].GetInt<int>());
        }
    }
    return MakeJSONRPCReply(UniValue{std::move(text)}, UniValue{}, UniValue{REPLY_ID}, JSONRPCDialect::V2);
}
