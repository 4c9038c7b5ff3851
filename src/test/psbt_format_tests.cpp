/*
 * Checks the PSBT byte format by assembling hex by hand, decoding it and comparing either the
 * exact error text or the bytes written back. Small builders produce transactions, records and
 * extended keys, which the tests join into whole PSBTs or single output maps. Faults are tried at
 * each level: global map, input and output maps against the unsigned transaction, fields inside an
 * output, and the base64 wrapping. Output maps are also read directly, without the decoder around
 * them, and then their errors come without the stream suffix.
 */
#include <psbt.h>

#include <primitives/transaction.h>
#include <pubkey.h>
#include <span.h>
#include <streams.h>
#include <tx_ser_params.h>
#include <util/strencodings.h>

#include <test/util/hexbytes.h>
#include <test/util/psbt_records.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

const std::string MAGIC{"70736274ff"};
// G and 2G (SEC 2), compressed.
const std::string K1{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
const std::string K2{"02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"};
// Dropping the first byte of the compressed key leaves the 32-byte x coordinate, the form taproot
// fields use.
const std::string XA{K1.substr(2)};
// 64 hex digits make 32 bytes; serves both as a previous transaction hash and as a leaf hash.
const std::string LA(64, '1');
const std::string CHAIN_A(64, 'a');
const std::string CHAIN_B(64, 'b');

/** A version 2 transaction of the given inputs (prevout hash hex, index hex, scriptSig) and one output. */
std::string UnsignedTx(std::string_view inputs_hex, size_t count)
{
    // Version, input count, inputs, one output and lock time. The output has amount 1,
    // little-endian in eight bytes, and a one-byte script 51 behind its length. Adjacent literals
    // are joined by the compiler before any + runs.
    return "02000000" + CompactHex(count) + std::string{inputs_hex} + "01" "0100000000000000" "0151" "00000000";
}
// The script argument includes its own length byte: "00" is an empty scriptSig, "0151" a script of
// one byte.
std::string TxIn(std::string_view hash, std::string_view index, std::string_view script_sig = "00")
{
    return std::string{hash} + std::string{index} + std::string{script_sig} + "ffffffff";
}

// Built from LA while the program starts. Objects at namespace scope in one file are initialised
// in order of definition, so these constants have to stay below the ones they use.
const std::string TX1{UnsignedTx(TxIn(LA, "00000000"), 1)};
const std::string GLOBAL_TX{Rec("00", TX1)};
/** TX1 with empty input and output maps. */
const std::string PSBT1{MAGIC + GLOBAL_TX + "00" "00" "00"};

/** A previous transaction with one output, in the plain form. */
const std::string PREV_TX{"02000000" "01" + LA + "00000000" "00" "ffffffff" "01" "0100000000000000" "0151" "00000000"};

/** A 78-byte extended key with the given version bytes and chain code over K1. */
std::string XpubBytes(std::string_view version, std::string_view chain_code)
{
    // 4 version bytes, 1 depth, 4 parent fingerprint, 4 child number, 32 chain code and 33 key
    // bytes add up to 78.
    return std::string{version} + "01" "00000000" "00000000" + std::string{chain_code} + K1;
}

// Uses EXPECT, since a fatal ASSERT cannot be used in a function that returns a value. If decoding
// succeeds by mistake, the failure is recorded and the comparison in the caller goes on.
std::string DecodeFailure(std::string_view hex)
{
    const std::vector<unsigned char> bytes{HexBytes(hex)};
    PartiallySignedTransaction psbt;
    std::string error;
    EXPECT_FALSE(DecodeRawPSBT(psbt, std::as_bytes(std::span{bytes}), error)) << hex;
    return error;
}

PartiallySignedTransaction Decode(std::string_view hex)
{
    const std::vector<unsigned char> bytes{HexBytes(hex)};
    PartiallySignedTransaction psbt;
    std::string error;
    EXPECT_TRUE(DecodeRawPSBT(psbt, std::as_bytes(std::span{bytes}), error)) << error;
    return psbt;
}

// Works for whole PSBTs and for single maps alike, as it needs nothing but a Serialize method
// taking the stream.
template <typename Record>
std::string Write(const Record& record)
{
    DataStream s;
    record.Serialize(s);
    return ToHexText(s);
}

std::string OutputFailure(std::string_view hex)
{
    // The reader only views this memory, so the vector has to outlive it.
    const std::vector<unsigned char> bytes{HexBytes(hex)};
    SpanReader s{bytes};
    PSBTOutput output;
    return ThrownText([&] { output.Unserialize(s); });
}

PSBTOutput ReadOutput(std::string_view hex)
{
    const std::vector<unsigned char> bytes{HexBytes(hex)};
    SpanReader s{bytes};
    PSBTOutput output;
    output.Unserialize(s);
    // The map must end exactly at its separator: unread bytes would mean that the reader stopped
    // early.
    EXPECT_TRUE(s.empty());
    return output;
}

struct FailureCase {
    std::string bytes;
    std::string error;
};

} // namespace

