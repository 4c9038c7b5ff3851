/*
 * Runs node::LoadChainstate over real databases left by a node that had activated a UTXO snapshot,
 * and checks which chain states survive the start. SnapshotNode builds that state on disk in its
 * constructor and destroys its manager; Restart() then makes a new manager over the same
 * directory, which the test passes to LoadChainstate. Results are read from the returned status,
 * the captured log, the snapshot directory and, under cs_main, the manager's chain states. A
 * SnapshotNode must outlive the managers it hands out, and only one of them may have the databases
 * open at a time.
 */
#include <node/chainstate.h>

#include <dbwrapper.h>
#include <kernel/caches.h>
#include <node/utxo_snapshot.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/snapshot_chain.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using node::ChainstateLoadStatus;

constexpr size_t CACHE_BYTES{8 << 20};
// The regtest parameters must hold a snapshot record for this height, or activation in
// SnapshotNode throws. The chain goes five blocks further, so a snapshot chain state can be told
// from a background one by its tip height.
constexpr int BASE_HEIGHT{110};
constexpr int CHAIN_HEIGHT{115};
// The three sizes differ (1, 4 and 16 MiB), so a budget handed to the wrong cache shows up in the
// checks.
constexpr kernel::CacheSizes CACHES{.block_tree_db_bytes = 1 << 20, .coins_db_bytes = 4 << 20, .coins_bytes = 16 << 20};

// Mined once, on first use, and shared by all tests. Genesis is not included, so the block at
// height h is at index h - 1.
const std::vector<CBlock>& ChainBlocks()
{
    static const std::vector<CBlock> blocks{[] {
        TestChain chain;
        return MakeAssumeutxoChain(chain.chainman(), CHAIN_HEIGHT);
    }()};
    return blocks;
}

/**
 * A regtest node on disk that activated a snapshot of the chain at 110 and connected the snapshot
 * chain to 115; the background chain state is at genesis, or at the base when asked. Stop() leaves
 * both databases flushed, as a clean shutdown does.
 */
class SnapshotNode
{
public:
    explicit SnapshotNode(bool background_at_base)
        : m_chain{CChainParams::RegTest({}), {}, [](node::BlockManager::Options& options) {
                      // Restart() opens blocks/index under the data directory, so the block index
                      // has to be written there and to disk. Kept in memory, it would vanish with
                      // the first manager.
                      options.block_tree_params.path = options.blocks_dir / "index";
                      options.block_tree_params.in_memory = false;
                  }}
    {
        {
            std::lock_guard lock{cs_main};
            ChainstateManager& chainman{m_chain.chainman()};
            chainman.m_total_coinstip_cache = CACHE_BYTES;
            chainman.m_total_coinsdb_cache = CACHE_BYTES;
            // Replaces the chain state that came with the test chain by one whose coins database
            // is on disk, starting empty at genesis. The later restart needs that database.
            chainman.ResetChainstates();
            Chainstate& chainstate{chainman.InitializeChainstate(nullptr)};
            chainstate.InitCoinsDB(CACHE_BYTES, /*in_memory=*/false, /*should_wipe=*/true);
            chainstate.InitCoinsCache(CACHE_BYTES);
            chainstate.m_chain.SetTipIndex(m_chain.Genesis());
        }
        m_chain.PrepareActivation();
        // Indexes all headers before the snapshot is activated, because activation looks up the
        // base block among the known headers. The blocks above the base follow afterwards, on top
        // of the snapshot.
        for (const CBlock& block : ChainBlocks()) m_chain.IndexHeader(block);
        ActivateSnapshot();
        Process(BASE_HEIGHT + 1, CHAIN_HEIGHT);
        if (background_at_base) {
            // Marked proven while the background connects, so the proof waits for the next start.
            m_snapshot->m_assumeutxo = Assumeutxo::VALIDATED;
            Process(1, BASE_HEIGHT);
            // Taken only now, since ProcessNewBlock must be entered without cs_main.
            std::lock_guard lock{cs_main};
            m_snapshot->m_assumeutxo = Assumeutxo::UNVALIDATED;
        }
        // Both chain states are flushed while the manager still exists. Destroying it then closes
        // the databases, which a LevelDB directory requires before Restart() can open it again.
        m_historical->ForceFlushStateToDisk();
        m_snapshot->ForceFlushStateToDisk();
        m_chain.TakeChainman().reset();
    }

