// The spending methods' shared argument layer, the RPC side of funding, sendtoaddress and sendmany
// (build, sign, store and relay one wallet transaction), and the funding, send and PSBT methods.
#include <wallet/rpc/spend.h>

#include <coins.h>
#include <common/messages.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <core_io.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <policy/truc.h>
#include <psbt.h>
#include <psbt_finalize.h>
#include <pubkey.h>
#include <random.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <tinyformat.h>
#include <uint256.h>
#include <univalue.h>
#include <util/check.h>
#include <util/rbf.h>
#include <util/result.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using common::FeeModesHelpText;
using common::FeeReasonText;
using common::InvalidEstimateModeMessage;
using common::ParseFeeEstimateMode;
using tinyformat::FormatToString;

// Throws the JSON-RPC error object and does not return. The attribute matters to callers such as
// ParseSubtractFeeOutputs, where one branch calls this instead of giving position a value, and the
// code after that branch may count on the value being there.
[[noreturn]] void Fail(int code, const std::string& message) { throw MakeJSONRPCErrorObject(code, message); }

/** CommitOrRefuse for a payment that may be built again: false when the commit withdrew it for that, with withdrawn_why set. */
bool CommitPayment(CWallet& wallet, const CTransactionRef& tx, mapValue_t map_value, const std::set<COutPoint>& named_inputs,
                   const std::set<Txid>& parents_outside_pool, std::string& withdrawn_why)
{
    // Stays false unless CommitOrRefuse sets it through the pointer, so the plain case of a
    // committed payment comes out as true below. A caller that gets false must build a new
    // transaction and must not report this txid.
    bool build_again{false};
    CommitOrRefuse(wallet, tx, std::move(map_value), named_inputs, parents_outside_pool, &build_again, &withdrawn_why);
    return !build_again;
}

/** The txid, or with verbose the txid and the fee reason. */
UniValue SendAnswer(const CreatedTransactionResult& created, bool verbose)
{
    // The shape of the answer depends on verbose: a bare string without it, an object with "txid"
    // and "fee_reason" with it. SendResults documents the same two shapes, so a key added here
    // belongs there as well.
    const CTransactionRef& tx{created.transaction};
    if (!verbose) return tx->GetHash().ToString();
    UniValue entry{UniValue::VOBJ};
    entry.AppendKeyValue("txid", tx->GetHash().ToString());
    entry.AppendKeyValue("fee_reason", FeeReasonText(created.fee_calculation.reason));
    return entry;
}

/** The value of the snake-case key when present, else of the camel-case one. */
const UniValue& SnakeOrCamel(const UniValue& options, const std::string& snake, const std::string& camel)
{
    // Presence decides, not the value: with change_position null and changePosition 1 the null is
    // returned. The reference points into options, so options must outlive its use. Callers first
    // check that one of the two keys is there.
    return HasKey(options, snake) ? options[snake] : options[camel];
}

const std::string REPLACEABLE_ARG_HELP{"Signal that this transaction can be replaced by a transaction (KEP 125)"};
const std::string FEE_RATE_ARG_HELP{"Specify a fee rate in " + std::string{CURRENCY_ATOM} + "/vB."};
const std::string VERBOSE_ARG_HELP{"If true, return extra information about the transaction."};

// Help for the two shapes that SendAnswer returns, shared by sendtoaddress and sendmany. Only the
// txid text differs between the two methods.
RPCResults SendResults(const std::string& txid_description)
{
    return {
        RPCResult{"if verbose is not set or set to false", RPCResult::Type::STR_HEX, "txid", txid_description},
        RPCResult{"if verbose is set to true", RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "txid", txid_description},
                      {RPCResult::Type::STR, "fee_reason", "The transaction fee reason."},
                  }},
    };
}

/** The options table's keys with the JSON type each must have; the map gives byte order. */
const std::map<std::string, ExpectedJSONType>& FundingOptionTypes()
{
    // The table covers the whole options object, not just what ReadOptionsObject reads. send hands
    // its options on unchanged, so its own keys, such as add_to_wallet, psbt, inputs and locktime,
    // have to be listed too. The check against this table is strict, so a new option needs an
    // entry here as well as the code that reads it.
    static const std::map<std::string, ExpectedJSONType> types{
        {"add_inputs", {false, UniValue::VBOOL}},
        {"include_unsafe", {false, UniValue::VBOOL}},
        {"add_to_wallet", {false, UniValue::VBOOL}},
        {"change_address", {false, UniValue::VSTR}},
        {"changeAddress", {false, UniValue::VSTR}},
        {"change_position", {false, UniValue::VNUM}},
        {"changePosition", {false, UniValue::VNUM}},
        {"change_type", {false, UniValue::VSTR}},
        {"include_watching", {false, UniValue::VBOOL}},
        {"includeWatching", {false, UniValue::VBOOL}},
        {"inputs", {false, UniValue::VARR}},
        {"lock_unspents", {false, UniValue::VBOOL}},
        {"lockUnspents", {false, UniValue::VBOOL}},
        {"locktime", {false, UniValue::VNUM}},
        {"fee_rate", {true, UniValue::VNULL}},
        {"feeRate", {true, UniValue::VNULL}},
        {"psbt", {false, UniValue::VBOOL}},
        {"solving_data", {false, UniValue::VOBJ}},
        {"subtract_fee_from_outputs", {false, UniValue::VARR}},
        {"subtractFeeFromOutputs", {false, UniValue::VARR}},
        {"replaceable", {false, UniValue::VBOOL}},
        {"conf_target", {false, UniValue::VNUM}},
        {"estimate_mode", {false, UniValue::VSTR}},
        {"minconf", {false, UniValue::VNUM}},
        {"maxconf", {false, UniValue::VNUM}},
        {"input_weights", {false, UniValue::VARR}},
        {"max_tx_weight", {false, UniValue::VNUM}},
    };
    return types;
}

/** Steps on the options object itself; the caller checked it is an object. */
void ReadOptionsObject(CWallet& wallet, const UniValue& options, size_t recipient_count, CCoinControl& coin_control,
                       bool override_min_fee, std::optional<unsigned int>& change_position, bool& lock_unspents)
{
    // Runs before any value is read, so a key of the wrong type is reported ahead of the more
    // specific complaints below, and nothing has been written to coin_control by then.
    CheckObjectKeyTypes(options, FundingOptionTypes(), /*allow_null=*/true, /*strict=*/true);

    // Overrides what the caller put there. walletcreatefundedpsbt and send first set m_add_inputs
    // to true only when no inputs were named, and an explicit add_inputs replaces that choice.
    if (HasKey(options, "add_inputs")) coin_control.m_add_inputs = options["add_inputs"].GetBool();

    if (HasKey(options, "change_address") || HasKey(options, "changeAddress")) {
        // Both spellings end in the same field. The address is checked before it is stored, so
        // coin_control does not receive a destination that could not be paid.
        const CTxDestination dest{DecodeDestination(SnakeOrCamel(options, "change_address", "changeAddress").GetStr())};
        if (!IsValidDestination(dest)) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Change address must be a valid zeltar address");
        coin_control.m_change_dest = dest;
    }

    if (HasKey(options, "change_position") || HasKey(options, "changePosition")) {
        const int position{SnakeOrCamel(options, "change_position", "changePosition").GetInt<int>()};
        // The position equal to recipient_count is allowed, because change may go behind the last
        // payment. With two recipients 0, 1 and 2 are accepted and 3 is refused. The sign is
        // tested first, as a negative number cast to size_t would turn into a huge one.
        if (position < 0 || static_cast<size_t>(position) > recipient_count) Fail(RPC_INVALID_PARAMETER, "changePosition out of bounds");
        change_position = static_cast<unsigned int>(position);
    }

    if (HasKey(options, "change_type")) {
        // A given address already fixes the kind of output, so a type beside it would be ignored
        // or contradict it. The pair is refused under either spelling of the address key.
        if (HasKey(options, "changeAddress") || HasKey(options, "change_address")) {
            Fail(RPC_INVALID_PARAMETER, "Cannot specify both change address and address type options");
        }
        const std::string& type_text{options["change_type"].GetStr()};
        const std::optional<OutputType> type{ParseOutputType(type_text)};
        if (!type) Fail(RPC_INVALID_ADDRESS_OR_KEY, FormatToString("Unknown change type '%s'", type_text));
        coin_control.m_change_type = *type;
    }

    if (HasKey(options, "lock_unspents") || HasKey(options, "lockUnspents")) {
        lock_unspents = SnakeOrCamel(options, "lock_unspents", "lockUnspents").GetBool();
    }

    if (HasKey(options, "include_unsafe")) coin_control.m_include_unsafe = options["include_unsafe"].GetBool();

    if (HasKey(options, "feeRate")) {
        // feeRate is an exact rate in the larger unit per 1000 vB, so it excludes the other rate
        // and both estimation settings. These tests look at presence, which means that a
        // conf_target or estimate_mode key holding null also conflicts with feeRate.
        if (HasKey(options, "fee_rate")) Fail(RPC_INVALID_PARAMETER, "Cannot specify both fee_rate (" + std::string{CURRENCY_ATOM} + "/vB) and feeRate (" + std::string{CURRENCY_UNIT} + "/kvB)");
        if (HasKey(options, "conf_target")) {
            Fail(RPC_INVALID_PARAMETER, "Cannot specify both conf_target and feeRate. Please provide either a confirmation target in blocks for automatic fee estimation, or an explicit fee rate.");
        }
        if (HasKey(options, "estimate_mode")) Fail(RPC_INVALID_PARAMETER, "Cannot specify both estimate_mode and feeRate");
        // Eight decimals turn the amount into the smallest unit, and the 1000 is the size in vB it
        // pays for. A feeRate of 0.00001 parses to 1000 per 1000 vB, the same rate as a fee_rate
        // of 1.
        coin_control.m_fee_rate = CFeeRate{ParseAmountParam(options["feeRate"], 8), 1000};
        // Set for feeRate whatever override_min_fee says. That parameter governs only the fee_rate
        // path in ApplyFeeInstructions.
        coin_control.m_override_fee_rate = true;
    }

    // Has to come before ApplyFeeInstructions at the end, which looks at m_replaceable when an
    // explicit fee_rate is given.
    if (HasKey(options, "replaceable")) coin_control.m_replaceable = options["replaceable"].GetBool();

    if (HasKey(options, "minconf")) {
        // Read before maxconf, because the comparison below uses the stored minimum.
        coin_control.m_min_conf = options["minconf"].GetInt<int>();
        if (coin_control.m_min_conf < 0) Fail(RPC_INVALID_PARAMETER, "Negative minconf");
    }
    if (HasKey(options, "maxconf")) {
        coin_control.m_max_conf = options["maxconf"].GetInt<int>();
        // Equal bounds are fine and select one exact depth. A minconf of 6 with a maxconf of 3 is
        // refused, since no coin could satisfy both. Without a minconf option the comparison uses
        // the minimum already held by coin_control.
        if (coin_control.m_max_conf < coin_control.m_min_conf) {
            Fail(RPC_INVALID_PARAMETER, FormatToString("maxconf can't be lower than minconf: %d < %d", coin_control.m_max_conf, coin_control.m_min_conf));
        }
    }

    // Keys that are absent arrive as null, which ApplyFeeInstructions takes as not given. When
    // feeRate was used, the tests above have made sure that the two estimation keys and fee_rate
    // are absent, so this call leaves the rate set there alone.
    ApplyFeeInstructions(wallet, coin_control, options["conf_target"], options["estimate_mode"], options["fee_rate"], override_min_fee);
}

