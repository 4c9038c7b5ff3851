/*
 * Checks the records that describe RPC methods, and the free helpers that turn destinations,
 * warnings, errors and compact targets into results. Scalar, Options and Method build small
 * descriptions without a handler, since these tests examine the description itself and dispatch no
 * request. A broken rule in a description surfaces as NonFatalCheckError while the object is being
 * built, so construction alone is often the whole test. JSON is mostly compared as written text,
 * which pins the order of keys along with their values. The process-wide state touched is the
 * selected chain, which the first test leaves at regtest, and a call counter that its test resets
 * before use.
 */
#include <rpc/util.h>

#include <chain.h>
#include <chainparams.h>
#include <key_io.h>
#include <pubkey.h>
#include <rpc/protocol.h>
#include <test/util/error_text.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(RpcExampleAddresses, LookLikeMainKeyHashAddressesButNeverDecode)
{
    EXPECT_NE(RPC_EXAMPLE_ADDRESSES[0], RPC_EXAMPLE_ADDRESSES[1]);
    // The addresses are constants, so they must fail to decode whichever network is selected.
    // Selecting a chain is global, and the last one in this list stays selected afterwards.
    for (const auto chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::TESTNET4, ChainType::SIGNET, ChainType::REGTEST}) {
        SelectChainParams(chain);
        for (const std::string_view address : RPC_EXAMPLE_ADDRESSES) {
            // A bech32 address for a 20-byte witness program with a two-letter prefix has 42
            // characters: 2 for the prefix, 1 separator, 1 for the version, 32 for the program and
            // 6 for the checksum.
            EXPECT_EQ(address.size(), 42u);
            EXPECT_TRUE(address.starts_with("zt1q"));
            EXPECT_FALSE(IsValidDestination(DecodeDestination(std::string{address}))) << address;
        }
    }
}

using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED{RPCArg::Presence::REQUIRED};
constexpr auto MAY_OMIT{RPCArg::Presence::MAY_OMIT};

// Suits the non-composite types alone: this constructor takes no inner list, and RPCArg throws for
// an object or array type built that way.
RPCArg Scalar(std::string names, Type type = Type::STR, RPCArg::Fallback fallback = REQUIRED, RPCArgOptions opts = {})
{
    return RPCArg{std::move(names), type, std::move(fallback), "d", std::move(opts)};
}

// The options object itself may be omitted. Its members keep whatever fallback they were given,
// which is what the name and lookup rules below act on.
RPCArg Options(std::string names, std::vector<RPCArg> inner)
{
    return RPCArg{std::move(names), Type::OBJ_NAMED_PARAMS, MAY_OMIT, "d", std::move(inner)};
}

// Building the method already runs the checks on names and defaults, so wrapping this call in a
// throw expectation tests them.
RPCMethod Method(std::vector<RPCArg> args)
{
    return RPCMethod{"m", "Does m.", std::move(args), RPCResult{RType::NUM, "", "d"}, RPCExamples{""}};
}

TEST(RPCArgRecords, ScalarAndCompositeConstructorsRefuseTheOtherKind)
{
    // Composite types must be built with an inner list, which may be empty. Scalar types must be
    // built without one, even an empty one.
    for (const Type type : {Type::OBJ, Type::ARR, Type::OBJ_NAMED_PARAMS, Type::OBJ_USER_KEYS}) {
        EXPECT_THROW(RPCArg("a", type, REQUIRED, "d"), NonFatalCheckError);
        // The vector type is spelled out because the argument after the description can also be an
        // RPCArgOptions, as in Scalar.
        EXPECT_NO_THROW(RPCArg("a", type, REQUIRED, "d", std::vector<RPCArg>{}));
    }
    EXPECT_THROW(RPCArg("a", Type::STR, REQUIRED, "d", std::vector<RPCArg>{}), NonFatalCheckError);
    EXPECT_NO_THROW(RPCArg("a", Type::STR, REQUIRED, "d"));
}

