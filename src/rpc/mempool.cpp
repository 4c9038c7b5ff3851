// The memory-pool command group: its table and registration, and the submission commands
// (sendrawtransaction, testmempoolaccept, submitpackage) with the two caller ceilings they share.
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
#include <node/transaction.h>
#include <policy/packages.h>
#include <policy/virtual_size.h>
#include <primitives/transaction.h>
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
    const CScript& script{output.scriptPubKey};
    return (!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SPENDABLE_SCRIPT_SIZE || !script.HasValidOps();
}

/** Refuses the first burn above the caller's ceiling (a value equal to it passes). */
void CheckBurnCeiling(const CMutableTransaction& mtx, CAmount max_burn_amount)
{
    for (const CTxOut& output : mtx.vout) {
        if (IsBurn(output) && output.nValue > max_burn_amount) throw TransactionErrorToRPCError(TransactionError::MAX_BURN_EXCEEDED);
    }
}

/** The burn ceiling argument at position i: 0 when absent, checked before any transaction is decoded. */
CAmount BurnCeilingArg(const JSONRPCRequest& request, size_t i)
{
    const UniValue& value{request.params[i]};
    return value.IsNull() ? 0 : ParseAmountParam(value);
}

/** Decodes only the serialization that may carry witness data, every byte consumed. */
bool DecodeWitnessForm(CMutableTransaction& mtx, const std::string& hex)
{
    return DecodeHexTransaction(mtx, hex, /*try_no_witness=*/false, /*try_witness=*/true);
}

/** Both array commands take one to MAX_PACKAGE_TRANSACTIONS transactions. */
void CheckPackageArraySize(const UniValue& array)
{
    if (array.Empty() || array.Size() > MAX_PACKAGE_TRANSACTIONS) {
        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER,
                                     tinyformat::FormatToString("Array must contain between 1 and %u transactions.", MAX_PACKAGE_TRANSACTIONS));
    }
}

std::string PackageDecodeFailure(const std::string& text)
{
    return "TX decode failed: " + text + " Make sure the tx has at least one input.";
}

UniValue FeeRateCeilingDefault() { return UniValue{FormatAmount(DEFAULT_RAW_TX_FEE_RATE_CEILING.GetFeePerK())}; }

