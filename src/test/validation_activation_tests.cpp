// Moving a chain state's tip to the most-work candidate: events and notifications, reorganisations,
// invalid blocks, the candidate set, back-pressure and stops, warnings and the pool after a reorg.
// gmock first: it declares a function named like the project's Assert macro.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <consensus/tx_verify.h>
#include <kernel/disconnected_transactions.h>
#include <scheduler.h>
#include <test/util/activation_fixture.h>
#include <test/util/connect_fixture.h>
#include <test/util/log_capture.h>
#include <test/util/mempool_accept.h>
#include <test/util/test_chain.h>
#include <test/util/txmempool.h>
#include <test/util/text_pattern.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>
#include <validation_mempool_accept.h>
#include <validationinterface.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The first two calls bring the chain state to rest on a block of its own: one with nothing to do,
// one connecting a single block. The third call is the one under test, and its results are
// compared with a baseline taken just before it.
TEST_F(ActivationTest, AtTheBestTipDoesNothing)
{
    Activate();
    Branch(Tip(), 1);
    Activate();
    DeliverEvents();
    // Cleared only after the queue is delivered. Otherwise the events of the second activation
    // would arrive during the last one and be counted against it.
    events.events.clear();
    const auto tips_before{chain.notifications().BlockTips().size()};
    const auto next_write{cs().m_next_write_time};

    Activate();
    DeliverEvents();
    EXPECT_THAT(events.events, ::testing::IsEmpty());
    EXPECT_EQ(chain.notifications().BlockTips().size(), tips_before);
    // The write deadline serves as a probe: had the idle call gone through the periodic write, the
    // deadline would have been moved.
    EXPECT_EQ(cs().m_next_write_time, next_write);
}

TEST_F(ActivationTest, OneBlockGivesEveryEventAndTheTipLine)
{
    LogCapture log;
    ASSERT_TRUE(log.started());
    const CBlock block{chain.MakeBlock(Tip())};
    chain.Receive(block);
    // An hour overdue, so that the periodic write falls within this one activation. The check of
    // the coins database's best block below depends on it.
    cs().m_next_write_time = NodeClock::now() - 1h;

    BlockValidationState state;
    ASSERT_TRUE(Activate(state, std::make_shared<const CBlock>(block)));
    // Immediate events came on this thread; the rest wait in the queue.
    EXPECT_THAT(events.events, ::testing::ElementsAre("checked valid", "active 1"));
    DeliverEvents();
    // Both numbers are heights: the new tip is block 1 and the fork from the previous chain is the
    // genesis block at 0.
    EXPECT_THAT(events.events, ::testing::ElementsAre("checked valid", "active 1", "connected 1 normal", "tip 1 fork 0"));
    ASSERT_EQ(chain.notifications().BlockTips().size(), 1u);
    const auto tip_note{chain.notifications().BlockTips()[0]};
    EXPECT_EQ(tip_note.height, 1);
    EXPECT_TRUE(tip_note.state == SynchronizationState::INITIAL_DOWNLOAD || tip_note.state == SynchronizationState::POST_INITIAL_DOWNLOAD);
    // The periodic write ran once it was due.
    EXPECT_EQ(cs().CoinsDB().GetBestBlock(), block.GetHash());

    // A pattern, not literal text, hence the escaped brackets around the coin count. tx=2 is the
    // running total of the chain: the genesis transaction and this block's coinbase. Work, time
    // and cache size vary between runs, so only their shape is matched.
    const std::string tip_line{"UpdateTip: new best=" + block.GetHash().ToString() +
                              " height=1 version=0x00000004 log2_work=[0-9.]+ tx=2 date='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z' "
                              "progress=[0-9.]+ cache=[0-9.]+MiB\\([0-9]+txo\\)"};
    // Exactly one matching line is wanted, so a tip line logged twice fails as well as a missing
    // one.
    EXPECT_EQ(std::count_if(log.lines().begin(), log.lines().end(), [&](const std::string& l) { return test::ContainsMatch(l, tip_line); }), 1)
        << ::testing::PrintToString(log.lines());
}

TEST_F(ActivationTest, ActivateBestChainsReportsTheFirstFailure)
{
    CBlockIndex* entry{chain.Receive(chain.MakeBlock(Tip()))};
    {
        // The index entry is changed under cs_main, and the scope gives the lock up again before
        // the activation starts.
        std::lock_guard lock{cs_main};
        // The block can no longer be read where the index says it is.
        entry->nDataPos += 1'000'000;
    }
    const std::string chainstate_text{[&] {
        std::lock_guard lock{cs_main};
        return cs().ToString();
    }()};
    const util::Result<void> result{chain.chainman().ActivateBestChains()};
    ASSERT_FALSE(result);
    // The message has three parts: the chain state's own text, the fixed phrase, and the reason
    // from the validation state in brackets. The first part was taken before the call so that it
    // can be compared here.
    EXPECT_EQ(util::ErrorString(result).original, chainstate_text + " Failed to connect best block (Failed to read block.)");
    // The read failure is also raised as a fatal error, once and with the bare reason, without the
    // prefix that the returned error carries.
    EXPECT_THAT(chain.notifications().FatalErrors(), ::testing::ElementsAre("Failed to read block."));
    EXPECT_EQ(TipHeight(), 0);
}

