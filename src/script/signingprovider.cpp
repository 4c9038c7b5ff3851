/*
 * Answers a signer's lookups for keys, scripts, key origins, taproot trees and MuSig2 nonces from
 * several kinds of provider. One wraps another provider and can withhold private keys and origins,
 * one reads plain maps, one fills its maps under a lock, and one asks a list of providers in turn.
 * The x-only lookups of the base class are built on the lookups by key id, so they follow whatever
 * the concrete provider answers. A bool lookup returns false on a miss, and GetKeyForDestination
 * uses these lookups to lead an address back to one key id.
 */
#include <script/signingprovider.h>

#include <logging.h>
#include <script/script.h>
#include <script/solver.h>

#include <variant>

namespace {

// Constant initialization lets static objects in other source files use the empty provider during
// their own construction, whatever the start-up order.
constinit const SigningProvider g_empty_signing_provider{};

// The value is copied, so out does not depend on later changes to the map; on a miss it keeps its
// old content.
template <typename Map, typename Key, typename Value>
bool LookupInMap(const Map& map, const Key& key, Value& out)
{
    const auto it{map.find(key)};
    if (it == map.end()) return false;
    out = it->second;
    return true;
}

/** Tries each candidate id of the x-only key in order until one lookup answers. */
template <typename Out, typename Lookup>
bool FirstCandidate(const XOnlyPubKey& pubkey, Out& out, Lookup lookup)
{
    // An x-only key has lost the parity of y, so its compressed form may start with 02 or 03. Key
    // ids hash that first byte too, which is why one x-only key has more than one candidate id.
    for (const CKeyID& id : pubkey.CandidateKeyIDs()) {
        if (lookup(id, out)) return true;
    }
    return false;
}

} // namespace

const SigningProvider& EMPTY_SIGNING_PROVIDER{g_empty_signing_provider};

// Returns the full key as the provider stores it, so the caller regains the parity byte that the
// x-only form dropped.
bool SigningProvider::FindPubKeyForXOnly(const XOnlyPubKey& pubkey, CPubKey& out) const
{
    return FirstCandidate(pubkey, out, [this](const CKeyID& id, CPubKey& o) { return GetPubKey(id, o); });
}

bool SigningProvider::FindKeyForXOnly(const XOnlyPubKey& pubkey, CKey& key) const
{
    // The search goes through GetKey, so a provider that hides its private keys hides them from
    // x-only lookups as well.
    return FirstCandidate(pubkey, key, [this](const CKeyID& id, CKey& o) { return GetKey(id, o); });
}

bool SigningProvider::FindKeyOriginForXOnly(const XOnlyPubKey& pubkey, KeyOrigin& info) const
{
    return FirstCandidate(pubkey, info, [this](const CKeyID& id, KeyOrigin& o) { return GetKeyOrigin(id, o); });
}

// HidingSigningProvider

bool HidingSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const { return inner->GetCScript(scriptid, script); }
// Scripts and public keys are forwarded whatever the two hide flags say.
bool HidingSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const { return inner->GetPubKey(keyid, pubkey); }
bool HidingSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const
{
    // A hidden key looks exactly like a key the inner provider does not hold; callers cannot tell
    // the two apart.
    if (hide_private_keys) return false;
    return inner->GetKey(keyid, key);
}
bool HidingSigningProvider::GetKeyOrigin(const CKeyID& keyid, KeyOrigin& info) const
{
    if (hide_origins) return false;
    return inner->GetKeyOrigin(keyid, info);
}
bool HidingSigningProvider::GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendInfo& spenddata) const
{
    return inner->GetTaprootSpendData(output_key, spenddata);
}
bool HidingSigningProvider::GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return inner->GetTaprootBuilder(output_key, builder);
}
std::vector<CPubKey> HidingSigningProvider::GetMuSig2ParticipantPubkeys(const CPubKey& pubkey) const
{
    // Participants are withheld under the origin flag. The empty list is also what
    // FlatSigningProvider gives for an unknown aggregate key.
    if (hide_origins) return {};
    return inner->GetMuSig2ParticipantPubkeys(pubkey);
}
std::map<CPubKey, std::vector<CPubKey>> HidingSigningProvider::GetAllMuSig2ParticipantPubkeys() const
{
    return inner->GetAllMuSig2ParticipantPubkeys();
}
// Nonces live in the inner provider, and ownership passes on to it. The hide flags play no part,
// so a session started through this wrapper can be continued through it.
bool HidingSigningProvider::SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const
{
    return inner->SetMuSig2SecNonce(session_id, std::move(nonce));
}
std::optional<std::reference_wrapper<MuSig2SecNonce>> HidingSigningProvider::GetMuSig2SecNonce(const uint256& session_id) const
{
    return inner->GetMuSig2SecNonce(session_id);
}
void HidingSigningProvider::DeleteMuSig2Session(const uint256& session_id) const { inner->DeleteMuSig2Session(session_id); }

// FlatSigningProvider

