/*
 * Checks pruning of block files: choosing files by size and height, marking them as pruned,
 * deleting them, and the clean-up when a reindex meets pruning. Choosing and marking change only
 * the records and entries in memory; the files go in a separate step, and a later start can finish
 * that step if the process stopped in between. Most of the selection tests account for large files
 * without creating them, so the sizes are bookkeeping only. A test has to call Open() before it
 * uses the manager, and each call replaces the previous one.
 */
#include <node/blockstorage.h>

#include <node/blockmanager_args.h>
#include <test/util/block_storage.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <tinyformat.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using node::BlockManager;
using node::PruneContext;

namespace {

constexpr uint64_t MIB{1024 * 1024};

class BlockPrune : public ::testing::Test
{
protected:
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    TestBlockStorage m_storage{*m_params};
    // Null until Open() sets it; the manager belongs to m_storage.
    BlockManager* m_manager{nullptr};

    BlockManager& Open(uint64_t prune_target_bytes, bool fast_prune = false)
    {
        BlockManager::Options options{m_storage.MakeOptions()};
        options.prune_target_bytes = prune_target_bytes;
        options.fast_prune = fast_prune;
        return *(m_manager = &m_storage.Reset(options));
    }
    /** A file record of about size_mib MiB holding heights first..last; no file on disk. */
    void Record(int file, uint32_t size_mib, int first, int last)
    {
        // Two accountings of one 300-byte block shape the record: the first sets the low height,
        // the second ends exactly at size_mib MiB. For 100 MiB it starts at 104'857'600 - 300, and
        // its end becomes the file's size. Usage is the sum of such sizes, which is why the tests
        // can compare it exactly.
        const CBlock block{MakeTestBlock(m_params->consensus, 1'700'000'000, 300, static_cast<uint32_t>(file))};
        std::lock_guard lock{cs_main};
        m_manager->AccountBlockInFile(block, first, FlatFilePos{file, 8});
        m_manager->AccountBlockInFile(block, last, FlatFilePos{file, size_mib * static_cast<uint32_t>(MIB) - 300});
    }
    PruneContext Tip(int tip, int max_height, int min_height = 0) const
    {
        // The role is only a label here: it appears in brackets in the log lines the tests look
        // for.
        return PruneContext{.tip_height = tip, .prune_range = {min_height, max_height}, .role = "normal"};
    }
};

TEST_F(BlockPrune, FindFilesToPruneChoosesOldFilesUntilTheTargetIsMet)
{
    const int after{static_cast<int>(m_params->pruneAfterHeight)};
    struct Case {
        const char* name;
        uint64_t target;
        PruneContext context;
        std::set<int> pruned;
        std::string line;
    };
    // The tip is well past the prune-after height, so pruning is allowed. Only the first case puts
    // it right on that height, where the function returns without logging.
    const auto tip{[&](int max, int min = 0) { return Tip(after + 2000, max, min); }};
    PruneContext historical{tip(10'000)};
    historical.has_historical_chainstate = true;
    PruneContext behind{tip(10'000)};
    behind.in_initial_block_download = true;
    behind.best_header_height = after + 2100;
    // Usage starts at 800 MiB and files go in ascending order. For 550 MiB, removing 0 and 1
    // leaves 600, so 3 goes too and 500 remains. With heights 100 to 399, file 0 is too low and 4
    // too high, so 600 MiB stay in use. The historical case halves 1000 to 500, which is raised to
    // 550. With 100 blocks still to download, 800 is already too close to 900, so file 0 goes.
    const Case cases[]{
        {"tip at the prune-after height", 550 * MIB, Tip(after, 10'000), {}, ""},
        {"usage well below the target", 1000 * MIB, tip(10'000), {}, "[normal] target=1000MiB actual=800MiB diff=200MiB min_height=0 max_prune_height=10000 removed 0 blk/rev pairs"},
        {"down to the target", 550 * MIB, tip(10'000), {0, 1, 3}, "[normal] target=550MiB actual=500MiB diff=50MiB min_height=0 max_prune_height=10000 removed 3 blk/rev pairs"},
        {"heights above max or below min stay", 550 * MIB, tip(399, 100), {1, 3}, "min_height=100 max_prune_height=399 removed 2"},
        {"historical chain state: halved, not below 550 MiB", 1000 * MIB, historical, {0, 1, 3}, "target=550MiB"},
        {"initial download 100 blocks behind", 900 * MIB, behind, {0}, "target=900MiB actual=700MiB"},
        {"manual marker", node::MANUAL_PRUNE_MARKER, tip(10'000), {}, "removed 0 blk/rev pairs"},
    };
    for (const Case& c : cases) {
        Open(c.target);
        // Files 0, 1, 3 and 4 of 100 MiB, 2 empty, 5 (being written) of 400 MiB: 800 MiB.
        Record(0, 100, 0, 99);
        Record(1, 100, 100, 199);
        Record(3, 100, 300, 399);
        Record(4, 100, 400, 499);
        Record(5, 400, 500, 599);
        ASSERT_EQ(m_manager->BlockFilesDiskUsage(), 800 * MIB) << c.name;
        std::set<int> pruned;
        // The summary line belongs to the prune category and would not be logged with it off.
        const LogCategoryOn prune_log{KXLog::PRUNE};
        LogCapture log;
        m_manager->FindFilesToPrune(pruned, c.context.prune_range.second, c.context);
        EXPECT_EQ(pruned, c.pruned) << c.name;
        if (c.line.empty()) {
            EXPECT_EQ(log.Count("blk/rev pairs"), 0u) << c.name;
        } else {
            EXPECT_EQ(log.Count(c.line), 1u) << c.name;
        }
        // FindFilesToPrune marks what it chooses, so the records are already blank on return. The
        // caller is left with deleting the files named in the set.
        for (const int n : c.pruned) EXPECT_EQ(m_manager->BlockFileInfoAt(n).size, 0u) << c.name;
    }
}

TEST_F(BlockPrune, HighestCursorFileIsNeverPruned)
{
    Open(550 * MIB);
    Record(0, 100, 0, 99);
    // This file alone is above the target, yet it is the one being written. Pruning it would
    // remove data from under the cursor, so usage stays at 1000 MiB, and manual pruning up to
    // height 5000 leaves it as well.
    Record(1, 1000, 100, 199);
    std::set<int> pruned;
    m_manager->FindFilesToPrune(pruned, 5000, Tip(5000, 5000));
    EXPECT_EQ(pruned, std::set<int>{0});
    m_manager->FindFilesToPruneManual(pruned, 5000, Tip(5000, 5000));
    EXPECT_EQ(m_manager->BlockFileInfoAt(1).size, 1000 * MIB);
}

TEST_F(BlockPrune, PruneBlockFileMarksEntriesAndRecordUnlinkDeletesTheFiles)
{
    // Fast-prune files of 64 KiB hold three blocks of 20,000 bytes each.
    Open(node::MANUAL_PRUNE_MARKER, /*fast_prune=*/true);
    // Three records take 3 * 20'008 = 60'024 bytes of the 65'536, and a fourth does not fit.
    // Heights 0 to 2 are in file 0, heights 3 and 4 in file 1.
    std::vector<CBlockIndex*> chain;
    {
        std::lock_guard lock{cs_main};
        CBlockIndex* prev{nullptr};
        for (int h = 0; h < 5; ++h) {
            const CBlock block{MakeTestBlock(m_params->consensus, 1'700'000'000 + h, 20'000, h)};
            const FlatFilePos pos{m_manager->WriteBlock(block, h)};
            CBlockIndex* entry{m_manager->FindBlockIndexOrInsert(block.GetHash())};
            entry->pprev = prev;
            entry->nHeight = h;
            entry->nFile = pos.nFile;
            entry->nDataPos = pos.nPos;
            // A nonzero position without undo data behind it; pruning only has to reset it to 0.
            entry->nUndoPos = 77;
            entry->nStatus = BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO | BLOCK_VALID_TREE;
            chain.push_back(prev = entry);
        }
        // The first pair waits for chain[1], in file 0; the second for chain[3], in file 1.
        // Pruning file 0 must go by the waiting block and not by the key: the second pair stays
        // although its key chain[2] is pruned.
        m_manager->m_unlinked_blocks.emplace(chain[0], chain[1]);
        m_manager->m_unlinked_blocks.emplace(chain[2], chain[3]);
        // Cleared so that the dirty marks seen later come from PruneBlockFile alone.
        m_manager->m_dirty_block_entries.clear();
        m_manager->m_dirty_file_numbers.clear();
    }
    ASSERT_EQ(chain[2]->nFile, 0);
    ASSERT_EQ(chain[3]->nFile, 1);
    const node::CBlockFileInfo file1{m_manager->BlockFileInfoAt(1)};
    EXPECT_EQ(m_manager->BlockFilesDiskUsage(), uint64_t{m_manager->BlockFileInfoAt(0).size} + file1.size);

    std::lock_guard lock{cs_main};
    m_manager->PruneBlockFile(0);
    for (int h = 0; h < 3; ++h) {
        // The bits for data and undo are gone while the validity level stays: the header is still
        // known, only its data is not.
        EXPECT_EQ(chain[h]->nStatus, static_cast<uint32_t>(BLOCK_VALID_TREE)) << h;
        EXPECT_EQ(chain[h]->nFile, 0);
        EXPECT_EQ(chain[h]->nDataPos, 0u);
        EXPECT_EQ(chain[h]->nUndoPos, 0u);
        EXPECT_EQ(m_manager->m_dirty_block_entries.count(chain[h]), 1u);
    }
    EXPECT_EQ(m_manager->m_dirty_block_entries.size(), 3u);
    EXPECT_EQ(m_manager->m_unlinked_blocks.size(), 1u) << "only the pair of the pruned entry goes";
    EXPECT_EQ(m_manager->m_unlinked_blocks.begin()->second, chain[3]);
    EXPECT_EQ(m_manager->BlockFileInfoAt(0).ToString(), node::CBlockFileInfo{}.ToString());
    EXPECT_EQ(m_manager->BlockFileInfoAt(0).undo_size, 0u);
    EXPECT_EQ(m_manager->m_dirty_file_numbers, std::set<int>{0});
    EXPECT_EQ(m_manager->BlockFilesDiskUsage(), file1.size);

    const fs::path blk0{m_storage.dir() / "blk00000.dat"};
    const fs::path rev0{m_storage.dir() / "rev00000.dat"};
    // No undo data was written in this test, so the undo file is made by hand to see both of the
    // pair deleted.
    ASSERT_TRUE(WriteRaw(rev0, "undo"));
    EXPECT_TRUE(fs::exists(blk0)) << "marking deletes nothing";
    const LogCategoryOn storage_log{KXLog::BLOCKSTORAGE};
    {
        LogCapture log;
        m_manager->UnlinkPrunedFiles({0, 7});
        EXPECT_EQ(log.Count("Prune: UnlinkPrunedFiles deleted blk/rev (00000)"), 1u);
        EXPECT_EQ(log.Count("deleted blk/rev"), 1u) << "an absent pair is no error and logs nothing";
    }
    EXPECT_FALSE(fs::exists(blk0));
    EXPECT_FALSE(fs::exists(rev0));
    EXPECT_TRUE(fs::exists(m_storage.dir() / "blk00001.dat"));
}

TEST_F(BlockPrune, AlreadyPrunedFilesAreDeletedAtStartUnlessTheIndexStillUsesThem)
{
    Open(550 * MIB);
    Record(0, 1, 0, 9);
    Record(1, 1, 10, 19);
    Record(2, 1, 20, 29);
    Record(3, 1, 30, 39);
    // Record() creates no files, so they are put in place here.
    for (int n = 0; n < 4; ++n) {
        ASSERT_TRUE(WriteRaw(m_storage.dir() / tinyformat::FormatToString("blk%05u.dat", n), "x"));
        ASSERT_TRUE(WriteRaw(m_storage.dir() / tinyformat::FormatToString("rev%05u.dat", n), "x"));
    }
    std::lock_guard lock{cs_main};
    // A stop between marking and deleting: files 0 and 1 have zero records. Record 2 was lost
    // although an entry still has its data there.
    m_manager->PruneBlockFile(0);
    m_manager->PruneBlockFile(1);
    // A fresh entry that claims undo data in file 2. That bit alone, without block data, must be
    // enough to keep both files of the pair.
    CBlockIndex* entry{m_manager->FindBlockIndexOrInsert(*uint256::FromHex(std::string(63, '0') + "1"))};
    entry->nFile = 2;
    entry->nStatus = BLOCK_HAVE_UNDO;
    m_manager->PruneBlockFile(2);
    // PruneBlockFile(2) has just cleared these fields, so they are set again. The result is a
    // blank record for a file that an entry still uses.
    entry->nFile = 2;
    entry->nStatus = BLOCK_HAVE_UNDO;

    // Without m_have_pruned a blank record is no proof of pruning, so the function must leave the
    // files alone.
    m_manager->UnlinkAlreadyPrunedFiles();
    EXPECT_TRUE(fs::exists(m_storage.dir() / "blk00000.dat")) << "never pruned before: nothing is deleted";

    m_manager->m_have_pruned = true;
    LogCapture log;
    m_manager->UnlinkAlreadyPrunedFiles();
    EXPECT_FALSE(fs::exists(m_storage.dir() / "blk00000.dat"));
    EXPECT_FALSE(fs::exists(m_storage.dir() / "rev00001.dat"));
    EXPECT_TRUE(fs::exists(m_storage.dir() / "blk00002.dat"));
    EXPECT_TRUE(fs::exists(m_storage.dir() / "rev00002.dat"));
    EXPECT_EQ(log.Count("UnlinkAlreadyPrunedFiles: keeping blk/rev 00002, still used by the block index"), 1u);
    EXPECT_TRUE(fs::exists(m_storage.dir() / "blk00003.dat")) << "the highest cursor file";
}

using BlockPruneDeathTest = BlockPrune;

// Googletest runs suites whose name ends in DeathTest first, before others can start threads; the
// alias above exists for this name.
TEST_F(BlockPruneDeathTest, ManualPruningNeedsPruneModeAndAHeight)
{
    // The child process runs the test again from its start instead of continuing from a fork,
    // which is dependable when threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::set<int> pruned;
    Open(0);
    // A target of 0 turns pruning off, so the first half of the condition fails here. Further down
    // prune mode is on and the height of 0 fails the second half, with the same message.
    EXPECT_DEATH(m_manager->FindFilesToPruneManual(pruned, 10, Tip(100, 10)), "IsPruneMode\\(\\) && nManualPruneHeight > 0");
    Open(node::MANUAL_PRUNE_MARKER);
    EXPECT_DEATH(m_manager->FindFilesToPruneManual(pruned, 0, Tip(100, 0)), "IsPruneMode\\(\\) && nManualPruneHeight > 0");
}

TEST_F(BlockPrune, ManualPruningTakesEveryFileOfTheRange)
{
    Open(node::MANUAL_PRUNE_MARKER);
    Record(0, 1, 0, 9);
    Record(1, 1, 10, 19);
    Record(2, 1, 20, 29);
    Record(3, 1, 30, 39);
    std::set<int> pruned;
    PruneContext context{Tip(300, 19)};
    LogCapture log;
    // No size target applies: although the four files take only 4 MiB, both files that end at or
    // below height 19 go. File 2 starts at 20 and stays.
    m_manager->FindFilesToPruneManual(pruned, 19, context);
    EXPECT_EQ(pruned, (std::set<int>{0, 1}));
    EXPECT_EQ(log.Count("[normal] Prune (Manual): prune_height=19 removed 2 blk/rev pairs"), 1u);
}

TEST(BlockRevCleanup, ReindexWithPruningKeepsOnlyTheRunOfBlockFilesFromZero)
{
    const std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    struct Case {
        const char* name;
        uint64_t prune_target_bytes;
        bool wipe;
        std::vector<int> present;
        std::vector<int> kept;
    };
    // Block files are kept from 0 up to the first missing number: with 4 absent, 5 and 7 go
    // although they exist, and without file 0 nothing is kept. The manual marker counts as pruning
    // too. The last two cases each lack one of the two conditions, so nothing is touched.
    const std::vector<Case> cases{
        {"gap after 3", 550 * MIB, true, {0, 1, 2, 3, 5, 7}, {0, 1, 2, 3}},
        {"no file 0", 550 * MIB, true, {1, 2, 4}, {}},
        {"manual pruning", node::MANUAL_PRUNE_MARKER, true, {0, 2}, {0}},
        {"no pruning", 0, true, {0, 2}, {0, 2}},
        {"no reindex", 550 * MIB, false, {0, 2}, {0, 2}},
    };
    // Names the clean-up must never touch, whatever the case.
    const std::vector<std::string> strangers{"blk0000.dat", "blk000000.dat", "blk00009.txt", "rev0000.dat", "rev000000.dat", "revision.txt"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestBlockStorage storage{*params};
        const auto file{[&](const char* prefix, int n) { return storage.dir() / tinyformat::FormatToString("%s%05u.dat", prefix, n); }};
        for (int n : c.present) {
            ASSERT_TRUE(WriteRaw(file("blk", n), "block"));
            ASSERT_TRUE(WriteRaw(file("rev", n), "undo"));
        }
        for (const std::string& name : strangers) ASSERT_TRUE(WriteRaw(storage.dir() / name, "x"));
        // A directory with a matching name, with another inside it. It must survive, so the
        // clean-up may neither remove directories nor descend into them.
        fs::create_directories(storage.dir() / "blk00008.dat" / "blk00000.dat");

        BlockManager::Options options{storage.MakeOptions()};
        options.prune_target_bytes = c.prune_target_bytes;
        options.block_tree_params.wipe_existing = c.wipe;
        LogCapture log;
        // The clean-up happens while the manager is built, before a load, so the log capture has
        // to exist already.
        storage.Reset(options);

        const bool cleaned{c.wipe && c.prune_target_bytes != 0};
        EXPECT_EQ(log.Count("Removing unusable blk?????.dat and rev?????.dat files for -reindex with -prune"), cleaned ? 1u : 0u);
        for (int n : c.present) {
            EXPECT_EQ(fs::exists(file("blk", n)), std::ranges::count(c.kept, n) == 1) << n;
            // Undo files go even where the block file of the same number stays: a reindex reads
            // the block files and creates the undo data anew.
            EXPECT_EQ(fs::exists(file("rev", n)), !cleaned) << n;
        }
        for (const std::string& name : strangers) EXPECT_TRUE(fs::exists(storage.dir() / name)) << name;
        EXPECT_TRUE(fs::exists(storage.dir() / "blk00008.dat" / "blk00000.dat"));
    }
}

} // namespace
