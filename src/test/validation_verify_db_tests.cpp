/*
 * Runs CVerifyDB over small regtest chains and checks its result code, its log lines and its
 * progress reports. VerifyChain builds and activates a chain, and its Verify method walks that
 * chain under cs_main while progress collects the reports. Most tests then change one thing, such
 * as a stored block, an undo byte, a cache budget or a coin, and compare the outcome with
 * hand-counted numbers. The last test uses AuthorityChain and a registry store instead, with
 * IndexUpdateCounter installed as the network rules, to show that a level 4 check writes nothing.
 */
#include <gtest/gtest.h>

#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <hash.h>
#include <kernel/network_block_rules.h>
#include <node/blockstorage.h>
#include <test/script/raw_signer.h>
#include <test/util/authority_chain.h>
#include <test/util/log_capture.h>
#include <test/util/restartable_chain.h>
#include <test/util/test_chain.h>
#include <test/util/zltm_fixture.h>
#include <validation.h>
#include <validation_verify_db.h>
#include <zltmtx.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {
const std::string VERIFYING{"Verifying blocks…"};

/** An active regtest chain of `height` blocks after genesis, each with its coinbase only. */
struct VerifyChain {
    TestChain chain;
    ProgressNotifications progress;

    explicit VerifyChain(int height, const TestChain::AdjustBlockManagerOptions& adjust_blockman = {}) : chain{CChainParams::RegTestOptions{}, {}, adjust_blockman}
    {
        {
            // Room for level 3 over the whole chain, also once the node leaves initial download.
            std::lock_guard lock{cs_main};
            chain.chainman().m_total_coinstip_cache = 64 << 20;
            chain.chainman().m_total_coinsdb_cache = 1 << 20;
            chain.chainstate().InitCoinsCache(64 << 20);
        }
        chain.PrepareActivation();
        const CBlockIndex* tip{chain.Genesis()};
        for (int i = 0; i < height; ++i) tip = chain.Receive(chain.MakeBlock(tip));
        BlockValidationState state;
        if (!chain.chainstate().ActivateBestChain(state)) throw std::runtime_error{state.ToString()};
    }

    // Runs one check and returns its result. Without a view the chainstate's own tip cache is the
    // base; a test passes another view to present coins that differ from the chain.
    VerifyDBResult Verify(int level, int depth, CCoinsView* view = nullptr)
    {
        std::lock_guard lock{cs_main};
        Chainstate& chainstate{chain.chainstate()};
        // Declared after the lock, so the verifier is destroyed, and sends its closing report,
        // while cs_main is still held. Once Verify returns, progress holds the complete set of
        // reports.
        CVerifyDB verify{progress};
        return verify.VerifyDB(chainstate, chain.consensus(), view ? *view : chainstate.CoinsTip(), level, depth);
    }

    CBlockIndex* At(int height)
    {
        std::lock_guard lock{cs_main};
        return chain.chainstate().m_chain[height];
    }
};

/** The progress of one check: 0 from the constructor, 100 from the destructor, the walk's reports between. */
void ExpectWalkReportsWithinOneToNinetyNine(const std::vector<ProgressNotifications::Report>& reports)
{
    // The opening and closing reports must exist before front and back are read. ASSERT leaves
    // only this helper, so the calling test goes on after a failure here.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front().title, VERIFYING);
    EXPECT_EQ(reports.front().percent, 0);
    EXPECT_EQ(reports.back().title, "");
    EXPECT_EQ(reports.back().percent, 100);
    // Writing i + 1 < size() instead of i < size() - 1 avoids unsigned wraparound on an empty
    // list. With exactly two reports the body does not run.
    for (size_t i = 1; i + 1 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].title, VERIFYING);
        EXPECT_GE(reports[i].percent, 1);
        EXPECT_LE(reports[i].percent, 99);
    }
}

// Binary mode keeps the bytes free of newline translation. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadWholeFile(const fs::path& path)
{
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, {}};
}

