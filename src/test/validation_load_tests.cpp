/*
 * Chain managers are started over data that an earlier run left on disk, to check what start-up
 * rebuilds: the block index with its best header, coins caught in the middle of a flush, and the
 * active tip with the registry beside it. The restart tests follow one path: mine and activate on
 * a RestartableChain, persist the coins and index (Flush) or the index alone (PersistIndex), Stop,
 * sometimes alter the stored state, then Restart and load. A restarted manager builds its own
 * entries, so hashes and blocks are what a test carries across. Replayed results are compared with
 * a ReferenceNode given just the final chain. The other tests need no restart and set the tip,
 * best header or status flags of a TestChain directly.
 */
#include <gtest/gtest.h>

#include <chain.h>
#include <coins.h>
#include <node/blockstorage.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/raw_leveldb.h>
#include <test/util/restartable_chain.h>
#include <test/util/test_chain.h>
#include <util/time.h>
#include <validation.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {
// Must run before the restart, while the entries are still usable; the returned blocks are copies
// and stay valid afterwards.
std::vector<CBlock> BlocksOf(RestartableChain& node, const std::vector<const CBlockIndex*>& entries)
{
    std::vector<CBlock> blocks;
    for (const CBlockIndex* entry : entries) blocks.push_back(node.blocks.at(entry->GetBlockHash()));
    return blocks;
}

/** The entries from just above `fork` up to `tip`, lowest first. */
std::vector<const CBlockIndex*> Path(const CBlockIndex* fork, const CBlockIndex* tip)
{
    std::vector<const CBlockIndex*> path;
    // The walk ends only on meeting `fork`, so `fork` must be `tip` or one of its ancestors;
    // otherwise it would run past genesis into a null pointer. Inserting at the front turns the
    // tip-down walk into connection order. With genesis as `fork` the result starts at height 1,
    // and with `fork` equal to `tip` it is empty.
    for (const CBlockIndex* at{tip}; at != fork; at = at->pprev) path.insert(path.begin(), at);
    return path;
}

// The content does not matter: the test that uses these files only asks whether they still exist
// after loading.
void WriteFile(const fs::path& path)
{
    std::ofstream{path} << "left behind";
}

/** Loads the index and creates the coins cache of a restarted manager, as start-up does before the replay. */
Chainstate& LoadIndex(ChainstateManager& chainman)
{
    // The lock is released on return, so callers take cs_main themselves for later index access.
    // The returned reference points into `chainman`, which has to outlive it.
    std::lock_guard lock{cs_main};
    // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and cannot
    // be used in a function that returns a reference.
    EXPECT_TRUE(chainman.LoadBlockIndex());
    Chainstate& chainstate{chainman.CurrentChainstate()};
    chainstate.InitCoinsCache(RestartableChain::COINS_TIP_BYTES);
    return chainstate;
}
} // namespace

// Three branches compete: the active one ends at height 2, the headers above it at height 4, and a
// failed one at height 5. By work alone the failed branch would win, so a best header at height 4
// shows that loading looked at the failure marks.
TEST(LoadBlockIndex, BestHeaderSkipsFailedEntriesThatGiveTheBestInvalidBlockAndPrunedLeftoversGo)
{
    RestartableChain node;
    CBlockIndex* tip{node.MineMany(node.chain.Genesis(), 2)};
    node.Activate();
    // A branch of headers only, with more work than the tip: the best header.
    const std::vector<CBlock> headers{node.chain.Extend(tip, 2)};
    // A failed branch of even more work.
    const std::vector<CBlock> failed{node.chain.Extend(node.chain.Genesis(), 5)};
    {
        std::lock_guard lock{cs_main};
        node::BlockManager& blockman{node.chain.chainman().m_blockman};
        for (const CBlock& block : failed) {
            CBlockIndex* entry{blockman.LookupBlockIndex(block.GetHash())};
            entry->nStatus |= BLOCK_FAILED_VALID;
            // The status was changed directly, so the entry is also marked dirty here; the
            // restarted manager can only see the mark if the flush below writes it.
            blockman.m_dirty_block_entries.insert(entry);
        }
        // File 1 was pruned (its record is empty) but a stop left its files; file 2 is the last one.
        const node::CBlockFileInfo empty, last{.blocks = 1, .size = 1};
        // Gives the database two file records and 2 as the last file number, with no block entries
        // in the batch. The record of file 1 counts no blocks, that of file 2 counts one.
        blockman.m_block_tree_database->WriteIndexBatch({{1, &empty}, {2, &last}}, 2, {});
        blockman.m_block_tree_database->WriteNamedFlag("prunedblockfiles", true);
    }
    node.Flush();
    const fs::path blocks_dir{node.chain.datadir() / "blocks"};
    WriteFile(blocks_dir / "blk00001.dat");
    WriteFile(blocks_dir / "rev00001.dat");
    // The counterpart to file 1: its record is not empty, so loading has to leave it in place
    // although pruning has happened.
    WriteFile(blocks_dir / "blk00002.dat");
    node.Stop();

    auto chainman{node.Restart()};
    std::lock_guard lock{cs_main};
    ASSERT_TRUE(chainman->LoadBlockIndex());
    ASSERT_NE(chainman->m_best_header, nullptr);
    EXPECT_EQ(chainman->m_best_header->GetBlockHash(), headers.back().GetHash());
    ASSERT_NE(chainman->m_best_invalid_block, nullptr);
    EXPECT_EQ(chainman->m_best_invalid_block->GetBlockHash(), failed.back().GetHash());
    EXPECT_FALSE(fs::exists(blocks_dir / "blk00001.dat"));
    EXPECT_FALSE(fs::exists(blocks_dir / "rev00001.dat"));
    EXPECT_TRUE(fs::exists(blocks_dir / "blk00002.dat"));
}

