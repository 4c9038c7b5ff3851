/*
 * Checks DescriptorCache, which holds extended public keys in three groups: parents by key index,
 * derived keys by key index and position, and last hardened keys by key index. Plain Cache calls
 * overwrite, whereas MergeAndDiff adds what is new, returns just those additions and throws on a
 * contradiction without changing the cache. Filled supplies the common starting content, and
 * ExpectSameEntries compares all three groups, so a stray entry in any of them fails a test.
 */
#include <chainparams.h>
#include <key_io.h>
#include <script/descriptor_cache.h>
#include <test/data/kep32_texts.h>
#include <test/util/error_text.h>

#include <gtest/gtest.h>

namespace {

// Decoding depends on the selected network, so the main chain is chosen here and callers need no
// set-up. The tests treat different indices as different keys.
CExtPubKey Xpub(size_t i)
{
    SelectChainParams(ChainType::MAIN);
    CExtPubKey xpub = DecodeExtPubKey(KEP32_TEXTS[i].ext_pub);
    EXPECT_TRUE(xpub.pubkey.IsValid());
    return xpub;
}

void ExpectSameEntries(const DescriptorCache& a, const DescriptorCache& b)
{
    EXPECT_EQ(a.GetCachedParentExtPubKeys(), b.GetCachedParentExtPubKeys());
    EXPECT_EQ(a.GetCachedDerivedExtPubKeys(), b.GetCachedDerivedExtPubKeys());
    EXPECT_EQ(a.GetCachedLastHardenedExtPubKeys(), b.GetCachedLastHardenedExtPubKeys());
}

bool IsEmpty(const DescriptorCache& c)
{
    return c.GetCachedParentExtPubKeys().empty() && c.GetCachedDerivedExtPubKeys().empty() && c.GetCachedLastHardenedExtPubKeys().empty();
}

// One parent at index 0, two positions under index 1 and one last hardened key at index 0. The
// conflict test aims at these exact slots.
DescriptorCache Filled()
{
    DescriptorCache cache;
    cache.CacheParentExtPubKey(0, Xpub(0));
    cache.CacheDerivedExtPubKey(1, 5, Xpub(1));
    cache.CacheDerivedExtPubKey(1, 6, Xpub(2));
    cache.CacheLastHardenedExtPubKey(0, Xpub(3));
    return cache;
}

TEST(DescriptorCache, StoreReplacesAndMissingLookupLeavesOutput)
{
    DescriptorCache cache;
    cache.CacheParentExtPubKey(0, Xpub(0));
    // Storing to an occupied slot silently replaces the key. Only merging treats a different key
    // as an error.
    cache.CacheParentExtPubKey(0, Xpub(1));
    cache.CacheDerivedExtPubKey(2, 7, Xpub(0));
    cache.CacheDerivedExtPubKey(2, 7, Xpub(2));
    cache.CacheLastHardenedExtPubKey(3, Xpub(0));
    cache.CacheLastHardenedExtPubKey(3, Xpub(3));

    CExtPubKey got;
    ASSERT_TRUE(cache.GetCachedParentExtPubKey(0, got));
    EXPECT_EQ(got, Xpub(1));
    ASSERT_TRUE(cache.GetCachedDerivedExtPubKey(2, 7, got));
    EXPECT_EQ(got, Xpub(2));
    ASSERT_TRUE(cache.GetCachedLastHardenedExtPubKey(3, got));
    EXPECT_EQ(got, Xpub(3));

    // A key that was not stored, so any write by a failed lookup would show at the end. The misses
    // include a known index with an unknown position (2, 8) and an unknown index (9, 7).
    const CExtPubKey sentinel = Xpub(4);
    got = sentinel;
    EXPECT_FALSE(cache.GetCachedParentExtPubKey(1, got));
    EXPECT_FALSE(cache.GetCachedDerivedExtPubKey(2, 8, got));
    EXPECT_FALSE(cache.GetCachedDerivedExtPubKey(9, 7, got));
    EXPECT_FALSE(cache.GetCachedLastHardenedExtPubKey(0, got));
    EXPECT_EQ(got, sentinel);
}

TEST(DescriptorCache, MergeReturnsOnlyNewEntries)
{
    const DescriptorCache other = Filled();
    DescriptorCache cache;
    const DescriptorCache diff = cache.MergeAndDiff(other);
    ExpectSameEntries(diff, other);
    ExpectSameEntries(cache, other);

    // Merging the same content again is not a conflict: equal entries are skipped and the
    // difference is empty.
    EXPECT_TRUE(IsEmpty(cache.MergeAndDiff(other)));
    ExpectSameEntries(cache, other);

    // Version bytes take no part in the comparison.
    DescriptorCache reversioned;
    CExtPubKey xpub = Xpub(0);
    xpub.version[0] ^= 0xff;
    reversioned.CacheParentExtPubKey(0, xpub);
    EXPECT_TRUE(IsEmpty(cache.MergeAndDiff(reversioned)));

    // A new position of a known index is added.
    DescriptorCache more;
    more.CacheDerivedExtPubKey(1, 7, Xpub(4));
    const DescriptorCache added = cache.MergeAndDiff(more);
    ExpectSameEntries(added, more);
    CExtPubKey got;
    ASSERT_TRUE(cache.GetCachedDerivedExtPubKey(1, 7, got));
    EXPECT_EQ(got, Xpub(4));
    EXPECT_TRUE(cache.GetCachedDerivedExtPubKey(1, 5, got));
}

TEST(DescriptorCache, ConflictThrowsAndLeavesCacheUnchanged)
{
    CExtPubKey other_chain = Xpub(0);
    // One flipped chain code bit, with the public key left alone. In the parent case this is the
    // whole difference from the stored Xpub(0), so comparing public keys only would miss it.
    other_chain.chaincode.begin()[0] ^= 1;
    struct Case {
        DescriptorCache conflict;
        std::string message;
    };
    std::vector<Case> cases(3);
    cases[0].conflict.CacheParentExtPubKey(0, other_chain);
    cases[0].message = "MergeAndDiff: New cached parent xpub does not match already cached parent xpub";
    cases[1].conflict.CacheDerivedExtPubKey(1, 5, other_chain);
    cases[1].message = "MergeAndDiff: New cached derived xpub does not match already cached derived xpub";
    cases[2].conflict.CacheLastHardenedExtPubKey(0, other_chain);
    cases[2].message = "MergeAndDiff: New cached last hardened xpub does not match already cached last hardened xpub";

    for (auto& c : cases) {
        // New entries in every category, met before and after the conflict: none may be merged.
        c.conflict.CacheParentExtPubKey(10, Xpub(5));
        c.conflict.CacheDerivedExtPubKey(10, 1, Xpub(5));
        // Shares key index 1 with the conflicting entry (1, 5) of the second case, so a merge that
        // wrote position by position could leave this one behind.
        c.conflict.CacheDerivedExtPubKey(1, 9, Xpub(5));
        c.conflict.CacheLastHardenedExtPubKey(10, Xpub(5));

        DescriptorCache cache = Filled();
        EXPECT_EQ(ErrorText([&] { cache.MergeAndDiff(c.conflict); }), c.message);
        // Compared with a fresh Filled() because the merge must be all or nothing: every entry is
        // checked before the first is written.
        ExpectSameEntries(cache, Filled());
    }
}

TEST(DescriptorCache, PositionKeysThatFollowFromACachedParentAreDropped)
{
    DescriptorCache cache;
    cache.CacheParentExtPubKey(0, Xpub(0));
    cache.CacheDerivedExtPubKey(0, 1, Xpub(1));
    cache.CacheDerivedExtPubKey(0, 2, Xpub(2));
    // Hardened positions have no parent to follow from: they stay.
    cache.CacheDerivedExtPubKey(1, 1, Xpub(3));
    cache.CacheLastHardenedExtPubKey(0, Xpub(4));
    EXPECT_EQ(cache.DerivedExtPubKeyCount(), 3u);

    // Index 0 has a cached parent, so its positions 1 and 2 can be derived again and go; index 1
    // has none and keeps its key. The count falls from 3 to 1, in a copy here and in place with
    // DropDerivableExtPubKeys.
    const DescriptorCache lean{cache.WithoutDerivableExtPubKeys()};
    EXPECT_EQ(cache.DerivedExtPubKeyCount(), 3u);
    DescriptorCache dropped{cache};
    dropped.DropDerivableExtPubKeys();
    // The cast gives both list elements the same pointer type, which the braced list needs for its
    // type to be deduced.
    for (const DescriptorCache* c : {&lean, static_cast<const DescriptorCache*>(&dropped)}) {
        EXPECT_EQ(c->DerivedExtPubKeyCount(), 1u);
        EXPECT_EQ(c->GetCachedDerivedExtPubKeys().at(1).at(1), Xpub(3));
        EXPECT_EQ(c->GetCachedParentExtPubKeys(), cache.GetCachedParentExtPubKeys());
        EXPECT_EQ(c->GetCachedLastHardenedExtPubKeys(), cache.GetCachedLastHardenedExtPubKeys());
    }
}

} // namespace
