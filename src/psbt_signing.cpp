/*
 * Signs PSBT inputs and fills in what a provider knows about outputs. Both follow one path: the
 * record is copied into a SignatureData, ProduceSignature solves the script and adds to it, and
 * the result is merged back into the record. For an input, the coin being spent is settled first
 * and the hash type agreed with the record, because signatures made under another type must not be
 * mixed in. PrepareSigHashDataForPSBT supplies the shared hashing data that signing and
 * verification take as txdata; it should be made after the UTXOs are in place, as it reads them
 * once.
 */
#include <psbt_signing.h>

#include <hash.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signature_creator.h>
#include <script/transaction_checker.h>
#include <script/verify_flags.h>
#include <util/check.h>

#include <vector>

namespace {

// Hash types: the taproot default and ALL, the default everywhere else.
constexpr int SIGHASH_DEFAULT{0};
constexpr int SIGHASH_ALL{1};

// Each key is filed twice: under itself with its leaf hashes and origin, and under the Hash160 of
// its 32 bytes, so that a script naming only the hash can be matched to the key.
void CopyTaprootKeyPaths(const std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOrigin>>& key_paths, SignatureData& sigdata)
{
    for (const auto& [xonly, leaf_hashes_and_origin] : key_paths) {
        sigdata.taproot_misc_pubkeys.emplace(xonly, leaf_hashes_and_origin);
        sigdata.tap_pubkeys.emplace(CKeyID{Hash160(std::span{xonly.begin(), xonly.end()})}, xonly);
    }
}

// Filed by key id, with the full key kept in the value; UpdateFromSignatureData drops the id again
// and files by key.
void CopyKeyPaths(const std::map<CPubKey, KeyOrigin>& key_paths, SignatureData& sigdata)
{
    for (const auto& [key, origin] : key_paths) sigdata.misc_pubkeys.emplace(key.GetID(), std::make_pair(key, origin));
}

// The signature data keys its preimages by plain bytes, so one template serves both the 20-byte
// and the 32-byte hashes. Preimages travel this way only: UpdateFromSignatureData does not write
// them back.
template <typename Hash>
void CopyPreimages(const std::map<Hash, std::vector<unsigned char>>& from, std::map<std::vector<unsigned char>, std::vector<unsigned char>>& into)
{
    for (const auto& [hash, preimage] : from) into.emplace(std::vector<unsigned char>{hash.begin(), hash.end()}, preimage);
}

/** Signatures already in the record must carry the chosen type; 0 means 64-byte Schnorr signatures and ignores ECDSA ones. */
bool SignaturesMatchSigHash(const PSBTInput& input, int sighash)
{
    // A Schnorr signature of the default type has 64 bytes and no type byte; other types append
    // one. For type 1, a 65-byte signature ending in 0x01 matches and a 64-byte one does not.
    auto schnorr_matches = [sighash](const std::vector<unsigned char>& sig) {
        if (sighash == SIGHASH_DEFAULT) return sig.size() == 64;
        return sig.size() == 65 && sig.back() == sighash;
    };
    // An empty key path signature means there is none, so it is not held against the chosen type.
    if (!input.tap_key_sig.empty() && !schnorr_matches(input.tap_key_sig)) return false;
    for (const auto& [id, sig] : input.tap_script_sigs) {
        if (!schnorr_matches(sig)) return false;
    }
    if (sighash == SIGHASH_DEFAULT) return true;
    for (const auto& [id, key_and_sig] : input.partial_sigs) {
        if (key_and_sig.second.back() != sighash) return false;
    }
    return true;
}

} // namespace

// The previous transaction takes precedence: if it is present but does not fit the outpoint, the
// result is false even when a witness UTXO is there too. On false, utxo is left as the caller
// passed it.
bool PartiallySignedTransaction::GetInputUTXO(CTxOut& utxo, int input_index) const
{
    const PSBTInput& input{inputs.at(input_index)};
    const COutPoint& prevout{Assert(tx)->vin.at(input_index).prevout};
    if (input.non_witness_utxo) {
        // The range test guards the index below: output 2 of a two-output transaction is refused.
        // The hash test ties the transaction to the outpoint; a txid does not cover witnesses, so
        // it holds for a copy stored without them.
        if (prevout.n >= input.non_witness_utxo->vout.size() || input.non_witness_utxo->GetHash() != prevout.hash) return false;
        utxo = input.non_witness_utxo->vout[prevout.n];
        return true;
    }
    if (!input.witness_utxo.IsNull()) {
        utxo = input.witness_utxo;
        return true;
    }
    return false;
}

