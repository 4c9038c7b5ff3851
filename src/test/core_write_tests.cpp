/*
 * Checks the functions that write amounts, scripts, transactions and signature hash types as text
 * or JSON values. The JSON tests mostly compare the whole list of member names, which pins order
 * and absence as well as presence, and then look at single values. Helpers build a spending
 * transaction and a coinbase for the transaction tests, and undo records made from lists of
 * amounts supply the coins being spent. Tests that write addresses run in a fixture that selects
 * the network first. Some results are also read back through the parsing functions to show that
 * nothing was lost.
 */
#include <core_io.h>

#include <addresstype.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/descriptor_checksum.h>
#include <test/util/hexbytes.h>
#include <uint256.h>
#include <undo.h>
#include <univalue.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Uses the bytes unchanged as the script, so truncated pushes and unknown opcodes can be built
// too. The overload below does the same from hex digits.
CScript ScriptFromBytes(const Bytes& bytes) { return CScript(bytes.data(), bytes.data() + bytes.size()); }
CScript ScriptFromBytes(std::string_view hex) { return ScriptFromBytes(HexBytes(hex)); }

// The first vector is taken by value, so the append works on a copy and the caller's bytes stay as
// they are.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/** A strictly DER-encoded signature of 71 bytes (r needs its sign pad), without the hash type. */
Bytes DerSignature()
{
    // 0x30 opens the sequence and 0x45 is its length, 69 = 2 + 33 + 2 + 32; these two bytes bring
    // the total to 71. r begins with 0x80, whose top bit would make it negative, so a zero byte
    // goes in front and its length is 0x21 = 33. s begins with 0x01 and needs no pad.
    Bytes sig{0x30, 0x45, 0x02, 0x21, 0x00};
    for (int i = 0; i < 32; ++i) sig.push_back(static_cast<unsigned char>(0x80 + i));
    sig.push_back(0x02);
    sig.push_back(0x20);
    for (int i = 0; i < 32; ++i) sig.push_back(static_cast<unsigned char>(0x01 + i));
    return sig;
}

/** One push of the signature followed by its hash-type byte. */
CScript SignaturePush(unsigned char hash_type)
{
    CScript script;
    // 71 + 1 = 72 bytes still fit a direct push, opcode 0x48, which makes a script of 73 bytes.
    script << Concat(DerSignature(), {hash_type});
    return script;
}

// Gives the names in the object's own order, so comparing the vector checks presence, absence and
// order at once.
std::vector<std::string> KeysOf(const UniValue& object) { return object.GetKeys(); }

const Bytes KEY_HASH(20, 0x5a);
// The curve's generator point, compressed: a valid key for a bare-key script.
const std::string GENERATOR_KEY = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// OP_DUP OP_HASH160, a push of 20 bytes (0x14) with the hash, then OP_EQUALVERIFY OP_CHECKSIG.
CScript KeyHashScript() { return ScriptFromBytes("76a914" + ToHexText(KEY_HASH) + "88ac"); }

TEST(AmountToUniValue, WritesEightDecimalsWithSignOnlyWhenNegative)
{
    // One coin is 100,000,000 units. For -1 the whole part is 0 and carries no sign, so the minus
    // has to be written separately. The smallest 64-bit value has no positive counterpart in the
    // same type, so the writer cannot get its magnitude by plain negation.
    const struct {
        CAmount amount;
        const char* text;
    } cases[] = {
        {0, "0.00000000"},
        {-1, "-0.00000001"},
        {100'000'000, "1.00000000"},
        {150'000'000, "1.50000000"},
        {std::numeric_limits<int64_t>::max(), "92233720368.54775807"},
        {std::numeric_limits<int64_t>::min(), "-92233720368.54775808"},
    };
    for (const auto& c : cases) {
        const UniValue value = AmountToUniValue(c.amount);
        EXPECT_TRUE(value.IsNum()) << c.text;
        // Write() gives the number's own text, so the trailing zeros are checked as well.
        EXPECT_EQ(value.Write(), c.text);
    }
}

