#include <httpserver.h>

#include <test/util/http_client.h>
#include <test/util/http_server_fixture.h>
#include <util/threadpool.h>

#include <gtest/gtest.h>

#include <event2/event.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** The answer a request still waiting at the stop gets when no answer is made for it. */
void ExpectRefusedAtTheStop(Client& client)
{
    const Response r{client.Read()};
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body.substr(0, 100), "Request rejected during server shutdown");
}

/** A handler that notes which request it makes, then holds its worker until let through. */
struct Turnstile {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> made;
    int passes{0};

    HTTPRequestHandler Handler()
    {
        return [this](HTTPRequest* req, const std::string& name) {
            std::unique_lock lock{mutex};
            made.push_back(name);
            changed.wait(lock, [this] { return passes > 0; });
            --passes;
            lock.unlock();
            req->WriteReply(HTTP_OK, name);
        };
    }
    void Pass(int count)
    {
        std::lock_guard lock{mutex};
        passes += count;
        changed.notify_all();
    }
    size_t Made()
    {
        std::lock_guard lock{mutex};
        return made.size();
    }
};

TEST_F(HTTPServerTest, ClientThatFinishedSendingIsAnsweredWhileConnectedOnesKeepComing)
{
    Turnstile turnstile;
    Register("/turn/", false, turnstile.Handler());
    // One worker: each answer made is one turn.
    Run({"-rpcthreads=1"});
    Client first{V4()};
    first.Send("GET", "/turn/first");
    ASSERT_TRUE(Eventually([&] { return turnstile.Made() == 1; }));
    Client ended{V4()};
    ended.Send("GET", "/turn/ended");
    ended.FinishSending();
    ASSERT_TRUE(Eventually([] { return HTTPUntrustedRequestsWaiting() == 1; }));
    // Each time an answer is made, a connected client's request waits for the next turn.
    std::list<Client> connected;
    for (size_t round{1}; round <= 3; ++round) {
        connected.emplace_back(V4());
        connected.back().Send("GET", "/turn/connected" + std::to_string(round));
        ASSERT_TRUE(Eventually([] { return HTTPUntrustedRequestsWaiting() == 2; }));
        turnstile.Pass(1);
        ASSERT_TRUE(Eventually([&] { return turnstile.Made() == round + 1; }));
    }
    {
        std::lock_guard lock{turnstile.mutex};
        EXPECT_NE(std::ranges::find(turnstile.made, "ended"), turnstile.made.end()) << turnstile.made.size();
    }
    turnstile.Pass(10);
    EXPECT_EQ(ended.Read().body, "ended");
    for (Client& client : connected) EXPECT_EQ(client.Read().status, 200);
}

/** A head check that accepts the credentials of every request. */
HTTPHeadVerdict Vouch(const HTTPRequestHead&)
{
    HTTPHeadVerdict verdict;
    verdict.authenticated = true;
    return verdict;
}

/**
 * On four workers, six requests without credentials to the turnstile: three are made and three
 * wait, while each of the calls with credentials is answered at once, ahead of those waiting.
 */
void ExpectAWorkerFreeForCallsWithCredentials(Turnstile& turnstile, const CService& server, size_t vouched_calls)
{
    std::list<Client> clients;
    for (size_t i{0}; i < 6; ++i) {
        clients.emplace_back(server);
        clients.back().Send("GET", "/turn/" + std::to_string(i));
    }
    // Expected, not asserted: the turnstile must let every handler through whatever happens.
    EXPECT_TRUE(Eventually([&] { return turnstile.Made() == 3 && HTTPUntrustedRequestsWaiting() == 3; })) << turnstile.Made();
    for (size_t i{0}; i < vouched_calls; ++i) {
        Client vouched{server};
        EXPECT_EQ(vouched.Request("GET", "/vouched").body, "vouched");
    }
    EXPECT_EQ(turnstile.Made(), 3U);
    turnstile.Pass(6);
    for (Client& client : clients) EXPECT_EQ(client.Read().status, 200);
    EXPECT_EQ(turnstile.Made(), 6U);
}

