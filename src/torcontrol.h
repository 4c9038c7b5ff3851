// The client end of a local Tor daemon's control port, the parsers of its reply lines, and the
// controller that publishes the node's onion service through it. A TorControlConnection sends
// commands, cuts the byte stream into lines and hands each complete synchronous reply to the
// handler queued with its command; it has neither a thread nor a lock. A TorController owns one
// connection and the "torcontrol" thread that drives it: every handler and callback runs on that
// thread, and other threads only interrupt, join or destroy the controller. Everything read here
// comes from another program, so lines and replies are bounded.
#ifndef ZELTAR_TORCONTROL_H
#define ZELTAR_TORCONTROL_H

#include <netaddress.h>
#include <util/fs.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

/** Tor's own default control port, used when the control address names none. */
inline constexpr uint16_t DEFAULT_TOR_CONTROL_PORT{9051};
/** The default of -torcontrol: "127.0.0.1:9051". */
extern const std::string DEFAULT_TOR_CONTROL;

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

/** Where the onion service key is cached: "onion_v3_private_key" in the network data directory. */
fs::path OnionKeyFilePath();

/** HMAC-SHA-256 keyed with key_text over cookie, client nonce and server nonce, in that order. */
std::vector<uint8_t> ComputeSafeCookieHash(std::string_view key_text, std::span<const uint8_t> cookie,
                                           std::span<const uint8_t> client_nonce, std::span<const uint8_t> server_nonce);

/** 127.0.0.1 with the port: the onion service target when no -bind address is tagged for onion. */
CService LoopbackOnionTarget(uint16_t port);

/**
 * Keeps a control connection to the Tor daemon up from its own "torcontrol" thread, started by the
 * constructor. On every connection it authenticates, asks for the daemon's SOCKS listener (the
 * onion proxy) and creates an onion service forwarding to target, which it then advertises.
 * Interrupt and Join may be called from any one other thread; the destructor stops the thread.
 */
class TorController
{
public:
    static constexpr double FIRST_RETRY_DELAY{1.0};
    static constexpr double RETRY_DELAY_GROWTH{1.5};
    static constexpr double MAX_RETRY_DELAY{600.0};

    TorController(const std::string& tor_control_center, const CService& target);
    ~TorController();
    TorController(const TorController&) = delete;
    TorController& operator=(const TorController&) = delete;

    /** Stops reconnecting and wakes the thread; it ends within about a second. */
    void Interrupt();
    void Join();

    /** The wait after the given one: grown by half, at most 600 seconds. */
    static double NextRetryDelay(double delay);

    // The connection's callbacks and the replies of the exchange; all run on the control thread.
    void connected_cb(TorControlConnection& conn);
    void disconnected_cb(TorControlConnection& conn);
    void protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply);
    void authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply);
    void auth_cb(TorControlConnection& conn, const TorControlReply& reply);
    void get_socks_cb(TorControlConnection& conn, const TorControlReply& reply);
    void add_onion_cb(TorControlConnection& conn, const TorControlReply& reply, bool pow_was_enabled);

private:
    void ThreadControl();
    /** Sleeps the retry delay and grows it; false when the interrupt cut the sleep short. */
    bool WaitBeforeRetry();
    void SendAddOnion(TorControlConnection& conn, bool pow_enabled);

    CThreadInterrupt m_interrupt;
    std::thread m_thread;
    const std::string m_tor_control_center;
    TorControlConnection m_conn;
    std::string m_private_key;
    std::string m_service_id;
    /** Set when an existing key file could not be read: a new key must not replace what it holds. */
    bool m_key_file_unreadable{false};
    std::atomic<bool> m_reconnect{true};
    /** Reset only by a successful authentication, so a daemon that refuses us is not hammered. */
    double m_retry_delay{FIRST_RETRY_DELAY};
    /** The advertised onion address; invalid while none is. */
    CService m_service;
    const CService m_target;
    std::vector<uint8_t> m_cookie;
    std::vector<uint8_t> m_client_nonce;
};

#endif // ZELTAR_TORCONTROL_H
