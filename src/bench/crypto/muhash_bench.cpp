/*
 * Times the set hash MuHash3072 in two ways: adding one element to a running hash, and producing a
 * digest after an insert and a removal. Each benchmark keeps a single hash object through all its
 * iterations.
 */
#include <crypto/muhash.h>

#include <uint256.h>

#include <benchmark/benchmark.h>

#include <array>

namespace {

void MuHash3072Insert(benchmark::State& state)
{
    MuHash3072 hash;
    std::array<unsigned char, 36> element{}; // about one serialized outpoint
    uint32_t counter{0};
    for (auto _ : state) {
        // The low 16 bits of the counter fill the first two bytes: insert 258 writes 2, then 1.
        element[0] = static_cast<unsigned char>(++counter);
        element[1] = static_cast<unsigned char>(counter >> 8);
        hash.Insert(element);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(MuHash3072Insert);

void MuHash3072Finalize(benchmark::State& state)
{
    MuHash3072 hash;
    const std::array<unsigned char, 4> inserted{1, 2, 3, 4}, removed{5, 6, 7, 8};
    uint256 out;
    for (auto _ : state) {
        // A removal each time, so every call pays for the inversion.
        hash.Insert(inserted);
        hash.Remove(removed);
        hash.Finalize(out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(MuHash3072Finalize);

} // namespace
