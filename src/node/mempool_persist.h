// "mempool.dat": the pool's transactions, fee deltas and not-yet-broadcast marks kept across a
// restart. The dump copies what it needs under the pool lock and writes without it; the load hands
// every stored transaction to acceptance again, so nothing in the file is trusted. Callable from any
// thread; dumps are serialized by one process-wide mutex. Failures are logged and returned as false.
#ifndef ZELTAR_NODE_MEMPOOL_PERSIST_H
#define ZELTAR_NODE_MEMPOOL_PERSIST_H

#include <primitives/transaction.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/fs_helpers.h>

#include <cstdint>
#include <functional>

class ArgsManager;
class Chainstate;
class CTxMemPool;

namespace node {

/** Plain file. */
inline constexpr uint64_t MEMPOOL_DUMP_VERSION_NO_XOR_KEY{1};
/** An 8-byte key follows the version and masks the rest of the file. */
inline constexpr uint64_t MEMPOOL_DUMP_VERSION{2};

struct ImportMempoolOptions {
    /** Empty: the file is opened only when it is a regular file (OpenForReading); a test may stand in. */
    fsbridge::FopenFn fopen_function{};
    /** Entry time now instead of the stored one (so nothing expires). */
    bool use_current_time{false};
    bool apply_fee_delta_priority{true};
    bool apply_unbroadcast_set{true};
    /** Follow for a file the caller named (importmempool); the node's own mempool.dat refuses a link. */
    FinalLink final_link{FinalLink::Refuse};
};

/** "-persistmempool", default true. */
bool ShouldPersistMempool(const ArgsManager& argsman);
/** The network data directory joined with "mempool.dat". */
fs::path MempoolPath(const ArgsManager& argsman);

/**
 * Success once the file was written and moved over dump_path; the old file stays on any failure, as
 * does a link, FIFO or directory at dump_path, and the error says why ("it is a symbolic link").
 * The temporary beside it is made afresh (CreateTemporaryFile); a given open function reopens it
 * by name with mode "wb" instead.
 */
util::Result<void> DumpMempool(const CTxMemPool& pool, const fs::path& dump_path, fsbridge::FopenFn mockable_fopen_function = {},
                               bool skip_file_commit = false);
/** The same with the directory sync after the rename replaceable, so its place in the sequence can be seen. */
util::Result<void> DumpMempool(const CTxMemPool& pool, const fs::path& dump_path, fsbridge::FopenFn mockable_fopen_function, bool skip_file_commit,
                               const std::function<void(const fs::path&)>& commit_directory);

/**
 * Submits one transaction read from the file with the given acceptance time (seconds), limits not
 * bypassed and not as a test; true when the pool took it. Called with cs_main held.
 */
using MempoolAcceptFn = std::function<bool(Chainstate& active_chainstate, const CTransactionRef& tx, int64_t accept_time)>;

/**
 * True when the whole file was read, whatever became of its transactions. What was accepted stays
 * in the pool on every failure; the stored deltas and marks are applied only after a complete read
 * of their section. Each transaction goes through AcceptToMemoryPool.
 */
bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, Chainstate& active_chainstate, ImportMempoolOptions&& opts);
/** The same with acceptance replaceable, so tests can record and steer each submission. */
bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, Chainstate& active_chainstate, ImportMempoolOptions&& opts,
                 const MempoolAcceptFn& accept);

} // namespace node

#endif // ZELTAR_NODE_MEMPOOL_PERSIST_H
