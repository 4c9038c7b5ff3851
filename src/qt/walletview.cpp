// The wallet view: its pages, the connections among them, and the wallet-wide flows.
#include <qt/walletview.h>

#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/addressbookpage.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/platformstyle.h>
#include <qt/receivecoinsdialog.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/signverifymessagedialog.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletmodel.h>

#include <util/result.h>
#include <util/translation.h>
#include <QAbstractItemModel>
#include <QHBoxLayout>
#include <QIcon>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include <cassert>

namespace {

/** Error icon, OK button, modal. */
constexpr unsigned int MESSAGE_STYLE_ERROR{0x10000402};

/** A further sign/verify dialog, gone when closed. */
SignVerifyMessageDialog* newSignVerifyDialog(const PlatformStyle* platform_style, WalletModel* wallet_model, QWidget* parent)
{
    auto* dialog{new SignVerifyMessageDialog(platform_style, parent)};
    // Until it is closed the dialog belongs to its parent; afterwards Qt deletes it, so callers
    // use the returned pointer at once and do not keep it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->attachWalletModel(wallet_model);
    return dialog;
}

} // namespace

// Builds every page before making the connections, which need both ends to exist. The client model
// is not known yet and arrives through setClientModel.
WalletView::WalletView(WalletModel* wallet_model, const PlatformStyle* platform_style, QWidget* parent)
    : QStackedWidget(parent), walletModel{wallet_model}, platformStyle{platform_style}
{
    // The slots use the wallet model without checking it, so a null one is stopped here.
    assert(walletModel);

    // Created without a parent; addWidget below hands the page to the stack, which then owns it.
    // The receive and send pages are treated the same way.
    overviewPage = new OverviewPage(platformStyle);
    overviewPage->setWalletModel(walletModel);

    transactionsPage = new QWidget(this);
    // Neither layout has a parent yet. setLayout gives them to transactionsPage and moves the
    // table and the export button under that page as well.
    auto* vbox{new QVBoxLayout()};
    auto* hbox_buttons{new QHBoxLayout()};
    transactionView = new TransactionView(platformStyle, this);
    transactionView->setModel(walletModel);
    vbox->addWidget(transactionView);
    auto* export_button{new QPushButton(tr("&Export"), this)};
    export_button->setToolTip(tr("Export the data in the current tab to a file"));
    if (platformStyle && platformStyle->imagesOnButtons()) {
        export_button->setIcon(platformStyle->singleColorIconFromFile(QStringLiteral(":/icons/export")));
    }
    hbox_buttons->addStretch();
    hbox_buttons->addWidget(export_button);
    vbox->addLayout(hbox_buttons);
    transactionsPage->setLayout(vbox);

    receiveCoinsPage = new ReceiveCoinsDialog(platformStyle);
    receiveCoinsPage->setModel(walletModel);
    sendCoinsPage = new SendCoinsDialog(platformStyle);
    sendCoinsPage->attachWalletModel(walletModel);

    // These two are not added to the stack: they open as windows of their own, with this view as
    // parent so that they go when it goes.
    usedSendingAddressesPage = new AddressBookPage(platformStyle, AddressBookPage::ForEditing, AddressBookPage::SendingTab, this);
    usedSendingAddressesPage->setModel(walletModel->addressTableModel());
    usedReceivingAddressesPage = new AddressBookPage(platformStyle, AddressBookPage::ForEditing, AddressBookPage::ReceivingTab, this);
    usedReceivingAddressesPage->setModel(walletModel->addressTableModel());

    // A stacked widget shows the first widget added to it, so the overview is the page seen at the
    // start.
    addWidget(overviewPage);
    addWidget(transactionsPage);
    addWidget(receiveCoinsPage);
    addWidget(sendCoinsPage);

    // One click drives two receivers, and Qt calls them in the order they were connected: the
    // signal leaves the view first, then the transaction view focuses the row.
    connect(overviewPage, &OverviewPage::transactionClicked, this, &WalletView::transactionClicked);
    connect(overviewPage, &OverviewPage::transactionClicked, transactionView,
            qOverload<const QModelIndex&>(&TransactionView::focusTransaction));
    connect(overviewPage, &OverviewPage::outOfSyncWarningClicked, this, &WalletView::outOfSyncWarningClicked);
    connect(sendCoinsPage, &SendCoinsDialog::coinsSent, this, &WalletView::coinsSent);
    // The transaction view needs the id to find the new row; the view's own coinsSent signal above
    // drops that argument.
    connect(sendCoinsPage, &SendCoinsDialog::coinsSent, transactionView, qOverload<const Txid&>(&TransactionView::focusTransaction));
    connect(export_button, &QPushButton::clicked, transactionView, &TransactionView::exportClicked);
    connect(sendCoinsPage, &SendCoinsDialog::message, this, &WalletView::message);
    connect(transactionView, &TransactionView::message, this, &WalletView::message);
    connect(transactionView, &TransactionView::actionSucceeded, this, &WalletView::actionSucceeded);
    connect(this, &WalletView::setPrivacy, overviewPage, &OverviewPage::setPrivacy);
    // Privacy mode also disables the transaction view, through the same signal that masks the
    // overview.
    connect(this, &WalletView::setPrivacy, this, &WalletView::disableTransactionView);
    connect(walletModel, &WalletModel::message, this, &WalletView::message);
    connect(walletModel, &WalletModel::encryptionStatusChanged, this, &WalletView::encryptionStatusChanged);
    if (walletModel->transactionTableModel()) {
        connect(walletModel->transactionTableModel(), &QAbstractItemModel::rowsInserted, this, &WalletView::processNewTransaction);
    }
    // The connection is direct within the GUI thread, so whoever emits requireUnlock continues
    // only after the unlock dialog has closed.
    connect(walletModel, &WalletModel::requireUnlock, this, &WalletView::unlockWallet);
    connect(walletModel, &WalletModel::showProgress, this, &WalletView::showProgress);
}

