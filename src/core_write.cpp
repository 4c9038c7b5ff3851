/*
 * Renders amounts, scripts and whole transactions as text and JSON. TxToUniv does the widest job:
 * it checks its arguments, sets the ids and sizes, walks inputs and outputs with the help of
 * ScriptPubKeyToUniValue and AmountToUniValue, and works out the fee once both totals are known.
 * Scripts have two text forms: ScriptToAsmText is meant for reading and loses how a push was
 * encoded, while ScriptToText keeps each byte so that ScriptFromText can rebuild the script. Hash
 * type names are found by FindSighashName in one sorted table.
 */
#include <core_io.h>

#include <addresstype.h>
#include <consensus/consensus.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/descriptor_inference.h>
#include <script/signature_encoding.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <tx_ser_params.h>
#include <uint256.h>
#include <undo.h>
#include <univalue.h>
#include <util/check.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace {

std::string HexOf(std::span<const unsigned char> bytes) { return HexEncode(bytes); }

std::string HexOf(const CScript& script) { return HexEncode(std::span{script.data(), script.size()}); }

/** The name of a hash type, or nullptr when it has none. */
const std::string_view* FindSighashName(unsigned char sighash_type)
{
    // A binary search, so SIGHASH_TYPE_NAMES must stay sorted by byte. For 0x04 it stops at the
    // entry 0x81, whose key differs, and the result is nullptr; for 0x84 it reaches the end, which
    // has to be tested before the entry is read.
    const auto it = std::lower_bound(SIGHASH_TYPE_NAMES.begin(), SIGHASH_TYPE_NAMES.end(), sighash_type,
                                     [](const auto& entry, unsigned char key) { return entry.first < key; });
    if (it == SIGHASH_TYPE_NAMES.end() || it->first != sighash_type) return nullptr;
    // Points into a constant array, so the pointer stays valid for the whole run.
    return &it->second;
}

/**
 * Adds value to total; false when the sum leaves the 64-bit range, which no real coins or outputs
 * reach but a corrupt record could.
 */
bool AddAmount(CAmount& total, CAmount value) { return !__builtin_add_overflow(total, value, &total); }

} // namespace

UniValue AmountToUniValue(const CAmount& amount)
{
    // The quotient and remainder are negated, never the amount: -INT64_MIN does not exist.
    const bool negative = amount < 0;
    // Division truncates towards zero and the remainder takes the sign of the amount. With
    // 100,000,000 units to a coin, -150000000 splits into -1 and -50000000 and prints as
    // -1.50000000. For -1 the quotient is 0 and carries no sign, so the "-" is written separately
    // to give -0.00000001.
    const int64_t quotient = amount / COIN;
    const int64_t remainder = amount % COIN;
    // The number is handed over as finished text and so never passes through a floating-point type
    // here.
    return UniValue(UniValue::VNUM, tinyformat::FormatToString("%s%d.%08d", negative ? "-" : "", negative ? -quotient : quotient,
                                                               negative ? -remainder : remainder));
}

std::string ScriptToAsmText(const CScript& script, bool decode_sighash)
{
    std::string text;
    opcodetype opcode;
    std::vector<unsigned char> data;
    // Data in an unspendable output is never run as a signature, so bytes there that merely look
    // like one stay plain hex.
    const bool may_hold_signatures = decode_sighash && !script.IsUnspendable();
    bool first = true;
    // GetOp moves pc forward, which is why the loop has no step of its own.
    for (CScript::const_iterator pc = script.begin(); pc < script.end();) {
        if (!first) text += ' ';
        first = false;
        // Once a push runs past the end, the remaining bytes cannot be split into opcodes, so the
        // loop stops.
        if (!script.GetOp(pc, opcode, data)) {
            text += "[error]";
            break;
        }
        // Opcodes up to OP_PUSHDATA4 are the pushes. OP_0 is one of them, with empty data, and
        // prints as the number 0 in the next branch.
        if (opcode > OP_PUSHDATA4) {
            text += GetOpName(opcode);
        } else if (data.size() <= 4) {
            // Short pushes read as numbers even when not minimally encoded.
            text += tinyformat::FormatToString("%d", CScriptNum{data, false, 4}.getint());
        } else if (may_hold_signatures && CheckSignatureEncoding(data, SCRIPT_VERIFY_STRICTENC, nullptr)) {
            // Passing strict encoding means the hash type byte is one of the named six.
            const std::string_view* name = FindSighashName(data.back());
            // The last byte is the hash type, so it is cut from the hex and shown by name: a
            // signature ending in 01 prints as its other bytes followed by [ALL].
            text += HexOf(std::span{data}.first(data.size() - 1));
            text += '[';
            text += *Assert(name);
            text += ']';
        } else {
            text += HexOf(data);
        }
    }
    return text;
}

