/*
 * Checks that the salted hashers give equal results for equal input within one object and
 * different results across objects. SipHashState is compared with a SipHasher given the same keys,
 * which ties the stored starting state to the full computation.
 */
#include <util/hasher.h>

#include <crypto/siphash.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <span>
#include <vector>

namespace {

// Gives the bytes 0 to 31 in order, so a swapped or skipped byte would change the hash.
uint256 CountingValue()
{
    uint256 value;
    for (unsigned i{0}; i < 32; ++i) value.data()[i] = static_cast<unsigned char>(i);
    return value;
}

TEST(SipHashState, StartsFromTheKeyedSipHashState)
{
    // Hashing from the stored state equals keying a SipHasher afresh.
    const SipHashState state{SipHashState::FromKeys(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL)};
    const uint256 value{CountingValue()};
    EXPECT_EQ(SipHashUint256Salted(state.v, std::span<const unsigned char, 32>{value.begin(), 32}),
              SipHasher(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL).Write(value).Finalize());
}

TEST(SaltedUint256Hasher, EachObjectHasItsOwnStableSalt)
{
    const uint256 value{CountingValue()};
    const SaltedUint256Hasher a;
    const SaltedUint256Hasher b;
    EXPECT_EQ(a(value), a(value));
    EXPECT_NE(a(value), b(value));
    // A copy takes the salt along; only a newly built hasher gets its own.
    const SaltedUint256Hasher copy{a};
    EXPECT_EQ(copy(value), a(value));
}

template <typename Hasher>
void ExpectEqualBytesHashEqualAndSaltsDiffer()
{
    // Nine bytes are one more than SipHash's eight-byte word, so the byte that differs in other
    // lies in the final partial word.
    const std::vector<unsigned char> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // A separate buffer with equal contents shows that the hash depends on the bytes, not on their
    // address.
    const std::vector<unsigned char> same{bytes};
    const std::vector<unsigned char> other{1, 2, 3, 4, 5, 6, 7, 8, 10};
    const Hasher first;
    const Hasher second;
    EXPECT_EQ(first(bytes), first(same));
    EXPECT_NE(first(bytes), first(other));
    EXPECT_NE(first(bytes), second(bytes));
}

TEST(SaltedSipHasher, EqualBytesHashEqualAndSaltsDiffer) { ExpectEqualBytesHashEqualAndSaltsDiffer<SaltedSipHasher>(); }

TEST(SaltedByteVectorHasher, EqualBytesHashEqualAndSaltsDiffer) { ExpectEqualBytesHashEqualAndSaltsDiffer<SaltedByteVectorHasher>(); }

} // namespace