TEST_F(HTTPServerTest, AnswersWithoutCredentialsLeaveOneWorkerFreeForCallsWithThem)
{
    Turnstile turnstile;
    Register("/turn/", false, turnstile.Handler());
    Register("/vouched", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "vouched"); }, Vouch);
    Run({"-rpcthreads=4"});
    // The fourth worker takes a call with credentials at once, ahead of those waiting.
    ExpectAWorkerFreeForCallsWithCredentials(turnstile, V4(), 3);
}

TEST_F(HTTPServerTest, WorkersEndingAnswersTogetherLeaveTheirCountAsItWas)
{
    // Workers end many answers while the loop takes its turns: after the load, as many answers
    // are made at once as before, neither more nor fewer, and the free worker is still free.
    Turnstile turnstile;
    Register("/turn/", false, turnstile.Handler());
    Register("/quick/", false, [](HTTPRequest* req, const std::string& name) { req->WriteReply(HTTP_OK, name); });
    Register("/vouched", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "vouched"); }, Vouch);
    Run({"-rpcthreads=4", "-rpcworkqueue=1000"});
    std::atomic<int> wrong{0};
    std::vector<std::thread> loaders;
    const CService server{V4()};
    for (int t{0}; t < 8; ++t) {
        loaders.emplace_back([&wrong, &server, t] {
            Client c{server};
            for (int i{0}; i < 300; ++i) {
                const std::string name{std::to_string(t) + "_" + std::to_string(i)};
                const Response r{c.Request("GET", "/quick/" + name)};
                wrong += (r.status != 200 || r.body != name);
            }
        });
    }
    for (std::thread& t : loaders) t.join();
    EXPECT_EQ(wrong.load(), 0);
    ExpectAWorkerFreeForCallsWithCredentials(turnstile, V4(), 1);
}

TEST_F(HTTPServerTest, AnswersAreMadeAtOnceWhileTheirEstimatesFitTheBudgetInEitherOrder)
{
    Turnstile turnstile;
    Register("/turn/", false, turnstile.Handler());
    std::atomic<int> made{0};
    RegisterLargeOpen(made);
    Register("/small", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "small"); });
    Run({"-rpcthreads=4"});
    // A large answer made first leaves no trace: small ones are made on three workers at once.
    Client large{V4()};
    EXPECT_TRUE(large.Request("GET", "/open").body == LargeAnswer());
    std::list<Client> clients;
    for (size_t i{0}; i < 4; ++i) {
        clients.emplace_back(V4());
        clients.back().Send("GET", "/turn/" + std::to_string(i));
    }
    EXPECT_TRUE(Eventually([&] { return turnstile.Made() == 3 && HTTPUntrustedRequestsWaiting() == 1; })) << turnstile.Made();
    turnstile.Pass(4);
    for (Client& client : clients) EXPECT_EQ(client.Read().status, 200);
    clients.clear();
    // A small answer made first does not let large ones be made as if they were small: two of
    // them fit the budget, and the others wait while both are unread.
    Client small{V4()};
    EXPECT_EQ(small.Request("GET", "/small").body, "small");
    for (size_t i{0}; i < 4; ++i) {
        clients.emplace_back(V4());
        clients.back().Send("GET", "/open");
    }
    ASSERT_TRUE(Eventually([&] { return made.load() == 3 && HTTPUntrustedRequestsWaiting() == 2; })) << made.load();
    EXPECT_LE(HTTPUntrustedAnswerBytesHeld(), UNTRUSTED_ANSWER_BUDGET);
    for (Client& client : clients) EXPECT_TRUE(client.Read().body == LargeAnswer());
    EXPECT_EQ(made.load(), 5);
}

TEST_F(HTTPServerTest, AnswerLargerThanTheBudgetIsMadeAloneAndSmallOnesWaitBehindIt)
{
    std::atomic<int> made{0};
    RegisterLargeOpen(made);
    Register("/huge", true, [&made](HTTPRequest* req, const std::string&) {
        req->ReserveAnswer(UNTRUSTED_ANSWER_BUDGET * 2);
        ++made;
        WriteLargeAnswer(*req);
    });
    Run({"-rpcthreads=4"});
    Client first{V4()};
    first.Send("GET", "/open");
    ASSERT_TRUE(Eventually([&] { return made.load() == 1; }));
    // Larger than the budget: it waits until nothing else is held, and what comes after waits for it.
    Client huge{V4()};
    huge.Send("GET", "/huge");
    ASSERT_TRUE(Eventually([] { return HTTPUntrustedRequestsWaiting() == 1; }));
    Client after{V4()};
    after.Send("GET", "/open");
    ASSERT_TRUE(Eventually([] { return HTTPUntrustedRequestsWaiting() == 2; }));
    EXPECT_EQ(made.load(), 1);
    EXPECT_TRUE(first.Read().body == LargeAnswer());
    EXPECT_TRUE(huge.Read().body == LargeAnswer());
    EXPECT_TRUE(after.Read().body == LargeAnswer());
    EXPECT_EQ(made.load(), 3);
}