// Runs the final scriptSig and witness through the script interpreter instead of asking whether
// they are set. An input not yet finalised is simply verified with empty ones.
bool PSBTInputSignedAndVerified(const PartiallySignedTransaction& psbt, unsigned int input_index, const PrecomputedTransactionData* txdata)
{
    Assert(input_index < psbt.inputs.size());
    CTxOut utxo;
    if (!psbt.GetInputUTXO(utxo, input_index)) return false;
    const PSBTInput& input{psbt.inputs[input_index]};
    const CMutableTransaction& tx{*psbt.tx};
    if (txdata) {
        const GenericTransactionSignatureChecker<CMutableTransaction> checker{&tx, input_index, utxo.nValue, *txdata, MissingDataBehavior::FAIL_CHECK};
        return VerifyScript(input.final_script_sig, utxo.scriptPubKey, &input.final_script_witness, StandardScriptVerifyFlags, checker);
    }
    // Without txdata, a signature check that needs the spent outputs counts as failed, so a
    // Taproot signature cannot verify on this path. FAIL_CHECK makes that a false result rather
    // than an assertion.
    const GenericTransactionSignatureChecker<CMutableTransaction> checker{&tx, input_index, utxo.nValue, MissingDataBehavior::FAIL_CHECK};
    return VerifyScript(input.final_script_sig, utxo.scriptPubKey, &input.final_script_witness, StandardScriptVerifyFlags, checker);
}

PrecomputedTransactionData PrepareSigHashDataForPSBT(const PartiallySignedTransaction& psbt)
{
    const CMutableTransaction& tx{*Assert(psbt.tx)};
    // Sized up front so that entry i belongs to input i.
    std::vector<CTxOut> spent_outputs(tx.vin.size());
    bool all_found{true};
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        if (!psbt.GetInputUTXO(spent_outputs[i], i)) all_found = false;
    }
    PrecomputedTransactionData txdata;
    // A Taproot signature hash can commit to the amounts and scripts of all spent outputs, so an
    // incomplete list is of no use and none is passed. The remaining hashes are still prepared;
    // force is needed because unsigned inputs do not yet show which kinds will be wanted.
    if (all_found) {
        txdata.Init(tx, std::move(spent_outputs), /*force=*/true);
    } else {
        txdata.Init(tx, {}, /*force=*/true);
    }
    return txdata;
}

bool IsWitnessProgramOutput(const SigningProvider& provider, const CScript& script)
{
    int version;
    std::vector<unsigned char> program;
    if (script.IsWitnessProgram(version, program)) return true;
    if (!script.IsPayToScriptHash()) return false;
    CScript redeem_script;
    // A pay-to-script-hash script is 23 bytes: two opcodes, the 20-byte hash at offset 2, then one
    // opcode. If the provider lacks the redeem script, the answer is false, as for an output that
    // is no witness program.
    const CScriptID id{uint160{std::span{script}.subspan(2, 20)}};
    return provider.GetCScript(id, redeem_script) && redeem_script.IsWitnessProgram(version, program);
}

// All or nothing: one input that fails a test keeps the previous transactions of every input, so
// the tests run to the end before the second loop changes anything.
void StripPrevTxsWhenWitnessOnly(PartiallySignedTransaction& psbt)
{
    for (const PSBTInput& input : psbt.inputs) {
        int version;
        std::vector<unsigned char> program;
        // Witness version 0 signatures commit only to the amount of their own input, so the
        // previous transactions are kept for them. A witness program nested in a script hash also
        // stops here, as its output script is not one itself.
        if (input.witness_utxo.IsNull() || !input.witness_utxo.scriptPubKey.IsWitnessProgram(version, program) || version == 0) return;
        // 0x80 is the ANYONECANPAY flag, under which a signature leaves out the other inputs: 0x81
        // stops here, 0x01 does not.
        if (input.sighash_type && (*input.sighash_type & 0x80) != 0) return;
    }
    for (PSBTInput& input : psbt.inputs) input.non_witness_utxo.reset();
}

