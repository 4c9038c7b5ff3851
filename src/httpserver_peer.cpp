#include <httpserver_peer.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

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

std::optional<SendQueue> SendQueueOf(int fd)
{
    if (fd < 0) return std::nullopt;
    tcp_info info{};
    socklen_t length{sizeof(info)};
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < offsetof(tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd)) return std::nullopt;
    int queued{0};
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    // A zero window says only that the client's side is full now, not how much it takes.
    const size_t window{info.tcpi_snd_wnd == 0 ? size_t{info.tcpi_snd_mss} : size_t{info.tcpi_snd_wnd}};
    return SendQueue{.unacknowledged = static_cast<size_t>(queued), .window_unit = std::min<size_t>(info.tcpi_snd_mss, window)};
}

size_t BytesWaiting(int fd)
{
    int waiting{0};
    if (fd < 0 || ::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<size_t>(waiting);
}

std::optional<size_t> AcceptQueueLength(int fd)
{
    if (fd < 0) return std::nullopt;
    // For a listening socket the kernel reports the connections waiting to be accepted here.
    tcp_info info{};
    socklen_t length{sizeof(info)};
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < offsetof(tcp_info, tcpi_unacked) + sizeof(info.tcpi_unacked)) return std::nullopt;
    return size_t{info.tcpi_unacked};
}
