// The application object's hold on the client model: made after a successful initialisation and
// handed to the main window with the start-up tips; stopped, detached and deleted by the shutdown
// request before the node's shutdown is asked for. Each case makes its own ZeltarApplication.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <common/args.h>
#include <qt/clientmodel.h>
#include <qt/networkstyle.h>
#include <qt/test/clientfakenode.h>
#include <qt/zeltarapplication.h>
#include <qt/zeltargui.h>

#include <QPointer>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

// The one test slot drives an application through initialisation, window display, exit and
// shutdown. Two lambdas copy state out at the moments windowShown and requestedShutdown fire, and
// the checks wait until exec() has returned, because a failed QCOMPARE inside a lambda would leave
// just the lambda and not the test.
class ClientModelWiringTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The main window's node window reads the chain.
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }
    void applicationOwnsTheClientModel()
    {
        globalArgs.ResetAll();
        ZeltarApplication app;
        app.setShutdownPollIntervalForTesting(std::chrono::milliseconds{5});
        auto owned{std::make_unique<ClientFakeNode>()};
        // Taken before the pointer moves into init, so that the test can still set the tips and
        // count calls on the node.
        ClientFakeNode& node{*owned};
        // Block and header values differ (12 against 15), so fields swapped on the way to the
        // window would show.
        node.tips = interfaces::BlockAndHeaderTipInfo{12, 1'700'000'012, 15, 1'700'000'015, 0.25};
        FakeInit init{std::move(owned)};
        app.selectPlatformStyle();
        app.attachNode(init);
        const std::unique_ptr<const NetworkStyle> style{NetworkStyle::forChain(ChainType::REGTEST)};
        app.createMainWindow(style.get());
        ZeltarGUI* window{nullptr};
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* found{qobject_cast<ZeltarGUI*>(w)}) window = found;
        }
        QVERIFY(window);

        struct Shown {
            // A QPointer turns null when its object is destroyed, which lets the shutdown handler
            // detect the deletion without touching a dangling pointer.
            QPointer<ClientModel> model;
            // Kept apart from the pointer, which is null again by the time the checks run.
            bool had_model{false};
            std::optional<interfaces::BlockAndHeaderTipInfo> tips;
            size_t subscriptions{0};
        } shown;
        connect(&app, &ZeltarApplication::windowShown, [&](ZeltarGUI* w) {
            shown.model = w->currentClientModel();
            shown.had_model = shown.model != nullptr;
            shown.tips = w->attachedTipInfo();
            shown.subscriptions = node.liveSubscriptions();
            QuitSoon(app);
        });
        struct AtShutdown {
            bool emitted{false};
            bool detached{false};
            bool deleted{false};
            // Starts at a value the checks don't expect, so the zero compared later must come from
            // the handler.
            size_t subscriptions{99};
            size_t node_shutdowns{0};
        } at_shutdown;
        // This signal is the point where the order shows: the model must be gone while
        // runAppShutdown still counts 0, and the count reaches 1 by the end of exec().
        connect(&app, &ZeltarApplication::requestedShutdown, [&] {
            at_shutdown.emitted = true;
            at_shutdown.detached = window->currentClientModel() == nullptr && !window->attachedTipInfo();
            at_shutdown.deleted = shown.model.isNull();
            at_shutdown.subscriptions = node.liveSubscriptions();
            at_shutdown.node_shutdowns = node.count("runAppShutdown");
        });

        app.requestInitialize();
        // A run that hangs ends after 60 seconds with code 99, which fails the comparison with 0
        // on the next line.
        QTimer::singleShot(std::chrono::seconds{60}, &app, [] { QCoreApplication::exit(99); });
        QCOMPARE(app.exec(), 0);

        QVERIFY(shown.had_model);
        QVERIFY(shown.tips.has_value());
        QCOMPARE(shown.tips->block_height, 12);
        QCOMPARE(shown.tips->block_time, int64_t{1'700'000'012});
        QCOMPARE(shown.tips->header_height, 15);
        QCOMPARE(shown.tips->header_time, int64_t{1'700'000'015});
        QCOMPARE(shown.tips->verification_progress, 0.25);
        QCOMPARE(shown.subscriptions, size_t{7});

        QVERIFY(at_shutdown.emitted);
        QVERIFY(at_shutdown.detached);
        QVERIFY(at_shutdown.deleted);
        QCOMPARE(at_shutdown.subscriptions, size_t{0});
        QCOMPARE(at_shutdown.node_shutdowns, size_t{0});
        QCOMPARE(node.count("runAppShutdown"), size_t{1});
    }
};

ZELTAR_GUI_TEST_OWN_APP(ClientModelWiringTests)

#include "clientmodelwiring_tests.moc"
