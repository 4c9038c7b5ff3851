// The version-bits state of a deployment on a 200,000-block chain: computed from an empty cache
// (every period counted once) against the same query answered from the cache.
#include <chain.h>
#include <versionbits.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kBlocks{200'000};
constexpr int kBit{1};

/** A chain whose odd-height blocks signal kBit. */
struct SignallingChain {
    std::vector<CBlockIndex> blocks;
    std::vector<uint256> hashes;

    SignallingChain() : blocks(kBlocks), hashes(kBlocks)
    {
        for (int h = 0; h < kBlocks; h++) {
            for (int b = 0; b < 4; b++) hashes[h].begin()[b] = static_cast<unsigned char>(h >> (8 * b));
            CBlockIndex& block{blocks[h]};
            block.phashBlock = &hashes[h];
            block.pprev = h > 0 ? &blocks[h - 1] : nullptr;
            block.nHeight = h;
            block.nTime = 1'700'000'000 + 600 * h;
            block.nVersion = VERSIONBITS_TOP_BITS | ((h % 2) << kBit);
            block.BuildSkip();
        }
    }
    const CBlockIndex* tip() const { return &blocks.back(); }
};

const SignallingChain& Chain()
{
    static const SignallingChain chain;
    return chain;
}

// Started from genesis; half the blocks signal, so every period stays started and is counted.
const Consensus::VersionBitsDeployment kDeployment{.bit = kBit, .startTime = 1'700'000'000,
                                                   .timeout = Consensus::VersionBitsDeployment::NO_TIMEOUT,
                                                   .minActivationHeight = 0, .period = 2016, .threshold = 1815};

void VersionBitsStateForCold(benchmark::State& state)
{
    const SignallingChain& chain{Chain()};
    const VersionBitsConditionChecker checker{kDeployment};
    for (auto _ : state) {
        ThresholdConditionCache cache;
        benchmark::DoNotOptimize(checker.StateFor(chain.tip(), cache));
    }
}

void VersionBitsStateForWarm(benchmark::State& state)
{
    const SignallingChain& chain{Chain()};
    const VersionBitsConditionChecker checker{kDeployment};
    ThresholdConditionCache cache;
    if (checker.StateFor(chain.tip(), cache) != DeploymentState::STARTED) state.SkipWithError("not started");
    for (auto _ : state) {
        benchmark::DoNotOptimize(checker.StateFor(chain.tip(), cache));
    }
}

} // namespace

BENCHMARK(VersionBitsStateForCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(VersionBitsStateForWarm);
