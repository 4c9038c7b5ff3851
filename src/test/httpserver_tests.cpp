/*
 * Starts the HTTP server inside the test process and talks to it through real sockets, then checks
 * the answers, the log and the server's own counters. A test normally registers its handlers,
 * starts the server with its options, connects clients and looks at the log at the end. Three
 * kinds of threads take part: the event loop, the workers that run handlers, and the test's own
 * threads. Handlers therefore share data through atomics or mutexes, and the tests wait for a
 * counter to reach a value before they take the next step. The counters, the allow list and the
 * bound addresses are process-wide, so they describe the server as a whole, not one client.
 */
#include <httpserver.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <logging.h>
#include <netbase.h>
#include <test/util/file_helpers.h>
#include <test/util/http_client.h>
#include <test/util/http_server_fixture.h>
#include <test/util/log_capture.h>
#include <test/util/message_box_recorder.h>
#include <util/signalinterrupt.h>
#include <util/threadnames.h>
#include <util/threadpool.h>

#include <gtest/gtest.h>

#include <event2/event.h>
#include <event2/http.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

std::string Endpoints(const std::vector<CService>& services)
{
    std::string text;
    for (const CService& s : services) text += s.ToStringAddr() + " ";
    return text;
}

// Goes through the combinations of -rpcallowip and -rpcbind. Only when both are given does the
// server listen where -rpcbind says; with either one alone it stays on the two loopback addresses.
// Each start is followed by a stop, so that the next one reads its options anew.
TEST_F(HTTPServerTest, BindsLoopbackUnlessAllowedAndBound)
{
    SetOptions({"-rpcport=0"});
    ASSERT_TRUE(InitHTTPServer(m_shutdown));
    EXPECT_EQ(Endpoints(GetHTTPBoundAddresses()), "::1 127.0.0.1 ");
    StopHTTPServer();
    EXPECT_EQ(m_log->Count("Allowing HTTP connections from: 127.0.0.0/8 ::1/128 "), 1U);

    SetOptions({"-rpcport=0", "-rpcallowip=10.0.0.0/8"});
    ASSERT_TRUE(InitHTTPServer(m_shutdown));
    EXPECT_EQ(Endpoints(GetHTTPBoundAddresses()), "::1 127.0.0.1 ");
    EXPECT_TRUE(IsClientAllowed(*LookupHost("10.1.2.3", false)));
    StopHTTPServer();
    // The two loopback ranges head the allow list whatever the options say, and the configured
    // ones are appended behind them.
    EXPECT_EQ(m_log->Count("127.0.0.0/8 ::1/128 10.0.0.0/8 "), 1U);
    EXPECT_EQ(m_log->Count("Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense"), 1U);

    SetOptions({"-rpcport=0", "-rpcbind=0.0.0.0"});
    ASSERT_TRUE(InitHTTPServer(m_shutdown));
    EXPECT_EQ(Endpoints(GetHTTPBoundAddresses()), "::1 127.0.0.1 ");
    StopHTTPServer();
    EXPECT_EQ(m_log->Count("Option -rpcbind was ignored because -rpcallowip was not specified, refusing to allow everyone to connect"), 1U);

    // Both options are present now, so the wildcard address is really bound, and the loopback
    // endpoints are not added to it. The server warns about the exposure but starts.
    SetOptions({"-rpcport=0", "-rpcallowip=192.0.2.1", "-rpcbind=0.0.0.0"});
    ASSERT_TRUE(InitHTTPServer(m_shutdown));
    EXPECT_EQ(Endpoints(GetHTTPBoundAddresses()), "0.0.0.0 ");
    StopHTTPServer();
    EXPECT_EQ(m_log->Count("The RPC server is not safe to expose to untrusted networks such as the public internet"), 1U);

    // An explicit port beats -rpcport: find a free one first.
    int probe{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    // The port in sin is still zero, so the kernel picks a free one, which getsockname then writes
    // back into sin. The probe is closed before the server starts, or the server could not bind
    // that port itself.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    socklen_t len{sizeof(sin)};
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&sin), &len);
    const uint16_t free_port{ntohs(sin.sin_port)};
    ::close(probe);
    // -rpcport=1 differs from the port found above, so the port the server ends up with tells
    // which option won.
    SetOptions({"-rpcport=1", "-rpcallowip=192.0.2.1", "-rpcbind=127.0.0.1:" + std::to_string(free_port)});
    ASSERT_TRUE(InitHTTPServer(m_shutdown));
    ASSERT_EQ(GetHTTPBoundAddresses().size(), 1U);
    EXPECT_EQ(GetHTTPBoundAddresses()[0].GetPort(), free_port);
    StopHTTPServer();

    // 99999 is beyond the largest port, 65535. The entry is dropped with a log line, and as it was
    // the only one, nothing is left to bind and the start fails: there is no fallback to loopback
    // once both options are given.
    SetOptions({"-rpcport=0", "-rpcallowip=192.0.2.1", "-rpcbind=127.0.0.1:99999"});
    EXPECT_FALSE(InitHTTPServer(m_shutdown));
    EXPECT_TRUE(GetHTTPBoundAddresses().empty());
    StopHTTPServer();
    EXPECT_EQ(m_log->Count("Invalid port specified in -rpcbind: '127.0.0.1:99999'"), 1U);
    EXPECT_EQ(m_log->Count("Unable to bind any endpoint for RPC server"), 1U);
}

// One endpoint that cannot be bound costs a warning, not the start, as long as another endpoint
// works. The first start only serves to learn a port number; the second one asks for that number
// on both loopback addresses.
TEST_F(HTTPServerTest, TakenPortIsAWarningWhileAnotherEndpointBinds)
{
    SetOptions({"-rpcport=0"});
    ASSERT_TRUE(InitHTTPServer(m_shutdown));
    const uint16_t v4_port{V4().GetPort()};
    // Hold [::1] at the port the IPv4 endpoint got, then bind both at that port.
    const int holder{::socket(AF_INET6, SOCK_STREAM, 0)};
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(v4_port);
    ::inet_pton(AF_INET6, "::1", &sin6.sin6_addr);
    // Done while the first server still runs, since each of its endpoints got a port of its own
    // and this number is normally still free on ::1.
    const bool held{::bind(holder, reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6)) == 0 && ::listen(holder, 1) == 0};
    StopHTTPServer();
    // The server is already stopped here, so the skipped test leaves nothing running.
    if (!held) {
        ::close(holder);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    SetOptions({"-rpcport=" + std::to_string(v4_port)});
    const bool ok{InitHTTPServer(m_shutdown)};
    StopHTTPServer();
    ::close(holder);
    // The IPv4 port may have been taken by someone else in between; the ::1 warning is what counts.
    EXPECT_EQ(m_log->Count(tinyformat::FormatToString("Binding RPC on address ::1 port %i failed.", v4_port)), 1U);
    if (m_log->Count("Unable to bind any endpoint") == 0) {
        EXPECT_TRUE(ok);
    }
}

// An unreadable allow list entry is a fatal start-up error shown to the user, while thread and
// queue numbers out of range are quietly raised to the least that works.
TEST_F(HTTPServerTest, OptionsBoundsAndBadAllowList)
{
    {
        MessageBoxRecorder boxes;
        SetOptions({"-rpcport=0", "-rpcallowip=foo"});
        EXPECT_FALSE(InitHTTPServer(m_shutdown));
        ASSERT_EQ(boxes.boxes().size(), 1U);
        EXPECT_EQ(boxes.boxes()[0].message.original,
                  "Invalid -rpcallowip subnet specification: foo. Valid values are a single IP (e.g. 1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 (0.0.0.0/0), or all ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0.");
        EXPECT_EQ(boxes.boxes()[0].style, 268436482U);
        EXPECT_TRUE(GetHTTPBoundAddresses().empty());
        StopHTTPServer(); // returns at once after a failed init
    }
    // Answers with the name of the thread that runs the handler, which shows that a pool worker
    // did, and not the event loop's thread.
    Register("/", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, util::GetInternalThreadName()); });
    // Both values are below 1 and are raised to 1, as the two log lines at the end confirm.
    Run({"-rpcthreads=0", "-rpcworkqueue=-5"});
    Client client{V4()};
    EXPECT_EQ(client.Request("GET", "/").body, "http_pool_0");
    const LogCapture& log{StoppedLog()};
    EXPECT_EQ(log.Count("Starting HTTP server with 1 worker threads"), 1U);
    EXPECT_EQ(log.Count("set work queue of depth 1"), 1U);
}

TEST_F(HTTPServerTest, AllowListTable)
{
    SetOptions({"-rpcport=0", "-rpcallowip=10.0.0.0/8"});
    ASSERT_TRUE(InitHTTPServer(m_shutdown));
    const struct {
        const char* addr;
        bool allowed;
    } cases[]{{"127.5.5.5", true}, {"::1", true}, {"::2", false}, {"10.1.2.3", true}, {"11.1.2.3", false}};
    for (const auto& c : cases) EXPECT_EQ(IsClientAllowed(*LookupHost(c.addr, false)), c.allowed) << c.addr;
    // A default-constructed address is not a valid one and matches no entry.
    EXPECT_FALSE(IsClientAllowed(CService{}));
    StopHTTPServer();
    SetOptions({"-rpcport=0"});
    ASSERT_TRUE(InitHTTPServer(m_shutdown));
    EXPECT_FALSE(IsClientAllowed(*LookupHost("10.1.2.3", false)));
}

