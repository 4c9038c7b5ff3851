// What the connection-thread tests share: a stop flag whose sleeps move the mock clock instead of
// waiting (so a thread body can run on the test thread and be stopped by a hook), a connection
// manager that records its outbound dials and may turn them into list entries, a peer-manager
// stand-in with a fixed service rule, and a scope that puts the process's settings back.
// Test-only. The recorder may be called from several threads; the stepped flag from one.
#ifndef ZELTAR_TEST_UTIL_OUTBOUND_CONNMAN_H
#define ZELTAR_TEST_UTIL_OUTBOUND_CONNMAN_H

#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <net_node.h>
#include <netbase.h>
#include <netgroup.h>
#include <test/util/connman_socket_access.h>
#include <test/util/log_capture.h>
#include <univalue.h>
#include <util/chaintype.h>
#include <util/reachable_networks.h>
#include <util/threadinterrupt.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

/** Sleeps return at once and advance the mock node clock; the hook may stop the sleeper. */
class SteppedInterrupt final : public CThreadInterrupt
{
public:
    /** Called after each sleep with its index and length; false interrupts, so the sleep fails. */
    using Hook = std::function<bool(size_t index, Clock::duration length)>;

    explicit SteppedInterrupt(std::chrono::seconds start) : m_start{start} { SetMockTime(start); }
    ~SteppedInterrupt() override { SetMockTime(std::chrono::seconds{0}); }

    bool SleepFor(Clock::duration length) override
    {
        if (Interrupted()) return false;
        size_t index;
        {
            const std::lock_guard lock{m_mutex};
            index = m_sleeps.size();
            m_sleeps.push_back(length);
            m_elapsed += length;
            SetMockTime(m_start + std::chrono::floor<std::chrono::seconds>(m_elapsed));
        }
        if (m_hook && !m_hook(index, length)) {
            (*this)();
            return false;
        }
        return !Interrupted();
    }

    std::vector<Clock::duration> Sleeps() const
    {
        const std::lock_guard lock{m_mutex};
        return m_sleeps;
    }
    /** Mock time since the start, with the sub-second part the clock does not show. */
    Clock::duration Elapsed() const
    {
        const std::lock_guard lock{m_mutex};
        return m_elapsed;
    }

    Hook m_hook;

private:
    const std::chrono::seconds m_start;
    mutable std::mutex m_mutex;
    std::vector<Clock::duration> m_sleeps;
    Clock::duration m_elapsed{0};
};

/** A peer manager that wants NETWORK and WITNESS, like the real one's default rule. */
class ServiceRuleEvents final : public NetEventsInterface
{
public:
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags services) const override
    {
        ++m_rule_calls;
        return (services & (NODE_NETWORK | NODE_WITNESS)) == (NODE_NETWORK | NODE_WITNESS);
    }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return false; }
    bool SendMessages(CNode*) override { return true; }

    mutable std::atomic<int> m_rule_calls{0};
};

struct DialRecord {
    CAddress addr;
    bool count_failure;
    bool had_grant;
    std::string dest;
    ConnectionType type;
    bool use_v2;
    std::optional<Proxy> proxy;
    /** Mock time since the stepped flag's start, when there is one. */
    std::chrono::nanoseconds at{0};
};

/**
 * Records every OpenNetworkConnection. When the outcome rule says yes, the dial becomes a node in
 * the list (socketless, with the grant), as a real connection would; with pass-through it is one.
 */
class RecordingConnman final : public CConnman
{
public:
    using CConnman::CConnman;
    ~RecordingConnman() { InterruptThreads(); JoinThreads(); }

