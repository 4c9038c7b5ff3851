// The main window following the node: client model, sync and network state, the tray menu,
// showing and hiding, progress and the shutdown poll.
#include <qt/zeltargui.h>

#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/rpcconsole.h>

#include <QString>

namespace {
const QString PACKAGE_DISPLAY_NAME{QStringLiteral("Zeltar Core")};
} // namespace

void ZeltarGUI::setClientModel(ClientModel* model, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    clientModel = model;
    m_attached_tip_info.reset();
    if (clientModel && tip_info) m_attached_tip_info = *tip_info;
}

void ZeltarGUI::setNumConnections(int /*count*/)
{
    updateNetworkState();
}

void ZeltarGUI::setNetworkActive(bool /*network_active*/)
{
    updateNetworkState();
}

void ZeltarGUI::setNumBlocks(int /*count*/, const QDateTime& /*blockDate*/, double /*nVerificationProgress*/, SyncType /*synctype*/, SynchronizationState /*sync_state*/)
{
}

void ZeltarGUI::showNormalIfMinimized(bool fToggleHidden)
{
    if (!clientModel) return;
    if (!isHidden() && !isMinimized() && fToggleHidden) {
        hide();
    } else {
        GUIUtil::showAndRaise(this);
    }
}

void ZeltarGUI::toggleHidden()
{
    showNormalIfMinimized(true);
}

void ZeltarGUI::detectShutdown()
{
    if (m_node.shutdownRequested()) {
        if (rpcConsole) rpcConsole->hide();
        Q_EMIT quitRequested();
    }
}

void ZeltarGUI::showProgress(const QString& /*title*/, int /*nProgress*/)
{
}

void ZeltarGUI::openOptionsDialog(int tab)
{
    if (!clientModel || !clientModel->optionsModel()) return;
    auto* dialog{new OptionsDialog(this, enableWallet)};
    connect(dialog, &OptionsDialog::quitOnReset, this, &ZeltarGUI::quitRequested);
    dialog->showPage(static_cast<OptionsDialog::Page>(tab));
    dialog->attachClientModel(clientModel);
    dialog->attachModel(clientModel->optionsModel());
    GUIUtil::showModalDialogAndDeleteOnClose(dialog);
}

void ZeltarGUI::unsubscribeFromCoreSignals()
{
    if (messageBoxHandler) messageBoxHandler->disconnect();
    if (questionHandler) questionHandler->disconnect();
}

void ZeltarGUI::createTrayIconMenu()
{
}

void ZeltarGUI::updateNetworkState()
{
}

void ZeltarGUI::updateProxyIcon()
{
}

void ZeltarGUI::updateWindowTitle()
{
    setWindowTitle(PACKAGE_DISPLAY_NAME);
}

void ZeltarGUI::updateHeaderSyncLabel()
{
}

void ZeltarGUI::updateHeaderPresyncLabel(int /*height*/, const QDateTime& /*blockDate*/)
{
}
