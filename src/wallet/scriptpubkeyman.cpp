// The key managers, in three parts: the base answers of every manager (what a manager that
// supports nothing says, in the order of the header, since derived managers replace slots by
// position); the descriptor manager with its signing providers and signing; the legacy key data.
#include <wallet/scriptpubkeyman.h>

#include <coins.h>
#include <common/system.h>
#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <psbt.h>
#include <psbt_signing.h>
#include <script/descriptor_inference.h>
#include <script/opcodes.h>
#include <script/sign.h>
#include <script/signature_creator.h>
#include <script/solver.h>
#include <support/cleanse.h>
#include <util/check.h>
#include <util/keypath.h>
#include <util/threadpool.h>
#include <wallet/stored_keys.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace wallet {

namespace {

// Decides, for the kinds of key manager a wallet can hold, which scripts are its own, which
// address comes next and how to sign. The base class refuses or answers empty. The descriptor
// manager derives positions in TopUpLocked and files their scripts in m_script_indexes, where
// ownership, addresses and signing providers start. Its state is guarded by m_desc_mutex, which
// nested calls take again, so it must stay recursive. The legacy manager judges scripts through
// LegacyOwnership; MigrateToDescriptor turns its keys and scripts into descriptors and fails
// unless each owned script is accounted for.
constexpr int32_t TOP_UP_SHUTDOWN_CHECK_INTERVAL{1000};
util::Error NotSupported() { return util::Error{UntranslatedText("Not supported")}; }

/**
 * Writes what a top-up or an upgrade added to a descriptor's cache. The keys of positions that follow
 * from a cached parent are not written: the stored blocks hold what a load needs of them.
 */
bool WriteCacheAdditions(WalletBatch& batch, const uint256& id, const DescriptorCache& parents, const DescriptorCache& diff)
{
    // Both callers run MergeAndDiff first and then pass the merged cache as parents. A parent that
    // arrived in this very diff therefore counts as known, and the child keys that came with it
    // are skipped as well.
    const ExtPubKeyMap& known_parents{parents.GetCachedParentExtPubKeys()};
    DescriptorCache needed;
    // Parent and last-hardened keys are copied without a filter. They are what unhardened children
    // are derived from, so leaving them out would make the stored cache useless to a wallet that
    // cannot reach its private keys.
    for (const auto& [index, xpub] : diff.GetCachedParentExtPubKeys()) needed.CacheParentExtPubKey(index, xpub);
    for (const auto& [index, xpub] : diff.GetCachedLastHardenedExtPubKeys()) needed.CacheLastHardenedExtPubKey(index, xpub);
    for (const auto& [index, positions] : diff.GetCachedDerivedExtPubKeys()) {
        // A key expression with no cached parent, such as one whose last step is hardened, cannot
        // be derived again from public data. Its keys are therefore written position by position.
        if (known_parents.contains(index)) continue;
        for (const auto& [pos, xpub] : positions) needed.CacheDerivedExtPubKey(index, pos, xpub);
    }
    return batch.WriteDescriptorCacheRecords(id, needed);
}

} // namespace

util::Result<CTxDestination> ScriptPubKeyMan::GetNewDestination(OutputType) { return NotSupported(); }
bool ScriptPubKeyMan::IsMine(const CScript&) const { return false; }
bool ScriptPubKeyMan::CheckDecryptionKey(const CKeyingMaterial&) { return false; }
bool ScriptPubKeyMan::EncryptAllKeys(const CKeyingMaterial&, WalletBatch&) { return false; }
util::Result<CTxDestination> ScriptPubKeyMan::ReserveDestination(OutputType, bool, int64_t&) { return NotSupported(); }
void ScriptPubKeyMan::KeepDestination(int64_t, const OutputType&) {}
void ScriptPubKeyMan::ReturnDestination(int64_t, bool, const CTxDestination&) {}
bool ScriptPubKeyMan::TopUp(unsigned int) { return false; }
std::vector<UsedDestination> ScriptPubKeyMan::MarkUnusedAddresses(const CScript&) { return {}; }
std::vector<UsedDestination> ScriptPubKeyMan::MarkUnusedAddressesDeferred(WalletBatch&, const CScript&) { return {}; }
bool ScriptPubKeyMan::IsRangedDescriptor() const { return false; }
bool ScriptPubKeyMan::CanProvideAddresses(bool) const { return false; }
bool ScriptPubKeyMan::HasPrivateKeys() const { return false; }
bool ScriptPubKeyMan::HasEncryptedKeys() const { return false; }
unsigned int ScriptPubKeyMan::UnusedPoolSize() const { return 0; }
int64_t ScriptPubKeyMan::CreationTime() const { return 0; }
std::unique_ptr<KeyMetadata> ScriptPubKeyMan::KeyMetadataFor(const CTxDestination&) const { return nullptr; }
std::unique_ptr<SigningProvider> ScriptPubKeyMan::SolvingProviderFor(const CScript&) const { return nullptr; }
// The defaults that return a bool, pointer or container give the answer for a script that is not
// the manager's. A caller can ask any manager and test the result, as FillPSBT does with a null
// provider.
bool ScriptPubKeyMan::CanProvideScript(const CScript&, SignatureData&) const { return false; }

bool ScriptPubKeyMan::SignTx(CMutableTransaction&, const std::map<COutPoint, Coin>&, int, std::map<int, bilingual_str>&) const
{
    return false;
}

MessageSigningResult ScriptPubKeyMan::SignMessageWithKey(const std::string&, const PKHash&, std::string&) const
{
    return MessageSigningResult::SigningFailed;
}

std::optional<common::PSBTError> ScriptPubKeyMan::FillPSBT(PartiallySignedTransaction&, const PrecomputedTransactionData&,
                                                           std::optional<int>, bool, bool, int*, bool) const
{
    return common::PSBTError::UNSUPPORTED;
}

uint256 ScriptPubKeyMan::Id() const { return uint256{}; }

// A default-built hasher draws fresh keys, as every script set's does.
std::unordered_set<CScript, SaltedSipHasher> ScriptPubKeyMan::ScriptPubKeys() const { return {}; }

// Unlike the other bool defaults this one is true: a manager that defers nothing has nothing left
// to write, and false would read as a failed write.
bool ScriptPubKeyMan::WriteDeferredRecords(WalletBatch&, bool) { return true; }

} // namespace wallet

namespace wallet {

namespace {
bilingual_str Translated(const char* text) { return util::TranslateLiteral({text, &g_translation_hook}); }

using EncryptedKeys = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;

/**
 * Tries the master key on the encrypted keys in id order, stopping at the first that does not
 * decrypt and, while keys_verified, after the first that does; on_decrypted sees each key that
 * decrypts on a thorough pass. Keys that decrypt beside one that does not mean a corrupt store.
 */
bool CheckMasterKeyOn(const EncryptedKeys& keys, const CKeyingMaterial& master_key, bool& keys_verified,
                      const std::function<void(const CKeyID&, const CPubKey&, const std::vector<unsigned char>&)>& on_decrypted)
{
    // An empty key map passes with any master key, since no key can contradict it. With three keys
    // on a thorough pass, where the first decrypts and the second does not, passed and failed are
    // both true and the function throws. If the very first fails, only failed is true and the
    // result is a plain false, meaning a wrong master key.
    bool passed{keys.empty()};
    bool failed{false};
    for (const auto& [key_id, entry] : keys) {
        const auto& [pubkey, secret]{entry};
        CKey key;
        if (!DecryptKey(master_key, secret, pubkey, key)) {
            failed = true;
            break;
        }
        passed = true;
        // Once an earlier pass has tried the whole map, one key is enough to tell a right master
        // key from a wrong one, which keeps later unlocks quick. on_decrypted is not called on
        // this short path.
        if (keys_verified) break;
        on_decrypted(key_id, pubkey, secret);
    }
    if (passed && failed) {
        LogWarning("The wallet is probably corrupted: Some keys decrypt but not all.");
        throw std::runtime_error{"Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt."};
    }
    if (failed || !passed) return false;
    // Reached only when no key failed. The flag belongs to the caller, so its next check of the
    // same map takes the short path.
    keys_verified = true;
    return true;
}

// Secret bytes of a key, in locked memory for the cipher.
CKeyingMaterial SecretOf(const CKey& key)
{
    const auto* bytes{reinterpret_cast<const unsigned char*>(key.begin())};
    return CKeyingMaterial{bytes, bytes + key.size()};
}
} // namespace

// Builds a manager that has no descriptor yet. Until one is set, TopUpLocked returns false,
// GetDescriptorString returns false and CanProvideAddresses says no, so those calls are allowed in
// this state, while others dereference the descriptor without a check.
DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage, int64_t pool_size)
    : ScriptPubKeyMan{storage}, m_pool_size{pool_size}
{
}

DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage, const WalletDescriptor& descriptor, int64_t pool_size)
    : ScriptPubKeyMan{storage}, m_pool_size{pool_size}, m_wallet_descriptor{descriptor}
{
    // Makes the first top-up write the descriptor record even when the range does not change.
    // MarkDescriptorStored clears the flag for a descriptor whose record already exists, which
    // spares that write.
    m_descriptor_unwritten = true;
}

void DescriptorScriptPubKeyMan::MarkDescriptorStored()
{
    std::lock_guard lock{m_desc_mutex};
    m_descriptor_unwritten = false;
}

bool DescriptorScriptPubKeyMan::IsMine(const CScript& script) const
{
    std::lock_guard lock{m_desc_mutex};
    return m_script_indexes.contains(script);
}

bool DescriptorScriptPubKeyMan::IsRangedDescriptor() const
{
    std::lock_guard lock{m_desc_mutex};
    return m_wallet_descriptor.descriptor && m_wallet_descriptor.descriptor->IsRange();
}

bool DescriptorScriptPubKeyMan::HasPrivateKeys() const
{
    std::lock_guard lock{m_desc_mutex};
    // Encrypted keys count although the wallet may be locked: the answer says that keys are held,
    // not that they can be used now. SigningProviderForKey therefore checks the lock separately.
    return !m_keys.empty() || !m_encrypted_keys.empty();
}

bool DescriptorScriptPubKeyMan::HasEncryptedKeys() const
{
    std::lock_guard lock{m_desc_mutex};
    return !m_encrypted_keys.empty();
}

int64_t DescriptorScriptPubKeyMan::CreationTime() const
{
    std::lock_guard lock{m_desc_mutex};
    return m_wallet_descriptor.creation_time;
}

uint256 DescriptorScriptPubKeyMan::Id() const
{
    std::lock_guard lock{m_desc_mutex};
    return m_wallet_descriptor.id;
}

WalletDescriptor DescriptorScriptPubKeyMan::GetWalletDescriptor() const
{
    std::lock_guard lock{m_desc_mutex};
    return m_wallet_descriptor;
}

int32_t DescriptorScriptPubKeyMan::MaxCachedIndex() const
{
    std::lock_guard lock{m_desc_mutex};
    return m_max_cached_index;
}

bool DescriptorScriptPubKeyMan::KeysVerified() const
{
    std::lock_guard lock{m_desc_mutex};
    return m_keys_verified;
}

// Expects m_desc_mutex to be held by the caller and looks in both maps, so the answer is the same
// before and after encryption and while locked.
bool DescriptorScriptPubKeyMan::HasPrivateKeyFor(const CKeyID& key_id) const
{
    AssertLockHeld(m_desc_mutex);
    return m_keys.contains(key_id) || m_encrypted_keys.contains(key_id);
}

// Returns a text when the descriptor names keys and the wallet holds none of them, and nothing
// otherwise. One held key is enough: a two-key multisig with one private key here yields no text.
// Wallets with private keys disabled, and descriptors that name no key, are exempt because no
// private key is expected there.
std::optional<std::string> DescriptorScriptPubKeyMan::MissingPrivateKeyText() const
{
    std::lock_guard lock{m_desc_mutex};
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return std::nullopt;
    std::set<CPubKey> pubkeys;
    std::set<CExtPubKey> ext_pubs;
    m_wallet_descriptor.descriptor->GetPubKeys(pubkeys, ext_pubs);
    if (pubkeys.empty() && ext_pubs.empty()) return std::nullopt;
    if (std::ranges::any_of(pubkeys, [&](const CPubKey& pubkey) { return HasPrivateKeyFor(pubkey.GetID()); })) return std::nullopt;
    if (std::ranges::any_of(ext_pubs, [&](const CExtPubKey& xpub) { return HasPrivateKeyFor(xpub.pubkey.GetID()); })) return std::nullopt;
    // Named as the export shows it.
    std::string text;
    // The normalized form can need cached keys that are absent, and no private keys are handed
    // over to make up for them. The plain form is then used so that the message still names the
    // descriptor.
    if (!m_wallet_descriptor.descriptor->ToNormalizedString(FlatSigningProvider{}, text, &m_wallet_descriptor.cache)) text = m_wallet_descriptor.descriptor->ToString();
    return tinyformat::FormatToString("The private key of descriptor %s is missing: the wallet cannot sign for it", text);
}

