// MuSig2 glue over libsecp256k1's module: participant-key aggregation, the locked-memory holder of
// one secret nonce, the key a secret nonce is stored under between the two signing rounds, and the
// checked combination of partial signatures. Used by key signing, signing providers and descriptors.
// Functions keep no state and run on the caller's thread; a MuSig2SecNonce belongs to one thread.
#ifndef ZELTAR_MUSIG_H
#define ZELTAR_MUSIG_H

#include <pubkey.h>
#include <uint256.h>

#include <secp256k1_musig.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

/**
 * Owns one secret-nonce record in a 132-byte block of the process-wide locked pool: zero-filled
 * when taken, wiped before it goes back. Moved, never copied, so a record can never be used twice
 * through a copy.
 *
 * Callers that sign with it must keep to this, or the library stops the process:
 * - pass NoncePtr() to secp256k1_musig_partial_sign only while IsValid() is true, and only after
 *   secp256k1_musig_nonce_gen filled it for the same key pair;
 * - call Wipe() right after secp256k1_musig_partial_sign, whatever it returned. The library zeroes
 *   the record on every path, and an all-zero record passed to it again aborts the process.
 */
class MuSig2SecNonce
{
public:
    static constexpr size_t SIZE{sizeof(secp256k1_musig_secnonce)};

    /** Throws std::bad_alloc when the locked pool has no room. */
    MuSig2SecNonce();
    /** The source then owns nothing: it may only be destroyed or assigned to. */
    MuSig2SecNonce(MuSig2SecNonce&& other) noexcept;
    /** Wipes and releases the block held before; self-assignment keeps it. */
    MuSig2SecNonce& operator=(MuSig2SecNonce&& other) noexcept;
    MuSig2SecNonce(const MuSig2SecNonce&) = delete;
    MuSig2SecNonce& operator=(const MuSig2SecNonce&) = delete;
    ~MuSig2SecNonce();

    /** The record for the library calls; null once wiped. */
    secp256k1_musig_secnonce* NoncePtr() { return m_nonce; }
    bool IsValid() const { return m_nonce != nullptr; }
    /** Zeroes the whole block and returns it to the pool; does nothing when nothing is held. */
    void Wipe() noexcept;

private:
    secp256k1_musig_secnonce* m_nonce{nullptr};
};

/**
 * Parses every key in list order with the length its first byte implies and aggregates them, in
 * that order (never sorted), into keyagg_cache. False for an empty list, at the first key that does
 * not parse, or when the library refuses the aggregation.
 */
bool BuildKeyAggregation(const std::vector<CPubKey>& participants, secp256k1_musig_keyagg_cache& keyagg_cache);

/**
 * BuildKeyAggregation, then the aggregate key read from the cache as a 33-byte compressed CPubKey.
 * With an expected key, the aggregate only when it equals that key (a 65-byte form never does).
 * On success keyagg_cache is ready for tweaks, nonce generation and signing.
 */
std::optional<CPubKey> AggregateMuSig2Keys(const std::vector<CPubKey>& participants, secp256k1_musig_keyagg_cache& keyagg_cache,
                                           const std::optional<CPubKey>& expected_aggregate);
/** The same with a cache of its own and no expected key. */
std::optional<CPubKey> AggregateMuSig2Keys(const std::vector<CPubKey>& participants);

/**
 * Aggregates the public nonces, applies the tweaks (true: x-only) to the cache in order and opens the
 * signing session for sighash; false when any step is refused.
 */
bool StartMuSig2Session(secp256k1_musig_keyagg_cache& keyagg_cache, const std::vector<secp256k1_musig_pubnonce>& nonces,
                        const std::vector<std::pair<uint256, bool>>& tweaks, const uint256& sighash, secp256k1_musig_session& session);

/**
 * SHA-256 of aggregate length byte, aggregate key, participant length byte, participant key and the
 * sighash bytes in storage order; a key whose first byte names no encoding adds 0x00 and no bytes.
 * Stored secret nonces are found by these exact bytes.
 */
uint256 MuSig2NonceKey(const CPubKey& aggregate, const CPubKey& participant, const uint256& sighash);

/**
 * The 64-byte Schnorr signature made of every participant's partial signature, or nothing. The
 * participants (distinct, list order) must aggregate to `aggregate`; each needs exactly one 66-byte
 * public nonce and one partial signature, with no entry for anyone else. Tweaks (32 bytes; true
 * for x-only) apply in list order and the first refused one fails the call. Every partial signature is verified before aggregation.
 */
std::optional<std::vector<uint8_t>> CombineMuSig2PartialSigs(const std::vector<CPubKey>& participants, const CPubKey& aggregate,
                                                             const std::vector<std::pair<uint256, bool>>& tweaks, const uint256& sighash,
                                                             const std::map<CPubKey, std::vector<uint8_t>>& pubnonces,
                                                             const std::map<CPubKey, uint256>& partial_sigs);

/** The aggregate as a depth-0 extended key with the fixed MuSig2 chain code, so it can be derived from. */
CExtPubKey MuSig2AggregateXpub(const CPubKey& aggregate);

#endif // ZELTAR_MUSIG_H
