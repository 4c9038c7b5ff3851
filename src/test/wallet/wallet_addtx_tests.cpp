/*
 * Drives the wallet's bookkeeping of transactions and checks that its memory, its database and its
 * notifications agree afterwards. Live events go in through AddToWallet and records being loaded
 * through LoadWalletTxRecord, while ComputeTimeSmart and RenumberTxOrder are called directly. The
 * tests then read back the wallet's maps, the stored records and the recorded signals. The
 * fixtures build on one another: a base with a fixed clock and a five-block chain, one that loads
 * records with chosen positions and times, and one that waits for the output of a shell command.
 * The wallet maps are read under cs_wallet, and a test that makes writes fail turns them back on
 * before it reads the database.
 */
#include <wallet/wallet.h>

#include <addresstype.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/descriptor_wallet_test.h>
#include <test/wallet/wallet_tx_records.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <uint256.h>
#include <util/check.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using namespace std::chrono_literals;

// Seconds since the epoch. The mocked clock stands here, so a new record's received time can be
// compared for equality.
constexpr int64_t NOW{1'800'000'000};

class WalletAddTxTest : public DescriptorWalletTest
{
protected:
    // As a member it is in force before SetUp runs and lasts until the fixture is destroyed.
    MockTimeScope clock{std::chrono::seconds{NOW}};
    // Genesis is left out, so height h sits at index h - 1: Block(4) reads blocks.at(3), and
    // height 0 would make at() throw.
    std::vector<CBlock> blocks;

    // Owned() depends on the active BECH32 descriptor for external addresses set here, and
    // ConfirmedAt() on the blocks.
    void SetUp() override
    {
        Activate(Add(Receive()), OutputType::BECH32, /*internal=*/false);
        blocks = fx.test_chain.Extend(fx.test_chain.Genesis(), 5);
    }

    // Takes a new address from the wallet on each call, so a test that pays one address twice has
    // to keep the returned script.
    CScript Owned()
    {
        auto dest{wallet->GetNewDestination(OutputType::BECH32, "")};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }

    /** Height 1 to 5. */
    const CBlockIndex& Block(int height) { return *fx.test_chain.Lookup(blocks.at(height - 1).GetHash()); }
    // Merely names a block as the place of confirmation. The blocks were made in SetUp and do not
    // contain the transaction, and the index is whatever the caller gives.
    TxStateConfirmed ConfirmedAt(int height, int index = 0) { return TxStateConfirmed{Block(height).GetBlockHash(), height, index}; }

    // Passes on the result of AddToWallet, which is null when the record could not be written.
    // Declaring this name hides the base class's Add for descriptors, which SetUp calls, so the
    // using declaration below has to stay.
    CWalletTx* Add(const CTransactionRef& tx, const TxState& state, const CWallet::UpdateWalletTxFn& update = nullptr, bool rescanning = false)
    {
        return wallet->AddToWallet(tx, state, update, rescanning);
    }
    using DescriptorWalletTest::Add;

    // Reads the value without parsing it, which is enough to tell whether a record exists.
    std::optional<std::string> StoredBytes(const Txid& txid)
    {
        DataStream key;
        key << std::make_pair(DBKeys::TX, txid.ToUint256());
        DataStream value;
        if (!wallet->Database().MakeBatch()->ReadKey(std::move(key), value)) return std::nullopt;
        return std::string{reinterpret_cast<const char*>(value.data()), value.size()};
    }

    /** Null when there is no record. */
    std::unique_ptr<CWalletTx> Stored(const Txid& txid)
    {
        // An empty shell without a transaction that Read fills, so what the caller sees comes from
        // the database and not from mapWallet.
        auto wtx{std::make_unique<CWalletTx>(nullptr, TxStateInactive{})};
        if (!wallet->Database().MakeBatch()->Read(std::make_pair(DBKeys::TX, txid.ToUint256()), *wtx)) return nullptr;
        return wtx;
    }

    // An empty result means the counter was never written, which a plain 0 could not express.
    std::optional<int64_t> StoredOrderPosNext()
    {
        int64_t value;
        if (!wallet->Database().MakeBatch()->Read(DBKeys::ORDERPOSNEXT, value)) return std::nullopt;
        return value;
    }

    std::vector<std::pair<Txid, ChangeType>> signals;
    // Call it before the Add under test, and once per test: a second connection would record each
    // signal twice. Tests clear the vector when they want to judge a later call alone.
    void RecordSignals()
    {
        wallet->NotifyTransactionChanged.connect([this](const Txid& txid, ChangeType type) { signals.emplace_back(txid, type); });
    }
};

TEST_F(WalletAddTxTest, NewRecordEntersEveryIndex)
{
    LogCapture log;
    RecordSignals();
    const CScript owned{Owned()};
    const CTransactionRef tx{Pay({Foreign(0x11, 3)}, {owned, CScript() << OP_TRUE})};
    {
        std::lock_guard lock{wallet->cs_wallet};
        // A start of 7 shows that the record takes the counter's value: it must get position 7 and
        // leave 8 both in memory and in the database.
        wallet->nOrderPosNext = 7;
        // The keys' creation time is older than the test chain's blocks.
        wallet->m_birth_time = std::numeric_limits<int64_t>::max();
    }
    const CWalletTx* wtx{Add(tx, ConfirmedAt(5))};
    ASSERT_NE(wtx, nullptr);

    EXPECT_EQ(log.Count("[w] AddToWallet " + tx->GetHash().ToString() + " new Confirmed (block=" + Block(5).GetBlockHash().ToString() + ", height=5, index=0)"), 1u);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(wtx->nOrderPos, 7);
    EXPECT_EQ(wallet->nOrderPosNext, 8);
    EXPECT_EQ(StoredOrderPosNext(), 8);
    EXPECT_EQ(wtx->nTimeReceived, NOW);
    // With no other records to respect, the smart time is the earlier of block time and received
    // time.
    EXPECT_EQ(wtx->nTimeSmart, std::min<int64_t>(Block(5).nTime, NOW));
    EXPECT_TRUE(StoredBytes(tx->GetHash()).has_value());
    EXPECT_EQ(signals, (std::vector<std::pair<Txid, ChangeType>>{{tx->GetHash(), CT_NEW}}));
    ASSERT_EQ(wallet->wtxOrdered.size(), 1u);
    EXPECT_EQ(wallet->wtxOrdered.begin()->second, wtx);
    // The record keeps an iterator to its own place in wtxOrdered, so the two must refer to each
    // other.
    EXPECT_EQ(wtx->m_order_entry, wallet->wtxOrdered.begin());
    const auto spends{wallet->mapTxSpends.equal_range(Foreign(0x11, 3))};
    ASSERT_EQ(std::distance(spends.first, spends.second), 1);
    EXPECT_EQ(spends.first->second, tx->GetHash());
    // Output 0 pays the wallet and output 1 is a bare OP_TRUE, so just the first belongs in the
    // index.
    EXPECT_TRUE(wallet->m_owned_outputs.contains(COutPoint{tx->GetHash(), 0}));
    EXPECT_FALSE(wallet->m_owned_outputs.contains(COutPoint{tx->GetHash(), 1}));
    // The birth time was raised to the maximum above, so this value can only come from the new
    // record lowering it.
    EXPECT_EQ(wallet->m_birth_time.load(), wtx->TxTime());
}

// Takes one record through three repeats: the same state, a new state, and the same state with a
// witness that was absent before. All of them must return the same entry.
TEST_F(WalletAddTxTest, RepeatedAdds)
{
    RecordSignals();
    const CTransactionRef bare{Pay({Foreign(0x21)}, {Owned()})};
    CWalletTx* wtx{Add(bare, TxStateInMempool{})};
    ASSERT_NE(wtx, nullptr);
    signals.clear();
    {
        LogCapture log;
        // Writes fail from here: a "no-change" call that wrote would return null.
        WalletFixture::SetWritesFail(*wallet, true);
        // Set by hand so that a true value afterwards proves the repeated call reset the cache,
        // even though nothing in the record changed.
        wtx->m_cache_empty = false;
        EXPECT_EQ(Add(bare, TxStateInMempool{}), wtx);
        EXPECT_EQ(log.Count("AddToWallet " + bare->GetHash().ToString() + " no-change InMempool"), 1u);
        EXPECT_TRUE(wtx->m_cache_empty);
        // Listeners are told even when there was nothing to write.
        EXPECT_EQ(signals, (std::vector<std::pair<Txid, ChangeType>>{{bare->GetHash(), CT_UPDATED}}));
        WalletFixture::SetWritesFail(*wallet, false);
    }
    {
        LogCapture log;
        EXPECT_EQ(Add(bare, ConfirmedAt(3)), wtx);
        EXPECT_EQ(log.Count("AddToWallet " + bare->GetHash().ToString() + " update Confirmed"), 1u);
        EXPECT_TRUE(wtx->isConfirmed());
        EXPECT_TRUE(Stored(bare->GetHash())->isConfirmed());
    }
    {
        LogCapture log;
        // A witness is not part of the txid, so this is the same record. The state is unchanged
        // too, which leaves the added witness as the sole cause of the update.
        const CTransactionRef witnessed{Pay({Foreign(0x21)}, {bare->vout[0].scriptPubKey}, /*witness=*/true)};
        ASSERT_EQ(witnessed->GetHash(), bare->GetHash());
        EXPECT_EQ(Add(witnessed, ConfirmedAt(3)), wtx);
        EXPECT_EQ(log.Count(" update Confirmed"), 1u);
        EXPECT_EQ(wtx->tx, witnessed);
        EXPECT_TRUE(Stored(bare->GetHash())->tx->HasWitness());
        std::lock_guard lock{wallet->cs_wallet};
        // Compares addresses, because the index refers to the output inside the transaction
        // object. After the swap it must point into the new object and not into the one that was
        // replaced.
        EXPECT_EQ(&wallet->m_owned_outputs.at(COutPoint{bare->GetHash(), 0}).txout, &witnessed->vout[0]);
    }
}

// A load racing the chain meets a record in another form of the state it holds: an event queued
// before the load, or a block of the other branch.
TEST_F(WalletAddTxTest, SameKindOtherFormIsAnUpdateThatKeepsAnAbandonment)
{
    // The first Add uses stored, the second uses offered, and result is what both memory and
    // database must then hold. In the last row a plain inactive state must not undo an
    // abandonment, so result equals stored.
    const struct {
        const char* name;
        TxState stored;
        TxState offered;
        TxState result;
    } cases[]{
        {"inactive, then given up", TxStateInactive{false}, TxStateInactive{true}, TxStateInactive{true}},
        {"confirmed in another block", ConfirmedAt(2), ConfirmedAt(4), ConfirmedAt(4)},
        {"given up, then inactive", TxStateInactive{true}, TxStateInactive{false}, TxStateInactive{true}},
    };
    RecordSignals();
    // Incremented before use, giving the inputs 0x31, 0x32 and 0x33, so that no case meets the
    // record of another.
    unsigned char fill{0x30};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CTransactionRef tx{Pay({Foreign(++fill)}, {Owned()})};
        ASSERT_NE(Add(tx, c.stored), nullptr);
        // The log word depends on the state that is kept, while the logged state is the offered
        // one. The last row therefore logs "no-change" next to a state that differs from the
        // record's.
        const bool changes{TxStateString(c.stored) != TxStateString(c.result)};
        signals.clear();
        LogCapture log;
        ASSERT_NE(Add(tx, c.offered), nullptr);
        EXPECT_EQ(log.Count(" " + std::string{changes ? "update " : "no-change "} + TxStateString(c.offered)), 1u);
        EXPECT_EQ(signals, (std::vector<std::pair<Txid, ChangeType>>{{tx->GetHash(), CT_UPDATED}}));
        const std::unique_ptr<CWalletTx> stored{Stored(tx->GetHash())};
        ASSERT_NE(stored, nullptr);
        // For the database copy just the serialized index and block hash are compared; the full
        // text, height included, is checked on the entry in memory below.
        EXPECT_EQ(TxStateSerializedIndex(stored->m_state), TxStateSerializedIndex(c.result));
        EXPECT_EQ(TxStateSerializedBlockHash(stored->m_state), TxStateSerializedBlockHash(c.result));
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(TxStateString(wallet->mapWallet.at(tx->GetHash()).m_state), TxStateString(c.result));
    }
}

