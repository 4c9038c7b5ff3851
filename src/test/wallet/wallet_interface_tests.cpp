// The wallet handle over a real SQLite descriptor wallet attached to a real regtest chain: its slot
// layout, the records it builds, the try operations against a busy wallet, balances, outputs, the
// address book, the capability and fee queries, and the event handlers.
#include <interfaces/wallet.h>

#include <addresstype.h>
#include <common/messages.h>
#include <consensus/amount.h>
#include <policy/fees/block_policy_estimator.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/descriptor_wallet_test.h>
#include <test/wallet/wallet_tx_records.h>
#include <util/fees.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using interfaces::WalletTxOutput;
using interfaces::WalletTxStatus;
using interfaces::WalletTxSummary;

// Fills a descriptor wallet with hand-built transactions and compares what the handle returns with
// literal numbers or with the wallet's own functions. A typical test gets scripts from the
// fixture, builds an unsigned transaction around them, records it under a chosen state and then
// asks the handle about it. The wallet is told that its last block sits at TIP, so depths follow
// from plain arithmetic and no blocks need mining. Output arguments are often preset to odd
// values, which shows whether a call wrote to them. One test needs no wallet and checks the order
// of the interface's virtual functions.
constexpr int TIP{200};
// The block_height expected in a status whose transaction has no block: in the mempool, inactive
// or abandoned.
constexpr int32_t NO_HEIGHT{std::numeric_limits<int32_t>::max()};
// A script from which no address can be extracted, whereas FOREIGN_ADDRESS below yields an address
// that the wallet does not own. Summaries treat the two differently.
const CScript FOREIGN{CScript() << OP_TRUE};
const CScript FOREIGN_ADDRESS{GetScriptForDestination(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x77)}})};
// A made-up block hash that the test chain does not contain. Recorded states may name it freely,
// but looking it up in the chain fails.
const uint256 BLOCK{std::vector<unsigned char>(32, 0xb0)};

