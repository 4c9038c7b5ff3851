// Merkle roots of 1,000 and 4,000 txids against the batched double hash of as many 64-byte inputs,
// the floor the root is measured against, under the portable and the start-up SHA-256 selection.
// The root's row reports its cost as a multiple of that floor ("x_double_hash", target at most 1.2).
#include <bench/cpu_ratio.h>
#include <bench/startup_sha256.h>
#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <primitives/block.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

/** Arg 0 keeps the portable routines; 7 is the start-up choice. Restores the portable ones after. */
void Select(benchmark::State& state, unsigned allow) { state.SetLabel(Sha256SelectImplementation(allow)); }

CBlock BlockOf(size_t count)
{
    CBlock block;
    for (size_t i = 0; i < count; i++) {
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{});
        tx.nLockTime = static_cast<uint32_t>(i);
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    return block;
}

/** The row's count and selection, shared by the root and its floor. */
std::string RowKey(const benchmark::State& state) { return "/" + std::to_string(state.range(0)) + "/" + std::to_string(state.range(1)); }

// The floor registers first, so the root's row of the same run finds it.
void MerkleReferenceDoubleBlocks64(benchmark::State& state)
{
    Select(state, static_cast<unsigned>(state.range(1)));
    const size_t inputs = static_cast<size_t>(state.range(0));
    const std::vector<unsigned char> in(64 * inputs, 0x5a);
    std::vector<unsigned char> out(32 * inputs);
    CpuRowTimer timer{state};
    for (auto _ : state) {
        DoubleSha256Blocks64(out.data(), in.data(), inputs);
        benchmark::DoNotOptimize(out.data());
    }
    timer.Finish("double" + RowKey(state), 1);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    RestoreStartupSha256();
}
BENCHMARK(MerkleReferenceDoubleBlocks64)->ArgsProduct({{1000, 4000}, {0, 7}});

void BlockMerkleRoot(benchmark::State& state)
{
    Select(state, static_cast<unsigned>(state.range(1)));
    const CBlock block = BlockOf(static_cast<size_t>(state.range(0)));
    CpuRowTimer timer{state};
    for (auto _ : state) {
        bool mutated;
        benchmark::DoNotOptimize(ComputeBlockMerkleRoot(block, &mutated));
        benchmark::DoNotOptimize(mutated);
    }
    const double best{timer.Finish("root" + RowKey(state), 1)};
    const double reference{BestNsPerItem("double" + RowKey(state))};
    if (reference > 0) state.counters["x_double_hash"] = best / reference;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    RestoreStartupSha256();
}
BENCHMARK(BlockMerkleRoot)->ArgsProduct({{1000, 4000}, {0, 7}});

} // namespace
