// The definitions of the wallet methods for addresses, labels and the key pools, of the address
// groupings and the display on an external signer, and of getaddressinfo with its wallet-side
// description of destinations. The wallet command table lists them; each definition is built per call and
// its handler takes the chosen wallet's cs_wallet itself.
#ifndef ZELTAR_WALLET_RPC_ADDRESSES_H
#define ZELTAR_WALLET_RPC_ADDRESSES_H

#include <addresstype.h>

class CScript;
class RPCMethod;
class SigningProvider;
class UniValue;

namespace wallet {

RPCMethod getnewaddress();
/** Writes no address-book entry. */
RPCMethod getrawchangeaddress();
RPCMethod setlabel();
RPCMethod getaddressesbylabel();
RPCMethod listlabels();
/** A negative size is refused before a locked wallet is. */
RPCMethod keypoolrefill();
RPCMethod getaddressinfo();
/** Waits for the chain notifications before it takes cs_wallet. */
RPCMethod listaddressgroupings();
/** Holds cs_wallet while the signer program runs. */
RPCMethod walletdisplayaddress();

class CWallet;

/** The generic description of the destination's kind, then what the wallet's solving data adds. The caller holds cs_wallet. */
UniValue WalletAddressDetails(const CWallet& wallet, const CTxDestination& dest);
/** The keys and scripts the provider knows behind the destination; empty without a provider. */
UniValue WalletDestinationDetails(const SigningProvider* provider, const CTxDestination& dest);
/** Adds "script", "hex" and either the "embedded" destination or the multisig keys to target. */
void RedeemScriptDetails(const SigningProvider* provider, const CScript& script, UniValue& target);

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_ADDRESSES_H
