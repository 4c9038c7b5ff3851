// The application's side of the payment server: made with wallet support, fed by the window's
// URI signal, its messages shown by the window, nothing handled until the window is up, and no
// URI taken once a stop is under way.
// Each case makes its own ZeltarApplication over a fake node.
#include <qt/test/guitest.h>
#include <qt/test/secondstart.h>

#include <chainparams.h>
#include <common/args.h>
#include <qt/paymentserver.h>
#include <qt/test/fakenode.h>
#include <qt/zeltarapplication.h>
#include <qt/zeltargui.h>
#include <util/fs_helpers.h>

#include <QDir>
#include <QFile>
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class PaymentServerWiringTests : public QObject
{
    Q_OBJECT

    /** Fresh options on regtest in the given data directory, with no URI waiting. */
    static void startOnRegtest(const QTemporaryDir& datadir)
    {
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        SelectChainParams(ChainType::REGTEST);
        globalArgs.ForceSetOption("-datadir", datadir.path().toStdString());
        PaymentServer::pendingURIs().clear();
    }

    /** The application's window on the fake node, then its payment server. */
    static void startWindowAndServer(ZeltarApplication& app, FakeInit& init)
    {
        app.setShutdownPollIntervalForTesting(std::chrono::milliseconds{5});
        app.selectPlatformStyle();
        app.attachNode(init);
        app.createMainWindow(nullptr);
        app.startPaymentServer();
    }

    static bool dataDirectoryLockIsFree(const QString& path)
    {
        const int fd{::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC)};
        if (fd < 0) return true;
        const bool free{::flock(fd, LOCK_EX | LOCK_NB) == 0};
        ::close(fd);
        return free;
    }

