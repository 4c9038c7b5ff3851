// A node interface for the GUI tests: it records the calls the GUI makes and gives canned
// answers; the life-cycle calls can be made to block or throw. Calls may come from the GUI thread
// and the executor's worker at once, so every recorded field is guarded.
#ifndef ZELTAR_QT_TEST_FAKENODE_H
#define ZELTAR_QT_TEST_FAKENODE_H

#include <coins.h>
#include <external_signer.h>
#include <interfaces/handler.h>
#include <interfaces/init.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <util/result.h>
#include <util/translation.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

/** A wallet loader with no wallet: every wallet request is refused, nothing is listed. */
class NoWalletLoader : public interfaces::WalletLoader
{
public:
    void registerRpcs() override {}
    // This and load() report success without doing anything, so a start-up that asks them goes on
    // as if there were no wallets to open.
    bool verify() override { return true; }
    bool load() override { return true; }
    void start(CScheduler&) override {}
    void stop() override {}
    void setMockTime(int64_t) override {}
    void schedulerMockForward(std::chrono::seconds) override {}
    // The refusal is an error result, not an exception, so the caller takes its ordinary failure
    // path with "not faked" as the message.
    util::Result<std::unique_ptr<interfaces::Wallet>> createWallet(const std::string&, const SecureString&, uint64_t,
                                                                   std::vector<bilingual_str>&) override
    {
        return util::Error{UntranslatedText("not faked")};
    }
    util::Result<std::unique_ptr<interfaces::Wallet>> loadWallet(const std::string&, std::vector<bilingual_str>&) override
    {
        return util::Error{UntranslatedText("not faked")};
    }
    std::string getWalletDirectory() override { return {}; }
    util::Result<std::unique_ptr<interfaces::Wallet>> restoreWallet(const fs::path&, const std::string&, std::vector<bilingual_str>&, bool) override
    {
        return util::Error{UntranslatedText("not faked")};
    }
    util::Result<interfaces::WalletMigrationOutcome> migrateWallet(const std::string&, const SecureString&) override
    {
        return util::Error{UntranslatedText("not faked")};
    }
    bool isWalletEncrypted(const std::string&) override { return false; }
    std::vector<std::pair<std::string, std::string>> listWalletDirectory() override { return {}; }
    std::vector<std::unique_ptr<interfaces::Wallet>> listWallets() override { return {}; }
    // The callback is dropped, so no wallet is ever announced. The handler is a real object with
    // an empty clean-up, unlike the null handlers that FakeNode returns.
    std::unique_ptr<interfaces::Handler> handleLoadWallet(std::function<void(std::unique_ptr<interfaces::Wallet>)>) override
    {
        return interfaces::MakeCleanupHandler({});
    }
    wallet::WalletContext* context() override { return nullptr; }
};

// m_mutex guards the call list and the thread name, nothing else. The canned answers are plain
// members without a lock, so they must be set before another thread can use the node. Only some
// calls are recorded: those that go through record(), and runAppInitMain.
class FakeNode : public interfaces::Node
{
public:
    // Canned answers and behaviour, set before the GUI uses the node.
    bool init_result{true};
    // Copied to the caller by runAppInitMain after on_init_main has returned, and only if the
    // caller passed a pointer.
    interfaces::BlockAndHeaderTipInfo tips{};
    // Runs on the thread that called runAppInitMain, with m_mutex released. It may therefore block
    // at a Gate while the test reads calls(), or throw, in which case neither the tips nor
    // init_result reach the caller. An empty function is skipped.
    std::function<void()> on_init_main;
    // Called after runAppShutdown has been recorded, so a test can see that the shutdown began
    // while this still blocks.
    std::function<void()> on_shutdown;
    // The two texts differ, so a test can tell which of them the GUI shows.
    bilingual_str warnings{"warning text", "translated warning text"};
    int exit_status{0};
    // Atomic because it is read and written without m_mutex, possibly from different threads.
    std::atomic<bool> shutdown_requested{false};

