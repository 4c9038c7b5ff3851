// The main window's central widget when wallets are enabled: one wallet view per wallet model
// beside the no-wallet page, the single entry for navigation (pages to every view, dialogs to the
// current one) and the loading of a PSBT from the clipboard or a file. GUI thread only; the
// views become children of its stack, the models belong to others.
#ifndef ZELTAR_QT_WALLETFRAME_H
#define ZELTAR_QT_WALLETFRAME_H

#include <qt/sendcoinsrecipient.h>

#include <QFrame>
#include <QList>
#include <QMap>
#include <QSize>
#include <QString>

class ClientModel;
class PlatformStyle;
class QStackedWidget;
class WalletModel;
class WalletView;

class WalletFrame : public QFrame
{
    Q_OBJECT

public:
    explicit WalletFrame(const PlatformStyle* platform_style, QWidget* parent);
    ~WalletFrame() override;

    void setClientModel(ClientModel* client_model);

    /** False without a client model or for a wallet model that already has a view. */
    bool addView(WalletView* walletView);
    void setCurrentWallet(WalletModel* wallet_model);
    /** Deletes the view. */
    void removeWallet(WalletModel* wallet_model);
    /** Takes the views out of the stack without deleting them. */
    void removeAllWallets();

    bool handlePaymentRequest(const SendCoinsRecipient& recipient);
    /** That wallet's payment requests no send used, in arrival order (WalletView::takeUnsentPaymentRequests). */
    QList<SendCoinsRecipient> takeUnsentPaymentRequests(WalletModel* wallet_model);
    /** Every wallet's, one wallet after another. */
    QList<SendCoinsRecipient> takeAllUnsentPaymentRequests();

    void showOutOfSyncWarning(bool fShow);

    QSize sizeHint() const override { return m_size_hint; }

    /** Null while the no-wallet page shows. */
    WalletView* currentWalletView() const;
    WalletModel* currentWalletModel() const;

Q_SIGNALS:
    void createWalletButtonClicked();
    void message(const QString& title, const QString& message, unsigned int style);
    void currentWalletSet();

public Q_SLOTS:
    void gotoOverviewPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = "");
    void gotoSignMessageTab(QString addr = "");
    void gotoVerifyMessageTab(QString addr = "");
    void gotoLoadPSBT(bool from_clipboard = false);
    void encryptWallet();
    void backupWallet();
    void changePassphrase();
    void unlockWallet();
    void usedSendingAddresses();
    void usedReceivingAddresses();

private:
    QStackedWidget* walletStack;
    ClientModel* clientModel{nullptr};
    QMap<WalletModel*, WalletView*> mapWalletViews;
    bool bOutOfSync{true};
    const PlatformStyle* platformStyle;
    const QSize m_size_hint;
};

#endif // ZELTAR_QT_WALLETFRAME_H
