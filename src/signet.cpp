#include <signet.h>

bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& consensusParams)
{
    return block.GetHash() == consensusParams.hashGenesisBlock;
}
