#include <wallet/wallet.h>

#include <key_io.h>
#include <random.h>
#include <script/descriptor.h>
#include <script/signature_data.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>
#include <zeltar-build-config.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace wallet {

namespace {

/** Bits 36 and up: no flag lives there. */
constexpr uint64_t UNKNOWN_HIGH_FLAG_BITS{~uint64_t{0} << 36};

const char* BoolText(bool value) { return value ? "true" : "false"; }

/** A first resend 12 to 36 hours ahead, so wallets started together do not resend together. */
NodeClock::time_point FirstRebroadcastTime()
{
    using namespace std::chrono_literals;
    const auto spread{std::chrono::nanoseconds{24h}.count()};
    return NodeClock::now() + 12h + std::chrono::nanoseconds{FastRandomContext{}.Below<int64_t>(spread)};
}

} // namespace

std::optional<AddressPurpose> PurposeFromText(std::string_view text)
{
    for (const AddressPurpose purpose : {AddressPurpose::Receive, AddressPurpose::Send, AddressPurpose::Refund}) {
        if (text == PurposeText(purpose)) return purpose;
    }
    return std::nullopt;
}

CWallet::CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database)
    : m_next_rebroadcast{FirstRebroadcastTime()},
      m_chain{chain},
      m_name{name},
      m_database{std::move(database)}
{
}

CWallet::~CWallet()
{
    // A listener left connected would be called on a wallet that is gone.
    Assert(NotifyUnload.empty());
}

std::string CWallet::DisplayName() const
{
    return m_name.empty() ? "default wallet" : m_name;
}

WalletDatabase& CWallet::Database() const
{
    Assert(static_cast<bool>(m_database));
    return *m_database;
}

bool CWallet::IsWalletFlagSet(uint64_t mask) const
{
    return (m_wallet_flags.load() & mask) != 0;
}

void CWallet::WriteFlagWord(WalletBatch& batch, uint64_t word, const char* operation)
{
    // The word changes only once it is stored, so memory never answers with a flag the file lacks.
    if (!batch.WriteWalletFlagsRecord(word)) throw std::runtime_error{std::string{operation} + ": writing wallet flags failed"};
    m_wallet_flags.store(word);
}

void CWallet::InitWalletFlags(uint64_t flags)
{
    std::lock_guard lock{cs_wallet};
    Assert((flags & UNKNOWN_HIGH_FLAG_BITS) == 0);
    Assert(m_wallet_flags.load() == 0);
    WalletBatch batch{Database()};
    WriteFlagWord(batch, flags, "InitWalletFlags");
}

void CWallet::SetWalletFlagWithDB(WalletBatch& batch, uint64_t mask)
{
    std::lock_guard lock{cs_wallet};
    WriteFlagWord(batch, m_wallet_flags.load() | mask, "SetWalletFlagWithDB");
}

void CWallet::UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t mask)
{
    std::lock_guard lock{cs_wallet};
    WriteFlagWord(batch, m_wallet_flags.load() & ~mask, "UnsetWalletFlagWithDB");
}

void CWallet::SetFlagAndSave(uint64_t mask)
{
    WalletBatch batch{Database()};
    SetWalletFlagWithDB(batch, mask);
}

void CWallet::UnsetFlagAndSave(uint64_t mask)
{
    WalletBatch batch{Database()};
    UnsetWalletFlagWithDB(batch, mask);
}

void CWallet::ClearBlankFlag(WalletBatch& batch)
{
    UnsetWalletFlagWithDB(batch, WALLET_FLAG_BLANK);
}

bool CWallet::LoadFlagWord(uint64_t flags)
{
    std::lock_guard lock{cs_wallet};
    if ((flags & UNKNOWN_HIGH_FLAG_BITS) != 0) return false;
    m_wallet_flags.store(flags);
    return true;
}

bool CWallet::RunWithEncryptionKey(const std::function<bool(const CKeyingMaterial&)>& use_key) const
{
    std::lock_guard lock{cs_wallet};
    return use_key(m_master_key_material);
}

