// The finaliser and extractor steps of a PSBT: turning each input's collected data into final
// scripts, and the network transaction from a finished PSBT. Stateless; only the PSBT and the
// transaction passed by reference change.
#ifndef ZELTAR_PSBT_FINALIZE_H
#define ZELTAR_PSBT_FINALIZE_H

#include <primitives/transaction.h>
#include <psbt.h>

/**
 * Finalises every input its own records can complete (no keys or scripts from elsewhere, each with
 * its stored sighash type); an input that fails does not stop the others. True when all are final.
 */
bool FinalizePSBT(PartiallySignedTransaction& psbt);

/** FinalizePSBT, then, when every input is final, the signed transaction into result (untouched otherwise). */
bool FinalizeAndExtractPSBT(PartiallySignedTransaction& psbt, CMutableTransaction& result);

#endif // ZELTAR_PSBT_FINALIZE_H
