// The index framework over a regtest chain with a real LevelDB: a recording index logs every hook
// call (and can be told to fail or throw) while the framework syncs, rewinds, follows events and
// commits its best-block record.
#include <index/base.h>

#include <chain.h>
#include <crypto/hex_base.h>
#include <dbwrapper.h>
#include <interfaces/chain.h>
#include <kernel/chainstate_role.h>
#include <node/context.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <test/util/activation_fixture.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_node_context.h>
#include <test/util/log_capture.h>
#include <test/util/message_box_recorder.h>
#include <test/util/mock_time.h>
#include <test/util/raw_leveldb.h>
#include <undo.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives an index built on BaseIndex through its life and compares the hook log, the in-memory
// best block and the stored locator with exact expectations. A test usually mines blocks, makes an
// index over a directory that outlives it, runs Init, StartBackgroundSync and Stop, and then reads
// the log. Stop also ends event delivery, so tests of the event path call Init a second time,
// which at the tip marks the index as synced. Hooks run on the sync thread or on the validation
// queue's thread, hence the atomics and the mutex around the log. LevelDB allows one open handle
// per directory, so the index is destroyed before its database is opened directly.
const std::string NAME{"recordindex"};

/** Logs each hook call as text; told to fail or throw per hook; notes two hooks running at once. */
class RecordingIndex : public BaseIndex
{
public:
    RecordingIndex(node::NodeContext& node, const fs::path& dir, BlockDataOptions options = {})
        : BaseIndex{interfaces::MakeChain(node), NAME}, m_db{std::make_unique<IndexDB>(dir, size_t{1} << 20)}, m_options{options}
    {
    }
    ~RecordingIndex() override
    {
        // Must happen in this destructor, not later in the base: a sync thread or event still
        // running calls the overrides and uses the database, mutex and log, which are gone once
        // this body has ended and the members are destroyed.
        Interrupt();
        Stop();
    }

    bool AllowPrune() const override { return allow_prune; }
    IndexDB& GetDB() const override { return *m_db; }
    BlockDataOptions CustomOptions() override { return m_options; }

    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override
    {
        Record("init " + (block ? std::to_string(block->height) : std::string{"none"}));
        return !fail_init;
    }
    bool CustomAppend(const interfaces::BlockInfo& block) override
    {
        // Taken before the log line and the callback, so the time spent in on_append counts as
        // being inside the hook. Being a scope object, it also lowers the counter when the hook
        // leaves by the exception below.
        const HookScope scope{*this};
        Record("append " + Describe(block));
        // Runs before the two flags are read, so a callback can make the very block it is called
        // for fail: setting fail_append at height 2 refuses block 2, not block 3.
        if (on_append) on_append(block.height);
        if (throw_append) throw dbwrapper_error{"disk full"};
        return !fail_append;
    }
    bool CustomRemove(const interfaces::BlockInfo& block) override
    {
        const HookScope scope{*this};
        Record("remove " + Describe(block));
        return !fail_remove;
    }
    bool CustomCommit(CDBBatch& batch) override
    {
        const HookScope scope{*this};
        Record("commit");
        // Adds a record of the index's own to the batch the framework passes in. It is added even
        // when the hook then returns false, so a refused commit has something in its batch that
        // must not reach the disk.
        batch.Write(uint8_t{'r'}, uint32_t{7});
        return !fail_commit;
    }

    std::vector<std::string> Log() const
    {
        // Returns a copy made under the lock, since a hook on another thread may be appending a
        // line at the same moment.
        std::lock_guard lock{m_mutex};
        return m_log;
    }
    void ClearLog()
    {
        std::lock_guard lock{m_mutex};
        m_log.clear();
    }
    /** The log without commits: flushes of the chain state may add them at any time. */
    std::vector<std::string> Changes() const
    {
        std::vector<std::string> lines;
        for (const std::string& line : Log()) {
            if (line != "commit") lines.push_back(line);
        }
        return lines;
    }
    size_t Count(const std::string& prefix) const
    {
        size_t count{0};
        // The search is anchored at position 0, so this counts lines that start with the prefix.
        // "append" counts each append, while "append 1" would also count "append 10".
        for (const std::string& line : Log()) count += line.rfind(prefix, 0) == 0;
        return count;
    }
    const CBlockIndex* Best() const { return m_best_block.load(); }
    bool Synced() const { return m_synced.load(); }
    using BaseIndex::FatalErrorFormatted;
    using BaseIndex::SetBestBlock;

    std::atomic<bool> allow_prune{false};
    std::atomic<bool> fail_init{false};
    std::atomic<bool> fail_append{false};
    std::atomic<bool> fail_remove{false};
    std::atomic<bool> fail_commit{false};
    std::atomic<bool> throw_append{false};
    // Unlike the flags this is not atomic, so assign it only while no hook can be running: before
    // the sync starts, after Stop, or before new blocks are connected.
    std::function<void(int)> on_append;
    std::atomic<bool> overlapped{false};

private:
    struct HookScope {
        RecordingIndex& index;
        explicit HookScope(RecordingIndex& i) : index{i}
        {
            // fetch_add returns the value before the increment. A lone hook sees 0; a second one
            // entering meanwhile sees 1 and sets the flag. Nothing clears the flag, so a single
            // overlap is still visible at the end of a test.
            if (index.m_in_hook.fetch_add(1) != 0) index.overlapped = true;
        }
        ~HookScope() { index.m_in_hook.fetch_sub(1); }
    };

    static std::string Describe(const interfaces::BlockInfo& block)
    {
        // Shows which data the framework handed over: a block at height 3 with its body and an
        // empty undo record reads "3 block undo0", and one with neither reads "3". The number
        // after undo is the count of its transaction entries.
        std::string text{std::to_string(block.height)};
        if (block.data) text += " block";
        if (block.undo_data) text += " undo" + std::to_string(block.undo_data->vtxundo.size());
        return text;
    }
    void Record(std::string line)
    {
        std::lock_guard lock{m_mutex};
        m_log.push_back(std::move(line));
    }

