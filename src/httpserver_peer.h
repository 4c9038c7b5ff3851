// What an HTTP client's socket says of its side of the connection, learnt without consuming
// anything it sent.
#ifndef ZELTAR_HTTPSERVER_PEER_H
#define ZELTAR_HTTPSERVER_PEER_H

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

#endif // ZELTAR_HTTPSERVER_PEER_H
