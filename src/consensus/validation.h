// Outcome records of header, block, transaction and package checks: valid, invalid with a result class, a
// reject-reason token and a debug text, or ended by an internal error. Plain values owned by the
// caller of a check; never filled from two threads at once.
#ifndef ZELTAR_CONSENSUS_VALIDATION_H
#define ZELTAR_CONSENSUS_VALIDATION_H

#include <cstdint>
#include <string>

enum class ValidationMode : int32_t {
    MODE_VALID = 0,
    MODE_INVALID = 1,
    /** An internal failure (storage) ended the check; says nothing about the object. */
    MODE_ERROR = 2,
};

/** Why a transaction was refused. Peers' penalties and package retries branch on these classes. */
enum class TxValidationResult : int32_t {
    TX_UNSET = 0,
    TX_CONSENSUS = 1,
    TX_NONSTANDARD_INPUTS = 2,
    TX_NONSTANDARD = 3,
    /** May be an orphan whose parents have not arrived. */
    TX_INPUTS_MISSING = 4,
    TX_PREMATURE = 5,
    TX_WITNESS_NONSTANDARD = 6,
    TX_WITNESS_REMOVED = 7,
    TX_MEMPOOL_CONFLICT = 8,
    TX_MEMPOOL_RULE = 9,
    TX_NO_MEMPOOL = 10,
    /** Refused for its fee rate alone; may be accepted together with a child. */
    TX_RECONSIDERABLE = 11,
};

/** Why a block or header was refused. */
enum class BlockValidationResult : int32_t {
    BLOCK_UNSET = 0,
    BLOCK_CONSENSUS = 1,
    BLOCK_KNOWN_INVALID = 2,
    BLOCK_BAD_HEADER = 3,
    /** The data does not match what the header commits to; the header itself is not condemned. */
    BLOCK_MUTATED = 4,
    BLOCK_PREV_MISSING = 5,
    BLOCK_PREV_INVALID = 6,
    BLOCK_TIME_TOO_NEW = 7,
    BLOCK_LOW_WORK_HEADER = 8,
};

/** Why a package was refused as a whole. */
enum class PackageValidationResult : int32_t {
    PACKAGE_UNSET = 0,
    /** The package breaks a package rule; transaction results may be missing. */
    PACKAGE_POLICY = 1,
    /** At least one transaction failed; its own result says why. */
    PACKAGE_TX = 2,
    /** An internal failure while the package was added to the pool. */
    PACKAGE_MEMPOOL_ERROR = 3,
};

template <typename Result>
class ValidationState
{
    ValidationMode m_mode{ValidationMode::MODE_VALID};
    Result m_result{};
    std::string m_reject_reason;
    std::string m_debug_message;

public:
    /** Records the failure; an error mode stays. Returns false so a check can end with it. */
    bool Invalid(Result result, const std::string& reject_reason, const std::string& debug_message = "")
    {
        m_result = result;
        m_reject_reason = reject_reason;
        m_debug_message = debug_message;
        if (m_mode != ValidationMode::MODE_ERROR) m_mode = ValidationMode::MODE_INVALID;
        return false;
    }

    /** Records an internal failure; an earlier reject reason stays. Returns false. */
    bool Error(const std::string& reject_reason)
    {
        if (m_mode == ValidationMode::MODE_VALID) m_reject_reason = reject_reason;
        m_mode = ValidationMode::MODE_ERROR;
        return false;
    }

    bool IsValid() const { return m_mode == ValidationMode::MODE_VALID; }
    bool IsInvalid() const { return m_mode == ValidationMode::MODE_INVALID; }
    bool IsError() const { return m_mode == ValidationMode::MODE_ERROR; }
    Result GetResult() const { return m_result; }
    const std::string& GetRejectReason() const { return m_reject_reason; }
    const std::string& GetDebugMessage() const { return m_debug_message; }

    /** "Valid", or the reject reason with ", " and the debug message when there is one. */
    std::string ToString() const
    {
        if (IsValid()) return "Valid";
        if (m_debug_message.empty()) return m_reject_reason;
        return m_reject_reason + ", " + m_debug_message;
    }
};

class TxValidationState : public ValidationState<TxValidationResult>
{
};

class BlockValidationState : public ValidationState<BlockValidationResult>
{
};

class PackageValidationState : public ValidationState<PackageValidationResult>
{
};

#endif // ZELTAR_CONSENSUS_VALIDATION_H