    std::unique_ptr<IndexDB> m_db;
    BlockDataOptions m_options;
    std::atomic<int> m_in_hook{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_log;
};

/** Only the required hooks: the rest are the framework's defaults. */
class PlainIndex : public BaseIndex
{
public:
    explicit PlainIndex(node::NodeContext& node) : BaseIndex{interfaces::MakeChain(node), "plain"} {}
    bool AllowPrune() const override { return false; }
    // Throws, so a default hook that reached for the database would fail its test instead of
    // passing unnoticed.
    IndexDB& GetDB() const override { throw std::logic_error{"no database"}; }
};

// Both ends are included: Appends(4, 5) gives "append 4 block" and "append 5 block". A range whose
// start lies above its end gives an empty list.
std::vector<std::string> Appends(int from, int to, const std::string& suffix = " block")
{
    std::vector<std::string> lines;
    for (int height{from}; height <= to; ++height) lines.push_back("append " + std::to_string(height) + suffix);
    return lines;
}

class IndexFramework : public ActivationTest
{
protected:
    // The test miner pays the first subsidy in every block: no halving within the test chains.
    IndexFramework() : ActivationTest{ChangedRegTest([](CChainParams& params) { params.consensus.subsidyHalvingInterval = 1'000'000; })}
    {
        lent.Chainman(chain.chainman()).Signals(signals);
        lent.node.warnings = std::make_unique<node::Warnings>();
        // Stands in for the node's shutdown request: it counts the calls for ExpectFatal, and
        // returns an answer that a test can turn to false to take the path where the request
        // fails.
        lent.node.shutdown_request = [this] {
            ++shutdown_requests;
            return shutdown_answer.load();
        };
        ServeQueue();
    }
    ~IndexFramework() override
    {
        // The index goes first, while the node context, chain and queue it works with still exist.
        // Its destructor stops the sync thread and ends event delivery before the scheduler is
        // joined.
        index.reset();
        // The service thread may not have started serving yet: join it whenever it exists.
        if (scheduler.serviceThread.joinable()) scheduler.stopAndJoin();
    }

    /** Mines `count` blocks on the tip and activates them; the queue has delivered their events. */
    void Mine(int count)
    {
        // Computed before activation moves the tip, so the final check compares against the
        // starting height plus count.
        const int target{TipHeight() + count};
        Branch(Tip(), count);
        Activate();
        // Waits until the callbacks queued so far have run. Without it a test could read the
        // index's log before the new blocks' events had reached it.
        signals.SyncWithValidationInterfaceQueue();
        ASSERT_EQ(TipHeight(), target);
    }
    RecordingIndex& MakeIndex(BlockDataOptions options = {})
    {
        // Needed before make_unique: a plain assignment would construct the new index, and open
        // the database, while the old one still held it. The directory is kept, so the new index
        // finds the old records. References returned by earlier calls dangle from here on.
        index.reset();
        index = std::make_unique<RecordingIndex>(lent.node, db_dir.path() / "db", options);
        return *index;
    }
    /** Inits, syncs and waits for the sync thread to end. */
    void SyncIndex(RecordingIndex& idx)
    {
        ASSERT_TRUE(idx.Init());
        ASSERT_TRUE(idx.StartBackgroundSync());
        // Joins the sync thread without interrupting it, so the sync runs to its own end. The
        // index also stops receiving events; a caller that wants them must call Init again.
        idx.Stop();
    }
    CBlockLocator StoredLocator()
    {
        // Closes the database so that it can be opened directly below. A reference to the index
        // held by the caller is invalid after this call.
        index.reset();
        return BaseIndex::IndexDB{db_dir.path() / "db", 1 << 20}.ReadLocator();
    }
    /** Shared, as the validation events carry it. */
    std::shared_ptr<const CBlock> ReadBlockAt(const CBlockIndex& entry) { return std::make_shared<const CBlock>(ActivationTest::ReadBlockAt(entry)); }
    /** The fatal route was taken exactly once with this message. */
    void ExpectFatal(const std::string& message)
    {
        // Exactly one warning and one shutdown request are accepted, so a test that provokes a
        // second fatal error must first put back the warnings, the exit code and the counter.
        const std::vector<bilingual_str> warnings{lent.node.warnings->ListMessages()};
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].original, message);
        EXPECT_EQ(lent.node.exit_code.load(), 1);
        EXPECT_EQ(shutdown_requests.load(), 1);
    }

    LentNodeContext lent;
    std::atomic<int> shutdown_requests{0};
    std::atomic<bool> shutdown_answer{true};
    // Declared before the index, so the directory outlives it when members are destroyed in
    // reverse order.
    TempDir db_dir;
    std::unique_ptr<RecordingIndex> index;
};

constexpr kernel::ChainstateRole VALIDATED{};

} // namespace

TEST_F(IndexFramework, InitOfAnEmptyDatabaseStartsWithoutBestBlock)
{
    Mine(3);
    RecordingIndex& idx{MakeIndex()};
    ASSERT_TRUE(idx.Init());
    EXPECT_EQ(idx.Log(), std::vector<std::string>{"init none"});
    EXPECT_EQ(idx.Best(), nullptr);
    EXPECT_FALSE(idx.Synced());
    // With a null best block the summary falls back to height 0 and the genesis hash although
    // nothing has been indexed, so those values alone do not show that genesis was processed.
    const IndexSummary summary{idx.GetSummary()};
    EXPECT_EQ(summary.name, NAME);
    EXPECT_EQ(summary.best_block_height, 0);
    EXPECT_EQ(summary.best_block_hash, chain.params().genesis.GetHash());
}