    fs::path DataDir() const { return m_chain.datadir(); }
    fs::path SnapshotDir() const { return DataDir() / "chainstate_snapshot"; }

    /** A restarted node's manager, over the same or other parameters. */
    std::unique_ptr<ChainstateManager> Restart(const CChainParams* params = nullptr)
    {
        // Null means the parameters the data was written with. Other parameters are kept by
        // reference and must outlive the returned manager.
        const CChainParams& chain_params{params ? *params : m_chain.params()};
        ChainstateManager::Options options{.chainparams = chain_params, .datadir = DataDir(), .check_block_index = 0, .notifications = m_chain.notifications()};
        node::BlockManager::Options blockman_options{
            .chain_params = chain_params,
            .blocks_dir = DataDir() / "blocks",
            .notifications = m_chain.notifications(),
            .block_tree_params = DBParams{.path = DataDir() / "blocks" / "index", .cache_size = 1 << 20},
        };
        return std::make_unique<ChainstateManager>(interrupt, std::move(options), std::move(blockman_options));
    }

    // Passed by reference to each manager from Restart(), so it has to live as long as they do.
    util::SignalInterrupt interrupt;

private:
    void ActivateSnapshot()
    {
        const CChainParams& params{m_chain.params()};
        // Index 109 holds the block at height 110.
        const uint256 base{ChainBlocks()[BASE_HEIGHT - 1].GetHash()};
        const SnapshotCoins coins{UtxoSetAt(ChainBlocks(), BASE_HEIGHT)};
        const fs::path path{m_files.path() / "utxo.dat"};
        {
            // The inner scope closes the writer, so the file is complete before it is opened for
            // reading.
            AutoFile file{fsbridge::fopen(path, "wb")};
            file << node::SnapshotMetadata{params.messageStart, params.chainType, base, coins.size()};
            WriteSnapshotBody(file, coins);
        }
        AutoFile file{fsbridge::fopen(path, "rb")};
        node::SnapshotMetadata metadata{params.messageStart, params.chainType};
        // Reads the header off the front of the file and leaves the position at the coins, where
        // ActivateSnapshot continues.
        metadata.Unserialize(file);
        // Taken before activation, because afterwards ActiveChainstate() returns the snapshot
        // chain state.
        m_historical = &m_chain.chainman().ActiveChainstate();
        const auto activated{m_chain.chainman().ActivateSnapshot(file, metadata, /*in_memory=*/false)};
        // Throws, since a fatal gtest assertion would only return from this function and let the
        // constructor carry on.
        if (!activated) throw std::runtime_error{"activation failed: " + activated.error().original};
        m_snapshot = &m_chain.chainman().ActiveChainstate();
    }

    // Both ends are included: Process(111, 115) submits the blocks at indexes 110 to 114.
    void Process(int from, int to)
    {
        for (int h = from; h <= to; ++h) {
            if (!m_chain.chainman().ProcessNewBlock(std::make_shared<const CBlock>(ChainBlocks()[h - 1]), /*force_processing=*/true,
                                                    /*min_pow_checked=*/true, nullptr)) {
                throw std::runtime_error{"block refused at " + std::to_string(h)};
            }
        }
    }

    TestChain m_chain;
    TempDir m_files;
    // Both pointers are for use inside the constructor; the chain states they refer to are
    // destroyed at its end.
    Chainstate* m_historical{nullptr};
    Chainstate* m_snapshot{nullptr};
};

