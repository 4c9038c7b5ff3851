// The fee-estimation command group (estimatesmartfee, estimaterawfee) as start-up registers it and
// tests run it. The table is built once and read-only afterwards; any thread.
#ifndef ZELTAR_RPC_FEES_H
#define ZELTAR_RPC_FEES_H

#include <rpc/server.h>

#include <span>

/** The group's commands in table order. */
std::span<const CRPCCommand> FeeEstimationRPCCommands();

#endif // ZELTAR_RPC_FEES_H
