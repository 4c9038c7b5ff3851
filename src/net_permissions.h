// Permissions granted to peers by -whitebind and -whitelist: the flag set, the direction set of a
// whitelist entry, the parsers of both options and the permission words the peer-information RPC
// lists. Used by start-up and the connection manager. Stateless: any thread.
#ifndef ZELTAR_NET_PERMISSIONS_H
#define ZELTAR_NET_PERMISSIONS_H

#include <netaddress.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct bilingual_str;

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

/**
 * A bit set. ForceRelay and NoBan are compound: they carry the bit of the permission they imply,
 * so a set holds them only when every one of their bits is set.
 */
enum class NetPermissionFlags : uint32_t {
    None = 0,
    BloomFilter = 1U << 1,
    Relay = 1U << 3,
    ForceRelay = (1U << 2) | Relay,
    Download = 1U << 6,
    NoBan = (1U << 4) | Download,
    Mempool = 1U << 5,
    Addr = 1U << 7,
    /** The option value named no permissions; the connection manager puts its defaults in place. */
    Implicit = 1U << 31,
    All = BloomFilter | ForceRelay | Relay | NoBan | Mempool | Download | Addr,
};

constexpr NetPermissionFlags operator|(NetPermissionFlags a, NetPermissionFlags b)
{
    return static_cast<NetPermissionFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

/** Whether every bit of the member is set in the flags. */
constexpr bool HasPermission(NetPermissionFlags flags, NetPermissionFlags member)
{
    return (static_cast<uint32_t>(flags) & static_cast<uint32_t>(member)) == static_cast<uint32_t>(member);
}

/** The connection directions a -whitelist entry applies to; Out means manual outgoing connections. */
enum class PeerDirection : uint8_t {
    None = 0,
    In = 1,
    Out = 2,
    Both = In | Out,
};

constexpr PeerDirection operator|(PeerDirection a, PeerDirection b)
{
    return static_cast<PeerDirection>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

constexpr bool HasDirection(PeerDirection directions, PeerDirection direction)
{
    return (static_cast<uint8_t>(directions) & static_cast<uint8_t>(direction)) == static_cast<uint8_t>(direction);
}

/** One parsed -whitebind value: the permissions and the address and port to listen on. */
struct WhitebindPermissions {
    NetPermissionFlags flags{NetPermissionFlags::None};
    CService service;
};

/** One parsed -whitelist value: the permissions and the network whose peers get them. */
struct WhitelistPermissions {
    NetPermissionFlags flags{NetPermissionFlags::None};
    CSubNet subnet;
};

/** The words of the permissions the flags hold, in the order of NET_PERMISSION_DOCS; Implicit has none. */
std::vector<std::string> NetPermissionsToStrings(NetPermissionFlags flags);

/**
 * Parses the permission list before the first "@". A null direction means direction words are
 * not allowed ("out" fails; "in" is accepted and ignored). On success offset is where the address
 * part begins and error is empty; on failure output and *output_direction are left untouched.
 */
bool ParsePermissionPrefix(const std::string& value, NetPermissionFlags& output, PeerDirection* output_direction, size_t& offset, bilingual_str& error);

/** "[permissions@]addr": the address is numeric and must carry a non-zero port. Output untouched on failure. */
bool ParseWhitebindPermissions(const std::string& value, WhitebindPermissions& output, bilingual_str& error);

/** "[permissions@]IP address or network", numeric only. Outputs untouched on failure. */
bool ParseWhitelistPermissions(const std::string& value, WhitelistPermissions& output, PeerDirection& output_direction, bilingual_str& error);

#endif // ZELTAR_NET_PERMISSIONS_H
