#include <httpserver.h>

#include <httpserver_head.h>
#include <httpserver_linger.h>
#include <httpserver_peer.h>
#include <httpserver_reply.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/messages.h>
#include <compat/heap_trim.h>
#include <logging.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <util/threadnames.h>
#include <util/threadpool.h>
#include <util/translation.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <event2/util.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

struct HTTPPathHandler {
    std::string prefix;
    bool exactMatch;
    HTTPRequestHandler handler;
    HTTPHeadCheck check;
};

event_base* g_event_base{nullptr};
evhttp* g_event_http{nullptr};
std::vector<evhttp_bound_socket*> g_bound_sockets;
std::vector<CSubNet> g_rpc_allow_subnets;
std::thread g_http_thread;
ThreadPool g_http_pool{"http"};
int g_work_queue_limit{DEFAULT_HTTP_WORKQUEUE};
HTTPRequestTracker g_request_tracker;
std::mutex g_path_handlers_mutex;
std::vector<HTTPPathHandler> g_path_handlers;
// Read by the one general callback installed on the server, so a request dispatched while the
// server is interrupted takes either the whole old path or the whole rejecting one.
std::atomic<bool> g_http_interrupted{false};

// Open connections. All of this is used on the event loop's thread only; the stop deletes the
// listening sockets from its own thread, hence the listeners' mutex.
//
// The server reads a request's head before libevent does and judges it there (allow list at the
// accept, then method, handler and the handler's head check), so a request that will be refused
// is answered without its body being read, and its connection closed (a refusal of the server's
// own for a request without a body keeps it). libevent reads the rest of a request that goes on. While an answer is written, the connection's buffer event keeps reading
// what a pipelining client sends ahead (up to one whole request), unless the request was refused.
// Every byte connections hold of what clients sent counts against one budget; beyond it, reading
// ahead waits, and so does reading a body whose credentials no head check accepted, but for one
// such request at a time, so that none of them waits for another forever. What connections hold
// whose current request no credentials vouch for counts against a smaller budget as well, so
// clients without credentials make the server hold little whatever they send; and so do the
// answers written to them, which a client that never reads leaves with the server: such answers
// are made only while those not yet written leave room (see MayMakeAnotherUntrustedAnswer).
// Slots go the same way: at the cap, the connection waiting longest past a short grace for a
// request (its head, or a body no credentials vouch for) that no credentials vouched for is closed
// for a new one, or, for a newcomer whose head brings accepted credentials, one waiting between
// requests of its own or even one within its grace; and near the cap such a connection has
// seconds for its request.

/** Where a connection's current request is. */
enum class RequestStage {
    // The server looks for the head in what arrives; libevent has taken none of it.
    HEAD,
    // Judged by its head; libevent reads the rest.
    BODY,
    // libevent took bytes of it before the server could look; judged once it is in.
    UNJUDGED,
    // In and not yet answered; libevent reads nothing meanwhile.
    DISPATCHED,
    // The answer is being written; what the client sends meanwhile is read ahead.
    ANSWERING,
};

/** A request judged by its head, waiting to be in. */
struct JudgedRequest {
    HTTPHeadVerdict verdict;
    HTTPRequestHandler handler;
    std::string path;
    // A refusal the server makes itself of a request without a body keeps the connection.
    bool keep_alive{false};
    // Past the method check: the dispatch logs its arrival.
    bool received{false};
};

/** One open connection and the state of its current request. */
struct HTTPConnection {
    evhttp_connection* conn{nullptr};
    bufferevent* bev{nullptr};
    CService peer;
    // The time its client has left to send the request being read.
    event* deadline{nullptr};
    // Puts the server in front of libevent again once a request has ended (see StartNextRequest).
    event* restart{nullptr};
    // Hands the end of an answer's writing to libevent after what the loop read meanwhile (see OnAnswerWritten).
    event* finish{nullptr};
    evbuffer_cb_entry* input_watch{nullptr};
    RequestStage stage{RequestStage::HEAD};
    std::optional<JudgedRequest> judged;
    // The current request's body is read whatever the budget: its credentials were accepted.
    bool authenticated{false};
    // What the client sends while the answer is written may be read: the request was not refused.
    bool may_read_ahead{false};
    // libevent reads no body for the current request (a head the server could not read).
    bool body_limited{false};
    // The client finished sending while it was answered; libevent meets that end later.
    bool input_ended{false};
    bool waiting_for_budget{false};
    // libevent took bytes of the current request before the server looked at them.
    bool consumed{false};
    // Where the server is in the head of the current request.
    RequestHeadScanner head{MAX_HEADERS_SIZE};
    // Bytes of what the client sent that this connection holds: its input and its request's body.
    size_t held{0};
    // Whether held counts against the budget of clients without credentials (see HoldsUntrusted).
    bool held_untrusted{false};
    // Accept order: tells this connection from a later one libevent makes at the same address.
    uint64_t accepted{0};
    // Since when the connection waits for its current request.
    std::chrono::steady_clock::time_point head_since;
    // Credentials were accepted for one of its requests: it is closed to make room only for a
    // newcomer whose credentials were accepted, and only while it waits between requests.
    bool vouched{false};
    // The limited user whose share of the cap it takes, when such credentials vouched for it.
    std::optional<std::string> limited_user;
    // Beyond every room the cap gives: its request is answered 503 and its connection closed.
    bool refused_for_cap{false};
    // Room was made for it as it came, its waiting head vouched for: the head takes no more.
    bool room_made{false};
    // Counted in g_waiting_vouched.
    bool counted_waiting_vouched{false};
    // Bytes of its answer being written that count against UNTRUSTED_ANSWER_BUDGET.
    size_t answer_held{0};
    // What was left of that answer, in the output and in the socket, when its client last took
    // some, and when; the most its client's side was seen to take at once.
    size_t answer_left{0};
    std::chrono::steady_clock::time_point answer_moved;
    size_t answer_unit{0};
};

