// sendall: sweeps every spendable coin of the wallet, or the named ones, into one transaction with
// no change. The coins are not selected but all taken; the fee is sized from the signed-size
// estimate and what remains is split among the recipients given without an amount.
#include <wallet/rpc/spend.h>

#include <common/messages.h>
#include <common/types.h>
#include <consensus/amount.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/fees/block_policy_estimator.h>
#include <policy/policy.h>
#include <policy/truc.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/script.h>
#include <tinyformat.h>
#include <univalue.h>
#include <util/fees.h>
#include <util/rbf.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/rpc/util.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

using tinyformat::FormatToString;

// Throws the JSON-RPC error and does not return. The code below relies on that: after a failed
// null or range check it goes straight on to use the value, with no else branch.
[[noreturn]] void Fail(int code, const std::string& message) { throw MakeJSONRPCErrorObject(code, message); }

// The limits are in weight units, four to a virtual byte, so 40000 is 10000 virtual bytes. The
// handler picks one of the two by the transaction's version.
constexpr int TRUC_MAX_WEIGHT{40000};
constexpr int STANDARD_MAX_WEIGHT{400000};
/** A version-3 spend of an unconfirmed coin is a child of it and must stay this small. */
constexpr int TRUC_CHILD_MAX_WEIGHT{4000};

const std::string FEE_RATE_DEFAULT{"not set, fall back to wallet fee estimation"};
const std::string FEE_RATE_HELP{"Specify a fee rate in " + std::string{CURRENCY_ATOM} + "/vB."};

std::string ZletPerVb(const CFeeRate& rate) { return rate.ToString(FeeRateFormat::ZLET_VB); }

/** The value of the named inputs, each an unspent coin of the wallet and, unconfirmed, of a fitting version. The caller holds cs_wallet. */
CAmount CheckNamedInputs(const CWallet& wallet, const CMutableTransaction& tx, uint32_t version)
{
    CAmount total{0};
    // The inputs present here are just the named ones, because the caller adds no wallet coins
    // when inputs are given. The sum is therefore the whole input value of the transaction.
    for (const CTxIn& input : tx.vin) {
        const COutPoint& outpoint{input.prevout};
        const std::string name{outpoint.hash.ToString() + ":" + std::to_string(outpoint.n)};
        if (wallet.IsOutpointSpent(outpoint)) Fail(RPC_INVALID_PARAMETER, "Input not available. UTXO (" + name + ") was already spent.");
        const CWalletTx* wtx{wallet.GetWalletTx(outpoint.hash)};
        // The order matters: the pointer is tested before it is followed, and the output number
        // before it is used as an index. For a parent with two outputs, numbers 0 and 1 pass and 2
        // is refused instead of reading past the end.
        if (!wtx || outpoint.n >= wtx->tx->vout.size() || !wallet.IsMine(wtx->tx->vout[outpoint.n])) {
            Fail(RPC_INVALID_PARAMETER, "Input not found. UTXO (" + name + ") is not part of wallet.");
        }
        // The version rule binds unconfirmed parents alone; once the parent is in a block, either
        // version may spend it. The two tests below mirror each other: version 3 goes with version
        // 3, while other versions may mix, such as a version 2 spend of a version 1 parent.
        if (wallet.TxConfirmationDepth(*wtx) == 0) {
            const uint32_t parent_version{wtx->tx->version};
            if (parent_version == TRUC_TX_VERSION && version != TRUC_TX_VERSION) {
                Fail(RPC_INVALID_PARAMETER, FormatToString("Can't spend unconfirmed version 3 pre-selected input with a version %d tx", version));
            }
            if (version == TRUC_TX_VERSION && parent_version != TRUC_TX_VERSION) {
                Fail(RPC_INVALID_PARAMETER, FormatToString("Can't spend unconfirmed version %d pre-selected input with a version 3 tx", parent_version));
            }
        }
        total += wtx->tx->vout[outpoint.n].nValue;
    }
    return total;
}

