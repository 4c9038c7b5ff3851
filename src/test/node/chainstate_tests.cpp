/*
 * Loads and checks chain state from real data directories and compares the status, the message and
 * the log lines that result. A StoppedNode mines a short regtest chain, flushes it and shuts down;
 * a test may then alter the files, and Restart or MakeManager puts a new ChainstateManager over
 * the same directory. LoadChainstate has to succeed before CheckLoadedChainstate is called,
 * because the check works on what the load set up. Tests and manager share the interrupt object,
 * so triggering it from outside stops the work inside. Parameters, notifications and interrupt are
 * declared before the manager and outlive it.
 */
#include <node/chainstate.h>

#include <chain.h>
#include <dbwrapper.h>
#include <kernel/caches.h>
#include <logging.h>
#include <node/blockmanager_args.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/restartable_chain.h>
#include <test/util/test_chain.h>
#include <uint256.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using node::ChainstateLoadOptions;
using node::ChainstateLoadResult;
using node::ChainstateLoadStatus;

// The three sizes differ (1, 2 and 8 MiB), so a comparison shows when one budget ends up in
// another's field.
constexpr kernel::CacheSizes LOAD_CACHES{.block_tree_db_bytes = 1 << 20, .coins_db_bytes = 2 << 20, .coins_bytes = 8 << 20};

using AdjustOptions = std::function<void(ChainstateManager::Options&)>;

/** A restarted node's manager over datadir: no chain state yet, as the loader expects it. */
std::unique_ptr<ChainstateManager> MakeManager(const CChainParams& params, const fs::path& datadir, kernel::Notifications& notifications,
                                               const util::SignalInterrupt& interrupt, uint64_t prune_target = 0, const AdjustOptions& adjust = {})
{
    ChainstateManager::Options options{.chainparams = params, .datadir = datadir, .check_block_index = 0, .notifications = notifications};
    // Runs once the defaults above are filled in, so a test can override them, and before the
    // manager takes the options. An empty function is skipped, since calling one would throw.
    if (adjust) adjust(options);
    // Does nothing when the directory exists, so the same helper serves a fresh temporary
    // directory and one left by a stopped node.
    fs::create_directories(datadir / "blocks");
    node::BlockManager::Options blockman_options{
        .chain_params = params,
        .prune_target_bytes = prune_target,
        .blocks_dir = datadir / "blocks",
        .notifications = notifications,
        .block_tree_params = DBParams{.path = datadir / "blocks" / "index", .cache_size = 1 << 20},
    };
    return std::make_unique<ChainstateManager>(interrupt, std::move(options), std::move(blockman_options));
}

/** A stopped regtest node with `blocks` blocks connected on genesis and flushed to disk. */
class StoppedNode
{
public:
    // The hook before_stop runs after the flush but while the node is still up, so it can edit the
    // index or the block database through the live objects. Whatever it changes in memory it has
    // to persist itself.
    explicit StoppedNode(int blocks = 5, const CChainParams::RegTestOptions& regtest = {},
                         const std::function<void(RestartableChain&)>& before_stop = {})
        : m_node{/*with_registry=*/false, regtest}
    {
        // With no blocks asked for there is no tip to mark, and only the flush and the stop
        // remain.
        if (blocks > 0) {
            CBlockIndex* tip{m_node.MineMany(m_node.chain.Genesis(), blocks)};
            m_node.Activate();
            // Block acceptance flags witness data from the segwit height on; the chain helper does not.
            std::lock_guard lock{cs_main};
            // Walks down from the tip and ends below the segwit height: with 5 blocks and segwit
            // at 3, blocks 5, 4 and 3 get the flag. Without it a reload would refuse the chain for
            // lacking witness data, as the "tip stored without witness" case expects.
            for (CBlockIndex* entry{tip}; entry && entry->nHeight >= params().consensus.segwitHeight; entry = entry->pprev) {
                entry->nStatus |= BLOCK_OPT_WITNESS;
                // Changing nStatus touches memory only; an entry has to be in the dirty set for
                // the index write to pick it up.
                m_node.chain.chainman().m_blockman.m_dirty_block_entries.insert(entry);
            }
        }
        m_node.Flush();
        if (before_stop) before_stop(m_node);
        m_node.Stop();
    }

