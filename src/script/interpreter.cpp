/*
 * Runs scripts and decides whether an input satisfies the output it spends. VerifyScript evaluates
 * the scriptSig and the scriptPubKey on one stack and then, as flags and output form require, the
 * P2SH redeem script and the witness program. CheckWitnessProgram sorts witness programs by
 * version and length and sends their scripts through RunWitnessScript to EvalScript, whose work is
 * done by the opcode loop in RunScript. Annex, leaf hash and signature budget travel in
 * ScriptExecutionData and must be set before a tapscript checks signatures. The signature
 * mathematics is left to the checker passed in.
 */
#include <script/interpreter.h>

#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <pubkey.h>
#include <script/sighash.h>
#include <script/signature_encoding.h>
#include <serialize.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace {
// Length alone tells version 0 programs apart: 20 bytes are the hash of a key, 32 bytes the SHA256
// of a script. In version 1, 32 bytes are the output key itself.
constexpr size_t WITNESS_V0_KEYHASH_SIZE = 20;
constexpr size_t WITNESS_V0_SCRIPTHASH_SIZE = 32;
constexpr size_t WITNESS_V1_TAPROOT_SIZE = 32;
// Every taproot script spend gets this much budget beyond what its witness pays for.
constexpr int64_t VALIDATION_WEIGHT_OFFSET = 50;
} // namespace

// Counts signature operations without running or verifying anything; the witness script is not
// compared with the program's hash here. A key hash program counts 1, for the one OP_CHECKSIG in
// the script it stands for.
unsigned int WitnessProgramSigOps(int witversion, const std::vector<unsigned char>& witprogram, const CScriptWitness& witness)
{
    if (witversion == 0) {
        if (witprogram.size() == WITNESS_V0_KEYHASH_SIZE) return 1;
        if (witprogram.size() == WITNESS_V0_SCRIPTHASH_SIZE && !witness.stack.empty()) {
            const auto& witness_script = witness.stack.back();
            // The true asks for the accurate count: a 2-of-3 OP_CHECKMULTISIG counts as its 3
            // keys, not as the largest number possible.
            return CScript(witness_script.data(), witness_script.data() + witness_script.size()).GetSigOpCount(true);
        }
    }
    // Taproot spends are bounded by the tapscript validation budget instead.
    return 0;
}

// Finds the witness program either directly in the scriptPubKey or, for P2SH, in the redeem script
// that the scriptSig pushes. A null witness is treated like one without elements.
unsigned int CountInputWitnessSigOps(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness, script_verify_flags flags)
{
    static const CScriptWitness empty_witness;
    if ((flags & SCRIPT_VERIFY_WITNESS) == 0) return 0;
    // Counting for witnesses covers nested programs, so the P2SH rules must be on as well.
    Assert((flags & SCRIPT_VERIFY_P2SH) != 0);

    int version;
    std::vector<unsigned char> program;
    if (scriptPubKey.IsWitnessProgram(version, program)) {
        return WitnessProgramSigOps(version, program, witness ? *witness : empty_witness);
    }

    if (scriptPubKey.IsPayToScriptHash() && scriptSig.IsPushOnly()) {
        CScript::const_iterator pc = scriptSig.begin();
        std::vector<unsigned char> data;
        // Each read replaces data, so after the loop it holds the last push, which is the redeem
        // script. The result of GetOp can be ignored because IsPushOnly has already walked the
        // whole script. An empty scriptSig leaves data empty, which is no witness program.
        while (pc < scriptSig.end()) {
            opcodetype opcode;
            scriptSig.GetOp(pc, opcode, data);
        }
        const CScript redeem_script(data.data(), data.data() + data.size());
        if (redeem_script.IsWitnessProgram(version, program)) {
            return WitnessProgramSigOps(version, program, witness ? *witness : empty_witness);
        }
    }
    return 0;
}

namespace {
using valtype = std::vector<unsigned char>;

bool SetError(ScriptError_t* serror, ScriptError_t code)
{
    if (serror) *serror = code;
    return false;
}

/**
 * The open OP_IF branches as two counters instead of a list of booleans: whether every branch is
 * true is then one comparison at any depth, so deep nesting cannot make evaluation quadratic.
 */
class ConditionStack
{
public:
    bool empty() const { return m_depth == 0; }
    bool all_true() const { return m_first_false == NO_FALSE; }

