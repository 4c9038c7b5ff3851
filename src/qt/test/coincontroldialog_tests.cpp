// The coin control dialog over a wallet with five coins in two address groups: the rows of list
// and tree mode, locked coins, sorting by header, the keys of the tree, the menu's locks and
// copies, "(un)select all" and the stored mode.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/coincontroltreewidget.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/test/coincontrolhelper.h>
#include <qt/test/coinwallet.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>
#include <qt/zeltarapplication.h>
#include <qt/zeltarunits.h>
#include <util/chaintype.h>
#include <wallet/coincontrol.h>

#include <QAction>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

namespace {

/**
 * Group A "Savings" holds a coin to A itself, one to another address C and one whose script has
 * no address; group B (no label) holds a large coin and a small locked one.
 */
struct CoinFixture {
    static inline const CTxDestination A{DestinationOf(0x61)};
    static inline const CTxDestination B{DestinationOf(0x62)};
    static inline const CTxDestination C{DestinationOf(0x63)};
    // At eight decimals this is 1234567.00000000, the text the amount copy is checked against.
    static constexpr CAmount BIG{123'456'700'000'000};

    WalletFakeNode node;
    WalletFakeNode options_node;
    OptionsModel options{options_node};
    std::unique_ptr<ClientModel> client;
    // Borrowed: the wallet belongs to the WalletModel once the constructor has moved the handle,
    // so this pointer is good just as long as model lives.
    CoinWallet* wallet;
    std::unique_ptr<WalletModel> model;
    std::unique_ptr<const PlatformStyle> style{PlatformStyle::create("other")};
    wallet::CCoinControl control;
    // The outpoints identify the coins in the cases, both for finding rows with RowOf and for
    // asking the control about a choice.
    COutPoint a_own, a_other, a_bare, b_big, b_locked;

