// The memory-pool command group: its table and registration, the submission commands
// (sendrawtransaction, testmempoolaccept, submitpackage) with the two caller ceilings they share,
// the read side (the entry object, listings, relatives, pool information, clusters, the fee-rate
// diagram) and moving the pool to and from "mempool.dat" (savemempool, importmempool). The spender
// lookup and the commands over the peer manager's pools have files of their own.
// Rows follow the group's fixed order (sendrawtransaction first, submitpackage last) and arrive
// with their commands.
#include <rpc/mempool.h>

#include <common/args.h>
#include <common/types.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <netaddress.h>
#include <node/context.h>
#include <node/mempool_persist.h>
#include <node/transaction.h>
#include <policy/packages.h>
#include <policy/rbf.h>
#include <policy/virtual_size.h>
#include <primitives/transaction.h>
#include <rpc/mempool_peer_queries.h>
#include <rpc/mempool_spending.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/script.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/moneystr.h>
#include <util/reachable_networks.h>
#include <util/string.h>
#include <validation.h>
#include <validation_mempool_accept.h>
#include <validation_package_accept.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The rate used when a caller gives no "maxfeerate": a tenth of a coin per 1000 virtual bytes. A
// transaction of 250 virtual bytes may then pay up to 0.025 coin. FeeRateCeilingDefault puts the
// same constant into the help of the three submission commands, so changing it here changes both
// the behaviour and the text.
const CFeeRate DEFAULT_RAW_TX_FEE_RATE_CEILING{COIN / 10};

namespace {

using RType = RPCResult::Type;

/** Outputs above this script size can never be spent, whatever they hold. */
constexpr size_t MAX_SPENDABLE_SCRIPT_SIZE{10'000};

/**
 * Whether the output's value is provably lost: an OP_RETURN script, one too long to run, or one
 * that does not parse as valid operations. An empty script is spendable and never counts.
 */
bool IsBurn(const CTxOut& output)
{
    // The empty test must come first, as it guards the access to script[0]. The size limit is
    // exclusive: 10,000 bytes do not count as too long, 10,001 do. Parsing the operations is the
    // costliest test and comes last, so it is skipped when one of the cheap ones has already
    // decided.
    const CScript& script{output.scriptPubKey};
    return (!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SPENDABLE_SCRIPT_SIZE || !script.HasValidOps();
}

/** Refuses the first burn above the caller's ceiling (a value equal to it passes). */
void CheckBurnCeiling(const CMutableTransaction& mtx, CAmount max_burn_amount)
{
    // Judges each output alone, not their sum: with a ceiling of 5, two burns of 5 both pass and
    // one of 6 is refused. Under the default ceiling of 0 an OP_RETURN output that carries no
    // value still passes, since 0 is not greater than 0.
    for (const CTxOut& output : mtx.vout) {
        if (IsBurn(output) && output.nValue > max_burn_amount) throw TransactionErrorToRPCError(TransactionError::MAX_BURN_EXCEEDED);
    }
}

/** The burn ceiling argument at position i: 0 when absent, checked before any transaction is decoded. */
CAmount BurnCeilingArg(const JSONRPCRequest& request, size_t i)
{
    // A null at this position counts as absent. Both callers pass position 2, so "maxburnamount"
    // has to stay the third argument of sendrawtransaction and submitpackage; it is not looked up
    // by name as "maxfeerate" is.
    const UniValue& value{request.params[i]};
    return value.IsNull() ? 0 : ParseAmountParam(value);
}

/** Decodes only the serialization that may carry witness data, every byte consumed. */
bool DecodeWitnessForm(CMutableTransaction& mtx, const std::string& hex)
{
    // In the witness serialization a zero where the input count stands is read as the marker for
    // witness data. A transaction without inputs is therefore misread here, which is what the hint
    // about "at least one input" in the callers' error texts refers to.
    return DecodeHexTransaction(mtx, hex, /*try_no_witness=*/false, /*try_witness=*/true);
}

/** Both array commands take one to MAX_PACKAGE_TRANSACTIONS transactions. */
void CheckPackageArraySize(const UniValue& array)
{
    // Both bounds are inclusive. This runs before any element is decoded, so an oversized array
    // costs no parsing, and the lower bound is what lets testmempoolaccept use txns[0] and
    // submitpackage assert a non-empty list.
    if (array.Empty() || array.Size() > MAX_PACKAGE_TRANSACTIONS) {
        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER,
                                     tinyformat::FormatToString("Array must contain between 1 and %u transactions.", MAX_PACKAGE_TRANSACTIONS));
    }
}

// Repeats the caller's text in the message because the array commands decode several transactions
// and the caller could not otherwise tell which one failed. sendrawtransaction has a single input
// and uses a shorter message.
std::string PackageDecodeFailure(const std::string& text)
{
    return "TX decode failed: " + text + " Make sure the tx has at least one input.";
}

UniValue FeeRateCeilingDefault() { return UniValue{FormatAmount(DEFAULT_RAW_TX_FEE_RATE_CEILING.GetFeePerK())}; }

// The three handlers find this argument through GetParamIndex("maxfeerate"), so the name is part
// of their logic: renaming it here means changing each of those lookups, while moving it does not.
RPCArg MaxFeeRateArg()
{
    return {"maxfeerate", RPCArg::Type::AMOUNT, RPCArg::Default{FeeRateCeilingDefault()},
            "Reject transactions whose fee rate is higher than the specified value, expressed in " + std::string{CURRENCY_UNIT} +
                "/kvB.\nFee rates larger than 1ZLT/kvB are rejected.\nSet to 0 to accept any fee rate."};
}

// The documented default and the 0 that BurnCeilingArg returns for a missing argument are written
// separately and have to agree.
RPCArg MaxBurnAmountArg()
{
    return {"maxburnamount", RPCArg::Type::AMOUNT, RPCArg::Default{UniValue{FormatAmount(0)}},
            "Reject transactions with provably unspendable outputs (e.g. 'datacarrier' outputs that use the OP_RETURN opcode) greater than "
            "the specified value, expressed in " +
                std::string{CURRENCY_UNIT} +
                ".\nIf burning funds through unspendable outputs is desired, increase this value.\n"
                "This check is based on heuristics and does not guarantee spendability of outputs.\n"};
}

/** Package validation's fee rates are shown per 1000 virtual bytes, rounded down. */
UniValue FeeRateToUniValue(const CFeeRate& rate) { return AmountToUniValue(rate.GetFeePerK()); }

UniValue WtxidsToUniValue(const std::vector<Wtxid>& wtxids)
{
    UniValue list{UniValue::VARR};
    for (const Wtxid& wtxid : wtxids) list.PushBack(wtxid.ToString());
    return list;
}

// The handler finishes all checks on the arguments before it touches the node: burn ceiling,
// decoding, burn check, fee ceiling, then the choice of broadcast method. BroadcastTransaction is
// the single step with an effect, so an error thrown earlier leaves pool and peers as they were.
RPCMethod sendrawtransaction()
{
    return RPCMethod{
        "sendrawtransaction",
        "Submit a raw transaction (serialized, hex-encoded) to the network.\n"
        "\nIf -privatebroadcast is disabled, add the transaction to the local mempool and announce it to every connected peer.\n"
        "If -privatebroadcast is enabled, only test the transaction for mempool acceptance, then send it through short-lived "
        "connections to Tor or I2P peers (or to IPv4/IPv6 peers through the Tor network); it enters the local mempool only "
        "when it comes back from the network.\n"
        "\nThe transaction will be sent unconditionally to all peers, so using sendrawtransaction\n"
        "for manual rebroadcast may degrade privacy by leaking the transaction's origin, as\n"
        "nodes will normally not rebroadcast non-wallet transactions already in their mempool.\n"
        "\nA specific exception, RPC_TRANSACTION_ALREADY_IN_UTXO_SET, may throw if the transaction cannot be added to the mempool.\n"
        "\nRelated RPCs: createrawtransaction, signrawtransactionwithkey\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex string of the raw transaction"},
            MaxFeeRateArg(),
            MaxBurnAmountArg(),
        },
        RPCResult{RType::STR_HEX, "", "The transaction hash in hex"},
        RPCExamples{"\nCreate a transaction\n" +
                    HelpCliCommand("createrawtransaction", "\"[{\\\"txid\\\" : \\\"mytxid\\\",\\\"vout\\\":0}]\" \"{\\\"myaddress\\\":0.01}\"") +
                    "Sign the transaction, and get back the hex\n" + HelpCliCommand("signrawtransactionwithwallet", "\"myhex\"") +
                    "\nSend the transaction (signed hex)\n" + HelpCliCommand("sendrawtransaction", "\"signedhex\"") +
                    "\nAs a JSON-RPC call\n" + HelpCurlCommand("sendrawtransaction", "\"signedhex\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const CAmount max_burn_amount{BurnCeilingArg(request, 2)};

            CMutableTransaction mtx;
            if (!DecodeWitnessForm(mtx, request.params[0].GetStr())) {
                throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed. Make sure the tx has at least one input.");
            }
            // Has to happen while mtx still holds the outputs; the next statement moves its
            // contents into the shared immutable transaction.
            CheckBurnCeiling(mtx, max_burn_amount);
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};

            // ArgValue supplies the documented default when the caller left the argument out, so
            // no separate null case is needed here.
            const CFeeRate max_raw_tx_fee_rate{ParseFeeRateParam(self.ArgValue<const UniValue&>(self.GetParamIndex("maxfeerate")))};
            // The caller's ceiling judges the plain virtual size; a rate of 0 gives 0, which means no ceiling.
            const int64_t virtual_size{TransactionVirtualSize(*tx, /*sigop_cost=*/0, /*bytes_per_sigop=*/0)};
            // Turns the rate into an absolute amount for this one transaction, which is the form
            // BroadcastTransaction takes. At the default rate, 400 virtual bytes give a ceiling of
            // 0.04 coin. The size was computed with both sigop arguments at 0, so signature
            // operations do not raise the ceiling.
            const CAmount max_raw_tx_fee{max_raw_tx_fee_rate.GetFee(static_cast<int32_t>(virtual_size))};

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            node::TxBroadcast method{node::TxBroadcast::MEMPOOL_AND_RELAY};
            if (globalArgs.GetOptionBoolOr("-privatebroadcast", false)) {
                // Either network is enough; the call is refused only when neither can be reached.
                // Checking before the broadcast gives the caller an explicit error instead of a
                // transaction that has no way out.
                if (!g_reachable_networks.Contains(NET_ONION) && !g_reachable_networks.Contains(NET_I2P)) {
                    throw MakeJSONRPCErrorObject(
                        RPC_MISC_ERROR,
                        "-privatebroadcast is enabled, but none of the Tor or I2P networks is reachable. Maybe the location of the Tor proxy "
                        "couldn't be retrieved from the Tor daemon at startup. Check whether the Tor daemon is running and that -torcontrol, "
                        "-torpassword and -i2psam are configured properly.");
                }
                // A private broadcast needs the peer layer: without one nothing is tested or kept.
                EnsureNodePeerman(node);
                // Set only after reachability and the peer manager have been checked. Without the
                // option, method keeps its initial value and the transaction takes the ordinary
                // route through the pool.
                method = node::TxBroadcast::PRIVATE_BROADCAST;
            }

            std::string err_string;
            // The outcome comes in two parts: the error code selects the RPC error, and
            // err_string, filled by the call, adds the detail. The transaction id is returned only
            // for OK.
            const TransactionError error{node::BroadcastTransaction(node, tx, err_string, max_raw_tx_fee, method, /*wait_callback=*/true)};
            if (error != TransactionError::OK) throw TransactionErrorToRPCError(error, err_string);
            return tx->GetHash().ToString();
        },
    };
}

