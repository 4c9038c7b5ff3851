/*
 * Runs the start of the indexes' background sync, first by a direct call and then through the
 * init-load thread, against fake indexes that count how often they are started. The direct tests
 * build a chain whose entries carry data flags from a chosen height up, so an index whose best
 * block lies lower must be refused. The thread tests join the thread before they look at start
 * counts, shutdown requests, the pool's load-tried flag and fatal errors. Two fixtures lend the
 * node context a chain manager owned by a test chain and take it back before the context dies. The
 * third lets the context own the manager and reports through the node's own notifications.
 */
#include <init/initload.h>

#include <chain.h>
#include <common/args.h>
#include <index/base.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <test/util/block_index_builder.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/mempool_accept.h>
#include <test/util/message_box_recorder.h>
#include <test/util/node_args.h>
#include <test/util/test_chain.h>
#include <txmempool.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

namespace {

// Begins with a space because the tests put the index name in front. The words "(including undo
// data)" are the difference from the next text, so comparing whole messages also shows which kind
// of data was found missing.
const std::string PRUNED_UNDO_TEXT{
    " best block of the index goes beyond pruned data (including undo data). Please disable the index or reindex (which will download the "
    "whole blockchain again)"};
const std::string PRUNED_BLOCKS_TEXT{
    " best block of the index goes beyond pruned data. Please disable the index or reindex (which will download the whole blockchain again)"};

// An index without a database or a sync thread. What it reports is fixed at construction, and its
// counters tell a test whether the start code asked for its state or started it.
class FakeIndex : public BaseIndex
{
public:
    // The base class is initialised before the members, so it reads `name` before the move into
    // m_name empties it.
    FakeIndex(std::string name, bool reads_undo, const uint256& best_block, bool synced = false, bool starts = true)
        : BaseIndex{nullptr, name}, m_name{std::move(name)}, m_reads_undo{reads_undo}, m_best_block{best_block}, m_synced{synced}, m_starts{starts}
    {
    }

    bool Init() override { return true; }
    bool StartBackgroundSync() override
    {
        // Counted before the answer is given, so a start that is refused still shows up as one
        // call.
        ++start_calls;
        return m_starts;
    }
    void Interrupt() override {}
    void Stop() override {}
    IndexSummary GetSummary() const override
    {
        ++summary_calls;
        // The height is 0 whatever the best block is. The expected results differ by best block,
        // so they hold only if the start code finds the block by its hash.
        return {m_name, m_synced, 0, m_best_block};
    }
    // This flag decides whether the index needs undo data as well as blocks, and with it which of
    // the two error texts is expected.
    BlockDataOptions CustomOptions() override { return {.undo_on_append = m_reads_undo}; }
    bool AllowPrune() const override { return true; }
    // Throws so that code reaching for a database fails the test at once.
    IndexDB& GetDB() const override { throw std::logic_error{"no database"}; }

    // Atomic because the init-load thread may increment the counters while the test thread owns
    // the index.
    std::atomic<int> start_calls{0};
    // Mutable because GetSummary, which increments it, is const.
    mutable std::atomic<int> summary_calls{0};

private:
    const std::string m_name;
    const bool m_reads_undo;
    const uint256 m_best_block;
    const bool m_synced;
    const bool m_starts;
};

/** A node context listing fake indexes. */
struct FakeIndexNode {
    node::NodeContext node;
    // Owns the indexes, while node.index_list holds plain pointers to them. Each index has its own
    // allocation, so those pointers stay valid when this vector grows.
    std::vector<std::unique_ptr<FakeIndex>> indexes;

    // The returned reference lets a test read the counters later. It ends with the index, when
    // `indexes` is cleared.
    FakeIndex& Add(std::string name, bool reads_undo, const uint256& best_block, bool synced = false, bool starts = true)
    {
        indexes.push_back(std::make_unique<FakeIndex>(std::move(name), reads_undo, best_block, synced, starts));
        node.index_list.push_back(indexes.back().get());
        return *indexes.back();
    }

