// The dialog in which the user types or pastes a "zeltar:" payment URI. The main window runs it
// modally and hands an accepted text on; the dialog only checks that the URI parser accepts it.
// GUI thread; the platform style is not owned and outlives the dialog.
#ifndef ZELTAR_QT_OPENURIDIALOG_H
#define ZELTAR_QT_OPENURIDIALOG_H

#include <QDialog>
#include <QString>

class PlatformStyle;
class QEvent;

namespace Ui {
class OpenURIDialog;
} // namespace Ui

class OpenURIDialog : public QDialog
{
    Q_OBJECT

public:
    explicit OpenURIDialog(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~OpenURIDialog() override;

    QString uriText() const;

protected Q_SLOTS:
    void accept() override;
    void changeEvent(QEvent* e) override;

private:
    Ui::OpenURIDialog* m_ui;
    const PlatformStyle* m_platform_style;
};

#endif // ZELTAR_QT_OPENURIDIALOG_H