RPCArg MaxFeeRateArg()
{
    return {"maxfeerate", RPCArg::Type::AMOUNT, RPCArg::Default{FeeRateCeilingDefault()},
            "Reject transactions whose fee rate is higher than the specified value, expressed in " + std::string{CURRENCY_UNIT} +
                "/kvB.\nFee rates larger than 1ZLT/kvB are rejected.\nSet to 0 to accept any fee rate."};
}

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
            CheckBurnCeiling(mtx, max_burn_amount);
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};

            const CFeeRate max_raw_tx_fee_rate{ParseFeeRateParam(self.ArgValue<const UniValue&>(self.GetParamIndex("maxfeerate")))};
            // The caller's ceiling judges the plain virtual size; a rate of 0 gives 0, which means no ceiling.
            const int64_t virtual_size{TransactionVirtualSize(*tx, /*sigop_cost=*/0, /*bytes_per_sigop=*/0)};
            const CAmount max_raw_tx_fee{max_raw_tx_fee_rate.GetFee(static_cast<int32_t>(virtual_size))};

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            node::TxBroadcast method{node::TxBroadcast::MEMPOOL_AND_RELAY};
            if (globalArgs.GetOptionBoolOr("-privatebroadcast", false)) {
                if (!g_reachable_networks.Contains(NET_ONION) && !g_reachable_networks.Contains(NET_I2P)) {
                    throw MakeJSONRPCErrorObject(
                        RPC_MISC_ERROR,
                        "-privatebroadcast is enabled, but none of the Tor or I2P networks is reachable. Maybe the location of the Tor proxy "
                        "couldn't be retrieved from the Tor daemon at startup. Check whether the Tor daemon is running and that -torcontrol, "
                        "-torpassword and -i2psam are configured properly.");
                }
                // A private broadcast needs the peer layer: without one nothing is tested or kept.
                EnsureNodePeerman(node);
                method = node::TxBroadcast::PRIVATE_BROADCAST;
            }

            std::string err_string;
            const TransactionError error{node::BroadcastTransaction(node, tx, err_string, max_raw_tx_fee, method, /*wait_callback=*/true)};
            if (error != TransactionError::OK) throw TransactionErrorToRPCError(error, err_string);
            return tx->GetHash().ToString();
        },
    };
}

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
                std::lock_guard lock{cs_main};
                if (txns.size() > 1) return ProcessNewPackage(chainstate, mempool, txns, /*test_accept=*/true, /*client_maxfeerate=*/{});
                std::map<Wtxid, MempoolAcceptResult> results;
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
                if (package_result.m_package_state.GetResult() == PackageValidationResult::PACKAGE_POLICY) {
                    result_inner.AppendKeyValue("package-error", package_result.m_package_state.ToString());
                }
                const auto it{package_result.m_tx_results.find(tx->GetWitnessHash())};
                if (exit_early || it == package_result.m_tx_results.end()) {
                    rpc_result.PushBack(std::move(result_inner));
                    continue;
                }
                const MempoolAcceptResult& tx_result{it->second};
                // A test evaluation never reports a pool entry: an already pooled transaction is refused.
                CHECK_NONFATAL(tx_result.m_result_type != MempoolAcceptResult::ResultType::MEMPOOL_ENTRY);
                if (tx_result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
                    const int64_t virtual_size{tx_result.m_virtual_size.value()};
                    const CAmount fee{tx_result.m_base_fee.value()};
                    const CAmount max_raw_tx_fee{max_raw_tx_fee_rate.GetFee(static_cast<int32_t>(virtual_size))};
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
            const std::optional<CFeeRate> client_maxfeerate{fee_rate.GetFeePerK() == 0 ? std::nullopt : std::optional<CFeeRate>{fee_rate}};
            const CAmount max_burn_amount{BurnCeilingArg(request, 2)};

            std::vector<CTransactionRef> txns;
            txns.reserve(raw_transactions.Size());
            for (size_t i = 0; i < raw_transactions.Size(); ++i) {
                const std::string& text{raw_transactions[i].GetStr()};
                CMutableTransaction mtx;
                if (!DecodeWitnessForm(mtx, text)) throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, PackageDecodeFailure(text));
                CheckBurnCeiling(mtx, max_burn_amount);
                txns.push_back(MakeTransactionRef(std::move(mtx)));
            }
            CHECK_NONFATAL(!txns.empty());
            if (txns.size() > 1 && !IsOneChildWithIndependentParents(txns)) {
                throw TransactionErrorToRPCError(TransactionError::INVALID_PACKAGE,
                                                 "package topology disallowed. not child-with-parents or parents depend on each other.");
            }

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& mempool{EnsureNodeMempool(node)};
            Chainstate& chainstate{EnsureNodeChainman(node).ActiveChainstate()};
            const PackageMempoolAcceptResult package_result{[&] {
                std::lock_guard lock{cs_main};
                return ProcessNewPackage(chainstate, mempool, txns, /*test_accept=*/false, client_maxfeerate);
            }()};

            std::string package_msg{"success"};
            switch (package_result.m_package_state.GetResult()) {
            case PackageValidationResult::PACKAGE_UNSET:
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
                if (!mempool.exists(tx->GetHash())) continue;
                std::string err_string;
                const TransactionError error{node::BroadcastTransaction(node, tx, err_string, /*max_tx_fee=*/0,
                                                                        node::TxBroadcast::MEMPOOL_AND_RELAY, /*wait_callback=*/true)};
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
                if (it == package_result.m_tx_results.end()) {
                    CHECK_NONFATAL(package_result.m_tx_results.empty());
                    result_inner.AppendKeyValue("error", "package-not-validated");
                    tx_result_map.SetKeyValue(tx->GetWitnessHash().ToString(), std::move(result_inner));
                    continue;
                }
                const MempoolAcceptResult& tx_result{it->second};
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
                    if (tx_result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
                        fees.AppendKeyValue("effective-feerate", FeeRateToUniValue(tx_result.m_effective_rate.value()));
                        fees.AppendKeyValue("effective-includes", WtxidsToUniValue(tx_result.m_fee_calc_wtxids.value()));
                    }
                    result_inner.AppendKeyValue("fees", std::move(fees));
                    for (const CTransactionRef& replaced : tx_result.m_replaced_txs) replaced_txids.insert(replaced->GetHash());
                    break;
                }
                }
                tx_result_map.SetKeyValue(tx->GetWitnessHash().ToString(), std::move(result_inner));
            }
            rpc_result.AppendKeyValue("tx-results", std::move(tx_result_map));
            UniValue replaced_list{UniValue::VARR};
            for (const Txid& txid : replaced_txids) replaced_list.PushBack(txid.ToString());
            rpc_result.AppendKeyValue("replaced-transactions", std::move(replaced_list));
            return rpc_result;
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
        {"rawtransactions", &testmempoolaccept},
        {"rawtransactions", &submitpackage},
    };
    return commands;
}

void RegisterMempoolCommands(CRPCTable& table)
{
    for (const CRPCCommand& command : MempoolRPCCommands()) table.appendCommand(command.name, &command);
}
