/*
 * Drives the kernel's notification callbacks directly and checks what comes out the other side: UI
 * signals, recorded warnings, shutdown requests, the exit status, the alert command and the log. A
 * harness holds the notifications object with the warnings and counters it reports to, and its
 * shutdown_answer decides whether a shutdown request is accepted. Options reach the object through
 * ApplyNotificationOptions, which has to run before the events that depend on them. UI handlers
 * hang on the global g_node_ui_interface, so the tests hold them in scoped connections.
 */
#include <node/kernel_notifications.h>

#include <chain.h>
#include <common/args.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <test/util/file_helpers.h>
#include <test/util/kernel_notifications.h>
#include <test/util/log_capture.h>
#include <test/util/message_box_recorder.h>
#include <test/util/node_args.h>
#include <test/util/test_chain.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;

namespace {

/** A tip entry of the given height with a made-up hash. */
struct FakeTip {
    // index points at this member, so the FakeTip must outlive each use of index, and a copied
    // index would still refer to this hash.
    uint256 hash;
    CBlockIndex index;

    explicit FakeTip(int height, unsigned char tag = 1) : hash{TaggedHash(tag)}
    {
        index.phashBlock = &hash;
        index.nHeight = height;
    }
};

// A file that does not exist yet gives an empty list, which lets AwaitLines poll before the shell
// has created it.
std::vector<std::string> FileLines(const fs::path& path)
{
    std::ifstream file{path};
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

/** Waits for the detached command threads: until the file holds `count` lines or ten seconds passed. */
std::vector<std::string> AwaitLines(const fs::path& path, size_t count)
{
    // A steady clock keeps the limit at ten seconds even if the system time is changed. On timeout
    // the lines found so far are returned, and it is left to the caller's checks to notice a
    // shortfall.
    const auto deadline{std::chrono::steady_clock::now() + 10s};
    std::vector<std::string> lines{FileLines(path)};
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        lines = FileLines(path);
    }
    return lines;
}

} // namespace

TEST(KernelNotifications, BlockTipStoresTheHashWakesWaitersAndReachesTheUi)
{
    NotificationsHarness harness;
    node::KernelNotifications& notifications{harness.notifications};
    std::vector<int> ui_heights;
    // Declared after ui_heights, so the handler is disconnected before the vector it writes to is
    // destroyed.
    kyxsignals::scoped_connection ui{g_node_ui_interface.ConnectNotifyBlockTip(
        [&](SynchronizationState, const CBlockIndex& tip, double) { ui_heights.push_back(tip.nHeight); })};

    auto waiter{std::async(std::launch::async, [&] {
        std::unique_lock lock{notifications.m_tip_mutex};
        // The predicate is checked under the mutex before waiting, so the test holds whichever
        // thread comes first: if blockTip has already stored the hash, the wait returns at once
        // and no wakeup is missed.
        notifications.m_tip_changed.wait(lock, [&] { return notifications.LastTipHash().has_value(); });
        return *notifications.LastTipHash();
    })};
    FakeTip tip{7, 0x42};
    EXPECT_EQ(notifications.blockTip(SynchronizationState::POST_INITIAL_DOWNLOAD, tip.index, 0.5), kernel::InterruptResult::NOT_INTERRUPTED);
    ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), tip.hash);
    EXPECT_EQ(ui_heights, std::vector<int>{7});
    EXPECT_EQ(harness.shutdown_requests.load(), 0);
}

