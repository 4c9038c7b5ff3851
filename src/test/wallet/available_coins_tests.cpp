// The wallet's available coins: transaction and output rules, version-3 parents, output types,
// fee rates with bump fees from a real pool, early stops, the per-type container and the listing
// by destination. Real descriptor wallets; records enter through AddToWallet.
#include <wallet/spend.h>

#include <key_io.h>
#include <kernel/mempool_options.h>
#include <policy/feerate.h>
#include <script/solver.h>
#include <test/util/txmempool.h>
#include <test/wallet/spend_wallet_test.h>
#include <test/wallet/wallet_tx_records.h>
#include <txmempool.h>
#include <crypto/hex_base.h>
#include <wallet/coincontrol.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace wallet {
namespace {

// An output that pays this script stands for money that is not the wallet's: no set expected below
// holds one. It is also used for spends that must take a coin away without bringing another in.
const CScript FOREIGN{CScript() << OP_TRUE};

// Uses EXPECT rather than ASSERT because a function that returns a value cannot hold a fatal gtest
// assertion. On a script without a destination the test is marked failed and goes on with a
// default destination.
CTxDestination ExtractDestinationOf(const CScript& script)
{
    CTxDestination dest;
    EXPECT_TRUE(ExtractDestination(script, dest));
    return dest;
}

// Fixture for the collection tests. Records go in through the base class's helpers, the collection
// runs on the real wallet, and the two helpers here reduce its answer to what a test compares: the
// set of outpoints, or one coin looked up by outpoint.
class AvailableCoinsTest : public SpendWalletTest
{
protected:
    // Collects without a fee rate and keeps the outpoints alone, so a comparison does not depend
    // on the order of coins or on the type they are grouped under. The arguments are passed on as
    // they are, a null control included.
    std::set<COutPoint> Collected(const CCoinControl* coin_control = nullptr, const AvailableCoinsFilter& filter = {})
    {
        std::set<COutPoint> outpoints;
        for (const COutput& coin : CollectAvailableCoins(*wallet, coin_control, std::nullopt, filter).AllOutputs()) outpoints.insert(coin.outpoint);
        return outpoints;
    }

