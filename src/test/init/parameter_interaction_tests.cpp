// The soft-set rules that derive option defaults from the options given: which values they set,
// that a value the user gave always stays, and that a rule logs only when its soft-set happened.
#include <init.h>

#include <common/args.h>
#include <test/util/log_capture.h>
#include <test/util/node_args.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// One row of the table. lines is compared whole, so an empty list demands that no rule logs;
// values is checked only for the options it names, so a soft-set left out of it shows up through
// its line alone.
struct InteractionCase {
    std::vector<std::string> command_line;
    /** The "parameter interaction" lines, in order, without the prefix. */
    std::vector<std::string> lines;
    /** Option values afterwards; nullopt for an option that must stay unset. */
    std::map<std::string, std::optional<std::string>> values;
};

const std::string PREFIX{"parameter interaction: "};

// The full run of lines when -listen is 0 and no earlier rule or user value has claimed these four
// options. The -proxy row spells out its lines instead: -proxy has already set -natpmp and
// -discover there, so only the last two of these follow.
const std::vector<std::string> LISTEN_OFF_LINES{
    "-listen=0 -> setting -natpmp=0",
    "-listen=0 -> setting -discover=0",
    "-listen=0 -> setting -listenonion=0",
    "-listen=0 -> setting -i2pacceptincoming=0",
};

// Takes first by value and appends to that copy, so the shared LISTEN_OFF_LINES is left as it was
// for the next row.
std::vector<std::string> Concat(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Must stay below LISTEN_OFF_LINES, which is read while this table is being initialised. Rules
// chain: -noconnect sets -listen=0, which in turn triggers the four listen-off lines, six in all.
// With -connect and -dnsseed=1 the -dnsseed line drops out and five remain.
const std::vector<InteractionCase> CASES{
    {{"-bind=127.0.0.1"}, {"-bind set -> setting -listen=1"}, {{"-listen", "1"}, {"-discover", std::nullopt}}},
    {{"-whitebind=127.0.0.1"}, {"-whitebind set -> setting -listen=1"}, {{"-listen", "1"}}},
    // The user's -listen=0 stays: no line for step 1, and the consequences of -listen=0 follow.
    {{"-bind=127.0.0.1", "-listen=0"}, LISTEN_OFF_LINES, {{"-listen", "0"}, {"-natpmp", "0"}, {"-i2pacceptincoming", "0"}}},
    {{"-noconnect"},
     Concat({"-connect or -maxconnections=0 set -> setting -dnsseed=0", "-connect or -maxconnections=0 set -> setting -listen=0"}, LISTEN_OFF_LINES),
     {{"-dnsseed", "0"}, {"-listen", "0"}}},
    {{"-maxconnections=0"},
     Concat({"-connect or -maxconnections=0 set -> setting -dnsseed=0", "-connect or -maxconnections=0 set -> setting -listen=0"}, LISTEN_OFF_LINES),
     {{"-dnsseed", "0"}, {"-listen", "0"}}},
    {{"-connect=127.0.0.1", "-dnsseed=1"}, Concat({"-connect or -maxconnections=0 set -> setting -listen=0"}, LISTEN_OFF_LINES), {{"-dnsseed", "1"}}},
    {{"-proxy=0"}, {}, {{"-listen", std::nullopt}, {"-natpmp", std::nullopt}, {"-discover", std::nullopt}}},
    {{"-proxy=127.0.0.1:9050"},
     {"-proxy set -> setting -listen=0", "-proxy set -> setting -natpmp=0", "-proxy set -> setting -discover=0",
      "-listen=0 -> setting -listenonion=0", "-listen=0 -> setting -i2pacceptincoming=0"},
     {{"-listen", "0"}, {"-natpmp", "0"}, {"-discover", "0"}, {"-listenonion", "0"}}},
    {{"-externalip=1.2.3.4"}, {"-externalip set -> setting -discover=0"}, {{"-discover", "0"}}},
    // The first rule that sets an option wins.
    {{"-blocksonly", "-whitelistforcerelay"},
     {"-blocksonly=1 -> setting -whitelistrelay=0", "-blocksonly=1 -> setting -maxmempool=5"},
     {{"-whitelistrelay", "0"}, {"-maxmempool", "5"}}},
    {{"-blocksonly", "-maxmempool=300"}, {"-blocksonly=1 -> setting -whitelistrelay=0"}, {{"-maxmempool", "300"}}},
    {{"-whitelistforcerelay"}, {"-whitelistforcerelay=1 -> setting -whitelistrelay=1"}, {{"-whitelistrelay", "1"}}},
    {{"-onlynet=onion"}, {"-onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0"}, {{"-dnsseed", "0"}}},
    {{"-onlynet=onion", "-onlynet=ipv6"}, {}, {{"-dnsseed", std::nullopt}}},
    {{"-onlynet=IPv4"}, {}, {{"-dnsseed", std::nullopt}}},
    {{}, {}, {{"-listen", std::nullopt}, {"-dnsseed", std::nullopt}, {"-maxmempool", std::nullopt}}},
};

TEST(ParameterInteraction, SoftSetsFollowTheGivenOptionsAndLogOnlyTheirChanges)
{
    for (const InteractionCase& test : CASES) {
        const std::string label{::testing::PrintToString(test.command_line)};
        // A new manager for each row, because soft-set values stay in it and would otherwise look
        // like given options to the next row.
        ArgsManager args;
        FillNodeArgs(args, test.command_line);
        std::vector<std::string> lines;
        {
            // Capture has to begin before the call that logs. The texts are copied into lines,
            // which outlives this block.
            const LogCapture log;
            InitParameterInteraction(args);
            for (const std::string& line : log.lines()) {
                // The prefix may stand anywhere in the line, so whatever the logger puts before it
                // is cut off too. Other log output is skipped.
                const size_t at{line.find(PREFIX)};
                if (at == std::string::npos) continue;
                std::string text{line.substr(at + PREFIX.size())};
                while (!text.empty() && text.back() == '\n') text.pop_back();
                lines.push_back(text);
            }
        }
        // Order, number and text must all match, so an extra line fails as well as a missing one.
        EXPECT_EQ(lines, test.lines) << label;
        for (const auto& [name, value] : test.values) {
            // An option that was never set gives nullopt, which differs from one set to "0".
            EXPECT_EQ(args.GetOptionString(name), value) << label << " " << name;
        }
    }
}

} // namespace
