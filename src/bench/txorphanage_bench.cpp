#include <node/txorphanage.h>

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr NodeId PEERS{125};

/** Transactions with fresh txids, spending the given outpoints or fresh unknown ones. */
class OrphanSource
{
public:
    COutPoint FreshOutpoint()
    {
        uint256 id;
        const uint64_t n{++m_next};
        for (int i = 0; i < 8; ++i) id.begin()[i] = static_cast<unsigned char>(n >> (8 * i));
        id.begin()[31] = 0x5c;
        return COutPoint{Txid::FromUint256(id), 0};
    }

    CTransactionRef Spending(const std::vector<COutPoint>& inputs, uint32_t outputs = 1)
    {
        CMutableTransaction tx;
        for (const COutPoint& outpoint : inputs) tx.vin.emplace_back(outpoint);
        for (uint32_t i = 0; i < outputs; ++i) tx.vout.emplace_back(1000, CScript{} << OP_TRUE);
        tx.nLockTime = static_cast<uint32_t>(++m_next);
        return MakeTransactionRef(std::move(tx));
    }

    CTransactionRef WithInputs(size_t count)
    {
        std::vector<COutPoint> inputs;
        for (size_t i = 0; i < count; ++i) inputs.push_back(FreshOutpoint());
        return Spending(inputs);
    }

private:
    uint64_t m_next{0};
};

/** count one-input orphans, spread over the 125 peers in turn. */
std::vector<CTransactionRef> FillPool(node::TxOrphanage& pool, OrphanSource& source, int count)
{
    std::vector<CTransactionRef> stored;
    for (int i = 0; i < count; ++i) {
        stored.push_back(source.WithInputs(1));
        pool.AddTx(stored.back(), i % PEERS);
    }
    return stored;
}

// One orphan stored and erased again with 2,999 others in the pool, so the pair runs at 3,000
// announcements without trimming.
void TxOrphanageAddThenErase(benchmark::State& state)
{
    OrphanSource source;
    const auto pool{node::CreateTxOrphanage()};
    FillPool(*pool, source, 2999);
    std::vector<CTransactionRef> arriving;
    for (int i = 0; i < 4096; ++i) arriving.push_back(source.WithInputs(1));
    size_t next{0};
    for (auto _ : state) {
        const CTransactionRef& tx{arriving[next % arriving.size()]};
        benchmark::DoNotOptimize(pool->AddTx(tx, static_cast<NodeId>(next % PEERS)));
        benchmark::DoNotOptimize(pool->EraseTx(tx->GetWitnessHash()));
        ++next;
    }
}

// A pool at its latency limit (3,000 one-input announcements, 99 of them from the peer that
// adds); that peer's orphan with 990 inputs raises the score by 100, and the trimming pass evicts
// the peer's 99 older announcements and then the new one: 100 evictions.
void TxOrphanageTrimHundred(benchmark::State& state)
{
    OrphanSource source;
    const auto pool{node::CreateTxOrphanage()};
    constexpr NodeId ADDER{PEERS - 1};
    std::vector<CTransactionRef> adders_own;
    for (int i = 0; i < 99; ++i) adders_own.push_back(source.WithInputs(1));
    for (int i = 0; i < 2901; ++i) pool->AddTx(source.WithInputs(1), i % (PEERS - 1));
    for (const CTransactionRef& tx : adders_own) pool->AddTx(tx, ADDER);
    const CTransactionRef wide{source.WithInputs(990)};
    for (auto _ : state) {
        pool->AddTx(wide, ADDER);
        state.PauseTiming();
        const bool evicted_hundred{pool->TotalAnnouncements() == 3001 - 100};
        for (const CTransactionRef& tx : adders_own) pool->AddTx(tx, ADDER);
        state.ResumeTiming();
        if (!evicted_hundred) {
            state.SkipWithError("the pass did not evict 100 announcements");
            break;
        }
    }
}

// A block of 4,000 inputs against a full pool of 3,000 orphans from 125 peers: 3,000 of the
// inputs spend what the orphans spend, so the whole pool goes.
void TxOrphanageEraseForBlock(benchmark::State& state)
{
    OrphanSource source;
    const auto pool{node::CreateTxOrphanage()};
    const std::vector<CTransactionRef> stored{FillPool(*pool, source, 3000)};
    CBlock block;
    std::vector<COutPoint> inputs;
    for (const CTransactionRef& tx : stored) inputs.push_back(tx->vin[0].prevout);
    for (int i = 0; i < 1000; ++i) inputs.push_back(source.FreshOutpoint());
    for (size_t first = 0; first < inputs.size(); first += 100) {
        block.vtx.push_back(source.Spending({inputs.begin() + static_cast<std::ptrdiff_t>(first), inputs.begin() + static_cast<std::ptrdiff_t>(first + 100)}));
    }
    for (auto _ : state) {
        pool->EraseForBlock(block);
        state.PauseTiming();
        const bool emptied{pool->TotalAnnouncements() == 0};
        for (size_t i = 0; i < stored.size(); ++i) pool->AddTx(stored[i], static_cast<NodeId>(i % PEERS));
        state.ResumeTiming();
        if (!emptied) {
            state.SkipWithError("the block left orphans");
            break;
        }
    }
}

// A parent with 2,500 outputs, each spent by one orphan; 500 of the orphans have a second
// announcer (3,000 announcements from 125 peers), so those choices draw from the generator.
void TxOrphanageChildrenToWorkSet(benchmark::State& state)
{
    OrphanSource source;
    const auto pool{node::CreateTxOrphanage()};
    const CTransactionRef parent{source.Spending({source.FreshOutpoint()}, 2500)};
    for (uint32_t i = 0; i < 2500; ++i) {
        const CTransactionRef child{source.Spending({COutPoint{parent->GetHash(), i}})};
        pool->AddTx(child, static_cast<NodeId>(i % PEERS));
        if (i % 5 == 0) pool->AddAnnouncer(child->GetWitnessHash(), static_cast<NodeId>((i + 1) % PEERS));
    }
    FastRandomContext rng{/*deterministic=*/true};
    for (auto _ : state) {
        benchmark::DoNotOptimize(pool->AddChildrenToWorkSet(*parent, rng));
        state.PauseTiming();
        for (NodeId peer = 0; peer < PEERS; ++peer) {
            while (pool->TakeFromWorkSet(peer)) {}
        }
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(TxOrphanageAddThenErase)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(TxOrphanageTrimHundred)->Unit(benchmark::kMicrosecond);
BENCHMARK(TxOrphanageEraseForBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(TxOrphanageChildrenToWorkSet)->Unit(benchmark::kMicrosecond);