    // Returns a copy made under the lock. A reference would be read while another thread may be
    // appending.
    std::vector<std::string> calls() const
    {
        const std::lock_guard lock{m_mutex};
        return m_calls;
    }
    size_t count(const std::string& call) const
    {
        const std::lock_guard lock{m_mutex};
        size_t n{0};
        // The comparison adds 1 for an exact match and 0 otherwise: with getWarnings,
        // startShutdown, getWarnings recorded, count("getWarnings") gives 2.
        for (const std::string& c : m_calls) n += c == call;
        return n;
    }
    /** The internal thread name the main initialisation ran under. */
    std::string init_thread_name() const
    {
        // Empty until runAppInitMain has been entered.
        const std::lock_guard lock{m_mutex};
        return m_init_thread_name;
    }

    void initLoggingFromArgs() override { record("initLoggingFromArgs"); }
    void applyParameterInteraction() override { record("applyParameterInteraction"); }
    bilingual_str getWarnings() override
    {
        record("getWarnings");
        return warnings;
    }
    // Not recorded, like the other plain answers below, so count() gives 0 for it however often it
    // is asked.
    int getExitStatus() override { return exit_status; }
    uint64_t logCategoryMask() override { return 0; }
    bool baseInitialize() override
    {
        record("baseInitialize");
        return true;
    }
    bool runAppInitMain(interfaces::BlockAndHeaderTipInfo* tip_info) override;
    void runAppShutdown() override
    {
        record("runAppShutdown");
        if (on_shutdown) on_shutdown();
    }
    void startShutdown() override
    {
        record("startShutdown");
        // Only the flag changes. Neither runAppShutdown nor on_shutdown is run from here; that is
        // left to the caller.
        shutdown_requested = true;
    }
    bool shutdownRequested() override { return shutdown_requested; }

    bool settingGivenOnCommandLine(const std::string&) override { return false; }
    // Always a null value: storeSetting reports success but keeps nothing, so a stored setting
    // cannot be read back.
    UniValue readSetting(const std::string&) override { return {}; }
    bool storeSetting(const std::string&, const UniValue&) override { return true; }
    void forceSettingValue(const std::string&, const UniValue&) override {}
    bool clearStoredSettings(std::vector<std::string>* /*errors*/) override { return true; }
    void setPortMapping(bool) override {}
    std::optional<Proxy> readProxySettings(Network) override { return std::nullopt; }
    size_t peerCount(ConnectionDirection) override { return 0; }
    // False with the argument left untouched, as in bannedList and bestHeaderTip, so the caller's
    // own initial values remain.
    bool collectPeerStats(NodesStats&) override { return false; }
    bool bannedList(banmap_t&) override { return false; }
    bool banSubnet(const CNetAddr&, int64_t) override { return false; }
    bool unbanSubnet(const CSubNet&) override { return false; }
    bool disconnectPeerByAddress(const CNetAddr&) override { return false; }
    bool disconnectPeerById(NodeId) override { return false; }
    std::vector<std::unique_ptr<interfaces::ExternalSigner>> externalSignerList() override { return {}; }
    int64_t bytesReceived() override { return 0; }
    int64_t bytesSent() override { return 0; }
    size_t mempoolTxCount() override { return 0; }
    size_t mempoolMemoryUsage() override { return 0; }
    size_t mempoolMemoryLimit() override { return 0; }
    bool bestHeaderTip(int&, int64_t&) override { return false; }
    // No tip at all; 0 would be the height of a genesis block.
    int chainTipHeight() override { return -1; }
    LocalAddressMap localAddressMap() override { return {}; }
    uint256 tipBlockHash() override { return {}; }
    int64_t tipBlockTime() override { return 0; }
    double syncProgress() override { return 0.0; }
    // The chain answers are separate constants and do not describe one consistent state: there is
    // no tip and no progress, yet no initial download either.
    bool inInitialBlockDownload() override { return false; }
    bool blocksLoading() override { return false; }
    void setNetworkEnabled(bool) override {}
    bool networkEnabled() override { return true; }
    CFeeRate dustRelayFeeRate() override { return CFeeRate{3000}; }
    UniValue runRpcCommand(const std::string&, const UniValue&, const std::string&) override { return {}; }
    std::vector<std::string> rpcCommandNames() override { return {}; }
    std::optional<Coin> unspentCoin(const COutPoint&) override { return std::nullopt; }
    // Throws where the other calls give an answer, so an unplanned broadcast cannot pass for a
    // result. A test that broadcasts overrides this.
    TransactionError submitTransaction(CTransactionRef, CAmount, std::string&) override { throw std::logic_error("not faked"); }
    /** The application's wallet controller asks it at start-up. */
    interfaces::WalletLoader& walletLoader() override { return m_no_wallets; }

