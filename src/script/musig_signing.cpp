/*
 * Moves a MuSig2 session forward as far as the data in sigdata allows, one aggregate key after
 * another. DeriveFromAggregate links an aggregate to the key in the script and collects the
 * derivation tweaks; SignMuSig2 appends the taproot tweak and hands the same ordered list to the
 * creator for aggregate and partial signatures. Nonces and partial signatures are filed under the
 * final key and the leaf, so separate passes must arrive at the same slot to find each other's
 * work.
 */
#include <script/musig_signing.h>

#include <musig.h>
#include <script/signature_creator.h>
#include <script/signature_data.h>
#include <script/signingprovider.h>
#include <util/check.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

namespace {

using Tweaks = std::vector<std::pair<uint256, bool>>;

constexpr uint32_t HARDENED{0x80000000};

/** Participants' origins are recorded whatever becomes of their aggregate, so a PSBT can show them. */
void RecordParticipantOrigins(const SigningProvider& provider, SignatureData& sigdata, const std::vector<CPubKey>& participants,
                              const uint256* leaf_hash)
{
    for (const CPubKey& participant : participants) {
        KeyOrigin origin;
        if (!provider.GetKeyOrigin(participant.GetID(), origin)) continue;
        // An entry that already exists keeps its origin; only the leaf hash is added to its set.
        const auto entry{sigdata.taproot_misc_pubkeys.try_emplace(XOnlyPubKey{participant}, std::set<uint256>{}, std::move(origin)).first};
        if (leaf_hash) entry->second.first.insert(*leaf_hash);
    }
}

enum class Derivation { DONE, SKIP, FAILED };

/**
 * Walks the aggregate down the script key's recorded origin path, appending each step's tweak, and
 * sets plain to the derived key. SKIP when the origin does not belong to this aggregate.
 */
Derivation DeriveFromAggregate(const CPubKey& aggregate, const KeyOrigin& origin, const XOnlyPubKey& script_pubkey, Tweaks& tweaks, CPubKey& plain)
{
    const CKeyID aggregate_id{aggregate.GetID()};
    // Without a path there is nothing to derive, and the fingerprint must equal the first bytes of
    // the aggregate's key ID.
    if (origin.path.empty() || !std::equal(origin.fingerprint.begin(), origin.fingerprint.end(), aggregate_id.begin())) return Derivation::SKIP;
    // Child derivation needs a chain code, which a bare public key lacks, so the walk starts from
    // an extended key.
    CExtPubKey extpub{MuSig2AggregateXpub(aggregate)};
    for (const uint32_t step : origin.path) {
        // A public key has no hardened children.
        if (step >= HARDENED) return Derivation::FAILED;
        CExtPubKey child;
        uint256 tweak;
        if (!extpub.Derive(child, step, &tweak)) return Derivation::FAILED;
        // false marks a plain tweak, added to the full point as BIP32 does; the taproot tweak is
        // x-only and is stored with true.
        tweaks.emplace_back(tweak, false);
        extpub = child;
    }
    // Origin, fingerprint and participants may come from a crafted PSBT: refuse the request, keep the process.
    CHECK_NONFATAL(XOnlyPubKey(extpub.pubkey) == script_pubkey);
    plain = extpub.pubkey;
    return Derivation::DONE;
}

} // namespace

bool SignMuSig2(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider, std::vector<unsigned char>& sig_out,
                const XOnlyPubKey& script_pubkey, const uint256* merkle_root, const uint256* leaf_hash, SigVersion sigversion)
{
    // Copied before the loop, because RecordParticipantOrigins may add entries to the same map.
    KeyOrigin script_origin;
    if (const auto misc{sigdata.taproot_misc_pubkeys.find(script_pubkey)}; misc != sigdata.taproot_misc_pubkeys.end()) {
        script_origin = misc->second.second;
    }
    // Knowing no aggregate is not a failure: the caller gets true and an unchanged sigdata.
    if (sigdata.musig2_pubkeys.empty()) return true;
    const uint256 leaf{leaf_hash ? *leaf_hash : uint256{}};

    for (const auto& [aggregate, participants] : sigdata.musig2_pubkeys) {
        if (participants.empty()) continue;
        RecordParticipantOrigins(provider, sigdata, participants, leaf_hash);

        Tweaks tweaks;
        CPubKey plain{aggregate};
        if (XOnlyPubKey{aggregate} != script_pubkey) {
            const Derivation derived{DeriveFromAggregate(aggregate, script_origin, script_pubkey, tweaks, plain)};
            if (derived == Derivation::SKIP) continue;
            if (derived == Derivation::FAILED) return false;
        }
        if (sigversion == SigVersion::TAPROOT && merkle_root) {
            // 32 zero bytes stand for "no script tree": the tweak of the key alone.
            const uint256* const root{merkle_root->IsNull() ? nullptr : merkle_root};
            // Must follow the derivation tweaks, since the output key is made from the key they
            // lead to.
            tweaks.emplace_back(script_pubkey.ComputeTapTweakHash(root), true);
            const auto tweaked{script_pubkey.CreateTapTweak(root)};
            if (!tweaked) return false;
            // Two full keys share an x coordinate; the parity flag picks the one the tweak really
            // produced.
            plain = tweaked->first.CandidatePubKeys()[tweaked->second ? 1 : 0];
        }
        // A key used in several leaves gets a separate session for each; the key path uses the
        // all-zero leaf.
        const std::pair<CPubKey, uint256> slot{plain, leaf};

        // The most advanced stage the record allows: aggregate, else sign, else make nonces.
        if (creator.CreateMuSig2AggregateSig(participants, sig_out, aggregate, plain, leaf_hash, tweaks, sigversion, sigdata)) {
            if (sigversion == SigVersion::TAPROOT) {
                sigdata.taproot_key_path_sig = sig_out;
            } else {
                sigdata.taproot_script_sigs[{script_pubkey, leaf}] = sig_out;
            }
            // The remaining aggregates are still tried, and a later success on the key path
            // replaces the signature stored here.
            continue;
        }

        for (const CPubKey& participant : participants) {
            uint256 partial_sig;
            if (creator.CreateMuSig2PartialSig(provider, partial_sig, aggregate, plain, participant, leaf_hash, tweaks, sigversion, sigdata) &&
                !partial_sig.IsNull()) {
                // A participant's first recorded partial signature stays; try_emplace does not
                // replace it.
                sigdata.musig2_partial_sigs[slot].try_emplace(participant, partial_sig);
            }
        }
        if (const auto partial_sigs{sigdata.musig2_partial_sigs.find(slot)};
            partial_sigs != sigdata.musig2_partial_sigs.end() && !partial_sigs->second.empty()) {
            // Partial signatures found in sigdata count too, whoever made them. Each one commits
            // to the combined nonce, so adding another nonce now would make it useless.
            continue;
        }

        // Creates the slot even when no nonce can be made below.
        auto& nonces{sigdata.musig2_pubnonces[slot]};
        for (const CPubKey& participant : participants) {
            // A nonce already handed out must stay, since the other signers build their partial
            // signatures on it.
            if (nonces.contains(participant)) continue;
            std::vector<uint8_t> pubnonce{creator.CreateMuSig2Nonce(provider, aggregate, plain, participant, leaf_hash, merkle_root, sigversion, sigdata)};
            if (!pubnonce.empty()) nonces.emplace(participant, std::move(pubnonce));
        }
    }
    return true;
}
