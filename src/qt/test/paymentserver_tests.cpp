// The payment server: what each kind of incoming string leads to, the hold-back until the window
// is ready, and the single-instance channel between two servers of one process, including peers
// that misbehave on it.
#include <qt/test/guitest.h>
#include <qt/test/secondstart.h>

#include <addresstype.h>
#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <qt/paymentserver.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/zeltar.h>
#include <uint256.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// QSignalSpy keeps signal arguments as QVariants. With this declaration a spied recipient can be
// read back through value<SendCoinsRecipient>().
Q_DECLARE_METATYPE(SendCoinsRecipient)

namespace {

// Both style values are printed in hex by the helpers below, so a failed comparison shows 10000402
// against 1 at the end of the line.
constexpr unsigned int ERROR_STYLE{0x10000402U};
constexpr unsigned int WARNING_STYLE{1U};

// Compared character for character, line breaks included, so any change of the wording shown to
// the user has to be repeated here.
const QString KEP70_TEXT{QStringLiteral(
    "Cannot process payment request because KEP70 is not supported.\n"
    "Due to widespread security flaws in KEP70 it's strongly recommended that any merchant instructions to switch wallets be ignored.\n"
    "If you are receiving this error you should request the merchant provide a KEP21 compatible URI.")};

// The same address on every call, so a case can build a URI in one place and compare the recipient
// in another without passing the string along. The encoding follows the selected chain, so it must
// not be called before initTestCase() has chosen one.
QString validAddress()
{
    std::array<unsigned char, 20> bytes;
    bytes.fill(0x42);
    return QString::fromStdString(EncodeDestination(PKHash{uint160{bytes}}));
}

// The expected text is taken from the decoder itself and not spelled out, so the cases check that
// its reason is passed on unchanged and do not depend on its wording. The decoded destination is
// of no interest and is dropped.
QString decoderError(const QString& address)
{
    std::string error;
    DecodeDestination(address.toStdString(), error);
    return QString::fromStdString(error);
}

/** title, text and style of one emitted message. */
QString describeMessage(const QList<QVariant>& args)
{
    return args.at(0).toString() + QLatin1Char('|') + args.at(1).toString() + QLatin1Char('|') + QString::number(args.at(2).toUInt(), 16);
}

// Must build the string exactly as describeMessage() does, the separator and the hex style
// included, since the cases compare the two as plain text.
QString expectedMessage(const QString& title, const QString& text, unsigned int style)
{
    return title + QLatin1Char('|') + text + QLatin1Char('|') + QString::number(style, 16);
}

// Keeps the order of emission. Comparing whole lists therefore checks the number of messages and
// their sequence together with their contents.
QStringList messagesOf(const QSignalSpy& spy)
{
    QStringList out;
    for (const QList<QVariant>& args : spy) out.append(describeMessage(args));
    return out;
}

/** Writes raw bytes to the running server's name and keeps the connection until destroyed. */
std::unique_ptr<QLocalSocket> connectRaw(const QByteArray& bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    // Nothing here runs the event loop: the connection waits in the kernel's queue and the bytes
    // in the socket's buffer until the test lets the server's events run. A test can so choose
    // what happens before the server notices this peer.
    auto socket{std::make_unique<QLocalSocket>()};
    socket->connectToServer(PaymentServer::endpointPath(), mode);
    // Null stands for no connection within a second. The callers check for it before they use the
    // socket.
    if (!socket->waitForConnected(1000)) return nullptr;
    // An empty array makes a peer that connects and says nothing, which is how the tests get a
    // connection whose string comes later or never.
    if (!bytes.isEmpty()) {
        socket->write(bytes);
        socket->waitForBytesWritten(1000);
    }
    return socket;
}

// The bytes a sender puts on the channel: a four-byte big-endian length counted in bytes, then the
// text as big-endian UTF-16. For "ab" that is 00 00 00 04 00 61 00 62. The stream version is fixed
// so that both ends agree whatever Qt they are built with.
QByteArray serialised(const QString& s)
{
    QByteArray block;
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_0);
    out << s;
    return block;
}

// Asked anew on each call and not kept, because the answer changes with the data directory, its
// permissions and TMPDIR, which the cases alter as they go.
QString socketPath()
{
    return PaymentServer::endpointPath();
}

// Counts the encoded bytes, not the characters, and leaves room for the terminating zero, hence
// "less than". Where sun_path has 108 bytes, a path of 107 fits and one of 108 does not.
bool fitsSocket(const QString& path)
{
    return static_cast<size_t>(QFile::encodeName(path).size()) < sizeof(sockaddr_un::sun_path);
}

/** A raw connect to the endpoint, as a second start's first step: true when it was accepted. */
bool connectsAtOnce()
{
    // Plain system calls without Qt. The kernel completes the connect as soon as a listener has
    // room in its queue, so the result does not depend on the server's thread running its event
    // loop.
    const QByteArray path{QFile::encodeName(socketPath())};
    const int fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (fd < 0) return false;
    // Zeroed first, so the copied path is followed by its terminating zero.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    const bool accepted{::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0};
    ::close(fd);
    return accepted;
}

/** Points the node's data directory elsewhere while it lives, then back. */
struct DataDirScope {
    // An unset option is remembered as an empty string. Scopes may be nested: the inner one puts
    // back what the outer one had set.
    std::string previous;
    explicit DataDirScope(const QString& dir) : previous{globalArgs.GetOptionStringOr("-datadir", "")}
    {
        // The paths are cached once computed, so setting the option alone would leave later
        // callers with the old directory. The cache is dropped after the option is set, here and
        // in the destructor.
        globalArgs.ForceSetOption("-datadir", dir.toStdString());
        globalArgs.ForgetCachedPaths();
    }
    // Declare the scope before a server that uses the directory: locals are destroyed in reverse
    // order, so the server then still sees its own directory while it closes.
    ~DataDirScope()
    {
        globalArgs.ForceSetOption("-datadir", previous);
        globalArgs.ForgetCachedPaths();
    }
};

// Permission bits with the sticky and set-id bits, and of a link itself instead of its target. A
// missing path gives -1, and -1 & 077 is 077, so a check that others have no access fails for
// something that does not exist.
int ModeOf(const QString& path)
{
    struct stat st{};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

} // namespace

// The cases share one process: its environment, its arguments, the static set of pending URIs and,
// unless a case chooses otherwise, one endpoint path. A server therefore has to be gone before the
// next case starts its own. It lives on the stack or in an inner scope for that reason.
class PaymentServerTests : public QObject
{
    Q_OBJECT

