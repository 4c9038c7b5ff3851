// The spending methods' argument layer, the RPC side of funding, sendtoaddress, sendmany, send,
// sendall and bumpfee in the states a request cannot bring about or inspect (send's lock time under
// a mock clock, coin locks, zero-value coins, the replacement marks): a funded real SQLite wallet
// on a regtest chain with its real memory pool, with and without a fee estimator, and with failing
// writes.
#include <wallet/rpc/spend.h>

#include <common/messages.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <policy/fees/block_policy_estimator.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/descriptor_checksum.h>
#include <test/util/file_helpers.h>
#include <test/wallet/create_tx_wallet_test.h>
#include <uint256.h>
#include <univalue.h>
#include <util/strencodings.h>
#include <wallet/context.h>
#include <wallet/rpc/util.h>
#include <wallet/rpc/wallet.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using Error = std::pair<int, std::string>;

// Runs wallet RPC definitions and their helpers in process and compares every failure with an
// expected code, and mostly with its exact text. Call parses JSON text and hands it to a
// definition's HandleRequest, while CallError, Apply and FundWith route their calls through
// Thrown, which turns exceptions into an Error pair. NONE is that pair for a call that completed.
// Tests often pass their own coin control, so they can inspect what was stored before a step
// failed. Sends with add_to_wallet false return hex for decoding; others commit to the wallet and
// its pool.
const Error NONE{0, ""};

/** The code and message of a thrown JSON-RPC error; {0, ""} when the call completed. */
Error Thrown(const std::function<void()>& call)
{
    try {
        call();
    } catch (const UniValue& error) {
        // A JSON-RPC error is thrown as a UniValue object holding a code and a message.
        return {error["code"].GetInt<int>(), error["message"].GetStr()};
    } catch (const std::runtime_error& error) {
        // UniValue's own type errors and a failed commit arrive as std::runtime_error. They get
        // -1, the code the RPC server gives a plain exception.
        return {-1, error.what()};
    }
    return NONE;
}

// Accepts bare values such as null or 25 as well as objects. Bad text throws
// std::invalid_argument, a logic_error that Thrown lets through, so a typo in a case is not taken
// for an expected error.
UniValue Json(const std::string& text)
{
    UniValue value;
    if (!value.Read(text)) throw std::invalid_argument{"not JSON: " + text};
    return value;
}

// The text ends with the largest allowed target, which depends on the estimator: 0 without one.
const std::string INVALID_TARGET_PREFIX{"Invalid conf_target, must be between 1 and "};

// Adds an RPC context around the funded wallet fixture, plus an optional fee estimator that a test
// installs itself through UseEstimator. Until then, confirmation targets have no valid range.
class RpcSpendTest : public CreateTxWalletTest
{
protected:
    WalletContext wallet_context;
    TempDir estimates_dir;
    // Owned here, although the node's context also points at it once UseEstimator has run; the
    // destructor settles that double hold.
    std::unique_ptr<CBlockPolicyEstimator> estimator;

    // Broadcasting is switched on so that commits reach the real pool, which several tests then
    // query.
    RpcSpendTest()
    {
        wallet_context.chain = fx.chain.get();
        wallet_context.wallets.push_back(wallet);
        wallet->fBroadcastTransactions = true;
    }
    // The node's pointer is released, not reset, because the estimator member owns the same object
    // and deletes it afterwards. Without the release it would be deleted twice.
    ~RpcSpendTest() override
    {
        (void)fx.context.node.fee_estimator.release();
        wallet_context.wallets.clear();
    }

    /** An empty estimator, so confirmation targets up to its horizon are accepted. */
    unsigned int UseEstimator()
    {
        estimator = std::make_unique<CBlockPolicyEstimator>(estimates_dir.path() / "fee_estimates.dat", false);
        fx.context.FeeEstimator(*estimator);
        // The longest horizon is the upper limit for conf_target, so callers can test exactly this
        // value and the one above it.
        return estimator->MaxTrackedTarget(FeeEstimateHorizon::LONG_HALFLIFE);
    }

    // Takes the function that makes the method's definition, so a test names the method itself and
    // no command table is involved. Errors propagate to the caller.
    UniValue Call(RPCMethod (*definition)(), const std::string& params)
    {
        JSONRPCRequest request;
        request.uri = "/wallet/w";
        request.context = &wallet_context;
        request.params = Json(params);
        return definition().HandleRequest(request);
    }
    Error CallError(RPCMethod (*definition)(), const std::string& params)
    {
        return Thrown([&] { Call(definition, params); });
    }

    // The arguments are JSON text so that null, the number 25 and the string "1.5" stay distinct,
    // as they are in a request. The coin control belongs to the caller and keeps whatever was set
    // before an error.
    Error Apply(CCoinControl& coin_control, const std::string& conf_target, const std::string& estimate_mode,
                const std::string& fee_rate, bool override_min_fee = false)
    {
        return Thrown([&] { ApplyFeeInstructions(*wallet, coin_control, Json(conf_target), Json(estimate_mode), Json(fee_rate), override_min_fee); });
    }

    /** Funding of an empty transaction with the options; the coin control is the caller's. */
    Error FundWith(const std::string& options, CCoinControl& coin_control, const std::vector<CRecipient>& recipients,
               const CMutableTransaction& tx = {}, std::optional<CreatedTransactionResult>* result = nullptr)
    {
        return Thrown([&] {
            CreatedTransactionResult funded{FundTransaction(*wallet, tx, recipients, Json(options), coin_control, /*override_min_fee=*/false)};
            // Reached only when funding succeeded, so an empty result after the call means that it
            // threw.
            if (result) *result = std::move(funded);
        });
    }
    // For cases where only the error matters. The coin control is discarded.
    Error FundWith(const std::string& options, const std::vector<CRecipient>& recipients = {})
    {
        CCoinControl coin_control;
        return FundWith(options, coin_control, recipients);
    }

    static std::string Address() { return EncodeDestination(OUTSIDE); }
    // Two outputs of 0.1 and 0.2 coins. With change the transaction has three, so change positions
    // 0 to 2 are valid and 3 is the first out of range.
    const std::vector<CRecipient> two{CRecipient{OUTSIDE, COIN / 10, false}, CRecipient{OUTSIDE, COIN / 5, false}};
};

