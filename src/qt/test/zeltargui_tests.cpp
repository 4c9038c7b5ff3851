// The main window over a fake node: its actions, menus and tool bar with and without wallets,
// the page and dialog slots, closing, minimising (with a forced tray), drops, status tips,
// palette changes and the saved geometry; and the status bar's unit label.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <common/args.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/guiutil_widgets.h>
#include <qt/ipfslinksdialog.h>
#include <qt/modaloverlay.h>
#include <qt/networkstyle.h>
#include <qt/openuridialog.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/test/clientfakenode.h>
#include <qt/unitdisplaystatusbarcontrol.h>
#include <qt/utilitydialog.h>
#include <qt/zeltargui.h>
#include <qt/zeltarunits.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStyle>
#include <QStatusTipEvent>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QRegularExpression>

#include <algorithm>

#include <memory>

namespace {

/** The window over its own fake node; options and client model only when a case asks for them. */
struct WindowFixture {
    // The arguments are set before the window is constructed, because the cases without wallets
    // look at menus, status bar and central widget right after construction. The reset comes first
    // so that -disablewallet from an earlier fixture cannot leak into one that wants wallets.
    explicit WindowFixture(bool wallets = true)
    {
        globalArgs.ResetAll();
        if (!wallets) globalArgs.ForceSetOption("-disablewallet", "1");
        window = std::make_unique<ZeltarGUI>(node, style.get(), network.get());
    }
    // The order matters: the window lets go of the client model, then is destroyed while node,
    // style and models still exist. Notifications stop before the client goes, and the options go
    // last because the client was built with a raw pointer to them. A fixture that never called
    // attachClient() has a null client and skips the client steps.
    ~WindowFixture()
    {
        // As the application does at shutdown: the node window's console thread stops with the detach.
        if (client) window->setClientModel(nullptr);
        window.reset();
        if (client) client->stopNotifications();
        client.reset();
        options.reset();
        globalArgs.ResetAll();
        // Dialogs that are not children of the window outlive it. One left open here would still
        // be a top-level widget in the next case and would be counted by shown().
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(widget)) delete widget;
        }
    }
    // The options model is created first because the client model takes its pointer. Cases call
    // this after construction, so the same fixture can show how the window behaves both before and
    // after it has a model.
    void attachClient()
    {
        options = std::make_unique<OptionsModel>(node);
        client = std::make_unique<ClientModel>(node, options.get());
        window->setClientModel(client.get(), nullptr);
    }
    // A failed QVERIFY returns from the function it stands in. It is used here in a void helper,
    // so a refused setData() marks the test as failed while the calling case carries on with its
    // next line.
    void setOption(OptionsModel::OptionRow option, bool on) const { QVERIFY(options->setData(options->index(option), on)); }

    // The lookup is by exact text, so callers must pass the mnemonic ampersand and the real
    // ellipsis character: "&Options…" matches, "Options..." does not. The first match in the
    // window's object tree wins, and an unknown text gives null, which most callers dereference
    // straight away.
    QAction* action(const QString& text) const
    {
        for (QAction* found : window->findChildren<QAction*>()) {
            if (found->text() == text) return found;
        }
        return nullptr;
    }
    // Looks just at the entries of the menu bar itself, not at submenus, and compares the title
    // with its ampersand. Gives null when no title matches.
    QMenu* menu(const QString& title) const
    {
        for (QAction* entry : window->menuBar()->actions()) {
            if (entry->text() == title) return entry->menu();
        }
        return nullptr;
    }
    // Without wallets the console is the central widget; with wallets it is a top-level widget of
    // its own. The second search covers the whole application, so it relies on one fixture being
    // alive at a time; cases that need two windows put the first in an inner block.
    RPCConsole* console() const
    {
        if (auto* central{qobject_cast<RPCConsole*>(window->centralWidget())}) return central;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* found{qobject_cast<RPCConsole*>(widget)}) return found;
        }
        return nullptr;
    }
    int consoleTab() const { return console()->findChild<QTabWidget*>("tabWidget")->currentIndex(); }
    // Collects the visible top-level widgets of one type. Hidden ones are left out, so an empty
    // result means that no such dialog is open, not that none was ever created. It is static
    // because it asks the application and not this window.
    template <typename T>
    static std::vector<T*> shown()
    {
        std::vector<T*> found;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* w{qobject_cast<T*>(widget)}; w && w->isVisible()) found.push_back(w);
        }
        return found;
    }
    // The index follows the order in which the labels are found below the status bar: 0 is the
    // label whose click opens the network options, 2 the one that can open the sync overlay.
    // Adding a clickable label ahead of them shifts these numbers in the cases.
    GUIUtil::ClickableLabel* statusLabel(int index) const { return window->statusBar()->findChildren<GUIUtil::ClickableLabel*>().at(index); }

    // Members are destroyed in reverse order, so the node, style and network style stay above the
    // window, which is built from references and pointers to them. They are also ready before the
    // constructor body runs, and that body creates the window.
    ClientFakeNode node;
    const std::unique_ptr<PlatformStyle> style{PlatformStyle::create(QStringLiteral("other"))};
    const std::unique_ptr<const NetworkStyle> network{NetworkStyle::forChain(ChainType::REGTEST)};
    // Both models stay null until attachClient(); the destructor takes a non-null client as the
    // sign that there is something to detach.
    std::unique_ptr<OptionsModel> options;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<ZeltarGUI> window;
};

