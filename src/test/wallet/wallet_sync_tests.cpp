// A descriptor wallet subscribed to the node's validation events: blocks mined on the test chain
// and transactions of a real pool reach it through the subscription, on the event thread.
#include <wallet/wallet.h>

#include <chain.h>
#include <interfaces/handler.h>
#include <kernel/mempool_entry.h>
#include <kyxsignals.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <test/util/descriptor_wallet_test.h>
#include <test/util/log_capture.h>
#include <test/util/txmempool.h>
#include <test/wallet/wallet_tx_records.h>
#include <txmempool.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>
#include <wallet/receive.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <map>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace wallet {
namespace {

using namespace std::chrono_literals;

const CScript ANY{CScript() << OP_TRUE};

/** Every record of the wallet's file, key bytes to value bytes. */
std::map<std::string, std::string> FileRecords(CWallet& wallet)
{
    std::map<std::string, std::string> records;
    std::unique_ptr<DatabaseBatch> batch{wallet.Database().MakeBatch()};
    std::unique_ptr<DatabaseCursor> cursor{batch->GetNewCursor()};
    EXPECT_TRUE(cursor);
    while (cursor) {
        DataStream key, value;
        const DatabaseCursor::Status status{cursor->Next(key, value)};
        if (status != DatabaseCursor::Status::MORE) {
            EXPECT_EQ(status, DatabaseCursor::Status::DONE);
            break;
        }
        records.emplace(std::string{reinterpret_cast<const char*>(key.data()), key.size()},
                        std::string{reinterpret_cast<const char*>(value.data()), value.size()});
    }
    return records;
}

/** Counts the transactions committed on the wallet's connection while it lives, automatic ones included. */
class CommitCounter
{
public:
    explicit CommitCounter(CWallet& wallet) : m_db{WalletFixture::Sqlite(wallet).m_db} { sqlite3_commit_hook(m_db, &Count, &m_count); }
    ~CommitCounter() { sqlite3_commit_hook(m_db, nullptr, nullptr); }
    CommitCounter(const CommitCounter&) = delete;
    CommitCounter& operator=(const CommitCounter&) = delete;
    int Commits() const { return m_count; }

private:
    static int Count(void* count)
    {
        ++*static_cast<int*>(count);
        return 0;
    }
    sqlite3* m_db;
    int m_count{0};
};

class WalletSyncTest : public DescriptorWalletTest
{
protected:
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    bilingual_str pool_error;
    kernel::MemPoolOptions pool_options{.signals = &signals};
    CTxMemPool pool{pool_options, pool_error};
    // Large top-ups ask whether the node is stopping.
    util::SignalInterrupt shutdown;
    std::unique_ptr<interfaces::Handler> subscription;
    TestChain& chain{fx.test_chain};
    const CBlockIndex* tip{chain.Genesis()};
    DescriptorScriptPubKeyMan* receive{nullptr};
    DescriptorScriptPubKeyMan* change{nullptr};

    WalletSyncTest()
    {
        fx.context.Signals(signals).Mempool(pool);
        fx.context.node.shutdown_signal = &shutdown;
        scheduler.serviceThread = std::thread{[this] { scheduler.runTasks(); }};
        while (!scheduler.AreThreadsServicingQueue()) std::this_thread::yield();
    }
    ~WalletSyncTest() override
    {
        subscription.reset();
        signals.SyncWithValidationInterfaceQueue();
        scheduler.stopAndJoin();
        signals.UnregisterAllListeners();
        fx.context.node.shutdown_signal = nullptr;
    }

    void SetUp() override
    {
        // Born long before the test chain's blocks, so none of them is skipped.
        receive = &Add(Receive(), 5, true, /*creation_time=*/1);
        change = &Add(Change(), 5, true, /*creation_time=*/1);
        Activate(*receive, OutputType::BECH32, /*internal=*/false);
        Activate(*change, OutputType::BECH32, /*internal=*/true);
        subscription = fx.chain->subscribeNotifications(wallet);
    }

    static CScript ScriptAt(const DescriptorScriptPubKeyMan& spk_man, int32_t index)
    {
        auto scripts{spk_man.ScriptPubKeys(index)};
        for (const CScript& later : spk_man.ScriptPubKeys(index + 1)) scripts.erase(later);
        EXPECT_EQ(scripts.size(), 1u);
        return *scripts.begin();
    }

    /** The receiving scripts at indexes first to first + count - 1, derived apart from the wallet. */
    std::vector<CScript> ReceivingScripts(int32_t first, int32_t count) const
    {
        FlatSigningProvider keys;
        const WalletDescriptor desc{Parse(Receive(), keys)};
        DescriptorCache cache;
        std::vector<CScript> scripts;
        for (int32_t i = first; i < first + count; ++i) {
            std::vector<CScript> derived;
            FlatSigningProvider out;
            EXPECT_TRUE(i == first ? desc.descriptor->Expand(i, keys, derived, out, &cache) : desc.descriptor->ExpandFromCache(i, cache, derived, out));
            EXPECT_EQ(derived.size(), 1u);
            scripts.insert(scripts.end(), derived.begin(), derived.end());
        }
        return scripts;
    }

    /** Mined on the tip and stored; the pool drops what it confirms and the wallet hears of it. */
    CBlock Connect(const std::vector<CTransactionRef>& txs = {}, const kernel::ChainstateRole& role = {}, const CScript& payout = ANY)
    {
        std::vector<CMutableTransaction> mtxs;
        for (const CTransactionRef& tx : txs) mtxs.emplace_back(*tx);
        CBlock block{chain.MakeBlock(tip, mtxs, payout)};
        CBlockIndex* entry{chain.Receive(block)};
        {
            std::lock_guard lock{cs_main};
            std::lock_guard pool_lock{pool.m_pool_mutex};
            pool.removeForBlock(block.vtx, static_cast<uint32_t>(entry->nHeight));
        }
        signals.BlockConnected(role, std::make_shared<const CBlock>(block), entry);
        signals.UpdatedBlockTip(entry, tip, /*initial_download=*/false);
        fx.chain->waitForPendingNotifications();
        tip = entry;
        return block;
    }

    void Disconnect(const CBlock& block)
    {
        const CBlockIndex* entry{chain.Lookup(block.GetHash())};
        signals.BlockDisconnected(std::make_shared<const CBlock>(block), entry);
        fx.chain->waitForPendingNotifications();
        tip = entry->pprev;
    }

    /** Headers only, up to the height; the wallet takes them as blocks it followed that wrote nothing,
     *  as blocks below the best block's write interval without its records do. */
    void ExtendTo(int height)
    {
        while (tip->nHeight < height) tip = chain.IndexHeader(chain.MakeBlock(tip));
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_last_block_processed = tip->GetBlockHash();
        wallet->m_last_block_processed_height = tip->nHeight;
    }

    void EnterPool(const CTransactionRef& tx)
    {
        if (!pool.exists(tx->GetHash())) mempool_test::Add(pool, tx);
        signals.TransactionAddedToMempool(NewMempoolTransactionInfo{tx, 1000, 100, 1, false, false, true, true}, 0);
        fx.chain->waitForPendingNotifications();
    }

    void LeavePool(const CTransactionRef& tx, MemPoolRemovalReason reason)
    {
        signals.TransactionRemovedFromMempool(tx, reason, 0);
        fx.chain->waitForPendingNotifications();
    }

    CWalletTx& Record(const CTransactionRef& tx)
    {
        std::lock_guard lock{wallet->cs_wallet};
        return wallet->mapWallet.at(tx->GetHash());
    }
    bool Known(const CTransactionRef& tx)
    {
        std::lock_guard lock{wallet->cs_wallet};
        return wallet->mapWallet.contains(tx->GetHash());
    }
    CWalletTx& Store(const CTransactionRef& tx, const TxState& state)
    {
        CWalletTx* wtx{wallet->AddToWallet(tx, state)};
        EXPECT_NE(wtx, nullptr);
        return *wtx;
    }

