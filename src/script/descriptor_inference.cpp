#include <script/descriptor_inference.h>

#include <script/keyorigin.h>

#include <utility>

namespace {

/** The constant key, inside an origin wrapper when one of ids (tried in order) has a known origin. */
std::unique_ptr<PubkeyProvider> WithKnownOrigin(std::unique_ptr<PubkeyProvider> key, const std::vector<CKeyID>& ids,
                                                const SigningProvider& provider)
{
    for (const CKeyID& id : ids) {
        KeyOrigin origin;
        if (provider.GetKeyOrigin(id, origin)) {
            return std::make_unique<OriginPubkeyProvider>(0, std::move(origin), std::move(key), /*apostrophe=*/false);
        }
    }
    return key;
}

} // namespace

std::unique_ptr<PubkeyProvider> InferKeyExpression(const CPubKey& key, ParseScriptContext ctx, const SigningProvider& provider)
{
    if (!key.IsValid()) return nullptr;
    const unsigned char header{key[0]};
    const bool uncompressed_allowed{ctx == ParseScriptContext::TOP || ctx == ParseScriptContext::P2SH};
    if (header != 0x02 && header != 0x03 && !(header == 0x04 && uncompressed_allowed)) return nullptr;
    return WithKnownOrigin(std::make_unique<ConstPubkeyProvider>(0, key, /*xonly=*/false), {key.GetID()}, provider);
}

std::unique_ptr<PubkeyProvider> InferXOnlyKeyExpression(const XOnlyPubKey& key, const SigningProvider& provider)
{
    return WithKnownOrigin(std::make_unique<ConstPubkeyProvider>(0, key.ToEvenCPubKey(), /*xonly=*/true), key.CandidateKeyIDs(), provider);
}
