// The nonce search of the generation commands against the bare loop it must match: one header
// double hash and one target check per attempt, on a regtest block whose target no nonce meets, so
// each run spends exactly 100,000 attempts. The search's row reports attempts per second and its
// cost as a multiple of the bare loop's ("x_bare_loop", target at most 1.1); CPU time, best run.
#include <bench/cpu_ratio.h>
#include <consensus/merkle.h>
#include <pow.h>
#include <rpc/mining.h>
#include <test/util/test_chain.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace {

constexpr uint64_t ATTEMPTS{100000};
/** Far below regtest's limit: no nonce of the run meets it. */
constexpr uint32_t UNREACHABLE_BITS{0x1b0404cb};

CBlock UnsolvableBlock(TestChain& chain)
{
    CBlock block{chain.MakeBlock(chain.Genesis())};
    block.nBits = UNREACHABLE_BITS;
    block.nNonce = 0;
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return block;
}

// The bare loop registers first, so the search's row of the same run finds it.
void GenerationBareNonceLoop(benchmark::State& state)
{
    TestChain chain;
    const CBlock base{UnsolvableBlock(chain)};
    const Consensus::Params& consensus{chain.consensus()};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        CBlockHeader header{base};
        for (uint64_t i = 0; i < ATTEMPTS; ++i) {
            if (CheckProofOfWork(header.GetHash(), header.nBits, consensus)) throw std::runtime_error{"target met"};
            ++header.nNonce;
        }
        benchmark::DoNotOptimize(header.nNonce);
    }
    timer.Finish("bare", ATTEMPTS);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ATTEMPTS));
}
BENCHMARK(GenerationBareNonceLoop)->Unit(benchmark::kMillisecond);

void GenerationSearchBlockNonce(benchmark::State& state)
{
    TestChain chain;
    const CBlock base{UnsolvableBlock(chain)};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        // The search takes its block over; one copy of a one-transaction block per 100,000 hashes.
        CBlock block{base};
        uint64_t budget{ATTEMPTS};
        std::shared_ptr<const CBlock> solved;
        if (SearchBlockNonce(chain.chainman(), std::move(block), budget, solved, /*process_new_block=*/false) || budget != 0) {
            throw std::runtime_error{"the budget was not spent"};
        }
    }
    const double best{timer.Finish("search", ATTEMPTS)};
    const double reference{BestNsPerItem("bare")};
    if (reference > 0) state.counters["x_bare_loop"] = best / reference;
    state.counters["attempts_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * ATTEMPTS), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ATTEMPTS));
}
BENCHMARK(GenerationSearchBlockNonce)->Unit(benchmark::kMillisecond);

} // namespace
