// The shared RPC parameter parsers: every fixed error code and text, in the order the checks run.
#include <rpc/util.h>

#include <addresstype.h>
#include <chainparams.h>
#include <key.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <test/data/kep32_texts.h>
#include <test/script/signing_test_util.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <script/descriptor.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace {

/** The parsed JSON text; fails the test when it does not parse. */
UniValue Json(const std::string& text)
{
    UniValue value;
    // The failure is recorded but does not stop the test, so the value is returned even when the
    // text did not parse.
    EXPECT_TRUE(value.Read(text)) << text;
    return value;
}

/** What a parser call gives: its value as text, "code: message" for an RPC error, or the exception text. */
std::string Outcome(const std::function<std::string()>& call)
{
    // RPC errors are thrown as UniValue objects, which do not derive from std::exception, so they
    // need a handler of their own. The "exception: " prefix keeps plain JSON type errors distinct
    // from errors that carry an RPC code.
    try {
        return call();
    } catch (const UniValue& error) {
        return std::to_string(error["code"].GetInt<int>()) + ": " + error["message"].GetStr();
    } catch (const std::exception& e) {
        return std::string{"exception: "} + e.what();
    }
}

// Turns numbers into text so that values and errors can be compared as strings in the same table.
std::string Text(int64_t number) { return std::to_string(number); }

