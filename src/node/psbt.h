// Analysis of a partially signed transaction: which role acts next on each input and on the whole,
// what each input lacks, and when the amounts allow it the fee and an estimate of the final size
// and fee rate. Used by the "analyzepsbt" RPC and the PSBT dialog. Reads only the PSBT; stateless.
#ifndef ZELTAR_NODE_PSBT_H
#define ZELTAR_NODE_PSBT_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <psbt.h>
#include <pubkey.h>
#include <uint256.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct PSBTInputReport {
    /** The spent output is known. */
    bool has_utxo{false};
    /** The input is final and verifies. */
    bool is_final{false};
    PSBTRole next{PSBTRole::CREATOR};
    std::vector<CKeyID> missing_pubkeys;
    std::vector<CKeyID> missing_sigs;
    /** Zero when no redeem script is missing. */
    uint160 missing_redeemscript;
    /** Zero when no witness script is missing. */
    uint256 missing_witnessscript;
};

struct PSBTReport {
    std::optional<size_t> estimated_vsize;
    std::optional<CFeeRate> estimated_feerate;
    /** Inputs minus outputs. */
    std::optional<CAmount> fee;
    std::vector<PSBTInputReport> inputs;
    PSBTRole next{PSBTRole::CREATOR};
    /** Empty, or why the PSBT is invalid. */
    std::string error;

    /** Forgets fee, estimate and inputs and leaves the creator as next role, with the reason in error. */
    void SetInvalid(std::string err);
};

namespace node {

/**
 * Reports the next role, what each input lacks and, when every spent output is known, the fee; the
 * size estimate only when every input completes from the PSBT's own data. Works on its own copy.
 * psbt.tx must be present.
 */
PSBTReport AnalyzePSBT(PartiallySignedTransaction psbt);

} // namespace node

#endif // ZELTAR_NODE_PSBT_H