bool CWallet::HasMasterKeys() const
{
    std::lock_guard lock{cs_wallet};
    return !m_master_keys.empty();
}

bool CWallet::IsEncryptedAndLocked() const
{
    std::lock_guard lock{cs_wallet};
    return HasMasterKeys() && m_master_key_material.empty();
}

void CWallet::OnScriptsToppedUp(const std::set<CScript>& scripts, ScriptPubKeyMan* manager)
{
    std::lock_guard lock{cs_wallet};
    for (const CScript& script : scripts) m_managers_by_script[script].push_back(manager);
}

void CWallet::transactionAddedToMempool(const CTransactionRef& /*tx*/) {}
void CWallet::blockConnected(const kernel::ChainstateRole& /*role*/, const interfaces::BlockInfo& /*block*/) {}
void CWallet::blockDisconnected(const interfaces::BlockInfo& /*block*/) {}
void CWallet::updatedBlockTip() {}
void CWallet::transactionRemovedFromMempool(const CTransactionRef& /*tx*/, MemPoolRemovalReason /*reason*/) {}

interfaces::Chain& CWallet::chain() const
{
    Assert(m_chain);
    return *m_chain;
}

int CWallet::LastBlockHeight() const
{
    AssertLockHeld(cs_wallet);
    Assert(m_last_block_processed_height >= 0);
    return m_last_block_processed_height;
}

uint256 CWallet::GetLastBlockHash() const
{
    AssertLockHeld(cs_wallet);
    Assert(m_last_block_processed_height >= 0);
    return m_last_block_processed;
}

void CWallet::LowerBirthTime(int64_t time)
{
    int64_t current{m_birth_time.load()};
    while (time < current && !m_birth_time.compare_exchange_weak(current, time)) {
    }
}

int CWallet::TxConfirmationDepth(const CWalletTx& wtx) const
{
    AssertLockHeld(cs_wallet);
    if (!wtx.isConfirmed() && !wtx.isBlockConflicted()) return 0;
    return wallet::TxConfirmationDepth(wtx, LastBlockHeight());
}

int CWallet::BlocksToMaturity(const CWalletTx& wtx) const
{
    AssertLockHeld(cs_wallet);
    if (!wtx.IsCoinBase()) return 0;
    return wallet::BlocksToMaturity(wtx, TxConfirmationDepth(wtx));
}

bool CWallet::IsImmatureCoinbaseTx(const CWalletTx& wtx) const
{
    return BlocksToMaturity(wtx) > 0;
}

const CWalletTx* CWallet::GetWalletTx(const Txid& txid) const
{
    AssertLockHeld(cs_wallet);
    const auto it{mapWallet.find(txid)};
    return it == mapWallet.end() ? nullptr : &it->second;
}

bool CWallet::IsMine(const CScript& script) const
{
    AssertLockHeld(cs_wallet);
    const auto it{m_managers_by_script.find(script)};
    if (it == m_managers_by_script.end()) return false;
    for (const ScriptPubKeyMan* spk_man : it->second) {
        if (spk_man->IsMine(script)) return true;
    }
    return false;
}

bool CWallet::IsMine(const CTxOut& txout) const
{
    return IsMine(txout.scriptPubKey);
}

bool CWallet::IsMine(const CTxDestination& dest) const
{
    return IsMine(GetScriptForDestination(dest));
}

bool CWallet::IsMine(const CTransaction& tx) const
{
    AssertLockHeld(cs_wallet);
    for (const CTxOut& txout : tx.vout) {
        if (IsMine(txout)) return true;
    }
    return false;
}

bool CWallet::IsMine(const COutPoint& outpoint) const
{
    AssertLockHeld(cs_wallet);
    const CWalletTx* wtx{GetWalletTx(outpoint.hash)};
    if (!wtx || outpoint.n >= wtx->tx->vout.size()) return false;
    return IsMine(wtx->tx->vout[outpoint.n]);
}

std::set<ScriptPubKeyMan*> CWallet::AllScriptPubKeyMans() const
{
    AssertLockHeld(cs_wallet);
    std::set<ScriptPubKeyMan*> spk_mans;
    for (const auto& [id, spk_man] : m_spk_managers) spk_mans.insert(spk_man.get());
    return spk_mans;
}

