/*
 * Checks the two byte forms of a transaction, the hashes and sizes derived from them, and the text
 * and value helpers. Most encoding tests start from LegacyFixture, whose bytes are spelled out in
 * kLegacyHex, and add witness stacks where the extended form is wanted. Encoded and Decoded carry
 * a transaction to bytes and back under given parameters, which decide whether witnesses may
 * appear. The decoding tests feed hand-made bytes to a reader and compare the exact error text, so
 * a changed message fails them as well.
 */
#include <primitives/transaction.h>

#include <consensus/amount.h>
#include <hash.h>
#include <streams.h>
#include <test/util/hexbytes.h>
#include <tx_ser_params.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The decoder's allocation steps assume these record sizes.
static_assert(sizeof(CTxIn) == 112);
static_assert(sizeof(CTxOut) == 48);

CScript ScriptOf(const std::vector<unsigned char>& bytes) { return CScript(bytes.data(), bytes.data() + bytes.size()); }

// The digits are in display order, the reverse of the stored bytes. The result is dereferenced
// unchecked, so the text must be a valid hash of 64 digits.
uint256 HashOf(std::string_view shown_hex) { return *uint256::FromHex(shown_hex); }

// With 32 equal bytes the stored and displayed orders look the same, so expected strings need no
// reversing.
Txid TxidFilled(unsigned char byte)
{
    std::vector<unsigned char> bytes(32, byte);
    return Txid::FromUint256(uint256{bytes});
}

// Calling params with the transaction wraps it together with the witness choice, so one helper
// writes either form, for mutable and immutable transactions alike.
template <typename Params, typename T>
std::vector<unsigned char> Encoded(const Params& params, const T& tx)
{
    DataStream ds;
    ds << params(tx);
    std::vector<unsigned char> out;
    for (std::byte b : ds) out.push_back(static_cast<unsigned char>(b));
    return out;
}

// Bytes left after the transaction fail the calling test, but the transaction is still returned.
// Stream errors are not caught here and reach the caller as exceptions.
CMutableTransaction Decoded(const TxSerParams& params, const std::vector<unsigned char>& bytes)
{
    SpanReader reader{bytes};
    CMutableTransaction tx;
    reader >> params(tx);
    EXPECT_TRUE(reader.empty()) << "bytes left over";
    return tx;
}

// Two inputs (the second with sequence 0xfffffffe and a 2-byte scriptSig) and one output.
constexpr std::string_view kLegacyHex =
    "02000000"
    "02"
    "1111111111111111111111111111111111111111111111111111111111111111" "00000000" "00" "ffffffff"
    "2222222222222222222222222222222222222222222222222222222222222222" "01000000" "02aabb" "feffffff"
    "01"
    "40420f0000000000" "03510087"
    "44332211";

// Must stay in step with kLegacyHex field by field. The value 1'000'000 is 0x0f4240, written as
// 40420f0000000000, and the first input relies on the defaults: an empty scriptSig and sequence
// 0xffffffff.
CMutableTransaction LegacyFixture()
{
    CMutableTransaction tx;
    tx.vin.emplace_back(TxidFilled(0x11), 0);
    tx.vin.emplace_back(TxidFilled(0x22), 1, ScriptOf({0xaa, 0xbb}), 0xfffffffe);
    tx.vout.emplace_back(1'000'000, ScriptOf({0x51, 0x00, 0x87}));
    tx.nLockTime = 0x11223344;
    return tx;
}

TEST(TransactionEncoding, WithoutWitnessDataUsesTheLegacyFormEvenWhenWitnessesAreAllowed)
{
    const CTransaction tx{LegacyFixture()};
    const auto legacy = HexBytes(kLegacyHex);
    EXPECT_EQ(Encoded(TX_SER_NO_WITNESS, tx), legacy);
    EXPECT_EQ(Encoded(TX_SER_WITH_WITNESS, tx), legacy);
    EXPECT_FALSE(tx.HasWitness());
    EXPECT_EQ(tx.GetHash().ToUint256(), Hash(legacy));
    // With no witness there is one byte form, so both hashes are taken over the same bytes.
    EXPECT_EQ(tx.GetWitnessHash().ToUint256(), tx.GetHash().ToUint256());
    EXPECT_EQ(LegacyFixture().GetHash(), tx.GetHash());
}