// The entry is already in mapWallet and wtxOrdered when the write fails, and it stays there. A
// null result therefore does not mean that the wallet lacks the transaction. The owned outputs and
// the signal come after the write and are skipped.
TEST_F(WalletAddTxTest, FailedWriteKeepsMemoryAndTellsNobody)
{
    RecordSignals();
    const CTransactionRef tx{Pay({Foreign(0x41)}, {Owned()})};
    WalletFixture::SetWritesFail(*wallet, true);
    EXPECT_EQ(Add(tx, TxStateInMempool{}), nullptr);
    WalletFixture::SetWritesFail(*wallet, false);
    std::lock_guard lock{wallet->cs_wallet};
    ASSERT_TRUE(wallet->mapWallet.contains(tx->GetHash()));
    EXPECT_EQ(wallet->wtxOrdered.size(), 1u);
    EXPECT_TRUE(signals.empty());
    EXPECT_FALSE(wallet->m_owned_outputs.contains(COutPoint{tx->GetHash(), 0}));
    EXPECT_FALSE(StoredBytes(tx->GetHash()).has_value());
}

// A coinbase cannot go back to the mempool once its block is gone, so adding it as merely inactive
// turns it into an abandoned one. This must spread from the child to the grandchild, which spends
// the child's output 1, and leave the unrelated payment alone.
TEST_F(WalletAddTxTest, InactiveCoinbaseAbandonsItsDescendants)
{
    const CTransactionRef coinbase{Coinbase(Owned())};
    const CTransactionRef child{Pay({COutPoint{coinbase->GetHash(), 0}}, {Owned(), Owned()})};
    const CTransactionRef grandchild{Pay({COutPoint{child->GetHash(), 1}}, {Owned()})};
    const CTransactionRef unrelated{Pay({Foreign(0x51)}, {Owned()})};
    ASSERT_NE(Add(child, TxStateInMempool{}), nullptr);
    ASSERT_NE(Add(grandchild, TxStateInMempool{}), nullptr);
    ASSERT_NE(Add(unrelated, TxStateInMempool{}), nullptr);
    const CWalletTx* added{Add(coinbase, TxStateInactive{false})};
    ASSERT_NE(added, nullptr);
    std::lock_guard lock{wallet->cs_wallet};
    // A coinbase input has the null outpoint. If it were indexed as a spend, all coinbases would
    // look like conflicts of each other.
    EXPECT_FALSE(wallet->mapTxSpends.contains(COutPoint{}));
    for (const CTransactionRef& tx : {coinbase, child, grandchild}) {
        EXPECT_TRUE(wallet->mapWallet.at(tx->GetHash()).isAbandoned());
        EXPECT_TRUE(Stored(tx->GetHash())->isAbandoned());
    }
    EXPECT_TRUE(wallet->mapWallet.at(unrelated->GetHash()).InMempool());
}

