/*
 * Runs node::ImportBlocks against a fake target to check which files it opens, in what order, and
 * what state it leaves behind. The target stands in for block loading and chain activation but
 * hands out a real block manager, so the reindex flag in the database and the manager's own flags
 * can be inspected afterwards. Tests choose the number of records a load reports, the load that
 * triggers an interrupt and an activation error, then compare the recorded loads and the log. The
 * last test runs in a child process, because it uses up the file descriptors.
 */
#include <node/blockimport.h>

#include <node/blockstorage.h>
#include <streams.h>
#include <test/util/block_storage.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <system_error>
#include <optional>
#include <string>
#include <vector>

using node::BlockManager;

// Present only when the undefined-behaviour sanitizer's runtime is linked in.
extern "C" void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*) __attribute__((weak));

namespace {

/** Records every call; sets the interrupt after the load numbered interrupt_after (counting from 0). */
class RecordingImportTarget : public node::BlockImportTarget
{
public:
    // What one load saw at the time of the call. The map is kept as a bare address, for comparing
    // identity and not for reading through, and the position is copied because the caller passes a
    // pointer to its own.
    struct Load {
        std::optional<FlatFilePos> pos;
        const void* map;
        std::string head;
        // Sampled during the load, since the flag is cleared again by the time ImportBlocks
        // returns.
        bool importing;
    };

    explicit RecordingImportTarget(TestBlockStorage& storage) : m_storage{storage}, m_interrupt{storage.interrupt()} {}

    // Asks the storage on every call, so that a manager installed by a later Reset is the one
    // used.
    BlockManager& GetBlockManager() override { return m_storage.manager(); }
    const util::SignalInterrupt& GetInterrupt() const override { return m_interrupt; }
    kernel::Notifications& GetNotifications() override { return m_storage.notifications(); }
    int LoadExternalBlockFile(AutoFile& file, FlatFilePos* pos, std::multimap<uint256, FlatFilePos>* map) override
    {
        std::string head(5, '\0');
        // Shrinks to the bytes really read: a short file gives a shorter head and /dev/null an
        // empty one.
        head.resize(file.ReadRaw(std::as_writable_bytes(std::span{head})));
        loads.push_back({pos ? std::optional{*pos} : std::nullopt, map, head, m_storage.manager().m_importing});
        // The load is already in the list here, hence the + 1: with interrupt_after = 2 the third
        // load triggers, when the size is 3. The load itself still completes and reports its
        // records.
        if (interrupt_after && loads.size() == *interrupt_after + 1) m_interrupt.Trigger();
        // The fallback of 1 counts as "blocks found", so a test that sets no records gets no
        // warning about empty files.
        return loads.size() <= records.size() ? records[loads.size() - 1] : 1;
    }
    void LoadGenesisBlock() override { ++genesis_calls; }
    util::Result<void> ActivateBestChains() override
    {
        ++activations;
        if (activation_error) return util::Error{UntranslatedText(*activation_error)};
        return {};
    }

    std::vector<Load> loads;
    /** The block records each load reports, in order; one beyond the list. */
    std::vector<int> records;
    std::optional<size_t> interrupt_after;
    std::optional<std::string> activation_error;
    int genesis_calls{0};
    int activations{0};

private:
    TestBlockStorage& m_storage;
    util::SignalInterrupt& m_interrupt;
};

class BlockImport : public ::testing::Test
{
protected:
    // The order of these three members matters: the storage is built from the parameters and the
    // target keeps a reference to the storage, so destruction has to run in reverse.
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    TestBlockStorage m_storage{*m_params};
    RecordingImportTarget m_target{m_storage};

