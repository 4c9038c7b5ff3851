// The node group through each command's HandleRequest with a test node context: the table and its
// help listing, the locked-pool statistics, the log-category switches and libevent's own debug
// output, the index report order, the mock clock under cs_main, the scheduler forwarded once with a
// chain client attached, the drained validation queue, and the internal checks of missing parts.
#include <rpc/node.h>

#include <chainparams.h>
#include <compat/heap_report.h>
#include <httpserver.h>
#include <index/base.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <support/lockedpool.h>
#include <test/util/locked_pool.h>
#include <test/util/rpc_error.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <univalue.h>

#include <event2/event.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** Runs one command of the group as the table would: a fresh definition serves the request. */
UniValue NodeCall(const std::string& method, const std::string& params = "[]", node::NodeContext* node = nullptr)
{
    // Looks the name up in the table itself instead of going through CRPCTable. Whatever the
    // handler throws passes straight to the caller, which is what ThrownText and RPCErrorText rely
    // on. With a null node the request's context stays unset, and that is how the "Node context
    // not found" cases are made.
    for (const CRPCCommand& command : NodeRPCCommands()) {
        if (command.name != method) continue;
        JSONRPCRequest request;
        request.method = method;
        if (node != nullptr) request.context = node;
        // EXPECT rather than ASSERT, because this function returns a value; a malformed literal is
        // reported but the handler still runs.
        EXPECT_TRUE(request.params.Read(params)) << params;
        UniValue result;
        command.handler(request, result, /*last_handler=*/true);
        return result;
    }
    ADD_FAILURE() << "no command " << method;
    return {};
}

