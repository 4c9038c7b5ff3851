/*
 * Tests a set hash and the 3072-bit modular arithmetic beneath it. MuHash3072 keeps the set as a
 * fraction: inserted elements multiply the numerator and removed ones the denominator, so order
 * does not matter and a removal cancels an insertion. Finalize folds the fraction into one number
 * and hashes it, after which the set can go on changing. The BigNum3072 tests check
 * multiplication, inversion and division at the edges of the modulus, with Reduced bringing
 * results to one form before they are compared.
 */
#include <crypto/muhash.h>

#include <crypto/sha256.h>
#include <streams.h>
#include <test/crypto/hash_test_util.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <ios>
#include <random>
#include <string>
#include <vector>

namespace {

// Fixtures computed with Python integers, hashlib and an independent ChaCha20 (element -> SHA-256
// -> 384 keystream bytes, little-endian; result SHA-256 of the 384-byte little-endian value).
const std::string kEmptySet{"c85525462fdcf30a2c18d6f4b92923000974355c2477f59594d2c205a1d25add"};
const std::string kAppleBananaCherry{"ab8fb23467e0733d6f81e20acdaa4fd2b9689044db8ddf77244a6d03515e3f99"};
const std::string kAppleCherry{"62586e3b8701591f95265dde82844b160669c37e73e4c50c8d8946e0f9a4db7c"};

// The hash is taken by non-const reference because Finalize rewrites its internal fraction; the
// set it stands for stays the same.
std::string Result(MuHash3072& hash)
{
    uint256 out;
    hash.Finalize(out);
    return ToHex(std::span{out.data(), 32});
}

Bytes Element(const char* text) { return AsBytes(text); }

TEST(MuHash3072, EmptySetIsHashOfOne)
{
    MuHash3072 empty;
    EXPECT_EQ(Result(empty), kEmptySet);
}

TEST(MuHash3072, ResultDependsOnTheSetNotTheOrder)
{
    const std::vector<Bytes> elements{Element("apple"), Element("banana"), Element("cherry")};
    for (const std::vector<int>& order : std::vector<std::vector<int>>{{0, 1, 2}, {2, 0, 1}, {1, 2, 0}}) {
        MuHash3072 hash;
        for (int i : order) hash.Insert(elements[i]);
        EXPECT_EQ(Result(hash), kAppleBananaCherry);
    }
    // Constructing from an element must equal inserting it into an empty set.
    MuHash3072 from_constructor{elements[1]};
    from_constructor.Insert(elements[2]).Insert(elements[0]);
    EXPECT_EQ(Result(from_constructor), kAppleBananaCherry);
}

TEST(MuHash3072, RemovingUndoesInsertingAndFinalizeCanRepeat)
{
    MuHash3072 hash;
    hash.Insert(Element("apple")).Insert(Element("banana")).Insert(Element("cherry"));
    hash.Remove(Element("banana"));
    EXPECT_EQ(Result(hash), kAppleCherry);
    EXPECT_EQ(Result(hash), kAppleCherry);
    // Finalize folded the removal in; the set goes on changing from there.
    hash.Insert(Element("banana"));
    EXPECT_EQ(Result(hash), kAppleBananaCherry);

    // A removal may come before its insertion: x then stands in both numerator and denominator,
    // and the quotient is one again, as for the empty set.
    MuHash3072 removed_first;
    removed_first.Remove(Element("x")).Insert(Element("x"));
    EXPECT_EQ(Result(removed_first), kEmptySet);
}

TEST(MuHash3072, StoredStateKeepsNumeratorAndDenominatorAndRestoresTheSet)
{
    MuHash3072 hash;
    hash.Insert(Element("apple")).Insert(Element("banana")).Insert(Element("cherry"));
    hash.Remove(Element("banana"));
    DataStream stored;
    // Stored before any Finalize, which would fold the denominator away and leave nothing for the
    // check below to see.
    stored << hash;
    ASSERT_EQ(stored.size(), 768u);
    // A removal not yet folded in: the second half, the denominator, is not one.
    std::string one(384, '\0');
    one[0] = 1;
    EXPECT_NE(std::string(reinterpret_cast<const char*>(stored.data()) + 384, 384), one);

    // Reading goes through a copy, since the stored bytes are needed again for the truncated case.
    DataStream copy{stored};
    MuHash3072 restored;
    copy >> restored;
    EXPECT_EQ(Result(restored), kAppleCherry);
    restored.Insert(Element("banana"));
    EXPECT_EQ(Result(restored), kAppleBananaCherry);

    // One byte short of the two 384-byte halves, so reading must throw instead of accepting a
    // partial state.
    DataStream truncated{std::span{stored.data(), 767}};
    MuHash3072 partial;
    EXPECT_THROW(truncated >> partial, std::ios_base::failure);
}

TEST(MuHash3072, CombiningSetsEqualsInsertingAllElements)
{
    MuHash3072 a, b, all;
    a.Insert(Element("apple")).Insert(Element("cherry"));
    // Inserting and removing date leaves b equal to banana alone but with a denominator other than
    // one, so combining has to carry over both halves.
    b.Insert(Element("banana")).Insert(Element("date")).Remove(Element("date"));
    all.Insert(Element("apple")).Insert(Element("banana")).Insert(Element("cherry"));
    MuHash3072 combined{a};
    combined *= b;
    EXPECT_EQ(Result(combined), Result(all));
    // Division takes out what b contributed, here from a hash whose fraction Finalize has already
    // folded.
    combined /= b;
    EXPECT_EQ(Result(combined), kAppleCherry);
    EXPECT_EQ(Result(combined), Result(a));
}

// p = 2^3072 - 1103717 and neighbours, as 48 limbs.
BigNum3072 Number(uint64_t low, uint64_t rest)
{
    BigNum3072 n;
    n.limbs[0] = low;
    for (int i = 1; i < BigNum3072::LIMBS; ++i) n.limbs[i] = rest;
    return n;
}
constexpr uint64_t ALL_ONES{~uint64_t{0}};
// The lowest limb is 2^64 - 1103717 and the others are all ones, which together make 2^3072 -
// 1103717.
const BigNum3072 kModulus{Number(ALL_ONES - 1103717 + 1, ALL_ONES)};
const BigNum3072 kModulusMinusOne{Number(ALL_ONES - 1103717, ALL_ONES)};
const BigNum3072 kTopValue{Number(ALL_ONES, ALL_ONES)}; // 2^3072 - 1
const BigNum3072 kOne{Number(1, 0)};

// Compares limbs, not residues: p and 0 count as different, so values that may be unreduced go
// through Reduced first.
bool Same(const BigNum3072& a, const BigNum3072& b)
{
    return std::equal(std::begin(a.limbs), std::end(a.limbs), std::begin(b.limbs));
}

BigNum3072 Reduced(BigNum3072 n)
{
    // One subtraction is enough, because any 3072-bit number is less than twice the modulus.
    if (n.IsAtLeastModulus()) n.SubtractModulus();
    return n;
}

BigNum3072 Random(std::mt19937_64& rng)
{
    BigNum3072 n;
    for (uint64_t& limb : n.limbs) limb = rng();
    return Reduced(n);
}

TEST(BigNum3072, ModulusTestAndSubtraction)
{
    EXPECT_TRUE(kModulus.IsAtLeastModulus());
    EXPECT_TRUE(kTopValue.IsAtLeastModulus());
    EXPECT_FALSE(kModulusMinusOne.IsAtLeastModulus());
    // The lowest limb exceeds that of the modulus, but the higher limbs are smaller and must
    // decide the comparison.
    EXPECT_FALSE(Number(ALL_ONES, ALL_ONES - 1).IsAtLeastModulus());
    BigNum3072 p{kModulus};
    p.SubtractModulus();
    EXPECT_TRUE(Same(p, Number(0, 0)));
    BigNum3072 top{kTopValue};
    top.SubtractModulus();
    // (2^3072 - 1) - (2^3072 - 1103717) = 1103716.
    EXPECT_TRUE(Same(top, Number(1103716, 0)));
}

/** SHA-256 of the reduced value's 384 bytes, to compare with a Python fixture compactly. */
std::string Digest(const BigNum3072& n)
{
    unsigned char bytes[BigNum3072::BYTE_SIZE], digest[CSHA256::OUTPUT_SIZE];
    // A residue below 1103717 also fits as itself plus p, so without reduction equal results could
    // give different digests.
    Reduced(n).ToBytes(bytes);
    CSHA256().Write(bytes, sizeof(bytes)).Finalize(digest);
    return ToHex(digest);
}

BigNum3072 PatternNumber()
{
    BigNum3072 n;
    // The temporary from Pattern lives until the end of this statement, long enough for FromBytes
    // to read through the pointer.
    n.FromBytes(Pattern(BigNum3072::BYTE_SIZE).data());
    return n;
}

TEST(BigNum3072, MatchesIndependentBigIntegerResults)
{
    // (2^3072 - 6) * pattern mod p, and pattern^-1 mod p, pattern being bytes i mod 251 little-endian.
    BigNum3072 product{Number(ALL_ONES - 5, ALL_ONES)};
    // The left factor, 2^3072 - 6, is above the modulus, so this covers an unreduced operand too.
    product.Multiply(PatternNumber());
    EXPECT_EQ(Digest(product), "b7716d612b1750b55c2bbd7f9ffa175222c5ae323ca39a91ea061eb0277789df");
    EXPECT_EQ(Digest(PatternNumber().Inverse()), "378666941854912e496612336e0d0d16633576b57eee36137a1f12fe142f6766");
}

TEST(BigNum3072, MultiplyReducesOperandsAtOrAboveTheModulus)
{
    // (2^3072 - 1)^2 = 1103716^2 mod p, which Python gives as 1218189008656.
    BigNum3072 square{kTopValue};
    square.Multiply(kTopValue);
    EXPECT_TRUE(Same(Reduced(square), Number(1218189008656, 0)));

    std::mt19937_64 rng{3072};
    for (int i = 0; i < 20; ++i) {
        const BigNum3072 r{Random(rng)};
        BigNum3072 p_plus_one{kModulus};
        // No carry can arise, as the lowest limb of the modulus is more than a million below its
        // maximum.
        p_plus_one.limbs[0] += 1; // congruent to 1
        p_plus_one.Multiply(r);
        EXPECT_TRUE(Same(Reduced(p_plus_one), r));

        BigNum3072 by_top{r};
        by_top.Multiply(kTopValue); // times 1103716
        BigNum3072 by_small{r};
        by_small.Multiply(Number(1103716, 0));
        EXPECT_TRUE(Same(Reduced(by_top), Reduced(by_small)));
    }
}

TEST(BigNum3072, InverseUndoesMultiplication)
{
    EXPECT_TRUE(Same(kOne.Inverse(), kOne));
    // p - 1 is congruent to -1, whose square is 1, so it is its own inverse.
    EXPECT_TRUE(Same(kModulusMinusOne.Inverse(), kModulusMinusOne));
    std::mt19937_64 rng{12};
    for (int i = 0; i < 20; ++i) {
        const BigNum3072 a{Random(rng)};
        BigNum3072 product{a};
        product.Multiply(a.Inverse());
        EXPECT_TRUE(Same(Reduced(product), kOne)) << i;

        BigNum3072 quotient{Random(rng)};
        // Divide overwrites quotient, so the starting value is kept for the comparison. It came
        // from Random and is already reduced.
        const BigNum3072 dividend{quotient};
        quotient.Divide(a);
        quotient.Multiply(a);
        EXPECT_TRUE(Same(Reduced(quotient), dividend)) << i;
    }
}

} // namespace
