// Filling an existing wallet object from its database in one pass, and the message each load
// result gives the user.
#include <wallet/wallet.h>

#include <util/check.h>
#include <util/translation.h>
#include <wallet/walletdb.h>
#include <zeltar-build-config.h>

#include <mutex>
#include <string>
#include <vector>

namespace wallet {

DBErrors CWallet::PopulateWalletFromDB(bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    std::lock_guard lock{cs_wallet};
    // The loader adds to what is there: a filled object would mix two wallets.
    Assert(m_spk_managers.empty());
    Assert(m_wallet_flags.load() == 0);

    bool erased_old_records{false};
    const DBErrors result{WalletBatch{Database()}.LoadWalletRecords(this, &warnings, &erased_old_records)};
    // A check the open left to the load decides before anything the records said.
    if (bilingual_str integrity_error; !Database().AwaitIntegrityCheck(integrity_error)) {
        error = integrity_error;
        return DBErrors::FAILED_VERIFY;
    }
    // The records an earlier build kept for every position leave their pages free: given back once.
    const bool loads{result == DBErrors::OK || result == DBErrors::RESCAN_REQUIRED || result == DBErrors::NONCRITICAL};
    if (loads) ForgetStoredSenderReplacements();
    if (erased_old_records && loads) Database().ReclaimFreePages();

    if (m_spk_managers.empty()) {
        Assert(m_external_spk_managers.empty());
        Assert(m_internal_spk_managers.empty());
    }

    ReportLoadResult(result, Database().Filename(), error, warnings);
    return result;
}

void CWallet::ReportLoadResult(DBErrors result, const std::string& file_name, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    switch (result) {
    case DBErrors::OK:
        return;
    case DBErrors::RESCAN_REQUIRED:
        warnings.push_back(tinyformat::FormatBilingual("Error reading %s! Transaction data may be missing or incorrect. Rescanning wallet.", file_name));
        return;
    case DBErrors::NONCRITICAL:
        warnings.push_back(tinyformat::FormatBilingual("Error reading %s! All keys read correctly, but transaction data or address metadata may be missing or incorrect.", file_name));
        return;
    case DBErrors::SIGNER_SUPPORT_MISSING:
        error = tinyformat::FormatBilingual("Error loading %s: External signer wallet being loaded without external signer support compiled", file_name);
        return;
    case DBErrors::REQUIRES_NEWER_VERSION:
        error = tinyformat::FormatBilingual("Error loading %s: Wallet requires newer version of %s", file_name, PACKAGE_NAME);
        return;
    case DBErrors::UNRECOGNIZED_DESCRIPTOR:
        error = tinyformat::FormatBilingual("Unrecognized descriptor found. Loading wallet %s\n\nThe wallet might have been created on a newer version.\nPlease try running the latest software version.\n", file_name);
        return;
    case DBErrors::LOAD_REFUSED:
        error = tinyformat::FormatBilingual("Error loading %s", file_name);
        return;
    case DBErrors::LEGACY_ENTRY_IN_DESCRIPTOR_WALLET:
        error = tinyformat::FormatBilingual("Unexpected legacy entry in descriptor wallet found. Loading wallet %s\n\nThe wallet might have been tampered with or created with malicious intent.\n", file_name);
        return;
    case DBErrors::MIGRATION_REQUIRED:
        error = tinyformat::FormatBilingual("Error loading %s: Wallet is a legacy wallet. Please migrate to a descriptor wallet using the migration tool (migratewallet RPC).", file_name);
        return;
    case DBErrors::WALLET_CORRUPTED:
        error = tinyformat::FormatBilingual("Error loading %s: Wallet corrupted", file_name);
        return;
    case DBErrors::FAILED_VERIFY:
        // The check's own report is the error.
        return;
    }
    // A code this build does not know: the caller fails the load without a message.
}

} // namespace wallet
