// Reindex from the node's own block files and import of external block files (-loadblock), run
// once at start-up on the "initload" thread.
#ifndef ZELTAR_NODE_BLOCKIMPORT_H
#define ZELTAR_NODE_BLOCKIMPORT_H

#include <flatfile.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/result.h>

#include <map>
#include <span>

class AutoFile;
class ChainstateManager;
namespace kernel {
class Notifications;
} // namespace kernel
namespace util {
class SignalInterrupt;
} // namespace util

namespace node {
class BlockManager;

/** What the import needs of the chain-state manager; tests put a recording fake in its place. */
class BlockImportTarget
{
public:
    virtual ~BlockImportTarget() = default;
    virtual BlockManager& GetBlockManager() = 0;
    virtual const util::SignalInterrupt& GetInterrupt() const = 0;
    virtual kernel::Notifications& GetNotifications() = 0;
    /** Reads every block record of the file, and answers how many it held; with pos and map, the
     *  file is one of the node's own. */
    virtual int LoadExternalBlockFile(AutoFile& file, FlatFilePos* pos, std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent) = 0;
    /** Makes sure the active chainstate has the genesis block stored. */
    virtual void LoadGenesisBlock() = 0;
    virtual util::Result<void> ActivateBestChains() = 0;
};

/** The import over the node's chain-state manager. */
class ChainstateManagerImportTarget final : public BlockImportTarget
{
public:
    explicit ChainstateManagerImportTarget(ChainstateManager& chainman) : m_chainman{chainman} {}
    BlockManager& GetBlockManager() override;
    const util::SignalInterrupt& GetInterrupt() const override;
    kernel::Notifications& GetNotifications() override;
    int LoadExternalBlockFile(AutoFile& file, FlatFilePos* pos, std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent) override;
    void LoadGenesisBlock() override;
    util::Result<void> ActivateBestChains() override;

private:
    ChainstateManager& m_chainman;
};

/** Finishes a pending reindex, imports the given files, then activates the best chains. */
void ImportBlocks(BlockImportTarget& target, std::span<const fs::path> import_paths);

} // namespace node

#endif // ZELTAR_NODE_BLOCKIMPORT_H
