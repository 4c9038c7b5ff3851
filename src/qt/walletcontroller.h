// The GUI's owner of wallet models and its slow wallet requests. WalletController keeps one
// WalletModel per loaded wallet, whoever loaded it, and runs the worker thread on which the
// activities (open, load, create, restore, migrate) make their blocking loader calls behind a
// busy dialog before they report on the GUI thread. adoptWallet may run on any thread; every
// other operation and every activity lives on the GUI thread. The controller owns the models
// still listed and the activities still alive (both are its QObject children).
#ifndef ZELTAR_QT_WALLETCONTROLLER_H
#define ZELTAR_QT_WALLETCONTROLLER_H

#include <qt/sendcoinsrecipient.h>
#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class AskPassphraseDialog;
class ClientModel;
class CreateWalletDialog;
class PlatformStyle;
class QThread;
class QWidget;
class WalletModel;

namespace interfaces {
class Handler;
class Node;
class Wallet;
} // namespace interfaces

class WalletController : public QObject
{
    Q_OBJECT

public:
    WalletController(ClientModel& client_model, const PlatformStyle* platform_style, QObject* parent);
    ~WalletController() override;

    /**
     * The model of the wallet, made and announced when there is none. When one exists the
     * interface stays with the caller, who destroys it.
     */
    WalletModel* adoptWallet(std::unique_ptr<interfaces::Wallet>& wallet);
    /** Unlists, announces and deletes the model. */
    void discardWalletModel(WalletModel* wallet_model);
    /** Asks, then has the node unload the wallet; the model goes when the wallet says unload. */
    void requestCloseWallet(WalletModel* wallet_model, QWidget* parent);
    void requestCloseAllWallets(QWidget* parent);
    /** Wallet directory entries by name: whether a model is listed for it, and the format text. */
    std::map<std::string, std::pair<bool, std::string>> walletDirectoryState() const;

    interfaces::Node& nodeApi() const { return m_node_api; }
    QObject* workerObject() const { return m_worker; }

Q_SIGNALS:
    void walletAdded(WalletModel* wallet_model);
    void walletRemoved(WalletModel* wallet_model);
    void coinsSent(WalletModel* wallet_model, SendCoinsRecipient recipient, QByteArray transaction);

private:
    void handleUnload(WalletModel* wallet_model);

    QThread* const m_worker_thread;
    QObject* const m_worker;
    ClientModel& m_client;
    interfaces::Node& m_node_api;
    const PlatformStyle* const m_style;
    mutable QMutex m_models_lock;
    std::vector<WalletModel*> m_models;
    std::unique_ptr<interfaces::Handler> m_load_wallet_handler;
};

/** One request that needs slow loader calls; deletes itself after finished. */
class WalletControllerActivity : public QObject
{
    Q_OBJECT

public:
    WalletControllerActivity(WalletController* wallet_controller, QWidget* parent_widget);
    ~WalletControllerActivity() override = default;

Q_SIGNALS:
    void finished();

protected:
    interfaces::Node& nodeApi() const { return m_controller->nodeApi(); }
    QObject* workerObject() const { return m_controller->workerObject(); }
    void showBusyDialog(const QString& title_text, const QString& label_text, bool show_minimized = false);
    /** The translated warnings joined by line feeds. */
    QString warningsText() const;
    /** Worker thread: the model of the wallet a loader call gave, or the call's error. */
    void takeResult(util::Result<std::unique_ptr<interfaces::Wallet>>& result);

    WalletController* const m_controller;
    QWidget* const m_dialog_parent;
    WalletModel* m_result_model{nullptr};
    bilingual_str m_error;
    std::vector<bilingual_str> m_warnings;
};

class OpenWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void beginOpen(const std::string& path);

Q_SIGNALS:
    void opened(WalletModel* wallet_model);

private:
    void report();
};

class LoadWalletsActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void beginLoad(bool show_minimized);
};

class RestoreWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void beginRestore(const fs::path& backup_file, const std::string& wallet_name);

Q_SIGNALS:
    void restored(WalletModel* wallet_model);

private:
    void report();
};

class MigrateWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void beginMigrate(const std::string& wallet_name);
    void beginRestoreAndMigrate(const fs::path& backup_file, const std::string& wallet_name);

Q_SIGNALS:
    void migrated(WalletModel* wallet_model);

private:
    void runMigration(const std::string& wallet_name);
    void report();

    QString m_success_text;
};

class CreateWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    CreateWalletActivity(WalletController* wallet_controller, QWidget* parent_widget);
    ~CreateWalletActivity() override;
    void beginCreate();

Q_SIGNALS:
    void created(WalletModel* wallet_model);

private:
    void requestNewPassphrase();
    void submitCreation();
    void report();

    SecureString m_new_passphrase;
    CreateWalletDialog* m_dialog{nullptr};
    AskPassphraseDialog* m_passphrase_prompt{nullptr};
};

#endif // ZELTAR_QT_WALLETCONTROLLER_H
