/*
 * Turns a script into reversed opcode records and reads numbers back out of such records. A VERIFY
 * form becomes two records, so a decoder that works from the script's end meets OP_VERIFY first
 * and the plain opcode next. Pushes and numbers that are not minimally encoded are refused in both
 * functions.
 */
#include <script/miniscript_decoder.h>

#include <script/scriptnum.h>

#include <algorithm>

namespace miniscript::internal {

namespace {

/** The plain opcode of a VERIFY form, or OP_INVALIDOPCODE. */
opcodetype PlainFormOf(opcodetype opcode)
{
    switch (opcode) {
    case OP_CHECKSIGVERIFY: return OP_CHECKSIG;
    case OP_CHECKMULTISIGVERIFY: return OP_CHECKMULTISIG;
    case OP_EQUALVERIFY: return OP_EQUAL;
    case OP_NUMEQUALVERIFY: return OP_NUMEQUAL;
    default: return OP_INVALIDOPCODE;
    }
}

bool IsDataPush(opcodetype opcode) { return opcode > OP_0 && opcode <= OP_PUSHDATA4; }

} // namespace

std::optional<std::vector<Opcode>> ScriptToOpcodes(const CScript& script)
{
    std::vector<Opcode> out;
    CScript::const_iterator pc{script.begin()};
    while (pc < script.end()) {
        opcodetype opcode;
        std::vector<unsigned char> push;
        if (!script.GetOp(pc, opcode, push)) return std::nullopt;
        // The value is kept as one byte, OP_5 giving 5, so ParseScriptNumber can read these
        // records like pushed numbers.
        if (opcode >= OP_1 && opcode <= OP_16) push.assign(1, static_cast<unsigned char>(opcode - OP_1 + 1));
        if (IsDataPush(opcode) && !CheckMinimalPush(push, opcode)) return std::nullopt;
        const bool has_verify_form{opcode == OP_CHECKSIG || opcode == OP_CHECKMULTISIG || opcode == OP_EQUAL || opcode == OP_NUMEQUAL};
        // GetOp has moved pc past the current opcode, so *pc is the next one and must not be read
        // at the end.
        if (has_verify_form && pc != script.end() && *pc == OP_VERIFY) return std::nullopt;
        const opcodetype plain{PlainFormOf(opcode)};
        if (plain != OP_INVALIDOPCODE) {
            out.emplace_back(plain, std::vector<unsigned char>{});
            out.emplace_back(OP_VERIFY, std::vector<unsigned char>{});
        } else {
            out.emplace_back(opcode, std::move(push));
        }
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::optional<int64_t> ParseScriptNumber(const Opcode& in)
{
    // Answered before the emptiness test below, because OP_0 pushes an empty vector too and would
    // otherwise count as no number.
    if (in.first == OP_0) return 0;
    if (in.second.empty()) return std::nullopt;
    if (IsDataPush(in.first) && !CheckMinimalPush(in.second, in.first)) return std::nullopt;
    try {
        return CScriptNum{in.second, /*fRequireMinimal=*/true}.GetInt64();
    } catch (const scriptnum_error&) {
        return std::nullopt;
    }
}

} // namespace miniscript::internal
