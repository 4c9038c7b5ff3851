#include <wallet/stored_keys.h>

#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/threadpool.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet {
namespace {

class StoredKeysTest : public ::testing::Test
{
protected:
    const bool m_chain_selected{(SelectChainParams(ChainType::REGTEST), true)};

    StoredKeysTest()
    {
        std::vector<std::byte> seed(32, std::byte{7});
        m_master.SetSeed(seed);
    }

    std::unique_ptr<Descriptor> Parse(const std::string& text)
    {
        std::string error;
        auto parsed{ParseDescriptor(text, m_keys, error, /*require_checksum=*/false)};
        EXPECT_EQ(parsed.size(), 1u) << error;
        return parsed.empty() ? nullptr : std::move(parsed.front());
    }

    /** The positions [begin, end) expanded with the private keys, and the cache a top-up keeps. */
    std::vector<std::vector<CScript>> Expand(const Descriptor& desc, int32_t begin, int32_t end, DescriptorCache& cache)
    {
        std::vector<std::vector<CScript>> positions;
        for (int32_t pos = begin; pos < end; ++pos) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            DescriptorCache items;
            EXPECT_TRUE(desc.Expand(pos, m_keys, scripts, out, &items));
            cache.MergeAndDiff(items);
            positions.push_back(std::move(scripts));
        }
        cache.DropDerivableExtPubKeys();
        return positions;
    }

    std::string Xprv() const { return EncodeExtKey(m_master); }

    CExtKey m_master;
    FlatSigningProvider m_keys;
    const uint256 m_id{[] {
        uint256 id;
        *id.begin() = 1;
        return id;
    }()};
};

TEST_F(StoredKeysTest, BlocksOfEachScriptFormReadBackOnlyWithTheirDigest)
{
    const std::vector<std::string> texts{
        "pkh(" + Xprv() + "/0/*)", "sh(wpkh(" + Xprv() + "/1/*))", "wpkh(" + Xprv() + "/2/*)", "tr(" + Xprv() + "/3/*)",
        "wsh(multi(1," + Xprv() + "/4/*," + Xprv() + "/5/*))",
        // Scripts of no stored form, and several per position, take the general form.
        "combo(" + Xprv() + "/6/*)", "sh(multi(1," + Xprv() + "/7/*))"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const auto desc{Parse(text)};
        ASSERT_TRUE(desc);
        DescriptorCache cache;
        const StoredKeysBlock block{STORED_KEYS_BLOCK - 3, Expand(*desc, STORED_KEYS_BLOCK - 3, STORED_KEYS_BLOCK, cache)};
        const std::vector<unsigned char> value{EncodeStoredKeys(m_id, cache, block)};
        const auto read{DecodeStoredKeys(m_id, cache, 0, value)};
        ASSERT_TRUE(read);
        EXPECT_EQ(read->first, block.first);
        EXPECT_EQ(read->positions, block.positions);

        // Each byte of the record, the descriptor it belongs to, its place and its parent are checked.
        for (size_t i = 0; i < value.size(); ++i) {
            std::vector<unsigned char> damaged{value};
            damaged[i] ^= 0x01;
            EXPECT_FALSE(DecodeStoredKeys(m_id, cache, 0, damaged)) << "byte " << i;
        }
        EXPECT_FALSE(DecodeStoredKeys(uint256{}, cache, 0, value));
        EXPECT_FALSE(DecodeStoredKeys(m_id, cache, 1, value));
        EXPECT_FALSE(DecodeStoredKeys(m_id, DescriptorCache{}, 0, value));
        std::vector<unsigned char> shorter{value.begin(), value.end() - 1};
        EXPECT_FALSE(DecodeStoredKeys(m_id, cache, 0, shorter));
    }
}

