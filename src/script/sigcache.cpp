/*
 * Remembers signature checks that succeeded, so that a repeat can skip the costly verification. A
 * checker hashes sighash, key and signature into one salted entry, looks it up, and on a miss
 * calls the base class. Failures are not stored, so a bad signature is verified anew each time.
 * m_store decides whether a success is added and whether a hit asks for the entry's removal.
 */
#include <script/sigcache.h>

#include <logging.h>
#include <random.h>

#include <array>
#include <mutex>

SignatureCache::SignatureCache(size_t max_size_bytes)
{
    std::array<unsigned char, 32> salt;
    FillRandomBytes(salt);
    std::array<unsigned char, 32> padding{};
    padding[0] = 'E';
    // Salt and padding fill one 64-byte SHA-256 block, so each entry continues from a finished
    // block. The letter keeps ECDSA and Schnorr entries apart.
    m_ecdsa_hasher.Write(salt.data(), salt.size()).Write(padding.data(), padding.size());
    padding[0] = 'S';
    m_schnorr_hasher.Write(salt.data(), salt.size()).Write(padding.data(), padding.size());
    salt.fill(0);

    const size_t slots = m_entries.SetupBytes(max_size_bytes);
    LogInfo("Using %zu MiB out of %zu MiB requested for signature cache, able to store %zu elements", (slots * 32) >> 20,
            max_size_bytes >> 20, slots);
}

void SignatureCache::EcdsaEntry(uint256& entry, const uint256& hash, std::span<const unsigned char> sig, const CPubKey& pubkey) const
{
    // Hashing on a copy leaves the shared salted state unchanged for the next entry.
    CSHA256{m_ecdsa_hasher}.Write(hash.begin(), 32).Write(pubkey.data(), pubkey.size()).Write(sig.data(), sig.size()).Finalize(entry.begin());
}

void SignatureCache::SchnorrEntry(uint256& entry, const uint256& hash, std::span<const unsigned char> sig, const XOnlyPubKey& pubkey) const
{
    CSHA256{m_schnorr_hasher}.Write(hash.begin(), 32).Write(pubkey.data(), 32).Write(sig.data(), sig.size()).Finalize(entry.begin());
}

bool SignatureCache::Contains(const uint256& entry, bool erase) const
{
    // Shared even with erase set, so m_entries must tolerate an erase beside other lookups.
    std::shared_lock lock{m_mutex};
    return m_entries.contains(entry, erase);
}

void SignatureCache::Add(const uint256& entry)
{
    std::unique_lock lock{m_mutex};
    m_entries.insert(entry);
}

bool CachingTransactionSignatureChecker::VerifyECDSASignature(std::span<const unsigned char> sig, const CPubKey& pubkey,
                                                              const uint256& sighash) const
{
    uint256 entry;
    m_signature_cache.EcdsaEntry(entry, sighash, sig, pubkey);
    if (m_signature_cache.Contains(entry, !m_store)) return true;
    if (!TransactionSignatureChecker::VerifyECDSASignature(sig, pubkey, sighash)) return false;
    // The lock is not held since the lookup, so two threads may both verify and add the same
    // entry.
    if (m_store) m_signature_cache.Add(entry);
    return true;
}

bool CachingTransactionSignatureChecker::VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey,
                                                                const uint256& sighash) const
{
    uint256 entry;
    m_signature_cache.SchnorrEntry(entry, sighash, sig, pubkey);
    if (m_signature_cache.Contains(entry, !m_store)) return true;
    if (!TransactionSignatureChecker::VerifySchnorrSignature(sig, pubkey, sighash)) return false;
    if (m_store) m_signature_cache.Add(entry);
    return true;
}
