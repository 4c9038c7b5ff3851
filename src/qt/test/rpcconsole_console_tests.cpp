// The node window's console page on a fake node: the row markup, style sheet and welcome row,
// the Return flow with its refusals, "stop" and the message box, the history, the font size and
// its setting, the keys between prompt and output, and the wallet each command addresses.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <qt/guiutil.h>
#include <qt/rpcconsole.h>
#include <qt/test/fakewallet.h>
#include <qt/test/rpcconsolefixture.h>
#include <qt/walletmodel.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCompleter>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QScrollBar>
#include <QSettings>
#include <QStringListModel>
#include <QTest>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QUrl>

#include <memory>
#include <string>
#include <vector>

namespace {

// Compared with whole rows, so it must match the console's placeholder exactly, down to the single
// ellipsis character.
const QString EXECUTING{QStringLiteral("Executing…")};

/** Enters the line and waits for its reply to replace "Executing…". */
bool Run(ConsoleFixture& f, const QString& line)
{
    f.enter(line);
    // Waiting runs the event loop, which lets the reply arrive, and gives false on a timeout. A
    // line that adds no "Executing…" row ends the wait at once with true, so callers also check
    // the rows or the calls.
    return QTest::qWaitFor([&] { return !f.rows().isEmpty() && f.rows().last() != EXECUTING; });
}

/** The fragments of the row's message cell with the given property. */
QStringList CellFragments(ConsoleFixture& f, int row, const std::function<bool(const QTextCharFormat&)>& pick)
{
    QStringList picked;
    int index{0};
    // Every console row is a table of its own, and the tables are child frames of the document's
    // root frame, in order from the top.
    for (QTextFrame* frame : f.output()->document()->rootFrame()->childFrames()) {
        auto* table{qobject_cast<QTextTable*>(frame)};
        // The index advances for tables only, since the test for null comes first. Row 0 is the
        // welcome row; a row past the end gives an empty list.
        if (!table || index++ != row) continue;
        // Cell 0 holds the time, cell 1 the icon and cell 2 the message.
        const QTextTableCell cell{table->cellAt(0, 2)};
        for (auto it{cell.begin()}; !it.atEnd(); ++it) {
            // A fragment is a run of text in one format, so a bold word inside a line comes out
            // alone, while a text with several formats comes out in pieces.
            for (auto block_it{it.currentBlock().begin()}; !block_it.atEnd(); ++block_it) {
                const QTextFragment fragment{block_it.fragment()};
                if (pick(fragment.charFormat())) picked.append(fragment.text());
            }
        }
    }
    return picked;
}

// The name is set while the wallet is still held here, before the model takes ownership. The model
// is built on the fixture's client and style, so it must be destroyed before the fixture.
std::unique_ptr<WalletModel> MakeWallet(ConsoleFixture& f, const std::string& name)
{
    auto wallet{std::make_unique<FakeWallet>()};
    wallet->name = name;
    return std::make_unique<WalletModel>(std::move(wallet), f.client, f.style.get(), nullptr);
}

} // namespace

