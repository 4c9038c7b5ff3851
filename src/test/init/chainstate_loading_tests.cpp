// Start-up's chain-state loading over a temporary data directory: each status with its text, a
// second call replacing what the first built, the load options taken from the command line, and
// the retry path letting events of the first attempt finish before the old objects go.
#include <init/chainstate_loading.h>

#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <dbwrapper.h>
#include <index/base.h>
#include <kernel/caches.h>
#include <logging.h>
#include <net_node.h>
#include <netgroup.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <scheduler.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/node_args.h>
#include <txmempool.h>
#include <util/signalinterrupt.h>
#include <util/threadinterrupt.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using node::ChainstateLoadStatus;

// One MiB for each cache; coins_bytes is the 1.0 MiB that the load reports for the in-memory
// coins.
constexpr kernel::CacheSizes SMALL_CACHES{.block_tree_db_bytes = 1 << 20, .coins_db_bytes = 1 << 20, .coins_bytes = 1 << 20};

/** A node context with what the loading needs, over the process-wide options of a temporary regtest directory. */
class ChainstateLoading : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_node.args = &globalArgs;
        m_node.shutdown_signal = &m_interrupt;
        m_node.shutdown_request = [this] { return m_interrupt.Trigger(); };
        m_node.scheduler = std::make_unique<CScheduler>();
        // The thread holds a plain pointer to the scheduler, which therefore has to stay in place
        // until stopAndJoin in TearDown.
        m_node.scheduler->serviceThread = std::thread{[scheduler = m_node.scheduler.get()] { scheduler->runTasks(); }};
        // The signals run their callbacks on the scheduler through a reference, so they are made
        // after it and dropped before it is destroyed.
        m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*m_node.scheduler));
        m_node.warnings = std::make_unique<node::Warnings>();
        // Comes after the shutdown hook and the warnings, both of which it takes.
        m_node.notifications = std::make_unique<node::KernelNotifications>(m_node.shutdown_request, m_node.exit_code, *m_node.warnings);
        UseOptions({});
    }

    void TearDown() override
    {
        // The order of these steps matters. Queued events may still use the manager and the pool,
        // so they are waited for while both exist and the scheduler thread still runs; without
        // that thread the wait would not end. The manager goes before the pool that its chainstate
        // points to, and the signals go once the thread has stopped.
        m_node.validation_signals->SyncWithValidationInterfaceQueue();
        m_node.chainman.reset();
        m_node.mempool.reset();
        m_node.scheduler->stopAndJoin();
        m_node.validation_signals.reset();
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }

    void UseOptions(std::vector<std::string> extra)
    {
        // May run again within a test: the old options and the paths derived from them are
        // dropped, while the directory and what earlier loads wrote there stay.
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        extra.insert(extra.begin(), {"-regtest", "-datadir=" + fs::PathToUtf8String(m_dir.path())});
        FillNodeArgs(globalArgs, extra);
        SelectChainParams(ChainType::REGTEST);
        // Start-up's directory checks made it before the loading runs.
        fs::create_directories(NetDir() / "blocks");
    }

    node::ChainstateLoadResult Load(bool do_reindex = false)
    {
        return InitAndLoadChainstate(m_node, do_reindex, /*do_reindex_chainstate=*/false, SMALL_CACHES, globalArgs);
    }

    fs::path NetDir() const { return m_dir.path() / "regtest"; }

    bool ChainstateReady()
    {
        std::lock_guard lock{m_node.notifications->m_tip_mutex};
        return m_node.notifications->m_chainstate_ready;
    }

    // Declared first and so destroyed last, after the node context whose databases lie inside it.
    // m_interrupt likewise outlives m_node, which points to it.
    TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    node::NodeContext m_node;
};

TEST_F(ChainstateLoading, EmptyDirectoryLoadsAndMarksTheChainstateReady)
{
    const LogCapture log;
    const auto [status, error]{Load()};
    EXPECT_EQ(status, ChainstateLoadStatus::SUCCESS);
    EXPECT_TRUE(error.original.empty());
    EXPECT_TRUE(ChainstateReady());
    EXPECT_EQ(log.Count("* Using 1.0 MiB for in-memory UTXO set (plus up to 286.1 MiB of unused mempool space)"), 1U);
    EXPECT_EQ(log.Count("Block index and chainstate loaded"), 1U);
    ASSERT_TRUE(m_node.chainman && m_node.mempool);
    // The chainstate has to use the very pool that the node context holds, not another one.
    EXPECT_EQ(m_node.chainman->ActiveChainstate().GetMempool(), m_node.mempool.get());
}

