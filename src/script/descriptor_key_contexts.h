// Key contexts of miniscript inside descriptors: a tree's key indexes turned into key text
// (StringMaker) and into script key bytes (ScriptMaker). Built for one printing or one script;
// they hold references only.
#ifndef ZELTAR_SCRIPT_DESCRIPTOR_KEY_CONTEXTS_H
#define ZELTAR_SCRIPT_DESCRIPTOR_KEY_CONTEXTS_H

#include <pubkey.h>
#include <script/descriptor_cache.h>
#include <script/descriptor_impl.h>
#include <script/descriptor_keys.h>
#include <script/miniscript_type.h>
#include <script/signingprovider.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
