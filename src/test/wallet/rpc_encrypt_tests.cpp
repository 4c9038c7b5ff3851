// The passphrase and encryption methods called with requests over a real wallet context: real
// SQLite wallets, the mock clock for deadlines and the chain's real scheduler thread, whose tasks
// the tests bring forward with AdvanceTime and hold back with a blocking task where a check races.
#include <wallet/rpc/encrypt.h>
#include <wallet/rpc/signmessage.h>
#include <wallet/rpc/siteanchor.h>
#include <wallet/rpc/wallet.h>

#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <test/wallet/lifecycle_fixture.h>
#include <univalue.h>
#include <util/time.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using namespace std::chrono_literals;

// Deadlines are read from this frozen clock, while queued tasks run on the scheduler's own time.
// Advance moves only the tasks, so a 60 s unlock still has the deadline 1700000060 after any
// number of Advance calls, and the tests can compare exact sums.
constexpr int64_t MOCK_NOW{1700000000};
const std::string WRONG{"Error: The wallet passphrase entered was incorrect."};
const std::string WRONG_WITH_NUL{
    "Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). If the passphrase was set "
    "with a version of this software prior to 25.0, please try again with only the characters up to \u2014 but not including \u2014 "
    "the first null character. If this is successful, please set a new passphrase to avoid this issue in the future."};
const std::string WRONG_OLD_WITH_NUL{
    "Error: The old wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). If the old passphrase "
    "was set with a version of this software prior to 25.0, please try again with only the characters up to \u2014 but not "
    "including \u2014 the first null character."};
// Common start of three refusals. Each check appends its own ending, such as "locking the
// wallet.", and compares the whole message.
const std::string RESCAN{"Error: the wallet is currently being used to rescan the blockchain for related transactions. Please call `abortrescan` before "};

class RpcEncryptTest : public LifecycleTest
{
protected:
    RpcEncryptTest() { SetMockTime(std::chrono::seconds{MOCK_NOW}); }
    // The mock clock is global, so it has to be reset here or the frozen time would carry over
    // into the next test of the same process.
    ~RpcEncryptTest() override { SetMockTime(0s); }

    UniValue Call(RPCMethod (*definition)(), const std::string& params, const std::string& wallet_name)
    {
        JSONRPCRequest request;
        request.uri = "/wallet/" + wallet_name;
        request.context = &context;
        // Malformed test parameters throw a type that CallError does not catch, so a typo in a
        // test cannot pass for a refusal by the method.
        if (!request.params.Read(params)) throw std::invalid_argument{params};
        return definition().HandleRequest(request);
    }
    // The methods report a refusal by throwing a UniValue object with "code" and "message". Other
    // exception types pass through and fail the test.
    std::pair<int, std::string> CallError(RPCMethod (*definition)(), const std::string& params, const std::string& wallet_name)
    {
        try {
            Call(definition, params, wallet_name);
        } catch (const UniValue& error) {
            return {error["code"].GetInt<int>(), error["message"].GetStr()};
        }
        ADD_FAILURE() << "no error thrown";
        // Reached after a call that succeeded. The failure is already recorded, and code 0 with an
        // empty message equals none of the expected pairs.
        return {0, ""};
    }
    std::shared_ptr<CWallet> Encrypted(const std::string& name, const std::string& passphrase = "pass")
    {
        std::shared_ptr<CWallet> wallet{Create(name, CreateOptions(WALLET_FLAG_DESCRIPTORS, passphrase))};
        // Throws because gtest's ASSERT macros work only in functions returning void. Callers may
        // therefore use the pointer unchecked.
        if (!wallet || !wallet->IsEncryptedAndLocked()) throw std::runtime_error{"no encrypted wallet"};
        return wallet;
    }
    // Takes cs_wallet because the relock task changes the deadline on the scheduler thread. The
    // tests expect 0 once the wallet has been locked by walletlock or by the task.
    static int64_t Deadline(const CWallet& wallet)
    {
        std::lock_guard lock{wallet.cs_wallet};
        return wallet.m_relock_time;
    }
    CScheduler& Scheduler() { return rescan_chain.scheduler; }
    /** Brings every queued task forward by delta and waits until the due ones have run. */
    void Advance(std::chrono::seconds delta)
    {
        Scheduler().AdvanceTime(delta);
        RunDueTasks();
    }
    void RunDueTasks()
    {
        std::promise<void> ran;
        // A marker queued for now runs after the tasks that were due earlier, so once it has run
        // they have too. The wait is bounded: a task that blocks the thread gives a failure after
        // 60 s instead of a hang.
        Scheduler().scheduleAt([&] { ran.set_value(); }, std::chrono::steady_clock::now());
        ASSERT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
    }
    /** Keeps the scheduler thread busy until the returned promise is set. */
    std::shared_ptr<std::promise<void>> HoldScheduler()
    {
        auto release{std::make_shared<std::promise<void>>()};
        std::promise<void> started;
        // The shared future keeps the lambda copyable. If a test leaves early and drops the
        // promise unset, the future becomes ready anyway and the scheduler thread goes on.
        Scheduler().scheduleAt([gate = release->get_future().share(), &started] {
            started.set_value();
            gate.wait();
        }, std::chrono::steady_clock::now());
        // Waiting here guarantees that the thread is occupied when the caller continues. It also
        // keeps the local promise, captured by reference, alive until the task has used it.
        started.get_future().wait();
        return release;
    }
};

