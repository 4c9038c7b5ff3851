// Transaction codec throughput over a synthetic block of about 1 MB (2,000 transactions, half with
// witnesses, three inputs each): decoding into mutable transactions (no hashing), into a CBlock (ids computed for each
// transaction), and writing the block.
#include <bench/synthetic_block.h>
#include <bench/startup_sha256.h>
#include <crypto/sha256.h>
#include <primitives/block.h>
#include <streams.h>
#include <tx_ser_params.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using bench::SyntheticBlock;

std::vector<unsigned char> SerializedBlock()
{
    DataStream ds;
    ds << TX_SER_WITH_WITNESS(SyntheticBlock());
    std::vector<unsigned char> bytes;
    for (std::byte b : ds) bytes.push_back(static_cast<unsigned char>(b));
    return bytes;
}

/** A block whose transactions stay mutable: the codec alone, without the id hashing. */
struct MutableBlock {
    CBlockHeader header;
    std::vector<CMutableTransaction> vtx;
    SERIALIZE_METHODS(MutableBlock, obj) { READWRITE(obj.header, obj.vtx); }
};

void DeserializeBlockMutable(benchmark::State& state)
{
    const std::vector<unsigned char> bytes = SerializedBlock();
    for (auto _ : state) {
        SpanReader reader{bytes};
        MutableBlock block;
        reader >> TX_SER_WITH_WITNESS(block);
        benchmark::DoNotOptimize(block.vtx.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["block_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(DeserializeBlockMutable)->Unit(benchmark::kMillisecond);

/** Arg: the SHA-256 selection behind the ids (0 portable, 7 the start-up choice). */
void DeserializeBlockWithIds(benchmark::State& state)
{
    state.SetLabel(Sha256SelectImplementation(static_cast<unsigned>(state.range(0))));
    const std::vector<unsigned char> bytes = SerializedBlock();
    for (auto _ : state) {
        SpanReader reader{bytes};
        CBlock block;
        reader >> TX_SER_WITH_WITNESS(block);
        benchmark::DoNotOptimize(block.vtx.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    RestoreStartupSha256();
}
BENCHMARK(DeserializeBlockWithIds)->Arg(0)->Arg(7)->Unit(benchmark::kMillisecond);

void SerializeBlock(benchmark::State& state)
{
    const CBlock block = SyntheticBlock();
    // One stream reused, as a sender's buffer is: the loop measures the codec, not the buffer's growth.
    DataStream ds;
    for (auto _ : state) {
        ds.clear();
        ds << TX_SER_WITH_WITNESS(block);
        benchmark::DoNotOptimize(ds.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ds.size()));
}
BENCHMARK(SerializeBlock)->Unit(benchmark::kMillisecond);

} // namespace