TEST_F(StoredKeysTest, ARangeIsTakenFromItsBlocksAndWhatTheyLackOrFailIsDerived)
{
    const auto desc{Parse("tr(" + Xprv() + "/0/*)")};
    ASSERT_TRUE(desc);
    constexpr int32_t END{2 * STORED_KEYS_BLOCK + 10};
    DescriptorCache cache;
    const auto positions{Expand(*desc, 0, END, cache)};
    const auto block{[&](uint32_t index, int32_t count) {
        const int32_t first{static_cast<int32_t>(index) * STORED_KEYS_BLOCK};
        return EncodeStoredKeys(m_id, cache, StoredKeysBlock{first, {positions.begin() + first, positions.begin() + first + count}});
    }};
    std::vector<unsigned char> damaged{block(0, STORED_KEYS_BLOCK)};
    damaged[20] ^= 0x80;
    // Block 0 damaged, block 1 whole, block 2 short of its last positions (another build topped it up).
    std::vector<std::pair<uint32_t, std::vector<unsigned char>>> stored{{2, block(2, 4)}, {0, damaged}, {1, block(1, STORED_KEYS_BLOCK)}};
    for (const bool on_pool : {false, true}) {
        SCOPED_TRACE(on_pool ? "pool" : "here");
        ThreadPool pool{"test"};
        if (on_pool) pool.Start(2);
        StoredKeysLoader loader{*desc, m_id, cache, 0, END, stored, [] { return false; }, nullptr};
        EXPECT_EQ(loader.PositionsToDerive(), 0);
        loader.Start(on_pool ? &pool : nullptr);
        const StoredKeysLoad load{loader.Finish(on_pool ? &pool : nullptr, nullptr)};
        EXPECT_FALSE(load.failed || load.stopped);
        EXPECT_EQ(load.positions, positions);
        EXPECT_EQ(load.repaired, (std::vector<std::pair<int32_t, int32_t>>{{0, STORED_KEYS_BLOCK - 1}}));
        EXPECT_EQ(load.blocks_to_write, (std::vector<uint32_t>{0, 2}));
        EXPECT_TRUE(load.left_out.empty());
    }

    // Keys nothing could check yet give nothing: the damaged block and the missing positions stay out.
    StoredKeysLoader locked{*desc, m_id, cache, 0, END, stored, [] { return false; }, nullptr, /*keys_unchecked=*/true};
    locked.Start(nullptr);
    const StoredKeysLoad deferred{locked.Finish(nullptr, nullptr)};
    ASSERT_FALSE(deferred.failed || deferred.stopped);
    EXPECT_TRUE(deferred.repaired.empty());
    ASSERT_EQ(deferred.left_out.size(), static_cast<size_t>(STORED_KEYS_BLOCK));
    EXPECT_EQ(deferred.left_out.front(), 0);
    EXPECT_EQ(deferred.deferred.size(), 6u);
    EXPECT_EQ(deferred.deferred.front(), 2 * STORED_KEYS_BLOCK + 4);
    for (int32_t pos = 0; pos < END; ++pos) {
        const bool out{pos < STORED_KEYS_BLOCK || pos >= 2 * STORED_KEYS_BLOCK + 4};
        EXPECT_EQ(deferred.positions[pos], out ? std::vector<CScript>{} : positions[pos]) << pos;
    }

    // An earlier build's file kept each position's key under the parent: the positions whose key
    // the parent gives are taken, the one it does not give waits.
    DescriptorCache earlier;
    for (int32_t pos = 0; pos < 8; ++pos) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        DescriptorCache items;
        ASSERT_TRUE(desc->Expand(pos, m_keys, scripts, out, &items));
        earlier.MergeAndDiff(items);
    }
    CExtPubKey other;
    ASSERT_TRUE(earlier.GetCachedDerivedExtPubKey(0, 7, other));
    earlier.CacheDerivedExtPubKey(0, 3, other);
    StoredKeysLoader vouched{*desc, m_id, cache, 0, 8, {}, [] { return false; }, nullptr, /*keys_unchecked=*/true, earlier};
    vouched.Start(nullptr);
    const StoredKeysLoad taken{vouched.Finish(nullptr, nullptr)};
    EXPECT_EQ(taken.deferred, std::vector<int32_t>{3});
    for (int32_t pos = 0; pos < 8; ++pos) EXPECT_EQ(taken.positions[pos], pos == 3 ? std::vector<CScript>{} : positions[pos]) << pos;

    // A range that begins inside a block takes the block's positions from its own first on.
    StoredKeysLoader later{*desc, m_id, cache, 5, STORED_KEYS_BLOCK, {{0, block(0, STORED_KEYS_BLOCK)}}, [] { return false; }, nullptr};
    later.Start(nullptr);
    const StoredKeysLoad inside{later.Finish(nullptr, nullptr)};
    EXPECT_EQ(inside.positions, (std::vector<std::vector<CScript>>{positions.begin() + 5, positions.begin() + STORED_KEYS_BLOCK}));
    EXPECT_TRUE(inside.repaired.empty());
    EXPECT_TRUE(inside.blocks_to_write.empty());

    // A stop before the work begins leaves the range unloaded.
    StoredKeysLoader stopped{*desc, m_id, cache, 0, END, {}, [] { return true; }, nullptr};
    EXPECT_EQ(stopped.PositionsToDerive(), END);
    stopped.Start(nullptr);
    EXPECT_TRUE(stopped.Finish(nullptr, nullptr).stopped);
}

