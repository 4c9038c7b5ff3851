// What a wallet reads off its records: which inputs are its own, how much a transaction credits,
// debits and returns as change (cached per record), the sent and received lists, whether an
// unconfirmed transaction can be trusted, the balance buckets, balances per destination and the
// groups of destinations linked by common spending. Everything runs under cs_wallet; "takes" means
// the function locks it itself, otherwise the caller holds it. The amount sums throw
// std::runtime_error "<operation>: value out of range" when they leave the money range, and
// nothing is cached then.
#ifndef ZELTAR_WALLET_RECEIVE_H
#define ZELTAR_WALLET_RECEIVE_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>

#include <map>
#include <set>
#include <vector>

namespace wallet {

class CWallet;
class CWalletTx;

/** The input spends an output of a record the wallet holds, and that output is owned. */
bool IsInputMine(const CWallet& wallet, const CTxIn& txin);
/** Takes. True for a transaction without inputs. */
bool AreAllInputsMine(const CWallet& wallet, const CTransaction& tx);

/** Takes. The value range is checked before ownership, so a foreign output can throw too. */
CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& txout);
CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx);
CAmount OutputGetChange(const CWallet& wallet, const CTxOut& txout);
/** Takes. */
CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx);

/** The slot of CWalletTx::m_cached_amounts. */
enum class AmountKind : int {
    DEBIT = 0,
    CREDIT = 1,
};

// The cached forms take cs_wallet: queries fill the record's caches.
CAmount TxCachedAmount(const CWallet& wallet, const CWalletTx& wtx, AmountKind kind, bool avoid_reuse);
/** 0 for an immature coinbase. */
CAmount TxCachedCredit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse);
/** 0 for a transaction without inputs. */
CAmount TxCachedDebit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse);
CAmount TxCachedChange(const CWallet& wallet, const CWalletTx& wtx);

/** One output listed as sent or received. */
struct AmountEntry {
    CTxDestination destination;
    CAmount amount;
    int vout;
};

/**
 * Takes. When the wallet paid anything, the fee is all its debit less every output, even where
 * others paid part; then every output not skipped as change is "sent". Owned outputs are
 * "received" either way. Both lists follow output order.
 */
void TxSentAndReceived(const CWallet& wallet, const CWalletTx& wtx, std::vector<AmountEntry>& received, std::vector<AmountEntry>& sent, CAmount& fee, bool include_change);

/** Parents proven trusted while the caller holds the lock; nothing else goes in. */
using TrustedParents = std::set<Txid>;

/** Holds. Confirmed, or an unconfirmed spend of the wallet's own in the memory pool whose parents are all trusted. */
bool IsTxTrusted(const CWallet& wallet, const CWalletTx& wtx, TrustedParents& trusted_parents);
/** Takes; a fresh memo set. */
bool IsTxTrusted(const CWallet& wallet, const CWalletTx& wtx);

struct BalanceTotals {
    CAmount trusted{0};
    CAmount untrusted_pending{0};
    CAmount immature{0};
};

/** Takes. avoid_reuse only counts on a wallet with the avoid-reuse flag. */
BalanceTotals ComputeBalance(const CWallet& wallet, int min_depth, bool avoid_reuse);
/** Takes. A destination whose owned outputs are all spent is listed with 0. */
std::map<CTxDestination, CAmount> BalancesByAddress(const CWallet& wallet);
/** Holds. Destinations linked, directly or through a chain, by inputs spent together or by change. */
std::set<std::set<CTxDestination>> GroupAddresses(const CWallet& wallet);

} // namespace wallet

#endif // ZELTAR_WALLET_RECEIVE_H