TEST_F(RpcSpendTest, FeeInstructions)
{
    const std::string both_target{"Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in blocks for automatic fee estimation, or an explicit fee rate."};
    const std::string both_mode{"Cannot specify both estimate_mode and fee_rate"};
    // An empty per_kvb marks a case that must fail, and the loop skips the coin control checks for
    // it.
    struct Case {
        std::string conf_target, estimate_mode, fee_rate;
        Error error;
        std::optional<CAmount> per_kvb;
    };
    // Rates are given per vbyte with at most three decimals and stored per 1000 vbytes: 1.5
    // becomes 1500 and 0.001 becomes 1, while 0.0001 has no whole value and is invalid. With both
    // a target and a mode present, the target's error wins. A lower-case "unset" counts as no
    // mode, but "UNSET" conflicts.
    const std::vector<Case> cases{
        {"null", "null", "\"1.5\"", NONE, 1500},
        {"null", "null", "\"0.001\"", NONE, 1},
        {"null", "null", "0.0010", NONE, 1},
        {"null", "null", "25", NONE, 25000},
        {"null", "null", "0", NONE, 0},
        {"null", "null", "0.0001", {-3, "Invalid amount"}, {}},
        {"null", "null", "-1", {-3, "Amount out of range"}, {}},
        {"null", "\"unset\"", "1", NONE, 1000},
        {"null", "\"UNSET\"", "1", {-8, both_mode}, {}},
        {"null", "\"economical\"", "1", {-8, both_mode}, {}},
        {"6", "null", "1", {-8, both_target}, {}},
        {"6", "\"economical\"", "1", {-8, both_target}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf_target + " " + c.estimate_mode + " " + c.fee_rate);
        CCoinControl coin_control;
        EXPECT_EQ(Apply(coin_control, c.conf_target, c.estimate_mode, c.fee_rate), c.error);
        if (!c.per_kvb) continue;
        ASSERT_TRUE(coin_control.m_fee_rate);
        EXPECT_EQ(*coin_control.m_fee_rate, CFeeRate(*c.per_kvb, 1000));
        // An explicit rate turns replaceability on when the caller had not chosen.
        EXPECT_EQ(coin_control.m_replaceable, true);
        EXPECT_FALSE(coin_control.m_override_fee_rate);
        EXPECT_FALSE(coin_control.m_conf_target);
        EXPECT_EQ(coin_control.m_estimate_mode, FeeEstimateMode::UNSET);
    }

    CCoinControl preset;
    // A choice made beforehand survives the explicit rate, here false. The override flag is set
    // only because the last argument asks for it.
    preset.m_replaceable = false;
    EXPECT_EQ(Apply(preset, "null", "null", "\"1.5\"", /*override_min_fee=*/true), NONE);
    EXPECT_EQ(preset.m_replaceable, false);
    EXPECT_TRUE(preset.m_override_fee_rate);

    // No fee estimator: the horizon is 0 and every target fails.
    CCoinControl none;
    // Has to run before UseEstimator, which gives the node an estimator for the rest of the test.
    EXPECT_EQ(Apply(none, "1", "null", "null"), Error(-8, INVALID_TARGET_PREFIX + "0"));

    const unsigned int max{UseEstimator()};
    ASSERT_GT(max, 1u);
    CCoinControl estimated;
    // The largest target is still accepted, and the mode is matched without regard to case.
    EXPECT_EQ(Apply(estimated, std::to_string(max), "\"CoNsErVaTiVe\"", "null"), NONE);
    EXPECT_EQ(estimated.m_estimate_mode, FeeEstimateMode::CONSERVATIVE);
    EXPECT_EQ(estimated.m_conf_target, max);
    EXPECT_FALSE(estimated.m_fee_rate);
    // Unlike a fee rate, a confirmation target does not switch replaceability on.
    EXPECT_FALSE(estimated.m_replaceable);
    // The two values just outside the valid range of 1 to max.
    for (const unsigned int bad : {0u, max + 1}) {
        CCoinControl coin_control;
        // The mode is stored before the target fails.
        EXPECT_EQ(Apply(coin_control, std::to_string(bad), "\"economical\"", "null"), Error(-8, INVALID_TARGET_PREFIX + std::to_string(max)));
        EXPECT_EQ(coin_control.m_estimate_mode, FeeEstimateMode::ECONOMICAL);
    }
    CCoinControl fast;
    EXPECT_EQ(Apply(fast, "null", "\"fast\"", "null"), Error(-8, common::InvalidEstimateModeMessage()));
}

