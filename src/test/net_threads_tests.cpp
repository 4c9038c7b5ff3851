/*
 * Starts and stops the connection manager's real threads and checks start-up, the message
 * handler's passes, interruption, the files written at the stop and node clean-up. A scripted
 * event object stands in for message processing and records the calls made from the handler thread
 * under a mutex, so tests wait for a number of calls and then study the order. Threads are
 * interrupted and then joined before tests read reference counts. Nodes in a test share one
 * socket, whose other end the fixture holds open.
 */
#include <net_node.h>

#include <addrdb.h>
#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/interface_ui.h>
#include <scheduler.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/tcp_pair.h>
#include <test/util/wait_for.h>
#include <util/asmap.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Opens private members of the manager to the tests. The slots, the flag and the thread are handed
// out as they are and stay owned by the manager, while the added nodes are copied under their
// mutex.
struct ConnmanTestAccess {
    static CSemaphore* OutboundSlots(CConnman& connman) { return connman.m_outbound_slots.get(); }
    static std::atomic<bool>& StopFlag(CConnman& connman) { return connman.m_stop_message_handler; }
    static std::thread& MessageHandlerThread(CConnman& connman) { return connman.threadMessageHandler; }
    static std::vector<AddedNodeEntry> AddedNodes(CConnman& connman)
    {
        const std::lock_guard lock{connman.m_added_nodes_mutex};
        return connman.m_added_nodes;
    }
};

namespace {

using namespace std::chrono_literals;

/** Records every call in order; can ask for more work or raise the stop flag after some calls. */
class ScriptedEvents final : public NetEventsInterface
{
public:
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode& node) override
    {
        const std::lock_guard lock{m_mutex};
        // Counted and not just noted, so that a node finalized twice shows up as 2.
        ++m_finalized[node.GetId()];
    }
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode* pnode, std::atomic<bool>& interrupt) override
    {
        Record(pnode, 'P', interrupt);
        // True makes the handler start its next pass without the idle wait.
        return m_more_work;
    }
    bool SendMessages(CNode* pnode) override
    {
        // SendMessages gets no stop flag from the handler, so the object's own one is passed on.
        // To stop the handler, m_stop_at must therefore fall on a processing call.
        Record(pnode, 'S', m_stop_target);
        return true;
    }

    /** Waits until at least n calls were recorded. */
    bool WaitForCalls(size_t n)
    {
        std::unique_lock lock{m_mutex};
        // The limit of 60 seconds turns a handler that never calls into a false result instead of
        // a hanging test.
        return m_cv.wait_for(lock, 60s, [&] { return m_calls.size() >= n; });
    }
    std::vector<std::pair<NodeId, char>> Calls() const
    {
        // Returns a copy, since the handler thread may append while the caller reads.
        const std::lock_guard lock{m_mutex};
        return m_calls;
    }
    std::map<NodeId, int> Finalized() const
    {
        const std::lock_guard lock{m_mutex};
        return m_finalized;
    }

    std::atomic<bool> m_more_work{true};
    /** Raise the stop flag inside this call (1-based), or never at 0. */
    std::atomic<size_t> m_stop_at{0};
    std::atomic<bool> m_stop_target{false};

private:
    void Record(CNode* pnode, char op, std::atomic<bool>& interrupt)
    {
        {
            // The lock ends with this inner scope, so a woken waiter does not find the mutex still
            // held by the notifying thread.
            const std::lock_guard lock{m_mutex};
            m_calls.emplace_back(pnode->GetId(), op);
            // The count includes the call just added, so a value of 3 raises the flag inside the
            // third call and no other.
            if (m_stop_at != 0 && m_calls.size() == m_stop_at) interrupt = true;
        }
        m_cv.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<NodeId, char>> m_calls;
    std::map<NodeId, int> m_finalized;
};

