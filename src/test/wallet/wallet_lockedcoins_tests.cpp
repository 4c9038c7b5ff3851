/*
 * Exercises how a wallet locks and unlocks outpoints, in memory and as records in its database.
 * Each test locks some outpoints, unlocks one or all of them or lets the object go, and then
 * compares up to three views: the list in memory, the stored record, and the list after a reload.
 * The last view shows what the records alone bring back, so it tells a temporary lock from a
 * persisted one. Locked() takes the wallet lock itself, so the tests call it after leaving their
 * own locked block.
 */
#include <wallet/wallet.h>

#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/hexbytes.h>
#include <test/util/sqlite_access.h>
#include <test/util/wallet_fixture.h>
#include <uint256.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace wallet {
namespace {

COutPoint Outpoint(unsigned char fill, uint32_t index)
{
    // The fill byte is repeated over all 32 bytes of the hash, so the value reads the same in
    // either byte order.
    return COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, fill)}), index};
}

// The fill bytes rise from 0x0a to 0x0c, so the outpoints sort as A, B, C. The expected lists and
// the test of a refused erase depend on that order.
const COutPoint A{Outpoint(0x0a, 0)};
const COutPoint B{Outpoint(0x0b, 1)};
const COutPoint C{Outpoint(0x0c, 2)};

std::pair<std::string, std::pair<Txid, uint32_t>> LockKey(const COutPoint& outpoint)
{
    // This has to match the stored key exactly, since it serves both to read a record and,
    // serialized, to name the row whose erasure is refused.
    return {DBKeys::LOCKED_UTXO, {outpoint.hash, outpoint.n}};
}

class WalletLockedCoinsTest : public ::testing::Test
{
protected:
    WalletFixture fx;
    std::shared_ptr<CWallet> wallet{fx.MakeWallet("w")};

    bool HasRecord(const COutPoint& outpoint)
    {
        // A missing record returns false before the value is checked. A record with another value
        // fails the test but still counts as present.
        uint8_t value{0};
        if (!wallet->Database().MakeBatch()->Read(LockKey(outpoint), value)) return false;
        EXPECT_EQ(value, '1');
        return true;
    }

    std::vector<COutPoint> Locked()
    {
        std::lock_guard lock{wallet->cs_wallet};
        std::vector<COutPoint> outpoints;
        wallet->ListLockedOutpoints(outpoints);
        return outpoints;
    }

    std::vector<COutPoint> LockedAfterReload()
    {
        fx.Reload(wallet);
        return Locked();
    }

    /** Erasing this outpoint's record fails from now on. */
    void RefuseErase(const COutPoint& outpoint)
    {
        // The trigger compares raw key bytes, so the key is serialized here and written into the
        // SQL as a hex literal. A TEMP trigger exists only on the connection that made it, which
        // is why it goes through the wallet's own one.
        DataStream key;
        key << LockKey(outpoint);
        ASSERT_EQ(SQLiteTestAccess::Exec(WalletFixture::Sqlite(*wallet), "CREATE TEMP TRIGGER refuse_erase BEFORE DELETE ON main.main WHEN old.key = X'" +
                                                                             ToHexText(key) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
                  SQLITE_OK);
    }
};

TEST_F(WalletLockedCoinsTest, TemporaryLocksEndWithTheWalletObject)
{
    {
        std::lock_guard lock{wallet->cs_wallet};
        // The wallet knows no transaction at all: locks never ask about ownership.
        ASSERT_EQ(wallet->GetWalletTx(A.hash), nullptr);
        EXPECT_TRUE(wallet->LockOutpoint(A, /*persist=*/false));
        // Repeating a lock succeeds and adds no second entry: the list below holds A once.
        EXPECT_TRUE(wallet->LockOutpoint(A, /*persist=*/false));
        EXPECT_TRUE(wallet->IsOutpointLocked(A));
        EXPECT_FALSE(wallet->IsOutpointLocked(B));
        // Unlocking an outpoint that was not locked also counts as success.
        EXPECT_TRUE(wallet->UnlockOutpoint(B));
    }
    EXPECT_EQ(Locked(), std::vector<COutPoint>{A});
    EXPECT_FALSE(HasRecord(A));
    EXPECT_TRUE(LockedAfterReload().empty());
}

TEST_F(WalletLockedCoinsTest, PersistedLocksSurviveAReloadUntilUnlocked)
{
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_TRUE(wallet->LockOutpoint(A, /*persist=*/true));
        EXPECT_TRUE(wallet->LockOutpoint(B, /*persist=*/true));
    }
    EXPECT_TRUE(HasRecord(A));
    // The reloaded wallet lists both in outpoint order.
    EXPECT_EQ(LockedAfterReload(), (std::vector<COutPoint>{A, B}));
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_TRUE(wallet->UnlockOutpoint(A));
        EXPECT_FALSE(wallet->IsOutpointLocked(A));
    }
    EXPECT_FALSE(HasRecord(A));
    EXPECT_EQ(LockedAfterReload(), std::vector<COutPoint>{B});
}

