// bumpfee and psbtbumpfee: one definition that reads the options into a coin control, has the
// fee-bump core build the replacement, and then signs and commits it or answers it as an
// unsigned PSBT. The core's result codes become JSON-RPC errors here.
#include <wallet/rpc/spend.h>

#include <consensus/amount.h>
#include <core_io.h>
#include <kernel/mempool_options.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <psbt.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/feebumper.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

// Being [[noreturn]], it may end a branch without a return after it. What it throws is the
// JSON-RPC error object, so the code given here is the one the client gets.
[[noreturn]] void Fail(int code, const std::string& message) { throw MakeJSONRPCErrorObject(code, message); }

// Used for failures of CreateRateBump only. The commit step picks its codes itself, so a change
// here does not alter what a failed commit answers.
int BumpResultToRPCCode(feebumper::BumpResult result)
{
    // There is no default case, which lets the compiler warn when BumpResult gains a value that
    // has no code here. TX_NOT_FOUND, for instance, becomes the code for a bad address or key,
    // since the caller named the txid.
    switch (result) {
    case feebumper::BumpResult::TX_NOT_FOUND: return RPC_INVALID_ADDRESS_OR_KEY;
    case feebumper::BumpResult::BAD_REQUEST: return RPC_INVALID_REQUEST;
    case feebumper::BumpResult::BAD_PARAMETER: return RPC_INVALID_PARAMETER;
    case feebumper::BumpResult::WALLET_FAILURE: return RPC_WALLET_ERROR;
    case feebumper::BumpResult::OTHER_FAILURE: return RPC_MISC_ERROR;
    case feebumper::BumpResult::POOL_CONFLICT: return RPC_VERIFY_REJECTED;
    case feebumper::BumpResult::OK: break;
    }
    // Reached for OK, which has no error code, and for a value outside the enumeration. Callers
    // must test for OK first; coming here is an internal error and not an answer to the user.
    NonFatalUnreachable();
}

/** The core reports at least one message with every failure; an empty list would be its fault. */
std::string FirstError(const std::vector<bilingual_str>& errors)
{
    // Guards front(), which is undefined on an empty vector. With the check, a failure reported
    // without a message turns into an internal error of this one request.
    CHECK_NONFATAL(!errors.empty());
    // Later messages are dropped, as an error object carries one text. The original member is the
    // untranslated string, so clients see the same wording whatever the node's language.
    return errors.front().original;
}

} // namespace

