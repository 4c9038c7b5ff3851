// Encrypting, locking, unlocking and re-keying real SQLite descriptor wallets, with the node clock
// mocked so the passphrase derivation takes its floor count; reloads read the key records back the
// way the loader does, so a passphrase is shown to work on what the file holds.
#include <wallet/wallet.h>

#include <kyxsignals.h>
#include <test/util/error_text.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/wallet_fixture.h>
#include <test/util/wallet_key_records.h>
#include <test/util/wallet_records.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

// Not globals: a secure string made at start-up would take locked memory in every test process.
const char* const PASSPHRASE_TEXT{"first passphrase"};
const char* const NEW_PASSPHRASE_TEXT{"second passphrase"};

class WalletEncryptionTest : public ::testing::Test
{
protected:
    // The passphrases are built anew with the fixture object of each test and die with it, so
    // their memory is held only while a test of this class runs.
    const SecureString PASSPHRASE{PASSPHRASE_TEXT};
    const SecureString NEW_PASSPHRASE{NEW_PASSPHRASE_TEXT};
    // Members are built in the order written, so the clock is fixed before the fixture and the
    // wallet exist, and it is released only after both are gone.
    MockTimeScope m_mock_time{std::chrono::seconds{1700000000}};
    WalletFixture fx;
    // Made from fx and so declared after it; this hold on the wallet is also dropped before the
    // fixture and its directory go away.
    std::shared_ptr<CWallet> wallet{fx.MakeWallet("w")};
    int m_status_signals{0};
    // Declared last, so it is destroyed first: the slot writes to m_status_signals and hangs on
    // the wallet's signal, and both are still alive when it disconnects.
    kyxsignals::scoped_connection m_status_slot;

    /** A wallet with eight managers of plain keys, as a new unencrypted wallet has them. */
    void MakeWalletWithKeys(uint64_t flags = WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED)
    {
        // The flags go in before the set-up, because the next steps read them: a wallet with
        // WALLET_FLAG_BLANK gets no managers at all.
        wallet->InitWalletFlags(flags);
        wallet->m_address_pool_size = 3;
        std::lock_guard lock{wallet->cs_wallet};
        if (!wallet->IsWalletFlagSet(WALLET_FLAG_BLANK)) wallet->SetupDescriptorScriptPubKeyMans();
        // Connected last, so a signal sent during the set-up is not counted and a test starts from
        // zero.
        CountStatusSignals();
    }

    // Connects the counter to the current wallet object. It does not reset m_status_signals, so a
    // test that wants the signals of one call sets the counter to zero just before it.
    void CountStatusSignals()
    {
        m_status_slot = wallet->NotifyStatusChanged.connect([this](CWallet*) { ++m_status_signals; });
    }

    // Replaces the wallet object by one that knows only what the file holds. The slot goes first,
    // then the old wallet, so that its database is let go before the same name is opened again.
    // Pool size and slot belong to the object and must be set again. References into the old
    // wallet, such as one to an entry of m_master_keys, must not be used afterwards.
    void Reload()
    {
        m_status_slot = {};
        wallet.reset();
        wallet = fx.MakeWallet("w");
        wallet->m_address_pool_size = 3;
        LoadKeyRecords(*wallet);
        CountStatusSignals();
    }

    // Reads the record from the database and not from m_master_keys, so the tests can tell what
    // was written from what is held in memory. A missing record fails the test but still returns a
    // default key, since a fatal assertion cannot be used in a function that returns a value.
    CMasterKey StoredMasterKey(unsigned int id)
    {
        std::unique_ptr<DatabaseBatch> batch{wallet->Database().MakeBatch()};
        CMasterKey master_key;
        EXPECT_TRUE(batch->Read(std::make_pair(DBKeys::MASTER_KEY, id), master_key));
        return master_key;
    }

    /** The 32 secret bytes of every private key the wallet's managers hold now. */
    std::vector<std::vector<unsigned char>> PrivateKeys()
    {
        std::lock_guard lock{wallet->cs_wallet};
        std::vector<std::vector<unsigned char>> secrets;
        for (const auto& [id, spk_man] : wallet->m_spk_managers) {
            // The cast is to a reference, so a manager of another kind throws std::bad_cast
            // instead of being passed over.
            const auto& desc_spk_man{dynamic_cast<const DescriptorScriptPubKeyMan&>(*spk_man)};
            // Taken while cs_wallet is held: the wallet's lock comes first, the manager's second.
            // GetKeys gives plain secrets, so the tests call this on a wallet that is either
            // unencrypted or unlocked.
            std::lock_guard desc_lock{desc_spk_man.m_desc_mutex};
            for (const auto& [key_id, key] : desc_spk_man.GetKeys()) {
                const auto* bytes{reinterpret_cast<const unsigned char*>(key.begin())};
                secrets.emplace_back(bytes, bytes + key.size());
            }
        }
        return secrets;
    }