TEST_F(RpcSpendTest, OptionsMergeAndNames)
{
    const std::string both{"Pass conf_target and estimate_mode either as arguments or in the options object, but not both"};
    struct Case {
        std::string options, conf_target, estimate_mode, fee_rate;
        Error error;
    };
    // A key counts as given even when its value is null: {"conf_target": null} conflicts with a
    // mode argument, yet passes when the arguments are null too. A target in the options also
    // needs a mode other than "unset".
    const std::vector<Case> cases{
        {R"({"conf_target": null})", "null", "\"economical\"", "null", {-8, both}},
        {R"({"conf_target": null})", "null", "null", "null", NONE},
        {R"({"estimate_mode": "economical"})", "6", "null", "null", {-8, both}},
        {R"({"conf_target": 6})", "null", "null", "null", {-8, "Specify estimate_mode"}},
        {R"({"conf_target": 6, "estimate_mode": "unset"})", "null", "null", "null", {-8, "Specify estimate_mode"}},
        {R"({"conf_target": 6, "estimate_mode": "economical"})", "null", "null", "null", NONE},
        {R"({})", "6", "\"economical\"", "null", NONE},
        {R"({"fee_rate": 1})", "null", "null", "2", {-8, "Pass the fee_rate either as an argument, or in the options object, but not both"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options + " " + c.conf_target + " " + c.estimate_mode + " " + c.fee_rate);
        UniValue options{Json(c.options)};
        // Kept because the merge changes the object in place, and the checks below compare against
        // its former keys and values.
        const UniValue before{options};
        EXPECT_EQ(Thrown([&] { MergeFeeArgsIntoOptions(Json(c.conf_target), Json(c.estimate_mode), Json(c.fee_rate), options); }), c.error);
        if (c.error != NONE) continue;
        // The fee rate always; the other two unless the object named one of them.
        std::vector<std::string> keys{before.GetKeys()};
        // Traces the expected key order: {} gains conf_target, estimate_mode and fee_rate, while
        // {"conf_target": null} gains only fee_rate.
        if (keys.empty()) keys = {"conf_target", "estimate_mode"};
        if (std::ranges::find(keys, "fee_rate") == keys.end()) keys.emplace_back("fee_rate");
        EXPECT_EQ(options.GetKeys(), keys);
        // Values given in the object stay as they were.
        for (const std::string& key : before.GetKeys()) EXPECT_EQ(options[key].Write(), before[key].Write());
    }
    // Keys appended before a failing step stay.
    UniValue options{Json(R"({"fee_rate": 1})")};
    // The target and mode are appended before the two fee rates collide, so the object has grown
    // although the call failed.
    EXPECT_EQ(Thrown([&] { MergeFeeArgsIntoOptions(Json("6"), Json("null"), Json("2"), options); }).first, -8);
    EXPECT_EQ(options.Write(), R"({"fee_rate":1,"conf_target":6,"estimate_mode":null})");

    // The check follows its own order, not the object's: with changePosition listed first,
    // changeAddress is still the name reported. A null value counts as use of the old name.
    const std::vector<std::pair<std::string, std::string>> outdated{
        {R"({"subtractFeeFromOutputs": [], "changeAddress": "x", "feeRate": 1})", "Use fee_rate (zlet/vB) instead of feeRate"},
        {R"({"changePosition": 1, "changeAddress": null})", "Use change_address instead of changeAddress"},
        {R"({"changePosition": 1})", "Use change_position instead of changePosition"},
        {R"({"lockUnspents": true})", "Use lock_unspents instead of lockUnspents"},
        {R"({"subtractFeeFromOutputs": null})", "Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"},
        {R"({"fee_rate": 1, "change_address": "x"})", ""},
    };
    for (const auto& [text, message] : outdated) {
        EXPECT_EQ(Thrown([&] { RejectOutdatedOptionNames(Json(text)); }), message.empty() ? NONE : Error(-8, message)) << text;
    }

    const std::string first{R"({"txid": "aa", "vout": 0})"};
    const std::string second{R"({"txid": "bb", "vout": 1, "weight": 300, "sequence": 5})"};
    UniValue weighted{UniValue::VOBJ};
    // Only inputs that state a weight are copied, and each is copied whole, so the sequence comes
    // along.
    CopyInputWeightsToOptions(Json("[" + first + "," + second + "]"), weighted);
    EXPECT_EQ(weighted["input_weights"].Write(), "[" + Json(second).Write() + "]");
    UniValue unweighted{UniValue::VOBJ};
    // Inputs without weights still create an empty list, whereas an empty input array, below, adds
    // no key.
    CopyInputWeightsToOptions(Json("[" + first + "]"), unweighted);
    EXPECT_EQ(unweighted.Write(), R"({"input_weights":[]})");
    UniValue empty{UniValue::VOBJ};
    CopyInputWeightsToOptions(Json("[]"), empty);
    EXPECT_EQ(empty.Write(), "{}");
    // The object already has input_weights from the first copy, which is refused even when there
    // are no inputs to add.
    EXPECT_EQ(Thrown([&] { CopyInputWeightsToOptions(Json("[]"), weighted); }),
              Error(-8, "Input weights should be specified in inputs rather than in options."));
}

TEST_F(RpcSpendTest, SubtractFeePositions)
{
    const std::string prefix{"Invalid parameter 'subtract fee from output', "};
    // The destination "a" appears twice so that a lookup by name has two candidates.
    const std::vector<std::string> texts{"a", "b", "a"};
    struct Case {
        std::string instructions;
        std::vector<std::string> destinations;
        Error error;
        std::set<int> positions;
    };
    // A name resolves to its first position: "a" gives 0, never 2. Names and numbers share one
    // set, so ["b", 2] gives {1, 2}, while ["b", 1] reaches position 1 twice and is a duplicate.
    // The fraction fails inside UniValue, hence the code -1.
    const std::vector<Case> cases{
        {"null", texts, NONE, {}},
        {"[]", texts, NONE, {}},
        {"[0, 0]", texts, {-8, prefix + "duplicated position: 0"}, {}},
        {"[-1]", texts, {-8, prefix + "negative position: -1"}, {}},
        {"[2]", {"a", "b"}, {-8, prefix + "position too large: 2"}, {}},
        {"[true]", texts, {-8, prefix + "invalid value type: bool"}, {}},
        {"[null]", texts, {-8, prefix + "invalid value type: null"}, {}},
        {"[\"X\"]", texts, {-8, prefix + "destination X not found in tx outputs"}, {}},
        {"[\"a\"]", texts, NONE, {0}},
        {"[\"b\", 2]", texts, NONE, {1, 2}},
        {"[\"b\", 1]", texts, {-8, prefix + "duplicated position: 1"}, {}},
        {"[1.5]", texts, {-1, "JSON integer out of range"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instructions);
        std::set<int> positions;
        EXPECT_EQ(Thrown([&] { positions = ParseSubtractFeeOutputs(Json(c.instructions), c.destinations); }), c.error);
        // A throwing call never reaches the assignment, so every failing case expects the empty
        // set.
        EXPECT_EQ(positions, c.positions);
    }

    const CTxDestination other{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x01)}}};
    // Position 7 lies past the three recipients and has no effect; range checks belong to
    // ParseSubtractFeeOutputs. Order and repeated destinations are kept.
    const std::vector<CRecipient> recipients{BuildRecipients({{OUTSIDE, 1}, {other, 2}, {OUTSIDE, 3}}, {0, 2, 7})};
    ASSERT_EQ(recipients.size(), 3u);
    EXPECT_TRUE(recipients[0].subtract_fee);
    EXPECT_FALSE(recipients[1].subtract_fee);
    EXPECT_TRUE(recipients[2].subtract_fee);
    EXPECT_EQ(recipients[1].destination, other);
    EXPECT_EQ(recipients[2].amount, 3);
}

