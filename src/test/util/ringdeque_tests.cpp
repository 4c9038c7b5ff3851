#include <util/ringdeque.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace {

struct Task {
    int32_t flags;
    int32_t pivot;
    uint8_t chunk;
};

TEST(RingDeque, GrowsToTwiceSizePlusTwo)
{
    RingDeque<uint8_t> queue;
    EXPECT_EQ(queue.Capacity(), 0U);
    std::vector<size_t> capacities;
    for (uint8_t i{0}; i < 15; ++i) {
        queue.PushBack(i);
        capacities.push_back(queue.Capacity());
    }
    EXPECT_EQ(capacities, (std::vector<size_t>{2, 2, 6, 6, 6, 6, 14, 14, 14, 14, 14, 14, 14, 14, 30}));
    for (uint8_t i{0}; i < 15; ++i) {
        EXPECT_EQ(queue.Front(), i);
        queue.PopFront();
    }
    EXPECT_TRUE(queue.Empty());
}

TEST(RingDeque, KeepsWrappedOrderThroughResize)
{
    RingDeque<Task> queue;
    for (int32_t i{0}; i < 6; ++i) queue.EmplaceBack(i, -i, static_cast<uint8_t>(i));
    for (int i{0}; i < 4; ++i) queue.PopFront();
    for (int32_t i{6}; i < 10; ++i) queue.EmplaceBack(i, -i, static_cast<uint8_t>(i));
    ASSERT_EQ(queue.Capacity(), 6U);
    ASSERT_EQ(queue.Offset(), 4U);
    ASSERT_EQ(queue.Size(), 6U);
    // Elements 0 and 1 sit at buffer positions 4 and 5, elements 2 to 5 wrapped to 0 to 3.
    EXPECT_EQ(queue.AtBufferIndex(4).flags, 4);
    EXPECT_EQ(queue.AtBufferIndex(5).flags, 5);
    EXPECT_EQ(queue.AtBufferIndex(0).flags, 6);
    EXPECT_EQ(queue.AtBufferIndex(3).flags, 9);

    queue.SetCapacity(14);
    EXPECT_EQ(queue.Capacity(), 14U);
    EXPECT_EQ(queue.Offset(), 0U);
    for (size_t i{0}; i < 6; ++i) {
        EXPECT_EQ(queue.AtBufferIndex(i).flags, static_cast<int32_t>(i + 4));
        EXPECT_EQ(queue[i].pivot, -static_cast<int32_t>(i + 4));
        EXPECT_EQ(queue[i].chunk, i + 4);
    }
}

TEST(RingDeque, BehavesLikeADequeUnderMixedUse)
{
    RingDeque<uint32_t> queue;
    std::deque<uint32_t> reference;
    uint32_t next{0};
    for (int round{0}; round < 200; ++round) {
        const int pushes{(round * 7) % 5};
        const int pops{(round * 3) % 4};
        for (int i{0}; i < pushes; ++i) {
            queue.PushBack(next);
            reference.push_back(next++);
        }
        for (int i{0}; i < pops && !reference.empty(); ++i) {
            ASSERT_EQ(queue.Front(), reference.front());
            queue.PopFront();
            reference.pop_front();
        }
        ASSERT_EQ(queue.Size(), reference.size());
        for (size_t i{0}; i < reference.size(); ++i) ASSERT_EQ(queue[i], reference[i]);
        if (!reference.empty()) {
            ASSERT_EQ(queue.Back(), reference.back());
        }
    }
    RingDeque<uint32_t> copy{queue};
    queue.Clear();
    EXPECT_TRUE(queue.Empty());
    ASSERT_EQ(copy.Size(), reference.size());
    for (size_t i{0}; i < reference.size(); ++i) EXPECT_EQ(copy[i], reference[i]);
}

} // namespace
