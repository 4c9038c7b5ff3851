/*
 * Writes the UTXO set as of a chosen block to a file or named pipe, and loads such a file into a
 * new chainstate. A dump opens its destination, suspends the network and invalidates the block
 * above the target if it must roll back, takes database cursors, computes statistics, streams the
 * coins and moves the file into place. It then undoes the rollback and restores the network. A
 * marker file carries the need to undo across a crash, for ReconsiderInterruptedSnapshotRollback
 * to act on. One mutex keeps dumps apart, and test hooks in one static object run between steps.
 */
#include <rpc/txoutset.h>

#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <logging/timer.h>
#include <net_node.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/utxo_snapshot.h>
#include <protocol.h>
#include <rpc/blockchain.h>
#include <rpc/chaincontrol.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <txdb.h>
#include <uint256.h>
#include <univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/readwritefile.h>
#include <util/sqlite_open_files.h>
#include <util/syserror.h>
#include <validation.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <ios>
#include <mutex>
#include <optional>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

using RType = RPCResult::Type;

/** The set is written in rounds of this many coins between interruption checks. */
constexpr uint64_t INTERRUPT_ROUND_COINS{5000};
/** How long one attempt to find a reader on a named pipe waits before checking for shutdown. */
constexpr std::chrono::milliseconds FIFO_OPEN_ROUND{100};
/** How often a dump held for a test looks for its release file. */
constexpr std::chrono::milliseconds PAUSE_ROUND{20};

/** A rollback changes the active chain all callers see: two at once would undo each other's. */
std::mutex g_dump_mutex;

// Tells the test hook, if one is set, that a step is finished. A regular file reports write,
// commit, close, rename and commit_directory in this order; a pipe reports just write and close.
void Step(std::string_view step)
{
    if (const auto& hook{GetSnapshotTestHooks().on_step}) hook(step);
}

// Shared by the check made before the dump and by the rename after it, so the caller reads the
// same text whichever of them finds the name taken.
UniValue AlreadyExists(const fs::path& path)
{
    return MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER,
                                  fs::PathToUtf8String(path) + " already exists. If you are sure this is what you want, move it out of the way first");
}

UniValue CannotOpenForWriting(const fs::path& path)
{
    return MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Couldn't open file " + fs::PathToUtf8String(path) + " for writing.");
}

/**
 * Waits for a reader in short rounds so a shutdown ends the wait, then writes blocking. The FIFO
 * is checked on the descriptor opened: anything put in its place meanwhile is never written to.
 */
std::FILE* OpenFifo(const fs::path& path, const std::function<void()>& interruption_point)
{
    while (true) {
        interruption_point();
        // With O_NONBLOCK, opening a FIFO for writing fails at once with ENXIO while it has no
        // reader, where a plain open would block and miss a shutdown. O_NOFOLLOW refuses a
        // symbolic link as the last part of the path, O_NOCTTY keeps a terminal found there from
        // becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
        // meanwhile.
        const int fd{::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)};
        if (fd >= 0) {
            struct stat st{};
            const int flags{::fcntl(fd, F_GETFL)};
            // Blocking mode is put back because a full pipe would otherwise fail a write with
            // EAGAIN instead of waiting for the reader. The type is tested first, so the flags of
            // anything but a FIFO are left as they were.
            if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
                // A loaded wallet's file put at the name meanwhile keeps its locks.
                CloseKeepingSQLiteLocks(fd);
                return nullptr;
            }
            std::FILE* file{::fdopen(fd, "wb")};
            // On success the stream owns the descriptor; on failure it is still ours and would
            // leak if it were not closed here.
            if (file == nullptr) ::close(fd);
            return file;
        }
        // ENXIO means that no reader has come yet and is worth another round. Other errors, such
        // as ENOENT once the pipe has been removed, end the wait with null, which the caller
        // reports as a file it cannot open.
        if (errno != ENXIO) return nullptr;
        std::this_thread::sleep_for(FIFO_OPEN_ROUND);
    }
}

/** Never replaces: a destination that appeared since the check is the caller's file, not ours to overwrite. */
void RenameWithoutReplacing(const fs::path& from, const fs::path& to)
{
    if (const auto& hook{GetSnapshotTestHooks().before_rename}) hook();
    if (auto moved{MoveIntoPlace(from, to, IfExists::Fail)}; !moved) {
        // The cause is worked out after the failed move. A name that now exists gives the "already
        // exists" error, and symlink_status makes even a link to nothing count as existing.
        // Anything else becomes a filesystem error with a general I/O code.
        if (fs::exists(fs::symlink_status(to))) throw AlreadyExists(to);
        throw fs::filesystem_error("cannot rename", from, to, std::make_error_code(std::errc::io_error));
    }
    Step("rename");
}

