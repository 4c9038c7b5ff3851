// A wallet rescan over 1,000 stored regtest blocks of 200 transactions each, none paying the wallet
// (two managers of 1,000 scripts): the full-read variant next to the bare loop that only reads the
// same blocks through the chain interface, both in thread CPU time in the same iteration; and the
// filter-guided variant over a real basic block filter index, which reads no block.
#include <bench/cpu_ratio.h>
#include <bench/signing_context.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <primitives/block.h>
#include <script/descriptor.h>
#include <test/util/test_chain.h>
#include <test/util/wallet_fixture.h>
#include <test/wallet/rescan_chain.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace wallet;

// Times the wallet's ScanForWalletTransactions over a chain and wallet that are built once, on the
// first call of Bench(), and then shared by both rows. The fixture has to be built in order:
// BuildChain fills the block hashes and the first height that BuildWallet and Scan read later. The
// slow row first removes the block filter indexes and the fast row makes sure the basic one
// exists, so each sets up its own state whichever runs first. Both check each result with
// ScanCoveredAll, which holds only while no scanned block pays the wallet.
constexpr int SCANNED_BLOCKS{1000};
constexpr int TXS_PER_BLOCK{200};
constexpr int POOL_SIZE{1000};

/**
 * A chain of 101 empty blocks, a block fanning a mature coinbase out to 200 outputs, then the 1,000
 * scanned blocks: each spends every transaction of the block before, so all are valid and connected.
 */
struct RescanBench {
    RescanChain rescan_chain;
    // Refers into rescan_chain, so it must stay declared after it. The wallet comes after
    // rescan_chain and fx for a like reason: it keeps a raw pointer to the chain interface and is
    // destroyed before them.
    TestChain& chain{rescan_chain.chain};
    WalletFixture fx;
    std::shared_ptr<CWallet> wallet;
    int first_height{0};
    std::vector<uint256> hashes;

    RescanBench()
    {
        EnsureSigningContext();
        BuildChain();
        BuildWallet();
    }
    const CBlockIndex* Tip() { return rescan_chain.Tip(); }
    CBlockIndex* At(int height) { return rescan_chain.At(height); }
    void Connect(const std::vector<CMutableTransaction>& txs)
    {
        const BlockValidationState state{chain.ConnectToTip(chain.MakeBlock(Tip(), txs))};
        if (!state.IsValid()) throw std::runtime_error{"block refused: " + state.ToString()};
    }

    void BuildChain()
    {
        // The loop includes i == COINBASE_MATURITY, one block more than the maturity, so the
        // coinbase of block 1 can be spent in the next block.
        for (int i = 0; i <= COINBASE_MATURITY; ++i) Connect({});
        CBlock first;
        if (!chain.chainman().m_blockman.ReadBlock(first, *At(1))) throw std::runtime_error{"block 1 not read"};
        // The amount 0 is a placeholder; the assign below replaces all outputs. Each of the 200
        // gets an equal share less 1,000: a coinbase of 5,000,000,000 gives 25,000,000 - 1,000 =
        // 24,999,000.
        CMutableTransaction fan{TestChain::SpendAnyoneCanSpend(COutPoint{first.vtx[0]->GetHash(), 0}, 0)};
        fan.vout.assign(TXS_PER_BLOCK, CTxOut{first.vtx[0]->vout[0].nValue / TXS_PER_BLOCK - 1000, TestChain::AnyoneCanSpendScript()});
        Connect({fan});
        std::vector<COutPoint> coins;
        const CTransaction fan_tx{fan};
        for (uint32_t n = 0; n < TXS_PER_BLOCK; ++n) coins.emplace_back(fan_tx.GetHash(), n);
        CAmount value{fan.vout[0].nValue};
        // With 101 empty blocks above genesis and the fan at height 102, this is 103, and the last
        // scanned block is at 1102. hashes[i] belongs to height first_height + i.
        first_height = Tip()->nHeight + 1;
        for (int block = 0; block < SCANNED_BLOCKS; ++block) {
            // All 200 coins are worth the same, so one running value serves them all. Every
            // transaction leaves 100 as fee, which takes 100,000 from each coin over the 1,000
            // blocks; the fan outputs must be larger than that.
            value -= 100;
            std::vector<CMutableTransaction> txs;
            for (COutPoint& coin : coins) {
                txs.push_back(TestChain::SpendAnyoneCanSpend(coin, value));
                // Writes through the reference, so the next block's transaction in this slot
                // spends output 0 of the one just made.
                coin = COutPoint{CTransaction{txs.back()}.GetHash(), 0};
            }
            Connect(txs);
            hashes.push_back(Tip()->GetBlockHash());
        }
    }

