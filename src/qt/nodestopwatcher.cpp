// The stop watcher's thread: it sleeps on the node's own shutdown signal, so it costs nothing
// until a stop request (RPC stop, a signal, the node's fatal error) sets it.
#include <qt/nodestopwatcher.h>

#include <interfaces/node.h>
#include <node/context.h>
#include <util/signalinterrupt.h>
#include <util/threadnames.h>

NodeStopWatcher::~NodeStopWatcher()
{
    node::NodeContext* context{m_node.context()};
    if (m_thread.joinable()) {
        // Only a road that never asked the node to stop gets here with the thread still waiting.
        if (context && context->shutdown_signal) context->shutdown_signal->Trigger();
        m_thread.join();
    }
    if (m_node_request) context->shutdown_request = m_node_request;
}

void NodeStopWatcher::interruptOnRequest()
{
    node::NodeContext* context{m_node.context()};
    if (!context || !context->shutdown_request || m_node_request) return;
    m_node_request = context->shutdown_request;
    context->shutdown_request = [this] {
        const bool delivered{m_node_request()};
        // The node's startShutdown asks again from inside: the exchange makes that a no-op.
        if (m_running) interruptOnce();
        return delivered;
    };
}

void NodeStopWatcher::start()
{
    if (m_thread.joinable()) return;
    const node::NodeContext* context{m_node.context()};
    if (!context || !context->shutdown_signal) return;
    m_running = true;
    util::SignalInterrupt& signal{*context->shutdown_signal};
    m_thread = std::thread{[this, &signal] {
        util::SetCurrentThreadName("qt-stopwatch");
        signal.WaitForSignal();
        interruptOnce();
    }};
}

void NodeStopWatcher::interruptOnce()
{
    if (!m_interrupted.exchange(true)) m_node.startShutdown();
}

void NodeStopWatcher::finish()
{
    if (m_thread.joinable()) m_thread.join();
}
