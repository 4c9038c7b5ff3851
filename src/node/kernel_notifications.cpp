#include <node/kernel_notifications.h>

#include <chain.h>

namespace node {

kernel::InterruptResult KernelNotifications::blockTip(SynchronizationState /*state*/, const CBlockIndex& index, double /*verification_progress*/)
{
    std::lock_guard lock{m_tip_mutex};
    m_last_tip = index.GetBlockHash();
    m_tip_changed.notify_all();
    return kernel::InterruptResult::NOT_INTERRUPTED;
}

void ApplyNotificationOptions(const ArgsManager&, KernelNotifications&) {}

} // namespace node
