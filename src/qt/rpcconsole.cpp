// The node window as a whole: construction and destruction with the settings it restores and
// saves, the hand-over of the client model, the information and traffic pages, the wallet
// selector, the tabs and the title, and the console thread's start.
#include <qt/rpcconsole.h>

#include <chainparams.h>
#include <zeltar-build-config.h>
#include <interfaces/node.h>
#include <netaddress.h>
#include <qt/bantablemodel.h>
#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <qt/peertablemodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcexecutor.h>
#include <util/chaintype.h>
#include <util/threadnames.h>

#include "ui_debugwindow.h"

#include <QCompleter>
#include <QFont>
#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QSettings>
#include <QStringList>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>

namespace {

// The constructor reads these keys and the destructor writes them back, so a changed string means
// the layout stored under the old one is no longer found. The splitter has two keys because the
// separate window and the embedded widget each keep their own sizes.
const QString KEY_WINDOW_GEOMETRY{QStringLiteral("RPCConsoleWindowGeometry")};
const QString KEY_WINDOW_SPLITTER{QStringLiteral("RPCConsoleWindowPeersTabSplitterSizes")};
const QString KEY_WIDGET_SPLITTER{QStringLiteral("RPCConsoleWidgetPeersTabSplitterSizes")};
const QString KEY_PEER_HEADER{QStringLiteral("PeersTabPeerHeaderState")};
const QString KEY_BAN_HEADER{QStringLiteral("PeersTabBanlistHeaderState")};
// Read here at construction but written by setFontSize, which uses a constant of its own in the
// console source; the two strings have to stay equal.
const QString KEY_FONT_SIZE{QStringLiteral("consoleFontSize")};

/** "<ul><li>a</li><li>b</li></ul>", the form the detail tool tips list their terms in. */
QString HtmlList(const QStringList& items)
{
    return QStringLiteral("<ul><li>") + items.join(QStringLiteral("</li><li>")) + QStringLiteral("</li></ul>");
}

} // namespace

