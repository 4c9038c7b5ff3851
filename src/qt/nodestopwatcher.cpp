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
        if (m_stop_requested_hook) m_stop_requested_hook();
        const bool delivered{m_node_request()};
        // The node's startShutdown asks again from inside: interruptOnce returns at once there.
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
    if (m_interrupting_thread.load() == std::this_thread::get_id()) return;
    if (m_stop_requested_hook) m_stop_requested_hook();
    std::lock_guard lock{m_interrupt_mutex};
    if (m_interrupted) return;
    m_interrupting_thread = std::this_thread::get_id();
    m_node.startShutdown();
    m_interrupted = true;
    m_interrupting_thread = std::thread::id{};
}

void NodeStopWatcher::finish()
{
    if (m_thread.joinable()) m_thread.join();
}