// For example 02 ab cd 76 becomes "0x02 0xabcd DUP". ScriptFromText appends the two raw words as
// they stand and looks up the name, which gives the same four bytes again.
std::string ScriptToText(const CScript& script)
{
    std::string text;
    opcodetype opcode;
    std::vector<unsigned char> data;
    auto append = [&](std::string_view piece) {
        if (!text.empty()) text += ' ';
        text += piece;
    };
    for (CScript::const_iterator pc = script.begin(); pc < script.end();) {
        // Kept because GetOp moves pc past prefix and data, and the raw forms below need the bytes
        // from the start of the operation.
        const CScript::const_iterator start = pc;
        if (!script.GetOp(pc, opcode, data)) {
            // The raw rest of the script parses back to the same bytes.
            append("0x" + HexOf(std::span{start, script.end()}));
            break;
        }
        if (opcode == OP_0) {
            append("0");
        } else if (opcode == OP_1NEGATE || (opcode >= OP_1 && opcode <= OP_16)) {
            // The opcode minus 80 is the number: OP_1NEGATE is 79 and gives -1, OP_1 is 81 and
            // gives 1, OP_16 is 96 and gives 16. The test above leaves out 80, which is
            // OP_RESERVED.
            append(tinyformat::FormatToString("%d", static_cast<int>(opcode) - 80));
        } else if (opcode >= OP_NOP && opcode <= OP_NOP10) {
            // This range must stay within the one OpcodeNames registers, or the word would not
            // parse back. The parser knows the names without "OP_" as well.
            append(std::string_view{GetOpName(opcode)}.substr(3));
        } else if (!data.empty()) {
            // Prefix and data as raw bytes: the parser would re-encode a quoted push minimally.
            append("0x" + HexOf(std::span{start, pc - data.size()}) + " 0x" + HexOf(data));
        } else {
            // Reached by opcodes outside the ranges above, such as OP_RESERVED, and by empty
            // pushes with a length prefix. The bytes 4c 00 become 0x4c00, because "0" would read
            // back as the single byte 00.
            append("0x" + HexOf(std::span{start, pc}));
        }
    }
    return text;
}

void ScriptPubKeyToUniValue(const CScript& script, UniValue& out, bool include_hex, bool include_address,
                            const SigningProvider* provider)
{
    out.SetKeyValue("asm", ScriptToAsmText(script));
    if (include_address) out.SetKeyValue("desc", InferDescriptor(script, provider ? *provider : EMPTY_SIGNING_PROVIDER)->ToString());
    if (include_hex) out.SetKeyValue("hex", HexOf(script));

    std::vector<std::vector<unsigned char>> solutions;
    // Only the kind is used here; solutions merely receives the parts that the classifier
    // extracts.
    const OutputScriptKind kind = ClassifyOutputScript(script, solutions);
    CTxDestination destination;
    // A script without a destination gets no address member at all, so readers of the object must
    // expect it to be absent.
    if (include_address && ExtractDestination(script, destination) && kind != OutputScriptKind::PUBKEY) {
        out.SetKeyValue("address", EncodeDestination(destination));
    }
    out.SetKeyValue("type", OutputScriptKindName(kind));
}

