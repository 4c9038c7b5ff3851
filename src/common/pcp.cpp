/*
 * Builds NAT-PMP and PCP requests byte by byte, exchanges them with the gateway over a connected
 * UDP socket and turns the replies into a MappingResult or a MappingError. Both request functions
 * follow one path: resolve the socket addresses, open the socket, learn the local address, then
 * let PCPSendRecv send, wait and retry. The lambda handed to PCPSendRecv checks size and identity
 * of a reply, so the code after it may read the fixed offsets without further length checks. The
 * result code is judged afterwards, so a refusal ends the request instead of causing a retry.
 */
#include <common/pcp.h>

#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Shared by both protocols, whose codes differ in width (two bytes for NAT-PMP, one for PCP). A
// code the table lacks is still printed with its number.
template <typename Table, typename Code>
std::string ResultText(const Table& table, Code code)
{
    const auto it = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == code; });
    const std::string_view name = it == table.end() ? std::string_view{"(unknown)"} : it->second;
    // Widened so that a one-byte code prints as a number.
    return tinyformat::FormatToString("%s (code %d)", name, static_cast<unsigned int>(code));
}

// Wire constants of both protocols.
constexpr uint8_t NATPMP_VERSION{0};
constexpr uint8_t NATPMP_REQUEST{0x00};
// Set in the operation byte of a reply: a reply to the TCP map request, operation 0x02, carries
// 0x82.
constexpr uint8_t NATPMP_RESPONSE{0x80};
constexpr uint8_t NATPMP_OP_GETEXTERNAL{0x00};
constexpr uint8_t NATPMP_OP_MAP_TCP{0x02};
constexpr size_t NATPMP_GETEXTERNAL_REQUEST_SIZE{2};
constexpr size_t NATPMP_GETEXTERNAL_RESPONSE_SIZE{12};
constexpr size_t NATPMP_MAP_REQUEST_SIZE{12};
constexpr size_t NATPMP_MAP_RESPONSE_SIZE{16};
constexpr uint16_t NATPMP_RESULT_SUCCESS{0};
constexpr uint16_t NATPMP_RESULT_UNSUPP_VERSION{1};
constexpr uint16_t NATPMP_RESULT_NOT_AUTHORIZED{2};
constexpr uint16_t NATPMP_RESULT_NO_RESOURCES{4};

constexpr uint8_t PCP_VERSION{2};
constexpr uint8_t PCP_REQUEST{0x00};
constexpr uint8_t PCP_RESPONSE{0x80};
constexpr uint8_t PCP_OP_MAP{0x01};
constexpr uint8_t PCP_PROTOCOL_TCP{6};
// A MAP message is this header followed by the MAP body, 24 + 36 = 60 bytes, in both directions.
constexpr size_t PCP_HDR_SIZE{24};
constexpr size_t PCP_MAP_SIZE{36};
constexpr size_t PCP_ADDR_SIZE{16};
constexpr uint8_t PCP_RESULT_SUCCESS{0};
constexpr uint8_t PCP_RESULT_NOT_AUTHORIZED{2};
constexpr uint8_t PCP_RESULT_NO_RESOURCES{8};
// The largest PCP message (RFC 6887 section 7).
constexpr size_t PCP_MAX_SIZE{1100};

// Offsets inside the messages.
constexpr size_t NATPMP_HDR_VERSION_OFS{0};
constexpr size_t NATPMP_HDR_OP_OFS{1};
constexpr size_t NATPMP_RESPONSE_HDR_RESULT_OFS{2};
// The four address bytes fill offsets 8 to 11, the end of the 12-byte reply.
constexpr size_t NATPMP_GETEXTERNAL_RESPONSE_IP_OFS{8};
constexpr size_t NATPMP_MAP_REQUEST_INTERNAL_PORT_OFS{4};
constexpr size_t NATPMP_MAP_REQUEST_EXTERNAL_PORT_OFS{6};
constexpr size_t NATPMP_MAP_REQUEST_LIFETIME_OFS{8};
constexpr size_t NATPMP_MAP_RESPONSE_INTERNAL_PORT_OFS{8};
constexpr size_t NATPMP_MAP_RESPONSE_EXTERNAL_PORT_OFS{10};
constexpr size_t NATPMP_MAP_RESPONSE_LIFETIME_OFS{12};

