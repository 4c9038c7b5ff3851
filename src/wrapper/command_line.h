// The zeltar wrapper's command line: its four options, the command word and the arguments it
// passes on, the choice between the monolithic and multiprocess executables, its texts and its run.
// Single-threaded; a WrapperCommandLine points into the argument strings it was parsed from and
// must not outlive them.
#ifndef ZELTAR_WRAPPER_COMMAND_LINE_H
#define ZELTAR_WRAPPER_COMMAND_LINE_H

#include <wrapper/launch.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct WrapperCommandLine {
    /** Unset unless -m/-M or their long forms were given; true selects the multiprocess executables. */
    std::optional<bool> multiprocess;
    bool version_requested{false};
    bool help_requested{false};
    /** Empty when no command word was given. */
    std::string_view command;
    /** The arguments after the command word, in order and untouched. */
    std::vector<const char*> command_args;
};

/** Throws std::runtime_error "Unknown option: %s" for a dash argument before the command word. */
WrapperCommandLine ParseWrapperCommandLine(int argc, const char* const argv[]);

/**
 * -m/-M when given; otherwise whether the started program's command line or configuration sets
 * -ipcbind, -ipcconnect or -ipcfd. Unreadable options or configuration only warn on standard
 * error; more than one chain selected throws.
 */
bool UseMultiprocessExecutables(const WrapperCommandLine& command_line);

/** The usage text's lines, the program name in place of %s. */
std::string WrapperUsageText(const std::string& program_name);
/** Printed after the usage text on a help request. */
std::string WrapperAdditionalCommandsText();
/** Printed after the usage text when no command word was given. */
std::string WrapperHintText(const std::string& program_name);
/** The version line and the licence notice. */
std::string WrapperVersionText();

/**
 * The whole program after the process set-up: prints the asked-for text, or starts the program
 * that the command word names through exec. Returns the exit status (0 or 1) when nothing was
 * started; every error ends up on standard error here.
 */
int RunWrapper(int argc, const char* const argv[], const ExecFunction& exec = ExecProgram);

#endif // ZELTAR_WRAPPER_COMMAND_LINE_H
