// The wallet model's event relay, balance poll, encryption state, unlocking and small queries.
// Sending and fee bumping are in walletmodel_send.cpp.
#include <qt/walletmodel.h>

#include <common/args.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/transactiontablemodel.h>
#include <qt/recentrequeststablemodel.h>
#include <util/result.h>
#include <util/threadnames.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>

#include <QDebug>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>

#include <cassert>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

namespace {

constexpr int POLL_INTERVAL_MS{250};

// The handlers run on whichever thread raised the event and only post to the model.
void NotifyUnload(WalletModel* model)
{
    qDebug() << "NotifyUnload";
    const bool invoked{QMetaObject::invokeMethod(model, "unload")};
    assert(invoked);
    (void)invoked;
}

void NotifyKeyStoreStatusChanged(WalletModel* model)
{
    qDebug() << "NotifyKeyStoreStatusChanged";
    const bool invoked{QMetaObject::invokeMethod(model, "updateStatus", Qt::QueuedConnection)};
    assert(invoked);
    (void)invoked;
}

void NotifyAddressBookChanged(WalletModel* model, const CTxDestination& dest, const std::string& label_utf8, bool is_mine,
                              wallet::AddressPurpose purpose, ChangeType status)
{
    const QString address{QString::fromStdString(EncodeDestination(dest))};
    const QString label{QString::fromStdString(label_utf8)};
    qDebug() << QString("NotifyAddressBookChanged: " + address + " " + label + " isMine=" + QString::number(is_mine) +
                        " purpose=" + QString::number(static_cast<int>(purpose)) + " status=" + QString::number(static_cast<int>(status)));
    const bool invoked{QMetaObject::invokeMethod(model, "updateAddressBook", Q_ARG(QString, address), Q_ARG(QString, label), Q_ARG(bool, is_mine),
                                                 Q_ARG(wallet::AddressPurpose, purpose), Q_ARG(int, static_cast<int>(status)))};
    assert(invoked);
    (void)invoked;
}

void NotifyTransactionChanged(WalletModel* model)
{
    const bool invoked{QMetaObject::invokeMethod(model, "updateTransaction", Qt::QueuedConnection)};
    assert(invoked);
    (void)invoked;
}

void ShowProgress(WalletModel* model, const std::string& title, int progress)
{
    const bool invoked{QMetaObject::invokeMethod(model, "showProgress", Qt::QueuedConnection, Q_ARG(QString, QString::fromStdString(title)),
                                                 Q_ARG(int, progress))};
    assert(invoked);
    (void)invoked;
}

void NotifyCanGetAddressesChanged(WalletModel* model)
{
    const bool invoked{QMetaObject::invokeMethod(model, "canGetAddressesChanged")};
    assert(invoked);
    (void)invoked;
}

} // namespace

WalletModel::WalletModel(std::unique_ptr<interfaces::Wallet> wallet, ClientModel& client_model, const PlatformStyle* platform_style, QObject* parent)
    : QObject(parent), m_wallet{std::move(wallet)}, m_client_model{&client_model}, m_node{client_model.node()},
      m_options_model{client_model.optionsModel()}, m_poll_timer{new QTimer(this)}
{
    // Queued calls and connections carry these by name.
    qRegisterMetaType<wallet::AddressPurpose>("wallet::AddressPurpose");
    qRegisterMetaType<interfaces::WalletBalances>("interfaces::WalletBalances");
    qRegisterMetaType<SendCoinsRecipient>("SendCoinsRecipient");
    // The wallet model owns its three table models: address book, transactions, payment requests.
    m_address_table_model = new AddressTableModel(this);
    m_transaction_table_model = new TransactionTableModel(platform_style, this);
    m_recent_requests_model = new RecentRequestsTableModel(this);
    subscribeToCoreSignals();
    // A scan forgets a stop request made before it began, and it reports its start right after:
    // a stop asked for before then is asked again, unless the start is another scan's, after ours.
    connect(this, &WalletModel::showProgress, this, [this](const QString&, int progress) {
        if (progress == 0 && m_scan_stop_requested && !m_scan_ended) m_wallet->requestRescanAbort();
    });
}

