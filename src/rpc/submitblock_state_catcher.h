// The listener with which block submission learns the validation outcome of the one block it
// submitted. Registered by shared reference for one submission; BlockChecked runs on the
// validating thread, and the submitter reads the fields only after its submission call returned.
#ifndef ZELTAR_RPC_SUBMITBLOCK_STATE_CATCHER_H
#define ZELTAR_RPC_SUBMITBLOCK_STATE_CATCHER_H

#include <consensus/validation.h>
#include <uint256.h>
#include <validationinterface.h>

#include <memory>

class submitblock_StateCatcher final : public CValidationInterface
{
public:
    uint256 hash;
    bool found{false};
    BlockValidationState state;

    explicit submitblock_StateCatcher(const uint256& hashIn) : hash{hashIn} {}

protected:
    /** Other blocks are ignored, so the catcher may stay registered while they are checked. */
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& stateIn) override;
};

#endif // ZELTAR_RPC_SUBMITBLOCK_STATE_CATCHER_H
