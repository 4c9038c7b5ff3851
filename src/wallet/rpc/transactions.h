// The transaction methods the wallet command table lists: abandontransaction, rescanblockchain
// and abortrescan, and the received listings. Each definition is built per call; rescanblockchain
// takes the scan reservation, then the passphrase lock and cs_wallet; abortrescan touches only the
// scan flags; the listings hold cs_wallet while they tally and report.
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

/** Only labelled address-book entries, in the book's order; one txid per counted output. */
RPCMethod listreceivedbyaddress();
/** One object per label, in byte order of the labels. */
RPCMethod listreceivedbylabel();

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_TRANSACTIONS_H
