// zeltar-cli: calls one RPC of a running node and prints its answer.
#include <cli/command_line.h>
#include <cli/startup.h>
#include <common/system.h>
#include <util/exception.h>

#include <event2/event.h>

#include <cstdio>
#include <exception>

int main(int argc, char* argv[])
{
    SetupProcessEnvironment();
    if (!SetupSocketLibrary()) {
        std::fputs("Error: Initializing networking failed\n", stderr);
        return 1;
    }
    // Set before any RPC work, so that libevent's messages go to this handler and not to its
    // default output on standard error.
    event_set_log_callback(OnLibeventLog);
    try {
        const int result{AppInitRPC(argc, argv)};
        // Any other value is already the exit status, and no RPC is made.
        if (result != CONTINUE_EXECUTION) return result;
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "AppInitRPC()");
        return 1;
    } catch (...) {
        PrintExceptionContinue(nullptr, "AppInitRPC()");
        return 1;
    }
    // Comes after AppInitRPC, which needs the arguments as they were typed.
    HideRpcPasswordArguments(argc, argv);
    try {
        return CommandLineRPC(argc, argv);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "CommandLineRPC()");
    } catch (...) {
        PrintExceptionContinue(nullptr, "CommandLineRPC()");
    }
    // Reached only when CommandLineRPC threw, since its normal result is returned above.
    return 1;
}
