/*
 * Checks how the node's logging options are registered, applied and put to work at start-up, with
 * the process-wide argument registry and logger as shared state. A fixture test passes words
 * through Configure, which parses them and reads the configuration on regtest, then applies
 * options, categories or levels, and where output matters calls Start, which collects finished
 * lines in a vector. Because registry and logger outlive a test, the fixture resets both around
 * it, and ResetLogger also runs between two starts within one test. Configure has to come before
 * NetDir, since that directory follows from the parsed options.
 */
#include <init/common.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/init.h>
#include <logging.h>
#include <node/interface_ui.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/message_box_recorder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

/** Reaches the registrations, which the registry keeps to itself. */
class RegistrationArgs : public ArgsManager
{
public:
    // A copy of one registration, usable after Find has released the lock.
    struct Found {
        std::string help_param;
        std::string help_text;
        uint32_t flags;
        OptionsCategory category;
    };
    // The registry groups options by category, so the search goes through the groups and reports
    // the one in which the name was found. No match gives nullopt.
    std::optional<Found> Find(const std::string& name) const
    {
        std::lock_guard lock{m_mutex};
        for (const auto& [category, options] : m_options) {
            const auto it{options.find(name)};
            if (it != options.end()) return Found{it->second.help_param, it->second.help_text, it->second.flags, category};
        }
        return std::nullopt;
    }
};

bool ParseInto(ArgsManager& args, const std::vector<std::string>& words, std::string& error)
{
    // The first word stands for the program name. The other pointers borrow from words, whose
    // strings have to last until the parse is done.
    std::vector<const char*> argv{"zeltard"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    return args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
}

TEST(LoggingOptions, RegistersThirteenOptionsWithTheirHelp)
{
    RegistrationArgs args;
    init::RegisterLoggingOptions(args);
    const std::string categories{GetLogger().CategoryNamesText()};
    // Tests both ends of the list before it is pasted into the expected help, so an empty or cut
    // list cannot simply agree with itself below.
    ASSERT_EQ(categories.substr(0, 9), "addrman, ");
    ASSERT_EQ(categories.substr(categories.size() - 5), ", zmq");

    struct Expected {
        std::string name;
        std::string help_param;
        uint32_t flags;
        OptionsCategory category;
        std::string help;
    };
    // In registration order; the registry itself keeps them by name.
    const std::vector<Expected> expected{
        {"-debuglogfile", "=<file>", ANY_VALUE, CAT_OPTIONS,
         "Specify location of debug log file (default: debug.log). Relative paths will be prefixed by a net-specific datadir location. Pass -nodebuglogfile to disable writing the log to a file."},
        {"-debug", "=<category>", ANY_VALUE, CAT_DEBUG_TEST,
         "Output debug and trace logging (default: -nodebug, supplying <category> is optional). If <category> is not supplied or if <category> is 1 or \"all\", output all debug logging. If <category> is 0 or \"none\", any other categories are ignored. Other valid values for <category> are: " +
             categories + ". This option can be specified multiple times to output multiple categories."},
        {"-debugexclude", "=<category>", ANY_VALUE, CAT_DEBUG_TEST,
         "Exclude debug and trace logging for a category. Can be used in conjunction with -debug=1 to output debug and trace logging for all categories except the specified category. This option can be specified multiple times to exclude multiple categories. This takes priority over \"-debug\""},
        {"-logips", "", ANY_VALUE, CAT_DEBUG_TEST, "Include IP addresses in log output (default: 0)"},
        {"-loglevel", "=<level>|<category>:<level>", HELP_DEBUG_ONLY | NEEDS_VALUE | NO_NEGATION, CAT_DEBUG_TEST,
         "Set the global or per-category severity level for logging categories enabled with the -debug configuration option or the logging RPC. Possible values are info, debug, trace (default=debug). The following levels are always logged: error, warning, info. If <category>:<level> is supplied, the setting will override the global one and may be specified multiple times to set multiple category-specific levels. <category> can be: " +
             categories + "."},
        {"-logtimestamps", "", ANY_VALUE, CAT_DEBUG_TEST, "Prepend debug output with timestamp (default: 1)"},
        {"-logthreadnames", "", ANY_VALUE, CAT_DEBUG_TEST, "Prepend debug output with name of the originating thread (default: 0)"},
        {"-logsourcelocations", "", ANY_VALUE, CAT_DEBUG_TEST,
         "Prepend debug output with name of the originating source location (source file, line number and function name) (default: 0)"},
        {"-logtimemicros", "", ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST, "Add microsecond precision to debug timestamps (default: 0)"},
        {"-loglevelalways", "", ANY_VALUE, CAT_DEBUG_TEST, "Always prepend a category and level (default: 0)"},
        {"-logratelimit", "", ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST,
         "Apply rate limiting to unconditional logging to mitigate disk-filling attacks (default: 1)"},
        {"-printtoconsole", "", ANY_VALUE, CAT_DEBUG_TEST,
         "Send trace/debug info to console (default: 1 when no -daemon. To disable logging to file, set -nodebuglogfile)"},
        {"-shrinkdebugfile", "", ANY_VALUE, CAT_DEBUG_TEST, "Shrink debug log file on client startup (default: 1 when no -debug)"},
    };
    // Whole help texts are compared, so a change of wording or of a stated default shows up here
    // as well as one of flags or category.
    for (const Expected& option : expected) {
        SCOPED_TRACE(option.name);
        const auto found{args.Find(option.name)};
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->help_param, option.help_param);
        EXPECT_EQ(found->flags, option.flags);
        EXPECT_EQ(found->category, option.category);
        EXPECT_EQ(found->help_text, option.help);
    }

    // Tries two flags of -loglevel through the parser: NEEDS_VALUE refuses the bare name and
    // NO_NEGATION the -no form, each with its own text.
    std::string error;
    EXPECT_FALSE(ParseInto(args, {"-loglevel"}, error));
    EXPECT_EQ(error, "Can not set -loglevel with no value. Please specify value with -loglevel=value.");
    EXPECT_FALSE(ParseInto(args, {"-nologlevel"}, error));
    EXPECT_EQ(error, "Negating of -loglevel is meaningless and therefore forbidden");
}

