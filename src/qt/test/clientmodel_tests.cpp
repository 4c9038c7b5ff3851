// The client model over a fake node whose events the tests raise from threads of their own: the
// subscriptions and their signals, the tip throttle under an injected clock, the tip caches, the
// poll thread and the queries.
#include <qt/test/guitest.h>

#include <common/args.h>
#include <common/system.h>
#include <netbase.h>
#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/test/clientfakenode.h>
#include <qt/test/messagecapture.h>
#include <qt/test/optionsfixture.h>

#include <QDateTime>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using State = SynchronizationState;

// Sets the first byte and leaves the others zero, so different bytes give different hashes. Zero
// would give the null hash.
uint256 TipHashOf(uint8_t byte)
{
    uint256 hash;
    *hash.begin() = byte;
    return hash;
}

// The block time follows from the height, so a test can work it out: height 21 gives
// 1'700'000'021. A zero hash_byte leaves the hash null.
interfaces::BlockTip Tip(int height, uint8_t hash_byte = 0)
{
    return interfaces::BlockTip{height, 1'700'000'000 + height, hash_byte == 0 ? uint256{} : TipHashOf(hash_byte)};
}

/** The throttle's clock, moved by the test; counts its reads. */
struct TestClock {
    // Starts well above zero, so the first throttled tip is 10'000 ms after a cleared time point
    // and passes.
    std::atomic<int64_t> now_ms{10'000};
    // Stays at zero when a report is passed on without consulting the throttle.
    std::atomic<int> reads{0};
    void attach(ClientModel& model)
    {
        // The model keeps a callback that points at this object, so the clock must live as long as
        // the model may read the time.
        model.setSteadyClockForTesting([this] {
            ++reads;
            return ClientModel::SteadyClock::time_point{std::chrono::milliseconds{now_ms.load()}};
        });
    }
};

/** A fresh model with the throttle's time points at the clock's zero, as at program start. */
struct ClientModelFixture {
    // Member order matters: node and clock are built before the model that uses them, and
    // destruction runs backwards, from the spy through the model to the clock and node.
    ClientFakeNode node;
    TestClock clock;
    std::unique_ptr<ClientModel> model;
    std::unique_ptr<QSignalSpy> blocks;

    ClientModelFixture()
    {
        // Both time points are globals that outlive a model. Left alone, a signal from an earlier
        // test could throttle the first tip of this one.
        g_last_block_tip_signal = ClientModel::SteadyClock::time_point{};
        g_last_header_tip_signal = ClientModel::SteadyClock::time_point{};
        model = std::make_unique<ClientModel>(node, nullptr);
        clock.attach(*model);
        blocks = std::make_unique<QSignalSpy>(model.get(), &ClientModel::numBlocksChanged);
    }
    // Returns once the callback has finished, so a test can check caches and signals straight
    // away.
    void blockTip(State state, int height, uint8_t hash_byte = 0x11, double progress = 0.5)
    {
        ClientFakeNode::OnNodeThread([&] { node.fireBlockTip(state, Tip(height, hash_byte), progress); });
    }
    // The tip carries a null hash. With presync set, the same callback reports header
    // pre-synchronisation and not a header tip.
    void headerTip(State state, int height, bool presync = false)
    {
        ClientFakeNode::OnNodeThread([&] { node.fireHeaderTip(state, Tip(height), presync); });
    }
    /** Heights of the numBlocksChanged signals so far. */
    std::vector<int> signalledHeights() const
    {
        // The first argument of numBlocksChanged is the height, for block and header reports
        // alike.
        std::vector<int> heights;
        for (const QList<QVariant>& args : *blocks) heights.push_back(args.at(0).toInt());
        return heights;
    }
};

} // namespace

// The slots run on the GUI thread, where each test also builds its node and model. Events that
// need another thread are raised through OnNodeThread().
class ClientModelTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void ownsThePeerAndBanTables()
    {
        ClientFakeNode node;
        ClientModel model{node, nullptr};
        QCOMPARE(&model.node(), &node);
        QCOMPARE(model.optionsModel(), nullptr);
        // Being the parent, the model deletes its tables and the sort proxy along with itself.
        QCOMPARE(model.peerTableModel()->parent(), &model);
        QCOMPARE(model.peerSortProxy()->parent(), &model);
        QCOMPARE(model.peerSortProxy()->sourceModel(), model.peerTableModel());
        QCOMPARE(model.banTableModel()->parent(), &model);
    }

    // stopNotifications() has to cut off every event kind at once. All seven are therefore fired
    // afterwards, and none may raise a signal, read the bans or change a cache.
    void sevenSubscriptionsInOrderAllGoneAfterStop()
    {
        ClientFakeNode node;
        auto model{std::make_unique<ClientModel>(node, nullptr)};
        const std::vector<std::string> order{"onProgress", "onConnectionCountChanged", "onNetworkActiveChanged", "onAlertsChanged",
                                             "onBanListChanged", "handleNotifyBlockTip", "handleNotifyHeaderTip"};
        QCOMPARE(node.subscriptionOrder(), order);
        // This counts callbacks still registered, while subscriptionOrder() counts those ever
        // registered. After the stop, the first falls to 0 and the second stays at 7.
        QCOMPARE(node.liveSubscriptions(), size_t{7});

        model->stopNotifications();
        QCOMPARE(node.liveSubscriptions(), size_t{0});
        QSignalSpy progress{model.get(), &ClientModel::showProgress};
        QSignalSpy connections{model.get(), &ClientModel::numConnectionsChanged};
        QSignalSpy network{model.get(), &ClientModel::networkActiveChanged};
        QSignalSpy alerts{model.get(), &ClientModel::alertsChanged};
        QSignalSpy blocks{model.get(), &ClientModel::numBlocksChanged};
        // The ban table has already loaded its list once, so the later check compares with this
        // count and not with zero.
        const size_t ban_reads{node.ban_reads_on_gui_thread().size()};
        ClientFakeNode::OnNodeThread([&] {
            node.fireProgress("t", 1, false);
            node.fireConnectionCount(3);
            node.fireNetworkActive(true);
            node.fireAlerts();
            node.fireBanList();
            node.fireBlockTip(State::POST_INITIAL_DOWNLOAD, Tip(5, 1), 1.0);
            node.fireHeaderTip(State::POST_INITIAL_DOWNLOAD, Tip(6), false);
        });
        // Runs calls that may have been queued to the GUI thread. Without this, a late ban refresh
        // would go unnoticed and the checks below would prove less.
        QCoreApplication::processEvents();
        QCOMPARE(progress.count() + connections.count() + network.count() + alerts.count() + blocks.count(), 0);
        QCOMPARE(node.ban_reads_on_gui_thread().size(), ban_reads);
        // The caches keep what they had; nothing came through.
        QCOMPARE(model->blockTipHeight(), -1);

        // A second stop finds no handlers left, and must not subscribe again: the history stays at
        // seven entries. The destructor then runs on a model already stopped.
        model->stopNotifications();
        QCOMPARE(node.subscriptionOrder().size(), size_t{7});
        model.reset();
    }

    // The counts are read as soon as the firing thread is joined, without an event loop, so these
    // signals must be raised directly on the node's thread.
    void nodeEventsRaiseTheirSignals()
    {
        ClientFakeNode node;
        ClientModel model{node, nullptr};
        QSignalSpy progress{&model, &ClientModel::showProgress};
        QSignalSpy connections{&model, &ClientModel::numConnectionsChanged};
        QSignalSpy network{&model, &ClientModel::networkActiveChanged};
        ClientFakeNode::OnNodeThread([&] {
            // The bytes C3 A9 are one accented letter in UTF-8. Read as Latin-1 they would become
            // two characters, and the comparison below would fail.
            node.fireProgress("V\xc3\xa9rification", 42, true);
            node.fireConnectionCount(8);
            node.fireNetworkActive(false);
        });
        QCOMPARE(progress.count(), 1);
        QCOMPARE(progress.at(0).at(0).toString(), QStringLiteral("V\u00e9rification"));
        QCOMPARE(progress.at(0).at(1).toInt(), 42);
        QCOMPARE(connections.count(), 1);
        QCOMPARE(connections.at(0).at(0).toInt(), 8);
        QCOMPARE(network.count(), 1);
        QCOMPARE(network.at(0).at(0).toBool(), false);
    }

    // The event itself carries no text, so the model has to fetch the warnings from the node
    // before it raises the signal.
    void alertWritesItsLineAndRaisesTheTranslatedWarnings()
    {
        ClientFakeNode node;
        ClientModel model{node, nullptr};
        QSignalSpy alerts{&model, &ClientModel::alertsChanged};
        // Captures log messages from here on, so it must exist before the alert is fired.
        MessageCapture capture;
        ClientFakeNode::OnNodeThread([&] { node.fireAlerts(); });
        QVERIFY(capture.indexOf("ClientModel: NotifyAlertChanged") >= 0);
        QCOMPARE(alerts.count(), 1);
        QCOMPARE(alerts.at(0).at(0).toString(), QStringLiteral("translated warning text"));
    }

    // The table belongs to the GUI thread, so a ban event from any other thread must be handed
    // over before the list is read. The flags recorded by the fake node show where each read ran.
    void banListChangeRefreshesTheTableOnTheGuiThread()
    {
        ClientFakeNode node;
        ClientModel model{node, nullptr};
        // The table's own first load.
        QCOMPARE(node.ban_reads_on_gui_thread(), std::vector<bool>{true});
        MessageCapture capture;

        // Fired on the GUI thread itself, so the refresh runs inside this call and the second read
        // is there at once.
        node.fireBanList();
        QCOMPARE(node.ban_reads_on_gui_thread(), (std::vector<bool>{true, true}));
        QVERIFY(capture.indexOf("ClienModel: Requesting update for peer banlist") >= 0);

        ClientFakeNode::OnNodeThread([&] { node.fireBanList(); });
        // The event has been delivered, but the refresh is only queued: no third read happens
        // until the event loop runs.
        QCOMPARE(node.ban_reads_on_gui_thread().size(), size_t{2});
        // Runs the event loop until the queued refresh has read the list. The 2000 ms are an upper
        // limit, not a fixed delay.
        QVERIFY(QTest::qWaitFor([&] { return node.ban_reads_on_gui_thread().size() == 3; }, 2000));
        QCOMPARE(node.ban_reads_on_gui_thread().back(), true);
        QCOMPARE(capture.messages().count("ClienModel: Requesting update for peer banlist"), 2);
    }

    void blockTipSignalCarriesTheTip()
    {
        ClientModelFixture f;
        f.blockTip(State::POST_INITIAL_DOWNLOAD, 21, 0x21, 0.75);
        QCOMPARE(f.blocks->count(), 1);
        const QList<QVariant>& args{f.blocks->at(0)};
        QCOMPARE(args.at(0).toInt(), 21);
        QCOMPARE(args.at(1).toDateTime(), QDateTime::fromSecsSinceEpoch(1'700'000'021));
        // Comparing two QDateTime values compares moments, not time specs, so local time needs a
        // check of its own.
        QCOMPARE(args.at(1).toDateTime().timeSpec(), Qt::LocalTime);
        QCOMPARE(args.at(2).toDouble(), 0.75);
        QCOMPARE(args.at(3).value<SyncType>(), SyncType::BlockSync);
        QCOMPARE(args.at(4).value<SynchronizationState>(), State::POST_INITIAL_DOWNLOAD);
        // No throttle, no clock.
        QCOMPARE(f.clock.reads.load(), 0);
    }

    // Follows the clock from the first signal at 10'000 ms and shows that a tip passes once 250 ms
    // have gone by since the last one signalled.
    void blockTipsDuringDownloadAreThrottled()
    {
        ClientModelFixture f;
        f.blockTip(State::INITIAL_DOWNLOAD, 10, 0x10);
        f.clock.now_ms += 249;
        // At 10'249 only 249 ms have passed, so this tip raises no signal.
        f.blockTip(State::INITIAL_DOWNLOAD, 11, 0x11);
        QCOMPARE(f.signalledHeights(), std::vector<int>{10});
        // Swallowed, but cached.
        QCOMPARE(f.model->blockTipHeight(), 11);
        QCOMPARE(f.model->bestBlockHash(), TipHashOf(0x11));
        // Height and hash both came with the tip, so neither getter had to ask the node.
        QCOMPARE(f.node.tip_block_hash_calls.load(), 0);
        QCOMPARE(f.node.chain_tip_height_calls.load(), 0);

        // Now 10'250, exactly 250 ms after the last signal. The swallowed tip must not have moved
        // the time point, or only 1 ms would have passed and this tip would be lost too.
        f.clock.now_ms += 1;
        f.blockTip(State::INITIAL_DOWNLOAD, 12, 0x12);
        QCOMPARE(f.signalledHeights(), (std::vector<int>{10, 12}));
        // Reindexing throttles block tips the same way.
        f.clock.now_ms += 100;
        // At 10'350 only 100 ms have passed since the signal for height 12.
        f.blockTip(State::REINDEXING, 13, 0x13);
        QCOMPARE(f.signalledHeights(), (std::vector<int>{10, 12}));
    }

    // A tip after the download is signalled without the throttle and sets the time point back to
    // zero, so the next throttled tip passes however soon it comes.
    void unthrottledTipClearsTheTimePoint()
    {
        ClientModelFixture f;
        f.blockTip(State::INITIAL_DOWNLOAD, 1);
        f.blockTip(State::POST_INITIAL_DOWNLOAD, 2);
        QCOMPARE(g_last_block_tip_signal.load(), ClientModel::SteadyClock::time_point{});
        f.clock.now_ms += 1;
        // This is 1 ms after the first tip. Had the time point stayed at 10'000, it would be
        // swallowed; measured from zero, 10'001 ms have passed.
        f.blockTip(State::INITIAL_DOWNLOAD, 3);
        QCOMPARE(f.signalledHeights(), (std::vector<int>{1, 2, 3}));
    }

    // The three reports come at the same clock time and all pass, since header reports in this
    // state do not consult the throttle.
    void headerReportsPassDuringDownload()
    {
        ClientModelFixture f;
        f.headerTip(State::INITIAL_DOWNLOAD, 100);
        f.headerTip(State::INITIAL_DOWNLOAD, 101);
        f.headerTip(State::INITIAL_DOWNLOAD, 102, /*presync=*/true);
        QCOMPARE(f.signalledHeights(), (std::vector<int>{100, 101, 102}));
        QCOMPARE(f.clock.reads.load(), 0);
        // The presync report for 102 raised a signal but left the cache at the last real header.
        QCOMPARE(f.model->headerTipHeight(), 101);
        QCOMPARE(f.model->headerTipTime(), int64_t{1'700'000'101});
    }

    // Headers and presync reports are throttled together while reindexing. Height 50 passes at
    // 10'000, 51 is swallowed at 10'100, 52 passes at 10'250 and 53 is swallowed at 10'350, only
    // 100 ms after 52. Block 7 passes at 10'100 because the header signal does not count against
    // it.
    void reindexingHeaderAndPresyncShareOneTimePoint()
    {
        ClientModelFixture f;
        f.headerTip(State::REINDEXING, 50);
        f.clock.now_ms += 100;
        f.headerTip(State::REINDEXING, 51, /*presync=*/true);
        // Block tips keep a time point of their own.
        f.blockTip(State::REINDEXING, 7);
        f.clock.now_ms += 150;
        f.headerTip(State::REINDEXING, 52, /*presync=*/true);
        f.clock.now_ms += 100;
        f.headerTip(State::REINDEXING, 53);
        QCOMPARE(f.signalledHeights(), (std::vector<int>{50, 7, 52}));
        // The swallowed header report still filled the caches.
        QCOMPARE(f.model->headerTipHeight(), 53);
    }

    // A presync report announces progress only. Its height must not become the known header
    // height, so both getters still give -1, the answer when the node has no header.
    void presyncReportLeavesTheHeaderCaches()
    {
        ClientModelFixture f;
        f.headerTip(State::INITIAL_DOWNLOAD, 300, /*presync=*/true);
        QCOMPARE(f.blocks->count(), 1);
        QCOMPARE(f.blocks->at(0).at(2).toDouble(), 0.0);
        QCOMPARE(f.blocks->at(0).at(3).value<SyncType>(), SyncType::HeaderPresync);
        QCOMPARE(f.model->headerTipHeight(), -1);
        QCOMPARE(f.model->headerTipTime(), int64_t{-1});
    }

    // The first answer is cached, so a change in the node alone goes unseen until a block tip
    // event brings a new hash.
    void bestBlockHashAsksTheNodeOnce()
    {
        ClientFakeNode node;
        node.tip_hash = TipHashOf(0xaa);
        ClientModel model{node, nullptr};
        QCOMPARE(model.bestBlockHash(), TipHashOf(0xaa));
        node.tip_hash = TipHashOf(0xbb);
        QCOMPARE(model.bestBlockHash(), TipHashOf(0xaa));
        QCOMPARE(node.tip_block_hash_calls.load(), 1);
    }

    // The hook fires a tip with hash cc while the node is still busy answering aa. The answer
    // arrives last but is older, so the model must keep the hash from the tip.
    void blockTipDuringTheNodeQueryWins()
    {
        ClientFakeNode node;
        node.tip_hash = TipHashOf(0xaa);
        // The node's chain lock is held here: the tip takes only the model's mutex, which the
        // query must not hold while it waits for the node.
        node.on_tip_block_hash = [&node] { node.fireBlockTip(State::POST_INITIAL_DOWNLOAD, Tip(9, 0xcc), 1.0); };
        ClientModel model{node, nullptr};
        QCOMPARE(model.bestBlockHash(), TipHashOf(0xcc));
        // The second read comes from the cache, which shows that aa was not stored after the first
        // call returned.
        QCOMPARE(model.bestBlockHash(), TipHashOf(0xcc));
        QCOMPARE(node.tip_block_hash_calls.load(), 1);
    }

    // Without an event, the getters fall back to the node. The block height is asked for once and
    // then kept up by tips, while a missing header is not cached.
    void tipHeightsStartFromTheNode()
    {
        ClientFakeNode node;
        node.chain_tip_height = 7;
        ClientModel model{node, nullptr};
        QCOMPARE(model.blockTipHeight(), 7);
        ClientFakeNode::OnNodeThread([&] { node.fireBlockTip(State::POST_INITIAL_DOWNLOAD, Tip(9, 1), 1.0); });
        QCOMPARE(model.blockTipHeight(), 9);
        QCOMPARE(node.chain_tip_height_calls.load(), 1);

        // No header known: -1, asked again each time.
        QCOMPARE(model.headerTipHeight(), -1);
        QCOMPARE(model.headerTipTime(), int64_t{-1});
        node.best_header = std::pair<int, int64_t>{5, 1'600'000'000};
        // This answer stores the header's height along with its time. That is why the height is
        // still 5 below, after the node has forgotten the header.
        QCOMPARE(model.headerTipTime(), int64_t{1'600'000'000});
        node.best_header.reset();
        QCOMPARE(model.headerTipHeight(), 5);
    }

    // The pool and traffic figures are read on the model's poll thread, but must reach receivers
    // on the GUI thread.
    void pollThreadReportsQueuedToTheGuiThread()
    {
        ClientFakeNode node;
        node.mempool_count = 12;
        node.mempool_usage = 34'000;
        node.mempool_limit = 300'000'000;
        // Too large for 32 bits, so a narrowing on the way to the signal would change the value.
        node.bytes_received = 5'000'000'000;
        node.bytes_sent = 6;
        ClientModel model{node, nullptr};
        // Used as the context of both connections. It lives on this thread, so signals from the
        // poll thread are queued to it, and the lambdas can fill seen without a lock.
        QObject receiver;
        struct Seen {
            long count{0};
            size_t usage{0};
            size_t limit{0};
            quint64 in{0};
            quint64 out{0};
            int mempool_reports{0};
            int byte_reports{0};
            bool all_on_gui_thread{true};
        } seen;
        connect(&model, &ClientModel::mempoolSizeChanged, &receiver, [&](long count, size_t usage, size_t limit) {
            seen.count = count;
            seen.usage = usage;
            seen.limit = limit;
            ++seen.mempool_reports;
            seen.all_on_gui_thread &= QThread::currentThread() == receiver.thread();
        });
        connect(&model, &ClientModel::bytesChanged, &receiver, [&](quint64 in, quint64 out) {
            seen.in = in;
            seen.out = out;
            ++seen.byte_reports;
            seen.all_on_gui_thread &= QThread::currentThread() == receiver.thread();
        });
        // Waiting for two reports of each kind shows that polling repeats and is not a single read
        // at the start.
        QVERIFY(QTest::qWaitFor([&] { return seen.mempool_reports >= 2 && seen.byte_reports >= 2; }, 3000));
        QVERIFY(seen.all_on_gui_thread);
        QCOMPARE(seen.count, 12L);
        QCOMPARE(seen.usage, size_t{34'000});
        QCOMPARE(seen.limit, size_t{300'000'000});
        QCOMPARE(seen.in, quint64{5'000'000'000});
        QCOMPARE(seen.out, quint64{6});
        // The list is a copy taken under the node's lock, so the poll thread may go on adding
        // names during the loop.
        for (const std::string& name : node.pollThreadNames()) QCOMPARE(QString::fromStdString(name), QStringLiteral("qt-clientmodl"));

        model.stopNotifications();
        // The stopped QThread object remains a child of the model and can still be found here.
        auto* thread{model.findChild<QThread*>()};
        QVERIFY(thread);
        // Checked without waiting, so stopNotifications() must itself have waited for the thread
        // to end.
        QVERIFY(thread->isFinished());
        const size_t polls{node.pollCount()};
        QCoreApplication::processEvents();
        // With the thread finished, running the event loop must not cause another poll.
        QCOMPARE(node.pollCount(), polls);
    }

    // Checks how the model turns its connection flags into peer counts, and which source it names
    // when several would fit.
    void connectionAndSourceQueries()
    {
        ClientFakeNode node;
        node.peers_in = 2;
        node.peers_out = 3;
        ClientModel model{node, nullptr};
        QCOMPARE(model.connectionCount(CONNECTIONS_IN), 2);
        QCOMPARE(model.connectionCount(CONNECTIONS_OUT), 3);
        QCOMPARE(model.connectionCount(CONNECTIONS_ALL), 5);
        QCOMPARE(model.connectionCount(CONNECTIONS_NONE), 0);
        // The value 4 contains neither the incoming nor the outgoing bit, so nothing is counted.
        QCOMPARE(model.connectionCount(4), 0);

        node.blocks_loading = true;
        // Five peers are connected at this point, so loading blocks from disk takes precedence
        // over the network.
        QCOMPARE(model.blockSource(), BlockSource::Disk);
        node.blocks_loading = false;
        QCOMPARE(model.blockSource(), BlockSource::Network);
        node.peers_in = 0;
        node.peers_out = 0;
        QCOMPARE(model.blockSource(), BlockSource::None);
    }

    // One proxy alone is not enough: the address is shown only when IPv4 and IPv6 both have one.
    void proxyAddressText_data()
    {
        QTest::addColumn<bool>("ipv4");
        QTest::addColumn<bool>("ipv6");
        QTest::addColumn<bool>("shown");
        QTest::newRow("none") << false << false << false;
        QTest::newRow("IPv4 only") << true << false << false;
        QTest::newRow("IPv6 only") << false << true << false;
        QTest::newRow("both") << true << true << true;
    }
    void proxyAddressText()
    {
        QFETCH(bool, ipv4);
        QFETCH(bool, ipv6);
        QFETCH(bool, shown);
        ClientFakeNode node;
        Proxy proxy;
        proxy.proxy = LookupNumeric("127.0.0.1", 9050);
        if (ipv4) node.proxy_ipv4 = proxy;
        // The optional above holds its own copy, so reusing the variable leaves the IPv4 proxy as
        // it was.
        proxy.proxy = LookupNumeric("[::1]", 9051);
        if (ipv6) node.proxy_ipv6 = proxy;
        ClientModel model{node, nullptr};
        // The marker text shows that the argument is left alone when the answer is false. When
        // both proxies are set, the IPv4 address and port replace it.
        QString text{"unchanged"};
        QCOMPARE(model.proxyAddressText(text), shown);
        QCOMPARE(text, shown ? QStringLiteral("127.0.0.1:9050") : QStringLiteral("unchanged"));
    }

    void textQueries()
    {
        // A regtest data directory: the model names its network subdirectory.
        OptionsFixture fixture;
        ClientFakeNode node;
        ClientModel model{node, nullptr};
        QCOMPARE(model.dataDirText(), fixture.dir.path() + "/regtest");
        QVERIFY(model.isReleaseBuild());
        QCOMPARE(model.warningsText(), QStringLiteral("translated warning text"));

        // Parsing the text back avoids comparing formatted strings, which could differ by a second
        // between two readings of the clock.
        const QDateTime started{QDateTime::fromString(model.startupTimeText(), Qt::TextDate)};
        QVERIFY(started.isValid());
        const auto uptime{std::chrono::duration_cast<std::chrono::seconds>(GetProcessUptime()).count()};
        // The start time is estimated as now minus uptime. Both are cut to whole seconds and read
        // at slightly different moments, so a difference of up to 2 seconds is accepted.
        const qint64 expected{QDateTime::currentDateTime().toSecsSinceEpoch() - uptime};
        QVERIFY2(std::abs(started.toSecsSinceEpoch() - expected) <= 2, qPrintable(model.startupTimeText()));

        // The real node has no peer manager before the network starts, so no user agent yet.
        QCOMPARE(QString::fromStdString(fixture.node->userAgent()), QString{});
        // Set after the model was built, so the model must ask the node when the text is wanted
        // and not keep an earlier answer.
        node.user_agent = "/Zlettin:1.0.0/";
        QCOMPARE(model.subVersionText(), QStringLiteral("/Zlettin:1.0.0/"));
    }
};

ZELTAR_GUI_TEST(ClientModelTests)

#include "clientmodel_tests.moc"
