#include <script/signature_creator.h>

#include <key.h>
#include <musig.h>
#include <script/signature_data.h>
#include <script/signingprovider.h>
#include <util/check.h>

#include <algorithm>

// Without precomputed data this creator serves BASE and WITNESS_V0 only: TaprootSigHash returns
// nothing while m_txdata is null, so Schnorr and MuSig2 calls fail. The checker is built from
// m_txto, nIn and amount, which works because the class declares those members before it; moving
// checker ahead of them would make it read uninitialised values.
MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount_in,
                                                                       int hash_type)
    : m_txto{tx}, nIn{input_idx}, nHashType{hash_type}, amount{amount_in},
      checker{&m_txto, nIn, amount, MissingDataBehavior::FAIL_CHECK}, m_txdata{nullptr}
{
}

// A null txdata is allowed and gives the same checker as the constructor above. The choice tests
// the parameter, not m_txdata, because m_txdata is declared after checker and is not yet set at
// this point.
MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount_in,
                                                                       const PrecomputedTransactionData* txdata, int hash_type)
    : m_txto{tx}, nIn{input_idx}, nHashType{hash_type}, amount{amount_in},
      checker{txdata ? GenericTransactionSignatureChecker<CMutableTransaction>{&m_txto, nIn, amount, *txdata, MissingDataBehavior::FAIL_CHECK}
                     : GenericTransactionSignatureChecker<CMutableTransaction>{&m_txto, nIn, amount, MissingDataBehavior::FAIL_CHECK}},
      m_txdata{txdata}
{
}

MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount_in,
                                                                       const PrecomputedTransactionData* txdata, int hash_type, bool verified_by_caller)
    : MutableTransactionSignatureCreator{tx, input_idx, amount_in, txdata, hash_type}
{
    // Set in the body because a delegating constructor cannot also initialise members.
    m_verified_by_caller = verified_by_caller;
}

bool MutableTransactionSignatureCreator::CreateSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid,
                                                   const CScript& scriptCode, SigVersion sigversion) const
{
    // BASE and WITNESS_V0 are the two script versions that use ECDSA; taproot callers belong in
    // CreateSchnorrSig.
    Assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0);
    CKey key;
    if (!provider.GetKey(keyid, key)) return false;
    // Version 0 witness rules: compressed keys only, and the amount is signed so it must be a real one.
    if (sigversion == SigVersion::WITNESS_V0 && (!key.IsCompressed() || !MoneyRange(amount))) return false;
    // Only taproot has a default hash type.
    const int hash_type{nHashType == 0 ? 1 : nHashType};
    // The hash commits to the same hash_type that is appended below, so the two agree. With
    // nHashType 0, for example, 1 is hashed and the signature ends in 01; hashing the raw 0 would
    // make the signature fail against its own last byte.
    const uint256 hash{SignatureHash(scriptCode, m_txto, nIn, hash_type, amount, sigversion, m_txdata)};
    // The provider's public key, when it has one, spares the signer computing it for its own check.
    if (m_verified_by_caller) {
        // Skips the signer's own check of the result, so this path is correct only if the caller
        // really verifies every signature before using it.
        if (!key.SignVerifiedByCaller(hash, sig, /*grind=*/true)) return false;
    } else {
        CPubKey pubkey;
        provider.GetPubKey(keyid, pubkey);
        if (!key.Sign(hash, sig, /*grind=*/true, /*test_case=*/0, pubkey)) return false;
    }
    sig.push_back(static_cast<unsigned char>(hash_type));
    return true;
}

