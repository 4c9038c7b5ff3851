// The compact block record of the "cmpctblock" message: a header, a nonce, 48-bit short ids and the
// transactions sent in full. For now the record and its byte form; built and read by peer
// processing. Plain value; any thread, no shared state.
#ifndef ZELTAR_BLOCKENCODINGS_H
#define ZELTAR_BLOCKENCODINGS_H

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <tx_ser_params.h>

#include <cstdint>
#include <vector>

/** A transaction sent in full; index is the differential position as the wire carries it. */
struct PrefilledTx {
    uint16_t index{0};
    CTransactionRef tx;

    SERIALIZE_METHODS(PrefilledTx, obj) { READWRITE(Using<LimitedCompactSizeFormatter>(obj.index), TX_SER_WITH_WITNESS(obj.tx)); }
};

class CBlockHeaderAndShortTxIDs
{
public:
    /** Short ids are 6 bytes on the wire. */
    static constexpr int SHORTTXIDS_LENGTH{6};

    uint64_t nonce{0};
    /** Each below 2^48. */
    std::vector<uint64_t> short_ids;
    std::vector<PrefilledTx> prefilled;
    CBlockHeader header;

    size_t TxCount() const { return short_ids.size() + prefilled.size(); }

    SERIALIZE_METHODS(CBlockHeaderAndShortTxIDs, obj)
    {
        READWRITE(obj.header, obj.nonce, Using<VectorFormatter<CustomUintFormatter<SHORTTXIDS_LENGTH>>>(obj.short_ids), obj.prefilled);
    }
};

#endif // ZELTAR_BLOCKENCODINGS_H
