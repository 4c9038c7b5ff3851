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
#include <memory>
#include <vector>

struct PrecomputedTransactionData;

/** Fills sigdata with what can be found or made; true when the result verifies. A complete record is left alone. */
bool ProduceSignature(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& scriptPubKey, SignatureData& sigdata);

/**
 * Verifies signed inputs on other threads while signing goes on. The signer hands over batches of
 * inputs, each with the transaction as it stood once they were signed, and asks for the verdict
 * before it counts any of them as complete.
 */
class SignedInputVerifier
{
public:
    virtual ~SignedInputVerifier() = default;
    /** Starts checking the inputs of tx against txdata's spent outputs; txdata outlives Complete. */
    virtual void Add(std::shared_ptr<const CTransaction> tx, const std::vector<unsigned int>& inputs, PrecomputedTransactionData& txdata) = 0;
    /** Waits for every check handed over: true when each input verified. */
    virtual bool Complete() = 0;
};

/**
 * Signs every input the provider can sign, in place. Every input index gets its entry in
 * input_errors set or erased; entries beyond the inputs stay. True when the map ends up empty.
 */
bool SignTransaction(CMutableTransaction& tx, const SigningProvider* provider, const std::map<COutPoint, Coin>& coins, int hash_type,
                     std::map<int, bilingual_str>& input_errors);
/**
 * The same, the check that each signed input verifies run by verifier (when every spent coin is
 * known) while the next inputs are signed. The outcome and input_errors are those of the call above.
 */
bool SignTransaction(CMutableTransaction& tx, const SigningProvider* provider, const std::map<COutPoint, Coin>& coins, int hash_type,
                     std::map<int, bilingual_str>& input_errors, SignedInputVerifier* verifier);

#endif // ZELTAR_SCRIPT_SIGN_H