fs::path MarkerPath(const fs::path& net_data_dir) { return net_data_dir / SNAPSHOT_ROLLBACK_MARKER; }

void WriteRollbackMarker(const fs::path& net_data_dir, const uint256& hash)
{
    const fs::path path{MarkerPath(net_data_dir)};
    // Made afresh and moved into place (committed, the directory too): a link or FIFO there is
    // refused, never written through.
    auto temp{CreateTemporaryFile(path)};
    if (!temp) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Couldn't open file " + fs::PathToUtf8String(path) + " for writing.");
    const std::string text{hash.ToHex() + "\n"};
    // The text is 65 bytes, 64 hex digits and a newline. A write of fewer bytes counts as failed.
    const bool written{::write(temp->Descriptor(), text.data(), text.size()) == static_cast<ssize_t>(text.size())};
    // Place runs only after a full write, so a partly written hash does not get the marker's name.
    // The throw comes before the caller has invalidated anything.
    if (!written || !temp->Place()) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Error writing " + fs::PathToUtf8String(path));
}

void RemoveRollbackMarker(const fs::path& net_data_dir)
{
    (void)RemoveRegularFile(MarkerPath(net_data_dir));
    // Makes the removal itself last through a crash. A marker that comes back, or could not be
    // removed, leads the next start to reconsider the block once more.
    CommitDirectory(net_data_dir);
}

std::string ErrorMessage(const UniValue& error)
{
    // An error object without a text message is logged whole as JSON, so its content is not lost.
    const UniValue& message{error["message"]};
    return message.IsStr() ? message.GetStr() : error.Write();
}

} // namespace

SnapshotTestHooks& GetSnapshotTestHooks()
{
    // Created on first use and shared by the whole process. Dumps read the hooks without a lock,
    // so they have to be set before a dump starts.
    static SnapshotTestHooks hooks;
    return hooks;
}

void HoldSnapshotDumpsUntil(const fs::path& release, const std::function<void()>& interruption_point)
{
    // The lambda outlives this call, hence the captures by value. It replaces an earlier
    // before_statistics hook. PrepareUTXOSnapshot calls that hook after releasing cs_main, so
    // other work can go on while the dump is held; besides the release file, an exception from
    // interruption_point is what ends the loop.
    GetSnapshotTestHooks().before_statistics = [release, interruption_point] {
        LogInfo("dumptxoutset: paused until %s exists\n", fs::PathToUtf8String(release));
        while (!fs::exists(release)) {
            interruption_point();
            std::this_thread::sleep_for(PAUSE_ROUND);
        }
    };
}

UTXOSnapshotSource PrepareUTXOSnapshot(Chainstate& chainstate, const std::function<void()>& interruption_point)
{
    // Two cursors are needed because computing the statistics walks one of them to its end, while
    // the writer must start at the first coin. Both have to show the same state, or the count in
    // the header would not fit the coins that follow.
    std::unique_ptr<CCoinsViewCursor> stats_cursor;
    std::unique_ptr<CCoinsViewCursor> cursor;
    const CBlockIndex* base{nullptr};
    {
        // Both cursors see the database as flushed here: no block can be connected in between.
        std::lock_guard lock{cs_main};
        // The cursors read the database and not the cache above it, so changes still in the cache
        // must be written out first or the snapshot would lack them. The cache keeps its contents.
        chainstate.ForceFlushStateToDisk(/*wipe_cache=*/false);
        stats_cursor = chainstate.CoinsDB().NewCursor();
        cursor = chainstate.CoinsDB().NewCursor();
        // The base is taken from the cursor's own best block and not from the chain tip, so it
        // names the state that will really be written.
        base = CHECK_NONFATAL(chainstate.m_blockman.LookupBlockIndex(cursor->GetBestBlock()));
        if (const auto& hook{GetSnapshotTestHooks().after_cursors}) hook();
    }
    // From here on cs_main is free and the chain may move on during the long walk over the coins;
    // the cursors keep showing the state they were opened on.
    if (const auto& hook{GetSnapshotTestHooks().before_statistics}) hook();
    std::optional<kernel::CCoinsStats> stats{
        kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, *stats_cursor, *base, chainstate.CoinsDB(), interruption_point)};
    if (!stats) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "Unable to read UTXO set");
    return UTXOSnapshotSource{std::move(cursor), std::move(*stats), base};
}