int g_max_connections{0};
std::unordered_map<const evhttp_connection*, HTTPConnection> g_connections;
// Connections vouched for that wait between requests, kept as they change, so that the listener's
// look at the cap costs the same however many connections are open.
size_t g_waiting_vouched{0};
// Connections vouched for by each user who may call only some methods.
std::map<std::string, size_t, std::less<>> g_limited_user_connections;
// Accepted, with the connection object made after the accept callback returns.
size_t g_connections_being_made{0};
std::atomic<size_t> g_connection_count{0};
// A whole request must arrive within this; unset (zero) means no deadline.
timeval g_request_deadline{};
// An accept failed (out of descriptors, typically): listening pauses until the retry timer.
bool g_accept_paused{false};
bool g_accept_failure_logged{false};
event* g_accept_retry{nullptr};
event* g_heap_trim{nullptr};
// Closes connections that wait too long for a head near the cap (see SweepIdleConnections).
event* g_idle_sweep{nullptr};
// At the cap, listening starts again when a connection comes of age to make room.
event* g_room_timer{nullptr};
uint64_t g_connections_accepted{0};
constexpr timeval ACCEPT_RETRY_DELAY{0, 500'000};
std::mutex g_listeners_mutex;
bool g_listening{true};
// libevent's own callbacks on a connection's buffer event, which the server steps in front of.
bufferevent_data_cb g_libevent_read_cb{nullptr};
bufferevent_data_cb g_libevent_write_cb{nullptr};
bufferevent_event_cb g_libevent_event_cb{nullptr};
std::atomic<size_t> g_input_held{0};
std::atomic<size_t> g_untrusted_held{0};
std::vector<HTTPConnection*> g_waiting_for_budget;
// The one connection that reads its own request on although the budget is spent.
HTTPConnection* g_reading_beyond_budget{nullptr};
// Set while the server frees every connection at the stop: nothing lingers then.
bool g_closing_all{false};

// Answers for requests no credentials vouch for: what they hold while written, what those being
// made reserved, and the requests handed to the workers or waiting for their turn (the budget
// spent, or no worker free but the one kept for callers with credentials). The loop does most of
// this; workers raise their reservations and the stop answers those still waiting, hence the mutex.
std::atomic<size_t> g_untrusted_answers{0};
// Such answers are made this many at once at most: all workers but one.
size_t g_untrusted_answers_at_once{1};
size_t g_http_workers{1};
// Work for callers with credentials handed to the pool and not yet done.
std::atomic<size_t> g_trusted_in_flight{0};
// A request without credentials waits for a worker that work with credentials holds.
std::atomic<bool> g_untrusted_wait_for_worker{false};
// When the loop last handed on work for a caller with credentials.
std::chrono::steady_clock::time_point g_last_trusted_work{};
/**
 * While callers with credentials are being served (work of theirs was handed on this recently),
 * answers without credentials are made one at a time: each makes its answer on a core of its own,
 * and several would take the cores such callers need however many workers are free. The window
 * only holds them back: those it holds wait in their place and start as it ends.
 */
constexpr std::chrono::milliseconds TRUSTED_WORK_RECENT{100};
// Looks again at the waiting requests without credentials when the window ends.
event* g_window_end{nullptr};
struct UntrustedWork {
    std::shared_ptr<HTTPRequest> req;
    std::string path;
    HTTPRequestHandler handler;
    const evhttp_connection* conn;
    uint64_t accepted;
    // What its answer is estimated to take: reserved before it is handed to a worker.
    size_t need{UNTRUSTED_SMALL_ANSWER};
    uint64_t arrival{0};
};
std::mutex g_untrusted_work_mutex;
// Raised only on the loop under g_untrusted_work_mutex, after the check that lets the work go; a
// worker lowers it as it ends without the mutex (the pool ends a task holding its own).
std::atomic<size_t> g_untrusted_work_running{0};
// Reserved by answers being made.
size_t g_untrusted_reserved{0};
// Waiting requests by arrival, those of clients still connected apart from those of clients found
// to have finished sending (see ResolveWaitingFronts).
using WaitingWork = std::map<uint64_t, UntrustedWork>;
WaitingWork g_waiting_open;
WaitingWork g_waiting_ended;
uint64_t g_untrusted_arrivals{0};
// How many wait, for a worker that ends to read without the mutex (the pool ends a task holding
// its own, which the loop takes under g_untrusted_work_mutex). Set after every change of the
// waiting, before the loop looks again whether the next may go.
std::atomic<size_t> g_untrusted_waiting{0};
// The last turn went to a connected client while one that finished sending waited: the next is the latter's.
bool g_ended_client_passed{false};

size_t UntrustedWaitingCount()
{
    return g_waiting_open.size() + g_waiting_ended.size();
}

/** With g_untrusted_work_mutex held, after the waiting changed. */
void PublishWaitingCount()
{
    g_untrusted_waiting = UntrustedWaitingCount();
}

/** Takes every waiting request out, in arrival order. With g_untrusted_work_mutex held. */
std::deque<UntrustedWork> TakeUntrustedWaiting()
{
    WaitingWork all;
    all.merge(g_waiting_open);
    all.merge(g_waiting_ended);
    g_waiting_open.clear();
    g_waiting_ended.clear();
    PublishWaitingCount();
    std::deque<UntrustedWork> waiting;
    for (auto& [arrival, work] : all) waiting.push_back(std::move(work));
    return waiting;
}

/** What answers without credentials take of their budget now: held and reserved. With g_untrusted_work_mutex held. */
size_t UntrustedAnswerBytesTaken()
{
    return g_untrusted_answers.load(std::memory_order_relaxed) + g_untrusted_reserved;
}

/**
 * Whether the budget takes an answer of need bytes beside what else is taken: it fits, or nothing
 * else is held or reserved, so that an answer larger than the whole budget is made alone.
 */
bool FitsAnswerBudget(size_t others, size_t need)
{
    return others == 0 || others + need <= UNTRUSTED_ANSWER_BUDGET;
}

/** Whether the budget takes one more answer of the small kind. With g_untrusted_work_mutex held. */
bool AnswerBudgetHasRoom()
{
    return FitsAnswerBudget(UntrustedAnswerBytesTaken(), UNTRUSTED_SMALL_ANSWER);
}

/** A client-supplied URI as it may appear in an always-written log line. */
std::string LoggableURI(std::string_view uri)
{
    return FilterToSafeChars(uri, SafeCharSet::Uri).substr(0, 100);
}

/**
 * Whether the connection may be closed to make room: no credentials vouched for it and it waits for
 * its client to send a request (a head, or a body that no credentials vouch for).
 */
bool MayMakeRoom(const HTTPConnection& c)
{
    if (c.vouched) return false;
    switch (c.stage) {
    case RequestStage::HEAD:
    case RequestStage::UNJUDGED: return true;
    case RequestStage::BODY: return !c.authenticated;
    case RequestStage::DISPATCHED:
    case RequestStage::ANSWERING: return false;
    }
    return false;
}

/** Whether credentials vouched for the connection and it waits for its next request, none of which has come. */
bool WaitsBetweenVouchedRequests(const HTTPConnection& c)
{
    return c.vouched && c.stage == RequestStage::HEAD && c.held == 0;
}

/** Keeps g_waiting_vouched after any of what WaitsBetweenVouchedRequests looks at changed. */
void NoteWaitingVouched(HTTPConnection& c)
{
    const bool waiting{WaitsBetweenVouchedRequests(c)};
    if (waiting == c.counted_waiting_vouched) return;
    c.counted_waiting_vouched = waiting;
    if (waiting) {
        ++g_waiting_vouched;
    } else {
        --g_waiting_vouched;
    }
}

void SetStage(HTTPConnection& c, RequestStage stage)
{
    c.stage = stage;
    NoteWaitingVouched(c);
}

/**
 * The share of the cap that the connections of one user who may call only some methods keep:
 * half, so such a user leaves room for others however many it opens.
 */
size_t LimitedUserShare()
{
    return std::max<size_t>(static_cast<size_t>(g_max_connections) / 2, 1);
}

/**
 * A connection has this long to send its request before it may be closed to make room: under a
 * flood of connections the oldest is otherwise reached within a few hundred accepts, well before
 * a client that sends its head a moment after the connect has sent it.
 */
constexpr std::chrono::seconds REQUEST_GRACE{1};

/**
 * The connection that may be closed to make room now: of those waiting past their grace for a
 * request that no credentials vouched for, the one waiting longest. Else none, and when the
 * youngest ones alone could, the time the first of them comes of age.
 */
const HTTPConnection* RoomMaker(std::chrono::steady_clock::time_point now, std::optional<std::chrono::steady_clock::time_point>* of_age = nullptr)
{
    const HTTPConnection* oldest{nullptr};
    for (const auto& [conn, c] : g_connections) {
        if (!MayMakeRoom(c)) continue;
        if (oldest == nullptr || c.head_since < oldest->head_since) oldest = &c;
    }
    if (oldest == nullptr || now - oldest->head_since >= REQUEST_GRACE) return oldest;
    if (of_age != nullptr) *of_age = oldest->head_since + REQUEST_GRACE;
    return nullptr;
}

/** At the cap, newcomers that have sent something are held beyond it while their heads are judged, this many at most. */
size_t NewcomersBeyondCap()
{
    return std::min<size_t>(64, static_cast<size_t>(g_max_connections) / 4);
}

/**
 * Whether so many connections wait in the kernel to be accepted that those which have sent
 * nothing are closed as they are accepted: clients that connect and send nothing would otherwise
 * keep a client that sent its request behind them for as long as they keep the slots, while a
 * short queue is soon drained as connections come of age. With g_listeners_mutex held.
 */
bool AcceptQueueIsLong()
{
    size_t waiting{0};
    for (evhttp_bound_socket* socket : g_bound_sockets) waiting += AcceptQueueLength(evhttp_bound_socket_get_fd(socket)).value_or(0);
    return waiting >= std::max<size_t>(static_cast<size_t>(g_max_connections) / 2, 1);
}

/** While the server does not listen at the cap, it looks again this often whether newcomers pile up. */
constexpr std::chrono::milliseconds ACCEPT_QUEUE_CHECK{100};

/**
 * Listens while accepting has not failed and the server is below its connection cap, or at the
 * cap while a connection could make room for a new one, or while newcomers pile up in the kernel;
 * when only connections within their grace could make room, newcomers wait in the backlog until
 * the first of them comes of age.
 */
void UpdateListening()
{
    g_connection_count = g_connections.size() + g_connections_being_made + LingeringSocketCount();
    const bool below_cap{g_connection_count < static_cast<size_t>(g_max_connections)};
    std::optional<std::chrono::steady_clock::time_point> of_age;
    const auto now{std::chrono::steady_clock::now()};
    // Each connection accepted and not yet made takes one of the places that can be made.
    const auto room_for_another{[now] {
        size_t ready{0};
        for (const auto& [conn, c] : g_connections) {
            if (MayMakeRoom(c) && now - c.head_since >= REQUEST_GRACE && ++ready > g_connections_being_made) return true;
        }
        return false;
    }};
    // A newcomer whose head brings accepted credentials may close a connection that waits between
    // requests of its own; which newcomer does, only its head tells, so a few are held beyond the cap.
    const auto room_for_vouched{[] {
        if (g_connections.size() + g_connections_being_made >= static_cast<size_t>(g_max_connections) + NewcomersBeyondCap()) return false;
        return g_waiting_vouched > 0;
    }};
    bool wanted{!g_accept_paused && (below_cap || room_for_another() || (g_connections_being_made == 0 && RoomMaker(now, &of_age) != nullptr) || room_for_vouched())};
    std::lock_guard lock{g_listeners_mutex};
    // Taken from a long queue a few at a time: each accepted holds a descriptor until it is judged.
    wanted = wanted || (!g_accept_paused && g_connections_being_made < NewcomersBeyondCap() && AcceptQueueIsLong());
    if (!wanted && !g_accept_paused && g_room_timer != nullptr && !evtimer_pending(g_room_timer, nullptr)) {
        auto wait{std::chrono::duration_cast<std::chrono::microseconds>(ACCEPT_QUEUE_CHECK)};
        if (of_age) wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(*of_age - now) + std::chrono::milliseconds{1});
        const int64_t micros{std::max<int64_t>(wait.count(), 0)};
        const timeval delay{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
        evtimer_add(g_room_timer, &delay);
    }
    if (wanted == g_listening) return;
    for (evhttp_bound_socket* socket : g_bound_sockets) {
        evconnlistener* listener{evhttp_bound_socket_get_listener(socket)};
        if (wanted) {
            evconnlistener_enable(listener);
        } else {
            evconnlistener_disable(listener);
        }
    }
    g_listening = wanted;
}

CService PeerOf(evhttp_connection* conn)
{
    char* address{nullptr};
    uint16_t port{0};
    evhttp_connection_get_peer(conn, &address, &port);
    return FlipIPv6ToCJDNSIfReachable(LookupNumeric(address == nullptr ? "" : address, port));
}

HTTPConnection* FindConnection(const evhttp_connection* conn)
{
    const auto it{g_connections.find(conn)};
    return it == g_connections.end() ? nullptr : &it->second;
}

void StartRequestDeadline(const evhttp_connection* conn)
{
    if (!evutil_timerisset(&g_request_deadline)) return;
    if (HTTPConnection* c{FindConnection(conn)}) evtimer_add(c->deadline, &g_request_deadline);
}

void StopRequestDeadline(const evhttp_connection* conn)
{
    if (HTTPConnection* c{FindConnection(conn)}) evtimer_del(c->deadline);
}

/** What a client may send ahead while its answer is written: one whole request; beyond it the client waits. */
constexpr size_t READ_AHEAD_LIMIT{MAX_HEADERS_SIZE + MAX_SIZE};

/** Whether what the connection reads now counts against the budget. */
bool ReadsWithinBudget(const HTTPConnection& c)
{
    switch (c.stage) {
    case RequestStage::BODY: return !c.authenticated;
    case RequestStage::UNJUDGED:
    case RequestStage::ANSWERING: return true;
    case RequestStage::HEAD:
    case RequestStage::DISPATCHED: return false;
    }
    return true;
}

/** Whether the connection reads the request it will answer next (rather than ahead of it). */
bool ReadsItsRequest(const HTTPConnection& c)
{
    return c.stage == RequestStage::BODY || c.stage == RequestStage::UNJUDGED;
}

/** Whether the connection may read ahead while it is answered, its budget aside. */
bool MayReadWhileAnswering(const HTTPConnection& c)
{
    return c.may_read_ahead && !c.input_ended && evbuffer_get_length(bufferevent_get_input(c.bev)) < READ_AHEAD_LIMIT;
}

void ResumeWaitingForBudget();

/** Whether no credentials vouch for what the connection holds: a head is not judged yet and is bounded by itself. */
bool HoldsUntrusted(const HTTPConnection& c)
{
    return c.stage != RequestStage::HEAD && !c.authenticated;
}

void AddUntrusted(size_t add, size_t remove)
{
    g_untrusted_held.store(g_untrusted_held.load(std::memory_order_relaxed) - remove + add, std::memory_order_relaxed);
}

/** Moves what the connection holds to the budget its request's stage and credentials now call for. */
void Recount(HTTPConnection& c)
{
    const bool untrusted{HoldsUntrusted(c)};
    if (untrusted == c.held_untrusted) return;
    c.held_untrusted = untrusted;
    if (untrusted) {
        AddUntrusted(c.held, 0);
    } else {
        AddUntrusted(0, c.held);
        ResumeWaitingForBudget();
    }
}

/** Whether reading on the connection would go beyond a budget it counts against. */
bool OverBudget(const HTTPConnection& c)
{
    return g_input_held.load(std::memory_order_relaxed) > READ_AHEAD_BUDGET ||
           (c.held_untrusted && g_untrusted_held.load(std::memory_order_relaxed) > UNTRUSTED_INPUT_BUDGET);
}

void StopWaitingForBudget(HTTPConnection& c)
{
    if (!c.waiting_for_budget) return;
    c.waiting_for_budget = false;
    std::erase(g_waiting_for_budget, &c);
}

/** The connection no longer reads its request: the next one waiting to read its own may go beyond the budget. */
void StopReadingBeyondBudget(HTTPConnection& c)
{
    if (g_reading_beyond_budget != &c) return;
    g_reading_beyond_budget = nullptr;
    const auto next{std::ranges::find_if(g_waiting_for_budget, [](const HTTPConnection* w) { return ReadsItsRequest(*w); })};
    if (next == g_waiting_for_budget.end()) return;
    HTTPConnection& waiting{**next};
    StopWaitingForBudget(waiting);
    bufferevent_enable(waiting.bev, EV_READ);
}

void WaitForBudget(HTTPConnection& c)
{
    bufferevent_disable(c.bev, EV_READ);
    if (c.waiting_for_budget) return;
    c.waiting_for_budget = true;
    g_waiting_for_budget.push_back(&c);
}

/** Connections waiting for a budget read again once a quarter of each budget they count against is free. */
void ResumeWaitingForBudget()
{
    if (g_waiting_for_budget.empty() || g_input_held.load(std::memory_order_relaxed) > READ_AHEAD_BUDGET / 4 * 3) return;
    const bool untrusted_room{g_untrusted_held.load(std::memory_order_relaxed) <= UNTRUSTED_INPUT_BUDGET / 4 * 3};
    const std::vector<HTTPConnection*> waiting{std::move(g_waiting_for_budget)};
    g_waiting_for_budget.clear();
    for (HTTPConnection* c : waiting) {
        if (c->held_untrusted && !untrusted_room) {
            g_waiting_for_budget.push_back(c);
            continue;
        }
        c->waiting_for_budget = false;
        if (!ReadsWithinBudget(*c) || (c->stage == RequestStage::ANSWERING && !MayReadWhileAnswering(*c))) continue;
        bufferevent_enable(c->bev, EV_READ);
    }
}

/**
 * Gives the heap back to the system shortly, once libevent freed what it held: a client's large
 * body is read in small pieces, which the allocator would otherwise keep. libevent frees a closed
 * connection's buffers only on a later turn of the loop, hence the delay.
 */
void TrimHeapSoon()
{
    static constexpr timeval delay{0, 100'000};
    // Asked for again meanwhile, it is still one trim.
    if (g_heap_trim != nullptr && !evtimer_pending(g_heap_trim, nullptr)) evtimer_add(g_heap_trim, &delay);
}

/** What connections let go of adds up: many small inputs freed together are as much as one large one. */
void NoteInputReleased(size_t bytes)
{
    static size_t released_since_trim{0};
    released_since_trim += bytes;
    if (released_since_trim < HEAP_TRIM_REPLY_SIZE) return;
    released_since_trim = 0;
    TrimHeapSoon();
}

void SetHeld(HTTPConnection& c, size_t held)
{
    g_input_held.store(g_input_held.load(std::memory_order_relaxed) - c.held + held, std::memory_order_relaxed);
    if (c.held_untrusted) AddUntrusted(held, c.held);
    const bool released{held < c.held};
    if (released) NoteInputReleased(c.held - held);
    c.held = held;
    NoteWaitingVouched(c);
    if (released) ResumeWaitingForBudget();
}

/** Counts what arrives on a connection and holds its reading to the limits. */
void OnInputChanged(evbuffer* input, const evbuffer_cb_info* info, void* arg)
{
    auto& c{*static_cast<HTTPConnection*>(arg)};
    if (info->n_deleted > 0) {
        c.consumed = true;
        // Beyond the head, what libevent takes out goes into the request, which holds it until it ends.
        if (c.stage == RequestStage::HEAD) SetHeld(c, c.held - std::min(c.held, info->n_deleted));
    }
    if (info->n_added == 0) return;
    SetHeld(c, c.held + info->n_added);
    if (!ReadsWithinBudget(c)) return;
    if (c.stage == RequestStage::ANSWERING && evbuffer_get_length(input) >= READ_AHEAD_LIMIT) {
        bufferevent_disable(c.bev, EV_READ);
    } else if (OverBudget(c)) {
        if (ReadsItsRequest(c) && (g_reading_beyond_budget == nullptr || g_reading_beyond_budget == &c)) {
            g_reading_beyond_budget = &c;
        } else {
            WaitForBudget(c);
        }
    }
}

std::optional<HTTPRequest::RequestMethod> MethodOfToken(std::string_view token)
{
    if (token == "GET") return HTTPRequest::GET;
    if (token == "POST") return HTTPRequest::POST;
    if (token == "HEAD") return HTTPRequest::HEAD;
    if (token == "PUT") return HTTPRequest::PUT;
    for (const std::string_view other : {"DELETE", "OPTIONS", "TRACE", "CONNECT", "PATCH"}) {
        if (token == other) return HTTPRequest::OTHER;
    }
    // libevent refuses any other method itself (501) and reads no body for it.
    return std::nullopt;
}

/**
 * The server's judgement of a request by its head: refused, or the handler that takes it and its
 * check's verdict. has_body: the head announces a body, which a refusal leaves unread.
 */
JudgedRequest JudgeRequestHead(const HTTPRequestHead& head, bool conflicting_lengths, bool has_body)
{
    JudgedRequest judged;
    const auto refuse{[&judged, has_body](int status) {
        judged.verdict.refusal.emplace().status = status;
        judged.keep_alive = !has_body;
        return std::move(judged);
    }};
    const std::string peer{head.peer.ToStringAddrPort()};
    if (conflicting_lengths) {
        // What follows on the connection cannot be told apart from the body.
        LogDebug(KXLog::HTTP, "HTTP request from %s rejected: conflicting Content-Length headers\n", peer);
        JudgedRequest refused{refuse(HTTP_BAD_REQUEST)};
        refused.keep_alive = false;
        return refused;
    }
    if (head.method == HTTPRequest::OTHER) {
        LogDebug(KXLog::HTTP, "HTTP request from %s rejected: Unknown HTTP request method\n", peer);
        return refuse(HTTP_BAD_METHOD);
    }
    if (head.method == HTTPRequest::HEAD && AnnouncesBody(head.fields)) {
        // libevent reads no body for a HEAD: the bytes it announced would be taken for the next
        // request, where a proxy framing by length sees one request.
        LogDebug(KXLog::HTTP, "HTTP request from %s rejected: a HEAD request with a body\n", peer);
        JudgedRequest refused{refuse(HTTP_BAD_REQUEST)};
        refused.keep_alive = false;
        return refused;
    }
    judged.received = true;
    HTTPHeadCheck check;
    {
        std::lock_guard lock{g_path_handlers_mutex};
        const auto i{std::ranges::find_if(g_path_handlers, [&head](const HTTPPathHandler& h) {
            return h.exactMatch ? head.uri == h.prefix : head.uri.starts_with(h.prefix);
        })};
        if (i == g_path_handlers.end()) return refuse(HTTP_NOT_FOUND);
        judged.handler = i->handler;
        judged.path = std::string{head.uri.substr(i->prefix.size())};
        check = i->check;
    }
    // A check's refusal closes the connection whatever the request holds: it is about the client.
    if (check) judged.verdict = check(head);
    return judged;
}

/** Judges a request libevent read whole before the server saw its head, from libevent's reading of it. */
JudgedRequest JudgeReadRequest(evhttp_request* req, const CService& peer)
{
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    const evkeyvalq* headers{Assert(evhttp_request_get_input_headers(req))};
    for (const evkeyval* header{headers->tqh_first}; header != nullptr; header = header->next.tqe_next) fields.emplace_back(header->key, header->value);
    HTTPRequest::RequestMethod method{HTTPRequest::OTHER};
    switch (evhttp_request_get_command(req)) {
    case EVHTTP_REQ_GET: method = HTTPRequest::GET; break;
    case EVHTTP_REQ_POST: method = HTTPRequest::POST; break;
    case EVHTTP_REQ_HEAD: method = HTTPRequest::HEAD; break;
    case EVHTTP_REQ_PUT: method = HTTPRequest::PUT; break;
    default: break;
    }
    // Its body is in already.
    return JudgeRequestHead(HTTPRequestHead{method, evhttp_request_get_uri(req), peer, fields}, HasConflictingContentLengths(fields), /*has_body=*/false);
}

void MakeRoomForVouched(const HTTPConnection& vouched, bool may_close_vouched);

bool VouchedHead(const JudgedRequest& judged);

/** A request on a connection held beyond every room the cap gives is answered 503 unless its credentials make room. */
void RefuseBeyondCap(const HTTPConnection& c, JudgedRequest& judged)
{
    if (!c.refused_for_cap || judged.verdict.refusal || VouchedHead(judged)) return;
    LogDebug(KXLog::HTTP, "HTTP request from %s refused: %d connections are open\n", c.peer.ToStringAddrPort(), g_connections.size());
    judged.verdict = HTTPHeadVerdict{};
    judged.verdict.refusal.emplace().status = HTTP_SERVICE_UNAVAILABLE;
    judged.keep_alive = false;
}

/**
 * The loop's turns: what a connection with credentials needs of the loop (its heads read, its
 * answers written) comes before the work of connections without them, which the loop does while
 * none of the first is ready. A connection keeps the turn of its last head's verdict while it waits
 * for its next one; a newcomer's head is read first, as a caller with credentials may send it.
 */
void SetLoopTurn(HTTPConnection& c)
{
    if (c.bev != nullptr) bufferevent_priority_set(c.bev, c.authenticated ? LOOP_TURN_FIRST : LOOP_TURN_LATER);
}

/**
 * The connection's current request brought accepted credentials: the connection is vouched for,
 * unless its user may call only some methods and holds its share of the cap already, and has room
 * made for it beyond the cap.
 */
void Vouch(HTTPConnection& c, const HTTPHeadVerdict& verdict)
{
    if (!c.authenticated) return;
    // Only a connection that is vouched for now takes a place of its own among those vouched for.
    const bool newly_vouched{!c.vouched};
    if (verdict.limited && !c.vouched) {
        const auto [entry, _]{g_limited_user_connections.try_emplace(verdict.user, 0)};
        if (entry->second >= LimitedUserShare()) return;
        ++entry->second;
        c.limited_user = verdict.user;
    }
    c.vouched = true;
    NoteWaitingVouched(c);
    MakeRoomForVouched(c, newly_vouched && !c.room_made);
}

/** The connection no longer takes a share of its limited user's. */
void ForgetLimitedUser(HTTPConnection& c)
{
    if (!c.limited_user) return;
    const auto entry{g_limited_user_connections.find(*c.limited_user)};
    if (entry != g_limited_user_connections.end() && --entry->second == 0) g_limited_user_connections.erase(entry);
    c.limited_user.reset();
}

/** Gives the connection back to libevent's own reading, which goes on at once. */
void HandToLibevent(bufferevent* bev, void* arg)
{
    bufferevent_setcb(bev, g_libevent_read_cb, g_libevent_write_cb, g_libevent_event_cb, arg);
    g_libevent_read_cb(bev, arg);
}

/**
 * The connection's read callback while the head of a request arrives: libevent is given nothing
 * of it until the whole head is in and judged. A refused request goes on to libevent as its bare
 * request line without a body, so libevent hands it to the dispatch, which answers the refusal.
 */
void OnRequestBytes(bufferevent* bev, void* arg)
{
    auto* conn{static_cast<evhttp_connection*>(arg)};
    HTTPConnection* c{FindConnection(conn)};
    if (c == nullptr || c->stage != RequestStage::HEAD) return HandToLibevent(bev, arg);
    evbuffer* input{bufferevent_get_input(bev)};
    const size_t length{evbuffer_get_length(input)};
    // Each call looks only at the lines that arrived since the last; the bytes are copied together
    // only as they grow, so a head sent a byte at a time costs no more than one sent whole.
    const size_t looked_at{std::min(length, MAX_REQUEST_HEAD_BYTES)};
    const auto* data{reinterpret_cast<const char*>(evbuffer_pullup(input, static_cast<ev_ssize_t>(looked_at)))};
    const std::string_view bytes{data, data == nullptr ? 0 : looked_at};
    const RequestHeadScanner::Result scanned{c->head.Scan(bytes, length)};
    if (scanned == RequestHeadScanner::Result::INCOMPLETE) return;
    std::optional<size_t> head_size;
    if (scanned == RequestHeadScanner::Result::COMPLETE) head_size = c->head.HeadSize();
    std::optional<RequestHeadText> text;
    std::optional<HTTPRequest::RequestMethod> method;
    if (head_size) text = ParseRequestHead(bytes.substr(0, *head_size));
    if (text) method = MethodOfToken(text->method);
    if (!method) {
        // libevent refuses what the server cannot read (too long, malformed, an unknown method);
        // should it take the request after all, it reads no body and the dispatch judges it.
        evhttp_connection_set_max_body_size(conn, 0);
        c->body_limited = true;
        SetStage(*c, RequestStage::UNJUDGED);
        Recount(*c);
        UpdateListening();
        return HandToLibevent(bev, arg);
    }
    JudgedRequest judged{JudgeRequestHead(HTTPRequestHead{*method, text->uri, c->peer, text->fields},
                                          HasConflictingContentLengths(text->fields), AnnouncesBody(text->fields))};
    RefuseBeyondCap(*c, judged);
    if (judged.verdict.refusal && !judged.keep_alive) {
        const std::string bodiless{BodilessRequestHead(*text)};
        evbuffer_drain(input, length);
        evbuffer_prepend(input, bodiless.data(), bodiless.size());
    }
    c->may_read_ahead = !judged.verdict.refusal;
    c->authenticated = c->may_read_ahead && judged.verdict.authenticated;
    SetLoopTurn(*c);
    SetStage(*c, RequestStage::BODY);
    Vouch(*c, judged.verdict);
    c->judged = std::move(judged);
    Recount(*c);
    // At the cap, the server listens only while a connection could make room.
    UpdateListening();
    HandToLibevent(bev, arg);
}

/** Runs at the loop's turn after a request ended, before libevent reads the next one: the server steps in front again. */
void OnRestart(evutil_socket_t, short, void* arg)
{
    auto& c{*static_cast<HTTPConnection*>(arg)};
    if (c.stage != RequestStage::HEAD) return;
    if (c.consumed) {
        // libevent's read of it came first: what is left of the head is no longer at the start.
        SetStage(c, RequestStage::UNJUDGED);
        Recount(c);
        UpdateListening();
        return;
    }
    bufferevent_setcb(c.bev, OnRequestBytes, g_libevent_write_cb, g_libevent_event_cb, c.conn);
}

void ResumeUntrustedWork();
void ReleaseReservation(const AnswerReservation& reservation);

/** The answer being written no longer counts: it is out, or its connection gone. */
void ReleaseAnswer(HTTPConnection& c)
{
    if (c.answer_held == 0) return;
    g_untrusted_answers.fetch_sub(c.answer_held, std::memory_order_relaxed);
    c.answer_held = 0;
    ResumeUntrustedWork();
}

/**
 * Right after a request ended, before libevent sets up the next one (on_complete runs first). The
 * restart is queued ahead of libevent's own read of what was sent ahead; a read of the socket
 * that comes first anyway is seen as consumed input.
 */
void StartNextRequest(HTTPConnection& c)
{
    SetStage(c, RequestStage::HEAD);
    c.head_since = std::chrono::steady_clock::now();
    c.consumed = false;
    c.head.Reset();
    c.judged.reset();
    c.authenticated = false;
    c.may_read_ahead = false;
    ReleaseAnswer(c);
    Recount(c);
    StopWaitingForBudget(c);
    StopReadingBeyondBudget(c);
    if (c.body_limited) {
        evhttp_connection_set_max_body_size(c.conn, MAX_SIZE);
        c.body_limited = false;
    }
    // The request's body went with it; what stays is what the client sent ahead.
    SetHeld(c, evbuffer_get_length(bufferevent_get_input(c.bev)));
    UpdateListening();
    event_active(c.restart, 0, 0);
}

/**
 * libevent takes the end of the client's input while it writes an answer for a closed connection
 * and drops the rest of the answer, although a client that has only finished sending (RFC 9112
 * allows the half-close) still reads; so while a connection is answered, that end is kept for
 * libevent to meet with the next request. A reset or a failed write still ends the connection.
 */
void OnAnsweringEvent(bufferevent* bev, short what, void* arg)
{
    if ((what & BEV_EVENT_READING) && (what & (BEV_EVENT_EOF | BEV_EVENT_TIMEOUT))) {
        // The buffer event stopped reading itself.
        if (what & BEV_EVENT_EOF) {
            if (HTTPConnection* c{FindConnection(static_cast<evhttp_connection*>(arg))}) c->input_ended = true;
        }
        return;
    }
    g_libevent_event_cb(bev, what, arg);
}

/**
 * The answer is written out. libevent would set up the next request at once, while a read of the
 * socket the loop has already taken up may still be waiting in this turn, and would then meet
 * what it reads (the client's end of input, say) with its own callbacks before the server stepped
 * in front again. So the answer's end reaches libevent on an event queued behind that read.
 */
void OnAnswerWritten(bufferevent* bev, void* arg)
{
    HTTPConnection* c{FindConnection(static_cast<evhttp_connection*>(arg))};
    if (c == nullptr) return g_libevent_write_cb(bev, arg);
    event_active(c->finish, 0, 0);
}

void OnAnswerFinished(evutil_socket_t, short, void* arg)
{
    auto& c{*static_cast<HTTPConnection*>(arg)};
    g_libevent_write_cb(c.bev, c.conn);
}

/**
 * What the connection's client has not taken of its answer: the output libevent holds and what the
 * socket was given and the client has not acknowledged. libevent's output alone stands still while
 * the kernel's send queue, megabytes at times, drains at the client's pace. Whether it fell.
 */
bool NoteAnswerLeft(HTTPConnection& c)
{
    size_t left{evbuffer_get_length(bufferevent_get_output(c.bev))};
    if (const std::optional<SendQueue> queue{SendQueueOf(bufferevent_getfd(c.bev))}) {
        left += queue->unacknowledged;
        c.answer_unit = std::max(c.answer_unit, queue->window_unit);
    }
    const bool fell{left < c.answer_left};
    c.answer_left = left;
    return fell;
}

/**
 * On the loop, right after the answer was handed to libevent, which reads on while it writes;
 * reserved is what was reserved for it.
 */
void StartAnswering(HTTPConnection& c, size_t reserved)
{
    SetStage(c, RequestStage::ANSWERING);
    if (!c.authenticated) {
        // The whole answer is in the output now; a client that does not read holds all of it.
        c.answer_held = evbuffer_get_length(bufferevent_get_output(c.bev));
        {
            // Counted as its reservation goes, in one step: a worker or the stop's drain judging
            // the budget meanwhile would otherwise find the answer taken twice and refuse one that fits.
            std::lock_guard lock{g_untrusted_work_mutex};
            g_untrusted_answers.fetch_add(c.answer_held, std::memory_order_relaxed);
            g_untrusted_reserved -= reserved;
        }
        c.answer_unit = 0;
        // Asking the kernel now would cost every answer two calls: until the sweep asks, what is
        // left is the whole answer, and the client has taken of it once less is left.
        c.answer_left = c.answer_held;
        c.answer_moved = std::chrono::steady_clock::now();
    } else if (reserved > 0) {
        ReleaseReservation(AnswerReservation{reserved});
    }
    bufferevent_setcb(c.bev, nullptr, OnAnswerWritten, OnAnsweringEvent, c.conn);
    if (!MayReadWhileAnswering(c)) {
        bufferevent_disable(c.bev, EV_READ);
    } else if (OverBudget(c)) {
        WaitForBudget(c);
    }
}

/**
 * Called as libevent closes the connection, which it does right after (its sending side shut
 * first): a socket that closing would reset lingers instead.
 */
void LingerIfNeeded(evhttp_connection* conn)
{
    bufferevent* bev{evhttp_connection_get_bufferevent(conn)};
    const evutil_socket_t fd{bev == nullptr ? -1 : bufferevent_getfd(bev)};
    if (fd >= 0 && LingerBeforeClose(g_event_base, fd)) UpdateListening();
}

void ForgetConnection(const evhttp_connection* conn)
{
    const auto it{g_connections.find(conn)};
    if (it == g_connections.end()) return;
    HTTPConnection& c{it->second};
    StopWaitingForBudget(c);
    StopReadingBeyondBudget(c);
    ForgetLimitedUser(c);
    if (c.counted_waiting_vouched) --g_waiting_vouched;
    const size_t answer{c.answer_held};
    c.answer_held = 0;
    g_untrusted_answers.fetch_sub(answer, std::memory_order_relaxed);
    evbuffer_remove_cb_entry(bufferevent_get_input(c.bev), c.input_watch);
    g_input_held.store(g_input_held.load(std::memory_order_relaxed) - c.held, std::memory_order_relaxed);
    if (c.held_untrusted) AddUntrusted(0, c.held);
    NoteInputReleased(c.held);
    event_free(c.deadline);
    event_free(c.restart);
    event_free(c.finish);
    g_connections.erase(it);
    UpdateListening();
    ResumeWaitingForBudget();
    if (answer > 0) ResumeUntrustedWork();
}

void OnConnectionClosed(evhttp_connection* conn, void*)
{
    g_request_tracker.RemoveConnection(conn);
    // A connection forgotten before libevent freed it has lingered already, if it had to.
    if (!g_closing_all && FindConnection(conn) != nullptr) LingerIfNeeded(conn);
    ForgetConnection(conn);
}

/** Closes a connection whose current request the server has not handed on (libevent's own objects only). */
void CloseUnservedConnection(evhttp_connection* conn)
{
    // Forgotten first, so the count is right whatever libevent's free reports; it still lingers.
    LingerIfNeeded(conn);
    ForgetConnection(conn);
    evhttp_connection_free(conn);
}

void OnRequestDeadline(evutil_socket_t, short, void* arg)
{
    // libevent's own time-out starts again with every byte, so a trickling client would never meet it.
    evhttp_connection* conn{static_cast<evhttp_connection*>(arg)};
    LogDebug(KXLog::HTTP, "Closing HTTP connection from %s: no complete request within %d seconds\n", PeerOf(conn).ToStringAddrPort(), g_request_deadline.tv_sec);
    CloseUnservedConnection(conn);
}

/**
 * At the cap, closes the connection that has waited longest past its grace for a request that no
 * credentials vouched for, so that clients which send nothing, a head a byte at a time or a head
 * whose body never comes cannot keep a client with credentials out. Whether there was one.
 */
bool MakeRoom()
{
    const HTTPConnection* oldest{RoomMaker(std::chrono::steady_clock::now())};
    if (oldest == nullptr) return false;
    LogDebug(KXLog::HTTP, "Closing HTTP connection from %s to make room: %d connections are open\n", oldest->peer.ToStringAddrPort(), g_connections.size());
    CloseUnservedConnection(oldest->conn);
    return true;
}

/**
 * Beyond the cap, a connection whose head brought accepted credentials has room made for it: the
 * connection that has waited longest for a request that no credentials vouched for closes, once
 * past its grace; else the one that has waited longest between requests vouched for by anyone's
 * credentials, so that a pool of kept-alive connections as large as the cap, the operator's own
 * or another user's, never keeps the operator out; else such a newcomer within its grace (which
 * may be the operator's own, its head not in yet, so it goes last). may_close_vouched: the
 * connection is a newcomer among those vouched for; one vouched for already has its place, and
 * the next request on it closes none of the others.
 */
void MakeRoomForVouched(const HTTPConnection& vouched, bool may_close_vouched)
{
    if (g_connections.size() <= static_cast<size_t>(g_max_connections)) return;
    const auto now{std::chrono::steady_clock::now()};
    // Of age without credentials, between requests with them, young without them.
    std::array<const HTTPConnection*, 3> oldest{};
    for (const auto& [conn, c] : g_connections) {
        if (&c == &vouched) continue;
        size_t tier;
        if (MayMakeRoom(c)) {
            tier = now - c.head_since >= REQUEST_GRACE ? 0 : 2;
        } else if (may_close_vouched && WaitsBetweenVouchedRequests(c)) {
            tier = 1;
        } else {
            continue;
        }
        if (oldest[tier] == nullptr || c.head_since < oldest[tier]->head_since) oldest[tier] = &c;
    }
    const auto first{std::ranges::find_if(oldest, [](const HTTPConnection* c) { return c != nullptr; })};
    if (first == oldest.end()) return;
    const HTTPConnection* closing{*first};
    LogDebug(KXLog::HTTP, "Closing HTTP connection from %s to make room for a caller with credentials: %d connections are open\n", closing->peer.ToStringAddrPort(), g_connections.size());
    CloseUnservedConnection(closing->conn);
}

/** Near the cap, a connection that no credentials vouched for has this long for a whole request. */
constexpr std::chrono::seconds HEAD_TIME_NEAR_CAP{3};
constexpr timeval IDLE_SWEEP_INTERVAL{1, 0};

/** While requests without credentials wait for their turn, an answer its client takes nothing of for this long closes its connection. */
constexpr std::chrono::seconds UNREAD_ANSWER_TIME{3};
/**
 * A full client's side opens its window again only once the room its reader freed, counted after
 * the kernel's share for overhead (half of it by default), is a whole segment (64 kB on loopback):
 * up to two segments of reading. One that reads at this rate may take nothing for that long; it is
 * not taken for one that reads nothing.
 */
constexpr size_t SLOWEST_READ_RATE{4096};
constexpr size_t READ_BEFORE_WINDOW_OPENS{2};

/** How long the client of an answer may take nothing of it before it counts as not reading. */
std::chrono::milliseconds UnreadAnswerTime(const HTTPConnection& c)
{
    return std::max<std::chrono::milliseconds>(UNREAD_ANSWER_TIME, std::chrono::milliseconds{c.answer_unit * READ_BEFORE_WINDOW_OPENS * 1000 / SLOWEST_READ_RATE});
}

/**
 * An answer held for a client without credentials keeps every other such request waiting (see
 * ResumeUntrustedWork), so one client that never reads, or reads a byte at a time, would hold
 * them all for the whole time-out, or for ever without one: while others wait, it is closed.
 */
void CloseUnreadAnswers(std::chrono::steady_clock::time_point now)
{
    bool others_wait;
    {
        std::lock_guard lock{g_untrusted_work_mutex};
        others_wait = UntrustedWaitingCount() > 0;
    }
    std::vector<evhttp_connection*> closing;
    std::chrono::milliseconds longest{0};
    for (auto& [conn, c] : g_connections) {
        if (c.answer_held == 0) continue;
        if (NoteAnswerLeft(c)) {
            c.answer_moved = now;
        } else if (others_wait && now - c.answer_moved >= UnreadAnswerTime(c)) {
            closing.push_back(c.conn);
            longest = std::max(longest, UnreadAnswerTime(c));
        }
    }
    if (!closing.empty()) LogDebug(KXLog::HTTP, "Closing %d HTTP connections whose clients took nothing of their answers within %d seconds while others wait\n", closing.size(), std::chrono::ceil<std::chrono::seconds>(longest).count());
    for (evhttp_connection* conn : closing) CloseUnservedConnection(conn);
}

/**
 * Runs every second: near the cap, connections without a request in time are closed before they
 * fill it; answers left unread while others wait are given up.
 */
void SweepIdleConnections(evutil_socket_t, short, void*)
{
    CloseUnreadAnswers(std::chrono::steady_clock::now());
    // Newcomers held beyond the cap had their grace; what is beyond it goes first.
    while (g_connections.size() > static_cast<size_t>(g_max_connections) && MakeRoom()) {}
    if (g_connections.size() >= static_cast<size_t>(g_max_connections) / 4 * 3) {
        const auto late{std::chrono::steady_clock::now() - HEAD_TIME_NEAR_CAP};
        std::vector<evhttp_connection*> closing;
        for (const auto& [conn, c] : g_connections) {
            if (MayMakeRoom(c) && c.head_since < late) closing.push_back(c.conn);
        }
        if (!closing.empty()) LogDebug(KXLog::HTTP, "Closing %d HTTP connections without a whole request within %d seconds near the connection cap\n", closing.size(), HEAD_TIME_NEAR_CAP.count());
        for (evhttp_connection* conn : closing) CloseUnservedConnection(conn);
    }
    // A connection that may make room again lets the server listen at the cap.
    UpdateListening();
}

/**
 * At the cap with no connection to close for it, a newcomer that has sent something is held
 * beyond the cap while its head is judged (see MakeRoomForVouched), a few at a time; so is one
 * that has sent nothing yet, its head perhaps a moment behind its connect, unless newcomers pile
 * up in the kernel: the server then accepts them to close those that sent nothing.
 */
bool MayHoldBeyondCap(evhttp_connection* conn)
{
    if (g_connections.size() >= static_cast<size_t>(g_max_connections) + NewcomersBeyondCap()) return false;
    bufferevent* bev{evhttp_connection_get_bufferevent(conn)};
    if (bev == nullptr) return false;
    if (BytesWaiting(bufferevent_getfd(bev)) > 0) return true;
    std::lock_guard lock{g_listeners_mutex};
    return !AcceptQueueIsLong();
}

/**
 * A newcomer's whole head as the server would judge it, looked at without consuming it; none while
 * its head is not all in or cannot be read.
 */
std::optional<JudgedRequest> JudgeWaitingHead(evhttp_connection* conn, const CService& peer)
{
    bufferevent* bev{evhttp_connection_get_bufferevent(conn)};
    const evutil_socket_t fd{bev == nullptr ? -1 : bufferevent_getfd(bev)};
    if (fd < 0 || BytesWaiting(fd) == 0) return std::nullopt;
    static std::vector<char> peeked(MAX_REQUEST_HEAD_BYTES);
    const ssize_t got{::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT)};
    if (got <= 0) return std::nullopt;
    const std::string_view bytes{peeked.data(), static_cast<size_t>(got)};
    // The bound the connection's own reading applies: a head it would refuse must make no room.
    RequestHeadScanner scanner{MAX_HEADERS_SIZE};
    if (scanner.Scan(bytes, bytes.size()) != RequestHeadScanner::Result::COMPLETE) return std::nullopt;
    const std::optional<RequestHeadText> text{ParseRequestHead(bytes.substr(0, scanner.HeadSize()))};
    if (!text) return std::nullopt;
    const std::optional<HTTPRequest::RequestMethod> method{MethodOfToken(text->method)};
    if (!method) return std::nullopt;
    return JudgeRequestHead(HTTPRequestHead{*method, text->uri, peer, text->fields}, HasConflictingContentLengths(text->fields), AnnouncesBody(text->fields));
}

/**
 * Whether a newcomer's waiting head brings credentials that are accepted for a share of the cap:
 * beyond the cap with no room for any other, such a newcomer still has room made for it (see
 * MakeRoomForVouched), or clients that send a byte and no more would keep it out.
 */
bool VouchedHead(const JudgedRequest& judged)
{
    if (judged.verdict.refusal || !judged.verdict.authenticated) return false;
    if (!judged.verdict.limited) return true;
    const auto entry{g_limited_user_connections.find(judged.verdict.user)};
    return entry == g_limited_user_connections.end() || entry->second < LimitedUserShare();
}

/**
 * Beyond every room the cap gives, a newcomer that has sent its whole head is still answered (503,
 * its connection closed) rather than closed unanswered, while the connections held beyond the cap
 * take no more than another cap's worth of descriptors.
 */
bool MayRefuseBeyondCap(const std::optional<JudgedRequest>& judged)
{
    return judged && g_connections.size() < 2 * static_cast<size_t>(g_max_connections);
}

/**
 * Runs on the loop's turn after an accept, once libevent has made the connection on the buffer
 * event it took from NewConnectionBuffer and before it read anything; the buffer event's callback
 * argument is that connection, or null when libevent already gave the connection up.
 */
void RegisterConnection(evutil_socket_t, short, void* arg)
{
    auto* bev{static_cast<bufferevent*>(arg)};
    --g_connections_being_made;
    void* owner{nullptr};
    bufferevent_data_cb read_cb{nullptr};
    bufferevent_data_cb write_cb{nullptr};
    bufferevent_event_cb event_cb{nullptr};
    bufferevent_getcb(bev, &read_cb, &write_cb, &event_cb, &owner);
    bufferevent_decref(bev);
    if (auto* conn{static_cast<evhttp_connection*>(owner)}) {
        const CService peer{PeerOf(conn)};
        if (!IsClientAllowed(peer)) {
            LogDebug(KXLog::HTTP, "HTTP connection from %s rejected: Client network is not allowed RPC access\n", peer.ToStringAddrPort());
            evhttp_connection_free(conn);
            return UpdateListening();
        }
        bool refused_for_cap{false};
        if (g_connections.size() >= static_cast<size_t>(g_max_connections) && !MakeRoom() && !MayHoldBeyondCap(conn)) {
            const std::optional<JudgedRequest> waiting{JudgeWaitingHead(conn, peer)};
            if (!(waiting && VouchedHead(*waiting))) {
                if (!MayRefuseBeyondCap(waiting)) {
                    LogDebug(KXLog::HTTP, "Closing HTTP connection from %s: %d connections are open\n", peer.ToStringAddrPort(), g_connections.size());
                    evhttp_connection_free(conn);
                    return UpdateListening();
                }
                refused_for_cap = true;
            }
        }
        if (g_libevent_read_cb == nullptr) {
            g_libevent_read_cb = read_cb;
            g_libevent_write_cb = write_cb;
            g_libevent_event_cb = event_cb;
        }
        HTTPConnection& c{g_connections[conn]};
        c.conn = conn;
        c.bev = evhttp_connection_get_bufferevent(conn);
        c.peer = peer;
        c.accepted = ++g_connections_accepted;
        c.head_since = std::chrono::steady_clock::now();
        c.refused_for_cap = refused_for_cap;
        c.deadline = Assert(evtimer_new(g_event_base, OnRequestDeadline, conn));
        c.restart = Assert(event_new(g_event_base, -1, 0, OnRestart, &c));
        c.finish = Assert(event_new(g_event_base, -1, 0, OnAnswerFinished, &c));
        c.input_watch = Assert(evbuffer_add_cb(bufferevent_get_input(c.bev), OnInputChanged, &c));
        bufferevent_setcb(c.bev, OnRequestBytes, g_libevent_write_cb, g_libevent_event_cb, conn);
        // Giving the buffer its socket made its reads and writes anew at the default turn, the
        // later one: the newcomer's first head is read at the first, as it may bring credentials.
        bufferevent_priority_set(c.bev, LOOP_TURN_FIRST);
        evhttp_connection_set_closecb(conn, OnConnectionClosed, nullptr);
        StartRequestDeadline(conn);
        // Only a newcomer that sent accepted credentials is beyond the newcomers' room.
        if (!refused_for_cap && g_connections.size() > static_cast<size_t>(g_max_connections) + NewcomersBeyondCap()) {
            MakeRoomForVouched(c, /*may_close_vouched=*/true);
            c.room_made = true;
        }
    }
    UpdateListening();
}

/** libevent asks for the buffer event of every connection it accepts: the one place that sees each. */
bufferevent* NewConnectionBuffer(event_base* base, void*)
{
    if (g_accept_failure_logged) {
        LogDebug(KXLog::HTTP, "HTTP server accepts connections again\n");
        g_accept_failure_logged = false;
    }
    bufferevent* bev{bufferevent_socket_new(base, -1, 0)};
    if (bev == nullptr) return nullptr;
    // Before libevent makes the connection on it, which takes this turn for its own events: they
    // never come after the connection's reads, whatever turn its heads give it later. Its reads and
    // writes take theirs once it is registered.
    bufferevent_priority_set(bev, LOOP_TURN_FIRST);
    // Kept alive until RegisterConnection has read who owns it.
    bufferevent_incref(bev);
    if (event_base_once(base, -1, EV_TIMEOUT, RegisterConnection, bev, nullptr) != 0) {
        bufferevent_decref(bev);
        return bev;
    }
    ++g_connections_being_made;
    UpdateListening();
    return bev;
}

/**
 * An accept that fails for want of descriptors leaves the connection in the backlog and the socket
 * readable, so the loop would try again at once, forever: listening pauses instead, with one line.
 */
void OnAcceptError(evconnlistener*, void*)
{
    const int error{EVUTIL_SOCKET_ERROR()};
    if (!g_accept_failure_logged) {
        LogWarning("HTTP server cannot accept a connection: %s; it pauses accepting and tries again every %d ms",
                   FormatSystemError(error), ACCEPT_RETRY_DELAY.tv_usec / 1000);
        g_accept_failure_logged = true;
    }
    g_accept_paused = true;
    UpdateListening();
    evtimer_add(g_accept_retry, &ACCEPT_RETRY_DELAY);
}

void OnAcceptRetry(evutil_socket_t, short, void*)
{
    g_accept_paused = false;
    UpdateListening();
}

void OnRequestComplete(evhttp_request* req, void*)
{
    g_request_tracker.RemoveRequest(req);
    const evhttp_connection* conn{evhttp_request_get_connection(req)};
    if (HTTPConnection* c{FindConnection(conn)}) StartNextRequest(*c);
    // A kept-alive connection has the same time for its next request.
    StartRequestDeadline(conn);
}

/** Answers a request refused by its head; unless kept alive, its connection closes once the answer is out. */
void AnswerRefusal(HTTPRequest& req, const HTTPRefusal& refusal, bool keep_alive)
{
    for (const auto& [name, value] : refusal.headers) req.WriteHeader(name, value);
    if (!keep_alive) req.CloseConnectionAfterReply();
    if (refusal.delay.count() > 0) {
        req.WriteDelayedReply(refusal.status, refusal.delay);
    } else {
        req.WriteReply(refusal.status, refusal.body);
    }
}

bool InitHTTPAllowList()
{
    g_rpc_allow_subnets.clear();
    g_rpc_allow_subnets.emplace_back(*LookupHost("127.0.0.1", false), 8);
    g_rpc_allow_subnets.emplace_back(*LookupHost("::1", false));
    for (const std::string& strAllow : globalArgs.GetOptionList("-rpcallowip")) {
        const CSubNet subnet{LookupSubNet(strAllow)};
        if (!subnet.IsValid()) {
            g_node_ui_interface.ThreadSafeMessageBox(
                UntranslatedText(tinyformat::FormatToString("Invalid -rpcallowip subnet specification: %s. Valid values are a single IP (e.g. 1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 (0.0.0.0/0), or all ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0.", strAllow)),
                CNodeUIInterface::STYLE_ERROR);
            return false;
        }
        g_rpc_allow_subnets.push_back(subnet);
    }
    std::string strAllowed;
    for (const CSubNet& subnet : g_rpc_allow_subnets) strAllowed += subnet.ToString() + " ";
    LogDebug(KXLog::HTTP, "Allowing HTTP connections from: %s\n", strAllowed);
    return true;
}

bool HTTPBindAddresses(evhttp* http)
{
    const uint16_t http_port{static_cast<uint16_t>(globalArgs.GetOptionIntOr<int64_t>("-rpcport", GetBaseChainParams().rpcPort))};
    std::vector<std::pair<std::string, uint16_t>> endpoints;

    const std::vector<std::string> allow{globalArgs.GetOptionList("-rpcallowip")};
    const std::vector<std::string> bind{globalArgs.GetOptionList("-rpcbind")};
    if (allow.empty() || bind.empty()) {
        endpoints.emplace_back("::1", http_port);
        endpoints.emplace_back("127.0.0.1", http_port);
        if (!allow.empty()) LogWarning("Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense");
        if (!bind.empty()) LogWarning("Option -rpcbind was ignored because -rpcallowip was not specified, refusing to allow everyone to connect");
    } else {
        for (const std::string& strRPCBind : bind) {
            uint16_t port{http_port};
            std::string host;
            if (!SplitHostAndPort(strRPCBind, port, host)) {
                LogError("%s\n", common::InvalidPortMessage("-rpcbind", strRPCBind).original);
                return false;
            }
            endpoints.emplace_back(host, port);
        }
    }

    for (const auto& [host, port] : endpoints) {
        LogInfo("Binding RPC on address %s port %i", host, port);
        evhttp_bound_socket* bind_handle{evhttp_bind_socket_with_handle(http, host.empty() ? nullptr : host.c_str(), port)};
        if (bind_handle == nullptr) {
            LogWarning("Binding RPC on address %s port %i failed.", host, port);
            continue;
        }
        const auto addr{LookupHost(host, false)};
        if (host.empty() || (addr && addr->IsBindAny())) {
            LogWarning("The RPC server is not safe to expose to untrusted networks such as the public internet");
        }
        evconnlistener_set_error_cb(evhttp_bound_socket_get_listener(bind_handle), OnAcceptError);
        const evutil_socket_t fd{evhttp_bound_socket_get_fd(bind_handle)};
        const int one{1};
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == -1) {
            LogInfo("WARNING: Unable to set TCP_NODELAY on RPC server socket, continuing anyway\n");
        }
        // At the cap newcomers wait in the backlog until a connection comes of age. One as short
        // as libevent's would be kept full by clients reconnecting at every close, and the
        // handshake of any other client dropped, its retries seconds apart; a longer one lets it
        // in to wait its turn (the kernel bounds it by its own limit).
        if (listen(fd, SOMAXCONN) == -1) {
            LogInfo("WARNING: Unable to lengthen the RPC server socket's backlog, continuing anyway\n");
        }
        g_bound_sockets.push_back(bind_handle);
    }
    return !g_bound_sockets.empty();
}