std::set<ScriptPubKeyMan*> CWallet::ActiveScriptPubKeyMans() const
{
    AssertLockHeld(cs_wallet);
    std::set<ScriptPubKeyMan*> spk_mans;
    for (const auto* active : {&m_external_spk_managers, &m_internal_spk_managers}) {
        for (const OutputType type : OUTPUT_TYPES) {
            const auto it{active->find(type)};
            if (it != active->end()) spk_mans.insert(it->second);
        }
    }
    return spk_mans;
}

ScriptPubKeyMan* CWallet::FindScriptPubKeyManById(const uint256& id) const
{
    AssertLockHeld(cs_wallet);
    const auto it{m_spk_managers.find(id)};
    return it == m_spk_managers.end() ? nullptr : it->second.get();
}

std::set<ScriptPubKeyMan*> CWallet::ScriptPubKeyMansForScript(const CScript& script) const
{
    AssertLockHeld(cs_wallet);
    const auto it{m_managers_by_script.find(script)};
    if (it == m_managers_by_script.end()) return {};
    return {it->second.begin(), it->second.end()};
}

std::unique_ptr<SigningProvider> CWallet::SolvingDataForScript(const CScript& script, SignatureData& sigdata) const
{
    AssertLockHeld(cs_wallet);
    const auto it{m_managers_by_script.find(script)};
    if (it == m_managers_by_script.end()) return nullptr;
    // An entry is created only with a manager in it; at() reports the impossible empty one.
    const ScriptPubKeyMan* first{it->second.at(0)};
    // Asked for the signature data it fills; whether it can provide was settled by the cache.
    first->CanProvideScript(script, sigdata);
    return first->SolvingProviderFor(script);
}

std::unique_ptr<SigningProvider> CWallet::SolvingDataForScript(const CScript& script) const
{
    SignatureData sigdata;
    return SolvingDataForScript(script, sigdata);
}

DescriptorScriptPubKeyMan* CWallet::DescriptorManagerFor(const WalletDescriptor& desc) const
{
    AssertLockHeld(cs_wallet);
    const auto it{m_spk_managers.find(desc.id)};
    if (it == m_spk_managers.end()) return nullptr;
    auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(it->second.get())};
    return desc_spkm && desc_spkm->MatchesDescriptorId(desc) ? desc_spkm : nullptr;
}

std::optional<bool> CWallet::IsInternalScriptPubKeyMan(ScriptPubKeyMan* spk_man) const
{
    std::lock_guard lock{cs_wallet};
    if (!ActiveScriptPubKeyMans().contains(spk_man)) return std::nullopt;
    const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)};
    if (!desc_spkm) throw std::runtime_error{std::string{"IsInternalScriptPubKeyMan"} + ": unexpected ScriptPubKeyMan type."};
    const WalletDescriptor desc{desc_spkm->GetWalletDescriptor()};
    const std::optional<OutputType> type{desc.descriptor ? desc.descriptor->GetOutputType() : std::nullopt};
    Assert(type.has_value());
    const auto it{m_internal_spk_managers.find(*type)};
    return it != m_internal_spk_managers.end() && it->second == spk_man;
}

std::optional<CKey> CWallet::GetKey(const CKeyID& key_id) const
{
    AssertLockHeld(cs_wallet);
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    for (const ScriptPubKeyMan* spk_man : AllScriptPubKeyMans()) {
        const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)};
        Assert(desc_spkm);
        std::lock_guard desc_lock{desc_spkm->m_desc_mutex};
        if (std::optional<CKey> key{desc_spkm->GetKey(key_id)}) return key;
    }
    return std::nullopt;
}

std::set<CExtPubKey> CWallet::GetActiveHDPubKeys() const
{
    AssertLockHeld(cs_wallet);
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    std::set<CExtPubKey> active_xpubs;
    for (const ScriptPubKeyMan* spk_man : ActiveScriptPubKeyMans()) {
        const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)};
        Assert(desc_spkm);
        const WalletDescriptor desc{desc_spkm->GetWalletDescriptor()};
        if (!desc.descriptor) continue;
        std::set<CPubKey> pubkeys;
        std::set<CExtPubKey> xpubs;
        desc.descriptor->GetPubKeys(pubkeys, xpubs);
        active_xpubs.merge(xpubs);
    }
    return active_xpubs;
}

