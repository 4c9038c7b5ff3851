/*
 * Builds small regtest nodes and checks how an assumeutxo snapshot is proven against a background
 * chain state, and how its databases are then kept, set aside, swapped or deleted. SnapshotNode
 * runs the live path: it activates a snapshot at height 110, after which blocks above 110 extend
 * the snapshot chain state and blocks 1 to 110 extend the historical one, whose arrival at 110
 * starts the proof. StartupNode covers what happens at start-up, with a snapshot directory placed
 * by hand and loaded from disk. The last tests need no node at all and work on bare LevelDB
 * directories. The tests share one cached chain of 120 blocks, and they judge results by return
 * values, exact log lines, fatal messages and the directories left on disk. Chain state pointers
 * are borrowed from the manager, so they must not be used after a clean-up or deletion has
 * destroyed their targets.
 */
#include <validation.h>

#include <clientversion.h>
#include <dbwrapper.h>
#include <kernel/coinstats.h>
#include <kernel/mempool_options.h>
#include <node/utxo_snapshot.h>
#include <streams.h>
#include <test/util/connect_fixture.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/snapshot_chain.h>
#include <test/util/test_chain.h>
#include <txdb.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Used both for the manager's totals and for the first chain state's own caches: 8 << 20 is
// 8388608 bytes. The proof test expects the snapshot chain state to end up with this full amount
// for each cache.
constexpr size_t CACHE_BYTES{8 << 20};
constexpr int BASE_HEIGHT{110};
// Ten blocks above the base leave room to stop at 115, check the state there, and then show with
// 116 to 120 which chain state still moves.
constexpr int CHAIN_HEIGHT{120};
// Must equal the node's log text exactly. It is counted in the log, and it also triggers the
// callback that inspects the coins at the moment hashing starts.
constexpr const char* COMPUTING_LINE{"[snapshot] computing UTXO stats for background chainstate to validate snapshot - this could take a few minutes"};

/** Blocks 1..120 of the deterministic chain; they do not depend on the assumeutxo records. */
const std::vector<CBlock>& ChainBlocks()
{
    // Built on first use and kept for the whole run, so the chain is made once however many nodes
    // are created. The vector holds the blocks by value and so outlives the temporary TestChain.
    static const std::vector<CBlock> blocks{[] {
        TestChain chain;
        return MakeAssumeutxoChain(chain.chainman(), CHAIN_HEIGHT);
    }()};
    return blocks;
}
// Genesis is not in the vector, so block 1 is element 0 and Block(110) reads element 109. The
// height must lie in 1..120; nothing checks it.
const CBlock& Block(int height) { return ChainBlocks()[height - 1]; }
std::string BaseText() { return Block(BASE_HEIGHT).GetHash().ToString(); }

/** The coins at 110 with one amount lowered: a snapshot that loads but is wrong. */
SnapshotCoins AlteredCoins()
{
    SnapshotCoins coins{UtxoSetAt(ChainBlocks(), BASE_HEIGHT)};
    // Lowers the eleventh coin by one unit. The number of coins stays the same, so the count
    // written to the snapshot's metadata still fits and the set differs in its hash alone. The set
    // must hold at least eleven coins.
    std::next(coins.begin(), 10)->second.out.nValue -= 1;
    return coins;
}

// Feeds the coins to the hash in the container's own order, so the result depends on that order as
// well as on the coins. Activation compares a loaded snapshot with the record, so this must give
// the same hash as the node does for the same set.
uint256 SerializedSetHash(const SnapshotCoins& coins)
{
    HashWriter writer;
    for (const auto& [outpoint, coin] : coins) kernel::SerializeCoinForHash(writer, outpoint, coin);
    return writer.GetHash();
}

/** Regtest whose record at 110 lists the altered coins, so activation accepts them and the proof fails. */
std::unique_ptr<const CChainParams> AlteredRecordParams()
{
    // Activation and the later proof read the same record. Activation compares it with the altered
    // coins and succeeds; the proof compares it with the coins that the background chain really
    // produced and fails.
    return ChangedRegTest([](CChainParams& params) { params.assumeutxoData[0].hashSerialized = SerializedSetHash(AlteredCoins()); });
}

fs::path WithSuffix(fs::path path, const char* suffix)
{
    // Appends to the last path component, where operator/ would add a new one: "chainstate" with
    // "_todelete" becomes the sibling "chainstate_todelete", not a subdirectory. The path is taken
    // by value, so the caller's stays as it was.
    path += suffix;
    return path;
}

/**
 * A regtest node with a memory pool whose block tree and coins live on disk, with the headers of
 * the deterministic chain to 120 and its genesis connected: ready for a snapshot of the chain at
 * 110. Directory commits after renames are recorded instead of made.
 */
class SnapshotNode
{
public:
    // The registry is borrowed and must outlive the node, which is why tests declare it first.
    // With the default null there is no registry for blocks above the base to wait for.
    explicit SnapshotNode(std::unique_ptr<const CChainParams> params = CChainParams::RegTest({}), MinerRegistryStore* registry = nullptr)
        : m_chain{std::move(params), [registry](ChainstateManager::Options& options) { options.miner_registry = registry; },
                  [](node::BlockManager::Options& options) {
                      // Keeps the block index in a real database under the blocks directory, so
                      // that a second manager can open the same path and load it after a simulated
                      // restart.
                      options.block_tree_params.path = options.blocks_dir / "index";
                      options.block_tree_params.in_memory = false;
                  }}
    {
        {
            std::lock_guard lock{cs_main};
            chainman().m_total_coinstip_cache = CACHE_BYTES;
            chainman().m_total_coinsdb_cache = CACHE_BYTES;
            chainman().ResetChainstates();
            Chainstate& chainstate{chainman().InitializeChainstate(m_pool.get())};
            // The coins cache is layered over the database, so the database must be opened first.
            // Both flags matter: it lives on disk because later tests rename its directory, and it
            // starts wiped because the chain begins at genesis.
            chainstate.InitCoinsDB(CACHE_BYTES, /*in_memory=*/false, /*should_wipe=*/true);
            chainstate.InitCoinsCache(CACHE_BYTES);
            chainstate.m_chain.SetTipIndex(m_chain.Genesis());
        }
        m_chain.PrepareActivation();
        // Goes in chain order, so that each header finds its parent already indexed. Activation
        // needs the header of block 110 to be known before any block data above genesis has
        // arrived.
        for (const CBlock& block : ChainBlocks()) m_chain.IndexHeader(block);
        // Records the directory before running the hook, and runs the hook inside the commit, so
        // the hook sees the disk exactly as it is between two renames. The lambda captures this,
        // so a node must stay at the address where it was built.
        chainman().m_commit_directory_for_testing = [this](const fs::path& dir) {
            m_commits.push_back(dir);
            if (m_on_commit) m_on_commit();
        };
    }

