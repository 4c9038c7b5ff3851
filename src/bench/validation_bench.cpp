// Header acceptance onto a large block index (per header, beside the header hash it cannot avoid)
// and the context-free block check of a full-size block.
#include <validation.h>

#include <hash.h>
#include <pow.h>
#include <serialize.h>
#include <test/util/test_chain.h>
#include <tx_ser_params.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr int INDEX_ENTRIES{10'000};
constexpr int BATCH_HEADERS{2'000};

/** A fork of `count` headers on `parent`, made distinct from other forks by `tag`. */
std::vector<CBlockHeader> HeaderFork(const CBlockIndex& parent, int count, uint32_t tag, const Consensus::Params& consensus)
{
    std::vector<CBlockHeader> headers;
    headers.reserve(count);
    uint256 prev{parent.GetBlockHash()};
    for (int i = 0; i < count; ++i) {
        CBlockHeader header;
        header.nVersion = 4;
        header.hashPrevBlock = prev;
        // The low byte of the tag picks the hash and the next byte replaces byte 1 of it, so tags
        // 2 and 258 still differ: both start from TaggedHash(2), with byte 1 set to 0 and 1.
        header.hashMerkleRoot = TaggedHash(static_cast<unsigned char>(tag));
        *(header.hashMerkleRoot.begin() + 1) = static_cast<unsigned char>(tag >> 8);
        // Times climb by one second per header, so each is later than those before it in the fork,
        // as the median-time rule needs.
        header.nTime = parent.nTime + 1 + static_cast<uint32_t>(i);
        header.nBits = parent.nBits;
        while (!CheckProofOfWork(header.GetHash(), header.nBits, consensus)) ++header.nNonce;
        // Taken after the nonce search, since each new nonce changes the hash.
        prev = header.GetHash();
        headers.push_back(header);
    }
    return headers;
}

void ProcessNewBlockHeadersOntoLargeIndex(benchmark::State& state)
{
    TestChain chain;
    std::vector<CBlockHeader> base{HeaderFork(*chain.Genesis(), INDEX_ENTRIES, 0, chain.consensus())};
    BlockValidationState validation;
    const CBlockIndex* tip{nullptr};
    // tip receives the end of the base chain and stays the parent of every batch. On refusal, the
    // error set here keeps the loop from running, so a null tip is not followed.
    if (!chain.chainman().ProcessNewBlockHeaders(base, true, validation, &tip)) state.SkipWithError("base chain refused");
    uint32_t tag{1};
    for (auto _ : state) {
        state.PauseTiming();
        // A new tag gives a sibling fork of new headers; a repeated tag would rebuild headers the
        // index already holds. The nonce search is costly and stays outside the timing.
        const std::vector<CBlockHeader> batch{HeaderFork(*tip, BATCH_HEADERS, tag++, chain.consensus())};
        state.ResumeTiming();
        if (!chain.chainman().ProcessNewBlockHeaders(batch, true, validation)) state.SkipWithError("batch refused");
    }
    state.counters["per_header"] =
        benchmark::Counter(BATCH_HEADERS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Each pass leaves 2,000 headers behind, so the fixed 20 passes add 40,000 to the index and bound
// its growth.
BENCHMARK(ProcessNewBlockHeadersOntoLargeIndex)->Unit(benchmark::kMillisecond)->Iterations(20);

void DoubleSha256Of80Bytes(benchmark::State& state)
{
    std::array<unsigned char, 80> header{};
    for (auto _ : state) {
        const uint256 hash{Hash(header)};
        // Feeding a byte of the hash back makes each pass depend on the one before, so the hashing
        // cannot be moved out of the loop.
        header[0] = *hash.begin();
        benchmark::DoNotOptimize(header);
    }
    state.counters["per_header"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(DoubleSha256Of80Bytes);

void CheckBlockOfFourThousandTransactions(benchmark::State& state)
{
    TestChain chain;
    std::vector<CMutableTransaction> txs;
    for (uint32_t i = 0; i < 4'000; ++i) {
        CMutableTransaction tx;
        // The hash repeats every 251 transactions; the output index i keeps the inputs distinct,
        // as transactions 0 and 251 would otherwise be identical.
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(TaggedHash(static_cast<unsigned char>(i % 251 + 1))), i});
        tx.vin[0].scriptSig = CScript() << std::vector<unsigned char>(107, 0x30);
        for (int out = 0; out < 2; ++out) tx.vout.emplace_back(1'000, CScript() << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, 0x11) << OP_EQUALVERIFY << OP_CHECKSIG);
        txs.push_back(tx);
    }
    const CBlock block{chain.MakeBlock(chain.Genesis(), txs)};
    const size_t stripped{GetSerializeSize(TX_SER_NO_WITNESS(block))};
    for (auto _ : state) {
        // The block remembers that it has passed these checks. Without clearing both marks, passes
        // after the first would skip the work being measured.
        block.fChecked = block.m_checked_merkle_root = false;
        BlockValidationState validation;
        if (!CheckBlock(block, validation, chain.consensus())) state.SkipWithError("block refused");
    }
    state.SetBytesProcessed(static_cast<int64_t>(stripped) * state.iterations());
    state.counters["stripped_bytes"] = static_cast<double>(stripped);
}
BENCHMARK(CheckBlockOfFourThousandTransactions)->Unit(benchmark::kMillisecond);

} // namespace
