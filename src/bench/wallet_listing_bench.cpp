// listtransactions with count 10 through the RPC method, on a wallet of 10,000 confirmed records and
// on one of 100, both timed in turn within every iteration: the walk starts at the newest record and
// stops once enough entries are found, so the large wallet should cost about what the small one does.
// Records are paid from outside to the seeded receiving manager and claim blocks of a real regtest
// chain. Times are the thread's CPU time.
#include <bench/cpu_ratio.h>
#include <bench/signing_context.h>
#include <bench/wallet_seeded_manager.h>
#include <chainparams.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/script.h>
#include <test/util/file_helpers.h>
#include <test/wallet/rescan_chain.h>
#include <uint256.h>
#include <univalue.h>
#include <util/chaintype.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/rpc/transactions.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace wallet;

constexpr int BLOCKS{20};
constexpr int64_t POOL{1'000};

struct ListingWallets {
    RescanChain rescan_chain;
    TempDir dir;
    WalletContext context;
    std::shared_ptr<CWallet> large;
    std::shared_ptr<CWallet> small;

    ListingWallets()
    {
        // Addresses are written for the regtest network.
        SelectChainParams(ChainType::REGTEST);
        EnsureSigningContext();
        for (int i = 0; i < BLOCKS; ++i) {
            if (!rescan_chain.chain.ConnectToTip(rescan_chain.chain.MakeBlock(rescan_chain.Tip())).IsValid()) throw std::runtime_error{"block refused"};
        }
        rescan_chain.signals.SyncWithValidationInterfaceQueue();
        context.chain = rescan_chain.chain_interface.get();
        large = Make("large", 10'000);
        small = Make("small", 100);
    }
    ~ListingWallets()
    {
        std::lock_guard lock{context.wallets_mutex};
        context.wallets.clear();
    }

    std::shared_ptr<CWallet> Make(const std::string& name, int records)
    {
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database{MakeDatabase(dir.path() / name, DatabaseOptions{}, status, error)};
        if (!database) throw std::runtime_error{"wallet database not made: " + error.original};
        const auto wallet{std::make_shared<CWallet>(rescan_chain.chain_interface.get(), name, std::move(database))};
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        {
            std::lock_guard lock{wallet->cs_wallet};
            wallet->SetLastProcessedBlock(BLOCKS, rescan_chain.Tip()->GetBlockHash());
            DescriptorScriptPubKeyMan& manager{AddSeededWpkhManager(*wallet, std::byte{0x5c}, POOL)};
            const auto pool{manager.ScriptPubKeys()};
            const std::vector<CScript> scripts(pool.begin(), pool.end());
            for (uint32_t n = 0; n < uint32_t(records); ++n) {
                CMutableTransaction mtx;
                mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0xee)}), n});
                mtx.vout.emplace_back(10'000 + n % 97, scripts[n % scripts.size()]);
                const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
                const int height{1 + int(n) % BLOCKS};
                const TxStateConfirmed state{rescan_chain.At(height)->GetBlockHash(), height, 1};
                const bool loaded{wallet->LoadWalletTxRecord(tx->GetHash(), [&](CWalletTx& wtx, bool) {
                    wtx.tx = tx;
                    wtx.m_state = state;
                    wtx.nOrderPos = n;
                    return true;
                })};
                if (!loaded) throw std::runtime_error{"record not loaded"};
            }
            if (wallet->wtxOrdered.size() != size_t(records)) throw std::runtime_error{"unexpected wallet shape"};
        }
        if (!RegisterWallet(context, wallet)) throw std::runtime_error{"wallet not registered"};
        return wallet;
    }

    UniValue ListNewest(const std::string& name)
    {
        JSONRPCRequest request;
        request.uri = "/wallet/" + name;
        request.context = &context;
        request.params.Read(R"(["*", 10])");
        return listtransactions().HandleRequest(request);
    }
};

void WalletListTransactions(benchmark::State& state)
{
    ListingWallets wallets;
    double large_ns{0}, small_ns{0};
    int64_t calls{0};
    for (auto _ : state) {
        double start{ThreadCpuNs()};
        const UniValue large{wallets.ListNewest("large")};
        large_ns += ThreadCpuNs() - start;

        start = ThreadCpuNs();
        const UniValue small{wallets.ListNewest("small")};
        small_ns += ThreadCpuNs() - start;
        if (large.Size() != 10 || small.Size() != 10) state.SkipWithError("not ten entries");
        ++calls;
    }
    state.counters["large_us"] = large_ns / calls / 1000;
    state.counters["small_us"] = small_ns / calls / 1000;
    state.counters["large_x_small"] = large_ns / small_ns;
}

} // namespace

BENCHMARK(WalletListTransactions)->Unit(benchmark::kMicrosecond)->MinTime(2);
