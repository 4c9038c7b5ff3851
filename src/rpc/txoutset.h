// UTXO snapshot files: dumptxoutset writes the unspent-output set at the tip, or at an earlier block
// by rolling the chain back for the call's duration, and loadtxoutset hands such a file to the
// chain-state manager. Handlers run on the HTTP worker threads; one dump runs at a time, and the
// set is walked without cs_main through cursors opened under it.
#ifndef ZELTAR_RPC_TXOUTSET_H
#define ZELTAR_RPC_TXOUTSET_H

#include <kernel/coinstats.h>
#include <primitives/transaction.h>
#include <util/fs.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

class AutoFile;
class CBlockIndex;
class CCoinsViewCursor;
class ChainstateManager;
class Chainstate;
class Coin;
class RPCMethod;
class UniValue;

/** Names the block a rollback invalidated until it is reconsidered; in the network data directory. */
inline constexpr const char* SNAPSHOT_ROLLBACK_MARKER{"dumptxoutset_rollback"};

/** What a snapshot is written from: a cursor, the statistics of the same database state, and its block. */
struct UTXOSnapshotSource {
    std::unique_ptr<CCoinsViewCursor> cursor;
    kernel::CCoinsStats stats;
    const CBlockIndex* base;
};

/**
 * Flushes the chain state and opens two cursors on one database state under cs_main (taken here;
 * the caller must not hold it), then walks one of them for the statistics without the lock.
 * -32603 "Unable to read UTXO set" when an entry cannot be read.
 */
UTXOSnapshotSource PrepareUTXOSnapshot(Chainstate& chainstate, const std::function<void()>& interruption_point);

/**
 * Writes the metadata and one group per transaction id from the cursor, syncs the file unless
 * `commit` is false (a pipe), closes it and returns the result object of dumptxoutset.
 */
UniValue WriteUTXOSnapshot(Chainstate& chainstate, CCoinsViewCursor& cursor, const kernel::CCoinsStats& stats, const CBlockIndex& base,
                           AutoFile& file, const fs::path& path, const fs::path& temp_path, const std::function<void()>& interruption_point,
                           bool commit = true);

void WriteSnapshotCoinGroup(AutoFile& file, const Txid& txid, const std::vector<std::pair<uint32_t, Coin>>& coins, uint64_t& written_coins_count);

/**
 * Start-up: reconsiders the block a dump's rollback left invalid when the process ended during
 * it, and removes the marker. Call after the chain state is loaded and before the network starts.
 */
void ReconsiderInterruptedSnapshotRollback(ChainstateManager& chainman, const fs::path& net_data_dir);

/** Test seams: each runs where named when set; a throwing one stands for a failure there. */
struct SnapshotTestHooks {
    /** Right after both cursors opened, still under cs_main. */
    std::function<void()> after_cursors;
    /** Once cs_main is released after the cursors opened: the set being written, a rollback's included, is on disk. */
    std::function<void()> before_statistics;
    /** Each of "write", "commit", "close", "rename", "commit_directory" once it happened. */
    std::function<void(std::string_view)> on_step;
    /** Just before the temporary file is renamed. */
    std::function<void()> before_rename;
    /** Right after the rollback marker was written. */
    std::function<void()> after_marker;
};
SnapshotTestHooks& GetSnapshotTestHooks();

/**
 * For tests that stop the process in the middle of a dump (-dumptxoutsetpause): every dump waits,
 * once the set it writes is on disk, until `release` exists; the interruption point ends the wait.
 */
void HoldSnapshotDumpsUntil(const fs::path& release, const std::function<void()>& interruption_point);

RPCMethod dumptxoutset();
RPCMethod loadtxoutset();

#endif // ZELTAR_RPC_TXOUTSET_H
