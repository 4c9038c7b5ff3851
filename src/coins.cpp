/*
 * Stacks views of unspent transaction outputs: lookups travel down from a cache to its base until
 * a coin is found, and changes travel back up in batches through a cursor. A cached entry marked
 * DIRTY differs from the base and sits in a ring around a sentinel; FRESH adds that the base holds
 * no unspent version, so the coin can vanish without a trace once spent. The cache must keep its
 * map, that ring, the dirty count and the coin memory total in step. Other views here answer as
 * empty, forward to a base, peek without filling it, or abort on failed reads.
 */
#include <coins.h>

#include <consensus/consensus.h>
#include <logging.h>
#include <memusage.h>
#include <script/opcodes.h>
#include <util/check.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <tuple>

// A default-made coin counts as spent, so functions returning a reference can hand this one out
// for "not found" and callers need only test IsSpent(). It has static lifetime, so such a
// reference never dangles.
const Coin EMPTY_COIN;

namespace {

/** Counters only go down by what they hold; an estimate gone wrong must not wrap round. */
void Lower(uint64_t& counter, uint64_t amount)
{
    // When amount is larger the counter is left alone, not set to zero: 3 lowered by 5 stays 3.
    if (counter >= amount) counter -= amount;
}
} // namespace

CoinsViewEmpty& CoinsViewEmpty::Get()
{
    // Function-local static: made once even when several threads ask first.
    static CoinsViewEmpty instance;
    return instance;
}

std::optional<Coin> CoinsViewEmpty::GetCoin(const COutPoint&) const { return std::nullopt; }
// Goes through GetCoin, as HaveCoin does, so the three answers cannot disagree.
std::optional<Coin> CoinsViewEmpty::PeekCoin(const COutPoint& outpoint) const { return GetCoin(outpoint); }
bool CoinsViewEmpty::HaveCoin(const COutPoint& outpoint) const { return GetCoin(outpoint).has_value(); }
uint256 CoinsViewEmpty::GetBestBlock() const { return uint256(); }
std::vector<uint256> CoinsViewEmpty::GetHeadBlockHashes() const { return {}; }

// The coins go nowhere, but the cursor must still be walked: advancing it is what cleans or erases
// the child's entries. Without the walk, SyncToBase on a cache above this view would find flagged
// entries left and throw.
void CoinsViewEmpty::BatchWrite(CoinsViewCacheCursor& cursor, const uint256&)
{
    for (auto* it = cursor.Begin(); it != cursor.End(); it = cursor.AdvanceAndMaybeErase(*it)) {
    }
}

// Callers get a null pointer here, not a cursor that is already at its end.
std::unique_ptr<CCoinsViewCursor> CoinsViewEmpty::NewCursor() const { return nullptr; }
std::size_t CoinsViewEmpty::EstimateDiskSize() const { return 0; }

// A null base stops here, which is why the forwarding methods below use the pointer without
// testing it.
CCoinsViewBacked::CCoinsViewBacked(CCoinsView* in_view) : base(Assert(in_view)) {}

std::optional<Coin> CCoinsViewBacked::GetCoin(const COutPoint& outpoint) const { return base->GetCoin(outpoint); }
std::optional<Coin> CCoinsViewBacked::PeekCoin(const COutPoint& outpoint) const { return base->PeekCoin(outpoint); }
bool CCoinsViewBacked::HaveCoin(const COutPoint& outpoint) const { return base->HaveCoin(outpoint); }
uint256 CCoinsViewBacked::GetBestBlock() const { return base->GetBestBlock(); }
std::vector<uint256> CCoinsViewBacked::GetHeadBlockHashes() const { return base->GetHeadBlockHashes(); }
void CCoinsViewBacked::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) { base->BatchWrite(cursor, hashBlock); }
std::unique_ptr<CCoinsViewCursor> CCoinsViewBacked::NewCursor() const { return base->NewCursor(); }
std::size_t CCoinsViewBacked::EstimateDiskSize() const { return base->EstimateDiskSize(); }

