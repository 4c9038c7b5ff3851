// Serialization throughput over a block-like structure of about 1 MB, with a plain memcpy of the
// same bytes as the floor, plus CompactSize/VarInt and prevector micro-benchmarks.
#include <bench/heap_allocations.h>
#include <prevector.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// READWRITE fixes the stream order for writing and reading alike. The witness sits inside the
// input here, whereas a real transaction carries witnesses after its outputs. One input takes 249
// to 256 bytes: 32 + 4 + (1 + 100 to 107) + 4 + 108 for the witness.
struct BenchInput {
    uint256 prev_hash;
    uint32_t prev_index{0};
    CScript script_sig;
    uint32_t sequence{0};
    std::vector<std::vector<unsigned char>> witness;
    SERIALIZE_METHODS(BenchInput, obj) { READWRITE(obj.prev_hash, obj.prev_index, obj.script_sig, obj.sequence, obj.witness); }
};

// Takes 31 to 45 bytes: 8 for the value, 1 for the script length and 22 to 36 for the script.
struct BenchOutput {
    int64_t value{0};
    CScript script_pubkey;
    SERIALIZE_METHODS(BenchOutput, obj) { READWRITE(obj.value, obj.script_pubkey); }
};

// With two inputs and three outputs a transaction comes to 601 to 657 bytes, so a block holds
// roughly 1,600 of them.
struct BenchTx {
    int32_t version{0};
    std::vector<BenchInput> vin;
    std::vector<BenchOutput> vout;
    uint32_t lock_time{0};
    SERIALIZE_METHODS(BenchTx, obj) { READWRITE(obj.version, obj.vin, obj.vout, obj.lock_time); }
};

// The bytes are appended raw, without push opcodes, so the result need not parse as a script;
// serialization treats it as a length and bytes.
CScript RandomScript(std::mt19937& rng, size_t size)
{
    CScript script;
    for (size_t i = 0; i < size; i++) script.push_back(static_cast<unsigned char>(rng()));
    return script;
}

/** About 1 MB of transactions: two inputs with ~100-byte scripts and witness stacks, outputs of 22-36 bytes. */
std::vector<BenchTx> MakeBlock()
{
    // The fixed seed makes every call build the same block, so the rows can be compared byte for
    // byte.
    std::mt19937 rng{1};
    std::vector<BenchTx> block;
    size_t bytes = 0;
    // Stops with the transaction that reaches the limit. The sum leaves out the block's own 3-byte
    // transaction count, so the serialized stream is slightly longer.
    while (bytes < 1'000'000) {
        BenchTx tx;
        tx.version = 2;
        for (int i = 0; i < 2; i++) {
            BenchInput in;
            for (auto& b : in.prev_hash) b = static_cast<unsigned char>(rng());
            in.prev_index = rng() % 4;
            in.script_sig = RandomScript(rng, 100 + rng() % 8);
            in.sequence = 0xfffffffe;
            in.witness = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
            tx.vin.push_back(std::move(in));
        }
        for (int i = 0; i < 3; i++) {
            BenchOutput out;
            out.value = rng();
            // 22 to 36 bytes fit CScript's inline storage, while the input scripts of 100 or more
            // need a heap block each; deserializing meets both cases.
            out.script_pubkey = RandomScript(rng, 22 + rng() % 15);
            tx.vout.push_back(std::move(out));
        }
        tx.lock_time = rng();
        bytes += GetSerializeSize(tx);
        block.push_back(std::move(tx));
    }
    return block;
}

