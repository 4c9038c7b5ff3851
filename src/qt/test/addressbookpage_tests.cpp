// The address book page and its one-tab proxy: the filter, the two modes and two tabs, choosing,
// New with the selection of its row, delete, copy and the CSV export.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/test/addressbookfixture.h>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

namespace {

using Fixture = AddressBookFixture;

QTableView* Table(AddressBookPage& page)
{
    return page.findChild<QTableView*>("tableView");
}

QPushButton* Button(AddressBookPage& page, const char* name)
{
    return page.findChild<QPushButton*>(name);
}

QStringList ShownAddresses(AddressBookPage& page)
{
    const QAbstractItemModel* model{Table(page)->model()};
    QStringList addresses;
    for (int row{0}; row < model->rowCount(); ++row) addresses.append(model->index(row, AddressTableModel::Address).data().toString());
    return addresses;
}

void SelectRow(AddressBookPage& page, const QString& address, QItemSelectionModel::SelectionFlags flags = QItemSelectionModel::ClearAndSelect)
{
    const int row{static_cast<int>(ShownAddresses(page).indexOf(address))};
    QVERIFY(row >= 0);
    Table(page)->selectionModel()->select(Table(page)->model()->index(row, 0), flags | QItemSelectionModel::Rows);
}

QString SelectedAddress(AddressBookPage& page)
{
    const QModelIndexList rows{Table(page)->selectionModel()->selectedRows(AddressTableModel::Address)};
    return rows.size() == 1 ? rows.at(0).data().toString() : QString();
}

QStringList MenuTexts(AddressBookPage& page)
{
    QStringList texts;
    for (const QMenu* menu : page.findChildren<QMenu*>()) {
        for (const QAction* action : menu->actions()) texts.append(action->text());
    }
    return texts;
}

/** Answers the file dialog with a fixed name and records the request. */
struct SaveAnswer {
    QString name;
    GUIUtil::FileDialogRequest request;
    explicit SaveAnswer(QString name_in) : name{std::move(name_in)}
    {
        GUIUtil::SetFileDialogHandlerForTesting([this](const GUIUtil::FileDialogRequest& asked) {
            request = asked;
            return GUIUtil::FileDialogAnswer{name, asked.filter};
        });
    }
    ~SaveAnswer() { GUIUtil::SetFileDialogHandlerForTesting({}); }
};

QByteArray ReadFile(const QString& path)
{
    QFile file{path};
    if (!file.open(QIODevice::ReadOnly)) return "(unreadable)";
    return file.readAll();
}

} // namespace

class AddressBookPageTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void proxyShowsOneTabAndTheSearch()
    {
        Fixture f;
        for (const auto& [tag, expected] : {std::pair{AddressTableModel::SendTag, QStringList{AddressOf(Fixture::SEND_A), AddressOf(Fixture::SEND_B)}},
                                            std::pair{AddressTableModel::ReceiveTag, QStringList{AddressOf(Fixture::RECEIVE)}}}) {
            AddressBookSortFilterProxyModel proxy{tag, nullptr};
            proxy.setSourceModel(&f.table());
            QAbstractItemModelTester tester{&proxy, QAbstractItemModelTester::FailureReportingMode::QtTest};
            QStringList shown;
            for (int row{0}; row < proxy.rowCount(); ++row) shown.append(proxy.index(row, AddressTableModel::Address).data().toString());
            shown.sort();
            QStringList sorted{expected};
            sorted.sort();
            QCOMPARE(shown, sorted);
        }

        struct Case {
            AddressBookPage::Tabs tab;
            QString search;
            QStringList shown;
        };
        const QString alice{AddressOf(Fixture::SEND_A)};
        const std::vector<Case> cases{
            {AddressBookPage::SendingTab, "ALI", {alice}},
            {AddressBookPage::SendingTab, "NO LABEL", {AddressOf(Fixture::SEND_B)}},
            {AddressBookPage::SendingTab, alice.mid(3, 6).toUpper(), {alice}},
            {AddressBookPage::SendingTab, "mine", {}},
            {AddressBookPage::SendingTab, "refund", {}},
            {AddressBookPage::ReceivingTab, "refund", {}},
            {AddressBookPage::ReceivingTab, "", {AddressOf(Fixture::RECEIVE)}},
            {AddressBookPage::ReceivingTab, "M?N*", {AddressOf(Fixture::RECEIVE)}},
        };
        for (const Case& c : cases) {
            AddressBookPage page{nullptr, AddressBookPage::ForEditing, c.tab};
            page.setModel(&f.table());
            page.findChild<QLineEdit*>("searchLineEdit")->setText(c.search);
            QCOMPARE(ShownAddresses(page), c.shown);
        }
    }

    void selectionMode()
    {
        Fixture f;
        {
            AddressBookPage page{nullptr, AddressBookPage::ForSelection, AddressBookPage::ReceivingTab};
            QCOMPARE(page.windowTitle(), QString("Choose the address to receive coins with"));
        }
        AddressBookPage page{nullptr, AddressBookPage::ForSelection, AddressBookPage::SendingTab};
        QCOMPARE(int(page.windowFlags() & ~Qt::WindowType_Mask), 0x8003000);
        page.setModel(&f.table());
        QCOMPARE(page.windowTitle(), QString("Choose the address to send coins to"));
        QCOMPARE(Button(page, "closeButton")->text(), QString("C&hoose"));
        QVERIFY(Button(page, "exportButton")->isHidden());
        QCOMPARE(Table(page)->editTriggers(), QAbstractItemView::NoEditTriggers);

        // Nothing chosen: rejected, whatever the button.
        page.show();
        QTest::mouseClick(Button(page, "closeButton"), Qt::LeftButton);
        QCOMPARE(page.result(), int(QDialog::Rejected));
        QVERIFY(page.returnValue().isEmpty());

        // Several selected: the last one wins.
        page.show();
        SelectRow(page, AddressOf(Fixture::SEND_B));
        SelectRow(page, AddressOf(Fixture::SEND_A), QItemSelectionModel::Select);
        QTest::mouseClick(Button(page, "closeButton"), Qt::LeftButton);
        QCOMPARE(page.result(), int(QDialog::Accepted));
        QCOMPARE(page.returnValue(), AddressOf(Fixture::SEND_A));

        page.show();
        SelectRow(page, AddressOf(Fixture::SEND_B));
        Q_EMIT Table(page)->doubleClicked(Table(page)->selectionModel()->selectedRows().at(0));
        QVERIFY(!page.isVisible());
        QCOMPARE(page.result(), int(QDialog::Accepted));
        QCOMPARE(page.returnValue(), AddressOf(Fixture::SEND_B));

        // Without a model the page cannot finish.
        AddressBookPage bare{nullptr, AddressBookPage::ForSelection, AddressBookPage::SendingTab};
        bare.show();
        bare.done(QDialog::Accepted);
        QVERIFY(bare.isVisible());
    }

    void editingModeTabs()
    {
        Fixture f;
        const std::unique_ptr<const PlatformStyle> style{PlatformStyle::create("other")};
        AddressBookPage sending{style.get(), AddressBookPage::ForEditing, AddressBookPage::SendingTab};
        sending.setModel(&f.table());
        sending.show();
        QCOMPARE(sending.windowTitle(), QString("Sending addresses - fake"));
        QVERIFY(Button(sending, "newAddress")->isVisible());
        QVERIFY(Button(sending, "exportButton")->isVisible());
        QCOMPARE(Button(sending, "closeButton")->text(), QString("C&lose"));
        for (const char* button : {"newAddress", "copyAddress", "deleteAddress", "exportButton"}) QVERIFY2(!Button(sending, button)->icon().isNull(), button);
        QCOMPARE(MenuTexts(sending), (QStringList{"&Copy Address", "Copy &Label", "&Edit", "&Delete"}));
        QVERIFY(!Button(sending, "deleteAddress")->isEnabled());
        QVERIFY(!Button(sending, "copyAddress")->isEnabled());
        SelectRow(sending, AddressOf(Fixture::SEND_A));
        QVERIFY(Button(sending, "deleteAddress")->isEnabled());
        QVERIFY(Button(sending, "copyAddress")->isEnabled());

        QTest::mouseClick(Button(sending, "copyAddress"), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), AddressOf(Fixture::SEND_A));
        QTest::mouseClick(Button(sending, "deleteAddress"), Qt::LeftButton);
        QCOMPARE(f.rowOf(Fixture::SEND_A), -1);
        QCOMPARE(ShownAddresses(sending), QStringList{AddressOf(Fixture::SEND_B)});

        AddressBookPage receiving{nullptr, AddressBookPage::ForEditing, AddressBookPage::ReceivingTab};
        receiving.setModel(&f.table());
        receiving.show();
        QCOMPARE(receiving.windowTitle(), QString("Receiving addresses - fake"));
        QVERIFY(!Button(receiving, "newAddress")->isVisible());
        QVERIFY(!Button(receiving, "deleteAddress")->isVisible());
        QVERIFY(Button(receiving, "newAddress")->icon().isNull());
        QCOMPARE(MenuTexts(receiving), (QStringList{"&Copy Address", "Copy &Label", "&Edit"}));
        SelectRow(receiving, AddressOf(Fixture::RECEIVE));
        QVERIFY(!Button(receiving, "deleteAddress")->isVisible());
        QVERIFY(!Button(receiving, "deleteAddress")->isEnabled());
        QVERIFY(Button(receiving, "copyAddress")->isEnabled());
        QMetaObject::invokeMethod(&receiving, "onCopyLabelAction");
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("Mine"));
        // The hidden button's slot still refuses a receiving row.
        QMetaObject::invokeMethod(&receiving, "on_deleteAddress_clicked");
        QVERIFY(f.rowOf(Fixture::RECEIVE) >= 0);
        QCOMPARE(f.wallet->deletes, size_t{1});
    }

    void newAddressIsSelectedWhenItsRowArrives()
    {
        for (const bool queued : {false, true}) {
            Fixture f;
            f.wallet->notify_from_wallet_thread = queued;
            AddressBookPage page{nullptr, AddressBookPage::ForEditing, AddressBookPage::SendingTab};
            page.setModel(&f.table());
            page.show();
            SelectRow(page, AddressOf(Fixture::SEND_B));
            const QString carol{AddressOf(Fixture::OTHER)};
            DialogRecorder dialogs{[&](QDialog& dialog) {
                auto* edit{qobject_cast<EditAddressDialog*>(&dialog)};
                if (!edit) return int(QMessageBox::Ok);
                edit->findChild<QLineEdit*>("labelEdit")->setText("Carol");
                edit->findChild<QLineEdit*>("addressEdit")->setText(carol);
                edit->accept();
                return edit->result();
            }};
            QTest::mouseClick(Button(page, "newAddress"), Qt::LeftButton);
            QCOMPARE(dialogs.count(), size_t{1});
            QCOMPARE(dialogs.records().at(0).title, QString("New sending address"));
            QTRY_COMPARE(SelectedAddress(page), carol);

            // A later insertion leaves the selection where it is.
            f.wallet->setAddressBookEntry(KeyHashOf(0x01), "Aaron", wallet::AddressPurpose::Send);
            QTRY_COMPARE(ShownAddresses(page).size(), 4);
            QCOMPARE(SelectedAddress(page), carol);
        }
    }

    void exportWritesTheShownRows()
    {
        Fixture f;
        f.wallet->setAddressBookEntry(Fixture::OTHER, "Say \"hi\"", wallet::AddressPurpose::Send);
        QTemporaryDir dir;
        AddressBookPage page{nullptr, AddressBookPage::ForEditing, AddressBookPage::SendingTab};
        page.setModel(&f.table());
        DialogRecorder boxes;

        struct Case {
            QString search;
            QByteArray rows;
        };
        const QByteArray a{AddressOf(Fixture::SEND_A).toUtf8()};
        const QByteArray b{AddressOf(Fixture::SEND_B).toUtf8()};
        const QByteArray other{AddressOf(Fixture::OTHER).toUtf8()};
        // In the table's order: by label, the unlabelled row's "(no label)" before "Alice".
        for (const Case& c : {Case{"", "\"\",\"" + b + "\"\n\"Alice\",\"" + a + "\"\n\"Say \"\"hi\"\"\",\"" + other + "\"\n"},
                              Case{"hi", "\"Say \"\"hi\"\"\",\"" + other + "\"\n"}}) {
            page.findChild<QLineEdit*>("searchLineEdit")->setText(c.search);
            const QString path{dir.filePath("book-" + QString::number(c.search.size()) + ".csv")};
            SaveAnswer answer{path};
            QTest::mouseClick(Button(page, "exportButton"), Qt::LeftButton);
            QCOMPARE(answer.request.caption, QString("Export Address List"));
            QCOMPARE(answer.request.filter, QString("Comma separated file (*.csv)"));
            QCOMPARE(ReadFile(path), "\"Label\",\"Address\"\n" + c.rows);
        }
        QCOMPARE(boxes.count(), size_t{0});

        {
            SaveAnswer cancelled{QString()};
            QTest::mouseClick(Button(page, "exportButton"), Qt::LeftButton);
            QCOMPARE(boxes.count(), size_t{0});
        }
        const QString unwritable{dir.filePath("missing/book.csv")};
        SaveAnswer answer{unwritable};
        QTest::mouseClick(Button(page, "exportButton"), Qt::LeftButton);
        QCOMPARE(boxes.count(), size_t{1});
        QCOMPARE(boxes.records().at(0).icon, int(QMessageBox::Critical));
        QCOMPARE(boxes.records().at(0).title, QString("Exporting Failed"));
        QCOMPARE(boxes.records().at(0).text, "There was an error trying to save the address list to " + unwritable + ": No such file or directory (2). Please try again.");
        QVERIFY(!QFile::exists(unwritable));
    }
};

ZELTAR_GUI_TEST(AddressBookPageTests)

#include "addressbookpage_tests.moc"
