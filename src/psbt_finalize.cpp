/*
 * Completes the inputs of a PSBT through SignPSBTInput with a provider that holds no keys, then
 * copies the final scripts into a plain transaction once all inputs have succeeded.
 */
#include <psbt_finalize.h>

#include <psbt_signing.h>
#include <script/signingprovider.h>
#include <util/check.h>

bool FinalizePSBT(PartiallySignedTransaction& psbt)
{
    // Computed once and handed to each SignPSBTInput call, so the hashes shared by the whole
    // transaction are not rebuilt per input.
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};
    const size_t input_count{Assert(psbt.tx)->vin.size()};
    bool all_final{true};
    for (size_t i = 0; i < input_count; ++i) {
        const std::optional<int> sighash{psbt.inputs.at(i).sighash_type};
        const common::PSBTError result{SignPSBTInput(EMPTY_SIGNING_PROVIDER, psbt, static_cast<int>(i), &txdata, sighash, nullptr, /*finalize=*/true)};
        if (result != common::PSBTError::OK) all_final = false;
    }
    return all_final;
}

bool FinalizeAndExtractPSBT(PartiallySignedTransaction& psbt, CMutableTransaction& result)
{
    if (!FinalizePSBT(psbt)) return false;
    result = *psbt.tx;
    for (size_t i = 0; i < result.vin.size(); ++i) {
        result.vin[i].scriptSig = psbt.inputs[i].final_script_sig;
        result.vin[i].scriptWitness = psbt.inputs[i].final_script_witness;
    }
    return true;
}
