// Wallets and a wallet loader for the splash screen tests: a loader that hands each registered callback
// new wallets from any thread, under its own lock as the real loader does, and wallets whose
// progress subscription can be fed by the test. Every other operation answers an empty value.
// The loader and every wallet may be used from any thread.
#ifndef ZELTAR_QT_TEST_SPLASHWALLETS_H
#define ZELTAR_QT_TEST_SPLASHWALLETS_H

#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <qt/test/fakenode.h>
#include <wallet/spend.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gui_test {

using namespace interfaces;

/** What a wallet shares with the test after the wallet itself is gone. */
struct SplashWalletState {
    // Held while progress_fn runs as well as while it is set or cleared. std::mutex is not
    // recursive, so a progress callback must not drop its own subscription or report again on the
    // same thread.
    std::mutex mutex;
    // One slot, empty until handleShowProgress fills it and empty again once its handler is
    // disconnected.
    std::function<void(const std::string&, int)> progress_fn;

    /** Reports progress to the subscriber, if any; its disconnect waits for a running report. */
    void reportProgress(const std::string& title, int progress)
    {
        const std::lock_guard lock{mutex};
        // Calling an empty std::function throws std::bad_function_call, so a report before
        // subscription or after disconnect has to be skipped here.
        if (progress_fn) progress_fn(title, progress);
    }
};

// A wallet handle that knows its name and its progress slot. The slot lives in a shared
// SplashWalletState, so the test can still report after the handle is destroyed, and each handle
// counts itself in its loader's live_handles.
class SplashWallet : public interfaces::Wallet
{
public:
    // live_handles is kept by reference and written again in the destructor, so the counter must
    // outlive the wallet.
    SplashWallet(std::string name, std::shared_ptr<SplashWalletState> state, std::atomic<int>& live_handles)
        : m_name{std::move(name)}, m_state{std::move(state)}, m_live_handles{live_handles}
    {
        ++m_live_handles;
    }
    // Handles may be destroyed on a thread other than the one that made them; the atomic counter
    // keeps the total right without a lock.
    ~SplashWallet() override { --m_live_handles; }

    // There is a single slot per state: a later subscription replaces the earlier callback, and
    // the cleanup of either handler empties the slot.
    std::unique_ptr<Handler> handleShowProgress(std::function<void(const std::string& title, int progress)> fn) override
    {
        {
            // The inner scope releases the mutex before the handler is built, so the lock covers
            // just the assignment.
            const std::lock_guard lock{m_state->mutex};
            m_state->progress_fn = std::move(fn);
        }
        // The lambda holds its own reference to the state and does not capture this, so the
        // handler can be disconnected after the wallet is gone.
        return MakeCleanupHandler([state = m_state] {
            const std::lock_guard lock{state->mutex};
            state->progress_fn = nullptr;
        });
    }