// Two different outcomes without a loaded index: with a reindex pending, loading succeeds and
// leaves the index empty for the reindex to fill, while an interrupt makes it report failure.
TEST(LoadBlockIndex, PendingReindexLoadsNothingAndAnInterruptFails)
{
    RestartableChain node;
    node.MineMany(node.chain.Genesis(), 2);
    node.Activate();
    node.Flush();
    node.Stop();
    {
        // The inner scope destroys this manager before the next Restart opens the same data
        // directory. The lock is declared after the manager and so is released before it goes
        // away.
        auto chainman{node.Restart()};
        chainman->m_blockman.m_all_blockfiles_indexed = false;
        std::lock_guard lock{cs_main};
        EXPECT_TRUE(chainman->LoadBlockIndex());
        EXPECT_EQ(chainman->m_best_header, nullptr);
        EXPECT_TRUE(chainman->m_blockman.m_block_index.empty());
    }
    auto chainman{node.Restart()};
    node.chain.interrupt().Trigger();
    std::lock_guard lock{cs_main};
    EXPECT_FALSE(chainman->LoadBlockIndex());
    // The interrupt belongs to the node's chain and outlives the manager, so it is lowered again
    // once the result is known.
    node.chain.interrupt().Clear();
}

// Head blocks are the mark of an unfinished flush, listed as new tip, then old tip. An empty list
// means the coins are consistent and there is nothing to do; two hashes that are both in the index
// can be replayed; other shapes must be refused without touching the marker.
TEST(ReplayBlocks, HeadBlockShapesOtherThanNoneOrTwoKnownFail)
{
    RestartableChain node;
    const CBlockIndex* tip{node.MineMany(node.chain.Genesis(), 3)};
    node.Activate();
    node.Flush();
    const uint256 a3{tip->GetBlockHash()}, a2{tip->pprev->GetBlockHash()}, a1{tip->pprev->pprev->GetBlockHash()};
    node.Stop();

    struct Case {
        std::vector<uint256> heads;
        bool result;
        std::string error;
    };
    const std::vector<Case> cases{
        {{}, true, ""},
        {{a3}, false, "ReplayBlocks(): unknown inconsistent state"},
        {{a3, a2, a1}, false, "ReplayBlocks(): unknown inconsistent state"},
        {{TaggedHash(1), a3}, false, "ReplayBlocks(): reorganization to unknown block requested"},
        {{a3, TaggedHash(2)}, false, "ReplayBlocks(): reorganization from unknown block requested"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heads.size());
        // Done while no manager has the coins database open. Each round overwrites the list of the
        // round before, so the cases do not depend on their order.
        RewriteHeadBlocks(node.CoinsDir(), c.heads);
        auto chainman{node.Restart()};
        Chainstate& chainstate{LoadIndex(*chainman)};
        // Reports and log lines are collected only from here on, so that what loading the index
        // produced is not counted as the replay's.
        node.notifications.ClearReports();
        LogCapture log;
        EXPECT_EQ(chainstate.ReplayBlocks(), c.result);
        if (c.heads.empty()) {
            EXPECT_TRUE(node.notifications.Reports().empty());
            EXPECT_TRUE(log.lines().empty());
            // Without head blocks the best block is still the flushed tip: the replay changed
            // nothing.
            EXPECT_EQ(chainstate.CoinsDB().GetBestBlock(), a3);
        } else {
            EXPECT_EQ(log.Count(c.error), 1u);
            // The refused marker stays on disk, so a later start still sees that the coins are
            // inconsistent instead of taking them as complete.
            EXPECT_EQ(chainstate.CoinsDB().GetHeadBlockHashes(), c.heads);
        }
    }
}