/**
 * The process-wide registry and logger as the node uses them, with $HOME and the data directory
 * in a fresh folder; both are put back to their quiet test state afterwards.
 */
class LoggingStartupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Unset and empty are different states, so the old value is kept in an optional: TearDown
        // either restores it or removes the variable again.
        if (const char* home{std::getenv("HOME")}) m_old_home = home;
        ::setenv("HOME", fs::PathToUtf8String(m_home.path()).c_str(), 1);
        ResetLogger();
        globalArgs.ResetAll();
    }
    void TearDown() override
    {
        ResetLogger();
        globalArgs.ResetAll();
        // The cached paths lead into this test's folder, which is about to go.
        globalArgs.ForgetCachedPaths();
        g_log_ip_addresses = false;
        if (m_old_home) {
            ::setenv("HOME", m_old_home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    // The logger is shared by the whole process, so settings that tests change have to be put back
    // here by hand. Tests also call this after Start: it drops the line callback, which refers to
    // a local vector and would otherwise record lines twice on the next Start.
    static void ResetLogger()
    {
        KXLog::Logger& logger{GetLogger()};
        logger.ResetToBuffering();
        logger.SetRateLimiter(nullptr);
        logger.m_print_to_console = false;
        logger.m_print_to_file = false;
        logger.m_file_path = fs::path{};
        logger.m_log_timestamps = true;
        logger.m_log_time_micros = false;
        logger.m_log_threadnames = false;
        logger.m_log_sourcelocations = false;
        logger.m_always_print_category_level = false;
        logger.DisableCategoryFlags(KXLog::ALL);
        logger.SetGlobalLevel("debug");
        // A category's own level overrides the global one and has to be put back by itself. net
        // and qt are the categories whose levels the tests below change; a further one would have
        // to be added here.
        for (const char* category : {"net", "qt"}) logger.SetCategoryLevel(category, "debug");
    }

    /** Registers what start-up registers, parses the words and runs the configuration start-up on regtest. */
    void Configure(std::vector<std::string> words)
    {
        // Begins with an empty registry, so a test may configure several times without options
        // left from the last round.
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        RegisterChainOptions(globalArgs);
        // The parser refuses unknown names, so options that come from elsewhere in the node are
        // registered by hand, with no help text.
        for (const char* name : {"-datadir", "-conf", "-settings", "-includeconf", "-allowignoredconf", "-daemon"}) {
            globalArgs.AddArg(name, "", ANY_VALUE, CAT_OPTIONS);
        }
        init::RegisterLoggingOptions(globalArgs);
        words.insert(words.begin(), {"-regtest", "-datadir=" + fs::PathToUtf8String(m_datadir)});
        std::string error;
        // A failed ASSERT leaves this helper but not the calling test, which then goes on.
        ASSERT_TRUE(ParseInto(globalArgs, words, error)) << error;
        const auto config_error{common::InitConfig(globalArgs)};
        ASSERT_FALSE(config_error.has_value()) << config_error->message.original;
    }
    fs::path NetDir() const { return globalArgs.GetNetDataDir(); }

    /** Applies the options and starts logging as the node does, recording every finished line. */
    bool Start(std::vector<std::string>& lines)
    {
        init::ApplyLoggingOptions(globalArgs);
        // Has to come before StartLogging: lines logged earlier are buffered and handed out when
        // logging starts, so the callback gets them too, as StartupLinesInOrder needs. It refers
        // to lines, so ResetLogger has to run before that vector goes.
        GetLogger().PushBackCallback([&lines](const std::string& line) { lines.push_back(line); });
        return init::StartLogging(globalArgs);
    }

    TempDir m_home;
    // The initializer uses m_home, so this member has to be declared after it.
    const fs::path m_datadir{[this] {
        const fs::path dir{m_home.path() / "data"};
        fs::create_directories(dir);
        return dir;
    }()};
    std::optional<std::string> m_old_home;
};

size_t CountContaining(const std::vector<std::string>& lines, const std::string& text)
{
    // Counts lines and not occurrences: a line holding the text twice counts once.
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

/** Index of the first line containing text, or lines.size(). */
size_t IndexOf(const std::vector<std::string>& lines, const std::string& text)
{
    // A missing text gives lines.size(), which is larger than any real index, so an order check
    // against that size also proves presence.
    return static_cast<size_t>(std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }) - lines.begin());
}

TEST_F(LoggingStartupTest, DefaultsWithoutAnyOption)
{
    Configure({});
    // ApplyLoggingOptions alone fills the fields checked here; logging is not started.
    init::ApplyLoggingOptions(globalArgs);
    const KXLog::Logger& logger{GetLogger()};
    EXPECT_TRUE(logger.m_print_to_file);
    EXPECT_EQ(logger.m_file_path, NetDir() / "debug.log");
    EXPECT_EQ(NetDir(), m_datadir / "regtest");
    // Console output is on by default as long as -daemon is not given.
    EXPECT_TRUE(logger.m_print_to_console);
    EXPECT_TRUE(logger.m_log_timestamps);
    EXPECT_FALSE(logger.m_log_time_micros);
    EXPECT_FALSE(logger.m_log_threadnames);
    EXPECT_FALSE(logger.m_log_sourcelocations);
    EXPECT_FALSE(logger.m_always_print_category_level);
    EXPECT_FALSE(g_log_ip_addresses);
}

TEST_F(LoggingStartupTest, OutputOptionsReachTheLogger)
{
    struct Case {
        std::vector<std::string> words;
        bool console;
    };
    // -daemon turns the console default off, but an explicit -printtoconsole wins over it, and a
    // value of 0 turns the console off without -daemon.
    for (const Case& c : std::vector<Case>{{{"-daemon"}, false}, {{"-daemon", "-printtoconsole"}, true}, {{"-printtoconsole=0"}, false}}) {
        Configure(c.words);
        init::ApplyLoggingOptions(globalArgs);
        EXPECT_EQ(GetLogger().m_print_to_console, c.console) << c.words.size();
    }

    Configure({"-debuglogfile=logs/node.log", "-logips", "-logtimemicros", "-logthreadnames", "-logsourcelocations", "-loglevelalways", "-nologtimestamps"});
    init::ApplyLoggingOptions(globalArgs);
    const KXLog::Logger& logger{GetLogger()};
    // A relative name, even with a folder in it, is put under the network's data directory. The
    // absolute one below is taken as it stands.
    EXPECT_EQ(logger.m_file_path, NetDir() / "logs" / "node.log");
    // This flag is a global of its own and not a logger field, so TearDown clears it apart from
    // ResetLogger.
    EXPECT_TRUE(g_log_ip_addresses);
    EXPECT_TRUE(logger.m_log_time_micros && logger.m_log_threadnames && logger.m_log_sourcelocations && logger.m_always_print_category_level);
    EXPECT_FALSE(logger.m_log_timestamps);

    const fs::path absolute{m_home.path() / "elsewhere.log"};
    Configure({"-debuglogfile=" + fs::PathToUtf8String(absolute)});
    init::ApplyLoggingOptions(globalArgs);
    EXPECT_EQ(GetLogger().m_file_path, absolute);

    Configure({"-nodebuglogfile"});
    init::ApplyLoggingOptions(globalArgs);
    EXPECT_FALSE(GetLogger().m_print_to_file);
}

TEST_F(LoggingStartupTest, CategoriesFromDebugAndDebugExclude)
{
    constexpr KXLog::LogFlags ALL{KXLog::ALL};
    struct Case {
        std::vector<std::string> words;
        // What the logger's mask holds afterwards. It matters for a refused option too, since
        // categories applied before the refusal stay on.
        KXLog::LogFlags mask;
        std::string error;
    };
    // Words take effect in order. In the first case 0 drops net and tor is then added, giving TOR;
    // in the last, net is applied, bogus stops the run and tor is not reached, giving NET. An
    // empty -debugexclude means all categories and so leaves NONE, while none and 0 are refused
    // there although -debug accepts them.
    const std::vector<Case> cases{
        {{"-debug=net", "-debug=0", "-debug=tor"}, KXLog::TOR, ""},
        {{"-debug=net", "-debug=none"}, KXLog::NONE, ""},
        {{"-debug"}, ALL, ""},
        {{"-debug=1"}, ALL, ""},
        {{"-debug=all"}, ALL, ""},
        {{"-nodebug"}, KXLog::NONE, ""},
        {{"-debug=all", "-debugexclude=net"}, ALL & ~KXLog::NET, ""},
        {{"-debug=all", "-debugexclude"}, KXLog::NONE, ""},
        {{"-debug=net", "-debugexclude=none"}, KXLog::NET, "Unsupported logging category -debugexclude=none."},
        {{"-debug=net", "-nodebugexclude"}, KXLog::NET, "Unsupported logging category -debugexclude=0."},
        {{"-debug=Net"}, KXLog::NONE, "Unsupported logging category -debug=Net."},
        {{"-debug=net", "-debug=bogus", "-debug=tor"}, KXLog::NET, "Unsupported logging category -debug=bogus."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        Configure(c.words);
        // The mask belongs to the logger and survives Configure, so bits from the case before have
        // to go first.
        GetLogger().DisableCategoryFlags(ALL);
        LogCapture capture;
        const util::Result<void> result{init::SetLoggingCategories(globalArgs)};
        EXPECT_EQ(GetLogger().GetCategoryMask(), c.mask);
        // The privacy line is logged once on success, even when no category is on, and not at all
        // when an option is refused.
        const size_t privacy_lines{capture.Count("Log output may contain privacy-sensitive information. Be cautious when sharing logs.")};
        if (c.error.empty()) {
            EXPECT_TRUE(result);
            EXPECT_EQ(privacy_lines, 1u);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().original, c.error);
            EXPECT_EQ(result.error().translated, c.error);
            EXPECT_EQ(privacy_lines, 0u);
        }
    }
    // "All" means every one of the 30 named categories.
    Configure({"-debug"});
    ASSERT_TRUE(init::SetLoggingCategories(globalArgs));
    const std::vector<LogCategoryState> listed{GetLogger().ListCategories()};
    // The listing shows the categories by name and state, which the mask alone does not.
    EXPECT_EQ(listed.size(), 30u);
    EXPECT_TRUE(std::all_of(listed.begin(), listed.end(), [](const LogCategoryState& state) { return state.active; }));
}

TEST_F(LoggingStartupTest, LevelsFromLogLevel)
{
    const std::string categories{GetLogger().CategoryNamesText()};
    // Builds the full text with the refused value copied in unchanged, so the whole message is
    // compared and not just its start.
    const auto per_category{[&](const std::string& value) {
        return "Unsupported category-specific logging level -loglevel=" + value + ". Expected -loglevel=<category>:<loglevel>. Valid categories: " +
               categories + ". Valid loglevels: info, debug, trace.";
    }};
    const auto global{[](const std::string& value) {
        return "Unsupported global logging level -loglevel=" + value + ". Valid values: info, debug, trace.";
    }};
    struct Case {
        std::vector<std::string> values;
        std::string error;
    };
    // A colon selects the per-category form, so ab:debug is judged as a category and a level.
    // warning and error are refused as thresholds, being logged in any case. A second colon spoils
    // the value, and category names are case-sensitive.
    const std::vector<Case> cases{
        {{"trace"}, ""},
        {{"info"}, ""},
        {{"warning"}, global("warning")},
        {{"error"}, global("error")},
        {{"net:trace"}, ""},
        {{"qt:trace"}, ""},
        {{"net:warning"}, per_category("net:warning")},
        {{"net:debug:x"}, per_category("net:debug:x")},
        {{"foo:debug"}, per_category("foo:debug")},
        // A short category name still makes a per-category value.
        {{"ab:debug"}, per_category("ab:debug")},
        {{"Net:trace"}, per_category("Net:trace")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values.front());
        std::vector<std::string> words;
        for (const std::string& value : c.values) words.push_back("-loglevel=" + value);
        Configure(words);
        // Levels set by earlier cases are still in the logger, which does not matter here because
        // the loop looks at the result and its text alone.
        const util::Result<void> result{init::SetLoggingLevels(globalArgs)};
        if (c.error.empty()) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().original, c.error);
        }
    }

    KXLog::Logger& logger{GetLogger()};
    Configure({"-loglevel=trace"});
    ASSERT_TRUE(init::SetLoggingLevels(globalArgs));
    EXPECT_EQ(logger.GetGlobalLevel(), KXLog::Level::Trace);

    // Back to debug, because the global trace set above would let TOR through as well. The
    // categories are switched on next, since the levels are meant for enabled ones.
    logger.SetGlobalLevel("debug");
    logger.EnableCategoryFlags(KXLog::NET | KXLog::QT | KXLog::TOR);
    Configure({"-loglevel=net:trace", "-loglevel=qt:trace"});
    ASSERT_TRUE(init::SetLoggingLevels(globalArgs));
    EXPECT_TRUE(logger.AcceptsCategoryLevel(KXLog::NET, KXLog::Level::Trace));
    EXPECT_TRUE(logger.AcceptsCategoryLevel(KXLog::QT, KXLog::Level::Trace));
    // TOR has no level of its own and follows the global debug, which shuts trace out.
    EXPECT_FALSE(logger.AcceptsCategoryLevel(KXLog::TOR, KXLog::Level::Trace));

    // Values before a refused one stay applied; none after it is read.
    Configure({"-loglevel=info", "-loglevel=net:info", "-loglevel=warning", "-loglevel=trace"});
    EXPECT_FALSE(init::SetLoggingLevels(globalArgs));
    // info and net:info are applied, warning is refused and the final trace is not reached; had it
    // been, the global level would be Trace here.
    EXPECT_EQ(logger.GetGlobalLevel(), KXLog::Level::Info);
    EXPECT_FALSE(logger.AcceptsCategoryLevel(KXLog::NET, KXLog::Level::Debug));
}

