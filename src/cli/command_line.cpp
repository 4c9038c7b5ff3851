/*
 * Turns one command line into RPC calls and a single printed outcome. CommandLineRPC skips the
 * leading options, adds what the stdin options read, picks a request handler and passes it to
 * ExecuteRpcCall; the reply's error or result becomes an output text and an exit code, which
 * PrintOutput routes to stderr or stdout. Standard input is consumed in a fixed order: RPC
 * password, wallet passphrase, then further arguments. StdinEchoGuard and its signal handler share
 * the saved terminal mode through a global, so two guards must not be alive at once: the second
 * would save the hidden mode as the one to restore.
 */
#include <cli/command_line.h>

#include <cli/addrinfo.h>
#include <cli/getinfo.h>
#include <cli/netinfo.h>
#include <cli/request_handler.h>
#include <cli/rpc_call.h>
#include <cli/startup.h>
#include <common/args.h>
#include <util/exception.h>

#include <univalue.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <termios.h>
#include <unistd.h>

namespace {

// An index here also selects the entry of g_previous_actions, so the two arrays must keep the same
// length and order.
constexpr int ECHO_RESTORING_SIGNALS[]{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Global because a signal handler is given nothing but the signal number. It is filled before the
// handler is installed, so the handler finds a valid mode.
termios g_saved_terminal_mode;
struct sigaction g_previous_actions[std::size(ECHO_RESTORING_SIGNALS)];

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

// The signal is blocked while its own handler runs, so the raised one is delivered on return, now
// with the default action. The process therefore ends by the signal itself, and its parent can see
// that.
extern "C" void RestoreEchoAndReraise(int signal_number)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal_mode);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

std::string ReadSecretLine(const char* prompt, const char* failure)
{
    // Echo goes off before the prompt appears, so an answer typed at once stays hidden. The
    // destructor restores it on the throwing path too.
    StdinEchoGuard guard;
    if (StdinIsTerminal()) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
    }
    std::string line;
    // An empty line counts as an empty secret; the failure is thrown when no line can be read, as
    // at immediate end of input.
    if (!std::getline(std::cin, line)) throw std::runtime_error(failure);
    if (StdinIsTerminal()) std::fputs("\n", stdout);
    return line;
}

void PrintOutput(const std::string& text, int& exit_code)
{
    if (exit_code != 0) {
        if (!text.empty()) std::fputs((text + "\n").c_str(), stderr);
        return;
    }
    if (!text.empty()) std::fputs((text + "\n").c_str(), stdout);
    // A result that did not reach its reader is no success (full disk, closed pipe).
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
    // Saved at once, because the stdio calls that follow may change errno.
    const int error{errno};
    exit_code = 1;
    // A reader that went away needs no message.
    if (error != EPIPE) std::fputs((std::string{"error: writing the result failed: "} + std::strerror(error) + "\n").c_str(), stderr);
}

// A string is printed raw, without JSON quotes or escapes, which is how the text reports keep
// their line breaks. Null becomes empty text, for which PrintOutput writes no line.
std::string ResultText(const UniValue& result)
{
    if (result.IsNull()) return "";
    if (result.IsStr()) return result.GetStr();
    return result.Write(2);
}

} // namespace

StdinEchoGuard::StdinEchoGuard()
{
    // With piped input or an unreadable mode the guard stays inactive, and its destructor then
    // touches neither terminal nor signals.
    if (!StdinIsTerminal() || tcgetattr(STDIN_FILENO, &g_saved_terminal_mode) != 0) return;
    // The handlers go in before echo goes off. In the reverse order, a signal arriving between the
    // two steps would end the process and leave the terminal silent.
    struct sigaction action {};
    action.sa_handler = RestoreEchoAndReraise;
    sigemptyset(&action.sa_mask);
    for (size_t i{0}; i < std::size(ECHO_RESTORING_SIGNALS); ++i) sigaction(ECHO_RESTORING_SIGNALS[i], &action, &g_previous_actions[i]);
    termios hidden{g_saved_terminal_mode};
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &hidden);
    m_active = true;
}

StdinEchoGuard::~StdinEchoGuard()
{
    if (!m_active) return;
    // Echo comes back before the former signal actions do, so none of the handled signals can end
    // the process while typing is still hidden.
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal_mode);
    for (size_t i{0}; i < std::size(ECHO_RESTORING_SIGNALS); ++i) sigaction(ECHO_RESTORING_SIGNALS[i], &g_previous_actions[i], nullptr);
}

std::optional<std::string> SelectedWalletName()
{
    // Tested first, so that a negated option means no wallet, whatever text GetOptionString gives
    // for it.
    if (globalArgs.IsOptionNegated("-rpcwallet")) return std::nullopt;
    return globalArgs.GetOptionString("-rpcwallet");
}

