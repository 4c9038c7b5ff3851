// The main window following the wallets: controller, selector, wallet actions, encryption and
// HD icons, navigation into the wallet frame, transaction notices, the restore dialogs, and the
// one road every user-visible message of the GUI takes.
#include <qt/zeltargui.h>

#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <logging.h>
#include <node/interface_ui.h>
#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <qt/guiutil_inputdialog.h>
#include <qt/guiutil_widgets.h>
#include <qt/notificator.h>
#include <qt/rpcconsole.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <qt/zeltargui_testing.h>
#include <qt/zeltarunits.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <cassert>
#include <utility>

namespace {

// Wallets arrive from the controller through addWallet, which gives each accepted one a page in
// the wallet frame, an entry in the RPC console and a selector item; removeWallet undoes all
// three. Selector changes and direct calls both end in setCurrentWallet, which shows the page and
// then hands over payment requests that had none to go to. Those wait in
// m_requests_waiting_for_wallet, shared by the request methods and removeWallet.
// setWalletController comes first, since addWallet and setCurrentWallet do nothing without a
// controller. Transaction notices and page messages end in message(), which chooses between a
// modal box and the notifier.
const QString PACKAGE_DISPLAY_NAME{QStringLiteral("Zeltar Core")};
constexpr int STATUS_ICON_SIZE{16};
/** Every button bit of the message styles; the values are the toolkit's own buttons. */
constexpr unsigned int BUTTON_MASK{0x7FD4400};
constexpr int NOTIFICATION_TIMEOUT_MS{10000};

// Built on the first call rather than at program start, so it does not depend on the order in
// which other statics are set up. A reference is returned because the setter replaces the stored
// function in place.
NotificationObserver& Observer()
{
    static NotificationObserver observer;
    return observer;
}

} // namespace

// The new function replaces the previous one; an empty one makes the test in message() false, and
// notices then go to the notifier alone.
void SetNotificationObserverForTesting(NotificationObserver observer)
{
    Observer() = std::move(observer);
}

// Takes one controller at a time: a second call while the first is still set trips the assert. The
// destroyed handler below clears the pointer, after which another may be set.
void ZeltarGUI::setWalletController(WalletController* wallet_controller, bool show_loading_minimized)
{
    assert(!m_wallet_controller);
    assert(wallet_controller);

    // Stored before the signals are connected and loading begins, because addWallet drops a model
    // that arrives while this pointer is null.
    m_wallet_controller = wallet_controller;
    createWalletAction->setEnabled(true);
    openWalletAction->setEnabled(true);
    openWalletAction->setMenu(openWalletMenu);
    restoreWalletAction->setEnabled(true);
    migrateWalletAction->setEnabled(true);
    migrateWalletAction->setMenu(migrateWalletMenu);

    GUIUtil::guardedConnect(wallet_controller, &WalletController::walletAdded, this, &ZeltarGUI::addWallet);
    connect(wallet_controller, &WalletController::walletRemoved, this, &ZeltarGUI::removeWallet);
    connect(wallet_controller, &QObject::destroyed, this, [this] { m_wallet_controller = nullptr; });

    // Started last, with walletAdded already connected, so that wallets announced by the load
    // reach addWallet.
    auto* activity{new LoadWalletsActivity(m_wallet_controller, this)};
    activity->beginLoad(show_loading_minimized);
}