TEST_F(LoggingStartupTest, VersionLine)
{
    LogCapture capture;
    init::LogPackageVersion();
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "Zeltar Core version v0.3.2 (release build)\n");
}

TEST_F(LoggingStartupTest, ShrinksALargeLogOnlyWithoutDebugCategoriesUnlessForced)
{
    struct Case {
        std::vector<std::string> words;
        bool shrunk;
    };
    // With no debug category enabled the log is shrunk by default. An explicit -shrinkdebugfile
    // overrides that both ways: 1 shrinks in spite of net, 0 prevents it without any category.
    const std::vector<Case> cases{
        {{}, true},
        {{"-debug=net"}, false},
        {{"-debug=net", "-shrinkdebugfile=1"}, true},
        {{"-shrinkdebugfile=0"}, false},
    };
    // One byte over eleven million, large enough for the log to be cut down.
    const std::string large(11'000'001, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.size());
        std::vector<std::string> words{c.words};
        words.push_back("-printtoconsole=0");
        // The steps depend on each other: NetDir needs the options, the old log has to be in place
        // before Start, and the categories have to be set by then because the shrink default
        // depends on them.
        Configure(words);
        ASSERT_TRUE(WriteRaw(NetDir() / "debug.log", large));
        GetLogger().DisableCategoryFlags(KXLog::ALL);
        ASSERT_TRUE(init::SetLoggingCategories(globalArgs));
        std::vector<std::string> lines;
        ASSERT_TRUE(Start(lines));
        ResetLogger();
        const auto size{fs::file_size(NetDir() / "debug.log")};
        // A shrunk log has to end below 10,100,000 bytes, new start-up lines included. An
        // untouched one has been appended to, so it is larger than the 11,000,001 bytes written.
        if (c.shrunk) {
            EXPECT_LT(size, 10'100'000u);
        } else {
            EXPECT_GT(size, 11'000'001u);
        }
    }
}

