// Partially signed transactions: the whole record (unsigned transaction, global extended keys, one
// input and one output record per transaction input and output), the output record, the roles of
// the PSBT process and the small operations on the records themselves. Plain values copied and
// moved freely; only an input's previous transaction is shared. One thread at a time per value.
#ifndef ZELTAR_PSBT_H
#define ZELTAR_PSBT_H

#include <primitives/transaction.h>
#include <psbt_framing.h>
#include <psbt_input.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <script/signature_data.h>
#include <streams.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

struct PSBTOutput {
    CScript redeem_script;
    CScript witness_script;
    std::map<CPubKey, KeyOrigin> hd_keypaths;
    /** All zero when absent. */
    XOnlyPubKey tap_internal_key;
    /** The script tree as (depth, leaf version, script) leaves in depth-first order; empty when absent. */
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> tap_tree;
    std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOrigin>> tap_key_paths;
    std::map<CPubKey, std::vector<CPubKey>> musig2_participants;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> unknown;
    std::set<PSBTProprietary> proprietary;

    /** Holds no script, key path or unknown record; other fields are not looked at. */
    bool IsNull() const;
    /** Adds what this record lacks from other; its own entries always win and nothing is cleared. */
    void MergeFrom(const PSBTOutput& other);
    /** Scripts, key paths, the taproot tree (with a valid internal key) and MuSig2 participants into sigdata. */
    void CopyToSignatureData(SignatureData& sigdata) const;
    /** Takes scripts only into empty fields, a found internal key, and the builder's tree when it has scripts. */
    void UpdateFromSignatureData(const SignatureData& sigdata);

    /**
     * Appends the output map, proprietary records before the taproot and MuSig2 records. Throws
     * StreamError only for a key path under an invalid key, with the stream then partly written.
     */
    void Serialize(DataStream& s) const;
    /** Reads one output map through its separator; on failure throws StreamError, this record partly filled. */
    void Unserialize(SpanReader& s);
};

struct PartiallySignedTransaction {
    std::optional<CMutableTransaction> tx;
    /** Global extended keys, grouped by their origin. */
    std::map<KeyOrigin, std::set<CExtPubKey>> xpubs;
    std::vector<PSBTInput> inputs;
    std::vector<PSBTOutput> outputs;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> unknown;
    std::optional<uint32_t> version;
    std::set<PSBTProprietary> proprietary;

    PartiallySignedTransaction() = default;
    /** A copy of tx with one empty record per input and output; its scriptSigs and witnesses are not examined. */
    explicit PartiallySignedTransaction(const CMutableTransaction& tx);

    bool IsNull() const;
    /** The version record, 0 when absent. */
    uint32_t GetVersion() const;
    /** Merges other's records position by position; false, with nothing changed, for another transaction. */
    bool MergeFrom(const PartiallySignedTransaction& other);

    /**
     * Appends txin with a copy of psbtin unless an equal input (prevout, scriptSig, sequence) is
     * there already. On success psbtin loses its partial signatures and final scriptSig and witness.
     * tx must be present.
     */
    bool AddInput(const CTxIn& txin, PSBTInput& psbtin);
    /** Appends the output and a copy of its record; never refused. tx must be present. */
    bool AddOutput(const CTxOut& txout, const PSBTOutput& psbtout);

    /**
     * The output spent by input input_index: from the full previous transaction when there is one
     * (false when it does not match the outpoint), else the witness_utxo. utxo is written only on success.
     */
    bool GetInputUTXO(CTxOut& utxo, int input_index) const;

    /** Appends the whole PSBT: magic, global map, input maps, output maps. tx must be present. */
    void Serialize(DataStream& s) const;
    /**
     * Reads a whole PSBT into a default record, leaving any bytes after the last output map. Every
     * failure throws StreamError with the bare text, this record partly filled, to be discarded.
     */
    void Unserialize(SpanReader& s);
};

/**
 * Reads a PSBT that must fill the bytes exactly. On failure error holds the reader's text followed
 * by ": iostream error" (other exceptions keep their own text), or "extra data after PSBT".
 */
bool DecodeRawPSBT(PartiallySignedTransaction& psbt, std::span<const std::byte> bytes, std::string& error);
/** Strict base64 (padded, no whitespace) or "invalid base64", then DecodeRawPSBT. */
bool DecodeBase64PSBT(PartiallySignedTransaction& psbt, const std::string& base64, std::string& error);

enum class PSBTRole {
    CREATOR,
    UPDATER,
    SIGNER,
    FINALIZER,
    EXTRACTOR,
};

/**
 * out becomes the first entry merged with each further one in turn; false at the first entry over
 * another transaction, out then holding the merge of the entries before it. psbts must not be empty.
 */
bool CombinePSBTs(PartiallySignedTransaction& out, const std::vector<PartiallySignedTransaction>& psbts);

/** "creator", "updater", "signer", "finalizer" or "extractor"; another value stops the program. */
std::string PSBTRoleName(PSBTRole role);

/** Input records not yet finalised. */
size_t CountPSBTUnsignedInputs(const PartiallySignedTransaction& psbt);

#endif // ZELTAR_PSBT_H
