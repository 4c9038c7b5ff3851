// The block tree database's records and the block index kept in it: loading at start-up, adding
// headers, and persisting changed entries and file records (declared in node/blockstorage.h).
#include <node/blockstorage.h>

#include <chain.h>
#include <logging.h>
#include <pow.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>
#include <memory>
#include <set>

namespace {
// Leading bytes keep the record kinds apart in one key space: 'f' plus a file number, 'b' plus a
// block hash, 'F' plus a flag name, while 'R' and 'l' are whole keys. Changing one makes records
// already on disk unfindable.
constexpr uint8_t DB_BLOCK_FILES{'f'};
constexpr uint8_t DB_BLOCK_INDEX{'b'};
constexpr uint8_t DB_FLAG{'F'};
constexpr uint8_t DB_REINDEX_FLAG{'R'};
constexpr uint8_t DB_LAST_BLOCK{'l'};
constexpr uint8_t FLAG_TRUE{'1'};
constexpr uint8_t FLAG_FALSE{'0'};
constexpr const char* PRUNED_FLAG_NAME{"prunedblockfiles"};
} // namespace

namespace node {

// Copies only what cannot be derived again. The header carries the parent's hash, from which
// loading rebuilds pprev; nChainWork, nMaxTime and the skip pointer are recomputed there too.
StoredBlockIndex::StoredBlockIndex(const CBlockIndex& index)
    : nHeight{index.nHeight}, nStatus{index.nStatus}, nTx{index.nTx}, nFile{index.nFile}, nDataPos{index.nDataPos}, nUndoPos{index.nUndoPos},
      header{index.GetBlockHeader()}
{
}

// Orders from least to most preferred, so the best candidate is the last element of a set sorted
// this way. With equal work, ids 3 and 7 sort as 7, then 3.
bool CBlockIndexWorkComparator::operator()(const CBlockIndex* pa, const CBlockIndex* pb) const
{
    if (pa->nChainWork > pb->nChainWork) return false;
    if (pa->nChainWork < pb->nChainWork) return true;
    // Equal work: the block that arrived earlier (smaller id) is preferred, so it sorts later.
    if (pa->nSequenceId < pb->nSequenceId) return false;
    if (pa->nSequenceId > pb->nSequenceId) return true;
    // Only the same entry gets here twice; addresses keep distinct entries apart.
    if (pa < pb) return false;
    if (pa > pb) return true;
    // Reached only when both pointers are equal; a strict ordering must return false there.
    return false;
}

} // namespace node

