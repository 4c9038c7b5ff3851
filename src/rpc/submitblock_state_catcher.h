// The listener with which block submission learns the validation outcome of the one block it
// submitted. Registered by shared reference for one submission. BlockChecked runs on whichever
// thread checks a block, and a delivery may still be inside it after unregistration returned, so
// the outcome is kept under a mutex of its own and read only as one copy (Outcome()).
#ifndef ZELTAR_RPC_SUBMITBLOCK_STATE_CATCHER_H
#define ZELTAR_RPC_SUBMITBLOCK_STATE_CATCHER_H

#include <consensus/validation.h>
#include <uint256.h>
#include <validationinterface.h>

#include <memory>
#include <mutex>

class submitblock_StateCatcher final : public CValidationInterface
{
public:
    /** Whether the awaited block was checked, and the state of its last check (valid and empty before). */
    struct CheckedOutcome {
        bool found{false};
        BlockValidationState state;
    };

    const uint256 hash;

    explicit submitblock_StateCatcher(const uint256& hashIn) : hash{hashIn} {}

    /** Both fields from one moment: a notification running meanwhile lands wholly before or after. */
    CheckedOutcome Outcome() const;

protected:
    /** Other blocks are ignored, so the catcher may stay registered while they are checked. */
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& stateIn) override;

private:
    mutable std::mutex m_mutex;
    // Written by notifying threads, the last matching notification winning; guarded by m_mutex.
    CheckedOutcome m_outcome;
};

#endif // ZELTAR_RPC_SUBMITBLOCK_STATE_CATCHER_H