/** The machine's first non-loopback IPv4 address, or empty. */
std::string OwnAddress()
{
    // The list is allocated by getifaddrs and must be given back with freeifaddrs. The address
    // found is copied to a string before that, so nothing points into the freed list.
    ifaddrs* list{nullptr};
    if (::getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* i{list}; i != nullptr && found.empty(); i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, which has to be tested before the
        // family is read through it.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
        if (std::string{text}.rfind("127.", 0) != 0) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// Loopback clients are allowed under any options, so a refusal can only be seen from another
// address of the machine. Without one the test is skipped.
TEST_F(HTTPServerTest, ClientOutsideTheListIsClosedAtTheAccept)
{
    const std::string own{OwnAddress()};
    if (own.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
    std::atomic<bool> reached{false};
    Register("/", false, [&reached](HTTPRequest* req, const std::string&) { reached = true; req->WriteReply(HTTP_OK); });
    Run({"-rpcallowip=192.0.2.1", "-rpcbind=" + own});
    const CService server{GetHTTPBoundAddresses().at(0)};
    Client client{server, own.c_str()};
    // A large body, which the server never takes in: nothing of it is read, nothing is answered.
    client.SendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(100'000, 'b'));
    // No error page is sent: the refused client sees the connection end and nothing else. The byte
    // counter then shows that its body was not taken into memory either.
    EXPECT_EQ(client.ReadToEnd(), "");
    EXPECT_EQ(HTTPInputBytesHeld(), 0U);
    const LogCapture& log{StoppedLog()};
    EXPECT_FALSE(reached);
    EXPECT_EQ(log.Count("HTTP connection from " + own + ":" + std::to_string(client.LocalPort()) + " rejected: Client network is not allowed RPC access"), 1U);
}

// Handlers are tried in the order of their registration and the first match wins, even if a later
// one has a longer prefix. A handler receives what follows its prefix.
TEST_F(HTTPServerTest, DispatchByPrefixInRegistrationOrder)
{
    std::mutex mutex;
    std::vector<std::string> seen;
    // Makes a handler that notes its name and the rest of the path. The name is captured by value,
    // since the handler outlives this call; the mutex is needed because handlers run on worker
    // threads.
    const auto recorder{[&](const std::string& name) {
        return [&, name](HTTPRequest* req, const std::string& path) {
            {
                std::lock_guard lock{mutex};
                seen.push_back(name + "|" + path);
            }
            req->WriteReply(HTTP_OK, name);
        };
    }};
    Register("/", true, recorder("root"));
    Register("/wallet/", false, recorder("wallet"));
    Register("/a", false, recorder("a"));
    Register("/ab", false, recorder("ab"));
    // Removing a handler that was not registered does nothing, and logs nothing, as the count near
    // the end shows.
    UnregisterHTTPHandler("/never", false);
    Run();
    Client client{V4()};
    EXPECT_EQ(client.Request("POST", "/").body, "root");
    EXPECT_EQ(client.Request("GET", "/wallet/w1").body, "wallet");
    // Both "/a" and "/ab" fit "/abc". "/a" was registered first, so it gets the request, with "bc"
    // as the rest of the path.
    EXPECT_EQ(client.Request("GET", "/abc").body, "a");
    // An exact handler is compared with the whole URI, query included, so "/?x" does not reach the
    // one for "/".
    const Response missing{client.Request("GET", "/?x")};
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
    for (const char* method : {"DELETE", "OPTIONS", "PATCH"}) {
        Client other{V4()};
        const Response r{other.Request(method, "/")};
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(r.body, "") << method;
    }
    // The handler must get these bytes unchanged, whereas the log must not contain the escape
    // byte. "/wallet/" has 8 characters, so substr(8) below is the rest of the path.
    const std::string nasty{"/wallet/\x1b[31m" + std::string(300, 'p')};
    const uint16_t port{client.LocalPort()};
    client.Request("GET", nasty);
    const LogCapture& log{StoppedLog()};
    EXPECT_EQ(seen, (std::vector<std::string>{"root|", "wallet|w1", "a|bc", "wallet|" + nasty.substr(8)}));
    EXPECT_EQ(log.Count("rejected: Unknown HTTP request method"), 3U);
    EXPECT_EQ(log.Count("Unregistering HTTP handler for /never"), 0U);
    // The escape byte is removed first and the text is cut to 100 characters afterwards:
    // "/wallet/[31m" has 12, which leaves room for 88 of the 300 padding characters. Cutting first
    // would leave only 87.
    const std::string logged{"/wallet/[31m" + std::string(100 - 12, 'p')};
    EXPECT_EQ(log.Count("Received a GET request for " + logged + " from 127.0.0.1:" + std::to_string(port)), 1U);
    EXPECT_EQ(log.Count("\x1b"), 0U);
}

/** Has held's request take the only worker, then queues queued_uri on queued behind it. */
void OccupyAndQueue(Blocker& blocker, Client& held, Client& queued, const std::string& queued_uri)
{
    // Waiting for the handler to be entered before the second request is sent makes the order
    // certain. Otherwise the second request could take the worker, and the first would be the one
    // that queues.
    held.Send("GET", "/block");
    ASSERT_TRUE(Eventually([&] { return blocker.entered.load() == 1; }));
    queued.Send("GET", queued_uri);
    // The loop thread counts the request first and queues it later in the same callback: wait for
    // the queue (the pool's, or the turn of requests without credentials), or an interrupt right
    // after could still find it unqueued.
    ASSERT_TRUE(Eventually([] { return GetHTTPRequestTracker().ConnectionCount() == 2 && GetHTTPThreadPool().WorkQueueSize() + HTTPUntrustedRequestsWaiting() == 1; }));
}

// With one worker and a queue of one, the first request runs, the second waits and the third finds
// no room. The second half checks that an interrupted server still answers, with a refusal, rather
// than leaving clients to hang.
TEST_F(HTTPServerTest, FullQueueAndShutdownRefusals)
{
    Blocker blocker;
    Register("/block", false, blocker.Handler("done"));
    Run({"-rpcthreads=1", "-rpcworkqueue=1"});
    Client first{V4()};
    Client second{V4()};
    OccupyAndQueue(blocker, first, second, "/block");
    Client third{V4()};
    const Response refused{third.Request("GET", "/block")};
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "Work queue depth exceeded");
    // One release is enough for both requests: the queued one enters the handler only now and
    // passes straight through.
    blocker.release.set_value();
    EXPECT_EQ(first.Read().body, "done");
    EXPECT_EQ(second.Read().body, "done");

    InterruptHTTPServer();
    Client late{V4()};
    // The listening sockets stay open between the interrupt and the stop, so a late client can
    // connect and gets its 503. A refused request must not stay in the tracker, or the stop would
    // wait for it.
    EXPECT_EQ(late.Request("GET", "/block").status, 503);
    EXPECT_EQ(GetHTTPRequestTracker().ConnectionCount(), 0U);
    const LogCapture& log{StoppedLog()};
    EXPECT_EQ(log.Count("Request rejected because http work queue depth exceeded, it can be increased with the -rpcworkqueue= setting"), 1U);
    EXPECT_EQ(log.Count("Rejecting request while shutting down"), 1U);
}

// The pool can refuse work for two reasons. The client is told the same thing both times, while
// the log names the reason the pool gave.
TEST_F(HTTPServerTest, RefusedSubmissionsNameTheReason)
{
    Register("/", false, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK); });
    // Never started: the loop runs, the pool does not.
    SetOptions({"-rpcport=0"});
    // The server is initialised but not started, so it has no workers. The test runs the event
    // loop itself to have the request accepted all the same.
    ASSERT_TRUE(InitHTTPServer(m_shutdown));
    std::thread loop{[] { event_base_dispatch(GetHTTPEventBase()); }};
    {
        Client client{V4()};
        const Response r{client.Request("GET", "/")};
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "Request rejected during server shutdown");
    }
    // The listening sockets keep the loop busy, so it has to be told to leave. It is joined before
    // the stop, so that no other thread still uses the event base while the server is taken down.
    event_base_loopbreak(GetHTTPEventBase());
    loop.join();
    StopHTTPServer();
    EXPECT_EQ(m_log->Count("HTTP request rejected during server shutdown: 'No active workers'"), 1U);

    // A pool interrupted while the server still dispatches, as when a request races the interrupt.
    Run();
    GetHTTPThreadPool().Interrupt();
    {
        Client client{V4()};
        const Response r{client.Request("GET", "/")};
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "Request rejected during server shutdown");
    }
    const LogCapture& log{StoppedLog()};
    EXPECT_EQ(log.Count("HTTP request rejected during server shutdown: 'Interrupted'"), 1U);
}

// Whatever a handler does wrong, its client gets an answer and the server lives on: a thrown
// exception, a thrown value of another type, a return without a reply, and an exception thrown
// after the reply was sent.
TEST_F(HTTPServerTest, HandlerFailuresAnswer500)
{
    Register("/throw", true, [](HTTPRequest*, const std::string&) { throw std::runtime_error{"x"}; });
    Register("/odd", true, [](HTTPRequest*, const std::string&) { throw 7; });
    Register("/silent", true, [](HTTPRequest*, const std::string&) {});
    // The client has its answer already, so the exception can only be logged. A second reply to
    // the same request would be an error of its own, and the connection goes on to serve "/ok"
    // below.
    Register("/late", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(HTTP_OK, "fine");
        throw std::runtime_error{"after the answer"};
    });
    Register("/ok", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "ok"); });
    Register("/t/", false, [](HTTPRequest*, const std::string&) { throw std::runtime_error{"y"}; });
    Run();
    {
        // Escape bytes from a client never reach the log, and the URI is cut to 100 characters.
        Client c{V4()};
        EXPECT_EQ(c.Request("GET", "/t/\x1b[2J" + std::string(300, 'p')).status, 500);
    }
    {
        Client c{V4()};
        const Response r{c.Request("GET", "/throw")};
        // The text of the exception becomes the body, and the connection is marked for closing.
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "x");
        EXPECT_EQ(r.HeaderCount("Connection", "close"), 1U);
    }
    {
        Client c{V4()};
        EXPECT_EQ(c.Request("GET", "/odd").body, "unknown error");
    }
    {
        Client c{V4()};
        const Response r{c.Request("GET", "/silent")};
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "Unhandled request");
    }
    {
        Client c{V4()};
        const Response r{c.Request("GET", "/late")};
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "fine");
        // The node runs on.
        EXPECT_EQ(c.Request("GET", "/ok").body, "ok");
    }
    // From here on a shutdown is under way, and every reply asks the client to close its
    // connection, successful ones included.
    m_shutdown.Trigger();
    {
        Client c{V4()};
        EXPECT_EQ(c.Request("GET", "/ok").HeaderCount("Connection", "close"), 1U);
    }
    {
        Client c{V4()};
        // The header appears twice, once for the failed request and once for the shutdown, because
        // each place adds it without looking for the other.
        EXPECT_EQ(c.Request("GET", "/throw").HeaderCount("Connection", "close"), 2U);
    }
    const LogCapture& log{StoppedLog()};
    // The fixture's shutdown signal is put back once the server has stopped.
    m_shutdown.Clear();
    // Two, because "/throw" was requested both before and during the shutdown.
    EXPECT_EQ(log.Count("Unexpected error while processing request for '/throw'. Error msg: 'x'"), 2U);
    EXPECT_EQ(log.Count("Unknown error while processing request for '/odd'"), 1U);
    EXPECT_EQ(log.Count("Unhandled HTTP request"), 1U);
    EXPECT_EQ(log.Count("Unexpected error while processing request for '/late'. Error msg: 'after the answer'"), 1U);
    // "/t/[2J" has 6 characters once the escape byte is gone, so 94 of the padding characters
    // follow to make 100.
    EXPECT_EQ(log.Count("Unexpected error while processing request for '/t/[2J" + std::string(100 - 6, 'p') + "'. Error msg: 'y'"), 1U);
    EXPECT_EQ(log.Count("\x1b"), 0U);
}