    // Reads the file as raw bytes and not through SQLite, so content left behind in pages the
    // database no longer uses is seen too.
    std::string FileBytes() { return ReadRaw(SQLiteDataFile(fx.wallet_dir.path() / "w")); }
};

// The cast matters where char is signed: a byte 0xE3 is then -29 in the string but 227 in the key,
// and comparing them as integers would miss a key that is there. An empty needle counts as found
// in any haystack that is not empty.
bool Contains(const std::string& haystack, const std::vector<unsigned char>& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }) != haystack.end();
}

TEST_F(WalletEncryptionTest, EncryptingStoresOneRecordLocksAndReplacesEveryPlainKey)
{
    MakeWalletWithKeys();
    const std::vector<std::vector<unsigned char>> old_keys{PrivateKeys()};
    ASSERT_EQ(old_keys.size(), 8u);
    // The search below finds a key that is there.
    EXPECT_TRUE(Contains(FileBytes(), old_keys.front()));
    // Plain pointers are enough to tell old managers from new ones: the old managers stay in
    // m_spk_managers after encryption, so a new one cannot be given the address of an old one.
    std::set<ScriptPubKeyMan*> old_managers;
    {
        std::lock_guard lock{wallet->cs_wallet};
        old_managers = wallet->ActiveScriptPubKeyMans();
    }

    {
        LogCapture log;
        ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
        EXPECT_EQ(log.Count("[w] Encrypting Wallet with an nDeriveIterations of 25000"), 1u);
        EXPECT_EQ(log.Count("could not be rewritten"), 0u);
    }
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::MASTER_KEY), 1u);
    const CMasterKey stored{StoredMasterKey(1)};
    EXPECT_EQ(stored.nDeriveIterations, 25000u);
    EXPECT_EQ(stored.nDerivationMethod, 0u);
    EXPECT_EQ(stored.vchSalt.size(), 8u);
    EXPECT_EQ(wallet->m_master_keys.size(), 1u);
    EXPECT_EQ(wallet->m_master_keys.begin()->first, 1u);
    {
        std::lock_guard lock{wallet->cs_wallet};
        // The 8 old managers stay, now with encrypted keys, so that their addresses remain
        // spendable; 8 new ones take over as the active set, which makes 16.
        EXPECT_EQ(wallet->m_spk_managers.size(), 16u);
        const std::set<ScriptPubKeyMan*> new_managers{wallet->ActiveScriptPubKeyMans()};
        ASSERT_EQ(new_managers.size(), 8u);
        for (ScriptPubKeyMan* spk_man : new_managers) EXPECT_FALSE(old_managers.contains(spk_man));
        for (const auto& [id, spk_man] : wallet->m_spk_managers) EXPECT_TRUE(spk_man->HasEncryptedKeys());
    }
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::WALLETDESCRIPTORKEY), 0u);
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::WALLETDESCRIPTORCKEY), 16u);

    // The secrets to look for can only be read from an unlocked wallet. The search covers the 8
    // old keys, which were once in the file in plain form, and the 8 new ones, which should never
    // have been.
    ASSERT_TRUE(wallet->UnlockWithPassphrase(PASSPHRASE));
    const std::vector<std::vector<unsigned char>> all_keys{PrivateKeys()};
    ASSERT_EQ(all_keys.size(), 16u);
    const std::string file{FileBytes()};
    for (const auto& secret : all_keys) EXPECT_FALSE(Contains(file, secret));

    // Encrypting again is refused and touches nothing.
    const size_t records{RecordCount(wallet->Database())};
    const std::map<unsigned int, CMasterKey> master_keys{wallet->m_master_keys};
    EXPECT_FALSE(wallet->EncryptWallet(NEW_PASSPHRASE));
    EXPECT_EQ(RecordCount(wallet->Database()), records);
    EXPECT_EQ(wallet->m_master_keys.size(), master_keys.size());
    EXPECT_EQ(wallet->m_master_keys.at(1).vchCryptedKey, master_keys.at(1).vchCryptedKey);
    // The refused call came while the wallet was unlocked, and it leaves that state alone too.
    EXPECT_FALSE(wallet->IsEncryptedAndLocked());
}

