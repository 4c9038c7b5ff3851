// The command table and dispatch: registration, commands from definition functions, warm-up, the
// exception mapping, named parameters, the reply wrapper, the running state and the four control
// methods. State that lasts for the process (running flag, once flags, the first warm-up end) is
// tested in death-test children.
#include <rpc/server.h>

#include <common/args.h>
#include <common/settings.h>
#include <common/system.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <test/util/log_capture.h>
#include <test/util/rpc_error.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;

/** Serves calls: the warm-up is ended for each test and begun again afterwards. */
class RPCServer : public ::testing::Test
{
protected:
    // EndRPCWarmup dies when no warm-up is on, as SecondEndStopsTheProgram shows, so TearDown has
    // to begin one again or the next fixture's SetUp would stop the program. A test body that
    // begins a warm-up itself ends it before it returns.
    void SetUp() override { EndRPCWarmup(); }
    void TearDown() override { BeginRPCWarmup(); }
};

/** Registers a command in the process-wide table for one scope. */
class Registration
{
public:
    // The name is kept apart from command.name, so one command can be registered under a second
    // name, as "ping2" is in the help test. The command is not copied and has to outlive this
    // object.
    Registration(std::string name, const CRPCCommand& command) : m_name{std::move(name)}, m_command{command}
    {
        // m_command is a reference, so this is the address of the caller's object. The destructor
        // passes the same address, and dropCommand finds entries by it.
        g_rpc_table.appendCommand(m_name, &m_command);
    }
    // Locals are destroyed in reverse order, so a Registration declared after its command leaves
    // the table while the command still exists.
    ~Registration() { g_rpc_table.dropCommand(m_name, &m_command); }
    // A copy would drop the entry when it goes out of scope, while the first object still counts
    // on it.
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    std::string m_name;
    const CRPCCommand& m_command;
};

// An array in params_json gives positional parameters and an object gives named ones. The id,
// dialect and context keep their defaults, and tests that need them set them on the returned
// request.
JSONRPCRequest Request(const std::string& method, const std::string& params_json = "[]")
{
    JSONRPCRequest request;
    request.method = method;
    // ASSERT_TRUE returns without a value and cannot be used in a function that returns one. Bad
    // JSON therefore marks the test as failed and the request is still returned.
    EXPECT_TRUE(request.params.Read(params_json)) << params_json;
    return request;
}

// Builds a command without an RPCMethod behind it, so no help text or argument check stands
// between dispatch and the handler. The bool beside an argument name is true for a member of an
// options object. The last value is the identity, which a command built from a definition function
// takes from that function's address.
CRPCCommand RawCommand(std::string name, CRPCCommand::Handler handler, std::vector<std::pair<std::string, bool>> arg_names = {})
{
    return CRPCCommand{"test", std::move(name), std::move(handler), std::move(arg_names), 0};
}

/** A handler that answers with the parameters it was given. */
bool EchoParams(const JSONRPCRequest& request, UniValue& result, bool)
{
    // Copying the parameters back shows a test what the handler received after named ones were
    // turned into positions.
    result = request.params;
    return true;
}

// A global because counting is handed over as a plain function pointer and can capture nothing.
// Other tests raise it too, so a test that reads it sets it to 0 first.
int g_definition_calls{0};