TEST(DecodeRawPSBT, GlobalMapFailuresCarryTheReaderTextAndSuffix)
{
    const std::string xpub_a{Rec("01" + XpubBytes("0488b21e", CHAIN_A), "aabbccdd")};
    // Same key and chain code as xpub_a, with another version and another origin. It must still
    // count as a duplicate, so neither difference may hide the repetition.
    const std::string xpub_a_other_version{Rec("01" + XpubBytes("043587cf", CHAIN_A), "11223344")};
    // Each row breaks one rule and is otherwise well formed up to that point, so the expected text
    // can come from that rule alone. Two rows are easy to misread: substr(2) removes one byte from
    // the extended key, and fdfc00 writes 0xfc in three bytes where CompactSize allows one.
    const std::vector<FailureCase> cases{
        {"70736274", "PSBT is truncated: its data ends before what it announces"},
        {"70736274fe00", "Invalid PSBT magic bytes: iostream error"},
        {MAGIC, "Separator is missing at the end of the global map: iostream error"},
        {MAGIC + "00", "No unsigned transaction was provided: iostream error"},
        {MAGIC + GLOBAL_TX + GLOBAL_TX + "00", "Duplicate Key, unsigned tx already provided: iostream error"},
        {MAGIC + GLOBAL_TX + Rec("fb", "00000000") + Rec("fb", "00000000") + "00", "Duplicate Key, version already provided: iostream error"},
        {MAGIC + GLOBAL_TX + Rec("fb00", "00000000") + "00", "Global version key is more than one byte type: iostream error"},
        {MAGIC + GLOBAL_TX + Rec("fb", "01000000") + "00", "Unsupported version number: iostream error"},
        {MAGIC + Rec("00", UnsignedTx(TxIn(LA, "00000000", "0151"), 1)) + "00",
         "Unsigned tx does not have empty scriptSigs and scriptWitnesses.: iostream error"},
        {MAGIC + GLOBAL_TX + xpub_a + xpub_a_other_version + "00", "Duplicate key, global xpub already provided: iostream error"},
        {MAGIC + GLOBAL_TX + Rec("01" + XpubBytes("0488b21e", CHAIN_A).substr(2), "aabbccdd") + "00",
         "Size of key was not the expected size for the type global xpub: iostream error"},
        {MAGIC + GLOBAL_TX + Rec("fdfc00", "aa") + "00", "non-canonical ReadCompactSize(): iostream error"},
        {MAGIC + GLOBAL_TX + Rec("02aa", "01") + Rec("02aa", "02") + "00", "Duplicate Key, key for unknown value already provided: iostream error"},
        {MAGIC + GLOBAL_TX + Rec("fc01aa00", "01") + Rec("fc01aa00", "02") + "00", "Duplicate Key, proprietary key already found: iostream error"},
        {PSBT1 + "00", "extra data after PSBT"},
    };
    for (const auto& [bytes, error] : cases) EXPECT_EQ(DecodeFailure(bytes), error) << bytes;
    // Same key and chain code is one extended key; another chain code is another.
    const std::string xpub_b{Rec("01" + XpubBytes("0488b21e", CHAIN_B), "aabbccdd")};
    // The map is keyed by origin, and both extended keys share aabbccdd, so one entry holds two
    // keys.
    EXPECT_EQ(Decode(MAGIC + GLOBAL_TX + xpub_a + xpub_b + "00" "00" "00").xpubs.begin()->second.size(), 2U);
}

