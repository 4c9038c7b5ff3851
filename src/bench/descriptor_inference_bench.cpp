// The descriptor that block and transaction JSON infer for every output, with the empty provider:
// inference plus its text, per output kind, against extracting and encoding the address of the
// same script (x_address, for the kinds that have one).
#include <bench/cpu_ratio.h>
#include <bench/signing_context.h>
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor_inference.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

namespace {

// The order must match the scripts in KindScript, as both are indexed by the benchmark argument.
// Kinds with an address come first, which lets the address rows use the range 0 to 2.
constexpr std::array KIND_NAMES{"p2wpkh", "p2tr", "p2sh", "op_return", "nonstandard"};

CScript ScriptOf(const std::string& hex)
{
    const std::vector<unsigned char> bytes{ParseHex(hex)};
    CScript script;
    script.insert(script.end(), bytes.begin(), bytes.end());
    return script;
}

// Builds all scripts once, on first use, and returns a reference that stays valid. An argument
// outside the list makes at() throw.
const CScript& KindScript(int64_t kind)
{
    static const std::vector<CScript> scripts = [] {
        // The signing context must exist before the public key is computed, and the chain must be
        // selected before any address is encoded, since its prefix depends on the chain.
        EnsureSigningContext();
        SelectChainParams(ChainType::MAIN);
        std::array<unsigned char, 32> secret;
        secret.fill(0x01);
        CKey key;
        key.Set(secret.begin(), secret.end(), true);
        const CPubKey pubkey{key.GetPubKey()};
        // One key serves the first three kinds; the third wraps the first kind's script in a
        // script hash. In the fourth, the push length 0x24 is 36: 4 bytes, then 32 bytes from the
        // 64 hex digits.
        return std::vector<CScript>{
            GetScriptForDestination(WitnessV0KeyHash{pubkey}),
            GetScriptForDestination(WitnessV1Taproot{XOnlyPubKey{pubkey}}),
            GetScriptForDestination(ScriptHash{GetScriptForDestination(WitnessV0KeyHash{pubkey})}),
            ScriptOf("6a24aa21a9ed" + std::string(64, '5')),
            ScriptOf("51ae7c00"),
        };
    }();
    return scripts.at(static_cast<size_t>(kind));
}

void DescriptorAddressBaseline(benchmark::State& state)
{
    const CScript& script{KindScript(state.range(0))};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        CTxDestination dest;
        ExtractDestination(script, dest);
        benchmark::DoNotOptimize(EncodeDestination(dest));
    }
    // The name after "address/" must be the one the inference row looks up.
    timer.Finish(std::string{"address/"} + KIND_NAMES.at(static_cast<size_t>(state.range(0))), 1);
    state.SetLabel(KIND_NAMES.at(static_cast<size_t>(state.range(0))));
}
BENCHMARK(DescriptorAddressBaseline)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void DescriptorInferToString(benchmark::State& state)
{
    const CScript& script{KindScript(state.range(0))};
    const FlatSigningProvider empty;
    CpuRowTimer timer{state};
    for (auto _ : state) benchmark::DoNotOptimize(InferDescriptor(script, empty)->ToString());
    const std::string name{KIND_NAMES.at(static_cast<size_t>(state.range(0)))};
    const double best{timer.Finish("infer/" + name, 1)};
    const double baseline{BestNsPerItem("address/" + name)};
    // Kinds 3 and 4 have no address row, so the baseline is not positive and the counter is left
    // out. Otherwise 6,000 ns against 2,000 ns gives 3.
    if (baseline > 0) state.counters["x_address"] = best / baseline;
    state.SetLabel(name);
}
BENCHMARK(DescriptorInferToString)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

} // namespace