// Takes up to two parameters, the second an options object with one member "o". That is enough to
// check the flattened argument names and the refusal of a third argument. Its handler returns the
// parameters unchanged.
RPCMethod counting()
{
    ++g_definition_calls;
    return RPCMethod{"counting", "Counts its definitions.",
                     {{"a", Type::NUM, RPCArg::Presence::MAY_OMIT, ""},
                      {"options", Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "", {{"o", Type::NUM, RPCArg::Presence::MAY_OMIT, ""}}}},
                     RPCResult{RType::UNDOCUMENTED, "", ""}, RPCExamples{""},
                     [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue { return request.params; }};
}

/** A passphrase two levels down, in an object inside an array. */
RPCMethod unlocking()
{
    // Just the innermost argument carries the secret mark, so TakesSecret finds it only by
    // descending through the array and the object.
    return RPCMethod{"unlocking", "Takes a secret deep inside.",
                     {{"requests", Type::ARR, RPCArg::Presence::MAY_OMIT, "",
                       {{"", Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
                         {{"passphrase", Type::STR, RPCArg::Presence::MAY_OMIT, "", RPCArgOptions{.secret = true}}}}}}},
                     RPCResult{RType::UNDOCUMENTED, "", ""}, RPCExamples{""},
                     [](const RPCMethod&, const JSONRPCRequest&) -> UniValue { return UniValue{}; }};
}

// Has no arguments, so its line in the help listing is the bare name.
RPCMethod ping()
{
    return RPCMethod{"ping", "Pings.", {}, RPCResult{RType::NULL_VALUE, "", ""}, RPCExamples{""},
                     [](const RPCMethod&, const JSONRPCRequest&) -> UniValue { return UniValue{}; }};
}

// Death-test children: each exits with 0 when what it checks holds.
void ExitIfOnlyControlCommands()
{
    // commandNames returns the names sorted, so the expected list is in that order too.
    const std::vector<std::string> expected{"getrpcinfo", "help", "stop", "uptime"};
    std::exit(g_rpc_table.commandNames() == expected ? 0 : 1);
}

// The table is a local one, yet StartRPC makes it refuse: the running flag belongs to the process
// and not to a table. This is why the check runs in a child, where the flag cannot reach other
// tests.
void ExitIfAppendWhileRunningIsRefused()
{
    CRPCTable table;
    const CRPCCommand command{RawCommand("x", EchoParams)};
    StartRPC();
    bool refused{false};
    try {
        table.appendCommand("x", &command);
    } catch (const NonFatalCheckError&) {
        refused = true;
    }
    // The four names are the control commands that a new table already holds. A fifth would mean
    // that "x" was added in spite of the exception.
    std::exit(refused && table.commandNames().size() == 4 ? 0 : 1);
}

// Calls interrupt and stop twice each and expect one set of log lines. The trace holds the two
// state results first and the log lines after them, although the logging happened in between.
void ExitIfStartInterruptStopRunOnce()
{
    std::string trace;
    {
        // std::exit does not destroy locals, so the inner scope ends the capture and the log
        // category before the child exits.
        const LogCapture capture;
        const LogCategoryOn rpc{KXLog::RPC};
        StartRPC();
        trace += IsRPCRunning() ? "running;" : "not running;";
        InterruptRPC();
        // After the interrupt the running check throws code -9, even though StopRPC has not been
        // called yet.
        trace += RPCErrorText([] { CheckRPCStillRunning(); }) + ";";
        InterruptRPC();
        StopRPC();
        StopRPC();
        for (const std::string& line : capture.lines()) trace += line;
    }
    const std::string expected{"running;-9: Shutting down;[rpc] Starting RPC\n[rpc] Interrupting RPC\n[rpc] Stopping RPC\n[rpc] RPC stopped.\n"};
    // The parent compares only the exit code. The trace on stderr is what gtest can show of the
    // child when the death test fails.
    if (trace != expected) std::fputs(trace.c_str(), stderr);
    std::exit(trace == expected ? 0 : 1);
}

// Uses TEST and not the fixture, since the child needs the global table as it stands at program
// start and makes no call through it.
TEST(RPCTableStartDeathTest, HoldsExactlyTheControlCommands)
{
    // This style runs the test binary again for the child instead of going on from a fork, so the
    // child starts with fresh process state whatever tests ran before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitIfOnlyControlCommands(), ::testing::ExitedWithCode(0), "");
}

TEST(RPCTableStartDeathTest, AppendWhileRunningFailsAndAddsNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitIfAppendWhileRunningIsRefused(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RPCServer, TableRegistrationAndNames)
{
    CRPCTable table;
    int calls{0};
    // Returning last_handler makes the handler decline unless it is the last one. Registered
    // twice, it gives 1 and declines, then gives 2 and accepts, so a single dispatch answers "2".
    const CRPCCommand passing{RawCommand("twice", [&](const JSONRPCRequest&, UniValue& result, bool last_handler) {
        ++calls;
        result = calls;
        return last_handler;
    })};
    table.appendCommand("twice", &passing);
    table.appendCommand("twice", &passing);
    EXPECT_EQ(table.dispatch(Request("twice")).Write(), "2");
    EXPECT_EQ(calls, 2);

    const CRPCCommand other{RawCommand("other", EchoParams)};
    // A drop needs both the name and the pointer to match: "twice" exists but not with this
    // command, and "nowhere" does not exist at all.
    EXPECT_FALSE(table.dropCommand("twice", &other));
    EXPECT_FALSE(table.dropCommand("nowhere", &passing));
    // One drop takes out both entries of the same pointer, so the next drop finds nothing and the
    // call is refused as an unknown method.
    EXPECT_TRUE(table.dropCommand("twice", &passing));
    EXPECT_FALSE(table.dropCommand("twice", &passing));
    EXPECT_EQ(RPCErrorText([&] { table.dispatch(Request("twice")); }), "-32601: Method not found");

    table.appendCommand("b", &other);
    table.appendCommand("B", &other);
    table.appendCommand("a", &other);
    // The order is by character code, which puts "B" before "a". The name "twice" is still listed
    // although its handlers are gone.
    EXPECT_EQ(table.commandNames(), (std::vector<std::string>{"B", "a", "b", "getrpcinfo", "help", "stop", "twice", "uptime"}));
}

TEST_F(RPCServer, CommandFromDefinitionFunction)
{
    g_definition_calls = 0;
    const CRPCCommand command{"test", &counting};
    // Building the command runs the definition twice and each handler call runs it once more,
    // which gives the 3 below.
    EXPECT_EQ(g_definition_calls, 2);
    EXPECT_EQ(command.name, "counting");
    EXPECT_EQ(command.category, "test");
    EXPECT_EQ(command.identity, reinterpret_cast<intptr_t>(&counting));
    // The member "o" is listed ahead of the "options" argument that holds it, and is the one
    // marked true.
    EXPECT_EQ(command.arg_names, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"o", true}, {"options", false}}));

    UniValue result;
    // The handler is called directly, without a table, so neither dispatch nor its exception
    // mapping takes part. That is why the bare HelpResult can be seen below.
    ASSERT_TRUE(command.handler(Request("counting", R"([1,{"o":2}])"), result, false));
    EXPECT_EQ(g_definition_calls, 3);
    EXPECT_EQ(result.Write(), R"([1,{"o":2}])");
    EXPECT_TRUE(command.handler(Request("counting", "[5]"), result, false));
    EXPECT_EQ(result.Write(), "[5]");
    // Three arguments for two parameters are refused before the result is written, so it keeps the
    // "[5]" of the call before.
    EXPECT_THROW(command.handler(Request("counting", "[1,2,3]"), result, false), HelpResult);
    EXPECT_EQ(result.Write(), "[5]");
}

