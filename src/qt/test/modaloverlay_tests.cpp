// The sync-progress overlay against an injected clock: rate and time left from the samples,
// header estimates and their texts, and the slide in and out with the user's hide.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <qt/guiutil.h>
#include <qt/modaloverlay.h>

#include <QApplication>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <memory>

namespace {

constexpr qint64 SPACING{600};

/** An overlay on a window's central widget, reading the test's own clock. */
struct OverlayFixture {
    explicit OverlayFixture(bool wallets_enabled = true)
    {
        window.resize(800, 600);
        central = new QWidget(&window);
        central->resize(800, 600);
        overlay = new ModalOverlay(wallets_enabled, central);
        overlay->setClockForTesting([this] { return now; });
    }
    QString text(const char* label) const { return overlay->findChild<QLabel*>(label)->text(); }
    QPushButton* closeButton() const { return overlay->findChild<QPushButton*>("closeButton"); }
    QPropertyAnimation* animation() const { return overlay->findChild<QPropertyAnimation*>(); }
    /** A block report made the given number of seconds after the start. */
    void blockAt(qint64 seconds, int height, double progress)
    {
        now = start.addSecs(seconds);
        overlay->updateBlockSync(height, now, progress);
    }
    /** Shortcuts and focus need the active window. */
    bool showActive()
    {
        window.show();
        window.activateWindow();
        return QTest::qWaitForWindowActive(&window);
    }

    const QDateTime start{QDate{2026, 1, 1}.startOfDay(Qt::UTC)};
    QDateTime now{start};
    QWidget window;
    QWidget* central{nullptr};
    ModalOverlay* overlay{nullptr};
};

/** The layer shown over an empty window, half way through a sync. */
QWidget* makeOverlayView()
{
    SelectChainParams(ChainType::MAIN);
    auto* window{new QWidget};
    window->resize(800, 500);
    auto* overlay{new ModalOverlay(true, window)};
    const QDateTime now{QDateTime::currentDateTime()};
    overlay->updateHeaderSync(200'000, now, false);
    overlay->updateBlockSync(120'000, now.addDays(-300), 0.42);
    overlay->slideLayer(false, false);
    auto* animation{overlay->findChild<QPropertyAnimation*>()};
    animation->setCurrentTime(animation->duration());
    return window;
}

const GuiView overlay_view{"modaloverlay", makeOverlayView};

} // namespace

class ModalOverlayTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        SelectChainParams(ChainType::REGTEST);
        QCOMPARE(GetChainParams().consensus.powTargetSpacing, SPACING);
    }

    void firstReportsFillTheTable()
    {
        OverlayFixture f;
        QCOMPARE(f.text("numberOfBlocksLeft"), QStringLiteral("Unknown…"));
        QCOMPARE(f.text("percentageProgress"), QStringLiteral("~"));

        const QDateTime block_time{f.start.addSecs(-3600)};
        f.overlay->updateBlockSync(100, block_time, 0.1234);
        QCOMPARE(f.text("newestBlockDate"), block_time.toString());
        QCOMPARE(f.text("percentageProgress"), QStringLiteral("12.34%"));
        // One sample gives no rate yet, and without a header there is no count.
        QCOMPARE(f.text("progressIncreasePerH"), QStringLiteral("calculating…"));
        QCOMPARE(f.text("expectedTimeLeft"), QStringLiteral("calculating…"));
        QCOMPARE(f.text("numberOfBlocksLeft"), QStringLiteral("Unknown…"));

        // 0.01 in 100 s is 36% an hour; 0.8666 to go takes about 8666 s.
        f.blockAt(100, 101, 0.1334);
        QCOMPARE(f.text("percentageProgress"), QStringLiteral("13.34%"));
        QCOMPARE(f.text("progressIncreasePerH"), QStringLiteral("36.00%"));
        QCOMPARE(f.text("expectedTimeLeft"), GUIUtil::niceTimeOffsetText(8666));
        QCOMPARE(f.text("numberOfBlocksLeft"), QStringLiteral("Unknown…"));
    }

