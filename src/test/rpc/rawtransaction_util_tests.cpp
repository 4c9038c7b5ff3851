// Building an unsigned transaction from RPC parameters: lock time and version bounds, default and
// explicit sequences, the replaceable check, and the outputs argument in both of its shapes.
#include <rpc/rawtransaction_util.h>

#include <crypto/hex_base.h>
#include <test/rpc/rawtransaction_test_util.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using RawTransactionBuild = RawTransactionTest;

// These texts are in the form Outcome() returns, the error code followed by the message, and serve
// several cases below. The version range includes both ends: 1 and 3 are accepted, 0 and 4
// refused.
const std::string LOCKTIME_RANGE{"-8: Invalid parameter, locktime out of range"};
const std::string VERSION_RANGE{"-8: Invalid parameter, version out of range(1~3)"};
const std::string SEQUENCE_RANGE{"-8: Invalid parameter, sequence number is out of range"};
const std::string MISSING_VOUT{"-8: Invalid parameter, missing vout key"};
const std::string CONTRADICTION{"-8: Invalid parameter combination: Sequence number(s) contradict replaceable option"};

/** One input element of the default transaction id with extra members appended. */
std::string Input(const std::string& extra = R"("vout":0)")
{
    // The text is placed after a comma, so it must not be empty or start with one. Passing it
    // replaces the default "vout":0, which lets a case leave vout out or give it a wrong type.
    return R"({"txid":")" + TxidText() + R"(",)" + extra + "}";
}

std::string ScriptHex(const CScript& script)
{
    return HexEncode(script);
}

TEST_F(RawTransactionBuild, LockTimeAndVersionBounds)
{
    struct Case {
        // Kept as JSON text, so that null, a string and numbers beyond 32 bits can be tried as
        // well.
        std::string locktime;
        uint32_t version;
        std::string outcome;
        uint32_t lock_time{0};
    };
    // 4294967295 is the largest 32-bit value and still accepted; 4294967296 is the first one
    // refused. A null lock time acts as 0.
    const std::vector<Case> cases{
        {"0", 2, "ok", 0},
        {"4294967295", 2, "ok", 4294967295},
        {"null", 2, "ok", 0},
        {"-1", 2, LOCKTIME_RANGE},
        {"4294967296", 2, LOCKTIME_RANGE},
        {"7", 1, "ok", 7},
        {"0", 3, "ok", 0},
        {"0", 0, VERSION_RANGE},
        {"0", 4, VERSION_RANGE},
        // Both wrong: the lock time is read first.
        {"-1", 0, LOCKTIME_RANGE},
        {"4294967296", 4, LOCKTIME_RANGE},
        {R"("5")", 2, "exception: JSON value of type string is not of expected type number"},
    };
    for (const Case& c : cases) {
        CMutableTransaction tx;
        EXPECT_EQ(Outcome([&] { tx = BuildTransactionFromRPCParams(UniValue{}, Json("{}"), Json(c.locktime), std::nullopt, c.version); }), c.outcome)
            << c.locktime << " v" << c.version;
        // A throw inside the lambda skips the assignment, so after a failure tx is still the
        // default one and has nothing to compare.
        if (c.outcome != "ok") continue;
        EXPECT_EQ(tx.nLockTime, c.lock_time) << c.locktime;
        EXPECT_EQ(tx.version, c.version);
        EXPECT_TRUE(tx.vin.empty());
        EXPECT_TRUE(tx.vout.empty());
    }
    // With no inputs the replaceable flag has nothing to contradict, so true passes here.
    for (const char* inputs : {"null", "[]"}) {
        EXPECT_TRUE(BuildTransactionFromRPCParams(Json(inputs), Json("[]"), UniValue{}, true, 2).vin.empty()) << inputs;
    }
}

