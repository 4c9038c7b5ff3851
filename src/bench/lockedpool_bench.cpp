#include <support/lockedpool.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Keeps a window of live blocks of random sizes between 16 and 4,096 bytes; each round frees the
// oldest and allocates a new one, so the arena sees splitting and merging all the time.
void LockedPoolAllocFree(benchmark::State& state)
{
    LockedPool pool{std::make_unique<PosixLockedPageAllocator>(), [] { return true; }};
    constexpr size_t LIVE{64};
    std::array<size_t, 1024> sizes;
    uint32_t rng{0x9e3779b9};
    for (size_t& size : sizes) {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        size = 16 + rng % (4096 - 16 + 1);
    }
    std::vector<void*> live(LIVE, nullptr);
    size_t round{0};
    for (auto _ : state) {
        void*& slot{live[round % LIVE]};
        if (slot) pool.Free(slot);
        slot = pool.Alloc(sizes[round % sizes.size()]);
        benchmark::DoNotOptimize(slot);
        ++round;
    }
    for (void* p : live) {
        if (p) pool.Free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(LockedPoolAllocFree);
