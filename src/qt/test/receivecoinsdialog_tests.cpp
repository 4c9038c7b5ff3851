// The receive page over a fake wallet: the address types, making a request (and the failures on
// the way), a request the wallet refuses to keep, the list's buttons, menu and copies, Escape, and
// the stored header state.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/test/receiverequestfixture.h>
#include <qt/zeltaramountfield.h>

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <memory>
#include <vector>

namespace {

// Put on the clipboard before the copy actions run without a selection. Finding it unchanged shows
// that nothing was written; starting from an empty clipboard could not tell that from a copy of
// empty text.
const QString NOT_COPIED{"not copied"};

// A receive page joined to the fixture's request model, one per test or per case. The fixture is
// declared before the page, so the page is destroyed first, while the model it points to still
// exists.
struct Page {
    RequestFixture f;
    std::unique_ptr<ReceiveCoinsDialog> page{std::make_unique<ReceiveCoinsDialog>(nullptr)};

    // The callable is handed to the fixture, which is built before setModel() runs, so a wallet
    // property set in it is in place when the page first reads the model.
    template <typename Prepare>
    explicit Page(Prepare prepare) : f{prepare}
    {
        page->setModel(f.model.get());
    }
    Page() : Page([](RequestWallet&) {}) {}

    // Looks through all descendants by object name and ends the process when there is none, so
    // callers can use the result without a null check. A null name suits only a type the page has
    // once, such as its menu.
    template <typename T>
    T* get(const char* name) const
    {
        T* widget{page->findChild<T*>(name)};
        // A null name matches any name.
        if (!widget) qFatal("no widget %s", name ? name : "of that type");
        return widget;
    }
    QPushButton* button(const char* name) const { return get<QPushButton>(name); }
    QTableView* table() const { return get<QTableView>("recentRequestsView"); }
    // Counts the dialogs that still exist as descendants of the page, so those opened by earlier
    // steps of a test stay in the number until they are deleted.
    QList<ReceiveRequestDialog*> dialogs() const { return page->findChildren<ReceiveRequestDialog*>(); }
    // Both ends are inclusive: selectRows(0, 2) takes three rows. The former selection is
    // replaced, not extended.
    void selectRows(int first, int last) const
    {
        const QAbstractItemModel* model{table()->model()};
        // The range spans columns 0 to 3, the full row, because Qt's selectedRows() reports a row
        // only when all of its columns are selected.
        table()->selectionModel()->select(QItemSelection{model->index(first, 0), model->index(last, 3)}, QItemSelectionModel::ClearAndSelect);
    }
    // The text must match with its mnemonic mark, as in "Copy &URI". qFatal() does not return, so
    // a miss needs no return value after it.
    QAction* action(const QString& text) const
    {
        for (QAction* action : get<QMenu>(nullptr)->actions()) {
            if (action->text() == text) return action;
        }
        qFatal("no action %s", qPrintable(text));
    }
    // The amount is in the smallest unit, 100'000'000 to the coin: 150'000'000 is 1.5 coins.
    void fill(const QString& label, CAmount amount, const QString& message) const
    {
        get<QLineEdit>("reqLabel")->setText(label);
        get<ZeltarAmountField>("reqAmount")->setValue(amount);
        get<QLineEdit>("reqMessage")->setText(message);
    }
    // The amount is judged by its value, so a field holding a typed zero also counts as clear.
    bool formIsClear() const
    {
        return get<QLineEdit>("reqLabel")->text().isEmpty() && get<QLineEdit>("reqMessage")->text().isEmpty() &&
               get<ZeltarAmountField>("reqAmount")->value() == 0;
    }
};

// The clipboard belongs to the whole application and keeps its text between tests, so a test must
// put a known text there before it can conclude that nothing was copied.
QString Clipboard()
{
    return QGuiApplication::clipboard()->text();
}

} // namespace