TEST_F(IndexFramework, InitTakesTheStoredBestBlockAndIsSyncedOnlyAtTheTip)
{
    Mine(4);
    // A competing block at height 3 that is never activated: it is in the block index but not on
    // the active chain.
    const std::vector<CBlockIndex*> stale{Branch(At(2), 1)};
    struct Case {
        const char* what;
        const CBlockIndex* stored;
        bool synced;
        const char* init_line;
    };
    // The last two cases both give "init 3" and differ only in the block pointer. A stored block
    // off the active chain is still taken as the best block, unsynced; leaving that branch is the
    // work of the sync, not of Init.
    for (const Case& c : {Case{"tip", At(4), true, "init 4"}, Case{"below tip", At(3), false, "init 3"},
                          Case{"stale branch", stale[0], false, "init 3"}}) {
        // Closes the previous case's database before the locator is written through a separate
        // handle.
        index.reset();
        {
            BaseIndex::IndexDB db{db_dir.path() / "db", 1 << 20};
            CDBBatch batch{db};
            db.WriteLocator(batch, BuildLocator(c.stored));
            db.WriteBatch(batch);
        }
        RecordingIndex& idx{MakeIndex()};
        ASSERT_TRUE(idx.Init()) << c.what;
        EXPECT_EQ(idx.Best(), c.stored) << c.what;
        EXPECT_EQ(idx.Synced(), c.synced) << c.what;
        EXPECT_EQ(idx.Log(), std::vector<std::string>{c.init_line}) << c.what;
    }
}

TEST_F(IndexFramework, InitFailsForAnUnknownBestBlockOrAFailingCustomInit)
{
    Mine(2);
    {
        BaseIndex::IndexDB db{db_dir.path() / "db", 1 << 20};
        CDBBatch batch{db};
        // The unknown hash comes first and the known genesis hash second. Init must judge by the
        // first entry alone: falling back to genesis, as a locator search would, makes this test
        // fail.
        db.WriteLocator(batch, CBlockLocator{{uint256::FromHex(std::string(64, 'e')).value(), At(0)->GetBlockHash()}});
        db.WriteBatch(batch);
    }
    MessageBoxRecorder boxes;
    RecordingIndex& idx{MakeIndex()};
    EXPECT_FALSE(idx.Init());
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].message.original, "best block of recordindex not found. Please rebuild the index.");
    // The lookup fails before CustomInit is reached, so the derived index has not been told
    // anything.
    EXPECT_TRUE(idx.Log().empty());
    // The inner handler checks the message and rethrows, since EXPECT_THROW itself checks only the
    // type.
    EXPECT_THROW(
        {
            try {
                idx.StartBackgroundSync();
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "Error: Cannot start a non-initialized index");
                throw;
            }
        },
        std::logic_error);

    RecordingIndex& fresh{MakeIndex()};
    // Removes the unknown locator left by the first half. Otherwise Init would fail on it again
    // and the refusal by CustomInit would not be tested.
    fresh.GetDB().Erase(uint8_t{'B'});
    fresh.fail_init = true;
    EXPECT_FALSE(fresh.Init());
    EXPECT_THROW(fresh.StartBackgroundSync(), std::logic_error);
}

TEST_F(IndexFramework, HookDefaultsAcceptEverythingAndAskForNoData)
{
    PlainIndex plain{lent.node};
    // The plain index has no database to offer, so the batch for CustomCommit is made from a
    // separate one held in memory.
    BaseIndex::IndexDB db{db_dir.path() / "plain", 1 << 20, /*f_memory=*/true};
    CDBBatch batch{db};
    EXPECT_TRUE(plain.CustomCommit(batch));
    const uint256 hash;
    const interfaces::BlockInfo info{hash};
    EXPECT_TRUE(plain.CustomInit(std::nullopt));
    EXPECT_TRUE(plain.CustomInit(interfaces::BlockRef{hash, 3}));
    EXPECT_TRUE(plain.CustomAppend(info));
    EXPECT_TRUE(plain.CustomRemove(info));
    const BlockDataOptions options{plain.CustomOptions()};
    EXPECT_FALSE(options.undo_on_append);
    EXPECT_FALSE(options.block_on_remove);
    EXPECT_FALSE(options.undo_on_remove);
}

TEST_F(IndexFramework, BestBlockRecordIsTheVersionedLocatorUnderKeyB)
{
    Mine(2);
    SyncIndex(MakeIndex());
    // A locator lists its hashes from the newest block back to genesis; on a chain this short no
    // height is skipped.
    const std::vector<uint256> expected{At(2)->GetBlockHash(), At(1)->GetBlockHash(), At(0)->GetBlockHash()};
    EXPECT_EQ(StoredLocator().vHave, expected);

    const std::map<std::string, std::string> entries{RawEntries(db_dir.path() / "db")};
    const auto record{entries.find("B")};
    ASSERT_NE(record, entries.end());
    // The explicit length keeps the zero byte, where a plain C string would end. Five leading
    // bytes and three 32-byte hashes make 5 + 3 * 32 = 101, the size checked below.
    std::string value{"\x80\x11\x01\x00\x03", 5};
    for (const uint256& hash : expected) value.append(reinterpret_cast<const char*>(hash.data()), 32);
    EXPECT_EQ(record->second.size(), 101u);
    EXPECT_EQ(HexEncode(std::span{reinterpret_cast<const uint8_t*>(record->second.data()), record->second.size()}),
              HexEncode(std::span{reinterpret_cast<const uint8_t*>(value.data()), value.size()}));
}

TEST_F(IndexFramework, UnparseableRecordReadsEmptyAndTheIndexStartsAgainFromGenesis)
{
    Mine(2);
    {
        BaseIndex::IndexDB db{db_dir.path() / "db", 1 << 20};
        // A single byte is too short to be a locator. Reading it must yield an empty locator, not
        // an error, which Init then treats like a database without a record.
        db.Write(uint8_t{'B'}, uint8_t{7});
        EXPECT_TRUE(db.ReadLocator().vHave.empty());
    }
    RecordingIndex& idx{MakeIndex()};
    SyncIndex(idx);
    std::vector<std::string> expected{"init none"};
    for (const std::string& line : Appends(0, 2)) expected.push_back(line);
    expected.push_back("commit");
    EXPECT_EQ(idx.Log(), expected);
    EXPECT_EQ(StoredLocator().vHave.front(), At(2)->GetBlockHash());
}