TEST_F(HTTPServerTest, ClientsReadingSlowlyAreNotTakenForOnesThatReadNothing)
{
    std::atomic<int> made{0};
    RegisterLargeOpen(made);
    Run();
    // Two answers fill the budget; the third request waits for one of them for longer than a
    // client that reads nothing is given, while the two clients read a few kB a second.
    std::list<Client> slow;
    for (size_t i{0}; i < 2; ++i) {
        slow.emplace_back(V4());
        slow.back().Send("GET", "/open");
        ASSERT_TRUE(Eventually([&] { return made.load() == static_cast<int>(i) + 1; }));
    }
    Client waiting{V4()};
    waiting.Send("GET", "/open");
    ASSERT_TRUE(Eventually([] { return HTTPUntrustedRequestsWaiting() == 1; }));
    std::vector<std::string> taken(slow.size());
    const auto until{std::chrono::steady_clock::now() + 6s};
    while (std::chrono::steady_clock::now() < until) {
        size_t i{0};
        for (Client& client : slow) {
            char chunk[500];
            const ssize_t n{::recv(client.fd(), chunk, sizeof(chunk), MSG_DONTWAIT)};
            if (n > 0) taken[i].append(chunk, static_cast<size_t>(n));
            ++i;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(made.load(), 2);
    size_t i{0};
    for (Client& client : slow) {
        // The rest as fast as it can: the whole answer after what the slow reading took.
        std::string rest;
        char chunk[1 << 16];
        const std::string head_end{"\r\n\r\n"};
        while (taken[i].find(head_end) == std::string::npos || taken[i].size() + rest.size() < taken[i].find(head_end) + 4 + LargeAnswer().size()) {
            const ssize_t n{::recv(client.fd(), chunk, sizeof(chunk), 0)};
            if (n <= 0) break;
            rest.append(chunk, static_cast<size_t>(n));
            if (taken[i].find(head_end) == std::string::npos) {
                taken[i] += rest;
                rest.clear();
            }
        }
        const size_t body_at{taken[i].find(head_end) + 4};
        EXPECT_EQ(taken[i].substr(0, 15), "HTTP/1.1 200 OK") << i;
        EXPECT_EQ(taken[i].size() + rest.size() - body_at, LargeAnswer().size()) << i;
        ++i;
    }
    EXPECT_TRUE(waiting.Read().body == LargeAnswer());
    EXPECT_EQ(StoppedLog().Count("whose clients took nothing of their answers"), 0U);
}

TEST_F(HTTPServerTest, WorkWithCredentialsFillingTheQueueDisplacesNoWaitingRequest)
{
    Blocker blocker;
    Register("/held", true, blocker.Handler("held"), [](const HTTPRequestHead&) {
        HTTPHeadVerdict verdict;
        verdict.authenticated = true;
        return verdict;
    });
    Register("/open", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "open"); });
    Run({"-rpcthreads=1", "-rpcworkqueue=3"});
    Client held{V4()};
    held.Send("GET", "/held");
    ASSERT_TRUE(Eventually([&] { return blocker.entered.load() == 1; }));
    // Requests without credentials wait for the worker that work with credentials holds.
    Client queued{V4()};
    queued.Send("GET", "/open");
    ASSERT_TRUE(Eventually([] { return HTTPUntrustedRequestsWaiting() == 1; }));
    Client ended{V4()};
    ended.Send("GET", "/open");
    ended.FinishSending();
    ASSERT_TRUE(Eventually([] { return HTTPUntrustedRequestsWaiting() == 2; }));
    EXPECT_EQ(GetHTTPThreadPool().WorkQueueSize(), 0U);
    // Work with credentials and those waiting for a worker fill the queue now.
    std::list<Client> vouched;
    vouched.emplace_back(V4());
    vouched.back().Send("GET", "/held");
    ASSERT_TRUE(Eventually([] { return GetHTTPThreadPool().WorkQueueSize() == 1; }));
    // The newcomer is refused; refusing the waiting request as well would make no room for it.
    Client newcomer{V4()};
    const Response refused{newcomer.Request("GET", "/open")};
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "Work queue depth exceeded");
    EXPECT_EQ(HTTPUntrustedRequestsWaiting(), 2U);
    blocker.release.set_value();
    EXPECT_EQ(queued.Read().body, "open");
    const Response answer{ended.Read()};
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "open");
    for (Client& client : vouched) EXPECT_EQ(client.Read().body, "held");
    EXPECT_EQ(held.Read().body, "held");
}