TEST(TransactionEncoding, OneNonEmptyStackSelectsTheExtendedForm)
{
    CMutableTransaction mtx = LegacyFixture();
    // Only the second input gets a stack, yet the first must still write a record, a zero count.
    // The empty item counts as an item and is written as a zero length.
    mtx.vin[1].scriptWitness.stack = {{0xde, 0xad}, {}};
    const CTransaction tx{mtx};

    // Cutting 8 digits from each end of the legacy hex removes the version and the lock time. The
    // marker and flag can then go right after the version, and the witness records right before
    // the lock time.
    const std::string extended_hex = std::string{"02000000"} + "0001" + std::string{kLegacyHex.substr(8, kLegacyHex.size() - 16)} +
                                     "00"           // first input: no witness
                                     "02" "02dead" "00" // second input: two items, one empty
                                     "44332211";
    const auto extended = HexBytes(extended_hex);
    const auto legacy = HexBytes(kLegacyHex);

    EXPECT_TRUE(tx.HasWitness());
    EXPECT_TRUE(mtx.HasWitness());
    EXPECT_EQ(Encoded(TX_SER_WITH_WITNESS, tx), extended);
    EXPECT_EQ(Encoded(TX_SER_WITH_WITNESS, mtx), extended);
    EXPECT_EQ(Encoded(TX_SER_NO_WITNESS, tx), legacy);
    // The txid ignores witnesses and hashes the legacy bytes; the witness hash covers the extended
    // bytes. That is why the same txid can belong to different witness hashes.
    EXPECT_EQ(tx.GetHash().ToUint256(), Hash(legacy));
    EXPECT_EQ(tx.GetWitnessHash().ToUint256(), Hash(extended));
    EXPECT_EQ(mtx.GetHash(), tx.GetHash());
}

TEST(TransactionEncoding, BothFormsRoundTrip)
{
    CMutableTransaction with_witness = LegacyFixture();
    // 300 is above 252, so the item's length needs the three-byte prefix fd 2c 01 on the way out
    // and back.
    with_witness.vin[0].scriptWitness.stack = {std::vector<unsigned char>(300, 0x5a)};
    for (const CMutableTransaction& original : {LegacyFixture(), with_witness}) {
        const CTransaction tx{original};
        const auto bytes = Encoded(TX_SER_WITH_WITNESS, tx);
        const CTransaction back{Decoded(TX_SER_WITH_WITNESS, bytes)};
        EXPECT_EQ(Encoded(TX_SER_WITH_WITNESS, back), bytes);
        EXPECT_EQ(back.GetWitnessHash(), tx.GetWitnessHash());
        EXPECT_EQ(back.GetHash(), tx.GetHash());

        // Writing without witnesses drops the stacks for good: the decoded copy keeps the txid but
        // has no witness.
        const auto legacy = Encoded(TX_SER_NO_WITNESS, tx);
        const CTransaction stripped{Decoded(TX_SER_NO_WITNESS, legacy)};
        EXPECT_EQ(stripped.GetHash(), tx.GetHash());
        EXPECT_FALSE(stripped.HasWitness());
    }
}

TEST(TransactionEncoding, CountedSizeMatchesTheBytesWritten)
{
    // Lengths at the CompactSize boundaries, so one-byte and three-byte prefixes both appear.
    CMutableTransaction mtx = LegacyFixture();
    // 253 is the first length that takes a three-byte prefix, here fd fd 00.
    mtx.vout.emplace_back(5, ScriptOf(std::vector<unsigned char>(253, 0x6a)));
    // This copy has to be made before the stacks are set below, or both transactions would carry a
    // witness.
    const CTransaction without{mtx};
    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(252, 1), std::vector<unsigned char>(253, 2)};
    const CTransaction with{mtx};

    for (const CTransaction* tx : {&without, &with}) {
        const size_t legacy = Encoded(TX_SER_NO_WITNESS, *tx).size();
        const size_t total = Encoded(TX_SER_WITH_WITNESS, *tx).size();
        // ComputeSerializedSize takes no parameters and counts the witness form, which equals the
        // legacy size when there is no witness.
        EXPECT_EQ(tx->ComputeSerializedSize(), total);
        EXPECT_EQ(GetSerializeSize(TX_SER_WITH_WITNESS(*tx)), total);
        EXPECT_EQ(GetSerializeSize(TX_SER_NO_WITNESS(*tx)), legacy);
    }
    // Legacy: 4 + 1 + 41 + 43 + 1 + 12 + (8 + 3 + 253) + 4 = 370 bytes; the witness adds
    // marker and flag 2, 1 + (1 + 252) + (3 + 253) for the first input and 1 for the second.
    EXPECT_EQ(GetSerializeSize(TX_SER_NO_WITNESS(with)), 370u);
    // 370 + 2 + 510 + 1 gives 883 bytes in all.
    EXPECT_EQ(with.ComputeSerializedSize(), 370u + 2 + 510 + 1);
    EXPECT_EQ(without.ComputeSerializedSize(), 370u);
    // Weight counts witness bytes once and all others four times.
    EXPECT_EQ(3 * GetSerializeSize(TX_SER_NO_WITNESS(with)) + with.ComputeSerializedSize(), 4u * 370 + 513);
}

