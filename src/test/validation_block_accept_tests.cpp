// Block acceptance: ProcessNewBlock and AcceptBlock (which blocks are stored, marked or skipped, and
// the storage failures), the chain counts of ReceivedBlockTransactions, the genesis block, and the
// template check TestBlockValidity, which must leave every store as it found it.
// gmock first: it declares a function named like the project's Assert macro.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <addresstype.h>
#include <chain.h>
#include <chainparams.h>
#include <clientversion.h>
#include <pubkey.h>
#include <rpc/minerregistry.h>
#include <scheduler.h>
#include <test/util/authority_chain.h>
#include <test/util/connect_fixture.h>
#include <test/util/log_capture.h>
#include <test/util/test_chain.h>
#include <test/util/zltm_fixture.h>
#include <util/check.h>
#include <validation.h>
#include <validationinterface.h>
#include <zltmtx.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** The events validation sends at once on the calling thread. */
class ImmediateEvents : public CValidationInterface
{
public:
    /** The state text of each BlockChecked. */
    std::vector<std::string> checked;
    /** The height of each NewPoWValidBlock. */
    std::vector<int> announced;

    void BlockChecked(const std::shared_ptr<const CBlock>& /*block*/, const BlockValidationState& state) override { checked.push_back(state.ToString()); }
    void NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& /*block*/) override { announced.push_back(pindex->nHeight); }
};

/** What the block files' free-space check answers: room, a full disk, or a failing device that throws. */
enum class Disk { ROOM, FULL, THROWS };

struct Accepted {
    bool ok;
    BlockValidationState state;
    bool new_block;
    CBlockIndex* entry;
};

/**
 * A test chain with validation signals (their queue run by hand) whose block files and flushes meet
 * a disk the test controls. Space is asked for only when a block file grows by a chunk, so a full
 * disk shows only before the first block is written.
 */
class BlockAcceptTest : public ::testing::Test
{
protected:
    explicit BlockAcceptTest(const CChainParams::RegTestOptions& regtest = {}, const TestChain::AdjustOptions& adjust = {}, bool index_genesis = true)
        : chain{CChainParams::RegTest(regtest),
                [this, adjust](ChainstateManager::Options& options) {
                    options.signals = &signals;
                    options.disk_space_check = [this](const fs::path&, uint64_t) { return flush_has_room; };
                    if (adjust) adjust(options);
                },
                [this](node::BlockManager::Options& options) {
                    options.disk_space_check = [this](const fs::path&, uint64_t) {
                        if (disk == Disk::THROWS) throw std::runtime_error{"device unplugged"};
                        return disk == Disk::ROOM;
                    };
                },
                index_genesis}
    {
        signals.RegisterValidationInterface(&events);
    }
    ~BlockAcceptTest() override
    {
        signals.FlushQueuedCallbacks();
        signals.UnregisterValidationInterface(&events);
    }

    ChainstateManager& chainman() { return chain.chainman(); }

    Accepted Accept(const CBlock& block, bool requested = true, const FlatFilePos* pos = nullptr)
    {
        std::lock_guard lock{cs_main};
        Accepted result{};
        result.ok = chainman().AcceptBlock(std::make_shared<const CBlock>(block), result.state, &result.entry, requested, pos, &result.new_block,
                                           /*min_pow_checked=*/true);
        return result;
    }

