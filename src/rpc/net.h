// The network command group: peers, connection counts, pings, the network state, traffic totals, the
// network-active switch, the ban list and the address manager's views. The handlers keep nothing
// between calls and read the node only through the request's context; any RPC worker thread may run
// several at once.
#ifndef ZELTAR_RPC_NET_H
#define ZELTAR_RPC_NET_H

#include <univalue.h>

#include <cstdint>
#include <span>

class CRPCCommand;

/** The group's table in row order. */
std::span<const CRPCCommand> NetworkRPCCommands();

/** The names ServiceFlagsToStrings gives for the flags, as a JSON array in the same order. */
UniValue ServiceFlagsToUniValue(uint64_t flags);

#endif // ZELTAR_RPC_NET_H