TEST_F(WalletEncryptionTest, LockingAndUnlockingSignalOnlyWhatHappened)
{
    // Managers with keys, so that a wrong passphrase is refused however its decryption comes out.
    MakeWalletWithKeys();
    EXPECT_FALSE(wallet->LockWallet());
    EXPECT_EQ(m_status_signals, 0);

    ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
    // Encrypting sends signals of its own, so the count starts again here. The wallet is already
    // locked by then, yet locking it once more succeeds and signals.
    m_status_signals = 0;
    EXPECT_TRUE(wallet->LockWallet());
    EXPECT_EQ(m_status_signals, 1);

    // With the wallet locked the callback still runs, but gets an empty key, and its return value
    // is passed through. The flag proves that the false came from the callback and not from a
    // refusal to call it.
    bool key_was_empty{false};
    EXPECT_FALSE(wallet->RunWithEncryptionKey([&](const CKeyingMaterial& key) {
        key_was_empty = key.empty();
        return false;
    }));
    EXPECT_TRUE(key_was_empty);

    const std::vector<unsigned char> crypted{StoredMasterKey(1).vchCryptedKey};
    const size_t records{RecordCount(wallet->Database())};
    m_status_signals = 0;
    EXPECT_FALSE(wallet->UnlockWithPassphrase(NEW_PASSPHRASE));
    EXPECT_EQ(m_status_signals, 0);
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(StoredMasterKey(1).vchCryptedKey, crypted);
    EXPECT_EQ(RecordCount(wallet->Database()), records);

    EXPECT_TRUE(wallet->UnlockWithPassphrase(PASSPHRASE));
    EXPECT_EQ(m_status_signals, 1);
    EXPECT_FALSE(wallet->IsEncryptedAndLocked());
    EXPECT_TRUE(wallet->RunWithEncryptionKey([](const CKeyingMaterial& key) { return key.size() == 32; }));
}

TEST_F(WalletEncryptionTest, FirstUnlockUpgradesCachesOfAWalletLoadedWithoutTheFlag)
{
    MakeWalletWithKeys(WALLET_FLAG_DESCRIPTORS);
    ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
    // A wallet written before last hardened keys were cached.
    const auto drop_last_hardened{[&] {
        WalletBatch batch{wallet->Database()};
        ASSERT_TRUE(batch.EraseRecordsOfKinds({DBKeys::WALLETDESCRIPTORLHCACHE}));
    }};
    drop_last_hardened();
    // The cleared flag is saved as well, because Reload builds its wallet from the file.
    wallet->UnsetFlagAndSave(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    Reload();
    ASSERT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));

    // Hardened keys can be derived only from private keys, so the missing cache has to wait for an
    // unlock. The reload after it shows that the flag was saved and not just set in memory.
    ASSERT_TRUE(wallet->UnlockWithPassphrase(PASSPHRASE));
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    EXPECT_GT(KindCount(wallet->Database(), DBKeys::WALLETDESCRIPTORLHCACHE), 0u);
    Reload();
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));

    // The flag is set now, so the next unlock does not look for missing records: the erased ones
    // stay at 0, which shows that the upgrade is decided by the flag alone.
    drop_last_hardened();
    ASSERT_TRUE(wallet->UnlockWithPassphrase(PASSPHRASE));
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::WALLETDESCRIPTORLHCACHE), 0u);
}

TEST_F(WalletEncryptionTest, ChangingThePassphraseKeepsSaltAndMethodAndSurvivesAReload)
{
    MakeWalletWithKeys();
    ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
    const CMasterKey before{StoredMasterKey(1)};

    // A wrong old passphrase on an unlocked wallet leaves it locked.
    ASSERT_TRUE(wallet->UnlockWithPassphrase(PASSPHRASE));
    EXPECT_FALSE(wallet->ChangePassphrase(NEW_PASSPHRASE, PASSPHRASE));
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());

    {
        LogCapture log;
        ASSERT_TRUE(wallet->ChangePassphrase(PASSPHRASE, NEW_PASSPHRASE));
        EXPECT_EQ(log.Count("[w] Wallet passphrase changed to an nDeriveIterations of 25000"), 1u);
    }
    // It was locked before, so it is locked after.
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
    const CMasterKey after{StoredMasterKey(1)};
    EXPECT_EQ(after.vchSalt, before.vchSalt);
    EXPECT_EQ(after.nDerivationMethod, before.nDerivationMethod);
    EXPECT_EQ(after.vchOtherDerivationParameters, before.vchOtherDerivationParameters);
    EXPECT_EQ(after.nDeriveIterations, 25000u);
    // Salt, method and iteration count are unchanged, so the different ciphertext can come only
    // from the new passphrase.
    EXPECT_NE(after.vchCryptedKey, before.vchCryptedKey);

    Reload();
    EXPECT_FALSE(wallet->UnlockWithPassphrase(PASSPHRASE));
    ASSERT_TRUE(wallet->UnlockWithPassphrase(NEW_PASSPHRASE));
    // Changed while unlocked, it stays unlocked.
    ASSERT_TRUE(wallet->ChangePassphrase(NEW_PASSPHRASE, PASSPHRASE));
    EXPECT_FALSE(wallet->IsEncryptedAndLocked());
}