// Looks in the map that fits the wallet's state. An unlocked encrypted wallet decrypts on demand
// and caches nothing. A locked one falls through to m_keys, which EncryptAllKeys has emptied, and
// so reports the key as absent.
std::optional<CKey> DescriptorScriptPubKeyMan::GetKey(const CKeyID& key_id) const
{
    AssertLockHeld(m_desc_mutex);
    if (m_storage.HasMasterKeys() && !m_storage.IsEncryptedAndLocked()) {
        const auto it{m_encrypted_keys.find(key_id)};
        if (it == m_encrypted_keys.end()) return std::nullopt;
        CKey key;
        const auto& [pubkey, secret]{it->second};
        if (!m_storage.RunWithEncryptionKey([&](const CKeyingMaterial& master_key) { return DecryptKey(master_key, secret, pubkey, key); })) {
            return std::nullopt;
        }
        return key;
    }
    const auto it{m_keys.find(key_id)};
    if (it == m_keys.end()) return std::nullopt;
    return it->second;
}

std::map<CKeyID, CKey> DescriptorScriptPubKeyMan::GetKeys() const
{
    AssertLockHeld(m_desc_mutex);
    // For a locked wallet this hands back m_keys, empty once the keys are encrypted, rather than
    // an error. Callers then expand without private keys and must cope with a failure to derive.
    if (!m_storage.HasMasterKeys() || m_storage.IsEncryptedAndLocked()) return m_keys;
    std::map<CKeyID, CKey> keys;
    for (const auto& [id, entry] : m_encrypted_keys) {
        const auto& [pubkey, secret]{entry};
        CKey key;
        // A key that does not decrypt is left out rather than handed on empty.
        if (m_storage.RunWithEncryptionKey([&](const CKeyingMaterial& master_key) { return DecryptKey(master_key, secret, pubkey, key); })) {
            keys.emplace(pubkey.GetID(), std::move(key));
        }
    }
    return keys;
}

bool DescriptorScriptPubKeyMan::LoadPlainKey(const CKeyID& key_id, const CKey& key)
{
    std::lock_guard lock{m_desc_mutex};
    m_keys[key_id] = key;
    return true;
}

bool DescriptorScriptPubKeyMan::LoadEncryptedKey(const CKeyID& key_id, const CPubKey& pubkey, const std::vector<unsigned char>& secret)
{
    std::lock_guard lock{m_desc_mutex};
    // Plain and encrypted keys are not mixed in one manager: CheckDecryptionKey refuses every
    // master key while m_keys holds anything, so accepting this record would leave the encrypted
    // key out of reach.
    if (!m_keys.empty()) return false;
    m_encrypted_keys[key_id] = {pubkey, secret};
    return true;
}

// Adds the key to memory and to the database as one step, undoing the memory half if the write is
// refused. The caller must hold m_desc_mutex, and m_wallet_descriptor.id must already be set,
// because the record is filed under it.
bool DescriptorScriptPubKeyMan::AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey)
{
    AssertLockHeld(m_desc_mutex);
    CHECK_NONFATAL(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    const CKeyID key_id{pubkey.GetID()};
    // A key already held, in either form, is a success and writes nothing, so adding it twice does
    // no harm.
    if (HasPrivateKeyFor(key_id)) return true;

    if (m_storage.HasMasterKeys()) {
        // A locked wallet has no master key to encrypt with. Storing the key in the clear beside
        // encrypted ones is not an option, so the call fails before it touches memory or the
        // database.
        if (m_storage.IsEncryptedAndLocked()) return false;
        std::vector<unsigned char> secret;
        const CKeyingMaterial plain{SecretOf(key)};
        // The hash of the public key serves as the initialisation vector, as in EncryptAllKeys.
        // Both must use the same one, since the single DecryptKey path reads the records of
        // either.
        if (!m_storage.RunWithEncryptionKey([&](const CKeyingMaterial& master_key) { return EncryptSecret(master_key, plain, pubkey.GetHash(), secret); })) {
            return false;
        }
        m_encrypted_keys[key_id] = {pubkey, secret};
        // A key that only lives in memory would sign until the next load and then be gone.
        if (!batch.WriteCryptedDescriptorKeyRecord(m_wallet_descriptor.id, pubkey, secret)) {
            m_encrypted_keys.erase(key_id);
            return false;
        }
        return true;
    }
    m_keys[key_id] = key;
    if (!batch.WriteDescriptorKeyRecord(m_wallet_descriptor.id, pubkey, key.GetPrivKey())) {
        m_keys.erase(key_id);
        return false;
    }
    return true;
}

void DescriptorScriptPubKeyMan::AddDescriptorKey(const CKey& key, const CPubKey& pubkey)
{
    std::lock_guard lock{m_desc_mutex};
    WalletBatch batch{m_storage.Database()};
    // Opens its own batch, so a key added here is not part of a caller's transaction. Code that
    // already holds one must call AddDescriptorKeyWithDB with its batch instead.
    if (!AddDescriptorKeyWithDB(batch, key, pubkey)) {
        throw std::runtime_error{std::string{"AddDescriptorKey"} + ": writing descriptor private key failed"};
    }
}

void DescriptorScriptPubKeyMan::WriteDescriptor()
{
    std::lock_guard lock{m_desc_mutex};
    WalletBatch batch{m_storage.Database()};
    if (!batch.WriteDescriptorRecord(m_wallet_descriptor.id, m_wallet_descriptor)) {
        throw std::runtime_error{std::string{"WriteDescriptor"} + ": writing descriptor failed"};
    }
}

bool DescriptorScriptPubKeyMan::EncryptAllKeys(const CKeyingMaterial& master_key, WalletBatch& batch)
{
    std::lock_guard lock{m_desc_mutex};
    // Existing encrypted keys mean that this step has been done. Encrypting again under another
    // master key would leave the map with two kinds of entries, which CheckMasterKeyOn reports as
    // corruption.
    if (!m_encrypted_keys.empty()) return false;
    for (const auto& [id, key] : m_keys) {
        const CPubKey pubkey{key.GetPubKey()};
        const CKeyingMaterial plain{SecretOf(key)};
        std::vector<unsigned char> secret;
        if (!EncryptSecret(master_key, plain, pubkey.GetHash(), secret)) return false;
        m_encrypted_keys[pubkey.GetID()] = {pubkey, secret};
        // A refused write must not let the wallet believe the key is stored encrypted; the
        // caller aborts its transaction on false.
        if (!batch.WriteCryptedDescriptorKeyRecord(m_wallet_descriptor.id, pubkey, secret)) return false;
    }
    // The plain keys go only after every key was encrypted and its record accepted. On an earlier
    // return they are still in memory.
    m_keys.clear();
    // From now on a load is locked and cannot derive what the stored blocks lack.
    WriteStoredTail(batch);
    return true;
}

bool DescriptorScriptPubKeyMan::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    std::lock_guard lock{m_desc_mutex};
    // With plain keys in the map there is nothing that could prove the master key right, so none
    // is accepted.
    if (!m_keys.empty()) return false;
    if (!CheckMasterKeyOn(m_encrypted_keys, master_key, m_keys_verified, [](const CKeyID&, const CPubKey&, const std::vector<unsigned char>&) {})) {
        return false;
    }
    // An unlock is the first moment at which hardened positions can be derived again. Positions
    // that loading had to leave out, and cached keys not yet checked, are dealt with here while
    // the master key is at hand.
    if (!m_left_out_blocks.empty() || m_keys_unchecked) DeriveLeftOutPositions(master_key);
    return true;
}

bool DescriptorScriptPubKeyMan::MatchesDescriptorId(const WalletDescriptor& other) const
{
    std::lock_guard lock{m_desc_mutex};
    // A null id matches nothing, not even another null one. Two managers still waiting for their
    // descriptors are therefore not taken for the same.
    return !m_wallet_descriptor.id.IsNull() && !other.id.IsNull() && m_wallet_descriptor.id == other.id;
}

bool DescriptorScriptPubKeyMan::CanUpdateDescriptor(const WalletDescriptor& other, std::string& error) const
{
    std::lock_guard lock{m_desc_mutex};
    if (!MatchesDescriptorId(other)) {
        error = "can only update matching descriptor";
        return false;
    }
    // The new range may grow at either end but not shrink, or scripts already known to the wallet
    // would drop out of it. Ends are exclusive: with a current range of 0 to 1000, a new range of
    // 0 to 500 is refused and the text names [0,999]. A descriptor without a range has nothing to
    // compare.
    if (other.descriptor->IsRange() &&
        (m_wallet_descriptor.range_start < other.range_start || m_wallet_descriptor.range_end > other.range_end)) {
        error = tinyformat::FormatToString("new range must include current range = [%d,%d]", m_wallet_descriptor.range_start, m_wallet_descriptor.range_end - 1);
        return false;
    }
    return true;
}

util::Result<void> DescriptorScriptPubKeyMan::UpdateDescriptor(WalletDescriptor& other)
{
    std::lock_guard lock{m_desc_mutex};
    std::string error;
    if (!CanUpdateDescriptor(other, error)) return util::Error{UntranslatedText(error)};
    // Everything derived is dropped, because the new range may start lower and top-ups only derive
    // forward. m_first_scripts holds pointers to keys of m_script_indexes and must be emptied
    // along with it. The manager recognises no script until the next top-up has filled the maps
    // again.
    m_pubkey_indexes.clear();
    m_script_indexes.clear();
    m_first_scripts.clear();
    m_first_scripts_listed = false;
    m_spend_facts.clear();
    // Minus one means that nothing is derived. The next top-up raises it to just below range_start
    // and begins there.
    m_max_cached_index = -1;
    m_unindexed_from = 0;
    m_keys_shown_by_scripts.reset();
    // The next top-up writes every block again from the parent.
    m_stored_tail = StoredKeysBlock{};
    m_stored_tail_dirty = false;
    m_wallet_descriptor = other;
    CreationTimeChanged(this, m_wallet_descriptor.creation_time);
    return {};
}

bool DescriptorScriptPubKeyMan::GetDescriptorString(std::string& out, bool priv) const
{
    std::lock_guard lock{m_desc_mutex};
    if (!m_wallet_descriptor.descriptor) return false;
    FlatSigningProvider provider;
    provider.keys = GetKeys();
    // Both forms are given the private keys: the private form prints them, while the normalized
    // form may need them to derive past hardened steps that the cache does not cover. In a locked
    // wallet the provider is empty and either call may return false.
    if (priv) return m_wallet_descriptor.descriptor->ToPrivateString(provider, out);
    return m_wallet_descriptor.descriptor->ToNormalizedString(provider, out, &m_wallet_descriptor.cache);
}


bool DescriptorScriptPubKeyMan::CanProvideAddresses(bool) const
{
    std::lock_guard lock{m_desc_mutex};
    const auto& desc{m_wallet_descriptor.descriptor};
    // Combo descriptors are excluded by IsSingleType, since a position of theirs has several
    // scripts and no single address. With private keys the range can still grow, so the answer is
    // yes even when the pool is used up; without them only positions left in the range count.
    // GetNewDestination can still fail after a yes.
    return desc && desc->IsSingleType() && desc->IsRange() &&
           (HasPrivateKeys() || m_wallet_descriptor.next_index < m_wallet_descriptor.range_end);
}

unsigned int DescriptorScriptPubKeyMan::UnusedPoolSize() const
{
    std::lock_guard lock{m_desc_mutex};
    // Counts the positions in the range that have not been handed out: a range ending at 1010 with
    // next_index 10 gives 1000.
    return static_cast<unsigned int>(m_wallet_descriptor.range_end - m_wallet_descriptor.next_index);
}

std::unordered_set<CScript, SaltedSipHasher> DescriptorScriptPubKeyMan::ScriptPubKeys() const
{
    return ScriptPubKeys(0);
}

