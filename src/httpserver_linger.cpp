#include <httpserver_linger.h>

#include <util/check.h>

#include <event2/event.h>
#include <event2/util.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <list>
#include <utility>

namespace {

struct LingeringSocket {
    evutil_socket_t fd;
    event_base* base;
    event* ev{nullptr};
    std::chrono::steady_clock::time_point since;
    size_t drained{0};
};

std::list<LingeringSocket> g_lingering;
std::function<void()> g_on_closed;
constexpr timeval LINGER_CHECK_INTERVAL{0, 100'000};
// Beyond this, a lingering socket is no longer read; only its output is waited for.
constexpr size_t LINGER_DRAIN_LIMIT{size_t{64} << 20};

/** Bytes the socket's peer has not yet acknowledged; when that cannot be known, some. */
int UnacknowledgedBytes(evutil_socket_t fd)
{
    int unacknowledged{1};
#ifdef SIOCOUTQ
    if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) unacknowledged = 1;
#endif
    return unacknowledged;
}

void Close(LingeringSocket& socket)
{
    event_free(socket.ev);
    EVUTIL_CLOSESOCKET(socket.fd);
    g_lingering.remove_if([&socket](const LingeringSocket& s) { return &s == &socket; });
    if (g_on_closed) g_on_closed();
}

void OnLingering(evutil_socket_t fd, short what, void* arg)
{
    auto& socket{*static_cast<LingeringSocket*>(arg)};
    bool done{false};
    if ((what & EV_READ) && socket.drained < LINGER_DRAIN_LIMIT) {
        char sink[16384];
        for (int i{0}; i < 16 && !done; ++i) {
            const ssize_t got{::recv(fd, sink, sizeof(sink), MSG_DONTWAIT)};
            if (got > 0) {
                socket.drained += static_cast<size_t>(got);
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                done = true;
            } else {
                break;
            }
        }
        if (!done && socket.drained >= LINGER_DRAIN_LIMIT) {
            event_free(socket.ev);
            socket.ev = Assert(event_new(socket.base, -1, EV_PERSIST, OnLingering, &socket));
            event_add(socket.ev, &LINGER_CHECK_INTERVAL);
        }
    }
    // Once the client has everything, the reset that input left unread brings loses nothing.
    if (!done && UnacknowledgedBytes(fd) == 0) done = true;
    if (!done && std::chrono::steady_clock::now() - socket.since >= LINGER_TIME) done = true;
    if (done) Close(socket);
}

} // namespace

bool LingerBeforeClose(event_base* base, int fd)
{
    int unread{0};
    if (::ioctl(fd, FIONREAD, &unread) != 0) unread = 0;
    if (unread == 0 && UnacknowledgedBytes(fd) == 0) return false;
    const evutil_socket_t copy{::fcntl(fd, F_DUPFD_CLOEXEC, 0)};
    if (copy < 0) return false;
    LingeringSocket& socket{g_lingering.emplace_back(LingeringSocket{copy, base, nullptr, std::chrono::steady_clock::now()})};
    socket.ev = event_new(base, copy, EV_READ | EV_PERSIST, OnLingering, &socket);
    if (socket.ev == nullptr || event_add(socket.ev, &LINGER_CHECK_INTERVAL) != 0) {
        if (socket.ev != nullptr) event_free(socket.ev);
        EVUTIL_CLOSESOCKET(copy);
        g_lingering.pop_back();
        return false;
    }
    return true;
}

size_t LingeringSocketCount()
{
    return g_lingering.size();
}

void CloseLingeringSockets()
{
    while (!g_lingering.empty()) Close(g_lingering.front());
}

void SetLingeringSocketClosedCallback(std::function<void()> callback)
{
    g_on_closed = std::move(callback);
}