TEST_F(RPCServer, SecretMarksAtAnyDepthNameTheCommand)
{
    EXPECT_TRUE(unlocking().TakesSecret());
    EXPECT_FALSE(counting().TakesSecret());
    const CRPCCommand secret{"test", &unlocking};
    const CRPCCommand plain{"test", &counting};
    const CRPCCommand raw{RawCommand("raw", EchoParams)};
    EXPECT_TRUE(secret.takes_secret);
    EXPECT_FALSE(plain.takes_secret);
    EXPECT_FALSE(raw.takes_secret);

    CRPCTable table;
    table.appendCommand("unlocking", &secret);
    // Puts a command without a secret beside the secret one under the same name. One secret
    // handler is enough to list the name, and it leaves the list once that handler is dropped.
    table.appendCommand("unlocking", &plain);
    table.appendCommand("counting", &plain);
    table.appendCommand("raw", &raw);
    EXPECT_EQ(table.secretCommandNames(), std::vector<std::string>{"unlocking"});
    EXPECT_TRUE(table.dropCommand("unlocking", &secret));
    EXPECT_EQ(table.secretCommandNames(), std::vector<std::string>{});
}

// Handlers of one name run in the order of their registration until one returns true. They share
// one result value, so what a declining handler wrote is still there for the next one and for the
// caller.
TEST_F(RPCServer, HandlersOfOneNameShareTheCallAndItsResult)
{
    CRPCTable table;
    std::vector<std::string> seen;
    const CRPCCommand first{RawCommand("m", [&](const JSONRPCRequest&, UniValue& result, bool last_handler) {
        seen.push_back(std::string{"first last="} + (last_handler ? "1" : "0"));
        result = "from first";
        return false;
    })};
    // Captured by reference, so the same registered command can accept in the first dispatch and
    // decline in the second.
    bool second_answers{true};
    const CRPCCommand second{RawCommand("m", [&](const JSONRPCRequest&, UniValue& result, bool last_handler) {
        seen.push_back(std::string{"second last="} + (last_handler ? "1" : "0") + " result=" + result.Write());
        return second_answers;
    })};
    table.appendCommand("m", &first);
    table.appendCommand("m", &second);
    EXPECT_EQ(table.dispatch(Request("m")).Write(), R"("from first")");
    EXPECT_EQ(seen, (std::vector<std::string>{"first last=0", R"(second last=1 result="from first")"}));
    // With both handlers declining, the caller gets the same error as for an unregistered name,
    // and the text left in the result is not returned.
    second_answers = false;
    EXPECT_EQ(RPCErrorText([&] { table.dispatch(Request("m")); }), "-32601: Method not found");
    EXPECT_EQ(RPCErrorText([&] { table.dispatch(Request("unknown")); }), "-32601: Method not found");
}