namespace kernel {

// Collects file records, the last file number and block entries into one batch, so that they reach
// the database together or not at all. The pointers must stay valid until the call returns.
void BlockTreeDB::WriteIndexBatch(const std::vector<std::pair<int, const node::CBlockFileInfo*>>& file_info, int last_file,
                                  const std::vector<const CBlockIndex*>& entries)
{
    CDBBatch batch{*this};
    // The cast to int32_t fixes the width of the serialized key. ReadFileInfo builds its key with
    // the same types, and a mismatch would make the lookup miss.
    for (const auto& [file_num, info] : file_info) batch.Write(std::pair{DB_BLOCK_FILES, static_cast<int32_t>(file_num)}, *info);
    batch.Write(DB_LAST_BLOCK, static_cast<int32_t>(last_file));
    {
        // Held while the entries are copied into the batch, and released before the slower synced
        // write.
        std::lock_guard lock{cs_main};
        for (const CBlockIndex* entry : entries) batch.Write(std::pair{DB_BLOCK_INDEX, entry->GetBlockHash()}, node::StoredBlockIndex{*entry});
    }
    WriteBatch(batch, /*sync=*/true);
}

// Returns false and leaves info untouched when there is no such record; callers use this to find
// the end of the numbered run.
bool BlockTreeDB::ReadFileInfo(int file_num, node::CBlockFileInfo& info)
{
    const auto stored{ReadIfPresent<std::pair<uint8_t, int32_t>, node::CBlockFileInfo>(std::pair{DB_BLOCK_FILES, static_cast<int32_t>(file_num)})};
    if (!stored) return false;
    info = *stored;
    return true;
}

bool BlockTreeDB::ReadLastFile(int& file_num)
{
    const auto stored{ReadIfPresent<uint8_t, int32_t>(DB_LAST_BLOCK)};
    if (!stored) return false;
    file_num = *stored;
    return true;
}

// The mark is the presence of the key: IsReindexing never looks at the value, so clearing it means
// erasing it. Both writes are synced so that the state survives a crash.
void BlockTreeDB::SetReindexing(bool reindexing)
{
    if (reindexing) {
        Write(DB_REINDEX_FLAG, FLAG_TRUE, /*sync=*/true);
    } else {
        Erase(DB_REINDEX_FLAG, /*sync=*/true);
    }
}

void BlockTreeDB::IsReindexing(bool& reindexing)
{
    reindexing = Exists(DB_REINDEX_FLAG);
}

void BlockTreeDB::WriteNamedFlag(const std::string& name, bool value)
{
    Write(std::pair{DB_FLAG, name}, value ? FLAG_TRUE : FLAG_FALSE);
}

bool BlockTreeDB::ReadNamedFlag(const std::string& name, bool& value)
{
    // An absent flag returns false and keeps the caller's value, which is different from a flag
    // stored as false. Any stored byte other than FLAG_TRUE reads as false.
    const auto stored{ReadIfPresent<std::pair<uint8_t, std::string>, uint8_t>(std::pair{DB_FLAG, name})};
    if (!stored) return false;
    value = *stored == FLAG_TRUE;
    return true;
}

// Walks the block records and fills the entries that insert hands out. Returns false on
// interruption, an unreadable record or failed proof of work; entries filled up to then stay in
// the caller's index.
bool BlockTreeDB::LoadBlockIndexGuts(const Consensus::Params& consensus, const std::function<CBlockIndex*(const uint256&)>& insert,
                                     const util::SignalInterrupt& interrupt)
{
    const std::unique_ptr<CDBIterator> cursor{NewIterator()};
    // Keys are sorted by their bytes, so the block records lie next to each other and one forward
    // scan from here covers them.
    cursor->Seek(std::pair{DB_BLOCK_INDEX, uint256{}});
    while (cursor->Valid()) {
        if (interrupt) return false;
        std::pair<uint8_t, uint256> key;
        // Leaving the 'b' range is the normal end of the scan and leads to success, not to an
        // error.
        if (!cursor->GetKey(key) || key.first != DB_BLOCK_INDEX) break;
        node::StoredBlockIndex stored;
        if (!cursor->GetValue(stored)) {
            LogError("%s: failed to read value\n", __func__);
            return false;
        }
        // Entries are known by the hash of their header, whatever the key says.
        CBlockIndex* entry{insert(stored.header.GetHash())};
        // Records come in hash order, so a parent may be met before its own record. insert then
        // creates an empty entry, which is filled when that record is reached. A null parent hash
        // gives a null pprev.
        entry->pprev = insert(stored.header.hashPrevBlock);
        entry->nHeight = stored.nHeight;
        entry->nFile = stored.nFile;
        entry->nDataPos = stored.nDataPos;
        entry->nUndoPos = stored.nUndoPos;
        entry->nVersion = stored.header.nVersion;
        entry->hashMerkleRoot = stored.header.hashMerkleRoot;
        entry->nTime = stored.header.nTime;
        entry->nBits = stored.header.nBits;
        entry->nNonce = stored.header.nNonce;
        entry->nStatus = stored.nStatus;
        entry->nTx = stored.nTx;
        // Needs nBits set above and the hash pointer set by insert. A damaged header would hash to
        // something else and almost surely miss its target, so the load stops here.
        if (!CheckProofOfWork(entry->GetBlockHash(), entry->nBits, consensus)) {
            LogError("%s: CheckProofOfWork failed: %s\n", __func__, entry->ToString());
            return false;
        }
        cursor->Next();
    }
    return true;
}

} // namespace kernel

