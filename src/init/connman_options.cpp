/*
 * Translates the network options into a ConnmanSetup, giving up at the first value it refuses. The
 * steps build on each other: the listening addresses are gathered first, the onion target is
 * chosen from them, and the duplicate check runs once a default target may have joined the list.
 * The I2P step changes the process-wide proxy and reachable networks, and the private-broadcast
 * check near the end reads the result. Reordering these steps changes which configurations are
 * accepted.
 */
#include <init/connman_options.h>

#include <banman.h>
#include <common/args.h>
#include <init.h>
#include <net.h>
#include <logging.h>
#include <net_permissions.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <util/reachable_networks.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace init {

namespace {

/** Kilobytes to bytes in 32 bits; a product beyond the type saturates instead of wrapping. */
unsigned int KilobytesToBufferBytes(int64_t kilobytes)
{
    // The limit is 4294967295, and the division gives 4294967 as the largest input that is
    // multiplied: it becomes 4294967000, while 4294968 returns the limit itself. Comparing before
    // multiplying also keeps a huge option value from overflowing the 64-bit product. Zero and
    // negative inputs give 0.
    constexpr int64_t max{std::numeric_limits<uint32_t>::max()};
    if (kilobytes <= 0) return 0;
    if (kilobytes > max / 1000) return static_cast<unsigned int>(max);
    return static_cast<unsigned int>(kilobytes * 1000);
}

} // namespace

// Only the service of a whitebind is compared, so the same address listed twice with different
// permissions still counts as a duplicate. One set spans all three lists, which also catches an
// address used as both a plain and an onion bind.
std::optional<CService> FindDuplicateBinding(const CConnman::Options& options)
{
    std::set<CService> seen;
    for (const WhitebindPermissions& whitebind : options.m_whitebinds) {
        if (!seen.insert(whitebind.service).second) return whitebind.service;
    }
    for (const std::vector<CService>* list : {&options.m_binds, &options.m_onion_binds}) {
        for (const CService& bind : *list) {
            if (!seen.insert(bind).second) return bind;
        }
    }
    return std::nullopt;
}

// Builds the text only; the callers in this file test the port with IsBadPort beforehand.
bilingual_str MakeBadPortWarning(const char* option, uint16_t port)
{
    return tinyformat::FormatBilingual("%s request to listen on port %u. This port is considered \"bad\" and thus it is unlikely that any peer will connect to it. See doc/p2p-bad-ports.md for details and a full list.",
                                       std::string{option}, port);
}

std::unique_ptr<BanMan> MakeBanMan(const ArgsManager& args, const fs::path& net_dir)
{
    return std::make_unique<BanMan>(net_dir / "banlist", &g_node_ui_interface, args.GetOptionIntOr<int64_t>("-bantime", DEFAULT_BANTIME_SECONDS));
}

