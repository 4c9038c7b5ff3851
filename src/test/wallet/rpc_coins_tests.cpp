// The output-lock methods where the wallet file refuses a write or an erase, which a node's RPC
// cannot bring about: a temporary SQLite trigger on the real wallet database refuses exactly one
// record's insert or delete. Real regtest chain, real SQLite wallets.
#include <wallet/rpc/coins.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <streams.h>
#include <test/util/sqlite_access.h>
#include <test/util/wallet_fixture.h>
#include <test/wallet/rpc_call_fixture.h>
#include <univalue.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

class RpcCoinsTest : public RpcCallTest
{
protected:
    void SetUp() override
    {
        wallet = Create("w", CreateOptions());
        ASSERT_TRUE(wallet) << error.original;
        // The test chain's blocks are dated long before the wallet was made.
        wallet->m_birth_time = 0;
        const util::Result<CTxDestination> dest{wallet->GetNewDestination(OutputType::BECH32, "")};
        ASSERT_TRUE(dest);
        for (int i = 0; i < 2; ++i) coins.emplace_back(Mine(GetScriptForDestination(*dest)).vtx[0]->GetHash(), 0);
    }

    static std::string Json(const std::vector<COutPoint>& outpoints)
    {
        std::string text{"["};
        for (const COutPoint& outpoint : outpoints) {
            if (text.size() > 1) text += ",";
            text += "{\"txid\":\"" + outpoint.hash.ToUint256().ToHex() + "\",\"vout\":" + std::to_string(outpoint.n) + "}";
        }
        return text + "]";
    }

    static std::vector<COutPoint> Sorted(std::vector<COutPoint> outpoints)
    {
        std::sort(outpoints.begin(), outpoints.end());
        return outpoints;
    }

    /** From now on the wallet file refuses the given operation on this outpoint's lock record. */
    void RefuseRecord(const COutPoint& outpoint, const std::string& operation)
    {
        DataStream key;
        key << std::make_pair(DBKeys::LOCKED_UTXO, std::make_pair(outpoint.hash, outpoint.n));
        const std::string row{operation == "INSERT" ? "NEW" : "OLD"};
        const std::string sql{"CREATE TEMP TRIGGER refuse_" + operation + " BEFORE " + operation + " ON main WHEN " + row +
                              ".key = x'" + HexEncode(std::span{reinterpret_cast<const uint8_t*>(key.data()), key.size()}) +
                              "' BEGIN SELECT RAISE(ABORT, 'refused'); END"};
        ASSERT_EQ(SQLiteTestAccess::Exec(WalletFixture::Sqlite(*wallet), sql), SQLITE_OK);
    }

    std::string Locked() { return Call(&listlockunspent, "[]").Write(); }
    std::string LockedAfterReload()
    {
        Unload(std::move(wallet));
        wallet = Load("w");
        if (!wallet) throw std::runtime_error{"not loaded: " + error.original};
        return Locked();
    }

    std::shared_ptr<CWallet> wallet;
    std::vector<COutPoint> coins;
};

TEST_F(RpcCoinsTest, AFailedLockWriteKeepsTheEarlierLock)
{
    RefuseRecord(coins[1], "INSERT");
    EXPECT_EQ(CallError(&lockunspent, "[false," + Json(coins) + ",true]"), std::make_pair(-4, std::string{"Locking coin failed"}));
    // The refused one is in memory all the same; only the first has its record.
    EXPECT_EQ(Locked(), Json(Sorted(coins)));
    EXPECT_EQ(LockedAfterReload(), Json({coins[0]}));
}

TEST_F(RpcCoinsTest, AFailedEraseUnlocksInMemoryOnly)
{
    ASSERT_TRUE(Call(&lockunspent, "[false," + Json({coins[0]}) + ",true]").GetBool());
    RefuseRecord(coins[0], "DELETE");
    EXPECT_EQ(CallError(&lockunspent, "[true," + Json({coins[0]}) + "]"), std::make_pair(-4, std::string{"Unlocking coin failed"}));
    EXPECT_EQ(Locked(), "[]");
    EXPECT_EQ(LockedAfterReload(), Json({coins[0]}));
}

TEST_F(RpcCoinsTest, AFailedEraseInUnlockAllStillEmptiesMemory)
{
    ASSERT_TRUE(Call(&lockunspent, "[false," + Json(coins) + ",true]").GetBool());
    // The first record in map order: the erasures stop there, so both records stay.
    RefuseRecord(Sorted(coins).front(), "DELETE");
    EXPECT_EQ(CallError(&lockunspent, "[true]"), std::make_pair(-4, std::string{"Unlocking coins failed"}));
    EXPECT_EQ(Locked(), "[]");
    EXPECT_EQ(LockedAfterReload(), Json(Sorted(coins)));
}

} // namespace
} // namespace wallet
