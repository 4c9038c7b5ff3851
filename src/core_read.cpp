/*
 * Turns text that users supply into scripts, signature hash values, transactions, blocks and
 * headers. The hex decoders share one path: test that the text is hex, convert it to bytes, read
 * them through ReadFront into a local object, and hand that to the caller only after success. A
 * transaction must use up its input, while a block or header may be followed by more bytes. Script
 * text is handled word by word in ScriptFromText, which looks up opcode names in a table that is
 * only read once built.
 */
#include <core_io.h>

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <tinyformat.h>
#include <tx_ser_params.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/translation.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

/** Names of OP_RESERVED and OP_NOP..OP_NOP10, each with and without "OP_"; built on first use. */
const std::map<std::string, opcodetype, std::less<>>& OpcodeNames()
{
    static const std::map<std::string, opcodetype, std::less<>> names = [] {
        std::map<std::string, opcodetype, std::less<>> table;
        auto add = [&](opcodetype opcode) {
            std::string name = GetOpName(opcode);
            // Values without a name share this placeholder, which must not become a word the
            // parser accepts.
            if (name == "OP_UNKNOWN") return;
            // The short form is copied out before the next line moves name away.
            if (name.starts_with("OP_")) table.emplace(name.substr(3), opcode);
            table.emplace(std::move(name), opcode);
        };
        // OP_RESERVED (0x50) lies below OP_NOP (0x61), with OP_1 to OP_16 between them. Those are
        // not registered, so "1" is read as a number and "OP_1" is an unknown word.
        add(OP_RESERVED);
        for (int op = OP_NOP; op <= OP_NOP10; ++op) add(static_cast<opcodetype>(op));
        return table;
    }();
    return names;
}

// Accepts one optional minus sign and at least one digit: "-5" passes, while "-", "+5" and "" do
// not.
bool IsDecimalWord(std::string_view word)
{
    if (word.starts_with('-')) word.remove_prefix(1);
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/** Reads target from the front of the bytes: the count of bytes left over, or nothing on a read error. */
template <typename Target>
std::optional<size_t> ReadFront(std::span<const unsigned char> bytes, Target&& target)
{
    try {
        SpanReader reader{bytes};
        reader >> target;
        return reader.size();
    } catch (const std::exception&) {
        // The target may be half filled at this point, which is why the decoders pass local
        // objects.
        return std::nullopt;
    }
}

} // namespace

// The forms are tried in a fixed order: number, raw hex, quoted text, opcode name. For example "1
// 'ab' DUP" gives 51, then 02 61 62, then 76.
CScript ScriptFromText(const std::string& text)
{
    static constexpr int64_t NUMBER_LIMIT{0xFFFFFFFF};
    CScript result;
    for (const std::string& word : util::SplitString(text, " \t\n")) {
        // Neighbouring separators yield empty words, which add nothing.
        if (word.empty()) continue;
        if (IsDecimalWord(word)) {
            const std::optional<int64_t> number = ParseIntegral<int64_t>(word);
            // Digits that do not fit 64 bits yield no number and end in the same error as
            // 4294967296, the first value past the limit.
            if (!number || *number > NUMBER_LIMIT || *number < -NUMBER_LIMIT) {
                throw std::runtime_error("script parse error: decimal numeric value only allowed in the range -0xFFFFFFFF...0xFFFFFFFF");
            }
            result << *number;
        } else if (word.size() > 2 && word.starts_with("0x") && IsHexString(std::string_view{word}.substr(2))) {
            // Raw bytes, not a push: this is how ScriptToText writes what has no other form.
            const std::vector<unsigned char> raw = ParseHex(std::string_view{word}.substr(2));
            // The bytes may be only part of a push that the next word completes: "0x03 0x010203"
            // appends one push of three bytes.
            result.insert(result.end(), raw.begin(), raw.end());
        } else if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
            // The size test above keeps out a lone quote mark, for which the size minus 2 would
            // wrap around.
            const std::string_view quoted = std::string_view{word}.substr(1, word.size() - 2);
            result.AppendPushLength(quoted.size());
            const auto* first = reinterpret_cast<const unsigned char*>(quoted.data());
            result.insert(result.end(), first, first + quoted.size());
        } else {
            const auto& names = OpcodeNames();
            const auto it = names.find(word);
            // Words that fit no earlier form end here, among them a "0x" word with bad hex and
            // both halves of 'a b', which the split has cut at the space.
            if (it == names.end()) throw std::runtime_error("script parse error: unknown opcode");
            result << it->second;
        }
    }
    return result;
}

