// Short non-blocking messages to the desktop: balloons of the main window's tray icon while it is
// shown and the tray can show them; otherwise warnings and errors reach the user as a modal box,
// and information is dropped (confirmations the user waits for are sent as boxes then). A child
// of the main window, used on the GUI thread only; the tray icon is not owned.
#ifndef ZELTAR_QT_NOTIFICATOR_H
#define ZELTAR_QT_NOTIFICATOR_H

#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

class QWidget;

class Notificator : public QObject
{
    Q_OBJECT
public:
    enum Class : int {
        Information,
        Warning,
        Critical,
    };
    enum Mode {
        None,
        QSystemTray,
    };

    /** The tray icon may be null; the mode is the tray's only when it can show messages. */
    Notificator(const QString& programName, QSystemTrayIcon* trayIcon, QWidget* parent);

    Mode mode() const { return m_mode; }
    /** The balloon icon of a class; any value outside the three kinds has none. */
    static QSystemTrayIcon::MessageIcon trayMessageIcon(Class cls);
    /**
     * The message style of a confirmation the user waits for, such as a finished backup: a
     * notification while this program's tray icon shows balloons, else a box with an OK button.
     */
    unsigned int confirmationStyle() const;

public Q_SLOTS:
    /** The icon is not shown by either mechanism. */
    void notify(Class cls, const QString& title, const QString& text, const QIcon& icon = QIcon(), int millisTimeout = 10000);

private:
    /** A balloon is seen only while the icon is shown; the option can hide it at any time. */
    bool trayIconShowsMessages() const;
    void showTrayMessage(Class cls, const QString& title, const QString& text, int millisTimeout);

    QWidget* m_parent_widget;
    QString m_program_name;
    Mode m_mode{None};
    QSystemTrayIcon* m_tray_icon;
};

#endif // ZELTAR_QT_NOTIFICATOR_H
