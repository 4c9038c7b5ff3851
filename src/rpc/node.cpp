// The node command group: getmemoryinfo, logging and getindexinfo for operators, then the
// regression-test helpers setmocktime, mockscheduler, echo/echojson and echoipc, then the table.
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
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <support/lockedpool.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The mode picks one of two reply shapes, and the two RPCResult entries describe them in the order
// the handler tests for them. A further mode needs a line in the argument help, a result entry and
// a branch in the handler, since a string without a branch ends in the final throw.
RPCMethod getmemoryinfo()
{
    return RPCMethod{
        "getmemoryinfo",
        "Returns an object containing information about memory usage.\n",
        {
            {"mode", RPCArg::Type::STR, RPCArg::Default{"stats"},
             "determines what kind of information is returned.\n"
             "  - \"stats\" returns general statistics about memory usage in the daemon.\n"
             "  - \"mallocinfo\" returns an XML string describing low-level heap state (only available if compiled with glibc)."},
        },
        {
            RPCResult{"mode \"stats\"", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::OBJ, "locked", "Information about locked memory manager",
                           {
                               {RPCResult::Type::NUM, "used", "Number of bytes used"},
                               {RPCResult::Type::NUM, "free", "Number of bytes available in current arenas"},
                               {RPCResult::Type::NUM, "total", "Total number of bytes managed"},
                               {RPCResult::Type::NUM, "locked", "Amount of bytes that succeeded locking. If this number is smaller than total, locking pages failed at some point and key data could be swapped to disk."},
                               {RPCResult::Type::NUM, "chunks_used", "Number allocated chunks"},
                               {RPCResult::Type::NUM, "chunks_free", "Number unused chunks"},
                           }},
                      }},
            RPCResult{"mode \"mallocinfo\"", RPCResult::Type::STR, "", "\"<malloc version=\"1\">...\""},
        },
        RPCExamples{HelpCliCommand("getmemoryinfo", "") + HelpCurlCommand("getmemoryinfo", "")},
        [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
            // An omitted argument reads as the declared default "stats", so a bare call takes the
            // first branch.
            const std::string_view mode{self.ArgValue<std::string_view>(0)};
            if (mode == "stats") {
                // Stats() is called once and all six numbers are copied from that one result, so
                // the reply is not pieced together from separate queries of the pool.
                const LockedPool::Statistics stats{GlobalLockedPool().Stats()};
                UniValue locked{UniValue::VOBJ};
                // The braces make a narrowing conversion a compile error, so a counter cannot lose
                // range on its way into the JSON.
                locked.AppendKeyValue("used", uint64_t{stats.used});
                locked.AppendKeyValue("free", uint64_t{stats.free});
                locked.AppendKeyValue("total", uint64_t{stats.total});
                locked.AppendKeyValue("locked", uint64_t{stats.locked});
                locked.AppendKeyValue("chunks_used", uint64_t{stats.chunks_used});
                locked.AppendKeyValue("chunks_free", uint64_t{stats.chunks_free});
                UniValue result{UniValue::VOBJ};
                result.AppendKeyValue("locked", std::move(locked));
                return result;
            }
            if (mode == "mallocinfo") {
                // An empty optional means there is no heap report to give. The call then falls to
                // the throw below, so the caller gets an error and not an empty string.
                if (std::optional<std::string> report{HeapStateReport()}) return UniValue{std::move(*report)};
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "mallocinfo mode not available");
            }
            // The comparison is exact and case-sensitive: "Stats" or an explicit empty string ends
            // up here.
            throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, tinyformat::FormatToString("unknown mode %s", mode));
        },
    };
}

