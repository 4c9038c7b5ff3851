// The fee-estimation group over a pool and an estimator whose answers the tests choose: the wait on
// the validation queue before any argument is judged, the pool's floors, the modes, and the raw
// horizons' rendering.
#include <rpc/fees.h>

#include <interfaces/chain.h>
#include <kernel/mempool_options.h>
#include <policy/fees/block_policy_estimator.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/lent_node_context.h>
#include <test/util/rpc_error.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue.h>
#include <util/check.h>
#include <util/task_runner.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Returns a reference into the command table, so it relies on that table outliving the call. An
// unknown name throws, which shows a misspelt method at once.
const CRPCCommand& Command(const std::string& name)
{
    for (const CRPCCommand& command : FeeEstimationRPCCommands()) {
        if (command.name == name) return command;
    }
    throw std::runtime_error{"no command " + name};
}

/** Runs the entry as the server does, so type errors arrive as -3. */
UniValue Call(const std::string& method, const std::string& params, const std::any& context)
{
    JSONRPCRequest request;
    request.method = method;
    request.context = context;
    // `params` must be valid JSON; a bad text is a mistake in the test and doesn't reach the
    // handler.
    if (!request.params.Read(params)) throw std::runtime_error{"bad params " + params};
    UniValue result;
    RunRPCCommand(Command(method), request, result, /*last_handler=*/true);
    return result;
}

/** Runs callbacks as they arrive, or holds them while closed; any thread. */
class GatedRunner : public util::TaskRunnerInterface
{
public:
    // Whether to hold or run is decided under the lock, but the callback runs after it is
    // released, so a callback may use the runner again without deadlocking on the non-recursive
    // mutex.
    void insert(std::function<void()> func) override
    {
        {
            std::lock_guard lock{m_mutex};
            if (m_closed) {
                m_held.push_back(std::move(func));
                // Wakes WaitHeld, whose condition depends on the number of held callbacks.
                m_changed.notify_all();
                return;
            }
        }
        func();
    }
    void flush() override { Open(); }
    size_t size() override
    {
        std::lock_guard lock{m_mutex};
        return m_held.size();
    }

