// Where the request object (httpserver_request.cpp) hands its answers to the server's connections
// (httpserver.cpp), and where a handler's worker reserves room for an answer before making it.
#ifndef ZELTAR_HTTPSERVER_REPLY_H
#define ZELTAR_HTTPSERVER_REPLY_H

#include <cstddef>
#include <functional>

struct bufferevent;
struct evhttp_connection;

/**
 * Right after libevent was given a reply on conn: the connection is answered from now on, and the
 * bytes reserved for the answer go as it is counted.
 */
void OnReplyHandedOn(evhttp_connection* conn, bufferevent* bev, size_t reserved);
/** The event loop's turns (libevent priorities): see SetLoopTurn. */
inline constexpr int LOOP_TURN_FIRST{0};
inline constexpr int LOOP_TURN_LATER{1};
inline constexpr int LOOP_TURNS{2};

/** What a request without credentials has reserved of the budget of such answers. */
struct AnswerReservation {
    size_t bytes{0};
};
/** Thrown through a handler whose answer finds no room: the server makes it again once there is. */
struct AnswerDeferred {
    size_t need;
};
/** On a worker: raises the reservation to bytes, or throws AnswerDeferred (see HTTPRequest::ReserveAnswer). */
void GrowAnswerReservation(AnswerReservation& reservation, size_t bytes);
/** Called on the worker with the bytes a handler asks to reserve, before they are weighed; for tests. */
extern std::function<void(size_t)> g_answer_reservation_hook;

/** On the loop, right after the answer it was for is counted: bytes reserved for it go. */
void ReleaseAnswerReservation(size_t bytes);

/** Sends every delayed reply still waiting at once (the server stops; any thread). */
void SendDelayedRepliesNow();

#endif // ZELTAR_HTTPSERVER_REPLY_H
