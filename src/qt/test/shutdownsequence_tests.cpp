// The application object's road from requestInitialize to the end of the event loop, over a fake
// node, and a stop request that meets open dialogs, each running its own event loop as a user
// would see it. Each case makes its own ZeltarApplication.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <common/args.h>
#include <qt/askpassphrasedialog.h>
#include <qt/guiutil.h>
#include <qt/networkstyle.h>
#include <qt/splashscreen.h>
#include <qt/test/fakenode.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/utilitydialog.h>
#include <qt/zeltarapplication.h>
#include <qt/zeltargui.h>

#include <QAbstractButton>
#include <QDialog>
#include <QLineEdit>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns the first top-level widget that is a T or derives from it, or null. Hidden widgets count
// too, which is how RunApplication() finds the main window before it is shown.
template <typename T>
T* FindTopLevel()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* found{qobject_cast<T*>(w)}) return found;
    }
    return nullptr;
}

// A copy of what the windows looked like once the event loop had ended, since the application is
// gone when RunApplication() returns. The exit code starts at -1, so a run that gave up early
// cannot pass for a clean exit with 0.
struct Run {
    int exit_code{-1};
    int main_window_shows{0};
    bool shutdown_window_visible{false};
    QString shutdown_window_title;
    QString shutdown_window_text;
    QString main_window_title;
    bool other_windows_hidden{true};
};

/** Starts the road on a fake node and runs the event loop until it ends (or a generous deadline passes). */
Run RunApplication(std::unique_ptr<FakeNode> owned, const std::function<void(ZeltarApplication&, ZeltarGUI&)>& on_shown = {},
                   const std::vector<std::string>& flags = {}, bool with_options = false)
{
    Run run;
    // The arguments are global to the process: without the reset, a flag such as "-min" from one
    // case would still be set in the next.
    globalArgs.ResetAll();
    for (const std::string& flag : flags) globalArgs.ForceSetOption(flag, "1");
    ZeltarApplication app;
    // A short poll lets a case that merely sets shutdown_requested on the node finish in
    // milliseconds.
    app.setShutdownPollIntervalForTesting(std::chrono::milliseconds{5});
    FakeInit init{std::move(owned)};
    app.selectPlatformStyle();
    app.attachNode(init);
    // Giving up here leaves exit_code at -1, which CheckShutdownRoad() reports at its first
    // comparison.
    if (with_options && !app.loadOptionsModel(false)) return run;
    app.createMainWindow(nullptr);
    ZeltarGUI* window{FindTopLevel<ZeltarGUI>()};
    // Counting begins before requestInitialize(), so a count of 0 means that no Show event reached
    // the main window during the whole run, not just that it is hidden at the end.
    EventCounter counter{QEvent::Show};
    window->installEventFilter(&counter);
    // Connected without a context object, so on_shown runs directly inside the windowShown signal.
    // A callback that opens a blocking dialog or closes the window should defer that with a zero
    // timer, as the cases below do.
    if (on_shown) QObject::connect(&app, &ZeltarApplication::windowShown, [&](ZeltarGUI* w) { on_shown(app, *w); });
    app.requestInitialize();
    // A run that hangs ends with exit code 99 after a minute, which fails the check for 0 instead
    // of blocking the test program.
    QTimer::singleShot(std::chrono::seconds{60}, &app, [] { QCoreApplication::exit(99); });
    run.exit_code = app.exec();

    run.main_window_shows = counter.count;
    run.main_window_title = window->windowTitle();
    if (auto* shutdown{FindTopLevel<ShutdownWindow>()}) {
        run.shutdown_window_visible = shutdown->isVisible();
        run.shutdown_window_title = shutdown->windowTitle();
        if (auto* label{shutdown->findChild<QLabel*>()}) run.shutdown_window_text = label->text();
    }
    // Starts from true and is cleared by the first visible window that is not the shutdown window;
    // one left-over dialog is enough to fail the run.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!qobject_cast<ShutdownWindow*>(w) && w->isVisible()) run.other_windows_hidden = false;
    }
    return run;
}

// The test tables carry these values as int, and the cases turn them back with StopSource(source).
enum class StopSource { NODE_REQUEST, SESSION_END, QUIT_EVENT, WINDOW_CLOSE };