TEST_F(StoredKeysTest, AnEarlierBuildsPositionKeysVouchOnlyForTheParentsTheyComeFrom)
{
    // A ranged key beside a fixed one: the position keys an earlier build kept say nothing of the
    // fixed key's stored parent, which is damaged here into another valid key.
    const auto desc{Parse("wsh(multi(1," + Xprv() + "/8/*," + Xprv() + "/9h))")};
    ASSERT_TRUE(desc);
    DescriptorCache earlier;
    std::vector<std::vector<CScript>> positions;
    for (int32_t pos = 0; pos < 4; ++pos) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        DescriptorCache items;
        ASSERT_TRUE(desc->Expand(pos, m_keys, scripts, out, &items));
        earlier.MergeAndDiff(items);
        positions.push_back(std::move(scripts));
    }
    DescriptorCache cache{earlier};
    cache.DropDerivableExtPubKeys();
    CExtPubKey ranged_parent;
    ASSERT_TRUE(cache.GetCachedParentExtPubKey(0, ranged_parent));
    CExtPubKey fixed;
    ASSERT_TRUE(cache.GetCachedParentExtPubKey(1, fixed));
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "whole");
        DescriptorCache stored{cache};
        CExtPubKey fixed_as_read{fixed};
        if (damaged) fixed_as_read.pubkey = ranged_parent.pubkey;
        stored.CacheParentExtPubKey(1, fixed_as_read);
        StoredKeysLoader loader{*desc, m_id, stored, 0, 4, {}, [] { return false; }, nullptr, /*keys_unchecked=*/true, earlier};
        loader.Start(nullptr);
        const StoredKeysLoad load{loader.Finish(nullptr, nullptr)};
        ASSERT_FALSE(load.failed || load.stopped);
        // Nothing is taken from the unchecked fixed key, damaged or not: the unlock checks it first.
        EXPECT_EQ(load.deferred, (std::vector<int32_t>{0, 1, 2, 3}));
        for (int32_t pos = 0; pos < 4; ++pos) EXPECT_TRUE(load.positions[pos].empty()) << pos;
    }
}

