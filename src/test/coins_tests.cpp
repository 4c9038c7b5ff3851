/*
 * Checks the coin cache stack through gtest: single coins, inserting and spending, merging a child
 * cache into its parent, memory accounting and read-error handling. Most tests put an
 * InspectableCache on a MemoryBase, which counts reads and records the last batch, or on the
 * shared empty view, then look at flags, counters and the dirty list directly. Changes collect as
 * flagged entries in the upper cache and reach the view below when FlushToBase or SyncToBase hands
 * it a cursor over them in BatchWrite. Tests of failures compare Snapshot strings taken before and
 * after the call, so they depend on Snapshot covering the whole visible state. A randomised run at
 * the end checks two stacked caches against plain maps.
 */
#include <coins.h>

#include <logging.h>
#include <primitives/transaction.h>
#include <test/util/log_capture.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {
// Short names for the entry flags, combined with | so that a whole flag state can be compared at
// once; a clean entry has the value 0.
constexpr uint8_t DIRTY = CCoinsCacheEntry::DIRTY;
constexpr uint8_t FRESH = CCoinsCacheEntry::FRESH;
// One pool chunk as the memory estimate counts it: the chunk rounded as a heap block, plus 48.
constexpr std::size_t CHUNK_USAGE = 262'208;

// Builds a recognisable outpoint from a small number by putting its two low bytes at the front of
// the txid: 999 is 0x03e7, so the bytes start e7 03. Higher bits of id are dropped, so ids must
// stay below 65'536 to remain distinct.
COutPoint Op(unsigned id, uint32_t n = 0)
{
    std::array<unsigned char, 32> bytes{};
    bytes[0] = static_cast<unsigned char>(id);
    bytes[1] = static_cast<unsigned char>(id >> 8);
    return COutPoint{Txid::FromUint256(uint256{bytes}), n};
}

// With size 0 there is no byte to replace, so first is ignored and the script is empty.
CScript FilledScript(std::size_t size, unsigned char first = 0x51)
{
    std::vector<unsigned char> bytes(size, 0x51);
    if (size) bytes[0] = first;
    return CScript(bytes.data(), bytes.data() + bytes.size());
}

// The default script of 25 bytes fits in the script's inline storage, so such a coin adds nothing
// to the usage counter. Tests that need usage to move ask for 37 bytes or more.
Coin MakeCoin(CAmount value, std::size_t script_size = 25, int height = 1, bool coinbase = false)
{
    return Coin{CTxOut{value, FilledScript(script_size)}, height, coinbase};
}

bool SameCoin(const Coin& a, const Coin& b)
{
    return a.out == b.out && a.nHeight == b.nHeight && a.IsCoinBase() == b.IsCoinBase();
}

// Gives value, script size, height and coinbase flag. The script's bytes are left out, so coins
// that differ only there describe alike; SameCoin compares the full output.
std::string Describe(const Coin& coin)
{
    std::ostringstream s;
    s << coin.out.nValue << "/" << coin.out.scriptPubKey.size() << "/" << coin.nHeight << "/" << coin.IsCoinBase();
    return s.str();
}

/** An in-memory base that counts the calls it gets and records what the last BatchWrite carried. */
class MemoryBase : public CCoinsView
{
public:
    // Holds copies of what the cursor showed, because the child's entry may already be erased when
    // a test reads the record.
    struct Written {
        COutPoint outpoint;
        bool spent;
        bool fresh;
    };

    std::map<COutPoint, Coin> coins;
    uint256 best;
    // When false, BatchWrite counts the call and notes the hash but visits no entry, so the
    // child's entries keep their flags.
    bool walk_cursor{true};
    // The counters are mutable because the reads that raise them are const. Separate counts let a
    // test tell whether a cache fetched, peeked or only asked for existence.
    mutable int get_calls{0};
    mutable int peek_calls{0};
    mutable int have_calls{0};
    mutable int best_calls{0};
    int batch_calls{0};
    std::vector<Written> last_batch;
    uint256 last_batch_hash;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override
    {
        ++get_calls;
        return Find(outpoint);
    }
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override
    {
        ++peek_calls;
        return Find(outpoint);
    }
    bool HaveCoin(const COutPoint& outpoint) const override
    {
        ++have_calls;
        return Find(outpoint).has_value();
    }
    uint256 GetBestBlock() const override
    {
        ++best_calls;
        return best;
    }
    std::vector<uint256> GetHeadBlockHashes() const override { return {}; }
    // Applies the child's dirty entries to the map in cursor order and then takes over the best
    // block hash. The previous record is cleared first, so last_batch describes one call only.
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override
    {
        ++batch_calls;
        last_batch.clear();
        last_batch_hash = hashBlock;
        if (!walk_cursor) return;
        // The cursor may erase the current entry when it advances, so everything needed from it is
        // read or moved inside the body. The continue for entries that are not dirty still goes
        // through the advance.
        for (auto* it = cursor.Begin(); it != cursor.End(); it = cursor.AdvanceAndMaybeErase(*it)) {
            if (!it->second.IsDirty()) continue;
            // Recorded before the coin can be moved out below, while the entry is still whole.
            last_batch.push_back({it->first, it->second.coin.IsSpent(), it->second.IsFresh()});
            if (it->second.coin.IsSpent()) {
                // Erasing an outpoint the map does not hold does nothing, so a spend of an unknown
                // coin is harmless here.
                coins.erase(it->first);
            } else if (cursor.WillDropEntry(*it)) {
                // The coin may be moved only because the cursor is about to drop the entry. When
                // the child keeps it, as in a sync, moving would leave a hollow coin in the child,
                // so the other branch copies.
                coins[it->first] = std::move(it->second.coin);
            } else {
                coins[it->first] = it->second.coin;
            }
        }
        best = hashBlock;
    }
    std::unique_ptr<CCoinsViewCursor> NewCursor() const override { return nullptr; }
    std::size_t EstimateDiskSize() const override { return 0; }

private:
    // Shared by the three reads and itself uncounted, so one call through the interface raises
    // exactly one counter. It returns a copy of the coin.
    std::optional<Coin> Find(const COutPoint& outpoint) const
    {
        const auto it = coins.find(outpoint);
        if (it == coins.end()) return std::nullopt;
        return it->second;
    }
};

/** A cache whose map, flags, list and counters the tests can read, and set up directly where no operation reaches. */
class InspectableCache : public CCoinsViewCache
{
public:
    using CCoinsViewCache::CCoinsViewCache;

    /** The entry's flags, or none when absent. */
    std::optional<uint8_t> Flags(const COutPoint& outpoint) const
    {
        // Looks in the map directly instead of through AccessCoin, so inspecting an outpoint
        // neither reads the base nor adds an entry.
        const auto it = cacheCoins.find(outpoint);
        if (it == cacheCoins.end()) return std::nullopt;
        return static_cast<uint8_t>((it->second.IsDirty() ? DIRTY : 0) | (it->second.IsFresh() ? FRESH : 0));
    }
    // Null means the cache has no entry, which differs from an entry holding a spent coin. The
    // pointer is into the map and lasts only until that entry is erased.
    const Coin* Entry(const COutPoint& outpoint) const
    {
        const auto it = cacheCoins.find(outpoint);
        return it == cacheCoins.end() ? nullptr : &it->second.coin;
    }
    uint64_t DirtyCount() const { return m_dirty_count; }
    uint64_t Usage() const { return cachedCoinsUsage; }
    std::size_t Buckets() const { return cacheCoins.bucket_count(); }
    std::size_t Chunks() const { return m_cache_coins_memory_resource.NumAllocatedChunks(); }
    void Rebuild() { RebuildCacheMemory(); }

    std::vector<COutPoint> DirtyList() const
    {
        std::vector<COutPoint> list;
        // The list is circular: it starts after the sentinel and ends on reaching it again, so an
        // empty list gives an empty vector.
        for (auto* it = m_sentinel.second.Next(); it != &m_sentinel; it = it->second.Next()) list.push_back(it->first);
        return list;
    }

    /** Puts an entry in place with the given flags, keeping the counters, whether or not the flags make sense. */
    void ForceEntry(const COutPoint& outpoint, Coin coin, uint8_t flags)
    {
        // Expects an outpoint that is not cached yet. try_emplace would return an existing entry,
        // and the additions below would then count on top of its old usage and dirty state.
        auto& pair = *cacheCoins.try_emplace(outpoint).first;
        pair.second.coin = std::move(coin);
        // Measured on the stored coin, since the parameter has been moved from by now.
        cachedCoinsUsage += pair.second.coin.DynamicMemoryUsage();
        // Only DIRTY raises the dirty counter; FRESH links the entry and sets its flag without
        // being counted.
        if (flags & DIRTY) {
            CCoinsCacheEntry::SetDirty(pair, m_sentinel);
            ++m_dirty_count;
        }
        if (flags & FRESH) CCoinsCacheEntry::SetFresh(pair, m_sentinel);
    }

