// The network options turned into process-wide network state at start-up, before any connection
// exists: reachable networks, listening, the network-group manager, the user agent, proxies and the
// manual external addresses. Each step reports its failure as an init error and returns false (or
// nothing); what it changed before the failure stays, the shutdown that follows does not rely on it.
#ifndef ZELTAR_INIT_NETWORK_OPTIONS_H
#define ZELTAR_INIT_NETWORK_OPTIONS_H

#include <util/fs.h>

#include <cstddef>
#include <memory>
#include <string>

class ArgsManager;
class NetGroupManager;

namespace init {

/** Longest user agent the node announces. */
inline constexpr size_t MAX_USER_AGENT_LENGTH{256};
inline constexpr uint16_t DEFAULT_PROXY_PORT{9050};

/** -onlynet and -cjdnsreachable narrow the reachable set. */
bool InitReachableNetworks(const ArgsManager& args);

/** Sets -listen and -discover. */
void InitListenSwitches(const ArgsManager& args);

/** With -asmap, a manager on a file under net_dir or on the built-in map; else /16 grouping. */
std::unique_ptr<NetGroupManager> MakeNetGroupManager(const ArgsManager& args, const fs::path& net_dir);

/**
 * Bind syntax, user agent (into user_agent), DNS-seed consistency, name lookup, the proxy table,
 * the onion proxy and -externalip, in that order.
 */
bool InitNetworkOptions(const ArgsManager& args, std::string& user_agent);

} // namespace init

#endif // ZELTAR_INIT_NETWORK_OPTIONS_H