TEST_F(ActivationTest, ReorganisationOfThreeBlocksToFourHoldsTheLockThroughout)
{
    const std::vector<CBlockIndex*> old_branch{Branch(Tip(), 3)};
    Activate();
    DeliverEvents();
    ASSERT_EQ(TipHeight(), 3);
    {
        std::lock_guard lock{cs_main};
        // The lock starts at 10, above both branches, so that each disconnected block has to pull
        // it down. Undoing block 3 moves it to 2, block 2 to 1 and block 1 to 0.
        chain.chainman().m_blockman.m_prune_lock_map["test"].first_kept_height = 10;
    }
    const std::vector<CBlockIndex*> new_branch{Branch(chain.Genesis(), 4)};
    // Receiving the new blocks comes before this clearing, so the counts below cover the switch of
    // branches alone.
    events.events.clear();
    events.checked_context.clear();
    LogCapture log;
    // The prune lock lines counted below are logged under this category, so it has to be on before
    // the activation.
    LogCategoryOn prune{KXLog::PRUNE};

    Activate();
    DeliverEvents();
    EXPECT_EQ(Tip(), new_branch.back());
    // Every new block was checked with cs_main held, the first one with the old branch already gone.
    ASSERT_EQ(events.checked_context.size(), 4u);
    EXPECT_EQ(events.checked_context[0].second, 0);
    for (const auto& [held, height] : events.checked_context) EXPECT_TRUE(held) << height;
    EXPECT_EQ(events.Count("disconnected"), 3u);
    EXPECT_EQ(events.Count("connected"), 4u);
    EXPECT_THAT(events.events, ::testing::Contains("tip 4 fork 0"));
    // Seven block changes, three down and four up, still give a single tip event. Listeners are
    // not told of the shorter chains passed through on the way.
    EXPECT_EQ(events.Count("tip"), 1u);
    EXPECT_EQ(events.Count("active"), 1u);
    EXPECT_EQ(chain.notifications().BlockTips().back().height, 4);
    for (int height : {2, 1, 0}) EXPECT_EQ(log.Count("test prune lock moved back to " + std::to_string(height)), 1u) << height;
    std::lock_guard lock{cs_main};
    EXPECT_EQ(chain.chainman().m_blockman.m_prune_lock_map["test"].first_kept_height, 0);
}

class RegistryActivationTest : public ActivationTest
{
protected:
    RegistryActivationTest() : ActivationTest(CChainParams::RegTest({}), {}, /*with_registry=*/true) {}
};

// The expected registry is built independently: a second chain that has only ever seen the new
// branch connects the same four blocks, and both registries must then be equal.
TEST_F(RegistryActivationTest, ReorganisationLeavesTheRegistryAsASyncOfTheNewBranchOnly)
{
    Branch(Tip(), 3);
    Activate();
    const std::vector<CBlockIndex*> new_branch{Branch(chain.Genesis(), 4)};
    Activate();
    ASSERT_EQ(Tip(), new_branch.back());

    ConnectFixture fresh{TestChain::AdjustOptions{}, CChainParams::RegTestOptions{}, /*with_registry=*/true};
    // The branch is ordered from the lowest height up, so each block finds its parent already
    // connected in the fresh chain.
    for (const CBlockIndex* entry : new_branch) {
        CBlock block;
        {
            std::lock_guard lock{cs_main};
            ASSERT_TRUE(chain.chainman().m_blockman.ReadBlock(block, *entry));
        }
        ASSERT_TRUE(fresh.Connect(block).IsValid());
    }
    EXPECT_EQ(registry->GetBestBlock(), new_branch.back()->GetBlockHash());
    // Comparing the raw contents also catches records of the old branch that were left behind,
    // which looking up the new branch's records alone would not show.
    EXPECT_EQ(registry->Raw(), fresh.registry->Raw());
}

TEST_F(ActivationTest, UncleanDisconnectionIsFatal)
{
    const std::vector<CBlockIndex*> old_branch{Branch(Tip(), 1)};
    Activate();
    CBlock old_tip_block;
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(chain.chainman().m_blockman.ReadBlock(old_tip_block, *old_branch[0]));
        // A coin the tip block created is missing: undoing it would not be clean.
        ASSERT_TRUE(cs().CoinsTip().SpendOutput(COutPoint{old_tip_block.vtx[0]->GetHash(), 0}));
    }
    // Two blocks outweigh the single block of the tip, so the activation has to disconnect the tip
    // before it can connect anything.
    Branch(chain.Genesis(), 2);
    LogCapture log;

    BlockValidationState state;
    EXPECT_FALSE(Activate(state));
    // The outcome is an error and not an invalid block: the fault lies in the node's own coins, so
    // no block is to blame.
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "Failed to disconnect block.");
    EXPECT_THAT(chain.notifications().FatalErrors(), ::testing::ElementsAre("Failed to disconnect block."));
    EXPECT_EQ(log.Count("DisconnectTip(): DisconnectBlock " + old_tip_block.GetHash().ToString() + " failed"), 1u);
    // The failed disconnection leaves the tip where it was, although a branch with more work is
    // waiting.
    EXPECT_EQ(Tip(), old_branch[0]);
}

/** A block on `parent` whose coinbase claims one zlettin more than it may: invalid, not mutated. */
CBlock OverpayingBlock(TestChain& chain, const CBlockIndex* parent)
{
    CBlock block{chain.MakeBlock(parent)};
    // Transactions in a block are immutable, so the coinbase is copied, changed and put back as a
    // new one.
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vout[0].nValue += 1;
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    // Grinding has to come after the swap: the new coinbase has another hash, and the header must
    // match it for the block to fail on its amount and not as mutated.
    chain.Grind(block);
    return block;
}