// Reading and changing share one handler: it applies whichever lists were passed, then reports the
// state of the categories in either case. The help text asks the logger for its category names
// each time this method object is built.
RPCMethod logging()
{
    return RPCMethod{
        "logging",
        "Gets and sets the logging configuration.\n"
        "When called without an argument, returns the list of categories with status that are currently being debug logged or not.\n"
        "When called with arguments, adds or removes categories from debug logging and return the lists above.\n"
        "The arguments are evaluated in order \"include\", \"exclude\".\n"
        "If an item is both included and excluded, it will thus end up being excluded.\n"
        "The valid logging categories are: " + GetLogger().CategoryNamesText() + "\n"
        "In addition, the following are available as category names with special meanings:\n"
        "  - \"all\",  \"1\" : represent all logging categories.\n",
        {
            {"include", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "The categories to add to debug logging",
             {{"include_category", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "the valid logging category"}}},
            {"exclude", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "The categories to remove from debug logging",
             {{"exclude_category", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "the valid logging category"}}},
        },
        RPCResult{RPCResult::Type::OBJ_ANY_KEYS, "", "keys are the logging categories, and values indicates its status",
                  {{RPCResult::Type::BOOL, "category", "if being debug logged or not. false:inactive, true:active"}}},
        RPCExamples{HelpCliCommand("logging", "\"[\\\"all\\\"]\" \"[\\\"http\\\"]\"") +
                    HelpCurlCommand("logging", "[\"all\"], [\"libevent\"]")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            KXLog::Logger& logger{GetLogger()};
            // Taken before either list is applied, because the libevent step below needs the old
            // mask to tell whether its bit moved.
            const KXLog::LogFlags before{logger.GetCategoryMask()};
            // An omitted list is null, not an array, and is skipped, so a call without arguments
            // changes nothing. Include has to run before exclude: with "http" in both lists the
            // bit is set and then cleared, while the reverse order would leave it on.
            if (request.params[0].IsArray()) ApplyLogCategoryList(request.params[0], /*enable=*/true);
            if (request.params[1].IsArray()) ApplyLogCategoryList(request.params[1], /*enable=*/false);
            // Read once both lists are done, so only the net change counts. If libevent was off
            // and is both included and excluded, the two masks agree on its bit, the XOR gives 0
            // there and the HTTP server is not touched.
            const KXLog::LogFlags after{logger.GetCategoryMask()};
            // libevent's own debug output is switched apart from the mask: only when its bit moved.
            if ((before ^ after) & KXLog::LIBEVENT) SetHTTPServerDebugLogging(logger.IsCategoryEnabled(KXLog::LIBEVENT));

            UniValue result{UniValue::VOBJ};
            // Listed after the changes, so the reply shows the new state and not the one the
            // caller started from.
            for (const LogCategoryState& state : logger.ListCategories()) result.AppendKeyValue(state.category, state.active);
            return result;
        },
    };
}

/** The running indexes in report order: the three single ones by name, then the block filter indexes in list order. */
std::vector<const BaseIndex*> IndexesInReportOrder(const std::vector<BaseIndex*>& indexes)
{
    // The pointers are borrowed from the caller's list; nothing here owns an index, so the result
    // must not outlive them.
    std::vector<const BaseIndex*> ordered;
    // Looping over the names on the outside makes the order independent of the list. A list of
    // txospenderindex, a block filter index and txindex comes out as txindex, txospenderindex,
    // then the filter index. A name with no running index adds nothing.
    for (const std::string_view name : {"txindex", "coinstatsindex", "txospenderindex"}) {
        for (const BaseIndex* index : indexes) {
            if (index->GetName() == name) {
                ordered.push_back(index);
                // Each of these names is reported at most once: the first match wins.
                break;
            }
        }
    }
    for (const BaseIndex* index : indexes) {
        // Filter indexes are recognised by the end of their name, leading space included, so
        // several can be reported. An index that matches neither this suffix nor one of the three
        // names is left out of the report, so a new kind of index has to be added here.
        if (index->GetName().ends_with(" block filter index")) ordered.push_back(index);
    }
    return ordered;
}