void http_reject_request_cb(evhttp_request* req, void*)
{
    LogDebug(KXLog::HTTP, "Rejecting request while shutting down\n");
    evhttp_send_error(req, HTTP_SERVICE_UNAVAILABLE, nullptr);
}

/** Where a connection's client is, asked of its socket (nothing is consumed). */
PeerState ClientState(const HTTPConnection& c)
{
    const PeerState state{PollPeer(bufferevent_getfd(c.bev))};
    return state == PeerState::OPEN && c.input_ended ? PeerState::INPUT_ENDED : state;
}

PeerState WaitingClientState(const UntrustedWork& work)
{
    const HTTPConnection* c{FindConnection(work.conn)};
    if (c == nullptr || c->accepted != work.accepted) return PeerState::GONE;
    return ClientState(*c);
}

/**
 * Learns what the first waiting client of each kind is, with a poll each: a connected one found to
 * have finished sending joins those that did, in its place by arrival; one gone is taken out into
 * gone. Each waiting request moves at most twice, so a turn costs the same however many wait.
 * With g_untrusted_work_mutex held.
 */
void ResolveWaitingFronts(std::vector<UntrustedWork>& gone)
{
    while (!g_waiting_open.empty()) {
        const auto first{g_waiting_open.begin()};
        const PeerState state{WaitingClientState(first->second)};
        if (state == PeerState::OPEN) break;
        auto node{g_waiting_open.extract(first)};
        if (state == PeerState::GONE) {
            gone.push_back(std::move(node.mapped()));
        } else {
            g_waiting_ended.insert(std::move(node));
        }
    }
    while (!g_waiting_ended.empty() && WaitingClientState(g_waiting_ended.begin()->second) == PeerState::GONE) {
        gone.push_back(std::move(g_waiting_ended.extract(g_waiting_ended.begin()).mapped()));
    }
    PublishWaitingCount();
}