void PSBTInput::CopyToSignatureData(SignatureData& sigdata) const
{
    if (!final_script_sig.empty()) {
        sigdata.scriptSig = final_script_sig;
        sigdata.complete = true;
    }
    if (!final_script_witness.IsNull()) {
        sigdata.scriptWitness = final_script_witness;
        sigdata.complete = true;
    }
    // Final scripts stand alone: once either is present, partial signatures, scripts and key paths
    // are not handed on.
    if (sigdata.complete) return;

    sigdata.signatures.insert(partial_sigs.begin(), partial_sigs.end());
    // Empty and null fields are skipped so that they do not wipe out what the caller has already
    // put in sigdata.
    if (!redeem_script.empty()) sigdata.redeem_script = redeem_script;
    if (!witness_script.empty()) sigdata.witness_script = witness_script;
    CopyKeyPaths(hd_keypaths, sigdata);
    if (!tap_key_sig.empty()) sigdata.taproot_key_path_sig = tap_key_sig;
    sigdata.taproot_script_sigs.insert(tap_script_sigs.begin(), tap_script_sigs.end());
    if (!tap_internal_key.IsNull()) sigdata.tr_spenddata.internal_key = tap_internal_key;
    if (!tap_merkle_root.IsNull()) sigdata.tr_spenddata.merkle_root = tap_merkle_root;
    sigdata.tr_spenddata.scripts.insert(tap_scripts.begin(), tap_scripts.end());
    CopyTaprootKeyPaths(tap_key_paths, sigdata);
    CopyPreimages(ripemd160_preimages, sigdata.ripemd160_preimages);
    CopyPreimages(sha256_preimages, sigdata.sha256_preimages);
    CopyPreimages(hash160_preimages, sigdata.hash160_preimages);
    CopyPreimages(hash256_preimages, sigdata.hash256_preimages);
    sigdata.musig2_pubkeys.insert(musig2_participants.begin(), musig2_participants.end());
    // Merged one level down: indexing creates the entry for a new aggregate key and leaf hash, and
    // participants already there keep their nonce.
    for (const auto& [id, nonces] : musig2_pubnonces) sigdata.musig2_pubnonces[id].insert(nonces.begin(), nonces.end());
    for (const auto& [id, sigs] : musig2_partial_sigs) sigdata.musig2_partial_sigs[id].insert(sigs.begin(), sigs.end());
}

// Complete data replaces the signing material with the final scripts; anything else is merged in.
// In the merge, map entries already in the record win, while a Taproot key signature, internal key
// or merkle root from sigdata overwrites the stored one.
void PSBTInput::UpdateFromSignatureData(const SignatureData& sigdata)
{
    if (sigdata.complete) {
        partial_sigs.clear();
        hd_keypaths.clear();
        redeem_script.clear();
        witness_script.clear();
        if (!sigdata.scriptSig.empty()) final_script_sig = sigdata.scriptSig;
        if (!sigdata.scriptWitness.IsNull()) final_script_witness = sigdata.scriptWitness;
        return;
    }
    partial_sigs.insert(sigdata.signatures.begin(), sigdata.signatures.end());
    if (redeem_script.empty()) redeem_script = sigdata.redeem_script;
    if (witness_script.empty()) witness_script = sigdata.witness_script;
    for (const auto& [id, key_and_origin] : sigdata.misc_pubkeys) hd_keypaths.emplace(key_and_origin.first, key_and_origin.second);
    if (!sigdata.taproot_key_path_sig.empty()) tap_key_sig = sigdata.taproot_key_path_sig;
    tap_script_sigs.insert(sigdata.taproot_script_sigs.begin(), sigdata.taproot_script_sigs.end());
    if (!sigdata.tr_spenddata.internal_key.IsNull()) tap_internal_key = sigdata.tr_spenddata.internal_key;
    if (!sigdata.tr_spenddata.merkle_root.IsNull()) tap_merkle_root = sigdata.tr_spenddata.merkle_root;
    tap_scripts.insert(sigdata.tr_spenddata.scripts.begin(), sigdata.tr_spenddata.scripts.end());
    tap_key_paths.insert(sigdata.taproot_misc_pubkeys.begin(), sigdata.taproot_misc_pubkeys.end());
    musig2_participants.insert(sigdata.musig2_pubkeys.begin(), sigdata.musig2_pubkeys.end());
    for (const auto& [id, nonces] : sigdata.musig2_pubnonces) musig2_pubnonces[id].insert(nonces.begin(), nonces.end());
    for (const auto& [id, sigs] : sigdata.musig2_partial_sigs) musig2_partial_sigs[id].insert(sigs.begin(), sigs.end());
}

