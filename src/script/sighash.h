// Signature hashes of legacy and witness version 0 inputs, the per-transaction precomputed hashes
// and the per-input midstate cache. Used by the transaction signature checkers and the signers.
// Functions are reentrant; precomputed data is written once by Init and then shared read-only.
#ifndef ZELTAR_SCRIPT_SIGHASH_H
#define ZELTAR_SCRIPT_SIGHASH_H

#include <consensus/amount.h>
#include <hash.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

/** What a hash does when the precomputed data it needs is missing. */
enum class MissingDataBehavior {
    ABORT = 0,      // stop the program
    FAIL_CHECK = 1, // fail the hash and so the signature check
};

/** Primed tagged hashers for "TapSighash", "TapLeaf" and "TapBranch"; hash from copies, never write to them. */
extern const HashWriter TAPSIGHASH_HASHER;
extern const HashWriter TAPLEAF_HASHER;
extern const HashWriter TAPBRANCH_HASHER;

/** Hashes over the whole transaction, computed once per transaction for all its input checks. */
struct PrecomputedTransactionData {
    uint256 m_prevouts_sha256;
    uint256 m_sequences_sha256;
    uint256 m_outputs_sha256;
    uint256 m_spent_amounts_sha256;
    uint256 m_spent_scripts_sha256;
    bool m_taproot_ready{false};

    uint256 m_prevouts_hash;
    uint256 m_sequences_hash;
    uint256 m_outputs_hash;
    bool m_segwit_v0_ready{false};

    std::vector<CTxOut> m_spent_outputs;
    bool m_spent_outputs_ready{false};

    PrecomputedTransactionData() = default;
    template <class T>
    explicit PrecomputedTransactionData(const T& tx);

    /** Computes what the inputs need; spent_outputs is empty or one per input. At most once with spent outputs. */
    template <class T>
    void Init(const T& txTo, std::vector<CTxOut>&& spent_outputs, bool force = false);
};

/** Per-input cache of the legacy/version 0 hasher state before the trailing hash type, six slots. */
class SighashMidstateCache
{
public:
    bool Load(int32_t hash_type, const CScript& script_code, HashWriter& writer) const;
    void Store(int32_t hash_type, const CScript& script_code, const HashWriter& writer);

private:
    static int CacheIndex(int32_t hash_type);
    std::array<std::optional<std::pair<CScript, HashWriter>>, 6> m_entries;
};

template <class T>
uint256 GetPrevoutsSHA256(const T& tx);
template <class T>
uint256 GetOutputsSHA256(const T& tx);
uint256 GetSequencesSHA256(const std::vector<CTxIn>& inputs);
uint256 GetSpentAmountsSHA256(const std::vector<CTxOut>& outputs);
uint256 GetSpentScriptsSHA256(const std::vector<CTxOut>& outputs);

/** Writes one output as it is hashed: 8-byte amount, CompactSize script length, script. */
void WriteTxOut(HashWriter& writer, const CTxOut& output);

/** The legacy (any version but WITNESS_V0) or version 0 signature hash of input nIn. */
template <class T>
uint256 SignatureHash(const CScript& script_code, const T& txTo, uint32_t nIn, int32_t hash_type, const CAmount& amount,
                      SigVersion sigversion, const PrecomputedTransactionData* cache = nullptr,
                      SighashMidstateCache* sighash_cache = nullptr);

/**
 * The taproot (key path) or tapscript signature hash of input in_pos into hash_out. False for an
 * invalid hash type, SINGLE beyond the outputs, or missing taproot data under FAIL_CHECK.
 */
template <class T>
bool SignatureHashSchnorr(uint256& hash_out, ScriptExecutionData& execdata, const T& tx_to, uint32_t in_pos, uint8_t hash_type,
                          SigVersion sigversion, const PrecomputedTransactionData& cache, MissingDataBehavior mdb);

/** Applies the missing-data rule: false under FAIL_CHECK, a stop otherwise. */
bool HandleMissingData(MissingDataBehavior mdb);

#endif // ZELTAR_SCRIPT_SIGHASH_H