TEST(RPCParsers, ScalarParameters)
{
    // This text has two defects, 63 characters and a non-hex digit, and so shows which check runs
    // first: the length is reported. The next one has the right length, which leaves only the
    // digit to complain about.
    const std::string short_text{std::string(62, '0') + "g"};
    const std::string one_g{std::string(63, '0') + "g"};
    const std::string type_error{"exception: JSON value of type number is not of expected type string"};
    const std::string max_target_error{"-8: Invalid conf_target, must be between 1 and 1008"};
    struct Case {
        std::string label;
        std::function<std::string()> call;
        std::string expected;
    };
    // Each call is wrapped in a function so that it runs inside Outcome, where its exception can
    // be caught. Hash text is in reversed byte order, so a final "1" lands in byte 0, while hex
    // data keeps its order. A number or null given as hex data is reported like an empty text, not
    // as a wrong type. Amounts are scaled by their decimals: 21000000 with eight gives
    // 2100000000000000, and "1.234" with three gives 1234. For the combined sighash name, 1 and
    // 128 make 129.
    const std::vector<Case> cases{
        {"hash: length before hex", [&] { return ParseHashParam(UniValue{short_text}, "txid").ToString(); },
         "-8: txid must be of length 64 (not 63, for '" + short_text + "')"},
        {"hash: one g", [&] { return ParseHashParam(UniValue{one_g}, "txid").ToString(); }, "-8: txid must be hexadecimal string (not '" + one_g + "')"},
        {"hash: upper case", [] { return ParseHashParam(UniValue{std::string(64, 'A')}, "txid").ToString(); }, std::string(64, 'a')},
        {"hash: last digits are byte 0", [] { return Text(ParseHashParam(UniValue{std::string(63, '0') + "1"}, "txid").data()[0]); }, "1"},
        {"hash: not a text", [] { return ParseHashParam(Json("5"), "txid").ToString(); }, type_error},
        {"hash field: missing member", [] { return ParseHashField(Json("{}"), "txid").ToString(); },
         "exception: JSON value of type null is not of expected type string"},
        {"hex: number", [] { return HexEncode(ParseHexParam(Json("5"), "data")); }, "-8: data must be hexadecimal string (not '')"},
        {"hex: null", [] { return HexEncode(ParseHexParam(UniValue{}, "data")); }, "-8: data must be hexadecimal string (not '')"},
        {"hex: empty", [] { return HexEncode(ParseHexParam(UniValue{""}, "data")); }, "-8: data must be hexadecimal string (not '')"},
        {"hex: odd length", [] { return HexEncode(ParseHexParam(UniValue{"abc"}, "data")); }, "-8: data must be hexadecimal string (not 'abc')"},
        {"hex: prefix", [] { return HexEncode(ParseHexParam(UniValue{"0x00"}, "data")); }, "-8: data must be hexadecimal string (not '0x00')"},
        {"hex: bytes in order", [] { return HexEncode(ParseHexParam(UniValue{"00Ff"}, "data")); }, "00ff"},
        {"hex field: missing member", [] { return HexEncode(ParseHexField(Json("{}"), "data")); }, "-8: data must be hexadecimal string (not '')"},
        {"amount: smallest number", [] { return Text(ParseAmountParam(Json("0.00000001"))); }, "1"},
        {"amount: smallest text", [] { return Text(ParseAmountParam(UniValue{"0.00000001"})); }, "1"},
        {"amount: below the unit", [] { return Text(ParseAmountParam(Json("0.000000001"))); }, "-3: Invalid amount"},
        {"amount: bool", [] { return Text(ParseAmountParam(Json("true"))); }, "-3: Amount is not a number or string"},
        {"amount: negative", [] { return Text(ParseAmountParam(Json("-1"))); }, "-3: Amount out of range"},
        {"amount: above the supply", [] { return Text(ParseAmountParam(Json("21000001"))); }, "-3: Amount out of range"},
        {"amount: the whole supply", [] { return Text(ParseAmountParam(Json("21000000"))); }, "2100000000000000"},
        {"amount: three decimals", [] { return Text(ParseAmountParam(UniValue{"1.234"}, 3)); }, "1234"},
        {"fee rate: just below a coin", [] { return Text(ParseFeeRateParam(Json("0.99999999")).GetFeePerK()); }, "99999999"},
        {"fee rate: one coin", [] { return Text(ParseFeeRateParam(Json("1")).GetFeePerK()); },
         "-8: Fee rates larger than or equal to 1ZLT/kvB are not accepted"},
        {"fee rate: one coin as 1.0", [] { return Text(ParseFeeRateParam(Json("1.0")).GetFeePerK()); },
         "-8: Fee rates larger than or equal to 1ZLT/kvB are not accepted"},
        {"verbosity: null", [] { return Text(ParseVerbosityParam(UniValue{}, 2, false)); }, "2"},
        {"verbosity: true allowed", [] { return Text(ParseVerbosityParam(Json("true"), 0, true)); }, "1"},
        {"verbosity: false allowed", [] { return Text(ParseVerbosityParam(Json("false"), 2, true)); }, "0"},
        {"verbosity: true refused", [] { return Text(ParseVerbosityParam(Json("true"), 0, false)); },
         "-3: Verbosity was boolean but only integer allowed"},
        {"verbosity: fraction", [] { return Text(ParseVerbosityParam(Json("2.5"), 0, true)); }, "exception: JSON integer out of range"},
        {"verbosity: unbounded", [] { return Text(ParseVerbosityParam(Json("7"), 0, true)); }, "7"},
        {"conf target: zero", [] { return Text(ParseConfTargetParam(Json("0"), 1008)); }, max_target_error},
        {"conf target: negative", [] { return Text(ParseConfTargetParam(Json("-1"), 1008)); }, max_target_error},
        {"conf target: past the max", [] { return Text(ParseConfTargetParam(Json("1009"), 1008)); }, max_target_error},
        {"conf target: the max", [] { return Text(ParseConfTargetParam(Json("1008"), 1008)); }, "1008"},
        {"sighash: combined name", [] { return Text(*ParseSighashParam(UniValue{"ALL|ANYONECANPAY"})); }, "129"},
        {"sighash: default", [] { return Text(*ParseSighashParam(UniValue{"DEFAULT"})); }, "0"},
        {"sighash: lower case", [] { return Text(*ParseSighashParam(UniValue{"all"})); }, "-8: 'all' is not a valid sighash parameter."},
        {"sighash: null", [] { return ParseSighashParam(UniValue{}).has_value() ? "set" : "empty"; }, "empty"},
    };
    // The label is printed on a mismatch, because the function in a case cannot be shown.
    for (const Case& c : cases) EXPECT_EQ(Outcome(c.call), c.expected) << c.label;
}