    void Close()
    {
        std::lock_guard lock{m_mutex};
        m_closed = true;
    }
    /** Runs the held callbacks in order; later ones run at once. */
    void Open()
    {
        // The held callbacks are moved out under the lock and run without it, in the thread that
        // called Open(). Whatever they release, such as a handler waiting for its sync, can then
        // go on even if it inserts something new.
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock{m_mutex};
            m_closed = false;
            held.swap(m_held);
        }
        for (auto& func : held) func();
    }
    /** Waits until `count` callbacks are held or `stop` holds; false at the deadline. */
    bool WaitHeld(size_t count, const std::function<bool()>& stop)
    {
        std::unique_lock lock{m_mutex};
        // The condition is evaluated with m_mutex held, so `stop` must not call insert(), size()
        // or anything else here that locks it. The 30 seconds only bound a test that would
        // otherwise hang.
        return m_changed.wait_for(lock, 30s, [&] { return m_held.size() >= count || stop(); });
    }
    // For changes the runner can't see itself, such as a call that has finished or has reached the
    // estimator: it makes WaitHeld evaluate `stop` again.
    void Notify() { m_changed.notify_all(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closed{false};
    std::vector<std::function<void()>> m_held;
};

/** Answers what the test sets, and records each call with whether the test's marker had run by then. */
class FakeEstimator : public CBlockPolicyEstimator
{
public:
    // A snapshot of the moment of the call. `marker_seen` and `tracked` tell whether events queued
    // earlier had been handled by then, which the returned rate would not show.
    struct SmartCall {
        int target;
        bool conservative;
        bool marker_seen;
        size_t tracked;
    };

    FakeEstimator() : CBlockPolicyEstimator{fs::path{}, /*read_stale_estimates=*/false} {}

    CFeeRate economical;
    CFeeRate conservative;
    int returned_target{0};
    // A horizon missing from this map is answered by the real estimator.
    std::map<FeeEstimateHorizon, std::pair<CFeeRate, EstimationResult>> raw;
    // Atomic because it is set in the thread that opens the runner and read in the one that runs
    // the handler.
    std::atomic<bool> marker_run{false};
    std::function<void()> on_call;

    CFeeRate estimateSmartFee(int confTarget, FeeCalculation* feeCalc, bool conservative_mode) const override
    {
        // Recorded before answering, so `tracked` holds what the base class had taken in when the
        // handler asked.
        Record(SmartCall{confTarget, conservative_mode, marker_run, TrackedCount()});
        // The caller may pass no FeeCalculation. The target is the one set by the test, not
        // confTarget, so a test can tell which of the two the handler reports.
        if (feeCalc) feeCalc->returnedTarget = returned_target;
        return conservative_mode ? conservative : economical;
    }
    CFeeRate EstimateRawFee(int confTarget, double successThreshold, FeeEstimateHorizon horizon, EstimationResult* result) const override
    {
        // Raw estimates have no conservative mode; false merely fills the field.
        Record(SmartCall{confTarget, false, marker_run, TrackedCount()});
        const auto it{raw.find(horizon)};
        if (it == raw.end()) return CBlockPolicyEstimator::EstimateRawFee(confTarget, successThreshold, horizon, result);
        if (result) *result = it->second.second;
        return it->second.first;
    }
    // Returns a copy made under the lock, so the list can be inspected while a handler still runs
    // in another thread.
    std::vector<SmartCall> Calls() const
    {
        std::lock_guard lock{m_mutex};
        return m_calls;
    }

private:
    // Mutable, with m_calls, because the overridden estimate methods are const and still have to
    // record.
    mutable std::mutex m_mutex;
    mutable std::vector<SmartCall> m_calls;
    void Record(const SmartCall& call) const
    {
        {
            std::lock_guard lock{m_mutex};
            m_calls.push_back(call);
        }
        // Runs after the lock is released, so the hook may itself read Calls().
        if (on_call) on_call();
    }
};

class FeeCommands : public ::testing::Test
{
protected:
    // Set by the initializer of `signals`, so it has to be declared before it. `signals` owns the
    // runner, and this pointer is valid just as long as `signals` lives.
    GatedRunner* runner;
    ValidationSignals signals{[this] {
        auto owned{std::make_unique<GatedRunner>()};
        runner = owned.get();
        return owned;
    }()};
    FakeEstimator estimator;
    bilingual_str pool_error;
    // Declared after `signals` and so destroyed before it, since the pool's options point to the
    // signals.
    std::unique_ptr<CTxMemPool> pool;
    LentNodeContext ctx;

    FeeCommands() { MakePool(CFeeRate{100}); }

    // Replaces the pool and points the context at the new one; without that the context would keep
    // referring to the destroyed pool. `with_signals` affects only the pool's own options, while
    // the context gets the signals either way.
    void MakePool(CFeeRate min_relay, bool with_signals = true)
    {
        kernel::MemPoolOptions opts;
        opts.min_relay_feerate = min_relay;
        opts.signals = with_signals ? &signals : nullptr;
        pool = std::make_unique<CTxMemPool>(opts, pool_error);
        ctx.Mempool(*pool).FeeEstimator(estimator).Signals(signals);
    }
    // The std::any holds a pointer to the fixture's node, so later changes to `ctx` are seen by
    // the handler.
    std::any Context() { return &ctx.node; }
    UniValue Run(const std::string& method, const std::string& params) { return Call(method, params, Context()); }
    // Gives "code: message" for an RPC error, or "no error" when the call succeeds.
    std::string Fails(const std::string& method, const std::string& params)
    {
        return RPCErrorText([&] { Run(method, params); });
    }
};

TEST_F(FeeCommands, ArgumentsAreJudgedOnlyAfterTheQueueDrained)
{
    // The targets lie on both sides of each limit: 0 and 1009 fail, 1 and 1008 pass. A threshold
    // of 0 passes too, while values just outside 0 to 1 fail. 1.5 is a JSON number, so it isn't a
    // type error; it fails on conversion to an integer, with -1.
    const struct {
        const char* method;
        const char* params;
        const char* expected;
    } cases[]{
        {"estimatesmartfee", "[0]", "-8: Invalid conf_target, must be between 1 and 1008"},
        {"estimatesmartfee", "[-1]", "-8: Invalid conf_target, must be between 1 and 1008"},
        {"estimatesmartfee", "[1009]", "-8: Invalid conf_target, must be between 1 and 1008"},
        {"estimatesmartfee", "[1.5]", "-1: JSON integer out of range"},
        {"estimatesmartfee", R"([6, "fast"])", R"(-8: Invalid estimate_mode parameter, must be one of: "unset", "economical", "conservative")"},
        {"estimatesmartfee", "[1]", "no error"},
        {"estimatesmartfee", "[1008]", "no error"},
        {"estimaterawfee", "[1009]", "-8: Invalid conf_target, must be between 1 and 1008"},
        {"estimaterawfee", "[6, -0.01]", "-8: Invalid threshold"},
        {"estimaterawfee", "[6, 1.01]", "-8: Invalid threshold"},
        {"estimaterawfee", "[6, 0]", "no error"},
    };
    for (const auto& c : cases) {
        // The marker stands for an event queued before the call; the call's own sync comes after it.
        runner->Close();
        // Reset in every round; a value left from the last case would make a call that came too
        // early look correct.
        estimator.marker_run = false;
        signals.CallFunctionInValidationInterfaceQueue([this] { estimator.marker_run = true; });
        const size_t calls_before{estimator.Calls().size()};
        std::atomic<bool> finished{false};
        // The handler blocks until the queue drains, so it needs a thread of its own while this
        // one holds the gate.
        auto answer{std::async(std::launch::async, [&] {
            std::string text{Fails(c.method, c.params)};
            finished = true;
            runner->Notify();
            return text;
        })};
        // Two held callbacks are the marker and the call's own sync. A handler that judged its
        // arguments first would fail without queueing the sync; `finished` then ends the wait
        // early, and the next check reports it.
        ASSERT_TRUE(runner->WaitHeld(2, [&] { return finished.load(); })) << c.method << " " << c.params;
        EXPECT_FALSE(finished) << "answered before the queue drained: " << c.method << " " << c.params;
        // Runs the marker first and then the sync, which lets the handler go on.
        runner->Open();
        EXPECT_EQ(answer.get(), c.expected) << c.method << " " << c.params;
        // Looks at the calls made in this round only. Where the arguments are rejected the
        // estimator isn't asked, and the loop has nothing to check.
        for (size_t i{calls_before}; i < estimator.Calls().size(); ++i) EXPECT_TRUE(estimator.Calls()[i].marker_seen) << c.params;
    }
}

TEST_F(FeeCommands, ATransactionAddedJustBeforeTheCallReachesTheEstimator)
{
    // Lets the base estimator receive pool events, which is what makes TrackedCount() change.
    signals.RegisterValidationInterface(&estimator);
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(*uint256::FromHex(std::string(63, '0') + "1")), 0});
    mtx.vout.emplace_back(1000, CScript{});
    // The flags describe an ordinary transaction: inside the pool's limits, sent on its own, with
    // a current chain state and no parents in the pool. The test counts on the estimator tracking
    // it.
    const NewMempoolTransactionInfo added{MakeTransactionRef(mtx), 500, 100, /*height=*/0, /*mempool_limit_bypassed=*/false,
                                          /*submitted_in_package=*/false, /*chainstate_is_current=*/true, /*has_no_mempool_parents=*/true};
    runner->Close();
    signals.TransactionAddedToMempool(added, /*mempool_sequence=*/1);
    // The event is held by the gate, so the estimator can't know the transaction yet.
    ASSERT_EQ(estimator.TrackedCount(), 0u);
    // If the handler asked without syncing, no second callback would arrive; this wakes the wait
    // below as soon as the estimator is called.
    estimator.on_call = [this] { runner->Notify(); };
    auto answer{std::async(std::launch::async, [&] { return Run("estimatesmartfee", "[2]"); })};
    ASSERT_TRUE(runner->WaitHeld(2, [&] { return !estimator.Calls().empty(); }));
    runner->Open();
    answer.get();
    ASSERT_EQ(estimator.Calls().size(), 1u);
    // The event was queued before the sync and so ran first: the estimator already tracked the
    // transaction when it was asked.
    EXPECT_EQ(estimator.Calls()[0].tracked, 1u);
    // `estimator` is destroyed before `signals`, so it is taken out of the list while it still
    // exists.
    signals.UnregisterValidationInterface(&estimator);
}

