// A real SQLite wallet of 10,000 or 100,000 confirmed P2WPKH coins on its receiving descriptor, on
// a regtest chain of 20 blocks: loading it, one payment of 0.05 ZLT as sendtoaddress builds it
// (coin collection, selection, creation and signing, nothing committed) and the same payment again
// from the same random seed (the first after the load must choose the same inputs, outputs and fee
// as the second), fundrawtransaction,
// listunspent of every coin and of 10, and getbalance. The wallets are built once into a fixture
// directory under the temporary directory and reused by later runs; a wallet that does not load
// with its coins intact is built again. Load is wall time, the rest the thread's CPU time. The
// 100,000-coin row also reports each figure against the 10,000-coin row of the same run.
#include <bench/cpu_ratio.h>
#include <bench/signing_context.h>
#include <chainparams.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <kernel/mempool_options.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <random.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <test/wallet/rescan_chain.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/receive.h>
#include <wallet/recipient.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/spend.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace wallet;

constexpr int BLOCKS{20};
/** One received payment per coin, as an exchange's or a merchant's wallet holds them. */
constexpr int OUTPUTS_PER_RECORD{1};
constexpr CAmount PAYMENT{5'000'000};
/** Selection shuffles the coins: both payments draw from this seed. */
const uint256 PAYMENT_SEED{std::vector<unsigned char>(32, 0x5e)};

/** The same inputs in the same order, the same output values and the same fee. */
bool SameChoice(const CreatedTransactionResult& a, const CreatedTransactionResult& b)
{
    if (a.fee_paid != b.fee_paid || a.transaction->vin.size() != b.transaction->vin.size() ||
        a.transaction->vout.size() != b.transaction->vout.size()) {
        return false;
    }
    for (size_t i = 0; i < a.transaction->vin.size(); ++i) {
        if (a.transaction->vin[i].prevout != b.transaction->vin[i].prevout) return false;
    }
    for (size_t i = 0; i < a.transaction->vout.size(); ++i) {
        if (a.transaction->vout[i].nValue != b.transaction->vout[i].nValue) return false;
    }
    return true;
}