    bool OpenNetworkConnection(const CAddress& addr_connect, bool count_failure, SemaphoreGrant&& grant, const char* dest,
                               ConnectionType conn_type, bool use_v2transport,
                               const std::optional<Proxy>& proxy_override = std::nullopt) override
    {
        DialRecord record{addr_connect, count_failure, static_cast<bool>(grant), dest ? dest : "", conn_type, use_v2transport, proxy_override};
        if (m_clock) record.at = m_clock->Elapsed();
        if (m_pass_through) {
            const bool opened{CConnman::OpenNetworkConnection(addr_connect, count_failure, std::move(grant), dest, conn_type,
                                                              use_v2transport, proxy_override)};
            const std::lock_guard lock{m_mutex};
            m_dials.push_back(record);
            return opened;
        }
        const bool ok{m_outcome ? m_outcome(record) : false};
        {
            const std::lock_guard lock{m_mutex};
            m_dials.push_back(record);
        }
        m_cv.notify_all();
        if (!ok) return false;
        CAddress node_addr{addr_connect};
        if (!node_addr.IsValid()) node_addr = CAddress{LookupNumeric(record.dest, m_default_port), NODE_NONE, 0};
        auto* node{new CNode(GetNewNodeId(), nullptr, node_addr, 0, 0, CService{}, record.dest, conn_type, false, 0)};
        node->m_outbound_grant = std::move(grant);
        AddNode(node);
        return true;
    }

    std::vector<DialRecord> Dials() const
    {
        const std::lock_guard lock{m_mutex};
        return m_dials;
    }
    bool WaitForDials(size_t n, std::chrono::seconds limit = std::chrono::seconds{30})
    {
        std::unique_lock lock{m_mutex};
        return m_cv.wait_for(lock, limit, [&] { return m_dials.size() >= n; });
    }

    std::function<bool(const DialRecord&)> m_outcome;
    /** Record, then really connect. */
    bool m_pass_through{false};
    SteppedInterrupt* m_clock{nullptr};
    uint16_t m_default_port{0};

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<DialRecord> m_dials;
};

/** Puts the whole settings store back as it was, whatever the test set. */
class SettingsScope
{
public:
    SettingsScope() : m_saved{globalArgs.WithSettingsStore([](common::SettingsStore& store) { return store; })} {}
    ~SettingsScope()
    {
        globalArgs.WithSettingsStore([&](common::SettingsStore& store) { store = m_saved; });
    }
    SettingsScope(const SettingsScope&) = delete;
    SettingsScope& operator=(const SettingsScope&) = delete;

    void Set(const std::string& name, const std::string& value) { globalArgs.ForceSetOption(name, value); }
    /** A multi-value option as given on the command line. */
    void SetList(const std::string& name, const std::vector<std::string>& values)
    {
        globalArgs.WithSettingsStore([&](common::SettingsStore& store) {
            std::vector<UniValue>& list{store.command_line_values[name.substr(1)]};
            list.clear();
            for (const std::string& value : values) list.emplace_back(value);
            store.forced_values.erase(name.substr(1));
        });
    }

private:
    common::SettingsStore m_saved;
};

/** One fixed-seed entry in the address-v2 encoding: network id, length, bytes, big-endian port. */
inline std::vector<uint8_t> FixedSeedEntry(uint8_t network_id, const std::vector<uint8_t>& bytes, uint16_t port)
{
    std::vector<uint8_t> entry{network_id, static_cast<uint8_t>(bytes.size())};
    entry.insert(entry.end(), bytes.begin(), bytes.end());
    entry.push_back(static_cast<uint8_t>(port >> 8));
    entry.push_back(static_cast<uint8_t>(port & 0xFF));
    return entry;
}