/** Nothing is made for a client that left; the answer only frees the request. */
void AnswerGoneClients(std::vector<UntrustedWork>& gone)
{
    for (UntrustedWork& work : gone) work.req->WriteReply(HTTP_SERVICE_UNAVAILABLE);
}

void RefuseForQueueDepth(HTTPRequest& req)
{
    LogWarning("Request rejected because http work queue depth exceeded, it can be increased with the -rpcworkqueue= setting");
    req.WriteReply(HTTP_SERVICE_UNAVAILABLE, "Work queue depth exceeded");
}

/** The answer a reservation was for is counted by its real size now (or was not made): the reservation goes. */
void ReleaseReservation(const AnswerReservation& reservation)
{
    std::lock_guard lock{g_untrusted_work_mutex};
    g_untrusted_reserved -= reservation.bytes;
}

/** A worker made an answer for a request without credentials; the next may be made. */
void OnUntrustedWorkDone(evutil_socket_t, short, void* arg)
{
    const std::unique_ptr<AnswerReservation> reservation{static_cast<AnswerReservation*>(arg)};
    ReleaseReservation(*reservation);
    {
        std::lock_guard lock{g_untrusted_work_mutex};
        --g_untrusted_work_running;
    }
    ResumeUntrustedWork();
}

/** An answer the stop's drain made is counted by its real size now. */
void OnDrainedAnswerMade(evutil_socket_t, short, void* arg)
{
    const std::unique_ptr<AnswerReservation> reservation{static_cast<AnswerReservation*>(arg)};
    ReleaseReservation(*reservation);
    ResumeUntrustedWork();
}

