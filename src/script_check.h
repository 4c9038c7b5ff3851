// The script checks of a transaction's inputs: CScriptCheck, one deferred input check that may run on
// any thread, and CheckInputScripts, which runs them inline (pool acceptance) or hands them to the
// check queue (block connection). CheckInputScripts runs under cs_main; checks need no lock.
#ifndef ZELTAR_SCRIPT_CHECK_H
#define ZELTAR_SCRIPT_CHECK_H

#include <primitives/transaction.h>
#include <script/script_error.h>
#include <script/verify_flags.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

class CCoinsViewCache;
class Coin;
class SignatureCache;
class TxValidationState;
class ValidationCache;
struct PrecomputedTransactionData;

using ScriptFailure = std::pair<ScriptError_t, std::string>;

/** One input's check. The transaction, precomputed data and signature cache must outlive it. */
class CScriptCheck
{
private:
    CTxOut m_tx_out;
    const CTransaction* ptxTo;
    unsigned int nIn;
    script_verify_flags m_flags;
    bool cacheStore;
    PrecomputedTransactionData* txdata;
    SignatureCache* m_signature_cache;

public:
    CScriptCheck(const CTxOut& out_in, const CTransaction& tx_to, SignatureCache& signature_cache, unsigned int n_in,
                 script_verify_flags flags, bool cache_store, PrecomputedTransactionData* txdata_in)
        : m_tx_out{out_in}, ptxTo{&tx_to}, nIn{n_in}, m_flags{flags}, cacheStore{cache_store}, txdata{txdata_in},
          m_signature_cache{&signature_cache}
    {
    }

    CScriptCheck(const CScriptCheck&) = delete;
    CScriptCheck& operator=(const CScriptCheck&) = delete;
    CScriptCheck(CScriptCheck&&) = default;
    CScriptCheck& operator=(CScriptCheck&&) = default;

    /** Empty when valid; else the script error and "input %i of %s (wtxid %s), spending %s:%i".
     *  std::bad_alloc from script evaluation passes through. */
    std::optional<ScriptFailure> operator()();
};

/**
 * Verifies every input script of tx against the coins in `inputs`, or with pvChecks appends one check per
 * input there and runs none. A hit in the script-execution cache skips the work. A failure found inline
 * fills `state` (policy or consensus by NonMandatoryScriptVerifyFlags) and returns false. Caller holds cs_main.
 */
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                       script_verify_flags flags, bool cacheSigStore, bool cacheFullScriptStore,
                       PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* pvChecks = nullptr);
/** The same with the unspent coin of every input already looked up, in input order. */
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, std::span<const Coin* const> coins,
                       script_verify_flags flags, bool cacheSigStore, bool cacheFullScriptStore,
                       PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* pvChecks = nullptr);

#endif // ZELTAR_SCRIPT_CHECK_H