    /** ProcessNewBlock as a peer's requested block; the queued events are run afterwards. */
    bool Process(const CBlock& block, bool* new_block = nullptr)
    {
        const bool ok{chainman().ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true, /*min_pow_checked=*/true, new_block)};
        signals.FlushQueuedCallbacks();
        return ok;
    }

    CBlockIndex* Tip()
    {
        std::lock_guard lock{cs_main};
        return chainman().ActiveTip();
    }

    node::CBlockFileInfo FirstBlockFile()
    {
        std::lock_guard lock{cs_main};
        return chainman().m_blockman.BlockFileInfoAt(0);
    }

    /** The block is skipped (true, state untouched, nothing stored) unless it was requested, and then stored. */
    void ExpectSkippedUnlessRequested(const CBlock& block, const char* what)
    {
        const Accepted skipped{Accept(block, /*requested=*/false)};
        EXPECT_TRUE(skipped.ok) << what;
        EXPECT_TRUE(skipped.state.IsValid()) << what;
        EXPECT_FALSE(skipped.new_block) << what;
        EXPECT_FALSE(HasData(*skipped.entry)) << what;
        const Accepted stored{Accept(block, /*requested=*/true)};
        EXPECT_TRUE(stored.ok) << what << ": " << stored.state.ToString();
        EXPECT_TRUE(stored.new_block) << what;
        EXPECT_TRUE(HasData(*stored.entry)) << what;
    }

    static bool HasData(const CBlockIndex& entry) { return (entry.nStatus & BLOCK_HAVE_DATA) != 0; }
    static bool Failed(const CBlockIndex& entry) { return (entry.nStatus & BLOCK_FAILED_VALID) != 0; }
    static uint32_t Validity(const CBlockIndex& entry) { return entry.nStatus & BLOCK_VALID_MASK; }

    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    ImmediateEvents events;
    Disk disk{Disk::ROOM};
    bool flush_has_room{true};
    TestChain chain;
};

/** A copy of the block whose second transaction gets a negative output: refused by CheckBlock as a consensus failure. */
CBlock WithNegativeOutput(TestChain& chain, const CBlock& block)
{
    CBlock bad{block};
    CMutableTransaction tx{TestChain::SpendAnyoneCanSpend(COutPoint{Txid::FromUint256(TaggedHash(9)), 0}, -1)};
    bad.vtx.push_back(MakeTransactionRef(std::move(tx)));
    chain.Grind(bad);
    return bad;
}

/** Nothing written yet, so the first block stored asks the disk for space: the genesis block itself. */
class FirstWriteTest : public BlockAcceptTest
{
protected:
    FirstWriteTest() : BlockAcceptTest({}, {}, /*index_genesis=*/false) {}
    const CBlock& GenesisBlock() const { return chain.params().genesis; }
};

/** Index states only a fault or a pruned node makes, which the consistency check would stop on before acceptance sees them. */
class FakedIndexTest : public BlockAcceptTest
{
protected:
    FakedIndexTest() : BlockAcceptTest({}, [](ChainstateManager::Options& options) { options.check_block_index = 0; }) {}
};

class MinimumWorkTest : public BlockAcceptTest
{
protected:
    MinimumWorkTest() : BlockAcceptTest({}, [](ChainstateManager::Options& options) { options.minimum_chain_work = arith_uint256{1} << 200; }) {}
};

class WitnessBitTest : public BlockAcceptTest
{
protected:
    WitnessBitTest() : BlockAcceptTest(RegTestWithHeights({{Consensus::DEPLOYMENT_SEGWIT, 2}})) {}
};

} // namespace

TEST_F(BlockAcceptTest, ProcessNewBlockStoresReportsTheHeaderThenActivates)
{
    chain.PrepareActivation();
    const CBlock block{chain.MakeBlock(Tip())};
    bool new_block{false};
    ASSERT_TRUE(Process(block, &new_block));
    EXPECT_TRUE(new_block);
    EXPECT_EQ(Tip()->GetBlockHash(), block.GetHash());
    const auto header_tips{chain.notifications().HeaderTips()};
    ASSERT_FALSE(header_tips.empty());
    EXPECT_EQ(header_tips.back().height, 1);
    EXPECT_FALSE(header_tips.back().cs_main_held);

    // Known now: accepted again without being new.
    EXPECT_TRUE(Process(block, &new_block));
    EXPECT_FALSE(new_block);
}

