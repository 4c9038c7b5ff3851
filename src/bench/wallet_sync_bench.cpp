// A wallet's work for a block that pays it nothing: blockConnected of a 4,000-transaction block
// against a wallet of 8 managers with 1,000 scripts each and 10,000 records, next to the bare
// ownership pass over the same block (one script lookup per output, one owned-output lookup per
// input), both in thread CPU time. The wallet does this for every block on the event thread.
#include <bench/signing_context.h>
#include <key.h>
#include <key_io.h>
#include <primitives/block.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <test/util/wallet_fixture.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace wallet;

constexpr int MANAGERS{8};
constexpr int SCRIPTS_PER_MANAGER{1000};
constexpr int RECORDS{10'000};
constexpr int BLOCK_TXS{4000};
/** Not a multiple of 144, so no best-block write is timed. */
constexpr int BLOCK_HEIGHT{1001};

uint256 RandomHash(std::mt19937& rng)
{
    uint256 hash;
    for (unsigned char& byte : hash) byte = static_cast<unsigned char>(rng());
    return hash;
}

std::vector<unsigned char> RandomBytes(std::mt19937& rng, size_t size)
{
    std::vector<unsigned char> bytes(size);
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(rng());
    return bytes;
}

struct SyncBench {
    WalletFixture fx;
    std::shared_ptr<CWallet> wallet{fx.MakeWallet("bench")};
    CBlock block;
    const uint256 block_hash{std::vector<unsigned char>(32, 0xbb)};
    const uint256 prev_hash{};

    SyncBench()
    {
        EnsureSigningContext();
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        std::vector<std::byte> seed(32, std::byte{0x5a});
        CExtKey master;
        master.SetSeed(seed);
        std::vector<CScript> owned;
        std::lock_guard lock{wallet->cs_wallet};
        for (int i = 0; i < MANAGERS; ++i) {
            FlatSigningProvider keys;
            std::string error;
            auto parsed{ParseDescriptor("wpkh(" + EncodeExtKey(master) + "/84h/1h/" + std::to_string(i) + "h/0/*)", keys, error, false)};
            const WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed.at(0))}, 1, 0, 0, 0};
            auto spk_man{std::make_unique<DescriptorScriptPubKeyMan>(*wallet, desc, SCRIPTS_PER_MANAGER)};
            for (const auto& [id, key] : keys.keys) spk_man->AddDescriptorKey(key, key.GetPubKey());
            DescriptorScriptPubKeyMan& added{*spk_man};
            wallet->RegisterScriptPubKeyMan(desc.id, std::move(spk_man));
            added.TopUp();
            for (const CScript& script : added.ScriptPubKeys()) owned.push_back(script);
        }

        std::mt19937 rng{7};
        for (int i = 0; i < RECORDS; ++i) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(RandomHash(rng)), 0});
            mtx.vout.emplace_back(1000, owned[static_cast<size_t>(i) % owned.size()]);
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            wallet->LoadWalletTxRecord(tx->GetHash(), [&](CWalletTx& wtx, bool) {
                wtx.tx = tx;
                wtx.nOrderPos = i;
                return true;
            });
        }

        for (int i = 0; i < BLOCK_TXS; ++i) {
            CMutableTransaction mtx;
            for (uint32_t n = 0; n < 2; ++n) {
                CTxIn& in{mtx.vin.emplace_back(COutPoint{Txid::FromUint256(RandomHash(rng)), n})};
                in.scriptWitness.stack = {RandomBytes(rng, 72), RandomBytes(rng, 33)};
            }
            for (int n = 0; n < 2; ++n) mtx.vout.emplace_back(5000, CScript{} << OP_0 << RandomBytes(rng, 20));
            block.vtx.push_back(MakeTransactionRef(std::move(mtx)));
        }
    }

    interfaces::BlockInfo Info() const
    {
        interfaces::BlockInfo info{block_hash};
        info.prev_hash = &prev_hash;
        info.height = BLOCK_HEIGHT;
        info.data = &block;
        info.chain_time_max = 2'000'000'000;
        return info;
    }
};

SyncBench& Bench()
{
    static SyncBench bench;
    return bench;
}

/** The bare ownership pass: one script lookup per output, one owned-output lookup per input. */
size_t OwnershipPass(const CWallet& wallet, const CBlock& block)
{
    std::lock_guard lock{wallet.cs_wallet};
    size_t hits{0};
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& txout : tx->vout) hits += wallet.m_managers_by_script.contains(txout.scriptPubKey);
        for (const CTxIn& txin : tx->vin) hits += wallet.m_owned_outputs.contains(txin.prevout);
    }
    return hits;
}

double ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Both are timed in every iteration, back to back, and the best of each is kept: on a shared
// machine the ratio of two rows run minutes apart says more about the load than the code.
void WalletBlockConnected(benchmark::State& state)
{
    SyncBench& bench{Bench()};
    const interfaces::BlockInfo info{bench.Info()};
    double best_pass{std::numeric_limits<double>::max()};
    double best_connected{std::numeric_limits<double>::max()};
    for (auto _ : state) {
        const double start{ThreadCpuNs()};
        benchmark::DoNotOptimize(OwnershipPass(*bench.wallet, bench.block));
        const double passed{ThreadCpuNs()};
        bench.wallet->blockConnected(kernel::ChainstateRole{}, info);
        const double connected{ThreadCpuNs()};
        best_pass = std::min(best_pass, passed - start);
        best_connected = std::min(best_connected, connected - passed);
    }
    state.counters["us_per_block"] = best_connected / 1000;
    state.counters["ownership_us"] = best_pass / 1000;
    state.counters["x_ownership"] = best_connected / best_pass;
    std::lock_guard lock{bench.wallet->cs_wallet};
    if (bench.wallet->mapWallet.size() != RECORDS) state.SkipWithError("the block was taken for the wallet's");
}
BENCHMARK(WalletBlockConnected)->Unit(benchmark::kMicrosecond);

} // namespace