    /** A block manager after a wipe (reindex pending), with block files of those numbers. */
    BlockManager& OpenForReindex(const std::vector<int>& files)
    {
        BlockManager::Options options{m_storage.MakeOptions()};
        options.block_tree_params.wipe_existing = true;
        BlockManager& manager{m_storage.Reset(options)};
        // The content isn't a real block, which is enough because the fake target does the
        // loading. The path comes from the new manager, so the files are written after the Reset.
        for (int n : files) EXPECT_TRUE(WriteRaw(manager.BlockFilePath(FlatFilePos{n, 0}), "block"));
        return manager;
    }
    // Reads the flag from the block tree database rather than from memory, so it tells whether the
    // reindex is still recorded as pending.
    bool Reindexing()
    {
        bool reindexing{false};
        m_storage.manager().m_block_tree_database->IsReindexing(reindexing);
        return reindexing;
    }
};

TEST_F(BlockImport, ReindexReadsTheRunOfBlockFilesWithOneSharedMap)
{
    BlockManager& manager{OpenForReindex({0, 1, 2, 3, 4, 6})};
    // Zero records for all five loads, so that the check for "no blocks found" below proves the
    // warning is kept for -loadblock files.
    m_target.records = {0, 0, 0, 0, 0};
    LogCapture log;
    node::ImportBlocks(m_target, {});
    ASSERT_EQ(m_target.loads.size(), 5u) << "the count stops at the missing file 5";
    for (int n{0}; n < 5; ++n) {
        const auto& load{m_target.loads[n]};
        EXPECT_EQ(load.pos, (FlatFilePos{n, 0}));
        EXPECT_EQ(load.map, m_target.loads[0].map);
        EXPECT_NE(load.map, nullptr);
        EXPECT_TRUE(load.importing);
        // Progress is measured against the five files of the unbroken run, not the six on disk:
        // file 3 logs "blk00003.dat (60% complete)".
        EXPECT_EQ(log.Count(tinyformat::FormatToString("Reindexing block file blk%05u.dat (%d%% complete)...", n, n * 20)), 1u);
    }
    EXPECT_FALSE(manager.m_importing);
    EXPECT_TRUE(manager.m_all_blockfiles_indexed);
    EXPECT_FALSE(Reindexing());
    EXPECT_EQ(log.Count("Reindexing finished"), 1u);
    EXPECT_EQ(log.Count("no blocks found"), 0u) << "the node's own files are no -loadblock";
    EXPECT_EQ(m_target.genesis_calls, 1);
    EXPECT_EQ(m_target.activations, 1);
}

TEST_F(BlockImport, ReindexWithoutBlockFilesFinishesAtOnce)
{
    // With no files there is nothing to load, yet the pending flag must still be cleared and the
    // index marked complete.
    BlockManager& manager{OpenForReindex({})};
    LogCapture log;
    node::ImportBlocks(m_target, {});
    EXPECT_TRUE(m_target.loads.empty());
    EXPECT_TRUE(manager.m_all_blockfiles_indexed);
    EXPECT_FALSE(Reindexing());
    EXPECT_EQ(log.Count("Reindexing finished"), 1u);
}

TEST_F(BlockImport, InterruptedReindexStaysPending)
{
    BlockManager& manager{OpenForReindex({0, 1, 2, 3})};
    // Triggers during the third of four loads, so file 3 must stay unread.
    m_target.interrupt_after = 2;
    LogCapture log;
    node::ImportBlocks(m_target, {});
    EXPECT_EQ(m_target.loads.size(), 3u);
    EXPECT_EQ(log.Count("Interrupt requested. Exit reindexing."), 1u);
    EXPECT_EQ(log.Count("Reindexing finished"), 0u);
    // The flag has to survive the interrupt, because clearing it would pass off a partly read set
    // of files as fully indexed.
    EXPECT_TRUE(Reindexing());
    EXPECT_FALSE(manager.m_all_blockfiles_indexed);
    EXPECT_FALSE(manager.m_importing);
    EXPECT_EQ(m_target.activations, 0);
}

TEST_F(BlockImport, ImportOpensEachPathUnmaskedAndSkipsMissingOnes)
{
    // Made without the wipe, so no reindex comes first and the recorded loads are those of the
    // paths alone.
    m_storage.Reset(m_storage.MakeOptions());
    const fs::path first{m_storage.dir() / "first.dat"};
    const fs::path missing{m_storage.dir() / "missing.dat"};
    const fs::path last{m_storage.dir() / "last.dat"};
    ASSERT_TRUE(WriteRaw(first, "abcde"));
    ASSERT_TRUE(WriteRaw(last, "vwxyz"));
    // Results go by load, not by path. The missing file takes none, so 0 belongs to the first file
    // and 2 to the last.
    m_target.records = {0, 2};
    m_target.activation_error = "no chain";
    LogCapture log;
    const std::vector<fs::path> paths{first, missing, last};
    node::ImportBlocks(m_target, paths);
    ASSERT_EQ(m_target.loads.size(), 2u);
    EXPECT_EQ(m_target.loads[0].head, "abcde") << "read without the blocks key";
    EXPECT_EQ(m_target.loads[1].head, "vwxyz");
    // A file from outside the blocks directory has no position in the node's storage, so neither a
    // position nor a map is passed.
    EXPECT_FALSE(m_target.loads[0].pos);
    EXPECT_EQ(m_target.loads[0].map, nullptr);
    EXPECT_EQ(log.Count("Importing blocks file " + fs::PathToUtf8String(first) + "..."), 1u);
    EXPECT_EQ(log.Count("Could not open blocks file " + fs::PathToUtf8String(missing)), 1u);
    EXPECT_EQ(log.Count("Importing blocks file " + fs::PathToUtf8String(last) + "..."), 1u);
    EXPECT_EQ(log.Count("[warning] -loadblock: no blocks found in " + fs::PathToUtf8String(first) + "; block files copied from a node's "
                        "blocks directory are obfuscated with the key in its blocks/xor.dat and cannot be imported as they are"), 1u);
    EXPECT_EQ(log.Count("no blocks found"), 1u) << "a file with records and a missing one are not warned about";
    // An activation error ends up as a fatal error notification, with its text unchanged.
    EXPECT_EQ(m_storage.notifications().FatalErrors(), std::vector<std::string>{"no chain"});
}

TEST_F(BlockImport, ImportTakesFilesLinksAndDevicesAndSkipsADirectory)
{
    m_storage.Reset(m_storage.MakeOptions());
    const fs::path directory{m_storage.dir() / "a-directory"};
    const fs::path real{m_storage.dir() / "real.dat"};
    const fs::path link{m_storage.dir() / "link.dat"};
    fs::create_directory(directory);
    ASSERT_TRUE(WriteRaw(real, "klmno"));
    fs::create_symlink(real, link);
    // The directory is skipped before any load, so 2 goes to the link and 0 to /dev/null, which
    // then gets the warning.
    m_target.records = {2, 0};
    LogCapture log;
    const std::vector<fs::path> paths{directory, link, "/dev/null"};
    node::ImportBlocks(m_target, paths);
    ASSERT_EQ(m_target.loads.size(), 2u);
    EXPECT_EQ(m_target.loads[0].head, "klmno") << "the operator's link is followed";
    EXPECT_EQ(m_target.loads[1].head, "") << "a character device is read as it comes, here at its end at once";
    EXPECT_EQ(log.Count("Could not open blocks file " + fs::PathToUtf8String(directory) + ": it is a directory"), 1u);
    EXPECT_EQ(log.Count("[warning] -loadblock: no blocks found in /dev/null"), 1u);
}

TEST_F(BlockImport, InterruptStopsTheImportBeforeActivation)
{
    m_storage.Reset(m_storage.MakeOptions());
    const fs::path file{m_storage.dir() / "import.dat"};
    ASSERT_TRUE(WriteRaw(file, "abcde"));
    // Triggers during the first load. The same path is listed twice, so a second load would show
    // that the interrupt was ignored. Zero records would normally bring the warning checked below.
    m_target.interrupt_after = 0;
    m_target.records = {0};
    LogCapture log;
    const std::vector<fs::path> paths{file, file};
    node::ImportBlocks(m_target, paths);
    EXPECT_EQ(m_target.loads.size(), 1u);
    EXPECT_EQ(log.Count("Interrupt requested. Exit block importing."), 1u);
    EXPECT_EQ(log.Count("no blocks found"), 0u) << "an interrupted file is not judged";
    EXPECT_EQ(m_target.activations, 0);
}

using BlockImportDeathTest = BlockImport;

// The child uses up its descriptors, so block file 1 exists but cannot be opened (EMFILE).
TEST_F(BlockImportDeathTest, BlockFileThatCannotBeOpenedKeepsTheReindexPending)
{
    // That runtime checks each new dynamic type through a pipe; with every descriptor taken it
    // reports a false "invalid vptr", so the descriptor exhaustion cannot run under it.
    if (__ubsan_handle_dynamic_type_cache_miss != nullptr) GTEST_SKIP() << "needs free descriptors under the sanitizer runtime";
    // This style starts the test binary afresh for the child instead of carrying on from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process, so its results can reach the parent just through stderr and the
    // exit code.
    const auto child{[&] {
        LogCapture log;
        // Has to come before the descriptors run out, since opening the database and writing the
        // files need some.
        BlockManager& manager{OpenForReindex({0, 1, 2})};
        struct Opener : RecordingImportTarget {
            using RecordingImportTarget::RecordingImportTarget;
            int LoadExternalBlockFile(AutoFile& file, FlatFilePos* pos, std::multimap<uint256, FlatFilePos>* map) override
            {
                // The base class reads from the file, so this must happen before the file is
                // closed.
                const int records_read{RecordingImportTarget::LoadExternalBlockFile(file, pos, map)};
                // Takes the descriptor that closing file 0 frees: none is left for file 1.
                file.Close();
                // Left open on purpose: closing it would give the descriptor back and file 1 could
                // be opened.
                [[maybe_unused]] std::FILE* spare{std::fopen("/dev/null", "rb")};
                return records_read;
            }
        } target{m_storage};
        // Leave exactly one descriptor, for file 0 (under a small limit, so the hogs stay few).
        const rlimit limit{.rlim_cur = 256, .rlim_max = 256};
        // The lowered limit ends with the child. Codes 2 and 3 tell the failed setup steps apart
        // from the expected 0.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
        std::vector<std::FILE*> hogs;
        while (std::FILE* f{std::fopen("/dev/null", "rb")}) hogs.push_back(f);
        if (hogs.empty()) std::_Exit(3);
        std::fclose(hogs.back());
        // Removes the closed stream from the list, or the loop at the end would close it twice.
        hogs.pop_back();
        node::ImportBlocks(target, {});
        bool reindexing{false};
        manager.m_block_tree_database->IsReindexing(reindexing);
        const std::vector<std::string> fatal{m_storage.notifications().FatalErrors()};
        std::fprintf(stderr, "loads=%zu reindexing=%d indexed=%d finished=%zu fatal=%s\n", target.loads.size(), reindexing,
                     bool{manager.m_all_blockfiles_indexed}, log.Count("Reindexing finished"), fatal.empty() ? "" : fatal[0].c_str());
        // Frees descriptors again, which remove_all needs to walk the directory. The cleanup is
        // done by hand because _Exit runs no destructors.
        for (std::FILE* f : hogs) std::fclose(f);
        std::error_code ec;
        fs::remove_all(m_storage.dir(), ec);
        std::_Exit(0);
    }};
    // File 0 is loaded, file 1 fails and file 2 isn't tried, hence loads=1. The flag stays set and
    // nothing is reported as finished.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
                "loads=1 reindexing=1 indexed=0 finished=0 fatal=Failed to open block file .*blk00001.dat while reindexing.");
}

} // namespace