// Returns the index of the first line containing the text, or the number of lines when there is
// none. In an EXPECT_LT a missing first text therefore fails, but a missing second one passes, so
// its presence needs a check of its own.
size_t LineIndex(const LogCapture& log, const std::string& text)
{
    for (size_t i = 0; i < log.lines().size(); ++i) {
        if (log.lines()[i].find(text) != std::string::npos) return i;
    }
    return log.lines().size();
}

TEST(LoadChainstateSnapshot, ReindexDeletesTheSnapshotChainStateFirst)
{
    for (const bool stray_file : {false, true}) {
        SCOPED_TRACE(stray_file);
        SnapshotNode stopped{/*background_at_base=*/false};
        if (stray_file) {
            // A file that does not belong to the database survives the deletion and keeps the
            // directory from being removed, which must stop the load before any chain state is
            // initialized.
            ASSERT_TRUE(WriteRaw(stopped.SnapshotDir() / "notes.txt", "mine"));
        }
        auto chainman{stopped.Restart()};
        LogCapture log;
        const auto [status, message]{node::LoadChainstate(*chainman, CACHES, {.wipe_coins_db = true})};
        EXPECT_EQ(log.Count("[snapshot] deleting snapshot chainstate due to reindexing"), 1u);
        if (stray_file) {
            EXPECT_EQ(status, ChainstateLoadStatus::FATAL);
            EXPECT_EQ(message, UntranslatedText("Couldn't remove snapshot chainstate."));
            EXPECT_EQ(log.Count("Initializing chainstate"), 0u);
            continue;
        }
        EXPECT_EQ(status, ChainstateLoadStatus::SUCCESS) << message.original;
        EXPECT_FALSE(fs::exists(stopped.SnapshotDir()));
        EXPECT_LT(LineIndex(log, "[snapshot] deleting snapshot chainstate"), LineIndex(log, "Initializing chainstate"));
        EXPECT_EQ(log.Count("Initializing chainstate Chainstate [ibd]"), 1u);
        std::lock_guard lock{cs_main};
        ASSERT_EQ(chainman->m_chainstates.size(), 1u);
        // With the snapshot gone the remaining chain state is an ordinary one, with no base block
        // at which it would stop.
        EXPECT_FALSE(chainman->CurrentChainstate().m_target_blockhash);
    }
}

TEST(LoadChainstateSnapshot, BackgroundStillSyncingKeepsBothAndSharesTheCaches)
{
    SnapshotNode stopped{/*background_at_base=*/false};
    {
        auto chainman{stopped.Restart()};
        LogCapture log;
        const auto [status, message]{node::LoadChainstate(*chainman, CACHES, {})};
        ASSERT_EQ(status, ChainstateLoadStatus::SUCCESS) << message.original;
        EXPECT_EQ(log.Count("Initializing chainstate"), 2u);
        EXPECT_EQ(log.Count("[snapshot] cleaning up"), 0u);
        std::lock_guard lock{cs_main};
        ASSERT_EQ(chainman->m_chainstates.size(), 2u);
        Chainstate& background{*chainman->m_chainstates[0]};
        Chainstate& snapshot{*chainman->m_chainstates[1]};
        EXPECT_EQ(snapshot.m_chain.TipHeight(), CHAIN_HEIGHT);
        EXPECT_EQ(chainman->HistoricalChainstate(), &background);
        // Rebalanced: 95 % to the snapshot chain state during initial download, else to the background one.
        const bool ibd{chainman->IsInitialBlockDownload()};
        // The products are truncated to whole bytes: 95 % of 16,777,216 is 15,938,355 and 5 % is
        // 838,860. Asking the manager for its download state keeps the check valid in either case.
        EXPECT_EQ(snapshot.m_coinstip_cache_bytes, static_cast<size_t>(CACHES.coins_bytes * (ibd ? 0.95 : 0.05)));
        EXPECT_EQ(background.m_coinstip_cache_bytes, static_cast<size_t>(CACHES.coins_bytes * (ibd ? 0.05 : 0.95)));
        EXPECT_EQ(background.m_coinsdb_cache_bytes, static_cast<size_t>(CACHES.coins_db_bytes * (ibd ? 0.05 : 0.95)));
    }

    // Before the rebalance each chain state opens with a fifth of the totals, truncated: a
    // failure in the second chain state shows what the first one got.
    {
        // The manager above went out of scope first, as two handles cannot share one database.
        // This one closes at the end of its own scope for the same reason.
        CDBWrapper db{DBParams{.path = stopped.SnapshotDir(), .cache_size = 1 << 20, .obfuscate = true}};
        // This record makes the load report INCOMPATIBLE_DB when it reaches the snapshot's
        // database, after the background chain state has been set up and before the rebalance
        // overwrites the first shares.
        db.Write(std::make_pair(uint8_t{'c'}, uint256{}), uint8_t{0}, /*sync=*/true);
    }
    auto chainman{stopped.Restart()};
    // Not divisible by five, so truncation is visible: a fifth of 100,000,007 is 20,000,001.4,
    // which becomes 20,000,001.
    const kernel::CacheSizes odd{.block_tree_db_bytes = 1 << 20, .coins_db_bytes = 100'000'007, .coins_bytes = 100'000'007};
    EXPECT_EQ(std::get<0>(node::LoadChainstate(*chainman, odd, {})), ChainstateLoadStatus::INCOMPATIBLE_DB);
    std::lock_guard lock{cs_main};
    ASSERT_EQ(chainman->m_chainstates.size(), 2u);
    EXPECT_EQ(chainman->m_chainstates[0]->m_coinsdb_cache_bytes, 20'000'001u);
    EXPECT_EQ(chainman->m_chainstates[0]->m_coinstip_cache_bytes, 20'000'001u);
    EXPECT_EQ(chainman->m_chainstates[1]->m_coinsdb_cache_bytes, 20'000'001u);
}

