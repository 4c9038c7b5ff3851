// The request object, the one-shot loop events that answer it, and the tracker of open requests:
// what handlers use. The connections the answers go out on are httpserver.cpp's.
#include <httpserver.h>

#include <httpserver_head.h>
#include <httpserver_peer.h>
#include <httpserver_reply.h>

#include <compat/heap_trim.h>
#include <logging.h>
#include <netbase.h>
#include <support/cleanse.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/util.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace {

// Delayed replies still waiting for their time-out. The stop sends them at once instead of
// waiting them out; each removes itself when it fires, so a listed event is still alive.
std::mutex g_delayed_replies_mutex;
std::set<HTTPEvent*> g_delayed_replies;

void HTTPEventCallback(evutil_socket_t, short, void* data)
{
    auto* self{static_cast<HTTPEvent*>(data)};
    self->handler();
    if (self->deleteWhenTriggered) delete self;
}

} // namespace

void SendDelayedRepliesNow()
{
    // No worker is left to add one; the loop sends each on its next turn.
    std::lock_guard lock{g_delayed_replies_mutex};
    for (HTTPEvent* reply : g_delayed_replies) reply->Trigger(nullptr);
}

// The tracker ---------------------------------------------------------------------------------

void HTTPRequestTracker::AddRequest(evhttp_request* req)
{
    const evhttp_connection* conn{Assert(evhttp_request_get_connection(Assert(req)))};
    std::lock_guard lock{m_mutex};
    ++m_tracker[conn];
}

void HTTPRequestTracker::RemoveRequest(evhttp_request* req)
{
    const evhttp_connection* conn{Assert(evhttp_request_get_connection(Assert(req)))};
    std::lock_guard lock{m_mutex};
    auto it{m_tracker.find(conn)};
    if (it == m_tracker.end() || it->second == 0) return;
    if (--it->second == 0) {
        m_tracker.erase(it);
        if (m_tracker.empty()) m_cv.notify_all();
    }
}

void HTTPRequestTracker::RemoveConnection(const evhttp_connection* conn)
{
    Assert(conn);
    std::lock_guard lock{m_mutex};
    if (m_tracker.erase(conn) != 0 && m_tracker.empty()) m_cv.notify_all();
}

size_t HTTPRequestTracker::ConnectionCount() const
{
    std::lock_guard lock{m_mutex};
    return m_tracker.size();
}

void HTTPRequestTracker::WaitUntilEmpty() const
{
    std::unique_lock lock{m_mutex};
    m_cv.wait(lock, [this] { return m_tracker.empty(); });
}

bool HTTPRequestTracker::WaitUntilEmpty(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock{m_mutex};
    return m_cv.wait_for(lock, timeout, [this] { return m_tracker.empty(); });
}

// The request object -------------------------------------------------------------------------

HTTPEvent::HTTPEvent(event_base* base, bool deleteWhenTriggered_, const std::function<void()>& handler_)
    : deleteWhenTriggered{deleteWhenTriggered_}, handler{handler_}, ev{Assert(event_new(base, -1, 0, HTTPEventCallback, this))}
{
}

HTTPEvent::~HTTPEvent()
{
    event_free(ev);
}

void HTTPEvent::Trigger(struct timeval* tv)
{
    if (tv == nullptr) {
        event_active(ev, 0, 0);
    } else {
        event_add(ev, tv);
    }
}

void HTTPEvent::SetTurn(int turn)
{
    event_priority_set(ev, turn);
}

struct HTTPRequest::ClientState {
    evhttp_request* const req;
    std::atomic<bool> gone{false};
    std::atomic<bool> asking{false};
    // Set on the loop when the reply goes out; libevent may free the request after that.
    bool replied{false};
};

namespace {

/**
 * On the loop: whether the request's connection is gone. The end of the client's input is not
 * enough: a client that has finished sending may still read the answer.
 */
bool PeerGone(evhttp_request* req)
{
    evhttp_connection* conn{evhttp_request_get_connection(req)};
    if (conn == nullptr) return true;
    bufferevent* bev{evhttp_connection_get_bufferevent(conn)};
    return PollPeer(bev == nullptr ? -1 : bufferevent_getfd(bev)) == PeerState::GONE;
}

} // namespace

HTTPRequest::HTTPRequest(evhttp_request* req_, const util::SignalInterrupt& interrupt, bool replySent_)
    : req{req_}, m_interrupt{interrupt}, replySent{replySent_}, m_client{std::make_shared<ClientState>(req_)}
{
}

bool HTTPRequest::ClientDisconnected()
{
    if (m_client->gone) return true;
    if (req == nullptr || GetHTTPEventBase() == nullptr) return false;
    const auto now{std::chrono::steady_clock::now()};
    if (now - m_client_checked < CLIENT_CHECK_INTERVAL || m_client->asking.exchange(true)) return false;
    m_client_checked = now;
    auto* check{new HTTPEvent(GetHTTPEventBase(), true, [client = m_client] {
        // Kept once seen: the socket reports a reset only once.
        if (!client->replied && PeerGone(client->req)) client->gone = true;
        client->asking = false;
    })};
    check->Trigger(nullptr);
    return false;
}