namespace {
// Writes the transaction id once, then the number of its coins, then an index and a coin for each.
// Unspent outputs 0 and 2 of one transaction give: txid, 2, 0, coin, 2, coin. The counter goes up
// per coin and not per group, so that it can be compared with the total in the statistics. As a
// template it serves the memory buffer and the file alike.
template <typename Stream>
void WriteCoinGroup(Stream& stream, const Txid& txid, const std::vector<std::pair<uint32_t, Coin>>& coins, uint64_t& written_coins_count)
{
    stream << txid;
    WriteCompactSize(stream, coins.size());
    for (const auto& [index, coin] : coins) {
        WriteCompactSize(stream, index);
        stream << coin;
        ++written_coins_count;
    }
}

/** Groups are gathered in memory and reach the file in chunks of about this size: one small write per field costs a third of the time. */
constexpr size_t WRITE_CHUNK_BYTES{size_t{1} << 20};
} // namespace

// Writes one group straight to the file, past the buffer that WriteUTXOSnapshot fills; the shared
// template keeps both in the same format.
void WriteSnapshotCoinGroup(AutoFile& file, const Txid& txid, const std::vector<std::pair<uint32_t, Coin>>& coins, uint64_t& written_coins_count)
{
    WriteCoinGroup(file, txid, coins, written_coins_count);
}

// The cursor must stand at its first coin and show the same state that stats and base describe. On
// success the file has been closed here; when an exception leaves this function, closing it and
// removing the temporary file are up to the caller.
UniValue WriteUTXOSnapshot(Chainstate& chainstate, CCoinsViewCursor& cursor, const kernel::CCoinsStats& stats, const CBlockIndex& base,
                           AutoFile& file, const fs::path& path, const fs::path& temp_path, const std::function<void()>& interruption_point,
                           bool commit)
{
    KXLog::Timer<std::chrono::seconds> timer{"WriteUTXOSnapshot",
                                             tinyformat::FormatToString("writing UTXO snapshot at height %s (%s) to file %s (via %s)", base.nHeight,
                                                                        base.GetBlockHash().ToHex(), fs::PathToUtf8String(path),
                                                                        fs::PathToUtf8String(temp_path)),
                                             KXLog::ALL, /*message_on_completion=*/true};

    const CChainParams& params{chainstate.m_chainman.GetParams()};
    // The metadata precedes the coins and already holds their number, so the count has to be known
    // from the statistics before the first coin is written.
    file << node::SnapshotMetadata{params.messageStart, params.chainType, base.GetBlockHash(), stats.coins_count};

    uint64_t visited{0};
    uint64_t written{0};
    COutPoint key;
    (void)cursor.GetKey(key);
    // Starting with the first key's hash keeps the loop from closing an empty group at the first
    // coin. With an empty set the loop does not run, the group stays empty, and the file holds the
    // metadata alone.
    Txid current{key.hash};
    std::vector<std::pair<uint32_t, Coin>> group;
    Coin coin;
    DataStream buffer;
    // The size is tested after a group has been added, so the buffer passes 1 MiB before it is
    // emptied. The extra 4096 bytes take up that overshoot without a new allocation; a larger
    // group just makes the buffer grow.
    buffer.reserve(WRITE_CHUNK_BYTES + 4096);
    const auto write_buffer = [&] {
        file.write(buffer);
        buffer.clear();
    };
    while (cursor.Valid()) {
        // Tested before the counter goes up, so the first check comes before the first coin and
        // the next ones after 5000, 10000 and so on.
        if (visited % INTERRUPT_ROUND_COINS == 0) interruption_point();
        ++visited;
        // An entry whose key or value cannot be read is passed over here. If the statistics
        // counted it, the totals differ after the loop and the dump fails there.
        if (cursor.GetKey(key) && cursor.GetValue(coin)) {
            // Coins of one transaction follow each other in key order, so a new hash means that
            // the group before it is complete. For the keys (A,0), (A,2), (B,1), A's group of two
            // is written when B appears, and B's group after the loop.
            if (key.hash != current) {
                WriteCoinGroup(buffer, current, group, written);
                if (buffer.size() >= WRITE_CHUNK_BYTES) write_buffer();
                current = key.hash;
                group.clear();
            }
            // The coin is moved out to save a copy; the next GetValue fills the variable again.
            group.emplace_back(key.n, std::move(coin));
        }
        cursor.Next();
    }
    // No later key follows to close the last group, so it is written here, and then whatever the
    // buffer still holds.
    if (!group.empty()) WriteCoinGroup(buffer, current, group, written);
    write_buffer();
    Step("write");

    // Compared before the commit and the rename: a file whose header states another number of
    // coins than it contains does not reach its final name. A pipe's reader has been sent the data
    // by then and learns of the failure only from the RPC error.
    CHECK_NONFATAL(written == stats.coins_count);

    // Synced before the rename, so a crash can never leave a complete-looking name over missing data.
    if (commit) {
        if (!file.Commit()) {
            throw std::ios_base::failure{tinyformat::FormatToString("Error committing %s: %s", fs::PathToUtf8String(temp_path), FormatSystemError(errno))};
        }
        Step("commit");
    }
    // The result matters because the stream may still hold buffered bytes that are written on
    // closing. For a pipe, which skips the commit, this is the last place where a failed write can
    // show.
    if (file.Close() != 0) {
        throw std::ios_base::failure{tinyformat::FormatToString("Error closing %s: %s", fs::PathToUtf8String(temp_path), FormatSystemError(errno))};
    }
    Step("close");

    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("coins_written", written);
    result.AppendKeyValue("base_hash", base.GetBlockHash().ToHex());
    result.AppendKeyValue("base_height", base.nHeight);
    // This is the final name, although the caller has yet to move the file there. If the move
    // fails, the call ends in an error and this result is not sent.
    result.AppendKeyValue("path", fs::PathToUtf8String(path));
    result.AppendKeyValue("txoutset_hash", stats.hash_serialized.ToHex());
    result.AppendKeyValue("nchaintx", base.m_chain_tx_count);
    return result;
}