TEST_F(BlockAcceptTest, ProcessNewBlockNeverMarksABlockThatFailsCheckBlock)
{
    chain.PrepareActivation();
    const CBlock bad{WithNegativeOutput(chain, chain.MakeBlock(Tip()))};
    CBlockIndex* entry{chain.IndexHeader(bad)};
    LogCapture log;
    bool new_block{true};
    EXPECT_FALSE(Process(bad, &new_block));
    EXPECT_FALSE(new_block);
    EXPECT_FALSE(Failed(*entry));
    EXPECT_FALSE(HasData(*entry));
    EXPECT_THAT(events.checked, ::testing::ElementsAre(::testing::HasSubstr("bad-txns-vout-negative")));
    EXPECT_EQ(log.Count("ProcessNewBlock: AcceptBlock FAILED (bad-txns-vout-negative"), 1u);
}

TEST_F(BlockAcceptTest, ProcessNewBlockReportsFailedActivation)
{
    chain.PrepareActivation();
    // The write that follows the connection finds no room.
    flush_has_room = false;
    chain.chainstate().m_next_write_time = NodeClock::time_point::min();
    LogCapture log;
    EXPECT_FALSE(Process(chain.MakeBlock(Tip())));
    EXPECT_EQ(log.Count("ProcessNewBlock: ActivateBestChain failed (Disk space is too low!)"), 1u);
}

TEST_F(BlockAcceptTest, ProcessNewBlockActivatesTheHistoricalChainstateToo)
{
    chain.PrepareActivation();
    const std::vector<CBlock> blocks{chain.Extend(Tip(), 3)};
    ChainstateManager& manager{chainman()};
    Chainstate& historical{chain.chainstate()};
    {
        // The validated chain state now works towards a snapshot's base, behind the snapshot chain state.
        std::lock_guard lock{cs_main};
        CBlockIndex* base{chain.Lookup(blocks[2].GetHash())};
        historical.SetTargetBlock(base);
        // What the snapshot's metadata gives its base: genesis and three one-transaction blocks.
        base->m_chain_tx_count = 4;
        manager.m_chainstates.push_back(std::make_unique<Chainstate>(nullptr, manager.m_blockman, manager, base->GetBlockHash()));
        Chainstate& snapshot{*manager.m_chainstates.back()};
        snapshot.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        snapshot.InitCoinsCache(1 << 20);
        snapshot.m_chain.SetTipIndex(base);
        snapshot.TryAddBlockIndexCandidate(base);
        ASSERT_EQ(manager.HistoricalChainstate(), &historical);
        ASSERT_EQ(&manager.ActiveChainstate(), &snapshot);
    }
    ASSERT_TRUE(Process(blocks[0]));
    EXPECT_EQ(historical.m_chain.TipHeight(), 1);

    flush_has_room = false;
    historical.m_next_write_time = NodeClock::time_point::min();
    LogCapture log;
    EXPECT_FALSE(Process(blocks[1]));
    EXPECT_EQ(log.Count("ProcessNewBlock: [background] ActivateBestChain failed (Disk space is too low!)"), 1u);
    EXPECT_EQ(log.Count("ProcessNewBlock: ActivateBestChain failed"), 0u);
}

TEST_F(BlockAcceptTest, AcceptBlockTwiceWritesOnce)
{
    const CBlock block{chain.MakeBlock(chain.Genesis())};
    const Accepted first{Accept(block)};
    ASSERT_TRUE(first.ok) << first.state.ToString();
    EXPECT_TRUE(first.new_block);
    const node::CBlockFileInfo stored{FirstBlockFile()};

    const Accepted second{Accept(block)};
    EXPECT_TRUE(second.ok);
    EXPECT_FALSE(second.new_block);
    EXPECT_TRUE(second.state.IsValid());
    EXPECT_EQ(second.entry, first.entry);
    EXPECT_EQ(FirstBlockFile().blocks, stored.blocks);
    EXPECT_EQ(FirstBlockFile().size, stored.size);
}

