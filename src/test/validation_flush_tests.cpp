// When a chain state writes its coins, and how the coins cache's pressure is judged.
#include <dbwrapper.h>
#include <node/blockmanager_args.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/test_chain.h>
#include <test/util/text_pattern.h>
#include <tinyformat.h>
#include <util/task_runner.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

namespace {

constexpr int64_t MiB{1024 * 1024};

TEST(CoinsCacheSizeStateTest, Thresholds)
{
    // The space is the budget plus the mempool's unused allowance. Usage above it is CRITICAL;
    // usage above the larger of 90 % of the space and the space less 10 MiB is LARGE. Both limits
    // are exclusive. With 80 MiB lent to a 100 MiB budget, the space is 180 MiB and LARGE starts
    // above 170 MiB, so 150 MiB is OK.
    struct Case {
        int64_t usage, budget, mempool_max, mempool_usage;
        CoinsCacheSizeState expected;
    };
    const Case cases[]{
        {1000, 1000, 0, 0, CoinsCacheSizeState::LARGE},
        {1001, 1000, 0, 0, CoinsCacheSizeState::CRITICAL},
        {900, 1000, 0, 0, CoinsCacheSizeState::OK},
        {901, 1000, 0, 0, CoinsCacheSizeState::LARGE},
        // 200 MiB: the 10 MiB margin is the larger.
        {190 * MiB, 200 * MiB, 0, 0, CoinsCacheSizeState::OK},
        {190 * MiB + 1, 200 * MiB, 0, 0, CoinsCacheSizeState::LARGE},
        // 50 MiB: 90 % is the larger.
        {45 * MiB, 50 * MiB, 0, 0, CoinsCacheSizeState::OK},
        {45 * MiB + 1, 50 * MiB, 0, 0, CoinsCacheSizeState::LARGE},
        // The pool's unused allowance is lent; a pool above its maximum lends nothing.
        {150 * MiB, 100 * MiB, 100 * MiB, 20 * MiB, CoinsCacheSizeState::OK},
        {100 * MiB + 1, 100 * MiB, 100 * MiB, 120 * MiB, CoinsCacheSizeState::CRITICAL},
        {100 * MiB, 100 * MiB, 100 * MiB, 100 * MiB, CoinsCacheSizeState::LARGE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CoinsCacheSizeStateFor(c.usage, c.budget, c.mempool_max, c.mempool_usage), c.expected)
            << c.usage << " of " << c.budget << " + (" << c.mempool_max << " - " << c.mempool_usage << ")";
    }
}

TEST(CoinsCacheSizeStateTest, CriticalIsLoggedWithBothNumbers)
{
    LogCapture log;
    ASSERT_TRUE(log.started());
    EXPECT_EQ(CoinsCacheSizeStateFor(1001, 1000, 0, 0), CoinsCacheSizeState::CRITICAL);
    EXPECT_EQ(log.Count("Cache size (1001) exceeds total space (1000)"), 1u);
}

/** Holds queued callbacks until they are flushed; runs a probe on the queuing thread at each insert. */
class HeldCallbacks : public util::TaskRunnerInterface
{
public:
    // The probe runs before the callback is stored and on the caller's thread, so it sees the
    // locks as they are at the moment of queuing.
    void insert(std::function<void()> func) override
    {
        if (on_insert) on_insert();
        m_pending.push_back(std::move(func));
    }
    void flush() override
    {
        while (!m_pending.empty()) {
            // The callback leaves the queue before it runs, so one that queues another does not
            // disturb the loop, which then runs the new one too.
            auto func{std::move(m_pending.front())};
            m_pending.erase(m_pending.begin());
            func();
        }
    }
    size_t size() override { return m_pending.size(); }

    // Called when set. A test whose probe refers to its local variables must clear it before they
    // go away.
    std::function<void()> on_insert;

private:
    std::vector<std::function<void()>> m_pending;
};

struct FlushListener : CValidationInterface {
    // Keeps copies, since the arguments are references that need not outlive the call.
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override { flushed.emplace_back(role, locator); }
    std::vector<std::pair<kernel::ChainstateRole, CBlockLocator>> flushed;
};

/**
 * Stands between a chain state's coins cache and its database: runs `before_write` at each coins
 * write (which may throw, as a failing database does), then passes the write on.
 */
class CoinsWriteProbe : public CCoinsViewBacked
{
public:
    // The base class forwards to the coins database. The constructor then makes this object the
    // backend of the error catcher, so that writes from the cache pass through here.
    CoinsWriteProbe(Chainstate& chainstate, std::function<void()> before_write)
        : CCoinsViewBacked(&chainstate.CoinsDB()), m_chainstate{chainstate}, m_before_write{std::move(before_write)}
    {
        m_chainstate.CoinsErrorCatcher().SetBackend(*this);
    }
    // Puts the database back as backend, so the chain state has to outlive the probe and can be
    // flushed normally afterwards.
    ~CoinsWriteProbe() override { m_chainstate.CoinsErrorCatcher().SetBackend(m_chainstate.CoinsDB()); }
    // A copy would restore the backend a second time, while the first probe is still in use.
    CoinsWriteProbe(const CoinsWriteProbe&) = delete;
    CoinsWriteProbe& operator=(const CoinsWriteProbe&) = delete;

    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hash_block) override
    {
        // If this throws, the next line is skipped and nothing reaches the database.
        m_before_write();
        CCoinsViewBacked::BatchWrite(cursor, hash_block);
    }

private:
    Chainstate& m_chainstate;
    std::function<void()> m_before_write;
};

/**
 * A chain state whose coins cache holds one dirty coin at the genesis block; its manager's flush
 * signals wait in a held queue, and its free-space checks are recorded and fail for `full_dir`.
 */