TEST(ScriptToAsmText, WritesNumbersHexAndNamesAndStopsAtABadPush)
{
    // Pushes of up to four bytes are shown as numbers and longer ones as hex: 04ffffff7f is
    // 2147483647, while the same value padded to five bytes stays ffffff7f00. In 0181 the byte
    // 0x81 is the sign bit plus 1, hence -1. The text ends at the first push that runs past the
    // script, and what came before is kept, as in "1 [error]". 4d01 fails earlier still, having
    // one of the two length bytes that OP_PUSHDATA2 needs.
    const struct {
        const char* hex;
        const char* asm_text;
    } cases[] = {
        {"", ""},
        {"00", "0"},
        {"4f", "-1"},
        {"0181", "-1"},
        {"020100", "1"}, // not minimal, still a number
        {"4c00", "0"},
        {"04ffffff7f", "2147483647"},
        {"05ffffff7f00", "ffffff7f00"},
        {"76a9", "OP_DUP OP_HASH160"},
        {"50", "OP_RESERVED"},
        {"ba", "OP_CHECKSIGADD"},
        {"bb", "OP_UNKNOWN"},
        {"ff", "OP_INVALIDOPCODE"},
        {"02aa", "[error]"},
        {"5102aa", "1 [error]"},
        {"4d01", "[error]"},
    };
    for (const auto& c : cases) EXPECT_EQ(ScriptToAsmText(ScriptFromBytes(c.hex)), c.asm_text) << c.hex;
}

