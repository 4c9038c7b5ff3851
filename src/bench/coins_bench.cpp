// Coins cache throughput with 1,000,000 coins (inline scripts of 22-34 bytes) over an in-memory base:
// adding, hits, misses answered by the base, spending, a full flush into a parent cache, and a sync
// of 1,000 changes in a large cache (which must cost by the changes, not the cache size). A plain
// std::unordered_map with the same hasher and the default allocator is the yardstick. Also the
// storage form of the common output scripts.
#include <coins.h>
#include <compressor.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {
constexpr std::size_t NUM_COINS = 1'000'000;

// Parallel vectors: coins[i] is the coin at outpoints[i], and the benchmarks rely on that pairing
// when they insert by index.
struct Fixture {
    std::vector<COutPoint> outpoints;
    std::vector<Coin> coins;
};

// Built on first use and then shared read-only. The generator has a fixed seed, so all benchmarks
// in a run, and separate runs, work on the same outpoints and coins. Code that needs to move a
// coin into a cache must copy it from here first.
const Fixture& Coins()
{
    static const Fixture fixture = [] {
        Fixture f;
        std::mt19937_64 rng{7};
        f.outpoints.reserve(NUM_COINS);
        f.coins.reserve(NUM_COINS);
        for (std::size_t i = 0; i < NUM_COINS; ++i) {
            std::vector<unsigned char> id(32);
            for (auto& b : id) b = static_cast<unsigned char>(rng());
            f.outpoints.emplace_back(Txid::FromUint256(uint256{id}), static_cast<uint32_t>(rng() % 4));
            // The remainder is 0 to 12, which gives lengths of 22 to 34 bytes.
            std::vector<unsigned char> script(22 + rng() % 13);
            for (auto& b : script) b = static_cast<unsigned char>(rng());
            script[0] = 0x00; // never OP_RETURN, which the cache would refuse
            f.coins.emplace_back(CTxOut{static_cast<CAmount>(rng() % 100'000'000), CScript(script.data(), script.data() + script.size())},
                                 static_cast<int>(rng() % 800'000), false);
        }
        return f;
    }();
    return fixture;
}

/** A base that answers from a hash map and takes what BatchWrite hands it. */
class MapBase final : public CoinsViewEmpty
{
public:
    std::unordered_map<COutPoint, Coin, SaltedOutpointHasher> coins;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override
    {
        const auto it = coins.find(outpoint);
        if (it == coins.end()) return std::nullopt;
        return it->second;
    }
    // Nothing is cached on a read here, so peeking and getting are the same lookup.
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override { return GetCoin(outpoint); }
    bool HaveCoin(const COutPoint& outpoint) const override { return coins.count(outpoint) > 0; }
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256&) override
    {
        // The cursor both steps to the next entry and decides what happens to the current one, so
        // an entry must be fully handled before the advance.
        for (auto* it = cursor.Begin(); it != cursor.End(); it = cursor.AdvanceAndMaybeErase(*it)) {
            if (it->second.coin.IsSpent()) {
                coins.erase(it->first);
            } else {
                // Copied rather than moved, because a cache that syncs goes on being used with its
                // entries afterwards. Spent coins are erased above, so the map holds unspent ones
                // alone and HaveCoin can answer by key.
                coins[it->first] = it->second.coin;
            }
        }
    }
};

// One million-coin base shared by the miss, spend and map lookup benchmarks. The caches placed on
// it are dropped without a flush or sync, so its content stays the same whatever order they run
// in. A benchmark that writes back needs a base of its own.
MapBase& FilledBase()
{
    static MapBase base = [] {
        MapBase b;
        const Fixture& f = Coins();
        for (std::size_t i = 0; i < NUM_COINS; ++i) b.coins.emplace(f.outpoints[i], f.coins[i]);
        return b;
    }();
    return base;
}

// InsertCoin takes the coin by move, so each one is copied first to leave the shared fixture
// intact.
void FillCache(CCoinsViewCache& cache, bool possible_overwrite)
{
    const Fixture& f = Coins();
    for (std::size_t i = 0; i < NUM_COINS; ++i) {
        Coin coin = f.coins[i];
        cache.InsertCoin(f.outpoints[i], std::move(coin), possible_overwrite);
    }
}

/** Argument 0: a new cache each round (fresh chunks, first-touch page faults); 1: the same cache, emptied with DiscardAll. */
void CoinsCacheInsertCoin(benchmark::State& state)
{
    const Fixture& f = Coins();
    const bool reuse = state.range(0) == 1;
    std::size_t usage = 0;
    auto cache = std::make_unique<CCoinsViewCache>(&CoinsViewEmpty::Get());
    // Fills the cache once before timing, so that even the first measured round inserts into a
    // cache that has already held all the coins.
    if (reuse) FillCache(*cache, false);
    for (auto _ : state) {
        state.PauseTiming();
        // The copies are made with the clock stopped, so the timed loop pays for moving coins in
        // and not for allocating their scripts.
        std::vector<Coin> coins = f.coins;
        if (reuse) {
            cache->DiscardAll();
        } else {
            cache = std::make_unique<CCoinsViewCache>(&CoinsViewEmpty::Get());
        }
        state.ResumeTiming();
        for (std::size_t i = 0; i < NUM_COINS; ++i) cache->InsertCoin(f.outpoints[i], std::move(coins[i]), false);
        state.PauseTiming();
        usage = cache->DynamicMemoryUsage();
        // Frees the old cache with the clock stopped, and before the next round allocates its
        // copies and a new cache. The usage must be read before this.
        if (!reuse) cache.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
    state.counters["bytes_per_coin"] = static_cast<double>(usage) / NUM_COINS;
}
BENCHMARK(CoinsCacheInsertCoin)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

void CoinsCacheAccessCoinHit(benchmark::State& state)
{
    const Fixture& f = Coins();
    // The base is empty, so a lookup that missed the cache could not find its coin; after the fill
    // every access is a hit.
    CCoinsViewCache cache{&CoinsViewEmpty::Get()};
    FillCache(cache, false);
    for (auto _ : state) {
        for (const COutPoint& outpoint : f.outpoints) benchmark::DoNotOptimize(&cache.AccessCoin(outpoint));
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}
BENCHMARK(CoinsCacheAccessCoinHit)->Unit(benchmark::kMillisecond)->Iterations(5);

void CoinsCacheAccessCoinMiss(benchmark::State& state)
{
    const Fixture& f = Coins();
    MapBase& base = FilledBase();
    for (auto _ : state) {
        state.PauseTiming();
        // An access stores the fetched coin in the cache, so a second round on the same cache
        // would measure hits. Each round therefore starts with an empty one.
        auto cache = std::make_unique<CCoinsViewCache>(&base);
        state.ResumeTiming();
        for (const COutPoint& outpoint : f.outpoints) benchmark::DoNotOptimize(&cache->AccessCoin(outpoint));
        state.PauseTiming();
        cache.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}
BENCHMARK(CoinsCacheAccessCoinMiss)->Unit(benchmark::kMillisecond)->Iterations(5);

void CoinsCacheSpendOutput(benchmark::State& state)
{
    const Fixture& f = Coins();
    MapBase& base = FilledBase();
    for (auto _ : state) {
        state.PauseTiming();
        // Clean coins fetched from the base, as block connection spends them.
        auto cache = std::make_unique<CCoinsViewCache>(&base);
        for (const COutPoint& outpoint : f.outpoints) cache->AccessCoin(outpoint);
        state.ResumeTiming();
        // Spending uses up the cached coins, which is why the cache is rebuilt and loaded again
        // for each round.
        for (const COutPoint& outpoint : f.outpoints) benchmark::DoNotOptimize(cache->SpendOutput(outpoint));
        state.PauseTiming();
        cache.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}
BENCHMARK(CoinsCacheSpendOutput)->Unit(benchmark::kMillisecond)->Iterations(5);

void CoinsCacheFlushToBase(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto parent = std::make_unique<CCoinsViewCache>(&CoinsViewEmpty::Get());
        auto child = std::make_unique<CCoinsViewCache>(parent.get());
        FillCache(*child, false);
        state.ResumeTiming();
        child->FlushToBase();
        state.PauseTiming();
        // The child holds a pointer to the parent, so it has to go first.
        child.reset();
        parent.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}
BENCHMARK(CoinsCacheFlushToBase)->Unit(benchmark::kMillisecond)->Iterations(5);

/** Items are the 1,000 changed entries; the argument is the cache size, to show the cost does not follow it. */
void CoinsCacheSyncToBase(benchmark::State& state)
{
    const Fixture& f = Coins();
    const auto size = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t CHANGED = 1000;
    // Syncing writes into the base, so a local one is used instead of the shared one. It is
    // declared before the cache and therefore outlives it.
    MapBase base;
    CCoinsViewCache cache{&base};
    for (std::size_t i = 0; i < size; ++i) {
        Coin coin = f.coins[i];
        cache.InsertCoin(f.outpoints[i], std::move(coin), false);
    }
    // Writes out the initial fill, so that the timed syncs find just the entries changed in their
    // own round.
    cache.SyncToBase();
    std::size_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < CHANGED; ++i) {
            // The prime step 997 scatters the changes and shares no factor with either size, so
            // the 1,000 indices of a round are distinct. With size 10,000, round 0 touches 0, 997,
            // 1994 and so on, and i = 11 wraps from 10,967 to 967.
            const std::size_t at = (round * CHANGED + i * 997) % size;
            Coin coin = f.coins[at];
            coin.nHeight = static_cast<uint32_t>(round);
            // The outpoint is already in the cache with an unspent coin, so overwriting has to be
            // allowed.
            cache.InsertCoin(f.outpoints[at], std::move(coin), true);
        }
        ++round;
        state.ResumeTiming();
        cache.SyncToBase();
    }
    state.SetItemsProcessed(state.iterations() * CHANGED);
}
BENCHMARK(CoinsCacheSyncToBase)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond)->Iterations(200);

void UnorderedMapInsertReference(benchmark::State& state)
{
    const Fixture& f = Coins();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Coin> coins = f.coins;
        auto map = std::make_unique<std::unordered_map<COutPoint, Coin, SaltedOutpointHasher>>();
        state.ResumeTiming();
        // The map is new and has no reserved buckets, so the time includes rehashing as it grows,
        // a fair match for the insert benchmark's new-cache case.
        for (std::size_t i = 0; i < NUM_COINS; ++i) map->emplace(f.outpoints[i], std::move(coins[i]));
        state.PauseTiming();
        map.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}
BENCHMARK(UnorderedMapInsertReference)->Unit(benchmark::kMillisecond)->Iterations(5);

void UnorderedMapLookupReference(benchmark::State& state)
{
    const Fixture& f = Coins();
    const MapBase& base = FilledBase();
    for (auto _ : state) {
        // The result is dereferenced without a check against end, which holds because the base was
        // filled from these same outpoints.
        for (const COutPoint& outpoint : f.outpoints) benchmark::DoNotOptimize(&*base.coins.find(outpoint));
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}
BENCHMARK(UnorderedMapLookupReference)->Unit(benchmark::kMillisecond)->Iterations(5);

const std::vector<CScript>& StandardScripts()
{
    static const std::vector<CScript> scripts = [] {
        auto from_hex = [](const char* hex) {
            std::vector<unsigned char> bytes;
            // Takes two digits at a time, so "76" becomes the byte 0x76; a lone last digit would
            // be dropped.
            for (const char* p = hex; p[0] && p[1]; p += 2) bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(p, 2), nullptr, 16)));
            return CScript(bytes.data(), bytes.data() + bytes.size());
        };
        // The order is part of the interface: the benchmark argument is an index into this list,
        // so a new script belongs at the end, with both ranges below extended.
        return std::vector<CScript>{
            from_hex("76a9140123456789abcdef0123456789abcdef0123456788ac"),
            from_hex("a9140123456789abcdef0123456789abcdef0123456787"),
            from_hex("210279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798ac"),
            from_hex("410479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                     "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8ac"),
            from_hex("00140123456789abcdef0123456789abcdef01234567"),
        };
    }();
    return scripts;
}

/** Argument: 0 key hash, 1 script hash, 2 compressed key, 3 uncompressed key, 4 raw (witness key hash). */
void CompressScript(benchmark::State& state)
{
    const CScript& script = StandardScripts().at(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        DataStream s;
        s << Using<ScriptCompression>(const_cast<CScript&>(script));
        benchmark::DoNotOptimize(s.data());
    }
}
// The range includes both ends, giving five runs for five scripts; a larger argument would make
// at() throw.
BENCHMARK(CompressScript)->DenseRange(0, 4);

void DecompressScript(benchmark::State& state)
{
    CScript script = StandardScripts().at(static_cast<std::size_t>(state.range(0)));
    DataStream stored;
    stored << Using<ScriptCompression>(script);
    for (auto _ : state) {
        // Reading consumes the stream, so each round decodes a fresh copy, and the copy is part of
        // the measured time.
        DataStream s{stored};
        CScript out;
        s >> Using<ScriptCompression>(out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(DecompressScript)->DenseRange(0, 4);
} // namespace