    void rateOfTwoReports_data()
    {
        QTest::addColumn<double>("first");
        QTest::addColumn<double>("second");
        QTest::addColumn<QString>("rate");
        QTest::addColumn<QString>("time_left");
        QTest::newRow("gain") << 0.25 << 0.26 << "36.00%" << GUIUtil::niceTimeOffsetText(7399);
        QTest::newRow("no gain") << 0.5 << 0.5 << "0.00%" << "unknown";
        QTest::newRow("loss") << 0.5 << 0.4 << "0.00%" << "unknown";
    }

    void rateOfTwoReports()
    {
        QFETCH(double, first);
        QFETCH(double, second);
        QFETCH(QString, rate);
        QFETCH(QString, time_left);
        OverlayFixture f;
        f.blockAt(0, 1, first);
        f.blockAt(100, 2, second);
        QCOMPARE(f.text("progressIncreasePerH"), rate);
        QCOMPARE(f.text("expectedTimeLeft"), time_left);
    }

    void referenceIsTheNewestSampleOlderThan500Seconds()
    {
        OverlayFixture f;
        f.blockAt(0, 1, 0.1);
        // Nothing older than 500 s: the oldest sample.
        f.blockAt(400, 2, 0.2);
        QCOMPARE(f.text("progressIncreasePerH"), QStringLiteral("90.00%"));
        // The sample at 400 s is the first older than 500 s, not the one at 0 s.
        f.blockAt(1000, 3, 0.3);
        QCOMPARE(f.text("progressIncreasePerH"), QStringLiteral("60.00%"));
        // The report at 1000 s is too recent; 400 s is still the newest old enough.
        f.blockAt(1100, 4, 0.4);
        QCOMPARE(f.text("progressIncreasePerH"), QStringLiteral("102.86%"));
    }

    void samplesAreCutTo5000AfterEachReport()
    {
        OverlayFixture f;
        f.overlay->updateBlockSync(0, f.start, 0.0);
        // One sample per millisecond, all younger than 500 s, so the reference is the oldest kept.
        const auto report{[&](int i) {
            f.now = f.start.addMSecs(i);
            f.overlay->updateBlockSync(i, f.now, 0.5 + i * 1e-7);
        }};
        for (int i{1}; i < 5000; ++i) report(i);
        // The 5001st sample is measured against the very first before the list is cut.
        report(5000);
        QCOMPARE(f.text("progressIncreasePerH"), QStringLiteral("36036.00%"));
        // The first sample is gone: the reference is now the second.
        report(5001);
        QCOMPARE(f.text("progressIncreasePerH"), QStringLiteral("36.00%"));
    }

    void blocksLeftNeedAFreshHeader()
    {
        OverlayFixture f;
        // Before any header report the block report leaves the count alone.
        f.blockAt(0, 990, 0.5);
        QCOMPARE(f.text("numberOfBlocksLeft"), QStringLiteral("Unknown…"));

        // 23 spacings old: 1000 of an estimated 1023.
        f.overlay->updateHeaderSync(1000, f.start.addSecs(-23 * SPACING), false);
        QCOMPARE(f.text("numberOfBlocksLeft"), QStringLiteral("Unknown. Syncing Headers (1000, 97.8%)…"));
        f.blockAt(SPACING - 1, 990, 0.5);
        QCOMPARE(f.text("numberOfBlocksLeft"), QStringLiteral("10"));
        f.blockAt(SPACING - 1, 1000, 0.5);
        QCOMPARE(f.text("numberOfBlocksLeft"), QStringLiteral("0"));

        // A block above the best header.
        f.blockAt(SPACING - 1, 1001, 0.5);
        QCOMPARE(f.text("numberOfBlocksLeft"), QStringLiteral("Unknown. Syncing Headers (1000, 97.8%)…"));
        QCOMPARE(f.text("expectedTimeLeft"), QStringLiteral("Unknown…"));

        // The header 24 spacings old.
        f.blockAt(SPACING, 990, 0.5);
        QCOMPARE(f.text("numberOfBlocksLeft"), QStringLiteral("Unknown. Syncing Headers (1000, 97.7%)…"));
        QCOMPARE(f.text("expectedTimeLeft"), QStringLiteral("Unknown…"));
    }

