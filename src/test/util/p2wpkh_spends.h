// Signed pay-to-witness-key-hash spends and the coins they spend, for the script-check and check-queue
// tests: each transaction spends its own outputs of one key, signed with the raw curve library.
// Test-only; build once per test, then read from any thread.
#ifndef ZELTAR_TEST_UTIL_P2WPKH_SPENDS_H
#define ZELTAR_TEST_UTIL_P2WPKH_SPENDS_H

#include <coins.h>
#include <hash.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <test/script/raw_signer.h>
#include <test/script/script_test_util.h>

#include <cstdint>
#include <vector>

class P2wpkhSpends
{
public:
    RawSigner signer;
    CCoinsViewCache view{&CoinsViewEmpty::Get()};
    std::vector<CTransactionRef> txs;

    /** `tx_count` transactions of `inputs` inputs each; the coins go into `view` unless left out. */
    P2wpkhSpends(size_t tx_count, uint32_t inputs, bool add_coins = true)
    {
        const CTxOut spent_template{50'000, PayToWitnessKeyHash(signer.PubKey())};
        for (size_t t = 0; t < tx_count; ++t) {
            CMutableTransaction tx;
            std::vector<CTxOut> spent;
            for (uint32_t i = 0; i < inputs; ++i) {
                uint256 prev;
                prev.begin()[0] = static_cast<unsigned char>(t);
                prev.begin()[1] = static_cast<unsigned char>(t >> 8);
                prev.begin()[2] = 0xc5;
                tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), i}, CScript{}, 0xfffffffd);
                tx.vin.back().scriptWitness.stack = {{0x00}}; // marks the witness inputs for Init
                spent.push_back(spent_template);
                if (add_coins) view.InsertCoin(tx.vin.back().prevout, Coin{spent_template, 10, false}, false);
            }
            tx.vout.emplace_back(40'000 * inputs, PayToWitnessKeyHash(signer.PubKey()));
            PrecomputedTransactionData data;
            data.Init(tx, std::vector<CTxOut>{spent});
            for (uint32_t i = 0; i < inputs; ++i) {
                const uint256 hash{SignatureHash(P2wpkhScriptCode(signer.PubKey()), tx, i, 1, spent_template.nValue, SigVersion::WITNESS_V0, &data)};
                tx.vin[i].scriptWitness.stack = {signer.SignECDSA(hash, 1), signer.PubKey()};
            }
            txs.push_back(MakeTransactionRef(std::move(tx)));
        }
    }

    /** A copy of txs[t] whose input `in` carries a signature with one bit of R flipped (still valid DER). */
    CTransactionRef WithBadSignature(size_t t, uint32_t in) const
    {
        CMutableTransaction tx{*txs[t]};
        std::vector<unsigned char>& sig{tx.vin[in].scriptWitness.stack[0]};
        sig[3 + sig[3]] ^= 0x01;
        return MakeTransactionRef(std::move(tx));
    }
};

#endif // ZELTAR_TEST_UTIL_P2WPKH_SPENDS_H
