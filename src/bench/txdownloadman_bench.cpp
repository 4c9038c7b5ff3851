#include <node/txdownloadman.h>

#include <consensus/validation.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <random.h>
#include <test/util/txmempool.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <span>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr NodeId PEERS{125};
constexpr int INV_ENTRIES{50'000};
constexpr std::chrono::microseconds START{std::chrono::seconds{1'700'000'000}};
constexpr node::TxDownloadConnectionInfo PREFERRED{.m_preferred = true, .m_relay_permissions = false, .m_wtxid_relay = false};
constexpr node::TxDownloadConnectionInfo RELAY_PERMISSION{.m_preferred = true, .m_relay_permissions = true, .m_wtxid_relay = false};

Txid RandomTxid(FastRandomContext& rng)
{
    uint256 hash;
    rng.FillBytes(std::span<unsigned char>{hash.begin(), uint256::size()});
    return Txid::FromUint256(hash);
}

std::vector<GenTxid> FreshTxids(FastRandomContext& rng, int count)
{
    std::vector<GenTxid> txids;
    txids.reserve(count);
    for (int i = 0; i < count; ++i) txids.emplace_back(RandomTxid(rng));
    return txids;
}

void ConnectPeers(node::TxDownloadManager& manager, const node::TxDownloadConnectionInfo& first)
{
    manager.ConnectedPeer(0, first);
    for (NodeId peer = 1; peer < PEERS; ++peer) manager.ConnectedPeer(peer, PREFERRED);
}

// One "inv" of 50,000 fresh txids from one of 125 peers. The peer has the relay permission, so no
// entry is dropped at the 5,000 limit and every call records an announcement. Time per message.
void TxDownloadFullInvOfTxids(benchmark::State& state)
{
    mempool_test::PoolWithSignals pool{{}, /*with_signals=*/false};
    FastRandomContext rng{/*deterministic=*/true};
    const std::vector<GenTxid> txids{FreshTxids(rng, INV_ENTRIES)};
    for (auto _ : state) {
        state.PauseTiming();
        {
            node::TxDownloadManager manager{{*pool.pool, rng, true}};
            ConnectPeers(manager, RELAY_PERMISSION);
            state.ResumeTiming();
            for (const GenTxid& gtxid : txids) benchmark::DoNotOptimize(manager.AddTxAnnouncement(0, gtxid, START));
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * INV_ENTRIES);
}

// 125 peers with 5,000 announcements each, none due yet but one: the send loop's call for the
// peer with the due one.
void TxDownloadRequestsWithOneDue(benchmark::State& state)
{
    mempool_test::PoolWithSignals pool{{}, /*with_signals=*/false};
    FastRandomContext rng{/*deterministic=*/true};
    node::TxDownloadManager manager{{*pool.pool, rng, true}};
    ConnectPeers(manager, PREFERRED);
    for (NodeId peer = 0; peer < PEERS; ++peer) {
        for (const GenTxid& gtxid : FreshTxids(rng, peer == 0 ? 4999 : 5000)) manager.AddTxAnnouncement(peer, gtxid, START + 1h);
    }
    for (auto _ : state) {
        state.PauseTiming();
        const GenTxid due{RandomTxid(rng)};
        manager.AddTxAnnouncement(0, due, START);
        state.ResumeTiming();
        const std::vector<GenTxid> requests{manager.GetRequestsToSend(0, START)};
        state.PauseTiming();
        manager.ReceivedNotFound(0, requests);
        state.ResumeTiming();
        if (requests.size() != 1) {
            state.SkipWithError("expected exactly one request");
            break;
        }
    }
}

// An orphan spending 100 distinct missing parents, stored and its parents requested from the sender.
void TxDownloadOrphanWithHundredParents(benchmark::State& state)
{
    mempool_test::PoolWithSignals pool{{}, /*with_signals=*/false};
    FastRandomContext rng{/*deterministic=*/true};
    node::TxDownloadManager manager{{*pool.pool, rng, true}};
    ConnectPeers(manager, PREFERRED);
    mempool_test::TxMaker maker;
    std::vector<COutPoint> inputs;
    for (int i = 0; i < 100; ++i) inputs.push_back(maker.FreshOutpoint());
    const CTransactionRef orphan{maker.Spend(inputs, 1, /*witness=*/true)};
    TxValidationState missing_inputs;
    missing_inputs.Invalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");
    for (auto _ : state) {
        const node::RejectedTxTodo todo{manager.MempoolRejectedTx(orphan, missing_inputs, 0, true)};
        state.PauseTiming();
        const bool stored{todo.m_unique_parents.size() == 100 && manager.GetOrphanTransactions().size() == 1};
        manager.DisconnectedPeer(0);
        manager.ConnectedPeer(0, PREFERRED);
        state.ResumeTiming();
        if (!stored) {
            state.SkipWithError("the orphan was not stored with its 100 parents");
            break;
        }
    }
}

// The chain events of one block as a syncing node meets them: 30 transactions confirmed, then the
// tip change, with nothing rejected since the last block. Time per block.
void TxDownloadChainEventsOfABlock(benchmark::State& state)
{
    mempool_test::PoolWithSignals pool{{}, /*with_signals=*/false};
    FastRandomContext rng{/*deterministic=*/true};
    node::TxDownloadManager manager{{*pool.pool, rng, true}};
    ConnectPeers(manager, PREFERRED);
    mempool_test::TxMaker maker;
    auto block{std::make_shared<CBlock>()};
    for (int i = 0; i < 30; ++i) block->vtx.push_back(maker.Spend({maker.FreshOutpoint()}, 1, /*witness=*/true));
    for (auto _ : state) {
        manager.BlockConnected(block);
        manager.ActiveTipChange();
    }
}

} // namespace

BENCHMARK(TxDownloadChainEventsOfABlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(TxDownloadFullInvOfTxids)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(TxDownloadRequestsWithOneDue)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(TxDownloadOrphanWithHundredParents)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