TEST_F(WalletAddTxTest, SmartTime)
{
    const CBlockIndex& block{Block(4)};
    const int64_t b{block.nTime};
    std::lock_guard lock{wallet->cs_wallet};
    // The record is never put into the wallet, so wtxOrdered stays empty between calls and each
    // result depends on the arguments alone.
    const auto smart{[&](const TxState& state, unsigned int received, bool rescanning) {
        CWalletTx wtx{Pay({Foreign(0x61)}, {}), state};
        wtx.nTimeReceived = received;
        return int64_t{wallet->ComputeTimeSmart(wtx, rescanning)};
    }};
    // No other records: the earlier of block time and received time.
    EXPECT_EQ(smart(ConfirmedAt(4), b + 50, false), b);
    EXPECT_EQ(smart(ConfirmedAt(4), b - 50, false), b - 50);
    // A conflicting block also supplies a block time. The mempool state below names no block, so
    // there the received time stands although it is 50 s past b.
    EXPECT_EQ(smart(TxStateBlockConflicted{block.GetBlockHash(), 4}, b - 50, false), b - 50);
    EXPECT_EQ(smart(TxStateInMempool{}, b + 50, false), b + 50);
    // During a rescan the received time says little about an old transaction, so the block's
    // nMaxTime is used instead.
    EXPECT_EQ(smart(ConfirmedAt(4), b + 50, true), block.nMaxTime);
    {
        LogCapture log;
        // No block of the test chain has this hash, so the lookup fails, the case is logged and
        // the received time is used.
        const uint256 unknown{std::vector<unsigned char>(32, 0xee)};
        CWalletTx wtx{Pay({Foreign(0x62)}, {}), TxStateConfirmed{unknown, 9, 0}};
        wtx.nTimeReceived = b + 50;
        EXPECT_EQ(wallet->ComputeTimeSmart(wtx, false), b + 50);
        EXPECT_EQ(log.Count("[w] ComputeTimeSmart: found " + wtx.GetHash().ToString() + " in block " + unknown.ToString() + " not in index"), 1u);
    }

    // Ordered records: the newest is far ahead and passed over; the next within 300 s counts.
    const int64_t received{b - 1000};
    // The block time is received + 1000. This record's smart time, received + 200, is inside the
    // 300 s tolerance, so the result rises to it and the new transaction does not appear older
    // than its predecessor.
    CWalletTx older{Pay({Foreign(0x63)}, {}), TxStateInMempool{}};
    older.nTimeSmart = received + 200;
    CWalletTx far_ahead{Pay({Foreign(0x64)}, {}), TxStateInMempool{}};
    // Just the received time is set, and without a smart time the record is judged by it: 5000 s
    // ahead is beyond the tolerance.
    far_ahead.nTimeReceived = received + 5000;
    wallet->wtxOrdered.emplace(0, &older);
    wallet->wtxOrdered.emplace(1, &far_ahead);
    EXPECT_EQ(smart(ConfirmedAt(4), received, false), received + 200);
    // An earlier predecessor does not pull the result down: the larger of received - 400 and
    // received is received.
    older.nTimeSmart = received - 400;
    EXPECT_EQ(smart(ConfirmedAt(4), received, false), received);
    // The map holds plain pointers to the two local records, which are destroyed before the wallet
    // is, so the entries must go first.
    wallet->wtxOrdered.clear();
}

