// The main window's construction, actions, menus and tool bar, the page and dialog slots, the
// window events, the tray icon and the destructor.
#include <qt/zeltargui.h>

#include <qt/createwalletdialog.h>
#include <qt/guiutil.h>
#include <qt/guiutil_node_messages.h>
#include <qt/guiutil_widgets.h>
#include <qt/ipfslinksdialog.h>
#include <qt/modaloverlay.h>
#include <qt/networkstyle.h>
#include <qt/notificator.h>
#include <qt/openuridialog.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/unitdisplaystatusbarcontrol.h>
#include <qt/utilitydialog.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <util/translation.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QShowEvent>
#include <QSizePolicy>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QWindow>

#include <cassert>
#include <utility>

namespace {
// Used in the About and help texts, the tray tool tip and the status tips. It is a plain constant,
// not wrapped in tr(), so translators see it only as the %1 argument.
const QString PACKAGE_DISPLAY_NAME{QStringLiteral("Zeltar Core")};
// The destructor writes the geometry under this key and the constructor reads it back. Changing
// the string makes an existing installation start with the default placement once.
const QString GEOMETRY_KEY{QStringLiteral("MainWindowGeometry")};

/** Room at the first start for the sync overlay's text and a recipient row with the fee section open. */
constexpr QSize FIRST_START_SIZE{900, 640};
/** Kept free of the screen's available area, for the window frame and a little air. */
constexpr int FIRST_START_SCREEN_MARGIN{40};

// Holds the test's replacement for the tray check in a function-local static, built at the first
// call. It is shared by every window in the process and stays set until a test replaces it; an
// empty function means that the real check is used.
std::function<bool()>& TrayCheckOverride()
{
    static std::function<bool()> check;
    return check;
}

/** A stored geometry counts only when it is at least the window's minimum (the toolkit brings it onto a screen). */
bool RestoreUsableGeometry(QWidget& window, const QByteArray& stored)
{
    // False also covers the first start, when the settings hold nothing and the byte array is
    // empty.
    if (!window.restoreGeometry(stored)) return false;
    // Takes the larger of the layout's hint and the explicit minimum in each dimension. With a
    // hint of 700x400 and no explicit minimum, a restored 800x300 is refused for its height
    // although it is wide enough. By then restoreGeometry has already changed the window, so a
    // caller that gets false has to place it again.
    const QSize minimum{window.minimumSizeHint().expandedTo(window.minimumSize())};
    const QSize size{window.geometry().size()};
    return size.width() >= minimum.width() && size.height() >= minimum.height();
}

// Either keeps the stored geometry or sets size, state and position anew. It measures the window's
// minimum, so it has to run after the central widget, tool bar and status bar are in place.
void PlaceMainWindow(QWidget& window, const QByteArray& stored)
{
    if (RestoreUsableGeometry(window, stored)) return;
    // A refused geometry may already have left the window maximised or full screen; that state is
    // cleared so that the resize and move below act on a normal window.
    window.setWindowState(Qt::WindowNoState);
    const QRect screen{QGuiApplication::primaryScreen()->availableGeometry()};
    // boundedTo takes the smaller value in each dimension. An available area of 1920x1040 leaves
    // 1880x1000, so the window gets the full 900x640; one of 800x600 leaves 760x560, and the
    // window gets that.
    window.resize(FIRST_START_SIZE.boundedTo(screen.size() - QSize{FIRST_START_SCREEN_MARGIN, FIRST_START_SCREEN_MARGIN}));
    // Centred on the primary screen.
    const QRect frame{window.frameGeometry()};
    // Moves the window by the distance between the two centres. On a screen at 0,0 of 1920x1080
    // the centre is 959,539; a 900x640 frame at 0,0 has its centre at 449,319, so the window goes
    // to 510,220. Adding pos() keeps this right when the window does not start at 0,0.
    window.move(screen.center() - frame.center() + window.pos());
}
} // namespace

// Has to be called before the window is constructed to have an effect on its tray icon, because
// the constructor decides then whether to make one. An empty function brings the real check back.
void ZeltarGUI::setSystemTrayCheckForTesting(std::function<bool()> check)
{
    TrayCheckOverride() = std::move(check);
}

