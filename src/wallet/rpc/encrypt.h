// The passphrase methods of the wallet command table: walletpassphrase with its timed relock,
// walletlock, walletpassphrasechange and encryptwallet. Definitions are built per call; the
// handlers take the wallet's locks in the wallet's order (key-material lock, then cs_wallet).
#ifndef ZELTAR_WALLET_RPC_ENCRYPT_H
#define ZELTAR_WALLET_RPC_ENCRYPT_H

#include <cstdint>

class RPCMethod;

namespace wallet {

/** The longest unlock walletpassphrase applies, in seconds; longer requests are clamped to it. */
inline constexpr int64_t MAX_UNLOCK_SECONDS{100000000};

/** Schedules a relock task for the deadline it sets; no earlier task is cancelled. */
RPCMethod walletpassphrase();
RPCMethod walletlock();
/** A failure leaves the wallet locked. */
RPCMethod walletpassphrasechange();
/** The wallet is locked afterwards, with new active descriptors. */
RPCMethod encryptwallet();

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_ENCRYPT_H
