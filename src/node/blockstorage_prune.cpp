// Block file pruning: choosing pairs of block and undo files to prune, marking them in the index
// and the file records, and deleting them once the index is written (declared in node/blockstorage.h).
#include <node/blockstorage.h>

#include <logging.h>
#include <node/blockmanager_args.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <validation.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

namespace node {
namespace {
/** One block-file chunk and one undo-file chunk: what the next writes may still allocate. */
constexpr uint64_t PRUNE_SAFETY_BUFFER{BLOCKFILE_CHUNK_SIZE + UNDOFILE_CHUNK_SIZE};
/** Room kept per block the tip lags behind the best header during initial download. */
constexpr uint64_t BYTES_PER_BLOCK_BEHIND{1'000'000};
constexpr uint64_t MIB{1024 * 1024};

bool InPruneRange(const CBlockFileInfo& info, const std::pair<int, int>& range)
{
    const auto [min_height, max_height]{range};
    return static_cast<int64_t>(info.height_last) <= max_height && static_cast<int64_t>(info.height_first) >= min_height;
}
} // namespace

void BlockManager::PruneBlockFile(int file_number)
{
    std::lock_guard lock{cs_LastBlockFile};
    for (auto& [hash, entry] : m_block_index) {
        if (entry.nFile != file_number) continue;
        entry.nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
        entry.nFile = 0;
        entry.nDataPos = 0;
        entry.nUndoPos = 0;
        m_dirty_block_entries.insert(&entry);
        // Without data the block no longer waits to be connected: it must be downloaded again first.
        auto [it, end]{m_unlinked_blocks.equal_range(entry.pprev)};
        while (it != end) {
            it = it->second == &entry ? m_unlinked_blocks.erase(it) : std::next(it);
        }
    }
    m_blockfile_info.at(static_cast<size_t>(file_number)) = CBlockFileInfo{};
    m_dirty_file_numbers.insert(file_number);
}

uint64_t BlockManager::BlockFilesDiskUsage()
{
    std::lock_guard lock{cs_LastBlockFile};
    uint64_t usage{0};
    for (const CBlockFileInfo& info : m_blockfile_info) usage += uint64_t{info.size} + info.undo_size;
    return usage;
}

void BlockManager::UnlinkPrunedFiles(const std::set<int>& files_to_prune) const
{
    // The node's own files only: a link, FIFO or directory put under one of their names stays.
    const auto remove{[](const fs::path& path) {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(path, error))) return false;
        const util::Result<void> removed{RemoveRegularFile(path)};
        if (!removed) LogWarning("Prune: cannot delete %s: %s", fs::PathToUtf8String(path), util::ErrorString(removed).original);
        return bool{removed};
    }};
    for (const int file_number : files_to_prune) {
        const FlatFilePos pos{file_number, 0};
        // A kept descriptor would hold the removed file's space, and its bytes for a later file of that name.
        m_block_readers.Forget(file_number);
        m_undo_readers.Forget(file_number);
        const bool removed_block_file{remove(m_block_file_sequence.FileName(pos))};
        const bool removed_undo_file{remove(m_undo_file_sequence.FileName(pos))};
        // And after: a read may have opened the file again before it went.
        m_block_readers.Forget(file_number);
        m_undo_readers.Forget(file_number);
        if (removed_block_file || removed_undo_file) {
            LogDebug(KXLog::BLOCKSTORAGE, "Prune: %s deleted blk/rev (%05u)\n", "UnlinkPrunedFiles", file_number);
        }
    }
}

void BlockManager::UnlinkAlreadyPrunedFiles()
{
    std::lock_guard main_lock{cs_main};
    if (!m_have_pruned) return;
    std::set<int> still_used;
    for (const auto& [hash, entry] : m_block_index) {
        if (entry.nStatus & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) still_used.insert(entry.nFile);
    }
    std::set<int> files_to_unlink;
    {
        std::lock_guard lock{cs_LastBlockFile};
        const int highest{HighestCursorFile()};
        for (int n{0}; n < highest && n < static_cast<int>(m_blockfile_info.size()); ++n) {
            if (m_blockfile_info[n].size != 0) continue;
            // A lost or zeroed record must not take blocks the index still calls stored.
            if (still_used.contains(n)) {
                LogError("UnlinkAlreadyPrunedFiles: keeping blk/rev %05u, still used by the block index", n);
                continue;
            }
            files_to_unlink.insert(n);
        }
    }
    UnlinkPrunedFiles(files_to_unlink);
}

