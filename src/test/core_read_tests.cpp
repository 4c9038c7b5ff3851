/*
 * Checks the functions that turn text into scripts, signature hash types, transactions, blocks and
 * block headers. The script and hash-type tests walk tables of input and expected result, and
 * refusals are compared by their message. The transaction tests write their hex by hand, so that
 * the same bytes can be offered under both encodings, while the block tests serialize a sample and
 * decode it again. Targets of failing decodes are filled with known values first, which shows
 * whether a refusal left them untouched. The helpers return fresh objects and share no mutable
 * state.
 */
#include <core_io.h>

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/error_text.h>
#include <test/util/hexbytes.h>
#include <tx_ser_params.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Compared with the whole error message, so the wording here has to follow the reader's exactly.
const std::string RANGE_ERROR = "script parse error: decimal numeric value only allowed in the range -0xFFFFFFFF...0xFFFFFFFF";
const std::string UNKNOWN_OPCODE = "script parse error: unknown opcode";

std::string HexOfScript(const CScript& script) { return ToHexText(std::vector<unsigned char>(script.begin(), script.end())); }

TEST(ScriptFromText, ReadsNumbersRawBytesQuotesAndNames)
{
    // A single length opcode can carry at most 75 bytes. At 76 the push needs OP_PUSHDATA1 (4c)
    // and a length byte, which is also 4c because 76 is 0x4c; hence the expected prefix 4c4c.
    const std::string quoted76(76, 'q');
    // -1 and 1 to 16 have opcodes of their own, so 16 gives 60, while 17 becomes a one-byte push,
    // 01 11. Pushed numbers are little-endian with the sign in the top bit of the last byte: 128
    // is 0x80, whose top bit is taken, so a second byte follows, 80 00, and -128 is 80 80. Words
    // with 0x go in as they are, without a push opcode, which lets "0x4c01 0xaa" spell one push
    // across two words.
    const struct {
        std::string text;
        std::string hex;
    } cases[] = {
        {"", ""},
        {" \t\n ", ""},
        {"1 2 ADD 3 EQUAL", "5152935387"},
        {"1\t2\nADD  3 EQUAL ", "5152935387"},
        {"OP_ADD ADD", "9393"},
        {"-1", "4f"},
        {"0", "00"},
        {"16", "60"},
        {"007", "57"},
        {"-0", "00"},
        {"17", "0111"},
        {"-17", "0191"},
        {"128", "028000"},
        {"-128", "028080"},
        {"4294967295", "05ffffffff00"},
        {"-4294967295", "05ffffffff80"},
        {"0xab", "ab"},
        {"0x4c01 0xaa", "4c01aa"},
        {"'abc'", "03616263"},
        {"''", "00"},
        {"'" + quoted76 + "'", "4c4c" + ToHexText(quoted76)},
        {"NOP10", "b9"},
        {"RESERVED", "50"},
        {"OP_RESERVED", "50"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HexOfScript(ScriptFromText(c.text)), c.hex) << c.text;
    }
}

TEST(ScriptFromText, RefusesOutOfRangeNumbersAndUnknownWords)
{
    // The limit is on the magnitude: 4294967296 is 0xFFFFFFFF + 1 and fails with either sign.
    // Digit strings too long for a signed 64-bit integer must still give the range error and not
    // the opcode one. Names match in upper case only, and small numbers are written as digits, so
    // OP_1 and OP_0 are unknown. A carriage return does not separate words, unlike the space, tab
    // and newline accepted above.
    const struct {
        std::string text;
        const std::string& error;
    } cases[] = {
        {"4294967296", RANGE_ERROR},
        {"-4294967296", RANGE_ERROR},
        {"12345678901234567890", RANGE_ERROR},
        {"1 99999999999999999999", RANGE_ERROR},
        {"0x", UNKNOWN_OPCODE},
        {"0xabc", UNKNOWN_OPCODE},
        {"0xzz", UNKNOWN_OPCODE},
        {"0Xab", UNKNOWN_OPCODE},
        {"dup", UNKNOWN_OPCODE},
        {"Dup", UNKNOWN_OPCODE},
        {"OP_CHECKSIGADD", UNKNOWN_OPCODE},
        {"CHECKSIGADD", UNKNOWN_OPCODE},
        {"OP_1", UNKNOWN_OPCODE},
        {"OP_0", UNKNOWN_OPCODE},
        {"OP_PUSHDATA1", UNKNOWN_OPCODE},
        {"OP_1NEGATE", UNKNOWN_OPCODE},
        {"+5", UNKNOWN_OPCODE},
        {"-", UNKNOWN_OPCODE},
        {"'", UNKNOWN_OPCODE},
        {"DUP\r", UNKNOWN_OPCODE},
        {"DUP\rDUP", UNKNOWN_OPCODE},
        {"1 2 nope", UNKNOWN_OPCODE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorText([&] { ScriptFromText(c.text); }), c.error) << c.text;
    }
}

