/*
 * Checks what node::AbortNode does with its message: raise a warning, show an error box, set the
 * exit status to 1 and call the shutdown function. One test passes all the parts, the other a
 * refusing or empty function and no warnings object.
 */
#include <node/abort.h>

#include <node/warnings.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/message_box_recorder.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace {
// The two texts differ, so a mix-up of original and translation shows.
const bilingual_str DISK_FAILED{"Disk failed", "Platte kaputt"};
}

TEST(AbortNode, WarnsTellsTheUserSetsTheExitStatusAndRequestsShutdown)
{
    TempDir dir;
    // The box text quotes this file name, so it has to match the expected messages below.
    LogCapture log{dir.path() / "zeltar-debug.log"};
    MessageBoxRecorder boxes;
    node::Warnings warnings;
    std::atomic<int> exit_status{0};
    int requests{0};
    // Counts the calls and returns true, which means the shutdown was accepted.
    node::AbortNode([&] { return ++requests > 0; }, exit_status, DISK_FAILED, &warnings);

    ASSERT_EQ(warnings.ListMessages().size(), 1U);
    EXPECT_EQ(warnings.ListMessages()[0], DISK_FAILED);
    // Raise returns false as this code is already active.
    EXPECT_FALSE(warnings.Raise(node::WarningCode::FATAL_ERROR, UntranslatedText("later")));
    ASSERT_EQ(boxes.boxes().size(), 1U);
    EXPECT_EQ(boxes.boxes()[0].message.original, "A fatal internal error occurred, see zeltar-debug.log for details: Disk failed");
    EXPECT_EQ(boxes.boxes()[0].message.translated, "A fatal internal error occurred, see zeltar-debug.log for details: Platte kaputt");
    EXPECT_EQ(boxes.boxes()[0].style, CNodeUIInterface::STYLE_ERROR);
    EXPECT_EQ(exit_status.load(), 1);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(log.Count("Failed to send shutdown signal"), 0U);
}

TEST(AbortNode, RefusedShutdownIsLoggedAndMissingPartsAreSkipped)
{
    LogCapture log;
    MessageBoxRecorder boxes;
    std::atomic<int> exit_status{0};
    node::AbortNode([] { return false; }, exit_status, DISK_FAILED, nullptr);
    EXPECT_EQ(log.Count("Failed to send shutdown signal"), 1U);
    EXPECT_EQ(exit_status.load(), 1);

    // Reset so that the second call has to set it again.
    exit_status = 0;
    node::AbortNode(std::function<bool()>{}, exit_status, DISK_FAILED, nullptr);
    // Still 1 from the first call: an empty function is skipped, not counted as a refusal.
    EXPECT_EQ(log.Count("Failed to send shutdown signal"), 1U);
    EXPECT_EQ(boxes.boxes().size(), 2U);
    EXPECT_EQ(exit_status.load(), 1);
}