/** The vtable slot a virtual member function occupies (GCC's x86-64 ABI: offset + 1). */
template <typename Pmf>
std::ptrdiff_t SlotOf(Pmf pmf)
{
    // A member function pointer takes two words in this ABI, and the assertion stops the build
    // where that does not hold.
    static_assert(sizeof(Pmf) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t words[2];
    std::memcpy(words, &pmf, sizeof(words));
    // For a function in slot 2 the first word is 2 * 8 + 1 = 17, and (17 - 1) / 8 gives 2 back.
    return (words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

TEST(WalletInterfaceLayout, TheOperationsSitInTheirSlots)
{
    using W = interfaces::Wallet;
    // The list must follow the declaration order of the interface. Adding, removing or moving a
    // virtual function there shifts the slots after it, and both this list and the count below
    // have to change with it.
    const std::vector<std::ptrdiff_t> slots{
        SlotOf(&W::encryptWallet), SlotOf(&W::isEncrypted), SlotOf(&W::lock), SlotOf(&W::unlock), SlotOf(&W::isLocked),
        SlotOf(&W::changePassphrase), SlotOf(&W::requestRescanAbort), SlotOf(&W::backupWallet), SlotOf(&W::getWalletName),
        SlotOf(&W::getNewDestination), SlotOf(&W::getPubKey), SlotOf(&W::signMessage), SlotOf(&W::isMineDestination),
        SlotOf(&W::setAddressBookEntry), SlotOf(&W::deleteAddressBookEntry), SlotOf(&W::getAddressEntry), SlotOf(&W::getAddresses),
        SlotOf(&W::listReceiveRequests), SlotOf(&W::storeReceiveRequest), SlotOf(&W::displayAddress), SlotOf(&W::lockOutput),
        SlotOf(&W::unlockOutput), SlotOf(&W::isOutputLocked), SlotOf(&W::listLockedOutputs), SlotOf(&W::createTransaction),
        SlotOf(&W::commitTransaction), SlotOf(&W::canAbandonTransaction), SlotOf(&W::abandonTransaction),
        SlotOf(&W::canBumpTransaction), SlotOf(&W::createFeeBump), SlotOf(&W::signFeeBump), SlotOf(&W::commitFeeBump),
        SlotOf(&W::getTx), SlotOf(&W::getWalletTx), SlotOf(&W::getWalletTxs), SlotOf(&W::tryGetTxStatus),
        SlotOf(&W::getWalletTxWithStatus), SlotOf(&W::fillPsbt), SlotOf(&W::getBalances), SlotOf(&W::tryGetBalances),
        SlotOf(&W::getBalance), SlotOf(&W::getAvailableBalance), SlotOf(&W::inputIsMine), SlotOf(&W::outputIsMine),
        SlotOf(&W::getDebit), SlotOf(&W::getCredit), SlotOf(&W::listCoinsByAddress), SlotOf(&W::getOutputs),
        SlotOf(&W::getRequiredFee), SlotOf(&W::getMinimumFee), SlotOf(&W::getConfirmationTarget), SlotOf(&W::hasHdKeys),
        SlotOf(&W::canGetAddresses), SlotOf(&W::privateKeysDisabled), SlotOf(&W::canMakeTaprootAddresses),
        SlotOf(&W::hasExternalSigner), SlotOf(&W::getDefaultAddressType), SlotOf(&W::getMaxTxFeeSetting),
        SlotOf(&W::removeWallet), SlotOf(&W::handleUnload), SlotOf(&W::handleShowProgress), SlotOf(&W::handleStatusChanged),
        SlotOf(&W::handleAddressBookChanged), SlotOf(&W::handleTransactionChanged), SlotOf(&W::handleCanGetAddressesChanged),
        SlotOf(&W::wallet), SlotOf(&W::scanBlocksPassedWhileLocked),
    };
    // Slots 0 and 1 are the two destructors.
    ASSERT_EQ(slots.size(), 67u);
    // Index 0 is expected in slot 2 and index 66 in slot 68.
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], static_cast<std::ptrdiff_t>(i + 2)) << "operation " << i;
}

/** A descriptor wallet with active receiving and change managers, its last block the chain's genesis at TIP. */
class WalletInterfaceTest : public DescriptorWalletTest
{
protected:
    // Passed to MakeWalletInterface and declared before the handle, so it is destroyed after it.
    WalletContext context;
    std::unique_ptr<interfaces::Wallet> handle;

    void SetUp() override
    {
        ASSERT_TRUE(fx.test_chain.ConnectGenesisToTip());
        // Both managers must be active before any address is requested: Receiving draws on the
        // external one and ChangeScript on the internal one.
        Activate(Add(Receive()), OutputType::BECH32, /*internal=*/false);
        Activate(Add(Change()), OutputType::BECH32, /*internal=*/true);
        {
            std::lock_guard lock{wallet->cs_wallet};
            // The hash is one the chain can find, so block time lookups work, while the height is
            // simply set to TIP. Depths are counted from that height and not from the chain's real
            // length.
            wallet->m_last_block_processed = fx.test_chain.Genesis()->GetBlockHash();
            wallet->m_last_block_processed_height = TIP;
        }
        handle = MakeWalletInterface(context, wallet);
        ASSERT_TRUE(handle);
    }

    // Asks the handle for a new address, which also enters it in the address book under the label.
    // Tests that need two distinct owned scripts call this twice.
    CScript Receiving(const std::string& label = "paid")
    {
        auto dest{handle->getNewDestination(OutputType::BECH32, label)};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }
    // Change addresses come from the wallet itself, so the lock is taken here. Unlike Receiving,
    // no label is given.
    CScript ChangeScript()
    {
        std::lock_guard lock{wallet->cs_wallet};
        auto dest{wallet->NewChangeDestination(OutputType::BECH32)};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }
    // Builds an unsigned transaction. Tests vary the outpoints or the lock time to get different
    // ids from otherwise equal transactions.
    static CTransactionRef Tx(const std::vector<COutPoint>& from, const std::vector<std::pair<CScript, CAmount>>& to, uint32_t lock_time = 0)
    {
        CMutableTransaction mtx;
        mtx.nLockTime = lock_time;
        for (const COutPoint& prevout : from) mtx.vin.emplace_back(prevout);
        for (const auto& [script, value] : to) mtx.vout.emplace_back(value, script);
        return MakeTransactionRef(std::move(mtx));
    }
    // Stores the transaction and returns the wallet's own record, not a copy. The lock is released
    // on return, so callers that edit the record take cs_wallet again.
    CWalletTx& Record(const CTransactionRef& tx, const TxState& state = TxStateInMempool{})
    {
        std::lock_guard lock{wallet->cs_wallet};
        CWalletTx* wtx{wallet->AddToWallet(tx, state)};
        EXPECT_NE(wtx, nullptr);
        return *wtx;
    }
    // Depth counts the block itself: Depth(1) is height 200, the tip, and Depth(3) is height 200 -
    // 3 + 1 = 198.
    static TxStateConfirmed Depth(int depth) { return TxStateConfirmed{BLOCK, TIP - depth + 1, 0}; }

    // Gives just the status; the block count and time are filled in by the call and dropped. It
    // expects the lock to be free, since a busy wallet makes the try operation return false.
    WalletTxStatus StatusOf(const Txid& txid)
    {
        WalletTxStatus status;
        int num_blocks{-5};
        int64_t block_time{-5};
        EXPECT_TRUE(handle->tryGetTxStatus(txid, status, num_blocks, block_time));
        return status;
    }

    /** Runs fn while another thread holds cs_wallet. */
    template <typename Fn>
    void WhileBusy(Fn&& fn)
    {
        // The lock has to be held by a different thread, because a try-lock by the owning thread
        // proves nothing. Waiting on held ensures the lock is taken before fn starts. The holder
        // waits for done, which is set after fn returns, so an fn that blocked on cs_wallet would
        // never finish.
        std::promise<void> held, done;
        std::thread holder{[&] {
            std::lock_guard lock{wallet->cs_wallet};
            held.set_value();
            done.get_future().wait();
        }};
        held.get_future().wait();
        fn();
        done.set_value();
        holder.join();
    }
};

TEST_F(WalletInterfaceTest, HandlesHoldOnlyAReference)
{
    EXPECT_EQ(MakeWalletInterface(context, nullptr), nullptr);
    EXPECT_EQ(handle->wallet(), wallet.get());
    EXPECT_EQ(handle->getWalletName(), "w");
    // Counts the fixture's pointer and its handle among the owners. A second handle adds one, and
    // dropping both handles leaves one fewer than before.
    const long before{wallet.use_count()};
    auto second{MakeWalletInterface(context, wallet)};
    EXPECT_EQ(wallet.use_count(), before + 1);
    second.reset();
    handle.reset();
    EXPECT_EQ(wallet.use_count(), before - 1);
    // The wallet still answers after its last handle is gone.
    EXPECT_TRUE(wallet->HasMasterKeys() == false);
}

TEST_F(WalletInterfaceTest, StatusRecordsOfEveryState)
{
    const CScript owned{Receiving()};
    const CTransactionRef pooled{Tx({Foreign(0x01)}, {{owned, 100}})};
    // The lock time of 7 gives the lock_time comparison a value other than the default zero.
    const CTransactionRef inactive{Tx({Foreign(0x02)}, {{owned, 100}}, 7)};
    const CTransactionRef abandoned{Tx({Foreign(0x03)}, {{owned, 100}})};
    const CTransactionRef conflicted{Tx({Foreign(0x04)}, {{owned, 100}})};
    const CTransactionRef confirmed{Tx({Foreign(0x05)}, {{owned, 100}})};
    Record(pooled);
    Record(inactive, TxStateInactive{});
    Record(abandoned, TxStateInactive{/*abandoned=*/true});
    // Conflicted at height 198 and confirmed at height 198 give depths of the same size and
    // opposite sign: 200 - 198 + 1 = 3, so -3 and 3.
    Record(conflicted, TxStateBlockConflicted{BLOCK, TIP - 2});
    Record(confirmed, Depth(3));

    struct Case {
        CTransactionRef tx;
        int32_t height;
        int32_t depth;
        bool abandoned;
        bool confirmed;
    };
    for (const Case& c : {Case{pooled, NO_HEIGHT, 0, false, false}, Case{inactive, NO_HEIGHT, 0, false, false},
                          Case{abandoned, NO_HEIGHT, 0, true, false}, Case{conflicted, TIP - 2, -3, false, false},
                          Case{confirmed, TIP - 2, 3, false, true}}) {
        const WalletTxStatus status{StatusOf(c.tx->GetHash())};
        EXPECT_EQ(status.block_height, c.height) << c.tx->GetHash().ToString();
        EXPECT_EQ(status.depth, c.depth);
        EXPECT_EQ(status.is_abandoned, c.abandoned);
        EXPECT_EQ(status.is_confirmed, c.confirmed);
        EXPECT_FALSE(status.is_coinbase);
        EXPECT_EQ(status.lock_time, c.tx->nLockTime);
        // Taken after StatusOf has returned and released at the end of each pass, so the next
        // status query finds the wallet free.
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(status.time_received, wallet->GetWalletTx(c.tx->GetHash())->nTimeReceived);
    }
    EXPECT_TRUE(StatusOf(confirmed->GetHash()).is_trusted);
    EXPECT_FALSE(StatusOf(abandoned->GetHash()).is_trusted);

    // The coinbase shape: exactly one input, and that one null.
    const CTransactionRef coinbase{Coinbase(owned)};
    Record(coinbase, Depth(10));
    // The copy keeps the null first input and gains an ordinary second one. A check that looked at
    // the first input alone would take it for a coinbase.
    CMutableTransaction two{*coinbase};
    two.vin.emplace_back(Foreign(0x06));
    const CTransactionRef two_inputs{MakeTransactionRef(std::move(two))};
    Record(two_inputs, Depth(10));
    EXPECT_TRUE(StatusOf(coinbase->GetHash()).is_coinbase);
    // A coinbase needs 100 blocks on top of its own before it can be spent, so at depth 10 there
    // are 101 - 10 = 91 to go.
    EXPECT_EQ(StatusOf(coinbase->GetHash()).blocks_to_maturity, 91);
    EXPECT_TRUE(handle->getWalletTx(coinbase->GetHash()).is_coinbase);
    EXPECT_FALSE(StatusOf(two_inputs->GetHash()).is_coinbase);
    EXPECT_FALSE(handle->getWalletTx(two_inputs->GetHash()).is_coinbase);
}

TEST_F(WalletInterfaceTest, SummaryHasAFlagPerInputAndOutput)
{
    const CScript owned{Receiving()};
    const CTransactionRef parent{Tx({Foreign(0x10)}, {{owned, 5000}})};
    // The parent must be in the wallet before its spender is summarised; it is what makes the
    // first input the wallet's own and supplies the debit of 5000.
    Record(parent, Depth(2));
    const CScript change{ChangeScript()};
    const CScript second_owned{Receiving("second")};
    // The four outputs cover the combinations: a foreign address, own change, a script without an
    // address, and an own receiving address that is not change.
    const CTransactionRef spend{Tx({COutPoint{parent->GetHash(), 0}, Foreign(0x11)},
                                   {{FOREIGN_ADDRESS, 1000}, {change, 2500}, {FOREIGN, 300}, {second_owned, 700}})};
    CWalletTx& wtx{Record(spend)};
    {
        std::lock_guard lock{wallet->cs_wallet};
        wtx.mapValue["comment"] = "rent";
        // With the smart time at zero, the summary's time comes from the received time, 1234.
        wtx.nTimeSmart = 0;
        wtx.nTimeReceived = 1234;
    }

    const WalletTxSummary summary{handle->getWalletTx(spend->GetHash())};
    // Compares shared pointers, so the summary must carry the very transaction object that was
    // recorded, not an equal copy.
    EXPECT_EQ(summary.tx, spend);
    EXPECT_EQ(summary.input_is_mine, (std::vector<bool>{true, false}));
    EXPECT_EQ(summary.output_is_mine, (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(summary.output_is_change, (std::vector<bool>{false, true, false, false}));
    ASSERT_EQ(summary.output_destination.size(), 4u);
    EXPECT_EQ(summary.output_destination[0], CTxDestination{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x77)}}});
    // The failed extraction leaves the script it could not read.
    EXPECT_EQ(summary.output_destination[2], CTxDestination{CNoDestination{FOREIGN}});
    EXPECT_EQ(summary.output_destination_is_mine, (std::vector<bool>{false, true, false, true}));
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(summary.credit, TxCachedCredit(*wallet, wtx, true));
        EXPECT_EQ(summary.debit, TxCachedDebit(*wallet, wtx, true));
        EXPECT_EQ(summary.change, TxCachedChange(*wallet, wtx));
    }
    // Credit is the two owned outputs, 2500 + 700, with the change included. The literals guard
    // against the handle and the wallet's functions drifting together.
    EXPECT_EQ(summary.credit, 3200);
    EXPECT_EQ(summary.debit, 5000);
    EXPECT_EQ(summary.change, 2500);
    EXPECT_EQ(summary.time, 1234);
    EXPECT_EQ(summary.values, (mapValue_t{{"comment", "rent"}}));
    EXPECT_FALSE(summary.is_coinbase);

    // An id the wallet does not know yields a default summary with a null transaction rather than
    // an error.
    const WalletTxSummary empty{handle->getWalletTx(Foreign(0x99).hash)};
    EXPECT_EQ(empty.tx, nullptr);
    EXPECT_TRUE(empty.input_is_mine.empty() && empty.output_is_mine.empty() && empty.output_destination.empty());
    EXPECT_EQ(empty.credit + empty.debit + empty.change + empty.time, 0);
    EXPECT_TRUE(empty.values.empty());
    EXPECT_EQ(handle->getTx(Foreign(0x99).hash), nullptr);
    EXPECT_EQ(handle->getTx(spend->GetHash()), spend);
}