TEST_F(RPCServer, WarmupRefusesEveryCall)
{
    CRPCTable table;
    int calls{0};
    const CRPCCommand command{RawCommand("m", [&](const JSONRPCRequest&, UniValue&, bool) { return ++calls > 0; })};
    table.appendCommand("m", &command);
    // SetUp has ended the warm-up, so it is begun again here. The state is process-wide and
    // therefore also holds for this local table.
    BeginRPCWarmup();
    EXPECT_EQ(RPCErrorText([&] { table.dispatch(Request("m")); }), "-28: RPC server started");
    EXPECT_EQ(RPCErrorText([&] { table.dispatch(Request("help")); }), "-28: RPC server started");
    SetRPCWarmupText("Loading blocks…");
    std::string text;
    EXPECT_TRUE(RPCWarmupActive(&text));
    EXPECT_EQ(text, "Loading blocks…");
    EXPECT_EQ(RPCErrorText([&] { table.dispatch(Request("m")); }), "-28: Loading blocks…");
    EXPECT_EQ(calls, 0);
    // A refused call leaves no entry behind in the list that getrpcinfo reports.
    EXPECT_TRUE(g_active_rpc_calls.calls.empty());
    // The text is process-wide as well. It is put back because RunJSONRPCCallWrapsTheOutcome
    // expects this wording during its own warm-up.
    SetRPCWarmupText("RPC server started");
    EndRPCWarmup();
    EXPECT_FALSE(RPCWarmupActive(nullptr));
    EXPECT_NO_THROW(table.dispatch(Request("m")));
    EXPECT_EQ(calls, 1);
}

// Not a fixture test, as SetUp would already have used up the one allowed end. Both calls run in
// the child, so the parent's warm-up state stays as it was, and the pattern is looked for in the
// assertion message.
TEST(RPCWarmupDeathTest, SecondEndStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            EndRPCWarmup();
            EndRPCWarmup();
        },
        "fRPCInWarmup");
}

TEST_F(RPCServer, HandlerExceptionsBecomeErrors)
{
    CRPCTable table;
    // The handler holds this by reference, so each case below changes what is thrown without
    // registering a new command.
    std::function<void()> fail;
    const CRPCCommand command{RawCommand("m", [&](const JSONRPCRequest&, UniValue&, bool) {
        fail();
        return true;
    })};
    table.appendCommand("m", &command);
    const CRPCCommand defined{"test", &counting};
    table.appendCommand("counting", &defined);

    // A type error has its own code, -3, while other standard exceptions such as the runtime_error
    // below become -1 with their text as the message.
    fail = [] { throw UniValue::type_error{"JSON value of type null is not of expected type string"}; };
    EXPECT_EQ(RPCErrorText([&] { table.dispatch(Request("m")); }), "-3: JSON value of type null is not of expected type string");
    fail = [] { throw std::runtime_error{"x"}; };
    EXPECT_EQ(RPCErrorText([&] { table.dispatch(Request("m")); }), "-1: x");
    fail = [] { CHECK_NONFATAL(false); };
    const UniValue check_error{RPCErrorOf([&] { table.dispatch(Request("m")); })};
    EXPECT_EQ(check_error["code"].GetInt<int>(), RPC_MISC_ERROR);
    // Only the start is compared, because more text follows the line break.
    EXPECT_TRUE(check_error["message"].GetStr().starts_with("Internal bug detected: false\n"));
    // An error object that is already in RPC form passes through with its own code and message.
    fail = [] { throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "k"); };
    EXPECT_EQ(RPCErrorText([&] { table.dispatch(Request("m")); }), "-5: k");
    // An int is neither a standard exception nor an error object, so it leaves dispatch unchanged.
    // The last check of this test shows that the active call is removed in this case too.
    fail = [] { throw 42; };
    EXPECT_THROW(table.dispatch(Request("m")), int);
    // Three arguments for two parameters end in HelpResult, which reaches the caller as code -1
    // with the whole help text as its message.
    EXPECT_EQ(RPCErrorText([&] { table.dispatch(Request("counting", "[1,{},3]")); }), "-1: " + counting().ToString());
    EXPECT_TRUE(g_active_rpc_calls.calls.empty());
}

