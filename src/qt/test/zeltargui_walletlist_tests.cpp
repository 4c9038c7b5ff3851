// How the main window follows the wallets: the controller it takes once, the selector and the
// wallet actions as views come and go, the encryption and HD icons, the title, exceptions from
// adding a wallet; and the restore dialogs over the real wallet loader.
#include <qt/test/guitest.h>
#include <qt/test/mainwindowfixture.h>
#include <qt/test/walletcontrollerfixture.h>

#include <node/interface_ui.h>
#include <qt/guiutil.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <qt/zeltarapplication.h>
#include <qt/zeltargui.h>
#include <qt/zeltargui_testing.h>
#include <util/check.h>

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QInputDialog>
#include <QLineEdit>
#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// An upper limit in milliseconds; the waits end as soon as their condition holds.
constexpr int TIMEOUT_MS{20'000};

/** A fake wallet whose HD answer is the test's, and whose name can be made to throw. */
class KeyedWallet : public FakeWallet
{
public:
    bool hd{true};
    // Set this after the WalletModel is built if the throw is to come from the window's handling
    // of the wallet. CHECK is the kind the window survives; RUNAWAY and UNKNOWN end the process,
    // the latter with a value that is no std::exception and so only a catch-all handler can take.
    enum class Failure { NONE, CHECK, RUNAWAY, UNKNOWN } failure{Failure::NONE};

    bool hasHdKeys() override { return hd; }
    std::string getWalletName() override
    {
        switch (failure) {
        case Failure::NONE: break;
        case Failure::CHECK: throw NonFatalCheckError{"name unreadable", std::source_location::current()};
        case Failure::RUNAWAY: throw std::runtime_error{"name unreadable"};
        case Failure::UNKNOWN: throw 7;
        }
        return FakeWallet::getWalletName();
    }
};

/** The main window with a client model and a wallet controller that loaded no wallet; wallets are added by hand. */
struct WalletWindow : MainWindow {
    std::unique_ptr<WalletController> controller;
    // Models stay here after the window removes them, so pointers returned by add hold until the
    // fixture ends. Holding them through unique_ptr also keeps their addresses fixed when the
    // vector grows.
    std::vector<std::unique_ptr<WalletModel>> models;

    explicit WalletWindow(size_t loaded_at_start = 0)
    {
        // The count has to be in place before the controller is made and its start-up load runs.
        // With 1, the selector starts out listing a wallet called "fake"; with 0 it starts empty.
        node.loader.loaded = loaded_at_start;
        attach();
        controller = std::make_unique<WalletController>(*client, style.get(), nullptr);
        window->setWalletController(controller.get(), false);
        // The start-up load is an activity of the controller's.
        if (!QTest::qWaitFor([this] { return !controller->findChild<LoadWalletsActivity*>(); }, TIMEOUT_MS)) qFatal("wallets not loaded");
        node.loader.loaded = 1;
    }
    // The window belongs to the base, which is destroyed after this struct's own members. Without
    // this body it would outlive the controller and models it points to. The client model is
    // detached first, then the window goes, then the controller; the models follow as members.
    ~WalletWindow()
    {
        if (window) window->setClientModel(nullptr);
        window.reset();
        controller.reset();
    }
    // Points to the wallet of the latest add, which its model owns. Tests change the wallet's
    // state through it and then have the window read that state again.
    KeyedWallet* last_wallet{nullptr};
    WalletModel* add(const std::string& name)
    {
        auto handle{std::make_unique<KeyedWallet>()};
        handle->name = name;
        // The pointer is kept before the handle is moved into the model, after which handle is
        // null.
        last_wallet = handle.get();
        models.push_back(std::make_unique<WalletModel>(std::move(handle), *client, nullptr));
        // Goes straight to the window, without the controller's walletAdded signal, so an
        // exception here would reach the test instead of the window's handler for that signal.
        window->addWallet(models.back().get());
        return models.back().get();
    }
    // QToolBar wraps each added widget in an action, and showing or hiding the widget on the bar
    // goes through that action. Null means the widget is not on the bar.
    QAction* toolBarAction(QWidget* widget) const
    {
        auto* bar{window->findChild<QToolBar*>()};
        for (QAction* action : bar->actions()) {
            if (bar->widgetForAction(action) == widget) return action;
        }
        return nullptr;
    }
    // Asks the action rather than the widget, because a widget's isVisible is also false while its
    // window is not shown.
    bool selectorShown() const { return toolBarAction(walletSelector())->isVisible(); }
    bool selectorLabelShown() const
    {
        auto* bar{window->findChild<QToolBar*>()};
        for (QAction* action : bar->actions()) {
            auto* label{qobject_cast<QLabel*>(bar->widgetForAction(action))};
            // The label is found through its buddy, so a wrong text makes this false instead of
            // letting another label match. A bar with no such label gives false as well.
            if (label && label->buddy() == walletSelector()) return action->isVisible() && label->text() == "Wallet: ";
        }
        return false;
    }
    QStringList selectorItems() const
    {
        QStringList items;
        for (int i{0}; i < walletSelector()->count(); ++i) items.append(walletSelector()->itemText(i));
        return items;
    }
};

/** The wallet actions the window switches together. */
const QStringList WALLET_ACTIONS{"&Overview", "&Send", "&Receive", "&Transactions", "&Encrypt Wallet…", "&Backup Wallet…", "&Change Passphrase…",
                                 "Sign &message…", "&Verify message…", "&Sending addresses", "&Receiving addresses", "Open &URI…", "Close Wallet…",
                                 "Close All Wallets…"};

/** The main window over the wallet controller tests' real loader, with a backup of a real wallet at hand. */
struct RestoreWindow {
    // Must stay the first member: backup is derived from its directory, and the window uses its
    // node, client and controller until the destructor has run.
    ControllerFixture f;
    const fs::path backup{f.dir.path() / "backup.dat"};
    const std::unique_ptr<const PlatformStyle> style{PlatformStyle::create("other")};
    const std::unique_ptr<const NetworkStyle> network{NetworkStyle::forChain(ChainType::REGTEST)};
    interfaces::BlockAndHeaderTipInfo tips{};
    std::unique_ptr<ZeltarGUI> window;
    std::vector<GUIUtil::FileDialogRequest> file_requests;
    // The path given to every file dialog while this fixture lives. Clearing it is how a test
    // cancels the file choice.
    QString file_answer;

    RestoreWindow()
    {
        {
            // The inner block drops the handle before the window and controller exist, so what
            // remains of "source" for the tests is the backup file.
            auto source{f.create("source")};
            if (!source->backupWallet(fs::PathToUtf8String(backup))) qFatal("no backup");
            source->removeWallet();
        }
        file_answer = QString::fromStdString(fs::PathToUtf8String(backup));
        // The handler is global and captures this, so the destructor has to clear it. The
        // request's own filter is handed back as the chosen one.
        GUIUtil::SetFileDialogHandlerForTesting([this](const GUIUtil::FileDialogRequest& request) {
            file_requests.push_back(request);
            return GUIUtil::FileDialogAnswer{file_answer, request.filter};
        });
        window = std::make_unique<ZeltarGUI>(f.node, style.get(), network.get());
        window->setClientModel(f.client.get(), &tips);
        window->setWalletController(&f.makeController(), false);
        // Waiting here keeps the start-up load from overlapping a restore that a test triggers.
        // qFatal ends the run, since a constructor has no result to report failure with.
        if (!QTest::qWaitFor([this] { return !f.controller->findChild<LoadWalletsActivity*>(); }, TIMEOUT_MS)) qFatal("wallets not loaded");
    }
    // The handler is cleared first because it refers to this object. The window is then detached
    // and destroyed while the controller and client in f still exist.
    ~RestoreWindow()
    {
        GUIUtil::SetFileDialogHandlerForTesting({});
        window->setClientModel(nullptr);
        window.reset();
    }
    QAction* restoreAction() const
    {
        for (QAction* action : window->findChildren<QAction*>()) {
            if (action->text() == "Restore Wallet…") return action;
        }
        return nullptr;
    }
    // The entry comes into being when the sub-menu is filled, so aboutToShow is emitted before
    // searching. Every call fills the menu again, so use the returned entry before calling this a
    // second time.
    QAction* restoreAndMigrateEntry() const
    {
        for (QAction* action : window->findChildren<QAction*>()) {
            if (action->text() != "Migrate Wallet") continue;
            Q_EMIT action->menu()->aboutToShow();
            for (QAction* entry : action->menu()->actions()) {
                if (entry->text() == "Restore and Migrate Wallet File…") return entry;
            }
        }
        return nullptr;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test: a logged
    // "restoreWallet" counts whatever follows it, while a name that merely contains the word does
    // not.
    bool restoreCalled() const
    {
        for (const std::string& method : f.loader->methods()) {
            if (method.rfind("restoreWallet", 0) == 0) return true;
        }
        return false;
    }
};

/** Answers the name question with name (or cancels it), every box with OK; notes the question. */
struct NameAnswer {
    QString title, label;
    // Password here and "unset" below differ from what the tests expect, so a question that was
    // not asked cannot pass for one with the right settings.
    QLineEdit::EchoMode echo{QLineEdit::Password};
    QString initial{"unset"};
    // The returned function captures this, so the NameAnswer has to outlive the recorder that
    // holds it; the tests declare it first for that reason.
    std::function<int(QDialog&)> answer(const QString& name, bool accept = true)
    {
        return [this, name, accept](QDialog& dialog) {
            auto* prompt{qobject_cast<QInputDialog*>(&dialog)};
            // Any dialog that is not the name question, such as an error box, is closed with OK
            // and leaves the notes untouched.
            if (!prompt) return int(QMessageBox::Ok);
            title = prompt->windowTitle();
            label = prompt->labelText();
            echo = prompt->textEchoMode();
            // Read before setTextValue replaces it. The name is filled in even when cancelling, so
            // a window that used the text despite the cancel would be noticed.
            initial = prompt->textValue();
            prompt->setTextValue(name);
            return accept ? int(QDialog::Accepted) : int(QDialog::Rejected);
        };
    }
};

// Runs in a child process because a failed assertion takes the process down. WalletWindow has
// already set a controller, so there a second one is refused; the null case uses a MainWindow
// without a controller, so that null is the sole reason to stop.
int RunControllerChild(bool second)
{
    ZeltarApplication app;
    if (second) {
        WalletWindow w;
        WalletController another{*w.client, w.style.get(), nullptr};
        w.window->setWalletController(&another, false);
    } else {
        MainWindow w;
        w.attach();
        w.window->setWalletController(nullptr, false);
    }
    // The assertion ends the process; reaching this line is the failure.
    return 0;
}
// The names here must match those the data rows pass after --child.
const GuiChildCase second_controller{"gui-second-controller", [] { return RunControllerChild(true); }};
const GuiChildCase null_controller{"gui-null-controller", [] { return RunControllerChild(false); }};

// Sends the wallet through the controller's signal, the way on which the window catches
// exceptions. A return value of 0 means the window went on, where the parent test expects exit
// code 1.
int RunThrowingAddChild(KeyedWallet::Failure failure)
{
    ZeltarApplication app;
    // Nobody can close a box in the child, so each dialog is answered with its default and the
    // process does not hang.
    GUIUtil::SetMessageBoxHandlerForTesting([](QDialog& dialog) { return AnswerWithDefault(dialog); });
    WalletWindow w;
    auto handle{std::make_unique<KeyedWallet>()};
    KeyedWallet* wallet{handle.get()};
    WalletModel model{std::move(handle), *w.client, nullptr};
    // Set once the model exists, so that building it cannot throw outside the window's handler.
    wallet->failure = failure;
    Q_EMIT w.controller->walletAdded(&model);
    return 0;
}
const GuiChildCase add_runaway{"gui-add-runaway", [] { return RunThrowingAddChild(KeyedWallet::Failure::RUNAWAY); }};
const GuiChildCase add_unknown{"gui-add-unknown", [] { return RunThrowingAddChild(KeyedWallet::Failure::UNKNOWN); }};

/** A payment request as a clicked link to the address makes it. */
SendCoinsRecipient LinkRequest(const QString& address)
{
    SendCoinsRecipient r;
    r.address = address;
    // The link lets a test recognise the request later: "zrt1qone" becomes "zeltar:zrt1qone",
    // which is how the results of takeUnsentPaymentRequests are compared.
    r.link = "zeltar:" + address;
    return r;
}

/** The notice that payments wait for a wallet, while it shows. */
QMessageBox* WalletWaitNotice(QWidget& window)
{
    for (QMessageBox* box : window.findChildren<QMessageBox*>()) {
        // The fragment fits both "waits for a wallet: " and "wait for a wallet: ". The visibility
        // test skips a box that is closed but not yet deleted.
        if (box->isVisible() && box->text().contains(" for a wallet: ")) return box;
    }
    return nullptr;
}

/** The addresses on the shown wallet's send page. */
QStringList SendPageAddresses(QWidget& window)
{
    // Looks at the current wallet's view even if another of its pages is in front. Blank rows are
    // skipped, and with no frame or no current wallet the list is empty.
    QStringList addresses;
    auto* frame{window.findChild<WalletFrame*>()};
    WalletView* view{frame ? frame->currentWalletView() : nullptr};
    if (!view) return addresses;
    for (SendCoinsEntry* row : view->findChild<SendCoinsDialog*>()->findChildren<SendCoinsEntry*>()) {
        if (!row->isClear()) addresses.append(row->getValue().address);
    }
    return addresses;
}

} // namespace

// Every test builds its own window, so wallets, selector and waiting payments start afresh and the
// tests do not depend on their order. What can only be seen by ending a process runs in a child.
class ZeltarGUIWalletListTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void controllerIsSetOnceAndNeverNull_data()
    {
        QTest::addColumn<QString>("child");
        QTest::addColumn<QString>("assertion");
        // The second column is the asserted expression as the child prints it.
        QTest::newRow("second") << "gui-second-controller" << "!m_wallet_controller";
        QTest::newRow("null") << "gui-null-controller" << "wallet_controller";
    }
    void controllerIsSetOnceAndNeverNull()
    {
        QFETCH(QString, child);
        QFETCH(QString, assertion);
        // Gives the child a directory of its own, which is deleted when the test returns.
        QTemporaryDir home;
        const ChildResult result{RunSelf({"--child", child}, home.path())};
        // Stopped by the assertion, not ended.
        QVERIFY(!result.finished);
        // The quote marks tell the rows apart: "`wallet_controller' failed" does not occur in
        // "`!m_wallet_controller' failed", though the bare name does.
        QVERIFY2(result.standard_error.contains("`" + assertion + "' failed"), qPrintable(result.standard_error));
    }

    void controllerEnablesWalletManagementAndLoads()
    {
        WalletWindow w{/*loaded_at_start=*/1};
        for (const char* text : {"Create Wallet…", "Open Wallet", "Restore Wallet…", "Migrate Wallet"}) {
            QAction* action{w.action(text)};
            QVERIFY2(action && action->isEnabled(), text);
        }
        QVERIFY(w.action("Open Wallet")->menu());
        QVERIFY(w.action("Migrate Wallet")->menu());
        // The wallet the start-up load found arrived through the controller.
        QCOMPARE(w.selectorItems(), QStringList{"fake"});
        QCOMPARE(w.window->windowTitle(), QString("Zeltar Core - fake - [regtest]"));
    }

    void selectorShowsFromTheSecondWallet()
    {
        WalletWindow w;
        for (const QString& text : WALLET_ACTIONS) QVERIFY2(!w.action(text)->isEnabled(), qPrintable(text));

        // The first wallet becomes current by being added, without a call to setCurrentWallet.
        WalletModel* first{w.add("first")};
        // Becoming current, the unencrypted wallet's status takes the passphrase change away again.
        for (const QString& text : WALLET_ACTIONS) QVERIFY2(w.action(text)->isEnabled() == (text != "&Change Passphrase…"), qPrintable(text));
        QVERIFY(!w.selectorShown());
        QVERIFY(!w.selectorLabelShown());
        // The selector's items carry the model pointer, so choosing a wallet does not depend on
        // its display name.
        QCOMPARE(w.walletSelector()->itemData(0, Qt::UserRole).value<WalletModel*>(), first);
        QCOMPARE(w.window->windowTitle(), QString("Zeltar Core - first - [regtest]"));

        // A model that already has a view is refused, listed nowhere and its view not kept.
        w.window->addWallet(first);
        QCOMPARE(w.selectorItems(), QStringList{"first"});
        QCOMPARE(w.window->findChildren<WalletView*>().size(), qsizetype{1});

        WalletModel* second{w.add("second & co")};
        // The ampersand stays single here, unlike in a menu entry, because a combo box does not
        // treat it as a mnemonic mark.
        QCOMPARE(w.selectorItems(), (QStringList{"first", "second & co"}));
        QVERIFY(w.selectorShown());
        QVERIFY(w.selectorLabelShown());
        // Choosing in the selector makes the wallet current.
        w.walletSelector()->setCurrentIndex(1);
        QCOMPARE(w.window->windowTitle(), QString("Zeltar Core - second & co - [regtest]"));
        // The link works both ways: the selector changes the current wallet, and a change made on
        // the window moves the selector.
        w.window->setCurrentWallet(first);
        QCOMPARE(w.walletSelector()->currentIndex(), 0);

        // The current wallet is the one removed, so the remaining one has to take its place in the
        // title, and with a single wallet left the selector hides again.
        w.window->removeWallet(first);
        QCOMPARE(w.selectorItems(), QStringList{"second & co"});
        QVERIFY(!w.selectorShown());
        QVERIFY(!w.selectorLabelShown());
        QCOMPARE(w.window->windowTitle(), QString("Zeltar Core - second & co - [regtest]"));

        // Makes the icon show first, so that finding it hidden after the last removal proves a
        // change.
        w.window->updateWalletStatus();
        QVERIFY(!w.hdIcon()->isHidden());
        // Moves off the overview tab, so the later check shows that losing the last wallet returns
        // to it.
        w.action("&Send")->setChecked(true);
        w.window->removeWallet(second);
        QVERIFY(w.selectorItems().isEmpty());
        for (const QString& text : WALLET_ACTIONS) QVERIFY2(!w.action(text)->isEnabled(), qPrintable(text));
        QVERIFY(w.action("&Overview")->isChecked());
        QVERIFY(w.hdIcon()->isHidden());
        QVERIFY(w.encryptionIcon()->isHidden());
        QCOMPARE(w.window->windowTitle(), QString("Zeltar Core - [regtest]"));
    }

    void emptyNameHasNoTitlePart()
    {
        WalletWindow w;
        w.add("");
        // The selector needs something to display for an empty name, but the title simply leaves
        // that part out, separator included.
        QCOMPARE(w.selectorItems(), QStringList{"[default wallet]"});
        QCOMPARE(w.window->windowTitle(), QString("Zeltar Core - [regtest]"));
    }

    void encryptionIconAndActions_data()
    {
        QTest::addColumn<bool>("keys");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("tip");
        QTest::addColumn<bool>("encrypt_checked");
        QTest::addColumn<bool>("change_enabled");
        QTest::addColumn<bool>("encrypt_enabled");
        // An empty icon means the icon is hidden. The encrypt action is ticked once the wallet is
        // encrypted and can be used only for a wallet that has keys and is not encrypted yet; the
        // passphrase change is the opposite case, open to encrypted wallets alone.
        QTest::newRow("no keys") << false << false << false << "" << "" << false << false << false;
        QTest::newRow("unencrypted") << true << false << false << "" << "" << false << false << true;
        QTest::newRow("locked") << true << true << true << ":/icons/lock_closed" << "Wallet is <b>encrypted</b> and currently <b>locked</b>" << true << true << false;
        QTest::newRow("unlocked") << true << true << false << ":/icons/lock_open" << "Wallet is <b>encrypted</b> and currently <b>unlocked</b>" << true << true << false;
    }
    void encryptionIconAndActions()
    {
        QFETCH(bool, keys);
        QFETCH(bool, encrypted);
        QFETCH(bool, locked);
        QFETCH(QString, icon);
        WalletWindow w;
        w.add("w");
        // The wallet was added with its default state, so these changes show only after
        // updateWalletStatus reads them.
        w.last_wallet->private_keys_disabled = !keys;
        w.last_wallet->encrypted = encrypted;
        w.last_wallet->locked = locked;
        w.window->updateWalletStatus();
        // isHidden reports whether the icon itself was hidden, whatever the state of its window,
        // which isVisible would mix in.
        QCOMPARE(w.encryptionIcon()->isHidden(), icon.isEmpty());
        if (!icon.isEmpty()) QVERIFY(w.shows(w.encryptionIcon(), icon));
        // QTEST compares with the named column of the current row, which is why tip and the three
        // action columns are not fetched above.
        QTEST(w.encryptionIcon()->toolTip(), "tip");
        QTEST(w.action("&Encrypt Wallet…")->isChecked(), "encrypt_checked");
        QTEST(w.action("&Change Passphrase…")->isEnabled(), "change_enabled");
        QTEST(w.action("&Encrypt Wallet…")->isEnabled(), "encrypt_enabled");
    }

    void hdIcon_data()
    {
        QTest::addColumn<bool>("keys");
        QTest::addColumn<bool>("hd");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("tip");
        // Both HD answers are tried without private keys, to show that the eye icon takes
        // precedence over the HD state.
        QTest::newRow("watch-only, HD") << false << true << ":/icons/eye" << "Private key <b>disabled</b>";
        QTest::newRow("watch-only, not HD") << false << false << ":/icons/eye" << "Private key <b>disabled</b>";
        QTest::newRow("HD") << true << true << ":/icons/hd_enabled" << "HD key generation is <b>enabled</b>";
        QTest::newRow("not HD") << true << false << ":/icons/hd_disabled" << "HD key generation is <b>disabled</b>";
    }
    void hdIcon()
    {
        QFETCH(bool, keys);
        QFETCH(bool, hd);
        QFETCH(QString, icon);
        WalletWindow w;
        w.add("w");
        w.last_wallet->private_keys_disabled = !keys;
        w.last_wallet->hd = hd;
        // A view's status signal reaches the window.
        w.window->updateWalletStatus();
        QVERIFY(!w.hdIcon()->isHidden());
        QVERIFY(w.shows(w.hdIcon(), icon));
        QTEST(w.hdIcon()->toolTip(), "tip");
    }

    void failedCheckWhileAddingIsSurvived()
    {
        WalletWindow w;
        DialogRecorder boxes;
        // Built by hand instead of through add, because the wallet has to arrive by the
        // controller's signal, where the window catches the exception.
        auto handle{std::make_unique<KeyedWallet>()};
        KeyedWallet* wallet{handle.get()};
        WalletModel model{std::move(handle), *w.client, nullptr};
        wallet->failure = KeyedWallet::Failure::CHECK;
        Q_EMIT w.controller->walletAdded(&model);
        // The failure becomes a single box and the emit returns normally, so the test itself sees
        // no exception.
        QCOMPARE(boxes.count(), size_t{1});
        QCOMPARE(boxes.records()[0].title, QString("Internal error"));
        QVERIFY(boxes.records()[0].text.contains("name unreadable"));
        // The window goes on.
        wallet->failure = KeyedWallet::Failure::NONE;
        w.add("after");
        QVERIFY(w.selectorItems().contains("after"));
        // The model was declared after w and is destroyed before it, so the window has to let go
        // of it first.
        w.window->removeWallet(&model);
    }

    void otherFailuresWhileAddingAreFatal_data()
    {
        QTest::addColumn<QString>("child");
        QTest::addColumn<QString>("message");
        // The first row's message is the exception's own text; the second throws an int, which
        // carries no text, so a fixed message is expected.
        QTest::newRow("std::exception") << "gui-add-runaway" << "name unreadable";
        QTest::newRow("not an exception") << "gui-add-unknown" << "Unknown failure occurred.";
    }
    void otherFailuresWhileAddingAreFatal()
    {
        QFETCH(QString, child);
        QFETCH(QString, message);
        QTemporaryDir home;
        const ChildResult result{RunSelf({"--child", child}, home.path())};
        // Unlike the failed assertion above, this child ends in an orderly way with exit code 1.
        // The box's title and its message are looked for separately in the error output.
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, 1);
        QVERIFY2(result.standard_error.contains("title=Runaway exception text=") && result.standard_error.contains(message), qPrintable(result.standard_error));
    }

    void viewSignalsReachTheWindow()
    {
        WalletWindow w;
        w.add("main");
        WalletView* view{w.window->findChild<WalletView*>()};
        QVERIFY(view);
        QSignalSpy privacy{view, &WalletView::setPrivacy};
        // Here the signal runs from the window to the view; the checks after it follow signals
        // from the view to the window.
        Q_EMIT w.window->setPrivacy(true);
        QCOMPARE(privacy.count(), 1);
        QCOMPARE(privacy.at(0).at(0).toBool(), true);

        DialogRecorder boxes;
        // With an empty title the style supplies the word in front: "no coins" is shown as
        // "Warning: no coins".
        Q_EMIT view->message(QString(), "no coins", CNodeUIInterface::STYLE_WARNING);
        QCOMPARE(boxes.count(), size_t{1});
        QCOMPARE(boxes.records()[0].text, QString("Warning: no coins"));

        // The wallet's state changes before the signal, because the window asks the wallet again
        // when the signal arrives.
        w.last_wallet->encrypted = true;
        w.last_wallet->locked = true;
        Q_EMIT view->encryptionStatusChanged();
        QVERIFY(!w.encryptionIcon()->isHidden());
        QVERIFY(w.shows(w.encryptionIcon(), ":/icons/lock_closed"));

        bool noticed{false};
        // The observer captures noticed by reference and is global, so it is removed right after
        // the emit, while the variable still exists.
        SetNotificationObserverForTesting([&](Notificator::Class, const QString& title, const QString&, int) { noticed = title == "Zeltar Core - Incoming transaction"; });
        Q_EMIT view->incomingTransaction("today", ZeltarUnit::ZLT, 5, "Received with", "", "", "main");
        SetNotificationObserverForTesting({});
        QVERIFY(noticed);

        // The frame's out-of-sync warning follows the tip's age.
        auto* status{w.window->findChild<QWidget*>("labelWalletStatus")};
        QVERIFY(status);
        // A tip 86,400 seconds old, one day, counts as out of sync and brings up the warning; one
        // 60 seconds old, further down, takes it away.
        w.window->setNumBlocks(20, QDateTime::fromSecsSinceEpoch(WINDOW_NOW - 86'400), 0.5, SyncType::BlockSync, SynchronizationState::INITIAL_DOWNLOAD);
        QVERIFY(!status->isHidden());
        w.window->setNumBlocks(21, QDateTime::fromSecsSinceEpoch(WINDOW_NOW - 60), 1.0, SyncType::BlockSync, SynchronizationState::POST_INITIAL_DOWNLOAD);
        QVERIFY(status->isHidden());
    }

    void navigationReachesTheCurrentWallet()
    {
        WalletWindow w;
        w.add("main");
        w.window->gotoSendCoinsPage("zrt1qaddress");
        QVERIFY(w.action("&Send")->isChecked());
        auto* view{w.window->findChild<WalletView*>()};
        QCOMPARE(view->currentWidget()->metaObject()->className(), "SendCoinsDialog");

        // An accepted payment request brings the window up on the send page.
        w.window->gotoOverviewPage();
        // Leaving the send page and hiding the window first means that both the visibility and the
        // page afterwards come from the payment request.
        w.window->hide();
        QVERIFY(w.window->handlePaymentRequest(SendCoinsRecipient{}));
        QVERIFY(w.window->isVisible());
        QVERIFY(w.action("&Send")->isChecked());
        QCOMPARE(view->currentWidget()->metaObject()->className(), "SendCoinsDialog");
    }

    void navigationWithoutWalletsOnlyChecksTheTab()
    {
        WalletWindow w;
        // With no view to receive the address, the call must still return normally and tick the
        // tab.
        w.window->gotoSendCoinsPage("zrt1qaddress");
        QVERIFY(w.action("&Send")->isChecked());
    }

    // With no wallet open, a payment request is kept with a notice and lands on the send page of
    // the next wallet to open; only a window without wallet support refuses it.
    void aPaymentRequestWaitsForAWallet()
    {
        WalletWindow w;
        SendCoinsRecipient request;
        request.address = QStringLiteral("zrt1qwaiting");
        request.amount = 7;
        // Would record and answer a modal box; the counts of zero below show that none was opened.
        DialogRecorder boxes{[](QDialog&) { return int(QMessageBox::Ok); }};
        QVERIFY(w.window->handlePaymentRequest(request));
        // The answer to another start does not wait for the notice to be closed, and the notice
        // holds up nothing that waits for modal boxes (a wallet's unload).
        const auto notice{[&] {
            for (QMessageBox* box : w.window->findChildren<QMessageBox*>()) {
                if (box->isVisible() && box->text().contains(" for a wallet: ")) return box;
            }
            // The cast gives both return statements the same type, which the lambda's deduced
            // return type requires.
            return static_cast<QMessageBox*>(nullptr);
        }};
        QVERIFY(notice());
        QVERIFY(notice()->text().startsWith("The payment to zrt1qwaiting waits for a wallet"));
        // A modal notice would make this non-null and block the windows behind it.
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(boxes.count(), size_t{0});
        SendCoinsRecipient second{request};
        second.address = QStringLiteral("zrt1qsecond");
        QVERIFY(w.window->handlePaymentRequest(second));
        // The second request rewrites the text of the existing notice instead of opening another,
        // and the wording turns to the plural.
        QCOMPARE(w.window->findChildren<QMessageBox*>().size(), qsizetype{1});
        QVERIFY(notice()->text().startsWith("The payments to zrt1qwaiting, zrt1qsecond wait for a wallet"));

        w.add("main");
        // Once the payments are on a send page the notice has nothing left to say.
        QTRY_VERIFY(!notice());
        auto* view{w.window->findChild<WalletView*>()};
        QVERIFY(view);
        QCOMPARE(view->currentWidget()->metaObject()->className(), "SendCoinsDialog");
        QStringList addresses;
        // Blank rows are not filtered out here, so the comparison also shows that the first
        // payment took the place of the page's empty row.
        for (SendCoinsEntry* row : view->currentWidget()->findChildren<SendCoinsEntry*>()) addresses.append(row->getValue().address);
        QCOMPARE(addresses, (QStringList{"zrt1qwaiting", "zrt1qsecond"}));
        // Shown once: a later wallet's page does not get it again.
        w.add("second");
        QVERIFY(!notice());
        QCOMPARE(boxes.count(), size_t{0});

        // The option is global to the process. It is set before the plain window is built and put
        // back once that window is gone, so later tests have wallets again.
        globalArgs.ForceSetOption("-disablewallet", "1");
        {
            MainWindow plain;
            plain.attach();
            QVERIFY(!plain.window->handlePaymentRequest(request));
        }
        globalArgs.ForceSetOption("-disablewallet", "0");
    }

    // A payment request on the page of a wallet that closes (Close Wallet, an unload) goes back to
    // waiting: the next wallet's page shows it, or the notice says it waits; the last word names
    // what is still unpaid, in arrival order.
    void aPaymentRequestOnAClosingWalletsPageWaitsAgain()
    {
        WalletWindow w;
        DialogRecorder boxes{[](QDialog&) { return int(QMessageBox::Ok); }};
        const auto request{LinkRequest};
        const auto notice{[&] { return WalletWaitNotice(*w.window); }};
        const auto page_addresses{[&] { return SendPageAddresses(*w.window); }};

        WalletModel* closing{w.add("closing")};
        // The same link is sent twice on purpose: it must fill two rows, as two payments, and not
        // be merged into one.
        QVERIFY(w.window->handlePaymentRequest(request("zrt1qfirst")));
        QVERIFY(w.window->handlePaymentRequest(request("zrt1qfirst")));
        QCOMPARE(page_addresses(), (QStringList{"zrt1qfirst", "zrt1qfirst"}));
        w.window->removeWallet(closing);
        // Named once, though it came twice.
        QVERIFY(notice());
        // The address appears once but the wording is plural, since the notice counts payments,
        // not different addresses.
        QVERIFY2(notice()->text().startsWith("The payments to zrt1qfirst wait for a wallet"), qPrintable(notice()->text()));

        WalletModel* next{w.add("next")};
        QTRY_VERIFY(!notice());
        QCOMPARE(page_addresses(), (QStringList{"zrt1qfirst", "zrt1qfirst"}));
        // With another wallet open, that one's page shows them at once.
        w.add("other");
        // Adding "other" did not make it current, so this goes to the page of "next", which
        // already holds two. When "next" closes, all three move to "other" in the order they came.
        QVERIFY(w.window->handlePaymentRequest(request("zrt1qsecond")));
        w.window->removeWallet(next);
        QVERIFY(!notice());
        QCOMPARE(page_addresses(), (QStringList{"zrt1qfirst", "zrt1qfirst", "zrt1qsecond"}));

        QStringList last_word;
        // Reading the links from the requests, not the rows, shows that the original link survives
        // the moves from page to page.
        for (const SendCoinsRecipient& r : w.window->takeUnsentPaymentRequests()) last_word.append(r.link);
        QCOMPARE(last_word, (QStringList{"zeltar:zrt1qfirst", "zeltar:zrt1qfirst", "zeltar:zrt1qsecond"}));
        QCOMPARE(boxes.count(), size_t{0});
    }

    // Links on two wallets' pages: the last word names them as they came, whichever wallet took
    // each; a wallet that closes while another is shown hands its links to the shown one.
    void paymentRequestsOnTwoWalletsKeepTheirArrivalOrder()
    {
        WalletWindow w;
        DialogRecorder boxes{[](QDialog&) { return int(QMessageBox::Ok); }};
        const auto request{LinkRequest};
        // Taking the requests also empties the window of them, so the second round of the loop
        // starts with none of the first round's links.
        const auto last_word{[&] {
            QStringList links;
            for (const SendCoinsRecipient& r : w.window->takeUnsentPaymentRequests()) links.append(r.link);
            return links;
        }};
        // Either wallet first, so that neither the order they were made in nor where they lie in
        // memory can stand in for the order of the links.
        for (const bool later_first : {false, true}) {
            WalletModel* a{w.add(later_first ? "a2" : "a1")};
            WalletModel* b{w.add(later_first ? "b2" : "b1")};
            // In the first round a1 takes links one and three and b1 takes two; in the second b2
            // takes one and three and a2 takes two.
            WalletModel* first{later_first ? b : a};
            WalletModel* second{later_first ? a : b};
            w.window->setCurrentWallet(first);
            QVERIFY(w.window->handlePaymentRequest(request("zrt1qone")));
            w.window->setCurrentWallet(second);
            QVERIFY(w.window->handlePaymentRequest(request("zrt1qtwo")));
            w.window->setCurrentWallet(first);
            QVERIFY(w.window->handlePaymentRequest(request("zrt1qthree")));
            // Collecting wallet by wallet would give one, three, two or two, one, three, so only a
            // record of arrival gives this order.
            QCOMPARE(last_word(), (QStringList{"zeltar:zrt1qone", "zeltar:zrt1qtwo", "zeltar:zrt1qthree"}));
            w.window->removeWallet(a);
            w.window->removeWallet(b);
        }
        // The closing wallet is not the one shown: the shown one's page takes its link at once.
        WalletModel* shown{w.add("shown")};
        WalletModel* closing{w.add("closing")};
        w.window->setCurrentWallet(closing);
        QVERIFY(w.window->handlePaymentRequest(request("zrt1qfour")));
        // Switching away first makes the closing wallet a background one, so its link has to move
        // to a page that is already in front.
        w.window->setCurrentWallet(shown);
        w.window->removeWallet(closing);
        QVERIFY(!WalletWaitNotice(*w.window));
        QCOMPARE(SendPageAddresses(*w.window), (QStringList{"zrt1qfour"}));
        QCOMPARE(boxes.count(), size_t{0});
    }
};

ZELTAR_GUI_TEST(ZeltarGUIWalletListTests)

class ZeltarGUIRestoreTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void restoreMakesTheBackupCurrent()
    {
        RestoreWindow w;
        NameAnswer name;
        // The file dialog is answered by the fixture's handler and the name question by this
        // recorder, so trigger returns without anyone at the screen.
        DialogRecorder boxes{name.answer("copy")};
        w.restoreAction()->trigger();
        QCOMPARE(w.file_requests.size(), size_t{1});
        QCOMPARE(w.file_requests[0].caption, QString("Load Wallet Backup"));
        QCOMPARE(w.file_requests[0].filter, QString("Wallet Data (*.dat)"));
        QVERIFY(!w.file_requests[0].save);
        QCOMPARE(name.title, QString("Restore Wallet"));
        QCOMPARE(name.label, QString("Wallet Name"));
        QCOMPARE(name.echo, QLineEdit::Normal);
        // The notes began with "unset", so an empty text here proves that the question was asked
        // and came without a suggested name.
        QCOMPARE(name.initial, QString());
        // The restore goes on after trigger returns. The title is waited for because it changes
        // once the restored wallet has been loaded and made current.
        QVERIFY(QTest::qWaitFor([&] { return w.window->windowTitle() == "Zeltar Core - copy - [regtest]"; }, TIMEOUT_MS));
        QCOMPARE(w.window->findChild<QToolBar*>()->findChild<QComboBox*>()->currentText(), QString("copy"));
        QVERIFY(w.f.loaded("copy"));
    }

    void restoreRefusesAnEmptyName()
    {
        RestoreWindow w;
        NameAnswer name;
        // A marker that is never dereferenced. It differs from null, so the null found below must
        // have been stored by the message box.
        QWidget* parent{reinterpret_cast<QWidget*>(1)};
        DialogRecorder boxes{[&](QDialog& dialog) {
            if (qobject_cast<QMessageBox*>(&dialog)) parent = dialog.parentWidget();
            return name.answer("")(dialog);
        }};
        w.restoreAction()->trigger();
        std::vector<DialogRecorder::Record> records{boxes.records()};
        // The name question comes first and the refusal second, which is why the checks look at
        // record 1.
        QCOMPARE(records.size(), size_t{2});
        QCOMPARE(records[1].icon, int(QMessageBox::Critical));
        QCOMPARE(records[1].title, QString("Invalid Wallet Name"));
        QCOMPARE(records[1].text, QString("Wallet name cannot be empty"));
        // The refusal is opened without a parent window.
        QCOMPARE(parent, nullptr);
        QVERIFY(!w.restoreCalled());
    }

    void cancelledDialogsRestoreNothing()
    {
        RestoreWindow w;
        NameAnswer name;
        {
            // No file: no name is asked.
            DialogRecorder boxes{name.answer("copy")};
            // An empty path counts as a cancelled file dialog, and both ways of restoring must
            // stop there without asking for a name.
            w.file_answer.clear();
            w.restoreAction()->trigger();
            w.restoreAndMigrateEntry()->trigger();
            QCOMPARE(boxes.count(), size_t{0});
        }
        w.file_answer = QString::fromStdString(fs::PathToUtf8String(w.backup));
        {
            DialogRecorder boxes{name.answer("copy", /*accept=*/false)};
            w.restoreAction()->trigger();
            w.restoreAndMigrateEntry()->trigger();
            // One name question from each of the two entries; an error box after a cancel would
            // raise the count.
            QCOMPARE(boxes.count(), size_t{2});
        }
        QVERIFY(!w.restoreCalled());
    }

    void restoreAndMigrateEndsQuietlyOnAnEmptyName()
    {
        RestoreWindow w;
        NameAnswer name;
        // The same empty name that brings a critical box in the plain restore ends this one
        // without a word.
        DialogRecorder boxes{name.answer("")};
        QAction* entry{w.restoreAndMigrateEntry()};
        // The entry must be usable although the window has no legacy wallet to migrate, because it
        // brings its own file.
        QVERIFY(entry && entry->isEnabled());
        entry->trigger();
        QCOMPARE(w.file_requests.size(), size_t{1});
        QCOMPARE(w.file_requests[0].caption, QString("Restore and Migrate Wallet Backup"));
        QCOMPARE(w.file_requests[0].filter, QString("Wallet Data (*.dat)"));
        QCOMPARE(name.title, QString("Restore and Migrate Wallet"));
        QCOMPARE(name.label, QString("Wallet Name"));
        // Only the question itself: no box follows.
        QCOMPARE(boxes.count(), size_t{1});
        QVERIFY(!w.restoreCalled());
    }
};

ZELTAR_GUI_TEST(ZeltarGUIRestoreTests)

#include "zeltargui_walletlist_tests.moc"