// The steps depend on each other: the frame goes first because it may refuse the view, then the
// console and the signals, and the selector item last, since adding it can make the wallet current
// and so put all the rest to use.
void ZeltarGUI::addWallet(WalletModel* walletModel)
{
    if (!walletFrame || !m_wallet_controller) return;

    auto* wallet_view{new WalletView(walletModel, platformStyle, walletFrame)};
    if (!walletFrame->addView(wallet_view)) {
        // Refused, it would stay a hidden child of the frame for good.
        delete wallet_view;
        return;
    }

    rpcConsole->addWallet(walletModel);
    // Counted before the new item goes in: 0 means this is the first wallet, so the wallet actions
    // come alive; 1 means a second is joining, so there is something to select. From the third on
    // nothing changes here.
    if (walletSelector->count() == 0) {
        setWalletActionsEnabled(true);
    } else if (walletSelector->count() == 1) {
        walletSelectorLabelAction->setVisible(true);
        walletSelectorAction->setVisible(true);
    }

    connect(wallet_view, &WalletView::outOfSyncWarningClicked, this, &ZeltarGUI::showModalOverlay);
    connect(wallet_view, &WalletView::transactionClicked, this, &ZeltarGUI::gotoHistoryPage);
    connect(wallet_view, &WalletView::coinsSent, this, &ZeltarGUI::gotoHistoryPage);
    connect(wallet_view, &WalletView::message, this, [this](const QString& title, const QString& text, unsigned int style) { this->message(title, text, style); });
    connect(wallet_view, &WalletView::actionSucceeded, this, &ZeltarGUI::confirmActionSucceeded);
    connect(wallet_view, &WalletView::encryptionStatusChanged, this, &ZeltarGUI::updateWalletStatus);
    connect(wallet_view, &WalletView::incomingTransaction, this, &ZeltarGUI::incomingTransaction);
    connect(this, &ZeltarGUI::setPrivacy, wallet_view, &WalletView::setPrivacy);
    // The connection above carries later changes only, so a view made while privacy mode is
    // already on has to be told the present state once.
    Q_EMIT wallet_view->setPrivacy(isPrivacyModeOn());

    // The first item becomes current, which comes back through setCurrentWalletBySelectorIndex.
    walletSelector->addItem(walletModel->displayName(), QVariant::fromValue(walletModel));
}

// With A shown and B also open, closing A puts the requests from A's page on the waiting list,
// removing the item makes B current, and setCurrentWallet hands them to B. With A the only wallet,
// no item is left to take over and the requests stay on the list under the wait notice.
void ZeltarGUI::removeWallet(WalletModel* walletModel)
{
    if (!walletFrame) return;

    hdStatusIconLabel->hide();
    encryptionIconLabel->hide();

    // Taken as shown, they would go with the page: the next wallet's page shows them, or they wait for one.
    const QList<SendCoinsRecipient> unsent{walletFrame->takeUnsentPaymentRequests(walletModel)};
    for (const SendCoinsRecipient& recipient : unsent) {
        LogDebug(KXLog::QT, "Payment URIs: a payment to %s goes back to waiting, its wallet closes\n", recipient.address.toStdString());
    }
    // Filled before the selector item is removed, since that removal can make another wallet
    // current and deliver the list at once.
    m_requests_waiting_for_wallet.append(unsent);

    const int index{walletSelector->findData(QVariant::fromValue(walletModel))};
    walletSelector->removeItem(index);
    // Counted after the removal, the mirror of addWallet: 0 switches the wallet actions off, 1
    // hides a selector with nothing left to choose.
    if (walletSelector->count() == 0) {
        setWalletActionsEnabled(false);
        overviewAction->setChecked(true);
    } else if (walletSelector->count() == 1) {
        walletSelectorLabelAction->setVisible(false);
        walletSelectorAction->setVisible(false);
    }
    rpcConsole->removeWallet(walletModel);
    // The frame has to drop the page before the delivery below; a closing page that still counted
    // as current could be given back the requests just taken from it.
    walletFrame->removeWallet(walletModel);
    updateWindowTitle();
    // Also when the wallet closed behind another that stays shown.
    deliverWaitingRequests();
}

// Empties both places a request can be, the pages and the waiting list, so the caller now holds
// them and must keep them. With arrivals 1 and 4 on one page, 2 on another and 3 waiting, the
// result runs 1, 2, 3, 4. Without a frame only the waiting ones come back.
QList<SendCoinsRecipient> ZeltarGUI::takeUnsentPaymentRequests()
{
    QList<SendCoinsRecipient> unsent{walletFrame ? walletFrame->takeAllUnsentPaymentRequests() : QList<SendCoinsRecipient>{}};
    unsent.append(std::exchange(m_requests_waiting_for_wallet, {}));
    // Each wallet's page keeps its own in order; across pages the arrival number tells.
    std::stable_sort(unsent.begin(), unsent.end(), [](const SendCoinsRecipient& a, const SendCoinsRecipient& b) { return a.arrival < b.arrival; });
    return unsent;
}

void ZeltarGUI::removeAllWallets()
{
    if (!walletFrame) return;
    setWalletActionsEnabled(false);
    walletFrame->removeAllWallets();
}

