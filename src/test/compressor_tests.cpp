/*
 * Pins the compact storage format of coins: amounts, output scripts and whole Coin records. Known
 * values are checked in both directions, mostly as hex text made by the small helpers, because
 * stored data must keep reading the same way. The remaining tests cover records that are damaged,
 * oversized or cut short, and check both the result and how far the stream was read.
 */
#include <compressor.h>

#include <coins.h>
#include <consensus/amount.h>
#include <streams.h>

#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// The coordinates of the secp256k1 generator point. MINUS_G_Y belongs to the same x on the curve
// but has the other parity: G_Y ends in b8 and is even, MINUS_G_Y ends in 77 and is odd.
const std::string G_X{"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
const std::string G_Y{"483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"};
const std::string MINUS_G_Y{"b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777"};
// Neither 0 nor 5 is the x of a curve point.
const std::string NO_POINT_X(64, '0');
const std::string HASH20{"0123456789abcdef0123456789abcdef01234567"};

CScript ScriptFromHex(const std::string& hex)
{
    const std::vector<unsigned char> bytes = HexBytes(hex);
    return CScript(bytes.data(), bytes.data() + bytes.size());
}

template <typename T>
std::string StoredHex(const T& value)
{
    DataStream s;
    s << value;
    return ToHexText(s);
}

// The wrapper is given a copy because the script arrives as const.
std::string StoredScriptHex(const CScript& script)
{
    CScript copy = script;
    return StoredHex(Using<ScriptCompression>(copy));
}

CScript ReadStoredScript(DataStream& s)
{
    CScript script;
    s >> Using<ScriptCompression>(script);
    return script;
}

std::string VarIntHex(uint64_t n)
{
    DataStream s;
    WriteVarInt(s, n);
    return ToHexText(s);
}
} // namespace