TEST_F(ActivationTest, InvalidBlockInTheMiddleOfABatch)
{
    // The fifteen blocks connected here queue more callbacks than the ten an activation puts up
    // with. Without a running scheduler the activation would wait for the queue and not return.
    ServeQueue();
    // Main: 1..9 valid, 10 invalid, 11..40 on top of it; a side branch from 5 reaching height 11.
    std::vector<CBlockIndex*> main{Branch(Tip(), 9)};
    CBlockIndex* invalid{chain.Receive(OverpayingBlock(chain, main.back()))};
    const std::vector<CBlockIndex*> above{Branch(invalid, 30)};
    // main[4] is the block at height 5, so six more blocks reach 11: more work than the valid part
    // of the main branch, which ends at 9, but less than the 40 of the invalid one.
    const std::vector<CBlockIndex*> side{Branch(main[4], 6)};
    ASSERT_EQ(above.back()->nHeight, 40);
    ASSERT_EQ(side.back()->nHeight, 11);
    {
        std::lock_guard lock{cs_main};
        // The best header starts out on the branch that is about to fail, so the check after the
        // activation shows that it really moved.
        ASSERT_EQ(chain.chainman().m_best_header, above.back());
    }
    LogCapture log;

    BlockValidationState state;
    // Meeting an invalid block is no failure of the activation itself. It drops that branch,
    // carries on with the next candidate and returns success with a valid state.
    ASSERT_TRUE(Activate(state));
    EXPECT_TRUE(state.IsValid()) << state.ToString();
    // The next candidate, the side branch, became the tip.
    EXPECT_EQ(Tip(), side.back());
    std::lock_guard lock{cs_main};
    EXPECT_NE(invalid->nStatus & BLOCK_FAILED_VALID, 0u);
    // The failure mark must outlive a restart, so the entry has to be among those waiting to be
    // written to the block index.
    EXPECT_TRUE(chain.chainman().m_blockman.m_dirty_block_entries.contains(invalid));
    EXPECT_FALSE(cs().setBlockIndexCandidates.contains(invalid));
    for (const CBlockIndex* entry : above) {
        // The failure spreads to all thirty descendants. If one stayed a candidate, its greater
        // work would get it chosen again.
        EXPECT_NE(entry->nStatus & BLOCK_FAILED_VALID, 0u) << entry->nHeight;
        EXPECT_FALSE(cs().setBlockIndexCandidates.contains(const_cast<CBlockIndex*>(entry))) << entry->nHeight;
    }
    // Blocks 6 to 9 left the active chain in favour of the side branch, but they are still valid
    // and must not carry the mark.
    for (const CBlockIndex* entry : main) EXPECT_EQ(entry->nStatus & BLOCK_FAILED_VALID, 0u) << entry->nHeight;
    EXPECT_EQ(chain.chainman().m_best_header, side.back());
    // The best invalid block is the one with the most work on the failed branch, at height 40, not
    // the block at height 10 that broke the rule.
    EXPECT_EQ(chain.chainman().m_best_invalid_block, above.back());
    // The earlier blocks of the batch were connected before the failure: the invalid block was tried on top of 9.
    EXPECT_EQ(events.Count("checked valid"), 9u + 6u);
    // One failed check stands for 31 rejected blocks: those above the invalid block are marked
    // without being connected or checked themselves.
    EXPECT_EQ(events.Count("checked invalid"), 1u);
    // The batch from 10 reached 40 (at most 32 entries); its highest entry is named.
    EXPECT_EQ(log.Count("InvalidChainFound: invalid block=" + above.back()->GetBlockHash().ToString() + " height=40 log2_work="), 1u);
    // This line names the block that really failed, at height 10, unlike the chain line above,
    // which names the top of the batch.
    EXPECT_EQ(log.Count("ConnectTip: ConnectBlock " + invalid->GetBlockHash().ToString() + " failed, bad-cb-amount"), 1u);
}

TEST_F(ActivationTest, MutatedBlockMarksNothing)
{
    CBlock block{chain.MakeBlock(Tip())};
    CBlockIndex* entry{chain.IndexHeader(block)};
    // The stored transactions no longer match the header's merkle root.
    CMutableTransaction coinbase{*block.vtx[0]};
    // One less, not one more: a coinbase may claim less than it is due, so the amount gives no
    // reason to reject the block and only the merkle root is wrong.
    coinbase.vout[0].nValue -= 1;
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    // The altered transactions are stored under the header that was indexed before the change,
    // which imitates data that went bad on disk.
    chain.StoreBlock(block, *entry);
    std::lock_guard lock{cs_main};
    chain.MarkReceived(*entry, 1);

    LogCapture log;
    // Found while connecting, the data went bad after acceptance: a system error, not an invalid block.
    BlockValidationState state;
    bool invalid_found{false};
    std::vector<Chainstate::ConnectedBlock> connected;
    // The step is called directly, with no block handed over, so it has to read the altered one
    // from storage.
    EXPECT_FALSE(cs().ActivateBestChainStep(state, entry, nullptr, invalid_found, connected));
    EXPECT_FALSE(invalid_found);
    EXPECT_TRUE(state.IsError());
    EXPECT_TRUE(connected.empty());
    EXPECT_EQ(cs().m_chain.Tip(), chain.Genesis());

    // Reported as invalid, a mutated block still marks nothing; any other result marks it.
    for (const auto result : {BlockValidationResult::BLOCK_MUTATED, BlockValidationResult::BLOCK_CONSENSUS}) {
        // The mutated result must come first. It has to leave the entry unmarked, a candidate, and
        // the best invalid block null, which could no longer be checked once the second result had
        // marked the entry.
        const bool mutated{result == BlockValidationResult::BLOCK_MUTATED};
        BlockValidationState invalid;
        // The reason text is the same in both rounds, so only the result code can decide whether
        // the block is marked.
        invalid.Invalid(result, "bad-txnmrklroot");
        cs().InvalidBlockFound(entry, invalid);
        EXPECT_EQ((entry->nStatus & BLOCK_FAILED_VALID) != 0, !mutated);
        EXPECT_EQ(cs().setBlockIndexCandidates.contains(entry), mutated);
        EXPECT_EQ(chain.chainman().m_best_invalid_block, mutated ? nullptr : entry);
        // The log capture spans both rounds, so the count is cumulative: 0 after the first and 1
        // after the second.
        EXPECT_EQ(log.Count("InvalidChainFound: invalid block="), mutated ? 0u : 1u);
    }
}

