// The main window following the node: sync display and overlay feed, connections and proxy
// icons, window title, the node's progress dialog, the tray menu and the shutdown poll.
#include <qt/zeltargui.h>

#include <chainparams.h>
#include <interfaces/node.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/guiutil_widgets.h>
#include <qt/modaloverlay.h>
#include <qt/networkstyle.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/rpcconsole.h>
#include <qt/unitdisplaystatusbarcontrol.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <util/time.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressDialog>
#include <QStatusBar>
#include <QSystemTrayIcon>

#include <chrono>
#include <cstdint>

namespace {

const QString PACKAGE_DISPLAY_NAME{QStringLiteral("Zeltar Core")};
constexpr int STATUS_ICON_SIZE{16};
/** A tip younger than this counts as up to date. */
constexpr int64_t MAX_TIP_AGE_SECONDS{90 * 60};
constexpr int SPINNER_FRAMES{36};
/** Header texts only appear while more headers than this are missing. */
constexpr int64_t HEADER_LEAD{24};
constexpr int PROGRESS_SCALE{1'000'000'000};

/** The node's clock, which tests set. */
QDateTime Now()
{
    return QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(NodeClock::now().time_since_epoch()).count());
}

/** The share of the estimated headers that are known, with one decimal. */
QString HeaderProgressText(const QString& format, int height, int64_t estimated)
{
    return format.arg(QString::number(100.0 / (height + estimated) * height, 'f', 1));
}

} // namespace

void ZeltarGUI::setClientModel(ClientModel* model, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    clientModel = model;
    m_attached_tip_info.reset();
    m_shown_block_tip.reset();
    if (clientModel) {
        m_attached_tip_info = tip_info ? *tip_info : interfaces::BlockAndHeaderTipInfo{};
        const interfaces::BlockAndHeaderTipInfo& tips{*m_attached_tip_info};

        // Built this late so that its actions cannot be used before the client has finished loading.
        createTrayIconMenu();

        setNetworkActive(m_node.networkEnabled());
        connect(connectionsControl, &GUIUtil::ClickableLabel::clicked, this, [this] { GUIUtil::showPopupMenu(networkContextMenu, QCursor::pos()); });
        connect(clientModel, &ClientModel::numConnectionsChanged, this, &ZeltarGUI::setNumConnections);
        connect(clientModel, &ClientModel::networkActiveChanged, this, &ZeltarGUI::setNetworkActive);

        modalOverlay->updateHeaderSync(tips.header_height, QDateTime::fromSecsSinceEpoch(tips.header_time), /*presync=*/false);
        setNumBlocks(tips.block_height, QDateTime::fromSecsSinceEpoch(tips.block_time), tips.verification_progress, SyncType::BlockSync,
                     m_node.inInitialBlockDownload() ? SynchronizationState::INITIAL_DOWNLOAD : SynchronizationState::POST_INITIAL_DOWNLOAD);
        connect(clientModel, &ClientModel::numBlocksChanged, this, &ZeltarGUI::setNumBlocks);
        connect(clientModel, &ClientModel::blockSourceChanged, this, [this] {
            if (m_shown_block_tip) setNumBlocks(m_shown_block_tip->count, m_shown_block_tip->date, m_shown_block_tip->progress, SyncType::BlockSync, m_shown_block_tip->state);
        });

        connect(clientModel, &ClientModel::message, this, [this](const QString& title, const QString& text, unsigned int style) { this->message(title, text, style); });
        connect(clientModel, &ClientModel::showProgress, this, &ZeltarGUI::showProgress);

        rpcConsole->setClientModel(clientModel, tips.block_height, tips.block_time, tips.verification_progress);
        updateProxyIcon();
        if (walletFrame) walletFrame->setClientModel(clientModel);

        OptionsModel* optionsModel{clientModel->optionsModel()};
        if (optionsModel) unitDisplayControl->setOptionsModel(optionsModel);
        if (optionsModel && trayIcon) {
            connect(optionsModel, &OptionsModel::showTrayIconChanged, trayIcon, &QSystemTrayIcon::setVisible);
            trayIcon->setVisible(optionsModel->showTrayIcon());
        }
        m_mask_values_action->setChecked(optionsModel && optionsModel->maskValuesOn());
    } else {
        trayIconMenu->clear();
        rpcConsole->setClientModel(nullptr);
        if (walletFrame) walletFrame->setClientModel(nullptr);
        appMenuBar->clear();
    }
}