// Prepares a data directory, an address manager and options for one test. The managers are local
// to the tests and so are destroyed before the members they point to.
class ConnmanThreadsTest : public ::testing::Test
{
protected:
    ConnmanThreadsTest()
    {
        SelectChainParams(ChainType::REGTEST);
        // Forced values: the suite may run in one process, where options register only once.
        globalArgs.ForceSetOption("-datadir", fs::PathToUtf8String(m_dir.path()));
        globalArgs.ForceSetOption("-dnsseed", "0");
        // Paths worked out before the new -datadir would otherwise still be used, so this has to
        // come before GetNetDataDir.
        globalArgs.ForgetCachedPaths();
        fs::create_directories(globalArgs.GetNetDataDir());
        m_addrman = std::make_unique<AddrMan>(m_netgroup, true, 0);
        auto [ours, theirs]{LoopbackTcpPair()};
        m_sock = std::move(ours);
        m_peer = std::move(theirs);
        m_options.m_automatic_limit = 125;
        m_options.m_msgproc = &m_events;
        m_options.m_ui = &m_ui;
    }

    std::unique_ptr<CConnman> MakeConnman(const NetGroupManager& netgroup)
    {
        // Each manager gets its own interrupt, so stopping one in a test does not stop the next.
        return std::make_unique<CConnman>(1, 2, *m_addrman, netgroup, GetChainParams(), true, std::make_shared<CThreadInterrupt>());
    }

    /** held: the test keeps a second reference, as another thread's snapshot would. */
    CNode* Add(CConnman& connman, ConnectionType type, const std::string& ip, bool marked = false, bool held = false)
    {
        auto* node{new CNode(connman.GetNewNodeId(), m_sock, CAddress{LookupNumeric(ip, 8333), NODE_NETWORK, 0}, 0, 0,
                             CService{}, "", type, false, 0)};
        // All fields are set before AddNode, because running threads can see the node as soon as
        // it is listed.
        node->m_handshake_done = true;
        node->m_disconnect_requested = marked;
        // The reference that the node list holds. Without it the count would fall below zero when
        // the node is taken off.
        node->AddRef();
        if (held) node->AddRef();
        connman.AddNode(node);
        return node;
    }

    TempDir m_dir;
    NetGroupManager m_netgroup{{}, {}};
    std::unique_ptr<AddrMan> m_addrman;
    ScriptedEvents m_events;
    CNodeUIInterface m_ui;
    CScheduler m_scheduler;
    CConnman::Options m_options;
    std::shared_ptr<Sock> m_sock;
    std::unique_ptr<Sock> m_peer;
};

// Duplicates are kept and order is preserved; neither a second text nor a second call replaces
// what is already there.
TEST_F(ConnmanThreadsTest, AddedNodeTextsAreAppendedAsGivenWithTheV2Choice)
{
    const std::unique_ptr<CConnman> connman{MakeConnman(m_netgroup)};
    m_options.m_added_node_texts = {"127.0.0.1:18444", "peer.example", "127.0.0.1:18444"};
    connman->ApplyOptions(m_options);
    EXPECT_EQ(ConnmanTestAccess::AddedNodes(*connman),
              (std::vector<AddedNodeEntry>{{"127.0.0.1:18444", false}, {"peer.example", false}, {"127.0.0.1:18444", false}}));

    // Entries already present stay; new ones take the v2 choice of the services applied with them.
    m_options.m_local_services = ServiceFlags(NODE_NETWORK | NODE_P2P_V2);
    m_options.m_added_node_texts = {"[::1]:18444"};
    connman->ApplyOptions(m_options);
    const std::vector<AddedNodeEntry> entries{ConnmanTestAccess::AddedNodes(*connman)};
    ASSERT_EQ(entries.size(), 4U);
    // The earlier entries keep the choice they were added with, although the services now include
    // v2.
    EXPECT_FALSE(entries[0].m_use_v2);
    EXPECT_EQ(entries[3], (AddedNodeEntry{"[::1]:18444", true}));
}

