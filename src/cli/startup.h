// zeltar-cli's start-up: its option table, the help and version texts, the data-directory,
// configuration and chain checks, the libevent log hook and the client's init object.
// Runs on the main thread before any call; the registry it fills is the process-wide globalArgs.
#ifndef ZELTAR_CLI_STARTUP_H
#define ZELTAR_CLI_STARTUP_H

#include <interfaces/init.h>

#include <memory>
#include <optional>
#include <string>

class ArgsManager;

/** Returned by AppInitRPC when the command is to run. */
inline constexpr int CONTINUE_EXECUTION{-1};

// Option defaults shared by the help texts and the code that reads the options.
inline constexpr const char* DEFAULT_RPCCONNECT{"127.0.0.1"};
inline constexpr int DEFAULT_HTTP_CLIENT_TIMEOUT{900};
inline constexpr int DEFAULT_WAIT_CLIENT_TIMEOUT{0};
/** -generate's block count when none is given; a text, as it joins the argument list. */
inline constexpr const char* DEFAULT_NBLOCKS{"1"};

/** Registers the help options and the client's option table, in its order. */
void SetupCliArgs(ArgsManager& args);

/** Start-up: a final exit code (0 or 1), or CONTINUE_EXECUTION. */
int AppInitRPC(int argc, char* argv[]);

/**
 * The libevent log callback. libevent is C: nothing may unwind through it, so the callback only
 * keeps the first error-severity message; the caller of a libevent function throws it.
 */
void OnLibeventLog(int severity, const char* message);
/** The kept libevent error, cleared by the read. */
std::optional<std::string> TakeLibeventError();

/**
 * Overwrites, in place, the value bytes of each leading -rpcpassword=... argument, so the secret
 * does not stay readable in the process's command line while the call waits.
 */
void HideRpcPasswordArguments(int argc, char* argv[]);

/** The client's init object; it offers no inter-process facility. */
class ZeltarBasicInit : public interfaces::Init
{
public:
    void* ipcHandle() override { return nullptr; }
};

std::unique_ptr<ZeltarBasicInit> CreateClientInit(const std::string& exe_name, const std::string& argv0);

#endif // ZELTAR_CLI_STARTUP_H
