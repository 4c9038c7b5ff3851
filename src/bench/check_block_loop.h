// The CheckBlock yardstick that other block-level costs are measured against: the block's cached
// check flags are cleared before every round so each round does the whole work.
#ifndef ZELTAR_BENCH_CHECK_BLOCK_LOOP_H
#define ZELTAR_BENCH_CHECK_BLOCK_LOOP_H

#include <consensus/params.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <validation.h>

#include <benchmark/benchmark.h>

namespace bench {

inline void CheckBlockEveryRound(benchmark::State& state, const CBlock& block, const Consensus::Params& params)
{
    for (auto _ : state) {
        block.fChecked = block.m_checked_witness_commitment = block.m_checked_merkle_root = false;
        BlockValidationState validation;
        const bool ok{CheckBlock(block, validation, params, /*fCheckPOW=*/false)};
        if (!ok) state.SkipWithError(validation.ToString().c_str());
        benchmark::DoNotOptimize(ok);
    }
}

} // namespace bench

#endif // ZELTAR_BENCH_CHECK_BLOCK_LOOP_H
