// The transaction details dialog and the overview list of recent transactions.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <qt/test/transactionfixture.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionoverviewwidget.h>
#include <qt/transactiontablemodel.h>

#include <QSignalSpy>
#include <QSizePolicy>
#include <QTest>
#include <QTextEdit>

namespace {

} // namespace

// Drives the two widgets over a table that holds one confirmed receipt. The first test opens the
// details dialog on a row's index, checks the title and text it took from the model, closes it by
// keyboard and then builds another on an invalid index. The second compares the list's size hint
// with the hint of its base class and with that of one column, and reads the size policy after
// each show.
class TransactionDialogsTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void detailsDialogShowsTheRowOnce()
    {
        TxModelFixture f;
        const Txid txid{f.wallet->add({MakeSummary(1, {false}, {{1 * ZLT, DestinationOf(1), true, false, true}}, 0), MakeStatus(6)})};
        TransactionTableModel& table{f.start()};
        TransactionDescDialog dialog{table.index(0, 0)};
        QCOMPARE(dialog.windowTitle(), "Details for " + QString::fromStdString(txid.ToString()));
        auto* pane{dialog.findChild<QTextEdit*>("detailText")};
        QVERIFY(pane->isReadOnly());
        QVERIFY(pane->toPlainText().contains("Status: 6 confirmations"));
        QVERIFY(pane->toPlainText().contains(QString::fromStdString(txid.ToString())));

        dialog.show();
        // The dialog must be on screen before Ctrl+W is sent, or the isVisible check below would
        // pass without the shortcut having closed anything.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QSignalSpy finished{&dialog, &QDialog::finished};
        QTest::keyClick(&dialog, Qt::Key_W, Qt::ControlModifier);
        QCOMPARE(finished.count(), 1);
        QVERIFY(!dialog.isVisible());

        // An index without a model: an empty id and pane, no crash.
        TransactionDescDialog empty{QModelIndex()};
        QCOMPARE(empty.windowTitle(), QString("Details for "));
        QVERIFY(empty.findChild<QTextEdit*>("detailText")->toPlainText().isEmpty());
    }

    void overviewListFitsTheAddressColumn()
    {
        TxModelFixture f;
        f.wallet->add({MakeSummary(1, {false}, {{1 * ZLT, DestinationOf(1), true, false, true}}, 0), MakeStatus(6)});
        TransactionTableModel& table{f.start()};
        TransactionOverviewWidget list;
        list.setModel(&table);
        // The list displays the date column, so the equal widths below show that the hint is
        // measured on the address column and not on the displayed one.
        list.setModelColumn(TransactionTableModel::DateColumn);
        QCOMPARE(list.sizeHint().width(), list.sizeHintForColumn(TransactionTableModel::AddressColumn));
        QCOMPARE(list.sizeHint().height(), list.QListView::sizeHint().height());

        list.setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        list.show();
        QCOMPARE(list.sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
        QCOMPARE(list.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        // Showing a visible widget again does nothing, so the list is hidden first to make the
        // second show() take effect on the new policy.
        list.hide();
        list.setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        list.show();
        QCOMPARE(list.sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
        QCOMPARE(list.sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    }
};

ZELTAR_GUI_TEST(TransactionDialogsTests)

#include "transactiondescdialog_tests.moc"