TEST(RPCResultRecords, InnerResultsOnlyWhereTheTypeNeedsThem)
{
    // Unlike arguments, results are judged by the content of the list: a string must have no inner
    // results, while arrays, tuples and any-key objects need at least one. A plain object may have
    // none.
    const std::vector<RPCResult> one{{RType::NUM, "n", "d"}};
    EXPECT_THROW(RPCResult(RType::STR, "s", "d", one), NonFatalCheckError);
    EXPECT_THROW(RPCResult(RType::ARR, "a", "d", std::vector<RPCResult>{}), NonFatalCheckError);
    EXPECT_THROW(RPCResult(RType::OBJ_ANY_KEYS, "o", "d", std::vector<RPCResult>{}), NonFatalCheckError);
    EXPECT_THROW(RPCResult(RType::ARR_TUPLE, "t", "d", std::vector<RPCResult>{}), NonFatalCheckError);
    EXPECT_NO_THROW(RPCResult(RType::OBJ, "o", "d", std::vector<RPCResult>{}));
    EXPECT_NO_THROW(RPCResult(RType::OBJ, "o", "d", one));
    EXPECT_NO_THROW(RPCResult(RType::ARR, "a", "d", one));
    // The empty condition is refused before the inner rule is looked at: both would fail here.
    try {
        RPCResult("", RType::ARR, "a", "d", std::vector<RPCResult>{});
        ADD_FAILURE() << "no exception";
    } catch (const NonFatalCheckError& e) {
        // Both rules throw the same exception type, so the text of the failed condition is what
        // tells which one fired.
        EXPECT_NE(std::string{e.what()}.find("!m_cond.empty()"), std::string::npos);
    }
    // An elision text that is set but empty differs from one that was never set, so has_value has
    // to stay true for "".
    const RPCResult elided{RType::ELISION, "", "", {}, RPCResultOptions{.elision_text = ""}};
    ASSERT_TRUE(elided.m_opts.elision_text.has_value());
    EXPECT_EQ(*elided.m_opts.elision_text, "");
}

// Descriptions nest and are copied by value, so a copy must not share inner arguments or a JSON
// default with its source.
TEST(RPCArgRecords, CopiesAreDeep)
{
    UniValue object_default{UniValue::VOBJ};
    object_default.SetKeyValue("k", 1);
    // Three levels, top, mid and leaf, so that a copy that is deep at the first level but shared
    // further down would show.
    auto source{std::make_unique<RPCArg>("top", Type::OBJ, RPCArg::Default{object_default}, "d",
                                         std::vector<RPCArg>{RPCArg{"mid", Type::ARR, MAY_OMIT, "d",
                                                                    std::vector<RPCArg>{Scalar("leaf", Type::NUM)}}})};
    const RPCArg copy{*source};
    // The source is changed first and destroyed afterwards. Sharing would show as "changed" or as
    // k being 2, and the reads that follow must not depend on the freed source.
    source->m_inner[0].m_inner[0].m_names = "changed";
    std::get<RPCArg::Default>(source->m_fallback).SetKeyValue("k", 2);
    source.reset();
    EXPECT_EQ(copy.m_inner.at(0).m_inner.at(0).m_names, "leaf");
    EXPECT_EQ(std::get<RPCArg::Default>(copy.m_fallback).Write(), R"({"k":1})");

    // RPCResult holds its inner list separately from RPCArg, so its copies need the same proof.
    auto result{std::make_unique<RPCResult>(RType::OBJ, "", "d", std::vector<RPCResult>{
        RPCResult{RType::ARR, "a", "d", std::vector<RPCResult>{RPCResult{RType::STR, "", "leaf"}}}})};
    const RPCResult result_copy{*result};
    result->m_inner[0].m_inner[0].m_description = "changed";
    result.reset();
    EXPECT_EQ(result_copy.m_inner.at(0).m_inner.at(0).m_description, "leaf");
}