TEST_F(ActivationTest, CandidateAboveMissingDataIsDroppedAndRecordedUnlinked)
{
    const std::vector<CBlockIndex*> branch{Branch(Tip(), 3)};
    std::lock_guard lock{cs_main};
    // Its data went away after it was received (as pruning does).
    branch[0]->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA);

    // Every branch tip leads down through the block at height 1, whose data is gone, so the search
    // falls back to the genesis block.
    EXPECT_EQ(cs().FindMostWorkChain(), chain.Genesis());
    for (CBlockIndex* entry : branch) EXPECT_FALSE(cs().setBlockIndexCandidates.contains(entry)) << entry->nHeight;
    const auto& unlinked{chain.chainman().m_blockman.m_unlinked_blocks};
    // Two entries for three blocks: those at heights 2 and 3 have data but cannot be connected
    // yet, while the block at height 1 has no data to link.
    EXPECT_EQ(unlinked.size(), 2u);
    for (int i : {1, 2}) {
        // The map is keyed by the parent, so block 2 is found under block 1 and block 3 under
        // block 2.
        const auto range{unlinked.equal_range(branch[i - 1])};
        ASSERT_NE(range.first, range.second) << i;
        EXPECT_EQ(range.first->second, branch[i]);
    }
    // Missing data says nothing about validity, so no block of the branch may be reported as
    // invalid.
    EXPECT_EQ(chain.chainman().m_best_invalid_block, nullptr);
}

TEST_F(ActivationTest, CandidateAboveFailedAncestorBecomesTheBestInvalidBlock)
{
    const std::vector<CBlockIndex*> branch{Branch(Tip(), 3)};
    std::lock_guard lock{cs_main};
    branch[1]->nStatus |= BLOCK_FAILED_VALID;
    // Set by hand to the failed block itself, at height 2, so that the search has something to
    // replace with the block at height 3.
    chain.chainman().m_best_invalid_block = branch[1];

    // Only the part from the failed block upwards is lost. The block at height 1 below it is still
    // a usable candidate.
    EXPECT_EQ(cs().FindMostWorkChain(), branch[0]);
    EXPECT_EQ(chain.chainman().m_best_invalid_block, branch[2]);
    for (int i : {1, 2}) EXPECT_FALSE(cs().setBlockIndexCandidates.contains(branch[i])) << i;
    // A failed ancestor and missing data are handled apart: these blocks are dropped for good and
    // not kept for a later connection.
    EXPECT_TRUE(chain.chainman().m_blockman.m_unlinked_blocks.empty());
    // One with less work does not replace it.
    branch[2]->nStatus |= BLOCK_FAILED_VALID;
    // The first search removed this block from the set. It is put back so that the second search
    // meets a failed candidate with less work than the recorded one.
    cs().setBlockIndexCandidates.insert(branch[1]);
    cs().FindMostWorkChain();
    EXPECT_EQ(chain.chainman().m_best_invalid_block, branch[2]);
}

TEST_F(ActivationTest, PruningTheCandidatesKeepsTheTip)
{
    const std::vector<CBlockIndex*> branch{Branch(Tip(), 2)};
    const std::vector<CBlockIndex*> side{Branch(chain.Genesis(), 1)};
    std::lock_guard lock{cs_main};
    // The tip is set without connecting anything, since the pruning compares candidates with the
    // tip alone. The side block at height 1 and the genesis block both have less work than this
    // tip at height 2.
    cs().m_chain.SetTipIndex(branch.back());
    cs().setBlockIndexCandidates.insert(chain.Genesis());
    cs().PruneBlockIndexCandidates();
    EXPECT_THAT(cs().setBlockIndexCandidates, ::testing::ElementsAre(branch.back()));
}

