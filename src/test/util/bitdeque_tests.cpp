#include <util/bitdeque.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>

namespace {

constexpr size_t BLOCK{BlockBitDeque::BLOCK_BITS};

/** A deque of `bits` bits whose front has advanced by `dropped`; bit i is (i % 3 == 0). */
BlockBitDeque Patterned(size_t bits, size_t dropped)
{
    BlockBitDeque deque;
    for (size_t i{0}; i < bits + dropped; ++i) deque.push_back((i - dropped) % 3 == 0);
    deque.DropFront(dropped);
    return deque;
}

TEST(BlockBitDeque, GrowBackFillsTheLastBlockBeforeAddingOne)
{
    struct Case {
        size_t prefill; // bits already held, from an empty deque
        size_t grow;
        size_t blocks;
        size_t back_gap;
    };
    for (const Case& c : {
             Case{0, 1, 1, BLOCK - 1},           // the first bit allocates a whole block
             Case{BLOCK, BLOCK, 2, 0},           // back gap 0: exactly one new block, full
             Case{BLOCK - 1, 1, 1, 0},           // the gap's last bit, no new block
             Case{1, BLOCK, 2, BLOCK - 1},       // spills one bit into a second block
             Case{0, 3 * BLOCK + 5, 4, BLOCK - 5},
         }) {
        BlockBitDeque deque;
        deque.GrowBack(c.prefill);
        deque.GrowBack(c.grow);
        EXPECT_EQ(deque.block_count(), c.blocks) << c.prefill << "+" << c.grow;
        EXPECT_EQ(deque.back_gap(), c.back_gap) << c.prefill << "+" << c.grow;
        EXPECT_EQ(deque.size(), c.prefill + c.grow);
    }
}

TEST(BlockBitDeque, DropFrontFreesWholeBlocksAndClearsWhatItSkips)
{
    BlockBitDeque deque;
    deque.GrowBack(3 * BLOCK);
    for (size_t i{0}; i < deque.size(); ++i) deque[i] = true;
    deque.DropFront(10);
    ASSERT_EQ(deque.front_gap(), 10U);

    // Exactly the rest of the first block: it goes, the next one starts at bit 0.
    deque.DropFront(BLOCK - deque.front_gap());
    EXPECT_EQ(deque.block_count(), 2U);
    EXPECT_EQ(deque.front_gap(), 0U);
    EXPECT_EQ(deque.size(), 2 * BLOCK);

    // One bit more than a block: the block goes and bit 0 of the next is cleared.
    deque.DropFront(BLOCK + 1);
    EXPECT_EQ(deque.block_count(), 1U);
    EXPECT_EQ(deque.front_gap(), 1U);
    EXPECT_EQ(deque.size(), BLOCK - 1);
    EXPECT_TRUE(deque[0]);

    // The spare bits are zero again, so growing into them after a full drain reads zeros.
    deque.DropFront(deque.size());
    EXPECT_TRUE(deque.empty());
    deque.GrowBack(BLOCK);
    for (size_t i{0}; i < deque.size(); ++i) ASSERT_FALSE(deque[i]) << i;
}

TEST(BlockBitDeque, KeepsBitOrderAcrossBlocksAsTheFrontAdvances)
{
    for (const size_t dropped : {size_t{0}, size_t{1}, BLOCK - 1, BLOCK, BLOCK + 7}) {
        const BlockBitDeque deque{Patterned(2 * BLOCK + 3, dropped)};
        ASSERT_EQ(deque.size(), 2 * BLOCK + 3);
        for (size_t i{0}; i < deque.size(); ++i) ASSERT_EQ(deque[i], i % 3 == 0) << "dropped " << dropped << " bit " << i;
    }
}

TEST(BlockBitDeque, ClearGivesTheBlocksBack)
{
    BlockBitDeque deque{Patterned(5 * BLOCK, 3)};
    deque.clear();
    EXPECT_EQ(deque.block_count(), 0U);
    EXPECT_EQ(deque.front_gap(), 0U);
    EXPECT_EQ(deque.back_gap(), 0U);
    EXPECT_TRUE(deque.empty());
}

TEST(BlockBitDequeDeathTest, DroppingMoreThanItHoldsStopsTheProgram)
{
    EXPECT_DEATH(
        {
            BlockBitDeque deque;
            deque.GrowBack(5);
            deque.DropFront(6);
        },
        "n <= size\\(\\)");
}

} // namespace