/** A menu's entry texts, "—" for a separator. */
QStringList Entries(const QMenu* menu)
{
    QStringList texts;
    for (const QAction* entry : menu->actions()) texts << (entry->isSeparator() ? QStringLiteral("—") : entry->text());
    return texts;
}

// The expected titles come from the console itself, so the menu checks verify that the Window menu
// lists the console's tabs in the console's own order, without fixing the wording here.
QStringList ConsoleTabTitles(const RPCConsole& console)
{
    QStringList titles;
    for (const RPCConsole::TabTypes tab : console.tabs()) titles << console.tabTitle(tab);
    return titles;
}

// The window system may expose a window some time after show(), so the helper waits. As with
// setOption(), a failed wait ends the helper and not the case that called it.
void Show(ZeltarGUI& window)
{
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
}

} // namespace

// Qt Test runs the private slots; a slot ending in _data supplies the rows for the slot of the
// same name. Cases share process-wide state, namely the settings, the global arguments, the tray
// check and the application's style and palette, so whatever a case changes there has to be put
// back by the case, by its fixture or by init().
class ZeltarGUITests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The chain is selected before any fixture creates its models and window. The application name
    // is part of where a default QSettings keeps its values, so it has to be set before init()
    // clears them.
    void initTestCase()
    {
        SelectChainParams(ChainType::REGTEST);
        QCoreApplication::setApplicationName(QStringLiteral("ZeltarGUITests"));
    }
    // Runs before each case and before each data row. Without the clear, a geometry saved by one
    // window would decide the size of the next; without the tray reset, an answer forced by a tray
    // row would stay in force for later cases.
    void init()
    {
        QSettings().clear();
        ZeltarGUI::setSystemTrayCheckForTesting({});
    }
    void cleanupTestCase() { ZeltarGUI::setSystemTrayCheckForTesting({}); }

    void withoutWalletsTheNodeWindowIsTheWindow()
    {
        WindowFixture f{false};
        QVERIFY(qobject_cast<RPCConsole*>(f.window->centralWidget()));
        QVERIFY(f.window->findChildren<QToolBar*>().isEmpty());
        QCOMPARE(Entries(f.menu("&File")), (QStringList{"&IPFS links…", "—", "E&xit"}));
        QCOMPARE(Entries(f.menu("&Settings")), QStringList{"&Options…"});
        QCOMPARE(Entries(f.menu("&Window")), QStringList({"&Minimize", "—"}) + ConsoleTabTitles(*f.console()));
        QVERIFY(!f.window->statusBar()->findChild<UnitDisplayStatusBarControl*>());
        // Only the proxy, connections and sync icons.
        QCOMPARE(f.window->statusBar()->findChildren<GUIUtil::ThemedLabel*>().size(), 3);
        // The mask-values action has no effect without wallets.
        QSignalSpy privacy{f.window.get(), &ZeltarGUI::setPrivacy};
        f.action("&Mask values")->setChecked(true);
        QCOMPARE(privacy.count(), 0);
    }

    void statusBarLayout_data()
    {
        // Each string stands for one layout item from left to right. With wallets there are 11
        // items, without them 6: the five extra ones are the leading stretch, the unit label, its
        // stretch and the two hidden icons.
        QTest::addColumn<bool>("wallets");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("wallets") << true << QStringList{"stretch", "unit", "stretch", "hidden icon", "hidden icon", "icon", "stretch", "icon", "stretch", "icon", "stretch"};
        QTest::newRow("no wallets") << false << QStringList{"icon", "stretch", "icon", "stretch", "icon", "stretch"};
    }
    void statusBarLayout()
    {
        QFETCH(bool, wallets);
        QFETCH(QStringList, items);
        WindowFixture f{wallets};
        QLayout* layout{f.statusLabel(0)->parentWidget()->layout()};
        QStringList found;
        for (int i = 0; i < layout->count(); ++i) {
            // A layout item without a widget is a spacer, so a null widget here is read as a
            // stretch and is no error.
            QWidget* widget{layout->itemAt(i)->widget()};
            if (!widget) {
                found << "stretch";
            } else if (qobject_cast<UnitDisplayStatusBarControl*>(widget)) {
                found << "unit";
            } else {
                // isHidden() reports a widget's own hidden flag, whereas isVisible() would be
                // false for everything here because the window is never shown. A clickable label
                // counts as "icon" even while hidden, so just plain icons can come out as "hidden
                // icon".
                found << (widget->isHidden() && !qobject_cast<GUIUtil::ClickableLabel*>(widget) ? "hidden icon" : "icon");
            }
        }
        QCOMPARE(found, items);
        QCOMPARE(layout->contentsMargins(), QMargins(3, 0, 3, 0));
        QCOMPARE(layout->spacing(), 3);
    }

    void progressBarStyleSheetOnlyForSegmentedStyles()
    {
        const QString before{QApplication::style()->name()};
        for (const QString& style : {QStringLiteral("Fusion"), QStringLiteral("Windows")}) {
            // The style is changed before the fixture is built, so the window is constructed under
            // it. The comparison covers both directions: Fusion must not give the segmented style
            // sheet and Windows must.
            QApplication::setStyle(style);
            WindowFixture f;
            const QString sheet{f.window->statusBar()->findChild<GUIUtil::ClickableProgressBar*>()->styleSheet()};
            QCOMPARE(sheet.startsWith("QProgressBar { background-color: #e8e8e8;"), style == "Windows");
        }
        QApplication::setStyle(before);
    }

    void actionTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tip");
        QTest::addColumn<QKeySequence>("shortcut");
        QTest::newRow("overview") << "&Overview" << "Show general overview of wallet" << QKeySequence("Alt+1");
        QTest::newRow("send") << "&Send" << "Send coins to a Zeltar address" << QKeySequence("Alt+2");
        QTest::newRow("receive") << "&Receive" << "Request payments (generates QR codes and zeltar: URIs)" << QKeySequence("Alt+3");
        QTest::newRow("history") << "&Transactions" << "Browse transaction history" << QKeySequence("Alt+4");
        QTest::newRow("exit") << "E&xit" << "Quit application" << QKeySequence("Ctrl+Q");
        QTest::newRow("mask") << "&Mask values" << "Mask the values in the Overview tab" << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M);
        QTest::newRow("about") << "&About Zeltar Core" << "Show information about Zeltar Core" << QKeySequence();
        QTest::newRow("options") << "&Options…" << "Modify configuration options for Zeltar Core" << QKeySequence();
        QTest::newRow("help") << "&Command-line options" << "Show the Zeltar Core help message to get a list with possible Zeltar command-line options" << QKeySequence();
        QTest::newRow("ipfs") << "&IPFS links…" << "Manage IPFS links anchored to Zeltar transactions" << QKeySequence();
        QTest::newRow("uri") << "Open &URI…" << "Open a zeltar: URI" << QKeySequence();
        QTest::newRow("psbt") << "Load PSBT from &clipboard…" << "Load Partially Signed Zeltar Transaction from clipboard" << QKeySequence();
    }
    // The row's text serves as the lookup key, so a renamed action shows up as a null pointer; the
    // check for it must come before the tip and shortcut are read. Rows with an empty key sequence
    // assert that the action has no shortcut.
    void actionTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, tip);
        QFETCH(QKeySequence, shortcut);
        WindowFixture f;
        QAction* action{f.action(text)};
        QVERIFY(action);
        QCOMPARE(action->statusTip(), tip);
        QCOMPARE(action->shortcut(), shortcut);
    }

    void tabActionsAndEnabledStates()
    {
        WindowFixture f;
        const QList<QAction*> tabs{f.action("&Overview"), f.action("&Send"), f.action("&Receive"), f.action("&Transactions")};
        for (QAction* tab : tabs) {
            QVERIFY(tab->isCheckable());
            QCOMPARE(tab->toolTip(), tab->statusTip());
            QVERIFY(tab->actionGroup() && tab->actionGroup()->isExclusive());
            QCOMPARE(tab->actionGroup(), tabs[0]->actionGroup());
            QVERIFY(!tab->isEnabled());
        }
        for (const char* enabled : {"E&xit", "About &Qt", "&Command-line options", "&Load PSBT from file…", "Load PSBT from &clipboard…", "&Mask values"}) {
            QVERIFY2(f.action(enabled)->isEnabled(), enabled);
        }
        // Two groups start out disabled. The first becomes enabled when the window is shown; the
        // second must stay disabled even then, which is why both lists are checked again after
        // Show().
        const QStringList until_shown{"Node window", "&About Zeltar Core", "&Options…", "&IPFS links…"};
        const QStringList disabled{"&Encrypt Wallet…", "&Backup Wallet…", "&Change Passphrase…", "Sign &message…", "&Verify message…",
                                   "&Sending addresses", "&Receiving addresses", "Open &URI…", "Close Wallet…", "Close All Wallets…",
                                   "Open Wallet", "Create Wallet…", "Restore Wallet…", "Migrate Wallet"};
        for (const QString& text : until_shown + disabled) QVERIFY2(!f.action(text)->isEnabled(), qPrintable(text));
        Show(*f.window);
        for (const QString& text : until_shown) QVERIFY2(f.action(text)->isEnabled(), qPrintable(text));
        for (const QString& text : disabled) QVERIFY2(!f.action(text)->isEnabled(), qPrintable(text));

        // Exclusive once enabled; the overlay switches the whole group.
        for (QAction* tab : tabs) tab->setEnabled(true);
        tabs[3]->trigger();
        QVERIFY(tabs[3]->isChecked());
        QVERIFY(!tabs[0]->isChecked());
        auto* overlay{f.window->findChild<ModalOverlay*>()};
        // The overlay's argument says whether it is hidden: shown, it takes the tabs away.
        overlay->slideLayer(false, true);
        QVERIFY(overlay->isLayerShown());
        for (QAction* tab : tabs) QVERIFY(!tab->isEnabled());
        overlay->slideLayer(true, true);
        for (QAction* tab : tabs) QVERIFY(tab->isEnabled());
    }

    void menusAndToolBar()
    {
        WindowFixture f;
        QStringList titles;
        for (const QAction* entry : f.window->menuBar()->actions()) titles << entry->text();
        QCOMPARE(titles, (QStringList{"&File", "&Settings", "&Window", "&Help"}));
        QCOMPARE(Entries(f.menu("&File")),
                 (QStringList{"Create Wallet…", "Open Wallet", "Close Wallet…", "Close All Wallets…", "Migrate Wallet", "—", "&Backup Wallet…",
                              "Restore Wallet…", "—", "Open &URI…", "Sign &message…", "&Verify message…", "&Load PSBT from file…",
                              "Load PSBT from &clipboard…", "—", "&IPFS links…", "—", "E&xit"}));
        QCOMPARE(Entries(f.menu("&Settings")), (QStringList{"&Encrypt Wallet…", "&Change Passphrase…", "—", "&Mask values", "—", "&Options…"}));
        QCOMPARE(Entries(f.menu("&Window")),
                 QStringList({"&Minimize", "—", "&Sending addresses", "&Receiving addresses", "—"}) + ConsoleTabTitles(*f.console()));
        QCOMPARE(Entries(f.menu("&Help")), (QStringList{"&Command-line options", "—", "&About Zeltar Core", "About &Qt"}));
        QCOMPARE(f.menu("&Window")->actions().first()->shortcut(), QKeySequence("Ctrl+M"));

        const QList<QToolBar*> bars{f.window->findChildren<QToolBar*>()};
        QCOMPARE(bars.size(), 1);
        QToolBar* bar{bars.first()};
        QCOMPARE(bar->windowTitle(), QString("Tabs toolbar"));
        QVERIFY(!bar->isMovable());
        QCOMPARE(bar->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
        // Seven entries: the four tabs at 0 to 3, then the wallet label at 5 and the wallet
        // selector at 6. A widget in a tool bar is represented by an action, so the label and
        // selector are reached through widgetForAction() and their visibility is read from the
        // actions.
        const QList<QAction*> entries{bar->actions()};
        QCOMPARE(entries.size(), 7);
        QCOMPARE(entries[0], f.action("&Overview"));
        QCOMPARE(entries[3], f.action("&Transactions"));
        QVERIFY(entries[0]->isChecked());
        auto* label{qobject_cast<QLabel*>(bar->widgetForAction(entries[5]))};
        QVERIFY(label);
        QCOMPARE(label->text(), QString("Wallet: "));
        QCOMPARE(label->buddy(), bar->widgetForAction(entries[6]));
        QVERIFY(qobject_cast<QComboBox*>(bar->widgetForAction(entries[6])));
        QVERIFY(!entries[5]->isVisible());
        QVERIFY(!entries[6]->isVisible());
    }

    void windowEntriesOpenTheNodeWindowOnTheirTab()
    {
        WindowFixture f;
        QSignalSpy shown{f.window.get(), &ZeltarGUI::consoleShown};
        const QList<QAction*> entries{f.menu("&Window")->actions()};
        const QStringList keys{"Ctrl+I", "Ctrl+T", "Ctrl+N", "Ctrl+P"};
        // The four console tabs are the last entries of the menu. With nine entries, tab 3 is
        // entry 9 - 4 + 3 = 8 and tab 0 is entry 5. Counting down leaves the console on tab 0, and
        // the Ctrl+Shift+D check below depends on that.
        for (int tab = 3; tab >= 0; --tab) {
            QAction* entry{entries[entries.size() - 4 + tab]};
            QCOMPARE(entry->shortcut(), QKeySequence(keys[tab]));
            entry->trigger();
            QVERIFY(f.console()->isVisible());
            QCOMPARE(f.consoleTab(), tab);
        }
        QCOMPARE(shown.count(), 4);
        QCOMPARE(shown.first().first().value<RPCConsole*>(), f.console());

        // Ctrl+Shift+C goes to the console; Ctrl+Shift+D keeps the last tab.
        f.console()->hide();
        // Both returns must have the same type for the lambda's result to be deduced, hence the
        // cast on the null pointer. The shortcuts are fired by emitting their signal, so no
        // keyboard focus is needed.
        const auto shortcut{[&](const QKeySequence& sequence) {
            for (QShortcut* found : f.window->findChildren<QShortcut*>()) {
                if (found->key() == sequence) return found;
            }
            return static_cast<QShortcut*>(nullptr);
        }};
        Q_EMIT shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D))->activated();
        QVERIFY(f.console()->isVisible());
        QCOMPARE(f.consoleTab(), 0);
        Q_EMIT shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C))->activated();
        QCOMPARE(f.consoleTab(), int(RPCConsole::TabTypes::Console));
        // Four menu entries and two shortcuts make six signals: consoleShown is emitted even when
        // the console is already visible, as it is for the last shortcut.
        QCOMPARE(shown.count(), 6);
    }

    void minimizeFollowsTheFocusWindow()
    {
        WindowFixture f;
        QAction* minimize{f.menu("&Window")->actions().first()};
        Show(*f.window);
        f.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
        QVERIFY(minimize->isEnabled());
        // The dialog is a child of the window but lives on the stack. Because it is declared after
        // the fixture it is destroyed first and leaves the window's list of children; declared the
        // other way round, the window would try to delete a stack object.
        QDialog dialog{f.window.get()};
        dialog.show();
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        // The active window and the action's state may not change in the same step, so the check
        // is retried while events are processed.
        QTRY_VERIFY(!minimize->isEnabled());
        dialog.hide();
        f.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
        QTRY_VERIFY(minimize->isEnabled());
        minimize->trigger();
        QTRY_VERIFY(f.window->isMinimized());
    }

    void maskValuesWithoutAWalletOnlySignals()
    {
        WindowFixture f;
        QAction* history{f.action("&Transactions")};
        // The tab is enabled and checked by hand so that the case can notice a change. Left
        // disabled and unchecked, it would look the same whether or not masking touched it.
        history->setEnabled(true);
        history->setChecked(true);
        QSignalSpy privacy{f.window.get(), &ZeltarGUI::setPrivacy};
        f.action("&Mask values")->setChecked(true);
        QCOMPARE(privacy.count(), 1);
        QCOMPARE(privacy.first().first().toBool(), true);
        QVERIFY(f.window->isPrivacyModeOn());
        QVERIFY(history->isEnabled());
        QVERIFY(history->isChecked());
        f.action("&Mask values")->setChecked(false);
        QVERIFY(!f.window->isPrivacyModeOn());
        QCOMPARE(privacy.last().first().toBool(), false);
    }

    void dialogSlots()
    {
        WindowFixture f;
        // With no client model attached, the options and about slots and the click on the label
        // must open nothing. The same calls are repeated after attachClient(), where each opens
        // its dialog.
        f.window->optionsClicked();
        f.window->aboutClicked();
        Q_EMIT f.statusLabel(0)->clicked(QPoint());
        QVERIFY(WindowFixture::shown<OptionsDialog>().empty());
        QVERIFY(WindowFixture::shown<HelpMessageDialog>().empty());

        f.attachClient();
        Q_EMIT f.statusLabel(0)->clicked(QPoint());
        const auto options{WindowFixture::shown<OptionsDialog>()};
        QCOMPARE(options.size(), size_t{1});
        QCOMPARE(options.front()->findChild<QTabWidget*>("tabWidget")->currentWidget()->objectName(), QString("tabNetwork"));
        QVERIFY(options.front()->testAttribute(Qt::WA_DeleteOnClose));
        f.window->aboutClicked();
        const auto about{WindowFixture::shown<HelpMessageDialog>()};
        QCOMPARE(about.size(), size_t{1});
        QCOMPARE(about.front()->windowModality(), Qt::ApplicationModal);

        // Two calls give two separate dialogs: an open one is not reused. They are found as
        // children of the window, so the fixture destroys them along with it.
        f.window->showIPFSLinksDialog();
        f.window->showIPFSLinksDialog();
        const auto ipfs{f.window->findChildren<IPFSLinksDialog*>()};
        QCOMPARE(ipfs.size(), 2);
        for (IPFSLinksDialog* dialog : ipfs) {
            QVERIFY(dialog->isVisible());
            QVERIFY(!dialog->isModal());
            QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        }
    }

    void syncIconOpensTheOverlayOnlyWhileSyncShows()
    {
        WindowFixture f;
        Show(*f.window);
        auto* overlay{f.window->findChild<ModalOverlay*>()};
        QSignalSpy toggled{overlay, &ModalOverlay::triggered};
        Q_EMIT f.statusLabel(2)->clicked(QPoint());
        QCOMPARE(toggled.count(), 0);
        QVERIFY(!overlay->isLayerShown());
        // The progress bar is what the click handler goes by. Showing it by hand is enough to let
        // the same click through, without any blocks or headers from the node.
        f.window->statusBar()->findChild<GUIUtil::ClickableProgressBar*>()->show();
        Q_EMIT f.statusLabel(2)->clicked(QPoint());
        QCOMPARE(toggled.count(), 1);
        QCOMPARE(toggled.first().first().toBool(), false);
    }

    void openUriDialog()
    {
        WindowFixture f;
        QSignalSpy uris{f.window.get(), &ZeltarGUI::receivedURI};
        for (const int answer : {int(QDialog::Rejected), int(QDialog::Accepted)}) {
            // The recorder is in place before the action is triggered, so it can fill in the
            // dialog and supply the answer. Any dialog of another type is rejected. Both rounds
            // enter the same text, so the single URI counted after the loop must come from the
            // accepted one.
            DialogRecorder recorder{[answer](QDialog& dialog) {
                if (!qobject_cast<OpenURIDialog*>(&dialog)) return int(QDialog::Rejected);
                dialog.findChild<QLineEdit*>("uriEdit")->setText("zeltar:bcrt1qexample?amount=1");
                return answer;
            }};
            f.action("Open &URI…")->setEnabled(true);
            f.action("Open &URI…")->trigger();
            QCOMPARE(recorder.count(), size_t{1});
        }
        QCOMPARE(uris.count(), 1);
        QCOMPARE(uris.first().first().toString(), QString("zeltar:bcrt1qexample?amount=1"));
    }

    void closing()
    {
        {
            // Without a client model, closing just hides the window and asks for no quit.
            WindowFixture f;
            QSignalSpy quit{f.window.get(), &ZeltarGUI::quitRequested};
            Show(*f.window);
            QVERIFY(f.window->close());
            QVERIFY(!f.window->isVisible());
            QCOMPARE(quit.count(), 0);
        }
        {
            WindowFixture f;
            f.attachClient();
            QSignalSpy quit{f.window.get(), &ZeltarGUI::quitRequested};
            Show(*f.window);
            f.window->showDebugWindow();
            QVERIFY(f.console()->isVisible());
            QVERIFY(f.window->close());
            QCOMPARE(quit.count(), 1);
            QVERIFY(!f.console()->isVisible());

            Show(*f.window);
            f.setOption(OptionsModel::MinimizeOnClose, true);
            // close() returns false because the window refuses the close and minimises instead. A
            // minimised window still counts as visible to Qt, so isVisible() stays true, and the
            // quit count remains at the 1 from the earlier close.
            QVERIFY(!f.window->close());
            QTRY_VERIFY(f.window->isMinimized());
            QVERIFY(f.window->isVisible());
            QCOMPARE(quit.count(), 1);

            // Exit quits whatever the options say.
            f.window->showDebugWindow();
            f.action("E&xit")->trigger();
            QCOMPARE(quit.count(), 2);
            QVERIFY(!f.console()->isVisible());
        }
    }

    void minimizeToTray_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::newRow("forced tray") << true;
        QTest::newRow("no tray") << false;
    }
    void minimizeToTray()
    {
        QFETCH(bool, tray);
        // The forced answer must be installed before the fixture, since hasTrayIcon() is checked
        // right after the window is constructed.
        ZeltarGUI::setSystemTrayCheckForTesting([tray] { return tray; });
        WindowFixture f;
        QCOMPARE(f.window->hasTrayIcon(), tray);
        f.attachClient();
        // The options model takes minimise-to-tray only with the tray icon shown.
        f.setOption(OptionsModel::MinimizeToTray, true);
        QCOMPARE(f.options->minimizeToTray(), true);
        Show(*f.window);
        f.window->showMinimized();
        QVERIFY(f.window->isMinimized());
        if (!tray) {
            // Gives the event loop one pass, so that a hide queued by minimising would have
            // happened by now. With no tray icon the window has to stay, even though the option is
            // on, or the user would have no way to bring it back.
            QTest::qWait(0);
            QVERIFY(f.window->isVisible());
            return;
        }
        // The hide waits for the event loop.
        QVERIFY(f.window->isVisible());
        QTRY_VERIFY(!f.window->isVisible());
        f.window->showNormal();
        QTRY_VERIFY(f.window->isVisible());
    }

    void trayIcon()
    {
        {
            // The inner block destroys the first window before the tray answer is forced and the
            // second window is built.
            WindowFixture f;
            QVERIFY(!f.window->hasTrayIcon());
            QVERIFY(!f.window->findChild<QSystemTrayIcon*>());
        }
        ZeltarGUI::setSystemTrayCheckForTesting([] { return true; });
        WindowFixture f;
        QVERIFY(f.window->hasTrayIcon());
        auto* icon{f.window->findChild<QSystemTrayIcon*>()};
        QVERIFY(icon);
        QCOMPARE(icon->toolTip(), "Zeltar Core client " + f.network->titleSuffix());
        QVERIFY(!f.network->titleSuffix().isEmpty());
        QVERIFY(!icon->isVisible());
    }

    void droppedUrls()
    {
        WindowFixture f;
        QSignalSpy uris{f.window.get(), &ZeltarGUI::receivedURI};
        QMimeData text;
        // The text is a valid-looking URI, but it is offered as plain text and not as a URL list,
        // and that alone makes the window refuse the drag.
        text.setText("zeltar:bcrt1qplain");
        QDragEnterEvent refused{QPoint(1, 1), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier};
        QApplication::sendEvent(f.window.get(), &refused);
        QVERIFY(!refused.isAccepted());

        QMimeData urls;
        urls.setUrls({QUrl("zeltar:bcrt1qfirst"), QUrl("zeltar:bcrt1qsecond?amount=2")});
        QDragEnterEvent enter{QPoint(1, 1), Qt::CopyAction, &urls, Qt::LeftButton, Qt::NoModifier};
        QApplication::sendEvent(f.window.get(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop{QPointF(1, 1), Qt::CopyAction, &urls, Qt::LeftButton, Qt::NoModifier};
        QApplication::sendEvent(f.window.get(), &drop);
        // One signal per dropped URL, in the order of the list, with the query part kept.
        QCOMPARE(uris.count(), 2);
        QCOMPARE(uris[0].first().toString(), QString("zeltar:bcrt1qfirst"));
        QCOMPARE(uris[1].first().toString(), QString("zeltar:bcrt1qsecond?amount=2"));
    }

    void statusTipsWaitForTheSyncProgress()
    {
        WindowFixture f;
        Show(*f.window);
        const QString tip{"Send coins to a Zeltar address"};
        auto* label{f.window->statusBar()->findChildren<QLabel*>().first()};
        auto* bar{f.window->statusBar()->findChild<GUIUtil::ClickableProgressBar*>()};
        // Either widget alone must hold the tip back. Each is hidden at the end of its round, so
        // the second round tests the bar without the label. The window has to be shown first,
        // because a child of a hidden window is never visible.
        for (QWidget* progress : {static_cast<QWidget*>(label), static_cast<QWidget*>(bar)}) {
            progress->show();
            f.window->statusBar()->clearMessage();
            QStatusTipEvent hover{tip};
            QApplication::sendEvent(f.window.get(), &hover);
            QVERIFY(f.window->statusBar()->currentMessage().isEmpty());
            progress->hide();
        }
        QStatusTipEvent hover{tip};
        QApplication::sendEvent(f.window.get(), &hover);
        QCOMPARE(f.window->statusBar()->currentMessage(), tip);
    }

    void paletteChangeRecoloursTheTabIcons()
    {
        WindowFixture f;
        QAction* overview{f.action("&Overview")};
        const QPalette before{QApplication::palette()};
        // Searches row by row for the first fully opaque pixel, since half-transparent edge pixels
        // would not give the icon's plain colour. An icon without such a pixel gives an invalid
        // colour.
        const auto first_pixel{[&] {
            const QImage image{overview->icon().pixmap(32, 32).toImage()};
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    if (qAlpha(image.pixel(x, y)) == 255) return QColor(image.pixel(x, y));
                }
            }
            return QColor();
        }};
        const QColor old_colour{first_pixel()};
        QPalette changed{before};
        // Both highlight roles get the same colour, so the result does not depend on which of them
        // the style picks.
        changed.setColor(QPalette::Highlight, QColor(0x10, 0xA0, 0x30));
        changed.setColor(QPalette::HighlightedText, QColor(0x10, 0xA0, 0x30));
        QApplication::setPalette(changed);
        QEvent change{QEvent::PaletteChange};
        QApplication::sendEvent(f.window.get(), &change);
        const QColor new_colour{first_pixel()};
        const QColor single{f.style->singleColor()};
        // The palette belongs to the whole application. It is restored before the checks, because
        // a failing check returns at once and would leave later cases with the changed colours;
        // the colours to compare are therefore read beforehand.
        QApplication::setPalette(before);
        QCOMPARE(new_colour, single);
        QVERIFY(new_colour != old_colour);
    }

    void geometrySurvivesTheWindow()
    {
        const QRect screen{QGuiApplication::primaryScreen()->availableGeometry()};
        {
            WindowFixture f;
            const QRect frame{f.window->frameGeometry()};
            QCOMPARE((frame.left() + frame.right()) / 2, (screen.left() + screen.right()) / 2);
            QCOMPARE((frame.top() + frame.bottom()) / 2, (screen.top() + screen.bottom()) / 2);
            // The first-start size, kept inside the screen.
            QCOMPARE(f.window->size(), QSize(900, 640).boundedTo(screen.size() - QSize(40, 40)));
            // The geometry is stored when the window is destroyed at the end of this block, so the
            // setting is read after it. The second fixture then has to come up at exactly this
            // rectangle.
            f.window->setGeometry(40, 50, 700, 450);
        }
        QVERIFY(!QSettings().value("MainWindowGeometry").toByteArray().isEmpty());
        WindowFixture f;
        QCOMPARE(f.window->geometry(), QRect(40, 50, 700, 450));
    }

    void aDamagedGeometryIsNotRestored_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("garbage") << QByteArray("\x01\xd9\xd0\xcb\x00\x03garbage that is no geometry");
        // Produces a well-formed geometry through a real widget, so this row gets past the parsing
        // and must be turned down for its 10x10 size instead. The garbage row covers data that
        // cannot be parsed.
        const auto saved{[](const QRect& rect) {
            QWidget widget;
            widget.setGeometry(rect);
            return widget.saveGeometry();
        }};
        QTest::newRow("10x10") << saved(QRect(30, 30, 10, 10));
    }
    void aDamagedGeometryIsNotRestored()
    {
        QFETCH(QByteArray, stored);
        // Stored before the fixture is built, because the window reads its geometry while it is
        // constructed.
        QSettings().setValue("MainWindowGeometry", stored);
        const QRect screen{QGuiApplication::primaryScreen()->availableGeometry()};
        WindowFixture f;
        // The window falls back to the first-start size. On an available area of 1920x1080 the
        // limit is 1880x1040 and the size stays 900x640; on 800x600 the limit is 760x560 and that
        // becomes the size.
        QCOMPARE(f.window->size(), QSize(900, 640).boundedTo(screen.size() - QSize(40, 40)));
        const QRect frame{f.window->frameGeometry()};
        QCOMPARE((frame.left() + frame.right()) / 2, (screen.left() + screen.right()) / 2);
        QCOMPARE((frame.top() + frame.bottom()) / 2, (screen.top() + screen.bottom()) / 2);
    }

    void unitLabel()
    {
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::create(QStringLiteral("other"))};
        UnitDisplayStatusBarControl label{style.get()};
        QCOMPARE(label.toolTip(), QString("Unit to show amounts in. Click to select another unit."));
        QCOMPARE(label.styleSheet(), QString("QLabel { color : %1 }").arg(style->singleColor().name()));
        QVERIFY(QRegularExpression("^QLabel \\{ color : #[0-9a-f]{6} \\}$").match(label.styleSheet()).hasMatch());
        // The minimum width fits the longest unit name, so switching units does not make the label
        // grow and push its neighbours in the status bar.
        int widest{0};
        for (const ZeltarUnit unit : ZeltarUnits::availableUnitList()) {
            widest = std::max(widest, GUIUtil::textAdvanceWidth(label.fontMetrics(), ZeltarUnits::unitLongName(unit)));
        }
        QCOMPARE(label.minimumWidth(), widest);
        QVERIFY(label.text().isEmpty());

        // Chooses the menu entry with that text once the click's menu is open.
        const auto choose{[&label](const QString& text) {
            QStringList offered;
            QTimer::singleShot(0, &label, [&] {
                QMenu* menu{qobject_cast<QMenu*>(QApplication::activePopupWidget())};
                QVERIFY(menu);
                offered = Entries(menu);
                for (QAction* entry : menu->actions()) {
                    if (entry->text() == text) entry->trigger();
                }
                menu->close();
            });
            QTest::mouseClick(&label, Qt::LeftButton);
            return offered;
        }};
        const QStringList names{"ZLT", "mZLT", "µZLT (bits)", "Zlettor (zlet)"};
        // Without an options model the menu still offers all the units, but choosing one changes
        // nothing.
        QCOMPARE(choose("mZLT"), names);
        QVERIFY(label.text().isEmpty());

        ClientFakeNode node;
        OptionsModel options{node};
        QSettings().remove("DisplayZeltarUnit");
        label.setOptionsModel(&options);
        QCOMPARE(label.text(), ZeltarUnits::unitLongName(options.displayUnit()));
        QSignalSpy changed{&options, &OptionsModel::displayUnitChanged};
        QCOMPARE(choose("mZLT"), names);
        QCOMPARE(label.text(), QString("mZLT"));
        QCOMPARE(changed.count(), 1);
        // The stored unit is removed and the current one chosen again. Neither a second signal nor
        // a new stored value may appear, so choosing the unit already in use is not passed on as a
        // change.
        QSettings().remove("DisplayZeltarUnit");
        choose("mZLT");
        QCOMPARE(changed.count(), 1);
        QVERIFY(!QSettings().contains("DisplayZeltarUnit"));
        // A null model does not cut the label off from the one it had: the next choice still moves
        // the text from mZLT to ZLT.
        label.setOptionsModel(nullptr);
        choose("ZLT");
        QCOMPARE(label.text(), QString("ZLT"));

        // A palette change that keeps the colour leaves the style sheet alone; one that changes it recolours.
        EventCounter restyled{QEvent::StyleChange};
        label.installEventFilter(&restyled);
        QEvent change{QEvent::PaletteChange};
        QApplication::sendEvent(&label, &change);
        QCOMPARE(restyled.count, 0);
        const QPalette before{QApplication::palette()};
        QPalette other{before};
        other.setColor(QPalette::Highlight, QColor(0x12, 0x34, 0x56));
        other.setColor(QPalette::HighlightedText, QColor(0x12, 0x34, 0x56));
        QApplication::setPalette(other);
        QApplication::sendEvent(&label, &change);
        // The sheet is copied while the changed palette is in force, because restoring the palette
        // may recolour the label again before the checks run.
        const QString recoloured{label.styleSheet()};
        QApplication::setPalette(before);
        QVERIFY(restyled.count > 0);
        QCOMPARE(recoloured, QString("QLabel { color : #123456 }"));
    }
};

ZELTAR_GUI_TEST(ZeltarGUITests)

#include "zeltargui_tests.moc"