/** A stop request from source, as the node, the session, a Quit or the window's close gives it. */
void RequestStop(StopSource source, FakeNode& node, ZeltarApplication& app, ZeltarGUI& window)
{
    switch (source) {
    case StopSource::NODE_REQUEST:
        // This sets a flag and nothing else: the application has to find it by polling, whereas
        // the other sources act on the application or its window directly.
        node.shutdown_requested = true;
        break;
    case StopSource::SESSION_END:
        app.sessionEnding();
        break;
    case StopSource::QUIT_EVENT:
        QuitSoon(app);
        break;
    case StopSource::WINDOW_CLOSE:
        // Closing leads to a shutdown when the loaded options say not to minimise, so cases that
        // use this source pass with_options as true to RunApplication().
        window.close();
        break;
    }
}

// The end state that the different roads share. The counts must be exactly one: 0 would mean that
// the node was not told to stop, 2 that two triggers, say a session end and the quit after it,
// each did the work. A failed check returns from this helper alone, so the caller's own checks
// still run.
void CheckShutdownRoad(const Run& run, const FakeNode& node)
{
    QCOMPARE(run.exit_code, 0);
    QVERIFY(run.shutdown_window_visible);
    QCOMPARE(run.shutdown_window_title, run.main_window_title);
    QCOMPARE(run.shutdown_window_text, QStringLiteral("Zeltar Core is shutting down…<br /><br />Do not shut down the computer until this window disappears."));
    QVERIFY(run.other_windows_hidden);
    QCOMPARE(node.count("startShutdown"), size_t{1});
    QCOMPARE(node.count("runAppShutdown"), size_t{1});
}

} // namespace

class ShutdownSequenceTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The main window's node window reads the chain.
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }
    void failedInitializationShutsDown()
    {
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
        // Initialization reports failure, and the road must still go through the normal shutdown
        // with exit code 0, without the main window having been shown.
        node.init_result = false;
        const Run run{RunApplication(std::move(owned))};
        CheckShutdownRoad(run, node);
        QCOMPARE(run.main_window_shows, 0);
    }

    // A start that failed says what it held in a box after the main loop has ended, which makes
    // every later event loop end at once: the box must still be on screen until it is answered.
    void lastWordAfterAFailedStartIsShown()
    {
        // The steps are written out here because RunApplication() destroys the application on
        // return, and the box has to be shown by one whose main loop has already ended.
        globalArgs.ResetAll();
        ZeltarApplication app;
        app.setShutdownPollIntervalForTesting(std::chrono::milliseconds{5});
        auto owned{std::make_unique<FakeNode>()};
        owned->init_result = false;
        FakeInit init{std::move(owned)};
        app.selectPlatformStyle();
        app.attachNode(init);
        app.createMainWindow(nullptr);
        app.requestInitialize();
        QTimer::singleShot(std::chrono::seconds{60}, &app, [] { QCoreApplication::exit(99); });
        QCOMPARE(app.exec(), 0);

        RealDialogs real;
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Zeltar Core"), QStringLiteral("held payment URIs"), QMessageBox::Ok);
        bool seen{false};
        QTimer answer;
        // The timer clicks Ok only after it has found the box visible. A showLastWord() that
        // returned at once would leave seen false and not give the answer Ok.
        QObject::connect(&answer, &QTimer::timeout, &app, [&] {
            if (!box.isVisible()) return;
            seen = true;
            box.button(QMessageBox::Ok)->click();
        });
        answer.start(10);
        // The fallback closes the box with Abort rather than Ok, so a box that was not answered in
        // time fails the comparison instead of hanging.
        QTimer::singleShot(std::chrono::seconds{30}, &box, [&box] { box.done(QMessageBox::Abort); });
        QCOMPARE(app.showLastWord(box), int(QMessageBox::Ok));
        QVERIFY(seen);
    }

    void shutdownRequestedDuringInitialization()
    {
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
        // The request is raised from within the node's initialization, so it is already there when
        // the result arrives. The main window must then stay unshown, although nothing here makes
        // initialization fail.
        node.on_init_main = [&node] { node.shutdown_requested = true; };
        const Run run{RunApplication(std::move(owned))};
        CheckShutdownRoad(run, node);
        QCOMPARE(run.main_window_shows, 0);
    }

    void quitEventShutsDown()
    {
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
        const Run run{RunApplication(std::move(owned), [](ZeltarApplication& app, ZeltarGUI&) {
            QuitSoon(app);
        })};
        CheckShutdownRoad(run, node);
        QCOMPARE(run.main_window_shows, 1);
    }

    void pollSeesANodeShutdownRequest()
    {
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
        // Nothing but the flag changes here, so the run can end in time only if the poll notices
        // it.
        const Run run{RunApplication(std::move(owned), [&node](ZeltarApplication&, ZeltarGUI&) { node.shutdown_requested = true; })};
        CheckShutdownRoad(run, node);
        QCOMPARE(run.main_window_shows, 1);
    }

    void sessionEndShutsDownOnce()
    {
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
        // sessionEnding() is called straight from the windowShown signal. That it shuts down once
        // is proved by the two counts in CheckShutdownRoad().
        const Run run{RunApplication(std::move(owned), [](ZeltarApplication& app, ZeltarGUI&) { app.sessionEnding(); })};
        CheckShutdownRoad(run, node);
    }

    void minimizedStartWithoutTrayIcon()
    {
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
        bool minimized{false};
        const Run run{RunApplication(std::move(owned), [&minimized](ZeltarApplication& app, ZeltarGUI& window) {
            // The state is read while windowShown is being delivered, before the quit can change
            // the window.
            minimized = window.windowState().testFlag(Qt::WindowMinimized);
            QuitSoon(app);
        }, {"-min"})};
        CheckShutdownRoad(run, node);
        QVERIFY(minimized);
    }

    void closingTheMainWindowQuits()
    {
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
        // Closing quits once the options say not to minimise instead.
        const Run run{RunApplication(
            std::move(owned), [](ZeltarApplication&, ZeltarGUI& window) {
                // The zero timer puts the close off until the event loop has control again, after
                // the windowShown signal has been delivered.
                QTimer::singleShot(0, &window, [&window] { window.close(); });
            },
            {}, true)};
        CheckShutdownRoad(run, node);
    }

    void stopClosesEveryOpenDialogAsCancelled_data()
    {
        QTest::addColumn<int>("source");
        QTest::newRow("the node's request (RPC stop, a signal)") << int(StopSource::NODE_REQUEST);
        QTest::newRow("session end") << int(StopSource::SESSION_END);
        QTest::newRow("Quit event") << int(StopSource::QUIT_EVENT);
        QTest::newRow("the window's close") << int(StopSource::WINDOW_CLOSE);
    }
    void stopClosesEveryOpenDialogAsCancelled()
    {
        QFETCH(int, source);
        RealDialogs dialogs;
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
        // What the dialogs open at the request answered, and what the shutdown had done by then.
        struct {
            int confirmation_answer{-1};
            int later_answer{-1};
            bool options_rejected{false};
            size_t interrupts_when_answered{0};
            size_t node_shutdowns_when_answered{99};
            bool shutdown_window_when_answered{true};
        } seen;
        const Run run{RunApplication(
            std::move(owned), [&](ZeltarApplication& app, ZeltarGUI& window) {
                // The dialogs below block in their own loops. Started from a zero timer, they do
                // so from the event loop and not from inside the windowShown signal.
                QTimer::singleShot(0, &app, [&] {
                    // An application-modal dialog shown without its own loop, as Settings > Options is.
                    auto* options{new QDialog(&window)};
                    QObject::connect(options, &QDialog::rejected, [&] { seen.options_rejected = true; });
                    GUIUtil::showModalDialogAndDeleteOnClose(options);
                    // This has to be queued before execMessageBox(), which does not return until
                    // the box is answered. The timer then fires inside the box's own loop, with
                    // both dialogs open.
                    QTimer::singleShot(0, &app, [&] {
                        RequestStop(StopSource(source), node, app, window);
                    });
                    // A send confirmation over it; the deadline presses Send, so a missed close commits.
                    QMessageBox confirmation(QMessageBox::Question, "Confirm send coins", "Are you sure you want to send?", QMessageBox::Yes | QMessageBox::Cancel);
                    QTimer::singleShot(std::chrono::seconds{60}, &confirmation, [&] { confirmation.button(QMessageBox::Yes)->click(); });
                    seen.confirmation_answer = GUIUtil::execMessageBox(confirmation);
                    // Read directly after the box returns, while this function is still on the
                    // stack: startShutdown should stand at 1 and runAppShutdown at 0, because the
                    // main loop has not got control back yet.
                    seen.interrupts_when_answered = node.count("startShutdown");
                    seen.node_shutdowns_when_answered = node.count("runAppShutdown");
                    seen.shutdown_window_when_answered = FindTopLevel<ShutdownWindow>() != nullptr;
                    // What the cancelled code opens next closes at once.
                    QDialog later;
                    // If the dialog is not closed by the shutdown, the deadline accepts it, and
                    // Accepted (1) differs from the Rejected (0) expected below.
                    QTimer::singleShot(std::chrono::seconds{60}, &later, [&] { later.accept(); });
                    seen.later_answer = GUIUtil::execDialog(later);
                });
            },
            {}, /*with_options=*/true)};
        CheckShutdownRoad(run, node);
        QCOMPARE(seen.confirmation_answer, int(QMessageBox::Cancel));
        QVERIFY(seen.options_rejected);
        QCOMPARE(seen.later_answer, int(QDialog::Rejected));
        // The node stopped serving at the request, while the box was still up ...
        QCOMPARE(seen.interrupts_when_answered, size_t{1});
        // ... and its shutdown waited until the code behind the box had returned.
        QCOMPARE(seen.node_shutdowns_when_answered, size_t{0});
        QVERIFY(!seen.shutdown_window_when_answered);
    }

    void stopDuringAnUnlocksScanEndsItAsCancelled_data() { stopClosesEveryOpenDialogAsCancelled_data(); }
    void stopDuringAnUnlocksScanEndsItAsCancelled()
    {
        // The passphrase dialog waits in its own loop for the scan after its unlock, a scan that, as
        // the wallet's does, forgets earlier stop requests as it begins and runs until asked to stop.
        QFETCH(int, source);
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
        // Atomic because the scan has to run off the GUI thread: it sleeps in a loop while the GUI
        // thread's timer reads begun and asks for the stop.
        std::atomic<bool> begun{false}, stopped{false};
        int answer{-1};
        const Run run{RunApplication(std::move(owned), [&](ZeltarApplication& app, ZeltarGUI& window) {
            QTimer::singleShot(0, &app, [&] {
                auto f{std::make_unique<ModelFixture>()};
                FakeWallet& wallet{*f->wallet};
                wallet.encrypted = true;
                wallet.locked = true;
                wallet.on_scan = [&]() -> util::Result<void> {
                    // This must come before begun is set. The other way round, the stop could
                    // arrive between the two lines and be wiped out here, and the scan would run
                    // on to its deadline.
                    wallet.abort_requested = false;
                    wallet.fireShowProgress("Rescanning…", 0);
                    begun = true;
                    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
                    while (!wallet.abort_requested && std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::sleep_for(std::chrono::milliseconds{1});
                    }
                    // Tells a scan that was asked to stop from one that merely ran into the
                    // 60-second deadline; the latter leaves stopped false.
                    stopped = wallet.abort_requested.load();
                    return {};
                };
                AskPassphraseDialog dialog{AskPassphraseDialog::Unlock, &window};
                dialog.setModel(f->model.get());
                // The stop comes once the scan runs; the passphrase is given from the dialog's own loop.
                auto* waiter{new QTimer(&dialog)};
                // Checks again on each timeout until the scan has begun, then stops itself first,
                // so that the request is made a single time.
                QObject::connect(waiter, &QTimer::timeout, &app, [&, waiter] {
                    if (!begun) return;
                    waiter->stop();
                    RequestStop(StopSource(source), node, app, window);
                });
                // Queued before execDialog() and run by its loop, so the passphrase is entered
                // while the dialog is really executing.
                QTimer::singleShot(0, &dialog, [&dialog, waiter] {
                    const QList<QLineEdit*> fields{dialog.findChildren<QLineEdit*>()};
                    for (QLineEdit* field : fields) field->setText("secret");
                    // Accepting starts the unlock and its scan. The waiter is started on the next
                    // line, so the case depends on accept() returning while the scan is still
                    // running.
                    dialog.accept();
                    waiter->start(1);
                });
                answer = GUIUtil::execDialog(dialog);
                f.reset();
            });
        }, {}, /*with_options=*/true)};
        CheckShutdownRoad(run, node);
        QVERIFY(begun);
        QVERIFY(stopped);
        // The passphrase was accepted, yet the dialog must report Rejected, because the stop came
        // before the scan behind the unlock had finished.
        QCOMPARE(answer, int(QDialog::Rejected));
    }

    void requestWhileTheNodeLoadsClosesItsQuestion()
    {
        RealDialogs dialogs;
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
        std::atomic<int> answer{-1};
        // As the node asks "Do you want to rebuild the databases now?": from its thread, waiting.
        node.on_init_main = [&] {
            // The blocking connection holds the node's thread until the question is answered, so
            // initialization cannot go on meanwhile. It requires that the caller is not on the GUI
            // thread, as Qt would deadlock there.
            QMetaObject::invokeMethod(
                qApp, [&] {
                    QMessageBox question(QMessageBox::Critical, "Zeltar Core - Error", "Do you want to rebuild the databases now?", QMessageBox::Ok | QMessageBox::Abort);
                    // Ok is the default button and also what the deadline presses. The Abort
                    // expected below can therefore come from neither of them, only from the box
                    // being closed as cancelled.
                    question.setDefaultButton(QMessageBox::Ok);
                    QTimer::singleShot(0, &question, [&] { node.shutdown_requested = true; });
                    QTimer::singleShot(std::chrono::seconds{60}, &question, [&] { question.button(QMessageBox::Ok)->click(); });
                    answer = GUIUtil::execMessageBox(question);
                },
                Qt::BlockingQueuedConnection);
        };
        const Run run{RunApplication(std::move(owned))};
        QCOMPARE(answer.load(), int(QMessageBox::Abort));
        CheckShutdownRoad(run, node);
        QCOMPARE(run.main_window_shows, 0);
    }

    void splashLivesUntilInitializationEnds_data()
    {
        QTest::addColumn<bool>("q_before_node");
        QTest::newRow("initialised") << false;
        QTest::newRow("Q pressed before the node existed") << true;
    }
    // Sets the application up by hand, because the splash screen has to be shown before the node
    // is attached, a step that RunApplication() does not have.
    void splashLivesUntilInitializationEnds()
    {
        QFETCH(bool, q_before_node);
        globalArgs.ResetAll();
        ZeltarApplication app;
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
        FakeInit init{std::move(owned)};
        const std::unique_ptr<const NetworkStyle> style{NetworkStyle::forChain(ChainType::MAIN)};
        app.selectPlatformStyle();
        app.showSplash(style.get());
        // A QPointer turns null when the splash screen is deleted, so the checks below can ask
        // whether it is gone without touching a dead object.
        const QPointer<SplashScreen> splash{app.splash()};
        QVERIFY(splash && splash->isVisible());
        // At this point there is no node to stop, so the key press can only be remembered until
        // attachNode().
        if (q_before_node) QTest::keyClick(splash.data(), Qt::Key_Q);
        app.attachNode(init);
        // The splash screen has the node: the wish it kept is passed on.
        QCOMPARE(node.count("startShutdown"), size_t(q_before_node ? 1 : 0));
        app.createMainWindow(nullptr);
        // Stays false if the main window is not shown. With Q pressed, the expected value is
        // false, so a window shown after its splash had gone would fail; without it, the handler
        // must run and find the splash screen already deleted.
        bool splash_gone_when_shown{false};
        QObject::connect(&app, &ZeltarApplication::windowShown, [&](ZeltarGUI*) {
            splash_gone_when_shown = splash.isNull() && !app.splash();
            QuitSoon(app);
        });
        app.requestInitialize();
        QTimer::singleShot(std::chrono::seconds{60}, &app, [] { QCoreApplication::exit(99); });
        QCOMPARE(app.exec(), 0);
        QVERIFY(splash.isNull());
        QCOMPARE(splash_gone_when_shown, !q_before_node);
        // Both rows end in one full node shutdown, whether the stop was asked for before the node
        // existed or after the window came up.
        QCOMPARE(node.count("runAppShutdown"), size_t{1});
    }
};

ZELTAR_GUI_TEST_OWN_APP(ShutdownSequenceTests)

#include "shutdownsequence_tests.moc"
