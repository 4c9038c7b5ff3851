// The definitions of the backup and import methods the wallet command table lists: importdescriptors
// and listdescriptors with the per-request steps of an import; backupwallet, importprunedfunds,
// removeprunedfunds, restorewallet and migratewallet. Each definition is built per call; the
// handlers take the chosen wallet's locks themselves (reservation, relock lock, cs_wallet, in that order).
#ifndef ZELTAR_WALLET_RPC_BACKUP_H
#define ZELTAR_WALLET_RPC_BACKUP_H

#include <cstdint>
#include <functional>

class RPCMethod;
class UniValue;

namespace wallet {

class CWallet;

/** Rescans from the earliest timestamp of the imports once at least one request succeeded. */
RPCMethod importdescriptors();
/** The private form needs a wallet that holds keys and is unlocked. */
RPCMethod listdescriptors();

/** An existing directory receives the copy under the database file's name, never over an older one. */
RPCMethod backupwallet();
/** Adds a transaction proven by an inclusion proof, confirmed at the proof's block; no rescan. */
RPCMethod importprunedfunds();
/** One transaction out of the wallet, in one database transaction. */
RPCMethod removeprunedfunds();
/** Copies a backup into the wallet directory under a name and loads it; ignores the endpoint. */
RPCMethod restorewallet();
/** Turns a legacy wallet file into descriptor wallets and loads them; blocks for the whole run. */
RPCMethod migratewallet();

/** The request's "timestamp": a number, or exactly "now" for the given time; otherwise -3. */
int64_t ParseImportTimestamp(const UniValue& data, int64_t now);
/**
 * Imports one request, answering {"success", "error", "warnings"}: JSON-RPC errors become the
 * result's error, other exceptions pass. Descriptors stored before a failure stay. The caller holds
 * cs_wallet.
 */
UniValue ProcessDescriptorImport(CWallet& wallet, const UniValue& data, int64_t timestamp);

/** Tests only: run by listdescriptors with the private flag right after its unlocked-wallet check. */
extern std::function<void(CWallet&)> g_private_listing_checked_hook;

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_BACKUP_H
