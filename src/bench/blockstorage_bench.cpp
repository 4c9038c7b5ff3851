#include <node/blockstorage.h>

#include <consensus/merkle.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <tx_ser_params.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

/**
 * On a disk file system, as a node keeps its blocks: pre-allocation there reserves extents without
 * writing them (tmpfs would zero every page of a chunk first, which a node never meets).
 */
fs::path BenchDir(const char* name)
{
    const std::filesystem::path base{std::filesystem::temp_directory_path()};
    const fs::path dir{base / (std::string{"zeltar_bench_"} + name + "_" + std::to_string(::getpid()))};
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

/** The transactions a synthetic block is filled with. */
enum class TxShape {
    /** Two inputs with a signature and a key each, two outputs: about 370 bytes. */
    SMALL_SPENDS = 0,
    /** One input whose witness carries 64 KiB of data, as data-carrying spends do. */
    LARGE_WITNESS = 1,
};

/** Transactions of one shape until the block reaches target_bytes; passes regtest proof of work. */
CBlock SyntheticBlock(const Consensus::Params& consensus, size_t target_bytes, TxShape shape = TxShape::SMALL_SPENDS)
{
    CBlock block;
    block.nVersion = 0x20000000;
    block.nTime = 1'700'000'000;
    block.nBits = 0x207fffff;
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript() << 1);
    coinbase.vout.emplace_back(50, CScript());
    block.vtx.push_back(MakeTransactionRef(coinbase));
    size_t size{GetSerializeSize(TX_SER_WITH_WITNESS(block))};
    for (uint32_t n{0}; size < target_bytes; ++n) {
        CMutableTransaction tx;
        const uint32_t inputs{shape == TxShape::SMALL_SPENDS ? 2u : 1u};
        for (uint32_t i{0}; i < inputs; ++i) {
            uint256 prev;
            prev.data()[0] = static_cast<unsigned char>(n);
            prev.data()[1] = static_cast<unsigned char>(n >> 8);
            prev.data()[2] = static_cast<unsigned char>(n >> 16);
            tx.vin.emplace_back(Txid::FromUint256(prev), i);
            if (shape == TxShape::SMALL_SPENDS) {
                tx.vin.back().scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
            } else {
                tx.vin.back().scriptWitness.stack = {std::vector<unsigned char>(64 * 1024, static_cast<unsigned char>(n))};
            }
        }
        const std::vector<unsigned char> program(22, 0x14);
        for (int o{0}; o < 2; ++o) {
            tx.vout.emplace_back(1000 + n, CScript{});
            tx.vout.back().scriptPubKey.assign(program.begin(), program.end());
        }
        size += GetSerializeSize(TX_SER_WITH_WITNESS(CTransaction{tx}));
        block.vtx.push_back(MakeTransactionRef(tx));
    }
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    while (!CheckProofOfWork(block.GetHash(), block.nBits, consensus)) ++block.nNonce;
    return block;
}

std::vector<std::byte> Serialized(const CBlock& block)
{
    DataStream ds;
    ds << TX_SER_WITH_WITNESS(block);
    return {ds.begin(), ds.end()};
}

struct BenchStorage {
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    fs::path dir;
    std::unique_ptr<node::BlockManager> manager;

    explicit BenchStorage(const char* name) : dir{BenchDir(name)}
    {
        // A fresh directory gets a random key: every byte is masked, as on a new node.
        manager = std::make_unique<node::BlockManager>(interrupt, node::BlockManager::Options{
                                                                      .chain_params = *params,
                                                                      .blocks_dir = dir,
                                                                      .notifications = notifications,
                                                                      .block_tree_params = DBParams{.path = "index", .cache_size = 1 << 20, .in_memory = true},
                                                                  });
    }
    ~BenchStorage()
    {
        manager.reset();
        std::filesystem::remove_all(dir);
    }
};

// Fixed so every run stays inside the first 128 MiB block file: the steady path of a write, without
// the once-per-file finalizing flush (an fsync of the whole file) that the plain write never does.
constexpr int WritesOf(int64_t megabytes) { return static_cast<int>(120 / megabytes); }

