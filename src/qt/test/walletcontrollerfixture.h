// The wallet controller tests' set-up: the real wallet loader over a regtest chain with SQLite
// wallets in a temporary wallet directory, seen through a thin loader that records each call,
// its thread and its arguments and may inject warnings; a node whose signer list runs the test
// signer; and the controller over a client model. Made and used on the GUI thread; the
// recording is guarded, as the worker thread calls the loader.
#ifndef ZELTAR_QT_TEST_WALLETCONTROLLERFIXTURE_H
#define ZELTAR_QT_TEST_WALLETCONTROLLERFIXTURE_H

#include <chainparams.h>
#include <common/args.h>
#include <external_signer.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key.h>
#include <qt/clientmodel.h>
#include <qt/test/clientfakenode.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <support/allocators/secure.h>
#include <test/util/file_helpers.h>
#include <test/wallet/rescan_chain.h>
#include <util/result.h>
#include <util/threadnames.h>
#include <util/translation.h>
#include <wallet/walletutil.h>

#include <QApplication>
#include <QProgressDialog>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

/** Forwards to the real loader; records the calls, may add warnings. */
class RecordingLoader : public interfaces::WalletLoader
{
public:
    // Keeps a reference and owns nothing, so the wrapped loader must outlive this object.
    explicit RecordingLoader(interfaces::WalletLoader& real) : m_real{real} {}

    // One recorded call. Methods that take no flags or passphrase leave 0 and an empty string
    // here, so those values alone don't show that a caller passed them.
    struct Call {
        std::string method;
        std::string thread;
        std::string name;
        uint64_t flags{0};
        SecureString passphrase;
    };
    // Returns a copy made under the lock, so a test can walk through it while the worker thread
    // goes on adding calls.
    std::vector<Call> calls() const
    {
        std::lock_guard lock{m_mutex};
        return m_calls;
    }
    std::vector<std::string> methods() const
    {
        std::vector<std::string> names;
        for (const Call& call : calls()) names.push_back(call.method);
        return names;
    }
    /** Added to the warnings of the next loadWallet, createWallet and restoreWallet calls. */
    std::vector<bilingual_str> extra_warnings;

    // The plain forwards, such as this one, leave no record, so they never show up in methods().
    void registerRpcs() override { m_real.registerRpcs(); }
    bool verify() override { return m_real.verify(); }
    bool load() override { return m_real.load(); }
    void start(CScheduler& scheduler) override { m_real.start(scheduler); }
    void stop() override { m_real.stop(); }
    void setMockTime(int64_t time) override { m_real.setMockTime(time); }
    void schedulerMockForward(std::chrono::seconds delta) override { m_real.schedulerMockForward(delta); }
    util::Result<std::unique_ptr<interfaces::Wallet>> createWallet(const std::string& name, const SecureString& passphrase, uint64_t flags,
                                                                   std::vector<bilingual_str>& warnings) override
    {
        // Recorded before forwarding, so a call that fails or throws is still listed. record()
        // gives the lock back before the real loader runs, so calls() is not held up by a slow
        // wallet operation.
        record("createWallet", name, flags, passphrase);
        auto result{m_real.createWallet(name, passphrase, flags, warnings)};
        addWarnings(warnings);
        return result;
    }
    util::Result<std::unique_ptr<interfaces::Wallet>> loadWallet(const std::string& name, std::vector<bilingual_str>& warnings) override
    {
        record("loadWallet", name);
        auto result{m_real.loadWallet(name, warnings)};
        addWarnings(warnings);
        return result;
    }
    std::string getWalletDirectory() override { return m_real.getWalletDirectory(); }
    util::Result<std::unique_ptr<interfaces::Wallet>> restoreWallet(const fs::path& backup_file, const std::string& name,
                                                                    std::vector<bilingual_str>& warnings, bool load_after_restore) override
    {
        // The flag is folded into the method name: with load_after_restore false, methods() lists
        // "restoreWallet unloaded", so a test can tell the two kinds of restore apart. The backup
        // path is not kept.
        record(load_after_restore ? "restoreWallet" : "restoreWallet unloaded", name);
        auto result{m_real.restoreWallet(backup_file, name, warnings, load_after_restore)};
        addWarnings(warnings);
        return result;
    }
    util::Result<interfaces::WalletMigrationOutcome> migrateWallet(const std::string& name, const SecureString& passphrase) override
    {
        // The 0 only fills the flags position so that the passphrase can follow. No extra warnings
        // are added on this path.
        record("migrateWallet", name, 0, passphrase);
        return m_real.migrateWallet(name, passphrase);
    }
    bool isWalletEncrypted(const std::string& name) override
    {
        record("isWalletEncrypted", name);
        return m_real.isWalletEncrypted(name);
    }
    std::vector<std::pair<std::string, std::string>> listWalletDirectory() override { return m_real.listWalletDirectory(); }
    std::vector<std::unique_ptr<interfaces::Wallet>> listWallets() override
    {
        record("listWallets", "");
        return m_real.listWallets();
    }
    // The callback is registered with the real loader itself, so this wrapper neither sees nor
    // records the notifications.
    std::unique_ptr<interfaces::Handler> handleLoadWallet(std::function<void(std::unique_ptr<interfaces::Wallet>)> fn) override { return m_real.handleLoadWallet(std::move(fn)); }
    wallet::WalletContext* context() override { return m_real.context(); }

private:
    void record(const std::string& method, const std::string& name, uint64_t flags = 0, const SecureString& passphrase = {})
    {
        std::lock_guard lock{m_mutex};
        // The thread name is read here because this runs on the caller's own thread; read later
        // from the test, it would name the test's thread.
        m_calls.push_back({method, util::GetInternalThreadName(), name, flags, passphrase});
    }
    void addWarnings(std::vector<bilingual_str>& warnings)
    {
        // Appended after the real loader's warnings, whether or not the call succeeded: two real
        // warnings and one extra give three, the extra last. The list is copied, not used up, so
        // it applies to later calls until the test clears it. It is read without the lock, so set
        // it before starting the call.
        warnings.insert(warnings.end(), extra_warnings.begin(), extra_warnings.end());
    }

