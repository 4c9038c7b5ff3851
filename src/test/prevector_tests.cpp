/*
 * Pins down the storage behaviour of prevector: when it stays in its inline buffer, when it moves
 * to the heap, how much it reserves and when it returns. Most tests start from Counting, whose
 * length chooses the storage kind, and then look at size, capacity and content. The last test runs
 * random edits on a prevector and a std::vector together and compares them after each step.
 */
#include <prevector.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

namespace {

using Script = prevector<36, unsigned char>;

// The record layouts behind the container allocation steps assume a 40-byte script.
static_assert(sizeof(Script) == 40);
// With 36 inline bytes only 4 of the 40 bytes remain, too few for a 64-bit pointer, so heap
// details have to share the space of the inline buffer.
static_assert(sizeof(prevector<16, unsigned char>) == 24);

/** Bytes 1, 2, ..., n; beyond 36 on a heap block of exactly n. */
Script Counting(unsigned int n)
{
    // The elements must exist before iota writes to them. Resizing an empty script past 36
    // reserves exactly n, which the capacity checks below rely on.
    Script v;
    v.resize(n);
    std::iota(v.begin(), v.end(), 1);
    return v;
}

bool IsInline(const Script& v) { return v.allocated_memory() == 0 && v.capacity() == 36; }

TEST(Prevector, ShrinkingKeepsHeapStorageButCopyGoesInline)
{
    Script v{Counting(37)};
    ASSERT_EQ(v.capacity(), 37u);
    // Shrinking keeps the heap block even though 10 bytes would fit inline. Only a fresh copy,
    // which picks storage by its size, goes back to the inline buffer.
    v.resize(10);
    EXPECT_EQ(v.size(), 10u);
    EXPECT_EQ(v.capacity(), 37u);
    EXPECT_EQ(v.allocated_memory(), 37u);

    const Script copy{v};
    EXPECT_TRUE(IsInline(copy));
    EXPECT_EQ(copy, v);
    EXPECT_EQ(copy, Counting(10));
}

TEST(Prevector, GrowthFollowsTheCapacityRules)
{
    struct Case {
        const char* what;
        unsigned int start;
        std::function<void(Script&)> op;
        size_t size;
        size_t capacity;
    };
    // Inserting and appending reserve half as much again as the new size: 37 + 18 = 55 and 40 + 20
    // = 60. resize reserves exactly what it is asked for, and a request within the 36 inline bytes
    // allocates nothing.
    const std::vector<Case> cases{
        {"insert one into full inline", 36, [](Script& v) { v.insert(v.begin() + 3, 0xAA); }, 37, 55},
        {"push_back onto full inline", 36, [](Script& v) { v.push_back(0xAA); }, 37, 55},
        {"append ten to thirty", 30, [](Script& v) { const std::vector<unsigned char> ten(10, 7); v.insert(v.end(), ten.begin(), ten.end()); }, 40, 60},
        {"resize ten to a hundred", 10, [](Script& v) { v.resize(100); }, 100, 100},
        {"resize five to 36 stays inline", 5, [](Script& v) { v.resize(36); }, 36, 36},
        {"resize five to 37", 5, [](Script& v) { v.resize(37); }, 37, 37},
        {"reserve below inline size does nothing", 5, [](Script& v) { v.reserve(20); }, 5, 36},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Script v{Counting(c.start)};
        c.op(v);
        EXPECT_EQ(v.size(), c.size);
        EXPECT_EQ(v.capacity(), c.capacity);
    }
}

TEST(Prevector, ResizeZeroesNewElements)
{
    // 36 fills the inline buffer in place, while 37 and 100 move the bytes to the heap, so zeroing
    // is checked on both paths.
    for (unsigned int target : {36u, 37u, 100u}) {
        Script v{Counting(5)};
        v.resize(2); // the dropped bytes 3..5 must not come back
        v.resize(target);
        ASSERT_EQ(v.size(), target);
        EXPECT_EQ(v[0], 1);
        EXPECT_EQ(v[1], 2);
        for (unsigned int i = 2; i < target; i++) EXPECT_EQ(v[i], 0) << i;
    }
}

TEST(Prevector, SmallElementListGrowsByHalf)
{
    prevector<4, uint32_t> kinds;
    for (uint32_t i = 0; i < 4; i++) kinds.push_back(i);
    EXPECT_EQ(kinds.capacity(), 4u);
    kinds.push_back(4);
    // The fifth element no longer fits inline: 5 + 5 / 2 = 7 with integer division. The inline
    // count is in elements, not bytes.
    EXPECT_EQ(kinds.capacity(), 7u);
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(kinds[i], i);
}

TEST(Prevector, OrdersByLengthThenUnsignedBytes)
{
    // Braces list the elements, so this is one byte of value 0xff and not 255 bytes. Being shorter
    // it sorts first, where std::vector would put it last.
    const Script short_high{0xff};
    const Script long_low{0x00, 0x00};
    EXPECT_TRUE(short_high < long_low);
    EXPECT_FALSE(long_low < short_high);

    const Script a{0x00, 0xff};
    const Script b{0x01, 0x00};
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    // An ordering used for sorted containers must be strict, so equal values, empty ones included,
    // are not less than each other.
    EXPECT_FALSE(a < a);
    EXPECT_FALSE(Script{} < Script{});
}

TEST(Prevector, EqualityIgnoresStorageKind)
{
    Script heap{Counting(40)};
    heap.resize(3);
    const Script inline_bytes{1, 2, 3};
    // Guards the premise: if shrinking moved the bytes inline, the comparisons below would no
    // longer mix the two storage kinds.
    ASSERT_FALSE(IsInline(heap));
    EXPECT_EQ(heap, inline_bytes);
    EXPECT_FALSE(heap < inline_bytes);
    EXPECT_FALSE(inline_bytes < heap);
    EXPECT_NE(heap, (Script{1, 2, 4}));
}

TEST(Prevector, CopyAssignmentKeepsTargetStorage)
{
    Script target{Counting(50)};
    const Script small{Counting(4)};
    target = small;
    EXPECT_EQ(target, small);
    EXPECT_EQ(target.capacity(), 50u) << "a heap target stays on the heap";

    Script inline_target{Counting(3)};
    const Script big{Counting(80)};
    inline_target = big;
    EXPECT_EQ(inline_target, big);
    // Assignment reserves no extra half, unlike push_back and insert.
    EXPECT_EQ(inline_target.capacity(), 80u) << "grows to exactly the count";

    Script self{Counting(40)};
    const Script before{self};
    const size_t capacity{self.capacity()};
    Script& alias{self};
    // Source and target are the same object. An assignment that emptied its target before reading
    // the source would lose the 40 bytes.
    self = alias;
    EXPECT_EQ(self, before);
    EXPECT_EQ(self.capacity(), capacity);
}

TEST(Prevector, ClearReturnsToInlineBuffer)
{
    Script v{Counting(100)};
    // Unlike resize to a smaller size, clear gives up the heap block, and the object is usable
    // inline straight away.
    v.clear();
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(IsInline(v));
    v.push_back(9);
    EXPECT_EQ(v, Script{9});
}

TEST(Prevector, MoveTakesTheHeapBlock)
{
    Script heap{Counting(60)};
    // Remembered before the move, since an equal address afterwards shows that the block was
    // handed over and not copied.
    const unsigned char* block{heap.data()};
    Script moved{std::move(heap)};
    EXPECT_EQ(moved.data(), block);
    EXPECT_EQ(moved, Counting(60));

    Script target{Counting(70)};
    // target owns a block of 70 bytes at this point and ends up with the one first allocated for
    // heap.
    target = std::move(moved);
    EXPECT_EQ(target.data(), block);
    EXPECT_EQ(target, Counting(60));
}

TEST(Prevector, InsertingItsOwnBytesWhileGrowing)
{
    Script v{Counting(30)};
    // 30 + 30 = 60 bytes exceed the 36 inline ones, so the storage is replaced during the insert.
    // The result is 1, then the full run 1 to 30, then the rest 2 to 30.
    v.insert(v.begin() + 1, v.begin(), v.end()); // source moves when the storage grows
    std::vector<unsigned char> expected{1};
    for (unsigned char i = 1; i <= 30; i++) expected.push_back(i);
    for (unsigned char i = 2; i <= 30; i++) expected.push_back(i);
    EXPECT_EQ(std::vector<unsigned char>(v.begin(), v.end()), expected);

    Script w{Counting(36)};
    w.push_back(w[0]); // reference into the inline buffer that is about to be moved away
    EXPECT_EQ(w.back(), 1);
}

// The same random edits applied to a prevector and a std::vector must give the same bytes.
TEST(Prevector, MatchesStdVectorUnderRandomEdits)
{
    // The fixed seed gives the same edits on each run, so a failure can be repeated. Adding or
    // removing a call to rng shifts all the steps after it.
    std::mt19937 rng{20240601};
    for (int round = 0; round < 200; round++) {
        prevector<8, uint16_t> pv;
        std::vector<uint16_t> sv;
        for (int step = 0; step < 60; step++) {
            const auto value = static_cast<uint16_t>(rng());
            switch (rng() % 9) {
            case 0: pv.push_back(value); sv.push_back(value); break;
            case 1: {
                // The + 1 allows a position equal to the size, which inserts at the end.
                const size_t pos = sv.empty() ? 0 : rng() % (sv.size() + 1);
                pv.insert(pv.begin() + pos, value);
                sv.insert(sv.begin() + pos, value);
                break;
            }
            case 2: {
                // Sizes from 0 to 19 cross the 8 inline elements in both directions, and growing
                // must add zeros as std::vector does.
                const size_t n = rng() % 20;
                pv.resize(n);
                sv.resize(n);
                break;
            }
            case 3:
                // Erasing needs an existing element, so an empty container skips the step; case 7
                // does the same for pop_back.
                if (!sv.empty()) {
                    const size_t pos = rng() % sv.size();
                    pv.erase(pv.begin() + pos);
                    sv.erase(sv.begin() + pos);
                }
                break;
            case 4: {
                const size_t pos = sv.empty() ? 0 : rng() % (sv.size() + 1);
                const size_t n = rng() % 12;
                pv.insert(pv.begin() + pos, n, value);
                sv.insert(sv.begin() + pos, n, value);
                break;
            }
            case 5: {
                const prevector<8, uint16_t> copy{pv};
                // sv is left alone, so the copy and the assignment back must preserve the content.
                pv = copy;
                break;
            }
            case 6: {
                // Parentheses select the constructor taking a count and a value. The count of 0 to
                // 15 makes other inline or on the heap, so the swap meets mixed storage kinds.
                prevector<8, uint16_t> other(static_cast<uint32_t>(rng() % 16), value);
                pv.swap(other);
                sv.assign(pv.begin(), pv.end());
                break;
            }
            case 7:
                if (!sv.empty()) {
                    pv.pop_back();
                    sv.pop_back();
                }
                break;
            case 8: {
                const std::vector<uint16_t> src(rng() % 10, value);
                pv.assign(src.begin(), src.end());
                sv = src;
                break;
            }
            }
            // Sizes are compared first because std::equal with three iterators reads as many
            // elements from sv as pv holds.
            ASSERT_EQ(pv.size(), sv.size());
            ASSERT_GE(pv.capacity(), pv.size());
            ASSERT_TRUE(std::equal(pv.begin(), pv.end(), sv.begin()));
        }
    }
}

} // namespace
