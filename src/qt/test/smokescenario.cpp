// The whole-program scenario "smoke", run by "test_zeltar-qt --guimain --scenario=smoke" on
// regtest: from the shown main window it creates two wallets, mines and pays through the menus,
// pages and the node window's console only, checks what the window shows at each step and ends
// through File > Exit. Each step reports one "smoke: " line on stderr; the first failed check ends
// the process with status 3. GUI thread only; the scenario object lives until the process ends.
#include <qt/test/guitest.h>
#include <qt/test/scenariosteps.h>
#include <qt/test/scenariosupport.h>

#include <interfaces/node.h>
#include <qt/createwalletdialog.h>
#include <qt/guiutil.h>
#include <qt/overviewpage.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <qt/zeltarapplication.h>
#include <qt/zeltargui.h>
#include <qt/zeltargui_testing.h>

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QStringList>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextTable>
#include <QToolBar>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;

// It does not return, so callers go on to use a pointer they have just checked without another
// branch.
[[noreturn]] void Fail(const QString& step, const QString& why) { scenario::Fail("smoke", step, why); }

// Takes the first visible match in Qt's list of top-level widgets, or null. A dialog that exists
// but is hidden does not count, so a step can wait on this to learn that a dialog has really
// appeared.
template <typename T>
T* VisibleTopLevel()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* found{qobject_cast<T*>(widget)}; found && found->isVisible()) return found;
    }
    return nullptr;
}