// Each index in report order is turned into an object with one key or none by IndexSummaryJSON,
// and these are merged into one reply.
RPCMethod getindexinfo()
{
    return RPCMethod{
        "getindexinfo",
        "Returns the status of one or all available indices currently running in the node.\n",
        {
            {"index_name", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Filter results for an index with a specific name."},
        },
        RPCResult{RPCResult::Type::OBJ_ANY_KEYS, "", "",
                  {
                      {RPCResult::Type::OBJ, "name", "The name of the index",
                       {
                           {RPCResult::Type::BOOL, "synced", "Whether the index is synced or not"},
                           {RPCResult::Type::NUM, "best_block_height", "The block height to which the index is synced"},
                       }},
                  }},
        RPCExamples{HelpCliCommand("getindexinfo", "") + HelpCurlCommand("getindexinfo", "") +
                    HelpCliCommand("getindexinfo", "txindex") + HelpCurlCommand("getindexinfo", "txindex")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // An absent argument and an explicit empty string both become "", which
            // IndexSummaryJSON takes as no filter.
            const std::string_view index_name{self.OptionalArgValue<std::string_view>(0).value_or("")};
            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            UniValue result{UniValue::VOBJ};
            for (const BaseIndex* index : IndexesInReportOrder(node_context.index_list)) {
                // The filter works by merging empty objects. A name that no running index has
                // therefore gives an empty object as the reply, not an error.
                result.AppendKeyValues(IndexSummaryJSON(index->GetSummary(), index_name));
            }
            return result;
        },
    };
}

// A mock time at its maximum still lets a block run as far ahead of the clock as validation allows.
static_assert(MAX_MOCK_TIME + MAX_FUTURE_BLOCK_TIME.count() == std::numeric_limits<uint32_t>::max());

// Moves the node's clock and then passes the same value to each chain client, all under one hold
// of cs_main. The chain check comes first, so on other chains the call fails before it takes the
// lock or reads the argument.
RPCMethod setmocktime()
{
    return RPCMethod{
        "setmocktime",
        "Set the local time to given timestamp (-regtest only)\n",
        {
            {"timestamp", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, UNIX_EPOCH_TIME + "\nPass 0 to go back to using the system time."},
        },
        RPCResult{RPCResult::Type::NULL_VALUE, "", ""},
        RPCExamples{""},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            if (!GetChainParams().isMockableChain) throw std::runtime_error{"setmocktime is for regression testing (-regtest mode) only"};
            // Validation works under cs_main: the clock never moves in the middle of its work.
            std::lock_guard lock{cs_main};
            const int64_t time{request.params[0].GetInt<int64_t>()};
            // Both ends are allowed: 0 returns to the system time, and MAX_MOCK_TIME is the bound
            // tied to the 32-bit limit by the assertion above. The test precedes any change, so a
            // rejected value leaves the clock as it was.
            if (time < 0 || time > MAX_MOCK_TIME) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, tinyformat::FormatToString("Mocktime must be in the range [0, %s], not %s.", MAX_MOCK_TIME, time));
            }
            SetMockTime(std::chrono::seconds{time});
            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            // The clients get the raw number of seconds, and 0 is passed on too, so that they
            // leave mock time along with the node.
            for (const auto& client : node_context.chain_clients) client->setMockTime(time);
            return UniValue{};
        },
    };
}

RPCMethod mockscheduler()
{
    return RPCMethod{
        "mockscheduler",
        "Bump the scheduler into the future (-regtest only)\n",
        {
            {"delta_time", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "Number of seconds to forward the scheduler into the future."},
        },
        RPCResult{RPCResult::Type::NULL_VALUE, "", ""},
        RPCExamples{""},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            if (!GetChainParams().isMockableChain) throw std::runtime_error{"mockscheduler is for regression testing (-regtest mode) only"};
            const int64_t delta_seconds{request.params[0].GetInt<int64_t>()};
            // Both bounds are inclusive: 1 and 3600 pass, 0 and 3601 are refused. Time can only be
            // moved forward.
            if (delta_seconds < 1 || delta_seconds > 3600) throw std::runtime_error{"delta_time must be between 1 and 3600 seconds (1 hr)"};

            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            // Every chain client is started on this scheduler, so it is forwarded here once and the
            // clients are not asked to forward it again.
            CHECK_NONFATAL(node_context.scheduler)->AdvanceTime(std::chrono::seconds{delta_seconds});
            // This has to follow the advance: the reply is held back until the validation
            // callbacks queued so far have run, so a test can look at their effects as soon as the
            // call returns.
            CHECK_NONFATAL(node_context.validation_signals)->SyncWithValidationInterfaceQueue();
            return UniValue{};
        },
    };
}

