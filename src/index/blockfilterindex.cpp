/*
 * Keeps one compact block filter per block, with its hash and chained header, and answers lookups
 * by block or by range. Encoded filters are appended to flat files, while the database maps a
 * height, or the hash of a removed block, to the filter's hash, header and file position.
 * CustomAppend builds a filter, StoreFilter writes the file record and then the entry, and
 * m_next_filter_pos and m_last_header carry the state to the next block. CustomCommit makes the
 * files durable before that position is recorded. Lookups first read the entry, then, for whole
 * filters, the file. The indexes live in one map, keyed by filter type.
 */
#include <index/blockfilterindex.h>

#include <chain.h>
#include <common/args.h>
#include <dbwrapper.h>
#include <hash.h>
#include <index/db_key.h>
#include <logging.h>
#include <node/blockmanager_args.h>
#include <node/context.h>
#include <serialize.h>
#include <streams.h>
#include <undo.h>
#include <util/check.h>
#include <util/syserror.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

using index_util::DB_BLOCK_HASH;
using index_util::DB_BLOCK_HEIGHT;
using index_util::DBHashKey;
using index_util::DBHeightKey;

namespace {

// Shares the database with the height and hash entries and the framework's best-block record, so
// it must differ from their keys.
constexpr uint8_t DB_FILTER_POS{'P'};

/** A record is never started in a file if it would end beyond this. */
constexpr unsigned int MAX_FLTR_FILE_SIZE{0x1000000};
// The step in which a file's space is reserved ahead of the data; sixteen steps make a full file.
constexpr unsigned int FLTR_FILE_CHUNK_SIZE{0x100000};

/** Entries are added only while the cache holds fewer than this. */
constexpr size_t FILTER_HEADER_CACHE_MAX_SIZE{2000};

/** The 'P' record: where the next filter record goes. */
struct FilterPosRecord {
    FlatFilePos pos;

    SERIALIZE_METHODS(FilterPosRecord, obj) { READWRITE(obj.pos); }
};

// What an entry holds for one block. `hash` is the filter's hash and checks the bytes read from
// the file; `header` also depends on the filters of all earlier blocks; `pos` is where the file
// record starts. The serialized order is the database format, so changing it makes existing
// entries unreadable.
struct DBVal {
    uint256 hash;
    uint256 header;
    FlatFilePos pos;

    SERIALIZE_METHODS(DBVal, obj) { READWRITE(obj.hash, obj.header, obj.pos); }
};

// The height entry names its block, which shows whether it still belongs to the block asked for. A
// lookup during a reorganization works too: CustomRemove stores the copy under the hash before a
// new block can overwrite the height entry.
bool LookupEntry(const CDBWrapper& db, const CBlockIndex* block_index, DBVal& result)
{
    std::pair<uint256, DBVal> read_out;
    if (!db.Read(DBHeightKey{block_index->nHeight}, read_out)) return false;
    if (read_out.first == block_index->GetBlockHash()) {
        result = std::move(read_out.second);
        return true;
    }
    // A block off the indexed chain: its entry was copied under its hash when it was removed.
    return db.Read(DBHashKey{block_index->GetBlockHash()}, result);
}

// Fills results in ascending height for the branch that ends at stop_index. The first pass reads
// the height entries in one sweep, the second swaps in the hash copies where the branch differs.
// For 100 to 102 with a stop block whose branch split off after 100, slot 0 comes from the height
// entry and slots 1 and 2 are read by hash. After a false return results may be partly filled.
bool LookupRange(CDBWrapper& db, const std::string& index_name, int start_height, const CBlockIndex* stop_index, std::vector<DBVal>& results)
{
    if (start_height < 0) {
        LogError("start height (%d) is negative", start_height);
        return false;
    }
    if (start_height > stop_index->nHeight) {
        LogError("start height (%d) is greater than stop height (%d)", start_height, stop_index->nHeight);
        return false;
    }

    // The checks above make this at least 1: start and stop at the same height give one slot.
    const size_t results_size{static_cast<size_t>(stop_index->nHeight - start_height + 1)};
    std::vector<std::pair<uint256, DBVal>> values(results_size);

    DBHeightKey key{start_height};
    std::unique_ptr<CDBIterator> db_it{db.NewIterator()};
    // One seek serves the whole range, which relies on height keys being sorted by height in the
    // database.
    db_it->Seek(key);
    for (int height{start_height}; height <= stop_index->nHeight; ++height) {
        // Not (yet) indexed that far: the caller's concern, so no message.
        if (!db_it->Valid() || !db_it->GetKey(key) || key.height != height) return false;
        const size_t i{static_cast<size_t>(height - start_height)};
        if (!db_it->GetValue(values[i])) {
            LogError("unable to read value in %s at key (%c, %d)", index_name, static_cast<char>(DB_BLOCK_HEIGHT), height);
            return false;
        }
        db_it->Next();
    }

    results.resize(results_size);
    // Blocks of the stop block's branch that left the indexed chain are found by their hash.
    for (const CBlockIndex* block_index{stop_index}; block_index && block_index->nHeight >= start_height; block_index = block_index->pprev) {
        const uint256 block_hash{block_index->GetBlockHash()};
        const size_t i{static_cast<size_t>(block_index->nHeight - start_height)};
        if (block_hash == values[i].first) {
            results[i] = std::move(values[i].second);
            continue;
        }
        if (!db.Read(DBHashKey{block_hash}, results[i])) {
            LogError("unable to read value in %s at key (%c, %s)", index_name, static_cast<char>(DB_BLOCK_HASH), block_hash.ToString());
            return false;
        }
    }
    return true;
}

// Map nodes do not move, so a pointer from GetBlockFilterIndex stays good while other types are
// added, until its own entry is destroyed. The framework needs this as well, since it registers
// the object's address for validation events.
std::map<BlockFilterType, BlockFilterIndex> g_filter_indexes;

} // namespace

