// The unspent-output set as the node reads and changes it: the coin record, the view interface that
// every layer implements (database, error catcher, caches, mempool), and the cache that collects
// changes and hands them one level down through BatchWrite. Views keep no locks: a stack of views is
// used by one thread at a time (the chain state's under cs_main; short-lived caches by their maker).
#ifndef ZELTAR_COINS_H
#define ZELTAR_COINS_H

#include <compressor.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <memusage.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <support/allocators/pool.h>
#include <uint256.h>
#include <util/transaction_hasher.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

/** One unspent output with the height and kind of the transaction that made it. */
class Coin
{
public:
    CTxOut out;

    // One 32-bit word: bit 0 the coinbase flag, bits 1-31 the height, as the storage code has them.
    unsigned int fCoinBase : 1;
    uint32_t nHeight : 31;

    /** The spent coin. */
    Coin() : fCoinBase(false), nHeight(0) {}
    Coin(CTxOut&& out_in, int height, bool coinbase) : out(std::move(out_in)), fCoinBase(coinbase), nHeight(static_cast<uint32_t>(height)) {}
    Coin(const CTxOut& out_in, int height, bool coinbase) : out(out_in), fCoinBase(coinbase), nHeight(static_cast<uint32_t>(height)) {}

    /** Spent, with the script's heap storage given back. */
    void Clear()
    {
        out.SetNull();
        fCoinBase = false;
        nHeight = 0;
    }

    bool IsCoinBase() const { return fCoinBase; }
    bool IsSpent() const { return out.IsNull(); }

    /** Heap memory of the script; 0 while it fits the inline buffer. */
    std::size_t DynamicMemoryUsage() const { return HeapAllocationUsage(out.scriptPubKey.allocated_memory()); }

    /** Storage form: VarInt of height x 2 + coinbase, then the compressed output. Only unspent coins are stored. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        Assert(!IsSpent());
        const uint32_t code = nHeight * uint32_t{2} + fCoinBase;
        WriteVarInt(s, code);
        TxOutCompression().Ser(s, out);
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const auto code = ReadVarInt<VarIntMode::DEFAULT, uint32_t>(s);
        nHeight = code >> 1;
        fCoinBase = code & 1;
        TxOutCompression().Unser(s, out);
    }
};

/** The coin that lookups return by reference when they find nothing. */
extern const Coin EMPTY_COIN;

/**
 * Outputs no block can exceed: the block weight over the weight of the smallest output (an 8-byte
 * value and an empty script's 1-byte length, 9 bytes), 111,111. AccessCoinByTxid tries the output
 * indexes below it. A compile-time constant, so no static initialiser can read it unset.
 */
inline constexpr std::size_t OUTPUT_INDEX_BOUND{MAX_BLOCK_WEIGHT / (WITNESS_SCALE_FACTOR * (sizeof(CAmount) + 1))};

struct CCoinsCacheEntry;
using CoinsCachePair = std::pair<const COutPoint, CCoinsCacheEntry>;

/**
 * One cache map value. DIRTY: differs from the base view and must be written down. FRESH: the base
 * holds no unspent coin here, so spending it before a flush just drops it. Flagged entries sit on
 * the cache's circular dirty list (through a sentinel) in the order they were first flagged.
 * Invariants: every listed entry is DIRTY; a spent entry is DIRTY and never FRESH.
 */
struct CCoinsCacheEntry {
private:
    CoinsCachePair* m_prev{nullptr};
    CoinsCachePair* m_next{nullptr};
    uint8_t m_flags{0};

