/*
 * Enforces two rules for outputs too small to be worth spending: a transaction that creates one
 * must pay no fee, and a child in a package must spend all the dust of its unconfirmed parents.
 * The first check looks at one transaction alone; the second resolves parents from the package and
 * then the mempool. Both return true to pass and otherwise fill in the validation state.
 */
#include <policy/ephemeral_dust.h>

#include <consensus/validation.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/transaction_hasher.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

bool CheckEphemeralDustFee(const CTransaction& tx, const CFeeRate& dust_relay_feerate, CAmount base_fee, CAmount modified_fee,
                           TxValidationState& state)
{
    // Both fees must be zero: a zero base fee with a modified fee of 500 still goes on to the dust
    // test.
    if (base_fee == 0 && modified_fee == 0) return true;
    if (std::any_of(tx.vout.cbegin(), tx.vout.cend(), [&](const CTxOut& txout) { return IsDustOutput(txout, dust_relay_feerate); })) {
        return state.Invalid(TxValidationResult::TX_NONSTANDARD, "dust", "tx with dust output must be 0-fee");
    }
    return true;
}

bool CheckEphemeralDustSpent(const Package& package, const CFeeRate& dust_relay_feerate, const CTxMemPool& pool,
                             TxValidationState& out_child_state, Wtxid& out_child_wtxid)
{
    // The loops below dereference every entry, so a package with a null one is passed over
    // unchecked.
    if (std::any_of(package.cbegin(), package.cend(), [](const auto& tx) { return tx == nullptr; })) return true;

    // A later duplicate replaces an earlier one.
    std::unordered_map<Txid, CTransactionRef, SaltedTxidHasher> package_txs;
    for (const auto& tx : package) package_txs.insert_or_assign(tx->GetHash(), tx);

    for (const auto& tx : package) {
        std::unordered_set<Txid, SaltedTxidHasher> processed_parents;
        std::unordered_set<COutPoint, SaltedOutpointHasher> unspent_dust;
        for (const CTxIn& txin : tx->vin) {
            const Txid& parent_txid{txin.prevout.hash};
            // Several inputs may spend the same parent, whose dust needs collecting only once.
            if (!processed_parents.insert(parent_txid).second) continue;
            CTransactionRef parent;
            // The package is searched first, as its members may not be in the mempool yet.
            if (const auto it{package_txs.find(parent_txid)}; it != package_txs.end()) {
                parent = it->second;
            } else {
                parent = pool.get(parent_txid);
            }
            if (!parent) continue; // confirmed: its dust is no one's concern here
            for (const uint32_t index : DustOutputIndexes(*parent, dust_relay_feerate)) unspent_dust.emplace(parent_txid, index);
        }
        if (unspent_dust.empty()) continue;
        // Erasing starts after all parents are collected. If a parent has dust at outputs 1 and 2
        // and the child spends 0 and 1, output 2 remains and the child is rejected.
        for (const CTxIn& txin : tx->vin) unspent_dust.erase(txin.prevout);
        if (!unspent_dust.empty()) {
            // The first offending child ends the check, and its witness id tells the caller which
            // package member the state belongs to.
            out_child_wtxid = tx->GetWitnessHash();
            return out_child_state.Invalid(
                TxValidationResult::TX_MEMPOOL_RULE, "missing-ephemeral-spends",
                tinyformat::FormatToString("tx %s (wtxid=%s) did not spend parent's ephemeral dust", tx->GetHash().ToString(),
                                           tx->GetWitnessHash().ToString()));
        }
    }
    return true;
}
