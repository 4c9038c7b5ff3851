// The user's operations on blocks: invalidating (disconnection, failure marks, notifications, the
// best header, back-pressure, interrupts and the pool), reconsidering, and preferring a tip.
// gmock first: it declares a function named like the project's Assert macro.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <test/util/activation_fixture.h>
#include <test/util/mempool_accept.h>
#include <test/util/test_chain.h>
#include <txmempool.h>
#include <validation.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class InvalidateTest : public ActivationTest
{
protected:
    bool Invalidate(CBlockIndex* block)
    {
        BlockValidationState state;
        return cs().InvalidateBlock(state, block);
    }
    bool Precious(CBlockIndex* block)
    {
        BlockValidationState state;
        return cs().PreciousBlock(state, block);
    }
    static bool Failed(const CBlockIndex* entry)
    {
        std::lock_guard lock{cs_main};
        return (entry->nStatus & BLOCK_FAILED_VALID) != 0;
    }
    bool IsCandidate(CBlockIndex* entry)
    {
        std::lock_guard lock{cs_main};
        return cs().setBlockIndexCandidates.contains(entry);
    }
    /** Indexes the headers of `count` blocks on `parent` without their data; their entries. */
    std::vector<CBlockIndex*> Headers(const CBlockIndex* parent, int count)
    {
        std::vector<CBlockIndex*> entries;
        for (const CBlock& block : chain.Extend(parent, count)) entries.push_back(chain.Lookup(block.GetHash()));
        return entries;
    }
};

TEST_F(InvalidateTest, ThreeBlocksGoBackWithOneTipNotificationAndTheirSubtreesFail)
{
    ServeQueue();
    const std::vector<CBlockIndex*> main{Branch(chain.Genesis(), 5)};
    Activate();
    // Side branches off blocks that will be disconnected.
    CBlockIndex* const off_fourth{Branch(main[3], 1)[0]};
    CBlockIndex* const off_third{Branch(main[2], 1)[0]};
    DeliverEvents();
    events.events.clear();
    const auto tips_before{chain.notifications().BlockTips().size()};

    // The tip's parent's parent: blocks 5, 4 and 3 are disconnected.
    ASSERT_TRUE(Invalidate(main[2]));
    DeliverEvents();

    EXPECT_EQ(Tip(), main[1]);
    // The tip change is immediate, the disconnections are queued: their relative order is open.
    EXPECT_THAT(events.events, ::testing::UnorderedElementsAre("disconnected 5", "disconnected 4", "disconnected 3", "active 2"));
    const auto tips{chain.notifications().BlockTips()};
    ASSERT_EQ(tips.size(), tips_before + 1);
    EXPECT_EQ(tips.back().height, 2);
    EXPECT_EQ(tips.back().state, SynchronizationState::POST_INITIAL_DOWNLOAD);
    for (const CBlockIndex* entry : {main[2], main[3], main[4], off_fourth, off_third}) EXPECT_TRUE(Failed(entry)) << entry->nHeight;
    for (const CBlockIndex* entry : {main[0], main[1]}) EXPECT_FALSE(Failed(entry)) << entry->nHeight;
    std::lock_guard lock{cs_main};
    EXPECT_EQ(chain.chainman().m_best_invalid_block, main[2]);
    for (CBlockIndex* entry : {main[2], main[3], main[4], off_fourth, off_third}) {
        EXPECT_TRUE(chain.chainman().m_blockman.m_dirty_block_entries.contains(entry)) << entry->nHeight;
    }
}

/**
 * The best header sat above the invalidated tip: it moves to the most-work remaining header, here a
 * header-only entry of a side branch, while the side branch's stored part becomes a candidate.
 */