TEST_F(RawTransactionBuild, DefaultAndExplicitSequences)
{
    struct Case {
        std::string input;
        std::optional<bool> replaceable;
        std::string locktime;
        uint32_t sequence;
    };
    // Without an explicit sequence, unset or true gives 4294967293, which signals replacement.
    // False gives 4294967295 with lock time 0, but 4294967294 with 500000, because a lock time has
    // no effect when all inputs carry the maximum sequence. An explicit number is kept as given,
    // even the maximum beside a lock time of 500000.
    const std::vector<Case> cases{
        {Input(), std::nullopt, "0", 4294967293},
        {Input(), true, "500000", 4294967293},
        {Input(), false, "0", 4294967295},
        {Input(), false, "500000", 4294967294},
        {Input(R"("vout":1,"sequence":0)"), std::nullopt, "0", 0},
        {Input(R"("vout":1,"sequence":4294967295)"), false, "500000", 4294967295},
        // Only a number counts: a text is ignored and the default applies.
        {Input(R"("vout":1,"sequence":"5")"), false, "0", 4294967295},
        {Input(R"("vout":1,"sequence":"5")"), std::nullopt, "0", 4294967293},
    };
    for (const Case& c : cases) {
        const CMutableTransaction tx{BuildTransactionFromRPCParams(Json("[" + c.input + "]"), Json("{}"), Json(c.locktime), c.replaceable, 2)};
        // This must stop the test, as the first input is read right after it.
        ASSERT_EQ(tx.vin.size(), 1U) << c.input;
        EXPECT_EQ(tx.vin[0].nSequence, c.sequence) << c.input << " locktime " << c.locktime;
        EXPECT_EQ(tx.vin[0].prevout.hash.ToString(), TxidText());
        EXPECT_TRUE(tx.vin[0].scriptSig.empty());
        EXPECT_TRUE(tx.vin[0].scriptWitness.IsNull());
    }
}

TEST_F(RawTransactionBuild, InputFaults)
{
    // A vout that is absent, null or text gets the same missing-key message, since only a number
    // counts. 2147483648 is one more than a signed 32-bit integer holds, so it fails while the
    // number is read, with a plain exception and no error code. The sequence cases lie one step
    // outside the range, at -1 and 4294967296.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[" + Input(R"("vout":0,"sequence":-1)") + "]", SEQUENCE_RANGE},
        {"[" + Input(R"("vout":0,"sequence":4294967296)") + "]", SEQUENCE_RANGE},
        {"[" + Input(R"("vout":"0")") + "]", MISSING_VOUT},
        {"[" + Input(R"("vout":null)") + "]", MISSING_VOUT},
        {"[" + Input(R"("sequence":1)") + "]", MISSING_VOUT},
        {"[" + Input(R"("vout":-1)") + "]", "-8: Invalid parameter, vout cannot be negative"},
        {"[" + Input(R"("vout":2147483648)") + "]", "exception: JSON integer out of range"},
        {R"([{"vout":0}])", "exception: JSON value of type null is not of expected type string"},
        {R"([{"txid":"ab","vout":0}])", "-8: txid must be of length 64 (not 2, for 'ab')"},
        {"[5]", "exception: JSON value of type number is not of expected type object"},
        {R"("x")", "exception: JSON value of type string is not of expected type array"},
    };
    for (const auto& [inputs, outcome] : cases) {
        EXPECT_EQ(Outcome([&] { BuildTransactionFromRPCParams(Json(inputs), Json("{}"), UniValue{}, std::nullopt, 2); }), outcome) << inputs;
    }
}

TEST_F(RawTransactionBuild, InputsAreAppendedOneByOne)
{
    // No duplicate check: one outpoint twice is two inputs.
    const CMutableTransaction twice{BuildTransactionFromRPCParams(Json("[" + Input() + "," + Input() + "]"), Json("{}"), UniValue{}, std::nullopt, 2)};
    ASSERT_EQ(twice.vin.size(), 2U);
    EXPECT_EQ(twice.vin[0].prevout, twice.vin[1].prevout);
    EXPECT_EQ(twice.vin[0].nSequence, twice.vin[1].nSequence);

    // The third of the four inputs fails. The two before it stay in tx, with vout 0 and 3, and the
    // one after it is not reached. A caller that catches the error is therefore left with a partly
    // filled transaction, unlike with the outputs further down.
    CMutableTransaction tx;
    const std::string inputs{"[" + Input() + "," + Input(R"("vout":3)") + "," + Input(R"("vout":-1)") + "," + Input(R"("vout":4)") + "]"};
    EXPECT_NE(Outcome([&] { AppendInputsFromParams(tx, Json(inputs), std::nullopt); }), "ok");
    ASSERT_EQ(tx.vin.size(), 2U);
    EXPECT_EQ(tx.vin[1].prevout.n, 3U);
}

