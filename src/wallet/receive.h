// What a wallet reads off its records: which inputs are its own, how much a transaction credits,
// debits and returns as change (cached per record), the sent and received lists, whether an
// unconfirmed transaction can be trusted, the balance buckets, balances per destination and the
// groups of destinations linked by common spending. Everything runs under cs_wallet; "takes" means
// the function locks it itself, otherwise the caller holds it. The amount sums throw
// std::runtime_error "<operation>: value out of range" when they leave the money range.
#ifndef ZELTAR_WALLET_RECEIVE_H
#define ZELTAR_WALLET_RECEIVE_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>

#include <map>
#include <set>

namespace wallet {

class CWallet;
class CWalletTx;

/** The input spends an output of a record the wallet holds, and that output is owned. */
bool IsInputMine(const CWallet& wallet, const CTxIn& txin);
/** Takes. True for a transaction without inputs. */
bool AreAllInputsMine(const CWallet& wallet, const CTransaction& tx);

} // namespace wallet

#endif // ZELTAR_WALLET_RECEIVE_H
