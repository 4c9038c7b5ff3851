/*
 * Exercises CCheckQueue and its control: how work is split into batches, which failure comes back,
 * how exceptions travel and when a control lets go of the queue. Most tests feed fake checks that
 * write into a shared Record, so order, threads and counts can be compared after Complete or after
 * the control's scope ends. A queue serves one control at a time, which is why controls sit in
 * inner braces before the queue is used again. The last test queues real script checks and throws
 * while they are still being added.
 */
#include <checkqueue.h>

#include <coins.h>
#include <consensus/validation.h>
#include <script/sighash.h>
#include <script_check.h>
#include <test/util/log_capture.h>
#include <test/util/p2wpkh_spends.h>
#include <util/threadnames.h>
#include <validation_cache.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

/** What the fake checks saw, shared by all of them. */
struct Record {
    // Raised before a check does anything else, while finished is raised after its spin but before
    // its outcome is acted on. Failing and throwing checks therefore count in both, and equal
    // values mean no check is halfway through.
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    // Guards order and the two sets below, which the workers and the caller fill concurrently.
    std::mutex mutex;
    std::vector<int> order;
    std::set<std::string> thread_names;
    std::set<std::thread::id> threads;
};

enum class Outcome { PASS, FAIL, THROW_RUNTIME, THROW_BAD_ALLOC };

/** Returns its id as the failure when told to; may spin a little so that work spreads over threads. */
struct FakeCheck {
    // Not owned: the Record must outlive every check that points to it, so tests declare it before
    // the control.
    Record* record;
    int id;
    Outcome outcome{Outcome::PASS};
    std::chrono::microseconds spin{0};

    std::optional<int> operator()()
    {
        ++record->started;
        {
            std::lock_guard lock{record->mutex};
            record->order.push_back(id);
            record->thread_names.insert(util::GetInternalThreadName());
            record->threads.insert(std::this_thread::get_id());
        }
        // Spins outside the lock; otherwise the checks would take turns and never overlap.
        const auto until{std::chrono::steady_clock::now() + spin};
        while (std::chrono::steady_clock::now() < until) {
        }
        ++record->finished;
        switch (outcome) {
        case Outcome::PASS: return std::nullopt;
        case Outcome::FAIL: return id;
        case Outcome::THROW_RUNTIME: throw std::runtime_error("check " + std::to_string(id));
        case Outcome::THROW_BAD_ALLOC: throw std::bad_alloc{};
        }
        return std::nullopt;
    }
};

using FakeQueue = CCheckQueue<FakeCheck>;
using FakeControl = CCheckQueueControl<FakeCheck, int>;

// Makes checks with ids 0 to count - 1. Ids missing from special pass, so {{7, Outcome::FAIL}}
// makes only check 7 fail.
std::vector<FakeCheck> Checks(Record& record, int count, std::map<int, Outcome> special = {},
                              std::chrono::microseconds spin = std::chrono::microseconds{0})
{
    std::vector<FakeCheck> checks;
    for (int i = 0; i < count; ++i) {
        const auto it{special.find(i)};
        checks.push_back(FakeCheck{&record, i, it == special.end() ? Outcome::PASS : it->second, spin});
    }
    return checks;
}

/** After a failure or an exception the queue is reset: the next control's passing checks all run and pass. */
void ExpectNextControlPasses(FakeQueue& queue, int count)
{
    // Declared before the control so that it is destroyed after it, when no check can write to it
    // any more.
    Record next;
    FakeControl control{queue};
    control.Add(Checks(next, count));
    EXPECT_EQ(control.Complete(), std::nullopt);
    EXPECT_EQ(next.finished, count);
}

} // namespace

TEST(CheckQueue, WorkersAreAnnouncedAndNamed)
{
    // Must exist before the queue, because the message is logged while the queue is constructed.
    LogCapture log;
    ASSERT_TRUE(log.started());
    FakeQueue queue{128, 3};
    EXPECT_EQ(log.Count("Script verification uses 3 additional threads"), 1U);
    Record record;
    // Busy checks spread over every worker sooner or later.
    for (int round = 0; round < 500 && record.thread_names.size() < 4; ++round) {
        // The loop condition reads thread_names without the mutex. That works because this control
        // has ended, and its checks with it, before the condition is evaluated again. The four
        // names it waits for are the three workers and the caller.
        FakeControl control{queue};
        control.Add(Checks(record, 64, {}, std::chrono::microseconds{50}));
        EXPECT_FALSE(control.Complete());
    }
    // The caller also runs checks under its own thread name, which is not one the queue assigns.
    record.thread_names.erase(util::GetInternalThreadName());
    EXPECT_EQ(record.thread_names, (std::set<std::string>{"scriptch.0", "scriptch.1", "scriptch.2"}));
}

