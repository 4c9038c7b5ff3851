/*
 * Decodes a script as miniscript and builds the witness items that satisfy it, making signatures
 * on demand. SatisfyWith does the work for both script kinds: the decoder and the decoded node
 * call back into the satisfier for keys, signatures, locks and preimages. Those callbacks read and
 * write the one SignatureData the satisfier refers to, so an attempt that fails can still leave
 * new signatures, key origins and missing key ids there. CreateTapscriptSignature adds the
 * tapscript side, where a signature may need several MuSig2 passes before it exists.
 */
#include <script/signing_satisfiers.h>

#include <script/interpreter.h>
#include <script/miniscript_decoder.h>
#include <script/musig_signing.h>
#include <script/scriptnum.h>
#include <script/signature_creator.h>
#include <script/signature_data.h>
#include <script/signingprovider.h>

#include <map>
#include <set>
#include <utility>

namespace {

using miniscript::Availability;

Availability FindPreimage(const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& preimages, const std::vector<unsigned char>& hash,
                          std::vector<unsigned char>& preimage)
{
    const auto it{preimages.find(hash)};
    if (it == preimages.end()) return Availability::NO;
    preimage = it->second;
    return Availability::YES;
}

template <typename Satisfier>
bool SatisfyWith(const Satisfier& satisfier, const CScript& script, std::vector<std::vector<unsigned char>>& items)
{
    using namespace miniscript::internal;
    // The limit is checked first, so an oversized script costs no splitting or decoding.
    if (script.size() > miniscript::MaxScriptBytes(satisfier.MsContext())) return false;
    const auto opcodes{ScriptToOpcodes(script)};
    if (!opcodes) return false;
    auto position{opcodes->begin()};
    // The decoder advances position, so the test below catches leftovers: a valid expression
    // followed by one extra opcode is refused, since the items would satisfy only the decoded
    // part.
    const auto node{DecodeOpcodes<typename Satisfier::Key>(position, opcodes->end(), satisfier)};
    if (!node || position != opcodes->end()) return false;
    InputResult result{node->ProduceInput(satisfier)};
    // A malleable witness could be changed in flight, and one without a signature by anyone at all.
    if (result.sat.malleable || !result.sat.has_sig) return false;
    // This runs before availability is known. When the function then returns false, items may
    // already hold a stack that cannot be used, so callers must go by the result.
    items = std::move(result.sat.stack);
    return result.sat.available == Availability::YES;
}

} // namespace

// The checker belongs to the same creator that makes the signatures, so lock answers and
// signatures have one source.
bool SigningSatisfierBase::AbsoluteLockMet(uint32_t value) const { return m_creator.Checker().CheckLockTime(CScriptNum{value}); }
bool SigningSatisfierBase::RelativeLockMet(uint32_t value) const { return m_creator.Checker().CheckSequence(CScriptNum{value}); }

Availability SigningSatisfierBase::PreimageSHA256(const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage) const
{
    return FindPreimage(m_sigdata.sha256_preimages, hash, preimage);
}
Availability SigningSatisfierBase::PreimageHASH256(const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage) const
{
    return FindPreimage(m_sigdata.hash256_preimages, hash, preimage);
}
Availability SigningSatisfierBase::PreimageRIPEMD160(const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage) const
{
    return FindPreimage(m_sigdata.ripemd160_preimages, hash, preimage);
}
Availability SigningSatisfierBase::PreimageHASH160(const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage) const
{
    return FindPreimage(m_sigdata.hash160_preimages, hash, preimage);
}

std::optional<CPubKey> SigningSatisfierBase::PubKeyFromHash(std::span<const unsigned char> hash) const
{
    // Both KeyFromHashBytes templates assert the 20-byte length before they call this.
    const CKeyID keyid{uint160{hash}};
    CPubKey pubkey;
    if (LookupSigningPubKey(m_provider, m_sigdata, keyid, pubkey)) return pubkey;
    // A const method can append here because m_sigdata is a reference member; constness does not
    // reach the record behind it.
    m_sigdata.missing_pubkeys.push_back(keyid);
    return std::nullopt;
}

// A failure also leaves its mark in the record: SignForPubKey adds the key id to missing_sigs.
Availability WshSatisfier::MakeSignature(const CPubKey& key, std::vector<unsigned char>& sig) const
{
    return SignForPubKey(m_creator, m_sigdata, m_provider, sig, key, m_witness_script, SigVersion::WITNESS_V0) ? Availability::YES : Availability::NO;
}

Availability TapSatisfier::MakeSignature(const XOnlyPubKey& key, std::vector<unsigned char>& sig) const
{
    return CreateTapscriptSignature(m_creator, m_sigdata, m_provider, sig, key, m_leaf_hash) ? Availability::YES : Availability::NO;
}

bool SatisfyMiniscript(const WshSatisfier& satisfier, const CScript& script, std::vector<std::vector<unsigned char>>& items)
{
    return SatisfyWith(satisfier, script, items);
}

bool SatisfyMiniscript(const TapSatisfier& satisfier, const CScript& script, std::vector<std::vector<unsigned char>>& items)
{
    return SatisfyWith(satisfier, script, items);
}

bool CreateTapscriptSignature(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                              std::vector<unsigned char>& sig_out, const XOnlyPubKey& pubkey, const uint256& leaf_hash)
{
    KeyOrigin origin;
    // The origin is recorded before signing is tried, so it stays in the record even when no
    // signature results. A key without a known origin gets no entry.
    if (provider.FindKeyOriginForXOnly(pubkey, origin)) {
        // For a key in leaves A and B, the first call creates the entry with {A}; the second finds
        // it, keeps the stored origin and only adds B, giving {A, B}.
        const auto [entry, added]{sigdata.taproot_misc_pubkeys.try_emplace(pubkey, std::set<uint256>{leaf_hash}, std::move(origin))};
        if (!added) entry->second.first.insert(leaf_hash);
    }
    // A tapscript signature commits to its leaf hash, so the same key needs a separate signature,
    // and a separate slot, in each leaf.
    const std::pair<XOnlyPubKey, uint256> slot{pubkey, leaf_hash};
    // Looking here first lets a signature made elsewhere count even if the provider lacks the
    // private key.
    if (const auto known{sigdata.taproot_script_sigs.find(slot)}; known != sigdata.taproot_script_sigs.end()) {
        sig_out = known->second;
        return true;
    }
    // Mind the argument order: the leaf hash comes before the null pointer here but after it in
    // the SignMuSig2 call below.
    if (creator.CreateSchnorrSig(provider, sig_out, pubkey, &leaf_hash, nullptr, SigVersion::TAPSCRIPT)) {
        sigdata.taproot_script_sigs[slot] = sig_out;
        return true;
    }
    if (!SignMuSig2(creator, sigdata, provider, sig_out, pubkey, nullptr, &leaf_hash, SigVersion::TAPSCRIPT)) return false;
    // Nonces or partial signatures alone leave no signature for this pass.
    const auto finished{sigdata.taproot_script_sigs.find(slot)};
    if (finished == sigdata.taproot_script_sigs.end()) return false;
    sig_out = finished->second;
    return true;
}