std::unordered_set<CScript, SaltedSipHasher> DescriptorScriptPubKeyMan::ScriptPubKeys(int32_t minimum_index) const
{
    std::lock_guard lock{m_desc_mutex};
    std::unordered_set<CScript, SaltedSipHasher> scripts;
    scripts.reserve(m_script_indexes.size());
    for (const auto& [script, index] : m_script_indexes) {
        // The lower bound is inclusive, so a caller that has seen positions up to 999 passes 1000
        // to get just the newer scripts.
        if (index >= minimum_index) scripts.insert(script);
    }
    return scripts;
}

// Hands out the script at next_index. The order matters: top up, expand from the cache, check the
// script against m_script_indexes, and only then advance and store the index. Each failure before
// the write leaves next_index unchanged, so no position is skipped.
util::Result<CTxDestination> DescriptorScriptPubKeyMan::GetNewDestination(OutputType type)
{
    if (!CanProvideAddresses(false)) return util::Error{Translated("No addresses available")};
    // An address the wallet cannot spend from is not handed out.
    if (const std::optional<std::string> missing{MissingPrivateKeyText()}) return util::Error{UntranslatedText(*missing)};
    std::lock_guard lock{m_desc_mutex};
    const std::optional<OutputType> desc_type{m_wallet_descriptor.descriptor->GetOutputType()};
    CHECK_NONFATAL(desc_type.has_value());
    if (type != *desc_type) {
        throw std::runtime_error{std::string{"GetNewDestination"} + ": Types are inconsistent. Stored type does not match type of newly generated address"};
    }
    // The result is ignored on purpose of the flow below: a locked wallet may be unable to extend
    // a hardened range and still have unused positions left. The checks that follow decide whether
    // an address can be given.
    TopUp(0);
    if (m_wallet_descriptor.range_end <= m_max_cached_index && !TopUp(1)) {
        return util::Error{Translated("Error: Keypool ran out, please call keypoolrefill first")};
    }
    // A range that reaches the last position grows no further.
    if (m_wallet_descriptor.descriptor->IsRange() && m_wallet_descriptor.next_index >= m_wallet_descriptor.range_end) {
        return util::Error{Translated("Error: Keypool ran out, please call keypoolrefill first")};
    }
    std::vector<CScript> scripts;
    FlatSigningProvider keys;
    // Only cached public keys are used, which is why a locked wallet can still hand out the
    // positions it derived earlier.
    if (!m_wallet_descriptor.descriptor->ExpandFromCache(m_wallet_descriptor.next_index, m_wallet_descriptor.cache, scripts, keys)) {
        return util::Error{Translated("Error: Keypool ran out, please call keypoolrefill first")};
    }
    CTxDestination dest;
    if (scripts.empty() || !ExtractDestination(scripts.front(), dest)) {
        return util::Error{Translated("Error: Cannot extract destination from the generated scriptpubkey")};
    }
    // The wallet knows its scripts from the keys its file holds for each position, the address
    // comes from the parent: an address the wallet would not recognise is never handed out.
    if (const auto known{m_script_indexes.find(scripts.front())}; known == m_script_indexes.end() || known->second != m_wallet_descriptor.next_index) {
        return util::Error{UntranslatedText("Error: The wallet's stored keys do not match its descriptor")};
    }
    // The index is part of the descriptor record, so it has to be advanced before the write. If
    // the write fails it is taken back, and the next call offers the same position.
    ++m_wallet_descriptor.next_index;
    // An index that is not stored would be handed out again after a restart.
    WalletBatch batch{m_storage.Database()};
    if (!batch.WriteDescriptorRecord(m_wallet_descriptor.id, m_wallet_descriptor)) {
        --m_wallet_descriptor.next_index;
        return util::Error{Translated("Error: Unable to write the next address index to the wallet database")};
    }
    return dest;
}

util::Result<CTxDestination> DescriptorScriptPubKeyMan::ReserveDestination(OutputType type, bool, int64_t& index)
{
    std::lock_guard lock{m_desc_mutex};
    // The lock is held across both steps, so no other thread can take an address in between and
    // next_index - 1 is the position of the address just created.
    auto result{GetNewDestination(type)};
    index = m_wallet_descriptor.next_index - 1;
    return result;
}

void DescriptorScriptPubKeyMan::ReturnDestination(int64_t index, bool, const CTxDestination&)
{
    std::lock_guard lock{m_desc_mutex};
    // Only the most recently handed-out address can be given back.
    if (index == m_wallet_descriptor.next_index - 1) --m_wallet_descriptor.next_index;
    // With next_index at 8, giving back 7 makes 7 the next address again. Giving back 5 changes
    // nothing, since 6 and 7 may already be in use.
    WalletBatch batch{m_storage.Database()};
    batch.WriteDescriptorRecord(m_wallet_descriptor.id, m_wallet_descriptor);
    CanProvideAddressesChanged();
}

// Runs the top-up in a transaction of its own, so that the cache items of many positions are
// committed together. The batch here is new: a caller with an open transaction uses TopUpWithDB.
bool DescriptorScriptPubKeyMan::TopUp(unsigned int size)
{
    std::lock_guard lock{m_desc_mutex};
    WalletBatch batch{m_storage.Database()};
    if (!batch.TxnBegin()) return false;
    const bool result{TopUpWithDB(batch, size)};
    // The commit happens even when the top-up returned false. The positions derived before the
    // failure are already in the memory maps, and their cache records have to reach the database
    // with them.
    if (!batch.TxnCommit()) {
        throw std::runtime_error{tinyformat::FormatToString("Error during descriptors keypool top up. Cannot commit changes for wallet [%s]", m_storage.DisplayName())};
    }
    return result;
}

bool DescriptorScriptPubKeyMan::TopUpWithDB(WalletBatch& batch, unsigned int size)
{
    std::lock_guard lock{m_desc_mutex};
    return TopUpLocked(batch, size, /*write_records=*/true);
}

// Extends the derived positions up to next_index plus the pool size and files their scripts and
// keys. With write_records false, the descriptor record and the last stored block stay pending for
// WriteDeferredRecords, while cache items are still written to the batch. It returns false when a
// position cannot be derived; positions finished before it are kept, and the next call carries on
// after them.
bool DescriptorScriptPubKeyMan::TopUpLocked(WalletBatch& batch, unsigned int size, bool write_records)
{
    AssertLockHeld(m_desc_mutex);
    WalletDescriptor& wd{m_wallet_descriptor};
    // A manager still waiting for its descriptor has nothing to derive.
    if (!wd.descriptor) return false;
    // Zero asks for the configured pool size. A pool size of zero, as migration uses, then derives
    // just the range the descriptor already has.
    const unsigned int target{size == 0 ? static_cast<unsigned int>(m_pool_size) : size};
    const int32_t stored_start{wd.range_start};
    const int32_t stored_end{wd.range_end};
    int32_t new_end;
    if (wd.descriptor->IsRange()) {
        // The last position is the largest child number; an end is one past it.
        new_end = static_cast<int32_t>(std::clamp<int64_t>(int64_t{wd.next_index} + target, wd.range_end, std::numeric_limits<int32_t>::max()));
    } else {
        // A descriptor without a wildcard has the single position 0, whatever size was asked for,
        // so its range is fixed at 0 to 1.
        new_end = 1;
        wd.range_start = 0;
        wd.range_end = 1;
    }

    // The private keys (decrypted, in an encrypted wallet) are copied only for a position the cache cannot give.
    std::optional<FlatSigningProvider> provider;
    const auto private_keys{[&]() -> const FlatSigningProvider& {
        if (!provider) provider.emplace().keys = GetKeys();
        return *provider;
    }};
    const uint256 id{wd.id};
    std::vector<CScript> new_scripts;
    bool interrupted{false};
    const bool from_cache{m_left_out_blocks.empty()};
    // Positions below the range's start are not the wallet's: derivation begins at the start.
    if (m_max_cached_index < wd.range_start - 1) m_max_cached_index = wd.range_start - 1;
    // Derivation resumes after the last finished position. After a load or an earlier top-up that
    // reached 999, this is 1000, and nothing below it is derived again.
    const int32_t first{m_max_cached_index + 1};
    for (int32_t i = first; i < new_end; ++i) {
        // A pool of up to a million keys takes minutes: a stopping node must not wait for it.
        if (i > first && (i - first) % TOP_UP_SHUTDOWN_CHECK_INTERVAL == 0 && m_storage.IsShuttingDown()) {
            // What has been derived so far stays valid. The range is cut back below to the
            // positions reached, so the next top-up goes on from there. The first look at the
            // shutdown state comes 1000 positions after the start, so short top-ups do not ask.
            interrupted = true;
            break;
        }
        std::vector<CScript> scripts;
        FlatSigningProvider out_keys;
        DescriptorCache new_items;
        // While stored keys are left out the cache is in doubt: only the private keys give new positions.
        if ((!from_cache || !wd.descriptor->ExpandFromCache(i, wd.cache, scripts, out_keys, new_items)) &&
            !wd.descriptor->Expand(i, private_keys(), scripts, out_keys, &new_items)) {
            // Typically a hardened step in a locked wallet: the cache lacks the key and GetKeys
            // has none to offer. m_max_cached_index still names the last complete position.
            return false;
        }
        for (const CScript& script : scripts) {
            // If two positions yield the same script, the later one wins here, and the script is
            // not reported as new a second time.
            const auto [it, inserted]{m_script_indexes.insert_or_assign(script, i)};
            if (inserted) new_scripts.push_back(script);
            // Facts kept for this script were worked out before its position was assigned here, so
            // they are dropped and have to be found afresh.
            m_spend_facts.erase(script);
            if (m_first_scripts_listed && &script == &scripts.front()) {
                // The list is indexed by position, so it is lengthened with null entries up to
                // this one. FirstScriptAt returns null for such gaps and its caller derives the
                // position instead.
                if (m_first_scripts.size() <= static_cast<size_t>(i)) m_first_scripts.resize(static_cast<size_t>(i) + 1, nullptr);
                m_first_scripts[static_cast<size_t>(i)] = &it->first;
            }
        }
        for (const auto& [key_id, pubkey] : out_keys.pubkeys) {
            // A key shared by all positions, such as a fixed cosigner's, stays filed under the
            // first position that showed it, since emplace does not overwrite.
            m_pubkey_indexes.emplace(pubkey, i);
        }
        const DescriptorCache diff{wd.cache.MergeAndDiff(new_items)};
        // wd.cache already contains new_items here, and diff is what the merge added. A position
        // that brought nothing new leaves nothing to write.
        if (!WriteCacheAdditions(batch, id, wd.cache, diff)) {
            throw std::runtime_error{std::string{"TopUpWithDB"} + ": writing cache items failed"};
        }
        wd.cache.DropDerivableExtPubKeys();
        // Advanced only after the cache items were written. If that write throws, the position
        // does not count as done and the next top-up derives it again, which the map insertions
        // above tolerate.
        ++m_max_cached_index;
        if (!m_stored_tail.positions.empty() &&
            (StoredKeysBlockIndex(i) != StoredKeysBlockIndex(m_stored_tail.first) || m_stored_tail.first + static_cast<int32_t>(m_stored_tail.positions.size()) != i)) {
            WriteStoredTail(batch);
            m_stored_tail = StoredKeysBlock{};
        }
        if (m_stored_tail.positions.empty()) m_stored_tail.first = i;
        m_stored_tail.positions.push_back(std::move(scripts));
        // Marks the tail as differing from its stored record, so that it is written below or stays
        // pending when the records are deferred.
        m_stored_tail_dirty = true;
    }
    // An interrupted run covers only what was derived. Storing the full end instead would claim
    // positions whose scripts the wallet cannot recognise.
    wd.range_end = interrupted ? m_max_cached_index + 1 : new_end;
    // A full pool rewrites nothing: every load tops up, and an unchanged record costs a sync.
    const bool descriptor_changed{m_descriptor_unwritten || wd.range_start != stored_start || wd.range_end != stored_end};
    if (write_records) {
        // The immediate path settles both pending records in the same batch as the cache items.
        WriteStoredTail(batch);
        if (descriptor_changed) batch.WriteDescriptorRecord(id, wd);
        m_descriptor_unwritten = false;
    } else {
        // descriptor_changed includes the old value of the flag, so a change left pending by an
        // earlier deferred call is not forgotten when this one changes nothing.
        m_descriptor_unwritten = descriptor_changed;
    }
    // The range end and the last derived index must agree after every completed top-up.
    // GetNewDestination and MarkUnusedAddressesDeferred both compare the two.
    CHECK_NONFATAL(wd.range_end == m_max_cached_index + 1);
    // Called after the maps are complete, with only the scripts that were not known before, so a
    // receiver that asks this manager about them gets the new answer.
    m_storage.OnScriptsToppedUp(new_scripts, this);
    CanProvideAddressesChanged();
    return true;
}

