// A node for the client model tests: its seven subscriptions keep their callbacks, in the order
// registered, until their handlers go, and the test fires them from a thread of its own; the
// state queries give answers the test sets. The poll reads record the calling thread's name.
// Fired and polled from several threads at once, so the shared parts are guarded or atomic.
#ifndef ZELTAR_QT_TEST_CLIENTFAKENODE_H
#define ZELTAR_QT_TEST_CLIENTFAKENODE_H

#include <qt/test/fakenode.h>

#include <interfaces/handler.h>
#include <util/threadnames.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Plays the node for a client model: the model's registrations go through subscribe() into one
// callback map per event kind, and the fire methods later call those callbacks on whatever thread
// the test picks. Destroying a returned handler takes its callback out again, so the node must
// outlive the handlers. The state queries answer from public members. m_sub_mutex guards the maps
// and the call records, and the atomics may change while the model polls. The plain members, such
// as tip_hash and the optionals, have no guard and must not be changed while another thread may
// read them.
class ClientFakeNode : public FakeNode
{
public:
    // Answers; set before the model asks.
    std::atomic<int> chain_tip_height{-1};
    // Height first, then block time. While it is empty, bestHeaderTip() returns false.
    std::optional<std::pair<int, int64_t>> best_header;
    uint256 tip_hash;
    /** Runs inside tipBlockHash, before it answers. */
    std::function<void()> on_tip_block_hash;
    std::atomic<size_t> peers_in{0};
    std::atomic<size_t> peers_out{0};
    std::atomic<bool> blocks_loading{false};
    std::optional<Proxy> proxy_ipv4;
    std::optional<Proxy> proxy_ipv6;
    std::atomic<size_t> mempool_count{0};
    std::atomic<size_t> mempool_usage{0};
    std::atomic<size_t> mempool_limit{0};
    std::atomic<int64_t> bytes_received{0};
    std::atomic<int64_t> bytes_sent{0};
    // Tests compare this count, and the one for chainTipHeight(), to tell an answer from the
    // model's cache from a fresh question to the node.
    std::atomic<int> tip_block_hash_calls{0};
    /** Ban-list reads, each with whether it ran on the test's (GUI) thread. */
    std::vector<bool> ban_reads_on_gui_thread() const
    {
        const std::lock_guard lock{m_sub_mutex};
        return m_ban_reads;
    }
    std::atomic<int> chain_tip_height_calls{0};
    std::string user_agent;

    /** The kinds subscribed, in order, including those gone since. */
    std::vector<std::string> subscriptionOrder() const
    {
        const std::lock_guard lock{m_sub_mutex};
        // The history only grows: subscribe() appends to it, and a handler that goes erases its
        // callback but not this entry.
        return m_order;
    }
    size_t liveSubscriptions() const
    {
        const std::lock_guard lock{m_sub_mutex};
        // Adds up one map per event kind. A new kind needs its map added here as well, or its
        // callbacks would go uncounted.
        return m_progress.size() + m_connections.size() + m_network.size() + m_alerts.size() + m_bans.size() + m_block_tips.size() + m_header_tips.size();
    }
    /** Internal names of the threads that polled the pool figures. */
    std::vector<std::string> pollThreadNames() const
    {
        const std::lock_guard lock{m_sub_mutex};
        return m_poll_threads;
    }
    size_t pollCount() const
    {
        const std::lock_guard lock{m_sub_mutex};
        return m_poll_threads.size();
    }

    // Raise an event on the calling thread, as the node's thread would.
    void fireProgress(const std::string& title, int progress, bool resume) { fire(m_progress, title, progress, resume); }
    void fireConnectionCount(int count) { fire(m_connections, count); }
    void fireNetworkActive(bool active) { fire(m_network, active); }
    void fireAlerts() { fire(m_alerts); }
    void fireBanList() { fire(m_bans); }
    void fireBlockTip(SynchronizationState state, interfaces::BlockTip tip, double progress) { fire(m_block_tips, state, tip, progress); }
    void fireHeaderTip(SynchronizationState state, interfaces::BlockTip tip, bool presync) { fire(m_header_tips, state, tip, presync); }

    /** Runs fn on a new thread and waits for it. */
    static void OnNodeThread(const std::function<void()>& fn)
    {
        // The join makes everything the callbacks did on the new thread visible to the caller.
        // Work they queued to the GUI thread still waits for the event loop.
        std::thread thread{fn};
        thread.join();
    }

