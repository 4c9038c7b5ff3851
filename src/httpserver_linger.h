// Closing a client's socket without resetting the connection: closing a socket that has input
// unread makes the kernel reset it, and the reset drops what the client has not yet received. So a
// socket whose output is not all acknowledged, or that has input unread, is taken over (on a copy
// of its descriptor, the owner closing its own), drained, and closed once the client has
// everything, or it closed its side, or LINGER_TIME passed. Used on the HTTP server's event loop
// thread only.
#ifndef ZELTAR_HTTPSERVER_LINGER_H
#define ZELTAR_HTTPSERVER_LINGER_H

#include <chrono>
#include <cstddef>
#include <functional>

struct event_base;

/** The longest a socket lingers. */
inline constexpr std::chrono::seconds LINGER_TIME{5};

/** Lingers with fd on base if closing it now could reset the connection; whether it does. */
bool LingerBeforeClose(event_base* base, int fd);
size_t LingeringSocketCount();
/** Closes every lingering socket now (the server stops). */
void CloseLingeringSockets();
/** Called whenever a lingering socket is closed. */
void SetLingeringSocketClosedCallback(std::function<void()> callback);

#endif // ZELTAR_HTTPSERVER_LINGER_H
