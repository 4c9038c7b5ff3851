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

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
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

    /**
     * Appends txin with a copy of psbtin unless an equal input (prevout, scriptSig, sequence) is
     * there already. On success psbtin loses its partial signatures and final scriptSig and witness.
     * tx must be present.
     */
    bool AddInput(const CTxIn& txin, PSBTInput& psbtin);
    /** Appends the output and a copy of its record; never refused. tx must be present. */
    bool AddOutput(const CTxOut& txout, const PSBTOutput& psbtout);
};

enum class PSBTRole {
    CREATOR,
    UPDATER,
    SIGNER,
    FINALIZER,
    EXTRACTOR,
};

/** "creator", "updater", "signer", "finalizer" or "extractor"; another value stops the program. */
std::string PSBTRoleName(PSBTRole role);

/** Input records not yet finalised. */
size_t CountPSBTUnsignedInputs(const PartiallySignedTransaction& psbt);

#endif // ZELTAR_PSBT_H
