// Block storage of one node: the numbered block files ("blk%05u.dat") and undo files ("rev%05u.dat")
// masked with the blocks directory's key ("xor.dat"), the statistics of every file, the two write
// cursors, the in-memory map of block index entries and the block tree database. Validation writes
// through it; validation, RPC, peers and indexes read. Locks: cs_main guards the index map and the
// dirty sets, cs_LastBlockFile (taken after cs_main) the cursors and file records; reads by position
// take no lock, since a stored record is never rewritten.
#ifndef ZELTAR_NODE_BLOCKSTORAGE_H
#define ZELTAR_NODE_BLOCKSTORAGE_H

#include <chain.h>
#include <dbwrapper.h>
#include <flatfile.h>
#include <flatfile_readers.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <primitives/block.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <undo.h>
#include <consensus/validation.h>
#include <util/expected.h>
#include <util/fs.h>
#include <util/obfuscation.h>
#include <util/signalinterrupt.h>

#include <array>
#include <functional>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace node {
/** Statistics of one block file and of the undo file with the same number. */
class CBlockFileInfo
{
public:
    uint32_t blocks{0};
    /** Bytes used in the block file: the end of its last record. */
    uint32_t size{0};
    uint32_t undo_size{0};
    uint32_t height_first{0};
    uint32_t height_last{0};
    uint64_t time_first{0};
    uint64_t time_last{0};

    SERIALIZE_METHODS(CBlockFileInfo, obj)
    {
        READWRITE(VARINT(obj.blocks), VARINT(obj.size), VARINT(obj.undo_size), VARINT(obj.height_first), VARINT(obj.height_last),
                  VARINT(obj.time_first), VARINT(obj.time_last));
    }

    void CountBlock(uint32_t height, uint64_t time);
    std::string ToString() const;
};


/** The database form of an index entry: its positions, status and transaction count, and its 80-byte header. */
class StoredBlockIndex
{
public:
    /** Written in every record, read and ignored. */
    static constexpr int STORED_VERSION{259900};

    int nHeight{0};
    uint32_t nStatus{0};
    unsigned int nTx{0};
    int nFile{0};
    unsigned int nDataPos{0};
    unsigned int nUndoPos{0};
    CBlockHeader header;

    StoredBlockIndex() = default;
    /** Takes the predecessor's hash from pprev (zero without one). */
    explicit StoredBlockIndex(const CBlockIndex& index);

    SERIALIZE_METHODS(StoredBlockIndex, obj)
    {
        int version{STORED_VERSION};
        READWRITE(VARINT_MODE(version, VarIntMode::NONNEGATIVE_SIGNED));
        READWRITE(VARINT_MODE(obj.nHeight, VarIntMode::NONNEGATIVE_SIGNED), VARINT(obj.nStatus), VARINT(obj.nTx));
        if (obj.nStatus & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) READWRITE(VARINT_MODE(obj.nFile, VarIntMode::NONNEGATIVE_SIGNED));
        if (obj.nStatus & BLOCK_HAVE_DATA) READWRITE(VARINT(obj.nDataPos));
        if (obj.nStatus & BLOCK_HAVE_UNDO) READWRITE(VARINT(obj.nUndoPos));
        READWRITE(obj.header);
    }
};

} // namespace node

namespace kernel {
/**
 * The block tree database ("blocks/index"): index entries ('b'), file records ('f'), the last file
 * ('l'), the reindex marker ('R') and named flags ('F'). Used by the block manager under cs_main.
 */
class BlockTreeDB : public CDBWrapper
{
public:
    using CDBWrapper::CDBWrapper;