TEST_F(RawTransactionBuild, ReplaceableFlagMustMatchTheSequences)
{
    // 4294967293 is the highest sequence that signals replacement, so 4294967294 lies just above
    // the limit and 4294967295 is the final value.
    const std::string not_signalling{Input(R"("vout":0,"sequence":4294967294)")};
    const std::string final_input{Input(R"("vout":0,"sequence":4294967295)")};
    const std::string signalling{Input(R"("vout":1,"sequence":4294967293)")};
    struct Case {
        std::string inputs;
        std::optional<bool> replaceable;
        std::string outcome;
    };
    // One signalling input is enough: final, signalling, final passes with true. No inputs at all
    // pass too, while two inputs at 4294967294 don't. With false, even sequence 0 is accepted
    // although it signals.
    const std::vector<Case> cases{
        {"[" + not_signalling + "," + not_signalling + "]", true, CONTRADICTION},
        {"[" + final_input + "," + signalling + "," + final_input + "]", true, "ok"},
        {"[]", true, "ok"},
        {"[" + Input(R"("vout":0,"sequence":0)") + "]", false, "ok"},
        // The test runs only when the flag is true.
        {"[" + not_signalling + "]", std::nullopt, "ok"},
        {"[" + not_signalling + "]", false, "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome([&] { BuildTransactionFromRPCParams(Json(c.inputs), Json("{}"), UniValue{}, c.replaceable, 2); }), c.outcome) << c.inputs;
    }
}

TEST_F(RawTransactionBuild, OutputFaultsAppendNothing)
{
    const std::string a{WitnessKeyAddress(0x61)};
    const std::string b{KeyHashAddress(0x62)};
    // The capitals decode to the same destination as a, so comparing the key texts alone would not
    // find this duplicate.
    const std::string a_upper{AsciiToUpper(a)};
    const std::string duplicated{"-8: Invalid parameter, duplicated address: "};
    const std::string one_key{"-8: Invalid parameter, key-value pair must contain exactly one key"};
    // Duplicates are refused within one object and across array elements alike, and "data" may
    // appear only once. An array element must have exactly one key, so none and two give the same
    // message. For data, the value's text is what gets checked: true reads as '1' and null as '',
    // and neither is valid hex. The key is case-sensitive, which makes "DATA" an address.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"null", "-8: Invalid parameter, output argument must be non-null"},
        {R"("x")", "exception: JSON value of type string is not of expected type array"},
        {"5", "exception: JSON value of type number is not of expected type array"},
        {"[5]", "-8: Invalid parameter, key-value pair not an object as expected"},
        {"[{}]", one_key},
        {R"([{")" + a + R"(":1,")" + b + R"(":1}])", one_key},
        {R"({")" + a + R"(":1,")" + a + R"(":2})", duplicated + a},
        {R"([{")" + a + R"(":1},{")" + a + R"(":2}])", duplicated + a},
        // Two texts, one destination: the second key is named.
        {R"({")" + a + R"(":1,")" + a_upper + R"(":2})", duplicated + a_upper},
        {R"({"data":"00","data":"01"})", "-8: Invalid parameter, duplicate key: data"},
        {R"([{"data":"00"},{"data":"00"}])", "-8: Invalid parameter, duplicate key: data"},
        {R"({"data":""})", "-8: Data must be hexadecimal string (not '')"},
        {R"({"data":"0"})", "-8: Data must be hexadecimal string (not '0')"},
        {R"({"data":true})", "-8: Data must be hexadecimal string (not '1')"},
        {R"({"data":null})", "-8: Data must be hexadecimal string (not '')"},
        // Any other key is an address, and its amount is read before the address is judged.
        {R"({"DATA":"00ff"})", "-3: Invalid amount"},
        {R"({"notanaddress":1})", "-5: Invalid Zeltar address: notanaddress"},
        {R"({")" + a + R"(":1,"notanaddress":1})", "-5: Invalid Zeltar address: notanaddress"},
        {R"({")" + a + R"(":-1})", "-3: Amount out of range"},
    };
    for (const auto& [outputs, outcome] : cases) {
        CMutableTransaction tx;
        // The output already present lets the size check show two things: nothing was added, and
        // what was there before the failure remains. This holds even where a good address comes
        // before the bad one.
        tx.vout.emplace_back(5, CScript{} << OP_TRUE);
        EXPECT_EQ(Outcome([&] { AppendOutputsFromParams(tx, Json(outputs)); }), outcome) << outputs;
        EXPECT_EQ(tx.vout.size(), 1U) << outputs;
    }
}

