// The interface through which wallets and indexes reach the node, and what chain notifications
// and the indexes are told about one block: its hash, place in the block files and, when the
// caller has them, its data (a view of data owned elsewhere, living no longer than the call).
#ifndef ZELTAR_INTERFACES_CHAIN_H
#define ZELTAR_INTERFACES_CHAIN_H

#include <uint256.h>

#include <cstdint>

class CBlock;
class CBlockUndo;

namespace interfaces {

struct BlockInfo {
    const uint256& hash;
    /** Null for genesis and without an index entry. */
    const uint256* prev_hash{nullptr};
    int height{-1};
    int file_number{-1};
    unsigned data_pos{0};
    const CBlock* data{nullptr};
    const CBlockUndo* undo_data{nullptr};
    /** The greatest block time up to and including this block. */
    unsigned chain_time_max{0};

    explicit BlockInfo(const uint256& hash_in) : hash{hash_in} {}
};

/** What wallets and indexes use of the node. */
class Chain
{
public:
    virtual ~Chain() = default;
};

} // namespace interfaces

#endif // ZELTAR_INTERFACES_CHAIN_H
