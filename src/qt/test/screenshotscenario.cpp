// The review-screenshot scenarios, run by contrib/gui-screenshots.sh inside the real program
// ("test_zeltar-qt --guimain --scenario=<name> <program args>"); each saves PNGs into the folder
// named by ZELTAR_SCREENSHOT_DIR and ends through File > Exit.
//  - "screenshots": on a data directory whose wallet "main" already holds a history, it walks
//    the window's pages and the dialogs users open from it. ZELTAR_SCREENSHOT_PSBT names a PSBT
//    file for the PSBT dialog.
//  - "first_start_screenshots": the window of a first start, its overlay up.
// Each step reports one "screenshots: " line on stderr; a step past its deadline ends the process
// with status 3. GUI thread only; the scenario object lives until the process ends.
#include <qt/test/guitest.h>
#include <qt/test/scenariosteps.h>
#include <qt/test/scenariosupport.h>

#include <interfaces/node.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/createwalletdialog.h>
#include <qt/guiutil.h>
#include <qt/modaloverlay.h>
#include <qt/openuridialog.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/rpcconsole.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/signverifymessagedialog.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/utilitydialog.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <qt/zeltaramountfield.h>
#include <qt/zeltarapplication.h>
#include <qt/zeltargui.h>

#include <QAbstractAnimation>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Does not return: scenario::Fail leaves through std::_Exit(3), so no destructors run. The steps
// rely on this when they use a pointer right after the check that calls Fail, and when a lambda
// ends in Fail.
[[noreturn]] void Fail(const QString& step, const QString& why) { scenario::Fail("screenshots", step, why); }
void Report(const QString& line) { scenario::Report("screenshots", line); }

// Hidden windows are skipped, so a dialog that was closed but still exists is not found again.
// With two visible windows of type T the result is whichever comes first in Qt's list, which is
// why a dialog step closes its window before the next one opens.
template <typename T>
T* VisibleTopLevel()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* found{qobject_cast<T*>(widget)}; found && found->isVisible()) return found;
    }
    return nullptr;
}

/** Lets a shown window lay itself out and paint before it is grabbed. */
void Settle(QWidget& widget)
{
    // Both waits run the event loop, so layout, paint and other queued events are delivered here,
    // and the widget has to live through them. A window not exposed within 5 s is reported but
    // does not fail the step; the grab goes ahead after the further 300 ms.
    if (!QTest::qWaitForWindowExposed(&widget, 5000)) Report(QStringLiteral("not exposed in time: ") + widget.metaObject()->className());
    QTest::qWait(300);
}

// The constructor queues the steps and starts them. Most of the work then happens in lambdas run
// by m_steps from the event loop, so they capture this and copies of their arguments, not
// references to locals.
class ScreenshotScenario : public QObject
{
public:
    ScreenshotScenario(ZeltarApplication& app, ZeltarGUI& window, bool first_start)
        : QObject{&app}, m_app{app}, m_window{window}, m_dir{qEnvironmentVariable("ZELTAR_SCREENSHOT_DIR")}
    {
        // Checked before any step is queued. That the folder exists is not checked here: a missing
        // one shows up as "cannot write" at the first save.
        if (m_dir.isEmpty()) Fail(QStringLiteral("start"), QStringLiteral("ZELTAR_SCREENSHOT_DIR not set"));
        // Installed before the first step, so that boxes appearing while the program is still
        // loading also reach answer(). The handler holds this, so the scenario has to outlive its
        // use.
        GUIUtil::SetMessageBoxHandlerForTesting([this](QDialog& dialog) { return answer(dialog); });
        if (first_start) {
            addFirstStartSteps();
        } else {
            addWalletSteps();
        }
        // Queued last for both scenarios. It has no done predicate, so it counts as finished as
        // soon as the action was triggered. Menu and entry are compared with their full texts, "&"
        // included.
        m_steps.add(QStringLiteral("File > Exit"), [this] { trigger(QStringLiteral("File > Exit"), scenario::MenuAction(m_window, QStringLiteral("&File"), QStringLiteral("E&xit"))); });
        // The first step begins inside this call, before the constructor returns: its predicate is
        // polled once at once. It therefore has to cope with a window that has no wallet or
        // overlay yet.
        m_steps.start();
    }

private:
    // Grabs the widget's own rendering, not the screen, so windows lying over it do not show. The
    // name becomes the file name, and a repeated name would overwrite the earlier picture. A
    // failed write ends the process.
    void save(QWidget& widget, const QString& name)
    {
        Settle(widget);
        const QString path{m_dir + QLatin1Char('/') + name + QStringLiteral(".png")};
        if (!widget.grab().save(path)) Fail(name, QStringLiteral("cannot write ") + path);
    }