TEST_F(RawTransactionBuild, OutputsFollowMemberOrder)
{
    const std::string a{WitnessKeyAddress(0x61)};
    const std::string b{KeyHashAddress(0x62)};
    // The expected scripts are built from the keys and not from the address texts, so decoding the
    // addresses is tested too.
    const std::string script_a{ScriptHex(GetScriptForDestination(WitnessV0KeyHash{FixedKey(0x61).GetPubKey()}))};
    const std::string script_b{ScriptHex(GetScriptForDestination(PKHash{FixedKey(0x62).GetPubKey()}))};
    // Two hex digits make a byte, so 150 digits are 75 bytes, the longest push with a one-byte
    // length prefix, and 152 digits are 76 bytes, the first that needs OP_PUSHDATA1.
    const std::string bytes75(150, 'e');
    const std::string bytes76(152, 'f');
    // Each output as "script hex/amount", in transaction order.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"[]", {}},
        {"{}", {}},
        {R"({"data":1234})", {"6a021234/0"}},
        {R"({"data":")" + bytes75 + R"("})", {"6a4b" + bytes75 + "/0"}},
        {R"({"data":")" + bytes76 + R"("})", {"6a4c4c" + bytes76 + "/0"}},
        {R"({")" + a + R"(":0})", {script_a + "/0"}},
        {R"({")" + a + R"(":1,"data":"ab",")" + b + R"(":"0.5"})", {script_a + "/100000000", "6a01ab/0", script_b + "/50000000"}},
        {R"([{")" + b + R"(":0.00000001},{"data":"cd"},{")" + a + R"(":2}])", {script_b + "/1", "6a01cd/0", script_a + "/200000000"}},
    };
    for (const auto& [outputs, expected] : cases) {
        const CMutableTransaction tx{BuildTransactionFromRPCParams(UniValue{}, Json(outputs), UniValue{}, std::nullopt, 2)};
        std::vector<std::string> written;
        for (const CTxOut& out : tx.vout) written.push_back(ScriptHex(out.scriptPubKey) + "/" + std::to_string(out.nValue));
        EXPECT_EQ(written, expected) << outputs;
    }
}

TEST_F(RawTransactionBuild, OutputObjectKeepsEqualKeysOfTheArrayForm)
{
    // Joining must not merge the two "x" members: if one replaced the other, an address given
    // twice would no longer be seen as a duplicate by the code that reads the joined object.
    const UniValue joined{OutputParamsToObject(Json(R"([{"x":1},{"data":"00"},{"x":2}])"))};
    EXPECT_EQ(joined.Write(), R"({"x":1,"data":"00","x":2})");
    // The keys are out of alphabetical order on purpose, so sorting them would change the text.
    const UniValue object{Json(R"({"b":1,"a":2})")};
    EXPECT_EQ(OutputParamsToObject(object).Write(), object.Write());
}

} // namespace
