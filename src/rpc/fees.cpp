// The fee-estimation command group: estimatesmartfee (the estimator's answer raised to the pool's
// floors) and estimaterawfee (each horizon's raw median search), with the group's table. Both wait
// for the validation queue, holding no lock, so every event queued before the call has reached the
// estimator.
#include <rpc/fees.h>

#include <common/messages.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <policy/fees/block_policy_estimator.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <txmempool.h>
#include <univalue.h>
#include <util/check.h>
#include <util/fees.h>
#include <validationinterface.h>

#include <cmath>
#include <string>

namespace {

using RType = RPCResult::Type;

// Shared by the help of both commands. The text is fixed, while the limit the handlers pass on is
// read from the estimator at call time through LongestTarget, so a change to the longest horizon
// means editing this string by hand.
constexpr const char* CONF_TARGET_HELP{"Confirmation target in blocks (1 - 1008)"};

// Gives both handlers their upper bound for conf_target. The bound is the long horizon's own
// limit, so a target may be accepted that a shorter horizon doesn't track; estimaterawfee deals
// with that by skipping such horizons.
unsigned int LongestTarget(const CBlockPolicyEstimator& estimator)
{
    return estimator.MaxTrackedTarget(FeeEstimateHorizon::LONG_HALFLIFE);
}

// The returned RPCMethod carries the help, the documented result and the handler, which runs only
// when the command is called. A reply holds "blocks" and exactly one of "feerate" or "errors":
// having no estimate is a normal result, not an RPC error, so callers must test for "feerate".
RPCMethod estimatesmartfee()
{
    return RPCMethod{
        "estimatesmartfee",
        "Estimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible and return the number of blocks\n"
        "for which the estimate is valid. Uses virtual transaction size as defined\n"
        "in KEP 141 (witness data is discounted).\n",
        {
            {"conf_target", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, CONF_TARGET_HELP},
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"economical"},
             "The fee estimate mode.\n" + common::FeeModesHelpText("default mode will be used")},
        },
        RPCResult{RType::OBJ, "", "",
                  {
                      RPCResult{RType::NUM, "feerate", /*optional=*/true,
                                "estimate fee rate in " + std::string{CURRENCY_UNIT} + "/kvB (only present if no errors were encountered)"},
                      RPCResult{RType::ARR, "errors", /*optional=*/true, "Errors encountered during processing (if there are any)",
                                {RPCResult{RType::STR, "", "error"}}},
                      RPCResult{RType::NUM, "blocks",
                                "block number where estimate was found\n"
                                "The request target will be clamped between 2 and the highest target\n"
                                "fee estimation is able to return based on how long it has been running.\n"
                                "An error is returned if not enough transactions and blocks\n"
                                "have been observed to make an estimate for any number of blocks."},
                  }},
        RPCExamples{HelpCliCommand("estimatesmartfee", "6") + HelpCurlCommand("estimatesmartfee", "6")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            CBlockPolicyEstimator& estimator{EnsureAnyNodeFeeEstimator(request.context)};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CTxMemPool& mempool{EnsureNodeMempool(node)};
            // Before the arguments, so even a refused call has let queued events reach the estimator.
            CHECK_NONFATAL(mempool.m_opts.signals)->SyncWithValidationInterfaceQueue();
            const unsigned int conf_target{ParseConfTargetParam(request.params[0], LongestTarget(estimator))};
            // The initial value is only a placeholder for the out argument. An omitted
            // estimate_mode takes its default from the "economical" declared in the argument list,
            // which must therefore stay a name that ParseFeeEstimateMode accepts.
            FeeEstimateMode mode{FeeEstimateMode::ECONOMICAL};
            // The index is looked up by name, so this argument could move in the list without an
            // edit here, unlike conf_target, which is read as params[0].
            if (!common::ParseFeeEstimateMode(std::string{self.ArgValue<std::string_view>(self.GetParamIndex("estimate_mode"))}, mode)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, common::InvalidEstimateModeMessage());
            }

