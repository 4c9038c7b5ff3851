// What start-up and shutdown use of a background index: start and stop it, read where it stands
// and which block data it needs. The index framework derives from it; start-up keeps plain,
// non-owning pointers in the node context's index list. Called from the start-up, "initload" and
// shutdown threads; GetSummary from any thread.
#ifndef ZELTAR_INDEX_BASE_H
#define ZELTAR_INDEX_BASE_H

#include <uint256.h>

#include <string>

/** Where an index stands; without a best block, height 0 and the genesis hash. */
struct IndexSummary {
    std::string name;
    bool synced{false};
    int best_block_height{0};
    uint256 best_block_hash;
};

/** The block data an index needs beyond the block itself. */
struct BlockDataOptions {
    /** Undo data of each connected block: its start needs undo data on disk as well as blocks. */
    bool undo_on_append{false};
    bool block_on_remove{false};
    bool undo_on_remove{false};
};

class BaseIndex
{
public:
    virtual ~BaseIndex() = default;

    /** Reads the best block; false after an init error when the index cannot start. */
    virtual bool Init() = 0;
    /** Starts the sync thread; false when it could not start. */
    virtual bool StartBackgroundSync() = 0;
    /** Asks the sync thread to stop; Stop joins it. */
    virtual void Interrupt() = 0;
    virtual void Stop() = 0;

    virtual IndexSummary GetSummary() const = 0;
    virtual BlockDataOptions CustomOptions() = 0;
    virtual const std::string& GetName() const = 0;
};

#endif // ZELTAR_INDEX_BASE_H