class WalletLoadTxTest : public WalletAddTxTest
{
protected:
    // Fills the entry in the callback, as a reader of stored records would, and returns the one in
    // mapWallet. A position of -1 means none was assigned. The smart time is received + 1, so a
    // copied value reveals its source: 21 can only come from the record received at 20. Callers
    // hold cs_wallet.
    CWalletTx& Load(const CTransactionRef& tx, int64_t pos, unsigned int received, const mapValue_t& map_value = {})
    {
        EXPECT_TRUE(wallet->LoadWalletTxRecord(tx->GetHash(), [&](CWalletTx& wtx, bool) {
            wtx.tx = tx;
            wtx.nOrderPos = pos;
            wtx.nTimeReceived = received;
            wtx.mapValue = map_value;
            wtx.nTimeSmart = received + 1;
            return true;
        }));
        return wallet->mapWallet.at(tx->GetHash());
    }
};

// The entry is created before the callback runs and is not removed when it returns false. Finding
// a txid in mapWallet thus does not prove that its record was loaded, but the order index stays
// untouched.
TEST_F(WalletLoadTxTest, RefusedFillLeavesTheEntry)
{
    std::lock_guard lock{wallet->cs_wallet};
    const Txid txid{Foreign(0x71).hash};
    EXPECT_FALSE(wallet->LoadWalletTxRecord(txid, [](CWalletTx&, bool) { return false; }));
    EXPECT_TRUE(wallet->mapWallet.contains(txid));
    EXPECT_TRUE(wallet->wtxOrdered.empty());
}

