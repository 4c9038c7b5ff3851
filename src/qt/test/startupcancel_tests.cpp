// The application object's cancel of the start-up: a shutdown signal, the node's own request or
// the session's end closes the box that waits and every dialog opened after it, until the node
// runs. The test hook lets each box run its own event loop, as the user would see it. Each case
// makes its own ZeltarApplication.
#include <qt/test/guitest.h>

#include <common/args.h>
#include <compat/signal_descriptor.h>
#include <qt/guiutil.h>
#include <qt/test/fakenode.h>
#include <qt/zeltarapplication.h>

#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>

#include <pthread.h>

namespace {

enum class Source { SIGNAL, NODE_REQUEST, SESSION_END };

/** SIGTERM blocked on this thread for the case, so that raise() leaves it to the descriptor. */
class BlockedTerm
{
public:
    BlockedTerm()
    {
        sigemptyset(&m_signals);
        sigaddset(&m_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_signals, &m_previous);
    }
    ~BlockedTerm() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    const sigset_t& signals() const { return m_signals; }

private:
    sigset_t m_signals;
    sigset_t m_previous;
};

} // namespace

class StartupCancelTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cancelClosesTheWaitingBoxAndLaterDialogs_data()
    {
        QTest::addColumn<int>("source");
        QTest::newRow("shutdown signal") << int(Source::SIGNAL);
        QTest::newRow("node's own request") << int(Source::NODE_REQUEST);
        QTest::newRow("session end") << int(Source::SESSION_END);
    }
    void cancelClosesTheWaitingBoxAndLaterDialogs()
    {
        QFETCH(int, source);
        globalArgs.ResetAll();
        BlockedTerm blocked;
        RealDialogs dialogs;
        ZeltarApplication app;
        app.setShutdownPollIntervalForTesting(std::chrono::milliseconds{5});
        app.watchStartup(OpenSignalDescriptor(blocked.signals()));
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
        FakeInit init{std::move(owned)};
        app.attachNode(init);
        QVERIFY(!app.startupCancelled());

        // Once the box's own loop runs; the deadline answers Reset, so a missed cancel fails.
        QTimer::singleShot(0, &app, [&] {
            switch (Source(source)) {
            case Source::SIGNAL:
                raise(SIGTERM);
                break;
            case Source::NODE_REQUEST:
                node.shutdown_requested = true;
                break;
            case Source::SESSION_END:
                app.sessionEnding();
                break;
            }
        });
        QMessageBox box(QMessageBox::Critical, "Zeltar Core", "Settings file could not be read.", QMessageBox::Reset | QMessageBox::Abort);
        box.setDefaultButton(QMessageBox::Reset);
        QTimer::singleShot(std::chrono::seconds{60}, &box, [&] { box.button(QMessageBox::Reset)->click(); });
        QCOMPARE(GUIUtil::execMessageBox(box), int(QMessageBox::Abort));
        QVERIFY(app.startupCancelled());

        QDialog later;
        QTimer::singleShot(std::chrono::seconds{60}, &later, [&] { later.accept(); });
        QCOMPARE(GUIUtil::execDialog(later), int(QDialog::Rejected));
        QCOMPARE(dialogs.shown, 2);
        // Cancelling asks nothing of a node that never ran.
        QCOMPARE(node.count("startShutdown"), size_t{0});
    }

    void afterTheHandOverTheNodeDecides()
    {
        globalArgs.ResetAll();
        BlockedTerm blocked;
        ZeltarApplication app;
        app.watchStartup(OpenSignalDescriptor(blocked.signals()));
        auto owned{std::make_unique<FakeNode>()};
        FakeNode& node{*owned};
        FakeInit init{std::move(owned)};
        app.attachNode(init);
        app.stopWatchingStartup();

        node.shutdown_requested = true;
        QVERIFY(!app.startupCancelled());
        node.shutdown_requested = false;
        // Left to the shutdown poll of the running program.
        app.sessionEnding();
        QVERIFY(!app.startupCancelled());
        QCOMPARE(node.count("startShutdown"), size_t{0});
    }
};

ZELTAR_GUI_TEST_OWN_APP(StartupCancelTests)

#include "startupcancel_tests.moc"