    // Counts come in the order of the Add calls, so {1, 1, 0} means that the third index added was
    // not started.
    std::vector<int> StartCalls() const
    {
        std::vector<int> calls;
        for (const auto& index : indexes) calls.push_back(index->start_calls.load());
        return calls;
    }
};

/** Makes `tip` the active tip, its entries from height `stored_from` up holding block and undo data. */
void MakeActiveWithDataFrom(Chainstate& chainstate, CBlockIndex* tip, int stored_from)
{
    std::lock_guard lock{cs_main};
    chainstate.m_chain.SetTipIndex(tip);
    // Walks from the tip down and stops above genesis, whose flags stay as they were, so the step
    // to pprev never leaves the chain. With a tip at 120 and stored_from 60 it marks heights 120
    // to 60; with a tip at 20 and stored_from 0 it marks 20 to 1.
    for (CBlockIndex* entry{tip}; entry->nHeight >= stored_from && entry->nHeight > 0; entry = entry->pprev) {
        entry->nStatus |= BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO;
    }
}

/** The context over a test chain whose manager it holds without owning it. */
struct IndexStartFixture : FakeIndexNode {
    // Declared before the builder, which is constructed from it. As a member of the derived class
    // it is destroyed before the node context in the base.
    TestChain chain;
    BlockIndexBuilder builder{chain};

    // The context's owning pointer is pointed at a manager that the test chain already owns, which
    // is why the destructor must release it.
    IndexStartFixture() { node.chainman.reset(&chain.chainman()); }
    // Without the release the manager would be deleted twice, once by the test chain and once by
    // the context.
    ~IndexStartFixture() { (void)node.chainman.release(); }

    /** Makes the active chain genesis plus `length` header entries whose blocks and undo data are stored from `stored_from` up. */
    void BuildChain(int length, int stored_from) { MakeActiveWithDataFrom(chain.chainstate(), builder.AddHeaders(Genesis(), length), stored_from); }
    CBlockIndex* At(int height)
    {
        std::lock_guard lock{cs_main};
        // Looks in the active chain, so entries on a side branch cannot be reached by height here.
        return chain.chainstate().m_chain[height];
    }
    CBlockIndex* Genesis() { return At(0); }
    uint256 HashAt(int height) { return At(height)->GetBlockHash(); }
};

// A hash that the test chains do not contain, for an index whose best block cannot be found.
const uint256 UNKNOWN_BLOCK{TaggedHash(0xee)};

} // namespace

// Blocks below height 10 have no data, which shows that an empty index list succeeds whatever is
// stored.
TEST(StartIndexBackgroundSync, WithoutIndexesThereIsNothingToStart)
{
    IndexStartFixture fixture;
    fixture.BuildChain(20, 10);
    MessageBoxRecorder boxes;
    EXPECT_TRUE(StartIndexBackgroundSync(fixture.node));
    EXPECT_TRUE(boxes.boxes().empty());
}

// With genesis as the tip, the index must be started without being asked for its summary, even
// though its best block is unknown and it reads undo data.
TEST(StartIndexBackgroundSync, GenesisOnlyChainSkipsTheDataCheck)
{
    IndexStartFixture fixture;
    {
        // Were the data checked, genesis without its block would stop the start.
        std::lock_guard lock{cs_main};
        // The cast makes the complement a 32-bit unsigned mask, so just the one flag is cleared.
        fixture.Genesis()->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA);
    }
    FakeIndex& index{fixture.Add("coinstatsindex", true, UNKNOWN_BLOCK)};
    MessageBoxRecorder boxes;
    EXPECT_TRUE(StartIndexBackgroundSync(fixture.node));
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(index.summary_calls.load(), 0);
    EXPECT_EQ(index.start_calls.load(), 1);
}