    // The callback is dropped here and in the subscriptions below, so none of these notifications
    // ever arrives. The null handler may be held or reset, but not called through.
    std::unique_ptr<interfaces::Handler> onInitMessage(InitMessageFn) override { return nullptr; }
    std::unique_ptr<interfaces::Handler> onMessageBox(MessageBoxFn) override { return nullptr; }
    std::unique_ptr<interfaces::Handler> onQuestion(QuestionFn) override { return nullptr; }
    std::unique_ptr<interfaces::Handler> onProgress(ShowProgressFn) override { return nullptr; }
    std::unique_ptr<interfaces::Handler> onInitWallet(InitWalletFn) override { return nullptr; }
    std::unique_ptr<interfaces::Handler> onConnectionCountChanged(NotifyConnectionCountChangedFn) override { return nullptr; }
    std::unique_ptr<interfaces::Handler> onNetworkActiveChanged(NotifyNetworkActiveChangedFn) override { return nullptr; }
    std::unique_ptr<interfaces::Handler> onAlertsChanged(NotifyAlertsChangedFn) override { return nullptr; }
    std::unique_ptr<interfaces::Handler> onBanListChanged(NotifyBanListChangedFn) override { return nullptr; }
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(NotifyBlockTipFn) override { return nullptr; }
    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(NotifyHeaderTipFn) override { return nullptr; }

    node::NodeContext* context() override { return nullptr; }
    void setContext(node::NodeContext*) override {}
    std::string userAgent() override { return {}; }

private:
    // Takes m_mutex itself, and std::mutex is not recursive, so it must not be called with the
    // lock held. That is why runAppInitMain, which stores the thread name under the same lock,
    // appends to the list directly.
    void record(std::string call)
    {
        const std::lock_guard lock{m_mutex};
        m_calls.push_back(std::move(call));
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::string m_init_thread_name;
    // Owned by the node, so the reference from walletLoader() is valid only as long as the node
    // lives.
    NoWalletLoader m_no_wallets;
};

/** Hands a FakeNode to ZeltarApplication::attachNode; the application owns the node it makes. */
class FakeInit : public interfaces::Init
{
public:
    explicit FakeInit(std::unique_ptr<FakeNode> node) : m_node{std::move(node)} {}
    // Gives the node away, so a second call returns null. A test that wants to look at the node
    // later has to keep a plain pointer from before the hand-over, valid only while the new owner
    // keeps the node.
    std::unique_ptr<interfaces::Node> makeNode() override { return std::move(m_node); }

private:
    std::unique_ptr<FakeNode> m_node;
};

/** A gate a fake's job waits at until the test opens it. */
class Gate
{
public:
    void wait()
    {
        std::unique_lock lock{m_mutex};
        m_entered = true;
        m_cv.notify_all();
        // The mutex is released while waiting, so open() and entered() can take it. The condition
        // is checked first and after each wake-up: a gate already open lets the job straight
        // through, and a spurious wake-up does not.
        m_cv.wait(lock, [&] { return m_open; });
    }
    void open()
    {
        const std::lock_guard lock{m_mutex};
        m_open = true;
        m_cv.notify_all();
    }
    // Stays true after the job has passed, so it tells that the job reached the gate, not that it
    // is still waiting there.
    bool entered() const
    {
        const std::lock_guard lock{m_mutex};
        return m_entered;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open{false};
    bool m_entered{false};
};

#endif // ZELTAR_QT_TEST_FAKENODE_H