    std::unique_ptr<CWalletTx> Stored(const Txid& txid)
    {
        auto wtx{std::make_unique<CWalletTx>(nullptr, TxStateInactive{})};
        if (!wallet->Database().MakeBatch()->Read(std::make_pair(DBKeys::TX, txid.ToUint256()), *wtx)) return nullptr;
        return wtx;
    }

    /** The first hash of the stored locator. */
    std::optional<uint256> StoredBestBlock()
    {
        CBlockLocator locator;
        WalletBatch batch{wallet->Database()};
        if (!batch.ReadBestBlockRecord(locator) || locator.vHave.empty()) return std::nullopt;
        return locator.vHave.front();
    }

    uint256 LastProcessed()
    {
        std::lock_guard lock{wallet->cs_wallet};
        return wallet->m_last_block_processed;
    }
};

TEST_F(WalletSyncTest, ConfirmedDoubleSpendConflictsTheRecordUntilItsBlockGoes)
{
    // spends_both -> child; the chain confirms foreign spends of both its inputs, one per block.
    const COutPoint first{Foreign(0x01)};
    const COutPoint second{Foreign(0x02)};
    const CTransactionRef spends_both{Pay({first, second}, {ScriptAt(*receive, 0)})};
    const CTransactionRef child{Pay({COutPoint{spends_both->GetHash(), 0}}, {ScriptAt(*receive, 1)})};
    Store(spends_both, TxStateInactive{});
    Store(child, TxStateInactive{});

    const CTransactionRef foreign_first{Pay({first}, {ANY})};
    LogCapture log;
    const CBlock block1{Connect({foreign_first})};
    EXPECT_EQ(log.Count("[w] Transaction " + foreign_first->GetHash().ToString() + " (in block " + block1.GetHash().ToString() +
                        ") conflicts with wallet transaction " + spends_both->GetHash().ToString() + " (both spend " +
                        first.hash.ToString() + ":0)\n"),
              1u);
    EXPECT_FALSE(Known(foreign_first)) << "the conflicting spend does not concern the wallet";
    for (const CTransactionRef& tx : {spends_both, child}) {
        const auto* conflicted{Record(tx).state<TxStateBlockConflicted>()};
        ASSERT_NE(conflicted, nullptr);
        EXPECT_EQ(conflicted->conflicting_block_hash, block1.GetHash());
        EXPECT_EQ(conflicted->conflicting_block_height, 1);
        EXPECT_TRUE(Stored(tx->GetHash())->isBlockConflicted());
    }

    // A later conflict is logged too, but the record keeps its deeper one.
    const CBlock block2{Connect({Pay({second}, {ANY})})};
    EXPECT_EQ(log.Count("conflicts with wallet transaction " + spends_both->GetHash().ToString()), 2u);
    EXPECT_EQ(Record(spends_both).state<TxStateBlockConflicted>()->conflicting_block_height, 1);

    Disconnect(block2);
    EXPECT_EQ(Record(spends_both).state<TxStateBlockConflicted>()->conflicting_block_height, 1) << "conflicted below the disconnected height";
    Disconnect(block1);
    for (const CTransactionRef& tx : {spends_both, child}) {
        EXPECT_TRUE(Record(tx).isInactive());
        EXPECT_FALSE(Record(tx).isAbandoned());
        EXPECT_TRUE(Stored(tx->GetHash())->isInactive());
    }
}

TEST_F(WalletSyncTest, OnlyRelevantTransactionsAreStoredAndNewReceivingAddressesBooked)
{
    const CTransactionRef known{Pay({Foreign(0x10)}, {ANY})};
    {
        std::lock_guard lock{wallet->cs_wallet};
        Store(known, TxStateInMempool{});
        const TxStateConfirmed confirmed{TaggedHash(0x77), 1, 1};
        EXPECT_FALSE(wallet->SyncWalletTransaction(known, confirmed, /*update_tx=*/false, /*rescanning_old_block=*/false));
        EXPECT_TRUE(wallet->mapWallet.at(known->GetHash()).InMempool());
        EXPECT_FALSE(wallet->SyncWalletTransaction(Pay({Foreign(0x11)}, {ANY}), TxStateInMempool{}, true, false)) << "foreign";
        const CTransactionRef funding{Pay({Foreign(0x13)}, {ScriptAt(*receive, 4)})};
        Store(funding, TxStateInMempool{});
        const CTransactionRef spends_owned{Pay({COutPoint{funding->GetHash(), 0}}, {ANY})};
        EXPECT_TRUE(wallet->SyncWalletTransaction(spends_owned, TxStateInMempool{}, true, false)) << "pays nothing back, spends ours";
        EXPECT_TRUE(wallet->SyncWalletTransaction(known, confirmed, /*update_tx=*/true, /*rescanning_old_block=*/false));
        EXPECT_TRUE(wallet->mapWallet.at(known->GetHash()).isConfirmed());
    }

    // Receiving indexes 0 to 3 become used when 3 is paid; 1 had only a change entry, 2 a label.
    const auto dest{[](const CScript& script) {
        CTxDestination d;
        EXPECT_TRUE(ExtractDestination(script, d));
        return d;
    }};
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_address_book[dest(ScriptAt(*receive, 1))];
    }
    ASSERT_TRUE(wallet->StoreAddressBookEntry(dest(ScriptAt(*receive, 2)), "shop", AddressPurpose::Send));
    const CTransactionRef paid{Pay({Foreign(0x12)}, {ScriptAt(*receive, 3), ScriptAt(*change, 2)})};
    Connect({paid});
    ASSERT_TRUE(Known(paid));

    std::lock_guard lock{wallet->cs_wallet};
    for (int32_t index : {0, 1, 3}) {
        const AddressBookEntry* entry{wallet->LookupAddressBookEntry(dest(ScriptAt(*receive, index)))};
        ASSERT_NE(entry, nullptr) << index;
        EXPECT_EQ(entry->m_label, "");
        EXPECT_EQ(entry->m_purpose, AddressPurpose::Receive);
    }
    const AddressBookEntry* labelled{wallet->LookupAddressBookEntry(dest(ScriptAt(*receive, 2)))};
    ASSERT_NE(labelled, nullptr);
    EXPECT_EQ(labelled->m_label, "shop");
    EXPECT_EQ(labelled->m_purpose, AddressPurpose::Send);
    for (int32_t index : {0, 1, 2}) EXPECT_FALSE(wallet->m_address_book.contains(dest(ScriptAt(*change, index)))) << index;
}

// A restored wallet catching up confirms many records a block: one sync for them, not one each. A
// conflict marked meanwhile writes into the same transaction; on its own it would wait for it.
TEST_F(WalletSyncTest, AConnectedBlockWritesItsRecordsInOneTransaction)
{
    Connect();
    const CTransactionRef known{Pay({Foreign(0x60)}, {ScriptAt(*receive, 0)})};
    const CTransactionRef doomed{Pay({Foreign(0x61)}, {ScriptAt(*receive, 1)})};
    Store(known, TxStateInMempool{});
    Store(doomed, TxStateInMempool{});
    const CTransactionRef alone{Pay({Foreign(0x62)}, {ScriptAt(*receive, 2)})};
    const CTransactionRef fresh{Pay({Foreign(0x63)}, {ScriptAt(*receive, 3)})};
    const CTransactionRef rival{Pay({Foreign(0x61)}, {ANY})};
    const auto commits{[&](const std::vector<CTransactionRef>& txs) {
        CommitCounter counter{*wallet};
        Connect(txs);
        return counter.Commits();
    }};
    const int one{commits({alone})};
    EXPECT_EQ(one, 1) << "the block's record and its best block go in one commit";
    EXPECT_EQ(commits({known, fresh, rival}), one) << "three records and a conflict cost what one record does";
    for (const CTransactionRef& tx : {known, alone, fresh}) EXPECT_TRUE(Stored(tx->GetHash())->isConfirmed());
    EXPECT_TRUE(Stored(doomed->GetHash())->isBlockConflicted());
    EXPECT_EQ(StoredBestBlock(), tip->GetBlockHash());
}

