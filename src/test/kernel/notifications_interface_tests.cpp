/*
 * Pins down the contract of the notifications interface: the numeric values of its enumerations at
 * compile time, the do-nothing behaviour of the base class, its virtual destructor and the
 * dispatch to overriding classes. For the last, a recording subclass is called through a base
 * reference and appends one entry per call to a list, which the test then compares field by field
 * and in order. The return value of blockTip is the one answer that flows back to the caller.
 */
#include <kernel/notifications_interface.h>

#include <chain.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using kernel::InterruptResult;
using kernel::Notifications;
using kernel::WarningCode;

// Checked at compile time, so a changed underlying type or a renumbered enumerator stops the
// build.
static_assert(sizeof(WarningCode) == 4);
static_assert(static_cast<int>(WarningCode::NEW_RULES_ACTIVE) == 0 && static_cast<int>(WarningCode::INVALID_CHAIN_AHEAD) == 1);
static_assert(static_cast<int>(SynchronizationState::REINDEXING) == 0 && static_cast<int>(SynchronizationState::INITIAL_DOWNLOAD) == 1 &&
              static_cast<int>(SynchronizationState::POST_INITIAL_DOWNLOAD) == 2);
// Owners hold a pointer to the base class; without a virtual destructor, deleting a derived object
// through it would be undefined behaviour.
static_assert(std::has_virtual_destructor_v<Notifications>);

TEST(Notifications, APlainInstanceNeverInterruptsAndIgnoresTheRest)
{
    const CBlockIndex tip{};
    // Compiles only while the class has no pure virtual method. The calls without a return value
    // pass if they simply come back.
    Notifications plain;
    for (const SynchronizationState state : {SynchronizationState::REINDEXING, SynchronizationState::INITIAL_DOWNLOAD,
                                             SynchronizationState::POST_INITIAL_DOWNLOAD}) {
        for (const double progress : {0.0, 0.5, 1.0}) {
            EXPECT_EQ(plain.blockTip(state, tip, progress), InterruptResult::NOT_INTERRUPTED);
        }
    }
    plain.headerTip(SynchronizationState::INITIAL_DOWNLOAD, 1, 2, true);
    plain.progress(UntranslatedText("Verifying blocks…"), 50, false);
    plain.warningSet(WarningCode::INVALID_CHAIN_AHEAD, UntranslatedText("w"));
    plain.warningUnset(WarningCode::INVALID_CHAIN_AHEAD);
    plain.flushError(UntranslatedText("f"));
    plain.fatalError(UntranslatedText("e"));

    // Deleted through the interface, as the options that own one do.
    std::unique_ptr<Notifications> owned{std::make_unique<Notifications>()};
    EXPECT_EQ(owned->blockTip(SynchronizationState::POST_INITIAL_DOWNLOAD, tip, 1.0), InterruptResult::NOT_INTERRUPTED);
    owned.reset();
}

// Increments a counter owned by the test. The counter is held by reference because it has to be
// read after the object is gone.
class CountsDestruction : public Notifications
{
public:
    explicit CountsDestruction(int& destroyed) : m_destroyed{destroyed} {}
    ~CountsDestruction() override { ++m_destroyed; }

private:
    int& m_destroyed;
};

TEST(Notifications, DeletingThroughTheInterfaceRunsTheDerivedDestructorOnce)
{
    int destroyed{0};
    // The pointer has the base type on purpose: the delete below then reaches the derived
    // destructor only through virtual dispatch.
    Notifications* notifications{new CountsDestruction{destroyed}};
    delete notifications;
    EXPECT_EQ(destroyed, 1);
}

/** Records every call with its arguments, the way the storage and validation tests observe them. */
class Recorder : public Notifications
{
public:
    // One record serves all seven operations. Each member has a default, so a method names just
    // the members it has arguments for; designated initializers must keep the order of declaration
    // used here.
    struct Call {
        std::string operation{};
        SynchronizationState state{};
        // The address and not a copy, so the test can tell that the very same object arrived. The
        // index has to outlive the use of this pointer.
        const CBlockIndex* index{nullptr};
        double verification_progress{0};
        int64_t height{0};
        int64_t timestamp{0};
        // Holds presync for headerTip and resume_possible for progress.
        bool flag{false};
        int percent{0};
        WarningCode warning{};
        bilingual_str message{};
    };
    std::vector<Call> calls;
    // Starts as the opposite of what the base class returns, so a blockTip call that missed the
    // override would be noticed.
    InterruptResult answer{InterruptResult::INTERRUPTED};

