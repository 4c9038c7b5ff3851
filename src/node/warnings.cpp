/*
 * Keeps one message per warning identifier in an ordered map under a mutex and tells the UI when
 * the set changes. Raise and Clear notify only on a real change, while FormatWarningsForRPC works
 * on the copy that ListMessages returns.
 */
#include <node/warnings.h>

#include <node/interface_ui.h>

#include <utility>

namespace node {

// New text for an active identifier needs a Clear first. The notification waits for the inner
// scope to end, because the mutex is not recursive and a handler calling ListMessages would
// otherwise block itself.
bool Warnings::Raise(warning_type id, bilingual_str message)
{
    bool inserted;
    {
        std::lock_guard lock{m_mutex};
        inserted = m_warnings.try_emplace(id, std::move(message)).second;
    }
    if (inserted) g_node_ui_interface.NotifyAlertsChanged();
    return inserted;
}

bool Warnings::Clear(warning_type id)
{
    bool erased;
    {
        std::lock_guard lock{m_mutex};
        erased = m_warnings.erase(id) > 0;
    }
    if (erased) g_node_ui_interface.NotifyAlertsChanged();
    return erased;
}

std::vector<bilingual_str> Warnings::ListMessages() const
{
    std::lock_guard lock{m_mutex};
    std::vector<bilingual_str> messages;
    messages.reserve(m_warnings.size());
    for (const auto& [id, message] : m_warnings) messages.push_back(message);
    return messages;
}

UniValue FormatWarningsForRPC(const Warnings& warnings, bool use_deprecated)
{
    const std::vector<bilingual_str> messages{warnings.ListMessages()};
    // The last message has the highest identifier, not the latest time: with a chain-state and a
    // node warning active, the node's is shown.
    if (use_deprecated) return UniValue{messages.empty() ? std::string{} : messages.back().original};
    UniValue result{UniValue::VARR};
    for (const bilingual_str& message : messages) result.PushBack(message.original);
    return result;
}

} // namespace node