// Works in three phases: decode everything, evaluate under cs_main, then build one answer per
// input in input order. Since decoding is finished before evaluation starts, one undecodable
// element fails the whole call and no partial answer is produced. Both evaluations pass
// test_accept as true.
RPCMethod testmempoolaccept()
{
    return RPCMethod{
        "testmempoolaccept",
        "Returns result of mempool acceptance tests indicating if raw transaction(s) (serialized, hex-encoded) would be accepted by mempool.\n"
        "\nIf multiple transactions are passed in, parents must come before children and package policies apply: the transactions cannot "
        "conflict with any mempool transactions or each other.\n"
        "\nIf one transaction fails, other transactions may not be fully validated (the 'allowed' key will be blank).\n"
        "\nThe maximum number of transactions allowed is " +
            tinyformat::FormatToString("%u", MAX_PACKAGE_TRANSACTIONS) +
            ".\n\nThis checks if transactions violate the consensus or policy rules.\n\nSee sendrawtransaction call.\n",
        {
            {"rawtxs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "An array of hex strings of raw transactions.",
             {
                 {"rawtx", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, ""},
             }},
            MaxFeeRateArg(),
        },
        RPCResult{RType::ARR, "", "The result of the mempool acceptance test for each raw transaction in the input array.\n"
                                  "Returns results for each transaction in the same order they were passed in.\n"
                                  "Transactions that cannot be fully validated due to failures in other transactions will not contain an 'allowed' result.\n",
                  {
                      {RType::OBJ, "", "",
                       {
                           {RType::STR_HEX, "txid", "The transaction hash in hex"},
                           {RType::STR_HEX, "wtxid", "The transaction witness hash in hex"},
                           {RType::STR, "package-error", /*optional=*/true, "Package validation error, if any (only possible if rawtxs had more than 1 transaction)."},
                           {RType::BOOL, "allowed", /*optional=*/true, "Whether this tx would be accepted to the mempool and pass client-specified maxfeerate. "
                                                                       "If not present, the tx was not fully validated due to a failure in another tx in the list."},
                           {RType::NUM, "vsize", /*optional=*/true, "Virtual transaction size as defined in KEP 141. This is different from actual serialized size for witness transactions as witness data is discounted (only present when 'allowed' is true)"},
                           {RType::OBJ, "fees", /*optional=*/true, "Transaction fees (only present if 'allowed' is true)",
                            {
                                {RType::AMOUNT, "base", "transaction fee in " + std::string{CURRENCY_UNIT}},
                                {RType::AMOUNT, "effective-feerate", "the effective feerate in " + std::string{CURRENCY_UNIT} + " per KvB. May differ from the base feerate if, for example, "
                                                                     "there are modified fees from prioritisetransaction or a package feerate was used."},
                                {RType::ARR, "effective-includes", "transactions whose fees and vsizes are included in effective-feerate.",
                                 {{RType::STR_HEX, "", "transaction wtxid in hex"}}},
                            }},
                           {RType::STR, "reject-reason", /*optional=*/true, "Rejection reason (only present when 'allowed' is false)"},
                           {RType::STR, "reject-details", /*optional=*/true, "Rejection details (only present when 'allowed' is false and rejection details exist)"},
                       }},
                  }},
        RPCExamples{"\nCreate a transaction\n" +
                    HelpCliCommand("createrawtransaction", "\"[{\\\"txid\\\" : \\\"mytxid\\\",\\\"vout\\\":0}]\" \"{\\\"myaddress\\\":0.01}\"") +
                    "Sign the transaction, and get back the hex\n" + HelpCliCommand("signrawtransactionwithwallet", "\"myhex\"") +
                    "\nTest acceptance of the transaction (signed hex)\n" + HelpCliCommand("testmempoolaccept", "'[\"signedhex\"]'") +
                    "\nAs a JSON-RPC call\n" + HelpCurlCommand("testmempoolaccept", "[\"signedhex\"]")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const UniValue& raw_transactions{request.params[0]};
            CheckPackageArraySize(raw_transactions);
            const CFeeRate max_raw_tx_fee_rate{ParseFeeRateParam(self.ArgValue<const UniValue&>(self.GetParamIndex("maxfeerate")))};

            std::vector<CTransactionRef> txns;
            txns.reserve(raw_transactions.Size());
            for (size_t i = 0; i < raw_transactions.Size(); ++i) {
                const std::string& text{raw_transactions[i].GetStr()};
                CMutableTransaction mtx;
                if (!DecodeWitnessForm(mtx, text)) throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, PackageDecodeFailure(text));
                txns.push_back(MakeTransactionRef(std::move(mtx)));
            }

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& mempool{EnsureNodeMempool(node)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            Chainstate& chainstate{chainman.ActiveChainstate()};
            const PackageMempoolAcceptResult package_result{[&] {
                // The lock covers just the evaluation. It is released when the lambda returns, so
                // the JSON below is built from the finished result without holding up block and
                // transaction processing.
                std::lock_guard lock{cs_main};
                // Two or more transactions are judged as a package; a single one takes the other
                // path, so package rules do not apply to it. The caller's fee ceiling is
                // deliberately left empty here, because the loop below applies it to the results.
                if (txns.size() > 1) return ProcessNewPackage(chainstate, mempool, txns, /*test_accept=*/true, /*client_maxfeerate=*/{});
                std::map<Wtxid, MempoolAcceptResult> results;
                // Stores the single result under its witness hash with a default package state.
                // The reply loop can then look up one transaction and many in the same way, and
                // finds no package error for the single one.
                results.emplace(txns[0]->GetWitnessHash(), chainman.ProcessTransaction(txns[0], /*test_accept=*/true));
                return PackageMempoolAcceptResult{PackageValidationState{}, std::move(results)};
            }()};

            UniValue rpc_result{UniValue::VARR};
            // After one transaction goes over the ceiling the later ones are not judged against it.
            bool exit_early{false};
            for (const CTransactionRef& tx : txns) {
                UniValue result_inner{UniValue::VOBJ};
                result_inner.AppendKeyValue("txid", tx->GetHash().ToString());
                result_inner.AppendKeyValue("wtxid", tx->GetWitnessHash().ToString());
                // The state belongs to the package, so the same text is repeated in each entry.
                // Only a policy failure of the package as a whole is shown here; when an
                // individual transaction fails, its own reject reason says so.
                if (package_result.m_package_state.GetResult() == PackageValidationResult::PACKAGE_POLICY) {
                    result_inner.AppendKeyValue("package-error", package_result.m_package_state.ToString());
                }
                const auto it{package_result.m_tx_results.find(tx->GetWitnessHash())};
                // Such an entry ends with its ids and, where there is one, the package error. The
                // missing "allowed" is the signal that no verdict exists, which is different from
                // false. This also covers all transactions that follow one over the fee ceiling.
                if (exit_early || it == package_result.m_tx_results.end()) {
                    rpc_result.PushBack(std::move(result_inner));
                    continue;
                }
                const MempoolAcceptResult& tx_result{it->second};
                // A test evaluation never reports a pool entry: an already pooled transaction is refused.
                CHECK_NONFATAL(tx_result.m_result_type != MempoolAcceptResult::ResultType::MEMPOOL_ENTRY);
                if (tx_result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
                    // An accepted result is expected to carry size, fee, effective rate and the
                    // ids behind that rate. value() throws if one is absent, so a broken
                    // expectation surfaces as an error and not as a made-up number.
                    const int64_t virtual_size{tx_result.m_virtual_size.value()};
                    const CAmount fee{tx_result.m_base_fee.value()};
                    const CAmount max_raw_tx_fee{max_raw_tx_fee_rate.GetFee(static_cast<int32_t>(virtual_size))};
                    // A fee equal to the ceiling passes. At 0.1 coin per 1000 virtual bytes a
                    // transaction of 200 has a ceiling of 0.02 coin: 0.02 is allowed, 0.021 is
                    // not. The test for 0 comes first because a ceiling of 0 means there is none;
                    // without it every paying transaction would be refused.
                    if (max_raw_tx_fee != 0 && fee > max_raw_tx_fee) {
                        result_inner.AppendKeyValue("allowed", false);
                        result_inner.AppendKeyValue("reject-reason", "max-fee-exceeded");
                        exit_early = true;
                    } else {
                        result_inner.AppendKeyValue("allowed", true);
                        result_inner.AppendKeyValue("vsize", virtual_size);
                        UniValue fees{UniValue::VOBJ};
                        fees.AppendKeyValue("base", AmountToUniValue(fee));
                        fees.AppendKeyValue("effective-feerate", FeeRateToUniValue(tx_result.m_effective_rate.value()));
                        fees.AppendKeyValue("effective-includes", WtxidsToUniValue(tx_result.m_fee_calc_wtxids.value()));
                        result_inner.AppendKeyValue("fees", std::move(fees));
                    }
                } else {
                    result_inner.AppendKeyValue("allowed", false);
                    const TxValidationState& state{tx_result.m_validation_state};
                    // Missing inputs get a fixed reason of their own and no "reject-details"; the
                    // other failures pass on the reason and the full text from validation.
                    if (state.GetResult() == TxValidationResult::TX_INPUTS_MISSING) {
                        result_inner.AppendKeyValue("reject-reason", "missing-inputs");
                    } else {
                        result_inner.AppendKeyValue("reject-reason", state.GetRejectReason());
                        result_inner.AppendKeyValue("reject-details", state.ToString());
                    }
                }
                rpc_result.PushBack(std::move(result_inner));
            }
            return rpc_result;
        },
    };
}