// A pool that cannot be built ends the load before a chain-state manager exists, which the null
// chainman shows.
TEST_F(ChainstateLoading, UnusablePoolOptionIsFatalWithThePoolsText)
{
    UseOptions({"-maxmempool=1"});
    const auto [status, error]{Load()};
    EXPECT_EQ(status, ChainstateLoadStatus::FATAL);
    EXPECT_NE(error.original.find("-maxmempool must be at least"), std::string::npos) << error.original;
    EXPECT_FALSE(m_node.chainman);
    EXPECT_FALSE(ChainstateReady());
}

TEST_F(ChainstateLoading, BlockTreeDatabaseHeldElsewhereIsACurableFailure)
{
    // LevelDB lets one holder open a database, so this one makes the load's own open fail. The
    // answer is FAILURE and not FATAL, since a later attempt may succeed once the holder is gone.
    const CDBWrapper holder{DBParams{.path = NetDir() / "blocks" / "index", .cache_size = 1 << 20}};
    const LogCapture log;
    const auto [status, error]{Load()};
    EXPECT_EQ(status, ChainstateLoadStatus::FAILURE);
    EXPECT_EQ(error.original, "Error opening block database");
    // LevelDB names its lock file in the refusal; that text reaches the log.
    EXPECT_GE(log.Count("LOCK"), 1U);
}

TEST_F(ChainstateLoading, FileWhereTheBlockIndexGoesIsFatal)
{
    ASSERT_TRUE(WriteRaw(NetDir() / "blocks" / "index", "not a directory"));
    const auto [status, error]{Load()};
    EXPECT_EQ(status, ChainstateLoadStatus::FATAL);
    // rfind with position 0 tests for a prefix; the size check after it asks for a reason behind
    // that prefix.
    EXPECT_EQ(error.original.rfind("Failed to initialize ChainstateManager: ", 0), 0U) << error.original;
    EXPECT_GT(error.original.size(), std::string{"Failed to initialize ChainstateManager: "}.size());
}

TEST_F(ChainstateLoading, InterruptBeforeLoadingLoadsNothing)
{
    m_interrupt.Trigger();
    const auto [status, error]{Load()};
    EXPECT_EQ(status, ChainstateLoadStatus::INTERRUPTED);
    EXPECT_TRUE(error.original.empty());
    // The manager is created before the interrupt takes effect, so it exists but has neither
    // chainstates nor block index entries.
    ASSERT_TRUE(m_node.chainman);
    std::lock_guard lock{cs_main};
    EXPECT_TRUE(m_node.chainman->m_chainstates.empty());
    EXPECT_TRUE(m_node.chainman->m_blockman.m_block_index.empty());
}

TEST_F(ChainstateLoading, ExceptionWhileLoadingIsACurableFailureWithItsTextLogged)
{
    // The coins database cannot make its directory where a file stands: a file-system exception.
    ASSERT_TRUE(WriteRaw(NetDir() / "chainstate", "not a directory"));
    const LogCapture log;
    const auto [status, error]{Load()};
    EXPECT_EQ(status, ChainstateLoadStatus::FAILURE);
    EXPECT_EQ(error.original, "Error loading databases");
    // The returned error is general, so the failing path has to be found in the log.
    EXPECT_GE(log.Count("chainstate"), 1U);
    EXPECT_FALSE(ChainstateReady());
}

TEST_F(ChainstateLoading, SecondCallReplacesPoolAndManager)
{
    ASSERT_EQ(std::get<0>(Load()), ChainstateLoadStatus::SUCCESS);
    // Marks that only the first call's objects carry.
    m_node.mempool->AddTransactionsUpdated(7);
    m_node.chainman->num_blocks_total = 99;
    {
        std::lock_guard lock{m_node.notifications->m_tip_mutex};
        // A stored zero hash still counts as a value, so the second load can be seen to clear the
        // optional.
        m_node.notifications->m_last_tip = uint256{};
    }

    ASSERT_EQ(std::get<0>(Load()), ChainstateLoadStatus::SUCCESS);
    EXPECT_EQ(m_node.mempool->TransactionsUpdatedCount(), 0U);
    EXPECT_EQ(m_node.chainman->num_blocks_total, 0);
    EXPECT_EQ(m_node.chainman->ActiveChainstate().GetMempool(), m_node.mempool.get());
    std::lock_guard lock{m_node.notifications->m_tip_mutex};
    EXPECT_FALSE(m_node.notifications->m_last_tip.has_value());
}

