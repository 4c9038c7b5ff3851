/*
 * Serves JSON-RPC calls from a table of named commands and holds the server's start, warm-up and
 * stop state. A call enters at RunJSONRPCCall, goes through the table's dispatch, and reaches a
 * handler inside RunRPCCommand, which lists it as active and turns named parameters into
 * positional ones. Failures travel back as thrown UniValue error objects until RunJSONRPCCall
 * wraps them in a reply or lets them pass. Commands must be appended before StartRPC, and
 * InterruptRPC must come before StopRPC. Warm-up is a separate state: dispatch tests it, but does
 * not test whether the server is running.
 */
#include <rpc/server.h>

#include <common/args.h>
#include <common/system.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/server_util.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/sleep.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>

using tinyformat::FormatToString;

// Everything below is defined in the order it must be built at program start: the table's
// constructor appends the control commands, whose definitions are made then.

ActiveRPCCalls g_active_rpc_calls;

namespace {

std::mutex g_rpc_warmup_lock;
// Starts true, so dispatch refuses calls until EndRPCWarmup has run.
bool fRPCInWarmup{true};                              // guarded by g_rpc_warmup_lock
std::string g_rpc_warmup_text{"RPC server started"}; // guarded by g_rpc_warmup_lock
// Atomic because it is read without a lock. It also needs no constructor run at program start, so
// appendCommand can test it while the table is being built.
std::atomic<bool> g_rpc_running{false};

// The control methods

RPCMethod help()
{
    return RPCMethod{
        "help",
        "List all commands, or get help for a specified command.\n",
        {
            {"command", RPCArg::Type::STR, RPCArg::DefaultText{"all commands"}, "The command to get help on"},
        },
        {
            RPCResult{RPCResult::Type::STR, "", "The help text"},
            RPCResult{RPCResult::Type::UNDOCUMENTED, "", ""},
        },
        RPCExamples{""},
        [](const RPCMethod& self, const JSONRPCRequest& jsonRequest) -> UniValue {
            // An omitted command leaves this empty; an empty optional compares unequal to the
            // literal below and becomes "", which asks helpText for the full listing.
            const std::optional<std::string_view> command{self.OptionalArgValue<std::string_view>(0)};
            // Undocumented: the client's tests compare its conversion table against this list.
            if (command == "dump_all_command_conversions") return g_rpc_table.argConversionEntries(jsonRequest);
            return g_rpc_table.helpText(command.value_or(""), jsonRequest);
        },
    };
}

// One source for both the documented result and the actual reply of stop, so the two cannot drift
// apart. The static is built on first use, which is already at program start, when the definition
// of stop is made for the table.
const std::string& StopReply()
{
    static const std::string reply{"Zeltar Core stopping"};
    return reply;
}

RPCMethod stop()
{
    // The hidden "wait" lets tests hold a worker busy while the node shuts down.
    return RPCMethod{
        "stop",
        "Request a graceful shutdown of Zeltar Core.",
        {
            {"wait", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "how long to wait in ms", RPCArgOptions{.hidden_in_help = true}},
        },
        RPCResult{RPCResult::Type::STR, "", "A string with the content '" + StopReply() + "'"},
        RPCExamples{""},
        [](const RPCMethod&, const JSONRPCRequest& jsonRequest) -> UniValue {
            // Shutdown is asked for first: even a bad "wait" below still stops the node.
            CHECK_NONFATAL((CHECK_NONFATAL(EnsureAnyNodeContext(jsonRequest.context).shutdown_request))());
            // An omitted "wait" is not a number and skips the sleep. The value is widened before
            // the multiplication: 2147483647 * 1000 does not fit in a 32-bit int.
            if (jsonRequest.params[0].IsNum()) SleepUninterruptible(int64_t{jsonRequest.params[0].GetInt<int>()} * 1000);
            return StopReply();
        },
    };
}

RPCMethod uptime()
{
    return RPCMethod{
        "uptime",
        "Returns the total uptime of the server.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "The number of seconds that the server has been running"},
        RPCExamples{HelpCliCommand("uptime", "") + HelpCurlCommand("uptime", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            // The cast drops the fraction: 1.9 seconds are reported as 1.
            return std::chrono::duration_cast<std::chrono::seconds>(GetProcessUptime()).count();
        },
    };
}

RPCMethod getrpcinfo()
{
    return RPCMethod{
        "getrpcinfo",
        "Returns details of the RPC server.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "active_commands", "All active commands",
                       {
                           {RPCResult::Type::OBJ, "", "Information about an active command",
                            {
                                {RPCResult::Type::STR, "method", "The name of the RPC command"},
                                {RPCResult::Type::NUM, "duration", "The running time in microseconds"},
                            }},
                       }},
                      {RPCResult::Type::STR, "logpath", "The complete file path to the debug log"},
                  }},
        RPCExamples{HelpCliCommand("getrpcinfo", "") + HelpCurlCommand("getrpcinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            // Held for the whole reply, so the list cannot change while it is read.
            std::lock_guard lock{g_active_rpc_calls.mutex};
            UniValue active_commands{UniValue::VARR};
            // The call being served is in this list too, since RunRPCCommand added it before
            // running the handler. The mutex is not recursive, so nothing in this loop may start
            // or end an ActiveRPCCallScope.
            for (const ActiveRPCCall& call : g_active_rpc_calls.calls) {
                UniValue entry{UniValue::VOBJ};
                entry.SetKeyValue("method", call.method);
                // Measured on the steady clock, like the start time, so setting the system clock
                // does not distort a duration.
                entry.SetKeyValue("duration",
                                  std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - call.start).count());
                active_commands.PushBack(std::move(entry));
            }
            UniValue result{UniValue::VOBJ};
            result.SetKeyValue("active_commands", std::move(active_commands));
            result.SetKeyValue("logpath", fs::PathToUtf8String(GetLogger().m_file_path));
            return result;
        },
    };
}