/** A request without credentials found no room for its answer: it waits again, in its place, for what it needs. */
void OnUntrustedWorkDeferred(evutil_socket_t, short, void* arg)
{
    const std::unique_ptr<UntrustedWork> work{static_cast<UntrustedWork*>(arg)};
    work->req->m_reservation = nullptr;
    if (g_http_interrupted.load()) {
        // The stop's drain has taken those waiting already.
        work->req->WriteReply(HTTP_SERVICE_UNAVAILABLE, "Request rejected during server shutdown");
        return;
    }
    std::lock_guard lock{g_untrusted_work_mutex};
    g_waiting_open.emplace(work->arrival, std::move(*work));
    PublishWaitingCount();
}

// A turn for the waiting requests without credentials is queued on the loop (see WorkDone).
std::atomic<bool> g_untrusted_turn_queued{false};

/** Workers that made answers without credentials are free again: the next may be made. */
void OnUntrustedWorkersFree(evutil_socket_t, short, void*)
{
    g_untrusted_turn_queued = false;
    ResumeUntrustedWork();
}

/** A worker that work with credentials held is free again. */
void OnTrustedWorkDone(evutil_socket_t, short, void*)
{
    ResumeUntrustedWork();
}

/**
 * Tells the loop, once a worker is done with it, that the work of a request without credentials
 * ended, or that work with credentials freed a worker such a request waits for. Held by value in
 * the work itself, with the work's reservation: neither is an object the loop makes for every
 * request and a worker frees, as frees across threads cost the allocator far more than its own.
 */
