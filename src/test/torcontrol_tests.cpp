/*
 * Exercises the Tor control client from its text helpers up to a live daemon: tables check reply
 * parsing, then a connection talks to a scripted port on loopback, and the last tests talk to a
 * real tor process. The scripted port runs on its own thread and shares its state with the test
 * through one mutex and one condition variable. The client has no thread here: a test issues a
 * command with a recording handler, makes the port send bytes, and then pumps the connection
 * itself until the handler has recorded the reply or processing fails. The outcome is read from
 * the recorded calls, the captured log and the bytes the port received.
 */
#include <torcontrol.h>

#include <logging.h>
#include <netaddress.h>
#include <netbase.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/offline_tor.h>
#include <util/sock.h>
#include <util/string.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// ---- Reply parsing ----

TEST(ParseReplyKeyValues, ReadsPairsQuotesAndEscapes)
{
    using Map = std::map<std::string, std::string>;
    // Malformed input yields an empty map, and pairs already read are dropped with it: "A=1 B"
    // loses A because B reaches the end without an equals sign. A word followed by a space, or a
    // second space, ends the parse instead and keeps what came before, so "A=1 OK rest" still
    // gives A.
    const struct {
        std::string input;
        Map expected;
    } cases[]{
        {R"(METHODS=COOKIE,SAFECOOKIE COOKIEFILE="/var/lib/tor/control_auth_cookie")",
         {{"METHODS", "COOKIE,SAFECOOKIE"}, {"COOKIEFILE", "/var/lib/tor/control_auth_cookie"}}},
        {R"(Tor="0.4.8.9")", {{"Tor", "0.4.8.9"}}},
        {"A=1 B=x=y", {{"A", "1"}, {"B", "x=y"}}},
        {"A=", {{"A", ""}}},
        {"=v", {{"", "v"}}},
        {"A=1 B", {}},
        {R"(A="abc)", {}},
        {"A=1 OK rest", {{"A", "1"}}},
        {"A=1  B=2", {{"A", "1"}}},
        {R"(A="say \"hi\"")", {{"A", "say \"hi\""}}},
        {R"(A="x\\"y")", {}},
        {R"(A="\101\60\1234\477")", {{"A", "\x41\x30\x53\x34\x27\x37"}}},
        {R"(A="\q\n")", {{"A", "q\n"}}},
        {"", {}},
        // Beyond the grammar's own examples: the later duplicate wins, and \t \r decode.
        {"A=1 A=2", {{"A", "2"}}},
        {R"(A="a b\tc\r")", {{"A", "a b\tc\r"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseReplyKeyValues(c.input), c.expected) << c.input;
    }
}

// Worked values: \101 is 0x41 and \60 is 0x30; \1234 is \123 (0x53) followed by the character 4;
// \477 is \47 (0x27) followed by the character 7. Further down, \377 is 255 and \400 is \40 (a
// space) followed by 0. That expected literal is written in two pieces because a hex escape would
// otherwise take the 0 as another digit.
TEST(ParseReplyKeyValues, OctalEscapeGivesTheExactBytes)
{
    const auto parsed{ParseReplyKeyValues("A=\"\\101\\60\\1234\\477\"")};
    ASSERT_EQ(parsed.count("A"), 1U);
    const std::string& value{parsed.at("A")};
    // Compared as unsigned bytes, so a mismatch is printed as numbers and does not depend on
    // whether char is signed.
    const std::vector<unsigned char> bytes{value.begin(), value.end()};
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0x41, 0x30, 0x53, 0x34, 0x27, 0x37}));
    // The largest three-digit escape is one byte; a leading 4 to 7 never takes a third digit.
    EXPECT_EQ(ParseReplyKeyValues(R"(A="\377\400")").at("A"), std::string("\xff\x20" "0"));
}

TEST(SplitReplyLine, SplitsAtTheFirstSpaceOnly)
{
    // The remainder is kept as it stands: with two spaces the second one stays at the front of the
    // second part. Text without a space goes whole into the first part.
    const struct {
        std::string input;
        std::string first;
        std::string second;
    } cases[]{
        {"AUTHCHALLENGE SERVERHASH=ab SERVERNONCE=cd", "AUTHCHALLENGE", "SERVERHASH=ab SERVERNONCE=cd"},
        {"OK", "OK", ""},
        {"A  B", "A", " B"},
        {"A ", "A", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitReplyLine(c.input), std::make_pair(c.first, c.second)) << c.input;
    }
}

// ---- A scripted control port ----

/**
 * A control port on 127.0.0.1 served by a thread of its own: it accepts connections (a new one
 * replaces the old), sends the bytes the test gives it and records what it receives.
 */
