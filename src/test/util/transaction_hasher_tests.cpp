/*
 * Checks that the salted hashers are stable within an object and differ between objects, and that
 * the deterministic outpoint hasher gives reproducible results. Random hashers can only be
 * compared with each other, while the deterministic one is held against a fixed number and two
 * separate SipHash computations. The tests share one id made of counting bytes.
 */
#include <util/transaction_hasher.h>

#include <crypto/siphash.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The bytes are 0 to 31, all different, so reading them in another order changes the hash input.
uint256 CountingValue()
{
    uint256 value;
    for (unsigned i{0}; i < 32; ++i) value.data()[i] = static_cast<unsigned char>(i);
    return value;
}

const Txid COUNTING_TXID{Txid::FromUint256(CountingValue())};

TEST(SaltedTxidHasher, EachObjectHasItsOwnStableSalt)
{
    const SaltedTxidHasher a;
    const SaltedTxidHasher b;
    EXPECT_EQ(a(COUNTING_TXID), a(COUNTING_TXID));
    // The salts are random, so this inequality is overwhelmingly likely rather than certain.
    EXPECT_NE(a(COUNTING_TXID), b(COUNTING_TXID));

    const Wtxid wtxid{Wtxid::FromUint256(CountingValue())};
    const SaltedWtxidHasher c;
    const SaltedWtxidHasher d;
    EXPECT_EQ(c(wtxid), c(wtxid));
    EXPECT_NE(c(wtxid), d(wtxid));
}

TEST(SaltedOutpointHasher, DeterministicHasherUsesTheFixedKeys)
{
    // The fixed keyed state, and the keys it comes from: SipHash over the id and the LE index.
    const uint64_t state[4]{0xfdeef24377d2e893, 0x906d7f4f57e7df86, 0xe2f8f84369c4ff87, 0x8067694c40f7d598};
    // SipHash XORs its constants with the keys, so state[0] and state[2] come from k0, the other
    // two from k1. Change keys and state together.
    const uint64_t k0{0x8e819f2607a18de6}, k1{0xf4020d2e3983b0eb};
    const SaltedOutpointHasher hasher{true};
    const SaltedOutpointHasher twin{true};
    const COutPoint outpoint{COUNTING_TXID, 5};

    EXPECT_EQ(hasher(outpoint), 0x0e02d118756df440ULL);
    EXPECT_EQ(twin(outpoint), hasher(outpoint));
    for (const uint32_t n : {0U, 1U, 0xffffffffU}) {
        const COutPoint other{COUNTING_TXID, n};
        EXPECT_EQ(hasher(other), SipHashUint256ExtraSalted(state, std::span<const unsigned char, 32>{COUNTING_TXID.begin(), 32}, n));
        // Lowest byte first whatever the host's byte order: n = 1 gives 1, 0, 0, 0.
        const unsigned char index[4]{static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                     static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
        EXPECT_EQ(hasher(other), SipHasher(k0, k1).Write(CountingValue()).Write(index).Finalize());
    }
}

TEST(SaltedOutpointHasher, RandomHashersHashIdAndIndex)
{
    const SaltedOutpointHasher a;
    const SaltedOutpointHasher b;
    const COutPoint outpoint{COUNTING_TXID, 5};
    EXPECT_EQ(a(outpoint), a(outpoint));
    EXPECT_NE(a(outpoint), b(outpoint));
    EXPECT_NE(a(outpoint), a(COutPoint{COUNTING_TXID, 6}));
}

} // namespace
