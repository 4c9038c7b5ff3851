// Transaction codec throughput over a synthetic block of about 1 MB (2,000 transactions, half with
// witnesses, three inputs each): decoding into mutable transactions (no hashing), into a CBlock (ids computed for each
// transaction), and writing the block.
#include <crypto/sha256.h>
#include <primitives/block.h>
#include <streams.h>
#include <tx_ser_params.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

CScript RandomScript(std::mt19937& rng, size_t size)
{
    CScript script;
    for (size_t i = 0; i < size; i++) script.push_back(static_cast<unsigned char>(rng()));
    return script;
}

std::vector<unsigned char> RandomBytes(std::mt19937& rng, size_t size)
{
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    return bytes;
}

CBlock SyntheticBlock()
{
    std::mt19937 rng{42};
    CBlock block;
    block.nBits = 0x1d00ffff;
    for (int i = 0; i < 2000; i++) {
        CMutableTransaction tx;
        const bool witness = i % 2 == 1;
        for (int in = 0; in < 3; in++) {
            std::vector<unsigned char> prev(32);
            for (auto& b : prev) b = static_cast<unsigned char>(rng());
            // A key-hash spend: 107-byte scriptSig, or the same data as a two-item witness.
            tx.vin.emplace_back(Txid::FromUint256(uint256{prev}), static_cast<uint32_t>(in), witness ? CScript() : RandomScript(rng, 107));
            if (witness) tx.vin.back().scriptWitness.stack = {RandomBytes(rng, 72), RandomBytes(rng, 33)};
        }
        tx.vout.emplace_back(1000 + i, RandomScript(rng, 25));
        tx.vout.emplace_back(2000 + i, RandomScript(rng, witness ? 22 : 34));
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    return block;
}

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
    Sha256SelectImplementation(0);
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
