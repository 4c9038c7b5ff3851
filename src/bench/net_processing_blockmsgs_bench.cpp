// Blocks arriving through the dispatcher: one "cmpctblock" of 4,000 transactions, every one found
// in a pool of 50,000, from the header's acceptance to the rebuilt block's storing (per message);
// and one "headers" message of 2,000 headers continuing the best chain, parsing included (per
// message).
#include <bench/peerman_bench_peers.h>
#include <net_processing_impl.h>

#include <blockencodings.h>
#include <streams.h>
#include <test/util/header_chain.h>
#include <test/util/peerman_setup.h>
#include <test/util/txmempool.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace {

constexpr size_t POOL_TXS{50'000};
constexpr size_t BLOCK_TXS{4'000};
constexpr size_t HEADERS_PER_MESSAGE{2'000};

/** Dispatches messages of one handshaken outbound peer on a socket pair. */
class MessageSender
{
public:
    explicit MessageSender(PeerManagerSetup& setup) : m_setup{setup}, m_peers{setup}
    {
        m_node = m_peers.Add("20.0.0.1");
        if (m_node == nullptr) return;
        m_node->m_version = PROTOCOL_VERSION;
        m_peer = setup.m_peerman->GetPeerRef(m_node->GetId());
    }

    bool ok() const { return m_node != nullptr; }

    void Send(const std::string& type, DataStream& payload)
    {
        const auto now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
        m_setup.m_peerman->ProcessMessage(*m_peer, *m_node, type, payload, now, m_interrupt);
    }

private:
    PeerManagerSetup& m_setup;
    BenchPeers m_peers;
    CNode* m_node{nullptr};
    PeerRef m_peer;
    const std::atomic<bool> m_interrupt{false};
};

TestChain::AdjustOptions WithoutIndexChecks()
{
    // Without the block-index consistency check that tests run after every acceptance.
    return [](ChainstateManager::Options& options) { options.check_block_index = 0; };
}

void PeerManagerCmpctBlockFromPool(benchmark::State& state)
{
    PeerManagerSetup setup{{}, false, WithoutIndexChecks()};
    MessageSender sender{setup};
    if (!sender.ok()) {
        state.SkipWithError("socketpair");
        return;
    }
    const CBlockIndex* tip{setup.m_chain.Tip()};
    // A tip younger than the direct-fetch horizon, as for a block just mined.
    SetMockTime(std::chrono::seconds{tip->nTime + 60});
    mempool_test::TxMaker maker;
    std::vector<CTransactionRef> pool_txs;
    pool_txs.reserve(POOL_TXS);
    for (size_t i{0}; i < POOL_TXS; ++i) pool_txs.push_back(maker.Root(1, /*witness=*/true));
    mempool_test::AddAll(*setup.m_chain.pool, pool_txs);
    std::vector<CMutableTransaction> block_txs;
    for (size_t i{0}; i < BLOCK_TXS; ++i) block_txs.emplace_back(*pool_txs[i * (POOL_TXS / BLOCK_TXS)]);

    uint256 last;
    for (auto _ : state) {
        state.PauseTiming();
        // A new sibling each time, its coinbase its own: the tip's header has no data, so the
        // rebuilt block is stored and waits there without being connected.
        const CBlock block{setup.m_chain.chain.MakeBlock(tip, block_txs)};
        last = block.GetHash();
        DataStream payload;
        payload << CBlockHeaderAndShortTxIDs{block, 5};
        state.ResumeTiming();
        sender.Send("cmpctblock", payload);
    }
    SetMockTime(std::chrono::seconds{0});
    const CBlockIndex* rebuilt{setup.m_chain.chain.Lookup(last)};
    if (rebuilt == nullptr || !(rebuilt->nStatus & BLOCK_HAVE_DATA)) state.SkipWithError("the compact block was not rebuilt from the pool");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(BLOCK_TXS));
}

void PeerManagerHeadersMessage(benchmark::State& state)
{
    PeerManagerSetup setup{{}, false, WithoutIndexChecks()};
    MessageSender sender{setup};
    if (!sender.ok()) {
        state.SkipWithError("socketpair");
        return;
    }
    CBlockHeader last{setup.m_chain.Tip()->GetBlockHeader()};
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<CBlockHeader> headers{MakeHeaders(last, HEADERS_PER_MESSAGE, setup.m_chain.chain.consensus())};
        last = headers.back();
        DataStream payload;
        WriteCompactSize(payload, headers.size());
        for (const CBlockHeader& header : headers) {
            payload << header;
            WriteCompactSize(payload, 0);
        }
        state.ResumeTiming();
        sender.Send("headers", payload);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(HEADERS_PER_MESSAGE));
}

} // namespace

BENCHMARK(PeerManagerCmpctBlockFromPool)->Unit(benchmark::kMillisecond);
BENCHMARK(PeerManagerHeadersMessage)->Unit(benchmark::kMillisecond);
