// deriveaddresses' loop over 10,000 positions of wpkh(tpub/0/*) against the bare loop it must stay
// near: one expansion into a fresh provider and one address text per position. The derivation row
// reports positions per second and its cost as a multiple of the bare loop's ("x_bare_loop", target
// at most 1.5); CPU time, best run.
#include <bench/cpu_ratio.h>
#include <bench/signing_context.h>
#include <chainparams.h>
#include <key_io.h>
#include <pubkey.h>
#include <rpc/output_script.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/data/kep32_texts.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int POSITIONS{10000};

struct RangedDescriptor {
    FlatSigningProvider key_provider;
    std::unique_ptr<Descriptor> descriptor;
};

/** wpkh() below the master key of the second published derivation vector, as a test-network key. */
RangedDescriptor MakeRangedDescriptor()
{
    EnsureSigningContext();
    SelectChainParams(ChainType::MAIN);
    const CExtPubKey master{DecodeExtPubKey(KEP32_TEXTS[6].ext_pub)};
    if (!master.pubkey.IsValid()) throw std::runtime_error{"vector key not read"};
    SelectChainParams(ChainType::REGTEST);
    RangedDescriptor ranged;
    std::string error;
    auto parsed{ParseDescriptor("wpkh(" + EncodeExtPubKey(master) + "/0/*)", ranged.key_provider, error)};
    if (parsed.size() != 1) throw std::runtime_error{"descriptor not parsed: " + error};
    ranged.descriptor = std::move(parsed.front());
    return ranged;
}

// The bare loop registers first, so the derivation's row of the same run finds it.
void DeriveAddressesBareExpandLoop(benchmark::State& state)
{
    const RangedDescriptor ranged{MakeRangedDescriptor()};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        for (int position = 0; position < POSITIONS; ++position) {
            FlatSigningProvider out;
            std::vector<CScript> scripts;
            if (!ranged.descriptor->Expand(position, ranged.key_provider, scripts, out)) throw std::runtime_error{"not expanded"};
            CTxDestination dest;
            if (!ExtractDestination(scripts.front(), dest)) throw std::runtime_error{"no destination"};
            std::string address{EncodeDestination(dest)};
            benchmark::DoNotOptimize(address);
        }
    }
    timer.Finish("bare_expand", POSITIONS);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * POSITIONS));
}
BENCHMARK(DeriveAddressesBareExpandLoop)->Unit(benchmark::kMillisecond);

void DeriveDescriptorAddressesLoop(benchmark::State& state)
{
    const RangedDescriptor ranged{MakeRangedDescriptor()};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        const UniValue addresses{DeriveDescriptorAddresses(*ranged.descriptor, 0, POSITIONS - 1, ranged.key_provider)};
        if (addresses.Size() != POSITIONS) throw std::runtime_error{"wrong count"};
    }
    const double best{timer.Finish("derive_addresses", POSITIONS)};
    const double reference{BestNsPerItem("bare_expand")};
    if (reference > 0) state.counters["x_bare_loop"] = best / reference;
    state.counters["positions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * POSITIONS), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * POSITIONS));
}
BENCHMARK(DeriveDescriptorAddressesLoop)->Unit(benchmark::kMillisecond);

} // namespace