void ReconsiderInterruptedSnapshotRollback(ChainstateManager& chainman, const fs::path& net_data_dir)
{
    const fs::path path{MarkerPath(net_data_dir)};
    std::error_code ec;
    // Without a marker there is nothing to undo. A symbolic link at the name counts as a marker
    // even if it leads nowhere, and then goes on to the warning and the removal below.
    if (!fs::exists(fs::symlink_status(path, ec))) return;
    // Only a regular file is read: a FIFO there must not hold up the start.
    std::string text{ReadFileContents(path, FinalLink::Refuse, 1024).second};
    // Takes the first line. If there is no newline, find gives npos and the whole text is used, so
    // a hash without its line end still counts.
    text = text.substr(0, text.find('\n'));
    const std::optional<uint256> hash{uint256::FromHex(text)};
    bool reconsidered{false};
    if (hash) {
        std::lock_guard lock{cs_main};
        if (CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(*hash)}) {
            LogInfo("Reconsidering block %s left invalid by an interrupted dumptxoutset\n", hash->ToHex());
            // Lifting the failure marks comes first, as the best header is then chosen again with
            // these blocks as candidates.
            chainman.ActiveChainstate().ResetBlockFailureFlags(entry);
            chainman.RecalculateBestHeader();
            reconsidered = true;
        }
    }
    // A marker without a readable hash, or with the hash of an unknown block, could not be acted
    // on at a later start either, so after the warning it is removed like one that has done its
    // work.
    if (!reconsidered) {
        LogWarning("Ignoring dumptxoutset rollback marker: %s\n", hash ? "block " + hash->ToHex() + " is unknown" : "malformed block hash");
    } else if (BlockValidationState state; !chainman.ActiveChainstate().FlushStateToDisk(state, FlushStateMode::FORCE_SYNC)) {
        // Only a lifted mark on disk may take the marker's place; the next start tries again.
        LogWarning("Keeping the dumptxoutset rollback marker: the block index could not be written (%s)\n", state.ToString());
        return;
    }
    RemoveRollbackMarker(net_data_dir);
}

