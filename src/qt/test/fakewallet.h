// A wallet handle for the GUI tests: every slot records its call and gives an answer the test
// set; the six event registrations keep their callbacks until their handlers go, and the test
// raises them from a thread of its own. Answers are set on the test's thread before the GUI
// asks; the call record and the registrations are guarded, as events come from other threads.
#ifndef ZELTAR_QT_TEST_FAKEWALLET_H
#define ZELTAR_QT_TEST_FAKEWALLET_H

#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <psbt.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

/** The six registrations, shared so that a test can still raise events once the handle is gone. */
class FakeWalletEvents
{
public:
    using AddressBookFn = std::function<void(const CTxDestination&, const std::string&, bool, wallet::AddressPurpose, ChangeType)>;

    /** The registrations in the order made, including those gone since. */
    std::vector<std::string> order() const
    {
        const std::lock_guard lock{m_mutex};
        return m_order;
    }
    // Counts registrations whose handlers still exist. One lock covers all six sizes, so the sum
    // belongs to a single moment; after two registrations and the end of one handler it gives 1,
    // while order() still lists both.
    size_t live() const
    {
        const std::lock_guard lock{m_mutex};
        return m_unload.size() + m_progress.size() + m_status.size() + m_address_book.size() + m_transaction.size() + m_can_get_addresses.size();
    }

    // Raise an event on the calling thread, as a wallet thread would.
    void fireUnload() { fire(m_unload); }
    void fireShowProgress(const std::string& title, int progress) { fire(m_progress, title, progress); }
    void fireStatusChanged() { fire(m_status); }
    void fireAddressBookChanged(const CTxDestination& dest, const std::string& label, bool is_mine, wallet::AddressPurpose purpose, ChangeType status)
    {
        fire(m_address_book, dest, label, is_mine, purpose, status);
    }
    void fireTransactionChanged(const Txid& txid, ChangeType status) { fire(m_transaction, txid, status); }
    void fireCanGetAddressesChanged() { fire(m_can_get_addresses); }
    // The arguments are placeholders, so this shows whether callbacks arrive, not what they make
    // of real data. Each event takes the lock afresh, so a callback of an earlier one may drop a
    // registration before a later one is raised.
    void fireAll()
    {
        fireUnload();
        fireStatusChanged();
        fireAddressBookChanged(CNoDestination{}, "", false, wallet::AddressPurpose::Receive, CT_NEW);
        fireTransactionChanged(Txid{}, CT_NEW);
        fireShowProgress("", 1);
        fireCanGetAddressesChanged();
    }