WalletModel::~WalletModel()
{
    // The scan reports through the handlers and uses the wallet's handle: it ends first.
    stopScan();
    unsubscribeFromCoreSignals();
    // Its wallet registrations must go while the wallet handle still exists: children die after the members.
    delete m_transaction_table_model;
    m_transaction_table_model = nullptr;
}

void WalletModel::subscribeToCoreSignals()
{
    m_unload_handler = m_wallet->handleUnload([this] { NotifyUnload(this); });
    m_status_handler = m_wallet->handleStatusChanged([this] { NotifyKeyStoreStatusChanged(this); });
    m_address_book_handler = m_wallet->handleAddressBookChanged(
        [this](const CTxDestination& dest, const std::string& label, bool is_mine, wallet::AddressPurpose purpose, ChangeType status) {
            NotifyAddressBookChanged(this, dest, label, is_mine, purpose, status);
        });
    m_transaction_handler = m_wallet->handleTransactionChanged([this](const Txid&, ChangeType) { NotifyTransactionChanged(this); });
    m_progress_handler = m_wallet->handleShowProgress([this](const std::string& title, int progress) { ShowProgress(this, title, progress); });
    m_can_get_addresses_handler = m_wallet->handleCanGetAddressesChanged([this] { NotifyCanGetAddressesChanged(this); });
}

void WalletModel::unsubscribeFromCoreSignals()
{
    for (auto* handler : {&m_unload_handler, &m_status_handler, &m_address_book_handler, &m_transaction_handler, &m_progress_handler,
                          &m_can_get_addresses_handler}) {
        if (*handler) (*handler)->disconnect();
    }
}

void WalletModel::startPollBalance()
{
    // Views read the cache at once, before the first tick.
    pollBalanceChanged();
    connect(m_poll_timer, &QTimer::timeout, this, &WalletModel::timerTimeout);
    GUIUtil::guardedConnect(this, &WalletModel::timerTimeout, this, &WalletModel::pollBalanceChanged);
    m_poll_timer->start(POLL_INTERVAL_MS);
}

void WalletModel::setClientModel(ClientModel* client_model)
{
    m_client_model = client_model;
    if (!m_client_model) m_poll_timer->stop();
}

void WalletModel::pollBalanceChanged()
{
    // Nearly every tick ends here: nothing to do unless a transaction changed or the tip moved.
    if (!m_force_balance_check && lastBlockProcessed() == m_cached_last_update_tip) return;

    interfaces::WalletBalances new_balances;
    uint256 block_hash;
    // Only tries the wallet's lock: the GUI thread never waits for a busy wallet.
    if (!m_wallet->tryGetBalances(new_balances, block_hash)) return;

    if (m_force_balance_check || block_hash != m_cached_last_update_tip) {
        m_force_balance_check = false;
        m_cached_last_update_tip = block_hash;
        checkBalanceChanged(new_balances);
        m_transaction_table_model->updateConfirmations();
    }
}

void WalletModel::checkBalanceChanged(const interfaces::WalletBalances& new_balances)
{
    if (new_balances == m_cached_balances) return;
    m_cached_balances = new_balances;
    Q_EMIT balanceChanged(new_balances);
}

void WalletModel::updateTransaction()
{
    m_force_balance_check = true;
}

void WalletModel::updateAddressBook(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose, int status)
{
    if (m_address_table_model) m_address_table_model->updateEntry(address, label, isMine, purpose, status);
}

void WalletModel::updateStatus()
{
    if (encryptionStatus() != Unencrypted) Q_EMIT encryptionStatusChanged();
}

WalletModel::EncryptionStatus WalletModel::encryptionStatus() const
{
    if (!m_wallet->isEncrypted()) return m_wallet->privateKeysDisabled() ? NoKeys : Unencrypted;
    return m_wallet->isLocked() ? Locked : Unlocked;
}

CAmount WalletModel::getAvailableBalance(const wallet::CCoinControl* control)
{
    if (control && control->HasSelectedInputs()) return m_wallet->getAvailableBalance(*control);
    return m_cached_balances.balance;
}

bool WalletModel::validateAddress(const QString& address) const
{
    return IsValidDestinationString(address.toStdString());
}

bool WalletModel::setWalletEncrypted(const SecureString& passphrase)
{
    return m_wallet->encryptWallet(passphrase);
}

bool WalletModel::setWalletLocked(bool locked, const SecureString& passphrase)
{
    if (locked) return m_wallet->lock();
    return m_wallet->unlock(passphrase);
}

