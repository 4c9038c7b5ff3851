// Key contexts of miniscript inside descriptors: a tree's key indexes tied to key expressions read
// from text or script (KeyParser), to key text (StringMaker) and to script key bytes (ScriptMaker).
// A KeyParser lives for one parse or decode and collects its keys; the other two are built for one
// printing or one script and hold references only. One thread at a time per context.
#ifndef ZELTAR_SCRIPT_DESCRIPTOR_KEY_CONTEXTS_H
#define ZELTAR_SCRIPT_DESCRIPTOR_KEY_CONTEXTS_H

#include <pubkey.h>
#include <script/descriptor_cache.h>
#include <script/descriptor_impl.h>
#include <script/descriptor_keys.h>
#include <script/descriptor_inference.h>
#include <script/descriptor_key_parser.h>
#include <script/miniscript.h>
#include <script/miniscript_type.h>
#include <script/signingprovider.h>

#include <cassert>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

/**
 * Reads the keys of a miniscript: key texts through ParseKeyExpression (into m_out), key bytes of
 * a script through key inference (from m_in). A key is the index of its entry in m_keys; an entry
 * holds one expression per multipath alternative.
 */
class KeyParser
{
public:
    using Key = uint32_t;

    /** out is needed to read text, in to decode script; key_counter is the descriptor's running key index. */
    KeyParser(FlatSigningProvider* out, const SigningProvider* in, miniscript::MiniscriptContext ms_ctx, uint32_t& key_counter)
        : m_out{out}, m_in{in}, m_ms_ctx{ms_ctx}, m_key_counter{key_counter} {}

    /** Nothing when the text is no key expression here; its message is then in m_key_error. */
    std::optional<Key> KeyFromText(std::span<const char> text) const;
    /** The public text of the key's first alternative; std::out_of_range for an unknown key. */
    std::optional<std::string> KeyToText(Key key) const;
    /**
     * Orders keys by their public key at position 0, derived with the parse's private keys; a key
     * without one orders first, two such keys by their public text. Compares the alternative that
     * CheckDuplicateKeys has selected (the first outside it).
     */
    bool KeyCompare(Key a, Key b) const;

    template <typename I>
    std::optional<Key> KeyFromBytes(I first, I last) const
    {
        assert(m_in);
        std::unique_ptr<PubkeyProvider> expr;
        if (miniscript::IsTapscript(m_ms_ctx)) {
            if (std::distance(first, last) != 32) return std::nullopt;
            const XOnlyPubKey xonly{std::span<const unsigned char>{&*first, 32}};
            expr = InferXOnlyKeyExpression(xonly, *m_in);
        } else {
            CPubKey pubkey;
            pubkey.Set(first, last);
            expr = InferKeyExpression(pubkey, ParseScriptContext::P2WSH, *m_in);
        }
        return AddInferredKey(std::move(expr));
    }

    template <typename I>
    std::optional<Key> KeyFromHashBytes(I first, I last) const
    {
        assert(m_in);
        if (std::distance(first, last) != 20) return std::nullopt;
        uint160 hash;
        std::copy(first, last, hash.begin());
        CPubKey pubkey;
        if (!m_in->GetPubKey(CKeyID{hash}, pubkey)) return std::nullopt;
        return AddInferredKey(InferKeyExpression(pubkey, KeyContext(), *m_in));
    }

    miniscript::MiniscriptContext MsContext() const { return m_ms_ctx; }

    /**
     * The duplicate-key check of a parsed tree, once per multipath alternative (an entry with one
     * alternative stands for all; unaligned counts check the first only): a tree is marked when
     * any alternative repeats a key.
     */
    void CheckDuplicateKeys(const miniscript::Node<Key>& node) const;

    /** One entry per key, in reading order; the caller takes the expressions out after the parse. */
    mutable std::vector<std::vector<std::unique_ptr<PubkeyProvider>>> m_keys;
    /** The message of the last key text that failed. */
    mutable std::string m_key_error;

private:
    /** What KeyCompare orders by: the key at position 0, else the public text. */
    struct ComparedKey {
        std::optional<CPubKey> pubkey;
        std::string text;
    };

    std::optional<Key> AddInferredKey(std::unique_ptr<PubkeyProvider> expr) const;
    /** The descriptor context the keys stand in. */
    ParseScriptContext KeyContext() const
    {
        return miniscript::IsTapscript(m_ms_ctx) ? ParseScriptContext::P2TR : ParseScriptContext::P2WSH;
    }
    const ComparedKey& Compared(Key key) const;

    FlatSigningProvider* m_out;
    const SigningProvider* m_in;
    const miniscript::MiniscriptContext m_ms_ctx;
    uint32_t& m_key_counter;
    /** The alternative KeyCompare reads, and each entry's figures for it, computed once. */
    mutable size_t m_compare_alternative{0};
    mutable std::vector<std::optional<ComparedKey>> m_compared;
};

class StringMaker
{
public:
    StringMaker(const SigningProvider* arg, const std::vector<std::unique_ptr<PubkeyProvider>>& pubkeys,
                DescriptorImpl::TextKind type, const DescriptorCache* cache)
        : m_arg{arg}, m_pubkeys{pubkeys}, m_type{type}, m_cache{cache} {}

    /** Nothing when a NORMALIZED text cannot be made; has_priv_key is only ever set, never cleared. */
    std::optional<std::string> KeyToText(uint32_t key, bool& has_priv_key) const;

private:
    const SigningProvider* m_arg;
    const std::vector<std::unique_ptr<PubkeyProvider>>& m_pubkeys;
    DescriptorImpl::TextKind m_type;
    const DescriptorCache* m_cache;
};

class ScriptMaker
{
public:
    ScriptMaker(const std::vector<CPubKey>& pubkeys, miniscript::MiniscriptContext ms_ctx) : m_pubkeys{pubkeys}, m_ms_ctx{ms_ctx} {}

    /** The serialized key under P2WSH, its 32-byte x under TAPSCRIPT. */
    std::vector<unsigned char> KeyBytes(uint32_t key) const;
    /** HASH160 of KeyBytes. */
    std::vector<unsigned char> KeyHashBytes(uint32_t key) const;
    miniscript::MiniscriptContext MsContext() const { return m_ms_ctx; }

private:
    const std::vector<CPubKey>& m_pubkeys;
    const miniscript::MiniscriptContext m_ms_ctx;
};

#endif // ZELTAR_SCRIPT_DESCRIPTOR_KEY_CONTEXTS_H