// Returns the first script of a derived position, or null when it is not listed. The list is built
// on the first call and kept up by later top-ups. Its pointers refer to the keys of
// m_script_indexes, so the map must keep its keys in place when it grows, and whoever clears the
// map must clear this list too.
const CScript* DescriptorScriptPubKeyMan::FirstScriptAt(int32_t pos)
{
    AssertLockHeld(m_desc_mutex);
    if (!m_first_scripts_listed) {
        m_first_scripts_listed = true;
        // Only a single-type descriptor's positions hold one script each: any script is the first.
        // The others' are listed by the top-ups, which see the order.
        if (m_wallet_descriptor.descriptor->IsSingleType() && m_max_cached_index >= 0) {
            // Starts with a null for each position up to the last derived one. Positions below the
            // range start, which are not in the map, stay null.
            m_first_scripts.assign(static_cast<size_t>(m_max_cached_index) + 1, nullptr);
            for (const auto& [held, index] : m_script_indexes) {
                if (index >= 0 && index <= m_max_cached_index) m_first_scripts[static_cast<size_t>(index)] = &held;
            }
        }
    }
    if (pos < 0 || static_cast<size_t>(pos) >= m_first_scripts.size()) return nullptr;
    return m_first_scripts[static_cast<size_t>(pos)];
}

// Advances next_index past the position of the script and returns the destinations passed on the
// way. With next_index 3 and a script at 5 it returns those of 3, 4 and 5 and leaves 6. A script
// below next_index, or one that is not ours, returns an empty list. The caller must hold
// m_desc_mutex, and has to top up afterwards because the pool has shrunk.
std::vector<UsedDestination> DescriptorScriptPubKeyMan::MarkUsedUpTo(const CScript& script)
{
    std::vector<UsedDestination> used;
    if (!IsMine(script)) return used;
    const int32_t index{m_script_indexes.at(script)};
    if (index >= m_wallet_descriptor.next_index) {
        WalletLogPrintf("%s: Detected a used keypool item at index %d, mark all keypool items up to this item as used\n", "MarkUnusedAddresses", index);
        // A position of a single-type descriptor has the one script: the used one needs no derivation.
        const bool single_type{m_wallet_descriptor.descriptor->IsSingleType()};
        while (index >= m_wallet_descriptor.next_index) {
            if (single_type && index == m_wallet_descriptor.next_index) {
                // Starts as no destination and stays so when the script has no address form. The
                // position is reported all the same, so the returned list has one entry for each
                // index that was passed.
                CTxDestination dest{CNoDestination{}};
                ExtractDestination(script, dest);
                used.push_back(UsedDestination{dest, std::nullopt});
                ++m_wallet_descriptor.next_index;
                break;
            }
            CTxDestination dest{CNoDestination{}};
            if (const CScript* first{FirstScriptAt(m_wallet_descriptor.next_index)}) {
                ExtractDestination(*first, dest);
            } else {
                // A fallback for positions missing from the list, such as those of a combo
                // descriptor derived before the list was first needed.
                std::vector<CScript> scripts;
                FlatSigningProvider keys;
                if (!m_wallet_descriptor.descriptor->ExpandFromCache(m_wallet_descriptor.next_index, m_wallet_descriptor.cache, scripts, keys)) {
                    throw std::runtime_error{std::string{"MarkUnusedAddresses"} + ": Unable to expand descriptor from cache"};
                }
                if (!scripts.empty()) ExtractDestination(scripts.front(), dest);
            }
            used.push_back(UsedDestination{dest, std::nullopt});
            ++m_wallet_descriptor.next_index;
        }
    }
    return used;
}

std::vector<UsedDestination> DescriptorScriptPubKeyMan::MarkUnusedAddresses(const CScript& script)
{
    std::lock_guard lock{m_desc_mutex};
    std::vector<UsedDestination> used{MarkUsedUpTo(script)};
    if (!TopUp(0)) {
        WalletLogPrintf("%s: Topping up keypool failed (locked wallet)\n", "MarkUnusedAddresses");
        // The wallet goes on with the positions it has. The flag keeps the failure until
        // TakeFailedTopUp picks it up, since the returned list cannot carry it.
        m_top_up_failed = true;
    }
    return used;
}

bool DescriptorScriptPubKeyMan::TakeFailedTopUp()
{
    std::lock_guard lock{m_desc_mutex};
    // Reading clears the flag in one step under the lock, so one failure is reported once.
    return std::exchange(m_top_up_failed, false);
}

// The variant for callers that mark many scripts in a row: it tops up through the caller's batch
// and leaves the descriptor record and the last key block pending. WriteDeferredRecords has to
// follow, or the advanced next_index exists only in memory.
std::vector<UsedDestination> DescriptorScriptPubKeyMan::MarkUnusedAddressesDeferred(WalletBatch& batch, const CScript& script)
{
    std::lock_guard lock{m_desc_mutex};
    std::vector<UsedDestination> used{MarkUsedUpTo(script)};
    // next_index has moved. The flag is set before the top-up, so the change stays pending even if
    // deriving new positions fails.
    if (!used.empty()) m_descriptor_unwritten = true;
    // Nothing newly used and a full pool: there is nothing to derive.
    const WalletDescriptor& wd{m_wallet_descriptor};
    if (used.empty() && wd.descriptor && wd.range_end == m_max_cached_index + 1) {
        // The end a full pool would have. With next_index 0, a pool of 1000 and 999 as the last
        // derived index, 1000 positions meet the wanted 1000 and the call returns without touching
        // the batch.
        const int64_t wanted_end{wd.descriptor->IsRange() ? std::min<int64_t>(int64_t{wd.next_index} + m_pool_size, std::numeric_limits<int32_t>::max()) : 1};
        if (int64_t{m_max_cached_index} + 1 >= wanted_end) return used;
    }
    if (!TopUpLocked(batch, 0, /*write_records=*/false)) {
        WalletLogPrintf("%s: Topping up keypool failed (locked wallet)\n", "MarkUnusedAddresses");
        m_top_up_failed = true;
    }
    return used;
}

// Writes what deferred top-ups left pending. The flag is cleared only after the batch took the
// record, so after a false return a later call tries again.
bool DescriptorScriptPubKeyMan::WriteDeferredRecords(WalletBatch& batch, bool stored_keys)
{
    std::lock_guard lock{m_desc_mutex};
    if (m_descriptor_unwritten) {
        if (!batch.WriteDescriptorRecord(m_wallet_descriptor.id, m_wallet_descriptor)) return false;
        m_descriptor_unwritten = false;
    }
    // A locked load cannot derive the positions a stored block lacks: it leaves them out until the
    // unlock. An encrypted manager's last block goes with its descriptor.
    if (stored_keys || !m_encrypted_keys.empty()) WriteStoredTail(batch);
    return true;
}

void DescriptorScriptPubKeyMan::UpgradeDescriptorCache()
{
    std::lock_guard lock{m_desc_mutex};
    // Reaching the last hardened key takes private keys, so a locked wallet skips this and can do
    // it on a later call. The wallet flag or a filled cache shows that the work is already done.
    if (!m_wallet_descriptor.descriptor || m_storage.IsEncryptedAndLocked() || m_storage.IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED) ||
        !m_wallet_descriptor.cache.GetCachedLastHardenedExtPubKeys().empty()) {
        return;
    }
    FlatSigningProvider provider;
    provider.keys = GetKeys();
    std::vector<CScript> scripts;
    FlatSigningProvider out_keys;
    DescriptorCache new_items;
    // Position 0 serves for all: the steps down to the last hardened one are the same at every
    // position, so expanding one of them is enough to fill the cache.
    if (!m_wallet_descriptor.descriptor->Expand(0, provider, scripts, out_keys, &new_items)) {
        throw std::runtime_error{"Unable to expand descriptor"};
    }
    const DescriptorCache diff{m_wallet_descriptor.cache.MergeAndDiff(new_items)};
    WalletBatch batch{m_storage.Database()};
    if (!WriteCacheAdditions(batch, m_wallet_descriptor.id, m_wallet_descriptor.cache, diff)) {
        throw std::runtime_error{std::string{"UpgradeDescriptorCache"} + ": writing cache items failed"};
    }
    m_wallet_descriptor.cache.DropDerivableExtPubKeys();
}