/** Records the commits of the index updates that block connection prepares. */
class IndexUpdateCounter : public NetworkBlockRules
{
public:
    // mutable because PrepareBlockUpdates is const yet hands out a reference to this counter.
    mutable int commits{0};

    bool CheckIPFSCommitmentRules(const CBlock&, int, const Consensus::Params&, std::string&) const override { return true; }
    bool CheckISO1BlockRules(const CBlock&, int, const Consensus::Params&, std::string&) const override { return true; }
    bool CheckIPFSCommitmentBurns(const CBlock&, int, const CChainParams&, const CCoinsViewCache&, std::string&) const override { return true; }
    bool CheckISO1FeeRule(const CBlock&, int, const CChainParams&, const CCoinsViewCache&, std::string&) const override { return true; }
    // Preparing leaves the counter alone; it moves only when the returned object's Commit runs. A
    // block that is connected on trial, with its prepared updates dropped, therefore does not show
    // in commits.
    std::unique_ptr<PreparedBlockUpdates> PrepareBlockUpdates(const CBlock&, int, int64_t, const CCoinsViewCache&, const AncestorTest&) const override
    {
        return std::make_unique<Updates>(commits);
    }

private:
    struct Updates : PreparedBlockUpdates {
        explicit Updates(int& count) : m_count{count} {}
        void Commit() override { ++m_count; }
        int& m_count;
    };
};
} // namespace

TEST(VerifyDB, GenesisOnlySucceedsWithoutLogOrWalk)
{
    // At height 0 there is no block above genesis to walk, so even level 4 yields just the
    // constructor's and the destructor's reports.
    VerifyChain chain{0};
    LogCapture log;
    EXPECT_EQ(chain.Verify(4, 6), VerifyDBResult::SUCCESS);
    EXPECT_TRUE(log.lines().empty());
    const auto reports{chain.progress.Reports()};
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].percent, 0);
    EXPECT_EQ(reports[1].percent, 100);
}

