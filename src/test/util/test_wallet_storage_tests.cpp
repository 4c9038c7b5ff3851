/*
 * Checks the temporary SQLite-backed wallet storage that key-manager tests run against. Each test
 * builds its own storage, so no state carries over from one test to the next. The flag test
 * compares the word in memory with the word read back from the database. The encryption test walks
 * one storage through a fixed sequence of states, and the top-up test reads back the recorded
 * calls.
 */
#include <test/util/test_wallet_storage.h>

#include <chainparams.h>
#include <test/util/sqlite_access.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {
namespace {

/** The stored "flags" word, read with the raw record interface; none when there is no record. */
std::optional<uint64_t> StoredFlags(WalletDatabase& database)
{
    // Reads through the database's own batch rather than WalletBatch, so the check does not rest
    // on the class that wrote the record.
    std::unique_ptr<DatabaseBatch> batch{database.MakeBatch()};
    DataStream key;
    key << DBKeys::FLAGS;
    DataStream value;
    if (!batch->ReadKey(std::move(key), value)) return std::nullopt;
    uint64_t flags;
    value >> flags;
    // Leftover bytes mean the record is longer than one 64-bit word. That counts as no flags, so a
    // comparison with an expected word fails instead of passing on a prefix.
    return value.empty() ? std::optional{flags} : std::nullopt;
}

class TestWalletStorageTest : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }
};

