// Network namespaces for the port-mapping tests: a node, a gateway and a "wan" namespace joined
// by veth pairs (node 10.201.0.2/24 with its default route via 10.201.0.1; gateway 10.201.0.1 and
// 10.202.0.1; wan 10.202.0.2), optionally miniupnpd in the gateway namespace. Nothing leaves the
// namespaces. Namespace names carry the process id, so test processes may run side by side; the
// destructor removes everything, miniupnpd first. Needs root and iproute2 (Available tells why not).
#ifndef ZELTAR_TEST_UTIL_NETNS_H
#define ZELTAR_TEST_UTIL_NETNS_H

#include <util/subprocess.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

/** Runs words (no shell); the exit code, with both outputs in out when given. */
inline int RunProgram(const std::vector<std::string>& words, const std::string& input = {}, std::string* out = nullptr)
{
    subprocess::Popen child{words};
    child.write_input(input);
    const auto [output, error] = child.communicate();
    if (out) *out = std::string(output.buf.begin(), output.buf.end()) + std::string(error.buf.begin(), error.buf.end());
    return child.wait_for_exit();
}

/** Why namespace tests cannot run here, or nothing when they can. */
inline std::optional<std::string> NetnsUnavailable()
{
    if (::geteuid() != 0) return "network namespaces need root (CI runs as root)";
    if (::access("/usr/sbin/ip", X_OK) != 0) return "iproute2 is not installed (contrib/install-deps.sh installs it)";
    return std::nullopt;
}

/** Joins the named namespace on the calling thread only: network namespaces are per thread. */
inline void JoinNetns(const std::string& name)
{
    const int fd{::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd < 0) throw std::runtime_error("cannot open namespace " + name + ": " + std::strerror(errno));
    const int ret{::setns(fd, CLONE_NEWNET)};
    const int err{errno};
    ::close(fd);
    if (ret != 0) throw std::runtime_error("cannot join namespace " + name + ": " + std::strerror(err));
}

