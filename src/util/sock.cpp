#include <util/sock.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/syserror.h>
#include <util/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace {
/** Errors after which the loops wait and try again; every other one ends them. */
bool IsTransientError(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EINPROGRESS;
}

std::chrono::time_point<NodeClock, std::chrono::milliseconds> NodeNowMillis()
{
    return std::chrono::time_point_cast<std::chrono::milliseconds>(NodeClock::now());
}

short RequestedPollEvents(Sock::Event requested)
{
    short events{0};
    if (requested & Sock::RECV) events |= POLLIN;
    if (requested & Sock::SEND) events |= POLLOUT;
    return events;
}

/** A hang-up reads as end of stream where reading was asked for, and is an error in any case. */
Sock::Event OccurredEvents(short revents, Sock::Event requested)
{
    Sock::Event occurred{0};
    if ((revents & (POLLIN | POLLHUP)) && (requested & Sock::RECV)) occurred |= Sock::RECV;
    if ((revents & POLLOUT) && (requested & Sock::SEND)) occurred |= Sock::SEND;
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) occurred |= Sock::ERR;
    return occurred;
}

/** poll's timeout: never negative (that would wait forever), never past its int range. */
int PollTimeout(std::chrono::milliseconds timeout)
{
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
}
} // namespace

Sock::Sock(SOCKET s) : m_socket{s} {}

Sock::Sock(Sock&& other) : m_socket{other.m_socket}
{
    other.m_socket = INVALID_SOCKET;
}

Sock::~Sock()
{
    Close();
}

Sock& Sock::operator=(Sock&& other)
{
    Close();
    m_socket = other.m_socket;
    other.m_socket = INVALID_SOCKET;
    return *this;
}

ssize_t Sock::Send(const void* data, size_t len, int flags) const
{
    return ::send(m_socket, data, len, flags | MSG_NOSIGNAL);
}

ssize_t Sock::Recv(void* buf, size_t len, int flags) const
{
    return ::recv(m_socket, buf, len, flags);
}

int Sock::Connect(const sockaddr* addr, socklen_t addr_len) const
{
    return ::connect(m_socket, addr, addr_len);
}

int Sock::Bind(const sockaddr* addr, socklen_t addr_len) const
{
    return ::bind(m_socket, addr, addr_len);
}

int Sock::Listen(int backlog) const
{
    return ::listen(m_socket, backlog);
}

