// The "iso20022" RPC group: payment-message records, their status and chains, listings, the iso1
// commitment builder, and the identifier and schema registries. Handlers run on the RPC worker
// threads without a lock of their own; the stores are reached through their process-wide handles,
// which are written only during start-up.
#ifndef ZELTAR_RPC_ISO20022_H
#define ZELTAR_RPC_ISO20022_H

#include <iso20022msg.h>
#include <rpc/util.h>
#include <univalue.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class CRPCCommand;
class JSONRPCRequest;

/** "pacs.008", "pacs.009", "camt.053", "pain.001" for 1 to 4, else "unknown". */
std::string MessageTypeName(uint8_t msg_type);
/**
 * The record's 15 members; with a request also the anchoring block's hash, whether the active chain
 * holds it and its confirmations. Throws "Node chainman not found" only for a record whose anchor
 * txid matches its CID's anchor record while the request's context has no chain-state manager.
 */
UniValue ISO20022MessageToJSON(const CISO20022Message& msg, const JSONRPCRequest* request);
/** The documentation of ISO20022MessageToJSON's members in order: 15 entries, 18 with the anchor ones. */
std::vector<RPCResult> ISO20022MessageResultDoc(bool with_anchor);

/** The group's commands in registration order; built once, alive until the process ends. */
std::span<const CRPCCommand> ISO20022RPCCommands();

RPCMethod submitiso20022msg();
RPCMethod getiso20022msg();
RPCMethod listiso20022msgs();
RPCMethod getiso20022status();
RPCMethod updateiso20022status();
RPCMethod getiso20022stats();
RPCMethod buildisocommit();
RPCMethod registerisoid();
RPCMethod resolveisoid();
RPCMethod reverselookupisoid();
RPCMethod registerschema();
RPCMethod resolveschema();
RPCMethod listiso20022chain();

#endif // ZELTAR_RPC_ISO20022_H