int CommandLineRPC(int argc, char* argv[])
{
    std::string output;
    int exit_code{0};
    try {
        // Options end at the first argument without a leading '-' or '/'. Later ones are kept as
        // they are, so a negative number after the command remains a parameter.
        int first{1};
        while (first < argc && (argv[first][0] == '-' || argv[first][0] == '/')) ++first;

        if (globalArgs.GetOptionBoolOr("-stdinrpcpass", false)) {
            globalArgs.ForceSetOption("-rpcpassword",
                                      ReadSecretLine("RPC password> ", "-stdinrpcpass specified but failed to read from standard input"));
        }
        std::vector<std::string> args(argv + first, argv + argc);
        if (globalArgs.GetOptionBoolOr("-stdinwalletpassphrase", false)) {
            // The prefix test admits walletpassphrasechange as well; the emptiness test must come
            // first because args[0] is read next.
            if (args.empty() || args[0].compare(0, 16, "walletpassphrase") != 0) {
                throw std::runtime_error("-stdinwalletpassphrase is only applicable for walletpassphrase(change)");
            }
            std::string passphrase{ReadSecretLine("Wallet passphrase> ", "-stdinwalletpassphrase specified but failed to read from standard input")};
            // Named, the line is the passphrase's value whole: an '=' in it must not make it a name.
            if (globalArgs.GetOptionBoolOr("-named", false)) {
                passphrase = (args[0].starts_with("walletpassphrasechange") ? "oldpassphrase=" : "passphrase=") + passphrase;
            }
            // The secret becomes the first parameter: {"walletpassphrase", "60"} turns into
            // {"walletpassphrase", secret, "60"}.
            args.insert(args.begin() + 1, passphrase);
        }
        if (globalArgs.GetOptionBoolOr("-stdin", false)) {
            std::string line;
            while (std::getline(std::cin, line)) args.push_back(line);
            if (StdinIsTerminal()) std::fputs("\n", stdout);
        }
        globalArgs.CheckSingleCliCommand();

        std::unique_ptr<BaseRequestHandler> handler;
        std::string method;
        const bool getinfo{globalArgs.GetOptionBoolOr("-getinfo", false)};
        if (getinfo) {
            handler = std::make_unique<GetinfoRequestHandler>();
        } else if (globalArgs.GetOptionBoolOr("-netinfo", false)) {
            // The help needs no server: printed as the output, without a call.
            if (!args.empty() && (args[0] == "h" || args[0] == "help")) {
                output = NetinfoRequestHandler{}.m_help_text;
            } else {
                handler = std::make_unique<NetinfoRequestHandler>();
            }
        } else if (globalArgs.GetOptionBoolOr("-generate", false)) {
            DefaultRequestHandler address_handler;
            const UniValue reply{ExecuteRpcCall(address_handler, "getnewaddress", {}, SelectedWalletName())};
            const UniValue& error{reply.FindValue("error")};
            if (!error.IsNull()) {
                // The handler stays null here, so no blocks are requested after a failed
                // getnewaddress; output and exit code are already set.
                FormatRpcError(error, output, exit_code);
            } else {
                const std::string address{reply.FindValue("result").GetStr()};
                if (args.size() > 2) throw std::runtime_error("too many arguments (maximum 2 for nblocks and maxtries)");
                if (args.empty()) {
                    args.emplace_back(DEFAULT_NBLOCKS);
                } else if (args[0] == "0") {
                    throw std::runtime_error(std::string{"the first argument (number of blocks to generate, default: "} + DEFAULT_NBLOCKS +
                                             ") must be an integer value greater than zero");
                }
                // The address goes between the two optional arguments: {"5", "1000"} becomes {"5",
                // address, "1000"}, and an empty list becomes {DEFAULT_NBLOCKS, address}.
                args.insert(args.begin() + 1, address);
                handler = std::make_unique<GenerateToAddressRequestHandler>();
            }
        } else if (globalArgs.GetOptionBoolOr("-addrinfo", false)) {
            handler = std::make_unique<AddrinfoRequestHandler>();
        } else {
            if (args.empty()) throw std::runtime_error("too few parameters (need at least command)");
            method = args[0];
            args.erase(args.begin());
            handler = std::make_unique<DefaultRequestHandler>();
        }

        if (handler) {
            const UniValue reply{ExecuteRpcCall(*handler, method, args, SelectedWalletName())};
            const UniValue& error{reply.FindValue("error")};
            if (!error.IsNull()) {
                FormatRpcError(error, output, exit_code);
            } else {
                UniValue result{reply.FindValue("result")};
                if (getinfo) {
                    // Must run before FormatGetinfoText, which reads "balances" from the object
                    // and then replaces the object by text. A selected wallet, even one with an
                    // empty name, suppresses the list of all wallets.
                    if (!SelectedWalletName()) CollectWalletBalances(result);
                    FormatGetinfoText(result);
                }
                output = ResultText(result);
            }
        }
    } catch (const std::exception& e) {
        output = std::string{"error: "} + e.what();
        exit_code = 1;
    } catch (...) {
        PrintExceptionContinue(nullptr, "CommandLineRPC()");
        throw;
    }
    PrintOutput(output, exit_code);
    return exit_code;
}