class WorkDone
{
public:
    /** Work without credentials comes with its reservation; work with them, without. */
    explicit WorkDone(std::optional<AnswerReservation> reservation) : m_reservation{reservation} {}
    WorkDone(WorkDone&& other) noexcept : m_reservation{other.m_reservation}, m_armed{std::exchange(other.m_armed, false)} {}
    WorkDone& operator=(WorkDone&&) = delete;
    ~WorkDone()
    {
        if (!m_armed) return;
        if (m_reservation && m_reservation->bytes == 0) {
            // The answer's own event releases what was reserved for it, once it counts the answer,
            // so the worker is free at once; one turn queued on the loop serves every worker that
            // ends before it runs, instead of one event each. With none waiting there is no turn to
            // take: the loop looks at this count after it places a request to wait.
            --g_untrusted_work_running;
            if (g_untrusted_waiting.load() > 0 && !g_untrusted_turn_queued.exchange(true)) event_base_once(g_event_base, -1, EV_TIMEOUT, OnUntrustedWorkersFree, nullptr, nullptr);
        } else if (m_reservation) {
            // No answer took the reservation: it goes behind what the work queued (a deferred
            // request's return to its place), then the next is made.
            event_base_once(g_event_base, -1, EV_TIMEOUT, OnUntrustedWorkDone, new AnswerReservation{*m_reservation}, nullptr);
        } else if (g_trusted_in_flight.fetch_sub(1, std::memory_order_relaxed) > 0 && g_untrusted_wait_for_worker.exchange(false)) {
            event_base_once(g_event_base, -1, EV_TIMEOUT, OnTrustedWorkDone, nullptr, nullptr);
        }
    }
    /** What the answer may reserve, at an address that stays while the work lives; none for work with credentials. */
    AnswerReservation* Reservation() { return m_reservation ? &*m_reservation : nullptr; }

private:
    std::optional<AnswerReservation> m_reservation;
    bool m_armed{true};
};

/**
 * On a worker: the handler makes the request's answer; a failure is answered with 500. What the
 * answer needs when the handler found the budget without room for it: the request is left
 * unanswered, to be made again once there is.
 */
std::optional<size_t> MakeAnswer(HTTPRequest& req, const std::string& path, const HTTPRequestHandler& handler)
{
    // Taken now: once answered, the request no longer has its URI.
    const std::string uri{req.GetURI()};
    std::string failure;
    try {
        handler(&req, path);
        // The handler's values are gone by now; what they took for a large answer or body
        // would otherwise stay with this worker until its next one.
        if (req.ReplySize() >= HEAP_TRIM_REPLY_SIZE || req.BodySizeRead() >= HEAP_TRIM_REPLY_SIZE) TrimHeap();
        return std::nullopt;
    } catch (const AnswerDeferred& deferred) {
        if (!req.IsReplySent()) return deferred.need;
        failure = "unknown error";
    } catch (const std::exception& e) {
        LogWarning("Unexpected error while processing request for '%s'. Error msg: '%s'", LoggableURI(uri), e.what());
        failure = e.what();
    } catch (...) {
        LogWarning("Unknown error while processing request for '%s'", LoggableURI(uri));
        failure = "unknown error";
    }
    // A handler that answered and then threw must not make the request answer twice.
    if (req.IsReplySent()) return std::nullopt;
    req.WriteHeader("Connection", "close");
    req.WriteReply(HTTP_INTERNAL_SERVER_ERROR, failure);
    return std::nullopt;
}

void LogRefusedSubmission(ThreadPool::SubmitError error)
{
    const char* reason{"Unknown error"};
    switch (error) {
    case ThreadPool::SubmitError::NoWorkers: reason = "No active workers"; break;
    case ThreadPool::SubmitError::Interrupted: reason = "Interrupted"; break;
    }
    LogWarning("HTTP request rejected during server shutdown: '%s'", reason);
}

/**
 * Hands a request to the workers, or answers it with 503 when the queue is full or the pool takes
 * no work; whether it was handed on. A request without credentials comes with its reservation.
 */
bool HandToWorkers(std::shared_ptr<HTTPRequest> hreq, std::string path, HTTPRequestHandler handler, std::optional<AnswerReservation> reservation = {}, std::optional<UntrustedWork> work = {})
{
    if (!reservation) {
        g_trusted_in_flight.fetch_add(1, std::memory_order_relaxed);
        g_last_trusted_work = std::chrono::steady_clock::now();
    }
    // Whether the work runs or is refused, its end is told once it is gone.
    WorkDone done{reservation};
    if (static_cast<int>(g_http_pool.WorkQueueSize()) >= g_work_queue_limit) {
        RefuseForQueueDepth(*hreq);
        return false;
    }
    auto submitted{g_http_pool.Submit([req = hreq, path = std::move(path), handler = std::move(handler), done = std::move(done), work = std::move(work)]() mutable {
        req->m_reservation = done.Reservation();
        const std::optional<size_t> need{MakeAnswer(*req, path, handler)};
        // The work's end frees the reservation, maybe before the request goes: a reply the request
        // still makes then (the 500 for a handler that left none) must not reach it.
        req->m_reservation = nullptr;
        if (need && work) {
            // Back in its place among those waiting; told before the work's end frees its reservation.
            work->need = *need;
            work->req = std::move(req);
            event_base_once(g_event_base, -1, EV_TIMEOUT, OnUntrustedWorkDeferred, new UntrustedWork{std::move(*work)}, nullptr);
        }
    })};
    if (!submitted) {
        LogRefusedSubmission(submitted.error());
        hreq->WriteReply(HTTP_SERVICE_UNAVAILABLE, "Request rejected during server shutdown");
        return false;
    }
    return true;
}

/** Workers that answers without credentials could take now, the window aside. With g_untrusted_work_mutex held. */
size_t WorkersFreeForUntrusted()
{
    const size_t running{g_untrusted_work_running.load()};
    const size_t trusted{g_trusted_in_flight.load(std::memory_order_relaxed)};
    const size_t usable{std::min(g_untrusted_answers_at_once, g_http_workers > trusted ? g_http_workers - trusted : 0)};
    return usable > running ? usable - running : 0;
}

/**
 * Whether answers without credentials wait only for the window after work with credentials: a
 * worker beside the one kept for callers with credentials would be free for another. With
 * g_untrusted_work_mutex held.
 */
bool WindowHoldsBack()
{
    return WorkersFreeForUntrusted() > 0 && std::chrono::steady_clock::now() - g_last_trusted_work < TRUSTED_WORK_RECENT;
}