constexpr size_t PCP_HDR_VERSION_OFS{0};
constexpr size_t PCP_HDR_OP_OFS{1};
// The same offset holds the requested lifetime in a request and the granted one in a reply.
constexpr size_t PCP_HDR_LIFETIME_OFS{4};
constexpr size_t PCP_REQUEST_HDR_IP_OFS{8};
// One byte, whereas the NAT-PMP result takes offsets 2 and 3; this offset is therefore also the
// low byte of a NAT-PMP result.
constexpr size_t PCP_RESPONSE_HDR_RESULT_OFS{3};
// The MAP offsets from here on count from the start of the body, not of the message: the external
// address at 20 sits at 24 + 20 = 44 in the packet.
constexpr size_t PCP_MAP_NONCE_OFS{0};
constexpr size_t PCP_MAP_PROTOCOL_OFS{12};
constexpr size_t PCP_MAP_INTERNAL_PORT_OFS{16};
constexpr size_t PCP_MAP_EXTERNAL_PORT_OFS{18};
constexpr size_t PCP_MAP_EXTERNAL_IP_OFS{20};

// Once per protocol per process: a router that refuses mappings by policy would otherwise warn
// every cycle, for the life of the node.
std::atomic<bool> g_natpmp_not_authorized_warned{false};
std::atomic<bool> g_pcp_not_authorized_warned{false};

// High byte first: 0x14 then 0xE7 gives 0x14E7, which is 5351. There is no bounds check, so the
// caller must know that ofs + 1 lies inside data.
uint16_t ReadBE16(std::span<const uint8_t> data, size_t ofs) { return uint16_t(data[ofs] << 8 | data[ofs + 1]); }
void WriteBE16(std::span<uint8_t> data, size_t ofs, uint16_t v)
{
    data[ofs] = uint8_t(v >> 8);
    data[ofs + 1] = uint8_t(v);
}

/** An IPv4-mapped field becomes an IPv4 address; anything else an IPv6 one with scope 0. */
CNetAddr PCPDecodeAddress(std::span<const uint8_t> wire)
{
    in6_addr addr;
    std::memcpy(addr.s6_addr, wire.data(), PCP_ADDR_SIZE);
    // The CNetAddr constructor recognises the IPv4-mapped prefix, so no case split is needed here.
    return CNetAddr{addr};
}

// Reads errno, so it must run right after the failed call, before another call can overwrite it.
std::string LastSocketError() { return NetworkErrorString(errno); }

/** Logs a refused mapping and names the failure; NOT_AUTHORIZED warns only the first time. */
MappingError MappingFailed(const std::string& protocol_line, const std::string& result_text, bool not_authorized,
                           std::atomic<bool>& not_authorized_warned, bool no_resources)
{
    // The flag is touched only for NOT_AUTHORIZED, thanks to the short-circuit. exchange returns
    // the old value, so of several threads failing at once exactly one sees false and warns; later
    // ones log at debug level.
    if (not_authorized && not_authorized_warned.exchange(true)) {
        LogDebug(KXLog::NET, "%s%s\n", protocol_line, result_text);
    } else {
        LogWarning("%s%s\n", protocol_line, result_text);
    }
    return no_resources ? MappingError::NO_RESOURCES : MappingError::PROTOCOL_ERROR;
}

} // namespace

std::string NATPMPResultText(uint16_t result_code) { return ResultText(NATPMP_RESULT_NAMES, result_code); }

std::string PCPResultText(uint8_t result_code) { return ResultText(PCP_RESULT_NAMES, result_code); }

std::string MappingResult::ToString() const
{
    return tinyformat::FormatToString("%s:%s -> %s (for %ds)", version == 0 ? "natpmp" : "pcp", external.ToStringAddrPort(),
                                      internal.ToStringAddrPort(), lifetime);
}

bool PCPEncodeAddress(const CNetAddr& addr, std::span<uint8_t, 16> wire)
{
    if (addr.IsIPv4()) {
        in_addr addr4;
        if (!addr.GetInAddr(&addr4)) return false;
        // The prefix fills the first 12 bytes (ten of 0x00, two of 0xff) and the IPv4 address the
        // last 4, already in network byte order.
        std::copy(IPV4_IN_IPV6_PREFIX.begin(), IPV4_IN_IPV6_PREFIX.end(), wire.begin());
        std::memcpy(wire.data() + IPV4_IN_IPV6_PREFIX.size(), &addr4, sizeof(addr4));
        return true;
    }
    if (addr.IsIPv6()) {
        in6_addr addr6;
        if (!addr.GetIn6Addr(&addr6)) return false;
        std::memcpy(wire.data(), addr6.s6_addr, PCP_ADDR_SIZE);
        return true;
    }
    return false;
}

