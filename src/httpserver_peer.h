// What an HTTP client's socket says of its side of the connection, learnt without consuming
// anything it sent, how much of what was written to it the client has taken, and how many
// connections wait to be accepted.
#ifndef ZELTAR_HTTPSERVER_PEER_H
#define ZELTAR_HTTPSERVER_PEER_H

#include <cstddef>
#include <optional>

enum class PeerState {
    OPEN,
    // It finished sending (a half-close, or a close the server cannot tell from one): it may
    // still read an answer.
    INPUT_ENDED,
    // Reset, or no socket: nothing written reaches it.
    GONE,
};

/** The state of the client at the other end of fd (a socket, or -1). */
PeerState PollPeer(int fd);

/** What the kernel holds of what was written to a TCP socket. */
struct SendQueue {
    // Written and not yet acknowledged by the client's side: it falls only as the client takes bytes.
    size_t unacknowledged{0};
    // The most the client's side takes at once when its window opens again: the segment size, or
    // its receive window where that is smaller.
    size_t window_unit{0};
};

/** The send queue of the TCP socket fd; none for another kind of descriptor or on failure. */
std::optional<SendQueue> SendQueueOf(int fd);

/** Bytes the client sent that wait unread on socket fd (0 for -1 or on failure). */
size_t BytesWaiting(int fd);

/** Connections waiting in the kernel to be accepted on the listening TCP socket fd; none on failure. */
std::optional<size_t> AcceptQueueLength(int fd);

#endif // ZELTAR_HTTPSERVER_PEER_H