HTTPRequest::~HTTPRequest()
{
    if (!replySent) {
        LogWarning("Unhandled HTTP request");
        WriteReply(HTTP_INTERNAL_SERVER_ERROR, "Unhandled request");
    }
    WipeMemory(m_auth_credential.data(), m_auth_credential.size());
}

void HTTPRequest::ReserveAnswer(size_t bytes)
{
    if (m_reservation != nullptr) GrowAnswerReservation(*m_reservation, bytes);
}

void HTTPRequest::SetAuthentication(std::string user, std::string credential)
{
    WipeMemory(m_auth_credential.data(), m_auth_credential.size());
    m_auth_user = std::move(user);
    m_auth_credential = std::move(credential);
}

std::optional<std::string> HTTPRequest::AuthenticatedUser(std::string_view credential) const
{
    if (m_auth_credential.empty() || credential != m_auth_credential) return std::nullopt;
    return m_auth_user;
}

std::optional<std::string_view> HTTPRequestHead::GetHeader(std::string_view name) const
{
    for (const auto& [key, value] : fields) {
        if (EqualIgnoringASCIICase(key, name)) return value;
    }
    return std::nullopt;
}

std::string HTTPRequest::GetURI() const
{
    return evhttp_request_get_uri(req);
}

CService HTTPRequest::GetPeer() const
{
    evhttp_connection* con{evhttp_request_get_connection(req)};
    if (con == nullptr) return CService{};
    char* address{nullptr};
    uint16_t port{0};
    evhttp_connection_get_peer(con, &address, &port);
    return FlipIPv6ToCJDNSIfReachable(LookupNumeric(address == nullptr ? "" : address, port));
}

HTTPRequest::RequestMethod HTTPRequest::GetRequestMethod() const
{
    switch (evhttp_request_get_command(req)) {
    case EVHTTP_REQ_GET: return GET;
    case EVHTTP_REQ_POST: return POST;
    case EVHTTP_REQ_HEAD: return HEAD;
    case EVHTTP_REQ_PUT: return PUT;
    default: return OTHER;
    }
}

std::pair<bool, std::string> HTTPRequest::GetHeader(const std::string& hdr) const
{
    const evkeyvalq* headers{Assert(evhttp_request_get_input_headers(req))};
    const char* val{evhttp_find_header(headers, hdr.c_str())};
    if (val == nullptr) return {false, ""};
    return {true, val};
}

std::string HTTPRequest::ReadBody()
{
    evbuffer* buf{evhttp_request_get_input_buffer(req)};
    if (buf == nullptr) return "";
    const size_t size{evbuffer_get_length(buf)};
    const char* data{reinterpret_cast<const char*>(evbuffer_pullup(buf, size))};
    if (data == nullptr) return "";
    std::string body(data, size);
    evbuffer_drain(buf, size);
    m_body_read += size;
    return body;
}

std::optional<std::string> HTTPRequest::GetQueryParameter(const std::string& key) const
{
    return FindQueryParameter(evhttp_request_get_uri(req), key);
}

void HTTPRequest::WriteHeader(const std::string& hdr, const std::string& value)
{
    evkeyvalq* headers{Assert(evhttp_request_get_output_headers(req))};
    evhttp_add_header(headers, hdr.c_str(), value.c_str());
}

void HTTPRequest::WriteReply(int status, std::span<const std::byte> reply)
{
    Assert(!replySent && req);
    evbuffer_add(Assert(evhttp_request_get_output_buffer(req)), reply.data(), reply.size());
    m_reply_size = reply.size();
    SendReply(status, std::chrono::milliseconds{0});
}

namespace {
struct SharedPieces {
    std::shared_ptr<const void> owner;
    // One more than the references libevent holds while they are being added.
    std::atomic<size_t> held;
    size_t size;
};

void ReleaseSharedPiece(const void*, size_t, void* extra)
{
    auto* shared{static_cast<SharedPieces*>(extra)};
    if (shared->held.fetch_sub(1) != 1) return;
    const size_t size{shared->size};
    delete shared;
    // The values went with the body, after the worker's own trim.
    if (size >= HEAP_TRIM_REPLY_SIZE) TrimHeap();
}
} // namespace

size_t AddSharedPieces(evbuffer* buffer, std::shared_ptr<const void> owner, std::span<const std::string_view> pieces)
{
    size_t size{0};
    for (const std::string_view piece : pieces) size += piece.size();
    if (size < SHARED_PIECES_COPY_BELOW) {
        // Copied into one block: cheaper than the bookkeeping of references, and the owner goes
        // here, on the thread that made it, not on the loop that writes the body; a free across
        // threads costs the allocator far more than a copy of a few kilobytes.
        evbuffer_expand(buffer, size);
        for (const std::string_view piece : pieces) evbuffer_add(buffer, piece.data(), piece.size());
        return size;
    }
    auto* shared{new SharedPieces{std::move(owner), pieces.size() + 1, size}};
    for (const std::string_view piece : pieces) {
        if (piece.empty() || evbuffer_add_reference(buffer, piece.data(), piece.size(), ReleaseSharedPiece, shared) != 0) {
            // libevent could not take the reference (out of memory); the body is not lost for it.
            if (!piece.empty()) evbuffer_add(buffer, piece.data(), piece.size());
            shared->held.fetch_sub(1);
        }
    }
    ReleaseSharedPiece(nullptr, 0, shared);
    return size;
}

