// The coin methods the wallet command table lists: lockunspent and listlockunspent over the
// wallet's output locks, listunspent over the coin-availability routine, and the balance and
// received-amount methods. Each definition is built per call; the handlers take the chosen
// wallet's cs_wallet themselves.
#ifndef ZELTAR_WALLET_RPC_COINS_H
#define ZELTAR_WALLET_RPC_COINS_H

#include <consensus/amount.h>

#include <optional>

class RPCMethod;
class UniValue;

namespace wallet {

class CWallet;
class CWalletTx;

/** Validates every element before any lock changes; writes happen in array order. */
RPCMethod lockunspent();
/** In outpoint order: the txid's stored bytes, then the index. */
RPCMethod listlockunspent();
/** Gathers and builds under one hold of cs_wallet. */
RPCMethod listunspent();

/** The trusted bucket only, for any minconf. */
RPCMethod getbalance();
/** Both computations under one hold of cs_wallet, so "used" is never negative. */
RPCMethod getbalances();
RPCMethod getreceivedbyaddress();
RPCMethod getreceivedbylabel();

/**
 * What the wallet's transactions paid to the owned scripts of the address (or of the label's
 * addresses) in params[0], spent or not, at params[1] ("minconf", default 1) or deeper; coinbases
 * only once they reach depth 1, immature ones only when params[2] is true. Destinations are checked
 * before the options are read. The caller holds cs_wallet; failures are JSON-RPC error objects.
 */
CAmount ComputeReceivedAmount(const CWallet& wallet, const UniValue& params, bool by_label);

/**
 * The depth of a transaction whose outputs count as received at min_depth, or nothing when it is
 * shallower, a coinbase outside the active chain, or an immature coinbase not asked for (tested
 * in this order). The caller holds cs_wallet.
 */
std::optional<int> ReceivedDepth(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool include_immature_coinbase);

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_COINS_H
