// Permissions granted to peers by -whitebind and -whitelist: the documentation of each permission
// flag, read by the option help and the peer-information RPC. Constant data; any thread.
#ifndef ZELTAR_NET_PERMISSIONS_H
#define ZELTAR_NET_PERMISSIONS_H

#include <array>
#include <string_view>

/** Each permission name with its description, in the order the names are listed everywhere. */
inline constexpr std::array<std::string_view, 7> NET_PERMISSION_DOCS{
    "bloomfilter (allow requesting KEP37 filtered blocks and transactions)",
    "noban (do not ban for misbehavior; implies download)",
    "forcerelay (relay transactions that are already in the mempool; implies relay)",
    "relay (relay even in -blocksonly mode, and unlimited transaction announcements)",
    "mempool (allow requesting KEP35 mempool contents)",
    "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit)",
    "addr (responses to GETADDR avoid hitting the cache and contain random records with the most up-to-date info)",
};

#endif // ZELTAR_NET_PERMISSIONS_H