    InterruptResult blockTip(SynchronizationState state, const CBlockIndex& index, double verification_progress) override
    {
        calls.push_back({.operation = "blockTip", .state = state, .index = &index, .verification_progress = verification_progress});
        return answer;
    }
    void headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) override
    {
        calls.push_back({.operation = "headerTip", .state = state, .height = height, .timestamp = timestamp, .flag = presync});
    }
    void progress(const bilingual_str& title, int progress_percent, bool resume_possible) override
    {
        calls.push_back({.operation = "progress", .flag = resume_possible, .percent = progress_percent, .message = title});
    }
    void warningSet(WarningCode id, const bilingual_str& message) override
    {
        calls.push_back({.operation = "warningSet", .warning = id, .message = message});
    }
    void warningUnset(WarningCode id) override { calls.push_back({.operation = "warningUnset", .warning = id}); }
    void flushError(const bilingual_str& message) override { calls.push_back({.operation = "flushError", .message = message}); }
    void fatalError(const bilingual_str& message) override { calls.push_back({.operation = "fatalError", .message = message}); }
};

TEST(Notifications, AnOverridingClassReceivesEveryCallWithItsArgumentsUnchanged)
{
    Recorder recorder;
    // Calls go through the base type, so a method that did not override its counterpart would
    // leave no record.
    Notifications& notifications{recorder};
    const CBlockIndex tip{};
    // Neither the largest 64-bit height nor a negative time would survive a narrowing to 32 bits
    // or to an unsigned type on the way unnoticed.
    constexpr int64_t big_height{std::numeric_limits<int64_t>::max()};
    constexpr int64_t negative_time{-5};

    // 0.25 has an exact binary form, so the recorded value can be compared with plain equality.
    EXPECT_EQ(notifications.blockTip(SynchronizationState::INITIAL_DOWNLOAD, tip, 0.25), InterruptResult::INTERRUPTED);
    notifications.headerTip(SynchronizationState::REINDEXING, big_height, negative_time, true);
    // The two halves of the message differ, so a swapped or dropped translation shows up in the
    // comparison.
    notifications.progress(bilingual_str{"Replaying blocks…", "Blöcke werden wiederholt…"}, 42, true);
    notifications.warningSet(WarningCode::NEW_RULES_ACTIVE, bilingual_str{"new rules", "neue Regeln"});
    notifications.warningUnset(WarningCode::INVALID_CHAIN_AHEAD);
    notifications.flushError(bilingual_str{"flush", "Speichern"});
    notifications.fatalError(bilingual_str{"fatal", "tödlich"});

    // Stops the test on a wrong count, since the indexes 0 to 6 below would otherwise read past
    // the end.
    ASSERT_EQ(recorder.calls.size(), 7u);
    const auto& c{recorder.calls};
    EXPECT_EQ(c[0].operation, "blockTip");
    EXPECT_EQ(c[0].state, SynchronizationState::INITIAL_DOWNLOAD);
    EXPECT_EQ(c[0].index, &tip);
    EXPECT_EQ(c[0].verification_progress, 0.25);

    EXPECT_EQ(c[1].operation, "headerTip");
    EXPECT_EQ(c[1].state, SynchronizationState::REINDEXING);
    EXPECT_EQ(c[1].height, big_height);
    EXPECT_EQ(c[1].timestamp, negative_time);
    EXPECT_TRUE(c[1].flag);

    EXPECT_EQ(c[2].operation, "progress");
    EXPECT_EQ(c[2].message, (bilingual_str{"Replaying blocks…", "Blöcke werden wiederholt…"}));
    EXPECT_EQ(c[2].percent, 42);
    EXPECT_TRUE(c[2].flag);

    EXPECT_EQ(c[3].operation, "warningSet");
    EXPECT_EQ(c[3].warning, WarningCode::NEW_RULES_ACTIVE);
    EXPECT_EQ(c[3].message, (bilingual_str{"new rules", "neue Regeln"}));

    EXPECT_EQ(c[4].operation, "warningUnset");
    EXPECT_EQ(c[4].warning, WarningCode::INVALID_CHAIN_AHEAD);

    EXPECT_EQ(c[5].operation, "flushError");
    EXPECT_EQ(c[5].message, (bilingual_str{"flush", "Speichern"}));
    EXPECT_EQ(c[6].operation, "fatalError");
    EXPECT_EQ(c[6].message, (bilingual_str{"fatal", "tödlich"}));

    // The answer is read at each call, so changing it affects the next blockTip through the same
    // reference.
    recorder.answer = InterruptResult::NOT_INTERRUPTED;
    EXPECT_EQ(notifications.blockTip(SynchronizationState::POST_INITIAL_DOWNLOAD, tip, 1.0), InterruptResult::NOT_INTERRUPTED);
}

} // namespace