/**
 * Appends every listed coin as an input and returns their total. Locked coins, immature coinbase
 * outputs and unconfirmed coins of others are not listed. The caller holds cs_wallet.
 */
CAmount AddEveryAvailableCoin(const CWallet& wallet, CCoinControl& coin_control, const CFeeRate& fee_rate, bool send_max,
                              bool replaceable, CMutableTransaction& tx)
{
    // A minimum of 0 keeps the filter from leaving small coins out by value. Whether a coin is
    // worth its own fee is decided in the loop, and only with send_max.
    AvailableCoinsFilter filter;
    filter.min_value = 0;
    CAmount total{0};
    for (const COutput& coin : CollectAvailableCoins(wallet, &coin_control, fee_rate, filter).AllOutputs()) {
        // A coin worth exactly its input's fee is still taken.
        if (send_max && fee_rate.GetFee(coin.input_bytes) > coin.txout.nValue) continue;
        // One unconfirmed coin is enough to shrink the limit for the whole transaction, from 40000
        // to 4000. The new limit goes into the caller's coin control, which is read later when the
        // estimated weight is tested, so the parameter cannot be const.
        if (coin.depth == 0 && coin_control.m_version == TRUC_TX_VERSION) coin_control.m_max_tx_weight = TRUC_CHILD_MAX_WEIGHT;
        // The script stays empty until signing. The sequence number is what announces opt-in
        // replacement, so the choice made for the whole transaction is written into each input.
        tx.vin.emplace_back(coin.outpoint, CScript{}, replaceable ? MAX_OPT_IN_REPLACEMENT_SEQUENCE : CTxIn::SEQUENCE_FINAL);
        total += coin.txout.nValue;
    }
    return total;
}

/**
 * Gives each output of a recipient without amount its share, the first of them the leftover too,
 * and refuses dust. Outputs match by destination, so any text form of an address finds its output.
 */
void ShareOutRemainder(const CWallet& wallet, const std::set<std::string>& without_amount, CAmount remainder, CMutableTransaction& tx)
{
    std::vector<CTxDestination> destinations;
    for (const std::string& text : without_amount) destinations.push_back(DecodeDestination(text));
    // The count is made a signed amount so that the division stays in one signed type. It cannot
    // be zero, as the caller refuses a request in which no address lacks an amount. 1000 split
    // among 3 gives a share of 333 and a leftover of 1, so the outputs become 334, 333 and 333.
    const CAmount count{static_cast<CAmount>(without_amount.size())};
    const CAmount share{remainder / count};
    CAmount leftover{remainder % count};
    const CFeeRate dust_rate{wallet.chain().dustRelayFeeRate()};
    for (CTxOut& out : tx.vout) {
        // An output script without an address leaves this invalid. Such an output cannot match a
        // recipient, but it still goes through the dust test below, with an empty name in the
        // message.
        CTxDestination destination;
        (void)ExtractDestination(out.scriptPubKey, destination);
        const bool addressed{IsValidDestination(destination)};
        if (addressed && std::ranges::find(destinations, destination) != destinations.end()) {
            // The leftover goes to the first matching output in transaction order, not to the
            // first address of the sorted set, and is then cleared so that it is paid out once.
            out.nValue = share + leftover;
            leftover = 0;
            // Tested after the value is set, since the output was built with an amount of 0. A
            // positive remainder can still fail here when split among many. That is a shortage of
            // funds, whereas a dust amount the user typed is an invalid parameter.
            if (IsDustOutput(out, dust_rate)) Fail(RPC_WALLET_INSUFFICIENT_FUNDS, "Dynamically assigned remainder results in dust output.");
        } else if (IsDustOutput(out, dust_rate)) {
            Fail(RPC_INVALID_PARAMETER, FormatToString("Specified output amount to %s is below dust threshold.", addressed ? EncodeDestination(destination) : std::string{}));
        }
    }
}

} // namespace

