// The node's HTTP/1.1 server on libevent: allow list, binding, the "http" event-loop thread, the
// "http" worker pool, request objects answered from workers, dispatch by URI prefix, the limits
// that keep slow or idle clients from taking every descriptor (a connection cap at which the
// oldest connection waiting for a request without credentials makes room, a deadline for each
// whole request, a shorter one for such requests near the cap, a pause in accepting when
// descriptors run out), the limits on what
// a client makes the server hold (a request is judged by its head before its body is read, what
// clients send ahead is read within one budget, and answers for clients without credentials are
// in parallel while those they leave unread fit a budget of their own), and the ordered
// interrupt and stop. JSON-RPC and REST register their handlers here; node start-up drives it.
// Start-up, interrupt and stop run on one thread; handlers run on the workers, several at once;
// head checks run on the loop.
#ifndef ZELTAR_HTTPSERVER_H
#define ZELTAR_HTTPSERVER_H

#include <netaddress.h>

#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace util {
class SignalInterrupt;
} // namespace util

class ThreadPool;
struct event_base;
struct event;
struct evhttp_request;
struct evhttp_connection;

/** Largest header block and body the server reads; libevent refuses bigger ones itself. */
inline constexpr int MAX_HEADERS_SIZE{8192};
inline constexpr size_t MAX_SIZE{0x02000000};

inline constexpr int DEFAULT_HTTP_THREADS{16};
inline constexpr int DEFAULT_HTTP_WORKQUEUE{64};
inline constexpr int DEFAULT_HTTP_SERVER_TIMEOUT{30};
/**
 * After a reply body or a body read of at least this many bytes the worker returns the heap it
 * freed to the system: building such an answer or reading such a body takes several times its
 * size, which the allocator would otherwise keep for that worker. The event loop does the same
 * once it let go of that many bytes a client sent.
 */
inline constexpr size_t HEAP_TRIM_REPLY_SIZE{size_t{1} << 20};
/**
 * What all connections together may hold of the bytes their clients sent (heads, bodies and what
 * pipelining clients send ahead) before reading ahead waits, and reading a body that no head
 * check's accepted credentials vouch for, but for one such body at a time.
 */
inline constexpr size_t READ_AHEAD_BUDGET{size_t{256} << 20};
/**
 * The part of READ_AHEAD_BUDGET that connections whose current request no credentials vouch for
 * (REST, say) may hold together: their bodies and what they send ahead while answered.
 */
inline constexpr size_t UNTRUSTED_INPUT_BUDGET{size_t{16} << 20};
/**
 * What answers for requests no credentials vouch for may hold together, while they are made and
 * while they are written: each request reserves what its handler estimates its answer will take
 * before making it (UNTRUSTED_SMALL_ANSWER unless the handler says more), and the reservation is
 * replaced by the answer's real size once it is handed on. Such answers are made in parallel on all
 * workers but one, kept free for callers with credentials, while the reservations and the answers
 * held fit it (one at a time when a single estimate is larger); meanwhile the other such requests
 * wait, their connections reading nothing more. While they wait, an answer whose client has taken
 * nothing of it (by what its socket sent) for three seconds, or for as long as a slow reader needs
 * to free a segment, closes its connection.
 */
inline constexpr size_t UNTRUSTED_ANSWER_BUDGET{UNTRUSTED_INPUT_BUDGET};
/** What an answer without credentials is taken to need when its handler estimates nothing larger. */
inline constexpr size_t UNTRUSTED_SMALL_ANSWER{size_t{64} << 10};
/** How long the stop waits for open requests to be answered before it closes their connections. */
inline constexpr std::chrono::seconds STOP_CONNECTION_WAIT{3};
/**
 * How long after the interrupt the stop goes on making the answers still waiting for their turn;
 * those left then are refused. Their clients may have gone, which nothing shows before an answer is
 * written, so how many wait must not set how long the stop takes.
 */
inline constexpr std::chrono::seconds STOP_WAITING_ANSWERS_WAIT{2};

