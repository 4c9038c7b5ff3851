#include <node/blockstorage.h>

#include <kernel/chainparams.h>
#include <test/util/block_storage.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <set>

namespace {

constexpr int FILE_RECORDS{10'000};
constexpr int BLOCKS_PER_FILE{100};
constexpr uint64_t FILE_BYTES{1024 * 1024};

/**
 * A block manager holding 10,000 file records of 1 MiB each, and a target that asks for either
 * no file or half of them to go (the records only: no file exists on disk).
 */
class PruneBench
{
public:
    explicit PruneBench(bool prune_half)
    {
        node::BlockManager::Options options{m_storage.MakeOptions()};
        // The safety buffer counts as used space, so "nothing" needs a target above usage plus it.
        options.prune_target_bytes = prune_half ? FILE_RECORDS / 2 * FILE_BYTES : 4 * FILE_RECORDS * FILE_BYTES;
        m_manager = &m_storage.Reset(options);
        const CBlock block{MakeTestBlock(m_params->consensus, 1'700'000'000, 300)};
        std::lock_guard lock{cs_main};
        for (int file{0}; file < FILE_RECORDS; ++file) {
            const int first{file * BLOCKS_PER_FILE};
            m_manager->AccountBlockInFile(block, first, FlatFilePos{file, 8});
            m_manager->AccountBlockInFile(block, first + BLOCKS_PER_FILE - 1, FlatFilePos{file, static_cast<unsigned>(FILE_BYTES) - 300});
        }
    }

    size_t Prune()
    {
        const int tip{FILE_RECORDS * BLOCKS_PER_FILE};
        const node::PruneContext context{.tip_height = tip, .prune_range = {0, tip - 288}, .role = "normal"};
        std::set<int> pruned;
        m_manager->FindFilesToPrune(pruned, tip - 288, context);
        return pruned.size();
    }

private:
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    TestBlockStorage m_storage{*m_params};
    node::BlockManager* m_manager{nullptr};
};

// Arg 0: nothing to prune; arg 1: half of the files go. Each pass starts from fresh records, and
// only the call itself is timed.
void BlockStorageFindFilesToPrune(benchmark::State& state)
{
    const bool prune_half{state.range(0) == 1};
    size_t pruned{0};
    for (auto _ : state) {
        PruneBench bench{prune_half};
        const auto start{std::chrono::steady_clock::now()};
        pruned = bench.Prune();
        benchmark::DoNotOptimize(pruned);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["files_pruned"] = static_cast<double>(pruned);
}

} // namespace

BENCHMARK(BlockStorageFindFilesToPrune)->ArgName("half")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(20);