    void headerReports()
    {
        OverlayFixture f;
        // Presync shows its own text and stores nothing: the block report still has no header.
        f.overlay->updateHeaderSync(500, f.start.addSecs(-500 * SPACING), true);
        QCOMPARE(f.text("numberOfBlocksLeft"), QStringLiteral("Unknown. Pre-syncing Headers (500, 50.0%)…"));
        f.blockAt(0, 1, 0.1);
        QCOMPARE(f.text("numberOfBlocksLeft"), QStringLiteral("Unknown. Pre-syncing Headers (500, 50.0%)…"));

        f.overlay->updateHeaderSync(1000, f.now, false);
        QCOMPARE(f.text("numberOfBlocksLeft"), QStringLiteral("Unknown. Syncing Headers (1000, 100.0%)…"));
        f.blockAt(0, 995, 0.1);
        QCOMPARE(f.text("numberOfBlocksLeft"), QStringLiteral("5"));

        // A header not above the stored one changes nothing, its old time included.
        f.overlay->updateHeaderSync(1000, f.start.addSecs(-100 * SPACING), false);
        f.overlay->updateHeaderSync(999, f.start.addSecs(-100 * SPACING), false);
        QCOMPARE(f.text("numberOfBlocksLeft"), QStringLiteral("5"));
        // Nor does a presync report, however high.
        f.overlay->updateHeaderSync(5000, f.start.addSecs(-100 * SPACING), true);
        f.blockAt(0, 996, 0.1);
        QCOMPARE(f.text("numberOfBlocksLeft"), QStringLiteral("4"));
    }