void ZeltarGUI::setCurrentWallet(WalletModel* wallet_model)
{
    if (!walletFrame || !m_wallet_controller) return;
    walletFrame->setCurrentWallet(wallet_model);
    for (int index{0}; index < walletSelector->count(); ++index) {
        if (walletSelector->itemData(index).value<WalletModel*>() == wallet_model) {
            // Moving the index comes back here through setCurrentWalletBySelectorIndex. That inner
            // call finds the index already in place, so no further change is signalled and the
            // recursion ends after one round.
            walletSelector->setCurrentIndex(index);
            break;
        }
    }
    updateWindowTitle();
    deliverWaitingRequests();
}

void ZeltarGUI::deliverWaitingRequests()
{
    if (walletFrame && walletFrame->currentWalletView()) {
        // The list is taken out of the member before the loop, because handlePaymentRequest
        // appends to that same member when the frame refuses a request. Refused ones thus wait
        // again without disturbing the iteration.
        for (const SendCoinsRecipient& recipient : std::exchange(m_requests_waiting_for_wallet, {})) handlePaymentRequest(recipient);
    }
    // What still waits is named in the notice, with its text brought up to date; once nothing
    // waits, a notice left open would be out of date and is closed.
    if (!m_requests_waiting_for_wallet.isEmpty()) {
        showWalletWaitNotice();
    } else if (m_wallet_wait_notice) {
        m_wallet_wait_notice->close();
    }
}

void ZeltarGUI::setCurrentWalletBySelectorIndex(int index)
{
    // An emptied selector reports index -1, for which itemData gives an invalid variant and the
    // cast a null pointer, so no wallet is set.
    WalletModel* const wallet_model{walletSelector->itemData(index).value<WalletModel*>()};
    if (wallet_model) setCurrentWallet(wallet_model);
}

// A blanket switch for having a wallet or not. The encrypt and passphrase actions also depend on
// the wallet's state, which setEncryptionStatus applies on top; run in the other order, this would
// overwrite it.
void ZeltarGUI::setWalletActionsEnabled(bool enabled)
{
    overviewAction->setEnabled(enabled);
    sendCoinsAction->setEnabled(enabled);
    receiveCoinsAction->setEnabled(enabled);
    // History needs privacy mode off as well as a wallet, so enabling the wallet actions must not
    // bring it back while amounts are masked.
    historyAction->setEnabled(enabled && !isPrivacyModeOn());
    encryptWalletAction->setEnabled(enabled);
    backupWalletAction->setEnabled(enabled);
    changePassphraseAction->setEnabled(enabled);
    signMessageAction->setEnabled(enabled);
    verifyMessageAction->setEnabled(enabled);
    usedSendingAddressesAction->setEnabled(enabled);
    usedReceivingAddressesAction->setEnabled(enabled);
    openUriAction->setEnabled(enabled);
    closeWalletAction->setEnabled(enabled);
    closeAllWalletsAction->setEnabled(enabled);
}

// Keeps the icon and two actions in step: encrypting is offered only for an unencrypted wallet,
// changing the passphrase only for an encrypted one, and the check mark tells whether the wallet
// is encrypted.
void ZeltarGUI::setEncryptionStatus(WalletModel::EncryptionStatus status)
{
    switch (status) {
    case WalletModel::NoKeys:
        encryptionIconLabel->hide();
        encryptWalletAction->setChecked(false);
        changePassphraseAction->setEnabled(false);
        encryptWalletAction->setEnabled(false);
        break;
    case WalletModel::Unencrypted:
        encryptionIconLabel->hide();
        encryptWalletAction->setChecked(false);
        changePassphraseAction->setEnabled(false);
        encryptWalletAction->setEnabled(true);
        break;
    case WalletModel::Locked:
    case WalletModel::Unlocked: {
        const bool locked{status == WalletModel::Locked};
        encryptionIconLabel->show();
        encryptionIconLabel->setIconImage(locked ? QStringLiteral(":/icons/lock_closed") : QStringLiteral(":/icons/lock_open"), STATUS_ICON_SIZE, STATUS_ICON_SIZE);
        encryptionIconLabel->setToolTip(locked ? tr("Wallet is <b>encrypted</b> and currently <b>locked</b>") : tr("Wallet is <b>encrypted</b> and currently <b>unlocked</b>"));
        encryptWalletAction->setChecked(true);
        changePassphraseAction->setEnabled(true);
        encryptWalletAction->setEnabled(false);
        break;
    }
    }
}

