// Reindexing a block file of 100 blocks of 1,000 one-in-two-out spends, one block in ten stored after
// its child (found again through the waiting map), into a fresh node: megabytes per second, beside a
// plain sequential read of the same file.
#include <validation.h>

#include <bench/import_verify_chain.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <test/util/test_chain.h>
#include <util/fs.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {
/** The block file, written once: records in chain order except that every tenth block follows its child. */
struct ImportFile {
    TempDir dir;
    fs::path path{dir.path() / "blocks.dat"};
    size_t bytes{0};
    uint256 last_block;

    ImportFile()
    {
        TestChain chain;
        std::vector<CBlock> blocks{bench_chain::MineBlocks(chain, bench_chain::AddStartingCoins(chain))};
        last_block = blocks.back().GetHash();
        for (size_t i = 0; i + 1 < blocks.size(); i += 10) std::swap(blocks[i], blocks[i + 1]);
        AutoFile file{fsbridge::fopen(path, "wb")};
        for (const CBlock& block : blocks) {
            DataStream stream;
            stream << TX_SER_WITH_WITNESS(block);
            file << chain.params().messageStart << static_cast<uint32_t>(stream.size());
            file.write(std::span{stream});
            bytes += 8 + stream.size();
        }
    }
};

ImportFile& File()
{
    static ImportFile file;
    return file;
}

void ImportHundredBlocksTenPercentOutOfOrder(benchmark::State& state)
{
    ImportFile& import{File()};
    for (auto _ : state) {
        state.PauseTiming();
        // Unmasked block files, so the prepared file can serve as the node's own block file 1.
        auto node{std::make_unique<TestChain>(CChainParams::RegTestOptions{}, TestChain::AdjustOptions{},
                                              [](node::BlockManager::Options& options) { options.blocks_xor = false; })};
        node->PrepareActivation();
        fs::copy_file(import.path, node->datadir() / "blocks" / "blk00001.dat");
        FlatFilePos pos{1, 0};
        std::multimap<uint256, FlatFilePos> waiting;
        AutoFile file{node->chainman().m_blockman.OpenBlockFile(pos, /*read_only=*/true)};
        state.ResumeTiming();
        node->chainman().LoadExternalBlockFile(file, &pos, &waiting);
        state.PauseTiming();
        const CBlockIndex* last{node->Lookup(import.last_block)};
        if (last == nullptr || !(last->nStatus & BLOCK_HAVE_DATA) || !waiting.empty()) state.SkipWithError("not every block was imported");
        node.reset();
        state.ResumeTiming();
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(import.bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void ReadTheSameFileSequentially(benchmark::State& state)
{
    ImportFile& import{File()};
    std::vector<unsigned char> buffer(1 << 20);
    for (auto _ : state) {
        FILE* file{fsbridge::fopen(import.path, "rb")};
        size_t total{0};
        while (const size_t got{std::fread(buffer.data(), 1, buffer.size(), file)}) total += got;
        std::fclose(file);
        benchmark::DoNotOptimize(total);
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(import.bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(ImportHundredBlocksTenPercentOutOfOrder)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(ReadTheSameFileSequentially)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