TEST_F(IndexFramework, GenesisOnlyChainIsIndexedAndEnabledAtHeightZero)
{
    LogCapture log;
    RecordingIndex& idx{MakeIndex({.undo_on_append = true})};
    SyncIndex(idx);
    // Genesis has no undo record on disk, yet an index that asks for undo data still gets an
    // object, with no entries, so its hook needs no null case for height 0.
    EXPECT_EQ(idx.Log(), (std::vector<std::string>{"init none", "append 0 block undo0", "commit"}));
    EXPECT_TRUE(idx.Synced());
    EXPECT_EQ(log.Count("recordindex is enabled at height 0"), 1u);
    EXPECT_EQ(log.Count("recordindex thread start"), 1u);
    EXPECT_EQ(log.Count("recordindex thread exit"), 1u);
}

TEST_F(IndexFramework, SyncAppendsInChainOrderWithUndoDataOnlyWhenAsked)
{
    Mine(500);
    for (const bool undo : {false, true}) {
        RecordingIndex& idx{MakeIndex({.undo_on_append = undo})};
        // Both rounds share one directory. Without erasing the record, the second round would
        // start at block 500 and append nothing. It must happen before Init reads the record.
        idx.GetDB().Erase(uint8_t{'B'});
        SyncIndex(idx);
        std::vector<std::string> expected{"init none", undo ? "append 0 block undo0" : "append 0 block"};
        // Each regtest block here holds only its coinbase: its undo record has no entries.
        for (const std::string& line : Appends(1, 500, undo ? " block undo0" : " block")) expected.push_back(line);
        expected.push_back("commit");
        EXPECT_EQ(idx.Log(), expected) << undo;
        EXPECT_EQ(idx.Best(), At(500));
    }
}

TEST_F(IndexFramework, SyncCommitsAndLogsProgressOnlyAfterThirtySeconds)
{
    Mine(40);
    LogCapture log;
    MockTimeScope clock{std::chrono::seconds{1'000'000}};
    RecordingIndex& idx{MakeIndex()};
    // 30 s after the start at block 10; 29 s later at block 20; 30 s after block 10 at block 30.
    idx.on_append = [&](int height) {
        if (height == 10) clock.Set(std::chrono::seconds{1'000'030});
        if (height == 20) clock.Set(std::chrono::seconds{1'000'059});
        if (height == 30) clock.Set(std::chrono::seconds{1'000'060});
    };
    SyncIndex(idx);
    std::vector<std::string> expected{"init none"};
    // The commit comes after the append that moved the clock, so it covers that block: the first
    // falls after block 10 and the second after block 30. The third is the one made at the end of
    // the sync, which logs no progress line.
    for (const auto& [from, to] : {std::pair{0, 10}, std::pair{11, 30}, std::pair{31, 40}}) {
        for (const std::string& line : Appends(from, to)) expected.push_back(line);
        expected.push_back("commit");
    }
    EXPECT_EQ(idx.Log(), expected);
    EXPECT_EQ(log.Count("Syncing recordindex with block chain from height 10"), 1u);
    EXPECT_EQ(log.Count("Syncing recordindex with block chain from height 30"), 1u);
    EXPECT_EQ(log.Count("Syncing recordindex with block chain"), 2u);
}

TEST_F(IndexFramework, SyncRewindsAnAbandonedBranchNewestFirstWithTheAskedData)
{
    struct Case {
        BlockDataOptions options;
        std::string remove_suffix;
    };
    for (const Case& c : {Case{{}, ""}, Case{{.block_on_remove = true}, " block"}, Case{{.block_on_remove = true, .undo_on_remove = true}, " block undo0"}}) {
        // A fresh chain per case: the index ends on a branch that then loses.
        const CBlockIndex* fork{Tip()};
        const std::vector<CBlockIndex*> first{Branch(fork, 3)};
        Activate();
        RecordingIndex& idx{MakeIndex(c.options)};
        SyncIndex(idx);
        // The index is gone while the chain switches branches, so the removals logged later can
        // only come from the next sync's rewind, not from events.
        index.reset();
        // Five blocks on the same fork outweigh the three already active, so activation abandons
        // the first branch.
        const std::vector<CBlockIndex*> second{Branch(fork, 5)};
        Activate();
        signals.SyncWithValidationInterfaceQueue();

        RecordingIndex& again{MakeIndex(c.options)};
        SyncIndex(again);
        const int base{fork->nHeight};
        std::vector<std::string> expected{"init " + std::to_string(base + 3)};
        // With the fork at height 5 this expects "init 8", removals of 8, 7 and 6, then appends of
        // 6 to 10. The fork block itself is neither removed nor appended.
        for (int height{base + 3}; height > base; --height) expected.push_back("remove " + std::to_string(height) + c.remove_suffix);
        for (const std::string& line : Appends(base + 1, base + 5)) expected.push_back(line);
        expected.push_back("commit");
        EXPECT_EQ(again.Log(), expected);
        EXPECT_EQ(again.Best(), second.back());
        // Closes the database so that it can be wiped for the next case.
        index.reset();
        { BaseIndex::IndexDB{db_dir.path() / "db", 1 << 20, false, /*f_wipe=*/true}; }
    }
}