    CoinFixture()
    {
        // The dialog restores its mode and sort order from QSettings, so values left by an earlier
        // case would change what the next one sees.
        QSettings().clear();
        client = std::make_unique<ClientModel>(node, &options);
        auto handle{std::make_unique<CoinWallet>()};
        wallet = handle.get();
        wallet->add(A, "Savings", wallet::AddressPurpose::Receive);
        wallet->add(C, "Other", wallet::AddressPurpose::Receive);
        // The fifth argument is the output index and the sixth the confirmations: b_big has 0 and
        // 3, seen later as ":0" in the copied outpoint and "3" in its row.
        a_own = wallet->addCoin(A, GetScriptForDestination(A), 300'000, 1, 0, 10, 1'700'000'000);
        // Grouped under A while the script pays C. This mismatch is what makes the row read as
        // change from "Savings".
        a_other = wallet->addCoin(A, GetScriptForDestination(C), 50'000, 2, 1, 7, 1'700'000'100);
        a_bare = wallet->addCoin(A, CScript() << OP_TRUE, 40'000, 3, 2, 5, 1'700'000'200);
        b_big = wallet->addCoin(B, GetScriptForDestination(B), BIG, 4, 0, 3, 1'700'000'300);
        b_locked = wallet->addCoin(B, GetScriptForDestination(B), 20'000, 5, 3, 20, 1'700'000'400);
        // Put straight into the set of locks, so the case that locks through the menu finds its
        // own entry alone in lock_persist.
        wallet->locks.insert(b_locked);
        model = std::make_unique<WalletModel>(std::move(handle), *client, nullptr);
    }
    ~CoinFixture()
    {
        // The model was built on the client, so it goes first. Notifications then stop while both
        // client and node still exist; the members themselves are destroyed afterwards in reverse
        // order of declaration.
        model.reset();
        client->stopNotifications();
    }
    // Dialogs opened from one fixture work on the same control, so a choice can be prepared before
    // opening and read after closing. The caller must let the dialog go before the fixture.
    std::unique_ptr<CoinControlDialog> open() { return std::make_unique<CoinControlDialog>(control, model.get(), style.get()); }
};

QString Address(const CTxDestination& dest)
{
    // The encoding depends on the selected chain, so SelectChainParams has to run before this is
    // called.
    return QString::fromStdString(EncodeDestination(dest));
}

QString Clipboard()
{
    return QGuiApplication::clipboard()->text();
}

/**
 * In a process of its own whose offscreen screen is width by height: the dialog, frame included,
 * and its OK button lie on the screen once shown.
 */
int CheckDialogFitsScreen(int width, int height)
{
    QTemporaryDir dir;
    // Must come before the application is constructed, as Qt loads its platform and screens at
    // that moment. Codes 2 to 4 mean that the setup failed, 1 that the dialog doesn't fit and 0
    // that it does.
    if (!UseOffscreenScreen(dir.path(), width, height)) return 2;
    ZeltarApplication app;
    SelectChainParams(ChainType::REGTEST);
    const QRect available{QGuiApplication::primaryScreen()->availableGeometry()};
    // Without the requested screen size a fitting dialog would prove nothing, so a mismatch counts
    // as a failed setup.
    if (available.size() != QSize(width, height)) return 3;
    CoinFixture f;
    auto dialog{f.open()};
    dialog->show();
    // Frame and button positions are meaningful once the window is on the screen, so they are read
    // after this wait.
    if (!QTest::qWaitForWindowExposed(dialog.get())) return 4;
    const QPushButton* ok{dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)};
    // The button's own coordinates start at its parent; mapping its corner to global ones makes
    // them comparable with the screen rectangle.
    const QRect ok_rect{ok->mapToGlobal(QPoint(0, 0)), ok->size()};
    const QRect frame{dialog->frameGeometry()};
    if (available.contains(frame) && available.contains(ok_rect)) return 0;
    std::fprintf(stderr, "screen %dx%d: dialog frame %d,%d %dx%d, OK button %d,%d %dx%d\n", width, height, frame.x(), frame.y(), frame.width(), frame.height(),
                 ok_rect.x(), ok_rect.y(), ok_rect.width(), ok_rect.height());
    return 1;
}

// The name is what theDialogFitsASmallScreen passes after "--child", so the two places must change
// together.
const GuiChildCase fits_800{"coin-control-800x600", [] { return CheckDialogFitsScreen(800, 600); }};
const GuiChildCase fits_640{"coin-control-640x480", [] { return CheckDialogFitsScreen(640, 480); }};

} // namespace