TEST_F(LoggingStartupTest, StartupLinesInOrder)
{
    Configure({"-printtoconsole=0"});
    // Logged before Start, so the line waits in the buffer and still has to come out first.
    init::LogPackageVersion();
    ASSERT_TRUE(init::SetLoggingCategories(globalArgs));
    std::vector<std::string> lines;
    ASSERT_TRUE(Start(lines));
    ResetLogger();

    const fs::path conf{m_datadir / "zeltar.conf"};
    const size_t version{IndexOf(lines, "Zeltar Core version v0.3.2 (release build)")};
    const size_t privacy{IndexOf(lines, "Log output may contain privacy-sensitive information.")};
    const size_t using_dir{IndexOf(lines, "Using data directory " + fs::PathToUtf8String(m_datadir / "regtest"))};
    const size_t config{IndexOf(lines, "Config file: " + fs::PathToUtf8String(conf) + " (not found, skipping)")};
    const size_t args{IndexOf(lines, "Command-line arg: printtoconsole=")};
    EXPECT_LT(version, privacy);
    EXPECT_LT(privacy, using_dir);
    // -datadir names the directory: the default, which may need a usable home, is not asked for.
    EXPECT_EQ(CountContaining(lines, "Default data directory "), 0u);
    EXPECT_EQ(config, using_dir + 1);
    EXPECT_LT(config, args);
    // Closes the chain: args is a real index because it is below lines.size(), and the indexes
    // compared before it are smaller still, so none of the texts is missing.
    EXPECT_LT(args, lines.size());
    // Timestamps are on in this run, so no separate time line is logged.
    EXPECT_EQ(CountContaining(lines, "Startup time: "), 0u);

    // The lines went to the file as well.
    const std::string file{ReadRaw(NetDir() / "debug.log")};
    EXPECT_NE(file.find("Zeltar Core version v0.3.2 (release build)"), std::string::npos);
    EXPECT_NE(file.find("Using data directory "), std::string::npos);
}