    /** A first flag links the entry at the tail; later flags leave its place alone. */
    static void AddFlags(uint8_t flags, CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept
    {
        if (!pair.second.m_flags) {
            pair.second.m_prev = sentinel.second.m_prev;
            pair.second.m_next = &sentinel;
            sentinel.second.m_prev->second.m_next = &pair;
            sentinel.second.m_prev = &pair;
        }
        pair.second.m_flags |= flags;
    }

public:
    Coin coin;

    enum Flags : uint8_t {
        DIRTY = 1 << 0,
        FRESH = 1 << 1,
    };

    CCoinsCacheEntry() noexcept = default;
    explicit CCoinsCacheEntry(Coin&& coin_in) noexcept : coin(std::move(coin_in)) {}
    ~CCoinsCacheEntry() { SetClean(); }

    // The links point at this entry's map node; a copy would leave the list pointing at the original.
    CCoinsCacheEntry(const CCoinsCacheEntry&) = delete;
    CCoinsCacheEntry& operator=(const CCoinsCacheEntry&) = delete;

    static void SetDirty(CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept { AddFlags(DIRTY, pair, sentinel); }
    static void SetFresh(CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept { AddFlags(FRESH, pair, sentinel); }

    /** Unlinks and drops both flags. */
    void SetClean() noexcept
    {
        if (!m_flags) return;
        m_next->second.m_prev = m_prev;
        m_prev->second.m_next = m_next;
        m_flags = 0;
        m_prev = m_next = nullptr;
    }

    bool IsDirty() const noexcept { return m_flags & DIRTY; }
    bool IsFresh() const noexcept { return m_flags & FRESH; }

    CoinsCachePair* Next() const noexcept { return m_next; }
    CoinsCachePair* Prev() const noexcept { return m_prev; }

    /** Makes this entry an empty list's sentinel. */
    void SelfRef(CoinsCachePair& pair) noexcept
    {
        Assert(&pair.second == this);
        m_prev = &pair;
        m_next = &pair;
        m_flags = 0;
    }
};

/** Largest map node: key, entry, the next link and the cached hash, with room to spare. */
static constexpr std::size_t COINS_MAP_BLOCK_BOUND = 152;
/** Pool chunks of the coins cache. */
static constexpr std::size_t COINS_MAP_CHUNK_BYTES = 262'144;

using CCoinsMap = std::unordered_map<COutPoint, CCoinsCacheEntry, SaltedOutpointHasher, std::equal_to<COutPoint>,
                                     PoolAllocator<CoinsCachePair, COINS_MAP_BLOCK_BOUND, alignof(void*)>>;
using CCoinsMapMemoryResource = CCoinsMap::allocator_type::ResourceType;

/** A walk over every coin of a storage-backed view, as of when it was made. */
class CCoinsViewCursor
{
public:
    explicit CCoinsViewCursor(const uint256& best_block) : hashBlock(best_block) {}
    virtual ~CCoinsViewCursor() = default;

    virtual bool GetKey(COutPoint& key) const = 0;
    virtual bool GetValue(Coin& coin) const = 0;
    virtual bool Valid() const = 0;
    virtual void Next() = 0;

    const uint256& GetBestBlock() const { return hashBlock; }

private:
    uint256 hashBlock;
};

/**
 * A cache's changed entries, handed to its base's BatchWrite. The base walks Begin..End with
 * AdvanceAndMaybeErase, which cleans each entry (or drops a spent one) as it passes, and may move a
 * coin out where WillDropEntry holds.
 */
struct CoinsViewCacheCursor {
    CoinsViewCacheCursor(uint64_t& dirty_count, CoinsCachePair& sentinel, CCoinsMap& map, bool will_erase) noexcept
        : m_dirty_count(dirty_count), m_sentinel(sentinel), m_map(map), m_will_erase(will_erase)
    {
    }

    CoinsCachePair* Begin() const noexcept { return m_sentinel.second.Next(); }
    CoinsCachePair* End() const noexcept { return &m_sentinel; }

    CoinsCachePair* AdvanceAndMaybeErase(CoinsCachePair& current) noexcept;

    /** The cache drops this entry after the write, so its coin may be moved out. */
    bool WillDropEntry(const CoinsCachePair& current) const noexcept { return m_will_erase || current.second.coin.IsSpent(); }

    uint64_t DirtyCount() const noexcept { return m_dirty_count; }
    std::size_t TotalCount() const noexcept { return m_map.size(); }

private:
    uint64_t& m_dirty_count;
    CoinsCachePair& m_sentinel;
    CCoinsMap& m_map;
    bool m_will_erase;
};

/** The interface of every layer of the unspent-output set. */
class CCoinsView
{
public:
    virtual ~CCoinsView() = default;

    /** The unspent coin at outpoint, or none. */
    virtual std::optional<Coin> GetCoin(const COutPoint& outpoint) const = 0;
    /** As GetCoin, but no cache on the way down is filled. */
    virtual std::optional<Coin> PeekCoin(const COutPoint& outpoint) const = 0;
    virtual bool HaveCoin(const COutPoint& outpoint) const = 0;
    /** The block up to which this view's coins are current; null when unknown. */
    virtual uint256 GetBestBlock() const = 0;
    /** The blocks a storage-backed view records while a write is under way; empty elsewhere. */
    virtual std::vector<uint256> GetHeadBlockHashes() const = 0;
    /** Applies a child cache's changes, then takes hashBlock as the best block. */
    virtual void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) = 0;
    /** A walk over all coins, or null where the view cannot give one. */
    virtual std::unique_ptr<CCoinsViewCursor> NewCursor() const = 0;
    /** Bytes on disk; 0 where nothing is stored. */
    virtual std::size_t EstimateDiskSize() const = 0;
};

/** A view with no coins; the base of a cache that must never read anything. */
class CoinsViewEmpty : public CCoinsView
{
public:
    /** The process-wide instance, made on first use. */
    static CoinsViewEmpty& Get();

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    std::vector<uint256> GetHeadBlockHashes() const override;
    /** Walks the cursor so the child ends as after a real write; keeps nothing. */
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    std::unique_ptr<CCoinsViewCursor> NewCursor() const override;
    std::size_t EstimateDiskSize() const override;

protected:
    CoinsViewEmpty() = default;
};

/** Passes every call to its base view. */
class CCoinsViewBacked : public CCoinsView
{
protected:
    CCoinsView* base;

public:
    /** in_view must not be null. */
    explicit CCoinsViewBacked(CCoinsView* in_view);
    /** Passes every later call to view instead; view must outlive its use here. */
    void SetBackend(CCoinsView& view) { base = &view; }

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    std::vector<uint256> GetHeadBlockHashes() const override;
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    std::unique_ptr<CCoinsViewCursor> NewCursor() const override;
    std::size_t EstimateDiskSize() const override;
};

/**
 * A layer of changes over a base view. Lookups fill it from the base (clean entries); changes mark
 * entries DIRTY and travel down only through FlushToBase or SyncToBase. Missing coins are not
 * remembered. Map nodes come from a pool, so memory accounting and flushing cost no per-coin heap
 * calls, and DynamicMemoryUsage is constant-time.
 */
class CCoinsViewCache : public CCoinsViewBacked
{
private:
    const bool m_deterministic;

protected:
    // Lookups fill the cache, so the const reading interface changes these.
    mutable uint256 hashBlock;
    // Declared before the map so that the map, whose entries unlink from the sentinel and give nodes
    // back to the pool, goes first.
    mutable CCoinsMapMemoryResource m_cache_coins_memory_resource{COINS_MAP_CHUNK_BYTES};
    mutable CoinsCachePair m_sentinel;
    mutable CCoinsMap cacheCoins;
    /** Sum of DynamicMemoryUsage over the coins in the map. */
    mutable uint64_t cachedCoinsUsage{0};
    /** Number of DIRTY entries. */
    mutable uint64_t m_dirty_count{0};

    /** The map element for outpoint, filled from the base when absent; end() when no coin exists. */
    CCoinsMap::iterator FetchCoin(const COutPoint& outpoint) const;

    /** How a coin this cache does not hold is read from the base. */
    virtual std::optional<Coin> GetCoinFromBase(const COutPoint& outpoint) const;

public:
    explicit CCoinsViewCache(CCoinsView* in_base, bool deterministic = false);

    CCoinsViewCache(const CCoinsViewCache&) = delete;
    CCoinsViewCache& operator=(const CCoinsViewCache&) = delete;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    /** Looks here first; a spent entry answers none without asking the base. Never inserts anywhere. */
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    /** Asks the base while the stored hash is null. */
    uint256 GetBestBlock() const override;
    void SetBestBlockHash(const uint256& hashBlock);
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    /** Throws std::logic_error: a cache cannot be walked. */
    std::unique_ptr<CCoinsViewCursor> NewCursor() const override;

    /** An unspent coin held here; never reads the base. */
    bool HasCachedCoin(const COutPoint& outpoint) const;

    /** The coin (possibly spent) held here or fetched from the base, or EMPTY_COIN. */
    const Coin& AccessCoin(const COutPoint& outpoint) const;

    /** The first unspent output of txid among the first OUTPUT_INDEX_BOUND, or EMPTY_COIN. */
    const Coin& AccessCoinByTxid(const Txid& txid) const;

    /**
     * Adds an unspent coin. Unspendable scripts are not kept. Without possible_overwrite an unspent
     * coin already here is a logic error (std::logic_error, nothing changed). A spent coin stops the process.
     */
    void InsertCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite);

    /** For loading a snapshot: adds a DIRTY coin without any check; an existing entry is kept and coin not taken. */
    void EmplaceUncheckedCoin(COutPoint&& outpoint, Coin&& coin);

    /**
     * Spends the coin, moving it to moveout when given. False, with nothing changed, only when neither
     * the cache nor the base has an entry: an entry already spent in the cache answers true and moves
     * out a spent coin.
     */
    bool SpendOutput(const COutPoint& outpoint, Coin* moveout = nullptr);

    /** Drops a clean entry to save memory; DIRTY ones stay. */
    void DropCachedCoin(const COutPoint& outpoint);

    /** Writes every change to the base and empties this cache; rebuild_memory also gives the pool's chunks back. */
    void FlushToBase(bool rebuild_memory = true);

    /** Writes every change to the base and keeps the unspent coins, now clean. */
    void SyncToBase();

    /** Forgets every entry and the best block without writing anything. */
    void DiscardAll();

    unsigned int CachedEntryCount() const;
    /** Chunks, coin heap memory and bucket array; constant-time. */
    std::size_t DynamicMemoryUsage() const;

    /** Every input's coin exists; a coinbase has none to look up. */
    bool HasAllInputs(const CTransaction& tx) const;

    /**
     * One lookup per input of a transaction that is no coinbase: its entry, filled from the base
     * when absent. False when some input's coin is missing or spent; the entries then mean nothing.
     * An entry stays valid until it is spent or erased; other insertions leave it where it is.
     */
    bool FetchInputs(const CTransaction& tx, std::vector<CoinsCachePair*>& entries) const;

    /** Spends an unspent coin FetchInputs found, in place, moving it to moveout. */
    void SpendFetched(CoinsCachePair& entry, Coin& moveout);

    /** Checks flags, the dirty list and both counters against the map; stops the process on a mismatch. */
    void CheckConsistency() const;

protected:
    /** Frees the pool and starts a new one, with a new hasher; the map must be empty. */
    void RebuildCacheMemory();

private:
    /** Throws before any change when a FRESH child entry meets an unspent coin here. */
    void CheckFreshAgainstCache(const CoinsViewCacheCursor& cursor) const;
};

/** A cache that fills itself from its base with PeekCoin, so lower caches stay as they are. */
class CoinsViewOverlay : public CCoinsViewCache
{
protected:
    std::optional<Coin> GetCoinFromBase(const COutPoint& outpoint) const override;

public:
    using CCoinsViewCache::CCoinsViewCache;
};

/**
 * Adds every output of tx at height. With check, each output may overwrite exactly when the view
 * already has it; without, coinbase outputs may (old duplicate coinbases) and others may not.
 */
void AddTransactionCoins(CCoinsViewCache& cache, const CTransaction& tx, int height, bool check = false);

/** Over the database view: a read error runs the callbacks, logs and aborts, and is never answered as a missing coin. */
class CCoinsViewErrorCatcher final : public CCoinsViewBacked
{
public:
    explicit CCoinsViewErrorCatcher(CCoinsView* view) : CCoinsViewBacked(view) {}

    void AddReadErrorCallback(std::function<void()> f) { m_err_callbacks.emplace_back(std::move(f)); }

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;

private:
    std::vector<std::function<void()>> m_err_callbacks;

    template <typename Func>
    auto ExecuteBackedWrapper(Func func) const -> decltype(func());
};

#endif // ZELTAR_COINS_H
