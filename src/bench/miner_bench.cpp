// The block assembler on a pool filled to 300 MB of DynamicMemoryUsage: singletons, 25-chains and
// 64-transaction clusters of valid anyone-can-spend transactions, a tenth of them declared
// sigop-heavy so that chunks get skipped once the sigop budget is spent. Templates without the
// validity test against a greedy fill in GetSortedIterators order; with the validity test, the
// selection and validity times of the "bench" log line; one rebuild round of WaitForBetterTemplate.
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <policy/virtual_size.h>
#include <random.h>
#include <test/util/block_assembler.h>
#include <test/util/kernel_notifications.h>
#include <test/util/log_capture.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using node::BlockAssembler;
using node_test::AssemblerFixture;

// A threshold rather than an exact size: it is tested between rounds of the filling loop, so the
// pool ends somewhat above it.
constexpr size_t POOL_BYTES{300'000'000};
constexpr CAmount COIN_VALUE{10 * COIN};
constexpr int64_t HEAVY_SIGOPS{500};

/** The shared pool: built once, on first use. */
class TemplatePool
{
public:
    AssemblerFixture fixture{20};
    size_t transactions{0};

    // Each round adds 50 singletons, two chains of 25 and one cluster of 64, which is 164
    // transactions, and then measures the pool again.
    TemplatePool()
    {
        while (fixture.pool.DynamicMemoryUsage() < POOL_BYTES) {
            for (int i{0}; i < 50; ++i) Stage({Spend({fixture.chain.AddCoin(COIN_VALUE)}, COIN_VALUE, 1)});
            for (int i{0}; i < 2; ++i) StageChain();
            StageCluster();
        }
        // Repeats DoWork until it reports completion, so that graph work left over from the
        // filling is not charged to the first template timed.
        std::lock_guard lock{fixture.pool.m_pool_mutex};
        while (!fixture.pool.m_txgraph->DoWork(POST_CHANGE_COST)) {}
        std::printf("pool: %zu transactions, %zu bytes of DynamicMemoryUsage\n", transactions, fixture.pool.DynamicMemoryUsage());
    }

    BlockAssembler::Options Options(bool check) const
    {
        BlockAssembler::Options options;
        options.check_block_validity = check;
        options.dummy_extranonce = true;
        return options;
    }

private:
    // Declared after the fixture but still initialised before the constructor body runs, which
    // matters because that body draws fees and sigop flags from it. The deterministic mode gives
    // the same sequence of draws on every run.
    FastRandomContext m_rng{true};
    // Keeps the fee beside the transaction, since a transaction does not record its own fee and
    // StageEntry has to be told it.
    struct Staged {
        CTransactionRef tx;
        CAmount fee;
    };