class ScriptedControlPort
{
public:
    // The socket is already listening when the constructor returns, so a client can connect at
    // once, even before the thread gets round to accepting.
    ScriptedControlPort()
    {
        // Non-blocking, so that accept4 returns at once if a pending connection has vanished since
        // poll reported it. Serve holds the mutex at that point, and a blocking call would stall
        // the test too.
        m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // sin_port stays zero, which lets the kernel pick a free port. getsockname then reads the
        // choice back, so tests can run side by side without agreeing on a number.
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        EXPECT_EQ(::listen(m_listen_fd, 8), 0);
        socklen_t len{sizeof(sin)};
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&sin), &len);
        m_port = ntohs(sin.sin_port);
        // Started last, because Serve uses m_listen_fd from its first pass.
        m_thread = std::thread{[this] { Serve(); }};
    }
    ~ScriptedControlPort()
    {
        {
            // The lock is released before the join: Serve needs the mutex to see the flag, so
            // joining with it held would deadlock.
            std::lock_guard lock{m_mutex};
            m_stop = true;
        }
        // The descriptors are closed after the join, so the thread cannot poll or accept on a
        // closed one.
        m_thread.join();
        if (m_conn_fd >= 0) ::close(m_conn_fd);
        ::close(m_listen_fd);
    }
    ScriptedControlPort(const ScriptedControlPort&) = delete;
    ScriptedControlPort& operator=(const ScriptedControlPort&) = delete;

    // Needs no lock, since m_port is written before the thread starts and does not change
    // afterwards.
    uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    /** Waits until the count-th connection has been accepted. */
    bool WaitForConnection(int count = 1)
    {
        std::unique_lock lock{m_mutex};
        // The count is a running total that closing does not lower. An accept that happened before
        // this call satisfies the wait, and a count of 2 waits for a reconnect.
        return m_cv.wait_for(lock, 10s, [&] { return m_connections >= count; });
    }
    /** Queues bytes for the current connection; with wait, until the kernel has taken them all. */
    bool Send(const std::string& bytes, bool wait = true)
    {
        std::unique_lock lock{m_mutex};
        // Serve does the sending on a later pass. A caller whose own thread must read the bytes
        // has to pass wait as false when they may exceed the kernel buffers, or it would sit here
        // until the timeout.
        m_outgoing += bytes;
        return !wait || m_cv.wait_for(lock, 10s, [&] { return m_outgoing.empty(); });
    }
    /** Waits until the current connection has sent at least the given number of bytes. */
    std::string WaitForReceived(size_t count)
    {
        std::unique_lock lock{m_mutex};
        // On timeout the bytes received so far are returned, so the caller's comparison fails and
        // shows them. The result may also be longer than count.
        m_cv.wait_for(lock, 10s, [&] { return m_received.size() >= count; });
        return m_received;
    }
    // Serve stops asking for readable events, so the kernel buffers fill up and the peer's send
    // eventually blocks. Sending to the peer goes on, and reading stays off for later connections
    // as well.
    void StopReading()
    {
        std::lock_guard lock{m_mutex};
        m_reading = false;
    }
    /** Closes the current connection, with a reset instead of an orderly end when asked. */
    bool CloseConnection(bool reset = false)
    {
        std::unique_lock lock{m_mutex};
        // The close is handed to the serving thread, which sets the request back to NONE once it
        // is done. That keeps m_conn_fd in the hands of one thread.
        m_close_request = reset ? CloseRequest::RESET : CloseRequest::CLOSE;
        return m_cv.wait_for(lock, 10s, [&] { return m_close_request == CloseRequest::NONE; });
    }

