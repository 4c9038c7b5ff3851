/*
 * Stores blocks in numbered files and finds them again. Writing goes from BlockRecordWriter, which
 * serializes a block into a reused buffer, to FindNextBlockPos, which picks the file and reserves
 * room, and then to one masked write. The position handed back is that of the block's first byte,
 * 8 bytes after its record starts, and the readers expect that same position and step back over
 * the header to check it. The file records and the two cursors are shared by writing, flushing and
 * reindexing under cs_LastBlockFile, a recursive mutex, so these methods may call each other while
 * holding it. The last methods answer from the in-memory index and touch no file.
 */
#include <node/blockstorage.h>

#include <consensus/consensus.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <pow.h>
#include <random.h>
#include <serialize.h>
#include <signet.h>
#include <tinyformat.h>
#include <tx_ser_params.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/readwritefile.h>
#include <util/syserror.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <system_error>
#include <tuple>

namespace node {
namespace {

/** The block's size with witness data, counted field by field without serializing it. */
unsigned int BlockSerializedSize(const CBlock& block)
{
    // The 80 bytes are the fixed header fields: version 4, two hashes of 32 each, then time, bits
    // and nonce of 4 each. The transaction count follows as a compact size, so a block with 300
    // transactions starts from 80 + 3 = 83 bytes.
    uint64_t size{80 + GetCompactSizeLength(block.vtx.size())};
    for (const CTransactionRef& tx : block.vtx) size += tx->ComputeSerializedSize();
    return static_cast<unsigned int>(size);
}

/**
 * Writes a block record into a reused buffer: the bytes of the generic serialization with
 * witnesses, written straight from the fields, so one pass over the block gives both its bytes
 * and its size. The buffer only grows, rarely once it has held a large block.
 */
class BlockRecordWriter
{
    std::vector<unsigned char>& m_buffer;
    unsigned char* m_out;
    unsigned char* m_end;

    // Makes room for n more bytes by the largest of three sizes: double the buffer, exactly what
    // is needed, or 1 MiB. An empty buffer asked for 4 bytes becomes 1 MiB; a full 1 MiB buffer
    // asked for 3 MiB becomes 4 MiB. The used length must be taken before the resize, since
    // resizing can move the storage and leave m_out and m_end pointing into freed memory.
    void Grow(size_t n)
    {
        const size_t used{Written()};
        m_buffer.resize(std::max({2 * m_buffer.size(), used + n, size_t{1} << 20}));
        m_out = m_buffer.data() + used;
        m_end = m_buffer.data() + m_buffer.size();
    }
    // Hands out the next n bytes for the caller to fill and moves the write position past them.
    // The pointer is good until the next Take, which may grow and so move the buffer; nothing may
    // keep it longer than that.
    unsigned char* Take(size_t n)
    {
        if (n > static_cast<size_t>(m_end - m_out)) [[unlikely]] Grow(n);
        unsigned char* const at{m_out};
        m_out += n;
        return at;
    }
    void U32(uint32_t v) { WriteLE32(Take(4), v); }
    // The source must not lie inside m_buffer, because Take may move that storage before the copy
    // starts.
    void Bytes(const unsigned char* src, size_t n)
    {
        unsigned char* const dst{Take(n)};
        // Mostly fields of a few bytes: copied inline rather than through a library call.
        if (n <= 16) {
            for (size_t i{0}; i < n; ++i) dst[i] = src[i];
        } else {
            std::memcpy(dst, src, n);
        }
    }
    // Writes a count in its shortest form, little-endian after a marker byte. 252 is the single
    // byte 252; 253 needs three bytes, 253 253 0; 515 (0x0203) becomes 253 3 2; 70000 takes five
    // bytes starting with 254. The limits have to agree with GetCompactSizeLength, or
    // BlockSerializedSize would count a different size than is written here.
    void CompactSize(uint64_t n)
    {
        if (n < 253) {
            *Take(1) = static_cast<unsigned char>(n);
        } else if (n <= 0xffff) {
            unsigned char* const at{Take(3)};
            at[0] = 253;
            at[1] = static_cast<unsigned char>(n);
            at[2] = static_cast<unsigned char>(n >> 8);
        } else if (n <= 0xffffffff) {
            unsigned char* const at{Take(5)};
            at[0] = 254;
            WriteLE32(at + 1, static_cast<uint32_t>(n));
        } else {
            unsigned char* const at{Take(9)};
            at[0] = 255;
            WriteLE64(at + 1, n);
        }
    }
    template <typename Container>
    void Sized(const Container& bytes)
    {
        CompactSize(bytes.size());
        Bytes(bytes.data(), bytes.size());
    }

