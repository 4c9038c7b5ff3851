// The executor's worker jobs: where they run, their order, their failures and the joining
// destructor.
#include <qt/test/guitest.h>

#include <qt/initexecutor.h>
#include <qt/test/fakenode.h>
#include <qt/test/messagecapture.h>

#include <QTest>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

/** What came back from the executor, received on the GUI thread. */
struct Results : QObject {
    // Holds the signal names in order of arrival, across all three signals, so tests can check the
    // order of results as well as their content.
    std::vector<QString> order;
    // Empty until a result arrives, which keeps "no answer yet" apart from an initialisation that
    // reported false.
    std::optional<bool> success;
    interfaces::BlockAndHeaderTipInfo tips;
    QStringList runaway_messages;

    // Build this before starting a job, or a signal could be missed. Passing "this" as context
    // makes Qt queue signals from the worker to the thread this object lives in, so the fields
    // need no lock but change only while that thread's event loop runs.
    explicit Results(InitExecutor& executor)
    {
        connect(&executor, &InitExecutor::initializeResult, this, [this](bool s, interfaces::BlockAndHeaderTipInfo t) {
            order.emplace_back("initializeResult");
            success = s;
            tips = t;
        });
        connect(&executor, &InitExecutor::shutdownResult, this, [this] { order.emplace_back("shutdownResult"); });
        connect(&executor, &InitExecutor::runawayException, this, [this](const QString& m) {
            order.emplace_back("runawayException");
            runaway_messages.append(m);
        });
    }
};

} // namespace