// Collects public keys, scripts and descriptors into the one provider of coin_control, so that
// coins the wallet has no data for can still be sized during funding. The three lists are
// independent and may be combined. Bad hex or a bad descriptor ends the call with an error and the
// entry is not skipped.
void ReadSolvingData(const UniValue& solving_data, CCoinControl& coin_control)
{
    solving_data.CheckType(UniValue::VOBJ);
    FlatSigningProvider& provider{coin_control.m_solving_provider};
    if (HasKey(solving_data, "pubkeys")) {
        for (const UniValue& element : solving_data["pubkeys"].GetArray().GetValues()) {
            const CPubKey pubkey{ParsePubKeyHex(element.GetStr())};
            // Keyed by the key's hash. emplace keeps the first entry, so naming the same key twice
            // changes nothing.
            provider.pubkeys.emplace(pubkey.GetID(), pubkey);
            // A caller's key is most likely spent through its segwit script.
            const CScript script{GetScriptForDestination(WitnessV0KeyHash{pubkey})};
            provider.scripts.emplace(CScriptID{script}, script);
        }
    }
    if (HasKey(solving_data, "scripts")) {
        for (const UniValue& element : solving_data["scripts"].GetArray().GetValues()) {
            const std::string& text{element.GetStr()};
            // Tested on its own so that the error can quote the text. An entry that passed this
            // test is then decoded and stored byte for byte, with no check that it is a meaningful
            // script.
            if (!IsHexString(text)) Fail(RPC_INVALID_ADDRESS_OR_KEY, FormatToString("'%s' is not hex", text));
            const std::vector<unsigned char> bytes{ParseHex(text)};
            const CScript script(bytes.data(), bytes.data() + bytes.size());
            // A script is found again by the hash of its own bytes, the way a P2SH output refers
            // to it, so the caller does not have to say which output it belongs to.
            provider.scripts.emplace(CScriptID{script}, script);
        }
    }
    if (HasKey(solving_data, "descriptors")) {
        for (const UniValue& element : solving_data["descriptors"].GetArray().GetValues()) {
            const std::string& text{element.GetStr()};
            FlatSigningProvider parsed_provider;
            std::string error;
            // One text may yield several descriptors, which is why a list comes back. An empty
            // list is the sign of failure, and error then holds the reason. The checksum is
            // demanded, so a mistyped descriptor is caught here and does not lead to wrong size
            // estimates.
            const std::vector<std::unique_ptr<Descriptor>> descriptors{ParseRPCDescriptor(text, parsed_provider, error, /*require_checksum=*/true)};
            if (descriptors.empty()) Fail(RPC_INVALID_PARAMETER, FormatToString("Unable to parse descriptor '%s': %s", text, error));
            for (const std::unique_ptr<Descriptor>& descriptor : descriptors) {
                std::vector<CScript> scripts;
                FlatSigningProvider expanded;
                // Expands at index 0, so a ranged descriptor contributes the keys and scripts of
                // that one position. The list of output scripts is only there because Expand asks
                // for it. What is kept is the solving data gathered in expanded.
                descriptor->Expand(0, parsed_provider, scripts, expanded);
                parsed_provider.Merge(std::move(expanded));
            }
            // Done after the inner loop, because Expand still reads from parsed_provider for each
            // descriptor of this text and the move leaves it used up.
            provider.Merge(std::move(parsed_provider));
        }
    }
}

// Stores a caller's weight for each listed input, for inputs whose spending size cannot be worked
// out or should not be guessed. Reads txid, vout and weight and passes over other keys. That lets
// CopyInputWeightsToOptions hand over whole input objects, sequence included.
void ReadInputWeights(const UniValue& input_weights, CCoinControl& coin_control)
{
    for (const UniValue& input : input_weights.GetArray().GetValues()) {
        const Txid txid{Txid::FromUint256(ParseHashField(input, "txid"))};
        const UniValue& vout_value{input.FindValue("vout")};
        if (!vout_value.IsNum()) Fail(RPC_INVALID_PARAMETER, "Invalid parameter, missing vout key");
        const int vout{vout_value.GetInt<int>()};
        // Must precede the cast to uint32_t below, where -1 would become 4294967295 and name a
        // different output.
        if (vout < 0) Fail(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
        const UniValue& weight_value{input.FindValue("weight")};
        if (!weight_value.IsNum()) Fail(RPC_INVALID_PARAMETER, "Invalid parameter, missing weight key");
        const int64_t weight{weight_value.GetInt<int64_t>()};
        // An outpoint, sequence and empty script of 41 bytes, scaled, and the one byte of an empty witness.
        constexpr int64_t min_input_weight{41 * WITNESS_SCALE_FACTOR + 1};
        // 41 bytes times 4 gives 164, and the single witness byte makes 165. So 165 is accepted
        // and 164 is refused, because no input can be smaller than that.
        if (weight < min_input_weight) {
            Fail(RPC_INVALID_PARAMETER, "Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + sequence + empty scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)");
        }
        if (weight > MAX_STANDARD_TX_WEIGHT) {
            Fail(RPC_INVALID_PARAMETER, FormatToString("Invalid parameter, weight cannot be greater than the maximum standard tx weight of %d", MAX_STANDARD_TX_WEIGHT));
        }
        // Reached only with a weight from 165 up to the standard transaction limit, both ends
        // included.
        coin_control.SetInputWeight(COutPoint{txid, static_cast<uint32_t>(vout)}, weight);
    }
}

} // namespace

// Tells whether the key is there at all, and a key holding null counts as there. Code that wants
// null to mean not given has to test the value too, as walletcreatefundedpsbt does for
// replaceable.
bool HasKey(const UniValue& object, std::string_view key)
{
    size_t position;
    return object.FindKey(key, position);
}

std::string EstimateModeHelp()
{
    static const std::string default_text{"economical mode is used if the transaction is replaceable;\notherwise, conservative mode is used"};
    return "The fee estimate mode, must be one of (case insensitive):\n" + FeeModesHelpText(default_text);
}

// The binary form of the PSBT as Base64 text, which is how the methods here return one. It
// reflects psbtx at the moment of the call, so whatever should show in the text has to be filled
// in before.
std::string EncodePSBTBase64(const PartiallySignedTransaction& psbtx)
{
    DataStream stream;
    psbtx.Serialize(stream);
    return Base64Encode(MakeUCharSpan(stream));
}

// Turns the three fee arguments into coin control settings, either an exact rate or a mode and
// target for estimation, never both. Null means not given, and with three nulls coin_control is
// left as it came. Callers that have a replaceable setting must store it first, since the fee_rate
// path looks at it.
void ApplyFeeInstructions(const CWallet& wallet, CCoinControl& coin_control, const UniValue& conf_target,
                          const UniValue& estimate_mode, const UniValue& fee_rate, bool override_min_fee)
{
    if (!fee_rate.IsNull()) {
        if (!conf_target.IsNull()) {
            Fail(RPC_INVALID_PARAMETER, "Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in blocks for automatic fee estimation, or an explicit fee rate.");
        }
        // The text "unset" is the documented default of estimate_mode, so passing it together with
        // a rate is no conflict. This lets a caller fill the position in a positional call, as in:
        // null "unset" 1.1.
        if (!estimate_mode.IsNull() && estimate_mode.GetStr() != "unset") {
            Fail(RPC_INVALID_PARAMETER, "Cannot specify both estimate_mode and fee_rate");
        }
        // 3 decimals of zlet/vB are zlettins per 1000 vB.
        coin_control.m_fee_rate = CFeeRate{ParseAmountParam(fee_rate, /*decimals=*/3), 1000};
        // fundrawtransaction and walletcreatefundedpsbt pass true here, the sending methods false.
        // With false the rate is stored without the override flag.
        if (override_min_fee) coin_control.m_override_fee_rate = true;
        if (!coin_control.m_replaceable) coin_control.m_replaceable = true;
        // An exact rate leaves nothing to estimate. The tests above have already refused a target
        // or a mode next to it.
        return;
    }
    // The parser writes the mode straight into coin_control and reports by its result whether the
    // name was known.
    if (!estimate_mode.IsNull() && !ParseFeeEstimateMode(estimate_mode.GetStr(), coin_control.m_estimate_mode)) {
        Fail(RPC_INVALID_PARAMETER, InvalidEstimateModeMessage());
    }
    // The upper bound for the target comes from the node's estimator, so the accepted range is
    // asked for at each call and is not a constant here.
    if (!conf_target.IsNull()) coin_control.m_conf_target = ParseConfTargetParam(conf_target, wallet.chain().maxEstimateTarget());
}