// Decodes and checks the whole array, submits it as one package, announces what the pool then
// holds, and reports per transaction. Individual transactions can be accepted although the package
// as a whole failed, so a caller has to read "tx-results" and not rely on "package_msg" alone.
RPCMethod submitpackage()
{
    return RPCMethod{
        "submitpackage",
        "Submit a package of raw transactions (serialized, hex-encoded) to local node.\n"
        "The package will be validated according to consensus and mempool policy rules. If any transaction passes, it will be accepted to mempool.\n"
        "This RPC is experimental and the interface may be unstable.\n"
        "Warning: successful submission does not mean the transactions will propagate throughout the network.\n",
        {
            {"package", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "An array of raw transactions.\n"
             "The package must consist of a transaction with (some, all, or none of) its unconfirmed parents. A single transaction is permitted.\n"
             "None of the parents may depend on each other. Parents that are already in mempool do not need to be present in the package.\n"
             "The package must be topologically sorted, with the child being the last element in the array if there are multiple elements.",
             {
                 {"rawtx", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, ""},
             }},
            MaxFeeRateArg(),
            MaxBurnAmountArg(),
        },
        RPCResult{RType::OBJ, "", "",
                  {
                      {RType::STR, "package_msg", "The transaction package result message. \"success\" indicates all transactions were accepted into or are already in the mempool."},
                      {RType::OBJ_ANY_KEYS, "tx-results", "The transaction results keyed by wtxid. An entry is returned for every submitted wtxid.",
                       {
                           {RType::OBJ, "wtxid", "transaction wtxid",
                            {
                                {RType::STR_HEX, "txid", "The transaction hash in hex"},
                                {RType::STR_HEX, "other-wtxid", /*optional=*/true, "The wtxid of a different transaction with the same txid but different witness found in the mempool. This means the submitted transaction was ignored."},
                                {RType::NUM, "vsize", /*optional=*/true, "Sigops-adjusted virtual transaction size."},
                                {RType::OBJ, "fees", /*optional=*/true, "Transaction fees",
                                 {
                                     {RType::AMOUNT, "base", "transaction fee in " + std::string{CURRENCY_UNIT}},
                                     {RType::AMOUNT, "effective-feerate", /*optional=*/true, "if the transaction was not already in the mempool, the effective feerate in " + std::string{CURRENCY_UNIT} + " per KvB. For example, the package feerate and/or feerate with modified fees from prioritisetransaction."},
                                     {RType::ARR, "effective-includes", /*optional=*/true, "if effective-feerate is provided, the wtxids of the transactions whose fees and vsizes are included in effective-feerate.",
                                      {{RType::STR_HEX, "", "transaction wtxid in hex"}}},
                                 }},
                                {RType::STR, "error", /*optional=*/true, "Error string if rejected from mempool, or \"package-not-validated\" when the package aborts before any per-tx processing."},
                            }},
                       }},
                      {RType::ARR, "replaced-transactions", /*optional=*/true, "List of txids of replaced transactions",
                       {{RType::STR_HEX, "", "The transaction id"}}},
                  }},
        RPCExamples{HelpCliCommand("submitpackage", "'[\"raw-parent-tx-1\", \"raw-parent-tx-2\", \"raw-child-tx\"]'") +
                    HelpCliCommand("submitpackage", "'[\"raw-tx-without-unconfirmed-parents\"]'")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const UniValue& raw_transactions{request.params[0]};
            CheckPackageArraySize(raw_transactions);
            const CFeeRate fee_rate{ParseFeeRateParam(self.ArgValue<const UniValue&>(self.GetParamIndex("maxfeerate")))};
            // Validation takes "no ceiling" as an empty optional, whereas the RPC argument
            // expresses it as 0, so the one is translated into the other here. Any other rate is
            // passed on and is applied during validation, not afterwards as in testmempoolaccept.
            const std::optional<CFeeRate> client_maxfeerate{fee_rate.GetFeePerK() == 0 ? std::nullopt : std::optional<CFeeRate>{fee_rate}};
            const CAmount max_burn_amount{BurnCeilingArg(request, 2)};

            std::vector<CTransactionRef> txns;
            txns.reserve(raw_transactions.Size());
            for (size_t i = 0; i < raw_transactions.Size(); ++i) {
                const std::string& text{raw_transactions[i].GetStr()};
                CMutableTransaction mtx;
                if (!DecodeWitnessForm(mtx, text)) throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, PackageDecodeFailure(text));
                // Runs for each transaction while the array is still being decoded, so a burn in
                // the last one refuses the call before the first has been submitted.
                CheckBurnCeiling(mtx, max_burn_amount);
                txns.push_back(MakeTransactionRef(std::move(mtx)));
            }
            CHECK_NONFATAL(!txns.empty());
            // A single transaction has no topology to check. For more, the last must be the child:
            // parents P1 and P2 followed by C, which spends them, is accepted, but the same list
            // is refused if P2 also spends P1.
            if (txns.size() > 1 && !IsOneChildWithIndependentParents(txns)) {
                throw TransactionErrorToRPCError(TransactionError::INVALID_PACKAGE,
                                                 "package topology disallowed. not child-with-parents or parents depend on each other.");
            }

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& mempool{EnsureNodeMempool(node)};
            Chainstate& chainstate{EnsureNodeChainman(node).ActiveChainstate()};
            const PackageMempoolAcceptResult package_result{[&] {
                // Held while the package is evaluated and added, and released on return from the
                // lambda. The announcements further down therefore run without this lock.
                std::lock_guard lock{cs_main};
                return ProcessNewPackage(chainstate, mempool, txns, /*test_accept=*/false, client_maxfeerate);
            }()};

            std::string package_msg{"success"};
            // An unset state means that no package-wide failure was recorded, so package_msg keeps
            // its initial "success". The policy and transaction failures replace the text but go
            // on, because their per-transaction results are still worth reporting. A pool error
            // throws, so neither the announcements nor the reply are reached.
            switch (package_result.m_package_state.GetResult()) {
            case PackageValidationResult::PACKAGE_UNSET:
                // Success is a strong claim here: there is one result per submitted transaction
                // and each of them is found in the pool. If either does not hold, the call ends
                // with an internal error instead of reporting "success".
                CHECK_NONFATAL(package_result.m_tx_results.size() == txns.size());
                for (const CTransactionRef& tx : txns) CHECK_NONFATAL(mempool.exists(tx->GetHash()));
                break;
            case PackageValidationResult::PACKAGE_POLICY:
            case PackageValidationResult::PACKAGE_TX:
                // Per-transaction results come all together or not at all.
                CHECK_NONFATAL(package_result.m_tx_results.size() == txns.size() || package_result.m_tx_results.empty());
                package_msg = package_result.m_package_state.ToString();
                break;
            case PackageValidationResult::PACKAGE_MEMPOOL_ERROR:
                throw TransactionErrorToRPCError(TransactionError::MEMPOOL_ERROR, package_result.m_package_state.GetRejectReason());
            }

            // Whatever of the package sits in the pool now is announced, also after a package-wide failure.
            int num_broadcast{0};
            for (const CTransactionRef& tx : txns) {
                // Rejected transactions are skipped without an error, as their reason appears in
                // "tx-results". The lookup is by txid, so it also succeeds when the pool holds the
                // same transaction with a different witness.
                if (!mempool.exists(tx->GetHash())) continue;
                std::string err_string;
                // The 0 means no fee ceiling at this step: the caller's rate was already handed to
                // ProcessNewPackage, and the transactions looked at here are in the pool.
                const TransactionError error{node::BroadcastTransaction(node, tx, err_string, /*max_tx_fee=*/0,
                                                                        node::TxBroadcast::MEMPOOL_AND_RELAY, /*wait_callback=*/true)};
                // The first failure ends the whole call, so the per-transaction results are not
                // delivered, although nothing here takes accepted transactions out of the pool
                // again. If the second of three fails, the message reports 1 successful broadcast,
                // which tells the caller how far the loop came.
                if (error != TransactionError::OK) {
                    throw TransactionErrorToRPCError(
                        error, tinyformat::FormatToString("transaction broadcast failed: %s (%d transactions were broadcast successfully)", err_string,
                                                          num_broadcast));
                }
                ++num_broadcast;
            }

            UniValue rpc_result{UniValue::VOBJ};
            rpc_result.AppendKeyValue("package_msg", package_msg);
            UniValue tx_result_map{UniValue::VOBJ};
            // Ordered by the stored bytes, each txid once.
            std::set<Txid> replaced_txids;
            for (const CTransactionRef& tx : txns) {
                UniValue result_inner{UniValue::VOBJ};
                result_inner.AppendKeyValue("txid", tx->GetHash().ToString());
                const auto it{package_result.m_tx_results.find(tx->GetWitnessHash())};
                // A missing result is legitimate only when validation produced none at all; the
                // check below turns a partly filled result map into an internal error. The caller
                // still gets an entry for each wtxid.
                if (it == package_result.m_tx_results.end()) {
                    CHECK_NONFATAL(package_result.m_tx_results.empty());
                    result_inner.AppendKeyValue("error", "package-not-validated");
                    tx_result_map.SetKeyValue(tx->GetWitnessHash().ToString(), std::move(result_inner));
                    continue;
                }
                const MempoolAcceptResult& tx_result{it->second};
                // The result type decides which members an entry has. A transaction ignored in
                // favour of another witness names that wtxid and has no size or fees; a rejected
                // one has just its error; the remaining two types share one branch.
                switch (tx_result.m_result_type) {
                case MempoolAcceptResult::ResultType::OTHER_WITNESS:
                    result_inner.AppendKeyValue("other-wtxid", tx_result.m_pool_wtxid.value().ToString());
                    break;
                case MempoolAcceptResult::ResultType::REJECTED:
                    result_inner.AppendKeyValue("error", tx_result.m_validation_state.ToString());
                    break;
                case MempoolAcceptResult::ResultType::ACCEPTED:
                case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY: {
                    result_inner.AppendKeyValue("vsize", tx_result.m_virtual_size.value());
                    UniValue fees{UniValue::VOBJ};
                    fees.AppendKeyValue("base", AmountToUniValue(tx_result.m_base_fee.value()));
                    // A transaction that was already in the pool reports its size and base fee,
                    // but it was not evaluated in this call, so there is no effective rate to
                    // show. The documentation marks these two members optional for that reason.
                    if (tx_result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
                        fees.AppendKeyValue("effective-feerate", FeeRateToUniValue(tx_result.m_effective_rate.value()));
                        fees.AppendKeyValue("effective-includes", WtxidsToUniValue(tx_result.m_fee_calc_wtxids.value()));
                    }
                    result_inner.AppendKeyValue("fees", std::move(fees));
                    // Collected over all transactions of the package, because several of them may
                    // name the same replaced transaction; the set keeps it from being listed
                    // twice.
                    for (const CTransactionRef& replaced : tx_result.m_replaced_txs) replaced_txids.insert(replaced->GetHash());
                    break;
                }
                }
                tx_result_map.SetKeyValue(tx->GetWitnessHash().ToString(), std::move(result_inner));
            }
            rpc_result.AppendKeyValue("tx-results", std::move(tx_result_map));
            // Written even when nothing was replaced, as an empty array, so a caller need not test
            // for the member.
            UniValue replaced_list{UniValue::VARR};
            for (const Txid& txid : replaced_txids) replaced_list.PushBack(txid.ToString());
            rpc_result.AppendKeyValue("replaced-transactions", std::move(replaced_list));
            return rpc_result;
        },
    };
}

} // namespace

