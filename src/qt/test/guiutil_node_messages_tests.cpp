// Node messages reaching the main window from worker threads and the GUI thread, line-edit
// wiping, and the session-end monitor on stand-in messages.
#include <qt/test/fakenode.h>
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <node/interface_ui.h>
#include <qt/guiutil_node_messages.h>
#include <qt/platformstyle.h>
#include <qt/winshutdownmonitor.h>
#include <qt/zeltargui.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>

namespace {

constexpr unsigned int MODAL{CNodeUIInterface::STYLE_MODAL};
constexpr unsigned int SECURE{CNodeUIInterface::STYLE_SECURE};

/** Stands in for the main window's message slot and records each call. */
class MessageReceiver : public QObject
{
    Q_OBJECT
public:
    struct Call {
        QString title;
        QString message;
        unsigned int style{0};
        bool pointer_given{false};
        QString detailed;
        bool on_gui_thread{false};
    };
    // One entry per delivered call, in order of delivery; a queued message shows up only once the
    // event loop has run.
    std::vector<Call> calls;

public Q_SLOTS:
    void message(const QString& title, QString text, unsigned int style, bool* ret = nullptr, const QString& detailed_message = QString())
    {
        // Notes only whether a pointer came, not the pointer itself, which would dangle after the
        // call. thread() is the thread the receiver was made on.
        calls.push_back({title, text, style, ret != nullptr, detailed_message, QThread::currentThread() == thread()});
        // Writing true for modal messages lets a test see that the caller's result really comes
        // from this slot.
        if (ret && (style & CNodeUIInterface::STYLE_MODAL)) *ret = true;
    }
};

} // namespace

class NodeMessagesTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The main window's node window reads the chain.
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }
    // Each row pairs the button that closes the box with the value the worker should get back: Ok
    // gives true, Cancel gives false.
    void modalMessageFromWorkerWaitsForTheAnswer_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("answer");
        QTest::newRow("accepted") << int(QMessageBox::Ok) << true;
        QTest::newRow("closed") << int(QMessageBox::Cancel) << false;
    }
    void modalMessageFromWorkerWaitsForTheAnswer()
    {
        QFETCH(int, button);
        QFETCH(bool, answer);
        FakeNode node;
        const std::unique_ptr<const PlatformStyle> style{PlatformStyle::create(QStringLiteral("other"))};
        ZeltarGUI window{node, style.get(), nullptr};
        std::atomic<bool> returned{false};
        // Starts as true so that the check below fails if the box handler never runs.
        std::atomic<bool> returned_while_open{true};
        DialogRecorder recorder{[&](QDialog&) {
            returned_while_open = returned.load();
            return button;
        }};
        // Starts as the opposite of the expected answer, so a result that was never written can't
        // pass.
        std::atomic<bool> result{!answer};
        // The call has to come from another thread while this one runs its event loop. Joining
        // straight away would deadlock, as the worker waits for a box that this thread must show.
        std::thread worker{[&] {
            result = forwardNodeMessageBox(&window, bilingual_str{"Disk space is low", "Wenig Speicherplatz"}, CNodeUIInterface::STYLE_ERROR | SECURE);
            returned = true;
        }};
        // Spins the event loop, which is what lets the worker's box open and be answered.
        QTRY_VERIFY(returned);
        // The worker waited while the box was open.
        QVERIFY(!returned_while_open);
        worker.join();
        QCOMPARE(bool{result}, answer);
        const auto records{recorder.records()};
        QCOMPARE(records.size(), size_t{1});
        QVERIFY(records[0].on_gui_thread);
        QCOMPARE(records[0].icon, int(QMessageBox::Critical));
        // An untitled error takes the window's type and prefix.
        QCOMPARE(records[0].title, QStringLiteral("Zeltar Core - Error"));
        QCOMPARE(records[0].text, QStringLiteral("Error: Wenig Speicherplatz"));
        // The untranslated text is added only where it differs from the translation; the next
        // case, with identical texts, expects no details.
        QCOMPARE(records[0].detailed, QStringLiteral("Original message:\nDisk space is low"));
    }

    void modalMessageOnTheGuiThreadIsADirectCall()
    {
        MessageReceiver receiver;
        // On the receiver's own thread no event loop is needed: the slot has run by the time the
        // call returns, and true is the value it wrote.
        QVERIFY(forwardNodeMessageBox(&receiver, UntranslatedText("Same text"), MODAL | SECURE | 0x3));
        QCOMPARE(receiver.calls.size(), size_t{1});
        const auto& call{receiver.calls[0]};
        QVERIFY(call.on_gui_thread);
        QCOMPARE(call.title, QString{});
        QCOMPARE(call.message, QStringLiteral("Same text"));
        // The secure bit is the node's business only.
        QCOMPARE(call.style, MODAL | 0x3);
        QVERIFY(call.pointer_given);
        QCOMPARE(call.detailed, QString{});
    }

    void nonModalMessageIsQueued()
    {
        MessageReceiver receiver;
        // Starts as true, so the false checked below must have been returned by the call.
        std::atomic<bool> result{true};
        // Joining at once is fine here because a non-modal message doesn't wait for the receiver.
        // The event loop hasn't run yet, so the message is still undelivered afterwards.
        std::thread{[&] { result = forwardNodeMessageBox(&receiver, bilingual_str{"Peer banned", "Gegenstelle gesperrt"}, SECURE | 0x2); }}.join();
        QVERIFY(!result);
        QCOMPARE(receiver.calls.size(), size_t{0});
        // Running the event loop delivers the queued call.
        QTRY_COMPARE(receiver.calls.size(), size_t{1});
        const auto& call{receiver.calls[0]};
        QCOMPARE(call.message, QStringLiteral("Gegenstelle gesperrt"));
        QCOMPARE(call.style, 0x2u);
        QCOMPARE(call.detailed, QStringLiteral("Original message:\nPeer banned"));
        // The caller's flag is gone by the time the queued call runs.
        QVERIFY(!call.pointer_given);
        // Raised on the GUI thread it is queued too.
        QVERIFY(!forwardNodeMessageBox(&receiver, UntranslatedText("later"), 0));
        // Still one: the second message waits for the event loop even though sender and receiver
        // share a thread.
        QCOMPARE(receiver.calls.size(), size_t{1});
        QTRY_COMPARE(receiver.calls.size(), size_t{2});
    }

    void wipeLineEdit()
    {
        QLineEdit edit;
        QStringList texts;
        // Records each text the edit passes through, since the final text alone wouldn't show the
        // overwriting step.
        connect(&edit, &QLineEdit::textChanged, this, [&](const QString& text) { texts.append(text); });
        edit.setText("secret");
        texts.clear();
        ::wipeLineEdit(&edit);
        // The six characters of the old text are first replaced by six blanks, and only then is
        // the edit emptied.
        QCOMPARE(texts, (QStringList{"      ", ""}));
        QCOMPARE(edit.text(), QString{});
        texts.clear();
        ::wipeLineEdit(&edit);
        QCOMPARE(edit.text(), QString{});
        // An edit that is already empty goes through no change, so no signal is sent.
        QVERIFY(texts.isEmpty());
    }

    void sessionEndMessages()
    {
        int callbacks{0};
        WinShutdownMonitor monitor{[&] { ++callbacks; }};
        // Wraps a message number in an otherwise zeroed MSG and returns whether the monitor
        // consumed it; result carries the value handed back to the system.
        const auto filter{[&](unsigned int message, qintptr& result) {
            MSG msg{};
            msg.message = message;
            return monitor.nativeEventFilter("windows_generic_MSG", &msg, &result);
        }};
        // 7 is a marker: finding 0 afterwards shows that the filter wrote the result itself.
        qintptr result{7};
        QVERIFY(filter(0x0011, result));
        QCOMPARE(result, qintptr{0});
        result = 7;
        QVERIFY(filter(0x0011, result));
        QCOMPARE(result, qintptr{0});
        // The callback runs for each such message, so two of them make two calls; nothing
        // suppresses the repeat.
        QCOMPARE(callbacks, 2);

        result = 7;
        QVERIFY(filter(0x0016, result));
        QCOMPARE(result, qintptr{0});
        // This message is consumed too, but doesn't run the callback, so the count stays at two.
        QCOMPARE(callbacks, 2);

        // A paint message, for one, passes untouched.
        result = 7;
        QVERIFY(!filter(0x000F, result));
        QCOMPARE(result, qintptr{7});
        QCOMPARE(callbacks, 2);

        // Nothing to register with off Windows; the call must still be harmless.
        WinShutdownMonitor::registerShutdownBlockReason(QStringLiteral("Zeltar Core didn't yet exit safely…"), 0);
    }
};

ZELTAR_GUI_TEST(NodeMessagesTests)

#include "guiutil_node_messages_tests.moc"
