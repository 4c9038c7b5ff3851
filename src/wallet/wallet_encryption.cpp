// Encrypting a descriptor wallet under a passphrase, locking and unlocking it, and changing the
// passphrase. The plain master key lives only in m_master_key_material (locked memory) while the
// wallet is unlocked; the stored master-key records hold it encrypted under the passphrase.
#include <wallet/wallet.h>

#include <random.h>
#include <support/cleanse.h>
#include <util/check.h>
#include <util/time.h>
#include <util/translation.h>
#include <tinyformat.h>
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
#include <variant>

namespace wallet {
namespace {

/** Seconds a block's time may lie before its place in the chain; every rescan from a time allows for them. */
constexpr int64_t TIMESTAMP_WINDOW{7200};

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

void CWallet::HoldBestBlockForLockedTopUp(const SyncTxState& state, WalletBatch& batch)
{
    AssertLockHeld(cs_wallet);
    if (!m_chain) return;
    if (m_left_out_since) {
        // Held already, from an earlier block; an unlock's scan running now must not end the hold.
        m_left_out_derived = false;
        return;
    }
    // The transaction's own block may pay positions the pool lacks: the hold starts before it.
    CBlockLocator since;
    if (const auto* confirmed{std::get_if<TxStateConfirmed>(&state)}) {
        if (confirmed->confirmed_block_height > 0) {
            chain().findAncestorByHeight(confirmed->confirmed_block_hash, confirmed->confirmed_block_height - 1, interfaces::FoundBlock{}.locator(since));
        }
    } else if (!m_last_block_processed.IsNull()) {
        chain().findBlock(m_last_block_processed, interfaces::FoundBlock{}.locator(since));
    }
    WalletLogPrintf("Positions the locked wallet could not derive are left out: the blocks from here on are scanned again at the unlock\n");
    m_left_out_since = since.vHave;
    m_left_out_derived = false;
    // The positions are topped up into the file at the unlock, so a later load leaves none out: only
    // the stored mark keeps these blocks to be read again.
    StoreUnscannedFrom(HoldScanStartHeight(), &batch);
    KeepBlocksForUnlock();
}

std::optional<int> CWallet::LeftOutScanStart()
{
    AssertLockHeld(cs_wallet);
    // What passed while the positions were left out is read again from the block the hold started
    // from, or from the wallet's birth where it had none; never a block before the birth.
    int from{0};
    if (m_left_out_since && !m_left_out_since->empty()) {
        from = chain().locatorForkHeight(CBlockLocator{std::vector<uint256>{*m_left_out_since}}).value_or(0);
    }
    int start_height{0};
    if (!chain().firstBlockAtTimeAndHeight(m_birth_time.load() - TIMESTAMP_WINDOW, from, interfaces::FoundBlock{}.height(start_height))) return std::nullopt;
    return start_height;
}

void CWallet::ReleaseBlocksForUnlock()
{
    AssertLockHeld(cs_wallet);
    if (!m_chain || !m_unlock_prune_lock) return;
    chain().removePruneLock(UnlockPruneLockName());
    m_unlock_prune_lock.reset();
}

void CWallet::KeepBlocksForUnlock()
{
    AssertLockHeld(cs_wallet);
    if (!m_chain || m_keeps_no_blocks) return;
    // Blocks to be read again that are pruned already can only come back by -reindex: keeping the
    // rest would hold pruning back for nothing.
    std::optional<int> unscanned{m_unscanned_from};
    if (unscanned && chain().anyBlocksPruned()) {
        uint256 tip;
        if (!chain().findActiveTip(interfaces::FoundBlock{}.hash(tip)) || !chain().blocksAvailable(tip, *unscanned)) unscanned.reset();
    }
    if (!m_left_out_since && !unscanned) return ReleaseBlocksForUnlock();
    int height{m_left_out_since ? HoldScanStartHeight() : *unscanned};
    if (unscanned) height = std::min(height, *unscanned);
    // Only ever lowered while the hold stands: the scan may start below a later estimate.
    if (m_unlock_prune_lock && m_left_out_since) height = std::min(height, *m_unlock_prune_lock);
    m_unlock_prune_lock = height;
    chain().setPruneLock(UnlockPruneLockName(), height);
}

int CWallet::HoldScanStartHeight()
{
    AssertLockHeld(cs_wallet);
    // Blocks the chain does not reach yet are kept from the hold's fork on, the lowest the scan
    // can start from once they come.
    if (const std::optional<int> start{LeftOutScanStart()}) return *start;
    if (!m_left_out_since || m_left_out_since->empty()) return 0;
    return chain().locatorForkHeight(CBlockLocator{std::vector<uint256>{*m_left_out_since}}).value_or(0);
}

bool CWallet::StoreUnscannedFrom(int height, WalletBatch* batch)
{
    AssertLockHeld(cs_wallet);
    if (m_unscanned_from && *m_unscanned_from <= height) return true;
    if (!(batch ? batch->WriteUnscannedFromRecord(height) : WalletBatch{Database()}.WriteUnscannedFromRecord(height))) {
        WalletLogPrintf("Warning: the blocks from height %d on, to be read again at the unlock, could not be marked in the file\n", height);
        return false;
    }
    m_unscanned_from = height;
    return true;
}

void CWallet::ClearUnscannedFrom(int scanned_from)
{
    AssertLockHeld(cs_wallet);
    if (!m_unscanned_from || *m_unscanned_from < scanned_from) return;
    if (!WalletBatch{Database()}.EraseUnscannedFromRecord()) {
        WalletLogPrintf("Warning: the pruned range read again could not be erased; the next load warns of it again\n");
    }
    m_unscanned_from.reset();
}

bilingual_str CWallet::PrunedBlocksForUnlockError(int height)
{
    return UntranslatedText(tinyformat::FormatToString(
        "The blocks from height %d on are pruned, and the wallet must read them again to find the coins paid to addresses it could "
        "not derive while it was locked. Restart with -reindex to download them again; the next unlock then reads them.", height));
}

util::Result<void> CWallet::ScanBlocksPassedWhileLocked()
{
    std::optional<int> start_height;
    // The positions an unlock derived are in the file by the next load, which then leaves none out:
    // the blocks not read are marked there.
    const auto not_finished{[this, &start_height]() -> util::Result<void> {
        if (start_height) {
            std::lock_guard lock{cs_wallet};
            StoreUnscannedFrom(*start_height);
        }
        WalletLogPrintf("Warning: the scan of the blocks that passed while positions were left out did not finish: they are scanned again at the next unlock\n");
        return util::Error{UntranslatedText("The scan of the blocks that passed while addresses could not be derived did not finish; "
                                            "they are scanned again at the next unlock.")};
    }};
    // A second unlock waits here for the first one's scan, then finds nothing held or what it left.
    std::lock_guard scan_lock{m_unlock_scan_mutex};
    std::optional<int> unscanned_from;
    bool held{false};
    uint256 start_block;
    uint256 tip;
    {
        std::lock_guard lock{cs_wallet};
        if (!m_chain || m_last_block_processed_height < 0) return {};
        unscanned_from = m_unscanned_from;
        if (unscanned_from && m_left_out_since && !m_left_out_derived) return not_finished();
        held = m_left_out_since && m_left_out_derived;
        if (!held && !unscanned_from) return {};
        if (held) start_height = LeftOutScanStart();
        // Blocks found pruned at an earlier unlock, in this run or before a restart, are read with
        // the held ones once they are there again.
        if (unscanned_from) start_height = std::min({start_height.value_or(*unscanned_from), *unscanned_from, m_last_block_processed_height});
        tip = m_last_block_processed;
    }
    // From the wallet's own block: the chain may have rolled back below the height already.
    if (start_height && !chain().findAncestorByHeight(tip, *start_height, interfaces::FoundBlock{}.hash(start_block))) return not_finished();
    if (start_height) {
        if (chain().anyBlocksPruned() && !chain().blocksAvailable(tip, *start_height)) {
            WalletLogPrintf("Warning: the blocks from height %d on, which the unlock must scan again, are pruned\n", *start_height);
            // Only blocks downloaded again can be read now. The range is stored, so that every load
            // and unlock says so until a scan reads it; the hold is given up, so that the stored
            // best block moves on and the next start attaches.
            std::lock_guard lock{cs_wallet};
            if (!StoreUnscannedFrom(*start_height)) return util::Error{PrunedBlocksForUnlockError(*start_height)};
            m_left_out_since.reset();
            m_left_out_derived = false;
            KeepBlocksForUnlock();
            PersistBestBlock();
            return util::Error{PrunedBlocksForUnlockError(*start_height)};
        }
        WalletRescanReserver reserver{*this};
        if (!reserver.TryReserve()) {
            WalletLogPrintf("Warning: a rescan is running: the blocks that passed while positions were left out are scanned again at the next unlock\n");
            std::lock_guard lock{cs_wallet};
            StoreUnscannedFrom(*start_height);
            return util::Error{UntranslatedText("A rescan of this wallet is running, so the blocks that passed while addresses could not be derived "
                                                "were not read again; they are scanned at the next unlock.")};
        }
        // Kept until the scan is through: one aborted (abortrescan, the GUI's cancel), failed or
        // stopped midway leaves the stored best block before its start and the blocks to the next
        // unlock or load.
        WalletLogPrintf("Scanning again the blocks that passed while positions were left out, from block %d\n", *start_height);
        const ScanResult result{ScanForWalletTransactions(start_block, *start_height, /*max_height=*/std::nullopt, reserver, /*update=*/true,
                                                          /*save_progress=*/false)};
        if (result.outcome != ScanResult::COMPLETE || chain().shutdownRequested()) return not_finished();
    }
    std::lock_guard lock{cs_wallet};
    if (held) {
        // Locked again meanwhile with a top-up failing: the hold stays for the next unlock.
        if (!m_left_out_derived) return not_finished();
        m_left_out_since.reset();
        m_left_out_derived = false;
    }
    if (start_height) ClearUnscannedFrom(*start_height);
    KeepBlocksForUnlock();
    PersistBestBlock();
    return {};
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
