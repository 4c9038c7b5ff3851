// zeltar-cli -netinfo: the peer dashboard built from one batch of getpeerinfo and getnetworkinfo,
// at levels 0 to 4, and its help text. A handler serves one run on the main thread; its counts
// and widths only grow, so it is never reused.
#ifndef ZELTAR_CLI_NETINFO_H
#define ZELTAR_CLI_NETINFO_H

#include <cli/request_handler.h>

#include <univalue.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint8_t MAX_NETINFO_LEVEL{4};

struct NetinfoNetwork {
    /** As getpeerinfo's "network" and getnetworkinfo's "networks" name it. */
    std::string_view long_name;
    /** The column label. */
    std::string_view short_name;
};

/** Indexed by network id; ids 0 and 6 get a column without being reported reachable. */
inline constexpr std::array<NetinfoNetwork, 7> NETINFO_NETWORKS{{
    {"not_publicly_routable", "npr"},
    {"ipv4", "ipv4"},
    {"ipv6", "ipv6"},
    {"onion", "onion"},
    {"i2p", "i2p"},
    {"cjdns", "cjdns"},
    {"internal", "int"},
}};

/** One listed peer, from one getpeerinfo entry; times are UNIX seconds, pings seconds (-1: none). */
struct NetinfoPeer {
    std::string addr;
    std::string subver;
    std::string connection_type;
    std::string network;
    std::string age;
    std::string services;
    std::string transport;
    double min_ping;
    double ping;
    int64_t addr_processed;
    int64_t addr_rate_limited;
    int64_t last_block;
    int64_t last_recv;
    int64_t last_send;
    int64_t last_transaction;
    int id;
    int mapped_as;
    int version;
    bool addr_relay_enabled;
    bool hb_from;
    bool hb_to;
    bool outbound;
    bool tx_relay;
};

class NetinfoRequestHandler : public BaseRequestHandler
{
public:
    NetinfoRequestHandler();

    /** Reads the level and "outonly" from the first two arguments; throws the usage messages. */
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    /** A failing answer unchanged (getpeerinfo's first), else a reply whose result is the dashboard text. */
    UniValue HandleReply(const UniValue& batch_reply) override;

    /** Printed by the command instead of a call for "-netinfo help". */
    const std::string m_help_text;

private:
    static constexpr size_t ALL_NETWORKS{NETINFO_NETWORKS.size()};

    /** Rows: inbound, outbound, all; columns: network ids, then all networks. */
    std::array<std::array<uint16_t, ALL_NETWORKS + 1>, 3> m_peer_counts{};
    uint8_t m_block_relay_count{0};
    uint8_t m_manual_count{0};
    uint8_t m_level{0};
    bool m_outbound_only{false};
    bool m_asmap_shown{false};
    // Column widths: they only grow as peers are read.
    size_t m_addr_width{0};
    size_t m_addr_processed_width{5};
    size_t m_addr_rate_limited_width{6};
    size_t m_age_width{5};
    size_t m_id_width{2};
    size_t m_services_width{6};
    std::vector<NetinfoPeer> m_listed_peers;

    /** Counts the entry and, when it is listed, appends its record and widens the columns. */
    void ReadPeer(const UniValue& entry, int64_t now);
    std::string FormatPeerListing(int64_t now);
    std::string FormatPeerCounts(const UniValue& networkinfo) const;
};

#endif // ZELTAR_CLI_NETINFO_H
