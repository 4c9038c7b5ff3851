// The "zlte" RPC group: the node's own encryption identity (a secp256k1 key in "zlte.key" and an
// ML-KEM-768 seed in "zlte-mlkem.key", both in the network data directory) and the envelope
// commands over it. Handlers run on the RPC worker threads; one process-wide mutex serialises
// every load-or-create of a key file, so concurrent first calls agree on one identity.
#ifndef ZELTAR_RPC_ZLTE_H
#define ZELTAR_RPC_ZLTE_H

#include <util/fs.h>
#include <util/result.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <span>

class CRPCCommand;

/** The group's commands in registration order; built once, alive until the process ends. */
std::span<const CRPCCommand> ZlteRPCCommands();

/**
 * The file-system calls behind the two key files, and nothing else. The node keeps the defaults;
 * tests replace single members to inject failures or to watch the order of a creation.
 */
struct ZlteKeyFileOps {
    /** Throws fs::filesystem_error when the query fails for a reason other than absence. */
    std::function<bool(const fs::path&)> exists;
    /** Unbuffered, so no copy of a secret stays in a stdio buffer; a refusal with its reason, or null on another failure. */
    std::function<util::Result<FILE*>(const fs::path&)> open_for_reading;
    /** A file that did not exist before (never an existing one), owner-only, unbuffered; a refusal with its reason, or null. */
    std::function<util::Result<FILE*>(const fs::path&)> create_new;
    /** The number of bytes written. */
    std::function<size_t(std::span<const unsigned char>, FILE*)> write;
    /** Flushes and syncs; false on failure. */
    std::function<bool(FILE*)> commit;
    /** Closes; false when the close reported an error. */
    std::function<bool(FILE*)> close;
    /** Gives the file at from the new name to, never replacing: 0, or the errno (EEXIST: to exists). */
    std::function<int(const fs::path& from, const fs::path& to)> link;
    std::function<void(const fs::path&)> remove;
    std::function<void(const fs::path&)> commit_directory;
};

ZlteKeyFileOps DefaultZlteKeyFileOps();
/** Replaces the key-file operations (under the key-file mutex); DefaultZlteKeyFileOps() restores them. */
void SetZlteKeyFileOpsForTesting(ZlteKeyFileOps ops);

#endif // ZELTAR_RPC_ZLTE_H
