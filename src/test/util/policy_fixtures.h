// Fixtures for the standardness and package tests and benchmarks: inputs that spend chosen output
// scripts with their coins in a cache, common output scripts, and padding a transaction to an exact
// weight. Test-only; build per test.
#ifndef ZELTAR_TEST_UTIL_POLICY_FIXTURES_H
#define ZELTAR_TEST_UTIL_POLICY_FIXTURES_H

#include <coins.h>
#include <policy/virtual_size.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

using WitnessItems = std::vector<std::vector<unsigned char>>;

/** A distinct outpoint for each seed. */
inline COutPoint SeededOutpoint(uint32_t seed, uint32_t index = 0)
{
    uint256 id;
    for (int i = 0; i < 4; ++i) id.begin()[i] = static_cast<unsigned char>(seed >> (8 * i));
    id.begin()[31] = 0xa7;
    return COutPoint{Txid::FromUint256(id), index};
}

/** Inputs spending fresh coins of chosen scripts; the coins live in `view`. */
class SpentCoins
{
public:
    CCoinsViewCache view{&CoinsViewEmpty::Get()};

    CTxIn Spend(const CScript& spent_script, const CScript& script_sig = {}, WitnessItems witness = {})
    {
        CTxIn txin{SeededOutpoint(m_next++), script_sig};
        txin.scriptWitness.stack = std::move(witness);
        view.InsertCoin(txin.prevout, Coin{CTxOut{10'000, spent_script}, 100, false}, false);
        return txin;
    }

private:
    uint32_t m_next{1};
};

inline CScript PayToKeyHash(unsigned char fill = 0x11)
{
    CScript script;
    script << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, fill) << OP_EQUALVERIFY << OP_CHECKSIG;
    return script;
}

/** Bare m-of-n multisig with compressed-key-shaped pushes. */
inline CScript BareMultisig(int m, int n)
{
    CScript script;
    script << m;
    for (int k = 0; k < n; ++k) {
        std::vector<unsigned char> key(33, static_cast<unsigned char>(k + 1));
        key[0] = 0x02;
        script << key;
    }
    script << n << OP_CHECKMULTISIG;
    return script;
}

/** OP_RETURN then OP_1s: a null-data script of exactly `size` bytes (at least 1). */
inline CScript NullDataOfSize(size_t size)
{
    CScript script;
    script << OP_RETURN;
    script.insert(script.end(), size - 1, static_cast<unsigned char>(OP_1));
    return script;
}

/**
 * Appends a zero-value null-data output and a witness item on input 0 (which must have an empty
 * witness) sized so the transaction weighs exactly `target`. Throws when it cannot.
 */
inline void PadToWeight(CMutableTransaction& tx, int32_t target)
{
    tx.vout.emplace_back(0, NullDataOfSize(1));
    size_t size{1};
    const auto weigh = [&] {
        tx.vout.back().scriptPubKey = NullDataOfSize(size);
        return TransactionWeight(CTransaction{tx});
    };
    // Script bytes count 4 units each; step up, backing off once when a length prefix grows past the target.
    int32_t weight{weigh()};
    while (weight < target && target - weight >= 4) {
        size += static_cast<size_t>(target - weight) / 4;
        weight = weigh();
        if (weight > target) {
            size -= 1;
            weight = weigh();
            break;
        }
    }
    if (weight == target) return;
    // Witness bytes count 1 unit each, after the marker, flag and per-input counts.
    const int32_t witness_overhead{static_cast<int32_t>(2 + tx.vin.size() + 1)};
    while (target - weight < witness_overhead) {
        if (size <= 1) throw std::logic_error("PadToWeight: target below the base weight");
        size -= 1;
        weight = weigh();
    }
    tx.vin.at(0).scriptWitness.stack = {std::vector<unsigned char>(static_cast<size_t>(target - weight - witness_overhead), 0x42)};
    if (TransactionWeight(CTransaction{tx}) != target) throw std::logic_error("PadToWeight: missed the target");
}

#endif // ZELTAR_TEST_UTIL_POLICY_FIXTURES_H