// Gives an empty manager a descriptor generated from the master key, along with its key and first
// pool, all through the caller's batch. A manager that already has a descriptor is left alone and
// returns false. Failed writes of the key or the descriptor throw, and the caller's transaction
// must then not be committed.
bool DescriptorScriptPubKeyMan::SetupDescriptorGeneration(WalletBatch& batch, const CExtKey& master_key, OutputType type, bool internal)
{
    std::lock_guard lock{m_desc_mutex};
    CHECK_NONFATAL(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    if (m_wallet_descriptor.descriptor) return false;
    // The descriptor is set before the key is added, because AddDescriptorKeyWithDB files the key
    // under the descriptor's id. It is built from the neutered key and so holds no private part.
    m_wallet_descriptor = GenerateWalletDescriptor(master_key.Neuter(), type, internal);
    if (!AddDescriptorKeyWithDB(batch, master_key.key, master_key.key.GetPubKey())) {
        throw std::runtime_error{std::string{"SetupDescriptorGeneration"} + ": writing descriptor master private key failed"};
    }
    if (!batch.WriteDescriptorRecord(m_wallet_descriptor.id, m_wallet_descriptor)) {
        throw std::runtime_error{std::string{"SetupDescriptorGeneration"} + ": writing descriptor failed"};
    }
    TopUpWithDB(batch, 0);
    m_storage.ClearBlankFlag(batch);
    return true;
}

void DescriptorScriptPubKeyMan::ReplaceWalletDescriptor(WalletDescriptor descriptor)
{
    AssertLockHeld(m_desc_mutex);
    // What was derived from the old descriptor says nothing about the new one.
    m_script_indexes.clear();
    m_first_scripts.clear();
    m_first_scripts_listed = false;
    m_pubkey_indexes.clear();
    m_max_cached_index = -1;
    m_unindexed_from = 0;
    m_keys_shown_by_scripts.reset();
    // These providers are filed by position alone, so entries of the old descriptor would
    // otherwise answer for the same positions of the new one.
    m_provider_cache.clear();
    m_spend_facts.clear();
    m_stored_tail = StoredKeysBlock{};
    m_stored_tail_dirty = false;
    m_wallet_descriptor = std::move(descriptor);
}

// Adds private keys on top of the public provider. The result points at this manager's
// m_musig2_nonces, so it must not be used after the manager is gone. Without private keys, or in a
// locked wallet, the public part still comes back: callers that need to sign must check for the
// key.
std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::SigningProviderAt(int32_t index, bool include_private) const
{
    AssertLockHeld(m_desc_mutex);
    std::unique_ptr<FlatSigningProvider> provider{PublicProviderAt(index)};
    if (provider && include_private && HasPrivateKeys()) {
        FlatSigningProvider keys;
        keys.keys = GetKeys();
        m_wallet_descriptor.descriptor->ExpandPrivate(index, keys, *provider);
        provider->musig2_nonces = &m_musig2_nonces;
    }
    return provider;
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::PublicProviderAt(int32_t index) const
{
    AssertLockHeld(m_desc_mutex);
    if (!m_wallet_descriptor.descriptor) return nullptr;
    auto provider{std::make_unique<FlatSigningProvider>()};
    // The cache keeps public data only. Callers get a copy and ExpandPrivate works on that copy,
    // so private keys do not end up in m_provider_cache.
    if (const auto cached{m_provider_cache.find(index)}; cached != m_provider_cache.end()) {
        provider->Merge(FlatSigningProvider{cached->second});
    } else {
        std::vector<CScript> scripts;
        // A failed expansion is not cached, so a later call can succeed once the descriptor cache
        // has what this position needs.
        if (!m_wallet_descriptor.descriptor->ExpandFromCache(index, m_wallet_descriptor.cache, scripts, *provider)) return nullptr;
        m_provider_cache.emplace(index, *provider);
    }
    return provider;
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::SigningProviderForScript(const CScript& script, bool include_private) const
{
    std::lock_guard lock{m_desc_mutex};
    const auto it{m_script_indexes.find(script)};
    if (it == m_script_indexes.end()) return nullptr;
    return SigningProviderAt(it->second, include_private);
}

namespace {
/**
 * The scripts of a descriptor of the one key that show it or its id: a position whose script is one
 * of them holds the key. The taproot ones, one of which costs a curve operation, are added only when asked.
 */
std::vector<CScript> ScriptsShowingKey(const CPubKey& pubkey, bool taproot)
{
    std::vector<CScript> scripts{GetScriptForRawPubKey(pubkey), GetScriptForDestination(PKHash{pubkey})};
    // Witness programs take compressed keys only, so an uncompressed key has just the two legacy
    // forms.
    if (!pubkey.IsCompressed()) return scripts;
    const CScript witness{GetScriptForDestination(WitnessV0KeyHash{pubkey})};
    scripts.push_back(witness);
    scripts.push_back(GetScriptForDestination(ScriptHash{witness}));
    if (taproot) {
        // A raw taproot output is the key itself.
        const XOnlyPubKey xonly{pubkey};
        scripts.push_back(GetScriptForDestination(WitnessV1Taproot{xonly}));
        // The key may appear tweaked without any script tree, the usual single-key taproot output,
        // or untweaked as the raw form above. The tweak can fail for an invalid key, and that form
        // is then left out.
        if (const auto output{xonly.CreateTapTweak(nullptr)}) scripts.push_back(GetScriptForDestination(WitnessV1Taproot{output->first}));
    }
    return scripts;
}
} // namespace

std::optional<int32_t> DescriptorScriptPubKeyMan::PositionShowingKey(const CPubKey& pubkey) const
{
    AssertLockHeld(m_desc_mutex);
    // Only descriptors with bech32m output can hold the taproot forms, so the curve operation is
    // spared for the others.
    const bool taproot{m_wallet_descriptor.descriptor->GetOutputType() == OutputType::BECH32M};
    for (const CScript& script : ScriptsShowingKey(pubkey, taproot)) {
        if (const auto it{m_script_indexes.find(script)}; it != m_script_indexes.end()) return it->second;
    }
    return std::nullopt;
}

// Tells whether PositionShowingKey alone can find any key of this descriptor. A single-key
// descriptor such as wpkh passes; a multisig does not, as its script hash shows no single key.
// When it is true, a key not found by its scripts is not held, and IndexKeysUntil can skip
// deriving the range.
bool DescriptorScriptPubKeyMan::ScriptsShowEveryKey() const
{
    AssertLockHeld(m_desc_mutex);
    if (m_keys_shown_by_scripts) return *m_keys_shown_by_scripts;
    const WalletDescriptor& wd{m_wallet_descriptor};
    // Nothing has been derived, so there is no position to search. The answer is not kept, because
    // it can change with the first top-up.
    if (m_max_cached_index < wd.range_start) return true;
    // Every position has the shape of the first: what holds of its keys holds of all.
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    bool shown{wd.descriptor->ExpandFromCache(wd.range_start, wd.cache, scripts, out) && !out.pubkeys.empty()};
    for (const auto& [key_id, pubkey] : out.pubkeys) {
        // A key that is the same at every position, or is buried in a larger script, is not found
        // at range_start, and that makes the whole answer false.
        shown = shown && PositionShowingKey(pubkey) == wd.range_start;
    }
    m_keys_shown_by_scripts = shown;
    return shown;
}

// Lists the keys of derived positions until the wanted one turns up. m_unindexed_from remembers
// how far it got, so each position is expanded at most once: if the key is at 120 of a fresh range
// starting at 0, the call lists 0 to 120 and the next one starts at 121. An unknown key costs one
// pass over the rest of the range, and later calls find nothing left to do.
std::optional<int32_t> DescriptorScriptPubKeyMan::IndexKeysUntil(const CPubKey& pubkey) const
{
    AssertLockHeld(m_desc_mutex);
    // Keys are taken from the cache only once its check has vouched for it.
    if (m_keys_unchecked || !m_left_out_blocks.empty() || ScriptsShowEveryKey()) return std::nullopt;
    const WalletDescriptor& wd{m_wallet_descriptor};
    m_unindexed_from = std::max(m_unindexed_from, wd.range_start);
    const int32_t first{m_unindexed_from};
    while (m_unindexed_from <= m_max_cached_index) {
        // A long range takes as long as its top-up did: a stopping node keeps what was listed.
        if (m_unindexed_from > first && (m_unindexed_from - first) % TOP_UP_SHUTDOWN_CHECK_INTERVAL == 0 && m_storage.IsShuttingDown()) return std::nullopt;
        const int32_t pos{m_unindexed_from++};
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        if (!wd.descriptor->ExpandFromCache(pos, wd.cache, scripts, out)) continue;
        bool found{false};
        // All keys of the position are filed before the match is reported. Stopping at the match
        // would lose the other keys, since the position is not visited again.
        for (const auto& [key_id, key] : out.pubkeys) {
            m_pubkey_indexes.emplace(key, pos);
            found = found || key == pubkey;
        }
        if (found) return pos;
    }
    return std::nullopt;
}

// Finds the position that holds a public key and returns its provider with private keys, or null.
// It is for scripts that are not the wallet's own but name one of its keys. The cheap lookups come
// first, and deriving the range is the last resort.
std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::SigningProviderForKey(const CPubKey& pubkey, const KeyOrigin* origin) const
{
    std::lock_guard lock{m_desc_mutex};
    if (!m_wallet_descriptor.descriptor || !HasPrivateKeys() || m_storage.IsEncryptedAndLocked()) return nullptr;
    const auto holding{[&](std::optional<int32_t> index) -> std::unique_ptr<FlatSigningProvider> {
        if (!index) return nullptr;
        std::unique_ptr<FlatSigningProvider> provider{SigningProviderAt(*index, true)};
        // A guess from a script or an origin proves nothing by itself. The position's provider has
        // to hold the very key that was asked for, otherwise the lookup counts as a miss.
        if (!provider || !provider->HaveKey(pubkey.GetID())) return nullptr;
        return provider;
    }};
    // A loaded range lists its positions' scripts, not their keys: a key is found from the scripts
    // that show it, then at the position its origin's last step names, and last by deriving the
    // positions not yet listed, once.
    if (const auto it{m_pubkey_indexes.find(pubkey)}; it != m_pubkey_indexes.end()) return holding(it->second);
    if (const auto index{PositionShowingKey(pubkey)}) return holding(index);
    if (origin && !origin->path.empty() && m_wallet_descriptor.descriptor->IsRange()) {
        // The top bit marks a hardened step and is removed to get the position: 0x80000005 names
        // position 5. The origin comes from outside, so the index is checked against the derived
        // range before use.
        const int32_t index{static_cast<int32_t>(origin->path.back() & 0x7fffffffU)};
        if (index >= m_wallet_descriptor.range_start && index <= m_max_cached_index) {
            if (auto provider{holding(index)}) return provider;
        }
    }
    return holding(IndexKeysUntil(pubkey));
}

std::optional<ScriptSpendFacts> DescriptorScriptPubKeyMan::KeptSpendFacts(const CScript& script, bool can_grind_r) const
{
    std::lock_guard lock{m_desc_mutex};
    const auto it{m_spend_facts.find(script)};
    if (it == m_spend_facts.end()) return std::nullopt;
    // Facts are kept separately for signers that grind for a low R and those that do not, because
    // their signature sizes differ. An entry may exist with this slot still empty, for instance
    // when only the inferred descriptor was stored.
    return it->second.spend[can_grind_r ? 1 : 0];
}

void DescriptorScriptPubKeyMan::KeepSpendFacts(const CScript& script, bool can_grind_r, const ScriptSpendFacts& facts) const
{
    std::lock_guard lock{m_desc_mutex};
    // Only the manager's own scripts get an entry, so the map cannot outgrow m_script_indexes
    // through queries about foreign scripts.
    if (!m_script_indexes.contains(script)) return;
    m_spend_facts[script].spend[can_grind_r ? 1 : 0] = facts;
}

std::optional<std::string> DescriptorScriptPubKeyMan::KeptInferredDescriptor(const CScript& script) const
{
    std::lock_guard lock{m_desc_mutex};
    const auto it{m_spend_facts.find(script)};
    if (it == m_spend_facts.end()) return std::nullopt;
    // The entry is shared with the spend facts, so it may exist while this text has not been set.
    // The caller then gets an empty optional, just as for an unknown script.
    return it->second.inferred_descriptor;
}

void DescriptorScriptPubKeyMan::KeepInferredDescriptor(const CScript& script, const std::string& text) const
{
    std::lock_guard lock{m_desc_mutex};
    if (!m_script_indexes.contains(script)) return;
    m_spend_facts[script].inferred_descriptor = text;
}

size_t DescriptorScriptPubKeyMan::KeptSpendFactsCount() const
{
    std::lock_guard lock{m_desc_mutex};
    return m_spend_facts.size();
}

std::unique_ptr<SigningProvider> DescriptorScriptPubKeyMan::SolvingProviderFor(const CScript& script) const
{
    return SigningProviderForScript(script, false);
}

bool DescriptorScriptPubKeyMan::CanProvideScript(const CScript& script, SignatureData&) const
{
    return IsMine(script);
}

// Collects the keys of the coins that are ours into one provider and signs with it. The mutex is
// held while the keys are gathered and released before signing, so other threads are not kept
// waiting by the signatures.
bool DescriptorScriptPubKeyMan::SignTx(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                       std::map<int, bilingual_str>& input_errors) const
{
    FlatSigningProvider keys;
    {
        std::lock_guard lock{m_desc_mutex};
        // The private keys are copied (and decrypted) once for all inputs, and each key
        // expression's path is derived once: an input then costs one derivation step.
        std::optional<FlatSigningProvider> private_keys;
        PrivateKeyPathCache paths;
        std::set<int32_t> done;
        for (const auto& [outpoint, coin] : coins) {
            const auto it{m_script_indexes.find(coin.out.scriptPubKey)};
            // Coins of foreign scripts are passed over. Two coins paid to the same position need
            // its keys once, so the set lets the position through the first time only.
            if (it == m_script_indexes.end() || !done.insert(it->second).second) continue;
            std::unique_ptr<FlatSigningProvider> coin_keys{PublicProviderAt(it->second)};
            if (!coin_keys) continue;
            if (HasPrivateKeys()) {
                if (!private_keys) {
                    private_keys.emplace();
                    private_keys->keys = GetKeys();
                }
                // A one-key position's private key is filed under the public key just expanded.
                const bool sole{m_wallet_descriptor.descriptor->GetKeyCount() == 1 && coin_keys->pubkeys.size() == 1};
                paths.SetSoleKey(sole ? std::optional{coin_keys->pubkeys.begin()->second} : std::nullopt);
                m_wallet_descriptor.descriptor->ExpandPrivate(it->second, *private_keys, *coin_keys, paths);
                coin_keys->musig2_nonces = &m_musig2_nonces;
            }
            keys.Merge(std::move(*coin_keys));
        }
    }
    // Checking each signed input is a third of the work: the node's script-check workers do it
    // while the next inputs are signed. A manager that owns none of the coins signs nothing.
    const std::unique_ptr<SignedInputVerifier> verifier{keys.keys.empty() ? nullptr : m_storage.MakeSignedInputVerifier()};
    return SignTransaction(tx, &keys, coins, sighash, input_errors, verifier.get());
}

MessageSigningResult DescriptorScriptPubKeyMan::SignMessageWithKey(const std::string& message, const PKHash& key_hash, std::string& signature) const
{
    // The same key hash may be served as a legacy or as a native segwit address.
    std::unique_ptr<FlatSigningProvider> keys{SigningProviderForScript(GetScriptForDestination(key_hash), true)};
    if (!keys) keys = SigningProviderForScript(GetScriptForDestination(WitnessV0KeyHash{key_hash}), true);
    if (!keys) return MessageSigningResult::PrivateKeyUnavailable;
    CKey key;
    // Owning the script does not mean having the key: the wallet may be locked or watch-only. The
    // provider is then found but holds no private key, and the caller is told so rather than given
    // a signing failure.
    if (!keys->GetKey(ToKeyID(key_hash), key)) return MessageSigningResult::PrivateKeyUnavailable;
    if (!::SignMessageWithKey(key, message, signature)) return MessageSigningResult::SigningFailed;
    return MessageSigningResult::Ok;
}

std::unique_ptr<KeyMetadata> DescriptorScriptPubKeyMan::KeyMetadataFor(const CTxDestination& destination) const
{
    const std::unique_ptr<FlatSigningProvider> provider{SigningProviderForScript(GetScriptForDestination(destination), false)};
    if (!provider) return nullptr;
    KeyOrigin origin;
    // The descriptor supplies the origin and the creation time, so all positions report the same
    // time. A destination whose key has no origin gives no metadata at all.
    if (!provider->GetKeyOrigin(GetKeyForDestination(*provider, destination), origin)) return nullptr;
    std::lock_guard lock{m_desc_mutex};
    auto meta{std::make_unique<KeyMetadata>()};
    meta->nVersion = KeyMetadata::VERSION_WITH_KEY_ORIGIN;
    meta->nCreateTime = m_wallet_descriptor.creation_time;
    meta->key_origin = origin;
    meta->has_key_origin = true;
    return meta;
}

namespace {
// Both even and odd full keys of an x-only key: the manager indexes full keys.
void AppendBothParities(std::span<const unsigned char> xonly, std::vector<std::pair<CPubKey, const KeyOrigin*>>& candidates, const KeyOrigin* origin)
{
    for (const unsigned char prefix : {0x02, 0x03}) {
        std::vector<unsigned char> bytes{prefix};
        bytes.insert(bytes.end(), xonly.begin(), xonly.end());
        candidates.emplace_back(CPubKey{bytes}, origin);
    }
}
} // namespace

// Adds what this manager knows to each unfinished input and each output of the transaction. Inputs
// without a known previous output are passed over, and an input left incomplete is not an error,
// since other managers or signers may add to it. An empty result means success.
std::optional<common::PSBTError> DescriptorScriptPubKeyMan::FillPSBT(PartiallySignedTransaction& psbt, const PrecomputedTransactionData& txdata,
                                                                     std::optional<int> sighash_type, bool sign, bool kep32derivs,
                                                                     int* n_signed, bool finalize) const
{
    if (n_signed) *n_signed = 0;
    const CMutableTransaction& tx{*psbt.tx};
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        const PSBTInput& input{psbt.inputs.at(i)};
        // Finished inputs are neither touched nor counted in n_signed.
        if (input.IsSigned()) continue;

        CScript script;
        if (!input.witness_utxo.IsNull()) {
            script = input.witness_utxo.scriptPubKey;
        } else if (input.non_witness_utxo) {
            const uint32_t prev_index{tx.vin[i].prevout.n};
            // The previous transaction comes with the PSBT and may have fewer outputs than the
            // index claims, so the index is checked before it is used.
            if (prev_index >= input.non_witness_utxo->vout.size()) return common::PSBTError::MISSING_INPUTS;
            script = input.non_witness_utxo->vout[prev_index].scriptPubKey;
        } else {
            continue;
        }

        FlatSigningProvider keys;
        if (std::unique_ptr<FlatSigningProvider> script_keys{SigningProviderForScript(script, sign)}) {
            keys.Merge(std::move(*script_keys));
        } else {
            // Not one of our scripts, but it may still name keys we hold (a multi-party spend).
            std::vector<std::pair<CPubKey, const KeyOrigin*>> candidates;
            // The candidates hold pointers to origins inside the PSBT input. They are used up
            // before SignPSBTInput modifies that input below.
            for (const auto& [pubkey, origin] : input.hd_keypaths) candidates.emplace_back(pubkey, &origin);
            std::vector<std::vector<unsigned char>> solutions;
            if (ClassifyOutputScript(script, solutions) == OutputScriptKind::WITNESS_V1_TAPROOT) {
                // The output key itself may be one of ours even when the PSBT lists no key paths
                // for it. No origin is known for it, hence the null pointer.
                AppendBothParities(solutions.front(), candidates, nullptr);
            }
            for (const auto& [xonly, leaves_and_origin] : input.tap_key_paths) {
                AppendBothParities(std::span<const unsigned char>{xonly.begin(), xonly.end()}, candidates, &leaves_and_origin.second);
            }
            for (const auto& [candidate, origin] : candidates) {
                // A candidate this manager does not hold gives null and is passed over, so one own
                // key out of a multi-party script is enough to contribute a signature.
                if (std::unique_ptr<FlatSigningProvider> key_keys{SigningProviderForKey(candidate, origin)}) keys.Merge(std::move(*key_keys));
            }
        }

        const HidingSigningProvider shown{&keys, /*hide_private_keys=*/!sign, /*hide_origins=*/!kep32derivs};
        const common::PSBTError result{SignPSBTInput(shown, psbt, static_cast<int>(i), &txdata, sighash_type, nullptr, finalize)};
        if (result != common::PSBTError::INCOMPLETE && result != common::PSBTError::OK) return result;
        // Without signing, n_signed counts the inputs that were processed without an error. With
        // signing, it counts those that are complete afterwards, so a partly signed multisig input
        // is not included.
        if (n_signed && (!sign || psbt.inputs.at(i).IsSigned())) ++*n_signed;
    }

    for (unsigned int i = 0; i < tx.vout.size(); ++i) {
        const std::unique_ptr<SigningProvider> keys{SolvingProviderFor(tx.vout[i].scriptPubKey)};
        if (!keys) continue;
        // Outputs that pay back to this manager get their scripts and, if asked for, key origins,
        // by which a signing device can recognise change. Private keys are hidden because nothing
        // is signed here.
        UpdatePSBTOutput(HidingSigningProvider{keys.get(), /*hide_private_keys=*/true, /*hide_origins=*/!kep32derivs}, psbt, static_cast<int>(i));
    }
    return std::nullopt;
}

} // namespace wallet

// The legacy key data: its loading operations, queries and ownership rules.
namespace wallet {

bool LegacyDataSPKM::AddPlainKey(const CKey& key, const CPubKey& pubkey)
{
    std::lock_guard lock{cs_keys};
    return FillableSigningProvider::AddKeyPubKey(key, pubkey);
}

bool LegacyDataSPKM::LoadKey(const CKey& key, const CPubKey& pubkey) { return AddPlainKey(key, pubkey); }

bool LegacyDataSPKM::LoadCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& secret, bool checksum_valid)
{
    std::lock_guard lock{cs_keys};
    // One record without a valid checksum puts the whole store back on the thorough path:
    // CheckDecryptionKey then tries every key and rewrites each record that decrypts.
    if (!checksum_valid) m_keys_verified = false;
    return AddEncryptedKey(pubkey, secret);
}

bool LegacyDataSPKM::AddEncryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& secret)
{
    std::lock_guard lock{cs_keys};
    // Refused beside plain keys for the same reason as in the descriptor manager: HaveKey and
    // GetKey choose one map by whether the wallet has master keys, and a key in the other one
    // would not be found.
    if (!mapKeys.empty()) return false;
    m_encrypted_keys[pubkey.GetID()] = {pubkey, secret};
    LearnImpliedScripts(pubkey);
    return true;
}