// Asked by the constructor and again by the assertion in createTrayIcon, so a test's check should
// give the same answer both times.
bool ZeltarGUI::systemTrayAvailable()
{
    if (TrayCheckOverride()) return TrayCheckOverride()();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

// The order of the steps matters. The central widget comes first because the overlay lies over it;
// the actions connect to the overlay and the wallet frame; the menu bar and tool bar are filled
// with those actions, and the menu also asks the console for its tabs. The tray icon comes before
// the notificator that receives it, and the node's messages are subscribed to once the widgets
// exist.
ZeltarGUI::ZeltarGUI(interfaces::Node& node, const PlatformStyle* _platformStyle, const NetworkStyle* _networkStyle, QWidget* parent)
    : QMainWindow(parent),
      m_node{node},
      trayIconMenu{new QMenu()},
      platformStyle{_platformStyle},
      networkStyle{_networkStyle}
{
    networkContextMenu = new QMenu(this);

    setContextMenuPolicy(Qt::PreventContextMenu);

    // Read once and then fixed for the window's life. The menus, the tool bar and the wallet
    // connections are built from it, while the page slots test walletFrame instead, so both have
    // to agree.
    enableWallet = WalletModel::walletSupportEnabled();

    // The style may be null; the window then keeps the application's default icon, and
    // createTrayIcon falls back to an empty one.
    if (networkStyle) {
        QApplication::setWindowIcon(networkStyle->trayAndWindowIcon());
        setWindowIcon(networkStyle->trayAndWindowIcon());
    }
    updateWindowTitle();

    // Made without a parent so that with wallet support it is a top-level window of its own, which
    // can stay open beside the main window. The destructor therefore deletes it explicitly.
    rpcConsole = new RPCConsole(node, platformStyle, nullptr);
    helpMessageDialog = new HelpMessageDialog(this, false);

    if (enableWallet) {
        walletFrame = new WalletFrame(platformStyle, this);
        connect(walletFrame, &WalletFrame::createWalletButtonClicked, this, &ZeltarGUI::createWallet);
        connect(walletFrame, &WalletFrame::message, this, [this](const QString& title, const QString& text, unsigned int style) {
            message(title, text, style);
        });
        connect(walletFrame, &WalletFrame::currentWalletSet, this, &ZeltarGUI::updateWalletStatus);
        setCentralWidget(walletFrame);
    } else {
        // Without wallets the console fills the main window, and setCentralWidget makes the window
        // its parent. The explicit delete in the destructor still works, since a deleted child
        // removes itself from its parent.
        setCentralWidget(rpcConsole);
        Q_EMIT consoleShown(rpcConsole);
    }

    // Needs the central widget set just above, in either mode; before that centralWidget() would
    // return null.
    modalOverlay = new ModalOverlay(enableWallet, centralWidget());

    setAcceptDrops(true);

    createActions();
    createMenuBar();
    createToolBars();

    // Where the desktop has no tray, trayIcon stays null. changeEvent relies on this to leave a
    // minimised window in the task bar.
    if (systemTrayAvailable()) createTrayIcon();

    // Receives the tray icon pointer as it is now, null included, so it has to follow
    // createTrayIcon.
    notificator = new Notificator(QApplication::applicationName(), trayIcon, this);

    statusBar()->setSizeGripEnabled(false);
    auto* frameBlocks{new QFrame()};
    frameBlocks->setContentsMargins(0, 0, 0, 0);
    frameBlocks->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* frameBlocksLayout{new QHBoxLayout(frameBlocks)};
    frameBlocksLayout->setContentsMargins(3, 0, 3, 0);
    frameBlocksLayout->setSpacing(3);
    unitDisplayControl = new UnitDisplayStatusBarControl(platformStyle);
    encryptionIconLabel = new GUIUtil::ThemedLabel(platformStyle);
    hdStatusIconLabel = new GUIUtil::ThemedLabel(platformStyle);
    proxyIconLabel = new GUIUtil::ClickableLabel(platformStyle);
    connectionsControl = new GUIUtil::ClickableLabel(platformStyle);
    blocksIconLabel = new GUIUtil::ClickableLabel(platformStyle);
    // The unit control and the two wallet icons go into the layout only with wallet support. They
    // are created in both modes, so code that updates them needs no check for the mode.
    if (enableWallet) {
        frameBlocksLayout->addStretch();
        frameBlocksLayout->addWidget(unitDisplayControl);
        frameBlocksLayout->addStretch();
        frameBlocksLayout->addWidget(encryptionIconLabel);
        encryptionIconLabel->hide();
        frameBlocksLayout->addWidget(hdStatusIconLabel);
        hdStatusIconLabel->hide();
    } else {
        // Kept out of the layout, the control still needs an owner.
        unitDisplayControl->setParent(this);
        unitDisplayControl->hide();
        encryptionIconLabel->setParent(this);
        encryptionIconLabel->hide();
        hdStatusIconLabel->setParent(this);
        hdStatusIconLabel->hide();
    }
    frameBlocksLayout->addWidget(proxyIconLabel);
    frameBlocksLayout->addStretch();
    frameBlocksLayout->addWidget(connectionsControl);
    frameBlocksLayout->addStretch();
    frameBlocksLayout->addWidget(blocksIconLabel);
    frameBlocksLayout->addStretch();

    progressBarLabel = new QLabel();
    progressBarLabel->setVisible(false);
    progressBar = new GUIUtil::ClickableProgressBar();
    progressBar->setAlignment(Qt::AlignCenter);
    progressBar->setVisible(false);
    // These styles draw a segmented bar that hides the text.
    const QString style_name{QApplication::style()->metaObject()->className()};
    if (style_name == QLatin1String("QWindowsStyle") || style_name == QLatin1String("QWindowsXPStyle")) {
        progressBar->setStyleSheet(QStringLiteral(
            "QProgressBar { background-color: #e8e8e8; border: 1px solid grey; border-radius: 7px; padding: 1px; text-align: center; } "
            "QProgressBar::chunk { background: QLinearGradient(x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 #FF8000, stop: 1 orange); border-radius: 7px; margin: 0px; }"));
    }

    // Widgets added with addWidget are covered while the status bar shows a temporary message; the
    // permanent frame with the icons stays visible at the right. Adding them also gives the status
    // bar ownership of these parentless widgets.
    statusBar()->addWidget(progressBarLabel);
    statusBar()->addWidget(progressBar);
    statusBar()->addPermanentWidget(frameBlocks);

    // The window filters its own events: a status tip reaches eventFilter before QMainWindow turns
    // it into a temporary message that would cover the progress label and bar.
    installEventFilter(this);

    // No wallet is loaded at this point, so the actions that need one start disabled.
    setWalletActionsEnabled(false);

    subscribeToCoreSignals();

    connect(proxyIconLabel, &GUIUtil::ClickableLabel::clicked, this, [this] { openOptionsDialog(1); });
    connect(blocksIconLabel, &GUIUtil::ClickableLabel::clicked, this, &ZeltarGUI::showModalOverlay);
    connect(progressBar, &GUIUtil::ClickableProgressBar::clicked, this, &ZeltarGUI::showModalOverlay);

    GUIUtil::addCloseShortcut(this);

    // Last, so the window's minimum is known.
    PlaceMainWindow(*this, QSettings().value(GEOMETRY_KEY).toByteArray());
}

// The node's callbacks hold this window's pointer, so they are disconnected before anything is
// taken down. The geometry is saved while the window is still whole. The tray icon is hidden
// explicitly, as on some desktops it can otherwise linger after its object is gone.
ZeltarGUI::~ZeltarGUI()
{
    unsubscribeFromCoreSignals();
    QSettings settings;
    settings.setValue(GEOMETRY_KEY, saveGeometry());
    if (trayIcon) trayIcon->hide();
    delete rpcConsole;
}

// Keeps the two handlers as members, because the subscriptions have to end before the window does.
// Both callbacks return the result of forwardNodeMessageBox to the node, which is how a question
// gets its answer. The text meant for non-interactive use is ignored, since here there is a user
// to ask.
void ZeltarGUI::subscribeToCoreSignals()
{
    messageBoxHandler = m_node.onMessageBox([this](const bilingual_str& text, unsigned int style) {
        return forwardNodeMessageBox(this, text, style);
    });
    questionHandler = m_node.onQuestion([this](const bilingual_str& text, const std::string& /*non_interactive_message*/, unsigned int style) {
        return forwardNodeMessageBox(this, text, style);
    });
}

// Creates the actions in both modes and connects the wallet ones only when there is a wallet
// frame. Several start disabled: showEvent enables About, Options, IPFS links and the node window,
// while the wallet actions are enabled elsewhere. The overlay, the console and the help dialog
// have to exist already.
void ZeltarGUI::createActions()
{
    auto* tabGroup{new QActionGroup(this)};
    // The flag the overlay sends becomes the enabled state of the whole group, so the four page
    // tabs are switched together.
    connect(modalOverlay, &ModalOverlay::triggered, tabGroup, &QActionGroup::setEnabled);

    // Builds a page tab and puts it in the group. A QActionGroup is exclusive by default, so
    // checking one tab unchecks the others, whether by a click or by setChecked in a goto slot.
    const auto tab_action{[&](const QString& icon, const QString& text, const QString& tip, const QString& shortcut) {
        auto* action{new QAction(platformStyle->singleColorIconFromFile(icon), text, this)};
        action->setStatusTip(tip);
        action->setToolTip(tip);
        action->setShortcut(QKeySequence(shortcut));
        action->setCheckable(true);
        tabGroup->addAction(action);
        return action;
    }};
    overviewAction = tab_action(QStringLiteral(":/icons/overview"), tr("&Overview"), tr("Show general overview of wallet"), QStringLiteral("Alt+1"));
    sendCoinsAction = tab_action(QStringLiteral(":/icons/send"), tr("&Send"), tr("Send coins to a Zeltar address"), QStringLiteral("Alt+2"));
    receiveCoinsAction = tab_action(QStringLiteral(":/icons/receiving_addresses"), tr("&Receive"),
                                    tr("Request payments (generates QR codes and zeltar: URIs)"), QStringLiteral("Alt+3"));
    historyAction = tab_action(QStringLiteral(":/icons/history"), tr("&Transactions"), tr("Browse transaction history"), QStringLiteral("Alt+4"));

    // Slots run in the order they were connected: a minimised window is brought back first and the
    // page is changed after that. The other tabs and the sign and verify actions follow the same
    // pattern.
    connect(overviewAction, &QAction::triggered, this, [this] { showNormalIfMinimized(); });
    connect(overviewAction, &QAction::triggered, this, &ZeltarGUI::gotoOverviewPage);
    connect(sendCoinsAction, &QAction::triggered, this, [this] { showNormalIfMinimized(); });
    // The lambda drops the checked flag that triggered carries, so it cannot end up as an argument
    // of the page slot.
    connect(sendCoinsAction, &QAction::triggered, this, [this] { gotoSendCoinsPage(); });
    connect(receiveCoinsAction, &QAction::triggered, this, [this] { showNormalIfMinimized(); });
    connect(receiveCoinsAction, &QAction::triggered, this, &ZeltarGUI::gotoReceiveCoinsPage);
    connect(historyAction, &QAction::triggered, this, [this] { showNormalIfMinimized(); });
    connect(historyAction, &QAction::triggered, this, &ZeltarGUI::gotoHistoryPage);

    const auto plain_action{[this](const QString& text, const QString& tip) {
        auto* action{new QAction(text, this)};
        action->setStatusTip(tip);
        return action;
    }};
    quitAction = plain_action(tr("E&xit"), tr("Quit application"));
    quitAction->setShortcut(QKeySequence(tr("Ctrl+Q")));
    // Menu roles matter on macOS, where Qt moves the Quit, About and Preferences entries into the
    // application menu.
    quitAction->setMenuRole(QAction::QuitRole);
    aboutAction = plain_action(tr("&About %1").arg(PACKAGE_DISPLAY_NAME), tr("Show information about %1").arg(PACKAGE_DISPLAY_NAME));
    aboutAction->setMenuRole(QAction::AboutRole);
    aboutAction->setEnabled(false);
    aboutQtAction = plain_action(tr("About &Qt"), tr("Show information about Qt"));
    aboutQtAction->setMenuRole(QAction::AboutQtRole);
    optionsAction = plain_action(tr("&Options…"), tr("Modify configuration options for %1").arg(PACKAGE_DISPLAY_NAME));
    optionsAction->setMenuRole(QAction::PreferencesRole);
    optionsAction->setEnabled(false);

    encryptWalletAction = plain_action(tr("&Encrypt Wallet…"), tr("Encrypt the private keys that belong to your wallet"));
    encryptWalletAction->setCheckable(true);
    backupWalletAction = plain_action(tr("&Backup Wallet…"), tr("Backup wallet to another location"));
    changePassphraseAction = plain_action(tr("&Change Passphrase…"), tr("Change the passphrase used for wallet encryption"));
    signMessageAction = plain_action(tr("Sign &message…"), tr("Sign messages with your Zeltar addresses to prove you own them"));
    verifyMessageAction = plain_action(tr("&Verify message…"), tr("Verify messages to ensure they were signed with specified Zeltar addresses"));
    loadPsbtAction = plain_action(tr("&Load PSBT from file…"), tr("Load Partially Signed Zeltar Transaction"));
    loadPsbtClipboardAction = plain_action(tr("Load PSBT from &clipboard…"), tr("Load Partially Signed Zeltar Transaction from clipboard"));
    ipfsLinksAction = plain_action(tr("&IPFS links…"), tr("Manage IPFS links anchored to Zeltar transactions"));
    ipfsLinksAction->setEnabled(false);

    openRPCConsoleAction = plain_action(tr("Node window"), tr("Open node debugging and diagnostic console"));
    openRPCConsoleAction->setObjectName(QStringLiteral("openRPCConsoleAction"));
    openRPCConsoleAction->setEnabled(false);

    usedSendingAddressesAction = plain_action(tr("&Sending addresses"), tr("Show the list of used sending addresses and labels"));
    usedReceivingAddressesAction = plain_action(tr("&Receiving addresses"), tr("Show the list of used receiving addresses and labels"));
    openUriAction = plain_action(tr("Open &URI…"), tr("Open a zeltar: URI"));

    openWalletAction = plain_action(tr("Open Wallet"), tr("Open a wallet"));
    openWalletAction->setEnabled(false);
    openWalletMenu = new QMenu(this);
    closeWalletAction = plain_action(tr("Close Wallet…"), tr("Close wallet"));
    createWalletAction = plain_action(tr("Create Wallet…"), tr("Create a new wallet"));
    createWalletAction->setEnabled(false);
    restoreWalletAction = plain_action(tr("Restore Wallet…"), tr("Restore a wallet from a backup file"));
    restoreWalletAction->setEnabled(false);
    closeAllWalletsAction = plain_action(tr("Close All Wallets…"), tr("Close all wallets"));
    migrateWalletAction = plain_action(tr("Migrate Wallet"), tr("Migrate a wallet"));
    migrateWalletAction->setEnabled(false);
    migrateWalletMenu = new QMenu(this);

    showHelpMessageAction = plain_action(tr("&Command-line options"),
                                         tr("Show the %1 help message to get a list with possible Zeltar command-line options").arg(PACKAGE_DISPLAY_NAME));
    // With the default role Qt guesses from the text whether an entry belongs in the macOS
    // application menu; NoRole keeps this one in the Help menu.
    showHelpMessageAction->setMenuRole(QAction::NoRole);

    m_mask_values_action = plain_action(tr("&Mask values"), tr("Mask the values in the Overview tab"));
    m_mask_values_action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M));
    m_mask_values_action->setCheckable(true);

    // The request to quit goes out first, then the console is hidden, as it may be a separate
    // window that would otherwise stay on the screen during the shutdown.
    connect(quitAction, &QAction::triggered, this, [this] {
        Q_EMIT quitRequested();
        rpcConsole->hide();
    });
    connect(aboutAction, &QAction::triggered, this, &ZeltarGUI::aboutClicked);
    connect(aboutQtAction, &QAction::triggered, qApp, QApplication::aboutQt);
    connect(optionsAction, &QAction::triggered, this, &ZeltarGUI::optionsClicked);
    connect(showHelpMessageAction, &QAction::triggered, this, &ZeltarGUI::showHelpMessageClicked);
    connect(openRPCConsoleAction, &QAction::triggered, this, &ZeltarGUI::showDebugWindow);
    connect(ipfsLinksAction, &QAction::triggered, this, &ZeltarGUI::showIPFSLinksDialog);

    // walletFrame exists only in this case, and it is the receiver of several of these
    // connections.
    if (enableWallet) {
        connect(encryptWalletAction, &QAction::triggered, walletFrame, &WalletFrame::encryptWallet);
        connect(backupWalletAction, &QAction::triggered, walletFrame, &WalletFrame::backupWallet);
        connect(changePassphraseAction, &QAction::triggered, walletFrame, &WalletFrame::changePassphrase);
        connect(usedSendingAddressesAction, &QAction::triggered, walletFrame, &WalletFrame::usedSendingAddresses);
        connect(usedReceivingAddressesAction, &QAction::triggered, walletFrame, &WalletFrame::usedReceivingAddresses);
        connect(signMessageAction, &QAction::triggered, this, [this] { showNormalIfMinimized(); });
        connect(signMessageAction, &QAction::triggered, this, [this] { gotoSignMessageTab(); });
        connect(verifyMessageAction, &QAction::triggered, this, [this] { showNormalIfMinimized(); });
        connect(verifyMessageAction, &QAction::triggered, this, [this] { gotoVerifyMessageTab(); });
        connect(loadPsbtAction, &QAction::triggered, this, [this] { gotoLoadPSBT(false); });
        connect(loadPsbtClipboardAction, &QAction::triggered, this, [this] { gotoLoadPSBT(true); });
        connect(openUriAction, &QAction::triggered, this, &ZeltarGUI::openClicked);
        // The menu is filled again each time it is about to open, so it shows the wallet directory
        // as it is at that moment and not as it was at start-up.
        connect(openWalletMenu, &QMenu::aboutToShow, this, &ZeltarGUI::fillOpenWalletMenu);
        connect(migrateWalletMenu, &QMenu::aboutToShow, this, &ZeltarGUI::fillMigrateWalletMenu);
        connect(restoreWalletAction, &QAction::triggered, this, &ZeltarGUI::restoreWallet);
        connect(closeWalletAction, &QAction::triggered, this, &ZeltarGUI::closeCurrentWallet);
        connect(closeAllWalletsAction, &QAction::triggered, this, &ZeltarGUI::closeAllWallets);
        connect(createWalletAction, &QAction::triggered, this, &ZeltarGUI::createWallet);
        // toggled also fires when code changes the check mark, not just on a click, so a state set
        // from code reaches both slots too. The values are masked first, then the Transactions tab
        // is locked or released.
        connect(m_mask_values_action, &QAction::toggled, this, &ZeltarGUI::setPrivacy);
        connect(m_mask_values_action, &QAction::toggled, this, &ZeltarGUI::enableHistoryAction);
    }

    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), this), &QShortcut::activated, this, &ZeltarGUI::showDebugWindowActivateConsole);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D), this), &QShortcut::activated, this, &ZeltarGUI::showDebugWindow);
}

