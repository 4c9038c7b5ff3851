// One loaded wallet on screen: the stack of overview, history, receive and send pages, the two
// address-book windows, and the encryption, backup, passphrase, unlock and rescan-progress flows;
// new transactions become incomingTransaction signals. Held by the wallet frame, one per wallet
// model; GUI thread only. The wallet model, client model and platform style are not owned.
#ifndef ZELTAR_QT_WALLETVIEW_H
#define ZELTAR_QT_WALLETVIEW_H

#include <consensus/amount.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/zeltarunits.h>

#include <QList>
#include <QModelIndex>
#include <QStackedWidget>
#include <QString>

class AddressBookPage;
class ClientModel;
class OverviewPage;
class PlatformStyle;
class QProgressDialog;
class ReceiveCoinsDialog;
class SendCoinsDialog;
class TransactionView;
class WalletModel;

class WalletView : public QStackedWidget
{
    Q_OBJECT

public:
    explicit WalletView(WalletModel* wallet_model, const PlatformStyle* platform_style, QWidget* parent);

    /** Null at shutdown. */
    void setClientModel(ClientModel* client_model);
    WalletModel* getWalletModel() const noexcept { return walletModel; }
    ClientModel* getClientModel() const noexcept { return clientModel; }

    bool handlePaymentRequest(const SendCoinsRecipient& recipient);
    /** True while a send is under way: a payment request gets its row once it ends. */
    bool paymentRequestsWaitForSend() const;
    /** The payment requests the send page took and no send used (SendCoinsDialog::takeUnsentPaymentRequests). */
    QList<SendCoinsRecipient> takeUnsentPaymentRequests();
    void showOutOfSyncWarning(bool show);

Q_SIGNALS:
    void setPrivacy(bool privacy);
    void transactionClicked();
    void coinsSent();
    void message(const QString& title, const QString& message, unsigned int style);
    /** An action the user waits to hear about succeeded (a backup, an export); the window decides how to tell. */
    void actionSucceeded(const QString& title, const QString& message);
    void encryptionStatusChanged();
    void incomingTransaction(const QString& date, ZeltarUnit unit, const CAmount& amount, const QString& type, const QString& address,
                             const QString& label, const QString& walletName);
    void outOfSyncWarningClicked();

public Q_SLOTS:
    void gotoOverviewPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = "");
    void gotoSignMessageTab(QString addr = "");
    void gotoVerifyMessageTab(QString addr = "");
    /** One notice, for the first inserted row. */
    void processNewTransaction(const QModelIndex& parent, int start, int /*end*/);
    void encryptWallet();
    void backupWallet();
    void changePassphrase();
    /** Only a locked wallet asks. */
    void unlockWallet();
    void usedSendingAddresses();
    void usedReceivingAddresses();
    /** 0 opens the dialog, 100 closes it; after a cancel every report asks the rescan to stop. */
    void showProgress(const QString& title, int nProgress);
    void disableTransactionView(bool disable);

private:
    ClientModel* clientModel{nullptr};
    WalletModel* walletModel;
    OverviewPage* overviewPage;
    QWidget* transactionsPage;
    ReceiveCoinsDialog* receiveCoinsPage;
    SendCoinsDialog* sendCoinsPage;
    AddressBookPage* usedSendingAddressesPage;
    AddressBookPage* usedReceivingAddressesPage;
    TransactionView* transactionView;
    QProgressDialog* progressDialog{nullptr};
    const PlatformStyle* platformStyle;
};

#endif // ZELTAR_QT_WALLETVIEW_H