TEST_F(TestWalletStorageTest, IsARealSQLiteWalletWithTheGivenNameAndFlags)
{
    TestWalletStorage unnamed;
    EXPECT_EQ(unnamed.DisplayName(), "default wallet");
    EXPECT_EQ(unnamed.Database().Format(), "sqlite");
    EXPECT_TRUE(IsSQLiteFile(SQLiteDataFile(unnamed.Directory() / "wallet")));
    // The flags default to 0, and IsWalletFlagSet looks for any overlap with the mask, so this one
    // call covers all the known flags.
    EXPECT_FALSE(unnamed.IsWalletFlagSet(KNOWN_WALLET_FLAGS));

    TestWalletStorage named{"w1", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE};
    EXPECT_EQ(named.DisplayName(), "w1");
    EXPECT_TRUE(named.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
    // Any bit of the mask is enough.
    EXPECT_TRUE(named.IsWalletFlagSet(WALLET_FLAG_BLANK | WALLET_FLAG_DESCRIPTORS));
    EXPECT_FALSE(named.IsWalletFlagSet(WALLET_FLAG_BLANK));
    // Both storages are alive here and both name their file "wallet", so only separate directories
    // keep them apart.
    EXPECT_NE(named.Directory(), unnamed.Directory());
}

TEST_F(TestWalletStorageTest, ClearBlankFlagWritesTheRecordOrThrowsAndKeepsTheBit)
{
    // An unknown lower bit travels with the word, as the wallet keeps it.
    const uint64_t created{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK | 0x80000000};
    TestWalletStorage storage{"w1", created};
    {
        WalletBatch batch{storage.Database()};
        // The constructor sets the flags in memory only; this write gives the database the same
        // starting word, blank bit included.
        ASSERT_TRUE(batch.WriteWalletFlagsRecord(created));
        storage.ClearBlankFlag(batch);
    }
    EXPECT_EQ(storage.Flags(), WALLET_FLAG_DESCRIPTORS | 0x80000000);
    EXPECT_EQ(StoredFlags(storage.Database()), WALLET_FLAG_DESCRIPTORS | 0x80000000);

    // SetFlags changes memory only, so the blank bit is now set in memory and clear in the record.
    // The last check relies on that difference to show that the failed write left the record
    // alone.
    storage.SetFlags(created);
    ASSERT_EQ(SQLiteTestAccess::Exec(storage.SQLite(), "PRAGMA query_only = ON"), SQLITE_OK);
    {
        WalletBatch batch{storage.Database()};
        try {
            storage.ClearBlankFlag(batch);
            // Reached only when ClearBlankFlag returns normally; without this line a missing
            // exception would go unnoticed here.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "UnsetWalletFlagWithDB: writing wallet flags failed");
        }
    }
    // ClearBlankFlag clears the bit before it writes, then puts it back from the earlier word when
    // the write fails, so the whole word is as it was.
    EXPECT_EQ(storage.Flags(), created);
    EXPECT_TRUE(storage.IsWalletFlagSet(WALLET_FLAG_BLANK));
    ASSERT_EQ(SQLiteTestAccess::Exec(storage.SQLite(), "PRAGMA query_only = OFF"), SQLITE_OK);
    EXPECT_EQ(StoredFlags(storage.Database()), WALLET_FLAG_DESCRIPTORS | 0x80000000);
}

TEST_F(TestWalletStorageTest, EncryptionStatesAndTheKeyHandedOver)
{
    TestWalletStorage storage;
    const CKeyingMaterial key(32, 0x5a);
    // Optional, so that a function that was not called (none) differs from one called with an
    // empty key.
    std::optional<CKeyingMaterial> handed;
    const auto take_key{[&](const CKeyingMaterial& material) {
        // The wallet lock is held while the key is in use.
        EXPECT_TRUE(storage.cs_wallet.IsHeldByCurrentThread());
        handed = material;
        return true;
    }};

    struct Step {
        std::string name;
        std::function<void()> change;
        bool has_master_keys;
        bool locked;
        std::optional<CKeyingMaterial> key_seen;
    };
    // The steps act on one storage and build on each other: "unlocked again" gets its key from the
    // SetEncryptionKey call two steps earlier.
    const std::vector<Step> steps{
        {"unencrypted", [] {}, false, false, CKeyingMaterial{}},
        {"encrypted and unlocked", [&] { storage.SetMasterKeys({{1, CMasterKey{}}}); storage.SetEncryptionKey(key); }, true, false, key},
        {"locked", [&] { storage.Lock(); }, true, true, CKeyingMaterial{}},
        {"unlocked again", [&] { storage.Unlock(); }, true, false, key},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(storage.HasMasterKeys(), step.has_master_keys) << step.name;
        EXPECT_EQ(storage.IsEncryptedAndLocked(), step.locked) << step.name;
        // Cleared so that the key of the step before cannot satisfy this one.
        handed.reset();
        EXPECT_TRUE(storage.RunWithEncryptionKey(take_key)) << step.name;
        // The function is called in the unencrypted and locked states too, with an empty key, so
        // those steps expect an empty vector and not none.
        EXPECT_EQ(handed, step.key_seen) << step.name;
    }
    EXPECT_FALSE(storage.cs_wallet.IsHeldByCurrentThread());
    // The function's answer is the operation's answer.
    EXPECT_FALSE(storage.RunWithEncryptionKey([](const CKeyingMaterial&) { return false; }));
}

TEST_F(TestWalletStorageTest, TopUpsAreRecordedInOrder)
{
    TestWalletStorage storage;
    // Serves only to give two distinct addresses: OnScriptsToppedUp stores the pointer and does
    // not use the manager.
    class Manager : public ScriptPubKeyMan
    {
    public:
        using ScriptPubKeyMan::ScriptPubKeyMan;
    };
    Manager first{storage};
    Manager second{storage};
    const std::set<CScript> one{CScript{} << OP_1};
    const std::set<CScript> two{CScript{} << OP_2, CScript{} << OP_3};
    storage.OnScriptsToppedUp(std::vector<CScript>(one.begin(), one.end()), &first);
    storage.OnScriptsToppedUp(std::vector<CScript>(two.begin(), two.end()), &second);
    // A call without scripts is recorded as well, so the list counts calls, not scripts.
    storage.OnScriptsToppedUp({}, &first);

    const std::vector<TestWalletStorage::TopUpCall> calls{storage.TopUps()};
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].scripts, one);
    EXPECT_EQ(calls[0].manager, &first);
    EXPECT_EQ(calls[1].scripts, two);
    EXPECT_EQ(calls[1].manager, &second);
    EXPECT_TRUE(calls[2].scripts.empty());
    EXPECT_EQ(calls[2].manager, &first);
}

} // namespace
} // namespace wallet