// Disabled private keys are tested first and win, whatever hdEnabled says. The icon is shown again
// at the end because removeWallet hides it.
void ZeltarGUI::setHDStatus(bool privkeyDisabled, int hdEnabled)
{
    QString icon;
    QString tip;
    if (privkeyDisabled) {
        icon = QStringLiteral(":/icons/eye");
        tip = tr("Private key <b>disabled</b>");
    } else if (hdEnabled) {
        icon = QStringLiteral(":/icons/hd_enabled");
        tip = tr("HD key generation is <b>enabled</b>");
    } else {
        icon = QStringLiteral(":/icons/hd_disabled");
        tip = tr("HD key generation is <b>disabled</b>");
    }
    hdStatusIconLabel->setIconImage(icon, STATUS_ICON_SIZE, STATUS_ICON_SIZE);
    hdStatusIconLabel->setToolTip(tip);
    hdStatusIconLabel->show();
}

// Every view's encryptionStatusChanged leads here, also from wallets in the background, so the
// state is read from the wallet on show and not taken from the sender. Needs a frame; with no
// current view the icons stay as they are.
void ZeltarGUI::updateWalletStatus()
{
    assert(walletFrame);
    WalletView* const wallet_view{walletFrame->currentWalletView()};
    if (!wallet_view) return;
    WalletModel* const wallet_model{wallet_view->getWalletModel()};
    setEncryptionStatus(wallet_model->encryptionStatus());
    setHDStatus(wallet_model->wallet().privateKeysDisabled(), wallet_model->wallet().hasHdKeys());
}

void ZeltarGUI::gotoSendCoinsPage(QString addr)
{
    sendCoinsAction->setChecked(true);
    if (walletFrame) walletFrame->gotoSendCoinsPage(addr);
}

void ZeltarGUI::gotoSignMessageTab(QString addr)
{
    if (walletFrame) walletFrame->gotoSignMessageTab(addr);
}

void ZeltarGUI::gotoVerifyMessageTab(QString addr)
{
    if (walletFrame) walletFrame->gotoVerifyMessageTab(addr);
}

void ZeltarGUI::gotoLoadPSBT(bool from_clipboard)
{
    if (walletFrame) walletFrame->gotoLoadPSBT(from_clipboard);
}

// Returns false only when there is no wallet frame. True means the request was either taken by a
// page or put on the waiting list, so the caller need not offer it again.
bool ZeltarGUI::handlePaymentRequest(const SendCoinsRecipient& request)
{
    if (!walletFrame) return false;
    SendCoinsRecipient recipient{request};
    // Counting starts at 1, which leaves 0 to mean "not numbered yet". A request delivered again
    // from the waiting list keeps its first number, and takeUnsentPaymentRequests can still sort
    // by it.
    if (recipient.arrival == 0) recipient.arrival = ++m_last_request_arrival;
    if (walletFrame->handlePaymentRequest(recipient)) {
        const WalletView* view{walletFrame->currentWalletView()};
        // Chooses the log line only; the page has accepted the request either way, and the window
        // comes forward in both cases.
        if (view && view->paymentRequestsWaitForSend()) {
            LogDebug(KXLog::QT, "Payment URIs: a payment to %s waits for the send under way to end\n", recipient.address.toStdString());
        } else {
            LogDebug(KXLog::QT, "Payment URIs: a payment to %s shown in the send page\n", recipient.address.toStdString());
        }
        showNormalIfMinimized();
        gotoSendCoinsPage();
        return true;
    }
    m_requests_waiting_for_wallet.append(recipient);
    LogDebug(KXLog::QT, "Payment URIs: a payment to %s waits for a wallet to be opened\n", recipient.address.toStdString());
    showNormalIfMinimized();
    showWalletWaitNotice();
    return true;
}

