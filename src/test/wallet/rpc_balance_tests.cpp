// The balance and received-amount methods after the wallet spent coins itself, which needs the
// wallet's own transaction building: a real descriptor wallet on a regtest chain builds each spend
// with CreateTransaction and commits it into the chain's real memory pool; the methods are called
// through a wallet context as the "/wallet/w" endpoint would.
#include <wallet/rpc/coins.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <rpc/util.h>
#include <test/wallet/create_tx_wallet_test.h>
#include <test/wallet/rpc_call_fixture.h>
#include <univalue.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/recipient.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {
namespace {

class RpcBalanceTest : public CreateTxWalletTest
{
protected:
    WalletContext context;

    void SetUp() override
    {
        CreateTxWalletTest::SetUp();
        ASSERT_TRUE(RegisterWallet(context, wallet));
        wallet->fBroadcastTransactions = true;
    }
    void TearDown() override
    {
        std::lock_guard lock{context.wallets_mutex};
        context.wallets.clear();
    }

    UniValue Call(RPCMethod (*definition)(), const std::string& params) { return CallForWalletW(definition, context, params); }
    std::string Balance(const std::string& params) { return Call(&getbalance, params).Write(); }
    std::string Mine() { return Call(&getbalances, "[]")["mine"].Write(); }
    std::string Received(const CTxDestination& dest, int min_depth)
    {
        return Call(&getreceivedbyaddress, "[\"" + EncodeDestination(dest) + "\"," + std::to_string(min_depth) + "]").Write();
    }

    CTxDestination NewAddress()
    {
        auto dest{wallet->GetNewDestination(OutputType::BECH32, "")};
        if (!dest) throw std::runtime_error{"no address"};
        return *dest;
    }

    /** Spends exactly these coins to the recipient and commits the spend into the pool; its change. */
    CAmount Spend(const std::vector<COutPoint>& coins, const CTxDestination& to, CAmount value)
    {
        CCoinControl coin_control;
        coin_control.m_add_inputs = false;
        for (const COutPoint& coin : coins) coin_control.SelectInput(coin);
        const auto created{Create({CRecipient{to, value, false}}, coin_control)};
        if (!created) throw std::runtime_error{ErrorOf(created)};
        wallet->CommitTransaction(created->transaction, {}, {});
        std::lock_guard lock{wallet->cs_wallet};
        const CWalletTx* committed{wallet->GetWalletTx(created->transaction->GetHash())};
        if (!committed || !committed->InMempool()) throw std::runtime_error{"spend not in the pool"};
        return created->change_position ? created->transaction->vout.at(*created->change_position).nValue : 0;
    }

    static std::string Amount(CAmount amount) { return AmountToUniValue(amount).Write(); }
    static std::string Buckets(CAmount trusted, CAmount untrusted_pending, CAmount immature)
    {
        return "{\"trusted\":" + Amount(trusted) + ",\"untrusted_pending\":" + Amount(untrusted_pending) +
               ",\"immature\":" + Amount(immature) + "}";
    }
};

TEST_F(RpcBalanceTest, TheWalletsOwnUnconfirmedChangeIsTrustedOnlyAtDepthZeroAndWhileSpendingItIsAllowed)
{
    const COutPoint coin{FundOne(5 * COIN)};
    EXPECT_EQ(Balance("[]"), Amount(5 * COIN));
    const CAmount change{Spend({coin}, OUTSIDE, COIN)};
    ASSERT_GT(change, 0);

    EXPECT_EQ(Balance("[]"), Amount(change));
    EXPECT_EQ(Balance("[\"*\", 0]"), Amount(change));
    EXPECT_EQ(Balance("[\"*\", 1]"), Amount(0));
    EXPECT_EQ(Mine(), Buckets(change, 0, 0));

    // Not trusted any more, the change is pending like a payment from outside.
    wallet->m_spend_unconfirmed_change = false;
    EXPECT_EQ(Balance("[\"*\", 0]"), Amount(0));
    EXPECT_EQ(Mine(), Buckets(0, change, 0));
}

TEST_F(RpcBalanceTest, OutputsOnAnAddressSpentFromAreUsedAndLeftOutUnlessAskedFor)
{
    const CTxDestination reused{NewAddress()};
    const CScript reused_script{GetScriptForDestination(reused)};
    const COutPoint first{Fund({COIN}, reused_script).front()};
    Fund({2 * COIN}, reused_script);
    FundOne(4 * COIN);

    // Without the flag there is no "used" bucket, and asking to leave used outputs out is an error.
    EXPECT_EQ(Mine(), Buckets(7 * COIN, 0, 0));
    const std::string no_flag{"wallet does not have the \"avoid reuse\" feature enabled"};
    try {
        Call(&getbalance, "[\"*\", 0, false, true]");
        ADD_FAILURE() << "avoid_reuse true accepted";
    } catch (const UniValue& error) {
        EXPECT_EQ(error["code"].GetInt<int>(), -4);
        EXPECT_EQ(error["message"].GetStr(), no_flag);
    }

    wallet->SetFlagAndSave(WALLET_FLAG_AVOID_REUSE);
    const CAmount change{Spend({first}, OUTSIDE, COIN / 2)};
    ASSERT_GT(change, 0);

    // The 2 left on the spent-from address are "used", and in no other bucket.
    EXPECT_EQ(Mine(), "{\"trusted\":" + Amount(4 * COIN + change) + ",\"untrusted_pending\":" + Amount(0) +
                          ",\"immature\":" + Amount(0) + ",\"used\":" + Amount(2 * COIN) + "}");
    EXPECT_EQ(Balance("[]"), Amount(4 * COIN + change));
    EXPECT_EQ(Balance("[\"*\", 0, false, true]"), Amount(4 * COIN + change));
    EXPECT_EQ(Balance("[\"*\", 0, false, false]"), Amount(6 * COIN + change));
    EXPECT_EQ(Balance("[\"*\", 0, false, null]"), Amount(4 * COIN + change));
}

TEST_F(RpcBalanceTest, ReceivedAmountsStillCountOnceSpentAndCountPaymentsToOneself)
{
    const CTxDestination paid{NewAddress()};
    const CTxDestination own{NewAddress()};
    std::vector<COutPoint> coins{Fund({COIN, 2 * COIN}, GetScriptForDestination(paid))};
    coins.push_back(Fund({COIN / 2}, GetScriptForDestination(paid)).front());
    EXPECT_EQ(Received(paid, 1), Amount(3 * COIN + COIN / 2));
    EXPECT_EQ(Received(own, 0), Amount(0));

    // The wallet spends all three and pays one of its own addresses.
    Spend(coins, own, 3 * COIN);
    EXPECT_EQ(Call(&getbalance, "[\"*\", 1]").Write(), Amount(0));
    EXPECT_EQ(Received(paid, 1), Amount(3 * COIN + COIN / 2));
    EXPECT_EQ(Received(paid, 0), Amount(3 * COIN + COIN / 2));
    EXPECT_EQ(Received(own, 1), Amount(0));
    EXPECT_EQ(Received(own, 0), Amount(3 * COIN));
}

} // namespace
} // namespace wallet