    void push_back(bool value)
    {
        // Just the lowest false branch is recorded. Pushing true, false, true gives depth 3 with
        // index 1; popping twice brings the depth down to 1, which equals that index, and
        // everything is true again.
        if (m_first_false == NO_FALSE && !value) m_first_false = m_depth;
        ++m_depth;
    }
    void pop_back()
    {
        Assert(m_depth > 0);
        --m_depth;
        if (m_first_false == m_depth) m_first_false = NO_FALSE;
    }
    void toggle_top()
    {
        Assert(m_depth > 0);
        // With every branch true, the top one becomes the first false one. If the top is itself
        // the lowest false branch, nothing below is false, so all are true after the toggle.
        if (m_first_false == NO_FALSE) {
            m_first_false = m_depth - 1;
        } else if (m_first_false == m_depth - 1) {
            m_first_false = NO_FALSE;
        }
        // A false branch further down keeps everything above it off.
    }

private:
    // Cannot be mistaken for a real index, as that many open branches would take a script of 4
    // GiB.
    static constexpr uint32_t NO_FALSE = std::numeric_limits<uint32_t>::max();
    uint32_t m_depth{0};
    /** Index of the lowest open branch that is false. */
    uint32_t m_first_false{NO_FALSE};
};

// These opcodes fail a script even in a branch that is not executed, while an unassigned opcode
// fails only when it is reached. In tapscript the same values are success opcodes, which
// RunWitnessScript acts on before evaluation starts.
bool IsDisabledOpcode(opcodetype opcode)
{
    switch (opcode) {
    case OP_CAT: case OP_SUBSTR: case OP_LEFT: case OP_RIGHT:
    case OP_INVERT: case OP_AND: case OP_OR: case OP_XOR:
    case OP_2MUL: case OP_2DIV:
    case OP_MUL: case OP_DIV: case OP_MOD: case OP_LSHIFT: case OP_RSHIFT:
        return true;
    default:
        return false;
    }
}

/** Main-stack elements an opcode needs before it does anything; opcodes with conditional needs check their own. */
constexpr std::array<uint8_t, 256> MakeStackNeeds()
{
    // Entries not set below stay 0: the opcode needs nothing or tests the stack itself. OP_IF is
    // one of these, since it reads an argument just when executing, and so is OP_CHECKSIGADD,
    // which must first be refused outside tapscript.
    std::array<uint8_t, 256> needs{};
    for (const opcodetype op : {OP_VERIFY, OP_TOALTSTACK, OP_IFDUP, OP_DROP, OP_DUP, OP_SIZE, OP_1ADD, OP_1SUB, OP_NEGATE, OP_ABS,
                                OP_NOT, OP_0NOTEQUAL, OP_RIPEMD160, OP_SHA1, OP_SHA256, OP_HASH160, OP_HASH256}) {
        needs[op] = 1;
    }
    // OP_PICK and OP_ROLL need their count and at least one element to choose from. Whether the
    // count reaches too deep is tested when they run.
    for (const opcodetype op : {OP_2DROP, OP_2DUP, OP_NIP, OP_OVER, OP_PICK, OP_ROLL, OP_SWAP, OP_TUCK, OP_EQUAL, OP_EQUALVERIFY,
                                OP_ADD, OP_SUB, OP_BOOLAND, OP_BOOLOR, OP_NUMEQUAL, OP_NUMEQUALVERIFY, OP_NUMNOTEQUAL, OP_LESSTHAN,
                                OP_GREATERTHAN, OP_LESSTHANOREQUAL, OP_GREATERTHANOREQUAL, OP_MIN, OP_MAX, OP_CHECKSIG, OP_CHECKSIGVERIFY}) {
        needs[op] = 2;
    }
    needs[OP_3DUP] = 3;
    needs[OP_ROT] = 3;
    needs[OP_WITHIN] = 3;
    needs[OP_2OVER] = 4;
    needs[OP_2SWAP] = 4;
    needs[OP_2ROT] = 6;
    return needs;
}
constexpr std::array<uint8_t, 256> STACK_NEEDS = MakeStackNeeds();

/** Tapscript always, witness version 0 under MINIMALIF: an OP_IF argument must be empty or exactly 01. */
bool IsMinimalIfArgument(const valtype& top)
{
    // Other spellings of true, such as 02 or 01 00, are refused, as is 00 for false. Otherwise
    // somebody relaying the transaction could swap the argument for an equivalent one and change
    // the witness.
    return top.empty() || (top.size() == 1 && top[0] == 1);
}

template <typename Hasher>
valtype Digest(const valtype& data)
{
    // The result goes to its own buffer, so callers may assign it back to the element that was
    // hashed.
    valtype out(Hasher::OUTPUT_SIZE);
    Hasher().Write(data.data(), data.size()).Finalize(out.data());
    return out;
}

/** The legacy script code loses every push of the signature; CONST_SCRIPTCODE forbids there being any. */
bool RemoveSignatureFromScriptCode(CScript& script_code, const valtype& sig, script_verify_flags flags, ScriptError_t& error)
{
    // The pattern is the signature as << encodes it. The same bytes pushed with another encoding
    // do not match and stay in the script code.
    CScript pattern;
    pattern << std::span<const unsigned char>{sig};
    if (FindAndDelete(script_code, pattern) > 0 && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE) != 0) {
        return SetError(&error, SCRIPT_ERR_SIG_FINDANDDELETE);
    }
    return true;
}

/** The empty signature is the deliberate failure: it is not worth a question to the checker. */
bool CheckECDSA(const BaseSignatureChecker& checker, const valtype& sig, const valtype& pubkey, const CScript& script_code, SigVersion sigversion)
{
    return !sig.empty() && checker.CheckECDSASignature(sig, pubkey, script_code, sigversion);
}