TEST_F(FeeCommands, SmartFeeIsRaisedToThePoolFloorsInOrder)
{
    // The answer is the largest of the estimate, the pool's rolling minimum and the relay minimum.
    // With 500, 2000 and 4000, for example, it is 4000, shown as 0.00004000 per 1000.
    const struct {
        const char* name;
        CFeeRate estimate;
        std::optional<CFeeRate> rolling;
        CFeeRate relay;
        const char* expected;
    } cases[]{
        {"estimate above both", CFeeRate{5000}, CFeeRate{3000}, CFeeRate{1000}, "0.00005000"},
        {"pool minimum above", CFeeRate{2000}, CFeeRate{3000}, CFeeRate{1000}, "0.00003000"},
        {"relay minimum above", CFeeRate{500}, std::nullopt, CFeeRate{1000}, "0.00001000"},
        {"relay above the pool minimum", CFeeRate{500}, CFeeRate{2000}, CFeeRate{4000}, "0.00004000"},
        // 1999 over 999 bytes is 2001.001 per 1000: shown rounded down.
        {"per 1000 rounded down", CFeeRate{1999, 999}, std::nullopt, CFeeRate{100}, "0.00002001"},
    };
    // Differs from the requested 6, so "blocks" is seen to come from the estimator and not from
    // the argument.
    estimator.returned_target = 7;
    for (const auto& c : cases) {
        // A new pool per case, so a rolling fee raised earlier doesn't carry over into the next.
        MakePool(c.relay);
        if (c.rolling) {
            std::lock_guard lock{pool->m_pool_mutex};
            pool->RaiseRollingFee(*c.rolling);
        }
        estimator.economical = c.estimate;
        const UniValue result{Run("estimatesmartfee", "[6]")};
        EXPECT_EQ(result.Write(), std::string{R"({"feerate":)"} + c.expected + R"(,"blocks":7})") << c.name;
    }
}