    /** Every entry with its flags (in key order), the dirty list in its order, and both counters. */
    std::string Snapshot() const
    {
        // The hash map iterates in an order that depends on hashing and bucket count. Sorting by
        // outpoint makes two caches with equal content give equal strings.
        std::map<COutPoint, std::string> entries;
        for (const auto& [outpoint, entry] : cacheCoins) {
            entries[outpoint] = Describe(entry.coin) + " flags " + std::to_string(*Flags(outpoint));
        }
        std::ostringstream s;
        for (const auto& [outpoint, text] : entries) s << outpoint.ToString() << " " << text << "\n";
        s << "list:";
        for (const auto& outpoint : DirtyList()) s << " " << outpoint.ToString();
        // Reads hashBlock itself, because GetBestBlock would ask the base while the hash is null
        // and so disturb what is being observed.
        s << "\ndirty " << m_dirty_count << " usage " << cachedCoinsUsage << " best " << hashBlock.ToString();
        return s.str();
    }
};

// Works out the expected estimate independently from three parts: pool chunks, heap blocks of
// scripts and the bucket array.
std::size_t ExpectedDynamicUsage(const InspectableCache& cache)
{
    const std::size_t buckets = 8 * cache.Buckets();
    // The bucket array has 8 bytes per bucket and is rounded as one heap block: 13 buckets are 104
    // bytes, 104 + 31 = 135, and clearing the low four bits gives 128. With no buckets there is no
    // block, so nothing is added.
    return cache.Chunks() * CHUNK_USAGE + cache.Usage() + (buckets == 0 ? 0 : (buckets + 31) & ~std::size_t{15});
}

CTransaction MakeTransaction(bool coinbase, std::size_t outputs)
{
    CMutableTransaction tx;
    tx.vin.resize(1);
    // A single input whose prevout stays null is what makes a transaction a coinbase. The ordinary
    // one spends Op(999, 3), the outpoint the HasAllInputs tests place in the base.
    if (!coinbase) tx.vin[0].prevout = Op(999, 3);
    for (std::size_t i = 0; i < outputs; ++i) tx.vout.emplace_back(1000 + static_cast<CAmount>(i), FilledScript(25));
    return CTransaction{tx};
}
} // namespace

TEST(Coin, PackedWordIsHeightTimesTwoPlusCoinbaseFlag)
{
    struct Case {
        uint32_t height;
        bool coinbase;
        uint32_t word;
    };
    // Height 100 with the coinbase flag packs to 100 * 2 + 1 = 201. The largest height,
    // 0x7fffffff, fills all 32 bits when the flag is set, which shows that neither field spills
    // into the other.
    for (const Case& c : {Case{100, true, 201}, Case{100, false, 200}, Case{0x7fffffff, true, 0xffffffff}, Case{0, false, 0}}) {
        const Coin coin{CTxOut{1, CScript{}}, static_cast<int>(c.height), c.coinbase};
        uint32_t word;
        static_assert(sizeof(Coin) == sizeof(CTxOut) + 8, "the word follows the output");
        // Reads the packed word from raw memory just behind the output, so the layout is checked
        // as well as the accessors. The static_assert above keeps this offset valid: it stops the
        // build if Coin has a different size.
        std::memcpy(&word, reinterpret_cast<const unsigned char*>(&coin) + sizeof(CTxOut), sizeof(word));
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(coin.nHeight, c.height);
        EXPECT_EQ(coin.IsCoinBase(), c.coinbase);
    }
}

TEST(Coin, SpentExactlyWhenValueIsMinusOne)
{
    EXPECT_TRUE(Coin().IsSpent());
    // Zero is a valid amount for an unspent coin, and -2 below is not taken as spent either: the
    // test is for equality with -1, not for a negative value.
    EXPECT_FALSE(MakeCoin(0).IsSpent());
    EXPECT_TRUE(MakeCoin(-1).IsSpent());
    EXPECT_FALSE(MakeCoin(-2).IsSpent());
}

TEST(Coin, ClearReleasesTheScriptHeapBlock)
{
    Coin coin = MakeCoin(50, 100, 7, true);
    // A 100-byte script lies on the heap and counts as (100 + 31) with the low four bits cleared,
    // which is 128.
    ASSERT_EQ(coin.DynamicMemoryUsage(), 128U);
    coin.Clear();
    EXPECT_TRUE(coin.IsSpent());
    EXPECT_TRUE(coin.out.scriptPubKey.empty());
    // An empty script could still own its old block, so the allocation is checked apart from the
    // size.
    EXPECT_EQ(coin.out.scriptPubKey.allocated_memory(), 0U);
    EXPECT_EQ(coin.DynamicMemoryUsage(), 0U);
    EXPECT_EQ(coin.nHeight, 0U);
    EXPECT_FALSE(coin.IsCoinBase());
}

TEST(Coin, DynamicMemoryUsageCountsOnlyTheHeapBlock)
{
    // Scripts up to 36 bytes are stored inline and cost nothing. At 37 a heap block appears: 37 +
    // 31 = 68, rounded down to a multiple of 16, gives 64.
    const std::vector<std::pair<std::size_t, std::size_t>> cases{{0, 0}, {25, 0}, {36, 0}, {37, 64}, {100, 128}};
    for (const auto& [script_size, usage] : cases) {
        EXPECT_EQ(MakeCoin(1, script_size).DynamicMemoryUsage(), usage) << script_size;
    }
}

TEST(InsertCoin, FlagsFollowOverwriteAndWhatTheEntryWas)
{
    MemoryBase base;
    base.coins[Op(3)] = MakeCoin(30);
    InspectableCache cache{&base};

    // With possible_overwrite false the caller states that the coin is new, so the entry becomes
    // FRESH and a later spend can forget it. With true, as for Op(2), the base might hold a coin
    // and FRESH would be wrong.
    cache.InsertCoin(Op(1), MakeCoin(10), false);
    EXPECT_EQ(cache.Flags(Op(1)), DIRTY | FRESH);
    cache.InsertCoin(Op(2), MakeCoin(20), true);
    EXPECT_EQ(cache.Flags(Op(2)), DIRTY);

    // A spent entry still DIRTY must reach the base: adding again keeps it not FRESH.
    ASSERT_TRUE(cache.SpendOutput(Op(3)));
    // The spend first fetched the coin from the base and then left a spent entry that tells the
    // base to delete it. If the next insert made it FRESH, another spend would erase the entry and
    // the base would keep its old coin.
    ASSERT_EQ(cache.Flags(Op(3)), DIRTY);
    cache.InsertCoin(Op(3), MakeCoin(31, 100), false);
    EXPECT_EQ(cache.Flags(Op(3)), DIRTY);
    EXPECT_EQ(cache.Entry(Op(3))->out.nValue, 31);

    // Overwriting a FRESH coin that may be overwritten keeps FRESH.
    cache.InsertCoin(Op(1), MakeCoin(11), true);
    EXPECT_EQ(cache.Flags(Op(1)), DIRTY | FRESH);

    EXPECT_EQ(cache.DirtyCount(), 3U);
    // Only the 100-byte script of Op(3) is on the heap; the others are inline, so the sum is 0 + 0
    // + 128.
    EXPECT_EQ(cache.Usage(), 128U);
    // Op(1) was written again after Op(2) and Op(3) but keeps its first place, since it was
    // already linked.
    EXPECT_EQ(cache.DirtyList(), (std::vector<COutPoint>{Op(1), Op(2), Op(3)}));
    cache.CheckConsistency();
}

TEST(InsertCoin, MovesTheCoinIn)
{
    InspectableCache cache{&CoinsViewEmpty::Get()};
    Coin coin = MakeCoin(5, 100);
    cache.InsertCoin(Op(1), std::move(coin), false);
    // An emptied source shows that the script was moved into the entry and not copied.
    EXPECT_TRUE(coin.out.scriptPubKey.empty());
    EXPECT_EQ(cache.Entry(Op(1))->out.scriptPubKey.size(), 100U);
}