/** Has the loop look at the waiting requests again as the window ends. */
void WakeAtWindowEnd()
{
    if (g_window_end == nullptr || evtimer_pending(g_window_end, nullptr)) return;
    const auto left{std::chrono::duration_cast<std::chrono::microseconds>(g_last_trusted_work + TRUSTED_WORK_RECENT - std::chrono::steady_clock::now())};
    const int64_t micros{std::max<int64_t>(left.count(), 0) + 1000};
    const timeval delay{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
    evtimer_add(g_window_end, &delay);
}

/**
 * How many of the waiting requests without credentials wait for a worker rather than for clients
 * to read the answers held or for the window to end: while the budget has room for the first to
 * arrive, which the others wait behind, all of them beyond the workers free for them. With
 * g_untrusted_work_mutex held.
 */
size_t UntrustedWaitingForWorkers()
{
    // Those the window holds back wait for no worker: one is free for them once it ends.
    if (WindowHoldsBack()) return 0;
    size_t need{UNTRUSTED_SMALL_ANSWER};
    if (!g_waiting_open.empty()) need = g_waiting_open.begin()->second.need;
    if (!g_waiting_ended.empty() && (g_waiting_open.empty() || g_waiting_ended.begin()->first < g_waiting_open.begin()->first)) {
        need = g_waiting_ended.begin()->second.need;
    }
    if (!FitsAnswerBudget(UntrustedAnswerBytesTaken(), need)) return 0;
    // As many as there are free workers go at the turn already queued for them.
    const size_t waiting{UntrustedWaitingCount()};
    const size_t free{WorkersFreeForUntrusted()};
    return waiting > free ? waiting - free : 0;
}

/**
 * Whether the answer of one more waiting request without credentials may be made now: while the
 * answers held and reserved leave room for a small one (or none is held or reserved), and a
 * worker is free beside the one kept for callers with credentials. Making an answer takes several
 * times its size, and clients that never read would otherwise have the node hold every answer
 * they ask for; a handler that expects a larger answer waits for room before making it.
 * With g_untrusted_work_mutex held.
 */
bool MayMakeAnotherUntrustedAnswer(bool arriving = false)
{
    // Work that ends after this look queues a turn of its own (see WorkDone).
    const size_t running{g_untrusted_work_running.load()};
    if ((UntrustedWaitingCount() == 0 && !arriving) || !AnswerBudgetHasRoom() || running >= g_untrusted_answers_at_once) return false;
    if (running > 0 && std::chrono::steady_clock::now() - g_last_trusted_work < TRUSTED_WORK_RECENT) {
        WakeAtWindowEnd();
        return false;
    }
    if (running + g_trusted_in_flight.load(std::memory_order_relaxed) >= g_http_workers) {
        g_untrusted_wait_for_worker = true;
        // Work with credentials may have ended meanwhile without seeing the flag.
        if (running + g_trusted_in_flight.load(std::memory_order_relaxed) >= g_http_workers) return false;
        g_untrusted_wait_for_worker = false;
    }
    return true;
}

/** The request is let go: it counts as running and its answer's estimate is reserved. With g_untrusted_work_mutex held. */
AnswerReservation ReserveWorker(const UntrustedWork& work)
{
    ++g_untrusted_work_running;
    g_untrusted_reserved += work.need;
    return AnswerReservation{work.need};
}

/** Hands on a request let go; the work keeps what it needs to wait again should its answer find no room. */
void HandUntrustedToWorkers(UntrustedWork work, AnswerReservation reservation)
{
    auto req{work.req};
    auto path{work.path};
    auto handler{work.handler};
    HandToWorkers(std::move(req), std::move(path), std::move(handler), reservation, std::move(work));
}

/**
 * Makes the answers of waiting requests without credentials, in arrival order (one of a client
 * that finished sending lets one of a connected client go first), as far as
 * MayMakeAnotherUntrustedAnswer lets them go.
 */
void ResumeUntrustedWork()
{
    for (;;) {
        std::optional<UntrustedWork> next;
        std::vector<UntrustedWork> gone;
        std::optional<AnswerReservation> reservation;
        {
            std::lock_guard lock{g_untrusted_work_mutex};
            if (!MayMakeAnotherUntrustedAnswer()) return;
            // A client that finished sending may still read, or may have left: which, only writing
            // to it tells. So such a request lets one of a client still connected go first, lest
            // clients that left keep the rest waiting while answers nobody reads are made for them;
            // but only one at a time, or it would wait for as long as connected clients keep coming.
            ResolveWaitingFronts(gone);
            const bool open_waits{!g_waiting_open.empty()};
            const bool ended_waits{!g_waiting_ended.empty()};
            if (open_waits || ended_waits) {
                const bool open_goes{open_waits && (!ended_waits || !g_ended_client_passed)};
                WaitingWork& from{open_goes ? g_waiting_open : g_waiting_ended};
                // In arrival order: a large answer waiting for room is not passed by small ones
                // for as long as they keep coming.
                if (!FitsAnswerBudget(UntrustedAnswerBytesTaken(), from.begin()->second.need)) return;
                g_ended_client_passed = open_goes && ended_waits;
                next = std::move(from.extract(from.begin()).mapped());
                PublishWaitingCount();
                reservation = ReserveWorker(*next);
            }
        }
        AnswerGoneClients(gone);
        if (next) HandUntrustedToWorkers(std::move(*next), *reservation);
    }
}

/**
 * On the loop, once an estimate gave way to its answer: the worker that made it may have ended
 * before a request was placed to wait for the room the estimate took, and queued no turn.
 */
void ResumeWaitingForRoom()
{
    if (g_untrusted_waiting.load() > 0) ResumeUntrustedWork();
}

} // namespace

void ReleaseAnswerReservation(size_t bytes)
{
    ReleaseReservation(AnswerReservation{bytes});
    ResumeWaitingForRoom();
}

std::function<void(size_t)> g_answer_reservation_hook;

void GrowAnswerReservation(AnswerReservation& reservation, size_t bytes)
{
    if (g_answer_reservation_hook) g_answer_reservation_hook(bytes);
    if (bytes <= reservation.bytes) return;
    {
        std::lock_guard lock{g_untrusted_work_mutex};
        if (!FitsAnswerBudget(UntrustedAnswerBytesTaken() - reservation.bytes, bytes)) throw AnswerDeferred{bytes};
        g_untrusted_reserved += bytes - reservation.bytes;
    }
    reservation.bytes = bytes;
}

namespace {

void http_request_cb(evhttp_request* req, void* arg)
{
    evhttp_connection* conn{evhttp_request_get_connection(req)};
    g_request_tracker.AddRequest(req);
    evhttp_request_set_on_complete_cb(req, OnRequestComplete, nullptr);
    evhttp_connection_set_closecb(conn, OnConnectionClosed, nullptr);

    if (LibeventNeedsReadDisable(event_get_version_number())) {
        if (conn != nullptr) {
            if (bufferevent* bev{evhttp_connection_get_bufferevent(conn)}) bufferevent_disable(bev, EV_READ);
        }
    }
    auto hreq{std::make_shared<HTTPRequest>(req, *static_cast<const util::SignalInterrupt*>(arg))};

    HTTPConnection* c{FindConnection(conn)};
    std::optional<JudgedRequest> judged;
    if (c != nullptr) {
        judged = std::move(c->judged);
        c->judged.reset();
        SetStage(*c, RequestStage::DISPATCHED);
        StopReadingBeyondBudget(*c);
        // It no longer waits for its client: at the cap, the server listens only while one could make room.
        UpdateListening();
    }
    if (!judged) {
        // libevent read this one before the server saw its head: judged now, the same way.
        judged = JudgeReadRequest(req, c != nullptr ? c->peer : hreq->GetPeer());
        if (c != nullptr) {
            RefuseBeyondCap(*c, *judged);
            c->may_read_ahead = !judged->verdict.refusal;
            c->authenticated = c->may_read_ahead && judged->verdict.authenticated;
            SetLoopTurn(*c);
            Vouch(*c, judged->verdict);
        }
    }
    if (c != nullptr) Recount(*c);
    if (judged->received) {
        LogDebug(KXLog::HTTP, "Received a %s request for %s from %s\n", RequestMethodName(hreq->GetRequestMethod()), LoggableURI(hreq->GetURI()),
                 (c != nullptr ? c->peer : hreq->GetPeer()).ToStringAddrPort());
    }
    HTTPHeadVerdict& verdict{judged->verdict};
    if (verdict.refusal) {
        AnswerRefusal(*hreq, *verdict.refusal, judged->keep_alive);
        return;
    }
    if (verdict.authenticated) hreq->SetAuthentication(std::move(verdict.user), std::move(verdict.credential));
    if (c == nullptr || c->authenticated) {
        hreq->AnswerInFirstTurn();
        HandToWorkers(std::move(hreq), std::move(judged->path), std::move(judged->handler));
        return;
    }
    std::vector<UntrustedWork> gone;
    std::optional<UntrustedWork> at_once;
    std::optional<AnswerReservation> reservation;
    bool refused{false};
    {
        std::lock_guard lock{g_untrusted_work_mutex};
        // Waiting for a worker is waiting in the queue: its depth is the same limit. Waiting for
        // clients to read the answers held, or for the window after work with credentials, is
        // not: such a request holds no worker and no answer, and the connection cap bounds how
        // many wait.
        refused = static_cast<int>(g_http_pool.WorkQueueSize() + UntrustedWaitingForWorkers()) >= g_work_queue_limit;
        if (!refused) {
            UntrustedWork work{std::move(hreq), std::move(judged->path), std::move(judged->handler), conn, c->accepted};
            work.arrival = ++g_untrusted_arrivals;
            if (UntrustedWaitingCount() == 0 && MayMakeAnotherUntrustedAnswer(/*arriving=*/true)) {
                // None waits before it and it may go: its client, which just sent it, is there, and it
                // goes without a place among those waiting.
                reservation = ReserveWorker(work);
                at_once = std::move(work);
            } else {
                const PeerState state{ClientState(*c)};
                if (state == PeerState::GONE) {
                    gone.push_back(std::move(work));
                } else {
                    (state == PeerState::OPEN ? g_waiting_open : g_waiting_ended).emplace(work.arrival, std::move(work));
                    PublishWaitingCount();
                }
            }
        }
    }
    if (at_once) {
        // Nothing waits, so there is no turn to take for others.
        HandUntrustedToWorkers(std::move(*at_once), *reservation);
        return;
    }
    AnswerGoneClients(gone);
    if (refused) {
        RefuseForQueueDepth(*hreq);
        return;
    }
    ResumeUntrustedWork();
}

/** The one general callback of the server: the interrupt turns it into the rejecting one. */
void http_dispatch_cb(evhttp_request* req, void* arg)
{
    // The request is in: the time the server takes to answer is not the client's.
    StopRequestDeadline(evhttp_request_get_connection(req));
    if (g_http_interrupted.load()) {
        evhttp_request_set_on_complete_cb(req, OnRequestComplete, nullptr);
        http_reject_request_cb(req, nullptr);
    } else {
        http_request_cb(req, arg);
    }
}

/**
 * Frees the server, which closes every connection (none lingers), the sockets still lingering and
 * the accept retry, whose timers would keep the loop alive.
 */
void FreeEventHTTP()
{
    g_closing_all = true;
    evhttp_free(g_event_http);
    CloseLingeringSockets();
    g_event_http = nullptr;
    if (g_accept_retry != nullptr) event_free(g_accept_retry);
    g_accept_retry = nullptr;
    if (g_heap_trim != nullptr) event_free(g_heap_trim);
    g_heap_trim = nullptr;
    if (g_idle_sweep != nullptr) event_free(g_idle_sweep);
    g_idle_sweep = nullptr;
    if (g_room_timer != nullptr) event_free(g_room_timer);
    g_room_timer = nullptr;
    if (g_window_end != nullptr) event_free(g_window_end);
    g_window_end = nullptr;
}

void ThreadHTTP(event_base* base)
{
    util::SetCurrentThreadName("http");
    LogDebug(KXLog::HTTP, "Entering http event loop\n");
    event_base_dispatch(base);
    LogDebug(KXLog::HTTP, "Exited http event loop\n");
}

/**
 * libevent's debug trace prints each header it stores, credentials included; from the header's
 * name on, such a message is cut short so no password reaches the log.
 */
std::string WithoutCredentials(std::string_view msg)
{
    const size_t name{AsciiToLower(msg).find("authorization")};
    if (name == std::string_view::npos) return std::string{msg};
    return std::string{msg.substr(0, name + std::string_view{"authorization"}.size())} + " (value not logged)";
}

} // namespace

bool LibeventNeedsReadDisable(int version)
{
    return version >= 0x02010600 && version < 0x02010900;
}

void libevent_log_cb(int severity, const char* raw_msg)
{
    const std::string msg{WithoutCredentials(raw_msg)};
    switch (severity) {
    case EVENT_LOG_DEBUG:
        LogDebug(KXLog::LIBEVENT, "%s", msg);
        break;
    case EVENT_LOG_MSG:
        LogInfo("libevent: %s", msg);
        break;
    case EVENT_LOG_WARN:
        LogWarning("libevent: %s", msg);
        break;
    default:
        LogError("libevent: %s", msg);
        break;
    }
}

void SetHTTPServerDebugLogging(bool enable)
{
    event_enable_debug_logging(enable ? EVENT_DBG_ALL : EVENT_DBG_NONE);
}

