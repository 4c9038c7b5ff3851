#include <node/warnings.h>

#include <utility>

namespace node {

bool Warnings::Raise(warning_type id, bilingual_str message)
{
    std::lock_guard lock{m_mutex};
    return m_warnings.try_emplace(id, std::move(message)).second;
}

bool Warnings::Clear(warning_type id)
{
    std::lock_guard lock{m_mutex};
    return m_warnings.erase(id) > 0;
}

std::vector<bilingual_str> Warnings::ListMessages() const
{
    std::lock_guard lock{m_mutex};
    std::vector<bilingual_str> messages;
    messages.reserve(m_warnings.size());
    for (const auto& [id, message] : m_warnings) messages.push_back(message);
    return messages;
}

} // namespace node