TEST_F(RpcSpendTest, OptionsKeyCheck)
{
    FundOne(COIN);
    // These three values stand for having no options at all, and all must leave the defaults in
    // place.
    for (const std::string options : {"null", "true", "false"}) {
        CCoinControl coin_control;
        std::optional<CreatedTransactionResult> funded;
        EXPECT_EQ(FundWith(options, coin_control, two, {}, &funded), NONE) << options;
        ASSERT_TRUE(funded);
        // Two recipients and one change output.
        EXPECT_EQ(funded->transaction->vout.size(), 3u);
        EXPECT_TRUE(coin_control.m_add_inputs);
        EXPECT_FALSE(coin_control.m_fee_rate);
        // The input picked by coin selection does not show up in the caller's coin control.
        EXPECT_FALSE(coin_control.HasSelectedInputs());
    }
    EXPECT_EQ(FundWith("\"yes\"", two), Error(-1, "JSON value of type string is not of expected type object"));
    EXPECT_EQ(FundWith(R"({"foo": 1})", two), Error(-3, "Unexpected key foo"));
    // A wrong type found by the key table gives -3. The same mistake found when a value is read
    // gives -1, as the null case further down shows.
    EXPECT_EQ(FundWith(R"({"add_inputs": "yes"})", two), Error(-3, "JSON value of type string for field add_inputs is not of expected type bool"));
    // The table is checked before the object's own keys.
    EXPECT_EQ(FundWith(R"({"foo": 1, "psbt": 1})", two), Error(-3, "JSON value of type number for field psbt is not of expected type bool"));
    // The table lets null through for any type, so it is the later read as a bool that fails.
    EXPECT_EQ(FundWith(R"({"add_inputs": null})", two), Error(-1, "JSON value of type null is not of expected type bool"));

    // What was set before the failing step stays in the caller's coin control.
    CCoinControl coin_control;
    EXPECT_EQ(FundWith(R"({"include_unsafe": true, "change_type": "p2pk", "add_inputs": false})", coin_control, two),
              Error(-5, "Unknown change type 'p2pk'"));
    // Options are applied in the code's order, not the object's: add_inputs is stored before the
    // change type fails, while include_unsafe, although listed first, has not been reached.
    EXPECT_FALSE(coin_control.m_add_inputs);
    EXPECT_FALSE(coin_control.m_include_unsafe);
}

