/*
 * Checks how the wallet derives ownership, debit, credit, change, fees, trust, balances and
 * address groups from the transactions it has recorded. The tests build transactions from made-up
 * outpoints or from outputs of an earlier transaction, hand them to Record, and compare the
 * wallet's answers with hand-computed sums. Order matters: an input counts as the wallet's own
 * once its parent is recorded, and an answer cached before that stays until InvalidateCaches runs
 * on the record. Depth is counted from the wallet's last processed height, which some tests move
 * to let a coinbase mature. BalanceTest extends the same fixture with prepared records that its
 * tests share.
 */
#include <wallet/receive.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/log_capture.h>
#include <test/wallet/spend_wallet_test.h>
#include <test/wallet/wallet_tx_records.h>
#include <uint256.h>
#include <wallet/walletutil.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace wallet {
namespace {

/** Foreign, with an address. */
const CScript PAYEE{GetScriptForDestination(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x77)}})};

/** A wallet with active receiving and change descriptors; records enter through AddToWallet. */
class ReceiveTest : public SpendWalletTest
{
protected:
    /** A labelled receive address, as handed to a payer. */
    CScript Receiving(const std::string& label = "pay me") { return SpendWalletTest::Receiving(OutputType::BECH32, label); }

    // A script without an address marks the test as failed but does not stop it. An ASSERT macro
    // cannot be used here because it returns void from a function that has to return a value.
    static CTxDestination Dest(const CScript& script)
    {
        CTxDestination dest;
        EXPECT_TRUE(ExtractDestination(script, dest));
        return dest;
    }

