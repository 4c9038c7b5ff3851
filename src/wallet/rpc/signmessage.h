// The signmessage method of the wallet command table: a message signed with the key behind a
// P2PKH or P2WPKH address of the wallet. Built per call; the handler holds cs_wallet throughout.
#ifndef ZELTAR_WALLET_RPC_SIGNMESSAGE_H
#define ZELTAR_WALLET_RPC_SIGNMESSAGE_H

class RPCMethod;

namespace wallet {

/** A P2WPKH address is signed for as its key's P2PKH address, so either verifies. */
RPCMethod signmessage();

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_SIGNMESSAGE_H
