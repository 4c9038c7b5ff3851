// Undo records beside the block files: writing, reserving room and reading them back with their
// checksum (declared in node/blockstorage.h).
#include <node/blockstorage.h>

#include <compressor.h>
#include <crypto/common.h>
#include <hash.h>
#include <logging.h>
#include <span.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/syserror.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace node {
namespace {
/** Message start and payload size before the payload, the checksum after it. */
constexpr unsigned int UNDO_DATA_DISK_OVERHEAD{4 + 4 + 32};
constexpr uint32_t UNDO_BUFFER_SIZE{0x10000};
/** A damaged size field costs at most this much memory beyond what the file holds. */
constexpr size_t UNDO_READ_STEP{size_t{1} << 24};

/** Reads `bytes` bytes through read, in steps so that the buffer never outgrows the file by more than one step. */
template <typename ReadFn>
std::vector<std::byte> ReadUndoRecord(ReadFn&& read, size_t bytes)
{
    std::vector<std::byte> record;
    while (record.size() < bytes) {
        const size_t step{std::min(bytes - record.size(), UNDO_READ_STEP)};
        record.resize(record.size() + step);
        read(std::span{record}.last(step));
    }
    return record;
}

/**
 * Decodes an undo payload straight from memory, with the format and the failures of CBlockUndo's
 * serialization (TxInUndoFormatter over a SpanReader): the same values, and for bad input the same
 * StreamError texts at the same points, without a stream call per field.
 */
class UndoPayloadDecoder
{
    const unsigned char* m_at;
    const unsigned char* const m_end;

    size_t Left() const { return static_cast<size_t>(m_end - m_at); }
    const unsigned char* Take(size_t n)
    {
        if (n > Left()) throw StreamError("SpanReader::read(): end of data");
        const unsigned char* const at{m_at};
        m_at += n;
        return at;
    }
    uint8_t Byte() { return *Take(1); }

    uint64_t CompactSize()
    {
        const uint8_t first{Byte()};
        if (first < 253) return first;
        uint64_t n;
        if (first == 253) {
            const unsigned char* const p{Take(2)};
            n = uint64_t{p[0]} | (uint64_t{p[1]} << 8);
            if (n < 253) throw StreamError("non-canonical ReadCompactSize()");
            return n;
        } else if (first == 254) {
            n = ReadLE32(Take(4));
            if (n < 0x10000) throw StreamError("non-canonical ReadCompactSize()");
        } else {
            n = ReadLE64(Take(8));
            if (n < 0x100000000) throw StreamError("non-canonical ReadCompactSize()");
        }
        if (n > COMPACT_SIZE_LIMIT) throw StreamError("ReadCompactSize(): size too large");
        return n;
    }

    /** The value of a VarInt of up to three bytes at m_at; its length, or 0 when longer or cut off. */
    template <typename I>
    static std::pair<I, size_t> ShortVarInt(const unsigned char* at, size_t left)
    {
        if (left < 3) return {0, 0};
        const uint8_t b0{at[0]}, b1{at[1]}, b2{at[2]};
        // Continuation groups count one up, so each value has one encoding.
        const I one{b0};
        const I two{static_cast<I>(((I{b0} & 0x7F) + 1) << 7 | (b1 & 0x7F))};
        const I three{static_cast<I>((two + 1) << 7 | (b2 & 0x7F))};
        const unsigned c0{unsigned{b0} >> 7u}, c1{unsigned{b1} >> 7u}, c2{unsigned{b2} >> 7u};
        if (c0 & c1 & c2) return {0, 0};
        // Picked by flags, not by branches: lengths alternate unpredictably from field to field.
        return {c0 ? (c1 ? three : two) : one, 1 + c0 + (c0 & c1)};
    }

    /** Any VarInt, with ReadVarInt's checks and texts. */
    template <typename I>
    [[gnu::noinline]] I LongVarInt()
    {
        constexpr I max{std::numeric_limits<I>::max()};
        I n{0};
        while (true) {
            const uint8_t b{Byte()};
            if (n > (max >> 7)) throw StreamError("ReadVarInt(): size too large");
            n = static_cast<I>((n << 7) | (b & 0x7F));
            if (!(b & 0x80)) return n;
            if (n == max) throw StreamError("ReadVarInt(): size too large");
            n++;
        }
    }

    template <typename I>
    I VarInt()
    {
        // Up to three bytes, nearly every value of an undo record, without the loop; none of them
        // can exceed 32 bits.
        const auto [value, length]{ShortVarInt<I>(m_at, Left())};
        if (length != 0) [[likely]] {
            m_at += length;
            return value;
        }
        return LongVarInt<I>();
    }

    void Script(CScript& script)
    {
        const auto code{VarInt<uint32_t>()};
        if (code < NUM_SPECIAL_SCRIPTS) {
            const unsigned int payload_size{SpecialScriptSize(code)};
            const unsigned char* const payload{Take(payload_size)};
            if (!DecompressTxOutScript(script, code, std::span{payload, payload_size})) ReplaceWithOpReturn(script);
            return;
        }
        const uint32_t size{code - NUM_SPECIAL_SCRIPTS};
        if (size > MAX_SCRIPT_SIZE) {
            ReplaceWithOpReturn(script);
            if (size > Left()) throw StreamError("SpanReader::ignore(): end of data");
            m_at += size;
            return;
        }
        const unsigned char* const bytes{Take(size)};
        script.assign(bytes, bytes + size);
    }