// The table stores the addresses of these elements, so they need static storage and a place above
// g_rpc_table.
const CRPCCommand g_control_commands[]{
    {"control", &getrpcinfo},
    {"control", &help},
    {"control", &stop},
    {"control", &uptime},
};

} // namespace

CRPCTable g_rpc_table;

// Nothing here sets takes_secret, so a record built this way is left out of secretCommandNames
// unless its creator sets the field.
CRPCCommand::CRPCCommand(std::string category, std::string name, Handler handler,
                         std::vector<std::pair<std::string, bool>> arg_names, intptr_t identity)
    : category{std::move(category)}, name{std::move(name)}, handler{std::move(handler)}, arg_names{std::move(arg_names)},
      identity{identity}
{
}

// The handler ignores last_handler and returns true, so such a command ends the search in
// dispatch: one registered after it under the same name is not reached. The function's address
// serves as identity, which makes two records built from the same fn one entry in the help
// listing.
CRPCCommand::CRPCCommand(std::string category, RPCMethod (*fn)())
    : category{std::move(category)},
      handler{[fn](const JSONRPCRequest& request, UniValue& result, bool) {
          result = fn().HandleRequest(request);
          return true;
      }},
      arg_names{fn().ListArgNames()},
      identity{reinterpret_cast<intptr_t>(fn)}
{
    // The name is known only from the definition, so it is filled in here; until then the member
    // is empty.
    const RPCMethod definition{fn()};
    name = definition.m_name;
    takes_secret = definition.TakesSecret();
}

CRPCTable::CRPCTable()
{
    // The loop variable must be a reference: the table keeps the pointer, and the address of a
    // copy would dangle after the iteration.
    for (const CRPCCommand& command : g_control_commands) appendCommand(command.name, &command);
}

// Registration order is the order in which dispatch tries the commands of a name. Duplicates are
// not rejected; the same pointer added twice would be tried twice.
void CRPCTable::appendCommand(const std::string& name, const CRPCCommand* cmd)
{
    CHECK_NONFATAL(!IsRPCRunning());
    m_commands[name].push_back(cmd);
}

bool CRPCTable::dropCommand(const std::string& name, const CRPCCommand* cmd)
{
    const auto it{m_commands.find(name)};
    if (it == m_commands.end()) return false;
    // The name keeps its entry even when its list becomes empty. dispatch then has nothing to run
    // and reports "Method not found", and helpText skips the name.
    return std::erase(it->second, cmd) > 0;
}

std::vector<std::string> CRPCTable::commandNames() const
{
    std::vector<std::string> names;
    names.reserve(m_commands.size());
    for (const auto& entry : m_commands) names.push_back(entry.first);
    return names;
}