TEST_F(WalletLoadTxTest, LoadedRecordsEnterTheIndexes)
{
    std::lock_guard lock{wallet->cs_wallet};
    const CTransactionRef tx{Pay({Foreign(0x72)}, {Owned()})};
    CWalletTx& wtx{Load(tx, 4, CREATION_TIME - 100)};
    EXPECT_EQ(wallet->wtxOrdered.size(), 1u);
    EXPECT_EQ(wtx.m_order_entry->second, &wtx);
    EXPECT_TRUE(wallet->mapTxSpends.contains(Foreign(0x72)));
    EXPECT_TRUE(wallet->m_owned_outputs.contains(COutPoint{tx->GetHash(), 0}));
    // The record was received at CREATION_TIME - 100 and Load makes its smart time one second
    // later. Loading lowers the birth time to the smart time, not to the received time.
    EXPECT_EQ(wallet->m_birth_time.load(), CREATION_TIME - 99);
}

// Records are visited by received time. One without a position takes the next free number, and one
// with a position moves up by the count of new numbers at or below its old position. So a takes 0,
// b goes from 0 to 1, c takes 2, d goes from 1 to 2 because only a's number is at or below 1, and
// e goes from 5 to 7. The next position is 8. As c and d show, positions need not be unique.
TEST_F(WalletLoadTxTest, RenumberingShiftsPastAssignedOffsets)
{
    // By received time: a (none), b (0), c (none), d (1), e (5).
    const CTransactionRef a{Pay({Foreign(0x81)}, {})}, b{Pay({Foreign(0x82)}, {})}, c{Pay({Foreign(0x83)}, {})},
        d{Pay({Foreign(0x84)}, {})}, e{Pay({Foreign(0x85)}, {})};
    {
        std::lock_guard lock{wallet->cs_wallet};
        Load(e, 5, 50);
        Load(c, -1, 30);
        Load(a, -1, 10);
        Load(d, 1, 40);
        Load(b, 0, 20);
    }
    ASSERT_EQ(wallet->RenumberTxOrder(), DBErrors::OK);
    std::lock_guard lock{wallet->cs_wallet};
    const auto pos{[&](const CTransactionRef& tx) { return wallet->mapWallet.at(tx->GetHash()).nOrderPos; }};
    EXPECT_EQ(pos(a), 0);
    EXPECT_EQ(pos(b), 1);
    EXPECT_EQ(pos(c), 2);
    EXPECT_EQ(pos(d), 2);
    EXPECT_EQ(pos(e), 7);
    EXPECT_EQ(wallet->nOrderPosNext, 8);
    EXPECT_EQ(StoredOrderPosNext(), 8);
    EXPECT_EQ(Stored(a->GetHash())->nOrderPos, 0);
    EXPECT_EQ(Stored(e->GetHash())->nOrderPos, 7);
}