// Each filter type has its own directory, with the database in "db" and the filter files beside
// it. f_memory and f_wipe act on the database only. After a wipe the position record is gone, so
// CustomInit starts at file 0, offset 0 and the old files are written over.
BlockFilterIndex::BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type, size_t n_cache_size, bool f_memory,
                                   bool f_wipe, FlatFileSeq::DiskSpaceCheck disk_space_check)
    : BaseIndex{std::move(chain), BlockFilterTypeName(filter_type) + " block filter index"}, m_filter_type{filter_type}
{
    const std::string& filter_name{BlockFilterTypeName(filter_type)};
    if (filter_name.empty()) throw std::invalid_argument("unknown filter_type");

    // Goes through m_chain because the `chain` parameter was already moved into the base class.
    const ArgsManager& args{*Assert(Assert(m_chain->context())->args)};
    const fs::path path{args.GetNetDataDir() / "indexes" / "blockfilter" / fs::PathFromUtf8String(filter_name)};
    fs::create_directories(path);

    DBOpenOptions options;
    node::ApplyDatabaseArgs(args, options);
    m_db = std::make_unique<IndexDB>(path / "db", n_cache_size, f_memory, f_wipe, /*f_obfuscate=*/false, options);
    m_filter_files = std::make_unique<FlatFileSeq>(path, "fltr", FLTR_FILE_CHUNK_SIZE, std::move(disk_space_check));
}

BlockFilterIndex::~BlockFilterIndex()
{
    // The framework's destructor runs after these members are gone: its thread must end first.
    Interrupt();
    Stop();
}

bool BlockFilterIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    if (FilterPosRecord stored; m_db->Read(DB_FILTER_POS, stored)) {
        m_next_filter_pos = stored.pos;
    } else {
        // Starting over on a record that is there but unreadable would corrupt the index further.
        if (m_db->Exists(DB_FILTER_POS)) {
            LogError("Cannot read current %s state; index may be corrupted", GetName());
            return false;
        }
        m_next_filter_pos = FlatFilePos{0, 0};
    }

    // The next filter's header is computed from this one, so the index cannot go on without it.
    // Without a block, genesis comes next and there is no earlier header to load.
    if (block) {
        const std::optional<uint256> last_header{ReadFilterHeader(block->height, block->hash)};
        if (!last_header) {
            LogError("Cannot read last block filter header; index may be corrupted");
            return false;
        }
        m_last_header = *last_header;
    }
    return true;
}