// Each test builds its own console on its own fake node. Rows and node calls add up within a test,
// so the expected counts and the mid() offsets depend on the steps before them.
class RPCConsoleConsoleTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { SelectChainParams(ChainType::MAIN); }
    // Runs before every test. The console takes its font size from the settings, so the 9 that
    // fontSize() leaves behind would otherwise reach the tests after it.
    void init() { QSettings().clear(); }

    void rowsStyleAndWelcome()
    {
        // The row markup comes from a static function, so it can be checked without a window. The
        // classes in it are the ones the style sheet below gives colours to.
        QCOMPARE(RPCConsole::consoleRowHtml(RPCConsole::Request, QStringLiteral("12:34:56"), QStringLiteral("getblockcount"), false),
                 QStringLiteral("<table><tr><td class=\"time\" width=\"65\">12:34:56</td><td class=\"icon\" width=\"32\"><img src=\"cmd-request\"></td>"
                                "<td class=\"message cmd-request\" valign=\"middle\">getblockcount</td></tr></table>"));
        // Escaped with its newlines kept; HTML as it comes.
        const QString escaped{RPCConsole::consoleRowHtml(RPCConsole::Error, QStringLiteral("t"), QStringLiteral("<a> & \"b\"\nnext"), false)};
        // The newline stays a plain character in the markup; the style sheet's pre-wrap is what
        // makes it show as a line break.
        QVERIFY(escaped.contains(QStringLiteral("<td class=\"message cmd-error\" valign=\"middle\">&lt;a&gt; &amp; &quot;b&quot;\nnext</td>")));
        QVERIFY(RPCConsole::consoleRowHtml(RPCConsole::Reply, QStringLiteral("t"), QStringLiteral("<b>x</b>"), true).contains(QStringLiteral("\"><b>x</b></td>")));
        // Categories 2 to 4 have a class each; the numbers on either side fall back to "misc".
        const std::vector<std::pair<int, QString>> classes{{2, "cmd-request"}, {3, "cmd-reply"}, {4, "cmd-error"}, {0, "misc"}, {1, "misc"}, {5, "misc"}};
        for (const auto& [category, name] : classes) QCOMPARE(RPCConsole::categoryClass(category), name);

        // Stored before the fixture is made, because the console reads its size while it is
        // constructed.
        QSettings().setValue(QStringLiteral("consoleFontSize"), 11);
        ConsoleFixture f;
        // QFontInfo names the font really in use on this machine, so the expected sheet does not
        // depend on which fonts are installed.
        const QString family{QFontInfo(GUIUtil::monospaceFont(false)).family()};
        QCOMPARE(f.output()->document()->defaultStyleSheet(),
                 QStringLiteral("table { }td.time { color: #808080; font-size: 11pt; padding-top: 3px; } td.message { font-family: %1; font-size: 11pt; "
                                "white-space:pre-wrap; } td.cmd-request { color: #006060; } td.cmd-error { color: red; } .secwarning { color: red; }"
                                "b { color: #006060; } ")
                     .arg(family));

        // The row images, under their class names, at twice the font size.
        for (const char* name : {"cmd-request", "cmd-reply", "cmd-error", "misc"}) {
            // The image's address is the plain class name, the same text that a row's img tag has
            // as its source. Under another name the rows would show no icon.
            const QImage image{f.output()->document()->resource(QTextDocument::ImageResource, QUrl(QString::fromLatin1(name))).value<QImage>()};
            // 2 * 11 = 22 pixels each way.
            QCOMPARE(image.size(), QSize(22, 22));
        }

        // Only the welcome row, before any client model.
        const QStringList rows{f.rows()};
        QCOMPARE(rows.size(), 1);
        // The empty string is the blank line that sets the warning apart from the help text.
        QCOMPARE(rows[0].split(QLatin1Char('\n')),
                 QStringList({"Welcome to the Zeltar RPC console.", "Use up and down arrows to navigate history, and Ctrl+L to clear screen.",
                              "Use Ctrl++ and Ctrl+- to increase or decrease the font size.", "Type help for an overview of available commands.",
                              "For more information on using this console, type help-console.", "",
                              "WARNING: Scammers have been active, telling users to type commands here, stealing their wallet contents. Do not use this "
                              "console without fully understanding the ramifications of a command."}));
        QCOMPARE(CellFragments(f, 0, [](const QTextCharFormat& format) { return format.fontWeight() == QFont::Bold; }),
                 QStringList({"Ctrl+L", "Ctrl++", "Ctrl+-", "help", "help-console"}));
        const QStringList red{CellFragments(f, 0, [](const QTextCharFormat& format) { return format.foreground().color() == QColor(Qt::red); })};
        // The red pieces are joined before the comparison, since one line may consist of several
        // fragments. Together they must be the whole warning and nothing else.
        QCOMPARE(red.join(QString{}), rows[0].split(QLatin1Char('\n')).last());

        // Clearing keeps the prompt only when asked to.
        f.attach();
        f.prompt()->setText(QStringLiteral("typed"));
        f.console->message(RPCConsole::Reply, QStringLiteral("row"));
        // True keeps the typed text. The one row left afterwards is a welcome row again, so
        // clearing does not leave the output empty.
        f.console->clear(true);
        QCOMPARE(f.prompt()->text(), QStringLiteral("typed"));
        QCOMPARE(f.rows().size(), 1);
        f.find<QAbstractButton>("clearButton")->click();
        QCOMPARE(f.prompt()->text(), QString{});
    }

    // The node's call list is the running evidence here: one call after the first command, two
    // with "slow", three with "stop", and still three after the lines that do not parse.
    void returnFlow()
    {
        ConsoleFixture f;
        QVERIFY(!f.prompt()->isEnabled());
        f.attach();
        QVERIFY(f.prompt()->isEnabled());

        // A line of spaces counts as empty: it adds no row and makes no call.
        f.enter(QStringLiteral("   "));
        QCOMPARE(f.rows().size(), 1);
        QVERIFY(f.node.rpcCalls().empty());

        f.enter(QStringLiteral(" getblockcount "));
        // Checked without waiting. The reply comes from another thread and needs the event loop to
        // be shown, so the placeholder must still be there, and the echoed line has lost its outer
        // spaces.
        QCOMPARE(f.rows().mid(1), QStringList({"getblockcount", EXECUTING}));
        QCOMPARE(f.prompt()->text(), QString{});
        QTRY_COMPARE(f.rows().mid(1), QStringList({"getblockcount", "7"}));
        QCOMPARE(f.node.rpcCalls().size(), size_t{1});
        // The command must run off the GUI thread, or a long one would freeze the window.
        QCOMPARE(f.node.rpcCalls()[0].thread_name, std::string{"qt-rpcconsole"});
        QCOMPARE(f.node.rpcCalls()[0].path, std::string{});

        // While a command runs a new line stays in the prompt, but "stop" runs at once, here.
        f.enter(QStringLiteral("slow"));
        // Waits until the node has the slow command; entering the next line earlier would not
        // surely test a busy console.
        QTRY_COMPARE(f.node.rpcCalls().size(), size_t{2});
        f.enter(QStringLiteral("getblockcount"));
        QCOMPARE(f.prompt()->text(), QStringLiteral("getblockcount"));
        // Taken while "slow" is still waiting, so its last row is the placeholder, and "stop" must
        // neither add a row nor replace that one.
        const QStringList before_stop{f.rows()};
        f.enter(QStringLiteral("stop"));
        // No wait is needed here, because "stop" is called directly and has reached the node by
        // the time enter() returns.
        QCOMPARE(f.node.rpcCalls().size(), size_t{3});
        QCOMPARE(f.node.rpcCalls()[2].method, std::string{"stop"});
        QVERIFY(f.node.rpcCalls()[2].thread_name != "qt-rpcconsole");
        QCOMPARE(f.rows(), before_stop);
        QCOMPARE(f.prompt()->text(), QStringLiteral("stop"));
        // The fake node holds "slow" back until this call; without it the reply awaited below
        // would not come.
        f.node.releaseSlow();
        QTRY_COMPARE(f.rows().last(), QStringLiteral("slow done"));
        // The refused getblockcount has no row, so it was dropped and not queued for later.
        QCOMPARE(f.rows().mid(1), QStringList({"getblockcount", "7", "slow", "slow done"}));
        // "stop" is not kept either.
        QTest::keyClick(f.prompt(), Qt::Key_Up);
        // The newest entry is "slow", which shows that the line refused while busy was not kept
        // either.
        QCOMPARE(f.prompt()->text(), QStringLiteral("slow"));

        // Lines that do not parse end in the box and keep the prompt.
        const std::vector<std::pair<QString, QString>> errors{
            {"echo a,,b", "Error: Invalid Syntax"},
            {"echo \"a", "Error: Invalid command line"},
        };
        for (const auto& [line, text] : errors) {
            // Set up before the line is entered, so that it is there when the box opens, and new
            // for each line, so that a count of one means this line's box.
            DialogRecorder recorder;
            const QStringList rows{f.rows()};
            f.enter(line);
            QCOMPARE(recorder.count(), size_t{1});
            const DialogRecorder::Record record{recorder.records()[0]};
            QCOMPARE(record.icon, int(QMessageBox::Critical));
            QCOMPARE(record.title, QStringLiteral("Error"));
            QCOMPARE(record.text, text);
            // The line stays in the prompt, where the user can correct it without typing it again.
            QCOMPARE(f.prompt()->text(), line);
            QCOMPARE(f.rows(), rows);
        }
        QCOMPARE(f.node.rpcCalls().size(), size_t{3});

        // The completer offers each command and its help, sorted case-sensitively; Return in its
        // popup runs the prompt's line.
        QCompleter* completer{f.prompt()->completer()};
        QVERIFY(completer);
        auto* words{qobject_cast<QStringListModel*>(completer->model())};
        QVERIFY(words);
        // "Stop" is first because capitals sort before small letters, and "help-console" is last
        // because a space sorts before a hyphen.
        QCOMPARE(words->stringList(), QStringList({"Stop", "echo", "getblockcount", "help Stop", "help echo", "help getblockcount", "help-console"}));
        f.prompt()->setText(QStringLiteral("echo 5"));
        QTest::keyClick(static_cast<QWidget*>(completer->popup()), Qt::Key_Return);
        // The first five rows are the welcome row, the two of getblockcount and the two of "slow".
        QCOMPARE(f.rows().mid(5), QStringList({"echo 5", EXECUTING}));
        QTRY_COMPARE(f.rows().last(), QStringLiteral("[\n  \"5\"\n]"));
    }

    void history()
    {
        ConsoleFixture f;
        f.attach();
        f.prompt()->setText(QStringLiteral("typed"));
        QTest::keyClick(f.prompt(), Qt::Key_Up);
        // With no history yet, Up must not wipe out what was typed.
        QCOMPARE(f.prompt()->text(), QStringLiteral("typed"));

        for (const char* line : {"echo a", "echo b", "echo a"}) QVERIFY(Run(f, QString::fromLatin1(line)));
        f.prompt()->setText(QStringLiteral("partial"));
        // The second "echo a" replaced the first, leaving "echo b", "echo a". Up stops at the
        // older one, and Down past the newer one brings back the unfinished line "partial".
        const std::vector<std::pair<Qt::Key, QString>> steps{
            {Qt::Key_Up, "echo a"}, {Qt::Key_Up, "echo b"}, {Qt::Key_Up, "echo b"}, {Qt::Key_Down, "echo a"}, {Qt::Key_Down, "partial"}, {Qt::Key_Down, "partial"},
        };
        for (const auto& [key, text] : steps) {
            QTest::keyClick(f.prompt(), key);
            QCOMPARE(f.prompt()->text(), text);
        }

        // Echoed and kept without the passphrase; the node still gets it.
        QVERIFY(Run(f, QStringLiteral("walletpassphrase secret 60")));
        QVERIFY(f.rows().contains(QStringLiteral("walletpassphrase(…)")));
        for (const QString& row : f.rows()) QVERIFY(!row.contains(QStringLiteral("secret")));
        // Hiding the passphrase touches the echo and the history; the arguments sent to the node
        // are complete, with 60 as a number.
        QCOMPARE(f.node.rpcCallTexts().last(), QStringLiteral("walletpassphrase [\"secret\",60]"));
        QTest::keyClick(f.prompt(), Qt::Key_Up);
        QCOMPARE(f.prompt()->text(), QStringLiteral("walletpassphrase(…)"));

        // Fifty entries: after 51 new ones the first of them is gone.
        for (int i{0}; i <= 50; ++i) QVERIFY(Run(f, QStringLiteral("echo %1").arg(i)));
        // Presses Up once more than there are entries, so the prompt surely ends on the oldest
        // one.
        for (int i{0}; i < 51; ++i) QTest::keyClick(f.prompt(), Qt::Key_Up);
        // "echo 0" to "echo 50" are 51 lines. Keeping fifty drops "echo 0" and everything entered
        // before it.
        QCOMPARE(f.prompt()->text(), QStringLiteral("echo 1"));
    }

    void fontSize()
    {
        QSettings().setValue(QStringLiteral("consoleFontSize"), 12);
        {
            ConsoleFixture f;
            f.attach();
            QVERIFY(Run(f, QStringLiteral("getblockcount")));
            QVERIFY(f.output()->toHtml().contains(QStringLiteral("font-size:12pt")));
            // The buttons' shortcuts work while their page shows.
            f.console->setTabFocus(RPCConsole::TabTypes::Console);
            f.console->show();
            f.console->activateWindow();
            // Shortcuts reach an active window, so the key presses below would be lost if they
            // were sent earlier.
            QVERIFY(QTest::qWaitForWindowActive(f.console.get()));
            // Reads the settings anew on each call, so it sees what the console has written and
            // not a value kept by the test.
            const auto stored{[] { return QSettings().value(QStringLiteral("consoleFontSize")).toInt(); }};
            // Two keys for each direction: plus and equal enlarge, minus and underscore shrink.
            // From 12 the steps give 13, 14, 13, 12, 11.
            const std::vector<std::pair<Qt::Key, int>> keys{{Qt::Key_Plus, 13}, {Qt::Key_Equal, 14}, {Qt::Key_Minus, 13}, {Qt::Key_Underscore, 12}, {Qt::Key_Minus, 11}};
            for (const auto& [key, size] : keys) {
                QTest::keyClick(f.console.get(), key, Qt::ControlModifier);
                QTRY_COMPARE(stored(), size);
            }
            // The rows follow the size; the history survives.
            QVERIFY(f.output()->toHtml().contains(QStringLiteral("font-size:11pt")));
            // No 12pt text may be left, which shows that the old rows were drawn again and not
            // just the new ones.
            QVERIFY(!f.output()->toHtml().contains(QStringLiteral("font-size:12pt")));
            QCOMPARE(f.rows().mid(1), QStringList({"getblockcount", "7"}));

            // Sizes 4 to 40 are accepted, both ends included. At 40 neither a step up nor a
            // request for 41 changes anything, and at 4 the same goes for a step down and for 3.
            const std::vector<std::pair<std::function<void()>, int>> limits{
                {[&] { f.console->setFontSize(40); }, 40}, {[&] { f.console->fontBigger(); }, 40}, {[&] { f.console->setFontSize(41); }, 40},
                {[&] { f.console->setFontSize(4); }, 4},   {[&] { f.console->fontSmaller(); }, 4}, {[&] { f.console->setFontSize(3); }, 4},
                {[&] { f.console->setFontSize(9); }, 9},
            };
            for (const auto& [step, size] : limits) {
                step();
                QCOMPARE(stored(), size);
                QVERIFY(f.output()->document()->defaultStyleSheet().contains(QStringLiteral("font-size: %1pt;").arg(size)));
            }
        }
        // The first console is gone with its block, so the 9 can only come from the settings.
        ConsoleFixture next;
        QVERIFY(next.output()->document()->defaultStyleSheet().contains(QStringLiteral("font-size: 9pt;")));
    }

    void keys()
    {
        ConsoleFixture f;
        f.attach();
        // A small window makes sure that the hundred rows added below do not fit and the output
        // can scroll.
        f.console->resize(600, 400);
        f.console->setTabFocus(RPCConsole::TabTypes::Console);
        f.console->show();
        f.console->activateWindow();
        // Widgets get keyboard focus in an active window, so the focus checks must wait for it.
        QVERIFY(QTest::qWaitForWindowActive(f.console.get()));
        QVERIFY(f.prompt()->hasFocus());

        // Typing and pasting in the output go to the prompt; Tab does not.
        f.output()->setFocus();
        QTest::keyClick(f.output(), Qt::Key_X);
        QCOMPARE(f.prompt()->text(), QStringLiteral("x"));
        QVERIFY(f.prompt()->hasFocus());
        f.output()->setFocus();
        QTest::keyClick(f.output(), Qt::Key_Tab);
        QCOMPARE(f.prompt()->text(), QStringLiteral("x"));
        f.output()->setFocus();
        // A selected "x" would be replaced by the paste, leaving "pasted" instead of "xpasted".
        f.prompt()->deselect();
        QApplication::clipboard()->setText(QStringLiteral("pasted"));
        QTest::keyClick(f.output(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(f.prompt()->text(), QStringLiteral("xpasted"));

        // Page keys in the prompt scroll the output.
        for (int i{0}; i < 100; ++i) f.console->message(RPCConsole::Reply, QStringLiteral("row %1").arg(i));
        f.console->scrollToEnd();
        QScrollBar* bar{f.output()->verticalScrollBar()};
        // If everything fitted, the maximum would be 0 and the page keys would have nothing to
        // move.
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        QTest::keyClick(f.prompt(), Qt::Key_PageUp);
        QVERIFY(bar->value() < bar->maximum());
        QTest::keyClick(f.prompt(), Qt::Key_PageDown);
        QCOMPARE(bar->value(), bar->maximum());
        // The page keys are passed on to the output and leave the prompt's text alone.
        QCOMPARE(f.prompt()->text(), QStringLiteral("xpasted"));

        // Escape closes a window of its own, never an embedded one.
        QTest::keyClick(f.console.get(), Qt::Key_Escape);
        QVERIFY(!f.console->isVisible());

        // Declared before the embedded fixture, so the parent outlives the console placed in it.
        QWidget main_window;
        ConsoleFixture embedded{&main_window};
        main_window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main_window));
        QTest::keyClick(embedded.console.get(), Qt::Key_Escape);
        QVERIFY(embedded.console->isVisible());
        embedded.console->setClientModel(nullptr);
        // Deleting the console takes it out of its parent's children, so main_window does not
        // delete it a second time.
        embedded.console.reset();
    }

    void wallets()
    {
        ConsoleFixture f;
        f.attach();
        auto* selector{f.find<QComboBox>("WalletSelector")};
        auto* label{f.find<QLabel>("WalletSelectorLabel")};
        QCOMPARE(selector->count(), 1);
        QCOMPARE(selector->itemText(0), QStringLiteral("(none)"));

        const std::unique_ptr<WalletModel> a{MakeWallet(f, "A")};
        const std::unique_ptr<WalletModel> b{MakeWallet(f, "B")};
        // The first wallet is selected by itself, but with a single wallet there is nothing to
        // choose, so the selector stays hidden.
        f.console->addWallet(a.get());
        QVERIFY(selector->isHidden() && label->isHidden());
        QCOMPARE(selector->currentData().value<WalletModel*>(), a.get());
        f.console->addWallet(b.get());
        QVERIFY(!selector->isHidden() && !label->isHidden());
        // Adding a second wallet shows the selector without changing the selection, so commands do
        // not silently go to another wallet.
        QCOMPARE(selector->currentData().value<WalletModel*>(), a.get());
        f.console->removeWallet(b.get());
        QVERIFY(selector->isHidden() && label->isHidden());
        f.console->addWallet(b.get());

        // Each change of wallet is announced once; the executor addresses the wallet by its name.
        struct Step {
            // Null stands for running commands without a wallet.
            WalletModel* wallet;
            QStringList rows;
            std::string path;
        };
        // A row naming the wallet appears when it differs from the one used by the previous
        // command. No command has run yet, so the first step announces A; the fourth repeats A and
        // the last repeats no wallet, so neither does.
        const std::vector<Step> steps{
            {a.get(), {"Executing command using \"A\" wallet", "getblockcount", "7"}, "/wallet/A"},
            {b.get(), {"Executing command using \"B\" wallet", "getblockcount", "7"}, "/wallet/B"},
            {a.get(), {"Executing command using \"A\" wallet", "getblockcount", "7"}, "/wallet/A"},
            {a.get(), {"getblockcount", "7"}, "/wallet/A"},
            {nullptr, {"Executing command without any wallet", "getblockcount", "7"}, ""},
            {nullptr, {"getblockcount", "7"}, ""},
        };
        for (const Step& step : steps) {
            f.console->setCurrentWallet(step.wallet);
            // Choosing no wallet leaves the box without a current entry, index -1, instead of
            // selecting the "(none)" entry.
            QCOMPARE(selector->currentIndex() == -1, step.wallet == nullptr);
            // Rows pile up over the steps, so the count is taken first and only the rows added by
            // this step are compared.
            const qsizetype before{f.rows().size()};
            QVERIFY(Run(f, QStringLiteral("getblockcount")));
            QCOMPARE(f.rows().mid(before), step.rows);
            QCOMPARE(f.node.rpcCalls().back().path, step.path);
        }
        f.console->setClientModel(nullptr);
        // The wallet models were declared after the fixture and are destroyed before it. The
        // console goes first, so it does not outlive the wallets it was given.
        f.console.reset();
    }
};

ZELTAR_GUI_TEST(RPCConsoleConsoleTests)

#include "rpcconsole_console_tests.moc"