// Covers what a handler can ask of a request: query parameters, the body, the peer, incoming
// headers, and headers to add to the reply.
TEST_F(HTTPServerTest, RequestObject)
{
    std::mutex mutex;
    std::map<std::string, std::string> seen;
    Register("/q", false, [&](HTTPRequest* req, const std::string&) {
        std::string text;
        // A URI that cannot be parsed throws, while a missing parameter gives an empty optional.
        // The handler turns both into text, so that one map can hold every outcome.
        try {
            const auto v{req->GetQueryParameter("verbose")};
            text = v ? "[" + *v + "]" : "none";
        } catch (const std::runtime_error& e) {
            text = e.what();
        }
        std::lock_guard lock{mutex};
        seen[req->GetURI()] = text;
        req->WriteReply(HTTP_OK);
    });
    Register("/body", false, [&](HTTPRequest* req, const std::string&) {
        // The first read empties the request's buffer and the second finds nothing, hence
        // "payload||" in the expected answer. A handler needing the body twice has to keep its own
        // copy.
        const std::string first{req->ReadBody()};
        const std::string second{req->ReadBody()};
        const CService peer{req->GetPeer()};
        req->WriteHeader("X-Twice", "1");
        // A second header of the same name is added and does not replace the first: the client
        // must see both.
        req->WriteHeader("X-Twice", "2");
        req->WriteReply(HTTP_OK, first + "|" + second + "|" + peer.ToStringAddrPort() + "|" + req->GetHeader("X-In").second);
    });
    Run();
    Client c{V4()};
    // In turn: the first of two equal names wins, a missing parameter, a name that differs only in
    // its case, and two characters that a URI may not contain.
    for (const char* uri : {"/q?verbose=true&verbose=false", "/q", "/q?Verbose=1", "/q?a=<", "/q?a= b"}) c.Request("GET", uri);
    const Response empty{c.Request("POST", "/body")};
    EXPECT_EQ(empty.body, "||127.0.0.1:" + std::to_string(c.LocalPort()) + "|");
    c.Send("POST", "/body", "payload", "X-In: here\r\n");
    const Response r{c.Read()};
    EXPECT_EQ(r.body, "payload||127.0.0.1:" + std::to_string(c.LocalPort()) + "|here");
    EXPECT_EQ(r.HeaderCount("X-Twice", "1") + r.HeaderCount("X-Twice", "2"), 2U);
    // After the stop no worker is left to write to the map, so it is read below without the lock.
    StopHTTPServer();
    const std::string bad{"URI parsing failed, it likely contained RFC 3986 invalid characters"};
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"/q?verbose=true&verbose=false", "[true]"}, {"/q", "none"}, {"/q?Verbose=1", "none"}, {"/q?a=<", bad}, {"/q?a= b", bad}}));
    EXPECT_EQ(RequestMethodName(HTTPRequest::OTHER), "unknown");
    EXPECT_EQ(RequestMethodName(HTTPRequest::HEAD), "HEAD");
}

// Requests over the limits are answered by libevent itself and do not reach a handler. Both limits
// are then met exactly, to show that the largest permitted sizes still pass.
TEST_F(HTTPServerTest, LibeventRefusesOversizedRequests)
{
    std::atomic<size_t> body_size{0};
    Register("/", false, [&](HTTPRequest* req, const std::string&) {
        body_size = req->ReadBody().size();
        req->WriteReply(HTTP_OK);
    });
    Run();
    {
        Client c{V4()};
        c.SendRaw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n");
        EXPECT_EQ(c.Read().status, 400);
    }
    {
        Client c{V4()};
        c.Send("POST", "/", std::string(MAX_SIZE + 1, 'b'));
        EXPECT_EQ(c.Read().status, 413);
    }
    // Still zero: neither refused request has run the handler.
    EXPECT_EQ(body_size.load(), 0U);
    {
        Client c{V4()};
        const Response r{c.Request("POST", "/", std::string(MAX_SIZE, 'c'))};
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_EQ(body_size.load(), MAX_SIZE);
    // The server measures a head as libevent does: the lines without their ends, however they
    // arrive; a piece ending in the carriage return of a line does not count it yet.
    const auto head{[](size_t measure) {
        // 28: the request line, the Host line and the padded field's name.
        return "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(measure - 28, 'a') + "\r\n\r\n";
    }};
    // The second case is split 3 bytes before its end, which is right after the carriage return
    // that ends the padded line. Counting that byte would make the head one too long and refuse a
    // request that is within the limit.
    const struct {
        std::string head;
        size_t split;
        int status;
    } heads[]{
        {head(MAX_HEADERS_SIZE), 0, 200},
        {head(MAX_HEADERS_SIZE), head(MAX_HEADERS_SIZE).size() - 3, 200},
        {head(MAX_HEADERS_SIZE + 1), 0, 400},
    };
    for (const auto& h : heads) {
        Client c{V4()};
        if (h.split > 0) {
            c.SendRaw(h.head.substr(0, h.split));
            // The server has seen the first piece before the second arrives.
            ASSERT_TRUE(Eventually([&] { return HTTPInputBytesHeld() == h.split; })) << HTTPInputBytesHeld();
        }
        c.SendRaw(h.head.substr(h.split));
        EXPECT_EQ(c.Read().status, h.status) << h.head.size() << " split at " << h.split;
    }
    EXPECT_TRUE(TrackerEmpties());
    const LogCapture& log{StoppedLog()};
    // The three are the body of exactly MAX_SIZE and the two heads at the limit. The refused
    // requests are not logged as received.
    EXPECT_EQ(log.Count("Received a"), 3U);
}

// First shows that requests share a connection, then that a stop answers what was already
// accepted, queued requests included, without being held up by an idle connection.
TEST_F(HTTPServerTest, KeepAliveAndOrderlyStop)
{
    Blocker blocker;
    std::mutex mutex;
    std::vector<uint16_t> peer_ports;
    Register("/", true, [&](HTTPRequest* req, const std::string&) {
        {
            std::lock_guard lock{mutex};
            peer_ports.push_back(req->GetPeer().GetPort());
        }
        req->WriteReply(HTTP_OK, "hi");
    });
    Register("/block", true, blocker.Handler("late"));
    Run({"-rpcthreads=1"});
    Client keep{V4()};
    for (int i{0}; i < 3; ++i) EXPECT_EQ(keep.Request("GET", "/").body, "hi");
    {
        // One connection carried all three.
        std::lock_guard lock{mutex};
        // Each connection has its own client port, so three times the same port means one
        // connection.
        EXPECT_EQ(peer_ports, std::vector<uint16_t>(3, keep.LocalPort()));
    }
    // An idle keep-alive connection holds no open request, so the stop does not wait for it.
    EXPECT_TRUE(TrackerEmpties());

    Client open{V4()};
    Client queued{V4()};
    OccupyAndQueue(blocker, open, queued, "/");

    InterruptHTTPServer();
    // The stop blocks until the held request has been answered, so it needs a thread of its own:
    // the release comes from this one.
    std::thread stopper{[] { StopHTTPServer(); }};
    // Gives the stop time to begin its wait. The expectations hold as well if it has not got that
    // far, so the length is not critical.
    std::this_thread::sleep_for(100ms);
    blocker.release.set_value();
    stopper.join();
    // Every queued request was answered before the stop returned; the idle keep-alive did not hold it.
    EXPECT_EQ(open.Read().body, "late");
    EXPECT_EQ(queued.Read().body, "hi");
    EXPECT_EQ(GetHTTPRequestTracker().ConnectionCount(), 0U);
}

// Uses a client written independently of the test's own, to check that keep-alive is understood by
// an ordinary HTTP library.
TEST_F(HTTPServerTest, PythonClientReusesItsConnection)
{
    std::mutex mutex;
    std::vector<uint16_t> peer_ports;
    Register("/", false, [&](HTTPRequest* req, const std::string& path) {
        {
            std::lock_guard lock{mutex};
            peer_ports.push_back(req->GetPeer().GetPort());
        }
        req->WriteReply(HTTP_OK, path);
    });
    Run();
    const std::string script{
        "import http.client\n"
        "c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(V4().GetPort()) + ", timeout=10)\n"
        "for i in range(3):\n"
        "    c.request('GET', '/r%d' % i)\n"
        "    r = c.getresponse()\n"
        "    print(r.status, r.read().decode())\n"};
    TempDir dir;
    ASSERT_TRUE(WriteRaw(dir.path() / "client.py", script));
    // The error output is joined to the normal one, so a Python traceback shows up in the failure
    // message instead of being lost.
    FILE* pipe{::popen(("/usr/bin/python3 " + (dir.path() / "client.py").native() + " 2>&1").c_str(), "r")};
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) output += chunk;
    // pclose waits for the script and returns its status: zero means that it ended without an
    // exception.
    EXPECT_EQ(::pclose(pipe), 0) << output;
    EXPECT_EQ(output, "200 r0\n200 r1\n200 r2\n");
    std::lock_guard lock{mutex};
    ASSERT_EQ(peer_ports.size(), 3U);
    EXPECT_EQ(peer_ports[0], peer_ports[1]);
    EXPECT_EQ(peer_ports[1], peer_ports[2]);
}

// A reply that the handler has finished but the event loop has not yet sent must still go out
// before the server is torn down.
TEST_F(HTTPServerTest, StopWaitsForAnOpenRequest)
{
    Blocker blocker;
    Register("/block", true, blocker.Handler("hi"));
    Run();
    Client idle{V4()};
    Client open{V4()};
    open.Send("GET", "/block");
    ASSERT_TRUE(Eventually([&] { return blocker.entered.load() == 1; }));
    // Hold the event loop, so the reply is written but cannot go out while the stop begins.
    EventLoopHold hold;
    // With the loop held, the worker can finish and hand over its reply, yet not a byte leaves.
    // The next line makes sure that this point is reached before the stop begins.
    blocker.release.set_value();
    ASSERT_TRUE(Eventually([&] { return blocker.answered.load() == 1; }));
    std::thread stopper{[] { StopHTTPServer(); }};
    // The stop reaches its wait for the open request (the idle connection is not counted).
    ASSERT_TRUE(Eventually([&] { return m_log->Count("Waiting for 1 connections to stop HTTP server") == 1; }));
    // Only after the log shows the stop waiting is the loop let go, which proves that the wait
    // really covered an unsent reply.
    hold.Release();
    EXPECT_EQ(open.Read().body, "hi");
    stopper.join();
    EXPECT_EQ(GetHTTPRequestTracker().ConnectionCount(), 0U);
    EXPECT_EQ(m_log->Count("Waiting for 1 connections to stop HTTP server"), 1U);
}

// A delayed reply has its own timer on the loop. The stop must not wait for it to run out, nor
// drop the answer.
TEST_F(HTTPServerTest, StopSendsDelayedRepliesAtOnce)
{
    std::atomic<int> answered{0};
    Register("/slow", true, [&](HTTPRequest* req, const std::string&) {
        // Returns at once, so the worker is free while the reply waits. That is why answered rises
        // long before the client gets anything.
        req->WriteDelayedReply(HTTP_UNAUTHORIZED, 30s);
        ++answered;
    });
    Run();
    Client c{V4()};
    c.Send("GET", "/slow");
    ASSERT_TRUE(Eventually([&] { return answered.load() == 1; }));
    std::thread stopper{[] {
        InterruptHTTPServer();
        StopHTTPServer();
    }};
    // The client gives up after 10 s, well before the delay would end.
    const Response r{c.Read()};
    stopper.join();
    // The reply came 20 seconds or more ahead of its time, complete with its status.
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
}

// The same request is made with the log category off and then on; libevent's messages may appear
// only in the second run.
TEST_F(HTTPServerTest, LibeventDebugLoggingFollowsTheCategory)
{
    Register("/", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK); });
    const auto libevent_lines{[this] {
        size_t n{0};
        for (const auto& line : m_log->lines()) n += line.find("libevent") != std::string::npos;
        return n;
    }};
    Run();
    {
        Client c{V4()};
        c.Request("GET", "/");
    }
    StopHTTPServer();
    EXPECT_EQ(libevent_lines(), 0U);
    {
        // Switched on before the start and kept on past the stop, so that the whole life of the
        // server falls within it.
        LogCategoryOn on{KXLog::LIBEVENT};
        Run();
        Client c{V4()};
        c.Request("GET", "/");
        StopHTTPServer();
    }
    EXPECT_GT(libevent_lines(), 0U);
    // The setting is one for the whole process, and later tests would otherwise run with
    // libevent's debug output on.
    SetHTTPServerDebugLogging(false);
}

