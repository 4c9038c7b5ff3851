// Interrupts the node the moment it is asked to stop, as zeltard's main thread does: the RPC
// server and the network stop at once, whatever dialog the GUI thread is waiting in. A request
// made through the node (RPC stop, a fatal error) interrupts it before the request returns, so no
// RPC call is answered after stop's own reply; a signal or any other setter of the shutdown signal
// wakes the watcher's thread. Made and destroyed by the application object on the GUI thread;
// interruptOnce may be called from any thread.
#ifndef ZELTAR_QT_NODESTOPWATCHER_H
#define ZELTAR_QT_NODESTOPWATCHER_H

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace interfaces {
class Node;
} // namespace interfaces

class NodeStopWatcher
{
public:
    explicit NodeStopWatcher(interfaces::Node& node) : m_node{node} {}
    /** Sets the shutdown signal when a started watcher is still waiting, joins it, and gives the node back its request. */
    ~NodeStopWatcher();
    NodeStopWatcher(const NodeStopWatcher&) = delete;
    NodeStopWatcher& operator=(const NodeStopWatcher&) = delete;

    /**
     * Before the node's initialisation starts, while none of its threads reads the request: the
     * node's own shutdown request also interrupts it once the watcher is started.
     */
    void interruptOnRequest();
    /** Starts waiting; a node without a context (a test's fake node) has no signal to wait on. */
    void start();
    /**
     * The node's startShutdown, run by the first caller only (its shutdown commands run once);
     * another thread's call returns only once that interrupt is done, so a stop's reply never
     * leaves before the RPC server is interrupted.
     */
    void interruptOnce();
    /** Returns once a started watcher has interrupted the node; the node's shutdown may then run. */
    void finish();
    /**
     * Before interruptOnRequest: called first thing on every stop request through the node and at
     * the interrupt, on the requesting thread (so it must be thread-safe and quick).
     */
    void setStopRequestedHook(std::function<void()> hook) { m_stop_requested_hook = std::move(hook); }

private:
    interfaces::Node& m_node;
    std::mutex m_interrupt_mutex;
    bool m_interrupted{false};
    /** The thread running the interrupt: startShutdown asks for the shutdown again from inside. */
    std::atomic<std::thread::id> m_interrupting_thread{};
    /** Before start the node loads, and its initialisation checks the signal itself. */
    std::atomic<bool> m_running{false};
    std::function<bool()> m_node_request;
    std::function<void()> m_stop_requested_hook;
    std::thread m_thread;
};

#endif // ZELTAR_QT_NODESTOPWATCHER_H