    std::unique_ptr<interfaces::Handler> unload(std::function<void()> fn) { return subscribe("handleUnload", m_unload, std::move(fn)); }
    std::unique_ptr<interfaces::Handler> progress(std::function<void(const std::string&, int)> fn)
    {
        return subscribe("handleShowProgress", m_progress, std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> status(std::function<void()> fn) { return subscribe("handleStatusChanged", m_status, std::move(fn)); }
    std::unique_ptr<interfaces::Handler> addressBook(AddressBookFn fn) { return subscribe("handleAddressBookChanged", m_address_book, std::move(fn)); }
    std::unique_ptr<interfaces::Handler> transaction(std::function<void(const Txid&, ChangeType)> fn)
    {
        return subscribe("handleTransactionChanged", m_transaction, std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> canGetAddresses(std::function<void()> fn)
    {
        return subscribe("handleCanGetAddressesChanged", m_can_get_addresses, std::move(fn));
    }

private:
    // Common path of the six registrations. The returned handler runs the cleanup when it is
    // destroyed, which takes the callback out of its map. The cleanup holds a plain pointer to
    // this object and a reference to the map, so this object has to outlive the handlers; a test
    // that destroys the wallet before them must hold on to events().
    template <typename Fn>
    std::unique_ptr<interfaces::Handler> subscribe(const char* kind, std::map<int, Fn>& slots, Fn fn)
    {
        const std::lock_guard lock{m_mutex};
        // One counter serves all six maps and no id is used twice, so a late cleanup can only
        // erase its own entry. With id 0 for an unload and 1 for a status registration, ending the
        // second erases key 1 from m_status alone.
        const int id{m_next_id++};
        slots.emplace(id, std::move(fn));
        m_order.emplace_back(kind);
        return interfaces::MakeCleanupHandler([this, &slots, id] {
            const std::lock_guard unsubscribe_lock{m_mutex};
            slots.erase(id);
        });
    }
    // Copies the callbacks under the lock and runs them after releasing it. A std::mutex must not
    // be locked twice by one thread, so this is what lets a callback register, end a handler or
    // ask live(). It also means that a callback whose handler goes after the copy was made still
    // runs in this round.
    template <typename Fn, typename... Args>
    void fire(std::map<int, Fn>& slots, const Args&... args)
    {
        std::vector<Fn> live;
        {
            const std::lock_guard lock{m_mutex};
            // The map is keyed by rising ids, so callbacks run in the order they were registered.
            for (const auto& [id, fn] : slots) live.push_back(fn);
        }
        for (const Fn& fn : live) fn(args...);
    }

    // Guards m_order, m_next_id and the six maps; mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_order;
    int m_next_id{0};
    std::map<int, std::function<void()>> m_unload;
    std::map<int, std::function<void(const std::string&, int)>> m_progress;
    std::map<int, std::function<void()>> m_status;
    std::map<int, AddressBookFn> m_address_book;
    std::map<int, std::function<void(const Txid&, ChangeType)>> m_transaction;
    std::map<int, std::function<void()>> m_can_get_addresses;
};

// Answers are read from the fields at each call, so a change holds from the next call on. Methods
// with no field behind them give a fixed reply. Every call except the event registrations is
// recorded by name, even when it is refused, so count() tells how often the GUI asked and not how
// often it succeeded.
class FakeWallet : public interfaces::Wallet
{
public:
    using CreateFn = std::function<util::Result<wallet::CreatedTransactionResult>(const std::vector<wallet::CRecipient>& recipients,
                                                                                  const wallet::CCoinControl& coin_control, bool sign)>;

    // Answers.
    std::string name{"fake"};
    // Together with locked this models three states: no encryption, encrypted and open, encrypted
    // and locked. isLocked answers true only when both are set, so locked alone leaves it false.
    bool encrypted{false};
    bool locked{false};
    bool private_keys_disabled{false};
    bool external_signer{false};
    /** The passphrase unlock accepts. */
    SecureString passphrase{"secret"};
    bool change_passphrase_result{true};
    /** Runs as the scan after an unlock, on the caller's thread; without it the scan finds nothing to do. */
    std::function<util::Result<void>()> on_scan;
    /** Set by requestRescanAbort; a scan that models the wallet's clears it as it begins. */
    std::atomic<bool> abort_requested{false};
    interfaces::WalletBalances balances;
    uint256 last_processed_block;
    /** tryGetBalances answers false while set, as while another thread holds the wallet. */
    bool busy{false};
    /** Runs inside tryGetBalances first; may throw. */
    std::function<void()> on_try_get_balances;
    CAmount selected_coins_balance{0};
    CAmount max_tx_fee{1'000'000};
    /** Builds the answer of createTransaction; without it creation fails. */
    CreateFn on_create;
    /** Runs inside commitTransaction; may throw as a failing commit does. */
    std::function<void(const CTransactionRef&)> on_commit;
    /** The pool's reason when set: commitTransaction refuses, as for a conflict, and keeps nothing. */
    std::optional<std::string> commit_refusal;
    struct AddressEntry {
        std::string label;
        wallet::AddressPurpose purpose;
    };
    // Both an answer and a record: setAddressBookEntry and deleteAddressBookEntry change it, and
    // getAddressEntry reads it back. getAddresses does not consult it and stays empty.
    std::map<CTxDestination, AddressEntry> address_book;
    // False fails createFeeBump, which then leaves the caller's fees and transaction as they were.
    // create_bump_errors is handed over either way, replacing what the caller had in its list.
    bool create_bump_result{true};
    std::vector<bilingual_str> create_bump_errors;
    // With the defaults a bump raises the fee by 1500, from 1000 to 2500.
    CAmount bump_old_fee{1000};
    CAmount bump_new_fee{2500};
    CMutableTransaction bump_tx;
    bool sign_bump_result{true};
    bool commit_bump_result{true};
    std::vector<bilingual_str> commit_bump_errors;
    Txid bumped_txid;
    std::optional<common::PSBTError> fill_psbt_error;
    bool fill_psbt_complete{false};
    /** The answer of displayAddress; may throw. */
    std::function<util::Result<void>(const CTxDestination&)> on_display_address;

    // What the GUI did.
    struct Commit {
        CTransactionRef tx;
        wallet::mapValue_t values;
        interfaces::WalletOrderForm order_form;
    };
    // Accepted commits only: one that is refused, or during which on_commit throws, adds nothing
    // here though its call is still counted.
    std::vector<Commit> commits;
    struct AddressBookWrite {
        CTxDestination dest;
        std::string label;
        std::optional<wallet::AddressPurpose> purpose;
    };
    std::vector<AddressBookWrite> address_book_writes;
    struct CreateRequest {
        std::vector<wallet::CRecipient> recipients;
        bool sign{false};
        std::optional<unsigned int> change_position;
    };
    std::vector<CreateRequest> create_requests;
    struct FillRequest {
        bool sign{false};
        bool derivations{false};
        bool with_sighash{false};
    };
    std::vector<FillRequest> fill_requests;

    // Names in the order of the calls, copied under the lock. Event registrations are not among
    // them; subscriptionOrder() has those.
    std::vector<std::string> calls() const
    {
        const std::lock_guard lock{m_mutex};
        return m_calls;
    }
    size_t count(const std::string& call) const
    {
        const std::lock_guard lock{m_mutex};
        return static_cast<size_t>(std::count(m_calls.begin(), m_calls.end(), call));
    }
    // Forgets the names only. commits, create_requests and the other lists, and the order of
    // registrations, keep their contents.
    void clearCalls()
    {
        const std::lock_guard lock{m_mutex};
        m_calls.clear();
    }
    /** Outlives the handle when the test keeps it. */
    std::shared_ptr<FakeWalletEvents> events() const { return m_events; }
    std::vector<std::string> subscriptionOrder() const { return m_events->order(); }
    size_t liveSubscriptions() const { return m_events->live(); }
    void fireUnload() { m_events->fireUnload(); }
    void fireShowProgress(const std::string& title, int progress) { m_events->fireShowProgress(title, progress); }
    void fireStatusChanged() { m_events->fireStatusChanged(); }
    void fireAddressBookChanged(const CTxDestination& dest, const std::string& label, bool is_mine, wallet::AddressPurpose purpose, ChangeType status)
    {
        m_events->fireAddressBookChanged(dest, label, is_mine, purpose, status);
    }
    void fireTransactionChanged(const Txid& txid, ChangeType status) { m_events->fireTransactionChanged(txid, status); }
    void fireCanGetAddressesChanged() { m_events->fireCanGetAddressesChanged(); }
    /** Runs fn on a new thread and waits for it. */
    static void OnWalletThread(const std::function<void()>& fn)
    {
        // The caller blocks in join, so fn must not wait for work that the calling thread has to
        // do. An exception leaving fn would end the program, as with any std::thread.
        std::thread thread{fn};
        thread.join();
    }

    // Leaves the wallet locked under the new passphrase, so an unlock has to follow before
    // isLocked answers false. A second call is refused and keeps the first passphrase.
    bool encryptWallet(const SecureString& new_passphrase) override
    {
        record("encryptWallet");
        if (encrypted) return false;
        encrypted = true;
        locked = true;
        passphrase = new_passphrase;
        return true;
    }
    bool isEncrypted() override { return answer("isEncrypted", encrypted); }
    bool lock() override
    {
        record("lock");
        if (!encrypted) return false;
        locked = true;
        return true;
    }
    // Does not start the scan itself; scanBlocksPassedWhileLocked is a separate call. A wrong
    // passphrase changes nothing, so a wallet that was already open stays open although the answer
    // is false.
    bool unlock(const SecureString& given) override
    {
        record("unlock");
        if (!encrypted || given != passphrase) return false;
        locked = false;
        return true;
    }
    bool isLocked() override { return answer("isLocked", encrypted && locked); }
    bool changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase) override
    {
        record("changePassphrase");
        // Either reason to refuse leaves the passphrase as it was. After a change from "secret" to
        // "new", unlock accepts only "new"; the lock state is not touched.
        if (!change_passphrase_result || old_passphrase != passphrase) return false;
        passphrase = new_passphrase;
        return true;
    }
    util::Result<void> scanBlocksPassedWhileLocked() override
    {
        record("scanBlocksPassedWhileLocked");
        return on_scan ? on_scan() : util::Result<void>{};
    }
    void requestRescanAbort() override
    {
        record("requestRescanAbort");
        abort_requested = true;
    }
    util::Result<void> backupWallet(const std::string&) override
    {
        // The fixed false is recorded and then leads to the error, so callers see a failed backup
        // each time.
        if (answer("backupWallet", false)) return {};
        return util::Error{UntranslatedText("the copy could not be written")};
    }
    std::string getWalletName() override { return answer("getWalletName", name); }
    util::Result<CTxDestination> getNewDestination(OutputType, const std::string&) override
    {
        record("getNewDestination");
        return util::Error{UntranslatedText("not faked")};
    }
    bool getPubKey(const CScript&, const CKeyID&, CPubKey&) override { return answer("getPubKey", false); }
    MessageSigningResult signMessage(const std::string&, const PKHash&, std::string&) override
    {
        record("signMessage");
        return MessageSigningResult::SigningFailed;
    }
    bool isMineDestination(const CTxDestination&) override { return answer("isMineDestination", false); }
    // Updates the stored entry as well as the list of writes, so getAddressEntry sees the change
    // at once. No event is raised; a test that needs one calls fireAddressBookChanged.
    bool setAddressBookEntry(const CTxDestination& dest, const std::string& label, const std::optional<wallet::AddressPurpose>& purpose) override
    {
        record("setAddressBookEntry");
        address_book_writes.push_back({dest, label, purpose});
        auto it{address_book.find(dest)};
        if (it == address_book.end()) {
            // A new address given without a purpose is stored as Send, while the write noted above
            // keeps the purpose empty.
            address_book.emplace(dest, AddressEntry{label, purpose.value_or(wallet::AddressPurpose::Send)});
        } else {
            it->second.label = label;
            // Relabelling without a purpose keeps the stored one: a Receive entry written with
            // label "b" and no purpose stays Receive.
            if (purpose) it->second.purpose = *purpose;
        }
        return true;
    }
    // The argument is evaluated first, so the entry is gone before the call is recorded. erase
    // gives 1 or 0 here, so the answer is false for an unknown address.
    bool deleteAddressBookEntry(const CTxDestination& dest) override { return answer("deleteAddressBookEntry", address_book.erase(dest) > 0); }
    bool getAddressEntry(const CTxDestination& dest, std::string* label, wallet::AddressPurpose* purpose) override
    {
        record("getAddressEntry");
        const auto it{address_book.find(dest)};
        if (it == address_book.end()) return false;
        // Either pointer may be null, when the caller wants only the other value or just to know
        // whether the entry exists.
        if (label) *label = it->second.label;
        if (purpose) *purpose = it->second.purpose;
        return true;
    }
    std::vector<interfaces::WalletAddressEntry> getAddresses() override { return answer("getAddresses", std::vector<interfaces::WalletAddressEntry>{}); }
    std::vector<std::string> listReceiveRequests() override { return answer("listReceiveRequests", std::vector<std::string>{}); }
    bool storeReceiveRequest(const CTxDestination&, const std::string&, const std::string&) override { return answer("storeReceiveRequest", false); }
    util::Result<void> displayAddress(const CTxDestination& dest) override
    {
        record("displayAddress");
        if (on_display_address) return on_display_address(dest);
        return {};
    }
    bool lockOutput(const COutPoint&, bool) override { return answer("lockOutput", false); }
    bool unlockOutput(const COutPoint&) override { return answer("unlockOutput", false); }
    bool isOutputLocked(const COutPoint&) override { return answer("isOutputLocked", false); }
    void listLockedOutputs(std::vector<COutPoint>&) override { record("listLockedOutputs"); }
    util::Result<wallet::CreatedTransactionResult> createTransaction(const std::vector<wallet::CRecipient>& recipients,
                                                                     const wallet::CCoinControl& coin_control, bool sign,
                                                                     std::optional<unsigned int> change_position) override
    {
        record("createTransaction");
        // Kept before the outcome is known, so failed creations are listed too. The coin control
        // is not kept; on_create has to look at it.
        create_requests.push_back({recipients, sign, change_position});
        if (!on_create) return util::Error{UntranslatedText("not faked")};
        return on_create(recipients, coin_control, sign);
    }
    util::Result<void> commitTransaction(CTransactionRef tx, wallet::mapValue_t values, interfaces::WalletOrderForm order_form) override
    {
        record("commitTransaction");
        // Runs before the refusal is checked, so it sees refused transactions as well, and it may
        // set commit_refusal for this very commit. If it throws, neither the refusal nor the
        // record below is reached.
        if (on_commit) on_commit(tx);
        if (commit_refusal) return util::Error{UntranslatedText(*commit_refusal)};
        commits.push_back({std::move(tx), std::move(values), std::move(order_form)});
        return {};
    }
    bool canAbandonTransaction(const Txid&) override { return answer("canAbandonTransaction", false); }
    bool abandonTransaction(const Txid&) override { return answer("abandonTransaction", false); }
    bool canBumpTransaction(const Txid&) override { return answer("canBumpTransaction", false); }
    bool createFeeBump(const Txid&, const wallet::CCoinControl& coin_control, std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                       CMutableTransaction& mtx) override
    {
        record("createFeeBump");
        bump_replaceable = coin_control.m_replaceable;
        errors = create_bump_errors;
        if (!create_bump_result) return false;
        old_fee = bump_old_fee;
        new_fee = bump_new_fee;
        mtx = bump_tx;
        return true;
    }
    bool signFeeBump(CMutableTransaction&) override { return answer("signFeeBump", sign_bump_result); }
    // Separate from commitTransaction: a committed bump does not appear in commits. new_txid is
    // written only on success, errors in both cases.
    bool commitFeeBump(const Txid&, CMutableTransaction&&, std::vector<bilingual_str>& errors, Txid& new_txid) override
    {
        record("commitFeeBump");
        errors = commit_bump_errors;
        if (!commit_bump_result) return false;
        new_txid = bumped_txid;
        return true;
    }
    // T becomes std::nullptr_t here and the result converts to an empty transaction reference, so
    // every txid is unknown.
    CTransactionRef getTx(const Txid&) override { return answer("getTx", nullptr); }
    interfaces::WalletTxSummary getWalletTx(const Txid&) override { return answer("getWalletTx", interfaces::WalletTxSummary{}); }
    std::set<interfaces::WalletTxSummary, interfaces::WalletTxSummaryByTxid> getWalletTxs() override
    {
        record("getWalletTxs");
        return {};
    }
    bool tryGetTxStatus(const Txid&, interfaces::WalletTxStatus&, int&, int64_t&) override { return answer("tryGetTxStatus", false); }
    interfaces::WalletTxSummary getWalletTxWithStatus(const Txid&, interfaces::WalletTxStatus&, interfaces::WalletOrderForm&, bool&, int&) override
    {
        record("getWalletTxWithStatus");
        return {};
    }
    std::optional<common::PSBTError> fillPsbt(std::optional<int> sighash_type, bool sign, bool derivations, size_t*, PartiallySignedTransaction&,
                                              bool& complete) override
    {
        record("fillPsbt");
        fill_requests.push_back({sign, derivations, sighash_type.has_value()});
        // Set even when fill_psbt_error holds an error. The transaction and the size_t counter are
        // not touched, so a caller finds in them what it passed in.
        complete = fill_psbt_complete;
        return fill_psbt_error;
    }
    interfaces::WalletBalances getBalances() override { return answer("getBalances", balances); }
    bool tryGetBalances(interfaces::WalletBalances& out, uint256& block_hash) override
    {
        record("tryGetBalances");
        // Comes before the busy check, so it may set busy or change balances for this very call.
        // When it throws, or when busy refuses, out and block_hash stay unwritten.
        if (on_try_get_balances) on_try_get_balances();
        if (busy) return false;
        out = balances;
        block_hash = last_processed_block;
        return true;
    }
    CAmount getBalance() override { return answer("getBalance", balances.balance); }
    CAmount getAvailableBalance(const wallet::CCoinControl&) override { return answer("getAvailableBalance", selected_coins_balance); }
    bool inputIsMine(const CTxIn&) override { return answer("inputIsMine", false); }
    bool outputIsMine(const CTxOut&) override { return answer("outputIsMine", false); }
    CAmount getDebit(const CTxIn&) override { return answer("getDebit", 0); }
    CAmount getCredit(const CTxOut&) override { return answer("getCredit", 0); }
    std::map<CTxDestination, std::vector<std::pair<COutPoint, interfaces::WalletTxOutput>>> listCoinsByAddress() override
    {
        record("listCoinsByAddress");
        return {};
    }
    std::vector<interfaces::WalletTxOutput> getOutputs(const std::vector<COutPoint>& outpoints) override
    {
        record("getOutputs");
        // One default entry per outpoint, so the result lines up with the request: three outpoints
        // give three entries, none give an empty vector.
        return std::vector<interfaces::WalletTxOutput>(outpoints.size());
    }
    CAmount getRequiredFee(unsigned int) override { return answer("getRequiredFee", 0); }
    CAmount getMinimumFee(unsigned int, const wallet::CCoinControl&, int*, FeeReason*) override { return answer("getMinimumFee", 0); }
    unsigned int getConfirmationTarget() override { return answer("getConfirmationTarget", 6); }
    bool hasHdKeys() override { return answer("hasHdKeys", true); }
    bool canGetAddresses() override { return answer("canGetAddresses", true); }
    bool privateKeysDisabled() override { return answer("privateKeysDisabled", private_keys_disabled); }
    bool canMakeTaprootAddresses() override { return answer("canMakeTaprootAddresses", false); }
    bool hasExternalSigner() override { return answer("hasExternalSigner", external_signer); }
    OutputType getDefaultAddressType() override { return answer("getDefaultAddressType", OutputType::BECH32); }
    CAmount getMaxTxFeeSetting() override { return answer("getMaxTxFeeSetting", max_tx_fee); }
    void removeWallet() override { record("removeWallet"); }
    // This and the registrations below skip m_calls and go to the events object, which names them
    // in subscriptionOrder(). The caller owns the handler, and dropping it ends the registration.
    std::unique_ptr<interfaces::Handler> handleUnload(std::function<void()> fn) override { return m_events->unload(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleShowProgress(std::function<void(const std::string&, int)> fn) override
    {
        return m_events->progress(std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> handleStatusChanged(std::function<void()> fn) override { return m_events->status(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleAddressBookChanged(FakeWalletEvents::AddressBookFn fn) override
    {
        return m_events->addressBook(std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> handleTransactionChanged(std::function<void(const Txid&, ChangeType)> fn) override
    {
        return m_events->transaction(std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> handleCanGetAddressesChanged(std::function<void()> fn) override
    {
        return m_events->canGetAddresses(std::move(fn));
    }
    wallet::CWallet* wallet() override { return answer("wallet", nullptr); }

    /** What the last createFeeBump was given as its replaceable option. */
    std::optional<bool> bump_replaceable;

private:
    // Holds the lock for the append alone, so callbacks such as on_scan run without it and may
    // call back into this object.
    void record(const char* call)
    {
        const std::lock_guard lock{m_mutex};
        m_calls.emplace_back(call);
    }
    // T is deduced from the value, which is worked out before the name is recorded. It converts to
    // the method's own return type afterwards: a 0 is an int here and becomes a CAmount in
    // getDebit.
    template <typename T>
    T answer(const char* call, T value)
    {
        record(call);
        return value;
    }

    // Guards m_calls only. The answers and the lists of requests are outside it, so the test reads
    // those lists when no other thread is calling in.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    // Never null and never replaced, so the forwarding methods use it unchecked.
    std::shared_ptr<FakeWalletEvents> m_events{std::make_shared<FakeWalletEvents>()};
};

#endif // ZELTAR_QT_TEST_FAKEWALLET_H