void ZeltarGUI::createTrayIconMenu()
{
    if (!trayIcon) return;
    trayIcon->setContextMenu(trayIconMenu.get());
    connect(trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) toggleHidden();
    });

    QAction* show_hide_action{trayIconMenu->addAction(QString(), this, &ZeltarGUI::toggleHidden)};
    trayIconMenu->addSeparator();
    // Each copies its main-window action's text and triggers that action.
    const auto mirror{[this](QAction* action) { return trayIconMenu->addAction(action->text(), action, &QAction::trigger); }};
    QAction* send_action{nullptr};
    QAction* receive_action{nullptr};
    QAction* sign_action{nullptr};
    QAction* verify_action{nullptr};
    if (enableWallet) {
        send_action = mirror(sendCoinsAction);
        receive_action = mirror(receiveCoinsAction);
        trayIconMenu->addSeparator();
        sign_action = mirror(signMessageAction);
        verify_action = mirror(verifyMessageAction);
        trayIconMenu->addSeparator();
    }
    QAction* options_action{mirror(optionsAction)};
    options_action->setMenuRole(QAction::PreferencesRole);
    QAction* node_window_action{mirror(openRPCConsoleAction)};
    trayIconMenu->addSeparator();
    QAction* quit_action{mirror(quitAction)};

    connect(trayIconMenu.get(), &QMenu::aboutToShow, this,
            [this, show_hide_action, send_action, receive_action, sign_action, verify_action, options_action, node_window_action, quit_action] {
                if (m_node.shutdownRequested()) return;
                show_hide_action->setText((!isHidden() && !isMinimized() && !GUIUtil::isWindowCovered(this)) ? tr("&Hide") : tr("S&how"));
                if (QApplication::activeModalWidget()) {
                    for (QAction* action : trayIconMenu->actions()) action->setEnabled(false);
                    return;
                }
                show_hide_action->setEnabled(true);
                if (enableWallet) {
                    send_action->setEnabled(sendCoinsAction->isEnabled());
                    receive_action->setEnabled(receiveCoinsAction->isEnabled());
                    sign_action->setEnabled(signMessageAction->isEnabled());
                    verify_action->setEnabled(verifyMessageAction->isEnabled());
                }
                options_action->setEnabled(optionsAction->isEnabled());
                node_window_action->setEnabled(openRPCConsoleAction->isEnabled());
                quit_action->setEnabled(true);
            });
}

void ZeltarGUI::showNormalIfMinimized(bool fToggleHidden)
{
    if (!clientModel) return;
    if (!isHidden() && !isMinimized() && !GUIUtil::isWindowCovered(this) && fToggleHidden) {
        hide();
    } else {
        GUIUtil::showAndRaise(this);
    }
}

void ZeltarGUI::toggleHidden()
{
    showNormalIfMinimized(true);
}

