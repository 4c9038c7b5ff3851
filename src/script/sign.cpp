/*
 * Makes the scriptSig and witness that spend an output. SolveScript unwraps script hash and
 * witness levels, passing the items of one SignScriptLevel call to the next, and collects
 * signatures, scripts and missing pieces in SignatureData. ProduceSignature adds the script check
 * whose result becomes the complete flag. SignTransaction does this for the inputs in turn and
 * keeps errors by input index; given a verifier, it queues solved inputs and hands them over in
 * batches, leaving their first check to it. A partly signed input is still written back, so
 * another signer can go on from it.
 */
#include <script/sign.h>

#include <consensus/amount.h>
#include <crypto/ripemd160.h>
#include <hash.h>
#include <script/interpreter.h>
#include <script/musig_signing.h>
#include <script/script_error.h>
#include <script/sighash.h>
#include <script/signing_bytes.h>
#include <script/signing_satisfiers.h>
#include <script/solver.h>
#include <script/transaction_checker.h>
#include <script/verify_flags.h>
#include <serialize.h>
#include <util/check.h>

#include <optional>
#include <span>

namespace {

using StackItems = std::vector<std::vector<unsigned char>>;

constexpr int HASH_TYPE_SINGLE{3};
constexpr int HASH_TYPE_ANYONECANPAY{0x80};

CScript ScriptFromItem(const std::vector<unsigned char>& item)
{
    CScript script;
    script.assign(item.begin(), item.end());
    return script;
}

uint160 Ripemd160(const std::vector<unsigned char>& data)
{
    uint160 out;
    CRIPEMD160().Write(data.data(), data.size()).Finalize(out.begin());
    return out;
}

/** Only tapscript leaves are signed, through the miniscript satisfier. */
bool SignTapscriptLeaf(const SigningProvider& provider, const BaseSignatureCreator& creator, SignatureData& sigdata, int leaf_version,
                       std::span<const unsigned char> script_bytes, StackItems& items)
{
    if (leaf_version != TAPROOT_LEAF_TAPSCRIPT) return false;
    const uint256 leaf_hash{TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, script_bytes)};
    CScript script;
    script.assign(script_bytes.begin(), script_bytes.end());
    return SatisfyMiniscript(TapSatisfier{provider, sigdata, creator, leaf_hash}, script, items);
}

void RecordTaprootOrigin(const SigningProvider& provider, SignatureData& sigdata, const XOnlyPubKey& key)
{
    KeyOrigin origin;
    // try_emplace leaves an existing entry for the key as it is, so leaf hashes recorded there
    // earlier are not lost to the empty set.
    if (provider.FindKeyOriginForXOnly(key, origin)) sigdata.taproot_misc_pubkeys.try_emplace(key, std::set<uint256>{}, std::move(origin));
}

// Counts the bytes as a witness is serialised: items of 64 and 33 bytes give 1 + (1 + 64) + (1 +
// 33) = 100.
size_t SerializedStackSize(const StackItems& items)
{
    size_t size{GetCompactSizeLength(items.size())};
    for (const auto& item : items) size += GetCompactSizeLength(item.size()) + item.size();
    return size;
}

