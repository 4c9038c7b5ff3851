// The wallet controller: one model per wallet name, announced once, closing after a question,
// the wallet directory listing, and unloading deferred while an ordinary modal dialog is up.
// adoptWallet never waits for the GUI thread while it holds the list's lock: the GUI thread's
// own users of the lock would otherwise wait on it at the same time.
#include <qt/walletcontroller.h>

#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/walletmodel.h>
#include <util/threadnames.h>

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QMutexLocker>
#include <QPointer>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cassert>

WalletController::WalletController(ClientModel& client_model, const PlatformStyle* platform_style, QObject* parent)
    : QObject(parent), m_worker_thread{new QThread(this)}, m_worker{new QObject}, m_client{client_model},
      m_node_api{client_model.node()}, m_style{platform_style}
{
    m_load_wallet_handler = m_node_api.walletLoader().handleLoadWallet([this](std::unique_ptr<interfaces::Wallet> wallet) {
        adoptWallet(wallet);
    });
    m_worker->moveToThread(m_worker_thread);
    m_worker_thread->start(QThread::InheritPriority);
    QTimer::singleShot(0, m_worker, [] { util::SetCurrentThreadName("qt-walletctrl"); });
}

WalletController::~WalletController()
{
    m_worker_thread->quit();
    m_worker_thread->wait();
    delete m_worker;
    m_load_wallet_handler.reset();
    // A model adopted off the GUI thread whose parenting has not run yet is no child of ours, and
    // the wallet it holds would never be released.
    for (WalletModel* model : m_models) {
        if (model->parent() != this) delete model;
    }
}

namespace {

WalletModel* FindByName(const std::vector<WalletModel*>& models, const std::string& name)
{
    // Byte comparison: names differing only in case are different wallets.
    const auto found{std::find_if(models.begin(), models.end(), [&](WalletModel* model) { return model->wallet().getWalletName() == name; })};
    return found == models.end() ? nullptr : *found;
}

} // namespace

WalletModel* WalletController::adoptWallet(std::unique_ptr<interfaces::Wallet>& wallet)
{
    const std::string name{wallet->getWalletName()};
    {
        QMutexLocker lock{&m_models_lock};
        if (WalletModel* existing{FindByName(m_models, name)}) return existing;
    }

    auto* wallet_model{new WalletModel(std::move(wallet), m_client, m_style, nullptr)};

    QMutexLocker lock{&m_models_lock};
    if (WalletModel* existing{FindByName(m_models, name)}) {
        // Another thread listed this wallet meanwhile: its model wins; this one never left this thread.
        lock.unlock();
        delete wallet_model;
        return existing;
    }
    m_models.push_back(wallet_model);
    wallet_model->moveToThread(thread());

    // The poll's timer must belong to the GUI thread: queued when called from elsewhere.
    const bool called{QMetaObject::invokeMethod(wallet_model, "startPollBalance", Qt::AutoConnection)};
    assert(called);

    QPointer<WalletModel> guard{wallet_model};
    connect(wallet_model, &WalletModel::unload, this, [this, guard] {
        if (guard) handleUnload(guard);
    }, Qt::QueuedConnection);
    connect(wallet_model, &WalletModel::coinsSent, this, &WalletController::coinsSent);
    lock.unlock();

    // Off the GUI thread this is posted, never awaited: the loader announces a wallet holding its
    // registry lock, which the GUI thread takes too (listing wallets), so waiting here can deadlock.
    QMetaObject::invokeMethod(this, [this, guard = QPointer<WalletModel>{wallet_model}] {
        if (!guard) return;
        guard->setParent(this);
        Q_EMIT walletAdded(guard);
    }, Qt::AutoConnection);
    return wallet_model;
}

void WalletController::handleUnload(WalletModel* wallet_model)
{
    QWidget* modal{QApplication::activeModalWidget()};
    // An unlock's scan shows its progress above the passphrase dialog, which waits for it.
    if (!modal || (qobject_cast<QProgressDialog*>(modal) && !wallet_model->scanRunning())) {
        discardWalletModel(wallet_model);
        return;
    }
    connect(qApp, &QGuiApplication::focusWindowChanged, wallet_model, [this, wallet_model] {
        if (!QApplication::activeModalWidget()) discardWalletModel(wallet_model);
    }, Qt::QueuedConnection);
}

void WalletController::discardWalletModel(WalletModel* wallet_model)
{
    {
        QMutexLocker lock{&m_models_lock};
        m_models.erase(std::remove(m_models.begin(), m_models.end(), wallet_model), m_models.end());
    }
    Q_EMIT walletRemoved(wallet_model);
    delete wallet_model;
}

void WalletController::requestCloseWallet(WalletModel* wallet_model, QWidget* parent)
{
    QMessageBox box(parent);
    box.setWindowTitle(tr("Close wallet"));
    box.setText(tr("Are you sure you wish to close the wallet <i>%1</i>?").arg(GUIUtil::htmlEscapeText(wallet_model->displayName())));
    box.setInformativeText(tr("Closing the wallet for too long can result in having to resync the entire chain if pruning is enabled."));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Yes);
    if (GUIUtil::execMessageBox(box) != QMessageBox::Yes) return;
    // The model goes when the node has unloaded the wallet and the model says unload.
    wallet_model->wallet().removeWallet();
}

void WalletController::requestCloseAllWallets(QWidget* parent)
{
    QMessageBox box(QMessageBox::Question, tr("Close all wallets"), tr("Are you sure you wish to close all wallets?"),
                    QMessageBox::Yes | QMessageBox::Cancel, parent);
    box.setDefaultButton(QMessageBox::Yes);
    if (GUIUtil::execMessageBox(box) != QMessageBox::Yes) return;

    // Unloading calls back into the wallets' handlers: never under the list's lock.
    std::vector<WalletModel*> models;
    {
        QMutexLocker lock{&m_models_lock};
        models = m_models;
    }
    for (WalletModel* wallet_model : models) wallet_model->wallet().removeWallet();
}

std::map<std::string, std::pair<bool, std::string>> WalletController::walletDirectoryState() const
{
    QMutexLocker lock{&m_models_lock};
    std::map<std::string, std::pair<bool, std::string>> state;
    for (const auto& [path, format] : m_node_api.walletLoader().listWalletDirectory()) state[path] = {false, format};
    for (WalletModel* wallet_model : m_models) {
        const auto entry{state.find(wallet_model->wallet().getWalletName())};
        if (entry != state.end()) entry->second.first = true;
    }
    return state;
}
