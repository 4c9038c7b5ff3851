// 10,000 P2WPKH inputs of one key in 100 transactions, signed once per process on first use and
// never destroyed, shared by the rows that check or verify them: the check queue's, one script
// check's, and the bare curve rows that price an input's signature. The samples are what such an
// input hands the curve: its DER signature, the hash it signs and its key.
#ifndef ZELTAR_BENCH_SIGNED_SPENDS_H
#define ZELTAR_BENCH_SIGNED_SPENDS_H

#include <hash.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sigcache.h>
#include <script/sighash.h>
#include <script_check.h>
#include <uint256.h>

#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace signed_spends {

using Bytes = std::vector<unsigned char>;

/** The fixtures are fixed keys and hashes: a curve call that fails means the bench itself is broken. */
inline void Require(int ok)
{
    if (!ok) std::abort();
}

constexpr size_t TX_COUNT{100};
constexpr uint32_t INPUTS_PER_TX{100};

/** 10,000 signed P2WPKH inputs of one key in 100 transactions, signed once. */
struct SignedSpends {
    secp256k1_context* ctx{secp256k1_context_create(SECP256K1_CONTEXT_NONE)};
    std::array<unsigned char, 32> secret{};
    Bytes pubkey;
    CTxOut spent;
    std::vector<std::unique_ptr<CTransaction>> txs;
    std::vector<std::unique_ptr<PrecomputedTransactionData>> txdata;
    SignatureCache signature_cache{1 << 20};

    SignedSpends()
    {
        secret.fill(0x5a);
        secp256k1_pubkey pub;
        Require(secp256k1_ec_pubkey_create(ctx, &pub, secret.data()));
        pubkey.resize(33);
        size_t len{33};
        secp256k1_ec_pubkey_serialize(ctx, pubkey.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
        const uint160 key_hash{Hash160(pubkey)};
        CScript program;
        program << OP_0 << std::span<const unsigned char>{key_hash.begin(), 20};
        spent = CTxOut{50'000, program};
        CScript code;
        code << OP_DUP << OP_HASH160 << std::span<const unsigned char>{key_hash.begin(), 20} << OP_EQUALVERIFY << OP_CHECKSIG;
        for (size_t t = 0; t < TX_COUNT; ++t) {
            CMutableTransaction tx;
            for (uint32_t i = 0; i < INPUTS_PER_TX; ++i) {
                uint256 prev;
                prev.begin()[0] = static_cast<unsigned char>(t);
                tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), i}, CScript{}, 0xfffffffd);
                tx.vin.back().scriptWitness.stack = {{0x00}};
            }
            tx.vout.emplace_back(40'000, program);
            PrecomputedTransactionData data;
            data.Init(tx, std::vector<CTxOut>(INPUTS_PER_TX, spent));
            for (uint32_t i = 0; i < INPUTS_PER_TX; ++i) {
                const uint256 hash{SignatureHash(code, tx, i, 1, spent.nValue, SigVersion::WITNESS_V0, &data)};
                secp256k1_ecdsa_signature sig;
                Require(secp256k1_ecdsa_sign(ctx, &sig, hash.begin(), secret.data(), nullptr, nullptr));
                Bytes der(72);
                size_t der_len{der.size()};
                secp256k1_ecdsa_signature_serialize_der(ctx, der.data(), &der_len, &sig);
                der.resize(der_len);
                der.push_back(1);
                tx.vin[i].scriptWitness.stack = {der, pubkey};
            }
            txs.push_back(std::make_unique<CTransaction>(std::move(tx)));
            txdata.push_back(std::make_unique<PrecomputedTransactionData>());
            txdata.back()->Init(*txs.back(), std::vector<CTxOut>(INPUTS_PER_TX, spent));
        }
    }
    ~SignedSpends() { secp256k1_context_destroy(ctx); }

    std::vector<CScriptCheck> Checks()
    {
        std::vector<CScriptCheck> checks;
        checks.reserve(TX_COUNT * INPUTS_PER_TX);
        for (size_t t = 0; t < TX_COUNT; ++t) {
            for (uint32_t i = 0; i < INPUTS_PER_TX; ++i) {
                checks.emplace_back(spent, *txs[t], signature_cache, i, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS, false, txdata[t].get());
            }
        }
        return checks;
    }
};

inline SignedSpends& Spends()
{
    static SignedSpends spends;
    return spends;
}

/** One input's signature (DER, without the hash-type byte), the hash it signs and its key. */
struct EcdsaSample {
    Bytes der;
    uint256 hash;
    Bytes pubkey;
};

/** The first two transactions' 200 inputs, in order: every row cycling through them meets the same ones. */
inline const std::vector<EcdsaSample>& EcdsaSamples()
{
    static const std::vector<EcdsaSample> samples{[] {
        SignedSpends& spends{Spends()};
        const uint160 key_hash{Hash160(spends.pubkey)};
        CScript code;
        code << OP_DUP << OP_HASH160 << std::span<const unsigned char>{key_hash.begin(), 20} << OP_EQUALVERIFY << OP_CHECKSIG;
        std::vector<EcdsaSample> made;
        for (size_t t = 0; t < 2; ++t) {
            for (uint32_t i = 0; i < INPUTS_PER_TX; ++i) {
                const Bytes& der{spends.txs[t]->vin[i].scriptWitness.stack[0]};
                made.push_back({Bytes(der.begin(), der.end() - 1),
                                SignatureHash(code, *spends.txs[t], i, 1, spends.spent.nValue, SigVersion::WITNESS_V0, spends.txdata[t].get()),
                                spends.pubkey});
            }
        }
        return made;
    }()};
    return samples;
}

} // namespace signed_spends

#endif // ZELTAR_BENCH_SIGNED_SPENDS_H