// Describes what MempoolEntryToUniValue writes, member by member and in its order. getmempoolentry
// and the verbose listings all embed this list, so a change to one of the two functions has to be
// made in the other as well.
std::vector<RPCResult> MempoolEntryResultFields()
{
    const std::string unit{CURRENCY_UNIT};
    return {
        RPCResult{RType::NUM, "vsize", "virtual transaction size as defined in KEP 141. This is different from actual serialized size for witness transactions as witness data is discounted."},
        RPCResult{RType::NUM, "weight", "transaction weight as defined in KEP 141."},
        RPCResult{RType::TIMESTAMP, "time", "local time transaction entered pool in seconds since 1 Jan 1970 GMT"},
        RPCResult{RType::NUM, "height", "block height when transaction entered pool"},
        RPCResult{RType::NUM, "descendantcount", "number of in-mempool descendant transactions (including this one)"},
        RPCResult{RType::NUM, "descendantsize", "virtual transaction size of in-mempool descendants (including this one)"},
        RPCResult{RType::NUM, "ancestorcount", "number of in-mempool ancestor transactions (including this one)"},
        RPCResult{RType::NUM, "ancestorsize", "virtual transaction size of in-mempool ancestors (including this one)"},
        RPCResult{RType::NUM, "chunkweight", "sigops-adjusted weight (as defined in KEP 141 and modified by '-bytespersigop') of this transaction's chunk"},
        RPCResult{RType::STR_HEX, "wtxid", "hash of serialized transaction, including witness data"},
        RPCResult{RType::OBJ, "fees", "",
                  {
                      RPCResult{RType::AMOUNT, "base", "transaction fee, denominated in " + unit},
                      RPCResult{RType::AMOUNT, "modified", "transaction fee with fee deltas used for mining priority, denominated in " + unit},
                      RPCResult{RType::AMOUNT, "ancestor", "transaction fees of in-mempool ancestors (including this one) with fee deltas used for mining priority, denominated in " + unit},
                      RPCResult{RType::AMOUNT, "descendant", "transaction fees of in-mempool descendants (including this one) with fee deltas used for mining priority, denominated in " + unit},
                      RPCResult{RType::AMOUNT, "chunk", "transaction fees of chunk, denominated in " + unit},
                  }},
        RPCResult{RType::ARR, "depends", "unconfirmed transactions used as inputs for this transaction",
                  {RPCResult{RType::STR_HEX, "transactionid", "parent transaction id"}}},
        RPCResult{RType::ARR, "spentby", "unconfirmed transactions spending outputs from this transaction",
                  {RPCResult{RType::STR_HEX, "transactionid", "child transaction id"}}},
        RPCResult{RType::BOOL, "kep125-replaceable", "Whether this transaction signals KEP125 replaceability or has an unconfirmed ancestor signaling KEP125 replaceability. (DEPRECATED)\n"},
        RPCResult{RType::BOOL, "unbroadcast", "Whether this transaction is currently unbroadcast (initial broadcast not yet acknowledged by any peers)"},
    };
}