    /** One synchronous batch with the file records, the last file number and the entries. */
    void WriteIndexBatch(const std::vector<std::pair<int, const node::CBlockFileInfo*>>& file_info, int last_file,
                         const std::vector<const CBlockIndex*>& entries);
    /** False when absent; an undecodable record throws dbwrapper_error. */
    bool ReadFileInfo(int file_num, node::CBlockFileInfo& info);
    /** False when absent; an undecodable record throws dbwrapper_error. */
    bool ReadLastFile(int& file_num);
    /** Writes or erases the reindex marker, synchronously: a wiped index must not be forgotten. */
    void SetReindexing(bool reindexing);
    void IsReindexing(bool& reindexing);
    void WriteNamedFlag(const std::string& name, bool value);
    /** False (value untouched) when absent; an undecodable record throws dbwrapper_error. */
    bool ReadNamedFlag(const std::string& name, bool& value);
    /** Reads every 'b' record into the entries that insert gives for a hash. */
    bool LoadBlockIndexGuts(const Consensus::Params& consensus, const std::function<CBlockIndex*(const uint256&)>& insert,
                            const util::SignalInterrupt& interrupt);
};
} // namespace kernel

namespace node {

/** Block files grow by this much at a time (16 MiB), or by the fast-prune chunk. */
static constexpr unsigned int BLOCKFILE_CHUNK_SIZE{0x1000000};
static constexpr unsigned int BLOCKFILE_CHUNK_SIZE_FAST_PRUNE{0x4000};
static constexpr unsigned int UNDOFILE_CHUNK_SIZE{0x100000};
/** A block file's used size always stays below this (128 MiB). */
static constexpr unsigned int MAX_BLOCKFILE_SIZE{0x8000000};
static constexpr unsigned int MAX_BLOCKFILE_SIZE_FAST_PRUNE{0x10000};
/** Message start and size before every stored block. */
static constexpr unsigned int STORAGE_HEADER_BYTES{8};
/** The largest stored block size that is read back: what deserialization accepts. */
static constexpr unsigned int MAX_STORED_BLOCK_SIZE{0x2000000};

enum class BlockfileType {
    /** Blocks below the snapshot height, or all when no snapshot is loaded. */
    NORMAL = 0,
    /** Blocks at or above the height of a loaded snapshot's base. */
    ASSUMED = 1,
};
static constexpr size_t BLOCKFILE_TYPE_COUNT{2};

/** "normal" or "assumed"; any other value writes nothing and sets the stream's failbit. */
std::ostream& operator<<(std::ostream& os, const BlockfileType& type);

struct BlockfileCursor {
    /** The block file that blocks of this kind are appended to. */
    int file_num{0};
    /** The highest height whose undo record went into that file's undo file. */
    int undo_height{0};

    std::string ToString() const;
};

/**
 * What pruning reads of the chain state it prunes for, filled by the caller under cs_main: the
 * chain-state classes come later and stay out of block storage.
 */
struct PruneContext {
    /** None for an empty chain. */
    std::optional<int> tip_height;
    /** (min, max) heights whose files may go, from the chain state's prune range for the caller's height. */
    std::pair<int, int> prune_range{0, 0};
    /** "normal", "assumedvalid" or "background". */
    std::string role;
    bool has_historical_chainstate{false};
    bool in_initial_block_download{false};
    int best_header_height{0};
};

struct PruneLock {
    /** The lowest height whose block data the lock's owner still needs. */
    int first_kept_height{0};
};

/** Block hashes are already uniform: their first 8 bytes serve as the bucket hash. */
struct BlockHasher {
    size_t operator()(const uint256& hash) const;
};

/** Owns the entries; a node-based map, so entries never move and the pointers between them stay valid. */
using BlockIndexMap = std::unordered_map<uint256, CBlockIndex, BlockHasher>;

enum class ReadRawError {
    /** The record was unreadable or failed a test; the reason is logged. */
    ReadFailed = 0,
    /** The requested byte range does not lie within the block. */
    PartOutOfRange = 1,
};

/** The order of candidate tips: less work first; at equal work the later arrival (greater nSequenceId), then the higher address. */
struct CBlockIndexWorkComparator {
    bool operator()(const CBlockIndex* pa, const CBlockIndex* pb) const;
};

struct CBlockIndexHeightLess {
    bool operator()(const CBlockIndex* pa, const CBlockIndex* pb) const { return pa->nHeight < pb->nHeight; }
};

class BlockManager
{
public:
    struct Options {
        const CChainParams& chain_params;
        /** Whether a fresh blocks directory may get a random key. */
        bool blocks_xor{true};
        /** 0: no pruning; all bits set: manual pruning only; else the target size. */
        uint64_t prune_target_bytes{0};
        bool fast_prune{false};
        fs::path blocks_dir;
        kernel::Notifications& notifications;
        /** Its wipe_existing flag means a reindex was requested. */
        DBParams block_tree_params;
        /** Test seam for the free-space check of pre-allocation; empty means the volume's real free space. */
        FlatFileSeq::DiskSpaceCheck disk_space_check{};
    };