TEST(RPCParsers, RangeParameter)
{
    const std::string too_high{"-8: End of range is too high"};
    const std::string shape{"-8: Range must be specified as end or as [begin,end]"};
    // A single number is the end of a range that begins at 0, so "-5" fails on its end and not on
    // the rule about negative begins. Both ends are included and at most 1000000 positions are
    // allowed: 0-999999 and 1-1000000 have exactly that many, while 0-1000000 has one more and is
    // refused. Numbers given as text do not count as a valid shape.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"5", "0-5"},
        {"[2,2]", "2-2"},
        {"[3,2]", "-8: Range specified as [begin,end] must not have begin after end"},
        {"[-1,5]", "-8: Range should be greater or equal than 0"},
        {"-5", too_high},
        {"2147483648", too_high},
        {"999999", "0-999999"},
        {"1000000", "-8: Range is too large"},
        {"[1,1000000]", "1-1000000"},
        {"[1,2,3]", shape},
        {R"("5")", shape},
        {R"([1,"2"])", shape},
    };
    for (const auto& [json, expected] : cases) {
        // The pair is joined as "begin-end" inside the call, so a thrown error takes the place of
        // the whole text.
        EXPECT_EQ(Outcome([&] {
                      const auto [begin, end]{ParseRangeParam(Json(json))};
                      return Text(begin) + "-" + Text(end);
                  }),
                  expected)
            << json;
    }
}

TEST(RPCParsers, PublicKeys)
{
    // The text has 66 hex digits, or 33 bytes, so it passes the digit and length checks. The
    // leading 05 is not a valid public key prefix, which leaves the validity check to refuse it.
    const std::string bad_point{"05" + std::string(64, '1')};
    EXPECT_EQ(Outcome([&] { return HexEncode(ParsePubKeyHex(bad_point)); }), "-5: Pubkey \"" + bad_point + "\" must be cryptographically valid.");
    // 64 digits are 32 bytes, one too few for a compressed key, and the length is reported before
    // validity is considered.
    const std::string short_key{std::string(64, '1')};
    EXPECT_EQ(Outcome([&] { return HexEncode(ParsePubKeyHex(short_key)); }), "-5: Pubkey \"" + short_key + "\" must have a length of either 33 or 65 bytes");
    // "0x02" would also have the wrong length, but the hex check comes first.
    EXPECT_EQ(Outcome([] { return HexEncode(ParsePubKeyHex("0x02")); }), "-5: Pubkey \"0x02\" must be a hex string");
    // Covers both accepted lengths, 33 bytes compressed and 65 bytes uncompressed, and checks that
    // the key comes back unchanged.
    for (const bool compressed : {true, false}) {
        const CPubKey key{FixedKey(1, compressed).GetPubKey()};
        EXPECT_EQ(ParsePubKeyHex(HexEncode(key)), key);
    }
}

// Gives the same distinct keys on each run by numbering them from 1. The number is cast to
// unsigned char, so a count above 255 would begin to repeat values.
std::vector<CPubKey> Keys(size_t count, bool compressed)
{
    std::vector<CPubKey> keys;
    for (size_t i{0}; i < count; ++i) keys.push_back(FixedKey(static_cast<unsigned char>(i + 1), compressed).GetPubKey());
    return keys;
}

// Reports only whether building succeeds. The keystore and script are local and dropped, so tests
// that inspect them call the builder themselves.
std::string MultisigOutcome(int required, const std::vector<CPubKey>& keys, OutputType type)
{
    FlatSigningProvider keystore;
    CScript script;
    return Outcome([&] { return GetScriptForDestination(BuildMultisigDestination(required, keys, type, keystore, script)).size() > 0 ? "ok" : ""; });
}