// Builds the method for both echo and echojson, which differ on the server in nothing but the name
// passed in.
RPCMethod echo(const std::string& name)
{
    std::vector<RPCArg> args;
    // Declares arg0 to arg9. The handler looks at params[9], the last of them, so the count and
    // that index belong together.
    for (int i{0}; i < 10; ++i) {
        // The arguments are declared as strings, but no_type_check lets numbers, arrays and other
        // JSON values through to be echoed.
        args.emplace_back("arg" + std::to_string(i), RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "", RPCArgOptions{.no_type_check = true});
    }
    return RPCMethod{
        name,
        "Simply echo back the input arguments. This command is for testing.\n"
        "\n"
        "It will return an internal bug report when arg9='trigger_internal_bug' is passed.\n"
        "\n"
        "The difference between echo and echojson is that echojson has argument conversion enabled in the client-side table in "
        "zeltar-cli and the GUI. There is no server-side difference.",
        std::move(args),
        RPCResult{RPCResult::Type::ANY, "", "Returns whatever was passed in"},
        RPCExamples{""},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // GetStr() throws on a value that is not a string, so the type is tested first; an
            // absent or numeric tenth argument is simply echoed.
            if (request.params[9].IsStr()) {
                // The condition's text is a literal passed by hand, so it does not follow when the
                // condition is edited.
                CheckNonFatal(request.params[9].GetStr() != "trigger_internal_bug", std::source_location::current(),
                              "request.params[9].get_str() != \"trigger_internal_bug\"");
            }
            // The parameters go back whole, so the reply to positional arguments is an array even
            // when just one was given.
            return request.params;
        },
    };
}

// The command table takes functions without parameters. These two wrappers have that shape, and
// &echo in the table resolves to this overload, not to the one that takes a name.
RPCMethod echo() { return echo("echo"); }
RPCMethod echojson() { return echo("echojson"); }

RPCMethod echoipc()
{
    return RPCMethod{
        "echoipc",
        "Echo back the input argument, passing it through a spawned process in a multiprocess build.\n"
        "This command is for testing.\n",
        {
            {"arg", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The string to echo"},
        },
        RPCResult{RPCResult::Type::STR, "echo", "The echoed string."},
        RPCExamples{HelpCliCommand("echo", "\"Hello world\"") + HelpCurlCommand("echo", "\"Hello world\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            // No program of this system has an IPC handle, so the echo object is always the local one.
            const std::unique_ptr<interfaces::Echo> echo{CHECK_NONFATAL(node_context.init_interface)->makeEcho()};
            // makeEcho() hands over ownership through a pointer that could be null; the check
            // turns that into an error reply before the next line uses it.
            CHECK_NONFATAL(echo);
            return UniValue{echo->echo(request.params[0].GetStr())};
        },
    };
}

} // namespace

// Applies the names one by one in list order, for both the include and the exclude list of the
// logging command. The caller tests for an array first, as GetArray() throws on other types.
void ApplyLogCategoryList(const UniValue& categories, bool enable)
{
    KXLog::Logger& logger{GetLogger()};
    for (const UniValue& element : categories.GetArray().GetValues()) {
        const std::string& name{element.GetStr()};
        const bool known{enable ? logger.EnableCategoryByName(name) : logger.DisableCategoryByName(name)};
        // Names ahead of the unknown one have already been applied and stay so: enabling ["http",
        // "nosuch"] reports an error but leaves http on.
        if (!known) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "unknown logging category " + name);
    }
}

// Gives an object with the index's name as its single key, or an empty object when the filter
// names another index, so the caller can merge results without testing them. The name must match
// in full: "tx" does not select txindex.
UniValue IndexSummaryJSON(const IndexSummary& summary, std::string_view index_name)
{
    UniValue result{UniValue::VOBJ};
    if (!index_name.empty() && index_name != summary.name) return result;
    UniValue entry{UniValue::VOBJ};
    entry.AppendKeyValue("synced", summary.synced);
    entry.AppendKeyValue("best_block_height", summary.best_block_height);
    result.AppendKeyValue(summary.name, std::move(entry));
    return result;
}

std::span<const CRPCCommand> NodeRPCCommands()
{
    // Static, because the returned span and the pointers handed to the command table refer to
    // these entries after the function has returned.
    static const CRPCCommand commands[]{
        {"control", &getmemoryinfo},
        {"control", &logging},
        {"util", &getindexinfo},
        {"hidden", &setmocktime},
        {"hidden", &mockscheduler},
        {"hidden", &echo},
        {"hidden", &echojson},
        {"hidden", &echoipc},
    };
    return commands;
}

void AppendNodeCommands(CRPCTable& table)
{
    // The loop variable must stay a reference: its address is what gets registered, and a copy
    // would leave the table pointing at an object that dies with each pass.
    for (const CRPCCommand& command : NodeRPCCommands()) table.appendCommand(command.name, &command);
}