TEST_F(IndexFramework, SyncFailuresEndInTheFatalRoute)
{
    Mine(5);
    const std::string hash2{At(2)->GetBlockHash().ToString()};
    const std::string hash3{At(3)->GetBlockHash().ToString()};
    struct Case {
        const char* what;
        std::function<void(RecordingIndex&)> arrange;
        std::function<void()> restore;
        std::string message;
    };
    CBlockIndex* entry3{At(3)};
    // Saved because two cases damage the block index entry of block 3. Unless it is put back, the
    // following case would fail for the wrong reason.
    const int file3{entry3->nFile};
    const unsigned undo3{entry3->nUndoPos};
    const std::vector<Case> cases{
        {"append refused", [](RecordingIndex& i) { i.fail_append = true; }, [] {}, "Failed to write block " + hash2 + " to index database"},
        {"block unreadable", [&](RecordingIndex&) { entry3->nFile = 999; }, [&] { entry3->nFile = file3; }, "Failed to read block " + hash3 + " from disk"},
        {"undo unreadable", [&](RecordingIndex&) { entry3->nUndoPos = 1u << 30; }, [&] { entry3->nUndoPos = undo3; },
         "Failed to read undo block data " + hash3 + " from disk"},
    };
    for (const Case& c : cases) {
        // ExpectFatal accepts a single warning, exit code and shutdown request, so each case
        // starts from a clean record of them.
        lent.node.warnings = std::make_unique<node::Warnings>();
        lent.node.exit_code = 0;
        shutdown_requests = 0;
        RecordingIndex& idx{MakeIndex({.undo_on_append = true})};
        idx.GetDB().Erase(uint8_t{'B'});
        // Arranges the fault from inside the append of block 2. The refusal flag is read after
        // this callback and so hits block 2, while the damaged file number or undo position is
        // first met when block 3 is read, which is why the expected messages name different
        // hashes.
        idx.on_append = [&, arranged = false](int height) mutable {
            if (height == 2 && !arranged) {
                arranged = true;
                // The block index entries are guarded by cs_main, and this runs on the sync
                // thread.
                std::lock_guard lock{cs_main};
                c.arrange(idx);
            }
        };
        SyncIndex(idx);
        {
            std::lock_guard lock{cs_main};
            c.restore();
        }
        ExpectFatal(c.message);
        EXPECT_FALSE(idx.Synced()) << c.what;
        EXPECT_EQ(idx.Count("commit"), 0u) << c.what;
    }
}

TEST_F(IndexFramework, RewindFailureDuringSyncIsFatal)
{
    const CBlockIndex* fork{Tip()};
    const std::vector<CBlockIndex*> first{Branch(fork, 2)};
    Activate();
    SyncIndex(MakeIndex());
    index.reset();
    Branch(fork, 4);
    Activate();
    signals.SyncWithValidationInterfaceQueue();
    RecordingIndex& idx{MakeIndex()};
    idx.fail_remove = true;
    SyncIndex(idx);
    ExpectFatal("Failed to rewind recordindex to a previous chain tip");
    // The rewind comes before any append, so a failure there must not let blocks of the new branch
    // be stacked on the old one. The stored locator still names the old branch's tip, and a
    // restart would try the rewind again.
    EXPECT_EQ(idx.Count("append"), 0u);
    EXPECT_EQ(StoredLocator().vHave.front(), first.back()->GetBlockHash());
}

TEST_F(IndexFramework, FatalErrorFormattedAbortsTheNode)
{
    MessageBoxRecorder boxes;
    RecordingIndex& idx{MakeIndex()};
    idx.FatalErrorFormatted("First block connected is not the genesis block (height=%d)", 5);
    ExpectFatal("First block connected is not the genesis block (height=5)");
    EXPECT_EQ(lent.node.warnings->ListMessages()[0].translated, "First block connected is not the genesis block (height=5)");
    ASSERT_EQ(boxes.boxes().size(), 1u);
    // The message is checked in two pieces around a part that is left open, where the box says
    // where to look for details.
    EXPECT_NE(boxes.boxes()[0].message.original.find("A fatal internal error occurred, see "), std::string::npos);
    EXPECT_NE(boxes.boxes()[0].message.original.find(" for details: First block connected is not the genesis block (height=5)"),
              std::string::npos);

    LogCapture log;
    // The second error is raised only after ExpectFatal has run, because it adds another shutdown
    // request. The refused request must be logged, not silently dropped.
    shutdown_answer = false;
    idx.FatalErrorFormatted("Failed to rewind %s to a previous chain tip", NAME);
    EXPECT_EQ(log.Count("Failed to send shutdown signal"), 1u);
}

TEST_F(IndexFramework, ConnectedBlocksAreAppendedOnceSynced)
{
    Mine(3);
    RecordingIndex& idx{MakeIndex()};
    ASSERT_TRUE(idx.Init());
    // Before the sync has finished, events change nothing.
    idx.BlockConnected(VALIDATED, ReadBlockAt(*At(3)), At(3));
    EXPECT_EQ(idx.Log(), std::vector<std::string>{"init none"});
    ASSERT_TRUE(idx.StartBackgroundSync());
    idx.Stop();
    // Stop ended event delivery. Init registers again, and as the stored best block is the tip,
    // the index counts as synced without another sync thread.
    ASSERT_TRUE(idx.Init());
    idx.ClearLog();

    Mine(2);
    // Compares the log without commits, since a flush of the chain state may add one between the
    // two appends.
    EXPECT_EQ(idx.Changes(), Appends(4, 5));
    EXPECT_EQ(idx.Best(), At(5));

    // An unvalidated chain state's events are ignored.
    const std::vector<CBlockIndex*> more{Branch(At(5), 1)};
    idx.BlockConnected({.validated = false}, ReadBlockAt(*more[0]), more[0]);
    EXPECT_EQ(idx.Best(), At(5));

    // A block whose parent is not on the index's branch: a warning and nothing else.
    LogCapture log;
    // Makes competing blocks at heights 3 and 4. The second is delivered, and its parent is the
    // competing block 3, which is not an ancestor of the index's block 5.
    const std::vector<CBlockIndex*> stale{Branch(At(2), 2)};
    idx.BlockConnected(VALIDATED, ReadBlockAt(*stale[1]), stale[1]);
    EXPECT_EQ(log.Count("Block " + stale[1]->GetBlockHash().ToString() + " does not connect to an ancestor of known best chain (tip=" +
                        At(5)->GetBlockHash().ToString() + "); not updating index"),
              1u);
    EXPECT_EQ(idx.Best(), At(5));
    EXPECT_EQ(idx.Changes(), Appends(4, 5));

    // A block already held: rewound to its parent and indexed again.
    idx.ClearLog();
    // The parent, block 3, is an ancestor of the current best block 5, so the index rewinds to 3
    // by removing 5 and then 4, and appends 4. Block 5 is not put back, which leaves 4 as the best
    // block.
    idx.BlockConnected(VALIDATED, ReadBlockAt(*At(4)), At(4));
    EXPECT_EQ(idx.Changes(), (std::vector<std::string>{"remove 5", "remove 4", "append 4 block"}));
    EXPECT_EQ(idx.Best(), At(4));
    EXPECT_EQ(lent.node.exit_code.load(), 0);
}