// A restored wallet confirms many records a block while the node connects the next block under
// cs_main and the pool's lock: a record that waited for either would wait for each such block.
TEST_F(WalletSyncTest, ABlocksRecordsAreTakenInWhileAnotherThreadHoldsCsMainAndThePool)
{
    Connect();
    std::vector<CTransactionRef> paid;
    std::vector<CMutableTransaction> mtxs;
    for (int32_t index = 0; index < 3; ++index) {
        paid.push_back(Pay({Foreign(static_cast<uint8_t>(0x70 + index))}, {ScriptAt(*receive, index)}));
        mtxs.emplace_back(*paid.back());
    }
    const CBlock block{chain.MakeBlock(tip, mtxs)};
    CBlockIndex* const entry{chain.Receive(block)};
    std::atomic<int> taken{0};
    const kyxsignals::scoped_connection counting{wallet->NotifyTransactionChanged.connect([&](const Txid&, ChangeType type) {
        if (type == CT_NEW) ++taken;
    })};
    std::promise<void> release;
    std::promise<void> held;
    std::thread holder{[&, released = release.get_future()] {
        std::lock_guard lock{cs_main};
        std::lock_guard pool_lock{pool.m_pool_mutex};
        held.set_value();
        released.wait();
    }};
    held.get_future().wait();
    signals.BlockConnected({}, std::make_shared<const CBlock>(block), entry);
    // Bounded, so a wallet stuck behind the lock fails instead of hanging; the lock goes on every path.
    for (const auto deadline{std::chrono::steady_clock::now() + 60s}; taken < 3 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(1ms);
    }
    const int taken_while_held{taken};
    release.set_value();
    holder.join();
    fx.chain->waitForPendingNotifications();
    tip = entry;

    EXPECT_EQ(taken_while_held, 3);
    std::lock_guard lock{wallet->cs_wallet};
    for (const CTransactionRef& tx : paid) {
        const CWalletTx& wtx{wallet->mapWallet.at(tx->GetHash())};
        EXPECT_TRUE(wtx.isConfirmed());
        // The times the chain's look-up gives.
        EXPECT_EQ(wtx.nTimeSmart, wallet->ComputeTimeSmart(wtx, /*rescanning_old_block=*/false));
    }
    EXPECT_EQ(wallet->m_last_block_processed, entry->GetBlockHash());
}

// A block whose header time lies below its chain's greatest time: a new record of it takes the
// header time, bounded by when the wallet received it, never the chain's greatest time.
TEST_F(WalletSyncTest, ARecordOfTheConnectedBlockTakesItsHeaderTime)
{
    Connect();
    struct Row {
        int64_t received_after_header;
    };
    const std::vector<Row> rows{{5000}, {-50}};
    for (size_t row = 0; row < rows.size(); ++row) {
        CBlock ahead{chain.MakeBlock(tip)};
        ahead.nTime = tip->nTime + 1000;
        chain.Grind(ahead);
        tip = chain.Receive(ahead);
        signals.BlockConnected({}, std::make_shared<const CBlock>(ahead), chain.Lookup(ahead.GetHash()));
        const CTransactionRef paid{Pay({Foreign(static_cast<uint8_t>(0xb0 + row))}, {ScriptAt(*receive, static_cast<int32_t>(row))})};
        CBlock block{chain.MakeBlock(tip, {CMutableTransaction{*paid}})};
        block.nTime = tip->nTime - 500;
        chain.Grind(block);
        CBlockIndex* const entry{chain.Receive(block)};
        ASSERT_LT(int64_t{entry->nTime}, int64_t{entry->nMaxTime});
        const int64_t received{int64_t{block.nTime} + rows[row].received_after_header};
        SetMockTime(std::chrono::seconds{received});
        signals.BlockConnected({}, std::make_shared<const CBlock>(block), entry);
        fx.chain->waitForPendingNotifications();
        SetMockTime(std::chrono::seconds{0});
        tip = entry;
        ASSERT_TRUE(Record(paid).isConfirmed()) << row;
        EXPECT_EQ(Record(paid).nTimeReceived, received) << row;
        EXPECT_EQ(int64_t{Record(paid).nTimeSmart}, std::min(int64_t{block.nTime}, received)) << row;
    }
}

// The wallet hears of a block after the node moved on: its block left and its transaction came
// back to the pool, or left it again. Whatever the pool says at that later moment, the record
// stays its block's until the queued events that follow say otherwise.
TEST_F(WalletSyncTest, AConfirmedRecordKeepsItsBlockWhateverThePoolSaysLater)
{
    Connect();
    const std::vector<MemPoolRemovalReason> reasons{MemPoolRemovalReason::EXPIRY, MemPoolRemovalReason::SIZELIMIT, MemPoolRemovalReason::REORG,
                                                    MemPoolRemovalReason::REPLACED};
    for (size_t row = 0; row < reasons.size(); ++row) {
        const CTransactionRef paid{Pay({Foreign(static_cast<uint8_t>(0xa0 + row))}, {ScriptAt(*receive, static_cast<int32_t>(row))})};
        const CBlock block{Connect({paid})};
        // The pool holds the transaction again when the wallet takes in a removal of it.
        mempool_test::Add(pool, paid);
        LeavePool(paid, reasons[row]);
        ASSERT_TRUE(Record(paid).isConfirmed()) << row;
        EXPECT_EQ(Record(paid).state<TxStateConfirmed>()->confirmed_block_hash, block.GetHash()) << row;
        // Its block leaves and the transaction enters the pool: the events that follow move it on.
        Disconnect(block);
        EXPECT_TRUE(Record(paid).isInactive()) << row;
        EnterPool(paid);
        EXPECT_TRUE(Record(paid).InMempool()) << row;
    }
}

// A scan meets again what the wallet holds: a record whose bytes would not change, its address
// already marked used, writes nothing and commits nothing; a changed one is written.
TEST_F(WalletSyncTest, ARecordThatWouldNotChangeIsNotWrittenAgain)
{
    const CTransactionRef payment{Pay({Foreign(0x64)}, {ScriptAt(*receive, 0), ScriptAt(*change, 0)})};
    const CBlock block{Connect({payment})};
    const SyncTxState confirmed{TxStateConfirmed{block.GetHash(), tip->nHeight, 1}};
    const auto before{FileRecords(*wallet)};
    {
        CommitCounter counter{*wallet};
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_TRUE(wallet->SyncWalletTransaction(payment, confirmed, /*update_tx=*/true, /*rescanning_old_block=*/true));
        EXPECT_EQ(counter.Commits(), 0);
    }
    EXPECT_EQ(FileRecords(*wallet), before);

    // Another state is news: written once.
    CommitCounter counter{*wallet};
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_TRUE(wallet->SyncWalletTransaction(payment, TxStateInactive{}, /*update_tx=*/true, /*rescanning_old_block=*/false));
    }
    EXPECT_EQ(counter.Commits(), 1);
    EXPECT_TRUE(Stored(payment->GetHash())->isInactive());
}

TEST_F(WalletSyncTest, DisconnectionAbandonsOnlyTheCoinbaseAndAlwaysWritesTheBestBlock)
{
    const CTransactionRef payment{Pay({Foreign(0x20)}, {ScriptAt(*receive, 0)})};
    // A record that neither pays nor spends the wallet is found through the spends index alone.
    const CTransactionRef outsider{Pay({Foreign(0x21)}, {ANY})};
    Store(outsider, TxStateInMempool{});
    const CBlock block1{Connect({payment, outsider}, {}, ScriptAt(*receive, 1))};
    const CTransactionRef& coinbase{block1.vtx[0]};
    ASSERT_TRUE(Record(coinbase).isConfirmed());
    ASSERT_TRUE(Record(payment).isConfirmed());
    ASSERT_TRUE(Record(outsider).isConfirmed());
    const CBlock block2{Connect()};
    const CBlock block3{Connect()};
    EXPECT_EQ(StoredBestBlock(), block1.GetHash()) << "empty blocks write nothing";

    Disconnect(block3);
    EXPECT_EQ(StoredBestBlock(), block2.GetHash());
    EXPECT_EQ(LastProcessed(), block2.GetHash());
    Disconnect(block2);
    EXPECT_EQ(StoredBestBlock(), block1.GetHash());
    Disconnect(block1);
    EXPECT_EQ(StoredBestBlock(), chain.Genesis()->GetBlockHash());
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->m_last_block_processed_height, 0);
    }
    EXPECT_TRUE(Record(coinbase).isAbandoned());
    EXPECT_TRUE(Stored(coinbase->GetHash())->isAbandoned());
    for (const CTransactionRef& tx : {payment, outsider}) {
        EXPECT_TRUE(Record(tx).isInactive());
        EXPECT_FALSE(Record(tx).isAbandoned());
    }
}

