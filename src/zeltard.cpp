// The headless node: parses the command line, answers help and version requests, starts the
// node, waits for a shutdown request and shuts the node down. Never forks: a supervisor runs it
// in the foreground.
#include <clientversion.h>
#include <common/args.h>
#include <common/init.h>
#include <common/license.h>
#include <common/system.h>
#include <compat/heap_trim.h>
#include <init.h>
#include <init/node_options.h>
#include <interfaces/init.h>
#include <kernel/context.h>
#include <key.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <noui.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/exception.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/threadnames.h>
#include <util/translation.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool ParseArgs(node::NodeContext& node, int argc, char* argv[])
{
    ArgsManager& args{*Assert(node.args)};
    // The daemon cannot listen for IPC, so it registers no "-ipcbind".
    RegisterNodeOptions(args, Assert(node.init_interface)->canListenForIpc());
    std::string error;
    if (!args.ParseCommandLine(argc, argv, error)) {
        return ReportInitError(UntranslatedText(tinyformat::FormatToString("Error parsing command line arguments: %s", error)));
    }
    if (const std::optional<common::ConfigError> config_error{common::InitConfig(args)}) {
        return ReportInitError(config_error->message, config_error->details);
    }
    for (int i{1}; i < argc; ++i) {
        const char first{argv[i][0]};
        if (first != '-' && first != '/') {
            return ReportInitError(UntranslatedText(tinyformat::FormatToString(
                "Command line contains unexpected token '%s', see zeltard -h for a list of options.", argv[i])));
        }
    }
    return true;
}

/** Prints the help or version text; false when neither was asked for. */
bool PrintInfoRequest(const ArgsManager& args, interfaces::Init& init)
{
    const bool version{args.GetOptionBoolOr("-version", false)};
    if (!IsHelpRequested(args) && !version) return false;
    std::string usage{"Zeltar daemon version " + FullVersionWithCommit()};
    if (const char* exe_name{init.exeName()}) usage += std::string{" "} + exe_name;
    usage += "\n";
    if (version) {
        usage += WrapParagraph(BuildLicenseInfo(), 79, 0);
    } else {
        usage += "\nThe Zeltar daemon (zeltard) is a headless program that connects to the Zeltar network to validate and relay "
                 "transactions and blocks, as well as relaying addresses.\n\nIt provides the backbone of the Zeltar network and its "
                 "RPC, REST and ZMQ services can provide various transaction, block and address-related services.\n\nThere is an "
                 "optional wallet component which provides transaction services.\n\nIt can be used in a headless environment or as "
                 "part of a server setup.\n\nUsage: zeltard [options]\n\n";
        usage += args.BuildHelpMessage();
    }
    std::fputs(usage.c_str(), stdout);
    return true;
}

/**
 * The exit status once a help or version request was answered; nothing when the node is to start.
 * The settings file is read by now, so its values of the wrong kind end here like at any later read.
 */
std::optional<int> HandleInfoRequest(const ArgsManager& args, interfaces::Init& init)
{
    try {
        // Only whether help is set counts, yet a stored number or object is refused as for any option.
        for (const std::string_view name : {"-?", "-h", "-help", "-help-debug"}) args.GetOptionBool(name);
        if (PrintInfoRequest(args, init)) return 0;
    } catch (const SettingValueError& e) {
        ReportSettingValueError(args, e);
        return 1;
    }
    return std::nullopt;
}

bool AppInit(node::NodeContext& node)
{
    ArgsManager& args{*Assert(node.args)};
    try {
        // The daemon serves RPC unless the user said otherwise.
        args.SoftSetBoolOption("-server", true);
        SetUpLogging(args);
        InitParameterInteraction(args);
        if (!AppInitProcessSetup(args, node.exit_code)) return false;
        if (!AppInitParameterInteraction(args)) return false;
        node.warnings = std::make_unique<node::Warnings>();
        node.kernel_context = std::make_unique<kernel::Context>();
        node.curve_context = std::make_unique<SigningContextGuard>();
        if (!AppInitKernelChecks(*node.kernel_context)) return false;
        // Checked only now, so that the refusal is logged like any other start-up failure.
        if (args.GetOptionBoolOr("-daemon", false) || args.GetOptionBoolOr("-daemonwait", false)) {
            return ReportInitError(UntranslatedText("-daemon is not supported on this operating system"));
        }
        if (!AppInitDirectoryLocks()) return false;
        if (!AppInitNodeInterfaces(node)) return false;
        return AppInitMain(node);
    } catch (const SettingValueError& e) {
        return ReportSettingValueError(args, e);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "AppInit()");
    } catch (...) {
        PrintExceptionContinue(nullptr, "AppInit()");
    }
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    // Before any thread starts: with an arena per thread, every RPC worker would keep the peak of
    // the largest answer it built, dozens of threads times that for the process.
    LimitHeapArenas(DEFAULT_HEAP_ARENAS);
    node::NodeContext node;
    std::unique_ptr<interfaces::Init> init{interfaces::MakeDaemonInit(node)};
    SetupProcessEnvironment();
    noui_connect();
    util::SetInternalThreadName("init");
    Assert(node.args);

    if (!ParseArgs(node, argc, argv)) return 1;
    if (const std::optional<int> status{HandleInfoRequest(*node.args, *init)}) return *status;

    if (!AppInit(node) || !Assert(node.shutdown_signal)->WaitForSignal()) node.exit_code.exchange(1);
    InterruptNode(node);
    Shutdown(node);
    return node.exit_code;
}