TEST(WalletRpcTable, PassphraseSigningAndAnchorRowsAreTheirDefinitions)
{
    const std::vector<std::pair<std::string, RPCMethod (*)()>> rows{
        {"createsiteanchortx", &createsiteanchortx}, {"encryptwallet", &encryptwallet}, {"signmessage", &signmessage},
        {"walletlock", &walletlock}, {"walletpassphrase", &walletpassphrase}, {"walletpassphrasechange", &walletpassphrasechange}};
    for (const auto& [name, definition] : rows) {
        const auto row{std::ranges::find(GetWalletRPCCommands(), name, &CRPCCommand::name)};
        // Has to stay fatal: the checks below dereference the iterator.
        ASSERT_NE(row, GetWalletRPCCommands().end()) << name;
        EXPECT_EQ(row->category, "wallet");
        // The identity is the definition's function pointer as an integer, so a row with the right
        // name but another method's function fails here.
        EXPECT_EQ(row->identity, reinterpret_cast<intptr_t>(definition)) << name;
        EXPECT_EQ(row->arg_names, definition().ListArgNames()) << name;
    }
}

TEST_F(RpcEncryptTest, WalletPassphraseRefusesInOrder)
{
    ASSERT_TRUE(Create("plain"));
    Encrypted("enc");
    // A zero byte is part of the passphrase: the wallet is encrypted with the whole text.
    ASSERT_TRUE(Create("nul"));
    // 136 is the length of the full success message, which
    // EncryptWalletLocksWithNewActiveDescriptors compares word for word.
    ASSERT_EQ(Call(&encryptwallet, R"(["ab\u0000cd"])", "nul").GetStr().size(), 136u);

    const std::vector<std::tuple<std::string, std::string, int, std::string>> cases{
        {"plain", R"(["", -1])", RPC_WALLET_WRONG_ENC_STATE, "Error: running with an unencrypted wallet, but walletpassphrase was called."},
        {"enc", R"(["", -1])", RPC_INVALID_PARAMETER, "Timeout cannot be negative."},
        {"enc", R"(["", 60])", RPC_INVALID_PARAMETER, "passphrase cannot be empty"},
        {"enc", R"(["wrong", 60])", RPC_WALLET_PASSPHRASE_INCORRECT, WRONG},
        {"enc", R"(["pa\u0000ss", 60])", RPC_WALLET_PASSPHRASE_INCORRECT, WRONG_WITH_NUL},
        {"nul", R"(["ab", 60])", RPC_WALLET_PASSPHRASE_INCORRECT, WRONG},
        {"nul", R"(["ab\u0000xx", 60])", RPC_WALLET_PASSPHRASE_INCORRECT, WRONG_WITH_NUL},
    };
    for (const auto& [name, params, code, message] : cases) {
        EXPECT_EQ(CallError(&walletpassphrase, params, name), std::pair(code, message)) << name << " " << params;
    }
    const std::shared_ptr<CWallet> nul{FindLoadedWallet(context, "nul")};
    ASSERT_TRUE(nul->IsEncryptedAndLocked());
    EXPECT_TRUE(Call(&walletpassphrase, R"(["ab\u0000cd", 600])", "nul").IsNull());
    EXPECT_FALSE(nul->IsEncryptedAndLocked());
}

