// Signing on behalf of the wallet's callers: each key manager signs only for the scripts it owns,
// so the wallet hands every transaction, PSBT and message to its managers in turn.
#include <wallet/wallet.h>

#include <coins.h>
#include <psbt.h>
#include <psbt_signing.h>
#include <interfaces/chain.h>
#include <script/sign.h>
#include <script/signature_data.h>
#include <util/translation.h>
#include <wallet/external_signer_scriptpubkeyman.h>

#include <mutex>
#include <stdexcept>

namespace wallet {
namespace {

/** The signature scheme's own default: SIGHASH_ALL for ECDSA, the default type for Schnorr. */
constexpr int DEFAULT_SIGHASH_TYPE{0};

} // namespace

// Managers are tried in turn on the same tx and input_errors, so a later one starts from whatever
// earlier ones left there. The first to report success ends the loop; false means none did, which
// includes a wallet with no managers. The caller must already hold cs_wallet.
bool CWallet::SignTxWithCoins(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash, std::map<int, bilingual_str>& input_errors) const
{
    AssertLockHeld(cs_wallet);
    for (ScriptPubKeyMan* spk_man : AllScriptPubKeyMans()) {
        if (spk_man->SignTx(tx, coins, sighash, input_errors)) return true;
    }
    return false;
}

// Returns null when the wallet has no chain attached, so callers must check the pointer before
// using it.
std::unique_ptr<SignedInputVerifier> CWallet::MakeSignedInputVerifier() const
{
    return m_chain ? m_chain->makeSignedInputVerifier() : nullptr;
}

bool CWallet::CanGrindLowR() const { return !IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS); }

bool CWallet::SignTx(CMutableTransaction& tx) const
{
    AssertLockHeld(cs_wallet);
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& txin : tx.vin) {
        const CWalletTx* wtx{GetWalletTx(txin.prevout.hash)};
        // Every input must spend an output of a transaction the wallet has stored, or the call
        // fails before any manager has touched tx. The index check also guards the vout access
        // below: with two outputs, n = 2 is refused.
        if (!wtx || txin.prevout.n >= wtx->tx->vout.size()) return false;
        // An unconfirmed coin has no height yet; relative lock times count from the block.
        const auto* confirmed{wtx->state<TxStateConfirmed>()};
        coins[txin.prevout] = Coin{wtx->tx->vout[txin.prevout.n], confirmed ? confirmed->confirmed_block_height : 0, wtx->IsCoinBase()};
    }
    std::map<int, bilingual_str> input_errors;
    // Per-input error texts end here; callers of this overload learn only whether signing
    // succeeded.
    return SignTxWithCoins(tx, coins, DEFAULT_SIGHASH_TYPE, input_errors);
}

// Returns an error from the first manager that fails, leaving complete unwritten and psbt with the
// changes made so far. On nullopt, complete tells whether every input is signed and verified,
// which can be false without any error.
std::optional<common::PSBTError> CWallet::FillPSBT(PartiallySignedTransaction& psbt, bool& complete, std::optional<int> sighash_type,
                                                   bool sign, bool kep32derivs, size_t* n_signed, bool finalize) const
{
    if (n_signed) *n_signed = 0;
    std::lock_guard lock{cs_wallet};
    for (size_t i = 0; i < psbt.tx->vin.size(); ++i) {
        PSBTInput& input{psbt.inputs.at(i)};
        if (input.IsSigned() || input.non_witness_utxo) continue;
        // An input whose previous transaction the wallet lacks is left as it is, not treated as an
        // error.
        if (const CWalletTx* wtx{GetWalletTx(psbt.tx->vin[i].prevout.hash)}) input.non_witness_utxo = wtx->tx;
    }

    // Computed only after the loop above, because the hash data is prepared from the previous
    // outputs the PSBT carries by then.
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};
    for (ScriptPubKeyMan* spk_man : AllScriptPubKeyMans()) {
        int signed_here{0};
        if (const auto error{spk_man->FillPSBT(psbt, txdata, sighash_type, sign, kep32derivs, &signed_here, finalize)}) return error;
        // Counts add up over managers: 2 from one and 1 from the next give 3.
        if (n_signed) *n_signed += static_cast<size_t>(signed_here);
    }

    StripPrevTxsWhenWitnessOnly(psbt);
    complete = true;
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        complete &= PSBTInputSignedAndVerified(psbt, static_cast<unsigned int>(i), &txdata);
    }
    return std::nullopt;
}

MessageSigningResult CWallet::SignMessageByKeyHash(const std::string& message, const PKHash& key_hash, std::string& signature) const
{
    // The same key signs whether the wallet owns it as a key hash or as a native witness key hash.
    const CScript scripts[]{GetScriptForDestination(key_hash), GetScriptForDestination(WitnessV0KeyHash{key_hash})};
    for (const auto& [id, spk_man] : m_spk_managers) {
        for (const CScript& script : scripts) {
            SignatureData sigdata;
            if (!spk_man->CanProvideScript(script, sigdata)) continue;
            std::lock_guard lock{cs_wallet};
            // The first manager that can provide either script decides the result; if its signing
            // fails, no other is tried.
            return spk_man->SignMessageWithKey(message, key_hash, signature);
        }
    }
    return MessageSigningResult::PrivateKeyUnavailable;
}

// An address without an external signer manager gives an error result, while failing to obtain the
// signer device throws, so callers must handle both.
util::Result<void> CWallet::DisplayAddressOnSigner(const CTxDestination& dest)
{
    AssertLockHeld(cs_wallet);
    const CScript script{GetScriptForDestination(dest)};
    for (ScriptPubKeyMan* spk_man : ScriptPubKeyMansForScript(script)) {
        const auto* signer_spk_man{dynamic_cast<const ExternalSignerScriptPubKeyMan*>(spk_man)};
        if (!signer_spk_man) continue;
        const util::Result<ExternalSigner> signer{ExternalSignerScriptPubKeyMan::GetExternalSigner()};
        if (!signer) throw std::runtime_error{util::ErrorString(signer).original};
        return signer_spk_man->DisplayAddress(dest, *signer);
    }
    return util::Error{util::TranslateLiteral({"There is no ScriptPubKeyManager for this address", &g_translation_hook})};
}

} // namespace wallet