struct evbuffer;
/** Pieces of fewer bytes in all than this are copied into the buffer rather than referenced. */
inline constexpr size_t SHARED_PIECES_COPY_BELOW{16 * 1024};
/**
 * Appends the pieces to buffer by reference, in order; owner is released when the buffer has let go
 * of the last of them (a piece libevent cannot reference is copied). Pieces smaller in all than
 * SHARED_PIECES_COPY_BELOW are copied and owner is released at once. Returns their total size.
 */
size_t AddSharedPieces(evbuffer* buffer, std::shared_ptr<const void> owner, std::span<const std::string_view> pieces);

/**
 * Most connections the server holds open for a process allowed descriptor_limit descriptors: a
 * quarter of them, so slow or idle clients cannot starve the rest of the node. At the cap a new
 * connection closes the one that has waited longest for its request (a head, or a body that no
 * credentials vouch for) and that no credentials vouched for, once it has waited a second;
 * without such a one, a newcomer is held beyond the cap while its head is judged (a few at most;
 * one that has sent nothing is closed instead while many wait in the kernel's listen queue), one
 * whose waiting bytes hold a whole head with valid credentials is admitted beyond that too, one
 * with another whole head is answered 503, and otherwise newcomers wait there. A newcomer whose
 * head brings accepted credentials may also close the connection that has waited longest between
 * requests vouched for by anyone; a user who may call only some methods keeps at most half the
 * cap vouched for, its other connections counting as without credentials.
 */
int MaxHTTPConnections(int descriptor_limit);

enum HTTPStatusCode {
    HTTP_OK = 200,
    HTTP_NO_CONTENT = 204,
    HTTP_BAD_REQUEST = 400,
    HTTP_UNAUTHORIZED = 401,
    HTTP_FORBIDDEN = 403,
    HTTP_NOT_FOUND = 404,
    HTTP_BAD_METHOD = 405,
    HTTP_INTERNAL_SERVER_ERROR = 500,
    HTTP_SERVICE_UNAVAILABLE = 503,
};

/**
 * One incoming request as a handler sees it. Used by one thread at a time: the event loop while
 * it dispatches, then the worker that runs the handler. Answered exactly once: by the handler, by
 * the dispatch, or else by the destructor with 500 "Unhandled request".
 */
class HTTPRequest
{
public:
    enum RequestMethod {
        OTHER,
        GET,
        POST,
        HEAD,
        PUT,
    };

    HTTPRequest(evhttp_request* req, const util::SignalInterrupt& interrupt, bool replySent = false);
    ~HTTPRequest();
    HTTPRequest(const HTTPRequest&) = delete;
    HTTPRequest& operator=(const HTTPRequest&) = delete;