TEST_F(RpcEncryptTest, TimeoutZeroUnlocksUntilTheNextSchedulerRun)
{
    const std::shared_ptr<CWallet> wallet{Encrypted("w")};
    // With timeout 0 the relock is due at once. Without the hold, the scheduler thread could lock
    // the wallet before the next checks see it unlocked.
    const auto release{HoldScheduler()};
    Call(&walletpassphrase, R"(["pass", 0])", "w");
    EXPECT_FALSE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(Deadline(*wallet), MOCK_NOW);
    release->set_value();
    RunDueTasks();
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(Deadline(*wallet), 0);
}

TEST_F(RpcEncryptTest, ADeadlinePassingDuringARescanLocksOnlyOnceTheScanEnds)
{
    const std::shared_ptr<CWallet> wallet{Encrypted("w")};
    Call(&walletpassphrase, R"(["pass", 60])", "w");
    {
        WalletRescanReserver scan{*wallet};
        // Reserving with the passphrase flag marks a scan that needs the keys to stay available.
        // The relock task has to respect it, and walletlock refuses because of it.
        ASSERT_TRUE(scan.TryReserve(/*with_passphrase=*/true));
        Advance(60s);
        EXPECT_FALSE(wallet->IsEncryptedAndLocked());
        // The first look came at 60 s and found the scan. This step brings the repeated look
        // forward, which must put the lock off again and keep the original deadline.
        Advance(5s);
        EXPECT_FALSE(wallet->IsEncryptedAndLocked());
        EXPECT_EQ(Deadline(*wallet), MOCK_NOW + 60);
    }
    // The reservation ended with the scope above, so the next look, at most 5 s later, can lock
    // the wallet.
    Advance(5s);
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(Deadline(*wallet), 0);
}

TEST_F(RpcEncryptTest, ARelockDueWhileACallHoldsTheWalletLeavesTheSchedulerFree)
{
    const std::shared_ptr<CWallet> wallet{Encrypted("w")};
    // The scheduler thread also delivers every wallet's notifications: a relock waiting there for
    // a long call would stall them all, and Advance would not return.
    for (RecursiveMutex* held_mutex : {&wallet->m_key_material_mutex, &wallet->cs_wallet}) {
        SCOPED_TRACE(held_mutex == &wallet->cs_wallet ? "cs_wallet" : "m_key_material_mutex");
        Call(&walletpassphrase, R"(["pass", 60])", "w");
        std::promise<void> held;
        std::promise<void> release;
        std::thread call{[&] {
            std::lock_guard lock{*held_mutex};
            held.set_value();
            release.get_future().wait();
        }};
        // Advancing before the thread owns the mutex would let the relock succeed, and the
        // contended case would go untested.
        held.get_future().wait();
        // The relock falls due while the mutex is taken. It must give up and queue another look;
        // if it waited, the marker in RunDueTasks would not run. The second step does the same to
        // the repeated look.
        Advance(60s);
        Advance(1s);
        // A failed ASSERT inside RunDueTasks leaves only that helper, so the release and join
        // still happen. Destroying a joinable std::thread would end the process.
        release.set_value();
        call.join();
        // Once the call is done, the next look locks it.
        Advance(1s);
        EXPECT_TRUE(wallet->IsEncryptedAndLocked());
        EXPECT_EQ(Deadline(*wallet), 0);
    }
}

