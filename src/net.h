// Identifiers of the connection manager's peers, shared by the units that keep per-peer state.
// Plain values; no state of their own.
#ifndef ZELTAR_NET_H
#define ZELTAR_NET_H

#include <cstdint>

/** A peer connection's identifier: handed out from 0 upward and never reused in one process. */
using NodeId = int64_t;

#endif // ZELTAR_NET_H
