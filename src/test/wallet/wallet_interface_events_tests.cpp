// The wallet handle's event handlers over a real scan wallet on its own regtest chain: each event
// reaches its callback with its arguments until the handler goes, and a scan is stopped from
// another thread while the wallet lock is held elsewhere.
#include <interfaces/wallet.h>

#include <addresstype.h>
#include <interfaces/handler.h>
#include <test/wallet/rescan_fixture.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wallet {
namespace {

// Registers callbacks through a wallet handle, drives the underlying wallet through real
// operations and checks what the callbacks recorded. The fixture builds the handle over the base
// fixture's wallet, so an action on either the handle or the wallet itself shows up in the same
// callbacks. One test repeats a fixed series of actions before and after its subscriptions end.
// The other coordinates three threads with promises, so the order of its steps does not depend on
// timing.
class WalletInterfaceEventsTest : public RescanTest
{
protected:
    WalletContext context;
    std::unique_ptr<interfaces::Wallet> handle;

    void SetUp() override
    {
        RescanTest::SetUp();
        handle = MakeWalletInterface(context, wallet);
        ASSERT_TRUE(handle);
    }
    // The handle goes here, before the members are destroyed; context is declared ahead of it and
    // so outlives it in any case.
    void TearDown() override { handle.reset(); }
};

TEST_F(WalletInterfaceEventsTest, EachEventReachesItsCallbackUntilTheHandlerGoes)
{
    int unloads{0};
    std::vector<std::pair<std::string, int>> progress;
    int statuses{0};
    std::vector<std::tuple<CTxDestination, std::string, bool, AddressPurpose, ChangeType>> book;
    std::vector<std::pair<Txid, ChangeType>> txs;
    int can_get{0};
    // The two snapshots are taken just before the final lock and the final activation. Earlier
    // steps in a round may raise the same events, so the test counts only what that one step adds.
    int statuses_before_lock{0};
    int can_get_before_activation{0};
    // Declared after the counters and vectors that the callbacks capture by reference, so the
    // handlers are destroyed first when the test returns.
    std::vector<std::unique_ptr<interfaces::Handler>> handlers;
    handlers.push_back(handle->handleUnload([&] { ++unloads; }));
    handlers.push_back(handle->handleShowProgress([&](const std::string& title, int p) { progress.emplace_back(title, p); }));
    handlers.push_back(handle->handleStatusChanged([&] { ++statuses; }));
    handlers.push_back(handle->handleAddressBookChanged(
        [&](const CTxDestination& dest, const std::string& label, bool is_mine, AddressPurpose purpose, ChangeType status) {
            book.emplace_back(dest, label, is_mine, purpose, status);
        }));
    handlers.push_back(handle->handleTransactionChanged([&](const Txid& txid, ChangeType status) { txs.emplace_back(txid, status); }));
    handlers.push_back(handle->handleCanGetAddressesChanged([&] { ++can_get; }));

    const auto emit_all{[&](int round) {
        wallet->NotifyUnload();
        MineTo(round);
        PointWalletAtTip(*wallet);
        Scan(0);
        // In the second round the wallet is already encrypted, so the isEncrypted half lets the
        // round go on if encrypting again is refused.
        ASSERT_TRUE(handle->encryptWallet(SecureString{"pass"}) || handle->isEncrypted());
        ASSERT_TRUE(handle->unlock(SecureString{"pass"}));
        statuses_before_lock = statuses;
        ASSERT_TRUE(handle->lock());
        // The round number fills the hash, giving a different address in each round. The second
        // round therefore adds a new entry rather than editing the old one; the made-up previous
        // txid below differs in the same way.
        const CTxDestination dest{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, static_cast<unsigned char>(round))}}};
        ASSERT_TRUE(handle->setAddressBookEntry(dest, "shop", AddressPurpose::Send));
        {
            std::lock_guard lock{wallet->cs_wallet};
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, static_cast<unsigned char>(round))}), 0});
            mtx.vout.emplace_back(1000, ReceiveScript(0));
            ASSERT_TRUE(wallet->AddToWallet(MakeTransactionRef(std::move(mtx)), TxStateInactive{}));
        }
        can_get_before_activation = can_get;
        Activate(*receive, OutputType::BECH32, /*internal=*/true);
    }};

    emit_all(2);
    EXPECT_EQ(unloads, 1);
    // The scan may report any number of steps in between, so just the first and last reports are
    // pinned.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), (std::pair<std::string, int>{"[mywallet] Rescanning…", 0}));
    EXPECT_EQ(progress.back(), (std::pair<std::string, int>{"[mywallet] Rescanning…", 100}));
    EXPECT_EQ(statuses, statuses_before_lock + 1);
    ASSERT_EQ(book.size(), 1u);
    EXPECT_EQ(std::get<1>(book[0]), "shop");
    EXPECT_FALSE(std::get<2>(book[0]));
    EXPECT_EQ(std::get<3>(book[0]), AddressPurpose::Send);
    EXPECT_EQ(std::get<4>(book[0]), CT_NEW);
    ASSERT_FALSE(txs.empty());
    EXPECT_EQ(txs.back().second, CT_NEW);
    EXPECT_EQ(can_get, can_get_before_activation + 1);

    // Destroyed or disconnected: nothing more arrives.
    const auto before{std::make_tuple(unloads, progress.size(), statuses, book.size(), txs.size(), can_get)};
    // Indices 1, 3 and 5 are disconnected but stay in the vector, which covers ending a
    // subscription without destroying its handler.
    for (size_t i = 0; i < handlers.size(); ++i) {
        if (i % 2) handlers[i]->disconnect();
    }
    // Each erase shifts the rest down: {0,1,2,3,4,5} becomes {1,2,3,4,5}, then {1,3,4,5}, then
    // {1,3,5}. The even handlers are thus destroyed while still connected, and the three left are
    // the disconnected ones.
    handlers.erase(handlers.begin());
    handlers.erase(handlers.begin() + 1);
    handlers.erase(handlers.begin() + 2);
    emit_all(4);
    EXPECT_EQ(std::make_tuple(unloads, progress.size(), statuses, book.size(), txs.size(), can_get), before);
}