TEST_F(RpcEncryptTest, TimeoutIsClampedToTheMaximum)
{
    const std::shared_ptr<CWallet> wallet{Encrypted("w")};
    Call(&walletpassphrase, R"(["pass", 200000000])", "w");
    // A timeout above the limit is accepted and shortened, not refused, so the deadline comes from
    // the limit and not from the 200000000 asked for.
    EXPECT_EQ(Deadline(*wallet), MOCK_NOW + MAX_UNLOCK_SECONDS);
    EXPECT_FALSE(wallet->IsEncryptedAndLocked());
}

TEST_F(RpcEncryptTest, TheLatestUnlockDecidesTheRelock)
{
    const std::shared_ptr<CWallet> wallet{Encrypted("w")};
    // 600 then 60: locked after 60 s; the 600 s task later finds another deadline.
    Call(&walletpassphrase, R"(["pass", 600])", "w");
    Call(&walletpassphrase, R"(["pass", 60])", "w");
    Advance(60s);
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(Deadline(*wallet), 0);
    Call(&walletpassphrase, R"(["pass", 10000])", "w");
    // 60 + 540 = 600 s, so the task of the very first unlock is due now. It finds the deadline
    // MOCK_NOW + 10000 instead of its own and must leave the wallet open.
    Advance(540s);
    EXPECT_FALSE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(Deadline(*wallet), MOCK_NOW + 10000);

    // 60 then 600: still unlocked at 300 s.
    Call(&walletpassphrase, R"(["pass", 60])", "w");
    Call(&walletpassphrase, R"(["pass", 600])", "w");
    // The 60 s task runs and finds the deadline already moved to MOCK_NOW + 600, so it does
    // nothing. The next step reaches 60 + 240 = 300 s.
    Advance(60s);
    Advance(240s);
    EXPECT_FALSE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(Deadline(*wallet), MOCK_NOW + 600);
    // 300 + 300 = 600 s: now the task whose deadline still stands runs and locks.
    Advance(300s);
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
}

TEST_F(RpcEncryptTest, WalletLockClearsTheDeadlineAndDisarmsThePendingTask)
{
    const std::shared_ptr<CWallet> wallet{Encrypted("w")};
    Call(&walletpassphrase, R"(["pass", 600])", "w");
    EXPECT_TRUE(Call(&walletlock, "[]", "w").IsNull());
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(Deadline(*wallet), 0);
    // Unlocked without a deadline: the pending task must leave it so.
    ASSERT_TRUE(wallet->UnlockWithPassphrase(SecureString{"pass"}));
    // The task armed for 600 s runs but finds deadline 0, since unlocking directly on the wallet
    // sets none. Going by the elapsed time alone, it would lock here.
    Advance(600s);
    EXPECT_FALSE(wallet->IsEncryptedAndLocked());
    // A locked wallet locks again without complaint.
    wallet->LockWallet();
    EXPECT_TRUE(Call(&walletlock, "[]", "w").IsNull());
}

TEST_F(RpcEncryptTest, AWrongPassphraseKeepsTheUnlockAndItsDeadline)
{
    const std::shared_ptr<CWallet> wallet{Encrypted("w")};
    Call(&walletpassphrase, R"(["pass", 600])", "w");
    // A failed unlock must change neither state nor deadline: 600 s stays, not 60. The explicit
    // int gives the pair the type CallError returns.
    EXPECT_EQ(CallError(&walletpassphrase, R"(["nope", 60])", "w"), std::pair(int{RPC_WALLET_PASSPHRASE_INCORRECT}, WRONG));
    EXPECT_FALSE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(Deadline(*wallet), MOCK_NOW + 600);
}