TEST(RPCParsers, MultisigRefusals)
{
    // With zero required and no keys, the complaint is about the required number.
    EXPECT_EQ(MultisigOutcome(0, {}, OutputType::LEGACY), "-8: a multisignature address must require at least one key to redeem");
    EXPECT_EQ(MultisigOutcome(3, Keys(2, true), OutputType::LEGACY), "-8: not enough keys supplied (got 2 keys, but need at least 3 to redeem)");
    // One signature out of 21 keys is enough to pass the first two checks, so only the limit of 20
    // keys can refuse this.
    EXPECT_EQ(MultisigOutcome(1, Keys(21, true), OutputType::LEGACY),
              "-8: Number of keys involved in the multisignature address creation > 20\nReduce the number");

    // Sixteen uncompressed keys turn a witness request into a legacy script, which is too large.
    FlatSigningProvider keystore;
    CScript script;
    // Each uncompressed key takes 65 bytes plus a length byte, so 16 of them need 1056. The two
    // counts and the final opcode add three, which gives the 1059 in the message, above the 520
    // bytes allowed for a legacy redeem script.
    const std::vector<CPubKey> uncompressed{Keys(16, false)};
    EXPECT_EQ(Outcome([&] { return GetScriptForDestination(BuildMultisigDestination(1, uncompressed, OutputType::BECH32, keystore, script)).size() > 0 ? "ok" : ""; }),
              "-8: redeemScript exceeds size limit: 1059 > 520");
    EXPECT_EQ(script, GetScriptForMultisig(1, uncompressed)); // already written when refused
    // The refusal comes before anything is stored, so a failed call leaves no script in the
    // keystore.
    EXPECT_TRUE(keystore.scripts.empty());
}

TEST(RPCParsers, MultisigDestinations)
{
    // Fifteen compressed keys come close to the legacy limit without passing it: 15 times 34 bytes
    // plus 3 is 513. A sixteenth would make it 547 and the legacy case would fail.
    const std::vector<CPubKey> keys{Keys(15, true)};
    const CScript expected_script{GetScriptForMultisig(2, keys)};
    ASSERT_LT(expected_script.size(), 520U);
    // The output script that pays to the hash of the multisig script. In the wrapped form this
    // script, and not the multisig script, is what the outer hash covers.
    const CScript witness_program{GetScriptForDestination(WitnessV0ScriptHash{expected_script})};
    struct Case {
        OutputType type;
        CTxDestination expected;
        std::vector<CScript> stored;
    };
    // The witness types store two scripts, because a signer has to get from the witness program to
    // the multisig script behind it. The legacy type needs only the multisig script.
    const std::vector<Case> cases{
        {OutputType::LEGACY, ScriptHash{expected_script}, {expected_script}},
        {OutputType::BECH32, WitnessV0ScriptHash{expected_script}, {expected_script, witness_program}},
        {OutputType::P2SH_SEGWIT, ScriptHash{witness_program}, {expected_script, witness_program}},
    };
    for (const Case& c : cases) {
        FlatSigningProvider keystore;
        CScript script;
        // The destination depends on the type, but the script handed back is the same multisig
        // script in all three cases.
        EXPECT_EQ(BuildMultisigDestination(2, keys, c.type, keystore, script), c.expected) << FormatOutputType(c.type);
        EXPECT_EQ(script, expected_script);
        // Comparing the size as well as the members shows that nothing beyond the listed scripts
        // was stored.
        EXPECT_EQ(keystore.scripts.size(), c.stored.size());
        for (const CScript& stored : c.stored) EXPECT_TRUE(keystore.scripts.contains(CScriptID{stored}));
    }
    // One uncompressed key among compressed ones makes a witness request legacy.
    std::vector<CPubKey> mixed{Keys(2, true)};
    // Number 9 lies outside the numbers used by Keys(2, true), so the third key is a different
    // one.
    mixed.push_back(FixedKey(9, false).GetPubKey());
    FlatSigningProvider keystore;
    CScript script;
    const CTxDestination mixed_dest{BuildMultisigDestination(1, mixed, OutputType::BECH32, keystore, script)};
    // The expected hash is built from the script the call returned, so this checks the type of the
    // destination and that the two outputs belong together.
    EXPECT_EQ(mixed_dest, CTxDestination{ScriptHash{script}});
}