    // Returns a copy, so the coin outlives the container it came from. Absence is an empty
    // optional, which the tests use to check that a coin was left out; where a coin is expected
    // they dereference the result directly.
    std::optional<COutput> Find(const CoinsByType& coins, const COutPoint& outpoint)
    {
        for (const COutput& coin : coins.AllOutputs()) {
            if (coin.outpoint == outpoint) return coin;
        }
        return std::nullopt;
    }
};

// One record per transaction state, then one table of filters over the same records. A coin
// missing from an expected set is either ruled out by its transaction or spent by another record,
// and the two have to be told apart when a case is changed.
TEST_F(AvailableCoinsTest, TransactionRulesDecideForAllOutputsOfARecord)
{
    const CScript mine{Receiving()};
    // Both outputs are spent further down, the 1000 by `own_unconfirmed` and the 2000 by
    // `replacing`. This record therefore gives no coin itself; it makes its spenders the wallet's
    // own.
    const CWalletTx& confirmed{Record(Tx({Foreign(0x01)}, {{mine, 1000}, {mine, 2000}}), Depth(3))};
    const CWalletTx& immature{Record(Coinbase(mine), Depth(5))};
    // A single input with a null outpoint makes this a coinbase, and depth 150 is past the 100
    // blocks a coinbase needs to mature. Output 1 is spent by `own_unconfirmed2`, which leaves
    // output 0 as the one available coin.
    const CWalletTx& mature{Record(Tx({COutPoint{}}, {{mine, 5000}, {mine, 5000}}), Depth(150))};
    const CWalletTx& conflicted{Record(Tx({Foreign(0x02)}, {{mine, 1000}}), TxStateBlockConflicted{BLOCK, TIP - 2})};
    // Only a damaged file holds a coinbase in this state; it is skipped like any conflicted record.
    const CWalletTx& conflicted_coinbase{Record(Tx({COutPoint{}}, {{mine, 777}}), TxStateBlockConflicted{BLOCK, TIP - 3})};
    const CWalletTx& inactive{Record(Tx({Foreign(0x03)}, {{mine, 1000}}), TxStateInactive{})};
    // From the wallet's own confirmed coin: trusted while in the pool.
    const CWalletTx& own_unconfirmed{Record(Tx({COutPoint{confirmed.GetHash(), 0}}, {{mine, 900}}))};
    CWalletTx& replacing{Record(Tx({COutPoint{confirmed.GetHash(), 1}}, {{mine, 1900}}))};
    // The mark alone makes the coin unsafe; the hash named here belongs to no record of this
    // wallet. Without the mark the record would be like `own_unconfirmed`, an unconfirmed spend of
    // the wallet's own coin, and would be collected by default.
    replacing.mapValue["replaces_txid"] = Foreign(0x04).hash.ToString();
    const CWalletTx& own_unconfirmed2{Record(Tx({COutPoint{mature.GetHash(), 1}}, {{mine, 4900}}))};
    const_cast<CWalletTx&>(own_unconfirmed2).mapValue["replaced_by_txid"] = Foreign(0x05).hash.ToString();
    const CWalletTx& foreign_unconfirmed{Record(Tx({Foreign(0x06)}, {{mine, 1000}}))};
    // Checks that the damaged state really gives a negative depth. Otherwise the coinbase could be
    // missing from the results merely for being immature, and the conflict rule would go untested.
    ASSERT_LT(wallet->TxConfirmationDepth(conflicted_coinbase), 0);

    const COutPoint confirmed_2{confirmed.GetHash(), 1};  // spent by `replacing`
    CCoinControl unsafe;
    unsafe.m_include_unsafe = true;
    CCoinControl depth_3;
    depth_3.m_min_conf = 3;
    // Both bounds are inclusive: with 3 and 3 a coin at depth 3 passes, as the last check of this
    // test shows, while depth 0 and depth 150 do not.
    depth_3.m_max_conf = 3;
    CCoinControl min_4;
    min_4.m_min_conf = 4;
    CCoinControl max_2;
    max_2.m_max_conf = 2;
    AvailableCoinsFilter immature_too;
    immature_too.allow_immature_coinbase = true;

    const auto op{[](const CWalletTx& wtx, uint32_t n = 0) { return COutPoint{wtx.GetHash(), n}; }};
    // The control is a borrowed pointer, null for a collection without one, so the controls above
    // must outlive the loop. The filter is held by value.
    struct Case {
        const char* name;
        const CCoinControl* coin_control;
        AvailableCoinsFilter filter;
        std::set<COutPoint> expected;
    };
    // Some rows depend on two rules at once. "Depth exactly 3" is empty because both outputs at
    // that depth are spent. "At least 4" leaves out the coinbase at depth 5, deep enough but
    // immature. "At most 2" keeps the unconfirmed coin, whose depth is 0, and leaves out the other
    // unconfirmed ones as unsafe.
    for (const Case& c : std::vector<Case>{
             {"defaults", nullptr, {}, {op(mature), op(own_unconfirmed)}},
             {"immature coinbase allowed", nullptr, immature_too, {op(mature), op(own_unconfirmed), op(immature)}},
             {"unsafe included", &unsafe, {}, {op(mature), op(own_unconfirmed), op(replacing), op(own_unconfirmed2), op(foreign_unconfirmed)}},
             {"depth exactly 3", &depth_3, {}, {}},
             {"at least 4", &min_4, {}, {op(mature)}},
             {"at most 2", &max_2, {}, {op(own_unconfirmed)}},
         }) {
        EXPECT_EQ(Collected(c.coin_control, c.filter), c.expected) << c.name;
    }
    // Including unsafe coins lets in the output of `replacing`, but not the coin it spends: a
    // spend by a marked record still counts as a spend.
    EXPECT_FALSE(Collected(&unsafe).contains(confirmed_2));

    // Marked records are collected with include-unsafe, and then as unsafe.
    const CoinsByType coins{CollectAvailableCoins(*wallet, &unsafe)};
    EXPECT_TRUE(Find(coins, op(own_unconfirmed))->safe);
    EXPECT_FALSE(Find(coins, op(replacing))->safe);
    EXPECT_FALSE(Find(coins, op(own_unconfirmed2))->safe);
    EXPECT_FALSE(Find(coins, op(foreign_unconfirmed))->safe);
    // Include-unsafe relaxes the trust rule and nothing else. Inactive and conflicted records stay
    // out under it.
    EXPECT_FALSE(Find(coins, op(inactive)));
    EXPECT_FALSE(Find(coins, op(conflicted)));
    EXPECT_FALSE(Find(coins, op(conflicted_coinbase)));
    EXPECT_EQ(Find(coins, op(mature))->depth, 150);
    EXPECT_EQ(Find(coins, op(mature))->time, mature.TxTime());

    // Both outputs of the depth-3 record are spent; a fresh one at depth 3 is in range.
    Record(Tx({Foreign(0x07)}, {{mine, 3000}}), Depth(3));
    EXPECT_EQ(Collected(&depth_3).size(), 1u);
}

// A version 3 transaction may have one unconfirmed ancestor at most, and versions may not be mixed
// between unconfirmed parent and child. The collection has to apply this before coins are
// selected, so the result depends on the version of the transaction to be built.
TEST_F(AvailableCoinsTest, VersionThreeParents)
{
    CTxMemPool& mempool{UsePool()};
    const CScript mine{Receiving()};
    const CWalletTx& confirmed_v3{Record(Tx({Foreign(0x01)}, {{mine, 1000}}, 3), Depth(2))};
    // `small` and `large` compete to be the one unconfirmed parent. Their outputs are worth 700
    // and 1100 together, so the coins of `large` are offered and both of `small` are dropped.
    const CWalletTx& small{Record(Tx({Foreign(0x02)}, {{mine, 300}, {mine, 400}}, 3))};
    const CWalletTx& large{Record(Tx({Foreign(0x03)}, {{mine, 500}, {mine, 600}}, 3))};
    // At 9000 this coin is worth more than both outputs of `large`. If the child mark were
    // ignored, it would displace them and the test would fail; the 8000 of `second_generation`
    // works the same way for the ancestry rule.
    CWalletTx& with_child{Record(Tx({Foreign(0x04)}, {{mine, 9000}}, 3))};
    with_child.truc_child_in_mempool = Foreign(0x44).hash;
    // An unconfirmed parent in the pool gives an ancestry count of 2.
    const CTransactionRef grandparent{Tx({Foreign(0x05)}, {{FOREIGN, 20000}}, 3)};
    const CTransactionRef second_generation{Tx({COutPoint{grandparent->GetHash(), 0}}, {{mine, 8000}}, 3)};
    // The parent goes into the pool before its child, so that the child's entry counts it as an
    // ancestor. `grandparent` is not recorded in the wallet: the count has to come from the pool.
    mempool_test::Add(mempool, grandparent);
    mempool_test::Add(mempool, second_generation);
    Record(second_generation);
    const CWalletTx& v2_unconfirmed{Record(Tx({Foreign(0x06)}, {{mine, 100}}))};

    CCoinControl v3;
    v3.m_version = 3;
    v3.m_include_unsafe = true;
    CCoinControl v2;
    v2.m_include_unsafe = true;
    const auto op{[](const CWalletTx& wtx, uint32_t n = 0) { return COutPoint{wtx.GetHash(), n}; }};
    AvailableCoinsFilter no_version_rules;
    // Switches the version matching off, to show that the coins missing from the other results are
    // missing for that reason.
    no_version_rules.match_tx_version_rules = false;

    // A confirmed version 3 coin suits either version, so `confirmed_v3` is in all three sets. The
    // version 2 control drops the unconfirmed version 3 coins, and the collection without a
    // control also drops `v2_unconfirmed`, which is unsafe because its input is foreign.
    EXPECT_EQ(Collected(&v3), (std::set<COutPoint>{op(confirmed_v3), op(large, 0), op(large, 1)}));
    EXPECT_EQ(Collected(&v2), (std::set<COutPoint>{op(confirmed_v3), op(v2_unconfirmed)}));
    EXPECT_EQ(Collected(), (std::set<COutPoint>{op(confirmed_v3)}));
    // Without the version rules the coins of all six records come back: 1 confirmed, 2 of `small`,
    // 2 of `large`, then 1 each of `with_child`, `second_generation` and `v2_unconfirmed`, which
    // makes 8.
    EXPECT_EQ(Collected(&v3, no_version_rules).size(), 8u);
    // The total covers just the coins that survive the choice of parent: 2100, with nothing left
    // in it from `small`.
    EXPECT_EQ(CollectAvailableCoins(*wallet, &v3).total_value, 1000 + 500 + 600);
    (void)small;
}

// One confirmed record whose outputs each meet a different rule, so an output's index tells which
// rule decided: 0 has no value, 3 is locked, 4 is spent and 5 pays a used destination. Outputs 1,
// 2 and 6 are ordinary.
TEST_F(AvailableCoinsTest, OutputRules)
{
    const CScript mine{Receiving()};
    // Must be a different script from `mine`: the used flag belongs to a destination and would
    // otherwise cover the other outputs too.
    const CScript used{Receiving()};
    const CWalletTx& funding{Record(Tx({Foreign(0x01)}, {{mine, 0}, {mine, 1}, {mine, 500}, {mine, 600}, {mine, 700}, {used, 800}, {mine, 900}}), Depth(2))};
    const auto op{[&](uint32_t n) { return COutPoint{funding.GetHash(), n}; }};
    wallet->LoadLockedOutpoint(op(3), /*persisted=*/false);
    Record(Tx({op(4)}, {{FOREIGN, 650}}), Depth(1));
    // Has no effect on the first group of checks, because the wallet does not avoid reuse until
    // its flag is set further down. Output 5 is therefore expected there.
    wallet->LoadUsedFlag(ExtractDestinationOf(used));

    CCoinControl preselected;
    // A coin the caller has already chosen is left out of the collection, or it could be selected
    // a second time.
    preselected.SelectInput(op(2));
    AvailableCoinsFilter locked_too;
    locked_too.exclude_locked = false;
    AvailableCoinsFilter bounded;
    // The range 600 to 800 takes in outputs 3, 4 and 5 by value. Output 3 is locked and 4 is
    // spent, which leaves 5, and its value of exactly 800 shows that the upper bound is inclusive.
    bounded.min_value = 600;
    bounded.max_value = 800;
    CCoinControl reuse_allowed;
    CCoinControl reuse_avoided;
    reuse_avoided.m_avoid_reuse = true;

    EXPECT_EQ(Collected(), (std::set<COutPoint>{op(1), op(2), op(5), op(6)}));
    EXPECT_EQ(Collected(&preselected), (std::set<COutPoint>{op(1), op(5), op(6)}));
    EXPECT_EQ(Collected(nullptr, locked_too), (std::set<COutPoint>{op(1), op(2), op(3), op(5), op(6)}));
    EXPECT_EQ(Collected(nullptr, bounded), (std::set<COutPoint>{op(5)}));

    // From here on the used destination matters. A collection without a control avoids it, while a
    // control decides through `m_avoid_reuse`: a default one leaves that off and gets output 5
    // back even though the wallet's flag is set.
    wallet->m_wallet_flags |= WALLET_FLAG_AVOID_REUSE;
    EXPECT_EQ(Collected(), (std::set<COutPoint>{op(1), op(2), op(6)}));
    EXPECT_EQ(Collected(&reuse_avoided), (std::set<COutPoint>{op(1), op(2), op(6)}));
    EXPECT_EQ(Collected(&reuse_allowed), (std::set<COutPoint>{op(1), op(2), op(5), op(6)}));
}

// The pool may hold a spend of a coin before its notification reaches the wallet's records.
TEST_F(AvailableCoinsTest, CoinsAPooledTransactionSpendsAreLeftOut)
{
    CTxMemPool& mempool{UsePool()};
    const CScript mine{Receiving()};
    const CWalletTx& funding{Record(Tx({Foreign(0x01)}, {{mine, 1000}, {mine, 2000}, {mine, 3000}}), Depth(2))};
    const auto op{[&](uint32_t n) { return COutPoint{funding.GetHash(), n}; }};
    ASSERT_EQ(Collected(), (std::set<COutPoint>{op(0), op(1), op(2)}));

    // Goes into the pool and not into the wallet, so the wallet's records still show output 1 as
    // unspent. The second transaction spends a foreign coin and must change nothing.
    mempool_test::Add(mempool, Tx({op(1)}, {{FOREIGN, 1500}}));
    mempool_test::Add(mempool, Tx({Foreign(0x02)}, {{FOREIGN, 500}}));
    CCoinControl unsafe;
    unsafe.m_include_unsafe = true;
    AvailableCoinsFilter locked_too;
    locked_too.exclude_locked = false;
    EXPECT_EQ(Collected(), (std::set<COutPoint>{op(0), op(2)}));
    // Neither include-unsafe nor taking locked coins brings output 1 back, since being spent in
    // the pool is a separate rule. The check with a fee rate shows the same for a collection that
    // also works out fees.
    EXPECT_EQ(Collected(&unsafe, locked_too), (std::set<COutPoint>{op(0), op(2)}));
    EXPECT_EQ(CollectAvailableCoins(*wallet, nullptr, CFeeRate{1000}).CoinCount(), 2u);
}

// Five outputs, one for each output type the collection can report here. Activation has to come
// before the calls to Receiving, which take their scripts from the active manager of the type.
TEST_F(AvailableCoinsTest, OutputTypesAndUnsolvableCoins)
{
    Activate(Add(Taproot()), OutputType::BECH32M, /*internal=*/false);
    Activate(Add("sh(wpkh(" + EncodeExtKey(m_master) + "/49h/1h/0h/0/*))"), OutputType::P2SH_SEGWIT, /*internal=*/false);
    const CPubKey key{m_master.key.GetPubKey()};
    Add("multi(1," + HexEncode(key) + ")", 1, /*with_keys=*/false);
    const CScript bare_multisig{GetScriptForMultisig(1, {key})};
    // The wallet watches this script through the raw descriptor but knows no redeem script for the
    // hash, so it cannot tell how large a spending input would be.
    const CScript p2sh_unsolvable{GetScriptForDestination(ScriptHash{uint160{std::vector<unsigned char>(20, 0x5a)}})};
    Add("raw(" + HexEncode(p2sh_unsolvable) + ")", 1, /*with_keys=*/false);

    const CScript tr{Receiving(OutputType::BECH32M)};
    const CScript sh_wpkh{Receiving(OutputType::P2SH_SEGWIT)};
    const CScript wpkh{Receiving(OutputType::BECH32)};
    const CWalletTx& funding{Record(Tx({Foreign(0x01)}, {{tr, 1000}, {sh_wpkh, 2000}, {wpkh, 3000}, {p2sh_unsolvable, 4000}, {bare_multisig, 5000}}), Depth(2))};
    const auto op{[&](uint32_t n) { return COutPoint{funding.GetHash(), n}; }};

    const CFeeRate rate{2000};
    const CoinsByType coins{CollectAvailableCoins(*wallet, nullptr, rate)};
    // The type is not stored in the coin; it is the key of the list that holds it, so it is found
    // by searching the lists.
    const auto type_of{[&](const COutPoint& outpoint) -> std::optional<OutputType> {
        for (const auto& [type, list] : coins.by_type) {
            for (const COutput& coin : list) {
                if (coin.outpoint == outpoint) return type;
            }
        }
        return std::nullopt;
    }};
    EXPECT_EQ(type_of(op(0)), OutputType::BECH32M);
    EXPECT_EQ(type_of(op(1)), OutputType::P2SH_SEGWIT);
    EXPECT_EQ(type_of(op(2)), OutputType::BECH32);
    EXPECT_EQ(type_of(op(3)), OutputType::LEGACY);
    EXPECT_EQ(type_of(op(4)), OutputType::UNKNOWN);

    const COutput unsolvable{*Find(coins, op(3))};
    // A size of -1 means it could not be worked out. The coin is collected all the same, with a
    // fee of 0, so its effective value is its full 4000.
    EXPECT_EQ(unsolvable.input_bytes, -1);
    EXPECT_FALSE(unsolvable.solvable);
    EXPECT_EQ(unsolvable.fee, 0);
    EXPECT_EQ(unsolvable.effective_value, 4000);
    const COutput segwit{*Find(coins, op(2))};
    EXPECT_EQ(segwit.input_bytes, MaxSignedInputSize(CTxOut{3000, wpkh}, *wallet));
    EXPECT_TRUE(segwit.solvable);
    EXPECT_EQ(segwit.fee, rate.GetFee(segwit.input_bytes));
    EXPECT_EQ(segwit.effective_value, 3000 - *segwit.fee);
    // Solvable means that the size of the input is known, not that the wallet can sign: this
    // descriptor was added without private keys.
    EXPECT_TRUE(Find(coins, op(4))->solvable);
    EXPECT_EQ(coins.total_value, 15000);
}

// Managers keep the size and type they work out for a script. This compares collections that fill,
// reuse and lose what is kept with sizes computed one by one, so a kept value that no longer fits
// shows up as a difference.
TEST_F(AvailableCoinsTest, KeptSpendFactsAnswerAsWorkingThemOutDoes)
{
    auto& taproot{Add(Taproot())};
    Activate(taproot, OutputType::BECH32M, /*internal=*/false);
    Activate(Add("sh(wpkh(" + EncodeExtKey(m_master) + "/49h/1h/0h/0/*))"), OutputType::P2SH_SEGWIT, /*internal=*/false);
    const CPubKey key{m_master.key.GetPubKey()};
    Add("multi(1," + HexEncode(key) + ")", 1, /*with_keys=*/false);
    const CScript p2sh_unsolvable{GetScriptForDestination(ScriptHash{uint160{std::vector<unsigned char>(20, 0x5a)}})};
    Add("raw(" + HexEncode(p2sh_unsolvable) + ")", 1, /*with_keys=*/false);
    // The cast to a reference throws if the active manager is not a descriptor manager, so the
    // test stops here rather than running on a wrong object.
    auto& receive{dynamic_cast<DescriptorScriptPubKeyMan&>(*wallet->ActiveScriptPubKeyManFor(OutputType::BECH32, /*internal=*/false))};

    struct Case {
        CScript script;
        OutputType type;
    };
    const std::vector<Case> cases{
        {Receiving(OutputType::BECH32M), OutputType::BECH32M},
        {Receiving(OutputType::P2SH_SEGWIT), OutputType::P2SH_SEGWIT},
        {Receiving(OutputType::BECH32), OutputType::BECH32},
        {p2sh_unsolvable, OutputType::LEGACY},
        {GetScriptForMultisig(1, {key}), OutputType::UNKNOWN},
    };
    // Each script is paid twice, so the second coin meets what the first one left.
    std::vector<std::pair<CScript, CAmount>> outputs;
    // Two rounds of five scripts give ten outputs worth 1000 to 10000. Output n pays `cases[n %
    // 5]`, so 2 and 7 share the BECH32 script, and the expected values below rely on that.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) outputs.emplace_back(c.script, 1000 * CAmount(outputs.size() + 1));
    }
    const CWalletTx& funding{Record(Tx({Foreign(0x01)}, outputs), Depth(2))};