private:
    enum class CloseRequest { NONE, CLOSE, RESET };

    // Must be called with m_mutex held. Unsent bytes belong to the closed connection and are
    // dropped with it, so they cannot leak into the next one. Callers notify afterwards, because a
    // waiting Send looks at the queue emptied here.
    void CloseLocked(bool reset)
    {
        if (m_conn_fd < 0) return;
        if (reset) {
            // Lingering switched on with a zero timeout makes close() send a reset instead of the
            // normal end of stream.
            const linger abort_now{.l_onoff = 1, .l_linger = 0};
            ::setsockopt(m_conn_fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof(abort_now));
        }
        ::close(m_conn_fd);
        m_conn_fd = -1;
        m_outgoing.clear();
    }

    // Each pass handles a close request, polls, and then accepts, reads or writes. The mutex is
    // held throughout except during the poll, so a test sees the state change in whole steps.
    void Serve()
    {
        std::unique_lock lock{m_mutex};
        while (!m_stop) {
            if (m_close_request != CloseRequest::NONE) {
                CloseLocked(m_close_request == CloseRequest::RESET);
                m_close_request = CloseRequest::NONE;
                m_cv.notify_all();
            }
            // The connection's entry is passed to poll only when there is a connection. Its events
            // may be zero, since hang-ups and errors are reported even when not asked for.
            pollfd fds[2]{{m_listen_fd, POLLIN, 0}, {m_conn_fd, 0, 0}};
            if (m_reading) fds[1].events |= POLLIN;
            if (!m_outgoing.empty()) fds[1].events |= POLLOUT;
            // Released so that the test can queue bytes or requests while this thread waits.
            // Whatever was read before the poll may be out of date after it, which is why
            // m_reading and m_outgoing are tested again below.
            lock.unlock();
            // A short slice: requests from the test are seen within it.
            ::poll(fds, m_conn_fd >= 0 ? 2 : 1, 10);
            lock.lock();
            if (fds[0].revents & POLLIN) {
                const int fd{::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
                if (fd >= 0) {
                    // Closed before m_conn_fd is overwritten, or the old descriptor would leak.
                    // The received bytes are cleared as well, so WaitForReceived sees those of the
                    // new connection alone.
                    CloseLocked(false);
                    m_conn_fd = fd;
                    m_received.clear();
                    ++m_connections;
                    m_cv.notify_all();
                }
                // The second poll result described the connection just replaced, so it must not be
                // applied to the new descriptor. The next pass polls afresh.
                continue;
            }
            if (m_conn_fd < 0) continue;
            // Hang-ups and errors also lead to a read, because recv is what tells an orderly end
            // (0) from a failure, and it still hands over data that arrived before the end.
            if (m_reading && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[4096];
                const ssize_t n{::recv(m_conn_fd, buf, sizeof(buf), 0)};
                if (n > 0) {
                    m_received.append(buf, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    CloseLocked(false);
                }
                m_cv.notify_all();
            }
            // The descriptor is checked again, since the read above may have closed the
            // connection.
            if (m_conn_fd >= 0 && !m_outgoing.empty() && (fds[1].revents & POLLOUT)) {
                // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and by
                // default end the whole test process.
                const ssize_t n{::send(m_conn_fd, m_outgoing.data(), m_outgoing.size(), MSG_NOSIGNAL)};
                if (n > 0) {
                    // The kernel may take just a part. The rest stays at the front of the queue
                    // for the next pass, so the order is kept.
                    m_outgoing.erase(0, static_cast<size_t>(n));
                } else if (errno != EAGAIN && errno != EINTR) {
                    CloseLocked(false);
                }
                m_cv.notify_all();
            }
        }
    }

    int m_listen_fd{-1};
    uint16_t m_port{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // While the thread runs, Serve and the CloseLocked it calls are the sole users of this field,
    // so it can be read for the poll without the lock.
    int m_conn_fd{-1};
    int m_connections{0};
    bool m_stop{false};
    bool m_reading{true};
    CloseRequest m_close_request{CloseRequest::NONE};
    std::string m_outgoing;
    std::string m_received;
    std::thread m_thread;
};

/** What the handlers of one test were called with, in order. */
struct HandlerCalls {
    struct Call {
        std::string tag;
        int code;
        std::vector<std::string> lines;
    };
    std::vector<Call> calls;

    // The returned handler keeps a pointer to this object, which must therefore still exist and be
    // at the same address whenever a reply arrives.
    ReplyHandlerCB Handler(std::string tag, std::function<void(TorControlConnection&)> then = {})
    {
        return [this, tag = std::move(tag), then = std::move(then)](TorControlConnection& conn, const TorControlReply& reply) {
            // Recorded before the follow-up runs, so the call is on the list even if the follow-up
            // sends commands or disconnects.
            calls.push_back({tag, reply.code, reply.lines});
            if (then) then(conn);
        };
    }
};

/** Processes what arrives until done() holds or processing fails; whether done() held. */
bool ReceiveUntil(TorControlConnection& conn, const std::function<bool()>& done)
{
    // The deadline turns a reply that does not come into a failed expectation instead of a hang.
    const auto deadline{std::chrono::steady_clock::now() + 10s};
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // A false result from WaitForData counts as idle, and the loop goes on. When processing
        // fails, done() is asked once more, because the same read may have delivered the awaited
        // reply before the failure.
        if (conn.WaitForData(100ms) && !conn.ReceiveAndProcess()) return done();
    }
    return true;
}

/** Processes what arrives until processing fails; false when it never did. */
bool ReceiveUntilFailure(TorControlConnection& conn)
{
    const auto deadline{std::chrono::steady_clock::now() + 10s};
    while (std::chrono::steady_clock::now() < deadline) {
        // Waiting without data is not a failure here; the result is true once ReceiveAndProcess
        // itself returns false.
        if (conn.WaitForData(100ms) && !conn.ReceiveAndProcess()) return true;
    }
    return false;
}

/** A connection to a fresh scripted port, with the tor category logged. */
struct ScriptedConnection {
    // The order of the members matters. The log capture comes first so that it sees the messages
    // from Connect, and the interrupt precedes the connection that uses it. Destruction runs
    // backwards, so the connection goes before the port it talks to.
    LogCapture log;
    LogCategoryOn tor{KXLog::TOR};
    CThreadInterrupt interrupt;
    ScriptedControlPort port;
    TorControlConnection conn{interrupt};
    HandlerCalls handlers;

    ScriptedConnection()
    {
        EXPECT_TRUE(conn.Connect(port.address()));
        // Connect can succeed while the connection still sits in the kernel's accept queue.
        // Waiting for the accept makes sure that a later CloseConnection finds a connection to
        // close.
        EXPECT_TRUE(port.WaitForConnection());
    }
};

/** Puts the process-wide socket factory back when a test ends. */
struct SockFactoryOverride {
    // Saved on construction and restored by the destructor, so an early return from a failed
    // ASSERT puts it back too. Declare this before the ScriptedConnection, whose constructor
    // already creates a socket.
    decltype(CreateSock) saved{CreateSock};
    ~SockFactoryOverride() { CreateSock = saved; }
};

// ---- Reply assembly ----

TEST(TorControlConnection, AssemblesRepliesForTheQueuedHandler)
{
    using Call = std::pair<int, std::vector<std::string>>;
    // The expected lines come without their three-digit code and separator. A dash after the code
    // means more lines follow and a space ends the reply, so "250-VERSION Tor=x" and "250 OK" form
    // one reply of two lines. A code that is not a number is delivered as 0.
    const struct {
        std::string bytes;
        Call expected;
        std::string also_logged;
    } cases[]{
        {"250 OK\r\n", {250, {"OK"}}, ""},
        {"250-VERSION Tor=x\r\n250 OK\r\n", {250, {"VERSION Tor=x", "OK"}}, ""},
        {"250-VERSION Tor=x\n250 OK\n", {250, {"VERSION Tor=x", "OK"}}, ""},
        // The code of the last line wins.
        {"251-A\r\n252 B\r\n", {252, {"A", "B"}}, ""},
        // An event consumes no handler; the reply after it finds the handler still queued.
        {"650 CIRC 1 BUILT\r\n250 OK\r\n", {250, {"OK"}}, "[tor] Received async notification 650\n"},
        // Trimmed to "250", too short to count: no reply ends with it.
        {"250 \r\n251 OK\r\n", {251, {"OK"}}, ""},
        {"abc OK\r\n", {0, {"OK"}}, ""},
    };
    for (const auto& c : cases) {
        ScriptedConnection s;
        ASSERT_TRUE(s.conn.Command("GETINFO version", s.handlers.Handler("h")));
        ASSERT_TRUE(s.port.Send(c.bytes));
        EXPECT_TRUE(ReceiveUntil(s.conn, [&] { return !s.handlers.calls.empty(); })) << c.bytes;
        ASSERT_EQ(s.handlers.calls.size(), 1U) << c.bytes;
        EXPECT_EQ(Call(s.handlers.calls[0].code, s.handlers.calls[0].lines), c.expected) << c.bytes;
        if (!c.also_logged.empty()) {
            EXPECT_EQ(s.log.Count(c.also_logged), 1U) << c.bytes;
        }

        // The handler left the queue: the next reply has none.
        ASSERT_TRUE(s.port.Send("250 OK\r\n"));
        EXPECT_TRUE(ReceiveUntil(s.conn, [&] { return s.log.Count("[tor] Received unexpected sync reply 250\n") == 1; })) << c.bytes;
        EXPECT_EQ(s.handlers.calls.size(), 1U) << c.bytes;
    }
}

// The 27 bytes arrive one per read. Processing must report success for each incomplete line and
// keep it buffered, and the handler runs at index 26, the last line feed, not at the one that ends
// the first line.
TEST(TorControlConnection, AReplyInOneByteReadsIsDeliveredAtItsFinalLineFeed)
{
    ScriptedConnection s;
    ASSERT_TRUE(s.conn.Command("GETINFO version", s.handlers.Handler("h")));
    const std::string bytes{"250-VERSION Tor=x\r\n250 OK\r\n"};
    for (size_t i{0}; i < bytes.size(); ++i) {
        ASSERT_TRUE(s.port.Send(bytes.substr(i, 1)));
        ASSERT_TRUE(s.conn.WaitForData(1000ms)) << i;
        ASSERT_TRUE(s.conn.ReceiveAndProcess()) << i;
        EXPECT_EQ(s.handlers.calls.size(), i + 1 == bytes.size() ? 1U : 0U) << "after byte " << i;
    }
    ASSERT_EQ(s.handlers.calls.size(), 1U);
    EXPECT_EQ(s.handlers.calls[0].lines, (std::vector<std::string>{"VERSION Tor=x", "OK"}));
}

TEST(TorControlConnection, RepliesGoToTheHandlersInCommandOrder)
{
    ScriptedConnection s;
    for (const std::string tag : {"A", "B", "C"}) ASSERT_TRUE(s.conn.Command(tag, s.handlers.Handler(tag)));
    EXPECT_EQ(s.port.WaitForReceived(9), "A\r\nB\r\nC\r\n");
    // The three replies are likely to arrive in one read, so a single call has to take a handler
    // off the queue for each of them.
    ASSERT_TRUE(s.port.Send("250 a\r\n250 b\r\n250 c\r\n"));
    EXPECT_TRUE(ReceiveUntil(s.conn, [&] { return s.handlers.calls.size() == 3; }));
    ASSERT_EQ(s.handlers.calls.size(), 3U);
    for (size_t i{0}; i < 3; ++i) {
        EXPECT_EQ(s.handlers.calls[i].tag, std::string(1, static_cast<char>('A' + i)));
        EXPECT_EQ(s.handlers.calls[i].lines, std::vector<std::string>{std::string(1, static_cast<char>('a' + i))});
    }
}

// ---- Limits ----

TEST(TorControlConnection, ALineIsAtMostOneHundredThousandBytes)
{
    {
        ScriptedConnection s;
        ASSERT_TRUE(s.conn.Command("GETINFO version", s.handlers.Handler("h")));
        // The prefix "250 " takes 4 bytes, so the line without its line feed is exactly
        // MAX_LINE_LENGTH long, the largest size accepted.
        const std::string text(TorControlConnection::MAX_LINE_LENGTH - 4, 'x');
        // Not waited for: this same thread has to read the bytes, and a line this long may not fit
        // in the kernel buffers before it does.
        ASSERT_TRUE(s.port.Send("250 " + text + "\n", /*wait=*/false));
        EXPECT_TRUE(ReceiveUntil(s.conn, [&] { return !s.handlers.calls.empty(); }));
        ASSERT_EQ(s.handlers.calls.size(), 1U);
        EXPECT_EQ(s.handlers.calls[0].code, 250);
        EXPECT_EQ(s.handlers.calls[0].lines, std::vector<std::string>{text});
    }
    {
        ScriptedConnection s;
        // One byte over and without a line feed, so the limit must act on a line that is still
        // incomplete.
        ASSERT_TRUE(s.port.Send(std::string(TorControlConnection::MAX_LINE_LENGTH + 1, 'x'), /*wait=*/false));
        EXPECT_TRUE(ReceiveUntilFailure(s.conn));
        EXPECT_EQ(s.log.Count("[warning] tor: Error processing receive buffer: max_line_length exceeded by LineReader\n"), 1U);
    }
}

/** Wraps a real socket and counts the bytes its reads return. */
class CountingSock : public Sock
{
public:
    // Takes the descriptor over from the moved socket. The counter is shared because the
    // connection owns this object while the test still reads the total.
    CountingSock(Sock&& sock, std::shared_ptr<std::atomic<size_t>> received) : Sock{std::move(sock)}, m_received{std::move(received)} {}
    ssize_t Recv(void* buf, size_t len, int flags) const override
    {
        const ssize_t n{Sock::Recv(buf, len, flags)};
        // Peeked bytes stay in the kernel and are returned again by the real read, so counting
        // them would count them twice.
        if (n > 0 && (flags & MSG_PEEK) == 0) *m_received += static_cast<size_t>(n);
        return n;
    }

private:
    std::shared_ptr<std::atomic<size_t>> m_received;
};

TEST(TorControlConnection, AReplyThatNeverEndsIsCutOffAtOneMillionBytes)
{
    SockFactoryOverride factory;
    auto received{std::make_shared<std::atomic<size_t>>(0)};
    // Installed before the ScriptedConnection below, whose constructor connects and so already
    // goes through this factory.
    CreateSock = [received](int domain, int type, int protocol) -> std::unique_ptr<Sock> {
        std::unique_ptr<Sock> real{CreateSockOS(domain, type, protocol)};
        if (!real) return nullptr;
        return std::make_unique<CountingSock>(std::move(*real), received);
    };
    ScriptedConnection s;
    ASSERT_TRUE(s.conn.Command("GETINFO version", s.handlers.Handler("h")));
    std::string stream;
    // Each line is 4 + 994 + 2 = 1000 bytes, far below the limit for one line, and its dash
    // promises another. The reply therefore never completes, and it is the total that trips the
    // limit.
    for (int i{0}; i < 2000; ++i) stream += "250-" + std::string(996 - 2, 'x') + "\r\n";
    ASSERT_EQ(stream.size(), 2000U * 1000U);
    ASSERT_TRUE(s.port.Send(stream, /*wait=*/false));
    EXPECT_TRUE(ReceiveUntilFailure(s.conn));
    EXPECT_EQ(s.log.Count("[warning] tor: Error processing receive buffer: Tor control reply longer than 1000000 bytes\n"), 1U);
    EXPECT_TRUE(s.handlers.calls.empty());
    // Reading stopped within a read or two of the limit, far from the 2,000,000 bytes on offer.
    EXPECT_GT(received->load(), TorControlConnection::MAX_REPLY_BYTES);
    EXPECT_LT(received->load(), TorControlConnection::MAX_REPLY_BYTES + 10'000);
}

// ---- Connecting ----

TEST(TorControlConnection, ConnectsToTheScriptedPortAndLogsIt)
{
    ScriptedConnection s;
    EXPECT_TRUE(s.conn.IsConnected());
    EXPECT_EQ(s.log.Count("[tor] Successfully connected to Tor control port\n"), 1U);
}

/** A socket that only records the address it is asked to connect to, and says it connected. */
class RecordingSock : public Sock
{
public:
    // The base gets no real descriptor, so nothing here reaches the network.
    explicit RecordingSock(std::shared_ptr<CService> target) : Sock{INVALID_SOCKET}, m_target{std::move(target)} {}
    int Connect(const sockaddr* addr, socklen_t addr_len) const override
    {
        m_target->SetSockAddr(addr, addr_len);
        // Zero reports an immediate success, which spares the caller from waiting on a descriptor
        // that does not exist.
        return 0;
    }

private:
    std::shared_ptr<CService> m_target;
};

TEST(TorControlConnection, ConnectAddsPort9051WhenTheTextHasNone)
{
    SockFactoryOverride factory;
    auto target{std::make_shared<CService>()};
    CreateSock = [target](int, int, int) -> std::unique_ptr<Sock> { return std::make_unique<RecordingSock>(target); };
    const struct {
        std::string text;
        std::string endpoint;
    } cases[]{
        {"127.0.0.1", "127.0.0.1:9051"},
        {"[::1]", "[::1]:9051"},
        {"127.0.0.1:9999", "127.0.0.1:9999"},
    };
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};
    // The target is cleared for each case, so an address left from the previous one cannot make a
    // Connect that recorded nothing pass. The last case shows that a port given in the text is
    // kept.
    for (const auto& c : cases) {
        *target = CService{};
        EXPECT_TRUE(conn.Connect(c.text)) << c.text;
        EXPECT_EQ(target->ToStringAddrPort(), c.endpoint) << c.text;
    }
}

TEST(TorControlConnection, ConnectFailuresNameTheTextPassedIn)
{
    LogCapture log;
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};

    const bool saved_lookup{g_allow_name_lookup};
    // With lookups off the name fails at once and no DNS query goes out. EXPECT rather than ASSERT
    // is used until the setting is restored, since an ASSERT would return and leave it off for
    // later tests.
    g_allow_name_lookup = false;
    EXPECT_FALSE(conn.Connect("host.invalid"));
    g_allow_name_lookup = saved_lookup;
    EXPECT_EQ(log.Count("[warning] tor: Failed to look up control center host.invalid\n"), 1U);

    uint16_t closed_port{0};
    {
        // Opened and destroyed just to learn a port number on which nothing listens any more, so
        // that the connect is refused.
        ScriptedControlPort gone;
        closed_port = gone.port();
    }
    const std::string closed{"127.0.0.1:" + std::to_string(closed_port)};
    EXPECT_FALSE(conn.Connect(closed));
    EXPECT_EQ(log.Count("[warning] tor: Error connecting to address " + closed + "\n"), 1U);
    EXPECT_FALSE(conn.IsConnected());
}

