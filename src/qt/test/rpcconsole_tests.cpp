// The node window as a whole: its form and slots, the title per chain, the information page
// after the client model arrives, the traffic page, the settings each mode reads and writes, the
// peer refresh that follows show and hide, and the console thread's join.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <qt/guiutil.h>
#include <qt/peertablemodel.h>
#include <qt/rpcconsole.h>
#include <qt/test/rpcconsolefixture.h>
#include <qt/trafficgraphwidget.h>

#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMetaMethod>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSlider>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// titleAndInformation both parses this with SetSpecial and compares the label with it, so it must
// be an address that prints back exactly as it is written here.
const QString I2P_ADDRESS{QStringLiteral("gem7z2yovuoqqbg3sd5qzb5dhaiit6osezfdo3cbuonanzjsuzaq.b32.i2p")};

// The name must belong to an existing QLabel of the form: the result of the lookup is used without
// a null check.
QString LabelText(const ConsoleFixture& f, const char* label)
{
    return f.find<QLabel>(label)->text();
}

// Sorted so that the order in which the settings backend returns the keys does not matter. Lists
// compared with the result must be in sorted order themselves.
QStringList SettingKeys()
{
    QStringList keys{QSettings().allKeys()};
    keys.sort();
    return keys;
}

} // namespace

