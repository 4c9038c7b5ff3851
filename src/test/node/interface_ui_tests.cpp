/*
 * Checks the answer and the text of the message boxes sent through the process-wide
 * g_node_ui_interface. A recorder handles boxes from its declaration on, so what a test sees
 * depends on where it is declared.
 */
#include <node/interface_ui.h>

#include <test/util/message_box_recorder.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ReportInit, ErrorIsFalseWhateverTheHandlerAnswers)
{
    // Sent before a recorder exists, these two are answered false and are not among the four boxes
    // counted below.
    EXPECT_FALSE(g_node_ui_interface.ThreadSafeMessageBox(UntranslatedText("unheard"), CNodeUIInterface::STYLE_ERROR));
    EXPECT_FALSE(ReportInitError(UntranslatedText("nobody listens")));

    MessageBoxRecorder agreeing{/*answer=*/true};
    EXPECT_TRUE(g_node_ui_interface.ThreadSafeMessageBox(UntranslatedText("heard"), CNodeUIInterface::STYLE_INFORMATION));
    EXPECT_FALSE(ReportInitError(UntranslatedText("failed")));
    EXPECT_FALSE(ReportInitError(UntranslatedText("failed"), {"why"}));
    ReportInitWarning(UntranslatedText("careful"));

    ASSERT_EQ(agreeing.boxes().size(), 4u);
    EXPECT_EQ(agreeing.boxes()[1].style, 0x10000402u);
    EXPECT_EQ(agreeing.boxes()[2].style, 0x10000402u);
    EXPECT_EQ(agreeing.boxes()[3].style, 0x10000401u);
    EXPECT_EQ(agreeing.boxes()[3].message, UntranslatedText("careful"));
}

TEST(ReportInit, DetailsFollowTheMessageInBothHalves)
{
    MessageBoxRecorder boxes;
    const bilingual_str message{"M", "M-translated"};
    ReportInitError(message, {"a", "b"});
    ReportInitError(message, {"only"});
    // Without details the message goes out as it is, with no colon added.
    ReportInitError(message, {});
    ASSERT_EQ(boxes.boxes().size(), 3u);
    EXPECT_EQ(boxes.boxes()[0].message, (bilingual_str{"M:\n- a\n- b", "M-translated:\n- a\n- b"}));
    EXPECT_EQ(boxes.boxes()[1].message, (bilingual_str{"M:\n- only", "M-translated:\n- only"}));
    EXPECT_EQ(boxes.boxes()[2].message, message);
}

TEST(NodeUIInterface, LastConnectedHandlerAnswers)
{
    MessageBoxRecorder yes{true};
    MessageBoxRecorder no{false};
    // yes connects first and no second, so the answer is false; a result that was true as soon as
    // one handler agreed would fail here.
    EXPECT_FALSE(g_node_ui_interface.ThreadSafeMessageBox(UntranslatedText("q"), CNodeUIInterface::STYLE_WARNING));
}

} // namespace