TEST(TorControlConnection, ReconnectingDropsQueuedHandlersUncalled)
{
    ScriptedConnection s;
    ASSERT_TRUE(s.conn.Command("GETINFO version", s.handlers.Handler("old")));
    ASSERT_TRUE(s.conn.Connect(s.port.address()));
    // Without this wait the reply could be queued while the port still holds the first connection,
    // and it would be lost with it.
    ASSERT_TRUE(s.port.WaitForConnection(2));
    ASSERT_TRUE(s.port.Send("250 OK\r\n"));
    // The log line shows that the reply did arrive and found the queue empty. An uncalled handler
    // alone would not tell that apart from a reply still on its way.
    EXPECT_TRUE(ReceiveUntil(s.conn, [&] { return s.log.Count("[tor] Received unexpected sync reply 250\n") == 1; }));
    EXPECT_TRUE(s.handlers.calls.empty());

    s.conn.Disconnect();
    // A second call on a closed connection must be harmless.
    s.conn.Disconnect();
    EXPECT_FALSE(s.conn.IsConnected());
}

// ---- Commands ----

TEST(TorControlConnection, CommandGoesOutWithCarriageReturnAndLineFeed)
{
    ScriptedConnection s;
    ASSERT_TRUE(s.conn.Command("PROTOCOLINFO 1", s.handlers.Handler("h")));
    // The command has 14 characters, and the line ending makes 16.
    EXPECT_EQ(s.port.WaitForReceived(16), "PROTOCOLINFO 1\r\n");
}

