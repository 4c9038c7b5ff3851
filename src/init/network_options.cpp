/*
 * Turns options into process-wide network state: the reachable set, the listen switches, the proxy
 * table, local addresses and the map that groups peers. The reachable set has to be built first,
 * because InitNetworkOptions tests it for the DNS-seed and onion rules and may remove onion from
 * it. Within InitNetworkOptions the name-lookup switch is set before an address is resolved, since
 * proxies and external addresses are looked up under it. A failure is reported and ends its step
 * at once.
 */
#include <init/network_options.h>

#include <clientversion.h>
#include <common/args.h>
#include <logging.h>
#include <net_local.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/interface_ui.h>
#include <util/asmap.h>
#include <util/asmap_builtin.h>
#include <util/reachable_networks.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace init {

bool InitReachableNetworks(const ArgsManager& args)
{
    const std::vector<std::string> only_nets{args.GetOptionList("-onlynet")};
    if (!only_nets.empty()) {
        // Emptied first and then refilled, so repeated -onlynet values add up: ipv4 and ipv6
        // together leave those two.
        for (const Network net : g_reachable_networks.All()) g_reachable_networks.Remove(net);
        for (const std::string& name : only_nets) {
            const Network net{ParseNetwork(name)};
            if (net == NET_UNROUTABLE) return ReportInitError(tinyformat::FormatBilingual("Unknown network specified in -onlynet: '%s'", name));
            g_reachable_networks.Add(net);
        }
    }
    if (!args.IsOptionSet("-cjdnsreachable")) {
        // If no -onlynet was given, CJDNS is dropped without a word; it is an error only when the
        // user asked for it by name.
        if (!only_nets.empty() && g_reachable_networks.Contains(NET_CJDNS)) {
            return ReportInitError(tinyformat::FormatBilingual("Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided"));
        }
        g_reachable_networks.Remove(NET_CJDNS);
    }
    return true;
}

void InitListenSwitches(const ArgsManager& args)
{
    // Read once here: a start-up rule that turns listening or discovery off by implication must
    // have changed the options before this call.
    g_listen = args.GetOptionBoolOr("-listen", true);
    g_discover = args.GetOptionBoolOr("-discover", true);
}

std::unique_ptr<NetGroupManager> MakeNetGroupManager(const ArgsManager& args, const fs::path& net_dir)
{
    if (!args.IsOptionSet("-asmap") || args.IsOptionNegated("-asmap")) {
        LogInfo("Using /16 prefix for IP bucketing");
        return std::make_unique<NetGroupManager>(std::span<const std::byte>{}, std::vector<std::byte>{});
    }
    std::unique_ptr<NetGroupManager> manager;
    // A value that does not read as true is taken as a file name; a plain -asmap or -asmap=1 reads
    // as true and selects the embedded map.
    if (!args.GetOptionBoolOr("-asmap", false)) {
        fs::path path{fs::PathFromUtf8String(args.GetOptionStringOr("-asmap", ""))};
        if (path.is_relative()) path = net_dir / path;
        // With an error_code, a path that cannot be examined counts as absent instead of throwing.
        std::error_code error;
        if (!fs::exists(path, error)) {
            ReportInitError(tinyformat::FormatBilingual("Could not find asmap file %s", fs::QuotedPath(path)));
            return nullptr;
        }
        std::string failure;
        std::vector<std::byte> loaded{DecodeAsmap(path, &failure)};
        if (loaded.empty()) {
            ReportInitError(tinyformat::FormatBilingual("Could not parse asmap file %s: %s", fs::QuotedPath(path), failure));
            return nullptr;
        }
        const std::span<const std::byte> view{loaded};
        // The vector's buffer moves with it, so the view stays on the manager's own bytes.
        manager = std::make_unique<NetGroupManager>(view, std::move(loaded));
    } else {
        const std::span<const std::byte> builtin{BuiltinAsmap()};
        if (!CheckStandardAsmap(builtin)) {
            ReportInitError(tinyformat::FormatBilingual("Could not read embedded asmap data"));
            return nullptr;
        }
        manager = std::make_unique<NetGroupManager>(builtin, std::vector<std::byte>{});
        LogInfo("Opened asmap data (%zu bytes) from embedded byte array", builtin.size());
    }
    LogInfo("Using asmap version %s for IP bucketing", manager->GetAsmapVersion().ToString());
    return manager;
}

namespace {

/** The proxy for a -proxy or -onion text, resolved with the name-lookup switch. */
std::optional<Proxy> ResolveProxy(const std::string& text, bool randomize)
{
    const std::optional<CService> address{LookupService(text, DEFAULT_PROXY_PORT, g_allow_name_lookup)};
    if (!address) return std::nullopt;
    Proxy proxy;
    proxy.proxy = *address;
    proxy.m_randomize_credentials = randomize;
    if (!proxy.IsValid()) return std::nullopt;
    return proxy;
}

} // namespace