// The chains fork at height 2: a3 to a5 on one side, b3 to b6 on the other. The marker claims a
// flush from a5 to b6, so the replay undoes heights 5, 4 and 3 and then applies heights 3 to 6 of
// the other branch.
TEST(ReplayBlocks, RollsBackThroughAnUncleanBlockAndForwardToTheNewTip)
{
    RestartableChain node;
    CBlockIndex* a2{node.MineMany(node.chain.Genesis(), 2)};
    CBlockIndex* a4{node.MineMany(a2, 2)};
    node.Activate();
    node.Flush();
    CBlockIndex* a5{node.Mine(a4)};
    node.Activate();
    // The coins stay at a4: a5's outputs are missing, so its disconnection is unclean.
    CBlockIndex* b6{node.MineMany(a2, 4)};
    // Writes the block index but not the coins, which keeps the coins database at a4 while the
    // restarted manager can find a5 and the b branch. The assertion on the best block below
    // confirms it.
    node.PersistIndex();
    const std::vector<CBlock> final_chain{BlocksOf(node, Path(node.chain.Genesis(), b6))};
    const uint256 a2_hash{a2->GetBlockHash()}, a5_hash{a5->GetBlockHash()}, b6_hash{b6->GetBlockHash()};
    ASSERT_EQ(node.chain.chainstate().CoinsDB().GetBestBlock(), a4->GetBlockHash());
    node.Stop();
    // New tip first, then old tip. Swapping them would ask for a replay in the opposite direction.
    RewriteHeadBlocks(node.CoinsDir(), {b6_hash, a5_hash});

    auto chainman{node.Restart()};
    LogCapture log;
    ASSERT_TRUE(RestartableChain::Load(*chainman));
    EXPECT_EQ(log.Count(tinyformat::FormatToString("Rolling back from %s (5 to 2)", a5_hash.ToString())), 1u);
    EXPECT_EQ(log.Count(tinyformat::FormatToString("Rolled back to %s", a2_hash.ToString())), 1u);
    EXPECT_EQ(log.Count(tinyformat::FormatToString("Rolling forward to %s (2 to 6)", b6_hash.ToString())), 1u);
    EXPECT_EQ(log.Count(tinyformat::FormatToString("Rolled forward to %s", b6_hash.ToString())), 1u);

    std::vector<std::pair<std::string, int>> reports;
    for (const auto& report : node.notifications.Reports()) reports.emplace_back(report.title, report.percent);
    const std::string title{"Replaying blocks…"};
    // The forward part covers four blocks, so heights 3 to 6 report 25, 50, 75 and 100 after the
    // opening 0. The three blocks rolled back add no report of their own, and an empty title
    // closes the display.
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, int>>{{title, 0}, {title, 25}, {title, 50}, {title, 75}, {title, 100}, {"", 100}}));

    Chainstate& chainstate{chainman->ActiveChainstate()};
    // A finished replay removes the marker and sets the best block in its place; otherwise the
    // next start would replay again.
    EXPECT_TRUE(chainstate.CoinsDB().GetHeadBlockHashes().empty());
    EXPECT_EQ(chainstate.CoinsDB().GetBestBlock(), b6_hash);
    EXPECT_EQ(chainstate.m_chain.Tip()->GetBlockHash(), b6_hash);
    ReferenceNode reference{final_chain, /*with_registry=*/false};
    // Comparing whole coin sets catches both an output left over from the abandoned branch and one
    // the replay failed to add.
    EXPECT_EQ(CoinSet(chainstate.CoinsDB()), reference.Coins());
}