TEST_F(HTTPServerTest, RequestsWaitingForUnreadAnswersAreNotRefusedForTheQueueDepth)
{
    static const std::string& answer{LargeAnswer()};
    std::atomic<int> made{0};
    RegisterLargeOpen(made);
    Register("/vouched", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "vouched"); }, [](const HTTPRequestHead&) {
        HTTPHeadVerdict verdict;
        verdict.authenticated = true;
        return verdict;
    });
    Run({"-rpcthreads=1", "-rpcworkqueue=2"});
    std::list<Client> unread;
    for (size_t i{0}; i < 2; ++i) {
        unread.emplace_back(V4());
        unread.back().Send("GET", "/open");
        ASSERT_TRUE(Eventually([&] { return made.load() == static_cast<int>(i) + 1; }));
    }
    ASSERT_TRUE(Eventually([] { return HTTPUntrustedAnswerBytesHeld() >= 2 * answer.size(); }));
    // They wait for clients to read, not for a worker: more of them than the queue's depth wait,
    // those of clients that finished sending as well, and none is refused.
    std::list<Client> ended;
    for (size_t i{1}; i <= 2; ++i) {
        ended.emplace_back(V4());
        ended.back().Send("GET", "/open");
        ended.back().FinishSending();
        ASSERT_TRUE(Eventually([i] { return HTTPUntrustedRequestsWaiting() == i; }));
    }
    for (size_t i{3}; i <= 4; ++i) {
        unread.emplace_back(V4());
        unread.back().Send("GET", "/open");
        ASSERT_TRUE(Eventually([i] { return HTTPUntrustedRequestsWaiting() == i; }));
    }
    // A request queued behind any answer that was handed on shows it would have been made by now.
    Client vouched{V4()};
    EXPECT_EQ(vouched.Request("GET", "/vouched").body, "vouched");
    EXPECT_EQ(made.load(), 2);
    EXPECT_LE(HTTPUntrustedAnswerBytesHeld(), UNTRUSTED_ANSWER_BUDGET + (size_t{1} << 10));
    // Read at once: which waiting answer is made next is theirs to take turns at.
    std::vector<std::future<Response>> reads;
    for (std::list<Client>* clients : {&unread, &ended}) {
        for (Client& client : *clients) reads.push_back(std::async(std::launch::async, [&client] { return client.Read(); }));
    }
    for (auto& read : reads) EXPECT_TRUE(read.get().body == answer);
    EXPECT_EQ(made.load(), 6);
}

TEST_F(HTTPServerTest, StopMakesNoMoreWaitingAnswersThanTheBudgetHolds)
{
    static const std::string& answer{LargeAnswer()};
    std::atomic<int> made{0};
    RegisterLargeOpen(made);
    Run();
    std::list<Client> unread;
    for (size_t i{1}; i <= 6; ++i) {
        unread.emplace_back(V4());
        unread.back().Send("GET", "/open");
        ASSERT_TRUE(Eventually([i] { return GetHTTPRequestTracker().ConnectionCount() == i; }));
    }
    ASSERT_TRUE(Eventually([] { return HTTPUntrustedRequestsWaiting() == 4 && HTTPUntrustedAnswerBytesHeld() >= 2 * answer.size(); }));
    // Made all at once, the waiting answers would take the node far past the budget.
    InterruptHTTPServer();
    std::thread stopper{[] { StopHTTPServer(); }};
    auto client{unread.begin()};
    for (size_t i{0}; i < 2; ++i, ++client) EXPECT_TRUE(client->Read().body == answer);
    for (; client != unread.end(); ++client) ExpectRefusedAtTheStop(*client);
    stopper.join();
    EXPECT_EQ(made.load(), 2);
}

