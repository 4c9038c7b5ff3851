// The wallet benchmarks' receiving manager: a P2WPKH descriptor from a fixed seed, registered with
// the wallet and topped up, so that each benchmark pays its records to the same kind of scripts;
// and their made-up records, loaded as a wallet file's are. The caller holds the wallet's lock.
#ifndef ZELTAR_BENCH_WALLET_SEEDED_MANAGER_H
#define ZELTAR_BENCH_WALLET_SEEDED_MANAGER_H

#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

inline wallet::DescriptorScriptPubKeyMan& AddSeededWpkhManager(wallet::CWallet& wallet, std::byte seed_byte, int64_t pool_size)
{
    std::vector<std::byte> seed(32, seed_byte);
    CExtKey master;
    master.SetSeed(seed);
    FlatSigningProvider keys;
    std::string parse_error;
    auto parsed{ParseDescriptor("wpkh(" + EncodeExtKey(master) + "/84h/1h/0h/0/*)", keys, parse_error, /*require_checksum=*/false)};
    if (parsed.size() != 1) throw std::runtime_error{"descriptor: " + parse_error};
    const wallet::WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 0, 0, 0, 0};
    auto spk_man{std::make_unique<wallet::DescriptorScriptPubKeyMan>(wallet, desc, pool_size)};
    for (const auto& [id, key] : keys.keys) spk_man->AddDescriptorKey(key, key.GetPubKey());
    wallet::DescriptorScriptPubKeyMan& manager{*spk_man};
    wallet.RegisterScriptPubKeyMan(desc.id, std::move(spk_man));
    manager.TopUp();
    return manager;
}

/** Loads the record as a wallet file's load does, without a database write; throws when refused. */
inline void LoadBenchRecord(wallet::CWallet& wallet, const CTransactionRef& tx, const wallet::TxState& state, int64_t order)
{
    const bool loaded{wallet.LoadWalletTxRecord(tx->GetHash(), [&](wallet::CWalletTx& wtx, bool) {
        wtx.tx = tx;
        wtx.m_state = state;
        wtx.nOrderPos = order;
        return true;
    })};
    if (!loaded) throw std::runtime_error{"record not loaded"};
}

#endif // ZELTAR_BENCH_WALLET_SEEDED_MANAGER_H