/** The evaluation proper; exceptions are turned into codes by EvalScript. */
bool RunScript(std::vector<valtype>& stack, const CScript& script, script_verify_flags flags, const BaseSignatureChecker& checker,
               SigVersion sigversion, ScriptExecutionData& execdata, ScriptError_t& error)
{
    // Created once, then only read, from any thread.
    static const valtype FALSE_ELEMENT{};
    static const valtype TRUE_ELEMENT{1};
    static const CScriptNum ZERO{0};
    static const CScriptNum ONE{1};

    auto fail = [&error](ScriptError_t code) { return SetError(&error, code); };
    // Takes negative depths, with -1 as the topmost element. There is no bounds check, so each
    // opcode must have its stack size tested first. The reference dies when the stack grows, which
    // is why duplicating opcodes make a copy before pushing.
    auto top = [&stack](int depth) -> valtype& { return stack[stack.size() + depth]; };

    // Tapscript has neither the script size limit nor the opcode count limit; its signature checks
    // are bounded by the budget in execdata.
    const bool legacy_limits = sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0;
    if (legacy_limits && script.size() > MAX_SCRIPT_SIZE) return fail(SCRIPT_ERR_SCRIPT_SIZE);

    const bool require_minimal = (flags & SCRIPT_VERIFY_MINIMALDATA) != 0;
    // An operand of the arithmetic and counting opcodes: at most 4 bytes.
    auto number = [&stack, require_minimal](int depth) { return CScriptNum{stack[stack.size() + depth], require_minimal}; };
    // This value means that no OP_CODESEPARATOR has been executed. It is set anew for each script,
    // so a position from an earlier evaluation cannot reach a signature hash.
    execdata.m_codeseparator_pos = 0xFFFFFFFF;
    execdata.m_codeseparator_pos_init = true;

    const unsigned char* pc = script.begin();
    const unsigned char* const end = script.end();
    const unsigned char* code_start = pc;
    int op_count = 0;
    // Counts opcodes, not bytes, and also those in skipped branches. It advances at the end of a
    // round, so the first opcode sees 0.
    uint32_t opcode_pos = 0;
    ConditionStack conditions;
    std::vector<valtype> altstack;
    valtype push_data;
    opcodetype opcode;

    for (; pc < end; ++opcode_pos) {
        // Taken before the opcode acts, so an OP_IF is judged by the branches around it and not by
        // the one it opens.
        const bool executing = conditions.all_true();

        // These rules hold for every opcode read, in executing branches or not.
        if (!ReadScriptOpcode(pc, end, opcode, &push_data)) return fail(SCRIPT_ERR_BAD_OPCODE);
        if (push_data.size() > MAX_SCRIPT_ELEMENT_SIZE) return fail(SCRIPT_ERR_PUSH_SIZE);
        // The increment stands behind two conditions, so neither tapscript nor opcodes up to OP_16
        // advance the count.
        if (legacy_limits && opcode > OP_16 && ++op_count > MAX_OPS_PER_SCRIPT) return fail(SCRIPT_ERR_OP_COUNT);
        if (IsDisabledOpcode(opcode)) return fail(SCRIPT_ERR_DISABLED_OPCODE);
        if (opcode == OP_CODESEPARATOR && sigversion == SigVersion::BASE && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE) != 0) {
            return fail(SCRIPT_ERR_OP_CODESEPARATOR);
        }

        // Pushes in a skipped branch are still read and held to the size limit, but their encoding
        // may be non-minimal.
        if (executing && opcode <= OP_PUSHDATA4) {
            if (require_minimal && !CheckMinimalPush(push_data, opcode)) return fail(SCRIPT_ERR_MINIMALDATA);
            stack.push_back(std::move(push_data));
        } else if (executing || (OP_IF <= opcode && opcode <= OP_ENDIF)) {
            // In a skipped branch only the values from OP_IF to OP_ENDIF arrive here, so that
            // nesting is followed. Their needs are 0 in the table, so a skipped branch cannot fail
            // for lack of elements. OP_VERIF and OP_VERNOTIF lie in that range too and therefore
            // fail even when skipped.
            if (stack.size() < STACK_NEEDS[opcode]) return fail(SCRIPT_ERR_INVALID_STACK_OPERATION);
            switch (opcode) {
            case OP_1NEGATE:
            case OP_1: case OP_2: case OP_3: case OP_4: case OP_5: case OP_6: case OP_7: case OP_8:
            case OP_9: case OP_10: case OP_11: case OP_12: case OP_13: case OP_14: case OP_15: case OP_16:
                // OP_1 - 1 is 0x50, so OP_1NEGATE (0x4f) gives -1, OP_1 (0x51) gives 1 and OP_16
                // (0x60) gives 16.
                stack.push_back(CScriptNum{static_cast<int>(opcode) - static_cast<int>(OP_1 - 1)}.getvch());
                break;

            case OP_NOP:
                break;

            case OP_CHECKLOCKTIMEVERIFY:
            case OP_CHECKSEQUENCEVERIFY: {
                const bool absolute = opcode == OP_CHECKLOCKTIMEVERIFY;
                // Without its flag each is a plain no-op, outside the upgradable-NOP rule.
                if ((flags & (absolute ? SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY : SCRIPT_VERIFY_CHECKSEQUENCEVERIFY)) == 0) break;
                // The operand is read but left on the stack. Both opcodes replaced no-ops, so the
                // stack must look the same to a node that does not enforce them.
                if (stack.empty()) return fail(SCRIPT_ERR_INVALID_STACK_OPERATION);
                // Five bytes: lock times reach 2^32 - 1, beyond what four signed bytes hold.
                const CScriptNum lock{top(-1), require_minimal, 5};
                if (lock < 0) return fail(SCRIPT_ERR_NEGATIVE_LOCKTIME);
                // A relative lock with bit 31 set is switched off (room for later meanings): nothing to ask.
                const bool satisfied = absolute ? checker.CheckLockTime(lock)
                                                : (lock.GetInt64() & (int64_t{1} << 31)) != 0 || checker.CheckSequence(lock);
                if (!satisfied) return fail(SCRIPT_ERR_UNSATISFIED_LOCKTIME);
                break;
            }

            case OP_NOP1: case OP_NOP4: case OP_NOP5: case OP_NOP6: case OP_NOP7: case OP_NOP8: case OP_NOP9: case OP_NOP10:
                if ((flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS) != 0) return fail(SCRIPT_ERR_DISCOURAGE_UPGRADABLE_NOPS);
                break;

            case OP_IF:
            case OP_NOTIF: {
                // A skipped OP_IF takes nothing from the stack and still opens a branch, so that
                // its own OP_ENDIF closes it and not the enclosing one. An OP_ELSE inside cannot
                // switch it on, because a lower branch is false.
                bool value = false;
                if (executing) {
                    if (stack.empty()) return fail(SCRIPT_ERR_INVALID_STACK_OPERATION);
                    const valtype& arg = top(-1);
                    if (sigversion == SigVersion::TAPSCRIPT && !IsMinimalIfArgument(arg)) return fail(SCRIPT_ERR_TAPSCRIPT_MINIMALIF);
                    if (sigversion == SigVersion::WITNESS_V0 && (flags & SCRIPT_VERIFY_MINIMALIF) != 0 && !IsMinimalIfArgument(arg)) {
                        return fail(SCRIPT_ERR_MINIMALIF);
                    }
                    // For an argument of 1, OP_IF gives true and OP_NOTIF gives false; for an
                    // empty argument it is the reverse.
                    value = CastToBool(arg) != (opcode == OP_NOTIF);
                    popstack(stack);
                }
                conditions.push_back(value);
                break;
            }

            case OP_ELSE:
                if (conditions.empty()) return fail(SCRIPT_ERR_UNBALANCED_CONDITIONAL);
                // Several OP_ELSE may follow one OP_IF, and each of them flips the branch again.
                conditions.toggle_top();
                break;

            case OP_ENDIF:
                if (conditions.empty()) return fail(SCRIPT_ERR_UNBALANCED_CONDITIONAL);
                conditions.pop_back();
                break;

            case OP_VERIFY:
                if (!CastToBool(top(-1))) return fail(SCRIPT_ERR_VERIFY);
                popstack(stack);
                break;

            case OP_RETURN:
                return fail(SCRIPT_ERR_OP_RETURN);

            case OP_TOALTSTACK:
                altstack.push_back(std::move(top(-1)));
                popstack(stack);
                break;

            case OP_FROMALTSTACK:
                // STACK_NEEDS speaks of the main stack alone, so the alt stack has its own test.
                if (altstack.empty()) return fail(SCRIPT_ERR_INVALID_ALTSTACK_OPERATION);
                stack.push_back(std::move(altstack.back()));
                altstack.pop_back();
                break;

            case OP_2DROP:
                stack.resize(stack.size() - 2);
                break;

            case OP_2DUP:
            case OP_3DUP:
            case OP_2OVER: {
                // Copies of S(-count - skip) .. S(-1 - skip), pushed in their order.
                const size_t count = opcode == OP_3DUP ? 3 : 2;
                // For OP_2OVER on a b c d, count and skip are 2 and first is 0, which gives a b c
                // d a b. The index first stays right during the loop because the stack grows at
                // its end.
                const size_t skip = opcode == OP_2OVER ? 2 : 0;
                const size_t first = stack.size() - count - skip;
                for (size_t i = 0; i < count; ++i) stack.push_back(stack[first + i]);
                break;
            }

            case OP_2ROT:
                // Moves the third pair to the top: a b c d e f becomes c d e f a b.
                std::rotate(stack.end() - 6, stack.end() - 4, stack.end());
                break;

            case OP_2SWAP:
                std::swap(top(-4), top(-2));
                std::swap(top(-3), top(-1));
                break;

            case OP_IFDUP:
                if (CastToBool(top(-1))) stack.push_back(valtype{top(-1)});
                break;

            case OP_DEPTH:
                // The size is taken before the push, so the new element does not count itself.
                stack.push_back(CScriptNum{static_cast<int64_t>(stack.size())}.getvch());
                break;

            case OP_DROP:
                popstack(stack);
                break;

            case OP_DUP:
                stack.push_back(valtype{top(-1)});
                break;

            case OP_NIP:
                stack.erase(stack.end() - 2);
                break;

            case OP_OVER:
                stack.push_back(valtype{top(-2)});
                break;

            case OP_PICK:
            case OP_ROLL: {
                const int n = number(-1).getint();
                popstack(stack);
                // Measured after the count has been removed, so 0 means the element that lay just
                // below it and the largest valid value is the remaining size minus 1.
                if (n < 0 || static_cast<size_t>(n) >= stack.size()) return fail(SCRIPT_ERR_INVALID_STACK_OPERATION);
                if (opcode == OP_ROLL) {
                    // With n = 2 on a b c, OP_ROLL moves a to the top and leaves b c a, while
                    // OP_PICK copies it and leaves a b c a.
                    std::rotate(stack.end() - n - 1, stack.end() - n, stack.end());
                } else {
                    stack.push_back(valtype{top(-n - 1)});
                }
                break;
            }

            case OP_ROT:
                std::rotate(stack.end() - 3, stack.end() - 2, stack.end());
                break;

            case OP_SWAP:
                std::swap(top(-2), top(-1));
                break;

            case OP_TUCK: {
                // Turns a b into b a b. The copy is made first because inserting shifts the
                // elements.
                valtype copy{top(-1)};
                stack.insert(stack.end() - 2, std::move(copy));
                break;
            }

            case OP_SIZE:
                stack.push_back(CScriptNum{static_cast<int64_t>(top(-1).size())}.getvch());
                break;

            case OP_EQUAL:
            case OP_EQUALVERIFY: {
                // A comparison of bytes, not numbers: 01 and 01 00 are both the number one, yet
                // they are unequal here.
                const bool equal = top(-2) == top(-1);
                stack.resize(stack.size() - 2);
                stack.push_back(equal ? TRUE_ELEMENT : FALSE_ELEMENT);
                if (opcode == OP_EQUALVERIFY) {
                    if (!equal) return fail(SCRIPT_ERR_EQUALVERIFY);
                    popstack(stack);
                }
                break;
            }

            case OP_1ADD: case OP_1SUB: case OP_NEGATE: case OP_ABS: case OP_NOT: case OP_0NOTEQUAL: {
                // An operand over 4 bytes, or one not minimally encoded when that is required,
                // throws scriptnum_error, which EvalScript reports as SCRIPT_ERR_SCRIPTNUM.
                CScriptNum n = number(-1);
                switch (opcode) {
                case OP_1ADD: n += ONE; break;
                case OP_1SUB: n -= ONE; break;
                case OP_NEGATE: n = -n; break;
                case OP_ABS: if (n < ZERO) n = -n; break;
                case OP_NOT: n = CScriptNum{n == ZERO}; break;
                default: n = CScriptNum{n != ZERO}; break;
                }
                top(-1) = n.getvch();
                break;
            }

            case OP_ADD: case OP_SUB: case OP_BOOLAND: case OP_BOOLOR:
            case OP_NUMEQUAL: case OP_NUMEQUALVERIFY: case OP_NUMNOTEQUAL:
            case OP_LESSTHAN: case OP_GREATERTHAN: case OP_LESSTHANOREQUAL: case OP_GREATERTHANOREQUAL:
            case OP_MIN: case OP_MAX: {
                const CScriptNum a = number(-2);
                const CScriptNum b = number(-1);
                CScriptNum result{0};
                switch (opcode) {
                case OP_ADD: result = a + b; break;
                case OP_SUB: result = a - b; break;
                case OP_BOOLAND: result = CScriptNum{a != ZERO && b != ZERO}; break;
                case OP_BOOLOR: result = CScriptNum{a != ZERO || b != ZERO}; break;
                case OP_NUMEQUAL: case OP_NUMEQUALVERIFY: result = CScriptNum{a == b}; break;
                case OP_NUMNOTEQUAL: result = CScriptNum{a != b}; break;
                case OP_LESSTHAN: result = CScriptNum{a < b}; break;
                case OP_GREATERTHAN: result = CScriptNum{a > b}; break;
                case OP_LESSTHANOREQUAL: result = CScriptNum{a <= b}; break;
                case OP_GREATERTHANOREQUAL: result = CScriptNum{a >= b}; break;
                case OP_MIN: result = a < b ? a : b; break;
                default: result = a > b ? a : b; break;
                }
                stack.resize(stack.size() - 2);
                // Results may outgrow their operands: 2147483647 + 1 takes 5 bytes. Such a value
                // can lie on the stack and be compared as bytes or hashed, but another arithmetic
                // opcode refuses it.
                stack.push_back(result.getvch());
                if (opcode == OP_NUMEQUALVERIFY) {
                    if (!CastToBool(top(-1))) return fail(SCRIPT_ERR_NUMEQUALVERIFY);
                    popstack(stack);
                }
                break;
            }

            case OP_WITHIN: {
                const CScriptNum x = number(-3);
                const CScriptNum lo = number(-2);
                const CScriptNum hi = number(-1);
                // The lower bound belongs to the range and the upper one does not: for 1 and 5, x
                // = 1 is within and x = 5 is not.
                const bool within = lo <= x && x < hi;
                stack.resize(stack.size() - 3);
                stack.push_back(within ? TRUE_ELEMENT : FALSE_ELEMENT);
                break;
            }

            case OP_RIPEMD160: case OP_SHA1: case OP_SHA256: case OP_HASH160: case OP_HASH256: {
                valtype& element = top(-1);
                switch (opcode) {
                case OP_RIPEMD160: element = Digest<CRIPEMD160>(element); break;
                case OP_SHA1: element = Digest<CSHA1>(element); break;
                case OP_SHA256: element = Digest<CSHA256>(element); break;
                case OP_HASH160: element = Digest<CRIPEMD160>(Digest<CSHA256>(element)); break;
                default: element = Digest<CSHA256>(Digest<CSHA256>(element)); break;
                }
                break;
            }

            case OP_CODESEPARATOR:
                // Signatures commit to the script from here on.
                code_start = pc;
                // The position is what tapscript signatures commit to, whereas the older kinds
                // sign the script bytes from code_start onwards.
                execdata.m_codeseparator_pos = opcode_pos;
                break;

            case OP_CHECKSIG:
            case OP_CHECKSIGVERIFY: {
                const valtype& sig = top(-2);
                const valtype& pubkey = top(-1);
                bool success = true;
                if (legacy_limits) {
                    CScript script_code(code_start, end);
                    // Only base scripts drop the signature from the code being signed; version 0
                    // signs it unchanged.
                    if (sigversion == SigVersion::BASE && !RemoveSignatureFromScriptCode(script_code, sig, flags, error)) return false;
                    // A malformed signature or key ends the script at once. One that is well
                    // formed but wrong just puts false on the stack, unless NULLFAIL is set.
                    if (!CheckSignatureEncoding(sig, flags, &error) || !CheckPubKeyEncoding(pubkey, flags, sigversion, &error)) return false;
                    success = CheckECDSA(checker, sig, pubkey, script_code, sigversion);
                    if (!success && (flags & SCRIPT_VERIFY_NULLFAIL) != 0 && !sig.empty()) return fail(SCRIPT_ERR_SIG_NULLFAIL);
                } else if (!EvalChecksigTapscript(sig, pubkey, execdata, flags, checker, &error, success)) {
                    return false;
                }
                // The references sig and pubkey point into the stack and must not be used after
                // this.
                stack.resize(stack.size() - 2);
                stack.push_back(success ? TRUE_ELEMENT : FALSE_ELEMENT);
                if (opcode == OP_CHECKSIGVERIFY) {
                    if (!success) return fail(SCRIPT_ERR_CHECKSIGVERIFY);
                    popstack(stack);
                }
                break;
            }

            case OP_CHECKSIGADD: {
                // Comes before the size test so that older script kinds report a bad opcode
                // whatever the stack holds.
                if (legacy_limits) return fail(SCRIPT_ERR_BAD_OPCODE);
                if (stack.size() < 3) return fail(SCRIPT_ERR_INVALID_STACK_OPERATION);
                // From the bottom the elements are signature, n, key. A valid signature turns n =
                // 1 into 2 and an empty one leaves it at 1, while a wrong non-empty one ends the
                // script.
                const CScriptNum n = number(-2);
                bool success = true;
                if (!EvalChecksigTapscript(top(-3), top(-1), execdata, flags, checker, &error, success)) return false;
                stack.resize(stack.size() - 3);
                stack.push_back((success ? n + ONE : n).getvch());
                break;
            }

            case OP_CHECKMULTISIG:
            case OP_CHECKMULTISIGVERIFY: {
                if (sigversion == SigVersion::TAPSCRIPT) return fail(SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG);

                // From the bottom: dummy, sig_1 .. sig_m, m, key_1 .. key_n, n.
                if (stack.empty()) return fail(SCRIPT_ERR_INVALID_STACK_OPERATION);
                int key_count = number(-1).getint();
                if (key_count < 0 || key_count > MAX_PUBKEYS_PER_MULTISIG) return fail(SCRIPT_ERR_PUBKEY_COUNT);
                // All listed keys count as operations, including those that are not tried later.
                op_count += key_count;
                if (op_count > MAX_OPS_PER_SCRIPT) return fail(SCRIPT_ERR_OP_COUNT);
                int key_depth = 2;
                // n, the keys and m: never subject to the failed-signature rule.
                int exempt = key_count + 2;

                // The sizes are tested in steps, because m can be located only once n is known,
                // and the signatures only once m is.
                if (stack.size() < static_cast<size_t>(key_count) + 2) return fail(SCRIPT_ERR_INVALID_STACK_OPERATION);
                int sig_count = number(-key_count - 2).getint();
                if (sig_count < 0 || sig_count > key_count) return fail(SCRIPT_ERR_SIG_COUNT);
                // In a 2-of-3, n is at -1, the keys at -2 to -4, m at -5, the signatures at -6 and
                // -7 and the dummy at -8. That makes sig_depth 6, depth 8 and exempt 5.
                int sig_depth = key_count + 3;
                // Elements including the dummy.
                int depth = key_count + sig_count + 3;
                if (stack.size() < static_cast<size_t>(depth)) return fail(SCRIPT_ERR_INVALID_STACK_OPERATION);

                CScript script_code(code_start, end);
                if (sigversion == SigVersion::BASE) {
                    // All signatures are removed before the first check, since one script code
                    // serves for all of them.
                    for (int k = 0; k < sig_count; ++k) {
                        if (!RemoveSignatureFromScriptCode(script_code, top(-sig_depth - k), flags, error)) return false;
                    }
                }

                // Signatures must come in the order of their keys; each key is tried once.
                bool success = true;
                // Goes from the last key and last signature downwards. For keys A B C and
                // signatures by A and C, C matches, B does not, and A matches. With the two
                // signatures swapped, A's is tried on C and B, and then 2 signatures face 1 key
                // and the check fails.
                while (success && sig_count > 0) {
                    const valtype& sig = top(-sig_depth);
                    const valtype& pubkey = top(-key_depth);
                    // Encodings are tested pair by pair as they are reached, so a badly encoded
                    // key that is never tried does not fail the script.
                    if (!CheckSignatureEncoding(sig, flags, &error) || !CheckPubKeyEncoding(pubkey, flags, sigversion, &error)) return false;
                    if (CheckECDSA(checker, sig, pubkey, script_code, sigversion)) {
                        ++sig_depth;
                        --sig_count;
                    }
                    ++key_depth;
                    --key_count;
                    // Too few keys left for the signatures left.
                    if (sig_count > key_count) success = false;
                }

                // Pops everything but the dummy, 7 of 8 elements in a 2-of-3. The first 5 use up
                // exempt, so the NULLFAIL test meets the signatures alone, and all of them must be
                // empty after a failure.
                while (depth-- > 1) {
                    if (!success && (flags & SCRIPT_VERIFY_NULLFAIL) != 0 && exempt == 0 && !top(-1).empty()) {
                        return fail(SCRIPT_ERR_SIG_NULLFAIL);
                    }
                    if (exempt > 0) --exempt;
                    popstack(stack);
                }

                // The dummy below the signatures; NULLDUMMY requires it empty so nobody can alter it.
                if (stack.empty()) return fail(SCRIPT_ERR_INVALID_STACK_OPERATION);
                if ((flags & SCRIPT_VERIFY_NULLDUMMY) != 0 && !top(-1).empty()) return fail(SCRIPT_ERR_SIG_NULLDUMMY);
                popstack(stack);

                stack.push_back(success ? TRUE_ELEMENT : FALSE_ELEMENT);
                if (opcode == OP_CHECKMULTISIGVERIFY) {
                    if (!success) return fail(SCRIPT_ERR_CHECKMULTISIGVERIFY);
                    popstack(stack);
                }
                break;
            }

            default:
                // OP_RESERVED, OP_VER, OP_VERIF, OP_VERNOTIF, OP_RESERVED1/2, unassigned values and 0xff.
                return fail(SCRIPT_ERR_BAD_OPCODE);
            }
        }

        // Both stacks share one limit, tested after each opcode, so moving elements to the alt
        // stack gains no room.
        if (stack.size() + altstack.size() > MAX_STACK_SIZE) return fail(SCRIPT_ERR_STACK_SIZE);
    }

    // An OP_IF left open fails the script even if every opcode in it ran well.
    if (!conditions.empty()) return fail(SCRIPT_ERR_UNBALANCED_CONDITIONAL);
    error = SCRIPT_ERR_OK;
    return true;
}
} // namespace