TEST(NamedArgsToPositional, ConversionTable)
{
    const std::vector<std::pair<std::string, bool>> abc{{"a", false}, {"b", false}, {"c", false}};
    // Names marked true are gathered into one object at the position of "options". With {"o2":2}
    // the position of "x" is filled with null and the object follows, giving [null,{"o2":2}].
    const std::vector<std::pair<std::string, bool>> with_options{{"x", false}, {"o1", true}, {"o2", true}, {"options", false}};
    const std::vector<std::pair<std::string, bool>> aliased{{"new|old", false}};
    const std::vector<std::pair<std::string, bool>> aliased_first{{"a|alias", false}, {"b", false}};
    struct Case {
        // Refers to the lists above, so these have to outlive the cases.
        const std::vector<std::pair<std::string, bool>>& arg_names;
        std::string params;
        std::string expected;
    };
    // Gaps before the last given argument become null and nothing is added after it: "c" alone
    // gives [null,null,3], "a" alone gives [1]. An array in "args" fills the first positions, and
    // named values go after it. For "new|old" the first name present is taken, so with both given
    // "old" is left over and reported as unknown.
    const std::vector<Case> cases{
        {abc, R"({"c":3})", "[null,null,3]"},
        {abc, R"({"a":1})", "[1]"},
        {abc, "{}", "[]"},
        {abc, R"({"args":[1],"c":3})", "[1,null,3]"},
        {abc, R"({"args":[1]})", "[1]"},
        {abc, R"({"args":[1,2],"b":5})", "-8: Parameter b specified twice both as positional and named argument"},
        {abc, R"({"args":"x"})", "[]"},
        {abc, R"({"a":1,"a":2})", "-8: Parameter a specified multiple times"},
        {abc, R"({"d":1})", "-8: Unknown named parameter d"},
        {with_options, R"({"o2":2})", R"([null,{"o2":2}])"},
        {with_options, R"({"x":1,"o1":5,"o2":6})", R"([1,{"o1":5,"o2":6}])"},
        {with_options, R"({"options":{"o1":1},"o2":2})", "-8: Parameter options conflicts with parameter o2"},
        {aliased, R"({"old":7})", "[7]"},
        {aliased, R"({"new":1,"old":2})", "-8: Unknown named parameter old"},
        {aliased_first, R"({"args":[1],"alias":2})", "-8: Parameter a|alias specified twice both as positional and named argument"},
    };
    for (const Case& c : cases) {
        std::string outcome;
        // RPCErrorText gives "no error" when nothing was thrown, and only then does outcome hold a
        // result. One expected column can thus serve both successes and failures.
        const std::string error{RPCErrorText([&] { outcome = NamedArgsToPositional(Request("m", c.params), c.arg_names).Write(); })};
        EXPECT_EQ(error == "no error" ? outcome : error, c.expected) << c.params;
    }
}

TEST_F(RPCServer, ParamsReachTheHandlerAsPositional)
{
    CRPCTable table;
    const CRPCCommand echo{RawCommand("echo", EchoParams, {{"a", false}, {"b", false}})};
    table.appendCommand("echo", &echo);
    // An array is passed on as it is, even with more values than there are names and with a null
    // at the end.
    EXPECT_EQ(table.dispatch(Request("echo", "[1,2,3,null]")).Write(), "[1,2,3,null]");
    EXPECT_EQ(table.dispatch(Request("echo", R"({"b":2})")).Write(), "[null,2]");
    EXPECT_EQ(RPCErrorText([&] { table.dispatch(Request("echo", R"({"c":2})")); }), "-8: Unknown named parameter c");
}

