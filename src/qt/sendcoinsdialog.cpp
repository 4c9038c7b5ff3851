// The send confirmation box and its countdown.
#include <qt/sendcoinsdialog.h>

#include <qt/guiutil.h>

#include <QAbstractButton>

SendConfirmationDialog::SendConfirmationDialog(const QString& title, const QString& text, const QString& informative_text, const QString& detailed_text,
                                               int secDelay, bool enable_send, bool always_show_unsigned, QWidget* parent)
    : QMessageBox(parent), m_seconds_left{secDelay}, m_confirm_text{tr("Send")}, m_send_enabled{enable_send}, m_unsigned_text{tr("Create Unsigned")}
{
    setIcon(QMessageBox::Question);
    setWindowTitle(title);
    setText(text);
    setInformativeText(informative_text);
    setDetailedText(detailed_text);
    setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    if (always_show_unsigned || !enable_send) addButton(QMessageBox::Save);
    // Enter during the countdown must not send.
    setDefaultButton(QMessageBox::Cancel);
    m_confirm_button = button(QMessageBox::Yes);
    if (m_confirm_text.isEmpty()) m_confirm_text = m_confirm_button->text();
    m_unsigned_button = button(QMessageBox::Save);

    updateButtons();
    connect(&m_countdown, &QTimer::timeout, this, &SendConfirmationDialog::countDown);
}

int SendConfirmationDialog::exec()
{
    // The seam runs the box through exec again when no test answers it.
    if (m_running) return QMessageBox::exec();
    updateButtons();
    m_countdown.start(1000);
    m_running = true;
    const int result{GUIUtil::execMessageBox(*this)};
    m_running = false;
    return result;
}

void SendConfirmationDialog::countDown()
{
    --m_seconds_left;
    updateButtons();
    if (m_seconds_left <= 0) m_countdown.stop();
}

void SendConfirmationDialog::updateButtons()
{
    if (m_seconds_left > 0) {
        m_confirm_button->setEnabled(false);
        m_confirm_button->setText(m_send_enabled ? QStringLiteral("%1 (%2)").arg(m_confirm_text).arg(m_seconds_left) : m_confirm_text);
        if (m_unsigned_button) {
            m_unsigned_button->setEnabled(false);
            m_unsigned_button->setText(QStringLiteral("%1 (%2)").arg(m_unsigned_text).arg(m_seconds_left));
        }
    } else {
        m_confirm_button->setEnabled(m_send_enabled);
        m_confirm_button->setText(m_confirm_text);
        if (m_unsigned_button) {
            m_unsigned_button->setEnabled(true);
            m_unsigned_button->setText(m_unsigned_text);
        }
    }
}
