// Sock owns one socket descriptor and sends every socket call through a virtual operation, so a
// test or another component can stand in for a real socket; on top of the thin calls it offers the
// blocking waits, deadline sends and line reads the network code is written against. New sockets
// come from the replaceable factory CreateSock. Sock has no lock: one object may be used from
// several threads only as far as the socket layer allows it (one waiting while another sends).
#ifndef ZELTAR_UTIL_SOCK_H
#define ZELTAR_UTIL_SOCK_H

#include <util/threadinterrupt.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include <sys/socket.h>
#include <sys/types.h>

/** A socket descriptor; the names the network code uses for the C library's int and its -1. */
using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET{-1};
inline constexpr int SOCKET_ERROR{-1};

/** The longest single readiness wait of the blocking loops, so an interrupt or deadline is seen soon. */
inline constexpr std::chrono::milliseconds MAX_WAIT_FOR_IO{1000};

class Sock
{
public:
    /** Takes ownership of the descriptor (INVALID_SOCKET: owns nothing). */
    explicit Sock(SOCKET s);
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    /** Leaves INVALID_SOCKET in other. */
    Sock(Sock&& other);
    virtual ~Sock();
    /** Closes the descriptor this object owns first, then takes other's. */
    virtual Sock& operator=(Sock&& other);

    // The thin operations pass their arguments to the system call of the same name on the owned
    // descriptor and return its result unchanged; the caller reads errno.

    /** Never raises SIGPIPE: a closed peer is an EPIPE error. */
    virtual ssize_t Send(const void* data, size_t len, int flags) const;
    virtual ssize_t Recv(void* buf, size_t len, int flags) const;
    virtual int Connect(const sockaddr* addr, socklen_t addr_len) const;
    virtual int Bind(const sockaddr* addr, socklen_t addr_len) const;
    virtual int Listen(int backlog) const;
    /**
     * The next pending connection, close-on-exec and in this socket's blocking mode; null when
     * none is pending on a non-blocking socket or on failure (errno tells).
     */
    virtual std::unique_ptr<Sock> Accept(sockaddr* addr, socklen_t* addr_len) const;
    virtual int GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const;
    virtual int SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const;
    virtual int GetSockName(sockaddr* name, socklen_t* name_len) const;
    virtual bool SetNonBlocking() const;
    /** Always true: waits are not bounded by descriptor number. */
    virtual bool IsSelectable() const;

    /** A mask of readiness conditions. */
    using Event = uint8_t;
    /** Data can be read, or the peer closed the stream. */
    static constexpr Event RECV{1};
    /** Data can be written, or a pending connect finished. */
    static constexpr Event SEND{2};
    /** An error or hang-up is pending. */
    static constexpr Event ERR{4};

    /** One socket's request and the wait's answer. */
    struct Events {
        explicit Events(Event req) : requested{req} {}
        Event requested;
        Event occurred{0};
    };

    struct HashSharedPtrSock {
        size_t operator()(const std::shared_ptr<const Sock>& s) const
        {
            return s ? std::hash<SOCKET>{}(s->m_socket) : 0;
        }
    };
    /** Two keys are the same entry when both are set and wrap the same descriptor. */
    struct EqualSharedPtrSock {
        bool operator()(const std::shared_ptr<const Sock>& lhs, const std::shared_ptr<const Sock>& rhs) const
        {
            return lhs && rhs && lhs->m_socket == rhs->m_socket;
        }
    };
    /** The caller fills `requested` of every entry; a wait overwrites `occurred` of every entry. */
    using EventsPerSock = std::unordered_map<std::shared_ptr<const Sock>, Events, HashSharedPtrSock, EqualSharedPtrSock>;

    /**
     * Waits up to timeout for the requested events on this socket. False when the wait itself
     * failed, and occurred is then left alone; true on events or timeout (occurred 0). occurred
     * may be null.
     */
    virtual bool Wait(std::chrono::milliseconds timeout, Event requested, Event* occurred = nullptr) const;
    /** Waits on every entry at once; false (occurred untouched) when the wait itself failed. */
    virtual bool WaitMany(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const;

    /**
     * Sends all of data before the deadline (now + timeout on the node clock), waiting for the
     * socket at most MAX_WAIT_FOR_IO at a time. Throws std::runtime_error on a send error, at the
     * deadline, or when interrupt is set while it has to wait; bytes already sent stay sent.
     */
    virtual void SendComplete(std::span<const unsigned char> data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const;
    virtual void SendComplete(std::span<const char> data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const;

    /**
     * The bytes before the next terminator, which is consumed; bytes after it stay in the socket.
     * Throws std::runtime_error when max_data bytes came without a terminator, on a receive error,
     * when the peer closes, at the deadline, or when interrupt is set while it has to wait.
     */
    virtual std::string RecvUntilTerminator(uint8_t terminator, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt, size_t max_data) const;

    /** Whether the connection is still up; writes errmsg only when it returns false. */
    virtual bool IsConnected(std::string& errmsg) const;

    /** Closes the descriptor (a failure is logged); afterwards this object owns nothing. */
    void Close();

    /** True when this object wraps exactly s. */
    bool operator==(SOCKET s) const;

protected:
    SOCKET m_socket;
};

/** Creates a socket prepared for the node's use; null on failure. */
std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol);

/** Where every socket of the node comes from; holds CreateSockOS unless a test replaces it. */
extern std::function<std::unique_ptr<Sock>(int, int, int)> CreateSock;

/** The text of a socket error code: "<system text> (<code>)", or "Unknown error (<code>)". */
std::string NetworkErrorString(int err);

#endif // ZELTAR_UTIL_SOCK_H