TEST_F(FeeCommands, WithoutAnEstimateThePoolIsNotAsked)
{
    // A rate of zero means that the estimator has no answer.
    estimator.economical = CFeeRate{0};
    estimator.returned_target = 0;
    // Reading the pool's minimum takes the pool lock, held here until the call has answered.
    std::promise<void> held;
    std::promise<void> done;
    // The lock is held in a separate thread, which lets this one start the call, wait for it with
    // a limit, and then release the lock.
    std::thread holder{[&] {
        std::lock_guard lock{pool->m_pool_mutex};
        held.set_value();
        done.get_future().wait();
    }};
    // Starts the call only once the lock is really held.
    held.get_future().wait();
    auto answer{std::async(std::launch::async, [&] { return Run("estimatesmartfee", "[2]").Write(); })};
    // The result is noted first and asserted only after the lock is released and the thread
    // joined. An ASSERT before that would leave the test with a joinable std::thread, which ends
    // the program.
    const bool answered{answer.wait_for(30s) == std::future_status::ready};
    done.set_value();
    holder.join();
    ASSERT_TRUE(answered) << "the call waited for the pool lock";
    EXPECT_EQ(answer.get(), R"({"errors":["Insufficient data or no feerate found"],"blocks":0})");
}

TEST_F(FeeCommands, ModesPickTheConservativeEstimateOnlyByName)
{
    // The two rates differ, so the answer alone already shows which mode was used.
    estimator.economical = CFeeRate{1000};
    estimator.conservative = CFeeRate{3000};
    estimator.returned_target = 2;
    // A missing mode, null and "unset" all give the economical estimate, and upper and lower case
    // make no difference.
    const struct {
        const char* params;
        bool conservative;
    } cases[]{
        {"[1]", false}, {"[1, null]", false}, {R"([1, "ECONOMICAL"])", false}, {R"([1, "Unset"])", false},
        {R"([1, "Conservative"])", true}, {R"([1, "conservative"])", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run("estimatesmartfee", c.params)["feerate"].GetValStr(), c.conservative ? "0.00003000" : "0.00001000") << c.params;
        ASSERT_FALSE(estimator.Calls().empty());
        EXPECT_EQ(estimator.Calls().back().conservative, c.conservative) << c.params;
        // The target of 1 is passed on unchanged, although the estimator reports 2 as the one it
        // used.
        EXPECT_EQ(estimator.Calls().back().target, 1) << c.params;
    }
}

TEST_F(FeeCommands, MissingComponents)
{
    LentNodeContext empty;
    // With nothing in the context, the missing estimator is the first thing reported; the missing
    // pool shows up only once an estimator is there, in the next context.
    EXPECT_EQ(RPCErrorText([&] { Call("estimatesmartfee", "[6]", &empty.node); }), "-32603: Fee estimation disabled");
    EXPECT_EQ(RPCErrorText([&] { Call("estimaterawfee", "[6]", &empty.node); }), "-32603: Fee estimation disabled");
    LentNodeContext no_pool;
    no_pool.FeeEstimator(estimator).Signals(signals);
    EXPECT_EQ(RPCErrorText([&] { Call("estimatesmartfee", "[6]", &no_pool.node); }), "-33: Mempool disabled or instance not found");

    // The handlers' own checks, seen before the server turns them into -1.
    const auto internal_bug = [](const std::string& method, const std::any& context) -> std::string {
        JSONRPCRequest request;
        request.method = method;
        request.context = context;
        request.params.Read("[6]");
        UniValue result;
        try {
            // Calls the handler directly, not through Call(). Only NonFatalCheckError is caught,
            // so any other exception fails the test.
            Command(method).handler(request, result, true);
        } catch (const NonFatalCheckError& e) {
            return e.what();
        }
        return "no error";
    };
    // The context still has its signals here; only the pool's options lack them. The smart call
    // checks the pool's, the raw call below the node's.
    MakePool(CFeeRate{100}, /*with_signals=*/false);
    EXPECT_NE(internal_bug("estimatesmartfee", Context()).find("mempool.m_opts.signals"), std::string::npos);
    LentNodeContext no_signals;
    no_signals.FeeEstimator(estimator);
    // This context has no pool either, yet the raw call gets as far as the check for signals: it
    // needs no pool.
    EXPECT_NE(internal_bug("estimaterawfee", &no_signals.node).find("node.validation_signals"), std::string::npos);
}