// A name is listed once, however many of its commands take a secret.
std::vector<std::string> CRPCTable::secretCommandNames() const
{
    std::vector<std::string> names;
    for (const auto& [name, commands] : m_commands) {
        if (std::ranges::any_of(commands, &CRPCCommand::takes_secret)) names.push_back(name);
    }
    return names;
}

UniValue CRPCTable::dispatch(const JSONRPCRequest& request) const
{
    {
        // The lock covers only the test and is released before a handler runs, so a slow command
        // does not block the warm-up functions. The gate applies to every method, help and stop
        // included.
        std::lock_guard lock{g_rpc_warmup_lock};
        if (fRPCInWarmup) throw MakeJSONRPCErrorObject(RPC_IN_WARMUP, g_rpc_warmup_text);
    }
    if (const auto it{m_commands.find(request.method)}; it != m_commands.end()) {
        const std::vector<const CRPCCommand*>& commands{it->second};
        // One result value for all: a command that passes may have written to it.
        UniValue result;
        // With two commands under a name, the first runs with last_handler false and the second
        // with true. The last one is thereby told that no other command can take the call.
        for (size_t i{0}; i < commands.size(); ++i) {
            if (RunRPCCommand(*commands[i], request, result, /*last_handler=*/i + 1 == commands.size())) return result;
        }
    }
    // Reached for an unknown name, for a name whose commands were all dropped, and when each
    // command returned false.
    throw MakeJSONRPCErrorObject(RPC_METHOD_NOT_FOUND, "Method not found");
}

// Runs the commands in LIST_ARGS mode and joins their rows. As in dispatch, the first command of a
// name that returns true speaks for it. The method name in the copied request is not changed, so
// these nested runs are listed as active under the caller's method.
UniValue CRPCTable::argConversionEntries(const JSONRPCRequest& args_request) const
{
    JSONRPCRequest request{args_request};
    request.mode = JSONRPCRequest::LIST_ARGS;
    UniValue entries{UniValue::VARR};
    for (const auto& [name, commands] : m_commands) {
        UniValue result;
        for (size_t i{0}; i < commands.size(); ++i) {
            if (!RunRPCCommand(*commands[i], request, result, /*last_handler=*/i + 1 == commands.size())) continue;
            for (const UniValue& row : result.GetValues()) entries.PushBack(row);
            break;
        }
    }
    return entries;
}

std::string CRPCTable::helpText(std::string_view command, const JSONRPCRequest& helpreq) const
{
    // One entry per name, sorted by category and name joined; stable, so equal keys keep name order.
    std::vector<std::pair<std::string, const CRPCCommand*>> sorted;
    for (const auto& [name, commands] : m_commands) {
        if (!commands.empty()) sorted.emplace_back(commands.front()->category + name, commands.front());
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    JSONRPCRequest request{helpreq};
    request.mode = JSONRPCRequest::HELP;
    // The parameters belong to the help call itself and must not reach the command being
    // described.
    request.params = UniValue{};
    std::string text;
    std::string current_category;
    std::set<intptr_t> done;
    for (const auto& [key, command_record] : sorted) {
        const std::string& method{command_record->name};
        // With no command given this drops only hidden commands; with one given it drops all but
        // the exact name, so a hidden command can still be looked up by name.
        if ((!command.empty() || command_record->category == "hidden") && method != command) continue;
        request.method = method;
        // Comes after the filter, so a record that was filtered out does not use up an identity
        // shared with one that should be shown.
        if (!done.insert(command_record->identity).second) continue;
        try {
            UniValue unused_result;
            // Called directly instead of through RunRPCCommand, so help lookups do not show up as
            // active calls. The text arrives as a thrown HelpResult; a handler that returns
            // normally adds nothing.
            command_record->handler(request, unused_result, /*last_handler=*/true);
        } catch (const HelpResult& help_result) {
            std::string help_text{help_result.what()};
            if (command.empty()) {
                // The full listing shows only the first line of each help text. If there is no
                // line break, find returns npos and substr keeps the whole text.
                help_text = help_text.substr(0, help_text.find('\n'));
                if (command_record->category != current_category) {
                    if (!current_category.empty()) text += "\n";
                    current_category = command_record->category;
                    text += "== " + CapitalizeFirst(current_category) + " ==\n";
                }
            }
            text += help_text + "\n";
        }
    }
    if (text.empty()) text = FormatToString("help: unknown command: %s\n", command);
    // Each way of filling text ends it with a line break, so there is always one to remove.
    text.pop_back();
    return text;
}

ActiveRPCCallScope::ActiveRPCCallScope(const std::string& method)
{
    std::lock_guard lock{g_active_rpc_calls.mutex};
    // The start time is taken under the lock, which keeps the list ordered by age. List iterators
    // stay valid while other calls come and go, so the destructor can erase exactly this entry.
    m_entry = g_active_rpc_calls.calls.insert(g_active_rpc_calls.calls.end(), ActiveRPCCall{method, std::chrono::steady_clock::now()});
}

ActiveRPCCallScope::~ActiveRPCCallScope()
{
    std::lock_guard lock{g_active_rpc_calls.mutex};
    g_active_rpc_calls.calls.erase(m_entry);
}

bool RunRPCCommand(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result, bool last_handler)
{
    try {
        // Declared inside the try block, so the entry is removed on every way out, before an
        // exception is translated below.
        const ActiveRPCCallScope active{request.method};
        if (request.params.IsObject()) {
            JSONRPCRequest positional{request};
            // Converted with this command's own argument names, so commands sharing a method name
            // may name their parameters differently.
            positional.params = NamedArgsToPositional(request, command.arg_names);
            return command.handler(positional, result, last_handler);
        }
        return command.handler(request, result, last_handler);
    } catch (const UniValue::type_error& e) {
        // Must precede the general clause, which would otherwise report JSON type errors as
        // RPC_MISC_ERROR. Error objects thrown as UniValue match neither clause and pass through
        // unchanged.
        throw MakeJSONRPCErrorObject(RPC_TYPE_ERROR, e.what());
    } catch (const std::exception& e) {
        throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, e.what());
    }
}

