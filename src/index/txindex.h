// The optional transaction index: every transaction of the active chain but the genesis block's,
// by id, to where it lies in the block files. The sync thread and the event queue write through the
// hooks (one at a time, as the framework guarantees); FindTx runs on any thread without a lock of
// the index. Start-up owns the running index through g_transaction_index.
#ifndef ZELTAR_INDEX_TXINDEX_H
#define ZELTAR_INDEX_TXINDEX_H

#include <index/base.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <util/expected.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/** A transaction's place in the block files: its block's position and its offset after the 80-byte header. */
struct TxDiskPos {
    int nFile{-1};
    unsigned int nPos{0};
    uint32_t tx_offset{0};

    friend bool operator==(const TxDiskPos&, const TxDiskPos&) = default;

    SERIALIZE_METHODS(TxDiskPos, obj)
    {
        READWRITE(VARINT_MODE(obj.nFile, VarIntMode::NONNEGATIVE_SIGNED), VARINT(obj.nPos), VARINT(obj.tx_offset));
    }
};

/** Where an index of the chain's node keeps its database ("indexes" under the network's data directory), and how it opens it. */
struct IndexLocation {
    fs::path dir;
    DBOpenOptions options;
};
IndexLocation IndexLocationOf(interfaces::Chain& chain);

/** The offset of the first transaction of a block with `tx_count` transactions: its count's CompactSize. */
uint32_t FirstTxOffset(size_t tx_count);

/** A transaction read back from the block files, with the hash of the header it follows. */
struct TxAtPosition {
    CTransactionRef tx;
    uint256 block_hash;
};
/** Why a transaction could not be read back: its file did not open, or the text of the read's failure. */
struct TxReadError {
    bool file_opened{false};
    std::string text;
};
util::Expected<TxAtPosition, TxReadError> ReadTxAtPosition(const node::BlockManager& blockman, const TxDiskPos& pos);

class TxIndex final : public BaseIndex
{
public:
    class PositionDB : public BaseIndex::IndexDB
    {
    public:
        PositionDB(const IndexLocation& location, size_t n_cache_size, bool f_memory, bool f_wipe);

        bool ReadTxPosition(const Txid& txid, TxDiskPos& pos) const;
        void WriteTxPositions(const std::vector<std::pair<Txid, TxDiskPos>>& positions);
    };

    TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory = false, bool f_wipe = false);
    ~TxIndex() override;

    /** False (the out values then mean nothing) when the id is not indexed or its transaction cannot be read back. */
    bool FindTx(const Txid& tx_hash, uint256& block_hash, CTransactionRef& tx) const;

    bool AllowPrune() const override { return false; }
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    IndexDB& GetDB() const override;

private:
    const std::unique_ptr<PositionDB> m_db;
};

extern std::unique_ptr<TxIndex> g_transaction_index;

#endif // ZELTAR_INDEX_TXINDEX_H