TEST_F(RPCServer, RunJSONRPCCallWrapsTheOutcome)
{
    std::function<UniValue()> answer;
    const CRPCCommand command{RawCommand("wrapped", [&](const JSONRPCRequest&, UniValue& result, bool) {
        result = answer();
        return true;
    })};
    // RunJSONRPCCall takes no table, so the command has to be in the global one. The scope guard
    // removes it again even when a check fails.
    const Registration registration{"wrapped", command};
    JSONRPCRequest request{Request("wrapped")};
    // The id comes back in each reply below, in both dialects.
    request.id = UniValue{7};
    request.dialect = JSONRPCDialect::V2;
    answer = [] { return UniValue{"ok"}; };
    // A successful V2 reply has no "error" key, whereas the legacy replies below carry both
    // "result" and "error", with null for the unused one.
    EXPECT_EQ(RunJSONRPCCall(request, false).Write(), R"({"jsonrpc":"2.0","result":"ok","id":7})");

    request.dialect = JSONRPCDialect::Legacy;
    answer = []() -> UniValue { throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "bad"); };
    // With true as the second argument an error is put into the reply. With false, as in the next
    // check, the same error is thrown to the caller.
    EXPECT_EQ(RunJSONRPCCall(request, true).Write(), R"({"result":null,"error":{"code":-8,"message":"bad"},"id":7})");
    EXPECT_EQ(RPCErrorText([&] { RunJSONRPCCall(request, false); }), "-8: bad");
    answer = []() -> UniValue { throw std::runtime_error{"broken"}; };
    EXPECT_EQ(RunJSONRPCCall(request, true).Write(), R"({"result":null,"error":{"code":-1,"message":"broken"},"id":7})");
    EXPECT_EQ(RPCErrorText([&] { RunJSONRPCCall(request, false); }), "-1: broken");
    request.method = "absent";
    EXPECT_EQ(RunJSONRPCCall(request, true).Write(), R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":7})");
    request.dialect = JSONRPCDialect::V2;
    BeginRPCWarmup();
    // The method is still "absent", yet the warm-up error is returned: the warm-up is checked
    // before the name is looked up.
    EXPECT_EQ(RunJSONRPCCall(request, true).Write(), R"({"jsonrpc":"2.0","error":{"code":-28,"message":"RPC server started"},"id":7})");
    EndRPCWarmup();
}

TEST(RPCRunningStateDeathTest, StartInterruptStopOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitIfStartInterruptStopRunOnce(), ::testing::ExitedWithCode(0), "");
    // Stopping without an interrupt leaves the running flag set, and StopRPC asserts that it is
    // not.
    EXPECT_DEATH(
        {
            StartRPC();
            StopRPC();
        },
        "g_rpc_running");
}

TEST(DeprecatedRPCEnabled, ExactNames)
{
    globalArgs.ForceSetOption("-deprecatedrpc", "foo");
    EXPECT_TRUE(DeprecatedRPCEnabled("foo"));
    EXPECT_FALSE(DeprecatedRPCEnabled("Foo"));
    // globalArgs is shared by the whole process, so the forced value is taken out again. The store
    // keeps the name without the leading dash.
    globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("deprecatedrpc"); });
    EXPECT_FALSE(DeprecatedRPCEnabled("foo"));
}

// Strings come back without JSON quotes and escapes, so help texts can be compared as they read.
// Other results come back as JSON text.
std::string Call(const std::string& method, const std::string& params = "[]")
{
    const UniValue result{g_rpc_table.dispatch(Request(method, params))};
    return result.IsStr() ? result.GetStr() : result.Write();
}

// Optional arguments stand in parentheses. The "wait" argument of stop is accepted but does not
// show here, though the conversion entries in the test below include it.
const std::string CONTROL_LISTING{"== Control ==\ngetrpcinfo\nhelp ( \"command\" )\nstop\nuptime"};

