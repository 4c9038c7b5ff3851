// The REST answers' size bounds against the JSON the node's writers make: scripts of every opcode
// kind and the standard forms, the longest assembly, and random blocks with their spent coins.
#include <rest_estimate.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <core_io.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockjson.h>
#include <script/script.h>
#include <serialize.h>
#include <test/util/hexbytes.h>
#include <undo.h>
#include <univalue.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// One public key in both encodings: 33 bytes with prefix 02, pushed by 0x21 in the scripts below,
// and 65 bytes with prefix 04, pushed by 0x41. The two share their x coordinate.
const std::string COMPRESSED_KEY{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
const std::string UNCOMPRESSED_KEY{"0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                                   "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"};

CScript ScriptOf(const Bytes& bytes) { return CScript(bytes.data(), bytes.data() + bytes.size()); }
CScript ScriptOf(const std::string& hex) { return ScriptOf(HexBytes(hex)); }

// The first argument is taken by value, so the caller's bytes stay as they are.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/** A strictly encoded signature with the given hash type byte. */
Bytes Signature(unsigned char hash_type)
{
    // The DER layout: 0x30, then the length 0x44 = 68 = 2 + 32 + 2 + 32, then two integers of 32
    // bytes. Their first bytes, 0x11 and 0x21, have the high bit clear, so neither needs a padding
    // byte. With the hash type the whole is 71 bytes, the push size used in ScriptsToWeigh.
    Bytes sig{0x30, 0x44, 0x02, 0x20};
    for (int i = 0; i < 32; ++i) sig.push_back(static_cast<unsigned char>(0x11 + i));
    sig.push_back(0x02);
    sig.push_back(0x20);
    for (int i = 0; i < 32; ++i) sig.push_back(static_cast<unsigned char>(0x21 + i));
    sig.push_back(hash_type);
    return sig;
}

/** Every output form with an address or a descriptor of its own, and the ones without. */
std::vector<CScript> StandardForms()
{
    // Two hex digits make a byte: 40 give a 20-byte hash and 64 a 32-byte one.
    const std::string hash20(40, 'a');
    const std::string hash32(64, 'b');
    // Dropping the two digits of the prefix leaves the 32-byte x coordinate that a version 1
    // witness program holds.
    const std::string xonly{COMPRESSED_KEY.substr(2)};
    // Beside the usual key, hash and witness forms there are a version 16 program of 40 bytes
    // (0x60, 0x28), the two-byte program 4e73, bare multisig with three uncompressed keys and with
    // one compressed key, OP_RETURN followed by raw 0xdd bytes instead of a push, and the empty
    // script.
    return {
        ScriptOf("21" + COMPRESSED_KEY + "ac"),
        ScriptOf("41" + UNCOMPRESSED_KEY + "ac"),
        ScriptOf("76a914" + hash20 + "88ac"),
        ScriptOf("a914" + hash20 + "87"),
        ScriptOf("0014" + hash20),
        ScriptOf("0020" + hash32),
        ScriptOf("5120" + xonly),
        ScriptOf("6028" + std::string(80, 'c')),
        ScriptOf("51024e73"),
        ScriptOf("53" + ("41" + UNCOMPRESSED_KEY) + ("41" + UNCOMPRESSED_KEY) + ("41" + UNCOMPRESSED_KEY) + "53ae"),
        ScriptOf("51" + ("21" + COMPRESSED_KEY) + "51ae"),
        ScriptOf("6a" + std::string(160, 'd')),
        CScript{},
    };
}

/** A script built of random opcodes: names, short and long pushes, non-minimal pushes, signatures, a cut push. */
CScript RandomOpcodes(std::mt19937& rng, size_t max_size)
{
    // max_size is a soft limit, tested only before a piece is added. With one byte to go, a push
    // of 84 bytes and its size byte still go in, and a cut push may follow, so a script can end up
    // 85 bytes over.
    Bytes bytes;
    const auto byte{[&] { return static_cast<unsigned char>(rng() & 0xff); }};
    while (bytes.size() < max_size) {
        switch (rng() % 7) {
        // Any byte above OP_PUSHDATA4, 0x4f to 0xff: named opcodes as well as values that have no
        // name.
        case 0: bytes.push_back(static_cast<unsigned char>(OP_PUSHDATA4 + 1 + rng() % (0xff - OP_PUSHDATA4))); break;
        case 1: {
            // 0 to 4 bytes read as numbers, at their longest with all bits set.
            const size_t size{rng() % 5};
            bytes.push_back(static_cast<unsigned char>(size));
            // Four 0xff bytes read as the number -2147483647, eleven characters where their hex
            // would take eight, so the bound cannot count on two characters per byte.
            for (size_t i = 0; i < size; ++i) bytes.push_back(rng() % 2 ? 0xff : byte());
            break;
        }
        case 2: {
            // Sizes run from 5 to 84. Above 75 the size byte is no direct push any more: 76 reads
            // as OP_PUSHDATA1, for instance, and the random bytes behind it are then parsed as a
            // length and opcodes.
            const size_t size{5 + rng() % 80};
            bytes.push_back(static_cast<unsigned char>(size));
            for (size_t i = 0; i < size; ++i) bytes.push_back(byte());
            break;
        }
        case 3: {
            // A short push through a wider length prefix than it needs.
            const unsigned char prefix{static_cast<unsigned char>(OP_PUSHDATA1 + rng() % 3)};
            const size_t size{rng() % 6};
            bytes.push_back(prefix);
            const size_t length_bytes{prefix == OP_PUSHDATA1 ? 1U : prefix == OP_PUSHDATA2 ? 2U : 4U};
            // The length is little-endian and at most 5, so its first byte holds the size and the
            // others are zero.
            for (size_t i = 0; i < length_bytes; ++i) bytes.push_back(i == 0 ? static_cast<unsigned char>(size) : 0);
            for (size_t i = 0; i < size; ++i) bytes.push_back(0xff);
            break;
        }
        case 4: {
            // Half of the signatures carry 0x83, SINGLE with ANYONECANPAY, whose decoded name is
            // the longest among the hash types. The others take a random byte, which is mostly no
            // defined type.
            const Bytes sig{Signature(static_cast<unsigned char>(rng() % 2 ? 0x83 : byte()))};
            bytes.push_back(static_cast<unsigned char>(sig.size()));
            bytes.insert(bytes.end(), sig.begin(), sig.end());
            break;
        }
        case 5: bytes.push_back(static_cast<unsigned char>(OP_1 + rng() % 16)); break;
        case 6: bytes.push_back(byte()); break;
        }
    }
    // Now and then a push that claims more than is left.
    if (rng() % 4 == 0) bytes.push_back(static_cast<unsigned char>(OP_PUSHDATA1 + rng() % 3));
    return ScriptOf(bytes);
}

CScript RandomScript(std::mt19937& rng, size_t max_size)
{
    // Half of the calls fall to the default branch and build opcodes; the rest split between
    // standard forms and plain random bytes. The standard forms ignore max_size: a call with 100
    // may return the three-key multisig script of 201 bytes.
    const std::vector<CScript> forms{StandardForms()};
    switch (rng() % 4) {
    case 0: return forms[rng() % forms.size()];
    case 1: {
        Bytes bytes(rng() % (max_size + 1));
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng() & 0xff);
        return ScriptOf(bytes);
    }
    default: return RandomOpcodes(rng, rng() % (max_size + 1));
    }
}

/** Every script the tests weigh: each opcode alone, the standard forms and random ones, the longest assembly. */
std::vector<CScript> ScriptsToWeigh()
{
    std::vector<CScript> scripts{StandardForms()};
    for (int op = 0; op <= 0xff; ++op) {
        scripts.push_back(ScriptOf(Bytes{static_cast<unsigned char>(op)}));
        // Repeating a byte turns the values from 1 to 75 into pushes of themselves. Sixty-four
        // bytes of 0x20 read as one full push of 32 bytes and then a second one with only 30 bytes
        // left, which is cut off.
        scripts.push_back(ScriptOf(Bytes(64, static_cast<unsigned char>(op))));
    }
    // An unsigned char cannot pass 0xff, so the strict comparison is what ends this loop; the loop
    // over the opcodes counts in an int for the same reason.
    for (unsigned char type = 0; type < 0xff; ++type) scripts.push_back(ScriptOf(Concat(Bytes{71}, Signature(type))));
    // The seed is fixed and the generator's sequence is set by the standard, so a failing script
    // comes up again on each run.
    std::mt19937 rng{326};
    for (int i = 0; i < 400; ++i) scripts.push_back(RandomScript(rng, 600));
    scripts.push_back(ScriptOf(Bytes(10'000, OP_CHECKMULTISIGVERIFY)));
    return scripts;
}

class RestEstimate : public ::testing::Test
{
protected:
    // Addresses are written with the selected network's prefixes, regtest's the longest.
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }
    // The selected parameters are process-wide, so the tests that run later need the main network
    // back.
    void TearDown() override { SelectChainParams(ChainType::MAIN); }
};

TEST_F(RestEstimate, CoversTheAssemblyAndObjectOfEveryScript)
{
    for (const CScript& script : ScriptsToWeigh()) {
        const std::string hex{HexEncode(std::span{script.data(), script.size()})};
        EXPECT_GE(AsmTextBound(script, false), ScriptToAsmText(script, false).size()) << hex;
        EXPECT_GE(AsmTextBound(script, true), ScriptToAsmText(script, true).size()) << hex;
        UniValue object{UniValue::VOBJ};
        ScriptPubKeyToUniValue(script, object, /*include_hex=*/true, /*include_address=*/true);
        EXPECT_GE(ScriptPubKeyJsonBound(script), object.Write().size()) << hex;

        // The longest output object any answer shows: a UTXO's height beside a transaction's index.
        UniValue output{UniValue::VOBJ};
        output.AppendKeyValue("height", std::numeric_limits<uint32_t>::max());
        // The longest amount there is: -92233720368.54775807, 21 characters. One above the minimum
        // is used because the minimum itself cannot be negated.
        output.AppendKeyValue("value", AmountToUniValue(std::numeric_limits<CAmount>::min() + 1));
        output.AppendKeyValue("n", std::numeric_limits<uint32_t>::max());
        output.AppendKeyValue("scriptPubKey", object);
        // The bound is asked with a value of 0 and compared with an output showing the longest
        // amount, so it has to leave room for the amount whatever the value is. The extra byte
        // leaves room for a separator between list entries.
        EXPECT_GE(OutputJsonBound(CTxOut{0, script}), output.Write().size() + 1) << hex;
    }
}

TEST_F(RestEstimate, CoversTheLongestAssemblyPerByte)
{
    // 23 characters for each byte of a script of the longest opcode name: many times its hex.
    const CScript script{ScriptOf(Bytes(10'000, OP_CHECKMULTISIGVERIFY))};
    const std::string text{ScriptToAsmText(script)};
    // OP_CHECKMULTISIGVERIFY has 22 characters and a space follows each name but the last: 23 *
    // 10,000 - 1 = 229,999.
    EXPECT_EQ(text.size(), 23 * script.size() - 1);
    EXPECT_GE(AsmTextBound(script, false), text.size());
    UniValue object{UniValue::VOBJ};
    ScriptPubKeyToUniValue(script, object, true, true);
    // Assembly and hex alone make 25 characters for each script byte. Passing 27 means the object
    // spends at least two more per byte on its other members, and the bound has to count those as
    // well.
    EXPECT_GT(object.Write().size(), 27 * script.size());
    EXPECT_GE(ScriptPubKeyJsonBound(script), object.Write().size());
}

// The coinbase spends no coins and has no undo entry, so undo.vtxundo[i] belongs to block.vtx[i +
// 1].
struct WeighedBlock {
    CBlock block;
    CBlockUndo undo;
};

/** A block of random transactions (witnesses, script kinds, amounts at their longest) with coins for every input. */
WeighedBlock RandomBlock(std::mt19937& rng)
{
    WeighedBlock made;
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig = RandomScript(rng, 100);
    if (rng() % 2) coinbase.vin[0].scriptWitness.stack.push_back(Bytes(32, 0));
    coinbase.vout.emplace_back(MAX_MONEY, RandomScript(rng, 200));
    made.block.vtx.push_back(MakeTransactionRef(coinbase));
    const size_t transactions{rng() % 6};
    for (size_t t = 0; t < transactions; ++t) {
        CMutableTransaction tx;
        tx.version = rng() % 2 ? -1 : 2;
        tx.nLockTime = std::numeric_limits<uint32_t>::max();
        // The reference stays valid through this round, as vtxundo grows again only when the next
        // transaction begins. The same goes for the input reference below.
        CTxUndo& txundo{made.undo.vtxundo.emplace_back()};
        const size_t inputs{1 + rng() % 8};
        for (size_t i = 0; i < inputs; ++i) {
            CTxIn& in{tx.vin.emplace_back()};
            // Starting the fill at 1 keeps the hash from being zero. A zero hash with index
            // 0xffffffff is the null outpoint, and a transaction with that as its only input would
            // count as a coinbase.
            in.prevout = COutPoint{Txid::FromUint256(uint256{Bytes(32, static_cast<unsigned char>(i + 1))}), std::numeric_limits<uint32_t>::max()};
            in.scriptSig = rng() % 3 == 0 ? CScript{} : RandomScript(rng, 300);
            in.nSequence = std::numeric_limits<uint32_t>::max();
            if (rng() % 2) {
                for (size_t w = rng() % 4; w > 0; --w) in.scriptWitness.stack.push_back(Bytes(rng() % 100, 0xee));
            }
            // An eighth of MAX_MONEY for each of at most 8 inputs keeps their sum within
            // MAX_MONEY. The mask leaves 31 bits, so the height never turns negative.
            txundo.vprevout.emplace_back(CTxOut{MAX_MONEY / 8, RandomScript(rng, 600)}, static_cast<int>(rng() & 0x7fffffff), rng() % 2 == 1);
        }
        // The remainder is taken first: 123,456,789 % COIN is 23,456,789. Five outputs thus add up
        // to 132,283,945 units, far below a single input, so the fee stays positive.
        for (size_t o = 1 + rng() % 5; o > 0; --o) tx.vout.emplace_back(o * 1'000'000 + 123'456'789 % COIN, RandomScript(rng, 600));
        made.block.vtx.push_back(MakeTransactionRef(tx));
    }
    made.block.nBits = 0x207fffff;
    made.block.nTime = std::numeric_limits<uint32_t>::max();
    made.block.nNonce = std::numeric_limits<uint32_t>::max();
    return made;
}

TEST_F(RestEstimate, CoversBlocksAndTransactionsAtEveryVerbosity)
{
    std::mt19937 rng{12150};
    for (int round = 0; round < 150; ++round) {
        const WeighedBlock made{RandomBlock(rng)};
        // The index entry keeps only a pointer to the hash, so the hash has to live as long as the
        // entry does.
        const uint256 hash{made.block.GetHash()};
        CBlockIndex index;
        index.phashBlock = &hash;
        index.nVersion = made.block.nVersion;
        index.hashMerkleRoot = made.block.hashMerkleRoot;
        index.nTime = made.block.nTime;
        index.nBits = made.block.nBits;
        index.nNonce = made.block.nNonce;
        // Still ten digits long, and one can be added to it without overflow.
        index.nHeight = std::numeric_limits<int>::max() - 1;
        index.nTx = std::numeric_limits<unsigned int>::max();
        const uint256 pow_limit{GetChainParams().consensus.powLimit};
        for (const TxVerbosity verbosity : {TxVerbosity::SHOW_IDS, TxVerbosity::SHOW_DETAILS, TxVerbosity::SHOW_DETAILS_WITH_PREVOUT}) {
            // Without undo data no spent coins can be shown, even at the highest verbosity. Writer
            // and bound get the same pointer, so the six combinations of each round compare like
            // with like. The cast gives both list elements one type.
            for (const CBlockUndo* undo : {static_cast<const CBlockUndo*>(nullptr), &made.undo}) {
                const std::string json{blockToJSON(made.block, index, index, verbosity, pow_limit, undo).Write()};
                EXPECT_GE(BlockJsonBound(made.block, undo, verbosity), json.size()) << round;
            }
        }
        // A transaction as its own answer, with the hash of the block that holds it.
        for (const CTransactionRef& tx : made.block.vtx) {
            UniValue entry{UniValue::VOBJ};
            TxToUniv(*tx, hash, entry, /*include_hex=*/true, nullptr, TxVerbosity::SHOW_DETAILS);
            // The bound is not told about the block, yet the entry shows the block's hash, so room
            // for that member has to be part of the bound.
            EXPECT_GE(TransactionJsonBound(*tx, nullptr, TxVerbosity::SHOW_DETAILS), entry.Write().size()) << round;
        }
    }
}

TEST_F(RestEstimate, CoversSpentOutputsAndUtxosOfLargeScripts)
{
    // Fifteen coins, the most a UTXO answer shows, of the largest scripts a coin may hold.
    CBlockUndo undo;
    for (const CScript& script : {ScriptOf(Bytes(10'000, OP_CHECKMULTISIGVERIFY)), ScriptOf(Bytes(9'957, OP_1))}) {
        CTxUndo& txundo{undo.vtxundo.emplace_back()};
        for (int i = 0; i < 15; ++i) txundo.vprevout.emplace_back(CTxOut{MAX_MONEY, script}, 1, false);
    }
    UniValue spent{UniValue::VARR};
    // The answer starts with an empty list for the coinbase, which has no entry in the undo data.
    spent.PushBack(UniValue{UniValue::VARR});
    size_t serialized{0};
    for (const CTxUndo& txundo : undo.vtxundo) {
        UniValue outputs{UniValue::VARR};
        for (const Coin& coin : txundo.vprevout) {
            UniValue output{UniValue::VOBJ};
            output.AppendKeyValue("value", AmountToUniValue(coin.out.nValue));
            UniValue script{UniValue::VOBJ};
            ScriptPubKeyToUniValue(coin.out.scriptPubKey, script, true, true);
            output.AppendKeyValue("scriptPubKey", script);
            outputs.PushBack(output);
            serialized += GetSerializeSize(coin.out);
        }
        spent.PushBack(outputs);
    }
    EXPECT_GE(SpentOutputsJsonBound(undo), spent.Write().size());
    EXPECT_GE(SpentOutputsBytesBound(undo), serialized + 3);
    // A UTXO answer is bounded in two parts: a fixed one that depends on the number of outpoints
    // asked for, and one for each coin found.
    size_t utxos_json{UtxoAnswerJsonFixed(15)};
    size_t utxos_bytes{UtxoAnswerBytesFixed(15)};
    for (const Coin& coin : undo.vtxundo[0].vprevout) {
        utxos_json += OutputJsonBound(coin.out);
        utxos_bytes += UtxoCoinBytesBound(coin.out);
    }
    // What a small answer is given falls far short: the answer is weighed by its coins.
    EXPECT_GT(utxos_json, size_t{3} << 20);
    // In the binary form a coin takes a zero word, its height and the output; a height of 4 bytes
    // and a tip hash of 32 stand in front of the coins.
    EXPECT_GE(utxos_bytes, 15 * (4 + 4 + GetSerializeSize(undo.vtxundo[0].vprevout[0].out)) + 4 + 32 + 3);
}

} // namespace