TEST(TorControlConnection, ACommandWithALineBreakIsNotSent)
{
    ScriptedConnection s;
    // Sent as they are, these texts would reach the port as two commands each. A bare line feed is
    // refused just like the pair.
    for (const std::string cmd : {"AUTHENTICATE \"pw\r\nSIGNAL SHUTDOWN\"", "A\nB"}) {
        EXPECT_FALSE(s.conn.Command(cmd, s.handlers.Handler("h"))) << cmd;
    }
    EXPECT_EQ(s.log.Count("[warning] tor: Error sending command: Command contains a line break\n"), 2U);
    ASSERT_TRUE(s.conn.Command("PROTOCOLINFO 1", s.handlers.Handler("h")));
    EXPECT_EQ(s.port.WaitForReceived(16), "PROTOCOLINFO 1\r\n") << "nothing of the refused commands went out";
}

TEST(TorControlConnection, AFailedSendQueuesNoHandler)
{
    // More than the kernel buffers of both ends hold, so a peer that stops reading blocks the send.
    const std::string huge(16 << 20, 'x');
    // The expected texts stop before the byte count, which depends on how much the kernel buffers
    // took.
    const struct {
        bool interrupt_first;
        std::string warning;
    } cases[]{
        {false, "[warning] tor: Error sending command: Send timeout (sent only "},
        {true, "[warning] tor: Error sending command: Send interrupted (sent only "},
    };
    for (const auto& c : cases) {
        ScriptedConnection s;
        s.port.StopReading();
        // Kept short, because the first case has to sit the whole timeout out.
        s.conn.SetSendTimeoutForTesting(300ms);
        // Raised before the command, so the send gives up as soon as it would have to wait, with
        // an error that differs from the timeout's.
        if (c.interrupt_first) s.interrupt();
        EXPECT_FALSE(s.conn.Command("GETINFO " + huge, s.handlers.Handler("h"))) << c.warning;
        EXPECT_EQ(s.log.Count(c.warning), 1U) << c.warning;

        // A reply now finds no handler.
        ASSERT_TRUE(s.port.Send("250 OK\r\n"));
        EXPECT_TRUE(ReceiveUntil(s.conn, [&] { return s.log.Count("[tor] Received unexpected sync reply 250\n") == 1; }));
        EXPECT_TRUE(s.handlers.calls.empty());
    }
}