/** The text of the standard exception a call throws, or "no exception". */
template <typename Exception, typename F>
std::string ThrownText(F&& call)
{
    // Catches the named type and types derived from it. Any other exception leaves this function,
    // and gtest then fails the test, so the template argument is part of what a caller checks.
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST(NodeCommands, TableOrderCategoriesAndHelpListing)
{
    std::vector<std::pair<std::string, std::string>> entries;
    // Collected into a vector so that the comparison covers the order of the commands as well as
    // their names and categories.
    for (const CRPCCommand& command : NodeRPCCommands()) entries.emplace_back(command.category, command.name);
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                           {"control", "getmemoryinfo"}, {"control", "logging"}, {"util", "getindexinfo"},
                           {"hidden", "setmocktime"}, {"hidden", "mockscheduler"}, {"hidden", "echo"},
                           {"hidden", "echojson"}, {"hidden", "echoipc"}}));

    CRPCTable table;
    AppendNodeCommands(table);
    const std::string listing{table.helpText("", JSONRPCRequest{})};
    EXPECT_NE(listing.find("getmemoryinfo ( \"mode\" )\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("logging ( [\"include_category\",...] [\"exclude_category\",...] )\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("== Util ==\ngetindexinfo ( \"index_name\" )"), std::string::npos) << listing;
    // Hidden commands are left out of the full listing but still answer when asked for by name.
    // The leading newline and trailing space make the match a whole command name at the start of a
    // line, so "echo" is not confused with "echojson".
    for (const char* hidden : {"setmocktime", "mockscheduler", "echo", "echojson", "echoipc"}) {
        EXPECT_EQ(listing.find(std::string{"\n"} + hidden + " "), std::string::npos) << hidden;
        EXPECT_EQ(table.helpText(hidden, JSONRPCRequest{}).rfind(std::string{hidden} + " ", 0), 0U) << hidden;
    }
}

TEST(NodeCommands, GetMemoryInfoReportsTheLockedPool)
{
    const ScopedTestPool pool{/*has_memory=*/true};
    void* const first{GlobalLockedPool().Alloc(32)};
    void* const second{GlobalLockedPool().Alloc(32)};
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Taken after both allocations and before either is freed, so the figures still hold when the
    // command reads the pool below.
    const LockedPool::Statistics stats{pool.Stats()};
    const std::string expected{"{\"locked\":{\"used\":" + std::to_string(stats.used) + ",\"free\":" + std::to_string(stats.free) +
                               ",\"total\":" + std::to_string(stats.total) + ",\"locked\":" + std::to_string(stats.locked) +
                               ",\"chunks_used\":" + std::to_string(stats.chunks_used) + ",\"chunks_free\":" + std::to_string(stats.chunks_free) + "}}"};
    // Ties the expected text to the two allocations above, so the comparison cannot pass on a
    // report of an empty pool.
    EXPECT_EQ(stats.chunks_used, 2U);
    EXPECT_EQ(NodeCall("getmemoryinfo").Write(), expected);
    EXPECT_EQ(NodeCall("getmemoryinfo", R"(["stats"])").Write(), expected);
    // The mode is matched case-sensitively, and the error repeats it as it was given.
    EXPECT_EQ(RPCErrorText([] { NodeCall("getmemoryinfo", R"(["STATS"])"); }), "-8: unknown mode STATS");
    GlobalLockedPool().Free(first);
    GlobalLockedPool().Free(second);
}

TEST(NodeCommands, MallocInfoIsTheCLibrarysHeapReport)
{
#if defined(__GLIBC__)
    const UniValue report{NodeCall("getmemoryinfo", R"(["mallocinfo"])")};
    ASSERT_TRUE(report.IsStr());
    // rfind with position 0 tests for a prefix: it yields 0 only if the text begins with the tag.
    // The message is cut to 80 characters because the report can be long.
    EXPECT_EQ(report.GetStr().rfind("<malloc version=\"1\">", 0), 0U) << report.GetStr().substr(0, 80);
    EXPECT_NE(report.GetStr().find("</malloc>"), std::string::npos);
#else
    EXPECT_FALSE(HeapStateReport());
    EXPECT_EQ(RPCErrorText([] { NodeCall("getmemoryinfo", R"(["mallocinfo"])"); }), "-8: mallocinfo mode not available");
#endif
}

/** Puts the process logger's category mask back as it was. */
class LoggingCommand : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Enabling only adds bits, so the mask is cleared first; otherwise categories a test
        // switched on would stay on for the tests after it.
        GetLogger().DisableCategoryFlags(~KXLog::LogFlags{0});
        GetLogger().EnableCategoryFlags(m_saved);
    }
    // Names of the categories reported as true, in the order of the answer. Keys and values of the
    // object are parallel lists, so one index serves both.
    static std::vector<std::string> Enabled(const UniValue& answer)
    {
        std::vector<std::string> names;
        for (size_t i{0}; i < answer.GetKeys().size(); ++i) {
            if (answer.GetValues()[i].GetBool()) names.push_back(answer.GetKeys()[i]);
        }
        return names;
    }

    // Read while the fixture is constructed, which gtest does anew for each test and before its
    // body, so it holds the mask from before the test's changes.
    const KXLog::LogFlags m_saved{GetLogger().GetCategoryMask()};
};

