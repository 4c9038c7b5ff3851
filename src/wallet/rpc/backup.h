// The definitions of importdescriptors and listdescriptors, which the wallet command table lists,
// and the per-request steps of an import. Each definition is built per call; the handlers take the
// chosen wallet's locks themselves (reservation, relock lock, cs_wallet, in that order).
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