TEST_F(IndexFramework, EventFailuresLeaveTheBestBlockAndStopTheNode)
{
    Mine(2);
    RecordingIndex& idx{MakeIndex()};
    SyncIndex(idx);
    ASSERT_TRUE(idx.Init());

    idx.fail_append = true;
    Mine(1);
    ExpectFatal("Failed to write block " + At(3)->GetBlockHash().ToString() + " to index database");
    // The best block moves only after a successful append. Had it advanced to 3, a later commit
    // would claim a block the index does not hold.
    EXPECT_EQ(idx.Best(), At(2));

    lent.node.warnings = std::make_unique<node::Warnings>();
    lent.node.exit_code = 0;
    shutdown_requests = 0;
    // With no best block, only genesis may be connected first. fail_append is still set, but the
    // expected message shows that this check comes before the hook is called.
    idx.SetBestBlock(nullptr);
    idx.BlockConnected(VALIDATED, ReadBlockAt(*At(3)), At(3));
    ExpectFatal("First block connected is not the genesis block (height=3)");
}

TEST_F(IndexFramework, FlushCommitsTheIndexesOwnBestBlock)
{
    Mine(4);
    RecordingIndex& idx{MakeIndex()};
    SyncIndex(idx);
    ASSERT_TRUE(idx.Init());
    idx.ClearLog();
    // Ignored for an unvalidated chain state.
    idx.ChainStateFlushed({.validated = false}, BuildLocator(At(2)));
    EXPECT_TRUE(idx.Log().empty());

    idx.ChainStateFlushed(VALIDATED, BuildLocator(At(2)));
    EXPECT_EQ(idx.Log(), std::vector<std::string>{"commit"});
    // The flush names block 2 while the index is already at 4. The locator passed in only has to
    // lie on the index's branch; what gets written is the index's own position.
    EXPECT_EQ(idx.GetDB().ReadLocator().vHave.front(), At(4)->GetBlockHash());

    // Off the index's branch: warning, no commit.
    LogCapture log;
    // A competing block at height 2, off the branch that leads to the index's best block 4.
    const std::vector<CBlockIndex*> stale{Branch(At(1), 1)};
    idx.ClearLog();
    idx.ChainStateFlushed(VALIDATED, BuildLocator(stale[0]));
    EXPECT_EQ(log.Count("Locator contains block (hash=" + stale[0]->GetBlockHash().ToString() + ") not on known best chain (tip=" +
                        At(4)->GetBlockHash().ToString() + "); not writing index locator"),
              1u);
    EXPECT_TRUE(idx.Log().empty());

    // A refused commit writes nothing.
    idx.SetBestBlock(At(3));
    idx.fail_commit = true;
    idx.ChainStateFlushed(VALIDATED, BuildLocator(At(2)));
    EXPECT_EQ(log.Count("Failed to commit latest recordindex state"), 1u);
    // The best block was set to 3 beforehand, so a commit that slipped through would show up here
    // as 3 instead of 4.
    EXPECT_EQ(idx.GetDB().ReadLocator().vHave.front(), At(4)->GetBlockHash());

    // An unknown first hash is fatal.
    const uint256 unknown{uint256::FromHex(std::string(64, 'd')).value()};
    idx.ChainStateFlushed(VALIDATED, CBlockLocator{{unknown}});
    ExpectFatal("First block (hash=" + unknown.ToString() + ") in locator was not found");
}

TEST_F(IndexFramework, InterruptCommitsProgressAndARestartContinues)
{
    Mine(60);
    LogCapture log;
    RecordingIndex& idx{MakeIndex()};
    // The interrupt arrives while block 25 is being appended. That append still completes, the
    // loop ends before block 26, and the closing commit records 25.
    idx.on_append = [&](int height) {
        if (height == 25) idx.Interrupt();
    };
    SyncIndex(idx);
    EXPECT_EQ(log.Count("recordindex: m_interrupt set; exiting ThreadSync"), 1u);
    EXPECT_EQ(log.Count("recordindex is enabled"), 0u);
    EXPECT_EQ(idx.Log().back(), "commit");
    EXPECT_EQ(idx.GetDB().ReadLocator().vHave.front(), At(25)->GetBlockHash());

    idx.on_append = nullptr;
    idx.ClearLog();
    // Reuses the same object: Init has to clear the earlier interrupt, or this second sync would
    // end at once.
    SyncIndex(idx);
    std::vector<std::string> expected{"init 25"};
    for (const std::string& line : Appends(26, 60)) expected.push_back(line);
    expected.push_back("commit");
    EXPECT_EQ(idx.Log(), expected);

    // Stopped: unregistered, so new blocks pass it by.
    idx.ClearLog();
    Mine(1);
    EXPECT_TRUE(idx.Log().empty());
}

TEST_F(IndexFramework, TheRecordedBestBlockIsInTheBlockIndexOnDisk)
{
    // A process killed after the index's commit must still find the block it names at the next start.
    const auto stored_hashes{[&] {
        std::map<uint256, CBlockIndex> entries;
        const util::SignalInterrupt interrupt;
        std::lock_guard lock{cs_main};
        EXPECT_TRUE(chain.chainman().m_blockman.m_block_tree_database->LoadBlockIndexGuts(
            chain.chainman().GetConsensus(), [&](const uint256& hash) {
                // LoadBlockIndexGuts asks for a block's parent through the same callback, so an
                // entry may already exist and must be returned, not replaced. A map's nodes do not
                // move, so the pointer to the key stays valid as more entries are added.
                auto& [key, entry] = *entries.try_emplace(hash).first;
                entry.phashBlock = &key;
                return &entry;
            }, interrupt));
        std::set<uint256> hashes;
        // A hash can be here merely because a child names it as parent. The tip has no child, so
        // finding its hash proves that its own record is on disk.
        for (const auto& [hash, entry] : entries) hashes.insert(hash);
        return hashes;
    }};
    Mine(50);
    // Without this precondition the final check would prove nothing, as an earlier flush could
    // have stored the tip already.
    ASSERT_FALSE(stored_hashes().contains(Tip()->GetBlockHash())) << "the chain state has not flushed the new blocks";
    RecordingIndex& idx{MakeIndex()};
    SyncIndex(idx);
    ASSERT_EQ(idx.Best(), Tip());
    EXPECT_TRUE(stored_hashes().contains(Tip()->GetBlockHash()));
}

