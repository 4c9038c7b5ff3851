// listaddressgroupings after the wallet spent two of its addresses together, which no wallet RPC
// can do yet: a real descriptor wallet on a regtest chain builds the spend with CreateTransaction
// and commits it into the chain's real memory pool; the method is called through a wallet context.
#include <wallet/rpc/addresses.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <key_io.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <test/wallet/create_tx_wallet_test.h>
#include <tinyformat.h>
#include <univalue.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/recipient.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

class RpcGroupingsTest : public CreateTxWalletTest
{
protected:
    WalletContext context;

    void SetUp() override
    {
        CreateTxWalletTest::SetUp();
        ASSERT_TRUE(RegisterWallet(context, wallet));
    }
    void TearDown() override
    {
        std::lock_guard lock{context.wallets_mutex};
        context.wallets.clear();
    }

    UniValue Groupings()
    {
        JSONRPCRequest request;
        request.uri = "/wallet/w";
        request.context = &context;
        request.params = UniValue{UniValue::VARR};
        return listaddressgroupings().HandleRequest(request);
    }

    CTxDestination NewAddress(const std::string& label)
    {
        auto dest{wallet->GetNewDestination(OutputType::BECH32, label)};
        EXPECT_TRUE(dest);
        return dest ? *dest : CTxDestination{};
    }

    /** The entry as the method writes it: eight decimals, then the label when given. */
    static std::string Entry(const CTxDestination& dest, CAmount amount, const char* label = nullptr)
    {
        std::string text{tinyformat::FormatToString("[\"%s\",%d.%08d", EncodeDestination(dest), amount / COIN, amount % COIN)};
        if (label) text += tinyformat::FormatToString(",\"%s\"", label);
        return text + "]";
    }
};

TEST_F(RpcGroupingsTest, InputsSpentTogetherAndTheirChangeFormOneGroup)
{
    const CTxDestination a{NewAddress("")};
    const CTxDestination b{NewAddress("")};
    const CTxDestination d{NewAddress("kept")};
    const COutPoint from_a{Fund({COIN}, GetScriptForDestination(a)).front()};
    const COutPoint from_b{Fund({COIN}, GetScriptForDestination(b)).front()};
    Fund({2 * COIN}, GetScriptForDestination(d));

    CCoinControl coin_control;
    coin_control.m_add_inputs = false;
    coin_control.SelectInput(from_a);
    coin_control.SelectInput(from_b);
    const auto created{Create({CRecipient{OUTSIDE, COIN + COIN / 2, false}}, coin_control)};
    ASSERT_TRUE(created) << ErrorOf(created);
    ASSERT_TRUE(created->change_position);
    const CTxOut& change_out{created->transaction->vout.at(*created->change_position)};
    CTxDestination c;
    ASSERT_TRUE(ExtractDestination(change_out.scriptPubKey, c));

    wallet->fBroadcastTransactions = true;
    wallet->CommitTransaction(created->transaction, {}, {});
    {
        std::lock_guard lock{wallet->cs_wallet};
        const CWalletTx* committed{wallet->GetWalletTx(created->transaction->GetHash())};
        ASSERT_NE(committed, nullptr);
        // In the pool and the wallet's own: its change is trusted and counted.
        ASSERT_TRUE(committed->InMempool());
    }

    // The spent outputs count 0; each set and each group come in ascending destination order.
    const std::map<CTxDestination, std::string> entries{
        {a, Entry(a, 0, "")}, {b, Entry(b, 0, "")}, {c, Entry(c, change_out.nValue)}, {d, Entry(d, 2 * COIN, "kept")}};
    const std::set<std::set<CTxDestination>> groups{{a, b, c}, {d}};
    std::string expected{"["};
    for (const std::set<CTxDestination>& group : groups) {
        expected += expected.size() > 1 ? ",[" : "[";
        for (const CTxDestination& dest : group) expected += (dest == *group.begin() ? "" : ",") + entries.at(dest);
        expected += "]";
    }
    expected += "]";
    EXPECT_EQ(Groupings().Write(), expected);
}

} // namespace
} // namespace wallet