// Disconnections queued before the wallet read the tip it attached at reach it too: of blocks above
// that tip, which it never processed; of a block of its own chain that is back; and of a block its
// catch-up scan read before the block left the chain. Only the last changes records, and none of
// them adds a record or moves the wallet's tip or stored best block.
TEST_F(WalletSyncTest, ADisconnectionOfAnotherBlockThanTheWalletsTipChangesOnlyWhatItRead)
{
    const CBlock block1{Connect({}, {}, ScriptAt(*receive, 0))};
    const CBlock block2{Connect({}, {}, ScriptAt(*receive, 1))};
    CBlockIndex* const tip_entry{chain.Lookup(block2.GetHash())};
    const CBlock above1{chain.MakeBlock(tip_entry, {}, ScriptAt(*receive, 2))};
    const CBlock above2{chain.MakeBlock(chain.Receive(above1), {}, ScriptAt(*receive, 3))};
    chain.Receive(above2);
    // A rival of block2 whose payout the scan read, with a spend that conflicts with a pooled payment.
    const COutPoint contested{Foreign(0x40)};
    const CTransactionRef pooled{Pay({contested}, {ScriptAt(*receive, 4)})};
    Store(pooled, TxStateInMempool{});
    const CBlock rival{chain.MakeBlock(chain.Lookup(block1.GetHash()), {CMutableTransaction{*Pay({contested}, {ANY})}}, ScriptAt(*receive, 5))};
    CBlockIndex* const rival_entry{chain.Receive(rival)};
    {
        std::lock_guard lock{wallet->cs_wallet};
        for (size_t index = 0; index < rival.vtx.size(); ++index) {
            wallet->SyncWalletTransaction(rival.vtx[index], TxStateConfirmed{rival.GetHash(), rival_entry->nHeight, static_cast<int>(index)},
                                          /*update_tx=*/true, /*rescanning_old_block=*/false);
        }
    }
    ASSERT_TRUE(Record(rival.vtx[0]).isConfirmed());
    ASSERT_TRUE(Record(pooled).isBlockConflicted());
    {
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(tip_entry);
    }
    const std::optional<uint256> stored{StoredBestBlock()};

    for (const CBlock* block : {&above2, &above1, &block1, &rival}) Disconnect(*block);
    EXPECT_FALSE(Known(above2.vtx[0])) << "a block above the tip adds no record";
    EXPECT_FALSE(Known(above1.vtx[0]));
    EXPECT_TRUE(Record(block1.vtx[0]).isConfirmed()) << "a block of the wallet's chain keeps its records";
    EXPECT_TRUE(Record(rival.vtx[0]).isAbandoned()) << "what the scan read in a block off the chain goes back";
    EXPECT_TRUE(Stored(rival.vtx[0]->GetHash())->isAbandoned());
    EXPECT_TRUE(Record(pooled).isInactive()) << "so does the conflict that block made";
    EXPECT_EQ(LastProcessed(), block2.GetHash());
    EXPECT_EQ(StoredBestBlock(), stored);

    // The wallet's own tip still goes as before.
    Disconnect(block2);
    EXPECT_TRUE(Record(block2.vtx[0]).isAbandoned());
    EXPECT_EQ(LastProcessed(), block1.GetHash());
    EXPECT_EQ(StoredBestBlock(), block1.GetHash());
}

// A connection queued before the wallet read its tip may be of a block above blocks the wallet never
// read: the chain reached it, then rolled back to that tip. Taken, it would move the wallet's tip and
// stored best block past those blocks, and the disconnections that follow would take them as the
// wallet's own. The wallet follows the chain again from its tip, when the blocks come back.
TEST_F(WalletSyncTest, AConnectionAboveBlocksTheWalletNeverReadMovesNothing)
{
    const CBlock block1{Connect({}, {}, ScriptAt(*receive, 0))};
    CBlockIndex* const tip_entry{chain.Lookup(block1.GetHash())};
    const CBlock unread{chain.MakeBlock(tip_entry, {}, ScriptAt(*receive, 1))};
    CBlockIndex* const unread_entry{chain.Receive(unread)};
    const CBlock above{chain.MakeBlock(unread_entry, {}, ScriptAt(*receive, 2))};
    CBlockIndex* const above_entry{chain.Receive(above)};
    {
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(tip_entry);
    }
    const std::optional<uint256> stored{StoredBestBlock()};

    signals.BlockConnected({}, std::make_shared<const CBlock>(above), above_entry);
    fx.chain->waitForPendingNotifications();
    EXPECT_FALSE(Known(above.vtx[0]));
    EXPECT_EQ(LastProcessed(), block1.GetHash());
    EXPECT_EQ(StoredBestBlock(), stored);
    for (const CBlock* block : {&above, &unread}) Disconnect(*block);
    EXPECT_FALSE(Known(unread.vtx[0])) << "a block the wallet never read is not its tip";
    EXPECT_FALSE(Known(above.vtx[0]));
    EXPECT_EQ(LastProcessed(), block1.GetHash());
    EXPECT_EQ(StoredBestBlock(), stored);

    {
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(above_entry);
    }
    for (const auto& [block, entry] : {std::pair{&unread, unread_entry}, std::pair{&above, above_entry}}) {
        signals.BlockConnected({}, std::make_shared<const CBlock>(*block), entry);
    }
    fx.chain->waitForPendingNotifications();
    EXPECT_TRUE(Record(unread.vtx[0]).isConfirmed());
    EXPECT_TRUE(Record(above.vtx[0]).isConfirmed());
    EXPECT_EQ(LastProcessed(), above.GetHash());
}