private Q_SLOTS:
    void windowUrisAndMessagesGoThroughTheServerAfterItIsReady()
    {
        QTemporaryDir datadir;
        startOnRegtest(datadir);

        ZeltarApplication app;
        FakeInit init{std::make_unique<FakeNode>()};
        startWindowAndServer(app, init);
        PaymentServer* server{app.paymentServer()};
        QVERIFY(server);
        QVERIFY(server->isListening());

        bool seen_before_ready{false};
        DialogRecorder boxes{[&](QDialog&) {
            // Two boxes: the double-slash error, then the address error. Then the program ends.
            if (boxes.count() == 2) QuitSoon(app);
            return int(QMessageBox::Ok);
        }};
        connect(&app, &ZeltarApplication::windowShown, [&](ZeltarGUI* window) {
            // After the application's connections, well before the server is told the window is up.
            QTimer::singleShot(0, window, [&, window] {
                Q_EMIT window->receivedURI(QStringLiteral("zeltar://x"));
                server->handleURIOrFile(QStringLiteral("zeltar:notanaddress"));
                seen_before_ready = boxes.count() > 0 || PaymentServer::pendingURIs().size() != 2;
            });
        });
        app.requestInitialize();
        QTimer::singleShot(std::chrono::seconds{60}, &app, [] { QCoreApplication::exit(99); });
        QCOMPARE(app.exec(), 0);

        QVERIFY(!seen_before_ready);
        QVERIFY(PaymentServer::pendingURIs().isEmpty());
        const std::vector<DialogRecorder::Record> records{boxes.records()};
        QCOMPARE(records.size(), size_t{2});
        QStringList texts;
        for (const DialogRecorder::Record& r : records) {
            // The window puts its name before a message's own title.
            QCOMPARE(r.title, QStringLiteral("Zeltar Core - URI handling"));
            QCOMPARE(r.icon, int(QMessageBox::Critical));
            texts.append(r.text);
        }
        QVERIFY(texts.contains(QStringLiteral("'zeltar://' is not a valid URI. Use 'zeltar:' instead.")));
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }

    void anUnparsableUriIsShownWithoutATray()
    {
        QTemporaryDir datadir;
        startOnRegtest(datadir);
        const QByteArray bad_uri{"zeltar:notanaddress?amount=abc"};
        QByteArray program{"zeltar-qt"};
        QByteArray option{"-regtest"};
        QByteArray uri{bad_uri};
        char* argv[]{program.data(), option.data(), uri.data(), nullptr};
        PaymentServer::collectCommandLineURIs(3, argv);
        QCOMPARE(PaymentServer::pendingURIs().size(), qsizetype{1});

        ZeltarApplication app;
        FakeInit init{std::make_unique<FakeNode>()};
        startWindowAndServer(app, init);
        QVERIFY(app.paymentServer()->isListening());

        bool handed_over{false};
        DialogRecorder boxes{[&](QDialog&) {
            if (boxes.count() == 1) {
                // The command line's URI was shown; now a second start hands the same one over.
                PaymentServer::pendingURIs().insert(QString::fromUtf8(bad_uri));
                handed_over = SendPendingFromAnotherStart();
                PaymentServer::pendingURIs().clear();
            } else {
                QuitSoon(app);
            }
            return int(QMessageBox::Ok);
        }};
        app.requestInitialize();
        QTimer::singleShot(std::chrono::seconds{60}, &app, [] { QCoreApplication::exit(99); });
        QCOMPARE(app.exec(), 0);

        QVERIFY(handed_over);
        const std::vector<DialogRecorder::Record> records{boxes.records()};
        QCOMPARE(records.size(), size_t{2});
        for (const DialogRecorder::Record& r : records) {
            QCOMPARE(r.title, QStringLiteral("Zeltar Core - URI handling"));
            QCOMPARE(r.icon, int(QMessageBox::Warning));
            QCOMPARE(r.text, QStringLiteral("URI cannot be parsed! This can be caused by an invalid Zeltar address or malformed URI parameters."));
        }
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }

    // A start whose URI a stopping program did not take holds on until that program's lock is
    // gone, then takes it at once (its node starts on it); with the program still there it gives up.
    void aStartWhoseUriWasNotTakenTakesOverTheLock()
    {
        QTemporaryDir datadir;
        startOnRegtest(datadir);
        QVERIFY(QDir().mkpath(datadir.path() + "/regtest"));
        const QByteArray lock_path{QFile::encodeName(datadir.path() + "/regtest/.lock")};
        const auto hold{[&] {
            const int fd{::open(lock_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        }};
        PaymentServer::pendingURIs() = {QStringLiteral("zeltar:later")};
        ZeltarApplication app;

        const int held{hold()};
        QVERIFY(held >= 0);
        QCOMPARE(app.waitToTakeOver(std::chrono::milliseconds{300}), ZeltarApplication::TakeOver::Failed);

        // Released once the wait is under way, which says on screen what it waits for.
        QString shown;
        QTimer::singleShot(0, &app, [&shown, held] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* box{qobject_cast<QMessageBox*>(w)}; box && box->isVisible()) shown = box->text();
            }
            ::close(held);
        });
        QCOMPARE(app.waitToTakeOver(std::chrono::seconds{60}), ZeltarApplication::TakeOver::Started);
        QVERIFY2(shown.startsWith("Another Zeltar Core "), qPrintable(shown));
        QVERIFY2(shown.endsWith(" Waiting for it to take the URI or to end, at most 60 seconds…"), qPrintable(shown));
        QVERIFY(!QApplication::activeModalWidget());

        QCOMPARE(hold(), -1);
        ReleaseDirectoryLock(globalArgs.GetNetDataDir(), ".lock");
        const int again{hold()};
        QVERIFY(again >= 0);
        // Cancel on that box gives up the wait.
        QTimer::singleShot(0, &app, [] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* box{qobject_cast<QMessageBox*>(w)}; box && box->isVisible()) box->button(QMessageBox::Cancel)->click();
            }
        });
        QCOMPARE(app.waitToTakeOver(std::chrono::seconds{60}), ZeltarApplication::TakeOver::Failed);
        ::close(again);
        PaymentServer::pendingURIs().clear();
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }

    // A program that never takes URIs (the daemon) holding the data directory is no stopping
    // instance to wait for: the start says so at once, naming it.
    void aStartGivesUpAtOnceWhenTheLockIsHeldByAnotherProgram()
    {
        QTemporaryDir datadir;
        startOnRegtest(datadir);
        QVERIFY(QDir().mkpath(datadir.path() + "/regtest"));
        const QString lock_path{datadir.path() + "/regtest/.lock"};
        QProcess holder;
        holder.start(QStringLiteral("flock"), {QStringLiteral("-x"), lock_path, QStringLiteral("cat")});
        QVERIFY(holder.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!dataDirectoryLockIsFree(lock_path), 30000);

        PaymentServer::pendingURIs() = {QStringLiteral("zeltar:daemon")};
        ZeltarApplication app;
        QCOMPARE(app.waitToTakeOver(std::chrono::hours{1}), ZeltarApplication::TakeOver::HeldByAnotherProgram);
        QCOMPARE(app.lockHolder(), QStringLiteral("flock (process %1)").arg(holder.processId()));
        QCOMPARE(PaymentServer::pendingURIs().size(), qsizetype{1});

        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished());
        PaymentServer::pendingURIs().clear();
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }

    // An older build of this program runs on the data directory: it read the URI (and shows it)
    // without answering, so the start says where to look at once rather than waiting for an end
    // that will not come, or handing it over again and again.
    void aStartSaysAtOnceWhenAnOlderBuildReadTheUri()
    {
        QTemporaryDir datadir;
        startOnRegtest(datadir);
        QVERIFY(QDir().mkpath(datadir.path() + "/regtest"));
        const QByteArray lock_path{QFile::encodeName(datadir.path() + "/regtest/.lock")};
        const int held{::open(lock_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
        QVERIFY(held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0);

        const QByteArray endpoint{QFile::encodeName(PaymentServer::endpointPath())};
        const int listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        QVERIFY(listener >= 0 && static_cast<size_t>(endpoint.size()) < sizeof(addr.sun_path));
        std::copy(endpoint.begin(), endpoint.end(), addr.sun_path);
        QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(listener, 8) == 0);
        std::atomic<int> strings_read{0};
        std::thread older{[&] {
            // Reads whatever comes on each connection until the sender closes, as an older build did.
            for (int peer; (peer = ::accept(listener, nullptr, nullptr)) >= 0; ::close(peer)) {
                char buffer[512];
                if (::read(peer, buffer, sizeof(buffer)) > 0) ++strings_read;
            }
        }};

        PaymentServer::pendingURIs() = {QStringLiteral("zeltar:older")};
        ZeltarApplication app;
        QVERIFY(!PaymentServer::sendToRunningInstance());
        QCOMPARE(app.waitToTakeOver(std::chrono::hours{1}), ZeltarApplication::TakeOver::Failed);
        QVERIFY(PaymentServer::readWithoutAnswer());
        QCOMPARE(strings_read.load(), 1);

        ::shutdown(listener, SHUT_RDWR);
        older.join();
        ::close(listener);
        ::unlink(endpoint.constData());
        ::close(held);
        PaymentServer::pendingURIs().clear();
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }

    void aStoppingProgramTakesNoMoreUris()
    {
        QTemporaryDir datadir;
        startOnRegtest(datadir);
        ZeltarApplication app;
        FakeInit init{std::make_unique<FakeNode>()};
        startWindowAndServer(app, init);
        PaymentServer* server{app.paymentServer()};
        QVERIFY(server->isListening());
        const QString endpoint{PaymentServer::endpointPath()};
        QVERIFY(QFile::exists(endpoint));

        // A second start while the first shuts down must not hand its URI to a program that drops it.
        bool listening{true};
        bool handed_over{true};
        bool endpoint_left{true};
        connect(&app, &ZeltarApplication::windowShown, [&](ZeltarGUI* window) {
            QTimer::singleShot(0, window, [&] {
                app.requestShutdown();
                listening = server->isListening();
                endpoint_left = QFile::exists(endpoint);
                PaymentServer::pendingURIs() = {QStringLiteral("zeltar:later")};
                handed_over = PaymentServer::sendToRunningInstance();
                PaymentServer::pendingURIs().clear();
            });
        });
        app.requestInitialize();
        QTimer::singleShot(std::chrono::seconds{60}, &app, [] { QCoreApplication::exit(99); });
        QCOMPARE(app.exec(), 0);
        QVERIFY(!listening);
        QVERIFY(!endpoint_left);
        QVERIFY(!handed_over);
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }
};

ZELTAR_GUI_TEST_OWN_APP(PaymentServerWiringTests)

#include "paymentserverwiring_tests.moc"