TEST_F(BlockAcceptTest, UnrequestedBlockIsStoredUpTo288AheadOfTheTip)
{
    const std::vector<CBlock> blocks{chain.Extend(chain.Genesis(), 289)};
    const Accepted too_far{Accept(blocks[288], /*requested=*/false)};
    EXPECT_TRUE(too_far.ok);
    EXPECT_FALSE(too_far.new_block);
    EXPECT_TRUE(too_far.state.IsValid());
    EXPECT_FALSE(HasData(*too_far.entry));

    const Accepted at_limit{Accept(blocks[287], /*requested=*/false)};
    EXPECT_TRUE(at_limit.ok);
    EXPECT_TRUE(at_limit.new_block);
    EXPECT_EQ(at_limit.entry->nHeight, 288);
    EXPECT_TRUE(HasData(*at_limit.entry));
}

TEST_F(BlockAcceptTest, UnrequestedBlocksNotWorthKeepingAreSkipped)
{
    chain.PrepareActivation();
    CBlockIndex* genesis{chain.Genesis()};
    ASSERT_TRUE(Process(chain.MakeBlock(genesis)));
    ASSERT_TRUE(Process(chain.MakeBlock(Tip())));

    ExpectSkippedUnlessRequested(chain.MakeBlock(genesis), "a fork with less work than the tip");

    const Accepted extends{Accept(chain.MakeBlock(Tip()), /*requested=*/false)};
    EXPECT_TRUE(extends.new_block);
    EXPECT_TRUE(HasData(*extends.entry));
}

TEST_F(FakedIndexTest, UnrequestedBlockWhoseEntryHadTransactionsIsSkipped)
{
    chain.PrepareActivation();
    const CBlock refetched{chain.MakeBlock(Tip())};
    {
        // Pruned once: the entry keeps its count, the data is gone.
        std::lock_guard lock{cs_main};
        chainman().m_blockman.m_have_pruned = true;
        chain.IndexHeader(refetched)->nTx = 1;
    }
    ExpectSkippedUnlessRequested(refetched, "an entry that had its transactions once");
}

TEST_F(MinimumWorkTest, UnrequestedBlockBelowTheMinimumWorkIsSkipped)
{
    ExpectSkippedUnlessRequested(chain.MakeBlock(chain.Genesis()), "more work than the tip, less than the minimum");
}

TEST_F(BlockAcceptTest, NewPoWValidBlockOnlyAfterInitialDownloadAndOnTheTip)
{
    chain.PrepareActivation();
    CBlockIndex* genesis{chain.Genesis()};
    ASSERT_TRUE(chainman().IsInitialBlockDownload());
    const Accepted during_download{Accept(chain.MakeBlock(genesis))};
    ASSERT_TRUE(during_download.ok);
    EXPECT_THAT(events.announced, ::testing::IsEmpty());

    {
        std::lock_guard lock{cs_main};
        chainman().UpdateIBDStatus();
    }
    ASSERT_FALSE(chainman().IsInitialBlockDownload());
    ASSERT_TRUE(Accept(chain.MakeBlock(genesis)).ok);
    EXPECT_THAT(events.announced, ::testing::ElementsAre(1));
    ASSERT_TRUE(Accept(chain.MakeBlock(during_download.entry)).ok);
    EXPECT_THAT(events.announced, ::testing::ElementsAre(1));
}

