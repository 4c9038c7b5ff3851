// The network's block rules against CheckBlock on a 4,000-transaction block (one input, two P2WPKH
// outputs each), without payloads and with a zlt3 payload in 1,000 of them, under activated
// parameters; and the per-transaction check the pool and templates run, on one such transaction.
#include <bench/check_block_loop.h>
#include <coins.h>
#include <consensus/merkle.h>
#include <ipfscommit.h>
#include <ipfsrules.h>
#include <iso1commit.h>
#include <kernel/chainparams.h>
#include <policy/networkrules.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Copies the regtest consensus values out of a temporary CChainParams, then changes the copy.
// Activation height 0 puts the height 1 that the benchmarks pass beyond activation, and the
// non-zero rates give the fee and burn rules something to charge.
Consensus::Params ActivatedParams()
{
    Consensus::Params params{CChainParams::RegTest({})->consensus};
    params.IPFSCommitV2Height = 0;
    params.IPFSCommitV2BurnPerByte = 10;
    params.ISO1FeePerByte = 100;
    return params;
}

CScript P2wpkh(unsigned char fill) { return CScript() << OP_0 << std::vector<unsigned char>(20, fill); }

// The number becomes the prevout index, so each payment spends a different output of one made-up
// funding hash. The outputs sum to 99,000, which leaves a fee of 1,000 when the input is the
// 100,000 coin of NetworkTransactionRulesP2wpkh. The witness holds filler of signature and public
// key size, not a real signature.
CMutableTransaction Payment(uint32_t n)
{
    uint256 funding;
    *funding.begin() = 0x42;
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(funding), n});
    tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
    tx.vout.emplace_back(40'000, P2wpkh(0x11));
    tx.vout.emplace_back(59'000, P2wpkh(0x22));
    return tx;
}

// Gives a coinbase plus 4,000 payments, the first zlt3_payloads of which get a third, zero-value
// output with the same commitment script. A count of 0 leaves the block without payloads.
CBlock BigBlock(size_t zlt3_payloads)
{
    CBlock block;
    CMutableTransaction coinbase;
    // Two pushes make a script of two bytes, the shortest a coinbase may have under the consensus
    // size limit.
    coinbase.vin.emplace_back(COutPoint{}, CScript() << 1 << 1);
    coinbase.vout.emplace_back(50 * COIN, P2wpkh(0x33));
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    const std::vector<unsigned char> zlt3{BuildZlt3CommitScript(IPFS_FLAG_ENCRYPTED, otp::PadID{1, 2, 3, 4, 5, 6, 7, 8}, std::vector<unsigned char>(36, 0xc0))};
    for (uint32_t i{0}; i < 4000; ++i) {
        CMutableTransaction tx{Payment(i)};
        if (i < zlt3_payloads) tx.vout.emplace_back(0, CScript(zlt3.data(), zlt3.data() + zlt3.size()));
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    // The root covers the transaction ids, so it has to be computed after the last transaction is
    // added; a later change to the block would leave it stale.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return block;
}

// The block and parameters are built before the loop, so the timing covers the two rule checks and
// a fresh reason string. The ISO1 check runs after the commitment check has passed, so a rejected
// block would time less work; SkipWithError reports that case instead of a figure.
void RunNetworkRules(benchmark::State& state, size_t zlt3_payloads)
{
    const Consensus::Params params{ActivatedParams()};
    const CBlock block{BigBlock(zlt3_payloads)};
    for (auto _ : state) {
        std::string reason;
        const bool ok{CheckIPFSCommitmentRules(block, 1, params, reason) && CheckISO1BlockRules(block, 1, params, reason)};
        if (!ok) state.SkipWithError(reason.c_str());
        benchmark::DoNotOptimize(ok);
    }
}

// Uses the same block and parameters as RunNetworkRules, so the two figures for one payload count
// can be set side by side.
void RunCheckBlock(benchmark::State& state, size_t zlt3_payloads)
{
    const Consensus::Params params{ActivatedParams()};
    const CBlock block{BigBlock(zlt3_payloads)};
    bench::CheckBlockEveryRound(state, block, params);
}

void NetworkRulesBlockWithoutPayloads(benchmark::State& state) { RunNetworkRules(state, 0); }
void NetworkRulesBlockWith1000Zlt3(benchmark::State& state) { RunNetworkRules(state, 1000); }
void CheckBlockWithoutPayloads(benchmark::State& state) { RunCheckBlock(state, 0); }
void CheckBlockWith1000Zlt3(benchmark::State& state) { RunCheckBlock(state, 1000); }

void NetworkTransactionRulesP2wpkh(benchmark::State& state)
{
    const Consensus::Params params{ActivatedParams()};
    CMutableTransaction funding;
    funding.vin.emplace_back(COutPoint{}, CScript() << 1);
    funding.vout.emplace_back(100'000, P2wpkh(0x44));
    // The cache sits on an empty view, so the coin added from the funding transaction is the one
    // coin the check can find.
    CCoinsViewCache view{&CoinsViewEmpty::Get()};
    AddTransactionCoins(view, CTransaction{funding}, 1);
    CMutableTransaction spend{Payment(0)};
    // Payment points at a made-up hash that is not in the view, so the input is redirected to
    // output 0 of the funding transaction.
    spend.vin[0].prevout = COutPoint{funding.GetHash(), 0};
    const CTransaction tx{spend};
    for (auto _ : state) {
        std::string reason;
        benchmark::DoNotOptimize(CheckNetworkTransactionRules(tx, 1, params, view, reason));
    }
}

} // namespace

BENCHMARK(NetworkRulesBlockWithoutPayloads)->Unit(benchmark::kMicrosecond);
BENCHMARK(NetworkRulesBlockWith1000Zlt3)->Unit(benchmark::kMicrosecond);
BENCHMARK(CheckBlockWithoutPayloads)->Unit(benchmark::kMicrosecond);
BENCHMARK(CheckBlockWith1000Zlt3)->Unit(benchmark::kMicrosecond);
BENCHMARK(NetworkTransactionRulesP2wpkh);
