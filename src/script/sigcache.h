// The salted cache of successful signature checks and the transaction checker that consults it.
// Used by block connection and memory-pool acceptance. The cache is shared by all check threads:
// lookups take its lock shared, additions exclusive; a checker belongs to one input check.
#ifndef ZELTAR_SCRIPT_SIGCACHE_H
#define ZELTAR_SCRIPT_SIGCACHE_H

#include <crypto/sha256.h>
#include <cuckoocache.h>
#include <pubkey.h>
#include <script/transaction_checker.h>
#include <uint256.h>

#include <cstddef>
#include <shared_mutex>
#include <span>

class SignatureCache
{
private:
    CSHA256 m_ecdsa_hasher;
    CSHA256 m_schnorr_hasher;
    CuckooCache m_entries;
    mutable std::shared_mutex m_mutex;

public:
    explicit SignatureCache(size_t max_size_bytes);

    SignatureCache(const SignatureCache&) = delete;
    SignatureCache& operator=(const SignatureCache&) = delete;

    void EcdsaEntry(uint256& entry, const uint256& hash, std::span<const unsigned char> sig, const CPubKey& pubkey) const;
    void SchnorrEntry(uint256& entry, const uint256& hash, std::span<const unsigned char> sig, const XOnlyPubKey& pubkey) const;
    bool Contains(const uint256& entry, bool erase) const;
    void Add(const uint256& entry);
};

class CachingTransactionSignatureChecker : public TransactionSignatureChecker
{
private:
    bool m_store;
    SignatureCache& m_signature_cache;

public:
    CachingTransactionSignatureChecker(const CTransaction* tx_to, uint32_t n_in, const CAmount& amount, bool store,
                                       SignatureCache& signature_cache, const PrecomputedTransactionData& txdata)
        : TransactionSignatureChecker(tx_to, n_in, amount, txdata, MissingDataBehavior::ABORT), m_store(store),
          m_signature_cache(signature_cache)
    {
    }

protected:
    bool VerifyECDSASignature(std::span<const unsigned char> sig, const CPubKey& pubkey, const uint256& sighash) const override;
    bool VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey, const uint256& sighash) const override;
};

#endif // ZELTAR_SCRIPT_SIGCACHE_H