TEST_F(WalletLoadTxTest, RenumberingStopsAtTheFirstFailedWrite)
{
    {
        std::lock_guard lock{wallet->cs_wallet};
        // Without a position the record needs a new one, which forces the write that fails. The
        // counter must then not be stored either.
        Load(Pay({Foreign(0x86)}, {}), -1, 10);
    }
    WalletFixture::SetWritesFail(*wallet, true);
    EXPECT_EQ(wallet->RenumberTxOrder(), DBErrors::LOAD_REFUSED);
    WalletFixture::SetWritesFail(*wallet, false);
    EXPECT_FALSE(StoredOrderPosNext().has_value());
}

TEST_F(WalletLoadTxTest, ResignedTwinsShareMetadata)
{
    std::lock_guard lock{wallet->cs_wallet};
    const CTransactionRef first{Resigned(Pay({Foreign(0x91)}, {CScript() << OP_TRUE}), 0x01)};
    // The new signature changes the txid, so both twins have entries of their own and are linked
    // by spending the same outpoint.
    const CTransactionRef twin{Resigned(first, 0x02)};
    // Spends the same outpoint but pays one satoshi more, which makes it a conflict and not a
    // twin.
    CMutableTransaction other_mtx{*first};
    other_mtx.vout[0].nValue += 1;
    const CTransactionRef other{MakeTransactionRef(std::move(other_mtx))};
    ASSERT_NE(twin->GetHash(), first->GetHash());

    // Loaded out of order: the smallest position wins whenever it arrives.
    CWalletTx& twin_wtx{Load(twin, 6, 60, {{"comment", "later"}})};
    CWalletTx& other_wtx{Load(other, 7, 70, {{"comment", "other"}})};
    CWalletTx& first_wtx{Load(first, 2, 20, {{"comment", "first"}})};
    // The record at position 2 arrives last and still overwrites the comment and smart time of its
    // twin at position 6. Received time and position remain the twin's own.
    EXPECT_EQ(twin_wtx.mapValue.at("comment"), "first");
    EXPECT_EQ(twin_wtx.nTimeSmart, 21u);
    EXPECT_EQ(twin_wtx.nTimeReceived, 60u);
    EXPECT_EQ(twin_wtx.nOrderPos, 6);
    EXPECT_EQ(first_wtx.mapValue.at("comment"), "first");
    EXPECT_EQ(other_wtx.mapValue.at("comment"), "other");
    EXPECT_EQ(other_wtx.nTimeSmart, 71u);
}

TEST(WalletTxTwinTest, SameIgnoringSignaturesOnly)
{
    const CTransactionRef base{Pay({Foreign(0x97), Foreign(0x98)}, {CScript() << OP_TRUE}, /*witness=*/true)};
    // Applies one change to a fresh copy of base, so a case differs from it in that respect alone.
    const auto changed{[&](const std::function<void(CMutableTransaction&)>& change) {
        CMutableTransaction mtx{*base};
        change(mtx);
        return MakeTransactionRef(std::move(mtx));
    }};
    // The first four cases differ at most in signature data and count as the same. The rest alter
    // something a signature may commit to, including the order of the inputs, which are compared
    // position by position.
    const std::vector<std::pair<CTransactionRef, bool>> cases{
        {base, true},
        {Resigned(base, 0x06), true},
        {changed([](CMutableTransaction& mtx) { mtx.vin[1].scriptWitness.stack = {{0x07}}; }), true},
        {changed([](CMutableTransaction& mtx) { for (CTxIn& in : mtx.vin) in.scriptWitness.SetNull(); }), true},
        {changed([](CMutableTransaction& mtx) { mtx.vin[1].nSequence -= 1; }), false},
        {changed([](CMutableTransaction& mtx) { mtx.vin[1].prevout.n = 1; }), false},
        {changed([](CMutableTransaction& mtx) { std::swap(mtx.vin[0], mtx.vin[1]); }), false},
        {changed([](CMutableTransaction& mtx) { mtx.vin.pop_back(); }), false},
        {changed([](CMutableTransaction& mtx) { mtx.vout[0].nValue += 1; }), false},
        {changed([](CMutableTransaction& mtx) { mtx.vout[0].scriptPubKey = CScript() << OP_FALSE; }), false},
        {changed([](CMutableTransaction& mtx) { mtx.vout.push_back(mtx.vout[0]); }), false},
        {changed([](CMutableTransaction& mtx) { mtx.nLockTime = 1; }), false},
        {changed([](CMutableTransaction& mtx) { mtx.version = 3; }), false},
    };
    const CWalletTx base_wtx{base, TxStateInactive{}};
    for (size_t i = 0; i < cases.size(); ++i) {
        const CWalletTx wtx{cases[i].first, TxStateInactive{}};
        // Checked in both directions, since the answer must not depend on which record is asked.
        EXPECT_EQ(wtx.IsSameTxIgnoringSignatures(base_wtx), cases[i].second) << "case " << i;
        EXPECT_EQ(base_wtx.IsSameTxIgnoringSignatures(wtx), cases[i].second) << "case " << i;
    }
}