bool FlatSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const { return LookupInMap(scripts, scriptid, script); }
bool FlatSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const { return LookupInMap(pubkeys, keyid, pubkey); }
bool FlatSigningProvider::GetKeyOrigin(const CKeyID& keyid, KeyOrigin& info) const
{
    // An entry of origins is a pair whose second half is the origin, so LookupInMap, which copies
    // the whole value, does not fit here.
    const auto it{origins.find(keyid)};
    if (it == origins.end()) return false;
    info = it->second.second;
    return true;
}
// Answers without copying the private key out of the map.
bool FlatSigningProvider::HaveKey(const CKeyID& keyid) const { return keys.contains(keyid); }
bool FlatSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const { return LookupInMap(keys, keyid, key); }
bool FlatSigningProvider::GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendInfo& spenddata) const
{
    const auto it{taproot_trees.find(output_key)};
    if (it == taproot_trees.end()) return false;
    // The spend data is computed from the stored tree on each call; nothing is cached.
    spenddata = it->second.MakeSpendInfo();
    return true;
}
bool FlatSigningProvider::GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return LookupInMap(taproot_trees, output_key, builder);
}
std::vector<CPubKey> FlatSigningProvider::GetMuSig2ParticipantPubkeys(const CPubKey& pubkey) const
{
    std::vector<CPubKey> participants;
    // The result can be ignored: on a miss the list simply stays empty, which is how an unknown
    // aggregate key is reported.
    LookupInMap(musig2_participants, pubkey, participants);
    return participants;
}
std::map<CPubKey, std::vector<CPubKey>> FlatSigningProvider::GetAllMuSig2ParticipantPubkeys() const { return musig2_participants; }

// A const method can store here because musig2_nonces only points to the map. False means that
// there is no map or that the session already has a nonce; in both cases the caller's nonce has
// not been moved from.
bool FlatSigningProvider::SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const
{
    if (!musig2_nonces) return false;
    // One nonce per session: a second one must never replace a nonce that may already have been shared.
    return musig2_nonces->try_emplace(session_id, std::move(nonce)).second;
}

// Hands out the stored nonce itself, not a copy, so the caller works on the one in the map. The
// reference ends with DeleteMuSig2Session for that id.
std::optional<std::reference_wrapper<MuSig2SecNonce>> FlatSigningProvider::GetMuSig2SecNonce(const uint256& session_id) const
{
    if (!musig2_nonces) return std::nullopt;
    const auto it{musig2_nonces->find(session_id)};
    if (it == musig2_nonces->end()) return std::nullopt;
    return std::ref(it->second);
}

void FlatSigningProvider::DeleteMuSig2Session(const uint256& session_id) const
{
    // Deleting an unknown session changes nothing.
    if (musig2_nonces) musig2_nonces->erase(session_id);
}

// Entries already here win: if both sides know an origin for the same key id, ours stays and the
// other one remains behind in other.
FlatSigningProvider& FlatSigningProvider::Merge(FlatSigningProvider&& other)
{
    // std::map::merge relinks nodes: no entry (and no locked-memory key) is copied.
    scripts.merge(other.scripts);
    pubkeys.merge(other.pubkeys);
    keys.merge(other.keys);
    origins.merge(other.origins);
    taproot_trees.merge(other.taproot_trees);
    musig2_participants.merge(other.musig2_participants);
    // The nonce maps are not joined. Only the pointer is taken, and only when this provider has
    // none; both providers then refer to the same map.
    if (!musig2_nonces) musig2_nonces = other.musig2_nonces;
    return *this;
}

// FillableSigningProvider

void FillableSigningProvider::LearnImpliedScripts(const CPubKey& pubkey)
{
    // Takes no lock itself, so the caller must hold cs_keys. Uncompressed keys are skipped because
    // version 0 witness programs are spent with compressed keys only.
    if (!pubkey.IsCompressed()) return;
    const CScript script{GetScriptForDestination(WitnessV0KeyHash{pubkey})};
    // Lets a P2SH address wrapping the key's P2WPKH script lead back to the key.
    mapRedeemScripts[CScriptID{script}] = script;
}

bool FillableSigningProvider::AddKeyPubKey(const CKey& key, const CPubKey& pubkey)
{
    // The key and its implied script are added under one lock, so no reader sees the first without
    // the second. The key is filed under the id of pubkey, and GetPubKey later derives the public
    // key from it, so the two arguments must belong together.
    std::lock_guard lock{cs_keys};
    mapKeys[pubkey.GetID()] = key;
    LearnImpliedScripts(pubkey);
    return true;
}

std::set<CKeyID> FillableSigningProvider::GetKeys() const
{
    std::lock_guard lock{cs_keys};
    std::set<CKeyID> ids;
    // The entries come in ascending order, so the end of the set is the right hint and each
    // insertion is cheap. The result is a snapshot that later additions do not change.
    for (const auto& entry : mapKeys) ids.insert(ids.end(), entry.first);
    return ids;
}

bool FillableSigningProvider::AddCScript(const CScript& redeemScript)
{
    // Spending P2SH pushes the redeem script as a single stack element, so a script above the
    // element limit could not be spent that way. A script of exactly the limit is accepted: 520
    // bytes pass, 521 do not.
    if (redeemScript.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        LogError("FillableSigningProvider::AddCScript(): redeemScripts > %i bytes are invalid\n", MAX_SCRIPT_ELEMENT_SIZE);
        return false;
    }
    std::lock_guard lock{cs_keys};
    mapRedeemScripts[CScriptID{redeemScript}] = redeemScript;
    return true;
}