    interfaces::WalletLoader& m_real;
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

/** A client node whose wallet loader is the fixture's and whose signers come from the -signer program. */
class ControllerNode : public ClientFakeNode
{
public:
    // Not owned. It must be set before walletLoader() is first called, as that dereferences it
    // unchecked.
    interfaces::WalletLoader* loader{nullptr};
    /** Empty: no signer configured. */
    std::string signer_command;

    interfaces::WalletLoader& walletLoader() override { return *loader; }
    std::vector<std::unique_ptr<interfaces::ExternalSigner>> externalSignerList() override
    {
        // With no command, no program is run and the list is empty.
        if (signer_command.empty()) return {};
        std::vector<::ExternalSigner> signers;
        ::ExternalSigner::Enumerate(signer_command, signers, "regtest");
        std::vector<std::unique_ptr<interfaces::ExternalSigner>> result;
        for (::ExternalSigner& signer : signers) result.push_back(interfaces::MakeExternalSigner(std::move(signer)));
        return result;
    }
};

// Members are built from top to bottom, so dir has to stay above wallet_dir, which is computed
// from it.
struct ControllerFixture {
    SigningContextGuard signing;
    TempDir dir;
    const fs::path wallet_dir{dir.path() / "wallets"};
    RescanChain rescan_chain;
    std::unique_ptr<interfaces::WalletLoader> real_loader;
    std::unique_ptr<RecordingLoader> loader;
    ControllerNode node;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<WalletController> controller;

    ControllerFixture()
    {
        SelectChainParams(ChainType::REGTEST);
        fs::create_directories(wallet_dir);
        // This setting is process-wide and not part of the fixture, which is why the destructor
        // has to take it out again.
        globalArgs.ForceSetOption("-walletdir", fs::PathToUtf8String(wallet_dir));
        fs::create_directories(rescan_chain.args.GetNetDataDir());
        real_loader = wallet::MakeWalletLoaderImpl(*rescan_chain.chain_interface, rescan_chain.args);
        loader = std::make_unique<RecordingLoader>(*real_loader);
        // Has to come before the client model and controller are made, so that the node already
        // has a loader whenever they ask for one.
        node.loader = loader.get();
        client = std::make_unique<ClientModel>(node, nullptr);
    }
    ~ControllerFixture()
    {
        // Users go before what they use: the controller before its client model, and the recording
        // loader before the real one it refers to. If makeController() was never called, this
        // reset does nothing.
        controller.reset();
        client->stopNotifications();
        client.reset();
        loader.reset();
        real_loader.reset();
        // The settings store keeps names without the leading dash. Left in place, the forced value
        // would send later tests in this process to this fixture's directory.
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("walletdir"); });
    }

    WalletController& makeController()
    {
        // On a second call the new controller is built before the old one is destroyed, and
        // references returned earlier then dangle.
        controller = std::make_unique<WalletController>(*client, nullptr, nullptr);
        return *controller;
    }
    /** A descriptor wallet made and loaded through the real loader (adopted when a controller lives). */
    std::unique_ptr<interfaces::Wallet> create(const std::string& name, const std::string& passphrase = {})
    {
        std::vector<bilingual_str> warnings;
        // Goes to the real loader directly, so set-up wallets don't appear in the recorded calls.
        // An empty passphrase is passed on as an empty SecureString, and warnings are dropped.
        auto made{real_loader->createWallet(name, SecureString(passphrase.begin(), passphrase.end()), wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
        if (!made) throw std::runtime_error{"wallet not made: " + util::ErrorString(made).original};
        return std::move(*made);
    }
    /** The loader's own interface of a loaded wallet, or null. */
    std::unique_ptr<interfaces::Wallet> loaded(const std::string& name)
    {
        for (auto& wallet : real_loader->listWallets()) {
            // The match is moved out of the temporary list; the other wallet interfaces are
            // destroyed with it on return.
            if (wallet->getWalletName() == name) return std::move(wallet);
        }
        return nullptr;
    }
    /** The controller's models, in the order they were parented. */
    std::vector<WalletModel*> models() const
    {
        // Needs makeController() to have run, as controller is null until then. Models nested
        // deeper than direct children are left out.
        const QList<WalletModel*> children{controller->findChildren<WalletModel*>(QString(), Qt::FindDirectChildrenOnly)};
        return {children.begin(), children.end()};
    }

    static QProgressDialog* busyDialog()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // Hidden dialogs are passed over, since a dialog can stay among the top-level widgets
            // after it is closed.
            if (auto* dialog{qobject_cast<QProgressDialog*>(widget)}; dialog && dialog->isVisible()) return dialog;
        }
        return nullptr;
    }
    // Finds a visible top-level widget of type T or of a class derived from it:
    // topLevel<QDialog>() can also return a QProgressDialog, so ask for the most specific type.
    // Null if there is none.
    template <typename T>
    static T* topLevel()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* found{qobject_cast<T*>(widget)}; found && found->isVisible()) return found;
        }
        return nullptr;
    }
};

#endif // ZELTAR_QT_TEST_WALLETCONTROLLERFIXTURE_H