// The fork decides the work: blocks above it on the old side are undone and blocks above it on the
// new side are applied. The fork block itself belongs to both chains and is not touched, which is
// why genesis stays even when it is the fork.
TEST(ReplayBlocks, RollForwardOnlyShapesNeverRollBackAndGenesisStays)
{
    struct Case {
        std::string name;
        /** Builds the chains; returns (new tip, old tip or null) with the coins flushed as the case needs. */
        std::function<std::pair<const CBlockIndex*, const CBlockIndex*>(RestartableChain&)> build;
        // Last height both chains share; the forward log line must name it as the start, and the
        // first block applied is one higher.
        int fork_height;
        bool rolls_back;
    };
    const std::vector<Case> cases{
        {"no old tip: from height 1",
         [](RestartableChain& node) {
             const CBlockIndex* tip{node.MineMany(node.chain.Genesis(), 3)};
             node.Activate();
             // No Flush here: the index reaches disk but the coins of the three blocks do not, so
             // the replay has to create them from height 1.
             node.PersistIndex();
             return std::make_pair(tip, static_cast<const CBlockIndex*>(nullptr));
         },
         0, false},
        {"old tip is the fork",
         [](RestartableChain& node) {
             CBlockIndex* a3{node.MineMany(node.chain.Genesis(), 3)};
             node.Activate();
             // Flushing at height 3 and connecting two more blocks afterwards leaves the coins
             // exactly at the fork: nothing to undo, heights 4 and 5 to apply.
             node.Flush();
             const CBlockIndex* a5{node.MineMany(a3, 2)};
             node.Activate();
             node.PersistIndex();
             return std::make_pair(a5, static_cast<const CBlockIndex*>(a3));
         },
         3, false},
        {"fork at genesis",
         [](RestartableChain& node) {
             const CBlockIndex* a2{node.MineMany(node.chain.Genesis(), 2)};
             node.Activate();
             node.Flush();
             // A longer branch straight from genesis: heights 2 and 1 of the old branch are
             // undone, then heights 1 to 3 of the new one applied.
             const CBlockIndex* c3{node.MineMany(node.chain.Genesis(), 3)};
             node.PersistIndex();
             return std::make_pair(c3, a2);
         },
         0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestartableChain node;
        const auto [new_tip, old_tip]{c.build(node)};
        const std::vector<CBlock> final_chain{BlocksOf(node, Path(node.chain.Genesis(), new_tip))};
        const uint256 new_hash{new_tip->GetBlockHash()};
        // A default hash in the second place tells the replay that there was no old tip.
        const uint256 old_hash{old_tip ? old_tip->GetBlockHash() : uint256{}};
        const int new_height{new_tip->nHeight};
        node.Stop();
        RewriteHeadBlocks(node.CoinsDir(), {new_hash, old_hash});

        auto chainman{node.Restart()};
        LogCapture log;
        ASSERT_TRUE(RestartableChain::Load(*chainman));
        EXPECT_EQ(log.Count("Rolling back from"), c.rolls_back ? 1u : 0u);
        EXPECT_EQ(log.Count(tinyformat::FormatToString("Rolling forward to %s (%i to %i)", new_hash.ToString(), c.fork_height, new_height)), 1u);
        Chainstate& chainstate{chainman->ActiveChainstate()};
        EXPECT_EQ(chainstate.CoinsDB().GetBestBlock(), new_hash);
        ReferenceNode reference{final_chain, /*with_registry=*/false};
        EXPECT_EQ(CoinSet(chainstate.CoinsDB()), reference.Coins());
    }
}

// Each case breaks the replay at another stage: undoing a4, reading a4, or reading b4 after the
// rollback and b3 have already gone through. In each of them the coins on disk must stay as they
// were, so that a later start can try again.
TEST(ReplayBlocks, FailedDisconnectionOrUnreadableBlockLeavesHeadsAndCoins)
{
    RestartableChain node;
    CBlockIndex* a2{node.MineMany(node.chain.Genesis(), 2)};
    CBlockIndex* a4{node.MineMany(a2, 2)};
    node.Activate();
    node.Flush();
    CBlockIndex* b5{node.MineMany(a2, 3)};
    node.PersistIndex();
    const uint256 a3_hash{a4->pprev->GetBlockHash()}, a4_hash{a4->GetBlockHash()}, b4_hash{b5->pprev->GetBlockHash()}, b5_hash{b5->GetBlockHash()};
    node.Stop();
    // Once is enough for the three cases, because a failed replay leaves the marker as it found
    // it.
    RewriteHeadBlocks(node.CoinsDir(), {b5_hash, a4_hash});

    struct Case {
        std::string error;
        // Changes entries of one loaded manager in memory and does not mark them dirty, so the
        // next restart reads the intact positions again. Entries are looked up by hash because
        // each manager has its own.
        std::function<void(node::BlockManager&)> damage;
    };
    const std::vector<Case> cases{
        {tinyformat::FormatToString("RollbackBlock(): DisconnectBlock failed at 4, hash=%s", a4_hash.ToString()),
         [&](node::BlockManager& blockman) { blockman.LookupBlockIndex(a4_hash)->nUndoPos = blockman.LookupBlockIndex(a3_hash)->nUndoPos; }},
        {tinyformat::FormatToString("RollbackBlock(): ReadBlock() failed at 4, hash=%s", a4_hash.ToString()),
         [&](node::BlockManager& blockman) { blockman.LookupBlockIndex(a4_hash)->nDataPos += 1; }},
        {tinyformat::FormatToString("ReplayBlock(): ReadBlock failed at 4, hash=%s", b4_hash.ToString()),
         [&](node::BlockManager& blockman) { blockman.LookupBlockIndex(b4_hash)->nDataPos += 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto chainman{node.Restart()};
        Chainstate& chainstate{LoadIndex(*chainman)};
        // Taken before the damage and the replay, as the state that a failure must preserve.
        const auto coins_before{CoinSet(chainstate.CoinsDB())};
        {
            std::lock_guard lock{cs_main};
            c.damage(chainman->m_blockman);
        }
        LogCapture log;
        EXPECT_FALSE(chainstate.ReplayBlocks());
        EXPECT_EQ(log.Count(c.error), 1u);
        EXPECT_EQ(chainstate.CoinsDB().GetHeadBlockHashes(), (std::vector<uint256>{b5_hash, a4_hash}));
        // Matters most for the b4 case: by then a4 and a3 were undone and b3 applied, and none of
        // that partial work may reach the database.
        EXPECT_EQ(CoinSet(chainstate.CoinsDB()), coins_before);
    }
}

// Coins written by an interrupted flush may already lack inputs that a replayed block spends.
// Rolling forward therefore has to accept an absent input and still add the outputs of the block.
TEST(RollforwardBlock, MissingInputCoinIsNoError)
{
    TestChain chain;
    CMutableTransaction spend{TestChain::SpendAnyoneCanSpend(COutPoint{Txid::FromUint256(TaggedHash(7)), 0}, 1 * COIN)};
    const CBlock block{chain.MakeBlock(chain.Genesis(), {spend})};
    CBlockIndex* entry{chain.IndexHeader(block)};
    // RollforwardBlock is given only the entry, so the block itself has to be readable from
    // storage.
    chain.StoreBlock(block, *entry);
    // Based on an empty view, so the spent coin cannot be found anywhere and whatever the cache
    // returns was put there by the block.
    CCoinsViewCache cache{&CoinsViewEmpty::Get()};
    std::lock_guard lock{cs_main};
    ASSERT_TRUE(chain.chainstate().RollforwardBlock(entry, cache));
    const Coin& added{cache.AccessCoin(COutPoint{block.vtx[1]->GetHash(), 0})};
    EXPECT_FALSE(added.IsSpent());
    EXPECT_EQ(added.nHeight, 1u);
    EXPECT_TRUE(cache.AccessCoin(COutPoint{block.vtx[0]->GetHash(), 0}).IsCoinBase());
}

// A tip that already matches the best block of the coins is accepted early, with no log line and
// no notification. A best block that the index does not know makes loading fail.
TEST(LoadChainTip, AtTheCoinsBestBlockNothingReloadsAndAnUnknownOneFails)
{
    TestChain chain;
    chain.PrepareActivation();
    LogCapture log;
    std::lock_guard lock{cs_main};
    Chainstate& chainstate{chain.chainstate()};
    EXPECT_TRUE(chainstate.LoadChainTip());
    EXPECT_EQ(log.Count("Loaded best chain"), 0u);
    EXPECT_TRUE(chain.notifications().BlockTips().empty());
    chainstate.CoinsTip().SetBestBlockHash(TaggedHash(9));
    EXPECT_FALSE(chainstate.LoadChainTip());
}

TEST(LoadChainTip, LoadsTheCoinsTipZeroesItsSequenceIdsAndNotifiesByIndexingState)
{
    RestartableChain node;
    CBlockIndex* a1{node.Mine(node.chain.Genesis())};
    CBlockIndex* a3{node.MineMany(a1, 2)};
    node.Activate();
    // Mined after activation, so at height 2 it stays off the active chain of height 3 and serves
    // as the entry whose sequence id must not change.
    const CBlockIndex* side{node.Mine(a1)};
    node.Flush();
    const uint256 tip_hash{a3->GetBlockHash()}, side_hash{side->GetBlockHash()};
    const uint32_t tip_time{a3->nTime};
    node.Stop();

    struct Case {
        std::string name;
        // Becomes m_all_blockfiles_indexed, which decides between the INITIAL_DOWNLOAD and
        // REINDEXING states in the tip notification.
        bool indexed;
        bool historical;
        std::vector<SynchronizationState> tips;
    };
    const std::vector<Case> cases{
        {"indexed", true, false, {SynchronizationState::INITIAL_DOWNLOAD}},
        {"reindexing", false, false, {SynchronizationState::REINDEXING}},
        {"historical", true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto chainman{node.Restart()};
        Chainstate& chainstate{LoadIndex(*chainman)};
        // The notifications object belongs to the node and collects from every manager restarted
        // in this loop, so only what is added after these counts is judged.
        const size_t tips_before{node.notifications.BlockTips().size()};
        const size_t warnings_before{node.notifications.Warnings().size()};
        std::lock_guard lock{cs_main};
        // Read after loading the index but before loading the tip, to show that the tip's loading
        // leaves entries off its chain alone.
        const int32_t side_id{chainman->m_blockman.LookupBlockIndex(side_hash)->nSequenceId};
        chainman->m_blockman.m_all_blockfiles_indexed = c.indexed;
        // Loading for a historical chain state happens beside an active one, which this test leaves out.
        if (c.historical) chainstate.m_target_blockhash = tip_hash;
        chainman->m_blockman.m_importing = c.historical;
        LogCapture log;
        ASSERT_TRUE(chainstate.LoadChainTip());
        chainman->m_blockman.m_importing = false;
        chainstate.m_target_blockhash.reset();

        EXPECT_EQ(log.Count(tinyformat::FormatToString("Loaded best chain: hashBestChain=%s height=3 date=%s progress=", tip_hash.ToString(),
                                                       FormatIso8601DateTime(tip_time))),
                  1u);
        // Between tips of equal work the lower sequence id is preferred. Zero for the loaded
        // chain, against the nonzero id kept by the side entry, keeps a restart from switching to
        // a rival of the same work.
        for (const CBlockIndex* entry{chainstate.m_chain.Tip()}; entry; entry = entry->pprev) EXPECT_EQ(entry->nSequenceId, 0);
        EXPECT_EQ(chainman->m_blockman.LookupBlockIndex(side_hash)->nSequenceId, side_id);
        EXPECT_NE(side_id, 0);
        std::vector<SynchronizationState> tips;
        const auto recorded{node.notifications.BlockTips()};
        for (size_t i = tips_before; i < recorded.size(); ++i) {
            tips.push_back(recorded[i].state);
            EXPECT_EQ(recorded[i].height, 3);
        }
        EXPECT_EQ(tips, c.tips);
        // The fork-warning check ran (and cleared the warning) unless the chain state is historical.
        EXPECT_EQ(node.notifications.Warnings().size(), warnings_before + (c.historical ? 0 : 1));
    }
}

// The coins decide which tip is loaded, and the registry may have been written further than they
// were. It then has to undo its extra blocks, and apply missing ones, until both stand at the same
// block.
TEST(LoadChainTip, BringsARegistryAheadOrOnAnotherBranchToTheLoadedTip)
{
    struct Case {
        std::string name;
        /** Builds the chains with the coins flushed at the tip to load; returns that tip. */
        std::function<const CBlockIndex*(RestartableChain&)> build;
    };
    const std::vector<Case> cases{
        {"one block ahead",
         [](RestartableChain& node) {
             const CBlockIndex* a3{node.MineMany(node.chain.Genesis(), 3)};
             node.Activate();
             node.Flush();
             node.Mine(node.chain.chainstate().m_chain.Tip());
             node.Activate();
             node.PersistIndex();
             return a3;
         }},
        {"on another branch",
         [](RestartableChain& node) {
             CBlockIndex* a2{node.MineMany(node.chain.Genesis(), 2)};
             const CBlockIndex* a4{node.MineMany(a2, 2)};
             node.Activate();
             node.Flush();
             // Reaches height 5 and so replaces a4 as the tip, while the flushed coins stay at a4.
             // After the restart the registry has to leave heights 5 to 3 of this branch and take
             // up a3 and a4.
             node.MineMany(a2, 3);
             node.Activate();
             node.PersistIndex();
             return a4;
         }},
        {"a block ahead that the block index lost",
         [](RestartableChain& node) {
             const CBlockIndex* a3{node.MineMany(node.chain.Genesis(), 3)};
             node.Activate();
             node.Flush();
             node.Mine(node.chain.chainstate().m_chain.Tip());
             // No PersistIndex follows, so the registry knows a block at height 4 for which the
             // restarted manager has no entry. It must come back to a3 all the same.
             node.Activate();
             return a3;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestartableChain node{/*with_registry=*/true};
        const CBlockIndex* loaded{c.build(node)};
        const std::vector<CBlock> final_chain{BlocksOf(node, Path(node.chain.Genesis(), loaded))};
        const uint256 loaded_hash{loaded->GetBlockHash()};
        // Guards the case itself: if the registry already stood at the loaded tip, the later
        // checks would pass without any work being done.
        EXPECT_NE(node.registry->GetBestBlock(), loaded_hash);
        ASSERT_EQ(node.chain.chainstate().CoinsDB().GetBestBlock(), loaded_hash);
        node.Stop();

        auto chainman{node.Restart()};
        ASSERT_TRUE(RestartableChain::Load(*chainman));
        EXPECT_EQ(chainman->ActiveTip()->GetBlockHash(), loaded_hash);
        ReferenceNode reference{final_chain, /*with_registry=*/true};
        EXPECT_EQ(node.registry->GetBestBlock(), loaded_hash);
        // The raw content is compared, not just the best block, so records left behind by an
        // undone block show up as a difference.
        EXPECT_EQ(node.registry->Raw(), reference.registry->Raw());
    }
}

TEST(NeedsRedownload, TrueOnlyForABlockFromTheWitnessHeightWithoutWitnessData)
{
    TestChain chain{RegTestWithHeights({{Consensus::DEPLOYMENT_SEGWIT, 3}})};
    const std::vector<CBlock> blocks{chain.Extend(chain.Genesis(), 4)};
    struct Case {
        std::string name;
        // Height of the one entry without the witness flag; -1 matches no entry, so the whole
        // chain is flagged.
        int unflagged_height;
        bool needs;
    };
    const std::vector<Case> cases{
        {"all flagged", -1, false},
        {"below the witness height", 2, false},
        {"at the witness height", 3, true},
        {"tip", 4, true},
    };
    std::lock_guard lock{cs_main};
    Chainstate& chainstate{chain.chainstate()};
    // An empty chain has no block that could lack witness data, so the answer is no.
    chainstate.m_chain.SetTipIndex(nullptr);
    EXPECT_FALSE(chainstate.NeedsRedownload());
    chainstate.m_chain.SetTipIndex(chain.chainman().m_blockman.LookupBlockIndex(blocks.back().GetHash()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (CBlockIndex* entry{chainstate.m_chain.Tip()}; entry; entry = entry->pprev) {
            // Every entry is written in each case, which also restores the flag that the previous
            // case removed. Clearing it at height 2 is harmless because the rule starts at 3.
            entry->nStatus = entry->nHeight == c.unflagged_height ? entry->nStatus & ~uint32_t{BLOCK_OPT_WITNESS} : entry->nStatus | BLOCK_OPT_WITNESS;
        }
        EXPECT_EQ(chainstate.NeedsRedownload(), c.needs);
    }
}

// Locator hashes are tried in order. An unknown hash or one on a side branch is passed over, a
// hash on the active chain is the answer, and a descendant of the tip gives the tip. If nothing
// matches, genesis is returned.
TEST(FindLocatorFork, LastKnownActiveEntryOrTheTipForADescendantElseGenesis)
{
    TestChain chain;
    const std::vector<CBlock> main{chain.Extend(chain.Genesis(), 4)};
    const std::vector<CBlock> side{chain.Extend(chain.Lookup(main[1].GetHash()), 2)};
    const std::vector<CBlock> beyond{chain.Extend(chain.Lookup(main[3].GetHash()), 2)};
    std::lock_guard lock{cs_main};
    Chainstate& chainstate{chain.chainstate()};
    chainstate.m_chain.SetTipIndex(chain.Lookup(main[3].GetHash()));
    struct Case {
        std::string name;
        std::vector<uint256> locator;
        uint256 expected;
    };
    const std::vector<Case> cases{
        {"side branch, then active", {side[1].GetHash(), main[1].GetHash(), main[0].GetHash()}, main[1].GetHash()},
        {"descendant of the tip", {beyond[1].GetHash()}, main[3].GetHash()},
        {"unknown hashes", {TaggedHash(1), TaggedHash(2)}, chain.params().genesis.GetHash()},
        {"unknown, then active", {TaggedHash(1), main[2].GetHash()}, main[2].GetHash()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CBlockIndex* fork{chainstate.FindLocatorFork(CBlockLocator{std::vector<uint256>{c.locator}})};
        ASSERT_NE(fork, nullptr);
        EXPECT_EQ(fork->GetBlockHash(), c.expected);
    }
    // With no active chain there is not even a genesis entry to fall back on, hence null.
    chainstate.m_chain.SetTipIndex(nullptr);
    EXPECT_EQ(chainstate.FindLocatorFork(CBlockLocator{std::vector<uint256>{main[0].GetHash()}}), nullptr);
}

// With the tip at height 2 and the best header at height 5 on the same branch, the answer is 3.
// The other branch reaches height 7 and has more work, but does not contain the tip, so its height
// says nothing about how far the tip is behind.
TEST(BlocksAheadOfTip, HeightDifferenceOnlyForAMoreWorkDescendantOfTheTip)
{
    TestChain chain;
    const std::vector<CBlock> main{chain.Extend(chain.Genesis(), 5)};
    const std::vector<CBlock> side{chain.Extend(chain.Genesis(), 7)};
    CBlockIndex* tip{chain.Lookup(main[1].GetHash())};
    {
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(tip);
    }
    struct Case {
        std::string name;
        CBlockIndex* best_header;
        std::optional<int> ahead;
    };
    const std::vector<Case> cases{
        {"descendant with more work", chain.Lookup(main[4].GetHash()), 3},
        {"another branch", chain.Lookup(side[6].GetHash()), std::nullopt},
        {"the tip itself", tip, std::nullopt},
        {"none", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock{cs_main};
            chain.chainman().m_best_header = c.best_header;
        }
        EXPECT_EQ(chain.chainman().BlocksAheadOfTip(), c.ahead);
    }
}

// The range is the historical chain state's current tip and the block it has to reach.
TEST(GetBackgroundValidationRange, NoneWithoutAHistoricalChainStateElseItsTipAndTarget)
{
    TestChain chain;
    const std::vector<CBlock> blocks{chain.Extend(chain.Genesis(), 3)};
    ChainstateManager& chainman{chain.chainman()};
    std::lock_guard lock{cs_main};
    EXPECT_FALSE(chainman.GetBackgroundValidationRange());
    chainman.m_chainstates.push_back(std::make_unique<Chainstate>(nullptr, chainman.m_blockman, chainman));
    Chainstate& historical{*chainman.m_chainstates.back()};
    CBlockIndex* target{chain.Lookup(blocks.back().GetHash())};
    // Having a target is what makes the added chain state historical; the first one has none, so
    // no range was given before.
    historical.SetTargetBlock(target);
    auto range{chainman.GetBackgroundValidationRange()};
    ASSERT_TRUE(range);
    // No block is connected yet, so the range exists with a null start; callers have to allow for
    // that.
    EXPECT_EQ(range->first, nullptr);
    EXPECT_EQ(range->second, target);
    historical.m_chain.SetTipIndex(chain.Genesis());
    range = chainman.GetBackgroundValidationRange();
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, chain.Genesis());
    EXPECT_EQ(range->second, target);
}

// A child process dies in the middle of a real flush that moves the coins from a5 to b6, and the
// parent then restarts on what it left. This covers writing and reading the head block marker
// together, where the replay tests above write the marker by hand.
TEST(CrashRecovery, RestartAfterAnInterruptedFlushGivesTheCoinsOfAnUninterruptedRun)
{
    RestartableChain node{/*with_registry=*/true};
    CBlockIndex* a2{node.MineMany(node.chain.Genesis(), 2)};
    node.MineMany(a2, 3);
    node.Activate();
    node.Flush();
    // A branch replacing the last three blocks, stored but not yet connected.
    const CBlockIndex* b6{node.MineMany(a2, 4)};
    node.PersistIndex();
    const std::vector<CBlock> final_chain{BlocksOf(node, Path(node.chain.Genesis(), b6))};
    const uint256 b6_hash{b6->GetBlockHash()};
    node.Stop();
    // Each process opens the registry database itself: a LevelDB object must not outlive another writer.
    node.registry->disk.Close();

    // A separate process is needed because the simulated crash ends the process. Assertions
    // failing in the child would not reach the parent, so the child reports through its exit code:
    // 2 for loading, 3 for activation, 4 for a flush that ran to its end, and 0 for the expected
    // stop inside the flush.
    const pid_t child{fork()};
    ASSERT_NE(child, -1);
    if (child == 0) {
        node.registry->disk.Reopen();
        // Connect the branch, then flush with every partial batch ending the process.
        auto chainman{node.Restart(CoinsDBOptions{.max_batch_bytes = 1, .crash_ratio = 1})};
        if (!RestartableChain::Load(*chainman)) _exit(2);
        {
            std::lock_guard lock{cs_main};
            // Activation picks its target from the candidates, and loading alone does not fill
            // them here; without this the stored branch would not be connected.
            chainman->CurrentChainstate().PopulateBlockIndexCandidates();
        }
        BlockValidationState state;
        if (!chainman->ActiveChainstate().ActivateBestChain(state)) _exit(3);
        chainman->ActiveChainstate().ForceFlushStateToDisk();
        // Leaves without running destructors or exit handlers, so the child neither cleans up what
        // the parent still uses nor goes on with the test program.
        _exit(4);
    }
    int status{0};
    // Waiting before the registry is reopened also makes sure that the child has let go of the
    // databases.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not stop in the flush";
    node.registry->disk.Reopen();

    auto chainman{node.Restart()};
    // Two head blocks prove that the flush was cut off after the marker was written and before it
    // was removed.
    EXPECT_EQ(chainman->ActiveChainstate().CoinsDB().GetHeadBlockHashes().size(), 2u);
    ASSERT_TRUE(RestartableChain::Load(*chainman));
    Chainstate& chainstate{chainman->ActiveChainstate()};
    EXPECT_EQ(chainstate.m_chain.Tip()->GetBlockHash(), b6_hash);
    ReferenceNode reference{final_chain, /*with_registry=*/true};
    EXPECT_EQ(CoinSet(chainstate.CoinsDB()), reference.Coins());
    // The registry has its own database and may have been stopped at another point than the coins;
    // both must end in the state of a run without a crash.
    EXPECT_EQ(node.registry->Raw(), reference.registry->Raw());
}