    ChainstateManager& chainman() { return m_chain.chainman(); }
    fs::path DataDir() const { return m_chain.datadir(); }
    fs::path ChainstateDir() const { return DataDir() / "chainstate"; }
    fs::path SnapshotDir() const { return DataDir() / "chainstate_snapshot"; }
    CBlockIndex* Entry(int height) { return m_chain.Lookup(Block(height).GetHash()); }

    /** Activates a snapshot of `coins` on block 110 from a file; sets the two chain states. */
    void Activate(const SnapshotCoins& coins)
    {
        const fs::path path{m_files.path() / "utxo.dat"};
        const node::SnapshotMetadata written{m_chain.params().messageStart, m_chain.params().chainType, Block(BASE_HEIGHT).GetHash(), coins.size()};
        {
            // The inner scope closes the file, so everything is written out before it is opened
            // again for reading.
            AutoFile file{fsbridge::fopen(path, "wb")};
            file << written;
            WriteSnapshotBody(file, coins);
        }
        AutoFile file{fsbridge::fopen(path, "rb")};
        node::SnapshotMetadata metadata{m_chain.params().messageStart, m_chain.params().chainType};
        // Reads just the header and leaves the file at the start of the coins, which is where
        // ActivateSnapshot goes on reading.
        metadata.Unserialize(file);
        // Must be taken before activation: afterwards ActiveChainstate() returns the snapshot
        // chain state, as the assignment below relies on.
        historical = &chainman().ActiveChainstate();
        const auto activated{chainman().ActivateSnapshot(file, metadata, /*in_memory=*/false)};
        // An exception ends the calling test. A gtest ASSERT would return from this helper alone,
        // and the test would go on with a null snapshot pointer.
        if (!activated) throw std::runtime_error{"activation failed: " + activated.error().original};
        snapshot = &chainman().ActiveChainstate();
    }