TEST_F(BlockAcceptTest, ContextualFailureMarksTheEntryButAMutatedCopyDoesNot)
{
    chain.PrepareActivation();
    CMutableTransaction nonfinal{TestChain::SpendAnyoneCanSpend(COutPoint{Txid::FromUint256(TaggedHash(9)), 0}, COIN)};
    nonfinal.nLockTime = 1000;
    nonfinal.vin[0].nSequence = 0;
    {
        LogCapture log;
        const Accepted refused{Accept(chain.MakeBlock(Tip(), {nonfinal}))};
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.state.GetRejectReason(), "bad-txns-nonfinal");
        ASSERT_NE(refused.entry, nullptr);
        EXPECT_TRUE(Failed(*refused.entry));
        EXPECT_FALSE(HasData(*refused.entry));
        EXPECT_EQ(chainman().m_best_invalid_block, refused.entry);
        EXPECT_EQ(log.Count("AcceptBlock: bad-txns-nonfinal"), 1u);
    }

    // Another witness reserved value leaves the header as it is but breaks the witness commitment.
    const CBlock block{chain.MakeBlock(Tip())};
    CBlock mutated{block};
    CMutableTransaction coinbase{*mutated.vtx[0]};
    coinbase.vin[0].scriptWitness.stack = {std::vector<unsigned char>(32, 0x01)};
    mutated.vtx[0] = MakeTransactionRef(std::move(coinbase));
    ASSERT_EQ(mutated.GetHash(), block.GetHash());
    const Accepted mutated_result{Accept(mutated)};
    EXPECT_FALSE(mutated_result.ok);
    EXPECT_EQ(mutated_result.state.GetResult(), BlockValidationResult::BLOCK_MUTATED);
    EXPECT_EQ(mutated_result.state.GetRejectReason(), "bad-witness-merkle-match");
    EXPECT_FALSE(Failed(*mutated_result.entry));

    const Accepted correct{Accept(block)};
    EXPECT_TRUE(correct.ok) << correct.state.ToString();
    EXPECT_EQ(correct.entry, mutated_result.entry);
    EXPECT_TRUE(HasData(*correct.entry));
}

TEST_F(FirstWriteTest, NoPositionForTheBlockIsAnErrorButNotAFatalOne)
{
    disk = Disk::FULL;
    const Accepted result{Accept(GenesisBlock())};
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.state.IsError());
    EXPECT_EQ(result.state.GetRejectReason(), "AcceptBlock: Failed to find position to write new block to disk");
    ASSERT_NE(result.entry, nullptr);
    EXPECT_FALSE(HasData(*result.entry));

    LogCapture log;
    EXPECT_FALSE(Process(GenesisBlock()));
    EXPECT_EQ(log.Count("ProcessNewBlock: AcceptBlock FAILED (AcceptBlock: Failed to find position to write new block to disk)"), 1u);
    // Only the block manager's own report of the full disk, never the system error of a failed save.
    EXPECT_THAT(chain.notifications().FatalErrors(), ::testing::Each(::testing::Not(::testing::HasSubstr("System error"))));
}

TEST_F(FirstWriteTest, ExceptionWhileStoringIsAFatalError)
{
    disk = Disk::THROWS;
    const Accepted result{Accept(GenesisBlock())};
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.state.IsError());
    EXPECT_EQ(result.state.GetRejectReason(), "System error while saving block to disk: device unplugged");
    EXPECT_THAT(chain.notifications().FatalErrors(), ::testing::ElementsAre("System error while saving block to disk: device unplugged"));
    ASSERT_NE(result.entry, nullptr);
    EXPECT_FALSE(HasData(*result.entry));
}

TEST_F(BlockAcceptTest, BlockGivenWithItsFilePositionIsOnlyAccounted)
{
    const CBlock block{chain.MakeBlock(chain.Genesis())};
    FlatFilePos pos;
    {
        std::lock_guard lock{cs_main};
        pos = chainman().m_blockman.WriteBlock(block, 1);
    }
    ASSERT_FALSE(pos.IsNull());
    const node::CBlockFileInfo written{FirstBlockFile()};

    const Accepted result{Accept(block, /*requested=*/true, &pos)};
    ASSERT_TRUE(result.ok) << result.state.ToString();
    EXPECT_EQ(result.entry->nFile, pos.nFile);
    EXPECT_EQ(result.entry->nDataPos, pos.nPos);
    EXPECT_EQ(FirstBlockFile().size, written.size);
    EXPECT_EQ(FirstBlockFile().blocks, written.blocks + 1);
    CBlock read;
    EXPECT_TRUE(chainman().m_blockman.ReadBlock(read, *result.entry));
    EXPECT_EQ(read.GetHash(), block.GetHash());
}