/** Runs fn on a new thread inside the namespace and waits for it; exceptions come back here. */
inline void RunInNetns(const std::string& name, const std::function<void()>& fn)
{
    std::exception_ptr failure;
    std::thread thread{[&] {
        try {
            JoinNetns(name);
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
    }};
    thread.join();
    if (failure) std::rethrow_exception(failure);
}

class TestNetns
{
public:
    TestNetns()
        : m_node{"zpm" + std::to_string(::getpid()) + "n"}, m_gateway{"zpm" + std::to_string(::getpid()) + "g"},
          m_wan{"zpm" + std::to_string(::getpid()) + "w"}
    {
        RemoveStale();
        try {
            for (const auto* ns : {&m_node, &m_gateway, &m_wan}) {
                Ip({"netns", "add", *ns});
                m_made.push_back(*ns);
                Ip({"-n", *ns, "link", "set", "lo", "up"});
            }
            Ip({"-n", m_node, "link", "add", NODE_IF, "type", "veth", "peer", "name", GATEWAY_IF, "netns", m_gateway});
            Ip({"-n", m_gateway, "link", "add", EXTERNAL_IF, "type", "veth", "peer", "name", WAN_IF, "netns", m_wan});
            Ip({"-n", m_node, "addr", "add", "10.201.0.2/24", "dev", NODE_IF});
            Ip({"-n", m_gateway, "addr", "add", "10.201.0.1/24", "dev", GATEWAY_IF});
            Ip({"-n", m_gateway, "addr", "add", "10.202.0.1/24", "dev", EXTERNAL_IF});
            Ip({"-n", m_wan, "addr", "add", "10.202.0.2/24", "dev", WAN_IF});
            Ip({"-n", m_node, "link", "set", NODE_IF, "up"});
            Ip({"-n", m_gateway, "link", "set", GATEWAY_IF, "up"});
            Ip({"-n", m_gateway, "link", "set", EXTERNAL_IF, "up"});
            Ip({"-n", m_wan, "link", "set", WAN_IF, "up"});
            Ip({"-n", m_node, "route", "add", "default", "via", "10.201.0.1"});
        } catch (...) {
            TearDown();
            throw;
        }
    }
    ~TestNetns() { TearDown(); }
    TestNetns(const TestNetns&) = delete;
    TestNetns& operator=(const TestNetns&) = delete;

    static constexpr const char* NODE_IF{"zn0"};
    static constexpr const char* GATEWAY_IF{"zg0"};
    static constexpr const char* EXTERNAL_IF{"zg1"};
    static constexpr const char* WAN_IF{"zw0"};
    /** What miniupnpd reports as its external address: a label, never contacted. */
    static constexpr const char* EXTERNAL_LABEL{"11.22.33.44"};

    const std::string& node() const { return m_node; }
    const std::string& gateway() const { return m_gateway; }
    /** No routes out: a namespace without any default gateway. */
    const std::string& wan() const { return m_wan; }

    /** ip with the words; throws with ip's output when it fails. */
    static void Ip(const std::vector<std::string>& args)
    {
        std::vector<std::string> words{"/usr/sbin/ip"};
        words.insert(words.end(), args.begin(), args.end());
        std::string out;
        if (RunProgram(words, {}, &out) != 0) {
            std::string cmd;
            for (const auto& w : words) cmd += w + " ";
            throw std::runtime_error(cmd + "failed: " + out);
        }
    }

    /** Why miniupnpd cannot run here, or nothing. */
    static std::optional<std::string> MiniupnpdUnavailable()
    {
        if (::access("/usr/sbin/miniupnpd", X_OK) != 0) return "miniupnpd is not installed (contrib/install-deps.sh installs miniupnpd-nftables)";
        if (::access("/usr/sbin/nft", X_OK) != 0) return "nft is not installed (contrib/install-deps.sh installs nftables)";
        return std::nullopt;
    }

    /**
     * Starts miniupnpd (NAT-PMP and PCP, no UPnP) in the gateway namespace with the nft table it
     * fills, and waits until it answers a NAT-PMP external-address request from the node.
     */
    void StartMiniupnpd(const std::string& dir)
    {
        const std::string rules{
            "table inet filter {\n"
            "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
            "  chain miniupnpd { }\n"
            "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
            "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
            "  chain prerouting_miniupnpd { }\n"
            "  chain postrouting_miniupnpd { }\n"
            "}\n"};
        std::string out;
        if (RunProgram({"/usr/sbin/ip", "netns", "exec", m_gateway, "/usr/sbin/nft", "-f", "-"}, rules, &out) != 0) {
            throw std::runtime_error("nft failed: " + out);
        }
        const std::string conf{dir + "/miniupnpd.conf"};
        std::ofstream{conf} << "ext_ifname=" << EXTERNAL_IF << "\n"
                            << "listening_ip=" << GATEWAY_IF << "\n"
                            << "enable_natpmp=yes\n"
                            << "enable_upnp=no\n"
                            << "ext_ip=" << EXTERNAL_LABEL << "\n"
                            << "lease_file=" << dir << "/leases\n"
                            << "allow 1024-65535 10.201.0.0/24 1024-65535\n"
                            << "deny 0-65535 0.0.0.0/0 0-65535\n";
        m_miniupnpd = std::make_unique<subprocess::Popen>(std::vector<std::string>{
            "/usr/sbin/ip", "netns", "exec", m_gateway, "/usr/sbin/miniupnpd", "-d", "-f", conf, "-P", dir + "/miniupnpd.pid"});
        bool ready{false};
        RunInNetns(m_node, [&] {
            const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{10}};
            while (!ready && std::chrono::steady_clock::now() < deadline) ready = NATPMPProbe();
        });
        if (!ready) throw std::runtime_error("miniupnpd did not answer within 10 s");
    }

    /**
     * Global IPv6 on the node-gateway link (node 2a02:1::2, gateway 2a02:1::1, without duplicate
     * detection so both are usable at once) and the node's IPv6 default route via the gateway.
     */
    void AddIPv6()
    {
        Ip({"-n", m_node, "addr", "add", "2a02:1::2/64", "dev", NODE_IF, "nodad"});
        Ip({"-n", m_gateway, "addr", "add", "2a02:1::1/64", "dev", GATEWAY_IF, "nodad"});
        Ip({"-n", m_node, "-6", "route", "add", "default", "via", "2a02:1::1"});
    }

    void StopMiniupnpd()
    {
        if (m_miniupnpd) m_miniupnpd->kill();
        m_miniupnpd.reset();
    }

private:
    /** One NAT-PMP external-address request to the gateway; true when it answered within 200 ms. */
    static bool NATPMPProbe()
    {
        const int fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        if (fd < 0) return false;
        sockaddr_in gw{};
        gw.sin_family = AF_INET;
        gw.sin_port = htons(5351);
        ::inet_pton(AF_INET, "10.201.0.1", &gw.sin_addr);
        const uint8_t request[2]{0, 0};
        bool answered{false};
        if (::connect(fd, reinterpret_cast<sockaddr*>(&gw), sizeof(gw)) == 0 && ::send(fd, request, sizeof(request), 0) == 2) {
            pollfd pfd{fd, POLLIN, 0};
            uint8_t reply[64];
            answered = ::poll(&pfd, 1, 200) == 1 && ::recv(fd, reply, sizeof(reply), 0) >= 12;
        }
        ::close(fd);
        return answered;
    }

    /**
     * Namespaces (and what runs in them) of test processes that died without their destructors,
     * such as after a sanitizer's halt: their names would otherwise stay taken until reboot.
     */
    static void RemoveStale() noexcept
    {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator{"/run/netns", ec}) {
            const std::string name{entry.path().filename().string()};
            if (name.size() < 5 || name.rfind("zpm", 0) != 0) continue;
            const std::string digits{name.substr(3, name.size() - 4)};
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t owner{static_cast<pid_t>(std::stol(digits))};
            if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
            try {
                std::string pids;
                RunProgram({"/usr/sbin/ip", "netns", "pids", name}, {}, &pids);
                std::istringstream stream{pids};
                for (pid_t pid; stream >> pid;) ::kill(pid, SIGKILL);
                RunProgram({"/usr/sbin/ip", "netns", "del", name});
            } catch (...) {
            }
        }
    }

    void TearDown() noexcept
    {
        StopMiniupnpd();
        // Deleting a namespace also deletes the veth ends in it and thus their peers.
        for (const auto& ns : m_made) {
            std::string out;
            try {
                RunProgram({"/usr/sbin/ip", "netns", "del", ns}, {}, &out);
            } catch (...) {
            }
        }
        m_made.clear();
    }

    std::string m_node, m_gateway, m_wan;
    std::vector<std::string> m_made;
    std::unique_ptr<subprocess::Popen> m_miniupnpd;
};

#endif // ZELTAR_TEST_UTIL_NETNS_H