// Adds the members to an object supplied by the caller. The entry must belong to this pool and
// stay in it during the call, so callers look it up and call this under one lock of m_pool_mutex.
// The function then takes that mutex again, and MempoolToUniValue does so once per entry: the
// mutex has to allow repeated locking by one thread.
void MempoolEntryToUniValue(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& entry)
{
    std::lock_guard lock{pool.m_pool_mutex};
    // Both totals count the entry itself, so a transaction without pool relatives reports a count
    // of 1 for ancestors and for descendants, and its own size in each.
    const EntryTotals ancestors{pool.AncestorTotals(entry)};
    const EntryTotals descendants{pool.DescendantTotals(entry)};

    info.SetKeyValue("vsize", static_cast<int32_t>(entry.GetTxSize()));
    info.SetKeyValue("weight", entry.GetTxWeight());
    info.SetKeyValue("time", entry.GetTime());
    info.SetKeyValue("height", entry.GetHeight());
    info.SetKeyValue("descendantcount", static_cast<uint64_t>(descendants.count));
    info.SetKeyValue("descendantsize", descendants.vsize);
    info.SetKeyValue("ancestorcount", static_cast<uint64_t>(ancestors.count));
    info.SetKeyValue("ancestorsize", ancestors.vsize);
    info.SetKeyValue("wtxid", entry.GetTx().GetWitnessHash().ToString());

    // Despite the type's name this is a pair of totals, fee and weight, for the whole chunk. It is
    // fetched once and supplies both "chunkweight" here and fees "chunk" below, so the two belong
    // together. Two transactions of adjusted weight 400 and 600 in one chunk both report 1000.
    const FeePerUnit<WeightTag> chunk{pool.m_txgraph->GetMainChunkFeerate(entry)};
    info.SetKeyValue("chunkweight", chunk.size);

    UniValue fees{UniValue::VOBJ};
    fees.SetKeyValue("base", AmountToUniValue(entry.GetFee()));
    fees.SetKeyValue("modified", AmountToUniValue(entry.GetModifiedFee()));
    fees.SetKeyValue("ancestor", AmountToUniValue(ancestors.fees));
    fees.SetKeyValue("descendant", AmountToUniValue(descendants.fees));
    fees.SetKeyValue("chunk", AmountToUniValue(chunk.fee));
    info.SetKeyValue("fees", std::move(fees));

    // Parents by their hex text, each once.
    std::set<std::string> parents;
    for (const CTxIn& input : entry.GetTx().vin) {
        // Confirmed parents are not in the pool and are left out. With two inputs spending A,
        // which is in the pool, and one spending a confirmed B, "depends" is just A: the set
        // absorbs the second mention.
        if (pool.exists(input.prevout.hash)) parents.insert(input.prevout.hash.ToString());
    }
    UniValue depends{UniValue::VARR};
    for (const std::string& parent : parents) depends.PushBack(parent);
    info.SetKeyValue("depends", std::move(depends));

    UniValue spent_by{UniValue::VARR};
    // Children cannot be found from the transaction itself, which knows just its inputs, so they
    // come from the pool's own links.
    for (const CTxMemPoolEntry* child : pool.PoolChildren(entry)) spent_by.PushBack(child->GetTx().GetHash().ToString());
    info.SetKeyValue("spentby", std::move(spent_by));

    // The pool is passed along because an entry that does not signal replaceability itself still
    // counts as replaceable through an unconfirmed ancestor that does. An unknown state means the
    // transaction was not found in the pool, and the error abandons the partly filled object.
    const RBFTransactionState rbf_state{IsRBFOptIn(entry.GetTx(), pool)};
    if (rbf_state == RBFTransactionState::UNKNOWN) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Transaction is not in mempool");
    info.SetKeyValue("kep125-replaceable", rbf_state == RBFTransactionState::REPLACEABLE);
    info.SetKeyValue("unbroadcast", pool.IsUnbroadcastTx(entry.GetTx().GetHash()));
}

UniValue MempoolToUniValue(const CTxMemPool& pool, bool verbose, bool include_mempool_sequence)
{
    // Refused before the lock is taken. The verbose form is an object keyed by txid and leaves no
    // place for a sequence number beside the ids.
    if (verbose && include_mempool_sequence) {
        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Verbose results cannot contain mempool sequence values.");
    }
    // Kept until the return, so the entry pointers stay valid while they are read, and the ids and
    // the sequence number describe the same moment.
    std::lock_guard lock{pool.m_pool_mutex};
    const CTxMemPool::Entries entries{pool.AllEntries()};
    if (verbose) {
        UniValue result{UniValue::VOBJ};
        result.Reserve(entries.size());
        for (const CTxMemPoolEntry* entry : entries) {
            UniValue info{UniValue::VOBJ};
            MempoolEntryToUniValue(pool, info, *entry);
            // A plain append is enough because a txid occurs once in the pool, so no key can
            // repeat.
            result.AppendKeyValue(entry->GetTx().GetHash().ToString(), std::move(info));
        }
        return result;
    }
    UniValue txids{UniValue::VARR};
    txids.Reserve(entries.size());
    for (const CTxMemPoolEntry* entry : entries) txids.PushBack(entry->GetTx().GetHash().ToString());
    // Read under the same lock as the ids. Were it read after unlocking, a transaction arriving in
    // between could be counted in the number but be absent from the list.
    const uint64_t sequence{pool.CurrentSequence()};
    if (!include_mempool_sequence) return txids;
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("txids", std::move(txids));
    result.AppendKeyValue("mempool_sequence", sequence);
    return result;
}

