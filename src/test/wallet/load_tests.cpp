// The node's wallet steps: the load-on-startup setting in the real settings file, verifying the
// wallet directory and the wallets named for loading, loading them, the resend task and shutdown.
#include <wallet/wallet.h>

#include <interfaces/wallet.h>
#include <kyxsignals.h>
#include <node/interface_ui.h>
#include <scheduler.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/wallet/legacy_wallet_file.h>
#include <test/wallet/lifecycle_fixture.h>
#include <txmempool.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace wallet {
namespace {

// Runs the node's wallet steps from startup to shutdown: keeping the load-on-startup list,
// verifying and loading the wallets on it, resending transactions and unloading. The fixture adds
// a listener on the node's message box, which sorts messages into errors and init_warnings,
// because VerifyWallets and LoadWallets return only a bool and report the reasons there. The
// resend tests set the clock, the download state and each wallet's next resend time by hand, then
// read from the log which wallets submitted something.
class LoadTest : public LifecycleTest
{
protected:
    LoadTest()
        : m_connection{g_node_ui_interface.ConnectThreadSafeMessageBox([this](const bilingual_str& message, unsigned int style) {
              (style == CNodeUIInterface::STYLE_ERROR ? errors : init_warnings).push_back(message.original);
              return false;
          })}
    {
    }
    ~LoadTest() override
    {
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("walletdir"); });
    }

    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // text is written out before the next call reads it.
    void WriteSettingsText(const std::string& text) { std::ofstream{SettingsFile()} << text; }
    std::string SettingsText() const
    {
        std::ifstream in{SettingsFile()};
        return std::string{std::istreambuf_iterator<char>{in}, {}};
    }
    // Sets the list in memory only, as SKIP_WRITE leaves the settings file alone. It takes
    // UniValue and not strings so that a test can list something invalid, such as the number 7.
    void SetWalletList(const std::vector<UniValue>& values)
    {
        UniValue list;
        list.SetArray();
        for (const UniValue& value : values) list.PushBack(value);
        rescan_chain.chain_interface->overwriteRwSetting("wallet", std::move(list), interfaces::SettingsAction::SKIP_WRITE);
    }

    /** A pool lent to the chain's node for the scope, which submissions need; taken back at its end. */
    struct LentPool {
        explicit LentPool(LentNodeContext& lent) : m_lent{lent} { m_lent.Mempool(pool); }
        // The pool is a member of this struct, so the node has to let go of it without deleting
        // it. A reset would delete an object the node does not own.
        ~LentPool() { (void)m_lent.node.mempool.release(); }
        LentNodeContext& m_lent;
        kernel::MemPoolOptions options;
        bilingual_str error;
        // Built from the two members above, so it must stay below them: members are initialized in
        // the order of declaration.
        CTxMemPool pool{options, error};
    };

    // The listener captures this, so the connection has to end with the fixture; a scoped
    // connection cuts itself.
    kyxsignals::scoped_connection m_connection;
    TempDir backup_link;
    std::vector<std::string> errors;
    std::vector<std::string> init_warnings;
};

TEST_F(LoadTest, LoadOnStartupWritesOnlyChanges)
{
    interfaces::Chain& chain{*context.chain};
    // No value means no change, so not even an empty settings file may appear.
    SetLoadOnStartup(chain, "a", std::nullopt, warnings);
    EXPECT_FALSE(fs::exists(SettingsFile()));

    SetLoadOnStartup(chain, "a", true, warnings);
    EXPECT_EQ(StoredWalletSetting().Write(), R"(["a"])");
    // A marker the node does not know: a rewrite of the file would drop it.
    const std::string marked{R"({"wallet": ["a"], "marker": 1})"};
    WriteSettingsText(marked);
    // Adding a name already listed and removing one not listed change nothing. The file must
    // therefore keep its exact text, marker and spacing included.
    SetLoadOnStartup(chain, "a", true, warnings);
    SetLoadOnStartup(chain, "b", false, warnings);
    EXPECT_EQ(SettingsText(), marked);
    EXPECT_TRUE(warnings.empty());

    SetLoadOnStartup(chain, "a", false, warnings);
    // Removing the last name leaves an empty list, not a missing setting.
    EXPECT_EQ(StoredWalletSetting().Write(), "[]");
    EXPECT_TRUE(warnings.empty());

    // A directory where the file belongs: every write fails, and a failed addition is not kept,
    // so the next one warns again and a removal finds nothing to remove.
    fs::remove(SettingsFile());
    // The child directory makes settings.json a directory that is not empty, so a file cannot
    // simply be renamed over it.
    fs::create_directories(SettingsFile() / "blocked");
    SetLoadOnStartup(chain, "c", true, warnings);
    SetLoadOnStartup(chain, "c", true, warnings);
    SetLoadOnStartup(chain, "c", false, warnings);
    // One warning for each of the two additions and none for the removal.
    ASSERT_EQ(warnings.size(), 2u);
    for (const bilingual_str& warning : warnings) {
        EXPECT_EQ(warning.original, "Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup.");
    }
}