RPCMethod dumptxoutset()
{
    return RPCMethod{
        "dumptxoutset",
        "Write the serialized UTXO set to a file. This can be used in loadtxoutset afterwards if this snapshot height is supported in the "
        "chainparams as well.\n\nUnless the \"latest\" type is requested, the node will roll back to the requested height and network "
        "activity will be suspended during this process. Because of this it is discouraged to interact with the node in any other way "
        "during the execution of this call to avoid inconsistent results and race conditions, particularly RPCs that interact with "
        "blockstorage.\n\nThis call may take several minutes. Make sure to use no RPC timeout (zeltar-cli -rpcclienttimeout=0)",
        {
            {"path", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Path to the output file. If relative, will be prefixed by datadir."},
            {"type", RPCArg::Type::STR, RPCArg::Default{""},
             "The type of snapshot to create. Can be \"latest\" to create a snapshot of the current UTXO set or \"rollback\" to temporarily "
             "roll back the state of the node to a historical block before creating the snapshot of a historical UTXO set. This parameter "
             "can be omitted if a separate \"rollback\" named parameter is specified indicating the height or hash of a specific historical "
             "block. If \"rollback\" is specified and separate \"rollback\" named parameter is not specified, this will roll back to the "
             "latest valid snapshot block that can currently be loaded with loadtxoutset."},
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Presence::MAY_OMIT,
             "",
             {
                 {"rollback", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT,
                  "Height or hash of the block to roll back to before creating the snapshot. Note: The further this number is from the tip, "
                  "the longer this process will take. Consider setting a higher -rpcclienttimeout value in this case.",
                  RPCArgOptions{.no_type_check = true, .type_text = {"", "string or numeric"}}},
             }},
        },
        RPCResult{RType::OBJ,
                  "",
                  "",
                  {
                      {RType::NUM, "coins_written", "the number of coins written in the snapshot"},
                      {RType::STR_HEX, "base_hash", "the hash of the base of the snapshot"},
                      {RType::NUM, "base_height", "the height of the base of the snapshot"},
                      {RType::STR, "path", "the absolute path that the snapshot was written to"},
                      {RType::STR_HEX, "txoutset_hash", "the hash of the UTXO set contents"},
                      {RType::NUM, "nchaintx", "the number of transactions in the chain up to and including the base block"},
                  }},
        RPCExamples{HelpCliCommand("-rpcclienttimeout=0 dumptxoutset", "utxo.dat latest") +
                    HelpCliCommand("-rpcclienttimeout=0 dumptxoutset", "utxo.dat rollback") +
                    HelpCliCommand("-rpcclienttimeout=0 -named dumptxoutset", "utxo.dat rollback=853456")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            // Held to the end of the call, undoing the rollback included, and taken before the tip
            // is read. A tip read during another dump's rollback would be the rolled-back block,
            // and "latest" would then mean the wrong height.
            std::unique_lock dump_lock{g_dump_mutex};
            const CBlockIndex* tip{nullptr};
            {
                std::lock_guard lock{cs_main};
                tip = chainman.ActiveChain().Tip();
            }

            const std::string type{request.params[1].IsNull() ? std::string{} : request.params[1].GetStr()};
            const UniValue options{request.params[2].IsNull() ? UniValue{UniValue::VOBJ} : request.params[2]};
            const CBlockIndex* target{nullptr};
            if (!options["rollback"].IsNull()) {
                // The option decides the target, and the type may be left out or say "rollback"
                // with it. Together with "latest" it would ask for two different blocks, so that
                // is refused, not resolved by precedence.
                if (!type.empty() && type != "rollback") {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER,
                                                 tinyformat::FormatToString("Invalid snapshot type \"%s\" specified with rollback option", type));
                }
                target = ParseHashOrHeight(options["rollback"], chainman);
            } else if (type == "rollback") {
                const std::vector<int> heights{chainman.GetParams().ListSnapshotHeights()};
                CHECK_NONFATAL(heights.size() > 0);
                // The greatest height is the latest snapshot in the chain parameters: from heights
                // 100 and 200, 200 is taken. The check above keeps max_element from being
                // dereferenced on an empty list.
                target = ParseHashOrHeight(UniValue{*std::max_element(heights.begin(), heights.end())}, chainman);
            } else if (type == "latest") {
                target = tip;
            } else {
                throw MakeJSONRPCErrorObject(
                    RPC_INVALID_PARAMETER,
                    tinyformat::FormatToString("Invalid snapshot type \"%s\" specified. Please specify \"rollback\" or \"latest\"", type));
            }
            // Refused before any file or the network is touched: the rollback needs the entry above it on the active chain.
            {
                std::lock_guard lock{cs_main};
                if (target == nullptr || !chainman.ActiveChain().Includes(target)) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Block is not in main chain");
                }
            }

            const ArgsManager& args{EnsureAnyNodeArgs(request.context)};
            const fs::path net_data_dir{args.GetNetDataDir()};
            // A relative path is resolved against the network's own data directory, and an
            // absolute one is expected to stand as it is. The checks that follow all use this one
            // resolved path.
            const fs::path path{JoinToAbsolutePath(net_data_dir, fs::PathFromUtf8String(request.params[0].GetStr()))};
            // Another user's link on the way would choose where the dump goes.
            if (const std::optional<std::string> refusal{ForeignLinkOnWayRefusal(path.parent_path())}) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, tinyformat::FormatToString("Couldn't open file %s for writing. %s.", fs::PathToUtf8String(path), *refusal));
            }
            struct stat path_status{};
            // lstat looks at the name itself, so a link to a FIFO is not taken for a FIFO. It goes
            // to the other branch and is refused there as an existing name.
            const bool is_fifo{::lstat(path.c_str(), &path_status) == 0 && S_ISFIFO(path_status.st_mode)};
            std::optional<TemporaryFile> temp;
            std::FILE* raw_file{nullptr};
            if (is_fifo) {
                // The wait for a reader comes before the network is suspended and the chain rolled
                // back, so a reader who is late does not keep the node in that state. Other dumps
                // do wait meanwhile, as the mutex is held.
                raw_file = OpenFifo(path, node.rpc_interruption_point);
                if (raw_file == nullptr) throw CannotOpenForWriting(path);
            } else {
                if (fs::exists(fs::symlink_status(path))) throw AlreadyExists(path);
                // What a killed dump left for this name; under g_dump_mutex no dump of ours is at work.
                RemoveStaleTemporaryFiles(path);
                auto created{CreateTemporaryFile(path, OWNER_ONLY_FILE_PERMS)};
                if (created) temp.emplace(std::move(*created));
                raw_file = temp ? temp->TakeStream() : nullptr;
                if (raw_file == nullptr) throw CannotOpenForWriting(path);
            }
            // A pipe has no temporary file and is written under its own name; both paths are then
            // the same.
            const fs::path temp_path{temp ? temp->Path() : path};
            AutoFile file{raw_file};
            // From here on a failure removes what it created (temp, when destroyed); the pipe belongs to its owner.
            try {
                // Fetched before any change is made, and for "latest" as well, so a node without
                // peer-to-peer support fails here with its chain untouched.
                CConnman& connman{EnsureNodeConnman(node)};
                // False for "latest" and also for a rollback option that names the tip. In that
                // case a block connected after the tip was read is accepted: the snapshot is then
                // based on the newer block, and the result reports that one.
                const bool rollback{target != tip};
                bool network_switched_off{false};
                // Set once the marker is in place and just before the invalidation. An error
                // earlier than that leaves it empty, and the undo below then has only the network
                // to restore.
                std::optional<uint256> reconsider;
                std::optional<UniValue> result;
                std::optional<UniValue> failure;
                // Errors from the inner try are kept in these variables and not thrown at once,
                // because the block must be reconsidered and the network switched on again before
                // the call may end.
                std::exception_ptr other_failure;
                try {
                    if (rollback) {
                        if (chainman.m_blockman.IsPruneMode()) {
                            std::lock_guard lock{cs_main};
                            const CBlockIndex* current_tip{chainman.ActiveChain().Tip()};
                            const CBlockIndex* first{chainman.m_blockman.FirstBlockWithStatus(*current_tip, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)};
                            // Blocks above the target are disconnected, which takes their block
                            // and undo data. If the data reaches down to height 900, a target of
                            // 800 is refused and one of 900 passes.
                            if (first->nHeight > target->nHeight) {
                                throw MakeJSONRPCErrorObject(RPC_MISC_ERROR,
                                                             "Could not roll back to requested height since necessary block data is already pruned.");
                            }
                        }
                        // The network is touched only if it was on, so a node whose operator had
                        // switched it off is not switched on at the end. The flag is set before
                        // the second look, so the failure thrown there is followed by switching it
                        // on again too.
                        if (connman.GetNetworkActive()) {
                            connman.SetNetworkActive(false);
                            network_switched_off = true;
                            if (connman.GetNetworkActive()) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Network activity could not be suspended.");
                        }
                        uint256 above;
                        {
                            std::lock_guard lock{cs_main};
                            const CChain& active{chainman.ActiveChain()};
                            // Looked up again because the chain may have changed since the first
                            // check, for instance while waiting for a pipe's reader. A target that
                            // has meanwhile become the tip has no block above it and is refused as
                            // well.
                            if (!active.Includes(target) || active[target->nHeight + 1] == nullptr) {
                                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Block is not in main chain");
                            }
                            // For a target at height 100 this is the block at 101. Invalidating
                            // that one takes all later blocks off the chain with it.
                            above = active[target->nHeight + 1]->GetBlockHash();
                        }
                        // The invalid mark outlives a crash; the marker lets start-up lift it.
                        WriteRollbackMarker(net_data_dir, above);
                        if (const auto& hook{GetSnapshotTestHooks().after_marker}) hook();
                        // Reconsidered even when the invalidation fails part-way, as its mark may already be set.
                        reconsider = above;
                        InvalidateBlockByHash(chainman, above);
                        std::lock_guard lock{cs_main};
                        // Invalidating a block can let a competing branch become the active chain,
                        // so reaching the target is checked and not assumed.
                        if (chainman.ActiveChain().Tip() != target) {
                            LogWarning("dumptxoutset failed to roll back to requested height, reverting to tip.\n");
                            throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Could not roll back to requested height.");
                        }
                    }
                    UTXOSnapshotSource source{PrepareUTXOSnapshot(chainman.ActiveChainstate(), node.rpc_interruption_point)};
                    // cs_main was released after the tip check, so the chain could move before the
                    // cursors were opened. The base comes from the cursor and shows which block is
                    // really about to be written.
                    if (rollback && source.base != target) {
                        throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Could not roll back to requested height.");
                    }
                    // A pipe is written without the commit, since syncing to disk does not apply
                    // to it.
                    result = WriteUTXOSnapshot(chainman.ActiveChainstate(), *source.cursor, source.stats, *source.base, file, path, temp_path,
                                               node.rpc_interruption_point, /*commit=*/!is_fifo);
                    // The last coin is written, so the cursor is released before blocks are
                    // connected again and does not hold on to the old database state during that
                    // work.
                    source.cursor.reset();
                    if (!is_fifo) {
                        RenameWithoutReplacing(temp_path, path);
                        temp->Discard(); // the name is gone: nothing is removed
                        // Comes after the rename, since it is the directory entry with the new
                        // name that has to last through a crash.
                        CommitDirectory(path.parent_path());
                        Step("commit_directory");
                    }
                } catch (const UniValue& error) {
                    failure = error;
                } catch (...) {
                    // JSON-RPC errors are thrown as UniValue and kept above. Others, such as a
                    // stream failure from the writing, are kept as an exception pointer, so that
                    // they leave the handler later with their own type.
                    other_failure = std::current_exception();
                }

                const bool failed{failure.has_value() || other_failure};
                std::optional<UniValue> reconsider_failure;
                if (reconsider) {
                    try {
                        ReconsiderBlockByHash(chainman, *reconsider);
                        // The marker goes only once the lifted mark is on disk: a kill in between
                        // would otherwise leave the block invalid for good.
                        WriteChainState(chainman);
                        RemoveRollbackMarker(net_data_dir);
                    } catch (const UniValue& error) {
                        // When the dump has already failed, the client is told of that first error
                        // and this one goes to the log. After a successful dump it becomes the
                        // answer, even though the file is complete. The marker has not been
                        // removed in either case, so the next start tries to lift the mark again.
                        if (failed) {
                            LogWarning("dumptxoutset: could not reconsider block %s: %s\n", reconsider->ToHex(), ErrorMessage(error));
                        } else {
                            reconsider_failure = error;
                        }
                    }
                }
                // Switched on after the block has been reconsidered, so peers do not come back
                // while the chain is still at the rollback height.
                if (network_switched_off) connman.SetNetworkActive(true);
                // At most one of the first two is set, as they come from one try block. The undo
                // error is set only when both are empty, so the order of these three lines hides
                // no error.
                if (other_failure) std::rethrow_exception(other_failure);
                if (failure) throw *failure;
                if (reconsider_failure) throw *reconsider_failure;
                // Holds a value here: had the writing not returned one, an error would have been
                // kept and thrown above.
                return *result;
            } catch (...) {
                (void)file.Close();
                if (temp) temp->Discard();
                throw;
            }
        },
    };
}

