// The block filter scan and descriptor activity as a light wallet's rescan meets them: scanblocks
// over 100,000 synthetic filters (twenty elements each, as a busy block's filter holds) for 100
// scripts, served from memory so the figure is the scan's own; getdescriptoractivity over 100
// stored blocks of 2,000 transactions with their undo data, for 100 scripts.
#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <crypto/hex_base.h>
#include <interfaces/chain.h>
#include <random.h>
#include <rpc/blockfilters.h>
#include <rpc/request.h>
#include <script/script.h>
#include <test/util/block_index_builder.h>
#include <test/util/lent_node_context.h>
#include <test/util/test_chain.h>
#include <undo.h>
#include <univalue.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <span>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Times two RPC handlers by calling them in process on synthetic regtest chains. For the scan, one
// chain of index entries is built once and shared, and a filter source backed by a vector stands
// in for an index. For the activity call, full blocks and undo records are written through the
// block manager, so the handler has stored data to read. Both fixtures draw from deterministic
// generators, so runs see the same data, and each lends its chain manager to the context that the
// request carries.
constexpr int FILTERS{100'000};
constexpr int SCRIPTS{100};

std::vector<unsigned char> RandomScriptBytes(FastRandomContext& rng)
{
    // The 0x00 and 20 prefix is version 0 followed by a 20-byte push, so the result is a 22-byte
    // witness program.
    std::vector<unsigned char> script{0x00, 20};
    for (int i = 0; i < 20; ++i) script.push_back(static_cast<unsigned char>(rng.Bits(8)));
    return script;
}

CScript RandomScript(FastRandomContext& rng)
{
    const std::vector<unsigned char> bytes{RandomScriptBytes(rng)};
    // Skips the two prefix bytes because the stream operators write the opcode and the push length
    // themselves; keeping them would push 22 bytes instead of 20.
    return CScript() << OP_0 << std::vector<unsigned char>(bytes.begin() + 2, bytes.end());
}

/** A scan-objects array of `count` raw descriptors of fresh witness scripts. */
std::string RawDescriptors(FastRandomContext& rng, int count)
{
    std::string objects{"["};
    // A count of 2 gives ["raw(0014…)","raw(0014…)"]; a count of 0 gives an empty array.
    for (int i = 0; i < count; ++i) objects += (i ? ",\"raw(" : "\"raw(") + HexEncode(RandomScriptBytes(rng)) + ")\"";
    return objects + "]";
}

/** Filters kept in memory, one per height of the active chain. */
class MemoryFilters final : public BlockFilterSource
{
public:
    explicit MemoryFilters(const std::vector<BlockFilter>& filters) : m_filters{filters} {}

    bool BlockUntilSyncedToCurrentChain() const override { return true; }
    bool LookupFilter(const CBlockIndex*, BlockFilter&) const override { return false; }
    bool LookupFilterHeader(const CBlockIndex*, uint256&) const override { return false; }
    // Selects by height alone, so stop_index must lie on the chain the filters were built for.
    // There is no bounds check: start_height may not exceed the stop height plus one, and the stop
    // height must be below the vector's size. Both ends are included: 5 to 7 copies three filters.
    bool LookupFilterRange(int start_height, const CBlockIndex* stop_index, std::vector<BlockFilter>& filters_out) const override
    {
        filters_out.assign(m_filters.begin() + start_height, m_filters.begin() + stop_index->nHeight + 1);
        return true;
    }

private:
    // Borrowed, so the vector must outlive every source made from it.
    const std::vector<BlockFilter>& m_filters;
};

struct FilterChain {
    TestChain chain;
    BlockIndexBuilder builder{chain};
    LentNodeContext ctx;
    std::vector<BlockFilter> filters;

    FilterChain()
    {
        SelectChainParams(ChainType::REGTEST);
        // Genesis takes height 0, so adding FILTERS - 1 entries puts the tip at 99,999 and gives
        // 100,000 filters.
        CBlockIndex* tip{builder.AddReceived(chain.Genesis(), FILTERS - 1)};
        builder.Connect(*tip);
        ctx.Chainman(chain.chainman());
        FastRandomContext rng{/*fDeterministic=*/true};
        for (const CBlockIndex* entry{tip}; entry != nullptr; entry = entry->pprev) {
            GCSFilter::ElementSet elements;
            while (elements.size() < 20) elements.insert(RandomScriptBytes(rng));
            GCSFilter::Params params;
            // The single zero byte encodes a filter with no elements. This temporary exists only
            // to derive the parameters, whose hash key comes from the block hash; a scan derives
            // the same key, so elements hashed under another would not match.
            BlockFilter{BlockFilterType::BASIC, entry->GetBlockHash(), {0x00}, false}.ParamsForType(params);
            filters.emplace_back(BlockFilterType::BASIC, entry->GetBlockHash(), GCSFilter{params, elements}.GetEncoded(), false);
        }
        // The walk ran from tip to genesis; reversing makes the vector index equal the height,
        // which LookupFilterRange relies on.
        std::reverse(filters.begin(), filters.end());
    }
};

void ScanBlocksHundredScripts(benchmark::State& state)
{
    static FilterChain chain;
    // Same seed as the fixture's generator, whose first scripts went into the tip's filter and
    // then down the chain. The 100 scripts are therefore the elements of the top five filters, so
    // the scan has real matches.
    FastRandomContext rng{/*fDeterministic=*/true};
    JSONRPCRequest request;
    request.context = &chain.ctx.node;
    if (!request.params.Read("[\"start\"," + RawDescriptors(rng, SCRIPTS) + "]")) return state.SkipWithError("bad parameters");
    const RPCMethod method{ScanBlocksMethod([](BlockFilterType) -> std::unique_ptr<const BlockFilterSource> {
        return std::make_unique<MemoryFilters>(chain.filters);
    })};
    size_t hits{0};
    for (auto _ : state) {
        const UniValue result{method.HandleRequest(request)};
        hits += result["relevant_blocks"].Size();
    }
    benchmark::DoNotOptimize(hits);
    state.counters["filters_per_s"] = benchmark::Counter(FILTERS, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(ScanBlocksHundredScripts)->Unit(benchmark::kMillisecond);

constexpr int BLOCKS{100};
constexpr int TRANSACTIONS{2000};

/** 100 stored blocks of 2,000 one-input, two-output transactions, each block with its undo record. */
struct StoredBlocks {
    TestChain chain;
    LentNodeContext ctx;
    std::vector<const CBlockIndex*> entries;

    StoredBlocks()
    {
        SelectChainParams(ChainType::REGTEST);
        FastRandomContext rng{/*fDeterministic=*/true};
        CBlockIndex* parent{chain.Genesis()};
        for (int b = 0; b < BLOCKS; ++b) {
            std::vector<CMutableTransaction> txs;
            CBlockUndo undo;
            for (int i = 0; i < TRANSACTIONS; ++i) {
                CMutableTransaction& tx{txs.emplace_back()};
                uint256 prev_hash;
                rng.FillBytes(std::span{prev_hash.begin(), prev_hash.size()});
                tx.vin.emplace_back(Txid::FromUint256(prev_hash), 0, CScript{}, CTxIn::SEQUENCE_FINAL);
                // Entry i holds the coin spent by transaction i. Its 100,000 covers two outputs of
                // 40,000 and leaves a fee of 20,000.
                undo.vtxundo.emplace_back().vprevout.emplace_back(CTxOut{100'000, RandomScript(rng)}, 1, false);
                for (int k = 0; k < 2; ++k) tx.vout.emplace_back(40'000, RandomScript(rng));
            }
            const CBlock block{chain.MakeBlock(parent, txs)};
            parent = chain.Receive(block);
            BlockValidationState state;
            std::lock_guard lock{cs_main};
            // Needs the entry returned by Receive, since the undo record is stored against that
            // block.
            if (!chain.chainman().m_blockman.WriteBlockUndo(undo, state, *parent)) throw std::runtime_error{"undo not written"};
            entries.push_back(parent);
        }
        std::lock_guard lock{cs_main};
        // Makes the blocks active without connecting them; their inputs name random transactions,
        // so connecting would find no coins to spend.
        chain.chainstate().m_chain.SetTipIndex(parent);
        ctx.Chainman(chain.chainman());
    }
};

void DescriptorActivityHundredBlocks(benchmark::State& state)
{
    StoredBlocks stored;
    FastRandomContext rng{/*fDeterministic=*/true};
    std::string hashes{"["};
    // The opening bracket alone has size 1, so only the first hash goes without a comma.
    for (const CBlockIndex* entry : stored.entries) hashes += (hashes.size() > 1 ? ",\"" : "\"") + entry->GetBlockHash().ToHex() + "\"";
    JSONRPCRequest request;
    request.context = &stored.ctx.node;
    if (!request.params.Read("[" + hashes + "]," + RawDescriptors(rng, SCRIPTS) + ",false]")) return state.SkipWithError("bad parameters");
    for (auto _ : state) {
        // The method object is built inside the loop, so its construction counts towards the time,
        // unlike in the scan benchmark.
        const UniValue result{getdescriptoractivity().HandleRequest(request)};
        benchmark::DoNotOptimize(result["activity"].Size());
    }
    // The count is multiplied by the iterations and divided by the elapsed time: 10 iterations in
    // 2 seconds report 500 blocks per second.
    state.counters["blocks_per_s"] = benchmark::Counter(BLOCKS, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(DescriptorActivityHundredBlocks)->Unit(benchmark::kMillisecond);

} // namespace
