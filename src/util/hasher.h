// Randomly salted SipHash functors for hash maps and sets keyed by 256-bit values and byte strings:
// a per-object salt keeps peers from aiming keys at one bucket, and no salt survives a restart.
// The functors for transaction ids and outpoints sit with the transaction types (util/transaction_hasher.h).
// Building one draws from the process random state (thread-safe); a built one is read-only and may be
// shared between threads.
#ifndef ZELTAR_UTIL_HASHER_H
#define ZELTAR_UTIL_HASHER_H

#include <crypto/siphash.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

/** Two fresh keys: the first word of each of two newly seeded fast generators. */
std::pair<uint64_t, uint64_t> DrawSipHashKeys();

/** The SipHash-2-4 state right after keying, so each hash skips the key schedule. */
struct SipHashState {
    uint64_t v[4];

    static constexpr SipHashState FromKeys(uint64_t k0, uint64_t k1)
    {
        return {{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL}};
    }
    static SipHashState FromRandomKeys();
};

class SaltedUint256Hasher
{
public:
    SaltedUint256Hasher();
    /** Fixed keys, for callers that must reproduce the hashes. */
    SaltedUint256Hasher(uint64_t k0, uint64_t k1) : m_state{SipHashState::FromKeys(k0, k1)} {}
    size_t operator()(const uint256& value) const
    {
        return SipHashUint256Salted(m_state.v, std::span<const unsigned char, 32>{value.begin(), 32});
    }

private:
    SipHashState m_state;
};

/** SipHash of any byte span under its own random keys. */
class SaltedSipHasher
{
public:
    SaltedSipHasher();
    size_t operator()(std::span<const unsigned char> bytes) const { return SipHasher{m_k0, m_k1}.Write(bytes).Finalize(); }

private:
    uint64_t m_k0;
    uint64_t m_k1;
};

/** The same for byte vectors (block-filter element sets, block scans). */
class SaltedByteVectorHasher
{
public:
    SaltedByteVectorHasher();
    size_t operator()(const std::vector<unsigned char>& bytes) const { return SipHasher{m_k0, m_k1}.Write(bytes).Finalize(); }

private:
    uint64_t m_k0;
    uint64_t m_k1;
};

#endif // ZELTAR_UTIL_HASHER_H