TEST_F(HTTPServerTest, StopMakesWaitingAnswersOnlyAsTheirEstimatesFitTheBudget)
{
    // Small answers first, then large ones.
    static const std::string& answer{LargeAnswer()};
    std::atomic<int> made{0};
    std::promise<void> open_gate;
    const std::shared_future<void> gate{open_gate.get_future().share()};
    Register("/small", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "small"); });
    Register("/open", true, [&made, gate](HTTPRequest* req, const std::string&) {
        req->ReserveAnswer(answer.size());
        ++made;
        gate.wait();
        WriteLargeAnswer(*req);
    });
    // One worker: one answer without credentials is made at a time.
    Run({"-rpcthreads=1"});
    Client small{V4()};
    EXPECT_EQ(small.Request("GET", "/small").body, "small");
    std::list<Client> unread;
    for (size_t i{1}; i <= 6; ++i) {
        unread.emplace_back(V4());
        unread.back().Send("GET", "/open");
        ASSERT_TRUE(Eventually([i] { return GetHTTPRequestTracker().ConnectionCount() == i; }));
    }
    ASSERT_TRUE(Eventually([&] { return made.load() == 1 && HTTPUntrustedRequestsWaiting() == 5; }));
    InterruptHTTPServer();
    std::thread stopper{[] { StopHTTPServer(); }};
    open_gate.set_value();
    // The last ones first: their refusals show the stop made all it would before any answer is read.
    for (auto client{unread.rbegin()}; client != std::prev(unread.rend(), 2); ++client) ExpectRefusedAtTheStop(*client);
    for (auto client{unread.begin()}; client != std::next(unread.begin(), 2); ++client) EXPECT_TRUE(client->Read().body == answer);
    stopper.join();
    EXPECT_EQ(made.load(), 2);
}

TEST_F(HTTPServerTest, StopMakesWaitingAnswersOnlyForAWhile)
{
    // Clients that sent a request and closed look alive until their answers are written, and an
    // answer made for one frees the budget at once: only the time bounds how many are made.
    std::atomic<int> made{0};
    std::promise<void> open_gate;
    const std::shared_future<void> gate{open_gate.get_future().share()};
    std::atomic<std::chrono::steady_clock::time_point> drain_ends{};
    Register("/open", true, [&](HTTPRequest* req, const std::string&) {
        const int n{++made};
        if (n == 1) gate.wait();
        // The first the stop makes takes it past its time.
        if (n == 2) std::this_thread::sleep_until(drain_ends.load() + 50ms);
        req->WriteReply(HTTP_OK, "made");
    });
    Run({"-rpcthreads=1"});
    std::list<Client> clients;
    for (size_t i{1}; i <= 4; ++i) {
        clients.emplace_back(V4());
        clients.back().Send("GET", "/open");
        ASSERT_TRUE(Eventually([i] { return GetHTTPRequestTracker().ConnectionCount() == i; }));
    }
    ASSERT_TRUE(Eventually([&] { return made.load() == 1 && HTTPUntrustedRequestsWaiting() == 3; }));
    drain_ends = std::chrono::steady_clock::now() + STOP_WAITING_ANSWERS_WAIT;
    InterruptHTTPServer();
    std::thread stopper{[] { StopHTTPServer(); }};
    open_gate.set_value();
    auto client{clients.begin()};
    for (size_t i{0}; i < 2; ++i, ++client) EXPECT_EQ(client->Read().body, "made");
    for (; client != clients.end(); ++client) ExpectRefusedAtTheStop(*client);
    stopper.join();
    EXPECT_EQ(made.load(), 2);
}

