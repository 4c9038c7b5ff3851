// The send page's confirmation question: a message box whose Send (and Create Unsigned) button
// stays disabled for a countdown, showing the seconds left. Used by the send page and the wallet
// model's fee bump; run once through exec, on the GUI thread. The buttons belong to the box.
#ifndef ZELTAR_QT_SENDCOINSDIALOG_H
#define ZELTAR_QT_SENDCOINSDIALOG_H

#include <QMessageBox>
#include <QString>
#include <QTimer>

class QAbstractButton;
class QWidget;

class SendConfirmationDialog : public QMessageBox
{
    Q_OBJECT

public:
    SendConfirmationDialog(const QString& title, const QString& text, const QString& informative_text = "", const QString& detailed_text = "",
                           int secDelay = 0, bool enable_send = true, bool always_show_unsigned = true, QWidget* parent = nullptr);
    /** Starts the countdown and runs the box; answers Yes, Save (Create Unsigned) or Cancel. */
    int exec() override;
    /** Whether the one-second timer still runs. */
    bool isCountingDown() const { return m_countdown.isActive(); }

private Q_SLOTS:
    void countDown();
    void updateButtons();

private:
    QAbstractButton* m_confirm_button{nullptr};
    QAbstractButton* m_unsigned_button{nullptr};
    QTimer m_countdown;
    int m_seconds_left;
    QString m_confirm_text;
    bool m_send_enabled;
    QString m_unsigned_text;
    bool m_running{false};
};

#endif // ZELTAR_QT_SENDCOINSDIALOG_H
