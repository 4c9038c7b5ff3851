// The GUI's object for one loaded wallet: owns the wallet handle and the wallet's table models,
// relays the wallet's events onto the GUI thread, polls the balances without waiting for the
// wallet's lock, drives encryption and unlocking, and prepares, commits and fee-bumps payments.
// Made by the wallet controller, one per wallet; lives and is used on the GUI thread only (the
// event handlers run on the wallet's threads and only post to it).
#ifndef ZELTAR_QT_WALLETMODEL_H
#define ZELTAR_QT_WALLETMODEL_H

#include <consensus/amount.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <primitives/transaction_identifier.h>
#include <qt/sendcoinsrecipient.h>
#include <support/allocators/secure.h>
#include <uint256.h>
#include <wallet/wallet.h>

#include <util/result.h>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class AddressTableModel;
class ClientModel;
class OptionsModel;
class PendingTransaction;
class PlatformStyle;
class QTimer;
class RecentRequestsTableModel;
class TransactionTableModel;

namespace interfaces {
class Node;
} // namespace interfaces

namespace wallet {
class CCoinControl;
} // namespace wallet

class WalletModel : public QObject
{
    Q_OBJECT
public:
    /** The client model must outlive the model or be replaced through setClientModel first. */
    explicit WalletModel(std::unique_ptr<interfaces::Wallet> wallet, ClientModel& client_model, const PlatformStyle* platform_style,
                         QObject* parent = nullptr);
    ~WalletModel() override;

    /** The send dialog switches on these numbers. */
    enum StatusCode {
        OK = 0,
        InvalidAmount = 1,
        InvalidAddress = 2,
        AmountExceedsBalance = 3,
        DuplicateAddress = 4,
        TransactionCreationFailed = 5,
        AbsurdFee = 6,
    };

    enum EncryptionStatus {
        /** Private keys disabled, not encrypted. */
        NoKeys = 0,
        Unencrypted = 1,
        Locked = 2,
        Unlocked = 3,
    };

    struct SendCoinsReturn {
        SendCoinsReturn(StatusCode status_in = OK, QString reason_commit_failed = QString())
            : status{status_in}, reasonCommitFailed{std::move(reason_commit_failed)} {}
        StatusCode status;
        QString reasonCommitFailed;
    };

    /**
     * One operation's hold on an unlocked wallet: relocks at its end when it unlocked it. Exactly
     * one object carries that duty, so it is neither copied nor assigned.
     */
    class UnlockContext
    {
    public:
        UnlockContext(WalletModel* wallet, bool valid, bool relock);
        ~UnlockContext();
        UnlockContext(const UnlockContext&) = delete;
        UnlockContext& operator=(const UnlockContext&) = delete;

        bool isValid() const { return m_valid; }

    private:
        WalletModel* m_wallet;
        bool m_valid;
        bool m_relock;
    };

    OptionsModel* optionsModel() const { return m_options_model; }
    /** Null until the table model exists. */
    AddressTableModel* addressTableModel() const { return m_address_table_model; }
    TransactionTableModel* transactionTableModel() const { return m_transaction_table_model; }
    RecentRequestsTableModel* recentRequestsTableModel() const { return m_recent_requests_model; }

    EncryptionStatus encryptionStatus() const;
    /** The last polled balances; no wallet call. */
    interfaces::WalletBalances cachedBalances() const { return m_cached_balances; }
    /** The wallet's figure when coins are selected, else the cached spendable balance. */
    CAmount getAvailableBalance(const wallet::CCoinControl* control);
    bool validateAddress(const QString& address) const;

    SendCoinsReturn prepareTransaction(PendingTransaction& transaction, const wallet::CCoinControl& coin_control);
    /** False, with the error shown through message and nothing recorded, when the wallet could not store it or the pool refused it. */
    bool sendCoins(PendingTransaction& transaction);
    /** True with new_hash set when a replacement was committed, or true alone when its PSBT was copied. */
    bool bumpFee(Txid hash, Txid& new_hash);
    /** Shows the address on its external signer; every failure ends in a message box. */
    void displayAddress(std::string address) const;

