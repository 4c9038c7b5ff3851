// How the main window follows the node through its client model: the sync display and the
// overlay it feeds, the connections icon and its menu, the proxy icon, the window title, the
// node's progress dialog, the tray menu, the shutdown poll and the detach at shutdown.
#include <qt/test/guitest.h>
#include <qt/test/mainwindowfixture.h>

#include <netbase.h>
#include <qt/clientmodel.h>
#include <qt/modaloverlay.h>
#include <qt/optionsmodel.h>
#include <qt/rpcconsole.h>
#include <qt/zeltargui.h>

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>

#include <cstdint>
#include <limits>

namespace {

constexpr auto BLOCKS{SyncType::BlockSync};
constexpr auto HEADERS{SyncType::HeaderSync};
constexpr auto PRESYNC{SyncType::HeaderPresync};
constexpr auto IBD{SynchronizationState::INITIAL_DOWNLOAD};

// Counted back from WINDOW_NOW instead of the real clock, so that limits such as 5400 against 5399
// seconds do not depend on how fast the test runs.
QDateTime SecondsAgo(int64_t seconds)
{
    return QDateTime::fromSecsSinceEpoch(WINDOW_NOW - seconds);
}

// Read from the active chain's parameters, so ages given as a number of missing headers stay right
// whichever chain is selected.
int64_t Spacing()
{
    return GetChainParams().consensus.powTargetSpacing;
}

// Finds the dialog among the application's top-level widgets, as the window hands out no pointer
// to it. Returns null when there is none.
QProgressDialog* ProgressDialog()
{
    // A dialog released with deleteLater stays in the widget list until its deletion event is
    // handled. Handling those events first keeps an old dialog from being found in place of a new
    // one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog{qobject_cast<QProgressDialog*>(widget)}) return dialog;
    }
    return nullptr;
}

} // namespace

