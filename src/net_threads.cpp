// The connection manager's start, message-handler thread, interrupt and stop sequence.
#include <net_node.h>

#include <addrdb.h>
#include <addrman.h>
#include <common/args.h>
#include <logging.h>
#include <netgroup.h>
#include <node/interface_ui.h>
#include <random.h>
#include <scheduler.h>
#include <util/check.h>
#include <util/thread.h>
#include <util/threadinterrupt.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <chrono>

// RunMessageHandler holds this for its whole life, so code that locks it elsewhere waits until
// that thread has ended.
std::mutex g_message_processing_mutex;

namespace {
constexpr size_t MAX_ANCHORS{2};
// 900,000 ms is 15 minutes.
constexpr std::chrono::milliseconds DUMP_PEERS_INTERVAL{900'000};
// 86,400,000 ms is 24 hours.
constexpr std::chrono::milliseconds ASMAP_HEALTH_CHECK_INTERVAL{86'400'000};
constexpr std::chrono::milliseconds MESSAGE_HANDLER_WAIT{100};

fs::path AnchorsPath() { return globalArgs.GetNetDataDir() / "anchors.dat"; }
} // namespace

// The order matters: threads must be told to stop before they are joined, and be gone before the
// nodes they use are deleted. It also works after an earlier stop, as finished threads are not
// joinable and StopNodes finds nothing left.
CConnman::~CConnman()
{
    InterruptThreads();
    JoinThreads();
    StopNodes();
}

// Sets up everything the threads read before starting the first of them: options, listening
// sockets, anchors, slots and the cleared stop flags. A failed bind returns before any thread
// exists.
bool CConnman::Start(CScheduler& scheduler, const Options& options)
{
    ApplyOptions(options);
    m_onion_binds = options.m_onion_binds;
    m_whitelist_forcerelay = options.m_whitelist_forcerelay;
    m_whitelist_relay = options.m_whitelist_relay;
    m_capture_enabled = options.m_capture_enabled;

    if (g_listen && !BindAll(options)) {
        if (m_ui) {
            m_ui->ThreadSafeMessageBox(
                util::TranslateLiteral(util::TranslatableLiteral{"Failed to listen on any port. Use -listen=0 if you want this.", &g_translation_hook}),
                CNodeUIInterface::STYLE_ERROR);
        }
        return false;
    }

    if (options.m_accept_i2p) {
        if (const std::optional<Proxy> i2p_proxy{GetProxy(NET_I2P)}) {
            m_i2p_listen_session = std::make_unique<i2p::sam::Session>(globalArgs.GetNetDataDir() / "i2p_private_key", *i2p_proxy,
                                                                       m_network_interrupt);
        }
    }

    std::vector<std::string> seed_nodes{options.m_seed_nodes};
    // Shuffled so that the configured order does not decide which seed is tried first.
    std::shuffle(seed_nodes.begin(), seed_nodes.end(), FastRandomContext{});

    if (m_use_addrman_outgoing) {
        m_anchor_addrs = ReadAnchors(AnchorsPath());
        if (m_anchor_addrs.size() > MAX_ANCHORS) m_anchor_addrs.resize(MAX_ANCHORS);
        LogInfo("%i block-relay-only anchors will be tried for connections.\n", m_anchor_addrs.size());
    }

    if (m_ui) m_ui->InitMessage(util::TranslatableLiteral{"Starting network threads…", &g_translation_hook}.Translate());

    // Lets StopNodes write the address and anchor files. If Start fails before this point, they
    // are left untouched.
    m_addresses_loaded = true;
    // The smaller limit wins: 10 automatic outbound and 8 automatic in total give 8 slots.
    // StopNodes destroys the semaphores, so a restart builds them from the current limits.
    if (!m_outbound_slots) m_outbound_slots = std::make_unique<CSemaphore>(std::min(m_automatic_outbound_limit, m_automatic_limit));
    if (!m_added_slots) m_added_slots = std::make_unique<CSemaphore>(m_max_added);

    AssertOrFail(m_msgproc != nullptr, std::source_location::current(), "m_msgproc");

    // An earlier stop leaves the interrupt and the stop flag set. Both are cleared before the
    // threads start, or their loops would end at once.
    m_network_interrupt->Reset();
    m_stop_message_handler = false;
    {
        const std::lock_guard lock{m_msgproc_mutex};
        m_wake_message_handler = false;
    }

    threadSocketHandler = std::thread{&util::TraceThread, "net", [this] { RunSocketHandler(); }};

    if (globalArgs.GetOptionBoolOr("-dnsseed", true)) {
        threadDNSAddressSeed = std::thread{&util::TraceThread, "dnsseed", [this] { ThreadDNSAddressSeed(); }};
    } else {
        LogInfo("DNS seeding disabled\n");
    }
    threadOpenAddedConnections = std::thread{&util::TraceThread, "addcon", [this] { RunAddedConnections(); }};

    if (m_use_addrman_outgoing && !options.m_connect_only.empty()) {
        if (m_ui) {
            m_ui->ThreadSafeMessageBox(
                util::TranslateLiteral(util::TranslatableLiteral{
                    "Cannot provide specific connections and have addrman find outgoing connections at the same time.",
                    &g_translation_hook}),
                CNodeUIInterface::STYLE_ERROR);
        }
        return false;
    }

    if (m_use_addrman_outgoing || !options.m_connect_only.empty()) {
        // The lists are captured by copy, since the thread may outlive the caller's options.
        threadOpenConnections = std::thread{&util::TraceThread, "opencon", [this, connect = options.m_connect_only, seed_nodes] {
                                                ThreadOpenConnections(connect, seed_nodes);
                                            }};
    }

    threadMessageHandler = std::thread{&util::TraceThread, "msghand", [this] { RunMessageHandler(); }};

    if (m_i2p_listen_session) threadI2PAcceptIncoming = std::thread{&util::TraceThread, "i2paccept", [this] { RunI2PAccept(); }};

    if (globalArgs.GetOptionBoolOr("-privatebroadcast", false)) {
        threadPrivateBroadcast = std::thread{&util::TraceThread, "privbcast", [this] { ThreadPrivateBroadcast(); }};
    }

    scheduler.scheduleEvery([this] { DumpAddresses(); }, DUMP_PEERS_INTERVAL);
    if (m_netgroupman.HasAsmap()) {
        // The scheduler runs a task first after a full interval, so the first check is made
        // directly.
        RunASMapHealthCheck();
        scheduler.scheduleEvery([this] { RunASMapHealthCheck(); }, ASMAP_HEALTH_CHECK_INTERVAL);
    }
    return true;
}

void CConnman::RunASMapHealthCheck()
{
    // An asmap covers IP addresses, so just the two IP networks are collected.
    std::vector<CNetAddr> addresses;
    for (const Network net : {NET_IPV4, NET_IPV6}) {
        for (const CAddress& addr : m_addrman.GetAddr(/*max_addresses=*/0, /*max_pct=*/0, net, /*filtered=*/false)) {
            addresses.push_back(addr);
        }
    }
    m_netgroupman.ASMapHealthCheck(addresses);
}

void CConnman::NudgeMessageHandler()
{
    {
        // The flag is set under the mutex so that a wake-up cannot fall between the handler's test
        // of it and its sleep. If the handler is busy, the flag stays set and its next wait
        // returns at once.
        const std::lock_guard lock{m_msgproc_mutex};
        m_wake_message_handler = true;
    }
    m_msgproc_cond.notify_one();
}

// Each round gives every node in a snapshot a turn to process input and then to send, and sleeps
// if no node has more to do. The stop flag is tested after each of the two calls, so shutdown need
// not wait for the rest of the round.
void CConnman::RunMessageHandler()
{
    const std::lock_guard processing{g_message_processing_mutex};
    FastRandomContext rng;
    while (!m_stop_message_handler) {
        std::vector<CNode*> snapshot;
        {
            const std::lock_guard lock{m_nodes_mutex};
            snapshot = m_nodes;
            for (CNode* pnode : snapshot) pnode->AddRef();
        }
        // A new order each round keeps any one peer from always being served first.
        std::shuffle(snapshot.begin(), snapshot.end(), rng);

        bool more_work{false};
        bool stopped{false};
        for (CNode* pnode : snapshot) {
            if (pnode->m_disconnect_requested) continue;
            const bool more{m_msgproc->ProcessMessages(pnode, m_stop_message_handler)};
            // A peer that cannot take our answers now has to wait for its send side anyway.
            more_work |= more && !pnode->m_pause_send;
            if (m_stop_message_handler) {
                stopped = true;
                break;
            }
            m_msgproc->SendMessages(pnode);
            if (m_stop_message_handler) {
                stopped = true;
                break;
            }
        }
        // Comes before the return, so a stop in mid-round still gives back the references.
        for (CNode* pnode : snapshot) pnode->Release();
        if (stopped) return;

        std::unique_lock lock{m_msgproc_mutex};
        if (!more_work) {
            // The time limit gives nodes a SendMessages turn about every 100 ms even without
            // input, and bounds how long a stop can go unnoticed in this wait.
            m_msgproc_cond.wait_until(lock, std::chrono::steady_clock::now() + MESSAGE_HANDLER_WAIT,
                                      [this] { return m_wake_message_handler; });
        }
        // Cleared under the mutex just before the next snapshot. A wake-up that comes after this
        // point is kept for the next wait.
        m_wake_message_handler = false;
    }
}

// Only asks the threads to stop; JoinThreads waits for them. The stop flag and the interrupt are
// set before the semaphores are posted, so a thread woken by a slot already sees them.
void CConnman::InterruptThreads()
{
    {
        const std::lock_guard lock{m_msgproc_mutex};
        m_stop_message_handler = true;
    }
    m_msgproc_cond.notify_all();

    (*m_network_interrupt)();

    if (m_outbound_slots) {
        // Threads blocked on a full semaphore cannot see the interrupt, so slots are posted to let
        // them through.
        for (int i{0}; i < m_automatic_outbound_limit; ++i) m_outbound_slots->post();
    }
    if (m_added_slots) {
        for (int i{0}; i < m_max_added; ++i) m_added_slots->post();
    }
    // Wakes "privbcast" from either of its waits.
    m_private_broadcast.m_open_slots.post();
    AddPendingBroadcastConnections(1);
}

// InterruptThreads must run first, or a join could block forever. Threads that were never started
// are not joinable and are skipped.
void CConnman::JoinThreads()
{
    for (std::thread* thread : {&threadPrivateBroadcast, &threadI2PAcceptIncoming, &threadMessageHandler, &threadOpenConnections,
                                &threadOpenAddedConnections, &threadDNSAddressSeed, &threadSocketHandler}) {
        if (thread->joinable()) thread->join();
    }
}

// Call only after JoinThreads: it deletes nodes without looking at reference counts and uses
// m_nodes_disconnected without a lock.
void CConnman::StopNodes()
{
    if (m_addresses_loaded) {
        DumpAddresses();
        // Cleared so that a second call, such as the destructor's, does not overwrite the saved
        // anchors with an empty list.
        m_addresses_loaded = false;
        if (m_use_addrman_outgoing) {
            // Read while the nodes are still in m_nodes, which is emptied below.
            std::vector<CAddress> anchors{ListBlockRelayOnlyPeers()};
            if (anchors.size() > MAX_ANCHORS) anchors.resize(MAX_ANCHORS);
            DumpAnchors(AnchorsPath(), anchors);
        }
    }

    std::vector<CNode*> nodes;
    {
        const std::lock_guard lock{m_nodes_mutex};
        // Swapping empties the shared list under the lock, so the nodes can be closed and deleted
        // without holding it.
        nodes.swap(m_nodes);
    }
    for (CNode* pnode : nodes) {
        LogDebug(KXLog::NET, "Stopping node, %s\n", pnode->DisconnectMsg());
        pnode->CloseSocketDisconnect();
        DeleteNode(pnode);
    }
    for (CNode* pnode : m_nodes_disconnected) DeleteNode(pnode);
    m_nodes_disconnected.clear();

    {
        const std::lock_guard lock{m_reconnect_mutex};
        // Queued retries may hold outbound grants, so they are dropped before the semaphore those
        // grants belong to is destroyed below.
        m_reconnect_queue.clear();
    }
    m_listen_sockets.clear();
    m_outbound_slots.reset();
    m_added_slots.reset();
}

// Called by the scheduler at intervals and once more from StopNodes, so a shutdown saves what was
// learned since the last periodic write.
void CConnman::DumpAddresses()
{
    const auto start{std::chrono::steady_clock::now()};
    DumpPeersFile(globalArgs, m_addrman);
    LogDebug(KXLog::NET, "Flushed %d addresses to peers.dat %dms\n", m_addrman.Count(),
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}
