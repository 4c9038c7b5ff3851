#include <rest_estimate.h>

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/opcodes.h>
#include <script/script.h>
#include <serialize.h>
#include <tx_ser_params.h>
#include <undo.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

// The fixed parts are counted at their longest: every number at its most digits (an amount as
// "-92233720368.54775808", a 32-bit field as "-2147483648"), every key with its quotes, colon and
// the comma after it.

/** "asm", "desc", "hex", "address" and "type" with their keys, quotes and braces, without the texts. */
constexpr size_t SCRIPT_OBJECT_KEYS{64};
/**
 * Only a script of at most this many bytes has an address (a witness program of 40 bytes with its
 * version and push); the longest, in bech32m, is 76 characters with this network's prefixes.
 */
constexpr size_t MAX_SCRIPT_WITH_ADDRESS{42};
constexpr size_t MAX_ADDRESS{96};
/** What a descriptor adds to the hex of its script or key ("raw(", "multi(k,", commas) or to its address ("addr(...)"), and "#" with its checksum. */
constexpr size_t DESCRIPTOR_BEYOND_TEXT{24};
/** The longest output type name ("witness_v0_scripthash"). */
constexpr size_t MAX_TYPE_NAME{32};
/** An output object's "height", "value" and "n" and the "scriptPubKey" key, braces and comma. */
constexpr size_t OUTPUT_OBJECT_FIXED{96};
/** A transaction object's ids, version, sizes, weight, locktime, fee, block hash and keys. */
constexpr size_t TRANSACTION_OBJECT_FIXED{512};
/** An input object's txid, vout, sequence, its script and witness keys and the prevout's fixed members. */
constexpr size_t INPUT_OBJECT_FIXED{320};
/** A block object's header members (as headerToJSON makes them), sizes, weight and the coinbase summary's numbers. */
constexpr size_t BLOCK_OBJECT_FIXED{1536};
/** A quoted txid and its comma. */
constexpr size_t QUOTED_ID{67};
/** A UTXO answer's height, tip hash and keys. */
constexpr size_t UTXO_ANSWER_FIXED{160};

/** The decimal text of a push of 0 to 4 bytes at its longest ("0", "-127", ..., "-2147483647"). */
constexpr std::array<size_t, 5> SHORT_PUSH_TEXT{1, 4, 6, 8, 11};

/** What a signature's hash type name adds to the hex of its last byte, at the longest name. */
constexpr size_t SighashSuffixBeyondHex()
{
    size_t longest{0};
    for (const auto& [type, name] : SIGHASH_TYPE_NAMES) longest = std::max(longest, name.size());
    // "[NAME]" stands where the byte's two hex digits would: its brackets take their place.
    return longest;
}

const std::array<uint8_t, 256>& OpcodeNameLengths()
{
    static const std::array<uint8_t, 256> lengths{[] {
        std::array<uint8_t, 256> table{};
        for (size_t op = 0; op < table.size(); ++op) table[op] = static_cast<uint8_t>(GetOpName(static_cast<opcodetype>(op)).size());
        return table;
    }()};
    return lengths;
}

/** The bytes a push opcode's length prefix takes (the opcode included). */
size_t PushPrefixSize(opcodetype opcode)
{
    if (opcode < OP_PUSHDATA1) return 1;
    if (opcode == OP_PUSHDATA1) return 2;
    if (opcode == OP_PUSHDATA2) return 3;
    return 5;
}

size_t QuotedHex(size_t bytes) { return 2 * bytes + 3; }

size_t InputJsonBound(const CTxIn& input, bool coinbase, const Coin* spent)
{
    size_t bound{INPUT_OBJECT_FIXED};
    // A coinbase shows its script as hex only; any other input as assembly and hex.
    bound += 2 * input.scriptSig.size();
    if (!coinbase) bound += AsmTextBound(input.scriptSig, /*decode_sighash=*/true);
    for (const auto& item : input.scriptWitness.stack) bound += QuotedHex(item.size());
    if (spent != nullptr) bound += OUTPUT_OBJECT_FIXED + ScriptPubKeyJsonBound(spent->out.scriptPubKey);
    return bound;
}

} // namespace

size_t AsmTextBound(const CScript& script, bool decode_sighash)
{
    const std::array<uint8_t, 256>& names{OpcodeNameLengths()};
    size_t bound{0};
    opcodetype opcode;
    for (CScript::const_iterator pc = script.begin(); pc < script.end();) {
        const CScript::const_iterator start{pc};
        // The space before every opcode but the first.
        ++bound;
        if (!script.GetOp(pc, opcode)) {
            bound += std::string_view{"[error]"}.size();
            break;
        }
        if (opcode > OP_PUSHDATA4) {
            bound += names[opcode];
            continue;
        }
        const size_t data{static_cast<size_t>(pc - start) - PushPrefixSize(opcode)};
        if (data < SHORT_PUSH_TEXT.size()) {
            bound += SHORT_PUSH_TEXT[data];
        } else {
            bound += 2 * data + (decode_sighash ? SighashSuffixBeyondHex() : 0);
        }
    }
    return bound;
}

