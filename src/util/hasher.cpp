/*
 * Gives each default-built hasher its own random key pair, so two of them almost surely disagree
 * about the same value. A copied hasher keeps its keys and still agrees with the original.
 */
#include <util/hasher.h>

#include <random.h>

std::pair<uint64_t, uint64_t> DrawSipHashKeys()
{
    // Two generators, so the keys come from unrelated keystreams.
    const uint64_t k0{FastRandomContext{}.Next64()};
    const uint64_t k1{FastRandomContext{}.Next64()};
    return {k0, k1};
}

SipHashState SipHashState::FromRandomKeys()
{
    const auto [k0, k1]{DrawSipHashKeys()};
    return FromKeys(k0, k1);
}

SaltedUint256Hasher::SaltedUint256Hasher() : m_state{SipHashState::FromRandomKeys()} {}

SaltedSipHasher::SaltedSipHasher()
{
    std::tie(m_k0, m_k1) = DrawSipHashKeys();
}

SaltedByteVectorHasher::SaltedByteVectorHasher()
{
    std::tie(m_k0, m_k1) = DrawSipHashKeys();
}
