// A NAT-PMP/PCP gateway for tests: a UDP thread on port 5351 of one address (a random 127.x.y.z
// by default, or a given address inside a test network namespace) that records every request and
// answers it with the datagrams its script returns (none: silence). Requests are read from the
// test thread through the accessors; the script runs on the gateway's thread. One test owns one.
#ifndef ZELTAR_TEST_UTIL_SCRIPTED_PCP_GATEWAY_H
#define ZELTAR_TEST_UTIL_SCRIPTED_PCP_GATEWAY_H

#include <netaddress.h>
#include <test/util/netns.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using GatewayBytes = std::vector<uint8_t>;

class ScriptedPCPGateway
{
public:
    /** Gets the request and its index (0 for the first) and returns the replies to send. */
    using Script = std::function<std::vector<GatewayBytes>(const GatewayBytes& request, size_t index)>;

    explicit ScriptedPCPGateway(Script script, const std::string& netns = {}, const std::string& address = {})
        : m_script{std::move(script)}
    {
        std::promise<std::string> bound;
        auto bound_future{bound.get_future()};
        m_thread = std::thread{[this, netns, address, &bound] {
            try {
                if (!netns.empty()) JoinNetns(netns);
                m_fd = address.empty() ? BindRandomLoopback(m_address) : Bind(address);
                if (!address.empty()) m_address = address;
                bound.set_value({});
            } catch (const std::exception& e) {
                bound.set_value(e.what());
                return;
            }
            Serve();
        }};
        const std::string error{bound_future.get()};
        if (!error.empty()) {
            m_thread.join();
            throw std::runtime_error(error);
        }
    }
    ~ScriptedPCPGateway()
    {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    ScriptedPCPGateway(const ScriptedPCPGateway&) = delete;
    ScriptedPCPGateway& operator=(const ScriptedPCPGateway&) = delete;

    CNetAddr address() const
    {
        CNetAddr addr;
        in_addr a4;
        in6_addr a6;
        if (::inet_pton(AF_INET, m_address.c_str(), &a4) == 1) return CNetAddr{a4};
        if (::inet_pton(AF_INET6, m_address.c_str(), &a6) == 1) return CNetAddr{a6};
        return addr;
    }
    std::vector<GatewayBytes> requests() const
    {
        const std::lock_guard lock{m_mutex};
        return m_requests;
    }

private:
    /** A socket bound to address port 5351, or -1 with the error in err. */
    static int TryBind(const std::string& address, int& err)
    {
        sockaddr_storage ss{};
        socklen_t len;
        auto* sin{reinterpret_cast<sockaddr_in*>(&ss)};
        auto* sin6{reinterpret_cast<sockaddr_in6*>(&ss)};
        if (::inet_pton(AF_INET, address.c_str(), &sin->sin_addr) == 1) {
            sin->sin_family = AF_INET;
            sin->sin_port = htons(5351);
            len = sizeof(*sin);
        } else if (::inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr) == 1) {
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(5351);
            len = sizeof(*sin6);
        } else {
            err = EINVAL;
            return -1;
        }
        const int fd{::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        if (fd < 0) {
            err = errno;
            return -1;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            err = errno;
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static int Bind(const std::string& address)
    {
        int err{0};
        const int fd{TryBind(address, err)};
        if (fd < 0) throw std::runtime_error("gateway bind to " + address + ": " + std::strerror(err));
        return fd;
    }

    /** Port 5351 is fixed, so test processes running side by side each take their own address. */
    static int BindRandomLoopback(std::string& address)
    {
        std::mt19937 rng{std::random_device{}()};
        std::uniform_int_distribution<int> octet{1, 254};
        for (int attempt = 0; attempt < 50; ++attempt) {
            const std::string candidate{"127." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng))};
            int err{0};
            const int fd{TryBind(candidate, err)};
            if (fd >= 0) {
                address = candidate;
                return fd;
            }
            if (err != EADDRINUSE) throw std::runtime_error("gateway bind to " + candidate + ": " + std::strerror(err));
        }
        throw std::runtime_error("no free loopback address for the gateway");
    }

    void Serve()
    {
        std::array<uint8_t, 2048> buffer;
        while (!m_stop) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 20) != 1) continue;
            sockaddr_storage from{};
            socklen_t from_len{sizeof(from)};
            const ssize_t n{::recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len)};
            if (n < 0) continue;
            GatewayBytes request(buffer.begin(), buffer.begin() + n);
            size_t index;
            {
                const std::lock_guard lock{m_mutex};
                index = m_requests.size();
                m_requests.push_back(request);
            }
            for (const auto& reply : m_script(request, index)) {
                ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
            }
        }
    }

    Script m_script;
    std::string m_address;
    int m_fd{-1};
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<GatewayBytes> m_requests;
    std::thread m_thread;
};

/** The 16-byte PCP address field of an IPv4 address (IPv4-mapped) or an IPv6 address text. */
inline std::array<uint8_t, 16> PCPAddressField(const std::string& text)
{
    std::array<uint8_t, 16> field{};
    in_addr a4;
    if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        field[10] = field[11] = 0xff;
        std::memcpy(field.data() + 12, &a4, 4);
    } else {
        ::inet_pton(AF_INET6, text.c_str(), field.data());
    }
    return field;
}

/** A MAP reply to request: nonce, protocol and internal port echoed, the given result and grant. */
inline GatewayBytes PCPMapReply(const GatewayBytes& request, uint8_t result, uint32_t lifetime, const std::string& external, uint16_t external_port)
{
    GatewayBytes reply(60, 0);
    reply[0] = 2;
    reply[1] = 0x81;
    reply[3] = result;
    for (int i = 0; i < 4; ++i) reply[4 + i] = uint8_t(lifetime >> (24 - 8 * i));
    if (request.size() >= 60) {
        std::copy(request.begin() + 24, request.begin() + 44, reply.begin() + 24); // nonce, protocol, internal port
    }
    reply[42] = uint8_t(external_port >> 8);
    reply[43] = uint8_t(external_port);
    const auto field{PCPAddressField(external)};
    std::copy(field.begin(), field.end(), reply.begin() + 44);
    return reply;
}

/** A NAT-PMP-only gateway's answer to any PCP request: version 0, UNSUPP_VERSION. */
inline const GatewayBytes NATPMP_UNSUPPORTED_VERSION_REPLY{0, 0x81, 0, 1, 0, 0, 0, 1};

/** A NAT-PMP reply: to opcode 0 the external address, to opcode 2 the mapping of the requested port. */
inline GatewayBytes NATPMPReply(const GatewayBytes& request, uint16_t result, const std::string& external, uint32_t lifetime, uint16_t external_port)
{
    const uint8_t op{request.size() > 1 ? request[1] : uint8_t{0}};
    GatewayBytes reply(op == 0 ? 12 : 16, 0);
    reply[1] = uint8_t(0x80 | op);
    reply[2] = uint8_t(result >> 8);
    reply[3] = uint8_t(result);
    if (op == 0) {
        in_addr a4{};
        ::inet_pton(AF_INET, external.c_str(), &a4);
        std::memcpy(reply.data() + 8, &a4, 4);
    } else if (request.size() >= 12) {
        reply[8] = request[4];
        reply[9] = request[5];
        reply[10] = uint8_t(external_port >> 8);
        reply[11] = uint8_t(external_port);
        for (int i = 0; i < 4; ++i) reply[12 + i] = uint8_t(lifetime >> (24 - 8 * i));
    }
    return reply;
}

#endif // ZELTAR_TEST_UTIL_SCRIPTED_PCP_GATEWAY_H
