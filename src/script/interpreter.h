// The script engine: EvalScript runs one script of any version over a caller's stack, asking a
// BaseSignatureChecker about signatures and lock times; VerifyScript decides whether an input may
// spend an output (P2SH, witness programs, taproot); with them the taproot tree hashes, FindAndDelete
// and the witness signature-operation count. Used by validation, the mempool, signing and policy.
// No shared mutable state: every call works on its caller's stack, record and checker, from any thread.
#ifndef ZELTAR_SCRIPT_INTERPRETER_H
#define ZELTAR_SCRIPT_INTERPRETER_H

#include <script/script.h>
#include <script/script_error.h>
#include <script/scriptnum.h>
#include <script/verify_flags.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

/** A taproot control block: leaf version and parity byte plus the internal key, then up to 128 path nodes. */
static constexpr size_t TAPROOT_CONTROL_BASE_SIZE = 33;
static constexpr size_t TAPROOT_CONTROL_NODE_SIZE = 32;
static constexpr size_t TAPROOT_CONTROL_MAX_NODE_COUNT = 128;
static constexpr size_t TAPROOT_CONTROL_MAX_SIZE = TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * TAPROOT_CONTROL_MAX_NODE_COUNT;

/** The leaf version is the first control byte under this mask; its bit 0 is the output key's parity. */
static constexpr unsigned char TAPROOT_LEAF_MASK = 0xfe;
/** The leaf version of tapscript. */
static constexpr unsigned char TAPROOT_LEAF_TAPSCRIPT = 0xc0;
/** First byte of a taproot witness's last item when that item is an annex. */
static constexpr unsigned char ANNEX_TAG = 0x50;

/** Which generation of script runs: it selects the opcode set and the signature hash. */
enum class SigVersion {
    BASE = 0,       // legacy and redeem scripts
    WITNESS_V0 = 1, // witness version 0 scripts
    TAPROOT = 2,    // taproot key-path signature
    TAPSCRIPT = 3,  // taproot script-path leaf of version 0xc0
};

/** Filled during one execution; each flag tells whether its value has been set, so stale data is never read. */
struct ScriptExecutionData {
    bool m_tapleaf_hash_init{false};
    uint256 m_tapleaf_hash;

    bool m_codeseparator_pos_init{false};
    uint32_t m_codeseparator_pos{0};

    bool m_annex_init{false};
    bool m_annex_present{false};
    uint256 m_annex_hash;

    bool m_validation_weight_left_init{false};
    int64_t m_validation_weight_left{0};

    /** SHA-256 of the output at the input's index, computed once per execution when first needed. */
    std::optional<uint256> m_output_hash;
};

/**
 * What the engine asks about signatures and lock times. This base answers false to every question,
 * so it rejects all signatures and every lock; transaction checkers override what they can answer.
 */
class BaseSignatureChecker
{
public:
    /** A valid ECDSA signature (hash type in its last byte) by the key over this script code. Sets no error. */
    virtual bool CheckECDSASignature(const std::vector<unsigned char>& /*sig*/, const std::vector<unsigned char>& /*pubkey*/,
                                     const CScript& /*script_code*/, SigVersion /*sigversion*/) const
    {
        return false;
    }

    /** A valid Schnorr signature by the 32-byte key; on false the checker sets *serror itself when it can name the fault. */
    virtual bool CheckSchnorrSignature(std::span<const unsigned char> /*sig*/, std::span<const unsigned char> /*pubkey*/,
                                       SigVersion /*sigversion*/, ScriptExecutionData& /*execdata*/, ScriptError_t* /*serror*/ = nullptr) const
    {
        return false;
    }

    /** The spending transaction meets this absolute lock time. */
    virtual bool CheckLockTime(const CScriptNum& /*lock_time*/) const { return false; }

    /** The spending input meets this relative lock. */
    virtual bool CheckSequence(const CScriptNum& /*sequence*/) const { return false; }

    virtual ~BaseSignatureChecker() = default;
};

/** Removes the top element; throws std::runtime_error "popstack(): stack empty" on an empty stack. */
void popstack(std::vector<std::vector<unsigned char>>& stack);

