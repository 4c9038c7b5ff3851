// Coins cache entries flagged by hand, in the order added, and the cursor a cache would hand to
// its base's BatchWrite over them: for flushes of exactly chosen entries, also with flag
// combinations and dirty counts that no cache operation produces. Test and bench use; one thread.
#ifndef ZELTAR_TEST_UTIL_FLAGGED_ENTRIES_H
#define ZELTAR_TEST_UTIL_FLAGGED_ENTRIES_H

#include <coins.h>
#include <primitives/transaction.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

class HandFlaggedEntries
{
public:
    HandFlaggedEntries() { m_sentinel.second.SelfRef(m_sentinel); }
    HandFlaggedEntries(const HandFlaggedEntries&) = delete;
    HandFlaggedEntries& operator=(const HandFlaggedEntries&) = delete;

    /** Flags count from the first Add of an outpoint: a later one replaces the coin and adds flags. */
    void Add(const COutPoint& outpoint, Coin coin, uint8_t flags)
    {
        auto& pair{*m_map.try_emplace(outpoint).first};
        pair.second.coin = std::move(coin);
        if ((flags & CCoinsCacheEntry::DIRTY) && !pair.second.IsDirty()) ++m_dirty_count;
        if (flags & CCoinsCacheEntry::DIRTY) CCoinsCacheEntry::SetDirty(pair, m_sentinel);
        if (flags & CCoinsCacheEntry::FRESH) CCoinsCacheEntry::SetFresh(pair, m_sentinel);
    }

    void Reserve(size_t entries) { m_map.reserve(entries); }

    /** Outside erasing mode the walk cleans each entry it passes and drops spent ones, as a sync does. */
    CoinsViewCacheCursor Cursor(bool will_erase = false) { return CoinsViewCacheCursor{m_dirty_count, m_sentinel, m_map, will_erase}; }

    void Flush(CCoinsView& view, const uint256& tip)
    {
        auto cursor{Cursor()};
        view.BatchWrite(cursor, tip);
    }

    uint64_t& dirty_count() { return m_dirty_count; }
    bool Holds(const COutPoint& outpoint) const { return m_map.contains(outpoint); }
    size_t Size() const { return m_map.size(); }
    /** The flagged entries in list order. */
    std::vector<COutPoint> Listed() const
    {
        std::vector<COutPoint> listed;
        for (auto* it{m_sentinel.second.Next()}; it != &m_sentinel; it = it->second.Next()) listed.push_back(it->first);
        return listed;
    }

private:
    CCoinsMapMemoryResource m_resource{COINS_MAP_CHUNK_BYTES};
    // Before the map: entries unlink themselves from it when the map goes.
    CoinsCachePair m_sentinel{std::piecewise_construct, std::tuple<>{}, std::tuple<>{}};
    CCoinsMap m_map{0, SaltedOutpointHasher{true}, std::equal_to<COutPoint>{}, CCoinsMap::allocator_type{&m_resource}};
    uint64_t m_dirty_count{0};
};

#endif // ZELTAR_TEST_UTIL_FLAGGED_ENTRIES_H
