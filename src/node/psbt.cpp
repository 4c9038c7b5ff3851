/*
 * Works out how far a PSBT has come and what it would cost. AnalyzePSBT walks the inputs once,
 * adding up their amounts and giving each a next role, then takes the least advanced role for the
 * whole. Only if every input's coin is known does it go on to the fee, and from there to the size
 * estimate, which completes the inputs in the local copy. A bad amount, a bad prevout index or an
 * unspendable coin ends the analysis through SetInvalid, which wipes partial results.
 */
#include <node/psbt.h>

#include <coins.h>
#include <consensus/tx_verify.h>
#include <policy/virtual_size.h>
#include <psbt_signing.h>
#include <script/signature_data.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <utility>

void PSBTReport::SetInvalid(std::string err)
{
    estimated_vsize = std::nullopt;
    estimated_feerate = std::nullopt;
    fee = std::nullopt;
    inputs.clear();
    next = PSBTRole::CREATOR;
    error = std::move(err);
}

namespace node {
namespace {

// The standard script flags: the estimate counts signature operations as the pool would.
constexpr script_verify_flags ESTIMATE_SIGOP_FLAGS{0x1FFFDF};

/** Sum of the outputs, or none when a value or a running sum leaves the money range. */
std::optional<CAmount> SumOutputs(const CMutableTransaction& tx)
{
    CAmount sum{0};
    for (const CTxOut& out : tx.vout) {
        // Each value is checked before it is added, so a negative output cannot hide behind a
        // larger one: -5 and 10 are refused although they sum to 5.
        if (!MoneyRange(out.nValue)) return std::nullopt;
        sum += out.nValue;
        if (!MoneyRange(sum)) return std::nullopt;
    }
    return sum;
}

/**
 * The virtual size of the transaction with every input completed from the PSBT's own data
 * (placeholder signatures where only signatures are missing); none when some input cannot be.
 * Writes the final scripts into psbt's input records.
 */
std::optional<size_t> EstimateVirtualSize(PartiallySignedTransaction& psbt)
{
    CMutableTransaction completed{*psbt.tx};
    // Starts from an empty backing view, so the signature operation count sees just the coins
    // inserted below, taken from the PSBT and not from the chain.
    CCoinsViewCache view{&CoinsViewEmpty::Get()};
    for (size_t i = 0; i < completed.vin.size(); ++i) {
        CTxOut spent;
        // Null transaction data is what asks for placeholder signatures here; AnalyzePSBT passes
        // real data to the same function to learn whether the input is truly complete.
        if (SignPSBTInput(EMPTY_SIGNING_PROVIDER, psbt, static_cast<int>(i), nullptr, std::nullopt, nullptr, true) != common::PSBTError::OK ||
            !psbt.GetInputUTXO(spent, static_cast<int>(i))) {
            return std::nullopt;
        }
        completed.vin[i].scriptSig = psbt.inputs[i].final_script_sig;
        completed.vin[i].scriptWitness = psbt.inputs[i].final_script_witness;
        // Height 1 and the non-coinbase flag are filler, as the PSBT does not carry them; the
        // output's script is what the count needs.
        view.InsertCoin(completed.vin[i].prevout, Coin{spent, 1, false}, /*possible_overwrite=*/true);
    }
    const CTransaction tx{completed};
    return static_cast<size_t>(TransactionVirtualSize(tx, TransactionSigOpCost(tx, view, ESTIMATE_SIGOP_FLAGS), g_bytes_per_sigop));
}

} // namespace

PSBTReport AnalyzePSBT(PartiallySignedTransaction psbt)
{
    PSBTReport result;
    result.inputs.resize(psbt.tx->vin.size());
    // Computed once, before any signing attempt touches the inputs, and shared by all of them.
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};

