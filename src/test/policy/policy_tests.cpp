/*
 * Pins the standardness rules for transactions, their outputs, the inputs they spend and their
 * witnesses, mostly at the exact value where a verdict flips. Output-side tests edit a transaction
 * that is standard to begin with, while input-side tests let SpentCoins supply both the inputs and
 * the coin view that the check reads. Expected reject reasons and debug texts also fix the order
 * in which the rules are applied. The last test makes memory allocations fail one at a time and
 * expects the exception to reach the caller instead of becoming a verdict.
 */
#include <policy/policy.h>

#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/script/script_test_util.h>
#include <test/util/allocation_counter.h>
#include <test/util/policy_fixtures.h>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

// 3000 per 1000 bytes, so each byte counted by the dust rule costs 3.
const CFeeRate DEFAULT_DUST_RATE{3000, 1000};

using ByteVector = std::vector<unsigned char>;

// A version-1 program of two bytes, which makes the whole script four bytes long.
CScript PayToAnchor() { return WitnessProgram(1, ByteVector{0x4e, 0x73}); }

// Each opcode takes one byte, so `count` is the script's size and, for OP_CHECKSIG, also its
// number of legacy signature operations.
CScript Repeated(opcodetype opcode, size_t count)
{
    CScript script;
    script.insert(script.end(), count, static_cast<unsigned char>(opcode));
    return script;
}

/** A script of `size` OP_1s: spendable, push-only, no witness program, no signature operations. */
CScript FillerScript(size_t size) { return Repeated(OP_1, size); }

// The single input with a default, null outpoint is what makes this a coinbase. It has no coin to
// look up, so tests can pair it with an empty view.
CMutableTransaction Coinbase()
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{}, CScript{} << 1 << 2);
    // With a witness present, a pass in WitnessesAreStandard cannot come from the input being
    // skipped for lack of one.
    tx.vin[0].scriptWitness.stack = {ByteVector(32, 0)};
    tx.vout.emplace_back(50'000, PayToKeyHash());
    return tx;
}

} // namespace

