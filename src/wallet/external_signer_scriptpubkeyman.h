// The key manager of one descriptor of an external-signer wallet: everything of the descriptor
// manager except signing, which goes to the device behind the "-signer" program. The signer is
// found afresh for every signing and every address display, never kept. Thread-safety as the base:
// the signer program runs on the calling thread without any manager lock held.
#ifndef ZELTAR_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
#define ZELTAR_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H

#include <external_signer.h>
#include <wallet/scriptpubkeyman.h>

#include <memory>

namespace wallet {

class ExternalSignerScriptPubKeyMan : public DescriptorScriptPubKeyMan
{
public:
    using DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan;

    /** The one device the "-signer" program reports for the active chain; its program's faults are thrown. */
    static util::Result<ExternalSigner> GetExternalSigner();

    /** Installs a descriptor received from the device and writes it through the batch. Only for external-signer wallets. */
    bool SetupDescriptor(WalletBatch& batch, std::unique_ptr<Descriptor> desc);

    /** Has the device show the address and checks that it echoes the same one. */
    util::Result<void> DisplayAddress(const CTxDestination& destination, const ExternalSigner& signer) const;

    /** Without sign, the descriptor manager's filling; with it, the whole PSBT goes to the device. */
    std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& psbt, const PrecomputedTransactionData& txdata,
                                              std::optional<int> sighash_type = std::nullopt, bool sign = true,
                                              bool kep32derivs = false, int* n_signed = nullptr,
                                              bool finalize = true) const override;
};

} // namespace wallet

#endif // ZELTAR_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