bool IsClientAllowed(const CNetAddr& netaddr)
{
    if (!netaddr.IsValid()) return false;
    for (const CSubNet& subnet : g_rpc_allow_subnets) {
        if (subnet.Match(netaddr)) return true;
    }
    return false;
}

bool InitHTTPServer(const util::SignalInterrupt& interrupt)
{
    if (!InitHTTPAllowList()) return false;

    event_set_log_callback(&libevent_log_cb);
    SetHTTPServerDebugLogging(GetLogger().IsCategoryEnabled(KXLog::LIBEVENT));
    evthread_use_pthreads();

    event_base* base{event_base_new()};
    if (base == nullptr) throw std::runtime_error{"cannot create event_base"};
    // Events made without a turn of their own take the later one.
    if (event_base_priority_init(base, LOOP_TURNS) != 0) {
        event_base_free(base);
        throw std::runtime_error{"cannot set the event loop's priorities"};
    }
    evhttp* http{evhttp_new(base)};
    if (http == nullptr) {
        LogError("Couldn't create evhttp. Exiting.");
        event_base_free(base);
        return false;
    }
    const int32_t timeout{globalArgs.GetOptionIntOr<int32_t>("-rpcservertimeout", DEFAULT_HTTP_SERVER_TIMEOUT)};
    evhttp_set_timeout(http, timeout);
    g_request_deadline = timeval{std::max<time_t>(timeout, 0), 0};
    evhttp_set_max_headers_size(http, MAX_HEADERS_SIZE);
    evhttp_set_max_body_size(http, MAX_SIZE);
    // Without these libevent answers OPTIONS, TRACE, CONNECT and PATCH with 501 itself; the
    // server's own 405 must answer every method it does not serve.
    evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD | EVHTTP_REQ_PUT | EVHTTP_REQ_DELETE |
                                         EVHTTP_REQ_OPTIONS | EVHTTP_REQ_TRACE | EVHTTP_REQ_CONNECT | EVHTTP_REQ_PATCH);
    g_http_interrupted = false;
    evhttp_set_gencb(http, &http_dispatch_cb, const_cast<util::SignalInterrupt*>(&interrupt));
    evhttp_set_bevcb(http, &NewConnectionBuffer, nullptr);
    rlimit limit{};
    const int descriptors{::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX)) : 1024};
    g_max_connections = MaxHTTPConnections(descriptors);
    LogDebug(KXLog::HTTP, "Holding at most %d HTTP connections open at a time\n", g_max_connections);
    g_listening = true;
    g_accept_paused = false;
    g_accept_failure_logged = false;
    g_closing_all = false;
    SetLingeringSocketClosedCallback(UpdateListening);

    if (!HTTPBindAddresses(http)) {
        LogError("Unable to bind any endpoint for RPC server");
        evhttp_free(http);
        g_bound_sockets.clear();
        event_base_free(base);
        return false;
    }
    LogDebug(KXLog::HTTP, "Initialized HTTP server\n");
    g_work_queue_limit = std::max(globalArgs.GetOptionIntOr<int32_t>("-rpcworkqueue", DEFAULT_HTTP_WORKQUEUE), int32_t{1});
    LogDebug(KXLog::HTTP, "set work queue of depth %d", g_work_queue_limit);

    g_accept_retry = Assert(evtimer_new(base, OnAcceptRetry, nullptr));
    g_heap_trim = Assert(evtimer_new(base, [](evutil_socket_t, short, void*) { TrimHeap(); }, nullptr));
    g_idle_sweep = Assert(event_new(base, -1, EV_PERSIST, SweepIdleConnections, nullptr));
    event_add(g_idle_sweep, &IDLE_SWEEP_INTERVAL);
    g_room_timer = Assert(evtimer_new(base, [](evutil_socket_t, short, void*) { UpdateListening(); }, nullptr));
    g_window_end = Assert(evtimer_new(base, [](evutil_socket_t, short, void*) { ResumeUntrustedWork(); }, nullptr));
    g_event_base = base;
    g_event_http = http;
    return true;
}

void StartHTTPServer()
{
    const int rpcThreads{std::max(globalArgs.GetOptionIntOr<int32_t>("-rpcthreads", DEFAULT_HTTP_THREADS), int32_t{1})};
    LogInfo("Starting HTTP server with %d worker threads", rpcThreads);
    g_http_pool.Start(rpcThreads);
    g_http_workers = static_cast<size_t>(rpcThreads);
    g_last_trusted_work = {};
    g_untrusted_turn_queued = false;
    g_untrusted_answers_at_once = std::max<size_t>(g_http_workers - 1, 1);
    g_http_thread = std::thread(ThreadHTTP, g_event_base);
}

void InterruptHTTPServer()
{
    LogDebug(KXLog::HTTP, "Interrupting HTTP server\n");
    if (g_event_http != nullptr) g_http_interrupted = true;
    // Queued work still runs: what waits for its turn goes to the workers before they take no
    // more, one after another as far as the budget of answers has room for each and for
    // STOP_WAITING_ANSWERS_WAIT at most; the rest are refused.
    const auto drain_ends{std::chrono::steady_clock::now() + STOP_WAITING_ANSWERS_WAIT};
    std::deque<UntrustedWork> waiting;
    {
        std::lock_guard lock{g_untrusted_work_mutex};
        waiting = TakeUntrustedWaiting();
        if (!waiting.empty()) ++g_untrusted_work_running;
    }
    if (!waiting.empty()) {
        const auto refuse{[](UntrustedWork& work) { work.req->WriteReply(HTTP_SERVICE_UNAVAILABLE, "Request rejected during server shutdown"); }};
        auto submitted{g_http_pool.Submit([waiting, refuse, drain_ends]() mutable {
            const WorkDone done{AnswerReservation{}};
            for (UntrustedWork& work : waiting) {
                if (std::chrono::steady_clock::now() >= drain_ends) {
                    refuse(work);
                    continue;
                }
                auto reservation{std::make_unique<AnswerReservation>(AnswerReservation{work.need})};
                {
                    std::lock_guard lock{g_untrusted_work_mutex};
                    if (FitsAnswerBudget(UntrustedAnswerBytesTaken(), work.need)) {
                        g_untrusted_reserved += work.need;
                    } else {
                        reservation.reset();
                    }
                }
                if (reservation) {
                    work.req->m_reservation = reservation.get();
                    const bool deferred{MakeAnswer(*work.req, work.path, work.handler).has_value()};
                    work.req->m_reservation = nullptr;
                    // Behind the answer's own event, like the end of any such work.
                    event_base_once(g_event_base, -1, EV_TIMEOUT, OnDrainedAnswerMade, reservation.release(), nullptr);
                    if (!deferred) continue;
                }
                refuse(work);
            }
        })};
        if (!submitted) {
            LogRefusedSubmission(submitted.error());
            for (UntrustedWork& work : waiting) refuse(work);
            std::lock_guard lock{g_untrusted_work_mutex};
            --g_untrusted_work_running;
        }
    }
    g_http_pool.Interrupt();
}

void StopHTTPServer()
{
    LogDebug(KXLog::HTTP, "Stopping HTTP server\n");
    LogDebug(KXLog::HTTP, "Waiting for HTTP worker threads to exit\n");
    g_http_pool.Stop();
    {
        // No worker is left to make the answers of any that came after the interrupt.
        std::deque<UntrustedWork> waiting;
        {
            std::lock_guard lock{g_untrusted_work_mutex};
            waiting = TakeUntrustedWaiting();
        }
        for (UntrustedWork& work : waiting) work.req->WriteReply(HTTP_SERVICE_UNAVAILABLE, "Request rejected during server shutdown");
    }
    SendDelayedRepliesNow();

    {
        std::lock_guard lock{g_listeners_mutex};
        for (evhttp_bound_socket* socket : g_bound_sockets) evhttp_del_accept_socket(g_event_http, socket);
        g_bound_sockets.clear();
    }

    if (const size_t n{g_request_tracker.ConnectionCount()}; n != 0) {
        LogDebug(KXLog::HTTP, "Waiting for %d connections to stop HTTP server\n", n);
    }
    // A client that does not read its answer, or keeps sending, must not hold the stop: what is
    // still open then is closed with the server, whatever the time-out setting.
    if (!g_request_tracker.WaitUntilEmpty(STOP_CONNECTION_WAIT)) {
        LogDebug(KXLog::HTTP, "Closing %d HTTP connections still answering after %d seconds\n", g_request_tracker.ConnectionCount(), STOP_CONNECTION_WAIT.count());
    }

    if (g_event_http != nullptr) {
        if (g_http_thread.joinable()) {
            // Freed on the loop's own thread; the loop then runs out of events and ends.
            event_base_once(
                g_event_base, -1, EV_TIMEOUT, [](evutil_socket_t, short, void*) {
                    FreeEventHTTP();
                },
                nullptr, nullptr);
        } else {
            // No loop ever ran (start-up failed after the init): nothing else can touch it.
            FreeEventHTTP();
        }
    }
    if (g_event_base != nullptr) {
        LogDebug(KXLog::HTTP, "Waiting for HTTP event thread to exit\n");
        if (g_http_thread.joinable()) g_http_thread.join();
        // A loop that had already run out of events before the free was queued never ran it; with
        // the loop gone, it is freed here.
        if (g_event_http != nullptr) FreeEventHTTP();
        event_base_free(g_event_base);
        g_event_base = nullptr;
    }
    g_http_interrupted = false;
    LogDebug(KXLog::HTTP, "Stopped HTTP server\n");
}

event_base* GetHTTPEventBase()
{
    return g_event_base;
}

std::vector<CService> GetHTTPBoundAddresses()
{
    std::vector<CService> addresses;
    for (evhttp_bound_socket* socket : g_bound_sockets) {
        sockaddr_storage storage{};
        socklen_t len{sizeof(storage)};
        if (getsockname(evhttp_bound_socket_get_fd(socket), reinterpret_cast<sockaddr*>(&storage), &len) != 0) continue;
        char host[NI_MAXHOST];
        char port[NI_MAXSERV];
        if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), len, host, sizeof(host), port, sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV) != 0) continue;
        addresses.push_back(LookupNumeric(host, static_cast<uint16_t>(std::stoi(port))));
    }
    return addresses;
}

HTTPRequestTracker& GetHTTPRequestTracker()
{
    return g_request_tracker;
}

ThreadPool& GetHTTPThreadPool()
{
    return g_http_pool;
}

size_t HTTPConnectionCount()
{
    return g_connection_count;
}

size_t HTTPInputBytesHeld()
{
    return g_input_held.load(std::memory_order_relaxed);
}

size_t HTTPUntrustedInputBytesHeld()
{
    return g_untrusted_held.load(std::memory_order_relaxed);
}

size_t HTTPUntrustedAnswerBytesHeld()
{
    return g_untrusted_answers.load(std::memory_order_relaxed);
}

size_t HTTPUntrustedRequestsWaiting()
{
    std::lock_guard lock{g_untrusted_work_mutex};
    return UntrustedWaitingCount();
}

int MaxHTTPConnections(int descriptor_limit)
{
    return std::clamp(descriptor_limit / 4, 4, 512);
}

void RegisterHTTPHandler(const std::string& prefix, bool exactMatch, const HTTPRequestHandler& handler, const HTTPHeadCheck& check)
{
    LogDebug(KXLog::HTTP, "Registering HTTP handler for %s (exactmatch %d)\n", prefix, exactMatch);
    std::lock_guard lock{g_path_handlers_mutex};
    g_path_handlers.push_back({prefix, exactMatch, handler, check});
}

void UnregisterHTTPHandler(const std::string& prefix, bool exactMatch)
{
    std::lock_guard lock{g_path_handlers_mutex};
    for (auto i{g_path_handlers.begin()}; i != g_path_handlers.end(); ++i) {
        if (i->prefix == prefix && i->exactMatch == exactMatch) {
            LogDebug(KXLog::HTTP, "Unregistering HTTP handler for %s (exactmatch %d)\n", prefix, exactMatch);
            g_path_handlers.erase(i);
            return;
        }
    }
}


void OnReplyHandedOn(evhttp_connection* conn, bufferevent* bev, size_t reserved)
{
    if (LibeventNeedsReadDisable(event_get_version_number())) bufferevent_enable(bev, EV_WRITE);
    if (HTTPConnection* c{FindConnection(conn)}) {
        StartAnswering(*c, reserved);
    } else {
        bufferevent_disable(bev, EV_READ);
        if (reserved > 0) ReleaseReservation(AnswerReservation{reserved});
    }
    if (reserved > 0) ResumeWaitingForRoom();
}