TEST_F(ConnmanThreadsTest, StartTextsAnchorsAndScheduledDump)
{
    const CAddress a{LookupNumeric("10.0.0.1", 1), NODE_NETWORK, 0};
    const CAddress b{LookupNumeric("10.0.0.2", 2), NODE_NETWORK, 0};
    const CAddress c{LookupNumeric("10.0.0.3", 3), NODE_NETWORK, 0};
    // Three anchors are saved while the log line below speaks of two, so the third one is left
    // out.
    DumpAnchors(globalArgs.GetNetDataDir() / "anchors.dat", {a, b, c});

    std::vector<std::string> init_messages;
    // The connection is declared after the vector its callback fills, so it is cut before the
    // vector goes.
    const kyxsignals::scoped_connection conn{m_ui.ConnectInitMessage([&](const std::string& m) { init_messages.push_back(m); })};
    LogCapture capture;
    auto connman{MakeConnman(m_netgroup)};
    ASSERT_TRUE(connman->Start(m_scheduler, m_options));
    EXPECT_EQ(capture.Count("2 block-relay-only anchors will be tried for connections."), 1u);
    EXPECT_EQ(capture.Count("DNS seeding disabled"), 1u);
    EXPECT_EQ(init_messages, (std::vector<std::string>{"Starting network threads\u2026"}));
    // The ellipsis is one character but three bytes in UTF-8, which confirms that the message is
    // stored in that encoding.
    EXPECT_EQ(std::string{"Starting network threads\u2026"}.size(), std::string{"Starting network threads"}.size() + 3);

    std::chrono::steady_clock::time_point first, last;
    // No thread serves the scheduler here, so the task stays in the queue and can be counted.
    EXPECT_EQ(m_scheduler.GetQueueInfo(first, last), 1u);
    const auto until{first - std::chrono::steady_clock::now()};
    // The dump is due 900 seconds after the start. Ten seconds are allowed for the time that has
    // passed since.
    EXPECT_GT(until, 890s);
    EXPECT_LE(until, 900s);
}

TEST_F(ConnmanThreadsTest, AsmapHealthCheckRunsAtOnceAndDaily)
{
    std::vector<std::byte> loaded{DecodeAsmap(fs::path{ZELTAR_TEST_DATA_DIR} / "asmap_test.map")};
    // The view is taken before the vector is moved. It stays valid because a move hands over the
    // same heap buffer.
    const std::span<const std::byte> view{loaded};
    const NetGroupManager asmap{view, std::move(loaded)};
    LogCapture capture;
    auto connman{MakeConnman(asmap)};
    ASSERT_TRUE(connman->Start(m_scheduler, m_options));
    std::chrono::steady_clock::time_point first, last;
    // One entry is the address dump and the other the repeated health check.
    EXPECT_EQ(m_scheduler.GetQueueInfo(first, last), 2u);
    // A day has 86,400 seconds, so the later task lies a whole day ahead, with 400 seconds of
    // slack.
    EXPECT_GT(last - std::chrono::steady_clock::now(), 86'000s);
    EXPECT_GE(capture.Count("ASMap Health Check"), 1u);
}

TEST_F(ConnmanThreadsTest, StartRefusals)
{
    std::vector<std::pair<std::string, unsigned int>> boxes;
    const kyxsignals::scoped_connection conn{m_ui.ConnectThreadSafeMessageBox([&](const bilingual_str& m, unsigned int style) {
        boxes.emplace_back(m.original, style);
        return false;
    })};
    // Automatic outgoing connections are still on in the options, and the two choices exclude each
    // other.
    m_options.m_connect_only = {"10.0.0.1"};
    auto connman{MakeConnman(m_netgroup)};
    EXPECT_FALSE(connman->Start(m_scheduler, m_options));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, "Cannot provide specific connections and have addrman find outgoing connections at the same time.");
    EXPECT_EQ(boxes[0].second, CNodeUIInterface::STYLE_ERROR);

    // Default options carry no event object, and Start refuses to go on without one.
    CConnman::Options no_events;
    auto bare{MakeConnman(m_netgroup)};
    EXPECT_DEATH(bare->Start(m_scheduler, no_events), "m_msgproc");
}