    /** Hands blocks from..to to block acceptance, as a peer would. */
    void ProcessBlocks(int from, int to)
    {
        // Both ends are included. Which chain state takes a block follows from its parent: once a
        // snapshot is active, 111 builds on the snapshot's tip and 1 on the historical chain's
        // genesis.
        for (int h = from; h <= to; ++h) {
            if (!chainman().ProcessNewBlock(std::make_shared<const CBlock>(Block(h)), /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) {
                throw std::runtime_error{"block refused at " + std::to_string(h)};
            }
        }
    }

    /**
     * Connects blocks 1..110 in the background without the proof that block 110's connection runs
     * (it skips a snapshot chain state marked validated), so a test can run the proof itself.
     */
    void ReachBaseWithoutProof()
    {
        snapshot->m_assumeutxo = Assumeutxo::VALIDATED;
        ProcessBlocks(1, BASE_HEIGHT);
        // Takes back the temporary mark and makes sure the background tip is exactly 110. At a
        // lower tip the proof would answer SKIPPED, and a test calling Prove() would not reach the
        // case it is about.
        std::lock_guard lock{cs_main};
        snapshot->m_assumeutxo = Assumeutxo::UNVALIDATED;
        if (historical->m_chain.TipHeight() != BASE_HEIGHT) throw std::runtime_error{"background chain not at the base"};
    }

    // Needs an earlier Activate(), since both pointers are dereferenced, and takes cs_main itself.
    // Tests that already hold the lock call MaybeValidateSnapshot directly.
    SnapshotCompletionResult Prove()
    {
        std::lock_guard lock{cs_main};
        return chainman().MaybeValidateSnapshot(*historical, *snapshot);
    }
    std::vector<std::string> FatalErrors() { return m_chain.notifications().FatalErrors(); }

    // Both pointers are null until Activate() sets them, and neither owns its target. They dangle
    // once ValidatedSnapshotCleanup has emptied the manager's list of chain states.
    Chainstate* historical{nullptr};
    Chainstate* snapshot{nullptr};
    /** The directories committed, in order. */
    std::vector<fs::path> m_commits;
    /** Runs at each commit, e.g. to see what the renames had done by then. */
    std::function<void()> m_on_commit;
    // Declared after m_commits and m_on_commit, so it is destroyed before them: the commit hook
    // stored in its manager uses both.
    TestChain m_chain;

private:
    kernel::MemPoolOptions m_pool_options;
    bilingual_str m_pool_error;
    // Members are initialised in the order of their declaration, so the options and the error
    // string that this expression uses must stay above it.
    std::unique_ptr<CTxMemPool> m_pool{std::make_unique<CTxMemPool>(m_pool_options, m_pool_error)};
    TempDir m_files;
};

/** The fatal message of a failed proof for these heights, word for word. */
std::string FailedProofMessage(int snapshot_height, int historical_height)
{
    // The historical height appears twice, as the height fallen back to and as the height to
    // resume from. For (115, 110) the text says "from 115 to 110" and then "resume syncing from
    // 110". Tests compare the whole string, so a changed word in the node's message fails them.
    return "Zeltar failed to validate the -assumeutxo snapshot state. This indicates a hardware problem, or a bug in the software, or a "
           "bad software modification that allowed an invalid snapshot to be loaded. As a result of this, the node will shut down and "
           "stop using any state that was built on the snapshot, resetting the chain height from " +
           std::to_string(snapshot_height) + " to " + std::to_string(historical_height) +
           ". On the next restart, the node will resume syncing from " + std::to_string(historical_height) +
           " without using any snapshot data. Please report this incident to " + PACKAGE_BUGREPORT +
           ", including how you obtained the snapshot. The invalid snapshot chainstate will be left on disk in case it is helpful in "
           "diagnosing the issue that caused this error.";
}

TEST(SnapshotProof, SkipsUntilTheBaseThenProvesOnceAndRetiresTheHistoricalChainState)
{
    SnapshotNode node;
    node.Activate(UtxoSetAt(ChainBlocks(), BASE_HEIGHT));
    Chainstate& historical{*node.historical};
    Chainstate& snapshot{*node.snapshot};
    ChainstateManager& chainman{node.chainman()};
    node.ProcessBlocks(BASE_HEIGHT + 1, 115);
    // Stops at 109, one block short of the base, so that the connection of block 110 can be
    // watched on its own further down.
    node.ProcessBlocks(1, BASE_HEIGHT - 1);

    LogCapture log;
    {
        std::lock_guard lock{cs_main};
        ASSERT_EQ(historical.m_chain.TipHeight(), BASE_HEIGHT - 1);
        // A block connected on the snapshot chain state passes it as both.
        EXPECT_EQ(chainman.MaybeValidateSnapshot(snapshot, snapshot), SnapshotCompletionResult::SKIPPED);
        // The background tip is at 109 and the target at 110, so there is nothing to prove yet.
        EXPECT_EQ(chainman.MaybeValidateSnapshot(historical, snapshot), SnapshotCompletionResult::SKIPPED);
        EXPECT_EQ(snapshot.m_assumeutxo, Assumeutxo::UNVALIDATED);
        EXPECT_EQ(historical.m_target_blockhash, Block(BASE_HEIGHT).GetHash());
        // The target hash is filled in by a successful proof. It stays empty here and holds the
        // record's hash once block 110 has connected.
        EXPECT_FALSE(historical.m_target_utxohash);
    }
    // A skipped check must be silent, because the check also runs while ordinary blocks connect.
    EXPECT_EQ(log.Count("[snapshot]"), 0u);

    // Block 110's connection runs the proof; when it starts, the historical coins are all on disk.
    std::optional<bool> flushed_when_hashing;
    KXLog::Logger& logger{GetLogger()};
    const auto callback{logger.PushBackCallback([&](const std::string& line) {
        // The callback sees each log line, and this one is written just before hashing begins, so
        // the coins are examined at that very moment and not after the proof.
        if (line.find(COMPUTING_LINE) == std::string::npos) return;
        // An empty cache together with a database whose best block is 110 means that the flush has
        // finished. Coins still held in the cache alone would be missing from a hash taken over
        // the database.
        flushed_when_hashing = historical.CoinsTip().CachedEntryCount() == 0 && historical.CoinsDB().GetBestBlock() == Block(BASE_HEIGHT).GetHash();
    })};
    node.ProcessBlocks(BASE_HEIGHT, BASE_HEIGHT);
    // The callback refers to locals of this test and must be gone before they are. The blocks
    // processed later write log lines too.
    logger.DeleteCallback(callback);

    // The optional tells two failures apart: it is empty if the computing line never came and
    // false if the coins were not flushed. Both fail this comparison.
    EXPECT_EQ(flushed_when_hashing, true);
    EXPECT_EQ(log.Count(COMPUTING_LINE), 1u);
    EXPECT_EQ(log.Count("[snapshot] snapshot beginning at " + BaseText() + " has been fully validated"), 1u);
    EXPECT_EQ(log.Count("[snapshot] allocating all cache to the snapshot chainstate"), 1u);
    {
        std::lock_guard lock{cs_main};
        EXPECT_EQ(snapshot.m_assumeutxo, Assumeutxo::VALIDATED);
        EXPECT_EQ(historical.m_target_utxohash, node.m_chain.params().assumeutxoData[0].hashSerialized);
        // With its target reached and proven, the old chain state no longer counts as historical,
        // and the snapshot one is current by its own right.
        EXPECT_EQ(chainman.HistoricalChainstate(), nullptr);
        EXPECT_EQ(&chainman.CurrentChainstate(), &snapshot);
        EXPECT_EQ(snapshot.m_coinstip_cache_bytes, CACHE_BYTES);
        EXPECT_EQ(snapshot.m_coinsdb_cache_bytes, CACHE_BYTES);
        // Asking again after a proof must not hash a second time; the count of computing lines at
        // the end of the test is still 1.
        EXPECT_EQ(chainman.MaybeValidateSnapshot(historical, snapshot), SnapshotCompletionResult::SKIPPED);
    }

    // The historical chain state is never extended again, though the blocks are there.
    node.ProcessBlocks(116, CHAIN_HEIGHT);
    EXPECT_TRUE(chainman.ActivateBestChains());
    std::lock_guard lock{cs_main};
    EXPECT_EQ(historical.m_chain.TipHeight(), BASE_HEIGHT);
    EXPECT_EQ(snapshot.m_chain.TipHeight(), CHAIN_HEIGHT);
    EXPECT_EQ(log.Count(COMPUTING_LINE), 1u);
    EXPECT_TRUE(node.FatalErrors().empty());
    // A proof alone renames nothing. The directories are swapped by ValidatedSnapshotCleanup,
    // which has its own test.
    EXPECT_TRUE(node.m_commits.empty());
}

TEST(SnapshotProof, HashMismatchSetsTheSnapshotAsideAndStopsTheNode)
{
    // The second round occupies the directory that the bad snapshot should be renamed to. The
    // proof must fail in the same way, with the chain states ending up alike; just the disk and
    // the messages differ.
    for (const bool invalid_dir_exists : {false, true}) {
        SCOPED_TRACE(invalid_dir_exists ? "the _INVALID directory exists" : "plain");
        SnapshotNode node{AlteredRecordParams()};
        node.Activate(AlteredCoins());
        node.ProcessBlocks(BASE_HEIGHT + 1, 115);
        node.ReachBaseWithoutProof();
        const fs::path dir{node.SnapshotDir()};
        const fs::path invalid_dir{WithSuffix(dir, "_INVALID")};
        // The directory is empty, and its mere existence must be enough to make the rename fail.
        if (invalid_dir_exists) fs::create_directories(invalid_dir);

        LogCapture log;
        EXPECT_EQ(node.Prove(), SnapshotCompletionResult::HASH_MISMATCH);
        const std::string dir_text{fs::PathToUtf8String(dir)};
        const std::string invalid_text{fs::PathToUtf8String(invalid_dir)};
        // The background chain is genuine, so the actual hash equals the unchanged regtest record,
        // while the expected one comes from this node's altered record.
        EXPECT_EQ(log.Count("[snapshot] hash mismatch: actual=" + CChainParams::RegTest({})->assumeutxoData[0].hashSerialized.ToString() +
                            ", expected=" + SerializedSetHash(AlteredCoins()).ToString()),
                  1u);
        EXPECT_EQ(log.Count("[snapshot] !!! " + FailedProofMessage(115, BASE_HEIGHT)), 1u);
        EXPECT_EQ(log.Count("[snapshot] deleting snapshot, reverting to validated chain, and stopping node"), 1u);
        EXPECT_EQ(log.Count("[snapshot] renaming snapshot datadir " + dir_text + " to " + invalid_text), 1u);

        std::string expected_fatal{FailedProofMessage(115, BASE_HEIGHT)};
        if (invalid_dir_exists) {
            // The advice is appended to the proof message after a newline, so the operator still
            // gets one fatal error and not two.
            expected_fatal += "\nRename of '" + dir_text + "' -> '" + invalid_text +
                              "' failed. You should resolve this by manually moving or deleting the invalid snapshot directory " + dir_text +
                              ", otherwise you will encounter the same error again on the next startup.";
            EXPECT_EQ(log.Count("While invalidating the coins db: Error renaming file '" + dir_text + "' -> '" + invalid_text + "': "), 1u);
            EXPECT_TRUE(fs::exists(dir));
            EXPECT_TRUE(node.m_commits.empty());
        } else {
            EXPECT_FALSE(fs::exists(dir));
            // The whole directory was moved, so its base_blockhash file is found under the new
            // name. The commit is for the data directory, because that is where the renamed entry
            // lives.
            EXPECT_TRUE(fs::exists(invalid_dir / "base_blockhash"));
            EXPECT_EQ(node.m_commits, std::vector<fs::path>{node.DataDir()});
        }
        EXPECT_EQ(node.FatalErrors(), std::vector<std::string>{expected_fatal});

        {
            std::lock_guard lock{cs_main};
            EXPECT_EQ(node.snapshot->m_assumeutxo, Assumeutxo::INVALID);
            // Clearing the target turns the historical chain state back into an ordinary one: it
            // has no block to stop at and becomes the current chain state.
            EXPECT_FALSE(node.historical->m_target_blockhash);
            EXPECT_EQ(node.historical->TargetBlock(), nullptr);
            EXPECT_EQ(&node.chainman().CurrentChainstate(), node.historical);
            EXPECT_EQ(node.chainman().HistoricalChainstate(), nullptr);
            EXPECT_EQ(node.chainman().MaybeValidateSnapshot(*node.historical, *node.snapshot), SnapshotCompletionResult::SKIPPED);
        }
        // The historical chain state serves again and goes past the base; the snapshot one stays where it was.
        node.ProcessBlocks(116, 116);
        std::lock_guard lock{cs_main};
        // Only block 116 is handed in here, but 111 to 115 were stored when the snapshot chain
        // connected them, so the historical chain goes from 110 to 116 in one call.
        EXPECT_EQ(node.historical->m_chain.TipHeight(), 116);
        EXPECT_EQ(node.snapshot->m_chain.TipHeight(), 115);
        EXPECT_EQ(node.FatalErrors().size(), 1u);
    }
}

TEST(SnapshotProof, FailureWhileActivatingEveryChainStateSkipsTheSnapshotOne)
{
    SnapshotNode node{AlteredRecordParams()};
    node.Activate(AlteredCoins());
    node.ProcessBlocks(1, BASE_HEIGHT - 1);
    // Stored but not connected: block 110 for the historical chain state, 111 for the snapshot one.
    CBlockIndex* base{node.m_chain.Receive(Block(BASE_HEIGHT))};
    {
        std::lock_guard lock{cs_main};
        // Puts block 110 among the blocks the historical chain state may move to; without a
        // candidate above 109 it would not advance and no proof would run.
        node.historical->TryAddBlockIndexCandidate(base);
    }
    node.m_chain.Receive(Block(BASE_HEIGHT + 1));

    // The historical chain state goes first; its proof fails and closes the snapshot's coins.
    EXPECT_TRUE(node.chainman().ActivateBestChains());
    std::lock_guard lock{cs_main};
    EXPECT_EQ(node.FatalErrors().size(), 1u);
    EXPECT_EQ(node.snapshot->m_assumeutxo, Assumeutxo::INVALID);
    // Block 111 was stored and ready, yet the tip is still 110. Connecting it would have used
    // coins that the failed proof had closed.
    EXPECT_EQ(node.snapshot->m_chain.TipHeight(), BASE_HEIGHT);
    EXPECT_EQ(node.historical->m_chain.TipHeight(), BASE_HEIGHT);
}

TEST(SnapshotProof, InterruptDuringHashingChangesNothingAndTheProofRunsAgain)
{
    SnapshotNode node;
    node.Activate(UtxoSetAt(ChainBlocks(), BASE_HEIGHT));
    node.ReachBaseWithoutProof();
    LogCapture log;
    // Set before the proof starts, so hashing gives up. It must be cleared again, or the second
    // proof at the end would be interrupted as well.
    node.m_chain.interrupt().Trigger();
    EXPECT_EQ(node.Prove(), SnapshotCompletionResult::STATS_FAILED);
    node.m_chain.interrupt().Clear();
    // The single snapshot line is the computing line, so nothing was reported as a failure. A coin
    // that cannot be read gives the same STATS_FAILED result but does run the failure handler, so
    // the result alone does not tell the two apart.
    EXPECT_EQ(log.Count("[snapshot]"), 1u);
    EXPECT_EQ(log.Count(COMPUTING_LINE), 1u);
    EXPECT_TRUE(node.FatalErrors().empty());
    {
        std::lock_guard lock{cs_main};
        EXPECT_EQ(node.snapshot->m_assumeutxo, Assumeutxo::UNVALIDATED);
        EXPECT_EQ(node.historical->m_target_blockhash, Block(BASE_HEIGHT).GetHash());
        EXPECT_FALSE(node.historical->m_target_utxohash);
        EXPECT_EQ(&node.chainman().CurrentChainstate(), node.snapshot);
        // The snapshot's coins were not closed, so the chain state can go on working until the
        // proof is repeated.
        EXPECT_TRUE(node.snapshot->CanFlushToDisk());
    }
    EXPECT_TRUE(fs::exists(node.SnapshotDir() / "base_blockhash"));
    EXPECT_EQ(node.Prove(), SnapshotCompletionResult::SUCCESS);
}

/** The registry of a node that connected blocks 1..to in order, byte for byte. */
std::map<std::string, std::string> RegistrySyncedInOrder(int to)
{
    // Declared before the node, which holds a bare pointer to it, so the registry is destroyed
    // last.
    ReopenableRegistryStore registry;
    SnapshotNode node{CChainParams::RegTest({}), &registry};
    node.ProcessBlocks(1, to);
    return registry.Raw();
}

TEST(SnapshotProof, BlocksAboveTheBaseWaitUntilTheBackgroundRebuiltTheMinerRegistry)
{
    // Made by a node that never had a snapshot. Comparing raw contents with it later shows a block
    // applied twice, left out or applied in the wrong order.
    const std::map<std::string, std::string> synced{RegistrySyncedInOrder(115)};
    ReopenableRegistryStore registry;
    SnapshotNode node{CChainParams::RegTest({}), &registry};
    node.Activate(UtxoSetAt(ChainBlocks(), BASE_HEIGHT));
    LogCapture log;
    node.ProcessBlocks(BASE_HEIGHT + 1, 115);
    // The background stops at 50, well short of the base, so the waiting state can be examined
    // with the registry partly rebuilt.
    node.ProcessBlocks(1, 50);
    {
        std::lock_guard lock{cs_main};
        // Stored, not refused and not fatal: block 111 waits for the registry at 110.
        EXPECT_EQ(node.snapshot->m_chain.TipHeight(), BASE_HEIGHT);
        EXPECT_TRUE(node.snapshot->WaitsForMinerRegistry());
        EXPECT_EQ(node.snapshot->MinerRegistryHeight(), 50);
        EXPECT_FALSE(node.Entry(BASE_HEIGHT + 1)->nStatus & BLOCK_FAILED_VALID);
        // Both chain states share one registry, and just one of them may write to it at a time.
        // Until the base is reached that is the historical one, since its blocks come first in
        // chain order.
        EXPECT_TRUE(node.historical->WritesMinerRegistry());
        EXPECT_FALSE(node.snapshot->WritesMinerRegistry());
        // A template on the waiting tip cannot be judged either.
        const BlockValidationState tested{TestBlockValidity(*node.snapshot, Block(BASE_HEIGHT + 1), /*check_pow=*/true, /*check_merkle_root=*/true)};
        // An error, not an invalid block: the check could not be carried out, so it says nothing
        // against the block.
        EXPECT_TRUE(tested.IsError());
        EXPECT_EQ(tested.GetRejectReason(), "miner registry is not at the block's parent");
    }
    EXPECT_EQ(registry.GetBestBlock(), Block(50).GetHash());
    // The line keeps the state at the time block 115 was handed in. Blocks 1 to 50 came
    // afterwards, so it says 0 although the registry is at 50 by now.
    EXPECT_EQ(log.Count("[snapshot] block " + Block(115).GetHash().ToString() +
                        " (height 115) waits: the background chainstate rebuilds the miner registry up to the snapshot base at height 110 (now at 0)"),
              1u);
    EXPECT_EQ(node.FatalErrors(), std::vector<std::string>{});

    // Connecting 110 does three things in turn: the registry reaches the base, the snapshot is
    // proven, and the stored blocks 111 to 115 connect. They are not handed in again, yet the
    // snapshot tip is at 115 below.
    node.ProcessBlocks(51, BASE_HEIGHT);
    {
        std::lock_guard lock{cs_main};
        ASSERT_EQ(node.snapshot->m_assumeutxo, Assumeutxo::VALIDATED);
        EXPECT_EQ(node.snapshot->m_chain.TipHeight(), 115);
        EXPECT_FALSE(node.snapshot->WaitsForMinerRegistry());
    }
    EXPECT_EQ(log.Count("[snapshot] miner registry rebuilt up to the snapshot base: the blocks that waited connect"), 1u);
    // Every block once, in chain order: what a node that synced in order holds.
    EXPECT_EQ(registry.Raw(), synced);
    EXPECT_EQ(node.FatalErrors(), std::vector<std::string>{});
}

TEST(SnapshotProof, SnapshotChainStateBringsALaggingRegistryToItsTipBeforeConnecting)
{
    const std::map<std::string, std::string> synced{RegistrySyncedInOrder(CHAIN_HEIGHT)};
    ReopenableRegistryStore registry;
    SnapshotNode node{CChainParams::RegTest({}), &registry};
    node.Activate(UtxoSetAt(ChainBlocks(), BASE_HEIGHT));
    node.ProcessBlocks(1, 115);
    // The registry back at the base under a snapshot tip at 115, as a restart can leave it.
    for (int h = 115; h > BASE_HEIGHT; --h) ASSERT_TRUE(registry.DisconnectBlock(Block(h).GetHash(), Block(h - 1).GetHash()));
    LogCapture log;
    // Block 116 needs the registry at 115, so 111 to 115 must be applied to it again first. The
    // log line below gives both heights of that catch-up.
    node.ProcessBlocks(116, CHAIN_HEIGHT);
    {
        std::lock_guard lock{cs_main};
        EXPECT_EQ(node.snapshot->m_chain.TipHeight(), CHAIN_HEIGHT);
    }
    EXPECT_EQ(log.Count("[snapshot] miner registry at height 110: bringing it to the snapshot chainstate's tip at height 115"), 1u);
    EXPECT_EQ(registry.Raw(), synced);
    EXPECT_EQ(node.FatalErrors(), std::vector<std::string>{});
}

/**
 * A regtest node as start-up finds it before loading: a memory pool with the first chain state
 * (its coins in memory), genesis as its tip, and the headers of the deterministic chain to 120.
 */
class StartupNode
{
public:
    explicit StartupNode(std::unique_ptr<const CChainParams> params = CChainParams::RegTest({})) : m_chain{std::move(params)}
    {
        std::lock_guard lock{cs_main};
        chainman().ResetChainstates();
        Chainstate& chainstate{chainman().InitializeChainstate(m_pool.get())};
        // Coins in memory leave the chainstate directory unused, so a test can put its own
        // database there and open it later.
        chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate.InitCoinsCache(1 << 20);
        chainstate.m_chain.SetTipIndex(m_chain.Genesis());
        chainstate.TryAddBlockIndexCandidate(m_chain.Genesis());
        for (const CBlock& block : ChainBlocks()) m_chain.IndexHeader(block);
    }

