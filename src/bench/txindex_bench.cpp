// The transaction and spender indexes against a stored 4,000-transaction block: CustomAppend of the
// block for each index, and one FindTx and one FindSpender with the block file in the page cache
// (each repeated; the median is the figure).
#include <index/txindex.h>
#include <index/txospenderindex.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <kernel/chain.h>
#include <node/context.h>
#include <test/util/file_helpers.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int BLOCK_TRANSACTIONS{4000};

/** A regtest chain with one stored block of 4,000 witness spends, lent to a node context for the indexes. */
class StoredBlock
{
public:
    StoredBlock()
    {
        // The data directory depends on the selected chain, so both the chain and the temporary
        // directory are set before any index is created.
        SelectBaseChainParams(ChainType::REGTEST);
        m_args.ForceSetOption("-datadir", fs::PathToUtf8String(m_dir.path()));
        m_chain.ConnectGenesisToTip();
        std::vector<CMutableTransaction> txs;
        // Starts at 1 because the coinbase takes the first place, leaving 3,999 spends.
        for (uint32_t i{1}; i < BLOCK_TRANSACTIONS; ++i) {
            // The hashes repeat every 251 transactions but the output index does not: 1 and 252
            // share a hash and spend outputs 1 and 252, so no outpoint is spent twice.
            txs.push_back(TestChain::SpendAnyoneCanSpend(COutPoint{Txid::FromUint256(TaggedHash(static_cast<unsigned char>(i % 251))), i}, 1000));
        }
        block = m_chain.MakeBlock(m_chain.Genesis(), txs);
        m_entry = m_chain.IndexHeader(block);
        m_chain.StoreBlock(block, *m_entry);
        m_node.args = &m_args;
        m_node.chainman.reset(&m_chain.chainman());
    }
    // m_chain owns the chainstate manager and m_node only borrows it. Releasing the pointer here
    // keeps the node context from deleting it a second time.
    ~StoredBlock() { [[maybe_unused]] ChainstateManager* owned_by_chain{m_node.chainman.release()}; }
    StoredBlock(const StoredBlock&) = delete;
    StoredBlock& operator=(const StoredBlock&) = delete;

    // The result points at the block member and the index entry, so it must not outlive this
    // object.
    interfaces::BlockInfo Info() const { return kernel::MakeBlockInfo(m_entry, &block); }
    std::unique_ptr<interfaces::Chain> Chain() { return interfaces::MakeChain(m_node); }

    CBlock block;

private:
    // Declared first and so destroyed last, after the chain that keeps its files there.
    TempDir m_dir;
    ArgsManager m_args;
    TestChain m_chain{CChainParams::RegTest({})};
    CBlockIndex* m_entry{nullptr};
    node::NodeContext m_node;
};

void TxIndexCustomAppend(benchmark::State& state)
{
    StoredBlock stored;
    // Declared after the stored block, so the index is gone before the chain it reads from. The
    // cache is 8 MiB.
    TxIndex index{stored.Chain(), size_t{8} << 20};
    const interfaces::BlockInfo info{stored.Info()};
    // The same block is appended in each iteration, so the figure includes offering entries the
    // index has already been given.
    for (auto _ : state) benchmark::DoNotOptimize(index.CustomAppend(info));
}

void TxoSpenderIndexCustomAppend(benchmark::State& state)
{
    StoredBlock stored;
    TxoSpenderIndex index{stored.Chain(), size_t{8} << 20};
    const interfaces::BlockInfo info{stored.Info()};
    for (auto _ : state) benchmark::DoNotOptimize(index.CustomAppend(info));
}

void TxIndexFindTx(benchmark::State& state)
{
    StoredBlock stored;
    TxIndex index{stored.Chain(), size_t{8} << 20};
    if (!index.Init() || !index.CustomAppend(stored.Info())) {
        state.SkipWithError("index not ready");
        return;
    }
    // Transaction 2,000 sits in the middle of the block and is a spend, not the coinbase.
    const Txid txid{stored.block.vtx[BLOCK_TRANSACTIONS / 2]->GetHash()};
    uint256 block_hash;
    CTransactionRef tx;
    for (auto _ : state) {
        if (!index.FindTx(txid, block_hash, tx)) state.SkipWithError("not found");
    }
}

void TxoSpenderIndexFindSpender(benchmark::State& state)
{
    StoredBlock stored;
    TxoSpenderIndex index{stored.Chain(), size_t{8} << 20};
    if (!index.Init() || !index.CustomAppend(stored.Info())) {
        state.SkipWithError("index not ready");
        return;
    }
    const COutPoint spent{stored.block.vtx[BLOCK_TRANSACTIONS / 2]->vin[0].prevout};
    for (auto _ : state) {
        const auto found{index.FindSpender(spent)};
        // Two layers are checked: the outer one is empty when the lookup failed, the inner one
        // when it found no spender.
        if (!found || !found->has_value()) state.SkipWithError("not found");
    }
}

} // namespace

// Each of the five repetitions calls the function anew and so builds its own chain and index.
BENCHMARK(TxIndexCustomAppend)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(TxoSpenderIndexCustomAppend)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(TxIndexFindTx)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(TxoSpenderIndexFindSpender)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