TEST(InsertCoin, UnspendableScriptsAreNotCached)
{
    InspectableCache cache{&CoinsViewEmpty::Get()};
    // A script starting with 0x6a is refused, even when that is its only byte, and so is one
    // longer than 10'000 bytes. The overwrite argument makes no difference.
    cache.InsertCoin(Op(1), Coin{CTxOut{1, FilledScript(25, 0x6a)}, 1, false}, false);
    cache.InsertCoin(Op(2), Coin{CTxOut{1, FilledScript(1, 0x6a)}, 1, false}, true);
    cache.InsertCoin(Op(3), MakeCoin(1, 10'001), false);
    EXPECT_EQ(cache.CachedEntryCount(), 0U);
    EXPECT_EQ(cache.DirtyCount(), 0U);

    // The limit is inclusive: 10'000 bytes are still cached. An empty script is also kept.
    cache.InsertCoin(Op(4), MakeCoin(1, 10'000), false);
    cache.InsertCoin(Op(5), MakeCoin(1, 0), false);
    EXPECT_EQ(cache.Flags(Op(4)), DIRTY | FRESH);
    EXPECT_EQ(cache.Flags(Op(5)), DIRTY | FRESH);
    cache.CheckConsistency();
}

TEST(InsertCoin, OverwritingAnUnspentCoinThrowsAndChangesNothing)
{
    MemoryBase base;
    base.coins[Op(1)] = MakeCoin(10);
    InspectableCache cache{&base};
    // Sets up the three unspent states an entry can have here: clean, DIRTY and DIRTY+FRESH. An
    // insert without permission to overwrite must refuse all of them.
    ASSERT_FALSE(cache.AccessCoin(Op(1)).IsSpent()); // clean, from the base
    cache.InsertCoin(Op(2), MakeCoin(20, 100), true); // DIRTY
    cache.InsertCoin(Op(3), MakeCoin(30), false);     // DIRTY+FRESH

    for (const COutPoint& outpoint : {Op(1), Op(2), Op(3)}) {
        const std::string before = cache.Snapshot();
        try {
            // The rejected coin's 50-byte script would count 80 bytes, so a usage counter changed
            // before the throw would show up in the snapshot.
            cache.InsertCoin(outpoint, MakeCoin(99, 50), false);
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Attempted to overwrite an unspent coin (when possible_overwrite is false)");
        }
        EXPECT_EQ(cache.Snapshot(), before);
        cache.CheckConsistency();
    }
}

TEST(InsertCoinDeathTest, SpentCoinStops)
{
    InspectableCache cache{&CoinsViewEmpty::Get()};
    // The statement runs in a child process, so the cache in this process stays as it was. The
    // text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(cache.InsertCoin(Op(1), Coin(), true), "!coin.IsSpent\\(\\)");
}

TEST(EmplaceUncheckedCoin, AddsDirtyOnlyAndNeverReplaces)
{
    InspectableCache cache{&CoinsViewEmpty::Get()};
    cache.EmplaceUncheckedCoin(Op(1), MakeCoin(10, 100));
    // The entry is not FRESH even though the base is empty: this method makes no claim about what
    // lies below.
    EXPECT_EQ(cache.Flags(Op(1)), DIRTY);
    EXPECT_EQ(cache.DirtyCount(), 1U);
    EXPECT_EQ(cache.Usage(), 128U);

    const std::string before = cache.Snapshot();
    Coin other = MakeCoin(20, 100);
    // std::move only offers the coin. As the outpoint is already present the offer is not taken,
    // and neither counter moves.
    cache.EmplaceUncheckedCoin(Op(1), std::move(other));
    EXPECT_EQ(cache.Snapshot(), before);
    // Not taken: the caller still has its coin.
    EXPECT_EQ(other.out.scriptPubKey.size(), 100U);
    cache.CheckConsistency();
}

TEST(SpendOutput, FreshCoinLeavesNothingToFlush)
{
    MemoryBase base;
    InspectableCache cache{&base};
    cache.InsertCoin(Op(1), MakeCoin(10, 100), false);
    cache.InsertCoin(Op(2), MakeCoin(20), false);
    ASSERT_EQ(cache.DirtyCount(), 2U);

    Coin moved;
    // The base has never heard of a FRESH coin, so the entry is erased outright instead of staying
    // as a spent marker. Its 128 bytes leave the usage counter along with the coin.
    ASSERT_TRUE(cache.SpendOutput(Op(1), &moved));
    EXPECT_EQ(moved.out.nValue, 10);
    EXPECT_EQ(moved.out.scriptPubKey.size(), 100U);
    EXPECT_FALSE(cache.Flags(Op(1)).has_value());
    EXPECT_EQ(cache.DirtyCount(), 1U);
    EXPECT_EQ(cache.Usage(), 0U);
    cache.CheckConsistency();

    cache.FlushToBase();
    ASSERT_EQ(base.last_batch.size(), 1U);
    EXPECT_EQ(base.last_batch[0].outpoint, Op(2));
}

TEST(SpendOutput, CleanBaseCoinBecomesDirtySpentAndGoesDown)
{
    for (const bool sync : {false, true}) {
        MemoryBase base;
        base.coins[Op(1)] = MakeCoin(10, 100);
        InspectableCache cache{&base};
        // The coin is pulled in from the base and then spent. The entry must remain, DIRTY and
        // without FRESH, because the base still holds the coin and has to be told to delete it.
        ASSERT_TRUE(cache.SpendOutput(Op(1)));
        EXPECT_EQ(cache.Flags(Op(1)), DIRTY);
        EXPECT_TRUE(cache.Entry(Op(1))->IsSpent());
        EXPECT_EQ(cache.Entry(Op(1))->DynamicMemoryUsage(), 0U);
        EXPECT_EQ(cache.Usage(), 0U);
        EXPECT_EQ(cache.CachedEntryCount(), 1U); // spent DIRTY entries count
        cache.CheckConsistency();

        if (sync) {
            cache.SyncToBase();
        } else {
            cache.FlushToBase();
        }
        ASSERT_EQ(base.last_batch.size(), 1U);
        EXPECT_TRUE(base.last_batch[0].spent);
        EXPECT_FALSE(base.coins.count(Op(1)));
        // A sync normally keeps entries, but a spent one has no further use once the base has
        // deleted the coin, so both variants end with an empty cache.
        EXPECT_EQ(cache.CachedEntryCount(), 0U);
        cache.CheckConsistency();
    }
}

TEST(SpendOutput, AnEntrySpentInTheCacheAnswersTrueWithASpentCoin)
{
    MemoryBase base;
    base.coins[Op(1)] = MakeCoin(10);
    InspectableCache cache{&base};
    ASSERT_TRUE(cache.SpendOutput(Op(1)));
    // Starts as an unspent coin, so a call that returned true without writing to it would be
    // noticed.
    Coin moved{MakeCoin(99)};
    // The base still holds the coin, but the cache's spent entry answers without asking it.
    EXPECT_TRUE(cache.SpendOutput(Op(1), &moved));
    EXPECT_TRUE(moved.IsSpent());
    // The single read belongs to the first spend; the second was answered by the cached entry.
    EXPECT_EQ(base.get_calls, 1);
    EXPECT_EQ(cache.Flags(Op(1)), DIRTY);
    EXPECT_EQ(cache.DirtyCount(), 1U);
    cache.CheckConsistency();
}

TEST(SpendOutput, UnknownOutpointChangesNothing)
{
    MemoryBase base;
    InspectableCache cache{&base};
    cache.InsertCoin(Op(1), MakeCoin(10), true);
    const std::string before = cache.Snapshot();
    EXPECT_FALSE(cache.SpendOutput(Op(2)));
    EXPECT_EQ(cache.Snapshot(), before);
    // The base was asked once, and its negative answer left no entry behind.
    EXPECT_EQ(base.get_calls, 1);
}

namespace {
// Inputs keep the order of the given outpoints, which the FetchInputs tests need when they match
// entries to inputs by index.
CTransaction Spending(const std::vector<COutPoint>& prevouts)
{
    CMutableTransaction tx;
    for (const COutPoint& prevout : prevouts) tx.vin.emplace_back(prevout);
    tx.vout.emplace_back(1, FilledScript(25));
    return CTransaction{tx};
}
} // namespace

TEST(FetchInputs, OneLookupEachAndSpendsInPlaceAsSpendOutputWould)
{
    // A clean coin from the base, a FRESH one, a DIRTY one and a coin of the base already cached.
    const auto fill{[](MemoryBase& base, InspectableCache& cache) {
        // Runs on both stacks so that they start alike. One cache is then spent through
        // FetchInputs and SpendFetched, the twin through SpendOutput, and the twin serves as the
        // reference.
        base.coins[Op(1)] = MakeCoin(10, 100);
        base.coins[Op(4)] = MakeCoin(40);
        cache.InsertCoin(Op(2), MakeCoin(20), false);
        cache.ForceEntry(Op(3), MakeCoin(30, 50), DIRTY);
        cache.AccessCoin(Op(4));
    }};
    const CTransaction tx{Spending({Op(1), Op(2), Op(3), Op(4)})};
    MemoryBase base, twin_base;
    InspectableCache cache{&base}, twin{&twin_base};
    fill(base, cache);
    fill(twin_base, twin);

    // Filling already read Op(4) from the base, so the count is taken here and only the difference
    // is checked.
    const int base_reads{base.get_calls};
    // Receives one pointer per input, in input order. Spending a FRESH entry erases it from the
    // map, so a pointer must not be used again after its own spend.
    std::vector<CoinsCachePair*> entries;
    ASSERT_TRUE(cache.FetchInputs(tx, entries));
    EXPECT_EQ(base.get_calls - base_reads, 1) << "only the coin not cached yet is read";
    ASSERT_EQ(entries.size(), 4U);
    // Entries stay where they are while the map grows and rehashes.
    for (unsigned i = 100; i < 2100; ++i) cache.InsertCoin(Op(i), MakeCoin(i), false);
    for (unsigned i = 100; i < 2100; ++i) twin.InsertCoin(Op(i), MakeCoin(i), false);
    for (size_t j = 0; j < entries.size(); ++j) {
        EXPECT_EQ(entries[j]->first, tx.vin[j].prevout);
        EXPECT_EQ(&entries[j]->second.coin, cache.Entry(tx.vin[j].prevout));
    }

    for (size_t j = 0; j < entries.size(); ++j) {
        Coin moved, twin_moved;
        // Inputs are spent one at a time, and the second erases its entry. The pointers for later
        // inputs must survive that, as they survived the growth above.
        cache.SpendFetched(*entries[j], moved);
        ASSERT_TRUE(twin.SpendOutput(tx.vin[j].prevout, &twin_moved));
        EXPECT_EQ(Describe(moved), Describe(twin_moved));
        EXPECT_EQ(moved.out.nValue, 10 * static_cast<CAmount>(j + 1));
        // Before the first spend the caches differ, because FetchInputs has already cached Op(1)
        // while the twin reads it only inside SpendOutput. They match from the first comparison
        // onwards.
        EXPECT_EQ(cache.Snapshot(), twin.Snapshot()) << "after input " << j;
        cache.CheckConsistency();
    }
    EXPECT_FALSE(cache.Flags(Op(2)).has_value()) << "a FRESH coin leaves nothing behind";
    EXPECT_EQ(cache.Flags(Op(1)), DIRTY);
    cache.FlushToBase();
    twin.FlushToBase();
    ASSERT_EQ(base.coins.size(), twin_base.coins.size());
    for (const auto& [outpoint, coin] : base.coins) EXPECT_EQ(Describe(coin), Describe(twin_base.coins.at(outpoint)));
}

TEST(FetchInputs, AMissingOrSpentInputFails)
{
    MemoryBase base;
    base.coins[Op(1)] = MakeCoin(10);
    base.coins[Op(2)] = MakeCoin(20);
    InspectableCache cache{&base};
    ASSERT_TRUE(cache.SpendOutput(Op(2)));
    std::vector<CoinsCachePair*> entries;
    // Covers an input spent in the cache, an unknown transaction, and a known transaction with an
    // output index that does not exist. Op(1) comes first and is good, so the failure is due to
    // the second input.
    for (const COutPoint& bad : {Op(2), Op(3), Op(1, 1)}) {
        SCOPED_TRACE(bad.ToString());
        EXPECT_FALSE(cache.FetchInputs(Spending({Op(1), bad}), entries));
        // A spent entry may be present, as Op(2) is; what must not appear is an unspent coin for
        // the bad outpoint.
        EXPECT_FALSE(cache.Flags(bad).has_value() && !cache.Entry(bad)->IsSpent()) << "nothing unspent is made up";
    }
    // The failed calls did not spend Op(1), so it can still be fetched, with the same vector
    // passed in again.
    EXPECT_TRUE(cache.FetchInputs(Spending({Op(1)}), entries));
    cache.CheckConsistency();
}

TEST(DropCachedCoin, DropsOnlyCleanEntriesAndTheirExactUsage)
{
    MemoryBase base;
    base.coins[Op(1)] = MakeCoin(10, 100);
    base.coins[Op(2)] = MakeCoin(20, 37);
    InspectableCache cache{&base};
    cache.AccessCoin(Op(1));
    cache.AccessCoin(Op(2));
    cache.InsertCoin(Op(3), MakeCoin(30, 100), true);
    // Two 100-byte scripts count 128 each and the 37-byte script counts 64.
    ASSERT_EQ(cache.Usage(), 128U + 64U + 128U);

    cache.DropCachedCoin(Op(1));
    EXPECT_FALSE(cache.Flags(Op(1)).has_value());
    EXPECT_EQ(cache.Usage(), 64U + 128U);
    // The DIRTY entry is the only place that knows about this coin, so dropping it would lose a
    // change the base has not received. The request is ignored.
    cache.DropCachedCoin(Op(3));
    EXPECT_EQ(cache.Flags(Op(3)), DIRTY);
    // Dropping an outpoint that was never cached does nothing.
    cache.DropCachedCoin(Op(4));
    EXPECT_EQ(cache.CachedEntryCount(), 2U);
    EXPECT_EQ(cache.Usage(), 64U + 128U);
    cache.CheckConsistency();
}

TEST(PeekCoin, SpentEntryAnswersNoneAndNothingIsInserted)
{
    MemoryBase base;
    base.coins[Op(1)] = MakeCoin(10);
    base.coins[Op(2)] = MakeCoin(20);
    InspectableCache middle{&base};
    InspectableCache top{&middle};

    ASSERT_TRUE(top.SpendOutput(Op(1))); // pulls the coin through the middle cache, then spends it on top
    EXPECT_FALSE(top.PeekCoin(Op(1)).has_value());
    // The middle cache keeps its unspent copy, because the spend exists only in the top cache
    // until it is written down.
    EXPECT_TRUE(middle.PeekCoin(Op(1)).has_value());

    const int gets = base.get_calls;
    const auto peeked = top.PeekCoin(Op(2));
    ASSERT_TRUE(peeked.has_value());
    EXPECT_EQ(peeked->out.nValue, 20);
    EXPECT_FALSE(top.Flags(Op(2)).has_value());
    EXPECT_FALSE(middle.Flags(Op(2)).has_value());
    // A peek travels down as peeks through both caches, so the base's GetCoin count stays the same
    // and no layer stores the coin.
    EXPECT_EQ(base.get_calls, gets);
    EXPECT_FALSE(top.PeekCoin(Op(3)).has_value());
    EXPECT_EQ(top.CachedEntryCount(), 1U);
}

TEST(HasCachedCoin, NeverReadsTheBase)
{
    MemoryBase base;
    base.coins[Op(1)] = MakeCoin(10);
    InspectableCache cache{&base};
    // The base does hold this coin; the answer is about the cache's own entries only.
    EXPECT_FALSE(cache.HasCachedCoin(Op(1)));
    EXPECT_EQ(base.get_calls + base.peek_calls + base.have_calls, 0);
    cache.AccessCoin(Op(1));
    EXPECT_TRUE(cache.HasCachedCoin(Op(1)));
    cache.SpendOutput(Op(1));
    // The spent entry is still in the map but does not count as a cached coin.
    EXPECT_FALSE(cache.HasCachedCoin(Op(1)));
}

TEST(GetBestBlock, NullAnswerIsAskedForAgain)
{
    MemoryBase base;
    InspectableCache cache{&base};
    EXPECT_TRUE(cache.GetBestBlock().IsNull());
    EXPECT_TRUE(cache.GetBestBlock().IsNull());
    // A null hash doubles as the mark for not known yet, so it is not remembered and both calls
    // reach the base.
    EXPECT_EQ(base.best_calls, 2);

    base.best = Op(7).hash.ToUint256();
    EXPECT_EQ(cache.GetBestBlock(), base.best);
    EXPECT_EQ(cache.GetBestBlock(), base.best);
    // The first non-null answer is kept: 2 earlier calls plus 1 gives 3, and the last query stays
    // in the cache.
    EXPECT_EQ(base.best_calls, 3);
}

TEST(AccessCoin, MissingCoinsGiveTheEmptyCoinAndAreNotRemembered)
{
    MemoryBase base;
    InspectableCache cache{&base};
    // Compares addresses: a missing coin is reported by a reference to the one shared EMPTY_COIN,
    // not by a new object.
    EXPECT_EQ(&cache.AccessCoin(Op(1)), &EMPTY_COIN);
    EXPECT_EQ(&cache.AccessCoin(Op(1)), &EMPTY_COIN);
    // Nothing is stored for a miss, so the second access asks the base again.
    EXPECT_EQ(base.get_calls, 2);
    EXPECT_EQ(cache.CachedEntryCount(), 0U);
}

TEST(CoinsConstants, EmptyCoinIsSpentAndTheBoundCountsTheSmallestOutputs)
{
    EXPECT_EQ(EMPTY_COIN.out.nValue, -1);
    EXPECT_TRUE(EMPTY_COIN.out.scriptPubKey.empty());
    EXPECT_EQ(EMPTY_COIN.nHeight, 0U);
    EXPECT_FALSE(EMPTY_COIN.IsCoinBase());
    EXPECT_TRUE(EMPTY_COIN.IsSpent());

    // 4,000,000 / 36 rounded down, never rounded up to 111,112.
    EXPECT_EQ(OUTPUT_INDEX_BOUND, 111'111U);
    // An empty output serialises to 9 bytes, 8 for the value and 1 for the script length. Times
    // the factor 4 this gives 36, and integer division does the rounding down.
    EXPECT_EQ(OUTPUT_INDEX_BOUND, MAX_BLOCK_WEIGHT / (WITNESS_SCALE_FACTOR * GetSerializeSize(CTxOut())));
}

TEST(AccessCoinByTxid, FindsTheFirstUnspentOutput)
{
    MemoryBase base;
    base.coins[Op(1, 3)] = MakeCoin(13);
    base.coins[Op(1, 7)] = MakeCoin(17);
    base.coins[Op(1, 8)] = MakeCoin(18);
    InspectableCache cache{&base};
    cache.InsertCoin(Op(1, 0), MakeCoin(10), false);
    // Output 0 was FRESH, so spending it removes the entry, and the search must get past a plain
    // gap there. Output 3 instead stays as a spent entry that hides the base's coin.
    ASSERT_TRUE(cache.SpendOutput(Op(1, 0)));
    ASSERT_TRUE(cache.SpendOutput(Op(1, 3))); // spent here though the base still holds it
    // Outputs 7 and 8 are both unspent; the lower index wins, so the value is 17.
    EXPECT_EQ(cache.AccessCoinByTxid(Op(1).hash).out.nValue, 17);
}

TEST(AccessCoinByTxid, GivesTheEmptyCoinAfterEveryPossibleOutput)
{
    MemoryBase base;
    base.coins[Op(1, 111'111)] = MakeCoin(1); // one past the last output any block can hold
    InspectableCache cache{&base};
    EXPECT_EQ(&cache.AccessCoinByTxid(Op(1).hash), &EMPTY_COIN);
    // Indexes 0 to 111'110 are each read once, which makes 111'111 reads. The search stops before
    // the index at which the base has a coin.
    EXPECT_EQ(base.get_calls, 111'111);
    EXPECT_EQ(cache.CachedEntryCount(), 0U);
}

TEST(HasAllInputs, CoinbaseAsksNothing)
{
    MemoryBase base;
    InspectableCache cache{&base};
    // A coinbase has no real previous output, so the answer is true without a single lookup.
    EXPECT_TRUE(cache.HasAllInputs(MakeTransaction(true, 1)));
    EXPECT_EQ(base.get_calls + base.have_calls + base.peek_calls, 0);
    EXPECT_FALSE(cache.HasAllInputs(MakeTransaction(false, 1)));
    base.coins[Op(999, 3)] = MakeCoin(5);
    // The earlier negative answer was not cached, so the coin now added to the base is found.
    EXPECT_TRUE(cache.HasAllInputs(MakeTransaction(false, 1)));
}

namespace {
/** A cache whose HaveCoin answers from a list, counting calls: shows the interface is used. */
class OverridingCache : public InspectableCache
{
public:
    using InspectableCache::InspectableCache;
    std::vector<bool> answers;
    mutable std::size_t calls{0};
    // Calls use up the answers in order. One call more than expected makes at() throw, so surplus
    // queries fail the test.
    bool HaveCoin(const COutPoint&) const override { return answers.at(calls++); }
};
} // namespace

TEST(HasAllInputs, UsesTheViewsHaveCoin)
{
    MemoryBase base;
    base.coins[Op(999, 3)] = MakeCoin(5);
    OverridingCache cache{&base};
    // The base holds the coin but the override denies it, so a false result proves that the check
    // went through HaveCoin and not straight to the map or the base.
    cache.answers = {false};
    EXPECT_FALSE(cache.HasAllInputs(MakeTransaction(false, 1)));
    EXPECT_EQ(cache.calls, 1U);
}

TEST(AddTransactionCoins, CoinbaseOutputsMayOverwriteOthersMayNot)
{
    InspectableCache cache{&CoinsViewEmpty::Get()};
    const CTransaction coinbase = MakeTransaction(true, 2);
    const CTransaction spend = MakeTransaction(false, 2);
    AddTransactionCoins(cache, coinbase, 5);
    AddTransactionCoins(cache, spend, 6);
    for (uint32_t i = 0; i < 2; ++i) {
        // Coinbase outputs are added as possible overwrites, so they are not FRESH even with
        // nothing below. Outputs of ordinary transactions are taken as new and become FRESH.
        EXPECT_EQ(cache.Flags(COutPoint(coinbase.GetHash(), i)), DIRTY);
        EXPECT_EQ(cache.Flags(COutPoint(spend.GetHash(), i)), DIRTY | FRESH);
        const Coin& coin = cache.AccessCoin(COutPoint(coinbase.GetHash(), i));
        EXPECT_EQ(coin.nHeight, 5U);
        EXPECT_TRUE(coin.IsCoinBase());
        EXPECT_FALSE(cache.AccessCoin(COutPoint(spend.GetHash(), i)).IsCoinBase());
    }
    // A repeated coinbase overwrites; a repeated ordinary transaction is a logic error.
    AddTransactionCoins(cache, coinbase, 7);
    EXPECT_THROW(AddTransactionCoins(cache, spend, 7), std::logic_error);
}

TEST(AddTransactionCoins, CheckAsksTheViewsHaveCoinPerOutput)
{
    OverridingCache cache{&CoinsViewEmpty::Get()};
    // The view claims that only output 0 exists. With the check switched on, that answer decides
    // the overwrite permission, so output 0 lacks FRESH though no coin was there.
    cache.answers = {true, false, false};
    const CTransaction tx = MakeTransaction(false, 3);
    AddTransactionCoins(cache, tx, 5, true);
    EXPECT_EQ(cache.calls, 3U);
    EXPECT_EQ(cache.Flags(COutPoint(tx.GetHash(), 0)), DIRTY);
    EXPECT_EQ(cache.Flags(COutPoint(tx.GetHash(), 1)), DIRTY | FRESH);
    EXPECT_EQ(cache.Flags(COutPoint(tx.GetHash(), 2)), DIRTY | FRESH);
}

namespace {
// The states the entry for Op(1) can be in, for parent and child alike. THROWS is not a state to
// set up: as an expected result it means the merge must fail.
enum class State { ABSENT, CLEAN, DIRTY, DIRTY_FRESH, SPENT_DIRTY, SPENT_FRESH, THROWS };

const char* Name(State s)
{
    switch (s) {
    case State::ABSENT: return "absent";
    case State::CLEAN: return "clean";
    case State::DIRTY: return "dirty";
    case State::DIRTY_FRESH: return "dirty+fresh";
    case State::SPENT_DIRTY: return "spent dirty";
    case State::SPENT_FRESH: return "spent fresh";
    case State::THROWS: return "throws";
    }
    return "?";
}

// Sets up Op(1) directly with the wanted flags, because some states, such as a spent FRESH entry,
// are not reached by ordinary spending. The spent states ignore the given coin and store an empty
// one.
void Place(InspectableCache& cache, State state, Coin coin)
{
    switch (state) {
    case State::ABSENT: return;
    case State::CLEAN: return cache.ForceEntry(Op(1), std::move(coin), 0);
    case State::DIRTY: return cache.ForceEntry(Op(1), std::move(coin), DIRTY);
    case State::DIRTY_FRESH: return cache.ForceEntry(Op(1), std::move(coin), DIRTY | FRESH);
    case State::SPENT_DIRTY: return cache.ForceEntry(Op(1), Coin(), DIRTY);
    case State::SPENT_FRESH: return cache.ForceEntry(Op(1), Coin(), DIRTY | FRESH);
    case State::THROWS: break;
    }
    // Reached only for THROWS, which cannot be placed in a cache.
    FAIL();
}

// The reverse of Place: names the state from the entry's presence, its spent mark and its flags.
State Observe(const InspectableCache& cache)
{
    const auto flags = cache.Flags(Op(1));
    if (!flags) return State::ABSENT;
    const bool spent = cache.Entry(Op(1))->IsSpent();
    if (spent) return *flags == DIRTY ? State::SPENT_DIRTY : State::SPENT_FRESH;
    if (*flags == 0) return State::CLEAN;
    if (*flags == DIRTY) return State::DIRTY;
    if (*flags == (DIRTY | FRESH)) return State::DIRTY_FRESH;
    // An unspent entry that is FRESH without DIRTY matches no expected outcome. Cases expecting
    // THROWS never get as far as this comparison, so returning it makes the test fail.
    return State::THROWS;
}
} // namespace

TEST(BatchWrite, ParentEntryAfterMergingEachChildState)
{
    using S = State;
    struct Case {
        S parent;
        S child;
        S result;
        bool child_value; // the parent ends with the child's coin
    };
    // Five parent states against five child states, 25 rows. A clean child entry changes nothing.
    // A FRESH child over an unspent parent coin contradicts itself and throws. A spent child over
    // a DIRTY+FRESH parent removes the entry, since nothing below knows the coin. Over a spent
    // dirty parent, a FRESH child loses FRESH, because the parent's pending deletion must still
    // reach its base.
    const std::vector<Case> cases{
        {S::ABSENT, S::CLEAN, S::ABSENT, false},
        {S::ABSENT, S::DIRTY, S::DIRTY, true},
        {S::ABSENT, S::DIRTY_FRESH, S::DIRTY_FRESH, true},
        {S::ABSENT, S::SPENT_DIRTY, S::SPENT_DIRTY, false},
        {S::ABSENT, S::SPENT_FRESH, S::ABSENT, false},
        {S::CLEAN, S::CLEAN, S::CLEAN, false},
        {S::CLEAN, S::DIRTY, S::DIRTY, true},
        {S::CLEAN, S::DIRTY_FRESH, S::THROWS, false},
        {S::CLEAN, S::SPENT_DIRTY, S::SPENT_DIRTY, false},
        {S::CLEAN, S::SPENT_FRESH, S::THROWS, false},
        {S::DIRTY, S::CLEAN, S::DIRTY, false},
        {S::DIRTY, S::DIRTY, S::DIRTY, true},
        {S::DIRTY, S::DIRTY_FRESH, S::THROWS, false},
        {S::DIRTY, S::SPENT_DIRTY, S::SPENT_DIRTY, false},
        {S::DIRTY, S::SPENT_FRESH, S::THROWS, false},
        {S::DIRTY_FRESH, S::CLEAN, S::DIRTY_FRESH, false},
        {S::DIRTY_FRESH, S::DIRTY, S::DIRTY_FRESH, true},
        {S::DIRTY_FRESH, S::DIRTY_FRESH, S::THROWS, false},
        {S::DIRTY_FRESH, S::SPENT_DIRTY, S::ABSENT, false},
        {S::DIRTY_FRESH, S::SPENT_FRESH, S::THROWS, false},
        {S::SPENT_DIRTY, S::CLEAN, S::SPENT_DIRTY, false},
        {S::SPENT_DIRTY, S::DIRTY, S::DIRTY, true},
        {S::SPENT_DIRTY, S::DIRTY_FRESH, S::DIRTY, true},
        {S::SPENT_DIRTY, S::SPENT_DIRTY, S::SPENT_DIRTY, false},
        {S::SPENT_DIRTY, S::SPENT_FRESH, S::SPENT_DIRTY, false},
    };
    // Flush moves coins out of the child, sync copies them; both must land the same.
    for (const bool sync : {false, true}) {
        for (const Case& c : cases) {
            const std::string what = std::string(Name(c.parent)) + " <- " + Name(c.child) + (sync ? " (sync)" : " (flush)");
            InspectableCache parent{&CoinsViewEmpty::Get()};
            // Parent and child coins differ in value and script size, 10 with 40 bytes against 20
            // with 100, so the checks below can tell whose coin survived.
            Place(parent, c.parent, MakeCoin(10, 40));
            InspectableCache child{&parent};
            Place(child, c.child, MakeCoin(20, 100));
            const std::string parent_before = parent.Snapshot();
            const std::string child_before = child.Snapshot();

            if (c.result == S::THROWS) {
                EXPECT_THROW(sync ? child.SyncToBase() : child.FlushToBase(), std::logic_error) << what;
                // A refused merge must leave both sides untouched, including flags, list order and
                // counters.
                EXPECT_EQ(parent.Snapshot(), parent_before) << what;
                EXPECT_EQ(child.Snapshot(), child_before) << what;
                continue;
            }
            if (sync) {
                child.SyncToBase();
            } else {
                child.FlushToBase();
            }
            EXPECT_EQ(Observe(parent), c.result) << what << ": got " << Name(Observe(parent));
            // An absent or spent result has no coin content to compare.
            if (c.result != S::ABSENT && c.result != S::SPENT_DIRTY) {
                const Coin& coin = *parent.Entry(Op(1));
                EXPECT_EQ(coin.out.nValue, c.child_value ? 20 : 10) << what;
                EXPECT_EQ(coin.out.scriptPubKey.size(), c.child_value ? 100U : 40U) << what;
            }
            parent.CheckConsistency();
            if (sync) {
                // The child keeps its unspent coins intact, now clean.
                if (c.child == S::DIRTY || c.child == S::DIRTY_FRESH || c.child == S::CLEAN) {
                    EXPECT_EQ(Observe(child), S::CLEAN) << what;
                    EXPECT_EQ(child.Entry(Op(1))->out.scriptPubKey.size(), 100U) << what;
                } else {
                    // Spent entries have done their work once merged, so even a sync drops them
                    // from the child.
                    EXPECT_EQ(Observe(child), S::ABSENT) << what;
                }
                EXPECT_EQ(child.DirtyCount(), 0U);
            } else {
                EXPECT_EQ(child.CachedEntryCount(), 0U);
                EXPECT_EQ(child.DirtyCount(), 0U);
                EXPECT_EQ(child.Usage(), 0U);
            }
        }
    }
}

TEST(BatchWrite, MisappliedFreshLeavesBothCachesExactlyAsBefore)
{
    for (const bool sync : {false, true}) {
        MemoryBase base;
        InspectableCache parent{&base};
        // The parent has one DIRTY+FRESH and one DIRTY coin, and its best hash differs from the
        // child's, so a partial merge or an early hash update would be visible.
        parent.InsertCoin(Op(2), MakeCoin(20, 40), false);
        parent.InsertCoin(Op(5), MakeCoin(50), true);
        parent.SetBestBlockHash(Op(8).hash.ToUint256());

        // The child never looks below itself before adding, so it takes Op(2) for new.
        InspectableCache child{&parent};
        child.InsertCoin(Op(1), MakeCoin(10, 100), true);
        child.InsertCoin(Op(2), MakeCoin(21, 100), false);
        ASSERT_TRUE(child.SpendOutput(Op(5)));
        child.SetBestBlockHash(Op(9).hash.ToUint256());
        ASSERT_EQ(child.Flags(Op(2)), DIRTY | FRESH);
        // The order matters: the conflicting Op(2) stands between two valid entries. A merge that
        // applied entries as it went would already have written Op(1) to the parent before
        // failing.
        ASSERT_EQ(child.DirtyList(), (std::vector<COutPoint>{Op(1), Op(2), Op(5)}));

        const std::string parent_before = parent.Snapshot();
        const std::string child_before = child.Snapshot();
        try {
            // Both sides of the conditional are void calls, so the loop can test flush and sync
            // with the same expectations.
            sync ? child.SyncToBase() : child.FlushToBase();
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "FRESH flag misapplied to coin that exists in parent cache");
        }
        EXPECT_EQ(parent.Snapshot(), parent_before);
        EXPECT_EQ(child.Snapshot(), child_before);
        parent.CheckConsistency();
        child.CheckConsistency();
    }
}

TEST(FlushToBase, NothingChangedStillWritesTheBestBlock)
{
    MemoryBase base;
    InspectableCache cache{&base};
    base.coins[Op(1)] = MakeCoin(10, 100);
    cache.AccessCoin(Op(1)); // clean: not listed, not written
    const uint256 best = Op(42).hash.ToUint256();
    cache.SetBestBlockHash(best);

    cache.FlushToBase();
    // The batch call happens even without dirty entries, because it also carries the best block
    // hash. Skipping it would leave the base on the old hash.
    EXPECT_EQ(base.batch_calls, 1);
    EXPECT_TRUE(base.last_batch.empty());
    EXPECT_EQ(base.last_batch_hash, best);
    EXPECT_EQ(cache.CachedEntryCount(), 0U);
    EXPECT_EQ(cache.Usage(), 0U);
    EXPECT_EQ(cache.DirtyCount(), 0U);
    EXPECT_EQ(cache.GetBestBlock(), best);
    cache.CheckConsistency();
}

TEST(FlushToBase, WritesInTheOrderEntriesWereFirstMarked)
{
    MemoryBase base;
    base.coins[Op(4)] = MakeCoin(40);
    InspectableCache cache{&base};
    cache.InsertCoin(Op(3), MakeCoin(30), false);
    cache.InsertCoin(Op(1), MakeCoin(10), true);
    cache.SpendOutput(Op(4));
    cache.InsertCoin(Op(3), MakeCoin(31), true); // already listed: keeps its place
    cache.FlushToBase();
    // Three entries were written although Op(3) was inserted twice. It comes first, still FRESH
    // and with its newer value 31, followed by Op(1) and the spent Op(4).
    ASSERT_EQ(base.last_batch.size(), 3U);
    EXPECT_EQ(base.last_batch[0].outpoint, Op(3));
    EXPECT_TRUE(base.last_batch[0].fresh);
    EXPECT_EQ(base.last_batch[1].outpoint, Op(1));
    EXPECT_EQ(base.last_batch[2].outpoint, Op(4));
    EXPECT_TRUE(base.last_batch[2].spent);
    EXPECT_EQ(base.coins[Op(3)].out.nValue, 31);
    EXPECT_FALSE(base.coins.count(Op(4)));
}

TEST(SyncToBase, KeepsOnlyCleanUnspentCoinsWithUnchangedUsage)
{
    MemoryBase base;
    base.coins[Op(1)] = MakeCoin(10, 100);
    base.coins[Op(2)] = MakeCoin(20, 100);
    InspectableCache cache{&base};
    cache.AccessCoin(Op(1));
    cache.SpendOutput(Op(2));
    cache.InsertCoin(Op(3), MakeCoin(30, 100), false);
    cache.InsertCoin(Op(4), MakeCoin(40, 37), true);
    // Op(1) and Op(3) count 128 each, Op(4) counts 64 and the spent Op(2) counts 0, together 320.
    // Dropping Op(2) in the sync therefore leaves the sum unchanged.
    const uint64_t usage = cache.Usage();

    cache.SyncToBase();
    EXPECT_EQ(cache.CachedEntryCount(), 3U);
    for (const COutPoint& outpoint : {Op(1), Op(3), Op(4)}) EXPECT_EQ(cache.Flags(outpoint), uint8_t{0});
    EXPECT_FALSE(cache.Flags(Op(2)).has_value());
    EXPECT_TRUE(cache.DirtyList().empty());
    EXPECT_EQ(cache.DirtyCount(), 0U);
    EXPECT_EQ(cache.Usage(), usage);
    EXPECT_EQ(base.coins.size(), 3U);
    cache.CheckConsistency();
}

TEST(SyncToBase, BaseThatLeavesEntriesListedIsALogicError)
{
    MemoryBase base;
    // This base returns from BatchWrite without advancing the cursor, so the entry is still linked
    // and flagged afterwards. SyncToBase has to notice that instead of treating the coin as
    // written.
    base.walk_cursor = false;
    InspectableCache cache{&base};
    cache.InsertCoin(Op(1), MakeCoin(10), false);
    try {
        cache.SyncToBase();
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Not all unspent flagged entries were cleared");
    }
}

TEST(NewCursor, CachesCannotBeWalked)
{
    InspectableCache cache{&CoinsViewEmpty::Get()};
    CoinsViewOverlay overlay{&cache};
    // The casts give the list a single element type and make the calls go through the base
    // interface.
    for (const CCoinsView* view : {static_cast<const CCoinsView*>(&cache), static_cast<const CCoinsView*>(&overlay)}) {
        try {
            view->NewCursor();
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "CCoinsViewCache cursor iteration not supported.");
        }
    }
    // The empty view answers with a null pointer where the caches throw.
    EXPECT_EQ(CoinsViewEmpty::Get().NewCursor(), nullptr);
}

TEST(CoinsViewEmpty, BatchWriteLeavesTheChildAsARealWriteWould)
{
    // Leaves three kinds of entry: DIRTY+FRESH, DIRTY, and spent but DIRTY. EmplaceUncheckedCoin
    // does not set FRESH, so spending Op(3) keeps its entry instead of erasing it.
    auto fill = [](InspectableCache& cache) {
        cache.InsertCoin(Op(1), MakeCoin(10, 100), false);
        cache.InsertCoin(Op(2), MakeCoin(20), true);
        cache.EmplaceUncheckedCoin(Op(3), MakeCoin(30));
        cache.SpendOutput(Op(3));
    };
    MemoryBase base;
    InspectableCache real{&base};
    InspectableCache empty{&CoinsViewEmpty::Get()};
    fill(real);
    fill(empty);
    real.SyncToBase();
    // The empty view stores nothing, yet it has to walk the cursor to the end: a sync throws if
    // flagged entries remain listed.
    empty.SyncToBase();
    EXPECT_EQ(empty.Snapshot(), real.Snapshot());
    empty.CheckConsistency();

    const CoinsViewEmpty& view = CoinsViewEmpty::Get();
    EXPECT_EQ(&view, &CoinsViewEmpty::Get());
    EXPECT_FALSE(view.GetCoin(Op(1)));
    EXPECT_FALSE(view.PeekCoin(Op(1)));
    EXPECT_FALSE(view.HaveCoin(Op(1)));
    EXPECT_TRUE(view.GetBestBlock().IsNull());
    EXPECT_EQ(view.EstimateDiskSize(), 0U);
}

TEST(CoinsViewOverlay, FillsItselfWithoutFillingTheCacheBelow)
{
    MemoryBase base;
    base.coins[Op(1)] = MakeCoin(10);
    InspectableCache tip{&base};
    CoinsViewOverlay overlay{&tip};
    InspectableCache plain{&tip};

    // The overlay stores the coin in itself but obtains it from the tip without making the tip
    // store it.
    EXPECT_EQ(overlay.AccessCoin(Op(1)).out.nValue, 10);
    EXPECT_TRUE(overlay.HasCachedCoin(Op(1)));
    EXPECT_EQ(tip.CachedEntryCount(), 0U);

    // The ordinary cache reads through GetCoin, which makes the tip fetch and keep the coin. This
    // comes after the check for an empty tip, which it would otherwise spoil.
    EXPECT_EQ(plain.AccessCoin(Op(1)).out.nValue, 10);
    EXPECT_EQ(tip.CachedEntryCount(), 1U);
}

TEST(DynamicMemoryUsage, FollowsChunksCoinsAndBucketsAtEveryStep)
{
    InspectableCache cache{&CoinsViewEmpty::Get()};
    ASSERT_EQ(cache.Chunks(), 1U);
    EXPECT_EQ(cache.DynamicMemoryUsage(), ExpectedDynamicUsage(cache));
    for (unsigned i = 0; i < 5000; ++i) {
        // Every third coin has a heap-allocated script, so usage and bucket count both change
        // during the loop; the estimate is checked after each insert to catch a wrong step at
        // once.
        cache.InsertCoin(Op(i), MakeCoin(i, i % 3 == 0 ? 100 : 25), false);
        ASSERT_EQ(cache.DynamicMemoryUsage(), ExpectedDynamicUsage(cache)) << i;
    }
    for (unsigned i = 0; i < 5000; i += 2) {
        cache.SpendOutput(Op(i));
        ASSERT_EQ(cache.DynamicMemoryUsage(), ExpectedDynamicUsage(cache)) << i;
    }
    // Map nodes come from the pool, not the heap.
    EXPECT_GT(cache.Chunks(), 1U);

    cache.FlushToBase(false);
    // Flushing with false empties the map but keeps its pool chunks for reuse, so the estimate
    // stays above that of a new cache.
    EXPECT_GT(cache.Chunks(), 1U);
    EXPECT_EQ(cache.DynamicMemoryUsage(), ExpectedDynamicUsage(cache));

    for (unsigned i = 0; i < 5000; ++i) cache.InsertCoin(Op(i), MakeCoin(i), false);
    // Passing true also rebuilds the map's memory, which brings it back to the single chunk a new
    // cache starts with.
    cache.FlushToBase(true);
    EXPECT_EQ(cache.Chunks(), 1U);
    EXPECT_EQ(cache.DynamicMemoryUsage(), ExpectedDynamicUsage(cache));
    EXPECT_EQ(cache.Usage(), 0U);
    cache.CheckConsistency();
}

TEST(CoinsCacheDeathTest, ProgrammingErrorsStop)
{
    InspectableCache cache{&CoinsViewEmpty::Get()};
    cache.InsertCoin(Op(1), MakeCoin(1), false);
    // Rebuilding is allowed only on an empty map, since live entries occupy the pool's memory.
    EXPECT_DEATH(cache.Rebuild(), "cacheCoins.size\\(\\) == 0");
    EXPECT_DEATH(CCoinsViewBacked{nullptr}, "in_view");
    MemoryBase base;
    // A base must answer with an unspent coin or with none. Handing back a spent coin breaks that
    // rule, and the cache stops the process instead of storing it.
    base.coins[Op(2)] = Coin();
    InspectableCache over_bad_base{&base};
    EXPECT_DEATH(over_bad_base.AccessCoin(Op(2)), "!ret->second.coin.IsSpent\\(\\)");
}

TEST(FetchCoin, ABaseThatThrowsLeavesNoPlaceholder)
{
    class FlakyBase : public MemoryBase
    {
    public:
        mutable bool fail{true};
        std::optional<Coin> GetCoin(const COutPoint& outpoint) const override
        {
            // std::exchange returns the old flag and clears it in one step, so the first read
            // throws and later reads reach the real map.
            if (std::exchange(fail, false)) throw std::logic_error("transient");
            return MemoryBase::GetCoin(outpoint);
        }
    };
    FlakyBase base;
    base.coins[Op(1)] = MakeCoin(10);
    InspectableCache cache{&base};
    EXPECT_THROW(cache.AccessCoin(Op(1)), std::logic_error);
    // An entry left over from the failed fetch would hold a default coin, which reads as spent,
    // and the retry below would then miss a coin that exists.
    EXPECT_EQ(cache.CachedEntryCount(), 0U);
    EXPECT_EQ(cache.AccessCoin(Op(1)).out.nValue, 10);
    cache.CheckConsistency();
}

TEST(CoinsCache, RandomOperationsOnTwoStackedCachesStayConsistent)
{
    using Model = std::map<COutPoint, Coin>;
    MemoryBase base;
    InspectableCache middle{&base, /*deterministic=*/true};
    InspectableCache top{&middle, /*deterministic=*/true};
    // Each model holds the unspent coins visible at its level, regardless of which layer stores
    // them. Caching a coin or dropping a clean one therefore changes no model.
    Model model_base, model_middle, model_top;
    // The seed is fixed, so a failing step can be repeated.
    std::mt19937 rng{20260417};
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    // Few keys make the operations meet on the same outpoints often, which is where flags from
    // both caches interact.
    constexpr unsigned KEYS = 40;

    for (int step = 0; step < 20'000; ++step) {
        const COutPoint outpoint = Op(pick(KEYS));
        // One number chooses the action by range: 40 in 100 insert, 30 spend, 10 drop, 10 write
        // the top cache down, 6 write the middle one down and 4 discard.
        const unsigned action = pick(100);
        if (action < 40) {
            // Overwrite exactly when a coin is there, as block connection does.
            Coin coin = MakeCoin(step, pick(4) == 0 ? 60 : 25, step, pick(2));
            // Copied first, because the insert moves the script out of the original.
            const Coin copy = coin;
            top.InsertCoin(outpoint, std::move(coin), top.HaveCoin(outpoint));
            model_top[outpoint] = copy;
        } else if (action < 70) {
            Coin moved;
            const bool had = model_top.count(outpoint) > 0;
            const bool spent = top.SpendOutput(outpoint, &moved);
            // Without a coin in the model the result is not checked: it is true when a spent entry
            // is cached and false when nothing is known.
            if (had) {
                ASSERT_TRUE(spent);
                ASSERT_TRUE(SameCoin(moved, model_top[outpoint]));
            }
            model_top.erase(outpoint);
        } else if (action < 80) {
            (pick(2) ? top : middle).DropCachedCoin(outpoint);
        } else if (action < 85) {
            // After writing down, the middle level shows what the top showed, and the top's own
            // view is unchanged. The random argument decides whether the map's memory is rebuilt
            // as well.
            top.FlushToBase(pick(2));
            model_middle = model_top;
        } else if (action < 90) {
            top.SyncToBase();
            model_middle = model_top;
        } else if (action < 93) {
            // Writes the middle cache down even while the top holds unwritten changes; the view
            // from the top must stay the same, so model_top is not touched.
            middle.FlushToBase(pick(2));
            model_base = model_middle;
        } else if (action < 96) {
            middle.SyncToBase();
            model_base = model_middle;
        } else if (action < 98) {
            // Discarding drops the top's unwritten changes, so it shows the middle level's coins
            // again.
            top.DiscardAll();
            model_top = model_middle;
        } else {
            // With both caches emptied, only what had reached the base is left.
            top.DiscardAll();
            middle.DiscardAll();
            model_middle = model_top = model_base;
        }

        top.CheckConsistency();
        middle.CheckConsistency();
        ASSERT_EQ(top.DynamicMemoryUsage(), ExpectedDynamicUsage(top));
        for (unsigned k = 0; k < KEYS; ++k) {
            // Peeking leaves both caches as they are, so these checks do not influence which
            // entries later steps find cached.
            const auto seen_top = top.PeekCoin(Op(k));
            const auto seen_middle = middle.PeekCoin(Op(k));
            ASSERT_EQ(seen_top.has_value(), model_top.count(Op(k)) > 0) << "step " << step << " key " << k;
            ASSERT_EQ(seen_middle.has_value(), model_middle.count(Op(k)) > 0) << "step " << step << " key " << k;
            if (seen_top) {
                ASSERT_TRUE(SameCoin(*seen_top, model_top[Op(k)]));
            }
            if (seen_middle) {
                ASSERT_TRUE(SameCoin(*seen_middle, model_middle[Op(k)]));
            }
        }
        // Equal sizes show that spent coins were really erased from the base and not left behind.
        ASSERT_EQ(base.coins.size(), model_base.size());
    }
}

namespace {
class ThrowingBase : public MemoryBase
{
public:
    // Must be set before a read, since calling an empty std::function throws
    // std::bad_function_call. The return values after the calls matter only if the function
    // returns normally.
    std::function<void()> thrower;
    std::optional<Coin> GetCoin(const COutPoint&) const override
    {
        thrower();
        return std::nullopt;
    }
    std::optional<Coin> PeekCoin(const COutPoint&) const override
    {
        thrower();
        return std::nullopt;
    }
    bool HaveCoin(const COutPoint&) const override
    {
        thrower();
        return false;
    }
};
} // namespace

TEST(CCoinsViewErrorCatcherDeathTest, ReadErrorRunsCallbacksInOrderLogsAndAborts)
{
    ThrowingBase base;
    base.thrower = [] { throw std::runtime_error("disk on fire"); };
    CCoinsViewErrorCatcher catcher{&base};
    // The callbacks write to stderr because a death test matches the child process's stderr; a
    // counter raised there would not be visible in this process.
    catcher.AddReadErrorCallback([] { std::fputs("first callback\n", stderr); });
    catcher.AddReadErrorCallback([] { std::fputs("second callback\n", stderr); });
    const char* expected = "first callback\nsecond callback\n.*Error reading from database: disk on fire";
    // Logging to stderr is switched on inside the statement, so it takes effect in the child
    // process, where the message has to be matched. The inner parentheses keep the comma from
    // splitting the macro argument.
    EXPECT_DEATH((LogToStandardError(), catcher.GetCoin(Op(1))), expected);
    EXPECT_DEATH((LogToStandardError(), catcher.PeekCoin(Op(1))), expected);
    EXPECT_DEATH((LogToStandardError(), catcher.HaveCoin(Op(1))), expected);
    // Through a cache on top: still never a missing coin.
    CCoinsViewCache cache{&catcher};
    // A failed read must end the process. If the cache got an empty answer instead, it would treat
    // an existing coin as missing.
    EXPECT_DEATH((LogToStandardError(), cache.AccessCoin(Op(1))), expected);
}

TEST(CCoinsViewErrorCatcher, OtherExceptionsPassThroughWithoutCallbacks)
{
    ThrowingBase base;
    // std::logic_error is not derived from std::runtime_error, the type thrown in the death test
    // above, so it stands for a failure the catcher must hand on unchanged.
    base.thrower = [] { throw std::logic_error("not a read error"); };
    CCoinsViewErrorCatcher catcher{&base};
    int called = 0;
    catcher.AddReadErrorCallback([&] { ++called; });
    EXPECT_THROW(catcher.GetCoin(Op(1)), std::logic_error);
    EXPECT_THROW(catcher.PeekCoin(Op(1)), std::logic_error);
    EXPECT_THROW(catcher.HaveCoin(Op(1)), std::logic_error);
    EXPECT_EQ(called, 0);

    // With a base that works, the catcher passes coins and answers through unaltered.
    MemoryBase good;
    good.coins[Op(1)] = MakeCoin(10);
    CCoinsViewErrorCatcher passing{&good};
    EXPECT_EQ(passing.GetCoin(Op(1))->out.nValue, 10);
    EXPECT_TRUE(passing.HaveCoin(Op(1)));
}