CAmount CoinValue(int coin) { return 100'000 + coin % 97; }

CAmount FixtureTotal(int coins)
{
    CAmount total{0};
    for (int coin = 0; coin < coins; ++coin) total += CoinValue(coin);
    return total;
}

fs::path FixtureDir() { return fs::path{std::filesystem::temp_directory_path()} / "zeltar_bench_wallet_at_scale"; }

struct ScaleNode {
    kernel::MemPoolOptions pool_options;
    bilingual_str pool_error;
    // Signing looks the spent coins up in the pool too.
    std::unique_ptr<CTxMemPool> pool{std::make_unique<CTxMemPool>(pool_options, pool_error)};
    RescanChain rescan_chain;
    WalletContext context;

    ScaleNode()
    {
        SelectChainParams(ChainType::REGTEST);
        EnsureSigningContext();
        // The chain is made the same way every run, so its block hashes match the fixture's records.
        for (int i = 0; i < BLOCKS; ++i) {
            if (!rescan_chain.chain.ConnectToTip(rescan_chain.chain.MakeBlock(rescan_chain.Tip())).IsValid()) throw std::runtime_error{"block refused"};
        }
        rescan_chain.signals.SyncWithValidationInterfaceQueue();
        rescan_chain.lent.Mempool(*pool);
        fs::create_directories(FixtureDir());
        globalArgs.ForceSetOption("-walletdir", fs::PathToUtf8String(FixtureDir()));
        rescan_chain.args.ForceSetOption("-fallbackfee", "0.0002");
        fs::create_directories(rescan_chain.args.GetNetDataDir());
        context.chain = rescan_chain.chain_interface.get();
        context.args = &rescan_chain.args;
        context.scheduler = &rescan_chain.scheduler;
    }
    ~ScaleNode()
    {
        UnloadWallets(context);
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("walletdir"); });
    }

    std::shared_ptr<CWallet> Load(const std::string& name)
    {
        DatabaseOptions options;
        options.require_existing = true;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        return LoadExistingWallet(context, name, std::nullopt, options, status, error, warnings);
    }

    void Unload(std::shared_ptr<CWallet>&& wallet)
    {
        if (!UnregisterWallet(context, wallet, std::nullopt)) throw std::runtime_error{"wallet not unregistered"};
        WaitForWalletRelease(std::move(wallet));
    }

    /** The coins are written in one transaction straight into the file, paid in turn to the descriptor's scripts. */
    void Build(const std::string& name, int coins)
    {
        const std::string building{name + ".building"};
        fs::remove_all(FixtureDir() / building);
        DatabaseOptions options;
        options.require_create = true;
        options.create_flags = WALLET_FLAG_DESCRIPTORS;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<CWallet> wallet{CreateWallet(context, building, std::nullopt, options, status, error, warnings)};
        if (!wallet) throw std::runtime_error{"fixture wallet not created: " + error.original};
        {
            std::lock_guard lock{wallet->cs_wallet};
            const auto* manager{dynamic_cast<DescriptorScriptPubKeyMan*>(wallet->ActiveScriptPubKeyManFor(OutputType::BECH32, /*internal=*/false))};
            if (!manager) throw std::runtime_error{"no receiving descriptor"};
            const auto pool{manager->ScriptPubKeys()};
            const std::vector<CScript> scripts(pool.begin(), pool.end());
            WalletBatch batch{wallet->Database()};
            if (!batch.TxnBegin()) throw std::runtime_error{"no transaction"};
            for (int record = 0; record * OUTPUTS_PER_RECORD < coins; ++record) {
                CMutableTransaction mtx;
                mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0xee)}), uint32_t(record)});
                for (int i = 0; i < OUTPUTS_PER_RECORD; ++i) {
                    const int coin{record * OUTPUTS_PER_RECORD + i};
                    mtx.vout.emplace_back(CoinValue(coin), scripts[coin % scripts.size()]);
                }
                const int height{1 + record % BLOCKS};
                CWalletTx wtx{MakeTransactionRef(std::move(mtx)), TxStateConfirmed{rescan_chain.At(height)->GetBlockHash(), height, 1}};
                wtx.nOrderPos = record;
                wtx.nTimeReceived = wtx.nTimeSmart = rescan_chain.At(height)->nTime;
                if (!batch.WriteTxRecord(wtx)) throw std::runtime_error{"record not written"};
            }
            if (!batch.TxnCommit()) throw std::runtime_error{"records not committed"};
        }
        Unload(std::move(wallet));
        fs::remove_all(FixtureDir() / name);
        fs::rename(FixtureDir() / building, FixtureDir() / name);
    }

    bool Intact(CWallet& wallet, int coins)
    {
        std::lock_guard lock{wallet.cs_wallet};
        return wallet.mapWallet.size() == size_t(coins / OUTPUTS_PER_RECORD) && wallet.m_owned_outputs.size() == size_t(coins) &&
               ComputeBalance(wallet, /*min_depth=*/1, /*avoid_reuse=*/false).trusted == FixtureTotal(coins) &&
               wallet.m_fallback_fee_allowed;
    }

    std::shared_ptr<CWallet> Open(int coins)
    {
        const std::string name{"coins" + std::to_string(coins)};
        if (fs::exists(FixtureDir() / name)) {
            if (std::shared_ptr<CWallet> wallet{Load(name)}) {
                if (Intact(*wallet, coins)) return wallet;
                Unload(std::move(wallet));
            }
        }
        Build(name, coins);
        std::shared_ptr<CWallet> wallet{Load(name)};
        if (!wallet || !Intact(*wallet, coins)) throw std::runtime_error{"fixture wallet not usable"};
        return wallet;
    }

    UniValue Call(const RPCMethod& method, const std::string& wallet_name, const std::string& params)
    {
        JSONRPCRequest request;
        request.uri = "/wallet/" + wallet_name;
        request.context = &context;
        if (!request.params.Read(params)) throw std::runtime_error{"bad parameters"};
        return method.HandleRequest(request);
    }
};

