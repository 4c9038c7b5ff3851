// The least inbound path: a pending connection is taken off the backlog and closed, so a
// listening socket does not report readiness on every pass. Inbound admission replaces it.
#include <net_node.h>

#include <logging.h>
#include <util/sock.h>

#include <cerrno>

void CConnman::AcceptConnection(const ListenSocket& listen_socket)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    const std::unique_ptr<Sock> sock{listen_socket.sock->Accept(reinterpret_cast<sockaddr*>(&storage), &len)};
    if (!sock) {
        const int err{errno};
        if (err != EWOULDBLOCK && err != EAGAIN) LogInfo("socket error accept failed: %s\n", NetworkErrorString(err));
    }
}