    /** Boxes and dialogs run through the modal seam: the one a step waits for is saved and dismissed. */
    int answer(QDialog& dialog)
    {
        // An empty m_modal_shot means that no step is waiting for a box, so an unexpected one gets
        // its default answer and the scenario goes on.
        if (m_modal_shot.isEmpty()) return AnswerWithDefault(dialog);
        dialog.show();
        save(dialog, m_modal_shot);
        // Cleared after the picture is written, because the empty name is what tells the step in
        // addModal() that it is done.
        m_modal_shot.clear();
        dialog.hide();
        // A message box answers with a button value, other dialogs with a dialog code. Cancel is
        // preferred where the box has it, so a confirmation offering Cancel is declined; a box
        // without it gets Ok.
        if (auto* box{qobject_cast<QMessageBox*>(&dialog)}) return box->button(QMessageBox::Cancel) ? int(QMessageBox::Cancel) : int(QMessageBox::Ok);
        return QDialog::Rejected;
    }

    QAction* windowAction(const QString& text) const { return scenario::WindowAction(m_window, text); }
    void trigger(const QString& step, QAction* action) { scenario::Trigger("screenshots", step, action); }

    // The window may hold several wallet views; the one wanted shows the frame's current wallet
    // model. Null while there is no frame or no current wallet. The early return matters, as a
    // null model could otherwise match a view that has none yet.
    WalletView* view() const
    {
        auto* frame{m_window.findChild<WalletFrame*>()};
        WalletModel* model{frame ? frame->currentWalletModel() : nullptr};
        if (!model) return nullptr;
        for (WalletView* found : m_window.findChildren<WalletView*>()) {
            if (found->getWalletModel() == model) return found;
        }
        return nullptr;
    }
    WalletModel* model() const { return view() ? view()->getWalletModel() : nullptr; }
    // Searches the whole wallet view, not just the page in front, so a widget can be found while
    // its page is hidden. Without a name the first child of type T is taken. Null when there is no
    // current view or no match.
    template <typename T>
    T* onPage(const char* name = nullptr) const
    {
        WalletView* current{view()};
        return current ? current->findChild<T*>(name ? QString::fromLatin1(name) : QString{}) : nullptr;
    }

    /** The main window on a page of the wallet, saved once the page is current. */
    void addPage(const QString& action_text, const QString& name, std::function<void()> prepare = {})
    {
        // The page is switched and prepared in the action, and the picture is taken in the
        // predicate. That predicate returns true on its first poll, so the page is saved once.
        m_steps.add(
            QStringLiteral("main window: ") + name, [this, action_text, prepare] {
                trigger(action_text, windowAction(action_text));
                if (prepare) prepare();
            },
            [this, name] {
                save(m_window, name);
                return true;
            });
    }

    /** A top-level dialog the action opens, saved when shown and then closed. */
    template <typename T>
    void addDialog(const QString& name, std::function<void()> open, std::function<void(T&)> each = {})
    {
        // The predicate returns false until a visible T turns up, so open may show its dialog
        // later than it returns. Once found, the dialog is saved, handed to each for further
        // pictures, and closed, all in the same poll. If none appears, the step fails at the
        // default limit of 60 s.
        m_steps.add(QStringLiteral("dialog: ") + name, std::move(open), [this, name, each] {
            T* dialog{VisibleTopLevel<T>()};
            if (!dialog) return false;
            save(*dialog, name);
            if (each) each(*dialog);
            dialog->close();
            return true;
        });
    }