TEST(RPCParsers, ObjectKeyTypes)
{
    // The map is sorted, so fields are examined as a, b, c whatever their order in the JSON text.
    // Field c accepts any type, but it still has to be present unless nulls are allowed.
    const std::map<std::string, ExpectedJSONType> expected{
        {"a", {.m_any_type = false, .m_type = UniValue::VSTR}},
        {"b", {.m_any_type = false, .m_type = UniValue::VNUM}},
        {"c", {.m_any_type = true}},
    };
    // Puts a text of its own in place of the missing return value, so that success can be compared
    // like an error.
    const auto check{[&](const std::string& json, bool allow_null, bool strict) {
        return Outcome([&] {
            CheckObjectKeyTypes(Json(json), expected, allow_null, strict);
            return std::string{"ok"};
        });
    }};
    // Both a and b have the wrong type and b comes first in the text, yet a is reported, since the
    // expected fields set the order.
    EXPECT_EQ(check(R"({"b":"x","a":5,"c":1})", false, false), "-3: JSON value of type number for field a is not of expected type string");
    EXPECT_EQ(check(R"({"a":"x","c":[]})", false, false), "-3: Missing b");
    EXPECT_EQ(check(R"({"a":"x","b":1})", false, false), "-3: Missing c");
    // Allowing null also allows a field to be absent, so an empty object passes.
    EXPECT_EQ(check("{}", true, false), "ok");
    EXPECT_EQ(check(R"({"a":null,"b":null})", true, true), "ok");
    // A null counts as missing when nulls are not allowed, even for a field of any type. It is
    // reported ahead of the unexpected z because strict checking comes after the expected fields.
    EXPECT_EQ(check(R"({"z":1,"a":"x","b":1,"c":null})", false, true), "-3: Missing c");
    EXPECT_EQ(check(R"({"z":1,"a":5})", true, true), "-3: JSON value of type number for field a is not of expected type string");
    // Unexpected keys are reported in the order of the JSON text: z is named although y sorts
    // before it. Without strict checking, the same object passes below.
    EXPECT_EQ(check(R"({"z":1,"y":2,"a":"x"})", true, true), "-3: Unexpected key z");
    EXPECT_EQ(check(R"({"z":1,"y":2,"a":"x"})", true, false), "ok");
}