TEST(VerifyDB, DepthAndLevelAreClampedAndTheWalkReportsOneToNinetyNine)
{
    VerifyChain chain{100};
    struct Case {
        int level;
        int depth;
        std::string checking;
        std::string passed;
    };
    // Depth 0 and depth 101 both become 100, the chain's height; level -1 becomes 0 and level 9
    // becomes 4. Transactions are counted as blocks are disconnected, so level 0 shows 0 for six
    // blocks while level 3 shows 6, one coinbase for each.
    const std::vector<Case> cases{
        {3, 0, "Verifying last 100 blocks at level 3", "last 100 blocks (100 transactions)"},
        {3, 101, "Verifying last 100 blocks at level 3", "last 100 blocks (100 transactions)"},
        {3, 6, "Verifying last 6 blocks at level 3", "last 6 blocks (6 transactions)"},
        {-1, 6, "Verifying last 6 blocks at level 0", "last 6 blocks (0 transactions)"},
        {9, 6, "Verifying last 6 blocks at level 4", "last 6 blocks (6 transactions)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checking + " from " + std::to_string(c.level) + "/" + std::to_string(c.depth));
        chain.progress.ClearReports();
        LogCapture log;
        EXPECT_EQ(chain.Verify(c.level, c.depth), VerifyDBResult::SUCCESS);
        EXPECT_EQ(log.Count(c.checking), 1u);
        EXPECT_EQ(log.Count("Verification: No coin database inconsistencies in " + c.passed), 1u);
        ExpectWalkReportsWithinOneToNinetyNine(chain.progress.Reports());
    }
    // Depth 6 of height 100 reads heights 100 to 95: a damaged block 94 goes unnoticed, 95 does not.
    for (const int height : {94, 95}) {
        CBlockIndex* entry{chain.At(height)};
        const unsigned int data_pos{entry->nDataPos};
        // Shifting the position by one byte makes the read start inside the record, so the entry
        // no longer leads to its block. The old position is put back before the next height is
        // tried.
        entry->nDataPos += 1;
        EXPECT_EQ(chain.Verify(0, 6), height == 94 ? VerifyDBResult::SUCCESS : VerifyDBResult::CORRUPTED_BLOCK_DB);
        entry->nDataPos = data_pos;
    }
}

TEST(VerifyDB, AlteredBlockOrDamagedUndoIsCorrupted)
{
    // level is the lowest one that detects the damage. The %s in error is filled with the hash of
    // block 8.
    struct Case {
        std::string name;
        int level;
        std::function<void(VerifyChain&, CBlockIndex&)> damage;
        std::string error;
    };
    const std::vector<Case> cases{
        {"transactions no longer match the merkle root", 1,
         [](VerifyChain& chain, CBlockIndex& entry) {
             CBlock block;
             ASSERT_TRUE(chain.chain.chainman().m_blockman.ReadBlock(block, entry));
             CMutableTransaction coinbase{*block.vtx[0]};
             // Lowering the value by one changes the transaction's hash but not the serialized
             // length, as an amount takes a fixed eight bytes. The rewritten block fits exactly
             // over the old one, and its header keeps the old merkle root and so the old block
             // hash.
             coinbase.vout[0].nValue -= 1;
             block.vtx[0] = MakeTransactionRef(std::move(coinbase));
             AutoFile file{chain.chain.chainman().m_blockman.OpenBlockFile(FlatFilePos{entry.nFile, entry.nDataPos})};
             file << TX_SER_WITH_WITNESS(block);
         },
         "Verification error: found bad block at 8, hash=%s (bad-txnmrklroot"},
        {"undo record", 2,
         [](VerifyChain& chain, CBlockIndex& entry) {
             // Flips all bits of the byte one past nUndoPos. The read-only handle is closed by its
             // inner scope before the file is opened again for writing.
             const FlatFilePos pos{entry.nFile, entry.nUndoPos + 1};
             uint8_t value;
             {
                 AutoFile file{chain.chain.chainman().m_blockman.OpenUndoFile(pos, /*read_only=*/true)};
                 file >> value;
             }
             AutoFile file{chain.chain.chainman().m_blockman.OpenUndoFile(pos)};
             file << static_cast<uint8_t>(~value);
         },
         "Verification error: found bad undo data at 8, hash=%s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VerifyChain chain{10};
        CBlockIndex& entry{*chain.At(8)};
        c.damage(chain, entry);
        // One level below the check that finds it, the damage passes.
        EXPECT_EQ(chain.Verify(c.level - 1, 0), VerifyDBResult::SUCCESS);
        LogCapture log;
        EXPECT_EQ(chain.Verify(c.level, 0), VerifyDBResult::CORRUPTED_BLOCK_DB);
        EXPECT_EQ(log.Count(tinyformat::FormatToString(c.error.c_str(), entry.GetBlockHash().ToString())), 1u);
    }
}

TEST(VerifyDB, PrunedChainStopsAtTheFirstBlockWithoutDataAndCacheSkipReportsFirst)
{
    VerifyChain chain{10, [](node::BlockManager::Options& options) { options.prune_target_bytes = std::numeric_limits<uint64_t>::max(); }};
    {
        std::lock_guard lock{cs_main};
        // cs_main is already held here and At locks it again, so this relies on the mutex being
        // recursive. Only the flag is cleared; the block's bytes stay on disk, and the walk has to
        // stop because of the flag alone.
        chain.At(7)->nStatus &= ~uint32_t{BLOCK_HAVE_DATA};
    }
    {
        LogCapture log;
        EXPECT_EQ(chain.Verify(2, 0), VerifyDBResult::SKIPPED_MISSING_BLOCKS);
        EXPECT_EQ(log.Count("Block verification stopping at height 7 (no data). This could be due to pruning or use of an assumeutxo snapshot."), 1u);
        EXPECT_EQ(log.Count("No coin database inconsistencies in last 3 blocks"), 1u);
    }
    Chainstate& chainstate{chain.chain.chainstate()};
    const size_t budget{chainstate.m_coinstip_cache_bytes};
    // With no budget the level 3 work is skipped, yet the walk still goes on to height 7 and logs
    // both events. Of the two reasons for an incomplete check, the cache skip decides the returned
    // value.
    chainstate.m_coinstip_cache_bytes = 0;
    LogCapture log;
    EXPECT_EQ(chain.Verify(3, 0), VerifyDBResult::SKIPPED_L3_CHECKS);
    EXPECT_EQ(log.Count("Skipped verification of level >=3 (insufficient database cache size). Consider increasing -dbcache."), 1u);
    EXPECT_EQ(log.Count("Block verification stopping at height 7"), 1u);
    chainstate.m_coinstip_cache_bytes = budget;
}

TEST(VerifyDB, InterruptEndsTheWalkAtTheNextBlock)
{
    VerifyChain chain{10};
    chain.chain.interrupt().Trigger();
    EXPECT_EQ(chain.Verify(1, 0), VerifyDBResult::INTERRUPTED);
    chain.chain.interrupt().Clear();
    // The constructor's report, one block's and the destructor's.
    EXPECT_EQ(chain.progress.Reports().size(), 3u);
}

TEST(VerifyDB, OnceTheCacheOutgrowsItsBudgetNoLowerBlockIsDisconnected)
{
    VerifyChain chain{10};
    Chainstate& chainstate{chain.chain.chainstate()};
    const size_t budget{chainstate.m_coinstip_cache_bytes};
    // Room for the first disconnection only: an empty cache fits, one holding a block's coins does not.
    {
        std::lock_guard lock{cs_main};
        CCoinsViewCache empty{&chainstate.CoinsTip()};
        // The sum is the usage while the verifier's own cache is still empty, and a usage equal to
        // the budget counts as fitting. Once block 10 is disconnected the cache holds coins and
        // the sum is exceeded, so the count below stops at one transaction.
        chainstate.m_coinstip_cache_bytes = chainstate.CoinsTip().DynamicMemoryUsage() + empty.DynamicMemoryUsage();
    }
    LogCapture log;
    EXPECT_EQ(chain.Verify(4, 5), VerifyDBResult::SKIPPED_L3_CHECKS);
    EXPECT_EQ(log.Count("Skipped verification of level >=3"), 1u);
    EXPECT_EQ(log.Count("No coin database inconsistencies in last 5 blocks (1 transactions)"), 1u);
    chainstate.m_coinstip_cache_bytes = budget;
}

TEST(VerifyDB, UncleanDisconnectionReportsTheGoodTransactionsWalkedAfterIt)
{
    VerifyChain chain{10};
    CBlock block8;
    ASSERT_TRUE(chain.chain.chainman().m_blockman.ReadBlock(block8, *chain.At(8)));
    CCoinsViewCache view{&chain.chain.chainstate().CoinsTip()};
    {
        std::lock_guard lock{cs_main};
        view.SpendOutput(COutPoint{block8.vtx[0]->GetHash(), 0});
    }
    // Blocks 10 and 9 disconnect cleanly, 8 does not, then 7.
    LogCapture log;
    // Block 8's coinbase output is already spent in the view, which makes its disconnection
    // unclean. The count of good transactions then restarts and block 7 adds one. The failure lies
    // within the last 10 - 8 + 1 = 3 blocks.
    EXPECT_EQ(chain.Verify(3, 4, &view), VerifyDBResult::CORRUPTED_BLOCK_DB);
    EXPECT_EQ(log.Count("Verification error: coin database inconsistencies found (last 3 blocks, 1 good transactions before that)"), 1u);
}

TEST(VerifyDB, LevelFourJudgesEachBlockByItsParentsRegistryAndWritesNothing)
{
    // Registry transactions name their miners by this network's address text.
    SelectChainParams(ChainType::REGTEST);
    // The registry store and the counter are declared before authority, which is given pointers to
    // them, so that they are destroyed after it.
    ReopenableRegistryStore registry;
    IndexUpdateCounter index_updates;
    AuthorityChain authority{&registry, [&](ChainstateManager::Options& options) { options.network_block_rules = &index_updates; }};
    const CScript first_miner{GetScriptForDestination(WitnessV0KeyHash{FilledKeyHash(1)})};
    const CScript second_miner{GetScriptForDestination(WitnessV0KeyHash{FilledKeyHash(2)})};
    const RawSigner next_authority{0x44};

    ASSERT_TRUE(authority.Mine({authority.Send(ZLTMScript(ZLTM_APPROVE, FilledKeyHash(1)))}, TestChain::AnyoneCanSpendScript()).IsValid());
    // Paid by the registry of its parent: the miner it revokes.
    const CMutableTransaction approve_second{authority.Send(ZLTMScript(ZLTM_APPROVE, FilledKeyHash(2)))};
    const CMutableTransaction revoke_first{authority.Send(ZLTMScript(ZLTM_REVOKE, FilledKeyHash(1)))};
    ASSERT_TRUE(authority.Mine({approve_second, revoke_first}, first_miner).IsValid());
    ASSERT_TRUE(authority.Mine({authority.Send(ZLTMScript(ZLTM_ROTATE, Hash160(next_authority.PubKey())))}, second_miner).IsValid());
    ASSERT_TRUE(authority.Mine({}, second_miner).IsValid());
    ASSERT_EQ(registry.GetAuthorityEntry()->address, authority.WitnessAddress(Hash160(next_authority.PubKey())));
    // Against the tip's registry the first miner's block would not pass.
    ASSERT_FALSE(registry.IsActiveMiner(authority.WitnessAddress(FilledKeyHash(1)), authority.fixture.tip->GetMedianTimePast()));

    Chainstate& chainstate{authority.fixture.chain.chainstate()};
    {
        std::lock_guard lock{cs_main};
        // Flushing writes the cached coins to the database, so the coin set and best block
        // recorded next are a settled state to compare with.
        authority.fixture.view.FlushToBase();
        chainstate.CoinsTip().FlushToBase();
    }
    const fs::path undo_file{authority.fixture.chain.datadir() / "blocks" / "rev00000.dat"};
    const auto registry_before{registry.Raw()};
    const std::string undo_before{ReadWholeFile(undo_file)};
    const auto coins_before{CoinSet(chainstate.CoinsDB())};
    const uint256 best_before{chainstate.CoinsDB().GetBestBlock()};
    const int commits_before{index_updates.commits};

    ProgressNotifications progress;
    LogCapture log;
    {
        std::lock_guard lock{cs_main};
        CVerifyDB verify{progress};
        // Depth 3 takes in the block paid to the first miner, whom that same block revokes.
        // Success means its payee was judged by the registry as it stood at the parent, not at the
        // tip.
        EXPECT_EQ(verify.VerifyDB(chainstate, authority.fixture.chain.consensus(), chainstate.CoinsTip(), 4, 3), VerifyDBResult::SUCCESS);
    }
    EXPECT_EQ(log.Count("Verification: No coin database inconsistencies in last 3 blocks"), 1u);
    // A reconnection that wrote through would show in the registry, the undo file, the coin
    // database or the commit count, so each is compared with its earlier value.
    EXPECT_EQ(registry.Raw(), registry_before);
    EXPECT_EQ(ReadWholeFile(undo_file), undo_before);
    EXPECT_EQ(CoinSet(chainstate.CoinsDB()), coins_before);
    EXPECT_EQ(chainstate.CoinsDB().GetBestBlock(), best_before);
    EXPECT_EQ(index_updates.commits, commits_before);
}
