#include <psbt.h>

#include <util/check.h>

#include <map>
#include <set>
#include <vector>

namespace {

/** Adds the entries of other whose keys are missing here. */
template <typename Map>
void Union(Map& into, const Map& other)
{
    into.insert(other.begin(), other.end());
}

template <typename Value>
void TakeIfEmpty(Value& into, const Value& other)
{
    if (into.empty()) into = other;
}

template <typename Value>
void TakeIfNull(Value& into, const Value& other)
{
    if (into.IsNull()) into = other;
}

/**
 * A reader takes each extended key once, whatever its origin (the key and chain code are its
 * identity, as in the set's order): a key already known here keeps its origin.
 */
void UnionExtendedKeys(std::map<KeyOrigin, std::set<CExtPubKey>>& into, const std::map<KeyOrigin, std::set<CExtPubKey>>& other)
{
    std::set<CExtPubKey> known;
    for (const auto& [origin, keys] : into) known.insert(keys.begin(), keys.end());
    for (const auto& [origin, keys] : other) {
        for (const CExtPubKey& xpub : keys) {
            if (known.insert(xpub).second) into[origin].insert(xpub);
        }
    }
}

/**
 * Leaf scripts unite by (script, leaf version), an entry already here keeping its whole set; and a
 * reader takes each control block once, so one that already proves a leaf here is not added under
 * another.
 */
template <typename Map>
void UnionLeafScripts(Map& into, const Map& other)
{
    std::set<std::vector<unsigned char>> known;
    for (const auto& [leaf, control_blocks] : into) known.insert(control_blocks.begin(), control_blocks.end());
    for (const auto& [leaf, control_blocks] : other) {
        if (into.contains(leaf)) continue;
        typename Map::mapped_type unseen;
        for (const auto& control_block : control_blocks) {
            if (known.insert(control_block).second) unseen.insert(control_block);
        }
        if (!unseen.empty()) into.emplace(leaf, std::move(unseen));
    }
}

/** MuSig2 nonces and partial signatures unite per (aggregate, leaf hash), then per participant. */
template <typename Map>
void UnionNested(Map& into, const Map& other)
{
    for (const auto& [id, by_participant] : other) Union(into[id], by_participant);
}

} // namespace

void PSBTInput::MergeFrom(const PSBTInput& other)
{
    if (!non_witness_utxo) non_witness_utxo = other.non_witness_utxo;
    TakeIfNull(witness_utxo, other.witness_utxo);
    Union(partial_sigs, other.partial_sigs);
    Union(ripemd160_preimages, other.ripemd160_preimages);
    Union(sha256_preimages, other.sha256_preimages);
    Union(hash160_preimages, other.hash160_preimages);
    Union(hash256_preimages, other.hash256_preimages);
    Union(hd_keypaths, other.hd_keypaths);
    Union(unknown, other.unknown);
    Union(tap_script_sigs, other.tap_script_sigs);
    UnionLeafScripts(tap_scripts, other.tap_scripts);
    Union(tap_key_paths, other.tap_key_paths);
    TakeIfEmpty(redeem_script, other.redeem_script);
    TakeIfEmpty(witness_script, other.witness_script);
    TakeIfEmpty(final_script_sig, other.final_script_sig);
    if (final_script_witness.IsNull()) final_script_witness = other.final_script_witness;
    TakeIfEmpty(tap_key_sig, other.tap_key_sig);
    TakeIfNull(tap_internal_key, other.tap_internal_key);
    TakeIfNull(tap_merkle_root, other.tap_merkle_root);
    Union(musig2_participants, other.musig2_participants);
    UnionNested(musig2_pubnonces, other.musig2_pubnonces);
    UnionNested(musig2_partial_sigs, other.musig2_partial_sigs);
}

void PSBTOutput::MergeFrom(const PSBTOutput& other)
{
    Union(hd_keypaths, other.hd_keypaths);
    Union(unknown, other.unknown);
    Union(tap_key_paths, other.tap_key_paths);
    TakeIfEmpty(redeem_script, other.redeem_script);
    TakeIfEmpty(witness_script, other.witness_script);
    TakeIfNull(tap_internal_key, other.tap_internal_key);
    TakeIfEmpty(tap_tree, other.tap_tree);
    Union(musig2_participants, other.musig2_participants);
}

bool PartiallySignedTransaction::MergeFrom(const PartiallySignedTransaction& other)
{
    if (Assert(other.tx)->GetHash() != Assert(tx)->GetHash()) return false;
    for (size_t i = 0; i < inputs.size(); ++i) inputs[i].MergeFrom(other.inputs.at(i));
    for (size_t i = 0; i < outputs.size(); ++i) outputs[i].MergeFrom(other.outputs.at(i));
    UnionExtendedKeys(xpubs, other.xpubs);
    Union(unknown, other.unknown);
    return true;
}

bool CombinePSBTs(PartiallySignedTransaction& out, const std::vector<PartiallySignedTransaction>& psbts)
{
    Assert(!psbts.empty());
    out = psbts.front();
    for (size_t i = 1; i < psbts.size(); ++i) {
        if (!out.MergeFrom(psbts[i])) return false;
    }
    return true;
}
