// The record of one input's signing: scripts and signatures found so far, what is missing, preimages,
// taproot and MuSig2 session data; its rebuilding from an already (partly) signed input, merging, and
// the lookups the solver uses. Used by signature production, transaction signing and PSBT. A plain
// value owned by one thread at a time; the functions keep no state.
#ifndef ZELTAR_SCRIPT_SIGNATURE_DATA_H
#define ZELTAR_SCRIPT_SIGNATURE_DATA_H

#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/deferring_checker.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <script/signature_creator.h>
#include <script/taproot_builder.h>
#include <uint256.h>

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class SigningProvider;

struct SignatureData {
    /** The scriptSig and witness are final and verify. */
    bool complete{false};
    /** Spent through a witness program: the witness stack is the one to use. */
    bool witness{false};
    CScript scriptSig;
    CScript redeem_script;
    CScript witness_script;
    CScriptWitness scriptWitness;
    TaprootSpendInfo tr_spenddata;
    std::optional<TaprootBuilder> tr_builder;
    /** ECDSA signatures (hash-type byte included) with their keys. */
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> signatures;
    std::map<CKeyID, std::pair<CPubKey, KeyOrigin>> misc_pubkeys;
    /** Key-path Schnorr signature (64 or 65 bytes); empty when none. */
    std::vector<unsigned char> taproot_key_path_sig;
    std::map<std::pair<XOnlyPubKey, uint256>, std::vector<unsigned char>> taproot_script_sigs;
    /** Leaves a key appears in (empty when met outside any leaf) and its origin. */
    std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOrigin>> taproot_misc_pubkeys;
    std::map<CKeyID, XOnlyPubKey> tap_pubkeys;
    std::vector<CKeyID> missing_pubkeys;
    std::vector<CKeyID> missing_sigs;
    /** Zero: none missing. */
    uint160 missing_redeem_script;
    /** The version 0 script-hash program of the missing witness script; zero: none. */
    uint256 missing_witness_script;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> sha256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> hash256_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> ripemd160_preimages;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> hash160_preimages;
    /** Aggregate key to its participants, in participant order. */
    std::map<CPubKey, std::vector<CPubKey>> musig2_pubkeys;
    /** (key in the script, leaf hash or zero) to participant to 66-byte public nonce. */
    std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, std::vector<uint8_t>>> musig2_pubnonces;
    std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, uint256>> musig2_partial_sigs;

    /**
     * Another attempt's result: a complete one replaces an incomplete record; otherwise only the
     * scripts we lack and signatures of new key ids are taken. A complete record never changes.
     */
    void MergeFrom(SignatureData other);
};

/**
 * Records into sigdata every ECDSA signature the wrapped checker accepts (the first per key id
 * stays); everything else is forwarded unchanged. Both references must outlive it.
 */
class SignatureExtractorChecker final : public DeferringSignatureChecker
{
    SignatureData& sigdata;

public:
    SignatureExtractorChecker(SignatureData& sigdata_in, const BaseSignatureChecker& checker)
        : DeferringSignatureChecker{checker}, sigdata{sigdata_in} {}
    bool CheckECDSASignature(const std::vector<unsigned char>& scriptSig, const std::vector<unsigned char>& vchPubKey, const CScript& scriptCode,
                             SigVersion sigversion) const override;
};

/** What input nIn already carries, with its valid ECDSA signatures lifted; nIn out of range stops the program. */
SignatureData DataFromTransaction(const CMutableTransaction& tx, unsigned int nIn, const CTxOut& txout);

/** Writes the record's scriptSig and witness into the input. */
void ApplySignatureData(CTxIn& input, const SignatureData& data);

/** The provider's script, else the record's redeem or witness script with that id. */
bool LookupSigningScript(const SigningProvider& provider, const SignatureData& sigdata, const CScriptID& scriptid, CScript& script);

/** From the record's signatures, met keys and x-only keys (as 02 || x), else the provider. */
bool LookupSigningPubKey(const SigningProvider& provider, const SignatureData& sigdata, const CKeyID& keyid, CPubKey& pubkey);

/**
 * A recorded signature for pubkey, else a new one from the creator (recorded, with the key's origin
 * in misc_pubkeys); on failure the key id goes to missing_sigs.
 */
bool SignForPubKey(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider, std::vector<unsigned char>& sig_out,
                   const CPubKey& pubkey, const CScript& scriptcode, SigVersion sigversion);

/** A witness program, or a P2SH whose redeem script the provider knows and is one. */
bool IsWitnessOutput(const SigningProvider& provider, const CScript& script);

#endif // ZELTAR_SCRIPT_SIGNATURE_DATA_H