void HTTPRequest::WriteReplyPieces(int status, std::shared_ptr<const void> owner, std::span<const std::string_view> pieces)
{
    Assert(!replySent && req);
    m_reply_size = AddSharedPieces(Assert(evhttp_request_get_output_buffer(req)), std::move(owner), pieces);
    SendReply(status, std::chrono::milliseconds{0});
}

void HTTPRequest::WriteDelayedReply(int status, std::chrono::milliseconds delay)
{
    Assert(!replySent && req);
    SendReply(status, delay);
}

void HTTPRequest::SendReply(int status, std::chrono::milliseconds delay)
{
    if (m_interrupt || m_close_after_reply) WriteHeader("Connection", "close");
    if (evhttp_request_get_command(req) == EVHTTP_REQ_HEAD) {
        // libevent sends a HEAD answer's body as it is, after a head without its length, so a
        // kept-alive client would read it as its next answer: the head says what a GET gets and
        // the body stays here.
        evbuffer* body{Assert(evhttp_request_get_output_buffer(req))};
        evkeyvalq* headers{Assert(evhttp_request_get_output_headers(req))};
        if (evhttp_find_header(headers, "Content-Length") == nullptr) WriteHeader("Content-Length", std::to_string(evbuffer_get_length(body)));
        evbuffer_drain(body, evbuffer_get_length(body));
    }
    auto* req_copy{req};
    auto* ev{new HTTPEvent(GetHTTPEventBase(), true, {})};
    if (m_first_turn) ev->SetTurn(LOOP_TURN_FIRST);
    const bool delayed{delay.count() > 0};
    // What was reserved for the answer goes once the answer itself is counted, not before.
    const size_t reserved{m_reservation != nullptr ? std::exchange(m_reservation->bytes, 0) : 0};
    if (m_reservation != nullptr && m_reply_size > reserved) {
        // The budget let in less than this answer holds: its handler's estimate fell short.
        LogWarning("Answer of %u bytes for '%s' is larger than the %u bytes reserved for it", m_reply_size,
                   FilterToSafeChars(GetURI(), SafeCharSet::Uri).substr(0, 100), reserved);
    }
    ev->handler = [req_copy, status, ev, delayed, reserved, client = m_client] {
        if (delayed) {
            std::lock_guard lock{g_delayed_replies_mutex};
            g_delayed_replies.erase(ev);
        }
        client->replied = true;
        // Taken first: a request whose connection is gone is freed by the send.
        evhttp_connection* conn{evhttp_request_get_connection(req_copy)};
        bufferevent* bev{conn == nullptr ? nullptr : evhttp_connection_get_bufferevent(conn)};
        evhttp_send_reply(req_copy, status, nullptr, nullptr);
        if (bev != nullptr) {
            OnReplyHandedOn(conn, bev, reserved);
        } else if (reserved > 0) {
            ReleaseAnswerReservation(reserved);
        }
    };
    if (delayed) {
        std::lock_guard lock{g_delayed_replies_mutex};
        g_delayed_replies.insert(ev);
        timeval tv{static_cast<time_t>(delay.count() / 1000), static_cast<suseconds_t>((delay.count() % 1000) * 1000)};
        ev->Trigger(&tv);
    } else {
        ev->Trigger(nullptr);
    }
    replySent = true;
    req = nullptr;
}

std::string RequestMethodName(HTTPRequest::RequestMethod m)
{
    switch (m) {
    case HTTPRequest::GET: return "GET";
    case HTTPRequest::POST: return "POST";
    case HTTPRequest::HEAD: return "HEAD";
    case HTTPRequest::PUT: return "PUT";
    case HTTPRequest::OTHER: return "unknown";
    }
    Assert(false);
    return "";
}

std::optional<std::string> FindQueryParameter(const char* uri, const std::string& key)
{
    evhttp_uri* uri_parsed{evhttp_uri_parse(uri)};
    if (uri_parsed == nullptr) throw std::runtime_error{"URI parsing failed, it likely contained RFC 3986 invalid characters"};
    std::optional<std::string> result;
    if (const char* query{evhttp_uri_get_query(uri_parsed)}) {
        evkeyvalq params_q;
        evhttp_parse_query_str(query, &params_q);
        for (const evkeyval* param{params_q.tqh_first}; param != nullptr; param = param->next.tqe_next) {
            if (param->key == key) {
                result = param->value;
                break;
            }
        }
        evhttp_clear_headers(&params_q);
    }
    evhttp_uri_free(uri_parsed);
    return result;
}
