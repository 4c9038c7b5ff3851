// RPCMethod::HandleRequest: the introspection modes, parameter counts, the request-time type report,
// the typed accessors as a handler sees them, and the result check that -rpcdoccheck enables.
#include <rpc/util.h>

#include <rpc/protocol.h>
#include <test/util/error_text.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED{RPCArg::Presence::REQUIRED};
constexpr auto MAY_OMIT{RPCArg::Presence::MAY_OMIT};

// Parses the parameters from JSON text, so a test can hand over exact shapes such as null, {} or a
// number above the int range. Text that does not parse is recorded as a failure, but the request
// is still returned and the test goes on.
JSONRPCRequest Request(const std::string& params_json, JSONRPCRequest::Mode mode = JSONRPCRequest::EXECUTE)
{
    JSONRPCRequest request;
    request.method = "m";
    request.mode = mode;
    EXPECT_TRUE(request.params.Read(params_json)) << params_json;
    return request;
}

// One required string and one optional number, so the method takes one or two parameters. The
// handler may be empty: that matters when it is invoked, not when the method is built.
RPCMethod TwoArgMethod(RPCMethodImpl handler)
{
    return RPCMethod{"m", "Does m.", {{"a", Type::STR, REQUIRED, "d"}, {"b", Type::NUM, MAY_OMIT, "d"}},
                     RPCResult{RType::NUM, "", "d"}, RPCExamples{""}, std::move(handler)};
}

// Reports how many parameters reached the handler. A null keeps its place in the count, so
// ["x",null] gives 2.
UniValue CountParams(const RPCMethod&, const JSONRPCRequest& request)
{
    return static_cast<uint64_t>(request.params.Size());
}

TEST(RPCHandleRequest, ModesAndParameterCounts)
{
    const RPCMethod method{TwoArgMethod(CountParams)};
    // LIST_ARGS is answered before the parameter count is looked at: the same empty list is
    // refused in EXECUTE mode below.
    EXPECT_EQ(method.HandleRequest(Request("[]", JSONRPCRequest::LIST_ARGS)).Write(), method.DescribeArgMap().Write());
    // Help leaves HandleRequest as an exception even when the parameters are valid, so an ordinary
    // return has to be flagged by hand.
    try {
        method.HandleRequest(Request(R"(["x"])", JSONRPCRequest::HELP));
        ADD_FAILURE() << "no help";
    } catch (const HelpResult& help) {
        EXPECT_EQ(std::string{help.what()}, method.ToString());
    }
    // Zero and three parameters fall outside the accepted one to two. The caller then gets the
    // help exception, not an error object with a code.
    EXPECT_THROW(method.HandleRequest(Request("[]")), HelpResult);
    EXPECT_THROW(method.HandleRequest(Request(R"(["x",1,2])")), HelpResult);
    EXPECT_EQ(method.HandleRequest(Request(R"(["x"])")).Write(), "1");
    EXPECT_EQ(method.HandleRequest(Request(R"(["x",2])")).Write(), "2");
    // The parameter checks pass here, so the exception comes from calling the empty std::function
    // itself.
    EXPECT_THROW(TwoArgMethod({}).HandleRequest(Request(R"(["x"])")), std::bad_function_call);
}

TEST(RPCHandleRequest, ReportsEveryMistypedParameterAtOnce)
{
    const RPCMethod method{TwoArgMethod(CountParams)};
    // Both positions are wrong, a number for a and a string for b. The check collects all
    // mismatches into one message keyed by position instead of stopping at the first.
    const UniValue error{RPCErrorOf([&] { method.HandleRequest(Request(R"([5,"x"])")); })};
    EXPECT_EQ(error["code"].GetInt<int>(), RPC_TYPE_ERROR);
    EXPECT_EQ(error["message"].GetStr(),
              "Wrong type passed:\n"
              "{\n"
              "    \"Position 1 (a)\": \"JSON value of type number is not of expected type string\",\n"
              "    \"Position 2 (b)\": \"JSON value of type string is not of expected type number\"\n"
              "}");
    // Null stands for "not given": that is fine for the optional b, while for the required a it is
    // reported as a type mismatch.
    EXPECT_EQ(method.HandleRequest(Request(R"(["x",null])")).Write(), "2");
    EXPECT_EQ(RPCErrorOf([&] { method.HandleRequest(Request("[null]")); })["message"].GetStr(),
              "Wrong type passed:\n{\n    \"Position 1 (a)\": \"JSON value of type null is not of expected type string\"\n}");

    // AMOUNT and RANGE are exempt from the type check, so a bool, a string, an object or an array
    // gets through to the handler. Code that reads such an argument cannot rely on its JSON type.
    const RPCMethod loose{"m", "Does m.", {{"amount", Type::AMOUNT, REQUIRED, "d"}, {"range", Type::RANGE, REQUIRED, "d"}},
                          RPCResult{RType::NUM, "", "d"}, RPCExamples{""}, CountParams};
    EXPECT_EQ(loose.HandleRequest(Request(R"([true,"x"])")).Write(), "2");
    EXPECT_EQ(loose.HandleRequest(Request(R"([{},[1]])")).Write(), "2");

    const RPCMethod aliased{"m", "Does m.", {{"verbose|verbosity", Type::NUM, RPCArg::Default{0}, "d"}},
                            RPCResult{RType::NUM, "", "d"}, RPCExamples{""}, CountParams};
    // The position label carries the whole name string with its alias, not just the first name.
    EXPECT_NE(RPCErrorOf([&] { aliased.HandleRequest(Request(R"(["x"])")); })["message"].GetStr().find("\"Position 1 (verbose|verbosity)\""),
              std::string::npos);
}