RPCMethod loadtxoutset()
{
    return RPCMethod{
        "loadtxoutset",
        "Load the serialized UTXO set from a file.\nOnce this snapshot is loaded, its contents will be deserialized into a second chainstate "
        "data structure, which is then used to sync to the network's tip. Meanwhile, the original chainstate will complete the initial block "
        "download process in the background, eventually validating up to the block that the snapshot is based upon.\n\nThe result is a "
        "usable zeltard instance that is current with the network tip in a matter of minutes rather than hours. UTXO snapshot are typically "
        "obtained from third-party sources (HTTP, torrent, etc.) which is reasonable since their contents are always checked by hash.\n\n"
        "You can find more information on this process in the `assumeutxo` design document (<doc/design/assumeutxo.md>).",
        {
            {"path", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "path to the snapshot file. If relative, will be prefixed by datadir."},
        },
        RPCResult{RType::OBJ,
                  "",
                  "",
                  {
                      {RType::NUM, "coins_loaded", "the number of coins loaded from the snapshot"},
                      {RType::STR_HEX, "tip_hash", "the hash of the base of the snapshot"},
                      {RType::NUM, "base_height", "the height of the base of the snapshot"},
                      {RType::STR, "path", "the absolute path that the snapshot was loaded from"},
                  }},
        RPCExamples{HelpCliCommand("-rpcclienttimeout=0 loadtxoutset", "utxo.dat")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            // A relative path is taken from the network's data directory, where dumptxoutset also
            // puts its relative paths, so the same short name can serve both commands.
            const fs::path path{MakeConfigPathAbsolute(EnsureNodeArgs(node), fs::PathFromUtf8String(request.params[0].GetStr()), /*net_specific=*/true)};

            // The caller's path: a link is followed to the snapshot, a FIFO or device there is
            // refused, never waited on.
            auto opened{OpenForReading(path, Readable::RegularFile, FinalLink::Follow)};
            // Opening can fail in two ways, with an error that has a reason or with a result that
            // holds a null stream. Both become a null file here and share the error below, which
            // picks the reason accordingly.
            AutoFile file{opened ? *opened : nullptr};
            if (!file.HasFile()) {
                // A refusal's reason follows, so a FIFO, a link to nothing or a wallet's database is
                // not taken for a missing file.
                const std::optional<bilingual_str> reason{opened ? DanglingLinkReason(path) : util::ErrorString(opened)};
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Couldn't open file " + fs::PathToUtf8String(path) + " for reading." +
                                                                        (reason ? " " + CapitalizeFirst(reason->original) + "." : ""));
            }
            const CChainParams& params{chainman.GetParams()};
            // Set up with this network's message start and chain type before it reads anything,
            // the same two values that a dump puts into its metadata.
            node::SnapshotMetadata metadata{params.messageStart, params.chainType};
            try {
                metadata.Unserialize(file);
            } catch (const StreamError& e) {
                // The bare text of the stream's failure, in the form the standard library gives a plain one.
                throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, tinyformat::FormatToString("Unable to parse metadata: %s: iostream error", e.what()));
            } catch (const std::ios_base::failure& e) {
                throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, tinyformat::FormatToString("Unable to parse metadata: %s", e.what()));
            }
            // Asked before activation: a snapshot loaded into a node that cannot change its services would advertise history it lacks.
            CConnman& connman{EnsureNodeConnman(node)};

            // Reading goes on from where the metadata ended, so the file must not be rewound or
            // read from in between. The new chainstate keeps its coins on disk.
            const util::Result<CBlockIndex*> activated{chainman.ActivateSnapshot(file, metadata, /*in_memory=*/false)};
            if (!activated) {
                throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, tinyformat::FormatToString("Unable to load UTXO snapshot: %s. (%s)",
                                                                                            util::ErrorString(activated).original,
                                                                                            fs::PathToUtf8String(path)));
            }
            // Changed only after activation has succeeded, so a refused snapshot leaves the
            // services as they were. The node now lacks the blocks below the snapshot until the
            // background sync has fetched them; it stops offering the full history and offers
            // recent blocks instead.
            connman.RemoveLocalServices(NODE_NETWORK);
            connman.AddLocalServices(NODE_NETWORK_LIMITED);
            const CBlockIndex& base{*CHECK_NONFATAL(*activated)};

            UniValue result{UniValue::VOBJ};
            // This is the number stated in the file's metadata, not one counted separately in this
            // handler.
            result.AppendKeyValue("coins_loaded", metadata.m_coins_count);
            result.AppendKeyValue("tip_hash", base.GetBlockHash().ToHex());
            result.AppendKeyValue("base_height", base.nHeight);
            result.AppendKeyValue("path", fs::PathToUtf8String(path));
            return result;
        },
    };
}
