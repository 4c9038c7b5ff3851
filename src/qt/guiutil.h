// Helpers shared by the GUI's windows and models: the one road by which every message box and
// modal dialog runs (tests answer them there), the exception-safe connection, and small widget
// helpers. Everything runs on the GUI thread except guiThreadConnectionType and
// reportSlotException, which run on the thread of the caller or of the failing slot.
#ifndef ZELTAR_QT_GUIUTIL_H
#define ZELTAR_QT_GUIUTIL_H

#include <util/check.h>

#include <QApplication>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <cassert>
#include <exception>
#include <functional>
#include <utility>

class QDialog;
class QMessageBox;
class QWidget;

namespace GUIUtil {

/** Runs a message box modally and answers the button chosen. */
int execMessageBox(QMessageBox& box);
/** Runs any other dialog modally and answers its result. */
int execDialog(QDialog& dialog);
/** Tests answer every box and dialog here instead of a user; an empty handler restores exec(). */
void SetMessageBoxHandlerForTesting(std::function<int(QDialog&)> handler);

/** Direct on the application object's thread, else blocking queued; callable from any thread. */
Qt::ConnectionType guiThreadConnectionType();
/** Logs and prints a slot's exception (null for one of unknown type) as "Sender->Receiver". */
void reportSlotException(const std::exception* exception, const QObject* sender, const QObject* receiver);
/** Ctrl+W (or its translation) closes the widget's window. */
void addCloseShortcut(QWidget* widget);

/**
 * Connects like QObject::connect, but an exception escaping the slot reaches the application
 * object instead of the toolkit: a failed internal check as a warning the program survives,
 * anything else as the fatal box. From another thread the sender waits until the box was shown.
 */
template <typename Sender, typename Signal, typename Receiver, typename Slot>
QMetaObject::Connection guardedConnect(Sender sender, Signal signal, Receiver receiver, Slot method,
                                       Qt::ConnectionType type = Qt::AutoConnection)
{
    return QObject::connect(
        sender, signal, receiver,
        [sender, receiver, method](auto&&... args) {
            const auto report{[&](const char* slot_name, const QString& message) {
                const bool ok{QMetaObject::invokeMethod(qApp, slot_name, guiThreadConnectionType(), Q_ARG(QString, message))};
                assert(ok);
                (void)ok;
            }};
            try {
                std::invoke(method, receiver, std::forward<decltype(args)>(args)...);
            } catch (const NonFatalCheckError& e) {
                reportSlotException(&e, sender, receiver);
                report("handleNonFatalException", QString::fromStdString(e.what()));
            } catch (const std::exception& e) {
                reportSlotException(&e, sender, receiver);
                report("handleRunawayException", QString::fromStdString(e.what()));
            } catch (...) {
                reportSlotException(nullptr, sender, receiver);
                report("handleRunawayException", QStringLiteral("Unknown failure occurred."));
            }
        },
        type);
}

} // namespace GUIUtil

#endif // ZELTAR_QT_GUIUTIL_H