// Tries the key path first and looks at the leaves just when it gives no signature. On false,
// sigdata still keeps the spend data and key origins found, for a later signer.
bool SignTaproot(const SigningProvider& provider, const BaseSignatureCreator& creator, const WitnessV1Taproot& output, SignatureData& sigdata,
                 StackItems& items)
{
    TaprootSpendInfo spenddata;
    if (provider.GetTaprootSpendData(output, spenddata)) sigdata.tr_spenddata.Merge(spenddata);
    TaprootBuilder builder;
    if (provider.GetTaprootBuilder(output, builder)) sigdata.tr_builder = builder;
    auto participants{provider.GetAllMuSig2ParticipantPubkeys()};
    if (!participants.empty()) sigdata.musig2_pubkeys.merge(participants);

    RecordTaprootOrigin(provider, sigdata, sigdata.tr_spenddata.internal_key);
    RecordTaprootOrigin(provider, sigdata, output);

    // The internal key with the tree's root, then the output key itself; each by one key or by MuSig2.
    const auto try_key_path = [&](const XOnlyPubKey& key, const uint256* merkle_root) {
        // A signature already in sigdata, brought along or made by the first attempt, ends the
        // search.
        if (!sigdata.taproot_key_path_sig.empty()) return;
        std::vector<unsigned char> sig;
        if (creator.CreateSchnorrSig(provider, sig, key, nullptr, merkle_root, SigVersion::TAPROOT)) {
            sigdata.taproot_key_path_sig = sig;
        } else {
            SignMuSig2(creator, sigdata, provider, sig, key, merkle_root, nullptr, SigVersion::TAPROOT);
        }
    };
    const XOnlyPubKey internal_key{sigdata.tr_spenddata.internal_key};
    const uint256 merkle_root{sigdata.tr_spenddata.merkle_root};
    try_key_path(internal_key, &merkle_root);
    // The output key already contains the tweak by the tree's root, so no root is passed.
    try_key_path(output, nullptr);
    if (!sigdata.taproot_key_path_sig.empty()) {
        items = {sigdata.taproot_key_path_sig};
        return true;
    }

    std::optional<StackItems> best;
    for (const auto& [leaf, controls] : sigdata.tr_spenddata.scripts) {
        const auto& [script, leaf_version] = leaf;
        StackItems candidate;
        if (controls.empty() || !SignTapscriptLeaf(provider, creator, sigdata, leaf_version, script, candidate)) continue;
        // Without an annex, consensus reads the control block as the last item and the script just
        // before it; the leaf's own items lie beneath.
        candidate.push_back(script);
        candidate.push_back(*controls.begin());
        // Strictly smaller wins, so among equal sizes the leaf met first stays.
        if (!best || SerializedStackSize(candidate) < SerializedStackSize(*best)) best = std::move(candidate);
    }
    if (!best) return false;
    items = std::move(*best);
    return true;
}

// Solves one script level. For a script hash or version 0 witness kind, true just means that items
// holds the script or key hash to go on with; nothing is signed yet. False can come with items
// filled, as for a multisig short of signatures, and SolveScript relies on that.
bool SignScriptLevel(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& script, StackItems& items,
                     OutputScriptKind& kind, SigVersion sigversion, SignatureData& sigdata)
{
    items.clear();
    std::vector<std::vector<unsigned char>> solutions;
    kind = ClassifyOutputScript(script, solutions);
    std::vector<unsigned char> sig;
    switch (kind) {
    case OutputScriptKind::NONSTANDARD:
    case OutputScriptKind::NULLDATA:
    case OutputScriptKind::WITNESS_UNKNOWN:
        return false;
    case OutputScriptKind::ANCHOR:
        return true;
    case OutputScriptKind::PUBKEY:
        if (!SignForPubKey(creator, sigdata, provider, sig, CPubKey{solutions[0]}, script, sigversion)) return false;
        items.push_back(std::move(sig));
        return true;
    case OutputScriptKind::PUBKEYHASH: {
        const CKeyID keyid{uint160{solutions[0]}};
        CPubKey pubkey;
        if (!LookupSigningPubKey(provider, sigdata, keyid, pubkey)) {
            sigdata.missing_pubkeys.push_back(keyid);
            return false;
        }
        if (!SignForPubKey(creator, sigdata, provider, sig, pubkey, script, sigversion)) return false;
        items.push_back(std::move(sig));
        items.push_back(PubKeyToBytes(pubkey));
        return true;
    }
    case OutputScriptKind::SCRIPTHASH: {
        const uint160 hash{solutions[0]};
        CScript redeem;
        if (!LookupSigningScript(provider, sigdata, CScriptID{hash}, redeem)) {
            sigdata.missing_redeem_script = hash;
            return false;
        }
        items.emplace_back(redeem.begin(), redeem.end());
        return true;
    }
    case OutputScriptKind::MULTISIG: {
        // solutions holds the required count, the keys and the key count. For 2-of-3 that is five
        // entries, the keys at 1 to 3, and solved means 2 + 1 = 3 items.
        const size_t required{solutions.front()[0]};
        items.emplace_back(); // the extra element CHECKMULTISIG consumes
        // Every key is asked, so one pass records every signature the provider can make.
        for (size_t i = 1; i + 1 < solutions.size(); ++i) {
            if (SignForPubKey(creator, sigdata, provider, sig, CPubKey{solutions[i]}, script, sigversion) && items.size() < required + 1) {
                items.push_back(sig);
            }
        }
        const bool solved{items.size() == required + 1};
        if (!solved) {
            const size_t missing{required + 1 - items.size()};
            // Half the missing signatures, rounded up, get an empty placeholder: with 1 missing 1
            // is added, with 3 missing 2.
            items.insert(items.end(), (missing + 1) / 2, std::vector<unsigned char>{});
        }
        return solved;
    }
    case OutputScriptKind::WITNESS_V0_KEYHASH:
        items.push_back(solutions[0]);
        return true;
    case OutputScriptKind::WITNESS_V0_SCRIPTHASH: {
        CScript witness_script;
        // A script id is RIPEMD-160 of the script's SHA-256. The witness program is that SHA-256,
        // so one more hash gives the lookup key.
        const uint160 script_id{Ripemd160(solutions[0])};
        if (!LookupSigningScript(provider, sigdata, CScriptID{script_id}, witness_script)) {
            sigdata.missing_witness_script = uint256{solutions[0]};
            return false;
        }
        items.emplace_back(witness_script.begin(), witness_script.end());
        return true;
    }
    case OutputScriptKind::WITNESS_V1_TAPROOT:
        return SignTaproot(provider, creator, WitnessV1Taproot{XOnlyPubKey{solutions[0]}}, sigdata, items);
    }
    Assert(false);
    return false;
}