// RunScript tests sizes before calling this. If the exception were thrown there, EvalScript would
// report it as SCRIPT_ERR_UNKNOWN_ERROR.
void popstack(std::vector<valtype>& stack)
{
    if (stack.empty()) throw std::runtime_error("popstack(): stack empty");
    stack.pop_back();
}

// Works on the caller's stack directly, so after a failure the stack holds whatever the script had
// left by then.
bool EvalScript(std::vector<valtype>& stack, const CScript& script, script_verify_flags flags, const BaseSignatureChecker& checker,
                SigVersion sigversion, ScriptExecutionData& execdata, ScriptError_t* serror)
{
    // The taproot key path is not in the list because it has no script to evaluate.
    Assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0 || sigversion == SigVersion::TAPSCRIPT);
    // The code is kept here and written out only on return, so an escaping bad_alloc leaves *serror as it was.
    ScriptError_t error{SCRIPT_ERR_UNKNOWN_ERROR};
    bool result = false;
    try {
        result = RunScript(stack, script, flags, checker, sigversion, execdata, error);
    } catch (const scriptnum_error&) {
        error = SCRIPT_ERR_SCRIPTNUM;
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the script: see the contract in the header.
        throw;
    } catch (...) {
        error = SCRIPT_ERR_UNKNOWN_ERROR;
    }
    if (serror) *serror = error;
    return result;
}