void BlockManager::FindFilesToPrune(std::set<int>& files_to_prune, int last_prune, const PruneContext& context)
{
    std::lock_guard main_lock{cs_main};
    std::lock_guard lock{cs_LastBlockFile};
    // A historical chain state shares the budget; the manual marker can never be reached.
    const uint64_t target{std::max(MIN_DISK_SPACE_FOR_BLOCK_FILES, m_options.prune_target_bytes / (context.has_historical_chainstate ? 2 : 1))};
    if (!context.tip_height || static_cast<uint64_t>(std::max(*context.tip_height, 0)) <= GetParams().pruneAfterHeight) return;

    const auto [min_height, max_height]{context.prune_range};
    Assert(max_height <= std::max(last_prune, 0));
    uint64_t usage{BlockFilesDiskUsage()};
    uint64_t buffer{PRUNE_SAFETY_BUFFER};
    if (context.in_initial_block_download && context.best_header_height > *context.tip_height) {
        buffer += static_cast<uint64_t>(context.best_header_height - *context.tip_height) * BYTES_PER_BLOCK_BEHIND;
    }
    int count{0};
    if (usage + buffer >= target) {
        // The highest cursor file is still being written.
        const int highest{HighestCursorFile()};
        for (int n{0}; n < highest && n < static_cast<int>(m_blockfile_info.size()); ++n) {
            const CBlockFileInfo info{m_blockfile_info[n]};
            if (info.size == 0) continue;
            if (usage + buffer < target) break;
            if (!InPruneRange(info, context.prune_range)) continue;
            PruneBlockFile(n);
            files_to_prune.insert(n);
            ++count;
            usage -= uint64_t{info.size} + info.undo_size;
        }
    }
    LogDebug(KXLog::PRUNE, "[%s] target=%dMiB actual=%dMiB diff=%dMiB min_height=%d max_prune_height=%d removed %d blk/rev pairs\n", context.role,
             target / MIB, usage / MIB, (static_cast<int64_t>(target) - static_cast<int64_t>(usage)) / static_cast<int64_t>(MIB), min_height, max_height, count);
}

void BlockManager::FindFilesToPruneManual(std::set<int>& files_to_prune, int nManualPruneHeight, const PruneContext& context)
{
    Assert(IsPruneMode() && nManualPruneHeight > 0);
    std::lock_guard main_lock{cs_main};
    std::lock_guard lock{cs_LastBlockFile};
    if (!context.tip_height) return;
    const int highest{HighestCursorFile()};
    int count{0};
    for (int n{0}; n < highest && n < static_cast<int>(m_blockfile_info.size()); ++n) {
        const CBlockFileInfo& info{m_blockfile_info[n]};
        if (info.size == 0 || !InPruneRange(info, context.prune_range)) continue;
        PruneBlockFile(n);
        files_to_prune.insert(n);
        ++count;
    }
    LogInfo("[%s] Prune (Manual): prune_height=%d removed %d blk/rev pairs", context.role, context.prune_range.second, count);
}

void BlockManager::CleanupBlockRevFiles() const
{
    LogInfo("Removing unusable blk?????.dat and rev?????.dat files for -reindex with -prune");
    m_block_readers.ForgetAll();
    m_undo_readers.ForgetAll();
    std::map<std::string, fs::path> block_files;
    for (const auto& entry : fs::directory_iterator(m_options.blocks_dir)) {
        const std::string name{fs::PathToUtf8String(entry.path().filename())};
        if (!entry.is_regular_file() || name.size() != 12 || !name.ends_with(".dat")) continue;
        if (name.starts_with("rev")) {
            (void)RemoveRegularFile(entry.path());
        } else if (name.starts_with("blk")) {
            block_files[name.substr(3, 5)] = entry.path();
        }
    }
    // Only the run from file 0 up to the first gap can be reindexed.
    int next{0};
    for (const auto& [number, path] : block_files) {
        if (ParseIntegral<int>(number) == next) {
            ++next;
        } else {
            (void)RemoveRegularFile(path);
        }
    }
    m_block_readers.ForgetAll();
    m_undo_readers.ForgetAll();
}

} // namespace node