TEST_F(RpcSpendTest, OptionsSemantics)
{
    const std::string conflict{"Cannot specify both change address and address type options"};
    const std::string change{EncodeDestination(NextChange())};
    // The minimum is 41 bytes times 4, plus 1 for the empty witness, which makes 165.
    const std::string min_weight{"Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + sequence + empty scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)"};
    const std::string txid(64, 'a');
    // Builds a single weight entry and splices the extra members in behind the txid, so a case can
    // leave out vout or weight.
    auto weights = [&](const std::string& inner) { return R"({"input_weights": [{"txid": ")" + txid + "\"" + inner + "}]}"; };
    // No coin has been funded yet, so each of these errors must come from the options or the
    // recipient list, before coin selection could report insufficient funds.
    const std::vector<std::pair<std::string, Error>> cases{
        {R"({"change_position": 3})", {-8, "changePosition out of bounds"}},
        {R"({"change_position": -1})", {-8, "changePosition out of bounds"}},
        {R"({"changePosition": 3})", {-8, "changePosition out of bounds"}},
        // The address is read before the type, so a null one fails on reading.
        {R"({"change_type": "bech32", "change_address": null})", {-1, "JSON value of type null is not of expected type string"}},
        {R"({"change_type": "bech32", "change_address": ")" + change + "\"}", {-8, conflict}},
        {R"({"change_type": "bech32", "changeAddress": ")" + change + "\"}", {-8, conflict}},
        {R"({"change_type": "p2pk"})", {-5, "Unknown change type 'p2pk'"}},
        {R"({"change_address": "nonsense"})", {-5, "Change address must be a valid zeltar address"}},
        {R"({"feeRate": 0.0001, "fee_rate": 1})", {-8, "Cannot specify both fee_rate (zlet/vB) and feeRate (ZLT/kvB)"}},
        {R"({"feeRate": 0.0001, "conf_target": null})", {-8, "Cannot specify both conf_target and feeRate. Please provide either a confirmation target in blocks for automatic fee estimation, or an explicit fee rate."}},
        {R"({"feeRate": 0.0001, "estimate_mode": null})", {-8, "Cannot specify both estimate_mode and feeRate"}},
        {R"({"minconf": -1})", {-8, "Negative minconf"}},
        {R"({"maxconf": -1})", {-8, "maxconf can't be lower than minconf: -1 < 0"}},
        {R"({"minconf": 5, "maxconf": 4})", {-8, "maxconf can't be lower than minconf: 4 < 5"}},
        {weights(R"(, "vout": 0, "weight": 164)"), {-8, min_weight}},
        {weights(R"(, "vout": 0, "weight": 400001)"), {-8, "Invalid parameter, weight cannot be greater than the maximum standard tx weight of 400000"}},
        {weights(""), {-8, "Invalid parameter, missing vout key"}},
        {weights(R"(, "vout": 0)"), {-8, "Invalid parameter, missing weight key"}},
        {weights(R"(, "vout": -1, "weight": 200)"), {-8, "Invalid parameter, vout cannot be negative"}},
        {R"({"solving_data": {"scripts": ["0g"]}})", {-5, "'0g' is not hex"}},
        // Every option passes, so the empty recipient list is what fails.
        {R"({"change_position": 0, "minconf": 5, "maxconf": 5, "change_type": "legacy"})", {-8, "TX must have at least one output"}},
    };
    for (const auto& [options, error] : cases) {
        SCOPED_TRACE(options);
        CCoinControl coin_control;
        // Only the last case gets an empty recipient list. The others get two recipients, which
        // fixes the upper bound for the change position.
        EXPECT_EQ(FundWith(options, coin_control, error.second == "TX must have at least one output" ? std::vector<CRecipient>{} : two), error);
    }

    // The cases from here on include real funding and need a coin to spend.
    FundOne(COIN);
    // The newer name wins when both are given: position 0 is used, and the 5, which would be out
    // of bounds, is never checked.
    for (const auto& [options, expected] : std::vector<std::pair<std::string, std::optional<unsigned int>>>{
             {R"({"change_position": 2})", 2}, {R"({"change_position": 0, "changePosition": 5})", 0}, {R"({"changePosition": 1})", 1}}) {
        CCoinControl coin_control;
        std::optional<CreatedTransactionResult> funded;
        EXPECT_EQ(FundWith(options, coin_control, two, {}, &funded), NONE) << options;
        ASSERT_TRUE(funded);
        EXPECT_EQ(funded->change_position, expected) << options;
    }

    CCoinControl old_rate;
    // The empty recipient list stops the call after the options were stored, which leaves them
    // open to inspection. The cases below rely on the same stop.
    EXPECT_EQ(FundWith(R"({"feeRate": 0.0001})", old_rate, {}), Error(-8, "TX must have at least one output"));
    // 0.0001 coins per 1000 vbytes is 10000 in the smallest unit, the same rate as fee_rate 10.
    // Only the old option also sets the override flag, and it leaves replaceability alone.
    EXPECT_EQ(old_rate.m_fee_rate, CFeeRate(10000, 1000));
    EXPECT_TRUE(old_rate.m_override_fee_rate);
    EXPECT_FALSE(old_rate.m_replaceable);
    for (const auto& [options, replaceable] : std::vector<std::pair<std::string, bool>>{{R"({"fee_rate": 10, "replaceable": false})", false}, {R"({"fee_rate": 10})", true}}) {
        CCoinControl coin_control;
        EXPECT_EQ(FundWith(options, coin_control, {}).first, -8);
        EXPECT_EQ(coin_control.m_replaceable, replaceable) << options;
        EXPECT_EQ(coin_control.m_fee_rate, CFeeRate(10000, 1000));
    }

    // The smallest and largest accepted weights; 164 and 400001 were refused above.
    for (const int64_t weight : {165, 400000}) {
        CCoinControl coin_control;
        EXPECT_EQ(FundWith(weights(R"(, "vout": 3, "weight": )" + std::to_string(weight)), coin_control, {}).first, -8);
        EXPECT_EQ(coin_control.InputWeightOf(COutPoint{Txid::FromUint256(uint256::FromHex(txid).value()), 3}), weight);
    }

    struct WeightCase {
        uint32_t version;
        std::string options;
        std::optional<int> weight;
    };
    // Version 3 caps the weight at 40000: 50000 is lowered to it, 30000 stays, and a call without
    // options gets the cap too. Version 2 keeps 50000 and has no limit when none is given.
    for (const WeightCase& c : std::vector<WeightCase>{{3, R"({"max_tx_weight": 50000})", 40000}, {3, "null", 40000}, {3, "true", 40000},
                                                       {3, R"({"max_tx_weight": 30000})", 30000}, {2, R"({"max_tx_weight": 50000})", 50000},
                                                       {2, "null", std::nullopt}}) {
        CMutableTransaction tx;
        tx.version = c.version;
        CCoinControl coin_control;
        EXPECT_EQ(FundWith(c.options, coin_control, {}, tx), Error(-8, "TX must have at least one output"));
        EXPECT_EQ(coin_control.m_max_tx_weight, c.weight) << c.version << " " << c.options;
    }

    CKey key;
    key.MakeNewKey(true);
    const std::string pubkey{HexEncode(key.GetPubKey())};
    CCoinControl solving;
    // The same key twice leaves one entry. Each key also adds a script to the provider, hence the
    // single script expected below.
    EXPECT_EQ(FundWith(R"({"solving_data": {"pubkeys": [")" + pubkey + "\", \"" + pubkey + "\"]}}", solving, {}).first, -8);
    EXPECT_EQ(solving.m_solving_provider.pubkeys.size(), 1u);
    EXPECT_EQ(solving.m_solving_provider.scripts.size(), 1u);
    EXPECT_EQ(solving.m_solving_provider.pubkeys.count(key.GetPubKey().GetID()), 1u);

    const std::string descriptor{"wpkh(" + pubkey + ")"};
    FlatSigningProvider ignored;
    std::string parser_error;
    // Run only to obtain the parser's own message for a missing checksum, so the expected error
    // below need not spell it out.
    EXPECT_TRUE(ParseDescriptor(descriptor, ignored, parser_error, /*require_checksum=*/true).empty());
    EXPECT_EQ(FundWith(R"({"solving_data": {"descriptors": [")" + descriptor + "\"]}}", two),
              Error(-8, "Unable to parse descriptor '" + descriptor + "': " + parser_error));
    const std::string with_checksum{AppendDescriptorChecksum(descriptor)};
    CCoinControl described;
    EXPECT_EQ(FundWith(R"({"solving_data": {"descriptors": [")" + with_checksum + "\"]}}", described, {}).first, -8);
    // The wpkh descriptor brings its public key into the provider under the key's hash.
    EXPECT_EQ(described.m_solving_provider.pubkeys.count(key.GetPubKey().GetID()), 1u);

    // The core's failure, with its own text.
    EXPECT_EQ(FundWith("null", {CRecipient{OUTSIDE, 50 * COIN, false}}), Error(-4, "Insufficient funds"));
}

