// The wallet benchmarks' coin wallet: a fixture wallet at a fixed tip holding 10,000 confirmed
// P2WPKH coins in made-up records of one or more outputs, paid in turn to the first scripts of the
// seeded receiving manager. Built once per benchmark row; the caller takes the wallet's lock.
#ifndef ZELTAR_BENCH_WALLET_COINS_FIXTURE_H
#define ZELTAR_BENCH_WALLET_COINS_FIXTURE_H

#include <bench/signing_context.h>
#include <bench/wallet_seeded_manager.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/wallet_fixture.h>
#include <uint256.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct CoinsWallet {
    static constexpr int COINS{10'000};
    static constexpr int TIP{1'000};

    wallet::WalletFixture fx;
    std::shared_ptr<wallet::CWallet> wallet;
    std::vector<CTxOut> outputs;

    /** per_record must divide COINS; scripts_used at most the manager's 1000. */
    explicit CoinsWallet(int per_record, size_t scripts_used = 1000)
    {
        using namespace wallet;
        EnsureSigningContext();
        wallet = fx.MakeWallet("w" + std::to_string(per_record) + "_" + std::to_string(scripts_used));
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_last_block_processed_height = TIP;

        DescriptorScriptPubKeyMan& manager{AddSeededWpkhManager(*wallet, std::byte{0x5b}, 1000)};
        const auto pool{manager.ScriptPubKeys()};
        std::vector<CScript> scripts(pool.begin(), pool.end());
        scripts.resize(std::min(scripts.size(), scripts_used));

        uint32_t nonce{0};
        for (int record = 0; record < COINS / per_record; ++record) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0xee)}), nonce++});
            for (int i = 0; i < per_record; ++i) {
                mtx.vout.emplace_back(10'000 + nonce % 97, scripts[outputs.size() % scripts.size()]);
                outputs.push_back(mtx.vout.back());
            }
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            LoadBenchRecord(*wallet, tx, TxStateConfirmed{uint256{}, 1 + record % TIP, 0}, record);
            // The loader demotes a record whose block the chain does not know; these blocks are made up.
            wallet->mapWallet.at(tx->GetHash()).m_state = TxStateConfirmed{uint256{}, 1 + record % TIP, 0};
        }
        if (wallet->m_owned_outputs.size() != COINS) throw std::runtime_error{"unexpected wallet shape"};
    }
};

#endif // ZELTAR_BENCH_WALLET_COINS_FIXTURE_H
