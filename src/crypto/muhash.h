// MuHash3072: an order-independent hash of a set of byte strings, kept as a product of per-element
// numbers modulo the prime 2^3072 - 1103717; elements can be removed and sets combined or split.
// The coin statistics keep the UTXO set hash with it. Plain values owned by one user at a time;
// everything they hash is public, so only the cipher used for the element mapping is constant-time.
#ifndef ZELTAR_CRYPTO_MUHASH_H
#define ZELTAR_CRYPTO_MUHASH_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

class uint256;

/** A number below 2^3072 taken modulo p = 2^3072 - 1103717; values in [p, 2^3072) stand for value - p. */
class BigNum3072
{
public:
    static constexpr size_t BYTE_SIZE{384};
    static constexpr int LIMBS{48};
    /** 2^3072 - p: 2^3072 is congruent to this modulo p, which every reduction uses. */
    static constexpr uint64_t MAX_PRIME_DIFF{1103717};

    uint64_t limbs[LIMBS];

    void SetToOne();
    /** 384 bytes, the whole number little-endian. */
    void FromBytes(const unsigned char data[BYTE_SIZE]);
    void ToBytes(unsigned char out[BYTE_SIZE]) const;

    bool IsAtLeastModulus() const;
    /** value - p for a value in [p, 2^3072). */
    void SubtractModulus();
    /** this = this * b mod p; both may lie anywhere below 2^3072. */
    void Multiply(const BigNum3072& b);
    /** The inverse modulo p of a value below p, in variable time (public data only). */
    BigNum3072 Inverse() const;
    /** this = this * b^-1 mod p. */
    void Divide(const BigNum3072& b);
};

class MuHash3072
{
    BigNum3072 m_numerator;
    BigNum3072 m_denominator; // removals are collected apart so the inversion waits for Finalize

    static BigNum3072 MapToBigNum(std::span<const unsigned char> in);

public:
    /** The empty set. */
    MuHash3072() noexcept;
    /** The set holding in alone. */
    explicit MuHash3072(std::span<const unsigned char> in) noexcept;

    MuHash3072& Insert(std::span<const unsigned char> in) noexcept;
    MuHash3072& Remove(std::span<const unsigned char> in) noexcept;
    /** Union with a disjoint set. */
    MuHash3072& operator*=(const MuHash3072& mul) noexcept;
    /** Takes away a set contained in this one. */
    MuHash3072& operator/=(const MuHash3072& div) noexcept;

    /** The 32-byte set hash. Folds the removals into the numerator; the set stays as it was. */
    void Finalize(uint256& out) noexcept;

    /** 768 bytes: the numerator, then the denominator, each 48 limbs little-endian, least significant first. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        unsigned char bytes[BigNum3072::BYTE_SIZE];
        for (const BigNum3072* number : {&m_numerator, &m_denominator}) {
            number->ToBytes(bytes);
            s.write(std::as_bytes(std::span{bytes}));
        }
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        unsigned char bytes[BigNum3072::BYTE_SIZE];
        for (BigNum3072* number : {&m_numerator, &m_denominator}) {
            s.read(std::as_writable_bytes(std::span{bytes}));
            number->FromBytes(bytes);
        }
    }
};

#endif // ZELTAR_CRYPTO_MUHASH_H