TEST(TransactionDecoding, RejectsMalformedExtendedForms)
{
    // One input takes 32 + 4 + 1 + 4 = 41 bytes and one output 8 + 1 = 9, both with empty scripts.
    const std::string input = "1111111111111111111111111111111111111111111111111111111111111111" "00000000" "00" "ffffffff";
    const std::string output = "0100000000000000" "00";
    struct Case {
        const char* name;
        std::string hex;
        const char* error;
    };
    // The two flag 03 cases fix the order of the checks. Bit 0 asks for witness records, and if
    // these are all empty that error comes first; only with a real stack does the leftover bit 1
    // get reported. Flag 02 has bit 0 clear, so its case carries no witness records.
    const Case cases[] = {
        {"flag 01, every stack empty", "02000000" "0001" "01" + input + "01" + output + "00" "00000000", "Superfluous witness record"},
        {"flag 01, empty input list", "02000000" "0001" "00" "00" "00000000", "Superfluous witness record"},
        {"flag 02", "02000000" "0002" "01" + input + "01" + output + "00000000", "Unknown transaction optional data"},
        {"flag 03, every stack empty", "02000000" "0003" "01" + input + "01" + output + "00" "00000000", "Superfluous witness record"},
        {"flag 03, one stack", "02000000" "0003" "01" + input + "01" + output + "0101aa" "00000000", "Unknown transaction optional data"},
        {"truncated lock time", "02000000" "01" + input + "01" + output + "000000", "SpanReader::read(): end of data"},
        {"oversize input count", "02000000" "fe01000002", "ReadCompactSize(): size too large"},
    };
    for (const Case& c : cases) {
        const auto bytes = HexBytes(c.hex);
        EXPECT_TRUE(FailsWithStreamError([&] {
            SpanReader reader{bytes};
            CMutableTransaction tx;
            reader >> TX_SER_WITH_WITNESS(tx);
        }, c.error)) << c.name;
    }

    // The same short input through an owned buffer gives that stream's text.
    const auto truncated = HexBytes("02000000" "01" + input);
    // The data stops right after the input, where the output count should follow.
    EXPECT_TRUE(FailsWithStreamError([&] {
        DataStream ds{truncated};
        CMutableTransaction tx;
        ds >> TX_SER_WITH_WITNESS(tx);
    }, "DataStream::read(): end of data"));
}

TEST(TransactionDecoding, EmptyLegacyTransactionReadsTheSameEitherWay)
{
    // 00 00 is an empty input list and, to a witness-aware reader, marker and a zero flag.
    const auto bytes = HexBytes("02000000" "00" "00" "78563412");
    // A zero flag means that both lists are empty and the lock time comes next, so the two readers
    // agree on these bytes.
    for (const TxSerParams& params : {TX_SER_WITH_WITNESS, TX_SER_NO_WITNESS}) {
        const CMutableTransaction tx = Decoded(params, bytes);
        EXPECT_TRUE(tx.vin.empty());
        EXPECT_TRUE(tx.vout.empty());
        EXPECT_EQ(tx.nLockTime, 0x12345678u);
        EXPECT_EQ(Encoded(params, tx), bytes);
    }
}