// The name decides the behaviour as well as the help: exactly "psbtbumpfee" selects the PSBT form,
// and every other name gets the form that signs and commits.
RPCMethod bumpfee_helper(std::string method_name)
{
    // The handler below captures this flag by value, because it runs long after this function and
    // its locals are gone.
    const bool want_psbt{method_name == "psbtbumpfee"};
    const std::string atom{CURRENCY_ATOM};
    const std::string unit{CURRENCY_UNIT};
    // Taken from the built-in default, so the help text shows that figure whatever incremental fee
    // the running node was configured with.
    const std::string incremental_fee{CFeeRate{kernel::DEFAULT_INCREMENTAL_RELAY_FEE}.ToString(FeeRateFormat::ZLET_VB)};

    // The braced arguments are evaluated from left to right and the examples at the end read
    // method_name again. Moving the string into the first argument would leave the example command
    // without its name.
    return RPCMethod{
        method_name,
        "Bumps the fee of a transaction T, replacing it with a new transaction B.\n" +
            std::string{want_psbt ? "Returns a PSBT instead of creating and signing a new transaction.\n" : ""} +
            "A transaction with the given txid must be in the wallet.\n"
            "The command will pay the additional fee by reducing change outputs or adding inputs when necessary.\n"
            "It may add a new change output if one does not already exist.\n"
            "All inputs in the original transaction will be included in the replacement transaction.\n"
            "The command will fail if the wallet or mempool contains a transaction that spends one of T's outputs.\n"
            "By default, the new fee will be calculated automatically using the estimatesmartfee RPC.\n"
            "The user can specify a confirmation target for estimatesmartfee.\n"
            "Alternatively, the user can specify a fee rate in " + atom + "/vB for the new transaction.\n"
            "At a minimum, the new fee rate must be high enough to pay an additional new relay fee (incrementalfee\n"
            "returned by getnetworkinfo) to enter the node's mempool.\n"
            "* WARNING: before version 0.21, fee_rate was in " + unit + "/kvB. As of 0.21, fee_rate is in " + atom + "/vB. *\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The txid to be bumped"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks\n"},
                 {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
                  "\nSpecify a fee rate in " + atom + "/vB instead of relying on the built-in fee estimator.\n"
                  "Must be at least " + incremental_fee + " higher than the current transaction fee rate.\n"
                  "WARNING: before version 0.21, fee_rate was in " + unit + "/kvB. As of 0.21, fee_rate is in " + atom + "/vB.\n"},
                 {"replaceable", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Whether the new transaction should be\n"
                  "marked kep-125 replaceable. If true, the sequence numbers in the transaction will\n"
                  "be set to 0xfffffffd. If false, any input sequence numbers in the\n"
                  "transaction will be set to 0xfffffffe\n"
                  "so the new transaction will not be explicitly kep-125 replaceable (though it may\n"
                  "still be replaceable in practice, for example if it has unconfirmed ancestors which\n"
                  "are replaceable).\n"},
                 {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"}, EstimateModeHelp()},
                 {"outputs", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR},
                  "The outputs specified as key-value pairs.\n"
                  "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\n"
                  "At least one output of either type must be specified.\n"
                  "Cannot be provided if 'original_change_index' is specified.",
                  OutputsArgDoc(), RPCArgOptions{.no_type_check = true}},
                 {"original_change_index", RPCArg::Type::NUM, RPCArg::DefaultText{"not set, detect change automatically"},
                  "The 0-based index of the change output on the original transaction. The indicated output will be recycled into the new "
                  "change output on the bumped transaction. The remainder after paying the recipients and fees will be sent to the output "
                  "script of the original change output. The change output\xE2\x80\x99s amount can increase if bumping the transaction adds new "
                  "inputs, otherwise it will decrease. Cannot be used in combination with the 'outputs' option."},
             },
             RPCArgOptions{.oneline_description = "options"}},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      want_psbt ? RPCResult{RPCResult::Type::STR, "psbt", "The base64-encoded unsigned PSBT of the new transaction."}
                                : RPCResult{RPCResult::Type::STR_HEX, "txid", "The id of the new transaction."},
                      {RPCResult::Type::AMOUNT, "origfee", "The fee of the replaced transaction."},
                      {RPCResult::Type::AMOUNT, "fee", "The fee of the new transaction."},
                      {RPCResult::Type::ARR, "errors", "Errors encountered during processing (may be empty).", {{RPCResult::Type::STR, "", ""}}},
                  }},
        RPCExamples{"\nBump the fee, get the new transaction's " + std::string{want_psbt ? "psbt" : "txid"} + "\n" + HelpCliCommand(method_name, "<txid>")},
        [want_psbt](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Before the txid is read: such a wallet cannot sign whatever the request names.
            if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) && !wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER) && !want_psbt) {
                // Only bumpfee on a wallet with neither private keys nor an external signer ends
                // here. An external-signer wallet goes on although its private keys are disabled,
                // and psbtbumpfee goes on because it needs no signature.
                Fail(RPC_WALLET_ERROR, "bumpfee is not available with wallets that have private keys disabled. Use psbtbumpfee instead.");
            }
            // Text that is not a full-length hex hash throws here, before the options are read or
            // the lock is taken. Whether the wallet knows the transaction is found out later, in
            // CreateRateBump.
            const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};

            CCoinControl coin_control;
            // Matches the default stated in the help and holds when the options are missing or do
            // not name "replaceable".
            coin_control.m_replaceable = true;
            std::vector<CTxOut> outputs;
            // Stays empty unless the caller names an index, which keeps "not given" apart from
            // index 0, a valid position.
            std::optional<uint32_t> original_change_index;
            if (!request.params[1].IsNull()) {
                const UniValue options{request.params[1]};
                // Strict, so a misspelt key is refused instead of being silently ignored. fee_rate
                // and outputs accept any type at this point, since both come in more than one JSON
                // form; the code that parses them below judges their content.
                CheckObjectKeyTypes(options,
                                    {
                                        {"confTarget", {false, UniValue::VNUM}},
                                        {"conf_target", {false, UniValue::VNUM}},
                                        {"fee_rate", {true, UniValue::VNULL}},
                                        {"replaceable", {false, UniValue::VBOOL}},
                                        {"estimate_mode", {false, UniValue::VSTR}},
                                        {"outputs", {true, UniValue::VNULL}},
                                        {"original_change_index", {false, UniValue::VNUM}},
                                    },
                                    /*allow_null=*/true, /*strict=*/true);
                // HasKey counts a key whose value is null, so naming both spellings fails even if
                // one of them is null.
                if (HasKey(options, "confTarget") && HasKey(options, "conf_target")) {
                    Fail(RPC_INVALID_PARAMETER, "confTarget and conf_target options should not both be set. Use conf_target (confTarget is deprecated).");
                }
                // The older name is still read, though no longer shown in the help.
                const UniValue& conf_target{HasKey(options, "confTarget") ? options["confTarget"] : options["conf_target"]};
                if (HasKey(options, "replaceable")) coin_control.m_replaceable = options["replaceable"].GetBool();
                // Keys that are absent read as null, which stands for "not given". With
                // override_min_fee false, an explicit fee_rate does not switch off the wallet's
                // minimum fee. A throw halfway through leaves nothing behind, because coin_control
                // belongs to this request.
                ApplyFeeInstructions(*wallet, coin_control, conf_target, options["estimate_mode"], options["fee_rate"], /*override_min_fee=*/false);
                const UniValue& new_outputs{options["outputs"]};
                if (!new_outputs.IsNull()) {
                    // An empty array would leave the outputs vector empty, which is also how
                    // CreateRateBump is told that no new outputs were asked for. Refusing it keeps
                    // the two requests apart.
                    if (new_outputs.IsArray() && new_outputs.Empty()) Fail(RPC_INVALID_PARAMETER, "Invalid parameter, output argument cannot be an empty array");
                    // The parser appends to a transaction, so a throwaway one receives the
                    // outputs; only its vout is kept.
                    CMutableTransaction holder;
                    AppendOutputsFromParams(holder, new_outputs);
                    outputs = std::move(holder.vout);
                    // Each amount is in range; their sum must be too.
                    CAmount total{0};
                    for (const CTxOut& out : outputs) {
                        // Comparing with MAX_MONEY - total avoids adding first and overflowing. If
                        // total is MAX_MONEY - 5, an output of 5 passes and brings it to exactly
                        // MAX_MONEY, while one of 6 is refused. total thus never leaves the range,
                        // and the subtraction cannot go negative.
                        if (!MoneyRange(out.nValue) || out.nValue > MAX_MONEY - total) Fail(RPC_TYPE_ERROR, "Amount out of range");
                        total += out.nValue;
                    }
                }
                if (HasKey(options, "original_change_index")) original_change_index = options["original_change_index"].GetInt<unsigned int>();
            }

            // The replacement must see every block the node has, and two bumps of one transaction queue on the lock.
            wallet->WaitForChainSync();
            // Held until the handler returns, so building, signing and committing see one wallet
            // state. The wait for the chain comes before it, as waiting with cs_wallet held could
            // block whatever needs that lock to catch up.
            std::lock_guard lock{wallet->cs_wallet};
            // Tested under the lock, so the wallet cannot be locked again between this check and
            // the signing. It applies to psbtbumpfee too.
            EnsureWalletIsUnlockedForRPC(*wallet);

            std::vector<bilingual_str> errors;
            CAmount old_fee{0};
            CAmount new_fee{0};
            CMutableTransaction mtx;
            // Fills old_fee, new_fee and mtx, which the rest of the handler relies on only after
            // OK. require_mine is set for bumpfee, which has to sign the inputs itself, and
            // cleared for psbtbumpfee, whose PSBT can be signed elsewhere.
            const feebumper::BumpResult created{feebumper::CreateRateBump(*wallet, txid, coin_control, errors, old_fee, new_fee, mtx,
                                                                          /*require_mine=*/!want_psbt, outputs, original_change_index)};
            if (created != feebumper::BumpResult::OK) Fail(BumpResultToRPCCode(created), FirstError(errors));

            UniValue result{UniValue::VOBJ};
            if (!want_psbt) {
                // Signs mtx in place. A failure throws before CommitBump, so the replacement is
                // not committed.
                if (!feebumper::SignBumpTransaction(*wallet, mtx)) {
                    Fail(RPC_WALLET_ERROR, wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER) ? "Transaction incomplete. Try psbtbumpfee instead." : "Can't sign transaction.");
                }
                Txid bumped_txid;
                // mtx is moved from here and must not be read afterwards; the new id comes back
                // through bumped_txid, which is meaningful only on OK.
                const feebumper::BumpResult committed{feebumper::CommitBump(*wallet, txid, std::move(mtx), errors, bumped_txid)};
                // A replacement the pool will not take is refused like any wallet payment it refuses.
                if (committed == feebumper::BumpResult::POOL_CONFLICT) Fail(RPC_VERIFY_REJECTED, FirstError(errors));
                // Every other commit failure gets the general wallet code, not the one
                // BumpResultToRPCCode would choose: a TX_NOT_FOUND at this stage answers
                // RPC_WALLET_ERROR.
                if (committed != feebumper::BumpResult::OK) Fail(RPC_WALLET_ERROR, FirstError(errors));
                result.AppendKeyValue("txid", bumped_txid.ToString());
            } else {
                PartiallySignedTransaction psbtx{mtx};
                bool complete{false};
                // With sign false, this adds the data a signer needs, key derivation paths
                // included, but no signatures. Nothing in this branch calls CommitBump.
                const std::optional<common::PSBTError> err{
                    wallet->FillPSBT(psbtx, complete, std::nullopt, /*sign=*/false, /*kep32derivs=*/true, /*n_signed=*/nullptr, /*finalize=*/true)};
                CHECK_NONFATAL(!err);
                // Without signatures the PSBT cannot be complete; if it were, the result would
                // contradict the help, which promises an unsigned one.
                CHECK_NONFATAL(!complete);
                result.AppendKeyValue("psbt", EncodePSBTBase64(psbtx));
            }
            result.AppendKeyValue("origfee", AmountToUniValue(old_fee));
            result.AppendKeyValue("fee", AmountToUniValue(new_fee));
            UniValue result_errors{UniValue::VARR};
            // Failures have thrown by now, so these are messages that the steps above left behind
            // while still reporting OK. The array is present even when empty.
            for (const bilingual_str& error : errors) result_errors.PushBack(error.original);
            result.AppendKeyValue("errors", std::move(result_errors));
            return result;
        },
    };
}

RPCMethod bumpfee() { return bumpfee_helper("bumpfee"); }
RPCMethod psbtbumpfee() { return bumpfee_helper("psbtbumpfee"); }

} // namespace wallet