// Used by send, which takes the fee settings as positional arguments and also inside options.
// Moves the arguments into options, so that funding has one place to read them from, and refuses a
// setting given in both. The object is changed in place.
void MergeFeeArgsIntoOptions(const UniValue& conf_target, const UniValue& estimate_mode, const UniValue& fee_rate, UniValue& options)
{
    if (HasKey(options, "conf_target") || HasKey(options, "estimate_mode")) {
        // The target and the mode are treated as a pair: if either is in options, neither may come
        // as an argument. So estimate_mode in options with a positional conf_target of 6 is
        // refused, although the two do not overlap.
        if (!conf_target.IsNull() || !estimate_mode.IsNull()) {
            Fail(RPC_INVALID_PARAMETER, "Pass conf_target and estimate_mode either as arguments or in the options object, but not both");
        }
    } else {
        // Appended even when null. After this function the fee keys that came as arguments are
        // present in options, so later code has to look at their values and not at their presence.
        options.AppendKeyValue("conf_target", conf_target);
        options.AppendKeyValue("estimate_mode", estimate_mode);
    }
    if (HasKey(options, "fee_rate")) {
        if (!fee_rate.IsNull()) Fail(RPC_INVALID_PARAMETER, "Pass the fee_rate either as an argument, or in the options object, but not both");
    } else {
        options.AppendKeyValue("fee_rate", fee_rate);
    }
    // Taken only after the appends above, because appending may move the members and leave an
    // earlier reference dangling.
    const UniValue& mode{options["estimate_mode"]};
    // Stricter than ApplyFeeInstructions, which takes a target without a mode. Here a conf_target
    // of 6 needs a mode such as "economical", and "unset" counts as none.
    if (!options["conf_target"].IsNull() && (mode.IsNull() || mode.GetStr() == "unset")) Fail(RPC_INVALID_PARAMETER, "Specify estimate_mode");
}

// Lets callers write a weight beside the input it belongs to, while funding reads weights from
// options. Changes options by appending a member, so references to its members taken earlier may
// no longer hold.
void CopyInputWeightsToOptions(const UniValue& inputs, UniValue& options)
{
    // Refused even when no input carries a weight. Otherwise the append below could produce the
    // key twice, with no clear answer as to which list counts.
    if (HasKey(options, "input_weights")) Fail(RPC_INVALID_PARAMETER, "Input weights should be specified in inputs rather than in options.");
    if (inputs.Size() == 0) return;
    UniValue weights{UniValue::VARR};
    for (const UniValue& input : inputs.GetValues()) {
        // The whole input object is copied, because ReadInputWeights needs its txid and vout too.
        // Three inputs of which only the second has a weight give a list of one. With no weight at
        // all the list is empty, and funding loops over nothing.
        if (HasKey(input, "weight")) weights.PushBack(input);
    }
    options.AppendKeyValue("input_weights", std::move(weights));
}

// send accepts only the newer spellings, while the table in FundingOptionTypes admits both for the
// other funding methods. This check therefore has to run before the options reach FundTransaction,
// which would take the old names without complaint. The presence of the key is enough to refuse
// it.
void RejectOutdatedOptionNames(const UniValue& options)
{
    static const std::vector<std::pair<std::string, std::string>> outdated{
        {"feeRate", "Use fee_rate (" + std::string{CURRENCY_ATOM} + "/vB) instead of feeRate"},
        {"changeAddress", "Use change_address instead of changeAddress"},
        {"changePosition", "Use change_position instead of changePosition"},
        {"lockUnspents", "Use lock_unspents instead of lockUnspents"},
        {"subtractFeeFromOutputs", "Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"},
    };
    for (const auto& [key, message] : outdated) {
        if (HasKey(options, key)) Fail(RPC_INVALID_PARAMETER, message);
    }
}

// Turns each entry, a number or the text of a destination, into a position within destinations.
// For destinations A, B, C the entries "B" and 2 give the set {1, 2}, while "B" and 1 are refused
// because both mean position 1. Null gives an empty set, so the sender pays the fee. The order of
// destinations must be the order of the outputs later given to BuildRecipients, or the fee falls
// on the wrong one.
std::set<int> ParseSubtractFeeOutputs(const UniValue& instructions, const std::vector<std::string>& destinations)
{
    std::set<int> positions;
    if (instructions.IsNull()) return positions;
    for (const UniValue& entry : instructions.GetValues()) {
        int position;
        if (entry.IsStr()) {
            const auto found{std::ranges::find(destinations, entry.GetStr())};
            if (found == destinations.end()) {
                Fail(RPC_INVALID_PARAMETER, FormatToString("Invalid parameter 'subtract fee from output', destination %s not found in tx outputs", entry.GetStr()));
            }
            // The distance from the start is the index of the first match, so text and number
            // entries share one set and the duplicate test below covers a mix of both.
            position = static_cast<int>(found - destinations.begin());
        } else if (entry.IsNum()) {
            position = entry.GetInt<int>();
        } else {
            Fail(RPC_INVALID_PARAMETER, FormatToString("Invalid parameter 'subtract fee from output', invalid value type: %s", UniValueTypeName(entry.GetType())));
        }
        if (positions.contains(position)) Fail(RPC_INVALID_PARAMETER, FormatToString("Invalid parameter 'subtract fee from output', duplicated position: %d", position));
        if (position < 0) Fail(RPC_INVALID_PARAMETER, FormatToString("Invalid parameter 'subtract fee from output', negative position: %d", position));
        // The sign was tested just above, so the cast cannot wrap. With three destinations 2 is
        // the last valid position.
        if (static_cast<size_t>(position) >= destinations.size()) {
            Fail(RPC_INVALID_PARAMETER, FormatToString("Invalid parameter 'subtract fee from output', position too large: %d", position));
        }
        positions.insert(position);
    }
    return positions;
}

std::vector<CRecipient> BuildRecipients(const std::vector<std::pair<CTxDestination, CAmount>>& outputs, const std::set<int>& subtract_fee_positions)
{
    std::vector<CRecipient> recipients;
    recipients.reserve(outputs.size());
    // The running total stays between 0 and MAX_MONEY, because an amount is added only after it
    // fitted into the rest. That keeps the subtraction in the test below from going negative and
    // the addition from overflowing. With a total of MAX_MONEY - 5 an amount of 5 still passes and
    // 6 is refused.
    CAmount total{0};
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto& [destination, amount] = outputs[i];
        // An amount taken from a decoded transaction was never range-checked; nor is the sum.
        if (!MoneyRange(amount) || amount > MAX_MONEY - total) Fail(RPC_TYPE_ERROR, "Amount out of range");
        total += amount;
        // The subtract-fee mark is stored in the recipient itself. From here on the list may be
        // reordered, as CreateAndCommitSend does, without the mark moving to another payment.
        recipients.push_back(CRecipient{destination, amount, subtract_fee_positions.contains(static_cast<int>(i))});
    }
    return recipients;
}

CreatedTransactionResult FundTransaction(CWallet& wallet, const CMutableTransaction& tx, const std::vector<CRecipient>& recipients,
                                         const UniValue& options, CCoinControl& coin_control, bool override_min_fee)
{
    // The payments come in as recipients, so an output left in tx would be counted twice or lost.
    // Callers clear vout first. A failure here is a programming error and not a bad argument.
    CHECK_NONFATAL(tx.vout.empty());

    std::optional<unsigned int> change_position;
    bool lock_unspents{false};
    // A boolean is accepted and changes nothing; every other kind is read as an object.
    if (!options.IsNull() && !options.IsBool()) {
        // Writes to coin_control as it goes and throws at the first bad option, so after an error
        // coin_control may be half filled and should be dropped.
        ReadOptionsObject(wallet, options, recipients.size(), coin_control, override_min_fee, change_position, lock_unspents);
    }
    // Reads what needs more than one lookup. It runs after ReadOptionsObject, so the types of
    // these keys have already been checked. Unlike the test above, it is true only for a real
    // object, so a null or boolean options value skips it.
    if (options.IsObject()) {
        if (HasKey(options, "solving_data")) ReadSolvingData(options["solving_data"], coin_control);
        if (HasKey(options, "input_weights")) ReadInputWeights(options["input_weights"], coin_control);
        if (HasKey(options, "max_tx_weight")) coin_control.m_max_tx_weight = options["max_tx_weight"].GetInt<int>();
    }
    if (tx.version == TRUC_TX_VERSION) {
        constexpr int truc_max_weight{TRUC_MAX_TX_VSIZE * WITNESS_SCALE_FACTOR};
        // Applied after max_tx_weight was read, so that a caller cannot lift the limit of this
        // transaction version. A lower value from the caller stays, a higher one is cut to the
        // version's maximum, and without one the maximum itself is used.
        coin_control.m_max_tx_weight = std::min(coin_control.m_max_tx_weight.value_or(truc_max_weight), truc_max_weight);
    }
    // Tested after the options, so a call with both a bad option and no outputs reports the
    // option.
    if (recipients.empty()) Fail(RPC_INVALID_PARAMETER, "TX must have at least one output");

    // The qualified name reaches the wallet's own overload, chosen by its argument types, and not
    // this function again. An empty change_position leaves the place of the change output to the
    // builder.
    util::Result<CreatedTransactionResult> funded{wallet::FundTransaction(wallet, tx, recipients, change_position, lock_unspents, coin_control)};
    if (!funded) Fail(RPC_WALLET_ERROR, util::ErrorString(funded).original);
    return std::move(*funded);
}

