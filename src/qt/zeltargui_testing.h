// Test hooks of the main window: tests see each notice the window hands to its notifier, which
// under the offscreen platform has no tray to show it in. GUI thread only; one observer at a time.
#ifndef ZELTAR_QT_ZELTARGUI_TESTING_H
#define ZELTAR_QT_ZELTARGUI_TESTING_H

#include <qt/notificator.h>

#include <QString>

#include <functional>

/** The class, full title, text and timeout of every notice, before the notifier gets it; empty ends it. */
using NotificationObserver = std::function<void(Notificator::Class cls, const QString& title, const QString& text, int millis_timeout)>;
void SetNotificationObserverForTesting(NotificationObserver observer);

#endif // ZELTAR_QT_ZELTARGUI_TESTING_H
