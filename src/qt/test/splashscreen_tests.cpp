// The splash screen: its geometry and text layout, the node's messages and progress arriving
// queued from other threads, the shutdown requests of Q, closing and Ctrl+W, and wallets that
// load on a worker thread while the window is deleted.
#include <qt/test/fakenode.h>
#include <qt/test/guitest.h>
#include <qt/test/splashwallets.h>

#include <clientversion.h>
#include <common/args.h>
#include <qt/networkstyle.h>
#include <qt/splashscreen.h>
#include <qt/zeltarapplication.h>

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QProcessEnvironment>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

/** A node that hands the test the splash screen's three callbacks and serves a fake loader. */
class SplashFakeNode : public FakeNode
{
public:
    // Kept so that a test can call them directly, on a thread of its choice, as a node would.
    InitMessageFn init_message_fn;
    ShowProgressFn progress_fn;
    InitWalletFn init_wallet_fn;
    gui_test::SplashWalletLoader loader;
    // Atomic because the wallet callback may run on a test's worker thread. The count lets a test
    // show that the loader was not even asked for.
    std::atomic<int> loader_calls{0};

    std::unique_ptr<interfaces::Handler> onInitMessage(InitMessageFn fn) override
    {
        init_message_fn = std::move(fn);
        // The cleanup writes to this node, so the node has to outlive the splash screen. The tests
        // therefore declare the node first.
        return interfaces::MakeCleanupHandler([this] { ++disconnects; });
    }
    std::unique_ptr<interfaces::Handler> onProgress(ShowProgressFn fn) override
    {
        progress_fn = std::move(fn);
        return interfaces::MakeCleanupHandler([this] { ++disconnects; });
    }
    std::unique_ptr<interfaces::Handler> onInitWallet(InitWalletFn fn) override
    {
        init_wallet_fn = std::move(fn);
        return interfaces::MakeCleanupHandler([this] { ++disconnects; });
    }
    interfaces::WalletLoader& walletLoader() override
    {
        ++loader_calls;
        return loader;
    }
    std::atomic<int> disconnects{0};
};

std::unique_ptr<const NetworkStyle> Style(ChainType chain)
{
    // Takes ownership of the raw pointer, so each caller's style is freed at the end of its scope.
    return std::unique_ptr<const NetworkStyle>{NetworkStyle::forChain(chain)};
}

/** The size and position the window must have on the primary screen. */
bool CheckGeometry(const SplashScreen& splash, qreal ratio)
{
    const QRect screen{QGuiApplication::primaryScreen()->geometry()};
    // QRect's right and bottom are one less than left plus width and top plus height. On a 1024 by
    // 768 screen at the origin the centre is (511, 383), and subtracting (239, 159) gives (272,
    // 224), which leaves equal margins around a 480 by 320 window.
    const QPoint centre{(screen.left() + screen.right()) / 2, (screen.top() + screen.bottom()) / 2};
    return splash.size() == QSize(480, 320) && splash.minimumSize() == splash.maximumSize() &&
           splash.pixmap().size() == QSize(int(480 * ratio), int(320 * ratio)) && splash.pixmap().devicePixelRatio() == ratio &&
           splash.pos() == centre - QPoint{239, 159};
}

const GuiChildCase splash_at_ratio_two{"splash_at_ratio_two", [] {
                                           ZeltarApplication app;
                                           // Status 3 tells a scale factor that did not take
                                           // effect from a wrong geometry.
                                           if (qApp->devicePixelRatio() != 2) return 3;
                                           const auto style{Style(ChainType::MAIN)};
                                           const SplashScreen splash{style.get()};
                                           return CheckGeometry(splash, 2) ? EXIT_SUCCESS : EXIT_FAILURE;
                                       }};

const GuiView splash_view{"splash", [] {
    // The style is destroyed when this lambda returns while the splash screen lives on, so the
    // window must have taken what it needs during construction.
    const auto style{Style(ChainType::REGTEST)};
    auto* splash{new SplashScreen(style.get())};
    splash->showMessage(QStringLiteral("Loading block index…"), Qt::AlignBottom | Qt::AlignHCenter, QColor{55, 55, 55});
    return splash;
}};

} // namespace

class SplashScreenTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        // Qt Test runs this after each test function, so an option forced by one test does not
        // reach the next.
        globalArgs.ResetAll();
    }

    void windowGeometryAndTitle_data()
    {
        QTest::addColumn<int>("chain");
        QTest::newRow("main") << int(ChainType::MAIN);
        QTest::newRow("regtest") << int(ChainType::REGTEST);
    }
    void windowGeometryAndTitle()
    {
        QFETCH(int, chain);
        const auto style{Style(ChainType(chain))};
        const SplashScreen splash{style.get()};
        QVERIFY(CheckGeometry(splash, 1));
        QCOMPARE(splash.windowTitle(), "Zeltar Core " + style->titleSuffix());
        // The main chain has no suffix, so its title keeps the trailing space.
        if (ChainType(chain) == ChainType::MAIN) QCOMPARE(splash.windowTitle(), QStringLiteral("Zeltar Core "));
    }

    void windowAtDevicePixelRatioTwo()
    {
        QTemporaryDir home;
        // Qt reads the scale factor when the application starts, so a child process is needed. The
        // variable is removed before the first check, because a failing check returns early and
        // would leave it set for later tests.
        qputenv("QT_SCALE_FACTOR", "2");
        const ChildResult result{RunSelf({"--child", "splash_at_ratio_two"}, home.path())};
        qunsetenv("QT_SCALE_FACTOR");
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, EXIT_SUCCESS);
    }

    void textLayout_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("version");
        QTest::newRow("product and version") << "Zeltar Core" << "v0.3.2";
        QTest::newRow("wide title") << "Zeltar Core Zeltar Core Zeltar Core" << "v0.3.2";
        QTest::newRow("wide version") << "Zeltar" << "v0.3.2-with-a-very-long-build-description";
        QTest::newRow("wide title and version") << "Zeltar Core Zeltar Core Zeltar Core" << "v0.3.2-with-a-very-long-build-description-and-more-of-it";
    }
    void textLayout()
    {
        QFETCH(QString, title);
        QFETCH(QString, version);
        const QString font_text{QApplication::font().toString()};
        const auto width{[&](int point_size, const QString& text) { return QFontMetrics{QFont{font_text, point_size}}.horizontalAdvance(text); }};
        const int full_width{width(33, title)};
        // Titles wider than 176 at 33 points shrink by this factor, and the other sizes shrink
        // with it. A width of 352 gives 0.5, hence title 16, notice 5 and version 7 points, as the
        // conversion to int drops the fraction.
        const float factor{full_width > 176 ? 176.0f / float(full_width) : 1.0f};
        const SplashTextLayout layout{splashTextLayout(font_text, title, version)};
        QCOMPARE(layout.title_point_size, int(33 * factor));
        QCOMPARE(layout.notice_point_size, int(10 * factor));
        QCOMPARE(layout.title_width, width(layout.title_point_size, title));
        if (full_width <= 176) QCOMPARE(layout.title_point_size, 33);
        // Measured against the title's width after shrinking, not its full width. From 41 pixels
        // beyond that on, the version drops to the notice's size and its baseline moves from 67 to
        // 62.
        const bool version_too_wide{width(int(15 * factor), version) >= layout.title_width + 41};
        QCOMPARE(layout.version_point_size, version_too_wide ? int(10 * factor) : int(15 * factor));
        QCOMPARE(layout.version_baseline, version_too_wide ? 62 : 67);
        // The table's rows are meant to reach both sides of each rule.
        if (QTest::currentDataTag() == QByteArray{"wide title"}) QVERIFY(full_width > 176 && !version_too_wide);
        if (QTest::currentDataTag() == QByteArray{"wide version"}) QVERIFY(version_too_wide);
    }

    void theIconLeavesTheTextsFree()
    {
        const QString font_text{QApplication::font().toString()};
        const SplashTextLayout layout{splashTextLayout(font_text, "Zeltar Core", QString::fromStdString(FullVersionString()))};
        const int text_x{480 - layout.title_width - 50};
        const QRect icon{splashIconRect(text_x)};
        // The icon starts outside the window and is cut off there. With a title 176 wide, text_x
        // is 254, so the icon ends before x = 242, is 392 pixels square and has its last row at
        // 269.
        QCOMPARE(icon.topLeft(), QPoint(-150, -122));
        QCOMPARE(icon.width(), icon.height());
        QCOMPARE(icon.right() + 1 + 12, text_x);
        QVERIFY(icon.bottom() < 320);

        // The icon is the only blue: none of it reaches the column of title, version and notice.
        const auto style{Style(ChainType::MAIN)};
        SplashScreen splash{style.get()};
        const QImage image{splash.grab().toImage().convertToFormat(QImage::Format_ARGB32)};
        const qreal ratio{image.devicePixelRatio()};
        // Grey and white have equal channels, so a margin of 40 between blue and red singles out
        // the icon.
        const auto bluish{[](QRgb p) { return qBlue(p) > qRed(p) + 40; }};
        int icon_pixels{0};
        for (int y{0}; y < image.height(); ++y) {
            for (int x{0}; x < image.width(); ++x) {
                if (!bluish(image.pixel(x, y))) continue;
                ++icon_pixels;
                // Image positions are device pixels and are divided by the ratio first. The bound
                // leaves one column of slack beyond the icon's computed right edge.
                QVERIFY2(x / ratio < text_x - 11, qPrintable(QStringLiteral("icon pixel at %1,%2").arg(x).arg(y)));
            }
        }
        // Without this the loop would also pass if no icon had been painted.
        QVERIFY(icon_pixels > 1000);
    }

    void initMessageArrivesQueuedFromNodeThread()
    {
        const auto style{Style(ChainType::MAIN)};
        SplashFakeNode node;
        SplashScreen splash{style.get()};
        splash.attachNode(node);
        // The thread has finished before the first comparison, yet the message is still empty: the
        // callback has only queued it. The following QTRY check runs the event loop, which
        // delivers it.
        std::thread{[&] { node.init_message_fn("Loading block index…"); }}.join();
        QCOMPARE(splash.shownMessage(), QString{});
        QTRY_COMPARE(splash.shownMessage(), QStringLiteral("Loading block index…"));
        // 68 is Qt::AlignBottom (64) combined with Qt::AlignHCenter (4).
        QCOMPARE(splash.shownMessageAlignment(), 68);
        QCOMPARE(splash.shownMessageColor(), QColor(55, 55, 55));
    }

    void progressShowsTitleHintAndPercentage_data()
    {
        QTest::addColumn<bool>("resume_possible");
        QTest::addColumn<QString>("expected");
        // Title, hint and percentage each take a line; the flag changes just the hint in the
        // middle.
        QTest::newRow("resumable") << true << "Verifying blocks…\n(press q to shutdown and continue later)\n42%";
        QTest::newRow("not resumable") << false << "Verifying blocks…\npress q to shutdown\n42%";
    }
    void progressShowsTitleHintAndPercentage()
    {
        QFETCH(bool, resume_possible);
        QFETCH(QString, expected);
        const auto style{Style(ChainType::MAIN)};
        SplashFakeNode node;
        SplashScreen splash{style.get()};
        splash.attachNode(node);
        std::thread{[&] { node.progress_fn("Verifying blocks…", 42, resume_possible); }}.join();
        QTRY_COMPARE(splash.shownMessage(), expected);
        QCOMPARE(splash.shownMessageAlignment(), 68);
    }

    void shutdownRequests()
    {
        const auto style{Style(ChainType::MAIN)};
        SplashFakeNode node;
        SplashScreen splash{style.get()};
        splash.show();
        // Key presses and the close request are sent to a window that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&splash));
        // Before the node exists only the wish is kept; attaching passes it on.
        QTest::keyClick(&splash, Qt::Key_Q);
        QCOMPARE(node.count("startShutdown"), size_t{0});
        splash.attachNode(node);
        QCOMPARE(node.count("startShutdown"), size_t{1});

        // The count rises by one per request, so the exact totals show that upper and lower case Q
        // both work and that X does nothing.
        QTest::keyClick(&splash, Qt::Key_Q, Qt::ShiftModifier);
        QCOMPARE(node.count("startShutdown"), size_t{2});
        QTest::keyClick(&splash, 'q');
        QCOMPARE(node.count("startShutdown"), size_t{3});
        QTest::keyClick(&splash, Qt::Key_X);
        QCOMPARE(node.count("startShutdown"), size_t{3});
        // close() returns false because the window refuses to close; it asks the node to shut down
        // and stays open, as the last check confirms.
        QVERIFY(!splash.close());
        QCOMPARE(node.count("startShutdown"), size_t{4});
        // Qt offers window shortcuts to the active window, so activation is awaited before Ctrl+W
        // is pressed.
        splash.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&splash));
        QTest::keyClick(&splash, Qt::Key_W, Qt::ControlModifier);
        QCOMPARE(node.count("startShutdown"), size_t{5});
        QVERIFY(splash.isVisible());
    }

    void disabledWalletSubscribesToNothing()
    {
        globalArgs.ForceSetOption("-disablewallet", "1");
        const auto style{Style(ChainType::MAIN)};
        SplashFakeNode node;
        SplashScreen splash{style.get()};
        splash.attachNode(node);
        // Called by hand, since the subscription to this callback itself still takes place; the
        // option must stop the step after it, asking for the loader.
        node.init_wallet_fn();
        QCOMPARE(node.loader_calls.load(), 0);
        QCOMPARE(node.loader.subscriptions(), size_t{0});
    }

    void walletProgressReachesTheWindow()
    {
        const auto style{Style(ChainType::MAIN)};
        SplashFakeNode node;
        // Held by pointer so that the window can be deleted in mid-test while the node and the
        // loader live on.
        auto splash{std::make_unique<SplashScreen>(style.get())};
        splash->attachNode(node);
        std::thread{[&] { node.init_wallet_fn(); }}.join();
        // Checked without running the event loop, so the subscription must be made within the
        // callback, on the calling thread.
        QCOMPARE(node.loader.subscriptions(), size_t{1});
        std::shared_ptr<gui_test::SplashWalletState> first, second;
        std::thread{[&] {
            first = node.loader.announceWallet("first");
            second = node.loader.announceWallet("second");
            first->reportProgress("Rescanning first…", 10);
        }}.join();
        QTRY_COMPARE(splash->shownMessage(), QStringLiteral("Rescanning first…\npress q to shutdown\n10%"));
        // The second wallet was announced before the first one reported, so this shows that the
        // window follows several wallets at a time and displays the latest report.
        std::thread{[&] { second->reportProgress("Rescanning second…", 70); }}.join();
        QTRY_COMPARE(splash->shownMessage(), QStringLiteral("Rescanning second…\npress q to shutdown\n70%"));
        QCOMPARE(node.loader.live_handles.load(), 2);

        splash.reset();
        // Every subscription ended and every wallet handle dropped; the wallets stay loaded.
        QCOMPARE(node.disconnects.load(), 3);
        QCOMPARE(node.loader.subscriptions(), size_t{0});
        QCOMPARE(node.loader.live_handles.load(), 0);
        // The test still holds the wallet, so it can report once more. Nothing may reach the
        // deleted window.
        first->reportProgress("after the window", 99);
    }

    void walletsLoadingWhileTheWindowIsDeleted()
    {
        const auto style{Style(ChainType::MAIN)};
        for (int round{0}; round < 20; ++round) {
            SplashFakeNode node;
            auto splash{std::make_unique<SplashScreen>(style.get())};
            splash->attachNode(node);
            node.init_wallet_fn();
            std::atomic<bool> stop{false};
            std::atomic<int> loaded{0};
            std::thread loader_thread{[&] {
                // Announces wallets without pause, so the deletion below falls among live
                // callbacks. The remainder keeps the percentage between 0 and 99.
                while (!stop) {
                    const auto state{node.loader.announceWallet("w" + std::to_string(loaded.load()))};
                    state->reportProgress("Loading wallet…", loaded % 100);
                    ++loaded;
                }
            }};
            // The thresholds 0, 10 and 20 take turns over the rounds, so the window is deleted
            // with different numbers of wallets loaded.
            QTRY_VERIFY(loaded > 10 * (round % 3));
            QTRY_VERIFY(splash->shownMessage().startsWith(QStringLiteral("Loading wallet…")));
            splash.reset();
            const int after_delete{loaded.load()};
            // The loader must get at least six wallets further after the deletion. A thread left
            // blocked by the dying window would let this time out.
            QTRY_VERIFY(loaded > after_delete + 5);
            stop = true;
            // Joined before the counts are read and before the node goes out of scope, since the
            // thread uses the node's loader until it ends.
            loader_thread.join();
            QCOMPARE(node.loader.subscriptions(), size_t{0});
            QCOMPARE(node.loader.live_handles.load(), 0);
        }
    }
};

ZELTAR_GUI_TEST(SplashScreenTests)

#include "splashscreen_tests.moc"