TEST(ScriptFromText, KnowsEveryNamedOpcodeWithAndWithoutPrefix)
{
    // Runs from 0x61 to 0xb9, 89 opcodes. The counter is an int because a plain enum has no ++,
    // and it is cast back for the name lookup.
    for (int op = OP_NOP; op <= OP_NOP10; ++op) {
        const std::string name = GetOpName(static_cast<opcodetype>(op));
        // The prefix has to be present before substr(3) below can cut it off.
        ASSERT_TRUE(name.starts_with("OP_")) << op;
        const Bytes expected{static_cast<unsigned char>(op)};
        EXPECT_EQ(HexOfScript(ScriptFromText(name)), ToHexText(expected)) << name;
        EXPECT_EQ(HexOfScript(ScriptFromText(name.substr(3))), ToHexText(expected)) << name;
    }
}

TEST(SighashFromText, ReadsDefaultAndTheSixNames)
{
    // ANYONECANPAY is the bit 0x80 on top of a base type, so SINGLE|ANYONECANPAY is 0x80 + 3 =
    // 0x83.
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"DEFAULT", 0},
        {"ALL", 1},
        {"NONE", 2},
        {"SINGLE", 3},
        {"ALL|ANYONECANPAY", 0x81},
        {"NONE|ANYONECANPAY", 0x82},
        {"SINGLE|ANYONECANPAY", 0x83},
    };
    for (const auto& c : cases) {
        const util::Result<int> result = SighashFromText(c.text);
        // ASSERT leaves the test on failure, so a result without a value is not dereferenced
        // below.
        ASSERT_TRUE(result) << c.text;
        EXPECT_EQ(*result, c.value) << c.text;
    }
}

TEST(SighashFromText, RefusesOtherTextsNamingThem)
{
    // The match has to be exact: lower case, a trailing blank, the empty text, the modifier
    // without a base type and a digit are refused alike.
    for (const std::string text : {"all", "ALL ", "", "ANYONECANPAY", "1"}) {
        const util::Result<int> result = SighashFromText(text);
        ASSERT_FALSE(result) << text;
        const std::string expected = "'" + text + "' is not a valid sighash parameter.";
        EXPECT_EQ(result.error().original, expected);
        EXPECT_EQ(result.error().translated, expected);
    }
}

// Takes the bytes as the script itself, which allows malformed scripts; streaming them with <<
// would wrap them in a push.
CScript ScriptOf(const Bytes& bytes) { return CScript(bytes.data(), bytes.data() + bytes.size()); }

CScript RepeatedOp(size_t size, unsigned char op) { return ScriptOf(Bytes(size, op)); }

// Lets CScript choose the push form. For 520 bytes that is OP_PUSHDATA2 with a two-byte length,
// 523 bytes of script, so the limit on script size plays no part and only the size of the pushed
// item is tested.
CScript Push(size_t size)
{
    CScript script;
    script << Bytes(size, 0x11);
    return script;
}

// A default COutPoint is the null outpoint, and a single input with it makes the transaction a
// coinbase. The other outpoint only has to differ from null, so its hash is filled with bytes of
// 1.
CMutableTransaction WithScripts(const CScript& script_sig, const CScript& script_pub_key, bool coinbase)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(coinbase ? COutPoint{} : COutPoint{Txid::FromUint256(uint256{Bytes(32, 1)}), 0}, script_sig);
    tx.vout.emplace_back(1, script_pub_key);
    return tx;
}

