// The mempool group's commands over the peer manager's own pools: the orphan listing and the
// private-broadcast queue with its abort. They reach the peer manager only through its abstract
// interface, take no node-wide lock and render copies the peer manager hands out, so any RPC thread
// may run them at once.
#ifndef ZELTAR_RPC_MEMPOOL_PEER_QUERIES_H
#define ZELTAR_RPC_MEMPOOL_PEER_QUERIES_H

class RPCMethod;
class UniValue;
namespace node {
struct OrphanListEntry;
} // namespace node

/** {"txid", "wtxid", "bytes", "vsize", "weight", "from"}: one orphan as getorphantxs shows it at verbosity 1. */
UniValue OrphanToUniValue(const node::OrphanListEntry& orphan);

RPCMethod getprivatebroadcastinfo();
RPCMethod abortprivatebroadcast();
RPCMethod getorphantxs();

#endif // ZELTAR_RPC_MEMPOOL_PEER_QUERIES_H
