// Helpers shared by the ZMQ notifiers and their interface: the error logger that adds libzmq's own
// text, the "unix:" option prefix, the test for endpoints that need IPv6 enabled on a socket and the
// start-up check of tcp ports.
// Stateless; any thread.
#ifndef ZELTAR_ZMQ_ZMQUTIL_H
#define ZELTAR_ZMQ_ZMQUTIL_H

#include <string>
#include <string_view>

/** Logs "Error: <text>, msg: <libzmq's text for errno>" in the "zmq" category at debug level. */
void zmqError(const std::string& text);

/** An option value starting with this prefix names a local socket path... */
inline constexpr std::string_view ADDRESS_PREFIX_UNIX{"unix:"};
/** ...which libzmq addresses with this scheme. */
inline constexpr std::string_view ADDRESS_PREFIX_IPC{"ipc://"};
/** The only scheme whose endpoints carry a port. */
inline constexpr std::string_view ADDRESS_PREFIX_TCP{"tcp://"};

/**
 * Whether a "tcp://host:port" endpoint has a numeric IPv6 host (brackets allowed). Host names are
 * never resolved, so "tcp://localhost:1" is false, as is every other scheme.
 */
bool IsIPv6TcpAddress(const std::string& address);

/**
 * Whether a "tcp://" endpoint ends in ":<port>" with a decimal port of 1 to 65535; libzmq would keep
 * only the low 16 bits of a larger one. False for any other text.
 */
bool HasValidTcpPort(std::string_view address);

#endif // ZELTAR_ZMQ_ZMQUTIL_H