TEST_F(ChainstateLoading, RetryLetsEventsOfTheFirstAttemptFinishFirst)
{
    ASSERT_EQ(std::get<0>(Load()), ChainstateLoadStatus::SUCCESS);
    // Kept for comparing addresses, not for access: once the retry has run, the first objects are
    // gone.
    const ChainstateManager* const first_chainman{m_node.chainman.get()};
    const CTxMemPool* const first_pool{m_node.mempool.get()};
    // Written on the scheduler thread and read on this one, hence atomic. The event refers to
    // these locals, which works because the second Load waits for it before returning.
    std::atomic<bool> saw_first_objects{false};
    std::atomic<bool> ran{false};
    m_node.validation_signals->CallFunctionInValidationInterfaceQueue([&] {
        // Long enough for the retry to reach its tear-down while this event still runs.
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        const bool alive{m_node.chainman.get() == first_chainman && m_node.mempool.get() == first_pool};
        // Touches both old objects, which the sanitizer build checks for use after free.
        std::lock_guard lock{cs_main};
        // The one block index entry is genesis, and nothing was added to the pool.
        saw_first_objects = alive && m_node.chainman->m_blockman.m_block_index.size() == 1 && m_node.mempool->size() == 0;
        ran = true;
    });
    // If the retry did not wait for the queue, the sleeping event would wake to find new or freed
    // objects behind the two pointers.
    ASSERT_EQ(std::get<0>(Load(/*do_reindex=*/true)), ChainstateLoadStatus::SUCCESS);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(saw_first_objects);
}

/** Journals its lifecycle calls; its Init fails when told to. */
class JournalIndex : public BaseIndex
{
public:
    // The base gets no chain, so the restart has to get by with the calls overridden here. The
    // journal is held by reference and shared, which puts the calls of both indexes in one order.
    JournalIndex(std::string name, std::vector<std::string>& journal, bool fail_init)
        : BaseIndex{nullptr, std::move(name)}, m_journal{journal}, m_fail_init{fail_init}
    {
    }
    bool Init() override
    {
        m_journal.push_back("init " + GetName());
        return !m_fail_init;
    }
    bool StartBackgroundSync() override
    {
        m_journal.push_back("start " + GetName());
        return true;
    }
    void Interrupt() override { m_journal.push_back("interrupt " + GetName()); }
    void Stop() override { m_journal.push_back("stop " + GetName()); }
    bool AllowPrune() const override { return true; }
    // A call that reaches for a database breaks the test at once.
    IndexDB& GetDB() const override { throw std::logic_error{"no database"}; }

private:
    std::vector<std::string>& m_journal;
    const bool m_fail_init;
};

// An index goes through interrupt, stop, init and start before the next one is touched. txindex
// fails at init, so it has no start entry, and coinstatsindex is restarted all the same.
TEST_F(ChainstateLoading, SnapshotCompletionRestartsEveryIndexAndWarnsForOneThatFails)
{
    ASSERT_EQ(std::get<0>(Load()), ChainstateLoadStatus::SUCCESS);
    std::vector<std::string> journal;
    JournalIndex first{"txindex", journal, /*fail_init=*/true};
    JournalIndex second{"coinstatsindex", journal, /*fail_init=*/false};
    // The list holds plain pointers to locals, so it is emptied again below before they go and
    // TearDown runs.
    m_node.index_list = {&first, &second};
    // The old chain's events are delivered before any index moves.
    m_node.validation_signals->CallFunctionInValidationInterfaceQueue([&journal] { journal.push_back("queue drained"); });
    const LogCapture log;
    // The load sets this callback; calling an empty std::function would throw.
    ASSERT_TRUE(m_node.chainman->m_snapshot_download_completed);
    m_node.chainman->m_snapshot_download_completed();
    m_node.index_list.clear();
    EXPECT_EQ(journal, (std::vector<std::string>{"queue drained", "interrupt txindex", "stop txindex", "init txindex", "interrupt coinstatsindex",
                                                 "stop coinstatsindex", "init coinstatsindex", "start coinstatsindex"}));
    EXPECT_EQ(log.Count("[snapshot] restarting indexes"), 1U);
    EXPECT_EQ(log.Count("[snapshot] Failed to restart index txindex on snapshot chain"), 1U);
    EXPECT_EQ(log.Count("Failed to restart index coinstatsindex"), 0U);
}

