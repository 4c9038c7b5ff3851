// The wallet's balance over 10,000 records holding 20,000 owned outputs, a fifth of the records
// unconfirmed in chains of up to five, beside the floor it cannot beat: a bare walk over the
// owned-outputs index asking whether each outpoint is spent. The cold call follows an (untimed)
// emptying of every record's caches, the warm one reuses them. Times are the thread's CPU time.
#include <bench/cpu_ratio.h>
#include <bench/signing_context.h>
#include <bench/wallet_seeded_manager.h>
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/util/file_helpers.h>
#include <util/chaintype.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace wallet;

constexpr int RECORDS{10'000};
constexpr int CHAIN_LENGTH{5};
constexpr int TIP{1'000};
constexpr int64_t POOL{1'000};

struct BalanceWallet {
    TempDir dir;
    std::shared_ptr<CWallet> wallet;

    BalanceWallet()
    {
        SelectChainParams(ChainType::REGTEST);
        EnsureSigningContext();
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database{MakeDatabase(dir.path() / "w", DatabaseOptions{}, status, error)};
        if (!database) throw std::runtime_error{"wallet database not made: " + error.original};
        wallet = std::make_shared<CWallet>(nullptr, "w", std::move(database));
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_last_block_processed_height = TIP;

        DescriptorScriptPubKeyMan& manager{AddSeededWpkhManager(*wallet, std::byte{0x5a}, POOL)};
        const auto pool{manager.ScriptPubKeys()};
        const std::vector<CScript> scripts(pool.begin(), pool.end());

        // Records come in groups of five: four confirmed ones paid from outside, whose first output
        // starts one unconfirmed chain of CHAIN_LENGTH, each spending the one before.
        uint32_t nonce{0};
        size_t next_script{0};
        const auto owned_outputs{[&](CMutableTransaction& mtx) {
            for (int i = 0; i < 2; ++i) mtx.vout.emplace_back(1000 + nonce % 97, scripts[next_script++ % scripts.size()]);
        }};
        const auto load{[&](CMutableTransaction&& mtx, const TxState& state) {
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            LoadBenchRecord(*wallet, tx, state, nonce);
            return tx->GetHash();
        }};
        const int confirmed_records{RECORDS - RECORDS / 5};
        std::vector<Txid> chain_roots;
        for (int i = 0; i < confirmed_records; ++i, ++nonce) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0xee)}), nonce});
            owned_outputs(mtx);
            const Txid txid{load(std::move(mtx), TxStateConfirmed{uint256{}, 1 + i % TIP, 0})};
            if (chain_roots.size() * CHAIN_LENGTH < static_cast<size_t>(RECORDS / 5)) chain_roots.push_back(txid);
        }
        for (const Txid& root : chain_roots) {
            Txid parent{root};
            for (int link = 0; link < CHAIN_LENGTH; ++link, ++nonce) {
                CMutableTransaction mtx;
                mtx.vin.emplace_back(COutPoint{parent, 0});
                owned_outputs(mtx);
                parent = load(std::move(mtx), TxStateInMempool{});
            }
        }
        if (wallet->mapWallet.size() != RECORDS || wallet->m_owned_outputs.size() != 2 * RECORDS) throw std::runtime_error{"unexpected wallet shape"};
    }
};

BalanceWallet& Wallet()
{
    static BalanceWallet wallet;
    return wallet;
}

/** One pass over the owned-outputs index asking only whether each outpoint is spent. */
size_t UnspentCount(const CWallet& wallet)
{
    AssertLockHeld(wallet.cs_wallet);
    size_t unspent{0};
    for (const auto& [outpoint, owned] : wallet.m_owned_outputs) {
        if (!wallet.IsOutpointSpent(outpoint)) ++unspent;
    }
    return unspent;
}

/**
 * The three are timed in turn within every iteration, so a change in the machine's load between
 * rows cannot skew the ratios.
 */
void WalletBalance(benchmark::State& state)
{
    CWallet& wallet{*Wallet().wallet};
    std::lock_guard lock{wallet.cs_wallet};
    double walk_ns{0}, cold_ns{0}, warm_ns{0};
    int64_t calls{0};
    for (auto _ : state) {
        double start{ThreadCpuNs()};
        benchmark::DoNotOptimize(UnspentCount(wallet));
        walk_ns += ThreadCpuNs() - start;

        wallet.InvalidateAllTxCaches();
        start = ThreadCpuNs();
        benchmark::DoNotOptimize(ComputeBalance(wallet, /*min_depth=*/0, /*avoid_reuse=*/false));
        cold_ns += ThreadCpuNs() - start;

        start = ThreadCpuNs();
        benchmark::DoNotOptimize(ComputeBalance(wallet, /*min_depth=*/0, /*avoid_reuse=*/false));
        warm_ns += ThreadCpuNs() - start;
        ++calls;
    }
    state.counters["walk_us"] = walk_ns / calls / 1000;
    state.counters["cold_us"] = cold_ns / calls / 1000;
    state.counters["warm_us"] = warm_ns / calls / 1000;
    state.counters["cold_x_walk"] = cold_ns / walk_ns;
    state.counters["warm_x_walk"] = warm_ns / walk_ns;
}

} // namespace

BENCHMARK(WalletBalance)->Unit(benchmark::kMillisecond)->MinTime(2);
