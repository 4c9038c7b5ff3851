// Signature creators: the real one signs one input of a transaction with a provider's keys, the
// dummy ones make signatures of the right size and shape without keys (size estimation, solving),
// each with the checker that verifies what it makes. Used by signature production and PSBT. Creators
// are immutable after construction; the shared dummies may be used from any thread.
#ifndef ZELTAR_SCRIPT_SIGNATURE_CREATOR_H
#define ZELTAR_SCRIPT_SIGNATURE_CREATOR_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <script/transaction_checker.h>
#include <uint256.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class SigningProvider;
struct SignatureData;

class BaseSignatureCreator
{
public:
    virtual ~BaseSignatureCreator() = default;
    virtual const BaseSignatureChecker& Checker() const = 0;

    /** ECDSA signature with its hash-type byte, for keyid in a BASE or WITNESS_V0 script. */
    virtual bool CreateSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid, const CScript& scriptCode,
                           SigVersion sigversion) const = 0;
    /** Key path: leaf_hash null, merkle_root the tweak input. Script path: leaf_hash the leaf, merkle_root null. */
    virtual bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const XOnlyPubKey& pubkey,
                                  const uint256* leaf_hash, const uint256* merkle_root, SigVersion sigversion) const = 0;
    /** A 66-byte public nonce; empty on failure, and when the provider did not keep its secret. */
    virtual std::vector<uint8_t> CreateMuSig2Nonce(const SigningProvider& provider, const CPubKey& aggregate_pubkey, const CPubKey& script_pubkey,
                                                   const CPubKey& part_pubkey, const uint256* leaf_hash, const uint256* merkle_root,
                                                   SigVersion sigversion, const SignatureData& sigdata) const = 0;
    virtual bool CreateMuSig2PartialSig(const SigningProvider& provider, uint256& partial_sig, const CPubKey& aggregate_pubkey,
                                        const CPubKey& script_pubkey, const CPubKey& part_pubkey, const uint256* leaf_hash,
                                        const std::vector<std::pair<uint256, bool>>& tweaks, SigVersion sigversion,
                                        const SignatureData& sigdata) const = 0;
    virtual bool CreateMuSig2AggregateSig(const std::vector<CPubKey>& participants, std::vector<uint8_t>& sig, const CPubKey& aggregate_pubkey,
                                          const CPubKey& script_pubkey, const uint256* leaf_hash,
                                          const std::vector<std::pair<uint256, bool>>& tweaks, SigVersion sigversion,
                                          const SignatureData& sigdata) const = 0;
};

/** Real signatures for input nIn of a transaction; the transaction and precomputed data must outlive it. */
class MutableTransactionSignatureCreator : public BaseSignatureCreator
{
    const CMutableTransaction& m_txto;
    unsigned int nIn;
    int nHashType;
    CAmount amount;
    const GenericTransactionSignatureChecker<CMutableTransaction> checker;
    const PrecomputedTransactionData* m_txdata;
    /** Every signature made is verified by the caller before anything uses it. */
    bool m_verified_by_caller{false};

    /** The taproot or tapscript hash; none without full precomputed data or, for TAPSCRIPT, a leaf hash. */
    std::optional<uint256> TaprootSigHash(const uint256* leaf_hash, SigVersion sigversion) const;

public:
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount, int hash_type);
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount,
                                       const PrecomputedTransactionData* txdata, int hash_type);
    /** With verified_by_caller, ECDSA signatures skip the signer's own check: the caller verifies each. */
    MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount,
                                       const PrecomputedTransactionData* txdata, int hash_type, bool verified_by_caller);

    const BaseSignatureChecker& Checker() const override { return checker; }
    /** A sigversion other than BASE or WITNESS_V0 stops the program. */
    bool CreateSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid, const CScript& scriptCode,
                   SigVersion sigversion) const override;
    /** A sigversion other than TAPROOT or TAPSCRIPT stops the program. */
    bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const XOnlyPubKey& pubkey, const uint256* leaf_hash,
                          const uint256* merkle_root, SigVersion sigversion) const override;
    std::vector<uint8_t> CreateMuSig2Nonce(const SigningProvider& provider, const CPubKey& aggregate_pubkey, const CPubKey& script_pubkey,
                                           const CPubKey& part_pubkey, const uint256* leaf_hash, const uint256* merkle_root,
                                           SigVersion sigversion, const SignatureData& sigdata) const override;
    bool CreateMuSig2PartialSig(const SigningProvider& provider, uint256& partial_sig, const CPubKey& aggregate_pubkey,
                                const CPubKey& script_pubkey, const CPubKey& part_pubkey, const uint256* leaf_hash,
                                const std::vector<std::pair<uint256, bool>>& tweaks, SigVersion sigversion,
                                const SignatureData& sigdata) const override;
    bool CreateMuSig2AggregateSig(const std::vector<CPubKey>& participants, std::vector<uint8_t>& sig, const CPubKey& aggregate_pubkey,
                                  const CPubKey& script_pubkey, const uint256* leaf_hash, const std::vector<std::pair<uint256, bool>>& tweaks,
                                  SigVersion sigversion, const SignatureData& sigdata) const override;
};

/** Accepts every non-empty signature and every lock: the checker of the dummy creators. */
extern const BaseSignatureChecker& DUMMY_SIGNATURE_CHECKER;
/** Dummy ECDSA signatures with R and S of 32 bytes each (71 bytes with the hash type). */
extern const BaseSignatureCreator& SMALL_DUMMY_SIGNATURE_CREATOR;

/** A dummy creator whose ECDSA signatures have the given R and S lengths (1..32 and 33 for a high R). */
class DummySignatureCreator final : public BaseSignatureCreator
{
    signed char m_r_len;
    signed char m_s_len;

public:
    constexpr DummySignatureCreator(signed char r_len, signed char s_len) : m_r_len{r_len}, m_s_len{s_len} {}

    const BaseSignatureChecker& Checker() const override { return DUMMY_SIGNATURE_CHECKER; }
    bool CreateSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid, const CScript& scriptCode,
                   SigVersion sigversion) const override;
    bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const XOnlyPubKey& pubkey, const uint256* leaf_hash,
                          const uint256* merkle_root, SigVersion sigversion) const override;
    std::vector<uint8_t> CreateMuSig2Nonce(const SigningProvider& provider, const CPubKey& aggregate_pubkey, const CPubKey& script_pubkey,
                                           const CPubKey& part_pubkey, const uint256* leaf_hash, const uint256* merkle_root,
                                           SigVersion sigversion, const SignatureData& sigdata) const override;
    bool CreateMuSig2PartialSig(const SigningProvider& provider, uint256& partial_sig, const CPubKey& aggregate_pubkey,
                                const CPubKey& script_pubkey, const CPubKey& part_pubkey, const uint256* leaf_hash,
                                const std::vector<std::pair<uint256, bool>>& tweaks, SigVersion sigversion,
                                const SignatureData& sigdata) const override;
    bool CreateMuSig2AggregateSig(const std::vector<CPubKey>& participants, std::vector<uint8_t>& sig, const CPubKey& aggregate_pubkey,
                                  const CPubKey& script_pubkey, const uint256* leaf_hash, const std::vector<std::pair<uint256, bool>>& tweaks,
                                  SigVersion sigversion, const SignatureData& sigdata) const override;
};

#endif // ZELTAR_SCRIPT_SIGNATURE_CREATOR_H
