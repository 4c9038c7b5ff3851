// The services this node offers peers; and the map of the networking, one concern per file.
// Connection manager (CConnman and the connection record CNode, net_node.h):
//   net_nodelist.cpp       construction, options, the node list
//   net_threads.cpp        start, the message-handler thread, interrupt and stop
//   net_sockethandler.cpp  the "net" thread: every socket read and write, PushMessage
//   net_listen.cpp, net_accept.cpp  listening sockets; admitting inbound peers
//   net_outbound.cpp, net_addednodes.cpp, net_dnsseed.cpp, net_privbcast.cpp  whom to dial
//   net_connect.cpp        opening one connection (direct, proxy, I2P)
//   net_node.cpp, net_transport.cpp  the connection record; v1 and v2 framing
//   net_local.cpp, net_permissions.cpp, net_traffic.cpp, net_capture.cpp, net_types.cpp
//                          own addresses, permissions, byte totals, message capture, ban records
// Peer manager, the protocol above it: net_processing.h; its files are named in net_processing_impl.h.
// Below both: netaddress.cpp (addresses), netbase.cpp (resolution, proxies, connect), netgroup.cpp.
#include <net.h>

ServiceFlags g_node_services{ServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS)};