TEST(RPCHandleRequest, TypedAccessorsInsideTheHandler)
{
    // Each argument sets up one accessor outcome. The request below passes null for the first two
    // and for amount, true for flag, and 2147483648 for big.
    const std::vector<RPCArg> args{
        {"defaulted", Type::NUM, RPCArg::Default{5}, "d"},
        {"omitted", Type::NUM, MAY_OMIT, "d"},
        {"flag", Type::BOOL, MAY_OMIT, "d"},
        {"amount", Type::AMOUNT, REQUIRED, "d"},
        {"big", Type::NUM, RPCArg::Default{0}, "d"},
    };
    std::vector<std::string> seen;
    const RPCMethod method{"m", "Does m.", args, RPCResult{RType::NUM, "", "d"}, RPCExamples{""},
                           [&](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
                               // The parameter is null, so the value comes from the declared
                               // default, 5.
                               seen.push_back(std::to_string(self.ArgValue<int>(0)));
                               // Absence has two forms: a null pointer when a UniValue pointer is
                               // asked for, and an empty optional when a plain value is.
                               seen.push_back(self.OptionalArgValue<const UniValue*>(1) == nullptr ? "null" : "set");
                               seen.push_back(self.OptionalArgValue<int64_t>(1).has_value() ? "set" : "empty");
                               // ArgValue demands an argument that is required or has a default.
                               // The flag is MAY_OMIT, so it is refused although the request
                               // supplies true.
                               seen.push_back(ErrorText([&] { self.ArgValue<bool>(2); }));
                               // Being REQUIRED, amount passes that rule, and as an AMOUNT its
                               // null also got past the request's type check. There is then no
                               // value to bind the reference to, and the accessor throws.
                               seen.push_back(ErrorText([&] { self.ArgValue<const UniValue&>(3); }));
                               // 2147483648 is 2^31, one above the largest 32-bit int. It is a
                               // number, so the type check accepts it and the conversion fails.
                               seen.push_back(ErrorText([&] { self.ArgValue<int>(4); }));
                               return 0;
                           }};
    method.HandleRequest(Request(R"([null,null,true,null,2147483648])"));
    // Fatal on purpose: the lines below index into the vector and would read past its end if the
    // handler had stopped early.
    ASSERT_EQ(seen.size(), 6U);
    EXPECT_EQ(seen[0], "5");
    EXPECT_EQ(seen[1], "null");
    EXPECT_EQ(seen[2], "empty");
    EXPECT_NE(seen[3].find("required || std::holds_alternative<RPCArg::Default>(param.m_fallback)"), std::string::npos) << seen[3];
    EXPECT_NE(seen[4].find("maybe_arg"), std::string::npos) << seen[4];
    EXPECT_EQ(seen[5], "JSON integer out of range");
    // The method points at the request only while it is being handled. Here the request was a
    // temporary, so a pointer left behind would dangle.
    EXPECT_EQ(method.m_req, nullptr);
}

// The handler owns a copy of the value and can return it on repeated calls. The counter is held by
// pointer and must outlive the method.
RPCMethod ReturningMethod(RPCResults results, UniValue value, int* calls = nullptr)
{
    return RPCMethod{"m", "Does m.", {}, std::move(results), RPCExamples{""}, [value, calls](const RPCMethod&, const JSONRPCRequest&) {
                         if (calls) ++*calls;
                         return value;
                     }};
}

