// The main window of zeltar-qt: menus, the tabs tool bar with the wallet selector, the status
// bar, the node window, the sync overlay, notifications and the tray icon. Created once by the
// application object, which owns it; the client model and the wallet controller are attached
// later and never owned. GUI thread only (node messages reach it through queued calls).
#ifndef ZELTAR_QT_ZELTARGUI_H
#define ZELTAR_QT_ZELTARGUI_H

#include <consensus/amount.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <qt/clientmodel.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/walletmodel.h>
#include <qt/zeltarunits.h>

#include <QDateTime>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <utility>

class QMessageBox;

#include <functional>
#include <memory>
#include <optional>

class HelpMessageDialog;
class ModalOverlay;
class NetworkStyle;
class Notificator;
class PlatformStyle;
class RPCConsole;
class UnitDisplayStatusBarControl;
class WalletController;
class WalletFrame;
class QAction;
class QActionGroup;
class QComboBox;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QMenu;
class QMenuBar;
class QProgressDialog;
class QShowEvent;
class QSystemTrayIcon;
class QToolBar;

namespace GUIUtil {
class ClickableLabel;
class ClickableProgressBar;
class ThemedLabel;
} // namespace GUIUtil

class ZeltarGUI : public QMainWindow
{
    Q_OBJECT
public:
    /** The network style may be null (no window icon, no title suffix). */
    explicit ZeltarGUI(interfaces::Node& node, const PlatformStyle* platformStyle, const NetworkStyle* networkStyle, QWidget* parent = nullptr);
    ~ZeltarGUI() override;

    /** Null detaches the client model (at shutdown). */
    void setClientModel(ClientModel* clientModel = nullptr, interfaces::BlockAndHeaderTipInfo* tip_info = nullptr);
    ClientModel* currentClientModel() const { return clientModel; }
    /** The tips given with the client model, which the window shows until the model reports newer ones. */
    const std::optional<interfaces::BlockAndHeaderTipInfo>& attachedTipInfo() const { return m_attached_tip_info; }
    /** Set once; the controller is not owned. */
    void setWalletController(WalletController* wallet_controller, bool show_loading_minimized);
    WalletController* getWalletController() const { return m_wallet_controller; }
    void addWallet(WalletModel* walletModel);
    void removeWallet(WalletModel* walletModel);
    void removeAllWallets();
    /** Drops the window's node message-box and question handlers. */
    void unsubscribeFromCoreSignals();
    bool hasTrayIcon() const { return trayIcon != nullptr; }
    /** Whether "Mask values" is checked. */
    bool isPrivacyModeOn() const;

    /** Tests force the tray availability here; an empty function restores the system's answer. */
    static void setSystemTrayCheckForTesting(std::function<bool()> check);

Q_SIGNALS:
    void quitRequested();
    void receivedURI(const QString& uri);
    void consoleShown(RPCConsole* console);
    void setPrivacy(bool privacy);

public Q_SLOTS:
    void setNumConnections(int count);
    void setNetworkActive(bool network_active);
    void setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype, SynchronizationState sync_state);
    void createWallet();
    /** A style with the modal bit shows a box and reports through ret whether OK was chosen. */
    void message(const QString& title, QString message, unsigned int style, bool* ret = nullptr, const QString& detailed_message = QString());
    /** A notification while the tray icon shows balloons, else a box the user acknowledges. */
    void confirmActionSucceeded(const QString& title, const QString& message);
    void setCurrentWallet(WalletModel* wallet_model);
    void setCurrentWalletBySelectorIndex(int index);
    void updateWalletStatus();
    /**
     * True when the recipient is on the send page, or kept until a wallet is open (a notice says
     * so); false only without wallet support.
     */
    bool handlePaymentRequest(const SendCoinsRecipient& recipient);
    /**
     * For the program's last word: the payment requests no send used, on the wallets' send pages
     * or waiting for a send to end or for a wallet, in arrival order. The window forgets them.
     */
    QList<SendCoinsRecipient> takeUnsentPaymentRequests();
    void incomingTransaction(const QString& date, ZeltarUnit unit, const CAmount& amount, const QString& type, const QString& address, const QString& label, const QString& walletName);

    void gotoOverviewPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = "");
    void gotoSignMessageTab(QString addr = "");
    void gotoVerifyMessageTab(QString addr = "");
    void gotoLoadPSBT(bool from_clipboard = false);
    void enableHistoryAction(bool privacy);

    void openClicked();
    void showIPFSLinksDialog();
    void optionsClicked();
    void aboutClicked();
    void showDebugWindow();
    void showDebugWindowActivateConsole();
    void showHelpMessageClicked();
    void showNormalIfMinimized(bool fToggleHidden = false);
    void toggleHidden();
    /** Emits quitRequested when the node reports a shutdown request. */
    void detectShutdown();
    void showProgress(const QString& title, int nProgress);
    void showModalOverlay();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* e) override;

