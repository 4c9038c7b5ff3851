// The transaction history over a real descriptor wallet: the table's rows and the description
// of a received and a sent transaction, and a fee bump in the view that selects the
// replacement's rows.
#include <qt/test/guitest.h>

#include <interfaces/wallet.h>
#include <key_io.h>
#include <policy/virtual_size.h>
#include <qt/guiutil.h>
#include <qt/pendingtransaction.h>
#include <qt/test/realwalletfixture.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletmodel.h>
#include <qt/zeltarunits.h>
#include <wallet/coincontrol.h>

#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QTableView>
#include <QTest>

#include <memory>
#include <set>

namespace {

// Compares what the transaction table and its view show with expected values built from the same
// wallet's data. One test takes a single fixture through three stages that build on each other: it
// reads the funding receipt's row, sends 250,000 base units to a foreign address and reads the new
// row, then bumps that payment's fee through the view and inspects the selection. The helpers
// format the expected amounts and sizes and find a row by transaction id and type. That search
// runs on the source model as well as on the view's proxy, because a row number from one need not
// fit the other.
constexpr CAmount PAID{250'000};

QString Amount(CAmount amount, bool plus = false)
{
    return ZeltarUnits::formatAmountHtml(ZeltarUnit::ZLT, amount, plus, ZeltarUnits::DigitGrouping::Standard);
}

// The sigop cost passed is 0, so the virtual size follows from the transaction's weight alone.
QString Sizes(const CTransaction& tx)
{
    return "<b>Transaction total size:</b> " + QString::number(tx.ComputeSerializedSize()) + " bytes<br><b>Transaction virtual size:</b> " +
           QString::number(TransactionVirtualSize(tx, 0, g_bytes_per_sigop)) + " bytes<br>";
}

// One transaction can have several rows, so the id is matched together with the row's type. The
// first match counts, and -1 means no such row, which lets a caller wait for a result of at least
// 0.
int RowOf(const QAbstractItemModel& model, const Txid& txid, int type)
{
    for (int row{0}; row < model.rowCount(); ++row) {
        const QModelIndex index{model.index(row, 0)};
        if (index.data(TransactionTableModel::TxIdRole).toString() == QString::fromStdString(txid.ToString()) &&
            index.data(TransactionTableModel::TxTypeRole).toInt() == type) {
            return row;
        }
    }
    return -1;
}

} // namespace

class TransactionViewRealWalletTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void historyOfAReceiptASendAndItsBump()
    {
        RealWalletModel fixture;
        WalletModel& model{*fixture.model};
        TransactionTableModel& table{*model.transactionTableModel()};
        // The fixture starts with one wallet transaction, so row 0 below is the funding receipt.
        QCOMPARE(table.rowCount(), 1);

        // The funding receipt, ten blocks deep.
        const QModelIndex receipt{table.index(0, 0)};
        QCOMPARE(receipt.data(TransactionTableModel::TxTypeRole).toInt(), int{TransactionRecord::ReceivedWithAddress});
        QCOMPARE(receipt.data(TransactionTableModel::TxStatusRole).toInt(), int{TransactionStatus::Confirmed});
        QCOMPARE(receipt.data(TransactionTableModel::NetAmountRole).toLongLong(), REAL_WALLET_FUNDS);
        const Txid funding{Txid::FromUint256(*uint256::FromHex(receipt.data(TransactionTableModel::TxIdRole).toString().toStdString()))};
        const interfaces::WalletTxSummary funded{model.wallet().getWalletTx(funding)};
        const QString own{receipt.data(TransactionTableModel::TxAddressRole).toString()};
        // The whole description is compared, so a changed label, order or line break fails here.
        // The credit carries no sign, the net amount has a plus, and a receipt has no fee line.
        QCOMPARE(receipt.data(TransactionTableModel::DetailsHtmlRole).toString(),
                 "<html><font face='verdana, arial, helvetica, sans-serif'><b>Status:</b> 10 confirmations<br><b>Date:</b> " +
                     GUIUtil::dateTimeText(funded.time) + "<br><b>From:</b> unknown<br><b>To:</b> " + own + " (own address)<br><b>Credit:</b> " +
                     Amount(REAL_WALLET_FUNDS) + "<br><b>Net amount:</b> " + Amount(REAL_WALLET_FUNDS, true) + "<br><b>Transaction ID:</b> " +
                     QString::fromStdString(funding.ToString()) + "<br>" + Sizes(*funded.tx) + "<b>Output index:</b> 0<br></font></html>");