TEST(TransactionDecoding, OutputsWithoutInputsAreMisreadWhenWitnessesAreAllowed)
{
    CMutableTransaction tx;
    // Two outputs make the count byte 02, which is no known flag. With a single output the byte
    // would be 01, the witness flag, and decoding would take another path.
    tx.vout.emplace_back(0, CScript());
    tx.vout.emplace_back(0, CScript());
    const auto bytes = Encoded(TX_SER_NO_WITNESS, tx);
    // Bytes 0 to 3 are the version and byte 4 is the empty input list, so the count is byte 5.
    ASSERT_EQ(bytes[5], 0x02); // the output count, right after the empty input list

    // Without witnesses no flag byte is read, so the transaction survives.
    const CMutableTransaction back = Decoded(TX_SER_NO_WITNESS, bytes);
    EXPECT_EQ(back.vout.size(), 2u);

    // With witnesses the output count is taken as the flag.
    EXPECT_TRUE(FailsWithStreamError([&] {
        SpanReader reader{bytes};
        CMutableTransaction misread;
        reader >> TX_SER_WITH_WITNESS(misread);
    }, "Unknown transaction optional data"));
}

TEST(TransactionDecoding, ForgedInputCountReservesAtMostOneStep)
{
    // 100 bytes that claim 1,000,000 inputs: the reader must fail at the end of the data having
    // reserved no more than one allocation step.
    std::vector<unsigned char> bytes = HexBytes("02000000" "fe40420f00");
    // The version and count take 9 bytes, which leaves 91 zero bytes. At 41 bytes an input that is
    // enough for two inputs, and the third runs out of data.
    bytes.resize(100, 0x00);
    SpanReader reader{bytes};
    CMutableTransaction tx;
    EXPECT_TRUE(FailsWithStreamError([&] { reader >> TX_SER_WITH_WITNESS(tx); }, "SpanReader::read(): end of data"));
    // The transaction is declared outside the lambda, so its vector can be examined after the
    // failed read. One million records of 112 bytes would need 112,000,000 bytes; the limit below
    // allows at most 44,642 records.
    EXPECT_GT(tx.vin.capacity(), 0u);
    EXPECT_LE(tx.vin.capacity() * sizeof(CTxIn), 5'000'000u);
}

TEST(TransactionValues, GetValueOutChecksEveryOutputAndRunningSum)
{
    struct Case {
        std::vector<CAmount> values;
        std::optional<CAmount> sum; // nothing: throws
    };
    // In the last case each value is within range but the sum, 3'000'000'000'000'000, is above
    // MAX_MONEY, so checking single outputs would not be enough. A sum of exactly MAX_MONEY is
    // accepted.
    const Case cases[] = {
        {{}, 0},
        {{0, MAX_MONEY}, MAX_MONEY},
        {{-1}, std::nullopt},
        {{MAX_MONEY + 1}, std::nullopt},
        {{1'500'000'000'000'000, 1'500'000'000'000'000}, std::nullopt},
    };
    for (const Case& c : cases) {
        CMutableTransaction mtx;
        for (CAmount v : c.values) mtx.vout.emplace_back(v, CScript());
        const CTransaction tx{mtx};
        // Tests whether a sum is present, not its value: the expected 0 of the empty output list
        // takes this branch.
        if (c.sum) {
            EXPECT_EQ(tx.GetValueOut(), *c.sum);
        } else {
            try {
                tx.GetValueOut();
                ADD_FAILURE() << "no exception for " << c.values.size() << " outputs";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "GetValueOut: value out of range");
            }
        }
    }
}

TEST(TransactionValues, CoinbaseIsExactlyOneNullInput)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{});
    EXPECT_TRUE(CTransaction{mtx}.IsCoinBase());
    // The first input is still null; a second one alone ends coinbase status.
    mtx.vin.emplace_back(TxidFilled(1), 0);
    EXPECT_FALSE(CTransaction{mtx}.IsCoinBase());
    // A zero hash with an index other than the null one is an ordinary outpoint.
    EXPECT_FALSE((COutPoint{Txid{}, 0}).IsNull());
    EXPECT_TRUE(COutPoint{}.IsNull());
}

TEST(TransactionValues, ConstructionFromAMovedTransactionEmptiesIt)
{
    CMutableTransaction mtx = LegacyFixture();
    // Taken before the move, because afterwards mtx has lost its inputs and outputs and would hash
    // differently.
    const Txid expected = mtx.GetHash();
    const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
    EXPECT_EQ(tx->GetHash(), expected);
    EXPECT_TRUE(mtx.vin.empty());
    EXPECT_TRUE(mtx.vout.empty());
    EXPECT_EQ(CMutableTransaction{*tx}.GetHash(), expected);
}