// A socket without the flag would be inherited by any program the process starts, and would keep a
// port or a connection open after the server has closed it.
TEST_F(HTTPServerTest, SocketsAreCloseOnExec)
{
    Register("/", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(HTTP_OK);
    });
    Run();
    // The client stays connected during the loop below, so the accepted socket is examined along
    // with the listening ones.
    Client c{V4()};
    EXPECT_EQ(c.Request("GET", "/").status, 200);
    // Every socket of this process that is not the test client's must carry FD_CLOEXEC.
    for (const auto& entry : std::filesystem::directory_iterator{"/proc/self/fd"}) {
        const int fd{std::stoi(entry.path().filename().native())};
        std::error_code ec;
        // For a socket the link reads "socket:[...]". Descriptors can vanish while the directory
        // is being read, as the link then cannot be read, such an entry is passed over.
        const auto target{std::filesystem::read_symlink(entry.path(), ec).native()};
        if (ec || target.rfind("socket:", 0) != 0 || fd == c.fd()) continue;
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
    }
}

// Two ways for a connection to end without an answer: the client leaves while its handler is still
// running, or it sends no whole request until the time-out of one second.
TEST_F(HTTPServerTest, ClientLeavingMidRequestAndIdleTimeout)
{
    Blocker blocker;
    Register("/block", true, blocker.Handler("nobody listens"));
    Run({"-rpcservertimeout=1"});
    {
        // Leaving this scope closes the client's socket while its handler is still blocked.
        Client gone{V4()};
        gone.Send("GET", "/block");
        ASSERT_TRUE(Eventually([&] { return blocker.entered.load() == 1; }));
    }
    // The reply to the gone client fails on the loop, which drops the connection.
    blocker.release.set_value();
    EXPECT_TRUE(TrackerEmpties());

    Client idle{V4()};
    Client half{V4()};
    // The empty line that would end the head is missing, so this counts as an unfinished request.
    // It must be closed like the connection that sent nothing.
    half.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(idle.ClosedByServer());
    EXPECT_TRUE(half.ClosedByServer());
    StopHTTPServer();
    EXPECT_EQ(GetHTTPRequestTracker().ConnectionCount(), 0U);
}

// Eight clients send 500 requests each at the same time, mixing good ones, unknown paths and a
// refused method. Every request must get its own answer, and no handler may run twice or be left
// out.
TEST_F(HTTPServerTest, LoadAnswersEveryRequestOnce)
{
    std::atomic<int> handled{0};
    const char* const prefixes[]{"/a", "/b/", "/c"};
    for (const char* p : prefixes) {
        Register(p, false, [&handled](HTTPRequest* req, const std::string& path) {
            ++handled;
            req->WriteReply(HTTP_OK, path);
        });
    }
    // Each client waits for its answer before it sends again, so the queue stays far below 1000
    // and no request should be refused for lack of room.
    Run({"-rpcthreads=4", "-rpcworkqueue=1000"});
    const CService server{V4()};
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::atomic<int> sent_to_handlers{0};
    std::vector<std::thread> clients;
    for (int t{0}; t < 8; ++t) {
        clients.emplace_back([&, t] {
            // Seeded with the client's number, so each client makes the same choices in every run.
            std::mt19937 rng(t);
            Client c{server};
            for (int i{0}; i < 500; ++i) {
                const int kind{static_cast<int>(rng() % 5)};
                // Unique to one request. The handler returns what follows its prefix, so an answer
                // delivered to the wrong client or out of order would not match.
                const std::string suffix{std::to_string(t) + "_" + std::to_string(i)};
                if (kind < 3) {
                    ++sent_to_handlers;
                    const Response r{c.Request(i % 2 ? "GET" : "POST", std::string{prefixes[kind]} + suffix)};
                    wrong += (r.status != 200 || r.body != suffix);
                } else if (kind == 3) {
                    wrong += (c.Request("GET", "/zz" + suffix).status != 404);
                } else {
                    // The refused method gets a connection of its own, so the client's main
                    // connection is not affected by how that request ends.
                    Client once{server};
                    wrong += (once.Request("DELETE", "/a").status != 405);
                }
                ++answered;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), 4000);
    EXPECT_EQ(wrong.load(), 0);
    // Only requests of kinds 0 to 2 are meant for handlers. Equal counts show that none was lost
    // and none was handled twice.
    EXPECT_EQ(handled.load(), sent_to_handlers.load());
    StopHTTPServer();
    EXPECT_EQ(GetHTTPRequestTracker().ConnectionCount(), 0U);
}

/** Connections waiting in the kernel's accept queue of the IPv4 socket listening on port. */
size_t ListenBacklog(uint16_t port)
{
    std::ifstream table{"/proc/net/tcp"};
    std::string line;
    // Drops the table's header line.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields{line};
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        // State 0A is LISTEN; for a listening socket the receive queue is its accept queue.
        if (state != "0A" || std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
        // The fifth column holds the send and the receive queue in hex, divided by a colon:
        // "00000000:00000003" means three waiting connections. The port in the local address is
        // hex too. No listener on the port gives 0, just like an empty queue.
        return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return 0;
}

/** The process's soft descriptor limit, lowered for one scope. */
class SoftDescriptorLimit
{
public:
    explicit SoftDescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        // Starts from the saved limits so that the hard limit stays as it was, which is what lets
        // the destructor raise the soft one again. Descriptors already open above the lowered
        // limit stay usable; only new ones are refused.
        rlimit lowered{m_saved};
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
    SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;

private:
    rlimit m_saved{};
};

/** Counts log lines holding a text as they are written, readable while other threads log. */
class LineWatch
{
public:
    explicit LineWatch(std::string text)
        : m_text{std::move(text)},
          m_callback{GetLogger().PushBackCallback([this](const std::string& line) { m_seen += line.find(m_text) != std::string::npos; })}
    {
    }
    // The callback holds a pointer to this object, so it has to be removed before the object goes.
    // For the same reason the object cannot be copied.
    ~LineWatch() { GetLogger().DeleteCallback(m_callback); }
    LineWatch(const LineWatch&) = delete;
    LineWatch& operator=(const LineWatch&) = delete;
    int Seen() const { return m_seen; }

private:
    const std::string m_text;
    std::atomic<int> m_seen{0};
    // Declared last on purpose: another thread may log a line as soon as the callback is
    // registered, and by then the text and the counter must have been initialised.
    std::list<KXLog::Logger::PrintCallback>::iterator m_callback;
};

/** Whether the peer closed the socket within the wait (data it sent first is skipped). */
bool ClosedWithin(int fd, std::chrono::milliseconds wait)
{
    const auto until{std::chrono::steady_clock::now() + wait};
    for (;;) {
        // Worked out again on each round, so data that keeps arriving does not lengthen the wait.
        const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())};
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        const ssize_t n{::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT)};
        // An orderly end reads as zero bytes, a reset as an error; both count as closed. EAGAIN
        // only means that there was nothing to read after all, so the wait goes on.
        if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
}

// At the cap of connections the server closes the one that has waited longest for a request, so
// that newcomers can be served. If all connections are busy, nobody is closed and the newcomers
// stay in the kernel's queue until there is room.
TEST_F(HTTPServerTest, AtTheCapTheOldestIdleConnectionMakesRoom)
{
    Blocker blocker;
    Register("/", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "ok"); });
    Register("/block", false, blocker.Handler("done"));
    {
        // A quarter of 64 descriptors: a cap of 16, read once at init.
        SoftDescriptorLimit limit{64};
        Run();
    }
    const uint16_t port{V4().GetPort()};
    // Served first and then left waiting for a next request. Together with the 15 silent clients
    // it fills the cap of 16.
    Client served{V4()};
    EXPECT_EQ(served.Request("GET", "/").body, "ok");
    std::vector<std::unique_ptr<Client>> idle;
    for (int i{0}; i < 15; ++i) idle.push_back(std::make_unique<Client>(V4()));
    ASSERT_TRUE(Eventually([] { return HTTPConnectionCount() == 16; }));

    // Each newcomer closes the oldest connection waiting for a head: the one served first (it
    // waits for its next request), then the first two idle ones.
    std::vector<std::unique_ptr<Client>> newcomers;
    for (int i{0}; i < 3; ++i) newcomers.push_back(std::make_unique<Client>(V4()));
    EXPECT_TRUE(ClosedWithin(served.fd(), 5s));
    EXPECT_TRUE(ClosedWithin(idle[0]->fd(), 5s));
    EXPECT_TRUE(ClosedWithin(idle[1]->fd(), 5s));
    EXPECT_FALSE(ClosedWithin(idle[2]->fd(), 0ms));
    for (auto& c : newcomers) EXPECT_EQ(c->Request("GET", "/").body, "ok");
    EXPECT_EQ(HTTPConnectionCount(), 16U);
    EXPECT_EQ(ListenBacklog(port), 0U);

    // Connections whose requests are being served make no room: newcomers wait in the backlog
    // and are taken in once those are answered.
    newcomers.clear();
    idle.clear();
    // The count must fall to zero before the second half, or leftover idle connections would make
    // room for the clients meant to wait.
    ASSERT_TRUE(Eventually([] { return HTTPConnectionCount() == 0; }));
    std::vector<std::unique_ptr<Client>> busy;
    for (int i{0}; i < 16; ++i) {
        busy.push_back(std::make_unique<Client>(V4()));
        busy.back()->Send("GET", "/block");
    }
    // Counts open requests, not connections, so all sixteen are known to be in service before the
    // newcomers arrive.
    ASSERT_TRUE(Eventually([&] { return GetHTTPRequestTracker().ConnectionCount() == 16; }));
    std::vector<std::unique_ptr<Client>> waiting;
    // Connecting succeeds although the server accepts nothing now: the kernel completes the
    // connection and parks it in the listening socket's queue.
    for (int i{0}; i < 3; ++i) waiting.push_back(std::make_unique<Client>(V4()));
    EXPECT_TRUE(Eventually([&] { return ListenBacklog(port) == 3; })) << ListenBacklog(port);
    // Sent while the connection still waits there. The kernel keeps the bytes, and the server
    // finds them once it accepts.
    waiting.back()->Send("GET", "/");
    blocker.release.set_value();
    for (auto& c : busy) EXPECT_EQ(c->Read().body, "done");
    EXPECT_EQ(waiting.back()->Read().body, "ok");
    EXPECT_TRUE(Eventually([&] { return ListenBacklog(port) == 0; }));
    busy.clear();
    waiting.clear();
    EXPECT_TRUE(Eventually([] { return HTTPConnectionCount() == 0; }));
    EXPECT_EQ(StoppedLog().Count("Holding at most 16 HTTP connections open at a time"), 1U);
    // Three newcomers, then the three from the backlog, each for a connection answered before.
    EXPECT_EQ(StoppedLog().Count("to make room: 16 connections are open"), 6U);
    // A quarter of the descriptor limit, but no fewer than 4 and no more than 512: 64 gives 16,
    // 1024 gives 256, 10 would give 2 and is raised to 4, and 1048576 would give 262144 and is cut
    // to 512.
    EXPECT_EQ(MaxHTTPConnections(64), 16);
    EXPECT_EQ(MaxHTTPConnections(1024), 256);
    EXPECT_EQ(MaxHTTPConnections(10), 4);
    EXPECT_EQ(MaxHTTPConnections(1 << 20), 512);
}