TEST_F(WalletInterfaceEventsTest, RescanAbortFromAnotherThreadTakesNoLock)
{
    MineTo(250);
    PointWalletAtTip(*wallet);
    std::promise<void> at_hundred, aborted;
    const auto progress_handler{handle->handleShowProgress([&](const std::string&, int progress) {
        // The reports at the start and end of the scan must pass straight through. A promise can
        // be set once, so a second report in the middle range would throw from set_value.
        if (progress <= 1 || progress >= 99) return;
        at_hundred.set_value();
        // Blocks the scanning thread inside its own progress report, so the scan cannot move on
        // before the abort has been requested.
        aborted.get_future().wait();
    })};
    std::optional<CWallet::ScanResult> result;
    std::thread scanner{[&] { result = Scan(0); }};
    at_hundred.get_future().wait();
    // The wallet lock is held elsewhere while the abort is asked for.
    std::promise<void> held, release;
    // The holder can get cs_wallet only if the scan does not keep it during the callback;
    // otherwise held would never be set and the test would hang.
    std::thread holder{[&] {
        std::lock_guard lock{wallet->cs_wallet};
        held.set_value();
        release.get_future().wait();
    }};
    held.get_future().wait();
    // The holder lets go only after this call returns, so an abort that waited for cs_wallet would
    // deadlock here instead of failing an expectation.
    handle->requestRescanAbort();
    EXPECT_TRUE(wallet->m_abort_rescan.load());
    release.set_value();
    holder.join();
    // The scan resumes with the abort flag already set and the wallet lock free again.
    aborted.set_value();
    scanner.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, CWallet::ScanResult::ABORTED);
    // Of the 250 blocks the scan ends at 100, the point where the callback held it.
    EXPECT_EQ(result->scanned_height, 100);
}

} // namespace
} // namespace wallet