/** Small numbers become their opcodes; everything else is a data push. */
CScript PushAll(const StackItems& items)
{
    CScript result;
    for (const auto& item : items) {
        if (item.empty()) {
            result << OP_0;
        } else if (item.size() == 1 && item[0] >= 1 && item[0] <= 16) {
            // Standard verification demands minimal pushes, so the one-byte item 5 becomes OP_1 +
            // 5 - 1 = OP_5 and not a data push.
            result << static_cast<opcodetype>(OP_1 + item[0] - 1);
        } else if (item.size() == 1 && item[0] == 0x81) {
            result << OP_1NEGATE;
        } else {
            result << std::span<const unsigned char>{item};
        }
    }
    return result;
}

/** Fills sigdata as ProduceSignature does but leaves the verification (and complete) to the caller; true when solved. */
bool SolveScript(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& fromPubKey, SignatureData& sigdata)
{
    // result is cleared and refilled by each SignScriptLevel call, so a script found in result[0]
    // is copied out before the next one.
    StackItems result;
    OutputScriptKind kind;
    bool solved{SignScriptLevel(provider, creator, fromPubKey, result, kind, SigVersion::BASE, sigdata)};
    bool p2sh{false};
    CScript subscript;

    if (solved && kind == OutputScriptKind::SCRIPTHASH) {
        // The redeem script is solved once; a script hash inside it never is.
        subscript = ScriptFromItem(result[0]);
        sigdata.redeem_script = subscript;
        // kind now describes the redeem script, so the version 0 branches below serve wrapped and
        // native outputs alike.
        solved = SignScriptLevel(provider, creator, subscript, result, kind, SigVersion::BASE, sigdata) && kind != OutputScriptKind::SCRIPTHASH;
        p2sh = true;
    }

    if (solved && kind == OutputScriptKind::WITNESS_V0_KEYHASH) {
        CScript witnessscript;
        // A version 0 key hash is signed as if its script were this pay-to-pubkey-hash form, which
        // is the script code the hash commits to.
        witnessscript << OP_DUP << OP_HASH160 << result[0] << OP_EQUALVERIFY << OP_CHECKSIG;
        OutputScriptKind ignored;
        solved = SignScriptLevel(provider, creator, witnessscript, result, ignored, SigVersion::WITNESS_V0, sigdata);
        sigdata.scriptWitness.stack = result;
        sigdata.witness = true;
        result.clear();
    } else if (solved && kind == OutputScriptKind::WITNESS_V0_SCRIPTHASH) {
        const CScript witnessscript{ScriptFromItem(result[0])};
        sigdata.witness_script = witnessscript;
        OutputScriptKind inner_kind;
        // The excluded kinds can report true without a signature, so they must be ruled out here:
        // a witness script gets no further unwrapping.
        solved = SignScriptLevel(provider, creator, witnessscript, result, inner_kind, SigVersion::WITNESS_V0, sigdata) &&
                 inner_kind != OutputScriptKind::SCRIPTHASH && inner_kind != OutputScriptKind::WITNESS_V0_SCRIPTHASH &&
                 inner_kind != OutputScriptKind::WITNESS_V0_KEYHASH;
        // A partly signed template keeps its stack; only a script no template took goes to miniscript.
        if (!solved && result.empty()) solved = SatisfyMiniscript(WshSatisfier{provider, sigdata, creator, witnessscript}, witnessscript, result);
        // The witness script has to be the last stack item. It is added to an unsolved stack too,
        // so the witness still tells the next signer which script to satisfy.
        result.emplace_back(witnessscript.begin(), witnessscript.end());
        sigdata.scriptWitness.stack = result;
        sigdata.witness = true;
        result.clear();
    } else if (kind == OutputScriptKind::WITNESS_V1_TAPROOT && !p2sh) {
        sigdata.witness = true;
        // When unsolved, a stack that sigdata brought along is left in place.
        if (solved) sigdata.scriptWitness.stack = std::move(result);
        result.clear();
    }
    if (!sigdata.witness) sigdata.scriptWitness.stack.clear();
    // Pay-to-script-hash takes the redeem script from the last push of the scriptSig, hence after
    // the signatures.
    if (p2sh) result.emplace_back(subscript.begin(), subscript.end());
    sigdata.scriptSig = PushAll(result);
    return solved;
}