// The outer loop counts sends, the inner one collects replies until the deadline of that send. A
// timeout leads to another send, while a socket error ends the whole exchange at once. With 3
// tries of 1000 ms, an unanswered request gives up after about three seconds.
std::optional<std::vector<uint8_t>> PCPSendRecv(const Sock& sock, const std::string& protocol, std::span<const uint8_t> request, int num_tries,
                                                std::chrono::milliseconds timeout_per_try,
                                                const std::function<bool(std::span<const uint8_t>)>& check_packet,
                                                CThreadInterrupt& interrupt)
{
    using namespace std::chrono;
    std::array<uint8_t, PCP_MAX_SIZE> buffer;
    for (int ntry = 0; ntry < num_tries; ++ntry) {
        if (ntry > 0) LogDebug(KXLog::NET, "%s: Retrying (%d)\n", protocol, ntry);
        // A short send counts as a failure too, since a partial datagram would be no valid
        // request.
        if (sock.Send(request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
            LogDebug(KXLog::NET, "%s: Could not send request: %s\n", protocol, LastSocketError());
            return std::nullopt;
        }
        // Fixed once per try, so a stream of rejected replies cannot prolong the wait.
        const auto deadline{time_point_cast<milliseconds>(MockableSteadyClock::now()) + timeout_per_try};
        for (auto now{MockableSteadyClock::now()}; now < deadline; now = MockableSteadyClock::now()) {
            // Tested before each wait, and the wait itself does not watch the interrupt, so
            // stopping can take up to the rest of the current try.
            if (interrupt) return std::nullopt;
            Sock::Event occurred{0};
            // Rounded up, so that a remainder of 0.4 ms waits 1 ms rather than polling with a zero
            // timeout until the deadline.
            if (!sock.Wait(ceil<milliseconds>(deadline - now), Sock::RECV, &occurred)) {
                LogWarning("%s: Could not wait on socket: %s\n", protocol, LastSocketError());
                return std::nullopt;
            }
            if (!occurred) {
                LogDebug(KXLog::NET, "%s: Timeout\n", protocol);
                // Leaves only the inner loop; the next try sends the request again.
                break;
            }
            const ssize_t received{sock.Recv(buffer.data(), buffer.size(), 0)};
            // On a connected UDP socket this includes a refusal reported by the gateway's host,
            // which is not retried.
            if (received < 0) {
                LogDebug(KXLog::NET, "%s: Could not receive response: %s\n", protocol, LastSocketError());
                return std::nullopt;
            }
            const std::span<const uint8_t> response{buffer.data(), static_cast<size_t>(received)};
            LogDebug(KXLog::NET, "%s: Received response of %d bytes: %s\n", protocol, received, HexEncode(response));
            // A rejected reply falls through to the next wait of the same try, so a stray or late
            // packet does not use up the try.
            if (check_packet(response)) return std::vector<uint8_t>(response.begin(), response.end());
        }
    }
    LogDebug(KXLog::NET, "%s: Giving up after %d tries\n", protocol, num_tries);
    return std::nullopt;
}

// Two exchanges on one socket: the mapping reply carries only ports and a lifetime, so the
// external address has to be asked for first. If that first request fails, no mapping is
// requested.
std::variant<MappingResult, MappingError> NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime, CThreadInterrupt& interrupt,
                                                               int num_tries, std::chrono::milliseconds timeout_per_try)
{
    LogDebug(KXLog::NET, "natpmp: Requesting port mapping port %d from gateway %s\n", port, gateway.ToStringAddr());

    sockaddr_storage dest_addr;
    socklen_t dest_addrlen{sizeof(dest_addr)};
    if (!CService(gateway, PCP_SERVER_PORT).GetSockAddr(reinterpret_cast<sockaddr*>(&dest_addr), &dest_addrlen)) return MappingError::NETWORK_ERROR;
    // NAT-PMP is IPv4 only.
    if (dest_addr.ss_family != AF_INET) return MappingError::NETWORK_ERROR;

    const auto sock{CreateSock(AF_INET, SOCK_DGRAM, IPPROTO_UDP)};
    if (!sock) {
        LogWarning("natpmp: Could not create UDP socket: %s\n", LastSocketError());
        return MappingError::NETWORK_ERROR;
    }
    // Connected, so only the gateway's datagrams arrive and a refusal shows as a receive error.
    if (sock->Connect(reinterpret_cast<const sockaddr*>(&dest_addr), dest_addrlen) != 0) {
        LogWarning("natpmp: Could not connect to gateway: %s\n", LastSocketError());
        return MappingError::NETWORK_ERROR;
    }
    // Connecting made the system choose the local address that routes to the gateway, and this
    // reads it back. Its port belongs to this socket and is not used; the result pairs the address
    // with the port being mapped.
    sockaddr_in internal;
    socklen_t internal_len{sizeof(internal)};
    if (sock->GetSockName(reinterpret_cast<sockaddr*>(&internal), &internal_len) != 0) {
        LogWarning("natpmp: Could not get sock name: %s\n", LastSocketError());
        return MappingError::NETWORK_ERROR;
    }

    std::vector<uint8_t> request(NATPMP_GETEXTERNAL_REQUEST_SIZE, 0);
    request[NATPMP_HDR_VERSION_OFS] = NATPMP_VERSION;
    request[NATPMP_HDR_OP_OFS] = NATPMP_REQUEST | NATPMP_OP_GETEXTERNAL;
    auto recv_res{PCPSendRecv(*sock, "natpmp", request, num_tries, timeout_per_try,
        [](std::span<const uint8_t> response) -> bool {
            // Must come first, as the checks after it index into the response.
            if (response.size() < NATPMP_GETEXTERNAL_RESPONSE_SIZE) {
                LogWarning("natpmp: Response too small\n");
                return false;
            }
            if (response[NATPMP_HDR_VERSION_OFS] != NATPMP_VERSION || response[NATPMP_HDR_OP_OFS] != (NATPMP_RESPONSE | NATPMP_OP_GETEXTERNAL)) {
                LogWarning("natpmp: Response to wrong command\n");
                return false;
            }
            return true;
        },
        interrupt)};
    if (!recv_res) return MappingError::NETWORK_ERROR;
    const uint16_t external_result{ReadBE16(*recv_res, NATPMP_RESPONSE_HDR_RESULT_OFS)};
    if (external_result != NATPMP_RESULT_SUCCESS) {
        LogWarning("natpmp: Getting external address failed with result %s\n", NATPMPResultText(external_result));
        return MappingError::PROTOCOL_ERROR;
    }
    in_addr external_addr;
    // The reply holds the address in network byte order, as in_addr does, so the bytes are copied
    // without conversion.
    std::memcpy(&external_addr, recv_res->data() + NATPMP_GETEXTERNAL_RESPONSE_IP_OFS, sizeof(external_addr));

    // Reuses the vector: resized to 12 bytes and zeroed, which also clears the two bytes between
    // operation and internal port that are not written below.
    request.assign(NATPMP_MAP_REQUEST_SIZE, 0);
    request[NATPMP_HDR_VERSION_OFS] = NATPMP_VERSION;
    request[NATPMP_HDR_OP_OFS] = NATPMP_REQUEST | NATPMP_OP_MAP_TCP;
    WriteBE16(request, NATPMP_MAP_REQUEST_INTERNAL_PORT_OFS, port);
    // Only a suggestion: the gateway may assign another external port, so the result takes its
    // port from the reply.
    WriteBE16(request, NATPMP_MAP_REQUEST_EXTERNAL_PORT_OFS, port);
    WriteBE32(request.data() + NATPMP_MAP_REQUEST_LIFETIME_OFS, lifetime);
    recv_res = PCPSendRecv(*sock, "natpmp", request, num_tries, timeout_per_try,
        [port](std::span<const uint8_t> response) -> bool {
            if (response.size() < NATPMP_MAP_RESPONSE_SIZE) {
                LogWarning("natpmp: Response too small\n");
                return false;
            }
            if (response[NATPMP_HDR_VERSION_OFS] != NATPMP_VERSION || response[NATPMP_HDR_OP_OFS] != (NATPMP_RESPONSE | NATPMP_OP_MAP_TCP)) {
                LogWarning("natpmp: Response to wrong command\n");
                return false;
            }
            // Protocol and operation match for a mapping of another port too, so the echoed
            // internal port ties the reply to this request.
            if (ReadBE16(response, NATPMP_MAP_RESPONSE_INTERNAL_PORT_OFS) != port) {
                LogWarning("natpmp: Response port doesn't match request\n");
                return false;
            }
            return true;
        },
        interrupt);
    if (!recv_res) return MappingError::NETWORK_ERROR;
    const uint16_t result{ReadBE16(*recv_res, NATPMP_RESPONSE_HDR_RESULT_OFS)};
    if (result != NATPMP_RESULT_SUCCESS) {
        // Running out of resources is reported apart from other refusals, so a caller can tell the
        // two cases apart.
        return MappingFailed("natpmp: Port mapping failed with result ", NATPMPResultText(result), result == NATPMP_RESULT_NOT_AUTHORIZED,
                             g_natpmp_not_authorized_warned, result == NATPMP_RESULT_NO_RESOURCES);
    }
    // External port and lifetime are what the gateway granted, which may differ from what was
    // asked.
    return MappingResult(NATPMP_VERSION, CService(internal.sin_addr, port),
                         CService(external_addr, ReadBE16(*recv_res, NATPMP_MAP_RESPONSE_EXTERNAL_PORT_OFS)),
                         ReadBE32(recv_res->data() + NATPMP_MAP_RESPONSE_LIFETIME_OFS));
}

