// ProcessMessage of received transaction and filter messages from one inbound peer past the
// handshake, on a regtest chain state out of initial block download, per message: a signed
// one-input two-output P2WPKH spend accepted into a pool of 10,000; a transaction kept as an orphan
// (its parent unknown); and a 36,000-byte "filterload" replacing the peer's filter.
#include <bench/key_signer.h>
#include <bench/peerman_bench_peers.h>
#include <net_processing_impl.h>
#include <streams.h>
#include <test/util/mempool_accept.h>
#include <test/util/peerman_setup.h>
#include <txmempool.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Both kinds of spend leave a fee of 1,000: the pool filler pays out 50,000 + 49,000, the timed
// transactions 2 x 49,500, each 99,000 of 100,000.
constexpr CAmount SPENT_VALUE{100'000};
constexpr size_t POOL{10'000};
// Serves both as the number of prepared payloads and as the fixed iteration count; the two must
// agree, because the loops index the payloads without a bounds check.
constexpr int TIMED_MESSAGES{2'000};

/** A peer manager out of initial download with one inbound peer past the handshake. */
struct TxMessageBench {
    PeerManagerSetup setup;
    BenchPeers peers{setup};
    CNode* node{nullptr};
    // Set only when the peer was added. Receive dereferences it, so callers check node before they
    // send anything.
    PeerRef peer;
    std::atomic<bool> interrupt{false};

    explicit TxMessageBench(ServiceFlags ours = TEST_LOCAL_SERVICES)
    {
        {
            const std::lock_guard lock{cs_main};
            setup.m_chain.chain.chainman().UpdateIBDStatus();
        }
        node = peers.Add("20.0.0.1", {.type = ConnectionType::INBOUND, .ours = ours});
        if (node == nullptr) return;
        // No version message is exchanged here, so the negotiated versions are filled in by hand.
        node->m_version = PROTOCOL_VERSION;
        node->m_common_version = PROTOCOL_VERSION;
        setup.StartTxRelay(node->GetId()).m_wants_tx_relay = true;
        peer = setup.m_peerman->GetPeerRef(node->GetId());
        // The download manager has to know the peer before its first transaction arrives, and its
        // state is guarded by this mutex.
        const std::lock_guard lock{setup.m_peerman->m_tx_download_mutex};
        setup.m_peerman->m_txdownload.ConnectedPeer(node->GetId(), {.m_preferred = false, .m_relay_permissions = false, .m_wtxid_relay = false});
    }

    // Fills the pool with unrelated transactions, each spending a coin of its own, so none
    // conflicts with or descends from another. Stops at the first one refused and leaves those
    // already accepted in place.
    bool Prefill(size_t count)
    {
        for (size_t i{0}; i < count; ++i) {
            const CTransactionRef tx{MakeTransactionRef(
                mempool_test::SpendAnyone({setup.m_chain.AddCoin(SPENT_VALUE)}, {SPENT_VALUE / 2, SPENT_VALUE / 2 - 1000}))};
            if (setup.m_chain.Accept(tx).m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) return false;
        }
        return true;
    }

    void Receive(const std::string& type, const std::vector<uint8_t>& bytes)
    {
        // Processing reads the stream to its end, so each call wraps the bytes afresh; that copy
        // is part of the measured time.
        DataStream payload{bytes};
        setup.m_peerman->ProcessMessage(*peer, *node, type, payload, std::chrono::microseconds{1}, interrupt);
    }
};

std::vector<uint8_t> Serialized(const CTransactionRef& tx)
{
    std::vector<uint8_t> bytes;
    // The temporary writes everything in its constructor. The witness has to be included, since a
    // P2WPKH spend carries its signature there.
    ByteVectorWriter{bytes, 0, TX_SER_WITH_WITNESS(*tx)};
    return bytes;
}

void ProcessMessageTxAccepted(benchmark::State& state)
{
    TxMessageBench bench;
    if (bench.node == nullptr || !bench.Prefill(POOL)) {
        state.SkipWithError("set-up failed");
        return;
    }
    KeySigner signer;
    const CScript p2wpkh{PayToWitnessKeyHash(signer.PubKey())};
    std::vector<std::vector<uint8_t>> payloads;
    for (int i{0}; i < TIMED_MESSAGES; ++i) {
        // One new coin per message, so no timed transaction double-spends another. Signing and
        // serialising are finished before the timing starts.
        const COutPoint coin{bench.setup.m_chain.AddCoin(SPENT_VALUE, p2wpkh)};
        const CAmount half{(SPENT_VALUE - 1000) / 2};
        payloads.push_back(Serialized(
            MakeTransactionRef(TestChain::SpendP2wpkh(signer, {coin}, SPENT_VALUE, {CTxOut{half, p2wpkh}, CTxOut{half, p2wpkh}}))));
    }
    size_t next{0};
    for (auto _ : state) bench.Receive("tx", payloads[next++]);
    // A single refusal shows up here: 10,000 prefilled plus 2,000 timed must give exactly 12,000.
    if (bench.setup.m_chain.pool->size() != POOL + payloads.size()) state.SkipWithError("not all accepted");
    state.SetItemsProcessed(state.iterations());
}

void ProcessMessageTxOrphan(benchmark::State& state)
{
    TxMessageBench bench;
    if (bench.node == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::vector<std::vector<uint8_t>> payloads;
    for (int i{0}; i < TIMED_MESSAGES; ++i) {
        uint256 parent;
        // The first two bytes hold i, low byte first, so all parents differ: 1,999 is 0x07cf and
        // gives 0xcf, 0x07. The constant third byte keeps the hash non-zero even for i = 0.
        parent.begin()[0] = static_cast<unsigned char>(i);
        parent.begin()[1] = static_cast<unsigned char>(i >> 8);
        parent.begin()[2] = 0x0f;
        payloads.push_back(Serialized(MakeTransactionRef(mempool_test::SpendAnyone({COutPoint{Txid::FromUint256(parent), 0}}, {50'000}))));
    }
    size_t next{0};
    for (auto _ : state) bench.Receive("tx", payloads[next++]);
    // Satisfied by one remaining orphan, so it also holds if the orphan store keeps just part of
    // the 2,000.
    if (bench.setup.m_peerman->GetOrphanTransactions().empty()) state.SkipWithError("no orphan kept");
    state.SetItemsProcessed(state.iterations());
}

void ProcessMessageFilterLoad(benchmark::State& state)
{
    // Bloom filter service has to be among our own services for this peer, as filter messages are
    // meant only for nodes offering it.
    TxMessageBench bench{static_cast<ServiceFlags>(TEST_LOCAL_SERVICES | NODE_BLOOM)};
    if (bench.node == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    PeerBloomFilter filter;
    // Data and hash function count both sit at their maximum, making this the largest filter that
    // is still within the limits.
    filter.vData.assign(PeerBloomFilter::MAX_DATA_BYTES, 0x5a);
    filter.nHashFuncs = PeerBloomFilter::MAX_HASH_FUNCS;
    std::vector<uint8_t> payload;
    ByteVectorWriter{payload, 0, filter};
    // Each message replaces the previous filter, so one payload can be sent any number of times
    // and the iteration count needs no fixing.
    for (auto _ : state) bench.Receive("filterload", payload);
    if (!bench.node->m_bloom_filter_loaded) state.SkipWithError("filter not loaded");
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(ProcessMessageTxAccepted)->Iterations(TIMED_MESSAGES)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProcessMessageTxOrphan)->Iterations(TIMED_MESSAGES)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProcessMessageFilterLoad)->Unit(benchmark::kMicrosecond);