    QTemporaryDir m_datadir;
    /** TMPDIR for every case, so a short folder is never made in the machine's own. */
    QTemporaryDir m_tmpdir;
    // Both saved values are null when the variable was not set, which differs from one set to an
    // empty string. cleanupTestCase() relies on this to tell unsetting from restoring.
    QByteArray m_runtime_dir;
    QByteArray m_previous_tmpdir;

private Q_SLOTS:
    // Runs once before all cases. The environment is changed before anything asks for a path, so
    // no case sees the folders of the session the tests run in.
    void initTestCase()
    {
        // The session's runtime folder is one more place a hand-over looks in; each case chooses its own.
        m_runtime_dir = qgetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_RUNTIME_DIR");
        m_previous_tmpdir = qgetenv("TMPDIR");
        // QDir::tempPath() reads this variable, so temporary folders the cases make from here on
        // lie below m_tmpdir as well.
        qputenv("TMPDIR", QFile::encodeName(m_tmpdir.path()));
        qRegisterMetaType<SendCoinsRecipient>();
        // Regtest also decides the network folder's name, which the cases write out as "/regtest",
        // and the form of the addresses.
        SelectChainParams(ChainType::REGTEST);
        globalArgs.ForgetCachedPaths();
        globalArgs.ForceSetOption("-datadir", m_datadir.path().toStdString());
        // The endpoint normally goes into the network folder or below it, so the folder has to
        // exist before the first server starts.
        QDir().mkpath(m_datadir.path() + "/regtest");
    }

    // Runs after each case and each data row, failed ones too. A QVERIFY or QCOMPARE that fails
    // leaves its function at once, and strings left in the static set would be shown by the next
    // case's uiReady().
    void cleanup()
    {
        PaymentServer::pendingURIs().clear();
    }

    void cleanupTestCase()
    {
        // No unsetting is needed in the other case: initTestCase() took the variable away, and the
        // cases that set it end by unsetting it.
        if (!m_runtime_dir.isNull()) qputenv("XDG_RUNTIME_DIR", m_runtime_dir);
        if (m_previous_tmpdir.isNull()) {
            qunsetenv("TMPDIR");
        } else {
            qputenv("TMPDIR", m_previous_tmpdir);
        }
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }

    // A row holds an input, the exact messages in order, and the address that must come out. An
    // empty address means that no request may be emitted.
    void stringsLeadToMessagesOrRecipients_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QString>("recipient");

