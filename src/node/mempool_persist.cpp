/*
 * Saves the memory pool to a file and feeds such a file back through validation. A dump copies the
 * pool under its lock, writes the copy to a temporary file with the lock released, and then moves
 * that file over the old one. A load reads record by record, applies fee deltas and offers
 * unexpired transactions for acceptance, then handles the deltas of absent transactions and the
 * unbroadcast ids. Both sides must keep one layout: version, key if the version has one, count,
 * records, absent deltas, unbroadcast ids.
 */
#include <node/mempool_persist.h>

#include <common/args.h>
#include <consensus/amount.h>
#include <logging.h>
#include <primitives/transaction_identifier.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <tx_ser_params.h>
#include <txmempool.h>
#include <util/fs_helpers.h>
#include <util/obfuscation.h>
#include <util/syserror.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <validation_mempool_accept.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace node {
namespace {

constexpr bool DEFAULT_PERSIST_MEMPOOL{true};
/** Records are small; one large buffer turns them into few keyed writes. */
constexpr uint32_t DUMP_WRITE_BUFFER_BYTES{1 << 20};

using SteadyClock = std::chrono::steady_clock;

double SecondsBetween(SteadyClock::time_point from, SteadyClock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

/** What the dump writes, copied in one hold of the pool lock. */
struct PoolSnapshot {
    std::vector<PoolTxInfo> txs;
    /** Only the deltas of transactions not in the pool: the others travel in their records. */
    std::map<Txid, CAmount> absent_deltas;
    std::set<Txid> unbroadcast;
};

// The three parts must come from one hold of the lock to agree with each other: if a transaction
// left the pool between the two listings, its delta would be in neither the absent deltas nor a
// record.
PoolSnapshot CopyPool(const CTxMemPool& pool)
{
    PoolSnapshot snapshot;
    std::lock_guard lock{pool.m_pool_mutex};
    for (const PriorityDeltaInfo& delta : pool.ListPriorityDeltas()) {
        if (!delta.in_pool) snapshot.absent_deltas.emplace_hint(snapshot.absent_deltas.end(), delta.txid, delta.delta);
    }
    snapshot.txs = pool.InfoForAll();
    snapshot.unbroadcast = pool.UnbroadcastTxids();
    return snapshot;
}

void WriteBody(AutoFile& file, const PoolSnapshot& snapshot)
{
    BufferedFileWriter writer{file, DUMP_WRITE_BUFFER_BYTES};
    // The count goes first because the loader loops by it, and its width is fixed so that the
    // layout does not depend on the platform's size_t.
    writer << uint64_t{snapshot.txs.size()};
    LogInfo("Writing %u mempool transactions to file...", snapshot.txs.size());
    for (const PoolTxInfo& info : snapshot.txs) {
        writer << TX_SER_WITH_WITNESS(*info.tx) << int64_t{info.time} << int64_t{info.fee_delta};
    }
    writer << snapshot.absent_deltas;
    LogInfo("Writing %d unbroadcast transactions to file.", snapshot.unbroadcast.size());
    writer << snapshot.unbroadcast;
    // The tail still in the buffer must reach the file before the caller commits and closes it.
    writer.flush();
}

// A record that is read and handled adds to exactly one of the first four counts. The last one
// counts the ids listed in the file, including those whose transaction did not get into the pool.
struct LoadCounts {
    int64_t succeeded{0};
    int64_t failed{0};
    int64_t expired{0};
    int64_t already_there{0};
    int64_t unbroadcast{0};
};

/** One line at each new tenth, never at 0%: at most nine for any count. */
class LoadProgress
{
public:
    explicit LoadProgress(uint64_t total) : m_total{total} {}

    void Report(uint64_t tried)
    {
        // Floating point keeps 100 × tried from overflowing on a huge count. The caller reports
        // before reading a record, so m_total is at least 1 and 100% is not reached. Of 200
        // records, the 19th gives 9 and no line, the 20th gives 10 and a line; of 3 records, the
        // lines are 33% and 66%.
        const int percentage{static_cast<int>(100.0 * static_cast<double>(tried) / static_cast<double>(m_total))};
        if (percentage / 10 > m_last_tenth) {
            LogInfo("Progress loading mempool transactions from file: %d%% (tried %u, %u remaining)", percentage, tried, m_total - tried);
            m_last_tenth = percentage / 10;
        }
    }

private:
    const uint64_t m_total;
    int m_last_tenth{0};
};

/** Version and key; false for a version this node does not know. */
bool ReadHeader(AutoFile& file)
{
    uint64_t version;
    file >> version;
    if (version == MEMPOOL_DUMP_VERSION_NO_XOR_KEY) {
        file.SetObfuscation({});
    } else if (version == MEMPOOL_DUMP_VERSION) {
        Obfuscation obfuscation;
        // The version and the key are stored plain, since both are needed before anything can be
        // decoded; the key applies to what follows. The dump sets it at the same point.
        file >> obfuscation;
        file.SetObfuscation(obfuscation);
    } else {
        LogInfo("Unsupported mempool file version %u. Continuing anyway.", version);
        return false;
    }
    return true;
}

} // namespace

bool ShouldPersistMempool(const ArgsManager& argsman)
{
    return argsman.GetOptionBoolOr("-persistmempool", DEFAULT_PERSIST_MEMPOOL);
}

fs::path MempoolPath(const ArgsManager& argsman)
{
    return argsman.GetNetDataDir() / "mempool.dat";
}

util::Result<void> DumpMempool(const CTxMemPool& pool, const fs::path& dump_path, fsbridge::FopenFn mockable_fopen_function, bool skip_file_commit)
{
    return DumpMempool(pool, dump_path, std::move(mockable_fopen_function), skip_file_commit, CommitDirectory);
}

util::Result<void> DumpMempool(const CTxMemPool& pool, const fs::path& dump_path, fsbridge::FopenFn mockable_fopen_function, bool skip_file_commit,
                               const std::function<void(const fs::path&)>& commit_directory)
{
    const auto start{SteadyClock::now()};
    // Shared by all calls, whatever their pool or path. The snapshot is taken after the wait, so a
    // dump that waited does not replace a newer file with an older copy. The wait itself counts
    // towards the logged copy time.
    static std::mutex dump_mutex;
    std::lock_guard dump_lock{dump_mutex};

    const PoolSnapshot snapshot{CopyPool(pool)};
    const auto mid{SteadyClock::now()};

    // A fresh name, created exclusively: a link or FIFO planted beside the file is never opened.
    auto temp{CreateTemporaryFile(dump_path)};
    const fs::path new_path{temp ? temp->Path() : dump_path};
    AutoFile file{!temp ? nullptr : mockable_fopen_function ? mockable_fopen_function(new_path, "wb") : temp->TakeStream()};
    if (!file.HasFile()) {
        // Shutdown ignores the result: without this line nobody learns the pool was not saved.
        LogInfo("Failed to open mempool file %s for writing%s. Continuing anyway.", fs::PathToUtf8String(new_path),
                temp ? "" : ": " + temp.error().original);
        return util::Error{UntranslatedText(temp ? "its temporary file could not be opened" : temp.error().original)};
    }
    try {
        const uint64_t version{pool.m_opts.persist_v1_dat ? MEMPOOL_DUMP_VERSION_NO_XOR_KEY : MEMPOOL_DUMP_VERSION};
        file << version;
        if (version == MEMPOOL_DUMP_VERSION) {
            std::array<std::byte, Obfuscation::KEY_SIZE> key;
            FastRandomContext{}.FillBytes(key);
            const Obfuscation obfuscation{key};
            file << obfuscation;
            file.SetObfuscation(obfuscation);
        } else {
            file.SetObfuscation({});
        }
        WriteBody(file, snapshot);
        // The data must be on disk before the rename: otherwise a power loss could leave the final
        // name on an incomplete file.
        if (!skip_file_commit && !file.Commit()) {
            (void)file.Close();
            throw std::runtime_error{"Commit failed"};
        }
        // Closing can be the step where a late write error shows, so its result decides whether
        // the file may replace the old one.
        if (file.Close() != 0) {
            throw std::runtime_error{tinyformat::FormatToString("Error closing %s: %s", fs::PathToUtf8String(new_path), FormatSystemError(errno))};
        }
        if (auto moved{MoveIntoPlace(new_path, dump_path)}; !moved) throw std::runtime_error{"Rename failed: " + moved.error().original};
        temp->Discard(); // the name is gone: nothing is removed
        // Without this a power loss may leave the directory naming the old file, or neither.
        if (!skip_file_commit) commit_directory(dump_path.has_parent_path() ? fs::path{dump_path.parent_path()} : fs::path{"."});
        const auto last{SteadyClock::now()};
        // The non-throwing form: a size that cannot be read is logged as 0 and does not turn a
        // finished dump into a failed one.
        std::error_code size_error;
        const uintmax_t dumped_bytes{fs::file_size(dump_path, size_error)};
        LogInfo("Dumped mempool: %.3fs to copy, %.3fs to dump, %d bytes dumped to file", SecondsBetween(start, mid),
                SecondsBetween(mid, last), size_error ? uintmax_t{0} : dumped_bytes);
    } catch (const std::exception& e) {
        // Write, commit, close and rename failures all end here. Before the rename the previous
        // dump is still in place; if the directory commit throws, the new one already is.
        LogInfo("Failed to dump mempool: %s. Continuing anyway.", e.what());
        (void)file.Close();
        return util::Error{UntranslatedText(e.what())};
    }
    return {};
}

// True means the file was read to its end, even if transactions were refused. False undoes
// nothing: what was accepted or prioritised before the stop stays in the pool.
bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, Chainstate& active_chainstate, ImportMempoolOptions&& opts,
                 const MempoolAcceptFn& accept)
{
    if (load_path.empty()) return false;
    // A FIFO or device there is skipped, never waited on (the stop would wait too); a link is
    // followed only to a file the caller named.
    auto opened{opts.fopen_function ? util::Result<std::FILE*>{opts.fopen_function(load_path, "rb")}
                                    : OpenForReading(load_path, Readable::RegularFile, opts.final_link)};
    AutoFile file{opened ? *opened : nullptr};
    if (!file.HasFile()) {
        if (opened) {
            LogInfo("Failed to open mempool file. Continuing anyway.");
        } else {
            LogInfo("Failed to open mempool file %s: %s. Continuing anyway.", fs::PathToUtf8String(load_path), opened.error().original);
        }
        return false;
    }
    const int64_t now{GetTimeSeconds()};
    // Truncation toward zero of a whole-second count: the cutoff itself counts as expired.
    const int64_t cutoff{now - pool.m_opts.expiry};
    LoadCounts counts;
    try {
        if (!ReadHeader(file)) return false;
        uint64_t total_txns_to_load;
        // Used as a loop bound and not to reserve memory, so a count larger than the data ends in
        // a read error.
        file >> total_txns_to_load;
        LogInfo("Loading %u mempool transactions from file...", total_txns_to_load);
        LoadProgress progress{total_txns_to_load};
        for (uint64_t tried{0}; tried < total_txns_to_load; ++tried) {
            progress.Report(tried);
            CTransactionRef tx;
            int64_t time;
            int64_t fee_delta;
            file >> TX_SER_WITH_WITNESS(tx) >> time >> fee_delta;
            // Keeps old records from expiring, except with an expiry of 0: the cutoff is then the
            // current time itself, and every record counts as expired.
            if (opts.use_current_time) time = now;
            // Before acceptance, whatever its outcome: a prioritised transaction may need its
            // delta to get in, and one that stays out keeps it for when it arrives.
            if (fee_delta != 0 && opts.apply_fee_delta_priority) pool.PrioritiseTransaction(tx->GetHash(), fee_delta);
            // With a current time of 1,000,000 and an expiry of 3,600 the cutoff is 996,400: a
            // record of 996,401 is tried, one of 996,400 is not.
            if (time > cutoff) {
                bool accepted;
                {
                    // Taken for one transaction at a time, so that other threads can get cs_main
                    // during a long load.
                    std::lock_guard lock{cs_main};
                    accepted = accept(active_chainstate, tx, time);
                }
                if (accepted) {
                    ++counts.succeeded;
                } else if (pool.exists(tx->GetHash())) {
                    ++counts.already_there;
                } else {
                    ++counts.failed;
                }
            } else {
                ++counts.expired;
            }
            // Checked after each record, so a stop waits for one acceptance at most; the absent
            // deltas and unbroadcast ids are then not read.
            if (active_chainstate.m_chainman.m_interrupt) return false;
        }
        std::map<Txid, CAmount> absent_deltas;
        // Read even when it will not be applied, because the unbroadcast ids come after it in the
        // stream.
        file >> absent_deltas;
        if (opts.apply_fee_delta_priority) {
            for (const auto& [txid, delta] : absent_deltas) pool.PrioritiseTransaction(txid, delta);
        }
        std::set<Txid> unbroadcast;
        file >> unbroadcast;
        if (opts.apply_unbroadcast_set) {
            counts.unbroadcast = static_cast<int64_t>(unbroadcast.size());
            for (const Txid& txid : unbroadcast) {
                // Ids whose transaction expired or was refused are dropped here.
                if (pool.get(txid) != nullptr) pool.RecordUnbroadcast(txid);
            }
        }
    } catch (const std::exception& e) {
        LogInfo("Failed to deserialize mempool data on file: %s. Continuing anyway.", e.what());
        return false;
    }
    LogInfo("Imported mempool transactions from file: %i succeeded, %i failed, %i expired, %i already there, %i waiting for initial broadcast",
            counts.succeeded, counts.failed, counts.expired, counts.already_there, counts.unbroadcast);
    return true;
}

bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, Chainstate& active_chainstate, ImportMempoolOptions&& opts)
{
    // Supplies the real validation step and reduces its result to a bool. Limits are not bypassed,
    // so a reloaded transaction must fit the pool as a new one would.
    return LoadMempool(pool, load_path, active_chainstate, std::move(opts), [](Chainstate& chainstate, const CTransactionRef& tx, int64_t accept_time) {
        return AcceptToMemoryPool(chainstate, tx, accept_time, /*bypass_limits=*/false, /*test_accept=*/false).m_result_type ==
               MempoolAcceptResult::ResultType::ACCEPTED;
    });
}

} // namespace node