// ---- Waiting and loss ----

TEST(TorControlConnection, WaitForDataTellsIdleFromReadable)
{
    ScriptedConnection s;
    // An idle wait must leave the connection usable, which the second half relies on.
    EXPECT_FALSE(s.conn.WaitForData(100ms));
    ASSERT_TRUE(s.port.Send("250 OK\r\n"));
    EXPECT_TRUE(s.conn.WaitForData(100ms));
}

TEST(TorControlConnection, APeerThatClosesEndsTheStream)
{
    ScriptedConnection s;
    ASSERT_TRUE(s.port.CloseConnection());
    // The end of the stream has to count as readable in WaitForData. Otherwise ReceiveAndProcess
    // would not be called and the closing would go unnoticed.
    EXPECT_TRUE(ReceiveUntilFailure(s.conn));
    EXPECT_EQ(s.log.Count("[tor] End of stream\n"), 1U);
    EXPECT_FALSE(s.conn.IsConnected());
    EXPECT_EQ(s.log.Count("[tor] Connection check failed: closed\n"), 1U);
}

TEST(TorControlConnection, AReceiveErrorIsReportedAndAnErrorEventDisconnects)
{
    {
        ScriptedConnection s;
        ASSERT_TRUE(s.port.CloseConnection(/*reset=*/true));
        // Read without waiting first: the wait would see the error event instead.
        const auto deadline{std::chrono::steady_clock::now() + 10s};
        bool failed{false};
        while (!failed && std::chrono::steady_clock::now() < deadline) {
            // Returns true when there is nothing to read yet, so the loop tries again until the
            // reset shows up.
            failed = !s.conn.ReceiveAndProcess();
            if (!failed) std::this_thread::yield();
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(s.log.Count("[warning] tor: Error reading from socket: " + NetworkErrorString(ECONNRESET) + "\n"), 1U);
    }
    {
        ScriptedConnection s;
        ASSERT_TRUE(s.port.CloseConnection(/*reset=*/true));
        // False is also the answer for an idle connection, so the log and IsConnected are what
        // tell the two apart.
        EXPECT_FALSE(s.conn.WaitForData(1000ms));
        EXPECT_EQ(s.log.Count("[tor] Socket error detected\n"), 1U);
        EXPECT_FALSE(s.conn.IsConnected()) << "the error event disconnects";
    }
}

TEST(TorControlConnection, WithoutASocketEveryOperationFails)
{
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};
    bool called{false};
    EXPECT_FALSE(conn.IsConnected());
    EXPECT_FALSE(conn.WaitForData(100ms));
    EXPECT_FALSE(conn.ReceiveAndProcess());
    // The handler must not be run to report the failure; the caller learns of it from the return
    // value.
    EXPECT_FALSE(conn.Command("PROTOCOLINFO 1", [&](TorControlConnection&, const TorControlReply&) { called = true; }));
    EXPECT_FALSE(called);
}