/**
 * Runs the script over stack (changed in place) under flags; sigversion is BASE, WITNESS_V0 or
 * TAPSCRIPT (anything else stops the program). True when it ran to its end with every branch
 * closed; the caller judges the final stack. Otherwise false, with the first rule broken in
 * *serror; the stack then holds whatever state it had reached. Writes only the code-separator
 * fields of execdata and spends its tapscript validation budget.
 *
 * Contract: std::bad_alloc escapes unchanged, with *serror left as it was. It says nothing about
 * the script, so no caller in between (VerifyScript included) may turn it into a script error;
 * validation makes it a fatal error that stops the node, never a verdict on the script or an
 * invalid-block mark. Every other exception during a run becomes false with "unknown error".
 */
bool EvalScript(std::vector<std::vector<unsigned char>>& stack, const CScript& script, script_verify_flags flags,
                const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecutionData& execdata,
                ScriptError_t* serror = nullptr);

/** The same with a fresh record: for scripts that are never tapscripts (legacy, redeem scripts, policy, signing). */
bool EvalScript(std::vector<std::vector<unsigned char>>& stack, const CScript& script, script_verify_flags flags,
                const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError_t* serror = nullptr);

/**
 * One tapscript signature check: a non-empty signature spends its share of the budget before the
 * key is looked at; an empty key is an error; keys of other than 32 bytes count as valid unless
 * DISCOURAGE_UPGRADABLE_PUBKEYTYPE. False means the script fails (error set); success tells
 * whether the signature counts. The budget must have been initialised (stops the program if not).
 */
bool EvalChecksigTapscript(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                           ScriptExecutionData& execdata, script_verify_flags flags, const BaseSignatureChecker& checker,
                           ScriptError_t* serror, bool& success);

/**
 * Removes every copy of pattern that starts at an opcode boundary of script (legacy signature
 * hashing). Returns the number removed; with none removed the script is left as it was.
 */
int FindAndDelete(CScript& script, const CScript& pattern);

/** 1 for a version 0 key hash; the witness script's accurate legacy count for a version 0 script hash; else 0. */
unsigned int WitnessProgramSigOps(int witversion, const std::vector<unsigned char>& witprogram, const CScriptWitness& witness);

/**
 * Signature operations of an input's witness program, bare or wrapped in pay-to-script-hash; 0 without
 * SCRIPT_VERIFY_WITNESS. A null witness counts as empty. SCRIPT_VERIFY_WITNESS requires SCRIPT_VERIFY_P2SH.
 */
unsigned int CountInputWitnessSigOps(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness, script_verify_flags flags);

/**
 * Whether the input (scriptSig, witness) may spend the output scriptPubKey under flags; a null witness
 * counts as empty. *serror is "No error" on true, the first broken rule on false. CLEANSTACK needs
 * WITNESS and WITNESS needs P2SH (stops the program otherwise). std::bad_alloc from the evaluator or
 * the checker escapes as EvalScript's contract says.
 */
bool VerifyScript(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness, script_verify_flags flags,
                  const BaseSignatureChecker& checker, ScriptError_t* serror = nullptr);

/** Verifies one witness program of the given version against the witness; is_p2sh when it was wrapped. */
bool CheckWitnessProgram(const CScriptWitness& witness, int witversion, const std::vector<unsigned char>& program,
                         script_verify_flags flags, const BaseSignatureChecker& checker, ScriptError_t* serror, bool is_p2sh);

/**
 * Runs a version 0 witness script or a tapscript (sigversion WITNESS_V0 or TAPSCRIPT) over a copy of
 * the elements; it must leave exactly one true element. A tapscript holding a success opcode is
 * decided without running.
 */
bool RunWitnessScript(std::span<const std::vector<unsigned char>> stack_elements, const CScript& script, script_verify_flags flags,
                      SigVersion sigversion, const BaseSignatureChecker& checker, ScriptExecutionData& execdata,
                      ScriptError_t* serror);

/** The tagged "TapLeaf" hash of a leaf: its version, then the script with its CompactSize length. */
uint256 TapLeafHash(uint8_t leaf_version, std::span<const unsigned char> script);

/** The tagged "TapBranch" hash of two 32-byte children, the bytewise smaller first (so order does not matter). */
uint256 TapBranchHash(std::span<const unsigned char> a, std::span<const unsigned char> b);

/** The merkle root a control block proves for the leaf; the block's size must already be valid (stops the program otherwise). */
uint256 ControlBlockMerkleRoot(std::span<const unsigned char> control, const uint256& tapleaf_hash);

#endif // ZELTAR_SCRIPT_INTERPRETER_H