TEST_F(WalletEncryptionTest, AFailedPassphraseWriteKeepsTheOldPassphrase)
{
    MakeWalletWithKeys();
    ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
    ASSERT_TRUE(wallet->UnlockWithPassphrase(PASSPHRASE));
    // A copy, since the map entry itself is what the failed change might alter; in_memory below is
    // a reference to that live entry.
    const CMasterKey before{wallet->m_master_keys.at(1)};

    WalletFixture::SetWritesFail(*wallet, true);
    EXPECT_FALSE(wallet->ChangePassphrase(PASSPHRASE, NEW_PASSPHRASE));
    WalletFixture::SetWritesFail(*wallet, false);
    // The wallet was unlocked before the call. A successful change would have left it so, but a
    // failed one ends locked.
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
    const CMasterKey& in_memory{wallet->m_master_keys.at(1)};
    EXPECT_EQ(in_memory.vchCryptedKey, before.vchCryptedKey);
    EXPECT_EQ(in_memory.nDeriveIterations, before.nDeriveIterations);

    Reload();
    EXPECT_FALSE(wallet->UnlockWithPassphrase(NEW_PASSPHRASE));
    EXPECT_TRUE(wallet->UnlockWithPassphrase(PASSPHRASE));
}

TEST_F(WalletEncryptionTest, EncryptionThatCannotBeginWithdrawsItsRecord)
{
    MakeWalletWithKeys();
    // Only the opening of the transaction fails; other writes still work, so a master key record
    // stored ahead of it would remain unless the encryption removes it again.
    WalletFixture::FailStatements(*wallet, {"BEGIN TRANSACTION"});
    EXPECT_FALSE(wallet->EncryptWallet(PASSPHRASE));
    WalletFixture::FailStatements(*wallet, {});
    EXPECT_FALSE(wallet->HasMasterKeys());
    // The id counter goes back as well, so the next attempt gets id 1 and not 2.
    EXPECT_EQ(wallet->m_max_master_key_id, 0u);
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::MASTER_KEY), 0u);

    ASSERT_TRUE(wallet->EncryptWallet(PASSPHRASE));
    EXPECT_EQ(wallet->m_master_keys.begin()->first, 1u);
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::MASTER_KEY), 1u);
}

TEST_F(WalletEncryptionTest, ASetupFailingAfterTheCommitLeavesTheWalletLocked)
{
    MakeWalletWithKeys();
    // The second signal is the unlock of step 13, just before the new managers are set up.
    kyxsignals::scoped_connection turn_writes_off{wallet->NotifyStatusChanged.connect([&](CWallet*) {
        // The counting slot was connected earlier and has already counted this signal, so the
        // value is 1 at the lock and 2 at the unlock.
        if (m_status_signals == 2) WalletFixture::SetWritesFail(*wallet, true);
    })};
    // This failure comes out as an exception and not as a false return, since the encryption can
    // no longer be undone.
    EXPECT_EQ(ErrorText([&] { wallet->EncryptWallet(PASSPHRASE); }), "SetupDescriptorGeneration: writing descriptor master private key failed");
    WalletFixture::SetWritesFail(*wallet, false);
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
    EXPECT_TRUE(wallet->RunWithEncryptionKey([](const CKeyingMaterial& key) { return key.empty(); }));
    // The encryption itself committed; the failed set-up left no manager behind.
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::MASTER_KEY), 1u);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(wallet->m_spk_managers.size(), 8u);
}

TEST_F(WalletEncryptionTest, AFailedRewriteIsLoggedAndTheEncryptionStillSucceeds)
{
    MakeWalletWithKeys(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    // A blank wallet sets nothing up: the third signal is the lock just before the rewrite.
    kyxsignals::scoped_connection turn_writes_off{wallet->NotifyStatusChanged.connect([&](CWallet*) {
        // Set anew on each signal, so writes fail only from the third signal to the fourth. That
        // covers the rewrite and nothing before it, and the fourth signal restores them.
        WalletFixture::SetWritesFail(*wallet, m_status_signals == 3);
    })};
    LogCapture log;
    EXPECT_TRUE(wallet->EncryptWallet(PASSPHRASE));
    EXPECT_EQ(log.Count("[w] Warning: the wallet file could not be rewritten after encryption; old unencrypted keys may remain in it"), 1u);
    EXPECT_EQ(m_status_signals, 4);
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::MASTER_KEY), 1u);
}

} // namespace
} // namespace wallet
