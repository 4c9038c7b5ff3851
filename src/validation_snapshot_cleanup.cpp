// What happens to an activated UTXO snapshot over its life: the proof by the UTXO set hash once the
// historical chain state reaches the snapshot's base (or, when it fails, setting the snapshot aside
// and stopping the node), re-creating the snapshot chain state at start-up, making a proven snapshot's
// database the only one, and deleting it for a reindex. Everything here runs under cs_main.

#include <validation.h>

#include <clientversion.h>
#include <kernel/coinstats.h>
#include <logging.h>
#include <node/utxo_snapshot.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/translation.h>

#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

namespace {
/** The message and the line break and addition after it, each language with its own half. */
bilingual_str AppendLine(const bilingual_str& message, const bilingual_str& addition)
{
    return bilingual_str{message.original + "\n" + addition.original, message.translated + "\n" + addition.translated};
}

/** The path with `suffix` appended to its last component. */
fs::path WithSuffix(const fs::path& path, const char* suffix)
{
    fs::path result{path};
    // `+=` joins without a separator, so "data/coins" with "_todelete" becomes the sibling
    // "data/coins_todelete"; `/=` would name an entry inside the directory.
    result += suffix;
    return result;
}
} // namespace

// Sets a failed snapshot's directory aside under a new name, so that the next start does not find
// it under the old one. Afterwards the chain state has no coins database and must not be asked for
// coins. A failed rename comes back as an error, which MaybeValidateSnapshot adds to its message
// to the user.
util::Result<void> Chainstate::InvalidateCoinsDBOnDisk()
{
    if (!m_from_snapshot_blockhash) FailAssertion(std::source_location::current(), "m_from_snapshot_blockhash");
    // Closes the database and releases its directory lock: Linux would let an open database be renamed.
    m_coins_views.reset();

    const fs::path snapshot_datadir{StoragePath()};
    const fs::path invalid_path{WithSuffix(snapshot_datadir, "_INVALID")};
    const std::string dir_text{fs::PathToUtf8String(snapshot_datadir)};
    const std::string invalid_text{fs::PathToUtf8String(invalid_path)};
    LogInfo("[snapshot] renaming snapshot datadir %s to %s", dir_text, invalid_text);
    try {
        RenameNotReplacing(snapshot_datadir, invalid_path);
    } catch (const fs::filesystem_error& e) {
        LogError("While invalidating the coins db: Error renaming file '%s' -> '%s': %s", dir_text, invalid_text, e.what());
        return util::Error{tinyformat::FormatBilingual(
            "Rename of '%s' -> '%s' failed. You should resolve this by manually moving or deleting the invalid snapshot directory %s, otherwise you will encounter the same error again on the next startup.",
            dir_text, invalid_text, dir_text)};
    }
    // A rename changes the parent directory, so the parent is what has to be synced for the new
    // name to survive a power loss. A test hook takes the place of the sync when set.
    if (const auto& commit{m_chainman.m_commit_directory_for_testing}) {
        commit(invalid_path.parent_path());
    } else {
        CommitDirectory(invalid_path.parent_path());
    }
    return {};
}

