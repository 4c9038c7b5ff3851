// Completing a caller's transaction on a funded wallet: its lock time, version, inputs and their
// scripts kept, foreign inputs sized from the caller's solving data, and the in-memory locks.
#include <wallet/spend.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <key.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/wallet/create_tx_wallet_test.h>
#include <wallet/coincontrol.h>
#include <wallet/recipient.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wallet {
namespace {

class FundTransactionTest : public CreateTxWalletTest
{
protected:
    // Half a coin, so given inputs of a tenth of a coin fall short and selection has to add the
    // whole-coin one.
    const std::vector<CRecipient> payment{CRecipient{OUTSIDE, COIN / 2, false}};

    // Hides the base fixture's Fund, which gives the wallet coins, so tests must call that one by
    // its qualified name.
    util::Result<CreatedTransactionResult> Fund(const CMutableTransaction& tx, bool lock_unspents = false, const CCoinControl& coin_control = {})
    {
        return FundTransaction(*wallet, tx, payment, std::nullopt, lock_unspents, coin_control);
    }

    std::vector<COutPoint> Locked()
    {
        std::lock_guard lock{wallet->cs_wallet};
        std::vector<COutPoint> locked;
        wallet->ListLockedOutpoints(locked);
        // Sorted so that the result does not depend on the order in which the wallet lists its
        // locks.
        std::sort(locked.begin(), locked.end());
        return locked;
    }
};

TEST_F(FundTransactionTest, KeepsTheGivenInputsLockTimeAndVersion)
{
    const std::vector<COutPoint> coins{CreateTxWalletTest::Fund({COIN / 10, COIN / 10, COIN})};
    CMutableTransaction given;
    given.version = 3;
    given.nLockTime = 0;
    // The inputs are given in the reverse of their funding order, each with its own sequence and
    // script, so a reordered input or a field reset to a default would fail the comparison below.
    given.vin.emplace_back(coins[1], CScript() << OP_1, 0xFFFFFFF0);
    given.vin.emplace_back(coins[0], CScript{}, 0xFFFFFFFD);
    given.vin[1].scriptWitness.stack = {{0x0a, 0x0b}};

    const auto funded{Fund(given)};
    ASSERT_TRUE(funded) << ErrorOf(funded);
    const CTransaction& tx{*funded->transaction};
    EXPECT_EQ(tx.version, 3u);
    EXPECT_EQ(tx.nLockTime, 0u);
    ASSERT_EQ(tx.vin.size(), 3u);
    for (size_t i = 0; i < given.vin.size(); ++i) {
        EXPECT_EQ(tx.vin[i].prevout, given.vin[i].prevout);
        EXPECT_EQ(tx.vin[i].nSequence, given.vin[i].nSequence);
        EXPECT_EQ(tx.vin[i].scriptSig, given.vin[i].scriptSig);
        EXPECT_EQ(tx.vin[i].scriptWitness.stack, given.vin[i].scriptWitness.stack);
    }
    // Added by selection, and left unsigned.
    EXPECT_EQ(tx.vin[2].prevout, coins[2]);
    EXPECT_TRUE(tx.vin[2].scriptSig.empty());
    EXPECT_TRUE(tx.vin[2].scriptWitness.IsNull());
    const CScript paid{GetScriptForDestination(OUTSIDE)};
    // Counted over all outputs rather than looked up by index, because the change output may stand
    // before or after the payment.
    EXPECT_EQ(std::count_if(tx.vout.begin(), tx.vout.end(), [&](const CTxOut& txout) { return txout.scriptPubKey == paid && txout.nValue == COIN / 2; }), 1);
}

TEST_F(FundTransactionTest, ForeignInputs)
{
    CKey key;
    // Compressed, as a version 0 witness key hash requires.
    key.MakeNewKey(true);
    const CPubKey pubkey{key.GetPubKey()};
    CMutableTransaction outside;
    outside.vin.emplace_back(Foreign(0xe0));
    outside.vout.emplace_back(COIN, GetScriptForDestination(WitnessV0KeyHash{pubkey}));
    const CTransaction held{outside};
    // Puts the output among the chain's coins, where funding can look it up although the wallet
    // does not own it.
    AddToCoinsTip(held, HEIGHT - 5);
    CreateTxWalletTest::Fund({COIN});

    CMutableTransaction given;
    given.vin.emplace_back(COutPoint{held.GetHash(), 0});
    // Without its key the wallet cannot size the input.
    EXPECT_EQ(ErrorOf(Fund(given)), "Not solvable pre-selected input " + given.vin[0].prevout.ToString());

    CCoinControl solving;
    // The public key alone is enough to size the signature; no private key is handed over, and
    // funding does not sign.
    solving.m_solving_provider.pubkeys.emplace(pubkey.GetID(), pubkey);
    const auto funded{Fund(given, false, solving)};
    ASSERT_TRUE(funded) << ErrorOf(funded);
    // The foreign coin covers the payment and the fee by itself, so the wallet's own coin is not
    // added.
    ASSERT_EQ(funded->transaction->vin.size(), 1u);
    EXPECT_EQ(funded->transaction->vin[0].prevout, given.vin[0].prevout);
    ASSERT_TRUE(funded->change_position);
    CCoinControl sizing{solving};
    // The expected fee comes from a separate size estimate, which needs the spent output as well
    // as the public key. At 2000 per 1000, a size of 200 would cost 400.
    sizing.SelectInput(given.vin[0].prevout).SetPrevOutput(held.vout[0]);
    EXPECT_EQ(funded->fee_paid, CFeeRate{2000}.GetFee(static_cast<int32_t>(Estimate(*funded->transaction, sizing).vsize)));

    // A coin the chain does not hold: nothing reserved, nothing locked.
    const CTxDestination next{NextChange()};
    CMutableTransaction missing;
    missing.vin.emplace_back(Foreign(0xe1));
    // Locking is asked for here, so the empty list below shows that a failed call locks nothing.
    EXPECT_EQ(ErrorOf(Fund(missing, /*lock_unspents=*/true, solving)), "Unable to find UTXO for external input");
    EXPECT_EQ(NextChange(), next);
    EXPECT_TRUE(Locked().empty());
}

TEST_F(FundTransactionTest, LocksInMemoryOnly)
{
    const std::vector<COutPoint> coins{CreateTxWalletTest::Fund({COIN / 10, COIN})};
    CMutableTransaction given;
    given.vin.emplace_back(coins[0]);
    const auto funded{Fund(given, /*lock_unspents=*/true)};
    ASSERT_TRUE(funded) << ErrorOf(funded);
    // The lock covers the caller's own input as well as the one selection added.
    EXPECT_EQ(Locked(), (std::vector<COutPoint>{coins.begin(), coins.end()}));

    // A lock written to the wallet's records would come back with this reload.
    fx.Reload(wallet);
    EXPECT_TRUE(Locked().empty());
}

} // namespace
} // namespace wallet
