// Interrupts the node the moment its shutdown signal is set, from a thread of its own, as
// zeltard's main thread does: the RPC server and the network stop at once, whatever dialog the
// GUI thread is waiting in. Made and destroyed by the application object on the GUI thread;
// interruptOnce may be called from any thread.
#ifndef ZELTAR_QT_NODESTOPWATCHER_H
#define ZELTAR_QT_NODESTOPWATCHER_H

#include <atomic>
#include <thread>

namespace interfaces {
class Node;
} // namespace interfaces

class NodeStopWatcher
{
public:
    explicit NodeStopWatcher(interfaces::Node& node) : m_node{node} {}
    /** Sets the shutdown signal when a started watcher is still waiting, then joins it. */
    ~NodeStopWatcher();
    NodeStopWatcher(const NodeStopWatcher&) = delete;
    NodeStopWatcher& operator=(const NodeStopWatcher&) = delete;

    /** Starts waiting; a node without a context (a test's fake node) has no signal to wait on. */
    void start();
    /** The node's startShutdown, run by the first caller only: its shutdown commands run once. */
    void interruptOnce();
    /** Returns once a started watcher has interrupted the node; the node's shutdown may then run. */
    void finish();

private:
    interfaces::Node& m_node;
    std::atomic<bool> m_interrupted{false};
    std::thread m_thread;
};

#endif // ZELTAR_QT_NODESTOPWATCHER_H
