// Exceptions escaping guarded slots: a failed internal check is a warning the program survives,
// anything else the fatal box and exit status 1 (those run in a child process).
#include <qt/test/guitest.h>

#include <qt/guiutil.h>
#include <qt/zeltarapplication.h>
#include <util/check.h>

#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <thread>

class SignalSource : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void fired(int value);
};

// calls counts every delivery, also one that ends in an exception, because it rises before action
// runs. action must be set before a signal arrives, as an empty std::function would throw an
// exception of its own.
class ThrowingReceiver : public QObject
{
    Q_OBJECT
public:
    std::function<void(int)> action;
    int calls{0};
    void onFired(int value)
    {
        ++calls;
        action(value);
    }
};

namespace {

// The child's whole run: it builds its own application and connects a slot that throws. The
// handler answers the fatal box, which would otherwise wait for a click. The return of 0 differs
// from the expected status 1, so a survived exception shows in the parent.
int RunRunawayChild(std::function<void(int)> action)
{
    ZeltarApplication app;
    GUIUtil::SetMessageBoxHandlerForTesting([](QDialog& dialog) { return AnswerWithDefault(dialog); });
    SignalSource source;
    ThrowingReceiver receiver;
    receiver.action = std::move(action);
    GUIUtil::guardedConnect(&source, &SignalSource::fired, &receiver, &ThrowingReceiver::onFired);
    Q_EMIT source.fired(1);
    // handleRunawayException ends the process; reaching this line is the failure.
    return 0;
}

const GuiChildCase runaway_std{"guarded-runaway", [] { return RunRunawayChild([](int) { throw std::runtime_error("slot broke"); }); }};
// An int is no std::exception and carries no message, so the fixed text for unknown failures is
// expected.
const GuiChildCase runaway_unknown{"guarded-unknown", [] { return RunRunawayChild([](int) { throw 7; }); }};

const QString FATAL_PREFIX{"A fatal error occurred. Zeltar Core can no longer continue safely and will quit.<br><br>"};

} // namespace

class GuardedConnectTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void failedCheckWarnsAndGoesOn()
    {
        DialogRecorder recorder;
        SignalSource source;
        ThrowingReceiver receiver;
        receiver.action = [](int value) {
            if (value == 1) throw NonFatalCheckError{"value != 1", std::source_location::current()};
        };
        GUIUtil::guardedConnect(&source, &SignalSource::fired, &receiver, &ThrowingReceiver::onFired);
        Q_EMIT source.fired(1);
        // The second emission shows that the connection outlives the first exception: two calls
        // arrive, but only the value 1 leaves a box.
        Q_EMIT source.fired(2);
        QCOMPARE(receiver.calls, 2);
        const auto records{recorder.records()};
        QCOMPARE(records.size(), size_t{1});
        QCOMPARE(records[0].icon, int(QMessageBox::Warning));
        QCOMPARE(records[0].title, QStringLiteral("Internal error"));
        const QString prefix{"An internal error occurred. Zeltar Core will attempt to continue safely. This is an unexpected bug which can be reported as described below.<br><br>"};
        QVERIFY2(records[0].text.startsWith(prefix), qPrintable(records[0].text));
        QVERIFY(records[0].text.contains("value != 1"));
    }

    void workerThreadSenderWaitsForTheBox()
    {
        std::atomic<bool> emit_returned{false};
        std::atomic<bool> sender_was_blocked{false};
        DialogRecorder recorder{[&](QDialog&) {
            // Runs when the box is to be answered. If the emitting thread had gone on without
            // waiting, emit_returned could already be true here.
            sender_was_blocked = !emit_returned;
            return int(QMessageBox::Ok);
        }};
        SignalSource source;
        ThrowingReceiver receiver;
        receiver.action = [](int) { throw NonFatalCheckError{"from the worker", std::source_location::current()}; };
        // Direct, so the slot (and its exception) runs on the emitting worker thread.
        GUIUtil::guardedConnect(&source, &SignalSource::fired, &receiver, &ThrowingReceiver::onFired, Qt::DirectConnection);
        std::thread worker{[&] {
            Q_EMIT source.fired(1);
            emit_returned = true;
        }};
        // Waiting this way keeps the GUI thread's events running, which the box needs. Joining
        // first would block both sides: the worker waits for the box, and the GUI thread for the
        // worker.
        const bool done{QTest::qWaitFor([&] { return emit_returned.load(); })};
        worker.join();
        QVERIFY(done);
        const auto records{recorder.records()};
        QCOMPARE(records.size(), size_t{1});
        QVERIFY(records[0].on_gui_thread);
        QVERIFY(sender_was_blocked);
    }

    // Each row pairs a child case's name with the text that follows the common prefix in its box;
    // the names have to match those registered above.
    void otherExceptionsAreFatal_data()
    {
        QTest::addColumn<QString>("child");
        QTest::addColumn<QString>("message");
        QTest::newRow("std::exception") << "guarded-runaway" << "slot broke";
        QTest::newRow("not an exception") << "guarded-unknown" << "Unknown failure occurred.";
    }
    void otherExceptionsAreFatal()
    {
        QFETCH(QString, child);
        QFETCH(QString, message);
        QTemporaryDir home;
        const ChildResult result{RunSelf({"--child", child}, home.path())};
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, 1);
        // The message must follow the prefix directly and be followed by a space, so for the first
        // row the child's output has to hold the prefix, then "slot broke" and a blank.
        const QString box{QStringLiteral("messagebox icon=%1 title=Runaway exception text=%2 ").arg(int(QMessageBox::Critical)).arg(FATAL_PREFIX + message)};
        QVERIFY2(result.standard_error.contains(box), qPrintable(result.standard_error));
    }
};

ZELTAR_GUI_TEST(GuardedConnectTests)

#include "guardedconnect_tests.moc"