// The check covers all unsynced indexes before the first one is started. A single index too far
// behind therefore keeps the others from starting too, including those whose data is complete.
TEST(StartIndexBackgroundSync, IndexesBeyondStoredDataStopTheStart)
{
    // Chain of 120 blocks past genesis, blocks and undo data stored from height 60 up.
    struct IndexSpec {
        std::string name;
        bool reads_undo;
        /** -1: a block the block index does not know. */
        int best_height;
        bool synced{false};
    };
    struct Case {
        std::string label;
        std::vector<IndexSpec> indexes;
        /** Empty: the start goes ahead. */
        std::string failing_index;
        // Read only when failing_index is set; it selects the expected text.
        bool undo_text{false};
    };
    // Data begins at height 60. A best block at 50 is refused and one at exactly 60 passes. Where
    // two undo-reading indexes stand at 100 and 50 the one at 50 is named, and where both stand at
    // 50 the first listed is. A synced index passes even with an unknown best block.
    const Case cases[]{
        {"undo group, lower one named", {{"coinstatsindex", true, 100}, {"basic block filter index", true, 50}}, "basic block filter index", true},
        {"first among equals named", {{"first", true, 50}, {"second", true, 50}}, "first", true},
        {"block group below stored data", {{"coinstatsindex", true, 100}, {"txindex", false, 50}}, "txindex", false},
        {"everything within stored data", {{"coinstatsindex", true, 100}, {"txindex", false, 60}, {"txospenderindex", false, 119}}, "", false},
        // An unknown best block means a start from genesis, far below the stored data.
        {"unknown best block", {{"txindex", false, -1}}, "txindex", false},
        {"synced index skipped", {{"txindex", false, -1, true}, {"coinstatsindex", true, 80}}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        IndexStartFixture fixture;
        fixture.BuildChain(120, 60);
        for (const IndexSpec& spec : c.indexes) {
            // A negative height becomes the unknown hash. Other heights are turned into the hash
            // of the active block there, since an index reports a hash.
            fixture.Add(spec.name, spec.reads_undo, spec.best_height < 0 ? UNKNOWN_BLOCK : fixture.HashAt(spec.best_height), spec.synced);
        }
        MessageBoxRecorder boxes;
        const bool started{StartIndexBackgroundSync(fixture.node)};
        EXPECT_EQ(started, c.failing_index.empty());
        if (c.failing_index.empty()) {
            EXPECT_TRUE(boxes.boxes().empty());
            // One call per index: none is left out and none is started twice.
            EXPECT_EQ(fixture.StartCalls(), std::vector<int>(c.indexes.size(), 1));
        } else {
            // ASSERT rather than EXPECT, because the next lines read the first box.
            ASSERT_EQ(boxes.boxes().size(), 1U);
            EXPECT_EQ(boxes.boxes()[0].message, UntranslatedText(c.failing_index + (c.undo_text ? PRUNED_UNDO_TEXT : PRUNED_BLOCKS_TEXT)));
            EXPECT_EQ(boxes.boxes()[0].style, CNodeUIInterface::STYLE_ERROR);
            // Zero for all of them, which shows that the refusal comes before the first start.
            EXPECT_EQ(fixture.StartCalls(), std::vector<int>(c.indexes.size(), 0));
        }
    }
}

// The index's best block is not on the active chain, so what counts is where its branch leaves it.
// Forking at 90 gives a stale tip at 95 and a fork point above 60, so the start goes ahead.
// Forking at 40 gives a stale tip at 45 and a fork point below the stored data, so it is refused.
TEST(StartIndexBackgroundSync, IndexOnAStaleBranchResumesFromTheForkPoint)
{
    IndexStartFixture fixture;
    fixture.BuildChain(120, 60);
    for (const auto& [fork_height, starts] : {std::pair{90, true}, std::pair{40, false}}) {
        SCOPED_TRACE(fork_height);
        CBlockIndex* fork{fixture.At(fork_height)};
        // Five headers on top of the fork block. They enter the block index but are not made
        // active, so the active tip stays at 120.
        const CBlockIndex* stale_tip{fixture.builder.AddHeaders(fork, 5)};
        // Both rounds share one chain, so the index of the previous round has to go. The owning
        // vector and the pointer list are emptied together, or the list would keep a pointer to a
        // destroyed index.
        fixture.indexes.clear();
        fixture.node.index_list.clear();
        fixture.Add("txindex", false, stale_tip->GetBlockHash());
        MessageBoxRecorder boxes;
        EXPECT_EQ(StartIndexBackgroundSync(fixture.node), starts);
        EXPECT_EQ(boxes.boxes().size(), starts ? 0U : 1U);
    }
}

TEST(StartIndexBackgroundSync, FirstIndexThatFailsToStartEndsTheStartSilently)
{
    IndexStartFixture fixture;
    // Data is present from height 1 up, so the data check passes and the failure can come only
    // from the second index.
    fixture.BuildChain(20, 0);
    fixture.Add("txindex", false, fixture.HashAt(20));
    fixture.Add("coinstatsindex", true, fixture.HashAt(20), false, /*starts=*/false);
    fixture.Add("txospenderindex", false, fixture.HashAt(20));
    MessageBoxRecorder boxes;
    EXPECT_FALSE(StartIndexBackgroundSync(fixture.node));
    // No box is shown: the false result is the sole report, and the caller has to turn it into an
    // error.
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(fixture.StartCalls(), (std::vector<int>{1, 1, 0}));
}

namespace {

/** The thread over a genesis-only chain whose chain state has a memory pool, with the given options. */
struct InitLoadFixture : FakeIndexNode {
    // Owns the chain manager and the pool that the rest of the fixture refers to. Height 0 leaves
    // genesis as the tip, so the data check is skipped and an unknown best block does no harm.
    mempool_test::AcceptChain accept{{}, /*height=*/0};
    ArgsManager args;
    std::atomic<int> shutdown_requests{0};
    // A plain bool read on the load thread, so a test must set it before Run.
    bool shutdown_answer{true};

    explicit InitLoadFixture(const std::vector<std::string>& command_line)
    {
        FillNodeArgs(args, command_line);
        node.args = &args;
        node.chainman.reset(&accept.chain.chainman());
        // Captures `this`, so the fixture must stay where it was built. The call comes from the
        // load thread, hence the atomic counter.
        node.shutdown_request = [this] {
            ++shutdown_requests;
            return shutdown_answer;
        };
    }
    // Takes back the borrowed manager, which `accept` goes on to destroy.
    ~InitLoadFixture() { (void)node.chainman.release(); }

    void Run()
    {
        StartInitLoadThread(node, {});
        // The join makes everything the thread did final and visible to the checks that follow.
        node.load_thread.join();
    }
    CTxMemPool& pool() { return *accept.pool; }
    TestChainNotifications& notifications() { return accept.chain.notifications(); }
};

} // namespace

// The shutdown is requested once whether or not the request succeeds. A false answer adds a log
// line but does not let the thread carry on to the indexes or the pool.
TEST(InitLoadThread, StopAfterBlockImportStartsNoIndexAndLoadsNoPool)
{
    for (const bool delivered : {true, false}) {
        SCOPED_TRACE(delivered);
        LogCapture log;
        InitLoadFixture fixture{{"-regtest", "-stopafterblockimport"}};
        fixture.shutdown_answer = delivered;
        fixture.Add("txindex", false, UNKNOWN_BLOCK);
        fixture.Run();
        EXPECT_EQ(fixture.shutdown_requests.load(), 1);
        EXPECT_EQ(fixture.StartCalls(), std::vector<int>{0});
        EXPECT_FALSE(fixture.pool().GetLoadTried());
        EXPECT_EQ(log.Count("Stopping after block import"), 1U);
        EXPECT_EQ(log.Count("Failed to send shutdown signal after finishing block import"), delivered ? 0U : 1U);
    }
}

// With persistence off there is no file to load, yet the pool must still be marked as tried. An
// interrupt set beforehand leaves the mark unset but does not stop the indexes from being started.
TEST(InitLoadThread, PoolIsMarkedLoadTriedWithoutAFileUnlessInterrupted)
{
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted);
        InitLoadFixture fixture{{"-regtest", "-persistmempool=0"}};
        fixture.Add("txindex", false, UNKNOWN_BLOCK);
        if (interrupted) (void)fixture.accept.chain.interrupt().Trigger();
        fixture.Run();
        EXPECT_EQ(fixture.pool().GetLoadTried(), !interrupted);
        EXPECT_EQ(fixture.StartCalls(), std::vector<int>{1});
        EXPECT_EQ(fixture.shutdown_requests.load(), 0);
        EXPECT_TRUE(fixture.notifications().FatalErrors().empty());
    }
}