// Syncs only the file now being written; WriteFilterToDisk has already synced each file it left
// behind. The position is just added to the batch here, and the framework writes it together with
// the locator. On false that batch is never written.
bool BlockFilterIndex::CustomCommit(CDBBatch& batch)
{
    const FlatFilePos& pos{m_next_filter_pos};

    // The position committed below must never point past bytes that are not durable.
    AutoFile file{m_filter_files->Open(pos)};
    if (!file.HasFile()) {
        LogError("Failed to open filter file %d", pos.nFile);
        return false;
    }
    if (!file.Commit()) {
        LogError("Failed to commit filter file %d", pos.nFile);
        (void)file.Close();
        return false;
    }
    if (file.Close() != 0) {
        LogError("Failed to close filter file %d after commit: %s", pos.nFile, FormatSystemError(errno));
        return false;
    }

    batch.Write(DB_FILTER_POS, FilterPosRecord{pos});
    return true;
}

// Fills `filter` only after both checks pass, so a failed read leaves it unchanged.
bool BlockFilterIndex::ReadFilterFromDisk(const FlatFilePos& pos, const uint256& hash, const uint256& block_hash, BlockFilter& filter) const
{
    AutoFile filein{m_filter_files->Open(pos, /*read_only=*/true)};
    if (!filein.HasFile()) return false;

    // Two blocks may share an encoding (two empty filters): the checksum alone cannot tell a damaged
    // position from the right one, so the record must also name the block asked for.
    try {
        uint256 record_block_hash;
        std::vector<uint8_t> encoded_filter;
        filein >> record_block_hash >> encoded_filter;
        if (Hash(encoded_filter) != hash || record_block_hash != block_hash) {
            LogError("Checksum mismatch in filter decode.");
            return false;
        }
        // The checksum has shown that these are the bytes once written, so decoding them again as
        // a check is skipped.
        filter = BlockFilter{GetFilterType(), record_block_hash, std::move(encoded_filter), /*skip_decode_check=*/true};
    } catch (const std::exception& e) {
        LogError("Failed to deserialize block filter from disk: %s", e.what());
        return false;
    }
    return true;
}

// Writes the block hash and the encoded filter at pos and returns the record's length, or 0 on
// failure; a real record is never that short. pos is the caller's own variable and changes when a
// new file is begun. The data is not yet synced here: that waits for CustomCommit or the change of
// file.
size_t BlockFilterIndex::WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter)
{
    assert(filter.GetFilterType() == GetFilterType());

    const std::vector<unsigned char>& encoded{filter.GetEncodedFilter()};
    // Must equal exactly what is streamed out below, since StoreFilter advances by it. A filter of
    // 300 bytes takes 32 for the hash, 3 for the length prefix and 300 for the data: 335.
    const size_t data_size{uint256::size() + GetCompactSizeLength(encoded.size()) + encoded.size()};

    // At offset 16777000 a record of 335 bytes would end at 16777335, beyond 16777216, so it goes
    // to offset 0 of the next file. One ending exactly at the limit still fits. The 64-bit sum
    // cannot wrap.
    if (uint64_t{pos.nPos} + data_size > MAX_FLTR_FILE_SIZE) {
        // Cut the pre-allocated tail off the file left behind and make it durable before moving on.
        AutoFile last_file{m_filter_files->Open(pos)};
        if (!last_file.HasFile()) {
            LogError("Failed to open filter file %d", pos.nFile);
            return 0;
        }
        if (!last_file.TruncateTo(pos.nPos)) {
            LogError("Failed to truncate filter file %d", pos.nFile);
            return 0;
        }
        if (!last_file.Commit()) {
            LogError("Failed to commit filter file %d", pos.nFile);
            return 0;
        }
        if (last_file.Close() != 0) {
            LogError("Failed to close filter file %d after commit: %s", pos.nFile, FormatSystemError(errno));
            return 0;
        }
        pos = FlatFilePos{pos.nFile + 1, 0};
    }

    bool out_of_space;
    m_filter_files->Allocate(pos, data_size, out_of_space);
    if (out_of_space) {
        LogError("out of disk space");
        return 0;
    }

    AutoFile fileout{m_filter_files->Open(pos)};
    if (!fileout.HasFile()) {
        LogError("Failed to open filter file %d", pos.nFile);
        return 0;
    }
    fileout << filter.GetBlockHash() << encoded;
    // Buffered bytes may reach the file only on closing, so a write error can first show up here;
    // ignoring it would leave an entry pointing at an incomplete record.
    if (fileout.Close() != 0) {
        LogError("Failed to close filter file %d: %s", pos.nFile, FormatSystemError(errno));
        return 0;
    }
    return data_size;
}

