// Runs zeltar-cli's one command after start-up: collects the arguments (also from standard
// input), picks the request handler, makes the call and prints the result or the error.
// Main thread only; installs signal handlers while terminal echo is off.
#ifndef ZELTAR_CLI_COMMAND_LINE_H
#define ZELTAR_CLI_COMMAND_LINE_H

#include <optional>
#include <string>

/** The process exit code: 0, 1, or the magnitude of the server's error code. */
int CommandLineRPC(int argc, char* argv[]);

/** None when -rpcwallet is unset or negated; otherwise its text, possibly empty. */
std::optional<std::string> SelectedWalletName();

/**
 * Hides what is typed on a terminal on standard input while it lives, then restores the mode it
 * found. A signal that ends the process meanwhile restores the mode first.
 */
class StdinEchoGuard
{
public:
    StdinEchoGuard();
    ~StdinEchoGuard();
    StdinEchoGuard(const StdinEchoGuard&) = delete;
    StdinEchoGuard& operator=(const StdinEchoGuard&) = delete;

private:
    bool m_active{false};
};

#endif // ZELTAR_CLI_COMMAND_LINE_H