// The tests change fields of the fixture's node directly, which by itself tells the window
// nothing. It learns of a change through a direct call, a signal the test emits, or its own
// polling while the event loop runs.
class ZeltarGUINodeStateTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The limit is 90 minutes, which is 5400 seconds: a tip exactly that old counts as behind, and
    // one second less counts as up to date.
    void behindFromNinetyMinutesThenUpToDate()
    {
        MainWindow w;
        ZeltarGUI& gui{w.attach()};
        gui.setNumBlocks(150, SecondsAgo(5400), 0.1234567896, BLOCKS, IBD);
        QVERIFY(!w.progressLabel()->isHidden());
        QVERIFY(!w.progressBar()->isHidden());
        QCOMPARE(w.progressBar()->format(), QString("90 minutes behind"));
        // The bar works in billionths. 0.1234567896 gives 123456789.6, and adding 0.5 makes
        // 123456790.1, so the last digits tell rounding from plain truncation.
        QCOMPARE(w.progressBar()->maximum(), 1'000'000'000);
        // progress × 10^9 + 0.5, truncated.
        QCOMPARE(w.progressBar()->value(), 123'456'790);
        // The icon, the label and the bar share one text, so each of the three is compared with
        // the same string.
        const QString behind_tip{"<nobr>Catching up…<br>Processed 150 blocks of transaction history.<br>Last received block was generated 90 minutes ago."
                                 "<br>Transactions after this will not yet be visible.</nobr>"};
        QCOMPARE(w.blocksIcon()->toolTip(), behind_tip);
        QCOMPARE(w.progressLabel()->toolTip(), behind_tip);
        QCOMPARE(w.progressBar()->toolTip(), behind_tip);
        QVERIFY(w.shows(w.blocksIcon(), ":/animation/spinner-000"));
        QVERIFY(w.overlay()->isLayerShown());

        // An automatic show does not bring back an overlay the user closed.
        w.overlay()->closeClicked();
        // Another block while still 90 minutes behind: this report would show the overlay if the
        // user had not closed it.
        gui.setNumBlocks(151, SecondsAgo(5400), 0.2, BLOCKS, IBD);
        QVERIFY(!w.overlay()->isLayerShown());
        // The user's own toggle, unlike a report, does bring the overlay back.
        w.overlay()->toggleVisibility();
        QVERIFY(w.overlay()->isLayerShown());

        // A progress of 0.99 does not keep the bar on screen once the tip counts as recent.
        gui.setNumBlocks(152, SecondsAgo(5399), 0.99, BLOCKS, SynchronizationState::POST_INITIAL_DOWNLOAD);
        QVERIFY(w.shows(w.blocksIcon(), ":/icons/synced"));
        const QString synced_tip{"<nobr>Up to date.<br>Processed 152 blocks of transaction history.</nobr>"};
        QCOMPARE(w.blocksIcon()->toolTip(), synced_tip);
        QCOMPARE(w.progressLabel()->toolTip(), synced_tip);
        QCOMPARE(w.progressBar()->toolTip(), synced_tip);
        QVERIFY(w.progressLabel()->isHidden());
        QVERIFY(w.progressBar()->isHidden());
        // Catching up hides the overlay even though the user had opened it by hand.
        QVERIFY(!w.overlay()->isLayerShown());
    }

    // The spinner has 36 pictures, 000 to 035, and moves by one for each report with a new block
    // count. A stalled sync therefore shows a spinner that stands still.
    void spinnerAdvancesOncePerNewCount()
    {
        MainWindow w;
        ZeltarGUI& gui{w.attach()};
        gui.setNumBlocks(100, SecondsAgo(86'400), 0.5, BLOCKS, IBD);
        QVERIFY(w.shows(w.blocksIcon(), ":/animation/spinner-000"));
        // The same count again is no progress.
        gui.setNumBlocks(100, SecondsAgo(86'000), 0.5, BLOCKS, IBD);
        QVERIFY(w.shows(w.blocksIcon(), ":/animation/spinner-000"));
        // Counts 101 to 135 bring frames 1 to 35, one step each. The picture number is padded to
        // three digits, so frame 7 is spinner-007.
        for (int frame{1}; frame < 36; ++frame) {
            gui.setNumBlocks(100 + frame, SecondsAgo(86'400), 0.5, BLOCKS, IBD);
            QVERIFY2(w.shows(w.blocksIcon(), QString(":/animation/spinner-%1").arg(frame, 3, 10, QLatin1Char('0'))), qPrintable(QString::number(frame)));
        }
        // The 37th new count starts the turn again.
        gui.setNumBlocks(200, SecondsAgo(86'400), 0.5, BLOCKS, IBD);
        // The count jumped from 135 to 200, yet the spinner moved one step only, from 035 round to
        // 000: it counts reports with a new number, not blocks.
        QVERIFY(w.shows(w.blocksIcon(), ":/animation/spinner-000"));
    }

    // The expected label "before" is the marker set by the test and means the label was not
    // touched. display_updated tells whether the report got as far as the tooltip of the blocks
    // icon.
    void progressLabelFollowsTheBlockSource_data()
    {
        QTest::addColumn<bool>("loading");
        QTest::addColumn<int>("peers");
        QTest::addColumn<int>("synctype");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("display_updated");
        QTest::newRow("network, block") << false << 2 << int(BLOCKS) << "Synchronizing with network…" << true;
        // Headers from the network leave the main display alone when few are missing, in contrast
        // to headers read from disk two rows below.
        QTest::newRow("network, headers near") << false << 2 << int(HEADERS) << "before" << false;
        QTest::newRow("disk, block") << true << 0 << int(BLOCKS) << "Processing blocks on disk…" << true;
        QTest::newRow("disk, headers") << true << 0 << int(HEADERS) << "Indexing blocks on disk…" << true;
        // Loading from disk takes precedence over the two connected peers, and a pre-sync report
        // is labelled like any other header report.
        QTest::newRow("disk, presync") << true << 2 << int(PRESYNC) << "Indexing blocks on disk…" << true;
        QTest::newRow("none, block") << false << 0 << int(BLOCKS) << "Connecting to peers…" << true;
        QTest::newRow("none, headers") << false << 0 << int(HEADERS) << "before" << false;
        QTest::newRow("none, presync") << false << 0 << int(PRESYNC) << "before" << false;
    }
    void progressLabelFollowsTheBlockSource()
    {
        QFETCH(bool, loading);
        QFETCH(int, peers);
        QFETCH(int, synctype);
        QFETCH(bool, display_updated);
        MainWindow w;
        // The best header is recent, so no header progress overwrites the label.
        w.node.best_header = std::pair<int, int64_t>{300, WINDOW_NOW - 60};
        // Attaching already updates the display, so the marker text and the old tooltip are taken
        // after it. No event loop runs before the report, so the window cannot notice the new
        // source any earlier.
        ZeltarGUI& gui{w.attach()};
        w.node.blocks_loading = loading;
        w.node.peers_out = size_t(peers);
        w.progressLabel()->setText("before");
        w.window->statusBar()->showMessage("a status tip");
        const QString tip_before{w.blocksIcon()->toolTip()};
        gui.setNumBlocks(300, SecondsAgo(30), 0.9, static_cast<SyncType>(synctype), IBD);
        QTEST(w.progressLabel()->text(), "label");
        // The report brings count 300 and a new age, so a tooltip that was rebuilt differs from
        // the one saved before.
        QCOMPARE(w.blocksIcon()->toolTip() != tip_before, display_updated);
        // Every report but the overlay's alone clears the temporary message.
        QCOMPARE(w.window->statusBar()->currentMessage().isEmpty(), true);
    }

    // No report and no signal follows the attach; the test only changes the node. The label can
    // change only if the window looks at the block source again by itself.
    void loadingEndAtTheSameTipLeavesTheDiskLabel()
    {
        // The load at startup can end with no new tip: the window must not keep saying it is on disk.
        MainWindow w;
        w.node.blocks_loading = true;
        // A recent best header: no header progress takes the label.
        w.node.best_header = std::pair<int, int64_t>{1, WINDOW_NOW - 60};
        // One block, a day old, at progress 0.25. This has to be set before attach, as the first
        // display is made from it.
        w.tips = {1, WINDOW_NOW - 86'400, 1, WINDOW_NOW - 86'400, 0.25};
        w.attach();
        QCOMPARE(w.progressLabel()->text(), QString("Processing blocks on disk…"));
        QCOMPARE(w.progressBar()->format(), QString("24 hours behind"));
        w.node.blocks_loading = false;
        // Waiting runs the event loop, which gives the window time to notice. With loading over
        // and no peers there is no block source left, so it speaks of connecting.
        QTRY_COMPARE_WITH_TIMEOUT(w.progressLabel()->text(), QString("Connecting to peers…"), 30000);
        QCOMPARE(w.progressBar()->format(), QString("24 hours behind"));
        // 0.25 of the bar's 1'000'000'000. The new label must not disturb the progress already
        // shown.
        QCOMPARE(w.progressBar()->value(), 250'000'000);
        QVERIFY(!w.progressBar()->isHidden());
        QVERIFY(w.blocksIcon()->toolTip().contains("Processed 1 block of transaction history."));
        // Peers make the network the source, with no new tip either.
        w.node.peers_out = 1;
        QTRY_COMPARE_WITH_TIMEOUT(w.progressLabel()->text(), QString("Synchronizing with network…"), 30000);
    }

    // The limit is strict: 25 missing headers bring the percentage, 24 do not. With 25 missing,
    // header tip 75 is 75 of an estimated 100, shown as 75.0%.
    void headerProgressOnlyWithMoreThan24Missing_data()
    {
        QTest::addColumn<int>("synctype");
        QTest::addColumn<int>("missing");
        QTest::addColumn<QString>("label");
        QTest::newRow("headers, 25 missing") << int(HEADERS) << 25 << "Syncing Headers (75.0%)…";
        QTest::newRow("headers, 24 missing") << int(HEADERS) << 24 << "before";
        // With 25 missing, the header text takes the label even on a block report, which with 24
        // missing keeps its usual network text.
        QTest::newRow("block, 25 missing") << int(BLOCKS) << 25 << "Syncing Headers (75.0%)…";
        QTest::newRow("block, 24 missing") << int(BLOCKS) << 24 << "Synchronizing with network…";
        QTest::newRow("presync, 25 missing") << int(PRESYNC) << 25 << "Pre-syncing Headers (75.0%)…";
        QTest::newRow("presync, 24 missing") << int(PRESYNC) << 24 << "before";
    }
    void headerProgressOnlyWithMoreThan24Missing()
    {
        QFETCH(int, synctype);
        QFETCH(int, missing);
        MainWindow w;
        // Header tip 75 with its time `missing` spacings ago: 75 of an estimated 100 (or 99) headers.
        const int64_t age{missing * Spacing() + Spacing() / 2};
        // The extra half spacing keeps the age clear of a boundary: 25.5 spacings divided by one
        // spacing truncates to 25, and 24.5 to 24.
        w.node.best_header = std::pair<int, int64_t>{75, WINDOW_NOW - age};
        ZeltarGUI& gui{w.attach()};
        // One peer makes the network the block source. Without it, a block report would say that
        // the window is connecting to peers.
        w.node.peers_in = 1;
        w.progressLabel()->setText("before");
        // A pre-sync report carries the header's own height and time.
        gui.setNumBlocks(75, SecondsAgo(static_cast<SyncType>(synctype) == PRESYNC ? age : 30), 0.5, static_cast<SyncType>(synctype), IBD);
        QTEST(w.progressLabel()->text(), "label");
    }

    // The icon steps up at 1, 4, 7 and 10 connections, and the rows stand on both sides of these
    // limits. 125 shows that there is no step beyond the last.
    void connectionIconByCount_data()
    {
        QTest::addColumn<qulonglong>("peers");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("tip");
        const QString tail{"<br>Click for more actions.</nobr>"};
        QTest::newRow("0") << 0ull << ":/icons/connect_0" << "<nobr>0 active connections to Zeltar network." + tail;
        QTest::newRow("1") << 1ull << ":/icons/connect_1" << "<nobr>1 active connection to Zeltar network." + tail;
        QTest::newRow("3") << 3ull << ":/icons/connect_1" << "<nobr>3 active connections to Zeltar network." + tail;
        QTest::newRow("4") << 4ull << ":/icons/connect_2" << "<nobr>4 active connections to Zeltar network." + tail;
        QTest::newRow("6") << 6ull << ":/icons/connect_2" << "<nobr>6 active connections to Zeltar network." + tail;
        QTest::newRow("7") << 7ull << ":/icons/connect_3" << "<nobr>7 active connections to Zeltar network." + tail;
        QTest::newRow("9") << 9ull << ":/icons/connect_3" << "<nobr>9 active connections to Zeltar network." + tail;
        QTest::newRow("10") << 10ull << ":/icons/connect_4" << "<nobr>10 active connections to Zeltar network." + tail;
        QTest::newRow("125") << 125ull << ":/icons/connect_4" << "<nobr>125 active connections to Zeltar network." + tail;
        // A count that reads back negative; the toolkit fills no negative %n, so only the icon is checked.
        QTest::newRow("-5") << qulonglong(std::numeric_limits<size_t>::max() - 4) << ":/icons/connect_4" << QString();
    }
    // The row named -5 passes the largest size_t less 4, which read as a signed number is -5. It
    // matches none of the lower ranges and ends at the fullest icon.
    void connectionIconByCount()
    {
        QFETCH(qulonglong, peers);
        QFETCH(QString, icon);
        MainWindow w;
        ZeltarGUI& gui{w.attach()};
        // Changed only after attach, so the icon the window set at that time cannot be the one
        // being checked, except where the count is the same.
        w.node.peers_in = size_t(peers);
        // The argument is not read: the window asks the model again.
        gui.setNumConnections(0);
        QFETCH(QString, tip);
        QVERIFY(w.shows(w.connectionsIcon(), icon));
        // An empty expected tip marks a row in which only the icon counts.
        if (!tip.isEmpty()) QCOMPARE(w.connectionsIcon()->toolTip(), tip);
    }

    // Triggering the entry only sends a request to the node. The icon and the menu change when the
    // node reports its new state, so the test plays both halves itself.
    void networkMenuSwitchesTheOtherWay()
    {
        MainWindow w;
        w.node.peers_in = 4;
        ZeltarGUI& gui{w.attach()};
        QMenu* menu{w.networkMenu()};
        QVERIFY(menu);
        QCOMPARE(ActionTexts(menu), (QStringList{"Show Peers tab", "Disable network activity"}));
        menu->actions().at(1)->trigger();
        QCOMPARE(w.node.networkRequests(), std::vector<bool>{false});

        // The node's answer comes back through the model and rebuilds the menu.
        w.node.network_enabled = false;
        // The fixture's node does not announce the change made above, so the signal is emitted by
        // hand. The state is set first, so that whoever asks the node on this signal gets the new
        // value.
        Q_EMIT w.client->networkActiveChanged(false);
        QVERIFY(w.shows(w.connectionsIcon(), ":/icons/network_disabled"));
        QCOMPARE(w.connectionsIcon()->toolTip(), QString("<nobr>Network activity disabled.<br>Click for more actions.</nobr>"));
        QCOMPARE(ActionTexts(menu), (QStringList{"Show Peers tab", "Enable network activity"}));
        // The action is fetched from the menu again because the rebuild may have replaced it. The
        // menu object itself stays the same.
        menu->actions().at(1)->trigger();
        QCOMPARE(w.node.networkRequests(), (std::vector<bool>{false, true}));

        // The peers entry opens the node window on its peers tab.
        QSignalSpy shown{&gui, &ZeltarGUI::consoleShown};
        menu->actions().at(0)->trigger();
        RPCConsole* console{MainWindow::nodeWindow()};
        QVERIFY(console && console->isVisible());
        QCOMPARE(console->findChild<QTabWidget*>("tabWidget")->currentIndex(), int(RPCConsole::TabTypes::Peers));
        QCOMPARE(shown.count(), 1);
        QCOMPARE(shown.at(0).at(0).value<RPCConsole*>(), console);
    }

    void proxyIconKeepsItsFirstAddress()
    {
        MainWindow w;
        Proxy proxy;
        proxy.proxy = LookupNumeric("127.0.0.1", 9050);
        w.node.proxy_ipv4 = proxy;
        proxy.proxy = LookupNumeric("[::1]", 9050);
        w.node.proxy_ipv6 = proxy;
        ZeltarGUI& gui{w.attach()};
        QVERIFY(!w.proxyIcon()->isHidden());
        QVERIFY(w.shows(w.proxyIcon(), ":/icons/proxy"));
        QCOMPARE(w.proxyIcon()->toolTip(), QString("Proxy is <b>enabled</b>: 127.0.0.1:9050"));

        proxy.proxy = LookupNumeric("10.0.0.1", 1080);
        w.node.proxy_ipv4 = proxy;
        // Detaching and attaching again makes the window read the node's proxies anew; changing
        // the fields alone would not.
        gui.setClientModel(nullptr);
        gui.setClientModel(w.client.get(), &w.tips);
        QCOMPARE(w.proxyIcon()->toolTip(), QString("Proxy is <b>enabled</b>: 127.0.0.1:9050"));

        // Without both proxies the icon goes.
        w.node.proxy_ipv6.reset();
        gui.setClientModel(nullptr);
        gui.setClientModel(w.client.get(), &w.tips);
        // IPv4 still has its proxy here. Losing the IPv6 one is enough to hide the icon.
        QVERIFY(w.proxyIcon()->isHidden());
    }

    void titleCarriesTheChain()
    {
        MainWindow w;
        w.attach();
        QCOMPARE(w.window->windowTitle(), QString("Zeltar Core - [regtest]"));
    }

    // Only a value of 0 creates the dialog. A report of 50 or 100 with none open is ignored, which
    // is why the first two calls must leave nothing behind.
    void progressDialogFromZeroToHundred()
    {
        MainWindow w;
        ZeltarGUI& gui{w.attach()};
        gui.showProgress("Verifying blocks…", 50);
        gui.showProgress("Verifying blocks…", 100);
        QVERIFY(!ProgressDialog());

        gui.showProgress("Verifying blocks…", 0);
        QProgressDialog* dialog{ProgressDialog()};
        QVERIFY(dialog);
        QCOMPARE(dialog->labelText(), QString("Verifying blocks…"));
        QCOMPARE(dialog->minimum(), 0);
        QCOMPARE(dialog->maximum(), 100);
        QCOMPARE(dialog->value(), 0);
        // With Qt's default the dialog would wait some seconds before showing itself; 0 makes it
        // appear at once.
        QCOMPARE(dialog->minimumDuration(), 0);
        QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
        // With automatic closing off, reaching 100 does not close the dialog by itself: the window
        // has to do it. There is no button either, so the user cannot cancel the work.
        QVERIFY(!dialog->autoClose());
        QVERIFY(!dialog->findChild<QPushButton*>());
        // Turns null when the dialog is destroyed. The deletion is deferred, so the raw pointer
        // may still be asked for its visibility right after the call with 100, and the wait below
        // then lets the deletion happen.
        QPointer<QProgressDialog> watched{dialog};
        gui.showProgress("Verifying blocks…", 50);
        QCOMPARE(dialog->value(), 50);
        gui.showProgress("Verifying blocks…", 100);
        QVERIFY(!dialog->isVisible());
        QTRY_VERIFY(watched.isNull());
    }

    // The window asks the node on each call. While no shutdown is requested the call changes
    // nothing; afterwards it hides the node window and asks once for the application to quit.
    void detectShutdownHidesTheNodeWindowAndQuits()
    {
        MainWindow w;
        ZeltarGUI& gui{w.attach()};
        QSignalSpy quit{&gui, &ZeltarGUI::quitRequested};
        gui.showDebugWindow();
        RPCConsole* console{MainWindow::nodeWindow()};
        QVERIFY(console->isVisible());
        gui.detectShutdown();
        QCOMPARE(quit.count(), 0);
        QVERIFY(console->isVisible());
        w.node.shutdown_requested = true;
        gui.detectShutdown();
        QCOMPARE(quit.count(), 1);
        QVERIFY(!console->isVisible());
    }

    void optionsDecideTrayIconAndMaskedValues()
    {
        // Options are kept in QSettings, so values left by another test would show here. The
        // second clear at the end does the same for the tests that follow.
        QSettings().clear();
        WindowNode options_node;
        OptionsModel options{options_node};
        QVERIFY(options.writeOption(OptionsModel::ShowTrayIcon, false));
        QVERIFY(options.writeOption(OptionsModel::MaskValues, true));
        // Declared after the options and their node, so it is destroyed before them and never
        // holds a model that is already gone.
        MainWindow w{/*tray=*/true};
        // Shown first on purpose: that it is hidden after attach can then only come from the
        // option.
        w.tray()->show();
        w.attach(&options);
        QVERIFY(!w.tray()->isVisible());
        QVERIFY(w.action("&Mask values")->isChecked());
        QVERIFY(w.window->isPrivacyModeOn());
        // The window follows the option while running, with no new attach.
        QVERIFY(options.writeOption(OptionsModel::ShowTrayIcon, true));
        QVERIFY(w.tray()->isVisible());
        QSettings().clear();
    }

    void trayMenuMirrorsTheWindowAndYieldsToModalDialogs()
    {
        MainWindow w{/*tray=*/true};
        QVERIFY(w.tray());
        // No menu before the client has loaded.
        QVERIFY(!w.tray()->contextMenu() || w.tray()->contextMenu()->actions().isEmpty());
        ZeltarGUI& gui{w.attach()};
        QMenu* menu{w.tray()->contextMenu()};
        QVERIFY(menu);
        // The first entry shows or hides the window. Its text is empty until the menu is about to
        // open, because only then is it known which of the two applies.
        QStringList expected{""};
        for (const char* text : {"&Send", "&Receive", "Sign &message…", "&Verify message…", "&Options…", "Node window", "E&xit"}) {
            QAction* main_action{w.action(text)};
            QVERIFY2(main_action, text);
            expected.append(main_action->text());
        }
        QCOMPARE(ActionTexts(menu), expected);
        // The list above names eight entries, so four more are left out of it. That is why the
        // Send entry is found at index 2 and not at 1.
        QCOMPARE(menu->actions().size(), 12);

        // Emitted by hand, so the entries are refreshed as they would be before opening, without a
        // menu popping up.
        Q_EMIT menu->aboutToShow();
        QCOMPARE(menu->actions().front()->text(), QString("S&how"));
        QVERIFY(menu->actions().front()->isEnabled());
        // The wallet entries follow the window's actions, disabled without a wallet.
        QCOMPARE(menu->actions().at(2)->isEnabled(), w.action("&Send")->isEnabled());
        QVERIFY(menu->actions().back()->isEnabled());

        // A plain click on the tray icon shows the window; the menu then offers to hide it.
        Q_EMIT w.tray()->activated(QSystemTrayIcon::Context);
        // A context click only asks for the menu, so the window must stay hidden.
        QVERIFY(gui.isHidden());
        Q_EMIT w.tray()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(gui.isVisible());
        // The window must really be on screen before the menu is refreshed, or the first entry
        // might not yet offer to hide it.
        QVERIFY(QTest::qWaitForWindowExposed(&gui));
        Q_EMIT menu->aboutToShow();
        QCOMPARE(menu->actions().front()->text(), QString("&Hide"));
        menu->actions().front()->trigger();
        QVERIFY(gui.isHidden());

        QDialog modal;
        modal.setModal(true);
        modal.show();
        // Makes sure the dialog counts as the active modal one, since the next refresh depends on
        // it.
        QCOMPARE(QApplication::activeModalWidget(), &modal);
        Q_EMIT menu->aboutToShow();
        // Every entry is disabled, Exit included, so nothing in the tray menu can act behind an
        // open modal dialog.
        for (const QAction* action : menu->actions()) QVERIFY2(!action->isEnabled(), qPrintable(action->text()));
        modal.close();
        // Closing the dialog does not enable the entries by itself; they are set again the next
        // time the menu is about to open.
        Q_EMIT menu->aboutToShow();
        QVERIFY(menu->actions().front()->isEnabled());
        QVERIFY(menu->actions().back()->isEnabled());

        // Detached at shutdown, the window keeps no menus.
        gui.setClientModel(nullptr);
        // The menu object outlives the detach and is merely emptied, so the pointer taken earlier
        // may still be used.
        QVERIFY(menu->actions().isEmpty());
        QVERIFY(gui.menuBar()->actions().isEmpty());
        // Without a client model the window no longer shows itself.
        gui.showNormalIfMinimized();
        // The window was hidden through the tray menu further up, so this shows that the call did
        // not bring it back.
        QVERIFY(gui.isHidden());
    }
};

ZELTAR_GUI_TEST(ZeltarGUINodeStateTests)

#include "zeltargui_nodestate_tests.moc"