// Looks at the height entry alone, not at the copies by hash, and gives nullopt when it is absent
// or names another block. That is enough for its callers, which ask for a block the index
// currently stands on.
std::optional<uint256> BlockFilterIndex::ReadFilterHeader(int height, const uint256& expected_block_hash)
{
    std::pair<uint256, DBVal> read_out;
    if (!m_db->Read(DBHeightKey{height}, read_out)) return std::nullopt;
    if (read_out.first != expected_block_hash) {
        LogError("previous block header belongs to unexpected block %s; expected %s", read_out.first.ToString(), expected_block_hash.ToString());
        return std::nullopt;
    }
    return read_out.second.header;
}

// Undo data is needed because a filter also covers the scripts of the outputs the block spends;
// for genesis the framework passes an empty record. m_last_header moves only after the filter is
// stored, so a failure leaves the header chain at the previous block.
bool BlockFilterIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    assert(block.data);
    assert(block.undo_data);
    BlockFilter filter{m_filter_type, *block.data, *block.undo_data};
    const uint256 header{filter.ComputeHeader(m_last_header)};
    if (!StoreFilter(filter, block.height, header)) return false;
    m_last_header = header;
    return true;
}

bool BlockFilterIndex::StoreFilter(const BlockFilter& filter, int height, const uint256& filter_header)
{
    const size_t bytes_written{WriteFilterToDisk(m_next_filter_pos, filter)};
    if (bytes_written == 0) return false;

    // The record is complete and its file closed, so a reader that finds this entry can read it.
    CDBBatch batch{*m_db};
    // Reads m_next_filter_pos after the write, since WriteFilterToDisk may have moved it to a new
    // file.
    batch.Write(DBHeightKey{height}, std::pair<uint256, DBVal>{filter.GetBlockHash(), DBVal{filter.GetHash(), filter_header, m_next_filter_pos}});
    m_db->WriteBatch(batch);

    // Only the copy in memory advances, for example from 1000 to 1335 after a record of 335 bytes.
    // If a crash loses it, writing resumes at the recorded position and the blocks indexed again
    // replace both records and entries.
    m_next_filter_pos.nPos += static_cast<unsigned int>(bytes_written);
    return true;
}

bool BlockFilterIndex::CustomRemove(const interfaces::BlockInfo& block)
{
    CDBBatch batch{*m_db};
    std::unique_ptr<CDBIterator> db_it{m_db->NewIterator()};

    // The height entry stays until the replacing block overwrites it; its copy under the block's
    // hash keeps the removed block's filter reachable.
    if (!index_util::CopyHeightIndexToHashIndex<DBVal>(*db_it, batch, GetName(), block.height)) return false;

    // Stored with the new reference, in case the framework's next commit fails.
    batch.Write(DB_FILTER_POS, FilterPosRecord{m_next_filter_pos});
    m_db->WriteBatch(batch);

    // Genesis has no parent whose header could be restored, so removing it fails.
    if (block.prev_hash == nullptr) return false;
    // Blocks are removed from the top down, so when block 10 goes, the entry at height 9 still
    // belongs to its parent. Without this step the replacing block's header would be chained to
    // the removed one.
    const std::optional<uint256> prev_header{ReadFilterHeader(block.height - 1, *block.prev_hash)};
    if (!prev_header) return false;
    m_last_header = *prev_header;
    return true;
}

bool BlockFilterIndex::LookupFilter(const CBlockIndex* block_index, BlockFilter& filter_out) const
{
    DBVal entry;
    if (!LookupEntry(*m_db, block_index, entry)) return false;
    return ReadFilterFromDisk(entry.pos, entry.hash, block_index->GetBlockHash(), filter_out);
}

