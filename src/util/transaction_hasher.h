// Randomly salted SipHash functors for hash maps and sets keyed by transaction ids, witness ids and
// outpoints (the coins cache, the mempool indexes, the orphan pool, package checks). They live beside
// the transaction types; the plain-value hashers are in util/hasher.h. Building one draws from the
// process random state; a built one is read-only and may be shared between threads.
#ifndef ZELTAR_UTIL_TRANSACTION_HASHER_H
#define ZELTAR_UTIL_TRANSACTION_HASHER_H

#include <crypto/siphash.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <util/hasher.h>

#include <cstddef>
#include <span>

class SaltedTxidHasher
{
public:
    SaltedTxidHasher();
    size_t operator()(const Txid& txid) const
    {
        return SipHashUint256Salted(m_state.v, std::span<const unsigned char, 32>{txid.begin(), 32});
    }

private:
    SipHashState m_state;
};

class SaltedWtxidHasher
{
public:
    SaltedWtxidHasher();
    size_t operator()(const Wtxid& wtxid) const
    {
        return SipHashUint256Salted(m_state.v, std::span<const unsigned char, 32>{wtxid.begin(), 32});
    }

private:
    SipHashState m_state;
};

/** The id's 32 bytes and the output index; deterministic gives the same buckets in every run. */
class SaltedOutpointHasher
{
public:
    explicit SaltedOutpointHasher(bool deterministic = false);
    size_t operator()(const COutPoint& outpoint) const
    {
        return SipHashUint256ExtraSalted(m_state.v, std::span<const unsigned char, 32>{outpoint.hash.begin(), 32}, outpoint.n);
    }

private:
    static constexpr SipHashState DETERMINISTIC_STATE{{0xfdeef24377d2e893ULL, 0x906d7f4f57e7df86ULL, 0xe2f8f84369c4ff87ULL, 0x8067694c40f7d598ULL}};

    SipHashState m_state;
};

#endif // ZELTAR_UTIL_TRANSACTION_HASHER_H