    // Writes version, inputs, outputs, witness stacks and lock time in the order the generic
    // decoder reads them. The marker and flag appear exactly when the stacks are written further
    // down, so both places must use the same witness test.
    void Transaction(const CTransaction& tx)
    {
        const bool witness{tx.HasWitness()};
        U32(tx.version);
        if (witness) {
            unsigned char* const at{Take(2)};
            at[0] = 0x00; // marker: an empty input list to a decoder without witnesses
            at[1] = 0x01; // flag
        }
        CompactSize(tx.vin.size());
        for (const CTxIn& in : tx.vin) {
            Bytes(in.prevout.hash.data(), 32);
            U32(in.prevout.n);
            Sized(in.scriptSig);
            U32(in.nSequence);
        }
        CompactSize(tx.vout.size());
        for (const CTxOut& out : tx.vout) {
            // The amount is signed; the cast keeps its bit pattern, so even a negative value is
            // stored as its two's complement form.
            WriteLE64(Take(8), static_cast<uint64_t>(out.nValue));
            Sized(out.scriptPubKey);
        }
        // The stacks come in input order without a count of their own, because the number of
        // inputs is already known. An input without a witness still writes a zero item count,
        // otherwise the next input's stack would be read as its own.
        if (witness) {
            for (const CTxIn& in : tx.vin) {
                CompactSize(in.scriptWitness.stack.size());
                for (const std::vector<unsigned char>& item : in.scriptWitness.stack) Sized(item);
            }
        }
        U32(tx.nLockTime);
    }

public:
    // Starts at the front of the buffer and overwrites whatever an earlier block left there. The
    // buffer's present size counts as free room, which is why a reused buffer seldom has to grow.
    explicit BlockRecordWriter(std::vector<unsigned char>& buffer)
        : m_buffer{buffer}, m_out{buffer.data()}, m_end{buffer.data() + buffer.size()} {}

    // This is the length of the record so far, not the size of the buffer, which is usually
    // larger.
    size_t Written() const { return static_cast<size_t>(m_out - m_buffer.data()); }