void PSBTOutput::CopyToSignatureData(SignatureData& sigdata) const
{
    if (!redeem_script.empty()) sigdata.redeem_script = redeem_script;
    if (!witness_script.empty()) sigdata.witness_script = witness_script;
    CopyKeyPaths(hd_keypaths, sigdata);
    // The key must be a valid curve point because the output key is derived from it. Without both
    // a tree and such a key, no Taproot spend data is passed on.
    if (!tap_tree.empty() && tap_internal_key.IsFullyValid()) {
        TaprootBuilder builder;
        for (const auto& [depth, leaf_version, script] : tap_tree) builder.AddLeaf(depth, script, leaf_version, /*track=*/true);
        // The reader takes only complete trees; an incomplete one was built wrongly in code.
        Assert(builder.IsComplete());
        // Finishing has to come before MakeSpendInfo, since the control blocks depend on the
        // internal key.
        builder.FinishWithInternalKey(tap_internal_key);
        sigdata.tr_spenddata.internal_key = tap_internal_key;
        sigdata.tr_spenddata.Merge(builder.MakeSpendInfo());
    }
    CopyTaprootKeyPaths(tap_key_paths, sigdata);
    sigdata.musig2_pubkeys.insert(musig2_participants.begin(), musig2_participants.end());
}

void PSBTOutput::UpdateFromSignatureData(const SignatureData& sigdata)
{
    if (redeem_script.empty()) redeem_script = sigdata.redeem_script;
    if (witness_script.empty()) witness_script = sigdata.witness_script;
    for (const auto& [id, key_and_origin] : sigdata.misc_pubkeys) hd_keypaths.emplace(key_and_origin.first, key_and_origin.second);
    if (!sigdata.tr_spenddata.internal_key.IsNull()) tap_internal_key = sigdata.tr_spenddata.internal_key;
    // A builder for a key-only output has no scripts and leaves a stored tree alone; otherwise the
    // stored tree is replaced whole.
    if (sigdata.tr_builder && sigdata.tr_builder->HasScripts()) tap_tree = sigdata.tr_builder->GetLeafTuples();
    tap_key_paths.insert(sigdata.taproot_misc_pubkeys.begin(), sigdata.taproot_misc_pubkeys.end());
    musig2_participants.insert(sigdata.musig2_pubkeys.begin(), sigdata.musig2_pubkeys.end());
}