    using ReadRawBlockResult = util::Expected<std::vector<std::byte>, ReadRawError>;

    /** Sets up the blocks directory's key and opens the block tree database; throws std::runtime_error or dbwrapper_error. */
    BlockManager(const util::SignalInterrupt& interrupt, Options opts);
    BlockManager(const BlockManager&) = delete;
    BlockManager& operator=(const BlockManager&) = delete;

    /**
     * Reserves room for a record of add_size bytes of a block at height and time and counts it in
     * its file's record. Returns where the record starts, or null when the disk is full.
     */
    FlatFilePos FindNextBlockPos(unsigned int add_size, unsigned int height, uint64_t time);

    /** Flushes one block file (cut to its used size when finalizing) and, when asked, its undo file. */
    bool SyncBlockFile(int file_num, bool finalize, bool finalize_undo);
    /** Flushes one undo file, cut to its used size when finalizing. */
    bool SyncUndoFile(int file_num, bool finalize);
    /** Flushes the block file of the cursor that blocks at tip_height use. */
    bool SyncTipBlockFile(int tip_height);

    /** Counts a block that already lies at pos (its data position) in that file's record; the caller holds cs_main. */
    void AccountBlockInFile(const CBlock& block, unsigned int height, const FlatFilePos& pos);

    /** Appends the block's record; its data position, or null after a failure. The caller holds cs_main. */
    FlatFilePos WriteBlock(const CBlock& block, int height);

    /**
     * The data positions, in file order, of the whole records that follow what the loaded file
     * records account for: each cursor's file from its recorded end, then every later file from its
     * start. Blocks are appended there between two writes of the index, so after an unclean stop
     * these are the stored blocks the index never recorded. A file's scan ends at the first bytes
     * that are no record header (pre-allocated zeros) and at a record cut short by the file's end.
     */
    std::vector<FlatFilePos> FindUnrecordedBlocks();

    /** The stored bytes of the block at a data position, or of the byte range part = (offset, length) of it. */
    ReadRawBlockResult ReadRawBlock(const FlatFilePos& pos, std::optional<std::pair<size_t, size_t>> part = std::nullopt) const;
    /** Reads, decodes and checks the block at a data position; never throws. */
    bool ReadBlock(CBlock& block, const FlatFilePos& pos, const std::optional<uint256>& expected_hash) const;
    /** The same for an index entry; takes cs_main only to read the entry's position. */
    bool ReadBlock(CBlock& block, const CBlockIndex& index) const;

    /** A stream at pos that masks with the blocks key; it holds no file when opening failed. */
    AutoFile OpenBlockFile(const FlatFilePos& pos, bool read_only = false) const;
    AutoFile OpenUndoFile(const FlatFilePos& pos, bool read_only = false) const;
    fs::path BlockFilePath(const FlatFilePos& pos) const;

    /** A copy of one file's record (a pointer would dangle once the record list grows); std::out_of_range beyond the records. */
    CBlockFileInfo BlockFileInfoAt(size_t file_num);

    /** The entry of that hash, or null; the caller holds cs_main. */
    CBlockIndex* LookupBlockIndex(const uint256& hash);
    const CBlockIndex* LookupBlockIndex(const uint256& hash) const;

    /** Whether the entry's block was stored once and pruned since; the caller holds cs_main. */
    bool IsBlockDataPruned(const CBlockIndex& block) const;