// ---- Handlers that use the connection ----

TEST(TorControlConnection, AHandlerThatSendsQueuesBehindTheWaitingOnes)
{
    ScriptedConnection s;
    // While the reply to FIRST is handled, the queue holds just "second". The new handler is
    // appended behind it, so "250 b" goes to second and "250 c" to third.
    ASSERT_TRUE(s.conn.Command("FIRST", s.handlers.Handler("first", [&](TorControlConnection& conn) {
        EXPECT_TRUE(conn.Command("THIRD", s.handlers.Handler("third")));
    })));
    ASSERT_TRUE(s.conn.Command("SECOND", s.handlers.Handler("second")));
    // All three replies in one read, so the new handler joins while the loop runs.
    ASSERT_TRUE(s.port.Send("250 a\r\n250 b\r\n250 c\r\n"));
    EXPECT_TRUE(ReceiveUntil(s.conn, [&] { return s.handlers.calls.size() == 3; }));
    ASSERT_EQ(s.handlers.calls.size(), 3U);
    EXPECT_EQ(s.handlers.calls[0].tag, "first");
    EXPECT_EQ(s.handlers.calls[1].tag, "second");
    EXPECT_EQ(s.handlers.calls[1].lines, std::vector<std::string>{"b"});
    EXPECT_EQ(s.handlers.calls[2].tag, "third");
    EXPECT_EQ(s.handlers.calls[2].lines, std::vector<std::string>{"c"});
    EXPECT_EQ(s.port.WaitForReceived(21), "FIRST\r\nSECOND\r\nTHIRD\r\n");
}