TEST_F(LoggingCommand, IncludeThenExcludeOverEveryCategory)
{
    GetLogger().DisableCategoryFlags(~KXLog::LogFlags{0});
    GetLogger().EnableCategoryFlags(KXLog::NET | KXLog::RPC);
    const UniValue listed{NodeCall("logging")};
    ASSERT_EQ(listed.GetKeys().size(), 30U);
    EXPECT_EQ(listed.GetKeys().front(), "addrman");
    EXPECT_EQ(listed.GetKeys().back(), "zmq");
    // The answer keeps the logger's order, and Enabled() passes that order on, so the expected
    // name lists in this fixture are alphabetical.
    EXPECT_TRUE(std::is_sorted(listed.GetKeys().begin(), listed.GetKeys().end()));
    EXPECT_EQ(Enabled(listed), (std::vector<std::string>{"net", "rpc"}));
    // A call without parameters only reports; the mask is as it was set above.
    EXPECT_EQ(GetLogger().GetCategoryMask(), KXLog::NET | KXLog::RPC);

    struct Case {
        std::string params;
        KXLog::LogFlags start;
        KXLog::LogFlags end;
    };
    const KXLog::LogFlags all{~KXLog::LogFlags{0}};
    // Each case gives the parameters, the mask before the call and the mask after it. "1" and the
    // empty name act like "all". Naming net in both lists ends with it off, because the exclude
    // list is applied second; the other order would leave it on. A null list counts as an omitted
    // one: excluding tor from tor and net leaves net.
    for (const Case& c : {Case{R"([["all"]])", KXLog::NONE, all}, Case{R"([[], ["all"]])", all, KXLog::NONE},
                          Case{R"([["1"]])", KXLog::NONE, all}, Case{R"([[""]])", KXLog::NONE, all},
                          Case{R"([["net"], ["net"]])", KXLog::NONE, KXLog::NONE},
                          Case{R"([null, ["tor"]])", KXLog::TOR | KXLog::NET, KXLog::NET},
                          Case{R"([["tor", "zmq"], null])", KXLog::NONE, KXLog::TOR | KXLog::ZMQ}}) {
        // Clears what the previous case left, since enabling the start flags would only add to it.
        GetLogger().DisableCategoryFlags(all);
        GetLogger().EnableCategoryFlags(c.start);
        const UniValue answer{NodeCall("logging", c.params)};
        EXPECT_EQ(GetLogger().GetCategoryMask(), c.end) << c.params;
        // The answer of a changing call must show the state after the change, so it equals that of
        // a plain listing made right afterwards.
        EXPECT_EQ(answer.Write(), NodeCall("logging").Write()) << c.params;
    }
}

TEST_F(LoggingCommand, TheFirstBadNameStopsTheCallWithEarlierNamesApplied)
{
    GetLogger().DisableCategoryFlags(~KXLog::LogFlags{0});
    EXPECT_EQ(RPCErrorText([] { NodeCall("logging", R"([["net", "nope", "tor"]])"); }), "-8: unknown logging category nope");
    // Names are applied one at a time: net was switched on, nope threw, and tor was never reached.
    EXPECT_EQ(GetLogger().GetCategoryMask(), KXLog::NET);
    EXPECT_EQ(Enabled(NodeCall("logging")), (std::vector<std::string>{"net"}));

    // A name that is no string: the JSON type error, nothing applied, not even the names before it in the other list.
    EXPECT_EQ(ThrownText<UniValue::type_error>([] { NodeCall("logging", R"([[1, "tor"]])"); }), "JSON value of type number is not of expected type string");
    EXPECT_EQ(ThrownText<UniValue::type_error>([] { NodeCall("logging", R"([[], ["net", 2]])"); }), "JSON value of type number is not of expected type string");
    // The mask still held net from the first call of this test. Its being empty now shows that the
    // exclude list is also worked through name by name: net was switched off before the 2 was read
    // and threw.
    EXPECT_EQ(GetLogger().GetCategoryMask(), KXLog::NONE);
}

TEST_F(LoggingCommand, DescriptionListsTheLoggersCategories)
{
    // Joins the names as the description should, with a comma between them but none in front of
    // the first.
    std::string names;
    for (const LogCategoryState& state : GetLogger().ListCategories()) names += (names.empty() ? "" : ", ") + state.category;
    // In HELP mode the handler throws the help text as a HelpResult instead of running the
    // command, so the text is read from the exception.
    const std::string help{ThrownText<HelpResult>([] {
        JSONRPCRequest request;
        request.mode = JSONRPCRequest::HELP;
        UniValue unused;
        // Index 1 is logging, by the table order that TableOrderCategoriesAndHelpListing checks;
        // reordering the table means changing this index too.
        NodeRPCCommands()[1].handler(request, unused, true);
    })};
    EXPECT_EQ(names.rfind("addrman, bench, blockstorage, ", 0), 0U) << names;
    EXPECT_NE(help.find("\nThe valid logging categories are: " + names + "\nIn addition,"), std::string::npos) << help;
}

