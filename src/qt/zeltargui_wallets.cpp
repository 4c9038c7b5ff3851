// The main window's wallet side: the wallet controller, the wallet list and selector, the
// wallet actions and status icons, navigation to the wallet pages, transaction notifications,
// messages and the restore dialogs.
#include <qt/zeltargui.h>

#include <node/interface_ui.h>
#include <qt/guiutil.h>
#include <qt/walletcontroller.h>

#include <QAction>
#include <QMenu>
#include <QMessageBox>

#include <cassert>

namespace {
const QString PACKAGE_DISPLAY_NAME{QStringLiteral("Zeltar Core")};
} // namespace

void ZeltarGUI::setWalletController(WalletController* wallet_controller, bool /*show_loading_minimized*/)
{
    assert(!m_wallet_controller);
    assert(wallet_controller);
    m_wallet_controller = wallet_controller;
    createWalletAction->setEnabled(true);
    openWalletAction->setEnabled(true);
    openWalletAction->setMenu(openWalletMenu);
    restoreWalletAction->setEnabled(true);
    migrateWalletAction->setEnabled(true);
    migrateWalletAction->setMenu(migrateWalletMenu);
    connect(wallet_controller, &QObject::destroyed, this, [this] { m_wallet_controller = nullptr; });
}

void ZeltarGUI::addWallet(WalletModel* /*walletModel*/)
{
}

void ZeltarGUI::removeWallet(WalletModel* /*walletModel*/)
{
}

void ZeltarGUI::removeAllWallets()
{
    setWalletActionsEnabled(false);
}

void ZeltarGUI::setCurrentWallet(WalletModel* /*wallet_model*/)
{
}

void ZeltarGUI::setCurrentWalletBySelectorIndex(int /*index*/)
{
}

void ZeltarGUI::updateWalletStatus()
{
}

void ZeltarGUI::setWalletActionsEnabled(bool enabled)
{
    overviewAction->setEnabled(enabled);
    sendCoinsAction->setEnabled(enabled);
    receiveCoinsAction->setEnabled(enabled);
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

void ZeltarGUI::setEncryptionStatus(WalletModel::EncryptionStatus /*status*/)
{
}

void ZeltarGUI::setHDStatus(bool /*privkeyDisabled*/, int /*hdEnabled*/)
{
}

void ZeltarGUI::gotoSendCoinsPage(QString /*addr*/)
{
    sendCoinsAction->setChecked(true);
}

void ZeltarGUI::gotoSignMessageTab(QString /*addr*/)
{
}

void ZeltarGUI::gotoVerifyMessageTab(QString /*addr*/)
{
}

void ZeltarGUI::gotoLoadPSBT(bool /*from_clipboard*/)
{
}

bool ZeltarGUI::handlePaymentRequest(const SendCoinsRecipient& /*recipient*/)
{
    return false;
}

void ZeltarGUI::incomingTransaction(const QString& /*date*/, ZeltarUnit /*unit*/, const CAmount& /*amount*/, const QString& /*type*/,
                                    const QString& /*address*/, const QString& /*label*/, const QString& /*walletName*/)
{
}

void ZeltarGUI::message(const QString& title, QString message, unsigned int style, bool* ret, const QString& detailed_message)
{
    if (!(style & CNodeUIInterface::STYLE_MODAL)) return;
    QMessageBox::Icon icon{QMessageBox::Information};
    if (style & CNodeUIInterface::STYLE_ICON_ERROR) {
        icon = QMessageBox::Critical;
    } else if (style & CNodeUIInterface::STYLE_ICON_WARNING) {
        icon = QMessageBox::Warning;
    }
    QMessageBox box(icon, title.isEmpty() ? PACKAGE_DISPLAY_NAME : title, message, QMessageBox::Ok, this);
    box.setDetailedText(detailed_message);
    const int r{GUIUtil::execMessageBox(box)};
    if (ret != nullptr) *ret = r == QMessageBox::Ok;
}

void ZeltarGUI::restoreWallet()
{
}

void ZeltarGUI::restoreAndMigrateWallet()
{
}