TEST_F(HTTPServerTest, StopTimeForWaitingAnswersCountsFromTheInterruptWhileWorkWithCredentialsHoldsTheWorkers)
{
    // Work with credentials holds the only worker from the interrupt past the time the waiting
    // answers have: none is made after it, or the stop would take both times one after the other.
    Blocker blocker;
    Register("/held", true, blocker.Handler("held"), [](const HTTPRequestHead&) {
        HTTPHeadVerdict verdict;
        verdict.authenticated = true;
        return verdict;
    });
    std::atomic<int> made{0};
    Register("/open", true, [&made](HTTPRequest* req, const std::string&) {
        ++made;
        req->WriteReply(HTTP_OK, "open");
    });
    Run({"-rpcthreads=1"});
    Client held{V4()};
    held.Send("GET", "/held");
    ASSERT_TRUE(Eventually([&] { return blocker.entered.load() == 1; }));
    std::list<Client> waiting;
    for (size_t i{1}; i <= 3; ++i) {
        waiting.emplace_back(V4());
        waiting.back().Send("GET", "/open");
        ASSERT_TRUE(Eventually([i] { return HTTPUntrustedRequestsWaiting() == i; }));
    }
    const auto interrupted{std::chrono::steady_clock::now()};
    InterruptHTTPServer();
    // The stop itself, called later, would run the queued drain on its own thread at once.
    std::this_thread::sleep_until(interrupted + STOP_WAITING_ANSWERS_WAIT + 200ms);
    blocker.release.set_value();
    EXPECT_EQ(held.Read().body, "held");
    std::thread stopper{[] { StopHTTPServer(); }};
    for (Client& client : waiting) ExpectRefusedAtTheStop(client);
    stopper.join();
    EXPECT_EQ(made.load(), 0);
}

/** A head check that holds the event loop, as other connections keep it busy, until let go; it vouches for the request. */
struct LoopHold {
    std::mutex mutex;
    std::condition_variable changed;
    int held{0};
    int passes{0};

    HTTPHeadCheck Check()
    {
        return [this](const HTTPRequestHead& head) {
            std::unique_lock lock{mutex};
            ++held;
            changed.notify_all();
            changed.wait_for(lock, 10s, [this] { return passes > 0; });
            if (passes > 0) --passes;
            return Vouch(head);
        };
    }
    bool Held(int count)
    {
        std::unique_lock lock{mutex};
        return changed.wait_for(lock, 10s, [this, count] { return held >= count; });
    }
    void Pass()
    {
        std::lock_guard lock{mutex};
        ++passes;
        changed.notify_all();
    }
};

TEST_F(HTTPServerTest, RoomAnAnswerLeavesOfItsEstimateLetsOneThatWaitedMeanwhileGo)
{
    // An estimate gives way to its answer on the loop, after the worker ended: a request the loop
    // placed to wait in between, for want of that room, goes once the answer is counted, not
    // only once the client that never reads it is given up.
    const std::string answer(UNTRUSTED_ANSWER_BUDGET - 4 * UNTRUSTED_SMALL_ANSWER, 'a');
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released{release.get_future().share()};
    Register("/estimated", true, [&](HTTPRequest* req, const std::string&) {
        req->ReserveAnswer(UNTRUSTED_ANSWER_BUDGET);
        entered.set_value();
        released.wait();
        const std::string_view piece{answer};
        req->WriteReplyPieces(HTTP_OK, std::shared_ptr<const void>{&answer, [](const void*) {}}, {&piece, 1});
    });
    Register("/small", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "small"); });
    LoopHold hold;
    Register("/hold", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "held"); }, hold.Check());
    Run({"-rpcthreads=1"});
    Client unread{V4()};
    unread.Send("GET", "/estimated");
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    Client first{V4()};
    Client second{V4()};
    Client next{V4()};
    ASSERT_TRUE(Eventually([] { return HTTPConnectionCount() == 4; }));
    first.Send("GET", "/hold");
    ASSERT_TRUE(hold.Held(1));
    // Both are read in the loop's next turn, in this order.
    second.Send("GET", "/hold");
    next.Send("GET", "/small");
    hold.Pass();
    ASSERT_TRUE(hold.Held(2));
    // The one worker ends the answer while the loop has yet to read the small request: it runs
    // what is queued behind only once that work is gone.
    release.set_value();
    auto behind{GetHTTPThreadPool().Submit([] {})};
    ASSERT_TRUE(behind);
    EXPECT_EQ(behind->wait_for(10s), std::future_status::ready);
    hold.Pass();
    EXPECT_EQ(first.Read().body, "held");
    EXPECT_EQ(second.Read().body, "held");
    EXPECT_EQ(next.Read().body, "small");
    EXPECT_EQ(unread.Read().body.size(), answer.size());
}