// A null model is passed on to the pages and the wallet model too, so that none keeps a pointer to
// a client model about to go; processNewTransaction then stays silent.
void WalletView::setClientModel(ClientModel* client_model)
{
    clientModel = client_model;
    overviewPage->setClientModel(client_model);
    sendCoinsPage->attachClientModel(client_model);
    walletModel->setClientModel(client_model);
}

// Runs for each insertion into the transaction table. Blocks arriving in the initial download and
// updates replayed from a queue give no notices, as they could bring a flood of them for old
// transactions.
void WalletView::processNewTransaction(const QModelIndex& parent, int start, int /*end*/)
{
    if (!clientModel || clientModel->node().inInitialBlockDownload()) return;

    TransactionTableModel* ttm{walletModel->transactionTableModel()};
    if (!ttm || ttm->processingQueuedTransactions()) return;

    const QString date{ttm->index(start, TransactionTableModel::DateColumn, parent).data().toString()};
    // The edit role gives the amount as a number; the display role used for date and type gives
    // text formatted for the table.
    const qint64 amount{ttm->index(start, TransactionTableModel::AmountColumn, parent).data(Qt::EditRole).toLongLong()};
    const QString type{ttm->index(start, TransactionTableModel::TypeColumn, parent).data().toString()};
    const QModelIndex first{ttm->index(start, 0, parent)};
    // A payment the pool refused is abandoned as it is stored: it was never made.
    if (ttm->data(first, TransactionTableModel::TxStatusRole).toInt() == TransactionStatus::Abandoned) return;
    const QString address{ttm->data(first, TransactionTableModel::TxAddressRole).toString()};
    // Label and wallet name are free text, so they are escaped for a notice that may be shown as
    // rich text: "A<B" becomes "A&lt;B".
    const QString label{GUIUtil::htmlEscapeText(ttm->data(first, TransactionTableModel::TxLabelRole).toString())};

    Q_EMIT incomingTransaction(date, walletModel->optionsModel()->displayUnit(), amount, type, address, label,
                               GUIUtil::htmlEscapeText(walletModel->walletNameString()));
}

void WalletView::gotoOverviewPage()
{
    setCurrentWidget(overviewPage);
}

void WalletView::gotoHistoryPage()
{
    setCurrentWidget(transactionsPage);
}

void WalletView::gotoReceiveCoinsPage()
{
    setCurrentWidget(receiveCoinsPage);
}

// An empty address only switches the page and leaves the recipient rows as they are.
void WalletView::gotoSendCoinsPage(QString addr)
{
    setCurrentWidget(sendCoinsPage);
    if (!addr.isEmpty()) sendCoinsPage->prefillAddress(addr);
}

void WalletView::gotoSignMessageTab(QString addr)
{
    // Each call opens another dialog, so a message being written in an earlier one is not
    // disturbed.
    SignVerifyMessageDialog* dialog{newSignVerifyDialog(platformStyle, walletModel, this)};
    dialog->selectSignTab(true);
    if (!addr.isEmpty()) dialog->presetSignAddress(addr);
}

void WalletView::gotoVerifyMessageTab(QString addr)
{
    SignVerifyMessageDialog* dialog{newSignVerifyDialog(platformStyle, walletModel, this)};
    dialog->selectVerifyTab(true);
    if (!addr.isEmpty()) dialog->presetVerifyAddress(addr);
}