TEST_F(WalletInterfaceTest, SummariesAreOrderedByStoredIdBytes)
{
    const CScript owned{Receiving()};
    // An id starting 0x00 whose display starts higher than that of an id starting 0x01.
    CTransactionRef low, high;
    // Tries lock times until two ids with the wanted bytes turn up. Ids are displayed with their
    // bytes reversed, so byte 31 is shown first. An id with byte 0 of 0x00 and byte 31 of 0x80 or
    // more sorts first by stored bytes but last as text.
    for (uint32_t lock_time = 0; !low || !high; ++lock_time) {
        const CTransactionRef tx{Tx({Foreign(0x20)}, {{owned, 100}}, lock_time)};
        const unsigned char first{tx->GetHash().data()[0]};
        const unsigned char last{tx->GetHash().data()[31]};
        if (first == 0x00 && !low && last >= 0x80) low = tx;
        if (first == 0x01 && !high && last < 0x80) high = tx;
    }
    ASSERT_GT(low->GetHash().ToString(), high->GetHash().ToString());
    // The higher id goes in first, so insertion order would give the wrong answer as well.
    Record(high);
    Record(low);
    Record(Tx({Foreign(0x21)}, {{owned, 100}}));

    const auto summaries{handle->getWalletTxs()};
    ASSERT_EQ(summaries.size(), 3u);
    EXPECT_EQ(summaries.begin()->tx, low);
    EXPECT_EQ(std::next(summaries.begin())->tx, high);
}