std::set<CScriptID> FillableSigningProvider::GetCScripts() const
{
    std::lock_guard lock{cs_keys};
    std::set<CScriptID> ids;
    for (const auto& entry : mapRedeemScripts) ids.insert(ids.end(), entry.first);
    return ids;
}

bool FillableSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const
{
    std::lock_guard lock{cs_keys};
    return LookupInMap(mapRedeemScripts, scriptid, script);
}

bool FillableSigningProvider::HaveCScript(const CScriptID& scriptid) const
{
    std::lock_guard lock{cs_keys};
    return mapRedeemScripts.contains(scriptid);
}

bool FillableSigningProvider::GetPubKey(const CKeyID& address, CPubKey& pubkey) const
{
    // The public key is derived from the private key, so this provider knows only public keys
    // whose private key it holds. GetKey does the locking, so none is taken here.
    CKey key;
    if (!GetKey(address, key)) return false;
    pubkey = key.GetPubKey();
    return true;
}

bool FillableSigningProvider::GetKey(const CKeyID& address, CKey& key) const
{
    std::lock_guard lock{cs_keys};
    return LookupInMap(mapKeys, address, key);
}

bool FillableSigningProvider::HaveKey(const CKeyID& address) const
{
    std::lock_guard lock{cs_keys};
    return mapKeys.contains(address);
}

// MultiSigningProvider

namespace {

// The order of the list decides: the first provider that answers ends the search and later ones
// are not asked. An empty list gives false.
template <typename Lookup>
bool AskInTurn(const std::vector<std::unique_ptr<SigningProvider>>& providers, Lookup lookup)
{
    for (const auto& provider : providers) {
        if (lookup(*provider)) return true;
    }
    return false;
}

} // namespace

bool MultiSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const
{
    return AskInTurn(m_providers, [&](const SigningProvider& p) { return p.GetCScript(scriptid, script); });
}
bool MultiSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    return AskInTurn(m_providers, [&](const SigningProvider& p) { return p.GetPubKey(keyid, pubkey); });
}
bool MultiSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const
{
    // A provider that hides its private keys answers no, and the search moves on to the next one.
    return AskInTurn(m_providers, [&](const SigningProvider& p) { return p.GetKey(keyid, key); });
}
bool MultiSigningProvider::GetKeyOrigin(const CKeyID& keyid, KeyOrigin& info) const
{
    return AskInTurn(m_providers, [&](const SigningProvider& p) { return p.GetKeyOrigin(keyid, info); });
}
bool MultiSigningProvider::GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendInfo& spenddata) const
{
    return AskInTurn(m_providers, [&](const SigningProvider& p) { return p.GetTaprootSpendData(output_key, spenddata); });
}
bool MultiSigningProvider::GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return AskInTurn(m_providers, [&](const SigningProvider& p) { return p.GetTaprootBuilder(output_key, builder); });
}

// The null id means that no single key was found, so callers must test for it before using the
// result.
CKeyID GetKeyForDestination(const SigningProvider& store, const CTxDestination& dest)
{
    // These two address kinds carry the key hash themselves, so the store is not asked and a
    // returned id does not show that it holds the key.
    if (const auto* pkhash = std::get_if<PKHash>(&dest)) return ToKeyID(*pkhash);
    if (const auto* wpkhash = std::get_if<WitnessV0KeyHash>(&dest)) return ToKeyID(*wpkhash);
    if (const auto* script_hash = std::get_if<ScriptHash>(&dest)) {
        CScript script;
        CTxDestination inner;
        // A P2SH address shows only a script hash, so the store must supply the script. Just a
        // wrapped P2WPKH leads to a key; a wrapped multisig, for instance, ends in the null id.
        // FillableSigningProvider knows the wrapped script of each compressed key added to it
        // through LearnImpliedScripts.
        if (store.GetCScript(ToScriptID(*script_hash), script) && ExtractDestination(script, inner)) {
            if (const auto* inner_wpkh = std::get_if<WitnessV0KeyHash>(&inner)) return ToKeyID(*inner_wpkh);
        }
        return CKeyID{};
    }
    if (const auto* taproot = std::get_if<WitnessV1Taproot>(&dest)) {
        TaprootSpendInfo spenddata;
        CPubKey pubkey;
        // Only an output without a script tree counts as belonging to one key: a merkle root means
        // other spending paths exist, so the result is the null id. The id is that of the internal
        // key, not of the output key in the address. If the store holds it as 03 || x, the id is
        // the hash of those 33 bytes.
        if (store.GetTaprootSpendData(*taproot, spenddata) && !spenddata.internal_key.IsNull() && spenddata.merkle_root.IsNull() &&
            store.FindPubKeyForXOnly(spenddata.internal_key, pubkey)) {
            return pubkey.GetID();
        }
    }
    return CKeyID{};
}