TEST(Dust, ThresholdsAtTheDefaultRate)
{
    struct Case {
        const char* name;
        CScript script;
        CAmount threshold;
    };
    // The threshold is 3 times the serialized output plus an allowance for spending it, 148 bytes
    // or 67 for witness programs. Pay-to-public-key-hash: 8 for the value, 1 for the length and 25
    // of script make 34, and (34 + 148) * 3 = 546. Anchor: (13 + 67) * 3 = 240. From 252 to 253
    // script bytes the length prefix goes from 1 to 3, so 3 bytes are added and the threshold
    // rises by 9. Unspendable scripts have threshold 0.
    const Case cases[] = {
        {"pay-to-public-key-hash", PayToKeyHash(), 546},
        {"pay-to-script-hash", PayToScriptHash(TwoOfThree()), 540},
        {"pay-to-witness-public-key-hash", WitnessProgram(0, ByteVector(20, 1)), 294},
        {"pay-to-witness-script-hash", WitnessProgram(0, ByteVector(32, 1)), 330},
        {"taproot", WitnessProgram(1, ByteVector(32, 1)), 330},
        {"pay-to-anchor", PayToAnchor(), 240},
        {"empty", CScript{}, 471},
        {"252 bytes", FillerScript(252), 1227},
        {"253 bytes: the length prefix grows", FillerScript(253), 1236},
        {"10000 bytes", FillerScript(10'000), 30'477},
        {"10001 bytes: unspendable", FillerScript(10'001), 0},
        {"bare OP_RETURN", CScript{} << OP_RETURN, 0},
        {"OP_RETURN then data", CScript{} << OP_RETURN << ByteVector(40, 7), 0},
        {"OP_RETURN then a non-push", CScript{} << OP_RETURN << OP_CHECKSIG, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DustThreshold(CTxOut{0, c.script}, DEFAULT_DUST_RATE), c.threshold) << c.name;
        // An output worth exactly the threshold is not dust. For the rows with threshold 0, the
        // next line therefore needs a value of -1 to get dust.
        EXPECT_FALSE(IsDustOutput(CTxOut{c.threshold, c.script}, DEFAULT_DUST_RATE)) << c.name;
        EXPECT_TRUE(IsDustOutput(CTxOut{c.threshold - 1, c.script}, DEFAULT_DUST_RATE)) << c.name;
    }
}

TEST(Dust, OutputIndexesAscending)
{
    CMutableTransaction tx;
    const CScript wpkh{WitnessProgram(0, ByteVector(20, 1))};
    // At a threshold of 294, the values at indexes 1, 3 and 4 are dust and 294 itself is not.
    for (CAmount value : {294, 293, 10'000, 0, 1}) tx.vout.emplace_back(value, wpkh);
    // Index 5 holds 0 but is unspendable, so its threshold is 0 and it stays out of the result.
    tx.vout.emplace_back(0, CScript{} << OP_RETURN);
    EXPECT_EQ(DustOutputIndexes(CTransaction{tx}, DEFAULT_DUST_RATE), (std::vector<uint32_t>{1, 3, 4}));
    EXPECT_TRUE(DustOutputIndexes(CTransaction{CMutableTransaction{}}, DEFAULT_DUST_RATE).empty());
}

TEST(IsStandardTransaction, ChecksInOrder)
{
    // One below the 294 threshold of this script.
    const auto dust = [] { return CTxOut{293, WitnessProgram(0, ByteVector(20, 1))}; };
    struct Case {
        const char* name;
        // Applied to a standard transaction, so the edit alone accounts for the verdict.
        std::function<void(CMutableTransaction&)> edit;
        std::string reason; //!< empty: standard
        // Script bytes that the data outputs may use together; nullopt rejects even a bare
        // OP_RETURN.
        std::optional<uint32_t> datacarrier{100'000};
        bool permit_bare_multisig{true};
    };
    // Where two rules could apply, the reason shows which comes first: four-key multisig is
    // "scriptpubkey" whether or not bare multisig is permitted, and version 4 wins over two dust
    // outputs. The weight rows raise the data-carrier budget to 400'000, more than the bytes such
    // a transaction can hold outside its witness, so that limit cannot decide them.
    const Case cases[] = {
        {"version 1", [](auto& tx) { tx.version = 1; }, ""},
        {"version 2", [](auto& tx) { tx.version = 2; }, ""},
        {"version 3", [](auto& tx) { tx.version = 3; }, ""},
        {"version 0", [](auto& tx) { tx.version = 0; }, "version"},
        {"version 4", [](auto& tx) { tx.version = 4; }, "version"},
        {"largest version", [](auto& tx) { tx.version = 0xffffffff; }, "version"},
        {"weight 400000", [](auto& tx) { PadToWeight(tx, 400'000); }, "", 400'000},
        {"weight 400001", [](auto& tx) { PadToWeight(tx, 400'001); }, "tx-size", 400'000},
        {"scriptSig 1650 bytes", [](auto& tx) { tx.vin[0].scriptSig = FillerScript(1650); }, ""},
        {"scriptSig 1651 bytes", [](auto& tx) { tx.vin[0].scriptSig = FillerScript(1651); }, "scriptsig-size"},
        {"short scriptSig with a non-push", [](auto& tx) { tx.vin[0].scriptSig = CScript{} << OP_1 << OP_DUP; },
         "scriptsig-not-pushonly"},
        {"nonstandard output", [](auto& tx) { tx.vout.emplace_back(10'000, CScript{} << OP_DUP); }, "scriptpubkey"},
        {"bare multisig of 4 keys", [](auto& tx) { tx.vout.emplace_back(10'000, BareMultisig(1, 4)); }, "scriptpubkey"},
        {"bare multisig of 4 keys, not permitted", [](auto& tx) { tx.vout.emplace_back(10'000, BareMultisig(1, 4)); },
         "scriptpubkey", 100'000, false},
        {"bare 1-of-3", [](auto& tx) { tx.vout.emplace_back(10'000, BareMultisig(1, 3)); }, ""},
        {"bare 1-of-3, not permitted", [](auto& tx) { tx.vout.emplace_back(10'000, BareMultisig(1, 3)); },
         "bare-multisig", 100'000, false},
        {"no data-carrier budget", [](auto& tx) { tx.vout.emplace_back(0, CScript{} << OP_RETURN); }, "datacarrier",
         std::nullopt},
        {"60 then 30 bytes of a budget of 80",
         [](auto& tx) {
             // Each output fits the budget of 80 alone, but 60 + 30 = 90 does not: the budget is
             // spent across outputs.
             tx.vout.emplace_back(0, NullDataOfSize(60));
             tx.vout.emplace_back(0, NullDataOfSize(30));
         },
         "datacarrier", 80},
        {"80 bytes of a budget of 80", [](auto& tx) { tx.vout.emplace_back(0, NullDataOfSize(80)); }, "", 80},
        {"81 bytes of a budget of 80", [](auto& tx) { tx.vout.emplace_back(0, NullDataOfSize(81)); }, "datacarrier", 80},
        {"one dust output", [&](auto& tx) { tx.vout.push_back(dust()); }, ""},
        {"two dust outputs",
         [&](auto& tx) {
             // A single dust output is tolerated, so it takes a second one to fail.
             tx.vout.push_back(dust());
             tx.vout.push_back(dust());
         },
         "dust"},
        {"version 4 with two dust outputs",
         [&](auto& tx) {
             tx.version = 4;
             tx.vout.push_back(dust());
             tx.vout.push_back(dust());
         },
         "version"},
    };
    for (const Case& c : cases) {
        // Starts afresh for each row, so no edit carries over to the next.
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(SeededOutpoint(1));
        tx.vout.emplace_back(10'000, WitnessProgram(0, ByteVector(20, 1)));
        c.edit(tx);
        // Success must leave the caller's string alone, which an initially empty string could not
        // show.
        std::string reason{"kept"};
        const bool standard{IsStandardTransaction(CTransaction{tx}, c.datacarrier, c.permit_bare_multisig, DEFAULT_DUST_RATE, reason)};
        EXPECT_EQ(standard, c.reason.empty()) << c.name;
        EXPECT_EQ(reason, c.reason.empty() ? "kept" : c.reason) << c.name;
    }
}

TEST(IsStandardOutputScript, MultisigCountsAndKind)
{
    // Starts as a kind that the first call does not produce, so the expectation proves that `kind`
    // is written on failure too.
    OutputScriptKind kind{OutputScriptKind::NULLDATA};
    EXPECT_FALSE(IsStandardOutputScript(CScript{} << OP_DUP, kind));
    EXPECT_EQ(kind, OutputScriptKind::NONSTANDARD);
    EXPECT_TRUE(IsStandardOutputScript(BareMultisig(3, 3), kind));
    EXPECT_EQ(kind, OutputScriptKind::MULTISIG);
    // Four keys are too many to be standard, yet the script is still recognized as multisig.
    // IsStandardTransaction has to use the return value and not the kind alone.
    EXPECT_FALSE(IsStandardOutputScript(BareMultisig(2, 4), kind));
    EXPECT_EQ(kind, OutputScriptKind::MULTISIG);
    // The size of a data output is not judged here; the budget in IsStandardTransaction does that.
    EXPECT_TRUE(IsStandardOutputScript(CScript{} << OP_RETURN << ByteVector(200, 1), kind));
    EXPECT_EQ(kind, OutputScriptKind::NULLDATA);
}

TEST(CheckInputsStandardness, FirstFailureWithItsDebugText)
{
    struct Input {
        CScript spent, script_sig;
    };
    const CScript wpkh{WitnessProgram(0, ByteVector(20, 1))};
    // The hash is that of TwoOfThree, but the rows below push other redeem scripts and still
    // expect a pass: this check does not compare the hash.
    const CScript any_p2sh{PayToScriptHash(TwoOfThree())};
    struct Case {
        const char* name;
        std::vector<Input> inputs;
        std::string debug; //!< empty: valid
    };
    // The witness key-hash script adds no legacy signature operations, so those rows count the
    // scriptSig alone. Over two inputs the spent scripts count as well: 2499 in the scriptSig plus
    // one OP_CHECKSIG in each of the two key-hash outputs gives 2501. For pay-to-script-hash the
    // scriptSig is evaluated first, so a 521-byte push fails with the evaluator's own error, and
    // an empty scriptSig leaves no redeem script to count.
    const Case cases[] = {
        {"2500 legacy sigops", {{wpkh, Repeated(OP_CHECKSIG, 2500)}}, ""},
        {"2501 legacy sigops", {{wpkh, Repeated(OP_CHECKSIG, 2501)}}, "non-witness sigops exceed kep54 limit"},
        {"2501 sigops over two inputs", {{PayToKeyHash(), Repeated(OP_CHECKSIG, 2499)}, {PayToKeyHash(), {}}},
         "non-witness sigops exceed kep54 limit"},
        {"unknown script at input 1", {{wpkh, {}}, {CScript{} << OP_DUP, {}}}, "input 1 script unknown"},
        {"version-2 witness program", {{WitnessProgram(2, ByteVector(20, 1)), {}}}, "input 0 witness program is undefined"},
        {"521-byte push", {{any_p2sh, PushScript(ByteVector(521, 1))}},
         "p2sh scriptsig malformed (input 0: Push value size limit exceeded)"},
        {"empty scriptSig", {{any_p2sh, {}}}, "input 0 P2SH redeemscript missing"},
        {"redeem script with 15 sigops", {{any_p2sh, PushScript(ScriptBytes(Repeated(OP_CHECKSIG, 15)))}}, ""},
        {"redeem script with 16 sigops", {{any_p2sh, PushScript(ScriptBytes(Repeated(OP_CHECKSIG, 16)))}},
         "p2sh redeemscript sigops exceed limit (input 0: 16 > 15)"},
        {"other kinds pass", {{wpkh, {}}, {PayToAnchor(), {}}, {BareMultisig(1, 3), {}}, {WitnessProgram(1, ByteVector(32, 1)), {}}}, ""},
    };
    for (const Case& c : cases) {
        SpentCoins coins;
        CMutableTransaction tx;
        // Spend also makes the coin known to coins.view, so the view must come from the same
        // object as the inputs.
        for (const Input& input : c.inputs) tx.vin.push_back(coins.Spend(input.spent, input.script_sig));
        const TxValidationState state{CheckInputsStandardness(CTransaction{tx}, coins.view)};
        if (c.debug.empty()) {
            EXPECT_TRUE(state.IsValid()) << c.name << ": " << state.ToString();
            continue;
        }
        EXPECT_TRUE(state.IsInvalid()) << c.name;
        EXPECT_EQ(state.GetResult(), TxValidationResult::TX_NONSTANDARD_INPUTS) << c.name;
        // The reject reason is the same for each failing row; the debug text is what tells them
        // apart.
        EXPECT_EQ(state.GetRejectReason(), "bad-txns-nonstandard-inputs") << c.name;
        EXPECT_EQ(state.GetDebugMessage(), c.debug) << c.name;
    }

    SpentCoins none;
    // The view holds no coins, so this passes only because a coinbase is exempt from the lookup.
    EXPECT_TRUE(CheckInputsStandardness(CTransaction{Coinbase()}, none.view).IsValid());
}

TEST(CheckInputsStandardness, ErrorModeStaysWhenTheFailureIsRecorded)
{
    SpentCoins coins;
    CMutableTransaction tx;
    tx.vin.push_back(coins.Spend(CScript{} << OP_DUP));
    const TxValidationState failure{CheckInputsStandardness(CTransaction{tx}, coins.view)};
    TxValidationState state;
    // Error has to come first. The later Invalid still records its result, but must not turn the
    // error into an ordinary rejection.
    state.Error("store failure");
    state.Invalid(failure.GetResult(), failure.GetRejectReason(), failure.GetDebugMessage());
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_NONSTANDARD_INPUTS);
}

TEST(CheckSigopsKEP54DeathTest, CoinbaseStops)
{
    SpentCoins none;
    // Built outside the death statement, so the expected abort can only come from the check
    // itself.
    const CTransaction coinbase{Coinbase()};
    // Unlike CheckInputsStandardness, which accepts a coinbase, this function requires its caller
    // to have sorted coinbases out.
    EXPECT_DEATH(CheckSigopsKEP54(coinbase, none.view), "!tx.IsCoinBase\\(\\)");
}

TEST(WitnessesAreStandard, StackLimitsPerKind)
{
    struct Case {
        std::string name;
        CScript spent, script_sig;
        WitnessItems witness;
        bool standard;
    };
    std::vector<Case> cases;
    // Pay-to-witness-script-hash, bare and wrapped in pay-to-script-hash alike.
    const CScript p2wsh{WitnessProgram(0, ByteVector(32, 3))};
    const auto small_items = [](size_t count, size_t size) { return WitnessItems(count, ByteVector(size, 1)); };
    // Pay-to-witness-script-hash takes the last stack item as its script, so the script is
    // appended after the other items and is not counted among them: the stack with 100 items holds
    // 101 elements.
    const auto with_script = [](WitnessItems items, size_t script_size) {
        items.push_back(ByteVector(script_size, 0x51));
        return items;
    };
    // When wrapped, the program travels as the redeem script pushed by the scriptSig, and the same
    // limits hold: 3600 script bytes, 100 items and 80 bytes per item.
    for (bool wrapped : {false, true}) {
        const std::string kind{wrapped ? "wrapped p2wsh: " : "p2wsh: "};
        const CScript spent{wrapped ? PayToScriptHash(p2wsh) : p2wsh};
        const CScript sig{wrapped ? PushScript(ScriptBytes(p2wsh)) : CScript{}};
        cases.push_back({kind + "3600-byte script", spent, sig, with_script({}, 3600), true});
        cases.push_back({kind + "3601-byte script", spent, sig, with_script({}, 3601), false});
        cases.push_back({kind + "100 items", spent, sig, with_script(small_items(100, 1), 10), true});
        cases.push_back({kind + "101 items", spent, sig, with_script(small_items(101, 1), 10), false});
        cases.push_back({kind + "80-byte items", spent, sig, with_script(small_items(3, 80), 10), true});
        cases.push_back({kind + "an 81-byte item", spent, sig, with_script(small_items(3, 81), 10), false});
    }
    // Taproot script path: [items..., script, control block].
    const CScript taproot{WitnessProgram(1, ByteVector(32, 4))};
    // The control block is 33 bytes long and starts with the leaf byte. The lowest bit of that
    // byte is not part of the leaf version: 0xc1 counts as 0xc0 and gets the 80-byte item limit,
    // whereas 0xc2 is another version and has no such limit.
    const auto script_path = [](size_t item_size, unsigned char leaf) {
        ByteVector control(33, 0x02);
        control[0] = leaf;
        return WitnessItems{ByteVector(item_size, 1), ByteVector{0x51}, control};
    };
    cases.push_back({"tapscript 0xc0, 80-byte item", taproot, {}, script_path(80, 0xc0), true});
    cases.push_back({"tapscript 0xc0, 81-byte item", taproot, {}, script_path(81, 0xc0), false});
    cases.push_back({"tapscript 0xc1, 81-byte item", taproot, {}, script_path(81, 0xc1), false});
    cases.push_back({"leaf 0xc2, 81-byte item", taproot, {}, script_path(81, 0xc2), true});
    // With at least two items, a last item starting with 0x50 is an annex, which is nonstandard.
    cases.push_back({"annex", taproot, {}, {ByteVector(64, 1), ByteVector{0x50, 1}}, false});
    // Two items mean a script path, and an empty control block has no leaf byte to read.
    cases.push_back({"empty last item", taproot, {}, {ByteVector(64, 1), ByteVector{}}, false});
    cases.push_back({"key path", taproot, {}, {ByteVector(64, 1)}, true});
    // An 81-byte item passes, because the taproot limits apply to the bare program and not to one
    // inside pay-to-script-hash.
    cases.push_back({"wrapped version-1 program", PayToScriptHash(taproot), PushScript(ScriptBytes(taproot)), script_path(81, 0xc0), true});
    cases.push_back({"anchor with a witness", PayToAnchor(), {}, {ByteVector{1}}, false});
    cases.push_back({"anchor without a witness", PayToAnchor(), {}, {}, true});
    // The empty scriptSig leaves no redeem script on the stack, so there is no program that the
    // witness could belong to.
    cases.push_back({"p2sh with a witness, empty stack", PayToScriptHash(p2wsh), {}, {ByteVector{1}}, false});
    // A witness is accepted only where a witness program is being spent; a multisig redeem script
    // is none.
    cases.push_back({"p2sh of a non-program", PayToScriptHash(TwoOfThree()), PushScript(ScriptBytes(TwoOfThree())), {ByteVector{1}}, false});
    cases.push_back({"witness on a key-hash output", PayToKeyHash(), {}, {ByteVector{1}}, false});
    cases.push_back({"other versions: no limits", WitnessProgram(2, ByteVector(32, 1)), {}, with_script(small_items(200, 100), 5000), true});

    for (const Case& c : cases) {
        SpentCoins coins;
        CMutableTransaction tx;
        tx.vin.push_back(coins.Spend(PayToKeyHash())); // an input without a witness is skipped
        tx.vin.push_back(coins.Spend(c.spent, c.script_sig, c.witness));
        EXPECT_EQ(WitnessesAreStandard(CTransaction{tx}, coins.view), c.standard) << c.name;
    }

    SpentCoins none;
    // Neither the coinbase nor a transaction without inputs needs a coin, so the empty view is
    // enough.
    EXPECT_TRUE(WitnessesAreStandard(CTransaction{Coinbase()}, none.view));
    EXPECT_TRUE(WitnessesAreStandard(CTransaction{CMutableTransaction{}}, none.view));
}

TEST(SpendsNonAnchorWitnessOutput, WitnessProgramsBareOrWrapped)
{
    const CScript wpkh{WitnessProgram(0, ByteVector(20, 1))};
    struct Case {
        const char* name;
        std::vector<std::pair<CScript, CScript>> inputs; //!< spent script, scriptSig
        bool expected;
    };
    // The anchor exemption covers the bare output alone: the same program as a redeem script
    // counts as a witness output. A scriptSig that fails to evaluate yields no redeem script and
    // hence false. The second row puts its witness output last, so the scan has to go on past the
    // anchor and the key hash.
    const Case cases[] = {
        {"only anchors", {{PayToAnchor(), {}}, {PayToAnchor(), {}}}, false},
        {"one witness key hash", {{PayToAnchor(), {}}, {PayToKeyHash(), {}}, {wpkh, {}}}, true},
        {"redeem script a witness program", {{PayToScriptHash(wpkh), PushScript(ScriptBytes(wpkh))}}, true},
        {"redeem script an anchor program", {{PayToScriptHash(PayToAnchor()), PushScript(ScriptBytes(PayToAnchor()))}}, true},
        {"redeem script not a program", {{PayToScriptHash(TwoOfThree()), PushScript(ScriptBytes(TwoOfThree()))}}, false},
        {"p2sh with a failing scriptSig", {{PayToScriptHash(wpkh), PushScript(ByteVector(521, 1))}}, false},
    };
    for (const Case& c : cases) {
        SpentCoins coins;
        CMutableTransaction tx;
        for (const auto& [spent, sig] : c.inputs) tx.vin.push_back(coins.Spend(spent, sig));
        EXPECT_EQ(SpendsNonAnchorWitnessOutput(CTransaction{tx}, coins.view), c.expected) << c.name;
    }
    SpentCoins none;
    EXPECT_FALSE(SpendsNonAnchorWitnessOutput(CTransaction{Coinbase()}, none.view));
    EXPECT_FALSE(SpendsNonAnchorWitnessOutput(CTransaction{CMutableTransaction{}}, none.view));
}

TEST(StandardnessChecks, OutOfMemoryIsNeverAVerdict)
{
    if (!ALLOCATIONS_COUNTED) GTEST_SKIP() << "the sanitizer's runtime owns operator new: no allocation is counted";
    // Pay-to-script-hash spends, so each check runs the scriptSig through the evaluator.
    SpentCoins coins;
    const CScript wsh{WitnessProgram(0, ByteVector(32, 3))};
    CMutableTransaction mtx;
    mtx.vin.push_back(coins.Spend(PayToScriptHash(wsh), PushScript(ScriptBytes(wsh)), {ByteVector(10, 1), ByteVector(30, 0x51)}));
    // No witness here, so this input counts as a plain pay-to-script-hash spend in the checks.
    mtx.vin.push_back(coins.Spend(PayToScriptHash(TwoOfThree()), CScript{} << OP_0 << ByteVector(72, 1) << ScriptBytes(TwoOfThree())));
    const CTransaction tx{mtx};

    const std::function<bool()> checks[] = {
        [&] { return CheckInputsStandardness(tx, coins.view).IsValid(); },
        [&] { return WitnessesAreStandard(tx, coins.view); },
        [&] { return SpendsNonAnchorWitnessOutput(tx, coins.view); },
    };
    for (size_t check = 0; check < std::size(checks); ++check) {
        // The answer with no failure injected, which the last round below has to reproduce.
        const bool verdict{checks[check]()};
        EXPECT_TRUE(verdict) << check;
        int throws{0};
        // Fails the first allocation, then the second, and so on. A check that makes three
        // allocations throws for n = 1, 2 and 3 and completes at n = 4, which ends the loop.
        for (uint64_t n = 1;; ++n) {
            bool result{false};
            bool threw{false};
            // The position is absolute, hence the current count plus n. Arming it right before the
            // call keeps the test's own allocations out of the count.
            FailThreadAllocationAt(ThreadAllocationCount() + n);
            try {
                result = checks[check]();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            // Disarms before the expectations run, since these may allocate as well.
            FailThreadAllocationAt(0);
            if (!threw) {
                // A check that caught the exception and answered anyway would end up here, and a
                // changed answer would show.
                EXPECT_EQ(result, verdict) << "check " << check << ", allocation " << n;
                break;
            }
            ++throws;
        }
        // Without at least one throw, the check would not have allocated and the loop would have
        // proved nothing.
        EXPECT_GT(throws, 0) << check;
    }
}
