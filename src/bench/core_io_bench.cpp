// Chain data as JSON: every transaction of a synthetic 1 MB block turned into its object (details,
// no undo record) and written as compact text, as a verbose block RPC does; and the hex decoder
// of the raw-transaction calls on a 250-byte witness transaction.
#include <bench/synthetic_block.h>
#include <chainparams.h>
#include <core_io.h>
#include <primitives/block.h>
#include <uint256.h>
#include <univalue.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

void TxToUnivBlock(benchmark::State& state)
{
    SelectChainParams(ChainType::MAIN);
    const CBlock block = bench::SyntheticBlock(/*standard_scripts=*/true);
    const uint256 block_hash = block.GetHash();
    size_t text_bytes = 0;
    for (auto _ : state) {
        text_bytes = 0;
        for (const CTransactionRef& tx : block.vtx) {
            UniValue entry{UniValue::VOBJ};
            TxToUniv(*tx, block_hash, entry, true, nullptr, TxVerbosity::SHOW_DETAILS);
            text_bytes += entry.Write().size();
        }
        benchmark::DoNotOptimize(text_bytes);
    }
    state.counters["transactions"] = static_cast<double>(block.vtx.size());
    state.counters["json_bytes"] = static_cast<double>(text_bytes);
}
BENCHMARK(TxToUnivBlock)->Unit(benchmark::kMillisecond);

void DecodeHexTransactionWitness(benchmark::State& state)
{
    // One key-hash witness spend, two witness outputs and a short data output: 252 bytes.
    std::mt19937 rng{7};
    CMutableTransaction tx;
    tx.vin.emplace_back(Txid::FromUint256(uint256{bench::RandomBytes(rng, 32)}), 1);
    tx.vin[0].scriptWitness.stack = {bench::RandomBytes(rng, 72), bench::RandomBytes(rng, 33)};
    tx.vout.emplace_back(10'000, CScript{} << OP_0 << bench::RandomBytes(rng, 20));
    tx.vout.emplace_back(20'000, CScript{} << OP_0 << bench::RandomBytes(rng, 32));
    tx.vout.emplace_back(0, CScript{} << OP_RETURN << bench::RandomBytes(rng, 6));
    const std::string hex = EncodeHexTransaction(CTransaction{tx});
    for (auto _ : state) {
        CMutableTransaction decoded;
        benchmark::DoNotOptimize(DecodeHexTransaction(decoded, hex, true, true));
        benchmark::DoNotOptimize(decoded.vin.data());
    }
    state.counters["tx_bytes"] = static_cast<double>(hex.size() / 2);
}
BENCHMARK(DecodeHexTransactionWitness);

} // namespace
