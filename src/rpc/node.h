// The node command group: locked-memory statistics, the debug-log categories and the state of the
// running indexes for operators, and the regression-test helpers (mock time, scheduler forwarding,
// echo). The commands keep nothing between calls; any RPC worker thread may run several at once.
#ifndef ZELTAR_RPC_NODE_H
#define ZELTAR_RPC_NODE_H

#include <index/base.h>

#include <univalue.h>

#include <span>
#include <string_view>

class CRPCCommand;

/**
 * The group's table in registration order: getmemoryinfo, logging ("control"), getindexinfo
 * ("util"), setmocktime, mockscheduler, echo, echojson, echoipc ("hidden").
 */
std::span<const CRPCCommand> NodeRPCCommands();

/**
 * Enables (or disables) each named log category of the array in order. An element that is not a
 * string throws the JSON type error; an unknown name fails with -8, the names before it applied.
 */
void ApplyLogCategoryList(const UniValue& categories, bool enable);

/** {name: {"synced", "best_block_height"}} when the filter is empty or the exact name; else {}. */
UniValue IndexSummaryJSON(const IndexSummary& summary, std::string_view index_name);

#endif // ZELTAR_RPC_NODE_H
