#include <consensus/tx_check.h>

#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <serialize.h>

#include <cstdint>
#include <set>

namespace {
/** Bytes of the form without witness data, counted from the script lengths. */
uint64_t SizeWithoutWitness(const CTransaction& tx)
{
    uint64_t size = 4 + GetCompactSizeLength(tx.vin.size());
    for (const CTxIn& in : tx.vin) size += 32 + 4 + GetCompactSizeLength(in.scriptSig.size()) + in.scriptSig.size() + 4;
    size += GetCompactSizeLength(tx.vout.size());
    for (const CTxOut& out : tx.vout) size += 8 + GetCompactSizeLength(out.scriptPubKey.size()) + out.scriptPubKey.size();
    return size + 4;
}
} // namespace

bool CheckTransactionSanity(const CTransaction& tx, TxValidationState& state)
{
    if (tx.vin.empty()) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vin-empty");
    if (tx.vout.empty()) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-empty");
    // Even without witness data a transaction must fit a block.
    if (SizeWithoutWitness(tx) * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-oversize");
    }

    // Output by output, so the first offending output decides the reason.
    CAmount total = 0;
    for (const CTxOut& out : tx.vout) {
        if (out.nValue < 0) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-negative");
        if (out.nValue > MAX_MONEY) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-toolarge");
        total += out.nValue;
        if (!MoneyRange(total)) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-txouttotal-toolarge");
    }

    // Spending one coin twice in a transaction would create money out of nothing.
    std::set<COutPoint> spent;
    for (const CTxIn& in : tx.vin) {
        if (!spent.insert(in.prevout).second) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputs-duplicate");
    }

    if (tx.IsCoinBase()) {
        const size_t length = tx.vin[0].scriptSig.size();
        if (length < 2 || length > 100) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-cb-length");
    } else {
        for (const CTxIn& in : tx.vin) {
            if (in.prevout.IsNull()) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-prevout-null");
        }
    }
    return true;
}
