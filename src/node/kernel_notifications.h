// The node's receiver of chain events from storage and validation: it turns them into UI signals,
// node warnings and the -alertnotify command, stops block connection at -stopatheight, and on
// flush and fatal errors stops the node. It keeps the hash of the last tip, on which start-up and
// the block-template waits wait. Called on whatever thread validates: m_tip_mutex guards m_last_tip
// and m_chainstate_ready and orders the waiters of m_tip_changed against the notifier. It owns
// nothing: the shutdown request, exit status and warnings belong to the node context.
#ifndef ZELTAR_NODE_KERNEL_NOTIFICATIONS_H
#define ZELTAR_NODE_KERNEL_NOTIFICATIONS_H

#include <kernel/notifications_interface.h>
#include <uint256.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

class ArgsManager;
class CBlockIndex;

namespace node {

class Warnings;

class KernelNotifications : public kernel::Notifications
{
public:
    KernelNotifications(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status, node::Warnings& warnings)
        : m_shutdown_request{shutdown_request}, m_exit_status{exit_status}, m_warnings{warnings}
    {
    }

    /** Records the tip and wakes its waiters; interrupts once the tip reaches m_stop_height. */
    kernel::InterruptResult blockTip(SynchronizationState state, const CBlockIndex& index, double verification_progress) override;
    void headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) override;
    void progress(const bilingual_str& title, int progress_percent, bool resume_possible) override;
    /** The first message of an active warning stays; only a new warning runs -alertnotify. */
    void warningSet(kernel::WarningCode id, const bilingual_str& message) override;
    void warningUnset(kernel::WarningCode id) override;
    /** Always requests shutdown. */
    void flushError(const bilingual_str& message) override;
    /** Requests shutdown only while m_fatal_error_shutdown holds. */
    void fatalError(const bilingual_str& message) override;

    /** The hash of the last notified tip; the caller holds m_tip_mutex. */
    std::optional<uint256> LastTipHash() const { return m_last_tip; }

    /** 0: no stop height. Set before the chain state loads. */
    int32_t m_stop_height{0};
    /** The -alertnotify command; empty runs nothing. Set before the chain state loads. */
    std::string m_alert_command;
    bool m_fatal_error_shutdown{true};

    /** Never held while cs_main is taken: a waiter takes cs_main only after releasing it. */
    std::mutex m_tip_mutex;
    /** Signalled under m_tip_mutex whenever m_last_tip is set or m_chainstate_ready changes, and at shutdown. */
    std::condition_variable m_tip_changed;
    /** Set once the chain state is loaded and verified; cleared while it is rebuilt. */
    bool m_chainstate_ready{false};
    /** Empty until the first tip notification. */
    std::optional<uint256> m_last_tip;

private:
    const std::function<bool()>& m_shutdown_request;
    std::atomic<int>& m_exit_status;
    node::Warnings& m_warnings;
};

/**
 * -stopatheight, saturated to 32 bits, into m_stop_height when it is given, and -alertnotify into
 * m_alert_command. Throws SettingValueError for a stored value of the wrong kind.
 */
void ApplyNotificationOptions(const ArgsManager& args, KernelNotifications& notifications);

} // namespace node

#endif // ZELTAR_NODE_KERNEL_NOTIFICATIONS_H
