// The send page of one wallet: recipient rows, the fee section and coin control panel, and the
// send flow (compose, confirm after a countdown, then commit, sign on a device or hand out a
// PSBT); and its confirmation question, a message box whose Send (and Create Unsigned) button
// stays disabled for a countdown, also used by the wallet model's fee bump. The wallet view owns
// the page; the page owns its rows, coin control and pending transaction. GUI thread only.
#ifndef ZELTAR_QT_SENDCOINSDIALOG_H
#define ZELTAR_QT_SENDCOINSDIALOG_H

#include <interfaces/wallet.h>
#include <kernel/notifications_interface.h>
#include <primitives/transaction_identifier.h>
#include <qt/clientmodel.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/walletmodel.h>

#include <QDateTime>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <array>
#include <memory>

class ClientModel;
class PendingTransaction;
class PlatformStyle;
class SendCoinsEntry;
class QAbstractButton;
class QWidget;
struct CMutableTransaction;
struct PartiallySignedTransaction;

namespace wallet {
class CCoinControl;
} // namespace wallet

namespace Ui {
class SendCoinsDialog;
} // namespace Ui

class SendCoinsDialog : public QDialog
{
    Q_OBJECT

public:
    /** The confirmation targets the fee section offers, in blocks. */
    static constexpr std::array<int, 9> CONF_TARGET_CHOICES{2, 4, 6, 12, 24, 48, 144, 504, 1008};
    static constexpr int CONFIRM_COUNTDOWN_SECONDS{3};
    /** Below the first index the first target, above the last the last. */
    static int confTargetAt(int index);
    /** The first index whose target is at least target; the last when none is. */
    static int indexForConfTarget(int target);

    explicit SendCoinsDialog(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    /** Stores the fee section's settings. */
    ~SendCoinsDialog() override;

    void attachWalletModel(WalletModel* model);
    void attachClientModel(ClientModel* client_model);
    void prefillAddress(const QString& address);
    /** Ignored while a send is being composed or confirmed. */
    void insertRecipient(const SendCoinsRecipient& recipient);
    /** Always true: while a send is being composed or confirmed, the recipient is added once it ends. */
    bool acceptPaymentRequest(const SendCoinsRecipient& recipient);
    /** False from Send through the unlock prompt and the confirmation to the commit. */
    bool recipientsOpen() const { return m_recipients_open; }
    /**
     * The payment requests this page took that no send used and no removal or Clear dropped: on
     * a row or waiting for one, in arrival order. The page forgets them.
     */
    QList<SendCoinsRecipient> takeUnsentPaymentRequests();

Q_SIGNALS:
    void coinsSent(const Txid& txid);
    void message(const QString& title, const QString& message, unsigned int style);

public Q_SLOTS:
    void clear();
    void reject() override;
    void accept() override;
    SendCoinsEntry* addEntry();
    void updateTabsAndLabels();
    void setBalance(const interfaces::WalletBalances& balances);

private Q_SLOTS:
    void sendButtonClicked(bool checked);
    void on_buttonChooseFee_clicked();
    void on_buttonMinimizeFee_clicked();
    void removeEntry(SendCoinsEntry* entry);
    void useAvailableBalance(SendCoinsEntry* entry);
    void refreshBalance();
    void coinControlFeatureChanged(bool on);
    void coinControlButtonClicked();
    void coinControlChangeChecked(Qt::CheckState state);
    void coinControlChangeEdited(const QString& text);
    void coinControlUpdateLabels();
    void coinControlClipboardQuantity();
    void coinControlClipboardAmount();
    void coinControlClipboardFee();
    void coinControlClipboardAfterFee();
    void coinControlClipboardBytes();
    void coinControlClipboardChange();
    void updateFeeSectionControls();
    void updateNumberOfBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype, SynchronizationState sync_state);
    void updateSmartFeeLabel();

private:
    QWidget* chainTabOrder(QWidget* prev);
    bool composeSendQuestion(QString& question, QString& informative, QString& detailed);
    void offerPsbt(PartiallySignedTransaction& psbt);
    void reportSendStatus(const WalletModel::SendCoinsReturn& outcome);
    bool signOnDevice(PartiallySignedTransaction& psbt, CMutableTransaction& tx, bool& complete);
    void applyFeeChoices();
    void collapseFeeSection(bool collapse);
    void refreshCollapsedFeeText();
    /** Every row, hidden ones included, in list order. */
    QList<SendCoinsEntry*> entryList() const;
    /** The send is over: the rows take recipients again, first those that waited. */
    void openRecipients();
    /** The row now holding the recipient; none while a send has the rows closed. */
    SendCoinsEntry* placeRecipient(const SendCoinsRecipient& recipient);
    void placePaymentRequest(const SendCoinsRecipient& recipient);

    Ui::SendCoinsDialog* m_form;
    ClientModel* m_client_model{nullptr};
    WalletModel* model{nullptr};
    std::unique_ptr<wallet::CCoinControl> m_spend_control;
    std::unique_ptr<PendingTransaction> m_current_transaction;
    bool m_recipients_open{true};
    /** Recipients that came while a send had the rows closed, added once it ends. */
    QList<SendCoinsRecipient> m_waiting_recipients;
    /** A payment request on its row; the row is gone once a send used it or the user removed it. */
    struct RequestRow {
        QPointer<SendCoinsEntry> entry;
        SendCoinsRecipient recipient;
    };
    QList<RequestRow> m_request_rows;
    bool m_fee_collapsed{true};
    const PlatformStyle* m_platform_style;
};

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
