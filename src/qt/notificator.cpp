// Tray balloons, or a modal box for warnings and errors when there is no tray to show them.
#include <qt/notificator.h>

#include <node/interface_ui.h>
#include <qt/guiutil.h>

#include <QMessageBox>
#include <QWidget>

Notificator::Notificator(const QString& programName, QSystemTrayIcon* trayIcon, QWidget* parent)
    : QObject(parent), m_parent_widget{parent}, m_program_name{programName}, m_tray_icon{trayIcon}
{
    if (m_tray_icon && QSystemTrayIcon::supportsMessages()) m_mode = QSystemTray;
}

QSystemTrayIcon::MessageIcon Notificator::trayMessageIcon(Class cls)
{
    switch (cls) {
    case Information:
        return QSystemTrayIcon::Information;
    case Warning:
        return QSystemTrayIcon::Warning;
    case Critical:
        return QSystemTrayIcon::Critical;
    }
    return QSystemTrayIcon::NoIcon;
}

bool Notificator::trayIconShowsMessages() const
{
    return m_mode == QSystemTray && m_tray_icon->isVisible();
}

unsigned int Notificator::confirmationStyle() const
{
    // Without a shown icon the notification would be dropped, and the user could not tell the action happened.
    if (trayIconShowsMessages()) return CNodeUIInterface::STYLE_INFORMATION;
    return CNodeUIInterface::STYLE_MODAL | CNodeUIInterface::STYLE_BUTTON_OK;
}

void Notificator::showTrayMessage(Class cls, const QString& title, const QString& text, int millisTimeout)
{
    m_tray_icon->showMessage(title, text, trayMessageIcon(cls), millisTimeout);
}

void Notificator::notify(Class cls, const QString& title, const QString& text, const QIcon& /*icon*/, int millisTimeout)
{
    switch (trayIconShowsMessages() ? QSystemTray : None) {
    case QSystemTray:
        showTrayMessage(cls, title, text, millisTimeout);
        break;
    case None:
        // Without a tray a dropped warning would leave the user guessing why nothing happened;
        // information is not worth interrupting for.
        if (cls == Critical || cls == Warning) {
            QMessageBox box(cls == Critical ? QMessageBox::Critical : QMessageBox::Warning, title, text, QMessageBox::Ok, m_parent_widget);
            box.setDefaultButton(QMessageBox::Ok);
            GUIUtil::execMessageBox(box);
        }
        break;
    }
}
