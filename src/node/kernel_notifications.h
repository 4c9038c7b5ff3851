// The node's receiver of chain events from storage and validation. For now it keeps the hash of the
// last tip it was told about, on which the block-template waits and start-up wait; the other
// notifications keep the interface's do-nothing defaults. Called on whatever thread validates:
// m_tip_mutex guards m_last_tip and orders the waiters of m_tip_changed against the notifier.
#ifndef ZELTAR_NODE_KERNEL_NOTIFICATIONS_H
#define ZELTAR_NODE_KERNEL_NOTIFICATIONS_H

#include <kernel/notifications_interface.h>
#include <uint256.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

class ArgsManager;
class CBlockIndex;

namespace node {
class Warnings;

class KernelNotifications : public kernel::Notifications
{
public:
    KernelNotifications(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status, node::Warnings& warnings)
        : m_shutdown_request{&shutdown_request}, m_exit_status{&exit_status}, m_warnings{&warnings}
    {
    }
    KernelNotifications() = default;
    /** Records the tip's hash and wakes every waiter of m_tip_changed; never interrupts. */
    kernel::InterruptResult blockTip(SynchronizationState state, const CBlockIndex& index, double verification_progress) override;

    /** The hash of the last notified tip; the caller holds m_tip_mutex. */
    std::optional<uint256> LastTipHash() const { return m_last_tip; }

    int m_stop_height{0};
    bool m_fatal_error_shutdown{true};
    /** Never held while cs_main is taken: a waiter takes cs_main only after releasing it. */
    std::mutex m_tip_mutex;
    /** Signalled under m_tip_mutex whenever m_last_tip is set and when a waiter is to be interrupted. */
    std::condition_variable m_tip_changed;
    /** Empty until the first tip notification. */
    std::optional<uint256> m_last_tip;
    bool m_chainstate_ready{false};

private:
    const std::function<bool()>* m_shutdown_request{nullptr};
    std::atomic<int>* m_exit_status{nullptr};
    node::Warnings* m_warnings{nullptr};
};

void ApplyNotificationOptions(const ArgsManager& args, KernelNotifications& notifications);

} // namespace node

#endif // ZELTAR_NODE_KERNEL_NOTIFICATIONS_H