// Finishes one entry after the receiving view has handled it and answers the next in the ring.
// When the owner will clear its whole map anyway, only the count is adjusted; otherwise a spent
// entry is erased, since the base has now been told, and an unspent one stays cached as clean.
CoinsCachePair* CoinsViewCacheCursor::AdvanceAndMaybeErase(CoinsCachePair& current) noexcept
{
    // Read before anything else, because erasing or cleaning the entry takes its links away.
    CoinsCachePair* next = current.second.Next();
    Lower(m_dirty_count, current.second.IsDirty());
    if (!m_will_erase) {
        if (current.second.coin.IsSpent()) {
            // The erase below does not touch the owner's memory total, which stays right only if a
            // spent coin holds no memory.
            Assert(current.second.coin.DynamicMemoryUsage() == 0);
            m_map.erase(current.first);
        } else {
            current.second.SetClean();
        }
    }
    return next;
}

CCoinsViewCache::CCoinsViewCache(CCoinsView* in_base, bool deterministic)
    : CCoinsViewBacked(in_base),
      m_deterministic(deterministic),
      m_sentinel(std::piecewise_construct, std::tuple<>{}, std::tuple<>{}),
      cacheCoins(0, SaltedOutpointHasher{deterministic}, std::equal_to<COutPoint>{}, CCoinsMap::allocator_type{&m_cache_coins_memory_resource})
{
    // An empty ring is the sentinel pointing at itself, so walks end on reaching it and need no
    // null test.
    m_sentinel.second.SelfRef(m_sentinel);
}

std::optional<Coin> CCoinsViewCache::GetCoinFromBase(const COutPoint& outpoint) const
{
    return base->GetCoin(outpoint);
}

// Answers the entry for outpoint, pulling the coin from the base on a miss. A loaded entry carries
// no flags, as it equals the base's. The result may be an entry spent in this cache, so callers
// test for both end() and IsSpent().
CCoinsMap::iterator CCoinsViewCache::FetchCoin(const COutPoint& outpoint) const
{
    // A single try_emplace both looks up and reserves the slot, so a miss hashes once; the price
    // is that the placeholder must be removed on each path that yields no coin.
    const auto [ret, inserted] = cacheCoins.try_emplace(outpoint);
    if (!inserted) return ret;
    std::optional<Coin> coin;
    try {
        coin = GetCoinFromBase(outpoint);
    } catch (...) {
        // A clean spent placeholder left behind would answer later lookups with "no coin".
        cacheCoins.erase(ret);
        throw;
    }
    if (!coin) {
        cacheCoins.erase(ret);
        return cacheCoins.end();
    }
    ret->second.coin = std::move(*coin);
    cachedCoinsUsage += ret->second.coin.DynamicMemoryUsage();
    Assert(!ret->second.coin.IsSpent());
    return ret;
}

std::optional<Coin> CCoinsViewCache::GetCoin(const COutPoint& outpoint) const
{
    const auto it = FetchCoin(outpoint);
    if (it != cacheCoins.end() && !it->second.coin.IsSpent()) return it->second.coin;
    return std::nullopt;
}

// Unlike GetCoin, leaves this cache's contents unchanged. A spent entry here must end the search,
// since the base may still hold the coin as unspent.
std::optional<Coin> CCoinsViewCache::PeekCoin(const COutPoint& outpoint) const
{
    const auto it = cacheCoins.find(outpoint);
    if (it != cacheCoins.end()) {
        if (it->second.coin.IsSpent()) return std::nullopt;
        return it->second.coin;
    }
    return base->PeekCoin(outpoint);
}