    void SpentCoin(Coin& coin)
    {
        const auto code{VarInt<uint32_t>()};
        // Tested from the local, not the bit-field: reading back a field just stored in two parts
        // stalls the processor.
        const uint32_t height{code >> 1};
        if (height > 0) (void)VarInt<uint32_t>();
        coin.nHeight = height;
        coin.fCoinBase = code & 1;
        coin.out.nValue = static_cast<CAmount>(DecompressCoinAmount(VarInt<uint64_t>()));
        Script(coin.out.scriptPubKey);
    }

    /** n elements read by read_one, reserved no further than the bytes left could hold. */
    template <typename V, typename ReadOne>
    void Elements(V& v, size_t min_bytes, ReadOne read_one)
    {
        const uint64_t n{CompactSize()};
        v.clear();
        v.reserve(static_cast<size_t>(std::min<uint64_t>(n, Left() / min_bytes)));
        for (uint64_t i{0}; i < n; ++i) read_one(v.emplace_back());
    }

public:
    explicit UndoPayloadDecoder(std::span<const std::byte> payload)
        : m_at{UCharCast(payload.data())}, m_end{UCharCast(payload.data()) + payload.size()} {}

    bool empty() const { return m_at == m_end; }

    void BlockUndo(CBlockUndo& undo)
    {
        // A spent coin takes at least three bytes (code, amount, script), a transaction one.
        Elements(undo.vtxundo, 1, [&](CTxUndo& tx) { Elements(tx.vprevout, 3, [&](Coin& coin) { SpentCoin(coin); }); });
    }
};
} // namespace

std::function<void(uint32_t)> g_block_undo_read_hook;

bool BlockManager::FindUndoPos(BlockValidationState& state, int nFile, FlatFilePos& pos, unsigned int nAddSize)
{
    pos.nFile = nFile;
    std::lock_guard lock{cs_LastBlockFile};
    CBlockFileInfo& info{m_blockfile_info.at(static_cast<size_t>(nFile))};
    pos.nPos = info.undo_size;
    // Reserve before counting, as for block records: a full disk must not leave bytes counted that
    // were never written.
    bool out_of_space{false};
    const size_t bytes_allocated{m_undo_file_sequence.Allocate(pos, nAddSize, out_of_space)};
    if (out_of_space) return FatalError(m_options.notifications, state, tinyformat::FormatBilingual("Disk space is too low!"));
    if (bytes_allocated != 0 && IsPruneMode()) m_prune_check_pending = true;
    info.undo_size += nAddSize;
    m_dirty_file_numbers.insert(nFile);
    return true;
}

bool BlockManager::WriteBlockUndo(const CBlockUndo& blockundo, BlockValidationState& state, CBlockIndex& block)
{
    const BlockfileType type{CursorTypeForHeight(block.nHeight)};
    {
        std::lock_guard lock{cs_LastBlockFile};
        Assert(m_blockfile_cursors[static_cast<size_t>(type)].has_value());
    }
    if ((block.nStatus & BLOCK_HAVE_UNDO) && block.nFile != -1) return true;
    // The checksum covers the predecessor's hash; the genesis block has no undo record.
    Assert(block.pprev != nullptr);

    const unsigned int undo_size{static_cast<unsigned int>(GetSerializeSize(blockundo))};
    FlatFilePos pos;
    if (!FindUndoPos(state, block.nFile, pos, undo_size + UNDO_DATA_DISK_OVERHEAD)) {
        LogError("FindUndoPos failed for %s while writing block undo", pos.ToString());
        return false;
    }
    AutoFile file{OpenUndoFile(pos)};
    if (!file.HasFile()) {
        LogError("OpenUndoFile failed for %s while writing block undo", pos.ToString());
        return FatalError(m_options.notifications, state, tinyformat::FormatBilingual("Failed to write undo data."));
    }
    // Block connection only handles false: a failed write must not escape as an exception.
    try {
        BufferedFileWriter writer{file, UNDO_BUFFER_SIZE};
        writer << GetParams().messageStart << undo_size;
        pos.nPos += STORAGE_HEADER_BYTES;
        HashWriter hasher;
        hasher << block.pprev->GetBlockHash() << blockundo;
        writer << blockundo << hasher.GetHash();
        writer.flush();
    } catch (const std::exception& e) {
        LogError("Failed to write block undo %s: %s", pos.ToString(), e.what());
        return FatalError(m_options.notifications, state, tinyformat::FormatBilingual("Failed to write undo data."));
    }
    if (file.Close() != 0) {
        LogError("Failed to close block undo file %s: %s", pos.ToString(), FormatSystemError(errno));
        return FatalError(m_options.notifications, state, tinyformat::FormatBilingual("Failed to close block undo file."));
    }

    {
        std::lock_guard lock{cs_LastBlockFile};
        std::optional<BlockfileCursor>& cursor{m_blockfile_cursors[static_cast<size_t>(type)]};
        m_undo_files_to_commit.insert(pos.nFile);
        // Undo records arrive in height order: the record of an older file's last height completes it.
        if (pos.nFile < cursor->file_num && static_cast<uint32_t>(block.nHeight) == m_blockfile_info[pos.nFile].height_last) {
            if (!SyncUndoFile(pos.nFile, /*finalize=*/true)) {
                LogWarning("Failed to flush undo file %05i\n", pos.nFile);
            } else {
                m_undo_files_to_commit.erase(pos.nFile);
            }
        } else if (pos.nFile == cursor->file_num && block.nHeight > cursor->undo_height) {
            cursor->undo_height = block.nHeight;
        }
    }
    block.nUndoPos = pos.nPos;
    block.nStatus |= BLOCK_HAVE_UNDO;
    m_dirty_block_entries.insert(&block);
    return true;
}