TEST(OutPoint, OrdersByStoredHashBytesThenIndex)
{
    // Comparison starts at stored byte 0, where low has 00 and high has 01. The ff in low is the
    // last stored byte, which is displayed first and so makes it the larger number.
    std::vector<unsigned char> low(32, 0), high(32, 0);
    low[31] = 0xff; // numerically large, bytewise small
    high[0] = 0x01;
    // The larger index is on the smaller hash, so the result also shows that the hash decides
    // before the index does.
    const COutPoint a{Txid::FromUint256(uint256{low}), 9};
    const COutPoint b{Txid::FromUint256(uint256{high}), 0};
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE((COutPoint{b.hash, 0}) < (COutPoint{b.hash, 1}));
    EXPECT_TRUE((COutPoint{b.hash, 0}) == b);
}

TEST(TransactionText, RecordsPrintTheirFixedFormats)
{
    const Txid prev = Txid::FromUint256(HashOf("abcdef0123456789000000000000000000000000000000000000000000000000"));
    EXPECT_EQ(COutPoint(prev, 7).ToString(), "COutPoint(abcdef0123, 7)");

    // Thirty bytes are 60 hex digits, longer than both cuts: an ordinary scriptSig prints 24
    // digits and a scriptPubKey 30, while a coinbase script is printed whole.
    const std::vector<unsigned char> thirty(30, 0xcd);
    CTxIn coinbase{COutPoint{}, ScriptOf(thirty)};
    std::string all_cd;
    for (int i = 0; i < 30; i++) all_cd += "cd";
    EXPECT_EQ(coinbase.ToString(), "CTxIn(COutPoint(0000000000, 4294967295), coinbase " + all_cd + ")");

    const CTxIn spend{prev, 7, ScriptOf(thirty), 0};
    EXPECT_EQ(spend.ToString(), "CTxIn(COutPoint(abcdef0123, 7), scriptSig=" + all_cd.substr(0, 24) + ", nSequence=0)");
    // The default sequence is left out of the text, while the 0 above is printed.
    const CTxIn final_spend{prev, 7, ScriptOf(thirty)};
    EXPECT_EQ(final_spend.ToString(), "CTxIn(COutPoint(abcdef0123, 7), scriptSig=" + all_cd.substr(0, 24) + ")");

    struct OutCase {
        CAmount value;
        const char* text;
    };
    // Whole and fractional parts each keep their sign, and the minus counts toward the eight
    // places: -1 gives 0 and -0000001, and -150'000'000 gives -1 and -50000000.
    const OutCase outs[] = {
        {-1, "CTxOut(nValue=0.-0000001, scriptPubKey=" },
        {-150'000'000, "CTxOut(nValue=-1.-50000000, scriptPubKey="},
        {0, "CTxOut(nValue=0.00000000, scriptPubKey="},
        {123'456'789'012, "CTxOut(nValue=1234.56789012, scriptPubKey="},
    };
    for (const OutCase& c : outs) {
        EXPECT_EQ(CTxOut(c.value, ScriptOf(thirty)).ToString(), std::string{c.text} + all_cd.substr(0, 30) + ")");
    }
    // A default output holds -1 and an empty script, so it prints like the first case with no
    // script digits.
    EXPECT_EQ(CTxOut().ToString(), "CTxOut(nValue=0.-0000001, scriptPubKey=)");
}

TEST(TransactionText, PrintsOneWitnessLinePerInputEvenWithoutWitness)
{
    const CTransaction tx{LegacyFixture()};
    // All inputs come first, then one witness line per input, then the outputs. The hash is cut to
    // 10 digits, and numbers are decimal: lock time 0x11223344 is 287454020.
    const std::string expected =
        "CTransaction(hash=" + tx.GetHash().ToString().substr(0, 10) + ", ver=2, vin.size=2, vout.size=1, nLockTime=287454020)\n"
        "    CTxIn(COutPoint(1111111111, 0), scriptSig=)\n"
        "    CTxIn(COutPoint(2222222222, 1), scriptSig=aabb, nSequence=4294967294)\n"
        "    CScriptWitness()\n"
        "    CScriptWitness()\n"
        "    CTxOut(nValue=0.01000000, scriptPubKey=510087)\n";
    EXPECT_EQ(tx.ToString(), expected);
}

} // namespace
