/*
 * Maps each indexed transaction id to a place in the block files and reads the transaction back
 * from there. CustomAppend walks a block in its serialized order to work out the offsets and
 * stores them in one go; FindTx goes the other way, from record to file, and checks the id of what
 * it read. IndexLocationOf, FirstTxOffset and ReadTxAtPosition also serve the spender index, so a
 * change to how a position is counted must suit both.
 */
#include <index/txindex.h>

#include <common/args.h>
#include <logging.h>
#include <node/blockmanager_args.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <util/check.h>
#include <validation.h>

#include <cstdio>
#include <exception>

std::unique_ptr<TxIndex> g_transaction_index;

namespace {

constexpr uint8_t KEY_TX_POSITION{'t'};

} // namespace

IndexLocation IndexLocationOf(interfaces::Chain& chain)
{
    const ArgsManager& args{*Assert(Assert(chain.context())->args)};
    IndexLocation location{.dir = args.GetNetDataDir() / "indexes", .options = {}};
    node::ApplyDatabaseArgs(args, location.options);
    return location;
}

// The transactions follow their count, which takes 1 byte up to 252 and 3 bytes up to 65535: the
// first of 300 transactions lies at offset 3.
uint32_t FirstTxOffset(size_t tx_count) { return GetCompactSizeLength(tx_count); }

util::Expected<TxAtPosition, TxReadError> ReadTxAtPosition(const node::BlockManager& blockman, const TxDiskPos& pos)
{
    AutoFile file{blockman.OpenBlockFile(FlatFilePos{pos.nFile, pos.nPos}, /*read_only=*/true)};
    if (!file.HasFile()) return util::Unexpected{TxReadError{.file_opened = false, .text = "cannot open block"}};
    try {
        CBlockHeader header;
        file >> header;
        // Reading the header left the file just behind it, which is where tx_offset counts from,
        // so the seek is relative.
        file.seek(pos.tx_offset, SEEK_CUR);
        TxAtPosition result;
        file >> TX_SER_WITH_WITNESS(result.tx);
        result.block_hash = header.GetHash();
        return result;
    } catch (const std::exception& e) {
        return util::Unexpected{TxReadError{.file_opened = true, .text = e.what()}};
    }
}

TxIndex::PositionDB::PositionDB(const IndexLocation& location, size_t n_cache_size, bool f_memory, bool f_wipe)
    : IndexDB{location.dir / "txindex", n_cache_size, f_memory, f_wipe, /*f_obfuscate=*/false, location.options}
{
}

bool TxIndex::PositionDB::ReadTxPosition(const Txid& txid, TxDiskPos& pos) const
{
    return Read(std::make_pair(KEY_TX_POSITION, txid), pos);
}

void TxIndex::PositionDB::WriteTxPositions(const std::vector<std::pair<Txid, TxDiskPos>>& positions)
{
    // One batch for the block: its positions are written together or not at all.
    CDBBatch batch{*this};
    for (const auto& [txid, pos] : positions) batch.Write(std::make_pair(KEY_TX_POSITION, txid), pos);
    WriteBatch(batch);
}

TxIndex::TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex{std::move(chain), "txindex"}, m_db{std::make_unique<PositionDB>(IndexLocationOf(*m_chain), n_cache_size, f_memory, f_wipe)}
{
}

TxIndex::~TxIndex()
{
    // The hooks use m_db: no sync thread or event may outlive it.
    Interrupt();
    Stop();
}

BaseIndex::IndexDB& TxIndex::GetDB() const { return *m_db; }

bool TxIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    // The genesis coinbase cannot be spent, so it is no transaction to look up.
    if (block.height == 0) return true;
    assert(block.data);
    TxDiskPos pos{.nFile = block.file_number, .nPos = block.data_pos, .tx_offset = FirstTxOffset(block.data->vtx.size())};
    std::vector<std::pair<Txid, TxDiskPos>> positions;
    positions.reserve(block.data->vtx.size());
    for (const CTransactionRef& tx : block.data->vtx) {
        positions.emplace_back(tx->GetHash(), pos);
        // The size must include the witness, as the block files do, or every later offset would
        // fall short. In a block of two transactions whose first takes 200 bytes, the offsets are
        // 1 and 201.
        pos.tx_offset += GetSerializeSize(TX_SER_WITH_WITNESS(*tx));
    }
    m_db->WriteTxPositions(positions);
    return true;
}

bool TxIndex::FindTx(const Txid& tx_hash, uint256& block_hash, CTransactionRef& tx) const
{
    TxDiskPos pos;
    if (!m_db->ReadTxPosition(tx_hash, pos)) return false;

    auto read{ReadTxAtPosition(m_chainstate->m_blockman, pos)};
    if (!read) {
        // The two failures are logged apart: a file that did not open, and one that opened but did
        // not yield a transaction.
        if (!read.error().file_opened) {
            LogError("OpenBlockFile failed");
        } else {
            LogError("Deserialize or I/O error - %s", read.error().text);
        }
        return false;
    }
    // A record is never deleted, so its position may by now hold something else.
    if (read->tx->GetHash() != tx_hash) {
        LogError("txid mismatch");
        return false;
    }
    tx = std::move(read->tx);
    block_hash = read->block_hash;
    return true;
}