RPCConsole::RPCConsole(interfaces::Node& node, const PlatformStyle* platformStyle, QWidget* parent)
    : QWidget(parent), node{node}, ui{new Ui::RPCConsole}, platformStyle{platformStyle}
{
    // Everything below dereferences the widgets made here. It also connects the
    // on_<widget>_<signal> slots by name, so renaming such a widget or slot cuts the connection
    // without a compile error.
    ui->setupUi(this);

    QSettings settings;
    // With wallet support the node window stands alone and has a geometry to restore; embedded,
    // its place is up to the main window, and just the splitter sizes matter.
    if (WalletModel::walletSupportEnabled()) {
        // An empty or unusable value, as on a first start, makes restoreGeometry return false, and
        // the window is centred instead.
        if (!restoreGeometry(settings.value(KEY_WINDOW_GEOMETRY).toByteArray())) {
            const QRect available{QGuiApplication::primaryScreen()->availableGeometry()};
            // Shifts the window by the distance between the two centres: with the screen centre at
            // (960, 540), the frame centre at (400, 300) and pos at (100, 100), it moves to (660,
            // 340).
            move(available.center() - frameGeometry().center() + pos());
        }
        ui->splitter->restoreState(settings.value(KEY_WINDOW_SPLITTER).toByteArray());
    } else {
        ui->splitter->restoreState(settings.value(KEY_WIDGET_SPLITTER).toByteArray());
    }
    // The destructor writes these two members back and hideEvent refreshes them, so a run in which
    // the window is never hidden keeps the stored layouts.
    peerHeaderState = settings.value(KEY_PEER_HEADER).toByteArray();
    banlistHeaderState = settings.value(KEY_BAN_HEADER).toByteArray();

    // U+2011 is a hyphen that allows no line break, which keeps an option name in one piece when a
    // tool tip wraps.
    const QString hyphen{QChar(0x2011)};
    // The tool tip text set in the form holds the placeholder that the list replaces. The replaced
    // text has no placeholder left, so this can run once per window.
    ui->peerConnectionTypeLabel->setToolTip(ui->peerConnectionTypeLabel->toolTip().arg(HtmlList({
        tr("Inbound: initiated by peer"),
        tr("Outbound Full Relay: default"),
        tr("Outbound Block Relay: does not relay transactions or addresses"),
        tr("Outbound Manual: added using RPC %1 or %2/%3 configuration options")
            .arg(QStringLiteral("addnode"), hyphen + QStringLiteral("addnode"), hyphen + QStringLiteral("connect")),
        tr("Outbound Feeler: short-lived, for testing addresses"),
        tr("Outbound Address Fetch: short-lived, for soliciting addresses"),
        tr("Private broadcast: short-lived, for broadcasting privacy-sensitive transactions"),
    })));
    ui->peerTransportTypeLabel->setToolTip(ui->peerTransportTypeLabel->toolTip().arg(HtmlList({
        tr("detecting: peer could be v1 or v2"),
        tr("v1: unencrypted, plaintext transport protocol"),
        tr("v2: KEP324 encrypted transport protocol"),
    })));
    // Both placeholders are filled by a single two-argument arg call, so a percent sign in a
    // translated text is not taken for a placeholder. In English the first entry starts with "To"
    // in quotes, then an en dash.
    const QString entry{QStringLiteral("\"%1\" ") + QChar(0x2013) + QStringLiteral(" %2")};
    ui->peerHighBandwidthLabel->setToolTip(ui->peerHighBandwidthLabel->toolTip().arg(HtmlList({
        entry.arg(texts.to, tr("we selected the peer for high bandwidth relay")),
        entry.arg(texts.from, tr("the peer selected us for high bandwidth relay")),
        entry.arg(texts.no, tr("no high bandwidth relay selected")),
    })));
    ui->dataDir->setToolTip(ui->dataDir->toolTip().arg(hyphen + QStringLiteral("datadir")));
    ui->blocksDir->setToolTip(ui->blocksDir->toolTip().arg(hyphen + QStringLiteral("blocksdir")));
    ui->openDebugLogfileButton->setToolTip(ui->openDebugLogfileButton->toolTip().arg(QStringLiteral(PACKAGE_NAME)));

    if (platformStyle->imagesOnButtons()) ui->openDebugLogfileButton->setIcon(platformStyle->singleColorIconFromFile(QStringLiteral(":/icons/export")));
    ui->clearButton->setIcon(platformStyle->singleColorIconFromFile(QStringLiteral(":/icons/remove")));
    ui->fontBiggerButton->setIcon(platformStyle->singleColorIconFromFile(QStringLiteral(":/icons/fontbigger")));
    // A button holds one shortcut of its own, so the second key combination is bound separately.
    // These must be set before clear() runs below, since the welcome text quotes them.
    ui->fontBiggerButton->setShortcut(tr("Ctrl++"));
    GUIUtil::bindButtonShortcut(ui->fontBiggerButton, tr("Ctrl+="));
    ui->fontSmallerButton->setIcon(platformStyle->singleColorIconFromFile(QStringLiteral(":/icons/fontsmaller")));
    ui->fontSmallerButton->setShortcut(tr("Ctrl+-"));
    GUIUtil::bindButtonShortcut(ui->fontSmallerButton, tr("Ctrl+_"));
    ui->promptIcon->setIcon(platformStyle->singleColorIconFromFile(QStringLiteral(":/icons/prompticon")));

    ui->lineEdit->installEventFilter(this);
    // 16,777,216 characters. QLineEdit's default limit of 32,767 would cut off long arguments such
    // as raw transactions in hex.
    ui->lineEdit->setMaxLength(16 * 1024 * 1024);
    ui->messagesWidget->installEventFilter(this);

    connect(ui->hidePeersDetailButton, &QAbstractButton::clicked, this, &RPCConsole::clearSelectedNode);
    // clicked carries a bool that a direct connection would pass on as keep_prompt; the lambda
    // fixes it to false, so the prompt is emptied along with the output.
    connect(ui->clearButton, &QAbstractButton::clicked, this, [this] { clear(false); });
    connect(ui->fontBiggerButton, &QAbstractButton::clicked, this, &RPCConsole::fontBigger);
    connect(ui->fontSmallerButton, &QAbstractButton::clicked, this, &RPCConsole::fontSmaller);
    connect(ui->btnClearTrafficGraph, &QPushButton::clicked, ui->trafficGraph, &TrafficGraphWidget::clear);

    ui->WalletSelector->setVisible(false);
    ui->WalletSelectorLabel->setVisible(false);

    setTrafficGraphRange(std::chrono::minutes{30});
    updateDetailWidget();

    // Without a stored size the application font's size is used. It must be known before clear(),
    // which sizes the row images and the style sheet by it.
    consoleFontSize = settings.value(KEY_FONT_SIZE, QFont().pointSize()).toInt();
    clear(false);

    GUIUtil::addCloseShortcut(this);
    updateWindowTitle();
}