void CWallet::RegisterScriptPubKeyMan(const uint256& id, std::unique_ptr<ScriptPubKeyMan> spk_man)
{
    AssertLockHeld(cs_wallet);
    // A replaced manager would leave the active maps and the cache pointing at a destroyed one.
    CHECK_NONFATAL(!m_spk_managers.contains(id));
    const int64_t creation_time{spk_man->CreationTime()};
    m_spk_managers.emplace(id, std::move(spk_man));
    LowerBirthTime(creation_time);
}

DescriptorScriptPubKeyMan& CWallet::AttachStoredDescriptor(const uint256& id, const WalletDescriptor& desc)
{
    AssertLockHeld(cs_wallet);
    std::unique_ptr<DescriptorScriptPubKeyMan> spk_man;
    if (IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        spk_man = std::make_unique<ExternalSignerScriptPubKeyMan>(*this, desc, m_address_pool_size);
    } else {
        spk_man = std::make_unique<DescriptorScriptPubKeyMan>(*this, desc, m_address_pool_size);
    }
    DescriptorScriptPubKeyMan& attached{*spk_man};
    RegisterScriptPubKeyMan(id, std::move(spk_man));
    return attached;
}

void CWallet::LoadActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    AssertLockHeld(cs_wallet);
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    WalletLogPrintf("Setting spkMan to active: id = %s, type = %s, internal = %s\n", id.ToString(), FormatOutputType(type), BoolText(internal));
    ScriptPubKeyMan* spk_man{m_spk_managers.at(id).get()};
    auto& side{internal ? m_internal_spk_managers : m_external_spk_managers};
    auto& other_side{internal ? m_external_spk_managers : m_internal_spk_managers};
    side[type] = spk_man;
    const auto other{other_side.find(type)};
    if (other != other_side.end() && other->second == spk_man) other_side.erase(other);
    NotifyCanGetAddressesChanged();
}

void CWallet::AddActiveScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type, bool internal)
{
    AssertLockHeld(cs_wallet);
    if (!batch.WriteActiveSpkmRecord(static_cast<uint8_t>(type), id, internal)) {
        throw std::runtime_error{std::string{"AddActiveScriptPubKeyManWithDb"} + ": writing active ScriptPubKeyMan id failed"};
    }
    LoadActiveScriptPubKeyMan(id, type, internal);
}

void CWallet::ActivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    WalletBatch batch{Database()};
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
}

void CWallet::DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    AssertLockHeld(cs_wallet);
    auto& side{internal ? m_internal_spk_managers : m_external_spk_managers};
    const auto it{side.find(type)};
    if (it != side.end() && it->second->Id() == id) {
        WalletLogPrintf("Deactivate spkMan: id = %s, type = %s, internal = %s\n", id.ToString(), FormatOutputType(type), BoolText(internal));
        WalletBatch batch{Database()};
        if (!batch.EraseActiveSpkmRecord(static_cast<uint8_t>(type), internal)) {
            throw std::runtime_error{std::string{"DeactivateScriptPubKeyMan"} + ": erasing active ScriptPubKeyMan id failed"};
        }
        side.erase(it);
    }
    NotifyCanGetAddressesChanged();
}

void CWallet::ConnectScriptPubKeyManNotifiers()
{
    // The active maps are guarded; the registry mutex the caller holds comes before cs_wallet.
    std::lock_guard lock{cs_wallet};
    for (ScriptPubKeyMan* spk_man : ActiveScriptPubKeyMans()) {
        spk_man->CanProvideAddressesChanged.connect([this] { NotifyCanGetAddressesChanged(); });
        spk_man->CreationTimeChanged.connect([this](const ScriptPubKeyMan*, int64_t time) { LowerBirthTime(time); });
    }
}