TEST(DecodeRawPSBT, InputAndOutputMapsAgainstTheTransaction)
{
    const CTransactionRef prev{[] {
        const std::vector<unsigned char> bytes{HexBytes(PREV_TX)};
        SpanReader s{bytes};
        CTransactionRef tx;
        s >> TX_SER_WITH_WITNESS(tx);
        return tx;
    }()};
    // Hex of the stored bytes, which is the order a prevout uses; the reversed form used for
    // display would not match the previous transaction.
    const std::string prev_hash{ToHexText(prev->GetHash().ToUint256())};
    const std::string spends_prev{MAGIC + Rec("00", UnsignedTx(TxIn(prev_hash, "00000000"), 1)) + "00"};
    // Index 1 is one past the end, since the previous transaction has a single output at index 0.
    const std::string spends_missing_output{MAGIC + Rec("00", UnsignedTx(TxIn(prev_hash, "01000000"), 1)) + "00"};
    // A zero where the input count belongs announces optional data, and the next byte is its flag.
    // Flag 01 promises witnesses, but the one input's stack is empty, which is refused as
    // superfluous. The second form uses flag 02, which has no defined meaning, so it carries no
    // witness section.
    const std::string with_flag{"02000000" "00" "01" "01" + LA + "00000000" "00" "ffffffff" "01" "0100000000000000" "0151" "00" "00000000"};
    const std::string with_flag_2{"02000000" "00" "02" "01" + LA + "00000000" "00" "ffffffff" "01" "0100000000000000" "0151" "00000000"};
    // The first "00" after the transaction record closes the global map, and each further "00" is
    // a complete empty map. In the first row two inputs therefore meet a single input map, and in
    // the second the output map is absent.
    const std::vector<FailureCase> cases{
        {MAGIC + Rec("00", UnsignedTx(TxIn(LA, "00000000") + TxIn(LA, "01000000"), 2)) + "00" "00",
         "Inputs provided does not match the number of inputs in transaction.: iostream error"},
        {MAGIC + GLOBAL_TX + "00" "00", "Outputs provided does not match the number of outputs in transaction.: iostream error"},
        {MAGIC + GLOBAL_TX + "00" + Rec("00", PREV_TX) + "00" "00", "Non-witness UTXO does not match outpoint hash: iostream error"},
        {spends_missing_output + Rec("00", PREV_TX) + "00" "00", "Input specifies output index that does not exist: iostream error"},
        {MAGIC + GLOBAL_TX + "00" + Rec("00", with_flag) + "00" "00", "Superfluous witness record: iostream error"},
        {MAGIC + GLOBAL_TX + "00" + Rec("00", with_flag_2) + "00" "00", "Unknown transaction optional data: iostream error"},
        {MAGIC + GLOBAL_TX + "00" "00" + Rec("00", "51"), "Separator is missing at the end of an output map: iostream error"},
    };
    for (const auto& [bytes, error] : cases) EXPECT_EQ(DecodeFailure(bytes), error) << bytes;
    EXPECT_EQ(Decode(spends_prev + Rec("00", PREV_TX) + "00" "00").inputs.at(0).non_witness_utxo->GetHash(), prev->GetHash());
}