TEST_F(RpcSpendTest, TheCoreFundsACopyOfTheCoinControl)
{
    const COutPoint coin{FundOne(COIN)};
    CMutableTransaction tx;
    // The coin is named in the transaction itself, so funding works even though add_inputs is
    // false.
    tx.vin.emplace_back(coin);
    CCoinControl coin_control;
    std::optional<CreatedTransactionResult> funded;
    EXPECT_EQ(FundWith(R"({"add_inputs": false, "lock_unspents": true})", coin_control, two, tx, &funded), NONE);
    ASSERT_TRUE(funded);
    EXPECT_EQ(funded->transaction->vin.at(0).prevout, coin);
    // The parsed options land in the caller's coin control, but the preselection of the
    // transaction's own inputs does not. A caller reusing the object starts without selected
    // inputs.
    EXPECT_FALSE(coin_control.HasSelectedInputs());
    EXPECT_FALSE(coin_control.m_add_inputs);
    std::lock_guard lock{wallet->cs_wallet};
    // lock_unspents covers inputs named by the caller too, not just added ones.
    EXPECT_TRUE(wallet->IsOutpointLocked(coin));
}

TEST_F(RpcSpendTest, CommentsAreStoredAsTheWalletsNotes)
{
    // One coin for each of the three sends, so none depends on the change of an earlier one.
    Fund({COIN, COIN, COIN});
    const std::string address{"\"" + Address() + "\""};
    struct Case {
        RPCMethod (*method)();
        std::string params;
        mapValue_t notes;
    };
    // An empty comment and a null one are both left out of the notes instead of being stored as
    // empty text.
    const std::vector<Case> cases{
        {&sendtoaddress, "[" + address + ", 0.1, \"c\", \"t\"]", {{"comment", "c"}, {"to", "t"}}},
        {&sendtoaddress, "[" + address + ", 0.1, \"\", null]", {}},
        {&sendmany, "[\"\", {" + address + ": 0.1}, 6, \"c\"]", {{"comment", "c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        UniValue txid;
        ASSERT_EQ(Thrown([&] { txid = Call(c.method, c.params); }), NONE);
        ASSERT_TRUE(txid.IsStr());
        std::lock_guard lock{wallet->cs_wallet};
        const CWalletTx* wtx{wallet->GetWalletTx(Txid::FromUint256(uint256::FromHex(txid.GetStr()).value()))};
        ASSERT_NE(wtx, nullptr);
        for (const std::string key : {"comment", "to"}) {
            const auto stored{wtx->mapValue.find(key)};
            const auto expected{c.notes.find(key)};
            // Presence is compared before the text, so a note that should be missing fails here
            // and is not dereferenced.
            ASSERT_EQ(stored == wtx->mapValue.end(), expected == c.notes.end()) << key;
            if (expected != c.notes.end()) {
                EXPECT_EQ(stored->second, expected->second);
            }
        }
        EXPECT_TRUE(pool->exists(wtx->tx->GetHash()));
    }
}

TEST_F(RpcSpendTest, FeeReasonsAndCreationFailures)
{
    Fund({COIN, COIN, COIN, COIN});
    const std::string address{"\"" + Address() + "\""};
    // The last argument asks for the verbose answer, an object with the fee's reason in place of
    // the bare txid. The rate of 3 is explicit, so the reason is "None".
    const UniValue explicit_rate{Call(&sendtoaddress, "[" + address + ", 0.1, null, null, false, null, null, null, null, 3, true]")};
    EXPECT_EQ(explicit_rate.GetKeys(), (std::vector<std::string>{"txid", "fee_reason"}));
    EXPECT_EQ(explicit_rate["fee_reason"].GetStr(), "None");
    // No estimator is installed, so without a rate the fee comes from the fallback.
    EXPECT_EQ(Call(&sendmany, "[\"\", {" + address + ": 0.1}, null, null, null, null, null, null, null, true]")["fee_reason"].GetStr(), "Fallback fee");

    const Error below{CallError(&sendtoaddress, "[" + address + ", 0.1, null, null, false, null, null, null, null, 0.1]")};
    EXPECT_EQ(below.first, -6);
    // Only the start is compared, since the rest of the message carries computed rates.
    EXPECT_TRUE(below.second.starts_with("Fee rate (")) << below.second;
    EXPECT_EQ(CallError(&sendmany, "[\"\", {}]"), Error(-6, "Transaction must have at least one recipient"));
    {
        std::lock_guard lock{wallet->cs_wallet};
        // Turned off only now, because the sendmany call above depends on the fallback fee.
        wallet->m_fallback_fee_allowed = false;
    }
    EXPECT_EQ(CallError(&sendtoaddress, "[" + address + ", 0.1]"),
              Error(-6, "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee."));
}

TEST_F(RpcSpendTest, AFailedCommitIsAnErrorAndNothingIsRelayed)
{
    Fund({COIN});
    // The whole coin less its fee needs no change, so the build succeeds without a change address
    // and the first write that fails is the commit's.
    WalletFixture::SetWritesFail(*wallet, true);
    // The fifth argument takes the fee out of the amount, which lets a one-coin wallet send the
    // whole coin. The code is -1 because the commit throws std::runtime_error, not a JSON-RPC
    // error.
    EXPECT_EQ(CallError(&sendtoaddress, "[\"" + Address() + "\", 1, null, null, true]"), Error(-1, "CommitTransaction: Wallet db error, transaction commit failed"));
    EXPECT_EQ(pool->size(), 0u);
}

/** The transaction of a send that returned it rather than committing it. */
CMutableTransaction SentTx(const UniValue& result)
{
    // Decoded in the witness format only. A failed decode is recorded as a test failure, and the
    // transaction is still returned.
    CMutableTransaction tx;
    EXPECT_TRUE(DecodeHexTransaction(tx, result["hex"].GetStr(), /*try_no_witness=*/false, /*try_witness=*/true));
    return tx;
}

TEST_F(RpcSpendTest, SendSetsALockTimeAgainstFeeSniping)
{
    const COutPoint coin{FundOne(COIN)};
    const std::string outputs{"{\"" + Address() + "\": 0.1}"};
    const int tip_height{HEIGHT};
    bool tip_seen{false};
    // The lock time varies between sends, from the tip height down to 99 blocks below it. Fifty
    // sends check that range and make it practically certain that the tip height itself turns up
    // once.
    for (int i = 0; i < 50; ++i) {
        const CMutableTransaction tx{SentTx(Call(&send, "[" + outputs + ", null, null, null, {\"add_to_wallet\": false}]"))};
        EXPECT_LE(tx.nLockTime, static_cast<uint32_t>(tip_height));
        EXPECT_GE(tx.nLockTime, static_cast<uint32_t>(tip_height - 99));
        tip_seen |= tx.nLockTime == static_cast<uint32_t>(tip_height);
        // 0xFFFFFFFD signals replaceability and, not being final, lets the lock time take effect.
        for (const CTxIn& in : tx.vin) EXPECT_EQ(in.nSequence, 0xFFFFFFFDu);
    }
    EXPECT_TRUE(tip_seen);

    // A "locktime" key, even null, keeps the built lock time.
    EXPECT_EQ(SentTx(Call(&send, "[" + outputs + ", null, null, null, {\"add_to_wallet\": false, \"locktime\": null}]")).nLockTime, 0u);
    // Final sequences leave nothing to adjust.
    const std::string input{"{\"txid\": \"" + coin.hash.ToString() + "\", \"vout\": " + std::to_string(coin.n) + "}"};
    // Naming the input with replaceable off gives it the sequence 0xFFFFFFFF. When every input is
    // final, a lock time is ignored by consensus, so it stays at 0.
    const CMutableTransaction final_tx{SentTx(Call(&send, "[" + outputs + ", null, null, null, {\"add_to_wallet\": false, \"replaceable\": false, \"inputs\": [" + input + "]}]"))};
    EXPECT_EQ(final_tx.nLockTime, 0u);
    ASSERT_EQ(final_tx.vin.size(), 1u);
    EXPECT_EQ(final_tx.vin[0].nSequence, 0xFFFFFFFFu);

    // A tip older than eight hours is no current chain.
    clock.Set(std::chrono::seconds{int64_t{tip->nTime} + 8 * 60 * 60 + 60});
    // The clock now stands 60 seconds past the limit. Several sends are made because a single one
    // could not rule out a varying lock time.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(SentTx(Call(&send, "[" + outputs + ", null, null, null, {\"add_to_wallet\": false}]")).nLockTime, 0u);
    }
}

TEST_F(RpcSpendTest, AFailedSendLeavesNoCoinLocked)
{
    const COutPoint coin{FundOne(COIN)};
    const std::string outputs{"{\"" + Address() + "\": 0.1}"};
    // The unknown key is found before any coin is chosen, so the lock request has no effect.
    EXPECT_EQ(CallError(&send, "[" + outputs + ", null, null, null, {\"lock_unspents\": true, \"bogus\": 1}]"), Error(-3, "Unexpected key bogus"));
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_FALSE(wallet->IsOutpointLocked(coin));
    }
    // Locked in memory, and kept locked although nothing was committed.
    Call(&send, "[" + outputs + ", null, null, null, {\"lock_unspents\": true, \"add_to_wallet\": false}]");
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_TRUE(wallet->IsOutpointLocked(coin));
}

TEST_F(RpcSpendTest, ACommitOfInputsAnotherWalletTransactionSpendsIsRefusedUnlessTheyWereNamed)
{
    const COutPoint coin{FundOne(COIN)};
    // Builds without committing, so the wallet does not regard the coin as spent and the next call
    // picks it again.
    const auto built{[&](const std::string& amount) {
        const std::string outputs{"{\"" + Address() + "\": " + amount + "}"};
        return MakeTransactionRef(SentTx(Call(&send, "[" + outputs + ", null, null, null, {\"add_to_wallet\": false}]")));
    }};
    const CTransactionRef first{built("0.1")};
    const CTransactionRef second{built("0.2")};
    ASSERT_EQ(first->vin.size(), 1u);
    ASSERT_EQ(first->vin[0].prevout, coin);
    // Both transactions spend the only coin, which is the conflict that the commits below are
    // about.
    ASSERT_EQ(second->vin[0].prevout, coin);

    // Held across all the commits and lookups, so the wallet's view cannot change between them.
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(Thrown([&] { CommitSpendingTransaction(*wallet, first, {}); }), NONE);
    EXPECT_EQ(Thrown([&] { CommitSpendingTransaction(*wallet, second, {}); }),
              Error(-4, "Error: The transaction's inputs were spent by another wallet transaction; nothing was sent"));
    // The refusal comes before the transaction is recorded, so no trace of it is left in the
    // wallet, and the pool still holds just the first.
    EXPECT_EQ(wallet->GetWalletTx(second->GetHash()), nullptr);
    EXPECT_EQ(pool->size(), 1u);
    // The same transaction again is no conflict with itself.
    EXPECT_EQ(Thrown([&] { CommitSpendingTransaction(*wallet, first, {}); }), NONE);
    // A caller naming the input may replace on purpose.
    EXPECT_EQ(Thrown([&] { CommitSpendingTransaction(*wallet, second, {}, {coin}); }), NONE);
    // Only the wallet record is checked here, not which of the two transactions the pool holds.
    EXPECT_NE(wallet->GetWalletTx(second->GetHash()), nullptr);
}

/** The outpoints a transaction spends, as a set. */
std::set<COutPoint> SpentBy(const CMutableTransaction& tx)
{
    // A set, because the tests care which coins were taken and not in what order.
    std::set<COutPoint> spent;
    for (const CTxIn& in : tx.vin) spent.insert(in.prevout);
    return spent;
}

TEST_F(RpcSpendTest, SendallTakesZeroValueCoinsUnlessSendMaxAndCoinsThatPayTheirOwnFee)
{
    const CScript script{Receiving()};
    int input_bytes;
    {
        std::lock_guard lock{wallet->cs_wallet};
        // The size depends on the script, so the small coins below are funded to this same script
        // and their fee can be computed exactly.
        input_bytes = MaxSignedInputSize(CTxOut{COIN, script}, *wallet);
    }
    // A negative size would mean that the wallet cannot work out the input, and the amounts below
    // would be meaningless.
    ASSERT_GT(input_bytes, 0);
    // 10 zlet/vB: the fee of one input is ten times its size.
    const CAmount input_fee{CFeeRate{10000}.GetFee(input_bytes)};
    const COutPoint big{Fund({COIN}, script).front()};
    const COutPoint zero{Fund({0}, script).front()};
    // Worth exactly what spending it costs at this rate, so it adds nothing to the amount sent.
    // The next coin is one unit short of its own cost.
    const COutPoint pays_its_fee{Fund({input_fee}, script).front()};
    const COutPoint short_of_it{Fund({input_fee - 1}, script).front()};
    // Left open at the options object so that each call below can append to it and close it. The
    // 10 is the fee rate that the amounts were computed for.
    const std::string recipients{"[[\"" + Address() + "\"], null, null, 10, {\"add_to_wallet\": false"};
    EXPECT_EQ(SpentBy(SentTx(Call(&sendall, recipients + "}]"))), (std::set<COutPoint>{big, zero, pays_its_fee, short_of_it}));
    // send_max drops the zero-value coin and the one a unit short, but keeps the coin that breaks
    // even: the limit is a value below the fee, not equal to it.
    EXPECT_EQ(SpentBy(SentTx(Call(&sendall, recipients + ", \"send_max\": true}]"))), (std::set<COutPoint>{big, pays_its_fee}));
}

TEST_F(RpcSpendTest, SendallLocksItsCoinsInMemoryOnly)
{
    const std::vector<COutPoint> coins{Fund({COIN, COIN})};
    const std::string request{"[[\"" + Address() + "\"], null, null, null, {\"lock_unspents\": true, \"add_to_wallet\": false}]"};
    EXPECT_EQ(SpentBy(SentTx(Call(&sendall, request))), (std::set<COutPoint>{coins.begin(), coins.end()}));
    {
        std::lock_guard lock{wallet->cs_wallet};
        for (const COutPoint& coin : coins) {
            EXPECT_TRUE(wallet->IsOutpointLocked(coin));
            // The mapped value tells whether the lock was written to the database; false means
            // that it ends with the process.
            EXPECT_FALSE(wallet->m_locked_outpoints.at(coin)) << "stored";
        }
    }
    // Nothing was committed, and nothing is left to list.
    EXPECT_EQ(pool->size(), 0u);
    // Both coins are locked now, so the same request finds nothing to spend.
    EXPECT_EQ(CallError(&sendall, request).first, -6);
}

TEST_F(RpcSpendTest, BumpfeeLinksTheReplacementAndTheReplaced)
{
    Fund({COIN});
    const std::string original{Call(&sendtoaddress, "[\"" + Address() + "\", 0.1]").GetStr()};
    const UniValue bumped{Call(&bumpfee, "[\"" + original + "\"]")};
    // Key order is part of the check, as GetKeys returns the names in the order they were added.
    ASSERT_EQ(bumped.GetKeys(), (std::vector<std::string>{"txid", "origfee", "fee", "errors"}));
    const std::string replacement{bumped["txid"].GetStr()};
    std::lock_guard lock{wallet->cs_wallet};
    const CWalletTx* old_wtx{wallet->GetWalletTx(Txid::FromUint256(uint256::FromHex(original).value()))};
    const CWalletTx* new_wtx{wallet->GetWalletTx(Txid::FromUint256(uint256::FromHex(replacement).value()))};
    ASSERT_NE(old_wtx, nullptr);
    ASSERT_NE(new_wtx, nullptr);
    // The link is stored on both records, each naming the other's txid, so either can be followed
    // from the wallet alone.
    EXPECT_EQ(old_wtx->mapValue.at("replaced_by_txid"), replacement);
    EXPECT_EQ(new_wtx->mapValue.at("replaces_txid"), original);
    EXPECT_TRUE(pool->exists(new_wtx->tx->GetHash()));
    // The original leaves the pool, as both spend the same coin, but its wallet record stays.
    EXPECT_FALSE(pool->exists(old_wtx->tx->GetHash()));
}

TEST(WalletRpcSpendTable, TheRowsAreTheirDefinitions)
{
    const std::vector<std::tuple<std::string, std::string, RPCMethod (*)()>> rows{
        {"wallet", "sendmany", &sendmany}, {"wallet", "sendtoaddress", &sendtoaddress},
        {"rawtransactions", "fundrawtransaction", &fundrawtransaction}, {"wallet", "send", &send},
        {"wallet", "walletcreatefundedpsbt", &walletcreatefundedpsbt}, {"wallet", "walletprocesspsbt", &walletprocesspsbt},
        {"wallet", "signrawtransactionwithwallet", &signrawtransactionwithwallet}, {"wallet", "sendall", &sendall},
        {"wallet", "bumpfee", &bumpfee}, {"wallet", "psbtbumpfee", &psbtbumpfee}};
    for (const auto& [category, name, definition] : rows) {
        // Searched by name through a projection. A missing row stops the test before the iterator
        // is dereferenced.
        const auto row{std::ranges::find(GetWalletRPCCommands(), name, &CRPCCommand::name)};
        ASSERT_NE(row, GetWalletRPCCommands().end()) << name;
        EXPECT_EQ(row->category, category);
        // The identity is the address of the defining function, so this catches a row whose name
        // is right but which is wired to another method.
        EXPECT_EQ(row->identity, reinterpret_cast<intptr_t>(definition)) << name;
        // The row's argument names have to match the definition's own list, which is built anew
        // here by calling the function.
        EXPECT_EQ(row->arg_names, definition().ListArgNames()) << name;
    }
    const std::vector<RPCArg> doc{FundingOptionsDoc()};
    ASSERT_EQ(doc.size(), 4u);
    EXPECT_EQ(doc[0].m_names, "conf_target");
    // The target and mode may also be passed by position, which is the double route
    // MergeFeeArgsIntoOptions has to reconcile. The third entry is accepted only inside the
    // options.
    EXPECT_TRUE(doc[0].m_opts.also_positional);
    EXPECT_TRUE(doc[1].m_opts.also_positional);
    EXPECT_FALSE(doc[2].m_opts.also_positional);
    EXPECT_EQ(doc[3].m_inner.size(), 3u);
}

} // namespace
} // namespace wallet