TEST_F(WalletInterfaceTest, TryOperationsGiveWayToABusyWallet)
{
    const CScript owned{Receiving()};
    const CTransactionRef tx{Tx({Foreign(0x30)}, {{owned, 4000}})};
    Record(tx, Depth(1));

    // These starting values are all distinguishable from real results, so any write by a refused
    // call would show.
    WalletTxStatus status;
    status.block_height = 77;
    int num_blocks{-5};
    int64_t block_time{-5};
    interfaces::WalletBalances balances{1, 2, 3};
    uint256 block_hash{BLOCK};
    WhileBusy([&] {
        EXPECT_FALSE(handle->tryGetTxStatus(tx->GetHash(), status, num_blocks, block_time));
        EXPECT_FALSE(handle->tryGetBalances(balances, block_hash));
    });
    EXPECT_EQ(status.block_height, 77);
    EXPECT_EQ(num_blocks, -5);
    EXPECT_EQ(block_time, -5);
    // The preset 1, 2 and 3 still add up to 6, so the refused call left the balances alone.
    EXPECT_EQ(balances.balance + balances.unconfirmed_balance + balances.immature_balance, 6);
    EXPECT_EQ(block_hash, BLOCK);

    // The lock is free now, but an unknown id also returns false and leaves the arguments as they
    // were.
    EXPECT_FALSE(handle->tryGetTxStatus(Foreign(0x31).hash, status, num_blocks, block_time));
    EXPECT_EQ(status.block_height, 77);
    EXPECT_EQ(num_blocks, -5);
    EXPECT_EQ(block_time, -5);

    ASSERT_TRUE(handle->tryGetTxStatus(tx->GetHash(), status, num_blocks, block_time));
    EXPECT_EQ(status.block_height, TIP);
    // The block count is the wallet's last processed height, while the block time is looked up in
    // the chain by the last block's hash, here the genesis block.
    EXPECT_EQ(num_blocks, TIP);
    EXPECT_EQ(block_time, int64_t{fx.test_chain.Genesis()->nTime});
    ASSERT_TRUE(handle->tryGetBalances(balances, block_hash));
    EXPECT_EQ(block_hash, fx.test_chain.Genesis()->GetBlockHash());
    EXPECT_EQ(balances.balance, 4000);
}