TEST_F(WalletLoadTxTest, ManySpendersOfOneOutpoint)
{
    std::lock_guard lock{wallet->cs_wallet};
    // Replacements of one payment: each pays another change, so no two are twins. The oldest one's
    // re-signed twins, loaded before and after it, take its metadata; a younger one's twin keeps its own.
    const CTransactionRef parent{Pay({Foreign(0x95)}, {Owned()})};
    const COutPoint spent{parent->GetHash(), 0};
    Load(parent, 0, 1);
    std::vector<CTransactionRef> spenders;
    for (int i = 0; i < 300; ++i) {
        CMutableTransaction mtx{*Pay({spent, Foreign(0x96)}, {CScript() << OP_TRUE})};
        // Lowering the amount by i gives the spenders different outputs, so none of them is a twin
        // of another.
        mtx.vout[0].nValue -= i;
        spenders.push_back(MakeTransactionRef(std::move(mtx)));
    }
    const CTransactionRef early_twin{Resigned(spenders[0], 0x03)};
    const CTransactionRef late_twin{Resigned(spenders[0], 0x04)};
    const CTransactionRef younger_twin{Resigned(spenders[200], 0x05)};
    // Loaded while it is the sole spender, so it starts with its own metadata and must give it up
    // when spenders[0] arrives with position 1.
    Load(early_twin, 500, 5000, {{"comment", "early twin"}});
    for (int i = 0; i < 300; ++i) Load(spenders[i], 1 + i, 100 + i, {{"comment", std::to_string(i)}});
    Load(late_twin, 501, 5010, {{"comment", "late twin"}});
    Load(younger_twin, 502, 5020, {{"comment", "younger twin"}});

    for (const CTransactionRef& twin : {early_twin, late_twin}) {
        const CWalletTx& wtx{wallet->mapWallet.at(twin->GetHash())};
        EXPECT_EQ(wtx.mapValue.at("comment"), "0");
        // spenders[0] was received at 100, so its smart time is 101.
        EXPECT_EQ(wtx.nTimeSmart, 101u);
    }
    // The source is the lowest position among all spenders of the outpoint, which is spenders[0].
    // The original of this twin sits at position 201 and is not the source, so nothing is copied.
    const CWalletTx& younger{wallet->mapWallet.at(younger_twin->GetHash())};
    EXPECT_EQ(younger.mapValue.at("comment"), "younger twin");
    EXPECT_EQ(younger.nTimeSmart, 5021u);
    for (int i = 0; i < 300; ++i) {
        const CWalletTx& wtx{wallet->mapWallet.at(spenders[i]->GetHash())};
        ASSERT_EQ(wtx.mapValue.at("comment"), std::to_string(i));
        ASSERT_EQ(wtx.nTimeSmart, 101u + i);
        // 300 replacements and 3 twins make 303 spenders, and each one conflicts with the other
        // 302.
        ASSERT_EQ(wallet->TxConflicts(wtx).size(), 302u);
    }
    EXPECT_EQ(wallet->mapTxSpends.count(spent), 303u);
    EXPECT_EQ(wallet->mapTxSpends.count(Foreign(0x96)), 303u);
    EXPECT_TRUE(wallet->mapWallet.at(parent->GetHash()).IsOutputSpentMark(0));
}