TEST_F(ConnmanThreadsTest, HandlerVisitsUnmarkedNodesInShuffledOrder)
{
    auto connman{MakeConnman(m_netgroup)};
    std::vector<CNode*> nodes;
    for (int i{0}; i < 3; ++i) nodes.push_back(Add(*connman, ConnectionType::INBOUND, "10.0.0." + std::to_string(i + 1)));
    // Would get id 3. The maps compared below name ids 0 to 2 only, so a single call for this node
    // fails the test.
    Add(*connman, ConnectionType::INBOUND, "10.0.0.9", /*marked=*/true);
    constexpr size_t PASSES{60};
    ASSERT_TRUE(connman->Start(m_scheduler, m_options));
    // Three nodes with two calls each make 6 calls a pass, so 60 passes need 360.
    ASSERT_TRUE(m_events.WaitForCalls(PASSES * 6));
    connman->InterruptThreads();
    connman->JoinThreads();

    const auto calls{m_events.Calls()};
    std::set<NodeId> first_seen;
    for (size_t pass{0}; pass < PASSES; ++pass) {
        std::map<NodeId, std::string> ops;
        for (size_t i{0}; i < 6; ++i) {
            const auto& [id, op]{calls[pass * 6 + i]};
            // Letters are appended in call order, so "PS" shows both that each call came once and
            // which came first.
            ops[id] += op;
            // Each node is processed and then sent to before the next one.
            if (i % 2 == 1) {
                EXPECT_EQ(calls[pass * 6 + i - 1].first, id);
            }
        }
        EXPECT_EQ(ops, (std::map<NodeId, std::string>{{0, "PS"}, {1, "PS"}, {2, "PS"}})) << "pass " << pass;
        first_seen.insert(calls[pass * 6].first);
    }
    // A given node is never first in 60 fair shuffles with a chance of (2/3)^60, below one in ten
    // billion, so the check does not fail by luck.
    EXPECT_EQ(first_seen.size(), 3u);
    // References that the passes took must all have been returned, which leaves the one of the
    // list.
    for (CNode* node : nodes) EXPECT_EQ(node->GetRefCount(), 1);
}

// The flag is raised from inside a processing call, and the handler has to notice it before it
// goes on to the send.
TEST_F(ConnmanThreadsTest, StopFlagInsideACallEndsPassAndThread)
{
    auto connman{MakeConnman(m_netgroup)};
    std::vector<CNode*> nodes;
    for (int i{0}; i < 3; ++i) nodes.push_back(Add(*connman, ConnectionType::INBOUND, "10.0.0." + std::to_string(i + 1)));
    m_events.m_more_work = false;
    // The third call is the second node's ProcessMessages: its SendMessages never runs.
    m_events.m_stop_at = 3;
    ASSERT_TRUE(connman->Start(m_scheduler, m_options));
    ASSERT_TRUE(m_events.WaitForCalls(3));
    // The thread ends by itself; joining it needs no interrupt.
    ConnmanTestAccess::MessageHandlerThread(*connman).join();
    const auto calls{m_events.Calls()};
    // Exactly three calls: P and S for the first node and P for the second. The third node is not
    // visited.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].second, 'P');
    EXPECT_TRUE(ConnmanTestAccess::StopFlag(*connman));
    connman->InterruptThreads();
    // The handler thread was joined above already, so this must cope with a thread that is no
    // longer joinable.
    connman->JoinThreads();
    // Leaving a pass halfway must still release the nodes that were not reached.
    for (CNode* node : nodes) EXPECT_EQ(node->GetRefCount(), 1);
    // The handler's mutex is free again once the thread is gone.
    EXPECT_TRUE(g_message_processing_mutex.try_lock());
    // A successful try_lock leaves the mutex held by this thread, so it has to be freed for later
    // tests.
    g_message_processing_mutex.unlock();
}

TEST_F(ConnmanThreadsTest, NudgeWakesAnIdleHandler)
{
    auto connman{MakeConnman(m_netgroup)};
    Add(*connman, ConnectionType::INBOUND, "10.0.0.1");
    m_events.m_more_work = false;
    ASSERT_TRUE(connman->Start(m_scheduler, m_options));
    // Idle passes come every 100 ms; each nudge brings one more at least.
    for (size_t n{2}; n <= 20; n += 2) {
        connman->NudgeMessageHandler();
        ASSERT_TRUE(m_events.WaitForCalls(n));
    }
    connman->InterruptThreads();
    connman->JoinThreads();
}