// The console thread must have been joined through setClientModel(nullptr) by now, because Qt
// aborts the program when a running QThread is destroyed.
RPCConsole::~RPCConsole()
{
    QSettings settings;
    if (WalletModel::walletSupportEnabled()) {
        settings.setValue(KEY_WINDOW_GEOMETRY, saveGeometry());
        settings.setValue(KEY_WINDOW_SPLITTER, ui->splitter->saveState());
    } else {
        settings.setValue(KEY_WIDGET_SPLITTER, ui->splitter->saveState());
    }
    settings.setValue(KEY_PEER_HEADER, peerHeaderState);
    settings.setValue(KEY_BAN_HEADER, banlistHeaderState);
    // Last, because the splitter is reached through ui above. This frees just the struct of
    // pointers; the widgets are children of the window and go with the QWidget base.
    delete ui;
}

QString RPCConsole::categoryClass(int category)
{
    switch (category) {
    case Request:
        return QStringLiteral("cmd-request");
    case Reply:
        return QStringLiteral("cmd-reply");
    case Error:
        return QStringLiteral("cmd-error");
    // Takes in category 0, under which addRowImages registers its fourth image.
    default:
        return QStringLiteral("misc");
    }
}

// Signals report changes only, so each value is first set by hand and then connected. A null model
// ends the console thread; a model without peer and ban tables leaves the pages unfilled and the
// console without an executor.
void RPCConsole::setClientModel(ClientModel* model, int bestblock_height, int64_t bestblock_date, double verification_progress)
{
    clientModel = model;

    if (model && !WalletModel::walletSupportEnabled()) {
        connect(model, &ClientModel::alertsChanged, this, &RPCConsole::updateAlerts);
        updateAlerts(model->warningsText());
    }

    // Comes before the early returns so that the graph is also told when the model goes away.
    ui->trafficGraph->attachClientModel(model);

    if (!model) {
        // quit takes effect once the thread is back in its event loop, so wait blocks the GUI
        // until a command in progress has returned. If the thread was never started, both calls
        // return at once.
        executorThread.quit();
        executorThread.wait();
        return;
    }
    if (!model->peerTableModel() || !model->banTableModel()) return;

    setNumConnections(model->connectionCount(CONNECTIONS_ALL));
    connect(model, &ClientModel::numConnectionsChanged, this, &RPCConsole::setNumConnections);

    setNumBlocks(bestblock_height, QDateTime::fromSecsSinceEpoch(bestblock_date), verification_progress, SyncType::BlockSync);
    connect(model, &ClientModel::numBlocksChanged, this, &RPCConsole::setNumBlocks);

    updateNetworkState();
    connect(model, &ClientModel::networkActiveChanged, this, &RPCConsole::setNetworkActive);

    interfaces::Node& model_node{model->node()};
    updateTrafficStats(model_node.bytesReceived(), model_node.bytesSent());
    connect(model, &ClientModel::bytesChanged, this, &RPCConsole::updateTrafficStats);

    connect(model, &ClientModel::mempoolSizeChanged, this, &RPCConsole::setMempoolSize);

    setUpPeerViews();

    ui->clientVersion->setText(model->fullVersionText());
    ui->clientUserAgent->setText(model->subVersionText());
    ui->dataDir->setText(model->dataDirText());
    ui->blocksDir->setText(model->blocksDirText());
    ui->startupTime->setText(model->startupTimeText());
    ui->networkName->setText(QString::fromStdString(ChainTypeName(GetChainParams().chainType)));

    QStringList wordList;
    // Each command gives two completions: "stop" adds "stop" and "help stop".
    for (const std::string& command : model_node.rpcCommandNames()) {
        wordList << QString::fromStdString(command);
        wordList << QStringLiteral("help ") + QString::fromStdString(command);
    }
    wordList << QStringLiteral("help-console");
    // The completer is told below that its list is sorted case-sensitively and searches it on that
    // basis; another order here would make it miss matches.
    wordList.sort(Qt::CaseSensitive);
    autoCompleter = new QCompleter(wordList, this);
    autoCompleter->setModelSorting(QCompleter::CaseSensitivelySortedModel);
    // The executor does not exist yet, but no key press can get in between, as events are handled
    // only after this method has returned to the event loop.
    ui->lineEdit->setEnabled(true);
    ui->lineEdit->setCompleter(autoCompleter);
    // The popup receives the keys while it is open, so the filter on the line edit alone would not
    // see Return there.
    autoCompleter->popup()->installEventFilter(this);

    startExecutor();
}

