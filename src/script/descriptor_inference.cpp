/*
 * Works backwards from an output script to a descriptor, asking the signing provider for the keys,
 * scripts and taproot trees that the script only commits to. InferDescriptor starts
 * InferScriptDescriptor at the top level, which tries the specific forms first and falls back to
 * addr() or raw(). Script hashes and taproot leaves recurse into it with a narrower context, which
 * decides the forms and key encodings allowed there. A null from an inner level makes the
 * enclosing form fail too, so the outer script ends in a less specific descriptor, not in a partly
 * inferred one.
 */
#include <script/descriptor_inference.h>

#include <addresstype.h>
#include <crypto/ripemd160.h>
#include <script/descriptor_impl.h>
#include <script/descriptor_key_contexts.h>
#include <script/descriptor_miniscript.h>
#include <script/interpreter.h>
#include <script/keyorigin.h>
#include <script/miniscript_decoder.h>
#include <script/solver.h>
#include <script/taproot_builder.h>

#include <utility>
#include <vector>

namespace {

/** The constant key, inside an origin wrapper when one of ids (tried in order) has a known origin. */
std::unique_ptr<PubkeyProvider> WithKnownOrigin(std::unique_ptr<PubkeyProvider> key, const std::vector<CKeyID>& ids,
                                                const SigningProvider& provider)
{
    for (const CKeyID& id : ids) {
        // Declared inside the loop so that a failed lookup cannot leave data behind for the next
        // id.
        KeyOrigin origin;
        if (provider.GetKeyOrigin(id, origin)) {
            // The first match ends the search, which it must, because key has been moved from.
            // With apostrophe false, hardened steps are written with h.
            return std::make_unique<OriginPubkeyProvider>(0, std::move(origin), std::move(key), /*apostrophe=*/false);
        }
    }
    return key;
}

} // namespace

std::unique_ptr<PubkeyProvider> InferKeyExpression(const CPubKey& key, ParseScriptContext ctx, const SigningProvider& provider)
{
    // A key off the curve would print as a key expression that no parser takes back.
    if (!key.IsFullyValid()) return nullptr;
    // Reading the first byte relies on the validity check above, which an empty key does not pass.
    const unsigned char header{key[0]};
    const bool uncompressed_allowed{ctx == ParseScriptContext::TOP || ctx == ParseScriptContext::P2SH};
    // Hybrid keys, with header 0x06 or 0x07, can pass the curve check and are turned away here. A
    // 0x04 key passes at TOP but gives null in P2WSH, where keys have to be compressed.
    if (header != 0x02 && header != 0x03 && !(header == 0x04 && uncompressed_allowed)) return nullptr;
    return WithKnownOrigin(std::make_unique<ConstPubkeyProvider>(0, key, /*xonly=*/false), {key.GetID()}, provider);
}

std::unique_ptr<PubkeyProvider> InferXOnlyKeyExpression(const XOnlyPubKey& key, const SigningProvider& provider)
{
    // An x-only key has lost its parity, and the provider files origins under the hash of a full
    // key, so the ids of both candidates are tried. The even form is just a way to store x.
    return WithKnownOrigin(std::make_unique<ConstPubkeyProvider>(0, key.ToEvenCPubKey(), /*xonly=*/true), key.CandidateKeyIDs(), provider);
}