// The first part gives three unusable directories, each with its own error. The second gives two
// spellings of a good one, which must end up as the same canonical path.
TEST_F(LoadTest, VerifyChecksTheWalletDirectory)
{
    // The fixture's context carries the chain's own arguments, while the options forced below are
    // set on the global ones.
    context.args = &globalArgs;
    const fs::path file{wallet_dir.path() / "afile"};
    std::ofstream{file} << "x";
    // This names an existing directory, so being relative is the only reason left to refuse it.
    const fs::path relative{fs::relative(wallet_dir.path())};
    struct Case {
        std::string value;
        std::string error;
    };
    const std::vector<Case> cases{
        {fs::PathToUtf8String(file), "Specified -walletdir \"" + fs::PathToUtf8String(file) + "\" is not a directory"},
        {fs::PathToUtf8String(relative), "Specified -walletdir \"" + fs::PathToUtf8String(relative) + "\" is a relative path"},
        {fs::PathToUtf8String(wallet_dir.path() / "missing"),
         "Specified -walletdir \"" + fs::PathToUtf8String(wallet_dir.path() / "missing") + "\" does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        errors.clear();
        globalArgs.ForceSetOption("-walletdir", c.value);
        EXPECT_FALSE(VerifyWallets(context));
        EXPECT_EQ(errors, std::vector<std::string>{c.error});
    }

    // Resolved here as well, because the temporary directory's own path may run through a link.
    const fs::path canonical{std::filesystem::canonical(wallet_dir.path())};
    fs::create_directory_symlink(canonical, backup_link.path() / "link");
    for (const std::string& value : {fs::PathToUtf8String(wallet_dir.path()) + "/", fs::PathToUtf8String(backup_link.path() / "link")}) {
        SCOPED_TRACE(value);
        errors.clear();
        LogCapture log;
        globalArgs.ForceSetOption("-walletdir", value);
        EXPECT_TRUE(VerifyWallets(context));
        EXPECT_TRUE(errors.empty());
        // Verification writes the resolved path back into the option, so later readers see neither
        // the trailing slash nor the link.
        EXPECT_EQ(globalArgs.GetOptionPath("-walletdir"), canonical);
        EXPECT_EQ(log.Count("Using wallet directory " + fs::PathToUtf8String(canonical)), 1u);
    }
}

TEST_F(LoadTest, VerifyAndLoadTheListedWallets)
{
    std::shared_ptr<CWallet> listed{Create("listed")};
    ASSERT_TRUE(listed);
    Unload(std::move(listed));

    // One good name, its repetition and one without a directory. The last two cost a warning each,
    // and verification still succeeds.
    SetWalletList({UniValue{"listed"}, UniValue{"listed"}, UniValue{"absent"}});
    EXPECT_TRUE(VerifyWallets(context));
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(init_warnings.size(), 2u);
    EXPECT_EQ(init_warnings[0], "Ignoring duplicate -wallet listed.");
    EXPECT_EQ(init_warnings[1], "Skipping -wallet path that doesn't exist. Failed to load database path '" +
                                    fs::PathToUtf8String(wallet_dir.path() / "absent") + "'. Path does not exist.");
    // "absent" is still on the list, yet it does not make loading fail, and "listed" is loaded
    // once.
    EXPECT_TRUE(LoadWallets(context));
    EXPECT_EQ(LoadedWallets(context).size(), 1u);
    EXPECT_TRUE(FindLoadedWallet(context, "listed"));

    // An entry that is not a string is an error and stops verification, unlike a duplicate or a
    // missing path.
    SetWalletList({UniValue{7}});
    errors.clear();
    EXPECT_FALSE(VerifyWallets(context));
    const std::string invalid{
        "Invalid value detected for '-wallet' or '-nowallet'. '-wallet' requires a string value, while '-nowallet' accepts only '1' to disable all wallets"};
    EXPECT_EQ(errors, std::vector<std::string>{invalid});
}

TEST_F(LoadTest, ALegacyWalletPassesVerificationAndIsSkippedWithAWarningAtLoad)
{
    LegacyWalletFile legacy;
    legacy.Add(DBKeys::VERSION, 169'900);
    (void)legacy.Open(wallet_dir.path(), "old");
    // The reason is the same on both paths below: startup reports it as it stands, and loading by
    // name puts a prefix before it.
    const std::string refusal{"Failed to open database path '" + fs::PathToUtf8String(wallet_dir.path() / "old") +
                              "'. The wallet appears to be a Legacy wallet, please use the wallet migration tool (migratewallet RPC or the GUI option)."};

    SetWalletList({UniValue{"old"}});
    EXPECT_TRUE(VerifyWallets(context));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(init_warnings.empty()) << "verification leaves the report to loading";
    // Startup skips the legacy wallet and still succeeds, so one such file does not keep the node
    // from starting.
    EXPECT_TRUE(LoadWallets(context));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(init_warnings, std::vector<std::string>{refusal});
    EXPECT_TRUE(LoadedWallets(context).empty());

    // Asked for by name, the same file is a failure with a status of its own.
    EXPECT_FALSE(Load("old"));
    EXPECT_EQ(status, DatabaseStatus::FAILED_LEGACY_DISABLED);
    EXPECT_EQ(error.original, "Wallet file verification failed. " + refusal);
}

TEST_F(LoadTest, AnUnnamedWalletIsListedInMemoryOnly)
{
    // An unnamed wallet sits at the top of the wallet directory.
    DatabaseOptions options{CreateOptions()};
    {
        // Built directly, because creation by name refuses an empty one.
        std::shared_ptr<CWallet> unnamed{CWallet::InstantiateNew(context, "", OpenWalletDatabase("", options, status, error), options.create_flags, error, warnings)};
        ASSERT_TRUE(unnamed) << error.original;
        // This wallet is not unregistered, which would end its chain subscription, so that is done
        // by hand before the reference goes.
        unnamed->DetachChainNotifications();
    }
    EXPECT_TRUE(VerifyWallets(context));
    // The list was empty before, so its one entry was added by verification. The next check shows
    // that it was not written to the file.
    EXPECT_EQ(context.chain->readSettingsList("wallet").size(), 1u);
    EXPECT_FALSE(fs::exists(SettingsFile()));
    EXPECT_TRUE(LoadWallets(context));
    EXPECT_TRUE(FindLoadedWallet(context, ""));
}

// DefaultWallet gives a wallet only when exactly one is loaded. With none or three it gives null,
// and the count tells the two cases apart.
TEST_F(LoadTest, ShutdownUnloadsInReverseOrderAndDefaultWalletCounts)
{
    size_t count{99};
    EXPECT_FALSE(DefaultWallet(context, count));
    EXPECT_EQ(count, 0u);
    // The returned references are dropped at once. One kept here would make UnloadWallets below
    // wait without end.
    for (const char* name : {"A", "B", "C"}) ASSERT_TRUE(Create(name));
    EXPECT_FALSE(DefaultWallet(context, count));
    EXPECT_EQ(count, 3u);

    LogCapture log;
    UnloadWallets(context);
    // Each release is waited for before the next wallet is unregistered, so the lines come in order.
    std::vector<std::string> released;
    for (const std::string& line : log.lines()) {
        // Cuts off whatever stands before the message in the line, so that the comparison sees the
        // message alone.
        if (line.find("Releasing wallet") != std::string::npos) released.push_back(line.substr(line.find("Releasing wallet")));
    }
    // The inner parentheses keep the commas of the list from being taken as separate macro
    // arguments.
    EXPECT_EQ(released, (std::vector<std::string>{"Releasing wallet C..\n", "Releasing wallet B..\n", "Releasing wallet A..\n"}));
    EXPECT_TRUE(LoadedWallets(context).empty());

    const std::shared_ptr<CWallet> only{Create("only")};
    EXPECT_EQ(DefaultWallet(context, count), only);
    EXPECT_EQ(count, 1u);
}

TEST_F(LoadTest, StartSchedulesTheResendOneMinuteOut)
{
    const std::shared_ptr<CWallet> wallet{Create("resender")};
    ASSERT_TRUE(wallet);
    // No thread serves this scheduler, so the task stays in its queue and its due time can be
    // read.
    CScheduler idle;
    context.scheduler = &idle;
    // Read before the call, and the clock is read again after it: the due time must lie 60 seconds
    // from some moment between the two.
    const auto before{std::chrono::steady_clock::now()};
    StartWallets(context);
    std::chrono::steady_clock::time_point first, last;
    ASSERT_EQ(idle.GetQueueInfo(first, last), 1u);
    EXPECT_GE(first, before + std::chrono::seconds{60});
    EXPECT_LE(first, std::chrono::steady_clock::now() + std::chrono::seconds{60});
    // Brings the queued task 60 seconds nearer, which makes it due now. It is still queued, as
    // nothing runs it.
    idle.AdvanceTime(std::chrono::seconds{60});
    ASSERT_EQ(idle.GetQueueInfo(first, last), 1u);
    EXPECT_LE(first, std::chrono::steady_clock::now());

    // Not due with broadcasting off, nor while the chain is still in its initial download.
    wallet->m_next_rebroadcast = NodeClock::now() - std::chrono::hours{1};
    EXPECT_FALSE(context.chain->readyToBroadcast());
    EXPECT_FALSE(wallet->ResendDue());
    wallet->fBroadcastTransactions = false;
    EXPECT_FALSE(wallet->ResendDue());
    const auto kept{wallet->m_next_rebroadcast};
    ResendDueTransactions(context);
    // The time lies an hour in the past, yet a wallet that is not due must not draw a new one.
    EXPECT_EQ(wallet->m_next_rebroadcast, kept);
    // idle ends with this test body, before the fixture's destructor runs, so the context must not
    // keep its address.
    context.scheduler = nullptr;
}

TEST_F(LoadTest, ADueResendResubmitsWithBroadcastAndDrawsTheNextTime)
{
    using namespace std::chrono_literals;
    constexpr std::chrono::seconds NOW{1'800'000'000};
    // Holds the node clock still, which lets the checks below compare exact times.
    MockTimeScope clock{NOW};
    // This chain state has no coins, so nothing is accepted, but every submission is still made
    // and logged with its broadcast mode.
    const LentPool pool{rescan_chain.lent};
    {
        // Makes the node look again at whether its initial download is over. The next test shows
        // that broadcasting is not ready before this step.
        const std::lock_guard lock{cs_main};
        rescan_chain.chain.chainman().UpdateIBDStatus();
    }
    ASSERT_TRUE(context.chain->readyToBroadcast());

    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{Txid::FromUint256(TaggedHash(1)), 0});
    spend.vout.emplace_back(1'000, CScript{} << OP_TRUE);
    // Both wallets hold this same transaction, so only the wallet name in the log line tells who
    // submitted it.
    const CTransactionRef tx{MakeTransactionRef(std::move(spend))};
    std::vector<std::shared_ptr<CWallet>> wallets;
    for (const char* name : {"due", "later"}) {
        wallets.push_back(Create(name));
        ASSERT_TRUE(wallets.back()) << error.original;
        CWallet& wallet{*wallets.back()};
        wallet.fBroadcastTransactions = true;
        CWalletTx* wtx{wallet.AddToWallet(tx, TxStateInactive{})};
        ASSERT_NE(wtx, nullptr);
        // Old enough to be resubmitted.
        wtx->nTimeReceived = static_cast<unsigned int>(NOW.count() - 1'000);
        // Together with the receive time above, this puts the transaction 1,000 seconds before the
        // best block.
        wallet.m_best_block_time = NOW.count();
    }
    const std::shared_ptr<CWallet>& due{wallets[0]};
    const std::shared_ptr<CWallet>& later{wallets[1]};
    // The two times mark the border: a time equal to now is due, one second later is not.
    due->m_next_rebroadcast = NodeClock::now();
    later->m_next_rebroadcast = NodeClock::now() + 1s;

    LogCapture log;
    ResendDueTransactions(context);
    EXPECT_EQ(log.Count("[due] Submitting wtx " + tx->GetHash().ToString() + " to mempool and for broadcast to peers\n"), 1u);
    EXPECT_EQ(log.Count("[later] Submitting"), 0u);
    // The submission replaced the time that had come due, so the next pass will not submit again
    // at once.
    EXPECT_GE(due->m_next_rebroadcast, NodeClock::now() + 12h);
    EXPECT_LT(due->m_next_rebroadcast, NodeClock::now() + 36h);
    EXPECT_EQ(later->m_next_rebroadcast, NodeClock::now() + 1s) << "not due: its time is kept";
}

// A wallet created during the initial download is owed one pass once the download ends, whatever
// its resend time says. Three calls follow: still downloading, just finished, and once more.
TEST_F(LoadTest, AWalletRegisteredWhileDownloadingGetsOnePassWhenTheDownloadEnds)
{
    using namespace std::chrono_literals;
    constexpr std::chrono::seconds NOW{1'800'000'000};
    MockTimeScope clock{NOW};
    const LentPool pool{rescan_chain.lent};
    ASSERT_FALSE(context.chain->readyToBroadcast());

    const std::shared_ptr<CWallet> wallet{Create("early")};
    ASSERT_TRUE(wallet) << error.original;
    wallet->fBroadcastTransactions = true;
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{Txid::FromUint256(TaggedHash(2)), 0});
    spend.vout.emplace_back(1'000, CScript{} << OP_TRUE);
    const CTransactionRef tx{MakeTransactionRef(std::move(spend))};
    // Just received and not due: only the pass after the download reaches it.
    ASSERT_NE(wallet->AddToWallet(tx, TxStateInactive{}), nullptr);
    wallet->m_best_block_time = NOW.count();
    // An hour away, so a submission below cannot be put down to the ordinary schedule.
    wallet->m_next_rebroadcast = NodeClock::now() + 1h;
    const std::string submitted{"[early] Submitting wtx " + tx->GetHash().ToString() + " to mempool and for broadcast to peers\n"};

    LogCapture log;
    ResendDueTransactions(context);
    // The early call submits nothing, and it must not use up the pass that the wallet is owed.
    EXPECT_EQ(log.Count("Submitting"), 0u) << "still downloading";
    {
        const std::lock_guard lock{cs_main};
        rescan_chain.chain.chainman().UpdateIBDStatus();
    }
    ResendDueTransactions(context);
    EXPECT_EQ(log.Count(submitted), 1u);
    // Refused, it waits for a block, not for the next minute.
    ResendDueTransactions(context);
    // The capture spans all three calls, so a count still at one means that the third submitted
    // nothing.
    EXPECT_EQ(log.Count(submitted), 1u);
    // The extra pass is outside the ordinary schedule and leaves its time as it was.
    EXPECT_EQ(wallet->m_next_rebroadcast, NodeClock::now() + 1h);
}

TEST(NextResendTime, FallsTwelveToThirtySixHoursAhead)
{
    using namespace std::chrono_literals;
    // The time is drawn anew on each call, so one result inside the range would prove little.
    for (int i = 0; i < 50; ++i) {
        const auto now{NodeClock::now()};
        const auto next{NextResendTime()};
        EXPECT_GE(next, now + 12h);
        // The clock runs freely here. The lower bound uses a reading from before the draw and the
        // upper one a reading from after it, so time passing in between cannot fail the test.
        EXPECT_LT(next, NodeClock::now() + 36h);
    }
}

} // namespace
} // namespace wallet