namespace {
/** Where an entry's undo record starts and the hash its checksum covers; the null position for none. */
std::pair<FlatFilePos, uint256> UndoRecordPlace(const CBlockIndex& index)
{
    std::lock_guard lock{cs_main};
    // Without a predecessor there is no checksum to verify: treat it as no undo data.
    if ((index.nStatus & BLOCK_HAVE_UNDO) && index.pprev != nullptr) {
        return {FlatFilePos{index.nFile, index.nUndoPos}, index.pprev->GetBlockHash()};
    }
    return {};
}
} // namespace

std::optional<uint32_t> BlockManager::ReadBlockUndoSize(const CBlockIndex& index) const
{
    const FlatFilePos pos{UndoRecordPlace(index).first};
    if (pos.IsNull() || pos.nPos < sizeof(uint32_t)) return std::nullopt;
    const FlatFileReaders::File file{m_undo_readers.Open(pos.nFile)};
    if (!file) return std::nullopt;
    const uint64_t at{pos.nPos - sizeof(uint32_t)};
    std::array<std::byte, sizeof(uint32_t)> size_field;
    if (file.Read(at, size_field) != FlatFileReaders::ReadResult::Done) return std::nullopt;
    m_blocks_obfuscation.Apply(size_field, at);
    return ReadLE32(UCharCast(size_field.data()));
}

bool BlockManager::ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index) const
{
    blockundo = CBlockUndo{};
    const auto [pos, prev_hash]{UndoRecordPlace(index)};
    // The record is read whole (its size precedes it), hashed in one pass and decoded from memory:
    // decoding through the hash verifier copied it a few bytes at a time.
    const bool size_precedes{!pos.IsNull() && pos.nPos >= sizeof(uint32_t)};
    // The null position reads as a missing file.
    const FlatFileReaders::File file{m_undo_readers.Open(pos.nFile)};
    if (!file) {
        LogError("OpenUndoFile failed for %s while reading block undo", pos.ToString());
        return false;
    }
    uint64_t at{size_precedes ? pos.nPos - sizeof(uint32_t) : pos.nPos};
    const auto read{[&](std::span<std::byte> dst) {
        switch (file.Read(at, dst)) {
        case FlatFileReaders::ReadResult::Done:
            m_blocks_obfuscation.Apply(dst, at);
            at += dst.size();
            return;
        case FlatFileReaders::ReadResult::EndOfFile:
            throw StreamError("AutoFile::read: end of file");
        case FlatFileReaders::ReadResult::Failed:
            break;
        }
        throw StreamError("AutoFile::read: fread failed");
    }};
    try {
        uint32_t undo_size{0};
        if (size_precedes) {
            std::array<std::byte, sizeof(uint32_t)> size_field;
            read(size_field);
            undo_size = ReadLE32(UCharCast(size_field.data()));
        }
        if (g_block_undo_read_hook) g_block_undo_read_hook(undo_size);
        const std::vector<std::byte> record{ReadUndoRecord(read, size_t{undo_size} + uint256::size())};
        const std::span<const std::byte> payload{std::span{record}.first(undo_size)};
        HashWriter hasher;
        hasher << prev_hash;
        hasher.write(payload);
        const uint256 checksum{std::span{UCharCast(record.data() + undo_size), uint256::size()}};
        if (checksum != hasher.GetHash()) {
            LogError("Checksum mismatch at %s while reading block undo", pos.ToString());
            return false;
        }
        UndoPayloadDecoder reader{payload};
        reader.BlockUndo(blockundo);
        // Bytes left over would have been taken for the checksum, which then could not match.
        if (!reader.empty()) {
            blockundo = CBlockUndo{};
            LogError("Checksum mismatch at %s while reading block undo", pos.ToString());
            return false;
        }
    } catch (const std::exception& e) {
        blockundo = CBlockUndo{};
        LogError("Deserialize or I/O error - %s at %s while reading block undo", e.what(), pos.ToString());
        return false;
    }
    return true;
}

} // namespace node