TEST(CheckTransactionScripts, RefusesBadInputScriptsOutsideCoinbasesAndBadOutputScriptsAlways)
{
    // Two limits are tried on both sides: 10,000 and 10,001 bytes of script, 520 and 521 bytes in
    // one push. 0xba is the value just after OP_NOP10, and 02 aa announces two bytes but holds
    // one.
    const struct {
        const char* name;
        CScript script;
        bool sane;
    } scripts[] = {
        {"empty", CScript{}, true},
        {"10,000 bytes", RepeatedOp(10'000, OP_NOP), true},
        {"520-byte push", Push(520), true},
        {"unknown opcode", ScriptOf({0xba}), false},
        {"521-byte push", Push(521), false},
        {"10,001 bytes", RepeatedOp(10'001, OP_NOP), false},
        {"truncated push", ScriptOf({0x02, 0xaa}), false},
    };
    for (const auto& s : scripts) {
        // Each script is tried in four places while the other script stays empty, so a refusal can
        // come only from the script under test. The input of a coinbase is the one exempt place;
        // its output is checked as usual.
        EXPECT_EQ(CheckTransactionScripts(WithScripts(s.script, CScript{}, false)), s.sane) << "input: " << s.name;
        EXPECT_TRUE(CheckTransactionScripts(WithScripts(s.script, CScript{}, true))) << "coinbase input: " << s.name;
        EXPECT_EQ(CheckTransactionScripts(WithScripts(CScript{}, s.script, false)), s.sane) << "output: " << s.name;
        EXPECT_EQ(CheckTransactionScripts(WithScripts(CScript{}, s.script, true)), s.sane) << "coinbase output: " << s.name;
    }
}

// Version 2, no inputs, one output of value 0 with an empty script, lock time 0, without witness data.
const std::string NO_INPUT_TX = "02000000" "00" "01" "0000000000000000" "00" "00000000";

std::string Upper(std::string text)
{
    // toupper is defined only for EOF and the values of unsigned char, and char may be signed,
    // hence the inner cast.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Differs from the transaction decoded below in version and output value, so a failed call that
// wrote to its target would change the hash.
CMutableTransaction Sentinel()
{
    CMutableTransaction tx;
    tx.version = 77;
    tx.vout.emplace_back(5, CScript{});
    return tx;
}

TEST(DecodeHexTransaction, ReadsWholeValidHexAsTheFlagsAllow)
{
    // Read as extended, 00 is the marker, 01 the flag, and the next two zeros are empty input and
    // output lists. With four bytes for the lock time, 7 of the remaining 13 bytes are left over,
    // so only the legacy reading fits. In the last row fe announces a four-byte little-endian
    // count, 0x02000000 or 33,554,432 inputs, with no data behind it; the call has to return false
    // and not let a read error escape.
    const struct {
        const char* name;
        std::string hex;
        bool try_no_witness;
        bool try_witness;
        bool decodes;
    } cases[] = {
        {"both readings", NO_INPUT_TX, true, true, true},
        {"legacy reading", NO_INPUT_TX, true, false, true},
        {"extended reading takes the output count as the flag", NO_INPUT_TX, false, true, false},
        {"neither reading", NO_INPUT_TX, false, false, false},
        {"upper-case digits", Upper(NO_INPUT_TX), true, true, true},
        {"one extra byte", NO_INPUT_TX + "00", true, true, false},
        {"one byte short", NO_INPUT_TX.substr(0, NO_INPUT_TX.size() - 2), true, true, false},
        {"odd length", NO_INPUT_TX + "0", true, true, false},
        {"inner blank", NO_INPUT_TX.substr(0, 8) + " " + NO_INPUT_TX.substr(8), true, true, false},
        {"empty", "", true, true, false},
        {"not hex", "zz", true, true, false},
        {"huge count in a short input", "02000000" "fe00000002", true, true, false},
    };
    for (const auto& c : cases) {
        CMutableTransaction tx = Sentinel();
        EXPECT_EQ(DecodeHexTransaction(tx, c.hex, c.try_no_witness, c.try_witness), c.decodes) << c.name;
        if (c.decodes) {
            EXPECT_EQ(tx.version, 2u) << c.name;
            EXPECT_TRUE(tx.vin.empty()) << c.name;
            ASSERT_EQ(tx.vout.size(), 1u) << c.name;
            EXPECT_EQ(tx.vout[0].nValue, 0) << c.name;
        } else {
            // The hash covers version, inputs, outputs and lock time, so one comparison shows that
            // none of them was changed.
            EXPECT_EQ(tx.GetHash(), Sentinel().GetHash()) << c.name;
        }
    }
}

/**
 * Bytes that read both as an extended transaction (one input with the given script, one output)
 * and as a legacy one without inputs, whose single output script starts with legacy_first_op and
 * covers everything from the input's outpoint hash on, so both readings end at the same byte.
 */
std::string AmbiguousTransaction(unsigned char input_script_op, unsigned char legacy_first_op)
{
    // Holds what follows the first six bytes, 61 bytes in all: 1 + 32 + 4 + 2 + 4 + 1 + 8 + 2 + 3
    // + 4. A longer layout must keep the legacy script below 253 bytes, or its length no longer
    // fits the single byte at rest[8].
    Bytes rest;
    rest.push_back(0x01); // extended: input count; legacy: first byte of the output value
    Bytes hash(32, 0x33);
    rest.insert(rest.end(), hash.begin(), hash.end());
    rest.insert(rest.end(), {0x00, 0x00, 0x00, 0x00});       // outpoint index
    rest.insert(rest.end(), {0x01, input_script_op});        // input script
    rest.insert(rest.end(), {0xff, 0xff, 0xff, 0xff});       // sequence
    rest.push_back(0x01);                                    // output count
    rest.insert(rest.end(), 8, 0x00);                        // value
    rest.insert(rest.end(), {0x01, 0x51});                   // output script
    rest.insert(rest.end(), {0x01, 0x01, 0x01});             // witness: one item, one byte
    rest.insert(rest.end(), {0x00, 0x00, 0x00, 0x00});       // lock time
    // Legacy reading: value rest[0..8), script length rest[8], script, then the last 4 bytes.
    const size_t legacy_script_size = rest.size() - 13;
    // 61 - 13 = 48. Positions 8 to 10 lie inside the outpoint hash, rest[1] to rest[32], where the
    // extended reading takes whatever bytes it finds. The push length below is 48 - 2 = 46,
    // leaving out the opcode and the length byte itself.
    rest[8] = static_cast<unsigned char>(legacy_script_size);
    rest[9] = legacy_first_op;
    rest[10] = static_cast<unsigned char>(legacy_script_size - 2); // a PUSHDATA1 then covers the rest
    // After the version, 00 01 is marker and flag in the extended reading, and no inputs and one
    // output in the legacy one.
    return "02000000" "0001" + ToHexText(rest);
}

TEST(DecodeHexTransaction, PrefersTheReadingWhoseScriptsPassTheSanityTest)
{
    // OP_CHECKSIGADD makes a script fail the test. Under the legacy reading the input script's
    // opcode is mere data inside the PUSHDATA1, so the two verdicts can be set independently.
    // Where they agree, the extended reading wins.
    const struct {
        const char* name;
        unsigned char input_script_op;
        unsigned char legacy_first_op;
        bool extended_wins;
    } cases[] = {
        {"both pass: extended", OP_1, OP_PUSHDATA1, true},
        {"only legacy passes: legacy", OP_CHECKSIGADD, OP_PUSHDATA1, false},
        {"only extended passes: extended", OP_1, OP_CHECKSIGADD, true},
        {"neither passes: extended", OP_CHECKSIGADD, OP_CHECKSIGADD, true},
    };
    for (const auto& c : cases) {
        const std::string hex = AmbiguousTransaction(c.input_script_op, c.legacy_first_op);
        CMutableTransaction extended;
        CMutableTransaction legacy;
        // Each reading must succeed by itself, otherwise the choice below would prove nothing. The
        // number of inputs then tells them apart: one for extended, none for legacy.
        ASSERT_TRUE(DecodeHexTransaction(extended, hex, false, true)) << c.name;
        ASSERT_TRUE(DecodeHexTransaction(legacy, hex, true, false)) << c.name;
        ASSERT_EQ(extended.vin.size(), 1u) << c.name;
        ASSERT_TRUE(legacy.vin.empty()) << c.name;

        CMutableTransaction chosen;
        ASSERT_TRUE(DecodeHexTransaction(chosen, hex, true, true)) << c.name;
        EXPECT_EQ(chosen.vin.size(), c.extended_wins ? 1u : 0u) << c.name;
    }
}

// Builds an equal block on each call, so tests can compare with a new one. The coinbase has a
// witness so that its witness hash reveals whether decoding kept it. Merkle root and previous hash
// stay null; decoding is expected to succeed all the same.
CBlock SampleBlock()
{
    CBlock block;
    block.nVersion = 4;
    block.nTime = 1'700'000'000;
    block.nBits = 0x207fffff;
    block.nNonce = 9;
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, ScriptOf({0x01, 0x07}));
    coinbase.vin[0].scriptWitness.stack = {Bytes(32, 0)};
    coinbase.vout.emplace_back(50, CScript{});
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    return block;
}

std::string HexOfStream(const DataStream& stream) { return ToHexText(stream); }

TEST(DecodeHexBlock, IgnoresTrailingBytesAndLeavesTheBlockOnFailure)
{
    DataStream stream;
    stream << TX_SER_WITH_WITNESS(SampleBlock());
    const std::string hex = HexOfStream(stream);
    const CBlock sample = SampleBlock();

    for (const std::string& good : {hex, hex + "00ff", Upper(hex)}) {
        CBlock block;
        ASSERT_TRUE(DecodeHexBlock(block, good));
        EXPECT_EQ(block.GetHash(), sample.GetHash());
        ASSERT_EQ(block.vtx.size(), 1u);
        EXPECT_EQ(block.vtx[0]->GetWitnessHash(), sample.vtx[0]->GetWitnessHash());
    }
    // The first cut removes the last byte of the lock time; the second leaves the 80 header bytes
    // without even a transaction count. The last text has an odd number of digits.
    for (const std::string& bad : {hex.substr(0, hex.size() - 2), hex.substr(0, 160), std::string{}, hex + "0"}) {
        CBlock block = SampleBlock();
        // The encoded nonce is 9, so 1234 survives only if the header was not overwritten.
        block.nNonce = 1234;
        EXPECT_FALSE(DecodeHexBlock(block, bad)) << bad.size();
        EXPECT_EQ(block.nNonce, 1234u);
        ASSERT_EQ(block.vtx.size(), 1u);
        EXPECT_EQ(block.vtx[0]->GetHash(), sample.vtx[0]->GetHash());
    }
}

TEST(DecodeHexBlockHeader, NeedsEightyBytesAndIgnoresTheRest)
{
    DataStream stream;
    // The cast selects the header's own serialization; streaming the block would add its
    // transactions.
    stream << static_cast<const CBlockHeader&>(SampleBlock());
    const std::string hex = HexOfStream(stream);
    // 4 + 32 + 32 + 4 + 4 + 4 = 80 bytes, two digits each.
    ASSERT_EQ(hex.size(), 160u);

    CBlockHeader header;
    ASSERT_TRUE(DecodeHexBlockHeader(header, hex + "ab"));
    EXPECT_EQ(header.GetHash(), SampleBlock().GetHash());

    // 79 bytes, no bytes, and a stray digit, which spoils the text even though 80 whole bytes come
    // before it.
    for (const std::string& bad : {hex.substr(0, 158), std::string{}, hex + "a"}) {
        CBlockHeader kept;
        kept.nNonce = 1234;
        kept.nVersion = 99;
        EXPECT_FALSE(DecodeHexBlockHeader(kept, bad)) << bad.size();
        EXPECT_EQ(kept.nNonce, 1234u);
        EXPECT_EQ(kept.nVersion, 99);
    }
}

} // namespace