TEST_F(RpcEncryptTest, ARelockTaskOutlivesItsUnloadedWalletWithoutKeepingIt)
{
    std::shared_ptr<CWallet> wallet{Encrypted("w")};
    Call(&walletpassphrase, R"(["pass", 600])", "w");
    // A weak pointer can observe the wallet without keeping it alive. The strong one is moved into
    // Unload, as a copy left in this test would make it wait for itself.
    std::weak_ptr<CWallet> watch{wallet};
    // Returns only once the last strong reference is gone: the queued task holds none.
    Unload(std::move(wallet));
    EXPECT_TRUE(watch.expired());
    // Runs the task after its wallet is gone. It must find nothing to lock and end quietly,
    // leaving the scheduler thread able to run the marker.
    Advance(600s);
}

TEST_F(RpcEncryptTest, RefusalsOfLockChangeAndEncrypt)
{
    ASSERT_TRUE(Create("plain"));
    const std::vector<std::tuple<RPCMethod (*)(), std::string, std::string>> unencrypted{
        {&walletlock, "[]", "Error: running with an unencrypted wallet, but walletlock was called."},
        {&walletpassphrasechange, R"(["a", "b"])", "Error: running with an unencrypted wallet, but walletpassphrasechange was called."},
    };
    for (const auto& [method, params, message] : unencrypted) {
        EXPECT_EQ(CallError(method, params, "plain"), std::pair(int{RPC_WALLET_WRONG_ENC_STATE}, message));
    }

    ASSERT_TRUE(Create("watch", CreateOptions(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS)));
    EXPECT_EQ(CallError(&encryptwallet, R"(["x"])", "watch"),
              std::pair(int{RPC_WALLET_ENCRYPTION_FAILED}, std::string{"Error: wallet does not contain private keys, nothing to encrypt."}));
    Encrypted("enc");
    EXPECT_EQ(CallError(&encryptwallet, R"(["x"])", "enc"),
              std::pair(int{RPC_WALLET_WRONG_ENC_STATE}, std::string{"Error: running with an encrypted wallet, but encryptwallet was called."}));
    EXPECT_EQ(CallError(&encryptwallet, R"([""])", "plain"), std::pair(int{RPC_INVALID_PARAMETER}, std::string{"passphrase cannot be empty"}));
    // The refused empty passphrase must not leave a master key behind, which would make the wallet
    // count as encrypted.
    EXPECT_FALSE(FindLoadedWallet(context, "plain")->HasMasterKeys());
}

TEST_F(RpcEncryptTest, DuringAnUnlockedRescanTheLockingMethodsRefuseAtOnce)
{
    const std::shared_ptr<CWallet> enc{Encrypted("enc")};
    const std::shared_ptr<CWallet> plain{Create("plain")};
    WalletRescanReserver enc_rescan{*enc};
    WalletRescanReserver plain_rescan{*plain};
    ASSERT_TRUE(enc_rescan.TryReserve(true));
    ASSERT_TRUE(plain_rescan.TryReserve(true));
    // The rescan holds the key-material lock on its own thread; a call that waited for it would hang.
    std::promise<void> held;
    std::promise<void> release;
    std::thread rescan{[&] {
        // Taking both mutexes in one scoped_lock avoids a deadlock by lock order. They are held on
        // another thread because they are recursive: this thread could simply take its own again,
        // and a wrongly waiting call would go unnoticed.
        std::scoped_lock lock{enc->m_key_material_mutex, plain->m_key_material_mutex};
        held.set_value();
        release.get_future().wait();
    }};
    held.get_future().wait();
    // These three refusals must come from the rescan flag before the key-material lock is
    // requested. The lock is released only further down, after the calls have returned.
    EXPECT_EQ(CallError(&walletlock, "[]", "enc"), std::pair(int{RPC_WALLET_ERROR}, RESCAN + "locking the wallet."));
    EXPECT_EQ(CallError(&walletpassphrasechange, R"(["pass", "new"])", "enc"), std::pair(int{RPC_WALLET_ERROR}, RESCAN + "changing the passphrase."));
    EXPECT_EQ(CallError(&encryptwallet, R"(["x"])", "plain"), std::pair(int{RPC_WALLET_ERROR}, RESCAN + "encrypting the wallet."));
    // The unlock does not look at the flag and does not take the key-material lock.
    EXPECT_TRUE(Call(&walletpassphrase, R"(["pass", 600])", "enc").IsNull());
    EXPECT_FALSE(enc->IsEncryptedAndLocked());
    release.set_value();
    rescan.join();
}