    /** A dialog that goes through the modal seam, saved there by answer(). */
    void addModal(const QString& name, std::function<void()> open)
    {
        // The name is set before open runs, because the box may be answered inside that very call.
        // The step ends when answer() has cleared the name; if no box comes, it stays set and the
        // step times out.
        m_steps.add(QStringLiteral("dialog: ") + name, [this, name, open] {
            m_modal_shot = name;
            open();
        },
            [this] { return m_modal_shot.isEmpty(); });
    }

    void addFirstStartSteps()
    {
        // Waits for the slide to stop, as a grab during it would show the overlay part of the way.
        // An overlay without an animation counts as settled.
        m_steps.waitFor(QStringLiteral("overlay shown, its slide done"), [this] {
            auto* overlay{m_window.findChild<ModalOverlay*>()};
            if (!overlay || !overlay->isLayerShown()) return false;
            auto* animation{overlay->findChild<QPropertyAnimation*>()};
            return !animation || animation->state() == QAbstractAnimation::Stopped;
        });
        m_steps.add(QStringLiteral("first start: overlay"), {}, [this] {
            save(m_window, QStringLiteral("firststart-overlay"));
            return true;
        });
        // The overlay is used without a null check because the first step passed only once it was
        // found. The predicate waits for both the hidden state and the end of the slide, so that
        // the next picture shows the bare window.
        m_steps.add(QStringLiteral("first start: overlay hidden"), [this] {
            auto* overlay{m_window.findChild<ModalOverlay*>()};
            if (auto* hide{overlay->findChild<QPushButton*>(QStringLiteral("closeButton"))}) hide->click();
        },
            [this] {
                auto* overlay{m_window.findChild<ModalOverlay*>()};
                auto* animation{overlay->findChild<QPropertyAnimation*>()};
                return !overlay->isLayerShown() && (!animation || animation->state() == QAbstractAnimation::Stopped);
            });
        m_steps.add(QStringLiteral("first start: no wallet"), {}, [this] {
            save(m_window, QStringLiteral("firststart-nowallet"));
            return true;
        });
    }