// Where the direct call just returns false, the thread raises a fatal error and ends before it
// reaches the pool.
TEST(InitLoadThread, IndexesThatFailToStartAreAFatalError)
{
    InitLoadFixture fixture{{"-regtest", "-persistmempool=0"}};
    fixture.Add("txindex", false, UNKNOWN_BLOCK, false, /*starts=*/false);
    fixture.Run();
    EXPECT_EQ(fixture.notifications().FatalErrors(), std::vector<std::string>{"Failed to start indexes, shutting down…"});
    EXPECT_FALSE(fixture.pool().GetLoadTried());
}

namespace {

/**
 * The thread as the daemon runs it: the manager reports to the node's own kernel notifications over
 * the context's shutdown request, exit status and warnings. The active chain is genesis and `length`
 * header entries whose blocks and undo data are stored from `stored_from` up.
 */
struct NodeNotificationsLoadFixture : FakeIndexNode {
    TempDir dir;
    ArgsManager args;
    // The manager is given this flag by reference, so it has to outlive the manager.
    util::SignalInterrupt interrupt;
    const std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    std::atomic<int> shutdown_requests{0};

    NodeNotificationsLoadFixture(int length, int stored_from)
    {
        FillNodeArgs(args, {"-regtest", "-persistmempool=0"});
        node.args = &args;
        node.shutdown_request = [this] {
            ++shutdown_requests;
            return true;
        };
        // Created before the notifications, which are built from the object it points to.
        node.warnings = std::make_unique<node::Warnings>();
        node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_code, *node.warnings);
        fs::create_directories(dir.path() / "blocks");
        node.chainman = std::make_unique<ChainstateManager>(
            interrupt, ChainstateManager::Options{.chainparams = *params, .datadir = dir.path(), .notifications = *node.notifications},
            node::BlockManager::Options{.chain_params = *params,
                                        .blocks_dir = dir.path() / "blocks",
                                        .notifications = *node.notifications,
                                        .block_tree_params = DBParams{.path = "index", .cache_size = 1 << 20, .in_memory = true}});
        ChainstateManager& chainman{*node.chainman};
        // Declared outside the locked block because the header loop and MakeActiveWithDataFrom
        // below need both pointers after the lock is released.
        CBlockIndex* tip;
        Chainstate* chainstate;
        {
            std::lock_guard lock{cs_main};
            chainstate = &chainman.InitializeChainstate(nullptr);
            chainstate->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate->InitCoinsCache(1 << 20);
            tip = chainman.m_blockman.AddHeaderToIndex(params->genesis, chainman.m_best_header);
        }
        // Each header is built on the one before, starting from genesis. A length of 120 ends with
        // the tip at height 120, and a length of 0 leaves genesis as the tip.
        for (int height = 1; height <= length; ++height) tip = AddTestHeader(chainman, *tip, static_cast<uint32_t>(height));
        MakeActiveWithDataFrom(*chainstate, tip, stored_from);
    }
    // The manager refers to the parameters and the flag, which go before the context.
    ~NodeNotificationsLoadFixture() { node.chainman.reset(); }