// libevent's debug messages, counted through its log callback while one timer event is added and removed.
std::atomic<int> g_libevent_debug_messages{0};
void CountDebugMessage(int severity, const char*)
{
    // Messages of other severities are ignored, so a warning from libevent cannot pass for debug
    // output.
    if (severity == EVENT_LOG_DEBUG) ++g_libevent_debug_messages;
}
// Produces debug messages on demand: with libevent's debug logging on, adding and deleting an
// event each report themselves. The loop is never run, so the timer cannot fire and the call does
// not wait out its second.
int LibeventDebugMessagesOfOneEvent()
{
    // Reset here so that each call counts only its own messages.
    g_libevent_debug_messages = 0;
    event_base* base{event_base_new()};
    event* timer{evtimer_new(base, [](evutil_socket_t, short, void*) {}, nullptr)};
    const timeval one_second{1, 0};
    evtimer_add(timer, &one_second);
    evtimer_del(timer);
    // The event goes before the base it belongs to, as freeing it still uses the base.
    event_free(timer);
    event_base_free(base);
    return g_libevent_debug_messages;
}

TEST_F(LoggingCommand, LibeventDebugOutputFollowsOnlyAChangeOfItsCategory)
{
    // Swaps in the counting callback for this test; the last line puts libevent_log_cb back. The
    // next two lines start with both libevent's output and its category off, so the two agree.
    event_set_log_callback(&CountDebugMessage);
    SetHTTPServerDebugLogging(false);
    GetLogger().DisableCategoryFlags(~KXLog::LogFlags{0});
    ASSERT_EQ(LibeventDebugMessagesOfOneEvent(), 0);

    NodeCall("logging", R"([["libevent"]])");
    // Only more than zero is asked for, since the number of messages per event is libevent's own
    // affair.
    EXPECT_GT(LibeventDebugMessagesOfOneEvent(), 0);
    NodeCall("logging", R"([[], ["libevent"]])");
    EXPECT_EQ(LibeventDebugMessagesOfOneEvent(), 0);

    // The category on without libevent knowing: calls that leave the bit alone do not switch libevent.
    GetLogger().EnableCategoryFlags(KXLog::LIBEVENT);
    // This call changes the mask, but not the libevent bit, and the plain listing after it changes
    // nothing. Neither may touch libevent's output, which therefore stays silent even though its
    // category is on.
    NodeCall("logging", R"([["net"]])");
    NodeCall("logging");
    EXPECT_EQ(LibeventDebugMessagesOfOneEvent(), 0);
    // Including a category that is already on is no change of its bit, so even naming libevent
    // does not switch the output on here.
    NodeCall("logging", R"([["libevent"]])");
    EXPECT_EQ(LibeventDebugMessagesOfOneEvent(), 0);
    // And the other way round: libevent's output on, its category off.
    SetHTTPServerDebugLogging(true);
    // Cleared on the logger directly, not through the command, so libevent goes on reporting.
    // Excluding the category again finds the bit already off and leaves the output running.
    GetLogger().DisableCategoryFlags(KXLog::LIBEVENT);
    NodeCall("logging", R"([[], ["net", "libevent"]])");
    EXPECT_GT(LibeventDebugMessagesOfOneEvent(), 0);

    SetHTTPServerDebugLogging(false);
    event_set_log_callback(&libevent_log_cb);
}

// An index that is nothing but its summary. The other overrides exist to make the class concrete,
// and no sync or database stands behind them.
class FakeIndex final : public BaseIndex
{
public:
    // The base is initialised before the body runs, so it gets the name intact and the body may
    // then move from it.
    explicit FakeIndex(std::string name, bool synced = false, int best_block_height = 0) : BaseIndex{nullptr, name}
    {
        m_summary.name = std::move(name);
        m_summary.synced = synced;
        m_summary.best_block_height = best_block_height;
    }
    bool Init() override { return true; }
    bool StartBackgroundSync() override { return true; }
    void Interrupt() override {}
    void Stop() override {}
    IndexSummary GetSummary() const override { return m_summary; }
    BlockDataOptions CustomOptions() override { return {}; }
    bool AllowPrune() const override { return true; }
    // Must return a reference and has none to give, so a command that reached for the database
    // would fail the test with this exception.
    IndexDB& GetDB() const override { throw std::logic_error{"no database"}; }

private:
    IndexSummary m_summary;
};