TEST_F(StoredKeysTest, AHardenedRangeWhoseBlockFailsKeepsOnlyWhatItsOwnKeysConfirm)
{
    const auto desc{Parse("wpkh(" + Xprv() + "/1h/*h)")};
    ASSERT_TRUE(desc);
    DescriptorCache cache;
    const auto positions{Expand(*desc, 0, 6, cache)};
    ASSERT_EQ(cache.DerivedExtPubKeyCount(), 6u);
    std::vector<unsigned char> value{EncodeStoredKeys(m_id, cache, StoredKeysBlock{0, positions})};
    // Position 2's key hash changed in the block: its stored extended key no longer gives it. Every
    // damage makes the block's digest fail; each position is then believed only where its own key agrees.
    const size_t header{4 + 1 + 1 + 1 + 1};
    value[header + 2 * 20] ^= 0x01;
    // Position 4's extended key replaced by another key.
    DescriptorCache damaged_cache{cache};
    CExtPubKey other;
    ASSERT_TRUE(cache.GetCachedDerivedExtPubKey(0, 5, other));
    damaged_cache.CacheDerivedExtPubKey(0, 4, other);
    // Position 1's extended key off the curve (x beyond the field's prime).
    CExtPubKey off_curve;
    ASSERT_TRUE(cache.GetCachedDerivedExtPubKey(0, 1, off_curve));
    std::vector<unsigned char> bytes(CPubKey::COMPRESSED_SIZE, 0xff);
    bytes[0] = 0x02;
    off_curve.pubkey.Set(bytes.begin(), bytes.end());
    damaged_cache.CacheDerivedExtPubKey(0, 1, off_curve);

    for (const bool with_private_keys : {false, true}) {
        SCOPED_TRACE(with_private_keys ? "private keys" : "watch-only");
        StoredKeysLoader loader{*desc, m_id, damaged_cache, 0, 6, {{0, value}}, [] { return false; }, nullptr};
        loader.Start(nullptr);
        const StoredKeysLoad load{loader.Finish(nullptr, with_private_keys ? &m_keys : nullptr)};
        ASSERT_FALSE(load.failed || load.stopped);
        EXPECT_EQ(load.blocks_to_write, std::vector<uint32_t>{0});
        if (with_private_keys) {
            EXPECT_EQ(load.positions, positions);
            EXPECT_TRUE(load.left_out.empty());
            EXPECT_EQ(load.repaired, (std::vector<std::pair<int32_t, int32_t>>{{0, 5}}));
            // The replaced and the off-curve extended keys come back as derived.
            for (const uint32_t pos : {1u, 4u}) {
                CExtPubKey rederived;
                ASSERT_TRUE(load.rederived.GetCachedDerivedExtPubKey(0, pos, rederived)) << pos;
                CExtPubKey sound;
                ASSERT_TRUE(cache.GetCachedDerivedExtPubKey(0, pos, sound));
                EXPECT_EQ(rederived.pubkey, sound.pubkey) << pos;
            }
        } else {
            EXPECT_EQ(load.left_out, (std::vector<int32_t>{1, 2, 4}));
            for (const int32_t pos : {0, 3, 5}) EXPECT_EQ(load.positions[pos], positions[pos]) << pos;
            for (const int32_t pos : {1, 2, 4}) EXPECT_TRUE(load.positions[pos].empty()) << pos;
        }
    }
}

TEST_F(StoredKeysTest, AKeyThatIsNoCompressedKeyOrABlockPastTheLastPositionIsRefusedUnread)
{
    const auto desc{Parse("wpkh(" + Xprv() + "/1h/*h)")};
    ASSERT_TRUE(desc);
    DescriptorCache cache;
    const auto positions{Expand(*desc, 0, 2, cache)};
    const std::vector<unsigned char> value{EncodeStoredKeys(m_id, cache, StoredKeysBlock{0, positions})};
    // A first byte other than 02 or 03 reads as no key at all: the digest cannot take it.
    CExtPubKey damaged;
    ASSERT_TRUE(cache.GetCachedDerivedExtPubKey(0, 0, damaged));
    damaged.pubkey.Invalidate();
    DescriptorCache damaged_cache{cache};
    damaged_cache.CacheDerivedExtPubKey(0, 0, damaged);
    EXPECT_FALSE(DecodeStoredKeys(m_id, damaged_cache, 0, value));
    EXPECT_FALSE(DecodeStoredKeys(m_id, cache, 0, EncodeStoredKeys(m_id, damaged_cache, StoredKeysBlock{0, positions})));

    // A block that claims to begin at the last position and holds two.
    std::vector<unsigned char> past_end{value};
    for (const size_t i : {0, 1, 2}) past_end[i] = 0xff;
    past_end[3] = 0x7f;
    EXPECT_FALSE(DecodeStoredKeys(m_id, cache, StoredKeysBlockIndex(std::numeric_limits<int32_t>::max()), past_end));
}