// Runs after createActions and after the console is made, since it adds the former's actions and
// asks the latter for its tabs. Without wallet support the wallet entries are left out, not shown
// disabled.
void ZeltarGUI::createMenuBar()
{
    appMenuBar = menuBar();

    QMenu* file{appMenuBar->addMenu(tr("&File"))};
    if (enableWallet) {
        file->addAction(createWalletAction);
        file->addAction(openWalletAction);
        file->addAction(closeWalletAction);
        file->addAction(closeAllWalletsAction);
        file->addAction(migrateWalletAction);
        file->addSeparator();
        file->addAction(backupWalletAction);
        file->addAction(restoreWalletAction);
        file->addSeparator();
        file->addAction(openUriAction);
        file->addAction(signMessageAction);
        file->addAction(verifyMessageAction);
        file->addAction(loadPsbtAction);
        file->addAction(loadPsbtClipboardAction);
        file->addSeparator();
    }
    file->addAction(ipfsLinksAction);
    file->addSeparator();
    file->addAction(quitAction);

    QMenu* settings{appMenuBar->addMenu(tr("&Settings"))};
    if (enableWallet) {
        settings->addAction(encryptWalletAction);
        settings->addAction(changePassphraseAction);
        settings->addSeparator();
        settings->addAction(m_mask_values_action);
        settings->addSeparator();
    }
    settings->addAction(optionsAction);

    QMenu* window_menu{appMenuBar->addMenu(tr("&Window"))};
    QAction* minimize_action{window_menu->addAction(tr("&Minimize"))};
    minimize_action->setShortcut(QKeySequence(tr("Ctrl+M")));
    // Acts on whichever window is active, so it can minimise the console as well as the main
    // window. With no active window it does nothing.
    connect(minimize_action, &QAction::triggered, [] {
        if (QWidget* active{QApplication::activeWindow()}) active->showMinimized();
    });
    const auto follow_focus{[minimize_action](QWindow* window) {
        // Qt::Dialog consists of two bits, one of them Qt::Window, so the whole value has to be
        // compared. Qt::Window is 1 and Qt::Dialog is 3: a plain window masked with 3 gives 1,
        // which is not zero but is no dialog either.
        minimize_action->setEnabled(window != nullptr && (window->flags() & Qt::Dialog) != Qt::Dialog && window->windowState() != Qt::WindowMinimized);
    }};
    // The action is the connection's context object, so the connection ends with it. The
    // application outlives the window, and without that context the lambda would go on using a
    // deleted action.
    connect(qApp, &QGuiApplication::focusWindowChanged, minimize_action, follow_focus);
    // The signal reports only changes of focus, so the first state is set by hand.
    follow_focus(QGuiApplication::focusWindow());
    if (enableWallet) {
        window_menu->addSeparator();
        window_menu->addAction(usedSendingAddressesAction);
        window_menu->addAction(usedReceivingAddressesAction);
    }
    window_menu->addSeparator();
    for (const RPCConsole::TabTypes tab_type : rpcConsole->tabs()) {
        QAction* tab_action{window_menu->addAction(rpcConsole->tabTitle(tab_type))};
        tab_action->setShortcut(rpcConsole->tabShortcut(tab_type));
        // The tab is chosen before the console is shown, so it does not appear on the old tab
        // first. tab_type is captured by value because the loop variable is gone by the time the
        // entry is clicked.
        connect(tab_action, &QAction::triggered, this, [this, tab_type] {
            rpcConsole->setTabFocus(tab_type);
            showDebugWindow();
        });
    }

    QMenu* help{appMenuBar->addMenu(tr("&Help"))};
    help->addAction(showHelpMessageAction);
    help->addSeparator();
    help->addAction(aboutAction);
    help->addAction(aboutQtAction);
}

