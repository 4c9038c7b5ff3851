#include <mapport.h>

#include <common/netif.h>
#include <logging.h>
#include <net_local.h>
#include <netaddress.h>
#include <random.h>
#include <util/check.h>
#include <util/thread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

#include <netinet/in.h>

namespace {

constexpr uint32_t PORT_MAPPING_REQUESTED_LIFETIME{2400};
constexpr int PORT_MAPPING_NUM_TRIES{3};
constexpr std::chrono::milliseconds PORT_MAPPING_TIMEOUT_PER_TRY{1000};
// A gateway granting less would have the node renew faster than the exchanges can complete.
constexpr uint32_t PORT_MAPPING_MIN_LIFETIME{30};
constexpr std::chrono::seconds PORT_MAPPING_REANNOUNCE_PERIOD{300};

CThreadInterrupt g_mapport_interrupt;

// The thread object is switched from start-up, the node interface and shutdown, on their own
// threads. The mapping thread never takes this mutex. A stop joins with the mutex released (the
// thread is marked as stopping meanwhile), so that an interrupt from another thread can still
// reach a thread that was stopped before it was interrupted.
std::mutex g_mapport_mutex;
std::condition_variable g_mapport_cv;
std::thread g_mapport_thread;
bool g_mapport_stopping{false};

void HandleMappingResult(const std::variant<MappingResult, MappingError>& res, MapPortPass& pass)
{
    if (const auto* mapping{std::get_if<MappingResult>(&res)}) {
        LogInfo("portmap: Added mapping %s\n", mapping->ToString());
        AddLocal(mapping->external, SCORE_MAPPED);
        pass.success = true;
        pass.lifetime = std::min(pass.lifetime, mapping->lifetime);
    } else if (std::get<MappingError>(res) == MappingError::NO_RESOURCES) {
        pass.no_resources = true;
    }
}

/** One cycle: maps and renews under one nonce until a pass maps nothing, the lifetime is too short, or an interrupt. */
void ProcessPCP()
{
    // Renewals reuse the nonce: a PCP gateway takes a repeated request with it as a renewal.
    PCPMappingNonce nonce;
    FillRandomBytes(nonce);
    const uint16_t private_port{GetListenPort()};
    while (true) {
        const MapPortPass pass{RunMapPortPass(nonce, private_port, g_mapport_interrupt)};
        if (pass.no_resources) {
            LogWarning("portmap: At least one mapping failed because of a NO_RESOURCES error. This usually indicates that the port is already used on the router. If this is the only instance of zeltar running on the network, this will resolve itself automatically. Otherwise, you might want to choose a different P2P port to prevent this conflict.\n");
        }
        if (pass.lifetime < PORT_MAPPING_MIN_LIFETIME) {
            LogWarning("portmap: Got impossibly short mapping lifetime of %d seconds\n", pass.lifetime);
            return;
        }
        const auto delay{MapPortRenewalDelay(pass.lifetime)};
        if (!pass.success) return;
        if (!g_mapport_interrupt.SleepFor(delay)) return;
    }
}

void RunMapPortThread()
{
    do {
        ProcessPCP();
    } while (g_mapport_interrupt.SleepFor(PORT_MAPPING_REANNOUNCE_PERIOD));
}

/** The caller holds g_mapport_mutex. */
void StartMapPortThread()
{
    if (g_mapport_thread.joinable()) return;
    Assert(!g_mapport_interrupt.Interrupted());
    g_mapport_thread = std::thread(&util::TraceThread, "mapport", &RunMapPortThread);
}

} // namespace

MapPortPass RunMapPortPass(const PCPMappingNonce& nonce, uint16_t private_port, CThreadInterrupt& interrupt)
{
    MapPortPass pass{.lifetime = PORT_MAPPING_REQUESTED_LIFETIME};

    if (const auto gateway4{QueryDefaultGateway(NET_IPV4)}) {
        LogDebug(KXLog::NET, "portmap: gateway [IPv4]: %s\n", gateway4->ToStringAddr());
        // The all-zero bind address maps whichever local address routes to the gateway.
        const CNetAddr any4{in_addr{INADDR_ANY}};
        auto res{PCPRequestPortMap(nonce, *gateway4, any4, private_port, PORT_MAPPING_REQUESTED_LIFETIME, interrupt, PORT_MAPPING_NUM_TRIES,
                                   PORT_MAPPING_TIMEOUT_PER_TRY)};
        if (std::holds_alternative<MappingError>(res) && std::get<MappingError>(res) == MappingError::UNSUPP_VERSION) {
            LogDebug(KXLog::NET, "portmap: Got unsupported PCP version response, falling back to NAT-PMP\n");
            res = NATPMPRequestPortMap(*gateway4, private_port, PORT_MAPPING_REQUESTED_LIFETIME, interrupt, PORT_MAPPING_NUM_TRIES,
                                       PORT_MAPPING_TIMEOUT_PER_TRY);
        }
        HandleMappingResult(res, pass);
    } else {
        LogDebug(KXLog::NET, "portmap: Could not determine IPv4 default gateway\n");
    }

    if (const auto gateway6{QueryDefaultGateway(NET_IPV6)}) {
        LogDebug(KXLog::NET, "portmap: gateway [IPv6]: %s\n", gateway6->ToStringAddr());
        // NAT-PMP has no IPv6: each routable local address gets a PCP pinhole of its own.
        for (const CNetAddr& addr : GetLocalAddresses()) {
            if (!addr.IsRoutable() || !addr.IsIPv6()) continue;
            HandleMappingResult(PCPRequestPortMap(nonce, *gateway6, addr, private_port, PORT_MAPPING_REQUESTED_LIFETIME, interrupt,
                                                  PORT_MAPPING_NUM_TRIES, PORT_MAPPING_TIMEOUT_PER_TRY),
                                pass);
        }
    } else {
        LogDebug(KXLog::NET, "portmap: Could not determine IPv6 default gateway\n");
    }
    return pass;
}

std::chrono::milliseconds MapPortRenewalDelay(uint32_t lifetime)
{
    const uint64_t lower{lifetime / 2};
    const uint64_t upper{uint64_t{lifetime} * 5 / 8};
    const uint64_t span_ms{(upper - lower) * 1000};
    const uint64_t random_ms{span_ms > 0 ? FastRandomContext{}.Below<uint64_t>(span_ms) : 0};
    return std::chrono::milliseconds{lower * 1000 + random_ms};
}

void StartMapPort(bool enable)
{
    if (enable) {
        std::unique_lock lock{g_mapport_mutex};
        g_mapport_cv.wait(lock, [] { return !g_mapport_stopping; });
        StartMapPortThread();
    } else {
        InterruptMapPort();
        StopMapPort();
    }
}

void InterruptMapPort()
{
    const std::lock_guard lock{g_mapport_mutex};
    if (g_mapport_thread.joinable() || g_mapport_stopping) g_mapport_interrupt();
}

void StopMapPort()
{
    std::unique_lock lock{g_mapport_mutex};
    g_mapport_cv.wait(lock, [] { return !g_mapport_stopping; });
    if (!g_mapport_thread.joinable()) return;
    std::thread thread{std::move(g_mapport_thread)};
    g_mapport_stopping = true;
    lock.unlock();
    thread.join();
    lock.lock();
    g_mapport_interrupt.Reset();
    g_mapport_stopping = false;
    g_mapport_cv.notify_all();
}
