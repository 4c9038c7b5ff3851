// The argument layer the wallet's spending methods share (fee instructions, subtract-fee positions,
// recipients, the funding options object), the payment methods sendtoaddress and sendmany, the
// methods that fund raw transactions and PSBTs, send, process PSBTs and sign raw transactions
// (spend.cpp), sendall (spend_sendall.cpp) and the fee-bump methods (spend_feebump.cpp).
// Failures are thrown as JSON-RPC error objects. No state of its own; the argument helpers take no
// lock, the funding and sending steps take cs_wallet as each function says.
#ifndef ZELTAR_WALLET_RPC_SPEND_H
#define ZELTAR_WALLET_RPC_SPEND_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <rpc/util.h>
#include <univalue.h>
#include <wallet/coincontrol.h>
#include <wallet/recipient.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wallet {

class CWallet;

/** Present whatever its value, JSON null included. */
bool HasKey(const UniValue& object, std::string_view key);
/** The help of an estimate_mode argument; built on use, as the mode table lives in another unit. */
std::string EstimateModeHelp();
std::string EncodePSBTBase64(const PartiallySignedTransaction& psbtx);

/** Reads only the wallet's chain interface; the estimate mode is stored before a bad target fails. */
void ApplyFeeInstructions(const CWallet& wallet, CCoinControl& coin_control, const UniValue& conf_target,
                          const UniValue& estimate_mode, const UniValue& fee_rate, bool override_min_fee);
/** Afterwards the options hold "conf_target", "estimate_mode" and "fee_rate"; keys appended before a failure stay. */
void MergeFeeArgsIntoOptions(const UniValue& conf_target, const UniValue& estimate_mode, const UniValue& fee_rate, UniValue& options);
/** The inputs that carry a "weight", whole, as the options' "input_weights". */
void CopyInputWeightsToOptions(const UniValue& inputs, UniValue& options);
/** The camel-case names that send and sendall refuse. */
void RejectOutdatedOptionNames(const UniValue& options);
/** Positions given as numbers or as texts matched against destinations (first match). */
std::set<int> ParseSubtractFeeOutputs(const UniValue& instructions, const std::vector<std::string>& destinations);
std::vector<CRecipient> BuildRecipients(const std::vector<std::pair<CTxDestination, CAmount>>& outputs, const std::set<int>& subtract_fee_positions);

/**
 * The RPC side of funding: reads the options object into coin_control (kept as set up to a failing
 * step), then has the core complete tx (inputs only) on its own copy; the core takes cs_wallet.
 * The caller waits for the wallet's chain sync first, before it takes cs_wallet.
 */
CreatedTransactionResult FundTransaction(CWallet& wallet, const CMutableTransaction& tx, const std::vector<CRecipient>& recipients,
                                         const UniValue& options, CCoinControl& coin_control, bool override_min_fee);
/** The help entries of the fee options and the solving data that the funding methods share. */
std::vector<RPCArg> FundingOptionsDoc();

/** Checks the wallet can sign, shuffles recipients, creates, signs and commits; the caller holds cs_wallet.
 *  A payment the pool refuses for a coin a pooled transaction spends is abandoned and answered -26;
 *  one the commit withdrew is built again, up to MAX_PAYMENT_BUILDS times. */
UniValue CreateAndCommitSend(CWallet& wallet, const CCoinControl& coin_control, std::vector<CRecipient>& recipients,
                             mapValue_t map_value, bool verbose);

/** The inner help of an outputs argument: address-amount pairs and the data entry. */
std::vector<RPCArg> OutputsArgDoc();
/**
 * Fills, signs and (per the options' "psbt" and "add_to_wallet") commits tx through
 * CommitSpendingTransaction, the named inputs exempt from its check, and builds the send result;
 * a pool conflict at the commit as CreateAndCommitSend. May set tx's lock time against fee
 * sniping. The caller holds cs_wallet from the funding on. Nothing when the commit withdrew tx to
 * be funded again: a transaction of parents_outside_pool (the funding's) moved in or out of the pool,
 * or the block its lock time came from left the chain; withdrawn_why (if given) then says which.
 */
std::optional<UniValue> CompleteSendResult(std::shared_ptr<CWallet> wallet, const UniValue& options, CMutableTransaction& tx,
                                           const std::set<COutPoint>& named_inputs, const std::set<Txid>& parents_outside_pool = {},
                                           std::string* withdrawn_why = nullptr);
/** The help of that result: "complete" and, as the case may be, "txid", "hex" and "psbt". */
RPCResult CompleteSendResultDoc();

RPCMethod sendtoaddress();
RPCMethod sendmany();
RPCMethod fundrawtransaction();
RPCMethod walletcreatefundedpsbt();
RPCMethod send();
RPCMethod walletprocesspsbt();
RPCMethod signrawtransactionwithwallet();
RPCMethod sendall();
/** One definition for both fee-bump methods; "psbtbumpfee" answers an unsigned PSBT and stores nothing. */
RPCMethod bumpfee_helper(std::string method_name);
RPCMethod bumpfee();
RPCMethod psbtbumpfee();

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_SPEND_H
