// The connection-manager options read at the end of start-up: buffers, binds and the onion service
// target, whitelists, outbound choices, the I2P proxy and the private-broadcast checks. Failures are
// init errors (the result is then empty); warnings are shown and the setup goes on.
#ifndef ZELTAR_INIT_CONNMAN_OPTIONS_H
#define ZELTAR_INIT_CONNMAN_OPTIONS_H

#include <net_node.h>
#include <netaddress.h>
#include <util/translation.h>

#include <util/fs.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

class ArgsManager;
class BanMan;

namespace init {

inline constexpr int64_t DEFAULT_MAX_SEND_BUFFER_KB{1000};
inline constexpr int64_t DEFAULT_MAX_RECEIVE_BUFFER_KB{5000};
inline constexpr uint16_t DEFAULT_I2P_SAM_PORT{7656};
/** -bantime when unset: one day. */
inline constexpr int64_t DEFAULT_BANTIME_SECONDS{60 * 60 * 24};

/** What the caller starts with the options. */
struct ConnmanSetup {
    CConnman::Options options;
    /** Set when -listenonion is on: the target of the Tor controller's onion service. */
    std::optional<CService> onion_service_target;
    /** Whether the machine's interface addresses become local addresses. */
    bool discover{false};
};

/** The ban list "banlist" in net_dir, with -bantime as the length of a ban without its own. */
std::unique_ptr<BanMan> MakeBanMan(const ArgsManager& args, const fs::path& net_dir);

/** The first address occurring twice among the whitebinds, binds and onion binds. */
std::optional<CService> FindDuplicateBinding(const CConnman::Options& options);

bilingual_str MakeBadPortWarning(const char* option, uint16_t port);

/**
 * Fills everything but the message processor, the ban manager and the upload target, which the
 * caller owns. default_port is the chain's P2P port. Installs the I2P proxy and narrows the
 * reachable set when -i2psam is absent.
 */
std::optional<ConnmanSetup> MakeConnmanOptions(const ArgsManager& args, uint16_t default_port);

} // namespace init

#endif // ZELTAR_INIT_CONNMAN_OPTIONS_H