TEST_F(RpcEncryptTest, PassphraseChange)
{
    const std::shared_ptr<CWallet> wallet{Encrypted("w", "old")};
    // Locked: stays locked; the old text no longer opens it, the new one does.
    EXPECT_TRUE(Call(&walletpassphrasechange, R"(["old", "new"])", "w").IsNull());
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
    EXPECT_FALSE(wallet->UnlockWithPassphrase(SecureString{"old"}));
    // Opens the wallet without a deadline, so the 600 s checked further down can come only from
    // the walletpassphrase call that follows.
    ASSERT_TRUE(wallet->UnlockWithPassphrase(SecureString{"new"}));

    // Unlocked: stays unlocked, and the deadline is the unlock's.
    Call(&walletpassphrase, R"(["new", 600])", "w");
    EXPECT_TRUE(Call(&walletpassphrasechange, R"(["new", "newer"])", "w").IsNull());
    EXPECT_FALSE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(Deadline(*wallet), MOCK_NOW + 600);

    for (const std::string params : {R"(["", "x"])", R"(["newer", ""])"}) {
        EXPECT_EQ(CallError(&walletpassphrasechange, params, "w"), std::pair(int{RPC_INVALID_PARAMETER}, std::string{"passphrase cannot be empty"}));
    }
    // Empty texts are refused before the wallet is touched. A wrong old passphrase, tried next, is
    // noticed only after the wallet has been locked.
    EXPECT_FALSE(wallet->IsEncryptedAndLocked());
    // A wrong old text on an unlocked wallet leaves it locked, the deadline untouched.
    EXPECT_EQ(CallError(&walletpassphrasechange, R"(["wrong", "x"])", "w"), std::pair(int{RPC_WALLET_PASSPHRASE_INCORRECT}, WRONG));
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(Deadline(*wallet), MOCK_NOW + 600);
    // The zero byte is in the old passphrase, so this method uses its own wording. Without one it
    // shares the plain text with walletpassphrase.
    EXPECT_EQ(CallError(&walletpassphrasechange, R"(["wr\u0000ong", "x"])", "w"), std::pair(int{RPC_WALLET_PASSPHRASE_INCORRECT}, WRONG_OLD_WITH_NUL));
    // The refused changes replaced nothing: the last passphrase set successfully still opens the
    // wallet.
    EXPECT_TRUE(wallet->UnlockWithPassphrase(SecureString{"newer"}));
}

TEST_F(RpcEncryptTest, EncryptWalletLocksWithNewActiveDescriptors)
{
    const std::shared_ptr<CWallet> wallet{Create("w")};
    // Collects the ids of the active receiving and change managers as a set. It takes cs_wallet
    // itself and lets go on return, so the lock is not held during the encryptwallet call between
    // its two uses.
    const auto active_ids{[&] {
        std::lock_guard lock{wallet->cs_wallet};
        std::set<uint256> ids;
        for (const auto* side : {&wallet->m_external_spk_managers, &wallet->m_internal_spk_managers}) {
            for (const auto& [type, spk_man] : *side) ids.insert(spk_man->Id());
        }
        return ids;
    }};
    const std::set<uint256> before{active_ids()};
    EXPECT_EQ(Call(&encryptwallet, R"(["correct horse 7"])", "w").GetStr(),
              "wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make a new backup with the backupwallet RPC.");
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
    const std::set<uint256> after{active_ids()};
    // Equal size and no shared id together mean that every active descriptor was replaced and none
    // was dropped. Either check alone would miss one of these.
    EXPECT_EQ(after.size(), before.size());
    for (const uint256& id : after) EXPECT_FALSE(before.contains(id));
}

} // namespace
} // namespace wallet
