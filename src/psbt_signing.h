// The updater and signer steps of a PSBT: whether an input already verifies, the signature-hash
// data of the whole transaction, signing an input, completing an output from a provider, and
// dropping previous transactions no input needs. Stateless; a PSBT is changed only through the
// reference passed.
#ifndef ZELTAR_PSBT_SIGNING_H
#define ZELTAR_PSBT_SIGNING_H

#include <common/types.h>
#include <psbt.h>
#include <script/sighash.h>
#include <script/signature_data.h>
#include <script/signingprovider.h>

#include <optional>

/**
 * Whether the input's final scripts satisfy the output it spends, under the standard flags. An
 * output whose script succeeds on empty scripts counts too. input_index past the records stops the program.
 */
bool PSBTInputSignedAndVerified(const PartiallySignedTransaction& psbt, unsigned int input_index, const PrecomputedTransactionData* txdata);

/** Signature-hash data for the whole unsigned transaction, computed once for every input. */
PrecomputedTransactionData PrepareSigHashDataForPSBT(const PartiallySignedTransaction& psbt);

/**
 * Signs, or with a null txdata fills with placeholder signatures, input index. The chosen sighash
 * type (the request, else 0 on taproot and 1 elsewhere) must agree with the stored one and with the
 * signatures present, else SIGHASH_MISMATCH with the record unchanged. Final scripts are written
 * only with finalize. out_sigdata receives the missing keys, signatures and scripts. An index
 * outside the records throws std::out_of_range.
 */
common::PSBTError SignPSBTInput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index,
                                const PrecomputedTransactionData* txdata, std::optional<int> sighash, SignatureData* out_sigdata, bool finalize);

/**
 * Completes output record index with the scripts, key paths, taproot tree and MuSig2 participants
 * the provider knows for its script. Private keys are never used. tx must be present; an index
 * outside the outputs throws std::out_of_range.
 */
void UpdatePSBTOutput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index);

/**
 * Whether an output of this script may be described by a witness UTXO alone: a witness program, or
 * pay-to-script-hash whose redeem script the provider knows and which is a witness program.
 */
bool IsWitnessProgramOutput(const SigningProvider& provider, const CScript& script);

/** Drops every full previous transaction when all inputs spend witness v1+ outputs without ANYONECANPAY. */
void StripPrevTxsWhenWitnessOnly(PartiallySignedTransaction& psbt);

#endif // ZELTAR_PSBT_SIGNING_H