TEST(KernelNotifications, StopHeightInterruptsAndRequestsShutdown)
{
    struct Case {
        int32_t stop_height;
        int tip_height;
        bool request_delivered;
        bool interrupts;
    };
    // A stop height of 0 sets no limit, even at tip 1'000'000. With 100, tip 99 goes on while 100
    // and 150 interrupt; the last case refuses the shutdown request, which must still interrupt
    // and in addition log the failure.
    const Case cases[]{
        {0, 1'000'000, true, false},
        {100, 99, true, false},
        {100, 100, true, true},
        // Catching up past the stop height stops as well.
        {100, 150, true, true},
        {100, 100, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stop " << c.stop_height << " tip " << c.tip_height << " delivered " << c.request_delivered);
        LogCapture log;
        NotificationsHarness harness;
        harness.shutdown_answer = c.request_delivered;
        harness.notifications.m_stop_height = c.stop_height;
        FakeTip tip{c.tip_height};
        const auto result{harness.notifications.blockTip(SynchronizationState::INITIAL_DOWNLOAD, tip.index, 0.1)};
        EXPECT_EQ(result, c.interrupts ? kernel::InterruptResult::INTERRUPTED : kernel::InterruptResult::NOT_INTERRUPTED);
        EXPECT_EQ(harness.shutdown_requests.load(), c.interrupts ? 1 : 0);
        EXPECT_EQ(log.Count("Failed to send shutdown signal after reaching stop height"), c.interrupts && !c.request_delivered ? 1U : 0U);
        // The tip is recorded whether or not it stops the node.
        std::lock_guard lock{harness.notifications.m_tip_mutex};
        EXPECT_EQ(harness.notifications.LastTipHash(), tip.hash);
    }
}

TEST(KernelNotifications, HeaderTipAndProgressReachTheUi)
{
    NotificationsHarness harness;
    std::vector<std::tuple<SynchronizationState, int64_t, int64_t, bool>> headers;
    std::vector<std::tuple<std::string, int, bool>> progress;
    kyxsignals::scoped_connection header_connection{g_node_ui_interface.ConnectNotifyHeaderTip(
        [&](SynchronizationState state, int64_t height, int64_t time, bool presync) { headers.emplace_back(state, height, time, presync); })};
    kyxsignals::scoped_connection progress_connection{g_node_ui_interface.ConnectShowProgress(
        [&](const std::string& title, int percent, bool resume) { progress.emplace_back(title, percent, resume); })};

    // 5'000'000'000 does not fit in 32 bits, so a height narrowed on its way to the handler would
    // arrive changed.
    harness.notifications.headerTip(SynchronizationState::INITIAL_DOWNLOAD, 5'000'000'000, 1'700'000'000, true);
    harness.notifications.progress(bilingual_str{"Verifying blocks…", "Blöcke prüfen…"}, 42, false);
    harness.notifications.progress(bilingual_str{}, 100, true);

    ASSERT_EQ(headers.size(), 1U);
    EXPECT_EQ(headers[0], std::make_tuple(SynchronizationState::INITIAL_DOWNLOAD, int64_t{5'000'000'000}, int64_t{1'700'000'000}, true));
    // The user sees the translated title.
    const std::vector<std::tuple<std::string, int, bool>> expected{{"Blöcke prüfen…", 42, false}, {"", 100, true}};
    EXPECT_EQ(progress, expected);
}

TEST(KernelNotifications, FirstWarningStaysAndAlertNotifyGetsItFilteredAndQuoted)
{
    TempDir dir;
    const fs::path out{dir.path() / "alerts.txt"};
    // Were the message not quoted, the shell would expand $HOME and run "co" in the background.
    ArgsManager args;
    FillNodeArgs(args, {"-alertnotify=echo %s >> " + fs::PathToUtf8String(out)});
    NotificationsHarness harness;
    node::ApplyNotificationOptions(args, harness.notifications);
    int alerts_changed{0};
    kyxsignals::scoped_connection changed{g_node_ui_interface.ConnectNotifyAlertsChanged([&] { ++alerts_changed; })};

    const bilingual_str first{"It's $HOME & co\nline (two): 5.0; a-b_c/d? x@y", "übersetzt"};
    harness.notifications.warningSet(kernel::WarningCode::NEW_RULES_ACTIVE, first);
    // NEW_RULES_ACTIVE is already set, so this message is dropped: no second command, no change
    // signal, and the list keeps the first text.
    harness.notifications.warningSet(kernel::WarningCode::NEW_RULES_ACTIVE, UntranslatedText("second message"));
    // A different warning runs the command again: its line marks that the earlier commands had their turn.
    harness.notifications.warningSet(kernel::WarningCode::INVALID_CHAIN_AHEAD, UntranslatedText("marker"));

    // Two lines are expected, one for each warning that was new. The commands run on detached
    // threads and may finish in either order, so the lines are counted, not compared by position.
    const std::vector<std::string> lines{AwaitLines(out, 2)};
    // The apostrophe, dollar sign, ampersand and newline are filtered out, which leaves two spaces
    // between HOME and co. The parentheses and semicolon pass the filter and reach echo intact
    // only because of the quoting. The text is the original, not the translation.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Its HOME  coline (two): 5.0; a-b_c/d? x@y"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "marker"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "second message"), 0);
    const std::vector<bilingual_str> expected{first, UntranslatedText("marker")};
    EXPECT_EQ(harness.warnings.ListMessages(), expected);
    EXPECT_EQ(alerts_changed, 2);
}

TEST(KernelNotifications, AlertNotifyOfTheWrongKindEndsTheStartNotABlockConnection)
{
    // The setting holds an array instead of a string, which ApplyNotificationOptions refuses with
    // SettingValueError.
    UniValue command{UniValue::VARR};
    command.PushBack(UniValue{"echo hi"});
    ArgsManager args;
    FillNodeArgs(args, {});
    args.WithSettingsStore([&](common::SettingsStore& store) { store.rw_settings["alertnotify"] = command; });
    NotificationsHarness harness;
    EXPECT_THROW(node::ApplyNotificationOptions(args, harness.notifications), SettingValueError);

    // A warning never reads the option again, so a value the registry cannot read stays out of
    // the validation that raises it.
    globalArgs.WithSettingsStore([&](common::SettingsStore& store) { store.rw_settings["alertnotify"] = command; });
    // EXPECT and not ASSERT, so that on failure the test still goes on to the erase below;
    // globalArgs is shared by the whole process, and the bad value would otherwise stay in it for
    // later tests.
    EXPECT_NO_THROW(harness.notifications.warningSet(kernel::WarningCode::NEW_RULES_ACTIVE, UntranslatedText("rules")));
    globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.rw_settings.erase("alertnotify"); });
    EXPECT_EQ(harness.warnings.ListMessages(), std::vector<bilingual_str>{UntranslatedText("rules")});
}