bool WalletModel::changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase)
{
    m_wallet->lock();
    return m_wallet->changePassphrase(old_passphrase, new_passphrase);
}

WalletModel::UnlockContext WalletModel::requestUnlock()
{
    // A wallet without private keys has nothing to unlock, whatever its stored encryption data.
    if (m_wallet->privateKeysDisabled()) return UnlockContext(this, true, false);
    const bool was_locked{encryptionStatus() == Locked};
    // The receivers live on this thread and may unlock the wallet before the emission returns.
    if (was_locked) Q_EMIT requireUnlock();
    const bool valid{encryptionStatus() != Locked};
    return UnlockContext(this, valid, was_locked);
}

void WalletModel::scanBlocksPassedWhileLocked(QObject* context, std::function<void(const util::Result<void>&)> done)
{
    m_scan_waiters.emplace_back(QPointer<QObject>{context}, std::move(done));
    if (m_scan_thread.joinable()) return;
    m_scan_ended = false;
    m_scan_stop_requested = false;
    m_scan_thread = std::thread{[this] {
        util::SetCurrentThreadName("qt-unlockscan");
        auto scanned{std::make_shared<util::Result<void>>()};
        try {
            *scanned = m_wallet->scanBlocksPassedWhileLocked();
        } catch (const std::exception& e) {
            *scanned = util::Error{UntranslatedText(e.what())};
        }
        m_scan_ended = true;
        // Dropped with the model: its destructor has waited for this thread.
        QMetaObject::invokeMethod(this, [this, scanned] { finishScan(*scanned); }, Qt::QueuedConnection);
    }};
}

void WalletModel::finishScan(const util::Result<void>& scanned)
{
    if (m_scan_thread.joinable()) m_scan_thread.join();
    m_scan_stop_requested = false;
    // A waiter may start the next scan.
    const auto waiters{std::exchange(m_scan_waiters, {})};
    for (const auto& [context, done] : waiters) {
        if (context) done(scanned);
    }
}

void WalletModel::requestScanStop()
{
    if (!scanRunning()) return;
    m_scan_stop_requested = true;
    m_wallet->requestRescanAbort();
}

void WalletModel::stopScan()
{
    if (!m_scan_thread.joinable()) return;
    // A scan clears the abort request as it begins, so it is asked again until it has ended; it
    // stops at its next block and never waits on this thread (its reports are queued).
    while (!m_scan_ended) {
        m_wallet->requestRescanAbort();
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    m_scan_thread.join();
}

WalletModel::UnlockContext::UnlockContext(WalletModel* wallet, bool valid, bool relock) : m_wallet{wallet}, m_valid{valid}, m_relock{relock} {}

WalletModel::UnlockContext::~UnlockContext()
{
    if (m_valid && m_relock) m_wallet->setWalletLocked(true);
}

void WalletModel::refresh(bool pk_hash_only)
{
    m_address_table_model = new AddressTableModel(this, pk_hash_only);
}

bool WalletModel::walletSupportEnabled()
{
    return !globalArgs.GetOptionBoolOr("-disablewallet", false);
}

bool WalletModel::severalWalletsLoaded() const
{
    return m_node.walletLoader().listWallets().size() > 1;
}

QString WalletModel::walletNameString() const
{
    return QString::fromStdString(m_wallet->getWalletName());
}

QString WalletModel::displayName() const
{
    return GUIUtil::walletDisplayName(walletNameString());
}

uint256 WalletModel::lastBlockProcessed() const
{
    return m_client_model ? m_client_model->bestBlockHash() : uint256{};
}

void WalletModel::displayAddress(std::string address) const
{
    const CTxDestination dest{DecodeDestination(address)};
    try {
        const util::Result<void> result{m_wallet->displayAddress(dest)};
        if (!result) {
            QMessageBox box(QMessageBox::Warning, tr("Signer error"), QString::fromStdString(util::ErrorString(result).translated), QMessageBox::Ok);
            GUIUtil::execMessageBox(box);
        }
    } catch (const std::runtime_error& e) {
        QMessageBox box(QMessageBox::Critical, tr("Can't display address"), QString::fromStdString(e.what()), QMessageBox::Ok);
        GUIUtil::execMessageBox(box);
    }
}