TEST_F(RPCServer, HelpListingAndSingleCommands)
{
    EXPECT_EQ(Call("help"), CONTROL_LISTING);
    EXPECT_EQ(Call("help", R"(["stop"])"),
              "stop\n\nRequest a graceful shutdown of Zeltar Core.\n\nResult:\n\"str\"    (string) A string with the content 'Zeltar Core stopping'\n");
    EXPECT_EQ(Call("help", R"(["foo"])"), "help: unknown command: foo");
    EXPECT_EQ(Call("help", R"(["dump_all_command_conversions"])"), R"([["help",0,"command",true],["stop",0,"wait",false]])");
    BeginRPCWarmup();
    // Called directly on the table, this works during the warm-up, when a dispatched help call
    // would be refused.
    EXPECT_EQ(g_rpc_table.argConversionEntries(Request("help")).Write(), R"([["help",0,"command",true],["stop",0,"wait",false]])");
    EndRPCWarmup();

    const CRPCCommand network{"network", &ping};
    const CRPCCommand hidden{"hidden", &counting};
    {
        // The same command under two names gives one line in the listing. A command of category
        // "hidden" is left out of it but can still be asked for by name.
        const Registration first{"ping", network};
        const Registration second{"ping2", network};
        const Registration secret{"counting", hidden};
        EXPECT_EQ(Call("help"), CONTROL_LISTING + "\n\n== Network ==\nping");
        EXPECT_EQ(Call("help", R"(["counting"])"), counting().ToString());
    }
    EXPECT_EQ(Call("help"), CONTROL_LISTING);
}

TEST_F(RPCServer, StopAsksForShutdownFirst)
{
    node::NodeContext node;
    int requests{0};
    bool accept{true};
    node.shutdown_request = [&] {
        ++requests;
        return accept;
    };
    // Unlike Call, this sets the request context, through which the stop handler reaches the node.
    const auto call{[&](const std::string& params, const std::any& context) {
        JSONRPCRequest request{Request("stop", params)};
        request.context = context;
        return g_rpc_table.dispatch(request);
    }};
    const std::any context{&node};
    EXPECT_EQ(call("[]", context).Write(), R"("Zeltar Core stopping")");
    EXPECT_EQ(requests, 1);

    const auto start{std::chrono::steady_clock::now()};
    // The wait is in milliseconds and is spent inside the call, so the reply comes no sooner than
    // one second after it began.
    EXPECT_EQ(call("[1000]", context).Write(), R"("Zeltar Core stopping")");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{1000});
    EXPECT_EQ(requests, 2);

    // 1.5 is a number and passes the argument type check. The shutdown is requested before the
    // value is converted to an integer, so the count rises to 3 although the call fails. The
    // string in the next call is refused earlier and leaves it at 3.
    EXPECT_EQ(RPCErrorText([&] { call("[1.5]", context); }), "-1: JSON integer out of range");
    EXPECT_EQ(requests, 3);
    EXPECT_EQ(RPCErrorOf([&] { call(R"(["x"])", context); })["code"].GetInt<int>(), RPC_TYPE_ERROR);
    EXPECT_EQ(requests, 3);

    accept = false;
    EXPECT_EQ(RPCErrorOf([&] { call("[]", context); })["code"].GetInt<int>(), RPC_MISC_ERROR);
    // A missing shutdown function gives the same error code as one that returns false.
    node.shutdown_request = nullptr;
    EXPECT_EQ(RPCErrorOf([&] { call("[]", context); })["code"].GetInt<int>(), RPC_MISC_ERROR);
    EXPECT_EQ(RPCErrorText([&] { call("[]", std::any{}); }), "-32603: Node context not found");
    EXPECT_EQ(RPCErrorText([&] { call("[1,2]", context); }), "-1: stop\n\nRequest a graceful shutdown of Zeltar Core.\n\nResult:\n\"str\"    (string) A string with the content 'Zeltar Core stopping'\n");
}

TEST_F(RPCServer, UptimeInWholeSeconds)
{
    // Both outer readings are cut to whole seconds in the same way as the reply, so the bounds
    // hold even if a second passes between the calls.
    const int64_t before{std::chrono::duration_cast<std::chrono::seconds>(GetProcessUptime()).count()};
    const int64_t uptime{g_rpc_table.dispatch(Request("uptime")).GetInt<int64_t>()};
    const int64_t after{std::chrono::duration_cast<std::chrono::seconds>(GetProcessUptime()).count()};
    EXPECT_LE(before, uptime);
    EXPECT_LE(uptime, after);
}