    ChainstateManager& chainman() { return m_chain.chainman(); }
    // The first chain state stays at the front when a snapshot is added, and is still there after
    // the snapshot one is deleted.
    Chainstate& First() { return *chainman().m_chainstates.front(); }
    fs::path SnapshotDir() const { return m_chain.datadir() / "chainstate_snapshot"; }
    CTxMemPool* Pool() { return m_pool.get(); }

    /** A closed snapshot coins database on the base block, with the base-blockhash file unless told otherwise. */
    void PlaceSnapshotDir(bool with_base_file = true)
    {
        {
            // Opening creates the database, and the end of the scope closes it. LevelDB locks an
            // open database, so one left open here could not be opened or destroyed later by the
            // code under test.
            CCoinsViewDB db{DBParams{.path = SnapshotDir(), .cache_size = 1 << 20, .obfuscate = true}, {}};
        }
        if (with_base_file) {
            const uint256 base{Block(BASE_HEIGHT).GetHash()};
            // The file holds the 32 raw bytes of the hash in memory order, not the hex text that
            // ToString() gives.
            ASSERT_TRUE(WriteRaw(SnapshotDir() / "base_blockhash", std::string(reinterpret_cast<const char*>(base.begin()), 32)));
        }
    }

    // Takes cs_main itself and returns null when there is no snapshot to load. The chain state it
    // returns belongs to the manager.
    Chainstate* Load()
    {
        std::lock_guard lock{cs_main};
        return chainman().LoadAssumeutxoChainstate();
    }

