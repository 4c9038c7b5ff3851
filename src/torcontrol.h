// The client end of a local Tor daemon's control port, and the parsers of its reply lines. A
// TorControlConnection sends commands, cuts the byte stream into lines and hands each complete
// synchronous reply to the handler queued with its command. It has neither a thread nor a lock:
// one thread (the Tor control thread) drives it, and every handler runs on that thread. Everything
// read here comes from another program, so lines and replies are bounded.
#ifndef ZELTAR_TORCONTROL_H
#define ZELTAR_TORCONTROL_H

#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/** Tor's own default control port, used when the control address names none. */
inline constexpr uint16_t DEFAULT_TOR_CONTROL_PORT{9051};

/** One reply of the daemon: the code of its last line and the text of every line after the prefix. */
class TorControlReply
{
public:
    /** 250 success, 5xx errors, 6xx asynchronous events; 0 when a line's code is no number. */
    int code{0};
    std::vector<std::string> lines;

    void Clear()
    {
        code = 0;
        lines.clear();
    }
};

class TorControlConnection;

using ReplyHandlerCB = std::function<void(TorControlConnection&, const TorControlReply&)>;

class TorControlConnection
{
public:
    /** The longest line accepted, without its line feed. */
    static constexpr size_t MAX_LINE_LENGTH{100'000};
    /** The most text one reply may gather; the node's own replies are a few hundred bytes. */
    static constexpr size_t MAX_REPLY_BYTES{1'000'000};
    static constexpr std::chrono::milliseconds SEND_TIMEOUT{10'000};

    /** The interrupt stays the owner's; a send in progress gives up when it fires. */
    explicit TorControlConnection(CThreadInterrupt& interrupt);
    ~TorControlConnection();
    TorControlConnection(const TorControlConnection&) = delete;
    TorControlConnection& operator=(const TorControlConnection&) = delete;

    /** Connects to "host", "host:port" or "[v6]:port" (port 9051 when none); any old connection goes first. */
    bool Connect(const std::string& tor_control_center);
    /** Closes the socket and drops the partial reply and every queued handler uncalled. */
    void Disconnect();
    bool IsConnected() const;
    /** Whether data (or end of stream) can be read; an error on the socket disconnects. */
    bool WaitForData(std::chrono::milliseconds timeout);
    /**
     * Reads once and processes what came. False when the connection is unusable (closed, failed,
     * or sent something it may not); the socket stays until the owner disconnects.
     */
    bool ReceiveAndProcess();
    /**
     * Consumes the complete lines of the receive buffer, calling handlers for finished replies.
     * Throws std::runtime_error for an over-long line or reply, and passes on what handlers throw.
     */
    bool ProcessBuffer();
    /** Sends cmd and queues the handler for its reply; false (nothing queued) also when cmd holds CR or LF. */
    bool Command(const std::string& cmd, const ReplyHandlerCB& reply_handler);

    void SetSendTimeoutForTesting(std::chrono::milliseconds timeout) { m_send_timeout = timeout; }

private:
    /** Empties the buffer, the partial reply and the queue, and tells a running ProcessBuffer. */
    void ResetState();

    CThreadInterrupt& m_interrupt;
    std::unique_ptr<Sock> m_sock;
    TorControlReply m_message;
    /** Bytes of the lines gathered in m_message (prefixes included), held to MAX_REPLY_BYTES. */
    size_t m_message_bytes{0};
    /** One per command sent and not yet answered, oldest first: the daemon answers in order. */
    std::deque<ReplyHandlerCB> m_reply_handlers;
    /** Received bytes from the first line not yet complete on. */
    std::vector<std::byte> m_recv_buffer;
    /** Counts resets, so ProcessBuffer stops once a handler disconnects or reconnects. */
    uint64_t m_resets{0};
    std::chrono::milliseconds m_send_timeout{SEND_TIMEOUT};
};

/** The text before the first space, and everything after that one space. */
std::pair<std::string, std::string> SplitReplyLine(const std::string& s);

/**
 * The KEY=VALUE pairs of a reply line, values optionally quoted with backslash escapes; parsing
 * ends at the first bare word. An empty map when the text is malformed.
 */
std::map<std::string, std::string> ParseReplyKeyValues(const std::string& s);

#endif // ZELTAR_TORCONTROL_H