TEST(PSBTOutputRead, RefusesEveryFaultWithItsText)
{
    // A tree value repeats depth, leaf version, script length and script. Depth 0x81 is 129, over
    // the limit of 128; version c1 has its lowest bit set, which leaf versions may not have; a
    // lone leaf at depth 1 lacks its sibling; and 00c002 promises two script bytes that do not
    // follow.
    const std::vector<FailureCase> cases{
        {Rec("06", "") + "00", "Output Taproot tree must not be empty"},
        {Rec("06", "81c00151") + "00", "Output Taproot tree has as leaf greater than Taproot maximum depth"},
        {Rec("06", "00c10151") + "00", "Output Taproot tree has a leaf with an invalid leaf version"},
        {Rec("06", "01c00151") + "00", "Output Taproot tree is malformed"},
        {Rec("06", "00c002") + "00", "SpanReader::read(): end of data"},
        {Rec("06", "00c00151") + Rec("06", "00c00151") + "00", "Duplicate Key, output Taproot tree already provided"},
        {Rec("08" + K1, K2 + "00") + "00", "Output musig2 participants pubkeys value size is not a multiple of 33"},
        {Rec("08" + K1 + "00", K2) + "00", "Output musig2 participants pubkeys aggregate key is not 34 bytes"},
        {Rec("07" + XA + "00", "00aabbccdd") + "00", "Output Taproot KEP32 keypath key is not at 33 bytes"},
        // The value claims one byte while its leaf hash alone takes 33.
        {Rec("07" + XA, "01") + LA + "00", "Output Taproot KEP32 keypath has an invalid length"},
        {Rec("00", "51") + Rec("00", "52") + "00", "Duplicate Key, output redeemScript already provided"},
        {Rec("0100", "51") + "00", "Output witnessScript key is more than one byte type"},
        {Rec("0500", LA) + "00", "Output Taproot internal key key is more than one byte type"},
        {Rec("00", "51"), "Separator is missing at the end of an output map"},
    };
    for (const auto& [bytes, error] : cases) EXPECT_EQ(OutputFailure(bytes), error) << bytes;

    // One leaf at depth 0 is a whole tree, and two leaves at depth 1 complete each other. These
    // are the valid neighbours of the malformed row above.
    EXPECT_EQ(ReadOutput(Rec("06", "00c00151") + "00").tap_tree.size(), 1U);
    EXPECT_EQ(ReadOutput(Rec("06", "01c0015101c00152") + "00").tap_tree.size(), 2U);
    // Types 03 and 04 have no meaning in an output map and come back as they were.
    const std::string unknown{Rec("03", "aa") + Rec("04", "bb") + "00"};
    const PSBTOutput kept{ReadOutput(unknown)};
    EXPECT_EQ(kept.unknown.size(), 2U);
    EXPECT_EQ(Write(kept), unknown);
}

TEST(PSBTWrite, CanonicalOrderOfEveryMap)
{
    // Records read out of order come back in the writer's order: xpubs by origin then key, then
    // proprietary and unknown records by key; the version 0 record is not written again.
    const std::string xpub_late_origin{Rec("01" + XpubBytes("0488b21e", CHAIN_A), "bbbbbbbb")};
    const std::string xpub_early_origin_b{Rec("01" + XpubBytes("0488b21e", CHAIN_B), "aaaaaaaa")};
    // The leading zero byte makes this chain code differ from CHAIN_A. Otherwise it would be the
    // same extended key as the late-origin record and be refused as a duplicate.
    const std::string xpub_early_origin_a{Rec("01" + XpubBytes("043587cf", "00" + CHAIN_A.substr(2)), "aaaaaaaa")};
    const std::string prop_b{Rec("fc01aa01", "02")}, prop_a{Rec("fc01aa00", "01")};
    const std::string unknown_b{Rec("03", "02")}, unknown_a{Rec("02ff", "01")};
    // Types arrive as aa, 05, fc, 02, 00, 06, so nearly every record has to move when written.
    const std::string output_unordered{Rec("aa", "01") + Rec("05", XA) + Rec("fc01bb00", "03") + Rec("02" + K1, "aabbccdd") + Rec("00", "51") +
                                       Rec("06", "00c00151") + "00"};
    // Not plain numeric order: the proprietary fc record comes before 05 and 06, and the unknown
    // record closes the map.
    const std::string output_canonical{Rec("00", "51") + Rec("02" + K1, "aabbccdd") + Rec("fc01bb00", "03") + Rec("05", XA) +
                                       Rec("06", "00c00151") + Rec("aa", "01") + "00"};
    // The unsigned transaction sits among the other global records, so the reader must accept them
    // in any order and cannot rely on having seen it first.
    const PartiallySignedTransaction psbt{Decode(MAGIC + unknown_b + prop_b + xpub_late_origin + Rec("fb", "00000000") + xpub_early_origin_b +
                                                 unknown_a + GLOBAL_TX + prop_a + xpub_early_origin_a + "00" "00" + output_unordered)};
    EXPECT_EQ(psbt.GetVersion(), 0U);
    const std::string canonical{MAGIC + GLOBAL_TX + xpub_early_origin_a + xpub_early_origin_b + xpub_late_origin + prop_a + prop_b +
                                unknown_a + unknown_b + "00" "00" + output_canonical};
    EXPECT_EQ(Write(psbt), canonical);
    // Canonical bytes must come back unchanged, so writing is stable after one pass.
    EXPECT_EQ(Write(Decode(canonical)), canonical);

    // An all-zero internal key read is not written back.
    EXPECT_EQ(Write(ReadOutput(Rec("05", std::string(64, '0')) + "00")), "00");
}

