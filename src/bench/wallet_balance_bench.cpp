// The wallet's balance over 10,000 records holding 20,000 owned outputs, a fifth of the records
// unconfirmed in chains of up to five, beside the floor it cannot beat: a bare walk over the
// owned-outputs index asking whether each outpoint is spent. Cold rows start with every record's
// caches emptied (untimed); warm rows reuse them. Each row counts only the calls it times, in the
// thread's CPU time; the balance rows report their ratio to the walk of the same run.
#include <bench/signing_context.h>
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
#include <ctime>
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

double ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

/** Lowest CPU nanoseconds per timed call of each row in this run. */
std::map<std::string, double>& BestNs()
{
    static std::map<std::string, double> best;
    return best;
}

double Record(const std::string& row, double ns)
{
    auto [it, fresh]{BestNs().try_emplace(row, ns)};
    if (!fresh) it->second = std::min(it->second, ns);
    return it->second;
}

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

        std::vector<std::byte> seed(32, std::byte{0x5a});
        CExtKey master;
        master.SetSeed(seed);
        FlatSigningProvider keys;
        std::string parse_error;
        auto parsed{ParseDescriptor("wpkh(" + EncodeExtKey(master) + "/84h/1h/0h/0/*)", keys, parse_error, /*require_checksum=*/false)};
        if (parsed.size() != 1) throw std::runtime_error{"descriptor: " + parse_error};
        const WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 0, 0, 0, 0};
        auto spk_man{std::make_unique<DescriptorScriptPubKeyMan>(*wallet, desc, POOL)};
        for (const auto& [id, key] : keys.keys) spk_man->AddDescriptorKey(key, key.GetPubKey());
        DescriptorScriptPubKeyMan& manager{*spk_man};
        wallet->RegisterScriptPubKeyMan(desc.id, std::move(spk_man));
        manager.TopUp();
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
            const bool loaded{wallet->LoadWalletTxRecord(tx->GetHash(), [&](CWalletTx& wtx, bool) {
                wtx.tx = tx;
                wtx.m_state = state;
                wtx.nOrderPos = nonce;
                return true;
            })};
            if (!loaded) throw std::runtime_error{"record not loaded"};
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

void ReportRatio(benchmark::State& state, const std::string& row, double best)
{
    state.counters["us_per_call"] = best / 1000;
    if (row == "walk") return;
    if (const auto walk{BestNs().find("walk")}; walk != BestNs().end()) state.counters["x_walk"] = best / walk->second;
}

void OwnedOutputsWalk(benchmark::State& state)
{
    CWallet& wallet{*Wallet().wallet};
    std::lock_guard lock{wallet.cs_wallet};
    double timed{0};
    int64_t calls{0};
    for (auto _ : state) {
        const double start{ThreadCpuNs()};
        size_t unspent{0};
        for (const auto& [outpoint, owned] : wallet.m_owned_outputs) {
            if (!wallet.IsOutpointSpent(outpoint)) ++unspent;
        }
        benchmark::DoNotOptimize(unspent);
        timed += ThreadCpuNs() - start;
        ++calls;
    }
    ReportRatio(state, "walk", Record("walk", timed / calls));
}

void ComputeBalanceRow(benchmark::State& state, bool warm)
{
    CWallet& wallet{*Wallet().wallet};
    std::lock_guard lock{wallet.cs_wallet};
    if (warm) ComputeBalance(wallet, 0, false);
    double timed{0};
    int64_t calls{0};
    for (auto _ : state) {
        if (!warm) wallet.InvalidateAllTxCaches();
        const double start{ThreadCpuNs()};
        benchmark::DoNotOptimize(ComputeBalance(wallet, /*min_depth=*/0, /*avoid_reuse=*/false));
        timed += ThreadCpuNs() - start;
        ++calls;
    }
    const std::string row{warm ? "warm" : "cold"};
    ReportRatio(state, row, Record(row, timed / calls));
}

void ComputeBalanceCold(benchmark::State& state) { ComputeBalanceRow(state, false); }
void ComputeBalanceWarm(benchmark::State& state) { ComputeBalanceRow(state, true); }

} // namespace

BENCHMARK(OwnedOutputsWalk)->Unit(benchmark::kMicrosecond);
BENCHMARK(ComputeBalanceCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(ComputeBalanceWarm)->Unit(benchmark::kMicrosecond);