TEST(KernelNotifications, WarningUnsetClearsOnlyItsWarning)
{
    NotificationsHarness harness;
    harness.notifications.warningSet(kernel::WarningCode::NEW_RULES_ACTIVE, UntranslatedText("rules"));
    harness.notifications.warningSet(kernel::WarningCode::INVALID_CHAIN_AHEAD, UntranslatedText("fork"));
    harness.notifications.warningUnset(kernel::WarningCode::NEW_RULES_ACTIVE);
    EXPECT_EQ(harness.warnings.ListMessages(), std::vector<bilingual_str>{UntranslatedText("fork")});
    // Raised again after the clear, the warning takes the new message.
    harness.notifications.warningSet(kernel::WarningCode::NEW_RULES_ACTIVE, UntranslatedText("rules again"));
    // The list is not in order of raising: fork was raised before the second rules message, yet
    // comes after it.
    const std::vector<bilingual_str> expected{UntranslatedText("rules again"), UntranslatedText("fork")};
    EXPECT_EQ(harness.warnings.ListMessages(), expected);
}

TEST(KernelNotifications, FlushAndFatalErrorsStopTheNode)
{
    enum class Kind { FLUSH, FATAL };
    struct Case {
        Kind kind;
        bool fatal_error_shutdown;
        bool request_delivered;
        int expected_requests;
    };
    // Both kinds set the exit status, a warning and a message box. They differ over
    // m_fatal_error_shutdown: with it false a flush error still asks for shutdown once, a fatal
    // error not at all.
    const Case cases[]{
        {Kind::FLUSH, true, true, 1},
        // A flush failure asks for shutdown even when fatal errors are set not to.
        {Kind::FLUSH, false, true, 1},
        // A refused request still leaves the warning and the exit status.
        {Kind::FLUSH, true, false, 1},
        {Kind::FATAL, true, true, 1},
        {Kind::FATAL, false, true, 0},
    };
    const bilingual_str message{"Disk full", "Platte voll"};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.kind == Kind::FLUSH ? "flush" : "fatal") << " shutdown " << c.fatal_error_shutdown << " delivered "
                                        << c.request_delivered);
        TempDir dir;
        LogCapture log{dir.path() / "debug.log"};
        MessageBoxRecorder boxes;
        NotificationsHarness harness;
        harness.shutdown_answer = c.request_delivered;
        harness.notifications.m_fatal_error_shutdown = c.fatal_error_shutdown;
        if (c.kind == Kind::FLUSH) {
            harness.notifications.flushError(message);
        } else {
            harness.notifications.fatalError(message);
        }
        EXPECT_EQ(harness.exit_status.load(), 1);
        EXPECT_EQ(harness.shutdown_requests.load(), c.expected_requests);
        EXPECT_EQ(harness.warnings.ListMessages(), std::vector<bilingual_str>{message});
        // Raise returns false for a warning that is already set, which shows that the message was
        // stored under FATAL_ERROR.
        EXPECT_FALSE(harness.warnings.Raise(node::WarningCode::FATAL_ERROR, UntranslatedText("other")));
        ASSERT_EQ(boxes.boxes().size(), 1U);
        EXPECT_EQ(boxes.boxes()[0].message.original, "A fatal internal error occurred, see debug.log for details: Disk full");
        EXPECT_EQ(boxes.boxes()[0].style, CNodeUIInterface::STYLE_ERROR);
        // The failure is logged only when a request was made and refused, here the third case.
        EXPECT_EQ(log.Count("Failed to send shutdown signal"), c.expected_requests == 1 && !c.request_delivered ? 1U : 0U);
    }
}