// The handler settles the options and the fee rate first, then builds a transaction without wallet
// coins, and under the wallet lock adds inputs, works out the fees and shares the remainder.
// CompleteSendResult finishes that transaction or withdraws it, in which case the funding starts
// again.
RPCMethod sendall()
{
    const std::string a0{RPC_EXAMPLE_ADDRESSES[0]};
    const std::string a1{RPC_EXAMPLE_ADDRESSES[1]};
    const std::string atom{CURRENCY_ATOM};
    std::vector<RPCArg> option_args{
        {"add_to_wallet", RPCArg::Type::BOOL, RPCArg::Default{true}, "When false, returns the serialized transaction without broadcasting or adding it to the wallet"},
        {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{FEE_RATE_DEFAULT}, FEE_RATE_HELP, RPCArgOptions{.also_positional = true}},
        {"include_watching", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
        {"inputs", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "Use exactly the specified inputs to build the transaction. Specifying inputs is incompatible with the send_max, minconf, and maxconf options.",
         {
             {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                  {"sequence", RPCArg::Type::NUM, RPCArg::DefaultText{"depends on the value of the 'replaceable' and 'locktime' arguments"}, "The sequence number"},
              }},
         }},
        {"locktime", RPCArg::Type::NUM, RPCArg::DefaultText{"locktime close to block height to prevent fee sniping"}, "Raw locktime. Non-0 value also locktime-activates inputs"},
        {"lock_unspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
        {"psbt", RPCArg::Type::BOOL, RPCArg::DefaultText{"automatic"}, "Always return a PSBT, implies add_to_wallet=false."},
        {"send_max", RPCArg::Type::BOOL, RPCArg::Default{false}, "When true, only use UTXOs that can pay for their own fees to maximize the output amount. When 'false' (default), no UTXO is left behind. send_max is incompatible with providing specific inputs."},
        {"minconf", RPCArg::Type::NUM, RPCArg::Default{0}, "Require inputs with at least this many confirmations."},
        {"maxconf", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "Require inputs with at most this many confirmations."},
        {"version", RPCArg::Type::NUM, RPCArg::Default{2}, "Transaction version"},
    };
    for (RPCArg& arg : FundingOptionsDoc()) option_args.push_back(std::move(arg));
    return RPCMethod{
        "sendall",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n\n"
        "Spend the value of all (or specific) confirmed UTXOs and unconfirmed change in the wallet to one or more recipients.\n"
        "Unconfirmed inbound UTXOs and locked UTXOs will not be spent. Sendall will respect the avoid_reuse wallet flag.\n"
        "If your wallet contains many small inputs, either because it received tiny payments or as a result of accumulating change, consider using `send_max` to exclude inputs that are worth less than the fees needed to spend them.\n",
        {
            {"recipients", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "The sendall destinations. Each address may only appear once.\n"
             "Optionally some recipients can be specified with an amount to perform payments, but at least one address must appear without a specified amount.\n",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "A zeltar address which receives an equal share of the unspecified amount."},
                 {"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Presence::MAY_OMIT, "",
                  {
                      {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED, "A key-value pair. The key (string) is the zeltar address, the value (float or string) is the amount in " + std::string{CURRENCY_UNIT}},
                  }},
             }},
            {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks"},
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"}, EstimateModeHelp()},
            {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{FEE_RATE_DEFAULT}, FEE_RATE_HELP},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "", std::move(option_args), RPCArgOptions{.oneline_description = "options"}},
        },
        CompleteSendResultDoc(),
        RPCExamples{
            "\nSpend all UTXOs from the wallet with a fee rate of 1\xC2\xA0" + atom + "/vB using named arguments\n" +
            HelpCliCommand("-named sendall", "recipients='[\"" + a0 + "\"]' fee_rate=1\n") +
            "Spend all UTXOs with a fee rate of 1.1 " + atom + "/vB using positional arguments\n" +
            HelpCliCommand("sendall", "'[\"" + a0 + "\"]' null \"unset\" 1.1\n") +
            "Spend all UTXOs split into equal amounts to two addresses with a fee rate of 1.5 " + atom + "/vB using the options argument\n" +
            HelpCliCommand("sendall", "'[\"" + a0 + "\", \"" + a1 + "\"]' null \"unset\" null '{\"fee_rate\": 1.5}'\n") +
            "Leave dust UTXOs in wallet, spend only UTXOs with positive effective value with a fee rate of 10 " + atom + "/vB using the options argument\n" +
            HelpCliCommand("sendall", "'[\"" + a0 + "\"]' null \"unset\" null '{\"fee_rate\": 10, \"send_max\": true}'\n") +
            "Spend all UTXOs with a fee rate of 1.3 " + atom + "/vB using named arguments and sending a 0.25 " + std::string{CURRENCY_UNIT} + " to another recipient\n" +
            HelpCliCommand("-named sendall", "recipients='[{\"" + a1 + "\": 0.25}, \"" + a0 + "\"]' fee_rate=1.3\n")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->WaitForChainSync();

            UniValue options{request.params[4].IsNull() ? UniValue{UniValue::VOBJ} : request.params[4]};
            MergeFeeArgsIntoOptions(request.params[1], request.params[2], request.params[3], options);
            RejectOutdatedOptionNames(options);

            UniValue recipients{UniValue::VARR};
            std::set<std::string> without_amount;
            // A plain string becomes an entry with amount 0, so that the transaction builder gets
            // one form for both kinds of recipient, and the set remembers who shares the
            // remainder. ["A", {"B": 0.25}] turns into [{"A": 0}, {"B": 0.25}] with A in the set.
            for (const UniValue& element : request.params[0].GetArray().GetValues()) {
                if (element.IsStr()) {
                    UniValue entry{UniValue::VOBJ};
                    entry.AppendKeyValue(element.GetStr(), UniValue{0});
                    recipients.PushBack(std::move(entry));
                    without_amount.insert(element.GetStr());
                } else {
                    recipients.PushBack(element);
                }
            }
            // Without such an address there would be nowhere to put what is left, because no
            // change output is made, and the split would divide by zero.
            if (without_amount.empty()) Fail(RPC_INVALID_PARAMETER, "Must provide at least one address without a specified amount");

            CCoinControl coin_control;
            ApplyFeeInstructions(*wallet, coin_control, options["conf_target"], options["estimate_mode"], options["fee_rate"], /*override_min_fee=*/false);
            // Read before maxconf, so that maxconf is compared with the caller's value, or with
            // the coin control's default if none was given. Equal values pass: 6 and 6 asks for
            // coins with exactly 6 confirmations.
            if (HasKey(options, "minconf")) {
                const int minconf{options["minconf"].GetInt<int>()};
                if (minconf < 0) Fail(RPC_INVALID_PARAMETER, FormatToString("Invalid minconf (minconf cannot be negative): %d", minconf));
                coin_control.m_min_conf = minconf;
            }
            if (HasKey(options, "maxconf")) {
                coin_control.m_max_conf = options["maxconf"].GetInt<int>();
                if (coin_control.m_max_conf < coin_control.m_min_conf) {
                    Fail(RPC_INVALID_PARAMETER, FormatToString("maxconf can't be lower than minconf: %d < %d", coin_control.m_max_conf, coin_control.m_min_conf));
                }
            }
            // The version has to be settled before the next line chooses the weight limit by it.
            if (HasKey(options, "version")) coin_control.m_version = options["version"].GetInt<uint32_t>();
            coin_control.m_max_tx_weight = coin_control.m_version == TRUC_TX_VERSION ? TRUC_MAX_WEIGHT : STANDARD_MAX_WEIGHT;
            // The help promises the flag is respected: coins on used addresses stay unless named.
            coin_control.m_avoid_reuse = wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE);
            // Not stored in the coin control: an estimate uses the wallet's default replaceability.
            const bool replaceable{HasKey(options, "replaceable") ? options["replaceable"].GetBool() : wallet->m_signal_replaceable};

            FeeCalculation fee_calc;
            fee_calc.reason = FeeReason::NONE;
            const CFeeRate fee_rate{MinimumFeeRate(*wallet, coin_control, &fee_calc)};
            // A rate named by the user is not raised silently: asking for 1 when the minimum is 3
            // ends here with both numbers. The hint about settings is added only when the reason
            // is the required minimum.
            if (coin_control.m_fee_rate && fee_rate > *coin_control.m_fee_rate) {
                std::string message{FormatToString("Fee rate (%s) is lower than the minimum fee rate setting (%s).", ZletPerVb(*coin_control.m_fee_rate), ZletPerVb(fee_rate))};
                if (fee_calc.reason == FeeReason::REQUIRED) {
                    message += FormatToString("\nConsider modifying -mintxfee (%s) or -minrelaytxfee (%s).", ZletPerVb(wallet->m_min_tx_feerate),
                                              ZletPerVb(wallet->chain().minRelayFeeRate()));
                }
                Fail(RPC_INVALID_PARAMETER, message);
            }
            if (fee_calc.reason == FeeReason::FALLBACK && !wallet->m_fallback_fee_allowed) {
                Fail(RPC_WALLET_ERROR, "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee.");
            }

            // The template for each build below, kept const. It holds the outputs, with 0 for the
            // recipients that share the remainder, and the named inputs if there are any.
            const CMutableTransaction unfunded{BuildTransactionFromRPCParams(options["inputs"], recipients, options["locktime"], replaceable, coin_control.m_version)};

            // Taken once and held until the call returns, so another call that needs this lock
            // cannot spend or lock the coins between their collection and the finished
            // transaction.
            std::lock_guard lock{wallet->cs_wallet};
            const bool send_max{HasKey(options, "send_max") && options["send_max"].GetBool()};
            // Presence decides, not content: an empty inputs list also takes the named path, and
            // send_max set to false is refused beside inputs just as true is.
            const bool named_inputs{HasKey(options, "inputs")};
            if (named_inputs && HasKey(options, "send_max")) Fail(RPC_INVALID_PARAMETER, "Cannot combine send_max with specific inputs.");
            if (named_inputs && (HasKey(options, "minconf") || HasKey(options, "maxconf"))) {
                Fail(RPC_INVALID_PARAMETER, "Cannot combine minconf or maxconf with specific inputs.");
            }
            // Each round starts from fresh copies of the template and the coin control, because a
            // round appends inputs, fills in output values and may lower the weight limit. Reusing
            // them after a withdrawn build would add the coins twice.
            for (int build{1};; ++build) {
                CMutableTransaction tx{unfunded};
                CCoinControl control{coin_control};
                // Named inputs are spent as given: locks, maturity and depth are the caller's choice.
                const CAmount input_total{named_inputs ? CheckNamedInputs(*wallet, tx, control.m_version)
                                                       : AddEveryAvailableCoin(*wallet, control, fee_rate, send_max, replaceable, tx)};
                std::vector<COutPoint> outpoints;
                for (const CTxIn& input : tx.vin) outpoints.push_back(input.prevout);

                // The size can be taken before the remainder is shared out, because an output's
                // amount takes the same number of bytes whatever its value. A vsize of -1 means no
                // estimate was possible and must be caught before it is turned into a fee.
                const SignedTxSize size{EstimateSignedTxSize(CTransaction{tx}, *wallet, /*coin_control=*/nullptr)};
                if (size.vsize == -1) Fail(RPC_WALLET_ERROR, "Unable to determine the size of the transaction, the wallet contains unsolvable descriptors");
                const CAmount size_fee{fee_rate.GetFee(static_cast<int32_t>(size.vsize))};
                // Asked before the bump fee: a parent entering the pool in between is caught at the commit.
                std::set<Txid> parents_outside_pool;
                for (const COutPoint& outpoint : outpoints) {
                    if (!parents_outside_pool.contains(outpoint.hash) && !wallet->chain().inMempool(outpoint.hash)) parents_outside_pool.insert(outpoint.hash);
                }
                const CAmount bump_fee{wallet->chain().combinedBumpFee(outpoints, fee_rate).value_or(0)};
                // With inputs of 100000, a size fee of 1000 and a bump fee of 300, 98700 is left
                // for the outputs. The value can be negative here and is tested below.
                const CAmount effective_value{input_total - size_fee - bump_fee};

                // The transaction pays both fees, so both count against the user's ceiling.
                if (size_fee + bump_fee > wallet->m_default_max_tx_fee) {
                    Fail(RPC_WALLET_ERROR, common::TransactionErrorText(TransactionError::MAX_FEE_EXCEEDED).original);
                }
                if (effective_value <= 0) {
                    Fail(RPC_WALLET_INSUFFICIENT_FUNDS, send_max ? "Total value of UTXO pool too low to pay for transaction, try using lower feerate."
                                                                 : "Total value of UTXO pool too low to pay for transaction. Try using lower feerate or excluding uneconomic UTXOs with 'send_max' option.");
                }
                // The limit comes from this round's copy, where AddEveryAvailableCoin may have
                // lowered it.
                if (size.weight > *control.m_max_tx_weight) Fail(RPC_WALLET_ERROR, "Transaction too large.");
                CAmount assigned{0};
                for (const CTxOut& out : tx.vout) assigned += out.nValue;
                // The two shortages get separate messages. With inputs of 100000 and fees of 1300,
                // amounts of 100001 fail here, while 99000 passes and fails below with a remainder
                // of -300. A remainder of exactly 0 goes on to the dust test.
                if (assigned > input_total) Fail(RPC_WALLET_INSUFFICIENT_FUNDS, "Assigned more value to outputs than available funds.");
                const CAmount remainder{effective_value - assigned};
                if (remainder < 0) Fail(RPC_WALLET_INSUFFICIENT_FUNDS, "Insufficient funds for fees after creating specified outputs.");
                ShareOutRemainder(*wallet, without_amount, remainder, tx);
                // Unsigned, the size is off by the signatures; the pool counts the cluster's members.
                if (util::Result<void> limits{CheckChainLimits(*wallet, MakeTransactionRef(tx))}; !limits) {
                    Fail(RPC_WALLET_ERROR, util::ErrorString(limits).original);
                }

                // In memory only, and kept when finishing fails below.
                std::vector<COutPoint> newly_locked;
                if (HasKey(options, "lock_unspents") && options["lock_unspents"].GetBool()) {
                    for (const CTxIn& input : tx.vin) {
                        // Only coins that were not locked before are noted. If the build is
                        // withdrawn, just these are unlocked, and a lock set earlier by the user
                        // stays in place.
                        if (!wallet->IsOutpointLocked(input.prevout)) newly_locked.push_back(input.prevout);
                        wallet->LockOutpoint(input.prevout, /*persist=*/false);
                    }
                }
                std::set<COutPoint> given;
                if (named_inputs) {
                    for (const CTxIn& input : tx.vin) given.insert(input.prevout);
                }
                std::string withdrawn_why;
                // An empty result means the build was withdrawn and another round may follow. A
                // real result ends the call and leaves the locks taken above in place.
                if (std::optional<UniValue> result{CompleteSendResult(wallet, options, tx, given, parents_outside_pool, &withdrawn_why)}) return *result;
                // Withdrawn to be built again: its coins are free for that build.
                for (const COutPoint& outpoint : newly_locked) wallet->UnlockOutpoint(outpoint);
                // Checked after the unlocking, so the last withdrawn build also gives its coins
                // back. The error carries the reason reported for that build.
                if (build == MAX_PAYMENT_BUILDS) Fail(RPC_WALLET_ERROR, WithdrawnBuildsError(withdrawn_why));
            }
        },
    };
}

} // namespace wallet