// A connection is not closed for a newcomer right after it was opened or answered. Without this
// grace, a steady stream of newcomers could push out clients just about to send their request.
TEST_F(HTTPServerTest, AtTheCapAConnectionHasAGraceToSendItsRequest)
{
    Register("/", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "ok"); });
    {
        SoftDescriptorLimit limit{64};
        Run();
    }
    const uint16_t port{V4().GetPort()};
    // The oldest connection sends its head a moment after its connect, and its next one a moment
    // after its answer, while newcomers beyond the cap keep coming.
    Client late{V4()};
    std::vector<std::unique_ptr<Client>> idle;
    for (int i{0}; i < 15; ++i) idle.push_back(std::make_unique<Client>(V4()));
    ASSERT_TRUE(Eventually([] { return HTTPConnectionCount() == 16; }));
    std::vector<std::unique_ptr<Client>> newcomers;
    for (int i{0}; i < 3; ++i) newcomers.push_back(std::make_unique<Client>(V4()));
    // Every connection is within its grace: the newcomers wait in the backlog.
    EXPECT_TRUE(Eventually([&] { return ListenBacklog(port) == 3; })) << ListenBacklog(port);
    // After each answer the wait of this connection starts anew. It is therefore not the oldest
    // any more when the idle ones pass their grace, although it connected first.
    for (const auto delay : {300ms, 500ms}) {
        std::this_thread::sleep_for(delay);
        EXPECT_EQ(late.Request("GET", "/").body, "ok") << delay.count();
    }
    // Once the idle ones have waited past the grace, the newcomers take their places.
    for (auto& c : newcomers) EXPECT_EQ(c->Request("GET", "/").body, "ok");
    // The three longest waiting are the first three idle clients, one for each newcomer.
    for (size_t i{0}; i < 3; ++i) EXPECT_TRUE(ClosedWithin(idle[i]->fd(), 5s)) << i;
    EXPECT_FALSE(ClosedWithin(idle[3]->fd(), 0ms));
    EXPECT_EQ(late.Request("GET", "/").body, "ok");
    EXPECT_EQ(StoppedLog().Count("to make room: 16 connections are open"), 3U);
}

// Before the cap is reached, a shorter deadline already applies to connections that have not sent
// a whole head. The options leave the normal time-out alone, so the closings seen here come from
// that shorter one.
TEST_F(HTTPServerTest, NearTheCapAConnectionWithoutAHeadIsClosed)
{
    Register("/", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "ok"); });
    {
        SoftDescriptorLimit limit{64};
        Run();
    }
    // Twelve of sixteen: near the cap. The silent ones and the one sending its head a byte at a
    // time are closed within seconds; what sends a whole head is served meanwhile.
    std::vector<std::unique_ptr<Client>> idle;
    // Eleven silent clients and the unfinished one below make twelve, three quarters of the cap of
    // sixteen.
    for (int i{0}; i < 11; ++i) idle.push_back(std::make_unique<Client>(V4()));
    Client trickling{V4()};
    // The head is begun but not completed: having sent something does not exempt a connection from
    // the deadline.
    trickling.SendRaw("GET / HTTP/1.1\r\nHost: 1");
    for (auto& c : idle) EXPECT_TRUE(ClosedWithin(c->fd(), 10s));
    EXPECT_TRUE(ClosedWithin(trickling.fd(), 10s));
    // Connects after the others are gone, to show that the server still takes in and answers new
    // clients.
    Client served{V4()};
    EXPECT_EQ(served.Request("GET", "/").body, "ok");
    EXPECT_GE(StoppedLog().Count("without a whole request within 3 seconds near the connection cap"), 1U);
}

// The time-out counts for the whole request, not for the pause between two bytes. Otherwise a
// client could hold a connection for as long as it cared to send a byte now and then.
TEST_F(HTTPServerTest, TricklingClientIsClosedAtTheDeadline)
{
    Register("/", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "ok"); });
    Run({"-rpcservertimeout=1"});
    Client c{V4()};
    // On a kept-alive connection the next request gets the whole time again.
    EXPECT_EQ(c.Request("GET", "/").body, "ok");
    const auto start{std::chrono::steady_clock::now()};
    // 148 bytes, which at one byte every 200 ms would take almost 30 seconds to send, far more
    // than the one second allowed.
    const std::string request{"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(100, 'a') + "\r\n\r\n"};
    bool closed{false};
    // A byte every 200 ms: each one would start libevent's own one-second time-out again.
    for (size_t i{0}; i < request.size() && !closed; ++i) {
        c.SendRaw(request.substr(i, 1));
        // Does two jobs: it paces the sending and notices at once when the server closes.
        closed = ClosedWithin(c.fd(), 200ms);
    }
    const auto elapsed{std::chrono::steady_clock::now() - start};
    EXPECT_TRUE(closed);
    // The lower bound shows that the deadline began afresh after the first answer; it is set a
    // little under a second to allow for timer inaccuracy.
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_TRUE(Eventually([] { return HTTPConnectionCount() == 0; }));
    EXPECT_EQ(StoppedLog().Count("no complete request within 1 seconds"), 1U);
}

// When the process has no descriptor left, the waiting connection keeps the listening socket
// readable, and a loop that simply tried again would spin. The server has to pause between its
// attempts and recover by itself.
TEST_F(HTTPServerTest, AcceptPausesWhileDescriptorsRunOut)
{
    Register("/", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "ok"); });
    Run();
    // Each of the server's threads allocates as it starts, and the allocator reads a file once it
    // has given out a few arenas: a descriptor taken in the window below would be the client's.
    ASSERT_TRUE(Eventually([&] { return m_log->Count("thread start") == DEFAULT_HTTP_THREADS && m_log->Count("Entering http event loop") == 1; }));
    const CService server{V4()};
    const LineWatch failures{"HTTP server cannot accept a connection: Too many open files"};
    std::vector<std::unique_ptr<Client>> waiting;
    rusage before{};
    rusage after{};
    {
        // One descriptor is left below the limit: the client's socket takes it, none is left for the accept.
        const int spare{::socket(AF_INET, SOCK_STREAM, 0)};
        // Each call returns the lowest free number: spare gets the first and limit_fd the second.
        // Once both are closed, a limit equal to limit_fd leaves exactly one number free below it,
        // the one spare had.
        const int limit_fd{::dup(0)};
        ::close(limit_fd);
        ::close(spare);
        SoftDescriptorLimit limit{static_cast<rlim_t>(limit_fd)};
        // The client's own socket uses up that last number. Its connection is complete in the
        // kernel, but accepting it needs one more descriptor.
        waiting.push_back(std::make_unique<Client>(server));
        ASSERT_TRUE(Eventually([&] { return failures.Seen() > 0; }));
        ::getrusage(RUSAGE_SELF, &before);
        // A measuring window, not a wait for an event: several retries fail within it.
        std::this_thread::sleep_for(1500ms);
        ::getrusage(RUSAGE_SELF, &after);
    }
    // User and system time of the whole process, in microseconds.
    const auto cpu_us{[](const rusage& r) { return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1'000'000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec; }};
    // A loop retrying at once burns the whole window.
    EXPECT_LT(cpu_us(after) - cpu_us(before), 300'000);
    // With descriptors back, the waiting client is taken in at the next retry.
    EXPECT_EQ(waiting[0]->Request("GET", "/").body, "ok");
    // Several attempts failed during the window, but only the first was logged, so a lasting
    // shortage does not flood the log.
    EXPECT_EQ(failures.Seen(), 1);
}

// If the length of a body can be read in two ways, the bytes behind it could be taken for body by
// one program and for a new request by another. Such a request is refused and its connection
// closed, so that those bytes are not interpreted.
TEST_F(HTTPServerTest, AmbiguousBodyLengthIsRefusedAndClosed)
{
    std::atomic<int> handled{0};
    Register("/", true, [&handled](HTTPRequest* req, const std::string&) {
        ++handled;
        req->WriteReply(HTTP_OK, req->ReadBody());
    });
    Run();
    // A complete request sent directly behind each body. Whether it is answered shows if the
    // server went on reading after the first one.
    const std::string smuggled{"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"};
    // A length with a transfer coding libevent refuses itself, with a page of its own.
    const struct {
        std::string headers;
        std::string body;
        int status;
        std::string answer;
    } cases[]{
        {"Content-Length: 5\r\nContent-Length: 16\r\n", "hello", 400, ""},
        {"content-length: 5\r\nCONTENT-LENGTH: 6\r\n", "hello", 400, ""},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 400, "*"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 40\r\n", "5\r\nhello\r\n0\r\n\r\n", 400, "*"},
        {"Content-Length: 5\r\nTransfer-Encoding: identity\r\n", "hello", 400, "*"},
        // One length said twice, or chunked alone, frame the body one way only.
        {"Content-Length: 5\r\nContent-Length: 5\r\n", "hello", 200, "hello"},
        {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
    };
    int expected_handled{0};
    for (const auto& c : cases) {
        Client client{V4()};
        client.SendRaw("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n" + c.body + smuggled);
        const Response r{client.Read()};
        EXPECT_EQ(r.status, c.status) << c.headers;
        // The star stands for a page whose text libevent chooses, so only the status is checked in
        // those cases.
        if (c.answer != "*") {
            EXPECT_EQ(r.body, c.answer) << c.headers;
        }
        if (c.status == 400) {
            EXPECT_EQ(r.HeaderCount("Connection", "close"), 1U) << c.headers;
            // What came after the ambiguous request is never taken as a request of its own.
            EXPECT_TRUE(client.ClosedByServer()) << c.headers;
        } else {
            // With a clear length the connection goes on, and the request sent behind is answered
            // as well. That makes two handler calls for each accepted case, four in all.
            EXPECT_EQ(client.Read().status, 200) << c.headers;
            expected_handled += 2;
        }
    }
    EXPECT_EQ(handled.load(), expected_handled);
    EXPECT_TRUE(Eventually([] { return HTTPConnectionCount() == 0; }));
}

/** Lets a request in only with "X-Key: open"; refuses the others with 401, naming the key, after 200 ms for "slow". */
HTTPHeadVerdict KeyCheck(const HTTPRequestHead& head)
{
    // A verdict without a refusal lets the request in, so the default one is returned unchanged.
    HTTPHeadVerdict verdict;
    const std::optional<std::string_view> key{head.GetHeader("X-Key")};
    if (key == "open") return verdict;
    HTTPRefusal& refusal{verdict.refusal.emplace()};
    refusal.status = HTTP_UNAUTHORIZED;
    // The key is copied into a string of its own, because the optional only holds a view of the
    // head.
    refusal.headers.emplace_back("X-Refused", std::string{key.value_or("none")});
    if (key == "slow") refusal.delay = 200ms;
    return verdict;
}

/** The most HTTPInputBytesHeld showed while it ran, sampled every millisecond. */
class HeldWatch
{
public:
    HeldWatch() : m_thread{[this] {
                      while (!m_done) {
                          // Only this thread writes m_most, so reading it and storing the larger
                          // value need not be one atomic step. A peak shorter than the pause
                          // between two samples can be missed.
                          m_most = std::max(m_most.load(), HTTPInputBytesHeld());
                          std::this_thread::sleep_for(1ms);
                      }
                  }}
    {
    }
    ~HeldWatch() { Most(); }
    HeldWatch(const HeldWatch&) = delete;
    HeldWatch& operator=(const HeldWatch&) = delete;
    size_t Most()
    {
        // May be called more than once: the first call stops and joins the thread, later ones just
        // return the result. The destructor counts on this.
        m_done = true;
        if (m_thread.joinable()) m_thread.join();
        return m_most;
    }

private:
    std::atomic<bool> m_done{false};
    std::atomic<size_t> m_most{0};
    // Declared last, so that both atomics are initialised before the thread starts to use them.
    std::thread m_thread;
};

// A request whose head is enough to refuse it is answered before its body arrives, and the body is
// not read. The connection then has to be closed, as the unread bytes would otherwise be taken for
// the next request.
TEST_F(HTTPServerTest, RequestRefusedByItsHeadIsAnsweredWithoutItsBody)
{
    std::atomic<int> handled{0};
    Register("/", true, [&](HTTPRequest* req, const std::string&) {
        ++handled;
        req->WriteReply(HTTP_OK, std::to_string(req->ReadBody().size()));
    }, KeyCheck);
    Run();
    // The client announces 20 MiB but sends only 4, so an answer can come only from a server that
    // does not wait for the rest.
    const std::string announced{std::to_string(size_t{20} << 20)};
    const std::string part(size_t{4} << 20, 'b');
    const struct {
        std::string uri;
        std::string headers;
        int status;
        std::string refused;
    } cases[]{
        {"/", "", 401, "none"},
        {"/", "X-Key: wrong\r\n", 401, "wrong"},
        {"/", "X-Key: slow\r\n", 401, "slow"},
        {"/nowhere", "X-Key: open\r\n", 404, ""},
    };
    for (const auto& c : cases) {
        Client client{V4()};
        HeldWatch held;
        const auto start{std::chrono::steady_clock::now()};
        // The client goes on sending the body it announced; the server reads none of it.
        std::thread sender{[&] { client.SendRaw("POST " + c.uri + " HTTP/1.1\r\nHost: x\r\n" + c.headers + "Content-Length: " + announced + "\r\n\r\n" + part); }};
        // Read while the sender thread is still at work: with the server reading nothing, sending
        // 4 MiB may block, and doing both on one thread could stall the test.
        const Response r{client.Read()};
        const auto elapsed{std::chrono::steady_clock::now() - start};
        EXPECT_EQ(r.status, c.status) << c.headers;
        EXPECT_EQ(r.body, "") << c.headers;
        EXPECT_EQ(r.HeaderCount("Connection", "close"), 1U) << c.headers;
        if (!c.refused.empty()) {
            EXPECT_EQ(r.HeaderCount("X-Refused", c.refused), 1U) << c.headers;
        }
        if (c.refused == "slow") {
            // The refusal asks for a delay of 200 ms; 10 of them are left as a margin.
            EXPECT_GE(elapsed, 190ms);
        }
        EXPECT_TRUE(ClosedWithin(client.fd(), 10s)) << c.headers;
        sender.join();
        // Less than 1 MiB held at any sample, of the 4 MiB sent.
        EXPECT_LT(held.Most(), size_t{1} << 20) << c.headers;
    }
    EXPECT_EQ(handled.load(), 0);

    // Refused by the server itself without a body, a request keeps its connection; let in, one is served whole.
    Client kept{V4()};
    // Without a body nothing unread is left on the connection, so it can be kept. The POST that
    // follows uses the same one.
    kept.Send("GET", "/nowhere");
    const Response missing{kept.Read()};
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.HeaderCount("Connection", "close"), 0U);
    kept.Send("POST", "/", std::string(size_t{2} << 20, 'o'), "X-Key: open\r\n");
    EXPECT_EQ(kept.Read().body, std::to_string(size_t{2} << 20));
    EXPECT_EQ(handled.load(), 1);
    EXPECT_TRUE(Eventually([] { return HTTPInputBytesHeld() == 0; }));
}