void ZeltarGUI::createToolBars()
{
    if (!enableWallet) return;
    appToolBar = addToolBar(tr("Tabs toolbar"));
    appToolBar->setMovable(false);
    appToolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    appToolBar->addAction(overviewAction);
    appToolBar->addAction(sendCoinsAction);
    appToolBar->addAction(receiveCoinsAction);
    appToolBar->addAction(historyAction);
    // The group starts with no tab checked; this matches the overview page as the starting point.
    overviewAction->setChecked(true);

    // The empty widget takes up the free width and pushes the wallet selector to the far end of
    // the bar.
    auto* spacer{new QWidget()};
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    appToolBar->addWidget(spacer);

    walletSelector = new QComboBox();
    walletSelector->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // This fires for changes made by code as well as by the user. Adding the first entry moves the
    // index from -1 to 0 and so selects that wallet, and removing the last one reports -1.
    connect(walletSelector, qOverload<int>(&QComboBox::currentIndexChanged), this, &ZeltarGUI::setCurrentWalletBySelectorIndex);

    walletSelectorLabel = new QLabel(tr("Wallet:") + QLatin1Char(' '));
    walletSelectorLabel->setBuddy(walletSelector);

    walletSelectorLabelAction = appToolBar->addWidget(walletSelectorLabel);
    walletSelectorAction = appToolBar->addWidget(walletSelector);
    // A widget in a tool bar is shown and hidden through the action that addWidget returned, not
    // through the widget itself, which is why both actions are kept as members. The selector
    // starts hidden, as there is no wallet to choose yet.
    walletSelectorLabelAction->setVisible(false);
    walletSelectorAction->setVisible(false);
}

