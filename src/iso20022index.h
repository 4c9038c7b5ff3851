// The ISO 20022 message store's share of a block connection: the block's iso1 commitments, read
// when the block is prepared and anchored in the store only when the block has connected.
// Preparing reads nothing of the store; the object commits once, from the thread connecting blocks.
#ifndef ZELTAR_ISO20022INDEX_H
#define ZELTAR_ISO20022INDEX_H

#include <iso20022msg.h>
#include <kernel/network_block_rules.h>

#include <cstdint>
#include <memory>

class CBlock;

/**
 * The block's iso1 commitments (and parse errors) in block order, for Commit to anchor in `store`
 * under its lock in one synced batch. Null when the store is null or no transaction carries an iso1
 * output. `in_chain` must stay callable until Commit; dropping the object writes nothing.
 */
std::unique_ptr<PreparedBlockUpdates> PrepareISO20022IndexUpdate(const CBlock& block, int32_t height, int64_t time, CISO20022MsgDB* store,
                                                                  CISO20022MsgDB::InChainFn in_chain);

#endif // ZELTAR_ISO20022INDEX_H