// Each test declares the fake node before the executor, so the executor is destroyed first and its
// destructor joins the worker while the node and its hooks still exist. Keep that order in new
// tests.
class InitExecutorTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initializationRunsOnItsOwnThread()
    {
        MessageCapture capture;
        FakeNode node;
        node.tips = interfaces::BlockAndHeaderTipInfo{.block_height = 7, .block_time = 1700000000, .header_height = 9, .header_time = 1700000600, .verification_progress = 0.5};
        {
            // The inner block ends the executor's life before the log is examined; the messages
            // about stopping the thread come from its destructor.
            InitExecutor executor{node};
            Results results{executor};
            executor.initialize();
            // qWaitFor() runs the event loop while it waits. A plain sleep would never see the
            // queued result delivered.
            QVERIFY(QTest::qWaitFor([&] { return results.success.has_value(); }));
            QCOMPARE(*results.success, true);
            QCOMPARE(results.tips.block_height, 7);
            QCOMPARE(results.tips.header_height, 9);
            QCOMPARE(results.tips.header_time, int64_t{1700000600});
            QCOMPARE(results.tips.verification_progress, 0.5);
            QCOMPARE(node.init_thread_name(), std::string{"qt-init"});
        }
        QVERIFY(capture.indexOf("Running initialization in thread") >= 0);
        QVERIFY(capture.indexOf("~InitExecutor: Stopping thread") >= 0);
        // indexOf() gives -1 for a missing message, so being greater than the index just checked
        // proves both presence and order.
        QVERIFY(capture.indexOf("~InitExecutor: Stopped thread") > capture.indexOf("~InitExecutor: Stopping thread"));
    }

    void failedInitializationIsAResultNotAnException()
    {
        FakeNode node;
        node.init_result = false;
        InitExecutor executor{node};
        Results results{executor};
        executor.initialize();
        QVERIFY(QTest::qWaitFor([&] { return results.success.has_value(); }));
        QCOMPARE(*results.success, false);
        QVERIFY(results.runaway_messages.isEmpty());
    }

    void shutdownWaitsForTheInitialization()
    {
        // Keeps the initialisation hook blocked until the test opens it. It is declared before the
        // node and the executor because the worker may use it until the executor is gone.
        Gate gate;
        FakeNode node;
        node.on_init_main = [&] { gate.wait(); };
        InitExecutor executor{node};
        Results results{executor};
        executor.initialize();
        // Only once the worker is inside the hook is it certain that the shutdown request arrives
        // during the initialisation.
        QVERIFY(QTest::qWaitFor([&] { return gate.entered(); }));
        executor.shutdown();
        // The worker is still inside the initialisation, so the shutdown job cannot have begun.
        QCoreApplication::processEvents();
        QCOMPARE(node.count("runAppShutdown"), size_t{0});
        gate.open();
        QVERIFY(QTest::qWaitFor([&] { return results.order.size() == 2; }));
        QCOMPARE(results.order, (std::vector<QString>{"initializeResult", "shutdownResult"}));
        // The results could arrive in order even if the jobs overlapped, so the node's own list of
        // calls is checked as well.
        QCOMPARE(node.calls(), (std::vector<std::string>{"runAppInitMain", "runAppShutdown"}));
    }

    void exceptionsBecomeRunawayExceptions()
    {
        FakeNode node;
        node.on_init_main = [] { throw std::runtime_error("init broke"); };
        // An int is not a std::exception, so this needs a catch for any type, unlike the
        // runtime_error above.
        node.on_shutdown = [] { throw 42; };
        InitExecutor executor{node};
        Results results{executor};
        executor.initialize();
        executor.shutdown();
        // Two messages are expected: an exception in the first job does not stop the worker from
        // running the second.
        QVERIFY(QTest::qWaitFor([&] { return results.runaway_messages.size() == 2; }));
        // The exception's own text goes to the log only.
        QCOMPARE(results.runaway_messages, (QStringList{"translated warning text", "translated warning text"}));
        QCOMPARE(results.order, (std::vector<QString>{"runawayException", "runawayException"}));
        QVERIFY(!results.success.has_value());
    }

    void destructorJoinsARunningShutdown()
    {
        Gate gate;
        // Set by whichever thread logs the message and read by the opener thread, hence atomic.
        std::atomic<bool> stopping{false};
        // The job may end only once the destructor is waiting for it.
        MessageCapture capture{[&](const QString& m) {
            if (m == "~InitExecutor: Stopping thread") stopping = true;
        }};
        std::atomic<bool> job_done{false};
        FakeNode node;
        node.on_shutdown = [&] {
            gate.wait();
            job_done = true;
        };
        std::thread opener;
        {
            auto executor{std::make_unique<InitExecutor>(node)};
            executor->shutdown();
            QVERIFY(QTest::qWaitFor([&] { return gate.entered(); }));
            // The main thread is about to block in reset() and cannot open the gate itself. This
            // helper opens it only after the destructor has logged that it is stopping; without it
            // the job and the destructor would wait for each other forever.
            opener = std::thread{[&] {
                while (!stopping) std::this_thread::yield();
                gate.open();
            }};
            executor.reset();
            // True only if reset() waited for the hook to finish, because the flag is set after
            // the gate has opened.
            QVERIFY(job_done);
        }
        // Destroying a std::thread that is still joinable ends the program, so it is joined before
        // it goes out of scope.
        opener.join();
        const QStringList lines{capture.messages()};
        // "Shutdown finished" between the two destructor lines is the proof of the join: the job
        // ended after stopping began and before the thread was reported as stopped.
        QCOMPARE(lines, (QStringList{"Running Shutdown in thread", "~InitExecutor: Stopping thread", "Shutdown finished", "~InitExecutor: Stopped thread"}));
    }

    void idleDestructorReturnsAtOnce()
    {
        MessageCapture capture;
        FakeNode node;
        { InitExecutor executor{node}; }
        // The exact list also rules out any line about a job: with nothing requested, the executor
        // starts and stops its thread without touching the node.
        QCOMPARE(capture.messages(), (QStringList{"~InitExecutor: Stopping thread", "~InitExecutor: Stopped thread"}));
        QVERIFY(node.calls().empty());
    }
};

ZELTAR_GUI_TEST(InitExecutorTests)

#include "initexecutor_tests.moc"