// Prepares the icon and its tool tip but does not show it. The caller has to have checked
// systemTrayAvailable first. The window is the icon's parent and deletes it.
void ZeltarGUI::createTrayIcon()
{
    assert(systemTrayAvailable());
    trayIcon = new QSystemTrayIcon(networkStyle ? networkStyle->trayAndWindowIcon() : QIcon(), this);
    const QString suffix{networkStyle ? networkStyle->titleSuffix() : QString()};
    trayIcon->setToolTip(tr("%1 client").arg(PACKAGE_DISPLAY_NAME) + QLatin1Char(' ') + suffix);
}

// The check mark of the action is the state itself, so there is no second flag to keep in step
// with it. Valid once createActions has run.
bool ZeltarGUI::isPrivacyModeOn() const
{
    assert(m_mask_values_action);
    return m_mask_values_action->isChecked();
}

// Can be called from code as well as from the tab. setChecked emits toggled but not triggered, so
// it moves the highlight without calling this slot again. Without a wallet frame only the
// highlight moves.
void ZeltarGUI::gotoOverviewPage()
{
    overviewAction->setChecked(true);
    if (walletFrame) walletFrame->gotoOverviewPage();
}

void ZeltarGUI::gotoHistoryPage()
{
    historyAction->setChecked(true);
    if (walletFrame) walletFrame->gotoHistoryPage();
}