    void headerPercentWithNothingToDivideBy_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<qint64>("ahead");
        QTest::addColumn<bool>("presync");
        QTest::addColumn<QString>("text");
        QTest::newRow("sum zero") << 6 << 6 * SPACING << false << "Unknown. Syncing Headers (6, 0.0%)…";
        QTest::newRow("sum negative") << 5 << 9 * SPACING << false << "Unknown. Syncing Headers (5, 0.0%)…";
        QTest::newRow("presync sum zero") << 3 << 3 * SPACING << true << "Unknown. Pre-syncing Headers (3, 0.0%)…";
        QTest::newRow("presync at height 0") << 0 << qint64{0} << true << "Unknown. Pre-syncing Headers (0, 0.0%)…";
        QTest::newRow("sum one") << 2 << SPACING << false << "Unknown. Syncing Headers (2, 200.0%)…";
    }

    void headerPercentWithNothingToDivideBy()
    {
        QFETCH(int, height);
        QFETCH(qint64, ahead);
        QFETCH(bool, presync);
        QFETCH(QString, text);
        OverlayFixture f;
        // A header time ahead of the clock makes the estimate negative.
        f.overlay->updateHeaderSync(height, f.start.addSecs(ahead), presync);
        QCOMPARE(f.text("numberOfBlocksLeft"), text);
    }

    void slidingInAndOut()
    {
        OverlayFixture f;
        QVERIFY(f.showActive());
        QVERIFY(!f.overlay->isVisible());
        QSignalSpy triggered{f.overlay, &ModalOverlay::triggered};

        f.overlay->slideLayer(false, false);
        QCOMPARE(triggered.count(), 1);
        QCOMPARE(triggered.at(0).at(0).toBool(), false);
        QVERIFY(f.overlay->isVisible());
        QVERIFY(f.overlay->isLayerShown());
        QCOMPARE(f.animation()->endValue().toPoint(), QPoint(0, 0));
        QCOMPARE(f.animation()->startValue().toPoint(), QPoint(0, 600));
        QCOMPARE(f.animation()->duration(), 300);
        QCOMPARE(f.animation()->easingCurve().type(), QEasingCurve::OutQuad);
        QVERIFY(f.closeButton()->hasFocus());
        // The button takes the focus back while the layer is shown.
        auto* other{new QPushButton("other", f.central)};
        other->show();
        other->setFocus();
        QVERIFY(f.closeButton()->hasFocus());

        f.overlay->slideLayer(false, false);
        QCOMPARE(triggered.count(), 1);

        f.closeButton()->click();
        QCOMPARE(triggered.count(), 2);
        QCOMPARE(triggered.at(1).at(0).toBool(), true);
        QVERIFY(!f.overlay->isLayerShown());
        QCOMPARE(f.animation()->endValue().toPoint(), QPoint(0, 600));
        f.overlay->slideLayer(true, false);
        QCOMPARE(triggered.count(), 2);

        // After the user's hide automatic shows do nothing; the user's own toggle still works.
        f.overlay->slideLayer(false, false);
        QCOMPARE(triggered.count(), 2);
        QVERIFY(!f.overlay->isLayerShown());
        f.overlay->toggleVisibility();
        QCOMPARE(triggered.count(), 3);
        QVERIFY(f.overlay->isLayerShown());
        f.overlay->toggleVisibility();
        QVERIFY(!f.overlay->isLayerShown());
        QCOMPARE(triggered.count(), 4);
        // Automatic hiding still works.
        f.overlay->slideLayer(false, true);
        f.overlay->slideLayer(true, true);
        QVERIFY(!f.overlay->isLayerShown());
        QCOMPARE(triggered.count(), 6);
    }

    void escapeHidesLikeTheButton()
    {
        OverlayFixture f;
        QVERIFY(f.showActive());
        f.overlay->slideLayer(false, false);
        QSignalSpy triggered{f.overlay, &ModalOverlay::triggered};
        QTest::keyClick(&f.window, Qt::Key_Escape);
        // The shortcut clicks the button as an animated click.
        QVERIFY(triggered.count() == 1 || triggered.wait());
        QCOMPARE(triggered.count(), 1);
        QCOMPARE(triggered.at(0).at(0).toBool(), true);
        QVERIFY(!f.overlay->isLayerShown());
        f.overlay->slideLayer(false, false);
        QCOMPARE(triggered.count(), 1);
    }

    void followsItsParentsSize()
    {
        OverlayFixture f;
        f.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.window));
        // Hidden, it stays just below the visible area.
        f.central->resize(900, 700);
        QCOMPARE(f.overlay->geometry(), QRect(0, 700, 900, 700));

        f.overlay->slideLayer(false, false);
        f.central->resize(1000, 750);
        QCOMPARE(f.overlay->size(), QSize(1000, 750));
        QCOMPARE(f.animation()->endValue().toPoint(), QPoint(0, 0));

        // A hide in progress ends below the new bottom edge.
        f.overlay->closeClicked();
        f.central->resize(1100, 800);
        QCOMPARE(f.overlay->size(), QSize(1100, 800));
        QCOMPARE(f.animation()->endValue().toPoint(), QPoint(0, 800));
        // The slide's last frame, without waiting for it.
        f.animation()->setCurrentTime(f.animation()->duration());
        QCOMPARE(f.overlay->geometry(), QRect(0, 800, 1100, 800));

        // Children added later stay below the layer.
        auto* later{new QWidget(f.central)};
        QCOMPARE(f.central->children().last(), f.overlay);
        later->raise();
        new QWidget(f.central);
        QCOMPARE(f.central->children().last(), f.overlay);

        // A new parent is watched instead of the old one.
        auto* other{new QWidget(&f.window)};
        other->show();
        f.overlay->setParent(other);
        other->resize(400, 250);
        f.central->resize(1200, 900);
        QCOMPARE(f.overlay->geometry(), QRect(0, 250, 400, 250));
    }

    void walletTexts()
    {
        OverlayFixture with_wallets{true};
        QVERIFY(!with_wallets.overlay->findChild<QLabel*>("infoText")->isHidden());
        QCOMPARE(with_wallets.text("infoTextStrong"),
                 QStringLiteral("Attempting to spend zeltars that are affected by not-yet-displayed transactions will not be accepted by the network."));

        OverlayFixture without_wallets{false};
        QVERIFY(without_wallets.overlay->findChild<QLabel*>("infoText")->isHidden());
        QCOMPARE(without_wallets.text("infoTextStrong"),
                 QStringLiteral("Zeltar Core is currently syncing.  It will download headers and blocks from peers and validate them until reaching the tip of the block chain."));
    }
};

ZELTAR_GUI_TEST(ModalOverlayTests)

#include "modaloverlay_tests.moc"