// Reads several globals (services, connection limit, timeout, name lookup, reachable networks),
// which must have their final values before the call. An empty result does not undo changes
// already made to the I2P proxy or the reachable networks.
std::optional<ConnmanSetup> MakeConnmanOptions(const ArgsManager& args, uint16_t default_port)
{
    ConnmanSetup setup;
    CConnman::Options& options{setup.options};
    options.m_local_services = g_node_services;
    options.m_automatic_limit = g_max_peer_connections;
    options.m_ui = &g_node_ui_interface;
    options.m_peer_timeout = std::chrono::seconds{g_peer_connect_timeout};

    options.m_send_buffer_limit = KilobytesToBufferBytes(args.GetOptionIntOr<int64_t>("-maxsendbuffer", DEFAULT_MAX_SEND_BUFFER_KB));
    options.m_receive_flood_limit = KilobytesToBufferBytes(args.GetOptionIntOr<int64_t>("-maxreceivebuffer", DEFAULT_MAX_RECEIVE_BUFFER_KB));
    options.m_added_node_texts = args.GetOptionList("-addnode");
    options.m_whitelist_forcerelay = args.GetOptionBoolOr("-whitelistforcerelay", false);
    options.m_whitelist_relay = args.GetOptionBoolOr("-whitelistrelay", true);
    options.m_capture_enabled = args.GetOptionBoolOr("-capturemessages", false);

    const uint16_t bind_port{static_cast<uint16_t>(args.GetOptionIntOr<int64_t>("-port", default_port))};
    // One above the normal port: with -port=8000 it is 8001. It serves onion binds that name no
    // port and the default onion target.
    const uint16_t onion_target_port{static_cast<uint16_t>(bind_port + 1)};

    for (const std::string& value : args.GetOptionList("-bind")) {
        const size_t eq{value.rfind('=')};
        if (eq == std::string::npos) {
            if (const std::optional<CService> bind{LookupService(value, bind_port, /*allow_lookup=*/false)}) {
                options.m_binds.push_back(*bind);
                if (IsBadPort(bind->GetPort())) ReportInitWarning(MakeBadPortWarning("-bind", bind->GetPort()));
                continue;
            }
        } else if (value.substr(eq + 1) == "onion") {
            if (const std::optional<CService> bind{LookupService(value.substr(0, eq), onion_target_port, /*allow_lookup=*/false)}) {
                options.m_onion_binds.push_back(*bind);
                continue;
            }
        }
        ReportInitError(tinyformat::FormatBilingual("Cannot resolve -%s address: '%s'", std::string{"bind"}, value));
        return std::nullopt;
    }

    for (const std::string& value : args.GetOptionList("-whitebind")) {
        WhitebindPermissions whitebind;
        bilingual_str error;
        if (!ParseWhitebindPermissions(value, whitebind, error)) {
            ReportInitError(error);
            return std::nullopt;
        }
        options.m_whitebinds.push_back(whitebind);
    }

    // Judged by the options and not by the filled lists: a single "-bind=...=onion" turns it off
    // although m_binds stays empty.
    options.m_bind_any = args.GetOptionList("-bind").empty() && args.GetOptionList("-whitebind").empty();
    // Only an explicit -port is checked, and only when it is what the node listens on; ports of
    // plain binds were checked in the loop above.
    if (options.m_bind_any && args.IsOptionSet("-port")) {
        const uint16_t port{static_cast<uint16_t>(args.GetOptionIntOr<int64_t>("-port", 0))};
        if (IsBadPort(port)) ReportInitWarning(MakeBadPortWarning("-port", port));
    }

    CService onion_target;
    // An explicit onion bind is preferred, then the first plain bind, which is already being
    // listened on and needs no second entry. Only the local fallback has to be added to the onion
    // binds, otherwise nothing would listen at the target. Whitebinds are not considered, so a
    // node with nothing but whitebinds also gets the fallback.
    if (!options.m_onion_binds.empty()) {
        onion_target = options.m_onion_binds.front();
    } else if (!options.m_binds.empty()) {
        onion_target = options.m_binds.front();
    } else {
        onion_target = CService{LookupNumeric("127.0.0.1", onion_target_port)};
        options.m_onion_binds.push_back(onion_target);
    }

    const bool listen_onion{args.GetOptionBoolOr("-listenonion", true)};
    if (listen_onion) {
        if (options.m_onion_binds.size() > 1) {
            ReportInitWarning(tinyformat::FormatBilingual("More than one onion bind address is provided. Using %s for the automatically created Tor onion service.", onion_target.ToStringAddrPort()));
        }
        setup.onion_service_target = onion_target;
    }

    // One address that covers all interfaces is enough. Onion binds are left out of the test.
    setup.discover = options.m_bind_any ||
                     std::any_of(options.m_binds.begin(), options.m_binds.end(), [](const CService& bind) { return bind.IsBindAny(); }) ||
                     std::any_of(options.m_whitebinds.begin(), options.m_whitebinds.end(), [](const WhitebindPermissions& w) { return w.service.IsBindAny(); });

    for (const std::string& value : args.GetOptionList("-whitelist")) {
        WhitelistPermissions whitelist;
        PeerDirection direction{PeerDirection::None};
        bilingual_str error;
        if (!ParseWhitelistPermissions(value, whitelist, direction, error)) {
            ReportInitError(error);
            return std::nullopt;
        }
        // The directions are tested separately, so an entry that names both lands in both lists.
        if (HasDirection(direction, PeerDirection::In)) options.m_inbound_whitelist.push_back(whitelist);
        if (HasDirection(direction, PeerDirection::Out)) options.m_outbound_whitelist.push_back(whitelist);
    }

    options.m_seed_nodes = args.GetOptionList("-seednode");

    const std::vector<std::string> connect{args.GetOptionList("-connect")};
    // Giving -connect in whatever form stops outgoing connections picked from the address manager.
    // "-connect=0" and -noconnect also leave m_connect_only empty, so no peer is listed in their
    // place.
    if (!connect.empty() || args.IsOptionNegated("-connect")) {
        options.m_use_addrman_outgoing = false;
        if (!(connect.size() == 1 && connect[0] == "0")) options.m_connect_only = connect;
    }
    if (!options.m_connect_only.empty() && !options.m_seed_nodes.empty()) LogInfo("-seednode is ignored when -connect is used");
    if (!options.m_connect_only.empty() && args.IsOptionSet("-dnsseed") && args.GetOptionBoolOr("-dnsseed", true) && args.IsOptionSet("-proxy")) {
        LogInfo("-dnsseed is ignored when -connect is used and -proxy is specified");
    }

    if (const std::string sam{args.GetOptionStringOr("-i2psam", "")}; !sam.empty()) {
        const std::optional<CService> address{LookupService(sam, DEFAULT_I2P_SAM_PORT, g_allow_name_lookup)};
        Proxy proxy;
        if (address) proxy.proxy = *address;
        // The address test comes first because the proxy is filled only when the lookup succeeded.
        if (!address || !proxy.IsValid()) {
            ReportInitError(tinyformat::FormatBilingual("Invalid -i2psam address or hostname: '%s'", sam));
            return std::nullopt;
        }
        // Three outcomes: a given SAM address becomes the I2P proxy; without one, I2P that is
        // still reachable under an -onlynet restriction is an error; otherwise I2P is dropped from
        // the reachable set, which the private-broadcast check below relies on.
        SetProxy(NET_I2P, proxy);
    } else if (!args.GetOptionList("-onlynet").empty() && g_reachable_networks.Contains(NET_I2P)) {
        ReportInitError(tinyformat::FormatBilingual("Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided"));
        return std::nullopt;
    } else {
        g_reachable_networks.Remove(NET_I2P);
    }

    options.m_accept_i2p = args.GetOptionBoolOr("-i2pacceptincoming", true);

    if (const std::optional<CService> duplicate{FindDuplicateBinding(options)}) {
        ReportInitError(tinyformat::FormatBilingual("Duplicate binding configuration for address %s. Please check your -bind, -bind=...=onion and -whitebind settings.", duplicate->ToStringAddrPort()));
        return std::nullopt;
    }

    if (args.GetOptionBoolOr("-privatebroadcast", false)) {
        const std::vector<std::string> only_nets{args.GetOptionList("-onlynet")};
        // Counts Tor as possible even while it is not in the reachable set, provided -listenonion
        // is on and -onlynet is unset or includes onion. "-onlynet=ipv4" makes it false.
        const bool tor_may_come{listen_onion && (only_nets.empty() || std::any_of(only_nets.begin(), only_nets.end(), [](const std::string& n) { return ParseNetwork(n) == NET_ONION; }))};
        const bool onion_reachable{g_reachable_networks.Contains(NET_ONION)};
        if (g_reachable_networks.Contains(NET_I2P) || onion_reachable || tor_may_come) {
            if (!options.m_use_addrman_outgoing) {
                ReportInitError(tinyformat::FormatBilingual("Private broadcast of own transactions requested (-privatebroadcast), but -connect is also configured. They are incompatible because the private broadcast needs to open new connections to randomly chosen Tor or I2P peers. Consider using -maxconnections=0 -addnode=... instead"));
                return std::nullopt;
            }
            // Concerns Tor circuits only, so a setup with I2P alone gets no warning, and start-up
            // continues either way.
            if (!args.GetOptionBoolOr("-proxyrandomize", true) && (onion_reachable || tor_may_come)) {
                ReportInitWarning(tinyformat::FormatBilingual("Private broadcast of own transactions requested (-privatebroadcast) and -proxyrandomize is disabled. Tor circuits for private broadcast connections may be correlated to other connections over Tor. For maximum privacy set -proxyrandomize=1."));
            }
        } else {
            // Reached only when -listenonion is off or -onlynet leaves out onion, since otherwise
            // tor_may_come is true.
            ReportInitError(tinyformat::FormatBilingual("Private broadcast of own transactions requested (-privatebroadcast), but none of Tor or I2P networks is reachable"));
            return std::nullopt;
        }
    }
    return setup;
}

} // namespace init
