/*
 * Exercises signals and their connections: which slots an emission calls and in what order, what
 * it returns, and how disconnecting, pruning, nesting, exceptions and threads affect that. The
 * single-threaded part is a table of small scripts; each builds its own signal and returns a list
 * of strings that is compared with the expected one. Slots of the void signal report by appending
 * to a trace that the emission passes by reference. The threaded part shares one signal between an
 * emitter and several listeners and checks the totals after joining them.
 */
#include <kyxsignals.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using BoolSignal = kyxsignals::signal<bool(int)>;
using VoidSignal = kyxsignals::signal<void(std::vector<std::string>&)>;

/** A slot of the void signal that records its name in the trace it is handed. */
std::function<void(std::vector<std::string>&)> Named(const std::string& name)
{
    // The name is captured by value, because the slot lives longer than the caller's temporary
    // string.
    return [name](std::vector<std::string>& trace) { trace.push_back(name); };
}

/** Each case runs on a fresh signal and reports what happened, as names in order. */
TEST(KyxSignals, EdgeCases)
{
    struct Case {
        std::string name;
        std::function<std::vector<std::string>()> run;
        std::vector<std::string> expected;
    };
    // An empty optional means that no slot answered, which must stay distinct from a slot that
    // answered false.
    const auto answer{[](std::optional<bool> result) { return result ? (*result ? "true" : "false") : "none"; }};
    const std::vector<Case> cases{
        {"bool signal without slots answers nothing",
         [&] { BoolSignal signal; return std::vector<std::string>{answer(signal(1))}; },
         {"none"}},
        {"the last slot answers: true then false",
         [&] {
             BoolSignal signal;
             signal.connect([](int) { return true; });
             signal.connect([](int) { return false; });
             return std::vector<std::string>{answer(signal(1))};
         },
         {"false"}},
        {"the last slot answers: false then true",
         [&] {
             BoolSignal signal;
             signal.connect([](int) { return false; });
             signal.connect([](int) { return true; });
             return std::vector<std::string>{answer(signal(1))};
         },
         {"true"}},
        {"a disconnected only slot is not called",
         [&] {
             BoolSignal signal;
             int calls{0};
             kyxsignals::connection conn{signal.connect([&](int) { ++calls; return true; })};
             conn.disconnect();
             // Braced initializers are evaluated from left to right, so the emission happens
             // before calls is read.
             return std::vector<std::string>{answer(signal(1)), std::to_string(calls)};
         },
         {"none", "0"}},
        {"connection order survives pruning",
         [] {
             VoidSignal signal;
             signal.connect(Named("a"));
             kyxsignals::connection b{signal.connect(Named("b"))};
             signal.connect(Named("c"));
             b.disconnect();
             // This connect prunes the holder of b; a and c must keep their places, and d goes to
             // the end.
             signal.connect(Named("d"));
             std::vector<std::string> trace;
             signal(trace);
             return trace;
         },
         {"a", "c", "d"}},
        {"a slot disconnecting the next one prevents its call",
         [] {
             VoidSignal signal;
             // Captured by reference while still empty. It is assigned before the first emission,
             // so the slot finds the real connection when it runs.
             kyxsignals::connection second;
             signal.connect([&](std::vector<std::string>& trace) { trace.push_back("first"); second.disconnect(); });
             second = signal.connect(Named("second"));
             std::vector<std::string> trace;
             signal(trace);
             // The first slot now disconnects a connection that is already disconnected, which
             // must change nothing.
             signal(trace);
             return trace;
         },
         {"first", "first"}},
        {"a slot connected during an emission waits for the next one",
         [] {
             VoidSignal signal;
             bool connected{false};
             signal.connect([&](std::vector<std::string>& trace) {
                 trace.push_back("connector");
                 // exchange returns the old value, so the late slot is connected in the first
                 // emission only; without the flag each emission would add another copy.
                 if (!std::exchange(connected, true)) signal.connect(Named("late"));
             });
             std::vector<std::string> trace;
             signal(trace);
             signal(trace);
             return trace;
         },
         {"connector", "connector", "late"}},
        {"disconnecting twice and after the signal is gone is harmless",
         [] {
             kyxsignals::connection conn;
             {
                 VoidSignal signal;
                 conn = signal.connect(Named("x"));
                 conn.disconnect();
                 conn.disconnect();
                 // This slot is still connected when the signal is destroyed, so the calls after
                 // the block act on a connection whose signal is gone.
                 conn = signal.connect(Named("y"));
             }
             conn.disconnect();
             conn.disconnect();
             // A default-constructed connection refers to no slot; disconnecting it must do
             // nothing.
             kyxsignals::connection{}.disconnect();
             return std::vector<std::string>{conn.connected() ? "connected" : "disconnected"};
         },
         {"disconnected"}},
        {"a dropped connection stays connected; a scoped one disconnects",
         [] {
             VoidSignal signal;
             { kyxsignals::connection dropped{signal.connect(Named("plain"))}; }
             { kyxsignals::scoped_connection scoped{signal.connect(Named("scoped"))}; }
             std::vector<std::string> trace;
             signal(trace);
             return trace;
         },
         {"plain"}},
        {"disconnected holders stay until the next connect",
         [] {
             VoidSignal signal;
             std::vector<kyxsignals::connection> conns;
             for (int i{0}; i < 5; ++i) conns.push_back(signal.connect(Named("n")));
             for (auto& conn : conns) conn.disconnect();
             // Disconnected slots are no longer called but still counted. The next connect removes
             // all five and adds its own, hence 5 and then 1.
             std::vector<std::string> counts{std::to_string(signal.holder_count())};
             signal.connect(Named("new"));
             counts.push_back(std::to_string(signal.holder_count()));
             return counts;
         },
         {"5", "1"}},
        {"an exception stops the emission; the next one calls every slot",
         [] {
             VoidSignal signal;
             bool thrown{false};
             signal.connect(Named("before"));
             signal.connect([&](std::vector<std::string>& trace) {
                 trace.push_back("thrower");
                 // The flag is set before the throw, so the second emission gets past this slot
                 // and reaches the one after it.
                 if (!std::exchange(thrown, true)) throw std::runtime_error{"slot failed"};
             });
             signal.connect(Named("after"));
             std::vector<std::string> trace;
             try {
                 signal(trace);
             } catch (const std::runtime_error& e) {
                 trace.push_back(e.what());
             }
             signal(trace);
             return trace;
         },
         {"before", "thrower", "slot failed", "before", "thrower", "after"}},
        {"a slot may emit the same signal again",
         [] {
             VoidSignal signal;
             signal.connect([&](std::vector<std::string>& trace) {
                 trace.push_back("outer");
                 // The shared trace bounds the recursion: at sizes 1 and 2 the slot emits again,
                 // at 3 it stops.
                 if (trace.size() < 3) signal(trace);
             });
             std::vector<std::string> trace;
             signal(trace);
             return trace;
         },
         {"outer", "outer", "outer"}},
        {"arguments by reference stay references",
         [] {
             kyxsignals::signal<void(int&)> signal;
             signal.connect([](int& value) { value += 1; });
             signal.connect([](int& value) { value *= 10; });
             // Each slot works on the result of the one before: (1 + 1) * 10 = 20. With copies the
             // value would stay 1, and in reverse order it would be 11.
             int value{1};
             signal(value);
             return std::vector<std::string>{std::to_string(value)};
         },
         {"20"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.name;
    }
}

TEST(KyxSignals, ConcurrentConnectDisconnectAndEmit)
{
    kyxsignals::signal<void(int)> signal;
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::thread emitter{[&] {
        while (!stop) signal(1);
    }};
    std::vector<std::thread> listeners;
    for (int t{0}; t < 4; ++t) {
        listeners.emplace_back([&] {
            for (int i{0}; i < 500; ++i) {
                // The connection ends with each pass, possibly while another thread is emitting.
                // The slot refers to calls, which therefore has to outlive the threads.
                kyxsignals::scoped_connection conn{signal.connect([&](int value) { calls += value; })};
                signal(1);
            }
        });
    }
    // The emitter keeps running while the listeners work. stop must be set before it is joined, or
    // the join would never return.
    for (std::thread& listener : listeners) listener.join();
    stop = true;
    emitter.join();
    // A lower bound: each of the 4 * 500 listener emissions reaches at least that listener's own
    // slot, which is still connected. Calls that cross between threads add a number that varies
    // from run to run.
    EXPECT_GE(calls.load(), 4 * 500);
    // Every listener disconnected; the next connect prunes them all.
    signal.connect([](int) {});
    EXPECT_EQ(signal.holder_count(), 1u);
}

} // namespace
