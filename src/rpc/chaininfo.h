// The blockchain group's methods that describe the chain as a whole: the chain-information object
// (also served by the REST chain-information endpoint), the tips of the block tree and the
// transaction rate over a window of the active chain. Handlers run on HTTP worker threads and keep
// nothing between calls; getblockchaininfo and getchaintips hold cs_main for their whole answer.
#ifndef ZELTAR_RPC_CHAININFO_H
#define ZELTAR_RPC_CHAININFO_H

class RPCMethod;

RPCMethod getblockchaininfo();
RPCMethod getchaintips();
RPCMethod getchaintxstats();

#endif // ZELTAR_RPC_CHAININFO_H