    uint256 HashAt(int height)
    {
        std::lock_guard lock{cs_main};
        return node.chainman->ActiveChainstate().m_chain[height]->GetBlockHash();
    }
    void Run()
    {
        StartInitLoadThread(node, {});
        node.load_thread.join();
    }
};

} // namespace

// Of the two undo-reading indexes, the one at 100 is within the stored data and the one at 50 is
// not. The refusal must travel through the thread to the user, the exit status, the warnings and
// the shutdown request.
TEST(InitLoadThread, IndexBeyondPrunedDataStopsTheNodeThroughItsNotifications)
{
    NodeNotificationsLoadFixture fixture{/*length=*/120, /*stored_from=*/60};
    fixture.Add("coinstatsindex", true, fixture.HashAt(100));
    fixture.Add("basic block filter index", true, fixture.HashAt(50));
    // The fatal text names the log file.
    const LogCapture log{fixture.dir.path() / "debug.log"};
    MessageBoxRecorder boxes;
    fixture.Run();
    // The index start's own error first, then the thread's fatal error on top of it.
    ASSERT_EQ(boxes.boxes().size(), 2U);
    EXPECT_EQ(boxes.boxes()[0].message.original, "basic block filter index" + PRUNED_UNDO_TEXT);
    EXPECT_EQ(boxes.boxes()[1].message.original, "A fatal internal error occurred, see debug.log for details: Failed to start indexes, shutting down…");
    for (const MessageBoxRecorder::Box& box : boxes.boxes()) EXPECT_EQ(box.style, CNodeUIInterface::STYLE_ERROR);
    // Two boxes but one request: showing the index error does not itself ask for a shutdown.
    EXPECT_EQ(fixture.shutdown_requests.load(), 1);
    EXPECT_EQ(fixture.node.exit_code.load(), 1);
    const std::vector<bilingual_str> warnings{fixture.node.warnings->ListMessages()};
    ASSERT_EQ(warnings.size(), 1U);
    // The warning holds the bare message, without the log file hint that the box puts in front.
    EXPECT_EQ(warnings[0].original, "Failed to start indexes, shutting down…");
    EXPECT_EQ(fixture.StartCalls(), (std::vector<int>{0, 0}));
}