unsigned int CWallet::TotalKeyPoolSize() const
{
    AssertLockHeld(cs_wallet);
    unsigned int size{0};
    for (const ScriptPubKeyMan* spk_man : ActiveScriptPubKeyMans()) size += spk_man->UnusedPoolSize();
    return size;
}

bool CWallet::TopUpActiveKeyPools(unsigned int size)
{
    std::lock_guard lock{cs_wallet};
    bool all_topped_up{true};
    for (ScriptPubKeyMan* spk_man : ActiveScriptPubKeyMans()) {
        if (!spk_man->TopUp(size)) all_topped_up = false;
    }
    return all_topped_up;
}

bool CWallet::IsActiveManager(const ScriptPubKeyMan& spk_man) const
{
    std::lock_guard lock{cs_wallet};
    for (const auto* active : {&m_external_spk_managers, &m_internal_spk_managers}) {
        for (const auto& [type, active_spk_man] : *active) {
            if (active_spk_man == &spk_man) return true;
        }
    }
    return false;
}

std::vector<WalletDescriptor> CWallet::DescriptorsForScript(const CScript& script) const
{
    std::lock_guard lock{cs_wallet};
    std::vector<WalletDescriptor> descs;
    for (const ScriptPubKeyMan* spk_man : ScriptPubKeyMansForScript(script)) {
        if (const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)}) {
            descs.push_back(desc_spkm->GetWalletDescriptor());
        }
    }
    return descs;
}

util::Result<CTxDestination> CWallet::NewChangeDestination(OutputType type)
{
    std::lock_guard lock{cs_wallet};
    DestinationReservation reservation{this, type};
    util::Result<CTxDestination> dest{reservation.Reserve(/*internal=*/true)};
    if (dest) reservation.Keep();
    return dest;
}

bool CWallet::IsPreviouslySpentDestination(const CTxDestination& dest) const
{
    std::lock_guard lock{cs_wallet};
    const auto it{m_address_book.find(dest)};
    return it != m_address_book.end() && it->second.m_used;
}

unsigned int CWallet::ReceiveKeyPoolSize() const
{
    AssertLockHeld(cs_wallet);
    unsigned int size{0};
    for (const auto& [type, spk_man] : m_external_spk_managers) size += spk_man->UnusedPoolSize();
    return size;
}

util::Result<CTxDestination> CWallet::GetNewDestination(OutputType type, const std::string& label)
{
    std::lock_guard lock{cs_wallet};
    const auto it{m_external_spk_managers.find(type)};
    if (it == m_external_spk_managers.end()) {
        return util::Error{tinyformat::FormatBilingual("Error: No %s addresses available.", FormatOutputType(type))};
    }
    util::Result<CTxDestination> dest{it->second->GetNewDestination(type)};
    // The destination is handed out whether or not its label could be stored.
    if (dest) StoreAddressBookEntry(*dest, label, AddressPurpose::Receive);
    return dest;
}

bool CWallet::StoreAddressBookEntry(const CTxDestination& dest, const std::string& label, std::optional<AddressPurpose> purpose)
{
    WalletBatch batch{Database()};
    return StoreAddressBookEntryWithDB(batch, dest, label, purpose);
}

bool CWallet::StoreAddressBookEntryWithDB(WalletBatch& batch, const CTxDestination& dest, const std::string& label, std::optional<AddressPurpose> purpose)
{
    bool updated;
    bool is_mine;
    std::optional<AddressPurpose> stored_purpose;
    {
        std::lock_guard lock{cs_wallet};
        AddressBookEntry& entry{m_address_book[dest]};
        // A change entry gaining its first label is new to listeners.
        updated = entry.m_label.has_value();
        entry.m_label = label;
        is_mine = IsMine(dest);
        if (purpose) entry.m_purpose = purpose;
        stored_purpose = entry.m_purpose;
    }
    const std::string address{EncodeDestination(dest)};
    if (purpose && !batch.WritePurposeRecord(address, PurposeText(*purpose))) {
        WalletLogPrintf("Error: fail to write address book 'purpose' entry\n");
        return false;
    }
    if (!batch.WriteNameRecord(address, label)) {
        WalletLogPrintf("Error: fail to write address book 'name' entry\n");
        return false;
    }
    const AddressPurpose signalled{stored_purpose.value_or(is_mine ? AddressPurpose::Receive : AddressPurpose::Send)};
    AddressBookChanged(dest, label, is_mine, signalled, updated ? CT_UPDATED : CT_NEW);
    return true;
}