// Headers at multiples of CFCHECKPT_INTERVAL, height 0 included, are kept in memory. The cache is
// keyed by block hash, and a block's header never changes, so a reorganization makes no cached
// entry wrong. Once the cache is full nothing is evicted; further headers are simply read from the
// database each time.
bool BlockFilterIndex::LookupFilterHeader(const CBlockIndex* block_index, uint256& header_out) const
{
    std::lock_guard lock{m_header_cache_mutex};

    const bool is_checkpoint{block_index->nHeight % CFCHECKPT_INTERVAL == 0};
    if (is_checkpoint) {
        if (const auto header{m_header_cache.find(block_index->GetBlockHash())}; header != m_header_cache.end()) {
            header_out = header->second;
            return true;
        }
    }

    DBVal entry;
    if (!LookupEntry(*m_db, block_index, entry)) return false;

    if (is_checkpoint && m_header_cache.size() < FILTER_HEADER_CACHE_MAX_SIZE) {
        m_header_cache.emplace(block_index->GetBlockHash(), entry.header);
    }
    header_out = entry.header;
    return true;
}

// Returns the filters in ascending height. One unreadable record fails the whole call, and
// filters_out may then hold only some of the filters, so it must not be used after false.
bool BlockFilterIndex::LookupFilterRange(int start_height, const CBlockIndex* stop_index, std::vector<BlockFilter>& filters_out) const
{
    std::vector<DBVal> entries;
    if (!LookupRange(*m_db, GetName(), start_height, stop_index, entries)) return false;

    filters_out.resize(entries.size());
    // Walked back from the stop block, so each filter is checked against its own block's hash.
    const CBlockIndex* block_index{stop_index};
    std::vector<uint256> block_hashes(entries.size());
    // Fills the slots from last to first. When the range begins at genesis, block_index ends up
    // null, but the loop stops before using it.
    for (size_t i{entries.size()}; i-- > 0; block_index = block_index->pprev) block_hashes[i] = block_index->GetBlockHash();
    for (size_t i{0}; i < entries.size(); ++i) {
        if (!ReadFilterFromDisk(entries[i].pos, entries[i].hash, block_hashes[i], filters_out[i])) return false;
    }
    return true;
}

// Needs only the database, as each entry holds its filter's hash. hashes_out is left alone when
// the range is not fully indexed.
bool BlockFilterIndex::LookupFilterHashRange(int start_height, const CBlockIndex* stop_index, std::vector<uint256>& hashes_out) const
{
    std::vector<DBVal> entries;
    if (!LookupRange(*m_db, GetName(), start_height, stop_index, entries)) return false;

    hashes_out.clear();
    hashes_out.reserve(entries.size());
    for (const DBVal& entry : entries) hashes_out.push_back(entry.hash);
    return true;
}

BlockFilterIndex* GetBlockFilterIndex(BlockFilterType filter_type)
{
    auto it{g_filter_indexes.find(filter_type)};
    return it != g_filter_indexes.end() ? &it->second : nullptr;
}

// Visits the indexes in order of filter type. fn must not destroy the index it is given, because
// the loop still stands on that entry.
void ForEachBlockFilterIndex(std::function<void(BlockFilterIndex&)> fn)
{
    for (auto& entry : g_filter_indexes) fn(entry.second);
}

bool InitBlockFilterIndex(const MakeChainFunction& make_chain, BlockFilterType filter_type, size_t n_cache_size, bool f_memory, bool f_wipe)
{
    // Checked before construction: a second index on the same directory could wipe the first one's data.
    if (g_filter_indexes.contains(filter_type)) return false;
    // Built in place inside the map, because an index holds a thread and atomics and can be
    // neither copied nor moved. If the constructor throws, no entry is added.
    g_filter_indexes.emplace(std::piecewise_construct, std::forward_as_tuple(filter_type),
                             std::forward_as_tuple(make_chain(), filter_type, n_cache_size, f_memory, f_wipe));
    return true;
}

// Erasing runs the destructor, which interrupts and joins the sync thread. The caller must
// therefore not hold cs_main, and pointers to this index are invalid afterwards. The result is
// false when no such index exists.
bool DestroyBlockFilterIndex(BlockFilterType filter_type) { return g_filter_indexes.erase(filter_type) > 0; }

void DestroyAllBlockFilterIndexes() { g_filter_indexes.clear(); }