    /**
     * The earliest entry of the unbroken run of entries with every bit of status_mask that ends at
     * upper_block; stops at lower_block, which must be an ancestor. The caller holds cs_main.
     */
    const CBlockIndex* FirstBlockWithStatus(const CBlockIndex& upper_block, uint32_t status_mask, const CBlockIndex* lower_block = nullptr) const;
    /** Whether every entry from lower_block up to upper_block has the mask (genesis needs no undo data). */
    bool HasDataForRange(const CBlockIndex& upper_block, const CBlockIndex& lower_block, uint32_t status_mask) const;

    /**
     * Writes the undo record of a block whose data is stored and records its payload offset in the
     * entry. Failures are fatal errors in state; false, the entry unchanged. The caller holds cs_main.
     */
    bool WriteBlockUndo(const CBlockUndo& blockundo, BlockValidationState& state, CBlockIndex& block);
    /** Reads and checks an entry's undo record (emptied first); never throws. */
    bool ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index) const;
    /**
     * The stored size of an entry's undo record as the field before it gives it, without reading
     * the record, so that a reader can weigh it first; none when the entry has no record or the
     * field cannot be read. Never throws; takes cs_main for the entry's status.
     */
    std::optional<uint32_t> ReadBlockUndoSize(const CBlockIndex& index) const;
    /** Reserves nAddSize bytes at the end of undo file nFile; pos gets where they start. */
    bool FindUndoPos(BlockValidationState& state, int nFile, FlatFilePos& pos, unsigned int nAddSize);

    /** The whole start-up load: the index, the file records, the cursors and the flags; the caller holds cs_main. */
    bool LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash);
    /** The index part: reads the entries and derives work, maximum times, chain transaction counts and skip pointers. */
    bool LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash);
    /**
     * Commits the undo files written since the last call, then writes every dirty file record and
     * entry in one synchronous batch. The dirty sets are emptied only after the batch succeeded;
     * false (nothing written) when an undo file could not be committed. The caller holds cs_main.
     */
    bool PersistBlockIndex();
    /** The entry of that hash, created empty when absent; null for the zero hash. The caller holds cs_main. */
    CBlockIndex* FindBlockIndexOrInsert(const uint256& hash);
    /** Adds a received header (once) and moves best_header to it when it has more work. The caller holds cs_main. */
    CBlockIndex* AddHeaderToIndex(const CBlockHeader& block, CBlockIndex*& best_header);
    std::vector<CBlockIndex*> AllIndexEntries();

    /** Chooses files to prune toward the target and marks them (PruneBlockFile); last_prune is the height context's range was computed for. */
    void FindFilesToPrune(std::set<int>& files_to_prune, int last_prune, const PruneContext& context);
    /** Chooses and marks every file of the prune range for nManualPruneHeight; prune mode must be on and the height above 0. */
    void FindFilesToPruneManual(std::set<int>& files_to_prune, int nManualPruneHeight, const PruneContext& context);
    /** Marks one file pruned in memory: its entries lose data and undo, its record becomes empty. The caller holds cs_main. */
    void PruneBlockFile(int file_number);
    /** Bytes of all block and undo files as the records count them. */
    uint64_t BlockFilesDiskUsage();
    /** Deletes the block and undo files of those numbers; errors are ignored, never thrown. */
    void UnlinkPrunedFiles(const std::set<int>& files_to_prune) const;
    /** Deletes files that the records show as pruned but which a stop left behind. The caller holds cs_main. */
    void UnlinkAlreadyPrunedFiles();
    /**
     * Before a reindex on a pruning node: deletes every undo file and every block file after the
     * unbroken run from number 0. Throws fs::filesystem_error when a file cannot be removed.
     */
    void CleanupBlockRevFiles() const;

    BlockfileType CursorTypeForHeight(int height) const;
    /** Creates or replaces the lock of that name; the caller holds cs_main. */
    void SetPruneLock(const std::string& name, PruneLock lock);
    /** Drops the lock of that name, if any; the caller holds cs_main. */
    void RemovePruneLock(const std::string& name);
    bool IsPruneMode() const { return m_prune_enabled; }
    /** 0, the manual-pruning marker or the target size in bytes, as configured. */
    uint64_t GetPruneTarget() const { return m_options.prune_target_bytes; }
    const fs::path& BlocksDir() const { return m_options.blocks_dir; }

    const Obfuscation& BlocksObfuscation() const { return m_blocks_obfuscation; }
    std::optional<BlockfileCursor> BlockfileCursorForTesting(BlockfileType type);

