// The connection manager's process-wide settings. Written once by the start-up checks before any
// connection exists, then only read.
#ifndef ZELTAR_NET_H
#define ZELTAR_NET_H

#include <protocol.h>

/** The service bits the node advertises to peers. */
extern ServiceFlags g_node_services;

#endif // ZELTAR_NET_H
