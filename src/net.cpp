#include <net.h>

ServiceFlags g_node_services{ServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS)};