TEST_F(WalletInterfaceTest, TxStatusFailsCheckWhenTheChainLacksTheLastBlock)
{
    const CTransactionRef tx{Tx({Foreign(0x32)}, {{Receiving(), 4000}})};
    Record(tx, Depth(1));
    {
        std::lock_guard lock{wallet->cs_wallet};
        // Replaces the last block's hash with one the chain cannot find, so the block time lookup
        // inside the status call fails.
        wallet->m_last_block_processed = BLOCK;
    }
    WalletTxStatus status;
    int num_blocks{0};
    int64_t block_time{0};
    try {
        handle->tryGetTxStatus(tx->GetHash(), status, num_blocks, block_time);
        ADD_FAILURE() << "no throw";
    } catch (const NonFatalCheckError& e) {
        // The message quotes the failing expression, so rewording that expression in the wallet
        // interface means updating this text too.
        EXPECT_NE(std::string{e.what()}.find("m_wallet->chain().findBlock(m_wallet->GetLastBlockHash(), FoundBlock().time(block_time))"), std::string::npos)
            << e.what();
    }
    // The lock left with the exception.
    std::thread other{[&] { EXPECT_TRUE(wallet->cs_wallet.try_lock()); wallet->cs_wallet.unlock(); }};
    other.join();
}

TEST_F(WalletInterfaceTest, BalancesAndAvailableBalance)
{
    const CScript owned{Receiving()};
    // Confirmed outputs of 4000 and 600 make the 4600 balance. The mempool payment of 250 comes
    // from a foreign input and counts as unconfirmed, and the coinbase is too shallow to have
    // matured.
    const CTransactionRef trusted{Tx({Foreign(0x40)}, {{owned, 4000}, {owned, 600}})};
    const CTransactionRef pending{Tx({Foreign(0x41)}, {{owned, 250}})};
    const CTransactionRef immature{Coinbase(owned)};
    Record(trusted, Depth(3));
    Record(pending);
    Record(immature, Depth(5));

    const BalanceTotals totals{ComputeBalance(*wallet, 0, true)};
    const interfaces::WalletBalances balances{handle->getBalances()};
    EXPECT_EQ(balances.balance, totals.trusted);
    EXPECT_EQ(balances.unconfirmed_balance, totals.untrusted_pending);
    EXPECT_EQ(balances.immature_balance, totals.immature);
    EXPECT_EQ(balances.balance, 4600);
    EXPECT_EQ(balances.unconfirmed_balance, 250);
    EXPECT_EQ(balances.immature_balance, 5000);
    EXPECT_EQ(handle->getBalance(), 4600);

    CCoinControl all;
    EXPECT_EQ(handle->getAvailableBalance(all), 4600);
    CCoinControl only_selected;
    // With automatic inputs off, only coins selected by hand count, so nothing selected means
    // zero.
    only_selected.m_add_inputs = false;
    EXPECT_EQ(handle->getAvailableBalance(only_selected), 0);
    only_selected.SelectInput(COutPoint{trusted->GetHash(), 1});
    EXPECT_EQ(handle->getAvailableBalance(only_selected), 600);
    // Selected and more: the selected coin is counted once.
    CCoinControl selected_and_more;
    selected_and_more.SelectInput(COutPoint{trusted->GetHash(), 1});
    // Adding the selected 600 on top of the total would give 5200.
    EXPECT_EQ(handle->getAvailableBalance(selected_and_more), 4600);
    // An input that cannot be fetched adds nothing, and is no error.
    CCoinControl unknown;
    unknown.m_add_inputs = false;
    unknown.SelectInput(Foreign(0x42));
    EXPECT_EQ(handle->getAvailableBalance(unknown), 0);
}

