// Test helpers for miniscript text: a parse through the descriptors' KeyParser that can print,
// encode and decode its tree, and fixed test keys written in the text of each context. Test-only.
#ifndef ZELTAR_TEST_SCRIPT_MINISCRIPT_TEXT_TEST_UTIL_H
#define ZELTAR_TEST_SCRIPT_MINISCRIPT_TEXT_TEST_UTIL_H

#include <crypto/hex_base.h>
#include <hash.h>
#include <script/descriptor_key_contexts.h>
#include <script/miniscript.h>
#include <script/miniscript_decoder.h>
#include <script/miniscript_parser.h>
#include <test/script/fake_checker.h>
#include <test/script/signing_test_util.h>
#include <util/strencodings.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace miniscript_text_test {

using miniscript::MiniscriptContext;
using MsNode = miniscript::Node<uint32_t>;

/** The key of FixedKey(fill): 33-byte hex, or its 32-byte x in tapscript. */
inline std::string KeyText(unsigned char fill, MiniscriptContext ctx)
{
    const std::string hex{HexEncode(FixedKey(fill).GetPubKey())};
    return miniscript::IsTapscript(ctx) ? hex.substr(2) : hex;
}

/**
 * Replaces every "A", "B", "C" standing alone as an argument by the key text of fill 1, 2, 3 in
 * ctx, and "F" by the 33-byte hex of fill 1 in any context.
 */
inline std::string WithKeys(const std::string& text, MiniscriptContext ctx)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c{text[i]};
        const bool alone{(c == 'A' || c == 'B' || c == 'C' || c == 'F') && i > 0 && (text[i - 1] == '(' || text[i - 1] == ',') &&
                         i + 1 < text.size() && (text[i + 1] == ')' || text[i + 1] == ',')};
        if (!alone) {
            out += c;
        } else if (c == 'F') {
            out += KeyText(1, MiniscriptContext::P2WSH);
        } else {
            out += KeyText(static_cast<unsigned char>(c - 'A' + 1), ctx);
        }
    }
    return out;
}

/** Hex of a script, for comparisons that show the difference. */
inline std::string ScriptHex(const CScript& script)
{
    return HexEncode(std::span<const unsigned char>{script.data(), script.size()});
}

/** The miniscript text parsed with a KeyParser; out collects the text's private keys. */
class ParsedText
{
public:
    ParsedText(std::string_view text, MiniscriptContext ctx)
        : parser{&out, nullptr, ctx, key_counter}, node{miniscript::internal::Parse(std::span<const char>{text}, parser)} {}

    /** The normal form, keys as the parser writes them. */
    std::string Text() const
    {
        bool has_priv_key{false};
        return node->ToString(parser, has_priv_key).value_or("(no text)");
    }

    /** The keys at position 0, derived with the text's private keys. */
    std::vector<CPubKey> PubKeys() const
    {
        std::vector<CPubKey> keys;
        for (const auto& entry : parser.m_keys) {
            FlatSigningProvider scratch;
            keys.push_back(entry.at(0)->GetPubKey(0, out, scratch).value_or(CPubKey{}));
        }
        return keys;
    }

    CScript Script() const
    {
        const std::vector<CPubKey> keys{PubKeys()};
        return node->ToScript(ScriptMaker{keys, parser.MsContext()});
    }

    FlatSigningProvider out;
    uint32_t key_counter{0};
    KeyParser parser;
    std::optional<MsNode> node;
};

/** A script decoded with a KeyParser over provider; the parser keeps the keys it met. */
class DecodedScript
{
public:
    DecodedScript(const CScript& script, MiniscriptContext ctx, const SigningProvider& provider)
        : parser{nullptr, &provider, ctx, key_counter}, node{miniscript::NodeFromScript(script, parser)} {}

    std::string Text() const
    {
        bool has_priv_key{false};
        return node->ToString(parser, has_priv_key).value_or("(no text)");
    }

    /** Encoded again from the keys the parser met. */
    CScript Script() const
    {
        std::vector<CPubKey> keys;
        for (const auto& entry : parser.m_keys) {
            FlatSigningProvider scratch;
            keys.push_back(entry.at(0)->GetPubKey(0, EMPTY_SIGNING_PROVIDER, scratch).value_or(CPubKey{}));
        }
        return node->ToScript(ScriptMaker{keys, parser.MsContext()});
    }

    uint32_t key_counter{0};
    KeyParser parser;
    std::optional<MsNode> node;
};

/** Knows the keys of the fills by their id and, as tapscript hashes them, by the id of their x. */
inline FlatSigningProvider ProviderKnowing(std::initializer_list<unsigned char> fills)
{
    FlatSigningProvider provider;
    for (const unsigned char fill : fills) {
        const CPubKey key{FixedKey(fill).GetPubKey()};
        provider.pubkeys.emplace(key.GetID(), key);
        provider.pubkeys.emplace(CKeyID{Hash160(std::span<const unsigned char>{key.begin() + 1, 32})}, key);
    }
    return provider;
}

} // namespace miniscript_text_test

#endif // ZELTAR_TEST_SCRIPT_MINISCRIPT_TEXT_TEST_UTIL_H