namespace {

using Solutions = std::vector<std::vector<unsigned char>>;

/** pk() over the x of 20 <x> ac, or multi_a() in script order; null for any other leaf. */
std::unique_ptr<DescriptorImpl> InferTapscriptKeyForms(const CScript& script, const SigningProvider& provider)
{
    // The size test comes first, so the fixed indexes are in range: push byte at 0, x at 1 to 32,
    // opcode at 33.
    if (script.size() == 34 && script[0] == 32 && script[33] == OP_CHECKSIG) {
        const XOnlyPubKey key{std::span<const unsigned char>{script.data() + 1, 32}};
        return std::make_unique<PKDescriptor>(InferXOnlyKeyExpression(key, provider), /*xonly=*/true);
    }
    const auto match = MatchTapscriptMultisig(script);
    if (!match) return nullptr;
    std::vector<std::unique_ptr<PubkeyProvider>> keys;
    keys.reserve(match->second.size());
    for (const auto& key_bytes : match->second) {
        // XOnlyPubKey takes exactly 32 bytes, so any other length must be rejected before it is
        // built.
        if (key_bytes.size() != 32) return nullptr;
        keys.push_back(InferXOnlyKeyExpression(XOnlyPubKey{key_bytes}, provider));
    }
    return std::make_unique<MultiADescriptor>(match->first, std::move(keys));
}

/** tr() from the spend data of the output key, else rawtr() of a valid output key; null otherwise. */
std::unique_ptr<DescriptorImpl> InferTaproot(const XOnlyPubKey& output_key, const SigningProvider& provider)
{
    TaprootSpendInfo spend;
    if (provider.GetTaprootSpendData(output_key, spend)) {
        // An empty but present list is a success: the loop is skipped and the result is a tr()
        // with only its internal key.
        if (const auto leaves = ReconstructTaprootTree(spend, output_key)) {
            std::vector<std::unique_ptr<DescriptorImpl>> subs;
            std::vector<int> depths;
            bool complete{true};
            for (const auto& [depth, leaf_script, leaf_version] : *leaves) {
                // TRDescriptor stores a depth and a sub-descriptor per leaf but no leaf version,
                // so another version could not be expressed.
                if (leaf_version != TAPROOT_LEAF_TAPSCRIPT) {
                    complete = false;
                    break;
                }
                CScript leaf;
                leaf.insert(leaf.end(), leaf_script.begin(), leaf_script.end());
                auto sub = InferScriptDescriptor(leaf, ParseScriptContext::P2TR, provider);
                // One unknown leaf drops the whole tree, since a tr() without it would describe a
                // different output key.
                if (!sub) {
                    complete = false;
                    break;
                }
                // Both lists grow together, keeping leaf i and depth i paired as TRDescriptor
                // requires.
                subs.push_back(std::move(sub));
                depths.push_back(depth);
            }
            if (complete) {
                return std::make_unique<TRDescriptor>(InferXOnlyKeyExpression(spend.internal_key, provider), std::move(subs), std::move(depths));
            }
        }
    }
    // An output key off the curve gives null here, and InferScriptDescriptor then goes on to
    // addr() or raw().
    if (output_key.IsFullyValid()) return std::make_unique<RawTRDescriptor>(InferXOnlyKeyExpression(output_key, provider));
    return nullptr;
}

/** The fixed forms that ClassifyOutputScript recognises; null when none fits in ctx. */
std::unique_ptr<DescriptorImpl> InferClassified(const CScript& script, ParseScriptContext ctx, const SigningProvider& provider)
{
    using enum ParseScriptContext;
    Solutions sol;
    const OutputScriptKind kind{ClassifyOutputScript(script, sol)};
    // P2TR is left out because its keys are x-only and handled by InferTapscriptKeyForms.
    const bool key_context{ctx == TOP || ctx == P2SH || ctx == P2WSH};
    // The key of a key hash, inferred for the context it will stand in.
    const auto key_of_hash = [&](const std::vector<unsigned char>& hash, ParseScriptContext key_ctx) -> std::unique_ptr<PubkeyProvider> {
        CPubKey pubkey;
        // A hash does not reveal its key, so without the provider's help the form is given up.
        if (!provider.GetPubKey(CKeyID{uint160{hash}}, pubkey)) return nullptr;
        return InferKeyExpression(pubkey, key_ctx, provider);
    };
    switch (kind) {
    case OutputScriptKind::PUBKEY:
        if (!key_context) break;
        if (auto key = InferKeyExpression(CPubKey{sol[0]}, ctx, provider)) return std::make_unique<PKDescriptor>(std::move(key));
        break;
    case OutputScriptKind::PUBKEYHASH:
        if (!key_context) break;
        if (auto key = key_of_hash(sol[0], ctx)) return std::make_unique<PKHDescriptor>(std::move(key));
        break;
    case OutputScriptKind::WITNESS_V0_KEYHASH:
        if (ctx != TOP && ctx != P2SH) break;
        // Passes P2WPKH, not ctx: at TOP or P2SH an uncompressed key would be accepted, but a
        // witness key hash needs a compressed one.
        if (auto key = key_of_hash(sol[0], P2WPKH)) return std::make_unique<WPKHDescriptor>(std::move(key));
        break;
    case OutputScriptKind::MULTISIG: {
        if (!key_context) break;
        std::vector<std::unique_ptr<PubkeyProvider>> keys;
        // The first solution is the threshold and the last the key count, so the keys lie between.
        // For 2-of-3 there are 5 solutions and i runs from 1 to 3. A refused key ends the loop
        // early, and the sum below, such as 1 + 2 against 5, no longer matches.
        for (size_t i = 1; i + 1 < sol.size(); ++i) {
            auto key = InferKeyExpression(CPubKey{sol[i]}, ctx, provider);
            if (!key) break;
            keys.push_back(std::move(key));
        }
        if (keys.size() + 2 == sol.size()) return std::make_unique<MultisigDescriptor>(static_cast<int>(sol[0][0]), std::move(keys));
        break;
    }
    case OutputScriptKind::SCRIPTHASH: {
        // sh() is allowed only at the top, which also bounds the recursion: sh(), then wsh(), then
        // the inner script.
        if (ctx != TOP) break;
        CScript redeem;
        if (!provider.GetCScript(CScriptID{uint160{sol[0]}}, redeem)) break;
        if (auto sub = InferScriptDescriptor(redeem, P2SH, provider)) return std::make_unique<SHDescriptor>(std::move(sub));
        break;
    }
    case OutputScriptKind::WITNESS_V0_SCRIPTHASH: {
        if (ctx != TOP && ctx != P2SH) break;
        uint160 id;
        // The provider finds scripts by RIPEMD-160 of SHA-256. The output already holds the
        // SHA-256, so one more hash gives the id.
        CRIPEMD160().Write(sol[0].data(), sol[0].size()).Finalize(id.begin());
        CScript witness_script;
        if (!provider.GetCScript(CScriptID{id}, witness_script)) break;
        if (auto sub = InferScriptDescriptor(witness_script, P2WSH, provider)) return std::make_unique<WSHDescriptor>(std::move(sub));
        break;
    }
    case OutputScriptKind::WITNESS_V1_TAPROOT:
        // Taproot rules do not apply to a program wrapped in P2SH, so the form is accepted only as
        // the output itself.
        if (ctx != TOP) break;
        return InferTaproot(XOnlyPubKey{sol[0]}, provider);
    default:
        break;
    }
    return nullptr;
}

} // namespace

