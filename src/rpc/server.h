// The process-wide RPC command table and the dispatch of one call through it: the warm-up gate,
// the handlers registered under one name, named parameters turned positional, exceptions mapped to
// JSON-RPC errors, the list of running calls; the reply wrapper and the server's running state.
// The table is changed only while the server is not running, so dispatch reads it without a lock
// from every worker thread; the warm-up state and the running-call list have their own locks.
#ifndef ZELTAR_RPC_SERVER_H
#define ZELTAR_RPC_SERVER_H

#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/** One registered command; the table keeps pointers, so a record must outlive its registration. */
class CRPCCommand
{
public:
    /** Runs the call into result; false passes it to the next command of the name (never when last_handler). */
    using Handler = std::function<bool(const JSONRPCRequest& request, UniValue& result, bool last_handler)>;

    CRPCCommand(std::string category, std::string name, Handler handler, std::vector<std::pair<std::string, bool>> arg_names,
                intptr_t identity);
    /** A command whose every call builds a fresh definition with fn and serves the request through it. */
    CRPCCommand(std::string category, RPCMethod (*fn)());

    std::string category;
    std::string name;
    Handler handler;
    std::vector<std::pair<std::string, bool>> arg_names;
    /** Records with equal identity are one command in the help listing. */
    intptr_t identity;
    /** An argument is marked secret in the definition; the GUI's console hides the arguments. */
    bool takes_secret{false};
};

class CRPCTable
{
public:
    /** Holds the four control commands. */
    CRPCTable();

    /** The help listing (command empty) or the help of the commands of that name. */
    std::string helpText(std::string_view command, const JSONRPCRequest& helpreq) const;
    UniValue dispatch(const JSONRPCRequest& request) const;
    /** Every name ever registered, in byte order, including names whose commands were dropped. */
    std::vector<std::string> commandNames() const;
    /** The names with a command that takes a secret, in byte order. */
    std::vector<std::string> secretCommandNames() const;
    /** The argument map rows of every command, in name order. */
    UniValue argConversionEntries(const JSONRPCRequest& request) const;

    /** Only while the server is not running. */
    void appendCommand(const std::string& name, const CRPCCommand* cmd);
    /** Removes every registration of cmd under name; false when there was none. */
    bool dropCommand(const std::string& name, const CRPCCommand* cmd);

private:
    std::map<std::string, std::vector<const CRPCCommand*>> m_commands;
};

extern CRPCTable g_rpc_table;

/** One call in progress, as getrpcinfo lists it. */
struct ActiveRPCCall {
    std::string method;
    std::chrono::steady_clock::time_point start;
};

/** The calls inside RunRPCCommand, oldest first. */
struct ActiveRPCCalls {
    std::mutex mutex;
    std::list<ActiveRPCCall> calls;
};
extern ActiveRPCCalls g_active_rpc_calls;

/** Lists a call for its lifetime. */
class ActiveRPCCallScope
{
public:
    explicit ActiveRPCCallScope(const std::string& method);
    ~ActiveRPCCallScope();
    ActiveRPCCallScope(const ActiveRPCCallScope&) = delete;
    ActiveRPCCallScope& operator=(const ActiveRPCCallScope&) = delete;

private:
    std::list<ActiveRPCCall>::iterator m_entry;
};

/** Runs one command, listed as active; standard exceptions become errors -3 (JSON type) and -1. */
bool RunRPCCommand(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result, bool last_handler);
/** The positional parameters for a call whose params is an object; -8 errors for conflicts. */
UniValue NamedArgsToPositional(const JSONRPCRequest& request, const std::vector<std::pair<std::string, bool>>& arg_names);
/** The reply object of one call; with catch_errors failures become error replies instead of exceptions. */
UniValue RunJSONRPCCall(const JSONRPCRequest& request, bool catch_errors);

void StartRPC();
/** Once per process; later calls do nothing. */
void InterruptRPC();
/** Once per process, after InterruptRPC (else the process stops). */
void StopRPC();
bool IsRPCRunning();
/** Throws -9 "Shutting down" once the server was interrupted. */
void CheckRPCStillRunning();

void SetRPCWarmupText(const std::string& text);
/** Once; a second call stops the process. */
void EndRPCWarmup();
void BeginRPCWarmup();
/** Whether the server still warms up; the current text goes to text_out when given. */
bool RPCWarmupActive(std::string* text_out);

/** Whether -deprecatedrpc names this method exactly. */
bool DeprecatedRPCEnabled(const std::string& method);

#endif // ZELTAR_RPC_SERVER_H
