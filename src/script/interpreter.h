// The shared vocabulary of script checking: signature versions, the per-execution record that
// verification, evaluation and taproot signature hashing fill and read, and the count of
// witness signature operations that validation adds to a transaction's cost.
// Records are plain values owned by one check at a time; the functions are pure.
#ifndef ZELTAR_SCRIPT_INTERPRETER_H
#define ZELTAR_SCRIPT_INTERPRETER_H

#include <script/script.h>
#include <script/verify_flags.h>
#include <uint256.h>

#include <cstdint>
#include <optional>
#include <vector>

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

/** 1 for a version 0 key hash; the witness script's accurate legacy count for a version 0 script hash; else 0. */
unsigned int WitnessProgramSigOps(int witversion, const std::vector<unsigned char>& witprogram, const CScriptWitness& witness);

/**
 * Signature operations of an input's witness program, bare or wrapped in pay-to-script-hash; 0 without
 * SCRIPT_VERIFY_WITNESS. A null witness counts as empty. SCRIPT_VERIFY_WITNESS requires SCRIPT_VERIFY_P2SH.
 */
unsigned int CountInputWitnessSigOps(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness, script_verify_flags flags);

#endif // ZELTAR_SCRIPT_INTERPRETER_H