    const CChainParams& params() const { return m_node.chain.params(); }
    fs::path DataDir() const { return m_node.chain.datadir(); }
    fs::path CoinsDir() const { return m_node.CoinsDir(); }
    TestChainNotifications& notifications() { return m_node.notifications; }

    // The manager uses this object's parameters, notifications and interrupt, so it must be
    // destroyed first. It must also be gone before the next Restart, because LevelDB lets only one
    // handle hold a directory at a time.
    std::unique_ptr<ChainstateManager> Restart(uint64_t prune_target = 0, const AdjustOptions& adjust = {})
    {
        return MakeManager(params(), DataDir(), notifications(), interrupt, prune_target, adjust);
    }

    // Public so that a test can trigger it at a chosen moment: before the load, during it, or
    // between load and check.
    util::SignalInterrupt interrupt;

private:
    // Kept after its stop because the parameters, the paths and the notifications handed out above
    // still come from it.
    RestartableChain m_node;
};

// Compares the untranslated text. Success carries an empty message, so callers pass "" for it;
// when the status is wrong, the message that did arrive is printed to show which step failed.
void ExpectResult(const ChainstateLoadResult& result, ChainstateLoadStatus status, const std::string& message)
{
    EXPECT_EQ(std::get<0>(result), status) << std::get<1>(result).original;
    EXPECT_EQ(std::get<1>(result).original, message);
}

/** Writes records into a closed coins database. */
void WriteCoinsRecords(const fs::path& coins_dir, const std::function<void(CDBBatch&)>& write)
{
    // The handle closes on return and frees the directory's lock. Call this after the node has
    // stopped and before the next manager loads, or one of the two fails to open the database.
    CDBWrapper db{DBParams{.path = coins_dir, .cache_size = 1 << 20, .obfuscate = true}};
    CDBBatch batch{db};
    write(batch);
    db.WriteBatch(batch, /*sync=*/true);
}