    void BuildWallet()
    {
        wallet = std::make_shared<CWallet>(rescan_chain.chain_interface.get(), "bench", fx.MakeWalletDatabase("bench"));
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        std::vector<std::byte> seed(32, std::byte{0x5a});
        CExtKey master;
        master.SetSeed(seed);
        std::lock_guard lock{wallet->cs_wallet};
        for (const char* branch : {"0", "1"}) {
            FlatSigningProvider keys;
            std::string error;
            // The seed is fixed, so the scripts are the same in every run. A descriptor that does
            // not parse leaves the result empty, and at(0) below then throws.
            auto parsed{ParseDescriptor("wpkh(" + EncodeExtKey(master) + "/84h/1h/0h/" + branch + "/*)", keys, error, false)};
            const WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed.at(0))}, 1, 0, 0, 0};
            auto spk_man{std::make_unique<DescriptorScriptPubKeyMan>(*wallet, desc, POOL_SIZE)};
            // The path has hardened steps, which cannot be derived from a public key, so the
            // private key must be added before TopUp derives scripts.
            for (const auto& [id, key] : keys.keys) spk_man->AddDescriptorKey(key, key.GetPubKey());
            DescriptorScriptPubKeyMan& added{*spk_man};
            wallet->RegisterScriptPubKeyMan(desc.id, std::move(spk_man));
            added.TopUp();
        }
        // Nothing here feeds the blocks to the wallet, so its last processed block is set by hand
        // to the chain's tip; hash and height must name the same block.
        wallet->m_last_block_processed = hashes.back();
        wallet->m_last_block_processed_height = first_height + SCANNED_BLOCKS - 1;
    }

    void StartFilterIndex()
    {
        if (!GetBlockFilterIndex(BlockFilterType::BASIC)) rescan_chain.IndexChain();
    }

    CWallet::ScanResult Scan()
    {
        // The reservation must last for the whole scan, so the reserver lives until the return.
        WalletRescanReserver reserver{*wallet};
        if (!reserver.TryReserve()) throw std::runtime_error{"not reserved"};
        return wallet->ScanForWalletTransactions(hashes.front(), first_height, std::nullopt, reserver, /*update=*/true, /*save_progress=*/false);
    }

    // Returns the transaction count so that the caller has a result to keep alive. The block is a
    // fresh object in each round, so its allocation and release are part of the measured floor.
    size_t ReadEveryBlock()
    {
        size_t txs{0};
        for (const uint256& hash : hashes) {
            CBlock block;
            rescan_chain.chain_interface->findBlock(hash, interfaces::FoundBlock{}.data(block));
            txs += block.vtx.size();
        }
        return txs;
    }
};

RescanBench& Bench()
{
    static RescanBench bench;
    return bench;
}

bool ScanCoveredAll(const RescanBench& bench, const CWallet::ScanResult& result)
{
    return result.outcome == CWallet::ScanResult::COMPLETE && result.scanned_block == bench.hashes.back() && bench.wallet->mapWallet.empty();
}

// Both are timed in every iteration, back to back, and the best of each is kept: on a shared
// machine two rows run minutes apart compare the load more than the code.
void WalletRescanSlowVariant(benchmark::State& state)
{
    RescanBench& bench{Bench()};
    // An index left by the fast row would let the scan skip blocks, and the comparison with the
    // reads would mean nothing.
    DestroyAllBlockFilterIndexes();
    double best_reads{std::numeric_limits<double>::max()};
    double best_scan{std::numeric_limits<double>::max()};
    for (auto _ : state) {
        const double start{ThreadCpuNs()};
        benchmark::DoNotOptimize(bench.ReadEveryBlock());
        // This stamp ends the reads and starts the scan; the check of the result falls outside
        // both spans.
        const double read{ThreadCpuNs()};
        const CWallet::ScanResult result{bench.Scan()};
        const double scanned{ThreadCpuNs()};
        best_reads = std::min(best_reads, read - start);
        best_scan = std::min(best_scan, scanned - read);
        if (!ScanCoveredAll(bench, result)) state.SkipWithError("the scan did not cover the blocks");
    }
    state.counters["scan_ms"] = best_scan / 1e6;
    state.counters["reads_ms"] = best_reads / 1e6;
    // The two minima may come from different iterations. A best scan of 1.5e9 ns over best reads
    // of 1.0e9 ns gives 1.5.
    state.counters["x_reads"] = best_scan / best_reads;
}
BENCHMARK(WalletRescanSlowVariant)->Unit(benchmark::kMillisecond)->Iterations(5);

void WalletRescanFastVariant(benchmark::State& state)
{
    RescanBench& bench{Bench()};
    // Indexing the chain happens before the loop, so its cost is not in the figures.
    bench.StartFilterIndex();
    double best_scan{std::numeric_limits<double>::max()};
    for (auto _ : state) {
        const double start{ThreadCpuNs()};
        const CWallet::ScanResult result{bench.Scan()};
        best_scan = std::min(best_scan, ThreadCpuNs() - start);
        if (!ScanCoveredAll(bench, result)) state.SkipWithError("the scan did not cover the blocks");
    }
    state.counters["scan_ms"] = best_scan / 1e6;
    // best_scan is in nanoseconds: 2e7 ns for 1,000 blocks gives 50,000 blocks per second.
    state.counters["blocks_per_s"] = SCANNED_BLOCKS / (best_scan / 1e9);
}
BENCHMARK(WalletRescanFastVariant)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
