// The connection manager's shared names: peer identifiers, used by the units that keep per-peer
// state, and its process-wide settings, written once by the start-up checks before any connection
// exists, then only read.
#ifndef ZELTAR_NET_H
#define ZELTAR_NET_H

#include <protocol.h>

#include <cstdint>

/** A peer connection's identifier: handed out from 0 upward and never reused in one process. */
using NodeId = int64_t;

/** Manual (-addnode) connections open at once; they come on top of the outbound budget. */
inline constexpr int MAX_ADDNODE_CONNECTIONS{8};

/** The service bits the node advertises to peers. */
extern ServiceFlags g_node_services;

#endif // ZELTAR_NET_H