// The options that fundrawtransaction, walletcreatefundedpsbt and send have in common.
// WithFundingOptions puts them behind each method's own. The first two entries are also
// positional, which matches send, where they may come either way and are joined by
// MergeFeeArgsIntoOptions.
std::vector<RPCArg> FundingOptionsDoc()
{
    return {
        {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks", RPCArgOptions{.also_positional = true}},
        {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"}, EstimateModeHelp(), RPCArgOptions{.also_positional = true}},
        {"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultText{"wallet default"}, "Marks this transaction as KEP125-replaceable.\nAllows this transaction to be replaced by a transaction with higher fees"},
        {"solving_data", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "Keys and scripts needed for producing a final transaction with a dummy signature.\nUsed for fee estimation during coin selection.",
         {
             {"pubkeys", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "Public keys involved in this transaction.",
              {{"pubkey", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "A public key"}}},
             {"scripts", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "Scripts involved in this transaction.",
              {{"script", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "A script"}}},
             {"descriptors", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "Descriptors that provide solving data for this transaction.",
              {{"descriptor", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "A descriptor", RPCArgOptions{.secret = true}}}},
         }},
    };
}

// Shared end of sendtoaddress and sendmany: shuffles the payments, builds and signs a transaction,
// commits it, and builds anew when the commit was withdrawn for that. Both callers hold cs_wallet
// throughout, so no other payment can pick the same coins between building and committing.
// Reorders the caller's recipients.
UniValue CreateAndCommitSend(CWallet& wallet, const CCoinControl& coin_control, std::vector<CRecipient>& recipients,
                             mapValue_t map_value, bool verbose)
{
    // Checked before any work, since the transaction is signed as it is built. sendmany relies on
    // this check, while sendtoaddress also makes it earlier.
    EnsureWalletIsUnlockedForRPC(wallet);
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) Fail(RPC_WALLET_ERROR, "Error: Private keys are disabled for this wallet");

    // The change output is placed by the builder; the order of the payments must not tell which is which.
    FastRandomContext rng;
    std::shuffle(recipients.begin(), recipients.end(), rng);

    // A copy, because a rebuild stores a change address in it and the caller's object is const.
    CCoinControl control{coin_control};
    // Has no end condition. It is left by the return after a commit or by an error, at the latest
    // when build reaches MAX_PAYMENT_BUILDS. The shuffle is outside, so a rebuild keeps the order
    // of the payments.
    for (int build{1};; ++build) {
        util::Result<CreatedTransactionResult> created{CreateTransaction(wallet, recipients, /*change_position=*/std::nullopt, control, /*sign=*/true)};
        if (!created) Fail(RPC_WALLET_INSUFFICIENT_FUNDS, util::ErrorString(created).original);
        const CTransactionRef tx{created->transaction};
        std::string withdrawn_why;
        // map_value is copied and not moved, because a later build needs the comments again. The
        // set of named inputs is empty, as neither caller lets the user choose coins.
        if (CommitPayment(wallet, tx, map_value, /*named_inputs=*/{}, created->parents_outside_pool, withdrawn_why)) return SendAnswer(*created, verbose);
        if (build == MAX_PAYMENT_BUILDS) Fail(RPC_WALLET_ERROR, WithdrawnBuildsError(withdrawn_why));
        // The change address the first build reserved serves the next.
        if (std::holds_alternative<CNoDestination>(control.m_change_dest) && created->change_position) {
            // Without this step each rebuild would use up a fresh change address. It applies only
            // while no address is set and only if this build had a change output. A payment that
            // came out without change leaves the field empty for the next build.
            ExtractDestination(tx->vout[*created->change_position].scriptPubKey, control.m_change_dest);
        }
    }
}

RPCMethod sendtoaddress()
{
    const std::string address{"\"" + std::string{RPC_EXAMPLE_ADDRESSES[0]} + "\""};
    return RPCMethod{
        "sendtoaddress",
        "Send an amount to a given address." + PassphraseRequiredHelpNote,
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The zeltar address to send to."},
            {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED, "The amount in " + std::string{CURRENCY_UNIT} + " to send. eg 0.1"},
            {"comment", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "A comment used to store what the transaction is for.\nThis is not part of the transaction, just kept in your wallet."},
            {"comment_to", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "A comment to store the name of the person or organization\nto which you're sending the transaction. This is not part of the \ntransaction, just kept in your wallet."},
            {"subtractfeefromamount", RPCArg::Type::BOOL, RPCArg::Default{false}, "The fee will be deducted from the amount being sent.\nThe recipient will receive less zeltars than you enter in the amount field."},
            {"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultText{"wallet default"}, REPLACEABLE_ARG_HELP},
            {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks"},
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"}, EstimateModeHelp()},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{true}, "(only available if avoid_reuse wallet flag is set) Avoid spending from dirty addresses; addresses are considered\ndirty if they have previously been used in a transaction. If true, this also activates avoidpartialspends, grouping outputs by their addresses."},
            {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"}, FEE_RATE_ARG_HELP},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, VERBOSE_ARG_HELP},
        },
        SendResults("The transaction id."),
        RPCExamples{
            "\nSend 0.1 " + std::string{CURRENCY_UNIT} + "\n" +
            HelpCliCommand("sendtoaddress", address + " 0.1") +
            "\nSend 0.1 " + std::string{CURRENCY_UNIT} + " with a confirmation target of 6 blocks in economical fee estimate mode using positional arguments\n" +
            HelpCliCommand("sendtoaddress", address + " 0.1 \"donation\" \"vesk's outpost\" false true 6 economical") +
            "\nSend 0.1 " + std::string{CURRENCY_UNIT} + " with a fee rate of 1.1 " + std::string{CURRENCY_ATOM} + "/vB, subtract fee from amount, KEP125-replaceable, using positional arguments\n" +
            HelpCliCommand("sendtoaddress", address + " 0.1 \"drinks\" \"room77\" true true null \"unset\" null 1.1") +
            "\nSend 0.2 " + std::string{CURRENCY_UNIT} + " with a confirmation target of 6 blocks in economical fee estimate mode using named arguments\n" +
            HelpCliCommand("-named sendtoaddress", "address=" + address + " amount=0.2 conf_target=6 estimate_mode=\"economical\"") +
            "\nSend 0.5 " + std::string{CURRENCY_UNIT} + " with a fee rate of 25 " + std::string{CURRENCY_ATOM} + "/vB using named arguments\n" +
            HelpCliCommand("-named sendtoaddress", "address=" + address + " amount=0.5 fee_rate=25") +
            HelpCliCommand("-named sendtoaddress", "address=" + address + " amount=0.5 fee_rate=25 subtractfeefromamount=false replaceable=true avoid_reuse=true comment=\"2 pizzas\" comment_to=\"jorvel\" verbose=true")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // params follow the order of the argument table above: 0 address, 1 amount, 2 comment,
            // 3 comment_to, 4 subtractfeefromamount, 5 replaceable, 6 conf_target, 7
            // estimate_mode, 8 avoid_reuse, 9 fee_rate, 10 verbose. An argument inserted in the
            // table shifts every later index here.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // The new transaction must see the coins of every block the node already has.
            wallet->WaitForChainSync();
            // Taken only after the wait, because the block notifications being waited for need
            // this lock themselves. It is then held until the payment is committed.
            std::lock_guard lock{wallet->cs_wallet};

            mapValue_t map_value;
            // An empty text is treated like a missing one, so no blank entry is stored with the
            // transaction. This lets a positional caller pass "" to reach a later argument.
            if (!request.params[2].IsNull() && !request.params[2].GetStr().empty()) map_value["comment"] = request.params[2].GetStr();
            if (!request.params[3].IsNull() && !request.params[3].GetStr().empty()) map_value["to"] = request.params[3].GetStr();

            CCoinControl coin_control;
            // Stored ahead of ApplyFeeInstructions, which consults it when fee_rate is given.
            if (!request.params[5].IsNull()) coin_control.m_replaceable = request.params[5].GetBool();
            const bool avoid_reuse{ReadAvoidReuseParam(*wallet, request.params[8])};
            coin_control.m_avoid_reuse = avoid_reuse;
            // Reuse avoidance needs whole address groups; false leaves the configured switch alone.
            coin_control.m_avoid_partial_spends |= avoid_reuse;
            ApplyFeeInstructions(*wallet, coin_control, request.params[6], request.params[7], request.params[9], /*override_min_fee=*/false);
            // CreateAndCommitSend checks this again. Asking here as well means that a locked
            // wallet is reported before a bad address or amount.
            EnsureWalletIsUnlockedForRPC(*wallet);

            // Wraps the single payment as an object with one key, so that it passes through the
            // same parser as the outputs of sendmany and gets the same address and amount checks.
            UniValue outputs{UniValue::VOBJ};
            outputs.SetKeyValue(request.params[0].GetStr(), request.params[1]);
            std::set<int> subtract_fee_positions;
            // There is just one output, so the yes or no of this argument becomes position 0 in
            // the set that BuildRecipients expects.
            if (!request.params[4].IsNull() && request.params[4].GetBool()) subtract_fee_positions.insert(0);
            std::vector<CRecipient> recipients{BuildRecipients(ParseOutputParams(outputs), subtract_fee_positions)};
            const bool verbose{!request.params[10].IsNull() && request.params[10].GetBool()};
            return CreateAndCommitSend(*wallet, coin_control, recipients, map_value, verbose);
        },
    };
}

RPCMethod sendmany()
{
    const std::string a0{RPC_EXAMPLE_ADDRESSES[0]};
    const std::string a1{RPC_EXAMPLE_ADDRESSES[1]};
    const std::string amounts_cli{"\"{\\\"" + a0 + "\\\":0.01,\\\"" + a1 + "\\\":0.02}\""};
    return RPCMethod{
        "sendmany",
        "Send multiple times. Amounts are double-precision floating point numbers." + PassphraseRequiredHelpNote,
        {
            {"dummy", RPCArg::Type::STR, RPCArg::DefaultText{"\"\""}, "Must be set to \"\" for backwards compatibility.", RPCArgOptions{.oneline_description = "\"\""}},
            {"amounts", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Presence::REQUIRED, "The addresses and amounts",
             {
                 {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED, "The zeltar address is the key, the numeric amount (can be string) in " + std::string{CURRENCY_UNIT} + " is the value"},
             }},
            {"minconf", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "Ignored dummy value"},
            {"comment", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "A comment"},
            {"subtractfeefrom", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "The addresses.\nThe fee will be equally deducted from the amount of each selected address.\nThose recipients will receive less zeltars than you enter in their corresponding amount field.\nIf no addresses are specified here, the sender pays the fee.",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Subtract fee from this address"},
             }},
            {"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultText{"wallet default"}, REPLACEABLE_ARG_HELP},
            {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks"},
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"}, EstimateModeHelp()},
            {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"}, FEE_RATE_ARG_HELP},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, VERBOSE_ARG_HELP},
        },
        SendResults("The transaction id for the send. Only 1 transaction is created regardless of\nthe number of addresses."),
        RPCExamples{
            "\nSend two amounts to two different addresses:\n" +
            HelpCliCommand("sendmany", "\"\" " + amounts_cli) +
            "\nSend two amounts to two different addresses setting the confirmation and comment:\n" +
            HelpCliCommand("sendmany", "\"\" " + amounts_cli + " 6 \"testing\"") +
            "\nSend two amounts to two different addresses, subtract fee from amount:\n" +
            HelpCliCommand("sendmany", "\"\" " + amounts_cli + " 1 \"\" \"[\\\"" + a0 + "\\\",\\\"" + a1 + "\\\"]\"") +
            "\nAs a JSON-RPC call\n" +
            HelpCurlCommand("sendmany", "\"\", {\"" + a0 + "\":0.01,\"" + a1 + "\":0.02}, 6, \"testing\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // params follow the table above, with minconf at 2 being accepted and not read. The
            // indexes from 6 on differ from sendtoaddress: fee_rate is 8 and verbose is 9 here.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Comes before the lock for the same reason as in sendtoaddress. Waiting with
            // cs_wallet held would block the notifications that end the wait.
            wallet->WaitForChainSync();
            std::lock_guard lock{wallet->cs_wallet};

            if (!request.params[0].IsNull() && !request.params[0].GetStr().empty()) Fail(RPC_INVALID_PARAMETER, "Dummy value must be set to \"\"");
            const UniValue amounts{request.params[1].GetObj()};

            mapValue_t map_value;
            if (!request.params[3].IsNull() && !request.params[3].GetStr().empty()) map_value["comment"] = request.params[3].GetStr();

            CCoinControl coin_control;
            if (!request.params[5].IsNull()) coin_control.m_replaceable = request.params[5].GetBool();
            ApplyFeeInstructions(*wallet, coin_control, request.params[6], request.params[7], request.params[8], /*override_min_fee=*/false);

            // Positions are worked out on the keys of amounts, and the recipients below on the
            // same object, so both count in the same order. With keys A and B, subtractfeefrom
            // ["B"] gives position 1 and marks the second recipient. This must happen before the
            // shuffle in CreateAndCommitSend.
            const std::set<int> subtract_fee_positions{ParseSubtractFeeOutputs(request.params[4], amounts.GetKeys())};
            std::vector<CRecipient> recipients{BuildRecipients(ParseOutputParams(amounts), subtract_fee_positions)};
            const bool verbose{!request.params[9].IsNull() && request.params[9].GetBool()};
            return CreateAndCommitSend(*wallet, coin_control, recipients, std::move(map_value), verbose);
        },
    };
}

} // namespace wallet

namespace wallet {
namespace {

/** Both funding methods' subtract-fee positions: the camel-case key, else the snake-case one. */
const UniValue& SubtractFeeInstructions(const UniValue& options)
{
    // Static, because the function returns a reference and the null must still exist when the
    // caller reads it. ParseSubtractFeeOutputs turns it into an empty set.
    static const UniValue absent;
    if (!options.IsObject()) return absent;
    const UniValue& camel{options["subtractFeeFromOutputs"]};
    const UniValue& snake{options["subtract_fee_from_outputs"]};
    // The two lists are compared as written text, so [0,1] and [1,0] count as different although
    // they name the same outputs. Giving both spellings with the same text is accepted.
    if (!camel.IsNull() && !snake.IsNull() && camel.Write() != snake.Write()) {
        Fail(RPC_INVALID_PARAMETER, "Cannot specify both subtract_fee_from_outputs and subtractFeeFromOutputs with different values");
    }
    return camel.IsNull() ? snake : camel;
}

// Common answer of the two funding methods, which differ only in the key and the encoding of the
// transaction. The shape is documented by FundedResults and has to stay in step with it.
UniValue FundedResult(const std::string& key, UniValue text, const CreatedTransactionResult& created)
{
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue(key, std::move(text));
    result.AppendKeyValue("fee", AmountToUniValue(created.fee_paid));
    // The position is optional inside the wallet code but always present in the answer. The value
    // -1 stands for no change output, since 0 is a real position.
    result.AppendKeyValue("changepos", created.change_position ? static_cast<int64_t>(*created.change_position) : int64_t{-1});
    return result;
}

RPCResults FundedResults(const std::string& key, RPCResult::Type type, const std::string& description)
{
    return {RPCResult{RPCResult::Type::OBJ, "", "",
                      {
                          {type, key, description},
                          {RPCResult::Type::AMOUNT, "fee", "Fee in " + std::string{CURRENCY_UNIT} + " the resulting transaction pays"},
                          {RPCResult::Type::NUM, "changepos", "The position of the added change output, or -1"},
                      }}};
}

const std::string INCLUDE_UNSAFE_HELP{"Include inputs that are not safe to spend (unconfirmed transactions from outside keys and unconfirmed replacement transactions).\nWarning: the resulting transaction may become invalid if one of the unsafe inputs disappears.\nIf that happens, you will need to fund the transaction with different inputs and republish it."};
const std::string ADD_INPUTS_DEFAULT{"false when \"inputs\" are specified, true otherwise"};
const std::string ADD_INPUTS_HELP{"Automatically include coins from the wallet to cover the target amount.\n"};
const std::string MINCONF_HELP{"If add_inputs is specified, require inputs with at least this many confirmations."};
const std::string MAXCONF_HELP{"If add_inputs is specified, require inputs with at most this many confirmations."};
const std::string FEE_RATE_DEFAULT{"not set, fall back to wallet fee estimation"};
const std::string FEE_RATE_KVB_HELP{"Specify a fee rate in " + std::string{CURRENCY_UNIT} + "/kvB."};
const std::string MAX_TX_WEIGHT_HELP{"The maximum acceptable transaction weight.\nTransaction building will fail if this can not be satisfied."};
const std::string INPUT_WEIGHT_HELP{"The maximum weight for this input, including the weight of the outpoint and sequence number. Note that signature sizes are not guaranteed to be consistent, so the maximum DER signatures size of 73 bytes should be used when considering ECDSA signatures.Remember to convert serialized sizes to weight units when necessary."};
const std::string VOUT_INDEX_HELP{"The zero-based output index, before a change output is added."};
const std::string SUBTRACT_FEE_TAIL{"\nThe fee will be equally deducted from the amount of each specified output.\nThose recipients will receive less zeltars than you enter in their corresponding amount field.\nIf no outputs are specified here, the sender pays the fee."};
const std::string KEP32_HELP{"Include KEP 32 derivation paths for public keys if we know them"};
const std::string OUTPUTS_HELP_HEAD{"The outputs specified as key-value pairs.\nEach key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\nAt least one output of either type must be specified.\n"};

// Appends the common options behind a method's own, so the help lists the method's own first. The
// temporary list lives until the loop ends, which makes moving its elements out sound.
std::vector<RPCArg> WithFundingOptions(std::vector<RPCArg> own)
{
    for (RPCArg& arg : FundingOptionsDoc()) own.push_back(std::move(arg));
    return own;
}

/** The option keys of fundrawtransaction and walletcreatefundedpsbt, camel-case names included, in help order. */
std::vector<RPCArg> CamelCaseFundingOptions(RPCArg add_inputs, const std::string& subtract_fee_head, std::vector<RPCArg> tail)
{
    std::vector<RPCArg> own{
        std::move(add_inputs),
        {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{false}, INCLUDE_UNSAFE_HELP},
        {"minconf", RPCArg::Type::NUM, RPCArg::Default{0}, MINCONF_HELP},
        {"maxconf", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, MAXCONF_HELP},
        {"changeAddress", RPCArg::Type::STR, RPCArg::DefaultText{"automatic"}, "The zeltar address to receive the change"},
        {"changePosition", RPCArg::Type::NUM, RPCArg::DefaultText{"random"}, "The index of the change output"},
        {"change_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"}, "The output type to use. Only valid if changeAddress is not specified. Options are " + FormatAllOutputTypes() + "."},
        {"includeWatching", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
        {"lockUnspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
        {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{FEE_RATE_DEFAULT}, FEE_RATE_ARG_HELP},
        {"feeRate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{FEE_RATE_DEFAULT}, FEE_RATE_KVB_HELP},
        {"subtractFeeFromOutputs", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, subtract_fee_head + SUBTRACT_FEE_TAIL,
         {{"vout_index", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, VOUT_INDEX_HELP}}},
    };
    // The tail holds the entries in which the two methods differ at the end: input_weights and
    // max_tx_weight for fundrawtransaction, max_tx_weight alone for walletcreatefundedpsbt, which
    // takes its weights from the inputs argument.
    for (RPCArg& arg : tail) own.push_back(std::move(arg));
    return own;
}

// Description of one entry of an inputs list. The weight listed here is what
// CopyInputWeightsToOptions later picks out. The default text for sequence is a parameter because
// the two methods name the settings it depends on differently.
RPCArg InputArg(const std::string& sequence_default)
{
    return {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
            {
                {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                {"sequence", RPCArg::Type::NUM, RPCArg::DefaultText{sequence_default}, "The sequence number"},
                {"weight", RPCArg::Type::NUM, RPCArg::DefaultText{"Calculated from wallet and solving data"}, INPUT_WEIGHT_HELP},
            }};
}

// Finds the argument by name, so adding an argument before "version" in a method's table needs no
// change here. The result goes both into the coin control and into the raw transaction, which must
// agree on it.
uint32_t VersionArg(const RPCMethod& self)
{
    return self.ArgValue<unsigned int>(self.GetParamIndex("version"));
}

} // namespace

std::vector<RPCArg> OutputsArgDoc()
{
    return {
        {"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Presence::MAY_OMIT, "",
         {
             {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED, "A key-value pair. The key (string) is the zeltar address,\nthe value (float or string) is the amount in " + std::string{CURRENCY_UNIT}},
         }},
        {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
         {
             {"data", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a part of an OP_RETURN output"},
         }},
    };
}

// The optional keys depend on the outcome. A committed send returns txid and complete. A complete
// transaction that is not committed returns psbt, txid, hex and complete. One that still lacks
// signatures returns psbt and complete.
RPCResult CompleteSendResultDoc()
{
    return {RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                {RPCResult::Type::STR_HEX, "txid", /*optional=*/true, "The transaction id for the send. Only 1 transaction is created regardless of the number of addresses."},
                {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "If add_to_wallet is false, the hex-encoded raw transaction with signature(s)"},
                {RPCResult::Type::STR, "psbt", /*optional=*/true, "If more signatures are needed, or if add_to_wallet is false, the base64-encoded (partially) signed transaction"},
            }};
}

std::optional<UniValue> CompleteSendResult(std::shared_ptr<CWallet> wallet, const UniValue& options, CMutableTransaction& tx,
                                           const std::set<COutPoint>& named_inputs, const std::set<Txid>& parents_outside_pool,
                                           std::string* withdrawn_why)
{
    // An explicit "locktime" key, even null, or a final or non-signalling input keeps the lock time as built.
    const bool anti_fee_sniping{!HasKey(options, "locktime") && std::ranges::all_of(tx.vin, [](const CTxIn& in) {
        // All inputs must pass. A single one with another sequence, for instance 5 as a relative
        // lock or SEQUENCE_FINAL, leaves the lock time of the whole transaction as it was.
        return in.nSequence == MAX_OPT_IN_REPLACEMENT_SEQUENCE || in.nSequence == CTxIn::SEQUENCE_FINAL - 1;
    })};
    if (anti_fee_sniping) {
        // send already holds this lock when it calls, so cs_wallet has to allow the same thread to
        // take it again. The lock covers the block height that is checked and used below.
        std::lock_guard lock{wallet->cs_wallet};
        FastRandomContext rng;
        CHECK_NONFATAL(wallet->m_last_block_processed_height >= 0);
        // Must come before the PSBT is made, because signatures cover the lock time. Changing it
        // afterwards would make them invalid.
        ApplyAntiFeeSnipingLockTime(tx, rng, *wallet);
    }

    PartiallySignedTransaction psbtx{tx};
    bool complete{true};
    // The first pass only adds what the wallet knows of the inputs and outputs.
    (void)wallet->FillPSBT(psbtx, complete, std::nullopt, /*sign=*/false, /*kep32derivs=*/true, /*n_signed=*/nullptr, /*finalize=*/true);
    if (const std::optional<common::PSBTError> error{wallet->FillPSBT(psbtx, complete, std::nullopt, /*sign=*/true, /*kep32derivs=*/false, /*n_signed=*/nullptr, /*finalize=*/true)}) {
        throw PSBTErrorToRPCError(*error);
    }
    CMutableTransaction final_tx;
    // Replaces the value that FillPSBT left in complete, so what counts is whether a full
    // transaction could really be extracted. final_tx is used only when this is true.
    complete = FinalizeAndExtractPSBT(psbtx, final_tx);

    UniValue result{UniValue::VOBJ};
    const bool psbt_wanted{HasKey(options, "psbt") && options["psbt"].GetBool()};
    const bool add_to_wallet{HasKey(options, "add_to_wallet") ? options["add_to_wallet"].GetBool() : true};
    // A PSBT is returned when it was asked for, when someone else still has to sign, or when the
    // transaction is not stored. In the last case a complete one also gets its hex below.
    if (psbt_wanted || !complete || !add_to_wallet) result.AppendKeyValue("psbt", EncodePSBTBase64(psbtx));
    if (complete) {
        // Encoded before final_tx is moved into the shared transaction on the next line, after
        // which it must not be read.
        const std::string hex{EncodeHexTransaction(CTransaction{final_tx})};
        const CTransactionRef transaction{MakeTransactionRef(std::move(final_tx))};
        result.AppendKeyValue("txid", transaction->GetHash().ToString());
        // psbt=true wins over add_to_wallet=true: the caller gets the signed transaction back and
        // nothing is stored or sent.
        if (add_to_wallet && !psbt_wanted) {
            // Asked again signed: the signatures may take the cluster past the pool's size limit.
            if (util::Result<void> limits{CheckChainLimits(*wallet, transaction)}; !limits) Fail(RPC_WALLET_ERROR, util::ErrorString(limits).original);
            std::string why;
            if (!CommitPayment(*wallet, transaction, /*map_value=*/{}, named_inputs, parents_outside_pool, why)) {
                // The pointer may be null when a caller does not want the reason. The half-built
                // result is dropped with this return, so no txid of a withdrawn transaction gets
                // out.
                if (withdrawn_why) *withdrawn_why = std::move(why);
                return std::nullopt;
            }
        } else {
            result.AppendKeyValue("hex", hex);
        }
    }
    result.AppendKeyValue("complete", complete);
    return result;
}

RPCMethod fundrawtransaction()
{
    return RPCMethod{
        "fundrawtransaction",
        "If the transaction has no inputs, they will be automatically selected to meet its out value.\n"
        "It will add at most one change output to the outputs.\n"
        "No existing outputs will be modified unless \"subtractFeeFromOutputs\" is specified.\n"
        "Note that inputs which were signed may need to be resigned after completion since in/outputs have been added.\n"
        "The inputs added will not be signed, use signrawtransactionwithkey\n"
        "or signrawtransactionwithwallet for that.\n"
        "All existing inputs must either have their previous output transaction be in the wallet\n"
        "or be in the UTXO set. Solving data must be provided for non-wallet inputs.\n"
        "Note that all inputs selected must be of standard form and P2SH scripts must be\n"
        "in the wallet using importdescriptors (to calculate fees).\n"
        "You can see whether this is the case by checking the \"solvable\" field in the listunspent output.\n"
        "Note that if specifying an exact fee rate, the resulting transaction may have a higher fee rate\n"
        "if the transaction has unconfirmed inputs. This is because the wallet will attempt to make the\n"
        "entire package have the given fee rate, not the resulting transaction.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex string of the raw transaction"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             WithFundingOptions(CamelCaseFundingOptions(
                 {"add_inputs", RPCArg::Type::BOOL, RPCArg::Default{true}, "For a transaction with existing inputs, automatically include more if they are not enough."},
                 "The integers.", {
                 {"input_weights", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "Inputs and their corresponding weights",
                  {
                      {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
                       {
                           {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                           {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output index"},
                           {"weight", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The maximum weight for this input, including the weight of the outpoint and sequence number. Note that serialized signature sizes are not guaranteed to be consistent, so the maximum DER signatures size of 73 bytes should be used when considering ECDSA signatures.Remember to convert serialized sizes to weight units when necessary."},
                       }},
                  }},
                 {"max_tx_weight", RPCArg::Type::NUM, RPCArg::Default{MAX_STANDARD_TX_WEIGHT}, MAX_TX_WEIGHT_HELP},
             })),
             RPCArgOptions{.no_type_check = true, .oneline_description = "options"}},
            {"iswitness", RPCArg::Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"},
             "Whether the transaction hex is a serialized witness transaction.\n"
             "If iswitness is not present, heuristic tests will be used in decoding.\n"
             "If true, only witness deserialization will be tried.\n"
             "If false, only non-witness deserialization will be tried.\n"
             "This boolean should reflect whether the transaction has inputs\n"
             "(e.g. fully valid, or on-chain transactions), if known by the caller."},
        },
        FundedResults("hex", RPCResult::Type::STR_HEX, "The resulting raw transaction (hex-encoded string)"),
        RPCExamples{
            "\nCreate a transaction with no inputs\n" +
            HelpCliCommand("createrawtransaction", "\"[]\" \"{\\\"myaddress\\\":0.01}\"") +
            "\nAdd sufficient unsigned inputs to meet the output value\n" +
            HelpCliCommand("fundrawtransaction", "\"rawtransactionhex\"") +
            "\nSign the transaction\n" +
            HelpCliCommand("signrawtransactionwithwallet", "\"fundedtransactionhex\"") +
            "\nSend the transaction\n" +
            HelpCliCommand("sendrawtransaction", "\"signedtransactionhex\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};

            CMutableTransaction tx;
            // Without iswitness both decodings are allowed. True leaves only the witness form and
            // false only the plain form, so at least one of the two flags is set in every case.
            // The decoder takes them with the plain form first.
            const bool try_witness{request.params[2].IsNull() || request.params[2].GetBool()};
            const bool try_no_witness{request.params[2].IsNull() || !request.params[2].GetBool()};
            if (!DecodeHexTransaction(tx, request.params[0].GetStr(), try_no_witness, try_witness)) {
                Fail(RPC_DESERIALIZATION_ERROR, "TX decode failed");
            }
            // May be null, a boolean or an object. SubtractFeeInstructions and FundTransaction
            // each cope with the kinds that are not objects, so no test is needed here.
            const UniValue options{request.params[1]};
            // Funding must see the coins of every block the node already has.
            wallet->WaitForChainSync();

            std::vector<std::pair<CTxDestination, CAmount>> outputs;
            outputs.reserve(tx.vout.size());
            for (const CTxOut& out : tx.vout) {
                CTxDestination destination;
                // A script that is no address comes back as itself and reaches the funded transaction unchanged.
                (void)ExtractDestination(out.scriptPubKey, destination);
                outputs.emplace_back(destination, out.nValue);
            }
            // Text entries are matched against these, so an address never names an output here.
            const std::vector<std::string> labels(tx.vout.size(), "dummy");
            // There is one label per output, which makes the range test fit the transaction: with
            // two outputs 0 and 1 are accepted and 2 is refused.
            const std::set<int> positions{ParseSubtractFeeOutputs(SubtractFeeInstructions(options), labels)};
            const std::vector<CRecipient> recipients{BuildRecipients(outputs, positions)};

            CCoinControl coin_control;
            // Safe to clear only now that outputs and recipients hold the payments.
            // FundTransaction insists on an empty vout and puts the outputs back itself. The
            // inputs stay in tx and are kept as the caller's own.
            tx.vout.clear();
            const CreatedTransactionResult created{FundTransaction(*wallet, tx, recipients, options, coin_control, /*override_min_fee=*/true)};
            return FundedResult("hex", EncodeHexTransaction(*created.transaction), created);
        },
    };
}

RPCMethod walletcreatefundedpsbt()
{
    const std::string address{RPC_EXAMPLE_ADDRESSES[0]};
    return RPCMethod{
        "walletcreatefundedpsbt",
        "Creates and funds a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator and Updater roles.\n"
        "All existing inputs must either have their previous output transaction be in the wallet\n"
        "or be in the UTXO set. Solving data must be provided for non-wallet inputs.\n",
        {
            {"inputs", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "Leave empty to add inputs automatically. See add_inputs option.",
             {InputArg("depends on the value of the 'locktime' and 'options.replaceable' arguments")}},
            {"outputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             OUTPUTS_HELP_HEAD + "For compatibility reasons, a dictionary, which holds the key-value pairs directly, is also\naccepted as second parameter.",
             OutputsArgDoc(), RPCArgOptions{.no_type_check = true}},
            {"locktime", RPCArg::Type::NUM, RPCArg::Default{0}, "Raw locktime. Non-0 value also locktime-activates inputs"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             WithFundingOptions(CamelCaseFundingOptions(
                 {"add_inputs", RPCArg::Type::BOOL, RPCArg::DefaultText{ADD_INPUTS_DEFAULT}, ADD_INPUTS_HELP},
                 "The outputs to subtract the fee from.", {
                 {"max_tx_weight", RPCArg::Type::NUM, RPCArg::Default{MAX_STANDARD_TX_WEIGHT}, MAX_TX_WEIGHT_HELP},
             })),
             RPCArgOptions{.oneline_description = "options"}},
            {"kep32derivs", RPCArg::Type::BOOL, RPCArg::Default{true}, KEP32_HELP},
            {"version", RPCArg::Type::NUM, RPCArg::Default{CTransaction::CURRENT_VERSION}, "Transaction version"},
        },
        FundedResults("psbt", RPCResult::Type::STR, "The resulting raw transaction (base64-encoded string)"),
        RPCExamples{
            "\nCreate a PSBT with automatically picked inputs that sends 0.5 " + std::string{CURRENCY_UNIT} + " to an address and has a fee rate of 2 " + std::string{CURRENCY_ATOM} + "/vB:\n" +
            HelpCliCommand("walletcreatefundedpsbt", "\"[]\" \"[{\\\"" + address + "\\\":0.5}]\" 0 \"{\\\"add_inputs\\\":true,\\\"fee_rate\\\":2}\"") +
            "\nCreate the same PSBT as the above one instead using named arguments:\n" +
            HelpCliCommand("-named walletcreatefundedpsbt", "outputs=\"[{\\\"" + address + "\\\":0.5}]\" add_inputs=true fee_rate=2")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Funding must see the coins of every block the node already has.
            wallet->WaitForChainSync();

            // A local object, because CopyInputWeightsToOptions appends to it below. An absent
            // argument becomes an empty object, so the key lookups need no special case.
            UniValue options{request.params[3].IsNull() ? UniValue{UniValue::VOBJ} : request.params[3]};
            CCoinControl coin_control;
            coin_control.m_version = VersionArg(self);
            // A replaceable key holding null falls back to the wallet's setting, the same as no
            // key. The value is needed before funding, as the sequence numbers of the named inputs
            // depend on it.
            const bool replaceable{HasKey(options, "replaceable") && !options["replaceable"].IsNull() ? options["replaceable"].GetBool()
                                                                                                     : wallet->m_signal_replaceable};
            CMutableTransaction raw{BuildTransactionFromRPCParams(request.params[0], request.params[1], request.params[2], replaceable, coin_control.m_version)};
            const UniValue outputs{OutputParamsToObject(request.params[1])};
            // Keys and recipients both come from the one outputs object, so a position means the
            // same payment in each.
            const std::set<int> positions{ParseSubtractFeeOutputs(SubtractFeeInstructions(options), outputs.GetKeys())};
            const std::vector<CRecipient> recipients{BuildRecipients(ParseOutputParams(outputs), positions)};
            // Naming inputs turns automatic selection off, and an empty list turns it on. Set
            // before FundTransaction, so that an explicit add_inputs in options can still override
            // it.
            coin_control.m_add_inputs = raw.vin.empty();
            CopyInputWeightsToOptions(request.params[0], options);
            // The outputs were built along with the inputs but now travel as recipients, and
            // FundTransaction refuses a transaction that still has any.
            raw.vout.clear();
            const CreatedTransactionResult created{FundTransaction(*wallet, raw, recipients, options, coin_control, /*override_min_fee=*/true)};

            PartiallySignedTransaction psbtx{CMutableTransaction{*created.transaction}};
            const bool kep32derivs{request.params[4].IsNull() || request.params[4].GetBool()};
            bool complete{true};
            // Adds what the wallet knows about the inputs and outputs without signing. The method
            // returns an unsigned draft, so complete is only filled because the call needs a place
            // for it.
            if (const std::optional<common::PSBTError> error{wallet->FillPSBT(psbtx, complete, std::nullopt, /*sign=*/false, kep32derivs, /*n_signed=*/nullptr, /*finalize=*/true)}) {
                throw PSBTErrorToRPCError(*error);
            }
            return FundedResult("psbt", EncodePSBTBase64(psbtx), created);
        },
    };
}

RPCMethod send()
{
    const std::string address{RPC_EXAMPLE_ADDRESSES[0]};
    const std::string pay{"'{\"" + address + "\": "};
    return RPCMethod{
        "send",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n\nSend a transaction.\n",
        {
            {"outputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             OUTPUTS_HELP_HEAD + "For convenience, a dictionary, which holds the key-value pairs directly, is also accepted.",
             OutputsArgDoc(), RPCArgOptions{.no_type_check = true}},
            {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks"},
            {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"}, EstimateModeHelp()},
            {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{FEE_RATE_DEFAULT}, FEE_RATE_ARG_HELP},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             WithFundingOptions({
                 {"add_inputs", RPCArg::Type::BOOL, RPCArg::DefaultText{ADD_INPUTS_DEFAULT}, ADD_INPUTS_HELP},
                 {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{false}, INCLUDE_UNSAFE_HELP},
                 {"minconf", RPCArg::Type::NUM, RPCArg::Default{0}, MINCONF_HELP},
                 {"maxconf", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, MAXCONF_HELP},
                 {"add_to_wallet", RPCArg::Type::BOOL, RPCArg::Default{true}, "When false, returns a serialized transaction which will not be added to the wallet or broadcast"},
                 {"change_address", RPCArg::Type::STR, RPCArg::DefaultText{"automatic"}, "The zeltar address to receive the change"},
                 {"change_position", RPCArg::Type::NUM, RPCArg::DefaultText{"random"}, "The index of the change output"},
                 {"change_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"}, "The output type to use. Only valid if change_address is not specified. Options are " + FormatAllOutputTypes() + "."},
                 {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{FEE_RATE_DEFAULT}, FEE_RATE_ARG_HELP, RPCArgOptions{.also_positional = true}},
                 {"include_watching", RPCArg::Type::BOOL, RPCArg::Default{"false"}, "(DEPRECATED) No longer used"},
                 {"inputs", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "Specify inputs instead of adding them automatically.",
                  {InputArg("depends on the value of the 'replaceable' and 'locktime' arguments")}},
                 {"locktime", RPCArg::Type::NUM, RPCArg::DefaultText{"locktime close to block height to prevent fee sniping"}, "Raw locktime. Non-0 value also locktime-activates inputs"},
                 {"lock_unspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
                 {"psbt", RPCArg::Type::BOOL, RPCArg::DefaultText{"automatic"}, "Always return a PSBT, implies add_to_wallet=false."},
                 {"subtract_fee_from_outputs", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "Outputs to subtract the fee from, specified as integer indices." + SUBTRACT_FEE_TAIL,
                  {{"vout_index", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, VOUT_INDEX_HELP}}},
                 {"max_tx_weight", RPCArg::Type::NUM, RPCArg::Default{MAX_STANDARD_TX_WEIGHT}, MAX_TX_WEIGHT_HELP},
             }),
             RPCArgOptions{.oneline_description = "options"}},
            {"version", RPCArg::Type::NUM, RPCArg::Default{CTransaction::CURRENT_VERSION}, "Transaction version"},
        },
        CompleteSendResultDoc(),
        RPCExamples{
            "\nSend 0.1 " + std::string{CURRENCY_UNIT} + " with a confirmation target of 6 blocks in economical fee estimate mode\n" +
            HelpCliCommand("send", pay + "0.1}' 6 economical\n") +
            "Send 0.2 " + std::string{CURRENCY_UNIT} + " with a fee rate of 1.1 " + std::string{CURRENCY_ATOM} + "/vB using positional arguments\n" +
            HelpCliCommand("send", pay + "0.2}' null \"unset\" 1.1\n") +
            "Send 0.2 " + std::string{CURRENCY_UNIT} + " with a fee rate of 1 " + std::string{CURRENCY_ATOM} + "/vB using the options argument\n" +
            HelpCliCommand("send", pay + "0.2}' null \"unset\" null '{\"fee_rate\": 1}'\n") +
            "Send 0.3 " + std::string{CURRENCY_UNIT} + " with a fee rate of 25 " + std::string{CURRENCY_ATOM} + "/vB using named arguments\n" +
            HelpCliCommand("-named send", "outputs=" + pay + "0.3}' fee_rate=25\n") +
            "Create a transaction that should confirm the next block, with a specific input, and return result without adding to wallet or broadcasting to the network\n" +
            HelpCliCommand("send", pay + "0.1}' 1 economical null '{\"add_to_wallet\": false, \"inputs\": [{\"txid\":\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\", \"vout\":1}]}'")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};

            UniValue options{request.params[4].IsNull() ? UniValue{UniValue::VOBJ} : request.params[4]};
            // After this the fee settings are read from options alone. It runs before the check
            // for old names, so a setting given twice is reported first.
            MergeFeeArgsIntoOptions(request.params[1], request.params[2], request.params[3], options);
            RejectOutdatedOptionNames(options);
            // Unlike FundTransaction, the building of the named inputs needs a definite yes or no,
            // so the wallet's setting stands in when the option is missing.
            const bool replaceable{HasKey(options, "replaceable") ? options["replaceable"].GetBool() : wallet->m_signal_replaceable};
            const UniValue outputs{OutputParamsToObject(request.params[0])};
            // Positions before addresses, so a bad position is the error reported.
            const std::set<int> positions{ParseSubtractFeeOutputs(options["subtract_fee_from_outputs"], outputs.GetKeys())};
            const std::vector<CRecipient> recipients{BuildRecipients(ParseOutputParams(outputs), positions)};

            CCoinControl coin_control;
            coin_control.m_version = VersionArg(self);
            // A copy: appending the weights below may move the options' members.
            const UniValue inputs{options["inputs"]};
            CMutableTransaction raw{BuildTransactionFromRPCParams(inputs, request.params[0], options["locktime"], replaceable, coin_control.m_version)};
            // As in walletcreatefundedpsbt, this is the default for automatic selection, and an
            // add_inputs option read during funding replaces it.
            coin_control.m_add_inputs = raw.vin.empty();
            if (HasKey(options, "max_tx_weight")) coin_control.m_max_tx_weight = options["max_tx_weight"].GetInt<int>();
            CopyInputWeightsToOptions(inputs, options);
            raw.vout.clear();
            std::set<COutPoint> named_inputs;
            // Collected before funding, so the set holds the inputs the caller chose and none that
            // coin selection adds. The commit is told about them separately.
            for (const CTxIn& input : raw.vin) named_inputs.insert(input.prevout);
            // The notifications it waits for take cs_wallet themselves.
            wallet->WaitForChainSync();
            // Held from funding through the commit: concurrent sends must not pick the same coins.
            std::lock_guard lock{wallet->cs_wallet};
            for (int build{1};; ++build) {
                // A new copy for each build, because FundTransaction writes the options into it.
                // Each attempt so starts from the same settings, whatever the previous one left
                // behind.
                CCoinControl control{coin_control};
                std::vector<COutPoint> locked_before;
                // A record of the locks that were there before this funding. With lock_unspents
                // set, funding locks what it selects, and without this list those locks could not
                // be told from ones the user had placed.
                wallet->ListLockedOutpoints(locked_before);
                const CreatedTransactionResult created{FundTransaction(*wallet, raw, recipients, options, control, /*override_min_fee=*/false)};
                CMutableTransaction tx{*created.transaction};
                std::string withdrawn_why;
                if (std::optional<UniValue> result{CompleteSendResult(wallet, options, tx, named_inputs, created.parents_outside_pool, &withdrawn_why)}) {
                    // Also the way out for a result that was not committed, such as a PSBT that
                    // still needs signatures. Only an empty optional leads to another build.
                    return *result;
                }
                // Withdrawn to be funded again: what this funding locked is free for the next.
                for (const CTxIn& txin : created.transaction->vin) {
                    // If X was locked before and funding picked X and Y, only Y is unlocked. This
                    // comes before the test for the last attempt, so giving up after withdrawn
                    // builds does not leave these coins locked either.
                    if (std::ranges::find(locked_before, txin.prevout) == locked_before.end()) wallet->UnlockOutpoint(txin.prevout);
                }
                if (build == MAX_PAYMENT_BUILDS) Fail(RPC_WALLET_ERROR, WithdrawnBuildsError(withdrawn_why));
            }
        },
    };
}

RPCMethod walletprocesspsbt()
{
    return RPCMethod{
        "walletprocesspsbt",
        "Update a PSBT with input information from our wallet and then sign inputs\nthat we can sign for." + PassphraseRequiredHelpNote,
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction base64 string"},
            {"sign", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also sign the transaction when updating (requires wallet to be unlocked)"},
            {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"},
             "The signature hash type to sign with if not specified by the PSBT. Must be one of\n" + SighashNamesHelp()},
            {"kep32derivs", RPCArg::Type::BOOL, RPCArg::Default{true}, KEP32_HELP},
            {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also finalize inputs if possible"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "psbt", "The base64-encoded partially signed transaction"},
                      {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                      {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if complete"},
                  }},
        RPCExamples{HelpCliCommand("walletprocesspsbt", "\"psbt\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->WaitForChainSync();

            PartiallySignedTransaction psbtx;
            std::string error;
            if (!DecodeBase64PSBT(psbtx, request.params[0].GetStr(), error)) Fail(RPC_DESERIALIZATION_ERROR, FormatToString("TX decode failed %s", error));

            // Only a type the caller names is passed: one read from a foreign PSBT must not choose what is signed.
            const std::optional<int> sighash_type{ParseSighashParam(request.params[2])};
            const bool sign{request.params[1].IsNull() || request.params[1].GetBool()};
            const bool kep32derivs{request.params[3].IsNull() || request.params[3].GetBool()};
            const bool finalize{request.params[4].IsNull() || request.params[4].GetBool()};
            bool complete{true};
            // Only signing needs the keys, so with sign=false a locked wallet can still add its
            // information to the PSBT.
            if (sign) EnsureWalletIsUnlockedForRPC(*wallet);
            if (const std::optional<common::PSBTError> fill_error{wallet->FillPSBT(psbtx, complete, sighash_type, sign, kep32derivs, /*n_signed=*/nullptr, finalize)}) {
                throw PSBTErrorToRPCError(*fill_error);
            }

            UniValue result{UniValue::VOBJ};
            // Encoded before the extraction below, so with finalize=false the returned text shows
            // the PSBT as FillPSBT left it, even when a hex is returned as well.
            result.AppendKeyValue("psbt", EncodePSBTBase64(psbtx));
            result.AppendKeyValue("complete", complete);
            if (complete) {
                CMutableTransaction mtx;
                // Works out the network form for the answer. When FillPSBT reported the PSBT
                // complete, extraction has to succeed, so a failure here is an internal error and
                // not a fault in the argument.
                CHECK_NONFATAL(FinalizeAndExtractPSBT(psbtx, mtx));
                result.AppendKeyValue("hex", EncodeHexTransaction(CTransaction{mtx}));
            }
            return result;
        },
    };
}

RPCMethod signrawtransactionwithwallet()
{
    return RPCMethod{
        "signrawtransactionwithwallet",
        "Sign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second optional argument (may be null) is an array of previous transaction outputs that\n"
        "this transaction depends on but may not yet be in the block chain." + PassphraseRequiredHelpNote,
        {
            {"hexstring", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction hex string"},
            {"prevtxs", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "The previous dependent transaction outputs",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                      {"scriptPubKey", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The output script"},
                      {"redeemScript", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "(required for P2SH) redeem script"},
                      {"witnessScript", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "(required for P2WSH or P2SH-P2WSH) witness script"},
                      {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::MAY_OMIT, "(required for Segwit inputs) the amount spent"},
                  }},
             }},
            {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"},
             "The signature hash type. Must be one of\n" + SighashNamesHelp()},
        },
        SigningResultDoc(),
        RPCExamples{HelpCliCommand("signrawtransactionwithwallet", "\"myhex\"") + HelpCurlCommand("signrawtransactionwithwallet", "\"myhex\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};

            CMutableTransaction mtx;
            // Before the unlock check, so a bad text is reported as such even on a locked wallet.
            if (!DecodeHexTransaction(mtx, request.params[0].GetStr(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                // The hint about inputs is there because only the witness form is tried. In that
                // form an input count of zero reads as the witness marker, so a transaction
                // without inputs does not decode.
                Fail(RPC_DESERIALIZATION_ERROR, "TX decode failed. Make sure the tx has at least one input.");
            }

            std::lock_guard lock{wallet->cs_wallet};
            EnsureWalletIsUnlockedForRPC(*wallet);

            std::map<COutPoint, Coin> coins;
            // The lookup alone creates an empty entry for each spent output, and those keys tell
            // lookupCoins what to look for. The map also folds repeated outpoints into one.
            for (const CTxIn& input : mtx.vin) coins[input.prevout];
            // Runs before the caller's prevtxs are read, which then add to the same map the
            // outputs that the node may not know yet.
            wallet->chain().lookupCoins(coins);
            // No key store: the caller's redeem and witness scripts are not taken in.
            ParsePrevoutParams(request.params[1], /*keystore=*/nullptr, coins);

            // Without a type 0 is passed on, which leaves the choice to the signer: DEFAULT for
            // Taproot and ALL otherwise, as the help says.
            const int sighash{ParseSighashParam(request.params[2]).value_or(0)};
            std::map<int, bilingual_str> input_errors;
            // Signs what it can and notes a message per input that failed. An incomplete result is
            // not an error of the call: the partly signed transaction is returned along with the
            // messages, so that another signer can go on from it.
            const bool complete{wallet->SignTxWithCoins(mtx, coins, sighash, input_errors)};
            UniValue result{UniValue::VOBJ};
            SigningResultToJSON(mtx, complete, coins, input_errors, result);
            return result;
        },
    };
}

} // namespace wallet
