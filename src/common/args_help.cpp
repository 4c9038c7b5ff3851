/*
 * Builds the program's help text from the option registry and decides whether the user asked for
 * it. BuildHelpMessage walks the registered categories under the registry mutex and appends
 * headings and entries, laid out by the two Format functions, to one string. The -help-debug
 * setting both counts as a request for help and widens what is listed.
 */
#include <common/args.h>

#include <algorithm>
#include <string>

namespace {

constexpr size_t HELP_WIDTH{72};
constexpr size_t HELP_INDENT{7};

// There is no default case, so compilers that warn about unhandled enumerators can point out a
// category without a heading. CAT_HIDDEN gives an empty view; the others view string literals,
// which outlive any caller.
std::string_view CategoryHeading(OptionsCategory category)
{
    switch (category) {
    case CAT_OPTIONS: return "Options:";
    case CAT_CONNECTION: return "Connection options:";
    case CAT_WALLET: return "Wallet options:";
    case CAT_WALLET_DEBUG: return "Wallet debugging/testing options:";
    case CAT_ZEROMQ: return "ZeroMQ notification options:";
    case CAT_DEBUG_TEST: return "Debugging/Testing options:";
    case CAT_CHAIN_SELECTION: return "Chain selection options:";
    case CAT_NODE_RELAY: return "Node relay options:";
    case CAT_BLOCK_CREATION: return "Block creation options:";
    case CAT_RPC_SERVER: return "RPC server options:";
    case CAT_UI: return "UI Options:";
    case CAT_COMMANDS: return "Commands:";
    case CAT_REGISTER_COMMANDS: return "Register Commands:";
    case CAT_CLI_COMMANDS: return "CLI Commands:";
    case CAT_IPC: return "IPC interprocess connection options:";
    case CAT_HIDDEN: break;
    }
    return {};
}

} // namespace

std::string FormatHelpHeading(std::string_view title)
{
    std::string out{title};
    out += "\n\n";
    return out;
}

std::string FormatHelpOption(std::string_view option, std::string_view help_text)
{
    std::string out{"  "};
    out += option;
    out += '\n';
    // The first text line is indented here; WrapParagraph is given the same indent so the two must
    // stay equal.
    out.append(HELP_INDENT, ' ');
    out += WrapParagraph(help_text, HELP_WIDTH, HELP_INDENT);
    out += "\n\n";
    return out;
}

std::string ArgsManager::BuildHelpMessage() const
{
    // Read before the mutex is taken: the lookup takes it itself.
    const bool show_debug{GetOptionBoolOr("-help-debug", false)};

    std::lock_guard lock{m_mutex};
    std::string usage;
    for (const auto& [category, options] : m_options) {
        // This ends the whole walk, so a category ordered after CAT_HIDDEN would not be printed
        // either.
        if (category == CAT_HIDDEN) break;
        // A heading with nothing under it is left out.
        const bool any_shown{std::ranges::any_of(
            options, [&](const auto& entry) { return show_debug || !(entry.second.flags & HELP_DEBUG_ONLY); })};
        if (!any_shown) continue;
        // Wallet debugging entries without HELP_DEBUG_ONLY still show, under the previous heading.
        if (category != CAT_WALLET_DEBUG || show_debug) usage += FormatHelpHeading(CategoryHeading(category));
        for (const auto& [name, info] : options) {
            // Checked again per entry, because any_shown only proves that at least one entry in
            // the category is visible.
            if ((info.flags & HELP_DEBUG_ONLY) && !show_debug) continue;
            usage += FormatHelpOption(name + info.help_param, info.help_text);
        }
    }
    return usage;
}

void RegisterHelpOptions(ArgsManager& args)
{
    args.AddArg("-help", "Print this help message and exit (also -h or -?)", ANY_VALUE, CAT_OPTIONS);
    args.AddHiddenOptions({"-h", "-?"});
}

bool IsHelpRequested(const ArgsManager& args)
{
    // For -? only null means unset, so a stored false still requests help.
    return !args.LookupSetting("-?").IsNull() || args.IsOptionSet("-h") || args.IsOptionSet("-help") ||
           args.IsOptionSet("-help-debug");
}