void ZeltarGUI::gotoReceiveCoinsPage()
{
    receiveCoinsAction->setChecked(true);
    if (walletFrame) walletFrame->gotoReceiveCoinsPage();
}

// While the values are masked the Transactions tab is locked. Someone on that page is moved to the
// overview, because disabling the tab alone would leave the page open. Without a current wallet
// nothing is changed here.
void ZeltarGUI::enableHistoryAction(bool privacy)
{
    if (!walletFrame || !walletFrame->currentWalletModel()) return;
    historyAction->setEnabled(!privacy);
    if (historyAction->isChecked()) gotoOverviewPage();
}

// The dialog lives on the stack and is run until it closes; the text is read only after it was
// accepted. It leaves through receivedURI, the same signal that dropped links use, so both take
// one path.
void ZeltarGUI::openClicked()
{
    OpenURIDialog dialog(platformStyle, this);
    if (GUIUtil::execDialog(dialog) == QDialog::Accepted) Q_EMIT receivedURI(dialog.uriText());
}

// The dialog is not modal, so the main window stays usable, and it deletes itself when closed.
// Each call opens a new one, even if another is still open.
void ZeltarGUI::showIPFSLinksDialog()
{
    auto* dialog{new IPFSLinksDialog(this)};
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->attachClientModel(clientModel);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void ZeltarGUI::optionsClicked()
{
    openOptionsDialog(0);
}

void ZeltarGUI::aboutClicked()
{
    if (!clientModel) return;
    GUIUtil::showModalDialogAndDeleteOnClose(new HelpMessageDialog(this, true));
}

void ZeltarGUI::showDebugWindow()
{
    GUIUtil::showAndRaise(rpcConsole);
    Q_EMIT consoleShown(rpcConsole);
}

void ZeltarGUI::showDebugWindowActivateConsole()
{
    rpcConsole->setTabFocus(RPCConsole::TabTypes::Console);
    showDebugWindow();
}

void ZeltarGUI::showHelpMessageClicked()
{
    GUIUtil::showAndRaise(helpMessageDialog);
}

// The overlay can be opened only while the progress bar is visible. Once it is shown it can still
// be toggled away after the bar has gone.
void ZeltarGUI::showModalOverlay()
{
    if (modalOverlay && (progressBar->isVisible() || modalOverlay->isLayerShown())) modalOverlay->toggleVisibility();
}

// Both receivers are connected before the activity begins, so they cannot miss a wallet that is
// created at once. The main window and the console then switch to the new wallet together.
void ZeltarGUI::createWallet()
{
    auto* activity{new CreateWalletActivity(m_wallet_controller, this)};
    connect(activity, &CreateWalletActivity::created, this, &ZeltarGUI::setCurrentWallet);
    connect(activity, &CreateWalletActivity::created, rpcConsole, &RPCConsole::setCurrentWallet);
    activity->beginCreate();
}

// Lists every wallet the controller finds, including those that cannot be opened from here: a
// loaded one and one in the bdb format stay visible but disabled. clear() deletes the entries the
// menu owned, and their connections go with them.
void ZeltarGUI::fillOpenWalletMenu()
{
    openWalletMenu->clear();
    if (m_wallet_controller) {
        for (const auto& [path, state] : m_wallet_controller->walletDirectoryState()) {
            const auto& [loaded, format] = state;
            const bool needs_migration{format == "bdb"};
            // A single ampersand in a menu text marks the shortcut letter. A wallet called R&D is
            // passed as R&&D so that the menu shows R&D.
            QString name{GUIUtil::walletDisplayName(path).replace(QLatin1Char('&'), QLatin1String("&&"))};
            if (needs_migration) name += tr(" (needs migration)");
            QAction* entry{openWalletMenu->addAction(name)};
            if (loaded || needs_migration) {
                entry->setEnabled(false);
                continue;
            }
            // The path is copied into the lambda, because the loop's reference ends with the loop
            // while the entry may be clicked much later.
            connect(entry, &QAction::triggered, this, [this, path = path] {
                auto* activity{new OpenWalletActivity(m_wallet_controller, this)};
                // Queued, so the switch to the wallet runs from the event loop, after the code
                // that emitted the signal has returned.
                connect(activity, &OpenWalletActivity::opened, this, &ZeltarGUI::setCurrentWallet, Qt::QueuedConnection);
                connect(activity, &OpenWalletActivity::opened, rpcConsole, &RPCConsole::setCurrentWallet, Qt::QueuedConnection);
                activity->beginOpen(path);
            });
        }
    }
    if (openWalletMenu->isEmpty()) openWalletMenu->addAction(tr("No wallets available"))->setEnabled(false);
}

// The counterpart of fillOpenWalletMenu: it lists just the bdb wallets, which are disabled there.
// Entries in any other format are skipped.
void ZeltarGUI::fillMigrateWalletMenu()
{
    migrateWalletMenu->clear();
    if (m_wallet_controller) {
        for (const auto& [path, state] : m_wallet_controller->walletDirectoryState()) {
            if (state.second != "bdb") continue;
            const QString name{GUIUtil::walletDisplayName(path).replace(QLatin1Char('&'), QLatin1String("&&"))};
            QAction* entry{migrateWalletMenu->addAction(name)};
            connect(entry, &QAction::triggered, this, [this, path = path] {
                auto* activity{new MigrateWalletActivity(m_wallet_controller, this)};
                connect(activity, &MigrateWalletActivity::migrated, this, &ZeltarGUI::setCurrentWallet);
                activity->beginMigrate(path);
            });
        }
    }
    // Tested before the restore entry is added, which would make the menu count as filled and
    // suppress this placeholder. It also covers the case without a wallet controller.
    if (migrateWalletMenu->isEmpty()) migrateWalletMenu->addAction(tr("No wallets available"))->setEnabled(false);
    migrateWalletMenu->addSeparator();
    connect(migrateWalletMenu->addAction(tr("Restore and Migrate Wallet File…")), &QAction::triggered, this, &ZeltarGUI::restoreAndMigrateWallet);
}

void ZeltarGUI::closeCurrentWallet()
{
    if (m_wallet_controller && walletFrame) m_wallet_controller->requestCloseWallet(walletFrame->currentWalletModel(), this);
}

void ZeltarGUI::closeAllWallets()
{
    if (m_wallet_controller) m_wallet_controller->requestCloseAllWallets(this);
}

bool ZeltarGUI::eventFilter(QObject* object, QEvent* event)
{
    // Hovering menus and tool buttons would overwrite the sync progress.
    if (event->type() == QEvent::StatusTip && (progressBarLabel->isVisible() || progressBar->isVisible())) return true;
    return QMainWindow::eventFilter(object, event);
}

// With minimizeOnClose off, the console is closed and the application is asked to quit. With it
// on, the window is minimised and the event ignored, which keeps Qt from closing it; the change of
// state then passes through changeEvent, which may hide it in the tray. Before the models are
// attached neither happens.
void ZeltarGUI::closeEvent(QCloseEvent* event)
{
    if (!clientModel || !clientModel->optionsModel()) return;
    if (!clientModel->optionsModel()->minimizeOnClose()) {
        rpcConsole->close();
        Q_EMIT quitRequested();
    } else {
        QMainWindow::showMinimized();
        event->ignore();
    }
}

// Qt delivers a drop only if the drag was accepted on entry, so content without URLs is turned
// away here.
void ZeltarGUI::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void ZeltarGUI::dropEvent(QDropEvent* event)
{
    if (event->mimeData()->hasUrls()) {
        // One signal for each link: dropping three files or URIs emits receivedURI three times, in
        // the order of the list.
        for (const QUrl& uri : event->mimeData()->urls()) Q_EMIT receivedURI(uri.toString());
    }
    event->acceptProposedAction();
}

// These actions are created disabled and become usable when the window is first shown, as it is
// built hidden. Later shows, for example from the tray, set the same values again.
void ZeltarGUI::showEvent(QShowEvent* /*event*/)
{
    openRPCConsoleAction->setEnabled(true);
    aboutAction->setEnabled(true);
    optionsAction->setEnabled(true);
    ipfsLinksAction->setEnabled(true);
}

void ZeltarGUI::changeEvent(QEvent* e)
{
    // The tab icons are drawn in a colour taken from the platform style, so they are made anew
    // when the palette changes, such as on a switch to a dark theme.
    if (e->type() == QEvent::PaletteChange) {
        overviewAction->setIcon(platformStyle->singleColorIconFromFile(QStringLiteral(":/icons/overview")));
        sendCoinsAction->setIcon(platformStyle->singleColorIconFromFile(QStringLiteral(":/icons/send")));
        receiveCoinsAction->setIcon(platformStyle->singleColorIconFromFile(QStringLiteral(":/icons/receiving_addresses")));
        historyAction->setIcon(platformStyle->singleColorIconFromFile(QStringLiteral(":/icons/history")));
    }
    QMainWindow::changeEvent(e);
    // Without a tray icon a hidden window could never be brought back.
    if (e->type() == QEvent::WindowStateChange && trayIcon && clientModel && clientModel->optionsModel() && clientModel->optionsModel()->minimizeToTray()) {
        const auto* state_event{static_cast<QWindowStateChangeEvent*>(e)};
        // Only crossing the minimised state counts. Going from normal to maximised has false on
        // both sides and does nothing; going from minimised to maximised has true before and false
        // after, so the window is shown.
        const bool was_minimized{state_event->oldState().testFlag(Qt::WindowMinimized)};
        if (!was_minimized && isMinimized()) {
            // Deferred with a zero timer, so the window is hidden from the event loop and not in
            // the middle of handling its own change of state. The show below is deferred for the
            // same reason.
            QTimer::singleShot(0, this, &ZeltarGUI::hide);
            e->ignore();
        } else if (was_minimized && !isMinimized()) {
            QTimer::singleShot(0, this, &ZeltarGUI::show);
            e->ignore();
        }
    }
}