    struct Seen {
        OutputType type;
        int input_bytes;
        bool solvable;
        bool operator==(const Seen&) const = default;
    };
    // Keyed by outpoint, so two collections compare equal whatever order their coins come in.
    const auto collect{[&] {
        std::map<COutPoint, Seen> seen;
        for (const auto& [type, coins] : CollectAvailableCoins(*wallet).by_type) {
            for (const COutput& coin : coins) seen.emplace(coin.outpoint, Seen{type, coin.input_bytes, coin.solvable});
        }
        return seen;
    }};
    std::map<COutPoint, Seen> fresh;
    for (uint32_t n = 0; n < outputs.size(); ++n) {
        const Case& c{cases[n % cases.size()]};
        const int input_bytes{MaxSignedInputSize(CTxOut{outputs[n].second, c.script}, *wallet)};
        fresh.emplace(COutPoint{funding.GetHash(), n}, Seen{c.type, input_bytes, input_bytes >= 0});
    }
    ASSERT_EQ(fresh.at(COutPoint{funding.GetHash(), 2}).input_bytes, WPKH_INPUT_BYTES);

    // The first collection fills the kept facts, which the two counts confirm. The second one can
    // answer from them and has to give the same result.
    EXPECT_EQ(collect(), fresh);
    EXPECT_GT(receive.KeptSpendFactsCount(), 0u);
    EXPECT_GT(taproot.KeptSpendFactsCount(), 0u);
    EXPECT_EQ(collect(), fresh);