class FlushTestBase : public ::testing::Test
{
protected:
    // The functions given to the chain refer to members of this fixture, which works because
    // `chain` is declared last and is therefore built after them.
    explicit FlushTestBase(const CChainParams::RegTestOptions& regtest = {}, const TestChain::AdjustBlockManagerOptions& blockman = {})
        : chain{regtest,
                [this](ChainstateManager::Options& options) {
                    options.signals = &signals;
                    options.disk_space_check = [this](const fs::path& dir, uint64_t bytes) {
                        // The check is recorded before it is answered, so failing checks appear in
                        // the list as well.
                        disk_checks.emplace_back(dir, bytes);
                        return dir != full_dir;
                    };
                },
                blockman}
    {
        signals.RegisterValidationInterface(&listener);
        std::lock_guard lock{cs_main};
        AddDirtyCoin(1);
    }
    // Runs before the members are destroyed, so the listener is unregistered while it still
    // exists.
    ~FlushTestBase() override { signals.UnregisterAllListeners(); }

    void AddDirtyCoin(unsigned char tag)
    {
        // The tag makes the transaction id, so each new tag adds one more cache entry.
        CCoinsViewCache& tip{chain.chainstate().CoinsTip()};
        tip.InsertCoin(COutPoint{Txid::FromUint256(TaggedHash(tag)), 0}, Coin{CTxOut{COIN, TestChain::AnyoneCanSpendScript()}, 1, false}, false);
        // Names genesis as the cache's best block; that hash goes to disk with the coins and is
        // what Written() looks for.
        tip.SetBestBlockHash(chain.params().genesis.GetHash());
    }
    // Asks the database and not the cache. Once a write has succeeded it stays true, so a test of
    // a second write needs another sign, such as a coin lookup.
    bool Written() { return chain.chainstate().CoinsDB().GetBestBlock() == chain.params().genesis.GetHash(); }
    // After a write, an unchanged count means the coins were synced and kept, and 0 means the
    // cache was emptied.
    unsigned CacheEntries() { return chain.chainstate().CoinsTip().CachedEntryCount(); }
    bool IndexWritten()
    {
        std::lock_guard lock{cs_main};
        // Entries leave this set when the block index is written, so an empty set stands for a
        // written index.
        return chain.chainman().m_blockman.m_dirty_block_entries.empty();
    }
    bool Flush(FlushStateMode mode)
    {
        BlockValidationState state;
        const bool ok{chain.chainstate().FlushStateToDisk(state, mode)};
        EXPECT_TRUE(state.IsValid()) << state.ToString();
        return ok;
    }
    /** A flush expected to fail with a fatal error; its reject reason. */
    std::string FailingFlush(FlushStateMode mode, int manual_prune_height = 0)
    {
        BlockValidationState state;
        EXPECT_FALSE(chain.chainstate().FlushStateToDisk(state, mode, manual_prune_height));
        EXPECT_TRUE(state.IsError());
        return state.GetRejectReason();
    }
    /** Sets the coins budget so the cache is exactly at (LARGE) or one byte above (CRITICAL) its space. */
    void SetPressure(CoinsCacheSizeState pressure)
    {
        Chainstate& cs{chain.chainstate()};
        // Measured at the time of the call, so coins have to be added before the pressure is set.
        const size_t usage{cs.CoinsTip().DynamicMemoryUsage()};
        cs.m_coinstip_cache_bytes = pressure == CoinsCacheSizeState::CRITICAL ? usage - 1 : usage;
        ASSERT_EQ(cs.GetCoinsCacheSizeState(), pressure);
    }