TEST_F(BlockAcceptTest, ReceivedBlockTransactionsCompletesWaitingChildrenParentFirst)
{
    chain.PrepareActivation();
    const std::vector<CBlock> blocks{chain.Extend(Tip(), 2)};
    const Accepted child{Accept(blocks[1])};
    ASSERT_TRUE(child.ok) << child.state.ToString();
    CBlockIndex* parent{chain.Lookup(blocks[0].GetHash())};
    EXPECT_TRUE(HasData(*child.entry));
    EXPECT_EQ(Validity(*child.entry), BLOCK_VALID_TRANSACTIONS);
    EXPECT_EQ(child.entry->m_chain_tx_count, 0u);
    {
        std::lock_guard lock{cs_main};
        const auto& unlinked{chainman().m_blockman.m_unlinked_blocks};
        ASSERT_EQ(unlinked.size(), 1u);
        EXPECT_EQ(unlinked.begin()->first, parent);
        EXPECT_EQ(unlinked.begin()->second, child.entry);
        EXPECT_FALSE(chain.chainstate().setBlockIndexCandidates.contains(child.entry));
    }

    const int32_t next_id{chainman().m_next_sequence_id};
    ASSERT_TRUE(Accept(blocks[0]).ok);
    std::lock_guard lock{cs_main};
    EXPECT_EQ(parent->m_chain_tx_count, chain.Genesis()->m_chain_tx_count + 1);
    EXPECT_EQ(child.entry->m_chain_tx_count, parent->m_chain_tx_count + 1);
    EXPECT_EQ(parent->nSequenceId, next_id);
    EXPECT_EQ(child.entry->nSequenceId, next_id + 1);
    EXPECT_EQ(chainman().m_next_sequence_id, next_id + 2);
    EXPECT_TRUE(chain.chainstate().setBlockIndexCandidates.contains(parent));
    EXPECT_TRUE(chain.chainstate().setBlockIndexCandidates.contains(child.entry));
    EXPECT_TRUE(chainman().m_blockman.m_unlinked_blocks.empty());
}

TEST_F(FakedIndexTest, StaleChainCountIsReportedAndReset)
{
    chain.PrepareActivation();
    const CBlock block{chain.MakeBlock(Tip())};
    CBlockIndex* entry{chain.IndexHeader(block)};
    entry->m_chain_tx_count = 99;
    LogCapture log;
    ASSERT_TRUE(Accept(block).ok);
    const std::string warning{tinyformat::FormatToString(
        "Internal bug detected: block 1 has unexpected m_chain_tx_count 99 that should be 2 (%s %s). Please report this issue here: %s",
        PACKAGE_NAME, FullVersionString(), PACKAGE_BUGREPORT)};
    EXPECT_EQ(log.Count(warning), 1u);
    EXPECT_EQ(log.Count("Internal bug detected"), 1u);
    EXPECT_EQ(entry->m_chain_tx_count, 2u);
}

TEST_F(FakedIndexTest, SnapshotBaseKeepsItsChainCountWhileItsAncestorsLackData)
{
    chain.PrepareActivation();
    const std::vector<CBlock> blocks{chain.Extend(Tip(), 2)};
    CBlockIndex* base{chain.Lookup(blocks[1].GetHash())};
    ChainstateManager& manager{chainman()};
    {
        std::lock_guard lock{cs_main};
        manager.m_chainstates.push_back(std::make_unique<Chainstate>(nullptr, manager.m_blockman, manager, base->GetBlockHash()));
        base->m_chain_tx_count = 500;
    }
    LogCapture log;
    ASSERT_TRUE(Accept(blocks[1]).ok);
    EXPECT_EQ(base->m_chain_tx_count, 500u);
    EXPECT_EQ(log.Count("Internal bug detected"), 0u);

    // Once its ancestors complete, a count that disagrees with them is reported and replaced.
    ASSERT_TRUE(Accept(blocks[0]).ok);
    EXPECT_EQ(log.Count("Internal bug detected: block 2 has unexpected m_chain_tx_count 500 that should be 3 "), 1u);
    EXPECT_EQ(base->m_chain_tx_count, 3u);
}