private:
    void createActions();
    void createMenuBar();
    void createToolBars();
    void createTrayIcon();
    void createTrayIconMenu();
    void fillOpenWalletMenu();
    void fillMigrateWalletMenu();
    void closeCurrentWallet();
    void closeAllWallets();
    /** The restore-wallet action's dialogs. */
    void restoreWallet();
    /** The migrate menu's "Restore and Migrate Wallet File…" dialogs. */
    void restoreAndMigrateWallet();
    void subscribeToCoreSignals();
    void openOptionsDialog(int tab);
    void setWalletActionsEnabled(bool enabled);
    void setEncryptionStatus(WalletModel::EncryptionStatus status);
    void setHDStatus(bool privkeyDisabled, int hdEnabled);
    void updateNetworkState();
    void updateProxyIcon();
    void updateWindowTitle();
    void updateHeaderSyncLabel();
    void updateHeaderPresyncLabel(int height, const QDateTime& blockDate);
    static bool systemTrayAvailable();

    bool enableWallet{false};
    interfaces::Node& m_node;
    WalletController* m_wallet_controller{nullptr};
    std::unique_ptr<interfaces::Handler> messageBoxHandler;
    std::unique_ptr<interfaces::Handler> questionHandler;
    ClientModel* clientModel{nullptr};
    WalletFrame* walletFrame{nullptr};
    /** Payment requests that came while no wallet was open, shown on the next one's send page. */
    QList<SendCoinsRecipient> m_requests_waiting_for_wallet;
    /** Says which payments wait for a wallet. Not modal: a box held open by a link another start
     * handed over must not hold up what waits for modal boxes to close (a wallet's unload). */
    QPointer<QMessageBox> m_wallet_wait_notice;
    void showWalletWaitNotice();
    /** Hands the requests waiting for a wallet to the one shown, if any; the notice tells what still waits. */
    void deliverWaitingRequests();
    /** The arrival number the last payment request taken got. */
    uint64_t m_last_request_arrival{0};

    UnitDisplayStatusBarControl* unitDisplayControl{nullptr};
    GUIUtil::ThemedLabel* encryptionIconLabel{nullptr};
    GUIUtil::ThemedLabel* hdStatusIconLabel{nullptr};
    GUIUtil::ClickableLabel* proxyIconLabel{nullptr};
    GUIUtil::ClickableLabel* connectionsControl{nullptr};
    GUIUtil::ClickableLabel* blocksIconLabel{nullptr};
    QLabel* progressBarLabel{nullptr};
    GUIUtil::ClickableProgressBar* progressBar{nullptr};
    QProgressDialog* progressDialog{nullptr};

    QMenuBar* appMenuBar{nullptr};
    QToolBar* appToolBar{nullptr};
    QAction* overviewAction{nullptr};
    QAction* historyAction{nullptr};
    QAction* quitAction{nullptr};
    QAction* sendCoinsAction{nullptr};
    QAction* usedSendingAddressesAction{nullptr};
    QAction* usedReceivingAddressesAction{nullptr};
    QAction* signMessageAction{nullptr};
    QAction* verifyMessageAction{nullptr};
    QAction* ipfsLinksAction{nullptr};
    QAction* loadPsbtAction{nullptr};
    QAction* loadPsbtClipboardAction{nullptr};
    QAction* aboutAction{nullptr};
    QAction* receiveCoinsAction{nullptr};
    QAction* optionsAction{nullptr};
    QAction* encryptWalletAction{nullptr};
    QAction* backupWalletAction{nullptr};
    QAction* changePassphraseAction{nullptr};
    QAction* aboutQtAction{nullptr};
    QAction* openRPCConsoleAction{nullptr};
    QAction* openUriAction{nullptr};
    QAction* showHelpMessageAction{nullptr};
    QAction* createWalletAction{nullptr};
    QAction* openWalletAction{nullptr};
    QMenu* openWalletMenu{nullptr};
    QAction* restoreWalletAction{nullptr};
    QAction* closeWalletAction{nullptr};
    QAction* closeAllWalletsAction{nullptr};
    QAction* walletSelectorLabelAction{nullptr};
    QAction* walletSelectorAction{nullptr};
    QAction* m_mask_values_action{nullptr};
    QAction* migrateWalletAction{nullptr};
    QMenu* migrateWalletMenu{nullptr};

    QLabel* walletSelectorLabel{nullptr};
    QComboBox* walletSelector{nullptr};

    QSystemTrayIcon* trayIcon{nullptr};
    const std::unique_ptr<QMenu> trayIconMenu;
    Notificator* notificator{nullptr};
    RPCConsole* rpcConsole{nullptr};
    HelpMessageDialog* helpMessageDialog{nullptr};
    ModalOverlay* modalOverlay{nullptr};
    QMenu* networkContextMenu{nullptr};

    int prevBlocks{0};
    int spinnerFrame{0};

    const PlatformStyle* platformStyle;
    const NetworkStyle* networkStyle;

    std::optional<interfaces::BlockAndHeaderTipInfo> m_attached_tip_info;
    /** The last block tip shown, shown again when only the block source changed. */
    struct ShownBlockTip {
        int count;
        QDateTime date;
        double progress;
        SynchronizationState state;
    };
    std::optional<ShownBlockTip> m_shown_block_tip;
};

#endif // ZELTAR_QT_ZELTARGUI_H
