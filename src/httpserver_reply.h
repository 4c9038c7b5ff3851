// Where the request object (httpserver_request.cpp) hands its answers to the server's connections
// (httpserver.cpp). Both run on the event loop's thread.
#ifndef ZELTAR_HTTPSERVER_REPLY_H
#define ZELTAR_HTTPSERVER_REPLY_H

struct bufferevent;
struct evhttp_connection;

/** Right after libevent was given a reply on conn: the connection is answered from now on. */
void OnReplyHandedOn(evhttp_connection* conn, bufferevent* bev);
/** Sends every delayed reply still waiting at once (the server stops; any thread). */
void SendDelayedRepliesNow();

#endif // ZELTAR_HTTPSERVER_REPLY_H
