/*
 * Hands signing and address display to an external signer program, while scripts and ranges stay
 * with the descriptor manager underneath. GetExternalSigner asks the configured program for its
 * devices and yields one only when exactly one is reported; FillPSBT fetches it that way, whereas
 * DisplayAddress gets it from its caller. SetupDescriptor installs the descriptor the manager then
 * works on. Having no device, or several, comes back as an error value, while a failed descriptor
 * write is thrown.
 */
#include <wallet/external_signer_scriptpubkeyman.h>

#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <psbt.h>
#include <psbt_finalize.h>
#include <script/descriptor_inference.h>
#include <util/check.h>
#include <util/chaintype.h>
#include <util/time.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {

util::Result<ExternalSigner> ExternalSignerScriptPubKeyMan::GetExternalSigner()
{
    const std::string command{globalArgs.GetOptionStringOr("-signer", "")};
    if (command.empty()) return util::Error{UntranslatedText("restart zeltard with -signer=<cmd>")};
    std::vector<ExternalSigner> signers;
    ExternalSigner::Enumerate(command, signers, ChainTypeName(GetChainParams().chainType));
    if (signers.empty()) return util::Error{UntranslatedText("No external signers found")};
    // With two devices nothing here says which one holds the wallet's keys, so the call refuses
    // instead of taking the first.
    if (signers.size() > 1) {
        return util::Error{UntranslatedText("More than one external signer found. Please connect only one at a time.")};
    }
    return signers.front();
}

bool ExternalSignerScriptPubKeyMan::SetupDescriptor(WalletBatch& batch, std::unique_ptr<Descriptor> desc)
{
    std::lock_guard lock{m_desc_mutex};
    Assert(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    Assert(m_storage.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
    const int64_t creation_time{GetTimeSeconds()};
    // The descriptor goes in with the empty range [0, 0) and is written like that; TopUpWithDB
    // then extends it through the same batch. The replacement must precede the write, which reads
    // the descriptor back through GetWalletDescriptor().
    ReplaceWalletDescriptor(WalletDescriptor{std::shared_ptr<Descriptor>{std::move(desc)}, creation_time,
                                             /*range_start=*/0, /*range_end=*/0, /*next_index=*/0});
    if (!batch.WriteDescriptorRecord(Id(), GetWalletDescriptor())) {
        throw std::runtime_error{std::string{"SetupDescriptor"} + ": writing descriptor failed"};
    }
    TopUpWithDB(batch, 0);
    m_storage.ClearBlankFlag(batch);
    return true;
}

util::Result<void> ExternalSignerScriptPubKeyMan::DisplayAddress(const CTxDestination& destination, const ExternalSigner& signer) const
{
    const CScript script{GetScriptForDestination(destination)};
    const std::unique_ptr<SigningProvider> provider{SolvingProviderFor(script)};
    // Callers only ask the manager that serves the script; an empty provider still infers addr().
    const FlatSigningProvider empty;
    const std::unique_ptr<Descriptor> descriptor{InferDescriptor(script, provider ? *provider : static_cast<const SigningProvider&>(empty))};

    const UniValue answer{signer.DisplayAddress(descriptor->ToString())};
    const UniValue& error{answer.FindValue("error")};
    if (error.IsStr()) return util::Error{tinyformat::FormatBilingual("Signer returned error: %s", error.GetValStr())};
    const UniValue& address{answer.FindValue("address")};
    if (!address.IsStr()) return util::Error{util::TranslateLiteral({"Signer did not echo address", &g_translation_hook})};
    // Compared as text, so the device must return the very string EncodeDestination gives.
    if (address.GetValStr() != EncodeDestination(destination)) {
        return util::Error{tinyformat::FormatBilingual("Signer echoed unexpected address %s", address.GetValStr())};
    }
    return {};
}

// With sign set the base filling is not run, so key derivations the device needs must already be
// in the PSBT; SignBumpTransaction makes a first call without sign for that. sighash_type,
// kep32derivs and n_signed have no effect on the signing path.
std::optional<common::PSBTError> ExternalSignerScriptPubKeyMan::FillPSBT(PartiallySignedTransaction& psbt, const PrecomputedTransactionData& txdata,
                                                                         std::optional<int> sighash_type, bool sign, bool kep32derivs,
                                                                         int* n_signed, bool finalize) const
{
    if (!sign) return DescriptorScriptPubKeyMan::FillPSBT(psbt, txdata, sighash_type, false, kep32derivs, n_signed, finalize);

    bool any_unsigned{false};
    for (const PSBTInput& input : psbt.inputs) {
        if (!input.IsSigned()) {
            any_unsigned = true;
            break;
        }
    }
    // A PSBT whose inputs are all signed, or that has none, succeeds here without starting the
    // signer program.
    if (!any_unsigned) return std::nullopt;

    const util::Result<ExternalSigner> signer{GetExternalSigner()};
    if (!signer) {
        LogWarning("%s", util::ErrorString(signer).original);
        return common::PSBTError::EXTERNAL_SIGNER_NOT_FOUND;
    }
    std::string failure;
    if (!signer->SignTransaction(psbt, failure)) {
        LogWarning("Failed to sign: %s\n", failure);
        return common::PSBTError::EXTERNAL_SIGNER_FAILED;
    }
    // Whether that completes the PSBT is the caller's question.
    if (finalize) FinalizePSBT(psbt);
    return std::nullopt;
}

} // namespace wallet
