// How a descriptor wallet gets its key managers: from a new seed, from the descriptors an external
// signing device reports, or one imported descriptor at a time. Whatever fails on the way is taken
// out of memory again, so the wallet never serves a manager its file does not hold.
#include <wallet/wallet.h>

#include <external_signer.h>
#include <key.h>
#include <script/descriptor.h>
#include <univalue.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

/** What a set-up or import may have to put back: the registry, the active maps, the flag word. */
struct ManagerState {
    // Ids are enough for the registry: the managers are uniquely owned and cannot be copied, and
    // restoring only ever removes the ones added since.
    std::set<uint256> ids;
    // Plain pointers into the registry. They stay valid for a restore as long as no manager that
    // was registered at the save is removed before it.
    std::map<OutputType, ScriptPubKeyMan*> external;
    std::map<OutputType, ScriptPubKeyMan*> internal;
    uint64_t flags;
    // Put back as well, because LeftOutScanStart works out from the wallet's birth time where a
    // rescan begins.
    int64_t birth_time;
};

ManagerState SaveManagerState(const CWallet& wallet)
{
    AssertLockHeld(wallet.cs_wallet);
    ManagerState state{.ids = {}, .external = wallet.m_external_spk_managers, .internal = wallet.m_internal_spk_managers,
                       .flags = wallet.m_wallet_flags.load(), .birth_time = wallet.m_birth_time.load()};
    for (const auto& [id, spk_man] : wallet.m_spk_managers) state.ids.insert(id);
    return state;
}

/**
 * Drops every manager registered since the state was saved and every script-cache entry that
 * points at a manager no longer registered: a manager tops up (and so reaches the cache) before
 * it is registered, and one that failed in between is already gone.
 */
void RestoreManagerState(CWallet& wallet, const ManagerState& state)
{
    AssertLockHeld(wallet.cs_wallet);
    // Compared before the maps are overwritten below; afterwards they would always be equal and
    // the notification at the end would never be sent.
    const bool active_changed{wallet.m_external_spk_managers != state.external || wallet.m_internal_spk_managers != state.internal};
    wallet.m_external_spk_managers = state.external;
    wallet.m_internal_spk_managers = state.internal;
    // Destroyed only once nothing points at them any more.
    std::vector<std::unique_ptr<ScriptPubKeyMan>> dropped;
    // Addresses of the surviving managers. The cache is checked against these instead of against
    // the dropped ones, so it also loses pointers to a manager that was destroyed before it was
    // ever registered. Such pointers are only compared here, not followed.
    std::set<const ScriptPubKeyMan*> kept;
    for (auto it{wallet.m_spk_managers.begin()}; it != wallet.m_spk_managers.end();) {
        if (state.ids.contains(it->first)) {
            kept.insert(it->second.get());
            ++it;
        } else {
            // Ownership moves out before the entry is erased, so the manager lives until this
            // function returns, after the script cache has let go of it.
            dropped.push_back(std::move(it->second));
            it = wallet.m_spk_managers.erase(it);
        }
    }
    for (auto it{wallet.m_managers_by_script.begin()}; it != wallet.m_managers_by_script.end();) {
        auto& managers{it->second};
        managers.erase(std::remove_if(managers.begin(), managers.end(), [&](const ScriptPubKeyMan* spk_man) { return !kept.contains(spk_man); }), managers.end());
        // A script cached for managers A and B keeps A when B is dropped; a script cached for B
        // alone loses its entry, so no script is left with an empty list.
        it = it->second.empty() ? wallet.m_managers_by_script.erase(it) : std::next(it);
    }
    wallet.m_wallet_flags.store(state.flags);
    wallet.m_birth_time.store(state.birth_time);
    if (active_changed) wallet.NotifyCanGetAddressesChanged();
}

bilingual_str TranslatedText(const char* text) { return util::TranslateLiteral({text, &g_translation_hook}); }

} // namespace