TEST_F(LoggingStartupTest, StartupTimeOnlyWithoutTimestamps)
{
    Configure({"-printtoconsole=0", "-nologtimestamps"});
    std::vector<std::string> lines;
    ASSERT_TRUE(Start(lines));
    ResetLogger();
    // With timestamps off, the time line has to stand directly before the directory line.
    EXPECT_EQ(IndexOf(lines, "Startup time: "), IndexOf(lines, "Using data directory ") - 1);
    EXPECT_EQ(CountContaining(lines, "Startup time: "), 1u);
}

TEST_F(LoggingStartupTest, OneConfigFileLine)
{
    const fs::path conf{m_datadir / "zeltar.conf"};
    const fs::path named{m_home.path() / "named.conf"};

    Configure({"-printtoconsole=0", "-noconf"});
    std::vector<std::string> lines;
    ASSERT_TRUE(Start(lines));
    ResetLogger();
    EXPECT_EQ(CountContaining(lines, "Config file: "), 1u);
    // Turning the file off still gives its line, with <disabled> in place of a path.
    EXPECT_EQ(CountContaining(lines, "Config file: <disabled>"), 1u);

    ASSERT_TRUE(WriteRaw(conf, "logips=1\n"));
    Configure({"-printtoconsole=0"});
    lines.clear();
    ASSERT_TRUE(Start(lines));
    ResetLogger();
    EXPECT_EQ(CountContaining(lines, "Config file: "), 1u);
    // The newline right after the path rules out a suffix such as the one for a file that was not
    // found.
    EXPECT_EQ(IndexOf(lines, "Config file: " + fs::PathToUtf8String(conf) + "\n"), IndexOf(lines, "Using data directory ") + 1);
    // logips=1 was read from the file, so it is listed as a config file argument, after the line
    // naming the file.
    EXPECT_LT(IndexOf(lines, "Config file: "), IndexOf(lines, "Config file arg: logips="));
    fs::remove(conf);

    // A -conf file that vanished after it was read only warns.
    ASSERT_TRUE(WriteRaw(named, "\n"));
    Configure({"-printtoconsole=0", "-conf=" + fs::PathToUtf8String(named)});
    // The file is there while Configure reads it and gone when Start looks, so the check inside
    // start-up is the one that meets the loss.
    fs::remove(named);
    // Keeps recording to the end of the test, where a count still at one shows that the directory
    // case adds no box.
    MessageBoxRecorder boxes;
    lines.clear();
    ASSERT_TRUE(Start(lines));
    ResetLogger();
    EXPECT_EQ(CountContaining(lines, "Config file: "), 0u);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].message.original, "The specified config file " + fs::PathToUtf8String(named) + " does not exist");
    EXPECT_EQ(boxes.boxes()[0].style, CNodeUIInterface::STYLE_WARNING);

    // Replaced by a directory after it was read: a warning line in place of the config line.
    ASSERT_TRUE(WriteRaw(named, "\n"));
    Configure({"-printtoconsole=0", "-conf=" + fs::PathToUtf8String(named)});
    fs::remove(named);
    // The path exists again but as a directory, which gives a warning in the log and no message
    // box.
    fs::create_directories(named);
    lines.clear();
    ASSERT_TRUE(Start(lines));
    ResetLogger();
    EXPECT_EQ(CountContaining(lines, "Config file: "), 1u);
    EXPECT_EQ(CountContaining(lines, "[warning] Config file: " + fs::PathToUtf8String(named) + " (is directory, not file)"), 1u);
    EXPECT_EQ(boxes.boxes().size(), 1u);
}

