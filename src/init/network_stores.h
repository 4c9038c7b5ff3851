// The stores and services the Zeltar network adds to the node: opened on the start-up thread before
// any block connects or RPC is served, and closed by Shutdown once every thread that reaches them is
// joined.
#ifndef ZELTAR_INIT_NETWORK_STORES_H
#define ZELTAR_INIT_NETWORK_STORES_H

#include <util/fs.h>
#include <util/result.h>

#include <chrono>
#include <functional>
#include <string_view>

class ArgsManager;
class CScheduler;
class ValidationSignals;

namespace init {

inline constexpr std::chrono::seconds FIRST_SITE_REPIN_DELAY{60};
inline constexpr std::chrono::milliseconds SITE_REPIN_PERIOD{600000};
inline constexpr int32_t IPFS_API_TIMEOUT_MS{8000};

/**
 * Opens the miner registry, the IPFS link store, the pad store, the pending-pin tracker, the site
 * index and the three ISO 20022 stores under net_dir, in that order, then the security-event log.
 * A store that cannot be opened throws dbwrapper_error; the ones before it stay open. A pad store
 * or tracker file that fails its checks stops the opening with the error naming it.
 */
util::Result<void> OpenNetworkStores(const ArgsManager& args, const fs::path& net_dir);

/** With -ipfsapi: the daemon endpoint, the pin service and its two catch-up tasks; else nothing. */
void StartIPFSServices(const ArgsManager& args, ValidationSignals& signals, CScheduler& scheduler);

/**
 * One synced empty write to each open LevelDB store: every earlier write is then in its log on disk.
 * A store that fails (a full disk) is logged and the others are still synced; false when any failed.
 */
bool SyncNetworkStores();

/**
 * Makes each LevelDB store's log durable with one synced write and destroys every store in reverse
 * opening order, leaving the holders empty, even when a sync failed; false then. Only once no
 * thread can reach a store any more.
 */
bool CloseNetworkStores();

/** Called with each store's name before its final sync; a hook that throws stands for a failing disk. */
void SetStoreSyncHookForTesting(std::function<void(std::string_view)> hook);

} // namespace init

#endif // ZELTAR_INIT_NETWORK_STORES_H
