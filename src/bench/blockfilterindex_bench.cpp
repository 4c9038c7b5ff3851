// The block filter index on real filter files and LevelDB in a temporary directory, driven through
// its hooks without a chain: appending one block whose filter has 200 or 10,000 elements (building
// the filter is measured on its own, so the store is the difference), range lookups of 1,000
// filters and 2,000 filter hashes, and a filter-header lookup served from the cache or the database.
#include <index/blockfilterindex.h>

#include <chain.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <init/node_options.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/file_helpers.h>
#include <undo.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

namespace {

/** A block whose coinbase pays `elements` distinct scripts, told apart from its siblings by the nonce. */
CBlock BlockWithScripts(int elements, uint32_t nonce)
{
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].prevout.SetNull();
    for (int i{0}; i < elements; ++i) coinbase.vout.emplace_back(1, CScript() << OP_0 << std::vector<unsigned char>(20, 0) << i);
    CBlock block;
    block.nNonce = nonce;
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    return block;
}

/** An index in a directory of its own; the hooks are called directly, one block after the other. */
class IndexOnDisk
{
public:
    IndexOnDisk()
    {
        SelectBaseChainParams(ChainType::REGTEST);
        const std::string datadir{"-datadir=" + fs::PathToUtf8String(m_dir.path())};
        const char* argv[]{"bench", "-regtest", datadir.c_str()};
        std::string error;
        RegisterNodeOptions(m_args, /*can_listen_ipc=*/false, /*total_memory=*/size_t{4} << 30);
        if (!m_args.ParseCommandLine(3, argv, error)) throw std::runtime_error{error};
        m_args.SelectNetworkSection("regtest");
        m_node.args = &m_args;
        index = std::make_unique<BlockFilterIndex>(interfaces::MakeChain(m_node), BlockFilterType::BASIC, size_t{8} << 20);
        if (!index->CustomInit(std::nullopt)) throw std::runtime_error{"init"};
    }
    ~IndexOnDisk() { index.reset(); }

    void Append(const CBlock& block)
    {
        m_hashes.push_back(block.GetHash());
        interfaces::BlockInfo info{m_hashes.back()};
        info.height = static_cast<int>(m_hashes.size()) - 1;
        info.data = &block;
        info.undo_data = &m_undo;
        if (!index->CustomAppend(info)) throw std::runtime_error{"append"};
        m_entries.emplace_back();
        m_entries.back().nHeight = info.height;
        m_entries.back().phashBlock = &m_hashes.back();
        m_entries.back().pprev = m_entries.size() > 1 ? &m_entries[m_entries.size() - 2] : nullptr;
    }
    const CBlockIndex* At(int height) const { return &m_entries[height]; }

    std::unique_ptr<BlockFilterIndex> index;

private:
    TempDir m_dir;
    ArgsManager m_args;
    node::NodeContext m_node;
    CBlockUndo m_undo;
    std::deque<uint256> m_hashes;
    std::deque<CBlockIndex> m_entries;
};

void BlockFilterIndexAppend(benchmark::State& state)
{
    const int elements{static_cast<int>(state.range(0))};
    IndexOnDisk disk;
    std::vector<CBlock> blocks;
    for (uint32_t i{0}; i < 64; ++i) blocks.push_back(BlockWithScripts(elements, i));
    size_t next{0};
    for (auto _ : state) disk.Append(blocks[next++ % blocks.size()]);
}

void BlockFilterBuild(benchmark::State& state)
{
    const CBlock block{BlockWithScripts(static_cast<int>(state.range(0)), 0)};
    for (auto _ : state) {
        BlockFilter filter{BlockFilterType::BASIC, block, CBlockUndo{}};
        benchmark::DoNotOptimize(filter);
    }
}

/** 2,001 blocks of 200-element filters, shared by the lookup benchmarks. */
IndexOnDisk& LookupIndex()
{
    static IndexOnDisk disk{};
    static const bool filled{[] {
        for (uint32_t i{0}; i <= 2000; ++i) disk.Append(BlockWithScripts(200, i));
        return true;
    }()};
    (void)filled;
    return disk;
}

void BlockFilterIndexLookupFilterRange(benchmark::State& state)
{
    IndexOnDisk& disk{LookupIndex()};
    std::vector<BlockFilter> filters;
    for (auto _ : state) {
        if (!disk.index->LookupFilterRange(1001, disk.At(2000), filters) || filters.size() != 1000) state.SkipWithError("range");
    }
}

void BlockFilterIndexLookupFilterHashRange(benchmark::State& state)
{
    IndexOnDisk& disk{LookupIndex()};
    std::vector<uint256> hashes;
    for (auto _ : state) {
        if (!disk.index->LookupFilterHashRange(1, disk.At(2000), hashes) || hashes.size() != 2000) state.SkipWithError("range");
    }
}

/** Arg 1: height 1,000, a checkpoint served from the cache after the first call; Arg 0: height 1,001, always read. */
void BlockFilterIndexLookupFilterHeader(benchmark::State& state)
{
    IndexOnDisk& disk{LookupIndex()};
    const CBlockIndex* block{disk.At(state.range(0) == 1 ? 1000 : 1001)};
    uint256 header;
    for (auto _ : state) {
        if (!disk.index->LookupFilterHeader(block, header)) state.SkipWithError("header");
        benchmark::DoNotOptimize(header);
    }
}

} // namespace

BENCHMARK(BlockFilterIndexAppend)->Arg(200)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BlockFilterBuild)->Arg(200)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BlockFilterIndexLookupFilterRange)->Unit(benchmark::kMillisecond);
BENCHMARK(BlockFilterIndexLookupFilterHashRange)->Unit(benchmark::kMillisecond);
BENCHMARK(BlockFilterIndexLookupFilterHeader)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