/**
 * The loop, held while 16 kept-alive clients without credentials and then one with them send a
 * request each, reads the head of the one with credentials first once it is let go: its call does
 * not wait behind the work the loop found ready with it. That caller is known by a first request,
 * or is a newcomer whose head, which may bring credentials, is read early as well.
 */
TEST_F(HTTPServerTest, LoopReadsTheHeadOfACallWithCredentialsBeforeThoseWithout)
{
    std::mutex order_mutex;
    std::vector<std::string> heads;
    const auto noting{[&](bool vouch) {
        return [&, vouch](const HTTPRequestHead& head) {
            {
                std::lock_guard lock{order_mutex};
                heads.emplace_back(head.uri);
            }
            HTTPHeadVerdict verdict;
            verdict.authenticated = vouch;
            return verdict;
        };
    }};
    Register("/open", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "open"); }, noting(false));
    Register("/vouched", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "vouched"); }, noting(true));
    Run({"-rpcthreads=4"});
    std::list<Client> open;
    for (size_t i{0}; i < 16; ++i) {
        open.emplace_back(V4());
        ASSERT_EQ(open.back().Request("GET", "/open").body, "open");
    }
    for (const bool newcomer : {false, true}) {
        std::optional<Client> known;
        if (!newcomer) {
            known.emplace(V4());
            ASSERT_EQ(known->Request("GET", "/vouched").body, "vouched");
        }
        // Which of the waiting sockets the kernel reports first varies: a few rounds show the order.
        for (int round{0}; round < 10; ++round) {
            std::optional<Client> fresh;
            if (newcomer) {
                // The last round's newcomer is gone first, so the count below is this one's.
                ASSERT_TRUE(Eventually([&] { return HTTPConnectionCount() == open.size(); })) << round;
                fresh.emplace(V4());
                // Counted as it is accepted, which queues its making ahead of the hold below.
                ASSERT_TRUE(Eventually([&] { return HTTPConnectionCount() == open.size() + 1; })) << round;
            }
            Client& vouched{newcomer ? *fresh : *known};
            {
                std::lock_guard lock{order_mutex};
                heads.clear();
            }
            EventLoopHold hold;
            // Loopback hands the bytes over within the send: all of them wait as the loop goes on.
            for (Client& client : open) client.Send("GET", "/open");
            vouched.Send("GET", "/vouched");
            hold.Release();

            EXPECT_EQ(vouched.Read().body, "vouched") << newcomer << round;
            for (Client& client : open) EXPECT_EQ(client.Read().body, "open") << newcomer << round;
            std::lock_guard lock{order_mutex};
            ASSERT_EQ(heads.size(), open.size() + 1) << newcomer << round;
            EXPECT_EQ(heads.front(), "/vouched") << newcomer << round;
        }
    }
}

/**
 * A caller with credentials that sends its next request ahead, the body of which is still on its
 * way, has that request's head judged by the server as it arrives, before libevent reads it: its
 * connection's first turn does not let libevent's read of what was sent ahead pass the server's
 * restart, whether the connection's first head or a later one brought credentials.
 */
TEST_F(HTTPServerTest, HeadSentAheadWithCredentialsIsJudgedBeforeItsBodyArrives)
{
    std::mutex judged_mutex;
    std::vector<std::string> judged;
    Register("/vouched", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "vouched"); },
             [&](const HTTPRequestHead& head) {
                 std::lock_guard lock{judged_mutex};
                 judged.emplace_back(head.uri);
                 HTTPHeadVerdict verdict;
                 verdict.authenticated = true;
                 return verdict;
             });
    Run({"-rpcthreads=2"});
    const auto count{[&] {
        std::lock_guard lock{judged_mutex};
        return judged.size();
    }};
    for (const bool known : {false, true}) {
        Client client{V4()};
        if (known) {
            ASSERT_EQ(client.Request("GET", "/vouched").body, "vouched");
        }
        const size_t before{count()};
        const std::string body(100, 'b');
        // The answer to the first is written while the second's head waits in what was read ahead.
        client.SendRaw("GET /vouched HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
                       "POST /vouched HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n" +
                       body.substr(0, 10));
        EXPECT_EQ(client.Read().body, "vouched") << known;
        EXPECT_TRUE(Eventually([&] { return count() == before + 2; })) << known;
        client.SendRaw(body.substr(10));
        EXPECT_EQ(client.Read().body, "vouched") << known;
    }
}

} // namespace
