/*
 * Checks what the console message handlers write to standard error and to the log, and what they
 * answer. Capture runs one call under both captures and expects the answer false, so the
 * table-driven tests compare text alone. Switching between the normal and redirected handlers is
 * tested through g_node_ui_interface in a child process, because those connections would otherwise
 * outlive the test. The last two tests connect handlers of their own to the same global object and
 * must drop them again before they return.
 */
#include <noui.h>

#include <chain.h>
#include <node/interface_ui.h>
#include <test/util/log_capture.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// The extra button flag makes this value differ from plain STYLE_ERROR, which is why the tests
// expect no "Error: " caption for it.
constexpr unsigned STYLE_REBUILD_QUESTION{CNodeUIInterface::STYLE_ERROR | CNodeUIInterface::STYLE_BUTTON_ABORT};

struct Shown {
    std::string standard_error;
    std::vector<std::string> log_lines;
};

// Only one stderr capture can be active at a time, and GetCapturedStderr ends it, so calls to this
// function must not be nested. The log lines are copied out while the LogCapture is still alive.
Shown Capture(const std::function<bool()>& raise)
{
    LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(raise());
    Shown shown;
    shown.standard_error = testing::internal::GetCapturedStderr();
    shown.log_lines = log.lines();
    return shown;
}

} // namespace

// The caption is chosen by comparing the style without its secure flag: STYLE_ERROR gives "Error:
// ", while the same style with an abort button gives none. The secure flag keeps the caption but
// leaves the log empty, so such text reaches the console only.
TEST(NouiMessageBox, CaptionAndLogLineFollowTheWholeStyle)
{
    struct Case {
        unsigned style;
        std::string standard_error;
        std::vector<std::string> log_lines;
    };
    const std::vector<Case> cases{
        {CNodeUIInterface::STYLE_ERROR, "Error: disk full\n", {"[error] disk full\n"}},
        {CNodeUIInterface::STYLE_WARNING, "Warning: disk full\n", {"[warning] disk full\n"}},
        {CNodeUIInterface::STYLE_INFORMATION, "Information: disk full\n", {"disk full\n"}},
        {STYLE_REBUILD_QUESTION, "disk full\n", {"disk full\n"}},
        {CNodeUIInterface::STYLE_ERROR | CNodeUIInterface::STYLE_SECURE, "Error: disk full\n", {}},
        {CNodeUIInterface::STYLE_INFORMATION | CNodeUIInterface::STYLE_SECURE, "Information: disk full\n", {}},
    };
    for (const Case& c : cases) {
        // The two texts differ so that a translated string on the console or in the log would fail
        // the comparison.
        const Shown shown{Capture([&] { return noui_ThreadSafeMessageBox(bilingual_str{"disk full", "Platte voll"}, c.style); })};
        EXPECT_EQ(shown.standard_error, c.standard_error) << std::hex << c.style;
        EXPECT_EQ(shown.log_lines, c.log_lines) << std::hex << c.style;
    }
}

TEST(NouiQuestion, DeclinesAndShowsOnlyTheNonInteractiveText)
{
    // The first argument is the text for someone who could answer; neither output may contain it.
    const Shown shown{Capture([] { return noui_ThreadSafeQuestion(bilingual_str{"Rebuild now?", "Jetzt?"}, "Rebuilding is needed", STYLE_REBUILD_QUESTION); })};
    EXPECT_EQ(shown.standard_error, "Rebuilding is needed\n");
    EXPECT_EQ(shown.log_lines, std::vector<std::string>{"Rebuilding is needed\n"});
}

TEST(NouiInitMessage, ConsoleAndLogOnlySetsLogWithoutConsole)
{
    // The two init message lambdas return false themselves to fit Capture, which expects that
    // answer. The redirected error box logs "disk full" without the "[error]" prefix that the
    // normal handler adds.
    const std::vector<std::pair<std::function<bool()>, std::string>> cases{
        {[] { noui_InitMessage("Loading wallet…"); return false; }, "init message: Loading wallet…\n"},
        {[] { noui_InitMessageRedirect("Loading wallet…"); return false; }, "init message: Loading wallet…\n"},
        {[] { return noui_ThreadSafeMessageBoxRedirect(bilingual_str{"disk full", "x"}, CNodeUIInterface::STYLE_ERROR); }, "disk full\n"},
        {[] { return noui_ThreadSafeQuestionRedirect(bilingual_str{"Rebuild now?", "x"}, "Rebuilding is needed", STYLE_REBUILD_QUESTION); }, "Rebuilding is needed\n"},
    };
    for (const auto& [raise, line] : cases) {
        const Shown shown{Capture(raise)};
        EXPECT_EQ(shown.standard_error, "");
        EXPECT_EQ(shown.log_lines, std::vector<std::string>{line});
    }
}

