// Committing and submitting wallet transactions against a node with a real memory pool and a peer
// manager that records relays and private broadcasts; replacement marking over the same node.
#include <wallet/wallet.h>

#include <interfaces/chain.h>
#include <kernel/chainstate_role.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <test/util/lent_node_context.h>
#include <test/util/log_capture.h>
#include <test/util/mempool_accept.h>
#include <test/util/mock_time.h>
#include <test/util/wallet_fixture.h>
#include <test/wallet/coinselection_driver_chain.h>
#include <test/wallet/wallet_tx_records.h>
#include <uint256.h>
#include <util/check.h>
#include <util/result.h>
#include <wallet/spend.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

// Runs a wallet against a test node and compares what it keeps in memory, what it wrote to its
// database and what the node's pool and peers received. A test makes transactions with Funding or
// SpendOf, puts records in with Store, then commits, submits, resubmits or sends a block event. It
// reads the outcome back through Record for memory, Stored for the database, InPool for the node,
// and through log counts and recorded signals. Wallet and node can be made to disagree on purpose,
// since BlockEvent tells the wallet alone and PutCoin changes the node alone. Rows of a table
// share one wallet and pool, so a row can depend on those before it. Times are worked out from
// this constant.
constexpr int64_t NOW{1'800'000'000};

// Member order matters: members are built from top to bottom and destroyed from bottom to top. The
// wallet holds a pointer to hooked, which wraps chain, which is made from context, so the wallet
// has to come after all three and lets go of its reference before they are destroyed.
class WalletCommitTest : public ::testing::Test
{
protected:
    // Stands first so that the time is already fixed when the node is built, and stays fixed until
    // the node is gone.
    MockTimeScope clock{std::chrono::seconds{NOW}};
    mempool_test::AcceptChain node;
    RecordingPeerManager peers;
    LentNodeContext context;
    std::unique_ptr<interfaces::Chain> chain;
    // Optional because it wraps the chain, which does not exist until the constructor body has
    // made it. Tests set its hooks to run code in the middle of a commit, at the moment the wallet
    // calls the node.
    std::optional<ForwardingChain> hooked;
    WalletFixture files;
    std::shared_ptr<CWallet> wallet;
    // Holds the wallet's change notices in the order they came, so a test can check order and
    // repeats as well as presence. Tests clear it after storing their records, which leaves the
    // notices of the step under test.
    std::vector<std::pair<Txid, ChangeType>> signals;

    WalletCommitTest()
    {
        context.Chainman(node.chain.chainman()).Mempool(*node.pool).Signals(node.signals);
        context.Peerman(&peers);
        chain = interfaces::MakeChain(context.node);
        hooked.emplace(*chain);
        wallet = std::make_shared<CWallet>(&*hooked, "c", files.MakeWalletDatabase("c"));
        // Tests turn this off for a while when they need a record that is stored but has not been
        // offered to the node.
        wallet->fBroadcastTransactions = true;
        std::lock_guard lock{wallet->cs_wallet};
        // The wallet has processed no block here, so its last block is set by hand to the node's
        // tip. Tests about a wallet that lags or runs ahead start from this agreement and then
        // move one side.
        wallet->m_last_block_processed_height = node.Tip()->nHeight;
        wallet->m_last_block_processed = node.Tip()->GetBlockHash();
        wallet->NotifyTransactionChanged.connect([this](const Txid& txid, ChangeType type) { signals.emplace_back(txid, type); });
    }
    // Runs before the members are destroyed, so the context no longer points at the peer manager
    // while they are taken down.
    ~WalletCommitTest() override { context.Peerman(nullptr); }

    /** A valid spend of a fresh coin of the node, to two outputs. */
    CTransactionRef Funding() { return MakeTransactionRef(mempool_test::SpendAnyone({node.AddCoin(100'000)}, {50'000, 40'000})); }
    // The fee is what the inputs hold beyond the value: a 100'000 coin spent at the default 30'000
    // pays 70'000, and a 50'000 output of Funding pays 20'000. Another value over the same inputs
    // gives another txid, which is how the tests make rival spends of one coin.
    static CTransactionRef SpendOf(const std::vector<COutPoint>& inputs, CAmount value = 30'000)
    {
        return MakeTransactionRef(mempool_test::SpendAnyone(inputs, {value}));
    }

    // Puts a record in with the given state without offering it to the node. The reference is to
    // the record in memory, so a field set through it afterwards is not written to the database by
    // that. It is called both with and without cs_wallet held.
    CWalletTx& Store(const CTransactionRef& tx, const TxState& state)
    {
        CWalletTx* wtx{wallet->AddToWallet(tx, state)};
        EXPECT_NE(wtx, nullptr);
        return *wtx;
    }
    // Looks in memory only. A txid the wallet has no record of makes at() throw, which fails the
    // test, so absence is checked with GetWalletTx instead.
    CWalletTx& Record(const CTransactionRef& tx)
    {
        std::lock_guard lock{wallet->cs_wallet};
        return wallet->mapWallet.at(tx->GetHash());
    }
    // Reads the record afresh from the database, past the wallet's memory, and gives null if there
    // is none to read. The null transaction and inactive state are placeholders for the read to
    // fill. Comparing this with Record shows which changes were written.
    std::unique_ptr<CWalletTx> Stored(const Txid& txid)
    {
        auto wtx{std::make_unique<CWalletTx>(nullptr, TxStateInactive{})};
        if (!wallet->Database().MakeBatch()->Read(std::make_pair(DBKeys::TX, txid.ToUint256()), *wtx)) return nullptr;
        return wtx;
    }
    bool InPool(const CTransactionRef& tx) { return node.pool->exists(tx->GetHash()); }
    // Calls the submission step directly, without the choice of records that a resubmission pass
    // makes first. A refusal seen here is therefore the step's own. The record must exist, and the
    // error text is dropped.
    bool Submit(const CTransactionRef& tx, node::TxBroadcast mode)
    {
        std::lock_guard lock{wallet->cs_wallet};
        std::string error;
        return wallet->SubmitWalletTx(wallet->mapWallet.at(tx->GetHash()), error, mode);
    }
    // Stops before the words that name the mode, so a count of it covers all three ways of
    // submitting. Relaying adds the ending for pool and peers, and so tells a broadcast from a
    // submission to the pool alone.
    static std::string Submitting(const CTransactionRef& tx) { return "[c] Submitting wtx " + tx->GetHash().ToString() + " "; }
    static std::string Relaying(const CTransactionRef& tx) { return Submitting(tx) + "to mempool and for broadcast to peers\n"; }

    // Until this is called the fresh chain state counts as downloading, and a block event starts
    // no submission pass. Tests that expect a block to trigger one must call it first.
    void LeaveDownload()
    {
        std::lock_guard lock{cs_main};
        node.chain.chainman().UpdateIBDStatus();
    }
    /** Connects a block over the wallet's last one, or disconnects that one; a coinbase nobody owns
     *  leads the transactions unless they bring their own. */
    void BlockEvent(bool connect, const std::vector<CTransactionRef>& txs = {})
    {
        CBlock block;
        // The counter gives successive blocks different times, NOW + 1, then NOW + 2, and so
        // different hashes even when they hold the same transactions.
        block.nTime = static_cast<uint32_t>(NOW + ++m_blocks);
        if (txs.empty() || !txs[0]->IsCoinBase()) block.vtx.push_back(Coinbase(TestChain::AnyoneCanSpendScript()));
        block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
        // A disconnected block's parent only needs to differ from it.
        const uint256 own{block.GetHash()};
        uint256 last;
        int last_height;
        {
            std::lock_guard lock{wallet->cs_wallet};
            last = wallet->GetLastBlockHash();
            last_height = wallet->LastBlockHeight();
        }
        // With the wallet at height 5, connecting reports the new block's hash at height 6 with
        // the old last block as its parent. Disconnecting reports the last block itself at height
        // 5, and the new hash stands in for its parent. The transactions come from info.data
        // either way.
        interfaces::BlockInfo info{connect ? own : last};
        info.prev_hash = connect ? &last : &own;
        info.height = last_height + (connect ? 1 : 0);
        info.data = &block;
        info.chain_time_max = static_cast<unsigned>(NOW);
        if (connect) {
            // The handler is called straight from the test, not through the node's signals, so its
            // effects can be checked as soon as BlockEvent returns. The node's own chain, coins
            // and pool are not changed by the event itself.
            wallet->blockConnected(kernel::ChainstateRole{}, info);
        } else {
            wallet->blockDisconnected(info);
        }
    }
    /** The coin a spend of it refuses as missing until it is put into the coins tip. */
    void PutCoin(const COutPoint& outpoint, CAmount value)
    {
        // A block event leaves the node's coins alone, so a test that wants the node to accept a
        // spend of a block's output puts the coin here before it sends the event. The value should
        // be the parent output's, as the fee is worked out from it. The coin is entered at height
        // 1 and not as a coinbase, so no maturity wait applies.
        std::lock_guard lock{cs_main};
        node.CoinsTip().InsertCoin(outpoint, Coin{CTxOut{value, TestChain::AnyoneCanSpendScript()}, 1, false}, false);
    }

private:
    // Counts the block events of one test, for the block times.
    int m_blocks{0};
};

TEST_F(WalletCommitTest, CommitStoresNotifiesAndSubmits)
{
    const CTransactionRef parent{Funding()};
    ASSERT_EQ(node.Accept(parent).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    Store(parent, TxStateInMempool{});
    // Set to false by hand, so that finding it true after the commit proves that spending an
    // output of the parent dropped the parent's cached amounts.
    Record(parent).m_cache_empty = false;
    signals.clear();

    const CTransactionRef spend{SpendOf({COutPoint{parent->GetHash(), 0}})};
    const mapValue_t notes{{"comment", "rent"}};
    const std::vector<std::pair<std::string, std::string>> form{{"Message", "march"}};
    std::string text{spend->ToString()};
    // The text ends in a line feed that belongs to the last line, so it is taken off before the
    // inner ones are escaped. The replacement holds no line feed itself, so searching again from
    // the same place moves on and the loop ends.
    if (text.ends_with('\n')) text.pop_back();
    // One log call is one line: the transaction's own line feeds are escaped.
    for (size_t at{text.find('\n')}; at != std::string::npos; at = text.find('\n', at)) text.replace(at, 1, "\\x0a");
    // Capturing starts after the setup, so the counts below cover this commit alone.
    LogCapture log;
    wallet->CommitTransaction(spend, notes, form);

    EXPECT_EQ(log.Count("[c] CommitTransaction:\\x0a" + text + "\n"), 1u);
    EXPECT_EQ(log.Count(Submitting(spend) + "to mempool and for broadcast to peers\n"), 1u);
    EXPECT_EQ(log.Count("cannot be broadcast"), 0u);
    EXPECT_TRUE(Record(parent).m_cache_empty);
    // The new transaction is announced first, then the wallet's own parent, whose output is now
    // spent.
    EXPECT_EQ(signals, (std::vector<std::pair<Txid, ChangeType>>{{spend->GetHash(), CT_NEW}, {parent->GetHash(), CT_UPDATED}}));
    EXPECT_TRUE(InPool(spend));
    EXPECT_EQ(peers.Relayed().size(), 1u);
    EXPECT_TRUE(Record(spend).InMempool());
    EXPECT_EQ(Record(spend).mapValue, notes);
    // The record is written with its notes and form, while the pool state lives in memory: Record
    // says pooled and the stored copy says inactive.
    const auto stored{Stored(spend->GetHash())};
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->mapValue, notes);
    EXPECT_EQ(stored->vOrderForm, form);
    EXPECT_TRUE(stored->isInactive()) << "acceptance is not written";
}

TEST_F(WalletCommitTest, InputFromOutsideTheWalletIsSkipped)
{
    const CTransactionRef parent{Funding()};
    ASSERT_EQ(node.Accept(parent).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    Store(parent, TxStateInMempool{});
    signals.clear();
    // Spends the parent's 40'000 output and a 20'000 coin that the wallet has no record for,
    // 60'000 in for 50'000 out. The commit has to pass over the second input when it updates the
    // spent parents, so just one CT_UPDATED follows.
    const CTransactionRef spend{SpendOf({COutPoint{parent->GetHash(), 1}, node.AddCoin(20'000)}, 50'000)};
    wallet->CommitTransaction(spend, {}, {});
    EXPECT_EQ(signals, (std::vector<std::pair<Txid, ChangeType>>{{spend->GetHash(), CT_NEW}, {parent->GetHash(), CT_UPDATED}}));
    EXPECT_TRUE(Stored(spend->GetHash()));
    EXPECT_TRUE(InPool(spend));
}

TEST_F(WalletCommitTest, RefusedOrNotBroadcastTransactionsStayInactive)
{
    // The node has no coin for this outpoint, so it refuses the spend. The refusal is logged, yet
    // the record is kept in memory and in the database.
    const CTransactionRef orphan{SpendOf({Foreign(0x01)})};
    {
        LogCapture log;
        wallet->CommitTransaction(orphan, {}, {});
        EXPECT_EQ(log.Count("[c] CommitTransaction(): Transaction cannot be broadcast immediately, bad-txns-inputs-missingorspent"), 1u);
    }
    EXPECT_TRUE(Record(orphan).isInactive());
    EXPECT_TRUE(Stored(orphan->GetHash()));

    // With broadcasting off the commit ends after storing. A valid transaction then leaves neither
    // a submission nor a refusal in the log, which tells this case from the one above.
    wallet->fBroadcastTransactions = false;
    const CTransactionRef valid{Funding()};
    LogCapture log;
    wallet->CommitTransaction(valid, {}, {});
    EXPECT_EQ(log.Count("Submitting"), 0u);
    EXPECT_EQ(log.Count("cannot be broadcast"), 0u);
    EXPECT_TRUE(Record(valid).isInactive());
    EXPECT_TRUE(Stored(valid->GetHash()));
    EXPECT_FALSE(InPool(valid));
}

TEST_F(WalletCommitTest, FailedCommitsSubmitNothing)
{
    const CTransactionRef unwritten{Funding()};
    // The write comes before the submission, and its failure throws, so a transaction that could
    // not be recorded does not reach the pool.
    WalletFixture::SetWritesFail(*wallet, true);
    try {
        wallet->CommitTransaction(unwritten, {}, {});
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CommitTransaction: Wallet db error, transaction commit failed");
    }
    WalletFixture::SetWritesFail(*wallet, false);
    EXPECT_FALSE(InPool(unwritten));

    // One row has notes alone and the other an order form alone, so each of the two checks is met
    // by itself.
    struct Row {
        mapValue_t notes;
        std::vector<std::pair<std::string, std::string>> form;
        std::string check;
    };
    for (const Row& row : {Row{{{"comment", "a"}}, {}, "wtx.mapValue.empty()"}, Row{{}, {{"Message", "b"}}, "wtx.vOrderForm.empty()"}}) {
        const CTransactionRef tx{Funding()};
        // The first commit stores the record without offering it. The second runs with
        // broadcasting on, so an empty pool afterwards shows that the check stopped it before the
        // submission and not that broadcasting was off.
        wallet->fBroadcastTransactions = false;
        wallet->CommitTransaction(tx, row.notes, row.form);
        wallet->fBroadcastTransactions = true;
        LogCapture log;
        try {
            wallet->CommitTransaction(tx, {{"comment", "again"}}, {{"Message", "again"}});
            ADD_FAILURE() << "no throw for " << row.check;
        } catch (const NonFatalCheckError& e) {
            EXPECT_NE(std::string{e.what()}.find(row.check), std::string::npos) << e.what();
        }
        EXPECT_EQ(log.Count("Submitting"), 0u);
        EXPECT_FALSE(InPool(tx));
        // The refused second commit must leave the first one's notes and form as they were. Only
        // an abandoned record may have them replaced, as the next test shows.
        EXPECT_EQ(Stored(tx->GetHash())->mapValue, row.notes);
        EXPECT_EQ(Record(tx).vOrderForm, row.form);
    }
}

// Made again after the user gave it up, or after the pool refused it: offered like a new one, not
// answered as sent while its record stays abandoned.
TEST_F(WalletCommitTest, AnAbandonedTransactionMadeAgainIsOfferedAgain)
{
    using Form = std::vector<std::pair<std::string, std::string>>;
    struct Notes {
        mapValue_t map_value;
        Form form;
    };
    const Notes none;
    const Notes first{{{"comment", "a comment"}, {"to", "to someone"}}, {{"Message", "first"}}};
    const Notes second{{{"comment", "again"}}, {{"Message", "second"}}};
    struct Row {
        Notes before;
        Notes again;
    };
    for (const AbandonCause cause : {AbandonCause::USER, AbandonCause::REFUSED_AT_COMMIT}) {
        // The second commit's notes replace the first's and are not merged into them. From first
        // to second, "comment" becomes "again" and "to" is gone; from first to none, both are
        // gone. The rows with none on one side catch a leftover or a missed write.
        for (const Row& row : {Row{none, none}, Row{first, first}, Row{first, none}, Row{none, second}, Row{first, second}}) {
            const CTransactionRef tx{Funding()};
            // Kept out of the pool by this, the transaction has an inactive record that can be
            // abandoned.
            wallet->fBroadcastTransactions = false;
            ASSERT_TRUE(wallet->CommitTransaction(tx, row.before.map_value, row.before.form));
            ASSERT_TRUE(wallet->AbandonTransaction(tx->GetHash(), cause));
            wallet->fBroadcastTransactions = true;
            EXPECT_TRUE(wallet->CommitTransaction(tx, row.again.map_value, row.again.form));
            EXPECT_TRUE(InPool(tx));
            EXPECT_FALSE(Record(tx).isAbandoned());
            EXPECT_EQ(Record(tx).mapValue, row.again.map_value);
            // Read back as well, because a record cleared in memory alone would be abandoned
            // again, with its old notes, after the next load.
            const auto stored{Stored(tx->GetHash())};
            ASSERT_TRUE(stored);
            EXPECT_FALSE(stored->isAbandoned());
            EXPECT_EQ(stored->mapValue, row.again.map_value);
            EXPECT_EQ(stored->vOrderForm, row.again.form);
        }
    }
}

// Only a refusal for a coin another pooled transaction spends fails the commit: nothing the node
// learns later makes that transaction acceptable. The others pass later and keep the commit quiet.
TEST_F(WalletCommitTest, CommitFailsOnlyForACoinAnotherPooledTransactionSpends)
{
    // The three spends of this coin differ in fee: the pooled one pays 10'000, the cheaper one
    // 5'000 and the dearer one 60'000. Only the last can replace the pooled one.
    const COutPoint contested{node.AddCoin(100'000)};
    const CTransactionRef pooled{SpendOf({contested}, 90'000)};
    const CTransactionRef parent{Funding()};
    ASSERT_EQ(node.Accept(pooled).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    ASSERT_EQ(node.Accept(parent).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    CMutableTransaction locked{mempool_test::SpendAnyone({node.AddCoin(100'000)}, {90'000})};
    // A lock time counts only while some input is not final, hence the sequence number one below
    // the maximum on the next line. Ten blocks above the tip, the transaction is refused now but
    // becomes valid with time.
    locked.nLockTime = static_cast<uint32_t>(node.Tip()->nHeight + 10);
    locked.vin[0].nSequence = CTxIn::SEQUENCE_FINAL - 1;
    const CTransactionRef cheaper{SpendOf({contested}, 95'000)};

    struct Row {
        const char* name;
        CTransactionRef tx;
        std::string refusal;
        bool fails;
    };
    // The dearer spend comes last: it takes the contested coin from the pooled one.
    for (const Row& row : std::vector<Row>{
             {"cheaper spend of a pooled coin", cheaper, "insufficient fee, rejecting replacement " + cheaper->GetHash().ToString() + ", less fees than conflicting txs", true},
             {"input the node has not seen", SpendOf({Foreign(0x50)}), "bad-txns-inputs-missingorspent", false},
             {"unspent output of a pooled parent beside an unseen input", SpendOf({COutPoint{parent->GetHash(), 0}, Foreign(0x51)}, 60'000),
              "bad-txns-inputs-missingorspent", false},
             {"lock time above the tip", MakeTransactionRef(locked), "non-final", false},
             {"dearer spend of a pooled coin", SpendOf({contested}, 40'000), "", false},
         }) {
        LogCapture log;
        const util::Result<void> committed{wallet->CommitTransaction(row.tx, {}, {})};
        // The result is false when it holds an error, so !committed is true for a failed commit.
        // The row with an empty refusal is the one the pool accepts.
        EXPECT_EQ(!committed, row.fails) << row.name;
        if (row.refusal.empty()) {
            EXPECT_TRUE(InPool(row.tx)) << row.name;
        } else {
            EXPECT_EQ(log.Count("[c] CommitTransaction(): Transaction cannot be broadcast immediately, " + row.refusal), 1u) << row.name;
        }
        if (!committed) {
            const std::string reason{util::ErrorString(committed).original};
            // Compared by its beginning, since the pool may add figures after the fixed words. The
            // log check below then holds the full text to be the same in both places.
            EXPECT_TRUE(reason.starts_with(row.refusal)) << reason;
            EXPECT_EQ(log.Count("cannot be broadcast immediately, " + reason + "\n"), 1u) << "the pool's own text: " << reason;
        }
        // Abandoning is the caller's choice; the record stays as any refused one.
        EXPECT_TRUE(Stored(row.tx->GetHash())) << row.name;
        EXPECT_FALSE(Record(row.tx).isAbandoned()) << row.name;
    }
    // The last row's 60'000 fee displaced the 10'000 one, so that row was a real replacement and
    // not an unrelated acceptance.
    EXPECT_FALSE(InPool(pooled));
}

TEST_F(WalletCommitTest, CommitFailsForAWalletParentThePoolReplaced)
{
    // The wallet's records still say pooled: the node's notice of the replacement has not come.
    const COutPoint coin{node.AddCoin(100'000)};
    // The parent and its child pay 10'000 each. The later spend of the same coin pays 60'000, more
    // than the two together, so the pool takes it and drops both, while the wallet's records go on
    // saying pooled.
    const CTransactionRef parent{SpendOf({coin}, 90'000)};
    const CTransactionRef child{SpendOf({COutPoint{parent->GetHash(), 0}}, 80'000)};
    ASSERT_EQ(node.Accept(parent).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    ASSERT_EQ(node.Accept(child).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    const CTransactionRef unseen_parent{SpendOf({Foreign(0x60)}, 90'000)};
    const CTransactionRef confirmed_parent{Funding()};
    {
        std::lock_guard lock{wallet->cs_wallet};
        Store(parent, TxStateInMempool{});
        Store(child, TxStateInMempool{});
        Store(unseen_parent, TxStateInactive{});
        Store(confirmed_parent, TxStateConfirmed{node.Tip()->GetBlockHash(), node.Tip()->nHeight, 1});
    }
    // With this coin in place, the input the node misses in the last row is the foreign one. The
    // refusal then says nothing against the wallet's confirmed parent, and the commit stays quiet.
    PutCoin(COutPoint{confirmed_parent->GetHash(), 0}, 50'000);
    ASSERT_EQ(node.Accept(SpendOf({coin}, 40'000)).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    ASSERT_FALSE(InPool(parent));
    ASSERT_FALSE(InPool(child));

    struct Row {
        const char* name;
        CTransactionRef tx;
        bool fails;
    };
    for (const Row& row : std::vector<Row>{
             {"change of the replaced parent", SpendOf({COutPoint{parent->GetHash(), 1}}, 5'000), true},
             {"change of a child the replacement took along", SpendOf({COutPoint{child->GetHash(), 0}}, 70'000), true},
             {"a parent whose own input the node has not seen", SpendOf({COutPoint{unseen_parent->GetHash(), 0}}, 80'000), false},
             {"a parent the wallet counts as confirmed", SpendOf({COutPoint{confirmed_parent->GetHash(), 0}, Foreign(0x61)}, 30'000), false},
         }) {
        const util::Result<void> committed{wallet->CommitTransaction(row.tx, {}, {})};
        EXPECT_FALSE(InPool(row.tx)) << row.name;
        EXPECT_EQ(!committed, row.fails) << row.name;
        if (!committed) {
            // The pool gives this same reason in all four rows. What decides between failing and
            // waiting is therefore the state of the parents behind the inputs, not the text of the
            // refusal.
            EXPECT_EQ(util::ErrorString(committed).original, "bad-txns-inputs-missingorspent") << row.name;
        }
    }
}

TEST_F(WalletCommitTest, CommitFailsForACoinTheActiveChainHoldsSpent)
{
    // Blocks the wallet has not heard of yet: the chain's coins and the pool tell what they did.
    // Confirmed in the tip: its first output spent there, its second not.
    const CTransactionRef confirmed{Funding()};
    // Only the second output is put among the coins. The first is absent though its transaction is
    // confirmed in the tip, which is how a coin already spent in the chain looks.
    PutCoin(COutPoint{confirmed->GetHash(), 1}, 40'000);
    // Mined a moment ago, and its coin spent too: neither pooled nor among the chain's coins.
    const CTransactionRef mined_unheard{SpendOf({COutPoint{confirmed->GetHash(), 0}}, 45'000)};
    // In a block the active chain no longer holds, which a rival spending its coin replaced.
    const CTransactionRef double_spent{SpendOf({COutPoint{confirmed->GetHash(), 0}}, 44'000)};
    // In a block the active chain no longer holds, its own coin unspent: it may come back.
    const CTransactionRef disconnected{Funding()};
    // A hash that no block of the node's chain has. A record confirmed in it claims a block the
    // active chain does not hold.
    const uint256 stale_block{uint256{std::vector<unsigned char>(32, 0x7b)}};
    // This very payment, made by another copy of the wallet and mined, its outputs spent since.
    const CTransactionRef made_elsewhere{SpendOf({COutPoint{confirmed->GetHash(), 0}}, 43'000)};
    // Paid to the wallet by someone else and mined unheard with a spend of its coin by another
    // copy of the wallet; and its like that no block holds.
    const CTransactionRef paid_in{SpendOf({Foreign(0x63)}, 45'000)};
    const CTransactionRef paid_in_spent{SpendOf({COutPoint{paid_in->GetHash(), 0}}, 44'000)};
    const CTransactionRef paid_in_dropped{SpendOf({Foreign(0x64)}, 45'000)};
    // The block holds the payment itself, a payment from someone else and the spend of that
    // payment. The wallet is told of none of them.
    CBlock block{node.chain.MakeBlock(node.Tip(), {CMutableTransaction{*made_elsewhere}, CMutableTransaction{*paid_in}, CMutableTransaction{*paid_in_spent}})};
    CBlockIndex* const entry{node.chain.Receive(block)};
    {
        std::lock_guard lock{wallet->cs_wallet};
        // Stored before the tip is moved below, so node.Tip() still names the block under the new
        // one and the wallet's height stays one behind the node's.
        Store(confirmed, TxStateConfirmed{node.Tip()->GetBlockHash(), node.Tip()->nHeight, 1});
        Store(mined_unheard, TxStateInMempool{});
        Store(double_spent, TxStateConfirmed{stale_block, node.Tip()->nHeight, 1});
        Store(disconnected, TxStateConfirmed{stale_block, node.Tip()->nHeight, 2});
        Store(paid_in, TxStateInMempool{});
        Store(paid_in_dropped, TxStateInMempool{});
    }
    {
        std::lock_guard lock{cs_main};
        // Moves the tip to the new block without connecting it: the coins stay as PutCoin left
        // them and the wallet gets no notice. The block's transactions can then be found in the
        // chain while their outputs are missing from the coins, as if spent.
        node.chainstate().m_chain.SetTipIndex(entry);
    }

    struct Row {
        const char* name;
        CTransactionRef tx;
        bool fails;
    };
    for (const Row& row : std::vector<Row>{
             {"coin of a confirmed parent, spent in the chain", SpendOf({COutPoint{confirmed->GetHash(), 0}}, 20'000), true},
             {"the same behind an unspent coin", SpendOf({COutPoint{confirmed->GetHash(), 1}, COutPoint{confirmed->GetHash(), 0}}, 60'000), true},
             {"change of a parent mined unheard", SpendOf({COutPoint{mined_unheard->GetHash(), 0}}, 30'000), true},
             {"change of a parent a reorganisation double-spent", SpendOf({COutPoint{double_spent->GetHash(), 0}}, 30'000), true},
             {"change of a parent whose block was disconnected", SpendOf({COutPoint{disconnected->GetHash(), 0}}, 30'000), false},
             {"coin paid in by someone else, mined unheard and spent", SpendOf({COutPoint{paid_in->GetHash(), 0}}, 30'000), true},
             {"coin paid in by someone else that no block holds", SpendOf({COutPoint{paid_in_dropped->GetHash(), 0}}, 30'000), false},
             {"unspent coin beside one the node has not seen", SpendOf({COutPoint{confirmed->GetHash(), 1}, Foreign(0x62)}, 30'000), false},
             {"itself, in a block the wallet has not processed", made_elsewhere, false},
         }) {
        LogCapture log;
        const util::Result<void> committed{wallet->CommitTransaction(row.tx, {}, {})};
        EXPECT_FALSE(InPool(row.tx)) << row.name;
        // All rows get the same refusal, so the commit has to look at the chain to tell them
        // apart. A coin the chain holds spent is lost and fails the commit. A parent that may
        // still return, or the payment itself found in a block, does not.
        EXPECT_EQ(log.Count("[c] CommitTransaction(): Transaction cannot be broadcast immediately, bad-txns-inputs-missingorspent"), 1u) << row.name;
        EXPECT_EQ(!committed, row.fails) << row.name;
        if (!committed) {
            EXPECT_EQ(util::ErrorString(committed).original, "bad-txns-inputs-missingorspent") << row.name;
        }
        EXPECT_FALSE(Record(row.tx).isAbandoned()) << row.name;
    }
}

TEST_F(WalletCommitTest, PaymentWhoseParentMovedIsWithdrawnToBeBuiltAgain)
{
    // Each parent was outside the pool when the payment's fee was worked out.
    const CTransactionRef back_in_pool{Funding()};
    ASSERT_EQ(node.Accept(back_in_pool).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    const CTransactionRef left_the_chain{Funding()};
    const CTransactionRef still_confirmed{Funding()};
    PutCoin(COutPoint{still_confirmed->GetHash(), 0}, 50'000);
    const uint256 stale_block{uint256{std::vector<unsigned char>(32, 0x7c)}};
    {
        std::lock_guard lock{wallet->cs_wallet};
        // Both records claim a block outside the node's chain, yet one transaction is in the pool
        // again and the other is nowhere. In either case the wallet's "confirmed" no longer holds,
        // so a fee that counted on it is wrong.
        Store(back_in_pool, TxStateConfirmed{stale_block, node.Tip()->nHeight, 1});
        Store(left_the_chain, TxStateConfirmed{stale_block, node.Tip()->nHeight, 2});
        Store(still_confirmed, TxStateConfirmed{node.Tip()->GetBlockHash(), node.Tip()->nHeight, 1});
    }

    struct Row {
        const char* name;
        CTransactionRef parent;
        bool withdrawn;
    };
    for (const Row& row : std::vector<Row>{
             {"parent back in the pool", back_in_pool, true},
             {"parent out of the chain, not in the pool yet", left_the_chain, true},
             {"parent still confirmed", still_confirmed, false},
         }) {
        const CTransactionRef spend{SpendOf({COutPoint{row.parent->GetHash(), 0}}, 45'000)};
        signals.clear();
        bool build_again{false};
        // The fourth argument names the parents whose fees this payment did not allow for. The
        // flag is the caller's promise to build again, and the commit sets it when it withdraws
        // the payment.
        const util::Result<void> committed{wallet->CommitTransaction(spend, {{"comment", "rent"}}, {}, {row.parent->GetHash()}, &build_again)};
        EXPECT_EQ(build_again, row.withdrawn) << row.name;
        EXPECT_EQ(!committed, row.withdrawn) << row.name;
        if (row.withdrawn) {
            // The commit's own text is a reason for the caller to retry on. This turns it into the
            // message a user sees once the retries run out.
            EXPECT_EQ(WithdrawnBuildsError(util::ErrorString(committed).original),
                      "The unconfirmed transactions the inputs depend on kept changing in the mempool; try again")
                << row.name;
        }
        EXPECT_EQ(InPool(spend), !row.withdrawn) << row.name;
        std::lock_guard lock{wallet->cs_wallet};
        // Withdrawn is stronger than refused: the record is erased from memory and from the
        // database, where a refused one stays in both. A leftover record would keep its inputs
        // spent while the payment is built again.
        EXPECT_EQ(wallet->GetWalletTx(spend->GetHash()) == nullptr, row.withdrawn) << row.name;
        EXPECT_EQ(Stored(spend->GetHash()) == nullptr, row.withdrawn) << row.name;
        if (row.withdrawn) {
            // The listener may have heard of the payment already, so the removal has to be the
            // last thing it hears.
            EXPECT_EQ(signals.back(), std::make_pair(spend->GetHash(), CT_DELETED)) << row.name;
        }
    }

    // A caller that builds nothing again gets the commit as before: kept for a later pass.
    const CTransactionRef unaware{SpendOf({COutPoint{left_the_chain->GetHash(), 0}}, 44'000)};
    // No flag is passed, so there is nobody to build the payment again, and withdrawing it would
    // lose it.
    EXPECT_TRUE(wallet->CommitTransaction(unaware, {}, {}, {left_the_chain->GetHash()}));
    EXPECT_FALSE(Record(unaware).isAbandoned());
}

// The wallet's last block has left the node's chain, its disconnection not yet heard: a lock time
// of that height is refused as non-final, and the payment is built again on the node's chain. A
// lock time the wallet's chain never reached is the caller's own and waits for its blocks.
TEST_F(WalletCommitTest, PaymentLockedAtABlockThatLeftTheChainIsWithdrawnToBeBuiltAgain)
{
    const int tip{node.Tip()->nHeight};
    {
        std::lock_guard lock{wallet->cs_wallet};
        // Puts the wallet one block ahead of the node, as after a block the node has dropped
        // without the wallet hearing of it.
        wallet->m_last_block_processed_height = tip + 1;
    }
    struct Row {
        const char* name;
        uint32_t lock_time;
        bool can_build_again;
        bool withdrawn;
    };
    // With the node's tip at 5 the wallet stands at 6, and the pool judges for a next block of
    // height 6. Lock time 5 is below that and passes. Lock time 6 is refused and was reached by
    // the wallet's chain, so the payment is withdrawn. Lock time 7 is refused too, but is above
    // both chains and is kept.
    for (const Row& row : std::vector<Row>{
             {"the wallet's last height", static_cast<uint32_t>(tip + 1), true, true},
             {"above the wallet's chain", static_cast<uint32_t>(tip + 2), true, false},
             {"a caller that builds nothing again", static_cast<uint32_t>(tip + 1), false, false},
             {"the node's tip", static_cast<uint32_t>(tip), true, false},
         }) {
        CMutableTransaction mtx{mempool_test::SpendAnyone({node.AddCoin(100'000)}, {90'000})};
        mtx.nLockTime = row.lock_time;
        mtx.vin[0].nSequence = CTxIn::SEQUENCE_FINAL - 1;
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        bool build_again{false};
        LogCapture log;
        const util::Result<void> committed{wallet->CommitTransaction(tx, {}, {}, {}, row.can_build_again ? &build_again : nullptr)};
        EXPECT_EQ(build_again, row.withdrawn) << row.name;
        EXPECT_EQ(!committed, row.withdrawn) << row.name;
        // A payment that runs out of builds this way says the blocks left, not that the pool changed.
        if (row.withdrawn) {
            EXPECT_EQ(WithdrawnBuildsError(util::ErrorString(committed).original),
                      "The blocks the lock time was taken from kept leaving the chain; try again")
                << row.name;
        }
        // Whether the node takes it depends on the lock time alone. Both refused rows that are not
        // withdrawn stay recorded and out of the pool.
        EXPECT_EQ(InPool(tx), row.lock_time <= static_cast<uint32_t>(tip)) << row.name;
        EXPECT_EQ(log.Count("[c] CommitTransaction(): the block its lock time was taken from left the chain; building again"), row.withdrawn ? 1u : 0u) << row.name;
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->GetWalletTx(tx->GetHash()) == nullptr, row.withdrawn) << row.name;
    }
}

TEST_F(WalletCommitTest, PaymentWhoseUnpaidParentReturnsWhileItIsCommittedIsWithdrawn)
{
    // The wallet still counts the parent confirmed; its block is disconnected after the commit's
    // last look at the pool, which would leave the parent unpaid beside the payment.
    struct Row {
        const char* name;
        bool unpaid;
        // Points at the hook to use, so one loop can bring the parent back at different moments of
        // the commit.
        std::function<void()> ForwardingChain::* back_at;
        bool withdrawn;
    };
    for (const Row& row : std::vector<Row>{
             {"unpaid parent back as the node takes the payment", true, &ForwardingChain::on_submit, true},
             {"unpaid parent back once the node refused the payment for its coin", true, &ForwardingChain::on_coins_lookup, true},
             {"parent the fee paid for back as the node takes the payment", false, &ForwardingChain::on_submit, false},
         }) {
        const CTransactionRef parent{Funding()};
        {
            std::lock_guard lock{wallet->cs_wallet};
            // The record claims a block the node does not have, while the node holds neither the
            // parent nor its outputs until the hook runs.
            Store(parent, TxStateConfirmed{uint256{std::vector<unsigned char>(32, 0x7d)}, node.Tip()->nHeight, 1});
        }
        // The hook may be reached more than once in a commit, and a second Accept of the parent
        // would be refused as already pooled. The flag lets it act once, and later proves that it
        // ran at all.
        bool returned{false};
        (*hooked).*row.back_at = [&] {
            if (returned) return;
            returned = true;
            EXPECT_EQ(node.Accept(parent).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << row.name;
        };
        const CTransactionRef spend{SpendOf({COutPoint{parent->GetHash(), 0}}, 45'000)};
        // An empty set says that the fee already covers the parent, so its return changes nothing
        // and the payment stands.
        const std::set<Txid> unpaid{row.unpaid ? std::set<Txid>{parent->GetHash()} : std::set<Txid>{}};
        bool build_again{false};
        const util::Result<void> committed{wallet->CommitTransaction(spend, {}, {}, unpaid, &build_again)};
        (*hooked).*row.back_at = nullptr;
        EXPECT_TRUE(returned) << row.name;
        EXPECT_TRUE(InPool(parent)) << row.name;
        EXPECT_EQ(build_again, row.withdrawn) << row.name;
        EXPECT_EQ(!committed, row.withdrawn) << row.name;
        // A withdrawn payment must be gone from the pool as well as from the wallet, even in the
        // row where the parent returns just as the node is taking the payment.
        EXPECT_EQ(InPool(spend), !row.withdrawn) << row.name;
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->GetWalletTx(spend->GetHash()) == nullptr, row.withdrawn) << row.name;
    }
}

TEST_F(WalletCommitTest, RecordsThatCannotConfirmAreNeverSubmitted)
{
    const uint256 tip{node.Tip()->GetBlockHash()};
    const CTransactionRef abandoned{SpendOf({Foreign(0x10)})};
    const CTransactionRef coinbase{Coinbase(TestChain::AnyoneCanSpendScript())};
    const CTransactionRef confirmed{SpendOf({Foreign(0x11)})};
    const CTransactionRef conflicted{SpendOf({Foreign(0x12)})};
    Store(abandoned, TxStateInactive{/*abandoned=*/true});
    // Its state alone would not rule it out, as the other three records' states do. It is kept
    // back for being a coinbase, which is valid only inside a block.
    Store(coinbase, TxStateInMempool{});
    Store(confirmed, TxStateConfirmed{tip, node.Tip()->nHeight, 1});
    Store(conflicted, TxStateBlockConflicted{tip, node.Tip()->nHeight});
    LogCapture log;
    for (const node::TxBroadcast mode : {node::TxBroadcast::MEMPOOL_AND_RELAY, node::TxBroadcast::MEMPOOL_ONLY, node::TxBroadcast::PRIVATE_BROADCAST}) {
        for (const CTransactionRef& tx : {abandoned, coinbase, confirmed, conflicted}) EXPECT_FALSE(Submit(tx, mode));
        // Forced, so the age rule cannot be what leaves the records out. The direct calls above
        // check the submission step itself, and this checks the choice the pass makes.
        wallet->ResubmitWalletTransactions(mode, /*force=*/true);
    }
    EXPECT_EQ(log.Count("Submitting"), 0u);
    EXPECT_TRUE(peers.Relayed().empty());
    EXPECT_TRUE(peers.Private().empty());
}

TEST_F(WalletCommitTest, PoolConflictedAndPrivateSubmissions)
{
    const CTransactionRef pool_conflicted{Funding()};
    // Marks the record as in conflict with a pooled transaction, though the pool holds no such
    // thing. The pass goes by the mark and leaves the record out, while a direct submission
    // ignores the mark and succeeds.
    Store(pool_conflicted, TxStateInactive{}).mempool_conflicts.insert(Foreign(0x20).hash);
    LogCapture log;
    wallet->ResubmitWalletTransactions(node::TxBroadcast::MEMPOOL_ONLY, /*force=*/true);
    EXPECT_EQ(log.Count("Submitting"), 0u) << "left out of resubmission";
    EXPECT_TRUE(Submit(pool_conflicted, node::TxBroadcast::MEMPOOL_ONLY));
    EXPECT_EQ(log.Count(Submitting(pool_conflicted) + "to mempool without broadcast\n"), 1u);
    EXPECT_TRUE(InPool(pool_conflicted));
    EXPECT_TRUE(peers.Relayed().empty());

    const CTransactionRef private_tx{Funding()};
    Store(private_tx, TxStateInactive{});
    EXPECT_TRUE(Submit(private_tx, node::TxBroadcast::PRIVATE_BROADCAST));
    EXPECT_EQ(log.Count(Submitting(private_tx) + "for private broadcast without adding to the mempool\n"), 1u);
    // After a private broadcast the record counts as pooled in memory so that it is treated as
    // sent, although the node's pool does not have it. The stored copy stays inactive, as for an
    // ordinary acceptance.
    EXPECT_TRUE(Record(private_tx).InMempool());
    EXPECT_FALSE(InPool(private_tx));
    ASSERT_EQ(peers.Private().size(), 1u);
    EXPECT_EQ(peers.Private()[0]->GetHash(), private_tx->GetHash());
    EXPECT_TRUE(Stored(private_tx->GetHash())->isInactive());
}

TEST_F(WalletCommitTest, ResubmissionWaitsFiveMinutesAndKeepsTheStoredOrder)
{
    const CTransactionRef parent{Funding()};
    const CTransactionRef child{SpendOf({COutPoint{parent->GetHash(), 0}})};
    const CTransactionRef young{Funding()};
    const CTransactionRef twin_a{Funding()};
    const CTransactionRef twin_b{Funding()};
    // The child is stored first; only its order position puts it after its parent.
    struct Row {
        CTransactionRef tx;
        int64_t order_pos;
        int64_t age;
    };
    // The age limit is 300 seconds: the parent and child sit exactly on it and pass, and the third
    // is one second short. The last two share order position 5, and the pass keeps one record for
    // a position.
    const std::vector<Row> rows{{child, 2, 300}, {parent, 1, 300}, {young, 3, 299}, {twin_a, 5, 1000}, {twin_b, 5, 1000}};
    for (const Row& row : rows) {
        CWalletTx& wtx{Store(row.tx, TxStateInactive{})};
        wtx.nOrderPos = row.order_pos;
        wtx.nTimeReceived = static_cast<unsigned int>(NOW - row.age);
    }

    // The age is measured from the time of the best block, not from the clock. With that block at
    // NOW - 1000 the cut-off is NOW - 1300, and even the oldest record, received at NOW - 1000, is
    // too new.
    wallet->m_best_block_time = NOW - 1000;
    {
        LogCapture log;
        wallet->ResubmitWalletTransactions(node::TxBroadcast::MEMPOOL_AND_RELAY, /*force=*/false);
        EXPECT_EQ(log.Count("Submitting"), 0u);
        EXPECT_EQ(log.Count("ResubmitWalletTransactions"), 0u) << "nothing resubmitted, nothing logged";
    }

    wallet->m_best_block_time = NOW;
    LogCapture log;
    wallet->ResubmitWalletTransactions(node::TxBroadcast::MEMPOOL_AND_RELAY, /*force=*/false);
    // Gives the index of the log line that submits the transaction, or the number of lines if
    // there is none. A parent that was not submitted would then not come before its child, and the
    // check would fail.
    const auto line_of{[&](const CTransactionRef& tx) {
        const auto& lines{log.lines()};
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(Submitting(tx)) != std::string::npos; }) - lines.begin();
    }};
    EXPECT_LT(line_of(parent), line_of(child));
    EXPECT_TRUE(InPool(parent));
    EXPECT_TRUE(InPool(child));
    EXPECT_FALSE(InPool(young));
    EXPECT_EQ(InPool(twin_a) + InPool(twin_b), 1) << "one position, one submission";
    // Three are the parent, the child and one of the two that share a position.
    EXPECT_EQ(log.Count("[c] ResubmitWalletTransactions: resubmit 3 unconfirmed transactions\n"), 1u);

    wallet->fBroadcastTransactions = false;
    LogCapture off;
    // Forcing lifts the age rule but not the broadcast setting, so nothing is submitted or logged.
    wallet->ResubmitWalletTransactions(node::TxBroadcast::MEMPOOL_ONLY, /*force=*/true);
    EXPECT_TRUE(off.lines().empty());
    EXPECT_FALSE(InPool(young));
}

// A record the node's own rules refuse when it is offered again (made before a restart with other
// settings, or left unabandoned by a kill after its commit) is given up as a refused commit is,
// with what spends it; a refusal a later block may undo leaves the record as it was, and so does
// the same refusal of another's payment to the wallet.
TEST_F(WalletCommitTest, AResubmissionRefusedByTheNodesOwnPolicyIsGivenUp)
{
    const CTransactionRef funding{Funding()};
    // Spends 50'000 into 40'000 and 1, which leaves a fee of 9'999. The output of 1 is dust, and a
    // transaction with dust is refused unless its fee is zero.
    const CTransactionRef dust{MakeTransactionRef(mempool_test::SpendAnyone({COutPoint{funding->GetHash(), 0}}, {40'000, 1}))};
    const CTransactionRef child{SpendOf({COutPoint{dust->GetHash(), 0}}, 30'000)};
    const CTransactionRef unseen{SpendOf({Foreign(0x70)})};
    const CTransactionRef paid_in{MakeTransactionRef(mempool_test::SpendAnyone({node.AddCoin(100'000)}, {90'000, 1}))};
    ASSERT_EQ(node.Accept(funding).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    Store(funding, TxStateInMempool{});
    {
        // The wallet made the payment: it spends the wallet's own coin.
        std::lock_guard lock{wallet->cs_wallet};
        const CWalletTx& owner{wallet->mapWallet.at(funding->GetHash())};
        // Enters the coin as the wallet's own, which makes the dust payment one the wallet sent.
        // The other dust transaction spends a coin of the node that the wallet does not own, so it
        // counts as someone else's payment and is kept.
        wallet->m_owned_outputs.emplace(dust->vin[0].prevout, OwnedOutput{owner, owner.tx->vout[0]});
    }
    for (const CTransactionRef& tx : {dust, child, unseen, paid_in}) Store(tx, TxStateInactive{});
    {
        LogCapture log;
        wallet->ResubmitWalletTransactions(node::TxBroadcast::MEMPOOL_AND_RELAY, /*force=*/true);
        EXPECT_EQ(log.Count("[c] Transaction " + dust->GetHash().ToString() + " refused by the node's own policy (dust, tx with dust output must be 0-fee): abandoned\n"), 1u);
    }
    for (const CTransactionRef& tx : {dust, child}) {
        // The child breaks no rule itself. It is given up with the same cause because it spends an
        // output of a transaction that will not be offered again.
        EXPECT_TRUE(Record(tx).IsAbandonedFor(AbandonCause::REFUSED_AT_COMMIT));
        const auto stored{Stored(tx->GetHash())};
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->IsAbandonedFor(AbandonCause::REFUSED_AT_COMMIT));
        EXPECT_FALSE(InPool(tx));
    }
    EXPECT_FALSE(Record(unseen).isAbandoned());
    EXPECT_FALSE(Record(paid_in).isAbandoned()) << "another's payment";
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_FALSE(wallet->IsOutpointSpent(dust->vin[0].prevout)) << "its coin is free";
    }

    LogCapture again;
    wallet->ResubmitWalletTransactions(node::TxBroadcast::MEMPOOL_AND_RELAY, /*force=*/true);
    // Now that they are abandoned, even a forced pass leaves them out, so the refusal is not
    // repeated.
    EXPECT_EQ(again.Count(Submitting(dust)), 0u);
    EXPECT_EQ(again.Count(Submitting(child)), 0u);
}

// Refused for a coin the node lacks, a record waits for a block or pool entry that brings a coin
// it spends; offered at every block meanwhile, a restored miner's records would cost records times
// blocks.
TEST_F(WalletCommitTest, ARecordRefusedForItsInputsWaitsForABlockThatBringsOne)
{
    LeaveDownload();
    // The parent itself is not offered to the pool, as its input is unknown to the node. It serves
    // as the content of a block that brings the coin.
    const CTransactionRef parent{SpendOf({Foreign(0x40)}, 90'000)};
    const COutPoint later_coin{parent->GetHash(), 0};
    const CTransactionRef refused{SpendOf({later_coin})};
    const CTransactionRef young{Funding()};
    const CTransactionRef abandoned{Funding()};
    // Just received: a pass that kept the age rule would leave it out.
    Store(young, TxStateInactive{}).nTimeReceived = static_cast<unsigned int>(NOW);
    wallet->m_best_block_time = NOW;
    Store(abandoned, TxStateInactive{/*abandoned=*/true});
    LogCapture log;
    BlockEvent(/*connect=*/true);
    EXPECT_EQ(log.Count("Submitting"), 0u) << "nothing refused yet, no pass";

    wallet->CommitTransaction(refused, {}, {});
    ASSERT_EQ(log.Count("[c] CommitTransaction(): Transaction cannot be broadcast immediately, bad-txns-inputs-missingorspent"), 1u);
    for (int block{0}; block < 3; ++block) BlockEvent(/*connect=*/true);
    // The one submission counted is the commit's own. Three blocks without the coin add none.
    EXPECT_EQ(log.Count(Relaying(refused)), 1u) << "not offered again while no block brings its coin";
    EXPECT_EQ(log.Count("[c] Transaction " + refused->GetHash().ToString() + " waits for its inputs"), 1u);

    // Must come before the event, because the pass runs inside it and the node has to find the
    // coin by then.
    PutCoin(later_coin, 90'000);
    BlockEvent(/*connect=*/true, {parent});
    EXPECT_EQ(log.Count(Relaying(refused)), 2u);
    EXPECT_TRUE(InPool(refused));
    EXPECT_TRUE(Record(refused).InMempool());
    // The block's pass is not for the waiting record alone: it takes the other unconfirmed records
    // along whatever their age, which makes two with the refused one. The abandoned record stays
    // out.
    EXPECT_TRUE(InPool(young));
    EXPECT_EQ(log.Count(Submitting(abandoned)), 0u);
    EXPECT_EQ(log.Count("[c] ResubmitWalletTransactions: resubmit 2 unconfirmed transactions\n"), 1u);
    EXPECT_EQ(log.Count(" waits for its inputs"), 1u) << "said once per record";

    // Compared as a difference, because the log already holds the earlier submissions.
    const size_t submissions{log.Count("Submitting")};
    BlockEvent(/*connect=*/true);
    BlockEvent(/*connect=*/false);
    EXPECT_EQ(log.Count("Submitting"), submissions) << "all accepted: no pass";
}

// A coin a refused record spends comes free when the block or pool entry that spent it goes.
TEST_F(WalletCommitTest, ARecordRefusedForItsInputsIsOfferedAgainWhenItsCoinIsFreed)
{
    LeaveDownload();
    const COutPoint coin{Foreign(0x44)};
    // Spends the same coin for another amount, so it is a different transaction that conflicts
    // with the refused one.
    const CTransactionRef rival{SpendOf({coin}, 50'000)};
    const CTransactionRef refused{SpendOf({coin})};
    wallet->CommitTransaction(refused, {}, {});
    LogCapture log;
    BlockEvent(/*connect=*/true);
    EXPECT_EQ(log.Count(Submitting(refused)), 0u);
    // Its block disconnected, the rival no longer holds the coin.
    PutCoin(coin, 100'000);
    // Disconnecting a block works the other way round from connecting: what matters is the coins
    // its transactions spent, not the outputs they made. The rival's input is the coin the refused
    // record waits for.
    BlockEvent(/*connect=*/false, {rival});
    EXPECT_EQ(log.Count(Relaying(refused)), 1u);
    EXPECT_TRUE(InPool(refused));
}

TEST_F(WalletCommitTest, DisconnectedBlocksHandTheirRecordsBackToThePool)
{
    LeaveDownload();
    BlockEvent(/*connect=*/true);
    // The script differs from that of the coinbase BlockEvent adds by itself, so the two have
    // different txids.
    const CTransactionRef coinbase{Coinbase(CScript{} << OP_TRUE << OP_DROP << OP_TRUE)};
    const CTransactionRef confirmed{Funding()};
    const CTransactionRef pending{Funding()};
    uint256 tip;
    int height;
    {
        std::lock_guard lock{wallet->cs_wallet};
        tip = wallet->GetLastBlockHash();
        height = wallet->LastBlockHeight();
    }
    Store(coinbase, TxStateConfirmed{tip, height, 0});
    Store(confirmed, TxStateConfirmed{tip, height, 1});
    Store(pending, TxStateInactive{});

    LogCapture log;
    // Only a coinbase comes back from this block, and a coinbase never returns to a pool.
    BlockEvent(/*connect=*/false, {coinbase});
    EXPECT_EQ(log.Count("Submitting"), 0u);
    EXPECT_TRUE(Record(coinbase).isAbandoned());

    // This block brings back an ordinary transaction, which is enough to start a pass. The pass
    // takes the unrelated pending record with it, hence two relays.
    BlockEvent(/*connect=*/false, {confirmed});
    EXPECT_TRUE(InPool(confirmed));
    EXPECT_TRUE(InPool(pending)) << "the same pass as the periodic one";
    EXPECT_EQ(log.Count(Relaying(confirmed)), 1u);
    EXPECT_EQ(peers.Relayed().size(), 2u);
    EXPECT_EQ(log.Count(Submitting(coinbase)), 0u);
}

TEST_F(WalletCommitTest, PassesWaitUntilTheNodeCanBroadcast)
{
    ASSERT_FALSE(chain->readyToBroadcast()) << "a fresh chain state is still downloading";
    const CTransactionRef parent{SpendOf({Foreign(0x42)}, 90'000)};
    const COutPoint later_coin{parent->GetHash(), 0};
    const CTransactionRef early{Funding()};
    const CTransactionRef refused{SpendOf({later_coin})};
    Store(early, TxStateInactive{});
    Store(refused, TxStateInactive{});

    LogCapture log;
    // While the node is downloading, the end of startup still offers the records to the pool, but
    // without telling peers. That keeps the pool and the wallet in step, and the broadcast is owed
    // for later.
    wallet->FinishStartup();
    EXPECT_EQ(log.Count(Submitting(early) + "to mempool without broadcast\n"), 1u);
    EXPECT_TRUE(InPool(early));
    EXPECT_TRUE(peers.Relayed().empty());
    BlockEvent(/*connect=*/true);
    EXPECT_EQ(log.Count(Relaying(early)), 0u) << "still downloading";

    LeaveDownload();
    PutCoin(later_coin, 90'000);
    BlockEvent(/*connect=*/true, {parent});
    // The first record is in the pool already, yet it is submitted again now because its peers
    // have not heard of it.
    EXPECT_EQ(log.Count(Relaying(early)), 1u);
    EXPECT_EQ(log.Count(Relaying(refused)), 1u);
    EXPECT_TRUE(InPool(refused));
    EXPECT_EQ(peers.Relayed().size(), 2u);

    // Loading blocks holds passes back as well; the refusal waits for the first block after it.
    const CTransactionRef held_parent{SpendOf({Foreign(0x43)}, 90'000)};
    const CTransactionRef held{SpendOf({COutPoint{held_parent->GetHash(), 0}})};
    wallet->CommitTransaction(held, {}, {});
    node.chain.chainman().m_blockman.m_importing = true;
    const size_t submissions{log.Count("Submitting")};
    // This block brings the coin the refused record waits for, but no pass may run while blocks
    // are being loaded.
    BlockEvent(/*connect=*/true, {held_parent});
    EXPECT_EQ(log.Count("Submitting"), submissions);
    node.chain.chainman().m_blockman.m_importing = false;
    BlockEvent(/*connect=*/true);
    // The block just connected is empty, so the wallet must have remembered the earlier one. Two
    // counts the commit's submission and this one. The coin was not given to the node, so this is
    // about being offered and not about being accepted.
    EXPECT_EQ(log.Count(Relaying(held)), 2u);
}

TEST_F(WalletCommitTest, MarkReplacedNotesTheReplacement)
{
    const CTransactionRef original{Funding()};
    const CTransactionRef replacement{Funding()};
    const CTransactionRef unwritable{Funding()};
    Store(original, TxStateInMempool{});
    Store(unwritable, TxStateInactive{});
    signals.clear();

    EXPECT_TRUE(wallet->MarkReplaced(original->GetHash(), replacement->GetHash()));
    EXPECT_EQ(Record(original).mapValue.at("replaced_by_txid"), replacement->GetHash().ToString());
    // The record was stored as pooled although the node's pool lacks it. Marking it looks at the
    // pool again and corrects the state, in memory and in the database.
    EXPECT_TRUE(Record(original).isInactive()) << "the pool does not hold it";
    const auto stored{Stored(original->GetHash())};
    EXPECT_EQ(stored->mapValue.at("replaced_by_txid"), replacement->GetHash().ToString());
    EXPECT_TRUE(stored->isInactive());

    WalletFixture::SetWritesFail(*wallet, true);
    LogCapture log;
    // A failed write is reported through the result, but the mark made in memory is not undone,
    // and listeners are told of it as they are after a successful one.
    EXPECT_FALSE(wallet->MarkReplaced(unwritable->GetHash(), replacement->GetHash()));
    WalletFixture::SetWritesFail(*wallet, false);
    EXPECT_EQ(log.Count("[c] MarkReplaced: Updating batch tx " + unwritable->GetHash().ToString() + " failed\n"), 1u);
    EXPECT_TRUE(Record(unwritable).mapValue.contains("replaced_by_txid")) << "memory keeps the change";
    EXPECT_FALSE(Stored(unwritable->GetHash())->mapValue.contains("replaced_by_txid"));
    EXPECT_EQ(signals, (std::vector<std::pair<Txid, ChangeType>>{{original->GetHash(), CT_UPDATED}, {unwritable->GetHash(), CT_UPDATED}}));

    // A record may be marked as replaced once, and it must exist. Breaking either rule ends the
    // process, which EXPECT_DEATH lets happen in a child process, so this wallet is untouched. The
    // two dots in the pattern stand for the bracket and the quote in the message.
    EXPECT_DEATH(wallet->MarkReplaced(original->GetHash(), unwritable->GetHash()), "!wtx.mapValue.contains..replaced_by_txid");
    EXPECT_DEATH(wallet->MarkReplaced(Foreign(0x30).hash, replacement->GetHash()), "mi != mapWallet.end");
}

} // namespace
} // namespace wallet
