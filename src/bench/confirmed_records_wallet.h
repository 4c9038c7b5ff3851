// The listing benchmarks' wallets: a registered descriptor wallet on a regtest rescan chain whose
// records each pay one output, from outside, to the seeded receiving manager's scripts in turn
// and claim blocks 1 to the tip in turn. Records are loaded as a wallet file's are, so building
// one of 20,000 takes no database write per record.
#ifndef ZELTAR_BENCH_CONFIRMED_RECORDS_WALLET_H
#define ZELTAR_BENCH_CONFIRMED_RECORDS_WALLET_H

#include <bench/signing_context.h>
#include <bench/wallet_seeded_manager.h>
#include <chainparams.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/wallet/rescan_chain.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

/** Selects regtest (addresses are written for it) and connects blocks to the rescan chain. */
inline void PrepareListingChain(RescanChain& rescan_chain, wallet::WalletContext& context, int blocks)
{
    SelectChainParams(ChainType::REGTEST);
    EnsureSigningContext();
    for (int i = 0; i < blocks; ++i) {
        if (!rescan_chain.chain.ConnectToTip(rescan_chain.chain.MakeBlock(rescan_chain.Tip())).IsValid()) throw std::runtime_error{"block refused"};
    }
    rescan_chain.signals.SyncWithValidationInterfaceQueue();
    context.chain = rescan_chain.chain_interface.get();
}

/** The seeds tell the wallets' scripts and record ids apart; pool_size scripts are paid in turn. */
inline std::shared_ptr<wallet::CWallet> MakeConfirmedRecordsWallet(RescanChain& rescan_chain, wallet::WalletContext& context, const fs::path& path,
                                                                   const std::string& name, int records, std::byte seed_byte,
                                                                   unsigned char prevout_byte, int64_t pool_size)
{
    using namespace wallet;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database{MakeDatabase(path, DatabaseOptions{}, status, error)};
    if (!database) throw std::runtime_error{"wallet database not made: " + error.original};
    const auto wallet{std::make_shared<CWallet>(rescan_chain.chain_interface.get(), name, std::move(database))};
    wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    {
        std::lock_guard lock{wallet->cs_wallet};
        const int tip_height{rescan_chain.Tip()->nHeight};
        wallet->SetLastProcessedBlock(tip_height, rescan_chain.Tip()->GetBlockHash());
        DescriptorScriptPubKeyMan& manager{AddSeededWpkhManager(*wallet, seed_byte, pool_size)};
        const auto pool{manager.ScriptPubKeys()};
        const std::vector<CScript> scripts(pool.begin(), pool.end());
        for (uint32_t n = 0; n < uint32_t(records); ++n) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, prevout_byte)}), n});
            mtx.vout.emplace_back(10'000 + n % 97, scripts[n % scripts.size()]);
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            const int height{1 + int(n) % tip_height};
            LoadBenchRecord(*wallet, tx, TxStateConfirmed{rescan_chain.At(height)->GetBlockHash(), height, 1}, n);
        }
        if (wallet->wtxOrdered.size() != size_t(records)) throw std::runtime_error{"unexpected wallet shape"};
    }
    if (!RegisterWallet(context, wallet)) throw std::runtime_error{"wallet not registered"};
    return wallet;
}

#endif // ZELTAR_BENCH_CONFIRMED_RECORDS_WALLET_H