TEST_F(WalletInterfaceTest, OutputsOnePerOutpointInRequestOrder)
{
    const CScript owned{Receiving()};
    const CTransactionRef tx{Tx({Foreign(0x50)}, {{owned, 800}, {FOREIGN, 200}})};
    CWalletTx& wtx{Record(tx, Depth(4))};
    const CTransactionRef conflicted{Tx({Foreign(0x51)}, {{owned, 100}})};
    Record(conflicted, TxStateBlockConflicted{BLOCK, TIP - 1});
    // Spends the owned output 0 from the mempool, which is enough for it to be reported as spent
    // below.
    const CTransactionRef spender{Tx({COutPoint{tx->GetHash(), 0}}, {{FOREIGN, 700}})};
    Record(spender);

    // The request mixes good and bad outpoints out of index order. A bad one must leave a default
    // entry in its place, so that result i still belongs to request i.
    const std::vector<WalletTxOutput> outputs{handle->getOutputs({COutPoint{tx->GetHash(), 1}, Foreign(0x52), COutPoint{conflicted->GetHash(), 0},
                                                                  COutPoint{tx->GetHash(), 2}, COutPoint{tx->GetHash(), 0}})};
    ASSERT_EQ(outputs.size(), 5u);
    const auto is_default{[](const WalletTxOutput& out) {
        return out.txout.nValue == -1 && out.txout.scriptPubKey.empty() && out.time == 0 && out.depth == -1 && !out.is_spent;
    }};
    // This output pays a foreign script: it is returned because the wallet has the transaction,
    // whoever owns the output.
    EXPECT_EQ(outputs[0].txout, tx->vout[1]);
    EXPECT_EQ(outputs[0].time, wtx.TxTime());
    EXPECT_EQ(outputs[0].depth, 4);
    EXPECT_FALSE(outputs[0].is_spent);
    EXPECT_TRUE(is_default(outputs[1])) << "unknown transaction";
    EXPECT_TRUE(is_default(outputs[2])) << "block-conflicted";
    EXPECT_TRUE(is_default(outputs[3])) << "index past the outputs";
    EXPECT_EQ(outputs[4].txout, tx->vout[0]);
    EXPECT_TRUE(outputs[4].is_spent);
    EXPECT_TRUE(handle->getOutputs({}).empty());

    // A fresh address with two coins, so that its group holds exactly these two, untouched by the
    // earlier transactions.
    const CScript other{Receiving("other")};
    const CTransactionRef second{Tx({Foreign(0x53)}, {{other, 300}, {other, 400}})};
    Record(second, Depth(2));
    const auto coins{handle->listCoinsByAddress()};
    CTxDestination other_dest;
    ASSERT_TRUE(ExtractDestination(other, other_dest));
    ASSERT_TRUE(coins.contains(other_dest));
    const auto& group{coins.at(other_dest)};
    ASSERT_EQ(group.size(), 2u);
    for (const auto& [outpoint, record] : group) {
        EXPECT_EQ(outpoint.hash, second->GetHash());
        EXPECT_EQ(record.txout, second->vout[outpoint.n]);
        EXPECT_EQ(record.depth, 2);
        EXPECT_FALSE(record.is_spent);
    }
}