common::PSBTError SignPSBTInput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index,
                                const PrecomputedTransactionData* txdata, std::optional<int> sighash, SignatureData* out_sigdata, bool finalize)
{
    PSBTInput& input{psbt.inputs.at(index)};
    const CMutableTransaction& tx{*Assert(psbt.tx)};
    // An input that already verifies is done: it returns OK before the hash type is compared, and
    // out_sigdata is not filled.
    if (PSBTInputSignedAndVerified(psbt, index, txdata)) return common::PSBTError::OK;

    SignatureData sigdata;
    input.CopyToSignatureData(sigdata);

    const COutPoint& prevout{tx.vin.at(index).prevout};
    CTxOut utxo;
    bool require_witness_sig{false};
    // Makes the same choice as GetInputUTXO, but spelled out because the source matters below.
    if (input.non_witness_utxo) {
        if (prevout.n >= input.non_witness_utxo->vout.size() || input.non_witness_utxo->GetHash() != prevout.hash) {
            return common::PSBTError::MISSING_INPUTS;
        }
        utxo = input.non_witness_utxo->vout[prevout.n];
    } else if (!input.witness_utxo.IsNull()) {
        utxo = input.witness_utxo;
        // A bare witness UTXO does not prove its amount. Witness signatures commit to the amount
        // and legacy ones do not, so only a witness signature is accepted from it.
        require_witness_sig = true;
    } else {
        return common::PSBTError::MISSING_INPUTS;
    }

    const bool taproot{utxo.scriptPubKey.IsPayToTaproot()};
    const int chosen{sighash.value_or(taproot ? SIGHASH_DEFAULT : SIGHASH_ALL)};
    // A recorded type is never taken over silently: with 0x83 in the record and no sighash passed,
    // the default is chosen and the call is refused. The caller has to pass 0x83 itself.
    if (input.sighash_type && *input.sighash_type != chosen) return common::PSBTError::SIGHASH_MISMATCH;
    // Stored only once the signatures already present agree, so a refused call leaves the record as it was.
    if (!SignaturesMatchSigHash(input, chosen)) return common::PSBTError::SIGHASH_MISMATCH;
    // Only a type that differs from the default is recorded: ALL is stored for a Taproot output
    // but not for others, and 0x83 is stored for both.
    if ((taproot && chosen != SIGHASH_DEFAULT) || (!taproot && chosen != SIGHASH_DEFAULT && chosen != SIGHASH_ALL)) {
        input.sighash_type = chosen;
    }

    // Cleared because it is read below as a result of this run.
    sigdata.witness = false;
    bool complete;
    if (txdata) {
        const MutableTransactionSignatureCreator creator{tx, static_cast<unsigned int>(index), utxo.nValue, txdata, chosen};
        complete = ProduceSignature(provider, creator, utxo.scriptPubKey, sigdata);
    } else {
        complete = ProduceSignature(provider, SMALL_DUMMY_SIGNATURE_CREATOR, utxo.scriptPubKey, sigdata);
    }
    // Returns before the merge, so no signature, script or key path from this run enters the
    // record.
    if (require_witness_sig && !sigdata.witness) return common::PSBTError::INCOMPLETE;
    // Clearing the flag steers UpdateFromSignatureData into its merging branch, which keeps the
    // partial signatures. The local complete is untouched, so the call still returns OK when all
    // signatures are there.
    if (!finalize && sigdata.complete) sigdata.complete = false;
    input.UpdateFromSignatureData(sigdata);
    // Also filled in when the coin came from the previous transaction, which stays in the record
    // beside it.
    if (sigdata.witness) input.witness_utxo = utxo;
    // Just the lists of what is missing are handed out, not the signatures.
    if (out_sigdata) {
        out_sigdata->missing_pubkeys = sigdata.missing_pubkeys;
        out_sigdata->missing_sigs = sigdata.missing_sigs;
        out_sigdata->missing_redeem_script = sigdata.missing_redeem_script;
        out_sigdata->missing_witness_script = sigdata.missing_witness_script;
    }
    return complete ? common::PSBTError::OK : common::PSBTError::INCOMPLETE;
}

void UpdatePSBTOutput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index)
{
    const CMutableTransaction& tx{*Assert(psbt.tx)};
    const CTxOut& out{tx.vout.at(index)};
    // Outputs of the record and of the transaction share their index; at() throws when it is out
    // of range for either.
    PSBTOutput& psbt_out{psbt.outputs.at(index)};

    SignatureData sigdata;
    psbt_out.CopyToSignatureData(sigdata);
    // The run only solves the script and gathers what the provider knows about it; no signature is
    // kept. With private keys visible the creator would hash input 0, which need not exist.
    const HidingSigningProvider public_only{&provider, /*hide_private_keys=*/true, /*hide_origins=*/false};
    const MutableTransactionSignatureCreator creator{tx, 0, out.nValue, SIGHASH_ALL};
    // The result is ignored: with private keys hidden, an incomplete run is expected, and what
    // counts is the scripts, keys and origins left in sigdata.
    ProduceSignature(public_only, creator, out.scriptPubKey, sigdata);
    psbt_out.UpdateFromSignatureData(sigdata);
}