TEST(LoadChainstateSnapshot, ProvenSnapshotIsFoldedInAndAFailedProofIsFatal)
{
    for (const bool wrong_record : {false, true}) {
        SCOPED_TRACE(wrong_record);
        SnapshotNode stopped{/*background_at_base=*/true};
        // Changes the recorded UTXO set hash, so the set computed from the background chain state
        // cannot match it. Declared before the manager, which keeps a reference to it.
        const std::unique_ptr<const CChainParams> params{ChangedRegTest([](CChainParams& p) { p.assumeutxoData[0].hashSerialized = TaggedHash(5); })};
        auto chainman{stopped.Restart(wrong_record ? params.get() : nullptr)};
        LogCapture log;
        const auto [status, message]{node::LoadChainstate(*chainman, CACHES, {})};
        if (wrong_record) {
            EXPECT_EQ(status, ChainstateLoadStatus::FATAL);
            EXPECT_EQ(message.original, "UTXO snapshot failed to validate. Restart to resume normal initial block download, or try loading a different snapshot.");
            // A failed proof must not trigger the cleanup that follows a successful one.
            EXPECT_EQ(log.Count("[snapshot] cleaning up"), 0u);
            continue;
        }
        ASSERT_EQ(status, ChainstateLoadStatus::SUCCESS) << message.original;
        EXPECT_EQ(log.Count("[snapshot] cleaning up unneeded background chainstate, then reinitializing"), 1u);
        // Twice for the pair, then once more for the folded-in chain state.
        EXPECT_EQ(log.Count("Initializing chainstate"), 3u);
        EXPECT_FALSE(fs::exists(stopped.SnapshotDir()));
        std::lock_guard lock{cs_main};
        ASSERT_EQ(chainman->m_chainstates.size(), 1u);
        Chainstate& chainstate{chainman->CurrentChainstate()};
        // Height 115 shows that the snapshot's chain state survived, since the background one had
        // stopped at 110.
        EXPECT_EQ(chainstate.m_chain.TipHeight(), CHAIN_HEIGHT);
        // A single chain state gets the whole 16 MiB, with no split left over from the pair.
        EXPECT_EQ(chainstate.m_coinstip_cache_bytes, CACHES.coins_bytes);
    }
}

} // namespace
