// Building the block-info record handed to chain notifications and indexes from an index entry.
// Takes cs_main only to read the entry's file position.
#ifndef ZELTAR_KERNEL_CHAIN_H
#define ZELTAR_KERNEL_CHAIN_H

#include <interfaces/chain.h>

class CBlock;
class CBlockIndex;

namespace kernel {

/** The record of an entry (or, without one, height -1, file -1, position 0 and the zero hash) and the given block. */
interfaces::BlockInfo MakeBlockInfo(const CBlockIndex* index, const CBlock* data = nullptr);

} // namespace kernel

#endif // ZELTAR_KERNEL_CHAIN_H
