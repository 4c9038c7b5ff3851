// Port mapping through NAT-PMP (RFC 6886) and PCP (RFC 6887): single requests that ask a gateway
// to forward a TCP port, with retries and reply checks, and the names of the gateways' result
// codes. Used by the port-mapping service. Every function is re-entrant; the only process-wide
// state is one NOT_AUTHORIZED warning flag per protocol.
#ifndef ZELTAR_COMMON_PCP_H
#define ZELTAR_COMMON_PCP_H

#include <netaddress.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

/** NAT-PMP result codes with names, ordered by code. */
inline constexpr std::array<std::pair<uint16_t, std::string_view>, 6> NATPMP_RESULT_NAMES{{
    {0, "SUCCESS"},
    {1, "UNSUPP_VERSION"},
    {2, "NOT_AUTHORIZED"},
    {3, "NETWORK_FAILURE"},
    {4, "NO_RESOURCES"},
    {5, "UNSUPP_OPCODE"},
}};

/** PCP result codes with names, ordered by code. */
inline constexpr std::array<std::pair<uint8_t, std::string_view>, 14> PCP_RESULT_NAMES{{
    {0, "SUCCESS"},
    {1, "UNSUPP_VERSION"},
    {2, "NOT_AUTHORIZED"},
    {3, "MALFORMED_REQUEST"},
    {4, "UNSUPP_OPCODE"},
    {5, "UNSUPP_OPTION"},
    {6, "MALFORMED_OPTION"},
    {7, "NETWORK_FAILURE"},
    {8, "NO_RESOURCES"},
    {9, "UNSUPP_PROTOCOL"},
    {10, "USER_EX_QUOTA"},
    {11, "CANNOT_PROVIDE_EXTERNAL"},
    {12, "ADDRESS_MISMATCH"},
    {13, "EXCESSIVE_REMOTE_PEER"},
}};

/** "NAME (code N)", or "(unknown) (code N)" for a code without a name. */
std::string NATPMPResultText(uint16_t result_code);
std::string PCPResultText(uint8_t result_code);

/** Both protocols listen on this UDP port of the gateway. */
inline constexpr uint16_t PCP_SERVER_PORT{5351};

/** Identifies one PCP mapping: a repeated request with the same nonce renews it. */
using PCPMappingNonce = std::array<uint8_t, 12>;

enum class MappingError {
    NETWORK_ERROR,  // no usable socket, a send, wait or receive failure, an interrupt, or no valid reply
    PROTOCOL_ERROR, // the gateway refused with a result not listed below
    UNSUPP_VERSION, // a PCP request answered by a gateway that speaks only NAT-PMP
    NO_RESOURCES,   // the gateway is out of mappings, usually because the port is taken
};

/** A mapping the gateway granted. */
struct MappingResult {
    MappingResult(uint8_t version_in, const CService& internal_in, const CService& external_in, uint32_t lifetime_in)
        : version{version_in}, internal{internal_in}, external{external_in}, lifetime{lifetime_in} {}
    /** 0 NAT-PMP, 2 PCP. */
    uint8_t version;
    CService internal;
    CService external;
    /** Seconds. */
    uint32_t lifetime;

    /** "pcp:<external> -> <internal> (for <lifetime>s)", "natpmp:..." for version 0. */
    std::string ToString() const;
};

/** Writes the 16-byte PCP form of addr (IPv4 in its IPv4-mapped IPv6 form); false for other networks. */
bool PCPEncodeAddress(const CNetAddr& addr, std::span<uint8_t, 16> wire);

/**
 * Sends request up to num_tries times, waiting timeout_per_try after each send for a reply that
 * check_packet accepts; rejected replies are skipped until the try's deadline. protocol prefixes
 * the log lines. Nothing on failure, on interruption, or after the last try.
 */
std::optional<std::vector<uint8_t>> PCPSendRecv(const Sock& sock, const std::string& protocol, std::span<const uint8_t> request, int num_tries,
                                                std::chrono::milliseconds timeout_per_try,
                                                const std::function<bool(std::span<const uint8_t>)>& check_packet,
                                                CThreadInterrupt& interrupt);

/** Asks an IPv4 gateway to forward TCP port to this host: the external address, then the mapping. */
std::variant<MappingResult, MappingError> NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime, CThreadInterrupt& interrupt,
                                                               int num_tries = 3, std::chrono::milliseconds timeout_per_try = std::chrono::milliseconds{1000});

/**
 * Asks gateway to forward TCP port to bind (the all-zero IPv4 address: whichever local address
 * routes to the gateway; or one local IPv6 address, for a pinhole). The same nonce renews.
 */
std::variant<MappingResult, MappingError> PCPRequestPortMap(const PCPMappingNonce& nonce, const CNetAddr& gateway, const CNetAddr& bind, uint16_t port,
                                                            uint32_t lifetime, CThreadInterrupt& interrupt, int num_tries = 3,
                                                            std::chrono::milliseconds timeout_per_try = std::chrono::milliseconds{1000});

#endif // ZELTAR_COMMON_PCP_H
