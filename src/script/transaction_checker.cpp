/*
 * Answers what a script evaluator asks about one transaction input: whether a signature matches a
 * key, and whether the input satisfies a wanted lock time or sequence. Both signature methods
 * screen the encodings, split off the hash type, compute the signature hash and pass it to a
 * virtual Verify method, so a subclass can replace just the curve step. The two lock methods need
 * no precomputed data and read the transaction's own fields. Template bodies live here, so the
 * explicit instantiations at the end supply them for both transaction types.
 */
#include <script/transaction_checker.h>

#include <script/script_error.h>

#include <cassert>

namespace {

// Relative lock bits of an input's sequence number.
constexpr uint32_t SEQUENCE_LOCKTIME_DISABLE_FLAG = 1U << 31;
constexpr uint32_t SEQUENCE_LOCKTIME_TYPE_FLAG = 1U << 22;
constexpr uint32_t SEQUENCE_LOCKTIME_MASK = 0x0000ffff;

// Ties the length to the first byte, as in 33 bytes with 0x02 or 0x03. Testing the size first
// keeps pubkey[0] from being read on an empty key.
bool IsAcceptedPubKeySize(std::span<const unsigned char> pubkey)
{
    if (pubkey.size() == 33) return pubkey[0] == 0x02 || pubkey[0] == 0x03;
    if (pubkey.size() == 65) return pubkey[0] == 0x04 || pubkey[0] == 0x06 || pubkey[0] == 0x07;
    return false;
}

bool SetError(ScriptError_t* serror, ScriptError_t code)
{
    if (serror != nullptr) *serror = code;
    return false;
}

} // namespace

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifyECDSASignature(std::span<const unsigned char> sig, const CPubKey& pubkey,
                                                                 const uint256& sighash) const
{
    return pubkey.Verify(sighash, sig);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey,
                                                                   const uint256& sighash) const
{
    return pubkey.VerifySchnorr(sighash, sig);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckECDSASignature(const std::vector<unsigned char>& sig_in, const std::vector<unsigned char>& pubkey_in,
                                                                const CScript& script_code, SigVersion sigversion) const
{
    if (!IsAcceptedPubKeySize(pubkey_in)) return false;
    const CPubKey pubkey{pubkey_in};
    if (!pubkey.IsValid()) return false;
    // The hash type is the last byte, so back() and size() - 1 below need at least one byte.
    if (sig_in.empty()) return false;
    const int32_t hash_type = sig_in.back();
    const std::span<const unsigned char> sig{sig_in.data(), sig_in.size() - 1};
    // A version 0 witness hash commits to the spent amount, so a negative amount counts as missing
    // data; the legacy hash does not use it.
    if (sigversion == SigVersion::WITNESS_V0 && amount < 0 && !HandleMissingData(m_mdb)) return false;
    const uint256 sighash = SignatureHash(script_code, *txTo, nIn, hash_type, amount, sigversion, txdata, &m_sighash_cache);
    return VerifyECDSASignature(sig, pubkey, sighash);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey_in,
                                                                  SigVersion sigversion, ScriptExecutionData& execdata, ScriptError_t* serror) const
{
    assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    assert(pubkey_in.size() == 32);
    const XOnlyPubKey pubkey{pubkey_in};
    if (sig.size() != 64 && sig.size() != 65) return SetError(serror, SCRIPT_ERR_SCHNORR_SIG_SIZE);
    uint8_t hash_type = 0;
    if (sig.size() == 65) {
        hash_type = sig.back();
        // A 64-byte signature already implies type 0, so spelling it out in a 65th byte is
        // refused; otherwise one signature would have two encodings.
        if (hash_type == 0) return SetError(serror, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
        sig = sig.first(64);
    }
    if (txdata == nullptr) return HandleMissingData(m_mdb);
    uint256 sighash;
    if (!SignatureHashSchnorr(sighash, execdata, *txTo, nIn, hash_type, sigversion, *txdata, m_mdb)) {
        return SetError(serror, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
    }
    if (!VerifySchnorrSignature(sig, pubkey, sighash)) return SetError(serror, SCRIPT_ERR_SCHNORR_SIG);
    return true;
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckLockTime(const CScriptNum& lock_time) const
{
    const int64_t tx_lock = txTo->nLockTime;
    const int64_t wanted = lock_time.GetInt64();
    // Heights and times are not comparable: with nLockTime 1700000000, a wanted height of 800000
    // fails here although it is the smaller number.
    const bool same_kind = (tx_lock < LOCKTIME_THRESHOLD && wanted < LOCKTIME_THRESHOLD) ||
                           (tx_lock >= LOCKTIME_THRESHOLD && wanted >= LOCKTIME_THRESHOLD);
    if (!same_kind) return false;
    if (wanted > tx_lock) return false;
    // Inputs that are all final switch nLockTime off, so this input must not be final for the
    // comparison above to mean anything.
    return txTo->vin[nIn].nSequence != CTxIn::SEQUENCE_FINAL;
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckSequence(const CScriptNum& sequence) const
{
    const uint32_t tx_sequence = txTo->vin[nIn].nSequence;
    if (static_cast<uint32_t>(txTo->version) < 2) return false;
    if ((tx_sequence & SEQUENCE_LOCKTIME_DISABLE_FLAG) != 0) return false;
    constexpr uint32_t mask = SEQUENCE_LOCKTIME_TYPE_FLAG | SEQUENCE_LOCKTIME_MASK;
    const uint32_t tx_masked = tx_sequence & mask;
    const uint32_t wanted_masked = static_cast<uint32_t>(sequence.GetInt64()) & mask;
    // After masking, a value is at least 0x400000 exactly when its type bit is set. An input of
    // 0x400010 satisfies a wanted 0x400005, but a wanted 5 is of the other kind and fails.
    const bool same_kind = (tx_masked < SEQUENCE_LOCKTIME_TYPE_FLAG && wanted_masked < SEQUENCE_LOCKTIME_TYPE_FLAG) ||
                           (tx_masked >= SEQUENCE_LOCKTIME_TYPE_FLAG && wanted_masked >= SEQUENCE_LOCKTIME_TYPE_FLAG);
    if (!same_kind) return false;
    return wanted_masked <= tx_masked;
}

template class GenericTransactionSignatureChecker<CTransaction>;
template class GenericTransactionSignatureChecker<CMutableTransaction>;