// Walks arg_names in order and removes each match from the named map, so whatever remains at the
// end is unknown. With names a, b, c and only c=3 given, the result is [null, null, 3]; with only
// a=1 it is [1]. The map points into request.params, which must stay unchanged meanwhile.
UniValue NamedArgsToPositional(const JSONRPCRequest& request, const std::vector<std::pair<std::string, bool>>& arg_names)
{
    const std::vector<std::string>& keys{request.params.GetKeys()};
    const std::vector<UniValue>& values{request.params.GetValues()};
    // Ordered, so the leftover reported as unknown is always the same one.
    std::map<std::string, const UniValue*> named;
    for (size_t i{0}; i < keys.size(); ++i) {
        if (!named.emplace(keys[i], &values[i]).second) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Parameter " + keys[i] + " specified multiple times");
    }

    UniValue positional{UniValue::VARR};
    UniValue options{UniValue::VOBJ};
    size_t hole{0};
    // Number of unfilled positions before the first one filled by name; it stops growing once
    // positional has an element. This is how many values "args" may supply.
    size_t initial_hole{0};
    const std::string* initial_param{nullptr};
    for (const auto& [pattern, named_only] : arg_names) {
        auto found{named.end()};
        for (const std::string& alias : util::SplitString(pattern, "|")) {
            found = named.find(alias);
            if (found != named.end()) break;
        }
        // Named-only arguments are gathered into one object, which the next positional entry
        // receives. With a named-only "fee" followed by a positional "options", fee=1 gives
        // [{"fee": 1}]. They must therefore stand before the entry that carries them.
        if (named_only) {
            if (found != named.end()) {
                size_t unused;
                if (options.FindKey(found->first, unused)) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Parameter " + found->first + " specified multiple times");
                options.AppendKeyValue(found->first, *found->second);
                named.erase(found);
            }
            continue;
        }
        // Nulls fill only the gaps before a given parameter, never the end of the list.
        if (!options.Empty() || found != named.end()) {
            for (; hole > 0; --hole) positional.PushBack(UniValue{});
            if (!initial_param) initial_param = &pattern;
        } else {
            ++hole;
            if (positional.Empty()) initial_hole = hole;
        }
        if (found != named.end()) {
            // This position would have to hold both the value given for it and the gathered
            // object, so the call is refused.
            if (!options.Empty()) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Parameter " + found->first + " conflicts with parameter " + options.GetKeys().front());
            }
            positional.PushBack(*found->second);
            named.erase(found);
        }
        if (!options.Empty()) {
            positional.PushBack(std::move(options));
            options = UniValue{UniValue::VOBJ};
        }
    }

    // "args" carries leading positional values beside named ones. It is looked up only after the
    // loop, so a command with a parameter of that name has already taken it.
    if (auto args{named.extract("args")}; args && args.mapped()->IsArray()) {
        const UniValue& given{*args.mapped()};
        // With c=3 as the third parameter initial_hole is 2, so "args" of two values fits and a
        // third would collide with c. When nothing was given by name there is no limit here.
        if (initial_param && given.Size() > initial_hole) {
            throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Parameter " + *initial_param + " specified twice both as positional and named argument");
        }
        UniValue from_names{std::move(positional)};
        positional = given;
        // The check above ensures that the slots replaced by given held only nulls. For args=[1,
        // 2] and c=3, from_names is [null, null, 3] and the loop adds just its last element,
        // giving [1, 2, 3].
        for (size_t i{given.Size()}; i < from_names.Size(); ++i) positional.PushBack(from_names[i]);
    }
    if (!named.empty()) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Unknown named parameter " + named.begin()->first);
    return positional;
}

