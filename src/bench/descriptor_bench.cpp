// Wallet top-up: descriptors expanded position after position, first with their keys (filling a
// cache), then again from that cache alone; beside one public child derivation, which is the floor
// of every unhardened position. Rows report time per key and position.
#include <bench/cpu_ratio.h>
#include <bench/signing_context.h>
#include <key.h>
#include <pubkey.h>
#include <script/descriptor_impl.h>

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

// The top bit of a child number marks hardened derivation: 84 | HARDENED is 0x80000054, written
// 84h.
constexpr uint32_t HARDENED{0x80000000U};

// Deterministic master key from a seed of 32 equal bytes. The cases below use different seed
// bytes, so no two of their masters share a seed.
CExtKey Master(unsigned char seed_byte)
{
    std::array<std::byte, 32> seed{};
    seed.fill(std::byte{seed_byte});
    CExtKey master;
    master.SetSeed(seed);
    return master;
}

std::unique_ptr<PubkeyProvider> Ranged(uint32_t index, const CExtPubKey& xpub, KeyPath path = {0})
{
    return std::make_unique<KEP32PubkeyProvider>(index, xpub, std::move(path), DeriveType::UNHARDENED_RANGED, false);
}

// One descriptor to expand, with what its expansion needs. The keys member stays empty except
// where the path has hardened steps; positions and key_count together give the number of items in
// one iteration.
struct Case {
    const char* name;
    std::unique_ptr<DescriptorImpl> desc;
    FlatSigningProvider keys;
    int positions;
    size_t key_count;
};

Case MakeCase(int which)
{
    EnsureSigningContext();
    Case c;
    c.positions = 1000;
    switch (which) {
    case 0:
        c.name = "wpkh(xpub/0/*)";
        c.desc = std::make_unique<WPKHDescriptor>(Ranged(0, Master(1).Neuter()));
        break;
    case 1: {
        c.name = "wpkh(xprv/84h/0h/0h/0/*)";
        const CExtKey master = Master(2);
        // Hardened children cannot be derived from an extended public key, so the master private
        // key must be available, filed under the ID of its public key. Without it this descriptor
        // could not be expanded.
        c.keys.keys.emplace(master.key.GetPubKey().GetID(), master.key);
        c.desc = std::make_unique<WPKHDescriptor>(Ranged(0, master.Neuter(), {84 | HARDENED, HARDENED, HARDENED, 0}));
        break;
    }
    case 2: {
        c.name = "tr(xpub/0/*,{pk(xpub2/0/*),pk(xpub3/0/*)})";
        std::vector<std::unique_ptr<DescriptorImpl>> leaves;
        leaves.push_back(std::make_unique<PKDescriptor>(Ranged(1, Master(4).Neuter()), true));
        leaves.push_back(std::make_unique<PKDescriptor>(Ranged(2, Master(5).Neuter()), true));
        // The depths run parallel to the leaves: two leaves at depth 1 are siblings directly under
        // the root.
        c.desc = std::make_unique<TRDescriptor>(Ranged(0, Master(3).Neuter()), std::move(leaves), std::vector<int>{1, 1});
        break;
    }
    case 3: {
        c.name = "wsh(sortedmulti(2,20 xpub/0/*))";
        std::vector<std::unique_ptr<PubkeyProvider>> keys;
        for (uint32_t i = 0; i < 20; ++i) keys.push_back(Ranged(i, Master(static_cast<unsigned char>(10 + i)).Neuter()));
        c.desc = std::make_unique<WSHDescriptor>(std::make_unique<MultisigDescriptor>(2, std::move(keys), true));
        break;
    }
    default: {
        c.name = "tr(K,multi_a(1,999 xpub/0/*))";
        // A tenth of the positions of the other cases, yet still 999 * 100 = 99,900 ranged child
        // keys per pass over them.
        c.positions = 100;
        const CExtKey master = Master(6);
        std::vector<std::unique_ptr<PubkeyProvider>> keys;
        for (uint32_t i = 0; i < 999; ++i) {
            CExtKey child;
            // Gives each of the 999 keys its own parent, as hardened child 0 to 998 of one master.
            master.Derive(child, i | HARDENED);
            keys.push_back(Ranged(i + 1, child.Neuter()));
        }
        std::vector<std::unique_ptr<DescriptorImpl>> leaves;
        leaves.push_back(std::make_unique<MultiADescriptor>(1, std::move(keys)));
        auto internal = std::make_unique<ConstPubkeyProvider>(0, Master(7).key.GetPubKey(), false);
        // A single leaf is the root of the tree itself, hence depth 0.
        c.desc = std::make_unique<TRDescriptor>(std::move(internal), std::move(leaves), std::vector<int>{0});
        break;
    }
    }
    c.key_count = c.desc->GetKeyCount();
    return c;
}