    // Below(50'000) yields 0 to 49,999, so fees run from 200 to 50,199. A chain of 25 pays at most
    // 1,254,975 in total, far less than COIN_VALUE, so no output turns negative.
    CAmount NextFee() { return 200 + static_cast<CAmount>(m_rng.Below(50'000)); }

    /** Spends the inputs (worth `in` together) into `outputs` equal outputs, paying a random fee. */
    Staged Spend(const std::vector<COutPoint>& inputs, CAmount in, int outputs)
    {
        const CAmount fee{NextFee()};
        const CAmount each{(in - fee) / outputs};
        // The division rounds down and the remainder goes to the fee, so the fee is recomputed
        // from what is really paid out. With 1,000,000,000 in, a drawn fee of 200 and 63 outputs,
        // each output gets 15,873,012 and the fee paid is 244.
        const CAmount paid{in - each * outputs};
        return {MakeTransactionRef(mempool_test::SpendAnyone(inputs, std::vector<CAmount>(outputs, each))), paid};
    }

    // Adds the whole group through a single changeset under the pool lock. Both group builders put
    // a parent ahead of its children in the list.
    void Stage(const std::vector<Staged>& txs)
    {
        CTxMemPool& pool{fixture.pool};
        std::lock_guard lock{pool.m_pool_mutex};
        const auto changeset{pool.OpenChangeSet()};
        for (const Staged& staged : txs) {
            // Drawn for each transaction separately, so a chain or cluster can mix heavy and light
            // members. Only the declared cost differs; the transaction was already built without
            // regard to it.
            const int64_t sigops{m_rng.Below(10) == 0 ? HEAVY_SIGOPS : 0};
            changeset->StageEntry(staged.tx, staged.fee, 0, 1, pool.CurrentSequence(), false, sigops, LockPoints{});
        }
        changeset->Commit();
        transactions += txs.size();
    }

    void StageChain()
    {
        std::vector<Staged> txs{Spend({fixture.chain.AddCoin(COIN_VALUE)}, COIN_VALUE, 1)};
        while (txs.size() < 25) {
            // Refers to the transaction owned by the shared pointer, not to the vector element, so
            // it stays valid when push_back reallocates the vector.
            const CTransaction& last{*txs.back().tx};
            txs.push_back(Spend({COutPoint{last.GetHash(), 0}}, last.vout[0].nValue, 1));
        }
        Stage(txs);
    }

    void StageCluster()
    {
        std::vector<Staged> txs{Spend({fixture.chain.AddCoin(COIN_VALUE)}, COIN_VALUE, 63)};
        const CTransaction& parent{*txs[0].tx};
        // Each child spends a different output of the same parent, so the children depend on the
        // parent but not on one another: 1 + 63 = 64 transactions.
        for (uint32_t i{0}; i < 63; ++i) txs.push_back(Spend({COutPoint{parent.GetHash(), i}}, parent.vout[i].nValue, 1));
        Stage(txs);
    }
};

// The function-local static is built by the first caller, and the benchmarks call this ahead of
// their timed loops so that the filling is not measured. They all read the same pool, so one that
// changed it would shift the figures of those that run later.
TemplatePool& SharedPool()
{
    static TemplatePool pool;
    return pool;
}

void BlockAssemblerCreateNewBlock(benchmark::State& state)
{
    TemplatePool& shared{SharedPool()};
    size_t txs{0};
    for (auto _ : state) {
        const auto block_template{shared.fixture.Build(shared.Options(false))};
        // Leaves out the coinbase, which makes the count comparable with the greedy baseline,
        // whose block has none.
        txs = block_template->block.vtx.size() - 1;
    }
    state.counters["block_txs"] = static_cast<double>(txs);
    state.counters["pool_txs"] = static_cast<double>(shared.transactions);
}

/** The yardstick: the whole pool in mining order, each transaction taken when it fits and its pool parents are in. */
void BlockAssemblerGreedyBaseline(benchmark::State& state)
{
    TemplatePool& shared{SharedPool()};
    CTxMemPool& pool{shared.fixture.pool};
    size_t txs{0};
    for (auto _ : state) {
        std::lock_guard lock{pool.m_pool_mutex};
        std::vector<CTransactionRef> block;
        std::unordered_set<Txid, SaltedTxidHasher> included;
        // Both running totals start above zero, so the pool's transactions have that much less
        // than the block limits to fill.
        uint64_t weight{8000};
        int64_t sigops{400};
        for (const CTxMemPool::txiter& it : pool.GetSortedIterators()) {
            // A transaction that would bring either total exactly to its limit is already refused.
            // The loop goes on after a refusal, so a smaller or lighter transaction further down
            // can still be taken.
            if (weight + static_cast<uint64_t>(it->GetAdjustedWeight()) >= MAX_BLOCK_WEIGHT || sigops + it->GetSigOpCost() >= MAX_BLOCK_SIGOPS_COST) continue;
            const CTransaction& tx{it->GetTx()};
            // An input passes when its source is not in the pool, being a chain coin, or when that
            // source was already taken. One skipped parent thus keeps out all its descendants.
            // This relies on the order listing parents before children.
            const bool parents_in{std::all_of(tx.vin.begin(), tx.vin.end(), [&](const CTxIn& in) {
                return !pool.GetIter(in.prevout.hash) || included.contains(in.prevout.hash);
            })};
            if (!parents_in) continue;
            included.insert(tx.GetHash());
            block.push_back(it->GetSharedTx());
            weight += static_cast<uint64_t>(it->GetTxWeight());
            sigops += it->GetSigOpCost();
        }
        txs = block.size();
        benchmark::DoNotOptimize(block);
    }
    state.counters["block_txs"] = static_cast<double>(txs);
}

/** With the validity test: the selection and validity times from the "bench" line, averaged. */
void BlockAssemblerCreateNewBlockChecked(benchmark::State& state)
{
    TemplatePool& shared{SharedPool()};
    // The capture and the log category must both be in place before the first build, since the
    // timings are read only from the logged text.
    const LogCapture log;
    const LogCategoryOn bench_category{KXLog::BENCH};
    for (auto _ : state) shared.fixture.Build(shared.Options(true));
    double chunks_ms{0}, validity_ms{0};
    int lines{0};
    for (const std::string& line : log.lines()) {
        double chunks{0}, validity{0}, total{0};
        const size_t at{line.find("CreateNewBlock() chunks:")};
        if (at == std::string::npos) continue;
        // A line counts only if all three numbers parse; the total is read for that check and then
        // dropped.
        if (std::sscanf(line.c_str() + at, "CreateNewBlock() chunks: %lfms, validity: %lfms (total %lfms)", &chunks, &validity, &total) != 3) continue;
        chunks_ms += chunks;
        validity_ms += validity;
        ++lines;
    }
    // Without a matching line there is nothing to average, so the counters are left out instead of
    // dividing by zero.
    if (lines > 0) {
        state.counters["chunks_ms"] = chunks_ms / lines;
        state.counters["validity_ms"] = validity_ms / lines;
    }
}

/** One round of the better-template wait that builds and compares a template (fee threshold 0). */
void BlockAssemblerWaitForBetterTemplateRound(benchmark::State& state)
{
    TemplatePool& shared{SharedPool()};
    NotificationsHarness harness;
    node::KernelNotifications& notifications{harness.notifications};
    notifications.blockTip(SynchronizationState::POST_INITIAL_DOWNLOAD, *shared.fixture.chain.Tip(), 1.0);
    const auto current{shared.fixture.Build(shared.Options(false))};
    bool interrupt{false};
    for (auto _ : state) {
        // With a zero timeout and a zero fee threshold a single round is expected to return a
        // template, so a null result is reported as an error.
        const auto better{node::WaitForBetterTemplate(shared.fixture.chain.chain.chainman(), notifications, &shared.fixture.pool, *current,
                                                      {.timeout = node::MillisecondsDouble{0}, .fee_threshold = 0}, shared.Options(false), interrupt)};
        if (!better) state.SkipWithError("no template");
    }
}

} // namespace

BENCHMARK(BlockAssemblerCreateNewBlock)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BlockAssemblerGreedyBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BlockAssemblerCreateNewBlockChecked)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BlockAssemblerWaitForBetterTemplateRound)->Unit(benchmark::kMillisecond)->MinTime(2.0);