            UniValue result{UniValue::VOBJ};
            FeeCalculation fee_calc;
            // Besides the rate, the call fills fee_calc, whose returnedTarget is reported below
            // whether or not a rate was found. Any accepted mode other than CONSERVATIVE asks for
            // the non-conservative estimate.
            const CFeeRate estimate{estimator.estimateSmartFee(static_cast<int>(conf_target), &fee_calc,
                                                               /*conservative=*/mode == FeeEstimateMode::CONSERVATIVE)};
            // A zero fee means that no estimate was found. The floors are applied only inside this
            // branch; applied earlier, they would turn a missing estimate into a plausible feerate
            // and hide the error.
            if (estimate.Fee() != 0) {
                // Never below what the pool would take: each floor replaces the answer only when strictly higher.
                CFeeRate answer{estimate};
                // The outcome is the largest of the three rates, whatever the order of the floors.
                // With an estimate of 1200, a pool minimum of 1000 and a relay minimum of 3000,
                // the first pass keeps 1200 and the second raises it to 3000. The assignment
                // copies the rate, so nothing refers to the temporary list after the loop.
                for (const CFeeRate& floor : {mempool.GetMinFee(mempool.m_opts.max_size_bytes), mempool.m_opts.min_relay_feerate}) {
                    if (floor > answer) answer = floor;
                }
                // The reply doesn't say whether a floor replaced the estimate.
                result.AppendKeyValue("feerate", AmountToUniValue(answer.GetFeePerK()));
            } else {
                UniValue errors{UniValue::VARR};
                errors.PushBack("Insufficient data or no feerate found");
                result.AppendKeyValue("errors", std::move(errors));
            }
            // Added on both paths. This is the target the estimator answered for, which can differ
            // from the requested conf_target, and it is unchanged when a floor raised the feerate.
            result.AppendKeyValue("blocks", static_cast<int64_t>(fee_calc.returnedTarget));
            return result;
        },
    };
}

/** Halves away from zero. */
UniValue Rounded(double value, double scale = 1) { return UniValue{std::round(value * scale) / scale}; }

// Serves both the "pass" and the "fail" range. The keys must stay in step with BucketResultFields,
// which documents the same object.
UniValue BucketToUniValue(const EstimatorBucket& bucket)
{
    UniValue object{UniValue::VOBJ};
    // The range ends are rounded to whole numbers, so 1234.5 is shown as 1235.
    object.AppendKeyValue("startrange", Rounded(bucket.start));
    object.AppendKeyValue("endrange", Rounded(bucket.end));
    // The counts can be fractional because the history is a decaying average, so they keep two
    // decimals: 12.3456 times 100 rounds to 1235, giving 12.35.
    object.AppendKeyValue("withintarget", Rounded(bucket.withinTarget, 100));
    object.AppendKeyValue("totalconfirmed", Rounded(bucket.totalConfirmed, 100));
    object.AppendKeyValue("inmempool", Rounded(bucket.inMempool, 100));
    object.AppendKeyValue("leftmempool", Rounded(bucket.leftMempool, 100));
    return object;
}

std::vector<RPCResult> BucketResultFields()
{
    return {
        RPCResult{RType::NUM, "startrange", "start of feerate range"},
        RPCResult{RType::NUM, "endrange", "end of feerate range"},
        RPCResult{RType::NUM, "withintarget", "number of txs over history horizon in the feerate range that were confirmed within target"},
        RPCResult{RType::NUM, "totalconfirmed", "number of txs over history horizon in the feerate range that were confirmed at any point"},
        RPCResult{RType::NUM, "inmempool", "current number of txs in mempool in the feerate range unconfirmed for at least target blocks"},
        RPCResult{RType::NUM, "leftmempool", "number of txs over history horizon in the feerate range that left mempool unconfirmed after target"},
    };
}

// The key must equal what HorizonName returns for that horizon, since the handler files its object
// under that name. The object is optional because a horizon too short for the target is left out.
// Within it, "decay" and "scale" are always present, "feerate" and "pass" come together, and
// "errors" appears only without them.
RPCResult HorizonResult(const std::string& key, const std::string& description)
{
    return RPCResult{RType::OBJ, key, /*optional=*/true, description,
                     {
                         RPCResult{RType::NUM, "feerate", /*optional=*/true, "estimate fee rate in " + std::string{CURRENCY_UNIT} + "/kvB"},
                         RPCResult{RType::NUM, "decay", "exponential decay (per block) for historical moving average of confirmation data"},
                         RPCResult{RType::NUM, "scale", "The resolution of confirmation targets at this time horizon"},
                         RPCResult{RType::OBJ, "pass", /*optional=*/true, "information about the lowest range of feerates to succeed in meeting the threshold",
                                   BucketResultFields()},
                         RPCResult{RType::OBJ, "fail", /*optional=*/true, "information about the highest range of feerates to fail to meet the threshold",
                                   BucketResultFields()},
                         RPCResult{RType::ARR, "errors", /*optional=*/true, "Errors encountered during processing (if there are any)",
                                   {RPCResult{RType::STR, "", "error"}}},
                     }};
}

