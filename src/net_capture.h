// Message capture (-capturemessages): every message sent to or received from a peer appended to a
// file per peer and direction under "message_capture" in the network data directory. Any thread;
// concurrent writers for one peer and direction append whole records, each in one write.
#ifndef ZELTAR_NET_CAPTURE_H
#define ZELTAR_NET_CAPTURE_H

#include <protocol.h>

#include <functional>
#include <span>
#include <string>

/** Peer, message type, payload, and whether the message was received. */
using CaptureMessageHook = std::function<void(const CAddress&, const std::string&, std::span<const unsigned char>, bool)>;

/**
 * Appends one record: microseconds of the node clock (8 bytes, little-endian), the type padded
 * with zeros to 12 bytes, the payload length (4 bytes, little-endian), the payload. A failure is
 * logged and swallowed: capture is a diagnostic and must never stop a message or a thread.
 */
void WriteCapturedMessage(const CAddress& addr, const std::string& msg_type, std::span<const unsigned char> data, bool is_incoming);

/** Set to WriteCapturedMessage; the send path and the message dispatcher call capture through it. */
extern const CaptureMessageHook g_capture_message;

#endif // ZELTAR_NET_CAPTURE_H