// The check reads the head with the server's own parser, the handler reads it with libevent's. If
// the two disagreed on a field, a request could be judged by one value and served with another.
TEST_F(HTTPServerTest, HeadCheckSeesTheFieldsTheHandlerGets)
{
    std::mutex mutex;
    std::vector<std::optional<std::string>> checked;
    std::vector<std::optional<std::string>> handled;
    Register("/", true, [&](HTTPRequest* req, const std::string&) {
        const auto [found, value]{req->GetHeader("X-Key")};
        {
            std::lock_guard lock{mutex};
            handled.push_back(found ? std::optional{value} : std::nullopt);
        }
        req->WriteReply(HTTP_OK);
    }, [&](const HTTPRequestHead& head) {
        const std::optional<std::string_view> key{head.GetHeader("X-Key")};
        std::lock_guard lock{mutex};
        // Copied to a string, since the view is into the head, which is not ours to keep. The
        // check runs before the handler and the clients come one after another, so the two lists
        // line up.
        checked.push_back(key ? std::optional<std::string>{*key} : std::nullopt);
        return HTTPHeadVerdict{};
    });
    Run();
    // Among these are padding, a repeated field, a folded line, a space before the colon, a NUL
    // inside the value, an empty value, bare line feeds and a missing field.
    const std::string heads[]{
        "GET / HTTP/1.1\r\nHost: x\r\nX-Key: plain\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nx-KEY:   spaced \t \r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nX-Key: first\r\nX-Key: second\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nX-Key: one\r\n \t two\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nX-Key : not this name\r\n\r\n",
        std::string{"GET / HTTP/1.1\r\nHost: x\r\nX-Key: before\0after\r\n\r\n"sv},
        "GET / HTTP/1.1\r\nHost: x\r\nX-Key:\r\n\r\n",
        "GET / HTTP/1.1\nHost: x\nX-Key: bare\tline feeds\n\n",
        "GET / HTTP/1.1\r\nHost: x\r\nX-Other: 1\r\n\r\n",
    };
    for (const std::string& head : heads) {
        Client client{V4()};
        client.SendRaw(head);
        EXPECT_EQ(client.Read().status, 200) << head;
    }
    std::lock_guard lock{mutex};
    ASSERT_EQ(handled.size(), std::size(heads));
    EXPECT_EQ(checked, handled);
    // One value is spelled out, so that the test does not rest on agreement alone: the folded line
    // is joined with a single space.
    EXPECT_EQ(handled[3], "one two");
}

TEST_F(HTTPServerTest, ReadAheadOfAllConnectionsWaitsAtTheBudget)
{
    // Each client asks for an answer larger than the socket buffers, sends at once a request
    // with a large body behind it and reads only later: the server reads ahead for all of them,
    // up to the budget of all connections when credentials vouch for the requests and up to the
    // much smaller one of clients without credentials otherwise.
    constexpr int CLIENTS{12};
    static const std::string answer(size_t{8} << 20, 'r');
    const std::string body(size_t{30} << 20, 'p');
    // Marks each request as authenticated without looking at it, which puts it under the larger
    // budget.
    const HTTPHeadCheck vouched{[](const HTTPRequestHead&) {
        HTTPHeadVerdict verdict;
        verdict.authenticated = true;
        return verdict;
    }};
    for (const std::string prefix : {"/vouched", "/open"}) {
        Register(prefix + "/answer", true, [](HTTPRequest* req, const std::string&) {
            // The answer is static and outlives every reply, so the owner passed along has a
            // deleter that does nothing.
            const std::string_view piece{answer};
            req->WriteReplyPieces(HTTP_OK, std::shared_ptr<const void>{&answer, [](const void*) {}}, {&piece, 1});
        }, prefix == "/vouched" ? vouched : HTTPHeadCheck{});
        Register(prefix + "/size", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, std::to_string(req->ReadBody().size())); },
                 prefix == "/vouched" ? vouched : HTTPHeadCheck{});
    }
    Run();
    // Each row pairs a kind of request with the counter that covers it and the budget that must
    // hold for that counter.
    const struct {
        std::string prefix;
        size_t (*held)();
        size_t budget;
    } cases[]{
        {"/vouched", HTTPInputBytesHeld, READ_AHEAD_BUDGET},
        {"/open", HTTPUntrustedInputBytesHeld, UNTRUSTED_INPUT_BUDGET},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<std::thread> senders;
        for (int i{0}; i < CLIENTS; ++i) {
            // The reference is to the client itself, not to the vector's slot, so it stays valid
            // when the vector grows.
            Client& client{*clients.emplace_back(std::make_unique<Client>(V4()))};
            senders.emplace_back([&client, &body, &c] {
                // The twelve clients offer 360 MiB of bodies together. Sending blocks once the
                // server stops reading, which is why each client has a sender thread.
                client.Send("GET", c.prefix + "/answer");
                client.Send("POST", c.prefix + "/size", body);
            });
        }
        size_t most{0};
        ASSERT_TRUE(Eventually([&] { return (most = std::max(most, c.held())) >= c.budget; })) << c.prefix << " " << most;
        // Reaching the budget is not the end of it: the counter is watched for another 200 rounds
        // to see whether it goes on rising.
        for (int i{0}; i < 200; ++i) {
            most = std::max(most, c.held());
            std::this_thread::sleep_for(1ms);
        }
        // Beyond the budget by at most what one read takes on each connection.
        EXPECT_LE(most, c.budget + CLIENTS * (size_t{64} << 10)) << c.prefix;
        EXPECT_LE(HTTPInputBytesHeld(), READ_AHEAD_BUDGET + CLIENTS * (size_t{64} << 10)) << c.prefix;
        // As the clients read, those that waited go on: every answer arrives whole. They read at
        // once, as answers without credentials are made only while few wait unread.
        std::vector<std::pair<Response, Response>> answers(clients.size());
        std::vector<std::thread> readers;
        for (size_t i{0}; i < clients.size(); ++i) {
            readers.emplace_back([&, i] {
                // The thread writes only to its own element of a vector that no longer changes its
                // size, so no lock is needed.
                answers[i].first = clients[i]->Read();
                answers[i].second = clients[i]->Read();
            });
        }
        for (auto& reader : readers) reader.join();
        for (const auto& [first, second] : answers) {
            EXPECT_EQ(first.status, 200);
            EXPECT_TRUE(first.body == answer) << first.body.size();
            EXPECT_EQ(second.body, std::to_string(body.size())) << c.prefix;
        }
        // The senders can finish only after the clients have read, since that is what makes the
        // server take in the remaining bodies.
        for (auto& sender : senders) sender.join();
        EXPECT_TRUE(Eventually([] { return HTTPInputBytesHeld() == 0 && HTTPUntrustedInputBytesHeld() == 0; })) << c.prefix;
    }
}