// Expects at least one waiting request, as both callers ensure. An open notice is reused with new
// text, so several requests in a row do not pile up boxes.
void ZeltarGUI::showWalletWaitNotice()
{
    QStringList addresses;
    for (const SendCoinsRecipient& waiting : m_requests_waiting_for_wallet) {
        if (!addresses.contains(waiting.address)) addresses.append(waiting.address);
    }
    // The wording follows the number of requests, not of addresses: two payments to the same
    // address use the plural text and name that address once.
    const QString text{m_requests_waiting_for_wallet.size() == 1
        ? tr("The payment to %1 waits for a wallet: it is shown on the send page once a wallet is open (File > Open Wallet or Create Wallet).").arg(addresses[0])
        : tr("The payments to %1 wait for a wallet: they are shown on the send page once a wallet is open (File > Open Wallet or Create Wallet).").arg(addresses.join(QStringLiteral(", ")))};
    // Shown without waiting for it to be closed: the caller answers another start at once.
    if (!m_wallet_wait_notice) {
        m_wallet_wait_notice = new QMessageBox(QMessageBox::Information, PACKAGE_DISPLAY_NAME + QStringLiteral(" - ") + tr("URI handling"),
                                               QString(), QMessageBox::Ok, this, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
        // The box deletes itself when closed, so the tests of m_wallet_wait_notice here and in
        // deliverWaitingRequests count on it reading null afterwards.
        m_wallet_wait_notice->setAttribute(Qt::WA_DeleteOnClose);
        m_wallet_wait_notice->setWindowModality(Qt::NonModal);
        // The addresses come from payment requests; as plain text, markup inside one is displayed
        // and not interpreted.
        m_wallet_wait_notice->setTextFormat(Qt::PlainText);
    }
    m_wallet_wait_notice->setText(text);
    m_wallet_wait_notice->show();
}

void ZeltarGUI::incomingTransaction(const QString& date, ZeltarUnit unit, const CAmount& amount, const QString& type, const QString& address,
                                    const QString& label, const QString& walletName)
{
    QString msg{tr("Date: %1\n").arg(date)};
    msg += tr("Amount: %1\n").arg(ZeltarUnits::formatAmountWithUnit(unit, amount, /*plus_sign=*/true));
    // The wallet is named only when the loader lists more than one, since with a single wallet the
    // line would tell nothing new.
    if (m_node.walletLoader().listWallets().size() > 1 && !walletName.isEmpty()) msg += tr("Wallet: %1\n").arg(walletName);
    msg += tr("Type: %1\n").arg(type);
    // A label stands in for the address, so the address line appears only for an unlabelled
    // transaction; with neither, both are left out.
    if (!label.isEmpty()) {
        msg += tr("Label: %1\n").arg(label);
    } else if (!address.isEmpty()) {
        msg += tr("Address: %1\n").arg(address);
    }
    // The sign decides the title, so an amount of zero counts as incoming.
    message(amount < 0 ? tr("Sent transaction") : tr("Incoming transaction"), msg, CNodeUIInterface::STYLE_INFORMATION);
}

// An empty title, the text "Disk full" and STYLE_ERROR give the title "Zeltar Core - Error" and
// the text "Error: Disk full". A title passed in is used as it is, and the text then gets no
// prefix.
void ZeltarGUI::message(const QString& title, QString message, unsigned int style, bool* ret, const QString& detailed_message)
{
    QString full_title{PACKAGE_DISPLAY_NAME};
    QString msg_type;
    if (!title.isEmpty()) {
        msg_type = title;
    } else {
        // Compares the whole style value, not single bits: a style carrying anything beyond one of
        // these three falls to the default, and the title stays the bare program name.
        switch (style) {
        case CNodeUIInterface::STYLE_ERROR:
            msg_type = tr("Error");
            message = tr("Error: %1").arg(message);
            break;
        case CNodeUIInterface::STYLE_WARNING:
            msg_type = tr("Warning");
            message = tr("Warning: %1").arg(message);
            break;
        case CNodeUIInterface::STYLE_INFORMATION:
            msg_type = tr("Information");
            break;
        default:
            break;
        }
    }
    if (!msg_type.isEmpty()) full_title += QStringLiteral(" - ") + msg_type;

    QMessageBox::Icon icon{QMessageBox::Information};
    Notificator::Class notification_class{Notificator::Information};
    // Here single bits are tested, so the icon is right for combined styles too. The error bit is
    // looked at first and wins over the warning bit.
    if (style & CNodeUIInterface::STYLE_ICON_ERROR) {
        icon = QMessageBox::Critical;
        notification_class = Notificator::Critical;
    } else if (style & CNodeUIInterface::STYLE_ICON_WARNING) {
        icon = QMessageBox::Warning;
        notification_class = Notificator::Warning;
    }

    // A box can be closed unread and a notice can be lost; the log keeps what went wrong.
    if (notification_class != Notificator::Information) {
        LogInfo("%s: %s\n", full_title.toStdString(), message.toStdString());
    }

    if (style & CNodeUIInterface::STYLE_MODAL) {
        QMessageBox::StandardButtons buttons{style & BUTTON_MASK};
        // A style without button bits would leave the caller's box with no chosen button, so it
        // gets Ok.
        if (!buttons) buttons = QMessageBox::Ok;
        showNormalIfMinimized();
        QMessageBox box(icon, full_title, message, buttons, this, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
        box.setTextFormat(Qt::PlainText);
        box.setDetailedText(detailed_message);
        const int pressed{GUIUtil::execMessageBox(box)};
        // Only Ok writes true; another button, such as Yes, writes false. The notifier branch
        // leaves ret untouched and drops detailed_message, so a caller that reads ret must set it
        // beforehand.
        if (ret != nullptr) *ret = pressed == QMessageBox::Ok;
    } else {
        // Modal boxes do not pass here, so an observer sees just what goes to the notifier, with
        // the same final title and text.
        if (Observer()) Observer()(notification_class, full_title, message, NOTIFICATION_TIMEOUT_MS);
        notificator->notify(notification_class, full_title, message, QIcon(), NOTIFICATION_TIMEOUT_MS);
    }
}

// The notifier picks the style, and with it whether the confirmation becomes a box or a notice.
// The parameter hides the method of the same name, hence the explicit this.
void ZeltarGUI::confirmActionSucceeded(const QString& title, const QString& message)
{
    this->message(title, message, notificator->confirmationStyle());
}

void ZeltarGUI::restoreWallet()
{
    const QString file_name{GUIUtil::askOpenFileName(this, tr("Load Wallet Backup"), QString(), tr("Wallet Data") + QLatin1String(" (*.dat)"), nullptr)};
    if (file_name.isEmpty()) return;

    // Tells a cancelled dialog from an empty name: the first ends quietly, the second gets the
    // error box below.
    bool accepted{false};
    const QString wallet_name{GUIUtil::askText(this, tr("Restore Wallet"), tr("Wallet Name"), QLineEdit::Normal, QString(), &accepted)};
    if (!accepted) return;
    if (wallet_name.isEmpty()) {
        QMessageBox box(QMessageBox::Critical, tr("Invalid Wallet Name"), tr("Wallet name cannot be empty"), QMessageBox::Ok);
        GUIUtil::execMessageBox(box);
        return;
    }

    auto* activity{new RestoreWalletActivity(m_wallet_controller, this)};
    // Both connections are made before beginRestore, so a result cannot slip past them. Being
    // queued, the slots run from the event loop after the code that emitted restored has returned.
    connect(activity, &RestoreWalletActivity::restored, this, &ZeltarGUI::setCurrentWallet, Qt::QueuedConnection);
    connect(activity, &RestoreWalletActivity::restored, rpcConsole, &RPCConsole::setCurrentWallet, Qt::QueuedConnection);
    activity->beginRestore(GUIUtil::textToPath(file_name), wallet_name.toStdString());
}

void ZeltarGUI::restoreAndMigrateWallet()
{
    const QString file_name{GUIUtil::askOpenFileName(this, tr("Restore and Migrate Wallet Backup"), QString(), tr("Wallet Data") + QLatin1String(" (*.dat)"), nullptr)};
    if (file_name.isEmpty()) return;

    bool accepted{false};
    const QString wallet_name{GUIUtil::askText(this, tr("Restore and Migrate Wallet"), tr("Wallet Name"), QLineEdit::Normal, QString(), &accepted)};
    // Unlike the plain restore, an empty name ends quietly.
    if (!accepted || wallet_name.isEmpty()) return;

    auto* activity{new MigrateWalletActivity(m_wallet_controller, this)};
    // Window and console follow the same signal, so both switch to the migrated wallet; connected
    // before the work begins.
    connect(activity, &MigrateWalletActivity::migrated, this, &ZeltarGUI::setCurrentWallet);
    connect(activity, &MigrateWalletActivity::migrated, rpcConsole, &RPCConsole::setCurrentWallet);
    activity->beginRestoreAndMigrate(GUIUtil::textToPath(file_name), wallet_name.toStdString());
}
