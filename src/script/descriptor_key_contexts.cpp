#include <script/descriptor_key_contexts.h>

#include <hash.h>

#include <cassert>

std::optional<std::string> StringMaker::KeyToText(uint32_t key, bool& has_priv_key) const
{
    const PubkeyProvider& expr{*m_pubkeys.at(key)};
    std::string text;
    switch (m_type) {
    case DescriptorImpl::TextKind::PUBLIC:
        return expr.ToString();
    case DescriptorImpl::TextKind::PRIVATE:
        if (expr.ToPrivateString(*m_arg, text)) has_priv_key = true;
        return text;
    case DescriptorImpl::TextKind::NORMALIZED:
        if (!expr.ToNormalizedString(*m_arg, text, m_cache)) return std::nullopt;
        return text;
    case DescriptorImpl::TextKind::COMPAT:
        return expr.ToString(PubkeyProvider::TextKind::COMPAT);
    }
    assert(false);
    return std::nullopt;
}

std::vector<unsigned char> ScriptMaker::KeyBytes(uint32_t key) const
{
    const CPubKey& pubkey{m_pubkeys.at(key)};
    switch (m_ms_ctx) {
    case miniscript::MiniscriptContext::P2WSH:
        return {pubkey.begin(), pubkey.end()};
    case miniscript::MiniscriptContext::TAPSCRIPT:
        return {pubkey.begin() + 1, pubkey.begin() + 33};
    }
    assert(false);
    return {};
}

std::vector<unsigned char> ScriptMaker::KeyHashBytes(uint32_t key) const
{
    const uint160 id{Hash160(KeyBytes(key))};
    return {id.begin(), id.end()};
}
