/*
 * Recovers, merges and looks up the pieces needed to sign an input: scripts, public keys and
 * signatures. DataFromTransaction reads an input that may be only partly signed, using
 * SignatureExtractorChecker to collect the signatures that verify along the way. SignForPubKey and
 * the lookup functions then draw on that record together with a provider, so earlier signatures
 * are reused rather than made again. The SignatureData record is the shared state: signing adds
 * signatures, key origins and missing keys to it.
 */
#include <script/signature_data.h>

#include <script/interpreter.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <script/transaction_checker.h>
#include <script/verify_flags.h>
#include <util/check.h>

namespace {

CScript ScriptFromBytes(const std::vector<unsigned char>& bytes)
{
    CScript script;
    script.assign(bytes.begin(), bytes.end());
    return script;
}

} // namespace

// A complete record wins outright, this one first. Between two partial ones, scripts fill gaps
// only and existing values are kept.
void SignatureData::MergeFrom(SignatureData other)
{
    if (complete) return;
    if (other.complete) {
        *this = std::move(other);
        return;
    }
    if (redeem_script.empty() && !other.redeem_script.empty()) redeem_script = other.redeem_script;
    if (witness_script.empty() && !other.witness_script.empty()) witness_script = other.witness_script;
    // Moves over signatures for key ids not yet present; where both have one, this record's own
    // stays.
    signatures.merge(other.signatures);
}

bool SignatureExtractorChecker::CheckECDSASignature(const std::vector<unsigned char>& scriptSig, const std::vector<unsigned char>& vchPubKey,
                                                    const CScript& scriptCode, SigVersion sigversion) const
{
    // Only signatures that pass the wrapped checker are recorded, so running a script with this
    // checker harvests the good ones even when the script as a whole fails.
    if (!m_checker.CheckECDSASignature(scriptSig, vchPubKey, scriptCode, sigversion)) return false;
    const CPubKey pubkey{vchPubKey};
    sigdata.signatures.try_emplace(pubkey.GetID(), pubkey, scriptSig);
    return true;
}

// First tries the input as finished. If it does not verify, the scripts are unwrapped from the
// outside in (P2SH, then P2WSH) and a multisig inside is searched for signatures that are already
// valid.
SignatureData DataFromTransaction(const CMutableTransaction& tx, unsigned int nIn, const CTxOut& txout)
{
    SignatureData data;
    Assert(tx.vin.size() > nIn);
    data.scriptSig = tx.vin[nIn].scriptSig;
    data.scriptWitness = tx.vin[nIn].scriptWitness;

    // A copy, because the witness script is popped off below while data must keep the witness as
    // it was found.
    std::vector<std::vector<unsigned char>> witness_stack{data.scriptWitness.stack};
    std::vector<std::vector<unsigned char>> script_stack;
    // Only the pushes matter here: a checker that refuses everything, and whatever the run left behind.
    (void)EvalScript(script_stack, data.scriptSig, SCRIPT_VERIFY_STRICTENC, BaseSignatureChecker{}, SigVersion::BASE);

    const GenericTransactionSignatureChecker<CMutableTransaction> tx_checker{&tx, nIn, txout.nValue, MissingDataBehavior::FAIL_CHECK};
    const SignatureExtractorChecker extractor{data, tx_checker};
    // Has a side effect on failure too: the extractor writes every signature that verified into
    // data.signatures, which the multisig search below relies on.
    if (VerifyScript(data.scriptSig, txout.scriptPubKey, &data.scriptWitness, StandardScriptVerifyFlags, extractor)) {
        data.complete = true;
        return data;
    }

    std::vector<std::vector<unsigned char>> solutions;
    OutputScriptKind kind{ClassifyOutputScript(txout.scriptPubKey, solutions)};
    SigVersion sigversion{SigVersion::BASE};
    CScript next_script{txout.scriptPubKey};

    if (kind == OutputScriptKind::SCRIPTHASH) {
        // The redeem script is the last push of the scriptSig. Without it nothing more can be
        // learned, so what has been gathered so far is returned.
        if (script_stack.empty() || script_stack.back().empty()) return data;
        data.redeem_script = ScriptFromBytes(script_stack.back());
        next_script = data.redeem_script;
        kind = ClassifyOutputScript(next_script, solutions);
        script_stack.pop_back();
    }
    // Reached both by a native P2WSH output and by one nested in P2SH, as kind was classified
    // again from the redeem script.
    if (kind == OutputScriptKind::WITNESS_V0_SCRIPTHASH) {
        if (witness_stack.empty() || witness_stack.back().empty()) return data;
        data.witness_script = ScriptFromBytes(witness_stack.back());
        next_script = data.witness_script;
        kind = ClassifyOutputScript(next_script, solutions);
        witness_stack.pop_back();
        // From here on the signatures are in the witness, so it replaces the scriptSig stack and
        // the search below handles both cases alike.
        script_stack = std::move(witness_stack);
        witness_stack.clear();
        sigversion = SigVersion::WITNESS_V0;
    }
    if (kind == OutputScriptKind::MULTISIG && !script_stack.empty()) {
        // Signatures follow the key order, so a key once matched is never tried again.
        const size_t num_keys{solutions.size() - 2};
        size_t start{0};
        for (const auto& element : script_stack) {
            for (size_t i = start; i < num_keys; ++i) {
                const std::vector<unsigned char>& key_bytes{solutions[i + 1]};
                if (data.signatures.contains(CPubKey{key_bytes}.GetID()) ||
                    extractor.CheckECDSASignature(element, key_bytes, next_script, sigversion)) {
                    start = i + 1;
                    break;
                }
            }
        }
    }
    return data;
}