// Proves the snapshot without reading its database: the historical chain state has built its own
// coins up to the base block, and their hash must equal the one recorded for that height. Unmet
// preconditions return SKIPPED and change nothing, so it can be called at any time. A mismatch, a
// missing record or missing statistics set the snapshot aside and stop the node; an interruption
// does not.
SnapshotCompletionResult ChainstateManager::MaybeValidateSnapshot(Chainstate& validated_cs, Chainstate& unvalidated_cs)
{
    // Also makes repeated calls harmless: after a proof the state is VALIDATED, after a failure
    // INVALID, and both end here.
    if (unvalidated_cs.m_assumeutxo != Assumeutxo::UNVALIDATED) return SnapshotCompletionResult::SKIPPED;
    if (!unvalidated_cs.m_from_snapshot_blockhash) return SnapshotCompletionResult::SKIPPED;
    if (validated_cs.m_assumeutxo != Assumeutxo::VALIDATED) return SnapshotCompletionResult::SKIPPED;
    if (!validated_cs.m_chain.Tip()) return SnapshotCompletionResult::SKIPPED;
    if (!validated_cs.m_target_blockhash) return SnapshotCompletionResult::SKIPPED;
    // AddChainstate gave the historical chain state this target; the comparison makes sure it was
    // this snapshot's base and not another block.
    if (*validated_cs.m_target_blockhash != *unvalidated_cs.m_from_snapshot_blockhash) return SnapshotCompletionResult::SKIPPED;
    // With a base at height 500, a historical tip at 499 still ends here; the proof starts once
    // the tip is the base block itself.
    if (!validated_cs.TipIsTarget()) return SnapshotCompletionResult::SKIPPED;

    if (validated_cs.TargetBlock() != validated_cs.m_chain.Tip()) {
        FailAssertion(std::source_location::current(), "validated_cs.TargetBlock() == validated_cs.m_chain.Tip()");
    }
    if (!validated_cs.m_coins_views) FailAssertion(std::source_location::current(), "m_coins_views");

    const auto handle_invalid_snapshot = [&] {
        // Composed first, while both chain states are unchanged. With the snapshot chain at 620
        // and its base at 500, the text speaks of a reset from 620 to 500 and of resuming from
        // 500.
        bilingual_str user_error{tinyformat::FormatBilingual(
            "%s failed to validate the -assumeutxo snapshot state. This indicates a hardware problem, or a bug in the software, or a bad software modification that allowed an invalid snapshot to be loaded. As a result of this, the node will shut down and stop using any state that was built on the snapshot, resetting the chain height from %d to %d. On the next restart, the node will resume syncing from %d without using any snapshot data. Please report this incident to %s, including how you obtained the snapshot. The invalid snapshot chainstate will be left on disk in case it is helpful in diagnosing the issue that caused this error.",
            PACKAGE_NAME, unvalidated_cs.m_chain.TipHeight(), validated_cs.m_chain.TipHeight(), validated_cs.m_chain.TipHeight(), PACKAGE_BUGREPORT)};
        LogError("[snapshot] !!! %s\n", user_error.original);
        LogError("[snapshot] deleting snapshot, reverting to validated chain, and stopping node\n");

        // The historical chain state serves again; the snapshot one is never chosen after this.
        validated_cs.SetTargetBlock(nullptr);
        // Blocks past the old target now count as its candidates too.
        validated_cs.PopulateBlockIndexCandidates();
        unvalidated_cs.m_assumeutxo = Assumeutxo::INVALID;
        // A failed rename does not stop the handling; its text joins the message, which is why the
        // fatal error is raised last.
        if (util::Result<void> moved{unvalidated_cs.InvalidateCoinsDBOnDisk()}; !moved) {
            user_error = AppendLine(user_error, moved.error());
        }
        GetNotifications().fatalError(user_error);
    };

    // The hash is computed from the database, so coins still waiting in the cache must be written
    // first or they would be missing from it.
    validated_cs.ForceFlushStateToDisk(/*wipe_cache=*/true);

    const int validated_height{validated_cs.m_chain.TipHeight()};
    std::optional<AssumeutxoData> au_data;
    for (const AssumeutxoData& data : GetParams().assumeutxoData) {
        // The height is enough here, because the tip has already been matched with the snapshot's
        // base block.
        if (data.height == validated_height) {
            au_data = data;
            break;
        }
    }
    // Activation required a record for this height, so this can happen when the node now runs with
    // a different list of records. Without a hash to compare with, the snapshot counts as failed.
    if (!au_data) {
        LogWarning("[snapshot] assumeutxo data not found for height (%d) - refusing to validate snapshot", validated_height);
        handle_invalid_snapshot();
        return SnapshotCompletionResult::MISSING_ASSUMEUTXO_DATA;
    }

    LogInfo("[snapshot] computing UTXO stats for background chainstate to validate snapshot - this could take a few minutes");
    std::optional<kernel::CCoinsStats> maybe_stats;
    try {
        maybe_stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &validated_cs.CoinsDB(), m_blockman, [&] {
            if (m_interrupt) throw kernel::StopHashingException{};
        });
    } catch (const kernel::StopHashingException&) {
        // Shutting down: both chain states stay as they are and the proof runs again at the next start.
        return SnapshotCompletionResult::STATS_FAILED;
    }
    // Returns the same code as an interruption, but here the snapshot is set aside and the node
    // stopped.
    if (!maybe_stats) {
        LogWarning("[snapshot] failed to generate stats for validation coins db");
        handle_invalid_snapshot();
        return SnapshotCompletionResult::STATS_FAILED;
    }
    if (maybe_stats->hash_serialized != au_data->hashSerialized) {
        LogWarning("[snapshot] hash mismatch: actual=%s, expected=%s", maybe_stats->hash_serialized.ToString(), au_data->hashSerialized.ToString());
        handle_invalid_snapshot();
        return SnapshotCompletionResult::HASH_MISMATCH;
    }

    LogInfo("[snapshot] snapshot beginning at %s has been fully validated", unvalidated_cs.m_from_snapshot_blockhash->ToString());
    // Changes the state in memory only. On disk there are still two databases until
    // ValidatedSnapshotCleanup merges them.
    unvalidated_cs.m_assumeutxo = Assumeutxo::VALIDATED;
    validated_cs.m_target_utxohash = maybe_stats->hash_serialized;
    MaybeRebalanceCaches();
    return SnapshotCompletionResult::SUCCESS;
}