TEST_F(RPCServer, GetrpcinfoListsItselfAndTheLogPath)
{
    const UniValue alone{g_rpc_table.dispatch(Request("getrpcinfo"))};
    // The call that asks is itself running while the list is made, so it is never missing from its
    // own answer.
    ASSERT_EQ(alone["active_commands"].Size(), 1U);
    EXPECT_EQ(alone["active_commands"][0]["method"].GetStr(), "getrpcinfo");
    EXPECT_LT(alone["active_commands"][0]["duration"].GetInt<int64_t>(), 1'000'000);
    EXPECT_EQ(alone.GetKeys(), (std::vector<std::string>{"active_commands", "logpath"}));
    EXPECT_EQ(alone["logpath"].GetStr(), "");
    KXLog::Logger& logger{GetLogger()};
    logger.m_file_path = fs::PathFromUtf8String("/tmp/zeltar-rpc-test/debug.log");
    EXPECT_EQ(g_rpc_table.dispatch(Request("getrpcinfo"))["logpath"].GetStr(), "/tmp/zeltar-rpc-test/debug.log");
    // The logger is shared by the process, and this test itself starts by expecting an empty path.
    logger.m_file_path = fs::path{};
}

size_t ActiveCallCount()
{
    // Calls on other threads add and remove their entries while this one counts.
    std::lock_guard lock{g_active_rpc_calls.mutex};
    return g_active_rpc_calls.calls.size();
}

void WaitForActiveCalls(size_t count)
{
    while (ActiveCallCount() != count) std::this_thread::sleep_for(std::chrono::milliseconds{1});
}

// Two calls are held open by gates, so the list can be read while both are certain to be running.
// One then returns and the other throws, and both have to leave the list.
TEST_F(RPCServer, GetrpcinfoListsRunningCallsOldestFirst)
{
    std::promise<void> release_first;
    std::promise<void> release_second;
    std::shared_future<void> first_gate{release_first.get_future()};
    std::shared_future<void> second_gate{release_second.get_future()};
    const CRPCCommand first{RawCommand("first", [&](const JSONRPCRequest&, UniValue& result, bool) {
        first_gate.wait();
        result = 1;
        return true;
    })};
    // The body has no return statement, so without the written return type the lambda would return
    // void and not fit the handler type.
    const CRPCCommand second{RawCommand("second", [&](const JSONRPCRequest&, UniValue&, bool) -> bool {
        second_gate.wait();
        throw std::runtime_error{"fails"};
    })};
    const Registration first_registration{"first", first};
    const Registration second_registration{"second", second};

    // The async policy forces a new thread. A deferred call would not start before get(), and the
    // wait on the next line would not end.
    auto first_call{std::async(std::launch::async, [] { return g_rpc_table.dispatch(Request("first")); })};
    // The second call starts only after the first is listed, which fixes their order. The short
    // sleeps keep the durations apart for the strict comparisons below.
    WaitForActiveCalls(1);
    std::this_thread::sleep_for(std::chrono::milliseconds{2});
    auto second_call{std::async(std::launch::async, [] { return RPCErrorText([] { g_rpc_table.dispatch(Request("second")); }); })};
    WaitForActiveCalls(2);
    std::this_thread::sleep_for(std::chrono::milliseconds{2});

    const UniValue both{g_rpc_table.dispatch(Request("getrpcinfo"))["active_commands"]};
    ASSERT_EQ(both.Size(), 3U);
    EXPECT_EQ(both[0]["method"].GetStr(), "first");
    EXPECT_EQ(both[1]["method"].GetStr(), "second");
    EXPECT_EQ(both[2]["method"].GetStr(), "getrpcinfo");
    EXPECT_GT(both[0]["duration"].GetInt<int64_t>(), both[1]["duration"].GetInt<int64_t>());
    EXPECT_GT(both[1]["duration"].GetInt<int64_t>(), both[2]["duration"].GetInt<int64_t>());

    release_first.set_value();
    // get() returns only after dispatch has finished, so the entry of the first call is gone when
    // the list is read again.
    EXPECT_EQ(first_call.get().Write(), "1");
    const UniValue one{g_rpc_table.dispatch(Request("getrpcinfo"))["active_commands"]};
    ASSERT_EQ(one.Size(), 2U);
    EXPECT_EQ(one[0]["method"].GetStr(), "second");
    release_second.set_value();
    EXPECT_EQ(second_call.get(), "-1: fails");
    EXPECT_EQ(ActiveCallCount(), 0U);
}

} // namespace
