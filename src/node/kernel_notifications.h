// The node's receiver of chain events from storage and validation. For now it keeps the hash of the
// last tip it was told about, on which the block-template waits and start-up wait; the other
// notifications keep the interface's do-nothing defaults. Called on whatever thread validates:
// m_tip_mutex guards m_last_tip and orders the waiters of m_tip_changed against the notifier.
#ifndef ZELTAR_NODE_KERNEL_NOTIFICATIONS_H
#define ZELTAR_NODE_KERNEL_NOTIFICATIONS_H

#include <kernel/notifications_interface.h>
#include <uint256.h>

#include <condition_variable>
#include <mutex>
#include <optional>

class CBlockIndex;

namespace node {

class KernelNotifications : public kernel::Notifications
{
public:
    /** Records the tip's hash and wakes every waiter of m_tip_changed; never interrupts. */
    kernel::InterruptResult blockTip(SynchronizationState state, const CBlockIndex& index, double verification_progress) override;

    /** The hash of the last notified tip; the caller holds m_tip_mutex. */
    std::optional<uint256> LastTipHash() const { return m_last_tip; }

    /** Never held while cs_main is taken: a waiter takes cs_main only after releasing it. */
    std::mutex m_tip_mutex;
    /** Signalled under m_tip_mutex whenever m_last_tip is set and when a waiter is to be interrupted. */
    std::condition_variable m_tip_changed;
    /** Empty until the first tip notification. */
    std::optional<uint256> m_last_tip;
    bool m_chainstate_ready{false};
};

} // namespace node

#endif // ZELTAR_NODE_KERNEL_NOTIFICATIONS_H
