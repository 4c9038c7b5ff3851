// The peer manager: what the rest of the node asks of the peer-to-peer message processing. Owned
// by the node context; every operation may be called from any thread and takes the peer layer's
// own locks, never cs_main.
#ifndef ZELTAR_NET_PROCESSING_H
#define ZELTAR_NET_PROCESSING_H

#include <primitives/transaction.h>

class PeerManager
{
public:
    virtual ~PeerManager() = default;

    /** Queues the announcement for every peer that does not know the transaction yet. */
    virtual void RelayTransaction(const Txid& txid, const Wtxid& wtxid) = 0;
    /** Starts sending the transaction through short-lived private connections. */
    virtual void InitiateTxBroadcastPrivate(const CTransactionRef& tx) = 0;
};

#endif // ZELTAR_NET_PROCESSING_H
