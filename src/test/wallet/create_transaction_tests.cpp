// Building transactions from recipients on a funded wallet: the entry, fee-rate and balance
// errors, change placement and its address, the fee and fee subtraction, inputs, sequences and
// lock time, the size, fee and pool limits, the grouped comparison and the log lines. Signed
// results are checked against the pool's acceptance.
#include <wallet/spend.h>

#include <addresstype.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <policy/virtual_size.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/log_capture.h>
#include <test/wallet/coinselection_driver_chain.h>
#include <test/wallet/create_tx_wallet_test.h>
#include <util/moneystr.h>
#include <wallet/coincontrol.h>
#include <wallet/recipient.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

constexpr uint32_t RBF_SEQUENCE{0xFFFFFFFD};
constexpr uint32_t NON_RBF_SEQUENCE{0xFFFFFFFE};

/** Sets an option for the test's lifetime. */
class OptionSet
{
public:
    OptionSet(const char* name, const char* value) : m_name{name} { globalArgs.ForceSetOption(name, value); }
    ~OptionSet()
    {
        globalArgs.WithSettingsStore([this](common::SettingsStore& store) { store.forced_values.erase(m_name.substr(1)); });
    }

private:
    std::string m_name;
};

class CreateTransactionTest : public CreateTxWalletTest
{
protected:
    static CRecipient Pay(CAmount amount, bool subtract_fee = false) { return CRecipient{OUTSIDE, amount, subtract_fee}; }

    /** Only the coin given is spent. */
    static CCoinControl OnlyCoin(const COutPoint& coin)
    {
        CCoinControl coin_control;
        coin_control.m_add_inputs = false;
        coin_control.SelectInput(coin);
        return coin_control;
    }

    /** A fresh coin paid to the wallet at 1 zlet/vB, below the builds' 2, into the pool, and
     *  recorded in the wallet as state says: its output to the wallet. */
    std::optional<COutPoint> CheapPooledParent(const TxState& recorded)
    {
        const COutPoint coin{FundOne(COIN)};
        CTxDestination self;
        ExtractDestination(Receiving(), self);
        CCoinControl cheap{OnlyCoin(coin)};
        cheap.m_fee_rate = CFeeRate{1000};
        const auto parent{Create({CRecipient{self, COIN, true}}, cheap)};
        if (!parent || TestAccept(parent->transaction, /*test_accept=*/false).m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
            ADD_FAILURE() << "the parent was not made: " << ErrorOf(parent);
            return std::nullopt;
        }
        std::lock_guard lock{wallet->cs_wallet};
        if (!wallet->AddToWallet(parent->transaction, recorded)) return std::nullopt;
        return COutPoint{parent->transaction->GetHash(), 0};
    }

    std::set<COutPoint> Inputs(const CTransaction& tx)
    {
        std::set<COutPoint> inputs;
        for (const CTxIn& txin : tx.vin) inputs.insert(txin.prevout);
        return inputs;
    }
};

TEST_F(CreateTransactionTest, EntryAndParameterErrors)
{
    // An empty wallet: the dust test comes before any selection.
    EXPECT_EQ(ErrorOf(Create({Pay(100)})), "Transaction amount too small");
    EXPECT_EQ(ErrorOf(Create({})), "Transaction must have at least one recipient");
    EXPECT_EQ(ErrorOf(Create({Pay(COIN), Pay(-1)})), "Transaction amounts must not be negative");

    FundOne(COIN);
    struct Case {
        int weight;
        bool in_range;
    };
    for (const Case& c : {Case{259, false}, Case{260, true}, Case{400000, true}, Case{400001, false}}) {
        CCoinControl coin_control;
        coin_control.m_max_tx_weight = c.weight;
        const auto result{Create({Pay(COIN / 10)}, coin_control)};
        const bool range_error{ErrorOf(result) == "Maximum transaction weight must be between 260 and 400000"};
        EXPECT_EQ(range_error, !c.in_range) << c.weight << ": " << ErrorOf(result);
    }
    CCoinControl coin_control;
    coin_control.m_max_tx_weight = 400000;
    EXPECT_TRUE(Create({Pay(COIN / 10)}, coin_control));
}