TEST_F(WalletInterfaceTest, AddressBookEntries)
{
    const CScript owned_script{Receiving("mine")};
    CTxDestination owned;
    ASSERT_TRUE(ExtractDestination(owned_script, owned));
    const CTxDestination foreign{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x77)}}};
    const CTxDestination change_only{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x78)}}};
    const CTxDestination refund{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x79)}}};
    {
        std::lock_guard lock{wallet->cs_wallet};
        // Indexing creates an entry with no label. The expectations below treat such an entry as
        // absent from both the lookup and the list.
        wallet->m_address_book[change_only];
        // Clearing the stored purpose makes the handle derive one from ownership: Receive for this
        // owned address, and Send for the foreign one, which never had a purpose set.
        wallet->m_address_book[owned].m_purpose.reset();
        wallet->m_address_book[foreign].m_label = "shop";
    }
    // This purpose is stored explicitly, so it must be returned as it is; deriving it from
    // ownership would give Send.
    ASSERT_TRUE(handle->setAddressBookEntry(refund, "back", AddressPurpose::Refund));

    std::string name{"untouched"};
    AddressPurpose purpose{AddressPurpose::Refund};
    EXPECT_FALSE(handle->getAddressEntry(change_only, &name, &purpose));
    EXPECT_EQ(name, "untouched");
    ASSERT_TRUE(handle->getAddressEntry(owned, &name, &purpose));
    EXPECT_EQ(name, "mine");
    EXPECT_EQ(purpose, AddressPurpose::Receive);
    ASSERT_TRUE(handle->getAddressEntry(foreign, &name, &purpose));
    EXPECT_EQ(name, "shop");
    EXPECT_EQ(purpose, AddressPurpose::Send);
    // Callers may pass null for the fields they do not want; the return value alone tells whether
    // the entry exists.
    ASSERT_TRUE(handle->getAddressEntry(refund, nullptr, &purpose));
    EXPECT_EQ(purpose, AddressPurpose::Refund);
    EXPECT_TRUE(handle->getAddressEntry(refund, nullptr, nullptr));

    const std::vector<interfaces::WalletAddressEntry> entries{handle->getAddresses()};
    // Three of the four entries: the unlabelled one is left out.
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& entry : entries) {
        EXPECT_NE(entry.dest, change_only);
        if (entry.dest == owned) {
            EXPECT_TRUE(entry.is_mine);
            EXPECT_EQ(entry.purpose, AddressPurpose::Receive);
            EXPECT_EQ(entry.name, "mine");
        } else if (entry.dest == foreign) {
            EXPECT_FALSE(entry.is_mine);
            EXPECT_EQ(entry.purpose, AddressPurpose::Send);
        } else {
            EXPECT_EQ(entry.dest, refund);
            EXPECT_EQ(entry.purpose, AddressPurpose::Refund);
        }
    }

    ASSERT_TRUE(handle->storeReceiveRequest(owned, "1", "request"));
    EXPECT_EQ(handle->listReceiveRequests(), (std::vector<std::string>{"request"}));
    // Storing an empty request under an existing id removes that request.
    ASSERT_TRUE(handle->storeReceiveRequest(owned, "1", ""));
    EXPECT_TRUE(handle->listReceiveRequests().empty());
    // Nothing stays behind in the file either.
    handle.reset();
    fx.Reload(wallet);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_TRUE(wallet->AllReceiveRequests().empty());
    // The label survives the reload, which shows that the file was read and that the empty request
    // list is not just a lost address book.
    EXPECT_EQ(wallet->LookupAddressBookEntry(refund)->m_label, "back");
}

TEST_F(WalletInterfaceTest, AbandonAndCapabilityQueries)
{
    const CScript owned{Receiving()};
    const CTransactionRef inactive{Tx({Foreign(0x60)}, {{owned, 100}})};
    const CTransactionRef abandoned{Tx({Foreign(0x61)}, {{owned, 100}})};
    const CTransactionRef confirmed{Tx({Foreign(0x62)}, {{owned, 100}})};
    const CTransactionRef pooled{Tx({Foreign(0x63)}, {{owned, 100}})};
    Record(inactive, TxStateInactive{});
    Record(abandoned, TxStateInactive{true});
    Record(confirmed, Depth(1));
    Record(pooled);
    // Unknown, already abandoned, confirmed and mempool transactions are all refused; just the
    // plain inactive one can be abandoned, and only once.
    EXPECT_FALSE(handle->canAbandonTransaction(Foreign(0x64).hash));
    EXPECT_FALSE(handle->canAbandonTransaction(abandoned->GetHash()));
    EXPECT_FALSE(handle->canAbandonTransaction(confirmed->GetHash()));
    EXPECT_FALSE(handle->canAbandonTransaction(pooled->GetHash()));
    EXPECT_TRUE(handle->canAbandonTransaction(inactive->GetHash()));
    EXPECT_TRUE(handle->abandonTransaction(inactive->GetHash()));
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_TRUE(wallet->GetWalletTx(inactive->GetHash())->isAbandoned());
    }
    EXPECT_FALSE(handle->canAbandonTransaction(inactive->GetHash()));

    EXPECT_TRUE(handle->hasHdKeys());
    EXPECT_TRUE(handle->canGetAddresses());
    EXPECT_FALSE(handle->canMakeTaprootAddresses());
    const DescriptorScriptPubKeyMan& taproot{Add(Taproot())};
    // An active taproot manager for change is not enough; the answer turns true once it is active
    // for receiving.
    Activate(taproot, OutputType::BECH32M, /*internal=*/true);
    EXPECT_FALSE(handle->canMakeTaprootAddresses());
    Activate(taproot, OutputType::BECH32M, /*internal=*/false);
    EXPECT_TRUE(handle->canMakeTaprootAddresses());
    // A single-key descriptor among the active ones.
    CKey key;
    key.MakeNewKey(true);
    // One active descriptor without an HD key is enough to make hasHdKeys false, even though the
    // HD managers added earlier are still there.
    Activate(Add("pkh(" + EncodeSecret(key) + ")"), OutputType::LEGACY, /*internal=*/false);
    EXPECT_FALSE(handle->hasHdKeys());

    for (const uint64_t flags : {uint64_t{0}, WALLET_FLAG_DISABLE_PRIVATE_KEYS, WALLET_FLAG_EXTERNAL_SIGNER,
                                 WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_EXTERNAL_SIGNER}) {
        // Overwrites the whole flag word in each pass, so no bit carries over from the previous
        // combination; the descriptor bit is kept throughout.
        wallet->m_wallet_flags = WALLET_FLAG_DESCRIPTORS | flags;
        EXPECT_EQ(handle->privateKeysDisabled(), (flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS) != 0);
        EXPECT_EQ(handle->hasExternalSigner(), (flags & WALLET_FLAG_EXTERNAL_SIGNER) != 0);
    }

    // A wallet without managers.
    const std::shared_ptr<CWallet> bare{fx.MakeWallet("bare")};
    bare->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    const auto bare_handle{MakeWalletInterface(context, bare)};
    EXPECT_FALSE(bare_handle->hasHdKeys());
    EXPECT_FALSE(bare_handle->canGetAddresses());
    EXPECT_FALSE(bare_handle->canMakeTaprootAddresses());
}