// The handlers stay connected to the process-wide signals, so each switch runs in a child.
TEST(NouiConnect, RedirectSilencesTheConsoleAndReconnectRestoresIt)
{
    // This style runs the test program afresh for the child, so the child begins with its own
    // signals and not with a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The question carries a warning style, so its "told" text is printed with the caption
    // "Warning: ", and "asked" must not appear.
    const auto raise_all{[](const std::string& text) {
        g_node_ui_interface.ThreadSafeMessageBox(UntranslatedText(text), CNodeUIInterface::STYLE_ERROR);
        g_node_ui_interface.ThreadSafeQuestion(UntranslatedText("asked " + text), "told " + text, CNodeUIInterface::STYLE_WARNING);
    }};
    // The pattern is anchored at both ends: "before" has no handler and "second" goes to the
    // redirected ones, so output from either would break the match. A single line each for "third"
    // shows that reconnecting did not leave handlers doubled. Exit code 0 means the last box
    // answered false.
    EXPECT_EXIT(
        {
            raise_all("before");
            noui_connect();
            raise_all("first");
            noui_connect_redirect();
            raise_all("second");
            noui_reconnect();
            raise_all("third");
            std::exit(g_node_ui_interface.ThreadSafeMessageBox(UntranslatedText("answer"), 0) ? 1 : 0);
        },
        testing::ExitedWithCode(0),
        "^Error: first\nWarning: told first\nError: third\nWarning: told third\nInformation: answer\n$");
}

// Each entry pairs a connector with the signal of the same name. A connector attached to the wrong
// signal would leave the count at 0 after the first raise.
TEST(NodeUIInterface, EachConnectorsConnectionStopsItsHandler)
{
    CBlockIndex tip;
    int calls{0};
    const auto count{[&calls](auto&&...) { ++calls; }};
    // The box and question signals need a handler that returns a bool, so they get this one in
    // place of count.
    const auto answer{[&calls](auto&&...) { ++calls; return true; }};
    struct Signal {
        const char* name;
        std::function<kyxsignals::connection()> connect;
        std::function<void()> raise;
    };
    CNodeUIInterface& ui{g_node_ui_interface};
    const std::vector<Signal> signals{
        {"ThreadSafeMessageBox", [&] { return ui.ConnectThreadSafeMessageBox(answer); }, [&] { ui.ThreadSafeMessageBox(UntranslatedText("m"), 0); }},
        {"ThreadSafeQuestion", [&] { return ui.ConnectThreadSafeQuestion(answer); }, [&] { ui.ThreadSafeQuestion(UntranslatedText("q"), "n", 0); }},
        {"InitMessage", [&] { return ui.ConnectInitMessage(count); }, [&] { ui.InitMessage("i"); }},
        {"InitWallet", [&] { return ui.ConnectInitWallet(count); }, [&] { ui.InitWallet(); }},
        {"NotifyConnectionCountChanged", [&] { return ui.ConnectNotifyConnectionCountChanged(count); }, [&] { ui.NotifyConnectionCountChanged(3); }},
        {"NotifyNetworkActiveChanged", [&] { return ui.ConnectNotifyNetworkActiveChanged(count); }, [&] { ui.NotifyNetworkActiveChanged(true); }},
        {"NotifyAlertsChanged", [&] { return ui.ConnectNotifyAlertsChanged(count); }, [&] { ui.NotifyAlertsChanged(); }},
        {"ShowProgress", [&] { return ui.ConnectShowProgress(count); }, [&] { ui.ShowProgress("t", 50, true); }},
        {"NotifyBlockTip", [&] { return ui.ConnectNotifyBlockTip(count); }, [&] { ui.NotifyBlockTip(SynchronizationState::INITIAL_DOWNLOAD, tip, 0.5); }},
        {"NotifyHeaderTip", [&] { return ui.ConnectNotifyHeaderTip(count); }, [&] { ui.NotifyHeaderTip(SynchronizationState::POST_INITIAL_DOWNLOAD, 7, 8, true); }},
        {"NotifyBanListChanged", [&] { return ui.ConnectNotifyBanListChanged(count); }, [&] { ui.NotifyBanListChanged(); }},
    };
    for (const Signal& signal : signals) {
        calls = 0;
        kyxsignals::connection connection{signal.connect()};
        signal.raise();
        EXPECT_EQ(calls, 1) << signal.name;
        // The handler refers to the local calls, so it must be gone before this function returns.
        // A plain connection does not disconnect by itself.
        connection.disconnect();
        signal.raise();
        EXPECT_EQ(calls, 1) << signal.name;
    }
}

TEST(NodeUIInterface, QuestionWithoutHandlerIsDeclinedAndLastAnswerCounts)
{
    // This holds only while no other test in the process has left a question handler connected.
    EXPECT_FALSE(g_node_ui_interface.ThreadSafeQuestion(UntranslatedText("q"), "n", 0));
    kyxsignals::scoped_connection yes{g_node_ui_interface.ConnectThreadSafeQuestion([](auto&&...) { return true; })};
    EXPECT_TRUE(g_node_ui_interface.ThreadSafeQuestion(UntranslatedText("q"), "n", 0));
    // With true connected first and false second the result is false, so the answers are not
    // combined with "or", and the first does not win.
    kyxsignals::scoped_connection no{g_node_ui_interface.ConnectThreadSafeQuestion([](auto&&...) { return false; })};
    EXPECT_FALSE(g_node_ui_interface.ThreadSafeQuestion(UntranslatedText("q"), "n", 0));
}