/** Why a signed input does not verify; none when it does. */
std::optional<bilingual_str> InputError(const CTransaction& unsigned_tx, unsigned int i, const CTxIn& txin, const CTxOut& spent,
                                        const PrecomputedTransactionData& txdata)
{
    // With FAIL_CHECK a taproot input whose hashes are missing ends in a script error here; ABORT
    // would stop the program.
    ScriptError_t serror{SCRIPT_ERR_OK};
    if (VerifyScript(txin.scriptSig, spent.scriptPubKey, &txin.scriptWitness, StandardScriptVerifyFlags,
                     GenericTransactionSignatureChecker<CTransaction>{&unsigned_tx, i, spent.nValue, txdata, MissingDataBehavior::FAIL_CHECK}, &serror)) {
        return std::nullopt;
    }
    if (serror == SCRIPT_ERR_INVALID_STACK_OPERATION) return UntranslatedText("Unable to sign input, invalid stack size (possibly missing key)");
    if (serror == SCRIPT_ERR_SIG_NULLFAIL) return UntranslatedText("CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)");
    return UntranslatedText(ScriptErrorString(serror));
}

// Inputs handed to a verifier at once: each hand-over copies the transaction, which costs about as
// much as checking a few dozen inputs, and the last batch is checked after the signing ends.
constexpr size_t MIN_VERIFY_BATCH{64};
constexpr size_t VERIFY_BATCHES{8};

} // namespace

bool ProduceSignature(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& fromPubKey, SignatureData& sigdata)
{
    if (sigdata.complete) return true;
    const bool solved{SolveScript(provider, creator, fromPubKey, sigdata)};
    // Solved says that the items were found, not that the spend is valid, so the finished input
    // must still pass under the standard flags.
    sigdata.complete = solved && VerifyScript(sigdata.scriptSig, fromPubKey, &sigdata.scriptWitness, StandardScriptVerifyFlags, creator.Checker());
    return sigdata.complete;
}

bool SignTransaction(CMutableTransaction& mtx, const SigningProvider* keystore, const std::map<COutPoint, Coin>& coins, int nHashType,
                     std::map<int, bilingual_str>& input_errors)
{
    return SignTransaction(mtx, keystore, coins, nHashType, input_errors, nullptr);
}

