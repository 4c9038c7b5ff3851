// The signature checker of one transaction input: signature hashes over the transaction, then the
// curve library's verification. Used by script verification, validation, signing and PSBT.
// One instance per input check and thread; the transaction and precomputed data are borrowed, read-only.
#ifndef ZELTAR_SCRIPT_TRANSACTION_CHECKER_H
#define ZELTAR_SCRIPT_TRANSACTION_CHECKER_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sighash.h>

#include <cstdint>
#include <span>
#include <vector>

/** Lock times below this are block heights, at or above it Unix times. */
static constexpr uint32_t LOCKTIME_THRESHOLD = 500'000'000;

template <class T>
class GenericTransactionSignatureChecker : public BaseSignatureChecker
{
private:
    const T* txTo;
    const MissingDataBehavior m_mdb;
    uint32_t nIn;
    const CAmount amount;
    const PrecomputedTransactionData* txdata;
    mutable SighashMidstateCache m_sighash_cache;

protected:
    virtual bool VerifyECDSASignature(std::span<const unsigned char> sig, const CPubKey& pubkey, const uint256& sighash) const;
    virtual bool VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey, const uint256& sighash) const;

public:
    GenericTransactionSignatureChecker(const T* tx_to, uint32_t n_in, const CAmount& amount_in, MissingDataBehavior mdb)
        : txTo(tx_to), m_mdb(mdb), nIn(n_in), amount(amount_in), txdata(nullptr)
    {
    }
    GenericTransactionSignatureChecker(const T* tx_to, uint32_t n_in, const CAmount& amount_in, const PrecomputedTransactionData& txdata_in,
                                       MissingDataBehavior mdb)
        : txTo(tx_to), m_mdb(mdb), nIn(n_in), amount(amount_in), txdata(&txdata_in)
    {
    }

    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey, const CScript& script_code,
                             SigVersion sigversion) const override;
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey, SigVersion sigversion,
                               ScriptExecutionData& execdata, ScriptError_t* serror = nullptr) const override;
    bool CheckLockTime(const CScriptNum& lock_time) const override;
    bool CheckSequence(const CScriptNum& sequence) const override;
};

using TransactionSignatureChecker = GenericTransactionSignatureChecker<CTransaction>;
using MutableTransactionSignatureChecker = GenericTransactionSignatureChecker<CMutableTransaction>;

#endif // ZELTAR_SCRIPT_TRANSACTION_CHECKER_H