TEST_F(WalletSyncTest, RecordsAbandonedForADisconnectedCoinbaseReturnWithItsBlock)
{
    // coinbase -> payment -> child; payment -> by_user (abandoned by the user), and mixed, which
    // also spends a coin of a pooled parent; payment -> chosen -> its_child, which the user gives up
    // while the coinbase is off the chain. The child confirmed in a later block shields nothing of
    // its own here: its block goes first, as a reorganisation takes them.
    const CBlock block1{Connect({}, {}, ScriptAt(*receive, 0))};
    const CTransactionRef& coinbase{block1.vtx[0]};
    const CTransactionRef payment{Pay({COutPoint{coinbase->GetHash(), 0}}, {ScriptAt(*receive, 1), ScriptAt(*receive, 2), ScriptAt(*receive, 3), ScriptAt(*receive, 4)})};
    const CTransactionRef chosen{Pay({COutPoint{payment->GetHash(), 3}}, {ScriptAt(*receive, 1)})};
    const CTransactionRef its_child{Pay({COutPoint{chosen->GetHash(), 0}}, {ANY})};
    const CTransactionRef child{Pay({COutPoint{payment->GetHash(), 0}}, {ScriptAt(*receive, 4)})};
    const CTransactionRef by_user{Pay({COutPoint{payment->GetHash(), 1}}, {ANY})};
    const CTransactionRef pooled_parent{Pay({Foreign(0x24)}, {ScriptAt(*receive, 5)})};
    const CTransactionRef mixed{Pay({COutPoint{payment->GetHash(), 2}, COutPoint{pooled_parent->GetHash(), 0}}, {ANY})};
    Store(pooled_parent, TxStateInMempool{});
    Store(payment, TxStateInMempool{});
    Store(by_user, TxStateInactive{});
    ASSERT_TRUE(wallet->AbandonTransaction(by_user->GetHash()));
    Store(mixed, TxStateInMempool{});
    Store(chosen, TxStateInMempool{});
    Store(its_child, TxStateInMempool{});
    const CBlock block2{Connect({child})};
    ASSERT_TRUE(Record(child).isConfirmed());

    Disconnect(block2);
    Disconnect(block1);
    for (const CTransactionRef& tx : {coinbase, payment, child, by_user, mixed}) {
        EXPECT_TRUE(Record(tx).isAbandoned()) << tx->GetHash().ToString();
        EXPECT_TRUE(Stored(tx->GetHash())->isAbandoned()) << tx->GetHash().ToString();
    }
    EXPECT_TRUE(Stored(payment->GetHash())->IsAbandonedFor(AbandonCause::STALE_COINBASE)) << "the cause is stored";
    EXPECT_FALSE(Record(pooled_parent).isAbandoned());
    ASSERT_TRUE(wallet->AbandonTransaction(chosen->GetHash()));

    // The same block again, as a roll-back or reconsidered block brings it.
    signals.BlockConnected({}, std::make_shared<const CBlock>(block1), chain.Lookup(block1.GetHash()));
    fx.chain->waitForPendingNotifications();
    EXPECT_TRUE(Record(coinbase).isConfirmed());
    for (const CTransactionRef& tx : {payment, child, mixed}) {
        EXPECT_TRUE(Record(tx).isInactive()) << tx->GetHash().ToString();
        EXPECT_FALSE(Record(tx).isAbandoned()) << tx->GetHash().ToString();
        EXPECT_FALSE(Stored(tx->GetHash())->isAbandoned()) << tx->GetHash().ToString();
    }
    for (const CTransactionRef& tx : {by_user, chosen, its_child}) {
        EXPECT_TRUE(Record(tx).IsAbandonedFor(AbandonCause::USER)) << "the user's choice stays: " << tx->GetHash().ToString();
        EXPECT_TRUE(Stored(tx->GetHash())->IsAbandonedFor(AbandonCause::USER)) << tx->GetHash().ToString();
    }
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_TRUE(wallet->IsOutpointSpent(COutPoint{coinbase->GetHash(), 0}));
}

TEST_F(WalletSyncTest, ARecordRefusedAtItsCommitStaysAbandonedThroughConflictsAndReorganisations)
{
    // The same conflict for a record the user abandoned and one the node refused when it was made:
    // the block's conflict takes over the first, and its disconnection hands it back to the pool.
    const COutPoint user_coin{Foreign(0x25)};
    const COutPoint refused_coin{Foreign(0x26)};
    const CTransactionRef by_user{Pay({user_coin}, {ScriptAt(*receive, 0)})};
    const CTransactionRef refused{Pay({refused_coin}, {ScriptAt(*receive, 1)})};
    Store(by_user, TxStateInactive{});
    Store(refused, TxStateInactive{});
    ASSERT_TRUE(wallet->AbandonTransaction(by_user->GetHash()));
    ASSERT_TRUE(wallet->AbandonTransaction(refused->GetHash(), AbandonCause::REFUSED_AT_COMMIT));

    const CBlock rivals{Connect({Pay({user_coin}, {ANY}), Pay({refused_coin}, {ANY})})};
    EXPECT_TRUE(Record(by_user).isBlockConflicted());
    EXPECT_TRUE(Record(refused).IsAbandonedFor(AbandonCause::REFUSED_AT_COMMIT));
    Disconnect(rivals);
    EXPECT_FALSE(Record(by_user).isAbandoned());
    EXPECT_TRUE(Record(refused).IsAbandonedFor(AbandonCause::REFUSED_AT_COMMIT));
    EXPECT_TRUE(Stored(refused->GetHash())->IsAbandonedFor(AbandonCause::REFUSED_AT_COMMIT));

    LogCapture log;
    wallet->ResubmitWalletTransactions(node::TxBroadcast::MEMPOOL_ONLY, /*force=*/true);
    EXPECT_EQ(log.Count("Submitting wtx " + refused->GetHash().ToString()), 0u);
}

TEST_F(WalletSyncTest, ACoinbaseLoadedOffTheChainIsJudgedOnceTheChainHasCaughtUp)
{
    // The active chain: genesis and block1, its coinbase the wallet's.
    const CBlock block1{Connect()};
    const uint256 unknown{uint256{std::vector<unsigned char>(32, 0x5a)}};
    const uint256 fork{chain.IndexHeader(chain.MakeBlock(chain.Genesis(), {}, CScript{} << OP_2))->GetBlockHash()};
    const uint256 ahead{chain.IndexHeader(chain.MakeBlock(chain.Lookup(block1.GetHash())))->GetBlockHash()};
    {
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(chain.Lookup(block1.GetHash()));
    }
    struct Row {
        const char* name;
        std::optional<uint256> stored_block;
        // What the coinbase names, as every block past the first must.
        int64_t height;
        bool abandoned;
    };
    const std::vector<Row> rows{
        // Not yet heard of by a node still syncing, or without its peers yet.
        {"in a block the node does not know, above the tip", unknown, 2, false},
        {"in a block the node does not know, at a height the chain has reached", unknown, 1, true},
        {"in a block beyond the tip", ahead, 2, false},
        {"in a block of a branch the chain left", fork, 1, true},
        {"stored without a block", std::nullopt, 2, true},
    };
    std::vector<std::pair<CTransactionRef, CTransactionRef>> records;
    int index{0};
    {
        std::lock_guard lock{wallet->cs_wallet};
        for (const Row& row : rows) {
            const CTransactionRef coinbase{Coinbase(ScriptAt(*receive, static_cast<int32_t>(records.size())), row.height)};
            const CTransactionRef spend{Pay({COutPoint{coinbase->GetHash(), 0}}, {ANY})};
            for (const CTransactionRef& tx : {coinbase, spend}) {
                const TxState state{tx == coinbase && row.stored_block ? TxState{TxStateConfirmed{*row.stored_block, -1, 0}} : TxState{TxStateInactive{}}};
                ASSERT_TRUE(wallet->LoadWalletTxRecord(tx->GetHash(), [&](CWalletTx& wtx, bool) {
                    wtx.tx = tx;
                    wtx.m_state = state;
                    wtx.nOrderPos = index++;
                    return true;
                }));
            }
            records.emplace_back(coinbase, spend);
        }
    }
    const auto expect_abandoned{[&](bool judged) {
        for (size_t i = 0; i < rows.size(); ++i) {
            for (const CTransactionRef& tx : {records[i].first, records[i].second}) {
                EXPECT_EQ(Record(tx).isAbandoned(), judged && rows[i].abandoned) << rows[i].name;
                EXPECT_EQ(Record(tx).isInactive(), true) << rows[i].name;
            }
        }
    }};
    // Loading blocks, as a rebuild does: nothing is decided.
    chain.chainman().m_blockman.m_importing = true;
    wallet->JudgeUnplacedCoinbases();
    expect_abandoned(false);
    chain.chainman().m_blockman.m_importing = false;
    {
        std::lock_guard lock{cs_main};
        chain.chainman().UpdateIBDStatus();
    }
    LogCapture log;
    {
        CommitCounter counter{*wallet};
        wallet->JudgeUnplacedCoinbases();
        // A stop in the middle of the pass keeps a coinbase with all its spenders or none of them;
        // a coinbase stored as given up is never looked at again.
        EXPECT_EQ(counter.Commits(), 1);
    }
    expect_abandoned(true);
    EXPECT_EQ(log.Count("is not in the active chain: abandoned with its spenders until its block connects"), 3u);
    EXPECT_TRUE(Stored(records[3].second->GetHash())->IsAbandonedFor(AbandonCause::STALE_COINBASE));
}

