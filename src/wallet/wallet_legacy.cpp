// The one legacy data manager a legacy wallet gets while its file is read for migration.
#include <wallet/wallet.h>

#include <util/check.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletutil.h>

#include <memory>
#include <mutex>

namespace wallet {

void CWallet::SetupLegacyScriptPubKeyMan()
{
    std::lock_guard lock{cs_wallet};
    if (!m_internal_spk_managers.empty() || !m_external_spk_managers.empty() || !m_spk_managers.empty() || IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        return;
    }
    // Legacy key data is only ever read from the read-only reader of legacy files.
    CHECK_NONFATAL(m_database->Format() == "bdb_ro" || m_database->Format() == "mock");
    auto spk_man{std::make_unique<LegacyDataSPKM>(*this)};
    for (const OutputType type : LEGACY_SPKM_OUTPUT_TYPES) {
        m_internal_spk_managers[type] = spk_man.get();
        m_external_spk_managers[type] = spk_man.get();
    }
    const uint256 id{spk_man->Id()};
    RegisterScriptPubKeyMan(id, std::move(spk_man));
}

LegacyDataSPKM* CWallet::EnsureLegacyDataManager()
{
    SetupLegacyScriptPubKeyMan();
    return LegacyDataManager();
}

LegacyDataSPKM* CWallet::LegacyDataManager() const
{
    if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return nullptr;
    std::lock_guard lock{cs_wallet};
    const auto it{m_internal_spk_managers.find(OutputType::LEGACY)};
    if (it == m_internal_spk_managers.end()) return nullptr;
    return dynamic_cast<LegacyDataSPKM*>(it->second);
}

} // namespace wallet