// The tests share three things that outlive a window: the selected chain, the global arguments and
// the stored QSettings. Each test builds its own ConsoleFixture, and init resets the shared three,
// so no test depends on the one before it.
class RPCConsoleFormTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls this before every test slot. Without it the regtest choice, a forced
    // -disablewallet or a stored geometry from one test would change how the next window is built.
    void init()
    {
        SelectChainParams(ChainType::MAIN);
        globalArgs.ResetAll();
        QSettings().clear();
    }
    // init cleans up only before a test, so arguments left by the last one are dropped here,
    // before other code in the process can see them.
    void cleanupTestCase() { globalArgs.ResetAll(); }

    // No client model is attached in this test, so everything compared here is the state the
    // constructor leaves.
    void formAndSlots()
    {
        ConsoleFixture f;
        RPCConsole& console{*f.console};
        QCOMPARE(console.objectName(), QStringLiteral("RPCConsole"));
        QCOMPARE(console.size(), QSize(740, 430));
        QCOMPARE(console.windowTitle(), QStringLiteral("Node window"));

        auto* tabs{f.find<QTabWidget>("tabWidget")};
        QCOMPARE(tabs->count(), 4);
        QCOMPARE(tabs->currentIndex(), 0);
        // Rows stand in tab order. The loop uses the row index for tabs() and the enum value for
        // the page, so reordering the pages means changing both the enum and this table.
        const std::vector<std::tuple<RPCConsole::TabTypes, QString, QString, const char*>> tab_table{
            {RPCConsole::TabTypes::Info, "&Information", "Ctrl+I", "tab_info"},
            {RPCConsole::TabTypes::Console, "&Console", "Ctrl+T", "tab_console"},
            {RPCConsole::TabTypes::NetTraffic, "&Network Traffic", "Ctrl+N", "tab_nettraffic"},
            {RPCConsole::TabTypes::Peers, "&Peers", "Ctrl+P", "tab_peers"},
        };
        // Checked before the loop, which indexes tabs() by the table's row number.
        QCOMPARE(console.tabs().size(), tab_table.size());
        for (size_t i{0}; i < tab_table.size(); ++i) {
            const auto& [type, title, shortcut, page] = tab_table[i];
            QCOMPARE(console.tabs()[i], type);
            QCOMPARE(console.tabTitle(type), title);
            QCOMPARE(console.tabShortcut(type), QKeySequence(shortcut));
            QCOMPARE(tabs->widget(int(type))->objectName(), QString::fromLatin1(page));
            // Each row names a different page, so from the second row on the call has to switch
            // pages for the next check to pass.
            console.setTabFocus(type);
            QCOMPARE(tabs->currentIndex(), int(type));
        }

        auto* alerts{f.find<QLabel>("label_alerts")};
        // isHidden tells whether the widget itself was hidden. isVisible would be false for every
        // child here, because the window is never shown.
        QVERIFY(alerts->isHidden());
        QCOMPARE(alerts->styleSheet(), QStringLiteral("QLabel { background-color: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop:0 #F0D0A0, "
                                                      "stop:1 #F8D488); color:#000000; }"));
        auto* slider{f.find<QSlider>("sldGraphRange")};
        // One slider step is five minutes, as trafficPage shows: the start value 6 is 30 minutes,
        // a page step of 12 is one hour, and the maximum 288 is 1440 minutes, one day.
        QCOMPARE(QList<int>({slider->minimum(), slider->maximum(), slider->pageStep(), slider->value()}), QList<int>({1, 288, 12, 6}));
        auto* selector{f.find<QComboBox>("WalletSelector")};
        QCOMPARE(selector->count(), 1);
        QCOMPARE(selector->itemText(0), QStringLiteral("(none)"));
        QVERIFY(selector->isHidden());
        // The prompt stays disabled while the window has no client model to run commands against.
        QVERIFY(!f.prompt()->isEnabled());
        QCOMPARE(f.find<QAbstractButton>("clearButton")->shortcut(), QKeySequence(QStringLiteral("Ctrl+L")));
        QCOMPARE(f.find<QAbstractButton>("hidePeersDetailButton")->shortcut(), QKeySequence(QStringLiteral("Ctrl+X")));
        QVERIFY(f.find<QWidget>("peersTabRightPanel")->isHidden());
        QCOMPARE(LabelText(f, "peerHeading"), QStringLiteral("Select a peer to view detailed information."));

        // 27 detail rows and the spacer row; every value starts as "N/A" and can be selected.
        auto* grid{f.find<QGridLayout>("gridLayout_2")};
        QCOMPARE(grid->rowCount(), 28);
        // Ends before row 27, the spacer: a spacer item has no widget, so the cast below would
        // give null there.
        for (int row{0}; row < 27; ++row) {
            auto* value{qobject_cast<QLabel*>(grid->itemAtPosition(row, 1)->widget())};
            QVERIFY(value);
            QCOMPARE(value->text(), QStringLiteral("N/A"));
            // testFlags needs both flags set, so a label that can be selected by mouse but not by
            // keyboard fails.
            QVERIFY(value->textInteractionFlags().testFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard));
        }

        // The non-breaking hyphen keeps an option such as -addnode from being split at a line end.
        // It looks like the ASCII "-" but does not compare equal to it, so the expected texts take
        // it through %1, and one arg call fills every %1 in the string.
        const QString hyphen{QChar(0x2011)};
        QCOMPARE(f.find<QLabel>("peerConnectionTypeLabel")->toolTip(),
                 QStringLiteral("The direction and type of peer connection: <ul><li>Inbound: initiated by peer</li><li>Outbound Full Relay: default</li>"
                                "<li>Outbound Block Relay: does not relay transactions or addresses</li><li>Outbound Manual: added using RPC addnode or "
                                "%1addnode/%1connect configuration options</li><li>Outbound Feeler: short-lived, for testing addresses</li>"
                                "<li>Outbound Address Fetch: short-lived, for soliciting addresses</li>"
                                "<li>Private broadcast: short-lived, for broadcasting privacy-sensitive transactions</li></ul>")
                     .arg(hyphen));
        // Same scheme as above with an en dash: the single argument replaces all three %1 markers.
        QCOMPARE(f.find<QLabel>("peerHighBandwidthLabel")->toolTip(),
                 QStringLiteral("High bandwidth KEP152 compact block relay: <ul><li>\"To\" %1 we selected the peer for high bandwidth relay</li>"
                                "<li>\"From\" %1 the peer selected us for high bandwidth relay</li><li>\"No\" %1 no high bandwidth relay selected</li></ul>")
                     .arg(QChar(0x2013)));
        QCOMPARE(f.find<QLabel>("dataDir")->toolTip(), QStringLiteral("To specify a non-default location of the data directory use the '%1datadir' option.").arg(hyphen));
        QCOMPARE(f.find<QPushButton>("openDebugLogfileButton")->toolTip(),
                 QStringLiteral("Open the Zeltar debug log file from the current data directory. This can take a few seconds for large log files."));

        // The slots, in meta-object order; the form binds the first four by name.
        const QStringList slots_expected{
            "on_lineEdit_returnPressed()", "on_tabWidget_currentChanged(int)", "on_openDebugLogfileButton_clicked()", "on_sldGraphRange_valueChanged(int)",
            "updateTrafficStats(qulonglong,qulonglong)", "resizeEvent(QResizeEvent*)", "showEvent(QShowEvent*)", "hideEvent(QHideEvent*)",
            "showPeersTableContextMenu(QPoint)", "showBanTableContextMenu(QPoint)", "showOrHideBanTableIfRequired()", "clearSelectedNode()",
            "updateDetailWidget()", "clear(bool)", "clear()", "fontBigger()", "fontSmaller()", "setFontSize(int)", "message(int,QString)",
            "message(int,QString,bool)", "setNumConnections(int)", "setNetworkActive(bool)", "setNumBlocks(int,QDateTime,double,SyncType)",
            "setMempoolSize(long,size_t,size_t)", "browseHistory(int)", "scrollToEnd()", "disconnectSelectedNode()", "banSelectedNode(int)",
            "unbanSelectedNode()", "setTabFocus(TabTypes)", "setCurrentWallet(WalletModel*)", "updateAlerts(QString)"};
        // methodOffset skips what QWidget and its bases declare, so only the console's own methods
        // are walked.
        const QMetaObject* meta{console.metaObject()};
        QStringList slots_found;
        for (int i{meta->methodOffset()}; i < meta->methodCount(); ++i) {
            const QMetaMethod method{meta->method(i)};
            // Requiring a slot at every index also means the class declares no signals; moc would
            // list them ahead of the slots and shift the whole table.
            QCOMPARE(method.methodType(), QMetaMethod::Slot);
            // Positions in slots_expected, counted from 0: 0 to 12 run from
            // on_lineEdit_returnPressed to updateDetailWidget, and 31 is updateAlerts. Adding,
            // removing or moving a slot in the header means adjusting these numbers together with
            // the list.
            const bool is_private{i - meta->methodOffset() <= 12 || i - meta->methodOffset() == 31};
            QCOMPARE(method.access(), is_private ? QMetaMethod::Private : QMetaMethod::Public);
            // moc lists a slot with a default argument a second time, without that argument,
            // directly after the full form. The pairs for clear and message stand in that order.
            slots_found.append(QString::fromLatin1(method.methodSignature()));
        }
        QCOMPARE(slots_found, slots_expected);
        // Equal values mean that the class adds no Q_PROPERTY of its own to the inherited ones.
        QCOMPARE(meta->propertyCount(), meta->propertyOffset());
    }

    void titleAndInformation()
    {
        // Selected before the fixture is built, because the title is already checked before any
        // client model is attached. init returns to the main chain for the next test.
        SelectChainParams(ChainType::REGTEST);
        ConsoleFixture f;
        QCOMPARE(f.console->windowTitle(), QStringLiteral("Node window - [regtest]"));

        // The fake only returns these fields when asked and announces no change, so they have to
        // be set before attach makes the window read them.
        f.node.peers_out = 8;
        f.node.user_agent = "/Zeltar:1.0/";
        // Height and time become the block count and last block time that are checked further
        // down.
        f.attach(120, 1'700'000'000);
        // The same version as About gives, its commit included.
        QCOMPARE(LabelText(f, "clientVersion"), QString::fromStdString(FullVersionWithCommit()));
        QCOMPARE(LabelText(f, "clientUserAgent"), QStringLiteral("/Zeltar:1.0/"));
        QCOMPARE(LabelText(f, "dataDir"), f.client.dataDirText());
        QCOMPARE(LabelText(f, "blocksDir"), f.client.blocksDirText());
        // The start time differs from run to run, so only its format is tested: the text must
        // parse back as a Qt::TextDate.
        QVERIFY(QDateTime::fromString(LabelText(f, "startupTime"), Qt::TextDate).isValid());
        QCOMPARE(LabelText(f, "networkName"), QStringLiteral("regtest"));
        QCOMPARE(LabelText(f, "numberOfConnections"), QStringLiteral("8 (In: 0 / Out: 8)"));
        QCOMPARE(LabelText(f, "localAddresses"), QStringLiteral("None"));
        // The fake's flag and the slot's argument are changed together, so the window gets the
        // same answer from either source.
        f.node.network_enabled = false;
        f.console->setNetworkActive(false);
        QCOMPARE(LabelText(f, "numberOfConnections"), QStringLiteral("8 (In: 0 / Out: 8) (Network activity disabled)"));

        CNetAddr i2p;
        QVERIFY(i2p.SetSpecial(I2P_ADDRESS.toStdString()));
        // The false argument turns off name lookup, so the test needs no DNS. The two entries
        // cover both forms of the label: port 8333 is appended to the address, while port 0 leaves
        // the bare address.
        f.node.local_addresses[LookupHost("1.2.3.4", false).value()] = {SCORE_MANUAL, 8333};
        f.node.local_addresses[i2p] = {SCORE_MANUAL, 0};
        f.node.peers_in = 2;
        // Changing the fake's fields sends no signal; this call is what refreshes both labels. The
        // total of 10 agrees with 2 inbound and 8 outbound, and the network is still off, so that
        // suffix remains.
        f.console->setNumConnections(10);
        QCOMPARE(LabelText(f, "localAddresses"), QStringLiteral("1.2.3.4:8333, ") + I2P_ADDRESS);
        QCOMPARE(LabelText(f, "numberOfConnections"), QStringLiteral("10 (In: 2 / Out: 8) (Network activity disabled)"));

        // Only block sync reports move the block lines.
        const QString tip_time{QDateTime::fromSecsSinceEpoch(1'700'000'000).toString(Qt::TextDate)};
        // Formatted through local time just like the label, so the result does not depend on the
        // machine's time zone.
        QCOMPARE(LabelText(f, "numberOfBlocks"), QStringLiteral("120"));
        QCOMPARE(LabelText(f, "lastBlockTime"), tip_time);
        // Both header reports carry a larger height and a different time than the tip, so a report
        // that got through would show in one of the two labels.
        f.console->setNumBlocks(500, QDateTime::currentDateTime(), 0.5, SyncType::HeaderSync);
        f.console->setNumBlocks(600, QDateTime::currentDateTime(), 0.5, SyncType::HeaderPresync);
        QCOMPARE(LabelText(f, "numberOfBlocks"), QStringLiteral("120"));
        QCOMPARE(LabelText(f, "lastBlockTime"), tip_time);
        f.console->setNumBlocks(121, QDateTime::fromSecsSinceEpoch(1'700'000'600), 0.5, SyncType::BlockSync);
        QCOMPARE(LabelText(f, "numberOfBlocks"), QStringLiteral("121"));

        QCOMPARE(LabelText(f, "mempoolSize"), QStringLiteral("N/A"));
        // Units are decimal and chosen from the byte count before rounding: 999'999 is below one
        // million, stays in kB and rounds up to 1000.00, while 1'000'000 becomes 1.00 MB. The last
        // row goes from MB back to kB, so the unit must be chosen anew on each call.
        const std::vector<std::tuple<long, size_t, size_t, QString>> pools{
            {5, 999'999, 300'000'000, "1000.00 kB / 300.00 MB"},
            {6, 1'000'000, 300'000'000, "1.00 MB / 300.00 MB"},
            {0, 523'456, 5'000'000, "523.46 kB / 5.00 MB"},
        };
        for (const auto& [count, usage, limit, text] : pools) {
            f.console->setMempoolSize(count, usage, limit);
            QCOMPARE(LabelText(f, "mempoolNumberTxs"), QString::number(count));
            QCOMPARE(LabelText(f, "mempoolSize"), text);
        }

        // A window of its own shows no alerts.
        Q_EMIT f.client.alertsChanged(QStringLiteral("a warning"));
        QVERIFY(f.find<QLabel>("label_alerts")->isHidden());
    }

    // Counterpart to the end of titleAndInformation: with a parent widget the console shows the
    // alerts itself.
    void alertsWhenEmbedded()
    {
        // Set before the window is built. settingsOfEachMode uses the same pair of option and
        // parent widget for the embedded mode.
        globalArgs.ForceSetOption("-disablewallet", "1");
        // Declared before the fixture so that it is destroyed after it. The console is owned by
        // the fixture's unique_ptr and is also a child of this widget; a parent that went first
        // would delete it, and the pointer would then delete it again.
        QWidget main_window;
        ConsoleFixture f{&main_window};
        f.attach();
        auto* alerts{f.find<QLabel>("label_alerts")};
        QVERIFY(!alerts->isHidden());
        // No alertsChanged has been emitted by the test so far, so attach itself must have fetched
        // the current text.
        QCOMPARE(alerts->text(), QStringLiteral("translated warning text"));
        // An empty text hides the label, and the next non-empty one must bring it back.
        Q_EMIT f.client.alertsChanged(QString{});
        QVERIFY(alerts->isHidden());
        Q_EMIT f.client.alertsChanged(QStringLiteral("later"));
        QVERIFY(!alerts->isHidden());
        QCOMPARE(alerts->text(), QStringLiteral("later"));
    }

    void trafficPage()
    {
        ConsoleFixture f;
        // Set before attach, which must show the current totals without waiting for a bytesChanged
        // signal.
        f.node.bytes_received = 2'500'000;
        f.node.bytes_sent = 1'500;
        auto* graph{f.find<TrafficGraphWidget>("trafficGraph")};
        QCOMPARE(LabelText(f, "lblGraphRange"), QStringLiteral("30 m"));
        QCOMPARE(graph->graphRange(), 30min);
        f.attach();
        QCOMPARE(LabelText(f, "lblBytesIn"), GUIUtil::byteCountText(2'500'000));
        QCOMPARE(LabelText(f, "lblBytesOut"), GUIUtil::byteCountText(1'500));
        // The order is received, then sent. The fake's own counters keep their old values, so the
        // labels must come from the signal's arguments, and 3'000'000'000 does not fit a signed
        // 32-bit int.
        Q_EMIT f.client.bytesChanged(7'000, 3'000'000'000);
        QCOMPARE(LabelText(f, "lblBytesIn"), GUIUtil::byteCountText(7'000));
        QCOMPARE(LabelText(f, "lblBytesOut"), GUIUtil::byteCountText(3'000'000'000));

        auto* slider{f.find<QSlider>("sldGraphRange")};
        // Five minutes per step: 13 gives 65 minutes, shown as "1 h 5 m", and 288 gives a full day
        // without an hour part. Neighbouring values differ, and the first differs from the initial
        // 6, because setValue emits nothing when the value stays the same.
        const std::vector<std::tuple<int, QString, std::chrono::minutes>> ranges{{1, "5 m", 5min}, {13, "1 h 5 m", 65min}, {288, "1 d", 24h}, {6, "30 m", 30min}};
        for (const auto& [value, text, range] : ranges) {
            slider->setValue(value);
            QCOMPARE(LabelText(f, "lblGraphRange"), text);
            QCOMPARE(graph->graphRange(), range);
        }

        f.node.bytes_received += 4'000;
        // Takes a sample directly instead of waiting for the graph's timer. The check that follows
        // makes sure there is something to clear, or the empty lists after the click would prove
        // nothing.
        graph->updateRates();
        QVERIFY(!graph->samplesIn().isEmpty());
        f.find<QPushButton>("btnClearTrafficGraph")->click();
        QVERIFY(graph->samplesIn().isEmpty());
        QVERIFY(graph->samplesOut().isEmpty());
    }

    // The console writes its settings as it is taken down, so each window lives in a block of its
    // own and the stored values are checked only after that block ends.
    void settingsOfEachMode()
    {
        // A window of its own, first start: centred, and the four keys of its mode written.
        {
            ConsoleFixture f;
            const QPoint centre{QGuiApplication::primaryScreen()->availableGeometry().center()};
            // Integer division when centring odd sizes can be off by a pixel in each direction,
            // hence the tolerance of 2 for x and y together.
            QVERIFY((f.console->frameGeometry().center() - centre).manhattanLength() <= 2);
        }
        QCOMPARE(SettingKeys(), QStringList({"PeersTabBanlistHeaderState", "PeersTabPeerHeaderState", "RPCConsoleWindowGeometry",
                                             "RPCConsoleWindowPeersTabSplitterSizes"}));
        // A stored geometry is restored.
        {
            ConsoleFixture f;
            // Nothing is stored at this point; the geometry is saved when the block ends and read
            // by the constructor in the next block.
            f.console->setGeometry(40, 50, 700, 400);
        }
        {
            ConsoleFixture f;
            QCOMPARE(f.console->geometry(), QRect(40, 50, 700, 400));
        }

        // Without this the keys of the separate window would still be there and appear in the
        // embedded mode's list.
        QSettings().clear();
        globalArgs.ForceSetOption("-disablewallet", "1");
        {
            QWidget main_window;
            ConsoleFixture f{&main_window};
        }
        // An embedded console stores no geometry, and its splitter key differs from the window's,
        // so the two modes do not overwrite each other's sizes. The two header keys are shared.
        QCOMPARE(SettingKeys(), QStringList({"PeersTabBanlistHeaderState", "PeersTabPeerHeaderState", "RPCConsoleWidgetPeersTabSplitterSizes"}));
    }

    void headerStatesAndRefresh()
    {
        // Neither value is a state QHeaderView can restore. The two texts differ, so mixing up the
        // peer and ban keys on the way back would be noticed.
        QSettings().setValue(QStringLiteral("PeersTabPeerHeaderState"), QByteArray("peer state"));
        QSettings().setValue(QStringLiteral("PeersTabBanlistHeaderState"), QByteArray("ban state"));
        {
            // Never shown: what was read goes back; states that do not restore give the default widths.
            ConsoleFixture f;
            // The columns come from the client's table models, so there are no widths to check
            // before this.
            f.attach();
            auto* peers{f.find<QTableView>("peerWidget")};
            auto* bans{f.find<QTableView>("banlistWidget")};
            QCOMPARE(peers->columnWidth(int(PeerTableModel::Column::Address)), 200);
            QCOMPARE(peers->columnWidth(int(PeerTableModel::Column::UserAgent)), 150);
            QCOMPARE(peers->columnWidth(int(PeerTableModel::Column::Ping)), 80);
            // The address column then follows its contents.
            QCOMPARE(bans->horizontalHeader()->sectionResizeMode(0), QHeaderView::ResizeToContents);
            QCOMPARE(bans->columnWidth(1), 250);
        }
        QCOMPARE(QSettings().value(QStringLiteral("PeersTabPeerHeaderState")).toByteArray(), QByteArray("peer state"));
        QCOMPARE(QSettings().value(QStringLiteral("PeersTabBanlistHeaderState")).toByteArray(), QByteArray("ban state"));

        // Declared outside the block because the setting is written only when the fixture is
        // destroyed.
        QByteArray hidden_state;
        {
            ConsoleFixture f;
            f.attach();
            auto* timer{f.client.peerTableModel()->findChild<QTimer*>()};
            // Attaching alone must not start the peer refresh; it runs only while the window is
            // shown.
            QVERIFY(!timer->isActive());
            f.console->show();
            QVERIFY(timer->isActive());
            auto* peers{f.find<QTableView>("peerWidget")};
            peers->setColumnWidth(int(PeerTableModel::Column::Address), 321);
            f.console->hide();
            QVERIFY(!timer->isActive());
            // Taken after the hide and before the next width change, so it equals what the hide
            // must have recorded.
            hidden_state = peers->horizontalHeader()->saveState();
            // Later changes are not taken: only a hide reads the headers.
            peers->setColumnWidth(int(PeerTableModel::Column::Address), 123);
        }
        QCOMPARE(QSettings().value(QStringLiteral("PeersTabPeerHeaderState")).toByteArray(), hidden_state);
        // A third window reads the stored state: 321 is the width at the hide, where 123 would
        // mean the later change was saved and 200 that nothing was restored.
        ConsoleFixture next;
        next.attach();
        QCOMPARE(next.find<QTableView>("peerWidget")->columnWidth(int(PeerTableModel::Column::Address)), 321);
    }

    // Taking the client model away must wait for a command that is still running, since the
    // console thread uses the node until it returns.
    void detachJoinsTheConsoleThread()
    {
        ConsoleFixture f;
        f.attach();
        f.enter(QStringLiteral("slow"));
        // Waits until the node has recorded the call, so the console thread is busy with "slow"
        // before the model is removed.
        QTRY_COMPARE(f.node.rpcCalls().size(), size_t{1});
        // The release needs a thread of its own because setClientModel below blocks the GUI thread
        // until the console thread ends. It may come early without harm: the fake keeps the
        // release as a flag, so a wait that starts later returns at once.
        std::thread release{[&] { f.node.releaseSlow(); }};
        f.console->setClientModel(nullptr);
        // Read directly after the call, with no event loop in between. The flag is set just before
        // "slow" returns, so it is certain to be true only if setClientModel joined the thread.
        QVERIFY(f.node.slow_done);
        release.join();
    }
};

ZELTAR_GUI_TEST(RPCConsoleFormTests)

#include "rpcconsole_tests.moc"