    // With no header set, both output arguments are left as they were.
    bool bestHeaderTip(int& height, int64_t& block_time) override
    {
        if (!best_header) return false;
        height = best_header->first;
        block_time = best_header->second;
        return true;
    }
    int chainTipHeight() override
    {
        ++chain_tip_height_calls;
        return chain_tip_height;
    }
    uint256 tipBlockHash() override
    {
        ++tip_block_hash_calls;
        // The hook runs with no lock held, so it may fire events back into the model. It also runs
        // before tip_hash is read, so the answer given afterwards can be older than the tip the
        // hook announced.
        if (on_tip_block_hash) on_tip_block_hash();
        return tip_hash;
    }
    // The flags are a bit mask and each direction adds its own count: with 2 in and 3 out, both
    // bits give 5 and no bit gives 0.
    size_t peerCount(ConnectionDirection flags) override
    {
        size_t count{0};
        if ((static_cast<int>(flags) & static_cast<int>(ConnectionDirection::In)) != 0) count += peers_in;
        if ((static_cast<int>(flags) & static_cast<int>(ConnectionDirection::Out)) != 0) count += peers_out;
        return count;
    }
    bool blocksLoading() override { return blocks_loading; }
    std::string userAgent() override { return user_agent; }
    // Leaves the caller's map untouched and still reports success. Only the calling thread matters
    // here, and it is compared with the thread that built the node.
    bool bannedList(banmap_t&) override
    {
        const std::lock_guard lock{m_sub_mutex};
        m_ban_reads.push_back(std::this_thread::get_id() == m_gui_thread);
        return true;
    }
    // Networks other than IPv4 and IPv6 have no proxy here.
    std::optional<Proxy> readProxySettings(Network net) override
    {
        if (net == NET_IPV4) return proxy_ipv4;
        if (net == NET_IPV6) return proxy_ipv6;
        return std::nullopt;
    }
    // Only this read records the thread name. The other pool and byte reads do not, so a round of
    // reads is not counted several times over.
    size_t mempoolTxCount() override
    {
        const std::lock_guard lock{m_sub_mutex};
        m_poll_threads.push_back(util::GetInternalThreadName());
        return mempool_count;
    }
    size_t mempoolMemoryUsage() override { return mempool_usage; }
    size_t mempoolMemoryLimit() override { return mempool_limit; }
    int64_t bytesReceived() override { return bytes_received; }
    int64_t bytesSent() override { return bytes_sent; }

    std::unique_ptr<interfaces::Handler> onProgress(ShowProgressFn fn) override { return subscribe("onProgress", m_progress, std::move(fn)); }
    std::unique_ptr<interfaces::Handler> onConnectionCountChanged(NotifyConnectionCountChangedFn fn) override
    {
        return subscribe("onConnectionCountChanged", m_connections, std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> onNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) override
    {
        return subscribe("onNetworkActiveChanged", m_network, std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> onAlertsChanged(NotifyAlertsChangedFn fn) override { return subscribe("onAlertsChanged", m_alerts, std::move(fn)); }
    std::unique_ptr<interfaces::Handler> onBanListChanged(NotifyBanListChangedFn fn) override { return subscribe("onBanListChanged", m_bans, std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) override
    {
        return subscribe("handleNotifyBlockTip", m_block_tips, std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) override
    {
        return subscribe("handleNotifyHeaderTip", m_header_tips, std::move(fn));
    }

private:
    // The ids come from one counter shared by all kinds, so walking a map by id gives registration
    // order. The map is one of the node's members, which lets the cleanup below keep a reference
    // to it.
    template <typename Fn>
    std::unique_ptr<interfaces::Handler> subscribe(const std::string& kind, std::map<int, Fn>& slots, Fn fn)
    {
        const std::lock_guard lock{m_sub_mutex};
        const int id{m_next_id++};
        slots.emplace(id, std::move(fn));
        m_order.push_back(kind);
        // The cleanup takes m_sub_mutex, which is not recursive, so a handler must not be
        // destroyed by a thread that already holds it.
        return interfaces::MakeCleanupHandler([this, &slots, id] {
            const std::lock_guard unsubscribe_lock{m_sub_mutex};
            slots.erase(id);
        });
    }
    // Copies the callbacks under the lock and calls them after releasing it. A ban list event
    // shows why: the model may answer it by calling bannedList() at once, which locks the same
    // mutex and would deadlock. The price is that a callback removed after the copy can still run
    // once.
    template <typename Fn, typename... Args>
    void fire(std::map<int, Fn>& slots, const Args&... args)
    {
        std::vector<Fn> live;
        {
            const std::lock_guard lock{m_sub_mutex};
            for (const auto& [id, fn] : slots) live.push_back(fn);
        }
        // The arguments are passed on as const references, not moved, so each callback sees the
        // same values.
        for (const Fn& fn : live) fn(args...);
    }

    // Mutable so that the const getters can lock it too.
    mutable std::mutex m_sub_mutex;
    int m_next_id{0};
    std::vector<std::string> m_order;
    std::vector<std::string> m_poll_threads;
    std::vector<bool> m_ban_reads;
    // Taken when the node is built, so a test must build its node on the GUI thread for the ban
    // read records to mean anything.
    const std::thread::id m_gui_thread{std::this_thread::get_id()};
    std::map<int, ShowProgressFn> m_progress;
    std::map<int, NotifyConnectionCountChangedFn> m_connections;
    std::map<int, NotifyNetworkActiveChangedFn> m_network;
    std::map<int, NotifyAlertsChangedFn> m_alerts;
    std::map<int, NotifyBanListChangedFn> m_bans;
    std::map<int, NotifyBlockTipFn> m_block_tips;
    std::map<int, NotifyHeaderTipFn> m_header_tips;
};

#endif // ZELTAR_QT_TEST_CLIENTFAKENODE_H