// Answers for clients without credentials are held in memory until they are read. Once the unread
// ones use up their budget, further requests wait before their handler runs, so that their answers
// are not even made.
TEST_F(HTTPServerTest, UnreadAnswersWithoutCredentialsHoldBackTheNext)
{
    static const std::string& answer{LargeAnswer()};
    std::atomic<int> made{0};
    RegisterLargeOpen(made);
    Register("/vouched", true, [&made](HTTPRequest* req, const std::string&) {
        ++made;
        const std::string_view piece{answer};
        req->WriteReplyPieces(HTTP_OK, std::shared_ptr<const void>{&answer, [](const void*) {}}, {&piece, 1});
    }, [](const HTTPRequestHead&) {
        HTTPHeadVerdict verdict;
        verdict.authenticated = true;
        return verdict;
    });
    Run();
    std::vector<std::unique_ptr<Client>> unread;
    for (size_t i{0}; i < 4; ++i) {
        unread.push_back(std::make_unique<Client>(V4()));
        unread.back()->Send("GET", "/open");
        // In this order: they are made in the order they came.
        ASSERT_TRUE(Eventually([i] { return GetHTTPRequestTracker().ConnectionCount() == i + 1; }));
    }
    // Two of the four answers are made and lie unread; the other two requests are still waiting
    // for their turn.
    ASSERT_TRUE(Eventually([] { return HTTPUntrustedRequestsWaiting() == 2 && HTTPUntrustedAnswerBytesHeld() >= 2 * answer.size(); }))
        << HTTPUntrustedRequestsWaiting() << " " << HTTPUntrustedAnswerBytesHeld();
    EXPECT_EQ(made.load(), 2);
    EXPECT_LE(HTTPUntrustedAnswerBytesHeld(), UNTRUSTED_ANSWER_BUDGET + (size_t{1} << 10));

    // Answers with credentials are made meanwhile and counted apart.
    Client vouched{V4()};
    // Served at once although the budget is used up: the vouched answer does not queue behind the
    // waiting ones.
    EXPECT_TRUE(vouched.Request("GET", "/vouched").body == answer);
    EXPECT_EQ(made.load(), 3);

    // A waiting client whose connection is reset has nothing made for it (one that only closed
    // its side may still read); one that reads lets the next go on.
    unread[3]->Reset();
    // Reading the first answer frees its share, and the third request is then made. The fourth
    // client was reset, so the total ends at 4: two at first, the vouched one and the third
    // client's.
    EXPECT_TRUE(unread[0]->Read().body == answer);
    EXPECT_TRUE(unread[2]->Read().body == answer);
    EXPECT_TRUE(unread[1]->Read().body == answer);
    EXPECT_TRUE(Eventually([] { return HTTPUntrustedAnswerBytesHeld() == 0 && HTTPUntrustedRequestsWaiting() == 0; }));
    EXPECT_EQ(made.load(), 4);

    // An answer larger than the whole budget is still made, alone.
    unread.clear();
    // 1 MiB above the budget. If the size alone decided, this answer could not be made at all; it
    // is let through when nothing else is held.
    static const std::string huge(UNTRUSTED_ANSWER_BUDGET + (size_t{1} << 20), 'h');
    Register("/huge", true, [&made](HTTPRequest* req, const std::string&) {
        ++made;
        const std::string_view piece{huge};
        req->WriteReplyPieces(HTTP_OK, std::shared_ptr<const void>{&huge, [](const void*) {}}, {&piece, 1});
    });
    Client first{V4()};
    Client second{V4()};
    first.Send("GET", "/huge");
    // Once it is held: while it is being made, its size is not known yet.
    ASSERT_TRUE(Eventually([] { return HTTPUntrustedAnswerBytesHeld() >= huge.size(); }));
    second.Send("GET", "/huge");
    ASSERT_TRUE(Eventually([] { return HTTPUntrustedRequestsWaiting() == 1 && HTTPUntrustedAnswerBytesHeld() >= huge.size(); }));
    // Only the first of the two has been made. The second one waits, because an answer beyond the
    // budget has to be alone.
    EXPECT_EQ(made.load(), 5);
    EXPECT_TRUE(first.Read().body == huge);
    EXPECT_TRUE(second.Read().body == huge);
}

// A handler with long work to do can ask whether its client is still there. The answer must be no
// longer "connected" once the connection has been reset.
TEST_F(HTTPServerTest, HandlerLearnsThatItsClientLeft)
{
    std::promise<bool> first_answer;
    std::promise<bool> saw_gone;
    std::atomic<bool> entered{false};
    Register("/", true, [&](HTTPRequest* req, const std::string&) {
        // Taken while the client is certainly connected, and before entered lets the test reset
        // the connection.
        first_answer.set_value(req->ClientDisconnected());
        entered = true;
        bool gone{false};
        // The limit of ten seconds lets the handler return and the test fail properly if the reset
        // goes unnoticed.
        const auto until{std::chrono::steady_clock::now() + 10s};
        while (!gone && std::chrono::steady_clock::now() < until) {
            gone = req->ClientDisconnected();
            std::this_thread::sleep_for(1ms);
        }
        saw_gone.set_value(gone);
        req->WriteReply(HTTP_OK);
    });
    Run();
    {
        Client client{V4()};
        client.Send("GET", "/");
        ASSERT_TRUE(Eventually([&] { return entered.load(); }));
        // A reset, and not just an end of sending, since a client that has only finished sending
        // still counts as present.
        client.Reset();
    }
    EXPECT_FALSE(first_answer.get_future().get());
    EXPECT_TRUE(saw_gone.get_future().get());
    EXPECT_TRUE(TrackerEmpties());
}

// The counterpart to the test above: an end of input is normal for a client that has sent all it
// wants to and now waits for the answer.
TEST_F(HTTPServerTest, HalfClosedClientIsNotTakenForGone)
{
    std::atomic<int> checks_left{0};
    std::atomic<bool> seen_gone{false};
    Register("/", true, [&](HTTPRequest* req, const std::string&) {
        // Several rounds of the loop's check, each after the client's end of input.
        while (checks_left > 0) {
            if (req->ClientDisconnected()) seen_gone = true;
            // Sixteen rounds of a quarter interval each cover four intervals of the server's
            // check, so it runs several times while the client is half closed.
            std::this_thread::sleep_for(HTTPRequest::CLIENT_CHECK_INTERVAL / 4);
            --checks_left;
        }
        req->WriteReply(HTTP_OK, "still here");
    });
    Run();
    Client client{V4()};
    // Set before the request is sent, or the handler could find zero and answer without a single
    // check.
    checks_left = 16;
    client.Send("GET", "/");
    client.FinishSending();
    const std::string answer{client.ReadToEnd()};
    EXPECT_FALSE(seen_gone.load());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nstill here")) << answer;
}

/** A body of a byte pattern, so a lost or repeated stretch shows; seeds give different bodies. */
std::string PatternBody(size_t size, size_t seed = 0)
{
    std::string body(size, '\0');
    // The multiplier gives a cycle of 26 letters, and the i / 251 term shifts it by one every 251
    // bytes, so that a piece lost in multiples of 26 shows as well. For seed 0 the body begins
    // "aho", and byte 251 is "q" where the plain cycle would have "p".
    for (size_t i{0}; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251 + seed) % 26);
    return body;
}

// The client ends its sending right after the request. The reply must still arrive whole, whether
// it is copied or sent in pieces, and for sizes from one that fits in the socket's buffer to
// several megabytes.
TEST_F(HTTPServerTest, HalfClosedClientReadsTheWholeReply)
{
    const auto body_of{[](size_t size) { return PatternBody(size); }};
    Register("/copy/", false, [&](HTTPRequest* req, const std::string& path) {
        req->WriteReply(HTTP_OK, body_of(std::stoul(path)));
    });
    Register("/pieces/", false, [&](HTTPRequest* req, const std::string& path) {
        auto owner{std::make_shared<const std::string>(body_of(std::stoul(path)))};
        // The views point into the string held by owner. Moving the shared pointer later does not
        // move the string, so they stay valid.
        const std::string_view whole{*owner};
        const std::vector<std::string_view> pieces{whole.substr(0, whole.size() / 3), whole.substr(whole.size() / 3)};
        req->WriteReplyPieces(HTTP_OK, std::move(owner), pieces);
    });
    Run();
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
        for (const char* kind : {"copy", "pieces"}) {
            for (const size_t size : {size_t{17'036}, size_t{2'000'000}, size_t{9'000'000}}) {
                const std::string name{std::string{version} + " " + kind + " " + std::to_string(size)};
                Client client{V4()};
                client.SendRaw("GET /" + std::string{kind} + "/" + std::to_string(size) + " " + version + "\r\nHost: 127.0.0.1\r\n\r\n");
                client.FinishSending();
                const std::string answer{client.ReadToEnd()};
                const size_t head_end{answer.find("\r\n\r\n")};
                ASSERT_NE(head_end, std::string::npos) << name;
                EXPECT_TRUE(answer.starts_with(std::string{version} + " 200 OK\r\n")) << name;
                // A 1.0 reply is framed by the close, which makes a cut body look whole.
                if (version == std::string_view{"HTTP/1.1"}) {
                    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << name;
                }
                // The 4 are the line ends that separate the head from the body.
                EXPECT_EQ(answer.size() - head_end - 4, size) << name;
                EXPECT_TRUE(answer.substr(head_end + 4) == body_of(size)) << name;
            }
        }
    }
    EXPECT_TRUE(TrackerEmpties());
    EXPECT_TRUE(Eventually([] { return HTTPConnectionCount() == 0; }));
}

// The client sends two large requests before it reads anything. If the server stopped reading
// while it writes the first reply, both sides would wait for each other until the time-out.
TEST_F(HTTPServerTest, RequestSentBeforeTheReplyIsReadIsAnsweredToo)
{
    Register("/echo", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, req->ReadBody()); });
    // A stalled pair ends at the write time-out, without its replies.
    Run({"-rpcservertimeout=5"});
    for (const bool half_close : {false, true}) {
        for (const size_t size : {size_t{2'000'000}, size_t{9'000'000}}) {
            const std::string name{std::to_string(size) + (half_close ? " half-closed" : "")};
            // The two bodies differ in their seed, so replies that were swapped or mixed up would
            // not match.
            const std::string first{PatternBody(size, 0)};
            const std::string second{PatternBody(size, 1)};
            Client client{V4()};
            // Sent whole before anything is read: the server must take in the second body while it writes the first reply.
            client.Send("POST", "/echo", first);
            client.Send("POST", "/echo", second);
            if (half_close) client.FinishSending();
            for (const std::string* body : {&first, &second}) {
                const Response r{client.Read()};
                EXPECT_EQ(r.status, 200) << name;
                EXPECT_EQ(r.body.size(), body->size()) << name;
                EXPECT_TRUE(r.body == *body) << name;
            }
        }
    }
    EXPECT_TRUE(TrackerEmpties());
}