bool EvalScript(std::vector<valtype>& stack, const CScript& script, script_verify_flags flags, const BaseSignatureChecker& checker,
                SigVersion sigversion, ScriptError_t* serror)
{
    // A throwaway state is enough for base and version 0 scripts. A tapscript that checks a
    // non-empty signature needs the other overload, with a budget already set in execdata.
    ScriptExecutionData execdata;
    return EvalScript(stack, script, flags, checker, sigversion, execdata, serror);
}

// The return value and success say different things: returning false ends the script, while
// success is what the opcode goes on with. An empty signature returns true with success false, and
// a wrong non-empty one under a 32-byte key returns false.
bool EvalChecksigTapscript(const valtype& sig, const valtype& pubkey, ScriptExecutionData& execdata, script_verify_flags flags,
                           const BaseSignatureChecker& checker, ScriptError_t* serror, bool& success)
{
    success = !sig.empty();
    if (success) {
        // Charged before the key is looked at: every non-empty signature costs, whatever its key type.
        Assert(execdata.m_validation_weight_left_init);
        // A witness of 100 serialized bytes starts with a budget of 150. At 50 per signature,
        // three checks bring it to exactly 0, which still passes, and a fourth fails.
        execdata.m_validation_weight_left -= VALIDATION_WEIGHT_PER_SIGOP_PASSED;
        if (execdata.m_validation_weight_left < 0) return SetError(serror, SCRIPT_ERR_TAPSCRIPT_VALIDATION_WEIGHT);
    }
    if (pubkey.empty()) return SetError(serror, SCRIPT_ERR_TAPSCRIPT_EMPTY_PUBKEY);
    if (pubkey.size() == 32) {
        if (success && !checker.CheckSchnorrSignature(sig, pubkey, SigVersion::TAPSCRIPT, execdata, serror)) return false;
    } else if ((flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE) != 0) {
        return SetError(serror, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_PUBKEYTYPE);
    }
    // Other key sizes are reserved for upgrades and count as valid today.
    return true;
}