TEST_F(ActivationTest, TryAddTakesOnlyWhatCanBecomeTheTip)
{
    const std::vector<CBlockIndex*> a{Branch(Tip(), 3)};
    const std::vector<CBlockIndex*> b{Branch(chain.Genesis(), 3)};
    Activate();
    CBlockIndex* const tip{Tip()};
    // Both branches have three blocks and equal work. The test does not rely on which one wins,
    // but takes the loser as the other branch.
    const std::vector<CBlockIndex*>& other{tip == a.back() ? b : a};
    // Received but not activated, so these two blocks stay above the tip and can serve as
    // candidates and as the target.
    const std::vector<CBlockIndex*> above_tip{Branch(tip, 2)};
    const std::vector<CBlockIndex*> above_other{Branch(other.back(), 1)};
    // With a target the chain state is no longer the active one: keep hold of it.
    Chainstate& c{cs()};
    std::lock_guard lock{cs_main};
    struct Case {
        const char* name;
        CBlockIndex* entry;
        CBlockIndex* target;
        bool expected;
    };
    // With a target set, work is not enough: the last entry is at height 4, above the tip at 3,
    // yet it is refused because it is not on the path to the target.
    const Case cases[]{
        {"sorts before the tip", other[1], nullptr, false},
        {"the tip", tip, nullptr, true},
        {"above the tip", above_tip[0], nullptr, true},
        {"an ancestor of the target", above_tip[0], above_tip[1], true},
        {"off the target's path", above_other[0], above_tip[1], false},
    };
    for (const Case& test : cases) {
        // Emptied for each case, as the blocks received above may already be in the set and would
        // make the check pass without the call.
        c.setBlockIndexCandidates.clear();
        c.SetTargetBlock(test.target);
        c.TryAddBlockIndexCandidate(test.entry);
        EXPECT_EQ(c.setBlockIndexCandidates.contains(test.entry), test.expected) << test.name;
    }
    c.SetTargetBlock(nullptr);
    c.setBlockIndexCandidates.clear();
    c.m_assumeutxo = Assumeutxo::INVALID;
    // The same tip was accepted in the second case, so the refusal here comes from the invalid
    // state alone.
    c.TryAddBlockIndexCandidate(tip);
    EXPECT_TRUE(c.setBlockIndexCandidates.empty());
    c.m_assumeutxo = Assumeutxo::VALIDATED;
    // The chain state is left validated, with its tip among the candidates again.
    c.setBlockIndexCandidates.insert(tip);
}

TEST_F(ActivationTest, WaitsWithoutTheLockOnlyWithMoreThanTenPendingCallbacks)
{
    // The two sizes lie on either side of the limit: ten pending callbacks are still accepted,
    // eleven make the activation wait.
    for (const size_t pending : {size_t{10}, size_t{11}}) {
        Branch(Tip(), 1);
        // Receiving the block may queue events of its own, and the first round leaves some behind.
        // Draining them lets the count start from zero, so that it equals the callbacks added
        // next.
        DeliverEvents();
        for (size_t i = 0; i < pending; ++i) signals.CallFunctionInValidationInterfaceQueue([] {});
        ASSERT_EQ(signals.PendingCallbackCount(), pending);
        const int height_before{TipHeight()};
        // Run on another thread, because with eleven callbacks the call blocks until this thread
        // starts to serve the queue.
        auto done{std::async(std::launch::async, [&] {
            BlockValidationState state;
            return cs().ActivateBestChain(state);
        })};
        if (pending == 10) {
            ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
            EXPECT_TRUE(done.get());
            EXPECT_EQ(TipHeight(), height_before + 1);
            continue;
        }
        // Still running after 300 ms with the height unchanged: the wait comes before the first
        // block is connected.
        EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
        EXPECT_EQ(TipHeight(), height_before);
        // While it waits, the activation must leave cs_main free, or callbacks that need the lock
        // could not run and the queue would not shrink.
        EXPECT_FALSE(CsMainHeldElsewhere());
        ServeQueue();
        ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(done.get());
        EXPECT_EQ(TipHeight(), height_before + 1);
        // The queue is emptied before the scheduler is stopped, so that no callback of this round
        // is left unserved.
        signals.SyncWithValidationInterfaceQueue();
        scheduler.stopAndJoin();
    }
}

TEST_F(ActivationTest, InterruptStopsAfterTheCurrentRound)
{
    Branch(Tip(), 3);
    // Triggered before the activation starts, and one block is connected all the same: the
    // interrupt is looked at after a round, not before it.
    chain.interrupt().Trigger();
    Activate();
    // Extending the chain: one block per round.
    EXPECT_EQ(TipHeight(), 1);
}

TEST_F(ActivationTest, InterruptedTipNotificationSkipsTheTipChangeAndTheFlush)
{
    Branch(Tip(), 2);
    chain.notifications().m_block_tip_answer = kernel::InterruptResult::INTERRUPTED;
    // A periodic write would be due.
    const auto overdue{NodeClock::now() - 1h};
    cs().m_next_write_time = overdue;
    Activate();
    DeliverEvents();
    EXPECT_EQ(TipHeight(), 1);
    EXPECT_EQ(events.Count("active"), 0u);
    // The queued tip event is still delivered. The interrupted answer holds back only the
    // immediate change of the active tip and the write.
    EXPECT_EQ(events.Count("tip 1"), 1u);
    EXPECT_EQ(cs().m_next_write_time, overdue);
    // The coins database still has no best block, so nothing was written although the deadline had
    // passed.
    EXPECT_EQ(cs().CoinsDB().GetBestBlock(), uint256{});
}