TEST(PSBTWrite, AnInvalidKeyInAKeyPathStopsWriting)
{
    PSBTOutput output;
    // 05 is not a valid first byte for a public key, so the key is invalid although it has 33
    // bytes. It is placed straight into the map to reach the writer's own check.
    output.hd_keypaths.emplace(CPubKey{HexBytes("05" + XA)}, KeyOrigin{});
    DataStream s;
    EXPECT_EQ(ThrownText([&] { output.Serialize(s); }), "Invalid CPubKey being serialized");
}

TEST(DecodeBase64PSBT, StrictTextAndRoundTrip)
{
    // One more unknown record makes the byte count need padding.
    const PartiallySignedTransaction psbt{Decode(MAGIC + GLOBAL_TX + Rec("30", "01") + "00" "00" "00")};
    DataStream s;
    psbt.Serialize(s);
    const std::string text{Base64Encode(MakeUCharSpan(s))};
    // Without padding, find('=') below would return npos and substr would give the whole valid
    // text, so that case would no longer test anything. Here the PSBT has 76 bytes, one more than
    // a multiple of three, which gives two padding characters.
    ASSERT_EQ(text.back(), '=') << "the fixture must need padding";

    PartiallySignedTransaction decoded;
    std::string error;
    ASSERT_TRUE(DecodeBase64PSBT(decoded, text, error)) << error;
    EXPECT_EQ(Write(decoded), Write(psbt));

    // A line break is not skipped, and missing padding is not filled in. Empty text is valid
    // base64 for zero bytes, so its error comes from the PSBT reader instead.
    const std::vector<FailureCase> cases{
        {text.substr(0, 8) + "\n" + text.substr(8), "invalid base64"},
        {text.substr(0, text.find('=')), "invalid base64"},
        {"", "PSBT is truncated: its data ends before what it announces"},
    };
    for (const auto& [base64, want] : cases) {
        PartiallySignedTransaction ignored;
        EXPECT_FALSE(DecodeBase64PSBT(ignored, base64, error)) << base64;
        EXPECT_EQ(error, want) << base64;
    }
    // Cut inside a record (a key, the unsigned transaction): the text says so, not the reader's words.
    for (const size_t keep : {size_t{6}, size_t{9}, s.size() / 2}) {
        PartiallySignedTransaction ignored;
        // Of 76 bytes, 6 end just after the first key's length, 9 after one byte of the
        // transaction, and 38 in the middle of it.
        const std::span<const std::byte> cut{std::span{s}.first(keep)};
        EXPECT_FALSE(DecodeRawPSBT(ignored, cut, error)) << keep;
        EXPECT_EQ(error, "PSBT is truncated: its data ends before what it announces") << keep;
        // The cut bytes are encoded afresh, so the base64 is valid and the truncation must be
        // noticed by the inner decoder.
        EXPECT_FALSE(DecodeBase64PSBT(ignored, Base64Encode(MakeUCharSpan(cut)), error)) << keep;
        EXPECT_EQ(error, "PSBT is truncated: its data ends before what it announces") << keep;
    }
}
