#include <node/kernel_notifications.h>

#include <chain.h>
#include <common/args.h>
#include <common/system.h>
#include <logging.h>
#include <node/abort.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <exception>
#include <string>
#include <thread>

namespace node {
namespace {

/**
 * Runs the -alertnotify command with the message; the command runs apart, so a slow one never holds
 * up validation. Never throws: a warning is raised from block connection, which must not unwind.
 */
void RunAlertNotify(std::string command, const bilingual_str& message)
{
    if (command.empty()) return;
    try {
        // The filter leaves no quote, so the single quotes make the message one inert shell word.
        const std::string quoted{ShellQuote(FilterToSafeChars(message.original))};
        util::ReplaceAllInPlace(command, "%s", quoted);
        std::thread{runCommand, command}.detach();
    } catch (const std::exception& e) {
        LogWarning("-alertnotify could not be run: %s", e.what());
    }
}

} // namespace

kernel::InterruptResult KernelNotifications::blockTip(SynchronizationState state, const CBlockIndex& index, double verification_progress)
{
    {
        std::lock_guard lock{m_tip_mutex};
        m_last_tip = index.GetBlockHash();
        m_tip_changed.notify_all();
    }
    // Outside the lock, so that handlers may call back into the node.
    g_node_ui_interface.NotifyBlockTip(state, index, verification_progress);
    if (m_stop_height != 0 && index.nHeight >= m_stop_height) {
        if (!m_shutdown_request()) LogError("Failed to send shutdown signal after reaching stop height\n");
        return kernel::InterruptResult::INTERRUPTED;
    }
    return kernel::InterruptResult::NOT_INTERRUPTED;
}

void KernelNotifications::headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync)
{
    g_node_ui_interface.NotifyHeaderTip(state, height, timestamp, presync);
}

void KernelNotifications::progress(const bilingual_str& title, int progress_percent, bool resume_possible)
{
    g_node_ui_interface.ShowProgress(title.translated, progress_percent, resume_possible);
}

void KernelNotifications::warningSet(kernel::WarningCode id, const bilingual_str& message)
{
    if (m_warnings.Raise(id, message)) RunAlertNotify(m_alert_command, message);
}

void KernelNotifications::warningUnset(kernel::WarningCode id)
{
    m_warnings.Clear(id);
}

void KernelNotifications::flushError(const bilingual_str& message)
{
    AbortNode(m_shutdown_request, m_exit_status, message, &m_warnings);
}

void KernelNotifications::fatalError(const bilingual_str& message)
{
    AbortNode(m_fatal_error_shutdown ? m_shutdown_request : std::function<bool()>{}, m_exit_status, message, &m_warnings);
}

void ApplyNotificationOptions(const ArgsManager& args, KernelNotifications& notifications)
{
    // The registry's reader saturates: a height beyond 32 bits must not wrap to a low one.
    if (const std::optional<int32_t> stop_height{args.GetOptionInt<int32_t>("-stopatheight")}) notifications.m_stop_height = *stop_height;
    // Read here, at start-up, where a value of the wrong kind ends the start: a warning raised while
    // a block connects must find nothing left to read.
    notifications.m_alert_command = args.GetOptionStringOr("-alertnotify", "");
}

} // namespace node