const Case& Cases(int which)
{
    // The first call builds all five cases, whichever one is asked for. Callers do this before
    // starting their timer. The number of entries must match the DenseRange(0, 4) of the
    // benchmarks.
    static const std::array<Case, 5> cases{MakeCase(0), MakeCase(1), MakeCase(2), MakeCase(3), MakeCase(4)};
    return cases[static_cast<size_t>(which)];
}

/** The cache a wallet keeps after topping up every position. */
const DescriptorCache& FilledCache(int which)
{
    static std::array<std::unique_ptr<DescriptorCache>, 5> caches;
    auto& cache = caches[static_cast<size_t>(which)];
    // Filled on the first request for this case and reused by later runs of the row. The test is
    // not synchronized, which suits benchmarks registered without threads.
    if (!cache) {
        cache = std::make_unique<DescriptorCache>();
        const Case& c = Cases(which);
        std::vector<CScript> scripts;
        for (int pos = 0; pos < c.positions; ++pos) {
            FlatSigningProvider out;
            c.desc->Expand(pos, c.keys, scripts, out, cache.get());
        }
    }
    return *cache;
}

std::string Key(const char* kind, int which) { return std::string(kind) + "/" + std::to_string(which); }

// The floor registers first, so the expansion rows of the same run find it.
void DescriptorPublicChildDerive(benchmark::State& state)
{
    EnsureSigningContext();
    const CExtPubKey parent = Master(1).Neuter();
    CExtPubKey child;
    CpuRowTimer timer{state};
    for (auto _ : state) {
        // Positions 0 to 999 lie below the hardened bit, so each is a public derivation from the
        // same parent.
        for (uint32_t pos = 0; pos < 1000; ++pos) benchmark::DoNotOptimize(parent.Derive(child, pos));
    }
    timer.Finish("derive", 1000);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(DescriptorPublicChildDerive);

void DescriptorExpand(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    const Case& c = Cases(which);
    state.SetLabel(c.name);
    std::vector<CScript> scripts;
    CpuRowTimer timer{state};
    for (auto _ : state) {
        // A fresh cache in each iteration, so no iteration starts with what an earlier one stored.
        // It is shared by the positions within the iteration.
        DescriptorCache cache;
        for (int pos = 0; pos < c.positions; ++pos) {
            FlatSigningProvider out;
            benchmark::DoNotOptimize(c.desc->Expand(pos, c.keys, scripts, out, &cache));
        }
    }
    const double items = static_cast<double>(c.positions) * static_cast<double>(c.key_count);
    const double best = timer.Finish(Key("expand", which), items);
    // The timer reports nanoseconds per item: 25,000 ns becomes 25 us.
    state.counters["us_per_key_pos"] = best / 1000;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
}
BENCHMARK(DescriptorExpand)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void DescriptorExpandFromCache(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    const Case& c = Cases(which);
    // Fetched before the timer starts, because the first request expands every position to fill
    // the cache.
    const DescriptorCache& cache = FilledCache(which);
    state.SetLabel(c.name);
    std::vector<CScript> scripts;
    CpuRowTimer timer{state};
    for (auto _ : state) {
        for (int pos = 0; pos < c.positions; ++pos) {
            FlatSigningProvider out;
            benchmark::DoNotOptimize(c.desc->ExpandFromCache(pos, cache, scripts, out));
        }
    }
    const double items = static_cast<double>(c.positions) * static_cast<double>(c.key_count);
    const double best = timer.Finish(Key("cache", which), items);
    state.counters["us_per_key_pos"] = best / 1000;
    // Above 1 when the cache helps: 30,000 ns with keys against 20,000 ns from the cache gives
    // 1.5. The counter is left out when no figure exists, as when a filter skips the expansion
    // row.
    if (const double expand = BestNsPerItem(Key("expand", which)); expand > 0) state.counters["expand_to_cache"] = expand / best;
    // The ratio is the other way round here: 20,000 ns per key and position over a derivation of
    // 10,000 ns gives 2, meaning twice the floor.
    if (const double derive = BestNsPerItem("derive"); derive > 0) state.counters["x_derive"] = best / derive;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
}
BENCHMARK(DescriptorExpandFromCache)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

} // namespace