bool LegacyDataSPKM::LoadCScript(const CScript& script)
{
    // Such a script can never be redeemed; refusing it would stop the whole load.
    if (script.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        WalletLogPrintf("%s: Warning: This wallet contains a redeemScript of size %i which exceeds maximum size %i thus can never be redeemed. Do not use address %s.\n",
                        "LoadCScript", script.size(), MAX_SCRIPT_ELEMENT_SIZE, EncodeDestination(ScriptHash{script}));
        return true;
    }
    return FillableSigningProvider::AddCScript(script);
}

bool LegacyDataSPKM::LoadWatchScript(const CScript& script)
{
    std::lock_guard lock{cs_keys};
    m_watch_scripts.insert(script);
    std::vector<std::vector<unsigned char>> solutions;
    // A pay-to-pubkey script shows its full key, so the key is kept and WatchedPubKey can answer
    // for it. Other kinds show a hash at most and are only listed as scripts. A key that is not a
    // valid curve point leaves the script watched without filing a key.
    if (ClassifyOutputScript(script, solutions) == OutputScriptKind::PUBKEY) {
        const CPubKey pubkey{solutions.front()};
        if (pubkey.IsFullyValid()) {
            m_watch_pubkeys[pubkey.GetID()] = pubkey;
            LearnImpliedScripts(pubkey);
        }
    }
    return true;
}

void LegacyDataSPKM::LoadActiveChain(const HdChain& chain)
{
    std::lock_guard lock{cs_keys};
    m_active_chain = chain;
}

void LegacyDataSPKM::AddInactiveChain(const HdChain& chain)
{
    std::lock_guard lock{cs_keys};
    // Inactive chains are filed by seed id, and MigrateToDescriptor looks keys up by it, so a
    // chain without one could not be found again.
    Assert(!chain.seed_id.IsNull());
    m_inactive_chains[chain.seed_id] = chain;
}

HdChain LegacyDataSPKM::ActiveChain() const
{
    std::lock_guard lock{cs_keys};
    return m_active_chain;
}

std::optional<HdChain> LegacyDataSPKM::InactiveChain(const CKeyID& seed_id) const
{
    std::lock_guard lock{cs_keys};
    const auto it{m_inactive_chains.find(seed_id)};
    if (it == m_inactive_chains.end()) return std::nullopt;
    return it->second;
}

void LegacyDataSPKM::LoadKeyMeta(const CKeyID& key_id, const KeyMetadata& meta)
{
    std::lock_guard lock{cs_keys};
    m_key_meta[key_id] = meta;
}

void LegacyDataSPKM::LoadScriptMeta(const CScriptID& script_id, const KeyMetadata& meta)
{
    std::lock_guard lock{cs_keys};
    m_script_meta[script_id] = meta;
}

bool LegacyDataSPKM::HaveKey(const CKeyID& key_id) const
{
    std::lock_guard lock{cs_keys};
    // In an encrypted wallet this answers whether the key is stored, even while locked. Ownership
    // therefore does not change with the lock, although GetKey fails until the wallet is unlocked.
    if (m_storage.HasMasterKeys()) return m_encrypted_keys.contains(key_id);
    return FillableSigningProvider::HaveKey(key_id);
}

bool LegacyDataSPKM::GetKey(const CKeyID& key_id, CKey& key) const
{
    std::lock_guard lock{cs_keys};
    if (!m_storage.HasMasterKeys()) return FillableSigningProvider::GetKey(key_id, key);
    const auto it{m_encrypted_keys.find(key_id)};
    // A locked wallet has no master key to hand over.
    if (it == m_encrypted_keys.end() || m_storage.IsEncryptedAndLocked()) return false;
    const auto& [pubkey, secret]{it->second};
    return m_storage.RunWithEncryptionKey([&](const CKeyingMaterial& master_key) { return DecryptKey(master_key, secret, pubkey, key); });
}

bool LegacyDataSPKM::GetPubKey(const CKeyID& key_id, CPubKey& pubkey) const
{
    std::lock_guard lock{cs_keys};
    if (m_storage.HasMasterKeys()) {
        if (const auto it{m_encrypted_keys.find(key_id)}; it != m_encrypted_keys.end()) {
            pubkey = it->second.first;
            return true;
        }
        return WatchedPubKey(key_id, pubkey);
    }
    // The wallet's own keys are asked before the watched ones. Public keys need no master key, so
    // both branches also work while locked.
    return FillableSigningProvider::GetPubKey(key_id, pubkey) || WatchedPubKey(key_id, pubkey);
}

bool LegacyDataSPKM::WatchedPubKey(const CKeyID& key_id, CPubKey& pubkey) const
{
    std::lock_guard lock{cs_keys};
    const auto it{m_watch_pubkeys.find(key_id)};
    if (it == m_watch_pubkeys.end()) return false;
    pubkey = it->second;
    return true;
}

bool LegacyDataSPKM::IsWatchedScript(const CScript& script) const
{
    std::lock_guard lock{cs_keys};
    return m_watch_scripts.contains(script);
}