TEST_F(InvalidateTest, SideBranchAndBestHeaderMoveOffTheInvalidatedBranch)
{
    ServeQueue();
    const std::vector<CBlockIndex*> main{Branch(chain.Genesis(), 5)};
    Activate();
    const std::vector<CBlockIndex*> above_tip{Headers(main[4], 2)};
    const std::vector<CBlockIndex*> side{Branch(main[0], 2)};
    const std::vector<CBlockIndex*> side_headers{Headers(side[1], 3)};
    {
        std::lock_guard lock{cs_main};
        ASSERT_EQ(chain.chainman().m_best_header, above_tip[1]);
    }

    ASSERT_TRUE(Invalidate(main[2]));

    EXPECT_EQ(Tip(), main[1]);
    for (const CBlockIndex* entry : above_tip) EXPECT_TRUE(Failed(entry));
    // Work of height 3: more than the new tip's.
    EXPECT_TRUE(IsCandidate(side[1]));
    {
        std::lock_guard lock{cs_main};
        EXPECT_EQ(chain.chainman().m_best_header, side_headers[2]);
    }
    // The stored part of the side branch is what activation moves to.
    Activate();
    EXPECT_EQ(Tip(), side[1]);
}

/** Nothing is disconnected: genesis is refused, a block off the active chain is only marked. */
TEST_F(InvalidateTest, GenesisIsRefusedAndABlockOffTheChainIsOnlyMarked)
{
    ServeQueue();
    const std::vector<CBlockIndex*> main{Branch(chain.Genesis(), 3)};
    Activate();
    const std::vector<CBlockIndex*> side{Branch(main[0], 2)};
    DeliverEvents();
    events.events.clear();
    const auto tips_before{chain.notifications().BlockTips().size()};
    size_t dirty_before;
    {
        std::lock_guard lock{cs_main};
        dirty_before = chain.chainman().m_blockman.m_dirty_block_entries.size();
    }

    EXPECT_FALSE(Invalidate(chain.Genesis()));
    EXPECT_FALSE(Failed(chain.Genesis()));
    {
        std::lock_guard lock{cs_main};
        EXPECT_EQ(chain.chainman().m_blockman.m_dirty_block_entries.size(), dirty_before);
        EXPECT_EQ(chain.chainman().m_best_invalid_block, nullptr);
    }

    ASSERT_TRUE(Invalidate(side[0]));
    DeliverEvents();
    EXPECT_EQ(Tip(), main[2]);
    EXPECT_TRUE(Failed(side[0]));
    EXPECT_TRUE(Failed(side[1]));
    EXPECT_FALSE(IsCandidate(side[1]));
    EXPECT_THAT(events.events, ::testing::IsEmpty());
    EXPECT_EQ(chain.notifications().BlockTips().size(), tips_before);
    std::lock_guard lock{cs_main};
    EXPECT_EQ(chain.chainman().m_best_invalid_block, side[0]);
}

/**
 * More than ten pending callbacks make invalidation wait, without cs_main, before the next block; an
 * interrupt raised meanwhile ends the loop after that block and the call still succeeds.
 */
