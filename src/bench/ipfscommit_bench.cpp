// The CID parsers and the zlt3 parser beside one transaction hash of the same ordinary payment:
// the parsers run on every transaction of every block and of the mempool, so their cost on a
// transaction without OP_RETURN outputs (and the heap blocks they take there: none) is the figure.
#include <bench/heap_allocations.h>
#include <ipfscid.h>
#include <ipfscommit.h>
#include <primitives/transaction.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

/** One input, two P2WPKH outputs, one witness: the common payment. */
CMutableTransaction Payment()
{
    CMutableTransaction tx;
    tx.vin.resize(1);
    tx.vin[0].prevout.hash = Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x11)});
    tx.vin[0].prevout.n = 1;
    tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
    for (unsigned char i = 0; i < 2; ++i) {
        CScript script;
        script.push_back(0x00);
        script.push_back(0x14);
        for (int j = 0; j < 20; ++j) script.push_back(i);
        tx.vout.emplace_back(10'000 + i, script);
    }
    return tx;
}

void CountHeapBlocks(benchmark::State& state, uint64_t before)
{
    state.counters["heap_allocations_per_call"] = static_cast<double>(HeapAllocations() - before) / static_cast<double>(state.iterations());
}

void IpfsParseCidTextBase32(benchmark::State& state)
{
    const std::string text{"bafybeie5nqv6kd3qnfjupgvz34woh3oksc3iau6abmyajn7qvtf6d2ho34"};
    for (auto _ : state) benchmark::DoNotOptimize(ParseCidText(text));
}

void IpfsParseCidBytesV0(benchmark::State& state)
{
    std::vector<unsigned char> cid{0x12, 0x20};
    cid.resize(34, 0x9d);
    for (auto _ : state) benchmark::DoNotOptimize(ParseCidBytes(cid));
}

void IpfsParseZlt3PlainPayment(benchmark::State& state)
{
    const CTransaction tx{Payment()};
    std::string reason;
    const uint64_t before{HeapAllocations()};
    for (auto _ : state) benchmark::DoNotOptimize(ParseZlt3Commitment(tx, reason));
    CountHeapBlocks(state, before);
}

void IpfsPaymentTxidHash(benchmark::State& state)
{
    const CMutableTransaction tx{Payment()};
    for (auto _ : state) benchmark::DoNotOptimize(tx.GetHash());
}

} // namespace

BENCHMARK(IpfsParseCidTextBase32);
BENCHMARK(IpfsParseCidBytesV0);
BENCHMARK(IpfsParseZlt3PlainPayment);
BENCHMARK(IpfsPaymentTxidHash);
