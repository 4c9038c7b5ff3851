// Holds off a desktop session's end while the node shuts down. On Windows the monitor is the
// application's native event filter for the two session-end messages; elsewhere it is built and
// tested on a stand-in message record but not installed (there the session end arrives as
// SIGTERM, which the application reads until the node runs and the node's signal thread after).
// GUI thread only; made once by GuiMain.
#ifndef ZELTAR_QT_WINSHUTDOWNMONITOR_H
#define ZELTAR_QT_WINSHUTDOWNMONITOR_H

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QString>
#include <QWidget>

#include <functional>

#ifdef Q_OS_WIN
#include <windows.h>
#else
/** The fields of a Windows message record that the monitor reads. */
struct MSG {
    unsigned int message{0};
};
#endif

class WinShutdownMonitor : public QAbstractNativeEventFilter
{
public:
    explicit WinShutdownMonitor(std::function<void()> shutdown_fn) : shutdown_callback{std::move(shutdown_fn)} {}

    /** message points to a MSG; true when the monitor answered it through result. */
    bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

    /** The text the desktop shows while the program blocks the session's end; nothing off Windows. */
    static void registerShutdownBlockReason(const QString& reason, WId main_window_id);

private:
    std::function<void()> shutdown_callback;
};

/** Whether this platform delivers the session-end messages as native events. */
constexpr bool nativeSessionEndMessages()
{
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

#endif // ZELTAR_QT_WINSHUTDOWNMONITOR_H
