#include <pubkey.h>

#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {
// The group generator G (SEC 2), compressed and in full.
const std::string G_X{"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
const std::string G_Y{"483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"};
// y of -G, the odd root for the same x.
const std::string MINUS_G_Y{"b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777"};
// x^3 + 7 has no square root modulo p for x = 0.
const std::string NO_POINT_X(64, '0');

CPubKey Key(const std::string& hex)
{
    const std::vector<unsigned char> bytes = HexBytes(hex);
    return CPubKey{bytes};
}

std::vector<unsigned char> Bytes(const CPubKey& key)
{
    return {key.begin(), key.end()};
}
} // namespace

TEST(CPubKey, LengthComesFromTheHeader)
{
    struct Case {
        std::string hex;
        unsigned int size;
    };
    const std::vector<Case> cases{
        {"02" + G_X, 33},
        {"03" + G_X, 33},
        {"04" + G_X + G_Y, 65},
        {"06" + G_X + G_Y, 65},
        {"07" + G_X + MINUS_G_Y, 65},
        {"04" + G_X, 0},         // header asks for 65
        {"02" + G_X + G_Y, 0},   // header asks for 33
        {"05" + G_X + G_Y, 0},   // no such header
        {"", 0},
    };
    for (const auto& c : cases) {
        const CPubKey key = Key(c.hex);
        EXPECT_EQ(key.size(), c.size) << c.hex;
        EXPECT_EQ(key.IsValid(), c.size != 0) << c.hex;
        EXPECT_EQ(key.IsCompressed(), c.size == 33) << c.hex;
        if (c.size) {
            EXPECT_EQ(Bytes(key), HexBytes(c.hex));
        }
    }
    EXPECT_FALSE(CPubKey().IsValid());
}

TEST(CPubKey, FullValidityAsksTheCurve)
{
    EXPECT_TRUE(Key("02" + G_X).IsFullyValid());
    EXPECT_TRUE(Key("04" + G_X + G_Y).IsFullyValid());
    EXPECT_TRUE(Key("07" + G_X + MINUS_G_Y).IsFullyValid());
    EXPECT_FALSE(Key("04" + G_X + MINUS_G_Y.substr(0, 62) + "00").IsFullyValid());
    EXPECT_FALSE(Key("02" + NO_POINT_X).IsFullyValid());
    // Hybrid header whose parity contradicts y.
    EXPECT_FALSE(Key("06" + G_X + MINUS_G_Y).IsFullyValid());
    EXPECT_FALSE(CPubKey().IsFullyValid());
}

TEST(CPubKey, DecompressGivesTheFullPointOrLeavesTheKey)
{
    CPubKey even = Key("02" + G_X);
    ASSERT_TRUE(even.Decompress());
    EXPECT_EQ(Bytes(even), HexBytes("04" + G_X + G_Y));

    CPubKey odd = Key("03" + G_X);
    ASSERT_TRUE(odd.Decompress());
    EXPECT_EQ(Bytes(odd), HexBytes("04" + G_X + MINUS_G_Y));

    CPubKey hybrid = Key("06" + G_X + G_Y);
    ASSERT_TRUE(hybrid.Decompress());
    EXPECT_EQ(Bytes(hybrid), HexBytes("04" + G_X + G_Y));

    CPubKey off_curve = Key("02" + NO_POINT_X);
    EXPECT_FALSE(off_curve.Decompress());
    EXPECT_EQ(Bytes(off_curve), HexBytes("02" + NO_POINT_X));

    CPubKey invalid;
    EXPECT_FALSE(invalid.Decompress());
    EXPECT_FALSE(invalid.IsValid());
}

TEST(CPubKey, EqualityAndOrderLookOnlyAtBytesInUse)
{
    // Same header and bytes in use: equal whatever lies behind them.
    CPubKey a = Key("04" + G_X + G_Y);
    CPubKey b = Key("02" + G_X);
    a.Set(b.begin(), b.end());
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b || b < a);

    // Header first: an 03 key sorts after every 02 key, then bytes compare unsigned.
    std::map<CPubKey, int> keys;
    keys[Key("03" + std::string(64, '0'))] = 3;
    keys[Key("02" + std::string(64, 'f'))] = 2;
    keys[Key("02" + std::string(62, '0') + "80")] = 1;
    keys[Key("04" + G_X + G_Y)] = 4;
    int expected = 1;
    for (const auto& [key, order] : keys) EXPECT_EQ(order, expected++);

    CPubKey x, y;
    EXPECT_TRUE(x == y);
    y.Set(b.begin(), b.begin()); // an empty range makes the key invalid as well
    EXPECT_TRUE(x == y);
}