// Each case builds a fresh CoinFixture, opens a dialog on it and works the widgets by object name,
// then compares the rows with what the coin control and the fake wallet recorded. Rows are looked
// up again through RowOf after a switch of mode, because the tree is refilled and earlier item
// pointers can't be relied on. The screen size case is different: it starts this program again as
// a child and judges the exit code.
class CoinControlDialogTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void theDialogFitsASmallScreen()
    {
        QTemporaryDir home;
        // The screen is fixed when an application starts, so the two sizes need a process apiece.
        for (const char* child : {"coin-control-800x600", "coin-control-640x480"}) {
            const ChildResult result{RunSelf({"--child", child}, home.path())};
            // Checked before the exit code, which means nothing for a child that didn't finish. On
            // failure the message carries the child's standard error with the measured rectangles.
            QVERIFY2(result.finished, child);
            QVERIFY2(result.exit_code == 0, qPrintable(QStringLiteral("%1 exit %2: %3").arg(child).arg(result.exit_code).arg(result.standard_error)));
        }
    }

    void listAndTreeModeRows()
    {
        CoinFixture f;
        auto dialog{f.open()};
        CoinControlTreeWidget* tree{Tree(*dialog)};
        // Column 0 holds the check box and lock icon, 1 the amount, 2 the label, 3 the address and
        // 5 the confirmations; the column numbers below follow this order.
        const int widths[]{84, 110, 190, 320, 130, 110};
        for (int column{0}; column < 6; ++column) QCOMPARE(tree->columnWidth(column), widths[column]);

        // List mode: every coin at the top level with its own address and label.
        QCOMPARE(tree->topLevelItemCount(), 5);
        QCOMPARE(RowOf(*dialog, f.a_own)->text(2), QString{"Savings"});
        QCOMPARE(RowOf(*dialog, f.a_own)->text(3), Address(CoinFixture::A));
        QCOMPARE(RowOf(*dialog, f.b_big)->text(2), QString{"(no label)"});
        // C has the label "Other" in the wallet, yet the row says "(change)", since the coin's
        // address differs from that of its group. The tooltip names the group it came from.
        QCOMPARE(RowOf(*dialog, f.a_other)->text(2), QString{"(change)"});
        QCOMPARE(RowOf(*dialog, f.a_other)->text(3), Address(CoinFixture::C));
        QCOMPARE(RowOf(*dialog, f.a_other)->toolTip(2), QString{"change from Savings (%1)"}.arg(Address(CoinFixture::A)));
        QCOMPARE(RowOf(*dialog, f.a_bare)->text(3), QString{});
        QCOMPARE(RowOf(*dialog, f.b_big)->text(1), ZeltarUnits::formatAmount(ZeltarUnit::ZLT, CoinFixture::BIG));
        QCOMPARE(RowOf(*dialog, f.b_big)->text(5), QString{"3"});
        QVERIFY(tree->alternatingRowColors());

        // Tree mode: groups with their count and sum; a coin to the group's address shows neither address nor label.
        dialog->findChild<QRadioButton*>("radioTreeMode")->click();
        QCOMPARE(tree->topLevelItemCount(), 2);
        QVERIFY(!tree->alternatingRowColors());
        QTreeWidgetItem* group_a{RowOf(*dialog, f.a_own)->parent()};
        QVERIFY(group_a);
        QCOMPARE(group_a->text(0), QString{"(3)"});
        // The sum of the group's three coins: 300'000 + 50'000 + 40'000 = 390'000.
        QCOMPARE(group_a->text(1), ZeltarUnits::formatAmount(ZeltarUnit::ZLT, 390'000));
        // The raw number is kept beside the formatted text, so that amounts can be compared as
        // numbers.
        QCOMPARE(group_a->data(1, Qt::UserRole).toLongLong(), qlonglong{390'000});
        QCOMPARE(group_a->text(2), QString{"Savings"});
        QCOMPARE(group_a->text(3), Address(CoinFixture::A));
        QCOMPARE(RowOf(*dialog, f.a_own)->text(3), QString{});
        QCOMPARE(RowOf(*dialog, f.a_own)->text(2), QString{});
        // A coin without an address doesn't match its group's address either, so it is labelled as
        // change like a_other, but with the address column left empty.
        QCOMPARE(RowOf(*dialog, f.a_bare)->text(2), QString{"(change)"});
        QCOMPARE(RowOf(*dialog, f.a_bare)->text(3), QString{});
        QCOMPARE(RowOf(*dialog, f.a_bare)->toolTip(2), QString{"change from Savings (%1)"}.arg(Address(CoinFixture::A)));
        QCOMPARE(RowOf(*dialog, f.b_big)->parent()->text(2), QString{"(no label)"});
    }

    void lockedCoinsStayOut()
    {
        CoinFixture f;
        // Selected before the dialog exists, so it is the first filling of the tree that has to
        // throw the locked coin out of the choice.
        f.control.SelectInput(f.b_locked);
        f.control.SelectInput(f.a_own);
        auto dialog{f.open()};
        // Dropped on the rebuild; the free choice stays ticked.
        QVERIFY(!f.control.IsInputSelected(f.b_locked));
        QVERIFY(f.control.IsInputSelected(f.a_own));
        QTreeWidgetItem* locked{RowOf(*dialog, f.b_locked)};
        QVERIFY(locked->isDisabled());
        QVERIFY(!locked->icon(0).isNull());
        QCOMPARE(RowOf(*dialog, f.a_own)->checkState(0), Qt::Checked);
        // The dialog isn't shown in this case, so isVisible() would be false regardless;
        // isVisibleTo() asks whether the label would appear along with the dialog.
        QVERIFY(dialog->findChild<QLabel*>("labelLocked")->isVisibleTo(dialog.get()));
        QCOMPARE(dialog->findChild<QLabel*>("labelLocked")->text(), QString{"(1 locked)"});

        // Ticking the group ticks its free coin only; the group with a ticked coin opens expanded.
        dialog->findChild<QRadioButton*>("radioTreeMode")->click();
        // Group A opens because a_own is ticked. Group B stays closed, as its one preselected coin
        // was the locked one and has been dropped.
        QVERIFY(RowOf(*dialog, f.a_own)->parent()->isExpanded());
        QTreeWidgetItem* group_b{RowOf(*dialog, f.b_big)->parent()};
        QVERIFY(!group_b->isExpanded());
        // Setting the state on the group row passes it down to the coins below, where the disabled
        // row is left out.
        group_b->setCheckState(0, Qt::Checked);
        QVERIFY(f.control.IsInputSelected(f.b_big));
        QVERIFY(!f.control.IsInputSelected(f.b_locked));
        QCOMPARE(RowOf(*dialog, f.b_locked)->checkState(0), Qt::Unchecked);
    }

    void sortingByHeader()
    {
        CoinFixture f;
        auto dialog{f.open()};
        QHeaderView* header{Tree(*dialog)->header()};
        // With the settings cleared the dialog starts on amounts, largest first, which puts b_big
        // on top.
        QCOMPARE(header->sortIndicatorSection(), 1);
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        QCOMPARE(Tree(*dialog)->topLevelItem(0), RowOf(*dialog, f.b_big));

        struct Step {
            int click;
            int column;
            Qt::SortOrder order;
        };
        // The steps share one dialog, so an expected order builds on the step before: clicking the
        // current column reverses it, while a new column starts with its own first direction. A
        // click on column 0 must leave both section and order as they were.
        const Step steps[]{
            {1, 1, Qt::AscendingOrder},   // the same header reverses
            {0, 1, Qt::AscendingOrder},   // column 0 changes nothing
            {2, 2, Qt::AscendingOrder},   // label first ascending
            {3, 3, Qt::AscendingOrder},   // address first ascending
            {3, 3, Qt::DescendingOrder},
            {4, 4, Qt::DescendingOrder},  // others first descending
            {5, 5, Qt::DescendingOrder},
            {5, 5, Qt::AscendingOrder},
        };
        for (const Step& step : steps) {
            // Emitting the signal directly stands in for a mouse click and needs no visible
            // header.
            Q_EMIT header->sectionClicked(step.click);
            QCOMPARE(header->sortIndicatorSection(), step.column);
            QCOMPARE(header->sortIndicatorOrder(), step.order);
        }
        // By confirmations as numbers, ascending: 3, 5, 7, 10, 20.
        QCOMPARE(Tree(*dialog)->topLevelItem(0), RowOf(*dialog, f.b_big));
        // Compared as text, "10" and "20" would come before "3", and b_big with 3 confirmations
        // would not be first nor b_locked with 20 last.
        QCOMPARE(Tree(*dialog)->topLevelItem(4), RowOf(*dialog, f.b_locked));

        // Stored at destruction and restored by the next dialog, in tree mode; group rows sort by their sums.
        dialog->findChild<QRadioButton*>("radioTreeMode")->click();
        // The destructor writes the settings, so the dialog must be gone before they are read, and
        // before the sort values are replaced below, or it would overwrite them.
        dialog.reset();
        // False stands for tree mode.
        QCOMPARE(QSettings().value("nCoinControlMode").toBool(), false);
        // Amount ascending differs from the confirmations order just used. Group A with 390'000
        // then comes before group B, whose large coin alone is 123'456'700'000'000.
        QSettings().setValue("nCoinControlSortColumn", 1);
        QSettings().setValue("nCoinControlSortOrder", int(Qt::AscendingOrder));
        auto reopened{f.open()};
        QVERIFY(reopened->findChild<QRadioButton*>("radioTreeMode")->isChecked());
        QCOMPARE(Tree(*reopened)->topLevelItemCount(), 2);
        QCOMPARE(Tree(*reopened)->topLevelItem(0)->text(3), Address(CoinFixture::A));
        QCOMPARE(Tree(*reopened)->header()->sortIndicatorOrder(), Qt::AscendingOrder);
    }

    void spaceTogglesAndEscapeAccepts()
    {
        CoinFixture f;
        auto dialog{f.open()};
        dialog->show();
        // The dialog has to be really visible here, otherwise the later check that Escape hides it
        // would pass without any key.
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        CoinControlTreeWidget* tree{Tree(*dialog)};
        tree->setFocus();
        // Space acts on the current row, so one must be set before the key is sent.
        tree->setCurrentItem(RowOf(*dialog, f.a_own));
        QTest::keyClick(tree, Qt::Key_Space);
        QVERIFY(f.control.IsInputSelected(f.a_own));
        QTest::keyClick(tree, Qt::Key_Space);
        QVERIFY(!f.control.IsInputSelected(f.a_own));
        // The third press leaves the coin ticked, so the last check can tell that closing with
        // Escape keeps the choice.
        QTest::keyClick(tree, Qt::Key_Space);

        QTest::keyClick(tree, Qt::Key_Escape);
        QVERIFY(!dialog->isVisible());
        // A plain QDialog answers Escape with reject(), so an accepted result shows that the key
        // was handled differently here.
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QVERIFY(f.control.IsInputSelected(f.a_own));
    }

    void menuLocksAndCopies()
    {
        CoinFixture f;
        auto dialog{f.open()};
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        auto* locked_label{dialog->findChild<QLabel*>("labelLocked")};

        // Ticked first, so that locking also has to take the coin out of the control.
        RowOf(*dialog, f.a_own)->setCheckState(0, Qt::Checked);
        TriggerMenu(*dialog, RowOf(*dialog, f.a_own), "L&ock unspent");
        QVERIFY(f.wallet->locks.count(f.a_own));
        // One call from the menu, asking for a lock that persists.
        QCOMPARE(f.wallet->lock_persist, std::vector<bool>{true});
        QVERIFY(!f.control.IsInputSelected(f.a_own));
        QVERIFY(RowOf(*dialog, f.a_own)->isDisabled());
        QCOMPARE(locked_label->text(), QString{"(2 locked)"});

        TriggerMenu(*dialog, RowOf(*dialog, f.a_own), "&Unlock unspent");
        // The second unlock removes the fixture's own lock. With none left, the label disappears
        // instead of showing a count of zero.
        TriggerMenu(*dialog, RowOf(*dialog, f.b_locked), "&Unlock unspent");
        QVERIFY(f.wallet->locks.empty());
        QVERIFY(!RowOf(*dialog, f.b_locked)->isDisabled());
        QVERIFY(RowOf(*dialog, f.b_locked)->icon(0).isNull());
        QVERIFY(!locked_label->isVisibleTo(dialog.get()));

        TriggerMenu(*dialog, RowOf(*dialog, f.b_big), "Copy &amount");
        // The copied amount has all eight decimals and no separators between thousands.
        QCOMPARE(Clipboard(), QString{"1234567.00000000"});
        TriggerMenu(*dialog, RowOf(*dialog, f.b_big), "Copy transaction &ID and output index");
        QCOMPARE(Clipboard(), QString::fromStdString(f.b_big.hash.ToString()) + ":0");
        // This coin has an address of its own, so C is copied and not the group's A.
        TriggerMenu(*dialog, RowOf(*dialog, f.a_other), "&Copy address");
        QCOMPARE(Clipboard(), Address(CoinFixture::C));

        // In tree mode a coin without its own address and label copies its group's.
        dialog->findChild<QRadioButton*>("radioTreeMode")->click();
        TriggerMenu(*dialog, RowOf(*dialog, f.a_own), "&Copy address");
        QCOMPARE(Clipboard(), Address(CoinFixture::A));
        TriggerMenu(*dialog, RowOf(*dialog, f.a_own), "Copy &label");
        QCOMPARE(Clipboard(), QString{"Savings"});
        // A group row has no outpoint: the actions that need one are off.
        QTreeWidgetItem* group{RowOf(*dialog, f.a_own)->parent()};
        // The signal takes a position inside the tree, which visualItemRect supplies. Nothing is
        // triggered; the menu just stays open so that its actions can be inspected.
        Q_EMIT Tree(*dialog)->customContextMenuRequested(Tree(*dialog)->visualItemRect(group).center());
        for (QAction* action : dialog->findChild<QMenu*>()->actions()) {
            if (action->isSeparator()) continue;
            // The test goes by the action's text: the "&" in "&ID" stands before both letters, so
            // "ID" still matches, and "unspent" covers lock and unlock. The copies of address,
            // label and amount must remain enabled.
            QCOMPARE(action->isEnabled(), !action->text().contains("ID") && !action->text().contains("unspent"));
        }
        // An open popup would keep taking the input, so it is closed before the dialog is
        // destroyed.
        dialog->findChild<QMenu*>()->hide();
    }

    void selectAllAndValueCopies()
    {
        CoinFixture f;
        auto dialog{f.open()};
        auto* select_all{dialog->findChild<QPushButton*>("pushButtonSelectAll")};

        // Filling the dialog has its own queries, so the count restarts here. One query for four
        // newly ticked coins shows that the labels are computed once after the whole change, not
        // once per coin.
        f.wallet->output_queries = 0;
        select_all->click();
        QCOMPARE(f.wallet->output_queries, size_t{1});
        const std::vector<COutPoint> chosen{f.control.SelectedInputs()};
        // Five coins less the locked one.
        QCOMPARE(chosen.size(), size_t{4});
        QVERIFY(!f.control.IsInputSelected(f.b_locked));
        QCOMPARE(dialog->findChild<QLabel*>("labelCoinControlQuantity")->text(), QString{"4"});

        // The labels hold "≈<amount> <unit>"; the copies keep the number alone.
        const QString fee{dialog->findChild<QLabel*>("labelCoinControlFee")->text()};
        QVERIFY(fee.startsWith(QString::fromUtf8("≈")));
        struct Copy {
            const char* label;
            bool keeps_unit;
        };
        for (const Copy& copy : {Copy{"labelCoinControlQuantity", true}, Copy{"labelCoinControlAmount", false}, Copy{"labelCoinControlFee", false},
                                 Copy{"labelCoinControlAfterFee", false}, Copy{"labelCoinControlBytes", true}}) {
            auto* label{dialog->findChild<QLabel*>(copy.label)};
            // The first action attached to a label is its copy action.
            label->actions().front()->trigger();
            QString expected{label->text().remove(QString::fromUtf8("≈"))};
            // For example, "≈0.5 ZLT" has already lost its sign and is cut at the first space,
            // leaving "0.5".
            if (!copy.keeps_unit) expected = expected.left(expected.indexOf(' '));
            QCOMPARE(Clipboard(), expected);
        }
        // The loop ends with the byte count, so this looks at that copy.
        QVERIFY(!Clipboard().contains(' '));

        // With anything ticked the button empties the choice, again computing the labels once.
        RowOf(*dialog, f.a_own)->setCheckState(0, Qt::Unchecked);
        // Reset after the untick, which updates the labels itself. Three of the four free coins
        // are still ticked, so the button has to clear them and not complete the choice.
        f.wallet->output_queries = 0;
        select_all->click();
        QCOMPARE(f.wallet->output_queries, size_t{1});
        QVERIFY(!f.control.HasSelectedInputs());
        QCOMPARE(dialog->findChild<QLabel*>("labelCoinControlQuantity")->text(), QString{"0"});
    }
};

ZELTAR_GUI_TEST(CoinControlDialogTests)

#include "coincontroldialog_tests.moc"
