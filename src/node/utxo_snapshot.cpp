/*
 * Moves a snapshot's identifying data between disk and memory and repairs the chain-state
 * directories after an interrupted clean-up. The metadata reader rejects a foreign file before its
 * base hash and coin count are taken over. The base hash is written beside a chain state built
 * from a snapshot and read back from the same file name by ReadSnapshotBaseBlockhash.
 * CompleteSnapshotCleanup judges by which of three sibling directories exist and goes through
 * MoveChainstateDir for its one rename, so the state it works from lives on disk and a repeated
 * run picks up where the last one stopped.
 */
#include <node/utxo_snapshot.h>

#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/translation.h>
#include <validation.h>

#include <cstdio>
#include <ios>
#include <string>
#include <system_error>

namespace node {

// Fields are read in the order Serialize writes them: 5 magic bytes, 2 of version, 4 of network
// magic, 32 of hash and 8 of count, 51 in all. Each check comes before the next read, because
// later bytes mean nothing if an earlier field is wrong.
void SnapshotMetadata::Unserialize(AutoFile& file)
{
    std::array<uint8_t, SNAPSHOT_MAGIC_BYTES.size()> magic;
    file >> magic;
    if (magic != SNAPSHOT_MAGIC_BYTES) {
        throw StreamError("Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or if you are using an outdated snapshot format.");
    }
    uint16_t version;
    file >> version;
    if (!m_supported_versions.contains(version)) {
        throw StreamError(tinyformat::FormatToString("Version of snapshot %s does not match any of the supported versions.", version));
    }
    MessageStartChars network_magic;
    file >> network_magic;
    if (network_magic != m_network_magic) {
        // The comparison above is on raw bytes; the chain type is looked up only to word the
        // error. Bytes that belong to no known network get their own text, since there is no name
        // to print.
        const std::optional<ChainType> snapshot_chain{GetNetworkForMagic(network_magic)};
        if (!snapshot_chain) {
            throw StreamError("This snapshot has been created for an unrecognized network. This could be a custom signet, a new testnet or possibly caused by data corruption.");
        }
        throw StreamError(tinyformat::FormatToString("The network of the snapshot (%s) does not match the network of this node (%s).",
                                                                ChainTypeName(*snapshot_chain), ChainTypeName(m_chain_type)));
    }
    // Both values go through locals, so a record that ends early throws with the members still
    // holding their earlier values.
    uint256 base_blockhash;
    uint64_t coins_count;
    file >> base_blockhash >> coins_count;
    m_base_blockhash = base_blockhash;
    m_coins_count = coins_count;
}

std::optional<fs::path> FindAssumeutxoChainstateDir(const fs::path& data_dir)
{
    const fs::path path{data_dir / fs::PathFromUtf8String(tinyformat::FormatToString("chainstate%s", "_snapshot"))};
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling symbolic link also counts as
    // present. The error code keeps a failed lookup from throwing.
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    return path;
}

bool WriteSnapshotBaseBlockhash(Chainstate& snapshot_chainstate)
{
    // The optional is dereferenced when the hash is written below, so a chain state that was not
    // built from a snapshot is a caller's error, caught before any file is created.
    if (!snapshot_chainstate.m_from_snapshot_blockhash) {
        FailAssertion(std::source_location::current(), "snapshot_chainstate.m_from_snapshot_blockhash");
    }
    const fs::path chaindir{snapshot_chainstate.StoragePath()};
    if (chaindir.empty()) FailAssertion(std::source_location::current(), "chaindir");
    const fs::path path{chaindir / SNAPSHOT_BLOCKHASH_FILENAME};

    // Made aside and moved into place, so a crash leaves either no file or the whole hash.
    auto temp{CreateTemporaryFile(path)};
    // A failed creation becomes a null stream, so one HasFile check covers both cases. The
    // stream's ownership passes to AutoFile while temp stays behind to do the final move.
    AutoFile file{temp ? temp->TakeStream() : nullptr};
    if (!file.HasFile()) {
        LogError("[snapshot] failed to open base blockhash file for writing: %s", fs::PathToUtf8String(path));
        return false;
    }
    file << *snapshot_chainstate.m_from_snapshot_blockhash;
    const bool committed{file.Commit()};
    // Close stands first so that it runs even after a failed commit. Place is reached only when
    // both succeeded; moving earlier could put a name on data that is not yet on disk.
    if (file.Close() != 0 || !committed || !temp->Place()) {
        LogError("[snapshot] failed to close base blockhash file %s after writing", fs::PathToUtf8String(path));
        return false;
    }
    return true;
}

std::optional<uint256> ReadSnapshotBaseBlockhash(fs::path chaindir)
{
    if (!fs::exists(chaindir)) {
        LogWarning("[snapshot] cannot read base blockhash: no chainstate dir exists at path %s", fs::PathToUtf8String(chaindir));
        return std::nullopt;
    }
    const fs::path path{chaindir / SNAPSHOT_BLOCKHASH_FILENAME};
    if (!fs::exists(path)) {
        LogWarning("[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists at path %s. Try deleting %s and calling loadtxoutset again?",
                   fs::PathToUtf8String(chaindir), fs::PathToUtf8String(path));
        return std::nullopt;
    }
    // Only a regular file is accepted, and a symbolic link as the last path component is refused,
    // although the existence test above follows links.
    auto opened{OpenForReading(path, Readable::RegularFile, FinalLink::Refuse)};
    AutoFile file{opened ? *opened : nullptr};
    if (!file.HasFile()) {
        LogWarning("[snapshot] failed to open base blockhash file for reading: %s", fs::PathToUtf8String(path));
        return std::nullopt;
    }
    uint256 base_blockhash;
    file >> base_blockhash;
    // After the hash the position is 32. A file of 40 bytes then ends at 40, which is past it, so
    // a warning is logged; the hash is still returned.
    const int64_t position{file.tell()};
    file.seek(0, SEEK_END);
    if (file.tell() > position) LogWarning("[snapshot] unexpected trailing data in %s", fs::PathToUtf8String(path));
    return base_blockhash;
}

void MoveChainstateDir(const fs::path& from, const fs::path& to, kernel::Notifications& notifications, const CommitDirectoryFn& commit_directory)
{
    try {
        RenameNotReplacing(from, to);
    } catch (const fs::filesystem_error& e) {
        const std::string from_text{fs::PathToUtf8String(from)};
        const std::string to_text{fs::PathToUtf8String(to)};
        LogError("[snapshot] Error renaming path (%s) -> (%s): %s\n", from_text, to_text, e.what());
        notifications.fatalError(tinyformat::FormatBilingual(
            "Rename of '%s' -> '%s' failed. Cannot clean up the background chainstate leveldb directory.", from_text, to_text));
        // Raised again so that the caller stops here: CompleteSnapshotCleanup catches exactly this
        // type and must not go on to delete the old database.
        throw;
    }
    // Without it a crash could undo the rename, or keep only one of the two of a clean-up.
    commit_directory(to.parent_path());
}

bool CompleteSnapshotCleanup(const fs::path& data_dir, kernel::Notifications& notifications, const CommitDirectoryFn& commit_directory)
{
    const fs::path chainstate_dir{data_dir / "chainstate"};
    // Appending with += extends the last name instead of adding a component, which makes the three
    // directories siblings under data_dir.
    fs::path todelete_dir{chainstate_dir};
    todelete_dir += "_todelete";
    fs::path snapshot_dir{chainstate_dir};
    snapshot_dir += "_snapshot";
    std::error_code ec;
    // The "_todelete" directory is the marker of an unfinished clean-up. Without it nothing is
    // touched, even when "chainstate" and "chainstate_snapshot" both exist.
    if (!fs::exists(fs::symlink_status(todelete_dir, ec))) return true;
    if (!fs::exists(fs::symlink_status(chainstate_dir, ec))) {
        // The old database is renamed away only after a successful proof, so the snapshot's is the
        // one to keep; without it the old one is all there is, and stays where it is.
        if (!fs::exists(fs::symlink_status(snapshot_dir, ec))) return true;
        LogInfo("[snapshot] completing an interrupted clean-up of the background chainstate");
        try {
            // The rename precedes the deletion. A crash between them leaves "chainstate" beside
            // "chainstate_todelete", and the next run skips this branch and only deletes. Both
            // names share a parent, so one directory commit covers the whole rename.
            MoveChainstateDir(snapshot_dir, chainstate_dir, notifications, commit_directory);
        } catch (const fs::filesystem_error&) {
            return false;
        }
    }
    // A failure here still counts as success: the live database is in place, and the left-over
    // directory makes the next call try again.
    if (!DeleteCoinsDBFromDisk(todelete_dir, /*is_snapshot=*/false)) {
        LogWarning("Deletion of %s failed. Please remove it manually, as the directory is now unnecessary.", fs::PathToUtf8String(todelete_dir));
    }
    return true;
}

} // namespace node