// Receiving twice on one address does not mark it as used; spending from it does.
TEST_F(WalletAddTxTest, AvoidReuseMarksTheSpentDestination)
{
    wallet->SetFlagAndSave(WALLET_FLAG_AVOID_REUSE);
    const CScript owned{Owned()};
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(owned, dest));
    const CTransactionRef parent{Pay({Foreign(0xa1)}, {owned})};
    const CTransactionRef other_payment{Pay({Foreign(0xa2)}, {owned})};
    CWalletTx* parent_wtx{Add(parent, ConfirmedAt(2))};
    CWalletTx* other_wtx{Add(other_payment, ConfirmedAt(2))};
    ASSERT_TRUE(parent_wtx && other_wtx);
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_FALSE(wallet->IsScriptDestinationUsed(owned));
    }
    // The other payment sits on the same address, so marking the address must also reset the
    // cached amounts of this record, which the spend itself does not touch.
    other_wtx->m_cache_empty = false;
    ASSERT_NE(Add(Pay({COutPoint{parent->GetHash(), 0}}, {CScript() << OP_TRUE}), TxStateInMempool{}), nullptr);
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_TRUE(wallet->IsScriptDestinationUsed(owned));
    }
    EXPECT_TRUE(other_wtx->m_cache_empty);
    std::string stored;
    ASSERT_TRUE(wallet->Database().MakeBatch()->Read(std::make_pair(DBKeys::DESTDATA, std::make_pair(EncodeDestination(dest), std::string{"used"})), stored));
    EXPECT_EQ(stored, "1");

    // A second spend of the same output finds the address already marked, so the caches of other
    // records are left as they are.
    other_wtx->m_cache_empty = false;
    ASSERT_NE(Add(Pay({COutPoint{parent->GetHash(), 0}}, {CScript() << OP_FALSE}), TxStateInMempool{}), nullptr);
    EXPECT_FALSE(other_wtx->m_cache_empty);
}

class WalletNotifyTest : public WalletAddTxTest
{
protected:
    TempDir dir;

    // The command runs apart from AddToWallet, so the file is polled; one that does not exist yet
    // reads as empty. After 30 s it returns what is there, and the caller's comparison then fails
    // showing the actual text.
    std::string WaitForLines(const fs::path& file, size_t count)
    {
        const auto deadline{std::chrono::steady_clock::now() + 30s};
        while (true) {
            std::ifstream in{file};
            std::stringstream text;
            text << in.rdbuf();
            const std::string content{text.str()};
            // Counting newlines keeps a half-written last line from being taken for a complete
            // one.
            if (static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) >= count) return content;
            if (std::chrono::steady_clock::now() > deadline) return content;
            std::this_thread::sleep_for(10ms);
        }
    }
};

TEST_F(WalletNotifyTest, PlaceholdersAndQuotedWalletName)
{
    const fs::path file{dir.path() / "notified"};
    // The space and the quote would split or break the command if the name were inserted bare. It
    // has to reach echo as a single quoted word and come out unchanged.
    std::shared_ptr<CWallet> named{fx.MakeWallet("a b'c")};
    named->m_notify_tx_changed_script = "echo %s %b %h %w >> " + fs::PathToUtf8String(file);
    const CTransactionRef tx{Pay({Foreign(0xb1)}, {CScript() << OP_TRUE})};
    ASSERT_NE(named->AddToWallet(tx, TxStateInMempool{}), nullptr);
    // Without a block, %b becomes "unconfirmed" and %h becomes -1. Waiting here before the next
    // Add also fixes the order of the two lines in the file.
    EXPECT_EQ(WaitForLines(file, 1), tx->GetHash().ToString() + " unconfirmed -1 a b'c\n");
    ASSERT_NE(named->AddToWallet(tx, ConfirmedAt(5)), nullptr);
    EXPECT_EQ(WaitForLines(file, 2), tx->GetHash().ToString() + " unconfirmed -1 a b'c\n" +
                                         tx->GetHash().ToString() + " " + Block(5).GetBlockHash().ToString() + " 5 a b'c\n");

    const fs::path plain{dir.path() / "plain"};
    named->m_notify_tx_changed_script = "echo fixed >> " + fs::PathToUtf8String(plain);
    // Repeats the state the record already has, so the command also runs when nothing changed,
    // here from a template without placeholders.
    ASSERT_NE(named->AddToWallet(tx, ConfirmedAt(5)), nullptr);
    EXPECT_EQ(WaitForLines(plain, 1), "fixed\n");
}

} // namespace
} // namespace wallet
