// gettxspendingprevout: which transaction spends each of a list of outputs, looked up in the memory
// pool and then, for what the pool leaves open, in the spender index. Only the mempool group's table
// names the definition; each call builds its own method and keeps no state between requests.
#ifndef ZELTAR_RPC_MEMPOOL_SPENDING_H
#define ZELTAR_RPC_MEMPOOL_SPENDING_H

class RPCMethod;

RPCMethod gettxspendingprevout();

#endif // ZELTAR_RPC_MEMPOOL_SPENDING_H