size_t ScriptPubKeyJsonBound(const CScript& script)
{
    const size_t hex{2 * script.size()};
    const size_t address{script.size() <= MAX_SCRIPT_WITH_ADDRESS ? MAX_ADDRESS : 0};
    const size_t descriptor{std::max(hex, address) + DESCRIPTOR_BEYOND_TEXT};
    return SCRIPT_OBJECT_KEYS + AsmTextBound(script, /*decode_sighash=*/false) + descriptor + hex + address + MAX_TYPE_NAME;
}

size_t OutputJsonBound(const CTxOut& out)
{
    return OUTPUT_OBJECT_FIXED + ScriptPubKeyJsonBound(out.scriptPubKey);
}

size_t TransactionJsonBound(const CTransaction& tx, const CTxUndo* txundo, TxVerbosity verbosity)
{
    size_t bound{TRANSACTION_OBJECT_FIXED + QuotedHex(GetSerializeSize(TX_SER_WITH_WITNESS(tx)))};
    const bool coinbase{tx.IsCoinBase()};
    const bool show_prevout{txundo != nullptr && verbosity == TxVerbosity::SHOW_DETAILS_WITH_PREVOUT};
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const Coin* spent{show_prevout && i < txundo->vprevout.size() ? &txundo->vprevout[i] : nullptr};
        bound += InputJsonBound(tx.vin[i], coinbase, spent);
    }
    for (const CTxOut& out : tx.vout) bound += OutputJsonBound(out);
    return bound;
}

size_t BlockJsonBound(const CBlock& block, const CBlockUndo* undo, TxVerbosity verbosity)
{
    size_t bound{BLOCK_OBJECT_FIXED};
    if (!block.vtx.empty() && !block.vtx[0]->vin.empty()) {
        const CTxIn& coinbase{block.vtx[0]->vin[0]};
        bound += QuotedHex(coinbase.scriptSig.size());
        for (const auto& item : coinbase.scriptWitness.stack) bound += QuotedHex(item.size());
    }
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        if (verbosity == TxVerbosity::SHOW_IDS) {
            bound += QUOTED_ID;
            continue;
        }
        // The coinbase spends nothing: undo entry i - 1 belongs to transaction i.
        const CTxUndo* txundo{undo != nullptr && i > 0 && i - 1 < undo->vtxundo.size() ? &undo->vtxundo[i - 1] : nullptr};
        bound += TransactionJsonBound(*block.vtx[i], txundo, verbosity);
    }
    return bound;
}

size_t UndoReadBound(size_t stored)
{
    // A transaction's entry takes at least one stored byte and a coin three (code, amount and
    // script size), so neither holds more than sizeof(CTxUndo) per byte, two such bytes covering a
    // coin's fixed part; a script holds at most three times its stored bytes (a compressed key
    // decompressed), and each allocation its allocator's header.
    constexpr size_t ALLOCATION{16};
    constexpr size_t PER_STORED_BYTE{std::max(sizeof(CTxUndo) + ALLOCATION, (sizeof(Coin) + ALLOCATION + 2) / 3 + 3)};
    return stored + uint256::size() + stored * PER_STORED_BYTE;
}

size_t SpentOutputsJsonBound(const CBlockUndo& undo)
{
    // "[]," for the coinbase and each transaction's array.
    size_t bound{3 * (undo.vtxundo.size() + 1)};
    for (const CTxUndo& txundo : undo.vtxundo) {
        for (const Coin& coin : txundo.vprevout) bound += OutputJsonBound(coin.out);
    }
    return bound;
}

size_t SpentOutputsBytesBound(const CBlockUndo& undo)
{
    size_t bound{2 * 9};
    for (const CTxUndo& txundo : undo.vtxundo) {
        bound += 9;
        // The value, the script's length and the script.
        for (const Coin& coin : txundo.vprevout) bound += 8 + 9 + coin.out.scriptPubKey.size();
    }
    return bound;
}

size_t UtxoAnswerJsonFixed(size_t asked)
{
    return UTXO_ANSWER_FIXED + asked;
}

size_t UtxoAnswerBytesFixed(size_t asked)
{
    // Height, tip hash, the bitmap with its length, the count of coins.
    return 4 + 32 + 9 + (asked + 7) / 8 + 9;
}

size_t UtxoCoinBytesBound(const CTxOut& out)
{
    // The unused word, height, value, script length and script.
    return 4 + 4 + 8 + 9 + out.scriptPubKey.size();
}