// Both the Schnorr and the MuSig2 methods take their message from here, so participants working on
// the same transaction, input, leaf and hash type arrive at the same value.
std::optional<uint256> MutableTransactionSignatureCreator::TaprootSigHash(const uint256* leaf_hash, SigVersion sigversion) const
{
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    // Taproot signing needs every precomputed hash, whatever the hash type.
    if (!m_txdata || !m_txdata->m_taproot_ready || !m_txdata->m_spent_outputs_ready) return std::nullopt;
    ScriptExecutionData execdata;
    // Signatures are made for an input without an annex. An annex added to the witness later
    // changes the hash and invalidates them.
    execdata.m_annex_init = true;
    execdata.m_annex_present = false;
    if (sigversion == SigVersion::TAPSCRIPT) {
        execdata.m_codeseparator_pos_init = true;
        // This position means that no OP_CODESEPARATOR has been executed, so a signature made here
        // does not fit a check that runs after one.
        execdata.m_codeseparator_pos = 0xFFFFFFFF;
        if (!leaf_hash) return std::nullopt;
        execdata.m_tapleaf_hash_init = true;
        execdata.m_tapleaf_hash = *leaf_hash;
    }
    uint256 hash;
    // An input index or hash type that the hash function refuses comes back as no hash, which
    // callers turn into a failed signature.
    if (!SignatureHashSchnorr(hash, execdata, m_txto, nIn, static_cast<uint8_t>(nHashType), sigversion, *m_txdata, MissingDataBehavior::FAIL_CHECK)) {
        return std::nullopt;
    }
    return hash;
}

// The key is found by its x coordinate alone, since taproot scripts carry no parity. On the key
// path merkle_root feeds the tweak; on the script path it is null and leaf_hash takes part through
// the message instead.
bool MutableTransactionSignatureCreator::CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const XOnlyPubKey& pubkey,
                                                          const uint256* leaf_hash, const uint256* merkle_root, SigVersion sigversion) const
{
    CKey key;
    if (!provider.FindKeyForXOnly(pubkey, key)) return false;
    const auto hash{TaprootSigHash(leaf_hash, sigversion)};
    if (!hash) return false;
    sig.resize(64);
    // Deterministic signatures: the auxiliary randomness is fixed at zero.
    if (!key.SignSchnorr(*hash, sig, merkle_root, uint256{})) return false;
    // The default type 0 is implied by the length: the signature stays at 64 bytes, while type
    // 0x81 makes it 65. An explicit trailing zero byte would be invalid under the taproot rules.
    if (nHashType) sig.push_back(static_cast<unsigned char>(nHashType));
    return true;
}

namespace {

/** The participants of aggregate_pubkey when part_pubkey is one of them. */
const std::vector<CPubKey>* ParticipantsWith(const SignatureData& sigdata, const CPubKey& aggregate_pubkey, const CPubKey& part_pubkey)
{
    const auto it{sigdata.musig2_pubkeys.find(aggregate_pubkey)};
    if (it == sigdata.musig2_pubkeys.end()) return nullptr;
    // Guards against signing with a key that the provider holds but that does not belong to this
    // aggregate.
    if (std::find(it->second.begin(), it->second.end(), part_pubkey) == it->second.end()) return nullptr;
    return &it->second;
}

/** The MuSig2 records of a key in the script are filed under the leaf hash, or zero for the key path. */
std::pair<CPubKey, uint256> SessionSlot(const CPubKey& script_pubkey, const uint256* leaf_hash)
{
    return {script_pubkey, leaf_hash ? *leaf_hash : uint256{}};
}

} // namespace

// First MuSig2 round. The public half is returned for sharing and the secret half goes to the
// provider, from where CreateMuSig2PartialSig fetches it. The merkle root is unnamed because the
// tweaks are applied only in the later rounds.
std::vector<uint8_t> MutableTransactionSignatureCreator::CreateMuSig2Nonce(const SigningProvider& provider, const CPubKey& aggregate_pubkey,
                                                                         const CPubKey& script_pubkey, const CPubKey& part_pubkey,
                                                                         const uint256* leaf_hash, const uint256*, SigVersion sigversion,
                                                                         const SignatureData& sigdata) const
{
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    CKey key;
    if (!provider.GetKey(part_pubkey.GetID(), key)) return {};
    const std::vector<CPubKey>* participants{ParticipantsWith(sigdata, aggregate_pubkey, part_pubkey)};
    if (!participants) return {};
    const auto sighash{TaprootSigHash(leaf_hash, sigversion)};
    if (!sighash) return {};

    MuSig2SecNonce secnonce;
    std::vector<uint8_t> pubnonce{key.CreateMuSig2Nonce(secnonce, *sighash, aggregate_pubkey, *participants)};
    if (pubnonce.empty()) return {};
    // A public nonce whose secret the store did not keep could never be signed for: withhold it.
    if (!provider.SetMuSig2SecNonce(MuSig2NonceKey(script_pubkey, part_pubkey, *sighash), std::move(secnonce))) return {};
    return pubnonce;
}