/** n addresses of a 32-byte network (4 onion, 5 I2P) with the seed services. */
inline std::vector<CAddress> PrivacyAddresses(uint8_t network_id, int n)
{
    std::vector<uint8_t> bytes;
    for (int i{0}; i < n; ++i) {
        const std::vector<uint8_t> entry{FixedSeedEntry(network_id, std::vector<uint8_t>(32, static_cast<uint8_t>(0x10 + i)), 0)};
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    return ConvertSeeds(bytes);
}

/** Makes exactly the given networks reachable and puts the process's set back afterwards. */
class ReachableScope
{
public:
    explicit ReachableScope(const std::set<Network>& only) : m_saved{g_reachable_networks.All()}
    {
        for (int net{0}; net < NET_MAX; ++net) Apply(static_cast<Network>(net), only.contains(static_cast<Network>(net)));
    }
    ~ReachableScope()
    {
        for (int net{0}; net < NET_MAX; ++net) Apply(static_cast<Network>(net), m_saved.contains(static_cast<Network>(net)));
    }
    ReachableScope(const ReachableScope&) = delete;
    ReachableScope& operator=(const ReachableScope&) = delete;

private:
    static void Apply(Network net, bool reachable)
    {
        if (reachable) {
            g_reachable_networks.Add(net);
        } else {
            g_reachable_networks.Remove(net);
        }
    }
    std::unordered_set<Network> m_saved;
};

/**
 * A recording manager on a test chain-parameter table (regtest with the test's seeds), a
 * deterministic address manager, a stepped clock and every setting the threads read put back
 * afterwards. Not started: tests run one thread body at a time.
 */
class OutboundFixture : public ::testing::Test
{
protected:
    static constexpr std::chrono::seconds START{1'700'000'000};

    OutboundFixture()
    {
        SelectChainParams(ChainType::REGTEST);
        m_params = std::make_unique<CChainParams>(GetChainParams());
        for (const char* name : {"-dnsseed", "-fixedseeds", "-forcednsseed", "-privatebroadcast", "-seednode"}) {
            globalArgs.WithSettingsStore([&](common::SettingsStore& store) {
                store.forced_values.erase(name + 1);
                store.command_line_values.erase(name + 1);
            });
        }
        m_settings.Set("-dnsseed", "0");
        m_settings.Set("-fixedseeds", "0");
        GetLogger().EnableCategoryFlags(KXLog::NET | KXLog::PRIVATEBROADCAST);
        m_options.m_automatic_limit = 125;
        m_options.m_msgproc = &m_events;
        m_options.m_use_addrman_outgoing = true;
    }
    ~OutboundFixture() override
    {
        m_connman.reset();
        GetLogger().DisableCategoryFlags(KXLog::NET | KXLog::PRIVATEBROADCAST);
    }

    /** Builds the manager once the test has set its options and chain table. */
    RecordingConnman& Make()
    {
        // A manager made before has interrupted the shared flag on its way out.
        m_connman.reset();
        m_interrupt->Reset();
        m_addrman = std::make_unique<AddrMan>(m_netgroup, /*deterministic=*/true, /*check_ratio=*/0);
        m_connman = std::make_unique<RecordingConnman>(1, 2, *m_addrman, m_netgroup, *m_params, true, m_interrupt);
        m_connman->ApplyOptions(m_options);
        m_connman->m_clock = m_interrupt.get();
        m_connman->m_default_port = m_params->defaultPort;
        ConnmanSocketTestAccess::MakeSlots(*m_connman);
        return *m_connman;
    }

    /** A socketless node in the list, as an existing connection. */
    CNode* AddPeer(ConnectionType type, const CService& addr, uint64_t services = NODE_NETWORK | NODE_WITNESS,
                   const std::string& name = "")
    {
        auto* node{new CNode(m_connman->GetNewNodeId(), nullptr, CAddress{addr, services, 0}, 0, 0, CService{}, name, type, false, 0)};
        node->m_handshake_done = true;
        m_connman->AddNode(node);
        return node;
    }

    /** Destinations queued for an address fetch, and those already dialled as one. */
    std::vector<std::string> AddrFetchTargets() const
    {
        std::vector<std::string> targets;
        for (const DialRecord& dial : m_connman->Dials()) {
            if (dial.type == ConnectionType::ADDR_FETCH) targets.push_back(dial.dest);
        }
        for (const std::string& dest : ConnmanSocketTestAccess::AddrFetchQueue(*m_connman)) targets.push_back(dest);
        return targets;
    }

    /** For threads of the test's own: true once a line holding the text was logged (20 s at most). */
    bool WaitForLog(const std::string& text) const
    {
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{20}};
        while (m_log.Count(text) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        return true;
    }

    /** Stops the thread body at its n-th sleep (counting from 0). */
    void StopAtSleep(size_t n)
    {
        m_interrupt->m_hook = [n](size_t index, auto) { return index < n; };
    }

    SettingsScope m_settings;
    LogCapture m_log;
    NetGroupManager m_netgroup{{}, {}};
    std::unique_ptr<CChainParams> m_params;
    std::unique_ptr<AddrMan> m_addrman;
    ServiceRuleEvents m_events;
    CConnman::Options m_options;
    std::shared_ptr<SteppedInterrupt> m_interrupt{std::make_shared<SteppedInterrupt>(START)};
    std::unique_ptr<RecordingConnman> m_connman;
};

#endif // ZELTAR_TEST_UTIL_OUTBOUND_CONNMAN_H