TEST(RPCHandleRequest, ResultCheckOnlyUnderDocCheck)
{
    const RPCResults no_results{std::initializer_list<RPCResult>{}};
    const RPCResults either{{"a", RType::STR, "", "d"}, {"b", RType::NUM, "", "d"}};
    // With the check off, a value passes through even though the method documents no result at
    // all. This has to run before the DocCheckOn object below exists.
    EXPECT_EQ(ReturningMethod(no_results, true).HandleRequest(Request("[]")).Write(), "true");

    const DocCheckOn doc_check;
    int calls{0};
    const std::string no_results_error{ErrorText([&] { ReturningMethod(no_results, true, &calls).HandleRequest(Request("[]")); })};
    EXPECT_NE(no_results_error.find("Internal bug detected: RPC call \"m\" returned incorrect type:\nno possible results defined"),
              std::string::npos)
        << no_results_error;
    EXPECT_EQ(calls, 1); // the handler ran; only its value is refused
    EXPECT_EQ(ReturningMethod(RPCResult{RType::UNDOCUMENTED, "", ""}, UniValue{UniValue::VOBJ}).HandleRequest(Request("[]")).Write(), "{}");
    // With several documented results, matching one of them is enough: the string fits the first
    // and the number the second.
    EXPECT_EQ(ReturningMethod(either, "x").HandleRequest(Request("[]")).Write(), R"("x")");
    EXPECT_EQ(ReturningMethod(either, 5).HandleRequest(Request("[]")).Write(), "5");
    // When none fits, the message lists one mismatch per documented result, in their order. With a
    // single documented result, as in the next check, it is a bare string and not an array.
    EXPECT_NE(ErrorText([&] { ReturningMethod(either, true).HandleRequest(Request("[]")); })
                  .find("returned incorrect type:\n[\n    \"returned type is bool, but declared as string in doc\",\n"
                        "    \"returned type is bool, but declared as number in doc\"\n]"),
              std::string::npos);
    EXPECT_NE(ErrorText([&] { ReturningMethod(RPCResult{RType::STR, "", "d"}, 1).HandleRequest(Request("[]")); })
                  .find("returned incorrect type:\n\"returned type is number, but declared as string in doc\"\n"),
              std::string::npos);
}

TEST(RPCResultCheck, ObjectsArraysAndNesting)
{
    // Keys a and c are mandatory and b is optional. CheckValueType answers true for a match, a
    // string for a wrong outer type, and an object keyed by member or index for faults inside.
    const RPCResult object{RType::OBJ, "", "", {{RType::STR, "a", "d"}, {RType::NUM, "b", true, "d"}, {RType::STR, "c", "d"}}};
    EXPECT_TRUE(object.CheckValueType(UniValue{UniValue::VOBJ}).IsObject());
    UniValue value;
    ASSERT_TRUE(value.Read(R"({"z":1,"a":"x","y":2})"));
    // The undocumented keys come first, as y then z although the value has z before y, followed by
    // the missing c. The absent b is no fault.
    EXPECT_EQ(object.CheckValueType(value).Write(),
              R"({"y":"key returned that was not in doc","z":"key returned that was not in doc","c":"key missing, despite not being optional in doc"})");
    ASSERT_TRUE(value.Read(R"({"a":"x","c":"y"})"));
    EXPECT_TRUE(object.CheckValueType(value).IsTrue());

    const RPCResult array{RType::ARR, "", "", {{RType::NUM, "", "d"}}};
    ASSERT_TRUE(value.Read(R"([1,"x",2,"y"])"));
    // The single inner result applies to each element, and faults are keyed by zero-based index:
    // the strings sit at 1 and 3.
    EXPECT_EQ(array.CheckValueType(value).Write(),
              R"({"1":"returned type is string, but declared as number in doc","3":"returned type is string, but declared as number in doc"})");
    EXPECT_TRUE(array.CheckValueType(UniValue{UniValue::VARR}).IsTrue());
    const RPCResult tuple{RType::ARR_TUPLE, "", "", {{RType::STR, "", "d"}, {RType::NUM, "", "d"}}};
    ASSERT_TRUE(value.Read(R"(["a",1,"b"])"));
    // The tuple documents two elements but gets three. The extra one, at index 2, is held to the
    // last documented type, number.
    EXPECT_EQ(tuple.CheckValueType(value).Write(), R"({"2":"returned type is string, but declared as number in doc"})");

    const RPCResult nested{RType::OBJ, "", "", {{RType::OBJ, "inner", "", {{RType::STR, "s", "d"}}}}};
    ASSERT_TRUE(value.Read(R"({"inner":{"s":5}})"));
    EXPECT_EQ(nested.CheckValueType(value).Write(), R"({"inner":{"s":"returned type is number, but declared as string in doc"}})");

    const RPCResult any_keys{RType::OBJ_ANY_KEYS, "", "", {{RType::NUM, "", "d"}}};
    ASSERT_TRUE(value.Read(R"({"q":1,"p":"x"})"));
    EXPECT_EQ(any_keys.CheckValueType(value).Write(), R"({"p":"returned type is string, but declared as number in doc"})");
    const RPCResult elided{RType::OBJ, "", "", {{RType::ELISION, "", "d"}}};
    // The elision admits keys that are not listed, here q and p left over from the value above.
    // The outer type still counts, so the array below is refused.
    EXPECT_TRUE(elided.CheckValueType(value).IsTrue());
    EXPECT_EQ(elided.CheckValueType(UniValue{UniValue::VARR}).Write(), R"("returned type is array, but declared as object in doc")");
    // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
    EXPECT_TRUE((RPCResult{RType::STR, "", "d", {}, RPCResultOptions{.no_type_check = true}}.CheckValueType(5).IsTrue()));
}

} // namespace