void ZeltarGUI::setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype, SynchronizationState sync_state)
{
    if (synctype == SyncType::BlockSync) m_shown_block_tip = ShownBlockTip{count, blockDate, nVerificationProgress, sync_state};
    if (modalOverlay) {
        if (synctype == SyncType::BlockSync) {
            modalOverlay->updateBlockSync(count, blockDate, nVerificationProgress);
        } else {
            modalOverlay->updateHeaderSync(count, blockDate, synctype == SyncType::HeaderPresync);
        }
    }
    if (!clientModel) return;

    statusBar()->clearMessage();
    const bool header{synctype != SyncType::BlockSync};
    switch (clientModel->blockSource()) {
    case BlockSource::Network:
        if (synctype == SyncType::HeaderPresync) {
            updateHeaderPresyncLabel(count, blockDate);
            return;
        }
        if (synctype == SyncType::HeaderSync) {
            updateHeaderSyncLabel();
            return;
        }
        progressBarLabel->setText(tr("Synchronizing with network…"));
        updateHeaderSyncLabel();
        break;
    case BlockSource::Disk:
        progressBarLabel->setText(header ? tr("Indexing blocks on disk…") : tr("Processing blocks on disk…"));
        break;
    case BlockSource::None:
        if (header) return;
        progressBarLabel->setText(tr("Connecting to peers…"));
        break;
    }

    const QDateTime now{Now()};
    const int64_t secs{blockDate.secsTo(now)};
    QString tooltip{tr("Processed %n block(s) of transaction history.", "", count)};

    if (secs < MAX_TIP_AGE_SECONDS) {
        tooltip = tr("Up to date") + QStringLiteral(".<br>") + tooltip;
        blocksIconLabel->setIconImage(QStringLiteral(":/icons/synced"), STATUS_ICON_SIZE, STATUS_ICON_SIZE);
        if (walletFrame) {
            walletFrame->showOutOfSyncWarning(false);
            modalOverlay->slideLayer(/*hide=*/true, /*user_requested=*/true);
        }
        progressBarLabel->setVisible(false);
        progressBar->setVisible(false);
    } else {
        const QString behind{GUIUtil::niceTimeOffsetText(secs)};
        progressBarLabel->setVisible(true);
        progressBar->setFormat(tr("%1 behind").arg(behind));
        progressBar->setMaximum(PROGRESS_SCALE);
        progressBar->setValue(static_cast<int>(nVerificationProgress * PROGRESS_SCALE + 0.5));
        progressBar->setVisible(true);

        tooltip = tr("Catching up…") + QStringLiteral("<br>") + tooltip;
        // One frame per new block count, not per tick of a timer.
        if (count != prevBlocks) {
            blocksIconLabel->setIconImage(QStringLiteral(":/animation/spinner-%1").arg(spinnerFrame, 3, 10, QLatin1Char('0')), STATUS_ICON_SIZE, STATUS_ICON_SIZE);
            spinnerFrame = (spinnerFrame + 1) % SPINNER_FRAMES;
        }
        prevBlocks = count;
        if (walletFrame) {
            walletFrame->showOutOfSyncWarning(true);
            modalOverlay->slideLayer(/*hide=*/false, /*user_requested=*/false);
        }
        tooltip += QStringLiteral("<br>") + tr("Last received block was generated %1 ago.").arg(behind);
        tooltip += QStringLiteral("<br>") + tr("Transactions after this will not yet be visible.");
    }

    tooltip = QStringLiteral("<nobr>") + tooltip + QStringLiteral("</nobr>");
    blocksIconLabel->setToolTip(tooltip);
    progressBarLabel->setToolTip(tooltip);
    progressBar->setToolTip(tooltip);
}

void ZeltarGUI::updateHeaderSyncLabel()
{
    const int64_t spacing{GetChainParams().consensus.powTargetSpacing};
    const int64_t header_time{clientModel->headerTipTime()};
    const int height{clientModel->headerTipHeight()};
    const int64_t estimated{(Now().toSecsSinceEpoch() - header_time) / spacing};
    if (estimated > HEADER_LEAD) progressBarLabel->setText(HeaderProgressText(tr("Syncing Headers (%1%)…"), height, estimated));
}