bool CWallet::DelAddressBook(const CTxDestination& dest)
{
    return RunWithinTxn(Database(), "address book entry removal", [&](WalletBatch& batch) { return DelAddressBookWithDB(batch, dest); });
}

bool CWallet::DelAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest)
{
    const std::string address{EncodeDestination(dest)};
    {
        std::lock_guard lock{cs_wallet};
        if (IsMine(dest)) {
            WalletLogPrintf("%s called with IsMine address, NOT SUPPORTED. Please report this bug! %s\n", "DelAddressBookWithDB", PACKAGE_BUGREPORT);
            return false;
        }
        if (!batch.EraseAddressDataRecords(dest)) {
            WalletLogPrintf("Error: cannot erase address book entry data\n");
            return false;
        }
        if (!batch.ErasePurposeRecord(address)) {
            WalletLogPrintf("Error: cannot erase address book entry purpose\n");
            return false;
        }
        if (!batch.EraseNameRecord(address)) {
            WalletLogPrintf("Error: cannot erase address book entry name\n");
            return false;
        }
        m_address_book.erase(dest);
    }
    AddressBookChanged(dest, "", /*is_mine=*/false, AddressPurpose::Send, CT_DELETED);
    return true;
}

void CWallet::VisitAddressBook(const AddressBookVisitor& visit) const
{
    AssertLockHeld(cs_wallet);
    for (const auto& [dest, entry] : m_address_book) {
        visit(dest, entry.m_label.value_or(""), !entry.m_label.has_value(), entry.m_purpose);
    }
}

std::set<std::string> CWallet::ListAddrBookLabels(std::optional<AddressPurpose> purpose) const
{
    AssertLockHeld(cs_wallet);
    std::set<std::string> labels;
    VisitAddressBook([&](const CTxDestination&, const std::string& label, bool is_change, const std::optional<AddressPurpose>& entry_purpose) {
        if (is_change) return;
        if (purpose && entry_purpose != purpose) return;
        labels.insert(label);
    });
    return labels;
}

std::vector<CTxDestination> CWallet::ListAddrBookAddresses(const std::optional<AddrBookFilter>& filter) const
{
    AssertLockHeld(cs_wallet);
    const AddrBookFilter used_filter{filter.value_or(AddrBookFilter{})};
    std::vector<CTxDestination> dests;
    VisitAddressBook([&](const CTxDestination& dest, const std::string& label, bool is_change, const std::optional<AddressPurpose>&) {
        if (used_filter.m_ignore_change && is_change) return;
        if (used_filter.m_label && *used_filter.m_label != label) return;
        dests.push_back(dest);
    });
    return dests;
}

const AddressBookEntry* CWallet::LookupAddressBookEntry(const CTxDestination& dest, bool allow_change) const
{
    AssertLockHeld(cs_wallet);
    const auto it{m_address_book.find(dest)};
    if (it == m_address_book.end()) return nullptr;
    if (!allow_change && !it->second.m_label) return nullptr;
    return &it->second;
}

bool CWallet::IsScriptDestinationUsed(const CScript& script) const
{
    AssertLockHeld(cs_wallet);
    CTxDestination dest;
    if (!ExtractDestination(script, dest)) return false;
    const auto it{m_address_book.find(dest)};
    return it != m_address_book.end() && it->second.m_used;
}

bool CWallet::StoreReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id, const std::string& request)
{
    AssertLockHeld(cs_wallet);
    if (!batch.WriteReceiveRequestRecord(dest, id, request)) return false;
    m_address_book[dest].m_receive_requests[id] = request;
    return true;
}