UniValue MempoolInfoToUniValue(const CTxMemPool& pool)
{
    // One lock for all members, so that count, sizes and fees belong to a single state of the pool
    // and can be compared with each other.
    std::lock_guard lock{pool.m_pool_mutex};
    UniValue info{UniValue::VOBJ};
    info.AppendKeyValue("loaded", pool.GetLoadTried());
    info.AppendKeyValue("size", static_cast<uint64_t>(pool.size()));
    info.AppendKeyValue("bytes", pool.GetTotalTxSize());
    info.AppendKeyValue("usage", static_cast<uint64_t>(pool.DynamicMemoryUsage()));
    info.AppendKeyValue("total_fee", AmountToUniValue(pool.GetTotalFee()));
    info.AppendKeyValue("maxmempool", pool.m_opts.max_size_bytes);
    // The first on a tie: only a strictly higher relay minimum replaces the pool's rate.
    const CFeeRate pool_min{pool.GetMinFee(pool.m_opts.max_size_bytes)};
    // Takes the higher of two minimums. With a relay minimum of 1000 and a pool rate of 0 the
    // answer is 1000; once the pool rate is 5000 it is 5000. min_fee is a reference, so the pool's
    // rate has to be kept in a named local that lives as long as it.
    const CFeeRate& min_fee{pool.m_opts.min_relay_feerate > pool_min ? pool.m_opts.min_relay_feerate : pool_min};
    info.AppendKeyValue("mempoolminfee", AmountToUniValue(min_fee.GetFeePerK()));
    info.AppendKeyValue("minrelaytxfee", AmountToUniValue(pool.m_opts.min_relay_feerate.GetFeePerK()));
    info.AppendKeyValue("incrementalrelayfee", AmountToUniValue(pool.m_opts.incremental_relay_feerate.GetFeePerK()));
    info.AppendKeyValue("unbroadcastcount", static_cast<uint64_t>(pool.UnbroadcastTxids().size()));
    // A constant, not read from an option, so this member does not vary with the node's
    // configuration.
    info.AppendKeyValue("fullrbf", true);
    info.AppendKeyValue("permitbaremultisig", pool.m_opts.permit_bare_multisig);
    // An unset limit is shown as 0, which a reader of the answer cannot tell from a configured
    // limit of 0.
    info.AppendKeyValue("maxdatacarriersize", static_cast<uint64_t>(pool.m_opts.max_datacarrier_bytes.value_or(0)));
    info.AppendKeyValue("limitclustercount", static_cast<uint64_t>(pool.m_opts.limits.cluster_count));
    info.AppendKeyValue("limitclustersize", pool.m_opts.limits.cluster_size_vbytes);
    info.AppendKeyValue("optimal", pool.m_txgraph->DoWork(0));
    return info;
}