namespace node {

CBlockIndex* BlockManager::FindBlockIndexOrInsert(const uint256& hash)
{
    if (hash.IsNull()) return nullptr;
    // An existing entry is returned unchanged, which lets a block be named first as a parent and
    // later by its own record.
    const auto [it, inserted]{m_block_index.try_emplace(hash)};
    CBlockIndex* entry{&it->second};
    if (inserted) {
        entry->nSequenceId = SEQ_ID_INIT_FROM_DISK;
        // Points at the map's own key rather than a copy, so the entry is usable only while its
        // map element stays in place.
        entry->phashBlock = &it->first;
    }
    return entry;
}

std::vector<CBlockIndex*> BlockManager::AllIndexEntries()
{
    std::vector<CBlockIndex*> entries;
    entries.reserve(m_block_index.size());
    for (auto& [hash, entry] : m_block_index) entries.push_back(&entry);
    return entries;
}

// Adds a header that the caller has already checked; no validation happens here. A known header
// returns its existing entry, with best_header and the dirty set unchanged.
CBlockIndex* BlockManager::AddHeaderToIndex(const CBlockHeader& block, CBlockIndex*& best_header)
{
    const uint256 hash{block.GetHash()};
    const auto [it, inserted]{m_block_index.try_emplace(hash)};
    CBlockIndex* entry{&it->second};
    if (!inserted) return entry;

    entry->phashBlock = &it->first;
    entry->nVersion = block.nVersion;
    entry->hashMerkleRoot = block.hashMerkleRoot;
    entry->nTime = block.nTime;
    entry->nBits = block.nBits;
    entry->nNonce = block.nNonce;
    entry->nSequenceId = SEQ_ID_INIT_FROM_DISK;
    // With an unknown parent, pprev stays null and the height keeps its default, as for the first
    // block of a chain. BuildSkip needs both pprev and nHeight, so it comes last.
    if (const auto prev{m_block_index.find(block.hashPrevBlock)}; prev != m_block_index.end()) {
        entry->pprev = &prev->second;
        entry->nHeight = entry->pprev->nHeight + 1;
        entry->BuildSkip();
    }
    // Highest time along the chain so far: with a parent maximum of 1000 and an own time of 900,
    // it stays 1000.
    entry->nMaxTime = entry->pprev ? std::max(entry->pprev->nMaxTime, entry->nTime) : entry->nTime;
    // Total work is the parent's total plus this block's proof, which is computed from nBits and
    // so needs it set first.
    entry->nChainWork = (entry->pprev ? entry->pprev->nChainWork : arith_uint256{}) + GetBlockProof(*entry);
    if (!(entry->nStatus & (BLOCK_FAILED_VALID | BLOCK_VALID_TREE | BLOCK_VALID_CHAIN))) {
        entry->nStatus = (entry->nStatus & ~static_cast<uint32_t>(BLOCK_VALID_MASK)) | BLOCK_VALID_TREE;
    }
    // The comparison is strict, so a header with equal work does not replace the current best.
    if (best_header == nullptr || best_header->nChainWork < entry->nChainWork) best_header = entry;
    // Marks the entry for the next PersistBlockIndex; until then it exists only in memory.
    m_dirty_block_entries.insert(entry);
    if (m_entries_to_judge) m_entries_to_judge->push_back(entry);
    return entry;
}

// Reads the raw records, then derives in height order what is not stored: work, maximum time,
// transaction totals, inherited failure and skip pointers. On false the index may be only partly
// derived.
bool BlockManager::LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash)
{
    if (!m_block_tree_database->LoadBlockIndexGuts(GetParams().consensus, [this](const uint256& hash) { return FindBlockIndexOrInsert(hash); },
                                                   m_interrupt)) {
        return false;
    }

    if (snapshot_blockhash) {
        const auto& entries{GetParams().assumeutxoData};
        const auto data{std::find_if(entries.begin(), entries.end(), [&](const AssumeutxoData& d) { return d.blockHash == *snapshot_blockhash; })};
        if (data == entries.end()) {
            m_options.notifications.fatalError(tinyformat::FormatBilingual("Assumeutxo data not found for the given blockhash '%s'.", snapshot_blockhash->ToString()));
            return false;
        }
        CBlockIndex* base{LookupBlockIndex(*snapshot_blockhash)};
        if (base == nullptr) {
            // A snapshot is only activated over a known header; without it the chain state cannot be trusted.
            LogError("%s: snapshot base block %s is not in the block index\n", __func__, snapshot_blockhash->ToString());
            return false;
        }
        m_snapshot_height = data->height;
        // Set before the loop below, so that blocks above the base can build their totals on it
        // although the history beneath may be absent.
        base->m_chain_tx_count = data->chainTxCount;
        LogInfo("[snapshot] set m_chain_tx_count=%d for %s", data->chainTxCount, snapshot_blockhash->ToString());
    } else {
        m_snapshot_height.reset();
    }
    Assert(m_snapshot_height.has_value() == snapshot_blockhash.has_value());

    std::vector<CBlockIndex*> sorted{AllIndexEntries()};
    // Parents come before their children in this order, and each step below reads values already
    // finished in pprev.
    std::sort(sorted.begin(), sorted.end(), CBlockIndexHeightLess{});
    const CBlockIndex* previous{nullptr};
    for (CBlockIndex* pindex : sorted) {
        if (m_interrupt) return false;
        // Several blocks may share a height, but no height may be skipped: after 0, 1, 1 a block
        // at 3 fails, because 3 > 1 + 1, and height 2 is reported.
        if (previous != nullptr && pindex->nHeight > previous->nHeight + 1) {
            LogError("%s: block index is non-contiguous, index of height %d missing\n", __func__, previous->nHeight + 1);
            return false;
        }
        previous = pindex;
        pindex->nChainWork = (pindex->pprev ? pindex->pprev->nChainWork : arith_uint256{}) + GetBlockProof(*pindex);
        pindex->nMaxTime = pindex->pprev ? std::max(pindex->pprev->nMaxTime, pindex->nTime) : pindex->nTime;
        if (pindex->nTx > 0) {
            if (pindex->pprev == nullptr) {
                pindex->m_chain_tx_count = pindex->nTx;
            } else if (m_snapshot_height && pindex->nHeight == *m_snapshot_height && pindex->GetBlockHash() == *snapshot_blockhash) {
                // The snapshot's base keeps the count of the chain parameters.
                Assert(pindex->m_chain_tx_count > 0);
            } else if (pindex->pprev->m_chain_tx_count != 0) {
                // A total is known only if the parent's is: a parent total of 50 and 4 own
                // transactions give 54.
                pindex->m_chain_tx_count = pindex->pprev->m_chain_tx_count + pindex->nTx;
            } else {
                pindex->m_chain_tx_count = 0;
                // The block has transactions but an ancestor's are missing, so it waits under its
                // parent. If block 11 has nTx 0 and no total, block 12 is queued under 11.
                m_unlinked_blocks.emplace(pindex->pprev, pindex);
            }
        }
        if (pindex->nStatus & BLOCK_FAILED_CHILD) {
            // Folds the separate "child of a failed block" mark into BLOCK_FAILED_VALID, so that
            // the test below has one bit to look at.
            pindex->nStatus = (pindex->nStatus & ~static_cast<uint32_t>(BLOCK_FAILED_CHILD)) | BLOCK_FAILED_VALID;
            m_dirty_block_entries.insert(pindex);
        }
        // Since parents are handled first, a failure spreads to all descendants in this single
        // pass. Changed entries are marked dirty so that the result is saved.
        if (!(pindex->nStatus & BLOCK_FAILED_VALID) && pindex->pprev && (pindex->pprev->nStatus & BLOCK_FAILED_VALID)) {
            pindex->nStatus |= BLOCK_FAILED_VALID;
            m_dirty_block_entries.insert(pindex);
        }
        if (pindex->pprev) pindex->BuildSkip();
    }
    return true;
}