TEST_F(FakedIndexTest, ReceivedBlockTransactionsRaisesValidityAndMarksDirtyButMakesNoFailedEntryACandidate)
{
    chain.PrepareActivation();
    const std::vector<CBlock> blocks{chain.Extend(Tip(), 2)};
    std::lock_guard lock{cs_main};
    auto& dirty{chainman().m_blockman.m_dirty_block_entries};
    dirty.clear();
    const FlatFilePos pos{0, 4096};
    CBlockIndex* good{chain.Lookup(blocks[0].GetHash())};
    CBlockIndex* failed{chain.Lookup(blocks[1].GetHash())};
    failed->nStatus |= BLOCK_FAILED_VALID;
    for (const auto& [block, entry] : {std::pair{&blocks[0], good}, std::pair{&blocks[1], failed}}) {
        chainman().ReceivedBlockTransactions(*block, entry, pos);
        EXPECT_TRUE(HasData(*entry));
        EXPECT_EQ(entry->nDataPos, pos.nPos);
        EXPECT_EQ(entry->nUndoPos, 0u);
        EXPECT_TRUE(dirty.contains(entry));
    }
    EXPECT_EQ(Validity(*good), BLOCK_VALID_TRANSACTIONS);
    // Its checks passed: a reconsideration that lifts the mark finds it ready to connect, but until
    // then it is no tip to move to.
    EXPECT_EQ(Validity(*failed), BLOCK_VALID_TRANSACTIONS);
    EXPECT_FALSE(chain.chainstate().setBlockIndexCandidates.contains(failed));
}

TEST_F(WitnessBitTest, SetFromTheSegwitHeight)
{
    const std::vector<CBlock> blocks{chain.Extend(chain.Genesis(), 2)};
    const Accepted before{Accept(blocks[0])};
    const Accepted from{Accept(blocks[1])};
    ASSERT_TRUE(before.ok && from.ok);
    EXPECT_EQ(before.entry->nStatus & BLOCK_OPT_WITNESS, 0u);
    EXPECT_EQ(from.entry->nStatus & BLOCK_OPT_WITNESS, static_cast<uint32_t>(BLOCK_OPT_WITNESS));
}

TEST_F(FirstWriteTest, LoadGenesisBlockWritesGenesisOnce)
{
    ASSERT_EQ(chain.Genesis(), nullptr);
    ASSERT_TRUE(chain.chainstate().LoadGenesisBlock());
    const CBlockIndex* genesis{chain.Genesis()};
    ASSERT_NE(genesis, nullptr);
    EXPECT_TRUE(HasData(*genesis));
    EXPECT_EQ(genesis->m_chain_tx_count, 1u);
    EXPECT_EQ(chainman().m_best_header, genesis);
    CBlock read;
    EXPECT_TRUE(chainman().m_blockman.ReadBlock(read, *genesis));
    EXPECT_EQ(read.GetHash(), chain.params().genesis.GetHash());

    const node::CBlockFileInfo stored{FirstBlockFile()};
    EXPECT_TRUE(chain.chainstate().LoadGenesisBlock());
    EXPECT_EQ(FirstBlockFile().blocks, stored.blocks);
    EXPECT_EQ(FirstBlockFile().size, stored.size);
    EXPECT_EQ(chain.Genesis(), genesis);
}

TEST_F(FirstWriteTest, LoadGenesisBlockFailedWriteReturnsFalse)
{
    struct Case {
        Disk disk;
        const char* logged;
    };
    for (const Case& c : {Case{Disk::FULL, "LoadGenesisBlock: writing genesis block to disk failed"},
                          Case{Disk::THROWS, "LoadGenesisBlock: failed to write genesis block: device unplugged"}}) {
        disk = c.disk;
        LogCapture log;
        EXPECT_FALSE(chain.chainstate().LoadGenesisBlock());
        EXPECT_EQ(log.Count(c.logged), 1u);
        EXPECT_EQ(chain.Genesis(), nullptr);
    }
}

