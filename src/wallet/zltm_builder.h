// The miner authority's registry transactions: one ZLTM output funded and signed by an unlocked
// wallet holding the authority's coins, with the post-quantum proof once that rule is in force,
// committed to the wallet and checked in the pool. Used by the registry RPCs through the sender
// that the daemon installs; keeps no state, so calls may run on several RPC threads at once.
#ifndef ZELTAR_WALLET_ZLTM_BUILDER_H
#define ZELTAR_WALLET_ZLTM_BUILDER_H

#include <primitives/transaction.h>
#include <script/script.h>

#include <functional>
#include <string>

class JSONRPCRequest;

/**
 * Sends the transaction that carries zltm_script as its first output and returns its txid text.
 * Every failure is thrown as a JSON-RPC error object; the local registry is never written.
 */
std::string SendZLTMTransaction(const JSONRPCRequest& request, const CScript& zltm_script);

/** Tests only: sees the final transaction just before its commit, under the paying wallet's lock. */
extern std::function<void(const CTransactionRef&)> g_zltm_built_hook;

#endif // ZELTAR_WALLET_ZLTM_BUILDER_H