TEST(LoadChainstate, LogsItsSettingsAndLoadsAnEmptyDataDirectory)
{
    // The chain's own minimum work is 0xff.
    const std::unique_ptr<const CChainParams> params{ChangedRegTest([](CChainParams& p) { p.consensus.nMinimumChainWork = uint256::FromHex(std::string(62, '0') + "ff").value(); })};
    // A 256-bit number as 64 hex digits: 62 zeros and then "ff".
    const std::string default_work{std::string(62, '0') + "ff"};
    const uint256 assumed{TaggedHash(7)};
    // Each text in lines must be logged exactly once, and each in absent not at all.
    struct Case {
        std::optional<uint256> assume_valid;
        uint64_t minimum_work;
        uint64_t prune_target;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    const std::string below{"nMinimumChainWork set below default value of " + default_work};
    const std::string manual{"Block pruning enabled. Use RPC call pruneblockchain(height) to manually prune block and undo files."};
    // The minimum work is tried below, at and above the default 0xff: 0x10 draws the warning,
    // while 0xff and 0x100 do not, so only a strictly smaller value counts as below. A null
    // assumed block means that all signatures are validated. The prune target is off, then the
    // manual marker, then 600 << 20 bytes, which is logged as 600 MiB.
    for (const Case& c : std::vector<Case>{
             {uint256{}, 0x10, 0, {"Validating signatures for all blocks.", "Setting nMinimumChainWork=" + std::string(62, '0') + "10", below}, {"Assuming", "prun", "Prune"}},
             {assumed, 0xff, node::MANUAL_PRUNE_MARKER, {"Assuming ancestors of block " + assumed.ToHex() + " have valid signatures.", manual}, {below, "Validating", "Prune configured"}},
             {assumed, 0x100, uint64_t{600} << 20, {"Setting nMinimumChainWork=" + std::string(61, '0') + "100", "Prune configured to target 600 MiB on disk for block and undo files."}, {below, manual}},
         }) {
        SCOPED_TRACE(c.minimum_work);
        TempDir dir;
        TestChainNotifications notifications;
        util::SignalInterrupt interrupt;
        // These two options are set per case, so they take the place of what the chain parameters
        // would supply.
        auto chainman{MakeManager(*params, dir.path(), notifications, interrupt, c.prune_target, [&](ChainstateManager::Options& o) {
            o.assumed_valid_block = c.assume_valid;
            o.minimum_chain_work = arith_uint256{c.minimum_work};
        })};
        // Starts after the manager is built, so the counts cover the load alone.
        LogCapture log;
        // Prune mode is derived from the target: the manual marker and 600 MiB both turn it on,
        // and 0 leaves it off.
        ExpectResult(node::LoadChainstate(*chainman, LOAD_CACHES, {.prune_mode = c.prune_target != 0}), ChainstateLoadStatus::SUCCESS, "");
        for (const std::string& line : c.lines) EXPECT_EQ(log.Count(line), 1u) << line;
        for (const std::string& line : c.absent) EXPECT_EQ(log.Count(line), 0u) << line;
        // Height -1 and a null hash describe a chain without a tip, which is the state when this
        // line is logged.
        EXPECT_EQ(log.Count("Initializing chainstate Chainstate [ibd] @ height -1 (null)"), 1u);

        std::lock_guard lock{cs_main};
        EXPECT_EQ(chainman->m_total_coinstip_cache, LOAD_CACHES.coins_bytes);
        EXPECT_EQ(chainman->m_total_coinsdb_cache, LOAD_CACHES.coins_db_bytes);
        // Stops here on a mismatch, because the checks below read the one chain state.
        ASSERT_EQ(chainman->m_chainstates.size(), 1u);
        Chainstate& chainstate{chainman->CurrentChainstate()};
        // One chain state holds the whole budget; an empty database loads no tip but gets its genesis block.
        EXPECT_EQ(chainstate.m_coinstip_cache_bytes, LOAD_CACHES.coins_bytes);
        EXPECT_EQ(chainstate.m_coinsdb_cache_bytes, LOAD_CACHES.coins_db_bytes);
        EXPECT_EQ(chainstate.m_chain.Tip(), nullptr);
        EXPECT_NE(chainman->m_blockman.LookupBlockIndex(params->consensus.hashGenesisBlock), nullptr);
        // Genesis is indexed and waits here as a candidate for the tip. Connecting it is a later
        // step than loading, which is why Tip() is still null above.
        EXPECT_FALSE(chainstate.setBlockIndexCandidates.empty());
    }
}

TEST(LoadChainstate, LoadsTheStoredTipOrNothingWhenWiping)
{
    StoppedNode stopped;
    // The order matters: both passes use the same directory, and wiping erases the coins database
    // on disk. Were the wipe first, the second pass would find no tip either.
    for (const bool wipe : {false, true}) {
        SCOPED_TRACE(wipe);
        // Scoped to the pass, so its databases are closed before the next pass opens them.
        auto chainman{stopped.Restart()};
        ExpectResult(node::LoadChainstate(*chainman, LOAD_CACHES, {.wipe_coins_db = wipe}), ChainstateLoadStatus::SUCCESS, "");
        std::lock_guard lock{cs_main};
        const CBlockIndex* tip{chainman->ActiveTip()};
        // The block index survives a coins wipe, but the tip is found through the best block
        // stored with the coins. With that hash null, there is no tip although five blocks are
        // still indexed.
        if (wipe) {
            EXPECT_EQ(tip, nullptr);
            EXPECT_TRUE(chainman->CurrentChainstate().CoinsTip().GetBestBlock().IsNull());
        } else {
            // Guards the dereference below; height 5 is the default number of blocks that
            // StoppedNode mines.
            ASSERT_NE(tip, nullptr);
            EXPECT_EQ(tip->nHeight, 5);
        }
    }
}

TEST(LoadChainstate, StatusOfEachFailedStep)
{
    // A case takes effect in a fixed order: before_stop on the running node, on_files on its
    // closed files, then the restart, then the interrupt. The defaults leave a step out, so an
    // entry names only what it changes.
    struct Case {
        std::string name;
        ChainstateLoadStatus status;
        std::string message;
        /** Runs on the first node before it stops. */
        std::function<void(RestartableChain&)> before_stop{};
        /** Runs on the stopped node's files. */
        std::function<void(StoppedNode&)> on_files{};
        ChainstateLoadOptions options{};
        bool other_network{false};
        bool interrupt_before{false};
        /** Sets the interrupt when the block index starts loading. */
        bool interrupt_while_loading{false};
    };
    // The index still records block data in this file after it is gone, and that mismatch is what
    // makes the load fail.
    const auto remove_block_file{[](StoppedNode& node) { ASSERT_TRUE(fs::remove(node.DataDir() / "blocks" / "blk00000.dat")); }};
    // Goes straight to the block database instead of through the dirty set, so no flush is needed
    // afterwards.
    const auto write_pruned_flag{[](RestartableChain& node) {
        std::lock_guard lock{cs_main};
        node.chain.chainman().m_blockman.m_block_tree_database->WriteNamedFlag("prunedblockfiles", true);
    }};
    const std::string unpruned{"You need to rebuild the database using -reindex to go back to unpruned mode.  This will redownload the entire blockchain"};
    // Several entries come in pairs that share the damage and differ in one setting. The pruned
    // flag fails the load unless prune_mode is on, and the old 'c' record fails it unless the
    // coins are wiped. The missing block file gives FAILURE, but INTERRUPTED once a shutdown is
    // under way. In the "not indexed" case the 'B' record, which names the coins' best block, is
    // overwritten with a hash that no block has.
    const std::vector<Case> cases{
        {.name = "interrupt before loading", .status = ChainstateLoadStatus::INTERRUPTED, .message = "", .interrupt_before = true},
        {.name = "missing block file", .status = ChainstateLoadStatus::FAILURE, .message = "Error loading block database", .on_files = remove_block_file},
        {.name = "missing block file while shutting down", .status = ChainstateLoadStatus::INTERRUPTED, .message = "", .on_files = remove_block_file,
         .interrupt_while_loading = true},
        {.name = "another network", .status = ChainstateLoadStatus::INCOMPATIBLE_DB,
         .message = "Incorrect or no genesis block found. Wrong datadir for network?", .other_network = true},
        {.name = "pruned once, not now", .status = ChainstateLoadStatus::FAILURE, .message = unpruned, .before_stop = write_pruned_flag},
        {.name = "pruned once and now", .status = ChainstateLoadStatus::SUCCESS, .message = "", .before_stop = write_pruned_flag,
         .options = {.prune_mode = true}},
        {.name = "legacy coins records", .status = ChainstateLoadStatus::INCOMPATIBLE_DB,
         .message = "Unsupported chainstate database format found. Please restart with -reindex-chainstate. This will rebuild the chainstate database.",
         .on_files = [](StoppedNode& node) { WriteCoinsRecords(node.CoinsDir(), [](CDBBatch& b) { b.Write(std::make_pair(uint8_t{'c'}, TaggedHash(1)), uint8_t{0}); }); }},
        {.name = "legacy records are gone once wiped", .status = ChainstateLoadStatus::SUCCESS, .message = "",
         .on_files = [](StoppedNode& node) { WriteCoinsRecords(node.CoinsDir(), [](CDBBatch& b) { b.Write(std::make_pair(uint8_t{'c'}, TaggedHash(1)), uint8_t{0}); }); },
         .options = {.wipe_coins_db = true}},
        {.name = "replay to an unknown block", .status = ChainstateLoadStatus::FAILURE,
         .message = "Unable to replay blocks. You will need to rebuild the database using -reindex-chainstate.",
         .on_files = [](StoppedNode& node) { RewriteHeadBlocks(node.CoinsDir(), {TaggedHash(2), uint256{}}); }},
        {.name = "coins best block not indexed", .status = ChainstateLoadStatus::FAILURE, .message = "Error initializing block database",
         .on_files = [](StoppedNode& node) { WriteCoinsRecords(node.CoinsDir(), [](CDBBatch& b) { b.Write(uint8_t{'B'}, TaggedHash(3)); }); }},
        {.name = "tip stored without witness", .status = ChainstateLoadStatus::FAILURE,
         .message = "Witness data for blocks after height 3 requires validation. Please restart with -reindex.",
         .before_stop = [](RestartableChain& node) {
             // Only block 5 loses the flag; 3 and 4 keep theirs. The expected message still says
             // height 3, because it names the segwit height and not the block at fault.
             std::lock_guard lock{cs_main};
             CBlockIndex* tip{node.chain.chainman().ActiveTip()};
             tip->nStatus &= ~static_cast<uint32_t>(BLOCK_OPT_WITNESS);
             node.chain.chainman().m_blockman.m_dirty_block_entries.insert(tip);
             // The constructor's flush has already run when this hook is called, so the cleared
             // flag has to be written here to reach the disk.
             node.PersistIndex();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh node for each case, since the damage is permanent. With segwit at height 3 of 5,
        // the witness check has blocks to look at in each case, and it passes where the flags were
        // left alone.
        StoppedNode stopped{5, RegTestWithHeights({{Consensus::DEPLOYMENT_SEGWIT, 3}}), c.before_stop};
        if (c.on_files) c.on_files(stopped);
        // Differs from regtest in its genesis hash, so the stored index holds no genesis block
        // that matches. It is declared before the manager because the manager's options refer to
        // it.
        std::unique_ptr<const CChainParams> other{ChangedRegTest([](CChainParams& p) { p.consensus.hashGenesisBlock = TaggedHash(9); })};
        auto chainman{c.other_network ? MakeManager(*other, stopped.DataDir(), stopped.notifications(), stopped.interrupt)
                                      : stopped.Restart()};
        if (c.interrupt_before) stopped.interrupt.Trigger();
        KXLog::Logger& logger{GetLogger()};
        LogCapture log;
        // The callback sees lines as they are logged, which lets it raise the interrupt in the
        // middle of the load, after the start but before the missing file is reported.
        const auto callback{logger.PushBackCallback([&](const std::string& line) {
            if (c.interrupt_while_loading && line.find("Loading block index db") != std::string::npos) stopped.interrupt.Trigger();
        })};
        ExpectResult(node::LoadChainstate(*chainman, LOAD_CACHES, c.options), c.status, c.message);
        // The callback holds references to this pass's locals, so it must be removed before they
        // go out of scope.
        logger.DeleteCallback(callback);
    }
}

TEST(LoadChainstate, CoinsDatabaseThatCannotOpen)
{
    StoppedNode stopped;
    // Another handle holds the database's lock, as a second node on the same directory would.
    const CDBWrapper holder{DBParams{.path = stopped.CoinsDir(), .cache_size = 1 << 20, .obfuscate = true}};
    // Only the coins directory is locked, so building the manager works and the failure comes from
    // the load.
    auto chainman{stopped.Restart()};
    LogCapture log;
    ExpectResult(node::LoadChainstate(*chainman, LOAD_CACHES, {}), ChainstateLoadStatus::FAILURE, "Error opening coins database");
    // The wrapper's own report, then the loader's.
    const std::string error_line{"[error] Fatal LevelDB error: IO error: lock " + fs::PathToUtf8String(stopped.CoinsDir() / "LOCK")};
    size_t error_lines{0};
    // Compares the start of the line only, because the reason that follows the lock path depends
    // on the system. Each match adds 1.
    for (const std::string& line : log.lines()) error_lines += line.starts_with(error_line);
    EXPECT_EQ(error_lines, 2u);
}

TEST(LoadChainstateDeathTest, ReadErrorCallbackRunsOnACoinsReadError)
{
    // In this style the child process runs the test again from its beginning, so it builds its own
    // stopped node and shares no threads or open databases with the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StoppedNode stopped;
    // Matches the key of the record below, so looking this output up reads that record. The value
    // 0xff announces a further byte of a variable-length number, and none follows.
    const COutPoint outpoint{Txid::FromUint256(TaggedHash(4)), 0};
    // A coin record that does not decode; its key is 'C', the txid and the output number 0 as one byte.
    WriteCoinsRecords(stopped.CoinsDir(), [&](CDBBatch& b) { b.Write(std::make_pair(uint8_t{'C'}, std::make_pair(TaggedHash(4), uint8_t{0})), uint8_t{0xff}); });
    // Passes only if the child dies and its stderr contains the text, which is why the callback
    // prints there. Should the load fail, the block ends normally and the expectation fails.
    EXPECT_DEATH(
        {
            auto chainman{stopped.Restart()};
            const ChainstateLoadOptions options{.coins_read_error_callback = [] { std::fputs("read error callback ran\n", stderr); }};
            if (std::get<0>(node::LoadChainstate(*chainman, LOAD_CACHES, options)) == ChainstateLoadStatus::SUCCESS) {
                std::lock_guard lock{cs_main};
                // The fresh cache does not hold this coin, so the lookup goes down to the database
                // and meets the bad record.
                chainman->CurrentChainstate().CoinsTip().GetCoin(outpoint);
            }
        },
        "read error callback ran");
}

TEST(CheckLoadedChainstate, TipTimeAgainstTheClock)
{
    StoppedNode stopped;
    const std::string future{"The block database contains a block which appears to be from the future. This may be due to your computer's date and time "
                             "being set incorrectly. Only rebuild the block database if you are sure that your computer's date and time are correct"};
    // The unwiped pass comes first because wiping removes the stored tip that it needs.
    for (const bool wipe : {false, true}) {
        auto chainman{stopped.Restart()};
        const ChainstateLoadOptions options{.wipe_coins_db = wipe};
        ASSERT_EQ(std::get<0>(node::LoadChainstate(*chainman, LOAD_CACHES, options)), ChainstateLoadStatus::SUCCESS);
        // Each block is one second after its parent.
        const int64_t tip_time{int64_t{stopped.params().genesis.nTime} + 5};
        // Puts the tip 7201 seconds ahead of the clock, one more than the two hours allowed. The
        // later setting of 7200 is exactly the limit and passes.
        MockTimeScope clock{std::chrono::seconds{tip_time - 7201}};
        LogCapture log;
        // A wiped database is never checked, however far ahead its blocks are.
        ExpectResult(node::CheckLoadedChainstate(*chainman, options), wipe ? ChainstateLoadStatus::SUCCESS : ChainstateLoadStatus::FAILURE, wipe ? "" : future);
        // The time check comes before verification, so a refusal leaves no such line; the wiped
        // pass has nothing to verify.
        EXPECT_EQ(log.Count("Verifying last"), 0u);
        if (wipe) continue;
        clock.Set(std::chrono::seconds{tip_time - 7200});
        ExpectResult(node::CheckLoadedChainstate(*chainman, options), ChainstateLoadStatus::SUCCESS, "");
        // Five blocks are the whole chain above genesis. The capture also covers the refused
        // check, so a count of 1 belongs to the second call alone.
        EXPECT_EQ(log.Count("Verifying last 5 blocks at level 3"), 1u);
    }

    // A fresh data directory's empty coins database is skipped likewise.
    TempDir dir;
    TestChainNotifications notifications;
    util::SignalInterrupt interrupt;
    auto chainman{MakeManager(stopped.params(), dir.path(), notifications, interrupt)};
    ASSERT_EQ(std::get<0>(node::LoadChainstate(*chainman, LOAD_CACHES, {})), ChainstateLoadStatus::SUCCESS);
    LogCapture log;
    ExpectResult(node::CheckLoadedChainstate(*chainman, {}), ChainstateLoadStatus::SUCCESS, "");
    EXPECT_EQ(log.Count("Verifying last"), 0u);
}

// Each case loads an intact node first and applies the damage afterwards, in memory, so the
// outcome comes from the check and not from the load.
TEST(CheckLoadedChainstate, VerificationOutcomes)
{
    // NO_CACHE leaves no room for the coins that level 3 needs; TIP_DATA_GONE makes the index say
    // that the tip's block data is not stored.
    enum class Damage { NONE, NO_CACHE, TIP_DATA_GONE };
    struct Case {
        std::string name;
        Damage damage;
        ChainstateLoadOptions options;
        uint64_t prune_target;
        bool interrupt;
        ChainstateLoadStatus status;
        std::string message;
    };
    const uint64_t prune{uint64_t{600} << 20};
    // The same damage ends differently depending on the options. A skipped level 3 is a success
    // unless fail_on_skipped_checks is set, and absent tip data is corruption unless the node
    // prunes, where it is expected.
    for (const Case& c : std::vector<Case>{
             {"interrupted", Damage::NONE, {}, 0, true, ChainstateLoadStatus::INTERRUPTED, "Block verification was interrupted"},
             {"level 3 skipped", Damage::NO_CACHE, {}, 0, false, ChainstateLoadStatus::SUCCESS, ""},
             {"level 3 skipped, checks asked for", Damage::NO_CACHE, {.fail_on_skipped_checks = true}, 0, false,
              ChainstateLoadStatus::INSUFFICIENT_DBCACHE, "Insufficient dbcache for block verification"},
             {"unreadable tip block", Damage::TIP_DATA_GONE, {}, 0, false, ChainstateLoadStatus::FAILURE, "Corrupted block database detected"},
             {"tip block pruned", Damage::TIP_DATA_GONE, {.prune_mode = true}, prune, false, ChainstateLoadStatus::SUCCESS, ""},
         }) {
        SCOPED_TRACE(c.name);
        StoppedNode stopped;
        auto chainman{stopped.Restart(c.prune_target)};
        ASSERT_EQ(std::get<0>(node::LoadChainstate(*chainman, LOAD_CACHES, c.options)), ChainstateLoadStatus::SUCCESS);
        {
            std::lock_guard lock{cs_main};
            Chainstate& chainstate{chainman->ActiveChainstate()};
            // Has to follow the load, which assigns the cache sizes.
            if (c.damage == Damage::NO_CACHE) chainstate.m_coinstip_cache_bytes = 0;
            if (c.damage == Damage::TIP_DATA_GONE) chainstate.m_chain.Tip()->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA);
        }
        // Triggered only now, because an interrupt before the load would end that instead.
        if (c.interrupt) stopped.interrupt.Trigger();
        LogCapture log;
        ExpectResult(node::CheckLoadedChainstate(*chainman, c.options), c.status, c.message);
        // The skip is logged in both such cases, whether or not it then counts as a failure.
        if (c.damage == Damage::NO_CACHE) {
            EXPECT_EQ(log.Count("Skipped verification of level >=3"), 1u);
        }
        // Verification walks down from the tip, so it stops at the first block it looks at, height
        // 5.
        if (c.prune_target != 0) {
            EXPECT_EQ(log.Count("Block verification stopping at height 5 (no data)"), 1u);
        }
    }
}

} // namespace