TEST_F(StoredKeysTest, ABlockAtTheLastPositionReadsBack)
{
    // The digest walks the block's positions past the last one a position can have.
    const auto desc{Parse("wpkh(" + Xprv() + "/1h/*h)")};
    ASSERT_TRUE(desc);
    constexpr int32_t last{std::numeric_limits<int32_t>::max()};
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    DescriptorCache cache;
    ASSERT_TRUE(desc->Expand(last, m_keys, scripts, out, &cache));
    cache.DropDerivableExtPubKeys();
    const StoredKeysBlock block{last, {scripts}};
    const auto read{DecodeStoredKeys(m_id, cache, StoredKeysBlockIndex(last), EncodeStoredKeys(m_id, cache, block))};
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, last);
    EXPECT_EQ(read->positions, block.positions);
}

TEST_F(StoredKeysTest, OnlyKeysTheirCheckVouchesForShowARaisedRangeStart)
{
    const auto desc{Parse("wpkh(" + Xprv() + "/0/*)")};
    ASSERT_TRUE(desc);
    DescriptorCache cache;
    const auto positions{Expand(*desc, 0, 5, cache)};
    const std::vector<std::pair<uint32_t, std::vector<unsigned char>>> stored{{0, EncodeStoredKeys(m_id, cache, StoredKeysBlock{0, positions})}};
    EXPECT_EQ(LowestStoredPositionBelow(m_id, cache, stored, 0), std::nullopt);
    EXPECT_EQ(LowestStoredPositionBelow(m_id, cache, stored, 2), 0);
    EXPECT_EQ(LowestStoredPositionBelow(m_id, cache, stored, 1 << 20), 0);
    // A block whose digest fails, or that is another descriptor's, shows nothing.
    auto damaged{stored};
    damaged[0].second.back() ^= 0x01;
    EXPECT_EQ(LowestStoredPositionBelow(m_id, cache, damaged, 2), std::nullopt);
    EXPECT_EQ(LowestStoredPositionBelow(uint256{}, cache, stored, 2), std::nullopt);

    // An earlier build's key of a position under its parent counts where the parent gives it.
    CExtPubKey parent;
    ASSERT_TRUE(cache.GetCachedParentExtPubKey(0, parent));
    CExtPubKey child;
    ASSERT_TRUE(parent.Derive(child, 1));
    DescriptorCache earlier{cache};
    earlier.CacheDerivedExtPubKey(0, 1, child);
    EXPECT_EQ(LowestStoredPositionBelow(m_id, earlier, {}, 3), 1);
    DescriptorCache wrong{cache};
    wrong.CacheDerivedExtPubKey(0, 1, parent);
    EXPECT_EQ(LowestStoredPositionBelow(m_id, wrong, {}, 3), std::nullopt);
}

TEST_F(StoredKeysTest, PositionsAreNamedAsRanges)
{
    EXPECT_EQ(DescribePositions(std::vector<int32_t>{}), "");
    EXPECT_EQ(DescribePositions(std::vector<int32_t>{3}), "3");
    EXPECT_EQ(DescribePositions(std::vector<int32_t>{1, 2, 3, 7, 9, 10}), "1-3, 7, 9-10");
}

} // namespace
} // namespace wallet