TEST(TorControlConnection, AHandlerThatDisconnectsStopsTheProcessing)
{
    for (const bool reconnect : {false, true}) {
        ScriptedConnection s;
        // Disconnecting from inside a handler drops both the queued handlers and the lines already
        // read but not yet processed. With the reconnect, a handler is waiting again by the time
        // the loop resumes, so a leftover "250 b" would wrongly reach it.
        ASSERT_TRUE(s.conn.Command("FIRST", s.handlers.Handler("first", [&](TorControlConnection& conn) {
            conn.Disconnect();
            if (reconnect) {
                EXPECT_TRUE(conn.Connect(s.port.address()));
                EXPECT_TRUE(conn.Command("ON THE NEW CONNECTION", s.handlers.Handler("new")));
            }
        })));
        ASSERT_TRUE(s.conn.Command("SECOND", s.handlers.Handler("second")));
        ASSERT_TRUE(s.port.Send("250 a\r\n250 b\r\n250 c\r\n"));
        ASSERT_TRUE(s.conn.WaitForData(1000ms));
        // A disconnect requested by a handler is not a processing failure, so the call still
        // returns true.
        EXPECT_TRUE(s.conn.ReceiveAndProcess());
        // The lines after the first reply belonged to the old connection: nobody gets them.
        ASSERT_EQ(s.handlers.calls.size(), 1U) << reconnect;
        EXPECT_EQ(s.handlers.calls[0].tag, "first");
        EXPECT_EQ(s.conn.IsConnected(), reconnect);
        if (reconnect) {
            // The fresh reply must go out on the second connection, so its accept is awaited
            // first.
            ASSERT_TRUE(s.port.WaitForConnection(2));
            ASSERT_TRUE(s.port.Send("250 fresh\r\n"));
            EXPECT_TRUE(ReceiveUntil(s.conn, [&] { return s.handlers.calls.size() == 2; }));
            ASSERT_EQ(s.handlers.calls.size(), 2U);
            EXPECT_EQ(s.handlers.calls[1].tag, "new");
            EXPECT_EQ(s.handlers.calls[1].lines, std::vector<std::string>{"fresh"});
        }
    }
}

// ---- A real tor ----

TEST(TorControlDaemon, ProtocolInfoOffersSafeCookieWithAnExistingCookieFile)
{
    START_OFFLINE_TOR(tor);
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};
    ASSERT_TRUE(conn.Connect(tor.address()));
    HandlerCalls handlers;
    ASSERT_TRUE(conn.Command("PROTOCOLINFO 1", handlers.Handler("protocolinfo")));
    ASSERT_TRUE(ReceiveUntil(conn, [&] { return !handlers.calls.empty(); }));
    ASSERT_EQ(handlers.calls.size(), 1U);
    const HandlerCalls::Call& reply{handlers.calls[0]};
    EXPECT_EQ(reply.code, 250);
    ASSERT_FALSE(reply.lines.empty());
    EXPECT_EQ(reply.lines.front(), "PROTOCOLINFO 1");
    EXPECT_EQ(reply.lines.back(), "OK");

    std::set<std::string> methods;
    std::string cookie_file;
    for (const std::string& line : reply.lines) {
        const auto [keyword, rest]{SplitReplyLine(line)};
        // The reply holds lines with other keywords too, and the pairs wanted here stand on the
        // AUTH line.
        if (keyword != "AUTH") continue;
        EXPECT_TRUE(rest.starts_with("METHODS=")) << line;
        const auto pairs{ParseReplyKeyValues(rest)};
        // Malformed text parses to an empty map, so each key is looked for before at(), which
        // would throw.
        if (pairs.count("METHODS")) {
            for (const std::string& m : util::SplitString(pairs.at("METHODS"), ",")) methods.insert(m);
        }
        if (pairs.count("COOKIEFILE")) cookie_file = pairs.at("COOKIEFILE");
    }
    EXPECT_EQ(methods.count("SAFECOOKIE"), 1U);
    ASSERT_FALSE(cookie_file.empty());
    // The path was unescaped by the parser, so this also checks that the quoted value decodes to a
    // file that exists.
    EXPECT_TRUE(fs::is_regular_file(fs::path{std::filesystem::path{cookie_file}})) << cookie_file;
}

TEST(TorControlDaemon, AnUnauthenticatedCommandIsRefusedAndTheStreamEnds)
{
    START_OFFLINE_TOR(tor);
    LogCapture log;
    LogCategoryOn tor_category{KXLog::TOR};
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};
    ASSERT_TRUE(conn.Connect(tor.address()));
    HandlerCalls handlers;
    ASSERT_TRUE(conn.Command("GETINFO version", handlers.Handler("getinfo")));
    // The refusal must be delivered before the end of the stream is reported, so pumping until
    // failure collects both.
    EXPECT_TRUE(ReceiveUntilFailure(conn));
    ASSERT_EQ(handlers.calls.size(), 1U);
    // Any 5xx code is accepted, so the test does not depend on which one the daemon chooses.
    EXPECT_GE(handlers.calls[0].code, 500);
    EXPECT_LT(handlers.calls[0].code, 600);
    // Shows that the failure above was an orderly close by the daemon and not a read error.
    EXPECT_EQ(log.Count("[tor] End of stream\n"), 1U);
}

} // namespace
