// The application object's road from requestInitialize to the end of the event loop, over a fake
// node. Each case makes its own ZeltarApplication.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <common/args.h>
#include <qt/networkstyle.h>
#include <qt/splashscreen.h>
#include <qt/test/fakenode.h>
#include <qt/utilitydialog.h>
#include <qt/zeltarapplication.h>
#include <qt/zeltargui.h>

#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

template <typename T>
T* FindTopLevel()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* found{qobject_cast<T*>(w)}) return found;
    }
    return nullptr;
}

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
    globalArgs.ResetAll();
    for (const std::string& flag : flags) globalArgs.ForceSetOption(flag, "1");
    ZeltarApplication app;
    app.setShutdownPollIntervalForTesting(std::chrono::milliseconds{5});
    FakeInit init{std::move(owned)};
    app.selectPlatformStyle();
    app.attachNode(init);
    if (with_options && !app.loadOptionsModel(false)) return run;
    app.createMainWindow(nullptr);
    ZeltarGUI* window{FindTopLevel<ZeltarGUI>()};
    EventCounter counter{QEvent::Show};
    window->installEventFilter(&counter);
    if (on_shown) QObject::connect(&app, &ZeltarApplication::windowShown, [&](ZeltarGUI* w) { on_shown(app, *w); });
    app.requestInitialize();
    QTimer::singleShot(std::chrono::seconds{60}, &app, [] { QCoreApplication::exit(99); });
    run.exit_code = app.exec();

    run.main_window_shows = counter.count;
    run.main_window_title = window->windowTitle();
    if (auto* shutdown{FindTopLevel<ShutdownWindow>()}) {
        run.shutdown_window_visible = shutdown->isVisible();
        run.shutdown_window_title = shutdown->windowTitle();
        if (auto* label{shutdown->findChild<QLabel*>()}) run.shutdown_window_text = label->text();
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!qobject_cast<ShutdownWindow*>(w) && w->isVisible()) run.other_windows_hidden = false;
    }
    return run;
}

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
        node.init_result = false;
        const Run run{RunApplication(std::move(owned))};
        CheckShutdownRoad(run, node);
        QCOMPARE(run.main_window_shows, 0);
    }

    void shutdownRequestedDuringInitialization()
    {
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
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
        const Run run{RunApplication(std::move(owned), [&node](ZeltarApplication&, ZeltarGUI&) { node.shutdown_requested = true; })};
        CheckShutdownRoad(run, node);
        QCOMPARE(run.main_window_shows, 1);
    }

    void sessionEndShutsDownOnce()
    {
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
        const Run run{RunApplication(std::move(owned), [](ZeltarApplication& app, ZeltarGUI&) { app.sessionEnding(); })};
        CheckShutdownRoad(run, node);
    }

    void minimizedStartWithoutTrayIcon()
    {
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
        bool minimized{false};
        const Run run{RunApplication(std::move(owned), [&minimized](ZeltarApplication& app, ZeltarGUI& window) {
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
                QTimer::singleShot(0, &window, [&window] { window.close(); });
            },
            {}, true)};
        CheckShutdownRoad(run, node);
    }

    void splashLivesUntilInitializationEnds_data()
    {
        QTest::addColumn<bool>("q_before_node");
        QTest::newRow("initialised") << false;
        QTest::newRow("Q pressed before the node existed") << true;
    }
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
        const QPointer<SplashScreen> splash{app.splash()};
        QVERIFY(splash && splash->isVisible());
        if (q_before_node) QTest::keyClick(splash.data(), Qt::Key_Q);
        app.attachNode(init);
        // The splash screen has the node: the wish it kept is passed on.
        QCOMPARE(node.count("startShutdown"), size_t(q_before_node ? 1 : 0));
        app.createMainWindow(nullptr);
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
        QCOMPARE(node.count("runAppShutdown"), size_t{1});
    }
};

ZELTAR_GUI_TEST_OWN_APP(ShutdownSequenceTests)

#include "shutdownsequence_tests.moc"