UniValue RunJSONRPCCall(const JSONRPCRequest& request, bool catch_errors)
{
    UniValue result;
    try {
        result = g_rpc_table.dispatch(request);
    } catch (const UniValue& error) {
        if (!catch_errors) throw;
        return MakeJSONRPCReply(UniValue{}, error, request.id, request.dialect);
    } catch (const std::exception& e) {
        // RunRPCCommand already converts standard exceptions from handlers, so this clause is for
        // those raised outside it.
        if (!catch_errors) throw;
        return MakeJSONRPCReply(UniValue{}, MakeJSONRPCErrorObject(RPC_MISC_ERROR, e.what()), request.id, request.dialect);
    }
    return MakeJSONRPCReply(std::move(result), UniValue{}, request.id, request.dialect);
}

void StartRPC()
{
    LogDebug(KXLog::RPC, "Starting RPC\n");
    // From here on appendCommand fails its check, which lets workers read the table without a
    // lock.
    g_rpc_running = true;
}

void InterruptRPC()
{
    // Only the first call clears the flag, so the code relies on a single start and stop per
    // process.
    static std::once_flag interrupted;
    std::call_once(interrupted, [] {
        LogDebug(KXLog::RPC, "Interrupting RPC\n");
        g_rpc_running = false;
    });
}

void StopRPC()
{
    static std::once_flag stopped;
    // Outside call_once, so the order is checked on each call, not just the first.
    Assert(!g_rpc_running);
    std::call_once(stopped, [] {
        LogDebug(KXLog::RPC, "Stopping RPC\n");
        DeleteAuthCookie();
        LogDebug(KXLog::RPC, "RPC stopped.\n");
    });
}

bool IsRPCRunning()
{
    return g_rpc_running;
}

void CheckRPCStillRunning()
{
    // The flag starts false, so this also throws before StartRPC.
    if (!IsRPCRunning()) throw MakeJSONRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down");
}

void SetRPCWarmupText(const std::string& text)
{
    std::lock_guard lock{g_rpc_warmup_lock};
    g_rpc_warmup_text = text;
}

void EndRPCWarmup()
{
    std::lock_guard lock{g_rpc_warmup_lock};
    // Ending a warm-up that is not active is a programming error; after BeginRPCWarmup another end
    // is allowed.
    Assert(fRPCInWarmup);
    fRPCInWarmup = false;
}

void BeginRPCWarmup()
{
    std::lock_guard lock{g_rpc_warmup_lock};
    fRPCInWarmup = true;
}

bool RPCWarmupActive(std::string* text_out)
{
    std::lock_guard lock{g_rpc_warmup_lock};
    // Copied under the same lock as the flag, so both belong to one moment. The last text is
    // delivered even when warm-up is over.
    if (text_out) *text_out = g_rpc_warmup_text;
    return fRPCInWarmup;
}

bool DeprecatedRPCEnabled(const std::string& method)
{
    const std::vector<std::string> enabled{globalArgs.GetOptionList("-deprecatedrpc")};
    return std::find(enabled.begin(), enabled.end(), method) != enabled.end();
}