TEST_F(WalletLockedCoinsTest, ATemporaryLockMadePersistentIsErasedOnUnlock)
{
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_TRUE(wallet->LockOutpoint(A, /*persist=*/false));
        // The second call must write the record although A is already locked in memory.
        EXPECT_TRUE(wallet->LockOutpoint(A, /*persist=*/true));
        ASSERT_TRUE(HasRecord(A));
        EXPECT_TRUE(wallet->UnlockOutpoint(A));
    }
    // Left in place, the record would bring back a lock whose unlock was reported as done.
    EXPECT_FALSE(HasRecord(A));
    EXPECT_TRUE(LockedAfterReload().empty());
}

TEST_F(WalletLockedCoinsTest, UnlockAllErasesEveryRecord)
{
    {
        std::lock_guard lock{wallet->cs_wallet};
        // A has no record, so unlocking everything must cope with a lock that exists only in
        // memory.
        EXPECT_TRUE(wallet->LockOutpoint(A, /*persist=*/false));
        EXPECT_TRUE(wallet->LockOutpoint(B, /*persist=*/true));
        EXPECT_TRUE(wallet->LockOutpoint(C, /*persist=*/true));
        EXPECT_TRUE(wallet->UnlockAllOutpoints());
    }
    EXPECT_TRUE(Locked().empty());
    EXPECT_FALSE(HasRecord(B));
    EXPECT_FALSE(HasRecord(C));
    EXPECT_TRUE(LockedAfterReload().empty());
}

TEST_F(WalletLockedCoinsTest, AFailedEraseStopsUnlockAllYetEverythingIsUnlockedInMemory)
{
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_TRUE(wallet->LockOutpoint(A, /*persist=*/true));
        EXPECT_TRUE(wallet->LockOutpoint(B, /*persist=*/true));
        EXPECT_TRUE(wallet->LockOutpoint(C, /*persist=*/true));
        RefuseErase(B);
        // Records go in order: A is erased, B is refused, and the result is false because of B.
        EXPECT_FALSE(wallet->UnlockAllOutpoints());
        EXPECT_FALSE(wallet->IsOutpointLocked(A));
        EXPECT_FALSE(wallet->IsOutpointLocked(C));
    }
    EXPECT_TRUE(Locked().empty());
    EXPECT_FALSE(HasRecord(A));
    // C comes after the failure in map order and is not tried.
    EXPECT_TRUE(HasRecord(C));
    // The two surviving records lock B and C again, although both were unlocked in memory before
    // the reload.
    EXPECT_EQ(LockedAfterReload(), (std::vector<COutPoint>{B, C}));
}

TEST_F(WalletLockedCoinsTest, FailedWritesAndErasesShowOnlyInTheResult)
{
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_TRUE(wallet->LockOutpoint(B, /*persist=*/true));
        // From here both writing a record and erasing one fail, while the change in memory still
        // takes place.
        WalletFixture::SetWritesFail(*wallet, true);
        EXPECT_FALSE(wallet->LockOutpoint(A, /*persist=*/true));
        EXPECT_TRUE(wallet->IsOutpointLocked(A));
        EXPECT_FALSE(wallet->UnlockOutpoint(B));
        EXPECT_FALSE(wallet->IsOutpointLocked(B));
        WalletFixture::SetWritesFail(*wallet, false);
    }
    EXPECT_FALSE(HasRecord(A));
    // The reload turns both states round: A was locked without a record and is gone, B was
    // unlocked with its record left and is locked again.
    EXPECT_EQ(LockedAfterReload(), std::vector<COutPoint>{B});
}

} // namespace
} // namespace wallet
