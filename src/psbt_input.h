// One input of a partially signed transaction: what signers and finalisers know about the coin it
// spends, and its byte form as an input map. The whole-PSBT reader and writer call Unserialize and
// Serialize once per input. A plain value owned by its PSBT; copies share the previous transaction.
#ifndef ZELTAR_PSBT_INPUT_H
#define ZELTAR_PSBT_INPUT_H

#include <primitives/transaction.h>
#include <psbt_framing.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <script/taproot_builder.h>
#include <streams.h>
#include <uint256.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

struct PSBTInput {
    CTransactionRef non_witness_utxo;
    /** Absent while its amount is -1. */
    CTxOut witness_utxo;
    CScript redeem_script;
    CScript witness_script;
    CScript final_script_sig;
    CScriptWitness final_script_witness;
    std::map<CPubKey, KeyOrigin> hd_keypaths;
    /** Keyed by the id of the key's bytes as given, so both forms of one key are separate entries. */
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> partial_sigs;
    std::map<uint160, std::vector<unsigned char>> ripemd160_preimages;
    std::map<uint256, std::vector<unsigned char>> sha256_preimages;
    std::map<uint160, std::vector<unsigned char>> hash160_preimages;
    std::map<uint256, std::vector<unsigned char>> hash256_preimages;
    std::vector<unsigned char> tap_key_sig;
    std::map<std::pair<XOnlyPubKey, uint256>, std::vector<unsigned char>> tap_script_sigs;
    /** (script, leaf version) to the control blocks that prove it. */
    std::map<std::pair<std::vector<unsigned char>, int>, std::set<std::vector<unsigned char>, ShortestVectorFirstComparator>> tap_scripts;
    std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOrigin>> tap_key_paths;
    /** All zero when absent. */
    XOnlyPubKey tap_internal_key;
    /** All zero when absent. */
    uint256 tap_merkle_root;
    std::map<CPubKey, std::vector<CPubKey>> musig2_participants;
    /** (aggregate key, leaf hash) to participant to 66-byte nonce; the zero leaf hash is the key path. */
    std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, std::vector<unsigned char>>> musig2_pubnonces;
    std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, uint256>> musig2_partial_sigs;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> unknown;
    std::set<PSBTProprietary> proprietary;
    std::optional<int> sighash_type;

    /** Holds no UTXO, partial signature, unknown record, key path or script; other fields are not looked at. */
    bool IsNull() const;
    /** Finalised: a final scriptSig or a final witness with at least one item. */
    bool IsSigned() const;

    /**
     * Appends the input map: records in a fixed order of types, each map in its key order, then the
     * separator. An input holding a final scriptSig or witness is written without its signing data,
     * and the previous transaction always without witnesses. Throws StreamError only for a key path
     * under an invalid key, with the stream then partly written.
     */
    void Serialize(DataStream& s) const;

    /**
     * Reads one input map through its separator. Every failure throws StreamError with the
     * record's text and leaves this record partly filled, for the caller to discard.
     */
    void Unserialize(SpanReader& s);
};

#endif // ZELTAR_PSBT_INPUT_H