TEST_F(FeeCommands, RawHorizonsRenderedInOrderWithRounding)
{
    EstimationResult short_result;
    // `fail` is left at its defaults and doesn't appear in the expected text.
    short_result.pass = {.start = 1234.5, .end = 2000, .withinTarget = 0.125, .totalConfirmed = 0.375, .inMempool = 1, .leftMempool = 0};
    short_result.decay = 0.962;
    short_result.scale = 1;
    EstimationResult medium_result;
    // The medium horizon has a rate of zero: the answer then holds no feerate and no "pass", but
    // it does show "fail", even with ranges of -1, and adds an error.
    medium_result.fail = {.start = -1, .end = -1, .withinTarget = 0, .totalConfirmed = 0, .inMempool = 0, .leftMempool = 0};
    medium_result.decay = 0.9952;
    medium_result.scale = 2;
    EstimationResult long_result;
    long_result.pass = {.start = 900, .end = 1100, .withinTarget = 10, .totalConfirmed = 12.344, .inMempool = 0.005, .leftMempool = 2};
    long_result.fail = {.start = 100, .end = 899.5, .withinTarget = 1.5, .totalConfirmed = 3, .inMempool = 0, .leftMempool = 7.5};
    long_result.decay = 0.99931;
    long_result.scale = 24;
    estimator.raw = {
        {FeeEstimateHorizon::SHORT_HALFLIFE, {CFeeRate{1999, 999}, short_result}},
        {FeeEstimateHorizon::MED_HALFLIFE, {CFeeRate{0}, medium_result}},
        {FeeEstimateHorizon::LONG_HALFLIFE, {CFeeRate{1000}, long_result}},
    };
    // A pool minimum far above every rate: the raw answer ignores it.
    {
        std::lock_guard lock{pool->m_pool_mutex};
        pool->RaiseRollingFee(CFeeRate{1'000'000});
    }
    // Range bounds are rounded to whole numbers, 1234.5 to 1235 and 899.5 to 900, and the counts
    // to two decimals, 0.125 to 0.13 and 12.344 to 12.34. Decay is shown as it is.
    EXPECT_EQ(Run("estimaterawfee", "[6]").Write(),
              R"({"short":{"feerate":0.00002001,"decay":0.962,"scale":1,)"
              R"("pass":{"startrange":1235,"endrange":2000,"withintarget":0.13,"totalconfirmed":0.38,"inmempool":1,"leftmempool":0}},)"
              R"("medium":{"decay":0.9952,"scale":2,)"
              R"("fail":{"startrange":-1,"endrange":-1,"withintarget":0,"totalconfirmed":0,"inmempool":0,"leftmempool":0},)"
              R"("errors":["Insufficient data or no feerate found which meets threshold"]},)"
              R"("long":{"feerate":0.00001000,"decay":0.99931,"scale":24,)"
              R"("pass":{"startrange":900,"endrange":1100,"withintarget":10,"totalconfirmed":12.34,"inmempool":0.01,"leftmempool":2},)"
              R"("fail":{"startrange":100,"endrange":900,"withintarget":1.5,"totalconfirmed":3,"inmempool":0,"leftmempool":7.5}}})");
    // Horizons that don't reach the target are left out: 13 is too far for the short one, and 49
    // for the medium one as well. The map set above still has all three, so the selection is the
    // handler's and not the fake's.
    EXPECT_EQ(Run("estimaterawfee", "[13]").GetKeys(), (std::vector<std::string>{"medium", "long"}));
    EXPECT_EQ(Run("estimaterawfee", "[49]").GetKeys(), (std::vector<std::string>{"long"}));
}

// The category is part of each row: the raw call is listed under "hidden", apart from the smart
// one.
TEST(FeeEstimationTable, RowsInOrder)
{
    std::vector<std::string> rows;
    for (const CRPCCommand& command : FeeEstimationRPCCommands()) rows.push_back(command.category + " " + command.name);
    EXPECT_EQ(rows, (std::vector<std::string>{"util estimatesmartfee", "hidden estimaterawfee"}));
}

} // namespace