TEST_F(CreateTransactionTest, FeeRateErrors)
{
    FundOne(COIN);
    CCoinControl low;
    low.m_fee_rate = CFeeRate{500};
    EXPECT_EQ(ErrorOf(Create({Pay(COIN / 10)}, low)),
              "Fee rate (0.500 zlet/vB) is lower than the minimum fee rate setting (1.000 zlet/vB).\n"
              "Consider modifying -mintxfee (1.000 zlet/vB) or -minrelaytxfee (0.100 zlet/vB).");

    wallet->m_fallback_feerate = CFeeRate{0};
    wallet->m_fallback_fee_allowed = false;
    EXPECT_EQ(ErrorOf(Create({Pay(COIN / 10)})), "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee.");

    // Every rate 0: nothing to pay and no input asked for.
    wallet->m_fallback_fee_allowed = true;
    wallet->m_min_tx_feerate = CFeeRate{0};
    const CRecipient data{CNoDestination{CScript() << OP_RETURN << std::vector<unsigned char>{1, 2, 3}}, 0, false};
    EXPECT_EQ(ErrorOf(Create({data})), "Transaction requires one destination of non-zero value, a non-zero feerate, or a pre-selected input");
}

TEST_F(CreateTransactionTest, BalanceErrors)
{
    const COutPoint coin{FundOne(10'000)};
    EXPECT_EQ(ErrorOf(Create({Pay(50'000)})), "Insufficient funds");

    // The coins cover the payment, but not once spending them costs a fee.
    const CAmount not_input_fee{CFeeRate{2000}.GetFee(10 + 1 + 31)};
    EXPECT_EQ(ErrorOf(Create({Pay(10'000)})),
              "The total exceeds your balance when the " + FormatAmount(not_input_fee) + " transaction fee is included.");

    // The driver's own text passes unchanged.
    FundOne(COIN);
    EXPECT_EQ(ErrorOf(Create({Pay(50'000)}, OnlyCoin(coin))),
              "The preselected coins total amount does not cover the transaction target. Please allow other inputs to be automatically "
              "selected or include more coins manually");
}

TEST_F(CreateTransactionTest, ChangePositionAndAddress)
{
    const COutPoint coin{FundOne(COIN)};
    const CTxDestination reserved{NextChange()};

    const auto last{Create({Pay(COIN / 10), Pay(COIN / 5)}, {}, 2)};
    ASSERT_TRUE(last) << ErrorOf(last);
    ASSERT_EQ(last->change_position, 2u);
    ASSERT_EQ(last->transaction->vout.size(), 3u);
    EXPECT_EQ(last->transaction->vout[2].scriptPubKey, GetScriptForDestination(reserved));
    ExpectAccepted(last->transaction);
    // Kept: the next reservation hands out another address.
    const CTxDestination next{NextChange()};
    EXPECT_NE(next, reserved);

    EXPECT_EQ(ErrorOf(Create({Pay(COIN / 10), Pay(COIN / 5)}, {}, 3)), "Transaction change output index out of range");
    // Every failure gives the address back.
    EXPECT_EQ(ErrorOf(Create({Pay(50 * COIN)})), "Insufficient funds");
    EXPECT_EQ(NextChange(), next);

    // The whole coin, fee subtracted: no change, so the given position is dropped; the address is kept all the same.
    const auto changeless{Create({Pay(COIN, /*subtract_fee=*/true)}, OnlyCoin(coin), 0)};
    ASSERT_TRUE(changeless) << ErrorOf(changeless);
    EXPECT_FALSE(changeless->change_position);
    EXPECT_EQ(changeless->transaction->vout.size(), 1u);
    ExpectAccepted(changeless->transaction);
    EXPECT_NE(NextChange(), next);

    std::set<unsigned int> positions;
    for (int run = 0; run < 200 && positions.size() < 3; ++run) {
        const auto drawn{Create({Pay(COIN / 10), Pay(COIN / 5)})};
        ASSERT_TRUE(drawn && drawn->change_position);
        positions.insert(*drawn->change_position);
    }
    EXPECT_EQ(positions, (std::set<unsigned int>{0, 1, 2}));
}

TEST_F(CreateTransactionTest, FeeMatchesTheEstimate)
{
    Fund({COIN, COIN / 2, COIN / 4});
    const auto with_change{Create({Pay(COIN)})};
    ASSERT_TRUE(with_change) << ErrorOf(with_change);
    ASSERT_TRUE(with_change->change_position);
    const SignedTxSize estimate{Estimate(*with_change->transaction)};
    // Confirmed coins carry no bump fee.
    EXPECT_EQ(with_change->fee_paid, CFeeRate{2000}.GetFee(static_cast<int32_t>(estimate.vsize)));
    EXPECT_LE(TransactionVirtualSize(*with_change->transaction, 0, 0), estimate.vsize);
    ExpectAccepted(with_change->transaction);

    // Paying exactly a selection is changeless; the small surplus stays in the fee.
    const COutPoint coin{FundOne(100'000)};
    const auto changeless{Create({Pay(99'000)}, OnlyCoin(coin))};
    ASSERT_TRUE(changeless) << ErrorOf(changeless);
    EXPECT_FALSE(changeless->change_position);
    EXPECT_EQ(changeless->fee_paid, 1'000);
    EXPECT_GE(changeless->fee_paid, CFeeRate{2000}.GetFee(static_cast<int32_t>(Estimate(*changeless->transaction).vsize)));
    ExpectAccepted(changeless->transaction);
}

TEST_F(CreateTransactionTest, FeeIncludesTheAncestryBump)
{
    const std::optional<COutPoint> unconfirmed{CheapPooledParent(TxStateInMempool{})};
    ASSERT_TRUE(unconfirmed);
    const std::optional<CAmount> bump{fx.chain->combinedBumpFee({*unconfirmed}, CFeeRate{2000})};
    ASSERT_TRUE(bump);
    ASSERT_GT(*bump, 0);

    const auto child{Create({Pay(COIN / 2)}, OnlyCoin(*unconfirmed))};
    ASSERT_TRUE(child) << ErrorOf(child);
    ASSERT_TRUE(child->change_position);
    EXPECT_EQ(child->fee_paid, CFeeRate{2000}.GetFee(static_cast<int32_t>(Estimate(*child->transaction).vsize)) + *bump);
    ExpectAccepted(child->transaction);
}

TEST_F(CreateTransactionTest, FeeCoversAPooledParentTheWalletCountsAsConfirmed)
{
    // The parent's block was disconnected and the parent went back to the pool, and the wallet has
    // not heard yet: its record still says confirmed. A payment chosen from its coin pays for it.
    const int height{HEIGHT - 1};
    const std::optional<COutPoint> pooled{CheapPooledParent(TxStateConfirmed{tip->GetAncestor(height)->GetBlockHash(), height, 1})};
    ASSERT_TRUE(pooled);
    const std::optional<CAmount> bump{fx.chain->combinedBumpFee({*pooled}, CFeeRate{2000})};
    ASSERT_TRUE(bump);
    ASSERT_GT(*bump, 0);

    // Chosen by the wallet, not named: the coin's own record decides nothing about its bump fee.
    const auto child{Create({Pay(COIN / 2)})};
    ASSERT_TRUE(child) << ErrorOf(child);
    ASSERT_EQ(Inputs(*child->transaction), std::set<COutPoint>{*pooled});
    EXPECT_EQ(child->fee_paid, CFeeRate{2000}.GetFee(static_cast<int32_t>(Estimate(*child->transaction).vsize)) + *bump);
    ExpectAccepted(child->transaction);
}

TEST_F(CreateTransactionTest, ParentBackInThePoolDuringTheBuildIsPaidFor)
{
    // Confirmed and outside the pool while the coins are collected; a block disconnected before
    // the build ends puts it back at 1 zlet/vB, below the payment's 2.
    const COutPoint coin{FundOne(COIN)};
    CTxDestination self;
    ExtractDestination(Receiving(), self);
    CCoinControl cheap{OnlyCoin(coin)};
    cheap.m_fee_rate = CFeeRate{1000};
    const auto parent{Create({CRecipient{self, COIN, true}}, cheap)};
    ASSERT_TRUE(parent) << ErrorOf(parent);
    const COutPoint parent_coin{parent->transaction->GetHash(), 0};
    {
        std::lock_guard lock{wallet->cs_wallet};
        ASSERT_NE(wallet->AddToWallet(parent->transaction, TxStateConfirmed{tip->GetBlockHash(), HEIGHT, 1}), nullptr);
    }
    ForwardingChain forwarding{wallet->chain()};
    interfaces::Chain* const real{wallet->m_chain};
    wallet->m_chain = &forwarding;
    const auto back_to_pool{[&] {
        if (pool->exists(parent->transaction->GetHash())) return;
        EXPECT_EQ(TestAccept(parent->transaction, /*test_accept=*/false).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    }};

    forwarding.on_limits_check = back_to_pool;
    LogCapture log;
    const auto child{Create({Pay(COIN / 2)}, OnlyCoin(parent_coin))};
    forwarding.on_limits_check = nullptr;
    ASSERT_TRUE(child) << ErrorOf(child);
    EXPECT_EQ(log.Count("CreateTransaction: input transaction " + parent_coin.hash.ToString() + " is in the mempool again; building again"), 1u);
    const std::optional<CAmount> bump{fx.chain->combinedBumpFee({parent_coin}, CFeeRate{2000})};
    ASSERT_TRUE(bump);
    ASSERT_GT(*bump, 0);
    EXPECT_EQ(child->fee_paid, CFeeRate{2000}.GetFee(static_cast<int32_t>(Estimate(*child->transaction).vsize)) + *bump);
    EXPECT_TRUE(child->parents_outside_pool.empty());
    ExpectAccepted(child->transaction);

    // Out of the pool at every build's start, back in at its end: the builder gives up.
    forwarding.on_dust_rate_query = [&] {
        std::lock_guard lock{cs_main};
        std::lock_guard pool_lock{pool->m_pool_mutex};
        pool->EraseRecursive(*parent->transaction, MemPoolRemovalReason::REORG);
    };
    forwarding.on_limits_check = back_to_pool;
    const auto unsettled{Create({Pay(COIN / 2)}, OnlyCoin(parent_coin))};
    wallet->m_chain = real;
    ASSERT_FALSE(unsettled);
    EXPECT_EQ(ErrorOf(unsettled), "The unconfirmed transactions the inputs depend on kept changing in the mempool; try again");
    EXPECT_EQ(log.Count("is in the mempool again; building again"), 1u + 5u);
}

TEST_F(CreateTransactionTest, SubtractFeeFromAmounts)
{
    const CAmount value{3'000'000};
    const COutPoint coin{FundOne(value)};
    const std::vector<CRecipient> three{Pay(1'000'000, true), Pay(1'000'000, true), Pay(1'000'000, true)};
    // The size of the changeless spend, then a rate that makes its fee exactly 100.
    const auto probe{Create(three, OnlyCoin(coin))};
    ASSERT_TRUE(probe) << ErrorOf(probe);
    const int64_t vsize{Estimate(*probe->transaction).vsize};
    CCoinControl exact{OnlyCoin(coin)};
    exact.m_fee_rate = CFeeRate{100, static_cast<int32_t>(vsize)};
    exact.m_override_fee_rate = true;
    const auto shared{Create(three, exact)};
    ASSERT_TRUE(shared) << ErrorOf(shared);
    EXPECT_EQ(shared->fee_paid, 100);
    std::vector<CAmount> reductions;
    for (const CTxOut& txout : shared->transaction->vout) reductions.push_back(1'000'000 - txout.nValue);
    EXPECT_EQ(reductions, (std::vector<CAmount>{34, 33, 33}));
    ExpectAccepted(shared->transaction);

    // A change output before the flagged recipients keeps its value: they pay the whole fee.
    const auto with_change{Create({Pay(1'000'000, true), Pay(1'000'000, true)}, OnlyCoin(coin), 0)};
    ASSERT_TRUE(with_change) << ErrorOf(with_change);
    ASSERT_EQ(with_change->change_position, 0u);
    const std::vector<CTxOut>& vout{with_change->transaction->vout};
    EXPECT_EQ(vout[0].nValue, value - 2'000'000);
    EXPECT_EQ(2'000'000 - vout[1].nValue - vout[2].nValue, with_change->fee_paid);
    EXPECT_EQ(with_change->fee_paid, CFeeRate{2000}.GetFee(static_cast<int32_t>(Estimate(*with_change->transaction).vsize)));
    EXPECT_LE(vout[2].nValue - vout[1].nValue, 1);
    ExpectAccepted(with_change->transaction);

    // Overpaid without change: the surplus goes to the recipients, the fee stays the fee needed.
    const auto raised{Create({Pay(value - 500, true)}, OnlyCoin(coin))};
    ASSERT_TRUE(raised) << ErrorOf(raised);
    EXPECT_FALSE(raised->change_position);
    const CAmount needed{CFeeRate{2000}.GetFee(static_cast<int32_t>(Estimate(*raised->transaction).vsize))};
    EXPECT_EQ(raised->fee_paid, needed);
    EXPECT_EQ(raised->transaction->vout[0].nValue, value - needed);
    ExpectAccepted(raised->transaction);
}

TEST_F(CreateTransactionTest, SubtractedFeeLeavingTooLittle)
{
    const CAmount value{1'000'000};
    const COutPoint coin{FundOne(value)};
    CCoinControl dear{OnlyCoin(coin)};
    dear.m_fee_rate = CFeeRate{100'000};
    const auto probe{Create({Pay(value / 2, true), Pay(value / 2, true)}, dear)};
    ASSERT_TRUE(probe) << ErrorOf(probe);
    // The second recipient's share: the first takes the odd zlettin.
    const CAmount share{probe->fee_paid / 2};
    const auto negative{Create({Pay(value - share + 10, true), Pay(share - 10, true)}, dear)};
    EXPECT_EQ(ErrorOf(negative), "The transaction amount is too small to pay the fee");
    const auto dust{Create({Pay(value - share - 100, true), Pay(share + 100, true)}, dear)};
    EXPECT_EQ(ErrorOf(dust), "The transaction amount is too small to send after the fee has been deducted");
}

TEST_F(CreateTransactionTest, InputOrderSequencesAndLockTime)
{
    const std::vector<COutPoint> coins{Fund({COIN / 10, COIN / 10, COIN / 10, COIN / 10})};
    CCoinControl ordered;
    ordered.SelectInput(coins[2]);
    ordered.SelectInput(coins[0]);
    const auto built{Create({Pay(COIN / 4)}, ordered)};
    ASSERT_TRUE(built) << ErrorOf(built);
    const std::vector<CTxIn>& vin{built->transaction->vin};
    ASSERT_EQ(vin.size(), 3u);
    EXPECT_EQ(vin[0].prevout, coins[2]);
    EXPECT_EQ(vin[1].prevout, coins[0]);
    for (const CTxIn& txin : vin) EXPECT_EQ(txin.nSequence, RBF_SEQUENCE);
    // The tip is current: anti-fee-sniping sets a recent height.
    EXPECT_LE(built->transaction->nLockTime, uint32_t{HEIGHT});
    EXPECT_GE(built->transaction->nLockTime, uint32_t{HEIGHT - 99});
    ExpectAccepted(built->transaction);

    // All four coins: the two without a position follow in either order.
    std::set<std::vector<COutPoint>> tails;
    for (int run = 0; run < 100 && tails.size() < 2; ++run) {
        const auto all{Create({Pay(COIN / 10 * 3 + COIN / 20)}, ordered)};
        ASSERT_TRUE(all) << ErrorOf(all);
        ASSERT_EQ(all->transaction->vin.size(), 4u);
        EXPECT_EQ(all->transaction->vin[0].prevout, coins[2]);
        EXPECT_EQ(all->transaction->vin[1].prevout, coins[0]);
        tails.insert({all->transaction->vin[2].prevout, all->transaction->vin[3].prevout});
    }
    EXPECT_EQ(tails.size(), 2u);

    CCoinControl final_ish;
    final_ish.m_replaceable = false;
    const auto non_rbf{Create({Pay(COIN / 20)}, final_ish)};
    ASSERT_TRUE(non_rbf);
    for (const CTxIn& txin : non_rbf->transaction->vin) EXPECT_EQ(txin.nSequence, NON_RBF_SEQUENCE);
    wallet->m_signal_replaceable = false;
    EXPECT_EQ(Create({Pay(COIN / 20)})->transaction->vin[0].nSequence, NON_RBF_SEQUENCE);
    CCoinControl rbf;
    rbf.m_replaceable = true;
    EXPECT_EQ(Create({Pay(COIN / 20)}, rbf)->transaction->vin[0].nSequence, RBF_SEQUENCE);

    CCoinControl locked;
    locked.m_locktime = 77;
    EXPECT_EQ(Create({Pay(COIN / 20)}, locked)->transaction->nLockTime, 77u);

    // A caller's sequence stands, and turns anti-fee-sniping off.
    CCoinControl preset;
    preset.SelectInput(coins[1]).SetSequenceNumber(0xFFFFFFF0);
    const auto sequenced{Create({Pay(COIN / 4)}, preset)};
    ASSERT_TRUE(sequenced) << ErrorOf(sequenced);
    EXPECT_EQ(sequenced->transaction->vin[0].prevout, coins[1]);
    EXPECT_EQ(sequenced->transaction->vin[0].nSequence, 0xFFFFFFF0u);
    for (size_t i = 1; i < sequenced->transaction->vin.size(); ++i) EXPECT_EQ(sequenced->transaction->vin[i].nSequence, NON_RBF_SEQUENCE);
    EXPECT_EQ(sequenced->transaction->nLockTime, 0u);
    ExpectAccepted(sequenced->transaction);

    // Unsigned: only the scripts the caller set are there.
    CCoinControl scripted;
    PreselectedInput& input{scripted.SelectInput(coins[3])};
    input.SetScriptSig(CScript() << OP_1);
    CScriptWitness witness;
    witness.stack = {{0x01, 0x02}};
    input.SetWitness(witness);
    const auto unsigned_tx{Create({Pay(COIN / 4)}, scripted, std::nullopt, /*sign=*/false)};
    ASSERT_TRUE(unsigned_tx) << ErrorOf(unsigned_tx);
    const std::vector<CTxIn>& unsigned_vin{unsigned_tx->transaction->vin};
    EXPECT_EQ(unsigned_vin[0].prevout, coins[3]);
    EXPECT_EQ(unsigned_vin[0].scriptSig, CScript() << OP_1);
    EXPECT_EQ(unsigned_vin[0].scriptWitness.stack, witness.stack);
    for (size_t i = 1; i < unsigned_vin.size(); ++i) {
        EXPECT_TRUE(unsigned_vin[i].scriptSig.empty());
        EXPECT_TRUE(unsigned_vin[i].scriptWitness.IsNull());
    }
}

TEST_F(CreateTransactionTest, SizeFeeAndPoolLimits)
{
    const COutPoint coin{FundOne(COIN)};
    // Recorded as heavier than any transaction may be: the selection takes it as given, the size check does not.
    for (const std::optional<int> cap : {std::optional<int>{}, std::optional<int>{400000}}) {
        CCoinControl heavy{OnlyCoin(coin)};
        heavy.SetInputWeight(coin, 400000);
        heavy.m_max_tx_weight = cap;
        EXPECT_EQ(ErrorOf(Create({Pay(COIN / 10)}, heavy, std::nullopt, /*sign=*/false)), "Transaction too large");
    }

    wallet->m_default_max_tx_fee = 100;
    EXPECT_EQ(ErrorOf(Create({Pay(COIN / 10)})), "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
}

TEST_F(CreateTransactionTest, PoolClusterLimit)
{
    kernel::MemPoolOptions opts;
    opts.limits.cluster_count = 2;
    UsePool(opts);
    FundOne(COIN);
    // Two generations in the pool, each paying the wallet; the next spend would make a third.
    COutPoint unconfirmed;
    CAmount unconfirmed_value{0};
    for (int generation = 0; generation < 2; ++generation) {
        CCoinControl coin_control;
        if (generation > 0) coin_control = OnlyCoin(unconfirmed);
        CTxDestination self;
        ExtractDestination(Receiving(), self);
        const auto paid{Create({CRecipient{self, generation > 0 ? unconfirmed_value : COIN / 2, true}}, coin_control)};
        ASSERT_TRUE(paid) << ErrorOf(paid);
        ASSERT_EQ(TestAccept(paid->transaction, /*test_accept=*/false).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
        std::lock_guard lock{wallet->cs_wallet};
        ASSERT_NE(wallet->AddToWallet(paid->transaction, TxStateInMempool{}), nullptr);
        for (uint32_t i = 0; i < paid->transaction->vout.size(); ++i) {
            if (i == paid->change_position) continue;
            unconfirmed = COutPoint{paid->transaction->GetHash(), i};
            unconfirmed_value = paid->transaction->vout[i].nValue;
        }
    }
    EXPECT_EQ(ErrorOf(Create({Pay(COIN / 10)}, OnlyCoin(unconfirmed))), "too many unconfirmed transactions in cluster");
    OptionSet off{"-walletrejectlongchains", "0"};
    EXPECT_TRUE(Create({Pay(COIN / 10)}, OnlyCoin(unconfirmed)));
}

TEST_F(CreateTransactionTest, GroupedComparison)
{
    // Two coins on one address, a third elsewhere.
    const CScript shared{Receiving()};
    const std::vector<COutPoint> pair{Fund({30'000'000, 30'000'000}, shared)};
    FundOne(25'000'000);

    wallet->m_max_partial_spend_avoidance_fee = -1;
    {
        LogCapture log;
        ASSERT_TRUE(Create({Pay(55'000'000)}));
        EXPECT_EQ(log.Count("Fee non-grouped"), 0u);
    }

    wallet->m_max_partial_spend_avoidance_fee = 0;
    {
        // Both builds spend two coins with change: equal fees choose the grouped one, which pays the same change address.
        const CTxDestination reserved{NextChange()};
        LogCapture log;
        const auto tie{Create({Pay(55'000'000)})};
        ASSERT_TRUE(tie) << ErrorOf(tie);
        const std::string line{"[w] Fee non-grouped = " + std::to_string(tie->fee_paid) + ", grouped = " + std::to_string(tie->fee_paid) + ", using grouped"};
        EXPECT_EQ(log.Count(line), 1u) << line;
        EXPECT_EQ(Inputs(*tie->transaction), (std::set<COutPoint>{pair[0], pair[1]}));
        ASSERT_TRUE(tie->change_position);
        EXPECT_EQ(tie->transaction->vout[*tie->change_position].scriptPubKey, GetScriptForDestination(reserved));
        EXPECT_NE(NextChange(), reserved);
        ExpectAccepted(tie->transaction);
    }
    {
        // One coin would do; its group costs a second input.
        LogCapture log;
        const auto single{Create({Pay(28'000'000)})};
        ASSERT_TRUE(single) << ErrorOf(single);
        EXPECT_EQ(single->transaction->vin.size(), 1u);
        EXPECT_EQ(log.Count("Fee non-grouped = " + std::to_string(single->fee_paid) + ", grouped = "), 1u);
        EXPECT_EQ(log.Count(", using non-grouped"), 1u);
    }
    {
        CCoinControl avoiding;
        avoiding.m_avoid_partial_spends = true;
        LogCapture log;
        ASSERT_TRUE(Create({Pay(28'000'000)}, avoiding));
        EXPECT_EQ(log.Count("Fee non-grouped"), 0u);
    }
    {
        // Room for one input only: the group does not fit, and its failure is dropped.
        CCoinControl narrow;
        narrow.m_max_tx_weight = 4 * (10 + 1 + 31) + 4 * 31 + 4 * 68 + 40;
        LogCapture log;
        const auto ungrouped{Create({Pay(28'000'000)}, narrow)};
        ASSERT_TRUE(ungrouped) << ErrorOf(ungrouped);
        EXPECT_EQ(ungrouped->transaction->vin.size(), 1u);
        EXPECT_EQ(log.Count("Fee non-grouped"), 0u);
    }
}

TEST_F(CreateTransactionTest, LogLines)
{
    FundOne(COIN);
    wallet->m_max_partial_spend_avoidance_fee = -1;
    LogCapture log;
    const auto built{Create({Pay(COIN / 10)})};
    ASSERT_TRUE(built) << ErrorOf(built);
    EXPECT_EQ(log.Count("[w] Coin Selection: Algorithm:"), 1u);
    size_t named{0};
    for (const char* name : {"bnb", "knapsack", "srd", "cg", "manual"}) named += log.Count(std::string{"Algorithm:"} + name + ", Waste Metric Score:");
    EXPECT_EQ(named, 1u);
    const std::string fee_line{"[w] Fee Calculation: Fee:" + std::to_string(built->fee_paid) + " Bytes:" +
                               std::to_string(Estimate(*built->transaction).vsize) + " Tgt:" +
                               std::to_string(built->fee_calculation.returnedTarget) + " (requested " +
                               std::to_string(built->fee_calculation.desiredTarget) + ") Reason:\"Fallback fee\" Decay "};
    EXPECT_EQ(log.Count(fee_line), 1u) << fee_line;
    EXPECT_EQ(log.Count(": Estimation: (-1 - -1) 0.00% 0.0/(0.0 0 mem 0.0 out) Fail: (-1 - -1) 0.00% 0.0/(0.0 0 mem 0.0 out)"), 1u);
}

class NoChangeManagerTest : public CreateTransactionTest
{
protected:
    void SetUp() override { Activate(Add(Receive()), OutputType::BECH32, /*internal=*/false); }
};

TEST_F(NoChangeManagerTest, ChangeNeedsAnAddress)
{
    const COutPoint coin{FundOne(COIN)};
    const auto changeless{Create({Pay(COIN, /*subtract_fee=*/true)}, OnlyCoin(coin))};
    ASSERT_TRUE(changeless) << ErrorOf(changeless);
    ExpectAccepted(changeless->transaction);
    EXPECT_EQ(ErrorOf(Create({Pay(COIN / 10)})), "Transaction needs a change address, but we can't generate it. Error: No bech32 addresses available.");
}

} // namespace
} // namespace wallet