TEST(CheckQueue, WithoutWorkersTheCallerRunsShrinkingBatchesFromTheEnd)
{
    FakeQueue queue{128, 0};
    Record record;
    FakeControl control{queue};
    control.Add(Checks(record, 300));
    EXPECT_FALSE(control.Complete());
    // One thread id, the caller's, shows that nothing was handed to another thread.
    EXPECT_EQ(record.threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
    ASSERT_EQ(record.order.size(), 300U);
    // Each batch runs in queue order; a new batch starts lower than the last one ended.
    std::vector<int> batches{1};
    for (size_t i = 1; i < record.order.size(); ++i) {
        if (record.order[i] == record.order[i - 1] + 1) {
            ++batches.back();
        } else {
            // The last three batches hold one check each, ids 2, 1 and 0. Since the ids fall, each
            // one opens a new batch here instead of extending the previous one.
            batches.push_back(1);
        }
    }
    // max(1, min(128, pending / 2)) with the caller as the only participant.
    EXPECT_EQ(batches, (std::vector<int>{128, 86, 43, 21, 11, 5, 3, 1, 1, 1}));
}

TEST(CheckQueue, FirstFailureIsReturnedOnceAndStopsTheRest)
{
    FakeQueue queue{128, 0};
    Record record;
    {
        FakeControl control{queue};
        // The first batch is 172..299: 250 fails first, 150 is never run.
        control.Add(Checks(record, 300, {{150, Outcome::FAIL}, {250, Outcome::FAIL}}));
        EXPECT_EQ(control.Complete(), 250);
    }
    // Ids 172 to 250 make 79 starts. The 49 later ids of the same batch and everything below 172
    // are dropped without being run.
    EXPECT_EQ(record.started, 250 - 172 + 1);
    ExpectNextControlPasses(queue, 10);
}

TEST(CheckQueue, FailureOnWorkersStillDrainsTheQueue)
{
    FakeQueue queue{128, 3};
    for (int round = 0; round < 20; ++round) {
        Record record;
        {
            FakeControl control{queue};
            // Exactly one id fails per round, from 0 up to 950, so the expected result does not
            // depend on which thread reaches it or when.
            control.Add(Checks(record, 2000, {{round * 50, Outcome::FAIL}}));
            EXPECT_EQ(control.Complete(), round * 50);
        }
        ExpectNextControlPasses(queue, 500);
    }
}

TEST(CheckQueue, SecondControlWaitsForTheFirst)
{
    FakeQueue queue{128, 2};
    Record record;
    std::atomic<bool> second_taken{false};
    // Lives outside the block because it can only be joined once first is released; joining inside
    // would wait forever.
    std::thread other;
    {
        FakeControl first{queue};
        other = std::thread{[&] {
            FakeControl second{queue};
            // Reached only when the constructor above has returned, so the flag tells that the
            // second control got the queue.
            second_taken = true;
            second.Add(Checks(record, 5));
            EXPECT_FALSE(second.Complete());
        }};
        // Gives the other thread time to reach its constructor. If it is slower than this, the
        // check below still passes, so a busy machine causes no false failure.
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        EXPECT_FALSE(second_taken);
    }
    other.join();
    EXPECT_TRUE(second_taken);
    EXPECT_EQ(record.finished, 5);
}

TEST(CheckQueue, ReleasingAnUncompletedControlCompletesIt)
{
    FakeQueue queue{128, 3};
    Record record;
    {
        FakeControl control{queue};
        control.Add(Checks(record, 1000, {}, std::chrono::microseconds{5}));
    }
    // Complete was never called, so the control's destructor has to wait for all 1000 checks.
    EXPECT_EQ(record.finished, 1000);
}

TEST(CheckQueue, ThrowingCheckIsRethrownToTheCallerAfterEveryTakenCheck)
{
    for (const int workers : {0, 3}) {
        SCOPED_TRACE(workers);
        FakeQueue queue{128, workers};
        Record record;
        {
            FakeControl control{queue};
            // Without workers the batches are 1872..1999, 1744..1871, 1616..1743 and 1488..1615,
            // so id 1500 throws in the fourth and 1000 is never reached. With workers, either of
            // the two may throw first.
            control.Add(Checks(record, 2000, {{1500, Outcome::THROW_RUNTIME}, {1000, Outcome::THROW_RUNTIME}}, std::chrono::microseconds{10}));
            EXPECT_THROW(
                {
                    try {
                        (void)control.Complete();
                    } catch (const std::runtime_error& e) {
                        const std::string what{e.what()};
                        EXPECT_TRUE(what == "check 1500" || (workers > 0 && what == "check 1000")) << what;
                        // Rethrown so that EXPECT_THROW still sees the exception after its text
                        // has been compared.
                        throw;
                    }
                },
                std::runtime_error);
            // Equal counts prove that no worker was still inside a check when the exception
            // reached the caller.
            EXPECT_EQ(record.started.load(), record.finished.load());
            EXPECT_LT(record.started, 2000);
        }
        if (workers == 0) {
            // The first batch is 1872..1999, then 936..1871 in batches: 1500 throws, nothing after runs.
            EXPECT_EQ(record.order.back(), 1500);
        }
        // The out-of-memory kind keeps its type; the workers serve the next control.
        Record again;
        {
            FakeControl control{queue};
            control.Add(Checks(again, 300, {{7, Outcome::THROW_BAD_ALLOC}}));
            EXPECT_THROW((void)control.Complete(), std::bad_alloc);
        }
        ExpectNextControlPasses(queue, 300);
    }
}

namespace {

/** A coins view whose lookups fail like a broken database. */
class ThrowingView : public CCoinsViewBacked
{
public:
    ThrowingView() : CCoinsViewBacked{&CoinsViewEmpty::Get()} {}
    // Hit only for coins absent from the cache laid over this view.
    std::optional<Coin> GetCoin(const COutPoint&) const override { throw std::runtime_error("database read failed"); }
};

/** A real script check that counts its runs, so the test can see when they finished. */
struct CountedScriptCheck {
    CScriptCheck check;
    std::atomic<int>* finished;
    std::optional<ScriptFailure> operator()()
    {
        std::optional<ScriptFailure> result{check()};
        // Counted after the check has returned, so the total never includes one still running.
        ++*finished;
        return result;
    }
};

/** Shaped like block connection: per-transaction data first, then the control, so the control completes first. */
void ConnectShaped(CCheckQueue<CountedScriptCheck>& queue, const std::vector<CTransactionRef>& txs, const CCoinsViewCache& view,
                   ValidationCache& cache, std::atomic<int>& finished, int& queued)
{
    // Sized once up front, so the entries keep their addresses while later transactions are added.
    std::vector<PrecomputedTransactionData> txsdata(txs.size());
    CCheckQueueControl<CountedScriptCheck, ScriptFailure> control{queue};
    for (size_t i = 0; i < txs.size(); ++i) {
        TxValidationState state;
        std::vector<CScriptCheck> checks;
        // Given a vector, the call hands the script checks back for queueing. Its coin lookups
        // still happen here, on the calling thread, which is where the last transaction throws.
        if (!CheckInputScripts(*txs[i], state, view, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS, false, false, txsdata[i], cache, &checks)) {
            // A logic_error is not a runtime_error, so this cannot pass for the database failure
            // the test expects.
            throw std::logic_error("unexpected script failure");
        }
        std::vector<CountedScriptCheck> counted;
        for (CScriptCheck& check : checks) counted.push_back(CountedScriptCheck{std::move(check), &finished});
        // Both counters belong to the caller, so they can still be read after an exception has
        // left this function.
        queued += static_cast<int>(counted.size());
        control.Add(std::move(counted));
    }
    if (control.Complete()) throw std::logic_error("unexpected queued failure");
}

} // namespace

TEST(CheckQueue, ExceptionInConnectionReachesTheCallerAfterEveryQueuedCheck)
{
    ValidationCache cache{1 << 16, 1 << 16};
    P2wpkhSpends spends{12, 40};
    // The last transaction's coins are missing, so looking them up reaches the failing base view.
    ThrowingView broken;
    CCoinsViewCache view{&broken};
    // Stops one short of the end: only the first 11 of the 12 transactions get their coins in the
    // cache.
    for (size_t t = 0; t + 1 < spends.txs.size(); ++t) {
        for (const CTxIn& in : spends.txs[t]->vin) view.InsertCoin(in.prevout, Coin{spends.view.AccessCoin(in.prevout)}, false);
    }
    CCheckQueue<CountedScriptCheck> queue{128, 3};
    // The missing coins stay missing, so each round throws again on the same queue, which must
    // have recovered from the round before.
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> finished{0};
        int queued{0};
        EXPECT_THROW(ConnectShaped(queue, spends.txs, view, cache, finished, queued), std::runtime_error);
        EXPECT_EQ(queued, 11 * 40);
        // All 440 checks ran although Complete was skipped: unwinding destroyed the control, which
        // waited for them.
        EXPECT_EQ(finished, queued);
    }
}
