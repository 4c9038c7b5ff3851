/*
 * Records the latest validation state of one block, picked out by its hash, and hands it out as a
 * copy.
 */
#include <rpc/submitblock_state_catcher.h>

#include <primitives/block.h>

submitblock_StateCatcher::CheckedOutcome submitblock_StateCatcher::Outcome() const
{
    const std::lock_guard lock{m_mutex};
    return m_outcome;
}

void submitblock_StateCatcher::BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& stateIn)
{
    // The hash is const, so it is compared before the lock is taken.
    if (block->GetHash() != hash) return;
    const std::lock_guard lock{m_mutex};
    m_outcome.found = true;
    m_outcome.state = stateIn;
}