    /** The URI as sent, not decoded. */
    std::string GetURI() const;
    /** The client's address and port; a default (invalid) CService without a connection. */
    CService GetPeer() const;
    RequestMethod GetRequestMethod() const;
    std::pair<bool, std::string> GetHeader(const std::string& hdr) const;
    /** The whole body, consumed: a second call returns "". */
    std::string ReadBody();
    /** The first value of key in the query; throws std::runtime_error for a URI that does not parse. */
    std::optional<std::string> GetQueryParameter(const std::string& key) const;
    /** Adds a response header; a name added twice gives two lines. */
    void WriteHeader(const std::string& hdr, const std::string& value);
    /** Answers; the reply goes out on the event loop. Answering twice stops the program. */
    void WriteReply(int status, std::span<const std::byte> reply);
    void WriteReply(int status, std::string_view reply = "")
    {
        WriteReply(status, std::as_bytes(std::span{reply.data(), reply.size()}));
    }
    /**
     * Answers like WriteReply with a body of pieces, sent in order without a copy. owner keeps them
     * alive and is released once the body is written to the client or given up with the
     * connection; after a body of HEAP_TRIM_REPLY_SIZE or more, the heap is then trimmed. For
     * large bodies.
     */
    void WriteReplyPieces(int status, std::shared_ptr<const void> owner, std::span<const std::string_view> pieces);
    /**
     * Answers like WriteReply with an empty body, but the loop sends it only after the delay (or at
     * once when the server stops); the caller's thread is free at once.
     */
    void WriteDelayedReply(int status, std::chrono::milliseconds delay);
    bool IsReplySent() const { return replySent; }
    /** The connection is closed once the reply is out (one "Connection: close" header, also during shutdown). */
    void CloseConnectionAfterReply() { m_close_after_reply = true; }
    /** Records whom the handler's head check authenticated and by which header value. */
    void SetAuthentication(std::string user, std::string credential);
    /** The user a head check authenticated when credential is the header value it judged; none otherwise. */
    std::optional<std::string> AuthenticatedUser(std::string_view credential) const;
    /** Bytes of the reply body sent, 0 before the reply. */
    size_t ReplySize() const { return m_reply_size; }
    /** Bytes of the body ReadBody gave out, 0 before. */
    size_t BodySizeRead() const { return m_body_read; }
    /**
     * Whether the client is known to have left (its connection reset or dropped), for handlers
     * that work long between answers; a client that has only finished sending (half-closed) is
     * still waiting for the answer. Cheap enough to call often: it asks the event loop at most every
     * CLIENT_CHECK_INTERVAL and answers from the last finding in between. Only before the reply.
     */
    bool ClientDisconnected();
    static constexpr std::chrono::milliseconds CLIENT_CHECK_INTERVAL{100};
    /**
     * Before a handler makes an answer it estimates at bytes (what it will hold once made), and
     * before it writes anything or reads the body: for a request no credentials vouch for, reserves
     * them from the budget of such answers, or, when it has no room, ends the handler by an
     * exception of the server's own, which makes the request again once it has; nothing for one
     * with credentials. It takes only the budget's own lock, for a moment, and never waits: the
     * handler may hold a lock of its own data, but none that the server's threads take.
     */
    void ReserveAnswer(size_t bytes);
    /** What the server reserves for this request's answer; set by the server only. */
    struct AnswerReservation* m_reservation{nullptr};
    /** The loop writes this request's answer before the work of connections without credentials; set by the server only. */
    void AnswerInFirstTurn() { m_first_turn = true; }

private:
    bool m_first_turn{false};
    /** Hands the body (already in the output buffer) and status to the event loop. */
    void SendReply(int status, std::chrono::milliseconds delay);

    /** Shared with the loop's checks, which may run after the request object is gone. */
    struct ClientState;

    evhttp_request* req;
    const util::SignalInterrupt& m_interrupt;
    bool replySent;
    size_t m_reply_size{0};
    // Bytes of the body ReadBody gave out.
    size_t m_body_read{0};
    std::shared_ptr<ClientState> m_client;
    std::chrono::steady_clock::time_point m_client_checked{};
    bool m_close_after_reply{false};
    std::string m_auth_user;
    std::string m_auth_credential;
};

/**
 * A request as its head shows it, before the body is read: what a handler's head check is given.
 * Views into the server's copy of the head; valid during the check only.
 */
struct HTTPRequestHead {
    HTTPRequest::RequestMethod method{HTTPRequest::OTHER};
    std::string_view uri;
    CService peer;
    std::span<const std::pair<std::string_view, std::string_view>> fields;

    /** The first header of that name, compared without case, as HTTPRequest::GetHeader finds it. */
    std::optional<std::string_view> GetHeader(std::string_view name) const;
};

/** The answer to a request refused by its head. Its connection closes once the answer is out. */
struct HTTPRefusal {
    int status{0};
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /** The answer waits this long on the event loop (for an empty body only). */
    std::chrono::milliseconds delay{0};
};

/** What a handler's head check decided. */
struct HTTPHeadVerdict {
    std::optional<HTTPRefusal> refusal;
    /** The user whose credentials the check accepted, and the header value that carried them. */
    std::string user;
    std::string credential;
    /** Credentials were accepted: the body is read whatever the other connections hold. */
    bool authenticated{false};
    /**
     * The user may call only some methods: the connections its credentials keep at the cap are a
     * share of it, so that room is left for others.
     */
    bool limited{false};
};

/** Runs on the event loop before a request's body is read; must not block. */
using HTTPHeadCheck = std::function<HTTPHeadVerdict(const HTTPRequestHead& head)>;

std::string RequestMethodName(HTTPRequest::RequestMethod m);