// Second MuSig2 round: signs with the secret nonce stored by CreateMuSig2Nonce and then destroys
// it. partial_sig is written only on success.
bool MutableTransactionSignatureCreator::CreateMuSig2PartialSig(const SigningProvider& provider, uint256& partial_sig, const CPubKey& aggregate_pubkey,
                                                                const CPubKey& script_pubkey, const CPubKey& part_pubkey, const uint256* leaf_hash,
                                                                const std::vector<std::pair<uint256, bool>>& tweaks, SigVersion sigversion,
                                                                const SignatureData& sigdata) const
{
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    CKey key;
    if (!provider.GetKey(part_pubkey.GetID(), key)) return false;
    const std::vector<CPubKey>* participants{ParticipantsWith(sigdata, aggregate_pubkey, part_pubkey)};
    if (!participants) return false;
    const auto nonces{sigdata.musig2_pubnonces.find(SessionSlot(script_pubkey, leaf_hash))};
    // Every participant's public nonce must be present, as the aggregate nonce depends on all of
    // them. With three participants and two nonces this returns false, and the call can be
    // repeated once the third arrives.
    if (nonces == sigdata.musig2_pubnonces.end() || nonces->second.size() != participants->size()) return false;
    const auto sighash{TaprootSigHash(leaf_hash, sigversion)};
    if (!sighash) return false;

    // Must be built from the same three values as in CreateMuSig2Nonce. If the transaction has
    // changed since then, the hash and therefore the id differ, no secret nonce is found and
    // signing fails; a new nonce round is needed.
    const uint256 session_id{MuSig2NonceKey(script_pubkey, part_pubkey, *sighash)};
    const auto secnonce{provider.GetMuSig2SecNonce(session_id)};
    if (!secnonce || !secnonce->get().IsValid()) return false;
    const auto signature{key.CreateMuSig2PartialSig(*sighash, aggregate_pubkey, *participants, nonces->second, secnonce->get(), tweaks)};
    if (!signature) return false;
    partial_sig = *signature;
    // Signing must have consumed the secret nonce, because two partial signatures made with one
    // nonce on different messages reveal the private key. This has to come before the deletion,
    // since secnonce refers to the provider's stored object.
    Assert(!secnonce->get().IsValid());
    provider.DeleteMuSig2Session(session_id);
    return true;
}

// Last MuSig2 round. It takes no provider because combining needs public data only, so someone who
// holds none of the keys can do it.
bool MutableTransactionSignatureCreator::CreateMuSig2AggregateSig(const std::vector<CPubKey>& participants, std::vector<uint8_t>& sig,
                                                                  const CPubKey& aggregate_pubkey, const CPubKey& script_pubkey,
                                                                  const uint256* leaf_hash, const std::vector<std::pair<uint256, bool>>& tweaks,
                                                                  SigVersion sigversion, const SignatureData& sigdata) const
{
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    if (participants.empty()) return false;
    const auto slot{SessionSlot(script_pubkey, leaf_hash)};
    const auto nonces{sigdata.musig2_pubnonces.find(slot)};
    const auto partial_sigs{sigdata.musig2_partial_sigs.find(slot)};
    if (nonces == sigdata.musig2_pubnonces.end() || partial_sigs == sigdata.musig2_partial_sigs.end()) return false;
    // Two of three partial signatures are not enough: MuSig2 is n-of-n, so both maps must have one
    // entry per participant.
    if (nonces->second.size() != participants.size() || partial_sigs->second.size() != participants.size()) return false;
    const auto sighash{TaprootSigHash(leaf_hash, sigversion)};
    if (!sighash) return false;

    const auto signature{CombineMuSig2PartialSigs(participants, aggregate_pubkey, tweaks, *sighash, nonces->second, partial_sigs->second)};
    if (!signature) return false;
    sig = *signature;
    // Same length rule as in CreateSchnorrSig: a byte is added only for a type other than the
    // default.
    if (nHashType) sig.push_back(static_cast<uint8_t>(nHashType));
    return true;
}