// Fills a wallet with active managers, either from a fresh seed or from the external signer's
// answer, each way in one database transaction. Failure is reported by exception after memory is
// put back. EncryptWallet relies on that exception to lock the wallet again before passing it on.
void CWallet::SetupDescriptorScriptPubKeyMans()
{
    AssertLockHeld(cs_wallet);
    const ManagerState before{SaveManagerState(*this)};
    try {
        if (!IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
            // The callback itself never returns false, so a false result here means that the
            // database could not carry the transaction through.
            const bool done{RunWithinTxn(Database(), "setup descriptors", [&](WalletBatch& batch) {
                SetupDescriptorsFromNewSeed(batch);
                return true;
            })};
            if (!done) throw std::runtime_error{"Error: cannot process db transaction for descriptors setup"};
            return;
        }

        const util::Result<ExternalSigner> signer{ExternalSignerScriptPubKeyMan::GetExternalSigner()};
        if (!signer) throw std::runtime_error{util::ErrorString(signer).original};
        const UniValue answer{signer->GetDescriptors(/*account=*/0)};
        if (!answer.IsObject()) throw std::runtime_error{"SetupDescriptorScriptPubKeyMans: Unexpected result"};

        // Declared inside the try block, so that unwinding destroys it, and with it the open
        // transaction, before the handler below restores memory.
        WalletBatch batch{Database()};
        if (!batch.TxnBegin()) throw std::runtime_error{"Error: cannot create db transaction for descriptors import"};
        // Both lists must be present as arrays, though either may be empty. A bad entry in the
        // second list also undoes what the first one registered, since both share the transaction
        // and the saved state.
        for (const bool internal : {false, true}) {
            const UniValue& descriptors{answer.FindValue(internal ? "internal" : "receive")};
            if (!descriptors.IsArray()) throw std::runtime_error{"SetupDescriptorScriptPubKeyMans: Unexpected result"};
            for (const UniValue& element : descriptors.GetValues()) {
                const std::string& text{element.GetStr()};
                FlatSigningProvider keys;
                std::string error;
                std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
                if (parsed.empty()) {
                    throw std::runtime_error{"SetupDescriptorScriptPubKeyMans: Invalid descriptor \"" + text + "\" (" + error + ")"};
                }
                std::unique_ptr<Descriptor> desc{std::move(parsed.front())};
                const std::optional<OutputType> type{desc->GetOutputType()};
                // The active maps are keyed by output type, so a descriptor without one has no
                // slot to go in and is passed over without failing the set-up.
                if (!type) continue;
                auto spk_man{std::make_unique<ExternalSignerScriptPubKeyMan>(*this, m_address_pool_size)};
                spk_man->SetupDescriptor(batch, std::move(desc));
                // Read before the pointer is moved into the registry, after which spk_man is null.
                const uint256 id{spk_man->Id()};
                RegisterScriptPubKeyMan(id, std::move(spk_man));
                AddActiveScriptPubKeyManWithDb(batch, id, *type, internal);
            }
        }
        if (!batch.TxnCommit()) throw std::runtime_error{"Error: cannot commit db transaction for descriptors import"};
    } catch (...) {
        // The transaction did not commit (the batch aborts it as it goes), so neither does memory.
        RestoreManagerState(*this, before);
        throw;
    }
}