/** Whether the snapshot-completed callback gives a connection manager the full-node bit. */
bool SnapshotCompletionSetsFullNode(node::NodeContext& node)
{
    const NetGroupManager netgroup{{}, {}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*check_ratio=*/0};
    CConnman connman{1, 2, addrman, netgroup, GetChainParams(), /*network_active=*/true, std::make_shared<CThreadInterrupt>()};
    // Lends a stack object to a unique_ptr. The release before the return takes it back, since the
    // pointer would otherwise delete what was never made with new.
    node.connman.reset(&connman);
    // The bit has to be absent at first, or finding it after the callback would prove nothing.
    EXPECT_FALSE(connman.GetLocalServices() & NODE_NETWORK);
    node.chainman->m_snapshot_download_completed();
    (void)node.connman.release();
    return (connman.GetLocalServices() & NODE_NETWORK) != 0;
}

TEST_F(ChainstateLoading, SnapshotCompletionGivesBackTheFullNodeBitOutsidePruneMode)
{
    ASSERT_EQ(std::get<0>(Load()), ChainstateLoadStatus::SUCCESS);
    EXPECT_TRUE(SnapshotCompletionSetsFullNode(m_node));
}

// A pruned node cannot serve old blocks, so the callback must not announce it as a full node.
TEST_F(ChainstateLoading, SnapshotCompletionInPruneModeLeavesTheServicesAlone)
{
    UseOptions({"-prune=550"});
    ASSERT_EQ(std::get<0>(Load()), ChainstateLoadStatus::SUCCESS);
    EXPECT_FALSE(SnapshotCompletionSetsFullNode(m_node));
}

TEST_F(ChainstateLoading, PrunedDirectoryWarnsWhenAskedToCheckMoreThanItKeeps)
{
    // This first load creates the database, into which the mark of a pruned directory is then
    // written by hand. The mark stays on disk across UseOptions, so the loads in the loop find it.
    UseOptions({"-prune=550", "-checkblocks=289"});
    ASSERT_EQ(std::get<0>(Load()), ChainstateLoadStatus::SUCCESS);
    {
        std::lock_guard lock{cs_main};
        m_node.chainman->m_blockman.m_block_tree_database->WriteNamedFlag("prunedblockfiles", true);
    }
    constexpr std::string_view warning{"pruned datadir may not have more than 288 blocks; only checking available blocks"};
    // 289 asks for one block more than the 288 that are kept and warns once; 288 is just within
    // the limit and does not.
    for (const auto& [check_blocks, warnings] : std::vector<std::pair<std::string, size_t>>{{"289", 1}, {"288", 0}}) {
        UseOptions({"-prune=550", "-checkblocks=" + check_blocks});
        const LogCapture log;
        EXPECT_EQ(std::get<0>(Load()), ChainstateLoadStatus::SUCCESS);
        EXPECT_EQ(log.Count(warning), warnings) << check_blocks;
    }
}

TEST(ChainstateLoadOptions, FullVerificationOnlyWhenACheckOptionIsGiven)
{
    struct Case {
        std::vector<std::string> options;
        bool required;
        int64_t blocks;
        int64_t level;
    };
    // With no option the defaults are 6 blocks at level 3, and skipped checks are tolerated.
    // Giving either option makes them a failure, even -checkblocks=0, so the presence of the
    // option counts and not its value.
    for (const Case& c : std::vector<Case>{
             {{}, false, 6, 3},
             {{"-checkblocks=0"}, true, 0, 3},
             {{"-checklevel=4"}, true, 6, 4},
         }) {
        // A registry of its own, so nothing carries over between cases or into globalArgs.
        ArgsManager args;
        std::vector<std::string> command_line{"-regtest"};
        command_line.insert(command_line.end(), c.options.begin(), c.options.end());
        FillNodeArgs(args, command_line);
        const node::ChainstateLoadOptions options{ChainstateLoadOptionsFromArgs(args)};
        EXPECT_EQ(options.fail_on_skipped_checks, c.required) << c.options.size();
        EXPECT_EQ(options.check_blocks, c.blocks);
        EXPECT_EQ(options.check_level, c.level);
        EXPECT_FALSE(options.coins_in_memory);
        EXPECT_TRUE(options.coins_read_error_callback);
    }
}

} // namespace
