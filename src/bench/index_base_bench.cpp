// The index framework's own cost: a background sync of 10,000 blocks through an index whose hooks
// do nothing and read no block data, and one connected-block event reaching a synced index.
#include <index/base.h>

#include <chain.h>
#include <interfaces/chain.h>
#include <kernel/chainstate_role.h>
#include <node/context.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_node_context.h>
#include <test/util/test_chain.h>
#include <validation.h>
#include <validationinterface.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace {

constexpr int BLOCKS{10'000};

class NoOpIndex : public BaseIndex
{
public:
    NoOpIndex(node::NodeContext& node, const fs::path& dir)
        : BaseIndex{interfaces::MakeChain(node), "noopindex"}, m_db{std::make_unique<IndexDB>(dir, size_t{1} << 20, /*f_memory=*/false, /*f_wipe=*/true)}
    {
    }
    ~NoOpIndex() override
    {
        Interrupt();
        Stop();
    }
    bool AllowPrune() const override { return false; }
    IndexDB& GetDB() const override { return *m_db; }
    bool CustomAppend(const interfaces::BlockInfo& /*block*/) override { return true; }
    using BaseIndex::SetBestBlock;

private:
    std::unique_ptr<IndexDB> m_db;
};

/** A connected chain of empty blocks in a node context an index can run in. */
struct IndexedChain {
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    // The test miner pays the first subsidy in every block.
    TestChain chain{ChangedRegTest([](CChainParams& params) { params.consensus.subsidyHalvingInterval = 1'000'000; })};
    LentNodeContext lent;
    TempDir dir;

    IndexedChain()
    {
        lent.Chainman(chain.chainman()).Signals(signals);
        chain.PrepareActivation();
        const CBlockIndex* parent{chain.Genesis()};
        for (int i = 0; i < BLOCKS; ++i) {
            if (!chain.ConnectToTip(chain.MakeBlock(parent)).IsValid()) throw std::runtime_error{"block refused"};
            std::lock_guard lock{cs_main};
            parent = chain.chainstate().m_chain.Tip();
        }
    }
    const CBlockIndex* Tip()
    {
        std::lock_guard lock{cs_main};
        return chain.chainstate().m_chain.Tip();
    }
};

IndexedChain& SharedChain()
{
    static IndexedChain shared;
    return shared;
}

void IndexSyncTenThousandBlocks(benchmark::State& state)
{
    IndexedChain& indexed{SharedChain()};
    for (auto _ : state) {
        state.PauseTiming();
        auto index{std::make_unique<NoOpIndex>(indexed.lent.node, indexed.dir.path() / "sync")};
        if (!index->Init()) throw std::runtime_error{"init failed"};
        state.ResumeTiming();
        index->StartBackgroundSync();
        index->Stop();
        state.PauseTiming();
        if (index->GetSummary().best_block_height != BLOCKS) throw std::runtime_error{"sync incomplete"};
        index.reset();
        state.ResumeTiming();
    }
    state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(BLOCKS) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(IndexSyncTenThousandBlocks)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void IndexBlockConnectedEvent(benchmark::State& state)
{
    IndexedChain& indexed{SharedChain()};
    NoOpIndex index{indexed.lent.node, indexed.dir.path() / "event"};
    if (!index.Init()) throw std::runtime_error{"init failed"};
    index.StartBackgroundSync();
    index.Stop();
    // Registered again and synced: events now reach the index.
    if (!index.Init()) throw std::runtime_error{"init failed"};
    const CBlockIndex* tip{indexed.Tip()};
    auto block{std::make_shared<CBlock>()};
    if (!indexed.chain.chainman().m_blockman.ReadBlock(*block, *tip)) throw std::runtime_error{"block unreadable"};
    for (auto _ : state) {
        index.SetBestBlock(tip->pprev);
        const auto start{std::chrono::steady_clock::now()};
        index.BlockConnected(kernel::ChainstateRole{}, block, tip);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(IndexBlockConnectedEvent)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
