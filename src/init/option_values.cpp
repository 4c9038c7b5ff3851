#include <init/option_values.h>

#include <common/args.h>
#include <netaddress.h>
#include <netbase.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace init {
namespace {

/** An integer option's accepted range; a bound left out is not checked here. */
struct IntegerBound {
    std::string_view name;
    std::optional<int64_t> min;
    std::optional<int64_t> max;
};

/** A path option whose value reaches a file-system call that cannot take a name that is not UTF-8. */
struct PathOption {
    std::string_view name;
    /** Every value counts, not only the last. */
    bool list;
};
constexpr std::array<PathOption, 12> PATH_OPTIONS{{
    {"-datadir", false},
    {"-conf", false},
    {"-settings", false},
    {"-loadblock", true},
    {"-pid", false},
    {"-debuglogfile", false},
    {"-blocksdir", false},
    {"-walletdir", false},
    {"-rpccookiefile", false},
    {"-asmap", false},
    {"-dumptxoutsetpause", false},
    {"-minerauthoritypqkeyfile", false},
}};

std::string RangeText(const IntegerBound& bound)
{
    if (bound.min && bound.max) return tinyformat::FormatToString("%s must be a number from %d to %d", bound.name, *bound.min, *bound.max);
    if (bound.max) return tinyformat::FormatToString("%s must be at most %d", bound.name, *bound.max);
    return tinyformat::FormatToString("%s must be at least %d", bound.name, *bound.min);
}

/** An address the RPC server binds, with the option that chose its port as the user spelled it. */
struct RpcEndpoint {
    std::string host;
    uint16_t port;
    std::string spelled;
};

/** The addresses the RPC server binds, as it chooses them. */
std::vector<RpcEndpoint> RpcEndpoints(const ArgsManager& args, uint16_t rpc_port)
{
    const std::string from_rpcport{tinyformat::FormatToString("-rpcport=%d", rpc_port)};
    const std::vector<std::string> binds{args.GetOptionList("-rpcbind")};
    // -rpcbind counts only with -rpcallowip; without it the server binds ::1 and 127.0.0.1.
    if (binds.empty() || args.GetOptionList("-rpcallowip").empty()) return {{"::1", rpc_port, from_rpcport}, {"127.0.0.1", rpc_port, from_rpcport}};
    std::vector<RpcEndpoint> endpoints;
    for (const std::string& bind : binds) {
        uint16_t port{0};
        std::string host;
        // A malformed address fails its own check.
        if (!SplitHostAndPort(bind, port, host)) continue;
        if (port == 0) {
            endpoints.push_back({host, rpc_port, from_rpcport});
        } else {
            endpoints.push_back({host, port, "-rpcbind=" + bind});
        }
    }
    return endpoints;
}

/** Whether a listener on the host takes its port from the node's bind of 0.0.0.0: an IPv4 address or an any-address. */
bool TakesFromIpv4Any(const std::string& host)
{
    const std::optional<CNetAddr> address{LookupHost(host, /*allow_lookup=*/false)};
    return host.empty() || (address && (address->IsIPv4() || address->IsBindAny()));
}

/** Whether a listener on the host takes its port on 127.0.0.1. */
bool TakesFromLoopback(const std::string& host)
{
    const std::optional<CNetAddr> address{LookupHost(host, /*allow_lookup=*/false)};
    return host.empty() || (address && (address->IsBindAny() || address->ToStringAddr() == "127.0.0.1"));
}

} // namespace

int64_t SigCacheLimitMib(std::optional<size_t> total_memory)
{
    if (!total_memory) return MAX_SIG_CACHE_MIB;
    return std::min<int64_t>(MAX_SIG_CACHE_MIB, static_cast<int64_t>(*total_memory / 2 >> 20));
}

util::Result<void> CheckOptionValues(const ArgsManager& args, std::optional<size_t> total_memory)
{
    // Read wide, so that a value beyond the reader's own type is refused instead of saturated.
    const std::array<IntegerBound, 8> bounds{{
        // -1 is libevent's "no timeout of our own"; other negative values close every connection at once.
        {"-rpcservertimeout", -1, std::numeric_limits<int32_t>::max()},
        {"-rpcthreads", std::nullopt, MAX_RPC_THREADS},
        {"-maxsigcachesize", std::nullopt, SigCacheLimitMib(total_memory)},
        // Negative values keep their own refusal, where the clock is set.
        {"-mocktime", std::nullopt, MAX_MOCK_TIME},
        // Values below the minimum keep meaning the minimum.
        {"-dbcache", std::nullopt, MAX_DB_CACHE_MIB},
        {"-maxmempool", 0, MAX_MEMPOOL_MB},
        {"-limitclustersize", 0, MAX_CLUSTER_SIZE_KVB},
        // The age is subtracted from the clock's seconds.
        {"-maxtipage", 0, std::nullopt},
    }};
    for (const IntegerBound& bound : bounds) {
        const std::optional<int64_t> value{args.GetOptionInt<int64_t>(bound.name)};
        if (value && ((bound.max && *value > *bound.max) || (bound.min && *value < *bound.min))) return util::Error{UntranslatedText(RangeText(bound))};
    }
    for (const auto& [name, list] : PATH_OPTIONS) {
        const std::vector<std::string> values{list ? args.GetOptionList(name) : std::vector<std::string>{args.GetOptionStringOr(name, "")}};
        for (const std::string& value : values) {
            if (const std::optional<std::string> refusal{NonUtf8PathText(name, value)}) return util::Error{UntranslatedText(*refusal)};
        }
    }
    return {};
}

util::Result<void> CheckOwnPorts(const ArgsManager& args, uint16_t default_port, uint16_t default_rpc_port)
{
    if (!args.GetOptionBoolOr("-server", false) || !args.GetOptionBoolOr("-listen", true)) return {};
    // With -bind the node binds only the addresses listed. Without it, it binds 127.0.0.1 at -port + 1
    // for the onion service, and with no -whitebind either also every address at -port.
    if (!args.GetOptionList("-bind").empty()) return {};
    const bool binds_every_address{args.GetOptionList("-whitebind").empty()};
    const auto port{static_cast<uint16_t>(args.GetOptionIntOr<int64_t>("-port", default_port))};
    const auto onion_port{static_cast<uint16_t>(port + 1)};
    const auto rpc_port{static_cast<uint16_t>(args.GetOptionIntOr<int64_t>("-rpcport", default_rpc_port))};
    for (const RpcEndpoint& endpoint : RpcEndpoints(args, rpc_port)) {
        if (binds_every_address && endpoint.port == port && TakesFromIpv4Any(endpoint.host)) {
            return util::Error{UntranslatedText(tinyformat::FormatToString("%s is the port the node listens on (-port); choose another", endpoint.spelled))};
        }
        if (endpoint.port == onion_port && TakesFromLoopback(endpoint.host)) {
            return util::Error{UntranslatedText(tinyformat::FormatToString("%s is the port the onion service binds (-port + 1); choose another", endpoint.spelled))};
        }
    }
    return {};
}

} // namespace init