TEST(NodeCommands, GetIndexInfoListsTheRunningIndexesInReportOrder)
{
    node::NodeContext node;
    EXPECT_EQ(NodeCall("getindexinfo", "[]", &node).Write(), "{}");

    FakeIndex basic{"basic block filter index", false, 57};
    FakeIndex tx{"txindex", true, 110};
    // The list holds plain pointers to the locals of this test. The basic filter comes first here
    // but last in the report, so the order does not come from the list.
    node.index_list = {&basic, &tx};
    EXPECT_EQ(NodeCall("getindexinfo", "[]", &node).Write(),
              R"({"txindex":{"synced":true,"best_block_height":110},"basic block filter index":{"synced":false,"best_block_height":57}})");
    EXPECT_EQ(NodeCall("getindexinfo", R"(["txindex"])", &node).Write(), R"({"txindex":{"synced":true,"best_block_height":110}})");
    // A name has to match exactly: other case, a prefix and a trailing blank all find nothing, as
    // does an index that is not running. The result is then an empty object, not an error.
    for (const char* absent : {"TXINDEX", "coinstatsindex", "basic", "txindex "}) {
        EXPECT_EQ(NodeCall("getindexinfo", "[\"" + std::string{absent} + "\"]", &node).Write(), "{}") << absent;
    }

    // Every kind at once, listed in another order; an index without a best block is at height 0.
    FakeIndex spender{"txospenderindex", true, 3};
    FakeIndex stats{"coinstatsindex"};
    FakeIndex other_filter{"extended block filter index", true, 9};
    node.index_list = {&other_filter, &spender, &basic, &stats, &tx};
    EXPECT_EQ(NodeCall("getindexinfo", "[]", &node).Write(),
              R"({"txindex":{"synced":true,"best_block_height":110},"coinstatsindex":{"synced":false,"best_block_height":0},)"
              R"("txospenderindex":{"synced":true,"best_block_height":3},"extended block filter index":{"synced":true,"best_block_height":9},)"
              R"("basic block filter index":{"synced":false,"best_block_height":57}})");
    EXPECT_EQ(RPCErrorText([] { NodeCall("getindexinfo"); }), "-32603: Node context not found");
}

/** Records what the node tells it; forwards the scheduler it was started with, as the wallet loader does. */
class RecordingChainClient final : public interfaces::ChainClient
{
public:
    explicit RecordingChainClient(CScheduler* scheduler = nullptr) : m_scheduler{scheduler} {}
    void registerRpcs() override {}
    bool verify() override { return true; }
    bool load() override { return true; }
    void start(CScheduler&) override {}
    void stop() override {}
    void setMockTime(int64_t time) override { mock_times.push_back(time); }
    // With a scheduler set, a call here moves it by the same amount again, so a command that both
    // forwarded the scheduler and told its clients would move it twice.
    void schedulerMockForward(std::chrono::seconds delta_seconds) override
    {
        forwards.push_back(delta_seconds);
        if (m_scheduler != nullptr) m_scheduler->AdvanceTime(delta_seconds);
    }

    std::vector<int64_t> mock_times;
    std::vector<std::chrono::seconds> forwards;

private:
    // Not owned and may be null, in which case calls are only recorded.
    CScheduler* const m_scheduler;
};

/** The node owns the client; the test keeps a reference. */
RecordingChainClient& AddRecordingClient(node::NodeContext& node, CScheduler* scheduler = nullptr)
{
    auto client{std::make_unique<RecordingChainClient>(scheduler)};
    // Taken before the move, and valid after it: moving the unique_ptr hands over ownership and
    // leaves the object where it is. For the same reason the reference outlives a reallocation of
    // chain_clients when a second client is added.
    RecordingChainClient& added{*client};
    node.chain_clients.push_back(std::move(client));
    return added;
}

/** Regtest selected (the mock-time commands refuse other chains); mock time off afterwards. */
class MockCommands : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }
    void TearDown() override
    {
        SetMockTime(0s);
        SelectChainParams(ChainType::MAIN);
    }
};

