// What the whole-program scenarios of the GUI test binary share: one stderr line per step under
// the scenario's prefix, the first failed check ending the process with status 3, and the main
// window's menu entries and actions found by their texts. GUI thread only.
#ifndef ZELTAR_QT_TEST_SCENARIOSUPPORT_H
#define ZELTAR_QT_TEST_SCENARIOSUPPORT_H

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace scenario {

[[noreturn]] inline void Fail(const char* prefix, const QString& step, const QString& why)
{
    std::fprintf(stderr, "%s: FAILED at %s: %s\n", prefix, qPrintable(step), qPrintable(why));
    std::fflush(stderr);
    std::_Exit(3);
}

inline void Report(const char* prefix, const QString& line)
{
    std::fprintf(stderr, "%s: %s\n", prefix, qPrintable(line));
    std::fflush(stderr);
}

/** The entry of the window's menu with that title, or null. */
inline QAction* MenuAction(const QMainWindow& window, const QString& menu_title, const QString& action_text)
{
    for (QAction* menu_action : window.menuBar()->actions()) {
        if (!menu_action->menu() || menu_action->text() != menu_title) continue;
        for (QAction* action : menu_action->menu()->actions()) {
            if (action->text() == action_text) return action;
        }
    }
    return nullptr;
}

/** The first of the window's actions, menus and tool bars included, with that text, or null. */
inline QAction* WindowAction(const QMainWindow& window, const QString& text)
{
    for (QAction* action : window.findChildren<QAction*>()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

/** Triggers the action, failing the step when there is none or it is disabled. */
inline void Trigger(const char* prefix, const QString& step, QAction* action)
{
    if (!action || !action->isEnabled()) Fail(prefix, step, QStringLiteral("no usable action"));
    action->trigger();
}

} // namespace scenario

#endif // ZELTAR_QT_TEST_SCENARIOSUPPORT_H