namespace {

class DummySignatureChecker final : public BaseSignatureChecker
{
public:
    constexpr DummySignatureChecker() = default;
    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>&, const CScript&, SigVersion) const override
    {
        // The empty case must still fail, since scripts use an empty signature to mean "not
        // signed".
        return !sig.empty();
    }
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char>, SigVersion, ScriptExecutionData&,
                               ScriptError_t*) const override
    {
        return !sig.empty();
    }
    bool CheckLockTime(const CScriptNum&) const override { return true; }
    bool CheckSequence(const CScriptNum&) const override { return true; }
};

// Constant initialisation means both objects exist before any dynamic initialiser runs, so static
// objects elsewhere can use them through the references below.
constinit const DummySignatureChecker g_dummy_checker{};
constinit const DummySignatureCreator g_small_dummy_creator{32, 32};

} // namespace

const BaseSignatureChecker& DUMMY_SIGNATURE_CHECKER{g_dummy_checker};
const BaseSignatureCreator& SMALL_DUMMY_SIGNATURE_CREATOR{g_small_dummy_creator};

bool DummySignatureCreator::CreateSig(const SigningProvider&, std::vector<unsigned char>& sig, const CKeyID&, const CScript&, SigVersion) const
{
    // A valid DER shape whose R and S each start with 01, then the hash type "all".
    sig.assign(m_r_len + m_s_len + 7, 0);
    sig[0] = 0x30;
    // The DER length leaves out the first two bytes and the hash type. With R and S of 32 bytes
    // the whole is 71 bytes and this is 68; S's tag is then at index 36, its length at 37, its
    // first byte at 38 and the hash type at 70.
    sig[1] = static_cast<unsigned char>(m_r_len + m_s_len + 4);
    sig[2] = 0x02;
    sig[3] = static_cast<unsigned char>(m_r_len);
    sig[4] = 0x01;
    sig[4 + m_r_len] = 0x02;
    sig[5 + m_r_len] = static_cast<unsigned char>(m_s_len);
    sig[6 + m_r_len] = 0x01;
    sig[6 + m_r_len + m_s_len] = 0x01;
    return true;
}

bool DummySignatureCreator::CreateSchnorrSig(const SigningProvider&, std::vector<unsigned char>& sig, const XOnlyPubKey&, const uint256*,
                                             const uint256*, SigVersion) const
{
    // The size of a signature with the default hash type. The content is all zero, but not empty,
    // so the dummy checker accepts it.
    sig.assign(64, 0);
    return true;
}

std::vector<uint8_t> DummySignatureCreator::CreateMuSig2Nonce(const SigningProvider&, const CPubKey&, const CPubKey&, const CPubKey&, const uint256*,
                                                             const uint256*, SigVersion, const SignatureData&) const
{
    // Has to be non-empty, because an empty nonce reports failure.
    return std::vector<uint8_t>(66, 0);
}

bool DummySignatureCreator::CreateMuSig2PartialSig(const SigningProvider&, uint256& partial_sig, const CPubKey&, const CPubKey&, const CPubKey&,
                                                   const uint256*, const std::vector<std::pair<uint256, bool>>&, SigVersion,
                                                   const SignatureData&) const
{
    partial_sig = uint256{};
    // Keeps the placeholder distinct from an all-zero value.
    partial_sig.begin()[0] = 0x01;
    return true;
}

bool DummySignatureCreator::CreateMuSig2AggregateSig(const std::vector<CPubKey>&, std::vector<uint8_t>& sig, const CPubKey&, const CPubKey&,
                                                     const uint256*, const std::vector<std::pair<uint256, bool>>&, SigVersion,
                                                     const SignatureData&) const
{
    sig.assign(64, 0);
    return true;
}