bool WalletView::handlePaymentRequest(const SendCoinsRecipient& recipient)
{
    // The result is the send page's answer on whether it took the request.
    return sendCoinsPage->acceptPaymentRequest(recipient);
}

bool WalletView::paymentRequestsWaitForSend() const
{
    return !sendCoinsPage->recipientsOpen();
}

QList<SendCoinsRecipient> WalletView::takeUnsentPaymentRequests()
{
    return sendCoinsPage->takeUnsentPaymentRequests();
}

void WalletView::showOutOfSyncWarning(bool show)
{
    overviewPage->showOutOfSyncWarning(show);
}

void WalletView::encryptWallet()
{
    auto* dialog{new AskPassphraseDialog(AskPassphraseDialog::Encrypt, this)};
    dialog->setModel(walletModel);
    // finished is emitted on cancel as well as on success, so receivers have to read the
    // encryption status again instead of assuming that it changed. Connected before the dialog is
    // shown, so its end cannot be missed.
    connect(dialog, &QDialog::finished, this, &WalletView::encryptionStatusChanged);
    GUIUtil::showModalDialogAndDeleteOnClose(dialog);
}

void WalletView::backupWallet()
{
    const QString filename{GUIUtil::askSaveFileName(this, tr("Backup Wallet"), QString(),
                                                    //: Name of the wallet data file format.
                                                    tr("Wallet Data") + QLatin1String(" (*.dat)"), nullptr)};
    // An empty name means the user cancelled, which is not reported as a failure.
    if (filename.isEmpty()) return;

    // The wallet takes a narrow string, so the path is converted to the local encoding. In the
    // error text, the two-argument arg fills both places in one pass; chained calls would also
    // replace a "%2" occurring in the file name.
    if (const util::Result<void> saved{walletModel->wallet().backupWallet(filename.toLocal8Bit().toStdString())}; !saved) {
        Q_EMIT message(tr("Backup Failed"), tr("There was an error trying to save the wallet data to %1: %2.").arg(filename, QString::fromStdString(util::ErrorString(saved).translated)),
                       MESSAGE_STYLE_ERROR);
    } else {
        Q_EMIT actionSucceeded(tr("Backup Successful"), tr("The wallet data was successfully saved to %1.").arg(filename));
    }
}

// This neither turns encryption on nor off, so unlike in encryptWallet nothing is connected to the
// dialog's end.
void WalletView::changePassphrase()
{
    auto* dialog{new AskPassphraseDialog(AskPassphraseDialog::ChangePassphrase, this)};
    dialog->setModel(walletModel);
    GUIUtil::showModalDialogAndDeleteOnClose(dialog);
}

void WalletView::unlockWallet()
{
    // An unencrypted or already unlocked wallet returns at once, so a second request after a
    // successful unlock brings no second prompt.
    if (walletModel->encryptionStatus() != WalletModel::Locked) return;
    AskPassphraseDialog dialog{AskPassphraseDialog::Unlock, this};
    dialog.setModel(walletModel);
    // Waits for the user, which is why this dialog can live on the stack while the other
    // passphrase dialogs are allocated.
    GUIUtil::execDialog(dialog);
}

void WalletView::usedSendingAddresses()
{
    GUIUtil::showAndRaise(usedSendingAddressesPage);
}

void WalletView::usedReceivingAddresses()
{
    GUIUtil::showAndRaise(usedReceivingAddressesPage);
}

// Expects reports in the order 0, values between, 100. A report of 40 with no dialog open is
// ignored, and so is a 100.
void WalletView::showProgress(const QString& title, int nProgress)
{
    if (nProgress == 0) {
        progressDialog = GUIUtil::openProgressDialog(title, tr("Cancel"));
    } else if (nProgress == 100) {
        if (progressDialog) {
            progressDialog->close();
            // Deletion is put off to the event loop, as the dialog's own code may still be running
            // when the last report arrives. Clearing the pointer makes later reports harmless
            // until the next 0.
            progressDialog->deleteLater();
            progressDialog = nullptr;
        }
    } else if (progressDialog) {
        if (progressDialog->wasCanceled()) {
            // This is only a request: the rescan may report further before it stops, and the
            // dialog pointer is kept until 100 arrives.
            walletModel->wallet().requestRescanAbort();
        } else {
            // On a modal progress dialog setValue processes events, so another report can come in
            // during this call; the pointer is not used after it.
            progressDialog->setValue(nProgress);
        }
    }
}

void WalletView::disableTransactionView(bool disable)
{
    transactionView->setDisabled(disable);
}