    // Turns a throw into a string, so one EXPECT_EQ checks both that the call threw and which
    // check raised it. Exceptions not derived from std::runtime_error pass through and fail the
    // test.
    template <typename Fn>
    static std::string ErrorOf(Fn&& fn)
    {
        try {
            fn();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no throw";
    }
};

TEST_F(ReceiveTest, InputsAreOwnedOnlyThroughAKnownParentsOwnedOutput)
{
    const CScript owned{Receiving()};
    // Output 0 is owned and output 1 is foreign, so the same recorded parent serves both the
    // positive and the negative lookup.
    const CTransactionRef parent{Tx({Foreign(0x01)}, {{owned, 700}, {FOREIGN, 300}})};
    Record(parent, Depth(3));
    const COutPoint mine{parent->GetHash(), 0};
    const COutPoint theirs{parent->GetHash(), 1};
    // The parent is known but has just two outputs, so index 2 equals the size of its output list;
    // the lookup has to check the index before reading.
    const COutPoint past_end{parent->GetHash(), 2};
    const COutPoint unknown_parent{Foreign(0x02)};

    struct Case {
        COutPoint prevout;
        bool mine;
        CAmount debit;
    };
    // The three negative cases fail for different reasons: the output is foreign, the index does
    // not exist, or the parent was never recorded. Each must give a debit of 0 instead of an
    // error.
    for (const Case& c : {Case{mine, true, 700}, Case{theirs, false, 0}, Case{past_end, false, 0}, Case{unknown_parent, false, 0}}) {
        const CTxIn txin{c.prevout};
        EXPECT_EQ(IsInputMine(*wallet, txin), c.mine) << c.prevout.ToString();
        EXPECT_EQ(wallet->GetDebit(txin), c.debit) << c.prevout.ToString();
    }

    const auto found{wallet->FindOwnedOutput(mine)};
    ASSERT_TRUE(found);
    // Comparing addresses shows that the result refers to the wallet's own record and not to a
    // copy.
    EXPECT_EQ(&found->wtx, wallet->GetWalletTx(parent->GetHash()));
    EXPECT_EQ(found->txout.nValue, 700);
    EXPECT_FALSE(wallet->FindOwnedOutput(theirs));

    // With no inputs there is nothing to contradict the claim, so the answer is true. Callers must
    // not read it as proof that the wallet paid for something.
    EXPECT_TRUE(AreAllInputsMine(*wallet, *Tx({}, {{FOREIGN, 1}})));
    EXPECT_TRUE(AreAllInputsMine(*wallet, *Tx({mine}, {{FOREIGN, 1}})));
    EXPECT_FALSE(AreAllInputsMine(*wallet, *Tx({mine, theirs}, {{FOREIGN, 1}})));
    EXPECT_FALSE(AreAllInputsMine(*wallet, *Tx({unknown_parent, mine}, {{FOREIGN, 1}})));
    // Inputs that are not owned add 0 to the sum: 700 + 0 + 0.
    EXPECT_EQ(wallet->GetDebit(*Tx({mine, theirs, unknown_parent}, {{FOREIGN, 1}})), 700);
}

TEST_F(ReceiveTest, FromMeIsAskedOnceUntilTheCachesGo)
{
    const CScript owned{Receiving()};
    const CTransactionRef parent{Tx({Foreign(0x11)}, {{owned, 500}})};
    const CTransactionRef child{Tx({Foreign(0x12), COutPoint{parent->GetHash(), 0}}, {{FOREIGN, 400}})};
    // The reference is kept while the parent is recorded below, so it must stay valid when the
    // wallet gains another record.
    const CWalletTx& wtx{Record(child)};
    EXPECT_FALSE(wallet->SpendsOwnOutputs(*child));
    // This call also fills the cache with false, which is what the later steps depend on.
    EXPECT_FALSE(wallet->CachedIsFromMe(wtx));

    // The parent arrives later; only an invalidation of the child lets the new answer through.
    Record(parent, Depth(2));
    // SpendsOwnOutputs looks the inputs up afresh and sees the new parent at once, while
    // CachedIsFromMe still answers from the earlier lookup.
    EXPECT_TRUE(wallet->SpendsOwnOutputs(*child));
    EXPECT_FALSE(wallet->CachedIsFromMe(wtx));
    wtx.InvalidateCaches();
    EXPECT_TRUE(wallet->CachedIsFromMe(wtx));
    EXPECT_EQ(wtx.m_from_me_cache, true);
}

TEST_F(ReceiveTest, DebitSumsAreRangeCheckedButNotTheSingleInput)
{
    const CScript owned{Receiving()};
    // Each output stays in range; the wallet reads them even so, and the debit of one input is not
    // range-checked on its own.
    const CTransactionRef big{Tx({Foreign(0x21)}, {{owned, MAX_MONEY}, {owned, MAX_MONEY}, {owned, MAX_MONEY + 1}, {owned, std::numeric_limits<CAmount>::max()}})};
    Record(big, Depth(2));
    EXPECT_EQ(wallet->GetDebit(CTxIn{COutPoint{big->GetHash(), 2}}), MAX_MONEY + 1);
    // The upper bound is inclusive: a total of exactly MAX_MONEY passes.
    EXPECT_EQ(wallet->GetDebit(*Tx({COutPoint{big->GetHash(), 0}}, {{FOREIGN, 1}})), MAX_MONEY);

    // The cases are two valid amounts whose sum is too large, one amount that is too large by
    // itself, and MAX_MONEY plus the largest CAmount. The last pair would overflow the signed
    // 64-bit sum if it were added before the range check.
    for (const std::vector<COutPoint>& inputs : {std::vector<COutPoint>{{big->GetHash(), 0}, {big->GetHash(), 1}}, std::vector<COutPoint>{{big->GetHash(), 2}}, std::vector<COutPoint>{{big->GetHash(), 0}, {big->GetHash(), 3}}}) {
        EXPECT_EQ(ErrorOf([&] { wallet->GetDebit(*Tx(inputs, {{FOREIGN, 1}})); }), "GetDebit: value out of range");
    }
}

TEST_F(ReceiveTest, ChangeIsAnOwnedOutputWithoutALabel)
{
    const CScript change{ChangeScript()};
    const CScript change_with_entry{ChangeScript()};
    // A change entry: it holds the used mark but no label.
    wallet->LoadUsedFlag(Dest(change_with_entry));
    const CScript labelled{Receiving("pay me")};
    const CScript empty_label{Receiving("")};

    struct Case {
        const char* name;
        CScript script;
        bool change;
    };
    // Change needs both ownership and the absence of a label. The two foreign scripts have no
    // label either, yet they are not change, so a missing label alone is not enough.
    for (const Case& c : {Case{"no entry", change, true}, Case{"change entry", change_with_entry, true}, Case{"labelled", labelled, false},
                          Case{"empty label", empty_label, false}, Case{"foreign", PAYEE, false}, Case{"foreign, no address", FOREIGN, false}}) {
        EXPECT_EQ(wallet->OutputIsChange(CTxOut{10, c.script}), c.change) << c.name;
        EXPECT_EQ(OutputGetChange(*wallet, CTxOut{10, c.script}), c.change ? 10 : 0) << c.name;
    }

    const CTransactionRef all_change{Tx({Foreign(0x31)}, {{change, 300}, {change_with_entry, 200}})};
    const CWalletTx& wtx{Record(all_change)};
    EXPECT_EQ(TxGetChange(*wallet, *all_change), 500);
    // Both outputs are owned and unlabelled, so change and credit cover the same 300 + 200.
    EXPECT_EQ(TxGetChange(*wallet, *all_change), TxGetCredit(*wallet, *all_change));
    // The labelled 200 is owned but not change, and the 100 is foreign, which leaves 300.
    EXPECT_EQ(TxGetChange(*wallet, *Tx({Foreign(0x32)}, {{change, 300}, {labelled, 200}, {PAYEE, 100}})), 300);

    // Labelling a change address invalidates nothing: the cached change stays until the record's caches go.
    EXPECT_EQ(TxCachedChange(*wallet, wtx), 500);
    ASSERT_TRUE(wallet->StoreAddressBookEntry(Dest(change), "now labelled", AddressPurpose::Receive));
    // The uncached sum loses the 300 of the newly labelled address and keeps the 200.
    EXPECT_EQ(TxGetChange(*wallet, *all_change), 200);
    EXPECT_EQ(TxCachedChange(*wallet, wtx), 500);
    wtx.InvalidateCaches();
    EXPECT_EQ(TxCachedChange(*wallet, wtx), 200);
}

TEST_F(ReceiveTest, AmountsOutsideTheMoneyRangeThrowAndCacheNothing)
{
    const CScript owned{ChangeScript()};
    // These are the nearest values outside the valid range of 0 to MAX_MONEY, one on each side.
    for (const CAmount value : {CAmount{-1}, MAX_MONEY + 1}) {
        // The range is checked before ownership: a foreign output throws too.
        for (const CScript& script : {owned, PAYEE}) {
            EXPECT_EQ(ErrorOf([&] { OutputGetCredit(*wallet, CTxOut{value, script}); }), "OutputGetCredit: value out of range") << value;
            EXPECT_EQ(ErrorOf([&] { OutputGetChange(*wallet, CTxOut{value, script}); }), "OutputGetChange: value out of range") << value;
        }
        // The first output is valid, so the sum has already begun when the second one throws. The
        // message comes from the check on the single output, not from the check on the total.
        const CWalletTx& wtx{Record(Tx({Foreign(0x41)}, {{owned, 5}, {owned, value}}))};
        EXPECT_EQ(ErrorOf([&] { TxCachedCredit(*wallet, wtx, false); }), "OutputGetCredit: value out of range") << value;
    }
    EXPECT_EQ(OutputGetCredit(*wallet, CTxOut{MAX_MONEY, owned}), MAX_MONEY);
    EXPECT_EQ(OutputGetCredit(*wallet, CTxOut{MAX_MONEY, PAYEE}), 0);

    // Each output is valid alone and the total of twice MAX_MONEY is not, so this reaches the
    // check on the sum.
    const CTransactionRef twice_max{Tx({Foreign(0x42)}, {{owned, MAX_MONEY}, {owned, MAX_MONEY}})};
    const CWalletTx& wtx{Record(twice_max)};
    EXPECT_EQ(ErrorOf([&] { TxGetCredit(*wallet, *twice_max); }), "TxGetCredit: value out of range");
    EXPECT_EQ(ErrorOf([&] { TxGetChange(*wallet, *twice_max); }), "TxGetChange: value out of range");
    // Each avoid_reuse value has a cache slot of its own, so both paths must be seen to throw.
    for (const bool avoid_reuse : {false, true}) {
        EXPECT_EQ(ErrorOf([&] { TxCachedCredit(*wallet, wtx, avoid_reuse); }), "TxGetCredit: value out of range");
    }
    EXPECT_EQ(ErrorOf([&] { TxCachedChange(*wallet, wtx); }), "TxGetChange: value out of range");
    // Index 1 holds the credit and index 0 the debit. A throw must leave the slots and flags
    // untouched, or a later call would return a cached amount that was never computed.
    EXPECT_FALSE(wtx.m_cached_amounts[1].m_all_value.has_value());
    EXPECT_FALSE(wtx.m_cached_amounts[1].m_avoid_reuse_value.has_value());
    EXPECT_FALSE(wtx.m_change_cached);
    EXPECT_TRUE(wtx.m_cache_empty);

    // Foreign outputs are range-tested but add nothing, so they cannot push the sum out.
    EXPECT_EQ(TxGetCredit(*wallet, *Tx({Foreign(0x43)}, {{owned, MAX_MONEY}, {PAYEE, MAX_MONEY}})), MAX_MONEY);
}

TEST_F(ReceiveTest, CachedAmountsFillOncePerSlot)
{
    const CScript owned{Receiving()};
    const CWalletTx& coinbase{Record(Coinbase(owned), Depth(100))};
    // A coinbase output needs more than 100 confirmations before it counts. The 0 returned here is
    // not cached: the next call gives 5000 without any invalidation in between.
    EXPECT_EQ(TxCachedCredit(*wallet, coinbase, false), 0) << "immature at 100 confirmations";
    wallet->m_last_block_processed_height = TIP + 1;
    EXPECT_EQ(TxCachedCredit(*wallet, coinbase, false), 5000) << "mature at 101";
    // The height is put back because the depths used by later records are relative to TIP.
    wallet->m_last_block_processed_height = TIP;

    const CWalletTx& no_inputs{Record(Tx({}, {{owned, 10}}))};
    EXPECT_EQ(TxCachedDebit(*wallet, no_inputs, false), 0);
    // A transaction without inputs returns 0 early and leaves its debit slot empty.
    EXPECT_FALSE(no_inputs.m_cached_amounts[0].m_all_value.has_value());

    // The child is recorded before its parent, so its debit is 0 until its caches go.
    const CTransactionRef parent{Tx({Foreign(0x51)}, {{owned, 900}})};
    const CWalletTx& child{Record(Tx({COutPoint{parent->GetHash(), 0}}, {{owned, 800}}))};
    EXPECT_TRUE(child.m_cache_empty);
    // This fills the avoid-reuse debit slot with 0 and leaves the all-value slot empty, so the two
    // can be told apart once the parent is known.
    EXPECT_EQ(TxCachedDebit(*wallet, child, /*avoid_reuse=*/true), 0);
    EXPECT_FALSE(child.m_cache_empty);
    EXPECT_TRUE(child.m_cached_amounts[0].m_avoid_reuse_value.has_value());
    EXPECT_FALSE(child.m_cached_amounts[0].m_all_value.has_value());
    Record(parent, Depth(2));
    EXPECT_EQ(TxCachedDebit(*wallet, child, true), 0) << "read from the slot";
    EXPECT_EQ(TxCachedDebit(*wallet, child, false), 900) << "the other slot is computed now";
    EXPECT_EQ(TxCachedCredit(*wallet, child, false), 800);
    // Asking for the credit without avoid_reuse fills just that slot; the two variants are
    // computed independently.
    EXPECT_FALSE(child.m_cached_amounts[1].m_avoid_reuse_value.has_value());
    child.InvalidateCaches();
    // The invalidation dropped the stale 0, so the same call now finds the parent and returns 900.
    EXPECT_EQ(TxCachedDebit(*wallet, child, true), 900);
}

TEST_F(ReceiveTest, SentAndReceivedSplitByWhoPaid)
{
    const CScript owned{Receiving()};
    const CScript change{ChangeScript()};
    const CTransactionRef funding{Tx({Foreign(0x61)}, {{owned, 10000}})};
    Record(funding, Depth(3));
    // The wallet puts in 10000 and the outputs total 6000 + 3000 + 500 = 9500. Output 0 is
    // foreign, 1 is change and 2 is a labelled address of the wallet.
    const CTransactionRef payment{Tx({COutPoint{funding->GetHash(), 0}, Foreign(0x62)}, {{PAYEE, 6000}, {change, 3000}, {owned, 500}})};
    const CWalletTx& paid{Record(payment)};

    std::vector<AmountEntry> received, sent;
    // Starts at -1, a value the calls below are not expected to produce, so a fee that was never
    // written would show.
    CAmount fee{-1};
    // Reduces the entries to their output indexes in list order, so the comparisons check order as
    // well as content.
    const auto vouts{[](const std::vector<AmountEntry>& entries) {
        std::vector<int> out;
        for (const AmountEntry& entry : entries) out.push_back(entry.vout);
        return out;
    }};
    TxSentAndReceived(*wallet, paid, received, sent, fee, /*include_change=*/false);
    // Only the wallet's input counts, even though a foreign input paid part. A payment to the
    // wallet's own labelled address is not change: it is both sent and received.
    EXPECT_EQ(fee, 10000 - 9500);
    EXPECT_EQ(vouts(sent), (std::vector<int>{0, 2}));
    EXPECT_EQ(sent.at(0).destination, Dest(PAYEE));
    EXPECT_EQ(sent.at(0).amount, 6000);
    EXPECT_EQ(vouts(received), std::vector<int>{2});
    // The same vectors are passed again. Exact matches show that the earlier entries are cleared
    // and not appended to. Change now appears in both lists, as output 1.
    TxSentAndReceived(*wallet, paid, received, sent, fee, /*include_change=*/true);
    EXPECT_EQ(vouts(sent), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(vouts(received), (std::vector<int>{1, 2}));
    EXPECT_EQ(received.at(0).destination, Dest(change));
    EXPECT_EQ(received.at(0).amount, 3000);

    // No input belongs to the wallet, so nothing is sent and the fee is 0, although the wallet
    // does not know what the foreign input was worth. Output 0 pays someone else and is not
    // listed.
    const CWalletTx& incoming{Record(Tx({Foreign(0x63)}, {{PAYEE, 400}, {owned, 500}}))};
    TxSentAndReceived(*wallet, incoming, received, sent, fee, false);
    EXPECT_EQ(fee, 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(vouts(received), std::vector<int>{1});

    // A bare public-key output is owned and spendable but has no address.
    const auto p2pk_scripts{Add("pk(" + EncodeExtKey(m_master) + "/9h/*)").ScriptPubKeys()};
    // The next line dereferences begin(), so an empty set has to stop the test here.
    ASSERT_FALSE(p2pk_scripts.empty());
    const CScript p2pk{*p2pk_scripts.begin()};
    const CWalletTx& unknown{Record(Tx({Foreign(0x64)}, {{p2pk, 700}}))};
    // Created just before the call, so the count below covers this call alone.
    LogCapture log;
    TxSentAndReceived(*wallet, unknown, received, sent, fee, false);
    EXPECT_EQ(log.Count("[w] CWalletTx::GetAmounts: Unknown transaction type found, txid " + unknown.GetHash().ToString()), 1u);
    ASSERT_EQ(received.size(), 1u);
    // The amount is still reported, with CNoDestination in place of an address, so callers must
    // handle entries without one.
    EXPECT_EQ(received[0].destination, CTxDestination{CNoDestination{}});
    EXPECT_EQ(received[0].amount, 700);
}

TEST_F(ReceiveTest, TrustFollowsTheWalletsOwnUnconfirmedChain)
{
    const CScript owned{ChangeScript()};
    // Output 1 is foreign and the other four are owned. The cases can thus spend their own coins,
    // and one of them can mix an owned with a foreign output of the same known parent.
    const CTransactionRef confirmed_parent{Tx({Foreign(0x71)}, {{owned, 1000}, {PAYEE, 1000}, {owned, 1000}, {owned, 1000}, {owned, 1000}})};
    Record(confirmed_parent, Depth(4));
    const auto out{[&](uint32_t n) { return COutPoint{confirmed_parent->GetHash(), n}; }};

    struct Case {
        const char* name;
        CTransactionRef tx;
        TxState state;
        // The expected answer while m_spend_unconfirmed_change is on; the loop derives the answer
        // for the other setting from it.
        bool trusted;
    };
    const std::vector<Case> cases{
        {"confirmed, unknown inputs", Tx({Foreign(0x72)}, {{owned, 1}}), Depth(1), true},
        {"block-conflicted", Tx({out(0)}, {{owned, 1}}), TxStateBlockConflicted{BLOCK, TIP}, false},
        {"own spend in the pool", Tx({out(2)}, {{owned, 1}}), TxStateInMempool{}, true},
        {"own spend outside the pool", Tx({out(3)}, {{owned, 1}}), TxStateInactive{}, false},
        {"received in the pool", Tx({Foreign(0x73)}, {{owned, 1}}), TxStateInMempool{}, false},
        {"one parent not in the wallet", Tx({out(4), Foreign(0x74)}, {{owned, 1}}), TxStateInMempool{}, false},
        {"spends a foreign output of a known parent", Tx({out(4), out(1)}, {{owned, 1}}), TxStateInMempool{}, false},
    };
    for (const Case& c : cases) {
        const CWalletTx& wtx{Record(c.tx, c.state)};
        wallet->m_spend_unconfirmed_change = true;
        EXPECT_EQ(IsTxTrusted(*wallet, wtx), c.trusted) << c.name;
        wallet->m_spend_unconfirmed_change = false;
        // With the setting off, confirmation is required as well. The own spend in the pool
        // changes from trusted to untrusted, while the confirmed record keeps its trust even
        // though its input is unknown.
        EXPECT_EQ(IsTxTrusted(*wallet, wtx), c.trusted && wtx.isConfirmed()) << c.name << ", no zero-conf spending";
    }
}

TEST_F(ReceiveTest, TrustedParentsAreTestedOncePerMemo)
{
    const CScript owned{ChangeScript()};
    const CTransactionRef root{Tx({Foreign(0x81)}, {{owned, 1000}})};
    Record(root, Depth(2));
    // Holds pointers to the wallet's records, so a state change made through them is seen by the
    // trust checks.
    std::vector<CWalletTx*> chain;
    Txid previous{root->GetHash()};
    // Builds four unconfirmed records worth 900, 800, 700 and 600, each spending output 0 of the
    // one before; the first spends the confirmed root.
    for (int i = 0; i < 4; ++i) {
        CWalletTx& wtx{Record(Tx({COutPoint{previous, 0}}, {{owned, 900 - 100 * i}}))};
        chain.push_back(&wtx);
        previous = wtx.GetHash();
    }
    const CWalletTx& child{*chain.back()};

    TrustedParents memo;
    EXPECT_TRUE(IsTxTrusted(*wallet, child, memo));
    // The memo collects the ancestors that were proven trusted. The child that was asked about is
    // not among them.
    EXPECT_EQ(memo, (TrustedParents{root->GetHash(), chain[0]->GetHash(), chain[1]->GetHash(), chain[2]->GetHash()}));

    // A parent that left the pool is not looked at again through the same memo.
    chain[0]->m_state = TxStateInactive{};
    EXPECT_TRUE(IsTxTrusted(*wallet, child, memo));
    // The overload without a memo starts from nothing, so it walks back to chain[0] and finds it
    // outside the pool.
    EXPECT_FALSE(IsTxTrusted(*wallet, child));
    TrustedParents fresh;
    EXPECT_FALSE(IsTxTrusted(*wallet, child, fresh));
    // The walk stops at chain[0] before its own parent is tested, so even the confirmed root is
    // missing. The descendants depend on chain[0] and are not entered either.
    EXPECT_TRUE(fresh.empty()) << "only proven-trusted parents enter";
}

/** One record per bucket, a spent output and an output paying a used destination. */
class BalanceTest : public ReceiveTest
{
protected:
    CScript spent_address, used_address, change, received_address, dropped_address;
    CTransactionRef funding;

    void SetUp() override
    {
        // The base fixture must be set up first, since the lines below need its wallet.
        ReceiveTest::SetUp();
        spent_address = Receiving("a");
        used_address = Receiving("b");
        change = ChangeScript();
        received_address = Receiving("c");
        dropped_address = Receiving("d");
        // At 100 confirmations this coinbase is one block short of maturity, so its 5000 counts as
        // immature.
        Record(Coinbase(Receiving("miner")), Depth(100));
        funding = Tx({Foreign(0x91)}, {{spent_address, 10000}, {used_address, 2000}});
        Record(funding, Depth(3));
        // Spends the 10000 output. The 3000 change has no confirmations but is trusted, because
        // the input is the wallet's own.
        Record(Tx({COutPoint{funding->GetHash(), 0}}, {{PAYEE, 6000}, {change, 3000}}));
        // Paid by a foreign input and unconfirmed, so the 700 is pending and not trusted.
        Record(Tx({Foreign(0x92)}, {{received_address, 700}}));
        // An inactive record belongs to no bucket, so the 800 must not show up in any total.
        Record(Tx({Foreign(0x93)}, {{dropped_address, 800}}), TxStateInactive{});
        // The mark has an effect on the balance only when the caller asks to avoid reuse and the
        // wallet flag is set; the table in the next test tries each combination.
        wallet->LoadUsedFlag(Dest(used_address));
    }
};

TEST_F(BalanceTest, EveryOutputLandsInOneBucketAtMost)
{
    struct Case {
        int min_depth;
        bool avoid_reuse;
        bool flag;
        BalanceTotals expected;
    };
    // A min_depth of 1 drops the unconfirmed 3000, and 4 also drops the 2000 at depth 3. Pending
    // and immature totals do not depend on it. The used 2000 is left out in the last row alone,
    // where both the argument and the flag are on.
    const std::vector<Case> cases{
        {0, false, false, {.trusted = 2000 + 3000, .untrusted_pending = 700, .immature = 5000}},
        {1, false, false, {.trusted = 2000, .untrusted_pending = 700, .immature = 5000}},
        {4, false, false, {.trusted = 0, .untrusted_pending = 700, .immature = 5000}},
        {0, true, false, {.trusted = 2000 + 3000, .untrusted_pending = 700, .immature = 5000}},
        {0, false, true, {.trusted = 2000 + 3000, .untrusted_pending = 700, .immature = 5000}},
        {0, true, true, {.trusted = 3000, .untrusted_pending = 700, .immature = 5000}},
    };
    for (const Case& c : cases) {
        // The flag stays on the wallet between rounds, so each round sets or clears it explicitly.
        if (c.flag) {
            wallet->SetFlagAndSave(WALLET_FLAG_AVOID_REUSE);
        } else {
            wallet->UnsetFlagAndSave(WALLET_FLAG_AVOID_REUSE);
        }
        const BalanceTotals totals{ComputeBalance(*wallet, c.min_depth, c.avoid_reuse)};
        const std::string name{"min_depth " + std::to_string(c.min_depth) + (c.avoid_reuse ? ", avoid reuse" : "") + (c.flag ? ", flag" : "")};
        EXPECT_EQ(totals.trusted, c.expected.trusted) << name;
        EXPECT_EQ(totals.untrusted_pending, c.expected.untrusted_pending) << name;
        EXPECT_EQ(totals.immature, c.expected.immature) << name;
    }

    // One block later the coinbase is mature.
    wallet->m_last_block_processed_height = TIP + 1;
    // The flag is still set from the last case, but avoid_reuse is false, so the used 2000 counts.
    // The 3000 change is excluded by the minimum depth of 1.
    const BalanceTotals mature{ComputeBalance(*wallet, 1, false)};
    EXPECT_EQ(mature.immature, 0);
    EXPECT_EQ(mature.trusted, 5000 + 2000);
}

TEST_F(BalanceTest, BalancesByAddressListSpentDestinationsWithZero)
{
    // The spent address keeps an entry with 0 because its output belongs to a trusted record. The
    // immature, pending and inactive outputs add no entry at all.
    const std::map<CTxDestination, CAmount> expected{
        {Dest(spent_address), 0},
        {Dest(used_address), 2000},
        {Dest(change), 3000},
    };
    EXPECT_EQ(BalancesByAddress(*wallet), expected);
}

TEST_F(ReceiveTest, AddressesSpentTogetherOrThroughChangeFormOneGroup)
{
    const CScript a{Receiving("a")}, b{Receiving("b")}, c{Receiving("c")}, only_received{Receiving("d")};
    const CScript change{ChangeScript()};
    // Address b receives two outputs, so it can be spent once with a and once with c.
    const CTransactionRef funding{Tx({Foreign(0xa1)}, {{a, 100}, {b, 100}, {b, 100}, {c, 100}, {only_received, 100}})};
    Record(funding, Depth(5));
    const auto out{[&](uint32_t n) { return COutPoint{funding->GetHash(), n}; }};
    // Joins a and b, plus the change address; the foreign payee is not added.
    Record(Tx({out(0), out(1)}, {{PAYEE, 150}, {change, 40}}), Depth(4));
    // A foreign input next to own ones brings in nothing.
    Record(Tx({out(2), Foreign(0xa2), out(3)}, {{PAYEE, 150}}), Depth(3));

    // The spends give {a, b, change} and {b, c}, which merge because they share b. An address that
    // has only received stays in a group of its own.
    const std::set<std::set<CTxDestination>> expected{
        {Dest(a), Dest(b), Dest(c), Dest(change)},
        {Dest(only_received)},
    };
    EXPECT_EQ(GroupAddresses(*wallet), expected);
}

} // namespace
} // namespace wallet