TEST(RPCParsers, ScanObjects)
{
    // The chain has to be selected before parsing, since the encoding of extended keys depends on
    // it.
    SelectChainParams(ChainType::MAIN);
    const std::string xpub{KEP32_TEXTS[0].ext_pub};
    // The last step is a wildcard without hardening, so each position can be derived from the
    // public key alone.
    const std::string ranged{"pkh(" + xpub + "/0/*)"};
    const std::string fixed{"pkh(" + HexEncode(FixedKey(1).GetPubKey()) + ")"};
    // Each call gets a fresh provider, so no case can profit from keys or scripts left by an
    // earlier one. Errors are passed on; count, below, turns them into text.
    const auto scripts = [](const std::string& json, bool expand_private = false) {
        FlatSigningProvider provider;
        return ExpandScanDescriptor(Json(json), provider, expand_private);
    };
    const auto count = [&](const std::string& json) { return Outcome([&] { return Text(scripts(json).size()); }); };
    // A range on a descriptor without a wildcard is ignored and gives one script. A wildcard
    // without a range covers 0 to 1000, hence 1001 scripts, and [7,9] includes both ends, hence
    // three. The hardened step 0h parses but cannot be derived from a public key, so it fails
    // later than a malformed descriptor does and with another message.
    const struct {
        std::string json;
        std::string expected;
    } cases[]{
        {R"({"desc":")" + fixed + R"(","range":100})", "1"},
        {"\"" + ranged + "\"", "1001"},
        {R"({"desc":")" + ranged + R"(","range":[7,9]})", "3"},
        {"42", "-8: Scan object needs to be either a string or an object"},
        {"{}", "-8: Descriptor needs to be provided in scan object"},
        {R"({"desc":null})", "-8: Descriptor needs to be provided in scan object"},
        {R"({"desc":")" + ranged + R"(","range":[3,2]})", "-8: Range specified as [begin,end] must not have begin after end"},
        {"\"pkh(xpub)\"", "-5: pkh(): key 'xpub' is not valid"},
        {"\"sh(multi(1," + HexEncode(FixedKey(1).GetPubKey()) + "))}\"", "-5: Invalid descriptor"},
        {"\"pkh(" + xpub + "/0h/*)\"", "-5: Cannot derive script without private keys: 'pkh(" + xpub + "/0h/*)'"},
    };
    for (const auto& c : cases) EXPECT_EQ(count(c.json), c.expected) << c.json;

    // Grouped by position: a sub-range picks the same scripts out of the full range.
    const auto all{scripts("\"" + ranged + "\"")};
    const auto part{scripts(R"({"desc":")" + ranged + R"(","range":[7,9]})")};
    ASSERT_EQ(part.size(), 3U);
    // The iterator range excludes its end, so +7 to +10 selects positions 7, 8 and 9.
    EXPECT_EQ(part, std::vector<CScript>(all.begin() + 7, all.begin() + 10));
    // If neighbouring positions gave equal scripts, the comparison above would prove nothing about
    // their order.
    EXPECT_NE(all[7], all[8]);

    // The derived private keys enter the provider only when asked for (the parse itself adds the root).
    const std::string prv_scan{"{\"desc\":\"pkh(" + std::string{KEP32_TEXTS[0].ext_prv} + "/0/*)\",\"range\":[0,1]}"};
    // Indexed by the bool itself: element 0 holds the count without private expansion and element
    // 1 the count with it.
    std::array<size_t, 2> key_counts{};
    for (const bool expand_private : {false, true}) {
        FlatSigningProvider provider;
        // The scripts are the same in number either way, so the flag affects only what enters the
        // provider.
        EXPECT_EQ(ExpandScanDescriptor(Json(prv_scan), provider, expand_private).size(), 2U);
        key_counts[expand_private] = provider.keys.size();
    }
    // The range [0,1] has two positions, so two derived keys are added to what parsing alone
    // leaves there.
    EXPECT_EQ(key_counts[1], key_counts[0] + 2);
}

TEST(RPCParsers, DescriptorErrorsAreNeverEmpty)
{
    // Both the address and the extended key texts are tied to the selected chain.
    SelectChainParams(ChainType::MAIN);
    const std::string key{HexEncode(FixedKey(1).GetPubKey())};
    const std::string address{EncodeDestination(PKHash{FixedKey(1).GetPubKey()})};
    // The address is valid in each case, so the second fails only through its extra parenthesis
    // and the last only through the demanded checksum. The bad key shows that a specific message
    // is kept and not replaced by the general one.
    const struct {
        std::string text;
        bool require_checksum;
        std::string expected;
    } cases[]{
        {"addr(" + address + ")", false, "1"},
        {"addr(" + address + "))", false, "Invalid descriptor"},
        {"sh(multi(1," + key + "))}", false, "Invalid descriptor"},
        {"pkh(xpub)", false, "pkh(): key 'xpub' is not valid"},
        {"addr(" + address + ")", true, "Missing checksum"},
    };
    for (const auto& c : cases) {
        FlatSigningProvider provider;
        // Starts with old text so that a parser that leaves the string alone is noticed, on
        // success as well as on failure.
        std::string error{"left from before"};
        const auto descs{ParseRPCDescriptor(c.text, provider, error, c.require_checksum)};
        // On success the error is appended to the number of descriptors, so the expected "1"
        // matches only when the old text has been cleared.
        EXPECT_EQ(descs.empty() ? error : Text(static_cast<int64_t>(descs.size())) + error, c.expected) << c.text;
    }
}

} // namespace
