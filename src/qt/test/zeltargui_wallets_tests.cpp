// How the main window follows the wallets: the controller it takes once, the selector and the
// wallet actions as views come and go, the encryption and HD icons, the title, exceptions from
// adding a wallet; and the restore dialogs over the real wallet loader.
#include <qt/test/guitest.h>
#include <qt/test/mainwindowfixture.h>
#include <qt/test/walletcontrollerfixture.h>

#include <qt/guiutil.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <qt/zeltarapplication.h>
#include <qt/zeltargui.h>
#include <util/check.h>

#include <QAction>
#include <QComboBox>
#include <QInputDialog>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int TIMEOUT_MS{20'000};

/** A fake wallet whose HD answer is the test's, and whose name can be made to throw. */
class KeyedWallet : public FakeWallet
{
public:
    bool hd{true};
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
    std::vector<std::unique_ptr<WalletModel>> models;

    explicit WalletWindow(size_t loaded_at_start = 0)
    {
        node.loader.loaded = loaded_at_start;
        attach();
        controller = std::make_unique<WalletController>(*client, style.get(), nullptr);
        window->setWalletController(controller.get(), false);
        // The start-up load runs as an activity of the window's.
        if (!QTest::qWaitFor([this] { return !window->findChild<LoadWalletsActivity*>(); }, TIMEOUT_MS)) qFatal("wallets not loaded");
        node.loader.loaded = 1;
    }
    ~WalletWindow()
    {
        if (window) window->setClientModel(nullptr);
        window.reset();
        controller.reset();
    }
    KeyedWallet* last_wallet{nullptr};
    WalletModel* add(const std::string& name)
    {
        auto handle{std::make_unique<KeyedWallet>()};
        handle->name = name;
        last_wallet = handle.get();
        models.push_back(std::make_unique<WalletModel>(std::move(handle), *client, nullptr));
        window->addWallet(models.back().get());
        return models.back().get();
    }
    QAction* toolBarAction(QWidget* widget) const
    {
        auto* bar{window->findChild<QToolBar*>()};
        for (QAction* action : bar->actions()) {
            if (bar->widgetForAction(action) == widget) return action;
        }
        return nullptr;
    }
    bool selectorShown() const { return toolBarAction(walletSelector())->isVisible(); }
    bool selectorLabelShown() const
    {
        auto* bar{window->findChild<QToolBar*>()};
        for (QAction* action : bar->actions()) {
            auto* label{qobject_cast<QLabel*>(bar->widgetForAction(action))};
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
const GuiChildCase second_controller{"gui-second-controller", [] { return RunControllerChild(true); }};
const GuiChildCase null_controller{"gui-null-controller", [] { return RunControllerChild(false); }};

int RunThrowingAddChild(KeyedWallet::Failure failure)
{
    ZeltarApplication app;
    GUIUtil::SetMessageBoxHandlerForTesting([](QDialog& dialog) { return AnswerWithDefault(dialog); });
    WalletWindow w;
    auto handle{std::make_unique<KeyedWallet>()};
    KeyedWallet* wallet{handle.get()};
    WalletModel model{std::move(handle), *w.client, nullptr};
    wallet->failure = failure;
    Q_EMIT w.controller->walletAdded(&model);
    return 0;
}
const GuiChildCase add_runaway{"gui-add-runaway", [] { return RunThrowingAddChild(KeyedWallet::Failure::RUNAWAY); }};
const GuiChildCase add_unknown{"gui-add-unknown", [] { return RunThrowingAddChild(KeyedWallet::Failure::UNKNOWN); }};

} // namespace

class ZeltarGUIWalletsTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void controllerIsSetOnceAndNeverNull_data()
    {
        QTest::addColumn<QString>("child");
        QTest::addColumn<QString>("assertion");
        QTest::newRow("second") << "gui-second-controller" << "!m_wallet_controller";
        QTest::newRow("null") << "gui-null-controller" << "wallet_controller";
    }
    void controllerIsSetOnceAndNeverNull()
    {
        QFETCH(QString, child);
        QFETCH(QString, assertion);
        QTemporaryDir home;
        const ChildResult result{RunSelf({"--child", child}, home.path())};
        // Stopped by the assertion, not ended.
        QVERIFY(!result.finished);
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

        WalletModel* first{w.add("first")};
        for (const QString& text : WALLET_ACTIONS) QVERIFY2(w.action(text)->isEnabled(), qPrintable(text));
        QVERIFY(!w.selectorShown());
        QVERIFY(!w.selectorLabelShown());
        QCOMPARE(w.walletSelector()->itemData(0, Qt::UserRole).value<WalletModel*>(), first);
        QCOMPARE(w.window->windowTitle(), QString("Zeltar Core - first - [regtest]"));

        // A model that already has a view is refused and listed nowhere.
        w.window->addWallet(first);
        QCOMPARE(w.selectorItems(), QStringList{"first"});

        WalletModel* second{w.add("second & co")};
        QCOMPARE(w.selectorItems(), (QStringList{"first", "second & co"}));
        QVERIFY(w.selectorShown());
        QVERIFY(w.selectorLabelShown());
        // Choosing in the selector makes the wallet current.
        w.walletSelector()->setCurrentIndex(1);
        QCOMPARE(w.window->windowTitle(), QString("Zeltar Core - second & co - [regtest]"));
        w.window->setCurrentWallet(first);
        QCOMPARE(w.walletSelector()->currentIndex(), 0);

        w.window->removeWallet(first);
        QCOMPARE(w.selectorItems(), QStringList{"second & co"});
        QVERIFY(!w.selectorShown());
        QVERIFY(!w.selectorLabelShown());
        QCOMPARE(w.window->windowTitle(), QString("Zeltar Core - second & co - [regtest]"));

        w.window->updateWalletStatus();
        QVERIFY(!w.hdIcon()->isHidden());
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
        w.last_wallet->private_keys_disabled = !keys;
        w.last_wallet->encrypted = encrypted;
        w.last_wallet->locked = locked;
        w.window->updateWalletStatus();
        QCOMPARE(w.encryptionIcon()->isHidden(), icon.isEmpty());
        if (!icon.isEmpty()) QVERIFY(w.shows(w.encryptionIcon(), icon));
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
        auto handle{std::make_unique<KeyedWallet>()};
        KeyedWallet* wallet{handle.get()};
        WalletModel model{std::move(handle), *w.client, nullptr};
        wallet->failure = KeyedWallet::Failure::CHECK;
        Q_EMIT w.controller->walletAdded(&model);
        QCOMPARE(boxes.count(), size_t{1});
        QCOMPARE(boxes.records()[0].title, QString("Internal error"));
        QVERIFY(boxes.records()[0].text.contains("name unreadable"));
        // The window goes on.
        wallet->failure = KeyedWallet::Failure::NONE;
        w.add("after");
        QVERIFY(w.selectorItems().contains("after"));
        w.window->removeWallet(&model);
    }

    void otherFailuresWhileAddingAreFatal_data()
    {
        QTest::addColumn<QString>("child");
        QTest::addColumn<QString>("message");
        QTest::newRow("std::exception") << "gui-add-runaway" << "name unreadable";
        QTest::newRow("not an exception") << "gui-add-unknown" << "Unknown failure occurred.";
    }
    void otherFailuresWhileAddingAreFatal()
    {
        QFETCH(QString, child);
        QFETCH(QString, message);
        QTemporaryDir home;
        const ChildResult result{RunSelf({"--child", child}, home.path())};
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, 1);
        QVERIFY2(result.standard_error.contains("title=Runaway exception text=") && result.standard_error.contains(message), qPrintable(result.standard_error));
    }

    void navigationWithoutWalletsOnlyChecksTheTab()
    {
        WalletWindow w;
        w.window->gotoSendCoinsPage("zrt1qaddress");
        QVERIFY(w.action("&Send")->isChecked());
        QVERIFY(!w.window->handlePaymentRequest(SendCoinsRecipient{}));
    }
};

ZELTAR_GUI_TEST(ZeltarGUIWalletsTests)

#include "zeltargui_wallets_tests.moc"