// A reply made of pieces refers to memory that belongs to the handler's data. The owner passed
// along must live until the last byte is sent, and must be let go soon after, also when the client
// leaves early.
TEST_F(HTTPServerTest, ReplyPiecesSendTheirTextWholeAndReleaseTheOwner)
{
    std::string pattern;
    // Holds each byte value once, zero included, so a piece treated as a C string would be cut.
    for (int i{0}; i < 256; ++i) pattern.push_back(static_cast<char>(i));
    std::string large;
    while (large.size() < (size_t{5} << 20)) large += pattern;
    using Pieces = std::vector<std::string>;
    // The last two bodies add up to one byte less than SHARED_PIECES_COPY_BELOW and to exactly
    // that size. The fifth one, index 4, is the 5 MiB body that is used again at the end of the
    // test.
    const std::vector<Pieces> bodies{
        {},
        {""},
        {"x"},
        {"{\"result\":", "", "null}", "\n"},
        {large.substr(0, 1), large.substr(1, (size_t{3} << 20) - 1), large.substr(size_t{3} << 20)},
        // Just below and at the size from which pieces are referenced rather than copied.
        {large.substr(0, SHARED_PIECES_COPY_BELOW - 2), "", "\n"},
        {large.substr(0, SHARED_PIECES_COPY_BELOW - 1), "\n"},
    };
    const auto joined{[](const Pieces& pieces) {
        std::string text;
        for (const std::string& piece : pieces) text += piece;
        return text;
    }};
    std::mutex owners_mutex;
    std::vector<std::weak_ptr<const Pieces>> owners;
    std::atomic<size_t> sizes_seen{0};
    Register("/pieces/", false, [&](HTTPRequest* req, const std::string& path) {
        // Each request gets a copy of its own, so the release can be followed for each reply
        // separately.
        auto owner{std::make_shared<const Pieces>(bodies[std::stoul(path)])};
        const std::vector<std::string_view> views(owner->begin(), owner->end());
        // Taken before the reply: once the client has it, the test may end.
        const size_t size{joined(*owner).size()};
        {
            std::lock_guard lock{owners_mutex};
            // Only a weak pointer is kept: it tells when the owner is gone without keeping it
            // alive.
            owners.push_back(owner);
        }
        req->WriteHeader("Content-Type", "application/json");
        req->WriteReplyPieces(HTTP_OK, std::move(owner), views);
        if (req->ReplySize() == size) ++sizes_seen;
    });
    Register("/plain", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "plain"); });
    Run({"-rpcthreads=2"});
    const auto all_released{[&] {
        std::lock_guard lock{owners_mutex};
        return std::ranges::all_of(owners, [](const auto& owner) { return owner.expired(); });
    }};
    Client keep{V4()};
    for (size_t i{0}; i < bodies.size(); ++i) {
        const std::string body{joined(bodies[i])};
        const Response r{keep.Request("GET", "/pieces/" + std::to_string(i))};
        EXPECT_EQ(r.status, 200) << i;
        EXPECT_EQ(r.HeaderCount("Content-Length", std::to_string(body.size())), 1U) << i;
        EXPECT_EQ(r.HeaderCount("Content-Type", "application/json"), 1U) << i;
        EXPECT_TRUE(r.body == body) << i << ": " << r.body.size() << " bytes";
        // The connection stays usable after such a body.
        EXPECT_EQ(keep.Request("GET", "/plain").body, "plain") << i;
        EXPECT_TRUE(Eventually(all_released)) << i << ": the body's owner outlived its sending";
    }
    EXPECT_TRUE(Eventually([&] { return sizes_seen == bodies.size(); }));

    // A client leaving in the middle of a large body: the connection and the owner it still held
    // are given up, and the server goes on answering.
    for (int i{0}; i < 3; ++i) {
        Client leaving{V4()};
        leaving.Send("GET", "/pieces/4");
        // Having received the first bytes, the client leaves with most of the body still unsent,
        // so the server really does hold an owner that it must give up.
        char first[64];
        ASSERT_GT(::recv(leaving.fd(), first, sizeof(first), 0), 0);
    }
    EXPECT_TRUE(TrackerEmpties());
    EXPECT_TRUE(Eventually(all_released));
    EXPECT_EQ(keep.Request("GET", "/pieces/4").body.size(), large.size());
    // Every handler has finished with the bodies before they go.
    EXPECT_TRUE(Eventually([&] { return sizes_seen == bodies.size() + 4; }));
}

namespace {
/** The process's resident bytes, from the kernel's page count. */
size_t ResidentBytes()
{
    std::ifstream statm{"/proc/self/statm"};
    size_t pages{0}, resident{0};
    // The second number in the file counts resident pages; multiplied by the page size it gives
    // bytes.
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}
} // namespace

// Memory freed by a worker can stay with the allocator for good, so that one large answer would
// keep the process large. After a large answer or body the server gives it back, and the resident
// size has to fall.
TEST_F(HTTPServerTest, WorkerReturnsTheHeapOfALargeAnswerOrBody)
{
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "only glibc's own allocator keeps what a worker freed";
#endif
    // 96 MiB in blocks of 200 bytes makes 503316 blocks, small enough to come from the worker's
    // heap rather than from mappings of their own.
    constexpr size_t BLOCK{200}, BUILT{size_t{96} << 20};
    using Values = std::vector<std::unique_ptr<char[]>>;
    std::vector<std::unique_ptr<char[]>> survivors;
    std::atomic<size_t> resident_at_answer{0};
    // Like an RPC answer: many small values built on the worker, one survivor above them so the
    // allocator cannot give them back by shrinking its arena. They are freed before the answer, or
    // go with the body (entries sent where they lie) and are freed once it is sent.
    const auto build_and_answer{[&](bool values_go_with_the_body) {
        return [&, values_go_with_the_body](HTTPRequest* req, const std::string&) {
            auto values{std::make_shared<Values>()};
            values->reserve(BUILT / BLOCK);
            for (size_t i{0}; i < BUILT / BLOCK; ++i) {
                values->emplace_back(new char[BLOCK]);
                // Writing to the block makes its page resident; untouched memory would not show up
                // in the measurement.
                values->back()[0] = 1;
            }
            // Allocated after the values, and kept to the end of the test. One worker runs all
            // handlers, so the vector needs no lock.
            survivors.push_back(std::make_unique<char[]>(BLOCK));
            if (!values_go_with_the_body) values.reset();
            // Measured with the memory either still in use or freed but not given back, so it is
            // the high mark that the size must fall from.
            resident_at_answer = ResidentBytes();
            // Exactly the threshold: the smallest answer after which the heap is trimmed.
            auto text{std::make_shared<const std::string>(HEAP_TRIM_REPLY_SIZE, 'r')};
            const std::string_view piece{*text};
            req->WriteReplyPieces(HTTP_OK, std::make_shared<const std::pair<std::shared_ptr<Values>, std::shared_ptr<const std::string>>>(std::move(values), std::move(text)), {&piece, 1});
        };
    }};
    Register("/freed", true, build_and_answer(false));
    Register("/held", true, build_and_answer(true));
    // A large body read and a small answer: the values built from the body go before the answer.
    Register("/read", true, [&](HTTPRequest* req, const std::string&) {
        const std::string body{req->ReadBody()};
        Values values;
        values.reserve(BUILT / BLOCK);
        for (size_t i{0}; i < BUILT / BLOCK; ++i) {
            values.emplace_back(new char[BLOCK]);
            values.back()[0] = body[i % body.size()];
        }
        survivors.push_back(std::make_unique<char[]>(BLOCK));
        // Freed while the handler still runs, so nothing but the allocator holds the memory when
        // the small answer goes out.
        values.clear();
        resident_at_answer = ResidentBytes();
        req->WriteReply(HTTP_OK, std::to_string(body.size()));
    });
    Run({"-rpcthreads=1"});
    Client client{V4()};
    for (const std::string path : {"/freed", "/held", "/read"}) {
        const Response response{path == "/read" ? client.Request("POST", path, std::string(HEAP_TRIM_REPLY_SIZE, 'b')) : client.Request("GET", path)};
        EXPECT_EQ(path == "/read" ? std::stoul(response.body) : response.body.size(), HEAP_TRIM_REPLY_SIZE) << path;
        // A fall of more than 48 MiB, half of what was built, is asked for. That is far more than
        // other activity in the process would explain, and it leaves room for memory that cannot
        // be returned.
        const bool returned{Eventually([&] { return ResidentBytes() + BUILT / 2 < resident_at_answer.load(); })};
        EXPECT_TRUE(returned) << path << ": " << resident_at_answer.load() << " -> " << ResidentBytes();
    }
}

// The tracker counts connections with open requests, not requests, and a stop waits on it. It is
// tested here with libevent objects that do no traffic.
TEST(HTTPRequestTracker, CountsRequestsPerConnection)
{
    event_base* base{event_base_new()};
    evhttp_connection* conn{evhttp_connection_base_new(base, nullptr, "127.0.0.1", 9)};
    evhttp_request* first{evhttp_request_new(nullptr, nullptr)};
    evhttp_request* second{evhttp_request_new(nullptr, nullptr)};
    // Attaching a request to a connection; the loop never runs, so nothing is sent.
    evhttp_make_request(conn, first, EVHTTP_REQ_GET, "/");
    evhttp_make_request(conn, second, EVHTTP_REQ_GET, "/");

    HTTPRequestTracker tracker;
    tracker.AddRequest(first);
    tracker.AddRequest(second);
    // The connection still has its second request open, so it goes on counting as one.
    tracker.RemoveRequest(first);
    EXPECT_EQ(tracker.ConnectionCount(), 1U);
    // Returns only once the last request is removed. It makes no difference whether the thread
    // begins to wait before or after that removal.
    std::thread waiter{[&tracker] { tracker.WaitUntilEmpty(); }};
    tracker.RemoveRequest(second);
    waiter.join();
    EXPECT_EQ(tracker.ConnectionCount(), 0U);

    tracker.AddRequest(first);
    tracker.RemoveConnection(conn);
    // The connection is already forgotten along with its requests. A removal that comes late must
    // do nothing, rather than fail or make the count wrong.
    tracker.RemoveRequest(first);
    EXPECT_EQ(tracker.ConnectionCount(), 0U);
    // Also frees the two requests, which belong to the connection since they were attached to it.
    evhttp_connection_free(conn);
    event_base_free(base);
}

// A null request is a programming error and ends the process. The call runs in a child process, so
// the test itself goes on.
TEST(HTTPRequestTrackerDeathTest, NullRequestStops)
{
    HTTPRequestTracker tracker;
    EXPECT_DEATH(tracker.AddRequest(nullptr), "");
}

// libevent passes its severity as a number: 0 for debug, 1 for a message, 2 for a warning and 3
// for an error. Debug lines need the log category; all others are logged without it, an unknown
// number such as 7 included.
TEST(HTTPServerLog, LibeventSeveritiesAndVersionCheck)
{
    LogCapture log;
    libevent_log_cb(0, "hidden");
    {
        LogCategoryOn on{KXLog::LIBEVENT};
        libevent_log_cb(0, "shown debug");
        // libevent's debug output contains each header with its value. For this header the value
        // must be replaced before the line is written, as a log would otherwise hold the client's
        // credentials.
        libevent_log_cb(0, "evhttp_add_header: key: AUTHORIZATION val: Basic c2VjcmV0\n");
    }
    libevent_log_cb(1, "note");
    libevent_log_cb(2, "careful");
    libevent_log_cb(3, "broken");
    libevent_log_cb(7, "odd");
    EXPECT_EQ(log.Count("hidden"), 0U);
    EXPECT_EQ(log.Count("shown debug"), 1U);
    EXPECT_EQ(log.Count("evhttp_add_header: key: AUTHORIZATION (value not logged)"), 1U);
    EXPECT_EQ(log.Count("c2VjcmV0"), 0U);
    EXPECT_EQ(log.Count("libevent: note"), 1U);
    EXPECT_EQ(log.Count("libevent: careful"), 1U);
    EXPECT_EQ(log.Count("libevent: broken"), 1U);
    EXPECT_EQ(log.Count("libevent: odd"), 1U);
    for (const auto& line : log.lines()) {
        // The level has to appear in the line itself, so that a warning from libevent can be told
        // from a plain message.
        if (line.find("careful") != std::string::npos) {
            EXPECT_NE(line.find("warning"), std::string::npos) << line;
        }
        if (line.find("broken") != std::string::npos) {
            EXPECT_NE(line.find("error"), std::string::npos) << line;
        }
    }
    // The version has major, minor and patch in its upper three bytes, so 0x20108ff is the last
    // number before 2.1.9. The versions tested from 2.1.6 up to there need the workaround, and
    // those from 2.1.9 on do not.
    EXPECT_TRUE(LibeventNeedsReadDisable(0x2010600));
    EXPECT_TRUE(LibeventNeedsReadDisable(0x20108ff));
    EXPECT_FALSE(LibeventNeedsReadDisable(0x2010900));
    EXPECT_FALSE(LibeventNeedsReadDisable(0x2010c00));
    // The library the test runs with must be one of those that do not need it.
    EXPECT_FALSE(LibeventNeedsReadDisable(event_get_version_number()));
}

} // namespace
