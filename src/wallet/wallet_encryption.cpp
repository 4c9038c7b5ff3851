// Encrypting a descriptor wallet under a passphrase, locking and unlocking it, and changing the
// passphrase. The plain master key lives only in m_master_key_material (locked memory) while the
// wallet is unlocked; the stored master-key records hold it encrypted under the passphrase.
#include <wallet/wallet.h>

#include <random.h>
#include <support/cleanse.h>
#include <util/check.h>
#include <util/time.h>
#include <chain.h>
#include <interfaces/chain.h>
#include <wallet/crypter.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

namespace wallet {
namespace {

/** The floor of the passphrase derivation, and its count whenever the clock shows no time passing. */
constexpr unsigned int MIN_DERIVE_ITERATIONS{25000};

/** The count that would make one derivation cost 100 ms, had n cost d nanoseconds. */
unsigned int ScaledIterations(unsigned int n, int64_t d)
{
    const double scaled{n * 100.0 * 1000000.0 / static_cast<double>(d)};
    // A clock step of a nanosecond or two can get far beyond any real count: no record is written
    // that an unlock would refuse.
    if (scaled >= static_cast<double>(MAX_DERIVE_ITERATIONS)) return MAX_DERIVE_ITERATIONS;
    return static_cast<unsigned int>(scaled);
}

/** Calibrates the record's count on this machine, then seals the plain key into the record. */
bool EncryptMasterKeyWithPassphrase(const SecureString& passphrase, const CKeyingMaterial& plain_key, CMasterKey& master_key)
{
    CCrypter crypter;
    // A trial derivation at the record's current count; its outcome does not matter, its time does.
    const auto time_derivation{[&] {
        const auto start{NodeClock::now()};
        crypter.SetKeyFromPassphrase(passphrase, master_key.vchSalt, master_key.nDeriveIterations, master_key.nDerivationMethod);
        return std::chrono::duration_cast<std::chrono::nanoseconds>(NodeClock::now() - start).count();
    }};

    const int64_t first{time_derivation()};
    if (first <= 0) {
        master_key.nDeriveIterations = MIN_DERIVE_ITERATIONS;
    } else {
        master_key.nDeriveIterations = ScaledIterations(master_key.nDeriveIterations, first);
        const int64_t second{time_derivation()};
        if (second <= 0) {
            master_key.nDeriveIterations = MIN_DERIVE_ITERATIONS;
        } else {
            const unsigned int n{master_key.nDeriveIterations};
            master_key.nDeriveIterations = (n + ScaledIterations(n, second)) / 2;
            if (master_key.nDeriveIterations < MIN_DERIVE_ITERATIONS) master_key.nDeriveIterations = MIN_DERIVE_ITERATIONS;
        }
    }

    if (!crypter.SetKeyFromPassphrase(passphrase, master_key.vchSalt, master_key.nDeriveIterations, master_key.nDerivationMethod)) return false;
    return crypter.Encrypt(plain_key, master_key.vchCryptedKey);
}

bool DecryptMasterKeyWithPassphrase(const SecureString& passphrase, const CMasterKey& master_key, CKeyingMaterial& plain_key)
{
    CCrypter crypter;
    if (!crypter.SetKeyFromPassphrase(passphrase, master_key.vchSalt, master_key.nDeriveIterations, master_key.nDerivationMethod)) return false;
    return crypter.Decrypt(master_key.vchCryptedKey, plain_key);
}

void WipeKeyingMaterial(CKeyingMaterial& material)
{
    // clear() keeps the buffer, so the allocator's wipe on release would not reach these bytes yet.
    WipeMemory(material.data(), material.size());
    material.clear();
}

} // namespace

bool CWallet::EncryptWallet(const SecureString& passphrase)
{
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    if (HasMasterKeys()) return false;

    CKeyingMaterial plain_key(WALLET_CRYPTO_KEY_SIZE);
    FillStrongRandomBytes(plain_key);
    CMasterKey master_key;
    master_key.nDerivationMethod = 0;
    master_key.nDeriveIterations = MIN_DERIVE_ITERATIONS;
    master_key.vchSalt.resize(WALLET_CRYPTO_SALT_SIZE);
    FillStrongRandomBytes(master_key.vchSalt);
    if (!EncryptMasterKeyWithPassphrase(passphrase, plain_key, master_key)) return false;
    WalletLogPrintf("Encrypting Wallet with an nDeriveIterations of %i\n", master_key.nDeriveIterations);

    {
        std::lock_guard key_lock{m_key_material_mutex};
        std::lock_guard lock{cs_wallet};
        const unsigned int id{++m_max_master_key_id};
        m_master_keys[id] = master_key;
        {
            WalletBatch batch{Database()};
            if (!batch.TxnBegin()) {
                // Nothing was written; a record left in memory would make the wallet call itself encrypted.
                m_master_keys.erase(id);
                --m_max_master_key_id;
                return false;
            }
            batch.WriteMasterKeyRecord(id, master_key);
            for (const auto& [spk_id, spk_man] : m_spk_managers) {
                if (!spk_man->EncryptAllKeys(plain_key, batch)) {
                    batch.TxnAbort();
                    // Memory already holds keys half encrypted: going on could lose them.
                    Assert(false);
                }
            }
            // The same: a file that may or may not hold the encryption cannot be worked with.
            Assert(batch.TxnCommit());
        }

        try {
            LockWallet();
            UnlockWithPassphrase(passphrase);
            if (!IsWalletFlagSet(WALLET_FLAG_BLANK)) SetupDescriptorScriptPubKeyMans();
            LockWallet();
        } catch (...) {
            // The plain master key must not outlive a failed set-up in memory.
            LockWallet();
            throw;
        }

        // Encrypting left the plain keys in the file's free pages; only a rewrite removes them.
        if (!Database().Rewrite()) {
            WalletLogPrintf("Warning: the wallet file could not be rewritten after encryption; old unencrypted keys may remain in it\n");
        }
    }
    NotifyStatusChanged(this);
    return true;
}

bool CWallet::LockWallet()
{
    if (!HasMasterKeys()) return false;
    {
        std::lock_guard key_lock{m_key_material_mutex};
        std::lock_guard lock{cs_wallet};
        WipeKeyingMaterial(m_master_key_material);
    }
    NotifyStatusChanged(this);
    return true;
}

bool CWallet::UnlockWithKey(const CKeyingMaterial& master_key)
{
    {
        std::lock_guard lock{cs_wallet};
        for (const auto& [id, spk_man] : m_spk_managers) {
            if (!spk_man->CheckDecryptionKey(master_key)) return false;
        }
        WipeKeyingMaterial(m_master_key_material);
        m_master_key_material = master_key;
        if (m_left_out_since) m_left_out_derived = true;
    }
    NotifyStatusChanged(this);
    return true;
}

void CWallet::HoldBestBlockForUnlock(const CBlockLocator& since)
{
    std::lock_guard lock{cs_wallet};
    m_left_out_since = since.vHave;
}

void CWallet::ScanBlocksPassedWhileLocked()
{
    int64_t start_time{m_birth_time.load()};
    {
        std::lock_guard lock{cs_wallet};
        if (!m_left_out_since || !m_left_out_derived || !m_chain || m_last_block_processed_height < 0) return;
        // The positions are derived: what passed while they were left out is read again from the block
        // the load started from, or from the wallet's birth where it had none.
        if (const std::optional<int> fork_height{chain().locatorForkHeight(CBlockLocator{std::vector<uint256>{*m_left_out_since}})}) {
            int64_t fork_time{0};
            if (chain().findBlock(chain().getBlockHash(*fork_height), interfaces::FoundBlock{}.time(fork_time))) start_time = std::max(start_time, fork_time);
        }
    }
    WalletRescanReserver reserver{*this};
    if (!reserver.TryReserve()) {
        WalletLogPrintf("Warning: a rescan is running: the blocks that passed while positions were left out are scanned again at the next unlock\n");
        return;
    }
    // Kept until the scan is through: one aborted (abortrescan, the GUI's cancel), failed or stopped
    // midway leaves the stored best block before its start and the blocks to the next unlock or load.
    WalletLogPrintf("Scanning again the blocks that passed while positions were left out\n");
    const int64_t scanned_from{RescanFromTime(start_time, reserver, /*update=*/true)};
    if (m_abort_rescan || chain().shutdownRequested() || scanned_from != start_time) {
        WalletLogPrintf("Warning: the scan of the blocks that passed while positions were left out did not finish: they are scanned again at the next unlock\n");
        return;
    }
    std::lock_guard lock{cs_wallet};
    m_left_out_since.reset();
    m_left_out_derived = false;
    PersistBestBlock();
}

std::optional<std::string> CWallet::MasterKeyRefusal(unsigned int id, const CMasterKey& master_key)
{
    if (master_key.nDeriveIterations <= MAX_DERIVE_ITERATIONS) return std::nullopt;
    return tinyformat::FormatToString("The wallet's master key record %u asks for %u passphrase derivation rounds, far above the %u this "
                                      "software writes: the record is damaged and is not used", id, master_key.nDeriveIterations, MAX_DERIVE_ITERATIONS);
}

bool CWallet::UnlockWithPassphrase(const SecureString& passphrase, std::string* refusal)
{
    CKeyingMaterial plain_key;
    std::lock_guard lock{cs_wallet};
    bool tried{false};
    for (const auto& [id, master_key] : m_master_keys) {
        // The reason is given only when no record could be tried: otherwise the passphrase was wrong.
        if (const std::optional<std::string> refused{MasterKeyRefusal(id, master_key)}) {
            if (refusal && !tried) *refusal = *refused;
            continue;
        }
        if (refusal) refusal->clear();
        tried = true;
        if (!DecryptMasterKeyWithPassphrase(passphrase, master_key, plain_key)) continue;
        if (UnlockWithKey(plain_key)) {
            UpgradeDescriptorCaches();
            return true;
        }
    }
    return false;
}

bool CWallet::ChangePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase)
{
    const bool was_locked{IsEncryptedAndLocked()};
    std::lock_guard key_lock{m_key_material_mutex};
    std::lock_guard lock{cs_wallet};
    LockWallet();

    CKeyingMaterial plain_key;
    for (auto& [id, master_key] : m_master_keys) {
        if (!DecryptMasterKeyWithPassphrase(old_passphrase, master_key, plain_key)) return false;
        if (!UnlockWithKey(plain_key)) continue;

        // The stored record stays the old one until the new one is written; so does memory.
        const CMasterKey stored{master_key};
        if (!EncryptMasterKeyWithPassphrase(new_passphrase, plain_key, master_key)) {
            master_key = stored;
            LockWallet();
            return false;
        }
        WalletBatch batch{Database()};
        if (!batch.WriteMasterKeyRecord(id, master_key)) {
            master_key = stored;
            LockWallet();
            return false;
        }
        WalletLogPrintf("Wallet passphrase changed to an nDeriveIterations of %i\n", master_key.nDeriveIterations);
        if (was_locked) LockWallet();
        return true;
    }
    return false;
}

} // namespace wallet