// mtx is changed in place, also when false is returned. input_errors may hold entries from an
// earlier run: an input that verifies has its entry erased, and the result is true once none are
// left. With a null verifier the inputs are checked during the signing loop. keystore is
// dereferenced and must not be null.
bool SignTransaction(CMutableTransaction& mtx, const SigningProvider* keystore, const std::map<COutPoint, Coin>& coins, int nHashType,
                     std::map<int, bilingual_str>& input_errors, SignedInputVerifier* verifier)
{
    const bool single_output{(nHashType & ~HASH_TYPE_ANYONECANPAY) == HASH_TYPE_SINGLE};
    // This copy is taken before signing and stays usable for the checks, as signature hashes cover
    // neither scriptSigs nor witnesses.
    const CTransaction txConst{mtx};

    PrecomputedTransactionData txdata;
    std::vector<CTxOut> spent_outputs;
    bool all_known{true};
    for (const CTxIn& txin : mtx.vin) {
        const auto coin{coins.find(txin.prevout)};
        if (coin == coins.end() || coin->second.IsSpent()) {
            all_known = false;
            break;
        }
        spent_outputs.push_back(coin->second.out);
    }
    // Without every spent output taproot hashes cannot be made; the checkers then fail instead of asserting.
    txdata.Init(txConst, all_known ? std::move(spent_outputs) : std::vector<CTxOut>{}, /*force=*/true);

    // Solved inputs not yet handed to the verifier, and those handed over.
    if (!all_known) verifier = nullptr;
    std::vector<unsigned int> solved_inputs;
    std::vector<unsigned int> handed_over;
    // With 1000 inputs a batch is max(64, 125) = 125; with 200, all solved, it is 64, giving three
    // full batches and a last one of 8.
    const size_t verify_batch{std::max(MIN_VERIFY_BATCH, mtx.vin.size() / VERIFY_BATCHES)};
    const auto hand_over{[&] {
        if (solved_inputs.empty()) return;
        // The shared copy holds the signatures applied so far and does not see later changes to
        // mtx, so an input may be queued only after ApplySignatureData.
        verifier->Add(std::make_shared<const CTransaction>(mtx), solved_inputs, txdata);
        handed_over.insert(handed_over.end(), solved_inputs.begin(), solved_inputs.end());
        solved_inputs.clear();
    }};

    for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
        CTxIn& txin{mtx.vin[i]};
        const auto coin{coins.find(txin.prevout)};
        if (coin == coins.end() || coin->second.IsSpent()) {
            input_errors[i] = TranslateLiteral(util::TranslatableLiteral{"Input not found or already spent", &g_translation_hook});
            continue;
        }
        const CScript& prevPubKey{coin->second.out.scriptPubKey};
        const CAmount& amount{coin->second.out.nValue};

        SignatureData sigdata{DataFromTransaction(mtx, i, coin->second.out)};
        bool solved_unverified{false};
        // For SINGLE without an output at index i the legacy hash is a constant independent of the
        // transaction, so such an input is not signed. What it already holds is still checked
        // below.
        if (!single_output || i < mtx.vout.size()) {
            const MutableTransactionSignatureCreator creator{mtx, i, amount, &txdata, nHashType};
            if (verifier && !sigdata.complete) {
                // The verifier checks what a solved input holds, so its signatures skip the signer's own
                // check; an input left unsolved is signed again with that check, as it leaves unverified.
                SignatureData attempt{sigdata};
                // Working on a copy keeps signatures of a failed attempt, which were not checked,
                // out of sigdata.
                solved_unverified = SolveScript(*keystore, MutableTransactionSignatureCreator{mtx, i, amount, &txdata, nHashType, /*verified_by_caller=*/true},
                                                prevPubKey, attempt);
                if (solved_unverified) {
                    sigdata = std::move(attempt);
                } else {
                    ProduceSignature(*keystore, creator, prevPubKey, sigdata);
                }
            } else {
                ProduceSignature(*keystore, creator, prevPubKey, sigdata);
            }
        }
        // Applied when incomplete too, so partial signatures are passed on; InputError and the
        // verifier see what is written here.
        ApplySignatureData(txin, sigdata);

        // A witness signs its amount: a placeholder amount cannot have given a valid signature.
        if (amount == MAX_MONEY && !txin.scriptWitness.IsNull()) {
            input_errors[i] = TranslateLiteral(util::TranslatableLiteral{"Missing amount", &g_translation_hook});
            continue;
        }
        if (solved_unverified) {
            solved_inputs.push_back(i);
            if (solved_inputs.size() >= verify_batch) hand_over();
            continue;
        }

        // A complete input needs no second check. An incomplete one gets a check of its own, since
        // what the input holds may still be valid.
        if (sigdata.complete) {
            input_errors.erase(i);
        } else if (auto error{InputError(txConst, i, txin, coin->second.out, txdata)}) {
            input_errors[i] = std::move(*error);
        } else {
            input_errors.erase(i);
        }
    }
    if (verifier) {
        // The rest, less than a full batch, must go over before Complete is asked for the result.
        hand_over();
        const bool all_verified{verifier->Complete()};
        for (const unsigned int i : handed_over) {
            // A failure is rare: each handed-over input is checked again here for its own error text.
            std::optional<bilingual_str> error;
            // Index i is valid in m_spent_outputs: the verifier is dropped unless all coins are
            // known, so the list has one entry per input.
            if (!all_verified) error = InputError(txConst, i, mtx.vin[i], txdata.m_spent_outputs[i], txdata);
            if (error) {
                input_errors[static_cast<int>(i)] = std::move(*error);
            } else {
                input_errors.erase(static_cast<int>(i));
            }
        }
    }
    return input_errors.empty();
}