bool CWallet::DropReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id)
{
    AssertLockHeld(cs_wallet);
    if (!batch.EraseReceiveRequestRecord(dest, id)) return false;
    m_address_book[dest].m_receive_requests.erase(id);
    return true;
}

std::vector<std::string> CWallet::AllReceiveRequests() const
{
    AssertLockHeld(cs_wallet);
    std::vector<std::string> requests;
    for (const auto& [dest, entry] : m_address_book) {
        for (const auto& [id, request] : entry.m_receive_requests) requests.push_back(request);
    }
    return requests;
}

void CWallet::LoadReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request)
{
    std::lock_guard lock{cs_wallet};
    m_address_book[dest].m_receive_requests[id] = request;
}

void CWallet::LoadUsedFlag(const CTxDestination& dest)
{
    std::lock_guard lock{cs_wallet};
    m_address_book[dest].m_used = true;
}

bool CWallet::LockOutpoint(const COutPoint& outpoint, bool persist)
{
    AssertLockHeld(cs_wallet);
    // A temporary lock turns persistent once its record is asked for, so an unlock erases that
    // record instead of leaving a lock that returns on the next load.
    bool& persisted{m_locked_outpoints.try_emplace(outpoint, persist).first->second};
    if (!persist) return true;
    persisted = true;
    WalletBatch batch{Database()};
    return batch.WriteLockedCoinRecord(outpoint);
}

bool CWallet::UnlockOutpoint(const COutPoint& outpoint)
{
    AssertLockHeld(cs_wallet);
    const auto it{m_locked_outpoints.find(outpoint)};
    if (it == m_locked_outpoints.end()) return true;
    const bool persisted{it->second};
    m_locked_outpoints.erase(it);
    if (!persisted) return true;
    WalletBatch batch{Database()};
    return batch.EraseLockedCoinRecord(outpoint);
}

bool CWallet::UnlockAllOutpoints()
{
    AssertLockHeld(cs_wallet);
    WalletBatch batch{Database()};
    bool success{true};
    for (const auto& [outpoint, persisted] : m_locked_outpoints) {
        if (persisted && success) success = batch.EraseLockedCoinRecord(outpoint);
    }
    m_locked_outpoints.clear();
    return success;
}

bool CWallet::IsOutpointLocked(const COutPoint& outpoint) const
{
    AssertLockHeld(cs_wallet);
    return m_locked_outpoints.contains(outpoint);
}

void CWallet::ListLockedOutpoints(std::vector<COutPoint>& outpoints) const
{
    AssertLockHeld(cs_wallet);
    for (const auto& [outpoint, persisted] : m_locked_outpoints) outpoints.push_back(outpoint);
}

void CWallet::LoadLockedOutpoint(const COutPoint& outpoint, bool persisted)
{
    std::lock_guard lock{cs_wallet};
    m_locked_outpoints.try_emplace(outpoint, persisted);
}

util::Result<CTxDestination> DestinationReservation::Reserve(bool internal)
{
    AssertLockHeld(m_wallet->cs_wallet);
    const auto& active{internal ? m_wallet->m_internal_spk_managers : m_wallet->m_external_spk_managers};
    const auto it{active.find(m_type)};
    if (it == active.end()) {
        return util::Error{tinyformat::FormatBilingual("Error: No %s addresses available.", FormatOutputType(m_type))};
    }
    // A held index belongs to the manager that handed it out, whatever is active now.
    if (m_index != -1) return m_destination;
    m_manager = it->second;
    int64_t index{-1};
    util::Result<CTxDestination> dest{m_manager->ReserveDestination(m_type, internal, index)};
    // The manager may report an index with its error; holding it would give back someone else's address.
    if (!dest) return dest;
    m_index = index;
    m_destination = *dest;
    return dest;
}

void DestinationReservation::Keep()
{
    if (m_index != -1) m_manager->KeepDestination(m_index, m_type);
    m_index = -1;
    m_destination = CNoDestination{};
}

void DestinationReservation::Release()
{
    if (m_index != -1) m_manager->ReturnDestination(m_index, m_internal, m_destination);
    m_index = -1;
    m_destination = CNoDestination{};
}

} // namespace wallet
