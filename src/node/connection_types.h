// The kinds of peer connection and of transport framing, with the texts that logs and the peer
// RPCs show for them. Plain values; any thread.
#ifndef ZELTAR_NODE_CONNECTION_TYPES_H
#define ZELTAR_NODE_CONNECTION_TYPES_H

#include <cstdint>
#include <string>

/** Who opened a connection and what it is for. Every type but INBOUND is opened by this node. */
enum class ConnectionType : int32_t {
    INBOUND = 0,
    OUTBOUND_FULL_RELAY = 1,
    MANUAL = 2,
    FEELER = 3,
    BLOCK_RELAY = 4,
    ADDR_FETCH = 5,
    PRIVATE_BROADCAST = 6,
};

/** The framing a connection speaks; DETECTING until an inbound peer's first bytes tell. */
enum class TransportProtocolType : uint8_t {
    DETECTING = 0,
    V1 = 1,
    V2 = 2,
};

/** The type's text; a value outside the enumeration stops the program. */
std::string ConnectionTypeName(ConnectionType conn_type);

/** The transport's text; a value outside the enumeration stops the program. */
std::string TransportTypeName(TransportProtocolType transport_type);

#endif // ZELTAR_NODE_CONNECTION_TYPES_H
