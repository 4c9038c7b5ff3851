// One process-wide recorder behind qInstallMessageHandler.
#include <qt/test/messagecapture.h>

#include <mutex>

namespace {

// Guards the message list and the callback, as Qt runs the handler on whichever thread emits.
std::mutex g_mutex;
QStringList g_messages;
std::function<void(const QString&)> g_on_message;

void Record(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    // Copied under the lock but called after its release, so the callback can itself call
    // messages() without deadlocking on the non-recursive mutex.
    std::function<void(const QString&)> on_message;
    {
        const std::lock_guard lock{g_mutex};
        g_messages.append(msg);
        on_message = g_on_message;
    }
    if (on_message) on_message(msg);
}

} // namespace

MessageCapture::MessageCapture(std::function<void(const QString&)> on_message)
{
    {
        const std::lock_guard lock{g_mutex};
        g_messages.clear();
        g_on_message = std::move(on_message);
    }
    // Installed only after the reset, so clearing cannot drop a message this capture recorded.
    m_previous = qInstallMessageHandler(Record);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(m_previous);
    const std::lock_guard lock{g_mutex};
    g_on_message = {};
}

QStringList MessageCapture::messages() const
{
    const std::lock_guard lock{g_mutex};
    return g_messages;
}
