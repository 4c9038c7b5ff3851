// The transaction methods the wallet command table lists: abandontransaction, rescanblockchain
// and abortrescan. Each definition is built per call; rescanblockchain takes the scan reservation,
// then the passphrase lock and cs_wallet; abortrescan touches only the scan flags.
#ifndef ZELTAR_WALLET_RPC_TRANSACTIONS_H
#define ZELTAR_WALLET_RPC_TRANSACTIONS_H

class RPCMethod;

namespace wallet {

/** Only an unconfirmed transaction outside the mempool, with its in-wallet descendants. */
RPCMethod abandontransaction();
/** Runs the scan on the calling thread; the passphrase lock is held to its end. */
RPCMethod rescanblockchain();
/** Never blocks; false when no scan runs or an abort is already asked for. */
RPCMethod abortrescan();

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_TRANSACTIONS_H
