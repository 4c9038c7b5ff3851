#include <rpc/submitblock_state_catcher.h>

#include <primitives/block.h>

void submitblock_StateCatcher::BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& stateIn)
{
    if (block->GetHash() != hash) return;
    found = true;
    state = stateIn;
}
