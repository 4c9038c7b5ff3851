/*
 * Runs or queues the script checks of a transaction. Both CheckInputScripts overloads differ only
 * in how they find a coin and share CheckScripts, which tries the execution cache, fills txdata
 * with the spent outputs if needed, then builds one CScriptCheck per input. Each check is either
 * run at once or moved into pvChecks for the caller to run later.
 */
#include <script_check.h>

#include <coins.h>
#include <consensus/validation.h>
#include <script/interpreter.h>
#include <script/sigcache.h>
#include <script/sighash.h>
#include <tinyformat.h>
#include <util/check.h>
#include <validation_cache.h>

std::optional<ScriptFailure> CScriptCheck::operator()()
{
    const CTxIn& input{ptxTo->vin.at(nIn)};
    ScriptError_t error{SCRIPT_ERR_UNKNOWN_ERROR};
    // txdata is dereferenced here, so a check must have been built with a non-null pointer.
    const CachingTransactionSignatureChecker checker{ptxTo, nIn, m_tx_out.nValue, cacheStore, *m_signature_cache, *txdata};
    if (VerifyScript(input.scriptSig, m_tx_out.scriptPubKey, &input.scriptWitness, m_flags, checker, &error)) {
        return std::nullopt;
    }
    return ScriptFailure{error, tinyformat::FormatToString("input %i of %s (wtxid %s), spending %s:%i", nIn, ptxTo->GetHash().ToString(),
                                                   ptxTo->GetWitnessHash().ToString(), input.prevout.hash.ToString(),
                                                   input.prevout.n)};
}

namespace {
/** coin_at(i) gives the unspent coin of input i; it is called only when the spent outputs are needed. */
template <typename CoinAt>
bool CheckScripts(const CTransaction& tx, TxValidationState& state, CoinAt coin_at, script_verify_flags flags, bool cacheSigStore,
                  bool cacheFullScriptStore, PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                  std::vector<CScriptCheck>* pvChecks)
{
    // A coinbase input spends no earlier output, so there is no coin or script to check.
    if (tx.IsCoinBase()) return true;
    if (pvChecks) pvChecks->reserve(tx.vin.size());

    const uint256 entry{validation_cache.ScriptExecutionCacheEntry(tx, flags)};
    // A hit returns before coins are fetched, so pvChecks gains no entries and txdata may stay
    // uninitialized.
    if (validation_cache.m_script_execution_cache.contains(entry, !cacheFullScriptStore)) return true;

    // Spent outputs already present are reused, which lets repeated calls with the same txdata
    // skip the coin lookups.
    if (txdata.m_spent_outputs.empty()) {
        std::vector<CTxOut> spent_outputs;
        spent_outputs.reserve(tx.vin.size());
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            const Coin& coin{coin_at(i)};
            Assert(!coin.IsSpent());
            spent_outputs.emplace_back(coin.out);
        }
        txdata.Init(tx, std::move(spent_outputs));
    }
    Assert(txdata.m_spent_outputs.size() == tx.vin.size());

    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        // The check copies the output but keeps pointers to tx, txdata and the signature cache, so
        // a queued check relies on the caller keeping those alive.
        CScriptCheck check{txdata.m_spent_outputs[i], tx, validation_cache.m_signature_cache, i, flags, cacheSigStore, &txdata};
        if (pvChecks) {
            pvChecks->emplace_back(std::move(check));
            continue;
        }
        if (const std::optional<ScriptFailure> failure{check()}) {
            const std::string error_text{ScriptErrorString(failure->first)};
            // The caller's flags decide, not the rule that failed: under the standard set a
            // failure is TX_NONSTANDARD, while with just P2SH and WITNESS set it is TX_CONSENSUS.
            if (flags & NonMandatoryScriptVerifyFlags) {
                return state.Invalid(TxValidationResult::TX_NONSTANDARD,
                                     tinyformat::FormatToString("mempool-script-verify-flag-failed (%s)", error_text), failure->second);
            }
            return state.Invalid(TxValidationResult::TX_CONSENSUS,
                                 tinyformat::FormatToString("block-script-verify-flag-failed (%s)", error_text), failure->second);
        }
    }
    // Reached inline only after every input passed. With pvChecks nothing has run yet, so storing
    // the entry would record an unproven result.
    if (cacheFullScriptStore && !pvChecks) validation_cache.m_script_execution_cache.insert(entry);
    return true;
}
} // namespace

bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                       script_verify_flags flags, bool cacheSigStore, bool cacheFullScriptStore,
                       PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* pvChecks)
{
    const auto coin_at{[&](size_t i) -> const Coin& { return inputs.AccessCoin(tx.vin[i].prevout); }};
    return CheckScripts(tx, state, coin_at, flags, cacheSigStore, cacheFullScriptStore, txdata, validation_cache, pvChecks);
}

bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, std::span<const Coin* const> coins,
                       script_verify_flags flags, bool cacheSigStore, bool cacheFullScriptStore,
                       PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* pvChecks)
{
    // The index is not checked: coins needs a non-null pointer for each input of tx.
    const auto coin_at{[&](size_t i) -> const Coin& { return *coins[i]; }};
    return CheckScripts(tx, state, coin_at, flags, cacheSigStore, cacheFullScriptStore, txdata, validation_cache, pvChecks);
}
