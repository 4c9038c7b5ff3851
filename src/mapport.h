// The port-mapping service: a "mapport" thread that asks the default gateways (PCP, or NAT-PMP for
// an IPv4 gateway that speaks only that) to forward the listening port, advertises the mapped
// public addresses as the node's own, and renews the mappings before they expire. Start-up, the
// node interface and shutdown switch it from their own threads; the three operations below are
// safe to call concurrently. Mappings are left to expire on the gateway when the service stops.
#ifndef ZELTAR_MAPPORT_H
#define ZELTAR_MAPPORT_H

#include <common/pcp.h>
#include <util/threadinterrupt.h>

#include <chrono>
#include <cstdint>

/** -natpmp when unset. */
inline constexpr bool DEFAULT_NATPMP{true};

/** True: start the thread unless it runs. False: interrupt and stop it. */
void StartMapPort(bool enable);
/** Wakes the thread and makes it end; its current exchange returns within about a second. */
void InterruptMapPort();
/** Joins the thread (interrupt it first), then clears the interrupt so a later start works. */
void StopMapPort();

// The steps of one mapping cycle, public for tests.

/** What one pass over the gateways achieved. */
struct MapPortPass {
    /** Some mapping was granted. */
    bool success{false};
    /** Some request failed with NO_RESOURCES. */
    bool no_resources{false};
    /** The shortest lifetime granted, in seconds; the requested lifetime when nothing was granted. */
    uint32_t lifetime{0};
};

/** Requests the IPv4 mapping and the IPv6 pinholes once and advertises what was granted. */
MapPortPass RunMapPortPass(const PCPMappingNonce& nonce, uint16_t private_port, CThreadInterrupt& interrupt);

/** When to renew a mapping of lifetime seconds: uniform in [lifetime/2, lifetime*5/8) seconds, in ms. */
std::chrono::milliseconds MapPortRenewalDelay(uint32_t lifetime);

#endif // ZELTAR_MAPPORT_H