bool InitNetworkOptions(const ArgsManager& args, std::string& user_agent)
{
    for (const std::string& value : args.GetOptionList("-bind")) {
        const std::string_view address{std::string_view{value}.substr(0, std::min(value.size(), value.rfind('=')))};
        uint16_t port{0};
        std::string host;
        if (!SplitHostAndPort(address, port, host)) {
            return ReportInitError(tinyformat::FormatBilingual("Invalid port specified in %s: '%s'", std::string{"-bind"}, value));
        }
    }

    const std::vector<std::string> comments{args.GetOptionList("-uacomment")};
    for (const std::string& comment : comments) {
        if (FilterToSafeChars(comment, SafeCharSet::UserAgentComment) != comment) {
            return ReportInitError(tinyformat::FormatBilingual("User Agent comment (%s) contains unsafe characters.", comment));
        }
    }
    user_agent = FormatUserAgent(CLIENT_NAME, CLIENT_VERSION, comments);
    // Tested on the finished string, name and version included, so 256 characters pass and 257
    // fail.
    if (user_agent.size() > MAX_USER_AGENT_LENGTH) {
        return ReportInitError(tinyformat::FormatBilingual("Total length of network version string (%i) exceeds maximum length (%i). Reduce the number or size of uacomments.",
                                                           user_agent.size(), MAX_USER_AGENT_LENGTH));
    }

    // Only an explicit -dnsseed=1 conflicts; an unset option is left alone even if neither IP
    // network is reachable.
    if (args.IsOptionSet("-dnsseed") && args.GetOptionBoolOr("-dnsseed", true) &&
        !g_reachable_networks.Contains(NET_IPV4) && !g_reachable_networks.Contains(NET_IPV6)) {
        return ReportInitError(tinyformat::FormatBilingual("Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids connections to IPv4/IPv6"));
    }

    g_allow_name_lookup = args.GetOptionBoolOr("-dns", true);
    const bool randomize{args.GetOptionBoolOr("-proxyrandomize", true)};

    Proxy ipv4, ipv6, name, cjdns, onion;
    for (const std::string& value : args.GetOptionList("-proxy")) {
        const size_t eq{value.rfind('=')};
        if (eq != std::string::npos && eq + 1 == value.size()) {
            return ReportInitError(tinyformat::FormatBilingual("Invalid -proxy address or hostname, ends with '=': '%s'", value));
        }
        const std::string net_text{eq == std::string::npos ? "" : AsciiToLower(value.substr(eq + 1))};
        const std::string proxy_text{value.substr(0, eq)};
        Proxy proxy;
        if (!proxy_text.empty() && proxy_text != "0") {
            const std::optional<Proxy> resolved{ResolveProxy(proxy_text, randomize)};
            if (!resolved) return ReportInitError(tinyformat::FormatBilingual("Invalid -proxy address or hostname: '%s'", proxy_text));
            proxy = *resolved;
        }
        if (net_text.empty()) {
            ipv4 = ipv6 = name = cjdns = onion = proxy;
        } else if (net_text == "ipv4") {
            ipv4 = name = proxy;
        } else if (net_text == "ipv6") {
            ipv6 = name = proxy;
        } else if (net_text == "onion") {
            onion = proxy;
        } else if (net_text == "cjdns") {
            cjdns = proxy;
        } else {
            return ReportInitError(tinyformat::FormatBilingual("Unrecognized network in -proxy='%s': '%s'", value, net_text));
        }
    }
    // The table is filled only after the whole list has parsed, and a network without a valid
    // proxy is not touched.
    if (ipv4.IsValid()) SetProxy(NET_IPV4, ipv4);
    if (ipv6.IsValid()) SetProxy(NET_IPV6, ipv6);
    if (name.IsValid()) SetNameProxy(name);
    if (cjdns.IsValid()) SetProxy(NET_CJDNS, cjdns);

    // True also when onion is one of several -onlynet values. It has to be taken before the
    // removal below changes the set.
    const bool onion_only{!args.GetOptionList("-onlynet").empty() && g_reachable_networks.Contains(NET_ONION)};
    if (const std::string onion_text{args.GetOptionStringOr("-onion", "")}; onion_text == "0") {
        // Drops an onion proxy that -proxy may have set above; an empty -onion keeps it.
        onion = Proxy{};
        if (onion_only) {
            return ReportInitError(tinyformat::FormatBilingual("Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is explicitly forbidden: -onion=0"));
        }
    } else if (!onion_text.empty()) {
        const std::optional<Proxy> resolved{ResolveProxy(onion_text, randomize)};
        if (!resolved) return ReportInitError(tinyformat::FormatBilingual("Invalid -onion address or hostname: '%s'", onion_text));
        onion = *resolved;
    }

    if (onion.IsValid()) {
        SetProxy(NET_ONION, onion);
    } else if (onion_only && !args.GetOptionBoolOr("-listenonion", true)) {
        return ReportInitError(tinyformat::FormatBilingual("Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is not provided: none of -proxy, -onion or -listenonion is given"));
    } else {
        // The Tor controller makes it reachable again once it has a proxy.
        g_reachable_networks.Remove(NET_ONION);
    }

    for (const std::string& value : args.GetOptionList("-externalip")) {
        // A value without a port gets the listening port. An error on a later value leaves the
        // earlier addresses registered.
        const std::optional<CService> address{LookupService(value, GetListenPort(), g_allow_name_lookup)};
        if (!address || !address->IsValid()) {
            return ReportInitError(tinyformat::FormatBilingual("Cannot resolve -%s address: '%s'", std::string{"externalip"}, value));
        }
        AddLocal(*address, SCORE_MANUAL);
    }
    return true;
}

} // namespace init