    CAmount in_amount{0};
    bool fee_calculable{true};
    for (unsigned int i = 0; i < psbt.tx->vin.size(); ++i) {
        const PSBTInput& input{psbt.inputs[i]};
        PSBTInputReport& report{result.inputs[i]};
        report.next = PSBTRole::EXTRACTOR;

        CTxOut utxo;
        if (psbt.GetInputUTXO(utxo, static_cast<int>(i))) {
            // The coin is tested alone and then with the running total, so in_amount stays within
            // the money range after each addition.
            if (!MoneyRange(utxo.nValue) || !MoneyRange(in_amount + utxo.nValue)) {
                result.SetInvalid(tinyformat::FormatToString("PSBT is not valid. Input %u has invalid value", i));
                return result;
            }
            in_amount += utxo.nValue;
            report.has_utxo = true;
        } else {
            // Tells a contradiction from a mere gap. If the attached previous transaction has two
            // outputs, prevout.n may be 0 or 1, and 2 makes the PSBT invalid; with no such
            // transaction the input just waits for an updater.
            if (input.non_witness_utxo && psbt.tx->vin[i].prevout.n >= input.non_witness_utxo->vout.size()) {
                result.SetInvalid(tinyformat::FormatToString("PSBT is not valid. Input %u specifies invalid prevout", i));
                return result;
            }
            report.has_utxo = false;
            report.is_final = false;
            report.next = PSBTRole::UPDATER;
            fee_calculable = false;
        }

        if (report.has_utxo && utxo.scriptPubKey.IsUnspendable()) {
            result.SetInvalid(tinyformat::FormatToString("PSBT is not valid. Input %u spends unspendable output", i));
            return result;
        }

        if (PSBTInputSignedAndVerified(psbt, i, &txdata)) {
            // next keeps its earlier value here: EXTRACTOR when the coin is known, UPDATER when it
            // is not.
            report.is_final = report.has_utxo;
            continue;
        }
        report.is_final = false;
        SignatureData outdata;
        // No keys are offered, so success means the data already present is enough and just the
        // finalizing step remains. On failure outdata tells what was lacking.
        if (SignPSBTInput(EMPTY_SIGNING_PROVIDER, psbt, static_cast<int>(i), &txdata, std::nullopt, &outdata, true) == common::PSBTError::OK) {
            report.next = PSBTRole::FINALIZER;
            continue;
        }
        report.missing_pubkeys = outdata.missing_pubkeys;
        report.missing_sigs = outdata.missing_sigs;
        report.missing_redeemscript = outdata.missing_redeem_script;
        report.missing_witnessscript = outdata.missing_witness_script;
        // A signer can act only if signatures are the sole gap. Two missing signatures alone give
        // SIGNER; add one missing public key and the input goes back to the updater.
        if (outdata.missing_pubkeys.empty() && outdata.missing_redeem_script.IsNull() && outdata.missing_witness_script.IsNull() &&
            !outdata.missing_sigs.empty()) {
            report.next = PSBTRole::SIGNER;
        } else {
            report.next = PSBTRole::UPDATER;
        }
    }

    result.next = PSBTRole::EXTRACTOR;
    // Relies on PSBTRole being declared in workflow order, so the minimum is the role furthest
    // behind: FINALIZER and SIGNER together give SIGNER. Without inputs the result stays
    // EXTRACTOR.
    for (const PSBTInputReport& report : result.inputs) result.next = std::min(result.next, report.next);
    Assert(result.next > PSBTRole::CREATOR);

    // An unknown coin is not an error: the roles and per-input reports stand, and the fee and
    // estimates stay empty.
    if (!fee_calculable) return result;

    const std::optional<CAmount> out_amount{SumOutputs(*psbt.tx)};
    if (!out_amount) {
        result.SetInvalid("PSBT is not valid. Output amount invalid");
        return result;
    }
    result.fee = in_amount - *out_amount;

    // Overwrites final scripts in psbt, so it must come after the per-input analysis. If it yields
    // nothing, the fee is still reported.
    result.estimated_vsize = EstimateVirtualSize(psbt);
    if (result.estimated_vsize) result.estimated_feerate = CFeeRate{*result.fee, static_cast<int32_t>(*result.estimated_vsize)};
    return result;
}

} // namespace node