// Brings a snapshot chain state back at start-up and makes it current. Null means that there is
// none to restore. The coins database is not opened here, and the returned pointer does not own
// the object: m_chainstates does.
Chainstate* ChainstateManager::LoadAssumeutxoChainstate()
{
    if (CurrentChainstate().m_from_snapshot_blockhash) {
        FailAssertion(std::source_location::current(), "!CurrentChainstate().m_from_snapshot_blockhash");
    }
    const std::optional<fs::path> path{node::FindAssumeutxoChainstateDir(m_options.datadir)};
    if (!path) return nullptr;
    const std::optional<uint256> base_blockhash{node::ReadSnapshotBaseBlockhash(*path)};
    // A load that broke off before activation leaves a directory without this file. It is passed
    // over here and wiped by the next activation.
    if (!base_blockhash) return nullptr;
    LogInfo("[snapshot] detected active snapshot chainstate (%s) - loading", fs::PathToUtf8String(*path));

    auto snapshot_chainstate{std::make_unique<Chainstate>(nullptr, m_blockman, *this, base_blockhash)};
    LogInfo("[snapshot] switching active chainstate to %s", snapshot_chainstate->ToString());
    return &AddChainstate(std::move(snapshot_chainstate));
}

// Leaves the proven snapshot's database as the only one, under the default name. Despite its name,
// the second argument must already be VALIDATED; otherwise nothing happens and the result is
// false. After true, no chain state exists any more and the caller has to create them again before
// using the manager.
bool ChainstateManager::ValidatedSnapshotCleanup(Chainstate& validated_cs, Chainstate& unvalidated_cs)
{
    if (unvalidated_cs.m_assumeutxo != Assumeutxo::VALIDATED) return false;

    // The paths are taken now because the objects that know them are destroyed below.
    const fs::path validated_path{validated_cs.StoragePath()};
    const fs::path snapshot_path{unvalidated_cs.StoragePath()};
    const fs::path todelete_path{WithSuffix(validated_path, "_todelete")};

    // Every database is closed before its directory moves; both references dangle from here on.
    ResetChainstates();
    if (m_chainstates.size() != 0) FailAssertion(std::source_location::current(), "this->m_chainstates.size() == 0");

    const node::CommitDirectoryFn commit{m_commit_directory_for_testing ? m_commit_directory_for_testing : node::CommitDirectoryFn{CommitDirectory}};
    LogInfo("[snapshot] deleting background chainstate directory (now unnecessary) (%s)", fs::PathToUtf8String(validated_path));
    // The old database is first moved out of the way and not deleted at once, which frees the
    // default name for the snapshot and leaves the slow deletion for last.
    node::MoveChainstateDir(validated_path, todelete_path, GetNotifications(), commit);

    LogInfo("[snapshot] moving snapshot chainstate (%s) to default chainstate directory (%s)", fs::PathToUtf8String(snapshot_path),
            fs::PathToUtf8String(validated_path));
    node::MoveChainstateDir(snapshot_path, validated_path, GetNotifications(), commit);

    // The old database belongs to an ordinary chain state, so no base-blockhash file is expected.
    // A failed deletion is only a warning: the leftover has a name of its own, and the result
    // stays true.
    if (DeleteCoinsDBFromDisk(todelete_path, /*is_snapshot=*/false)) {
        LogInfo("[snapshot] deleted background chainstate directory (%s)", fs::PathToUtf8String(validated_path));
    } else {
        LogWarning("Deletion of %s failed. Please remove it manually, as the directory is now unnecessary.", fs::PathToUtf8String(todelete_path));
    }
    return true;
}

// Removes a chain state from disk and then from the manager, passing its pool to the one that
// becomes current. The caller must have closed the coins database. If the files cannot be deleted,
// the result is false and the chain state stays registered. After success the caller's reference
// dangles, because the object is destroyed on return.
bool ChainstateManager::DeleteChainstate(Chainstate& chainstate)
{
    if (chainstate.m_coins_views) FailAssertion(std::source_location::current(), "!chainstate.m_coins_views");
    const fs::path path{chainstate.StoragePath()};
    if (!DeleteCoinsDBFromDisk(path, chainstate.m_from_snapshot_blockhash.has_value())) {
        LogError("Deletion of %s failed. Please remove it manually to continue reindexing.", fs::PathToUtf8String(path));
        return false;
    }
    std::unique_ptr<Chainstate> prev_chainstate{RemoveChainstate(chainstate)};
    if (!prev_chainstate) FailAssertion(std::source_location::current(), "RemoveChainstate(chainstate)");
    // Asked only after the removal, so the answer cannot be the chain state being deleted.
    Chainstate& curr_chainstate{CurrentChainstate()};
    if (prev_chainstate->m_mempool && prev_chainstate->m_mempool->size() != 0) {
        FailAssertion(std::source_location::current(), "prev_chainstate->m_mempool->size() == 0");
    }
    if (curr_chainstate.m_mempool) FailAssertion(std::source_location::current(), "!curr_chainstate.m_mempool");
    // The reverse of the hand-over in AddChainstate: the remaining chain state must have no pool
    // of its own, and takes over whatever the removed one held, which may be null.
    curr_chainstate.m_mempool = std::exchange(prev_chainstate->m_mempool, nullptr);
    return true;
}