// A coinbase loaded while its block was off the active chain for a moment (a roll-back undone, a
// chain being rebuilt) is confirmed there again once the chain holds that block, in memory only;
// one whose block stays off, or stored without a block, waits for its judgement.
TEST_F(WalletSyncTest, ACoinbaseLoadedOffTheChainIsPlacedAgainWhenItsBlockIsBack)
{
    const CBlock block1{Connect()};
    const uint256 fork{chain.IndexHeader(chain.MakeBlock(chain.Genesis(), {}, CScript{} << OP_2))->GetBlockHash()};
    const uint256 back{chain.IndexHeader(chain.MakeBlock(chain.Lookup(block1.GetHash())))->GetBlockHash()};
    {
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(chain.Lookup(block1.GetHash()));
    }
    struct Row {
        const char* name;
        std::optional<uint256> stored_block;
        bool placed;
    };
    const std::vector<Row> rows{
        {"in a block that is back", back, true},
        {"in a block of a branch the chain left", fork, false},
        {"stored without a block", std::nullopt, false},
    };
    std::vector<CTransactionRef> coinbases;
    {
        std::lock_guard lock{wallet->cs_wallet};
        for (const Row& row : rows) {
            const CTransactionRef coinbase{Coinbase(ScriptAt(*receive, static_cast<int32_t>(coinbases.size())), 2)};
            const TxState state{row.stored_block ? TxState{TxStateConfirmed{*row.stored_block, -1, 0}} : TxState{TxStateInactive{}}};
            ASSERT_TRUE(wallet->LoadWalletTxRecord(coinbase->GetHash(), [&](CWalletTx& wtx, bool) {
                wtx.tx = coinbase;
                wtx.m_state = state;
                wtx.nOrderPos = static_cast<int64_t>(coinbases.size());
                return true;
            }));
            EXPECT_TRUE(Record(coinbase).isInactive()) << row.name << ": off the chain when loaded";
            coinbases.push_back(coinbase);
        }
    }
    {
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(chain.Lookup(back));
    }
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->PlaceUnplacedCoinbases();
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const CWalletTx& wtx{Record(coinbases[i])};
        EXPECT_EQ(wtx.isConfirmed(), rows[i].placed) << rows[i].name;
        EXPECT_EQ(wallet->m_unplaced_coinbases.contains(coinbases[i]->GetHash()), !rows[i].placed) << rows[i].name;
        if (rows[i].placed) {
            EXPECT_EQ(wtx.state<TxStateConfirmed>()->confirmed_block_hash, back);
            EXPECT_EQ(wtx.state<TxStateConfirmed>()->confirmed_block_height, 2);
        }
    }
}

TEST_F(WalletSyncTest, LastProcessedBlockAndTheBestBlockCadence)
{
    const CTransactionRef historical{Pay({Foreign(0x30)}, {ScriptAt(*receive, 0)})};
    Connect({historical}, kernel::ChainstateRole{.validated = true, .historical = true});
    EXPECT_TRUE(LastProcessed().IsNull());
    EXPECT_FALSE(Known(historical));

    // The wallet's birth lies just past the skip window of the next block, then just inside it.
    struct Row {
        int64_t birth_after_block;
        bool skipped;
    };
    constexpr int64_t UNBORN{std::numeric_limits<int64_t>::max()};
    unsigned char fill{0x31};
    std::optional<uint256> last_relevant;
    for (const Row& row : {Row{14401, true}, Row{14400, false}, Row{UNBORN, true}}) {
        const int64_t max_time_of_next{std::max<int64_t>(tip->nMaxTime, int64_t{tip->nTime} + 1)};
        wallet->m_birth_time = row.birth_after_block == UNBORN ? UNBORN : max_time_of_next + row.birth_after_block;
        const CTransactionRef payment{Pay({Foreign(fill++)}, {ScriptAt(*receive, 0)})};
        const CBlock block{Connect({payment})};
        EXPECT_EQ(LastProcessed(), block.GetHash()) << row.birth_after_block;
        EXPECT_EQ(Known(payment), !row.skipped) << row.birth_after_block;
        if (!row.skipped) last_relevant = block.GetHash();
    }
    wallet->m_birth_time = 1;
    EXPECT_EQ(StoredBestBlock(), last_relevant) << "skipped blocks write nothing";
    Connect();
    EXPECT_EQ(StoredBestBlock(), last_relevant) << "nor does a block without relevant transactions";

    // However many blocks pass unchanged, only the node's flush of its chain state writes the best
    // block, once for the block the wallet processed last; a flush that finds it written writes nothing.
    ExtendTo(143);
    Connect();
    EXPECT_EQ(StoredBestBlock(), last_relevant) << "nor does a round height";
    const CBlock flushed{Connect()};
    CBlockLocator locator;
    locator.vHave.push_back(flushed.GetHash());
    wallet->chainStateFlushed(kernel::ChainstateRole{}, locator);
    EXPECT_EQ(StoredBestBlock(), flushed.GetHash());
    const CBlock later{Connect()};
    EXPECT_EQ(StoredBestBlock(), flushed.GetHash());
    wallet->chainStateFlushed(kernel::ChainstateRole{.validated = true, .historical = true}, locator);
    EXPECT_EQ(StoredBestBlock(), flushed.GetHash()) << "a background chain state's flush is not the wallet's";
    wallet->chainStateFlushed(kernel::ChainstateRole{}, locator);
    EXPECT_EQ(StoredBestBlock(), later.GetHash());
}

TEST_F(WalletSyncTest, PoolConflictsAreTrackedWithoutWriting)
{
    // owned_spend and its child spend `shared`; a foreign pool spend of it conflicts with both.
    const COutPoint shared{Foreign(0x40)};
    const CTransactionRef owned_spend{Pay({shared}, {ScriptAt(*receive, 0)})};
    const CTransactionRef child{Pay({COutPoint{owned_spend->GetHash(), 0}}, {ScriptAt(*receive, 1)})};
    Store(owned_spend, TxStateInactive{});
    Store(child, TxStateInactive{});
    const CTransactionRef rival{Pay({shared}, {ANY})};
    EnterPool(rival);
    {
        std::lock_guard lock{wallet->cs_wallet};
        for (const CTransactionRef& tx : {owned_spend, child}) EXPECT_EQ(wallet->mapWallet.at(tx->GetHash()).mempool_conflicts, std::set<Txid>{rival->GetHash()});
        EXPECT_FALSE(wallet->IsOutpointSpent(shared));
        EXPECT_FALSE(wallet->IsOutpointSpent(COutPoint{owned_spend->GetHash(), 0}));
        EXPECT_TRUE(Stored(owned_spend->GetHash())->mempool_conflicts.empty());
    }
    LeavePool(rival, MemPoolRemovalReason::EXPIRY);
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_TRUE(Record(child).mempool_conflicts.empty());
        EXPECT_TRUE(wallet->IsOutpointSpent(shared));
    }

    // A wallet payment in the pool loses to a block's spend of its input: the pool drops it as
    // conflicted first, which leaves it inactive, then the block marks it.
    const COutPoint contested{Foreign(0x41)};
    const CTransactionRef payment{Pay({contested}, {ScriptAt(*receive, 2)})};
    const CTransactionRef other_spend{Pay({contested}, {ScriptAt(*receive, 3)})};
    Store(other_spend, TxStateInactive{});
    EnterPool(payment);
    ASSERT_TRUE(Record(payment).InMempool());
    ASSERT_EQ(Record(other_spend).mempool_conflicts, std::set<Txid>{payment->GetHash()});
    const CTransactionRef winner{Pay({contested}, {ANY})};
    CBlock block{chain.MakeBlock(tip, {CMutableTransaction{*winner}})};
    CBlockIndex* entry{chain.Receive(block)};
    {
        std::lock_guard lock{cs_main};
        std::lock_guard pool_lock{pool.m_pool_mutex};
        pool.removeForBlock(block.vtx, static_cast<uint32_t>(entry->nHeight));
    }
    fx.chain->waitForPendingNotifications();
    EXPECT_TRUE(Record(payment).isInactive());
    EXPECT_FALSE(Record(payment).isAbandoned());
    EXPECT_TRUE(Record(other_spend).mempool_conflicts.empty());
    signals.BlockConnected({}, std::make_shared<const CBlock>(block), entry);
    fx.chain->waitForPendingNotifications();
    EXPECT_TRUE(Record(payment).isBlockConflicted());
    EXPECT_TRUE(Record(other_spend).isBlockConflicted());
}