bool LegacyDataSPKM::GetKeyOrigin(const CKeyID& key_id, KeyOrigin& origin) const
{
    std::lock_guard lock{cs_keys};
    const auto it{m_key_meta.find(key_id)};
    if (it == m_key_meta.end()) return false;
    const KeyMetadata meta{it->second};
    if (meta.has_key_origin) {
        origin.fingerprint = meta.key_origin.fingerprint;
        origin.path = meta.key_origin.path;
    } else {
        // With no recorded origin the key counts as its own master: its fingerprint is the first
        // four bytes of its id. The path is left as the caller passed it, so callers should pass a
        // fresh origin.
        std::copy_n(key_id.begin(), origin.fingerprint.size(), origin.fingerprint.begin());
    }
    return true;
}

namespace {
bool OwnedOrWatched(OwnershipLevel level) { return level == OwnershipLevel::WATCHED || level == OwnershipLevel::SPENDABLE; }

CScript WitnessV0Program(const std::vector<unsigned char>& program) { return CScript{} << OP_0 << program; }
} // namespace

// Judges a script by its kind and by where it sits: as an output, inside P2SH or inside a v0
// witness. SPENDABLE needs the keys, or with recurse false just the inner script of a script-hash
// kind. INVALID marks nestings and keys that consensus or relay rules make unspendable, and it
// returns at once, so the watch list cannot override it.
OwnershipLevel LegacyOwnership(const LegacyDataSPKM& manager, const CScript& script, ScriptContext ctx, bool recurse)
{
    std::vector<std::vector<unsigned char>> solutions;
    // A kind without a verdict, or whose nested verdict is NONE, leaves the watch list to decide.
    switch (ClassifyOutputScript(script, solutions)) {
    case OutputScriptKind::PUBKEY: {
        // Witness scripts require 33-byte compressed keys. An uncompressed key would make the
        // output unspendable, so holding its private key does not help.
        if (ctx == ScriptContext::IN_WITNESS_V0 && solutions[0].size() != CPubKey::COMPRESSED_SIZE) return OwnershipLevel::INVALID;
        if (manager.HaveKey(CPubKey{solutions[0]}.GetID())) return OwnershipLevel::SPENDABLE;
        break;
    }
    case OutputScriptKind::PUBKEYHASH: {
        const CKeyID key_id{uint160{solutions[0]}};
        if (ctx == ScriptContext::IN_WITNESS_V0) {
            CPubKey pubkey;
            // Only the hash is in the script, so the key length can be checked only when the
            // public key is known. An unknown key falls through to the HaveKey test and fails
            // there.
            if (manager.GetPubKey(key_id, pubkey) && !pubkey.IsCompressed()) return OwnershipLevel::INVALID;
        }
        if (manager.HaveKey(key_id)) return OwnershipLevel::SPENDABLE;
        break;
    }
    case OutputScriptKind::SCRIPTHASH: {
        // P2SH is evaluated for outputs only. Inside another P2SH or a witness script it would be
        // a bare hash comparison.
        if (ctx != ScriptContext::TOP_LEVEL) return OwnershipLevel::INVALID;
        CScript redeem_script;
        if (manager.GetCScript(CScriptID{uint160{solutions[0]}}, redeem_script)) {
            // With recurse false, holding the redeem script settles the matter. CanProvideScript
            // uses this to ask whether the script can be supplied, not whether it can be signed. A
            // nested NONE falls through, so the outer script may still be watched.
            const OwnershipLevel nested{recurse ? LegacyOwnership(manager, redeem_script, ScriptContext::IN_P2SH, true) : OwnershipLevel::SPENDABLE};
            if (nested != OwnershipLevel::NONE) return nested;
        }
        break;
    }
    case OutputScriptKind::WITNESS_V0_SCRIPTHASH: {
        if (ctx == ScriptContext::IN_WITNESS_V0) return OwnershipLevel::INVALID;
        // A bare witness output counts only once its script was stored as a redeem script.
        if (ctx == ScriptContext::TOP_LEVEL && !manager.HaveCScript(CScriptID{WitnessV0Program(solutions[0])})) break;
        uint160 witness_script_id;
        // The witness program is the SHA256 of the script and a script id is the RIPEMD160 of that
        // SHA256. Hashing the program once more therefore gives the id under which the witness
        // script is stored.
        CRIPEMD160().Write(solutions[0].data(), solutions[0].size()).Finalize(witness_script_id.begin());
        CScript witness_script;
        if (manager.GetCScript(CScriptID{witness_script_id}, witness_script)) {
            const OwnershipLevel nested{recurse ? LegacyOwnership(manager, witness_script, ScriptContext::IN_WITNESS_V0, true) : OwnershipLevel::SPENDABLE};
            if (nested != OwnershipLevel::NONE) return nested;
        }
        break;
    }
    case OutputScriptKind::WITNESS_V0_KEYHASH: {
        if (ctx == ScriptContext::IN_WITNESS_V0) return OwnershipLevel::INVALID;
        if (ctx == ScriptContext::TOP_LEVEL && !manager.HaveCScript(CScriptID{WitnessV0Program(solutions[0])})) break;
        // A witness key hash behaves like P2PKH inside a witness, so that case is reused along
        // with its check against uncompressed keys. It recurses whatever the caller asked, because
        // there is no inner script to look up.
        const OwnershipLevel nested{LegacyOwnership(manager, GetScriptForDestination(PKHash{uint160{solutions[0]}}), ScriptContext::IN_WITNESS_V0, true)};
        if (nested != OwnershipLevel::NONE) return nested;
        break;
    }
    case OutputScriptKind::MULTISIG: {
        // A bare multisig output is not owned through its keys, only through the watch list.
        // Inside P2SH or a witness script the keys do count.
        if (ctx == ScriptContext::TOP_LEVEL) break;
        // The first and last solutions are the two counts and the keys lie between them: a 2-of-3
        // gives five entries, of which the span takes three.
        const std::span<const std::vector<unsigned char>> keys{solutions.begin() + 1, solutions.end() - 1};
        if (ctx == ScriptContext::IN_WITNESS_V0) {
            for (const auto& key : keys) {
                if (key.size() != CPubKey::COMPRESSED_SIZE) return OwnershipLevel::INVALID;
            }
        }
        // All the keys are required, not just enough to sign. Two keys of a 2-of-3 do not make the
        // script the wallet's own, because another holder could spend from it too.
        if (std::all_of(keys.begin(), keys.end(), [&](const auto& key) { return manager.HaveKey(CPubKey{key}.GetID()); })) {
            return OwnershipLevel::SPENDABLE;
        }
        break;
    }
    case OutputScriptKind::NONSTANDARD:
    case OutputScriptKind::ANCHOR:
    case OutputScriptKind::NULLDATA:
    case OutputScriptKind::WITNESS_V1_TAPROOT:
    case OutputScriptKind::WITNESS_UNKNOWN:
        break;
    }
    return manager.IsWatchedScript(script) ? OwnershipLevel::WATCHED : OwnershipLevel::NONE;
}

bool LegacyDataSPKM::IsMine(const CScript& script) const
{
    return OwnedOrWatched(LegacyOwnership(*this, script, ScriptContext::TOP_LEVEL, true));
}

// Wider than IsMine: it is also true for a script the wallet can only partly sign. When ownership
// does not settle it, a dummy signing run records in sigdata which keys could sign, and one held
// key is enough.
bool LegacyDataSPKM::CanProvideScript(const CScript& script, SignatureData& sigdata) const
{
    if (OwnedOrWatched(LegacyOwnership(*this, script, ScriptContext::TOP_LEVEL, false))) return true;
    const SigningProvider& provider{*this};
    ProduceSignature(provider, SMALL_DUMMY_SIGNATURE_CREATOR, script, sigdata);
    for (const auto& [key_id, signature] : sigdata.signatures) {
        if (HaveKey(key_id)) return true;
    }
    return false;
}

std::unique_ptr<SigningProvider> LegacyDataSPKM::SolvingProviderFor(const CScript&) const
{
    return std::make_unique<LegacySigningProvider>(*this);
}

uint256 LegacyDataSPKM::Id() const
{
    uint256 one;
    *one.begin() = 1;
    return one;
}

// Builds a superset of what the manager may own: four output forms for each key and four for each
// stored or watched script. Membership proves nothing, and callers filter with IsMine or
// CanProvideScript. The set merges forms that are reached by more than one way.
std::unordered_set<CScript, SaltedSipHasher> LegacyDataSPKM::CandidateScripts() const
{
    std::lock_guard lock{cs_keys};
    std::unordered_set<CScript, SaltedSipHasher> candidates;
    const auto add_key_forms{[&](const CPubKey& pubkey) {
        candidates.insert(GetScriptForRawPubKey(pubkey));
        candidates.insert(GetScriptForDestination(PKHash{pubkey}));
        const CScript witness_key{GetScriptForDestination(WitnessV0KeyHash{pubkey})};
        candidates.insert(witness_key);
        candidates.insert(GetScriptForDestination(ScriptHash{witness_key}));
    }};
    for (const auto& [key_id, key] : mapKeys) add_key_forms(key.GetPubKey());
    for (const auto& [key_id, entry] : m_encrypted_keys) add_key_forms(entry.first);

    // The script is offered as it stands, behind P2SH, behind P2WSH and behind P2WSH inside P2SH.
    // A stored redeem script that is itself a witness program is covered by the first two.
    const auto add_script_forms{[&](const CScript& script) {
        candidates.insert(script);
        candidates.insert(GetScriptForDestination(ScriptHash{script}));
        const CScript witness_script{GetScriptForDestination(WitnessV0ScriptHash{script})};
        candidates.insert(witness_script);
        candidates.insert(GetScriptForDestination(ScriptHash{witness_script}));
    }};
    for (const auto& [script_id, script] : mapRedeemScripts) add_script_forms(script);
    for (const CScript& script : m_watch_scripts) add_script_forms(script);
    return candidates;
}

std::unordered_set<CScript, SaltedSipHasher> LegacyDataSPKM::ScriptPubKeys() const
{
    std::unordered_set<CScript, SaltedSipHasher> owned;
    for (const CScript& script : CandidateScripts()) {
        if (IsMine(script)) owned.insert(script);
    }
    return owned;
}

std::unordered_set<CScript, SaltedSipHasher> LegacyDataSPKM::UnownedWatchScripts() const
{
    std::lock_guard lock{cs_keys};
    std::unordered_set<CScript, SaltedSipHasher> unowned;
    for (const CScript& script : m_watch_scripts) {
        // A watched script that gets no other verdict counts as WATCHED, so those that fail here
        // are the ones LegacyOwnership calls INVALID. An example is a watched script hash whose
        // stored script puts an uncompressed key in a witness.
        if (!IsMine(script)) unowned.insert(script);
    }
    return unowned;
}

bool LegacyDataSPKM::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    std::lock_guard lock{cs_keys};
    // A store with plain keys has nothing to try the master key on, so it does not accept one.
    if (!mapKeys.empty()) return false;
    WalletBatch batch{m_storage.Database()};
    return CheckMasterKeyOn(m_encrypted_keys, master_key, m_keys_verified,
                            [&](const CKeyID& key_id, const CPubKey& pubkey, const std::vector<unsigned char>& secret) {
                                // Rewritten with its checksum, so the next load finds it verified.
                                batch.WriteCryptedKeyRecord(pubkey, secret, m_key_meta[key_id]);
                            });
}

bool LegacyDataSPKM::EraseLegacyRecords(WalletBatch& batch) const
{
    std::lock_guard lock{cs_keys};
    // Only records are erased through the batch. The maps in memory keep their contents, so the
    // manager can still answer afterwards.
    return batch.EraseRecordsOfKinds(LegacyRecordKinds);
}

MigrationData::~MigrationData()
{
    // The key wipes itself; the chain code is secret too.
    WipeMemory(master_xkey.chaincode.begin(), master_xkey.chaincode.size());
}

namespace {

std::string KeyIdHex(const CKeyID& key_id) { return HexEncode(std::span<const uint8_t>{key_id.begin(), key_id.size()}); }
std::string ScriptHex(const CScript& script) { return HexEncode(std::span<const uint8_t>{script.data(), script.size()}); }

/** The one descriptor a text of our own making stands for; anything else is a bug here. */
std::shared_ptr<Descriptor> ParseOwnText(const std::string& text)
{
    FlatSigningProvider scratch;
    std::string error;
    std::vector<std::unique_ptr<Descriptor>> descs{ParseDescriptor(text, scratch, error, /*require_checksum=*/false)};
    // With no parse result this check throws, and the error text is not reported. It fits only
    // texts built from keys the wallet holds; inferred texts, which may fail to parse, take
    // another path below.
    CHECK_NONFATAL(descs.size() == 1);
    return std::shared_ptr<Descriptor>{std::move(descs.front())};
}

} // namespace

