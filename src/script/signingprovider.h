// Signing providers: what signing, solving and PSBT updating ask about an output (scripts, keys,
// origins, taproot trees, MuSig2 participants) and the store of open MuSig2 session nonces. Flat,
// fillable, hiding and multi providers, and GetKeyForDestination. Only FillableSigningProvider locks
// (its own recursive mutex); callers serialise access to the others and to a shared nonce store.
#ifndef ZELTAR_SCRIPT_SIGNINGPROVIDER_H
#define ZELTAR_SCRIPT_SIGNINGPROVIDER_H

#include <addresstype.h>
#include <key.h>
#include <musig.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <script/taproot_builder.h>
#include <uint256.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

/** Secret nonces of open MuSig2 sessions by session id; owned by whoever signs. */
using MuSig2SessionStore = std::map<uint256, MuSig2SecNonce>;

/** Every lookup writes its output only when it answers true; the bare provider knows nothing. */
class SigningProvider
{
public:
    virtual ~SigningProvider() = default;
    virtual bool GetCScript(const CScriptID& /*scriptid*/, CScript& /*script*/) const { return false; }
    virtual bool HaveCScript(const CScriptID& /*scriptid*/) const { return false; }
    virtual bool GetPubKey(const CKeyID& /*address*/, CPubKey& /*pubkey*/) const { return false; }
    virtual bool GetKey(const CKeyID& /*address*/, CKey& /*key*/) const { return false; }
    virtual bool HaveKey(const CKeyID& /*address*/) const { return false; }
    virtual bool GetKeyOrigin(const CKeyID& /*keyid*/, KeyOrigin& /*info*/) const { return false; }
    virtual bool GetTaprootSpendData(const XOnlyPubKey& /*output_key*/, TaprootSpendInfo& /*spenddata*/) const { return false; }
    virtual bool GetTaprootBuilder(const XOnlyPubKey& /*output_key*/, TaprootBuilder& /*builder*/) const { return false; }
    virtual std::vector<CPubKey> GetMuSig2ParticipantPubkeys(const CPubKey& /*pubkey*/) const { return {}; }
    virtual std::map<CPubKey, std::vector<CPubKey>> GetAllMuSig2ParticipantPubkeys() const { return {}; }
    /**
     * Keeps the secret nonce of a new session. False when it was not kept (no store, or the id
     * already holds a nonce, which stays): the caller must then not hand out the public nonce.
     */
    virtual bool SetMuSig2SecNonce(const uint256& /*session_id*/, MuSig2SecNonce&& /*nonce*/) const { return false; }
    virtual std::optional<std::reference_wrapper<MuSig2SecNonce>> GetMuSig2SecNonce(const uint256& /*session_id*/) const { return std::nullopt; }
    virtual void DeleteMuSig2Session(const uint256& /*session_id*/) const {}

    /** Each tries the even-Y key's id first, then the odd-Y one. */
    bool FindPubKeyForXOnly(const XOnlyPubKey& pubkey, CPubKey& out) const;
    bool FindKeyForXOnly(const XOnlyPubKey& pubkey, CKey& key) const;
    bool FindKeyOriginForXOnly(const XOnlyPubKey& pubkey, KeyOrigin& info) const;
};

/** The shared provider that knows nothing; safe to use during static initialisation. */
extern const SigningProvider& EMPTY_SIGNING_PROVIDER;

class HidingSigningProvider : public SigningProvider
{
public:
    /** inner is not owned and must outlive this wrapper. */
    HidingSigningProvider(const SigningProvider* inner, bool hide_private_keys, bool hide_origins)
        : hide_private_keys{hide_private_keys}, hide_origins{hide_origins}, inner{inner} {}

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOrigin& info) const override;
    bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendInfo& spenddata) const override;
    bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
    std::vector<CPubKey> GetMuSig2ParticipantPubkeys(const CPubKey& pubkey) const override;
    std::map<CPubKey, std::vector<CPubKey>> GetAllMuSig2ParticipantPubkeys() const override;
    bool SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const override;
    std::optional<std::reference_wrapper<MuSig2SecNonce>> GetMuSig2SecNonce(const uint256& session_id) const override;
    void DeleteMuSig2Session(const uint256& session_id) const override;

private:
    const bool hide_private_keys;
    const bool hide_origins;
    const SigningProvider* inner;
};

/** Plain maps, merged together by moving entries. Copies share the session store. */
struct FlatSigningProvider final : public SigningProvider {
    std::map<CScriptID, CScript> scripts;
    std::map<CKeyID, CPubKey> pubkeys;
    std::map<CKeyID, std::pair<CPubKey, KeyOrigin>> origins;
    std::map<CKeyID, CKey> keys;
    /** Output key to the complete, finished builder that made it. */
    std::map<XOnlyPubKey, TaprootBuilder> taproot_trees;
    std::map<CPubKey, std::vector<CPubKey>> musig2_participants;
    /** Not owned; null when no MuSig2 signing is to happen. */
    MuSig2SessionStore* musig2_nonces{nullptr};

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOrigin& info) const override;
    bool HaveKey(const CKeyID& keyid) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendInfo& spenddata) const override;
    bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
    std::vector<CPubKey> GetMuSig2ParticipantPubkeys(const CPubKey& pubkey) const override;
    std::map<CPubKey, std::vector<CPubKey>> GetAllMuSig2ParticipantPubkeys() const override;
    bool SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const override;
    std::optional<std::reference_wrapper<MuSig2SecNonce>> GetMuSig2SecNonce(const uint256& session_id) const override;
    void DeleteMuSig2Session(const uint256& session_id) const override;

    /** Moves every entry we lack out of other; on a collision ours stays and other keeps its own. */
    FlatSigningProvider& Merge(FlatSigningProvider&& other);
};

/** Keys and scripts that can be added to, guarded by cs_keys (recursive). */
class FillableSigningProvider : public SigningProvider
{
protected:
    using KeyMap = std::map<CKeyID, CKey>;
    using ScriptMap = std::map<CScriptID, CScript>;

    mutable std::recursive_mutex cs_keys;
    KeyMap mapKeys;
    ScriptMap mapRedeemScripts;

    /** A compressed key's P2WPKH script, stored without the size check. Caller holds cs_keys. */
    void LearnImpliedScripts(const CPubKey& pubkey);

public:
    virtual bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey);
    virtual bool AddKey(const CKey& key) { return AddKeyPubKey(key, key.GetPubKey()); }
    virtual std::set<CKeyID> GetKeys() const;
    /** False, with an error log line and nothing stored, for a script over 520 bytes; replaces otherwise. */
    virtual bool AddCScript(const CScript& redeemScript);
    virtual std::set<CScriptID> GetCScripts() const;

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool HaveCScript(const CScriptID& scriptid) const override;
    bool GetPubKey(const CKeyID& address, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& address, CKey& key) const override;
    bool HaveKey(const CKeyID& address) const override;
};

/** Owned providers asked in order; the first that answers wins. */
class MultiSigningProvider : public SigningProvider
{
public:
    void AppendProvider(std::unique_ptr<SigningProvider> provider) { m_providers.push_back(std::move(provider)); }

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOrigin& info) const override;
    bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendInfo& spenddata) const override;
    bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;

private:
    std::vector<std::unique_ptr<SigningProvider>> m_providers;
};

/** The one key an address stands for, or the null id (a script tree, an unknown wrapper, ...). */
CKeyID GetKeyForDestination(const SigningProvider& store, const CTxDestination& dest);

#endif // ZELTAR_SCRIPT_SIGNINGPROVIDER_H