// Restores the whole block storage state: index first, then file records, write cursors and flags.
// A false return means the state must not be used.
bool BlockManager::LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash)
{
    if (!LoadBlockIndex(snapshot_blockhash)) return false;

    int last_file{0};
    // A missing record leaves 0, so a fresh database starts with a single empty file record.
    m_block_tree_database->ReadLastFile(last_file);
    // Only cursor values are ever written; anything else is a damaged database, not a huge allocation.
    {
        CBlockFileInfo probe;
        int highest_record{-1};
        for (int n{0}; m_block_tree_database->ReadFileInfo(n, probe); ++n) highest_record = n;
        // The number may be one past the unbroken run of records: with records 0 to 4, 5 passes
        // and 6 fails. With no records the run ends at -1, and 0 still passes.
        if (last_file < 0 || last_file > highest_record + 1) {
            LogError("%s: invalid last block file number %d\n", __func__, last_file);
            return false;
        }
    }
    std::lock_guard lock{cs_LastBlockFile};
    m_blockfile_info.assign(static_cast<size_t>(last_file) + 1, CBlockFileInfo{});
    LogInfo("Loading block index db: last block file = %i", last_file);
    for (int n{0}; n <= last_file; ++n) m_block_tree_database->ReadFileInfo(n, m_blockfile_info[n]);
    LogInfo("Loading block index db: last block file info: %s", m_blockfile_info[last_file].ToString());
    // Records past the stored number are picked up as well, until the first gap, keeping the
    // vector position equal to the file number.
    for (int n{last_file + 1};; ++n) {
        CBlockFileInfo info;
        if (!m_block_tree_database->ReadFileInfo(n, info)) break;
        m_blockfile_info.push_back(info);
    }

    LogInfo("Checking all blk files are present...");
    std::set<int> files_with_data;
    for (const auto& [hash, entry] : m_block_index) {
        // Collected in a set first, so that each file is opened once however many blocks it holds.
        if (entry.nStatus & BLOCK_HAVE_DATA) files_with_data.insert(entry.nFile);
    }
    for (const int file_num : files_with_data) {
        AutoFile file{OpenBlockFile(FlatFilePos{file_num, 0}, /*read_only=*/true)};
        if (!file.HasFile()) return false;
    }

    for (int n{0}; n < static_cast<int>(m_blockfile_info.size()); ++n) {
        // Later files overwrite earlier ones, so each cursor type ends on the highest-numbered
        // file whose last height belongs to it.
        m_blockfile_cursors[static_cast<size_t>(CursorTypeForHeight(static_cast<int>(m_blockfile_info[n].height_last)))] = BlockfileCursor{n, 0};
    }

    m_block_tree_database->ReadNamedFlag(PRUNED_FLAG_NAME, m_have_pruned);
    if (m_have_pruned) LogInfo("Loading block index db: Block files have previously been pruned");

    bool reindexing{false};
    m_block_tree_database->IsReindexing(reindexing);
    // Only a pending reindex changes this flag; otherwise it keeps its earlier value.
    if (reindexing) m_all_blockfiles_indexed = false;
    return true;
}

// Saves all pending changes in order: undo files, then the batch, then clearing the pending sets.
// A false return leaves those sets intact, so the call can be repeated.
bool BlockManager::PersistBlockIndex()
{
    std::vector<std::pair<int, const CBlockFileInfo*>> files;
    std::vector<const CBlockIndex*> entries{m_dirty_block_entries.begin(), m_dirty_block_entries.end()};
    std::lock_guard lock{cs_LastBlockFile};
    // The index must never claim undo data that is not on disk yet.
    for (const int file_num : m_undo_files_to_commit) {
        if (!SyncUndoFile(file_num, /*finalize=*/false)) return false;
    }
    files.reserve(m_dirty_file_numbers.size());
    // These point into m_blockfile_info, which must not grow before the batch is written; the lock
    // is therefore held to the end.
    for (const int file_num : m_dirty_file_numbers) files.emplace_back(file_num, &m_blockfile_info[file_num]);
    m_block_tree_database->WriteIndexBatch(files, HighestCursorFile(), entries);
    // Only now: a failed batch keeps every change for the next attempt.
    m_undo_files_to_commit.clear();
    m_dirty_file_numbers.clear();
    m_dirty_block_entries.clear();
    return true;
}

} // namespace node
