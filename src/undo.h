// Undo records: what a block's transactions spent, so the block can be disconnected and its
// transactions shown with the coins they used. Built by block connection, read by the chain-data
// JSON writer. Plain values owned by their holder; no shared state.
#ifndef ZELTAR_UNDO_H
#define ZELTAR_UNDO_H

#include <coins.h>

#include <vector>

/** The coins one transaction's inputs spent: one per input, in input order. */
class CTxUndo
{
public:
    std::vector<Coin> vprevout;
};

#endif // ZELTAR_UNDO_H
