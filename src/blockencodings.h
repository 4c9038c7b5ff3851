// Compact blocks: the "cmpctblock" record (a header, a nonce, 48-bit short ids and the
// transactions sent in full), the request and reply for missing transactions ("getblocktxn",
// "blocktxn"), and the rebuilding of a block from the memory pool and recently seen
// transactions. Built and read by peer processing on the message-handler thread; the records are
// plain values, and a PartiallyDownloadedBlock serves one block on one thread.
#ifndef ZELTAR_BLOCKENCODINGS_H
#define ZELTAR_BLOCKENCODINGS_H

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <tx_ser_params.h>
#include <uint256.h>
#include <util/hasher.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

class CTxMemPool;

/**
 * Positions written as differences: the first as itself, each further one as its distance minus
 * one from the one before. One instance per vector, as it carries the running position.
 */
class DifferenceFormatter
{
    uint64_t m_shift{0};

public:
    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        if (v < m_shift || v >= std::numeric_limits<uint64_t>::max()) throw StreamError("differential value overflow");
        WriteCompactSize(s, v - m_shift);
        m_shift = uint64_t(v) + 1;
    }

    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        // Unchecked size: a value wrapping the sum must fail as an overflow, not as a size.
        const uint64_t n = ReadCompactSize(s, /*range_check=*/false);
        m_shift += n;
        if (m_shift < n || m_shift > std::numeric_limits<I>::max()) throw StreamError("differential value overflow");
        v = static_cast<I>(m_shift++);
    }
};

/** The body of "getblocktxn": absolute positions, strictly increasing, written as differences. */
struct BlockTransactionsRequest {
    uint256 block_hash;
    std::vector<uint16_t> indexes;

    SERIALIZE_METHODS(BlockTransactionsRequest, obj) { READWRITE(obj.block_hash, Using<VectorFormatter<DifferenceFormatter>>(obj.indexes)); }
};

/** The body of "blocktxn": the requested transactions, in the order of the request. */
struct BlockTransactions {
    uint256 block_hash;
    std::vector<CTransactionRef> transactions;

    BlockTransactions() = default;
    explicit BlockTransactions(const BlockTransactionsRequest& req) : block_hash{req.block_hash}, transactions(req.indexes.size()) {}

    SERIALIZE_METHODS(BlockTransactions, obj) { READWRITE(obj.block_hash, TX_SER_WITH_WITNESS(obj.transactions)); }
};

/** A transaction sent in full; index is the differential position as the wire carries it. */
struct PrefilledTx {
    uint16_t index{0};
    CTransactionRef tx;

    SERIALIZE_METHODS(PrefilledTx, obj) { READWRITE(Using<LimitedCompactSizeFormatter>(obj.index), TX_SER_WITH_WITNESS(obj.tx)); }
};

enum class ReadStatus : int {
    OK = 0,
    /** The peer sent something malformed or inconsistent. */
    INVALID = 1,
    /** Short-id trouble or a mutated result: ask for the full block instead. */
    FAILED = 2,
};

class CBlockHeaderAndShortTxIDs
{
    /** The short-id key; set by DeriveShortIdKey, from header and nonce. */
    std::optional<SipHashState> m_hasher;

public:
    /** Short ids are 6 bytes on the wire. */
    static constexpr int SHORTTXIDS_LENGTH{6};

    uint64_t nonce{0};
    /** Each below 2^48. */
    std::vector<uint64_t> short_ids;
    std::vector<PrefilledTx> prefilled;
    CBlockHeader header;

    /** For reading from the wire. */
    CBlockHeaderAndShortTxIDs() = default;
    /** Prefills the coinbase alone; the block must hold at least one transaction. */
    CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce);

    /** Keys the short ids with the single SHA-256 of the header and the nonce. */
    void DeriveShortIdKey();
    /** The low 48 bits of the keyed SipHash of the wtxid; the key must have been derived. */
    uint64_t GetShortID(const Wtxid& wtxid) const;

    size_t TxCount() const { return short_ids.size() + prefilled.size(); }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        SerializeMany(s, header, nonce, Using<VectorFormatter<CustomUintFormatter<SHORTTXIDS_LENGTH>>>(short_ids), prefilled);
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        UnserializeMany(s, header, nonce, Using<VectorFormatter<CustomUintFormatter<SHORTTXIDS_LENGTH>>>(short_ids), prefilled);
        // Positions are 16-bit on the wire; a larger block cannot be rebuilt from it.
        if (TxCount() > std::numeric_limits<uint16_t>::max()) throw StreamError("indexes overflowed 16 bits");
        DeriveShortIdKey();
    }
};

/**
 * Rebuilds one block from a compact block: InitData once, then FillBlock with the transactions
 * the peer sent for the slots HasTx reports missing. FillBlock consumes the object.
 */
class PartiallyDownloadedBlock
{
public:
    explicit PartiallyDownloadedBlock(CTxMemPool* pool) : m_pool{pool} {}

    ReadStatus InitData(const CBlockHeaderAndShortTxIDs& cmpctblock, const std::vector<std::pair<Wtxid, CTransactionRef>>& extra_txn);
    /** Whether the slot is filled; false once the object is consumed. */
    bool HasTx(size_t index) const;
    ReadStatus FillBlock(CBlock& block, const std::vector<CTransactionRef>& vtx_missing, bool check_witness_root);

    /** One slot per block transaction; null where the transaction is still missing. */
    std::vector<CTransactionRef> txn_available;

private:
    size_t m_prefilled_count{0};
    size_t m_mempool_count{0};
    size_t m_extra_count{0};
    CTxMemPool* m_pool;
    /** Null before InitData and after FillBlock. */
    CBlockHeader m_header;
};

#endif // ZELTAR_BLOCKENCODINGS_H
