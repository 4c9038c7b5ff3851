#include <init/network_stores.h>

#include <common/args.h>
#include <dbwrapper.h>
#include <ipfsapi.h>
#include <ipfslink.h>
#include <ipfspadstore.h>
#include <ipfspin.h>
#include <ipfspintracker.h>
#include <iso20022msg.h>
#include <iso20022schema.h>
#include <isoidreg.h>
#include <logging.h>
#include <minerregistry.h>
#include <scheduler.h>
#include <util/ocsf_log.h>
#include <zltsiteidx.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace init {

util::Result<void> OpenNetworkStores(const ArgsManager& args, const fs::path& net_dir)
{
    InitMinerRegistryDB(net_dir, /*in_memory=*/false);
    InitIPFSLinkDB(net_dir, /*memory_only=*/false);
    // A damaged file of secrets is the operator's to move aside: starting empty would lose it.
    if (auto opened{OpenIPFSPadStore(net_dir)}; !opened) return opened;
    // Saturates at the tracker's bounds instead of wrapping.
    if (auto opened{OpenIPFSPinTracker(net_dir, args.GetOptionIntOr<size_t>("-ipfspintrackermax", DEFAULT_IPFS_PIN_TRACKER_MAX))}; !opened) {
        return opened;
    }
    OpenZltSiteIndex(net_dir);
    InitISO20022MsgDB(net_dir, /*in_memory=*/false);
    InitISOIDRegDB(net_dir, /*in_memory=*/false);
    InitISO20022SchemaDB(net_dir, /*in_memory=*/false);
    ocsf::InitOCSFLogging(net_dir, "zeltard");
    return {};
}

void StartIPFSServices(const ArgsManager& args, ValidationSignals& signals, CScheduler& scheduler)
{
    const std::string value{args.GetOptionStringOr("-ipfsapi", "")};
    if (value.empty()) return;
    const std::optional<IPFSApiAddress> address{ParseIPFSApiAddress(value)};
    if (!address) {
        // A port of 0 or one beyond 16 bits would reach no daemon or another service.
        LogWarning("Invalid port in -ipfsapi '%s'; the IPFS client is not configured", value);
        return;
    }
    SetIPFSApiEndpoint(address->host, address->port, IPFS_API_TIMEOUT_MS);
    StartIPFSPinService(signals, args.GetOptionBoolOr("-ipfsautopinsites", true));
    scheduler.scheduleAt([] { EnqueueSiteRepinRound(); }, std::chrono::steady_clock::now() + FIRST_SITE_REPIN_DELAY);
    scheduler.scheduleEvery([] { EnqueueSiteRepinRound(); }, SITE_REPIN_PERIOD);
    LogInfo("IPFS client configured: %s:%d", address->host, address->port);
}

namespace {

std::function<void(std::string_view)> g_sync_hook;

/** One store's final sync; a failure (a full disk) is logged and reported, never thrown. */
template <typename Store>
bool SyncStore(const std::unique_ptr<Store>& holder, std::string_view name)
{
    if (!holder) return true;
    try {
        if (g_sync_hook) g_sync_hook(name);
        holder->Sync();
        return true;
    } catch (const std::exception& e) {
        LogError("Failed to sync the %s store: %s", name, e.what());
        return false;
    }
}

template <typename Store>
void CloseStore(std::unique_ptr<Store>& holder, const char* name)
{
    if (!holder) return;
    LogInfo("Closing the %s store", name);
    holder.reset();
}

} // namespace

void SetStoreSyncHookForTesting(std::function<void(std::string_view)> hook)
{
    g_sync_hook = std::move(hook);
}

bool SyncNetworkStores()
{
    // Each store on its own: one that fails must not keep the others from reaching the disk.
    bool synced{true};
    synced &= SyncStore(g_iso20022schema_db, "iso20022schema");
    synced &= SyncStore(g_isoidreg_db, "isoidreg");
    synced &= SyncStore(g_iso20022msg_db, "iso20022msg");
    synced &= SyncStore(g_zlt_site_db, "zltsiteidx");
    synced &= SyncStore(g_ipfs_link_db, "ipfslinks");
    synced &= SyncStore(g_miner_registry, "minerregistry");
    return synced;
}

bool CloseNetworkStores()
{
    const bool synced{SyncNetworkStores()};
    CloseStore(g_iso20022schema_db, "iso20022schema");
    CloseStore(g_isoidreg_db, "isoidreg");
    CloseStore(g_iso20022msg_db, "iso20022msg");
    CloseStore(g_zlt_site_db, "zltsiteidx");
    // The pad store and the tracker replace their files durably on every change.
    CloseStore(g_ipfs_pin_tracker, "ipfs_pintracker");
    CloseStore(g_ipfs_pad_store, "ipfs_pads");
    CloseStore(g_ipfs_link_db, "ipfslinks");
    CloseStore(g_miner_registry, "minerregistry");
    return synced;
}

} // namespace init