// Removes the pattern where it starts at an opcode boundary and returns how often it did. In 02 01
// 51 01 51 the pattern 01 51 also occurs inside the two-byte push, but just the copy after that
// push is removed.
int FindAndDelete(CScript& script, const CScript& pattern)
{
    // An empty pattern would match without moving pc, and the inner loop would not end.
    if (pattern.empty()) return 0;
    const unsigned char* const end = script.end();
    const unsigned char* pc = script.begin();
    // Bytes before copied_to are in result already; the result is only built once something is removed.
    const unsigned char* copied_to = pc;
    CScript result;
    int found = 0;
    opcodetype opcode;
    do {
        const unsigned char* const boundary = pc;
        // Copies directly behind one another are all removed before the next opcode is read.
        while (static_cast<size_t>(end - pc) >= pattern.size() && std::equal(pattern.begin(), pattern.end(), pc)) {
            pc += pattern.size();
            ++found;
        }
        if (pc != boundary) {
            // One block for the whole result instead of growing it copy by copy.
            result.reserve(script.size());
            result.insert(result.end(), copied_to, boundary);
            copied_to = pc;
        }
    } while (ReadScriptOpcode(pc, end, opcode, nullptr));

    if (found > 0) {
        // Adds the rest after the last removal, including bytes behind an opcode that could not be
        // read and so ended the scan.
        result.insert(result.end(), copied_to, end);
        script = std::move(result);
    }
    return found;
}

namespace {

bool SetSuccess(ScriptError_t* serror)
{
    if (serror) *serror = SCRIPT_ERR_OK;
    return true;
}

/** Whether the output key is the internal key of the control block tweaked with the root it proves for the leaf. */
bool VerifyTaprootCommitment(std::span<const unsigned char> control, std::span<const unsigned char> program, const uint256& tapleaf_hash)
{
    Assert(control.size() >= TAPROOT_CONTROL_BASE_SIZE);
    Assert(program.size() >= uint256::size());
    // The control block starts with a byte for leaf version and parity, followed by the 32-byte
    // internal key and then the path hashes.
    const XOnlyPubKey internal_key{control.subspan(1, uint256::size())};
    const XOnlyPubKey output_key{program.first(uint256::size())};
    const uint256 merkle_root = ControlBlockMerkleRoot(control, tapleaf_hash);
    // The program holds only the x coordinate of the output key; the low bit of the first control
    // byte supplies the parity of y.
    return output_key.CheckTapTweak(internal_key, merkle_root, (control[0] & 1) != 0);
}

CScript ScriptFromBytes(const valtype& bytes)
{
    return CScript(bytes.data(), bytes.data() + bytes.size());
}

} // namespace

// The script's length is hashed before its bytes, as the taproot rules demand. The version must
// come without the parity bit, which CheckWitnessProgram masks off first.
uint256 TapLeafHash(uint8_t leaf_version, std::span<const unsigned char> script)
{
    HashWriter writer{TAPLEAF_HASHER};
    writer << leaf_version;
    WriteCompactSize(writer, script.size());
    writer.write(std::as_bytes(script));
    return writer.GetSHA256();
}

uint256 TapBranchHash(std::span<const unsigned char> a, std::span<const unsigned char> b)
{
    HashWriter writer{TAPBRANCH_HASHER};
    // The smaller hash goes first, so a path needs no record of which side each node was on. Equal
    // hashes take the other branch, where the order makes no difference.
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) {
        writer.write(std::as_bytes(a));
        writer.write(std::as_bytes(b));
    } else {
        writer.write(std::as_bytes(b));
        writer.write(std::as_bytes(a));
    }
    return writer.GetSHA256();
}

