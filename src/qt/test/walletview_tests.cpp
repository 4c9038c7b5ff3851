// The wallet view over a real wallet: its pages, the notice of a new transaction (none for a
// payment the pool refused), the selections made from the send page and the overview, privacy,
// backup, the progress dialog and a real rescan its cancel stops, encryption and unlocking (its
// scan off the GUI thread, cancelled or not), and the sign/verify dialogs.
#include <qt/test/guitest.h>

#include <common/args.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <node/interface_ui.h>
#include <node/transaction.h>
#include <policy/feerate.h>
#include <qt/askpassphrasedialog.h>
#include <qt/overviewpage.h>
#include <qt/paymentserver.h>
#include <qt/receivecoinsdialog.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/signverifymessagedialog.h>
#include <qt/platformstyle.h>
#include <qt/test/realwalletfixture.h>
#include <qt/test/secondstart.h>
#include <qt/test/walletpagesfixture.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletview.h>
#include <qt/zeltargui.h>
#include <qt/zeltarunits.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

/** The progress dialog the view made, when there is one. */
QProgressDialog* ProgressDialog()
{
    // Searches the application's top-level windows, so the view need not expose its dialog and a
    // test never holds a stale pointer. A dialog that was told to delete itself is still found
    // until the event loop has run, which is why callers wait for null with QTRY_VERIFY after the
    // last report.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog{qobject_cast<QProgressDialog*>(widget)}) return dialog;
    }
    return nullptr;
}

/** The transaction ids of the history's selected rows. */
QStringList SelectedTxids(const TransactionView& history)
{
    QStringList txids;
    // selectedRows(0) yields one index per selected row, taken in column 0, so a row counts once
    // however many columns it has. The id is read by role through the view's own model, so sorting
    // and filtering do not matter.
    for (const QModelIndex& index : history.table()->selectionModel()->selectedRows(0)) txids << index.data(TransactionTableModel::TxIdRole).toString();
    return txids;
}

QString Hex(const Txid& txid) { return QString::fromStdString(txid.ToString()); }

/**
 * Spends the wallet's coin through the node alone, as another client or a second copy of the
 * wallet would, at a fee rate no payment of the send page's can replace. Null on failure.
 */