    // Updating the descriptor must drop what was kept for the old one, so the count is read before
    // anything is collected again. The wider range changes no size, and the results stay those of
    // `fresh`.
    WalletDescriptor wider{receive.GetWalletDescriptor()};
    wider.range_end += 10;
    ASSERT_TRUE(receive.UpdateDescriptor(wider));
    EXPECT_EQ(receive.KeptSpendFactsCount(), 0u);
    ASSERT_TRUE(receive.TopUp());
    EXPECT_EQ(collect(), fresh);

    // A second manager serving a script leaves the first one the wallet's source of solving data.
    Add("addr(" + EncodeDestination(ExtractDestinationOf(cases[0].script)) + ")", 1, /*with_keys=*/false);
    EXPECT_EQ(collect(), fresh);

    // Without private keys the wallet cannot grind signatures: the other setting is worked out afresh.
    wallet->SetFlagAndSave(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    // The copy keeps the types and the solvable flags and replaces the sizes. Facts kept while
    // grinding was possible must not answer now: the multisig input grows by a byte because a
    // signature without a low R can take 72 bytes instead of 71.
    std::map<COutPoint, Seen> ungrinded{fresh};
    for (auto& [outpoint, seen] : ungrinded) {
        seen.input_bytes = MaxSignedInputSize(funding.tx->vout[outpoint.n], *wallet);
    }
    // A signature in the script (not the witness) is paid in full: the bare multisig coin grows.
    EXPECT_EQ(ungrinded.at(COutPoint{funding.GetHash(), 4}).input_bytes, fresh.at(COutPoint{funding.GetHash(), 4}).input_bytes + 1);
    EXPECT_EQ(collect(), ungrinded);
}

TEST_F(AvailableCoinsTest, EveryScriptOfARangedDescriptorHasTheFactsOfItsOwnSolvingData)
{
    const auto xprv{[&](const std::string& path) { return EncodeExtKey(m_master) + "/" + path; }};
    // Paths given to this helper have no hardened step, because a hardened child cannot be derived
    // from a public key.
    const auto xpub{[&](const std::string& path) { return EncodeExtPubKey(m_master.Neuter()) + "/" + path; }};
    const std::string compressed{HexEncode(m_master.key.GetPubKey())};
    const std::vector<unsigned char> secret(32, 0x21);
    CKey other;
    // An uncompressed public key takes 65 bytes instead of 33, which gives the script hash
    // multisig that uses it a size of its own. Segwit scripts do not allow such keys, so it
    // appears in no witness form.
    other.Set(secret.begin(), secret.end(), /*fCompressed=*/false);
    const std::string uncompressed{HexEncode(other.GetPubKey())};
    const std::string hash(64, 'a');
    // Every form a ranged descriptor takes, each with its own sizes: a collection that mixed up two
    // forms, or two kinds of one combo(), would answer another form's size for some coins.
    const std::vector<std::string> texts{
        "pkh(" + xprv("44h/1h/0h/0/*") + ")",
        "sh(wpkh(" + xprv("49h/1h/0h/0/*") + "))",
        "wpkh(" + xprv("84h/1h/1h/0/*h") + ")",
        "combo(" + xprv("0h/7/*") + ")",
        "multi(1," + xprv("0h/8/*") + "," + compressed + ")",
        "sh(multi(1," + xprv("0h/9/*") + "," + uncompressed + "))",
        "sh(wsh(sortedmulti(2," + xprv("0h/10/*") + "," + xpub("1/*") + ")))",
        "wsh(multi(1," + xprv("0h/11/*") + "," + xpub("2/*") + "," + compressed + "))",
        "wsh(and_v(v:pk(" + xprv("0h/12/*") + "),older(144)))",
        "wsh(or_d(pk(" + xprv("0h/13/*") + "),and_v(v:pkh(" + xpub("3/*") + "),sha256(" + hash + "))))",
        "tr(" + xprv("0h/14/*") + ",{pk(" + xpub("4/*") + "),{multi_a(1," + xprv("0h/15/*") + "," + xpub("5/*") + "),and_v(v:pk(" +
            xpub("6/*") + "),after(500))}})",
        "rawtr(" + xprv("0h/16/*") + ")",
        "tr(musig(" + xprv("0h/17") + "," + xpub("7") + ")/0/*)",
    };
    std::vector<std::pair<CScript, CAmount>> outputs;
    for (const std::string& text : texts) {
        for (const CScript& script : Add(text, 4).ScriptPubKeys()) outputs.emplace_back(script, 1000 * CAmount(outputs.size() + 1));
    }
    // The 13 texts at four positions would give 52 scripts with one script each. More than that
    // shows that combo() has added its several kinds, without which a mix-up between them could
    // not be seen.
    ASSERT_GT(outputs.size(), 4 * texts.size());
    const CWalletTx& funding{Record(Tx({Foreign(0x01)}, outputs), Depth(2))};

    // Without private keys the wallet cannot grind signatures: both settings are compared.
    for (const bool keyless : {false, true}) {
        if (keyless) wallet->SetFlagAndSave(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
        std::set<std::pair<OutputType, int>> forms;
        const CoinsByType coins{CollectAvailableCoins(*wallet)};
        // Checked before the loop, which looks only at collected coins and would pass over a
        // missing one.
        ASSERT_EQ(coins.CoinCount(), outputs.size());
        for (const auto& [type, list] : coins.by_type) {
            for (const COutput& coin : list) {
                const CScript& script{coin.txout.scriptPubKey};
                // Works the facts out for this very coin, as the reference for what the collection
                // may have shared between positions.
                const ScriptSpendFacts own{WorkOutSpendFacts(*wallet, coin.txout, wallet->CanGrindLowR())};
                ASSERT_GT(own.input_bytes, 0) << HexEncode(script);
                EXPECT_EQ(coin.input_bytes, own.input_bytes) << HexEncode(script) << (keyless ? " without keys" : "");
                EXPECT_EQ(type, own.type) << HexEncode(script);
                EXPECT_TRUE(coin.solvable);
                forms.emplace(type, coin.input_bytes);
            }
        }
        // Guards the test data: if nearly all forms had the same type and size, a mix-up would
        // give the right answer by chance.
        EXPECT_GE(forms.size(), 10u);
    }
    (void)funding;
}

TEST_F(AvailableCoinsTest, APositionWhoseKeysCoincideHasFactsOfItsOwn)
{
    // Each constant key is the ranged one's at position 2: there the script holds one key twice.
    // A miniscript holding a key twice is not sane and its size cannot be worked out; a key
    // multisig and a taproot output are sized alike at every position.
    const std::string xpub{EncodeExtPubKey(m_master.Neuter())};
    // `unsolvable` counts the positions whose size cannot be worked out, and `worked_out` the
    // entries the manager is to keep. In the first case that is 1 and 4: position 2 fails and the
    // others succeed, so no position may answer for another. The remaining cases share one entry
    // across all four positions.
    struct Case {
        std::string text;
        int unsolvable;
        size_t worked_out;
    };
    unsigned char tag{0x10};
    for (const Case& c : std::vector<Case>{
             {"wsh(or_d(pk(" + xpub + "/5/*),pk(" + xpub + "/5/2)))", 1, 4},
             {"wsh(multi(1," + xpub + "/6/*," + xpub + "/6/2))", 0, 1},
             {"sh(wsh(multi(1," + xpub + "/7/*," + xpub + "/7/2)))", 0, 1},
             {"tr(" + xpub + "/8/0,and_v(v:pk(" + xpub + "/9/*),pk(" + xpub + "/9/2)))", 0, 1},
         }) {
        auto& manager{Add(c.text, 4, /*with_keys=*/false)};
        std::vector<std::pair<CScript, CAmount>> outputs;
        for (const CScript& script : manager.ScriptPubKeys()) outputs.emplace_back(script, 1000 * CAmount(outputs.size() + 1));
        // The tag changes with each case, so the funding transactions spend different foreign
        // coins. With the same input they would conflict with one another.
        Record(Tx({Foreign(tag++)}, outputs), Depth(2));

        int unsolvable{0};
        for (const COutput& coin : CollectAvailableCoins(*wallet).AllOutputs()) {
            // The wallet is shared by all the cases, so the collection also returns the coins of
            // earlier ones, which would spoil the count.
            if (!manager.IsMine(coin.txout.scriptPubKey)) continue;
            const ScriptSpendFacts own{WorkOutSpendFacts(*wallet, coin.txout, wallet->CanGrindLowR())};
            EXPECT_EQ(coin.input_bytes, own.input_bytes) << c.text << " " << HexEncode(coin.txout.scriptPubKey);
            EXPECT_EQ(coin.solvable, own.input_bytes >= 0) << c.text;
            unsolvable += !coin.solvable;
        }
        EXPECT_EQ(unsolvable, c.unsolvable) << c.text;
        EXPECT_EQ(manager.KeptSpendFactsCount(), c.worked_out) << c.text;
    }
}

// Checks the amount of work and not the result: the kept entries must grow with the kinds of
// script, not with the coins paid to them.
TEST_F(AvailableCoinsTest, CollectionWorksOutTheFactsOfADescriptorOncePerKind)
{
    auto& receive{dynamic_cast<DescriptorScriptPubKeyMan&>(*wallet->ActiveScriptPubKeyManFor(OutputType::BECH32, /*internal=*/false))};
    auto& combo{Add("combo(" + EncodeExtKey(m_master) + "/0h/7/*)", 30)};
    std::vector<std::pair<CScript, CAmount>> outputs;
    for (int i = 0; i < 30; ++i) outputs.emplace_back(Receiving(), 1000 + i);
    for (const CScript& script : combo.ScriptPubKeys()) outputs.emplace_back(script, 5000);
    Record(Tx({Foreign(0x01)}, outputs), Depth(2));

    ASSERT_EQ(CollectAvailableCoins(*wallet).CoinCount(), outputs.size());
    // Working the facts out derives the script's keys and checks one on the curve: a large wallet's
    // first payment paid that for every coin.
    EXPECT_EQ(receive.KeptSpendFactsCount(), 1u);
    // For a compressed key combo() stands for four kinds of script: pk, pkh, wpkh and sh(wpkh).
    // Thirty positions of each still come down to four entries.
    EXPECT_EQ(combo.KeptSpendFactsCount(), 4u);
}

// A coin from an unconfirmed transaction costs extra when its ancestors pay less than the wanted
// rate. The collection adds this bump fee at its end, so one that stops early returns coins
// without it.
TEST_F(AvailableCoinsTest, FeeRateBringsBumpFeesUnlessCollectionStopsEarly)
{
    CTxMemPool& mempool{UsePool()};
    const CScript mine{Receiving()};
    const CTransactionRef parent{Tx({Foreign(0x01)}, {{FOREIGN, 50000}})};
    const CTransactionRef child{Tx({COutPoint{parent->GetHash(), 0}}, {{mine, 40000}})};
    // Parent and child enter the pool with no fee, so at any positive rate a spender of the child
    // has to pay for both. The child alone is recorded in the wallet.
    mempool_test::Add(mempool, parent, {.fee = 0});
    mempool_test::Add(mempool, child, {.fee = 0});
    Record(child);
    const CWalletTx& confirmed{Record(Tx({Foreign(0x02)}, {{mine, 1000}, {mine, 2000}, {mine, 3000}}), Depth(2))};

    CCoinControl unsafe;
    unsafe.m_include_unsafe = true;
    const CFeeRate rate{5000};
    const COutPoint child_coin{child->GetHash(), 0};
    // Asked of the chain directly, as the expected value. The assertion after it matters: with a
    // bump of 0 the checks below could not tell whether one was added.
    const CAmount bump{fx.chain->perOutpointBumpFees({child_coin}, rate).at(child_coin)};
    ASSERT_GT(bump, 0);

    const CoinsByType coins{CollectAvailableCoins(*wallet, &unsafe, rate)};
    ASSERT_EQ(coins.CoinCount(), 4u);
    const COutput coin{*Find(coins, child_coin)};
    EXPECT_EQ(coin.ancestor_bump_fee, bump);
    EXPECT_EQ(coin.fee, rate.GetFee(coin.input_bytes) + bump);
    EXPECT_EQ(coin.effective_value, 40000 - rate.GetFee(coin.input_bytes) - bump);
    EXPECT_EQ(Find(coins, COutPoint{confirmed.GetHash(), 0})->ancestor_bump_fee, 0);
    CAmount effective{0};
    for (const COutput& c : coins.AllOutputs()) effective += *c.effective_value;
    EXPECT_EQ(coins.total_effective_value, effective + bump);  // the total was summed before the bump fees

    AvailableCoinsFilter two;
    // Stops at two of the four coins. Which two they are is not fixed here, so the checks hold for
    // any pair: no bump fee, and a fee that covers the input's own size.
    two.max_outputs = 2;
    const CoinsByType first_two{CollectAvailableCoins(*wallet, &unsafe, rate, two)};
    EXPECT_EQ(first_two.CoinCount(), 2u);
    for (const COutput& c : first_two.AllOutputs()) {
        EXPECT_EQ(c.ancestor_bump_fee, 0);
        EXPECT_EQ(c.fee, rate.GetFee(c.input_bytes));
    }
    AvailableCoinsFilter enough;
    // A total of 1 is reached by the first coin, whichever it is. The next value, 46000, is the
    // sum of 40000, 1000, 2000 and 3000, so it is not reached before the fourth coin.
    enough.min_total = 1;
    EXPECT_EQ(CollectAvailableCoins(*wallet, &unsafe, rate, enough).CoinCount(), 1u);
    enough.min_total = 40000 + 6000;
    EXPECT_EQ(CollectAvailableCoins(*wallet, &unsafe, rate, enough).CoinCount(), 4u);

    // Without a rate nothing has a fee.
    const CoinsByType plain{CollectAvailableCoins(*wallet, &unsafe)};
    // Without a rate the total is an empty optional rather than 0, so a caller can tell "not
    // worked out" from "worth nothing".
    EXPECT_EQ(plain.total_effective_value, std::nullopt);
    for (const COutput& c : plain.AllOutputs()) EXPECT_EQ(c.fee, std::nullopt);
}

// Makes a coin with an input of 100 bytes, so that at a rate of 1000 per 1000 bytes it costs
// exactly 100. Without a rate it has neither a fee nor an effective value.
COutput Coin(unsigned char tag, uint32_t n, CAmount value, std::optional<CFeeRate> rate = std::nullopt)
{
    return COutput{Foreign(tag, n), CTxOut{value, FOREIGN}, 1, 100, true, true, 0, false, rate};
}

TEST(CoinsByTypeTest, TotalsOrderAndShuffle)
{
    CoinsByType coins;
    coins.AddCoin(OutputType::UNKNOWN, Coin(1, 0, 100));
    // A coin without an effective value leaves the effective total empty. It starts with the first
    // coin that has one, and the later figure of 8700 is 9000 less three fees of 100, with nothing
    // from this coin.
    EXPECT_EQ(coins.total_effective_value, std::nullopt);
    const CFeeRate rate{1000};
    coins.AddCoin(OutputType::BECH32, Coin(2, 0, 2000, rate));
    coins.AddCoin(OutputType::LEGACY, Coin(3, 0, 3000, rate));
    coins.AddCoin(OutputType::BECH32, Coin(2, 1, 4000, rate));
    EXPECT_EQ(coins.total_value, 9100);
    EXPECT_EQ(coins.total_effective_value, 9000 - 300);
    EXPECT_EQ(coins.CoinCount(), 4u);
    std::vector<COutPoint> order;
    for (const COutput& c : coins.AllOutputs()) order.push_back(c.outpoint);
    // The coins come out type by type, with LEGACY before BECH32 and UNKNOWN last although it was
    // added first. Within a type they keep the order in which they were added.
    EXPECT_EQ(order, (std::vector<COutPoint>{Foreign(3, 0), Foreign(2, 0), Foreign(2, 1), Foreign(1, 0)}));

    FastRandomContext rng{true};
    CoinsByType many;
    // Odd numbers go to one type and even ones to the other, so the parity of an outpoint shows
    // which list its coin belongs in. A shuffle must reorder within a list and never move a coin
    // across.
    for (uint32_t i = 0; i < 20; ++i) many.AddCoin(i % 2 ? OutputType::BECH32 : OutputType::BECH32M, Coin(4, i, 1000 + i));
    for (int round = 0; round < 5; ++round) {
        many.ShuffleCoins(rng);
        for (const COutput& c : many.by_type.at(OutputType::BECH32)) EXPECT_EQ(c.outpoint.n % 2, 1u);
        for (const COutput& c : many.by_type.at(OutputType::BECH32M)) EXPECT_EQ(c.outpoint.n % 2, 0u);
    }

    // Takes out the coins worth 2000 and 100. The outpoint that is not held is ignored. The coin
    // of 100 had no effective value, so that total falls by 1900 alone, from 8700 to 6800.
    coins.RemoveCoins({Foreign(2, 0), Foreign(1, 0), Foreign(9, 9)});
    EXPECT_EQ(coins.total_value, 7000);
    EXPECT_EQ(coins.total_effective_value, 7000 - 200);
    EXPECT_EQ(coins.CoinCount(), 2u);
    // Clearing empties the lists and leaves both totals as they were, so the totals describe the
    // held coins only until this call.
    coins.ClearCoins();
    EXPECT_EQ(coins.CoinCount(), 0u);
    EXPECT_EQ(coins.total_value, 7000);
    EXPECT_EQ(coins.total_effective_value, 6800);
}

// Covers what the listing does differently from a plain collection: change goes under the address
// that funded it, locked coins are listed, and a bare public key is given a destination.
TEST_F(AvailableCoinsTest, ListingByDestination)
{
    const CScript paid{Receiving()};
    const CWalletTx& first{Record(Tx({Foreign(0x01)}, {{paid, 5000}}), Depth(5))};
    const CScript change{ChangeScript()};
    // Spends the coin at `paid`, so its change of 3900 is expected under that destination and not
    // under the change script's own. The foreign output does not appear in the listing.
    const CWalletTx& spend{Record(Tx({COutPoint{first.GetHash(), 0}}, {{FOREIGN, 1000}, {change, 3900}}), Depth(3))};
    const CScript locked_script{Receiving()};
    const CWalletTx& other{Record(Tx({Foreign(0x02)}, {{locked_script, 700}}), Depth(2))};
    wallet->LoadLockedOutpoint(COutPoint{other.GetHash(), 0}, /*persisted=*/false);
    // A bare public key the wallet owns.
    const CPubKey key{m_master.key.GetPubKey()};
    Add("pk(" + HexEncode(key) + ")", 1, /*with_keys=*/false);
    const CWalletTx& to_key{Record(Tx({Foreign(0x03)}, {{GetScriptForRawPubKey(key), 600}}), Depth(2))};

    const auto listed{ListCoinsByDestination(*wallet)};
    // A destination that is not listed gives an empty set, so the comparison fails with a readable
    // difference instead of reading past the end of the map.
    const auto outpoints_at{[&](const CTxDestination& dest) {
        std::set<COutPoint> outpoints;
        const auto it{listed.find(dest)};
        if (it != listed.end()) {
            for (const COutput& c : it->second) outpoints.insert(c.outpoint);
        }
        return outpoints;
    }};
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_EQ(outpoints_at(ExtractDestinationOf(paid)), (std::set<COutPoint>{COutPoint{spend.GetHash(), 1}}));
    EXPECT_EQ(outpoints_at(ExtractDestinationOf(locked_script)), (std::set<COutPoint>{COutPoint{other.GetHash(), 0}}));
    // A bare public key is listed under its key hash, so the destination is built from the key
    // here rather than extracted from the script.
    const CTxDestination key_hash{std::in_place_type<PKHash>, key};
    EXPECT_EQ(outpoints_at(key_hash), (std::set<COutPoint>{COutPoint{to_key.GetHash(), 0}}));
}

} // namespace
} // namespace wallet
