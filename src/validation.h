// Block and transaction validation. For now only the node-wide lock that guards the block index
// and the chain state: every subsystem that reads the chain takes it first, before its own locks.
#ifndef ZELTAR_VALIDATION_H
#define ZELTAR_VALIDATION_H

#include <mutex>

/** Recursive, because validation re-enters it through the storage calls it makes while holding it. */
extern std::recursive_mutex cs_main;

#endif // ZELTAR_VALIDATION_H