    TestChain m_chain;

private:
    kernel::MemPoolOptions m_pool_options;
    bilingual_str m_pool_error;
    std::unique_ptr<CTxMemPool> m_pool{std::make_unique<CTxMemPool>(m_pool_options, m_pool_error)};
};

TEST(LoadAssumeutxoChainstate, NothingWithoutTheDirectoryOrItsBaseFile)
{
    for (const bool dir : {false, true}) {
        StartupNode node;
        if (dir) node.PlaceSnapshotDir(/*with_base_file=*/false);
        LogCapture log;
        EXPECT_EQ(node.Load(), nullptr);
        // A directory without its base file is reported but is not fatal: start-up goes on with
        // the first chain state, which keeps the pool and gets no target block.
        EXPECT_EQ(log.Count("[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists"), dir ? 1u : 0u);
        EXPECT_EQ(log.Count("[snapshot] detected"), 0u);
        EXPECT_EQ(node.chainman().m_chainstates.size(), 1u);
        EXPECT_EQ(node.First().GetMempool(), node.Pool());
        EXPECT_FALSE(node.First().m_target_blockhash);
    }
}

TEST(LoadAssumeutxoChainstate, RecreatesTheSnapshotChainStateAndHandsItThePool)
{
    StartupNode node;
    node.PlaceSnapshotDir();
    LogCapture log;
    Chainstate* snapshot{node.Load()};
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(log.Count("[snapshot] detected active snapshot chainstate (" + fs::PathToUtf8String(node.SnapshotDir()) + ") - loading"), 1u);
    // No tip has been loaded at this stage, so the height shows as -1 and the block as null. The
    // same -1 turns up in the failure message of a proof run on such a chain state.
    EXPECT_EQ(log.Count("[snapshot] switching active chainstate to Chainstate [snapshot] @ height -1 (null)"), 1u);
    std::lock_guard lock{cs_main};
    EXPECT_EQ(&node.chainman().CurrentChainstate(), snapshot);
    EXPECT_EQ(node.chainman().m_chainstates.size(), 2u);
    EXPECT_EQ(snapshot->m_assumeutxo, Assumeutxo::UNVALIDATED);
    EXPECT_EQ(snapshot->m_from_snapshot_blockhash, Block(BASE_HEIGHT).GetHash());
    EXPECT_EQ(node.First().m_target_blockhash, Block(BASE_HEIGHT).GetHash());
    EXPECT_EQ(node.chainman().HistoricalChainstate(), &node.First());
    // The pool moves from one chain state to the other, so that just the current one holds it.
    EXPECT_EQ(snapshot->GetMempool(), node.Pool());
    EXPECT_EQ(node.First().GetMempool(), nullptr);
}

TEST(SnapshotCleanupDeathTest, LoadingOnASnapshotChainStateOrDeletingAnOpenOneStops)
{
    // In this style the child process runs the test again from its start up to the death
    // statement, instead of continuing from a fork that may hold locks of other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StartupNode node;
    node.PlaceSnapshotDir();
    Chainstate* snapshot{node.Load()};
    ASSERT_NE(snapshot, nullptr);
    // The expected text is a regular expression, hence the escaped parentheses. The statement runs
    // in a child process, so the node here is left as it was and can be used for the second check.
    EXPECT_DEATH(node.Load(), "!CurrentChainstate\\(\\).m_from_snapshot_blockhash");
    {
        std::lock_guard lock{cs_main};
        node.First().SetTargetBlock(nullptr);
        // Loading leaves the snapshot's coins closed. They are opened on purpose, because deletion
        // insists that they are not.
        snapshot->InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
    }
    EXPECT_DEATH(
        {
            std::lock_guard lock{cs_main};
            node.chainman().DeleteChainstate(*snapshot);
        },
        "!chainstate.m_coins_views");
}

TEST(DeleteChainstate, ForAReindexDestroysTheSnapshotDatabaseAndGivesThePoolBack)
{
    for (const bool stray_file : {false, true}) {
        SCOPED_TRACE(stray_file ? "a file LevelDB does not own" : "plain");
        StartupNode node;
        node.PlaceSnapshotDir();
        if (stray_file) {
            // LevelDB removes the files it knows as its own, so this one keeps the directory from
            // disappearing.
            ASSERT_TRUE(WriteRaw(node.SnapshotDir() / "notes.txt", "mine"));
        }
        Chainstate* snapshot{node.Load()};
        ASSERT_NE(snapshot, nullptr);
        LogCapture log;
        std::lock_guard lock{cs_main};
        // What the loader does for a reindex.
        node.First().SetTargetBlock(nullptr);
        // Works because Load() recreated the chain state without opening its coins database.
        const bool deleted{node.chainman().DeleteChainstate(*snapshot)};
        EXPECT_EQ(log.Count("Removing leveldb dir at " + fs::PathToUtf8String(node.SnapshotDir())), 1u);
        if (stray_file) {
            EXPECT_FALSE(deleted);
            EXPECT_EQ(log.Count("Deletion of " + fs::PathToUtf8String(node.SnapshotDir()) +
                                " failed. Please remove it manually to continue reindexing."),
                      1u);
            // When the directory cannot be removed completely, the chain state stays in the list
            // and keeps the pool, even though its database files may already be gone.
            EXPECT_EQ(node.chainman().m_chainstates.size(), 2u);
            EXPECT_EQ(snapshot->GetMempool(), node.Pool());
        } else {
            EXPECT_TRUE(deleted);
            EXPECT_FALSE(fs::exists(node.SnapshotDir()));
            ASSERT_EQ(node.chainman().m_chainstates.size(), 1u);
            EXPECT_EQ(&node.chainman().CurrentChainstate(), &node.First());
            EXPECT_EQ(node.First().GetMempool(), node.Pool());
        }
    }
}

TEST(SnapshotProof, MissingRecordOrUnreadableCoinsRunTheHandler)
{
    struct Case {
        std::string name;
        // A function rather than a ready object: the elements of an initializer list are copied
        // into the vector, which a unique_ptr does not allow. It also gives each round fresh
        // parameters.
        std::function<std::unique_ptr<const CChainParams>()> params;
        bool unreadable_coin;
        SnapshotCompletionResult result;
        std::string warning;
    };
    const std::vector<Case> cases{
        {"no record at 110", [] { return ChangedRegTest([](CChainParams& params) { params.assumeutxoData.erase(params.assumeutxoData.begin()); }); },
         false, SnapshotCompletionResult::MISSING_ASSUMEUTXO_DATA,
         "[snapshot] assumeutxo data not found for height (110) - refusing to validate snapshot"},
        {"unreadable coin", [] { return CChainParams::RegTest({}); }, true, SnapshotCompletionResult::STATS_FAILED,
         "[snapshot] failed to generate stats for validation coins db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartupNode node{c.params()};
        const fs::path coins_dir{node.m_chain.datadir() / "chainstate"};
        {
            // A coins database on the base block whose one coin cannot be decoded.
            CDBWrapper db{DBParams{.path = coins_dir, .cache_size = 1 << 20, .obfuscate = true}};
            CDBBatch batch{db};
            batch.Write(uint8_t{'B'}, Block(BASE_HEIGHT).GetHash());
            if (c.unreadable_coin) batch.Write(std::pair{uint8_t{'C'}, std::pair{TaggedHash(1), uint8_t{0}}}, uint8_t{0xff});
            db.WriteBatch(batch, /*sync=*/true);
        }
        node.PlaceSnapshotDir();
        Chainstate* snapshot{node.Load()};
        ASSERT_NE(snapshot, nullptr);
        LogCapture log;
        std::lock_guard lock{cs_main};
        Chainstate& first{node.First()};
        // Replaces the in-memory coins from the constructor with the prepared database. It must
        // not be wiped, or the prepared entries would be lost.
        first.InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        first.InitCoinsCache(1 << 20);
        // Sets the tip to the base without connecting a block, which is enough for the proof to
        // see that the background has arrived.
        first.m_chain.SetTipIndex(node.m_chain.Lookup(Block(BASE_HEIGHT).GetHash()));

        EXPECT_EQ(node.chainman().MaybeValidateSnapshot(first, *snapshot), c.result);
        EXPECT_EQ(log.Count(c.warning), 1u);
        EXPECT_EQ(log.Count("[snapshot] deleting snapshot, reverting to validated chain, and stopping node"), 1u);
        // The snapshot chain state has no tip here, so the message counts from -1 down to 110.
        // These failures end in the same handler as a hash mismatch, including the INVALID mark
        // and the renamed directory.
        EXPECT_EQ(node.m_chain.notifications().FatalErrors(), std::vector<std::string>{FailedProofMessage(-1, BASE_HEIGHT)});
        EXPECT_EQ(snapshot->m_assumeutxo, Assumeutxo::INVALID);
        EXPECT_FALSE(first.m_target_blockhash);
        EXPECT_TRUE(fs::exists(WithSuffix(node.SnapshotDir(), "_INVALID")));
    }
}

TEST(ValidatedSnapshotCleanup, SwapsTheDirectoriesOnlyAfterAProof)
{
    enum class Obstacle { NONE, FILE_IN_OLD_DIRECTORY, TODELETE_EXISTS };
    for (const Obstacle obstacle : {Obstacle::NONE, Obstacle::FILE_IN_OLD_DIRECTORY, Obstacle::TODELETE_EXISTS}) {
        SCOPED_TRACE(static_cast<int>(obstacle));
        SnapshotNode node;
        node.Activate(UtxoSetAt(ChainBlocks(), BASE_HEIGHT));
        node.ProcessBlocks(BASE_HEIGHT + 1, 115);
        ChainstateManager& chainman{node.chainman()};
        const fs::path chainstate_dir{node.ChainstateDir()};
        const fs::path snapshot_dir{node.SnapshotDir()};
        const fs::path todelete_dir{WithSuffix(chainstate_dir, "_todelete")};
        {
            std::lock_guard lock{cs_main};
            // Without a proof the call must refuse and change nothing: both chain states stay in
            // the list and both directories on disk.
            EXPECT_FALSE(chainman.ValidatedSnapshotCleanup(*node.historical, *node.snapshot));
            EXPECT_EQ(chainman.m_chainstates.size(), 2u);
        }
        EXPECT_TRUE(fs::exists(chainstate_dir));
        EXPECT_TRUE(fs::exists(snapshot_dir));

        node.ProcessBlocks(1, BASE_HEIGHT);
        ASSERT_EQ(node.snapshot->m_assumeutxo, Assumeutxo::VALIDATED);
        // As a clean shutdown leaves it: the next start finds the pair on disk.
        node.snapshot->ForceFlushStateToDisk();
        if (obstacle == Obstacle::FILE_IN_OLD_DIRECTORY) {
            // The file travels with the old directory when that is renamed, and then prevents its
            // complete removal. The swap itself must still succeed.
            ASSERT_TRUE(WriteRaw(chainstate_dir / "notes.txt", "mine"));
        }
        if (obstacle == Obstacle::TODELETE_EXISTS) fs::create_directories(todelete_dir);

        std::vector<std::string> at_commit;
        node.m_on_commit = [&] {
            // Each name but the last carries a trailing space, which is why one expected text
            // below ends in a blank.
            at_commit.push_back(std::string{fs::exists(chainstate_dir) ? "chainstate " : ""} + (fs::exists(todelete_dir) ? "todelete " : "") +
                                (fs::exists(snapshot_dir) ? "snapshot" : ""));
        };
        LogCapture log;
        std::lock_guard lock{cs_main};
        const std::string chainstate_text{fs::PathToUtf8String(chainstate_dir)};
        const std::string todelete_text{fs::PathToUtf8String(todelete_dir)};
        if (obstacle == Obstacle::TODELETE_EXISTS) {
            // The first rename fails, so the call throws. By then the chain states are destroyed,
            // since their databases had to be closed before moving, and node.historical and
            // node.snapshot must not be used any more.
            EXPECT_THROW(chainman.ValidatedSnapshotCleanup(*node.historical, *node.snapshot), fs::filesystem_error);
            EXPECT_EQ(log.Count("[snapshot] Error renaming path (" + chainstate_text + ") -> (" + todelete_text + "): "), 1u);
            EXPECT_EQ(node.FatalErrors(), std::vector<std::string>{"Rename of '" + chainstate_text + "' -> '" + todelete_text +
                                                                    "' failed. Cannot clean up the background chainstate leveldb directory."});
            EXPECT_TRUE(chainman.m_chainstates.empty());
            EXPECT_TRUE(fs::exists(snapshot_dir));
            // A rename that failed has nothing to commit, and the snapshot's directory was not
            // reached.
            EXPECT_TRUE(at_commit.empty());
            continue;
        }
        EXPECT_TRUE(chainman.ValidatedSnapshotCleanup(*node.historical, *node.snapshot));
        EXPECT_TRUE(chainman.m_chainstates.empty());
        EXPECT_EQ(log.Count("[snapshot] deleting background chainstate directory (now unnecessary) (" + chainstate_text + ")"), 1u);
        EXPECT_EQ(log.Count("[snapshot] moving snapshot chainstate (" + fs::PathToUtf8String(snapshot_dir) +
                            ") to default chainstate directory (" + chainstate_text + ")"),
                  1u);
        // Each rename is committed before the next step.
        EXPECT_EQ(node.m_commits, (std::vector<fs::path>{node.DataDir(), node.DataDir()}));
        // At the first commit the old directory has been moved aside and the snapshot still has
        // its own name. At the second the snapshot has become chainstate and the old one is still
        // waiting for deletion. A stop at either point leaves a state that CompleteSnapshotCleanup
        // can finish.
        EXPECT_EQ(at_commit, (std::vector<std::string>{"todelete snapshot", "chainstate todelete "}));
        EXPECT_FALSE(fs::exists(snapshot_dir));
        EXPECT_TRUE(fs::exists(chainstate_dir / "base_blockhash"));
        EXPECT_TRUE(node.FatalErrors().empty());
        if (obstacle == Obstacle::FILE_IN_OLD_DIRECTORY) {
            // A leftover old directory is reported and no more: the result was true and there is
            // no fatal error, because the new directory is already in place.
            EXPECT_EQ(log.Count("Deletion of " + todelete_text + " failed. Please remove it manually, as the directory is now unnecessary."), 1u);
            EXPECT_EQ(log.Count("[snapshot] deleted background chainstate directory"), 0u);
            EXPECT_TRUE(fs::exists(todelete_dir));
        } else {
            EXPECT_EQ(log.Count("[snapshot] deleted background chainstate directory (" + chainstate_text + ")"), 1u);
            EXPECT_FALSE(fs::exists(todelete_dir));
            // A restarted node finds one validated chain state at the snapshot chain's tip.
            node.m_chain.TakeChainman().reset();
            const CChainParams& params{node.m_chain.params()};
            TestChainNotifications& notifications{node.m_chain.notifications()};
            ChainstateManager restarted{node.m_chain.interrupt(),
                                        {.chainparams = params, .datadir = node.DataDir(), .notifications = notifications},
                                        {.chain_params = params,
                                         .blocks_dir = node.DataDir() / "blocks",
                                         .notifications = notifications,
                                         .block_tree_params = DBParams{.path = node.DataDir() / "blocks" / "index", .cache_size = 1 << 20}}};
            Chainstate& chainstate{restarted.InitializeChainstate(nullptr)};
            chainstate.InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
            // The base_blockhash file came along into chainstate, but the snapshot directory is
            // gone, so no second chain state is created.
            EXPECT_EQ(restarted.LoadAssumeutxoChainstate(), nullptr);
            ASSERT_TRUE(restarted.LoadBlockIndex());
            chainstate.InitCoinsCache(1 << 20);
            ASSERT_TRUE(chainstate.LoadChainTip());
            ASSERT_NE(chainstate.m_chain.Tip(), nullptr);
            // The background chain ended at 110, so a tip at 115 can only come from the snapshot's
            // coins, now in the default directory.
            EXPECT_EQ(chainstate.m_chain.Tip()->GetBlockHash(), Block(115).GetHash());
            EXPECT_EQ(chainstate.m_assumeutxo, Assumeutxo::VALIDATED);
            EXPECT_FALSE(chainstate.m_from_snapshot_blockhash);
            EXPECT_EQ(restarted.m_chainstates.size(), 1u);
        }
    }
}

/** A LevelDB database at dir holding its own name, so a test can tell where a database went. */
void PlaceNamedDatabase(const fs::path& dir, const std::string& name)
{
    // The database closes when the function returns, which frees the directory to be renamed,
    // opened or deleted.
    CDBWrapper db{DBParams{.path = dir, .cache_size = 1 << 20, .obfuscate = true}};
    db.Write(uint8_t{'n'}, name, /*sync=*/true);
}
std::string DatabaseName(const fs::path& dir)
{
    // Opening creates a database where there is none, so the caller must check first that the
    // directory exists. A database without the entry gives "(none)".
    CDBWrapper db{DBParams{.path = dir, .cache_size = 1 << 20, .obfuscate = true}};
    std::string name;
    return db.Read(uint8_t{'n'}, name) ? name : "(none)";
}

TEST(CompleteSnapshotCleanup, FinishesAnInterruptedSwap)
{
    struct Case {
        std::vector<std::string> present;
        /** What each directory holds afterwards ("" for gone). */
        std::map<std::string, std::string> after;
        size_t completing_lines;
        size_t commits;
    };
    const std::vector<Case> cases{
        {{"chainstate_todelete", "chainstate_snapshot"},
         {{"chainstate", "chainstate_snapshot"}, {"chainstate_todelete", ""}, {"chainstate_snapshot", ""}}, 1, 1},
        {{"chainstate", "chainstate_todelete"}, {{"chainstate", "chainstate"}, {"chainstate_todelete", ""}}, 0, 0},
        {{"chainstate", "chainstate_todelete", "chainstate_snapshot"},
         {{"chainstate", "chainstate"}, {"chainstate_todelete", ""}, {"chainstate_snapshot", "chainstate_snapshot"}}, 0, 0},
        // Nothing left over: a running snapshot, or none.
        {{"chainstate", "chainstate_snapshot"}, {{"chainstate", "chainstate"}, {"chainstate_snapshot", "chainstate_snapshot"}}, 0, 0},
        {{"chainstate"}, {{"chainstate", "chainstate"}}, 0, 0},
        // Without the snapshot's database the old one is all there is: it stays.
        {{"chainstate_todelete"}, {{"chainstate", ""}, {"chainstate_todelete", "chainstate_todelete"}}, 0, 0},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& dir : c.present) name += dir + " ";
        SCOPED_TRACE(name);
        TempDir data_dir;
        for (const std::string& dir : c.present) PlaceNamedDatabase(data_dir.path() / dir, dir);
        if (fs::exists(data_dir.path() / "chainstate_snapshot")) {
            // Filler of the right length, recognised again at the end to show that the file moved
            // with its database.
            ASSERT_TRUE(WriteRaw(data_dir.path() / "chainstate_snapshot" / "base_blockhash", std::string(32, 'b')));
        }
        TestChainNotifications notifications;
        std::vector<fs::path> commits;
        LogCapture log;
        EXPECT_TRUE(node::CompleteSnapshotCleanup(data_dir.path(), notifications, [&](const fs::path& dir) { commits.push_back(dir); }));
        EXPECT_EQ(log.Count("[snapshot] completing an interrupted clean-up of the background chainstate"), c.completing_lines);
        // Expects the data directory repeated c.commits times, so a count of 0 gives an empty
        // list.
        EXPECT_EQ(commits, std::vector<fs::path>(c.commits, data_dir.path()));
        for (const auto& [dir, holds] : c.after) {
            const fs::path path{data_dir.path() / dir};
            // Tests for the directory first, because DatabaseName would otherwise create a
            // database at a path that should be gone.
            EXPECT_EQ(fs::exists(path) ? DatabaseName(path) : "", holds) << dir;
        }
        if (c.completing_lines) {
            // Checked just for the case in which a rename was completed.
            EXPECT_EQ(ReadRaw(data_dir.path() / "chainstate" / "base_blockhash"), std::string(32, 'b'));
        }
        EXPECT_TRUE(notifications.FatalErrors().empty());
    }
}

TEST(DeleteCoinsDBFromDisk, FalseWhileAnythingIsLeftAtThePath)
{
    TempDir dir;
    const fs::path path{dir.path() / "chainstate_snapshot"};
    PlaceNamedDatabase(path, "snapshot");
    ASSERT_TRUE(WriteRaw(path / "notes.txt", "mine"));
    LogCapture log;
    // The result depends on whether something remains at the path, not on what LevelDB reports:
    // DestroyDB logs no failure and its CURRENT file is gone, yet notes.txt keeps the directory
    // alive and the answer is false.
    EXPECT_FALSE(DeleteCoinsDBFromDisk(path, /*is_snapshot=*/true));
    // A missing base_blockhash file is mentioned in the log but does not stop the removal.
    EXPECT_EQ(log.Count("[snapshot] snapshot chainstate dir being removed lacks base_blockhash file"), 1u);
    EXPECT_EQ(log.Count("leveldb DestroyDB call failed"), 0u);
    EXPECT_TRUE(fs::exists(path / "notes.txt"));
    EXPECT_FALSE(fs::exists(path / "CURRENT"));
}

} // namespace