TEST_F(ConnmanThreadsTest, InterruptIsIdempotentAndWakesSlotWaiters)
{
    auto early{MakeConnman(m_netgroup)};
    // Both calls and the join must also work on a manager that was never started and has no
    // threads.
    early->InterruptThreads();
    early->InterruptThreads();
    early->JoinThreads();

    // With no automatic connections there are no slots, so a thread that asks for one blocks until
    // the interrupt.
    m_options.m_automatic_limit = 0;
    auto connman{MakeConnman(m_netgroup)};
    ASSERT_TRUE(connman->Start(m_scheduler, m_options));
    CSemaphore* slots{ConnmanTestAccess::OutboundSlots(*connman)};
    ASSERT_NE(slots, nullptr);
    // Shows that no slot is free before the interrupt, so the thread below can get one only
    // through it.
    EXPECT_FALSE(SemaphoreGrant(*slots, /*try_acquire=*/true));
    std::atomic<bool> woke{false};
    std::thread opener{[&] {
        SemaphoreGrant grant{*slots};
        woke = true;
    }};
    connman->InterruptThreads();
    // Returns only if the interrupt posted to the semaphore; otherwise the thread would wait for
    // ever.
    opener.join();
    EXPECT_TRUE(woke);
    connman->InterruptThreads();
    connman->JoinThreads();
}

TEST_F(ConnmanThreadsTest, StopNodesWritesFilesAndFinalizesEveryNodeOnce)
{
    const fs::path peers{globalArgs.GetNetDataDir() / "peers.dat"};
    const fs::path anchors{globalArgs.GetNetDataDir() / "anchors.dat"};
    {
        auto unstarted{MakeConnman(m_netgroup)};
        // Gives the manager the event object without starting it, so its node can still be
        // finalized.
        unstarted->ApplyOptions(m_options);
        Add(*unstarted, ConnectionType::BLOCK_RELAY, "10.0.0.1");
        unstarted->StopNodes();
        // A manager that was never started leaves both files alone, so it cannot overwrite earlier
        // ones with empty data.
        EXPECT_FALSE(fs::exists(peers));
        EXPECT_FALSE(fs::exists(anchors));
        EXPECT_EQ(m_events.Finalized(), (std::map<NodeId, int>{{0, 1}}));
    }

    LogCapture capture;
    LogCategoryOn net{KXLog::NET};
    auto connman{MakeConnman(m_netgroup)};
    ASSERT_TRUE(connman->Start(m_scheduler, m_options));
    for (int i{0}; i < 3; ++i) Add(*connman, ConnectionType::BLOCK_RELAY, "10.0.1." + std::to_string(i + 1));
    // The running socket thread takes a marked node off the list, but cannot delete it while it is held.
    CNode* held{Add(*connman, ConnectionType::INBOUND, "10.0.2.1", /*marked=*/true, /*held=*/true)};
    // The fourth node is marked, so a count of 3 means that the socket thread has moved it off the
    // list.
    ASSERT_TRUE(WaitFor([&] { return connman->GetNodeCount(ConnectionDirection::Both) == 3; }));
    connman->InterruptThreads();
    connman->JoinThreads();
    held->Release();
    // Its last extra reference is gone, but the threads have ended, so the deletion is left to
    // StopNodes.
    EXPECT_FALSE(m_events.Finalized().contains(3));
    // A marked node still listed when the stop comes.
    Add(*connman, ConnectionType::INBOUND, "10.0.2.2", /*marked=*/true);
    connman->StopNodes();
    EXPECT_TRUE(fs::exists(peers));
    const std::vector<CAddress> written{ReadAnchors(anchors)};
    // Three block-relay nodes were connected, but only the first two are saved.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].ToStringAddrPort(), "10.0.1.1:8333");
    EXPECT_EQ(written[1].ToStringAddrPort(), "10.0.1.2:8333");
    for (int id{0}; id < 5; ++id) {
        // Id 3 had left the list before the stop, so it gets no line, though it is finalized all
        // the same. The marked id 4 was still listed and does get one.
        EXPECT_EQ(capture.Count("Stopping node, disconnecting peer=" + std::to_string(id)), id == 3 ? 0u : 1u) << id;
    }
    EXPECT_EQ(capture.Count("Flushed 0 addresses to peers.dat"), 1u);
    EXPECT_EQ(connman->GetNodeCount(ConnectionDirection::Both), 0u);
    // The destructor's own stop finds nothing left to finalize.
    connman.reset();
    // Both managers number their nodes from 0 and report to the same event object, so the 2 for id
    // 0 is one call from each.
    EXPECT_EQ(m_events.Finalized(), (std::map<NodeId, int>{{0, 2}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}));
}