TEST_F(MockCommands, SetMockTimeRangeAndErrors)
{
    node::NodeContext node;
    RecordingChainClient& first{AddRecordingClient(node)};
    RecordingChainClient& second{AddRecordingClient(node)};

    EXPECT_TRUE(NodeCall("setmocktime", "[2000000000]", &node).IsNull());
    EXPECT_EQ(CurrentMockTime(), 2000000000s);
    // Two hours below the last time a block header holds.
    EXPECT_TRUE(NodeCall("setmocktime", "[4294960095]", &node).IsNull());
    // The bound is inclusive. A header's time is an unsigned 32-bit number, so it comes from
    // 4294967295 - 7200 = 4294960095, and 4294960096 is the first value refused below.
    EXPECT_EQ(CurrentMockTime(), 4294960095s);
    EXPECT_TRUE(NodeCall("setmocktime", "[0]", &node).IsNull());
    EXPECT_EQ(CurrentMockTime(), 0s);
    EXPECT_EQ(first.mock_times, (std::vector<int64_t>{2000000000, 4294960095, 0}));
    EXPECT_EQ(second.mock_times, first.mock_times);

    // A value no call here asks for, so that a refused call which still moved the clock would
    // show.
    SetMockTime(1234s);
    // The first value past the bound, the first that does not fit 32 bits, the pair around the
    // most whole seconds that fit a signed 64-bit count of nanoseconds (9223372036), and the first
    // below zero. All get the range error, with the value printed unchanged.
    for (const char* refused : {"4294960096", "4294967296", "9223372036", "9223372037", "-1"}) {
        EXPECT_EQ(RPCErrorText([&] { NodeCall("setmocktime", std::string{"["} + refused + "]", &node); }),
                  std::string{"-8: Mocktime must be in the range [0, 4294960095], not "} + refused + ".");
    }
    // A fraction and 2^63 already fail when the parameter is read as a 64-bit integer, so the
    // error is the JSON one and the range check is not reached.
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { NodeCall("setmocktime", "[1.5]", &node); }), "JSON integer out of range");
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { NodeCall("setmocktime", "[9223372036854775808]", &node); }), "JSON integer out of range");
    EXPECT_EQ(CurrentMockTime(), 1234s);
    // Still the three accepted calls: clients hear nothing of a refused time.
    EXPECT_EQ(first.mock_times.size(), 3U);

    // Without a node context the time is already set when the context is found missing.
    EXPECT_EQ(RPCErrorText([] { NodeCall("setmocktime", "[77]"); }), "-32603: Node context not found");
    EXPECT_EQ(CurrentMockTime(), 77s);

    SelectChainParams(ChainType::MAIN);
    // On another chain the values are valid but the command refuses them, and the clock stays at
    // the 77 set above.
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { NodeCall("setmocktime", "[5]", &node); }), "setmocktime is for regression testing (-regtest mode) only");
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { NodeCall("mockscheduler", "[5]", &node); }), "mockscheduler is for regression testing (-regtest mode) only");
    EXPECT_EQ(CurrentMockTime(), 77s);
}

TEST_F(MockCommands, SetMockTimeWaitsForCsMain)
{
    node::NodeContext node;
    std::promise<void> holding;
    // Starts at -1 so that the 0 expected below can only have been stored by the holder thread.
    std::atomic<int64_t> seen_while_held{-1};
    std::thread holder{[&] {
        std::lock_guard lock{cs_main};
        holding.set_value();
        // Long enough for an unguarded call to have set the time by now.
        std::this_thread::sleep_for(200ms);
        // Read while the lock is still held; the guard releases it at the end of the lambda.
        seen_while_held = CurrentMockTime().count();
    }};
    // Without this wait the call below could take cs_main before the holder does, and the test
    // would show nothing.
    holding.get_future().wait();
    NodeCall("setmocktime", "[1700000000]", &node);
    holder.join();
    EXPECT_EQ(seen_while_held, 0);
    EXPECT_EQ(CurrentMockTime(), 1700000000s);
}