TEST_F(ActivationTest, HistoricalChainstateLogsItsTipEvery2000Blocks)
{
    std::lock_guard lock{cs_main};
    ChainstateManager& chainman{chain.chainman()};
    CBlockIndex* genesis{chain.Genesis()};
    // The chain state now validates towards the genesis block behind a snapshot chain state.
    cs().SetTargetBlock(genesis);
    // The reference is to the chain state itself and not to the vector's pointer, so it stays good
    // when the push below makes the vector reallocate.
    Chainstate& historical{*chainman.m_chainstates[0]};
    chainman.m_chainstates.push_back(std::make_unique<Chainstate>(nullptr, chainman.m_blockman, chainman, genesis->GetBlockHash()));
    ASSERT_EQ(&chainman.CurrentChainstate(), chainman.m_chainstates[1].get());
    ASSERT_EQ(chainman.HistoricalChainstate(), &historical);

    LogCapture log;
    const uint256 hash{TaggedHash(7)};
    // 1999 and 2001 lie right beside a multiple of 2000 and must log nothing. 2000 and 4000 give
    // the two lines expected below.
    for (const int height : {1999, 2000, 2001, 4000}) {
        CBlockIndex entry;
        entry.phashBlock = &hash;
        entry.nHeight = height;
        historical.UpdateTip(&entry);
    }
    EXPECT_EQ(log.Count("UpdateTip: new best="), 2u);
    EXPECT_EQ(log.Count("[background validation] UpdateTip: new best=" + hash.ToString() + " height=2000 "), 1u);
    EXPECT_EQ(log.Count("[background validation] UpdateTip: new best=" + hash.ToString() + " height=4000 "), 1u);
}

/** Regtest with ten-block signalling periods, so an unknown bit locks in at 19 and is active from 29. */
std::unique_ptr<const CChainParams> ShortPeriods()
{
    // The signalling period is the timespan divided by the block spacing, so ten spacings make a
    // period of ten blocks.
    return ChangedRegTest([](CChainParams& params) { params.consensus.powTargetTimespan = 10 * params.consensus.powTargetSpacing; });
}

class UnknownRulesTest : public ActivationTest, public ::testing::WithParamInterface<bool>
{
protected:
    // GetParam is a static member of its class, so the lambda may call it while the ActivationTest
    // base is still being built, before the parameter base is.
    UnknownRulesTest()
        : ActivationTest(ShortPeriods(), [](ChainstateManager::Options& options) {
              // A minimum out of reach keeps the node in initial download.
              if (GetParam()) options.minimum_chain_work = arith_uint256{1} << 200;
          })
    {
    }
    bool InInitialDownload() const { return GetParam(); }
};