private:
    /** The larger file number of the two cursors, an unset cursor counting as 0; under cs_LastBlockFile. */
    int HighestCursorFile() const;
    /** Appends the data positions of the unbroken run of whole records from start on; see FindUnrecordedBlocks. */
    void FindRecordsFrom(const FlatFilePos& start, std::vector<FlatFilePos>& found) const;
    const CChainParams& GetParams() const { return m_options.chain_params; }
    static Obfuscation InitBlocksdirXorKey(const Options& opts);

    mutable std::recursive_mutex cs_LastBlockFile;
    std::array<std::optional<BlockfileCursor>, BLOCKFILE_TYPE_COUNT> m_blockfile_cursors{BlockfileCursor{}, std::nullopt};
    /** WriteBlock's serialization buffer, kept between blocks; guarded by cs_main. */
    std::vector<unsigned char> m_block_write_buffer;

public:
    /** Block data grew a file in prune mode; the chain-state flush looks for files to prune and clears it. */
    bool m_prune_check_pending{false};

private:
    const bool m_prune_enabled;
    const Obfuscation m_blocks_obfuscation;

public:
    /** Guarded by cs_main. */
    std::unordered_map<std::string, PruneLock> m_prune_lock_map;

private:
    const Options m_options;
    const FlatFileSeq m_block_file_sequence;
    const FlatFileSeq m_undo_file_sequence;
    // Reads open each file once, not once per read; a handful, from the storage share of the
    // process's descriptors. Forgotten before any of these files is removed.
    static constexpr size_t KEPT_READ_FILES{4};
    mutable FlatFileReaders m_block_readers{m_block_file_sequence, KEPT_READ_FILES};
    mutable FlatFileReaders m_undo_readers{m_undo_file_sequence, KEPT_READ_FILES};
    /** Indexed by file number; guarded by cs_LastBlockFile. */
    std::vector<CBlockFileInfo> m_blockfile_info;
    /** Undo files written since the last PersistBlockIndex, committed before the index claims their records; guarded by cs_LastBlockFile. */
    std::set<int> m_undo_files_to_commit;

public:
    // Guarded by cs_main: entries and file records whose database records must be rewritten.
    std::set<CBlockIndex*> m_dirty_block_entries;
    std::set<int> m_dirty_file_numbers;

private:
    const util::SignalInterrupt& m_interrupt;

public:
    std::atomic<bool> m_importing{false};
    /** False while a reindex has not read every block file. */
    std::atomic<bool> m_all_blockfiles_indexed{true};
    /** Importing, or a reindex has not read every block file yet: the tip says little about the network. */
    bool IsLoadingBlocks() const { return m_importing || !m_all_blockfiles_indexed; }
    /** Guarded by cs_main. */
    BlockIndexMap m_block_index;
    /**
     * Guarded by cs_main. Set while an invalidation runs (at most one: it holds the activation mutex):
     * the entries added to the index, or whose failed mark was lifted, since it last looked, so that
     * each of its steps judges only those besides the candidates it took at its start.
     */
    std::optional<std::vector<CBlockIndex*>> m_entries_to_judge;
    /** The height of a loaded snapshot's base block. */
    std::optional<int> m_snapshot_height;
    /** Entries to descendants that have transactions while the key (or an ancestor) lacks them; guarded by cs_main. */
    std::multimap<CBlockIndex*, CBlockIndex*> m_unlinked_blocks;
    std::unique_ptr<kernel::BlockTreeDB> m_block_tree_database;
    /** Block files were pruned at some time; guarded by cs_main. */
    bool m_have_pruned{false};
};

/** Called with an undo record's stored size right before ReadBlockUndo reads it; for tests. */
extern std::function<void(uint32_t)> g_block_undo_read_hook;

} // namespace node

#endif // ZELTAR_NODE_BLOCKSTORAGE_H