TEST_F(InvalidateTest, WaitsAboveTenPendingCallbacksAndStopsOnInterrupt)
{
    // Few enough blocks that activation never waits for the unserved queue.
    const std::vector<CBlockIndex*> main{Branch(chain.Genesis(), 4)};
    Activate();
    DeliverEvents();

    // Ten pending: the tip goes back while nobody serves the queue.
    for (int i = 0; i < 10; ++i) signals.CallFunctionInValidationInterfaceQueue([] {});
    auto done{std::async(std::launch::async, [&] { return Invalidate(main[3]); })};
    for (const auto until{std::chrono::steady_clock::now() + 60s}; Tip() != main[2] && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(Tip(), main[2]);
    // Its disconnection event makes eleven: the next round waits, so serve the queue from here.
    while (done.wait_for(10ms) != std::future_status::ready) signals.FlushQueuedCallbacks();
    EXPECT_TRUE(done.get());
    signals.FlushQueuedCallbacks();

    // Eleven pending, the first raising the interrupt once the queue is served.
    signals.CallFunctionInValidationInterfaceQueue([this] { chain.interrupt().Trigger(); });
    for (int i = 0; i < 10; ++i) signals.CallFunctionInValidationInterfaceQueue([] {});
    done = std::async(std::launch::async, [&] { return Invalidate(main[0]); });
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(Tip(), main[2]);
    EXPECT_FALSE(CsMainHeldElsewhere());
    ServeQueue();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    // One block went back before the interrupt was seen; the given block stays on the chain.
    EXPECT_EQ(Tip(), main[1]);
    EXPECT_TRUE(Failed(main[2]));
    EXPECT_FALSE(Failed(main[0]));
    EXPECT_EQ(chain.notifications().BlockTips().back().height, 2);
}

/**
 * Blocks arrive while invalidation waits between two disconnections: those on the invalidated branch
 * are failed with the disconnection that takes their ancestor off the chain (the index's consistency
 * check, on for these tests, runs before the call's end), and a header elsewhere with the most work
 * becomes the best header.
 */
TEST_F(InvalidateTest, BlocksArrivingBetweenDisconnectionsAreJudgedWithThem)
{
    const std::vector<CBlockIndex*> main{Branch(chain.Genesis(), 4)};
    Activate();
    DeliverEvents();

    // The first disconnection makes eleven pending callbacks: the next one waits for the queue.
    for (int i = 0; i < 10; ++i) signals.CallFunctionInValidationInterfaceQueue([] {});
    auto done{std::async(std::launch::async, [&] { return Invalidate(main[1]); })};
    for (const auto until{std::chrono::steady_clock::now() + 60s}; Tip() != main[2] && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(Tip(), main[2]);
    // On a block still to be disconnected, with more work than the tip it left, and above it headers only.
    const std::vector<CBlockIndex*> arrived{Branch(main[1], 2)};
    const std::vector<CBlockIndex*> above{Headers(arrived[1], 3)};
    // Off the invalidated branch, more work than anything left valid.
    const std::vector<CBlockIndex*> elsewhere{Headers(main[0], 4)};
    ASSERT_TRUE(IsCandidate(arrived[1]));

    while (done.wait_for(10ms) != std::future_status::ready) signals.FlushQueuedCallbacks();
    ASSERT_TRUE(done.get());
    signals.FlushQueuedCallbacks();

    EXPECT_EQ(Tip(), main[0]);
    for (CBlockIndex* entry : {arrived[0], arrived[1], above[0], above[2]}) {
        EXPECT_TRUE(Failed(entry)) << entry->nHeight;
        EXPECT_FALSE(IsCandidate(entry)) << entry->nHeight;
    }
    EXPECT_FALSE(Failed(elsewhere[3]));
    std::lock_guard lock{cs_main};
    EXPECT_EQ(chain.chainman().m_best_header, elsewhere[3]);
    for (CBlockIndex* entry : {arrived[0], arrived[1], above[2]}) {
        EXPECT_TRUE(chain.chainman().m_blockman.m_dirty_block_entries.contains(entry)) << entry->nHeight;
    }
}

/**
 * A reconsideration between two disconnections lifts the marks the first one set: the next one sets
 * them again, on the block and on the branch above it, which then are no candidates.
 */
TEST_F(InvalidateTest, MarksLiftedBetweenDisconnectionsAreSetAgain)
{
    const std::vector<CBlockIndex*> main{Branch(chain.Genesis(), 3)};
    const std::vector<CBlockIndex*> above{Branch(main[2], 1)};
    Activate();
    ASSERT_EQ(Tip(), above[0]);
    DeliverEvents();

    for (int i = 0; i < 10; ++i) signals.CallFunctionInValidationInterfaceQueue([] {});
    auto done{std::async(std::launch::async, [&] { return Invalidate(main[1]); })};
    for (const auto until{std::chrono::steady_clock::now() + 60s}; Tip() != main[2] && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(Tip(), main[2]);
    ASSERT_TRUE(Failed(above[0]));
    {
        std::lock_guard lock{cs_main};
        cs().ResetBlockFailureFlags(above[0]);
    }
    ASSERT_FALSE(Failed(above[0]));

    while (done.wait_for(10ms) != std::future_status::ready) signals.FlushQueuedCallbacks();
    ASSERT_TRUE(done.get());
    signals.FlushQueuedCallbacks();

    EXPECT_EQ(Tip(), main[0]);
    for (CBlockIndex* entry : {main[1], main[2], above[0]}) {
        EXPECT_TRUE(Failed(entry)) << entry->nHeight;
        EXPECT_FALSE(IsCandidate(entry)) << entry->nHeight;
    }
}

/** A sibling branch reconsidered between two disconnections is a candidate once the invalidation ends. */
TEST_F(InvalidateTest, ASiblingReconsideredMeanwhileTakesOverAfterwards)
{
    const std::vector<CBlockIndex*> main{Branch(chain.Genesis(), 4)};
    Activate();
    const std::vector<CBlockIndex*> side{Branch(main[0], 3)};
    DeliverEvents();
    ASSERT_TRUE(Invalidate(side[0]));
    ASSERT_EQ(Tip(), main[3]);
    DeliverEvents();

    for (int i = 0; i < 10; ++i) signals.CallFunctionInValidationInterfaceQueue([] {});
    auto done{std::async(std::launch::async, [&] { return Invalidate(main[1]); })};
    for (const auto until{std::chrono::steady_clock::now() + 60s}; Tip() == main[3] && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(Tip(), main[3]);
    {
        std::lock_guard lock{cs_main};
        cs().ResetBlockFailureFlags(side[0]);
    }
    while (done.wait_for(10ms) != std::future_status::ready) signals.FlushQueuedCallbacks();
    ASSERT_TRUE(done.get());
    signals.FlushQueuedCallbacks();

    for (CBlockIndex* entry : {main[1], main[2], main[3]}) EXPECT_TRUE(Failed(entry)) << entry->nHeight;
    for (CBlockIndex* entry : side) EXPECT_FALSE(Failed(entry)) << entry->nHeight;
    EXPECT_TRUE(IsCandidate(side[2]));
    Activate();
    EXPECT_EQ(Tip(), side[2]);
}

TEST_F(InvalidateTest, OnlyTheFirstTenDisconnectedBlocksOfferTheirTransactionsBack)
{
    ServeQueue();
    // Coinbases of heights 1 to 12, mature at every tip from 115 on.
    std::vector<COutPoint> coinbases;
    const CBlockIndex* parent{Tip()};
    for (int i = 0; i < 115; ++i) {
        const CBlock block{chain.MakeBlock(parent)};
        coinbases.emplace_back(block.vtx[0]->GetHash(), 0);
        parent = chain.Receive(block);
    }
    std::vector<CBlockIndex*> spending_blocks;
    std::vector<Txid> spends;
    for (int i = 0; i < 12; ++i) {
        const CMutableTransaction spend{mempool_test::SpendAnyone({coinbases[i]}, {50 * COIN - 1000})};
        spends.push_back(spend.GetHash());
        parent = spending_blocks.emplace_back(chain.Receive(chain.MakeBlock(parent, {spend})));
    }
    Activate();
    ASSERT_EQ(TipHeight(), 127);
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(pool->AllEntries().empty());
    }

    ASSERT_TRUE(Invalidate(spending_blocks[0]));
    DeliverEvents();

    EXPECT_EQ(TipHeight(), 115);
    std::lock_guard lock{cs_main};
    std::lock_guard pool_lock{pool->m_pool_mutex};
    // Disconnected from the tip down: the blocks of heights 127 to 118 are the first ten.
    for (size_t i = 0; i < spends.size(); ++i) EXPECT_EQ(pool->exists(spends[i]), i >= 2) << "block " << 116 + i;
}

/** Reconsidering a block clears its line (ancestors and descendants), not its siblings' subtrees. */
TEST_F(InvalidateTest, ResetClearsTheLineButNotSiblingSubtrees)
{
    ServeQueue();
    const std::vector<CBlockIndex*> main{Branch(chain.Genesis(), 4)};
    Activate();
    CBlockIndex* const header_only{Headers(main[3], 1)[0]};
    const std::vector<CBlockIndex*> sibling{Branch(main[1], 2)};
    // More work than the header above the tip, but under the sibling's failed subtree.
    const std::vector<CBlockIndex*> sibling_headers{Headers(sibling[1], 3)};
    ASSERT_TRUE(Invalidate(main[1]));
    ASSERT_EQ(Tip(), main[0]);
    {
        std::lock_guard lock{cs_main};
        ASSERT_EQ(chain.chainman().m_best_invalid_block, main[1]);
    }

    {
        std::lock_guard lock{cs_main};
        chain.chainman().m_blockman.m_dirty_block_entries.clear();
        cs().ResetBlockFailureFlags(main[2]);
        chain.chainman().RecalculateBestHeader();
        EXPECT_EQ(chain.chainman().m_best_invalid_block, nullptr);
        EXPECT_EQ(chain.chainman().m_best_header, header_only);
        for (CBlockIndex* entry : {main[1], main[2], main[3], header_only}) {
            EXPECT_TRUE(chain.chainman().m_blockman.m_dirty_block_entries.contains(entry)) << entry->nHeight;
        }
    }
    for (const CBlockIndex* entry : {main[1], main[2], main[3], header_only}) EXPECT_FALSE(Failed(entry)) << entry->nHeight;
    for (const CBlockIndex* entry : {sibling[0], sibling[1], sibling_headers[0], sibling_headers[2]}) EXPECT_TRUE(Failed(entry)) << entry->nHeight;
    for (CBlockIndex* entry : {main[1], main[2], main[3]}) EXPECT_TRUE(IsCandidate(entry)) << entry->nHeight;

    Activate();
    EXPECT_EQ(Tip(), main[3]);
}

TEST_F(InvalidateTest, PreciousBlockPrefersTheLatestCallAmongEqualWork)
{
    ServeQueue();
    const std::vector<CBlockIndex*> main{Branch(chain.Genesis(), 2)};
    Activate();
    CBlockIndex* const rival{Branch(main[0], 1)[0]};
    ASSERT_EQ(Tip(), main[1]);
    const auto counter = [&] {
        std::lock_guard lock{cs_main};
        return chain.chainman().m_next_precious_sequence_id;
    };
    ASSERT_EQ(counter(), -1);

    ASSERT_TRUE(Precious(rival));
    EXPECT_EQ(Tip(), rival);
    EXPECT_EQ(rival->nSequenceId, -1);
    ASSERT_TRUE(Precious(main[1]));
    EXPECT_EQ(Tip(), main[1]);
    EXPECT_EQ(main[1]->nSequenceId, -2);
    EXPECT_EQ(counter(), -3);

    // Less work than the tip: nothing changes.
    const int32_t first_id{main[0]->nSequenceId};
    ASSERT_TRUE(Precious(main[0]));
    EXPECT_EQ(Tip(), main[1]);
    EXPECT_EQ(main[0]->nSequenceId, first_id);
    EXPECT_EQ(counter(), -3);

    // The tip gained work since the last call: the ids start again.
    CBlockIndex* const third{Branch(main[1], 1)[0]};
    Activate();
    ASSERT_TRUE(Precious(third));
    EXPECT_EQ(third->nSequenceId, -1);
    EXPECT_EQ(counter(), -2);

    // The counter stops at the smallest id.
    constexpr int32_t smallest{std::numeric_limits<int32_t>::min()};
    {
        std::lock_guard lock{cs_main};
        chain.chainman().m_next_precious_sequence_id = smallest + 1;
    }
    for (const int32_t expected_id : {smallest + 1, smallest, smallest}) {
        ASSERT_TRUE(Precious(third));
        EXPECT_EQ(third->nSequenceId, expected_id);
        EXPECT_EQ(counter(), smallest);
    }
    EXPECT_EQ(Tip(), third);
}

} // namespace
