// The peer manager: what the rest of the node asks of the peer-to-peer message processing. Owned
// by the node context; every operation may be called from any thread without cs_main held and takes
// the peer layer's own locks (FetchBlock also takes cs_main).
#ifndef ZELTAR_NET_PROCESSING_H
#define ZELTAR_NET_PROCESSING_H

#include <net.h>
#include <primitives/transaction.h>
#include <util/expected.h>

#include <string>

class CBlockIndex;

class PeerManager
{
public:
    virtual ~PeerManager() = default;

    /** Queues the announcement for every peer that does not know the transaction yet. */
    virtual void RelayTransaction(const Txid& txid, const Wtxid& wtxid) = 0;
    /** Starts sending the transaction through short-lived private connections. */
    virtual void InitiateTxBroadcastPrivate(const CTransactionRef& tx) = 0;
    /**
     * Asks that one peer for the block now, dropping every earlier request for it; the refusal text
     * when the peer cannot be asked.
     */
    virtual util::Expected<void, std::string> FetchBlock(NodeId peer_id, const CBlockIndex& block_index) = 0;
};

#endif // ZELTAR_NET_PROCESSING_H