void TxToUniv(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool include_hex, const CTxUndo* txundo,
              TxVerbosity verbosity, const std::function<bool(const CTxOut&)>& is_change_func)
{
    // Relies on SHOW_IDS being the lowest enumerator. Both checks stand before the first write to
    // entry.
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);
    // A short or foreign undo record would be read past its end below.
    CHECK_NONFATAL(txundo == nullptr || txundo->vprevout.size() == tx.vin.size());

    entry.SetKeyValue("txid", tx.GetHash().ToString());
    entry.SetKeyValue("hash", tx.GetWitnessHash().ToString());
    entry.SetKeyValue("version", tx.version);
    const size_t size_with_witness = GetSerializeSize(TX_SER_WITH_WITNESS(tx));
    const size_t size_without_witness = GetSerializeSize(TX_SER_NO_WITNESS(tx));
    // Bytes outside the witness count WITNESS_SCALE_FACTOR times and witness bytes once. With a
    // factor of 4, 100 bytes without and 160 with witness give 3 * 100 + 160 = 460. The vsize
    // below divides by the factor and rounds up: 460 gives 115 and 461 gives 116.
    const auto weight = static_cast<int32_t>((WITNESS_SCALE_FACTOR - 1) * size_without_witness + size_with_witness);
    entry.SetKeyValue("size", static_cast<uint64_t>(size_with_witness));
    entry.SetKeyValue("vsize", (weight + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR);
    entry.SetKeyValue("weight", weight);
    entry.SetKeyValue("locktime", tx.nLockTime);

    const bool is_coinbase = tx.IsCoinBase();
    // An undo record at lower verbosity still yields the fee, just not the spent outputs.
    const bool show_prevout = txundo != nullptr && verbosity == TxVerbosity::SHOW_DETAILS_WITH_PREVOUT;
    CAmount amount_in = 0;
    CAmount amount_out = 0;
    bool totals_fit = true;

    UniValue vin{UniValue::VARR};
    vin.Reserve(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CTxIn& txin = tx.vin[i];
        UniValue in{UniValue::VOBJ};
        if (is_coinbase) {
            in.AppendKeyValue("coinbase", HexOf(txin.scriptSig));
        } else {
            in.AppendKeyValue("txid", txin.prevout.hash.ToString());
            in.AppendKeyValue("vout", txin.prevout.n);
            UniValue script_sig{UniValue::VOBJ};
            // Signatures belong in input scripts, so hash types are decoded here, while
            // ScriptPubKeyToUniValue leaves that off for locking scripts.
            script_sig.AppendKeyValue("asm", ScriptToAsmText(txin.scriptSig, true));
            script_sig.AppendKeyValue("hex", HexOf(txin.scriptSig));
            in.AppendKeyValue("scriptSig", std::move(script_sig));
        }
        // Stands outside the branches above because a coinbase input can carry a witness too.
        if (!txin.scriptWitness.IsNull()) {
            UniValue witness{UniValue::VARR};
            witness.Reserve(txin.scriptWitness.stack.size());
            for (const auto& item : txin.scriptWitness.stack) witness.PushBack(HexOf(item));
            in.AppendKeyValue("txinwitness", std::move(witness));
        }
        if (txundo != nullptr) {
            // Coin i belongs to input i; the size check at the top keeps the index in range.
            const Coin& spent = txundo->vprevout[i];
            // The && keeps an earlier failure, so a later sum that fits cannot set the flag back
            // to true. After an overflow the total holds a wrapped value and means nothing without
            // the flag.
            totals_fit = AddAmount(amount_in, spent.out.nValue) && totals_fit;
            if (show_prevout) {
                UniValue prevout{UniValue::VOBJ};
                prevout.AppendKeyValue("generated", static_cast<bool>(spent.fCoinBase));
                prevout.AppendKeyValue("height", static_cast<uint64_t>(spent.nHeight));
                prevout.AppendKeyValue("value", AmountToUniValue(spent.out.nValue));
                UniValue script_pub_key{UniValue::VOBJ};
                ScriptPubKeyToUniValue(spent.out.scriptPubKey, script_pub_key, true, true);
                prevout.AppendKeyValue("scriptPubKey", std::move(script_pub_key));
                in.AppendKeyValue("prevout", std::move(prevout));
            }
        }
        in.AppendKeyValue("sequence", txin.nSequence);
        vin.PushBack(std::move(in));
    }
    entry.SetKeyValue("vin", std::move(vin));

    UniValue vout{UniValue::VARR};
    vout.Reserve(tx.vout.size());
    for (size_t n = 0; n < tx.vout.size(); ++n) {
        const CTxOut& txout = tx.vout[n];
        UniValue out{UniValue::VOBJ};
        out.AppendKeyValue("value", AmountToUniValue(txout.nValue));
        out.AppendKeyValue("n", static_cast<uint64_t>(n));
        UniValue script_pub_key{UniValue::VOBJ};
        ScriptPubKeyToUniValue(txout.scriptPubKey, script_pub_key, true, true);
        out.AppendKeyValue("scriptPubKey", std::move(script_pub_key));
        // An empty function object tests false and is not called. A missing "ischange" therefore
        // means either not change or not asked.
        if (is_change_func && is_change_func(txout)) out.AppendKeyValue("ischange", true);
        if (txundo != nullptr) totals_fit = AddAmount(amount_out, txout.nValue) && totals_fit;
        vout.PushBack(std::move(out));
    }
    entry.SetKeyValue("vout", std::move(vout));

    if (txundo != nullptr) {
        // Totals past the 64-bit range stand as -1, which the range check refuses like any bad fee.
        CAmount fee = -1;
        // The builtin stores the wrapped difference even when it reports an overflow, so fee has
        // to be set to -1 again. Normally inputs of 5000 and outputs of 4800 give 200, shown as
        // 0.00000200.
        if (!totals_fit || __builtin_sub_overflow(amount_in, amount_out, &fee)) fee = -1;
        // Also refuses a negative fee, where the outputs exceed the inputs. By now entry already
        // holds "vin" and "vout", so a caller that catches the error has a partly filled object.
        CHECK_NONFATAL(MoneyRange(fee));
        entry.SetKeyValue("fee", AmountToUniValue(fee));
    }
    // A null hash means no block was given, and the member is left out.
    if (!block_hash.IsNull()) entry.SetKeyValue("blockhash", block_hash.ToString());
    if (include_hex) entry.SetKeyValue("hex", EncodeHexTransaction(tx));
}

std::string EncodeHexTransaction(const CTransaction& tx)
{
    DataStream stream;
    stream << TX_SER_WITH_WITNESS(tx);
    // The span looks into the stream's own buffer, which lives until the hex text has been built.
    return HexEncode(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
}

std::string SighashToText(unsigned char sighash_type)
{
    const std::string_view* name = FindSighashName(sighash_type);
    // An unnamed byte is not an error here; callers that print the result must expect an empty
    // text.
    return name == nullptr ? std::string{} : std::string{*name};
}