    void addWalletSteps()
    {
        // The later steps need the wallet's view and at least one transaction row, so nothing else
        // starts before both exist. model() is null until then, which just means another poll.
        m_steps.waitFor(QStringLiteral("wallet loaded with its history"), [this] {
            WalletModel* wallet{model()};
            return wallet && wallet->transactionTableModel()->rowCount() > 0;
        });
        // The sync state is read from the tooltip of a visible status bar label; a hidden label
        // with that text does not count.
        m_steps.waitFor(QStringLiteral("status bar: up to date"), [this] {
            for (QLabel* label : m_window.statusBar()->findChildren<QLabel*>()) {
                if (label->isVisible() && label->toolTip().contains(QStringLiteral("Up to date"))) return true;
            }
            return false;
        });
        // A peer is there only when the script started one; its row is worth a short wait.
        m_steps.add(QStringLiteral("peer connected, or not awaited"), {}, [this] {
            // The 30 s wait is below the step's limit of 60 s, so a run without a peer goes on
            // instead of failing.
            return m_app.node().peerCount(ConnectionDirection::Both) > 0 || m_steps.stepElapsed() > 30'000;
        });

        addPage(QStringLiteral("&Overview"), QStringLiteral("mainwindow-overview"));
        addPage(QStringLiteral("&Transactions"), QStringLiteral("mainwindow-history"));
        addDialog<TransactionDescDialog>(QStringLiteral("transactiondetails"), [this] {
            auto* history{onPage<TransactionView>()};
            if (!history || history->table()->model()->rowCount() == 0) Fail(QStringLiteral("transaction details"), QStringLiteral("no rows"));
            // A payment received, confirmed: its details have the most to show.
            QAbstractItemModel* rows{history->table()->model()};
            // Row 0 is the fallback. The loop does not stop at a match, so the last one wins: with
            // "Salary" in rows 2 and 5, row 5 is chosen. Rows are counted in the table's own
            // model, so they fit selectRow() below.
            int chosen{0};
            for (int row{0}; row < rows->rowCount(); ++row) {
                if (rows->index(row, 0).data(TransactionTableModel::TxLabelRole).toString() == QStringLiteral("Salary")) chosen = row;
            }
            history->table()->selectRow(chosen);
            for (QAction* action : history->findChildren<QAction*>()) {
                // The entry is triggered after the row is selected, so that it applies to that
                // row. The return leaves the lambda, and Fail below is reached only when no entry
                // has this text.
                if (action->text() == QStringLiteral("&Show transaction details")) return action->trigger();
            }
            Fail(QStringLiteral("transaction details"), QStringLiteral("no menu entry"));
        });

        // Taken before this scenario makes its request; the page is saved again under another name
        // after the request dialog, so the order of these three steps matters.
        addPage(QStringLiteral("&Receive"), QStringLiteral("mainwindow-receive-empty"));
        addDialog<ReceiveRequestDialog>(QStringLiteral("receiverequest"), [this] {
            auto* label{onPage<QLineEdit>("reqLabel")};
            auto* amount{onPage<ZeltarAmountField>("reqAmount")};
            auto* message{onPage<QLineEdit>("reqMessage")};
            auto* create{onPage<QPushButton>("receiveButton")};
            if (!label || !amount || !message || !create) Fail(QStringLiteral("receive request"), QStringLiteral("form incomplete"));
            label->setText(QStringLiteral("Invoice 42"));
            amount->setValue(250'000'000);
            message->setText(QStringLiteral("Two lamps, delivered"));
            create->click();
        });
        addPage(QStringLiteral("&Receive"), QStringLiteral("mainwindow-receive"));

        // The entry is filled before the picture is taken and stays filled for the confirmation
        // step that follows, which just presses the send button.
        addPage(QStringLiteral("&Send"), QStringLiteral("mainwindow-send"), [this] { fillSendEntry(); });
        addModal(QStringLiteral("sendconfirmation"), [this] {
            auto* send{onPage<QPushButton>("sendButton")};
            if (!send) Fail(QStringLiteral("send confirmation"), QStringLiteral("no send button"));
            send->click();
        });
        // A button is visible only if its parents are too, so this step depends on the Send page
        // still being in front. Its success is also what lets the next steps use the button
        // without a null check.
        m_steps.add(QStringLiteral("coin control on"), [this] {
            OptionsModel* options{m_app.optionsModel()};
            options->setData(options->index(OptionsModel::CoinControlFeatures), true);
        },
            [this] {
                auto* button{onPage<QPushButton>("pushButtonCoinControl")};
                return button && button->isVisible();
            });
        addPage(QStringLiteral("&Send"), QStringLiteral("mainwindow-send-coincontrol"));
        addDialog<CoinControlDialog>(QStringLiteral("coincontrol"), [this] {
            onPage<QPushButton>("pushButtonCoinControl")->click();
            // Two coins chosen, so that the sums at the top say something.
            auto* dialog{VisibleTopLevel<CoinControlDialog>()};
            auto* coins{dialog ? dialog->findChild<QTreeWidget*>(QStringLiteral("treeWidget")) : nullptr};
            // Ticks at most two coins: with one coin, min(2, 1) gives one. If the dialog or its
            // list is not found, the loop does not run and the picture is taken without ticks.
            for (int i{0}; coins && i < std::min(2, coins->topLevelItemCount()); ++i) coins->topLevelItem(i)->setCheckState(0, Qt::Checked);
        });
        // Opens the dialog a second time. The previous step has closed the first, so the search by
        // type cannot return that one.
        addDialog<CoinControlDialog>(QStringLiteral("coincontrol-tree"), [this] {
            onPage<QPushButton>("pushButtonCoinControl")->click();
            if (auto* dialog{VisibleTopLevel<CoinControlDialog>()}) {
                if (auto* tree{dialog->findChild<QRadioButton*>(QStringLiteral("radioTreeMode"))}) tree->click();
            }
        });

        addDialog<PSBTOperationsDialog>(QStringLiteral("psbt"), [this] {
            const QString file{qEnvironmentVariable("ZELTAR_SCREENSHOT_PSBT")};
            if (file.isEmpty()) Fail(QStringLiteral("psbt"), QStringLiteral("ZELTAR_SCREENSHOT_PSBT not set"));
            // Answers the file dialog with the prepared file and the filter it was asked with. The
            // handler is set just around the trigger and removed afterwards, so that later file
            // dialogs do not receive this file.
            GUIUtil::SetFileDialogHandlerForTesting([file](const GUIUtil::FileDialogRequest& request) { return GUIUtil::FileDialogAnswer{file, request.filter}; });
            trigger(QStringLiteral("Load PSBT"), windowAction(QStringLiteral("&Load PSBT from file…")));
            GUIUtil::SetFileDialogHandlerForTesting({});
        });

        // The texts here and below must match the actions exactly, including the "&" and the
        // single "…" character; a text that differs finds no action and fails the step.
        addDialog<AddressBookPage>(QStringLiteral("addressbook-sending"), [this] { trigger(QStringLiteral("Sending addresses"), windowAction(QStringLiteral("&Sending addresses"))); });
        addDialog<AddressBookPage>(QStringLiteral("addressbook-receiving"), [this] { trigger(QStringLiteral("Receiving addresses"), windowAction(QStringLiteral("&Receiving addresses"))); });
        addDialog<SignVerifyMessageDialog>(QStringLiteral("signmessage"), [this] { trigger(QStringLiteral("Sign message"), windowAction(QStringLiteral("Sign &message…"))); });
        addDialog<AskPassphraseDialog>(QStringLiteral("encryptwallet"), [this] { trigger(QStringLiteral("Encrypt wallet"), windowAction(QStringLiteral("&Encrypt Wallet…"))); });
        addDialog<CreateWalletDialog>(QStringLiteral("createwallet"), [this] { trigger(QStringLiteral("Create wallet"), windowAction(QStringLiteral("Create Wallet…"))); });
        // This dialog passes through answer() instead of being looked up as a window. Not being a
        // message box, it is rejected after its picture.
        addModal(QStringLiteral("openuri"), [this] { trigger(QStringLiteral("Open URI"), windowAction(QStringLiteral("Open &URI…"))); });

        addDialog<OptionsDialog>(
            QStringLiteral("options-main"), [this] { trigger(QStringLiteral("Options"), windowAction(QStringLiteral("&Options…"))); },
            [this](OptionsDialog& dialog) {
                // The first tab is saved already; the others after it.
                auto* tabs{dialog.findChild<QTabWidget*>(QStringLiteral("tabWidget"))};
                for (int i{1}; tabs && i < tabs->count(); ++i) {
                    tabs->setCurrentIndex(i);
                    // The name comes from the tab's object name without its first three
                    // characters, in lower case: "tabExample" would give "options-example".
                    save(dialog, QStringLiteral("options-") + tabs->widget(i)->objectName().mid(3).toLower());
                }
            });

        m_steps.add(QStringLiteral("node window: console command"), [this] {
            trigger(QStringLiteral("Node window"), windowAction(QStringLiteral("Node window")));
            // The window is looked up straight after the trigger, without polling, so it has to be
            // visible by the time trigger() returns. It stays open for the next step, which uses
            // it without a null check.
            RPCConsole* console{VisibleTopLevel<RPCConsole>()};
            if (!console) Fail(QStringLiteral("node window"), QStringLiteral("not shown"));
            console->setTabFocus(RPCConsole::TabTypes::Console);
            auto* line{console->findChild<QLineEdit*>(QStringLiteral("lineEdit"))};
            line->setText(QStringLiteral("getbalances"));
            QTest::keyClick(line, Qt::Key_Return);
        },
            // The reply arrives from the executor's thread; the pause also gives the traffic graph a few samples.
            [this] { return m_steps.stepElapsed() > 5000; });
        m_steps.add(QStringLiteral("node window: tabs"), {}, [this] {
            RPCConsole* console{VisibleTopLevel<RPCConsole>()};
            const std::pair<RPCConsole::TabTypes, const char*> tabs[]{
                {RPCConsole::TabTypes::Info, "nodewindow-information"},
                {RPCConsole::TabTypes::Console, "nodewindow-console"},
                {RPCConsole::TabTypes::NetTraffic, "nodewindow-traffic"},
                {RPCConsole::TabTypes::Peers, "nodewindow-peers"},
            };
            for (const auto& [tab, name] : tabs) {
                console->setTabFocus(tab);
                // With a peer listed, its row is selected before the picture; without one, the tab
                // is saved as it is.
                if (tab == RPCConsole::TabTypes::Peers) {
                    auto* peers{console->findChild<QTableView*>(QStringLiteral("peerWidget"))};
                    if (peers && peers->model() && peers->model()->rowCount() > 0) peers->selectRow(0);
                }
                save(*console, QString::fromLatin1(name));
            }
            console->close();
            return true;
        });

        addDialog<HelpMessageDialog>(QStringLiteral("about"), [this] {
            for (QAction* action : m_window.findChildren<QAction*>()) {
                // Found by its menu role instead of its text. The dialog has the same type as that
                // of the next step, so it must be closed before that one opens.
                if (action->menuRole() == QAction::AboutRole) return trigger(QStringLiteral("About"), action);
            }
            Fail(QStringLiteral("about"), QStringLiteral("no menu entry"));
        });
        addDialog<HelpMessageDialog>(QStringLiteral("command-line-options"), [this] { trigger(QStringLiteral("Command-line options"), windowAction(QStringLiteral("&Command-line options"))); });
    }

