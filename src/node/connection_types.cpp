/*
 * Maps connection and transport enumerators to fixed texts through two switches that end in an
 * assertion.
 */
#include <node/connection_types.h>

#include <util/check.h>

std::string ConnectionTypeName(ConnectionType conn_type)
{
    // There is no default label, so a compiler that warns of unhandled enumerators points here
    // when one is added.
    switch (conn_type) {
    case ConnectionType::INBOUND: return "inbound";
    case ConnectionType::OUTBOUND_FULL_RELAY: return "outbound-full-relay";
    case ConnectionType::MANUAL: return "manual";
    case ConnectionType::FEELER: return "feeler";
    case ConnectionType::BLOCK_RELAY: return "block-relay-only";
    case ConnectionType::ADDR_FETCH: return "addr-fetch";
    case ConnectionType::PRIVATE_BROADCAST: return "private-broadcast";
    }
    Assert(false);
    // Not reached; it gives the function a return on each path.
    return {};
}

std::string TransportTypeName(TransportProtocolType transport_type)
{
    switch (transport_type) {
    case TransportProtocolType::DETECTING: return "detecting";
    case TransportProtocolType::V1: return "v1";
    case TransportProtocolType::V2: return "v2";
    }
    Assert(false);
    return {};
}