std::unique_ptr<Sock> Sock::Accept(sockaddr* addr, socklen_t* addr_len) const
{
    // Unlike other platforms, Linux does not pass the listener's non-blocking mode on to the
    // accepted socket; the callers' loops count on it.
    const int listener_flags{::fcntl(m_socket, F_GETFL)};
    const int accept_flags{SOCK_CLOEXEC | (listener_flags != -1 && (listener_flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0)};
    const SOCKET socket{::accept4(m_socket, addr, addr_len, accept_flags)};
    if (socket == INVALID_SOCKET) return nullptr;
    try {
        return std::make_unique<Sock>(socket);
    } catch (const std::exception&) {
        ::close(socket);
        return nullptr;
    }
}

int Sock::GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const
{
    return ::getsockopt(m_socket, level, opt_name, opt_val, opt_len);
}

int Sock::SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const
{
    return ::setsockopt(m_socket, level, opt_name, opt_val, opt_len);
}

int Sock::GetSockName(sockaddr* name, socklen_t* name_len) const
{
    return ::getsockname(m_socket, name, name_len);
}

bool Sock::SetNonBlocking() const
{
    const int flags{::fcntl(m_socket, F_GETFL)};
    if (flags == -1) return false;
    return ::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool Sock::IsSelectable() const
{
    return true;
}

bool Sock::Wait(std::chrono::milliseconds timeout, Event requested, Event* occurred) const
{
    // The map must not own this object: a non-owning pointer with a no-op deleter.
    EventsPerSock events_per_sock{{std::shared_ptr<const Sock>{this, [](const Sock*) {}}, Events{requested}}};
    if (!WaitMany(timeout, events_per_sock)) return false;
    if (occurred != nullptr) *occurred = events_per_sock.begin()->second.occurred;
    return true;
}

bool Sock::WaitMany(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const
{
    // poll has no cap on the number of sockets or on descriptor numbers, unlike fixed-size
    // selection sets, which a node with many peers and open files outgrows.
    std::vector<pollfd> pfds;
    pfds.reserve(events_per_sock.size());
    for (const auto& [sock, events] : events_per_sock) {
        if (!sock->IsSelectable()) return false;
        pfds.push_back(pollfd{.fd = sock->m_socket, .events = RequestedPollEvents(events.requested), .revents = 0});
    }
    if (::poll(pfds.data(), pfds.size(), PollTimeout(timeout)) == SOCKET_ERROR) return false;
    // An unmodified map iterates in the same order again.
    size_t i{0};
    for (auto& [sock, events] : events_per_sock) {
        events.occurred = OccurredEvents(pfds[i++].revents, events.requested);
    }
    return true;
}

void Sock::SendComplete(std::span<const unsigned char> data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const
{
    // Nothing to send: a zero-length send would leave no error code worth reading.
    if (data.empty()) return;
    const auto deadline{NodeNowMillis() + timeout};
    size_t sent{0};
    for (;;) {
        const ssize_t ret{Send(data.data() + sent, data.size() - sent, 0)};
        if (ret > 0) {
            sent += static_cast<size_t>(ret);
            if (sent == data.size()) return;
        } else if (ret < 0) {
            const int err{errno};
            if (!IsTransientError(err)) throw std::runtime_error{tinyformat::FormatToString("send(): %s", NetworkErrorString(err))};
        }
        // A return of 0 sent nothing and set no error: wait like for a full buffer.
        const auto now{NodeNowMillis()};
        if (now >= deadline) {
            throw std::runtime_error{tinyformat::FormatToString("Send timeout (sent only %u of %u bytes before that)", sent, data.size())};
        }
        if (interrupt) {
            throw std::runtime_error{tinyformat::FormatToString("Send interrupted (sent only %u of %u bytes before that)", sent, data.size())};
        }
        // The next send tells whether the wait succeeded.
        Wait(std::min(deadline - now, MAX_WAIT_FOR_IO), SEND);
    }
}

void Sock::SendComplete(std::span<const char> data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const
{
    SendComplete(std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(data.data()), data.size()}, timeout, interrupt);
}

std::string Sock::RecvUntilTerminator(uint8_t terminator, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt, size_t max_data) const
{
    const auto deadline{NodeNowMillis() + timeout};
    std::string data;
    // Peek first, then take exactly the bytes of this line: what follows the terminator belongs to
    // the next reader of the socket.
    unsigned char buf[512];
    for (;;) {
        if (data.size() >= max_data) {
            throw std::runtime_error{tinyformat::FormatToString("Received too many bytes without a terminator (%u)", data.size())};
        }
        const size_t peek_len{std::min(sizeof(buf), max_data - data.size())};
        const ssize_t peek_ret{Recv(buf, peek_len, MSG_PEEK)};
        if (peek_ret == -1) {
            const int err{errno};
            if (!IsTransientError(err)) throw std::runtime_error{tinyformat::FormatToString("recv(): %s", NetworkErrorString(err))};
        } else if (peek_ret == 0) {
            throw std::runtime_error{"Connection unexpectedly closed by peer"};
        } else {
            const size_t peeked{static_cast<size_t>(peek_ret)};
            const unsigned char* const begin{buf};
            const unsigned char* const end{buf + peeked};
            // Compared as unsigned bytes: no byte above 127 ever matches a line feed.
            const unsigned char* const found{std::find(begin, end, terminator)};
            const bool terminated{found != end};
            const size_t to_read{terminated ? static_cast<size_t>(found - begin) + 1 : peeked};
            const ssize_t read_ret{Recv(buf, to_read, 0)};
            if (read_ret < 0 || static_cast<size_t>(read_ret) != to_read) {
                throw std::runtime_error{tinyformat::FormatToString("recv() returned %u bytes on attempt to read %u bytes but previous peek claimed %u bytes are available",
                                                     read_ret, to_read, peeked)};
            }
            data.append(reinterpret_cast<const char*>(buf), terminated ? to_read - 1 : to_read);
            if (terminated) return data;
        }
        const auto now{NodeNowMillis()};
        if (now >= deadline) {
            throw std::runtime_error{tinyformat::FormatToString("Receive timeout (received %u bytes without terminator before that)", data.size())};
        }
        if (interrupt) {
            throw std::runtime_error{tinyformat::FormatToString("Receive interrupted (received %u bytes without terminator before that)", data.size())};
        }
        // The next peek tells whether the wait succeeded.
        Wait(std::min(deadline - now, MAX_WAIT_FOR_IO), RECV);
    }
}

bool Sock::IsConnected(std::string& errmsg) const
{
    if (m_socket == INVALID_SOCKET) {
        errmsg = "not connected";
        return false;
    }
    char c;
    switch (Recv(&c, sizeof(c), MSG_PEEK)) {
    case -1: {
        const int err{errno};
        if (IsTransientError(err)) return true;
        errmsg = NetworkErrorString(err);
        return false;
    }
    case 0:
        errmsg = "closed";
        return false;
    default:
        return true;
    }
}

void Sock::Close()
{
    if (m_socket == INVALID_SOCKET) return;
    // Never retried: after close returns, even with EINTR, the descriptor is released and its
    // number may already belong to another thread's new file.
    if (::close(m_socket) == SOCKET_ERROR) {
        const int err{errno};
        LogWarning("Error closing socket %d: %s", m_socket, NetworkErrorString(err));
    }
    m_socket = INVALID_SOCKET;
}

bool Sock::operator==(SOCKET s) const
{
    return m_socket == s;
}

std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol)
{
    // No address family: the destination is reached by other means (onion, I2P, internal names).
    if (domain == AF_UNSPEC) return nullptr;
    // Close-on-exec from the start: a child process must never inherit a peer's connection.
    const SOCKET socket{::socket(domain, type | SOCK_CLOEXEC, protocol)};
    if (socket == INVALID_SOCKET) return nullptr;
    auto sock{std::make_unique<Sock>(socket)};
    if (domain != AF_UNIX && domain != AF_INET && domain != AF_INET6) return sock;
    // Every socket is selectable here (waits use poll), so there is no unselectable case to refuse.
    if (!sock->SetNonBlocking()) {
        const int err{errno};
        LogInfo("Error setting socket to non-blocking: %s\n", NetworkErrorString(err));
        return nullptr;
    }
    if (protocol == IPPROTO_TCP) {
        // Small protocol messages go out at once rather than waiting to be coalesced.
        const int on{1};
        if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == SOCKET_ERROR) {
            LogDebug(KXLog::NET, "Unable to set TCP_NODELAY on a newly created socket, continuing anyway\n");
        }
    }
    return sock;
}

std::function<std::unique_ptr<Sock>(int, int, int)> CreateSock{CreateSockOS};

std::string NetworkErrorString(int err)
{
    return FormatSystemError(err);
}