TEST_F(IndexFramework, InterruptBeforeTheFirstBlockWritesNothing)
{
    Mine(3);
    LogCapture log;
    RecordingIndex& idx{MakeIndex()};
    ASSERT_TRUE(idx.Init());
    // Comes after Init, because Init clears an interrupt; StartBackgroundSync does not, so the
    // thread finds it set before the first block.
    idx.Interrupt();
    ASSERT_TRUE(idx.StartBackgroundSync());
    idx.Stop();
    // There is no best block to record yet, so the commit fails before the CustomCommit hook is
    // called, and the database keeps no locator.
    EXPECT_EQ(log.Count("Failed to commit latest recordindex state"), 1u);
    EXPECT_EQ(idx.Log(), std::vector<std::string>{"init none"});
    EXPECT_TRUE(idx.GetDB().ReadLocator().vHave.empty());
}

TEST_F(IndexFramework, BlocksMinedDuringTheSyncAreAppendedExactlyOnceInOrder)
{
    Mine(2000);
    RecordingIndex& idx{MakeIndex()};
    ASSERT_TRUE(idx.Init());
    ASSERT_TRUE(idx.StartBackgroundSync());
    // Mining runs alongside the sync thread, so blocks can reach the index by either route. The
    // switch from sync to events must neither skip a block nor run both at once.
    for (int i = 0; i < 200; ++i) Mine(1);
    idx.Stop();
    // An event for a block the sync already took rewinds and appends it again; what the index holds
    // at the end, replayed from its log, is every block once and in order.
    std::vector<std::string> held;
    for (const std::string& line : idx.Changes()) {
        if (line.rfind("append", 0) == 0) {
            held.push_back(line);
        } else if (line.rfind("remove", 0) == 0) {
            ASSERT_FALSE(held.empty());
            // For "remove 7", substr(6) is " 7", which gives "append 7 block". It must equal the
            // last line held, so a removal out of order, or of a block not held, fails here.
            EXPECT_EQ("append" + line.substr(6) + " block", held.back());
            held.pop_back();
        }
    }
    EXPECT_EQ(held, Appends(0, 2200));
    EXPECT_FALSE(idx.overlapped.load());
    EXPECT_EQ(idx.Best(), At(2200));
}

TEST_F(IndexFramework, BlockUntilSyncedWaitsForTheQueueOnlyWhenBehind)
{
    Mine(3);
    RecordingIndex& idx{MakeIndex()};
    ASSERT_TRUE(idx.Init());
    EXPECT_FALSE(idx.BlockUntilSyncedToCurrentChain());
    ASSERT_TRUE(idx.StartBackgroundSync());
    idx.Stop();
    ASSERT_TRUE(idx.Init());
    LogCapture log;
    EXPECT_TRUE(idx.BlockUntilSyncedToCurrentChain());
    EXPECT_EQ(log.Count("catching up"), 0u);

    // Hold the queue so the next block's event waits behind the gate.
    std::promise<void> gate;
    std::shared_future<void> opened{gate.get_future().share()};
    // Parks the queue's thread on the gate. It has to be queued before the block is activated, so
    // that the block's event lines up behind it. The future is captured by value and so stays
    // valid for the queued task.
    signals.CallFunctionInValidationInterfaceQueue([opened] { opened.wait(); });
    Branch(Tip(), 1);
    Activate();
    // Runs on a thread of its own because the call blocks until the queue has drained, and this
    // thread has to open the gate.
    auto waiting{std::async(std::launch::async, [&] { return idx.BlockUntilSyncedToCurrentChain(); })};
    // A timeout is the wanted result: the call is still waiting because the event for block 4 has
    // not been delivered.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds{200}), std::future_status::timeout);
    gate.set_value();
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(idx.Best(), At(4));
    EXPECT_EQ(log.Count("recordindex is catching up on block notifications"), 1u);
}

TEST_F(IndexFramework, AnIndexAllowingPruningHoldsAPruneLockAtItsBestBlock)
{
    Mine(5);
    RecordingIndex& idx{MakeIndex()};
    idx.allow_prune = true;
    SyncIndex(idx);
    ASSERT_TRUE(idx.Init());
    // A reference to the live map, so the checks below see each later change.
    const auto& locks{chain.chainman().m_blockman.m_prune_lock_map};
    ASSERT_TRUE(locks.contains(NAME));
    EXPECT_EQ(locks.at(NAME).first_kept_height, 5);
    Mine(1);
    EXPECT_EQ(locks.at(NAME).first_kept_height, 6);
    idx.SetBestBlock(At(2));
    // The lock follows the best block in both directions: 5 after the sync, 6 after one more
    // block, and back to 2 when the best block is set there, so the blocks needed again are kept.
    EXPECT_EQ(locks.at(NAME).first_kept_height, 2);

    RecordingIndex& other{MakeIndex()};
    // Clears what the first index left behind. MakeIndex has already destroyed that index, so an
    // entry found afterwards could only come from the one that does not allow pruning.
    chain.chainman().m_blockman.m_prune_lock_map.clear();
    SyncIndex(other);
    EXPECT_TRUE(chain.chainman().m_blockman.m_prune_lock_map.empty());
}

