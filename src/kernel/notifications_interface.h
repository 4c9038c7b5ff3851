// How block storage and validation report tips, progress, warnings and errors to the rest of the
// node without depending on it. The node overrides every operation; a plain instance reports
// nothing, for throw-away options. Called on whatever thread does the work: implementations lock.
#ifndef ZELTAR_KERNEL_NOTIFICATIONS_INTERFACE_H
#define ZELTAR_KERNEL_NOTIFICATIONS_INTERFACE_H

#include <util/translation.h>

#include <cstdint>

class CBlockIndex;

/** The phase of chain synchronisation reported with tip notifications. */
enum class SynchronizationState {
    REINDEXING = 0,
    INITIAL_DOWNLOAD = 1,
    POST_INITIAL_DOWNLOAD = 2,
};

namespace kernel {

/** The tip notification's answer: INTERRUPTED makes the caller stop the work in progress and return. */
enum class InterruptResult {
    NOT_INTERRUPTED,
    INTERRUPTED,
};

/** The warnings that validation raises and clears. */
enum class WarningCode : int32_t {
    NEW_RULES_ACTIVE = 0,
    INVALID_CHAIN_AHEAD = 1,
};

class Notifications
{
public:
    virtual ~Notifications() = default;

    // The order of these operations is their slot order in the table of virtual operations.

    /** A new active tip. */
    virtual InterruptResult blockTip([[maybe_unused]] SynchronizationState state, [[maybe_unused]] const CBlockIndex& index,
                                     [[maybe_unused]] double verification_progress)
    {
        return InterruptResult::NOT_INTERRUPTED;
    }
    /** A new best header, or progress of the headers pre-synchronisation. */
    virtual void headerTip([[maybe_unused]] SynchronizationState state, [[maybe_unused]] int64_t height, [[maybe_unused]] int64_t timestamp,
                           [[maybe_unused]] bool presync) {}
    /** Progress of a long task (block verification, block replay); an empty title with 100 ends the display. */
    virtual void progress([[maybe_unused]] const bilingual_str& title, [[maybe_unused]] int progress_percent, [[maybe_unused]] bool resume_possible) {}
    virtual void warningSet([[maybe_unused]] WarningCode id, [[maybe_unused]] const bilingual_str& message) {}
    virtual void warningUnset([[maybe_unused]] WarningCode id) {}
    /** Writing block or undo data to disk failed. */
    virtual void flushError([[maybe_unused]] const bilingual_str& message) {}
    /** The node cannot go on. */
    virtual void fatalError([[maybe_unused]] const bilingual_str& message) {}
};

} // namespace kernel

#endif // ZELTAR_KERNEL_NOTIFICATIONS_INTERFACE_H