void RPCConsole::startExecutor()
{
    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread.
    executor = new RPCExecutor(node);
    executor->moveToThread(&executorThread);

    // The signal comes from the console thread; naming this window as context queues the lambda to
    // the GUI thread, where widgets may be touched.
    connect(executor, &RPCExecutor::reply, this, [this](int category, const QString& command) {
        // Takes back the "Executing…" row.
        ui->messagesWidget->undo();
        message(category, command);
        scrollToEnd();
        // Until this is cleared, on_lineEdit_returnPressed turns new commands away, which keeps
        // the "Executing…" row the one that undo removes.
        isExecuting = false;
    });
    // Qt still carries out deferred deletions for a thread whose event loop has just ended, so the
    // executor is freed there without an explicit delete.
    connect(&executorThread, &QThread::finished, executor, &QObject::deleteLater);

    executorThread.start();
    // With the executor as context the lambda runs in the console thread once its loop is up, so
    // that thread gets the name and not the GUI thread.
    QTimer::singleShot(0, executor, [] { util::SetCurrentThreadName("qt-rpcconsole"); });
}

// The counts presume one entry that stands for no wallet. The first wallet makes it 2 and is
// selected; the second makes it 3, and from then on there is a choice worth showing.
void RPCConsole::addWallet(WalletModel* walletModel)
{
    ui->WalletSelector->addItem(walletModel->displayName(), QVariant::fromValue(walletModel));
    if (ui->WalletSelector->count() == 2) {
        ui->WalletSelector->setCurrentIndex(1);
    }
    if (ui->WalletSelector->count() > 2) {
        ui->WalletSelector->setVisible(true);
        ui->WalletSelectorLabel->setVisible(true);
    }
}

// The entry holds a bare pointer that the console dereferences when a command is sent, so it has
// to be removed before the model is deleted. A model without an entry gives index -1, which
// removeItem ignores.
void RPCConsole::removeWallet(WalletModel* walletModel)
{
    ui->WalletSelector->removeItem(ui->WalletSelector->findData(QVariant::fromValue(walletModel)));
    if (ui->WalletSelector->count() == 2) {
        ui->WalletSelector->setVisible(false);
        ui->WalletSelectorLabel->setVisible(false);
    }
}

void RPCConsole::setCurrentWallet(WalletModel* wallet_model)
{
    // -1 for a model without entry: no current wallet.
    ui->WalletSelector->setCurrentIndex(ui->WalletSelector->findData(QVariant::fromValue(wallet_model)));
}

// The count passed in is not used: the label also shows the split into inbound and outbound, so
// updateNetworkState asks the model for all three numbers.
void RPCConsole::setNumConnections(int count)
{
    (void)count;
    if (!clientModel) return;
    updateNetworkState();
}

void RPCConsole::setNetworkActive(bool networkActive)
{
    (void)networkActive;
    updateNetworkState();
}

void RPCConsole::updateNetworkState()
{
    if (!clientModel) return;

    // Two inbound and eight outbound peers read "10 (In: 2 / Out: 8)".
    QString connections{QStringLiteral("%1 (%2 %3 / %4 %5)")
                            .arg(QString::number(clientModel->connectionCount(CONNECTIONS_ALL)), tr("In:"),
                                 QString::number(clientModel->connectionCount(CONNECTIONS_IN)), tr("Out:"),
                                 QString::number(clientModel->connectionCount(CONNECTIONS_OUT)))};
    if (!clientModel->node().networkEnabled()) {
        connections += QStringLiteral(" (") + tr("Network activity disabled") + QLatin1Char(')');
    }
    ui->numberOfConnections->setText(connections);

    // No signal of its own drives this list: it is rebuilt when the connection count or the
    // network switch changes, and once when the model is set.
    QStringList addresses;
    for (const auto& [address, info] : clientModel->localAddresses()) {
        QString text{QString::fromStdString(address.ToStringAddr())};
        if (!address.IsI2P()) text += QLatin1Char(':') + QString::number(info.port);
        addresses.append(text);
    }
    ui->localAddresses->setText(addresses.isEmpty() ? tr("None") : addresses.join(QStringLiteral(", ")));
}