TEST_F(WalletInterfaceTest, FeeSettings)
{
    // The fallback rate is per 1000 virtual bytes, so 250 of them cost 20000 * 250 / 1000 = 5000.
    wallet->m_fallback_feerate = CFeeRate{20000};
    wallet->m_tx_confirm_target = 13;
    wallet->m_address_type = OutputType::BECH32M;
    wallet->m_default_max_tx_fee = 4321;
    const CCoinControl coin_control;

    EXPECT_EQ(handle->getMinimumFee(250, coin_control, nullptr, nullptr), MinimumFee(*wallet, 250, coin_control, nullptr));
    // The starting target and reason both differ from the expected results, so the checks below
    // prove that they were written.
    int target{-7};
    FeeReason reason{FeeReason::REQUIRED};
    FeeCalculation expected;
    const CAmount fee{MinimumFee(*wallet, 250, coin_control, &expected)};
    EXPECT_EQ(handle->getMinimumFee(250, coin_control, &target, &reason), fee);
    EXPECT_EQ(fee, 5000);
    EXPECT_EQ(target, expected.returnedTarget);
    EXPECT_EQ(reason, FeeReason::FALLBACK);
    EXPECT_EQ(common::FeeReasonText(reason), "Fallback fee");
    target = -7;
    // The two output pointers are independent: a null target skips the target, while the reason is
    // still filled in.
    EXPECT_EQ(handle->getMinimumFee(250, coin_control, nullptr, &reason), fee);
    EXPECT_EQ(target, -7);

    EXPECT_EQ(handle->getRequiredFee(250), RequiredFee(*wallet, 250));
    EXPECT_EQ(handle->getConfirmationTarget(), 13u);
    EXPECT_EQ(handle->getDefaultAddressType(), OutputType::BECH32M);
    EXPECT_EQ(handle->getMaxTxFeeSetting(), 4321);
}

TEST_F(WalletInterfaceTest, UnknownIdsWriteNothing)
{
    WalletTxStatus status;
    // Preset values for the four output arguments. The first query, for an unknown id, must leave
    // them all alone.
    status.block_height = 42;
    interfaces::WalletOrderForm order_form{{"Message", "kept"}};
    bool in_mempool{true};
    int num_blocks{-3};
    const WalletTxSummary summary{handle->getWalletTxWithStatus(Foreign(0x70).hash, status, order_form, in_mempool, num_blocks)};
    EXPECT_EQ(summary.tx, nullptr);
    EXPECT_EQ(status.block_height, 42);
    EXPECT_EQ(order_form, (interfaces::WalletOrderForm{{"Message", "kept"}}));
    EXPECT_TRUE(in_mempool);
    EXPECT_EQ(num_blocks, -3);

    const CTransactionRef tx{Tx({Foreign(0x71)}, {{Receiving(), 100}})};
    CWalletTx& wtx{Record(tx, TxStateInactive{})};
    {
        std::lock_guard lock{wallet->cs_wallet};
        wtx.vOrderForm = {{"Message", "hi"}};
    }
    // The same variables now go in with a known id, and each one is overwritten, including
    // in_mempool, which turns false for an inactive transaction.
    const WalletTxSummary known{handle->getWalletTxWithStatus(tx->GetHash(), status, order_form, in_mempool, num_blocks)};
    EXPECT_EQ(known.tx, tx);
    EXPECT_EQ(status.block_height, NO_HEIGHT);
    EXPECT_EQ(order_form, (interfaces::WalletOrderForm{{"Message", "hi"}}));
    EXPECT_FALSE(in_mempool);
    EXPECT_EQ(num_blocks, TIP);
}

} // namespace
} // namespace wallet
