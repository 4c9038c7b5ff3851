// The wallet controller over the real loader: one model per wallet name whoever adopts it, no
// deadlock between adopting threads and the GUI thread's own users of the list, unloading now or
// after a modal dialog, closing after the question, and the wallet directory state.
#include <qt/test/guitest.h>

#include <qt/test/fakewallet.h>
#include <qt/test/walletcontrollerfixture.h>
#include <wallet/wallet.h>

#include <QDialog>
#include <QProgressDialog>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int WAIT_TIMEOUT_MS{20'000};

/** Lets queued work run: the wallet's unload reaches the controller two turns after it happened. */
void EventLoopTurns(int turns)
{
    for (int i{0}; i < turns; ++i) QCoreApplication::processEvents();
}

/** Adopts on a thread of its own, as a node thread does. */
WalletModel* AdoptOnThread(WalletController& controller, std::unique_ptr<interfaces::Wallet>& wallet)
{
    std::atomic<WalletModel*> result{nullptr};
    std::atomic<bool> done{false};
    std::thread thread{[&] {
        result = controller.adoptWallet(wallet);
        done = true;
    }};
    const bool finished{QTest::qWaitFor([&] { return done.load(); }, WAIT_TIMEOUT_MS)};
    thread.join();
    return finished ? result.load() : nullptr;
}

} // namespace

class WalletControllerTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void oneModelPerName()
    {
        ControllerFixture f;
        WalletController& controller{f.makeController()};
        QSignalSpy added{&controller, &WalletController::walletAdded};
        // What a direct receiver sees when the model is announced.
        std::vector<std::string> seen;
        connect(&controller, &WalletController::walletAdded, &controller, [&](WalletModel* model) {
            const std::string name{model->wallet().getWalletName()};
            const bool listed{controller.walletDirectoryState()[name].first};
            seen.push_back(name + (model->parent() == &controller ? " parented" : " orphan") +
                           (model->thread() == controller.thread() ? " gui" : " elsewhere") + (listed ? " listed" : " unlisted"));
        }, Qt::DirectConnection);

        // The load callback adopts the new wallet on the creating thread (here, the GUI thread).
        f.create("Alice");
        QCOMPARE(added.count(), 1);
        auto* alice{added.at(0).at(0).value<WalletModel*>()};

        // The start-up listing reports it again, from the worker thread: the same model, and the
        // second interface stays with its caller.
        std::unique_ptr<interfaces::Wallet> again{f.loaded("Alice")};
        QCOMPARE(AdoptOnThread(controller, again), alice);
        QVERIFY(again);
        QCOMPARE(added.count(), 1);

        // Names are bytes: case matters, and the empty name is a name of its own.
        f.create("alice");
        // The loader makes no wallet with the empty name; a stand-in handle carries it.
        auto unnamed{[] {
            auto wallet{std::make_unique<FakeWallet>()};
            wallet->name = "";
            return std::unique_ptr<interfaces::Wallet>{std::move(wallet)};
        }};
        std::unique_ptr<interfaces::Wallet> empty{unnamed()};
        controller.adoptWallet(empty);
        QVERIFY(!empty);
        QCOMPARE(added.count(), 3);
        std::unique_ptr<interfaces::Wallet> empty_again{unnamed()};
        QCOMPARE(controller.adoptWallet(empty_again), added.at(2).at(0).value<WalletModel*>());
        QVERIFY(empty_again);
        QVERIFY(added.at(1).at(0).value<WalletModel*>() != alice);
        QCOMPARE(f.models().size(), size_t{3});

        // A wallet announced from another thread: the model still arrives parented, in the GUI thread and listed.
        {
            std::vector<bilingual_str> warnings;
            std::atomic<bool> done{false};
            std::thread thread{[&] {
                f.create("Bob");
                done = true;
            }};
            QVERIFY(QTest::qWaitFor([&] { return done.load(); }, WAIT_TIMEOUT_MS));
            thread.join();
        }
        QTRY_COMPARE(added.count(), 4);
        // The stand-in has no file in the wallet directory, so the directory state cannot show it.
        QCOMPARE(seen, (std::vector<std::string>{"Alice parented gui listed", "alice parented gui listed", " parented gui unlisted",
                                                 "Bob parented gui listed"}));

        // The balance poll was started on the GUI thread: its timer lives there and runs.
        QTRY_VERIFY(!added.at(3).at(0).value<WalletModel*>()->findChildren<QTimer*>().isEmpty());
        for (WalletModel* model : f.models()) {
            bool running{false};
            for (QTimer* timer : model->findChildren<QTimer*>()) {
                QCOMPARE(timer->thread(), controller.thread());
                running = running || timer->isActive();
            }
            QVERIFY2(running, model->wallet().getWalletName().c_str());
        }
    }

    void adoptingThreadsAndTheGuiThreadDoNotDeadlock()
    {
        ControllerFixture f;
        f.create("first");
        f.create("other");
        WalletController& controller{f.makeController()};
        std::unique_ptr<interfaces::Wallet> other{f.loaded("other")};
        WalletModel* other_model{controller.adoptWallet(other)};
        QSignalSpy added{&controller, &WalletController::walletAdded};

        // Two threads (the activity worker and an RPC thread, say) adopt the same wallet at once
        // while the GUI thread keeps taking the list's lock and discards another model.
        std::unique_ptr<interfaces::Wallet> a{f.loaded("first")};
        std::unique_ptr<interfaces::Wallet> b{f.loaded("first")};
        std::atomic<WalletModel*> from_a{nullptr}, from_b{nullptr};
        std::atomic<int> done{0};
        std::atomic<bool> go{false};
        std::thread thread_a{[&] {
            while (!go) std::this_thread::yield();
            from_a = controller.adoptWallet(a);
            ++done;
        }};
        std::thread thread_b{[&] {
            while (!go) std::this_thread::yield();
            from_b = controller.adoptWallet(b);
            ++done;
        }};
        go = true;
        bool discarded{false};
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds{WAIT_TIMEOUT_MS}};
        while (done < 2 && std::chrono::steady_clock::now() < deadline) {
            controller.walletDirectoryState();
            if (!discarded) {
                controller.discardWalletModel(other_model);
                discarded = true;
            }
            QCoreApplication::processEvents();
        }
        const bool finished{done == 2};
        if (!finished) {
            // Let the threads end so the failure is reported rather than hung.
            [[maybe_unused]] const bool late{QTest::qWaitFor([&] { return done == 2; }, WAIT_TIMEOUT_MS)};
        }
        thread_a.join();
        thread_b.join();
        QVERIFY(finished);
        QVERIFY(from_a.load() != nullptr);
        QCOMPARE(from_a.load(), from_b.load());
        QTRY_COMPARE(added.count(), 1);
        // A model made by the losing thread is gone; only the listed one is the controller's.
        QTRY_COMPARE(f.models().size(), size_t{1});
        QCOMPARE(f.models().front(), from_a.load());
    }

    void aLoadOnAnotherThreadNeverWaitsForTheGuiThread()
    {
        ControllerFixture f;
        WalletController& controller{f.makeController()};
        QSignalSpy added{&controller, &WalletController::walletAdded};
        // The loader announces the new wallet holding its registry lock; a GUI thread that lists the
        // wallets meanwhile waits for that lock, so the announcement must not wait for the GUI thread.
        std::atomic<bool> done{false};
        std::thread thread{[&] {
            f.create("Carol");
            done = true;
        }};
        // The GUI thread turns no events meanwhile, as when it is itself waiting for that lock.
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds{WAIT_TIMEOUT_MS}};
        while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds{1});
        const bool finished_without_the_gui{done.load()};
        if (!finished_without_the_gui) {
            [[maybe_unused]] const bool late{QTest::qWaitFor([&] { return done.load(); }, WAIT_TIMEOUT_MS)};
        }
        thread.join();
        QVERIFY(finished_without_the_gui);
        // Announced once the GUI thread turns, parented and on the GUI thread.
        QCOMPARE(added.count(), 0);
        QTRY_COMPARE(added.count(), 1);
        auto* model{added.at(0).at(0).value<WalletModel*>()};
        QCOMPARE(model->parent(), &controller);
        QCOMPARE(model->thread(), controller.thread());
        QCOMPARE(f.models().size(), size_t{1});
    }

    void unloadWaitsOnlyForOrdinaryModalDialogs()
    {
        ControllerFixture f;
        WalletController& controller{f.makeController()};
        QSignalSpy removed{&controller, &WalletController::walletRemoved};
        QWidget window;
        window.show();
        // Once the focus window changes, the model a dialog kept is removed, once.
        const auto focus_moves_and_the_model_goes{[&](const QPointer<WalletModel>& model, int removed_before) {
            window.activateWindow();
            QWidget other;
            other.show();
            other.activateWindow();
            QTRY_VERIFY(model.isNull());
            QCOMPARE(int(removed.count()), removed_before + 1);
        }};

        // No modal widget: gone at the next turn, walletRemoved before the deletion.
        {
            f.create("plain");
            QPointer<WalletModel> model{f.models().back()};
            bool alive_when_removed{false};
            auto connection{connect(&controller, &WalletController::walletRemoved, &controller, [&](WalletModel* m) { alive_when_removed = m == model.data(); })};
            model->wallet().removeWallet();
            QTRY_VERIFY(model.isNull());
            QVERIFY(alive_when_removed);
            disconnect(connection);
        }
        // A busy dialog is modal: the same.
        {
            f.create("busy");
            QPointer<WalletModel> model{f.models().back()};
            QProgressDialog progress;
            progress.setWindowModality(Qt::ApplicationModal);
            progress.show();
            QTRY_VERIFY(QApplication::activeModalWidget() == &progress);
            model->wallet().removeWallet();
            QTRY_VERIFY(model.isNull());
        }
        // Another modal dialog: the model stays until it closed and the focus window changed.
        {
            f.create("waiting");
            QPointer<WalletModel> model{f.models().back()};
            const int removed_before{int(removed.count())};
            auto dialog{std::make_unique<QDialog>()};
            dialog->setWindowModality(Qt::ApplicationModal);
            dialog->show();
            QTRY_VERIFY(QApplication::activeModalWidget() == dialog.get());
            model->wallet().removeWallet();
            EventLoopTurns(5);
            QVERIFY(!model.isNull());
            QCOMPARE(int(removed.count()), removed_before);
            dialog->close();
            dialog.reset();
            QVERIFY(!model.isNull());
            focus_moves_and_the_model_goes(model, removed_before);
        }

        // The progress dialog of an unlock's scan stands above the passphrase dialog that waits for
        // the scan: the model stays until the scan is through and the dialogs are gone.
        {
            f.create("scanning", "pass");
            QPointer<WalletModel> model{f.models().back()};
            wallet::CWallet& wallet{*model->wallet().wallet()};
            QVERIFY(wallet.LockWallet() || model->encryptionStatus() == WalletModel::Locked);
            wallet.m_birth_time = 0;
            wallet.HoldBestBlockForUnlock(CBlockLocator{std::vector<uint256>{f.rescan_chain.Tip()->GetBlockHash()}});
            QVERIFY(model->setWalletLocked(false, SecureString{"pass"}));
            std::promise<void> release;
            std::shared_future<void> released{release.get_future()};
            std::atomic<bool> waiting{false};
            auto handler{model->wallet().handleShowProgress([&](const std::string&, int progress) {
                if (progress != 0 || QThread::currentThread() == QCoreApplication::instance()->thread()) return;
                waiting = true;
                released.wait_for(std::chrono::seconds{20});
            })};
            bool done{false};
            QObject context;
            model->scanBlocksPassedWhileLocked(&context, [&](const util::Result<void>&) { done = true; });
            QTRY_VERIFY(waiting);
            auto progress{std::make_unique<QProgressDialog>()};
            progress->setWindowModality(Qt::ApplicationModal);
            progress->show();
            QTRY_VERIFY(QApplication::activeModalWidget() == progress.get());
            const int removed_before{int(removed.count())};
            model->wallet().removeWallet();
            EventLoopTurns(5);
            QVERIFY(!model.isNull());
            QCOMPARE(int(removed.count()), removed_before);
            release.set_value();
            QTRY_VERIFY(done);
            handler->disconnect();
            progress.reset();
            focus_moves_and_the_model_goes(model, removed_before);
        }

        // Destroying the controller with wallets open deletes their models without walletRemoved.
        f.create("open");
        QPointer<WalletModel> open{f.models().back()};
        const int removed_before{int(removed.count())};
        f.controller.reset();
        QVERIFY(open.isNull());
        QCOMPARE(int(removed.count()), removed_before);
    }

    void closingAsksFirstAndListingMarksLoadedWallets()
    {
        ControllerFixture f;
        f.create("listed loaded");
        f.create("listed unloaded")->removeWallet();
        TempDir elsewhere;
        const std::string outside{fs::PathToUtf8String(elsewhere.path() / "outside")};
        f.create(outside);
        WalletController& controller{f.makeController()};
        for (const std::string name : {"listed loaded", outside.c_str()}) {
            std::unique_ptr<interfaces::Wallet> wallet{f.loaded(name)};
            controller.adoptWallet(wallet);
        }

        const auto state{controller.walletDirectoryState()};
        QCOMPARE(state.size(), size_t{2});
        QVERIFY(state.at("listed loaded").first);
        QVERIFY(!state.at("listed unloaded").first);
        QCOMPARE(state.at("listed loaded").second, std::string{"sqlite"});
        QVERIFY(!state.count(outside));

        WalletModel* model{f.models().front()};
        QCOMPARE(model->wallet().getWalletName(), std::string{"listed loaded"});
        {
            DialogRecorder boxes{[](QDialog&) { return int(QMessageBox::Cancel); }};
            controller.requestCloseWallet(model, nullptr);
            controller.requestCloseAllWallets(nullptr);
            QCOMPARE(boxes.count(), size_t{2});
            QCOMPARE(boxes.records()[0].title, QString("Close wallet"));
            QCOMPARE(boxes.records()[0].text, QString("Are you sure you wish to close the wallet <i>listed loaded</i>?"));
            QCOMPARE(boxes.records()[0].informative, QString("Closing the wallet for too long can result in having to resync the entire chain if pruning is enabled."));
            QCOMPARE(boxes.records()[1].title, QString("Close all wallets"));
            QCOMPARE(boxes.records()[1].text, QString("Are you sure you wish to close all wallets?"));
            EventLoopTurns(5);
            QCOMPARE(f.models().size(), size_t{2});
            QVERIFY(f.loaded("listed loaded"));
        }
        QSignalSpy removed{&controller, &WalletController::walletRemoved};
        DialogRecorder yes{[](QDialog&) { return int(QMessageBox::Yes); }};
        controller.requestCloseWallet(model, nullptr);
        // The node has unloaded the wallet; the model goes only through its unload signal.
        QVERIFY(!f.loaded("listed loaded"));
        QCOMPARE(f.models().size(), size_t{2});
        QTRY_COMPARE(f.models().size(), size_t{1});
        QCOMPARE(removed.count(), 1);

        controller.requestCloseAllWallets(nullptr);
        QVERIFY(!f.loaded(outside));
        QTRY_VERIFY(f.models().empty());
        QCOMPARE(removed.count(), 2);
        QVERIFY(!controller.walletDirectoryState().at("listed loaded").first);
    }
};

ZELTAR_GUI_TEST(WalletControllerTests)

#include "walletcontroller_tests.moc"