// Rebuilds the legacy data as descriptors in four steps: keys without a chain, HD chains,
// remaining scripts, and scripts that can be solved but are not owned. The set spks starts with
// each owned script and shrinks as managers account for them, and it must end up empty. Every
// failure returns nothing before the commit, so a partial result is not handed out.
std::optional<MigrationData> LegacyDataSPKM::MigrateToDescriptor() const
{
    std::lock_guard lock{cs_keys};
    // Private keys have to be read and stored again under the new descriptors, which a locked
    // wallet cannot do.
    if (m_storage.IsEncryptedAndLocked()) return std::nullopt;

    MigrationData out;
    std::unordered_set<CScript, SaltedSipHasher> spks{ScriptPubKeys()};

    std::set<CKeyID> single_keys;
    for (const auto& [key_id, key] : mapKeys) single_keys.insert(key_id);
    for (const auto& [key_id, entry] : m_encrypted_keys) single_keys.insert(key_id);
    // Keys derived from a known chain are covered by that chain's descriptor.
    std::erase_if(single_keys, [&](const CKeyID& key_id) {
        const auto it{m_key_meta.find(key_id)};
        if (it == m_key_meta.end()) return false;
        const KeyMetadata& meta{it->second};
        // The seeds themselves, marked "s" or "m", stay in the set and get their own combo
        // descriptor: no chain derives them, yet the legacy wallet owned their scripts. The same
        // goes for keys without a seed id.
        if (meta.hdKeypath == "s" || meta.hdKeypath == "m" || meta.hd_seed_id.IsNull()) return false;
        // If the seed's chain is not known, no descriptor will cover the key, so it stays in the
        // set and is migrated alone.
        return meta.hd_seed_id == m_active_chain.seed_id || m_inactive_chains.contains(meta.hd_seed_id);
    });

    WalletBatch batch{m_storage.Database()};
    if (!batch.TxnBegin()) {
        LogWarning("Error generating descriptors for migration, cannot initialize db transaction");
        return std::nullopt;
    }

    // Takes the new manager's scripts out of spks; each must have been there and be ours.
    const auto account{[&](const std::unordered_set<CScript, SaltedSipHasher>& scripts) {
        for (const CScript& script : scripts) {
            if (!spks.contains(script) || !IsMine(script)) {
                LogWarning("Error generating descriptors for migration, inconsistent script %s", ScriptHex(script));
                return false;
            }
            // Erasing makes the accounting strict. If two managers yield the same script, the
            // second no longer finds it in the set, and the migration fails instead of storing the
            // script twice.
            spks.erase(script);
        }
        return true;
    }};
    const auto new_manager{[&](const std::shared_ptr<Descriptor>& desc, int64_t creation_time, int32_t range_end,
                               const std::vector<std::pair<CKey, CPubKey>>& keys) -> DescriptorScriptPubKeyMan* {
        // The range runs from 0 to range_end with nothing handed out yet. Together with the pool
        // size of zero below, the top-up derives exactly the positions the legacy wallet had used,
        // so no script turns up that it did not own.
        const WalletDescriptor wallet_desc{desc, creation_time, 0, range_end, 0};
        auto manager{std::make_unique<DescriptorScriptPubKeyMan>(m_storage, wallet_desc, 0)};
        {
            // AddDescriptorKeyWithDB expects the new manager's own mutex to be held. cs_keys,
            // which is held here, belongs to the legacy manager and does not cover it.
            std::lock_guard manager_lock{manager->m_desc_mutex};
            for (const auto& [key, pubkey] : keys) {
                if (!manager->AddDescriptorKeyWithDB(batch, key, pubkey)) {
                    LogWarning("Error generating descriptors for migration, cannot store key %s", KeyIdHex(pubkey.GetID()));
                    return nullptr;
                }
            }
        }
        // Must come after the keys are added: hardened positions can be derived only from the
        // private key.
        if (!manager->TopUpWithDB(batch, 0)) {
            LogWarning("Error generating descriptors for migration, cannot derive the scripts of %s", desc->ToString());
            return nullptr;
        }
        if (!account(manager->ScriptPubKeys())) return nullptr;
        out.managers.push_back(std::move(manager));
        return out.managers.back().get();
    }};

    for (const CKeyID& key_id : single_keys) {
        CKey key;
        if (!GetKey(key_id, key)) {
            LogWarning("Error generating descriptors for migration, cannot get the private key %s", KeyIdHex(key_id));
            return std::nullopt;
        }
        const auto meta{m_key_meta.find(key_id)};
        const int64_t creation_time{meta == m_key_meta.end() ? 0 : meta->second.nCreateTime};
        std::string origin_text;
        KeyOrigin origin;
        if (GetKeyOrigin(key_id, origin)) {
            origin_text = "[" + HexEncode(origin.fingerprint) + FormatKeyPath(origin.path, /*apostrophe=*/false) + "]";
        }
        const CPubKey pubkey{key.GetPubKey()};
        // A combo descriptor covers the P2PK and P2PKH scripts of a key and, for a compressed one,
        // P2WPKH and P2SH-P2WPKH as well. These are the forms CandidateScripts lists for a key, so
        // one descriptor can take all of them out of spks.
        const std::string text{"combo(" + origin_text + HexEncode(std::span<const uint8_t>{pubkey.begin(), pubkey.size()}) + ")"};
        if (!new_manager(ParseOwnText(text), creation_time, 0, {{key, pubkey}})) return std::nullopt;
    }

    const bool split{m_active_chain.nVersion >= HdChain::VERSION_HD_CHAIN_SPLIT};
    std::vector<const HdChain*> chains{&m_active_chain};
    for (const auto& [seed_id, chain] : m_inactive_chains) chains.push_back(&chain);
    // The master key of a seed, or none when its private key is not held.
    const auto master_of{[&](const CKeyID& seed_id) -> std::optional<CExtKey> {
        // GetKey decrypts if needed, and failing here ends the migration: without the seed the
        // chain's hardened keys cannot be derived and their scripts would stay unaccounted for.
        CKey seed;
        if (!GetKey(seed_id, seed)) {
            LogWarning("Error generating descriptors for migration, cannot get the HD seed %s", KeyIdHex(seed_id));
            return std::nullopt;
        }
        CExtKey master;
        master.SetSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
        return master;
    }};
    for (const HdChain* chain : chains) {
        // A null seed id means that the wallet has no active HD chain, so there is nothing to
        // derive for this entry.
        if (chain->seed_id.IsNull()) continue;
        for (const int half : {0, 1}) {
            // Wallets from before the split took change addresses from the external chain, so
            // there is no internal half to rebuild. The version of the active chain decides this
            // for the inactive ones too.
            if (half == 1 && !split) continue;
            const std::optional<CExtKey> master{master_of(chain->seed_id)};
            if (!master) return std::nullopt;
            const std::string text{"combo(" + EncodeExtPubKey(master->Neuter()) + "/0h/" + std::to_string(half) + "h/*h)"};
            const uint32_t counter{half == 0 ? chain->nExternalChainCounter : chain->nInternalChainCounter};
            // The counter is the number of keys the chain had created and becomes the end of the
            // range: a counter of 5 yields positions 0 to 4. A counter of 0 yields a manager with
            // no scripts yet.
            if (!new_manager(ParseOwnText(text), 0, static_cast<int32_t>(counter), {{master->key, master->key.GetPubKey()}})) {
                return std::nullopt;
            }
        }
    }

    if (!m_active_chain.seed_id.IsNull()) {
        std::optional<CExtKey> master{master_of(m_active_chain.seed_id)};
        if (!master) return std::nullopt;
        // The active chain's master key is handed to the caller besides the managers.
        // MigrationData wipes the chain code when it is destroyed.
        out.master_xkey = std::move(*master);
    }

    const auto script_time{[&](const CScript& script) -> int64_t {
        const auto it{m_script_meta.find(CScriptID{script})};
        return it == m_script_meta.end() ? 0 : it->second.nCreateTime;
    }};
    // Copied: the loop takes scripts out of spks as their descriptors account for them.
    const std::vector<CScript> imports{spks.begin(), spks.end()};
    for (const CScript& script : imports) {
        // An earlier descriptor in this loop may have covered this script too, and a second
        // descriptor for it would fail the accounting.
        if (!spks.contains(script)) continue;
        const int64_t creation_time{script_time(script)};
        const std::unique_ptr<SigningProvider> provider{SolvingProviderFor(script)};
        const std::unique_ptr<Descriptor> inferred{InferDescriptor(script, *provider)};
        FlatSigningProvider scratch;
        std::string error;
        std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptor(inferred->ToString(), scratch, error, false)};
        if (parsed.empty()) {
            // Dropping it would stop both wallets from watching a script the legacy wallet watched.
            LogWarning("Migrating script %s as raw(): its inferred descriptor does not parse (%s)", ScriptHex(script), error);
            parsed = ParseDescriptor("raw(" + ScriptHex(script) + ")", scratch, error, false);
            CHECK_NONFATAL(parsed.size() == 1);
        }
        const std::shared_ptr<Descriptor> desc{std::move(parsed.front())};

        std::vector<CScript> desc_scripts;
        FlatSigningProvider expanded;
        // No private keys are offered, so the descriptor has to expand from what its text
        // contains. The resulting scripts feed the accounting, and the origins tell which keys to
        // look for.
        if (!desc->Expand(0, EMPTY_SIGNING_PROVIDER, desc_scripts, expanded)) {
            LogWarning("Error generating descriptors for migration, cannot expand the descriptor of script %s", ScriptHex(script));
            return std::nullopt;
        }
        // Descriptors that lack private keys are set aside as text for the caller, because this
        // wallet keeps those it can sign for. If the wallet has private keys disabled, everything
        // in it is watch-only and the descriptor becomes a manager here as usual.
        if (!desc->HavePrivateKeys(*this) && !m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
            out.watched_descriptors.emplace_back(desc->ToString(), creation_time);
            if (!account({desc_scripts.begin(), desc_scripts.end()})) return std::nullopt;
            continue;
        }
        std::vector<std::pair<CKey, CPubKey>> keys;
        for (const auto& [key_id, pubkey_origin] : expanded.origins) {
            CKey key;
            // Keys that are not held are passed over without an error. In a wallet with private
            // keys disabled the list can stay empty, and the manager is then created without keys.
            if (GetKey(key_id, key)) keys.emplace_back(key, key.GetPubKey());
        }
        if (!new_manager(desc, creation_time, 0, keys)) return std::nullopt;
    }

    // Each owned script must have been taken out by now. One that remains would be lost to the new
    // wallet, so the migration is given up rather than finished with a gap.
    if (!spks.empty()) {
        LogError("%s: %s", __func__,
                 FormatInternalBugMessage("Error: Some output scripts were not migrated.", std::source_location::current()));
        return std::nullopt;
    }

    for (const CScript& script : CandidateScripts()) {
        std::vector<std::vector<unsigned char>> solutions;
        const OutputScriptKind kind{ClassifyOutputScript(script, solutions)};
        if (kind != OutputScriptKind::SCRIPTHASH && kind != OutputScriptKind::WITNESS_V0_SCRIPTHASH) continue;
        // Owned scripts are already covered by the steps above. What is wanted here are scripts
        // like a 2-of-3 P2SH multisig with one held key: not owned, but the wallet knows the
        // script and can add a signature.
        if (IsMine(script)) continue;
        SignatureData sigdata;
        if (!CanProvideScript(script, sigdata)) continue;
        const std::unique_ptr<SigningProvider> provider{SolvingProviderFor(script)};
        const std::unique_ptr<Descriptor> desc{InferDescriptor(script, *provider)};
        if (!desc->IsSolvable()) continue;
        FlatSigningProvider scratch;
        std::string error;
        // These descriptors are extras and no accounting depends on them, so one that does not
        // parse is left out instead of stopping the migration.
        if (ParseDescriptor(desc->ToString(), scratch, error, false).empty()) continue;
        out.solvable_descriptors.emplace_back(desc->ToString(), script_time(script));
    }

    // The only commit, after all the checks. The new managers' keys, caches and descriptors reach
    // the database together or not at all.
    if (!batch.TxnCommit()) {
        LogWarning("Error generating descriptors for migration, cannot commit db transaction");
        return std::nullopt;
    }
    return out;
}

} // namespace wallet