std::unique_ptr<DescriptorImpl> InferScriptDescriptor(const CScript& script, ParseScriptContext ctx, const SigningProvider& provider)
{
    using enum ParseScriptContext;
    if (ctx == P2TR) {
        // Tried before miniscript, which can decode these leaves too and would yield a
        // MiniscriptDescriptor instead of the plain pk() or multi_a() node.
        if (auto leaf = InferTapscriptKeyForms(script, provider)) return leaf;
    }
    if (auto classified = InferClassified(script, ctx, provider)) return classified;
    if (ctx == P2WSH || ctx == P2TR) {
        // No other form is tried after miniscript: its keys had to be known to decode it.
        uint32_t key_counter{0};
        const KeyParser parser{nullptr, &provider, ctx == P2WSH ? miniscript::MiniscriptContext::P2WSH : miniscript::MiniscriptContext::TAPSCRIPT,
                               key_counter};
        auto node = miniscript::NodeFromScript(script, parser);
        // Returning null is final for this script, but the caller can still describe the enclosing
        // output by address.
        if (!node || !node->IsSaneTopLevel()) return nullptr;
        std::vector<std::unique_ptr<PubkeyProvider>> keys;
        keys.reserve(parser.m_keys.size());
        // One script contains one concrete key per position, so the first alternative is enough.
        // It is moved out, and the parser's list is not used afterwards.
        for (auto& alternatives : parser.m_keys) keys.push_back(std::move(alternatives.at(0)));
        return std::make_unique<MiniscriptDescriptor>(std::move(keys), std::move(*node));
    }
    // addr() and raw() stand only at the top level, so an inner script that fits nothing has to
    // fail here.
    if (ctx != TOP) return nullptr;
    CTxDestination dest;
    // The round trip ensures that addr() expands to exactly this script; if the destination
    // encodes differently, raw() keeps the bytes.
    if (ExtractDestination(script, dest) && GetScriptForDestination(dest) == script) return std::make_unique<AddressDescriptor>(std::move(dest));
    return std::make_unique<RawDescriptor>(script);
}

std::unique_ptr<Descriptor> InferDescriptor(const CScript& script, const SigningProvider& provider)
{
    // TOP is the context that ends in raw(), which accepts any script, so the result is never
    // null.
    return InferScriptDescriptor(script, ParseScriptContext::TOP, provider);
}
