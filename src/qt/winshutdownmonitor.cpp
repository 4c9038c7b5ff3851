// The session-end messages and the shutdown-block reason.
#include <qt/winshutdownmonitor.h>

#include <QDebug>

#include <string>

namespace {
// Defined here because the switch below is also built where windows.h is absent.
constexpr unsigned int QUERY_END_SESSION{0x0011};
constexpr unsigned int END_SESSION{0x0016};
} // namespace

bool WinShutdownMonitor::nativeEventFilter(const QByteArray& /*event_type*/, void* message, qintptr* result)
{
    const MSG* msg{static_cast<const MSG*>(message)};
    switch (msg->message) {
    case QUERY_END_SESSION:
        // Runs for each such query, so the callback has to bear being called again while a
        // shutdown is under way.
        shutdown_callback();
        // The session may not end before the node has stopped.
        *result = 0;
        return true;
    // Answered without a second callback; returning true keeps Qt from handling the message
    // itself.
    case END_SESSION:
        *result = 0;
        return true;
    default:
        return false;
    }
}

void WinShutdownMonitor::registerShutdownBlockReason(const QString& reason, WId main_window_id)
{
#ifdef Q_OS_WIN
    using ShutdownBlockReasonCreateFn = BOOL(WINAPI*)(HWND, LPCWSTR);
    // Looked up at run time, so the program starts even where the function is missing; then only a
    // warning is logged and no reason is shown.
    const auto create{reinterpret_cast<ShutdownBlockReasonCreateFn>(GetProcAddress(GetModuleHandleA("User32.dll"), "ShutdownBlockReasonCreate"))};
    if (create == nullptr) {
        qWarning() << "registerShutdownBlockReason: GetProcAddress for ShutdownBlockReasonCreate failed";
        return;
    }
    const std::wstring text{reason.toStdWString()};
    if (create(reinterpret_cast<HWND>(main_window_id), text.c_str())) {
        qInfo() << "registerShutdownBlockReason: Successfully registered: " + reason;
    } else {
        qWarning() << "registerShutdownBlockReason: Failed to register: " + reason;
    }
#else
    (void)reason;
    (void)main_window_id;
#endif
}