CTransactionRef SpendTheCoinElsewhere(RealWalletPages& w)
{
    // The override makes the wallet take the rate below as it stands instead of choosing one.
    // CFeeRate counts per 1000 virtual bytes, so 100'000 is 100 units per virtual byte: a
    // transaction of 140 virtual bytes would pay 14'000.
    wallet::CCoinControl control;
    control.m_override_fee_rate = true;
    control.m_fee_rate = CFeeRate{100'000};
    std::lock_guard lock{w.real.wallet->cs_wallet};
    // CreateTransaction picks the coin and signs but commits nothing, so the wallet has no record
    // of the spend from this call. The result goes to the node directly in the next step.
    const auto built{wallet::CreateTransaction(*w.real.wallet, {wallet::CRecipient{DestinationOf(0x72), 300'000, false}}, std::nullopt, control, /*sign=*/true)};
    if (!built) return nullptr;
    std::string error;
    // COIN is the highest fee the broadcast accepts. It must not wait for the validation callbacks
    // here: cs_wallet is held, and a wallet callback that needs the same lock could then never
    // finish.
    const TransactionError sent{node::BroadcastTransaction(w.real.fx.context.node, built->transaction, error, COIN, node::TxBroadcast::MEMPOOL_ONLY,
                                                           /*wait_callback=*/false)};
    return sent == TransactionError::OK ? built->transaction : nullptr;
}

// A view over the real wallet pages. The view keeps plain pointers to the model, the style and the
// client model, which w owns, so it has to be destroyed before w. Declaring it after w and
// resetting it in the destructor both keep that order.
struct View {
    RealWalletPages w;
    std::unique_ptr<WalletView> view;
    explicit View(bool with_client = true)
    {
        view = std::make_unique<WalletView>(w.model.get(), w.style.get(), nullptr);
        // Left out when with_client is false, which gives a view that has a wallet model but
        // cannot ask a node about its download state.
        if (with_client) view->setClientModel(w.client.get());
    }
    ~View() { view.reset(); }
    // Found by type in the whole widget tree, because the history sits inside a page of its own.
    // The view keeps ownership.
    TransactionView* history() const { return view->findChild<TransactionView*>(); }
};

} // namespace

// Each slot builds its own wallet, node and view, so no wallet state passes from one test to the
// next. Slots that change process-wide state, such as the file dialog handler or the data
// directory, put it back themselves or through a scoped helper.
class WalletViewTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Callers switch pages through the goto methods, but the index of each page is fixed by the
    // order of insertion; this pins both. The history is looked up with findChild since page 1 is
    // a plain container around it, while the other three are the page widgets themselves.
    void pagesInTheirOrder()
    {
        View v;
        WalletView& view{*v.view};
        QCOMPARE(view.count(), 4);
        QVERIFY(qobject_cast<OverviewPage*>(view.widget(0)));
        QVERIFY(view.widget(1)->findChild<TransactionView*>());
        QVERIFY(qobject_cast<ReceiveCoinsDialog*>(view.widget(2)));
        auto* send{qobject_cast<SendCoinsDialog*>(view.widget(3))};
        QVERIFY(send);
        auto* export_button{view.widget(1)->findChild<QPushButton*>()};
        QCOMPARE(export_button->text(), QStringLiteral("&Export"));
        QCOMPARE(export_button->toolTip(), QStringLiteral("Export the data in the current tab to a file"));

        view.gotoHistoryPage();
        QCOMPARE(view.currentIndex(), 1);
        view.gotoReceiveCoinsPage();
        QCOMPARE(view.currentIndex(), 2);
        view.gotoOverviewPage();
        QCOMPARE(view.currentIndex(), 0);
        const QString address{QString::fromStdString(EncodeDestination(DestinationOf(7)))};
        view.gotoSendCoinsPage(address);
        QCOMPARE(view.currentIndex(), 3);
        // Reads the address field of every recipient row on the send page, so the comparison also
        // catches an extra row. One address in the list means the address went into the blank row
        // that was there, not into a second one.
        const auto payee_texts{[&] {
            QStringList texts;
            for (const QLineEdit* edit : send->findChildren<QLineEdit*>("payTo")) texts << edit->text();
            return texts;
        }};
        QCOMPARE(payee_texts(), QStringList{address});
        view.gotoOverviewPage();
        // Called without an address, the page is only shown: what the user has already entered
        // must survive a visit to another page.
        view.gotoSendCoinsPage();
        QCOMPARE(view.currentIndex(), 3);
        QCOMPARE(payee_texts(), QStringList{address});
    }

    void aNewTransactionIsAnnouncedOnce()
    {
        View v;
        RealWalletPages& w{v.w};
        QSignalSpy incoming{v.view.get(), &WalletView::incomingTransaction};

        // The label carries markup on purpose. The notice may be rendered as rich text, so the
        // label has to arrive escaped, as the check on argument 5 shows.
        const CTxDestination labelled{w.NewDestination("<b>rent & food</b>")};
        w.Receive(labelled, 250'000, 0x21, wallet::TxStateInMempool{}, 300);
        // The wallet's notice reaches the table through the event loop, so the signal comes some
        // time after Receive returns. takeFirst then empties the spy, which lets the later counts
        // start again from zero.
        QTRY_COMPARE(incoming.count(), 1);
        const QList<QVariant> notice = incoming.takeFirst();
        // Receive sets the clock to the tip's time plus 300 seconds before adding the payment, so
        // the expected date follows from the same sum and not from the real time.
        QCOMPARE(notice.at(0).toString(), GUIUtil::dateTimeText(int64_t{w.real.tip->nTime} + 300));
        QCOMPARE(notice.at(1).value<ZeltarUnit>(), ZeltarUnit::ZLT);
        QCOMPARE(notice.at(2).value<CAmount>(), CAmount{250'000});
        QCOMPARE(notice.at(3).toString(), QStringLiteral("Received with"));
        QCOMPARE(notice.at(4).toString(), QString::fromStdString(EncodeDestination(labelled)));
        QCOMPARE(notice.at(5).toString(), QStringLiteral("&lt;b&gt;rent &amp; food&lt;/b&gt;"));
        QCOMPARE(notice.at(6).toString(), QStringLiteral("gui"));

        // Several rows at once: one notice, for the first of them.
        v.view->processNewTransaction(QModelIndex(), 0, 1);
        // The slot is called directly with rows 0 to 1, both present: the wallet's funding row and
        // the payment above. The expected amount is read from row 0 of the table, so the test does
        // not depend on which of the two sorts first.
        QCOMPARE(incoming.count(), 1);
        QCOMPARE(incoming.takeFirst().at(2).value<CAmount>(), w.table().index(0, TransactionTableModel::AmountColumn).data(Qt::EditRole).value<CAmount>());

        // None while the node downloads its first blocks, none while queued notices are applied in bulk.
        w.node.initial_download = true;
        w.Receive(w.NewDestination(), 1000, 0x22, wallet::TxStateInMempool{});
        // The row must have arrived before the flag is cleared. Were it cleared sooner, the queued
        // insertion would find the download over and the view would rightly announce the payment.
        // Three rows are the funding, the labelled payment and this one.
        QTRY_COMPARE(w.table().rowCount(), 3);
        w.node.initial_download = false;
        // Invoked by name through the meta-object system, with a direct connection so that the
        // state is in force when the call returns. As above, the fourth row is awaited before it
        // is switched off.
        QVERIFY(QMetaObject::invokeMethod(&w.table(), "setProcessingQueuedTransactions", Qt::DirectConnection, Q_ARG(bool, true)));
        w.Receive(w.NewDestination(), 1000, 0x23, wallet::TxStateInMempool{});
        QTRY_COMPARE(w.table().rowCount(), 4);
        QVERIFY(QMetaObject::invokeMethod(&w.table(), "setProcessingQueuedTransactions", Qt::DirectConnection, Q_ARG(bool, false)));
        QCOMPARE(incoming.count(), 0);
    }

    // Sends from the page while a rival transaction takes the same coin between the question and
    // the commit. It then follows the refusal through each place it could leak: the sent signals,
    // the wallet's records and balance, the error message, the history and the send page's own
    // rows.
    void aPaymentThePoolRefusesIsNeitherSentNorAnnounced()
    {
        View v;
        RealWalletPages& w{v.w};
        auto* send{v.view->findChild<SendCoinsDialog*>()};
        SendCoinsRecipient recipient;
        recipient.address = QString::fromStdString(EncodeDestination(DestinationOf(0x71)));
        recipient.label = "shop";
        recipient.amount = 200'000;
        QVERIFY(send->acceptPaymentRequest(recipient));

        QSignalSpy page_sent{send, &SendCoinsDialog::coinsSent};
        QSignalSpy model_sent{w.model.get(), &WalletModel::coinsSent};
        QSignalSpy messages{w.model.get(), &WalletModel::message};
        QSignalSpy incoming{v.view.get(), &WalletView::incomingTransaction};
        CTransactionRef rival;
        {
            // The coin goes while the user reads the question.
            DialogRecorder boxes{[&](QDialog& dialog) {
                // Other dialogs get their default answer, so only the confirmation triggers the
                // rival. By then the payment is already built on the wallet's coin; the amounts,
                // 200'000 and 300'000, would both fit in it, so the clash is over the coin and not
                // over the balance.
                if (dialog.windowTitle() != "Confirm send coins") return AnswerWithDefault(dialog);
                rival = SpendTheCoinElsewhere(w);
                return int(QMessageBox::Yes);
            }};
            send->findChild<QPushButton*>("sendButton")->click();
            // Just the question itself was shown as a box. The refusal travels as the model's
            // message signal, which is checked further down.
            QCOMPARE(boxes.count(), size_t{1});
        }
        QVERIFY(rival);
        QVERIFY(w.real.pool->exists(rival->GetHash()));
        QCOMPARE(page_sent.count(), 0);
        QCOMPARE(model_sent.count(), 0);

        // The refused payment was stored and abandoned, so its coin counts again.
        CTransactionRef refused;
        {
            std::lock_guard lock{w.real.wallet->cs_wallet};
            for (const auto& [txid, wtx] : w.real.wallet->mapWallet) {
                // The refused payment has no id known to the test, so it is recognised by its
                // single input: it spends the same output as the rival but is a different
                // transaction.
                if (txid != rival->GetHash() && wtx.tx->vin.size() == 1 && wtx.tx->vin[0].prevout == rival->vin[0].prevout) {
                    QVERIFY(wtx.isAbandoned());
                    refused = wtx.tx;
                }
            }
        }
        QVERIFY(refused);
        QVERIFY(!w.real.pool->exists(refused->GetHash()));
        QCOMPARE(w.model->wallet().getBalances().balance, RealWallet::FUNDS);

        // The pool's own reason, as it answers that payment again.
        std::string reason;
        // Offered to the unchanged pool with the same fee cap, the payment is refused again, and
        // the pool fills in the reason. Comparing with that text spares the test a fixed copy of
        // the pool's wording.
        QVERIFY(node::BroadcastTransaction(w.real.fx.context.node, refused, reason, COIN, node::TxBroadcast::MEMPOOL_ONLY, /*wait_callback=*/false) !=
                TransactionError::OK);
        QVERIFY(!reason.empty());
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages[0][0].toString(), QStringLiteral("Send Coins"));
        QCOMPARE(messages[0][1].toString(), "Could not commit transaction\n(" + QString::fromStdString(reason) + ")");
        QCOMPARE(messages[0][2].toUInt(), unsigned{CNodeUIInterface::STYLE_ERROR});

        // Its row comes, marked abandoned, with no notice of a payment.
        const auto has_row{[&] {
            // Compares ids row by row on the source table, so a filter set in the history view
            // cannot hide the row. It is polled below because the table hears of the wallet's new
            // entry through the event loop.
            for (int row{0}; row < w.table().rowCount(); ++row) {
                if (w.table().index(row, 0).data(TransactionTableModel::TxIdRole).toString() == Hex(refused->GetHash())) return true;
            }
            return false;
        }};
        QTRY_VERIFY(has_row());
        // Checked only after the row is in the table, since the view decides on a notice when a
        // row is inserted. Earlier, a count of zero would prove nothing.
        QCOMPARE(incoming.count(), 0);

        // The row stays for another try.
        QList<SendCoinsEntry*> rows;
        for (SendCoinsEntry* entry : send->findChildren<SendCoinsEntry*>()) {
            // isHidden tells rows that were hidden explicitly from the rest. isVisible would not
            // do: the view is never shown in this test, so it would be false for every row. A
            // removed row can also stay a child until the event loop deletes it.
            if (!entry->isHidden()) rows.append(entry);
        }
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0]->getValue().address, recipient.address);
        QCOMPARE(rows[0]->getValue().amount, recipient.amount);
        QCOMPARE(rows[0]->getValue().label, recipient.label);
    }

    void theWalletNameIsEscaped()
    {
        RealWalletPages w;
        std::shared_ptr<wallet::CWallet> wallet;
        // The name holds both an ampersand and an angle bracket, the characters that markup
        // escaping has to change. The default wallet's name, "gui", would pass with or without
        // escaping.
        std::unique_ptr<WalletModel> model{w.MakeOtherWallet("Tom & Jerry <2>", wallet)};
        {
            // The inner scope ends the view before the model is reset below, as the view refers to
            // the model until its own destruction.
            WalletView view{model.get(), w.style.get(), nullptr};
            view.setClientModel(w.client.get());
            QSignalSpy incoming{&view, &WalletView::incomingTransaction};
            CTxDestination dest;
            {
                std::lock_guard lock{wallet->cs_wallet};
                dest = *wallet->GetNewDestination(OutputType::BECH32, "");
            }
            CMutableTransaction mtx;
            mtx.vin.emplace_back(wallet::Foreign(0x25, 0));
            mtx.vout.emplace_back(4000, GetScriptForDestination(dest));
            {
                std::lock_guard lock{wallet->cs_wallet};
                // Added to the second wallet directly, as the fixture's Receive works on the first
                // one. The wallet's lock is held for the call and released before the event loop
                // runs.
                QVERIFY(wallet->AddToWallet(MakeTransactionRef(std::move(mtx)), wallet::TxStateInMempool{}));
            }
            QTRY_COMPARE(incoming.count(), 1);
            QCOMPARE(incoming.at(0).at(6).toString(), QStringLiteral("Tom &amp; Jerry &lt;2&gt;"));
            // The address was made with an empty label, and the notice passes on an empty string,
            // not the address or a placeholder.
            QCOMPARE(incoming.at(0).at(5).toString(), QString());
        }
        model.reset();
    }

    void noNoticeWithoutAClientModel()
    {
        View v{/*with_client=*/false};
        QSignalSpy incoming{v.view.get(), &WalletView::incomingTransaction};
        v.w.Receive(v.w.NewDestination(), 1000, 0x24, wallet::TxStateInMempool{});
        // Two rows, the funding and this payment: the table has reported the insertion, so the
        // view had its chance to announce it and did not.
        QTRY_COMPARE(v.w.table().rowCount(), 2);
        QCOMPARE(incoming.count(), 0);
    }

    void sentAndClickedTransactionsAreSelectedInTheHistory()
    {
        View v;
        RealWalletPages& w{v.w};
        const Txid first{w.Receive(w.NewDestination(), 1000, 0x31, wallet::TxStateInMempool{}, 100)};
        const Txid second{w.Receive(w.NewDestination(), 2000, 0x32, wallet::TxStateInMempool{}, 200)};
        QTRY_COMPARE(w.table().rowCount(), 3);
        TransactionView* history{v.history()};

        QSignalSpy sent{v.view.get(), &WalletView::coinsSent};
        // The page's signal is emitted by hand, so no payment has to be made. The view must both
        // pass it on and select the row whose id it carries, which here is the later of the two
        // payments.
        Q_EMIT v.view->findChild<SendCoinsDialog*>()->coinsSent(second);
        QCOMPARE(sent.count(), 1);
        QCOMPARE(SelectedTxids(*history), QStringList{Hex(second)});

        QSignalSpy clicked{v.view.get(), &WalletView::transactionClicked};
        // The overview reports an index of the source table, while the history shows a sorted and
        // filtered proxy of it. Looking the row up in the source gives such an index, and the view
        // has to translate it before selecting. The search stops at the first hit, as an id names
        // one row here.
        const QModelIndexList row{w.table().match(w.table().index(0, 0), TransactionTableModel::TxIdRole, Hex(first), 1, Qt::MatchExactly)};
        QCOMPARE(row.size(), 1);
        Q_EMIT v.view->findChild<OverviewPage*>()->transactionClicked(row.front());
        QCOMPARE(clicked.count(), 1);
        // A list of exactly one id also shows that the earlier selection was replaced and not
        // added to.
        QCOMPARE(SelectedTxids(*history), QStringList{Hex(first)});
    }

    void privacyDisablesTheHistory()
    {
        View v;
        auto* balance{v.view->findChild<OverviewPage*>()->findChild<QLabel*>("labelBalance")};
        // setPrivacy is a signal of the view, so emitting it is enough to reach both the history
        // and the overview. The digits are masked one for one after the point, and the unit stays;
        // switching it off must bring back the true balance.
        Q_EMIT v.view->setPrivacy(true);
        QVERIFY(!v.history()->isEnabled());
        QCOMPARE(balance->text().trimmed(), QStringLiteral("#.######## ZLT"));
        Q_EMIT v.view->setPrivacy(false);
        QVERIFY(v.history()->isEnabled());
        QCOMPARE(balance->text().trimmed(), QStringLiteral("0.01000000 ZLT"));
    }

    void backupWritesTheWalletOrSaysWhyNot()
    {
        View v;
        QSignalSpy messages{v.view.get(), &WalletView::message};
        QSignalSpy successes{v.view.get(), &WalletView::actionSucceeded};
        QTemporaryDir dir;
        const QString target{dir.filePath("backup.dat")};
        {
            // The answer is scoped so that its destructor removes the dialog handler. Each later
            // case installs its own, and two must not overlap, because the first to end would
            // clear the handler of the other.
            FileAnswer answer{target};
            v.view->backupWallet();
            QVERIFY(answer.request.save);
            QCOMPARE(answer.request.caption, QStringLiteral("Backup Wallet"));
            QCOMPARE(answer.request.filter, QStringLiteral("Wallet Data (*.dat)"));
        }
        QCOMPARE(messages.count(), 0);
        QCOMPARE(successes.count(), 1);
        QCOMPARE(successes.at(0), (QList<QVariant>{"Backup Successful", "The wallet data was successfully saved to " + target + "."}));
        QVERIFY(QFile::exists(target));
        QVERIFY(QFile(target).size() > 0);

        // The box says why, as the log does.
        QVERIFY(QFile::link(target, dir.filePath("link.dat")));
        // Opening a FIFO for writing normally blocks until there is a reader. The refusal
        // therefore has to come from looking at the path first, or this test would hang.
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("fifo.dat")).constData(), 0600), 0);
        QVERIFY(QDir{dir.path()}.mkdir("folder.dat"));
        const struct {
            const char* name;
            const char* reason;
        } refusals[]{
            {"link.dat", "it is a symbolic link"},
            {"fifo.dat", "it is not a regular file"},
            {"folder.dat", "it is a directory"},
        };
        for (const auto& r : refusals) {
            const QString at{dir.filePath(r.name)};
            {
                FileAnswer answer{at};
                v.view->backupWallet();
            }
            // takeFirst below empties the spy again, so a count of one holds for each of the three
            // refusals separately.
            QCOMPARE(messages.count(), 1);
            QCOMPARE(messages.takeFirst(), (QList<QVariant>{"Backup Failed", QStringLiteral("There was an error trying to save the wallet data to %1: %2.").arg(at, r.reason), 0x10000402u}));
        }

        {
            // An empty name is how the dialog reports a cancel. It is neither a success nor a
            // failure, so both counts stay as they were and the dialog is not shown again.
            FileAnswer cancelled{QString()};
            v.view->backupWallet();
            QCOMPARE(cancelled.asked, 1);
        }
        QCOMPARE(messages.count(), 0);
        QCOMPARE(successes.count(), 1);

        // Typed without its suffix, the name of an older backup: kept unless the user says so.
        const QByteArray older{"another wallet's backup"};
        {
            // The block closes the file, which flushes its contents, before the backup looks at
            // it.
            QFile file{dir.filePath("old.dat")};
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(older) == older.size());
        }
        {
            // No goes back to the dialog, where the user cancels.
            FileAnswer answer{dir.filePath("old"), /*once=*/true};
            DialogRecorder boxes{[](QDialog&) { return int(QMessageBox::No); }};
            v.view->backupWallet();
            QCOMPARE(boxes.count(), size_t{1});
            QCOMPARE(answer.asked, 2);
        }
        QCOMPARE(messages.count(), 0);
        QCOMPARE(successes.count(), 1);
        QFile kept{dir.filePath("old.dat")};
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // Comparing the bytes, and not just the existence, shows that the file was not truncated
        // before the question was asked.
        QCOMPARE(kept.readAll(), older);
    }

    void confirmationsReachTheUserWithoutATray()
    {
        // A precondition of the test: with a tray available, the notices could appear there
        // instead of as message boxes, and the recorder would have nothing to record.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        View v;
        ZeltarGUI window{v.w.node, v.w.style.get(), nullptr};
        // As the window wires each wallet view.
        QObject::connect(v.view.get(), &WalletView::actionSucceeded, &window, &ZeltarGUI::confirmActionSucceeded);
        QTemporaryDir dir;
        // Installed before either action, the recorder answers the boxes, which would otherwise
        // wait for a user. The two records are compared in the order of the actions, backup first
        // and export second.
        DialogRecorder boxes;
        {
            FileAnswer answer{dir.filePath("backup.dat")};
            v.view->backupWallet();
        }
        {
            FileAnswer answer{dir.filePath("history.csv")};
            // The export's success passes from the history through the view to the window, the
            // same path the backup's takes from the view onwards.
            v.history()->exportClicked();
        }
        const std::vector<DialogRecorder::Record> records{boxes.records()};
        QCOMPARE(records.size(), size_t{2});
        QCOMPARE(records[0].icon, int(QMessageBox::Information));
        QCOMPARE(records[0].title, QStringLiteral("Zeltar Core - Backup Successful"));
        QCOMPARE(records[0].text, "The wallet data was successfully saved to " + dir.filePath("backup.dat") + ".");
        QCOMPARE(records[1].icon, int(QMessageBox::Information));
        QCOMPARE(records[1].title, QStringLiteral("Zeltar Core - Exporting Successful"));
        QCOMPARE(records[1].text, "The transaction history was successfully saved to " + dir.filePath("history.csv") + ".");
    }

    void progressDialogAndItsCancel()
    {
        View v;
        WalletView& view{*v.view};
        // A report without a start opens nothing.
        view.showProgress("Rescanning", 50);
        QVERIFY(!ProgressDialog());

        view.showProgress("Rescanning", 0);
        QProgressDialog* dialog{ProgressDialog()};
        QVERIFY(dialog);
        QCOMPARE(dialog->labelText(), QStringLiteral("Rescanning"));
        QCOMPARE(dialog->findChild<QPushButton*>()->text(), QStringLiteral("Cancel"));
        // The modal dialog blocks input to the rest of the program. A minimum duration of 0 shows
        // it at once instead of after Qt's usual delay, and with autoClose off Qt does not hide it
        // by itself: closing is left to the view's handling of the report of 100.
        QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
        QCOMPARE(dialog->minimumDuration(), 0);
        QVERIFY(!dialog->autoClose());
        view.showProgress("Rescanning", 30);
        QCOMPARE(dialog->value(), 30);

        // After a cancel every report asks the wallet to stop, and the value stays.
        dialog->cancel();
        // Reset by hand after the cancel, so that the flag can only have been set by the report
        // that follows. Doing this twice shows that the view asks again on a later report and not
        // just on the first.
        v.w.real.wallet->m_abort_rescan = false;
        view.showProgress("Rescanning", 40);
        QVERIFY(v.w.real.wallet->m_abort_rescan);
        v.w.real.wallet->m_abort_rescan = false;
        view.showProgress("Rescanning", 60);
        QVERIFY(v.w.real.wallet->m_abort_rescan);

        // QPointer turns null when the dialog is deleted. The plain pointer above would dangle
        // from then on, so the wait is on this one while QTRY_VERIFY runs the event loop.
        QPointer<QProgressDialog> closing{dialog};
        view.showProgress("Rescanning", 100);
        QTRY_VERIFY(!closing);
        QVERIFY(!ProgressDialog());
    }

    void aRealRescanIsAborted()
    {
        View v;
        RealWalletPages& w{v.w};
        // The scan runs on this thread; its reports reach the view at once instead of queued.
        QVERIFY(QObject::disconnect(w.model.get(), &WalletModel::showProgress, v.view.get(), &WalletView::showProgress));
        std::vector<int> reports;
        // The connection lasts as long as the returned handler, so it must be kept in a variable
        // for the whole scan. With the model's own connection cut above, the view gets each report
        // once.
        auto handler{w.model->wallet().handleShowProgress([&](const std::string& title, int progress) {
            reports.push_back(progress);
            v.view->showProgress(QString::fromStdString(title), progress);
            // The call before this one opened the dialog synchronously, so the pointer is not null
            // here. The cancel does not stop the scan yet; the next report makes the view ask for
            // that.
            if (progress == 0) ProgressDialog()->cancel();
        })};
        // Only a tip that knows its transaction count gives the scan a span to report progress in.
        {
            std::lock_guard lock{cs_main};
            w.real.fx.test_chain.Genesis()->m_chain_tx_count = 0;
            w.real.tip->m_chain_tx_count = REAL_WALLET_HEIGHT + 1;
        }
        w.real.fx.context.node.shutdown_signal = &w.real.fx.test_chain.interrupt();
        // A scan needs the wallet's rescan reservation, which one holder at a time can have, and
        // the reserver gives it back when it goes out of scope.
        wallet::WalletRescanReserver reserver{*w.real.wallet};
        QVERIFY(reserver.TryReserve());
        const auto result{w.real.wallet->ScanForWalletTransactions(w.real.fx.test_chain.Genesis()->GetBlockHash(), 0, {}, reserver, /*update=*/true,
                                                                   /*save_progress=*/false)};
        QCOMPARE(result.outcome, wallet::CWallet::ScanResult::ABORTED);
        // The report of 0 opens the dialog and cancels it, the report of 1 makes the view set the
        // abort flag, and the closing 100 still comes after an abort, which is what removes the
        // dialog.
        QCOMPARE(reports, (std::vector<int>{0, 1, 100}));
        QTRY_VERIFY(!ProgressDialog());
    }

    void unlockScansOffTheGuiThread()
    {
        // A wallet whose positions a locked load left out from the chain's first block: the unlock
        // scans 121 blocks again. The scan waits at its first report until the test has looked, and
        // with cancel, at its next one until the view has passed the cancel on. A click-to-pay
        // hand-over from another start is answered meanwhile.
        QTemporaryDir datadir;
        QVERIFY(QDir().mkpath(datadir.path() + "/regtest"));
        QVERIFY(::chmod(QFile::encodeName(datadir.path() + "/regtest").constData(), 0700) == 0);
        // The payment server's socket depends on the data directory, so the option is pointed at a
        // private temporary one. Paths already worked out are cached, and have to be forgotten
        // after the change here and again after it is restored at the end.
        const std::string previous_datadir{globalArgs.GetOptionStringOr("-datadir", "")};
        globalArgs.ForceSetOption("-datadir", datadir.path().toStdString());
        globalArgs.ForgetCachedPaths();
        QObject app;
        PaymentServer payments(&app, true);
        QVERIFY(payments.isListening());
        // The first pass lets the scan finish and the second cancels it. Each has a fresh wallet,
        // since the first unlock clears the very hold the second needs.
        for (const bool cancel : {false, true}) {
            View v;
            RealWalletPages& w{v.w};
            wallet::CWallet& wallet{*w.real.wallet};
            {
                std::lock_guard lock{cs_main};
                w.real.fx.test_chain.Genesis()->m_chain_tx_count = 0;
                w.real.tip->m_chain_tx_count = REAL_WALLET_HEIGHT + 1;
            }
            w.real.StoreBlocks();
            QVERIFY(wallet.EncryptWallet(SecureString{"secret"}));
            wallet.LockWallet();
            // A birth time of 0 keeps the scan from skipping blocks as older than the wallet. The
            // locator then names the genesis block as the point from which blocks were left out.
            wallet.m_birth_time = 0;
            wallet.HoldBestBlockForUnlock(CBlockLocator{std::vector<uint256>{w.real.fx.test_chain.Genesis()->GetBlockHash()}});

            std::promise<void> look;
            // The scan thread waits on this until the test sets the promise. The waits are capped
            // at 60 seconds, so a check that fails and returns early does not leave that thread
            // blocked for good.
            std::shared_future<void> looked{look.get_future()};
            // Both flags are written inside the report handler, which may run on the scan's
            // thread, and read by the test on the GUI thread, so they are atomic. The vector of
            // reports has a mutex for the same reason.
            std::atomic<bool> on_gui_thread{false}, waiting{false};
            std::vector<int> reports;
            std::mutex reports_mutex;
            auto handler{w.model->wallet().handleShowProgress([&](const std::string&, int progress) {
                {
                    std::lock_guard lock{reports_mutex};
                    reports.push_back(progress);
                }
                // A report on the GUI thread is recorded as a failure and returns at once. Waiting
                // here would block the very thread that has to fulfil the promise.
                if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
                    on_gui_thread = true;
                    return;
                }
                if (progress == 0) {
                    waiting = true;
                    looked.wait_for(std::chrono::seconds{60});
                } else if (progress == 1 && cancel) {
                    // The view learns of this report through the GUI thread's event queue and sets
                    // the abort flag there. Holding the scan until the flag is seen keeps it from
                    // racing ahead to the end, which would make the number of reports depend on
                    // timing.
                    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
                    while (!wallet.m_abort_rescan && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                }
            })};

            // A cancelled scan is an unlock that says the blocks wait for the next one.
            DialogRecorder boxes{[](QDialog&) { return int(QMessageBox::Ok); }};
            AskPassphraseDialog dialog{AskPassphraseDialog::Unlock, v.view.get()};
            dialog.setModel(w.model.get());
            dialog.show();
            dialog.findChild<QLineEdit*>("passEdit1")->setText("secret");
            // accept returns while the scan is still running on its own thread. The wallet is
            // already unlocked at this point, but the dialog stays disabled, so the passphrase
            // cannot be submitted twice.
            dialog.accept();
            QVERIFY(!on_gui_thread);
            QVERIFY(!dialog.isEnabled());
            QCOMPARE(w.model->encryptionStatus(), WalletModel::Unlocked);

            // While the scan waits, the GUI thread answers: a timer fires, the queued report opens
            // the progress dialog, and the passphrase dialog stays open until the scan is through.
            QTRY_VERIFY(waiting);
            bool fired{false};
            QTimer::singleShot(0, [&] { fired = true; });
            QTRY_VERIFY(fired);
            QTRY_VERIFY(ProgressDialog());
            // The amount differs between the two passes, so a link left over from the first could
            // not be mistaken for the second's.
            const QString link{"zeltar:" + QString::fromStdString(EncodeDestination(v.w.NewDestination())) + (cancel ? "?amount=2" : "?amount=1")};
            PaymentServer::pendingURIs() = {link};
            QVERIFY(SendPendingFromAnotherStart());
            QVERIFY(PaymentServer::pendingURIs().contains(link));
            PaymentServer::pendingURIs().clear();
            QVERIFY(dialog.isVisible());
            // Rejected is also the result of a dialog that has not finished, so together with the
            // visible window this says that the unlock is still pending.
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
            // The cancel has to come before the release. The scan is still held at its first
            // report, so the view knows of the cancel when the report of 1 arrives; released
            // first, the scan could get past it.
            if (cancel) ProgressDialog()->cancel();
            look.set_value();

            // The scan's end is delivered through the event loop, which the polling keeps running.
            // The result is Accepted in both passes, as the wallet stays unlocked whether or not
            // the scan finished.
            QTRY_COMPARE(dialog.result(), int(QDialog::Accepted));
            QVERIFY(!dialog.isVisible());
            QTRY_VERIFY(!ProgressDialog());
            QVERIFY(!on_gui_thread);
            QCOMPARE(w.model->encryptionStatus(), WalletModel::Unlocked);
            {
                std::lock_guard lock{reports_mutex};
                QCOMPARE(reports.front(), 0);
                QCOMPARE(reports.back(), 100);
                // Cancelled at the first block, the scan stops before the second report.
                QCOMPARE(reports.size(), cancel ? size_t{3} : size_t{4});
            }
            const std::vector<DialogRecorder::Record> shown{boxes.records()};
            QCOMPARE(shown.size(), cancel ? size_t{1} : size_t{0});
            if (cancel) {
                QCOMPARE(shown.front().title, QStringLiteral("Wallet unlocked"));
                // The message is split between the box's text and its informative text, so both
                // are joined and the test does not depend on which half holds the phrase.
                QVERIFY2(QString{shown.front().text + shown.front().informative}.contains("did not finish"), qPrintable(shown.front().text));
            }
            // A cancelled scan leaves the blocks to the next unlock; a finished one clears the hold.
            std::lock_guard lock{wallet.cs_wallet};
            QCOMPARE(wallet.m_left_out_since.has_value(), cancel);
        }
        globalArgs.ForceSetOption("-datadir", previous_datadir);
        globalArgs.ForgetCachedPaths();
    }

    void encryptAndUnlock()
    {
        View v;
        WalletView& view{*v.view};
        // The recorder installed next answers Yes to the encryption question and Ok to the rest.
        // It stays for the whole test, so its count keeps growing and is compared with an earlier
        // value further down.
        QSignalSpy status{&view, &WalletView::encryptionStatusChanged};
        DialogRecorder boxes{[](QDialog& dialog) {
            if (dialog.windowTitle() == "Confirm wallet encryption") return int(QMessageBox::Yes);
            return int(QMessageBox::Ok);
        }};

        // Unlocking an unencrypted wallet asks nothing.
        view.unlockWallet();
        QCOMPARE(boxes.count(), size_t{0});

        // Whatever the dialog ends with, the main window hears of it.
        view.encryptWallet();
        // encryptWallet returns with the dialog still open, which lets the test find it and drive
        // it. unlockWallet, in contrast, returns only when its dialog is done.
        QPointer<AskPassphraseDialog> dialog{view.findChild<AskPassphraseDialog*>()};
        QVERIFY(dialog);
        QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        dialog->reject();
        QCOMPARE(status.count(), 1);
        // The dialog deletes itself through the event loop. It must be gone before the next
        // encryptWallet, or findChild could return the old dialog instead of the new one.
        QTRY_VERIFY(!dialog);

        view.encryptWallet();
        dialog = view.findChild<AskPassphraseDialog*>();
        // The new passphrase and its repetition have to match for accept to go on to the
        // confirmation.
        dialog->findChild<QLineEdit*>("passEdit2")->setText("secret");
        dialog->findChild<QLineEdit*>("passEdit3")->setText("secret");
        dialog->accept();
        QTRY_VERIFY(!dialog);
        // At least one more signal than after the rejected dialog. The exact number is left open,
        // as the change of the wallet's status and the end of the dialog may each send one.
        QVERIFY(status.count() >= 2);
        QCOMPARE(v.w.model->encryptionStatus(), WalletModel::Locked);

        // A locked wallet asks for its passphrase, modally.
        const size_t before{boxes.count()};
        view.unlockWallet();
        QCOMPARE(boxes.count(), before + 1);
        QCOMPARE(boxes.records().back().class_name, QStringLiteral("AskPassphraseDialog"));
    }

    void eachSignOrVerifyOpensANewDialog()
    {
        View v;
        WalletView& view{*v.view};
        const QString address{QString::fromStdString(EncodeDestination(v.w.NewDestination()))};
        view.gotoSignMessageTab(address);
        view.gotoSignMessageTab();
        view.gotoVerifyMessageTab(address);
        // Children are listed in the order they were added, so indexes 0, 1 and 2 are the three
        // calls above. The second was opened without an address and must be blank, which shows
        // that it does not share the first one's fields.
        const QList<SignVerifyMessageDialog*> dialogs{view.findChildren<SignVerifyMessageDialog*>()};
        QCOMPARE(dialogs.size(), 3);
        QCOMPARE(dialogs[0]->findChild<QTabWidget*>()->currentIndex(), 0);
        QCOMPARE(dialogs[0]->findChild<QLineEdit*>("addressIn_SM")->text(), address);
        QCOMPARE(dialogs[1]->findChild<QLineEdit*>("addressIn_SM")->text(), QString());
        QCOMPARE(dialogs[2]->findChild<QTabWidget*>()->currentIndex(), 1);
        QCOMPARE(dialogs[2]->findChild<QLineEdit*>("addressIn_VM")->text(), address);
        for (SignVerifyMessageDialog* dialog : dialogs) QVERIFY(dialog->isVisible());

        QPointer<SignVerifyMessageDialog> first{dialogs[0]};
        first->close();
        // A closed dialog deletes itself through the event loop, so they do not pile up under the
        // view. The other two must remain, as each is independent.
        QTRY_VERIFY(!first);
        QCOMPARE(view.findChildren<SignVerifyMessageDialog*>().size(), 2);
    }
};

ZELTAR_GUI_TEST(WalletViewTests)

#include "walletview_tests.moc"