/** A node context with a running scheduler thread and the validation queue on it. */
class SchedulerNode
{
public:
    SchedulerNode()
    {
        // The scheduler has to exist before the two lines below: the thread starts using it at
        // once, and the task runner keeps to it for the validation queue. The thread's lambda
        // captures this, so the object must stay in place, hence the deleted copy operations.
        node.scheduler = std::make_unique<CScheduler>();
        node.scheduler->serviceThread = std::thread{[this] { node.scheduler->runTasks(); }};
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));
    }
    // The service thread works on members of node, so it must have ended before they are
    // destroyed.
    ~SchedulerNode() { node.scheduler->stopAndJoin(); }
    SchedulerNode(const SchedulerNode&) = delete;
    SchedulerNode& operator=(const SchedulerNode&) = delete;

    node::NodeContext node;
};

TEST_F(MockCommands, MockSchedulerForwardsTheNodesSchedulerOnce)
{
    SchedulerNode context;
    RecordingChainClient& wallet_loader{AddRecordingClient(context.node, context.node.scheduler.get())};
    // The two clock readings bracket the moment the task was scheduled, which gives exact bounds
    // for its due time without assuming how fast the test runs.
    const auto before{std::chrono::steady_clock::now()};
    context.node.scheduler->scheduleAfter([] {}, 100s);
    const auto after{std::chrono::steady_clock::now()};

    EXPECT_TRUE(NodeCall("mockscheduler", "[60]", &context.node).IsNull());
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
    ASSERT_EQ(context.node.scheduler->GetQueueInfo(first, last), 1U);
    // Due after 100 s and moved by 60 s, the task is now 40 s from when it was scheduled. A second
    // forward through the client would put it 20 s before that moment and break this bound.
    EXPECT_GE(first, before + 40s);
    EXPECT_LE(first, after + 40s);
    EXPECT_TRUE(wallet_loader.forwards.empty());
    // Only the scheduler moves; the mock clock stays off.
    EXPECT_EQ(CurrentMockTime(), 0s);

    for (const char* bad : {"[0]", "[3601]", "[-5]"}) {
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { NodeCall("mockscheduler", bad, &context.node); }), "delta_time must be between 1 and 3600 seconds (1 hr)") << bad;
    }
    // Both ends of the range are accepted. The second call makes the task due, which has no effect
    // since it is empty.
    EXPECT_TRUE(NodeCall("mockscheduler", "[1]", &context.node).IsNull());
    EXPECT_TRUE(NodeCall("mockscheduler", "[3600]", &context.node).IsNull());
}

TEST_F(MockCommands, OtherChainsLeaveTheSchedulerAlone)
{
    SchedulerNode context;
    const auto before{std::chrono::steady_clock::now()};
    context.node.scheduler->scheduleAfter([] {}, 100s);
    SelectChainParams(ChainType::SIGNET);
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { NodeCall("mockscheduler", "[60]", &context.node); }), "mockscheduler is for regression testing (-regtest mode) only");
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
    ASSERT_EQ(context.node.scheduler->GetQueueInfo(first, last), 1U);
    // Still at its full 100 s; had the refused call forwarded it first, it would be due about 40 s
    // after the start.
    EXPECT_GE(first, before + 100s);
}