    // In the overrides below, {} is the value-initialised result: false, zero, an empty container
    // or a null pointer. Output parameters are not written, so a caller must set them beforehand
    // if it reads them afterwards.
    bool encryptWallet(const SecureString&) override { return {}; }
    bool isEncrypted() override { return {}; }
    bool lock() override { return {}; }
    bool unlock(const SecureString&) override { return {}; }
    bool isLocked() override { return {}; }
    bool changePassphrase(const SecureString&, const SecureString&) override { return {}; }
    util::Result<void> scanBlocksPassedWhileLocked() override { return {}; }
    void requestRescanAbort() override {}
    // util::Error{} makes this a failed result with an empty message, unlike the {} of the
    // Result<void> overrides that report success.
    util::Result<void> backupWallet(const std::string&) override { return util::Error{}; }
    std::string getWalletName() override { return m_name; }
    util::Result<CTxDestination> getNewDestination(OutputType, const std::string&) override { return util::Error{}; }
    bool getPubKey(const CScript&, const CKeyID&, CPubKey&) override { return {}; }
    MessageSigningResult signMessage(const std::string&, const PKHash&, std::string&) override { return {}; }
    bool isMineDestination(const CTxDestination&) override { return {}; }
    bool setAddressBookEntry(const CTxDestination&, const std::string&, const std::optional<wallet::AddressPurpose>&) override { return {}; }
    bool deleteAddressBookEntry(const CTxDestination&) override { return {}; }
    bool getAddressEntry(const CTxDestination&, std::string*, wallet::AddressPurpose*) override { return {}; }
    std::vector<WalletAddressEntry> getAddresses() override { return {}; }
    std::vector<std::string> listReceiveRequests() override { return {}; }
    bool storeReceiveRequest(const CTxDestination&, const std::string&, const std::string&) override { return {}; }
    util::Result<void> displayAddress(const CTxDestination&) override { return util::Error{}; }
    bool lockOutput(const COutPoint&, bool) override { return {}; }
    bool unlockOutput(const COutPoint&) override { return {}; }
    bool isOutputLocked(const COutPoint&) override { return {}; }
    void listLockedOutputs(std::vector<COutPoint>&) override {}
    util::Result<wallet::CreatedTransactionResult> createTransaction(const std::vector<wallet::CRecipient>&, const wallet::CCoinControl&, bool, std::optional<unsigned int>) override { return util::Error{}; }
    util::Result<void> commitTransaction(CTransactionRef, wallet::mapValue_t, WalletOrderForm) override { return {}; }
    bool canAbandonTransaction(const Txid&) override { return {}; }
    bool abandonTransaction(const Txid&) override { return {}; }
    bool canBumpTransaction(const Txid&) override { return {}; }
    bool createFeeBump(const Txid&, const wallet::CCoinControl&, std::vector<bilingual_str>&, CAmount&, CAmount&, CMutableTransaction&) override { return {}; }
    bool signFeeBump(CMutableTransaction&) override { return {}; }
    bool commitFeeBump(const Txid&, CMutableTransaction&&, std::vector<bilingual_str>&, Txid&) override { return {}; }
    CTransactionRef getTx(const Txid&) override { return {}; }
    WalletTxSummary getWalletTx(const Txid&) override { return {}; }
    std::set<WalletTxSummary, WalletTxSummaryByTxid> getWalletTxs() override { return {}; }
    bool tryGetTxStatus(const Txid&, WalletTxStatus&, int&, int64_t&) override { return {}; }
    WalletTxSummary getWalletTxWithStatus(const Txid&, WalletTxStatus&, WalletOrderForm&, bool&, int&) override { return {}; }
    // An empty optional means no error here, while the completeness flag and the transaction stay
    // as the caller passed them.
    std::optional<common::PSBTError> fillPsbt(std::optional<int>, bool, bool, size_t*, PartiallySignedTransaction&, bool&) override { return {}; }
    WalletBalances getBalances() override { return {}; }
    bool tryGetBalances(WalletBalances&, uint256&) override { return {}; }
    CAmount getBalance() override { return {}; }
    CAmount getAvailableBalance(const wallet::CCoinControl&) override { return {}; }
    bool inputIsMine(const CTxIn&) override { return {}; }
    bool outputIsMine(const CTxOut&) override { return {}; }
    CAmount getDebit(const CTxIn&) override { return {}; }
    CAmount getCredit(const CTxOut&) override { return {}; }
    std::map<CTxDestination, std::vector<std::pair<COutPoint, WalletTxOutput>>> listCoinsByAddress() override { return {}; }
    std::vector<WalletTxOutput> getOutputs(const std::vector<COutPoint>&) override { return {}; }
    CAmount getRequiredFee(unsigned int) override { return {}; }
    CAmount getMinimumFee(unsigned int, const wallet::CCoinControl&, int*, FeeReason*) override { return {}; }
    unsigned int getConfirmationTarget() override { return {}; }
    bool hasHdKeys() override { return {}; }
    bool canGetAddresses() override { return {}; }
    bool privateKeysDisabled() override { return {}; }
    bool canMakeTaprootAddresses() override { return {}; }
    bool hasExternalSigner() override { return {}; }
    OutputType getDefaultAddressType() override { return {}; }
    CAmount getMaxTxFeeSetting() override { return {}; }
    void removeWallet() override {}
    // This and the subscriptions below drop the callback and return a null handler, so a caller
    // must test the pointer before it disconnects through it.
    std::unique_ptr<Handler> handleUnload(std::function<void()>) override { return {}; }
    std::unique_ptr<Handler> handleStatusChanged(std::function<void()>) override { return {}; }
    std::unique_ptr<Handler> handleAddressBookChanged(std::function<void(const CTxDestination& dest, const std::string& label, bool is_mine, wallet::AddressPurpose purpose, ChangeType status)>) override { return {}; }
    std::unique_ptr<Handler> handleTransactionChanged(std::function<void(const Txid& txid, ChangeType status)>) override { return {}; }
    std::unique_ptr<Handler> handleCanGetAddressesChanged(std::function<void()>) override { return {}; }
    wallet::CWallet* wallet() override { return {}; }

private:
    std::string m_name;
    // Shared with the test and with the progress handler; the last holder frees it.
    std::shared_ptr<SplashWalletState> m_state;
    std::atomic<int>& m_live_handles;
};