void CWallet::SetupDescriptorsFromNewSeed(WalletBatch& batch)
{
    AssertLockHeld(cs_wallet);
    Assert(!IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
    // The seed key is a local of this call; what lasts is what the managers derive from the master
    // key and write through the batch.
    const CKey seed_key{GenerateRandomKey()};
    const CPubKey seed{seed_key.GetPubKey()};
    Assert(seed_key.VerifyPubKey(seed));
    CExtKey master_key;
    master_key.SetSeed(std::span<const std::byte>{seed_key.begin(), seed_key.size()});
    SetupDescriptorsFromMasterKey(batch, master_key);
}

void CWallet::SetupDescriptorsFromMasterKey(WalletBatch& batch, const CExtKey& master_key)
{
    AssertLockHeld(cs_wallet);
    // One manager for each pair of direction and output type, all from the same master key: two
    // output types would give four managers. An exception partway leaves the earlier ones
    // registered, and SetupDescriptorScriptPubKeyMans takes them out again.
    for (const bool internal : {false, true}) {
        for (const OutputType type : OUTPUT_TYPES) SetupDescriptorScriptPubKeyMan(batch, master_key, type, internal);
    }
}

DescriptorScriptPubKeyMan& CWallet::SetupDescriptorScriptPubKeyMan(WalletBatch& batch, const CExtKey& master_key, OutputType type, bool internal)
{
    AssertLockHeld(cs_wallet);
    auto spk_man{std::make_unique<DescriptorScriptPubKeyMan>(*this, m_address_pool_size)};
    // A wallet with master-key records must not gain plain keys. The new manager is therefore
    // given the encryption key while it is still empty, before SetupDescriptorGeneration below
    // provides its keys. This needs the wallet unlocked, which is why EncryptWallet unlocks it
    // before calling the set-up.
    if (HasMasterKeys()) {
        if (IsEncryptedAndLocked()) throw std::runtime_error{"SetupDescriptorScriptPubKeyMan: Wallet is locked, cannot setup new descriptors"};
        if (!spk_man->CheckDecryptionKey(m_master_key_material) && !spk_man->EncryptAllKeys(m_master_key_material, batch)) {
            throw std::runtime_error{"SetupDescriptorScriptPubKeyMan: Could not encrypt new descriptors"};
        }
    }
    spk_man->SetupDescriptorGeneration(batch, master_key, type, internal);
    // Moving the unique_ptr hands over ownership but not the object's address, so this reference
    // stays good for as long as the wallet keeps the manager.
    DescriptorScriptPubKeyMan& added{*spk_man};
    const uint256 id{spk_man->Id()};
    RegisterScriptPubKeyMan(id, std::move(spk_man));
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
    return added;
}

// Updates the manager that already serves the descriptor, or registers a new one, then adds the
// keys, tops up, labels and finally writes the descriptor. The returned reference is to a manager
// the wallet owns. Expected failures come back as an error; exceptions from the later steps are
// passed on after the clean-up.
util::Result<std::reference_wrapper<DescriptorScriptPubKeyMan>> CWallet::AddWalletDescriptor(WalletDescriptor& desc, const FlatSigningProvider& signing_provider, const std::string& label, bool internal)
{
    AssertLockHeld(cs_wallet);
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));

    DescriptorScriptPubKeyMan* spk_man{DescriptorManagerFor(desc)};
    const bool is_new{spk_man == nullptr};
    // Saved before a new manager is registered, so that its id is missing from the saved set and a
    // restore drops it.
    const ManagerState before{SaveManagerState(*this)};
    if (!is_new) {
        WalletLogPrintf("Update existing descriptor: %s\n", desc.descriptor->ToString());
        // A refused update returns before any key is added or any script is topped up.
        if (util::Result<void> updated{spk_man->UpdateDescriptor(desc)}; !updated) return util::Error{util::ErrorString(updated)};
    } else {
        auto created{std::make_unique<DescriptorScriptPubKeyMan>(*this, desc, m_address_pool_size)};
        spk_man = created.get();
        RegisterScriptPubKeyMan(desc.id, std::move(created));
    }

    // A new manager that cannot be completed goes again with every record it wrote: its key
    // records are never overwritten, so one left behind would refuse every retry of this import.
    const auto forget_new{[&] {
        if (!is_new) return;
        const uint256 id{desc.id};
        // Destroys the new manager, so spk_man dangles from here on and the callers return or
        // rethrow without touching it.
        RestoreManagerState(*this, before);
        WalletBatch batch{Database()};
        // A failed erase is only logged, because the caller is already reporting the error that
        // led here.
        if (!batch.EraseDescriptorRecords(id)) WalletLogPrintf("Error: cannot erase the records of descriptor %s\n", id.ToString());
    }};

    try {
        for (const auto& [key_id, key] : signing_provider.keys) spk_man->AddDescriptorKey(key, key.GetPubKey());
        if (!spk_man->TopUp(0)) {
            forget_new();
            return util::Error{TranslatedText("Could not top up scriptPubKeys")};
        }
        // A descriptor without a range has a fixed set of scripts, so its addresses can be
        // labelled now. Those of a ranged one get no label here.
        if (!desc.descriptor->IsRange()) {
            // Read after the top-up, which is what fills the scripts in.
            const auto scripts{spk_man->ScriptPubKeys()};
            if (scripts.empty()) {
                forget_new();
                return util::Error{TranslatedText("Could not generate scriptPubKeys (cache is empty)")};
            }
            // Internal scripts receive change and so get no address-book entry as receiving
            // addresses.
            if (!internal) {
                for (const CScript& script : scripts) {
                    CTxDestination dest;
                    if (ExtractDestination(script, dest)) StoreAddressBookEntry(dest, label, AddressPurpose::Receive);
                }
            }
        }
        spk_man->WriteDescriptor();
    } catch (...) {
        forget_new();
        throw;
    }
    // Results cached for transactions were worked out without the scripts added here and may now
    // differ.
    InvalidateAllTxCaches();
    return std::ref(*spk_man);
}

void CWallet::UpgradeDescriptorCaches()
{
    // A locked wallet is left for later: UnlockWithPassphrase calls this after each successful
    // unlock, and the flag turns the calls after the first completed upgrade into no-ops.
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) || IsEncryptedAndLocked() || IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED)) return;
    // UnlockWithPassphrase already holds cs_wallet when it calls this, so the mutex has to be
    // recursive.
    std::lock_guard lock{cs_wallet};
    for (const auto& [id, spk_man] : m_spk_managers) {
        auto* desc_spk_man{dynamic_cast<DescriptorScriptPubKeyMan*>(spk_man.get())};
        Assert(desc_spk_man);
        desc_spk_man->UpgradeDescriptorCache();
    }
    // Set only after every manager is through, so an exception partway leaves the flag unset and
    // the next unlock runs the upgrade again.
    SetFlagAndSave(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
}

} // namespace wallet