/** WriteBlock: size computation, placement, buffered write and masking of a 1, 2 or 4 MB block. */
void BlockStorageWriteBlock(benchmark::State& state)
{
    BenchStorage storage{"write"};
    const CBlock block{SyntheticBlock(storage.params->consensus, static_cast<size_t>(state.range(0)) << 20, static_cast<TxShape>(state.range(1)))};
    const size_t bytes{GetSerializeSize(TX_SER_WITH_WITNESS(block))};
    int height{0};
    for (auto _ : state) {
        std::lock_guard lock{cs_main};
        if (storage.manager->WriteBlock(block, ++height).IsNull()) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
void WriteSizes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"MB", "large_witness"})->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}
BENCHMARK(BlockStorageWriteBlock)->Apply(WriteSizes)->Args({1, 0})->Iterations(WritesOf(1));
BENCHMARK(BlockStorageWriteBlock)->Apply(WriteSizes)->Args({2, 0})->Iterations(WritesOf(2));
BENCHMARK(BlockStorageWriteBlock)->Apply(WriteSizes)->Args({4, 0})->Iterations(WritesOf(4));
BENCHMARK(BlockStorageWriteBlock)->Apply(WriteSizes)->Args({1, 1})->Iterations(WritesOf(1));
BENCHMARK(BlockStorageWriteBlock)->Apply(WriteSizes)->Args({2, 1})->Iterations(WritesOf(2));
BENCHMARK(BlockStorageWriteBlock)->Apply(WriteSizes)->Args({4, 1})->Iterations(WritesOf(4));

/** The yardstick: the same serialized bytes appended with one fwrite to a plain file, opened and closed per block. */
void BlockStoragePlainFwrite(benchmark::State& state)
{
    const fs::path dir{BenchDir("fwrite")};
    const std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    const std::vector<std::byte> bytes{Serialized(SyntheticBlock(params->consensus, static_cast<size_t>(state.range(0)) << 20, static_cast<TxShape>(state.range(1))))};
    const fs::path file{dir / "plain.dat"};
    for (auto _ : state) {
        FILE* f{fsbridge::fopen(file, "ab")};
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) state.SkipWithError("write failed");
        if (f != nullptr) std::fclose(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BlockStoragePlainFwrite)->Apply(WriteSizes)->Args({1, 0})->Iterations(WritesOf(1));
BENCHMARK(BlockStoragePlainFwrite)->Apply(WriteSizes)->Args({2, 0})->Iterations(WritesOf(2));
BENCHMARK(BlockStoragePlainFwrite)->Apply(WriteSizes)->Args({4, 0})->Iterations(WritesOf(4));
BENCHMARK(BlockStoragePlainFwrite)->Apply(WriteSizes)->Args({1, 1})->Iterations(WritesOf(1));
BENCHMARK(BlockStoragePlainFwrite)->Apply(WriteSizes)->Args({2, 1})->Iterations(WritesOf(2));
BENCHMARK(BlockStoragePlainFwrite)->Apply(WriteSizes)->Args({4, 1})->Iterations(WritesOf(4));

/** One stored 4 MB block for the read benchmarks. */
struct StoredBlock {
    BenchStorage storage{"read"};
    CBlock block{SyntheticBlock(storage.params->consensus, 4 << 20)};
    size_t bytes{GetSerializeSize(TX_SER_WITH_WITNESS(block))};
    FlatFilePos pos;
    StoredBlock()
    {
        std::lock_guard lock{cs_main};
        pos = storage.manager->WriteBlock(block, 1);
    }
};

/** ReadBlock: read, unmask, decode, proof of work and hash check. */
void BlockStorageReadBlock(benchmark::State& state)
{
    StoredBlock stored;
    const uint256 hash{stored.block.GetHash()};
    for (auto _ : state) {
        CBlock block;
        if (!stored.storage.manager->ReadBlock(block, stored.pos, hash)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(block.vtx.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stored.bytes));
}
BENCHMARK(BlockStorageReadBlock)->Unit(benchmark::kMillisecond);

/** ReadRawBlock of the whole block, or (range 1) of 1 KiB in its middle, which must seek, not read. */
void BlockStorageReadRawBlock(benchmark::State& state)
{
    StoredBlock stored;
    const bool part{state.range(0) != 0};
    const std::optional<std::pair<size_t, size_t>> range{part ? std::optional{std::pair<size_t, size_t>{stored.bytes / 2, 1024}} : std::nullopt};
    for (auto _ : state) {
        const auto data{stored.storage.manager->ReadRawBlock(stored.pos, range)};
        if (!data) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(data->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (part ? 1024 : stored.bytes)));
}
BENCHMARK(BlockStorageReadRawBlock)->ArgName("part_1KiB")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
