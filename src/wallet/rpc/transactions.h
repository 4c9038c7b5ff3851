// The transaction methods the wallet command table lists: abandontransaction, rescanblockchain
// and abortrescan; gettransaction, listtransactions and listsinceblock with the transaction JSON
// they share; and the received listings. Each definition is built per call; rescanblockchain takes
// the scan reservation, then the passphrase lock and cs_wallet; abortrescan touches only the scan
// flags; the listings read under cs_wallet.
#ifndef ZELTAR_WALLET_RPC_TRANSACTIONS_H
#define ZELTAR_WALLET_RPC_TRANSACTIONS_H

#include <rpc/util.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

class RPCMethod;
class UniValue;

namespace wallet {

class CWallet;
class CWalletTx;
class ListingTexts;

/** Only an unconfirmed transaction outside the mempool, with its in-wallet descendants. */
RPCMethod abandontransaction();
/** Runs the scan on the calling thread; the passphrase lock is held to its end. */
RPCMethod rescanblockchain();
/** Never blocks; false when no scan runs or an abort is already asked for. */
RPCMethod abortrescan();

/** The "category" help of every listing entry. */
extern const std::string TX_CATEGORY_HELP;
/** Puts the members describing one wallet transaction into entry, replacing keys it holds. The caller holds cs_wallet. */
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry);
/** The help of the members WalletTxToJSON writes, and of a receive entry's "parent_descs". */
std::vector<RPCResult> WalletTxResultDoc();
/**
 * Appends the transaction's listing entries: its sends (none with a label filter), then, at depth
 * min_depth or more, its receives (only of that label with a filter), until target holds
 * max_entries. With texts, parent descriptors are rendered once per listing. The caller holds cs_wallet.
 */
void ListTxEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool long_form, std::vector<UniValue>& target,
                   const std::optional<std::string>& label_filter, bool include_change = false, ListingTexts* texts = nullptr,
                   size_t max_entries = std::numeric_limits<size_t>::max());

/** The wallet's view of one of its transactions. */
RPCMethod gettransaction();
/** The newest entries, walked from the newest transaction until enough are found; oldest first. */
RPCMethod listtransactions();
/** Entries after a block, with those of blocks since detached; reads detached blocks under cs_wallet. */
RPCMethod listsinceblock();

/** Only labelled address-book entries, in the book's order; one txid per counted output. */
RPCMethod listreceivedbyaddress();
/** One object per label, in byte order of the labels. */
RPCMethod listreceivedbylabel();

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_TRANSACTIONS_H