TEST(CompressCoinAmount, KnownValuesBothWays)
{
    // Up to nine trailing zeros are removed and counted as e. With e below 9 the last digit d is
    // split off and the code is 1 + 10 * (9 * n + d - 1) + e: 1234 gives n = 123, d = 4, e = 0 and
    // so 1 + 10 * 1110 = 11101. With e = 9 it is 1 + 10 * (n - 1) + 9: 5'000'000'000 leaves n = 5,
    // giving 50.
    const std::vector<std::pair<uint64_t, uint64_t>> cases{
        {0, 0},
        {1, 1},
        {5, 41},
        {9, 81},
        {10, 2},
        {11, 91},
        {100, 3},
        {1234, 11101},
        {100'000'000, 9},
        {1'000'000'000, 10},
        {5'000'000'000, 50},
        {10'000'000'000, 100},
        {123'456'789, 1'111'111'101},
        {2'100'000'000'000'000, 21'000'000},
    };
    for (const auto& [amount, compressed] : cases) {
        EXPECT_EQ(CompressCoinAmount(amount), compressed) << amount;
        EXPECT_EQ(DecompressCoinAmount(compressed), amount) << compressed;
    }
}

TEST(CompressCoinAmount, EveryAmountComesBackExactly)
{
    // Three ranges are walked together: the smallest amounts, whole coins, and the amounts just
    // below the maximum.
    for (uint64_t n = 0; n <= 100'000; ++n) {
        ASSERT_EQ(DecompressCoinAmount(CompressCoinAmount(n)), n);
        ASSERT_EQ(DecompressCoinAmount(CompressCoinAmount(n * COIN)), n * COIN);
        ASSERT_EQ(DecompressCoinAmount(CompressCoinAmount(MAX_MONEY - n)), MAX_MONEY - n);
    }
    // Every code decodes to an amount that encodes back to it.
    for (uint64_t x = 0; x <= 100'000; ++x) ASSERT_EQ(CompressCoinAmount(DecompressCoinAmount(x)), x);
}

TEST(CompressCoinAmount, CodesNoAmountEncodesToStillDecodeAsBefore)
{
    // Codes only a damaged or forged record holds: the result wraps modulo 2^64 as it always did,
    // for validation's money-range check to reject.
    const std::vector<std::pair<uint64_t, uint64_t>> cases{
        {0xffffffffffffffff, 2'049'638'230'412'174'624},
        {0xfffffffffffffffe, 2'049'638'230'412'172'624},
        {0xfffffffffffffff6, 2'049'638'230'412'094'624},
        {0x8000000000000008, 10'248'191'152'060'973'120u},
        {0x8ac7230489e80000, 11'515'845'246'265'065'472u},
    };
    // In the first row, subtracting 1 leaves a last digit of 4, the exponent. The rest splits into
    // n = 204'963'823'041'217'240 and d = 2, and (10 * n + d) * 10^4 exceeds 64 bits, leaving the
    // listed remainder.
    for (const auto& [code, amount] : cases) EXPECT_EQ(DecompressCoinAmount(code), amount) << code;
}

TEST(CompressTxOutScript, StorageFormsByteForByte)
{
    struct Case {
        const char* what;
        std::string script;
        std::string stored;
    };
    // The opcodes around the hash are fixed for this script type, so storing the form number and
    // the 20 bytes is enough to rebuild it.
    const std::string p2pkh = "76a914" + HASH20 + "88ac";
    const std::string uncompressed_even = "4104" + G_X + G_Y + "ac";
    // Forms 0 to 5 are followed by a hash or an x coordinate. Any other script is stored whole
    // after its length plus 6: 25 bytes give 0x1f, 35 give 0x29, 67 give 0x49 and an empty script
    // 06. Forms 4 and 5 keep only the parity of y, so a key off the curve must be stored whole, as
    // its y could not be recomputed. Hybrid keys are stored whole too, since their leading byte
    // would be lost.
    const std::vector<Case> cases{
        {"pay to key hash", p2pkh, "00" + HASH20},
        {"pay to script hash", "a914" + HASH20 + "87", "01" + HASH20},
        {"compressed key, even y", "2102" + G_X + "ac", "02" + G_X},
        {"compressed key, odd y", "2103" + G_X + "ac", "03" + G_X},
        {"valid uncompressed key, even y", uncompressed_even, "04" + G_X},
        {"valid uncompressed key, odd y", "4104" + G_X + MINUS_G_Y + "ac", "05" + G_X},
        {"key hash with a wrong last byte", "76a914" + HASH20 + "88ad", "1f76a914" + HASH20 + "88ad"},
        {"35 bytes with an 04 key", "2104" + G_X + "ac", "292104" + G_X + "ac"},
        {"35 bytes with an 05 key", "2105" + G_X + "ac", "292105" + G_X + "ac"},
        {"hybrid key 06", "4106" + G_X + G_Y + "ac", "494106" + G_X + G_Y + "ac"},
        {"hybrid key 07", "4107" + G_X + MINUS_G_Y + "ac", "494107" + G_X + MINUS_G_Y + "ac"},
        {"uncompressed key off the curve", "4104" + G_X + MINUS_G_Y.substr(0, 62) + "00ac", "494104" + G_X + MINUS_G_Y.substr(0, 62) + "00ac"},
        {"empty", "", "06"},
    };
    for (const auto& c : cases) {
        const CScript script = ScriptFromHex(c.script);
        EXPECT_EQ(StoredScriptHex(script), c.stored) << c.what;
        DataStream s{HexBytes(c.stored)};
        EXPECT_EQ(ReadStoredScript(s), script) << c.what;
        // Nothing may be left over, so the reader takes exactly the bytes the writer produced.
        EXPECT_TRUE(s.empty()) << c.what;
    }
}

TEST(CompressTxOutScript, NoMatchLeavesTheOutputAlone)
{
    CompressedScript out;
    out.push_back(0x42);
    // This is the pay-to-script-hash pattern with 88 in place of the final 87, so it is one byte
    // away from a match.
    EXPECT_FALSE(CompressTxOutScript(ScriptFromHex("a914" + HASH20 + "88"), out));
    EXPECT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0], 0x42);
}

TEST(DecompressTxOutScript, FailsOnUnknownFormOrNoPoint)
{
    const std::vector<unsigned char> x = HexBytes(NO_POINT_X);
    // These two forms must recompute y from x, which is impossible here. The script passed in has
    // to keep its old content, 51.
    for (unsigned int form : {4U, 5U}) {
        CScript script = ScriptFromHex("51");
        EXPECT_FALSE(DecompressTxOutScript(script, form, x));
        EXPECT_EQ(script, ScriptFromHex("51"));
    }
    CScript script = ScriptFromHex("51");
    // Form 6 is the first number past the special forms, which is also why its payload size below
    // is 0.
    EXPECT_FALSE(DecompressTxOutScript(script, 6, {}));
    EXPECT_EQ(script, ScriptFromHex("51"));
    EXPECT_EQ(SpecialScriptSize(0), 20U);
    EXPECT_EQ(SpecialScriptSize(5), 32U);
    EXPECT_EQ(SpecialScriptSize(6), 0U);
}

TEST(ScriptCompression, PayloadThatIsNoCurvePointReadsAsOpReturn)
{
    for (const char* form : {"04", "05"}) {
        // A marker byte after the record shows the reader stopped exactly after the payload.
        DataStream s{HexBytes(form + NO_POINT_X + "ee")};
        // The bad key gives a lone OP_RETURN instead of an error, and its 32 payload bytes are
        // still consumed, so the next record is read from the right place.
        EXPECT_EQ(ReadStoredScript(s), ScriptFromHex("6a")) << form;
        ASSERT_EQ(s.size(), 1U);
        EXPECT_EQ(s[0], std::byte{0xee});
    }
}

TEST(ScriptCompression, OverlongRawScriptReadsAsOpReturnAndIsSkipped)
{
    // Two hex digits make a byte, so this is 10'001 bytes, one above the limit, stored with the
    // number 10'001 + 6 = 10'007. The script below has exactly 10'000 bytes and comes back intact.
    const std::string filler(2 * 10'001, 'a');
    DataStream over{HexBytes(VarIntHex(10'007) + filler + "ee")};
    EXPECT_EQ(ReadStoredScript(over), ScriptFromHex("6a"));
    ASSERT_EQ(over.size(), 1U);

    const std::string exact(2 * 10'000, 'a');
    DataStream limit{HexBytes(VarIntHex(10'006) + exact + "ee")};
    EXPECT_EQ(ReadStoredScript(limit), ScriptFromHex(exact));
    ASSERT_EQ(limit.size(), 1U);
}

TEST(ScriptCompression, TruncatedRecordsFailAsStreamErrors)
{
    // 38 hex digits are 19 bytes, one short of the hash that form 0 requires.
    DataStream special{HexBytes("00" + HASH20.substr(0, 38))};
    EXPECT_TRUE(FailsWithStreamError([&] { ReadStoredScript(special); }, "DataStream::read(): end of data"));
    // The record announces 10'001 bytes but holds one. An overlong script is skipped, not read, so
    // the error comes from ignore().
    DataStream skipped{HexBytes(VarIntHex(10'007) + "aa")};
    EXPECT_TRUE(FailsWithStreamError([&] { ReadStoredScript(skipped); }, "DataStream::ignore(): end of data"));
}

TEST(CoinStorage, HeightAndFlagCodeThenCompressedOutput)
{
    const CScript p2pkh = ScriptFromHex("76a914" + HASH20 + "88ac");
    // Height and coinbase flag share one number, height * 2 + flag: 201 here and 200 for the
    // ordinary coin. As a VarInt 201 takes two bytes, 80 49, because the first stands for 128 and
    // 0x49 adds 73.
    const Coin coinbase{CTxOut{5'000'000'000, p2pkh}, 100, true};
    const Coin ordinary{CTxOut{5'000'000'000, p2pkh}, 100, false};
    // VarInt 201 and 200, amount code 50, form 0.
    EXPECT_EQ(StoredHex(coinbase), "8049" "32" "00" + HASH20);
    EXPECT_EQ(StoredHex(ordinary), "8048" "32" "00" + HASH20);

    for (const Coin* coin : {&coinbase, &ordinary}) {
        DataStream s;
        s << *coin;
        Coin read;
        s >> read;
        EXPECT_EQ(read.out, coin->out);
        EXPECT_EQ(read.nHeight, 100U);
        EXPECT_EQ(read.IsCoinBase(), coin->IsCoinBase());
    }

    // The largest height survives in 31 bits.
    const Coin high{CTxOut{1, p2pkh}, 0x7fffffff, true};
    // The shared number is 0x7fffffff * 2 + 1 = 0xffffffff, which just fills 32 bits; a greater
    // height would not fit.
    DataStream s;
    s << high;
    Coin read;
    s >> read;
    EXPECT_EQ(read.nHeight, 0x7fffffffU);
    EXPECT_TRUE(read.IsCoinBase());
}

TEST(CoinStorageDeathTest, StoringASpentCoinStops)
{
    DataStream s;
    // A default-constructed coin counts as spent and has no output to store, so writing it must
    // stop the process at the assertion.
    const Coin spent;
    EXPECT_DEATH(s << spent, "!IsSpent\\(\\)");
}
