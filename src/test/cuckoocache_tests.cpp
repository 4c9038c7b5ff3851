#include <cuckoocache.h>
#include <test/util/cuckoo_keys.h>

#include <gtest/gtest.h>

#include <vector>

TEST(CuckooCache, SetupSizes)
{
    struct Case {
        uint32_t requested;
        uint32_t size;
        uint8_t depth;
        uint32_t epoch;
    };
    for (const Case& c : {Case{0, 2, 1, 1}, Case{1, 2, 1, 1}, Case{100, 100, 6, 45}, Case{1024, 1024, 10, 460}, Case{1000, 1000, 9, 450},
                          Case{1'000'000, 1'000'000, 19, 450'000}}) {
        CuckooCache cache;
        EXPECT_EQ(cache.Setup(c.requested), c.size);
        EXPECT_EQ(cache.depth_limit(), c.depth) << c.requested;
        EXPECT_EQ(cache.epoch_size(), c.epoch) << c.requested;
    }
}

TEST(CuckooCache, EpochSizeDoesNotWrapForLargeTables)
{
    // 45 * 100,000,000 is above 2^32: a 32-bit product would give 2,050,327 instead.
    EXPECT_EQ(CuckooCache::EpochSizeFor(100'000'000), 45'000'000U);
    EXPECT_EQ(CuckooCache::EpochSizeFor(95'443'718), 42'949'673U);
    EXPECT_EQ(CuckooCache::EpochSizeFor(UINT32_MAX), 1'932'735'282U);
    EXPECT_EQ(CuckooCache::EpochSizeFor(2), 1U);
}

TEST(CuckooCache, InsertEraseAndReuse)
{
    CuckooCache cache;
    cache.Setup(8);
    const uint256 a = KeyAt({3}, 8, 0);
    cache.insert(a);
    cache.insert(a);
    EXPECT_TRUE(cache.contains(a, false));
    EXPECT_TRUE(cache.contains(a, true));
    EXPECT_TRUE(cache.contains(a, false)); // still there until its slot is reused
    const uint256 b = KeyAt({3}, 8, 1);
    cache.insert(b);
    EXPECT_FALSE(cache.contains(a, false));
    EXPECT_TRUE(cache.contains(b, false));
}

TEST(CuckooCache, FullTableLosesTheLastDisplacedKey)
{
    CuckooCache cache;
    cache.Setup(128); // depth limit 7; no epoch scan within these inserts
    std::vector<uint256> residents;
    for (uint32_t slot = 0; slot < 8; ++slot) {
        residents.push_back(KeyAt({slot}, 128, 0));
        cache.insert(residents.back());
    }
    for (const uint256& key : residents) ASSERT_TRUE(cache.contains(key, false));

    const uint256 e = KeyAt({0, 1, 2, 3, 4, 5, 6, 7}, 128, 1);
    cache.insert(e);
    // Every slot of e is live: e and each resident it displaces swap back and forth along e's slots
    // (1, 1, 2, 2, 3, 3, 4); the seventh move leaves slot 4's key displaced, and it is lost.
    EXPECT_TRUE(cache.contains(e, false));
    for (uint32_t slot = 0; slot < 8; ++slot) {
        EXPECT_EQ(cache.contains(residents[slot], false), slot != 4) << slot;
    }
}
