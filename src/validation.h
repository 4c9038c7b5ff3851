// Block and transaction validation. For now the node-wide lock that guards the block index and the
// chain state (every subsystem that reads the chain takes it first, before its own locks) and the
// shared report of a fatal storage error.
#ifndef ZELTAR_VALIDATION_H
#define ZELTAR_VALIDATION_H

#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <util/translation.h>

#include <mutex>

/** Recursive, because validation re-enters it through the storage calls it makes while holding it. */
extern std::recursive_mutex cs_main;

/**
 * Reports a failure the node cannot go on from: the notifications get the message, the state
 * becomes an error with the untranslated text as its reason (a state that already failed keeps
 * its reason). Always false, for `return FatalError(...)`.
 */
bool FatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message);

#endif // ZELTAR_VALIDATION_H
