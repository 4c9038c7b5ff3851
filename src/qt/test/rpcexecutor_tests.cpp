// The console executor: "help-console", the reply texts of results and failures, and requests
// answered in order on a console thread set up as the node window sets it up.
#include <qt/test/guitest.h>

#include <qt/rpcconsole.h>
#include <qt/rpcexecutor.h>
#include <qt/test/rpcfakenode.h>
#include <util/threadnames.h>

#include <QMetaMethod>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <utility>
#include <vector>

namespace {

// Compared as a whole with the reply, so the leading empty line, the column spacing and the final
// line break all count.
const QString HELP_CONSOLE{
    "\n"
    "This console accepts RPC commands using the standard syntax.\n"
    "   example:    getblockhash 0\n"
    "\n"
    "This console can also accept RPC commands using the parenthesized syntax.\n"
    "   example:    getblockhash(0)\n"
    "\n"
    "Commands may be nested when specified with the parenthesized syntax.\n"
    "   example:    getblock(getblockhash(0) 1)\n"
    "\n"
    "A space or a comma can be used to delimit arguments for either syntax.\n"
    "   example:    getblockhash 0\n"
    "               getblockhash,0\n"
    "\n"
    "Named results can be queried with a non-quoted key string in brackets using the parenthesized syntax.\n"
    "   example:    getblock(getblockhash(0) 1)[tx]\n"
    "\n"
    "Results without keys can be queried with an integer in brackets using the parenthesized syntax.\n"
    "   example:    getblock(getblockhash(0),1)[tx][0]\n"
    "\n"};

} // namespace