        const QString address{validAddress()};
        const QString uri_title{QStringLiteral("URI handling")};
        QTest::newRow("double slash") << "zeltar://x"
                                      << QStringList{expectedMessage(uri_title, "'zeltar://' is not a valid URI. Use 'zeltar:' instead.", ERROR_STYLE)} << QString{};
        // The address is good here. A "req-" parameter the parser does not know is enough to make
        // the whole URI invalid, and this gives a warning, where the address errors below are
        // errors.
        QTest::newRow("unparsable") << "zeltar:" + address + "?req-unknown=1"
                                    << QStringList{expectedMessage(uri_title, "URI cannot be parsed! This can be caused by an invalid Zeltar address or malformed URI parameters.", WARNING_STYLE)}
                                    << QString{};
        // Two messages from one string, and the order counts: first the warning about the
        // unsupported request, then the decoder's reason for the address. With a valid address in
        // its place the second would not apply.
        QTest::newRow("invalid address with r") << "zeltar:notanaddress?r=https%3A%2F%2Fexample.invalid"
                                                << QStringList{expectedMessage(uri_title, KEP70_TEXT, WARNING_STYLE),
                                                               expectedMessage(uri_title, decoderError("notanaddress"), ERROR_STYLE)}
                                                << QString{};
        QTest::newRow("invalid address") << "zeltar:notanaddress"
                                         << QStringList{expectedMessage(uri_title, decoderError("notanaddress"), ERROR_STYLE)} << QString{};
        QTest::newRow("valid") << "zeltar:" + address + "?amount=1" << QStringList{} << address;
        // The scheme is matched without regard to case, while the address after it is passed on as
        // written.
        QTest::newRow("upper-case scheme") << "ZELTAR:" + address << QStringList{} << address;
        // Neither a URI nor the name of an existing file: it is dropped without a message.
        QTest::newRow("other text") << "hello" << QStringList{} << QString{};
    }

    void stringsLeadToMessagesOrRecipients()
    {
        QFETCH(QString, input);
        QFETCH(QStringList, messages);
        QFETCH(QString, recipient);

        // With false the server does not listen, so the row touches no endpoint and only the
        // string handling is at work.
        PaymentServer server(nullptr, false);
        // Without this the string would be held back and neither spy would see anything.
        server.uiReady();
        QSignalSpy message_spy(&server, &PaymentServer::message);
        QSignalSpy request_spy(&server, &PaymentServer::receivedPaymentRequest);
        // Handled within the call, so the spies are complete when it returns and the checks need
        // not wait.
        server.handleURIOrFile(input);
        QCOMPARE(messagesOf(message_spy), messages);
        QCOMPARE(request_spy.count(), recipient.isEmpty() ? 0 : 1);
        // The count of 1 was checked just before. Without the condition, at(0) would read from an
        // empty spy in the rows that expect no request.
        if (!recipient.isEmpty()) QCOMPARE(request_spy.at(0).at(0).value<SendCoinsRecipient>().address, recipient);
    }

    void existingFilesAreRefusedAsPaymentRequests()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath("zeltar:"));
        QFile file(dir.path() + "/zeltar:/x");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const QString previous{QDir::currentPath()};
        // The relative reading of the string works only with this as the working directory.
        QVERIFY(QDir::setCurrent(dir.path()));

        PaymentServer server(nullptr, false);
        server.uiReady();
        QSignalSpy message_spy(&server, &PaymentServer::message);
        const QString file_message{expectedMessage("Payment request file handling", KEP70_TEXT, WARNING_STYLE)};
        server.handleURIOrFile(file.fileName());
        // The double-slash error does not end the file test.
        server.handleURIOrFile("zeltar://x");
        // Put back before the comparison, since a failing QCOMPARE returns and would leave the
        // process in a folder that is about to be deleted.
        QDir::setCurrent(previous);
        // Three messages from two strings: one for the absolute file name, then the double-slash
        // error and the file message for the string that is both.
        QCOMPARE(messagesOf(message_spy),
                 (QStringList{file_message, expectedMessage("URI handling", "'zeltar://' is not a valid URI. Use 'zeltar:' instead.", ERROR_STYLE), file_message}));
    }

    void fileOpenEventsAreHandledAndConsumed()
    {
        QObject application_stand_in;
        PaymentServer server(&application_stand_in, false);
        server.uiReady();
        QSignalSpy request_spy(&server, &PaymentServer::receivedPaymentRequest);
        QSignalSpy message_spy(&server, &PaymentServer::message);

        QFileOpenEvent by_url(QUrl("zeltar:" + validAddress()));
        // The filter is called directly here, so its return value can be seen: true means the
        // event is consumed and goes no further.
        QVERIFY(server.eventFilter(&application_stand_in, &by_url));
        QCOMPARE(request_spy.count(), 1);

        // An event with neither a URL nor a file name is consumed too, but leads to nothing: the
        // request count stays at 1 and no message is emitted.
        QFileOpenEvent empty{QString{}};
        QVERIFY(server.eventFilter(&application_stand_in, &empty));
        QCOMPARE(request_spy.count(), 1);
        QCOMPARE(message_spy.count(), 0);

        // Installed on its parent: the parent's file-open events reach it.
        QFileOpenEvent by_name("zeltar:" + validAddress());
        // Sent to the parent, not to the filter: the count goes to 2 only because the server
        // installed itself on its parent when it was constructed.
        QCoreApplication::sendEvent(&application_stand_in, &by_name);
        QCOMPARE(request_spy.count(), 2);

        QEvent other(QEvent::User);
        // An event of another kind must be let through, or the application object would stop
        // receiving its own events.
        QVERIFY(!server.eventFilter(&application_stand_in, &other));
    }

    void commandLineAndEarlyStringsWaitForUiReady()
    {
        const QString uri{"zeltar:" + validAddress() + "?amount=1"};
        const QString upper{"ZELTAR:" + validAddress() + "?amount=2"};
        // Six arguments of which two are kept: the program name and the path have no scheme, the
        // one with a leading dash is no URI, and the repeated URI counts once. The upper-case
        // scheme is accepted here as well.
        std::vector<std::string> args{"zeltar-qt", "-zeltar:" + validAddress().toStdString(), uri.toStdString(), upper.toStdString(), uri.toStdString(), "/etc/hostname"};
        // The pointers refer to the strings in args, which must not be changed or resized while
        // argv is in use.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        // Static, and called before any server exists: the strings wait in the shared set for
        // whichever server first reaches uiReady().
        PaymentServer::collectCommandLineURIs(static_cast<int>(argv.size()), argv.data());
        QCOMPARE(PaymentServer::pendingURIs(), (PendingUris{uri, upper}));

        QObject application_stand_in;
        PaymentServer server(&application_stand_in, false);
        QSignalSpy request_spy(&server, &PaymentServer::receivedPaymentRequest);
        const QString from_window{"zeltar:" + validAddress() + "?amount=3"};
        // Before uiReady() a string from the window and one from a desktop event join the same set
        // as the command line's, so nothing is emitted yet.
        server.handleURIOrFile(from_window);
        QFileOpenEvent from_desktop(QUrl("zeltar:" + validAddress() + "?amount=4"));
        QCoreApplication::sendEvent(&application_stand_in, &from_desktop);
        QCOMPARE(request_spy.count(), 0);

        // Shows what has gathered and empties the set, all within the call.
        server.uiReady();
        QVERIFY(PaymentServer::pendingURIs().isEmpty());
        QList<qint64> amounts;
        for (const QList<QVariant>& args_of : request_spy) amounts.append(args_of.at(0).value<SendCoinsRecipient>().amount);
        // Sorted because the order in which the held strings are handled is not part of what is
        // checked. Amounts of 1 to 4 come out as that many times 100000000.
        std::sort(amounts.begin(), amounts.end());
        QCOMPARE(amounts, (QList<qint64>{100000000, 200000000, 300000000, 400000000}));

        // From now on strings are handled as they come.
        server.handleURIOrFile(uri);
        // The same URI was already shown once. Duplicates are merged only while strings wait, so a
        // later one counts as a new request, the fifth.
        QCOMPARE(request_spy.count(), 5);
    }

    void handsUrisToARunningInstance()
    {
        const QString uri{"zeltar:" + validAddress() + "?amount=1"};
        PaymentServer::pendingURIs() = {uri};
        // Nothing is listening yet. The hand-over reports failure and the string stays in the set,
        // so that this start can still show it itself.
        QVERIFY(!PaymentServer::sendToRunningInstance());
        QCOMPARE(PaymentServer::pendingURIs(), PendingUris{uri});

        {
            QObject app_a;
            PaymentServer running(&app_a, true);
            QVERIFY(running.isListening());
            // Owner only: nobody else on the machine may feed this wallet URIs.
            struct stat st{};
            QCOMPARE(::stat(QFile::encodeName(socketPath()).constData(), &st), 0);
            // The mask 077 covers every right of the group and of others. One bit left in it would
            // let another account reach the socket.
            QCOMPARE(st.st_mode & 077, 0U);

            // The listener holds the string back like any other until its window is ready (sender
            // and listener share this process's set, which the sender emptied first), and says it took it.
            QVERIFY(SendPendingFromAnotherStart());
            QCOMPARE(PaymentServer::pendingURIs(), PendingUris{uri});

            QSignalSpy request_spy(&running, &PaymentServer::receivedPaymentRequest);
            running.uiReady();
            // The string sent before the window was ready comes out now, exactly once.
            QCOMPARE(request_spy.count(), 1);

            const QString second{"zeltar:" + validAddress() + "?amount=2"};
            PaymentServer::pendingURIs() = {second};
            QVERIFY(SendPendingFromAnotherStart());
            // The answer may reach the sender before this spy is looked at, so the check lets the
            // event loop run until the request has arrived.
            QTRY_COMPARE(request_spy.count(), 2);
            QCOMPARE(request_spy.at(1).at(0).value<SendCoinsRecipient>().amount, 200000000);
            // Sender and listener use one set in this process, so it is emptied by hand to leave
            // no trace for what follows.
            PaymentServer::pendingURIs().clear();
        }
        // An orderly end removes the socket file, so a later start does not have to find out that
        // it is stale.
        QVERIFY(!QFile::exists(socketPath()));
    }

    // The answer waits for the recipient's fate: taken only once the handler has it somewhere it
    // will be shown; a string that leads to a message is taken, as the user is told about it.
    void theAnswerFollowsWhatBecameOfTheUri()
    {
        QObject app_a;
        PaymentServer running(&app_a, true);
        running.uiReady();
        bool handler_takes{false};
        QStringList handled;
        // The handler's return value decides the answer to the sender. Both locals are captured by
        // reference, so the case can change the outcome between two hand-overs and count the
        // calls.
        running.setRecipientHandler([&](const SendCoinsRecipient& r) {
            handled.append(r.address);
            return handler_takes;
        });
        QSignalSpy message_spy(&running, &PaymentServer::message);
        const QString uri{"zeltar:" + validAddress() + "?amount=4"};

        PaymentServer::pendingURIs() = {uri};
        QVERIFY(!SendPendingFromAnotherStart());
        // Refused, not read silently: the sender keeps it, waits for this program or says why.
        QCOMPARE(PaymentServer::pendingURIs(), PendingUris{uri});
        // A refusal is an answer. It must not be confused with an endpoint that read the string
        // and said nothing, or the sender would stop offering it.
        QVERIFY(!PaymentServer::readWithoutAnswer());
        QCOMPARE(handled, QStringList{validAddress()});

        handler_takes = true;
        // The set still holds the URI from the refused attempt, so this sends the same string
        // again. The handler is called a second time and accepts it.
        QVERIFY(SendPendingFromAnotherStart());
        QCOMPARE(handled.size(), 2);

        PaymentServer::pendingURIs() = {QStringLiteral("zeltar:notanaddress")};
        QVERIFY(SendPendingFromAnotherStart());
        QTRY_COMPARE(message_spy.count(), 1);
        // The address cannot be decoded, so there is no recipient and the handler is not asked:
        // its count stays at 2, while the sender is still told that the string was taken.
        QCOMPARE(handled.size(), 2);
    }

    // A stop is requested on another thread (the RPC server's, a signal's) while the GUI thread is
    // busy: the endpoint refuses at once, and a string read afterwards from a connection made
    // before is not answered, so its sender knows it was not taken and shows it itself.
    void aStopRequestRefusesHandOversAtOnce()
    {
        QObject app_a;
        PaymentServer running(&app_a, true);
        running.uiReady();
        QSignalSpy request_spy(&running, &PaymentServer::receivedPaymentRequest);
        // Shows that the endpoint accepts before the request, so the later refusal is due to the
        // request and not to a server that never listened.
        QVERIFY(connectsAtOnce());
        const QString uri{"zeltar:" + validAddress() + "?amount=3"};
        std::unique_ptr<QLocalSocket> early{connectRaw({})};
        QVERIFY(early);
        // Accepted connections become children of the server, which makes them visible here.
        // Accepting needs the event loop, which this macro runs while it waits.
        QTRY_VERIFY(!running.findChildren<QLocalSocket*>().isEmpty());

        // Joined at once, so the request is complete while this thread has handled no event.
        // refuseConnections() has to take effect from the calling thread alone.
        std::thread stopper{[&running] { running.refuseConnections(); }};
        stopper.join();
        // Without the GUI thread's help: no event has run since.
        QVERIFY(!connectsAtOnce());
        // handOver() returns the strings that were not taken. Getting the whole list back tells
        // the sender that it still has to deal with every one of them.
        QCOMPARE(PaymentServer::handOver({uri}), QStringList{uri});

        // The early connection's string arrives after the request.
        early->write(serialised(uri));
        early->waitForBytesWritten(1000);
        // The server reads the late string, emits nothing and lets the connection go, so no socket
        // stays behind as its child.
        QTRY_VERIFY(running.findChildren<QLocalSocket*>().isEmpty());
        QCOMPARE(request_spy.count(), 0);
        // stopListening() belongs to the server's own thread and completes the stop: from here
        // isListening() is false as well.
        running.stopListening();
        QVERIFY(!running.isListening());
        QVERIFY(!connectsAtOnce());
    }

    // An answer is what makes a hand-over: an endpoint that reads the string and closes took nothing.
    void aHandOverCountsOnlyWithTheAnswer()
    {
        // An ordinary local server in the payment server's place, which makes it possible to read
        // the string and close without the answer byte.
        QLocalServer silent;
        QVERIFY(silent.listen(socketPath()));
        QByteArray received;
        connect(&silent, &QLocalServer::newConnection, [&] {
            QLocalSocket* peer{silent.nextPendingConnection()};
            connect(peer, &QLocalSocket::readyRead, [&received, peer] {
                received += peer->readAll();
                peer->abort();
            });
        });
        const QString uri{"zeltar:" + validAddress()};
        PaymentServer::pendingURIs() = {uri};
        QVERIFY(!SendPendingFromAnotherStart());
        QCOMPARE(PaymentServer::pendingURIs(), PendingUris{uri});
        // Exactly one serialised string arrived: this fixes the format on the channel and shows
        // that the sender did deliver it, so the failure comes from the missing answer alone.
        QCOMPARE(received, serialised(uri));
        PaymentServer::pendingURIs().clear();
    }

    // An instance of an older build reads the string, shows it and closes without a word: the
    // start waiting for the lock must not hand it the same string again and again, which would
    // add the payment once more each time. A new instance at the name is another program.
    void anEndpointThatReadsWithoutAnsweringIsNotSentTheStringAgain()
    {
        const QString older_uri{"zeltar:" + validAddress() + "?amount=4"};
        int strings_read{0};
        {
            // In a scope of its own, because the name has to be free before a payment server can
            // listen on it further down.
            QLocalServer older;
            QVERIFY(older.listen(socketPath()));
            connect(&older, &QLocalServer::newConnection, [&] {
                QLocalSocket* peer{older.nextPendingConnection()};
                // Each connection gathers its own bytes. The buffer lives on the heap as it must
                // outlast this lambda, and it goes when the socket is destroyed.
                auto* received{new QByteArray};
                connect(peer, &QObject::destroyed, [received] { delete received; });
                connect(peer, &QLocalSocket::readyRead, [&, received, peer] {
                    *received += peer->readAll();
                    // The string may come in pieces. Only a complete one is counted, and until
                    // then the connection stays open.
                    if (*received != serialised(older_uri)) return;
                    ++strings_read;
                    peer->abort();
                    // The socket is emitting the signal that runs this code, so it may not be
                    // deleted directly.
                    peer->deleteLater();
                });
            });
            const QString& uri{older_uri};
            for (int attempt{0}; attempt < 3; ++attempt) {
                // The set is filled again for each attempt, as a start that keeps trying would do.
                // The string must remain with the sender each time, although only the first
                // attempt delivers it.
                PaymentServer::pendingURIs() = {uri};
                QVERIFY(!SendPendingFromAnotherStart());
                QCOMPARE(PaymentServer::pendingURIs(), PendingUris{uri});
            }
            // Three attempts, one delivery: after the first silent close the sender remembers this
            // endpoint and does not send the string to it again.
            QCOMPARE(strings_read, 1);
            QVERIFY(PaymentServer::readWithoutAnswer());
        }

        // A stopping instance says it does not take the string, to a connection it had taken as to
        // one still waiting to be accepted when it closes: it is no older build.
        QObject app_a;
        const QString uri{"zeltar:" + validAddress() + "?amount=5"};
        // Held by pointer so that it can be destroyed before the next server takes over the same
        // name.
        auto stopping{std::make_unique<PaymentServer>(&app_a, true)};
        stopping->uiReady();
        QSignalSpy refused_spy(stopping.get(), &PaymentServer::receivedPaymentRequest);
        // Opened for reading too, since the answer byte is read from it below. The default mode
        // can only write.
        std::unique_ptr<QLocalSocket> early{connectRaw({}, QIODevice::ReadWrite)};
        QVERIFY(early);
        QTRY_VERIFY(!stopping->findChildren<QLocalSocket*>().isEmpty());
        // No event runs between this and stopListening(), so the connection and its string are
        // still in the kernel's queue when the server stops.
        std::unique_ptr<QLocalSocket> queued{connectRaw(serialised(uri), QIODevice::ReadWrite)};
        QVERIFY(queued);
        stopping->stopListening();
        QVERIFY(!connectsAtOnce());
        QTRY_VERIFY(queued->bytesAvailable() > 0);
        // A zero byte says the string was not taken. A connection closed without any byte would
        // look like the endpoint above, which reads and never answers.
        QCOMPARE(queued->read(1), QByteArray(1, '\x00'));
        // This connection was accepted long before, but its string comes only after the stop. It
        // gets the same refusal and is not silently dropped.
        early->write(serialised(uri));
        QTRY_VERIFY(early->bytesAvailable() > 0);
        QCOMPARE(early->read(1), QByteArray(1, '\x00'));
        QTRY_VERIFY(stopping->findChildren<QLocalSocket*>().isEmpty());
        QCOMPARE(refused_spy.count(), 0);
        // Frees the name for the next server, which would otherwise find this one in its place.
        stopping.reset();

        PaymentServer running(&app_a, true);
        running.uiReady();
        QSignalSpy request_spy(&running, &PaymentServer::receivedPaymentRequest);
        PaymentServer::pendingURIs() = {uri};
        // The URI the stopped instance refused is now delivered: neither that refusal nor the
        // earlier silent endpoint at this name keeps the sender from trying the new one.
        QVERIFY(SendPendingFromAnotherStart());
        QTRY_COMPARE(request_spy.count(), 1);
        QVERIFY(!PaymentServer::readWithoutAnswer());
        PaymentServer::pendingURIs().clear();
    }

    // Each row is a peer that never completes a string, and either leaves or stays connected. The
    // rows of 1 to 3 bytes stop inside the four-byte length, the last two inside the text.
    void misbehavingPeersNeverHoldTheGuiThread_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("close");
        QByteArray short_of_length{serialised("zeltar:" + validAddress())};
        // Two bytes are one UTF-16 unit: the length still announces the full text while its last
        // character is missing.
        short_of_length.chop(2);
        QTest::newRow("connect and close") << QByteArray{} << true;
        QTest::newRow("1 byte, silent") << QByteArray(1, '\0') << false;
        QTest::newRow("2 bytes, silent") << QByteArray(2, '\0') << false;
        QTest::newRow("3 bytes, silent") << QByteArray(3, '\0') << false;
        QTest::newRow("string shorter than its length, closed") << short_of_length << true;
        QTest::newRow("string shorter than its length, silent") << short_of_length << false;
    }

    void misbehavingPeersNeverHoldTheGuiThread()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, close);

        QObject app_a;
        PaymentServer running(&app_a, true);
        // Shortened so that the rows with a silent peer reach the deadline well within the time
        // the waiting macros allow.
        running.setReadTimeoutForTesting(std::chrono::milliseconds{300});
        running.uiReady();
        QSignalSpy message_spy(&running, &PaymentServer::message);
        QSignalSpy request_spy(&running, &PaymentServer::receivedPaymentRequest);

        // Ticks count turns of the event loop. A read that blocked this thread would stop them,
        // which is how the case notices one.
        int ticks{0};
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        ticker.start(5);

        std::unique_ptr<QLocalSocket> peer{connectRaw(bytes)};
        QVERIFY(peer);
        if (close) {
            peer->disconnectFromServer();
        } else {
            // The connection is open and unfinished, and the event loop goes on.
            QTRY_VERIFY(!running.findChildren<QLocalSocket*>().isEmpty());
            const int ticks_while_open{ticks};
            // More than five further ticks at 5 ms each take some 30 ms, well below the 300 ms
            // deadline, so they fall into the time when the connection is open and incomplete.
            QTRY_VERIFY(ticks > ticks_while_open + 5);
        }
        // Closed after the peer left or at the read deadline.
        QTRY_VERIFY(running.findChildren<QLocalSocket*>().isEmpty());
        // An incomplete string leads to nothing visible, neither a request nor a message to the
        // user.
        QCOMPARE(request_spy.count(), 0);
        QCOMPARE(message_spy.count(), 0);

        // The server still takes the next well-behaved peer.
        PaymentServer::pendingURIs() = {"zeltar:" + validAddress()};
        QVERIFY(SendPendingFromAnotherStart());
        QTRY_COMPARE(request_spy.count(), 1);
    }

    void aStringArrivingInPiecesIsHandledWhenComplete()
    {
        QObject app_a;
        PaymentServer running(&app_a, true);
        running.uiReady();
        QSignalSpy request_spy(&running, &PaymentServer::receivedPaymentRequest);
        const QByteArray whole{serialised("zeltar:" + validAddress())};

        // The cuts are chosen to be awkward. Three bytes are not yet a whole length. Bytes 3 to 12
        // complete it and add nine bytes of text, four and a half characters. The rest begins in
        // the middle of a character.
        std::unique_ptr<QLocalSocket> peer{connectRaw(whole.left(3))};
        QVERIFY(peer);
        // Lets the server read this piece before the next one is sent. Without the pause all the
        // pieces could arrive together and the case would test nothing.
        QTest::qWait(50);
        peer->write(whole.mid(3, 10));
        peer->waitForBytesWritten(1000);
        QTest::qWait(50);
        // The length is known by now but the text is not complete, so the server must keep what it
        // has and go on waiting.
        QCOMPARE(request_spy.count(), 0);
        peer->write(whole.mid(13));
        peer->waitForBytesWritten(1000);
        QTRY_COMPARE(request_spy.count(), 1);
    }

    void aSecondServerLeavesTheRunningOneAlone()
    {
        // Two parents, since each server installs itself as a filter on its own.
        QObject app_a, app_b;
        PaymentServer running(&app_a, true);
        running.uiReady();
        QVERIFY(running.isListening());
        {
            // Finds a living instance at the name, so it must not take the socket file for a stale
            // one and replace it.
            PaymentServer second(&app_b, true);
            QVERIFY(!second.isListening());
        }
        // The second server has been destroyed by now. Had it removed the file on its way out, the
        // first would go on listening where nobody could find it.
        QVERIFY(QFile::exists(socketPath()));
        QSignalSpy request_spy(&running, &PaymentServer::receivedPaymentRequest);
        PaymentServer::pendingURIs() = {"zeltar:" + validAddress()};
        QVERIFY(SendPendingFromAnotherStart());
        QTRY_COMPARE(request_spy.count(), 1);
    }

    void aServerThatCannotListenSaysSo()
    {
        // A directory at the endpoint's name: nothing removes it and no socket can be made there.
        QVERIFY(QDir().mkdir(socketPath()));
        // Set up before the server, because the failure is reported from within the constructor.
        DialogRecorder boxes;
        {
            PaymentServer server(nullptr, true);
            QVERIFY(!server.isListening());
        }
        // Removed before the comparisons, so that a failing one cannot leave the directory in the
        // way of the next case.
        QVERIFY(QDir().rmdir(socketPath()));
        const std::vector<DialogRecorder::Record> records{boxes.records()};
        QCOMPARE(records.size(), size_t{1});
        QCOMPARE(records[0].icon, int(QMessageBox::Critical));
        QCOMPARE(records[0].title, QStringLiteral("Payment request error"));
        QCOMPARE(records[0].text, QStringLiteral("Cannot start zeltar: click-to-pay handler"));
    }

    void theEndpointIsInADirectoryOfThisUserAlone()
    {
        const QString net_dir{m_datadir.path() + "/regtest"};
        const QString name{singleInstanceServerName()};
        // The folder name carries the effective user id, so accounts that share a temporary
        // directory do not compete for one name.
        const QString short_dir{m_tmpdir.path() + QStringLiteral("/zeltar-%1").arg(::geteuid())};
        const QString own_dir{net_dir + "/gui-endpoint"};
        QTemporaryDir runtime;
        QTemporaryDir shared;
        // The modes are set explicitly, so the rows do not depend on how the folders were created
        // or on the umask.
        QVERIFY(::chmod(QFile::encodeName(runtime.path()).constData(), 0700) == 0);
        QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 0755) == 0);
        // One arrangement of runtime folder and data directory, with the folder the endpoint must
        // then be in. A null runtime folder means that the variable is not set at all.
        struct Case {
            QByteArray runtime_dir;
            /** Of the data directory and its network folder, which must keep it. */
            int data_mode;
            QString dir;
            /** Something not this user's alone is where the short folder goes. */
            bool short_folder_taken{false};
        };
        // The mode decides. With 0700 the network folder itself serves. With 0710, 0750 or 0755
        // others can get in but not write, so a private folder inside it is used. With 0770 the
        // group could replace that folder, so the endpoint moves to the short one.
        const std::vector<Case> cases{
            {{}, 0700, net_dir},
            // The session's runtime folder moves nothing: another start may have none, or another.
            {QFile::encodeName(runtime.path()), 0700, net_dir},
            {QFile::encodeName(runtime.path()), 0750, own_dir},
            {QFile::encodeName(shared.path()), 0700, net_dir},
            {"relative/run", 0700, net_dir},
            {QFile::encodeName(runtime.path() + "/missing"), 0700, net_dir},
            // A data directory a group may read (for the cookie) is left as it is: a private folder of
            // its own holds the endpoint, whatever another user put where the short folder goes.
            {{}, 0750, own_dir},
            {{}, 0755, own_dir},
            {QFile::encodeName(shared.path()), 0710, own_dir},
            {{}, 0750, own_dir, true},
            // One a group may write in could have that folder swapped.
            {{}, 0770, short_dir},
        };
        for (const Case& c : cases) {
            const QByteArray what{(c.runtime_dir.isNull() ? QByteArray{"no runtime folder"} : c.runtime_dir) + ", data directory " + QByteArray::number(c.data_mode, 8)};
            if (c.runtime_dir.isNull()) {
                qunsetenv("XDG_RUNTIME_DIR");
            } else {
                qputenv("XDG_RUNTIME_DIR", c.runtime_dir);
            }
            // Both levels get the mode, so the row describes the whole data directory and not only
            // its lowest folder.
            for (const QString& dir : {m_datadir.path(), net_dir}) QVERIFY(::chmod(QFile::encodeName(dir).constData(), c.data_mode) == 0);
            if (c.short_folder_taken) {
                // An earlier row or case may have left the short folder behind. The result is not
                // checked, as there may be nothing to remove.
                QDir().rmdir(short_dir);
                // Opening for writing creates an empty file where the folder would go. The
                // temporary QFile closes it at once and the file stays.
                QVERIFY(QFile(short_dir).open(QIODevice::WriteOnly));
            }
            DialogRecorder boxes;
            // Looked up before any server exists, so the choice depends on the folders alone and a
            // second start comes to the same one.
            QCOMPARE(PaymentServer::endpointPath(), c.dir + "/" + name);
            {
                QObject app_a, app_b;
                PaymentServer running(&app_a, true);
                QVERIFY2(running.isListening(), what.constData());
                running.uiReady();
                QCOMPARE(ModeOf(socketPath()) & 077, 0);
                QCOMPARE(ModeOf(c.dir) & 077, 0);
                // QLocalServer puts a bare name into the temporary directory. Nothing may turn up
                // there, so the server has to listen on the full path.
                QVERIFY(!QFile::exists(QDir(QDir::tempPath()).filePath(name)));
                // A second instance finds the first.
                {
                    PaymentServer second(&app_b, true);
                    QVERIFY2(!second.isListening(), what.constData());
                }
                QSignalSpy request_spy(&running, &PaymentServer::receivedPaymentRequest);
                PaymentServer::pendingURIs() = {"zeltar:" + validAddress()};
                QVERIFY2(SendPendingFromAnotherStart(), what.constData());
                QTRY_COMPARE(request_spy.count(), 1);
            }
            QVERIFY(!QFile::exists(socketPath()));
            QCOMPARE(boxes.count(), size_t{0});
            // Running a server must not tighten the user's own permissions: a group that could
            // read the directory before can still do so.
            QCOMPARE(ModeOf(m_datadir.path()), c.data_mode);
            QCOMPARE(ModeOf(net_dir), c.data_mode);
            if (c.short_folder_taken) QVERIFY(QFile::remove(short_dir));
        }
        // The later cases expect a data directory of this user's alone, and the last row left it
        // open to the group.
        for (const QString& dir : {m_datadir.path(), net_dir}) QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0700) == 0);
        qunsetenv("XDG_RUNTIME_DIR");
    }

    void twoStartsOnOneDataDirectoryAgree()
    {
        // The running instance and a second start differ in their runtime folder or in how they
        // spell the data directory: a short link to one whose own path is too long for a socket.
        QTemporaryDir runtime;
        QVERIFY(::chmod(QFile::encodeName(runtime.path()).constData(), 0700) == 0);
        const QString long_dir{m_datadir.path() + "/" + QString(90, QLatin1Char('s'))};
        QVERIFY(QDir().mkpath(long_dir + "/regtest"));
        const QString link{m_tmpdir.path() + "/l"};
        QVERIFY(QFile::link(long_dir, link));
        // Confirms that the long spelling really is too long for a socket. With a shorter path the
        // link rows would pass without testing anything.
        QVERIFY(!fitsSocket(long_dir + "/regtest/" + singleInstanceServerName()));
        // What a start is given: its spelling of the data directory and its runtime folder, null
        // for none.
        struct Side {
            QString datadir;
            QByteArray runtime_dir;
        };
        struct Case {
            const char* what;
            Side running, second;
        };
        const QByteArray run{QFile::encodeName(runtime.path())};
        const std::vector<Case> cases{
            {"runtime folder, then none", {m_datadir.path(), run}, {m_datadir.path(), {}}},
            {"no runtime folder, then one", {m_datadir.path(), {}}, {m_datadir.path(), run}},
            {"long path, then a short link", {long_dir, run}, {link, {}}},
            {"short link, then the long path", {link, {}}, {long_dir, run}},
        };
        const auto apply{[](const Side& side) {
            if (side.runtime_dir.isNull()) {
                qunsetenv("XDG_RUNTIME_DIR");
            } else {
                qputenv("XDG_RUNTIME_DIR", side.runtime_dir);
            }
        }};
        for (const Case& c : cases) {
            DialogRecorder boxes;
            apply(c.running);
            // Declared before the server so that it is destroyed after it: the server closes while
            // its own directory is still in force.
            const DataDirScope running_dir{c.running.datadir};
            QObject app;
            PaymentServer running(&app, true);
            QVERIFY2(running.isListening(), c.what);
            running.uiReady();
            QSignalSpy request_spy(&running, &PaymentServer::receivedPaymentRequest);
            {
                // From here the process looks like the second start, although the first server is
                // still alive in it. The inner scope then gives the running side its directory
                // back.
                apply(c.second);
                const DataDirScope second_dir{c.second.datadir};
                PaymentServer::pendingURIs() = {"zeltar:" + validAddress()};
                QVERIFY2(SendPendingFromAnotherStart(), c.what);
            }
            QTRY_COMPARE(request_spy.count(), 1);
            QCOMPARE(boxes.count(), size_t{0});
        }
        qunsetenv("XDG_RUNTIME_DIR");

        // With nothing listening, the hand-over says where it looked: this start's own choice first.
        PaymentServer::pendingURIs() = {"zeltar:" + validAddress()};
        QVERIFY(!PaymentServer::sendToRunningInstance());
        const QStringList tried{PaymentServer::triedEndpoints()};
        QVERIFY(!tried.isEmpty());
        // The list begins with the path this start would listen on itself. Other places come after
        // it.
        QCOMPARE(tried.front(), PaymentServer::endpointPath());
        PaymentServer::pendingURIs().clear();
        QVERIFY(QFile::remove(link));
    }

    void anotherUsersEndpointIsNeitherUsedNorRemoved()
    {
        if (::geteuid() != 0) QSKIP("giving a file to another user needs root");
        QFile foreign{socketPath()};
        QVERIFY(foreign.open(QIODevice::WriteOnly));
        foreign.close();
        const QByteArray path{QFile::encodeName(socketPath())};
        // The test runs as user 0 here, so any other id makes the file someone else's.
        QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
        DialogRecorder boxes;
        {
            QObject app;
            PaymentServer server(&app, true);
            QVERIFY(!server.isListening());
        }
        PaymentServer::pendingURIs() = {"zeltar:" + validAddress()};
        QVERIFY(!PaymentServer::sendToRunningInstance());
        struct stat st{};
        // Looked at after a server start and a hand-over. The owner and the file type are
        // unchanged, so the file was neither deleted nor replaced by a socket.
        QCOMPARE(::lstat(path.constData(), &st), 0);
        QCOMPARE(st.st_uid, uid_t{65534});
        QVERIFY(S_ISREG(st.st_mode));
        QVERIFY(QFile::remove(socketPath()));
        const std::vector<DialogRecorder::Record> records{boxes.records()};
        QCOMPARE(records.size(), size_t{1});
        QCOMPARE(records[0].title, QStringLiteral("Payment request error"));
        QCOMPARE(records[0].text, QStringLiteral("Cannot start zeltar: click-to-pay handler"));
    }

    void aLongDataDirectoryGetsAShortFolder()
    {
        // Without a runtime folder the data directory would put the endpoint past a socket's limit.
        const QString long_dir{m_datadir.path() + "/" + QString(90, QLatin1Char('d'))};
        QVERIFY(QDir().mkpath(long_dir + "/regtest"));
        const DataDirScope scope{long_dir};
        // A fresh temporary directory, so the short folder cannot exist beforehand and its mode
        // below is the one it was created with.
        QTemporaryDir tmp;
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
        QVERIFY(!fitsSocket(long_dir + "/regtest/" + singleInstanceServerName()));

        const QString folder{tmp.path() + QStringLiteral("/zeltar-%1").arg(::geteuid())};
        QCOMPARE(PaymentServer::endpointPath(), folder + "/" + singleInstanceServerName());
        QVERIFY(fitsSocket(socketPath()));
        // Only the path has been asked for so far and no server has run: endpointPath() itself
        // creates the folder, private from the start.
        QCOMPARE(ModeOf(folder), 0700);
        {
            DialogRecorder boxes;
            QObject app_a;
            PaymentServer running(&app_a, true);
            QVERIFY(running.isListening());
            running.uiReady();
            QCOMPARE(boxes.count(), size_t{0});
            QSignalSpy request_spy(&running, &PaymentServer::receivedPaymentRequest);
            PaymentServer::pendingURIs() = {"zeltar:" + validAddress()};
            QVERIFY(SendPendingFromAnotherStart());
            QTRY_COMPARE(request_spy.count(), 1);
        }
        QVERIFY(!QFile::exists(socketPath()));
        // tmp is deleted when the case ends, so the variable must not go on pointing to it. The
        // suite's own folder takes its place again.
        qputenv("TMPDIR", QFile::encodeName(m_tmpdir.path()));
    }

    void aDataDirectoryAnotherUserCanMoveHoldsNoEndpoint()
    {
        // The data directory and its network folder are this user's alone, but a folder above them
        // lets someone else rename them away and put a folder of theirs in their place: an
        // endpoint there could be taken over, and a second start would hand its links to it.
        const QString short_dir{m_tmpdir.path() + QStringLiteral("/zeltar-%1").arg(::geteuid())};
        // The last field says where the endpoint is expected: true for the network folder, false
        // for the short folder in the temporary directory.
        struct Case {
            const char* what;
            int parent_mode;
            /** Another user's folder; only root can make one. */
            bool parent_of_another_user;
            bool trusted;
        };
        const std::vector<Case> cases{
            {"a parent of this user's alone", 0700, false, true},
            {"a parent anyone may write in", 0777, false, false},
            {"a parent a group may write in", 0770, false, false},
            // Nobody but the owner renames an entry of a sticky folder, as in /tmp.
            {"a sticky parent anyone may write in", 01777, false, true},
            {"a parent of another user's", 0755, true, false},
        };
        for (const Case& c : cases) {
            // Leaves out this one row and not the case, so the others still run without root.
            if (c.parent_of_another_user && ::geteuid() != 0) continue;
            QTemporaryDir parent;
            const QString data_dir{parent.path() + "/d"};
            QVERIFY(QDir().mkpath(data_dir + "/regtest"));
            for (const QString& dir : {data_dir, data_dir + "/regtest"}) QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0700) == 0);
            // Set last and through chmod: the umask would take bits off a mode given at creation,
            // and the folders below are in place before the parent's rights change.
            QVERIFY(::chmod(QFile::encodeName(parent.path()).constData(), c.parent_mode) == 0);
            if (c.parent_of_another_user) QVERIFY(::chown(QFile::encodeName(parent.path()).constData(), 65534, 65534) == 0);
            const DataDirScope scope{data_dir};
            const QString name{singleInstanceServerName()};
            const QString expected{(c.trusted ? data_dir + "/regtest" : short_dir) + "/" + name};
            QCOMPARE(PaymentServer::endpointPath(), expected);
            DialogRecorder boxes;
            {
                QObject app;
                PaymentServer running(&app, true);
                QVERIFY2(running.isListening(), c.what);
                running.uiReady();
                QSignalSpy request_spy(&running, &PaymentServer::receivedPaymentRequest);
                PaymentServer::pendingURIs() = {"zeltar:" + validAddress()};
                QVERIFY2(SendPendingFromAnotherStart(), c.what);
                QTRY_COMPARE(request_spy.count(), 1);
            }
            // Where someone else could swap the folders, a second start never looks inside them.
            PaymentServer::pendingURIs() = {"zeltar:" + validAddress()};
            // The server is gone and the hand-over fails, which fills the list of places tried.
            // That list is what the next check looks through.
            QVERIFY(!PaymentServer::sendToRunningInstance());
            if (!c.trusted) {
                for (const QString& tried : PaymentServer::triedEndpoints()) QVERIFY2(!tried.startsWith(parent.path() + "/"), qPrintable(tried));
            }
            PaymentServer::pendingURIs().clear();
            QCOMPARE(boxes.count(), size_t{0});
            // Owner and mode go back to where they were, so the temporary folder can be removed
            // when the row ends.
            if (c.parent_of_another_user) QVERIFY(::chown(QFile::encodeName(parent.path()).constData(), 0, 0) == 0);
            QVERIFY(::chmod(QFile::encodeName(parent.path()).constData(), 0700) == 0);
        }
    }

    void aShortFolderNotOfThisUsersAloneIsRefused()
    {
        const QString long_dir{m_datadir.path() + "/" + QString(90, QLatin1Char('e'))};
        QVERIFY(QDir().mkpath(long_dir + "/regtest"));
        const DataDirScope scope{long_dir};
        QTemporaryDir tmp;
        QTemporaryDir elsewhere;
        // The link's target would be acceptable by itself, so that row fails only because a link
        // stands where the folder should be.
        QVERIFY(::chmod(QFile::encodeName(elsewhere.path()).constData(), 0700) == 0);
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
        const QString folder{tmp.path() + QStringLiteral("/zeltar-%1").arg(::geteuid())};
        const QByteArray encoded{QFile::encodeName(folder)};

        // make() puts the obstacle in place and tells whether that worked. The reason is the exact
        // explanation the user must then be shown.
        struct Case {
            const char* what;
            std::function<bool()> make;
            QString reason;
            /** Giving a folder to another user needs root. */
            bool needs_root{false};
        };
        const std::vector<Case> cases{
            {"open to others", [&] { return ::mkdir(encoded.constData(), 0700) == 0 && ::chmod(encoded.constData(), 0755) == 0; },
             "Other users can reach the folder " + folder + "."},
            {"a link to a private folder", [&] { return ::symlink(QFile::encodeName(elsewhere.path()).constData(), encoded.constData()) == 0; },
             folder + " is not a folder."},
            {"a file", [&] { return QFile(folder).open(QIODevice::WriteOnly); }, folder + " is not a folder."},
            {"another user's", [&] { return ::mkdir(encoded.constData(), 0700) == 0 && ::chown(encoded.constData(), 65534, 65534) == 0; },
             "The folder " + folder + " belongs to another user.", true},
        };
        for (const Case& c : cases) {
            if (c.needs_root && ::geteuid() != 0) continue;
            QVERIFY2(c.make(), c.what);
            // An empty path means there is no acceptable place. The server must then report that
            // it cannot listen instead of falling back to some other folder.
            QCOMPARE(PaymentServer::endpointPath(), QString{});
            DialogRecorder boxes;
            {
                QObject app;
                PaymentServer server(&app, true);
                QVERIFY2(!server.isListening(), c.what);
            }
            PaymentServer::pendingURIs() = {"zeltar:" + validAddress()};
            QVERIFY(!PaymentServer::sendToRunningInstance());
            const std::vector<DialogRecorder::Record> records{boxes.records()};
            QCOMPARE(records.size(), size_t{1});
            QCOMPARE(records[0].title, QStringLiteral("Payment request error"));
            QCOMPARE(records[0].text, QStringLiteral("Cannot start zeltar: click-to-pay handler"));
            QCOMPARE(records[0].informative, c.reason);
            // Nothing was put into a folder that is not this user's alone.
            QVERIFY(!QFile::exists(folder + "/" + singleInstanceServerName()));
            QVERIFY(!QFile::exists(elsewhere.path() + "/" + singleInstanceServerName()));
            // Each row builds at the same path, so the obstacle has to go first. The link is asked
            // about separately, as it points to a folder: it is no file, and removing it as a
            // directory would fail.
            QVERIFY(QFileInfo(folder).isSymLink() || QFileInfo(folder).isFile() ? QFile::remove(folder) : QDir().rmdir(folder));
        }
        qputenv("TMPDIR", QFile::encodeName(m_tmpdir.path()));
    }

    void aStaleEndpointIsReplaced()
    {
        // What a crashed instance leaves: a socket file that nothing listens on.
        const QByteArray path{QFile::encodeName(socketPath())};
        const int fd{::socket(AF_UNIX, SOCK_STREAM, 0)};
        QVERIFY(fd >= 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        QVERIFY(static_cast<size_t>(path.size()) < sizeof(addr.sun_path));
        std::copy(path.begin(), path.end(), addr.sun_path);
        // Bound but never set to listen. Closing the descriptor leaves the file on disk, and a
        // connect to it is refused, which is how a stale endpoint differs from a living one.
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
        QVERIFY(QFile::exists(socketPath()));

        QObject app_a;
        PaymentServer running(&app_a, true);
        // The leftover must not stop the start: the server takes the name over, and the hand-over
        // below shows that it can be reached there.
        QVERIFY(running.isListening());
        running.uiReady();
        QSignalSpy request_spy(&running, &PaymentServer::receivedPaymentRequest);
        PaymentServer::pendingURIs() = {"zeltar:" + validAddress()};
        QVERIFY(SendPendingFromAnotherStart());
        QTRY_COMPARE(request_spy.count(), 1);
    }
};

ZELTAR_GUI_TEST(PaymentServerTests)

#include "paymentserver_tests.moc"
