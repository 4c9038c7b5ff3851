#include <httpserver_peer.h>

#include <cerrno>

#include <poll.h>

PeerState PollPeer(int fd)
{
    if (fd < 0) return PeerState::GONE;
    // POLLRDHUP is reported even while input the client sent before its end is still unread,
    // where a peek would find that input and not the end behind it.
    pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return PeerState::OPEN;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return PeerState::GONE;
    if (p.revents & POLLRDHUP) return PeerState::INPUT_ENDED;
    return PeerState::OPEN;
}