namespace {

// Returns a reference into the pool's own storage. The caller must hold m_pool_mutex before the
// call and for as long as it uses the entry, since another thread could otherwise remove it; the
// commands below take the lock first for this reason.
const CTxMemPoolEntry& EntryOrNotFound(const CTxMemPool& pool, const Txid& txid)
{
    const CTxMemPoolEntry* entry{pool.GetEntry(txid)};
    if (entry == nullptr) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool");
    return *entry;
}

/** The ids of the set in its stored-byte order, or their entry objects under the ids. */
UniValue RelativesToUniValue(const CTxMemPool& pool, const CTxMemPool::setEntries& relatives, bool verbose)
{
    // Expects the caller to hold the pool's lock, because the set contains iterators into the
    // pool. An empty set gives [] in the short form and {} in the verbose one, not an error.
    if (!verbose) {
        UniValue ids{UniValue::VARR};
        for (const CTxMemPool::txiter& it : relatives) ids.PushBack(it->GetTx().GetHash().ToString());
        return ids;
    }
    UniValue objects{UniValue::VOBJ};
    for (const CTxMemPool::txiter& it : relatives) {
        UniValue info{UniValue::VOBJ};
        MempoolEntryToUniValue(pool, info, *it);
        objects.SetKeyValue(it->GetTx().GetHash().ToString(), std::move(info));
    }
    return objects;
}

RPCArg TxidInPoolArg() { return {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id (must be in mempool)"}; }
RPCArg VerboseArg() { return {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "True for a json object, false for array of transaction ids"}; }

/** Verbose listing: the entry objects under their ids. */
RPCResult EntriesByTxidResult(const std::string& cond)
{
    // The documented member list comes from MempoolEntryResultFields, so the verbose forms of
    // getrawmempool and of the two relatives commands stay in step with getmempoolentry.
    return RPCResult{cond, RType::OBJ_ANY_KEYS, "", "", {RPCResult{RType::OBJ, "transactionid", "", MempoolEntryResultFields()}}};
}

// Builds both relatives commands. The name and the relation go into the texts, while the flag
// selects the search. The handler runs long after this function has returned, so it captures the
// flag by value; a reference would point to a parameter that no longer exists.
RPCMethod RelativesCommand(const std::string& name, const std::string& relation, bool ancestors)
{
    return RPCMethod{
        name,
        "If txid is in the mempool, returns all in-mempool " + relation + "s.\n",
        {TxidInPoolArg(), VerboseArg()},
        {
            RPCResult{"for verbose = false", RType::ARR, "", "",
                      {RPCResult{RType::STR_HEX, "", "The transaction id of an in-mempool " + relation + " transaction"}}},
            EntriesByTxidResult("for verbose = true"),
        },
        RPCExamples{HelpCliCommand(name, "\"mytxid\"") + HelpCurlCommand(name, "\"mytxid\"")},
        [ancestors](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const bool verbose{self.ArgValue<bool>(1)};
            // Parsed before the pool is fetched and locked, so a malformed id is reported as such
            // and does not hold up other users of the pool.
            const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            std::lock_guard lock{pool.m_pool_mutex};
            // For a chain A, B, C, where each spends the one before, the ancestors of C are A and
            // B and the descendants of A are B and C. CalculateAncestors gets the entry and its
            // result is used as it is; the other direction needs an extra step below.
            if (ancestors) {
                return RelativesToUniValue(pool, pool.CalculateAncestors(EntryOrNotFound(pool, txid)), verbose);
            }
            // CollectDescendants starts from an iterator and not from an entry, so this branch
            // does its own lookup and repeats the error that EntryOrNotFound gives.
            const std::optional<CTxMemPool::txiter> it{pool.GetIter(txid)};
            if (!it) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool");
            CTxMemPool::setEntries descendants;
            pool.CollectDescendants(*it, descendants);
            // The collected set includes the starting transaction. Without this line a transaction
            // would be listed as its own descendant, and one without children would not give an
            // empty result.
            descendants.erase(*it);
            return RelativesToUniValue(pool, descendants, verbose);
        },
    };
}

RPCMethod getmempoolancestors() { return RelativesCommand("getmempoolancestors", "ancestor", /*ancestors=*/true); }
RPCMethod getmempooldescendants() { return RelativesCommand("getmempooldescendants", "descendant", /*ancestors=*/false); }

RPCMethod getmempoolentry()
{
    return RPCMethod{
        "getmempoolentry",
        "Returns mempool data for given transaction\n",
        {TxidInPoolArg()},
        RPCResult{RType::OBJ, "", "", MempoolEntryResultFields()},
        RPCExamples{HelpCliCommand("getmempoolentry", "\"mytxid\"") + HelpCurlCommand("getmempoolentry", "\"mytxid\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            // Covers the lookup and the conversion together. If it were released between them, the
            // entry could leave the pool while the reference to it is still being read.
            std::lock_guard lock{pool.m_pool_mutex};
            UniValue info{UniValue::VOBJ};
            MempoolEntryToUniValue(pool, info, EntryOrNotFound(pool, txid));
            return info;
        },
    };
}

RPCMethod getmempoolcluster()
{
    return RPCMethod{
        "getmempoolcluster",
        "Returns mempool data for given cluster\n",
        {{"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The txid of a transaction in the cluster"}},
        RPCResult{RType::OBJ, "", "",
                  {
                      RPCResult{RType::NUM, "clusterweight", "total sigops-adjusted weight (as defined in KEP 141 and modified by '-bytespersigop')"},
                      RPCResult{RType::NUM, "txcount", "number of transactions"},
                      RPCResult{RType::ARR, "chunks", "chunks in this cluster (in mining order)",
                                {RPCResult{RType::OBJ, "chunk", "",
                                           {
                                               RPCResult{RType::AMOUNT, "chunkfee", "fees of the transactions in this chunk"},
                                               RPCResult{RType::NUM, "chunkweight", "sigops-adjusted weight of all transactions in this chunk"},
                                               RPCResult{RType::ARR, "txs", "transactions in this chunk in mining order",
                                                         {RPCResult{RType::STR_HEX, "txid", "transaction id"}}},
                                           }}}},
                  }},
        RPCExamples{HelpCliCommand("getmempoolcluster", "txid") + HelpCurlCommand("getmempoolcluster", "txid")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            std::lock_guard lock{pool.m_pool_mutex};
            // Called for its error alone; the returned reference is dropped. An unknown txid ends
            // here, so the cluster query below is made for a transaction that is in the pool.
            EntryOrNotFound(pool, txid);
            const CTxMemPool::Entries cluster{pool.ClusterOf(txid)};

            // Computes an entry's weight in the unit in which the graph states its chunk sizes.
            // The loop below subtracts these values until exactly zero, so the plain weight would
            // not do: for a transaction with many signature operations the difference would miss
            // zero and the chunk boundary would be lost.
            const auto adjusted_weight = [](const CTxMemPoolEntry& entry) {
                return static_cast<int32_t>(SigopAdjustedWeight(entry.GetTxWeight(), entry.GetSigOpCost(), g_bytes_per_sigop));
            };
            int32_t cluster_weight{0};
            for (const CTxMemPoolEntry* entry : cluster) cluster_weight += adjusted_weight(*entry);

            UniValue chunks{UniValue::VARR};
            // Writes one chunk and must not be called with an empty list, as it reads the first
            // member. All members of a chunk share the same chunk totals, so asking for the first
            // one's is enough.
            const auto emit = [&](const std::vector<const CTxMemPoolEntry*>& members) {
                const FeePerUnit<WeightTag> rate{pool.m_txgraph->GetMainChunkFeerate(*members.front())};
                UniValue txs{UniValue::VARR};
                for (const CTxMemPoolEntry* member : members) txs.PushBack(member->GetTx().GetHash().ToString());
                UniValue chunk{UniValue::VOBJ};
                chunk.AppendKeyValue("chunkfee", AmountToUniValue(rate.fee));
                chunk.AppendKeyValue("chunkweight", rate.size);
                chunk.AppendKeyValue("txs", std::move(txs));
                chunks.PushBack(std::move(chunk));
            };
            // A chunk's members are consecutive and its size is the sum of their adjusted weights,
            // so a chunk ends exactly where the remaining size reaches zero.
            std::vector<const CTxMemPoolEntry*> current;
            // Weights 400, 600 and 800 with chunks {400, 600} and {800}: the count starts at 1000,
            // falls to 600 and then to 0. The third entry finds 0, so the first chunk is written,
            // the count restarts at 800 and ends at 0.
            int64_t remaining{cluster.empty() ? 0 : pool.m_txgraph->GetMainChunkFeerate(*cluster.front()).size};
            for (const CTxMemPoolEntry* entry : cluster) {
                // The test comes before the entry is added, because reaching zero means that the
                // previous entry closed its chunk and this one opens the next. The list is
                // emitted, cleared and the count reloaded before the entry joins; another order
                // would put it into the wrong chunk.
                if (remaining == 0) {
                    emit(current);
                    current.clear();
                    remaining = pool.m_txgraph->GetMainChunkFeerate(*entry).size;
                }
                current.push_back(entry);
                remaining -= adjusted_weight(*entry);
            }
            // The loop writes a chunk only when a later entry follows it, so the last one is still
            // waiting here. The test guards emit against an empty cluster.
            if (!current.empty()) emit(current);

            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("clusterweight", cluster_weight);
            result.AppendKeyValue("txcount", static_cast<uint64_t>(cluster.size()));
            result.AppendKeyValue("chunks", std::move(chunks));
            return result;
        },
    };
}

RPCMethod getmempoolinfo()
{
    const std::string unit{CURRENCY_UNIT};
    return RPCMethod{
        "getmempoolinfo",
        "Returns details on the active state of the TX memory pool.",
        {},
        RPCResult{RType::OBJ, "", "",
                  {
                      RPCResult{RType::BOOL, "loaded", "True if the initial load attempt of the persisted mempool finished"},
                      RPCResult{RType::NUM, "size", "Current tx count"},
                      RPCResult{RType::NUM, "bytes", "Sum of all virtual transaction sizes as defined in KEP 141. Differs from actual serialized size because witness data is discounted"},
                      RPCResult{RType::NUM, "usage", "Total memory usage for the mempool"},
                      RPCResult{RType::AMOUNT, "total_fee", "Total fees for the mempool in " + unit + ", ignoring modified fees through prioritisetransaction"},
                      RPCResult{RType::NUM, "maxmempool", "Maximum memory usage for the mempool"},
                      RPCResult{RType::AMOUNT, "mempoolminfee", "Minimum fee rate in " + unit + "/kvB for tx to be accepted. Is the maximum of minrelaytxfee and minimum mempool fee"},
                      RPCResult{RType::AMOUNT, "minrelaytxfee", "Current minimum relay fee for transactions"},
                      RPCResult{RType::NUM, "incrementalrelayfee", "minimum fee rate increment for mempool limiting or replacement in " + unit + "/kvB"},
                      RPCResult{RType::NUM, "unbroadcastcount", "Current number of transactions that haven't passed initial broadcast yet"},
                      RPCResult{RType::BOOL, "fullrbf", "True if the mempool accepts RBF without replaceability signaling inspection (DEPRECATED)"},
                      RPCResult{RType::BOOL, "permitbaremultisig", "True if the mempool accepts transactions with bare multisig outputs"},
                      RPCResult{RType::NUM, "maxdatacarriersize", "Maximum number of bytes that can be used by OP_RETURN outputs in the mempool"},
                      RPCResult{RType::NUM, "limitclustercount", "Maximum number of transactions that can be in a cluster (configured by -limitclustercount)"},
                      RPCResult{RType::NUM, "limitclustersize", "Maximum size of a cluster in virtual bytes (configured by -limitclustersize)"},
                      RPCResult{RType::BOOL, "optimal", "If the mempool is in a known-optimal transaction ordering"},
                  }},
        RPCExamples{HelpCliCommand("getmempoolinfo", "") + HelpCurlCommand("getmempoolinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // No lock is needed at this point; MempoolInfoToUniValue takes the pool's mutex itself
            // and returns finished values.
            return MempoolInfoToUniValue(EnsureAnyNodeMempool(request.context));
        },
    };
}

RPCMethod getmempoolfeeratediagram()
{
    return RPCMethod{
        "getmempoolfeeratediagram",
        "Returns the feerate diagram for the whole mempool.",
        {},
        RPCResult{RType::ARR, "", "",
                  {RPCResult{RType::OBJ, "", "",
                             {
                                 RPCResult{RType::NUM, "weight", "cumulative sigops-adjusted weight"},
                                 RPCResult{RType::NUM, "fee", "cumulative fee"},
                             }}}},
        RPCExamples{HelpCliCommand("getmempoolfeeratediagram", "") + HelpCurlCommand("getmempoolfeeratediagram", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            // Held to the end, so every point comes from one state of the pool.
            std::lock_guard lock{pool.m_pool_mutex};
            UniValue points{UniValue::VARR};
            // The points are running totals in mining order. A chunk of weight 400 with fee 10
            // followed by one of weight 600 with fee 6 shows up as 400 with 10 and then 1000 with
            // 16, so a single chunk's rate is found from the difference of neighbouring points.
            for (const FeePerUnit<WeightTag>& point : pool.MiningOrderDiagram()) {
                UniValue object{UniValue::VOBJ};
                object.AppendKeyValue("weight", static_cast<int64_t>(point.size));
                object.AppendKeyValue("fee", AmountToUniValue(point.fee));
                points.PushBack(std::move(object));
            }
            return points;
        },
    };
}

RPCMethod getrawmempool()
{
    return RPCMethod{
        "getrawmempool",
        "Returns all transaction ids in memory pool as a json array of string transaction ids.\n"
        "\nHint: use getmempoolentry to fetch a specific transaction from the mempool.\n",
        {
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "True for a json object, false for array of transaction ids"},
            {"mempool_sequence", RPCArg::Type::BOOL, RPCArg::Default{false}, "If verbose=false, returns a json object with transaction list and mempool sequence number attached."},
        },
        {
            RPCResult{"for verbose = false", RType::ARR, "", "", {RPCResult{RType::STR_HEX, "", "The transaction id"}}},
            EntriesByTxidResult("for verbose = true"),
            RPCResult{"for verbose = false and mempool_sequence = true", RType::OBJ, "", "",
                      {
                          RPCResult{RType::ARR, "txids", "", {RPCResult{RType::STR_HEX, "", "The transaction id"}}},
                          RPCResult{RType::NUM, "mempool_sequence", "The mempool sequence value."},
                      }},
        },
        RPCExamples{HelpCliCommand("getrawmempool", "true") + HelpCurlCommand("getrawmempool", "true")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const bool verbose{self.ArgValue<bool>(0)};
            const bool include_mempool_sequence{self.ArgValue<bool>(1)};
            // The combination of both flags is not tested here. MempoolToUniValue refuses it, so
            // any other user of that function gets the same rule and the same error.
            return MempoolToUniValue(EnsureAnyNodeMempool(request.context), verbose, include_mempool_sequence);
        },
    };
}

// Checks the node's state first, then the path and the options, and opens the file last. With no
// options given, nothing is taken over from the file's metadata: entries get the current time, and
// fee deltas and the unbroadcast set are ignored.
RPCMethod importmempool()
{
    const std::string untrusted{"Warning: Importing untrusted metadata may lead to unexpected issues and undesirable behavior."};
    return RPCMethod{
        "importmempool",
        "Import a mempool.dat file and attempt to add its contents to the mempool.\n"
        "Warning: Importing untrusted files is dangerous, especially if metadata from the file is taken over.",
        {
            {"filepath", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The mempool file"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"use_current_time", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Whether to use the current system time or use the entry time metadata from the mempool file.\n" + untrusted},
                 {"apply_fee_delta_priority", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Whether to apply the fee delta metadata from the mempool file.\n"
                  "It will be added to any existing fee deltas.\n"
                  "The fee delta can be set by the prioritisetransaction RPC.\n" +
                      untrusted + "\nOnly set this bool if you understand what it does."},
                 {"apply_unbroadcast_set", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Whether to apply the unbroadcast set metadata from the mempool file.\n" + untrusted},
             }},
        },
        RPCResult{RType::OBJ, "", "", std::vector<RPCResult>{}},
        RPCExamples{HelpCliCommand("importmempool", "\"/path/to/mempool.dat\"") + HelpCurlCommand("importmempool", "\"/path/to/mempool.dat\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& mempool{EnsureNodeMempool(node)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            Chainstate& chainstate{chainman.ActiveChainstate()};
            // Until the chain is synchronised, transactions may spend outputs of blocks the node
            // does not have yet and would be turned away as having missing inputs, so the import
            // is refused as a whole.
            if (chainman.IsInitialBlockDownload()) {
                throw MakeJSONRPCErrorObject(RPC_CLIENT_IN_INITIAL_DOWNLOAD, "Can only import the mempool after the block download and sync is done.");
            }
            const fs::path load_path{fs::PathFromUtf8String(self.ArgValue<std::string_view>(0))};
            const UniValue& options{request.params[1]};
            // A present key must be a boolean: GetBool's type error reaches the caller before the file is opened.
            const auto option = [&options](const std::string& key, bool fallback) {
                // Without an options object each lookup yields null and so the fallback. The
                // conditional produces a temporary, either a copy of the member or a null, and
                // binding it to this const reference keeps it alive until the lambda returns.
                const UniValue& value{options.IsObject() ? options[key] : UniValue{}};
                return value.IsNull() ? fallback : value.GetBool();
            };
            // The three fallbacks repeat the defaults declared in the argument table above. The
            // table only documents them and this is where they take effect, so the two have to be
            // changed together.
            node::ImportMempoolOptions opts{
                .use_current_time = option("use_current_time", true),
                .apply_fee_delta_priority = option("apply_fee_delta_priority", false),
                .apply_unbroadcast_set = option("apply_unbroadcast_set", false),
                .final_link = FinalLink::Follow,
            };
            // Failure arrives as a plain false without a cause, hence the pointer to the debug log
            // in the message. Success has nothing to report and is answered with an empty object.
            if (!node::LoadMempool(mempool, load_path, chainstate, std::move(opts))) {
                throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Unable to import mempool file, see debug log for details.");
            }
            return UniValue{UniValue::VOBJ};
        },
    };
}

RPCMethod savemempool()
{
    return RPCMethod{
        "savemempool",
        "Dumps the mempool to disk. It will fail until the previous dump is fully loaded.\n",
        {},
        RPCResult{RType::OBJ, "", "", {RPCResult{RType::STR, "filename", "the directory and file where the mempool was saved"}}},
        RPCExamples{HelpCliCommand("savemempool", "") + HelpCurlCommand("savemempool", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const ArgsManager& args{EnsureAnyNodeArgs(request.context)};
            const CTxMemPool& mempool{EnsureAnyNodeMempool(request.context)};
            // Writing before the start-up load ended would replace the file it is still reading.
            if (!mempool.GetLoadTried()) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "The mempool was not loaded yet");
            const fs::path dump_path{node::MempoolPath(args)};
            // Passing false keeps the step that commits the file to disk, so the call does not
            // report success for data that was merely handed to the system. The result is declared
            // inside the condition so that its error text is still available in the branch that
            // reports it.
            if (const util::Result<void> dumped{node::DumpMempool(mempool, dump_path, {}, /*skip_file_commit=*/false)}; !dumped) {
                throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Unable to dump mempool to disk: " + util::ErrorString(dumped).original);
            }
            UniValue result{UniValue::VOBJ};
            // The path that was written, as UTF-8 text, so the caller learns where the
            // configuration placed the file.
            result.AppendKeyValue("filename", fs::PathToUtf8String(dump_path));
            return result;
        },
    };
}

} // namespace

std::span<const CRPCCommand> MempoolRPCCommands()
{
    // Rows in this order: sendrawtransaction, getprivatebroadcastinfo, abortprivatebroadcast,
    // testmempoolaccept, the lookups and listings, importmempool, savemempool, getorphantxs, submitpackage.
    static const CRPCCommand commands[]{
        {"rawtransactions", &sendrawtransaction},
        {"rawtransactions", &getprivatebroadcastinfo},
        {"rawtransactions", &abortprivatebroadcast},
        {"rawtransactions", &testmempoolaccept},
        {"blockchain", &getmempoolancestors},
        {"blockchain", &getmempooldescendants},
        {"blockchain", &getmempoolentry},
        {"blockchain", &getmempoolcluster},
        {"blockchain", &gettxspendingprevout},
        {"blockchain", &getmempoolinfo},
        {"hidden", &getmempoolfeeratediagram},
        {"blockchain", &getrawmempool},
        {"blockchain", &importmempool},
        {"blockchain", &savemempool},
        {"hidden", &getorphantxs},
        {"rawtransactions", &submitpackage},
    };
    // A view of an array with static storage: it is built on the first call and stays valid after
    // the return. The command table is given pointers to its elements, so it must not become an
    // ordinary local.
    return commands;
}

void RegisterMempoolCommands(CRPCTable& table)
{
    // The loop variable has to be a reference, since its address is handed to the table. A copy
    // would be gone after each round and leave the table with a dangling pointer. Commands are
    // appended in the order of the rows above.
    for (const CRPCCommand& command : MempoolRPCCommands()) table.appendCommand(command.name, &command);
}