TEST_F(LoggingStartupTest, UnopenableLogFileFailsAndNoFileSucceeds)
{
    Configure({"-printtoconsole=0", "-debuglogfile=logdir"});
    // Made after Configure, which settles NetDir. A directory cannot be opened as a log file, so
    // Start shows one error box and returns false, and the data directory line never reaches the
    // callback.
    fs::create_directories(NetDir() / "logdir");
    MessageBoxRecorder boxes;
    std::vector<std::string> lines;
    EXPECT_FALSE(Start(lines));
    ResetLogger();
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].message.original, "Could not open debug log file " + fs::PathToUtf8String(NetDir() / "logdir") + ": it is a directory");
    EXPECT_EQ(boxes.boxes()[0].style, CNodeUIInterface::STYLE_ERROR);
    EXPECT_EQ(CountContaining(lines, "Using data directory "), 0u);

    // With the log file turned off there is none to open, so the start succeeds, and the lines
    // still reach the callback.
    Configure({"-printtoconsole=0", "-nodebuglogfile"});
    lines.clear();
    EXPECT_TRUE(Start(lines));
    ResetLogger();
    // The failed start above used the name logdir, so a debug.log found here could come only from
    // this second start.
    EXPECT_FALSE(fs::exists(NetDir() / "debug.log"));
    EXPECT_EQ(CountContaining(lines, "Using data directory "), 1u);
}

} // namespace
