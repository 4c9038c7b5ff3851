// The definitions of getwalletinfo and setwalletflag, which the wallet command table lists. Each
// definition is built per call; getwalletinfo must be called without the wallet's cs_wallet held.
#ifndef ZELTAR_WALLET_RPC_WALLETINFO_H
#define ZELTAR_WALLET_RPC_WALLETINFO_H

class RPCMethod;

namespace wallet {

/** Waits for the queued chain notifications first. */
RPCMethod getwalletinfo();
/** Only the changeable flags; a failed write is -1 with the wallet core's text. */
RPCMethod setwalletflag();

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_WALLETINFO_H