TEST(KernelNotifications, StopHeightOptionSaturatesInsteadOfWrapping)
{
    struct Case {
        std::vector<std::string> command_line;
        int32_t expected;
    };
    // An unset option leaves the field alone, so 7 survives, while an explicit 0 replaces it.
    // Numbers too large for int32_t become 2'147'483'647; the last one is too large for 64 bits as
    // well.
    const Case cases[]{
        {{}, 7},
        {{"-stopatheight=250"}, 250},
        {{"-stopatheight=0"}, 0},
        // 2^32 + 1 would wrap to 1 and stop the node at its first block.
        {{"-stopatheight=4294967297"}, std::numeric_limits<int32_t>::max()},
        {{"-stopatheight=99999999999999999999999"}, std::numeric_limits<int32_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command_line.empty() ? std::string{"unset"} : c.command_line[0]);
        ArgsManager args;
        FillNodeArgs(args, c.command_line);
        NotificationsHarness harness;
        // Preset to a number that no option in the table gives, so a value left alone can be told
        // from a written one.
        harness.notifications.m_stop_height = 7;
        node::ApplyNotificationOptions(args, harness.notifications);
        EXPECT_EQ(harness.notifications.m_stop_height, c.expected);
    }

    ArgsManager args;
    FillNodeArgs(args, {"-stopatheight=4294967297"});
    NotificationsHarness harness;
    node::ApplyNotificationOptions(args, harness.notifications);
    // Takes the saturated limit through to blockTip: a tip at height 1 is far below it, whereas a
    // limit wrapped to 1 would interrupt here and request shutdown.
    FakeTip first_block{1};
    EXPECT_EQ(harness.notifications.blockTip(SynchronizationState::INITIAL_DOWNLOAD, first_block.index, 0.0),
              kernel::InterruptResult::NOT_INTERRUPTED);
    EXPECT_EQ(harness.shutdown_requests.load(), 0);
}