TEST(ScriptToAsmText, NamesTheHashTypeOfStrictSignaturesOnlyWhenAskedInSpendableScripts)
{
    const std::string sig_hex = ToHexText(DerSignature());
    ASSERT_EQ(sig_hex.size(), 142u);

    // The last byte of the push is cut from the hex and shown as a name in brackets: 0x83 is 0x80
    // + 3, SINGLE with ANYONECANPAY.
    EXPECT_EQ(ScriptToAsmText(SignaturePush(0x01), true), sig_hex + "[ALL]");
    EXPECT_EQ(ScriptToAsmText(SignaturePush(0x83), true), sig_hex + "[SINGLE|ANYONECANPAY]");
    EXPECT_EQ(ScriptToAsmText(SignaturePush(0x82), true), sig_hex + "[NONE|ANYONECANPAY]");

    // Without the flag, or with a hash type that has no name, the push is written whole and its
    // last byte stays in the hex.
    EXPECT_EQ(ScriptToAsmText(SignaturePush(0x01), false), sig_hex + "01");
    EXPECT_EQ(ScriptToAsmText(SignaturePush(0x00), true), sig_hex + "00");
    EXPECT_EQ(ScriptToAsmText(SignaturePush(0x04), true), sig_hex + "04");

    // A script that starts with OP_RETURN can never be spent, so its pushes are treated as plain
    // data even when they look like signatures.
    CScript unspendable = BuildScriptFrom(OP_RETURN, SignaturePush(0x01));
    EXPECT_EQ(ScriptToAsmText(unspendable, true), "OP_RETURN " + sig_hex + "01");

    // A script above 10,000 bytes counts as unspendable too. The loop fills it with one-byte
    // opcodes until it is one byte over the limit.
    CScript oversized = SignaturePush(0x01);
    while (oversized.size() < 10'001) oversized << OP_NOP;
    const std::string oversized_text = ScriptToAsmText(oversized, true);
    EXPECT_TRUE(oversized_text.starts_with(sig_hex + "01 OP_NOP OP_NOP"));
    // No bracket may appear anywhere in the text, not just after the first push.
    EXPECT_EQ(oversized_text.find('['), std::string::npos);

    // The other side of the limit: 73 bytes plus 9,927 OP_NOP make exactly 10,000, and the hash
    // type is named again.
    CScript at_limit = SignaturePush(0x01);
    while (at_limit.size() < 10'000) at_limit << OP_NOP;
    EXPECT_TRUE(ScriptToAsmText(at_limit, true).starts_with(sig_hex + "[ALL] OP_NOP OP_NOP"));
}

TEST(ScriptToText, WritesEachOperationSoThatItReadsBack)
{
    // A push is written as two raw words, opcode with length and then the data: 4c01aa becomes
    // "0x4c01 0xaa". Without data there is no second word, so 4c00 stands alone. Raw words keep
    // the push form, which a plain number would lose. A truncated push is written as one raw word
    // with the rest of the script, and 50 and ba are written as raw bytes too.
    const struct {
        const char* hex;
        const char* text;
    } cases[] = {
        {"", ""},
        {"76", "DUP"},
        {"b9", "NOP10"},
        {"4f", "-1"},
        {"60", "16"},
        {"00", "0"},
        {"01aa", "0x01 0xaa"},
        {"4c01aa", "0x4c01 0xaa"},
        {"4c00", "0x4c00"},
        {"50", "0x50"},
        {"ba", "0xba"},
        {"02aa", "0x02aa"},
        {"76a9 02aa", "DUP HASH160 0x02aa"},
    };
    for (const auto& c : cases) EXPECT_EQ(ScriptToText(ScriptFromBytes(c.hex)), c.text) << c.hex;
}

TEST(ScriptToText, ReadsBackToTheSameBytesForAnyByteString)
{
    // Equality is on the script bytes, so a push that came back in a shorter form would fail even
    // if it pushed the same data.
    auto round_trips = [](const Bytes& bytes) {
        const CScript script = ScriptFromBytes(bytes);
        return ScriptFromText(ScriptToText(script)) == script;
    };
    // Covers all 256 one-byte and 65,536 two-byte scripts. ASSERT stops at the first failure,
    // which keeps a broken writer from printing thousands of them.
    for (int a = 0; a < 256; ++a) {
        ASSERT_TRUE(round_trips({static_cast<unsigned char>(a)})) << a;
        for (int b = 0; b < 256; ++b) {
            ASSERT_TRUE(round_trips({static_cast<unsigned char>(a), static_cast<unsigned char>(b)})) << a << " " << b;
        }
    }
    // Random strings hold truncated pushes and every push form; fixed seed for a reproducible failure.
    std::mt19937 rng{20260101};
    for (int i = 0; i < 10'000; ++i) {
        // Lengths run from 0 to 600, enough for complete OP_PUSHDATA2 pushes of more than 255
        // bytes. Taking the generator's raw output keeps the sequence the same on all platforms,
        // which the standard distributions do not promise.
        Bytes bytes(rng() % 601);
        for (auto& byte : bytes) byte = static_cast<unsigned char>(rng());
        ASSERT_TRUE(round_trips(bytes)) << ToHexText(bytes);
    }
}

// The network is selected before each test, since expected addresses are encoded in the test
// bodies as well. The choice is global and no TearDown resets it, so a test that needs another
// network has to select it itself.
class ScriptPubKeyToUniValueTest : public ::testing::Test
{
protected:
    // Addresses are written with the selected network's prefixes.
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }
};

TEST_F(ScriptPubKeyToUniValueTest, SetsMembersInOrderAndOnlyWhenDue)
{
    // The last two arguments switch parts on: the third the "hex" member, the fourth both "desc"
    // and "address". The object has to exist before the call, which adds members to it.
    UniValue full{UniValue::VOBJ};
    ScriptPubKeyToUniValue(KeyHashScript(), full, true, true);
    EXPECT_EQ(KeysOf(full), (std::vector<std::string>{"asm", "desc", "hex", "address", "type"}));
    EXPECT_EQ(full["asm"].GetStr(), "OP_DUP OP_HASH160 " + ToHexText(KEY_HASH) + " OP_EQUALVERIFY OP_CHECKSIG");
    EXPECT_EQ(full["hex"].GetStr(), "76a914" + ToHexText(KEY_HASH) + "88ac");
    EXPECT_EQ(full["address"].GetStr(), EncodeDestination(PKHash{uint160{KEY_HASH}}));
    EXPECT_EQ(full["type"].GetStr(), "pubkeyhash");

    UniValue no_hex{UniValue::VOBJ};
    ScriptPubKeyToUniValue(KeyHashScript(), no_hex, false, true);
    EXPECT_EQ(KeysOf(no_hex), (std::vector<std::string>{"asm", "desc", "address", "type"}));

    UniValue no_address{UniValue::VOBJ};
    ScriptPubKeyToUniValue(KeyHashScript(), no_address, true, false);
    EXPECT_EQ(KeysOf(no_address), (std::vector<std::string>{"asm", "hex", "type"}));
}

TEST_F(ScriptPubKeyToUniValueTest, DescribesTheScriptByItsInferredDescriptor)
{
    // Asks for the address part, since "desc" is written only along with it.
    const auto desc_of = [](const CScript& script) {
        UniValue obj{UniValue::VOBJ};
        ScriptPubKeyToUniValue(script, obj, false, true);
        return obj["desc"].GetStr();
    };
    EXPECT_EQ(desc_of(CScript() << OP_RETURN), "raw(6a)#4mhr9ur5");
    EXPECT_EQ(desc_of(CScript()), "raw()#58lrscpx");
    // The script holds only the hash of a key and not the key itself, so the descriptor can name
    // no more than the address.
    const CScript witness_key_hash = GetScriptForDestination(WitnessV0KeyHash{uint160{KEY_HASH}});
    EXPECT_EQ(desc_of(witness_key_hash), AppendDescriptorChecksum("addr(" + EncodeDestination(WitnessV0KeyHash{uint160{KEY_HASH}}) + ")"));

    UniValue without{UniValue::VOBJ};
    ScriptPubKeyToUniValue(witness_key_hash, without, true, false);
    EXPECT_EQ(KeysOf(without), (std::vector<std::string>{"asm", "hex", "type"}));
}

TEST_F(ScriptPubKeyToUniValueTest, ShowsKindsWithAndWithoutAddress)
{
    // Having a known type does not imply an address: the bare-key script, a push of 33 bytes
    // (0x21) and OP_CHECKSIG (ac), is "pubkey" but gets none. 6a0100 is OP_RETURN with a one-byte
    // push, and 51024e73 is OP_1 with a two-byte push.
    const struct {
        std::string hex;
        const char* type;
        bool has_address;
    } cases[] = {
        {"21" + GENERATOR_KEY + "ac", "pubkey", false},
        {"", "nonstandard", false},
        {"6a0100", "nulldata", false},
        {"51024e73", "anchor", true},
    };
    for (const auto& c : cases) {
        UniValue out{UniValue::VOBJ};
        ScriptPubKeyToUniValue(ScriptFromBytes(c.hex), out, true, true);
        EXPECT_EQ(out["type"].GetStr(), c.type) << c.hex;
        // FindKey wants a place for the index it finds; only its return value matters here.
        size_t position;
        EXPECT_EQ(out.FindKey("address", position), c.has_address) << c.hex;
    }
    UniValue anchor{UniValue::VOBJ};
    ScriptPubKeyToUniValue(ScriptFromBytes("51024e73"), anchor, true, true);
    EXPECT_EQ(anchor["address"].GetStr(), EncodeDestination(PayToAnchor{}));

    // "asm" and "type" do not depend on the flags, and "asm" is set even when its text is empty.
    UniValue empty{UniValue::VOBJ};
    ScriptPubKeyToUniValue(CScript{}, empty, false, false);
    EXPECT_EQ(KeysOf(empty), (std::vector<std::string>{"asm", "type"}));
    EXPECT_EQ(empty["asm"].GetStr(), "");
}

TEST_F(ScriptPubKeyToUniValueTest, RefusesAnOutThatIsNoObject)
{
    // A null value, an array and a string. The loop variable is a copy because elements of an
    // initializer list are const and the function needs an object it can change.
    for (UniValue out : {UniValue{}, UniValue{UniValue::VARR}, UniValue{"text"}}) {
        EXPECT_THROW(ScriptPubKeyToUniValue(KeyHashScript(), out, true, true), UniValue::type_error);
    }
}

// With 32 equal bytes the id reads the same in either byte order, so the reversal done for display
// cannot confuse a comparison.
Txid TxidOf(unsigned char fill) { return Txid::FromUint256(uint256{Bytes(32, fill)}); }

/** Two inputs (a signature push; a witness with an empty item), a key-hash and a null-data output. */
CMutableTransaction SpendingTransaction()
{
    CMutableTransaction tx;
    // Version and lock time are above the signed 32-bit range, so a writer that went through int
    // would show them as negative numbers.
    tx.version = 0xFFFFFFFF;
    tx.nLockTime = 0x80000000;
    tx.vin.emplace_back(TxidOf(0x11), 3, SignaturePush(0x01), 0xfffffffe);
    tx.vin.emplace_back(TxidOf(0x22), 0);
    // The first item is a signature with its hash type, the second has no bytes; it must still
    // appear in the output so that the items keep their positions.
    tx.vin[1].scriptWitness.stack = {Concat(DerSignature(), {0x01}), {}};
    tx.vout.emplace_back(50'000, KeyHashScript());
    tx.vout.emplace_back(10'000, ScriptFromBytes("6a0100"));
    return tx;
}

// The null outpoint of the only input makes it a coinbase. The script 03aabbcc is a push of three
// bytes, and the optional witness is one item of 32 bytes.
CMutableTransaction Coinbase(bool with_witness)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{}, ScriptFromBytes("03aabbcc"));
    if (with_witness) tx.vin[0].scriptWitness.stack = {Bytes(32, 0)};
    tx.vout.emplace_back(5'000'000'000, KeyHashScript());
    return tx;
}

// Makes one coin for each amount, so the length of the list decides whether the record matches a
// transaction's inputs. Coin i gets height 100 + i, and only the first is marked as coming from a
// coinbase, which lets tests tell the coins apart.
CTxUndo UndoOf(const std::vector<CAmount>& values)
{
    CTxUndo undo;
    for (size_t i = 0; i < values.size(); ++i) {
        undo.vprevout.emplace_back(CTxOut{values[i], KeyHashScript()}, static_cast<int>(100 + i), i == 0);
    }
    return undo;
}

const uint256 BLOCK_HASH{Bytes(32, 0xbb)};

// Adds nothing but a suite name; the network selection is inherited.
class TxToUnivTest : public ScriptPubKeyToUniValueTest
{
};

TEST_F(TxToUnivTest, SetsTopLevelMembersInOrderAndOptionalOnesOnlyWhenDue)
{
    const CTransaction tx{SpendingTransaction()};
    UniValue entry{UniValue::VOBJ};
    TxToUniv(tx, BLOCK_HASH, entry, true);
    EXPECT_EQ(KeysOf(entry), (std::vector<std::string>{"txid", "hash", "version", "size", "vsize", "weight", "locktime",
                                                       "vin", "vout", "blockhash", "hex"}));
    EXPECT_EQ(entry["txid"].GetStr(), tx.GetHash().ToString());
    EXPECT_EQ(entry["hash"].GetStr(), tx.GetWitnessHash().ToString());
    // 0xFFFFFFFF and 0x80000000 have to come out as positive numbers.
    EXPECT_EQ(entry["version"].Write(), "4294967295");
    EXPECT_EQ(entry["locktime"].Write(), "2147483648");
    EXPECT_EQ(entry["blockhash"].GetStr(), BLOCK_HASH.ToString());
    EXPECT_EQ(entry["hex"].GetStr(), EncodeHexTransaction(tx));

    // A null block hash leaves out "blockhash", and the false flag leaves out "hex".
    UniValue bare{UniValue::VOBJ};
    TxToUniv(tx, uint256{}, bare, false);
    EXPECT_EQ(KeysOf(bare), (std::vector<std::string>{"txid", "hash", "version", "size", "vsize", "weight", "locktime",
                                                      "vin", "vout"}));
}

TEST_F(TxToUnivTest, ComputesSizesFromBothEncodings)
{
    const CTransaction with_witness{SpendingTransaction()};
    // The same transaction without its witness; its size is the stripped size in the weight
    // formula below. The first input has no witness to begin with, so clearing the second is
    // enough.
    CMutableTransaction legacy_tx = SpendingTransaction();
    legacy_tx.vin[1].scriptWitness.SetNull();
    const CTransaction legacy{legacy_tx};

    UniValue entry{UniValue::VOBJ};
    TxToUniv(legacy, uint256{}, entry, true);
    const int size = entry["size"].GetInt<int>();
    EXPECT_EQ(size * 2, static_cast<int>(entry["hex"].GetStr().size()));
    // Without witness data both encodings are the same, so weight is 3 * size + size and the
    // virtual size equals the size.
    EXPECT_EQ(entry["vsize"].GetInt<int>(), size);
    EXPECT_EQ(entry["weight"].GetInt<int>(), 4 * size);

    UniValue witness_entry{UniValue::VOBJ};
    TxToUniv(with_witness, uint256{}, witness_entry, true);
    const int witness_size = witness_entry["size"].GetInt<int>();
    const int weight = witness_entry["weight"].GetInt<int>();
    EXPECT_EQ(witness_size * 2, static_cast<int>(witness_entry["hex"].GetStr().size()));
    // Bytes outside the witness count four times, witness bytes once. Here 211 bytes are left
    // without the witness and 289 are the total, so the weight is 3 * 211 + 289 = 922, and the
    // virtual size is (922 + 3) / 4 = 231, rounded up from 230.5.
    EXPECT_EQ(weight, 3 * size + witness_size);
    EXPECT_EQ(witness_entry["vsize"].GetInt<int>(), (weight + 3) / 4);
    EXPECT_LT(witness_entry["vsize"].GetInt<int>(), witness_size);
}

TEST_F(TxToUnivTest, WritesInputsAndOutputs)
{
    const CTransaction tx{SpendingTransaction()};
    UniValue entry{UniValue::VOBJ};
    TxToUniv(tx, uint256{}, entry, false);

    const UniValue& in0 = entry["vin"][0];
    EXPECT_EQ(KeysOf(in0), (std::vector<std::string>{"txid", "vout", "scriptSig", "sequence"}));
    EXPECT_EQ(in0["txid"].GetStr(), TxidOf(0x11).ToString());
    EXPECT_EQ(in0["vout"].Write(), "3");
    EXPECT_EQ(KeysOf(in0["scriptSig"]), (std::vector<std::string>{"asm", "hex"}));
    // Input scripts are written with hash types decoded, while the hex beside it keeps the byte.
    EXPECT_EQ(in0["scriptSig"]["asm"].GetStr(), ToHexText(DerSignature()) + "[ALL]");
    EXPECT_EQ(in0["scriptSig"]["hex"].GetStr(), ToHexText(SignaturePush(0x01)));
    EXPECT_EQ(in0["sequence"].Write(), "4294967294");

    // "scriptSig" is present although the script is empty, and "txinwitness" comes before
    // "sequence". Witness items are plain hex, so the signature there keeps its 01 and gets no
    // [ALL].
    const UniValue& in1 = entry["vin"][1];
    EXPECT_EQ(KeysOf(in1), (std::vector<std::string>{"txid", "vout", "scriptSig", "txinwitness", "sequence"}));
    ASSERT_EQ(in1["txinwitness"].Size(), 2u);
    EXPECT_EQ(in1["txinwitness"][0].GetStr(), ToHexText(Concat(DerSignature(), {0x01})));
    EXPECT_EQ(in1["txinwitness"][1].GetStr(), "");

    const UniValue& out0 = entry["vout"][0];
    EXPECT_EQ(KeysOf(out0), (std::vector<std::string>{"value", "n", "scriptPubKey"}));
    // 50,000 / 100,000,000, with all eight decimals kept.
    EXPECT_EQ(out0["value"].Write(), "0.00050000");
    EXPECT_EQ(out0["n"].Write(), "0");
    EXPECT_EQ(KeysOf(out0["scriptPubKey"]), (std::vector<std::string>{"asm", "desc", "hex", "address", "type"}));
    EXPECT_EQ(entry["vout"][1]["n"].Write(), "1");
    EXPECT_EQ(entry["vout"][1]["scriptPubKey"]["type"].GetStr(), "nulldata");
}

TEST_F(TxToUnivTest, ShowsCoinbaseInputsWithoutOutpointOrScriptObject)
{
    for (bool with_witness : {false, true}) {
        UniValue entry{UniValue::VOBJ};
        TxToUniv(CTransaction{Coinbase(with_witness)}, uint256{}, entry, false);
        const UniValue& in = entry["vin"][0];
        // The script of a coinbase input spends nothing, so it is shown as raw hex under
        // "coinbase" in place of "txid", "vout" and "scriptSig".
        const std::vector<std::string> expected = with_witness ? std::vector<std::string>{"coinbase", "txinwitness", "sequence"}
                                                               : std::vector<std::string>{"coinbase", "sequence"};
        EXPECT_EQ(KeysOf(in), expected);
        EXPECT_EQ(in["coinbase"].GetStr(), "03aabbcc");
    }
}

TEST_F(TxToUnivTest, MarksChangeOnlyWhenThePredicateSaysSo)
{
    const CTransaction tx{SpendingTransaction()};
    auto has_ischange = [](const UniValue& out) {
        size_t position;
        return out.FindKey("ischange", position);
    };
    UniValue marked{UniValue::VOBJ};
    // Undo record and verbosity have to be given to reach the predicate, the last parameter. It
    // picks the first output by its 50,000; the second gets no member at all, not one set to
    // false.
    TxToUniv(tx, uint256{}, marked, false, nullptr, TxVerbosity::SHOW_DETAILS,
             [](const CTxOut& out) { return out.nValue == 50'000; });
    EXPECT_EQ(KeysOf(marked["vout"][0]), (std::vector<std::string>{"value", "n", "scriptPubKey", "ischange"}));
    EXPECT_TRUE(marked["vout"][0]["ischange"].IsTrue());
    EXPECT_FALSE(has_ischange(marked["vout"][1]));

    UniValue unmarked{UniValue::VOBJ};
    TxToUniv(tx, uint256{}, unmarked, false);
    EXPECT_FALSE(has_ischange(unmarked["vout"][0]));
    EXPECT_FALSE(has_ischange(unmarked["vout"][1]));
}

TEST_F(TxToUnivTest, AddsFeeAndSpentOutputsFromTheUndoRecord)
{
    const CTransaction tx{SpendingTransaction()};
    // The coins add up to 70,000 and the outputs to 60,000, so the fee is 10,000, or 0.00010000.
    // The record has to hold one coin for each input, in the same order.
    const CTxUndo undo = UndoOf({40'000, 30'000});

    UniValue details{UniValue::VOBJ};
    TxToUniv(tx, BLOCK_HASH, details, false, &undo, TxVerbosity::SHOW_DETAILS);
    EXPECT_EQ(KeysOf(details), (std::vector<std::string>{"txid", "hash", "version", "size", "vsize", "weight",
                                                         "locktime", "vin", "vout", "fee", "blockhash"}));
    EXPECT_EQ(details["fee"].Write(), "0.00010000");
    // At this verbosity the record is used for the fee alone; the spent outputs need
    // SHOW_DETAILS_WITH_PREVOUT.
    for (const UniValue& in : details["vin"].GetValues()) {
        size_t position;
        EXPECT_FALSE(in.FindKey("prevout", position));
    }

    UniValue with_prevout{UniValue::VOBJ};
    TxToUniv(tx, BLOCK_HASH, with_prevout, false, &undo, TxVerbosity::SHOW_DETAILS_WITH_PREVOUT);
    EXPECT_EQ(with_prevout["fee"].Write(), "0.00010000");
    const UniValue& in1 = with_prevout["vin"][1];
    EXPECT_EQ(KeysOf(in1),
              (std::vector<std::string>{"txid", "vout", "scriptSig", "txinwitness", "prevout", "sequence"}));
    for (size_t i = 0; i < 2; ++i) {
        const UniValue& prevout = with_prevout["vin"][i]["prevout"];
        EXPECT_EQ(KeysOf(prevout), (std::vector<std::string>{"generated", "height", "value", "scriptPubKey"}));
        // The first coin alone is marked as generated and the heights are 100 and 101, so a mix-up
        // between inputs would show.
        EXPECT_EQ(prevout["generated"].IsTrue(), i == 0);
        EXPECT_EQ(prevout["height"].GetInt<int>(), static_cast<int>(100 + i));
        EXPECT_EQ(KeysOf(prevout["scriptPubKey"]), (std::vector<std::string>{"asm", "desc", "hex", "address", "type"}));
    }
    EXPECT_EQ(with_prevout["vin"][0]["prevout"]["value"].Write(), "0.00040000");

    // Without an undo record the verbosity adds nothing.
    UniValue no_undo{UniValue::VOBJ};
    TxToUniv(tx, uint256{}, no_undo, false, nullptr, TxVerbosity::SHOW_DETAILS_WITH_PREVOUT);
    EXPECT_EQ(KeysOf(no_undo["vin"][0]), (std::vector<std::string>{"txid", "vout", "scriptSig", "sequence"}));
}

TEST_F(TxToUnivTest, RefusesIdsOnlyAndShortUndoRecordsBeforeSettingAnything)
{
    const CTransaction tx{SpendingTransaction()};
    UniValue entry{UniValue::VOBJ};
    // An existing member makes it visible if a refused call cleared the object or added to it.
    entry.AppendKeyValue("kept", 1);
    const std::string before = entry.Write();

    // Ids alone are no job for this function, so that verbosity is refused as a caller's error.
    EXPECT_THROW(TxToUniv(tx, BLOCK_HASH, entry, true, nullptr, TxVerbosity::SHOW_IDS), NonFatalCheckError);
    EXPECT_EQ(entry.Write(), before);

    // One coin for two inputs: the second would be read past the record's end.
    const CTxUndo short_undo = UndoOf({40'000});
    EXPECT_THROW(TxToUniv(tx, BLOCK_HASH, entry, true, &short_undo, TxVerbosity::SHOW_DETAILS_WITH_PREVOUT),
                 NonFatalCheckError);
    EXPECT_EQ(entry.Write(), before);
    // A coin too many is refused like a missing one: the counts must be equal, even though no read
    // would go past the end.
    const CTxUndo long_undo = UndoOf({40'000, 30'000, 1});
    EXPECT_THROW(TxToUniv(tx, BLOCK_HASH, entry, true, &long_undo), NonFatalCheckError);
    EXPECT_EQ(entry.Write(), before);
}

TEST_F(TxToUnivTest, RefusesAFeeOutsideTheMoneyRangeAfterSettingTheOutputs)
{
    const CTransaction tx{SpendingTransaction()};
    // 30,000 + 29,999 is one unit less than the 60,000 of the outputs, a fee of -1. In the second
    // row the largest 64-bit value plus 1 overflows, so the sum itself has to be guarded.
    const struct {
        const char* name;
        CTxUndo undo;
    } cases[] = {
        {"outputs worth more than the coins", UndoOf({30'000, 29'999})},
        {"coins past the 64-bit range", UndoOf({std::numeric_limits<int64_t>::max(), 1})},
    };
    for (const auto& c : cases) {
        UniValue entry{UniValue::VOBJ};
        EXPECT_THROW(TxToUniv(tx, BLOCK_HASH, entry, true, &c.undo), NonFatalCheckError) << c.name;
        // The fee is settled after the outputs are written, so the throw leaves a partly filled
        // object: everything up to "vout", but no "fee", "blockhash" or "hex".
        EXPECT_EQ(KeysOf(entry), (std::vector<std::string>{"txid", "hash", "version", "size", "vsize", "weight",
                                                           "locktime", "vin", "vout"}))
            << c.name;
    }
}

TEST(EncodeHexTransaction, WritesLowerCaseWithMarkerOnlyForWitnesses)
{
    const CTransaction with_witness{SpendingTransaction()};
    CMutableTransaction legacy_tx = SpendingTransaction();
    legacy_tx.vin[1].scriptWitness.SetNull();
    const CTransaction legacy{legacy_tx};

    const std::string witness_hex = EncodeHexTransaction(with_witness);
    const std::string legacy_hex = EncodeHexTransaction(legacy);
    for (const std::string& hex : {witness_hex, legacy_hex}) {
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // Four bytes of version, then marker 00 and flag 01. The legacy form goes straight on to the
    // input count, 02.
    EXPECT_EQ(witness_hex.substr(0, 12), "ffffffff0001");
    EXPECT_EQ(legacy_hex.substr(0, 10), "ffffffff02");

    CMutableTransaction decoded;
    // Only the extended reading is allowed, and the witness hash is compared because the plain
    // hash would not notice a lost witness.
    ASSERT_TRUE(DecodeHexTransaction(decoded, witness_hex, false, true));
    EXPECT_EQ(CTransaction{decoded}.GetWitnessHash(), with_witness.GetWitnessHash());
}

TEST(SighashTypeNames, HoldsTheSixNamedTypesOrderedByByte)
{
    // 0x00 is absent: SighashFromText reads DEFAULT as 0, but the table has no name for that byte.
    const std::vector<std::pair<unsigned char, std::string_view>> expected{
        {0x01, "ALL"}, {0x02, "NONE"}, {0x03, "SINGLE"},
        {0x81, "ALL|ANYONECANPAY"}, {0x82, "NONE|ANYONECANPAY"}, {0x83, "SINGLE|ANYONECANPAY"},
    };
    EXPECT_EQ(std::vector(SIGHASH_TYPE_NAMES.begin(), SIGHASH_TYPE_NAMES.end()), expected);
}

TEST(SighashToText, NamesTheSixTypesAndNothingElse)
{
    EXPECT_EQ(SIGHASH_TYPE_NAMES.size(), 6u);
    int named = 0;
    // The counter is an int, since an unsigned char would wrap from 255 to 0 and never reach 256.
    for (int byte = 0; byte < 256; ++byte) {
        if (!SighashToText(static_cast<unsigned char>(byte)).empty()) ++named;
    }
    EXPECT_EQ(named, 6);
    EXPECT_EQ(SighashToText(0x83), "SINGLE|ANYONECANPAY");
    EXPECT_EQ(SighashToText(0x01), "ALL");
    EXPECT_EQ(SighashToText(0x82), "NONE|ANYONECANPAY");
    // 0x80 is the ANYONECANPAY bit without a base type. int{unnamed} makes a failure print the
    // number and not a character.
    for (unsigned char unnamed : {0x00, 0x04, 0x80}) EXPECT_EQ(SighashToText(unnamed), "") << int{unnamed};
}

} // namespace