// Call it after the timing loop, because it needs the final iteration count. For example, 500
// iterations over 2,000,000 bytes count as 1,000 megabytes.
void SetPerMegabyte(benchmark::State& state, size_t bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
    // Inverted rate: elapsed seconds per 10^6 bytes (printed with an SI prefix, "1.2m" = 1.2 ms).
    state.counters["s_per_MB"] = benchmark::Counter(static_cast<double>(state.iterations()) * bytes / 1e6,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void SerializeBlockToDataStream(benchmark::State& state)
{
    const auto block{MakeBlock()};
    DataStream ds;
    for (auto _ : state) {
        // Without this each iteration would append another block, and the size reported after the
        // loop would cover all of them.
        ds.clear();
        ds << block;
        benchmark::DoNotOptimize(ds.data());
    }
    SetPerMegabyte(state, ds.size());
}
BENCHMARK(SerializeBlockToDataStream)->Unit(benchmark::kMicrosecond);

void DeserializeBlockFromSpanReader(benchmark::State& state)
{
    DataStream ds;
    ds << MakeBlock();
    const std::vector<std::byte> bytes(ds.begin(), ds.end());
    for (auto _ : state) {
        std::vector<BenchTx> block;
        // A new reader starts at the first byte in each iteration and leaves the buffer unchanged.
        // The block is also new, so allocating its vectors is part of the measured time.
        SpanReader{bytes} >> block;
        benchmark::DoNotOptimize(block.data());
    }
    SetPerMegabyte(state, bytes.size());
}
BENCHMARK(DeserializeBlockFromSpanReader)->Unit(benchmark::kMicrosecond);

void DeserializeBlockFromDataStream(benchmark::State& state)
{
    DataStream source;
    source << MakeBlock();
    const size_t size{source.size()};
    for (auto _ : state) {
        // Reading consumes a DataStream, so each iteration needs its own copy, made while the
        // clock is stopped.
        state.PauseTiming();
        DataStream ds{source};
        state.ResumeTiming();
        std::vector<BenchTx> block;
        ds >> block;
        benchmark::DoNotOptimize(block.data());
    }
    SetPerMegabyte(state, size);
}
BENCHMARK(DeserializeBlockFromDataStream)->Unit(benchmark::kMicrosecond);

/** The floor: copying the serialized bytes once. */
void MemcpyBlockBytes(benchmark::State& state)
{
    DataStream ds;
    ds << MakeBlock();
    const std::vector<std::byte> bytes(ds.begin(), ds.end());
    // Allocated once, outside the loop, so that only the copying is timed.
    std::vector<std::byte> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        // Together with DoNotOptimize this makes the compiler treat the copied bytes as read, so
        // it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    SetPerMegabyte(state, bytes.size());
}
BENCHMARK(MemcpyBlockBytes)->Unit(benchmark::kMicrosecond);

/** Values spread over all four CompactSize forms. */
std::vector<uint64_t> SpreadValues()
{
    std::mt19937_64 rng{3};
    std::vector<uint64_t> values(1000);
    // Shifting by 0 to 63 bits varies the magnitude: a shift of 60 leaves at most 15, which takes
    // one byte, while a shift of 0 usually needs the nine-byte form.
    for (auto& v : values) v = rng() >> (rng() % 64);
    return values;
}

void CompactSizeWriteRead(benchmark::State& state)
{
    const auto values{SpreadValues()};
    DataStream ds;
    for (auto _ : state) {
        for (const uint64_t v : values) WriteCompactSize(ds, v);
        // Reading until the stream is empty also prepares it for the next iteration's writes. The
        // false turns off the size limit, which many of these values exceed.
        uint64_t sum = 0;
        while (!ds.empty()) sum += ReadCompactSize(ds, false);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(CompactSizeWriteRead);

void VarIntWriteRead(benchmark::State& state)
{
    const auto values{SpreadValues()};
    DataStream ds;
    for (auto _ : state) {
        // Seven bits go into each byte, so the largest 64-bit values take ten bytes, one more than
        // as CompactSize.
        for (const uint64_t v : values) WriteVarInt(ds, v);
        uint64_t sum = 0;
        while (!ds.empty()) sum += ReadVarInt<VarIntMode::DEFAULT, uint64_t>(ds);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(VarIntWriteRead);

/**
 * Scripts built by appending and then copied, counting the heap blocks the loop really takes:
 * 0 per round up to the inline size (36 bytes), several beyond it.
 */
void PrevectorAppendAndCopy(benchmark::State& state)
{
    // The argument must be at least 22, because the loop below indexes that many bytes and the
    // insert starts after them.
    const std::vector<unsigned char> bytes(static_cast<size_t>(state.range(0)), 0x51);
    const uint64_t before{HeapAllocations()};
    for (auto _ : state) {
        CScript script;
        for (size_t i = 0; i < 22; i++) script.push_back(bytes[i]);
        script.insert(script.end(), bytes.begin() + 22, bytes.end());
        const CScript copy{script};
        CScript assigned;
        assigned = copy;
        benchmark::DoNotOptimize(assigned.data());
    }
    state.counters["heap_allocations_per_round"] = static_cast<double>(HeapAllocations() - before) / static_cast<double>(state.iterations());
}
// 36 and 37 lie on either side of the inline size, so the step from no heap blocks to several
// appears between those two rows.
BENCHMARK(PrevectorAppendAndCopy)->Arg(22)->Arg(36)->Arg(37)->Arg(100);

} // namespace
