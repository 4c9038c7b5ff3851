// The coin methods the wallet command table lists: lockunspent and listlockunspent over the
// wallet's output locks, and listunspent over the coin-availability routine. Each definition is
// built per call; the handlers take the chosen wallet's cs_wallet themselves.
#ifndef ZELTAR_WALLET_RPC_COINS_H
#define ZELTAR_WALLET_RPC_COINS_H

class RPCMethod;

namespace wallet {

/** Validates every element before any lock changes; writes happen in array order. */
RPCMethod lockunspent();
/** In outpoint order: the txid's stored bytes, then the index. */
RPCMethod listlockunspent();
/** Gathers and builds under one hold of cs_wallet. */
RPCMethod listunspent();

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_COINS_H