        // A payment to a foreign address appears through the wallet's notification.
        const CTxDestination foreign{DestinationOf(9)};
        SendCoinsRecipient recipient;
        recipient.address = QString::fromStdString(EncodeDestination(foreign));
        recipient.amount = PAID;
        PendingTransaction pending{{recipient}};
        // Preparing has to come before sending; the fee is read from the same object afterwards.
        QCOMPARE(model.prepareTransaction(pending, wallet::CCoinControl{}).status, WalletModel::OK);
        QVERIFY(model.sendCoins(pending));
        const Txid sent{pending.transaction()->GetHash()};
        // The row is added while events are processed, so the check repeats with the event loop
        // running. The row number is looked up only after that.
        QTRY_VERIFY(RowOf(table, sent, TransactionRecord::SentToAddress) >= 0);
        const QModelIndex send_row{table.index(RowOf(table, sent, TransactionRecord::SentToAddress), 0)};
        // The net amount of a send includes the fee: with a fee of 1,000 it would be -(250,000 +
        // 1,000) = -251,000.
        QCOMPARE(send_row.data(TransactionTableModel::NetAmountRole).toLongLong(), -(PAID + pending.fee()));
        const interfaces::WalletTxSummary paid{model.wallet().getWalletTx(sent)};
        // The payment's place among the outputs is not assumed; it is found by comparing scripts,
        // and the description must give that same index.
        int foreign_output{0};
        while (paid.tx->vout[foreign_output].scriptPubKey != GetScriptForDestination(foreign)) ++foreign_output;
        QCOMPARE(send_row.data(TransactionTableModel::DetailsHtmlRole).toString(),
                 "<html><font face='verdana, arial, helvetica, sans-serif'><b>Status:</b> 0/unconfirmed, in memory pool<br><b>Date:</b> " +
                     GUIUtil::dateTimeText(paid.time) + "<br><b>To:</b> " + recipient.address + "<br><b>Debit:</b> " + Amount(-PAID) +
                     "<br><b>Transaction fee:</b> " + Amount(-pending.fee()) + "<br><b>Net amount:</b> " + Amount(-(PAID + pending.fee())) +
                     "<br><b>Transaction ID:</b> " + QString::fromStdString(sent.ToString()) + "<br>" + Sizes(*paid.tx) + "<b>Output index:</b> " +
                     QString::number(foreign_output) + "<br></font></html>");

        // Bumping it in the view selects the replacement's rows.
        TransactionView view{nullptr};
        view.setModel(&model);
        // The selection model works with the proxy's indexes, so the row is looked up in the proxy
        // and not in the table.
        const int proxy_row{RowOf(*view.proxy(), sent, TransactionRecord::SentToAddress)};
        view.table()->selectionModel()->select(view.proxy()->index(proxy_row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        std::optional<Txid> bumped;
        connect(&view, &TransactionView::bumpedFee, [&](const Txid& txid) { bumped = txid; });
        // The recorder has to exist before the bump starts, since it answers the confirmation with
        // Yes and other boxes with Ok.
        DialogRecorder boxes{[](QDialog& dialog) { return dialog.windowTitle() == "Confirm fee bump" ? int(QMessageBox::Yes) : int(QMessageBox::Ok); }};
        view.bumpFee(false);
        // The signal must have come before bumpFee returned, as no events are processed in
        // between.
        QVERIFY(bumped);
        QVERIFY(*bumped != sent);
        const QModelIndexList selected{view.table()->selectionModel()->selectedRows(0)};
        QVERIFY(!selected.isEmpty());
        for (const QModelIndex& index : selected) {
            QCOMPARE(index.data(TransactionTableModel::TxIdRole).toString(), QString::fromStdString(bumped->ToString()));
        }
        // The loop shows that no foreign row is selected; this count shows that none of the
        // replacement's rows is left out. A hit limit of -1 makes match return every matching row.
        QCOMPARE(selected.size(), static_cast<qsizetype>(table.match(table.index(0, 0), TransactionTableModel::TxIdRole,
                                                                      QString::fromStdString(bumped->ToString()), -1)
                                                             .size()));
    }
};

ZELTAR_GUI_TEST(TransactionViewRealWalletTests)

#include "transactionview_wallet_tests.moc"