/** The message cells of the console's rows, oldest first: (row class, text). */
std::vector<std::pair<QString, QString>> ConsoleRows(QTextDocument* document)
{
    std::vector<std::pair<QString, QString>> rows;
    // Each console row is its own text table below the root frame. Frames that are no table, or
    // have fewer than three columns, are skipped, because the cells read below are columns 1 and 2
    // of the first row.
    for (QTextFrame* frame : document->rootFrame()->childFrames()) {
        auto* table{qobject_cast<QTextTable*>(frame)};
        if (!table || table->columns() < 3) continue;
        const QTextTableCell icon{table->cellAt(0, 1)};
        QString row_class;
        // The row class is not stored as text: it is the name of the image in the icon cell. The
        // search stops at the first block that yields one, and a row without an image keeps an
        // empty class, which matches neither class the callers look for.
        for (auto it{icon.begin()}; !it.atEnd() && row_class.isEmpty(); ++it) {
            for (auto fragment{it.currentBlock().begin()}; !fragment.atEnd(); ++fragment) {
                const QTextCharFormat format{fragment.fragment().charFormat()};
                if (format.isImageFormat()) row_class = format.toImageFormat().name();
            }
        }
        const QTextTableCell cell{table->cellAt(0, 2)};
        // Selecting from the first to the last position of the cell reads it whole, even when the
        // reply spans several blocks. Qt marks block and line breaks in selected text with special
        // characters, so both become newlines before the JSON replies are parsed or compared.
        QTextCursor cursor{cell.firstCursorPosition()};
        cursor.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
        rows.emplace_back(row_class, cursor.selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n')).replace(QChar::LineSeparator, QLatin1Char('\n')));
    }
    return rows;
}

/** Digits and the decimal point of a shown amount ("50.00000000 ZLT") in base units. */
std::optional<qint64> ShownAmount(QString text)
{
    // Stripping by character drops the unit and any spacing or grouping, but a minus sign as well,
    // so the result is a magnitude. "50.00000000 ZLT" becomes "50.00000000" and then 5000000000.
    text.remove(QRegularExpression(QStringLiteral("[^0-9.]")));
    bool ok{false};
    const double value{text.toDouble(&ok)};
    // Text without digits, such as an empty label, gives no value. An empty optional compares
    // unequal to any number, so the caller's balance check simply stays unmet.
    if (!ok) return std::nullopt;
    // Rounded, not truncated: 0.29 times 1e8 is slightly below 29000000 as a double and would be
    // cut to 28999999.
    return std::llround(value * 1e8);
}

// Queues the whole run up front as small steps whose lambdas execute later. Values that one step
// learns and another needs, such as addresses, the last console reply and the notice counts,
// therefore travel through members, not through captured copies. Being a QObject, it also serves
// as the context of its signal connection.
class SmokeScenario : public QObject
{
public:
    SmokeScenario(ZeltarApplication& app, ZeltarGUI& window) : QObject{&app}, m_app{app}, m_window{window}
    {
        // Both hooks are installed before the steps start, so that no dialog or notice raised by a
        // step is missed.
        GUIUtil::SetMessageBoxHandlerForTesting([this](QDialog& dialog) { return answer(dialog); });
        SetNotificationObserverForTesting([this](Notificator::Class, const QString& title, const QString&, int millis_timeout) {
            // Matched by ending, so a title may carry a prefix before the fixed words. Other
            // notices are ignored.
            const bool incoming{title.endsWith(QStringLiteral("Incoming transaction"))};
            const bool sent{title.endsWith(QStringLiteral("Sent transaction"))};
            if (!incoming && !sent) return;
            if (millis_timeout != 10000) Fail(title, QStringLiteral("shown for %1 ms").arg(millis_timeout));
            // Notices during the initial download are just counted here; the later step on
            // incoming notices turns a nonzero count into a failure.
            if (m_app.node().inInitialBlockDownload()) ++m_notices_in_download;
            // The conditional picks the counter itself, so exactly one of the two goes up.
            ++(incoming ? m_incoming_notices : m_sent_notices);
        });
        addSteps();
        m_steps.start();
    }

private:
    /** Message boxes: the send confirmation is answered Yes once its countdown allows it. */
    int answer(QDialog& dialog)
    {
        // The send confirmation needs its own path because its Yes button starts disabled. Its
        // first state is recorded before waiting, since afterwards the button is enabled and the
        // countdown could no longer be proved.
        if (auto* confirmation{qobject_cast<SendConfirmationDialog*>(&dialog)}) {
            QAbstractButton* yes{confirmation->button(QMessageBox::Yes)};
            m_confirmation_locked_at_first = yes && !yes->isEnabled();
            // qWaitFor keeps processing events, which lets the dialog's countdown run while this
            // handler has not yet returned. After 30 seconds without an enabled button the
            // scenario fails.
            if (!yes || !QTest::qWaitFor([&] { return yes->isEnabled(); }, 30000)) Fail(QStringLiteral("send confirmation"), QStringLiteral("Yes never enabled"));
            m_confirmation_answered = true;
            return QMessageBox::Yes;
        }
        return AnswerWithDefault(dialog);
    }

    QAction* menuAction(const QString& menu_title, const QString& action_text) const { return scenario::MenuAction(m_window, menu_title, action_text); }
    QAction* windowAction(const QString& text) const { return scenario::WindowAction(m_window, text); }
    void trigger(const QString& step, QAction* action) { scenario::Trigger("smoke", step, action); }

    WalletFrame* frame() const { return m_window.findChild<WalletFrame*>(); }
    // Finds the view by the name of its wallet. It is null until the wallet's view exists; wallet
    // creation waits for a non-null result, which is why later steps use the view of "smoke"
    // without testing it again.
    WalletView* viewOf(const QString& wallet_name) const
    {
        for (WalletView* view : m_window.findChildren<WalletView*>()) {
            if (view->getWalletModel() && view->getWalletModel()->walletNameString() == wallet_name) return view;
        }
        return nullptr;
    }
    // False also when there is no wallet frame or no current wallet, so it can be polled while a
    // wallet is still loading.
    bool isCurrent(const QString& wallet_name) const
    {
        WalletFrame* wallet_frame{frame()};
        return wallet_frame && wallet_frame->currentWalletModel() && wallet_frame->currentWalletModel()->walletNameString() == wallet_name;
    }

    // Unlike the search for dialogs, this returns the node window even while hidden; the caller
    // checks visibility where it matters.
    RPCConsole* console() const
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* found{qobject_cast<RPCConsole*>(widget)}) return found;
        }
        return nullptr;
    }

    /** Types the command (built when the step starts) into the console; its reply lands in m_reply. */
    void addConsoleCommand(const QString& name, std::function<QString()> command, std::chrono::milliseconds limit = 180s)
    {
        // The step has two halves: the first submits the command with Return, the second is polled
        // until a reply row appears. A following step may then read m_reply.
        m_steps.add(
            QStringLiteral("console: ") + name, [this, name, command] {
                // Built now and not when queued, because at queueing time the addresses that some
                // commands contain are still empty.
                m_command = command();
                RPCConsole* node_window{console()};
                auto* line{node_window ? node_window->findChild<QLineEdit*>(QStringLiteral("lineEdit")) : nullptr};
                if (!line || !line->isVisible()) Fail(name, QStringLiteral("no console line"));
                // Rows up to this count belong to earlier commands. With 4 rows present, the reply
                // search starts at index 4. The old reply is cleared too, so it cannot be taken
                // for the new one.
                m_rows_before = ConsoleRows(messages()).size();
                m_reply.reset();
                // Set whole: typed, the completer's popup would take the Return.
                line->setText(m_command);
                QTest::keyClick(line, Qt::Key_Return);
            },
            [this] {
                const auto rows{ConsoleRows(messages())};
                // One command at a time: its reply is the first answer after the mark.
                for (size_t i{m_rows_before}; i < rows.size(); ++i) {
                    const auto& [row_class, text]{rows[i]};
                    // An error row ends the run at once with the console's own message, so the
                    // time limit need not be waited out.
                    if (row_class == QLatin1String{"cmd-error"}) Fail(QStringLiteral("console: ") + m_command, text);
                    // The placeholder has the same row class as a real reply and must be skipped
                    // by its text; otherwise the step would finish with "Executing…" as the
                    // answer.
                    if (row_class == QLatin1String{"cmd-reply"} && text != QStringLiteral("Executing…")) {
                        m_reply = text;
                        return true;
                    }
                }
                return false;
            },
            limit);
    }
    // For fixed commands the text serves as the step's name as well.
    void addConsoleCommand(const QString& command) { addConsoleCommand(command, [command] { return command; }); }
    QTextDocument* messages() const
    {
        // Both lookups are used unchecked. That holds because the command step first makes sure
        // that the node window has a visible input line.
        auto* widget{console()->findChild<QTextEdit*>(QStringLiteral("messagesWidget"))};
        return widget->document();
    }

    void addCreateWallet(const QString& wallet_name)
    {
        const QString step{QStringLiteral("File > Create Wallet… ") + wallet_name};
        // Queues three steps: wait until the menu entry is enabled, open the dialog, then fill it
        // in and wait for the wallet. The separate wait matters because the entry need not be
        // usable when the step's turn comes.
        m_steps.waitFor(step + QStringLiteral(": action enabled"), [this] {
            QAction* action{menuAction(QStringLiteral("&File"), QStringLiteral("Create Wallet…"))};
            return action && action->isEnabled();
        });
        m_steps.add(step + QStringLiteral(": dialog"), [this, step] { trigger(step, menuAction(QStringLiteral("&File"), QStringLiteral("Create Wallet…"))); },
            [] { return VisibleTopLevel<CreateWalletDialog>() != nullptr; });
        m_steps.add(
            step + QStringLiteral(": created and current"), [step, wallet_name] {
                // Looked up again, since the previous step has passed only once a visible dialog
                // was found.
                auto* dialog{VisibleTopLevel<CreateWalletDialog>()};
                auto* name_edit{dialog->findChild<QLineEdit*>(QStringLiteral("wallet_name_line_edit"))};
                auto* buttons{dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))};
                if (!name_edit || !buttons || !buttons->button(QDialogButtonBox::Ok)) Fail(step, QStringLiteral("dialog form incomplete"));
                // Typed key by key, so the dialog reacts as it would to a user before OK is
                // clicked.
                QTest::keyClicks(name_edit, wallet_name);
                buttons->button(QDialogButtonBox::Ok)->click();
            },
            [this, wallet_name] {
                WalletFrame* wallet_frame{frame()};
                WalletModel* current{wallet_frame ? wallet_frame->currentWalletModel() : nullptr};
                m_steps.last_seen = current ? QStringLiteral("current wallet \"%1\"").arg(current->walletNameString()) : QStringLiteral("no current wallet");
                // Being current is not enough: the wallet's view must be found as well, because
                // later steps search inside it.
                return isCurrent(wallet_name) && viewOf(wallet_name);
            });
    }

    /** The wallet's transaction rows with this id, or all rows for an empty id. */
    std::vector<QModelIndex> rowsOf(const QString& wallet_name, const QString& txid) const
    {
        // Plain model indexes become invalid when the model changes, so callers use them within
        // the same poll and keep the transaction id instead. A wallet without a view gives an
        // empty list.
        std::vector<QModelIndex> rows;
        WalletView* view{viewOf(wallet_name)};
        if (!view || !view->getWalletModel()) return rows;
        TransactionTableModel* model{view->getWalletModel()->transactionTableModel()};
        for (int row{0}; row < model->rowCount(); ++row) {
            const QModelIndex index{model->index(row, 0)};
            if (txid.isEmpty() || index.data(TransactionTableModel::TxIdRole).toString() == txid) rows.push_back(index);
        }
        return rows;
    }

    void addSteps()
    {
        // Both texts must be visible in the same poll. The flags start false each time, so one
        // label seen earlier cannot complete the step together with a bar seen later.
        m_steps.waitFor(QStringLiteral("status bar: connecting, behind, before any block"), [this] {
            bool connecting{false};
            bool behind{false};
            QStringList shown;
            for (QLabel* label : m_window.statusBar()->findChildren<QLabel*>()) {
                if (label->isVisible() && !label->text().isEmpty()) shown << QLatin1Char('"') + label->text() + QLatin1Char('"');
                connecting |= label->isVisible() && label->text() == QStringLiteral("Connecting to peers…");
            }
            for (QProgressBar* bar : m_window.statusBar()->findChildren<QProgressBar*>()) {
                if (bar->isVisible()) shown << QLatin1Char('"') + bar->format() + QLatin1Char('"');
                behind |= bar->isVisible() && bar->format().endsWith(QStringLiteral(" behind"));
            }
            m_steps.last_seen = QStringLiteral("status bar shows ") + (shown.isEmpty() ? QStringLiteral("no text") : shown.join(QStringLiteral(", ")));
            // Height 0 is the genesis block alone. Any higher tip means the state before the first
            // block can no longer be observed, so waiting on would be pointless.
            if (m_app.node().chainTipHeight() != 0) Fail(QStringLiteral("status bar before any block"), QStringLiteral("a block came first"));
            return connecting && behind;
        });

        addCreateWallet(QStringLiteral("smoke"));
        m_steps.add(QStringLiteral("smoke: sends observed"), [this] {
            // Connected in a step of its own because the view does not exist while the steps are
            // being queued.
            connect(viewOf(QStringLiteral("smoke")), &WalletView::coinsSent, this, [this] { ++m_coins_sent; });
        });

        m_steps.add(QStringLiteral("Node window: console tab"), [this] {
            trigger(QStringLiteral("Node window"), windowAction(QStringLiteral("Node window")));
            RPCConsole* node_window{console()};
            auto* tabs{node_window ? node_window->findChild<QTabWidget*>(QStringLiteral("tabWidget")) : nullptr};
            QWidget* console_tab{node_window ? node_window->findChild<QWidget*>(QStringLiteral("tab_console")) : nullptr};
            if (!tabs || !console_tab) Fail(QStringLiteral("Node window"), QStringLiteral("no console tab"));
            // The console tab has to be in front, since a command step fails unless the input line
            // is visible.
            tabs->setCurrentWidget(console_tab);
        },
            [this] { return console() && console()->isVisible(); });

        addConsoleCommand(QStringLiteral("getnewaddress"));
        // The next command clears m_reply, so the address is copied out first. An empty reply
        // leaves the condition unmet.
        m_steps.add(QStringLiteral("receiving address kept"), [this] { m_mining_address = m_reply.value_or(QString{}).trimmed(); },
            [this] { return !m_mining_address.isEmpty(); });
        // A block reward can be spent once 100 more blocks lie on top. After 101 blocks that is
        // true of the first reward alone, and the later check for exactly one spendable coin
        // relies on it.
        addConsoleCommand(QStringLiteral("generatetoaddress 101 <its address>"), [this] { return QStringLiteral("generatetoaddress 101 ") + m_mining_address; });

        m_steps.waitFor(QStringLiteral("status bar: synced icon, \"Up to date\""), [this] {
            for (QLabel* label : m_window.statusBar()->findChildren<QLabel*>()) {
                if (!label->toolTip().contains(QStringLiteral("Up to date"))) continue;
                const QPixmap shown{label->pixmap()};
                // The expected icon is rendered at the size of the one shown, and both are brought
                // to one pixel format, because QImage counts images of different formats as
                // unequal.
                const QPixmap expected{m_app.getPlatformStyle()->singleColorIconFromFile(QStringLiteral(":/icons/synced")).pixmap(shown.width(), shown.height())};
                if (!shown.isNull() && shown.toImage().convertToFormat(QImage::Format_ARGB32) == expected.toImage().convertToFormat(QImage::Format_ARGB32)) return true;
                m_steps.last_seen = QStringLiteral("\"Up to date\" shown with another icon");
            }
            return false;
        });
        m_steps.waitFor(QStringLiteral("\"Incoming transaction\" notices, none during download"), [this] {
            if (m_notices_in_download > 0) Fail(QStringLiteral("incoming-transaction notices"), QStringLiteral("%1 raised during initial download").arg(m_notices_in_download));
            // The number of incoming notices is left open, but none may say "Sent": so far the
            // wallet has merely received.
            return m_incoming_notices > 0 && m_sent_notices == 0;
        });

        addConsoleCommand(QStringLiteral("getbalances"));
        m_steps.add(QStringLiteral("trusted balance read"), [this] {
            const QJsonObject mine{QJsonDocument::fromJson(m_reply.value_or(QString{}).toUtf8()).object().value(QStringLiteral("mine")).toObject()};
            // A missing field reads as -1, hence -100000000 base units, so the condition below
            // stays unmet. A balance of 50.0 gives 5000000000.
            m_trusted = std::llround(mine.value(QStringLiteral("trusted")).toDouble(-1) * 1e8);
        },
            [this] { return m_trusted > 0; });
        addConsoleCommand(QStringLiteral("listunspent"));
        m_steps.waitFor(QStringLiteral("one matured coinbase"), [this] {
            // Not braces: those would make an array holding the array.
            const QJsonArray coins(QJsonDocument::fromJson(m_reply.value_or(QString{}).toUtf8()).array());
            // This step does not really wait: the reply is already complete, so it passes or fails
            // on its first poll. The single coin must also equal the balance read above, which
            // ties the two replies together.
            if (coins.size() != 1) Fail(QStringLiteral("one matured coinbase"), QStringLiteral("%1 spendable coins").arg(coins.size()));
            if (std::llround(coins.at(0).toObject().value(QStringLiteral("amount")).toDouble() * 1e8) != m_trusted) Fail(QStringLiteral("one matured coinbase"), QStringLiteral("its amount is not the trusted balance %1: %2").arg(m_trusted).arg(m_reply.value_or(QString{})));
            return true;
        });
        m_steps.add(QStringLiteral("overview: \"Available:\" shows the trusted balance"), [this] { trigger(QStringLiteral("&Overview"), windowAction(QStringLiteral("&Overview"))); },
            [this] {
                WalletView* view{viewOf(QStringLiteral("smoke"))};
                auto* page{view ? view->findChild<OverviewPage*>() : nullptr};
                auto* caption{page ? page->findChild<QLabel*>(QStringLiteral("labelBalanceText")) : nullptr};
                auto* balance{page ? page->findChild<QLabel*>(QStringLiteral("labelBalance")) : nullptr};
                if (!caption || !balance) return false;
                m_steps.last_seen = caption->text() + QLatin1Char(' ') + balance->text();
                // The shown text goes back to base units before comparing, so the check does not
                // depend on grouping or on the unit's spelling. The page must also be visible, not
                // just hold the right text.
                return caption->text() == QStringLiteral("Available:") && ShownAmount(balance->text()) == m_trusted && page->isVisible();
            });

        addCreateWallet(QStringLiteral("smoke2"));
        // The command names no wallet. That the address belongs to "smoke2" is borne out at the
        // end, when the payment has to appear among that wallet's rows.
        addConsoleCommand(QStringLiteral("getnewaddress"));
        m_steps.add(QStringLiteral("second wallet's address kept"), [this] { m_payee_address = m_reply.value_or(QString{}).trimmed(); },
            [this] { return !m_payee_address.isEmpty() && m_payee_address != m_mining_address; });
        m_steps.add(QStringLiteral("wallet selector: smoke"), [this] {
            for (QComboBox* selector : m_window.findChildren<QComboBox*>()) {
                // Other combo boxes exist in the pages; the wallet selector is recognised by
                // sitting directly in a tool bar.
                if (!qobject_cast<QToolBar*>(selector->parentWidget()) || !selector->isVisible()) continue;
                // findText matches the whole text by default, so "smoke" does not select "smoke2".
                // If the name is absent the index is -1, nothing is selected and the condition
                // below is not reached.
                selector->setCurrentIndex(selector->findText(QStringLiteral("smoke")));
                return;
            }
            Fail(QStringLiteral("wallet selector"), QStringLiteral("no visible selector in the tool bar"));
        },
            [this] { return isCurrent(QStringLiteral("smoke")); });

        m_steps.add(QStringLiteral("send page: 1 ZLT to smoke2"), [this] {
            trigger(QStringLiteral("&Send"), windowAction(QStringLiteral("&Send")));
            WalletView* view{viewOf(QStringLiteral("smoke"))};
            auto* send_page{view ? view->findChild<SendCoinsDialog*>() : nullptr};
            auto* entry{send_page ? send_page->findChild<SendCoinsEntry*>() : nullptr};
            auto* pay_to{entry ? entry->findChild<QLineEdit*>(QStringLiteral("payTo")) : nullptr};
            // The amount is a composite widget, so the keys go to the line edit inside it.
            QWidget* amount_field{entry ? entry->findChild<QWidget*>(QStringLiteral("payAmount")) : nullptr};
            auto* amount{amount_field ? amount_field->findChild<QLineEdit*>() : nullptr};
            auto* send{send_page ? send_page->findChild<QPushButton*>(QStringLiteral("sendButton")) : nullptr};
            if (!pay_to || !amount || !send || !send_page->isVisible()) Fail(QStringLiteral("send page"), QStringLiteral("form not shown"));
            QTest::keyClicks(pay_to, m_payee_address);
            QTest::keyClicks(amount, QStringLiteral("1"));
            send->click();
        },
            [this] { return m_confirmation_answered && m_coins_sent == 1; });
        m_steps.waitFor(QStringLiteral("confirmation answered only after its countdown"), [this] {
            if (!m_confirmation_locked_at_first) Fail(QStringLiteral("send confirmation"), QStringLiteral("Yes was usable at once"));
            return true;
        });
        m_steps.waitFor(QStringLiteral("\"Sent transaction\" notice"), [this] { return m_sent_notices == 1; });
        m_steps.waitFor(QStringLiteral("history: the payment unconfirmed"), [this] {
            for (const QModelIndex& index : rowsOf(QStringLiteral("smoke"), QString{})) {
                // The payment of 1 ZLT lowers the balance by 100000000 base units plus any fee, so
                // its net amount is at or below this bound. Rewards are positive and are passed
                // over.
                if (index.data(TransactionTableModel::NetAmountRole).toLongLong() > -100'000'000) continue;
                if (index.data(TransactionTableModel::IsConfirmedRole).toBool()) continue;
                m_payment_txid = index.data(TransactionTableModel::TxIdRole).toString();
            }
            if (m_payment_txid.isEmpty()) return false;
            auto* view{viewOf(QStringLiteral("smoke"))->findChild<TransactionView*>()};
            auto* table{view ? view->findChild<QTableView*>() : nullptr};
            if (!table || !table->model()) return false;
            // Asks the table's own model, not the wallet's, so the payment must also have reached
            // the list that the history page displays.
            for (int row{0}; row < table->model()->rowCount(); ++row) {
                if (table->model()->index(row, 0).data(TransactionTableModel::TxIdRole).toString() == m_payment_txid) return true;
            }
            return false;
        });
        addConsoleCommand(QStringLiteral("generatetoaddress 1 <smoke's address>"), [this] { return QStringLiteral("generatetoaddress 1 ") + m_mining_address; });
        m_steps.waitFor(QStringLiteral("both wallets: the payment confirmed"), [this] {
            for (const QString& wallet : {QStringLiteral("smoke"), QStringLiteral("smoke2")}) {
                // The id is known to be non-empty by now; with an empty one rowsOf would return
                // all rows, and an old confirmed reward could stand in for the payment.
                const auto rows{rowsOf(wallet, m_payment_txid)};
                if (rows.empty() || !rows.front().data(TransactionTableModel::IsConfirmedRole).toBool()) return false;
            }
            return true;
        });

        // Must stay last, because it ends the application whose windows the other steps use.
        m_steps.add(QStringLiteral("all steps passed; File > E&xit"), [this] { trigger(QStringLiteral("File > Exit"), menuAction(QStringLiteral("&File"), QStringLiteral("E&xit"))); });
    }

    ZeltarApplication& m_app;
    ZeltarGUI& m_window;
    // Started from the constructor's body, when the members below already have their initial
    // values.
    scenario::Steps m_steps{this, "smoke", 20ms};

    size_t m_rows_before{0};
    std::optional<QString> m_reply;
    QString m_command;
    QString m_mining_address;
    QString m_payee_address;
    QString m_payment_txid;
    // In base units; negative until the balance has been read, so an unread balance cannot pass
    // the check for a positive amount.
    qint64 m_trusted{-1};
    int m_incoming_notices{0};
    int m_sent_notices{0};
    int m_notices_in_download{0};
    int m_coins_sent{0};
    bool m_confirmation_locked_at_first{false};
    bool m_confirmation_answered{false};
};

// The object is not deleted here: its constructor makes it a child of the application, which owns
// it from then on.
const GuiScenario smoke{"smoke", [](ZeltarApplication& app, ZeltarGUI& window) { new SmokeScenario(app, window); }};

} // namespace