// Keeps the load callbacks in a list and lets the test play the part of a wallet being loaded. The
// loader must outlive its wallets, which refer to live_handles, and its load handlers, which erase
// from its list.
class SplashWalletLoader : public NoWalletLoader
{
public:
    /** Wallet handles alive now, the loader's own and those handed out. */
    std::atomic<int> live_handles{0};

    /** Runs every registered callback with a new wallet of that name, under the loader's lock. */
    std::shared_ptr<SplashWalletState> announceWallet(const std::string& name)
    {
        // One state serves the whole announcement: with two callbacks registered, both wallets
        // share one progress slot, and the later progress subscription takes it over.
        auto state{std::make_shared<SplashWalletState>()};
        // Held until all callbacks have returned. A callback must therefore not subscribe,
        // disconnect or call subscriptions() on this thread, and must not wait for another thread
        // that does.
        const std::lock_guard lock{m_mutex};
        // Each callback owns the wallet it gets. Two callbacks that keep theirs raise live_handles
        // by 2, one that drops its wallet brings the count back down, and with no callbacks no
        // wallet is made.
        for (const auto& fn : m_load_fns) fn(std::make_unique<SplashWallet>(name, state, live_handles));
        // Returned even when nobody was subscribed; reportProgress on it then does nothing.
        return state;
    }
    // Lets a test see whether load handlers were registered or released; it blocks while an
    // announcement is running.
    size_t subscriptions() const
    {
        const std::lock_guard lock{m_mutex};
        return m_load_fns.size();
    }

    std::unique_ptr<Handler> handleLoadWallet(std::function<void(std::unique_ptr<interfaces::Wallet> wallet)> fn) override
    {
        const std::lock_guard lock{m_mutex};
        // A std::list iterator stays valid while other entries are added or erased, so each
        // handler can keep the position of its own callback.
        const auto entry{m_load_fns.insert(m_load_fns.end(), std::move(fn))};
        // The lambda captures the loader itself, so the handler has to be disconnected or
        // destroyed before the loader is.
        return MakeCleanupHandler([this, entry] {
            // Disconnecting waits for a running announcement, so once it returns the callback is
            // not running and will not be called again.
            const std::lock_guard erase_lock{m_mutex};
            m_load_fns.erase(entry);
        });
    }

private:
    // Mutable so that the const subscriptions() can lock it; it guards m_load_fns.
    mutable std::mutex m_mutex;
    std::list<std::function<void(std::unique_ptr<interfaces::Wallet>)>> m_load_fns;
};

} // namespace gui_test

#endif // ZELTAR_QT_TEST_SPLASHWALLETS_H
