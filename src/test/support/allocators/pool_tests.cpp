/*
 * Checks a pool that carves small blocks out of large chunks, and the allocator that gives
 * containers access to it. Request sizes are rounded up to a multiple of 8 here, and a freed block
 * waits on a list for its rounded size. Requests over the size or alignment limit do not use the
 * chunks. Block addresses and the chunk count serve as evidence of where memory came from.
 */
#include <support/allocators/pool.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <unordered_map>

namespace {
using Resource = PoolResource<32, 8>;

bool IsAligned(const void* p, std::size_t alignment)
{
    return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}
} // namespace

TEST(PoolResource, FreedBlockIsReusedBySameSizeClassOnly)
{
    Resource resource{1024};
    void* a = resource.Allocate(17, 8); // class of 24 bytes
    resource.Deallocate(a, 17, 8);
    // Rounded to 8 bytes, this must be carved from the chunk although a freed 24-byte block is
    // waiting.
    void* other_class = resource.Allocate(8, 8);
    EXPECT_NE(other_class, a);
    void* same_class = resource.Allocate(24, 8);
    EXPECT_EQ(same_class, a);
    EXPECT_EQ(resource.NumAllocatedChunks(), 1U);
}

TEST(PoolResource, BlocksAreCarvedInRoundedStepsAndAligned)
{
    Resource resource{1024};
    auto* first = static_cast<std::byte*>(resource.Allocate(1, 1));
    auto* second = static_cast<std::byte*>(resource.Allocate(9, 4));
    auto* third = static_cast<std::byte*>(resource.Allocate(0, 1));
    auto* fourth = static_cast<std::byte*>(resource.Allocate(8, 8));
    // Sizes 1, 9 and 0 take 8, 16 and 8 bytes, so neighbours lie that far apart.
    EXPECT_EQ(second - first, 8);
    EXPECT_EQ(third - second, 16);
    // A zero-byte request still gets a block of its own.
    EXPECT_EQ(fourth - third, 8);
    for (const void* p : {first, second, third, fourth}) EXPECT_TRUE(IsAligned(p, 8));
}

TEST(PoolResource, ChunkRemainderGoesToItsOwnSizeClass)
{
    Resource resource{64};
    auto* a = static_cast<std::byte*>(resource.Allocate(24, 8));
    resource.Allocate(24, 8);
    // 16 bytes are left: too small for 24, so a second chunk starts and the 16 bytes wait on their list.
    auto* c = static_cast<std::byte*>(resource.Allocate(24, 8));
    EXPECT_EQ(resource.NumAllocatedChunks(), 2U);
    EXPECT_FALSE(c >= a && c < a + 64);
    auto* tail = static_cast<std::byte*>(resource.Allocate(16, 8));
    EXPECT_EQ(tail, a + 48);
    EXPECT_EQ(resource.NumAllocatedChunks(), 2U);
}

TEST(PoolResource, LargeOrOveralignedRequestsBypassTheChunks)
{
    Resource resource{64};
    // 33 is over the block limit of 32; in the next request, 64 is over the alignment limit of 8.
    void* big = resource.Allocate(33, 8);
    void* aligned = resource.Allocate(16, 64);
    EXPECT_TRUE(IsAligned(aligned, 64));
    // Neither came from the first chunk, which still has all 64 bytes for these.
    for (int i = 0; i < 2; ++i) resource.Allocate(32, 8);
    EXPECT_EQ(resource.NumAllocatedChunks(), 1U);
    resource.Deallocate(big, 33, 8);
    resource.Deallocate(aligned, 16, 64);
}

TEST(PoolResource, ReportsChunkSize)
{
    const Resource resource{262'144};
    EXPECT_EQ(resource.ChunkSizeBytes(), 262'144U);
    // The first chunk exists before anything is requested.
    EXPECT_EQ(resource.NumAllocatedChunks(), 1U);
}

TEST(PoolAllocator, RejectsCountsWhoseByteSizeOverflows)
{
    PoolResource<64, 8> resource{4096};
    PoolAllocator<uint64_t, 64, 8> alloc{&resource};
    // 2^62 - 1 elements of 8 bytes are 2^65 - 8 bytes, which a 64-bit size cannot hold.
    EXPECT_THROW(alloc.allocate(SIZE_MAX / 4), std::bad_array_new_length);
}

TEST(PoolAllocator, RebindsShareTheResourceAndCompareEqual)
{
    PoolResource<64, 8> resource{4096};
    PoolAllocator<uint64_t, 64, 8> a{&resource};
    PoolAllocator<char, 64, 8> b{a};
    EXPECT_EQ(b.resource(), &resource);
    // Equality depends on the shared resource, not on the element type: memory from one may be
    // freed through the other.
    EXPECT_TRUE(a == b);
    PoolResource<64, 8> other{4096};
    EXPECT_FALSE(a == (PoolAllocator<uint64_t, 64, 8>{&other}));
}

TEST(PoolAllocator, UnorderedMapMatchesAReferenceMapThroughRandomChurn)
{
    using Alloc = PoolAllocator<std::pair<const uint64_t, uint64_t>, 48, 8>;
    // Declared before the map so that it is destroyed after it, when the nodes have been given
    // back.
    Alloc::ResourceType resource{4096};
    std::unordered_map<uint64_t, uint64_t, std::hash<uint64_t>, std::equal_to<uint64_t>, Alloc> map{0, std::hash<uint64_t>{}, std::equal_to<uint64_t>{}, Alloc{&resource}};
    std::map<uint64_t, uint64_t> reference;
    // The fixed seed gives the same operations on each run.
    std::mt19937_64 rng{42};
    for (int i = 0; i < 20'000; ++i) {
        const uint64_t key = rng() % 2000;
        // About a third of the steps try to erase, so later insertions can reuse freed nodes.
        if (rng() % 3 == 0) {
            EXPECT_EQ(map.erase(key), reference.erase(key));
        } else {
            map[key] = i;
            reference[key] = i;
        }
    }
    ASSERT_EQ(map.size(), reference.size());
    for (const auto& [k, v] : reference) EXPECT_EQ(map.at(k), v);
    // Nodes come from the chunks: 2000 keys cannot fit the first 4 KiB.
    EXPECT_GT(resource.NumAllocatedChunks(), 1U);
}