// Climbs from the leaf to the root, one 32-byte node at a time. A control block of 33 bytes has no
// nodes and the leaf hash is the root; one of 97 bytes has two. The caller must have tested the
// size, since a bad one fails an assertion here.
uint256 ControlBlockMerkleRoot(std::span<const unsigned char> control, const uint256& tapleaf_hash)
{
    Assert(control.size() >= TAPROOT_CONTROL_BASE_SIZE);
    Assert(control.size() <= TAPROOT_CONTROL_MAX_SIZE);
    Assert((control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE == 0);

    uint256 k = tapleaf_hash;
    for (size_t pos = TAPROOT_CONTROL_BASE_SIZE; pos < control.size(); pos += TAPROOT_CONTROL_NODE_SIZE) {
        k = TapBranchHash(k, control.subspan(pos, TAPROOT_CONTROL_NODE_SIZE));
    }
    return k;
}

// Runs a witness script on its own copy of the input elements and demands exactly one true element
// at the end. For tapscript the opcodes are scanned first.
bool RunWitnessScript(std::span<const valtype> stack_elements, const CScript& script, script_verify_flags flags, SigVersion sigversion,
                      const BaseSignatureChecker& checker, ScriptExecutionData& execdata, ScriptError_t* serror)
{
    if (sigversion == SigVersion::TAPSCRIPT) {
        // A success opcode anywhere decides the script before the stack is looked at or anything runs.
        const unsigned char* pc = script.data();
        const unsigned char* const end = pc + script.size();
        while (pc < end) {
            opcodetype opcode;
            // The scan stops at the first success opcode, so unreadable bytes behind it do no
            // harm, whereas unreadable bytes before it fail the script.
            if (!ReadScriptOpcode(pc, end, opcode, nullptr)) return SetError(serror, SCRIPT_ERR_BAD_OPCODE);
            if (IsSuccessOpcode(opcode)) {
                if ((flags & SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS) != 0) return SetError(serror, SCRIPT_ERR_DISCOURAGE_OP_SUCCESS);
                return SetSuccess(serror);
            }
        }
        // Comes after the scan because a success opcode accepts the spend whatever the stack
        // holds.
        if (stack_elements.size() > MAX_STACK_SIZE) return SetError(serror, SCRIPT_ERR_STACK_SIZE);
    }
    for (const valtype& element : stack_elements) {
        if (element.size() > MAX_SCRIPT_ELEMENT_SIZE) return SetError(serror, SCRIPT_ERR_PUSH_SIZE);
    }

    std::vector<valtype> stack(stack_elements.begin(), stack_elements.end());
    if (!EvalScript(stack, script, flags, checker, sigversion, execdata, serror)) return false;
    // Witness scripts must leave a clean stack whatever the flags.
    if (stack.size() != 1) return SetError(serror, SCRIPT_ERR_CLEANSTACK);
    if (!CastToBool(stack.back())) return SetError(serror, SCRIPT_ERR_EVAL_FALSE);
    return true;
}

// Chooses the rules by version and length. Version 0 knows two lengths and refuses others, version
// 1 with 32 bytes is taproot, and what remains succeeds unless a flag discourages it.
bool CheckWitnessProgram(const CScriptWitness& witness, int witversion, const std::vector<unsigned char>& program,
                         script_verify_flags flags, const BaseSignatureChecker& checker, ScriptError_t* serror, bool is_p2sh)
{
    std::span<const valtype> stack{witness.stack};
    ScriptExecutionData execdata;

    if (witversion == 0) {
        if (program.size() == WITNESS_V0_SCRIPTHASH_SIZE) {
            if (stack.empty()) return SetError(serror, SCRIPT_ERR_WITNESS_PROGRAM_WITNESS_EMPTY);
            const valtype& script_bytes = stack.back();
            uint256 script_hash;
            CSHA256().Write(script_bytes.data(), script_bytes.size()).Finalize(script_hash.begin());
            if (std::memcmp(script_hash.begin(), program.data(), WITNESS_V0_SCRIPTHASH_SIZE) != 0) {
                return SetError(serror, SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH);
            }
            // The last element is the script itself, so the script starts with the elements before
            // it.
            return RunWitnessScript(stack.first(stack.size() - 1), ScriptFromBytes(script_bytes), flags, SigVersion::WITNESS_V0, checker,
                                    execdata, serror);
        }
        if (program.size() == WITNESS_V0_KEYHASH_SIZE) {
            // Exactly a signature and a key. They are run through the classic key hash script
            // built below, which compares the key's hash with the program and then checks the
            // signature.
            if (stack.size() != 2) return SetError(serror, SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH);
            CScript key_hash_script;
            key_hash_script << OP_DUP << OP_HASH160 << std::span<const unsigned char>{program} << OP_EQUALVERIFY << OP_CHECKSIG;
            return RunWitnessScript(stack, key_hash_script, flags, SigVersion::WITNESS_V0, checker, execdata, serror);
        }
        return SetError(serror, SCRIPT_ERR_WITNESS_PROGRAM_WRONG_LENGTH);
    }

    // Taproot applies to bare outputs only; the same program inside P2SH is handled like an
    // unknown version at the end.
    if (witversion == 1 && program.size() == WITNESS_V1_TAPROOT_SIZE && !is_p2sh) {
        if ((flags & SCRIPT_VERIFY_TAPROOT) == 0) return SetSuccess(serror);
        if (stack.empty()) return SetError(serror, SCRIPT_ERR_WITNESS_PROGRAM_WITNESS_EMPTY);
        // A lone element is always the signature, even when it starts with the annex tag.
        if (stack.size() >= 2 && !stack.back().empty() && stack.back()[0] == ANNEX_TAG) {
            execdata.m_annex_hash = (HashWriter{} << stack.back()).GetSHA256();
            execdata.m_annex_present = true;
            // Only the view shrinks, so a signature followed by an annex becomes a key path spend.
            // The witness itself keeps the annex, which therefore still counts towards the budget
            // below.
            stack = stack.first(stack.size() - 1);
        } else {
            execdata.m_annex_present = false;
        }
        execdata.m_annex_init = true;

        if (stack.size() == 1) {
            // Key path: the program is the output key.
            // A checker may refuse without naming the fault; the spend then fails as a bad signature.
            if (serror) *serror = SCRIPT_ERR_SCHNORR_SIG;
            if (!checker.CheckSchnorrSignature(stack.front(), program, SigVersion::TAPROOT, execdata, serror)) return false;
            return SetSuccess(serror);
        }

        // Script path: the leaf script and the control block proving it is in the output key's tree.
        const valtype& control = stack[stack.size() - 1];
        const valtype& script_bytes = stack[stack.size() - 2];
        // Accepts 33, 65, 97 and so on up to the maximum. ControlBlockMerkleRoot asserts the same
        // conditions, so they have to be tested here, where a bad size is merely an invalid spend.
        if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > TAPROOT_CONTROL_MAX_SIZE ||
            (control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) {
            return SetError(serror, SCRIPT_ERR_TAPROOT_WRONG_CONTROL_SIZE);
        }
        // Drops the parity bit, which shares this byte with the leaf version.
        const unsigned char leaf_version = control[0] & TAPROOT_LEAF_MASK;
        execdata.m_tapleaf_hash = TapLeafHash(leaf_version, script_bytes);
        if (!VerifyTaprootCommitment(control, program, execdata.m_tapleaf_hash)) {
            return SetError(serror, SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH);
        }
        // Marked as ready only once the leaf is proven to belong to the output key.
        execdata.m_tapleaf_hash_init = true;
        if (leaf_version == TAPROOT_LEAF_TAPSCRIPT) {
            // The whole witness as received pays for the signatures the leaf may check.
            execdata.m_validation_weight_left = static_cast<int64_t>(GetSerializeSize(witness.stack)) + VALIDATION_WEIGHT_OFFSET;
            execdata.m_validation_weight_left_init = true;
            // The script and the control block are removed: a, b, script, control leaves a and b
            // as the input.
            return RunWitnessScript(stack.first(stack.size() - 2), ScriptFromBytes(script_bytes), flags, SigVersion::TAPSCRIPT, checker,
                                    execdata, serror);
        }
        // A leaf with another version has had its commitment checked, but its script is not run.
        if ((flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION) != 0) {
            return SetError(serror, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION);
        }
        return SetSuccess(serror);
    }

    // Anchors are spendable by anyone, but only as bare outputs.
    if (!is_p2sh && CScript::IsPayToAnchor(witversion, program)) return true;
    if ((flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM) != 0) {
        return SetError(serror, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM);
    }
    // Higher versions and other lengths are left to future soft forks.
    return true;
}

// Every stage must pass: scriptSig, scriptPubKey, then the redeem script and witness program where
// they apply. The final stack and the use of the witness are judged after that.
bool VerifyScript(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness, script_verify_flags flags,
                  const BaseSignatureChecker& checker, ScriptError_t* serror)
{
    static const CScriptWitness empty_witness;
    if (witness == nullptr) witness = &empty_witness;
    bool had_witness = false;

    if (serror) *serror = SCRIPT_ERR_UNKNOWN_ERROR;

    if ((flags & SCRIPT_VERIFY_SIGPUSHONLY) != 0 && !scriptSig.IsPushOnly()) return SetError(serror, SCRIPT_ERR_SIG_PUSHONLY);

    std::vector<valtype> stack;
    std::vector<valtype> stack_copy;
    // The two scripts are evaluated separately and share only the stack, so an OP_IF left open or
    // an OP_RETURN in the scriptSig cannot affect how the scriptPubKey is read.
    if (!EvalScript(stack, scriptSig, flags, checker, SigVersion::BASE, serror)) return false;
    // The scriptPubKey of a P2SH output consumes the redeem script when hashing it, so the stack
    // is saved before it runs.
    if ((flags & SCRIPT_VERIFY_P2SH) != 0) stack_copy = stack;
    if (!EvalScript(stack, scriptPubKey, flags, checker, SigVersion::BASE, serror)) return false;
    // Only the top element matters here; others below it are a matter for CLEANSTACK.
    if (stack.empty() || !CastToBool(stack.back())) return SetError(serror, SCRIPT_ERR_EVAL_FALSE);

    int witversion;
    std::vector<unsigned char> witprogram;
    if ((flags & SCRIPT_VERIFY_WITNESS) != 0 && scriptPubKey.IsWitnessProgram(witversion, witprogram)) {
        had_witness = true;
        // Anything in the scriptSig would be malleable: the witness alone must satisfy the program.
        if (!scriptSig.empty()) return SetError(serror, SCRIPT_ERR_WITNESS_MALLEATED);
        if (!CheckWitnessProgram(*witness, witversion, witprogram, flags, checker, serror, /*is_p2sh=*/false)) return false;
        // Keeps the stack clean for CLEANSTACK; the program left true behind.
        stack.resize(1);
    }

    if ((flags & SCRIPT_VERIFY_P2SH) != 0 && scriptPubKey.IsPayToScriptHash()) {
        // Required even without SIGPUSHONLY: the redeem script must be what the scriptSig pushed.
        if (!scriptSig.IsPushOnly()) return SetError(serror, SCRIPT_ERR_SIG_PUSHONLY);
        // Goes back to the stack as the scriptSig left it, with the redeem script on top and its
        // arguments below.
        stack.swap(stack_copy);
        // The scriptPubKey's hash check cannot pass on an empty stack.
        Assert(!stack.empty());
        const CScript redeem_script = ScriptFromBytes(stack.back());
        popstack(stack);
        if (!EvalScript(stack, redeem_script, flags, checker, SigVersion::BASE, serror)) return false;
        if (stack.empty() || !CastToBool(stack.back())) return SetError(serror, SCRIPT_ERR_EVAL_FALSE);

        if ((flags & SCRIPT_VERIFY_WITNESS) != 0 && redeem_script.IsWitnessProgram(witversion, witprogram)) {
            had_witness = true;
            CScript only_redeem_script;
            only_redeem_script << std::span<const unsigned char>{redeem_script.data(), redeem_script.size()};
            // The scriptSig must be one push of the redeem script and nothing else, in the
            // encoding << produces. A 34-byte redeem script makes a scriptSig of 35 bytes.
            if (scriptSig != only_redeem_script) return SetError(serror, SCRIPT_ERR_WITNESS_MALLEATED_P2SH);
            if (!CheckWitnessProgram(*witness, witversion, witprogram, flags, checker, serror, /*is_p2sh=*/true)) return false;
            // As for a bare program, one element stays for the CLEANSTACK test; the redeem
            // script's success guarantees that there is one.
            stack.resize(1);
        }
    }

    // Tested last, because P2SH arguments and witness programs legitimately lie on the stack until
    // their stages are over. The assertions concern the caller's flags, not the script.
    if ((flags & SCRIPT_VERIFY_CLEANSTACK) != 0) {
        Assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        Assert((flags & SCRIPT_VERIFY_WITNESS) != 0);
        if (stack.size() != 1) return SetError(serror, SCRIPT_ERR_CLEANSTACK);
    }

    if ((flags & SCRIPT_VERIFY_WITNESS) != 0) {
        Assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        // A witness on an input that does not use one is refused, or anyone could attach data to
        // it without making the spend invalid.
        if (!had_witness && !witness->IsNull()) return SetError(serror, SCRIPT_ERR_WITNESS_UNEXPECTED);
    }

    return SetSuccess(serror);
}