// A single exchange is enough here, because the MAP reply carries the external address along with
// port and lifetime. Gateway and bind must be of the same family; otherwise the call ends before a
// socket is opened.
std::variant<MappingResult, MappingError> PCPRequestPortMap(const PCPMappingNonce& nonce, const CNetAddr& gateway, const CNetAddr& bind, uint16_t port,
                                                            uint32_t lifetime, CThreadInterrupt& interrupt, int num_tries,
                                                            std::chrono::milliseconds timeout_per_try)
{
    LogDebug(KXLog::NET, "pcp: Requesting port mapping for addr %s port %d from gateway %s\n", bind.ToStringAddr(), port, gateway.ToStringAddr());

    sockaddr_storage dest_addr, bind_addr;
    socklen_t dest_addrlen{sizeof(dest_addr)}, bind_addrlen{sizeof(bind_addr)};
    if (!CService(gateway, PCP_SERVER_PORT).GetSockAddr(reinterpret_cast<sockaddr*>(&dest_addr), &dest_addrlen)) return MappingError::NETWORK_ERROR;
    // Port 0 lets the system pick a free source port for the request; the port to be mapped
    // travels in the message body.
    if (!CService(bind, 0).GetSockAddr(reinterpret_cast<sockaddr*>(&bind_addr), &bind_addrlen)) return MappingError::NETWORK_ERROR;
    if (dest_addr.ss_family != bind_addr.ss_family) return MappingError::NETWORK_ERROR;

    const auto sock{CreateSock(dest_addr.ss_family, SOCK_DGRAM, IPPROTO_UDP)};
    if (!sock) {
        LogWarning("pcp: Could not create UDP socket: %s\n", LastSocketError());
        return MappingError::NETWORK_ERROR;
    }
    // The request must leave from the address the pinhole is for.
    if (sock->Bind(reinterpret_cast<const sockaddr*>(&bind_addr), bind_addrlen) != 0) {
        LogWarning("pcp: Could not bind to address: %s\n", LastSocketError());
        return MappingError::NETWORK_ERROR;
    }
    if (sock->Connect(reinterpret_cast<const sockaddr*>(&dest_addr), dest_addrlen) != 0) {
        LogWarning("pcp: Could not connect to gateway: %s\n", LastSocketError());
        return MappingError::NETWORK_ERROR;
    }
    // With the all-zero bind address, this is the local address that routes to the gateway.
    sockaddr_storage internal_addr;
    socklen_t internal_addrlen{sizeof(internal_addr)};
    if (sock->GetSockName(reinterpret_cast<sockaddr*>(&internal_addr), &internal_addrlen) != 0) {
        LogWarning("pcp: Could not get sock name: %s\n", LastSocketError());
        return MappingError::NETWORK_ERROR;
    }
    CService internal;
    if (!internal.SetSockAddr(reinterpret_cast<const sockaddr*>(&internal_addr), internal_addrlen)) return MappingError::NETWORK_ERROR;
    LogDebug(KXLog::NET, "pcp: Internal address after connect: %s\n", internal.ToStringAddr());

    std::vector<uint8_t> request(PCP_HDR_SIZE + PCP_MAP_SIZE, 0);
    request[PCP_HDR_VERSION_OFS] = PCP_VERSION;
    request[PCP_HDR_OP_OFS] = PCP_REQUEST | PCP_OP_MAP;
    WriteBE32(request.data() + PCP_HDR_LIFETIME_OFS, lifetime);
    // Uses the address read back from the socket, not bind, which may be all zeros: the protocol
    // has the gateway compare this field with the packet's source and refuse on a mismatch.
    if (!PCPEncodeAddress(internal, std::span{request}.subspan<PCP_REQUEST_HDR_IP_OFS, PCP_ADDR_SIZE>())) return MappingError::NETWORK_ERROR;
    // A view into request, so writes through it land in the packet; request must not be resized
    // while the view is in use.
    const std::span<uint8_t> map_body{std::span{request}.subspan(PCP_HDR_SIZE)};
    std::copy(nonce.begin(), nonce.end(), map_body.begin() + PCP_MAP_NONCE_OFS);
    map_body[PCP_MAP_PROTOCOL_OFS] = PCP_PROTOCOL_TCP;
    WriteBE16(map_body, PCP_MAP_INTERNAL_PORT_OFS, port);
    WriteBE16(map_body, PCP_MAP_EXTERNAL_PORT_OFS, port);
    // The suggested external address. An all-zero IPv4 bind is sent as the mapped zero address,
    // meaning no preference; for a pinhole it names the local IPv6 address itself.
    if (!PCPEncodeAddress(bind, map_body.subspan<PCP_MAP_EXTERNAL_IP_OFS, PCP_ADDR_SIZE>())) return MappingError::NETWORK_ERROR;

    // Set by the lambda, through its reference capture, when it accepts the short version error,
    // to tell that reply from a PCP one after the exchange.
    bool is_natpmp{false};
    const auto recv_res{PCPSendRecv(*sock, "pcp", request, num_tries, timeout_per_try,
        [&](std::span<const uint8_t> response) -> bool {
            // A NAT-PMP-only gateway answers any version but its own with this 8-byte error.
            if (response.size() == 8 && response[NATPMP_HDR_VERSION_OFS] == NATPMP_VERSION &&
                response[PCP_RESPONSE_HDR_RESULT_OFS] == NATPMP_RESULT_UNSUPP_VERSION) {
                // This case has to precede the size check, which would reject 8 bytes as less than
                // 60 and let the request run through its remaining tries.
                is_natpmp = true;
                return true;
            }
            if (response.size() < PCP_HDR_SIZE + PCP_MAP_SIZE) {
                LogWarning("pcp: Response too small\n");
                return false;
            }
            if (response[PCP_HDR_VERSION_OFS] != PCP_VERSION || response[PCP_HDR_OP_OFS] != (PCP_RESPONSE | PCP_OP_MAP)) {
                LogWarning("pcp: Response to wrong command\n");
                return false;
            }
            const std::span<const uint8_t> body{response.subspan(PCP_HDR_SIZE)};
            // A reply to another mapping request would carry a different nonce, so this ties the
            // packet to the present call.
            if (!std::equal(nonce.begin(), nonce.end(), body.begin() + PCP_MAP_NONCE_OFS)) {
                LogWarning("pcp: Mapping nonce mismatch\n");
                return false;
            }
            if (body[PCP_MAP_PROTOCOL_OFS] != PCP_PROTOCOL_TCP || ReadBE16(body, PCP_MAP_INTERNAL_PORT_OFS) != port) {
                LogWarning("pcp: Response protocol or port doesn't match request\n");
                return false;
            }
            return true;
        },
        interrupt)};
    if (!recv_res) return MappingError::NETWORK_ERROR;
    // Has to stay ahead of the parsing below: this reply has only 8 bytes, and the body starts at
    // offset 24.
    if (is_natpmp) return MappingError::UNSUPP_VERSION;

    const std::span<const uint8_t> response{*recv_res};
    const uint8_t result{response[PCP_RESPONSE_HDR_RESULT_OFS]};
    if (result != PCP_RESULT_SUCCESS) {
        return MappingFailed("pcp: Mapping failed with result ", PCPResultText(result), result == PCP_RESULT_NOT_AUTHORIZED,
                             g_pcp_not_authorized_warned, result == PCP_RESULT_NO_RESOURCES);
    }
    const std::span<const uint8_t> body{response.subspan(PCP_HDR_SIZE)};
    // The internal side joins the socket's local address with the mapped port. The external
    // address and port come from the body and the granted lifetime from the header.
    return MappingResult(PCP_VERSION, CService(internal, port),
                         CService(PCPDecodeAddress(body.subspan(PCP_MAP_EXTERNAL_IP_OFS, PCP_ADDR_SIZE)), ReadBE16(body, PCP_MAP_EXTERNAL_PORT_OFS)),
                         ReadBE32(response.data() + PCP_HDR_LIFETIME_OFS));
}