util::Result<int> SighashFromText(const std::string& text)
{
    static const std::map<std::string, int, std::less<>> values = [] {
        // DEFAULT is added by hand because 0 is not in the shared name table; SighashToText
        // therefore returns no name for it.
        std::map<std::string, int, std::less<>> table{{"DEFAULT", 0}};
        for (const auto& [type, name] : SIGHASH_TYPE_NAMES) table.emplace(name, type);
        return table;
    }();
    // The match is exact, so "all" is refused.
    const auto it = values.find(text);
    if (it == values.end()) return util::Error{UntranslatedText(tinyformat::FormatToString("'%s' is not a valid sighash parameter.", text))};
    return it->second;
}

bool CheckTransactionScripts(const CMutableTransaction& tx)
{
    auto sane = [](const CScript& script) { return script.HasValidOps() && script.size() <= MAX_SCRIPT_SIZE; };
    // The input script of a coinbase is free data, not code, and could fail the opcode test in a
    // perfectly good transaction.
    const bool is_coinbase = tx.vin.size() == 1 && tx.vin[0].prevout.IsNull();
    if (!is_coinbase) {
        for (const CTxIn& in : tx.vin) {
            if (!sane(in.scriptSig)) return false;
        }
    }
    for (const CTxOut& out : tx.vout) {
        if (!sane(out.scriptPubKey)) return false;
    }
    return true;
}

// Order of preference: extended with sane scripts, legacy with sane scripts, extended as read,
// legacy as read. With both flags false the result is false.
bool DecodeHexTransaction(CMutableTransaction& tx, const std::string& hex_tx, bool try_no_witness, bool try_witness)
{
    if (!IsHexString(hex_tx)) return false;
    const std::vector<unsigned char> bytes = ParseHex(hex_tx);

    // A legacy transaction without inputs also reads as the extended form, so both readings are
    // tried and the one whose scripts look sane wins, the extended one first.
    CMutableTransaction extended;
    // An empty optional is unequal to zero, so this one comparison refuses both a failed read and
    // leftover bytes.
    const bool extended_read = try_witness && ReadFront(bytes, TX_SER_WITH_WITNESS(extended)) == size_t{0};
    if (extended_read && CheckTransactionScripts(extended)) {
        tx = std::move(extended);
        return true;
    }
    // With no inputs and one output, the legacy bytes after the version are 00 01, the same as
    // marker and flag.
    CMutableTransaction legacy;
    const bool legacy_read = try_no_witness && ReadFront(bytes, TX_SER_NO_WITNESS(legacy)) == size_t{0};
    if (legacy_read && CheckTransactionScripts(legacy)) {
        tx = std::move(legacy);
        return true;
    }
    // Odd scripts do not make a complete reading wrong, so it is still returned. Nothing has been
    // moved out of either object yet, because the branches above return.
    if (extended_read) {
        tx = std::move(extended);
        return true;
    }
    if (legacy_read) {
        tx = std::move(legacy);
        return true;
    }
    return false;
}

bool DecodeHexBlock(CBlock& block, const std::string& hex_block)
{
    if (!IsHexString(hex_block)) return false;
    // Decoded apart so that a failed read leaves the caller's block as it was.
    CBlock decoded;
    // The temporary vector lives until the end of the full expression, long enough for the span
    // that ReadFront takes of it.
    if (!ReadFront(ParseHex(hex_block), TX_SER_WITH_WITNESS(decoded))) return false;
    block = std::move(decoded);
    return true;
}

bool DecodeHexBlockHeader(CBlockHeader& header, const std::string& hex_header)
{
    if (!IsHexString(hex_header)) return false;
    CBlockHeader decoded;
    // The header comes first in a block, so the hex of a whole block works here too.
    if (!ReadFront(ParseHex(hex_header), decoded)) return false;
    header = decoded;
    return true;
}