// Adding a chain state built on a snapshot at height 110 leaves the original one as the historical
// chain state. Its data starts at 60 and the index stands at 50, so the start must be refused.
TEST(StartIndexBackgroundSync, IndexesFollowTheHistoricalChainStateWhileASnapshotIsActive)
{
    IndexStartFixture fixture;
    fixture.BuildChain(120, 60);
    // Both hashes are read before the block below, which holds cs_main; HashAt takes that lock
    // itself.
    const uint256 index_best{fixture.HashAt(50)};
    const uint256 snapshot_base{fixture.HashAt(110)};
    {
        // The snapshot chain state holds no blocks: were it the one followed, nothing would be checked.
        std::lock_guard lock{cs_main};
        ChainstateManager& chainman{fixture.chain.chainman()};
        chainman.AddChainstate(std::make_unique<Chainstate>(nullptr, chainman.m_blockman, chainman, snapshot_base));
        // Checks the setup: without a historical chain state the test would say nothing about
        // which one is followed.
        ASSERT_NE(chainman.HistoricalChainstate(), nullptr);
    }
    fixture.Add("txindex", false, index_best);
    MessageBoxRecorder boxes;
    EXPECT_FALSE(StartIndexBackgroundSync(fixture.node));
    ASSERT_EQ(boxes.boxes().size(), 1U);
    EXPECT_EQ(boxes.boxes()[0].message.original, "txindex" + PRUNED_BLOCKS_TEXT);
}