TEST_P(UnknownRulesTest, WarnOnceLockedInOrActiveAfterInitialDownload)
{
    constexpr int unknown_bit{20};
    // Thirty activations in a row queue far more than ten callbacks, so they need a scheduler to
    // drain them.
    ServeQueue();
    LogCapture log;
    const CBlockIndex* parent{Tip()};
    for (int i = 0; i < 30; ++i) {
        CBlock block{chain.MakeBlock(parent)};
        block.nVersion = VERSIONBITS_TOP_BITS | (1 << unknown_bit);
        // The version is part of the hashed header, so changing it calls for new proof of work.
        chain.Grind(block);
        parent = chain.Receive(block);
        // Activated block by block, so that every height from 1 to 30 is the tip once and gets its
        // own tip line.
        Activate();
    }
    const std::string text{"Unknown new rules activated (versionbit 20)"};
    size_t set{0};
    for (const auto& warning : chain.notifications().Warnings()) {
        if (warning.id == kernel::WarningCode::NEW_RULES_ACTIVE && warning.set && warning.message == text) ++set;
    }
    const size_t locked_in_lines{log.Count(" warning='" + text + "'")};
    // The same thirty blocks signal in both runs. Only the required chain work differs, and that
    // alone must silence both the log text and the warning.
    if (InInitialDownload()) {
        EXPECT_EQ(set, 0u);
        EXPECT_EQ(locked_in_lines, 0u);
    } else {
        // Locked in for the tips 19 to 28, active from 29.
        EXPECT_EQ(locked_in_lines, 10u);
        // The warning is set once for each tip with the rules active, and of the thirty blocks
        // those are the tips 29 and 30.
        EXPECT_EQ(set, 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(InitialDownload, UnknownRulesTest, ::testing::Bool());

TEST_F(ActivationTest, InvalidChainWarningAboveSixBlocksOfWork)
{
    const std::vector<CBlockIndex*> headers{[&] {
        std::vector<CBlockIndex*> entries;
        const CBlockIndex* parent{chain.Genesis()};
        for (const CBlock& block : chain.Extend(parent, 8)) entries.push_back(chain.Lookup(block.GetHash()));
        return entries;
    }()};
    Branch(Tip(), 1);
    Activate();
    // The limits below are counted from this height. The entry at index 6 is at height 7, six
    // blocks ahead, and the one at index 7 is at height 8, seven ahead.
    ASSERT_EQ(TipHeight(), 1);
    LogCapture log;
    const auto last_warning = [&] { return chain.notifications().Warnings().back(); };
    {
        std::lock_guard lock{cs_main};
        // Exactly six blocks' work above the tip: no warning.
        cs().InvalidChainFound(headers[6]);
        EXPECT_FALSE(last_warning().set);
        EXPECT_EQ(last_warning().id, kernel::WarningCode::INVALID_CHAIN_AHEAD);
        cs().InvalidChainFound(headers[7]);
        EXPECT_TRUE(last_warning().set);
        EXPECT_EQ(last_warning().id, kernel::WarningCode::INVALID_CHAIN_AHEAD);
        EXPECT_EQ(last_warning().message, "Warning: Found invalid chain more than 6 blocks longer than our best chain. This could be due to database "
                                          "corruption or consensus incompatibility with peers.");
    }
    EXPECT_EQ(log.Count("Found invalid chain more than 6 blocks longer than our best chain. This could be due to database corruption or "
                        "consensus incompatibility with peers."),
              1u);
    Branch(Tip(), 1);
    Activate();
    // The invalid chain still ends at height 8, but the tip is now at 2. The lead is down to six
    // blocks, no longer more than six, so the warning is withdrawn.
    EXPECT_FALSE(last_warning().set);
    EXPECT_EQ(last_warning().id, kernel::WarningCode::INVALID_CHAIN_AHEAD);
}

TEST_F(ActivationTest, ReorgUpdateOfThePool)
{
    Branch(Tip(), 2);
    Activate();
    CBlock block_one;
    CBlock block_two;
    // cs_main is taken before the pool's mutex, the same order as in the other tests that hold
    // both.
    std::lock_guard lock{cs_main};
    CBlockIndex* tip{cs().m_chain.Tip()};
    ASSERT_TRUE(chain.chainman().m_blockman.ReadBlock(block_one, *tip->pprev));
    ASSERT_TRUE(chain.chainman().m_blockman.ReadBlock(block_two, *tip));
    std::lock_guard pool_lock{pool->m_pool_mutex};
    mempool_test::TxMaker maker;
    // A transaction of a disconnected block, and a pool entry spending it.
    const CTransactionRef disconnected_tx{maker.Root()};
    const CTransactionRef child{maker.Spend({COutPoint{disconnected_tx->GetHash(), 0}})};
    // Only the child enters the pool; the transaction it spends is known from the disconnected
    // block alone.
    mempool_test::Add(*pool, child);
    // Final only from far above the tip.
    CMutableTransaction late{*maker.Root()};
    late.nLockTime = 100;
    // A lock time is ignored when every input has the final sequence number, so the input is given
    // another one to make the lock time of 100 count.
    late.vin[0].nSequence = 0;
    const CTransactionRef non_final{MakeTransactionRef(late)};
    mempool_test::Add(*pool, non_final);
    // Sequence locks that hold only from height 10.
    const CTransactionRef locked{maker.Root()};
    // The next block would be at height 3, short of the 10 demanded. With no block named as their
    // base, the stored lock points are taken as they are.
    mempool_test::Add(*pool, locked, {.lock_points = LockPoints{.height = 10, .time = 0, .maxInputBlock = nullptr}});
    // Spends the coinbase of block 1: depth 2 of 100.
    const CTransactionRef immature{maker.Spend({COutPoint{block_one.vtx[0]->GetHash(), 0}})};
    {
        const auto changeset{pool->OpenChangeSet()};
        // Staged directly in order to set the flag for spending a coinbase, which marks the entry
        // for a new maturity check after a reorganisation.
        changeset->StageEntry(immature, 1000, 0, 1, pool->CurrentSequence(), /*spends_coinbase=*/true, 0, LockPoints{});
        changeset->Commit();
    }
    // Lock points resting on a block no longer on the chain: recomputed from its in-pool parent.
    CBlockIndex stale_block;
    const uint256 stale_hash{TaggedHash(9)};
    stale_block.phashBlock = &stale_hash;
    // Height 1 also exists on the active chain, but as another entry, so a comparison by height
    // alone would take this block for a current one.
    stale_block.nHeight = 1;
    const CTransactionRef parent{maker.Root()};
    const CTransactionRef stale{maker.Spend({COutPoint{parent->GetHash(), 0}})};
    // Entered now: the size limit applied at the end also expires old entries.
    const int64_t now{GetTimeSeconds()};
    mempool_test::Add(*pool, parent, {.time = now});
    mempool_test::Add(*pool, stale, {.time = now, .lock_points = LockPoints{.height = 0, .time = 0, .maxInputBlock = &stale_block}});

    DisconnectedBlockTransactions disconnected{20'000'000};
    disconnected.AddFromBlock({block_two.vtx[0], disconnected_tx});
    // Not offered back: every disconnected transaction leaves, with what spends it.
    cs().MaybeUpdateMempoolForReorg(disconnected, /*fAddToMempool=*/false);
    DeliverEvents();

    EXPECT_EQ(pool->AllEntries().size(), 2u);
    EXPECT_TRUE(pool->exists(parent->GetHash()));
    ASSERT_TRUE(pool->exists(stale->GetHash()));
    // The entry survives with new lock points. Its parent is in the pool and not in a block, so
    // they rest on the genesis block and no longer on the stale one.
    EXPECT_EQ(pool->GetEntry(stale->GetHash())->GetLockPoints().maxInputBlock, chain.Genesis());
    std::vector<std::pair<Txid, std::string>> removed;
    for (const auto& event : removals.removed) removed.emplace_back(event.txid, event.reason);
    // The disconnected transaction is not listed: it was not in the pool, so only its child can be
    // removed. The order of removal is left open here.
    EXPECT_THAT(removed, ::testing::UnorderedElementsAre(std::pair{child->GetHash(), std::string{"reorg"}},
                                                         std::pair{non_final->GetHash(), std::string{"reorg"}},
                                                         std::pair{locked->GetHash(), std::string{"reorg"}},
                                                         std::pair{immature->GetHash(), std::string{"reorg"}}));
}

/**
 * Two blocks replaced by three: their transactions go back into the pool with the limits bypassed and
 * under their pool descendants again; one the new branch spent leaves with what spends it; the size
 * limit comes last.
 */
TEST_F(ActivationTest, ReorganisationOffersTheDisconnectedTransactionsBack)
{
    // Needed for the 104 blocks connected in one go, which queue far more than ten callbacks.
    ServeQueue();
    // Coinbases deep enough to be spent from height 105 on.
    std::vector<COutPoint> coinbases;
    const CBlockIndex* parent{Tip()};
    for (int i = 0; i < 104; ++i) {
        const CBlock block{chain.MakeBlock(parent)};
        coinbases.emplace_back(block.vtx[0]->GetHash(), 0);
        parent = chain.Receive(block);
    }
    Activate();
    // Both branches start from this block at height 104. The first coinbase is from height 1, so a
    // spend at 105 finds it 104 blocks deep, past the 100 required.
    const CBlockIndex* const fork{Tip()};
    constexpr CAmount reward{50 * COIN};
    // Pays no fee at all.
    const CMutableTransaction free_tx{mempool_test::SpendAnyone({coinbases[0]}, {reward})};
    const CMutableTransaction free_child{mempool_test::SpendAnyone({COutPoint{free_tx.GetHash(), 0}}, {reward - 1000})};
    const CMutableTransaction outspent{mempool_test::SpendAnyone({coinbases[1]}, {reward - 1000})};
    // It spends the same coinbase as `outspent` but pays out 1000 less, which makes it a different
    // transaction and a double spend of the first.
    const CMutableTransaction rival{mempool_test::SpendAnyone({coinbases[1]}, {reward - 2000})};
    // Read from the inside out: the block at 105 holds the free transaction, and the one at 106 on
    // top of it holds its child and the transaction to be outspent.
    chain.Receive(chain.MakeBlock(chain.Receive(chain.MakeBlock(fork, {free_tx})), {free_child, outspent}));
    Activate();
    ASSERT_EQ(TipHeight(), 106);

    // Pool entries spending the old branch's outputs, and one older than the pool's expiry.
    const CTransactionRef grandchild{MakeTransactionRef(mempool_test::SpendAnyone({COutPoint{free_child.GetHash(), 0}}, {reward - 2000}))};
    const CTransactionRef orphaned{MakeTransactionRef(mempool_test::SpendAnyone({COutPoint{outspent.GetHash(), 0}}, {reward - 2000}))};
    const CTransactionRef old{MakeTransactionRef(mempool_test::SpendAnyone({coinbases[2]}, {reward - 1000}))};
    {
        std::lock_guard lock{cs_main};
        // Each of the two pays a fee of 1000, the difference between the outputs, so they enter
        // under the ordinary limits, with their parents still in blocks.
        for (const CTransactionRef& tx : {grandchild, orphaned}) {
            ASSERT_EQ(AcceptToMemoryPool(cs(), tx, GetTimeSeconds(), /*bypass_limits=*/false, /*test_accept=*/false).m_result_type,
                      MempoolAcceptResult::ResultType::ACCEPTED);
        }
        // Limits bypassed, so that it is not expired at once.
        ASSERT_EQ(AcceptToMemoryPool(cs(), old, GetTimeSeconds() - pool->m_opts.expiry - 1, /*bypass_limits=*/true, /*test_accept=*/false)
                      .m_result_type,
                  MempoolAcceptResult::ResultType::ACCEPTED);
    }
    DeliverEvents();
    // Emptied after the queue is delivered, so that the list checked at the end holds only what
    // the reorganisation removed.
    removals.removed.clear();

    // The new branch spends the coinbase `outspent` spent.
    Branch(chain.Receive(chain.MakeBlock(fork, {rival})), 2);
    Activate();
    DeliverEvents();
    // Three new blocks on 104 reach 107 and beat the old branch, which ended at 106.
    ASSERT_EQ(TipHeight(), 107);

    std::lock_guard lock{cs_main};
    std::lock_guard pool_lock{pool->m_pool_mutex};
    // Proves that the free transaction could not have passed the ordinary fee limit, so its return
    // to the pool shows that the limits were bypassed.
    ASSERT_GT(pool->m_opts.min_relay_feerate.GetFeePerK(), 0);
    const CTxMemPoolEntry* const free_entry{pool->GetEntry(free_tx.GetHash())};
    ASSERT_NE(free_entry, nullptr);
    EXPECT_EQ(free_entry->GetFee(), 0);
    EXPECT_TRUE(pool->exists(free_child.GetHash()));
    const CTxMemPoolEntry* const grandchild_entry{pool->GetEntry(grandchild->GetHash())};
    ASSERT_NE(grandchild_entry, nullptr);
    // The count includes the entry itself: the free transaction, its child and the grandchild. The
    // grandchild was in the pool before its parents came back, so they had to be linked to it
    // afterwards.
    EXPECT_EQ(pool->AncestorCount(*grandchild_entry), 3u);
    // They are gone for different reasons: one lost its input to the new branch, one spent that
    // loser, the rival is in a block, and the last one had expired.
    for (const Txid& gone : {outspent.GetHash(), orphaned->GetHash(), rival.GetHash(), old->GetHash()}) {
        EXPECT_FALSE(pool->exists(gone)) << gone.ToString();
    }
    std::vector<std::pair<Txid, std::string>> removed;
    for (const auto& event : removals.removed) removed.emplace_back(event.txid, event.reason);
    // The order matters here: expiry after the removal for the reorganisation shows that the size
    // limit is applied last. `outspent` is not listed because it did not get back into the pool
    // and so could not be removed from it.
    EXPECT_THAT(removed, ::testing::ElementsAre(std::pair{orphaned->GetHash(), std::string{"reorg"}},
                                                std::pair{old->GetHash(), std::string{"expiry"}}));
}

} // namespace