TEST_F(MockCommands, MockSchedulerReturnsAfterTheValidationQueueDrained)
{
    SchedulerNode context;
    std::atomic<bool> finished{false};
    // The pause makes the order visible: a command that returned without waiting for the queue
    // would find the flag still false.
    context.node.validation_signals->CallFunctionInValidationInterfaceQueue([&] {
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    NodeCall("mockscheduler", "[10]", &context.node);
    EXPECT_TRUE(finished);
}

TEST_F(MockCommands, MockSchedulerChecksTheContextAfterTheRange)
{
    node::NodeContext node;
    // The node has no scheduler either, so getting the range error shows that delta_time is
    // checked first.
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { NodeCall("mockscheduler", "[0]", &node); }), "delta_time must be between 1 and 3600 seconds (1 hr)");
    EXPECT_EQ(RPCErrorText([] { NodeCall("mockscheduler", "[10]"); }), "-32603: Node context not found");
    EXPECT_NE(ThrownText<NonFatalCheckError>([&] { NodeCall("mockscheduler", "[10]", &node); }).find("Internal bug detected: node_context.scheduler\n"), std::string::npos);

    // Without a validation queue the scheduler has already moved when the check fails.
    node.scheduler = std::make_unique<CScheduler>();
    const auto before{std::chrono::steady_clock::now()};
    // No service thread runs this scheduler, so the task stays queued and only the command can
    // change its due time.
    node.scheduler->scheduleAfter([] {}, 100s);
    EXPECT_NE(ThrownText<NonFatalCheckError>([&] { NodeCall("mockscheduler", "[30]", &node); }).find("Internal bug detected: node_context.validation_signals\n"), std::string::npos);
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
    ASSERT_EQ(node.scheduler->GetQueueInfo(first, last), 1U);
    // 100 - 30 = 70 s, with one second allowed for the time between reading the clock and
    // scheduling. An unmoved task would be due at 100 s or later.
    EXPECT_LT(first, before + 71s);
}

TEST(NodeCommands, EchoReturnsTheParametersAndReportsTheTrigger)
{
    EXPECT_EQ(NodeCall("echo").Write(), "[]");
    EXPECT_EQ(NodeCall("echojson", R"([1, "a", null, {"x": [1]}, true])").Write(), R"([1,"a",null,{"x":[1]},true])");
    // The trigger has to be the tenth parameter, index 9, so nine fillers come before it.
    const std::string bug{ThrownText<NonFatalCheckError>([] { NodeCall("echo", R"([0, 1, 2, 3, 4, 5, 6, 7, 8, "trigger_internal_bug"])"); })};
    EXPECT_EQ(bug.rfind("Internal bug detected: request.params[9].get_str() != \"trigger_internal_bug\"\n", 0), 0U) << bug;
    EXPECT_NE(bug.find("rpc/node.cpp"), std::string::npos) << bug;
    // Near misses that are echoed as usual: the text in another case, the text at index 8 of nine
    // parameters, and an array at index 9. The last one shows that the type is checked before the
    // string is read, as get_str() on an array would throw.
    EXPECT_EQ(NodeCall("echo", R"([0, 1, 2, 3, 4, 5, 6, 7, 8, "Trigger_internal_bug"])")[9].GetStr(), "Trigger_internal_bug");
    EXPECT_EQ(NodeCall("echo", R"([0, 1, 2, 3, 4, 5, 6, 7, "trigger_internal_bug"])").Size(), 9U);
    EXPECT_EQ(NodeCall("echo", R"([0, 1, 2, 3, 4, 5, 6, 7, 8, ["trigger_internal_bug"]])").Size(), 10U);
}

// Leaves makeEcho() as the base has it, which gives the command no echo object to call.
class InitWithoutEcho final : public interfaces::Init
{
};
class InitWithEcho final : public interfaces::Init
{
public:
    std::unique_ptr<interfaces::Echo> makeEcho() override { return interfaces::MakeEcho(); }
};

TEST(NodeCommands, EchoIpcGoesThroughTheInitsEchoObject)
{
    node::NodeContext node;
    InitWithEcho with_echo;
    // A plain pointer to a local of the test, which is why it can simply be pointed at the other
    // Init below.
    node.init_interface = &with_echo;
    EXPECT_EQ(NodeCall("echoipc", R"(["Hello world"])", &node).Write(), R"("Hello world")");

    InitWithoutEcho without_echo;
    node.init_interface = &without_echo;
    // A missing echo object is reported as an internal bug, while a missing node context, checked
    // next, is an ordinary RPC error.
    EXPECT_NE(ThrownText<NonFatalCheckError>([&] { NodeCall("echoipc", R"(["Hello world"])", &node); }).find("Internal bug detected: echo\n"), std::string::npos);
    EXPECT_EQ(RPCErrorText([] { NodeCall("echoipc", R"(["x"])"); }), "-32603: Node context not found");
}

} // namespace