// The first tests call the executor directly on the test thread, where a reply arrives before
// request returns. Only the last one moves it to a thread and needs an event loop.
class RPCExecutorTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QtTest runs this first and then calls replies once per row. Column names and types must
    // match the QFETCH lines there; the category is an int because the signal carries it as one.
    void replies_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("category");
        QTest::addColumn<QString>("text");

        QTest::newRow("help-console") << "help-console" << int(RPCConsole::Reply) << HELP_CONSOLE;
        // A string result is shown bare, without JSON quotes; objects and arrays are written as
        // JSON indented by two.
        QTest::newRow("string result") << "getblockhash 0" << int(RPCConsole::Reply) << QString::fromLatin1(RpcFakeNode::BLOCK_HASH);
        QTest::newRow("object result") << "getblock(getblockhash(0) 1)" << int(RPCConsole::Reply) << QString::fromStdString(RpcFakeNode::Block().Write(2));
        // An empty text is still a reply: replies demands exactly one signal for this row as well.
        QTest::newRow("empty result") << "empty" << int(RPCConsole::Reply) << QString{};
        // The end of the line closes an open call.
        QTest::newRow("unclosed call") << "getblockhash(0" << int(RPCConsole::Reply) << QString::fromLatin1(RpcFakeNode::BLOCK_HASH);
        QTest::newRow("unbalanced quote") << "getblockhash(\"0" << int(RPCConsole::Error) << "Parse error: unbalanced ' or \"";
        // The C++ escape leaves one backslash at the end of the line. It has nothing to escape, so
        // the parse stays incomplete, just as with an open quote.
        QTest::newRow("trailing backslash") << "getblockhash 0\\" << int(RPCConsole::Error) << "Parse error: unbalanced ' or \"";
        // The short form "message (code n)" needs an error object with a string message and an int
        // code. The next rows each break that condition and get the error back as compact JSON
        // instead.
        QTest::newRow("JSON-RPC error") << "nosuchmethod" << int(RPCConsole::Error) << "Method not found (code -32601)";
        // The single quotes keep the JSON together as one argument despite its space and double
        // quotes.
        QTest::newRow("message not a string") << "throwjson '{\"message\": 5}'" << int(RPCConsole::Error) << "{\"message\":5}";
        QTest::newRow("code not an int") << "throwjson '{\"code\": \"x\", \"message\": \"m\"}'" << int(RPCConsole::Error) << "{\"code\":\"x\",\"message\":\"m\"}";
        // 4294967296 is 2^32, one more than 32 bits can hold. Cut down to an int it would read as
        // code 0, so the whole object is shown instead.
        QTest::newRow("code beyond an int") << "throwjson '{\"code\": 4294967296, \"message\": \"m\"}'" << int(RPCConsole::Error) << "{\"code\":4294967296,\"message\":\"m\"}";
        QTest::newRow("error without members") << "throwjson '\"plain\"'" << int(RPCConsole::Error) << "\"plain\"";
        QTest::newRow("standard exception") << "runtimeerror" << int(RPCConsole::Error) << "Error: broken";
        // The two commas leave an empty argument between them, which is refused rather than
        // skipped.
        QTest::newRow("syntax error") << "echo a,,b" << int(RPCConsole::Error) << "Error: Invalid Syntax";
        // The argument is turned into JSON before the call, and a bare x is not valid JSON.
        QTest::newRow("conversion error") << "getblockhash x" << int(RPCConsole::Error) << "Error: Error parsing JSON: x";
        // Only the line itself is the console's own command.
        QTest::newRow("help-console called") << "help-console()" << int(RPCConsole::Error) << "Method not found (code -32601)";
    }
    void replies()
    {
        QFETCH(QString, line);
        QFETCH(int, category);
        QFETCH(QString, text);
        RpcFakeNode node;
        RPCExecutor executor{node};
        // Must exist before the request: the executor lives on this thread, so the reply is
        // emitted inside the call and a later spy would miss it.
        QSignalSpy spy{&executor, &RPCExecutor::reply};
        executor.request(line, QString{});
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), category);
        QCOMPARE(spy.at(0).at(1).toString(), text);
    }

    void helpConsoleCallsNothing()
    {
        RpcFakeNode node;
        RPCExecutor executor{node};
        executor.request(QStringLiteral("help-console"), QStringLiteral("w"));
        QVERIFY(node.rpcCalls().empty());
    }

    // The meta-object fixes the names and types that string-based connections and invocations rely
    // on, so a changed parameter type shows up here.
    void signalAndSlotSignatures()
    {
        const QMetaObject& meta{RPCExecutor::staticMetaObject};
        // moc lists signals before slots, so the class's first own method is the signal and the
        // next one the slot.
        const QMetaMethod reply{meta.method(meta.methodOffset())};
        QCOMPARE(reply.methodType(), QMetaMethod::Signal);
        QCOMPARE(reply.methodSignature(), QByteArray{"reply(int,QString)"});
        // The extra parentheses are needed: QCOMPARE is a macro, and the comma inside the braces
        // would otherwise split its argument.
        QCOMPARE(reply.parameterNames(), (QList<QByteArray>{"category", "command"}));
        const QMetaMethod request{meta.method(meta.methodOffset() + 1)};
        QCOMPARE(request.methodType(), QMetaMethod::Slot);
        QCOMPARE(request.methodSignature(), QByteArray{"request(QString,QString)"});
        QCOMPARE(request.parameterNames(), (QList<QByteArray>{"command", "wallet_name"}));
    }

    void requestsAreAnsweredInOrderOnTheConsoleThread()
    {
        RpcFakeNode node;
        QThread thread;
        // Created without a parent, because an object with a parent cannot be moved to another
        // thread. The QPointer becomes null on deletion, which the end of the test waits for.
        QPointer<RPCExecutor> executor{new RPCExecutor{node}};
        executor->moveToThread(&thread);
        connect(&thread, &QThread::finished, executor, &QObject::deleteLater);
        thread.start();
        // The context object makes this run on the executor's thread. It is queued ahead of the
        // requests, so the name is set before the first call is recorded.
        QTimer::singleShot(0, executor, [] { util::SetCurrentThreadName("qt-rpcconsole"); });

        std::vector<std::pair<int, QString>> replies;
        std::vector<bool> on_console_thread;
        // A direct connection runs on the emitting thread, which is what this records. It is
        // connected before the queued one below, so for each reply its entry is written before the
        // test thread can count that reply, and the vector needs no lock.
        connect(executor, &RPCExecutor::reply, executor, [&](int, const QString&) { on_console_thread.push_back(QThread::currentThread() == &thread); }, Qt::DirectConnection);
        // The receiver lives on the test thread, so these replies are queued and arrive only while
        // qWaitFor runs the event loop.
        connect(executor, &RPCExecutor::reply, this, [&](int category, const QString& text) { replies.emplace_back(category, text); });

        // The failing command stands second to show that an error does not stop the requests
        // behind it.
        const QStringList lines{"echo first", "nosuchmethod", "echo(second)", "getblockhash 0"};
        for (const QString& line : lines) {
            RPCExecutor* const target{executor};
            // Queued because the target lives on another thread; events for one receiver keep
            // their order. The line is captured by value, since the lambda runs after this
            // iteration is over.
            QMetaObject::invokeMethod(target, [target, line] { target->request(line, QStringLiteral("w")); });
        }
        QVERIFY(QTest::qWaitFor([&] { return replies.size() == size_t(lines.size()); }));
        const std::vector<std::pair<int, QString>> expected{
            {RPCConsole::Reply, "[\n  \"first\"\n]"},
            {RPCConsole::Error, "Method not found (code -32601)"},
            {RPCConsole::Reply, "[\n  \"second\"\n]"},
            {RPCConsole::Reply, QString::fromLatin1(RpcFakeNode::BLOCK_HASH)},
        };
        QVERIFY(replies == expected);
        QVERIFY(on_console_thread == std::vector<bool>(lines.size(), true));
        for (const RpcFakeNode::RpcCall& call : node.rpcCalls()) {
            QCOMPARE(call.thread_name, std::string{"qt-rpcconsole"});
            QCOMPARE(call.path, std::string{"/wallet/w"});
        }
        // The unknown method counts too: it reaches the node and fails there.
        QCOMPARE(node.rpcCalls().size(), size_t{4});

        // quit ends the thread's event loop and wait blocks until it has finished, which must
        // happen before the QThread object is destroyed.
        thread.quit();
        QVERIFY(thread.wait());
        // The thread's end deleted the executor.
        QVERIFY(QTest::qWaitFor([&] { return executor.isNull(); }));
    }
};

ZELTAR_GUI_TEST(RPCExecutorTests)

#include "rpcexecutor_tests.moc"