/** The 10,000-coin row's figures, for the growth the 100,000-coin row reports. */
std::map<std::string, double>& SmallRow()
{
    static std::map<std::string, double> row;
    return row;
}

void WalletAtScale(benchmark::State& state)
{
    const int coins{static_cast<int>(state.range(0))};
    ScaleNode node;
    std::shared_ptr<CWallet> wallet{node.Open(coins)};
    const std::string name{wallet->m_name};

    const CTxDestination payee{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x42)}}};
    CMutableTransaction unfunded;
    unfunded.vout.emplace_back(PAYMENT, GetScriptForDestination(payee));
    const std::string fund_params{"[\"" + EncodeHexTransaction(CTransaction{unfunded}) + "\"]"};
    const std::vector<CRecipient> recipients{CRecipient{payee, PAYMENT, false}};

    std::map<std::string, double> ns;
    int64_t calls{0};
    size_t inputs{0};
    for (auto _ : state) {
        node.Unload(std::move(wallet));
        const auto load_start{std::chrono::steady_clock::now()};
        wallet = node.Load(name);
        ns["load"] += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - load_start).count();
        if (!wallet) {
            state.SkipWithError("fixture wallet not loaded");
            return;
        }

        GlobalRNGState().SetDeterministicSeed(PAYMENT_SEED);
        double start{ThreadCpuNs()};
        const auto payment{CreateTransaction(*wallet, recipients, std::nullopt, CCoinControl{}, /*sign=*/true)};
        ns["payment"] += ThreadCpuNs() - start;
        if (!payment) {
            state.SkipWithError(("payment failed: " + util::ErrorString(payment).original).c_str());
            return;
        }
        GlobalRNGState().SetDeterministicSeed(PAYMENT_SEED);
        start = ThreadCpuNs();
        const auto second{CreateTransaction(*wallet, recipients, std::nullopt, CCoinControl{}, /*sign=*/true)};
        ns["second_payment"] += ThreadCpuNs() - start;
        if (!second || !SameChoice(*payment, *second)) {
            state.SkipWithError("the second payment did not choose as the first after the load did");
            return;
        }
        inputs += payment->transaction->vin.size();

        const auto timed{[&](const std::string& row, const RPCMethod& method, const std::string& params) {
            const double row_start{ThreadCpuNs()};
            UniValue result{node.Call(method, name, params)};
            ns[row] += ThreadCpuNs() - row_start;
            return result;
        }};
        if (!timed("fund", fundrawtransaction(), fund_params).FindValue("hex").IsStr()) state.SkipWithError("not funded");
        if (timed("list_all", listunspent(), "[]").Size() != size_t(coins)) state.SkipWithError("not every coin listed");
        if (timed("list_10", listunspent(), R"([1, 9999999, [], true, {"maximumCount": 10}])").Size() != 10) state.SkipWithError("not ten coins listed");
        timed("balance", getbalance(), "[]");
        ++calls;
    }
    for (const auto& [row, total] : ns) {
        const double ms{total / calls / 1e6};
        state.counters[row + "_ms"] = ms;
        if (coins == 10'000) SmallRow()[row] = ms;
        if (coins == 100'000 && SmallRow().contains(row)) state.counters[row + "_x_10k"] = ms / SmallRow()[row];
    }
    state.counters["payment_inputs"] = static_cast<double>(inputs) / calls;
}

} // namespace

BENCHMARK(WalletAtScale)->Arg(10'000)->Arg(100'000)->Iterations(2)->Unit(benchmark::kMillisecond);