TEST_F(IndexFramework, ThrownDatabaseErrorsEndInTheFatalRouteNotTermination)
{
    Mine(4);
    RecordingIndex& idx{MakeIndex()};
    idx.throw_append = true;
    SyncIndex(idx);
    ExpectFatal("System error in recordindex: disk full");
    // The sync stops at the first error: genesis is tried once and no other block follows.
    EXPECT_EQ(idx.Count("append"), 1u);

    // On the event queue: the queue lives on, the index runs no further hook.
    lent.node.warnings = std::make_unique<node::Warnings>();
    lent.node.exit_code = 0;
    shutdown_requests = 0;
    RecordingIndex& synced{MakeIndex()};
    synced.GetDB().Erase(uint8_t{'B'});
    SyncIndex(synced);
    ASSERT_TRUE(synced.Init());
    synced.throw_append = true;
    synced.ClearLog();
    Mine(1);
    ExpectFatal("System error in recordindex: disk full");
    Mine(1);
    synced.ChainStateFlushed(VALIDATED, BuildLocator(At(0)));
    // Block 5 threw, and neither block 6 nor the flush brought another append or removal. The
    // event recorder below shows that the queue itself still delivered block 6.
    EXPECT_EQ(synced.Changes(), std::vector<std::string>{"append 5 block"});
    EXPECT_EQ(events.Count("connected 6"), 1u);
}

TEST_F(IndexFramework, AnIndexStoppedAndDestroyedWhileBlocksConnectIsNeverCalledAgain)
{
    Mine(3);
    RecordingIndex& idx{MakeIndex()};
    SyncIndex(idx);
    ASSERT_TRUE(idx.Init());

    // The first append holds the queue inside the index; Stop must not return before it ends.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered{false};
    bool stopped{false};
    std::atomic<bool> stop_returned_inside{false};
    idx.on_append = [&](int) {
        std::unique_lock lock{mutex};
        // Only the first append waits; later ones return at once, so the miner's other blocks are
        // not held up.
        if (entered) return;
        entered = true;
        changed.notify_all();
        // Ends by its deadline when Stop waits, as it should.
        if (changed.wait_for(lock, std::chrono::milliseconds{200}, [&] { return stopped; })) stop_returned_inside = true;
    };
    std::atomic<bool> destroyed{false};
    std::thread miner{[&] {
        // Keeps connecting blocks until the index has gone, and a few after.
        for (int after{0}, mined{0}; after < 5 && mined < 1000; ++mined) {
            Branch(Tip(), 1);
            Activate();
            if (destroyed) ++after;
        }
    }};
    {
        std::unique_lock lock{mutex};
        // The wait inside the callback releases the mutex, so this thread can see that an append
        // is under way before it calls Stop.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds{60}, [&] { return entered; }));
    }
    idx.Interrupt();
    idx.Stop();
    {
        std::lock_guard lock{mutex};
        // Set only once Stop has returned. If that happened while the append was still inside its
        // wait, the callback sees it and raises stop_returned_inside; if Stop waits, the 200 ms
        // run out first.
        stopped = true;
    }
    changed.notify_all();
    index.reset();
    destroyed = true;
    miner.join();
    // The miner has connected several blocks since the index was destroyed. Draining the queue
    // makes sure their events have been delivered, so a call into the destroyed index would have
    // happened by now.
    signals.SyncWithValidationInterfaceQueue();
    EXPECT_FALSE(stop_returned_inside.load());
}

using IndexFrameworkDeathTest = IndexFramework;

TEST_F(IndexFrameworkDeathTest, BlockUntilSyncedWithCsMainHeldStops)
{
    // The process already runs other threads, and a plain fork would copies only the calling one.
    // This style runs the test binary again for the child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RecordingIndex& idx{MakeIndex()};
    ASSERT_TRUE(idx.Init());
    EXPECT_DEATH(
        {
            std::lock_guard lock{cs_main};
            idx.BlockUntilSyncedToCurrentChain();
        },
        "IsHeldByCurrentThread");
}

// As after kill -9: progress past the last commit is lost, and a reopened index picks up there.
TEST_F(IndexFramework, AReopenedIndexContinuesFromItsLastCommitToTheSameRecords)
{
    Mine(2000);
    SyncIndex(MakeIndex());
    index.reset();
    // The reference result: the raw records left by one sync without a break, read after the index
    // has released the database.
    const std::map<std::string, std::string> uninterrupted{RawEntries(db_dir.path() / "db")};
    fs::remove_all(db_dir.path() / "db");

    {
        MockTimeScope clock{std::chrono::seconds{1'000'000}};
        RecordingIndex& crashed{MakeIndex()};
        // The 30-second commit lands after block 1,000; nothing later is written.
        crashed.on_append = [&](int height) {
            // Moving the clock by 30 s during block 1,000 makes the commit fall right after that
            // block. The refusal starts one block later, so the commit at the end of the sync
            // fails and the stored position stays at 1,000.
            if (height == 1000) clock.Set(std::chrono::seconds{1'000'030});
            if (height == 1001) crashed.fail_commit = true;
        };
        SyncIndex(crashed);
        // Genesis and 2,000 mined blocks were appended, so the work was done in memory and only
        // its record is missing.
        EXPECT_EQ(crashed.Count("append"), 2001u);
        // The callback refers to the mock clock, so the index is destroyed before the clock leaves
        // its scope.
        index.reset();
    }
    EXPECT_EQ(BaseIndex::IndexDB(db_dir.path() / "db", 1 << 20).ReadLocator().vHave.front(), At(1000)->GetBlockHash());

    RecordingIndex& reopened{MakeIndex()};
    SyncIndex(reopened);
    std::vector<std::string> expected{"init 1000"};
    for (const std::string& line : Appends(1001, 2000)) expected.push_back(line);
    expected.push_back("commit");
    EXPECT_EQ(reopened.Log(), expected);
    index.reset();
    // Appending 1,001 to 2,000 after the restart must leave the same keys and values as the
    // unbroken run, including the record that CustomCommit adds.
    EXPECT_EQ(RawEntries(db_dir.path() / "db"), uninterrupted);
}
