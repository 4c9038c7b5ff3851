// Announcing a new block at once (NewPoWValidBlock) to 125 connected peers, of which 3 or all 125
// asked for high-bandwidth compact blocks: building the compact form of a 1,000-transaction block,
// recording it as the most recent block, and queueing one copy of the serialised message to each
// peer that gets it (sends complete at once). Microseconds per new block.
#include <bench/peerman_bench_peers.h>
#include <net_processing_impl.h>

#include <test/util/peerman_setup.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int PEERS{125};
constexpr uint32_t BLOCK_TRANSACTIONS{1'000};

void PeerManagerNewPoWValidBlock(benchmark::State& bench)
{
    const int wanting{static_cast<int>(bench.range(0))};
    PeerManagerSetup setup{{}, false, [](ChainstateManager::Options& options) { options.check_block_index = 0; }};
    BenchPeers peers{setup};
    PeerManagerImpl& peerman{*setup.m_peerman};
    TestChain& chain{setup.m_chain.chain};
    const CBlockIndex* tip{setup.m_chain.Tip()};

    std::vector<CMutableTransaction> txs;
    for (uint32_t n{0}; n < BLOCK_TRANSACTIONS; ++n) {
        CMutableTransaction& tx{txs.emplace_back()};
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(TaggedHash(2)), n});
        tx.vin[0].scriptWitness.stack.emplace_back(72, 0x30);
        tx.vout.emplace_back(1'000, TestChain::AnyoneCanSpendScript());
    }
    const auto block{std::make_shared<const CBlock>(chain.MakeBlock(tip, txs))};
    const CBlockIndex* entry{chain.IndexHeader(*block)};

    std::vector<NodeId> ids;
    for (int i{0}; i < PEERS; ++i) {
        CNode* node{peers.Add(BenchPeers::Address(i), {.type = i % 2 ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY,
                                                       .discard_sends = true})};
        if (node == nullptr) {
            bench.SkipWithError("no socket pair");
            return;
        }
        node->m_common_version = PROTOCOL_VERSION;
        ids.push_back(node->GetId());
        const std::lock_guard lock{cs_main};
        CNodeState& state{*peerman.State(node->GetId())};
        state.m_wants_hb_compact_blocks = i < wanting;
        state.m_best_known_block = tip;
    }

    for (auto _ : bench) {
        bench.PauseTiming();
        {
            // A fresh height for every round, unknown to every peer.
            const std::lock_guard lock{cs_main};
            peerman.m_highest_fast_announce = 0;
            for (const NodeId id : ids) peerman.State(id)->m_best_header_sent = nullptr;
        }
        bench.ResumeTiming();
        peerman.NewPoWValidBlock(entry, block);
    }
    const std::lock_guard lock{cs_main};
    if (peerman.State(ids.front())->m_best_header_sent != entry) bench.SkipWithError("the block was not announced");
}

} // namespace

BENCHMARK(PeerManagerNewPoWValidBlock)->Arg(3)->Arg(PEERS)->Unit(benchmark::kMicrosecond);