/** The first value of key in the URI's query; throws std::runtime_error for a URI that does not parse. */
std::optional<std::string> FindQueryParameter(const char* uri, const std::string& key);

/** A one-shot function run on the event loop's thread. */
class HTTPEvent
{
public:
    HTTPEvent(event_base* base, bool deleteWhenTriggered, const std::function<void()>& handler);
    ~HTTPEvent();
    HTTPEvent(const HTTPEvent&) = delete;
    HTTPEvent& operator=(const HTTPEvent&) = delete;
    /** Runs the function at the loop's next turn (tv null) or after tv. */
    void Trigger(struct timeval* tv);
    /** Runs it before the loop's other work of lower turns (a libevent priority); before Trigger. */
    void SetTurn(int turn);

    bool deleteWhenTriggered;
    std::function<void()> handler;

private:
    struct event* ev;
};

/**
 * Open requests per client connection, so that the stop can wait for them. Thread-safe; its mutex
 * is held only inside its operations.
 */
class HTTPRequestTracker
{
public:
    void AddRequest(evhttp_request* req);
    void RemoveRequest(evhttp_request* req);
    void RemoveConnection(const evhttp_connection* conn);
    size_t ConnectionCount() const;
    void WaitUntilEmpty() const;
    /** Whether it became empty within the time. */
    bool WaitUntilEmpty(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::unordered_map<const evhttp_connection*, size_t> m_tracker;
};

using HTTPRequestHandler = std::function<void(HTTPRequest* req, const std::string& path)>;

/**
 * Handlers are tried in registration order; the first match wins. A handler with a head check
 * has each request judged by it before the body is read; without one, a request goes on to the
 * handler, its body read within the server's budget.
 */
void RegisterHTTPHandler(const std::string& prefix, bool exactMatch, const HTTPRequestHandler& handler, const HTTPHeadCheck& check = {});
/** Removes the first entry with this prefix and match kind; nothing happens when there is none. */
void UnregisterHTTPHandler(const std::string& prefix, bool exactMatch);

/** Builds the allow list, configures libevent and binds; the signal must outlive the server. */
bool InitHTTPServer(const util::SignalInterrupt& interrupt);
/** Starts the workers and the event loop. */
void StartHTTPServer();
/** New requests get 503 from now on; queued work still runs. */
void InterruptHTTPServer();
/** Runs the queue to its end, waits for open requests, frees everything; safe after a failed init. */
void StopHTTPServer();
/** libevent's debug logging on or off. */
void SetHTTPServerDebugLogging(bool enable);
event_base* GetHTTPEventBase();

/** Whether the allow list lets the address in; never an invalid address. */
bool IsClientAllowed(const CNetAddr& netaddr);
/** libevent's log messages into the node log; a credential header's value is left out. */
void libevent_log_cb(int severity, const char* msg);
/** libevent 2.1.6 to 2.1.8 need reads disabled while a request is answered. */
bool LibeventNeedsReadDisable(int version);
/** The local addresses of the listening sockets, in binding order (tests bind to port 0). */
std::vector<CService> GetHTTPBoundAddresses();
/** The server's tracker, for tests and the stop. */
HTTPRequestTracker& GetHTTPRequestTracker();
/** The "http" worker pool, so tests can refuse work the way a racing interrupt does. */
ThreadPool& GetHTTPThreadPool();
/** Connections the server holds open now, accepted ones not yet read from and closing ones included. */
size_t HTTPConnectionCount();
/** Bytes of what clients sent that the server's connections hold now (counted against READ_AHEAD_BUDGET). */
size_t HTTPInputBytesHeld();
/** The part of them held by connections whose request no credentials vouch for (counted against UNTRUSTED_INPUT_BUDGET). */
size_t HTTPUntrustedInputBytesHeld();
/** Bytes of answers being written to clients whose request no credentials vouch for (counted against UNTRUSTED_ANSWER_BUDGET). */
size_t HTTPUntrustedAnswerBytesHeld();
/** Requests without credentials waiting for their answers to be made. */
size_t HTTPUntrustedRequestsWaiting();

#endif // ZELTAR_HTTPSERVER_H