TEST_F(WalletSyncTest, TrucChildConflictsWithItsSiblingsWhileItsParentNamesIt)
{
    CMutableTransaction parent_mtx{*Pay({Foreign(0x50)}, {ScriptAt(*receive, 0), ScriptAt(*receive, 1), ScriptAt(*receive, 2)})};
    parent_mtx.version = 3;
    const CTransactionRef parent{MakeTransactionRef(parent_mtx)};
    const auto v3_spend{[&](uint32_t n, int32_t pay_index) {
        CMutableTransaction mtx{*Pay({COutPoint{parent->GetHash(), n}}, {ScriptAt(*receive, pay_index)})};
        mtx.version = 3;
        return MakeTransactionRef(mtx);
    }};
    const CTransactionRef sibling{v3_spend(1, 3)};
    const CTransactionRef below_sibling{Pay({COutPoint{sibling->GetHash(), 0}}, {ScriptAt(*receive, 4)})};
    Store(parent, TxStateInactive{});
    Store(sibling, TxStateInactive{});
    Store(below_sibling, TxStateInactive{});

    const CTransactionRef first_child{v3_spend(0, 4)};
    EnterPool(first_child);
    EXPECT_EQ(Record(parent).truc_child_in_mempool, first_child->GetHash());
    for (const CTransactionRef& tx : {sibling, below_sibling}) EXPECT_EQ(Record(tx).mempool_conflicts, std::set<Txid>{first_child->GetHash()});
    EXPECT_TRUE(Record(first_child).mempool_conflicts.empty());
    LeavePool(first_child, MemPoolRemovalReason::EXPIRY);
    EXPECT_FALSE(Record(parent).truc_child_in_mempool.has_value());
    for (const CTransactionRef& tx : {sibling, below_sibling}) EXPECT_TRUE(Record(tx).mempool_conflicts.empty());

    // Once another child is named, the first one's removal leaves its marks.
    EnterPool(first_child);
    const CTransactionRef second_child{v3_spend(2, 3)};
    EnterPool(second_child);
    LeavePool(first_child, MemPoolRemovalReason::REPLACED);
    EXPECT_EQ(Record(parent).truc_child_in_mempool, second_child->GetHash());
    EXPECT_EQ(Record(sibling).mempool_conflicts, (std::set<Txid>{first_child->GetHash(), second_child->GetHash()}));
}

TEST_F(WalletSyncTest, WaitForChainSyncWaitsOnlyWhenTheTipMoved)
{
    // These blocks become the node's tip; the wallet hears of them only through the queue.
    ASSERT_TRUE(chain.ConnectGenesisToTip());
    const auto mine_tip{[&](const CScript& payout) {
        const CBlock block{chain.MakeBlock(tip, {}, payout)};
        EXPECT_TRUE(chain.ConnectToTip(block).IsValid());
        tip = chain.Lookup(block.GetHash());
        signals.BlockConnected({}, std::make_shared<const CBlock>(block), tip);
        return block;
    }};
    const auto hold_queue{[&](std::promise<void>& gate) {
        signals.CallFunctionInValidationInterfaceQueue([opened = gate.get_future().share()] { opened.wait(); });
    }};
    mine_tip(ANY);
    fx.chain->waitForPendingNotifications();
    {
        std::promise<void> gate;
        hold_queue(gate);
        auto waited{std::async(std::launch::async, [&] { wallet->WaitForChainSync(); })};
        EXPECT_EQ(waited.wait_for(60s), std::future_status::ready) << "the tip is the last processed block";
        gate.set_value();
    }

    std::promise<void> gate;
    hold_queue(gate);
    const CBlock paying{mine_tip(ScriptAt(*receive, 0))};
    auto waited{std::async(std::launch::async, [&] { wallet->WaitForChainSync(); })};
    const bool returned_early{waited.wait_for(100ms) == std::future_status::ready};
    gate.set_value();
    waited.get();
    EXPECT_FALSE(returned_early);
    EXPECT_EQ(LastProcessed(), paying.GetHash());
    EXPECT_TRUE(Known(paying.vtx[0]));
}

TEST_F(WalletSyncTest, AWalletLaggingTheTipAnswersAsOfItsOwnBlockUntilItCatchesUp)
{
    const CTransactionRef first{Pay({Foreign(0x41)}, {ScriptAt(*receive, 0)})};
    const CBlock own_block{Connect({first})};
    const auto answers{[&] {
        std::lock_guard lock{wallet->cs_wallet};
        return std::tuple{wallet->GetLastBlockHash(), wallet->LastBlockHeight(), ComputeBalance(*wallet, 1, false).trusted,
                          wallet->TxConfirmationDepth(wallet->mapWallet.at(first->GetHash()))};
    }};
    const auto stated{answers()};
    EXPECT_EQ(stated, std::tuple(own_block.GetHash(), tip->nHeight, CAmount{1000}, 1));

    // The node goes on to the next block while the wallet's queue is held.
    std::promise<void> gate;
    signals.CallFunctionInValidationInterfaceQueue([opened = gate.get_future().share()] { opened.wait(); });
    const CTransactionRef second{Pay({Foreign(0x42)}, {ScriptAt(*receive, 1)})};
    const CBlock next{chain.MakeBlock(tip, {CMutableTransaction{*second}}, ANY)};
    CBlockIndex* const next_entry{chain.Receive(next)};
    signals.BlockConnected({}, std::make_shared<const CBlock>(next), next_entry);
    signals.UpdatedBlockTip(next_entry, tip, /*initial_download=*/false);
    tip = next_entry;
    // Every answer is still as of the block the wallet states: its height, its balance and depths.
    EXPECT_EQ(answers(), stated);
    EXPECT_FALSE(Known(second));

    // A caller that waits for the wallet gets it at the tip once the queue moves.
    auto waited{std::async(std::launch::async, [&] { wallet->WaitForChainSync(); })};
    gate.set_value();
    waited.get();
    EXPECT_EQ(answers(), std::tuple(next.GetHash(), next_entry->nHeight, CAmount{2000}, 2));
}

TEST_F(WalletSyncTest, FailedWriteIsLoggedAndStopsTheBestBlock)
{
    const CBlock block1{Connect({Pay({Foreign(0x70)}, {ScriptAt(*receive, 0)})})};
    ASSERT_EQ(StoredBestBlock(), block1.GetHash());

    LogCapture log;
    WalletFixture::SetWritesFail(*wallet, true);
    const CTransactionRef lost{Pay({Foreign(0x71)}, {ScriptAt(*receive, 1)})};
    const CBlock block2{Connect({lost})};
    WalletFixture::SetWritesFail(*wallet, false);
    EXPECT_EQ(log.Count("[w] blockConnected: DB error adding transaction to wallet, write failed"), 1u);
    EXPECT_TRUE(Known(lost)) << "memory keeps the record";
    EXPECT_FALSE(Stored(lost->GetHash()));

    // The event thread goes on: later blocks are followed in memory, but none is written.
    const CTransactionRef later{Pay({Foreign(0x72)}, {ScriptAt(*receive, 2)})};
    Connect({later});
    ExtendTo(143);
    const CBlock block144{Connect()};
    EXPECT_EQ(LastProcessed(), block144.GetHash());
    EXPECT_TRUE(Stored(later->GetHash()));
    EXPECT_EQ(StoredBestBlock(), block1.GetHash()) << "a reload must rescan from before the lost block";
}

