// The block import's seam filled by the chain-state manager; apart from blockimport.cpp so the
// import's own tests link without block acceptance.
#include <node/blockimport.h>

#include <validation.h>

namespace node {
BlockManager& ChainstateManagerImportTarget::GetBlockManager() { return m_chainman.m_blockman; }
const util::SignalInterrupt& ChainstateManagerImportTarget::GetInterrupt() const { return m_chainman.m_interrupt; }
kernel::Notifications& ChainstateManagerImportTarget::GetNotifications() { return m_chainman.GetNotifications(); }

int ChainstateManagerImportTarget::LoadExternalBlockFile(AutoFile& file, FlatFilePos* pos,
                                                         std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent)
{
    return m_chainman.LoadExternalBlockFile(file, pos, blocks_with_unknown_parent);
}

void ChainstateManagerImportTarget::LoadGenesisBlock() { m_chainman.ActiveChainstate().LoadGenesisBlock(); }
util::Result<void> ChainstateManagerImportTarget::ActivateBestChains() { return m_chainman.ActivateBestChains(); }
} // namespace node
