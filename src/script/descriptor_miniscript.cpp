#include <script/descriptor_miniscript.h>

#include <hash.h>
#include <pubkey.h>
#include <script/descriptor_key_contexts.h>
#include <script/signingprovider.h>
#include <tinyformat.h>

#include <cassert>
#include <utility>

namespace {

/** The bit of a relative lock that counts 512-second units instead of blocks. */
constexpr uint32_t TIME_BASED_LOCK_FLAG{1U << 22};
/** Relative locks beyond this many blocks or 512-second units cannot be met by any input. */
constexpr uint32_t MAX_RELATIVE_LOCK_VALUE{0xffff};

/** Unsafe older() values, the root first, each node before its children, the last child first. */
std::vector<std::string> OlderWarnings(const miniscript::Node<uint32_t>& root)
{
    std::vector<std::string> warnings;
    std::vector<const miniscript::Node<uint32_t>*> stack{&root};
    while (!stack.empty()) {
        const auto* node = stack.back();
        stack.pop_back();
        if (node->fragment == miniscript::Fragment::OLDER && (node->k & ~TIME_BASED_LOCK_FLAG) > MAX_RELATIVE_LOCK_VALUE) {
            warnings.push_back((node->k & TIME_BASED_LOCK_FLAG)
                                   ? tinyformat::FormatToString("time-based relative locktime: older(%u) > (65535 * 512) seconds is unsafe", node->k)
                                   : tinyformat::FormatToString("height-based relative locktime: older(%u) > 65535 blocks is unsafe", node->k));
        }
        for (const auto& sub : node->subs) stack.push_back(&sub);
    }
    return warnings;
}

} // namespace

MiniscriptDescriptor::MiniscriptDescriptor(std::vector<std::unique_ptr<PubkeyProvider>> providers, miniscript::Node<uint32_t> node)
    : DescriptorImpl(std::move(providers), "?"), m_node{std::move(node)}
{
    m_warnings = OlderWarnings(m_node);
}

std::optional<int64_t> MiniscriptDescriptor::MaxSatisfactionSize(bool) const
{
    const auto bytes = m_node.MaxWitnessBytes();
    if (!bytes) return std::nullopt;
    return static_cast<int64_t>(*bytes);
}

std::optional<int64_t> MiniscriptDescriptor::MaxSatisfactionElems() const
{
    const auto elems = m_node.MaxStackElems();
    if (!elems) return std::nullopt;
    return static_cast<int64_t>(*elems);
}

bool MiniscriptDescriptor::ToStringHelper(const SigningProvider* provider, std::string& out, TextKind type, const DescriptorCache* cache) const
{
    bool has_priv_key{false};
    const auto text = m_node.ToString(StringMaker{provider, m_pubkey_args, type, cache}, has_priv_key);
    if (text) out = *text;
    return type == TextKind::PRIVATE ? has_priv_key : text.has_value();
}

std::vector<CScript> MiniscriptDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const
{
    const miniscript::MiniscriptContext ctx{m_node.Context()};
    assert(ctx == miniscript::MiniscriptContext::P2WSH || ctx == miniscript::MiniscriptContext::TAPSCRIPT);
    for (const CPubKey& key : keys) {
        if (miniscript::IsTapscript(ctx)) {
            // Tapscript writes the 32-byte x: its signers look the key up by the hash of those bytes.
            const XOnlyPubKey xonly{key};
            out.pubkeys.emplace(CKeyID{Hash160(std::span<const unsigned char>{xonly.begin(), 32})}, key);
        } else {
            out.pubkeys.emplace(key.GetID(), key);
        }
    }
    return {m_node.ToScript(ScriptMaker{keys, ctx})};
}

std::unique_ptr<DescriptorImpl> MiniscriptDescriptor::Clone() const
{
    std::vector<std::unique_ptr<PubkeyProvider>> providers;
    providers.reserve(m_pubkey_args.size());
    for (const auto& arg : m_pubkey_args) providers.push_back(arg->Clone());
    // The cloned tree has no duplicate-key result, so it does not count as sane; nothing checks
    // sanity after parsing, and the original passed the check.
    return std::make_unique<MiniscriptDescriptor>(std::move(providers), m_node.Clone());
}