// Each slot builds its own pages and wallets. What outlives them is the chosen chain, the
// clipboard and the header state in the settings.
class ReceiveCoinsDialogTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Addresses are encoded and decoded with the prefixes of the selected chain, so it is chosen
    // once, before the first test makes one.
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }
    // Runs before each test. A page leaves its column widths in the settings, and without this the
    // default widths expected by the header test would depend on which tests ran earlier.
    void init() { QSettings().remove("RecentRequestsViewHeaderState"); }

    void offersTheAddressTypesOfTheWallet()
    {
        struct Case {
            bool taproot;
            OutputType default_type;
            QStringList entries;
            QString current;
        };
        const QStringList three{"Base58 (Legacy)", "Base58 (P2SH-SegWit)", "Bech32 (SegWit)"};
        // The second case has a default type that is not offered: BECH32M without taproot has no
        // entry, and the choice falls to the first one, "Base58 (Legacy)". With taproot the same
        // default selects the fourth entry.
        const std::vector<Case> cases{
            {false, OutputType::BECH32, three, "Bech32 (SegWit)"},
            {false, OutputType::BECH32M, three, "Base58 (Legacy)"},
            {false, OutputType::P2SH_SEGWIT, three, "Base58 (P2SH-SegWit)"},
            {true, OutputType::BECH32M, three + QStringList{"Bech32m (Taproot)"}, "Bech32m (Taproot)"},
        };
        for (const Case& c : cases) {
            Page p{[&](RequestWallet& wallet) {
                wallet.taproot = c.taproot;
                wallet.default_type = c.default_type;
            }};
            auto* types{p.get<QComboBox>("addressType")};
            QStringList entries;
            for (int i{0}; i < types->count(); ++i) {
                entries.append(types->itemText(i));
                // The number stored with an entry equals its position, 0 to 2 without taproot and
                // 0 to 3 with it. Choosing index 0 therefore asks the wallet for a LEGACY address,
                // as the next test does.
                QCOMPARE(types->itemData(i).toInt(), i);
            }
            QCOMPARE(entries, c.entries);
            QCOMPARE(types->currentText(), c.current);
        }
        // Taproot is switched on so that row 3 exists; without it, its tooltip would read as an
        // empty string.
        Page p{[](RequestWallet& wallet) { wallet.taproot = true; }};
        auto* types{p.get<QComboBox>("addressType")};
        QCOMPARE(types->itemData(0, Qt::ToolTipRole).toString(), QString("Not recommended due to higher fees and less protection against typos."));
        QCOMPARE(types->itemData(3, Qt::ToolTipRole).toString(),
                 QString("Bech32m (KEP-350) is an upgrade to Bech32, wallet support is still limited."));
        QCOMPARE(p.get<QLineEdit>("reqLabel")->toolTip(),
                 QString("An optional label to associate with the new receiving address (used by you to identify an invoice).  It is also attached "
                         "to the payment request."));
    }

    void createsTheAddressOpensTheRequestAndStoresIt()
    {
        Page p;
        p.fill("Rent", 150'000'000, "for May");
        p.get<QComboBox>("addressType")->setCurrentIndex(0);
        // Declared before the click so that a message box raised during it is recorded. The
        // request dialog is not among the recorded boxes: the count stays 0 while dialogs() finds
        // one.
        DialogRecorder boxes;
        QTest::mouseClick(p.button("receiveButton"), Qt::LeftButton);
        QCOMPARE(boxes.count(), size_t{0});
        QCOMPARE(p.f.wallet->generated, (std::vector<OutputType>{OutputType::LEGACY}));
        QCOMPARE(p.dialogs().size(), 1);
        ReceiveRequestDialog* dialog{p.dialogs().at(0)};
        QVERIFY(dialog->isVisible());
        // The dialog deletes itself when closed, so closed requests do not pile up under the page.
        QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(dialog->windowTitle(), QString("Request payment to Rent"));

        QCOMPARE(p.f.requests().rowCount(), 1);
        // Read only before the second click, which puts another request at row 0.
        const SendCoinsRecipient& stored{p.f.requests().entryAt(0).recipient};
        // A key-hash destination shows that the type chosen in the box reached the address itself,
        // not just the call to the wallet.
        QVERIFY(std::holds_alternative<PKHash>(DecodeDestination(stored.address.toStdString())));
        QCOMPARE(stored.label, QString("Rent"));
        QCOMPARE(stored.amount, CAmount{150'000'000});
        QCOMPARE(stored.message, QString("for May"));
        QCOMPARE(p.f.wallet->store_calls.size(), size_t{1});
        QVERIFY(p.f.wallet->store_calls[0].dest == DecodeDestination(stored.address.toStdString()));
        QVERIFY(p.formIsClear());
        QCOMPARE(p.table()->model()->index(0, 1).data().toString(), QString("Rent"));

        // The type stays chosen; an empty form makes a request with placeholders in its row.
        QCOMPARE(p.get<QComboBox>("addressType")->currentIndex(), 0);
        // The first request emptied the form, so this click sends no label, no message and an
        // amount of 0. The new request takes row 0 and pushes "Rent" to row 1.
        QTest::mouseClick(p.button("receiveButton"), Qt::LeftButton);
        QCOMPARE(p.f.wallet->generated.back(), OutputType::LEGACY);
        QCOMPARE(p.f.requests().rowCount(), 2);
        QCOMPARE(p.f.requests().index(0, 1).data().toString(), QString("(no label)"));
        QCOMPARE(p.f.requests().index(0, 3).data().toString(), QString("(no amount requested)"));
    }

    void failuresToMakeTheAddressAreShownAndNothingIsStored()
    {
        struct Case {
            bool locked;
            bool fail_generation;
            QString text;
        };
        // The locked wallet fails before an address is asked for, with one unlock request. The
        // other is not locked, so no unlock is requested and the failure comes from the
        // generation, whose message names the address type.
        for (const Case& c : std::vector<Case>{{true, false, "Could not unlock wallet."}, {false, true, "Could not generate new bech32 address"}}) {
            Page p{[&](RequestWallet& wallet) {
                // Both flags follow one value, since only an encrypted wallet can be locked.
                wallet.encrypted = c.locked;
                wallet.locked = c.locked;
                wallet.fail_generation = c.fail_generation;
            }};
            // Nobody answers the unlock request: it counts as cancelled.
            QSignalSpy unlock_asked{p.f.model.get(), &WalletModel::requireUnlock};
            p.fill("Rent", 5, "m");
            DialogRecorder boxes;
            QTest::mouseClick(p.button("receiveButton"), Qt::LeftButton);
            QCOMPARE(unlock_asked.count(), c.locked ? 1 : 0);
            QCOMPARE(boxes.count(), size_t{1});
            QCOMPARE(boxes.records()[0].icon, int(QMessageBox::Critical));
            QCOMPARE(boxes.records()[0].text, c.text);
            QCOMPARE(boxes.records()[0].title, p.page->windowTitle());
            QVERIFY(p.dialogs().isEmpty());
            QVERIFY(p.f.wallet->store_calls.empty());
            QCOMPARE(p.f.requests().rowCount(), 0);
            // The form is emptied after a failure too, so the user has to type the label, amount
            // and message again.
            QVERIFY(p.formIsClear());
        }
    }

    void aRequestTheWalletRefusesIsReported()
    {
        Page p{[](RequestWallet& wallet) { wallet.refuse_store = true; }};
        p.fill("Rent", 5, "");
        DialogRecorder boxes;
        QTest::mouseClick(p.button("receiveButton"), Qt::LeftButton);
        QCOMPARE(boxes.count(), size_t{1});
        QCOMPARE(boxes.records()[0].icon, int(QMessageBox::Warning));
        QCOMPARE(boxes.records()[0].text, QString("The payment request could not be saved in the wallet."));
        // Counts attempts, not successes: the wallet was asked once and refused, which is why the
        // list below stays empty.
        QCOMPARE(p.f.wallet->store_calls.size(), size_t{1});
        QCOMPARE(p.f.requests().rowCount(), 0);
        // Unlike a failed address, a failed save still opens the dialog: the address exists and
        // can be used, only the record of the request is missing.
        QCOMPARE(p.dialogs().size(), 1);
        QVERIFY(p.dialogs().at(0)->isVisible());
        QVERIFY(p.formIsClear());
    }

    void receiveButtonFollowsWhetherTheWalletCanGiveAddresses()
    {
        Page p{[](RequestWallet& wallet) { wallet.can_get_addresses = false; }};
        QVERIFY(!p.button("receiveButton")->isEnabled());
        // Changing the flag tells the page nothing; the notification does. The flag is set first,
        // so that whoever asks the wallet on the notification gets the new answer.
        p.f.wallet->can_get_addresses = true;
        p.f.wallet->fireCanGetAddressesChanged();
        // QTRY_VERIFY runs the event loop while it waits, so the button may also change through a
        // queued signal.
        QTRY_VERIFY(p.button("receiveButton")->isEnabled());
        p.f.wallet->can_get_addresses = false;
        p.f.wallet->fireCanGetAddressesChanged();
        QTRY_VERIFY(!p.button("receiveButton")->isEnabled());
    }

    void escapeClearsTheFormAndClosesNothing()
    {
        Page p;
        // The page has to be on screen for the later visibility check to mean anything: Escape
        // closes a plain QDialog, and a page never shown would be hidden in either case.
        p.page->show();
        QVERIFY(QTest::qWaitForWindowExposed(p.page.get()));
        p.fill("Rent", 5, "m");
        QTest::keyClick(p.page.get(), Qt::Key_Escape);
        QVERIFY(p.formIsClear());
        QVERIFY(p.page->isVisible());
        // Filled again because Escape has already emptied the form; otherwise the clear button
        // would pass without doing anything.
        p.fill("Rent", 5, "m");
        QTest::mouseClick(p.button("clearButton"), Qt::LeftButton);
        QVERIFY(p.formIsClear());
    }

    void listActionsWorkOnTheSelectedRows()
    {
        // Id 1 has no label, message or amount, id 2 has all three, and ids 3 and 4 lack only a
        // message. The requests are stored before the page gets its model, so they arrive as a
        // loaded list.
        Page p{[](RequestWallet& wallet) {
            wallet.keep(StoredRequest(1, 1'000, AddressOf(DestinationOf(0x11)).toStdString(), "", 0));
            wallet.keep(StoredRequest(2, 2'000, AddressOf(DestinationOf(0x12)).toStdString(), "two", 2'500'000'000, "msg two"));
            wallet.keep(StoredRequest(3, 3'000, AddressOf(DestinationOf(0x13)).toStdString(), "three", 3));
            wallet.keep(StoredRequest(4, 4'000, AddressOf(DestinationOf(0x14)).toStdString(), "four", 4));
        }};
        // Newest first: rows hold ids 4, 3, 2, 1.
        QCOMPARE(p.f.requests().entryAt(0).id, int64_t{4});
        QCOMPARE(p.f.requests().entryAt(3).id, int64_t{1});

        // No selection: nothing happens.
        QVERIFY(!p.button("showRequestButton")->isEnabled());
        QVERIFY(!p.button("removeRequestButton")->isEnabled());
        QGuiApplication::clipboard()->setText(NOT_COPIED);
        for (const char* text : {"Copy &URI", "&Copy address", "Copy &label", "Copy &message", "Copy &amount"}) p.action(text)->trigger();
        QCOMPARE(Clipboard(), NOT_COPIED);
        // The slots are called by name because a click on a disabled button never reaches them;
        // this tests how they themselves handle an empty selection. On the same thread the call is
        // finished when it returns.
        QMetaObject::invokeMethod(p.page.get(), "on_showRequestButton_clicked");
        QMetaObject::invokeMethod(p.page.get(), "on_removeRequestButton_clicked");
        // Emitting the signal stands in for a right click. Without a selection the menu must not
        // open.
        Q_EMIT p.table()->customContextMenuRequested(QPoint{1, 1});
        QVERIFY(p.dialogs().isEmpty());
        QVERIFY(p.f.wallet->store_calls.empty());
        QVERIFY(!p.get<QMenu>(nullptr)->isVisible());

        // The empty request (id 1): only the URI and address copies are enabled.
        p.selectRows(3, 3);
        QVERIFY(p.button("showRequestButton")->isEnabled());
        Q_EMIT p.table()->customContextMenuRequested(QPoint{1, 1});
        QVERIFY(p.get<QMenu>(nullptr)->isVisible());
        // The menu opens without blocking, so it stays up until it is hidden here.
        p.get<QMenu>(nullptr)->hide();
        QVERIFY(p.action("Copy &URI")->isEnabled());
        QVERIFY(p.action("&Copy address")->isEnabled());
        QVERIFY(!p.action("Copy &label")->isEnabled());
        QVERIFY(!p.action("Copy &message")->isEnabled());
        QVERIFY(!p.action("Copy &amount")->isEnabled());

        // The full request (id 2): every copy gives the plain value.
        p.selectRows(2, 2);
        // The menu is requested again for the new selection before the enabled states are read,
        // since those checked above belong to the empty request.
        Q_EMIT p.table()->customContextMenuRequested(QPoint{1, 1});
        p.get<QMenu>(nullptr)->hide();
        const SendCoinsRecipient& two{p.f.requests().entryAt(2).recipient};
        struct Copy {
            QString action;
            QString expected;
        };
        // The amount is copied in whole coins with eight decimals and no unit: 2'500'000'000 /
        // 100'000'000 gives "25.00000000".
        for (const Copy& c : std::vector<Copy>{{"Copy &URI", GUIUtil::formatUri(two)},
                                               {"&Copy address", AddressOf(DestinationOf(0x12))},
                                               {"Copy &label", "two"},
                                               {"Copy &message", "msg two"},
                                               {"Copy &amount", "25.00000000"}}) {
            QVERIFY(p.action(c.action)->isEnabled());
            p.action(c.action)->trigger();
            QCOMPARE(Clipboard(), c.expected);
        }

        // Three rows: three dialogs, then three erased requests.
        p.selectRows(0, 2);
        QTest::mouseClick(p.button("showRequestButton"), Qt::LeftButton);
        QCOMPARE(p.dialogs().size(), 3);
        QStringList titles;
        for (const ReceiveRequestDialog* dialog : p.dialogs()) titles.append(dialog->windowTitle());
        // Sorted so that the check does not depend on the order in which the dialogs were created
        // or found.
        titles.sort();
        QCOMPARE(titles, (QStringList{"Request payment to four", "Request payment to three", "Request payment to two"}));
        QTest::mouseClick(p.button("removeRequestButton"), Qt::LeftButton);
        // One store call for each erased request. The count was still 0 before, as filling the
        // wallet with keep() does not add to it; four requests less three leave id 1.
        QCOMPARE(p.f.wallet->store_calls.size(), size_t{3});
        QCOMPARE(p.f.wallet->requests.size(), size_t{1});
        QCOMPARE(p.f.requests().rowCount(), 1);
        QCOMPARE(p.f.requests().entryAt(0).id, int64_t{1});
        QVERIFY(!p.button("removeRequestButton")->isEnabled());

        // A double click shows the request of its row.
        QMetaObject::invokeMethod(p.page.get(), "on_recentRequestsView_doubleClicked", Q_ARG(QModelIndex, p.table()->model()->index(0, 2)));
        // The three dialogs from before are still there although their requests were erased, so
        // the double click makes the fourth.
        QCOMPARE(p.dialogs().size(), 4);
    }

    void headerStateIsRestoredOrTheWidthsAreSet()
    {
        // The amount column is the last, stretched to the view: its own width shows without the stretch.
        // The label's 120 is raised to the minimum section size of 130 that follows it.
        const auto widths{[](const Page& p) {
            QHeaderView* header{p.table()->horizontalHeader()};
            const bool stretched{header->stretchLastSection()};
            header->setStretchLastSection(false);
            const std::vector<int> result{header->sectionSize(0), header->sectionSize(1), header->sectionSize(3)};
            // Put back so that measuring does not change the header state the page leaves in the
            // settings.
            header->setStretchLastSection(stretched);
            return result;
        }};
        {
            Page p;
            QCOMPARE(widths(p), (std::vector<int>{130, 130, 180}));
            QVERIFY(p.table()->horizontalHeader()->stretchLastSection());
            QCOMPARE(p.table()->horizontalHeader()->minimumSectionSize(), 130);
            // Both widths are above the minimum of 130, so they are kept as given, and they differ
            // from the defaults and from each other. The end of this scope destroys the page, and
            // the state is in the settings by then.
            p.table()->setColumnWidth(0, 200);
            p.table()->setColumnWidth(1, 210);
        }
        QVERIFY(QSettings().contains("RecentRequestsViewHeaderState"));
        {
            Page p;
            QCOMPARE(p.table()->columnWidth(0), 200);
            QCOMPARE(p.table()->columnWidth(1), 210);
        }
        // Written only after the second page is gone, because a page destroyed later would store
        // its own valid state over it. Qt refuses to restore such bytes, and the default widths
        // must come back.
        QSettings().setValue("RecentRequestsViewHeaderState", QByteArray("not a header state"));
        Page p;
        QCOMPARE(widths(p), (std::vector<int>{130, 130, 180}));
    }
};

ZELTAR_GUI_TEST(ReceiveCoinsDialogTests)
#include "receivecoinsdialog_tests.moc"