    /** Message start and block size, then the block; returns the block's size. */
    uint32_t Record(const MessageStartChars& message_start, const CBlock& block)
    {
        Bytes(reinterpret_cast<const unsigned char*>(message_start.data()), message_start.size());
        Take(4); // the block size, filled in at the end
        U32(static_cast<uint32_t>(block.nVersion));
        Bytes(block.hashPrevBlock.data(), 32);
        Bytes(block.hashMerkleRoot.data(), 32);
        U32(block.nTime);
        U32(block.nBits);
        U32(block.nNonce);
        CompactSize(block.vtx.size());
        for (const CTransactionRef& tx : block.vtx) Transaction(*tx);
        // The stored size leaves out the 8 header bytes: with 293 bytes written, the size field
        // holds 285. This subtraction holds only for a writer that began at the front of the
        // buffer, so a writer serves one record.
        const size_t block_size{Written() - STORAGE_HEADER_BYTES};
        Assert(block_size <= std::numeric_limits<uint32_t>::max());
        // By offset: growing may have moved the buffer.
        WriteLE32(m_buffer.data() + message_start.size(), static_cast<uint32_t>(block_size));
        return static_cast<uint32_t>(block_size);
    }
};
} // namespace

// Widens the height and time ranges to take in one more block and leaves the byte size to the
// caller. An empty record has zeros as its first height and time, which no minimum would ever
// replace, hence the test for blocks == 0; the counter may go up only after both tests. Blocks at
// heights 120, 118 and 125 give the range 118 to 125.
void CBlockFileInfo::CountBlock(uint32_t height, uint64_t time)
{
    if (blocks == 0 || height_first > height) height_first = height;
    if (blocks == 0 || time_first > time) time_first = time;
    ++blocks;
    height_last = std::max(height_last, height);
    time_last = std::max(time_last, time);
}

std::string CBlockFileInfo::ToString() const
{
    return tinyformat::FormatToString("CBlockFileInfo(blocks=%u, size=%u, heights=%u...%u, time=%s...%s)", blocks, size, height_first, height_last,
                                      FormatIso8601Date(static_cast<int64_t>(time_first)), FormatIso8601Date(static_cast<int64_t>(time_last)));
}

std::ostream& operator<<(std::ostream& os, const BlockfileType& type)
{
    switch (type) {
    case BlockfileType::NORMAL: return os << "normal";
    case BlockfileType::ASSUMED: return os << "assumed";
    }
    os.setstate(std::ios_base::failbit);
    return os;
}

std::string BlockfileCursor::ToString() const
{
    return tinyformat::FormatToString("BlockfileCursor(file_num=%d, undo_height=%d)", file_num, undo_height);
}

// Proof of work puts its zero bytes at the far end of the stored hash, so the first 8 bytes stay
// evenly spread. Where size_t has 32 bits, the low half of them is used.
size_t BlockHasher::operator()(const uint256& hash) const
{
    return static_cast<size_t>(ReadLE64(hash.data()));
}

// Settles the key with which the directory's files are masked, for the life of the directory. It
// runs before the constructor's body opens the block tree database, so an index directory that
// this creates within the blocks directory cannot make a first start look like a used directory.
Obfuscation BlockManager::InitBlocksdirXorKey(const Options& opts)
{
    std::array<std::byte, Obfuscation::KEY_SIZE> key{};

    // Only a directory holding nothing but dot-files (a lock file, say) is fresh: files of an
    // earlier run were written unmasked, so they need the zero key.
    bool directory_is_new{true};
    for (const auto& entry : fs::directory_iterator{opts.blocks_dir}) {
        const std::string name{entry.path().filename().native()};
        if (!entry.is_regular_file() || !name.starts_with('.')) {
            directory_is_new = false;
            break;
        }
    }
    // When no random key is drawn, the initial key is kept and still written to the key file
    // below. Later starts then read that file instead of judging the directory again.
    if (opts.blocks_xor && directory_is_new) FastRandomContext{}.FillBytes(key);

    const fs::path xor_key_path{opts.blocks_dir / "xor.dat"};
    if (fs::exists(xor_key_path)) {
        // A stored key always wins: the files were masked with it.
        const auto opened{OpenForReading(xor_key_path, Readable::RegularFile, FinalLink::Refuse)};
        if (!opened) throw std::runtime_error{tinyformat::FormatToString("Unable to read XOR key file %s: %s", fs::PathToUtf8String(xor_key_path), opened.error().original)};
        // The key file is opened without a mask of its own, as the key has to be readable before
        // any masking can be set up.
        AutoFile xor_key_file{*opened};
        xor_key_file.read(key);
    } else {
        // Stored durably before any block file can exist: a block file that outlived its key after
        // a power loss would be read with the zero key and be lost.
        const std::string contents(reinterpret_cast<const char*>(key.data()), key.size());
        if (!WriteFileContents(xor_key_path, contents)) {
            throw std::runtime_error{tinyformat::FormatToString("Error closing XOR key file %s: %s", fs::PathToUtf8String(xor_key_path), FormatSystemError(errno))};
        }
    }

    const Obfuscation obfuscation{std::span<const std::byte, Obfuscation::KEY_SIZE>{key}};
    // Turning masking off cannot undo it in files already written, so a stored key that masks
    // stops the start-up with an error that names the key file.
    if (!opts.blocks_xor && obfuscation) {
        throw std::runtime_error{tinyformat::FormatToString(
            "The blocksdir XOR-key can not be disabled when a random key was already stored! Stored key: '%s', stored path: '%s'.",
            obfuscation.HexKey(), fs::PathToUtf8String(xor_key_path))};
    }
    LogInfo("Using obfuscation key for blocksdir *.dat files (%s): '%s'\n", fs::PathToUtf8String(opts.blocks_dir), obfuscation.HexKey());
    return obfuscation;
}

// Members are initialized in the order of their declaration, not of this list. The prune flag and
// the key are read from opts and must therefore be declared before m_options, which moves opts
// away; the two file sequences use m_options and must come after it.
BlockManager::BlockManager(const util::SignalInterrupt& interrupt, Options opts)
    : m_prune_enabled{opts.prune_target_bytes != 0},
      m_blocks_obfuscation{InitBlocksdirXorKey(opts)},
      m_options{std::move(opts)},
      m_block_file_sequence{m_options.blocks_dir, "blk", m_options.fast_prune ? BLOCKFILE_CHUNK_SIZE_FAST_PRUNE : BLOCKFILE_CHUNK_SIZE, m_options.disk_space_check},
      m_undo_file_sequence{m_options.blocks_dir, "rev", UNDOFILE_CHUNK_SIZE, m_options.disk_space_check},
      m_interrupt{interrupt}
{
    m_block_tree_database = std::make_unique<kernel::BlockTreeDB>(m_options.block_tree_params);
    if (m_options.block_tree_params.wipe_existing) {
        // A restart before the reindex finished must go on with it.
        m_block_tree_database->SetReindexing(true);
        m_all_blockfiles_indexed = false;
        // A pruned node can only reindex the unbroken run of block files it still has.
        if (m_prune_enabled) CleanupBlockRevFiles();
    }
}

// Starting from 0 gives a usable answer even when the snapshot's cursor is unset. Callers add 1 to
// get a file number above both cursors.
int BlockManager::HighestCursorFile() const
{
    int highest{0};
    for (const auto& cursor : m_blockfile_cursors) {
        if (cursor) highest = std::max(highest, cursor->file_num);
    }
    return highest;
}

// The snapshot's base block itself counts as assumed: with a snapshot at height 800, height 799 is
// normal and 800 is assumed. Without a snapshot all heights are normal.
BlockfileType BlockManager::CursorTypeForHeight(int height) const
{
    return m_snapshot_height && height >= *m_snapshot_height ? BlockfileType::ASSUMED : BlockfileType::NORMAL;
}

std::optional<BlockfileCursor> BlockManager::BlockfileCursorForTesting(BlockfileType type)
{
    std::lock_guard lock{cs_LastBlockFile};
    return m_blockfile_cursors[static_cast<size_t>(type)];
}

// Works in a fixed order: choose the cursor for the height, move on to a new file if the record
// does not fit, flush the file left behind, reserve disk space, and count the block last. nAddSize
// includes the 8 header bytes, and the returned position is where that header starts, not the
// block.
FlatFilePos BlockManager::FindNextBlockPos(unsigned int nAddSize, unsigned int height, uint64_t time)
{
    std::lock_guard lock{cs_LastBlockFile};

    const BlockfileType chain_type{CursorTypeForHeight(static_cast<int>(height))};
    std::optional<BlockfileCursor>& cursor{m_blockfile_cursors[static_cast<size_t>(chain_type)]};
    if (!cursor) {
        // Only the snapshot's cursor starts unset; its blocks begin a file above every file in use.
        Assert(chain_type == BlockfileType::ASSUMED);
        cursor = BlockfileCursor{HighestCursorFile() + 1, 0};
        LogDebug(KXLog::BLOCKSTORAGE, "[%s] initializing blockfile cursor to %s\n", chain_type, cursor->ToString());
    }
    const int last_blockfile{cursor->file_num};
    int file{last_blockfile};
    // File numbers index this list directly, so it must reach the cursor's file before any record
    // in it is read.
    if (m_blockfile_info.size() <= static_cast<size_t>(file)) m_blockfile_info.resize(file + 1);

    unsigned int max_blockfile_size{MAX_BLOCKFILE_SIZE};
    if (m_options.fast_prune) {
        max_blockfile_size = MAX_BLOCKFILE_SIZE_FAST_PRUNE;
        // A record this large only fits alone into an empty file.
        if (nAddSize >= max_blockfile_size) max_blockfile_size = nAddSize + 1;
    }
    Assert(nAddSize < max_blockfile_size);

    // Stays false when no file is left behind, or when undo records for the old file are still to
    // come. If its highest block is 500 and the cursor's undo height is 500 too, the undo file can
    // be cut to size now; with an undo height of 480 it has to stay open.
    bool finalize_undo{false};
    // Reaching the limit exactly already counts as full. With the limit at 134217728 and 134000000
    // bytes used, a record of 217727 bytes still fits, while one of 217728 goes to a new file.
    // With fast pruning and an oversized record the limit is nAddSize + 1, which even one used
    // byte reaches, so that record gets an empty file.
    while (m_blockfile_info[file].size + nAddSize >= max_blockfile_size) {
        // The undo file is complete once its last undo record (of height_last) is written.
        finalize_undo = m_blockfile_info[file].height_last == static_cast<uint32_t>(cursor->undo_height);
        // Always above both cursors, so the two kinds never share a file and no cursor moves back.
        file = HighestCursorFile() + 1;
        cursor = BlockfileCursor{file, 0};
        if (m_blockfile_info.size() <= static_cast<size_t>(file)) m_blockfile_info.resize(file + 1);
    }
    const FlatFilePos pos{file, m_blockfile_info[file].size};

    if (file != last_blockfile) {
        LogDebug(KXLog::BLOCKSTORAGE, "Leaving block file %i: %s (onto %i) (height %i)\n", last_blockfile, m_blockfile_info[last_blockfile].ToString(), file, height);
        // A failed flush of the old file is logged and the new block is stored all the same; the
        // flush methods have already notified of the error themselves.
        if (!SyncBlockFile(last_blockfile, /*finalize=*/true, finalize_undo)) {
            LogWarning("Failed to flush previous block file %05i (finalize=1, finalize_undo=%i) before opening new block file %05i\n",
                       last_blockfile, finalize_undo ? 1 : 0, file);
        }
        cursor = BlockfileCursor{file, 0};
    }

    // Reserve before counting: a full disk must leave the record as it was, or a later flush
    // would persist a block that was never stored.
    bool out_of_space{false};
    const size_t bytes_allocated{m_block_file_sequence.Allocate(pos, nAddSize, out_of_space)};
    if (out_of_space) {
        m_options.notifications.fatalError(tinyformat::FormatBilingual("Disk space is too low!"));
        return {};
    }
    // Many records fit into space reserved earlier and allocate nothing. The prune check is thus
    // requested when the file really takes more disk, not for each block.
    if (bytes_allocated != 0 && IsPruneMode()) m_prune_check_pending = true;

    // From here on the record claims the reserved bytes, so the next call starts after them.
    // Marking the file dirty gets the changed record into the next write of the index.
    m_blockfile_info[file].CountBlock(height, time);
    m_blockfile_info[file].size += nAddSize;
    m_dirty_file_numbers.insert(file);
    return pos;
}

bool BlockManager::SyncBlockFile(int blockfile_num, bool finalize, bool finalize_undo)
{
    std::lock_guard lock{cs_LastBlockFile};
    if (m_blockfile_info.empty()) return true;
    Assert(static_cast<int>(m_blockfile_info.size()) > blockfile_num);

    // One failure does not stop the other flush: both files are attempted and the result tells
    // whether all that was asked for succeeded.
    bool success{true};
    if (!m_block_file_sequence.Flush(FlatFilePos{blockfile_num, m_blockfile_info[blockfile_num].size}, finalize)) {
        m_options.notifications.flushError(tinyformat::FormatBilingual("Flushing block file to disk failed. This is likely the result of an I/O error."));
        success = false;
    }
    // A block file finalized before its undo file is complete leaves the undo file open for the
    // undo records still to come; the last of them finalizes it.
    if (!finalize || finalize_undo) {
        if (!SyncUndoFile(blockfile_num, finalize_undo)) success = false;
    }
    return success;
}

bool BlockManager::SyncUndoFile(int blockfile_num, bool finalize)
{
    std::lock_guard lock{cs_LastBlockFile};
    // The used size is passed as the position, and when finalizing it is where the file is cut,
    // dropping reserved space that was never filled. The lookup throws std::out_of_range for a
    // file number without a record.
    if (!m_undo_file_sequence.Flush(FlatFilePos{blockfile_num, m_blockfile_info.at(blockfile_num).undo_size}, finalize)) {
        m_options.notifications.flushError(tinyformat::FormatBilingual("Flushing undo file to disk failed. This is likely the result of an I/O error."));
        return false;
    }
    return true;
}

bool BlockManager::SyncTipBlockFile(int tip_height)
{
    std::lock_guard lock{cs_LastBlockFile};
    const auto& cursor{m_blockfile_cursors[static_cast<size_t>(CursorTypeForHeight(tip_height))]};
    // A snapshot is loaded but none of its blocks is stored yet.
    if (!cursor) return true;
    return SyncBlockFile(cursor->file_num, /*finalize=*/false, /*finalize_undo=*/false);
}

// Does for a block already on disk what FindNextBlockPos does for a new one, without reserving or
// writing anything. The cursor moves to the block's file, so that later blocks are appended after
// the ones found.
void BlockManager::AccountBlockInFile(const CBlock& block, unsigned int height, const FlatFilePos& pos)
{
    std::lock_guard lock{cs_LastBlockFile};
    const unsigned int added{BlockSerializedSize(block)};
    std::optional<BlockfileCursor>& cursor{m_blockfile_cursors[static_cast<size_t>(CursorTypeForHeight(static_cast<int>(height)))]};
    // Only forward: blocks found by a reindex come file by file.
    if (!cursor || cursor->file_num < pos.nFile) cursor = BlockfileCursor{pos.nFile, 0};

    const auto file{static_cast<size_t>(pos.nFile)};
    if (m_blockfile_info.size() <= file) m_blockfile_info.resize(file + 1);
    CBlockFileInfo& info{m_blockfile_info[file]};
    info.CountBlock(height, block.nTime);
    // pos is past the record header, so the 8 bytes are already included: a block of 285 bytes at
    // position 8 ends at 293, the same size that WriteBlock's path would record. The maximum keeps
    // the end in place when an earlier block of the file is counted later.
    info.size = std::max(info.size, pos.nPos + added);
    m_dirty_file_numbers.insert(pos.nFile);
}

// Serializes first, because the place for a record can be chosen only once its size is known. A
// null position is returned on failure, and callers must test for it before putting the position
// into an index entry.
FlatFilePos BlockManager::WriteBlock(const CBlock& block, int height)
{
    // The record is written whole into a reused buffer, which gives its size, and the file gets
    // one masked write. The buffer never shrinks: bytes past the record are stale.
    BlockRecordWriter writer{m_block_write_buffer};
    const uint32_t block_size{writer.Record(GetParams().messageStart, block)};
    const size_t record_size{writer.Written()};
    const std::span<std::byte> record{std::as_writable_bytes(std::span{m_block_write_buffer}).first(record_size)};
    FlatFilePos pos{FindNextBlockPos(block_size + STORAGE_HEADER_BYTES, static_cast<unsigned int>(height), block.nTime)};
    if (pos.IsNull()) {
        LogError("FindNextBlockPos failed for %s while writing block", pos.ToString());
        return {};
    }
    AutoFile file{OpenBlockFile(pos, /*read_only=*/false)};
    if (!file.HasFile()) {
        LogError("OpenBlockFile failed for %s while writing block", pos.ToString());
        m_options.notifications.fatalError(tinyformat::FormatBilingual("Failed to write block."));
        return {};
    }
    // Masks the buffer in place: it is serialized afresh for every block.
    file.write_buffer(record);
    // Moves from the record's start to the block's first byte, which is the position that index
    // entries hold and ReadRawBlock takes.
    pos.nPos += STORAGE_HEADER_BYTES;
    // Buffered bytes may reach the disk only at the close, so its result decides whether the block
    // counts as written.
    if (file.Close() != 0) {
        LogError("Failed to close block file %s: %s", pos.ToString(), FormatSystemError(errno));
        m_options.notifications.fatalError(tinyformat::FormatBilingual("Failed to close file when writing block."));
        return {};
    }
    return pos;
}

// Collects the places to scan under the lock and scans the files after releasing it. With records
// for files 0 to 4, cursors at 3 and 4, and files 5 and 6 on disk, the scan covers files 3 and 4
// from their recorded sizes and files 5 and 6 from offset 0.
std::vector<FlatFilePos> BlockManager::FindUnrecordedBlocks()
{
    const auto exists{[this](int file_num) {
        // With an error code the test does not throw; a file that cannot be examined counts as
        // absent, which also ends the search for later files.
        std::error_code error;
        return fs::exists(BlockFilePath(FlatFilePos{file_num, 0}), error);
    }};
    std::vector<FlatFilePos> starts;
    {
        std::lock_guard lock{cs_LastBlockFile};
        for (const auto& cursor : m_blockfile_cursors) {
            if (cursor && static_cast<size_t>(cursor->file_num) < m_blockfile_info.size() && exists(cursor->file_num)) {
                starts.emplace_back(cursor->file_num, m_blockfile_info[cursor->file_num].size);
            }
        }
        // A cursor that moved on after the index's last write left files that have no record yet.
        for (int n{static_cast<int>(m_blockfile_info.size())}; exists(n); ++n) starts.emplace_back(n, 0);
    }
    // The cursors are visited by kind, and the snapshot's cursor may have the lower file number,
    // so the starts are put into file order here. Two starts never share a file, since the cursors
    // use different ones and the later files lie beyond the records.
    std::sort(starts.begin(), starts.end(), [](const FlatFilePos& a, const FlatFilePos& b) { return a.nFile < b.nFile; });
    std::vector<FlatFilePos> found;
    for (const FlatFilePos& start : starts) FindRecordsFrom(start, found);
    return found;
}

// Hops from record to record by the stored sizes without decoding the blocks. In a file of 1000
// bytes scanned from 0, a first size of 285 gives data position 8 and puts the next header at 293;
// a size of 900 there would end at 1201, past the file, and stops the scan.
void BlockManager::FindRecordsFrom(const FlatFilePos& start, std::vector<FlatFilePos>& found) const
{
    // No block is larger serialized than its weight.
    constexpr uint32_t min_size{80};
    constexpr uint32_t max_size{MAX_BLOCK_WEIGHT};
    AutoFile file{OpenBlockFile(FlatFilePos{start.nFile, 0}, /*read_only=*/true)};
    if (!file.HasFile()) return;
    const size_t found_before{found.size()};
    try {
        const uint64_t length{static_cast<uint64_t>(file.size())};
        // Offsets are kept in 64 bits so that adding a size read from disk cannot wrap around.
        // Positions are stored in 32 bits, which is why a record ending beyond that range is not
        // reported either.
        uint64_t pos{start.nPos};
        while (pos + STORAGE_HEADER_BYTES <= length) {
            file.seek(static_cast<int64_t>(pos), SEEK_SET);
            MessageStartChars message_start;
            uint32_t size;
            file >> message_start >> size;
            if (message_start != GetParams().messageStart || size < min_size || size > max_size) break;
            const uint64_t end{pos + STORAGE_HEADER_BYTES + size};
            if (end > length || end > std::numeric_limits<uint32_t>::max()) {
                LogInfo("Block file blk%05u.dat ends in a block record cut short at offset %u; it is left out", static_cast<unsigned int>(start.nFile), pos);
                break;
            }
            found.emplace_back(start.nFile, static_cast<unsigned int>(pos + STORAGE_HEADER_BYTES));
            pos = end;
        }
    } catch (const std::exception& e) {
        LogWarning("Reading block file blk%05u.dat after its recorded end failed: %s", static_cast<unsigned int>(start.nFile), e.what());
    }
    if (found.size() > found_before) {
        LogInfo("Block file blk%05u.dat holds %u block records after offset %u, which the block index does not record",
                static_cast<unsigned int>(start.nFile), found.size() - found_before, start.nPos);
    }
}

// Reads the header in front of the block first and checks it before trusting the size it gives.
// The kept file handles return the bytes as stored, so unmasking happens here and not in a stream
// as with OpenBlockFile.
BlockManager::ReadRawBlockResult BlockManager::ReadRawBlock(const FlatFilePos& pos, std::optional<std::pair<size_t, size_t>> part) const
{
    if (pos.nPos < STORAGE_HEADER_BYTES) {
        // No room for a record header before it; the null position lands here too.
        LogError("Failed for %s while reading raw block storage header", pos.ToString());
        return util::Unexpected{ReadRawError::ReadFailed};
    }
    const FlatFileReaders::File file{m_block_readers.Open(pos.nFile)};
    if (!file) {
        LogError("OpenBlockFile failed for %s while reading raw block", pos.ToString());
        return util::Unexpected{ReadRawError::ReadFailed};
    }
    const auto read{[&](uint64_t offset, std::span<std::byte> dst) {
        switch (file.Read(offset, dst)) {
        case FlatFileReaders::ReadResult::Done:
            // The mask depends on the place in the file, so the file offset is passed, not an
            // index into dst. This is what lets a part from the middle of a block be unmasked by
            // itself.
            m_blocks_obfuscation.Apply(dst, offset);
            return true;
        case FlatFileReaders::ReadResult::EndOfFile:
            LogError("Read from block file failed: %s for %s while reading raw block", "AutoFile::read: end of file", pos.ToString());
            return false;
        case FlatFileReaders::ReadResult::Failed:
            LogError("Read from block file failed: %s for %s while reading raw block", "AutoFile::read: fread failed", pos.ToString());
            return false;
        }
        return false;
    }};
    std::array<std::byte, STORAGE_HEADER_BYTES> header;
    if (!read(pos.nPos - STORAGE_HEADER_BYTES, header)) return util::Unexpected{ReadRawError::ReadFailed};
    MessageStartChars blk_start;
    std::memcpy(blk_start.data(), header.data(), blk_start.size());
    const uint32_t blk_size{ReadLE32(UCharCast(header.data()) + blk_start.size())};
    if (blk_start != GetParams().messageStart) {
        LogError("Block magic mismatch for %s: %s versus expected %s while reading raw block", pos.ToString(), HexEncode(blk_start),
                 HexEncode(GetParams().messageStart));
        return util::Unexpected{ReadRawError::ReadFailed};
    }
    // The limit is tested before memory is reserved, so a damaged size field cannot ask for
    // gigabytes.
    if (blk_size > MAX_STORED_BLOCK_SIZE) {
        LogError("Block data is larger than maximum deserialization size for %s: %s versus %s while reading raw block", pos.ToString(), blk_size,
                 MAX_STORED_BLOCK_SIZE);
        return util::Unexpected{ReadRawError::ReadFailed};
    }
    size_t offset{0}, size{blk_size};
    if (part) {
        std::tie(offset, size) = *part;
        // For a block of 285 bytes, the part (280, 5) is accepted, (280, 6) runs past the end, and
        // a part of length 0 is refused wherever it starts. The middle test comes before the
        // addition because offset + size could otherwise wrap to a small number and pass.
        if (size == 0 || offset > std::numeric_limits<size_t>::max() - size || offset + size > blk_size) {
            return util::Unexpected{ReadRawError::PartOutOfRange};
        }
    }
    // A part of a large block costs one small read.
    try {
        std::vector<std::byte> data(size);
        if (!read(uint64_t{pos.nPos} + offset, data)) return util::Unexpected{ReadRawError::ReadFailed};
        return data;
    } catch (const std::bad_alloc& e) {
        LogError("Read from block file failed: %s for %s while reading raw block", e.what(), pos.ToString());
        return util::Unexpected{ReadRawError::ReadFailed};
    }
}

bool BlockManager::ReadBlock(CBlock& block, const FlatFilePos& pos, const std::optional<uint256>& expected_hash) const
{
    // The caller's block is emptied first, so nothing of its former content survives a failure.
    // After a failed decode or check it may hold part or all of what was read, so it is to be used
    // only when true is returned.
    block = CBlock{};
    const ReadRawBlockResult block_data{ReadRawBlock(pos)};
    if (!block_data) return false;
    try {
        SpanReader reader{*block_data};
        reader >> TX_SER_WITH_WITNESS(block);
    } catch (const std::exception& e) {
        LogError("Deserialize or I/O error - %s at %s while reading block", e.what(), pos.ToString());
        return false;
    }
    const uint256 hash{block.GetHash()};
    // Work is checked against the target that the block itself states, which shows that the header
    // is intact but not that it is the wanted block. That is what the comparison with
    // expected_hash is for.
    if (!CheckProofOfWork(hash, block.nBits, GetParams().consensus)) {
        LogError("Errors in block header at %s while reading block", pos.ToString());
        return false;
    }
    if (GetParams().consensus.signetBlocks && !CheckSignetBlockSolution(block, GetParams().consensus)) {
        LogError("Errors in block solution at %s while reading block", pos.ToString());
        return false;
    }
    if (expected_hash && hash != *expected_hash) {
        LogError("GetHash() doesn't match index at %s while reading block (%s != %s)", pos.ToString(), hash.ToString(), expected_hash->ToString());
        return false;
    }
    return true;
}

bool BlockManager::ReadBlock(CBlock& block, const CBlockIndex& index) const
{
    FlatFilePos pos;
    {
        // The lock covers just the copying of the position and is released before the slow file
        // read. If the entry has no data, pos stays null and ReadRawBlock turns it down, so that
        // case ends in false as well.
        std::lock_guard lock{cs_main};
        if (index.nStatus & BLOCK_HAVE_DATA) pos = FlatFilePos{index.nFile, index.nDataPos};
    }
    return ReadBlock(block, pos, index.GetBlockHash());
}

AutoFile BlockManager::OpenBlockFile(const FlatFilePos& pos, bool read_only) const
{
    return AutoFile{m_block_file_sequence.Open(pos, read_only), m_blocks_obfuscation};
}

AutoFile BlockManager::OpenUndoFile(const FlatFilePos& pos, bool read_only) const
{
    return AutoFile{m_undo_file_sequence.Open(pos, read_only), m_blocks_obfuscation};
}

fs::path BlockManager::BlockFilePath(const FlatFilePos& pos) const
{
    return m_block_file_sequence.FileName(pos);
}

CBlockFileInfo BlockManager::BlockFileInfoAt(size_t file_num)
{
    std::lock_guard lock{cs_LastBlockFile};
    // The copy is made while the lock is held, so the fields of the record belong together.
    return m_blockfile_info.at(file_num);
}

CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash)
{
    const auto it{m_block_index.find(hash)};
    return it == m_block_index.end() ? nullptr : &it->second;
}

const CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash) const
{
    const auto it{m_block_index.find(hash)};
    return it == m_block_index.end() ? nullptr : &it->second;
}

bool BlockManager::IsBlockDataPruned(const CBlockIndex& block) const
{
    // A transaction count above 0 shows that the block was once received in full; an entry known
    // just by its header has 0 and is not reported as pruned.
    return m_have_pruned && !(block.nStatus & BLOCK_HAVE_DATA) && block.nTx > 0;
}

const CBlockIndex* BlockManager::FirstBlockWithStatus(const CBlockIndex& upper_block, uint32_t status_mask, const CBlockIndex* lower_block) const
{
    const CBlockIndex* last_block{&upper_block};
    Assert((last_block->nStatus & status_mask) == status_mask);
    // The loop tests the predecessor before stepping to it, so last_block has all the wanted bits
    // at every moment. Walking down from height 10 when height 4 lacks a bit returns height 5;
    // with lower_block at height 7 the walk ends there.
    while (last_block->pprev != nullptr && (last_block->pprev->nStatus & status_mask) == status_mask) {
        if (lower_block != nullptr) {
            // lower_block must be an ancestor of upper_block.
            Assert(last_block->nHeight >= lower_block->nHeight);
            if (last_block == lower_block) return lower_block;
        }
        last_block = last_block->pprev;
    }
    return last_block;
}

bool BlockManager::HasDataForRange(const CBlockIndex& upper_block, const CBlockIndex& lower_block, uint32_t status_mask) const
{
    if (!(upper_block.nStatus & status_mask)) return false;
    const CBlockIndex* first_block{FirstBlockWithStatus(upper_block, status_mask, &lower_block)};
    // The genesis block never has undo data, so a walk asking for it stops at height 1.
    if ((status_mask & BLOCK_HAVE_UNDO) && lower_block.nHeight == 0 && first_block->nHeight == 1) {
        // Asked for data and undo, the undo bit is dropped for genesis, and its data bit decides
        // whether the range is complete.
        return first_block->pprev != nullptr && (first_block->pprev->nStatus & (status_mask & ~BLOCK_HAVE_UNDO));
    }
    // If the run breaks above lower_block, the walk ends at a higher entry and the pointers
    // differ. Comparing pointers is enough because each hash has a single entry in the map.
    return first_block == &lower_block;
}

void BlockManager::SetPruneLock(const std::string& name, PruneLock lock)
{
    m_prune_lock_map[name] = lock;
}

void BlockManager::RemovePruneLock(const std::string& name)
{
    m_prune_lock_map.erase(name);
}

} // namespace node