    /** One recipient from the address book, with an amount the wallet can pay. */
    void fillSendEntry()
    {
        WalletModel* wallet{model()};
        AddressTableModel* book{wallet ? wallet->addressTableModel() : nullptr};
        QString address, label;
        for (int row{0}; book && row < book->rowCount(); ++row) {
            // Skips rows that are not sending addresses; the break below then keeps the first
            // match. In a book of receive, send, send, the second row is used.
            if (book->index(row, 0).data(AddressTableModel::RowTypeRole).toString() != AddressTableModel::SendTag) continue;
            label = book->index(row, AddressTableModel::Label).data().toString();
            address = book->index(row, AddressTableModel::Address).data().toString();
            break;
        }
        // One check covers three cases that all leave the address empty: no wallet, no address
        // book, and a book without a sending address.
        if (address.isEmpty()) Fail(QStringLiteral("send page"), QStringLiteral("no sending address in the book"));
        auto* entry{onPage<SendCoinsEntry>()};
        if (!entry) Fail(QStringLiteral("send page"), QStringLiteral("no entry"));
        SendCoinsRecipient recipient;
        recipient.address = address;
        recipient.label = label;
        recipient.amount = 150'000'000;
        entry->setValue(recipient);
    }

    ZeltarApplication& m_app;
    ZeltarGUI& m_window;
    // Declared before the two strings its steps use, which works because steps start in the
    // constructor's body, when all members exist. Steps are polled every 50 ms.
    scenario::Steps m_steps{this, "screenshots", 50ms};
    const QString m_dir;
    // The picture name for the box being waited for; empty when none is. Set by addModal() and
    // cleared by answer().
    QString m_modal_shot;
};

// The pointer is not kept: the scenario makes the application its parent, which then owns it. The
// last argument chooses between the wallet steps and the first-start steps.
const GuiScenario screenshots{"screenshots", [](ZeltarApplication& app, ZeltarGUI& window) { new ScreenshotScenario(app, window, false); }};
const GuiScenario first_start_screenshots{"first_start_screenshots", [](ZeltarApplication& app, ZeltarGUI& window) { new ScreenshotScenario(app, window, true); }};

} // namespace