TEST_F(BlockAcceptTest, TestBlockValidityOfATemplateOnAnOlderTipIsInconclusive)
{
    chain.PrepareActivation();
    const CBlock stale{chain.MakeBlock(Tip())};
    ASSERT_TRUE(Process(chain.MakeBlock(Tip())));
    std::lock_guard lock{cs_main};
    const BlockValidationState state{TestBlockValidity(chain.chainstate(), stale, /*check_pow=*/true, /*check_merkle_root=*/true)};
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_UNSET);
    EXPECT_EQ(state.GetRejectReason(), "inconclusive-not-best-prevblk");
    EXPECT_EQ(state.GetDebugMessage(), "");
    EXPECT_FALSE(state.IsValid());
}

/** A template check on the registry chain: what it may touch, recorded before and compared after. */
struct StoresSnapshot {
    size_t index_entries;
    node::CBlockFileInfo block_file;
    uint256 coins_best_block;
    std::map<std::string, std::string> registry;

    bool operator==(const StoresSnapshot& other) const
    {
        return index_entries == other.index_entries && block_file.size == other.block_file.size && block_file.blocks == other.block_file.blocks &&
               coins_best_block == other.coins_best_block && registry == other.registry;
    }
};

/** Registry transactions are read with the process's chain parameters. */
class RegistryChainTest : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }
    void TearDown() override { SelectChainParams(ChainType::MAIN); }
};

TEST_F(RegistryChainTest, TestBlockValidityLeavesEveryStoreUntouchedAndAppliesTheActiveMinerRule)
{
    ReopenableRegistryStore registry;
    AuthorityChain authority{&registry};
    ConnectFixture& fixture{authority.fixture};
    TestChain& chain{fixture.chain};
    Chainstate& chainstate{chain.chainstate()};
    const auto snapshot{[&]() {
        // The fixture connects into its own view; the chain state's coins tip follows it here.
        fixture.view.FlushToBase();
        std::lock_guard lock{cs_main};
        return StoresSnapshot{chain.chainman().m_blockman.m_block_index.size(), chain.chainman().m_blockman.BlockFileInfoAt(0),
                              chainstate.CoinsTip().GetBestBlock(), registry.Raw()};
    }};
    const auto check{[&](const CBlock& block) {
        std::lock_guard lock{cs_main};
        return TestBlockValidity(chainstate, block, /*check_pow=*/true, /*check_merkle_root=*/true);
    }};
    const uint160 miner{FilledKeyHash(0x82)};
    const CScript pays_miner{GetScriptForDestination(WitnessV0KeyHash{miner})};
    const CMutableTransaction approval{authority.Send(BuildZLTMScript(ZLTM_APPROVE, CKeyID{miner}, 0))};

    // Below the registry height, a template that approves a miner.
    const StoresSnapshot before{snapshot()};
    const BlockValidationState approving{check(chain.MakeBlock(fixture.tip, {approval}))};
    EXPECT_TRUE(approving.IsValid()) << approving.ToString();
    EXPECT_TRUE(snapshot() == before);
    EXPECT_FALSE(registry.GetMiner(authority.WitnessAddress(miner)));

    ASSERT_TRUE(authority.Mine({approval}, TestChain::AnyoneCanSpendScript()).IsValid());
    ASSERT_EQ(fixture.tip->nHeight + 1, AuthorityChain::REGISTRY_HEIGHT);
    const StoresSnapshot approved{snapshot()};
    const BlockValidationState unknown{check(chain.MakeBlock(fixture.tip, {}, TestChain::AnyoneCanSpendScript()))};
    EXPECT_EQ(unknown.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(unknown.GetRejectReason(), "miner-not-permitted");
    const BlockValidationState permitted{check(chain.MakeBlock(fixture.tip, {}, pays_miner))};
    EXPECT_TRUE(permitted.IsValid()) << permitted.ToString();
    EXPECT_TRUE(snapshot() == approved);
}
