/*
 * Turns keys read from text or script into positions in m_keys, and turns such positions back into
 * text or script bytes. Comparison state is shared: KeyCompare orders keys through Compared, which
 * fills m_compared on demand for the alternative chosen in m_compare_alternative.
 * CheckDuplicateKeys drives this by choosing an alternative, emptying the stored figures and
 * letting the tree call back into KeyCompare.
 */
#include <script/descriptor_key_contexts.h>

#include <hash.h>

#include <algorithm>
#include <cassert>
#include <utility>

std::optional<KeyParser::Key> KeyParser::KeyFromText(std::span<const char> text) const
{
    assert(m_out);
    // The size before the push is the new entry's position. A failed parse pushes nothing, so
    // indexes already handed out stay valid.
    const Key index{static_cast<Key>(m_keys.size())};
    auto parsed{ParseKeyExpression(m_key_counter, text, KeyContext(), *m_out, m_key_error)};
    if (parsed.empty()) return std::nullopt;
    m_keys.push_back(std::move(parsed));
    return index;
}

std::optional<std::string> KeyParser::KeyToText(Key key) const
{
    return m_keys.at(key).at(0)->ToString();
}

const KeyParser::ComparedKey& KeyParser::Compared(Key key) const
{
    const auto& entry{m_keys.at(key)};
    // Grown to the full key count at once: KeyCompare holds the reference from its first call
    // while making the second, and a reallocation there would leave it dangling.
    if (m_compared.size() < m_keys.size()) m_compared.resize(m_keys.size());
    std::optional<ComparedKey>& slot{m_compared[key]};
    if (!slot) {
        // A single expression serves every alternative. With alternative 1 selected, an entry of
        // one is read at 0 and an entry of two at 1.
        const PubkeyProvider& expr{*entry.at(entry.size() == 1 ? 0 : m_compare_alternative)};
        // Derived from the parse's own keys (hardened steps of a private key need them) into a
        // scratch output, so that comparing adds nothing to what the parse returns.
        const FlatSigningProvider no_keys;
        const SigningProvider& source{m_out ? static_cast<const SigningProvider&>(*m_out) : m_in ? *m_in : no_keys};
        FlatSigningProvider scratch;
        slot = ComparedKey{expr.GetPubKey(0, source, scratch), {}};
        // Keys that cannot be derived are told apart by their text, so that two different ones
        // are not taken for duplicates.
        if (!slot->pubkey) slot->text = expr.ToString();
    }
    return *slot;
}

bool KeyParser::KeyCompare(Key a, Key b) const
{
    const ComparedKey& key_b{Compared(b)};
    const ComparedKey& key_a{Compared(a)};
    if (key_a.pubkey.has_value() != key_b.pubkey.has_value()) return !key_a.pubkey;
    if (key_a.pubkey) return *key_a.pubkey < *key_b.pubkey;
    return key_a.text < key_b.text;
}

void KeyParser::CheckDuplicateKeys(const miniscript::Node<Key>& node) const
{
    size_t alternatives{1};
    for (const auto& entry : m_keys) alternatives = std::max(alternatives, entry.size());
    // Counts that do not align are refused by the descriptor parser anyway.
    const bool aligned{std::all_of(m_keys.begin(), m_keys.end(), [&](const auto& entry) {
        return entry.size() == 1 || entry.size() == alternatives;
    })};
    // Entry sizes 1, 2 and 3 give a maximum of 3 that the entry of two cannot serve. Only
    // alternative 0 is then checked, which every entry has, so at() in Compared does not throw.
    if (!aligned) alternatives = 1;
    for (size_t alternative = 0; alternative < alternatives; ++alternative) {
        m_compare_alternative = alternative;
        // The stored figures are indexed by key alone, so those of the previous alternative must
        // go before the next check.
        m_compared.clear();
        node.DuplicateKeyCheck(*this);
    }
    m_compare_alternative = 0;
    m_compared.clear();
}

std::optional<KeyParser::Key> KeyParser::AddInferredKey(std::unique_ptr<PubkeyProvider> expr) const
{
    if (!expr) return std::nullopt;
    const Key index{static_cast<Key>(m_keys.size())};
    m_keys.emplace_back();
    m_keys.back().push_back(std::move(expr));
    return index;
}

std::optional<std::string> StringMaker::KeyToText(uint32_t key, bool& has_priv_key) const
{
    const PubkeyProvider& expr{*m_pubkeys.at(key)};
    std::string text;
    switch (m_type) {
    case DescriptorImpl::TextKind::PUBLIC:
        return expr.ToString();
    case DescriptorImpl::TextKind::PRIVATE:
        // Without a private key, text holds the public form and is still returned.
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
        // Drops the leading parity byte and keeps bytes 1 to 32 of the compressed key.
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