TEST_F(ConnmanThreadsTest, NoAnchorsWithoutAutomaticOutbound)
{
    const fs::path anchors{globalArgs.GetNetDataDir() / "anchors.dat"};
    m_options.m_use_addrman_outgoing = false;
    auto connman{MakeConnman(m_netgroup)};
    ASSERT_TRUE(connman->Start(m_scheduler, m_options));
    Add(*connman, ConnectionType::BLOCK_RELAY, "10.0.1.1");
    // Destroying the manager must interrupt, join and stop by itself, and write the addresses on
    // the way.
    connman.reset();
    EXPECT_TRUE(fs::exists(globalArgs.GetNetDataDir() / "peers.dat"));
    EXPECT_FALSE(fs::exists(anchors));
    EXPECT_EQ(m_events.Finalized().size(), 1u);
}

// Eight readers and the running handler while the test adds and deletes nodes; for the thread sanitizer.
TEST_F(ConnmanThreadsTest, ReadersAndHandlerWhileNodesComeAndGo)
{
    auto connman{MakeConnman(m_netgroup)};
    ASSERT_TRUE(connman->Start(m_scheduler, m_options));
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t{0}; t < 8; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run.
        readers.emplace_back([&, t] {
            std::vector<CNodeStats> stats;
            while (!stop) {
                connman->ForNode(t, [](CNode* pnode) { return pnode->m_version.load() == 0; });
                connman->GetNodeStats(stats);
                // Only kept (even) nodes are marked: the socket thread finalises them meanwhile.
                connman->DisconnectNode(NodeId{t * 14});
            }
        });
    }
    std::vector<CNode*> removed;
    for (int round{0}; round < 200; ++round) {
        CNode* node{Add(*connman, ConnectionType::INBOUND, "10.0.0." + std::to_string(round % 250 + 1))};
        // This loop alone adds nodes, so the id equals the round: odd ids are removed by the test,
        // even ones stay listed.
        if (round % 2 == 1) {
            // A true result means that the test took the node off and is now the one who must
            // delete it.
            ASSERT_TRUE(connman->RemoveNode(node));
            node->CloseSocketDisconnect();
            node->Release();
            removed.push_back(node);
        }
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    connman->InterruptThreads();
    connman->JoinThreads();
    // Deleted only after all threads are joined, since a reader or the handler may still have held
    // a reference when the node left the list.
    for (CNode* node : removed) {
        EXPECT_EQ(node->GetRefCount(), 0);
        connman->DeleteNode(node);
    }
    // Copied while the manager still exists, because its destructor finalizes the kept nodes as
    // well.
    const std::map<NodeId, int> finalized{m_events.Finalized()};
    EXPECT_GE(finalized.size(), 100u);
    // The 100 odd ids are certain. The readers may mark 0, 14, 28 and so on up to 98, which adds
    // at most 8.
    EXPECT_LE(finalized.size(), 108u);
    for (const auto& [id, count] : finalized) {
        EXPECT_EQ(count, 1) << id;
        EXPECT_TRUE(id % 2 == 1 || id % 14 == 0) << id;
    }
}

} // namespace