void RPCConsole::setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype)
{
    (void)nVerificationProgress;
    // Progress of other kinds, such as header sync, must not overwrite the height and time of the
    // last block.
    if (synctype != SyncType::BlockSync) return;
    ui->numberOfBlocks->setText(QString::number(count));
    ui->lastBlockTime->setText(blockDate.toString(Qt::TextDate));
}

// Units are decimal and switch at one million bytes: 999,999 shows as "1000.00 kB" and 1,000,000
// as "1.00 MB". The limit is given in MB whatever its size.
void RPCConsole::setMempoolSize(long numberOfTxs, size_t dynUsage, size_t maxUsage)
{
    ui->mempoolNumberTxs->setText(QString::number(numberOfTxs));

    const QString usage{dynUsage < 1'000'000 ? QObject::tr("%1 kB").arg(dynUsage / 1000.0, 0, 'f', 2)
                                             : QObject::tr("%1 MB").arg(dynUsage / 1000000.0, 0, 'f', 2)};
    const QString limit{QObject::tr("%1 MB").arg(maxUsage / 1000000.0, 0, 'f', 2)};
    ui->mempoolSize->setText(usage + QStringLiteral(" / ") + limit);
}

void RPCConsole::updateAlerts(const QString& warnings)
{
    ui->label_alerts->setVisible(!warnings.isEmpty());
    ui->label_alerts->setText(warnings);
}

void RPCConsole::on_openDebugLogfileButton_clicked()
{
    GUIUtil::showDebugLog();
}

void RPCConsole::updateTrafficStats(quint64 totalBytesIn, quint64 totalBytesOut)
{
    ui->lblBytesIn->setText(GUIUtil::byteCountText(totalBytesIn));
    ui->lblBytesOut->setText(GUIUtil::byteCountText(totalBytesOut));
}

void RPCConsole::on_sldGraphRange_valueChanged(int value)
{
    // The slider moves in steps of five minutes: 1 is five minutes, 288 a full day.
    setTrafficGraphRange(std::chrono::minutes{value * 5});
}

void RPCConsole::setTrafficGraphRange(std::chrono::minutes mins)
{
    ui->trafficGraph->setGraphRange(mins);
    ui->lblGraphRange->setText(GUIUtil::durationText(std::chrono::seconds{mins}.count()));
}

void RPCConsole::on_tabWidget_currentChanged(int index)
{
    if (ui->tabWidget->widget(index) == ui->tab_console) ui->lineEdit->setFocus(Qt::OtherFocusReason);
}

void RPCConsole::setTabFocus(TabTypes tabType)
{
    // The enum value is used directly as the page index, so the order of the pages in the form
    // must match TabTypes.
    ui->tabWidget->setCurrentIndex(int(tabType));
}

QString RPCConsole::tabTitle(TabTypes tab_type) const
{
    return ui->tabWidget->tabText(int(tab_type));
}

QKeySequence RPCConsole::tabShortcut(TabTypes tab_type) const
{
    switch (tab_type) {
    case TabTypes::Info:
        return QKeySequence(tr("Ctrl+I"));
    case TabTypes::Console:
        return QKeySequence(tr("Ctrl+T"));
    case TabTypes::NetTraffic:
        return QKeySequence(tr("Ctrl+N"));
    case TabTypes::Peers:
        return QKeySequence(tr("Ctrl+P"));
    }
    return {};
}

void RPCConsole::updateWindowTitle()
{
    const ChainType chain{GetChainParams().chainType};
    // On the main chain the title set in the form stays.
    if (chain == ChainType::MAIN) return;
    setWindowTitle(tr("Node window - [%1]").arg(QString::fromStdString(ChainTypeName(chain))));
}

void RPCConsole::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
}

void RPCConsole::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The peer table refreshes itself just while the window is visible; hideEvent stops it again.
    // The model is null before setClientModel and after shutdown.
    if (clientModel && clientModel->peerTableModel()) clientModel->peerTableModel()->startAutoRefresh();
}

void RPCConsole::hideEvent(QHideEvent* event)
{
    // Captured here because the destructor stores these members and does not ask the tables
    // itself.
    peerHeaderState = ui->peerWidget->horizontalHeader()->saveState();
    banlistHeaderState = ui->banlistWidget->horizontalHeader()->saveState();
    QWidget::hideEvent(event);
    if (clientModel && clientModel->peerTableModel()) clientModel->peerTableModel()->stopAutoRefresh();
}
