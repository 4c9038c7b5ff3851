// A real ZeroMQ subscriber for the ZMQ notifier tests: a SUB socket on its own context, subscribed
// to every topic, that receives whole multi-part messages with a time-out so a missing message
// fails the test instead of hanging it. One test thread; closes socket and context at scope end.
#ifndef ZELTAR_TEST_UTIL_ZMQ_SUBSCRIBER_H
#define ZELTAR_TEST_UTIL_ZMQ_SUBSCRIBER_H

#include <crypto/common.h>

#include <zmq.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

/** The frames of one message as received. */
struct ZmqMessage {
    std::vector<std::string> frames;

    const std::string& topic() const { return frames.at(0); }
    const std::string& body() const { return frames.at(1); }
    /** Frame 3 read as the little-endian counter it must be. */
    uint32_t counter() const
    {
        const std::string& c{frames.at(2)};
        if (c.size() != 4) throw std::runtime_error{"counter frame is not 4 bytes"};
        return ReadLE32(reinterpret_cast<const unsigned char*>(c.data()));
    }
};

class ZmqSubscriber
{
public:
    explicit ZmqSubscriber(const std::string& endpoint, int receive_timeout_ms = 5000)
    {
        m_context = zmq_ctx_new();
        m_socket = zmq_socket(m_context, ZMQ_SUB);
        const int ipv6{1};
        zmq_setsockopt(m_socket, ZMQ_IPV6, &ipv6, sizeof(ipv6));
        zmq_setsockopt(m_socket, ZMQ_SUBSCRIBE, "", 0);
        zmq_setsockopt(m_socket, ZMQ_RCVTIMEO, &receive_timeout_ms, sizeof(receive_timeout_ms));
        // The monitor is attached before connecting so the handshake event cannot be missed.
        zmq_socket_monitor(m_socket, "inproc://monitor", ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
        m_monitor = zmq_socket(m_context, ZMQ_PAIR);
        zmq_setsockopt(m_monitor, ZMQ_RCVTIMEO, &receive_timeout_ms, sizeof(receive_timeout_ms));
        zmq_connect(m_monitor, "inproc://monitor");
        if (zmq_connect(m_socket, endpoint.c_str()) != 0) throw std::runtime_error{"zmq_connect failed: " + endpoint};
    }
    ~ZmqSubscriber()
    {
        const int linger{0};
        zmq_socket_monitor(m_socket, nullptr, 0);
        zmq_setsockopt(m_monitor, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_close(m_monitor);
        zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_close(m_socket);
        zmq_ctx_term(m_context);
    }
    ZmqSubscriber(const ZmqSubscriber&) = delete;
    ZmqSubscriber& operator=(const ZmqSubscriber&) = delete;

    /** The next whole message, or nothing when none came within the time-out. */
    std::optional<ZmqMessage> Receive()
    {
        ZmqMessage message;
        int more{1};
        while (more) {
            zmq_msg_t frame;
            zmq_msg_init(&frame);
            if (zmq_msg_recv(&frame, m_socket, 0) == -1) {
                zmq_msg_close(&frame);
                return std::nullopt;
            }
            message.frames.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
            more = zmq_msg_more(&frame);
            zmq_msg_close(&frame);
        }
        return message;
    }

    /** The next n messages; stops early (shorter result) at a time-out. */
    std::vector<ZmqMessage> ReceiveN(size_t n)
    {
        std::vector<ZmqMessage> messages;
        while (messages.size() < n) {
            std::optional<ZmqMessage> m{Receive()};
            if (!m) break;
            messages.push_back(std::move(*m));
        }
        return messages;
    }

    /** Whether nothing arrives within a short wait: for checks that an event published nothing. */
    bool NothingWithin(std::chrono::milliseconds wait)
    {
        zmq_pollitem_t item{m_socket, 0, ZMQ_POLLIN, 0};
        return zmq_poll(&item, 1, static_cast<long>(wait.count())) == 0;
    }

    /**
     * A PUB socket drops messages until the subscription has reached it. Waits for the handshake
     * with the publisher, then long enough for the subscription to cross; false at the time-out.
     */
    bool WaitConnected()
    {
        zmq_msg_t event;
        zmq_msg_init(&event);
        // The event frame, then the endpoint frame.
        const bool connected{zmq_msg_recv(&event, m_monitor, 0) != -1 && zmq_msg_more(&event) &&
                             zmq_msg_recv(&event, m_monitor, 0) != -1};
        zmq_msg_close(&event);
        if (connected) std::this_thread::sleep_for(std::chrono::milliseconds{100});
        return connected;
    }

private:
    void* m_context{nullptr};
    void* m_socket{nullptr};
    void* m_monitor{nullptr};
};

#endif // ZELTAR_TEST_UTIL_ZMQ_SUBSCRIBER_H