    bool setWalletEncrypted(const SecureString& passphrase);
    /** Locking ignores the passphrase. */
    bool setWalletLocked(bool locked, const SecureString& passphrase = SecureString());
    /** Locks the wallet first. */
    bool changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase);
    /** Emits requireUnlock when the wallet is locked; its receivers may unlock it before this returns. */
    UnlockContext requestUnlock();
    /**
     * After an unlock: the wallet's scan of the blocks that passed while positions were left out runs
     * on a thread of its own, reporting through showProgress as any rescan; done gets its result on
     * the GUI thread unless context went first. A call while a scan runs waits for that scan's result.
     */
    void scanBlocksPassedWhileLocked(QObject* context, std::function<void(const util::Result<void>&)> done);
    bool scanRunning() const { return m_scan_thread.joinable(); }
    /** Asks the running scan to stop, also when it has not yet begun; it stays for the next unlock. */
    void requestScanStop();

    /** A new address table model becomes current; the previous one stays alive for views bound to it. */
    void refresh(bool pk_hash_only = false);

    /** False under -disablewallet. */
    static bool walletSupportEnabled();
    bool severalWalletsLoaded() const;
    /** Empty for the wallet with the empty name. */
    QString walletNameString() const;
    QString displayName() const;

    interfaces::Wallet& wallet() const { return *m_wallet; }
    interfaces::Node& node() const { return m_node; }
    /** Null after setClientModel(nullptr). */
    ClientModel* clientModel() const { return m_client_model; }
    /** Null stops the balance poll. */
    void setClientModel(ClientModel* client_model);
    /** The client model's best block; all zero without one. */
    uint256 lastBlockProcessed() const;

Q_SIGNALS:
    void balanceChanged(const interfaces::WalletBalances& balances);
    void encryptionStatusChanged();
    void requireUnlock();
    void message(const QString& title, const QString& message, unsigned int style);
    void coinsSent(WalletModel* wallet, SendCoinsRecipient recipient, QByteArray transaction);
    void showProgress(const QString& title, int nProgress);
    void unload();
    void canGetAddressesChanged();
    void timerTimeout();

public Q_SLOTS:
    /** Polls once at once, then every 250 ms. */
    void startPollBalance();
    /** Emits encryptionStatusChanged for every status but Unencrypted. */
    void updateStatus();
    /** Forces the next poll. */
    void updateTransaction();
    void updateAddressBook(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose, int status);
    void pollBalanceChanged();

private:
    void subscribeToCoreSignals();
    void unsubscribeFromCoreSignals();
    void checkBalanceChanged(const interfaces::WalletBalances& new_balances);
    void finishScan(const util::Result<void>& scanned);
    /** Stops a running scan (it stays for the next unlock) and waits for its thread. */
    void stopScan();

    std::unique_ptr<interfaces::Wallet> m_wallet;
    std::unique_ptr<interfaces::Handler> m_unload_handler;
    std::unique_ptr<interfaces::Handler> m_status_handler;
    std::unique_ptr<interfaces::Handler> m_address_book_handler;
    std::unique_ptr<interfaces::Handler> m_transaction_handler;
    std::unique_ptr<interfaces::Handler> m_progress_handler;
    std::unique_ptr<interfaces::Handler> m_can_get_addresses_handler;
    ClientModel* m_client_model;
    interfaces::Node& m_node;
    bool m_force_balance_check{false};
    OptionsModel* m_options_model;
    AddressTableModel* m_address_table_model{nullptr};
    TransactionTableModel* m_transaction_table_model{nullptr};
    RecentRequestsTableModel* m_recent_requests_model{nullptr};
    interfaces::WalletBalances m_cached_balances;
    QTimer* m_poll_timer;
    uint256 m_cached_last_update_tip;
    std::thread m_scan_thread;
    std::atomic<bool> m_scan_ended{false};
    /** GUI thread only: a stop was asked for the running scan. */
    bool m_scan_stop_requested{false};
    std::vector<std::pair<QPointer<QObject>, std::function<void(const util::Result<void>&)>>> m_scan_waiters;
};

#endif // ZELTAR_QT_WALLETMODEL_H