// Reports what each horizon finds on its own. No pool floor is applied, so a feerate here can be
// lower than the one estimatesmartfee gives.
RPCMethod estimaterawfee()
{
    return RPCMethod{
        "estimaterawfee",
        "WARNING: This interface is unstable and may disappear or change!\n"
        "\nWARNING: This is an advanced API call that is tightly coupled to the specific\n"
        "implementation of fee estimation. The parameters it can be called with\n"
        "and the results it returns will change if the internal implementation changes.\n"
        "\nEstimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible. Uses virtual transaction size as\n"
        "defined in KEP 141 (witness data is discounted).\n",
        {
            {"conf_target", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, CONF_TARGET_HELP},
            {"threshold", RPCArg::Type::NUM, RPCArg::Default{0.95},
             "The proportion of transactions in a given feerate range that must have been\n"
             "confirmed within conf_target in order to consider those feerates as high enough and proceed to check\n"
             "lower buckets."},
        },
        RPCResult{RType::OBJ, "", "Results are returned for any horizon which tracks blocks up to the confirmation target",
                  {
                      HorizonResult("short", "estimate for short time horizon"),
                      HorizonResult("medium", "estimate for medium time horizon"),
                      HorizonResult("long", "estimate for long time horizon"),
                  }},
        RPCExamples{HelpCliCommand("estimaterawfee", "6 0.9")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CBlockPolicyEstimator& estimator{EnsureAnyNodeFeeEstimator(request.context)};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // The signals come from the node context, so this command never has to ask for the
            // mempool.
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            const unsigned int conf_target{ParseConfTargetParam(request.params[0], LongestTarget(estimator))};
            // Repeats the default declared in the argument list above, which this handler doesn't
            // read; the two must be changed together.
            double threshold{0.95};
            if (!request.params[1].IsNull()) {
                threshold = request.params[1].GetReal();
                // Both ends are allowed: 0 and 1 pass, 1.01 is refused.
                if (threshold < 0 || threshold > 1) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid threshold");
            }

            UniValue result{UniValue::VOBJ};
            // This order is also the order of the keys in the reply.
            for (const FeeEstimateHorizon horizon : {FeeEstimateHorizon::SHORT_HALFLIFE, FeeEstimateHorizon::MED_HALFLIFE, FeeEstimateHorizon::LONG_HALFLIFE}) {
                // Declared inside the loop so that no horizon can show figures left over from the
                // previous one.
                EstimationResult details;
                // A horizon whose limit equals the target is kept: with a limit of 12, target 12
                // is estimated and target 13 leaves the key out altogether, with no error entry.
                if (estimator.MaxTrackedTarget(horizon) < conf_target) continue;
                const CFeeRate rate{estimator.EstimateRawFee(static_cast<int>(conf_target), threshold, horizon, &details)};
                UniValue horizon_result{UniValue::VOBJ};
                // As above, zero means no answer, here that no range met the threshold; that is
                // why the other branch has no "pass".
                if (rate.Fee() != 0) {
                    horizon_result.AppendKeyValue("feerate", AmountToUniValue(rate.GetFeePerK()));
                    horizon_result.AppendKeyValue("decay", UniValue{details.decay});
                    horizon_result.AppendKeyValue("scale", UniValue{uint64_t{details.scale}});
                    horizon_result.AppendKeyValue("pass", BucketToUniValue(details.pass));
                    // A start of exactly -1 is the mark of a range never judged a failure.
                    if (details.fail.start != -1) horizon_result.AppendKeyValue("fail", BucketToUniValue(details.fail));
                } else {
                    horizon_result.AppendKeyValue("decay", UniValue{details.decay});
                    horizon_result.AppendKeyValue("scale", UniValue{uint64_t{details.scale}});
                    // Added without the test for -1 used above, so an unset range would show a
                    // "startrange" of -1.
                    horizon_result.AppendKeyValue("fail", BucketToUniValue(details.fail));
                    UniValue errors{UniValue::VARR};
                    errors.PushBack("Insufficient data or no feerate found which meets threshold");
                    horizon_result.AppendKeyValue("errors", std::move(errors));
                }
                result.AppendKeyValue(HorizonName(horizon), std::move(horizon_result));
            }
            return result;
        },
    };
}

} // namespace

// The array is static, so it is built once, on the first call, and the returned span stays valid
// for the rest of the program. A new command in this group needs only a row here, as registration
// walks the same span.
std::span<const CRPCCommand> FeeEstimationRPCCommands()
{
    static const CRPCCommand commands[]{
        {"util", &estimatesmartfee},
        {"hidden", &estimaterawfee},
    };
    return commands;
}

// The table is handed the address of each entry, so the loop must bind by reference: a copy would
// give it the address of a variable that ends with the iteration.
void RegisterFeeEstimationCommands(CRPCTable& table)
{
    for (const CRPCCommand& command : FeeEstimationRPCCommands()) table.appendCommand(command.name, &command);
}