TEST(RPCMethodChecks, RefusesRepeatedNamesAndMistypedDefaults)
{
    // The flag that lets a member of an options object share its name with a top-level argument.
    RPCArgOptions positional;
    positional.also_positional = true;
    struct Case {
        std::string label;
        std::vector<RPCArg> args;
        bool ok;
    };
    // Names are compared alias by alias: "b|a" claims both b and a, so it clashes with a plain a
    // on either side. A member clashes with a top-level name in either order unless it is
    // also_positional, and two members never share a name, with or without that flag. For
    // defaults, AMOUNT takes a string or a number, RANGE takes a number but not a string, and
    // STR_HEX takes a string. Composite defaults must be of the matching kind, so an object does
    // not serve as the default of an array.
    const std::vector<Case> cases{
        {"alias repeats an earlier name", {Scalar("a"), Scalar("b|a")}, false},
        {"name repeats an alias", {Scalar("b|a"), Scalar("a")}, false},
        {"member like a later top-level name", {Options("options", {Scalar("a")}), Scalar("a")}, false},
        {"member like an earlier top-level name", {Scalar("a"), Options("options", {Scalar("a")})}, false},
        {"also_positional member first", {Options("options", {Scalar("a", Type::STR, MAY_OMIT, positional)}), Scalar("a")}, true},
        {"also_positional member last", {Scalar("a"), Options("options", {Scalar("a", Type::STR, MAY_OMIT, positional)})}, true},
        {"two members with one name", {Options("o1", {Scalar("x")}), Options("o2", {Scalar("x")})}, false},
        {"two also_positional members with one name",
         {Options("o1", {Scalar("x", Type::STR, MAY_OMIT, positional)}), Options("o2", {Scalar("x", Type::STR, MAY_OMIT, positional)})}, false},
        {"number with a string default", {Scalar("n", Type::NUM, RPCArg::Default{"1"})}, false},
        {"amount with a string default", {Scalar("n", Type::AMOUNT, RPCArg::Default{"1.5"})}, true},
        {"amount with a number default", {Scalar("n", Type::AMOUNT, RPCArg::Default{1})}, true},
        {"range with a number default", {Scalar("n", Type::RANGE, RPCArg::Default{1})}, true},
        {"range with a string default", {Scalar("n", Type::RANGE, RPCArg::Default{"1"})}, false},
        {"bool with a number default", {Scalar("n", Type::BOOL, RPCArg::Default{0})}, false},
        {"string with a bool default", {Scalar("n", Type::STR, RPCArg::Default{false})}, false},
        {"hex with a string default", {Scalar("n", Type::STR_HEX, RPCArg::Default{"00"})}, true},
        {"array with an object default",
         {RPCArg{"n", Type::ARR, RPCArg::Default{UniValue{UniValue::VOBJ}}, "d", std::vector<RPCArg>{}}}, false},
        {"object with an object default",
         {RPCArg{"n", Type::OBJ, RPCArg::Default{UniValue{UniValue::VOBJ}}, "d", std::vector<RPCArg>{}}}, true},
    };
    for (const Case& c : cases) {
        // The label is printed on failure, since the rows share these two assertions and the line
        // number alone would not identify the case.
        if (c.ok) {
            EXPECT_NO_THROW(Method(c.args)) << c.label;
        } else {
            EXPECT_THROW(Method(c.args), NonFatalCheckError) << c.label;
        }
    }
    // A null default passes for types whose mismatched defaults are refused above, so null is not
    // treated as a wrong type.
    for (const Type type : {Type::STR, Type::NUM, Type::BOOL, Type::AMOUNT, Type::STR_HEX, Type::RANGE}) {
        EXPECT_NO_THROW(Method({Scalar("n", type, RPCArg::Default{UniValue{}})}));
    }
    // Composites are built directly here because Scalar would already throw in the RPCArg
    // constructor, before the default is examined.
    for (const Type type : {Type::OBJ, Type::ARR, Type::OBJ_NAMED_PARAMS, Type::OBJ_USER_KEYS}) {
        EXPECT_NO_THROW(Method({RPCArg{"n", type, RPCArg::Default{UniValue{}}, "d", std::vector<RPCArg>{}}}));
    }
}

// Kept at namespace scope because CountCheck is passed as a plain function and can carry no state
// of its own.
int g_checked_calls{0};
void CountCheck(const RPCArg&) { ++g_checked_calls; }

