#include <node/blockimport.h>

#include <kernel/notifications_interface.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/sqlite_open_files.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <atomic>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

namespace node {
namespace {
/** Holds m_importing true for one run of ImportBlocks. */
class ImportingFlag
{
public:
    explicit ImportingFlag(std::atomic<bool>& flag) : m_flag{flag} { Assert(!m_flag.exchange(true)); }
    ~ImportingFlag() { Assert(m_flag.exchange(false)); }
    ImportingFlag(const ImportingFlag&) = delete;
    ImportingFlag& operator=(const ImportingFlag&) = delete;

private:
    std::atomic<bool>& m_flag;
};

/**
 * The file of a -loadblock import: a regular file, or a character device or FIFO read as its
 * bytes arrive, the wait asking the interrupt, so a pipe without a writer never holds up a stop.
 * Null (after a warning) when there is nothing to read or it is something else.
 */
std::FILE* OpenImportFile(const fs::path& path, BlockImportTarget& target)
{
    // The operator's file: a link there is followed, as for -asmap and -conf.
    const auto fd{OpenDescriptorForReading(path, Readable::AlsoDevicesAndFifos, FinalLink::Follow)};
    if (!fd || *fd == -1) {
        if (fd) {
            LogWarning("Could not open blocks file %s", fs::PathToUtf8String(path));
        } else {
            LogWarning("Could not open blocks file %s: %s", fs::PathToUtf8String(path), fd.error().original);
        }
        return nullptr;
    }
    struct stat st{};
    std::FILE* file{nullptr};
    if (::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode)) {
        file = ::fdopen(*fd, "rb");
        if (file == nullptr) ::close(*fd);
    } else {
        file = OpenWaitingReadStream(*fd, [&target] { return static_cast<bool>(target.GetInterrupt()); });
    }
    if (file == nullptr) LogWarning("Could not open blocks file %s", fs::PathToUtf8String(path));
    return file;
}

/** False when the reindex stopped early (interrupt or an unreadable file) and must resume at the next start. */
bool Reindex(BlockImportTarget& target)
{
    BlockManager& blockman{target.GetBlockManager()};
    int count{0};
    while (fs::exists(blockman.BlockFilePath(FlatFilePos{count, 0}))) ++count;

    std::multimap<uint256, FlatFilePos> blocks_with_unknown_parent;
    for (int n{0}; n < count; ++n) {
        FlatFilePos pos{n, 0};
        AutoFile file{blockman.OpenBlockFile(pos, /*read_only=*/true)};
        if (!file.HasFile()) {
            // The file exists: treating it as the end would let new blocks overwrite its number.
            const std::string path{fs::PathToUtf8String(blockman.BlockFilePath(pos))};
            LogError("Reindexing stopped: block file %s exists but cannot be opened", path);
            target.GetNotifications().fatalError(tinyformat::FormatBilingual("Failed to open block file %s while reindexing.", path));
            return false;
        }
        LogInfo("Reindexing block file blk%05u.dat (%d%% complete)...", static_cast<unsigned int>(n), n * 100 / count);
        target.LoadExternalBlockFile(file, &pos, &blocks_with_unknown_parent);
        if (target.GetInterrupt()) {
            LogInfo("Interrupt requested. Exit reindexing.");
            return false;
        }
    }
    {
        std::lock_guard lock{cs_main};
        blockman.m_block_tree_database->SetReindexing(false);
        blockman.m_all_blockfiles_indexed = true;
    }
    LogInfo("Reindexing finished");
    target.LoadGenesisBlock();
    return true;
}
} // namespace

void ImportBlocks(BlockImportTarget& target, std::span<const fs::path> import_paths)
{
    BlockManager& blockman{target.GetBlockManager()};
    ImportingFlag importing{blockman.m_importing};

    if (!blockman.m_all_blockfiles_indexed && !Reindex(target)) return;

    for (const fs::path& path : import_paths) {
        AutoFile file{OpenImportFile(path, target)};
        if (!file.HasFile()) continue;
        LogInfo("Importing blocks file %s...", fs::PathToUtf8String(path));
        const int records{target.LoadExternalBlockFile(file, nullptr, nullptr)};
        if (target.GetInterrupt()) {
            LogInfo("Interrupt requested. Exit block importing.");
            return;
        }
        // Without a single record the file is no block file as the import reads them: most often a
        // copy of another node's own file, whose bytes are masked.
        if (records == 0) {
            LogWarning("-loadblock: no blocks found in %s; block files copied from a node's blocks directory are obfuscated "
                       "with the key in its blocks/xor.dat and cannot be imported as they are",
                       fs::PathToUtf8String(path));
        }
        // A wallet loaded from this very file meanwhile keeps its locks.
        CloseKeepingSQLiteLocks(file.Release());
    }

    if (auto result{target.ActivateBestChains()}; !result) {
        target.GetNotifications().fatalError(util::ErrorString(result));
    }
}

} // namespace node