// Overwrites both fields even when data's are empty.
void ApplySignatureData(CTxIn& input, const SignatureData& data)
{
    input.scriptSig = data.scriptSig;
    input.scriptWitness = data.scriptWitness;
}

// Scripts from the record are matched by hash, so one is returned only under its own id.
bool LookupSigningScript(const SigningProvider& provider, const SignatureData& sigdata, const CScriptID& scriptid, CScript& script)
{
    if (provider.GetCScript(scriptid, script)) return true;
    if (CScriptID{sigdata.redeem_script} == scriptid) {
        script = sigdata.redeem_script;
        return true;
    }
    if (CScriptID{sigdata.witness_script} == scriptid) {
        script = sigdata.witness_script;
        return true;
    }
    return false;
}

bool LookupSigningPubKey(const SigningProvider& provider, const SignatureData& sigdata, const CKeyID& keyid, CPubKey& pubkey)
{
    if (const auto it{sigdata.signatures.find(keyid)}; it != sigdata.signatures.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (const auto it{sigdata.misc_pubkeys.find(keyid)}; it != sigdata.misc_pubkeys.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (const auto it{sigdata.tap_pubkeys.find(keyid)}; it != sigdata.tap_pubkeys.end()) {
        // An x-only key has no parity, so the even form is returned.
        pubkey = it->second.ToEvenCPubKey();
        return true;
    }
    return provider.GetPubKey(keyid, pubkey);
}

bool SignForPubKey(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider, std::vector<unsigned char>& sig_out,
                   const CPubKey& pubkey, const CScript& scriptcode, SigVersion sigversion)
{
    const CKeyID keyid{pubkey.GetID()};
    // An existing signature is returned without needing the private key.
    if (const auto it{sigdata.signatures.find(keyid)}; it != sigdata.signatures.end()) {
        sig_out = it->second.second;
        return true;
    }
    KeyOrigin origin;
    // Recorded before signing is tried, so the origin is kept even when the key is missing.
    if (provider.GetKeyOrigin(keyid, origin)) sigdata.misc_pubkeys.try_emplace(keyid, pubkey, std::move(origin));
    if (creator.CreateSig(provider, sig_out, keyid, scriptcode, sigversion)) {
        sigdata.signatures.try_emplace(keyid, pubkey, sig_out);
        return true;
    }
    sigdata.missing_sigs.push_back(keyid);
    return false;
}

bool IsWitnessOutput(const SigningProvider& provider, const CScript& script)
{
    int version;
    std::vector<unsigned char> program;
    if (script.IsWitnessProgram(version, program)) return true;
    if (script.IsPayToScriptHash()) {
        std::vector<std::vector<unsigned char>> solutions;
        if (ClassifyOutputScript(script, solutions) == OutputScriptKind::SCRIPTHASH) {
            const CScriptID id{uint160{solutions[0]}};
            CScript redeem;
            // A nested witness program shows only in the redeem script, so false may also mean
            // that the provider does not know that script.
            if (provider.GetCScript(id, redeem) && redeem.IsWitnessProgram(version, program)) return true;
        }
    }
    return false;
}