TEST(RPCMethodLookup, DetailMaybeArgTreatsNullAsAbsent)
{
    // Five arguments meet three parameters: the first is given, the next two are explicit nulls,
    // and the last two lie beyond the end of the list. Each argument has a different fallback.
    const std::vector<RPCArg> args{Scalar("given"), Scalar("defaulted", Type::NUM, RPCArg::Default{5}),
                                   Scalar("nulled", Type::NUM, RPCArg::Default{6}), Scalar("bare", Type::NUM, MAY_OMIT),
                                   Scalar("absent", Type::NUM, RPCArg::DefaultText{"seven"})};
    JSONRPCRequest request;
    ASSERT_TRUE(request.params.Read(R"(["x",null,null])"));
    g_checked_calls = 0;
    EXPECT_EQ(DetailMaybeArg(CountCheck, args, &request, 0)->Write(), R"("x")");
    // An explicit null yields the declared default just as a missing parameter would, here 5.
    EXPECT_EQ(DetailMaybeArg(CountCheck, args, &request, 1)->Write(), "5");
    // The check function is optional: passing null skips it and the lookup works the same.
    EXPECT_EQ(DetailMaybeArg(nullptr, args, &request, 2)->Write(), "6");
    // With nothing given, MAY_OMIT has no value to offer. DefaultText is in the same position,
    // since it merely describes a default in words, so both give a null pointer.
    EXPECT_EQ(DetailMaybeArg(CountCheck, args, &request, 3), nullptr);
    EXPECT_EQ(DetailMaybeArg(CountCheck, args, &request, 4), nullptr);
    // The check ran for indexes 0, 1, 3 and 4, whether or not a value was found. Index 2 was
    // looked up without it.
    EXPECT_EQ(g_checked_calls, 4);
    // Valid indexes are 0 to 4. An index past the arguments, or a lookup with no request, is
    // refused instead of being reported as absent.
    EXPECT_THROW(DetailMaybeArg(nullptr, args, &request, 5), NonFatalCheckError);
    EXPECT_THROW(DetailMaybeArg(nullptr, args, nullptr, 0), NonFatalCheckError);

    // This rule reads the declared fallback and no request. REQUIRED and a real default pass,
    // because a handler can then count on a value.
    EXPECT_NO_THROW(CheckRequiredOrDefault(args[0]));
    EXPECT_NO_THROW(CheckRequiredOrDefault(args[1]));
    EXPECT_THROW(CheckRequiredOrDefault(args[3]), NonFatalCheckError);
    EXPECT_THROW(CheckRequiredOrDefault(args[4]), NonFatalCheckError);
    // The check runs before the value is looked at, so a given MAY_OMIT argument still fails it.
    EXPECT_THROW(DetailMaybeArg(CheckRequiredOrDefault, args, &request, 3), NonFatalCheckError);
}

TEST(RPCMethodLookup, GetParamIndexNeedsAliasFreeNamesUpToTheMatch)
{
    // Searching for c must step over "a|alias", and the lookup refuses to pass a name with an
    // alias. An unknown name fails in the same way.
    const RPCMethod method{Method({Scalar("a|alias"), Scalar("b"), Scalar("c")})};
    EXPECT_THROW(method.GetParamIndex("zz"), NonFatalCheckError);
    EXPECT_THROW(method.GetParamIndex("c"), NonFatalCheckError);
    const RPCMethod later_aliases{Method({Scalar("a"), Scalar("b|bee"), Scalar("c")})};
    // The search stops at the first argument, so the alias further on is never reached. Looking
    // for c has to pass "b|bee" and throws.
    EXPECT_EQ(later_aliases.GetParamIndex("a"), 0U);
    EXPECT_THROW(later_aliases.GetParamIndex("c"), NonFatalCheckError);
}

TEST(RPCMethodLookup, AcceptsArgCountFromTheLastRequiredArgument)
{
    RPCArgOptions hidden;
    hidden.hidden_in_help = true;
    // The last required argument, c, is third, so three is the minimum although b may be omitted:
    // a caller fills its place with null. With the trailing default the maximum is four.
    const RPCMethod mixed{Method({Scalar("a"), Scalar("b", Type::STR, MAY_OMIT), Scalar("c"), Scalar("d", Type::NUM, RPCArg::Default{1})})};
    const RPCMethod none{Method({})};
    // A hidden argument still counts as a parameter, so one or two are accepted.
    const RPCMethod with_hidden{Method({Scalar("a"), Scalar("h", Type::STR, RPCArg::DefaultText{"x"}, hidden)})};
    // Runs to 5, one more than the longest of the three methods takes, to test the upper bound as
    // well.
    for (size_t count{0}; count <= 5; ++count) {
        EXPECT_EQ(mixed.AcceptsArgCount(count), count == 3 || count == 4) << count;
        EXPECT_EQ(none.AcceptsArgCount(count), count == 0) << count;
        EXPECT_EQ(with_hidden.AcceptsArgCount(count), count == 1 || count == 2) << count;
    }
}