void ZeltarGUI::updateHeaderPresyncLabel(int height, const QDateTime& blockDate)
{
    const int64_t spacing{GetChainParams().consensus.powTargetSpacing};
    const int estimated{static_cast<int>(blockDate.secsTo(Now()) / spacing)};
    if (estimated > HEADER_LEAD) progressBarLabel->setText(HeaderProgressText(tr("Pre-syncing Headers (%1%)…"), height, estimated));
}

void ZeltarGUI::setNumConnections(int /*count*/)
{
    updateNetworkState();
}

void ZeltarGUI::updateNetworkState()
{
    if (!clientModel) return;
    const int count{clientModel->connectionCount()};
    QString icon;
    switch (count) {
    case 0: icon = QStringLiteral(":/icons/connect_0"); break;
    case 1: case 2: case 3: icon = QStringLiteral(":/icons/connect_1"); break;
    case 4: case 5: case 6: icon = QStringLiteral(":/icons/connect_2"); break;
    case 7: case 8: case 9: icon = QStringLiteral(":/icons/connect_3"); break;
    default: icon = QStringLiteral(":/icons/connect_4"); break;
    }
    QString text;
    if (m_node.networkEnabled()) {
        text = tr("%n active connection(s) to Zeltar network.", "", count);
    } else {
        text = tr("Network activity disabled.");
        icon = QStringLiteral(":/icons/network_disabled");
    }
    connectionsControl->setToolTip(QStringLiteral("<nobr>") + text + QStringLiteral("<br>") + tr("Click for more actions.") + QStringLiteral("</nobr>"));
    connectionsControl->setIconImage(icon, STATUS_ICON_SIZE, STATUS_ICON_SIZE);
}

void ZeltarGUI::setNetworkActive(bool network_active)
{
    updateNetworkState();
    networkContextMenu->clear();
    networkContextMenu->addAction(tr("Show Peers tab"), this, [this] {
        rpcConsole->setTabFocus(RPCConsole::TabTypes::Peers);
        showDebugWindow();
    });
    networkContextMenu->addAction(network_active ? tr("Disable network activity") : tr("Enable network activity"), this,
                                  [this, new_state = !network_active] { m_node.setNetworkEnabled(new_state); });
}

void ZeltarGUI::updateProxyIcon()
{
    QString ip_port;
    if (!clientModel->proxyAddressText(ip_port)) {
        proxyIconLabel->hide();
        return;
    }
    // The tool tip keeps the address of the first time.
    if (!GUIUtil::labelHasPixmap(proxyIconLabel)) {
        proxyIconLabel->setIconImage(QStringLiteral(":/icons/proxy"), STATUS_ICON_SIZE, STATUS_ICON_SIZE);
        proxyIconLabel->setToolTip(tr("Proxy is <b>enabled</b>: %1").arg(ip_port));
    } else {
        proxyIconLabel->show();
    }
}

void ZeltarGUI::updateWindowTitle()
{
    QString title{PACKAGE_DISPLAY_NAME};
    if (walletFrame) {
        WalletModel* const wallet_model{walletFrame->currentWalletModel()};
        if (wallet_model && !wallet_model->walletNameString().isEmpty()) title += QStringLiteral(" - ") + wallet_model->displayName();
    }
    if (networkStyle && !networkStyle->titleSuffix().isEmpty()) title += QStringLiteral(" - ") + networkStyle->titleSuffix();
    setWindowTitle(title);
}

void ZeltarGUI::showProgress(const QString& title, int nProgress)
{
    if (nProgress == 0) {
        progressDialog = GUIUtil::openProgressDialog(title, QString());
    } else if (nProgress == 100) {
        if (progressDialog) {
            progressDialog->close();
            progressDialog->deleteLater();
            progressDialog = nullptr;
        }
    } else if (progressDialog) {
        progressDialog->setValue(nProgress);
    }
}

void ZeltarGUI::detectShutdown()
{
    if (m_node.shutdownRequested()) {
        if (rpcConsole) rpcConsole->hide();
        Q_EMIT quitRequested();
    }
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