    FlushListener listener;
    // Owned by `signals`; this plain pointer just gives the tests access to on_insert. It must
    // stay declared before `signals`, which takes it over.
    HeldCallbacks* runner{new HeldCallbacks};
    ValidationSignals signals{std::unique_ptr<util::TaskRunnerInterface>{runner}};
    fs::path full_dir;
    std::vector<std::pair<fs::path, uint64_t>> disk_checks;
    // After the regtest genesis block, so headers on it are not from the future.
    MockTimeScope time{std::chrono::seconds{2'000'000'000}};
    // Declared last, so it is built after and destroyed before the signals, the clock and the
    // records that it uses.
    TestChain chain;
};

using FlushStateTest = FlushTestBase;

TEST_F(FlushStateTest, FirstCallOnlySetsTheNextWriteTime)
{
    for (const FlushStateMode mode : {FlushStateMode::NONE, FlushStateMode::IF_NEEDED, FlushStateMode::PERIODIC}) {
        // A fresh chain for each mode, because the write time is unset for the first call alone.
        TestChain fresh;
        Chainstate& cs{fresh.chainstate()};
        // The largest time point stands for a write time that is not set yet.
        ASSERT_EQ(cs.m_next_write_time, NodeClock::time_point::max());
        BlockValidationState state;
        EXPECT_TRUE(cs.FlushStateToDisk(state, mode)) << FlushStateModeName(mode);
        // The delay varies, from 50 up to but not including 70 minutes. The mocked clock does not
        // move between the calls, so the difference is exact.
        const auto ahead{cs.m_next_write_time - NodeClock::now()};
        EXPECT_GE(ahead, std::chrono::minutes{50}) << FlushStateModeName(mode);
        EXPECT_LT(ahead, std::chrono::minutes{70}) << FlushStateModeName(mode);
        // A later call that writes nothing leaves it alone.
        const auto first{cs.m_next_write_time};
        EXPECT_TRUE(cs.FlushStateToDisk(state, FlushStateMode::NONE));
        EXPECT_EQ(cs.m_next_write_time, first);
    }
}

TEST_F(FlushStateTest, NoneWithoutPruningWritesNothing)
{
    EXPECT_TRUE(Flush(FlushStateMode::NONE));
    EXPECT_FALSE(Written());
    EXPECT_EQ(CacheEntries(), 1u);
}

TEST_F(FlushStateTest, PeriodicWritesWhenTheTimeIsReachedAndKeepsTheCache)
{
    LogCapture log;
    // The line checked below belongs to this log category and is not logged while the category is
    // off.
    LogCategoryOn coindb{KXLog::COINDB};
    // The first call sets the write time and the second comes before it is reached, so neither
    // writes.
    EXPECT_TRUE(Flush(FlushStateMode::PERIODIC));
    EXPECT_FALSE(Written());
    EXPECT_TRUE(Flush(FlushStateMode::PERIODIC));
    EXPECT_FALSE(Written());

    const auto due{chain.chainstate().m_next_write_time};
    // The conversion to seconds cuts off the fraction, so one second is added to be sure the
    // mocked clock has passed the due time.
    time.Set(std::chrono::duration_cast<std::chrono::seconds>(due.time_since_epoch()) + std::chrono::seconds{1});
    EXPECT_TRUE(Flush(FlushStateMode::PERIODIC));
    EXPECT_TRUE(Written());
    EXPECT_EQ(CacheEntries(), 1u);
    // The reasons in the message show that the elapsed time alone caused this write.
    EXPECT_EQ(log.Count("Writing chainstate to disk: flush mode=PERIODIC, prune=0, large=0, critical=0, periodic=1"), 1u);
    // The write has also set a new time, again at least 50 minutes ahead.
    EXPECT_GE(chain.chainstate().m_next_write_time - NodeClock::now(), std::chrono::minutes{50});
}

TEST_F(FlushStateTest, IfNeededActsOnlyOnCritical)
{
    EXPECT_TRUE(Flush(FlushStateMode::PERIODIC)); // sets the write time
    // The cache exactly fills its space, which is LARGE and not enough for this mode.
    SetPressure(CoinsCacheSizeState::LARGE);
    EXPECT_TRUE(Flush(FlushStateMode::IF_NEEDED));
    EXPECT_FALSE(Written());
    EXPECT_EQ(CacheEntries(), 1u);

    // One byte over the space is enough: the coins are written and the cache is emptied.
    SetPressure(CoinsCacheSizeState::CRITICAL);
    EXPECT_TRUE(Flush(FlushStateMode::IF_NEEDED));
    EXPECT_TRUE(Written());
    EXPECT_EQ(CacheEntries(), 0u);
}

TEST_F(FlushStateTest, PeriodicWithLargeCacheEmptiesIt)
{
    // Sets the write time, so the periodic call below is not yet due and the large cache alone
    // makes it write.
    EXPECT_TRUE(Flush(FlushStateMode::NONE));
    SetPressure(CoinsCacheSizeState::LARGE);
    EXPECT_TRUE(Flush(FlushStateMode::PERIODIC));
    EXPECT_TRUE(Written());
    EXPECT_EQ(CacheEntries(), 0u);
}

TEST_F(FlushStateTest, ForcedModesWriteAndDifferInTheCache)
{
    EXPECT_TRUE(Flush(FlushStateMode::FORCE_SYNC));
    EXPECT_TRUE(Written());
    EXPECT_EQ(CacheEntries(), 1u);

    {
        // The sync kept the first coin, so the cache holds two entries before the forced flush.
        std::lock_guard lock{cs_main};
        AddDirtyCoin(2);
    }
    EXPECT_TRUE(Flush(FlushStateMode::FORCE_FLUSH));
    EXPECT_EQ(CacheEntries(), 0u);
    const COutPoint second{Txid::FromUint256(TaggedHash(2)), 0};
    // Written() has been true since the sync, so the second coin is looked up to prove the second
    // write.
    EXPECT_TRUE(chain.chainstate().CoinsDB().GetCoin(second).has_value());
}

TEST_F(FlushStateTest, ZeroBestBlockWritesNoCoins)
{
    {
        std::lock_guard lock{cs_main};
        // A cache without a best block belongs to no chain position. Its coins stay in memory and
        // no signal is queued, while the block index is still written.
        chain.chainstate().CoinsTip().SetBestBlockHash(uint256{});
    }
    EXPECT_TRUE(Flush(FlushStateMode::FORCE_FLUSH));
    EXPECT_TRUE(chain.chainstate().CoinsDB().GetBestBlock().IsNull());
    EXPECT_EQ(CacheEntries(), 1u);
    EXPECT_TRUE(IndexWritten());
    signals.FlushQueuedCallbacks();
    EXPECT_TRUE(listener.flushed.empty());
}

TEST_F(FlushStateTest, WriteTimesEachStepInOrder)
{
    LogCapture log;
    LogCategoryOn bench{KXLog::BENCH};
    EXPECT_TRUE(Flush(FlushStateMode::FORCE_SYNC));
    // The elapsed time differs from run to run, so the pattern fixes its form: milliseconds with
    // two decimals.
    const std::string completed{R"(FlushStateToDisk: write block and undo data to disk completed \([0-9]+\.[0-9]{2}ms\))"};
    EXPECT_TRUE(std::ranges::any_of(log.lines(), [&](const std::string& line) { return test::ContainsMatch(line, completed); }));
    // Finds the first line with the text. Positions in one log can be compared, which turns the
    // order of the steps into simple inequalities.
    const auto position = [&](std::string_view text) {
        const auto found{std::ranges::find_if(log.lines(), [&](const std::string& line) { return line.find(text) != std::string::npos; })};
        EXPECT_NE(found, log.lines().end()) << text;
        return found - log.lines().begin();
    };
    const auto block_files_started{position("FlushStateToDisk: write block and undo data to disk started")};
    const auto block_files_done{position("FlushStateToDisk: write block and undo data to disk completed")};
    const auto index_started{position("FlushStateToDisk: write block index to disk started")};
    const auto index_done{position("FlushStateToDisk: write block index to disk completed")};
    const auto coins_started{position("write coins cache to disk")};
    // Each step relies on the one before: index entries point into the block files, and the coins'
    // best block has to be found in the index. In this order, a stop between steps leaves no
    // reference on disk to data that was not written.
    EXPECT_LT(block_files_started, block_files_done);
    EXPECT_LT(block_files_done, index_started);
    EXPECT_LT(index_started, index_done);
    EXPECT_LT(index_done, coins_started);
}

TEST_F(FlushStateTest, TooLittleDiskSpaceIsFatal)
{
    const fs::path blocks_dir{chain.chainman().m_blockman.BlocksDir()};
    // Setup left unsaved index entries, which the failing flush must not write.
    ASSERT_FALSE(IndexWritten());
    // Too little room for the block files: nothing is written.
    full_dir = blocks_dir;
    EXPECT_EQ(FailingFlush(FlushStateMode::FORCE_FLUSH), "Disk space is too low!");
    EXPECT_FALSE(IndexWritten());
    EXPECT_FALSE(Written());
    // The flush stops at the first check, so the data directory is not asked about.
    EXPECT_EQ(disk_checks, (std::vector<std::pair<fs::path, uint64_t>>{{blocks_dir, 0}}));

    // Too little room for the coins, at 192 bytes an entry: the index written before stays.
    {
        std::lock_guard lock{cs_main};
        AddDirtyCoin(2);
    }
    full_dir = chain.datadir();
    disk_checks.clear();
    EXPECT_EQ(FailingFlush(FlushStateMode::FORCE_FLUSH), "Disk space is too low!");
    EXPECT_TRUE(IndexWritten());
    EXPECT_FALSE(Written());
    EXPECT_EQ(CacheEntries(), 2u);
    // The second check asks for 2 entries times 192 bytes, 384 in all, and comes after the block
    // directory has passed.
    EXPECT_EQ(disk_checks, (std::vector<std::pair<fs::path, uint64_t>>{{blocks_dir, 0}, {chain.datadir(), 2 * 192}}));
    // Each failing flush reports one fatal error, so the second one does not hide the first.
    EXPECT_EQ(chain.notifications().FatalErrors(), (std::vector<std::string>{"Disk space is too low!", "Disk space is too low!"}));
    signals.FlushQueuedCallbacks();
    EXPECT_TRUE(listener.flushed.empty());
}

TEST_F(FlushStateTest, DatabaseErrorsAreFatal)
{
    // One plain standard exception and one from the database wrapper; both must become a fatal
    // error instead of leaving the flush.
    const std::vector<std::function<void()>> failures{
        [] { throw std::runtime_error{"write failed"}; },
        [] { throw dbwrapper_error{"Fatal LevelDB error: IO error: write failed"}; },
    };
    for (const auto& failure : failures) {
        // Lives for one round, so the database is the backend again for the successful flush after
        // the loop.
        CoinsWriteProbe probe{chain.chainstate(), failure};
        const std::string reason{FailingFlush(FlushStateMode::FORCE_FLUSH)};
        EXPECT_TRUE(reason.starts_with("System error while flushing: ")) << reason;
        EXPECT_TRUE(reason.ends_with("write failed")) << reason;
        EXPECT_FALSE(Written());
        EXPECT_EQ(CacheEntries(), 1u);
        // Nothing is pruned here, so the final batch was not marked for syncing.
        EXPECT_FALSE(chain.chainstate().CoinsDB().SyncFinalBatch());
    }
    EXPECT_EQ(chain.notifications().FatalErrors(),
              (std::vector<std::string>{"System error while flushing: write failed",
                                        "System error while flushing: Fatal LevelDB error: IO error: write failed"}));
    // The cache is whole: the next flush writes it.
    EXPECT_TRUE(Flush(FlushStateMode::FORCE_FLUSH));
    EXPECT_TRUE(Written());
}

TEST_F(FlushStateTest, FailedBlockFileSyncWritesNeitherIndexNorCoins)
{
    const CBlock block{chain.MakeBlock(chain.Genesis())};
    // Storing a block creates the block file that the flush will try to sync.
    chain.StoreBlock(block, *chain.IndexHeader(block));
    ASSERT_FALSE(IndexWritten());
    // A directory in the block file's place cannot be opened for syncing.
    const fs::path block_file{chain.chainman().m_blockman.BlocksDir() / "blk00000.dat"};
    ASSERT_TRUE(fs::remove(block_file));
    ASSERT_TRUE(fs::create_directory(block_file));

    EXPECT_EQ(FailingFlush(FlushStateMode::FORCE_FLUSH), "Failed to flush block file.");
    EXPECT_EQ(chain.notifications().FatalErrors(), (std::vector<std::string>{"Failed to flush block file."}));
    // Syncing the block files is the first writing step, so its failure holds back the index and
    // the coins alike.
    EXPECT_FALSE(IndexWritten());
    EXPECT_FALSE(Written());
    EXPECT_EQ(CacheEntries(), 1u);
    signals.FlushQueuedCallbacks();
    EXPECT_TRUE(listener.flushed.empty());
}

TEST_F(FlushStateTest, FlushSignalIsQueuedAfterTheBlockFileLockWithRoleAndTipLocator)
{
    // Twenty blocks give the locator several entries to compare, not just a tip and genesis.
    const std::vector<CBlock> blocks{chain.Extend(chain.Genesis(), 20)};
    CBlockIndex* tip{chain.Lookup(blocks.back().GetHash())};
    {
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(tip);
    }
    // Another thread must be able to take the block-file lock while the signal is queued.
    // (Kept outside the probe: a waiting thread's future must not block the flush it waits for.)
    std::vector<std::future<void>> others;
    std::vector<bool> lock_free_at_insert;
    runner->on_insert = [&] {
        // The lock is tried from another thread because the queuing thread could be its holder,
        // and then its own attempt would prove nothing.
        others.push_back(std::async(std::launch::async, [&] { chain.chainman().m_blockman.BlockfileCursorForTesting(node::BlockfileType::NORMAL); }));
        // The time limit turns a lock that is still held into a failed check instead of a hang.
        lock_free_at_insert.push_back(others.back().wait_for(std::chrono::seconds{60}) == std::future_status::ready);
    };

    EXPECT_TRUE(Flush(FlushStateMode::NONE)); // writes nothing
    EXPECT_TRUE(Flush(FlushStateMode::FORCE_SYNC));
    // One element means one signal for the two flushes, since the first wrote nothing.
    EXPECT_EQ(lock_free_at_insert, std::vector<bool>{true});
    EXPECT_TRUE(listener.flushed.empty()) << "delivered on the queue, not at once";
    signals.FlushQueuedCallbacks();
    ASSERT_EQ(listener.flushed.size(), 1u);
    const auto& [role, locator]{listener.flushed[0]};
    // A lone chain state that is not built from a snapshot counts as validated and not as
    // historical.
    EXPECT_TRUE(role.validated);
    EXPECT_FALSE(role.historical);
    EXPECT_EQ(locator.vHave, BuildLocator(tip).vHave);
    EXPECT_EQ(locator.vHave.front(), tip->GetBlockHash());
    // The probe refers to local variables that end with this test, while the runner lives on in
    // the fixture.
    runner->on_insert = nullptr;
}

TEST_F(FlushStateTest, ResizeCoinsCaches)
{
    Chainstate& cs{chain.chainstate()};
    std::lock_guard lock{cs_main};
    EXPECT_TRUE(Flush(FlushStateMode::NONE)); // sets the write time
    LogCapture log;
    const size_t tip{cs.m_coinstip_cache_bytes}, db{cs.m_coinsdb_cache_bytes};
    // Unchanged sizes are a no-op: nothing is logged and nothing is written.
    EXPECT_TRUE(cs.ResizeCoinsCaches(tip, db));
    EXPECT_EQ(log.Count("resized"), 0u);
    EXPECT_FALSE(Written());

    // Growing flushes only if needed: nothing is due here.
    EXPECT_TRUE(cs.ResizeCoinsCaches(2 * tip, 3 << 20));
    EXPECT_FALSE(Written());
    EXPECT_EQ(CacheEntries(), 1u);
    // The database cache is resized first and the coins tip second; the tip goes from 1 to 2 MiB.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find("] resized coinsdb cache to 3.0 MiB"), std::string::npos) << log.lines()[0];
    EXPECT_NE(log.lines()[1].find("] resized coinstip cache to 2.0 MiB"), std::string::npos) << log.lines()[1];
    EXPECT_EQ(cs.m_coinsdb_cache_bytes, size_t{3} << 20);

    // Shrinking empties the cache.
    EXPECT_TRUE(cs.ResizeCoinsCaches(tip, db));
    // The tip budget fell from 2 back to 1 MiB, so the coins were written and dropped from memory.
    EXPECT_TRUE(Written());
    EXPECT_EQ(CacheEntries(), 0u);
}

TEST_F(FlushStateTest, LoneChainstateGetsTheWholeBudget)
{
    ChainstateManager& chainman{chain.chainman()};
    std::lock_guard lock{cs_main};
    // With a single chain state both totals pass through undivided.
    chainman.m_total_coinstip_cache = 5 << 20;
    chainman.m_total_coinsdb_cache = 7 << 20;
    chainman.MaybeRebalanceCaches();
    EXPECT_EQ(chain.chainstate().m_coinstip_cache_bytes, size_t{5} << 20);
    EXPECT_EQ(chain.chainstate().m_coinsdb_cache_bytes, size_t{7} << 20);
}

TEST_F(FlushStateTest, HistoricalAndSnapshotChainstatesSplitTheBudget)
{
    ChainstateManager& chainman{chain.chainman()};
    std::lock_guard lock{cs_main};
    Chainstate& historical{chain.chainstate()};
    CBlockIndex* base{chain.Genesis()};
    // The manager owns the new chain state; the reference stays good because it refers to the
    // object and not to the slot in the list.
    Chainstate& snapshot{*chainman.m_chainstates.emplace_back(
        std::make_unique<Chainstate>(nullptr, chainman.m_blockman, chainman, base->GetBlockHash()))};
    snapshot.m_assumeutxo = Assumeutxo::UNVALIDATED;
    // The database layer has to exist before the cache that is put on top of it, and both before
    // any resizing.
    snapshot.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
    snapshot.InitCoinsCache(1 << 20);
    snapshot.m_chain.SetTipIndex(base);
    // With a target, the first chain state becomes the historical one and the snapshot the current
    // one, as the two assertions confirm.
    historical.SetTargetBlock(base);
    ASSERT_EQ(&chainman.CurrentChainstate(), &snapshot);
    ASSERT_EQ(chainman.HistoricalChainstate(), &historical);
    // Five percent of these totals is 10 and 2 MiB, and the remaining 95 percent is 190 and 38
    // MiB.
    chainman.m_total_coinstip_cache = 200 << 20;
    chainman.m_total_coinsdb_cache = 40 << 20;

    struct Share {
        Chainstate* chainstate;
        const char* db_mib;
        const char* tip_mib;
    };
    // The smaller share goes first; each chain state logs its database budget, then its tip budget.
    const auto expect_shares = [&](const LogCapture& log, const std::vector<Share>& shares) {
        std::vector<std::string> resized;
        // A resize can flush and log other lines, so just the resize messages are kept.
        std::ranges::copy_if(log.lines(), std::back_inserter(resized), [](const std::string& l) { return l.find("] resized coins") != std::string::npos; });
        ASSERT_EQ(resized.size(), 2 * shares.size());
        for (size_t i = 0; i < shares.size(); ++i) {
            // The name includes height and tip, so neither may change between the rebalancing and
            // this check.
            const std::string name{"[" + shares[i].chainstate->ToString() + "] "};
            EXPECT_NE(resized[2 * i].find(name + "resized coinsdb cache to " + shares[i].db_mib + " MiB"), std::string::npos) << resized[2 * i];
            EXPECT_NE(resized[2 * i + 1].find(name + "resized coinstip cache to " + shares[i].tip_mib + " MiB"), std::string::npos)
                << resized[2 * i + 1];
        }
    };
    {
        LogCapture log;
        ASSERT_TRUE(chainman.IsInitialBlockDownload());
        chainman.MaybeRebalanceCaches();
        // During initial download the snapshot chain state gets the large share. Shrinking the
        // historical one first keeps the sum of the budgets within the total.
        expect_shares(log, {{&historical, "2.0", "10.0"}, {&snapshot, "38.0", "190.0"}});
        // The shares are fractions of the total, so rounding may move them by a byte.
        EXPECT_NEAR(historical.m_coinstip_cache_bytes, 10 << 20, 1);
        EXPECT_NEAR(snapshot.m_coinsdb_cache_bytes, 38 << 20, 1);
    }
    {
        LogCapture log;
        // Leaving initial download swaps the shares, so the historical chain state now gets the
        // large one.
        chainman.UpdateIBDStatus();
        ASSERT_FALSE(chainman.IsInitialBlockDownload());
        chainman.MaybeRebalanceCaches();
        expect_shares(log, {{&snapshot, "2.0", "10.0"}, {&historical, "38.0", "190.0"}});
        EXPECT_NEAR(snapshot.m_coinstip_cache_bytes, 10 << 20, 1);
        EXPECT_NEAR(historical.m_coinsdb_cache_bytes, 38 << 20, 1);
    }
    {
        // Background validation is done: the snapshot chain state takes everything.
        LogCapture log;
        // With this hash set, the manager no longer reports a historical chain state, which ends
        // the split.
        historical.m_target_utxohash = TaggedHash(9);
        chainman.MaybeRebalanceCaches();
        EXPECT_EQ(log.Count("[snapshot] allocating all cache to the snapshot chainstate"), 1u);
        // One share means two messages: the historical chain state is not resized in this round.
        expect_shares(log, {{&snapshot, "40.0", "200.0"}});
        EXPECT_EQ(snapshot.m_coinstip_cache_bytes, size_t{200} << 20);
    }
}

/** Indexes `count` headers on genesis; the entries from genesis up. The caller holds cs_main. */
std::vector<CBlockIndex*> IndexHeaders(TestChain& chain, int count)
{
    CBlockIndex* tip{chain.Genesis()};
    // Starts with genesis, so entries[h] is the entry at height h.
    std::vector<CBlockIndex*> entries{tip};
    for (int height = 1; height <= count; ++height) {
        BlockValidationState state;
        // The accepted entry is written back into `tip`, so the next header is built on it.
        EXPECT_TRUE(chain.chainman().AcceptBlockHeader(chain.MakeBlock(tip), state, &tip, /*min_pow_checked=*/true)) << state.ToString();
        entries.push_back(tip);
    }
    return entries;
}

TEST(PruneRangeTest, KeepsTheLast288Blocks)
{
    TestChain chain;
    Chainstate& cs{chain.chainstate()};
    std::lock_guard lock{cs_main};
    EXPECT_EQ(cs.GetPruneRange(100), (std::pair<int, int>{0, 0})); // only genesis
    const std::vector<CBlockIndex*> entries{IndexHeaders(chain, 300)};
    cs.m_chain.SetTipIndex(entries[200]);
    // Height 200 is below 288, so the whole chain has to be kept.
    EXPECT_EQ(cs.GetPruneRange(100), (std::pair<int, int>{0, 0}));
    cs.m_chain.SetTipIndex(entries[300]);
    // 300 - 288 = 12 is the highest block that may go. The requested height 100 is cut to that,
    // while 5 is lower and stays.
    EXPECT_EQ(cs.GetPruneRange(100), (std::pair<int, int>{0, 12}));
    EXPECT_EQ(cs.GetPruneRange(5), (std::pair<int, int>{0, 5}));

    // A snapshot chain state never stored the blocks below its base, until the snapshot is proven.
    Chainstate snapshot{nullptr, chain.chainman().m_blockman, chain.chainman(), entries[5]->GetBlockHash()};
    snapshot.m_chain.SetTipIndex(entries[300]);
    snapshot.m_assumeutxo = Assumeutxo::UNVALIDATED;
    // The base is at height 5, so the range starts one above it.
    EXPECT_EQ(snapshot.GetPruneRange(100), (std::pair<int, int>{6, 12}));
    snapshot.m_assumeutxo = Assumeutxo::VALIDATED;
    EXPECT_EQ(snapshot.GetPruneRange(100), (std::pair<int, int>{0, 12}));
}

CChainParams::RegTestOptions FastPruneRegTest()
{
    CChainParams::RegTestOptions options;
    options.fastprune = true;
    return options;
}

/**
 * A pruning node (small block files) with a tip at height 300 whose block files 0 and 1 are full,
 * the first with blocks at height 1, the second at height 5; file 2 is being written.
 */
class PruneFlushTest : public FlushTestBase
{
protected:
    // The base class builds the chain, so both the regtest options and the pruning options have to
    // be handed to it.
    PruneFlushTest()
        : FlushTestBase{FastPruneRegTest(), [](node::BlockManager::Options& options) {
                            options.prune_target_bytes = node::MIN_DISK_SPACE_FOR_BLOCK_FILES;
                            options.fast_prune = true;
                        }}
    {
        std::lock_guard lock{cs_main};
        // These are index entries without block data. Pruning looks at the tip's height, and 300
        // lets it reach height 12.
        chain.chainstate().m_chain.SetTipIndex(IndexHeaders(chain, 300).back());
        // The order gives the files their numbers: file 0 can go from prune height 1 on, file 1
        // from height 5.
        FillBlockFile(1);
        FillBlockFile(5);
    }

    /** Writes blocks at that height until the block file being written is full. */
    void FillBlockFile(int height)
    {
        node::BlockManager& blockman{chain.chainman().m_blockman};
        const int file{blockman.BlockfileCursorForTesting(node::BlockfileType::NORMAL)->file_num};
        while (blockman.BlockfileCursorForTesting(node::BlockfileType::NORMAL)->file_num == file) {
            // The genesis block serves as filler; the height passed along is what decides later
            // whether the file may go.
            ASSERT_FALSE(blockman.WriteBlock(chain.params().genesis, height).IsNull());
        }
    }
    bool BlockFileExists(int file)
    {
        return fs::exists(chain.chainman().m_blockman.BlocksDir() / fs::PathFromUtf8String(tinyformat::FormatToString("blk%05u.dat", file)));
    }
    // An empty result means the flag was not found in the database, which differs from a stored
    // false.
    std::optional<bool> PrunedFlag()
    {
        std::lock_guard lock{cs_main};
        bool value{false};
        if (!chain.chainman().m_blockman.m_block_tree_database->ReadNamedFlag("prunedblockfiles", value)) return std::nullopt;
        return value;
    }
};

TEST_F(PruneFlushTest, PruneLocksLimitTheHeight)
{
    // A lock at the largest height is registered but holds nothing back.
    constexpr int none{std::numeric_limits<int>::max()};
    struct Case {
        std::vector<std::pair<std::string, int>> locks;
        int manual_height;
        int pruned_to;
        /** The lock the log names as limiting, if any. */
        std::string limiting;
    };
    // A lock at 20 allows 20 - 11 = 9, one at 15 allows 4, and one at 5 would allow -6 and is
    // raised to 1. The last two rows swap the heights, so the lower lock has to win whichever name
    // it has.
    const Case cases[]{
        {{}, 10, 10, ""},
        {{{"index", none}}, 10, 10, ""},
        // Never below height 1, and then not the lock's own limit.
        {{{"index", 5}}, 10, 1, ""},
        // Kept 11 blocks below the lock's first height; a higher manual height is cut to that.
        {{{"index", 20}}, 100, 9, "index"},
        {{{"coinstats", 20}, {"index", 15}}, 100, 4, "index"},
        {{{"coinstats", 15}, {"index", 20}}, 100, 4, "coinstats"},
    };
    Chainstate& cs{chain.chainstate()};
    LogCategoryOn prune{KXLog::PRUNE};
    for (const Case& c : cases) {
        {
            std::lock_guard lock{cs_main};
            // Locks stay in the manager between rows, so the old ones have to go first.
            chain.chainman().m_blockman.m_prune_lock_map.clear();
            for (const auto& [name, height] : c.locks) chain.chainman().m_blockman.SetPruneLock(name, node::PruneLock{height});
        }
        LogCapture log;
        PruneBlockFilesManual(cs, c.manual_height);
        // The blank after the number matters: without it, a height of 1 would also match a line
        // that says 10.
        EXPECT_EQ(log.Count(tinyformat::FormatToString("Prune (Manual): prune_height=%d ", c.pruned_to)), 1u) << c.manual_height << " " << c.pruned_to;
        // A lock that was passed over for the minimum height of 1 is not named as the limit.
        EXPECT_EQ(log.Count("limited pruning to height"), c.limiting.empty() ? 0u : 1u) << c.pruned_to;
        if (!c.limiting.empty()) {
            EXPECT_EQ(log.Count(tinyformat::FormatToString("%s limited pruning to height %d", c.limiting, c.pruned_to)), 1u);
        }
    }
}

TEST_F(PruneFlushTest, ManualPruneOfAChainAtGenesisPrunesNothing)
{
    {
        std::lock_guard lock{cs_main};
        // At height 0 no block is old enough to go, whatever height is asked for.
        chain.chainstate().m_chain.SetTipIndex(chain.Genesis());
    }
    PruneBlockFilesManual(chain.chainstate(), 10);
    EXPECT_TRUE(BlockFileExists(0));
    EXPECT_FALSE(chain.chainman().m_blockman.m_have_pruned);
}

TEST_F(PruneFlushTest, OfTwoEqualLocksTheLogNamesTheLastOne)
{
    std::string last;
    {
        std::lock_guard lock{cs_main};
        node::BlockManager& blockman{chain.chainman().m_blockman};
        blockman.SetPruneLock("coinstats", node::PruneLock{20});
        blockman.SetPruneLock("index", node::PruneLock{20});
        // Ends with the name the map yields last, so the test does not depend on how the map is
        // ordered.
        for (const auto& entry : blockman.m_prune_lock_map) last = entry.first;
    }
    LogCapture log;
    LogCategoryOn prune{KXLog::PRUNE};
    PruneBlockFilesManual(chain.chainstate(), 100);
    // Counts the line under any name, so together with the next check it shows that the other lock
    // is not named too.
    EXPECT_EQ(log.Count("limited pruning to height 9"), 1u);
    EXPECT_EQ(log.Count(last + " limited pruning to height 9"), 1u);
}

TEST_F(PruneFlushTest, FirstPruneWritesTheFlagOnce)
{
    node::BlockManager& blockman{chain.chainman().m_blockman};
    // Before any pruning the flag is absent.
    EXPECT_EQ(PrunedFlag(), std::nullopt);
    // Height 3 covers file 0, whose blocks are at height 1, but not file 1 at height 5.
    PruneBlockFilesManual(chain.chainstate(), 3);
    EXPECT_FALSE(BlockFileExists(0));
    EXPECT_TRUE(BlockFileExists(1));
    EXPECT_EQ(PrunedFlag(), true);
    EXPECT_TRUE(blockman.m_have_pruned);
    EXPECT_TRUE(Written()) << "a prune-driven write syncs the coins";
    EXPECT_EQ(CacheEntries(), 1u);

    // A later prune leaves the flag alone (here turned off to show it).
    {
        std::lock_guard lock{cs_main};
        // Set to false by hand: if the next prune wrote the flag again, it would read true at the
        // end.
        blockman.m_block_tree_database->WriteNamedFlag("prunedblockfiles", false);
    }
    // Height 10 is within the limit of 12 and above file 1's blocks, so this prune does remove a
    // file.
    PruneBlockFilesManual(chain.chainstate(), 10);
    EXPECT_FALSE(BlockFileExists(1));
    EXPECT_EQ(PrunedFlag(), false);
}

TEST_F(PruneFlushTest, CoinsAreWrittenAndSyncedBeforeAnyFileIsUnlinked)
{
    Chainstate& cs{chain.chainstate()};
    std::vector<std::pair<bool, bool>> synced_and_file_present;
    {
        // The probe runs inside the coins write and notes whether the write will be synced and
        // whether the file to prune still exists. Were the file unlinked first, a crash could
        // leave older coins on disk whose missing blocks can no longer be read.
        CoinsWriteProbe probe{cs, [&] { synced_and_file_present.emplace_back(cs.CoinsDB().SyncFinalBatch(), BlockFileExists(0)); }};
        BlockValidationState state;
        // This mode writes nothing by itself; the manual prune height 3 is what causes the write.
        EXPECT_TRUE(cs.FlushStateToDisk(state, FlushStateMode::NONE, 3));
    }
    // Exactly one coins write, synced and with file 0 still in place.
    EXPECT_EQ(synced_and_file_present, (std::vector<std::pair<bool, bool>>{{true, true}}));
    EXPECT_FALSE(BlockFileExists(0));
    EXPECT_TRUE(Written());
    // The mark is taken back after the write, so ordinary writes do not pay for a sync.
    EXPECT_FALSE(cs.CoinsDB().SyncFinalBatch()) << "only a write before unlinking is synced";

    // Without files to prune nothing is synced.
    synced_and_file_present.clear();
    CoinsWriteProbe probe{cs, [&] { synced_and_file_present.emplace_back(cs.CoinsDB().SyncFinalBatch(), BlockFileExists(1)); }};
    EXPECT_TRUE(Flush(FlushStateMode::FORCE_SYNC));
    // File 1 is still there and not due, so this write goes unsynced.
    EXPECT_EQ(synced_and_file_present, (std::vector<std::pair<bool, bool>>{{false, true}}));
}

TEST_F(PruneFlushTest, FailedCoinsWriteKeepsTheFilesToPrune)
{
    Chainstate& cs{chain.chainstate()};
    CoinsWriteProbe probe{cs, [] { throw dbwrapper_error{"Fatal LevelDB error: IO error: no space"}; }};
    // The write is due to the prune, so its failure has to stop the flush before the files are
    // unlinked.
    EXPECT_EQ(FailingFlush(FlushStateMode::NONE, 3), "System error while flushing: Fatal LevelDB error: IO error: no space");
    EXPECT_TRUE(BlockFileExists(0));
    // The sync mark is taken back even though the write ended in an exception.
    EXPECT_FALSE(cs.CoinsDB().SyncFinalBatch());
}

TEST_F(PruneFlushTest, WrappersOnlyLogFailures)
{
    // Each flush below fails at the disk-space check for the block directory.
    full_dir = chain.chainman().m_blockman.BlocksDir();
    Chainstate& cs{chain.chainstate()};
    LogCapture log;
    // These functions return nothing, so the log line is how a caller's failure becomes visible.
    cs.ForceFlushStateToDisk();
    EXPECT_EQ(log.Count("Failed to force flush state (Disk space is too low!)"), 1u);

    PruneBlockFilesManual(cs, 3);
    EXPECT_EQ(log.Count("Failed to flush state after manual prune (Disk space is too low!)"), 1u);

    // The automatic prune: far behind the best header during initial download, so file 1 goes.
    CBlockIndex far_header;
    far_header.nHeight = 2000;
    // Makes the node at height 300 look 1,700 blocks behind. The real pointer is kept, because
    // far_header is a local object that must not stay in the manager.
    CBlockIndex* const best_header{std::exchange(chain.chainman().m_best_header, &far_header)};
    cs.PruneAndFlush();
    chain.chainman().m_best_header = best_header;
    EXPECT_EQ(log.Count("Failed to flush state (Disk space is too low!)"), 1u);
    // The request for a prune check is used up even though the flush failed.
    EXPECT_FALSE(chain.chainman().m_blockman.m_prune_check_pending);
    // The file was chosen for pruning, but the flush failed before the step that unlinks files.
    EXPECT_TRUE(BlockFileExists(1));
    // One fatal error for each of the three functions.
    EXPECT_EQ(chain.notifications().FatalErrors().size(), 3u);
}

} // namespace