TEST(RPCMethodArgMaps, InnerNamesComeBeforeTheirOptionsObject)
{
    const RPCMethod method{Method({Scalar("verbose|verbosity", Type::NUM, RPCArg::Default{0}),
                                   Options("options", {Scalar("x", Type::STR, MAY_OMIT), Scalar("y", Type::NUM, MAY_OMIT)})})};
    // The flag marks members of an options object, which are listed ahead of the object that holds
    // them. Aliases stay together in one entry.
    const std::vector<std::pair<std::string, bool>> expected{{"verbose|verbosity", false}, {"x", true}, {"y", true}, {"options", false}};
    EXPECT_EQ(method.ListArgNames(), expected);
    // Here each alias gets its own row, and members carry the position of their options object, 1
    // for x and y. The last field is true for x alone, the one string-typed argument. Unlike in
    // the list above, options comes before its members.
    EXPECT_EQ(method.DescribeArgMap().Write(),
              R"([["m",0,"verbose",false],["m",0,"verbosity",false],["m",1,"options",false],["m",1,"x",true],["m",1,"y",false]])");
}

TEST(DescribeDestination, FollowsTheDestinationTable)
{
    // Each hash repeats a single byte, so its hex text is the same in either byte order and the
    // expected strings need no reversal.
    const std::string h32(64, 'a');
    const std::string h20(40, 'b');
    uint256 hash32;
    std::fill(hash32.begin(), hash32.end(), 0xaa);
    uint160 hash20;
    std::fill(hash20.begin(), hash20.end(), 0xbb);
    std::vector<unsigned char> pubkey_bytes(33, 0x11);
    // A leading byte of 0x02 with a length of 33 gives the form of a compressed public key.
    pubkey_bytes[0] = 0x02;
    struct Case {
        CTxDestination dest;
        std::string expected;
    };
    // Which keys appear depends on the kind. An anchor is marked as witness but has no version or
    // program here, an unknown witness version has no isscript, and a bare public key or no
    // destination gives an empty object. The unknown program is 40 bytes of 0xcc, hence 80 hex
    // digits.
    const std::vector<Case> cases{
        {WitnessV1Taproot{XOnlyPubKey{std::span<const unsigned char>{hash32.begin(), 32}}},
         R"({"isscript":true,"iswitness":true,"witness_version":1,"witness_program":")" + h32 + R"("})"},
        {WitnessV0ScriptHash{hash32}, R"({"isscript":true,"iswitness":true,"witness_version":0,"witness_program":")" + h32 + R"("})"},
        {WitnessV0KeyHash{hash20}, R"({"isscript":false,"iswitness":true,"witness_version":0,"witness_program":")" + h20 + R"("})"},
        {PKHash{hash20}, R"({"isscript":false,"iswitness":false})"},
        {ScriptHash{hash20}, R"({"isscript":true,"iswitness":false})"},
        {PayToAnchor{}, R"({"isscript":true,"iswitness":true})"},
        {WitnessUnknown{2, std::vector<unsigned char>(40, 0xcc)}, R"({"iswitness":true,"witness_version":2,"witness_program":")" + std::string(80, 'c') + R"("})"},
        {PubKeyDestination{CPubKey{pubkey_bytes}}, "{}"},
        {CNoDestination{}, "{}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DescribeDestination(c.dest).Write(), c.expected) << c.dest.index();
    }
}

TEST(RPCResultFragments, OutputTypeNamesAndScriptDoc)
{
    // The order is part of the expectation, because this joined text is also embedded in the
    // description of the "type" field below.
    const std::string names{"nonstandard, anchor, pubkey, pubkeyhash, scripthash, multisig, nulldata, "
                            "witness_v0_scripthash, witness_v0_keyhash, witness_v1_taproot, witness_unknown"};
    EXPECT_EQ(JoinedOutputTypeNames(), names);
    const std::vector<RPCResult> doc{ScriptPubKeyResultDoc()};
    struct Expected {
        RType type;
        std::string key;
        bool optional;
        std::string description;
    };
    // Only address is optional. That matters to the result check, which reports a missing key
    // unless it is marked optional.
    const std::vector<Expected> expected{
        {RType::STR, "asm", false, "Disassembly of the output script"},
        {RType::STR, "desc", false, "Inferred descriptor for the output"},
        {RType::STR_HEX, "hex", false, "The raw output script bytes, hex-encoded"},
        {RType::STR, "address", true, "The Zeltar address (only if a well-defined address exists)"},
        {RType::STR, "type", false, "The type (one of: " + names + ")"},
    };
    // Fatal, since the loop uses one index for both lists.
    ASSERT_EQ(doc.size(), expected.size());
    for (size_t i{0}; i < doc.size(); ++i) {
        EXPECT_EQ(doc[i].m_type, expected[i].type) << i;
        EXPECT_EQ(doc[i].m_key, expected[i].key) << i;
        EXPECT_EQ(doc[i].m_optional, expected[i].optional) << i;
        EXPECT_EQ(doc[i].m_description, expected[i].description) << i;
    }
}

TEST(RPCResultFragments, AppendWarningsFieldOnlyForNonEmptyLists)
{
    UniValue obj{UniValue::VOBJ};
    obj.SetKeyValue("a", 1);
    // An empty list leaves the object untouched in both overloads, so no empty "warnings" key
    // appears.
    AppendWarningsField(UniValue{UniValue::VARR}, obj);
    AppendWarningsField(std::vector<bilingual_str>{}, obj);
    EXPECT_EQ(obj.Write(), R"({"a":1})");
    UniValue first{UniValue::VARR};
    first.PushBack("one");
    AppendWarningsField(first, obj);
    // The second call replaces the list stored by the first, which is why "one" is gone. Of each
    // bilingual string the first text is used, not the translation.
    AppendWarningsField(std::vector<bilingual_str>{{"two", "zwei"}, {"three", "drei"}}, obj);
    EXPECT_EQ(obj.Write(), R"({"a":1,"warnings":["two","three"]})");
    AppendWarningsField(first, obj);
    EXPECT_EQ(obj.Write(), R"({"a":1,"warnings":["one"]})");
}

TEST(RPCResultFragments, ErrorKindsMapToCodesAndTexts)
{
    // An empty text selects the standard message for the error kind, and a non-empty one replaces
    // it while the code stays the same.
    EXPECT_EQ(TransactionErrorToRPCError(TransactionError::MEMPOOL_REJECTED, "").Write(), R"({"code":-26,"message":"Transaction rejected by mempool"})");
    EXPECT_EQ(TransactionErrorToRPCError(TransactionError::MEMPOOL_REJECTED, "m").Write(), R"({"code":-26,"message":"m"})");
    EXPECT_EQ(TransactionErrorToRPCError(TransactionError::ALREADY_IN_UTXO_SET, "").Write(),
              R"({"code":-27,"message":"Transaction outputs already in utxo set"})");
    // Missing inputs and an internal pool error share code -25, so a client can tell them apart by
    // the message alone.
    EXPECT_EQ(TransactionErrorToRPCError(TransactionError::MISSING_INPUTS, "").Write(), R"({"code":-25,"message":"Inputs missing or spent"})");
    EXPECT_EQ(TransactionErrorToRPCError(TransactionError::MEMPOOL_ERROR, "").Write(), R"({"code":-25,"message":"Mempool internal error"})");
    EXPECT_EQ(PSBTErrorToRPCError(common::PSBTError::SIGHASH_MISMATCH).Write(),
              R"({"code":-22,"message":"Specified sighash value does not match value stored in PSBT"})");
    EXPECT_EQ(PSBTErrorToRPCError(common::PSBTError::UNSUPPORTED).Write(), R"({"code":-8,"message":"Signer does not support PSBT"})");
    // Even the no-error value maps to an error object with the generic code -25, so callers must
    // test for success before converting.
    EXPECT_EQ(PSBTErrorToRPCError(common::PSBTError::OK).Write(), R"({"code":-25,"message":"No errors"})");
    EXPECT_EQ(PSBTErrorToRPCError(common::PSBTError::MISSING_INPUTS).Write(), R"({"code":-25,"message":"Inputs missing or spent"})");
}

TEST(RPCResultFragments, GetTargetRefusesInvalidBits)
{
    // Takes the limit from a regtest parameter object built on the spot, so the test does not
    // depend on which chain is selected.
    const uint256 limit{CChainParams::RegTest({})->consensus.powLimit};
    CBlockIndex index;
    // The exponent byte 0x20 means a 32-byte number whose top three bytes are the mantissa 7fffff.
    // That is 6 hex digits followed by 58 zeros, 64 in all.
    index.nBits = 0x207fffff;
    EXPECT_EQ(GetTarget(index, limit).ToHex(), "7fffff" + std::string(58, '0'));
    // Zero, a negative mantissa, an overflow, and a target above the limit.
    for (const uint32_t bits : {0x00000000U, 0x04923456U, 0xff123456U, 0x21010000U}) {
        index.nBits = bits;
        EXPECT_THROW(GetTarget(index, limit), NonFatalCheckError) << std::hex << bits;
    }
}

} // namespace