bool CCoinsViewCache::HaveCoin(const COutPoint& outpoint) const
{
    const auto it = FetchCoin(outpoint);
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

// Looks in this cache only: false may mean that the coin is in the base and was not loaded.
bool CCoinsViewCache::HasCachedCoin(const COutPoint& outpoint) const
{
    const auto it = cacheCoins.find(outpoint);
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

// Avoids a copy, but the reference is good only until the entry is erased or changed, for instance
// by a spend or a flush. It may show a spent coin.
const Coin& CCoinsViewCache::AccessCoin(const COutPoint& outpoint) const
{
    const auto it = FetchCoin(outpoint);
    return it == cacheCoins.end() ? EMPTY_COIN : it->second.coin;
}

// Tries output 0, 1, 2 and so on, and answers the first unspent one. When there is none the whole
// index range is walked, with each miss going down to the base.
const Coin& CCoinsViewCache::AccessCoinByTxid(const Txid& txid) const
{
    for (COutPoint outpoint{txid, 0}; outpoint.n < OUTPUT_INDEX_BOUND; ++outpoint.n) {
        const Coin& coin = AccessCoin(outpoint);
        if (!coin.IsSpent()) return coin;
    }
    return EMPTY_COIN;
}

uint256 CCoinsViewCache::GetBestBlock() const
{
    // Null means "not asked yet": the base's answer is kept after the first call, and DiscardAll
    // sets null again so that the next call asks afresh.
    if (hashBlock.IsNull()) hashBlock = base->GetBestBlock();
    return hashBlock;
}

void CCoinsViewCache::SetBestBlockHash(const uint256& hashBlockIn)
{
    hashBlock = hashBlockIn;
}

// Adds or replaces a coin. Example of why FRESH matters: a coin from the base is spent here,
// leaving a spent DIRTY entry, then added again. Marked FRESH, a second spend would erase the
// entry and the base would keep its old coin for good; without FRESH the spend is passed down.
void CCoinsViewCache::InsertCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite)
{
    Assert(!coin.IsSpent());
    // Nothing can ever spend it, so no cache keeps it.
    if (coin.out.scriptPubKey.IsUnspendable()) return;
    const auto [it, inserted] = cacheCoins.try_emplace(outpoint);
    bool fresh = false;
    if (!possible_overwrite) {
        if (!it->second.coin.IsSpent()) {
            // A new element holds a spent coin, so only an existing one can get here; it stays as it was.
            throw std::logic_error("Attempted to overwrite an unspent coin (when possible_overwrite is false)");
        }
        // A spent entry still DIRTY must reach the base as spent-then-added, so it cannot be FRESH.
        fresh = !it->second.IsDirty();
    }
    if (!inserted) {
        // The old entry's share is taken out before the new one is added, so replacing a DIRTY
        // entry takes the dirty count from 5 to 4 and back to 5.
        Lower(m_dirty_count, it->second.IsDirty());
        Lower(cachedCoinsUsage, it->second.coin.DynamicMemoryUsage());
    }
    it->second.coin = std::move(coin);
    CCoinsCacheEntry::SetDirty(*it, m_sentinel);
    ++m_dirty_count;
    if (fresh) CCoinsCacheEntry::SetFresh(*it, m_sentinel);
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
}

// Adds a coin without asking whether one exists below; an entry already in this cache wins and
// stays unchanged. FRESH is not set, as nothing here has shown that the base lacks the coin, so a
// later spend will still reach it.
void CCoinsViewCache::EmplaceUncheckedCoin(COutPoint&& outpoint, Coin&& coin)
{
    // Measured first, because the coin is moved from on the next line.
    const std::size_t mem_usage = coin.DynamicMemoryUsage();
    const auto [it, inserted] = cacheCoins.try_emplace(std::move(outpoint), std::move(coin));
    if (!inserted) return;
    CCoinsCacheEntry::SetDirty(*it, m_sentinel);
    ++m_dirty_count;
    cachedCoinsUsage += mem_usage;
}

// Spends a coin, handing it to moveout when that is not null. True means that an entry was found,
// which may already have been spent in this cache.
bool CCoinsViewCache::SpendOutput(const COutPoint& outpoint, Coin* moveout)
{
    const auto it = FetchCoin(outpoint);
    if (it == cacheCoins.end()) return false;
    Lower(m_dirty_count, it->second.IsDirty());
    Lower(cachedCoinsUsage, it->second.coin.DynamicMemoryUsage());
    if (moveout) *moveout = std::move(it->second.coin);
    // A FRESH coin is unknown to the base and can simply go. Any other must stay as a spent DIRTY
    // entry, which is how the base learns of the deletion.
    if (it->second.IsFresh()) {
        cacheCoins.erase(it);
    } else {
        CCoinsCacheEntry::SetDirty(*it, m_sentinel);
        ++m_dirty_count;
        // A moved-from coin is not reliably a spent one, so it is cleared explicitly.
        it->second.coin.Clear();
    }
    return true;
}

void CCoinsViewCache::DropCachedCoin(const COutPoint& outpoint)
{
    const auto it = cacheCoins.find(outpoint);
    // A DIRTY entry holds a change the base has not seen, so only clean ones may be dropped; they
    // can be loaded again.
    if (it != cacheCoins.end() && !it->second.IsDirty()) {
        Lower(cachedCoinsUsage, it->second.coin.DynamicMemoryUsage());
        cacheCoins.erase(it);
    }
}

void CCoinsViewCache::CheckFreshAgainstCache(const CoinsViewCacheCursor& cursor) const
{
    for (const CoinsCachePair* it = cursor.Begin(); it != cursor.End(); it = it->second.Next()) {
        // A FRESH child entry over a spent parent entry is legitimate: the child re-created a coin
        // already spent here.
        if (!it->second.IsDirty() || !it->second.IsFresh()) continue;
        const auto parent = cacheCoins.find(it->first);
        if (parent != cacheCoins.end() && !parent->second.coin.IsSpent()) {
            throw std::logic_error("FRESH flag misapplied to coin that exists in parent cache");
        }
    }
}

// Merges a child's DIRTY entries into this cache. A spent child coin over a FRESH parent entry
// removes both; over any other parent entry it is recorded as a spend for this cache's own base.
// Each continue still advances the cursor, so the child's entry is finished in every case.
void CCoinsViewCache::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlockIn)
{
    // Checked in full first, so that a misuse leaves both levels exactly as they were.
    CheckFreshAgainstCache(cursor);

    for (auto* it = cursor.Begin(); it != cursor.End(); it = cursor.AdvanceAndMaybeErase(*it)) {
        if (!it->second.IsDirty()) continue;
        // One lookup serves both cases; the rare entry that must not be added is taken out again.
        const auto [itUs, inserted] = cacheCoins.try_emplace(it->first);
        if (inserted) {
            // The base holds nothing unspent and the child spent what it created: nothing to pass on.
            if (it->second.IsFresh() && it->second.coin.IsSpent()) {
                cacheCoins.erase(itUs);
                continue;
            }
            CoinsCachePair& pair = *itUs;
            CCoinsCacheEntry& entry = pair.second;
            Assert(entry.coin.DynamicMemoryUsage() == 0);
            // The coin may be moved only if the child is about to lose the entry; after a sync the
            // child goes on using its unspent coins, so those are copied.
            if (cursor.WillDropEntry(*it)) {
                entry.coin = std::move(it->second.coin);
            } else {
                entry.coin = it->second.coin;
            }
            CCoinsCacheEntry::SetDirty(pair, m_sentinel);
            ++m_dirty_count;
            cachedCoinsUsage += entry.coin.DynamicMemoryUsage();
            // Nothing unspent below the child means nothing unspent below this cache either.
            if (it->second.IsFresh()) CCoinsCacheEntry::SetFresh(pair, m_sentinel);
            continue;
        }
        if (itUs->second.IsFresh() && it->second.coin.IsSpent()) {
            // Created and spent above the base: the base never needs to hear of it.
            Lower(m_dirty_count, itUs->second.IsDirty());
            Lower(cachedCoinsUsage, itUs->second.coin.DynamicMemoryUsage());
            cacheCoins.erase(itUs);
            continue;
        }
        Lower(cachedCoinsUsage, itUs->second.coin.DynamicMemoryUsage());
        if (cursor.WillDropEntry(*it)) {
            itUs->second.coin = std::move(it->second.coin);
        } else {
            itUs->second.coin = it->second.coin;
        }
        cachedCoinsUsage += itUs->second.coin.DynamicMemoryUsage();
        // An entry already DIRTY is in the ring and in the count, and must not be counted twice.
        if (!itUs->second.IsDirty()) {
            CCoinsCacheEntry::SetDirty(*itUs, m_sentinel);
            ++m_dirty_count;
        }
        // FRESH stays as it was: the base's state is what the parent already knew.
    }
    SetBestBlockHash(hashBlockIn);
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewCache::NewCursor() const
{
    throw std::logic_error("CCoinsViewCache cursor iteration not supported.");
}

// Writes all changes down and empties the cache. The map is cleared before the optional rebuild,
// which insists on zero entries.
void CCoinsViewCache::FlushToBase(bool rebuild_memory)
{
    auto cursor = CoinsViewCacheCursor(m_dirty_count, m_sentinel, cacheCoins, /*will_erase=*/true);
    base->BatchWrite(cursor, hashBlock);
    cacheCoins.clear();
    if (rebuild_memory) RebuildCacheMemory();
    cachedCoinsUsage = 0;
}

// Writes all changes down but keeps unspent coins cached as clean, so later lookups still hit. The
// ring must be empty afterwards, as each entry was either cleaned or erased.
void CCoinsViewCache::SyncToBase()
{
    auto cursor = CoinsViewCacheCursor(m_dirty_count, m_sentinel, cacheCoins, /*will_erase=*/false);
    base->BatchWrite(cursor, hashBlock);
    if (m_sentinel.second.Next() != &m_sentinel) {
        throw std::logic_error("Not all unspent flagged entries were cleared");
    }
}

void CCoinsViewCache::DiscardAll()
{
    cacheCoins.clear();
    cachedCoinsUsage = 0;
    m_dirty_count = 0;
    hashBlock.SetNull();
}

unsigned int CCoinsViewCache::CachedEntryCount() const
{
    return static_cast<unsigned int>(cacheCoins.size());
}

std::size_t CCoinsViewCache::DynamicMemoryUsage() const
{
    // 48 bytes stand for the bookkeeping of each chunk.
    const auto& resource = *cacheCoins.get_allocator().resource();
    // Sums three parts: the map's node memory by whole chunks, used or not, the memory held by the
    // coins themselves, and one pointer per hash bucket.
    return resource.NumAllocatedChunks() * (HeapAllocationUsage(resource.ChunkSizeBytes()) + 48) +
           cachedCoinsUsage + HeapAllocationUsage(sizeof(void*) * cacheCoins.bucket_count());
}

bool CCoinsViewCache::HasAllInputs(const CTransaction& tx) const
{
    // A coinbase's input refers to no existing coin, so there is nothing to find.
    if (tx.IsCoinBase()) return true;
    for (const CTxIn& in : tx.vin) {
        if (!HaveCoin(in.prevout)) return false;
    }
    return true;
}

// Collects pointers to the inputs' entries so that SpendFetched can skip a second lookup. They
// hold only while the entries stay in the map. On false the vector is partly filled and must not
// be used.
bool CCoinsViewCache::FetchInputs(const CTransaction& tx, std::vector<CoinsCachePair*>& entries) const
{
    entries.resize(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const auto it{FetchCoin(tx.vin[i].prevout)};
        if (it == cacheCoins.end() || it->second.coin.IsSpent()) return false;
        entries[i] = &*it;
    }
    return true;
}

void CCoinsViewCache::SpendFetched(CoinsCachePair& entry, Coin& moveout)
{
    Assert(!entry.second.coin.IsSpent());
    Lower(m_dirty_count, entry.second.IsDirty());
    Lower(cachedCoinsUsage, entry.second.coin.DynamicMemoryUsage());
    moveout = std::move(entry.second.coin);
    if (entry.second.IsFresh()) {
        // Only a coin created since the base last saw this cache: the one case that looks up again.
        // The key is copied first, as erasing destroys the entry it lives in.
        const COutPoint outpoint{entry.first};
        cacheCoins.erase(outpoint);
    } else {
        CCoinsCacheEntry::SetDirty(entry, m_sentinel);
        ++m_dirty_count;
        entry.second.coin.Clear();
    }
}

// The map's allocator points into the memory resource, so the map is destroyed first and built
// last.
void CCoinsViewCache::RebuildCacheMemory()
{
    Assert(cacheCoins.size() == 0);
    std::destroy_at(&cacheCoins);
    std::destroy_at(&m_cache_coins_memory_resource);
    std::construct_at(&m_cache_coins_memory_resource, COINS_MAP_CHUNK_BYTES);
    std::construct_at(&cacheCoins, 0, SaltedOutpointHasher{m_deterministic}, std::equal_to<COutPoint>{},
                      CCoinsMap::allocator_type{&m_cache_coins_memory_resource});
}

// Four states are legal: spent with DIRTY alone, and unspent with no flag, DIRTY, or DIRTY and
// FRESH. The ring is then walked to show that it links exactly the DIRTY entries.
void CCoinsViewCache::CheckConsistency() const
{
    uint64_t recomputed_usage = 0;
    uint64_t count_dirty = 0;
    for (const auto& [_, entry] : cacheCoins) {
        if (entry.coin.IsSpent()) {
            Assert(entry.IsDirty() && !entry.IsFresh());
        } else {
            Assert(entry.IsDirty() || !entry.IsFresh());
        }
        if (entry.IsDirty()) ++count_dirty;
        recomputed_usage += entry.coin.DynamicMemoryUsage();
    }
    uint64_t count_linked = 0;
    for (auto* it = m_sentinel.second.Next(); it != &m_sentinel; it = it->second.Next()) {
        Assert(it->second.Next()->second.Prev() == it);
        Assert(it->second.Prev()->second.Next() == it);
        Assert(it->second.IsDirty());
        ++count_linked;
    }
    Assert(count_dirty == count_linked && count_dirty == m_dirty_count);
    Assert(recomputed_usage == cachedCoinsUsage);
}

std::optional<Coin> CoinsViewOverlay::GetCoinFromBase(const COutPoint& outpoint) const
{
    // Peeking keeps a cache underneath from being filled by lookups made through this view.
    return base->PeekCoin(outpoint);
}

void AddTransactionCoins(CCoinsViewCache& cache, const CTransaction& tx, int height, bool check)
{
    const bool coinbase = tx.IsCoinBase();
    const Txid& txid = tx.GetHash();
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        // With check, the cache is asked for each output, so an existing coin is replaced. Without
        // it, only a coinbase may replace one, as duplicate coinbase transactions exist in the
        // chain; for others InsertCoin throws.
        const bool overwrite = check ? cache.HaveCoin(COutPoint(txid, i)) : coinbase;
        cache.InsertCoin(COutPoint(txid, i), Coin(tx.vout[i], height, coinbase), overwrite);
    }
}

template <typename Func>
auto CCoinsViewErrorCatcher::ExecuteBackedWrapper(Func func) const -> decltype(func())
{
    // Only runtime_error is treated as a failed read; a logic_error passes through to the caller.
    try {
        return func();
    } catch (const std::runtime_error& e) {
        for (const auto& f : m_err_callbacks) f();
        LogError("Error reading from database: %s\n", e.what());
        // The caller would take a failed read for a missing coin and could fork off the chain.
        std::abort();
    }
}

std::optional<Coin> CCoinsViewErrorCatcher::GetCoin(const COutPoint& outpoint) const
{
    // The qualified name calls the forwarding version; a plain GetCoin would call this method
    // again without end.
    return ExecuteBackedWrapper([&] { return CCoinsViewBacked::GetCoin(outpoint); });
}

std::optional<Coin> CCoinsViewErrorCatcher::PeekCoin(const COutPoint& outpoint) const
{
    return ExecuteBackedWrapper([&] { return CCoinsViewBacked::PeekCoin(outpoint); });
}

bool CCoinsViewErrorCatcher::HaveCoin(const COutPoint& outpoint) const
{
    return ExecuteBackedWrapper([&] { return CCoinsViewBacked::HaveCoin(outpoint); });
}
