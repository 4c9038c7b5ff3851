// Signature production and transaction signing: ProduceSignature turns an output script into a
// verified scriptSig and witness through a provider and a creator, recording what is missing;
// SignTransaction signs every input of a transaction from a coin map with per-input error texts.
// Used by the raw-transaction commands, the wallet and PSBT. No state beyond the caller's arguments.
#ifndef ZELTAR_SCRIPT_SIGN_H
#define ZELTAR_SCRIPT_SIGN_H

#include <coins.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/signature_creator.h>
#include <script/signature_data.h>
#include <script/signingprovider.h>
#include <util/translation.h>

#include <map>

/** Fills sigdata with what can be found or made; true when the result verifies. A complete record is left alone. */
bool ProduceSignature(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& scriptPubKey, SignatureData& sigdata);

/**
 * Signs every input the provider can sign, in place. Every input index gets its entry in
 * input_errors set or erased; entries beyond the inputs stay. True when the map ends up empty.
 */
bool SignTransaction(CMutableTransaction& tx, const SigningProvider* provider, const std::map<COutPoint, Coin>& coins, int hash_type,
                     std::map<int, bilingual_str>& input_errors);

#endif // ZELTAR_SCRIPT_SIGN_H