// A disconnection of the wallet's tip whose write fails still takes the tip off in memory: the next
// disconnection is of the wallet's tip again, and the branch that replaces them is followed.
TEST_F(WalletSyncTest, FailedWriteOfADisconnectionStillTakesTheTipOff)
{
    const CBlock block1{Connect({}, {}, ScriptAt(*receive, 0))};
    const CBlock block2{Connect({}, {}, ScriptAt(*receive, 1))};
    const CBlock block3{Connect({}, {}, ScriptAt(*receive, 2))};
    LogCapture log;
    WalletFixture::SetWritesFail(*wallet, true);
    Disconnect(block3);
    WalletFixture::SetWritesFail(*wallet, false);
    ASSERT_EQ(log.Count("[w] blockDisconnected: "), 1u);
    EXPECT_EQ(LastProcessed(), block2.GetHash());
    Disconnect(block2);
    EXPECT_TRUE(Record(block2.vtx[0]).isAbandoned()) << "the wallet's tip again";
    EXPECT_EQ(LastProcessed(), block1.GetHash());
    const CBlock rival{Connect({}, {}, ScriptAt(*receive, 3))};
    EXPECT_TRUE(Record(rival.vtx[0]).isConfirmed());
    EXPECT_EQ(LastProcessed(), rival.GetHash());
}

TEST_F(WalletSyncTest, PaymentToManyFreshAddressesIsOneCommitAndSurvivesAReload)
{
    constexpr int32_t FRESH{2000};
    {
        // The wallet's lock first, as every caller of a top-up takes them.
        std::lock_guard lock{wallet->cs_wallet};
        ASSERT_TRUE(receive->TopUp(FRESH));
    }
    const std::vector<CScript> scripts{ReceivingScripts(0, FRESH)};
    const CTransactionRef paid{Pay({Foreign(0x80)}, scripts)};
    {
        CommitCounter counter{*wallet};
        std::lock_guard lock{wallet->cs_wallet};
        ASSERT_TRUE(wallet->SyncWalletTransaction(paid, TxStateInMempool{}, /*update_tx=*/true, /*rescanning_old_block=*/false));
        EXPECT_EQ(counter.Commits(), 1);
    }
    EXPECT_EQ(NextIndex(*receive), FRESH);
    EXPECT_EQ(receive->GetWalletDescriptor().range_end, FRESH + 5) << "the pool was topped up past the last one paid";

    subscription.reset();
    fx.Reload(wallet);
    EXPECT_TRUE(Stored(paid->GetHash()));
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(wallet->m_address_book.size(), static_cast<size_t>(FRESH));
    for (const CScript& script : scripts) {
        CTxDestination dest;
        ASSERT_TRUE(ExtractDestination(script, dest));
        const AddressBookEntry* entry{wallet->LookupAddressBookEntry(dest)};
        ASSERT_NE(entry, nullptr) << EncodeDestination(dest);
        EXPECT_EQ(entry->m_label, "");
        EXPECT_EQ(entry->m_purpose, AddressPurpose::Receive);
    }
}

TEST_F(WalletSyncTest, FailedWriteOrCommitKeepsNoneOfTheTransactionsRecords)
{
    const struct {
        const char* name;
        std::function<void()> fail;
    } cases[]{
        {"commit fails", [&] { WalletFixture::FailStatements(*wallet, {"COMMIT TRANSACTION"}); }},
        {"writes fail", [&] { WalletFixture::SetWritesFail(*wallet, true); }},
    };
    unsigned char input{0x90};
    for (const auto& c : cases) {
        // Fresh addresses each round: memory keeps what the failed round marked used.
        const int32_t next{NextIndex(*receive)};
        const CTransactionRef paid{Pay({Foreign(input++)}, {ScriptAt(*receive, next + 2), ScriptAt(*change, next + 1)})};
        const auto before{FileRecords(*wallet)};
        c.fail();
        {
            std::lock_guard lock{wallet->cs_wallet};
            try {
                wallet->SyncWalletTransaction(paid, TxStateInMempool{}, /*update_tx=*/true, /*rescanning_old_block=*/false);
                ADD_FAILURE() << c.name << ": no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "DB error adding transaction to wallet, write failed") << c.name;
            }
        }
        WalletFixture::FailStatements(*wallet, {});
        WalletFixture::SetWritesFail(*wallet, false);
        EXPECT_EQ(NextIndex(*receive), next + 3) << c.name;
        EXPECT_TRUE(Known(paid)) << c.name;
        EXPECT_EQ(FileRecords(*wallet), before) << c.name;
    }
    // The write lock was given back: the next transaction is stored.
    const CTransactionRef later{Pay({Foreign(0x9f)}, {ScriptAt(*receive, NextIndex(*receive))})};
    Connect({later});
    EXPECT_TRUE(Stored(later->GetHash()));
}

TEST_F(WalletSyncTest, OneTransactionWritesTheRecordsOfOneWriteEach)
{
    // The same wallet taken through the steps one write at a time, each committed on its own.
    std::shared_ptr<CWallet> one_by_one{fx.MakeWallet("one_by_one")};
    one_by_one->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    std::swap(wallet, one_by_one);
    DescriptorScriptPubKeyMan& receive2{Add(Receive(), 5, true, /*creation_time=*/1)};
    DescriptorScriptPubKeyMan& change2{Add(Change(), 5, true, /*creation_time=*/1)};
    Activate(receive2, OutputType::BECH32, /*internal=*/false);
    Activate(change2, OutputType::BECH32, /*internal=*/true);
    std::swap(wallet, one_by_one);

    SetMockTime(std::chrono::seconds{1700000000});
    for (CWallet* w : {wallet.get(), one_by_one.get()}) {
        const CTxDestination labelled{[&] {
            CTxDestination d;
            EXPECT_TRUE(ExtractDestination(ScriptAt(*receive, 1), d));
            return d;
        }()};
        ASSERT_TRUE(w->StoreAddressBookEntry(labelled, "shop", AddressPurpose::Send));
    }
    const std::vector<CTransactionRef> txs{
        Pay({Foreign(0xa0)}, {ReceivingScripts(3, 1)[0], ScriptAt(*change, 2), ReceivingScripts(1, 1)[0]}),
        // Index 7 lies beyond the pool the first one left; the top-up after 5 reaches it.
        Pay({Foreign(0xa1)}, {ReceivingScripts(5, 1)[0], ANY, ReceivingScripts(7, 1)[0]}),
    };
    for (const CTransactionRef& tx : txs) {
        {
            std::lock_guard lock{wallet->cs_wallet};
            ASSERT_TRUE(wallet->SyncWalletTransaction(tx, TxStateInMempool{}, /*update_tx=*/true, /*rescanning_old_block=*/false));
        }
        std::lock_guard lock{one_by_one->cs_wallet};
        for (const CTxOut& txout : tx->vout) {
            for (ScriptPubKeyMan* spk_man : one_by_one->ScriptPubKeyMansForScript(txout.scriptPubKey)) {
                for (const UsedDestination& used : spk_man->MarkUnusedAddresses(txout.scriptPubKey)) {
                    if (spk_man != &receive2 || one_by_one->LookupAddressBookEntry(used.dest)) continue;
                    ASSERT_TRUE(one_by_one->StoreAddressBookEntry(used.dest, "", AddressPurpose::Receive));
                }
            }
        }
        ASSERT_TRUE(one_by_one->AddToWallet(tx, TxStateInMempool{}));
    }
    SetMockTime(std::chrono::seconds{0});
    EXPECT_EQ(NextIndex(*receive), 8);
    EXPECT_EQ(FileRecords(*wallet), FileRecords(*one_by_one));
}

TEST(WalletSyncDeathTest, DisconnectedBlockNeedsItsDataAndParent)
{
    WalletFixture fx;
    const auto wallet{fx.MakeWallet("w")};
    const CBlock& genesis{fx.test_chain.params().genesis};
    const uint256 hash{genesis.GetHash()};
    const uint256 parent{TaggedHash(0x01)};
    interfaces::BlockInfo without_data{hash};
    without_data.prev_hash = &parent;
    EXPECT_DEATH(wallet->blockDisconnected(without_data), "block.data");
    interfaces::BlockInfo without_parent{hash};
    without_parent.data = &genesis;
    EXPECT_DEATH(wallet->blockDisconnected(without_parent), "block.prev_hash");
    EXPECT_DEATH(wallet->blockConnected({}, interfaces::BlockInfo{hash}), "block.data");
}

} // namespace
} // namespace wallet
